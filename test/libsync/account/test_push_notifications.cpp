// The push web socket against the development server: the login frames, the
// server's messages and their payload rules, failed logins, lost connections,
// and which socket addresses an account hands its credentials to.

#include "testutils/accountfixture.h"
#include "testutils/testmain.h"

#include "devserver/pushserver.h"
#include "libsync/config/configfile.h"
#include "libsync/account/pushnotifications.h"
#include "libsync/account/push/websocketpushnotifications.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// Builds the part of the capabilities that switches push on: three message types and one socket
// address. The tests vary the address alone, so a different outcome comes from the address and not
// from the types.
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
    // The model belongs to the base class, so it exists before this member takes its address and
    // is destroyed after it.
    DevServer::PushServer push{&model};
    // Collects what clients send over all connections in order of arrival. Tests compare it with
    // the login frames, so a second login shows up as extra entries.
    QStringList received;

    PushFixture()
    {
        push.listen();
        QObject::connect(&push, &DevServer::PushServer::messageReceived, &push, [this](const QString &m) { received.append(m); });
    }

    // Returns an account whose push login is complete, or a null pointer if that takes longer than
    // ten seconds. Callers must check the result before using it, since the check macros of Qt
    // Test cannot be used in a function that returns a value.
    AccountPtr readyAccount(const QString &user = QStringLiteral("alice"), const QString &password = QStringLiteral("alice-secret"))
    {
        auto acc = account(user, password);
        // Attached before the capabilities are set, because setting them is what starts the
        // connection.
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(push.url())));
        if (!ready.wait(10000)) {
            return {};
        }
        return acc;
    }
};

// A bare web-socket server for the keep-alive: it accepts any login and
// answers pings only when told to (the development server always answers).
class KeepAliveServer : public QObject
{
public:
    bool answerPings = true;
    int connections = 0;
    int pings = 0;

    KeepAliveServer() { QObject::connect(&_server, &QTcpServer::newConnection, this, [this] { onConnection(); }); }
    // No port is given, so the system picks a free one. url() reads it back and is therefore
    // useful only after listen() has succeeded.
    bool listen() { return _server.listen(QHostAddress::LocalHost); }
    QString url() const { return QStringLiteral("ws://127.0.0.1:%1/push/ws").arg(_server.serverPort()); }

private:
    // Parsing state of one socket. The buffer keeps bytes that do not yet form a whole request or
    // frame, upgraded tells the HTTP phase from the frame phase, and texts counts text frames to
    // find the end of the login.
    struct Peer
    {
        QByteArray buffer;
        bool upgraded = false;
        int texts = 0;
    };

    static QByteArray frame(quint8 opcode, const QByteArray &payload)
    {
        QByteArray out;
        // The top bit marks the frame as final. A text frame (0x1) starts with 0x81 and a pong
        // (0xA) with 0x8A.
        out.append(char(0x80 | opcode));
        // The size must stay at 125 or below, as 126 and 127 announce longer length fields. The
        // mask bit remains clear because frames from a server are sent unmasked. For
        // "authenticated" this byte is 13.
        out.append(char(payload.size())); // short payloads only
        return out + payload;
    }

    void onConnection()
    {
        // One newConnection signal may stand for several waiting sockets, so the queue is emptied.
        while (auto *socket = _server.nextPendingConnection()) {
            ++connections;
            // The lambda below holds a share of the peer, which keeps the state alive for as long
            // as the socket's connection to it exists.
            auto peer = std::make_shared<Peer>();
            QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket, peer] { onData(socket, *peer); });
            QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    }

    void onData(QTcpSocket *socket, Peer &peer)
    {
        peer.buffer += socket->readAll();
        if (!peer.upgraded) {
            // The request may arrive in pieces; until the blank line that ends the header is
            // there, the bytes stay in the buffer for the next readyRead.
            const auto end = peer.buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                return;
            }
            QByteArray key;
            for (const auto &line : peer.buffer.left(end).split('\n')) {
                if (line.toLower().startsWith("sec-websocket-key:")) {
                    // 18 is the length of "sec-websocket-key:". The lower-case copy serves the
                    // comparison alone, since the key is case-sensitive, and trimming also removes
                    // the carriage return left by splitting at line feeds.
                    key = line.mid(18).trimmed();
                }
            }
            // The WebSocket standard fixes this text: the client accepts the upgrade if the answer
            // is the Base64 form of the SHA-1 hash over its key followed by it.
            const auto accept = QCryptographicHash::hash(QByteArray(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"), QCryptographicHash::Sha1).toBase64();
            socket->write("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n");
            // Removes the header together with its four-byte end mark. Bytes behind it may already
            // belong to the first frame and are kept.
            peer.buffer.remove(0, end + 4);
            peer.upgraded = true;
        }
        // Client frames are masked; the client sends short frames here.
        while (peer.buffer.size() >= 6) {
            // A client frame has two header bytes and four mask bytes, hence the minimum of 6 in
            // the loop. The low four bits of the first byte are the opcode.
            const quint8 opcode = quint8(peer.buffer[0]) & 0x0f;
            const int length = quint8(peer.buffer[1]) & 0x7f;
            // An incomplete frame waits for more data: with a payload of 5 bytes, 11 must be in
            // the buffer. Lengths of 126 and 127 stand for longer formats that this parser does
            // not read.
            if (length > 125 || peer.buffer.size() < 6 + length) {
                return;
            }
            QByteArray payload = peer.buffer.mid(6, length);
            for (int i = 0; i < length; ++i) {
                // The mask sits in bytes 2 to 5 and repeats every four payload bytes, so payload
                // byte 5 is combined with buffer byte 3.
                payload[i] = char(payload[i] ^ peer.buffer[2 + i % 4]);
            }
            // Taking the frame out before acting on it lets the loop go on with the next one, as
            // several can arrive in one read.
            peer.buffer.remove(0, 6 + length);
            // The login consists of two text frames, user name and password, so the answer goes
            // out after the second. A later text frame, such as the listen command, makes the
            // count 3 and gets no reply.
            if (opcode == 0x1 && ++peer.texts == 2) {
                socket->write(frame(0x1, "authenticated"));
            } else if (opcode == 0x9) {
                // Counted whether or not it is answered, so the test can see pings that went
                // without a pong.
                ++pings;
                if (answerPings) {
                    // A pong has to carry the same payload as the ping it answers.
                    socket->write(frame(0xA, payload));
                }
            }
        }
    }

    QTcpServer _server;
};

}

// The tests build their own servers and accounts, so no connection passes from one to the next.
// What they share is the configuration directory and the registered push client, which a test that
// removes it has to put back.
class TestPushNotifications : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QStandardPaths::setTestModeEnabled(true);
        QVERIFY(_confDir.isValid());
        QVERIFY(ConfigFile::setConfDir(_confDir.path()));
        // Without a registered client, setting capabilities creates no push object, and the tests
        // below would have nothing to connect.
        registerWebSocketPushNotifications();
    }

    void loginFramesThenListenAndRefreshSignals()
    {
        PushFixture f;
        auto acc = f.account();
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        QStringList order;
        // Creates the push object before returning, which is why it can be fetched on the next
        // line. The login needs the event loop, so handlers connected before the wait miss
        // nothing.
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
        // A completed login is announced first, followed by one refresh signal for files,
        // notifications and activities in that order, although the server has sent no change.
        QCOMPARE(order, (QStringList{"ready", "files", "notifications", "activities"}));
        // The listen frame may still be on its way when ready is signalled, so the list is polled
        // and not compared at once.
        QTRY_COMPARE(f.received, (QStringList{"alice", "alice-secret", "listen notify_file_id"}));
        QCOMPARE(f.push.authenticatedConnections(QStringLiteral("alice")), 1);

    }

    // Account set-up asks for push twice in a row (new capabilities, then the
    // connection check); later checks ask again while it is up. None of these
    // may close the socket: one login, ready once, nothing disabled.
    void repeatedSetUpKeepsTheConnection_data()
    {
        QTest::addColumn<int>("requestsWhileConnecting");
        QTest::newRow("once") << 0;
        QTest::newRow("twice while connecting") << 1;
        QTest::newRow("three times while connecting") << 2;
    }

    void repeatedSetUpKeepsTheConnection()
    {
        // The number of extra requests made before the login is complete; one more follows in
        // every row once the connection is ready.
        QFETCH(int, requestsWhileConnecting);

        PushFixture f;
        auto acc = f.account();
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        // Counts logins as the server sees them, which catches a second connection that the
        // account itself does not report.
        QSignalSpy logins(&f.push, &DevServer::PushServer::authenticated);
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(f.push.url())));
        auto *push = acc->pushNotifications();
        QVERIFY(push);
        QSignalSpy lost(push, &PushNotifications::connectionLost);
        for (int i = 0; i < requestsWhileConnecting; ++i) {
            // Lets the pending connection advance a little, so the repeated requests meet it at
            // different stages.
            QCoreApplication::processEvents();
            acc->trySetupPushNotifications();
        }
        QVERIFY(ready.wait(10000));

        // Asked again while ready: the same connection stays, nothing is announced again.
        acc->trySetupPushNotifications();
        QCOMPARE(acc->pushNotifications(), push);
        QVERIFY(push->isReady());
        // The round trip proves that the connection still works, and it gives an unwanted second
        // login time to appear before the counts are compared.
        f.push.sendToUser(QStringLiteral("alice"), QStringLiteral("notify_file"));
        // Created after the login's own filesChanged, so it records the answer to this message
        // alone. Nothing can be missed, because delivery waits for the event loop.
        QSignalSpy files(push, &PushNotifications::filesChanged);
        QVERIFY(files.wait(10000));

        QCOMPARE(f.received, (QStringList{"alice", "alice-secret", "listen notify_file_id"}));
        QCOMPARE(logins.count(), 1);
        QCOMPARE(f.push.authenticatedConnections(QStringLiteral("alice")), 1);
        QCOMPARE(ready.count(), 1);
        QCOMPARE(lost.count(), 0);
        QCOMPARE(disabled.count(), 0);
        QVERIFY(!acc->isPushNotificationsRetryTimerActive());
    }

    // A new socket address in the capabilities moves the connection there.
    void setUpWithAnotherAddressReconnects()
    {
        PushFixture f;
        auto acc = f.readyAccount();
        QVERIFY(acc);
        // The second server uses the same model, so the same user and password are valid there.
        DevServer::PushServer other(&f.model);
        QVERIFY(other.listen());
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(other.url())));
        QVERIFY(ready.wait(10000));
        QCOMPARE(other.authenticatedConnections(QStringLiteral("alice")), 1);
        // Polled, because the server learns of the closed socket some time after the account has
        // moved on.
        QTRY_COMPARE(f.push.authenticatedConnections(QStringLiteral("alice")), 0);
    }

    void serverMessages_data()
    {
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("expected");

        QTest::newRow("files") << "notify_file" << "files";
        QTest::newRow("activity") << "notify_activity" << "activities";
        QTest::newRow("notification") << "notify_notification" << "notifications";
        // Five entries give four ids. Of the two that are not whole numbers, one turns into 0 and
        // the other is left out, while the repeated 1 stays and the order is kept.
        QTest::newRow("file ids, mixed types") << R"(notify_file_id [1, 2.5, "7", 3, 1])" << "ids:1,0,3,1";
        // An empty expectation means that the message raises no signal at all. An empty list of
        // ids is dropped in the same way as malformed data.
        QTest::newRow("file ids, empty array") << "notify_file_id []" << "";
        QTest::newRow("file ids, object") << R"(notify_file_id {"a":1})" << "";
        QTest::newRow("file ids, not json") << "notify_file_id [1," << "";
        // The bare command matches neither the form with ids nor notify_file, so messages are not
        // recognised by their beginning alone.
        QTest::newRow("file id without blank") << "notify_file_id" << "";
        QTest::newRow("wrong case") << "Notify_File" << "";
        QTest::newRow("policy") << R"(notify_halvik_policy {"deviceId":"d1","policyVersion":"7"})" << "policy:d1:7";
        // The version has to be a JSON string; a number makes the whole message void.
        QTest::newRow("policy, numeric version") << R"(notify_halvik_policy {"deviceId":"d1","policyVersion":3})" << "";
        QTest::newRow("policy, malformed") << "notify_halvik_policy [" << "";

        // Members replace those of a valid notification; a null value removes the member.
        // The explicit return type matters: with string builders an "auto" lambda
        // would hand back references to its own temporaries.
        const auto note = [](const QVariantMap &changes) -> QString {
            // The blanks around the title are deliberate: the expected text has "Title", which
            // shows that it is trimmed.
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
        QTest::newRow("notification valid") << note({}) << "note:d1:Title:Body:https://example.com/x:warning";
        // The address may be missing and then arrives empty, hence the two colons in a row. An
        // address that is present but unacceptable, as in the rows further down, discards the
        // notification.
        QTest::newRow("notification without url") << note({{"actionUrl", QVariant()}}) << "note:d1:Title:Body::warning";
        QTest::newRow("notification title 120") << note({{"title", QString(120, 'x')}}) << QStringLiteral("note:d1:%1:Body:https://example.com/x:warning").arg(QString(120, 'x'));
        // 120 characters pass and 121 do not; a title that is too long is not shortened but drops
        // the notification.
        QTest::newRow("notification title 121") << note({{"title", QString(121, 'x')}}) << "";
        // Blanks alone count as an empty body.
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
        // Waits until the server has the listen frame. By then the refresh signals of the login
        // are over as well, so they cannot end up in the list of signals below.
        QTRY_VERIFY(f.received.contains(QStringLiteral("listen notify_file_id")));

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
                // Joins the fields in the order the expected column uses: device, title, body,
                // address, severity.
                got << QStringList{QStringLiteral("note"), device, title, body, url.toString(), severity}.join(':');
            });

        f.push.sendToUser(QStringLiteral("alice"), message);
        // A marker message afterwards: everything before it has been handled once it arrives.
        f.push.sendToUser(QStringLiteral("alice"), QStringLiteral("notify_activity"));
        QTRY_VERIFY(got.contains(QStringLiteral("activities")));
        got.removeLast();
        QCOMPARE(got.join('|'), expected);
        // A message with a broken payload must be ignored without costing the connection.
        QVERIFY(push->isReady());
    }

    void refusedLoginsGiveUpAfterThreeAttempts()
    {
        PushFixture f;
        f.push.setAcceptLogins(false);
        auto acc = f.account();
        // So long an interval that the retry timer can be seen running but does not fire during
        // the test.
        acc->setPushNotificationsReconnectInterval(600000);
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(f.push.url())));
        auto *push = acc->pushNotifications();
        QVERIFY(push);
        // Shortens the pause between the client's own login attempts. It is set before the event
        // loop runs, so it applies from the first refusal on.
        push->setReconnectTimerInterval(1);
        QSignalSpy failed(push, &PushNotifications::authenticationFailed);
        QVERIFY(failed.wait(10000));
        // The password arrives once per attempt, so three copies mean three logins. After the
        // third the client reports failure, and the account announces it once and starts its own
        // timer.
        QCOMPARE(f.received.count(QStringLiteral("alice-secret")), 3);
        QCOMPARE(disabled.count(), 1);
        QVERIFY(acc->isPushNotificationsRetryTimerActive());
        QVERIFY(!push->isReady());

        // The retry (here called directly) starts with a clean count and then succeeds.
        f.push.setAcceptLogins(true);
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        // The new attempt also stops the waiting timer, so the two cannot set up push side by
        // side.
        acc->trySetupPushNotifications();
        QVERIFY(!acc->isPushNotificationsRetryTimerActive());
        QVERIFY(ready.wait(10000));
    }

    void lostConnectionStartsAccountRetry()
    {
        // A port nobody listens on.
        quint16 deadPort = 0;
        {
            // Listening briefly yields a port that was free a moment ago; the end of the scope
            // closes it again, so a connection to it is refused.
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            deadPort = probe.serverPort();
        }
        PushFixture f;
        auto acc = f.account();
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        acc->setCapabilities(pushCapabilities(QStringLiteral("ws://127.0.0.1:%1/push/ws").arg(deadPort)));
        // The client exists although nobody listens: the refusal comes through the event loop,
        // which leaves time to attach the spy below.
        QVERIFY(acc->pushNotifications());
        QSignalSpy lost(acc->pushNotifications(), &PushNotifications::connectionLost);
        QVERIFY(lost.wait(10000));
        QCOMPARE(disabled.count(), 1);
        QVERIFY(acc->isPushNotificationsRetryTimerActive());
    }

    // Pings go out after the login and after each pong; a missing pong
    // rebuilds the connection at once. Intervals are shortened for the test.
    void keepAlive_data()
    {
        QTest::addColumn<bool>("answerPings");
        QTest::newRow("pongs arrive") << true;
        QTest::newRow("pongs missing") << false;
    }

    void keepAlive()
    {
        QFETCH(bool, answerPings);

        KeepAliveServer server;
        server.answerPings = answerPings;
        QVERIFY(server.listen());
        // Supplies the account and its HTTP side; the push address alone leads to the keep-alive
        // server.
        AccountTest::LoopbackServer http;
        auto acc = http.account();
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        acc->setCapabilities(pushCapabilities(server.url()));
        QVERIFY(acc->pushNotifications());
        // Set before the login completes, so that the first ping already uses the short interval.
        acc->pushNotifications()->setPingInterval(20);
        QVERIFY(ready.wait(10000));

        if (answerPings) {
            // A third ping on a single connection shows that an arriving pong leads to the next
            // ping, not just the login.
            QTRY_VERIFY_WITH_TIMEOUT(server.pings >= 3, 10000);
            QCOMPARE(server.connections, 1);
            QCOMPARE(ready.count(), 1);
        } else {
            // A second ready means that the client has connected and logged in again on its own
            // after the missing pong.
            QTRY_VERIFY_WITH_TIMEOUT(ready.count() >= 2, 10000);
            QVERIFY(server.connections >= 2);
            // Each connection got exactly one unanswered ping before it was rebuilt.
            QVERIFY(server.pings >= 1);
        }
        // A rebuild after a missing pong is not reported as a loss of push, and the account's
        // slower retry stays out of it.
        QCOMPARE(disabled.count(), 0);
        QVERIFY(!acc->isPushNotificationsRetryTimerActive());
    }

    // An "authenticated" between refusals starts the count of failed logins anew.
    void successfulLoginResetsTheFailureCount()
    {
        PushFixture f;
        auto acc = f.readyAccount();
        QVERIFY(acc);
        auto *push = acc->pushNotifications();
        push->setReconnectTimerInterval(1);
        QSignalSpy failed(push, &PushNotifications::authenticationFailed);
        QSignalSpy ready(push, &PushNotifications::ready);
        f.push.sendToUser(QStringLiteral("alice"), QStringLiteral("err: Invalid credentials"));
        f.push.sendToUser(QStringLiteral("alice"), QStringLiteral("err: Invalid credentials"));
        // Two refusals: the client reconnects (and logs in again) instead of giving up.
        QVERIFY(ready.wait(10000));
        QCOMPARE(failed.count(), 0);
        // This is the third refusal overall. If the login in between had not cleared the count, 2
        // + 1 would reach the limit of three and authenticationFailed would be raised.
        f.push.sendToUser(QStringLiteral("alice"), QStringLiteral("err: Invalid credentials"));
        QVERIFY(ready.wait(10000));
        QCOMPARE(failed.count(), 0);
    }

    void socketAddressesThatGetNoCredentials_data()
    {
        QTest::addColumn<QString>("accountUrl");
        QTest::addColumn<QString>("socketUrl");

        // An account on https must not send its password over an unencrypted socket.
        QTest::newRow("ws for an https account") << "https://127.0.0.1:1" << "ws://127.0.0.1:%1/push/ws";
        // Both names lead to this machine, but the hosts are compared as written, so localhost is
        // a different host from 127.0.0.1.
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
        // The port is that of a server which is really listening, so a connection made by mistake
        // would reach it and show in received. The empty address has no place for a port and is
        // passed on unchanged.
        const auto caps = pushCapabilities(socketUrl.contains(QLatin1String("%1")) ? socketUrl.arg(f.push.port()) : socketUrl);
        acc->setCapabilities(caps);
        QVERIFY(!acc->pushNotifications());
        QCOMPARE(disabled.count(), 1);
        acc->setCapabilities(caps);
        // The same refused address is judged and announced again, not skipped as unchanged.
        QCOMPARE(disabled.count(), 2);
        // Unlike a lost connection, a refused address starts no timer, as trying it again would
        // give the same result.
        QVERIFY(!acc->isPushNotificationsRetryTimerActive());
        // Gives a connection opened by mistake time to deliver something before the list is
        // checked.
        QTest::qWait(50);
        QVERIFY(f.received.isEmpty());
    }

    void insecureAddressRemovesExistingClient()
    {
        PushFixture f;
        auto acc = f.readyAccount();
        QVERIFY(acc);
        // A QPointer turns null when its object is deleted, so the check below shows that the
        // client is gone by the time setCapabilities returns, not merely detached from the
        // account.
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
        acc->setCapabilities({});
        // Capabilities without push types neither replace nor remove the client: the same object
        // stays, still logged in.
        QCOMPARE(acc->pushNotifications(), push);
        QVERIFY(push->isReady());
        QCOMPARE(disabled.count(), 0);
    }

    // A program that registers no push client (the sync driver) keeps its
    // account quiet: no socket, no "disabled" news, no retry timer.
    void withoutAPushClientNothingConnects()
    {
        PushFixture f;
        auto acc = f.account();
        QSignalSpy disabled(acc.data(), &Account::pushNotificationsDisabled);
        // The factory is shared by the whole process, so removing it affects accounts created by
        // other tests too.
        PushNotifications::setFactory(nullptr);
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(f.push.url())));
        // Put back before the checks, because a failing QVERIFY leaves the function at once and
        // the factory would stay missing for whatever runs next.
        registerWebSocketPushNotifications();
        QVERIFY(!acc->pushNotifications());
        QVERIFY(!acc->isPushNotificationsRetryTimerActive());
        QCOMPARE(disabled.count(), 0);
        QTest::qWait(50);
        QVERIFY(f.received.isEmpty());

        // Registered later, the next capabilities bring the client up.
        QSignalSpy ready(acc.data(), &Account::pushNotificationsReady);
        // The same capabilities as before are enough, since the account looks for a client again
        // when they are set.
        acc->setCapabilities(pushCapabilities(QString::fromLatin1(f.push.url())));
        QVERIFY(acc->pushNotifications());
        QVERIFY(ready.wait(10000));
    }

private:
    QTemporaryDir _confDir;
};

HALVIK_TEST_GUILESS_MAIN(TestPushNotifications)
#include "test_push_notifications.moc"
