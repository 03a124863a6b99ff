// The order of the activity lists: what asks for attention first, the
// placeholders above and below, a strict weak order over every kind of row,
// the proxy following its source, and a QML list over it that runs
// offscreen without warnings.
#include "activity/activitytestutils.h"
#include "guifixture.h"

#include "gui/activity/activitylistmodel.h"
#include "gui/tray/sortedactivitylistmodel.h"
#include "testutils/testmain.h"

#include <QtQml/QQmlComponent>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

using namespace FRW;
using namespace ActivityTest;
using namespace GuiTest;

namespace {
// Every row's age is counted back from this one moment, read once when the program starts. Two
// rows made with the same number of minutes therefore carry exactly the same time, which the tie
// cases rely on; reading the clock for each row would let them drift apart.
const QDateTime t0 = QDateTime::currentDateTimeUtc();

// Builds a row whose rank can come from its type, its age and the verbs on its links. A larger
// minutesAgo means an older row: 50 gives a time 3000 seconds before t0. The subject "row N" is
// what the QML delegate later shows.
Activity make(Activity::Type type, qint64 id, int minutesAgo, const QList<QByteArray> &verbs = {})
{
    Activity a = entry(type, id, QString(), t0.addSecs(-60 * minutesAgo));
    for (const QByteArray &verb : verbs) {
        a._links.append(action(QString::fromLatin1(verb), verb));
    }
    a._subject = QStringLiteral("row %1").arg(id);
    return a;
}

// Takes the row by value and returns the changed copy, so the helper can wrap make() inside a list
// or a table row and a shared row such as "plain" stays as it was.
Activity withFileAction(Activity a, const QString &fileAction)
{
    a._fileAction = fileAction;
    return a;
}

// The status separates rows of one type: in the sample, 8 failed 80 minutes ago and is expected
// above 12, which succeeded 6 minutes ago.
Activity withResult(Activity a, SyncResult::Status status)
{
    a._syncResultStatus = status;
    return a;
}

// Does for single files what withResult does for whole runs: 9 with NormalError is expected among
// the rows asking for attention, 13 with Success far below them.
Activity withFile(Activity a, SyncFileItem::Status status)
{
    a._syncFileItemStatus = status;
    return a;
}

// One row of every kind and mark, with ids naming them.
ActivityList sampleRows()
{
    // The ids run in input order, so the expected list shows at once which rows move: 2 goes last,
    // 19 joins 1 at the top, 20 passes 3, and 14 passes 13. Rows 16 and 17 share type and age to
    // provide a tie, and 18 is made without passing a time.
    return {make(Activity::DummyFetchingActivityType, 1, 0), make(Activity::DummyMoreActivitiesAvailableType, 2, 0),
        make(Activity::NotificationType, 3, 50, {"POST"}), make(Activity::NotificationType, 4, 1, {"REPLY"}),
        make(Activity::NotificationType, 5, 2, {"WEB", "DELETE"}), make(Activity::NotificationType, 6, 3, {"DELETE"}),
        withFileAction(make(Activity::ActivityType, 7, 90), QStringLiteral("security")),
        withResult(make(Activity::SyncResultType, 8, 80), SyncResult::Error),
        withFile(make(Activity::SyncFileItemType, 9, 70), SyncFileItem::NormalError),
        make(Activity::OpenSettingsNotificationType, 10, 60), make(Activity::NotificationType, 11, 5),
        withResult(make(Activity::SyncResultType, 12, 6), SyncResult::Success), withFile(make(Activity::SyncFileItemType, 13, 7), SyncFileItem::Success),
        make(Activity::SyncFileItemType, 14, 8), make(Activity::ActivityType, 15, 1), make(Activity::ActivityType, 16, 2),
        make(Activity::ActivityType, 17, 2), entry(Activity::ActivityType, 18, QString()), make(Activity::DummyFetchingActivityType, 19, 5),
        make(Activity::NotificationType, 20, 0, {"POST", "REPLY"})};
}

// Sorts its own copy. The sort is stable, so rows the comparison holds equal keep their input
// order and the result is fixed: 16 stays ahead of 17.
QList<qint64> sortedIds(ActivityList rows)
{
    std::stable_sort(rows.begin(), rows.end(), &SortedActivityListModel::activityLessThan);
    QList<qint64> ids;
    for (const auto &a : rows) {
        ids.append(a._id);
    }
    return ids;
}
}

class TestSortedActivityList : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;

private slots:
    // Qt Test runs this before the other slots. The QML document can only be compiled once both
    // types are registered, under the same module name and version that it imports.
    void initTestCase()
    {
        registerActivityMetaTypes();
        qmlRegisterType<ActivityListModel>("com.brimvale.desktopclient", 1, 0, "ActivityListModel");
        qmlRegisterType<SortedActivityListModel>("com.brimvale.desktopclient", 1, 0, "SortedActivityListModel");
    }

    // Each row compares two activities directly, without a model. The ages mostly run against the
    // expected answer, so a comparison going by time alone would fail.
    void rowsAskingForAttentionComeFirst_data()
    {
        QTest::addColumn<Activity>("left");
        QTest::addColumn<Activity>("right");
        QTest::addColumn<bool>("leftAbove");

        const Activity plain = make(Activity::ActivityType, 1, 0);
        QTest::newRow("fetching above anything") << make(Activity::DummyFetchingActivityType, 2, 99) << make(Activity::NotificationType, 3, 0, {"POST"}) << true;
        QTest::newRow("nothing above fetching") << make(Activity::NotificationType, 3, 0, {"POST"}) << make(Activity::DummyFetchingActivityType, 2, 99) << false;
        QTest::newRow("more below anything") << make(Activity::DummyMoreActivitiesAvailableType, 2, 0) << make(Activity::ActivityType, 3, 999) << false;
        QTest::newRow("anything above more") << make(Activity::ActivityType, 3, 999) << make(Activity::DummyMoreActivitiesAvailableType, 2, 0) << true;
        // The notification is 500 minutes old and "plain" is brand new, so only the DELETE link
        // can lift it. The next row swaps the sides to show that the answer turns round with them.
        QTest::newRow("dismiss-only above an older plain row") << make(Activity::NotificationType, 4, 500, {"DELETE"}) << plain << true;
        QTest::newRow("plain below dismiss-only") << plain << make(Activity::NotificationType, 4, 500, {"DELETE"}) << false;
        QTest::newRow("older POST above REPLY") << make(Activity::NotificationType, 5, 100, {"POST"}) << make(Activity::NotificationType, 6, 0, {"REPLY"}) << true;
        QTest::newRow("REPLY above WEB") << make(Activity::NotificationType, 5, 100, {"REPLY"}) << make(Activity::NotificationType, 6, 0, {"WEB"}) << true;
        QTest::newRow("security above a newer file activity")
            << withFileAction(make(Activity::ActivityType, 7, 100), QStringLiteral("security")) << plain << true;
        QTest::newRow("failed sync above failed file") << withResult(make(Activity::SyncResultType, 8, 100), SyncResult::Error)
                                                       << withFile(make(Activity::SyncFileItemType, 9, 0), SyncFileItem::NormalError) << true;
        QTest::newRow("failed file above a notification") << withFile(make(Activity::SyncFileItemType, 9, 100), SyncFileItem::NormalError)
                                                          << make(Activity::NotificationType, 10, 0) << true;
        QTest::newRow("by kind") << make(Activity::NotificationType, 11, 100) << plain << true;
        QTest::newRow("same kind, newest first") << make(Activity::ActivityType, 12, 1) << make(Activity::ActivityType, 13, 2) << true;
        // A tie must answer false; answering true for equal rows would make each come before the
        // other, which a sort cannot handle.
        QTest::newRow("same time, neither") << make(Activity::ActivityType, 12, 1) << make(Activity::ActivityType, 13, 1) << false;
    }

    void rowsAskingForAttentionComeFirst()
    {
        QFETCH(Activity, left);
        QFETCH(Activity, right);
        QFETCH(bool, leftAbove);
        QCOMPARE(SortedActivityListModel::activityLessThan(left, right), leftAbove);
    }

    // std::stable_sort has undefined behaviour with a comparison that breaks these rules, so they
    // are checked over all triples of the 20 rows first. QVERIFY2 leaves the slot on a failure,
    // with the ids involved in the message, so the sort at the end runs only with a comparison
    // that passed.
    void theOrderIsAStrictWeakOrder()
    {
        const ActivityList rows = sampleRows();
        const auto less = &SortedActivityListModel::activityLessThan;
        for (const auto &a : rows) {
            QVERIFY2(!less(a, a), qPrintable(QString::number(a._id)));
            for (const auto &b : rows) {
                QVERIFY2(!(less(a, b) && less(b, a)), qPrintable(QStringLiteral("%1 %2").arg(a._id).arg(b._id)));
                for (const auto &c : rows) {
                    if (less(a, b) && less(b, c)) {
                        QVERIFY2(less(a, c), qPrintable(QStringLiteral("%1 %2 %3").arg(a._id).arg(b._id).arg(c._id)));
                    }
                    // Equivalence is transitive too.
                    const bool ab = !less(a, b) && !less(b, a);
                    // An example of what this catches: if 18 tied with both 15 and 16, those two
                    // would have to tie as well, yet 15 is a minute newer and belongs above 16.
                    const bool bc = !less(b, c) && !less(c, b);
                    if (ab && bc) {
                        QVERIFY2(!less(a, c) && !less(c, a), qPrintable(QStringLiteral("%1 %2 %3").arg(a._id).arg(b._id).arg(c._id)));
                    }
                }
            }
        }
        // Age does not decide everything within a type: 14 is a minute older than 13 but stands
        // above it, as 13 is marked Success and 14 has no status set here. The parentheses keep
        // the commas of the list from splitting the macro's arguments.
        QCOMPARE(sortedIds(rows), (QList<qint64>{1, 19, 20, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 14, 13, 15, 16, 17, 18, 2}));
    }

    void theProxyFollowsItsSource()
    {
        ActivityListModel source;
        SortedActivityListModel sorted;
        sorted.setSourceModel(&source);
        // Reads the ids through the proxy, row by row, so it gives the order a view would show and
        // not that of the source.
        const auto order = [&] {
            QList<qint64> ids;
            for (int row = 0; row < sorted.rowCount(); ++row) {
                ids.append(sorted.index(row, 0).data(ActivityListModel::ActivityRole).value<Activity>()._id);
            }
            return ids;
        };
        source.addSyncFileItemToActivityList(make(Activity::ActivityType, 1, 10));
        // Added between the two activities and newer than both, so it can only come last through
        // its type.
        source.addSyncFileItemToActivityList(make(Activity::DummyMoreActivitiesAvailableType, -1, 0));
        source.addSyncFileItemToActivityList(make(Activity::ActivityType, 2, 5));
        QCOMPARE(order(), (QList<qint64>{2, 1, -1}));
        source.addNotificationToActivityList(make(Activity::NotificationType, 3, 60, {"POST"}));
        QCOMPARE(order(), (QList<qint64>{3, 2, 1, -1}));
        // Roles pass through; "activityIndex" still names the source row.
        QCOMPARE(sorted.index(0, 0).data(ActivityListModel::ActivityIndexRole).toInt(), 3);
        QCOMPARE(sorted.index(0, 0).data(ActivityListModel::ActionRole).toString(), QStringLiteral("Notification"));
        // Here 3 is both the id and the source row of the notification; the proxy has to drop its
        // first row in response.
        source.removeActivityFromActivityList(3);
        QCOMPARE(order(), (QList<qint64>{2, 1, -1}));
    }

    void aRowWithoutValueSortsLikeThePlaceholder()
    {
        // A model with an account state answers nothing for a row whose account is unknown.
        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("http://127.0.0.1:1")));
        AccountState *state = AccountManager::instance()->addAccount(account);
        ActivityListModel source(state);
        SortedActivityListModel sorted;
        sorted.setSourceModel(&source);
        Activity known = make(Activity::NotificationType, 3, 0, {"POST"});
        // The model matches rows to accounts by this name, so this row has a value while the
        // orphan below has none.
        known._accName = account->displayName();
        source.addNotificationToActivityList(known);
        Activity orphan = make(Activity::ActivityType, 4, 0);
        orphan._accName = QStringLiteral("nobody@elsewhere");
        source.addSyncFileItemToActivityList(orphan);
        // Source row 1 is the orphan. It is expected on top, even above a fresh notification with
        // POST, where the fetching placeholder would stand.
        QCOMPARE(sorted.mapToSource(sorted.index(0, 0)).row(), 1);
        AccountManager::instance()->shutdown();
    }

    void aQmlListOverItRunsWithoutWarnings()
    {
        // Set before anything is created, so that a warning from loading the QML, from a binding
        // or from a delegate fails the test. The source is declared ahead of the engine and the
        // window, and so outlives both.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        ActivityListModel source;
        source.addSyncFileItemToActivityList(make(Activity::ActivityType, 1, 10));
        source.addNotificationToActivityList(make(Activity::NotificationType, 2, 30, {"POST"}));
        source.addSyncFileItemToActivityList(make(Activity::DummyMoreActivitiesAvailableType, -1, 0));

        QQmlEngine engine;
        QQmlComponent component(&engine);
        component.setData(R"(
            import QtQuick
            import com.brimvale.desktopclient 1.0
            Window {
                width: 320; height: 240; visible: true
                property alias list: list
                property var source
                ListView {
                    id: list
                    objectName: "activityList"
                    anchors.fill: parent
                    model: SortedActivityListModel { sourceModel: source }
                    delegate: Text {
                        objectName: "activity" + model.activityIndex
                        width: ListView.view.width
                        text: model.subject + " " + model.type + " " + (model.dateTime !== "") + " " + model.links.length
                              + " " + model.linksForActionButtons.length + " " + (model.thumbnail === undefined)
                    }
                }
            }
        )", QUrl(QStringLiteral("qrc:/test/ActivityList.qml")));
        QVERIFY2(component.isReady(), qPrintable(component.errorString()));
        // The source is passed as an initial property so that it is set before the bindings are
        // first evaluated; set afterwards, sourceModel would first see an undefined value.
        std::unique_ptr<QObject> object(component.createWithInitialProperties({{"source", QVariant::fromValue<QObject *>(&source)}}));
        QVERIFY2(object, qPrintable(component.errorString()));
        auto *window = qobject_cast<QQuickWindow *>(object.get());
        QVERIFY(window);
        auto *list = window->findChild<QQuickItem *>(QStringLiteral("activityList"));
        QVERIFY(list);
        QTRY_COMPARE(list->property("count").toInt(), 3);

        // The delegates in display order: the notification with POST, the activity, the closing row.
        const auto itemAt = [&](int index) {
            // Stays null while the list has no delegate for the index, which is why the test waits
            // for the last row before it reads any of them.
            QQuickItem *item = nullptr;
            QMetaObject::invokeMethod(list, "itemAtIndex", Q_RETURN_ARG(QQuickItem *, item), Q_ARG(int, index));
            return item;
        };
        QTRY_VERIFY(itemAt(2));
        QCOMPARE(itemAt(0)->objectName(), QStringLiteral("activity1"));
        // In the delegate's order: subject, type, has a date, one link, one link for action
        // buttons, no thumbnail. The object name "activity1" carries the source row, not the
        // display row 0.
        QCOMPARE(itemAt(0)->property("text").toString(), QStringLiteral("row 2 Notification true 1 1 true"));
        QCOMPARE(itemAt(1)->objectName(), QStringLiteral("activity0"));
        QCOMPARE(itemAt(2)->objectName(), QStringLiteral("activity2"));
        // The closing row reports an empty date although make() gave it a time, and its type reads
        // "Activity".
        QCOMPARE(itemAt(2)->property("text").toString(), QStringLiteral("row -1 Activity false 0 0 true"));

        // A new row takes its place in the running list.
        source.addNotificationToActivityList(make(Activity::NotificationType, 5, 1, {"POST"}));
        QTRY_COMPARE(list->property("count").toInt(), 4);
        QTRY_COMPARE(itemAt(0)->objectName(), QStringLiteral("activity3"));
    }
};

HALVIK_TEST_MAIN(TestSortedActivityList)
#include "test_sorted_activity_list.moc"
