// A tray user and its server notifications over loopback HTTP: balloons and
// what is remembered of them, chat messages, do-not-disturb, notification
// actions with the server's status codes, dismissal, chat replies, refused
// action links, quota warnings and incoming calls; the account's alert as
// the feed's rows come and go.
#include "guifixture.h"

#include "devserver/callroutes.h"
#include "devserver/notificationroutes.h"
#include "gui/activity/notificationconfirmjob.h"
#include "gui/guiutility.h"
#include "gui/tray/user.h"
#include "libsync/config/logger.h"
#include "libsync/network/userstatusconnector.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>

using namespace FRW;
using namespace GuiTest;

namespace {
// Drives a real User object against a development server and watches three outlets: the rows of
// its activity model, the balloons sent as Logger::guiLog, and the hook calls gathered in a
// Recorded value. init() starts a server, connects an account to it and builds the user; cleanup()
// drops them again, user first and server last. Some tests put notifications on the server and let
// the user fetch them, others add entries straight to the model and trigger their actions. Network
// replies come in through the event loop, so a check that something did not happen first waits for
// a fetch or a request counter to finish.
const QString userNotificationsPath = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications");

// Builds one entry as the notification list carries it. The message is derived from the subject
// ("One" gives "One (details)") and the time is the moment of the call in UTC, so an entry is
// recent when it is fetched. The chat and call tests pass their own object type and id.
QJsonObject notification(qint64 id, const QString &subject, const QString &objectType = QStringLiteral("files"),
    const QString &objectId = QString())
{
    return QJsonObject{{QStringLiteral("notification_id"), id}, {QStringLiteral("app"), QStringLiteral("files")},
        {QStringLiteral("object_type"), objectType}, {QStringLiteral("object_id"), objectId}, {QStringLiteral("subject"), subject},
        {QStringLiteral("message"), QString(subject + QStringLiteral(" (details)"))},
        {QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
}

// What the hooks and the URL launcher set in init() were called with, in call order. init()
// assigns a fresh value, so nothing recorded by one test counts in the next.
struct Recorded
{
    QList<qint64> calls;
    QStringList chatTitles;
    QList<QUrl> opened;
};
}

// QtTest runs init() and cleanup() around each test and around each row of a _data slot, so the
// seven rows of notificationActions_data() mean seven servers and seven users.
class TestTrayUserNotifications : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    // Registered with AccountManager as well as kept here, so letting go of the account takes both
    // removeAccountState() and a reset of this pointer.
    AccountStatePtr _state;
    std::unique_ptr<User> _user;
    Recorded _recorded;

    DevServer::NotificationRoutes *routes() const { return _server->server.notificationRoutes(); }
    // Goes through _user on each call, so it follows when a test replaces the user; a model
    // pointer kept from before would belong to the old one.
    ActivityListModel *model() const { return _user->getActivityModel(); }
    // Puts the server's own address in front of the action path, which makes a link that passes
    // the check for the account's server.
    QString actionUrl(const QString &name) const { return _server->url().toString() + DevServer::NotificationRoutes::actionPath(name); }

    // A server notification in the feed whose one action is verb to link.
    Activity addNotification(qint64 id, const QString &link, const QByteArray &verb)
    {
        Activity a;
        a._type = Activity::NotificationType;
        a._id = id;
        a._accName = _state->account()->displayName();
        a._subject = QStringLiteral("Notification %1").arg(id);
        a._dateTime = QDateTime::currentDateTime();
        ActivityLink action;
        action._label = QStringLiteral("Act");
        action._link = link;
        action._verb = verb;
        a._links.append(action);
        // Enters the feed without any server list behind it. The returned copy lets a test remove
        // this entry by value, whatever row it has by then.
        model()->addNotificationToActivityList(a);
        return a;
    }

    // Top row first, so comparing with a list checks order and number of rows along with the ids.
    QList<qint64> rowIds() const
    {
        QList<qint64> ids;
        for (int row = 0; row < model()->rowCount(); ++row) {
            ids.append(model()->activityAt(row)->_id);
        }
        return ids;
    }

    // Counts requests that have reached the server, which says nothing yet about the reply being
    // handled.
    int notificationFetches() const { return int(_server->requests("GET", userNotificationsPath).size()); }

    // One full notification fetch of the user, to its end.
    void fetchNotifications()
    {
        // Both halves of the wait below are needed: a count above this one shows that the new
        // request arrived, and the cleared flag that its reply was worked through. The flag alone
        // could not tell this fetch from an earlier one.
        const int before = notificationFetches();
        _user->slotRefreshNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(notificationFetches() > before && !_user->isNotificationFetchRunning(), 20000);
    }

private slots:
    void init()
    {
        _server = std::make_unique<Server>();
        _state = AccountStatePtr(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
        // The login runs through the event loop. If it times out, the macro returns from init()
        // here, before a user exists.
        QTRY_VERIFY_WITH_TIMEOUT(_state->isConnected(), 20000);
        _recorded = Recorded();
        TrayUserHooks hooks;
        hooks.isAnyWindowVisible = [] { return true; };
        hooks.createCallDialog = [this](const Activity &call, const AccountStatePtr &) { _recorded.calls.append(call._id); };
        hooks.showParloMessage = [this](const QString &title, const QString &, const QString &, const QString &, const AccountStatePtr &) {
            _recorded.chatTitles.append(title);
        };
        // The hooks are shared by all users, not held per object, and their lambdas capture this
        // test object; cleanup() therefore puts an empty set in their place, and likewise clears
        // the launcher.
        User::setTrayHooks(hooks);
        Utility::setUrlLauncher([this](const QUrl &url) {
            _recorded.opened.append(url);
            return true;
        });
        _user = std::make_unique<User>(_state);
    }

    void cleanup()
    {
        // The user was built on the account state, so it goes first. The account is removed while
        // _state still has the pointer to name it, and the server outlives both of its clients.
        _user.reset();
        AccountManager::instance()->removeAccountState(_state.data());
        _state.reset();
        _server.reset();
        User::setTrayHooks(TrayUserHooks());
        Utility::setUrlLauncher(nullptr);
    }

    void balloonsForNewNotificationsOnlyOnce()
    {
        // With ETags the second fetch could be answered as unchanged, without a list, and would
        // not show whether known ids are recognised.
        _server->server.setNotificationsEtagEnabled(false);
        _server->server.setNotifications(QLatin1String(alice), {notification(1, QStringLiteral("One")), notification(2, QStringLiteral("Two"))});
        // The spy sees only what is emitted after it is made, so it comes before the refresh.
        // Argument 0 of guiLog is the title, argument 1 the text.
        QSignalSpy balloons(Logger::instance(), &Logger::guiLog);

        _user->slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(model()->rowCount(), 2, 20000);
        QCOMPARE(balloons.size(), 1);
        // Two new entries from one fetch share a single balloon, with their number in the title
        // and no text.
        QCOMPARE(balloons.first().at(0).toString(), User::tr("%n notification(s)", nullptr, 2));
        QCOMPARE(balloons.first().at(1).toString(), QString());

        // The same list again (the server sends it whole): nothing shown twice.
        fetchNotifications();
        QCOMPARE(balloons.size(), 1);
        QCOMPARE(model()->rowCount(), 2);

        // A third one alone: a balloon of its own, titled with its subject.
        _server->server.setNotifications(QLatin1String(alice),
            {notification(1, QStringLiteral("One")), notification(2, QStringLiteral("Two")), notification(3, QStringLiteral("Three"))});
        _user->slotRefreshNotifications();
        // Ids 1 and 2 are already known, so of the three entries delivered one is new, and the
        // balloon count goes from 1 to 2.
        QTRY_COMPARE_WITH_TIMEOUT(balloons.size(), 2, 20000);
        QCOMPARE(balloons.last().at(0).toString(), QStringLiteral("Three"));
    }

    void chatMessagesAndDoNotDisturb()
    {
        // The object id holds the conversation and, after the slash, the message id: room1/99.
        // With both parts the entry goes to the chat hook in place of a balloon, and still gets
        // its row.
        _server->server.setNotifications(QLatin1String(alice), {notification(7, QStringLiteral("Bob wrote"), QStringLiteral("chat"), QStringLiteral("room1/99"))});
        QSignalSpy balloons(Logger::instance(), &Logger::guiLog);
        _user->slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(_recorded.chatTitles, QStringList{QStringLiteral("Bob wrote")}, 20000);
        QCOMPARE(balloons.size(), 0);
        QCOMPARE(rowIds(), QList<qint64>{7});

        // Without a message id: a plain balloon and no row.
        _server->server.setNotifications(QLatin1String(alice), {notification(8, QStringLiteral("Carol wrote"), QStringLiteral("chat"), QStringLiteral("room2"))});
        _user->slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(balloons.size(), 1, 20000);
        QCOMPARE(balloons.first().at(0).toString(), QStringLiteral("Carol wrote"));
        // Row 7 is gone as well: its id is no longer in the server's list.
        QCOMPARE(rowIds(), QList<qint64>{});

        // Do not disturb: no balloon at all, and nothing remembered.
        _state->setDesktopNotificationsAllowed(false);
        _server->server.setNotifications(QLatin1String(alice), {notification(9, QStringLiteral("A")), notification(10, QStringLiteral("B"))});
        fetchNotifications();
        // Unchanged counts: the one balloon is Carol's and the one chat title is Bob's. Ids 9 and
        // 10 are both new and would otherwise have made a summary balloon.
        QCOMPARE(balloons.size(), 1);
        QCOMPARE(_recorded.chatTitles.size(), 1);
    }

    void notificationActions_data()
    {
        // ocsStatus is the code inside the reply body, and the next two columns choose that body's
        // format. sent and removed are the expected outcome: whether a request reaches the server,
        // and whether the entry then leaves the feed.
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<int>("ocsStatus");
        QTest::addColumn<bool>("json");
        QTest::addColumn<bool>("xmlWithEncoding");
        QTest::addColumn<bool>("sent");
        QTest::addColumn<bool>("removed");
        QTest::newRow("PATCH is refused") << QByteArray("PATCH") << 200 << false << false << false << false;
        QTest::newRow("XML 100 removes") << QByteArray("POST") << 100 << false << false << true << true;
        QTest::newRow("XML 200 removes") << QByteArray("PUT") << 200 << false << false << true << true;
        QTest::newRow("XML 202 removes") << QByteArray("GET") << 202 << false << false << true << true;
        QTest::newRow("XML 403 keeps") << QByteArray("POST") << 403 << false << false << true << false;
        // The server does report 200 in this row and the next, but the client reads 0 from such a
        // body, and 0 is not among the codes that remove an entry here (100, 200 and 202).
        QTest::newRow("JSON gives 0 and keeps") << QByteArray("POST") << 200 << true << false << true << false;
        QTest::newRow("encoded XML gives 0 and keeps") << QByteArray("DELETE") << 200 << false << true << true << false;
    }

    void notificationActions()
    {
        QFETCH(QByteArray, verb);
        QFETCH(int, ocsStatus);
        QFETCH(bool, json);
        QFETCH(bool, xmlWithEncoding);
        QFETCH(bool, sent);
        QFETCH(bool, removed);
        DevServer::NotificationRoutes::ActionReply reply;
        reply.ocsStatus = ocsStatus;
        reply.json = json;
        reply.xmlWithEncoding = xmlWithEncoding;
        routes()->setAction(QStringLiteral("accept"), reply);
        addNotification(5, actionUrl(QStringLiteral("accept")), verb);

        model()->slotTriggerAction(0, 0);
        if (sent) {
            // Read before the event loop runs again: the trigger itself has to count the request,
            // not the reply.
            QCOMPARE(_user->pendingNotificationRequests(), 1);
            QTRY_COMPARE_WITH_TIMEOUT(routes()->actionHits().size(), 1, 20000);
            QCOMPARE(routes()->actionHits().first().method, verb);
        }
        // Reaches 0 for refused verbs too. Once it does, any reply has been handled, so the hit
        // and row counts below are final.
        QTRY_COMPARE_WITH_TIMEOUT(_user->pendingNotificationRequests(), 0, 20000);
        QCOMPARE(routes()->actionHits().size(), sent ? 1 : 0);
        QCOMPARE(model()->rowCount(), removed ? 0 : 1);
    }

    void actionLinksOutsideTheAccountAreRefused_data()
    {
        QTest::addColumn<QString>("link");
        QTest::newRow("other host") << QStringLiteral("http://example.invalid/ocs/v2.php/apps/x/accept");
        // The port is part of the comparison, so a local address with another port is still not
        // the account's server.
        QTest::newRow("other port") << QStringLiteral("http://127.0.0.1:1/accept");
        QTest::newRow("file") << QStringLiteral("file:///etc/passwd");
        // The bracket around the IPv6 address is never closed, which makes QUrl treat the whole
        // link as invalid.
        QTest::newRow("not a URL") << QStringLiteral("http://[::1");
    }

    void actionLinksOutsideTheAccountAreRefused()
    {
        QFETCH(QString, link);
        // PUT is a verb that notificationActions() sees sent, so the link alone can be the reason
        // for the refusal.
        addNotification(6, link, "PUT");
        model()->slotTriggerAction(0, 0);
        // Counted down at once, so the next notification fetch is not blocked.
        QTRY_COMPARE_WITH_TIMEOUT(_user->pendingNotificationRequests(), 0, 5000);
        QCOMPARE(model()->rowCount(), 1);
        fetchNotifications();
        QVERIFY(!NotificationConfirmJob::isAllowedLink(QUrl(link), *_state->account()));
    }

    void confirmedActionRemovesTheEntryItWasSentFor()
    {
        routes()->setAction(QStringLiteral("slow"), DevServer::NotificationRoutes::ActionReply());
        // Holds back the reply to this action until releaseAllHeld(), which leaves time to change
        // the rows while the request is open.
        _server->server.addFault(DevServer::Fault::heldBack({}, DevServer::NotificationRoutes::actionPath(QStringLiteral("slow")), -1));
        addNotification(11, actionUrl(QStringLiteral("other")), "POST");
        addNotification(12, actionUrl(QStringLiteral("slow")), "POST");
        addNotification(13, actionUrl(QStringLiteral("other")), "POST");

        // Row 1 is id 12. Once row 0 (id 11) is removed, 12 stands at row 0 and 13 at row 1, so a
        // confirmation applied to the remembered row number would take out 13 and leave 12.
        model()->slotTriggerAction(1, 0);
        QTRY_COMPARE_WITH_TIMEOUT(_server->server.heldReplyCount(), 1, 20000);
        // The row before it goes while the server is still answering.
        model()->removeActivityFromActivityList(0);
        _server->server.releaseAllHeld();
        QTRY_COMPARE_WITH_TIMEOUT(_user->pendingNotificationRequests(), 0, 20000);
        QCOMPARE(rowIds(), QList<qint64>{13});
    }

    void dismissSendsDeleteForTheNotification()
    {
        _server->server.setNotifications(QLatin1String(alice), {notification(42, QStringLiteral("Answer"))});
        _user->slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(rowIds(), QList<qint64>{42}, 20000);

        model()->slotTriggerDismiss(0);
        // Dismissal addresses the notification by its id below the list's path, here 42.
        const QString path = userNotificationsPath + QStringLiteral("/42");
        QTRY_COMPARE_WITH_TIMEOUT(_server->requests("DELETE", path).size(), 1, 20000);
        QTRY_COMPARE_WITH_TIMEOUT(model()->rowCount(), 0, 20000);
        // Gone on the server too, so a later fetch would not bring the row back.
        QVERIFY(_server->server.notifications(QLatin1String(alice)).isEmpty());
    }

    void webActionsOpenTheBrowser()
    {
        addNotification(20, QStringLiteral("https://docs.example.org/page"), "WEB");
        model()->slotTriggerAction(0, 0);
        // The link is on a foreign host and opens all the same: WEB hands it to the launcher
        // within the call and sends no request with the account.
        QCOMPARE(_recorded.opened, QList<QUrl>{QUrl(QStringLiteral("https://docs.example.org/page"))});
        QCOMPARE(_user->pendingNotificationRequests(), 0);
        // An index past the links is only logged.
        model()->slotTriggerAction(0, 1);
        QCOMPARE(_recorded.opened.size(), 1);
    }

    void chatRepliesReachTheConversation()
    {
        // Token and text are full of characters that need encoding. A bare slash would split the
        // URL path, a bare & would end the form field, and a bare + would be read as a space.
        const QString token = QStringLiteral("room/1 x");
        routes()->addConversation(token);
        Activity first = addNotification(30, QString(), "REPLY");
        Activity chat = addNotification(31, QString(), "REPLY");

        // Row 1 is id 31. After the first entry is removed it is row 0, which is where the sent
        // text is looked up below.
        model()->sendReplyMessage(1, token, QStringLiteral("fish & chips = 2+2"), QStringLiteral("77"));
        // Rows change before the answer: the text still goes to its entry.
        model()->removeActivityFromActivityList(first);
        QTRY_COMPARE_WITH_TIMEOUT(model()->data(model()->index(0), ActivityListModel::ParloNotificationMessageSentRole).toString(),
            QStringLiteral("fish & chips = 2+2"), 20000);
        const auto messages = routes()->chatMessages();
        QCOMPARE(messages.size(), 1);
        QCOMPARE(messages.first().token, token);
        QCOMPARE(messages.first().message, QStringLiteral("fish & chips = 2+2"));
        QCOMPARE(messages.first().replyTo, QStringLiteral("77"));

        // An empty text or token sends nothing.
        model()->sendReplyMessage(0, token, QString(), QStringLiteral("77"));
        model()->sendReplyMessage(0, QString(), QStringLiteral("hi"), QStringLiteral("77"));
        QCOMPARE(routes()->chatMessages().size(), 1);
    }

    void quotaWarnings()
    {
        QSignalSpy balloons(Logger::instance(), &Logger::guiLog);
        const AccountPtr account = _state->account();
        // Traced through: 70 is below the first threshold, 85 passes 80, 92 passes 90, 96 passes
        // 95, and 97 passes nothing new. Five reports make three balloons.
        const QList<int> percents{70, 85, 92, 96, 97};
        for (int percent : percents) {
            // The used and the available amount add up to 100, so the first argument is also the
            // percentage.
            emit account->rootFolderQuotaChanged(percent, 100 - percent);
        }
        QStringList titles;
        for (const auto &balloon : std::as_const(balloons)) {
            titles.append(balloon.at(0).toString());
        }
        QCOMPARE(titles, QStringList({QStringLiteral("Quota Warning - 80 percent or more storage in use"),
                             QStringLiteral("Quota Warning - 90 percent or more storage in use"),
                             QStringLiteral("Quota Warning - 95 percent or more storage in use")}));
        // A higher warning takes the place of the one before it, so three announcements leave one
        // row, with the last title.
        QCOMPARE(model()->rowCount(), 1);
        QCOMPARE(model()->activityAt(0)->_subject, titles.last());
        // No quota: the warning goes.
        emit account->rootFolderQuotaChanged(10, -3);
        QCOMPARE(model()->rowCount(), 0);
    }

    void quotaThresholds_data()
    {
        QTest::addColumn<int>("previous");
        QTest::addColumn<int>("current");
        QTest::addColumn<int>("announced");
        // Of several thresholds passed at once the highest is announced: going from 0 to 96 passes
        // 80, 90 and 95 and gives 95. An expected 0 means no announcement.
        QTest::newRow("first report of 96") << 0 << 96 << 95;
        QTest::newRow("below 80") << 0 << 79 << 0;
        QTest::newRow("80 to 89") << 82 << 89 << 0;
        // Only the previous value counts, not the highest ever seen, so falling below 80 makes
        // that threshold due again.
        QTest::newRow("after a drop to 50, 82") << 50 << 82 << 80;
        // Reaching a threshold exactly is enough.
        QTest::newRow("from 90 to 95") << 90 << 95 << 95;
        QTest::newRow("from 96 to 100") << 96 << 100 << 0;
    }

    void quotaThresholds()
    {
        QFETCH(int, previous);
        QFETCH(int, current);
        QFETCH(int, announced);
        QCOMPARE(User::quotaThresholdToAnnounce(previous, current), announced);
    }

    // The percentage is used / (used + available): 1 of 3 is 33.3 and gives 33, 2 of 3 is 66.7 and
    // gives 67, and 3 of 8 is 37.5 and goes up to 38.
    void quotaPercentRoundsHalfAway()
    {
        QCOMPARE(User::quotaPercent(1, 2), 33);
        QCOMPARE(User::quotaPercent(2, 1), 67);
        QCOMPARE(User::quotaPercent(3, 5), 38);
    }

    // The worst row decides (an error over a warning); removed rows and a
    // reset feed take their part away again.
    void accountAlertFollowsTheRows()
    {
        // Gives an empty string when there is no alert, as a missing title converts to one.
        const auto alert = [this] { return _user->accountAlert().value(QStringLiteral("title")).toString(); };
        const auto fileRow = [this](qint64 id, SyncFileItem::Status status) {
            Activity a;
            a._type = Activity::SyncFileItemType;
            a._id = id;
            a._accName = _state->account()->displayName();
            a._syncFileItemStatus = status;
            a._file = QStringLiteral("f%1.txt").arg(id);
            a._dateTime = QDateTime::currentDateTime();
            return a;
        };
        QCOMPARE(alert(), QString());
        const Activity warning = fileRow(1, SyncFileItem::SoftError);
        model()->addErrorToActivityList(warning, ActivityListModel::ErrorType::SyncError);
        // The two titles differ only in "could not", used for the soft error, and "couldn't", used
        // for the normal error, so the exact wording tells which row decided.
        QCOMPARE(alert(), QStringLiteral("Some files could not be synced!"));
        const Activity error = fileRow(2, SyncFileItem::NormalError);
        model()->addErrorToActivityList(error, ActivityListModel::ErrorType::SyncError);
        // Seventeen successful rows, ids 3 to 19, come after the error and must not displace its
        // alert.
        for (int id = 3; id < 20; ++id) {
            model()->addSyncFileItemToActivityList(fileRow(id, SyncFileItem::Success));
        }
        QCOMPARE(alert(), QStringLiteral("Some files couldn't be synced!"));
        model()->removeActivityFromActivityList(error);
        // The latest rows are all successes, so this title has to come from the soft error still
        // in the feed.
        QCOMPARE(alert(), QStringLiteral("Some files could not be synced!"));
        model()->removeActivityFromActivityList(warning);
        QCOMPARE(alert(), QString());
        // Puts an error back so that the reset below has an alert to clear.
        model()->addErrorToActivityList(error, ActivityListModel::ErrorType::SyncError);
        QCOMPARE(alert(), QStringLiteral("Some files couldn't be synced!"));
        model()->slotRemoveAccount();
        QCOMPARE(alert(), QString());
    }

    void recentCallsOpenTheCallWindow()
    {
        QJsonObject call = notification(50, QStringLiteral("Bob is calling"), QStringLiteral("call"), QStringLiteral("room9"));
        QJsonObject quiet = notification(51, QStringLiteral("Carol is calling"), QStringLiteral("call"), QStringLiteral("room8"));
        // The first call has no such key and rings, so a missing value counts as yes; an explicit
        // false keeps id 51 from opening a window.
        quiet.insert(QStringLiteral("shouldNotify"), false);
        _server->server.setNotifications(QLatin1String(alice), {call, quiet});
        _user->slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(_recorded.calls, QList<qint64>{50}, 20000);
    }

    // Do not disturb on the server: no call window rings; back online, the
    // next call does.
    void callsAreSilencedWhileDoNotDisturb()
    {
        // User status is switched on at the server before a new account connects, so that this
        // account gets a status connector. The server stays the same, and cleanup() later takes
        // down the replacements.
        _user.reset();
        AccountManager::instance()->removeAccountState(_state.data());
        _server->server.calls()->setUserStatusEnabled(true);
        _state = AccountStatePtr(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
        QTRY_VERIFY_WITH_TIMEOUT(_state->isConnected(), 20000);
        _user = std::make_unique<User>(_state);
        const auto connector = _state->account()->userStatusConnector();
        QVERIFY(connector);
        // Changes just the state in a copy of the current status, then waits for the confirmation
        // and for the connector to show the new state. The spy is made before the request so the
        // answer cannot be missed. A failed check returns from the lambda only, not from the test.
        const auto setStatus = [&connector](UserStatus::OnlineStatus state) {
            UserStatus status = connector->userStatus();
            status.setState(state);
            QSignalSpy set(connector.get(), &UserStatusConnector::userStatusSet);
            QVERIFY(connector->setUserStatus(status));
            QVERIFY(set.wait(20000));
            QTRY_COMPARE(connector->userStatus().state(), state);
        };

        setStatus(UserStatus::OnlineStatus::DoNotDisturb);
        _server->server.setNotifications(QLatin1String(alice),
            {notification(60, QStringLiteral("Bob is calling"), QStringLiteral("call"), QStringLiteral("room9"))});
        fetchNotifications();
        QVERIFY(_recorded.calls.isEmpty());

        setStatus(UserStatus::OnlineStatus::Online);
        // A new id, and the expected list holds 61 alone: the call silenced earlier does not ring
        // afterwards.
        _server->server.setNotifications(QLatin1String(alice),
            {notification(61, QStringLiteral("Carol is calling"), QStringLiteral("call"), QStringLiteral("room8"))});
        _user->slotRefreshNotifications();
        QTRY_COMPARE_WITH_TIMEOUT(_recorded.calls, QList<qint64>{61}, 20000);
    }
};

// The class with Q_OBJECT is defined in a .cpp file, so its generated .moc has to be included
// after the definition.
HALVIK_TEST_MAIN(TestTrayUserNotifications)
#include "test_tray_user_notifications.moc"
