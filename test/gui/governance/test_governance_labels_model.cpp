// The governance labels list model wired to its reload request as the dialog
// wires it, against the development server: rows read from the reply, apply
// busy until the last request reports and then one reload, refusals shown,
// and a request that reports after its model is gone.
#include "governancefixture.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>

using namespace FRW;
using namespace GovernanceTest;
using Model = GovernanceLabelsListModel;

namespace {
// One model with its reload request, connected as the dialog connects them.
struct WiredModel
{
    Model model;
    GetAvailableGovernanceLabels reload;
    QStringList errors;

    WiredModel(const AccountPtr &account, Governance::LabelType type, const QString &entityId)
    {
        reload.setAccount(account);
        QObject::connect(&model, &Model::refreshAvailableLabelsData, &reload,
            qOverload<Governance::LabelType, const QString &>(&GetAvailableGovernanceLabels::start));
        QObject::connect(&reload, &GovernanceNetworkJob::finished, &model, &Model::setAvailableLabelsJsonData);
        QObject::connect(&model, &Model::displayError, [this](const QString &message) { errors.append(message); });
        model.setAccount(account);
        model.setLabelType(type);
        model.setEntityId(entityId);
    }

    QStringList selectedIds() const
    {
        QStringList out;
        for (int row = 0; row < model.rowCount(); ++row) {
            if (model.data(model.index(row), Model::SelectedRole).toBool()) {
                out.append(model.data(model.index(row), Model::IdRole).toString());
            }
        }
        return out;
    }
};

QJsonDocument reply(const QJsonArray &data)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("ocs"), QJsonObject{{QStringLiteral("data"), data}}}});
}
}

class TestGovernanceLabelsModel : public QObject
{
    Q_OBJECT

private slots:
    // The row fields as read from reply elements, odd ones included.
    void rowsFromReply()
    {
        Model model;
        model.setAccount(Account::create());
        model.setLabelType(Governance::LabelType::Sensitivity);
        model.setEntityId(QStringLiteral("00000017hz"));
        model.setAvailableLabelsJsonData(reply(QJsonArray{
            QJsonObject{{QStringLiteral("id"), QStringLiteral("12")}, {QStringLiteral("name"), QStringLiteral("Confidential")},
                {QStringLiteral("priority"), 3}, {QStringLiteral("description"), QStringLiteral("d")}, {QStringLiteral("color"), QStringLiteral("#fff")},
                {QStringLiteral("isAssigned"), true}},
            QJsonObject{{QStringLiteral("id"), 12}, {QStringLiteral("priority"), 2.5}, {QStringLiteral("isAssigned"), QStringLiteral("true")}},
            QJsonObject{{QStringLiteral("priority"), 1e12}},
            QStringLiteral("not an object")}));
        QCOMPARE(model.rowCount(), 4);
        QCOMPARE(model.roleNames().value(Model::SelectedRole), QByteArray("isSelected"));
        const auto at = [&](int row, int role) { return model.data(model.index(row), role); };
        QCOMPARE(at(0, Model::NameRole).toString(), QStringLiteral("Confidential"));
        QCOMPARE(at(0, Model::PriorityRole).toInt(), 3);
        QCOMPARE(at(0, Model::ColorRole).toString(), QStringLiteral("#fff"));
        QVERIFY(at(0, Model::SelectedRole).toBool());
        // A number as id gives an empty id; a text "true" is not assigned.
        QCOMPARE(at(1, Model::IdRole).toString(), QString());
        QCOMPARE(at(1, Model::PriorityRole).toInt(), 0);
        QVERIFY(!at(1, Model::SelectedRole).toBool());
        QCOMPARE(at(2, Model::PriorityRole).toInt(), 0);
        QCOMPARE(at(3, Model::NameRole).toString(), QString());
        QVERIFY(!model.data(model.index(0, 1), Model::NameRole).isValid());
        QVERIFY(!at(0, Qt::DisplayRole).isValid());

        // "ocs" without "data" empties the list; no "ocs" leaves it alone.
        model.setAvailableLabelsJsonData(QJsonDocument(QJsonObject{{QStringLiteral("other"), 1}}));
        QCOMPARE(model.rowCount(), 4);
        model.setAvailableLabelsJsonData(QJsonDocument(QJsonObject{{QStringLiteral("ocs"), QJsonObject()}}));
        QCOMPARE(model.rowCount(), 0);
        QVERIFY(model.isEmpty());
    }

    // A reload is asked only once the model is valid, and then only by a
    // changing label type or entity id, never by the account.
    void reloadsOnlyWhenValid()
    {
        Model model;
        QSignalSpy refresh(&model, &Model::refreshAvailableLabelsData);
        QTest::ignoreMessage(QtWarningMsg, "cannot emit refreshData signal from an invalid model state");
        model.setEntityId(QStringLiteral("4711"));
        model.setAccount(Account::create());
        QCOMPARE(refresh.size(), 0);
        model.setLabelType(Governance::LabelType::LegalHold);
        QCOMPARE(refresh.size(), 1);
        QCOMPARE(refresh.at(0).at(0).value<Governance::LabelType>(), Governance::LabelType::LegalHold);
        model.setLabelType(Governance::LabelType::LegalHold);
        QCOMPARE(refresh.size(), 1);
        QTest::ignoreMessage(QtWarningMsg, "impossible to toggle the selected state of a label with invalid index 0");
        model.toggleLabel(0);
    }

    // Apply: busy from the start until the last request has reported, one
    // reload afterwards; the rows then show the server's state. The unique
    // label behaviour does not unselect the other label.
    void applyThenOneReload()
    {
        Fixture f;
        WiredModel w(f.account(), Governance::LabelType::Sensitivity, QStringLiteral("00004711abc"));
        w.model.setLabelBehavior(Model::LabelBehavior::UniqueLabel);
        QTRY_COMPARE_WITH_TIMEOUT(w.model.rowCount(), 2, 20000);
        f.server.governance()->assign(SyncTest::user, 4711, QStringLiteral("sensitivity"), QStringLiteral("13"));
        w.model.etagChanged();
        QTRY_COMPARE_WITH_TIMEOUT(w.selectedIds(), QStringList{QStringLiteral("13")}, 20000);

        w.model.toggleLabel(0);
        QVERIFY(w.model.hasPendingChanges());
        QCOMPARE(w.selectedIds(), (QStringList{QStringLiteral("12"), QStringLiteral("13")}));
        w.model.toggleLabel(1);
        QSignalSpy busy(&w.model, &Model::busyChanged);
        QSignalSpy reloads(&w.reload, &GovernanceNetworkJob::started);
        QSignalSpy reloaded(&w.reload, &GovernanceNetworkJob::finished);
        const int before = f.governanceRequests().size();
        w.model.apply();
        QVERIFY(w.model.busy());
        QCOMPARE(reloads.size(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(!w.model.busy(), 20000);
        QCOMPARE(reloads.size(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(w.selectedIds(), QStringList{QStringLiteral("12")}, 20000);
        QVERIFY(!w.model.hasPendingChanges());
        QCOMPARE(busy.size(), 2);
        // The rows show the applied state before the reload reaches the server.
        QTRY_COMPARE_WITH_TIMEOUT(f.governanceRequests().size() - before, 3, 20000);
        const QStringList sent = f.governanceRequests().mid(before);
        QVERIFY(sent.contains(QStringLiteral("POST /ocs/v2.php/apps/governance/v1/labels/FILES/4711/SENSITIVITY/12?format=json")));
        QVERIFY(sent.contains(QStringLiteral("DELETE /ocs/v2.php/apps/governance/v1/labels/FILES/4711/SENSITIVITY/13?format=json")));
        QCOMPARE(sent.last(), QStringLiteral("GET /ocs/v2.php/apps/governance/v1/labels/FILES/4711/sensitivity/available?format=json"));

        // Once the reload has brought the server's state, nothing is left to
        // apply: busy on and off at once, nothing sent.
        QTRY_COMPARE_WITH_TIMEOUT(reloaded.size(), 1, 20000);
        w.model.apply();
        QVERIFY(!w.model.busy());
        QCOMPARE(busy.size(), 4);
        QCOMPARE(f.governanceRequests().size(), before + 3);
    }

    // A refusal shows the server's message, and the reload shows the state
    // the server kept.
    void refusalIsShownAndReloaded()
    {
        Fixture f;
        f.server.governance()->setRefusal(QStringLiteral("h1"), QStringLiteral("Only the legal team may place a hold"));
        WiredModel w(f.account(), Governance::LabelType::LegalHold, QStringLiteral("00000005hz"));
        QTRY_COMPARE_WITH_TIMEOUT(w.model.rowCount(), 1, 20000);
        w.model.toggleLabel(0);
        w.model.apply();
        QTRY_VERIFY_WITH_TIMEOUT(!w.model.busy(), 20000);
        QCOMPARE(w.errors, QStringList{QStringLiteral("Only the legal team may place a hold")});
        QTRY_VERIFY_WITH_TIMEOUT(!w.model.hasPendingChanges() && w.selectedIds().isEmpty(), 20000);
    }

    // A label whose id the client could not read makes its request invalid:
    // the error line gets the empty message while apply still walks, and the
    // reload follows as usual.
    void invalidRequestReportsDuringApply()
    {
        Fixture f;
        WiredModel w(f.account(), Governance::LabelType::Retention, QStringLiteral("00000006hz"));
        w.model.setAvailableLabelsJsonData(reply(QJsonArray{QJsonObject{{QStringLiteral("id"), 5}, {QStringLiteral("name"), QStringLiteral("n")}}}));
        QTRY_COMPARE_WITH_TIMEOUT(w.model.rowCount(), 1, 20000);
        QSignalSpy reloads(&w.reload, &GovernanceNetworkJob::started);
        w.model.toggleLabel(0);
        w.model.apply();
        QCOMPARE(w.errors, QStringList{QString()});
        QVERIFY(!w.model.busy());
        QCOMPARE(reloads.size(), 1);
    }

    // The dialog closes while the requests run: their reports reach no model.
    void lateReplyAfterModelIsGone()
    {
        Fixture f;
        auto w = std::make_unique<WiredModel>(f.account(), Governance::LabelType::Retention, QStringLiteral("00000008hz"));
        QTRY_COMPARE_WITH_TIMEOUT(w->model.rowCount(), 2, 20000);
        w->model.toggleLabel(0);
        w->model.toggleLabel(1);
        w->model.apply();
        w.reset();
        QTRY_VERIFY_WITH_TIMEOUT(f.server.governance()->isAssigned(SyncTest::user, 8, QStringLiteral("retention"), QStringLiteral("r1"))
                && f.server.governance()->isAssigned(SyncTest::user, 8, QStringLiteral("retention"), QStringLiteral("r2")),
            20000);
        // A request sent after both answers were written reports after them.
        GetGovernanceLabels later;
        later.setAccount(f.account());
        QSignalSpy finished(&later, &GovernanceNetworkJob::finished);
        later.start(QStringLiteral("00000008hz"));
        QVERIFY(finished.wait(20000));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QCOMPARE(finished.at(0).at(0).toJsonDocument().object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toArray().size(), 2);
    }
};

HALVIK_TEST_MAIN(TestGovernanceLabelsModel)
#include "test_governance_labels_model.moc"
