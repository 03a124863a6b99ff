// TLS on loopback with a test CA made at test time, and the push web socket:
// login with two messages, change notices with file ids.

#include "devserverfixture.h"
#include "devserver/httpserver.h"
#include "devserver/pushserver.h"
#include "devserver/testcertificates.h"
#include "testutils/testmain.h"

#include <QtCore/QTemporaryDir>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QSslConfiguration>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>
#include <QtWebSockets/QWebSocket>

using namespace DevServerTest;

class TestDevserverTlsAndPush : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    DevServer::TestCertificates _certs;

private slots:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        _certs = DevServer::TestCertificates::generate(_dir.path());
        QVERIFY2(_certs.isValid(), qPrintable(_certs.error));
        QVERIFY(!_certs.caCertificate.isNull());
    }

    void httpsWithTheTestCa()
    {
        InProcess s;
        DevServer::HttpServer https(&s.server);
        https.setTlsConfiguration(_certs.serverConfiguration());
        QVERIFY(https.listen(QHostAddress::LocalHost, 0));
        const QUrl url(QString::fromLatin1(https.baseUrl()) + QStringLiteral("/status.php"));
        QCOMPARE(url.scheme(), QStringLiteral("https"));

        // Without the test CA the certificate is not trusted.
        QNetworkAccessManager untrusting;
        QCOMPARE(send(untrusting, "GET", url).error, QNetworkReply::SslHandshakeFailedError);

        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.setCaCertificates({_certs.caCertificate});
        QNetworkAccessManager nam;
        QNetworkRequest request(url);
        request.setSslConfiguration(trusting);
        QNetworkReply *reply = nam.get(request);
        QSignalSpy done(reply, &QNetworkReply::finished);
        QVERIFY(done.wait(20000));
        QCOMPARE(reply->error(), QNetworkReply::NoError);
        QVERIFY(reply->readAll().contains("\"installed\":true"));
        delete reply;
        QCOMPARE(s.server.requests().last().transport, QByteArray("http"));
    }

    void pushSocketOverTls()
    {
        InProcess s;
        DevServer::PushServer push(&s.model);
        QVERIFY(push.listen(0, _certs.serverConfiguration()));
        s.server.setPushServer(&push);
        // The host name of the HTTPS side: clients send their credentials only to their own host.
        QVERIFY(push.url().startsWith("wss://localhost:"));

        QWebSocket socket;
        QSslConfiguration trusting = QSslConfiguration::defaultConfiguration();
        trusting.setCaCertificates({_certs.caCertificate});
        socket.setSslConfiguration(trusting);
        QStringList received;
        connect(&socket, &QWebSocket::textMessageReceived, this, [&](const QString &m) { received << m; });
        QSignalSpy connected(&socket, &QWebSocket::connected);
        socket.open(QUrl(QString::fromLatin1(push.url())));
        QVERIFY(connected.wait(20000));

        socket.sendTextMessage(QStringLiteral("alice"));
        socket.sendTextMessage(QStringLiteral("wrong"));
        QTRY_COMPARE(received, QStringList{QStringLiteral("err: Invalid credentials")});
        const QString app = s.model.createAppPassword(QStringLiteral("alice"));
        socket.sendTextMessage(QStringLiteral("alice"));
        socket.sendTextMessage(app);
        QTRY_COMPARE(received.size(), 2);
        QCOMPARE(received[1], QStringLiteral("authenticated"));

        // Before opting in to file ids the plain notice comes.
        QCOMPARE(s.alice("PUT", InProcess::dav(QStringLiteral("one")), {}, "1").status, 201);
        QTRY_COMPARE(received.size(), 3);
        QCOMPARE(received[2], QStringLiteral("notify_file"));

        socket.sendTextMessage(QStringLiteral("listen notify_file_id"));
        QTRY_VERIFY(s.model.node(QStringLiteral("alice"), QString()));
        // Let the opt-in arrive before the change.
        QSignalSpy listened(&push, &DevServer::PushServer::messageReceived);
        QVERIFY(listened.count() > 0 || listened.wait(5000));
        // A new file is announced with the folders above it, which a client
        // that has never seen the file knows.
        QCOMPARE(s.alice("MKCOL", InProcess::dav(QStringLiteral("sub")), {}, {}).status, 201);
        QTRY_COMPARE(received.size(), 4);
        QCOMPARE(s.alice("PUT", InProcess::dav(QStringLiteral("sub/two")), {}, "2").status, 201);
        const auto id = [&](const QString &path) { return s.model.node(QStringLiteral("alice"), path)->fileId; };
        QTRY_COMPARE(received.size(), 5);
        QCOMPARE(received[4], QStringLiteral("notify_file_id [%1,%2,%3]").arg(id("sub/two")).arg(id("sub")).arg(id(QString())));
        received.clear();

        // Changes of another user are not announced here.
        s.model.putFile(QStringLiteral("bob"), QStringLiteral("bobs"), "b", 0);
        push.sendToUser(QStringLiteral("alice"), QStringLiteral("notify_activity"));
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received[0], QStringLiteral("notify_activity"));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDevserverTlsAndPush)
#include "test_devserver_tls_and_push.moc"
