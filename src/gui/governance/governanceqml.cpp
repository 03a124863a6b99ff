/*
 * Makes the request classes and the list model known to the QML engine, once per process. It has
 * to run before QML that imports the module is loaded, since names are looked up at that point.
 */
#include "gui/governance/governanceqml.h"

#include "gui/governance/governancelabelslistmodel.h"
#include "gui/governance/governancenetworkjob.h"

#include <QtQml/QQmlEngine>

namespace FRW {

void registerGovernanceQmlTypes()
{
    // Makes repeated calls harmless to the type registry. The flag is a plain bool without a lock,
    // so the calls belong on one thread.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    constexpr const char *uri = "com.brimvale.desktopclient";
    const QString abstractReason = QStringLiteral("base abstract type for governance labels");
    qRegisterMetaType<AccountPtr>("AccountPtr");
    // QML reaches the governance enumerations through the base type's name
    // (GovernanceNetworkJob.Sensitivity); the base is never created there.
    qmlRegisterUncreatableMetaObject(Governance::staticMetaObject, uri, 1, 0, "GovernanceNetworkJob", abstractReason);
    // These two have a pure virtual start and cannot be instantiated; registering them still gives
    // QML their names and enumerations, with the reason shown if one is created.
    qmlRegisterUncreatableType<TypedGovernanceNetworkJob>(uri, 1, 0, "TypedGovernanceNetworkJob", abstractReason);
    qmlRegisterUncreatableType<TypedWithLabelIdGovernanceNetworkJob>(uri, 1, 0, "TypedWithLabelIdGovernanceNetworkJob", abstractReason);
    qmlRegisterType<GetGovernanceLabels>(uri, 1, 0, "GetGovernanceLabels");
    qmlRegisterType<GetAvailableGovernanceLabels>(uri, 1, 0, "GetAvailableGovernanceLabels");
    qmlRegisterType<ApplyGovernanceLabel>(uri, 1, 0, "ApplyGovernanceLabel");
    qmlRegisterType<DeleteGovernanceLabel>(uri, 1, 0, "DeleteGovernanceLabel");
    qmlRegisterType<GovernanceLabelsListModel>(uri, 1, 0, "GovernanceLabelsListModel");
}

}
