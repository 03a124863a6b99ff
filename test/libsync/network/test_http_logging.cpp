// HTTP request logging: silent by default; when enabled one line per request
// and one per reply, with every credential, cookie, token and secret body
// field masked, and a body's first MiB at most.

#include "libsync/network/httplogger.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QBuffer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtCore/QLoggingCategory>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

HALVIK_TEST_IGNORES_CALLERS_LOGGING_RULES

namespace {

// Logs every reply it creates, as the client's access manager does.
class LoggingAccessManager : public QNetworkAccessManager
{
protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkReply *reply = QNetworkAccessManager::createRequest(op, request, outgoingData);
        HttpLogger::logRequest(reply, op, outgoingData);
        return reply;
    }
};

struct LoggingFixture
{
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    DevServer::HttpServer http{&server};
    LoggingAccessManager nam;

    LoggingFixture()
    {
        model.addUser(QStringLiteral("alice"), QStringLiteral("alice-secret"));
        http.listen(QHostAddress::LocalHost, 0);
        // An endpoint answering with what the test asks for.
        server.addRoute("POST", QStringLiteral("/echo"), [](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
            rs.status = 200;
            rs.setHeader("Content-Type", rq.header("X-Answer-Type").isEmpty() ? QByteArray("application/json") : rq.header("X-Answer-Type"));
            rs.setHeader("Set-Cookie", "hz_passphrase=s3cr3tpass; path=/; HttpOnly");
            rs.body = rq.body;
        }, false);
    }

    QUrl url(const QString &path) const { return QUrl(QString::fromLatin1(http.baseUrl()) + path); }

    // Sends and waits; returns the body the caller still gets to read.
    QByteArray run(const QByteArray &verb, QNetworkRequest request, const QByteArray &body = QByteArray())
    {
        QBuffer *buffer = nullptr;
        if (!body.isNull()) {
            buffer = new QBuffer;
            buffer->setData(body);
        }
        QNetworkReply *reply = nam.sendCustomRequest(request, verb, buffer);
        if (buffer) {
            buffer->setParent(reply);
        }
        QSignalSpy spy(reply, &QNetworkReply::finished);
        if (!reply->isFinished()) {
            spy.wait(20000);
        }
        const QByteArray data = reply->readAll();
        delete reply;
        return data;
    }
};

QStringList httpLines(const TestUtils::MessageCollector &collector)
{
    QStringList lines;
    for (const QString &m : collector.messages()) {
        if (m.contains(QLatin1String("Request: ")) || m.contains(QLatin1String("Response: "))) {
            lines << m;
        }
    }
    return lines;
}

}

class TestHttpLogging : public QObject
{
    Q_OBJECT

private slots:
    void init() { QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true")); }
    void cleanup() { QLoggingCategory::setFilterRules(QString()); }

    void silentByDefault()
    {
        QLoggingCategory::setFilterRules(QString());
        QVERIFY(!lcNetworkHttp().isInfoEnabled());
        LoggingFixture f;
        TestUtils::MessageCollector collector;
        QNetworkRequest request(f.url(QStringLiteral("/status.php")));
        request.setRawHeader("Authorization", "Basic YWxpY2U6YWxpY2Utc2VjcmV0");
        QVERIFY(f.run("GET", request).contains("installed"));
        QVERIFY(httpLines(collector).isEmpty());

        // The logger's debug switch does not reach this category either.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.*.debug=true"));
        QVERIFY(!lcNetworkHttp().isInfoEnabled());
    }

    void requestAndResponseLines()
    {
        LoggingFixture f;
        TestUtils::MessageCollector collector;
        QNetworkRequest request(f.url(QStringLiteral("/status.php")));
        // The reply body stays readable for its job.
        QVERIFY(f.run("GET", request).contains("\"installed\":true"));

        const QStringList lines = httpLines(collector);
        QCOMPARE(lines.size(), 2);
        // No headers and no body: the braces and brackets stand empty.
        QCOMPARE(lines[0], QStringLiteral(": Request: GET %1 Header: { } Data: []").arg(f.url(QStringLiteral("/status.php")).toString()));
        QVERIFY2(lines[1].startsWith(QStringLiteral(": Response: GET 200 %1 Header: { ").arg(f.url(QStringLiteral("/status.php")).toString())), qPrintable(lines[1]));
        QVERIFY(lines[1].contains(QLatin1String("Content-Type: application/json; charset=utf-8, ")));
        QVERIFY(lines[1].contains(QLatin1String(", } Data: [{")));
        QVERIFY(lines[1].endsWith(QLatin1String("}]")));
    }

    void credentialsAndTokensMasked_data()
    {
        QTest::addColumn<QByteArray>("name");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("secret");

        QTest::newRow("basic") << QByteArray("Authorization") << QByteArray("Basic YWxpY2U6YWxpY2Utc2VjcmV0")
                               << QStringLiteral("Authorization: Basic [redacted], ") << QStringLiteral("YWxpY2U6");
        QTest::newRow("bearer") << QByteArray("Authorization") << QByteArray("Bearer tok-123456")
                                << QStringLiteral("Authorization: Bearer [redacted], ") << QStringLiteral("tok-123456");
        QTest::newRow("lower-case name") << QByteArray("authorization") << QByteArray("Basic YWxpY2U6YWxpY2Utc2VjcmV0")
                                         << QStringLiteral("authorization: Basic [redacted], ") << QStringLiteral("YWxpY2U6");
        QTest::newRow("proxy") << QByteArray("Proxy-Authorization") << QByteArray("Basic cHJveHk6cHc=")
                               << QStringLiteral("Proxy-Authorization: Basic [redacted], ") << QStringLiteral("cHJveHk6cHc=");
        QTest::newRow("cookies") << QByteArray("Cookie") << QByteArray("hz_session=abcdef; hz_token=zyxw")
                                 << QStringLiteral("Cookie: hz_session=[redacted]; hz_token=[redacted], ") << QStringLiteral("abcdef");
        QTest::newRow("folder token") << QByteArray("e2e-token") << QByteArray("e2e-folder-token-42")
                                      << QStringLiteral("e2e-token: [redacted], ") << QStringLiteral("folder-token-42");
        QTest::newRow("lock token in If") << QByteArray("If") << QByteArray("(<opaquelocktoken:lock-77>) [\"etag\"]")
                                          << QStringLiteral("If: (<[redacted]>) [\"etag\"], ") << QStringLiteral("lock-77");
        QTest::newRow("tagged If") << QByteArray("If") << QByteArray("</remote.php/dav/files/alice/a.txt> (<opaquelocktoken:lock-88>)")
                                   << QStringLiteral("If: </remote.php/dav/files/alice/a.txt> (<[redacted]>), ") << QStringLiteral("lock-88");
        QTest::newRow("Lock-Token") << QByteArray("Lock-Token") << QByteArray("<opaquelocktoken:lock-99>")
                                    << QStringLiteral("Lock-Token: [redacted], ") << QStringLiteral("lock-99");
        QTest::newRow("other header kept") << QByteArray("X-Request-Tag") << QByteArray("visible")
                                           << QStringLiteral("X-Request-Tag: visible, ") << QString();
    }

    void credentialsAndTokensMasked()
    {
        QFETCH(QByteArray, name);
        QFETCH(QByteArray, value);
        QFETCH(QString, shown);
        QFETCH(QString, secret);
        LoggingFixture f;
        TestUtils::MessageCollector collector;
        QNetworkRequest request(f.url(QStringLiteral("/status.php")));
        request.setRawHeader(name, value);
        f.run("GET", request);
        const QStringList lines = httpLines(collector);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].contains(shown), qPrintable(lines[0]));
        if (!secret.isEmpty()) {
            for (const QString &m : collector.messages()) {
                QVERIFY2(!m.contains(secret), qPrintable(m));
            }
        }
    }

    void secretBodyFieldsMasked_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<QString>("secret");

        QTest::newRow("json") << QByteArray("application/json")
                              << QByteArray("{\"user\":\"alice\",\"appPassword\":\"aP-9x7\",\"token\" : \"tk-1\"}")
                              << QStringLiteral("{\"user\":\"alice\",\"appPassword\":\"[redacted]\",\"token\" : \"[redacted]\"}")
                              << QStringLiteral("aP-9x7");
        QTest::newRow("form") << QByteArray("application/x-www-form-urlencoded") << QByteArray("token=pollSecret1&name=x")
                              << QStringLiteral("token=[redacted]&name=x") << QStringLiteral("pollSecret1");
        QTest::newRow("xml lock token") << QByteArray("application/xml; charset=utf-8")
                                        << QByteArray("<d:prop><bv:lock-token xmlns:bv=\"http://brimvale.org/ns\">opaquelocktoken:abc</bv:lock-token><d:getetag>e1</d:getetag></d:prop>")
                                        << QStringLiteral("<bv:lock-token xmlns:bv=\"http://brimvale.org/ns\">[redacted]</bv:lock-token><d:getetag>e1</d:getetag>")
                                        << QStringLiteral("opaquelocktoken:abc");
        QTest::newRow("xml property request stays") << QByteArray("text/xml; charset=utf-8")
                                                     << QByteArray("<d:prop>\n    <lock-token xmlns=\"http://brimvale.org/ns\" />\n</d:prop>")
                                                     << QStringLiteral("<lock-token xmlns=\"http://brimvale.org/ns\" />") << QString();
    }

    void secretBodyFieldsMasked()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, shown);
        QFETCH(QString, secret);
        LoggingFixture f;
        TestUtils::MessageCollector collector;
        QNetworkRequest request(f.url(QStringLiteral("/echo")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        request.setRawHeader("X-Answer-Type", contentType);
        // The caller still reads the unmasked answer.
        QCOMPARE(f.run("POST", request, body), body);
        const QStringList lines = httpLines(collector);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].contains(shown), qPrintable(lines[0]));
        QVERIFY2(lines[1].contains(shown), qPrintable(lines[1]));
        // Set-Cookie keeps its attributes, not its value.
        QVERIFY2(lines[1].contains(QLatin1String("Set-Cookie: hz_passphrase=[redacted]; path=/; HttpOnly, ")), qPrintable(lines[1]));
        for (const QString &m : collector.messages()) {
            QVERIFY(!m.contains(QLatin1String("s3cr3tpass")));
            if (!secret.isEmpty()) {
                QVERIFY2(!m.contains(secret), qPrintable(m));
            }
        }
    }

    void secretQueryItemsMasked()
    {
        const QUrl url(QStringLiteral("https://cloud.example/index.php/login/v2/poll?token=abcdef&format=json"));
        QCOMPARE(HttpLogger::maskedUrl(url), QStringLiteral("https://cloud.example/index.php/login/v2/poll?token=[redacted]&format=json"));
        QCOMPARE(HttpLogger::maskedUrl(QUrl(QStringLiteral("https://cloud.example/a?format=json"))),
            QStringLiteral("https://cloud.example/a?format=json"));
    }

    void bodyKinds_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("data");

        QTest::newRow("xml with charset") << QByteArray("application/xml; charset=utf-8") << QByteArray("<a>b</a>") << QStringLiteral("Data: [<a>b</a>]");
        QTest::newRow("plain xml") << QByteArray("application/xml") << QByteArray("<a>b</a>") << QStringLiteral("Data: [<a>b</a>]");
        QTest::newRow("text") << QByteArray("text/plain") << QByteArray("hello") << QStringLiteral("Data: [hello]");
        QTest::newRow("image") << QByteArray("image/png") << QByteArray("\x89PNG....") << QStringLiteral("Data: [8 bytes of image/png data]");
        QTest::newRow("xml followed by letters") << QByteArray("application/xmlx") << QByteArray("<a>b</a>")
                                                 << QStringLiteral("Data: [8 bytes of application/xmlx data]");
        QTest::newRow("octets") << QByteArray("application/octet-stream") << QByteArray("12345")
                                << QStringLiteral("Data: [5 bytes of application/octet-stream data]");
    }

    void bodyKinds()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, data);
        LoggingFixture f;
        TestUtils::MessageCollector collector;
        QNetworkRequest request(f.url(QStringLiteral("/echo")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, contentType);
        request.setRawHeader("X-Answer-Type", contentType);
        QCOMPARE(f.run("POST", request, body), body);
        const QStringList lines = httpLines(collector);
        QCOMPARE(lines.size(), 2);
        QVERIFY2(lines[0].endsWith(data), qPrintable(lines[0]));
        QVERIFY2(lines[1].endsWith(data), qPrintable(lines[1]));
    }

    void largeBodyElided()
    {
        LoggingFixture f;
        TestUtils::MessageCollector collector;
        const QByteArray body = "[\"" + QByteArray(2 * 1024 * 1024 - 4, 'x') + "\"]";
        QCOMPARE(body.size(), 2 * 1024 * 1024);
        QNetworkRequest request(f.url(QStringLiteral("/echo")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArray("application/json"));
        QCOMPARE(f.run("POST", request, body).size(), body.size());
        const QStringList lines = httpLines(collector);
        QCOMPARE(lines.size(), 2);
        QVERIFY(lines[0].endsWith(QString::fromLatin1(body.left(1024 * 1024)) + QStringLiteral("...(1048576bytes elided)]")));
    }

    void verbs()
    {
        QNetworkRequest request;
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::HeadOperation, request), QByteArray("HEAD"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::GetOperation, request), QByteArray("GET"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::PutOperation, request), QByteArray("PUT"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::PostOperation, request), QByteArray("POST"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::DeleteOperation, request), QByteArray("DELETE"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::CustomOperation, request), QByteArray());
        request.setAttribute(QNetworkRequest::CustomVerbAttribute, QByteArray("PROPFIND"));
        QCOMPARE(HttpLogger::requestVerb(QNetworkAccessManager::CustomOperation, request), QByteArray("PROPFIND"));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestHttpLogging)
#include "test_http_logging.moc"
