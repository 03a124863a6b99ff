// The push web socket against the development server: the login frames, the
// server's messages and their payload rules, failed logins, lost connections,
// and which socket addresses an account hands its credentials to.

#include "accountfixture.h"

#include "devserver/pushserver.h"
#include "libsync/configfile.h"
#include "libsync/pushnotifications.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// Each test drives an account by handing it a capability map that names a web socket, then watches
// the account's and the push client's signals together with the frames the server logged.
// PushFixture supplies the server, the account and that log, and the capability helper builds the
// map. A signal spy or connection has to exist before the event loop runs, because socket traffic
// is only handled while a test waits. Accepted addresses lead to a ready client or to a retry
// timer; refused ones leave no client at all.
QVariantMap pushCapabilities(const QString &webSocketUrl)
{
    const QJsonObject caps{{QStringLiteral("notify_push"),
        QJsonObject{{QStringLiteral("type"), QJsonArray{QStringLiteral("files"), QStringLiteral("activities"), QStringLiteral("notifications")}},
            {QStringLiteral("endpoints"), QJsonObject{{QStringLiteral("websocket"), webSocketUrl}}}}}};
    return caps.toVariantMap();
}

// The loopback server with its push socket listening.
struct PushFixture : AccountTest::LoopbackServer
{
    // Takes the address of the base struct's model, which is built before this member and
    // destroyed after it, so the pointer holds for the server's whole life.
    DevServer::PushServer push{&model};
    // Text frames in order of arrival, login frames included. Nothing clears the list, so it spans
    // all connections of a test.
    QStringList received;

    PushFixture()
    {
        push.listen();
        QObject::connect(&push, &DevServer::PushServer::messageReceived, &push, [this](const QString &m) { received.append(m); });
    }

    // Returns null when the client is not ready in time, so callers check the pointer before using
    // it. With defaults the login succeeds as alice, the user that messages are later sent to.
    AccountPtr readyAccount(const QString &user = QStringLiteral("alice"), const QString &password = QStringLiteral("alice-secret"))
    {
        auto acc = account(user, password);
        // Made before the capabilities are set, since setting them starts the connection that ends
        // in this signal.
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(push.url())));
        if (!ready.wait(10000)) {
            return {};
        }
        return acc;
    }
};

}

class TestPushNotifications : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Together with the temporary configuration directory, this keeps the run away from the
        // user's real settings.
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
    }

    void loginFramesThenListenAndRefreshSignals()
    {
        PushFixture f;
        auto acc = f.account();
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        // Collects the client's signals by name, so that their relative order can be compared and
        // not just their number.
        QStringList order;
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(f.push.url())));
        auto *push = acc->pushNotifications();
        QVERIFY(push);
        connect(push, &PushNotifications::ready, this, [&] { order << QStringLiteral("ready"); });
        connect(push, &PushNotifications::filesChanged, this, [&] { order << QStringLiteral("files"); });
        connect(push, &PushNotifications::notificationsChanged, this, [&] { order << QStringLiteral("notifications"); });
        connect(push, &PushNotifications::activitiesChanged, this, [&] { order << QStringLiteral("activities"); });
        QVERIFY(ready.wait(10000));
        QCOMPARE(ready.first().first().value<AccountPtr>(), acc);
        QVERIFY(push->isReady());
        // Compared without a further wait: the three refresh signals must follow the client's own
        // ready signal and be out by the time the account's signal ends the wait above. They make
        // up for changes missed while no connection was open.
        QCOMPARE(order, (QStringList{"ready", "files", "notifications", "activities"}));
        // Polled, because the client can be ready before the server has read the listen frame.
        QTRY_COMPARE(f.received, (QStringList{"alice", "alice-secret", "listen notify_file_id"}));
        QCOMPARE(f.push.authenticatedConnections(QStringLiteral("alice")), 1);

        // A new set-up on a ready client rebuilds the connection and announces it again.
        acc->trySetupPushNotifications();
        // The client object is kept while its connection is replaced, so pointers and signal
        // connections to it stay valid; only its ready state drops until the new login is through.
        QCOMPARE(acc->pushNotifications(), push);
        QVERIFY(!push->isReady());
        QVERIFY(ready.wait(10000));
        QCOMPARE(ready.count(), 2);
        // Polled until one connection is left, so the old one must not linger beside the new one.
        QTRY_COMPARE(f.push.authenticatedConnections(QStringLiteral("alice")), 1);
    }

    // The expected text is what the recorded signals leave when joined; an empty one means the
    // message is ignored without a signal.
    void serverMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");

        QTest::newRow("files") << "notify_file" << "files";
        QTest::newRow("activity") << "notify_activity" << "activities";
        QTest::newRow("notification") << "notify_notification" << "notifications";
        // Five entries give four ids: the integers pass in order with the repeated 1 kept, while
        // 2.5 and "7" together leave a single 0.
        QTest::newRow("file ids, mixed types") << R"(notify_file_id [1, 2.5, "7", 3, 1])" << "ids:1,0,3,1";
        // No signal at all is expected here; one carrying an empty list would be recorded as
        // "ids:" and fail the comparison.
        QTest::newRow("file ids, empty array") << "notify_file_id []" << "";
        QTest::newRow("file ids, object") << R"(notify_file_id {"a":1})" << "";
        QTest::newRow("file ids, not json") << "notify_file_id [1," << "";
        QTest::newRow("file id without blank") << "notify_file_id" << "";
        QTest::newRow("wrong case") << "Notify_File" << "";
        QTest::newRow("policy") << R"(notify_halvik_policy {"deviceId":"d1","policyVersion":"7"})" << "policy:d1:7";
        // The version has to be a JSON string; the number 3 is not converted, and the whole
        // message is dropped.
        QTest::newRow("policy, numeric version") << R"(notify_halvik_policy {"deviceId":"d1","policyVersion":3})" << "";
        QTest::newRow("policy, malformed") << "notify_halvik_policy [" << "";

        // Members replace those of a valid notification; a null value removes the member.
        // The explicit return type matters: with string builders an "auto" lambda
        // would hand back references to its own temporaries.
        const auto note = [](const QVariantMap &changes) -> QString {
            QVariantMap o{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("deviceId"), QStringLiteral("d1")}, {QStringLiteral("title"), QStringLiteral("  Title ")},
                {QStringLiteral("body"), QStringLiteral("Body")}, {QStringLiteral("severity"), QStringLiteral("warning")},
                {QStringLiteral("actionUrl"), QStringLiteral("https://example.com/x")}};
            for (auto it = changes.begin(); it != changes.end(); ++it) {
                if (it.value().isNull()) {
                    o.remove(it.key());
                } else {
                    o.insert(it.key(), it.value());
                }
            }
            return QStringLiteral("notify_halvik_notification ") + QString::fromUtf8(QJsonDocument(QJsonObject::fromVariantMap(o)).toJson(QJsonDocument::Compact));
        };
        // The title is sent with blanks around it and expected without them, so it is trimmed
        // before it is handed on.
        QTest::newRow("notification valid") << note({}) << "note:d1:Title:Body:https://example.com/x:warning";
        // The address is optional: its field stays empty, which shows as two colons in a row.
        QTest::newRow("notification without url") << note({{"actionUrl", QVariant()}}) << "note:d1:Title:Body::warning";
        // 120 characters is the longest title accepted; the next row, with one more, is dropped
        // rather than shortened.
        QTest::newRow("notification title 120") << note({{"title", QString(120, 'x')}}) << QStringLiteral("note:d1:%1:Body:https://example.com/x:warning").arg(QString(120, 'x'));
        QTest::newRow("notification title 121") << note({{"title", QString(121, 'x')}}) << "";
        QTest::newRow("notification blank body") << note({{"body", "   "}}) << "";
        QTest::newRow("notification body 1001") << note({{"body", QString(1001, 'b')}}) << "";
        QTest::newRow("notification capital severity") << note({{"severity", "Warning"}}) << "";
        QTest::newRow("notification http url") << note({{"actionUrl", "http://example.com/x"}}) << "";
        QTest::newRow("notification url without host") << note({{"actionUrl", "https:///x"}}) << "";
        QTest::newRow("notification schema 2") << note({{"schemaVersion", 2}}) << "";
        QTest::newRow("notification no device") << note({{"deviceId", QVariant()}}) << "";
        QTest::newRow("notification malformed") << "notify_halvik_notification {" << "";
    }

    void serverMessages()
    {
        QFETCH(QString, message);
        QFETCH(QString, expected);

        PushFixture f;
        auto acc = f.readyAccount();
        QVERIFY(acc);
        auto *push = acc->pushNotifications();
        QTRY_VERIFY(f.received.contains(QStringLiteral("listen notify_file_id")));

        // Starts empty because the refresh signals that come with readiness were emitted before
        // these connections are made.
        QStringList got;
        connect(push, &PushNotifications::filesChanged, this, [&](Account *a) { QCOMPARE(a, acc.data()); got << QStringLiteral("files"); });
        connect(push, &PushNotifications::activitiesChanged, this, [&](Account *) { got << QStringLiteral("activities"); });
        connect(push, &PushNotifications::notificationsChanged, this, [&](Account *) { got << QStringLiteral("notifications"); });
        connect(push, &PushNotifications::fileIdsChanged, this, [&](Account *, const QList<qint64> &ids) {
            QStringList parts;
            for (auto id : ids) {
                parts << QString::number(id);
            }
            got << QStringLiteral("ids:") + parts.join(',');
        });
        connect(push, &PushNotifications::managedPolicyRefreshRequested, this,
            [&](Account *, const QString &device, const QString &version) { got << QStringLiteral("policy:%1:%2").arg(device, version); });
        connect(push, &PushNotifications::managedNotificationReceived, this,
            [&](Account *, const QString &device, const QString &title, const QString &body, const QUrl &url, const QString &severity) {
                got << QStringList{QStringLiteral("note"), device, title, body, url.toString(), severity}.join(':');
            });

        f.push.sendToUser(QStringLiteral("alice"), message);
        // A marker message afterwards: everything before it has been handled once it arrives.
        f.push.sendToUser(QStringLiteral("alice"), QStringLiteral("notify_activity"));
        QTRY_VERIFY(got.contains(QStringLiteral("activities")));
        // Takes the marker off again: for "notify_file" the list is files, activities, and files
        // remains to be compared.
        got.removeLast();
        QCOMPARE(got.join('|'), expected);
        // A malformed or unknown message must be skipped without costing the connection.
        QVERIFY(push->isReady());
    }

    void refusedLoginsGiveUpAfterThreeAttempts()
    {
        PushFixture f;
        f.push.setAcceptLogins(false);
        auto acc = f.account();
        // Two timers are at work: this long one belongs to the account and must still be pending
        // when checked below, while the client's own, set to 1 further down, spaces the login
        // attempts.
        acc->setPushNotificationsReconnectInterval(600000);
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(f.push.url())));
        auto *push = acc->pushNotifications();
        QVERIFY(push);
        push->setReconnectTimerInterval(1);
        QSignalSpy failed(push, &PushNotifications::authenticationFailed);
        QVERIFY(failed.wait(10000));
        // Each attempt sends the password once, so counting it counts the attempts. The account
        // reports the failure once, not per attempt.
        QCOMPARE(f.received.count(QStringLiteral("alice-secret")), 3);
        QCOMPARE(disabled.count(), 1);
        QVERIFY(acc->isPushNotificationsRetryTimerActive());
        QVERIFY(!push->isReady());

        // The retry (here called directly) starts with a clean count and then succeeds.
        f.push.setAcceptLogins(true);
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        acc->trySetupPushNotifications();
        // Starting a set-up stops the pending retry at once, before the new login has succeeded.
        QVERIFY(!acc->isPushNotificationsRetryTimerActive());
        QVERIFY(ready.wait(10000));
    }

    void lostConnectionStartsAccountRetry()
    {
        // A port nobody listens on.
        quint16 deadPort = 0;
        {
            // Listening without a port number lets the system pick a free one; the end of the
            // block closes the socket and leaves that port unused.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            deadPort = probe.serverPort();
        }
        PushFixture f;
        auto acc = f.account();
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        acc->setCapabilities(pushCapabilities(QStringLiteral("ws://127.0.0.1:%1/push/ws").arg(deadPort)));
        QVERIFY(acc->pushNotifications());
        QSignalSpy lost(acc->pushNotifications(), &PushNotifications::connectionLost);
        QVERIFY(lost.wait(10000));
        QCOMPARE(disabled.count(), 1);
        // The address itself was acceptable, so the account keeps trying, unlike with a refused
        // address, where no timer is started.
        QVERIFY(acc->isPushNotificationsRetryTimerActive());
    }

    void socketAddressesThatGetNoCredentials_data()
    {
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("socketUrl");

        // The rows with a port point at the fixture's listening server, so credentials sent by
        // mistake would show up in its log.
        QTest::newRow("ws for an https account") << "https://127.0.0.1:1" << "ws://127.0.0.1:%1/push/ws";
        // Both names mean the loopback interface, yet the hosts differ as text, and that is enough
        // for a refusal.
        QTest::newRow("another host") << "http://127.0.0.1:1" << "ws://localhost:%1/push/ws";
        QTest::newRow("http scheme") << "http://127.0.0.1:1" << "http://127.0.0.1:%1/push/ws";
        QTest::newRow("empty") << "http://127.0.0.1:1" << "";
    }

    void socketAddressesThatGetNoCredentials()
    {
        QFETCH(QString, accountUrl);
        QFETCH(QString, socketUrl);

        PushFixture f;
        auto acc = f.account();
        acc->setUrl(QUrl(accountUrl));
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        // The row with an empty address has no place for the port, and QString::arg would warn
        // about that.
        const auto caps = pushCapabilities(socketUrl.contains(QLatin1String("%1")) ? socketUrl.arg(f.push.port()) : socketUrl);
        acc->setCapabilities(caps);
        QVERIFY(!acc->pushNotifications());
        QCOMPARE(disabled.count(), 1);
        // The same capabilities are judged afresh and reported again, not skipped as unchanged.
        acc->setCapabilities(caps);
        QCOMPARE(disabled.count(), 2);
        QVERIFY(!acc->isPushNotificationsRetryTimerActive());
        // There is no signal to wait for when nothing should happen, so a stray connection gets a
        // moment to reach the server.
        QTest::qWait(50);
        QVERIFY(f.received.isEmpty());
    }

    void insecureAddressRemovesExistingClient()
    {
        PushFixture f;
        auto acc = f.readyAccount();
        QVERIFY(acc);
        // Turns null when the client is deleted. The check follows without running the event loop,
        // so the deletion must happen within setCapabilities.
        QPointer<PushNotifications> push = acc->pushNotifications();
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        acc->setCapabilities(pushCapabilities(QStringLiteral("ws://elsewhere.example:%1/push/ws").arg(f.push.port())));
        QVERIFY(push.isNull());
        QVERIFY(!acc->pushNotifications());
        QCOMPARE(disabled.count(), 1);
    }

    void noPushTypesLeavesClientAlone()
    {
        PushFixture f;
        auto acc = f.readyAccount();
        QVERIFY(acc);
        auto *push = acc->pushNotifications();
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        // An empty map names no push types, which is not the same as naming a bad address: the
        // running client stays connected and nothing is reported as disabled.
        acc->setCapabilities({});
        QCOMPARE(acc->pushNotifications(), push);
        QVERIFY(push->isReady());
        QCOMPARE(disabled.count(), 0);
    }

private:
    // Lives as long as the test object, so the configuration path stays valid for every test and
    // is removed at the end.
    QTemporaryDir _confDir;
};

QTEST_GUILESS_MAIN(TestPushNotifications)
#include "test_push_notifications.moc"
