// Requests of an account against the development server over loopback HTTP:
// the credentials' Authorization header (only for the account's own origin),
// the decoration every request gets, the verb rules of sendRawRequest, the
// cookie jar and proxy that move to a new access manager, the user id fetch
// and the app token revocation.
#include "testutils/accountfixture.h"

#include "common/utility.h"
#include "libsync/network/accessmanager.h"
#include "libsync/account/cookiejar.h"
#include "libsync/network/networkjobs.h"
#include "libsync/account/creds/dummycredentials.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QBuffer>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QHttpMultiPart>
#include <QtCore/QLoggingCategory>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace AccountTest;

namespace {
// Builds the exact header value a test expects: user and password are joined with a colon, encoded
// as UTF-8 and then as base64. For bob and bob-secret the text bob:bob-secret becomes "Basic
// Ym9iOmJvYi1zZWNyZXQ=". The prefix with its space is six characters long, which logsShowNoSecrets
// relies on when it cuts the prefix off with mid(6).
QByteArray basic(const QString &user, const QString &password)
{
    return "Basic " + QByteArray(user.toUtf8() + ':' + password.toUtf8()).toBase64();
}
}

// Most tests look at both ends of an exchange: the reply the account receives and the request the
// server recorded, with the newest one last in s.server.requests(). Each of those tests builds its
// own LoopbackServer, so request counts start at zero and one test's users or routes do not reach
// another.
class TestAccountNetworkAccess : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs a slot ending in _data before the slot of the same name and then calls that
    // slot once per row. The column names must match the QFETCH names there.
    void requestsCarryBasicCredentials_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("password");
        QTest::newRow("ascii") << "alice" << "alice-secret";
        // The password holds a colon of its own and characters of two and three UTF-8 bytes. It
        // therefore fails if the header is built from Latin-1, or if the receiving side splits at
        // any colon but the first.
        QTest::newRow("utf-8") << QStringLiteral("j\u00f6rg") << QStringLiteral("p\u00e4ss:w\u00f6rd \u20ac");
    }

    void requestsCarryBasicCredentials()
    {
        QFETCH(QString, user);
        QFETCH(QString, password);
        LoopbackServer s;
        // The user has to be known to the server's model first, as the 200 below depends on the
        // login being accepted. The header comparison then pins the encoding byte for byte.
        s.model.addUser(user, password);
        auto account = s.account(user, password);

        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", s.url(QStringLiteral("/ocs/v1.php/cloud/user"))));
        QVERIFY(waitForReply(reply.get()));
        QCOMPARE(httpStatus(reply.get()), 200);
        QCOMPARE(s.server.requests().last().header("Authorization"), basic(user, password));
    }

    // A refused password ends the request; stillValid() tells it apart from other failures.
    void refusedCredentialsAreNotStillValid()
    {
        LoopbackServer s;
        auto account = s.account(QStringLiteral("alice"), QStringLiteral("wrong"));
        std::unique_ptr<QNetworkReply> refused(account->sendRawRequest("GET", s.url(QStringLiteral("/ocs/v1.php/cloud/user"))));
        QVERIFY(waitForReply(refused.get()));
        QVERIFY(refused->error() != QNetworkReply::NoError);
        QVERIFY(!account->credentials()->stillValid(refused.get()));

        // Nothing is expected to listen on port 1, so the connection is refused before any server
        // can judge the password. An error of that kind must leave the credentials valid, unlike
        // the refused login above.
        std::unique_ptr<QNetworkReply> unreachable(account->sendRawRequest("GET", QUrl(QStringLiteral("http://127.0.0.1:1/"))));
        QVERIFY(waitForReply(unreachable.get()));
        QCOMPARE(unreachable->error(), QNetworkReply::ConnectionRefusedError);
        QVERIFY(account->credentials()->stillValid(unreachable.get()));
    }

    // Checks both answers of retryIfNeeded on one running job: false while the reply carries no
    // mark, true once the reply property is set. The job has to report its end once, although two
    // requests were sent for it.
    void retryOnlyWhenTheReplyAsksForIt()
    {
        LoopbackServer s;
        auto account = s.account();
        // Holding back the answer keeps the first reply unfinished, so the property can be set on
        // it and the job cannot end before the retry is asked for.
        s.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/status.php")));
        auto *job = new SimpleNetworkJob(account);
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        QNetworkReply *reply = job->startRequest("GET", s.url(QStringLiteral("/status.php")));
        // Waits until the first request has really reached the server. Without this the retry
        // could overtake it, and the count of two GETs at the end would not be certain.
        QTRY_COMPARE_WITH_TIMEOUT(s.server.heldReplyCount(), 1, 20000);
        QVERIFY(!account->credentials()->retryIfNeeded(job));
        reply->setProperty("ferrow-need-retry", true);
        QVERIFY(account->credentials()->retryIfNeeded(job));
        // The first answer is still held at this point, so the finished signal cannot stem from
        // it. The held reply is released only afterwards, and the request count then shows the
        // original and one retry.
        QTRY_COMPARE_WITH_TIMEOUT(done.count(), 1, 20000);
        s.server.releaseAllHeld();
        QCOMPARE(s.server.requests(QByteArray("GET")).size(), 2);
    }

    void dontAddCredentialsAttributeKeepsHeaderOff()
    {
        LoopbackServer s;
        auto account = s.account();
        QNetworkRequest request;
        // The attribute belongs to this one request; the account keeps its credentials. The path
        // is one that answers 200 without a login, so a missing header does not turn into a
        // failure.
        request.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, true);
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", s.url(QStringLiteral("/status.php")), request));
        QVERIFY(waitForReply(reply.get()));
        QCOMPARE(httpStatus(reply.get()), 200);
        QVERIFY(!s.server.requests().last().headers.contains({"Authorization", basic("alice", "alice-secret")}));
        // Stricter than the check before it, which rules out only alice's exact header: here no
        // Authorization value at all may arrive.
        QVERIFY(s.server.requests().last().header("Authorization").isEmpty());
    }

    // Another port or another host name is another origin: no credentials.
    void otherOriginGetsNoCredentials()
    {
        LoopbackServer s;
        // A second listener in front of the same DevServer. Port 0 lets the system pick a free
        // port, so its address differs from the account's in the port alone, while its requests
        // still land in s.server.requests().
        DevServer::HttpServer other(&s.server);
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        auto account = s.account();

        const QList<QUrl> foreign = {
            QUrl(QString::fromLatin1(other.baseUrl()) + QStringLiteral("/status.php")),
            QUrl(QStringLiteral("http://localhost:%1/status.php").arg(s.http.serverPort())),
        };
        // Both addresses must be answered with 200, which proves that the request arrived.
        // Otherwise the empty header could be read from an older entry in the list.
        for (const QUrl &url : foreign) {
            std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", url));
            QVERIFY(waitForReply(reply.get()));
            QCOMPARE(httpStatus(reply.get()), 200);
            QVERIFY2(s.server.requests().last().header("Authorization").isEmpty(), qPrintable(url.toString()));
        }
        // Same host and port but another scheme is a foreign origin too. No request is sent for
        // this, as the server speaks plain HTTP. The path, by contrast, plays no part in the
        // comparison.
        QVERIFY(!account->isOwnOrigin(QUrl(QStringLiteral("https://127.0.0.1:%1/").arg(s.http.serverPort()))));
        QVERIFY(account->isOwnOrigin(s.url(QStringLiteral("/any/path"))));
    }

    // User information in the request's URL takes precedence over the account's own credentials.
    // The account is built by hand with alice and an empty password, so the 200 and the header can
    // only come from bob's data in the URL.
    void credentialsFromRequestUrl()
    {
        LoopbackServer s;
        auto account = Account::create();
        account->setUrl(s.url());
        account->setCredentials(new PromptlessHttpCredentials(QStringLiteral("alice"), QString()));
        QUrl url = s.url(QStringLiteral("/ocs/v1.php/cloud/user"));
        url.setUserName(QStringLiteral("bob"));
        url.setPassword(QStringLiteral("bob-secret"));
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", url));
        QVERIFY(waitForReply(reply.get()));
        QCOMPARE(httpStatus(reply.get()), 200);
        QCOMPARE(s.server.requests().last().header("Authorization"), basic("bob", "bob-secret"));
    }

    // Sends one request object twice to separate what the account overwrites from what it leaves
    // alone. The caller's X-Request-ID and Accept are replaced in both cases where they are
    // checked, while the caller's Content-Type gives way for PROPFIND but stays for PROPPATCH.
    void everyRequestIsDecorated()
    {
        LoopbackServer s;
        auto account = s.account();
        QNetworkRequest request;
        request.setRawHeader("X-Request-ID", "caller-id");
        request.setRawHeader("Accept", "application/json");
        request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/xml"));
        QBuffer body;
        body.setData("<d:propfind xmlns:d=\"DAV:\"><d:prop><d:getetag/></d:prop></d:propfind>");
        // The buffer must be open for reading before it is passed on, and it must outlive the
        // reply that reads from it. It is declared before the reply and so is destroyed after it.
        body.open(QIODevice::ReadOnly);
        std::unique_ptr<QNetworkReply> first(account->sendRawRequest("PROPFIND", account->davUrl(), request, &body));
        QVERIFY(waitForReply(first.get()));
        QCOMPARE(httpStatus(first.get()), 207);
        std::unique_ptr<QNetworkReply> second(account->sendRawRequest("PROPPATCH", account->davUrl(), request, QByteArray("<x/>")));
        QVERIFY(waitForReply(second.get()));

        const auto requests = s.server.requests();
        QCOMPARE(requests.size(), 2);
        // Lower-case hexadecimal groups of 8, 4, 4, 4 and 12 digits, without the braces that
        // QUuid::toString() adds by default. The caller's "caller-id" cannot match, so a match
        // also proves the replacement.
        static const QRegularExpression uuid(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));
        const QByteArray id1 = requests.at(0).header("X-Request-ID");
        const QByteArray id2 = requests.at(1).header("X-Request-ID");
        QVERIFY2(uuid.match(QString::fromLatin1(id1)).hasMatch(), id1.constData());
        QVERIFY2(uuid.match(QString::fromLatin1(id2)).hasMatch(), id2.constData());
        // Both sends used the same request object, so differing ids show that the id is made anew
        // per send and not stored in the caller's request.
        QVERIFY(id1 != id2);
        QCOMPARE(requests.at(0).header("Accept"), QByteArray("*/*"));
        QCOMPARE(requests.at(0).header("Content-Type"), QByteArray("text/xml; charset=utf-8"));
        QCOMPARE(requests.at(1).header("Content-Type"), QByteArray("application/xml"));
        QVERIFY(!requests.at(0).header("User-Agent").isEmpty());
    }

    // Each request's log line names the verb, the address without user
    // information and with secrets masked, and the request id.
    void requestLogLine_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QUrl>("url");
        QTest::addColumn<QString>("urlText");
        const QString base = QStringLiteral("http://localhost:8080/remote.php/dav/files/alice/");
        QTest::newRow("plain") << QByteArray() << QUrl(base + QStringLiteral("dir/file 1.txt")) << base + QStringLiteral("dir/file 1.txt");
        QTest::newRow("custom verb") << QByteArray("PROPFIND") << QUrl(base) << base;
        QTest::newRow("user info left out") << QByteArray() << QUrl(QStringLiteral("http://bob:pw@localhost/x")) << QStringLiteral("http://localhost/x");
        QTest::newRow("non-ASCII name") << QByteArray() << QUrl(base + QStringLiteral("Grüße.txt")) << base + QStringLiteral("Grüße.txt");
        // An empty urlText stands for url.toString(), which requestLogLine() fills in. The
        // zero-width space must appear in the log as a visible escape, since QDebug escapes
        // characters that cannot be printed.
        QTest::newRow("invisible character") << QByteArray() << QUrl(base + QStringLiteral("a\u200Bb")) << QString();
        // The quotation mark inside the verb has to be escaped in the log, or it would look like
        // the end of the quoted verb.
        QTest::newRow("verb to escape") << QByteArray("MOVE\"") << QUrl(base) << base;
        QTest::newRow("secret masked") << QByteArray() << QUrl(QStringLiteral("http://localhost/ocs/v2.php/apps/files/api/v1/openlocaleditor/tok123"))
                                       << QStringLiteral("http://localhost/ocs/v2.php/apps/files/api/v1/openlocaleditor/***");
    }

    // Calls preparedRequest() directly, so nothing goes over the network and the hosts in the rows
    // need not exist. The message collector is created just before the call to catch the line that
    // it writes.
    void requestLogLine()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QUrl, url);
        QFETCH(QString, urlText);
        AccessManager manager;
        QNetworkRequest request(url);
        if (!verb.isEmpty()) {
            request.setAttribute(QNetworkRequest::CustomVerbAttribute, verb);
        }
        TestUtils::MessageCollector log;
        const auto prepared = manager.preparedRequest(
            verb.isEmpty() ? QNetworkAccessManager::GetOperation : QNetworkAccessManager::CustomOperation, request);
        QVERIFY(prepared);
        // The id differs on each run, so it is read from the prepared request and put into the
        // expected text. This also ties the logged id to the one that would be sent.
        const QByteArray id = prepared->rawHeader("X-Request-ID");
        if (urlText.isEmpty()) {
            urlText = url.toString();
        }
        QString expected;
        // Building the expected line with QDebug gives it the same quoting and escaping as the
        // real one. The "custom verb" row begins with CUSTOM "PROPFIND" and then the quoted
        // address; a plain GET shows an empty pair of quotes for the verb. QDebug may leave a
        // trailing space, which trimmed() removes.
        QDebug(&expected) << (verb.isEmpty() ? "GET" : "CUSTOM") << verb << urlText << "has X-Request-ID" << id;
        // Comparing the whole list also demands that the call writes exactly one message.
        QCOMPARE(log.messages(), QStringList{expected.trimmed()});
    }

    // The 301 must reach the caller as it is. Had the redirect been followed, the reply would show
    // the status of /status.php and the server would have recorded two requests instead of one.
    void redirectsAreLeftToTheCaller()
    {
        LoopbackServer s;
        s.server.addRoute("GET", QStringLiteral("/moved"), [](const DevServer::Request &, DevServer::Response &response, const QString &) {
            response.status = 301;
            response.setHeader("Location", "/status.php");
        }, false);
        auto account = s.account();
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", s.url(QStringLiteral("/moved"))));
        QVERIFY(waitForReply(reply.get()));
        QCOMPARE(httpStatus(reply.get()), 301);
        QCOMPARE(s.server.requests().size(), 1);
    }

    // Each row gives a verb, a body and the operation the reply must report. GET and DELETE keep
    // their own operation only without a body; with the body "x" they become custom operations.
    // The match is case-sensitive, so "get" is custom as well.
    void verbRules_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("operation");

        QTest::newRow("GET") << QByteArray("GET") << QByteArray() << int(QNetworkAccessManager::GetOperation);
        QTest::newRow("GET with body") << QByteArray("GET") << QByteArray("x") << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("lower-case get") << QByteArray("get") << QByteArray() << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("HEAD") << QByteArray("HEAD") << QByteArray() << int(QNetworkAccessManager::HeadOperation);
        QTest::newRow("DELETE") << QByteArray("DELETE") << QByteArray() << int(QNetworkAccessManager::DeleteOperation);
        QTest::newRow("DELETE with body") << QByteArray("DELETE") << QByteArray("x") << int(QNetworkAccessManager::CustomOperation);
        QTest::newRow("PUT") << QByteArray("PUT") << QByteArray("data") << int(QNetworkAccessManager::PutOperation);
        QTest::newRow("POST") << QByteArray("POST") << QByteArray("data") << int(QNetworkAccessManager::PostOperation);
        QTest::newRow("MKCOL") << QByteArray("MKCOL") << QByteArray() << int(QNetworkAccessManager::CustomOperation);
    }

    void verbRules()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArray, body);
        QFETCH(int, operation);
        LoopbackServer s;
        auto account = s.account();
        const QUrl url = Utility::concatUrlPath(account->davUrl(), QStringLiteral("f.txt"));

        // The byte-array and the device forms choose alike.
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest(verb, url, QNetworkRequest(), body));
        QVERIFY(waitForReply(reply.get()));
        QCOMPARE(int(reply->operation()), operation);
        // The verb must arrive unchanged even when it went out as a custom operation, for instance
        // "get" in lower case. The status is not checked, so a row also holds when the server
        // refuses the request.
        QCOMPARE(s.server.requests().last().method, verb);
        QCOMPARE(s.server.requests().last().body, body);

        QBuffer device;
        device.setData(body);
        device.open(QIODevice::ReadOnly);
        // An empty body is passed as a null device, so that both forms mean "no body". The "GET"
        // row would otherwise hand over a device, which is a different case from the one it
        // describes.
        std::unique_ptr<QNetworkReply> viaDevice(account->sendRawRequest(verb, url, QNetworkRequest(), body.isEmpty() ? nullptr : &device));
        QVERIFY(waitForReply(viaDevice.get()));
        QCOMPARE(int(viaDevice->operation()), operation);
        QCOMPARE(s.server.requests().last().method, verb);
    }

    void multipartVerbs()
    {
        LoopbackServer s;
        auto account = s.account();
        // A multipart body always counts as a body, so GET becomes a custom operation here, as in
        // the "GET with body" row of verbRules_data().
        for (const QByteArray verb : {QByteArray("PUT"), QByteArray("POST"), QByteArray("GET")}) {
            auto *multiPart = new QHttpMultiPart(QHttpMultiPart::RelatedType);
            QHttpPart part;
            part.setBody("part-body");
            multiPart->append(part);
            std::unique_ptr<QNetworkReply> reply(account->sendRawRequest(verb, s.url(QStringLiteral("/remote.php/dav/bulk")), QNetworkRequest(), multiPart));
            // The multipart object has no owner until now and must live as long as the reply reads
            // from it. As a child of the reply it is deleted together with it at the end of each
            // round.
            multiPart->setParent(reply.get());
            QVERIFY(waitForReply(reply.get()));
            const int expected = verb == "PUT" ? QNetworkAccessManager::PutOperation
                : verb == "POST"               ? QNetworkAccessManager::PostOperation
                                               : QNetworkAccessManager::CustomOperation;
            QCOMPARE(int(reply->operation()), expected);
            QVERIFY(s.server.requests().last().body.contains("part-body"));
        }
    }

    // An account that never got credentials has no access manager. The call must still return a
    // reply that finishes with an error, so that callers can wait for it as usual. ProtocolFailure
    // tells this apart from the ConnectionRefusedError that a real attempt on this port gives.
    void noAccessManagerFailsClearly()
    {
        auto account = Account::create();
        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", QUrl(QStringLiteral("http://127.0.0.1:1/"))));
        QVERIFY(reply);
        QVERIFY(waitForReply(reply.get()));
        QCOMPARE(reply->error(), QNetworkReply::ProtocolFailure);
    }

    void cookiesAndProxyMoveToTheNewManager()
    {
        LoopbackServer s;
        s.server.addRoute("GET", QStringLiteral("/set-cookie"), [](const DevServer::Request &, DevServer::Response &response, const QString &) {
            response.setHeader("Set-Cookie", "sid=abc123; Path=/");
        }, false);
        auto account = s.account();
        QVERIFY(qobject_cast<CookieJar *>(account->networkAccessManager()->cookieJar()));
        QCOMPARE(account->networkAccessManager()->proxy().type(), QNetworkProxy::DefaultProxy);

        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", s.url(QStringLiteral("/set-cookie"))));
        QVERIFY(waitForReply(reply.get()));
        // NoProxy differs from the DefaultProxy checked above, so finding it on the next manager
        // proves that the setting was carried over and is not just the initial value.
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QNetworkCookieJar *jar = account->networkAccessManager()->cookieJar();

        // Setting credentials replaces the access manager. The jar must be the same object and
        // must now be a child of the new manager, since a child of the old one would be deleted
        // along with it.
        account->setCredentials(new PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);
        QCOMPARE(jar->parent(), account->networkAccessManager());
        QCOMPARE(account->networkAccessManager()->proxy().type(), QNetworkProxy::NoProxy);

        reply.reset(account->sendRawRequest("GET", s.url(QStringLiteral("/status.php"))));
        QVERIFY(waitForReply(reply.get()));
        // The cookie was stored through the previous manager, so its arrival here shows that the
        // jar's contents moved too, not only the pointer.
        QCOMPARE(s.server.requests().last().header("Cookie"), QByteArray("sid=abc123"));

        // A lent jar keeps its owner.
        QNetworkAccessManager other;
        // QNetworkAccessManager::setCookieJar() makes the receiving manager the jar's parent.
        // Lending has to leave the parent with the account's manager, or the jar would be
        // destroyed with the borrower.
        account->lendCookieJarTo(&other);
        QCOMPARE(other.cookieJar(), jar);
        QCOMPARE(jar->parent(), account->networkAccessManager());

        account->resetNetworkAccessManager();
        QCOMPARE(account->networkAccessManager()->cookieJar(), jar);
        // The jar pointer is not used after this; only the effect counts, which is that the next
        // request carries no cookie.
        account->clearCookieJar();
        reply.reset(account->sendRawRequest("GET", s.url(QStringLiteral("/status.php"))));
        QVERIFY(waitForReply(reply.get()));
        QVERIFY(s.server.requests().last().header("Cookie").isEmpty());
    }

    void proxySetters()
    {
        auto account = Account::create();
        // The credentials are what give the account an access manager, so the proxy values can be
        // read back from it below.
        account->setCredentials(new DummyCredentials);
        QSignalSpy port(account.data(), &Account::proxyPortChanged);
        QSignalSpy type(account.data(), &Account::proxyTypeChanged);
        account->setProxySettings(QNetworkProxy::HttpProxy, QStringLiteral("proxy.local"), 3128, true, QStringLiteral("u"), QStringLiteral("p"));
        QCOMPARE(type.count(), 1);
        QCOMPARE(port.count(), 1);
        const QNetworkProxy proxy = account->networkAccessManager()->proxy();
        QCOMPARE(proxy.type(), QNetworkProxy::HttpProxy);
        QCOMPARE(proxy.hostName(), QStringLiteral("proxy.local"));
        QCOMPARE(proxy.port(), quint16(3128));
        QCOMPARE(proxy.user(), QStringLiteral("u"));
        QCOMPARE(proxy.password(), QStringLiteral("p"));

        // Changes the manager's proxy behind the account's back, as a marker. Setting the port to
        // the 3128 it already has must emit no signal and must not apply the account's proxy
        // again, so "elsewhere" survives.
        account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("elsewhere"), 1));
        account->setProxyPort(3128);
        QCOMPARE(port.count(), 1);
        QCOMPARE(account->networkAccessManager()->proxy().hostName(), QStringLiteral("elsewhere"));

        // Without an access manager the values are only kept.
        auto bare = Account::create();
        bare->setProxyHostName(QStringLiteral("h"));
        QCOMPARE(bare->proxyHostName(), QStringLiteral("h"));
    }

    void userIdIsFetchedOnce()
    {
        LoopbackServer s;
        auto account = s.account();
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        account->credentials()->fetchFromKeychain();
        // The first fetch has to ask the server and so completes later, through the event loop.
        // The user id then comes from the reply to the request checked below.
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 20000);
        QCOMPARE(account->davUser(), QStringLiteral("alice"));
        QCOMPARE(s.server.requests().last().path, QStringLiteral("/ocs/v1.php/cloud/user"));
        QCOMPARE(s.server.requests().last().query, QByteArray("format=json"));

        // Known id: answered at once, no request.
        const int requests = s.server.requests().size();
        // The count must be 2 directly after the call, without waiting, so the signal is emitted
        // before fetchFromKeychain() returns.
        account->credentials()->fetchFromKeychain();
        QCOMPARE(fetched.count(), 2);
        QCOMPARE(s.server.requests().size(), requests);
    }

    // A failed user id fetch must not leave callers waiting: credentialsFetched is still emitted,
    // and the log carries a warning.
    void userIdFetchFailureStillReportsCredentials()
    {
        LoopbackServer s;
        auto account = s.account(QStringLiteral("alice"), QStringLiteral("wrong"));
        TestUtils::MessageCollector log;
        QSignalSpy fetched(account.data(), &Account::credentialsFetched);
        account->credentials()->fetchFromKeychain();
        QTRY_COMPARE_WITH_TIMEOUT(fetched.count(), 1, 20000);
        QVERIFY(log.contains(QStringLiteral("Could not fetch user id. Login will probably not work.")));
        QCOMPARE(account->davUser(), QStringLiteral("alice")); // the login name, as the id is unknown
    }

    void appTokenRevocation()
    {
        LoopbackServer s;
        // The account signs in with an app password made in the server's model, because revocation
        // applies to the very password the request is sent with. Afterwards the model must no
        // longer accept it.
        const QString appPassword = s.model.createAppPassword(QStringLiteral("alice"));
        auto account = s.account(QStringLiteral("alice"), appPassword);
        TestUtils::MessageCollector log;
        account->deleteAppToken();
        // The outcome is observed through the log, so the test waits for the success message
        // before it looks at the recorded request.
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("has been removed.")), 20000);
        const auto request = s.server.requests().last();
        QCOMPARE(request.method, QByteArray("DELETE"));
        QCOMPARE(request.path, QStringLiteral("/ocs/v2.php/core/apppassword"));
        QCOMPARE(request.header("OCS-APIREQUEST"), QByteArray("true"));
        QVERIFY(!s.model.checkCredentials(QStringLiteral("alice"), appPassword));
        // The server's 200 is no error, and no log line calls it one.
        const QStringList lines = log.messages();
        QVERIFY2(!lines.join(QLatin1Char('\n')).contains(QStringLiteral("error occurred")), qPrintable(lines.join(QLatin1Char('\n'))));
        // The two filters run one after the other: first the lines with "result: ", then those
        // among them that contain "200". Exactly one may remain.
        QVERIFY(lines.filter(QStringLiteral("result: ")).filter(QStringLiteral("200")).size() == 1);

        // With the login password the server refuses: the failure is logged with its code.
        auto withPassword = s.account();
        withPassword->deleteAppToken();
        QTRY_VERIFY_WITH_TIMEOUT(log.contains(QStringLiteral("AppToken remove failed for user: ")), 20000);
        QVERIFY(log.contains(QStringLiteral("with code:")));
    }

    // Request logging, when switched on, shows no secret, and no URL anywhere
    // in the logs shows a user name with its password.
    void logsShowNoSecrets()
    {
        LoopbackServer s;
        // The route puts one secret in a response header and two in a JSON body, so that both
        // parts of a logged response are covered.
        s.server.addRoute("GET", QStringLiteral("/set-cookie"), [](const DevServer::Request &, DevServer::Response &response, const QString &) {
            response.setHeader("Set-Cookie", "sid=cookie-secret; Path=/");
            response.setHeader("Content-Type", "application/json");
            response.body = R"({"loginName":"alice","appPassword":"app-secret-123","token":"tok-secret"})";
        }, false);
        // Filter rules apply to the whole process, not to this test alone. They are set back to
        // empty after the last request so that later tests do not log under them.
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
        TestUtils::MessageCollector log;
        auto account = s.account();

        std::unique_ptr<QNetworkReply> reply(account->sendRawRequest("GET", s.url(QStringLiteral("/set-cookie"))));
        QVERIFY(waitForReply(reply.get()));
        QCOMPARE(reply->readAll().size() > 0, true); // the logger only peeked
        reply.reset(account->sendRawRequest("POST", s.url(QStringLiteral("/status.php")), QNetworkRequest(), QByteArray("user=alice&password=form-secret")));
        QVERIFY(waitForReply(reply.get()));

        // Covers user information in a URL. The password could show up as plain text in the
        // address or as base64 in the header made from it, and both forms are searched for below.
        QUrl withUserInfo = s.url(QStringLiteral("/status.php"));
        withUserInfo.setUserName(QStringLiteral("bob"));
        withUserInfo.setPassword(QStringLiteral("url-secret"));
        reply.reset(account->sendRawRequest("GET", withUserInfo));
        QVERIFY(waitForReply(reply.get()));
        QLoggingCategory::setFilterRules(QString());

        const QString all = log.messages().join(QLatin1Char('\n'));
        // These two checks prove that requests and responses were really logged. With logging off,
        // the search for secrets would succeed on text that never had a chance to contain them.
        QVERIFY2(all.contains(QStringLiteral("Authorization: Basic [redacted], ")), qPrintable(all));
        QVERIFY(all.contains(QStringLiteral("Response: GET 200")));
        // The base64 forms are listed next to the plain passwords, because a header logged
        // unmasked would show only the encoded text. mid(6) drops the "Basic " prefix, which may
        // stay visible in the log.
        for (const QString &secret : {QStringLiteral("alice-secret"), QString::fromLatin1(basic("alice", "alice-secret").mid(6)),
                 QStringLiteral("cookie-secret"), QStringLiteral("app-secret-123"), QStringLiteral("tok-secret"), QStringLiteral("form-secret"),
                 QStringLiteral("url-secret"), QString::fromLatin1(basic("bob", "url-secret").mid(6))}) {
            QVERIFY2(!all.contains(secret), qPrintable(secret));
        }
    }
};

// The class with Q_OBJECT is declared in a .cpp file, so the code that moc generates for it has to
// be included here, after the declaration.
HALVIK_TEST_GUILESS_MAIN(TestAccountNetworkAccess)
#include "test_account_network_access.moc"
