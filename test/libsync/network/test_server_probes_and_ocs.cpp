// The server probes (status.php with its subfolder retry and permanent moves,
// the cost-free URL, the authentication type) and the OCS API jobs (query
// order, JSON body, the status code of the envelope), against the development
// server over loopback HTTP.

#include "testutils/networkjobfixture.h"

#include "libsync/network/networkjobs.h"
#include "libsync/network/ocsjobs.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// A complete answer of an installed server. It is also served with status 500 below, to show that
// a good body does not make up for a bad status.
const QByteArray statusJson = "{\"installed\":true,\"maintenance\":false,\"version\":\"30.0.2.0\",\"versionstring\":\"30.0.2\"}";

// Collects everything one CheckServerJob signals. Lists and a counter are used in place of flags,
// so a signal sent twice shows up as a wrong size.
struct Probe
{
    QList<QUrl> found;
    // The parsed status answer of the latest instanceFound; it stays empty if none came.
    QJsonObject info;
    int notFound = 0;
    QList<QUrl> timeouts;
    // Targets of permanent moves to a different origin, which the job reports without adopting
    // them.
    QList<QUrl> otherOrigin;
};

// Points the account at the given path, runs one probe to its end and returns what was signalled.
// A missing signal is not an error here; it leaves its field empty for the test to judge.
Probe checkServer(Fixture &f, const QString &accountPath, int timeoutMs = 0)
{
    // Comes before the job is made, because the probe starts from the account's URL and the tests
    // compare the found URL with it.
    f.account->setUrl(f.url(accountPath));
    Probe p;
    // Never deleted here: the job disposes of itself when it is done, and its destruction is what
    // the wait below relies on.
    auto *job = new CheckServerJob(f.account);
    QObject::connect(job, &CheckServerJob::instanceFound, [&p](const QUrl &url, const QJsonObject &info) {
        p.found << url;
        p.info = info;
    });
    QObject::connect(job, &CheckServerJob::instanceNotFound, [&p] { ++p.notFound; });
    QObject::connect(job, &CheckServerJob::timeout, [&p](const QUrl &url) { p.timeouts << url; });
    QObject::connect(job, &CheckServerJob::permanentRedirectToOtherOrigin, [&p](const QUrl &url) { p.otherOrigin << url; });
    // The spy is set up before start(), so the end of the job cannot be missed.
    QSignalSpy done(job, &QObject::destroyed);
    job->start();
    // Zero keeps the timeout the job has by itself. Any other value is applied after start().
    if (timeoutMs) {
        job->setTimeout(timeoutMs);
    }
    // Waits for the destruction and not for the first result, so that a second or contradicting
    // signal is recorded as well. The handlers write into the local p, which therefore has to
    // outlive the job.
    waitFor(done);
    return p;
}

// What a JsonApiJob signalled: documents and etags, each with its code, and the sequence in which
// the two kinds arrived.
struct Json
{
    QList<QPair<QJsonDocument, int>> received;
    QList<QPair<QByteArray, int>> etags;
    QStringList order;
};

// Takes a job that is fully set up but not started. The job is gone when this returns, so callers
// must not touch the pointer afterwards.
Json runJson(JsonApiJob *job)
{
    Json out;
    QObject::connect(job, &JsonApiJob::jsonReceived, [&out](const QJsonDocument &doc, int code) {
        out.received.append({doc, code});
        out.order << QStringLiteral("json");
    });
    // The etag has a signal of its own. Both handlers append to the same order list, which is what
    // etagBeforeJson() checks.
    QObject::connect(job, &JsonApiJob::etagResponseHeaderReceived, [&out](const QByteArray &etag, int code) {
        out.etags.append({etag, code});
        out.order << QStringLiteral("etag");
    });
    // As in checkServer(), the end of the job is awaited, so surplus signals are caught too.
    QSignalSpy done(job, &QObject::destroyed);
    job->start();
    waitFor(done);
    return out;
}

}

// Every test makes its own Fixture, so routes, faults and the request log do not carry over from
// one test or row to the next.
class TestServerProbesAndOcs : public QObject
{
    Q_OBJECT

private slots:
    // Uses the answer the development server gives by itself, at its root. The two getters read
    // different keys: version() has four parts and versionString() three.
    void statusFound()
    {
        Fixture f;
        const Probe p = checkServer(f, QString());
        QCOMPARE(p.found, QList<QUrl>{f.url(QString())});
        QVERIFY(CheckServerJob::installed(p.info));
        QCOMPARE(CheckServerJob::versionString(p.info), QStringLiteral("30.0.2"));
        QCOMPARE(CheckServerJob::version(p.info), QStringLiteral("30.0.2.0"));
        // No credentials needed, and a 401 would not count as a credential failure.
        QCOMPARE(f.requests().value(0).path, QStringLiteral("/status.php"));
    }

    // A server that is not set up yet is still a server. What counts is that the installed key is
    // there, not its value; a body without the key is refused in answersThatAreNoServer().
    void notInstalledStillFound()
    {
        Fixture f;
        f.answer("GET", QStringLiteral("/fresh/status.php"), 200, {{"Content-Type", "application/json"}}, "{\"installed\":false}");
        const Probe p = checkServer(f, QStringLiteral("/fresh"));
        QCOMPARE(p.found.size(), 1);
        QVERIFY(!CheckServerJob::installed(p.info));
    }

    // No status is set up directly under /inst, so the job has to try again one folder deeper.
    void subfolderRetry()
    {
        Fixture f;
        f.answer("GET", QStringLiteral("/inst/brimvale/status.php"), 200, {{"Content-Type", "application/json"}}, statusJson);
        const Probe p = checkServer(f, QStringLiteral("/inst"));
        // The reported URL is the one the account was given, without the subfolder that finally
        // answered.
        QCOMPARE(p.found, QList<QUrl>{f.url(QStringLiteral("/inst"))});
        const auto requests = f.requests();
        // Exactly two requests, the plain path first: the subfolder is a fallback and is not asked
        // in advance.
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].path, QStringLiteral("/inst/status.php"));
        QCOMPARE(requests[1].path, QStringLiteral("/inst/brimvale/status.php"));
    }

    // The statuses are those of the successive hops; serverPath is the address the job should
    // report once the last hop has answered.
    void permanentMoves_data()
    {
        QTest::addColumn<QList<int>>("statuses");
        QTest::addColumn<QString>("serverPath");
        QTest::newRow("301") << QList<int>{301} << QStringLiteral("/hop1");
        // Both codes are permanent, so each of them moves the address on: /start, /hop1, /hop2.
        QTest::newRow("308 then 301") << QList<int>{308, 301} << QStringLiteral("/hop2");
        // A temporary redirect is followed to get the answer, but the server keeps its address.
        QTest::newRow("302 keeps the URL") << QList<int>{302} << QStringLiteral("/start");
        // After a temporary hop a permanent one no longer counts, since it says nothing lasting
        // about /start.
        QTest::newRow("302 then 301 keeps it") << QList<int>{302, 301} << QStringLiteral("/start");
        // The address moves to /hop1 with the first redirect and stays there, because the second
        // one is only temporary.
        QTest::newRow("301 then 302 moves once") << QList<int>{301, 302} << QStringLiteral("/hop1");
    }

    void permanentMoves()
    {
        QFETCH(QList<int>, statuses);
        QFETCH(QString, serverPath);
        Fixture f;
        // /start/status.php -> /hop1/status.php -> /hop2/status.php, each with its status; the last answers.
        for (int i = 0; i < statuses.size(); ++i) {
            // The first hop starts at /start and hop i at /hop i. With {308, 301} that gives
            // /start to /hop1 and /hop1 to /hop2.
            const QString from = i == 0 ? QStringLiteral("/start") : QStringLiteral("/hop%1").arg(i);
            f.answer("GET", from + QStringLiteral("/status.php"), statuses[i],
                {{"Location", f.url(QStringLiteral("/hop%1/status.php").arg(i + 1)).toEncoded()}});
        }
        // The final answer sits behind the last redirect: with two statuses that is
        // /hop2/status.php.
        f.answer("GET", QStringLiteral("/hop%1/status.php").arg(statuses.size()), 200, {{"Content-Type", "application/json"}}, statusJson);
        const Probe p = checkServer(f, QStringLiteral("/start"));
        // The job has to cut status.php off the redirect target again, as the result is a server
        // address and not a file.
        QCOMPARE(p.found, QList<QUrl>{f.url(serverPath)});
    }

    // The redirect is permanent and its target answers properly, yet the account must not be led
    // to a different origin by it.
    void permanentMoveToAnotherOriginIsNotTaken()
    {
        Fixture f;
        f.answer("GET", QStringLiteral("/start/status.php"), 301, {{"Location", f.otherUrl(QStringLiteral("/new/status.php")).toEncoded()}});
        f.answer("GET", QStringLiteral("/new/status.php"), 200, {{"Content-Type", "application/json"}}, statusJson);
        const Probe p = checkServer(f, QStringLiteral("/start"));
        // The probe counts as successful, but for the address it was started with.
        QCOMPARE(p.found, QList<QUrl>{f.url(QStringLiteral("/start"))});
        // The new address is handed over separately, already without status.php, so that the
        // receiver can decide about it.
        QCOMPARE(p.otherOrigin, QList<QUrl>{f.otherUrl(QStringLiteral("/new"))});
    }

    void longStatusWithBlanksIsReadAsJson()
    {
        // The whole answer is parsed, not a prefix of it, and blanks count for nothing.
        Fixture f;
        // The padding puts the installed key more than 5000 bytes into the body, where a check of
        // the first part would miss it. The blank after each colon would defeat a plain text
        // search.
        f.answer("GET", QStringLiteral("/long/status.php"), 200, {{"Content-Type", "application/json"}},
            "{\"pad\": \"" + QByteArray(5000, 'x') + "\", \"installed\": true, \"version\": \"30.0.2.1\"}");
        const Probe p = checkServer(f, QStringLiteral("/long"));
        QCOMPARE(p.found, QList<QUrl>{f.url(QStringLiteral("/long"))});
    }

    // Different reasons to refuse an answer: its size, its syntax, a missing key and the HTTP
    // status.
    void answersThatAreNoServer_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Larger than any status: refused before it is read whole.
        QTest::newRow("over 10 MB") << 200 << QByteArray("{\"installed\":true,\"pad\":\"" + QByteArray(11 * 1024 * 1024, 'x') + "\"}");
        QTest::newRow("not json") << 200 << QByteArray("<html>hello</html>");
        // Valid JSON alone is not enough; without the installed key the answer could come from any
        // web service.
        QTest::newRow("no installed key") << 200 << QByteArray("{\"version\":\"1\"}");
        QTest::newRow("server error") << 500 << statusJson;
    }

    void answersThatAreNoServer()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        Fixture f;
        f.answer("GET", QStringLiteral("/odd/status.php"), status, {{"Content-Type", "application/json"}}, body);
        const Probe p = checkServer(f, QStringLiteral("/odd"));
        QCOMPARE(p.found.size(), 0);
        // The failure is signalled once for the whole probe, not once per address tried.
        QCOMPARE(p.notFound, 1);
    }

    void statusTimeout()
    {
        Fixture f;
        // The answer is held back, so the timeout of 1 ms is the only thing that can end the job.
        f.server.addFault(DevServer::Fault::heldBack({}, QStringLiteral("/status.php"), -1));
        const Probe p = checkServer(f, QString(), 1);
        QCOMPARE(p.timeouts.size(), 1);
        // A timeout is an outcome of its own and must not be reported as "not found" as well.
        QCOMPARE(p.found.size() + p.notFound, 0);
        // Lets the held answer go before the fixture is torn down.
        f.server.releaseAllHeld();
    }

    // The logged column says whether the job is expected to write its message about a redirect.
    void costFreeUrl_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("logged");
        QTest::newRow("204") << 204 << false;
        QTest::newRow("302 is not followed") << 302 << true;
        // The status is passed on like that of a 302, but the log message is not expected for it.
        QTest::newRow("308 is not logged") << 308 << false;
    }

    void costFreeUrl()
    {
        QFETCH(int, status);
        QFETCH(bool, logged);
        Fixture f;
        f.account->setUrl(f.url(QStringLiteral("/cf")));
        f.answer("GET", QStringLiteral("/cf/index.php/204"), status, {{"Location", "/elsewhere"}});
        // The message has debug level, so its category is switched on before the job runs. Filter
        // rules apply to the whole process, hence the reset after the wait.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.sync.networkjob.checkredirectcostfreeurl.debug=true"));
        TestUtils::MessageCollector log;
        auto *job = new CheckRedirectCostFreeUrlJob(f.account);
        QSignalSpy finished(job, &CheckRedirectCostFreeUrlJob::jobFinished);
        job->start();
        QVERIFY(waitFor(finished));
        QLoggingCategory::setFilterRules(QString());
        QCOMPARE(finished.value(0).value(0).toInt(), status);
        // A single request shows that the Location header was not followed, whatever the status.
        QCOMPARE(f.requests().size(), 1);
        QCOMPARE(log.contains(QStringLiteral("Redirecting cost-free URL")), logged);
    }

    // An empty challenge means that the server answers without a 401. Only in that case do the
    // rows differ by server version.
    void authType_data()
    {
        QTest::addColumn<QString>("version");
        QTest::addColumn<QByteArray>("challenge");
        QTest::addColumn<int>("expected");
        QTest::newRow("old server without 401") << QStringLiteral("15.0.2") << QByteArray() << int(DetermineAuthTypeJob::Basic);
        QTest::newRow("new server without 401") << QStringLiteral("20.0.0") << QByteArray() << int(DetermineAuthTypeJob::LoginFlowV2);
        QTest::newRow("basic challenge") << QStringLiteral("20.0.0") << QByteArray("Basic realm=\"x\"") << int(DetermineAuthTypeJob::Basic);
        // A bearer challenge ends up as Basic too, and the newer version does not turn it into the
        // login flow.
        QTest::newRow("bearer challenge") << QStringLiteral("20.0.0") << QByteArray("Bearer") << int(DetermineAuthTypeJob::Basic);
    }

    // The job combines what the server answers with the version stored in the account, so both are
    // prepared before it is created.
    void authType()
    {
        QFETCH(QString, version);
        QFETCH(QByteArray, challenge);
        QFETCH(int, expected);
        Fixture f;
        f.account->setUrl(f.url(QStringLiteral("/srv")));
        f.account->setServerVersion(version);
        // Without a challenge the address answers 200; otherwise it answers 401 and names the
        // scheme in the header.
        if (challenge.isEmpty()) {
            f.answer("GET", QStringLiteral("/srv"), 200, {}, "welcome");
        } else {
            f.answer("GET", QStringLiteral("/srv"), 401, {{"WWW-Authenticate", challenge}});
        }
        auto *job = new DetermineAuthTypeJob(f.account);
        QSignalSpy result(job, &DetermineAuthTypeJob::authType);
        job->start();
        QVERIFY(waitFor(result));
        // The expected value travels through the table as an int and is cast back to the enum
        // here.
        QCOMPARE(result.value(0).value(0).value<DetermineAuthTypeJob::AuthType>(), DetermineAuthTypeJob::AuthType(expected));
        // Both probes went out without credentials.
        QVERIFY(f.requests().size() >= 2);
        for (const auto &r : f.requests()) {
            QVERIFY(r.header("Authorization").isEmpty());
        }
    }

    // The path is given without a leading slash, and the request must still go to /ocs with
    // exactly one.
    void ocsRequest()
    {
        Fixture f;
        auto *job = new JsonApiJob(f.account, QStringLiteral("ocs/v2.php/cloud/user"));
        QUrlQuery first;
        first.addQueryItem(QStringLiteral("ignored"), QStringLiteral("1"));
        job->addQueryParams(first);
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("b"), QStringLiteral("2"));
        query.addQueryItem(QStringLiteral("a"), QStringLiteral("1"));
        // A second call replaces the parameters of the first instead of adding to them: "ignored"
        // is absent from the query checked below.
        job->addQueryParams(query);
        const Json out = runJson(job);
        QCOMPARE(out.received.size(), 1);
        QCOMPARE(out.received[0].second, 200);
        QCOMPARE(out.received[0].first.object().value("ocs").toObject().value("data").toObject().value("id").toString(), QStringLiteral("alice"));
        const auto r = f.requests().value(0);
        QCOMPARE(r.path, QStringLiteral("/ocs/v2.php/cloud/user"));
        // The parameters keep the order in which they were added, b before a, and the job puts its
        // own format=json at the end.
        QCOMPARE(r.query, QByteArray("b=2&a=1&format=json"));
        QCOMPARE(r.header("OCS-APIREQUEST"), QByteArray("true"));
    }

    void ocsJsonBody()
    {
        Fixture f;
        // Returns the request body as the data of a valid envelope. It is pasted in as it is, so
        // the body has to be JSON for the answer to parse.
        f.server.addRoute("PUT", QStringLiteral("/ocs/v2.php/apps/test/echo"), [](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
            rs.status = 200;
            rs.body = "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":" + rq.body + "}}";
        });
        auto *job = new JsonApiJob(f.account, QStringLiteral("/ocs/v2.php/apps/test/echo"));
        job->setVerb(SimpleApiJob::stringToVerb(QStringLiteral("PUT")));
        job->setBody(QJsonDocument(QJsonObject{{"status", "away"}}));
        const Json out = runJson(job);
        QCOMPARE(out.received.value(0).second, 200);
        const auto r = f.server.requests("PUT").value(0);
        QCOMPARE(r.header("Content-Type"), QByteArray("application/json"));
        QCOMPARE(QJsonDocument::fromJson(r.body).object().value("status").toString(), QStringLiteral("away"));
        // Verb names are matched in upper case. The lower case "post" is not recognised and falls
        // back to Get.
        QCOMPARE(SimpleApiJob::stringToVerb(QStringLiteral("post")), SimpleApiJob::Verb::Get);

        // A redirected call carries the same body, not an empty one.
        f.answer("PUT", QStringLiteral("/ocs/v2.php/apps/test/moved"), 307, {{"Location", "/ocs/v2.php/apps/test/echo"}});
        // The route answers 307, which requires that method and body are repeated at the new
        // address.
        auto *moved = new JsonApiJob(f.account, QStringLiteral("/ocs/v2.php/apps/test/moved"));
        moved->setVerb(SimpleApiJob::Verb::Put);
        moved->setBody(QJsonDocument(QJsonObject{{"status", "dnd"}}));
        QCOMPARE(runJson(moved).received.value(0).second, 200);
        // The log now holds three PUTs: the first echo, the redirected one and its repetition. The
        // last is the one that has to carry "dnd".
        const auto echoed = f.server.requests("PUT").last();
        QCOMPARE(echoed.path, QStringLiteral("/ocs/v2.php/apps/test/echo"));
        QCOMPARE(QJsonDocument::fromJson(echoed.body).object().value("status").toString(), QStringLiteral("dnd"));
        QCOMPARE(SimpleApiJob::stringToVerb(QStringLiteral("DELETE")), SimpleApiJob::Verb::Delete);
    }

    // The code column is what the job should report, isJson whether a document comes with it, and
    // warned whether the log complains about invalid JSON.
    void envelopeStatus_data()
    {
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("code");
        QTest::addColumn<bool>("isJson");
        QTest::addColumn<bool>("warned");
        QTest::newRow("ocs 100") << 200 << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":100,\"message\":\"OK\"},\"data\":[]}}") << 100 << true << false;
        // Read as JSON, not matched as text: blanks where JSON allows them change nothing.
        QTest::newRow("blank after the colon") << 200 << QByteArray("{\"ocs\": {\"meta\": {\"statuscode\": 100}, \"data\": []}}") << 100 << true << false;
        QTest::newRow("indented") << 200 << QByteArray("{\n  \"ocs\" : {\n    \"meta\" : {\"statuscode\" :\n 200}}}") << 200 << true << false;
        // A statuscode under another key is not the one of the envelope, so the code stays 0
        // although the document itself is valid.
        QTest::newRow("statuscode outside the envelope") << 200 << QByteArray("{\"data\":{\"statuscode\":100}}") << 0 << true << false;
        QTest::newRow("xml with blanks") << 200 << QByteArray("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<ocs><meta><statuscode> 100 </statuscode></meta></ocs>") << 100 << false << true;
        // With nothing to parse, the HTTP status becomes the code. An empty body is normal for
        // 304, so there is no warning, unlike the empty 200 in the next row.
        QTest::newRow("empty 304") << 304 << QByteArray() << 304 << false << false;
        QTest::newRow("empty 200") << 200 << QByteArray() << 0 << false << true;
        // The code is still taken from an XML envelope, but there is no document, and the warning
        // is written because JSON was expected.
        QTest::newRow("xml answer") << 200 << QByteArray("<?xml version=\"1.0\"?>\n<ocs><meta><statuscode>997</statuscode></meta></ocs>") << 997 << false << true;
        // On an HTTP error the status is the code and no document is delivered, even though this
        // body would parse.
        QTest::newRow("http error") << 404 << QByteArray("{\"ocs\":{\"meta\":{\"statuscode\":404}}}") << 404 << false << false;
    }

    void envelopeStatus()
    {
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, body);
        QFETCH(int, code);
        QFETCH(bool, isJson);
        QFETCH(bool, warned);
        Fixture f;
        f.answer("GET", QStringLiteral("/ocs/v2.php/apps/test/answer"), httpStatus, {{"Content-Type", "application/json"}}, body);
        TestUtils::MessageCollector log;
        const Json out = runJson(new JsonApiJob(f.account, QStringLiteral("/ocs/v2.php/apps/test/answer")));
        // Whatever the answer looks like, jsonReceived has to come exactly once, or a caller would
        // wait without end.
        QCOMPARE(out.received.size(), 1);
        QCOMPARE(out.received[0].second, code);
        // A null document marks "no JSON"; a parsed one, whatever its content, is not null.
        QCOMPARE(!out.received[0].first.isNull(), isJson);
        QCOMPARE(log.contains(QStringLiteral("invalid JSON!")), warned);
    }

    void etagBeforeJson()
    {
        Fixture f;
        f.answer("GET", QStringLiteral("/ocs/v2.php/apps/test/etag"), 200, {{"ETag", "\"v7\""}},
            "{\"ocs\":{\"meta\":{\"statuscode\":200},\"data\":{}}}");
        const Json out = runJson(new JsonApiJob(f.account, QStringLiteral("/ocs/v2.php/apps/test/etag")));
        // A receiver of the document can rely on having the etag already.
        QCOMPARE(out.order, (QStringList{"etag", "json"}));
        QCOMPARE(out.etags.value(0).second, 200);
        // Looks for the bare value, so the test does not depend on whether the quotes are kept.
        QVERIFY(out.etags.value(0).first.contains("v7"));
    }

    // Unlike JsonApiJob, the plain job does not look into the envelope: its code is the HTTP
    // status, and it adds no format parameter to the query.
    void simpleApiJobReportsTheHttpStatus()
    {
        Fixture f;
        auto *job = new SimpleApiJob(f.account, QStringLiteral("/ocs/v2.php/cloud/user"));
        QSignalSpy result(job, &SimpleApiJob::resultReceived);
        // Has to exist before the job starts, since it is searched for the job's result line
        // afterwards.
        TestUtils::MessageCollector log;
        job->start();
        QVERIFY(waitFor(result));
        QCOMPARE(result.value(0).value(0).toInt(), 200);
        QVERIFY(log.contains(QStringLiteral("result: ")));
        QVERIFY(f.requests().value(0).query.isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestServerProbesAndOcs)
#include "test_server_probes_and_ocs.moc"
