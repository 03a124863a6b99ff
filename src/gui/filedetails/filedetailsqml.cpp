/*
 * Registers the classes, enums and value types that the file details and sharing QML uses, all
 * under one module name and version.
 */
#include "gui/filedetails/filedetailsqml.h"

#include "gui/filedetails/datefieldbackend.h"
#include "gui/filedetails/fileactivitylistmodel.h"
#include "gui/filedetails/filedetails.h"
#include "gui/filedetails/share.h"
#include "gui/filedetails/shareemodel.h"
#include "gui/filedetails/sharemanager.h"
#include "gui/filedetails/sharemodel.h"
#include "gui/filedetails/sortedsharemodel.h"

#include <QtQml/QQmlEngine>

namespace FRW {

void registerFileDetailsQmlTypes()
{
    // Later calls return at once, so the types are registered a single time per process.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    constexpr const char *uri = "com.brimvale.desktopclient";
    // Types carried by signals or variants need a metatype; the names given as text are the
    // spellings by which they can be looked up.
    qRegisterMetaType<SharePtr>("SharePtr");
    qRegisterMetaType<ShareePtr>("ShareePtr");
    qRegisterMetaType<Sharee>("Sharee");
    qRegisterMetaType<QSharedPointer<LinkShare>>();
    qRegisterMetaType<Share::SharePermissions>("FRW::SharePermissions");
    // QML can read the enums of Sharee but cannot create one; the text is the error shown on an
    // attempt.
    qmlRegisterUncreatableMetaObject(Sharee::staticMetaObject, uri, 1, 0, "sharee", QStringLiteral("Access to Type enum"));
    qmlRegisterType<FileDetails>(uri, 1, 0, "FileDetails");
    qmlRegisterType<ShareeModel>(uri, 1, 0, "ShareeModel");
    qRegisterMetaType<ShareModel::SharePermissionsMode>();
    qmlRegisterType<ShareModel>(uri, 1, 0, "ShareModel");
    qmlRegisterType<SortedShareModel>(uri, 1, 0, "SortedShareModel");
    qmlRegisterType<FileActivityListModel>(uri, 1, 0, "FileActivityListModel");
    qmlRegisterType<Quick::DateFieldBackend>(uri, 1, 0, "DateFieldBackend");
    qmlRegisterUncreatableType<FileTagModel>(uri, 1, 0, "FileTagModel", QStringLiteral("Made by FileDetails"));
}

}
