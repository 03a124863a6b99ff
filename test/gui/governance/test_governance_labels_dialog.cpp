// The governance labels dialog on the test session's display against the
// development server: three combo boxes filled from the server, a label
// picked with the keyboard, Apply busy until the requests have reported and
// then one reload per model, Reset, and a refusal shown in the error line
// with the buttons still in the window.
#include "governancefixture.h"

#include "gui/governance/governanceqml.h"
#include "integration/quickwindowdriver.h"
#include "testutils/testmain.h"

using namespace FRW;
using namespace GovernanceTest;

class TestGovernanceLabelsDialog : public QObject
{
    Q_OBJECT

    std::unique_ptr<Fixture> f;
    GuiTest::QuickWindowDriver driver;

    QQuickWindow *window() const { return driver.window(); }
    QQuickItem *find(const QString &name) const { return driver.find(name); }
    void click(QQuickItem *item) const { driver.click(item); }
    void shot(const QString &name) const { driver.shot(name); }

    QObject *model(const QString &name) const { return window()->findChild<QObject *>(name); }

    // Waits until the window is active with the list of the combo box open.
    // The display is shared with the other tests that run meanwhile: their
    // windows take the focus from this one at any time, which loses a key
    // sent meanwhile and may close the list; a closed list is opened again
    // by a click. A key sent right after is delivered at once, with no event
    // in between.
    [[nodiscard]] bool listOpen(QQuickItem *box) const
    {
        QObject *popup = box->property("popup").value<QObject *>();
        return popup && QTest::qWaitFor([this, box, popup] {
            if (!window()->isActive()) {
                window()->requestActivate();
                return false;
            }
            if (!popup->property("opened").toBool()) {
                if (!popup->property("visible").toBool()) {
                    click(box);
                }
                return false;
            }
            return true;
        }, 20000);
    }

    // Opens the combo box and activates its entry at row with the keyboard.
    void pick(const QString &comboBox, int row) const
    {
        QQuickItem *box = find(comboBox);
        QVERIFY(box);
        QTRY_VERIFY_WITH_TIMEOUT(box->isEnabled(), 20000);
        QObject *popup = box->property("popup").value<QObject *>();
        for (int keys = 0;; ++keys) {
            QVERIFY2(keys < 100, "The list never took the row");
            QVERIFY(listOpen(box));
            const int at = box->property("highlightedIndex").toInt();
            if (at != row) {
                QTest::keyClick(window(), at < row ? Qt::Key_Down : Qt::Key_Up);
                continue;
            }
            // The list takes the row when Return is released: both go to the
            // same open list, or the row is looked up again.
            QTest::keyPress(window(), Qt::Key_Return);
            if (window()->isActive() && popup->property("opened").toBool()) {
                QTest::keyRelease(window(), Qt::Key_Return);
                break;
            }
        }
        QTRY_VERIFY(!popup->property("visible").toBool());
    }

    bool enabled(const QString &name) const { return find(name) && find(name)->isEnabled(); }

private slots:
    void initTestCase() { registerGovernanceQmlTypes(); }

    void init()
    {
        f = std::make_unique<Fixture>();
        driver.load(QStringLiteral("qrc:/qml/src/gui/governance/GovernanceLabelsDialog.qml"),
            {{QStringLiteral("fileName"), QStringLiteral("Contract.pdf")}, {QStringLiteral("fileId"), QStringLiteral("00004711abc")},
                {QStringLiteral("account"), QVariant::fromValue(f->account())}});
        QCOMPARE(window()->title(), QStringLiteral("Apply labels"));
        for (const char *name : {"sensitivityModel", "retentionModel", "legalHoldModel"}) {
            QTRY_VERIFY_WITH_TIMEOUT(!model(QLatin1String(name))->property("isEmpty").toBool(), 20000);
        }
    }

    void cleanup()
    {
        driver.engine.reset();
        f.reset();
    }

    // Each type asked with its own path; Apply waits for a change.
    void loadsThreeTypes()
    {
        // Each model asks whenever its bound label type or entity id lands.
        QStringList gets = f->governanceRequests();
        gets.removeDuplicates();
        gets.sort();
        QCOMPARE(gets,
            (QStringList{QStringLiteral("GET /ocs/v2.php/apps/governance/v1/labels/FILES/4711/hold/available?format=json"),
                QStringLiteral("GET /ocs/v2.php/apps/governance/v1/labels/FILES/4711/retention/available?format=json"),
                QStringLiteral("GET /ocs/v2.php/apps/governance/v1/labels/FILES/4711/sensitivity/available?format=json")}));
        QVERIFY(enabled(QStringLiteral("sensitivityComboBox")));
        QVERIFY(!enabled(QStringLiteral("applyButton")) || !find(QStringLiteral("applyButton"))->parentItem()->isEnabled());
        QCOMPARE(find(QStringLiteral("legalHoldComboBox"))->property("displayText").toString(), QStringLiteral("None"));
    }

    // Picking labels, Apply: busy while the requests run, one reload for each
    // changed model afterwards, the server holding the new labels.
    void applyPickedLabels()
    {
        pick(QStringLiteral("sensitivityComboBox"), 0);
        pick(QStringLiteral("retentionComboBox"), 1);
        QCOMPARE(find(QStringLiteral("sensitivityComboBox"))->property("displayText").toString(), QStringLiteral("Confidential"));
        QVERIFY(window()->property("anyPendingChanges").toBool());
        shot(QStringLiteral("governance-labels-dialog"));

        const int before = f->governanceRequests().size();
        QSignalSpy busy(model(QStringLiteral("sensitivityModel")), SIGNAL(busyChanged()));
        click(find(QStringLiteral("applyButton")));
        QVERIFY(busy.size() >= 1);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->property("anyBusy").toBool(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->property("anyPendingChanges").toBool(), 20000);
        QVERIFY(f->server.governance()->isAssigned(SyncTest::user, 4711, QStringLiteral("sensitivity"), QStringLiteral("12")));
        QVERIFY(f->server.governance()->isAssigned(SyncTest::user, 4711, QStringLiteral("retention"), QStringLiteral("r2")));
        QTRY_COMPARE_WITH_TIMEOUT(f->governanceRequests().size(), before + 4, 20000);
        const QStringList sent = f->governanceRequests().mid(before);
        QCOMPARE(sent.filter(QStringLiteral("GET ")).size(), 2);
        QCOMPARE(sent.filter(QStringLiteral("/hold/")).size(), 0);
        QTRY_COMPARE(find(QStringLiteral("retentionComboBox"))->property("displayText").toString(), QStringLiteral("Keep 10 years"));
    }

    // The open list shows each label with a check box that says whether it
    // is chosen now, the picked one included.
    void entriesShowTheirChoiceAsCheckBoxes()
    {
        pick(QStringLiteral("sensitivityComboBox"), 0);
        QQuickItem *box = find(QStringLiteral("sensitivityComboBox"));
        QVERIFY(listOpen(box));
        QObject *popup = box->property("popup").value<QObject *>();
        auto *list = popup->property("contentItem").value<QQuickItem *>();
        QVERIFY(list);
        const auto *labels = qobject_cast<QAbstractItemModel *>(model(QStringLiteral("sensitivityModel")));
        QVERIFY(labels && labels->rowCount() >= 2);
        for (int row = 0; row < labels->rowCount(); ++row) {
            QQuickItem *entry = nullptr;
            QTRY_VERIFY(QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, entry), Q_ARG(int, row)) && entry);
            const bool chosen = labels->data(labels->index(row, 0), GovernanceLabelsListModel::SelectedRole).toBool();
            QCOMPARE(entry->property("checked").toBool(), chosen);
            QVERIFY(entry->property("indicator").value<QQuickItem *>()->isVisible());
        }
        QVERIFY(labels->data(labels->index(0, 0), GovernanceLabelsListModel::SelectedRole).toBool());
        // Escape closes the list; a key lost to another test's window is sent again.
        QVERIFY(QTest::qWaitFor([this, popup] {
            if (!window()->isActive()) {
                window()->requestActivate();
            } else if (popup->property("opened").toBool()) {
                QTest::keyClick(window(), Qt::Key_Escape);
            }
            return !popup->property("visible").toBool();
        }, 20000));
    }

    void resetUndoesPicks()
    {
        pick(QStringLiteral("legalHoldComboBox"), 0);
        QVERIFY(window()->property("anyPendingChanges").toBool());
        click(find(QStringLiteral("resetButton")));
        QTRY_VERIFY(!window()->property("anyPendingChanges").toBool());
        QCOMPARE(find(QStringLiteral("legalHoldComboBox"))->property("displayText").toString(), QStringLiteral("None"));
    }

    void refusalShowsServerMessage()
    {
        f->server.governance()->setRefusal(QStringLiteral("h1"), QStringLiteral("Only the legal team may place a hold"));
        pick(QStringLiteral("legalHoldComboBox"), 0);
        click(find(QStringLiteral("applyButton")));
        QTRY_COMPARE_WITH_TIMEOUT(window()->property("lastError").toString(), QStringLiteral("Only the legal team may place a hold"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!window()->property("anyBusy").toBool(), 20000);
        QVERIFY(find(QStringLiteral("errorLine"))->isVisible());
        // The line grows the window: Reset and Apply stay inside it.
        for (const char *name : {"resetButton", "applyButton"}) {
            QQuickItem *button = find(QLatin1String(name));
            QTRY_VERIFY2(button->mapToScene(QPointF(0, button->height())).y() <= window()->height(), name);
        }
        shot(QStringLiteral("governance-labels-dialog-refused"));
        QVERIFY(!f->server.governance()->isAssigned(SyncTest::user, 4711, QStringLiteral("hold"), QStringLiteral("h1")));
    }
};

HALVIK_TEST_MAIN(TestGovernanceLabelsDialog)
#include "test_governance_labels_dialog.moc"
