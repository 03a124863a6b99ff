// The governance labels model and request objects: their starting values, the
// writers that signal only a change, and the pending-changes flag that
// follows the user's toggles against the server's state.
#include "gui/governance/governancelabelslistmodel.h"
#include "gui/governance/governancenetworkjob.h"
#include "libsync/account/account.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonDocument>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using Model = GovernanceLabelsListModel;

namespace {
// Builds a server answer with one label per flag, the id being the index. For {true, false} it
// holds id "0" assigned and id "1" not assigned, inside the ocs/data envelope.
QJsonDocument labelsReply(const QList<bool> &assigned)
{
    QJsonArray labels;
    for (int i = 0; i < assigned.size(); ++i) {
        labels.append(QJsonObject{{QStringLiteral("id"), QString::number(i)}, {QStringLiteral("name"), QStringLiteral("label %1").arg(i)},
            {QStringLiteral("isAssigned"), assigned.at(i)}});
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("ocs"), QJsonObject{{QStringLiteral("data"), labels}}}});
}
}

// These tests send no requests: the model is fed its JSON directly, so neither a server nor an
// event loop is involved.
class TestGovernanceLabelAccessors : public QObject
{
    Q_OBJECT

private slots:
    void startingValues()
    {
        Model model;
        QCOMPARE(model.apiVersion(), Governance::ApiVersion::Version_1);
        QCOMPARE(model.entityType(), Governance::EntityType::Files);
        QCOMPARE(model.labelType(), Governance::LabelType::InvalidLabelType);
        QCOMPARE(model.labelBehavior(), Model::LabelBehavior::UnknownLabelbehavior);
        QVERIFY(!model.busy());
        QVERIFY(model.isEmpty());
        QVERIFY(!model.hasPendingChanges());
        QCOMPARE(model.rowCount(), 0);

        // The request object is checked separately because it holds its own copies of these
        // settings, and they should start out equal to the model's.
        GetAvailableGovernanceLabels job;
        QCOMPARE(job.apiVersion(), Governance::ApiVersion::Version_1);
        QCOMPARE(job.entityType(), Governance::EntityType::Files);
        QCOMPARE(job.labelType(), Governance::LabelType::InvalidLabelType);
    }

    // Writing the held value emits nothing; another value emits once.
    void writersSignalOnlyChanges()
    {
        Model model;
        QSignalSpy apiVersion(&model, &Model::apiVersionChanged);
        // Version_1 is the starting value, so this write changes nothing.
        model.setApiVersion(Governance::ApiVersion::Version_1);
        QCOMPARE(apiVersion.size(), 0);
        model.setApiVersion(Governance::ApiVersion::InvalidApiVersion);
        QCOMPARE(apiVersion.size(), 1);

        QSignalSpy pending(&model, &Model::hasPendingChangesChanged);
        model.setHasPendingChanges(true);
        // The repeated write must stay silent; the count below would otherwise be 2.
        model.setHasPendingChanges(true);
        QCOMPARE(pending.size(), 1);

        ApplyGovernanceLabel job;
        QSignalSpy entityType(&job, &GovernanceNetworkJob::entityTypeChanged);
        QSignalSpy labelType(&job, &TypedGovernanceNetworkJob::labelTypeChanged);
        // Files is the starting value and emits nothing, so the one signal counted below comes
        // from Mails. For the label type it is the other way round: the first write changes the
        // value and the second repeats it.
        job.setEntityType(Governance::EntityType::Files);
        job.setEntityType(Governance::EntityType::Mails);
        job.setLabelType(Governance::LabelType::Retention);
        job.setLabelType(Governance::LabelType::Retention);
        QCOMPARE(entityType.size(), 1);
        QCOMPARE(labelType.size(), 1);
    }

    // Toggling against the server's state: pending while any label differs,
    // also the last one; toggling back clears it; a valid parent has no rows.
    void pendingChangesFollowToggles()
    {
        Model model;
        model.setAccount(Account::create());
        model.setLabelType(Governance::LabelType::Retention);
        model.setEntityId(QStringLiteral("00000017hz"));
        // Row 0 starts out assigned on the server, rows 1 and 2 do not. This is the state that
        // later toggles are compared with.
        model.setAvailableLabelsJsonData(labelsReply({true, false, false}));
        QCOMPARE(model.rowCount(), 3);
        // A list model has no children, so a valid parent must report no rows.
        QCOMPARE(model.rowCount(model.index(0)), 0);
        QVERIFY(!model.computeHasPendingChanges());

        QSignalSpy pending(&model, &Model::hasPendingChangesChanged);
        // Row 2 goes from unselected to selected while the server still has it unassigned, so one
        // label differs. It is also the last row, which a loop that ends one too early would miss.
        model.toggleLabel(2);
        QVERIFY(model.computeHasPendingChanges());
        QVERIFY(model.hasPendingChanges());
        QCOMPARE(pending.size(), 1);
        QVERIFY(model.data(model.index(2), Model::SelectedRole).toBool());
        // Back to the server's state: the flag clears and its second change is signalled, which
        // makes two signals in all.
        model.toggleLabel(2);
        QVERIFY(!model.hasPendingChanges());
        QCOMPARE(pending.size(), 2);

        // Deselects the label that the server has assigned. reset() must bring back the server's
        // value, which is selected here, and not simply clear the selection.
        model.toggleLabel(0);
        model.reset();
        QVERIFY(!model.hasPendingChanges());
        QVERIFY(model.data(model.index(0), Model::SelectedRole).toBool());
    }
};

HALVIK_TEST_MAIN(TestGovernanceLabelAccessors)
#include "test_governance_label_accessors.moc"
