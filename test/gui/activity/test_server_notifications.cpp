// Fetching an account's server notifications: the conditional request with
// the ETag kept on the account state, the 304 that costs no work, a server
// without ETags, the fetches that are never sent, and every notification
// turned into a feed entry (chat data, reply and dismiss actions, links,
// incoming calls by their age).
#include "activitytestutils.h"
#include "guifixture.h"

#include "gui/activity/servernotificationhandler.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>

using namespace FRW;
using namespace GuiTest;
using namespace ActivityTest;

namespace {
// Serves both to find the recorded requests and to place the fault, so it must match the path the
// handler asks for.
const QString notificationsPath = QStringLiteral("/ocs/v2.php/apps/notifications/api/v2/notifications");

// Dated at the time of the call, so the entry is fresh whenever the test runs.
QJsonObject notification(qint64 id, const QString &subject)
{
    return QJsonObject{{QStringLiteral("notification_id"), id}, {QStringLiteral("app"), QStringLiteral("files")},
        {QStringLiteral("object_type"), QStringLiteral("files")}, {QStringLiteral("subject"), subject},
        {QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
}

// Keeps one list per signal received. That separates a signal with an empty list from no signal at
// all: without calls a full reply gives one empty list, a 304 gives none.
struct Fetch
{
    bool started = false;
    QList<ActivityList> notifications;
    QList<ActivityList> calls;
    int finished = 0;
};
}

// A new server is started for each test, and connect() or the test itself must set _state before
// fetch() is used.
class TestServerNotifications : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    AccountState *_state = nullptr;

    // This name hides QObject::connect inside the class, which is why fetch() has to write the
    // signal connections with QObject:: in front.
    void connect()
    {
        _state = AccountManager::instance()->addAccount(webflowAccount(_server->url()));
        // Logging in goes through the real connection steps against the test server, so the state
        // is polled for up to 20 seconds.
        QTRY_VERIFY_WITH_TIMEOUT(_state->isConnected(), 20000);
    }

    // Runs one handler from start to end and returns what it emitted. The connections write into
    // the local result by reference, so the wait for the handler's end has to come before the
    // return.
    Fetch fetch()
    {
        Fetch result;
        auto *handler = new ServerNotificationHandler(_state);
        // Turns null when the handler is destroyed, which makes the end of the fetch visible
        // without touching a deleted object.
        QPointer<ServerNotificationHandler> alive(handler);
        QObject::connect(handler, &ServerNotificationHandler::newNotificationList, [&](const ActivityList &l) { result.notifications.append(l); });
        QObject::connect(handler, &ServerNotificationHandler::newIncomingCallsList, [&](const ActivityList &l) { result.calls.append(l); });
        QObject::connect(handler, &ServerNotificationHandler::jobFinished, [&] { ++result.finished; });
        result.started = handler->startFetchNotifications();
        // The handler deletes itself after its one reply, or at once when it cannot start.
        if (!QTest::qWaitFor([&] { return alive.isNull(); }, 20000)) {
            qWarning() << "the handler is still alive";
        }
        return result;
    }

private slots:
    void init() { _server = std::make_unique<Server>(); }

    // The accounts are shut down first, while the server they talk to still exists.
    void cleanup()
    {
        AccountManager::instance()->shutdown();
        _server.reset();
    }

    // Three fetches in a row: the first stores the ETag, the second sends it back and gets a 304,
    // the third finds a changed list and stores a new ETag.
    void unchangedListCostsA304()
    {
        _server->server.setNotifications(QLatin1String(alice), QJsonArray{notification(1, QStringLiteral("First"))});
        connect();

        const Fetch first = fetch();
        QVERIFY(first.started);
        QCOMPARE(first.finished, 1);
        QCOMPARE(first.notifications.size(), 1);
        QCOMPARE(first.notifications.first().first()._subject, QStringLiteral("First"));
        QCOMPARE(first.notifications.first().first()._type, Activity::NotificationType);
        // The list of calls is announced even when it is empty, so a call that has ended can be
        // cleared from the display.
        QCOMPARE(first.calls, QList<ActivityList>{ActivityList()});
        const QByteArray etag = _state->notificationsEtagResponseHeader();
        QVERIFY(!etag.isEmpty());
        QCOMPARE(_server->requests("GET", notificationsPath).first().query, QByteArray("format=json"));
        QCOMPARE(_server->requests("GET", notificationsPath).first().header("OCS-APIREQUEST"), QByteArray("true"));

        const Fetch unchanged = fetch();
        QCOMPARE(_server->requests("GET", notificationsPath).last().header("If-None-Match"), etag);
        QCOMPARE(_server->requests("GET", notificationsPath).last().status, 304);
        QCOMPARE(unchanged.finished, 1);
        // No signal is sent at all. An empty list here would read as if the notifications had
        // gone.
        QVERIFY(unchanged.notifications.isEmpty());
        QVERIFY(unchanged.calls.isEmpty());
        QCOMPARE(_state->notificationsEtagResponseHeader(), etag);

        _server->server.setNotifications(QLatin1String(alice), QJsonArray{notification(2, QStringLiteral("Second")), notification(1, QStringLiteral("First"))});
        const Fetch changed = fetch();
        QCOMPARE(changed.notifications.size(), 1);
        // A change brings the whole list again, the known entry included, and not just the new
        // one.
        QCOMPARE(changed.notifications.first().size(), 2);
        QVERIFY(_state->notificationsEtagResponseHeader() != etag);
    }

    void aServerWithoutETagsStillShowsItsNotifications()
    {
        _server->server.setNotificationsEtagEnabled(false);
        _server->server.setNotifications(QLatin1String(alice), QJsonArray{notification(5, QStringLiteral("Hello"))});
        connect();
        // Without an ETag there is nothing to compare with, so the second round must deliver the
        // same entry again instead of treating it as unchanged.
        for (int round = 0; round < 2; ++round) {
            const Fetch f = fetch();
            QCOMPARE(f.finished, 1);
            QCOMPARE(f.notifications.size(), 1);
            QCOMPARE(f.notifications.first().first()._id, 5);
        }
        QVERIFY(_state->notificationsEtagResponseHeader().isEmpty());
    }

    // The fetch was sent, so it reports its end once, but it hands out no list; the feed can then
    // tell a failure from a server without notifications.
    void aFailedFetchOnlyFinishes()
    {
        connect();
        _server->addFault("GET", notificationsPath, 500);
        const Fetch f = fetch();
        QVERIFY(f.started);
        QCOMPARE(f.finished, 1);
        QVERIFY(f.notifications.isEmpty() && f.calls.isEmpty());
    }

    void nothingIsSentWhenItCannotBe()
    {
        // Set before connect(), so the account already comes up without the notifications app.
        _server->server.setNotificationsAppEnabled(false);
        connect();
        const Fetch noApp = fetch();
        QVERIFY(!noApp.started);
        // jobFinished is not emitted for a fetch that never began. A caller that waits for it must
        // look at the return value first.
        QCOMPARE(noApp.finished, 0);

        auto offline = webflowAccount(_server->url());
        QExplicitlySharedDataPointer<DrivenState> disconnected(new DrivenState(offline, std::make_shared<FakeClock>()));
        // _state is a plain pointer into an object held by this test's local variable, so it is
        // good until the test returns.
        _state = disconnected.data();
        const Fetch notConnected = fetch();
        QVERIFY(!notConnected.started);
        // Counts from the start of the test, so it covers both refused attempts; the single
        // request expected at the end is the one from the last fetch.
        QCOMPARE(_server->requests("GET", notificationsPath).size(), 0);

        // Capabilities not loaded yet do not stop the fetch.
        disconnected->setState(AccountState::Connected);
        QVERIFY(!offline->capabilities().isValid());
        const Fetch early = fetch();
        QVERIFY(early.started);
        QCOMPARE(_server->requests("GET", notificationsPath).size(), 1);
    }

    // The age is a column of its own because the date has to be computed when the row runs; a
    // fixed date in the JSON would make each call too old.
    void notificationsBecomeFeedEntries_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<int>("ageSecs"); // of "datetime"; -1 leaves it out
        QTest::addColumn<bool>("incomingCall");
        QTest::addColumn<QVariantMap>("expected");

        const QString reply = QStringLiteral("Reply");
        // The object id splits at the slash into the conversation token tok123 and the message id
        // 456. Reply is put in front as the primary action, which moves the server's View to
        // position 1.
        QTest::newRow("chat with message id") << QByteArray(R"({"notification_id": 11, "object_type": "chat", "object_id": "tok123/456",
                "actions": [{"label": "View", "link": "https:\/\/x/call/tok123", "type": "WEB"}]})")
                                              << 5 << false
                                              << QVariantMap{{"type", QVariant::fromValue(Activity::NotificationType)}, {"id", 11},
                                                     {"chat.conversationToken", "tok123"}, {"chat.messageId", "456"}, {"links.count", 2},
                                                     {"links.0.label", reply}, {"links.0.verb", QByteArray("REPLY")}, {"links.0.primary", true},
                                                     {"links.1.verb", QByteArray("WEB")}};
        QTest::newRow("chat with the token only") << QByteArray(R"({"object_type": "chat", "object_id": "tok123"})") << 5 << false
                                                  << QVariantMap{{"chat.conversationToken", "tok123"}, {"chat.messageId", ""},
                                                         {"links.count", 1}, {"links.0.verb", QByteArray("REPLY")}};
        // The part after the slash is cut from the token here too, but it is dropped and not taken
        // as a message id.
        QTest::newRow("room never has a message id") << QByteArray(R"({"object_type": "room", "object_id": "tok/9"})") << 5 << false
                                                     << QVariantMap{{"chat.conversationToken", "tok"}, {"chat.messageId", ""}};
        // This row and the next pin the limit: a call rings below 120 seconds of age, and at
        // exactly 120 it is an ordinary entry that keeps its reply action.
        QTest::newRow("call 119 s old rings") << QByteArray(R"({"object_type": "call", "object_id": "tok"})") << 119 << true
                                              << QVariantMap{{"links.0.verb", QByteArray("REPLY")}, {"links.0.primary", true}};
        QTest::newRow("call 120 s old does not") << QByteArray(R"({"object_type": "call", "object_id": "tok"})") << 120 << false
                                                 << QVariantMap{{"links.count", 1}};
        QTest::newRow("call without a date rings") << QByteArray(R"({"object_type": "call", "object_id": "tok"})") << -1 << true
                                                   << QVariantMap{};
        // The server's Accept is already primary, and Reply is expected behind it and not primary.
        // The avatar address is built from the user's id below the full account URL, /sub
        // included.
        QTest::newRow("call from a user: reply last, avatar") << QByteArray(R"({"object_type": "call", "object_id": "tok",
                "subjectRichParameters": {"user": {"type": "user", "id": "bob", "name": "Bob"}},
                "actions": [{"label": "Accept", "link": "https:\/\/x/a", "type": "WEB", "primary": true}]})")
                                                              << 5 << true
                                                              << QVariantMap{{"links.count", 2}, {"links.0.verb", QByteArray("WEB")},
                                                                     {"links.1.verb", QByteArray("REPLY")}, {"links.1.primary", false},
                                                                     {"chat.userAvatar", "https://cloud.example.com:8443/sub/index.php/avatar/bob/128"},
                                                                     {"params.user.name", "Bob"}, {"params.user.path", ""}};
        // An entry that came without actions would leave nothing to click, so Dismiss is added as
        // its primary action; the next row shows that one action from the server is enough to
        // prevent this.
        QTest::newRow("other kinds get Dismiss") << QByteArray(R"({"object_type": "files", "shouldNotify": false})") << 5 << false
                                                 << QVariantMap{{"links.count", 1}, {"links.0.label", "Dismiss"}, {"links.0.verb", QByteArray("DELETE")},
                                                        {"links.0.primary", true}, {"shouldNotify", false}};
        QTest::newRow("server actions, no Dismiss") << QByteArray(R"({"object_type": "files", "actions": [{"label": "Accept", "type": "POST"}]})")
                                                    << 5 << false << QVariantMap{{"links.count", 1}, {"links.0.verb", QByteArray("POST")}};
        QTest::newRow("remote share gets nothing") << QByteArray(R"({"object_type": "remote_share"})") << 5 << false
                                                   << QVariantMap{{"links.count", 0}};
        QTest::newRow("link path and query") << QByteArray(R"({"object_type": "files", "link": "/apps/files/?dir=/x&y=1"})") << 5 << false
                                             << QVariantMap{{"link", QUrl("https://cloud.example.com:8443/apps/files/?dir=/x&y=1")}};
        QTest::newRow("link to another host takes the port") << QByteArray(R"({"object_type": "files", "link": "https:\/\/other.example.com/p"})")
                                                             << 5 << false << QVariantMap{{"link", QUrl("https://other.example.com:8443/p")}};
    }

    void notificationsBecomeFeedEntries()
    {
        QFETCH(QByteArray, json);
        QFETCH(int, ageSecs);
        QFETCH(bool, incomingCall);
        QFETCH(QVariantMap, expected);

        auto account = Account::create();
        account->setUrl(QUrl(QStringLiteral("https://cloud.example.com:8443/sub")));
        const QDateTime now = QDateTime::currentDateTimeUtc();
        QJsonObject object = QJsonDocument::fromJson(json).object();
        // A negative age leaves the field out entirely, which tests a missing date and not an
        // invalid one.
        if (ageSecs >= 0) {
            object.insert(QStringLiteral("datetime"), now.addSecs(-ageSecs).toString(Qt::ISODate));
        }
        std::optional<Activity> call;
        // Qt::ISODate writes whole seconds, so the milliseconds are cut from the current time as
        // well. Otherwise the age could come out up to 999 ms above the row's value, too loose for
        // the limit between 119 and 120 seconds.
        const Activity a = ServerNotificationHandler::notificationFromJson(object, account, now.addMSecs(-now.time().msec()), &call);
        compareFields(a, expected);
        QCOMPARE(call.has_value(), incomingCall);
        if (call) {
            // The ringing call is handed out as the server sent it: without the reply action.
            QCOMPARE(call->_links.size(), a._links.size() - 1);
            QCOMPARE(call->_id, a._id);
        }
    }
};

HALVIK_TEST_MAIN(TestServerNotifications)
#include "test_server_notifications.moc"
