// The network job base against the development server over loopback HTTP:
// request decoration, its own redirect following, HTTP/2 resends, the
// inactivity timeout, the credentials' retry and the user text of a failure.

#include "testutils/networkjobfixture.h"

#include "libsync/network/networkjobs.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"
#include "common/utility.h"

#include "devserver/testcertificates.h"

#include <QtCore/QBuffer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QRegularExpression>

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// The anchors and the lowercase hex groups of 8-4-4-4-12 reject braces, capitals and free text, so
// an id such as "caller-id" cannot match.
const QRegularExpression requestIdPattern(QStringLiteral("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$"));

// A reply the network layer gives for an HTTP/2 request it wants sent again.
class ResendReply : public QNetworkReply
{
public:
    // The reply makes no connection. It finishes from a zero timer and not in the constructor, so
    // whoever asked for it can connect to its signals first. The timer has the reply as its
    // context, so nothing fires if the reply is deleted before that.
    ResendReply(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QObject *parent)
        : QNetworkReply(parent)
    {
        setOperation(op);
        setRequest(request);
        setUrl(request.url());
        setAttribute(QNetworkRequest::Http2WasUsedAttribute, true);
        open(QIODevice::ReadOnly);
        QTimer::singleShot(0, this, [this] {
            // Error and finished state are set before the signals go out, because slots read
            // error() and isFinished() while they are being called.
            setError(ContentReSendError, QStringLiteral("resend"));
            setFinished(true);
            emit errorOccurred(ContentReSendError);
            emit finished();
        });
    }
    void abort() override { }

protected:
    // There is never a body to read; -1 tells QIODevice so.
    qint64 readData(char *, qint64) override { return -1; }
};

// Credentials whose access manager answers the first requests with resend replies.
class ResendCredentials : public AccountTest::PromptlessHttpCredentials
{
public:
    using PromptlessHttpCredentials::PromptlessHttpCredentials;
    // Number of requests still to be answered with a resend reply. It is mutable because the
    // manager that counts it down holds the credentials through a const pointer. It lives here and
    // not in the manager so that a test can set it before the account has asked for one.
    mutable int resendsLeft = 0;
    QNetworkAccessManager *createQNAM() const override
    {
        class Manager : public HttpCredentialsAccessManager
        {
        public:
            Manager(const ResendCredentials *cred)
                : HttpCredentialsAccessManager(cred)
                , _cred(cred)
            {
            }

        protected:
            // While the counter is above zero a request uses up one resend reply and never reaches
            // the server. With resendsLeft at 3, the first three calls fail locally and the fourth
            // goes through the normal HTTP path.
            QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *data) override
            {
                if (_cred->resendsLeft > 0) {
                    --_cred->resendsLeft;
                    return new ResendReply(op, request, this);
                }
                return HttpCredentialsAccessManager::createRequest(op, request, data);
            }

        private:
            const ResendCredentials *_cred;
        };
        return new Manager(this);
    }
};

// Credentials that fix one authentication failure by sending the request again.
class RetryingCredentials : public AccountTest::PromptlessHttpCredentials
{
public:
    using PromptlessHttpCredentials::PromptlessHttpCredentials;
    int retries = 0;
    // Returning true means the job has been sent again and this failure is dealt with; false
    // leaves it to be reported as usual. The counter limits this to one retry, so a second
    // authentication failure is not answered with yet another request.
    bool retryIfNeeded(AbstractNetworkJob *job) override
    {
        if (job->reply()->error() == QNetworkReply::AuthenticationRequiredError && retries == 0) {
            ++retries;
            job->retry();
            return true;
        }
        return false;
    }
};

// A copy of what a test wants to know about a finished job, taken while the reply is at hand, so
// that tests need not touch job or reply afterwards. The status stays 0 when no HTTP answer
// arrived.
struct Outcome
{
    int status = 0;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QByteArray body;
    QString errorString;
    int networkErrors = 0;
    // The count argument of each redirected signal, in the order of emission; its size is the
    // number of redirects announced.
    QList<int> redirectCounts;
};

// Sends one request and runs the event loop until the job reports its end. All connections are
// made before startRequest so that no signal is missed. The tests that must act while a request is
// running start their job themselves, because this call blocks.
Outcome run(SimpleNetworkJob *job, const QByteArray &verb, const QUrl &url, QNetworkRequest request = QNetworkRequest(),
    QIODevice *body = nullptr)
{
    Outcome out;
    QObject::connect(job, &AbstractNetworkJob::networkError, job, [&out] { ++out.networkErrors; });
    QObject::connect(job, &AbstractNetworkJob::redirected, job, [&out](QNetworkReply *, const QUrl &, int count) { out.redirectCounts << count; });
    // Everything is read inside the slot, error text included, since the reply is only handed out
    // here. A missing status attribute converts to 0, and readAll uses up the body.
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&out, job](QNetworkReply *reply) {
        out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        out.error = reply->error();
        out.errorString = job->errorString();
        out.body = reply->readAll();
    });
    QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
    job->startRequest(verb, url, request, body);
    waitFor(done);
    return out;
}

}

// Each test builds its own Fixture, so request counts start from zero and routes, faults and
// credentials do not carry over. Functions ending in _data supply the rows for the test of the
// same name.
class TestNetworkJobBase : public QObject
{
    Q_OBJECT

private slots:
    void requestDecoration()
    {
        Fixture f;
        QNetworkRequest request;
        request.setRawHeader("X-Request-ID", "caller-id");
        request.setRawHeader("Accept", "application/json");
        QCOMPARE(run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/status.php")), request).status, 200);
        QCOMPARE(run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/status.php"))).status, 200);

        const auto requests = f.requests();
        QCOMPARE(requests.size(), 2);
        for (const auto &r : requests) {
            QVERIFY2(requestIdPattern.match(QString::fromLatin1(r.header("X-Request-ID"))).hasMatch(), r.header("X-Request-ID"));
            QCOMPARE(r.header("Accept"), QByteArray("*/*"));
            QCOMPARE(r.header("User-Agent"), Utility::userAgentString());
            QCOMPARE(r.header("Authorization"), QByteArray("Basic ") + QByteArray("alice:alice-secret").toBase64());
        }
        // The ids must also differ between jobs; the pattern alone would accept a constant.
        QVERIFY(requests[0].header("X-Request-ID") != requests[1].header("X-Request-ID"));
    }

    void httpLogThroughTheAccount()
    {
        Fixture f;
        QLoggingCategory::setFilterRules(QStringLiteral("sync.httplogger.info=true"));
        TestUtils::MessageCollector log;
        QCOMPARE(run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/status.php"))).status, 200);
        // Filter rules apply to the whole process, so they are reset ahead of the checks below,
        // which leave the function when they fail.
        QLoggingCategory::setFilterRules(QString());
        // The id the server received is used to find the matching log line. value(0) gives a
        // default request instead of asserting if none arrived.
        const QByteArray id = f.requests().value(0).header("X-Request-ID");
        bool requestLine = false;
        for (const QString &m : log.messages()) {
            // The encoded credentials may not turn up in any message, not just in the request
            // line.
            QVERIFY2(!m.contains(QString::fromLatin1(QByteArray("alice:alice-secret").toBase64())), qPrintable(m));
            if (m.startsWith(QString::fromLatin1(id) + QStringLiteral(": Request: GET "))) {
                requestLine = true;
                QVERIFY2(m.contains(QLatin1String("Authorization: Basic [redacted], ")), qPrintable(m));
            }
        }
        QVERIFY(requestLine);
    }

    void redirectChains_data()
    {
        QTest::addColumn<int>("hops");
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("followed");
        QTest::newRow("one") << 1 << 200 << 1;
        QTest::newRow("nine in a row") << 9 << 200 << 9;
        // The limit is nine followed redirects. From /hop/10 the job gets as far as /hop/1, whose
        // 302 would be the tenth, so that 302 becomes the final status. From /hop/9 the ninth
        // redirect lands on /hop/0 and its 200.
        QTest::newRow("the tenth is refused") << 10 << 302 << 9;
    }

    void redirectChains()
    {
        QFETCH(int, hops);
        QFETCH(int, status);
        QFETCH(int, followed);
        Fixture f;
        // /hop/N answers with a relative redirect to /hop/N-1; /hop/0 with 200.
        f.server.addRoute("GET", QStringLiteral("/hop/*"), [](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
            const int n = rq.path().section(QLatin1Char('/'), -1).toInt();
            if (n == 0) {
                rs.status = 200;
                rs.body = "landed";
            } else {
                rs.status = 302;
                // The header holds a bare number, so the job has to resolve it against the current
                // URL: "9" received from /hop/10 means /hop/9.
                rs.setHeader("Location", QByteArray::number(n - 1));
            }
        }, false);
        TestUtils::MessageCollector log;
        const Outcome out = run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/hop/%1").arg(hops)));
        QCOMPARE(out.status, status);
        QCOMPARE(out.redirectCounts.size(), followed);
        // The signal carries the number of redirects followed before this one, so nine hops give 0
        // to 8. The refused redirect emits no signal, which is why the size equals the followed
        // count and not the hop count.
        for (int i = 0; i < followed; ++i) {
            QCOMPARE(out.redirectCounts[i], i);
        }
        QCOMPARE(log.contains(QStringLiteral("Redirect loop detected!")), status == 302);

        // Every request of the chain had its own request id.
        QSet<QByteArray> ids;
        for (const auto &r : f.requests()) {
            ids.insert(r.header("X-Request-ID"));
        }
        // One id for the first request and one for each redirect followed. Both the nine-hop and
        // the ten-hop row expect 10 distinct ids.
        QCOMPARE(ids.size(), followed + 1);
    }

    void redirectToTheSameUrlIsNotFollowed()
    {
        Fixture f;
        f.answer("GET", QStringLiteral("/self"), 301, {{"Location", f.url(QStringLiteral("/self")).toEncoded()}});
        TestUtils::MessageCollector log;
        const Outcome out = run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/self")));
        QCOMPARE(out.status, 301);
        // The target equals the URL just requested, so the job stops on the first answer without
        // using up the redirect limit. The log message is the same one the limit produces.
        QCOMPARE(f.requests().size(), 1);
        QVERIFY(log.contains(QStringLiteral("Redirect loop detected!")));
    }

    void crossOriginRedirectDropsEveryCredential()
    {
        Fixture f;
        // The other URL counts as a different origin, yet its requests are recorded in the same
        // list, which lets the test inspect what arrived there.
        f.answer("GET", QStringLiteral("/elsewhere"), 307, {{"Location", f.otherUrl(QStringLiteral("/status.php")).toEncoded()}});
        f.answer("GET", QStringLiteral("/nearby"), 307, {{"Location", "/status.php"}});
        QNetworkRequest request;
        request.setRawHeader("Cookie", "hz_session=abc");
        request.setRawHeader("e2e-token", "folder-token");
        request.setRawHeader("If", "(<opaquelocktoken:l1>)");
        request.setRawHeader("Lock-Token", "<opaquelocktoken:l1>");
        request.setRawHeader("X-Harmless", "kept");

        TestUtils::MessageCollector log;
        QCOMPARE(run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/elsewhere")), request).status, 200);
        QVERIFY(log.contains(QStringLiteral("redirect target mismatches origin, removing credentials")));
        QCOMPARE(run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/nearby")), request).status, 200);

        const auto requests = f.requests();
        // Two requests per run: index 0 is /elsewhere and 1 its target on the other origin, index
        // 2 is /nearby and 3 its target on the same origin.
        QCOMPARE(requests.size(), 4);
        const auto &first = requests[0];
        const auto &landed = requests[1];
        // Without this check, a missing header after the redirect would prove nothing.
        QVERIFY(!first.header("Authorization").isEmpty());
        for (const QByteArray &name : {"Authorization", "Cookie", "e2e-token", "If", "Lock-Token"}) {
            QVERIFY2(!landed.header(name).size(), name.constData());
        }
        // Only the sensitive headers are taken out; others set by the caller survive the change of
        // origin.
        QCOMPARE(landed.header("X-Harmless"), QByteArray("kept"));
        QVERIFY(landed.header("X-Request-ID") != first.header("X-Request-ID"));

        // On the same origin everything stays.
        const auto &sameOrigin = requests[3];
        QVERIFY(!sameOrigin.header("Authorization").isEmpty());
        QCOMPARE(sameOrigin.header("e2e-token"), QByteArray("folder-token"));
        QCOMPARE(sameOrigin.header("Lock-Token"), QByteArray("<opaquelocktoken:l1>"));
    }

    void noDowngradeFromHttps()
    {
        QTemporaryDir dir;
        const auto certs = DevServer::TestCertificates::generate(dir.path());
        QVERIFY2(certs.isValid(), qPrintable(certs.error));
        Fixture f;
        // The TLS listener sits on the same server object as the plain one, so both share routes
        // and the request list. Port 0 lets the system choose a free port, so baseUrl() is read
        // only after listen().
        DevServer::HttpServer https(&f.server);
        https.setTlsConfiguration(certs.serverConfiguration());
        QVERIFY(https.listen(QHostAddress::LocalHost, 0));
        f.account->setUrl(QUrl(QString::fromLatin1(https.baseUrl())));
        // The certificates were generated just now and no system store knows them, so the account
        // is told to accept them.
        f.account->setApprovedCerts({certs.serverCertificate, certs.caCertificate});

        f.answer("GET", QStringLiteral("/down"), 302, {{"Location", f.url(QStringLiteral("/status.php")).toEncoded()}});
        f.answer("GET", QStringLiteral("/up"), 302, {{"Location", QByteArray(https.baseUrl()) + "/status.php"}});

        TestUtils::MessageCollector log;
        QCOMPARE(run(new SimpleNetworkJob(f.account), "GET", QUrl(QString::fromLatin1(https.baseUrl()) + QStringLiteral("/down"))).status, 302);
        QVERIFY(log.contains(QStringLiteral("HTTPS->HTTP downgrade detected!")));
        // Only /down was requested; the plain HTTP target was never contacted.
        QCOMPARE(f.requests().size(), 1);

        // The other way round is followed.
        QCOMPARE(run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/up"))).status, 200);
        // The one request from before plus /up and its HTTPS target.
        QCOMPARE(f.requests().size(), 3);
    }

    void receiverTakesTheRedirectOver()
    {
        Fixture f;
        f.answer("GET", QStringLiteral("/moved"), 302, {{"Location", "/status.php"}});
        auto *job = new SimpleNetworkJob(f.account);
        // The slot switches following off while the signal is being emitted, so the job has to
        // look at the setting after the signal and not before it. The 302 then becomes the result
        // and the target is not requested.
        QObject::connect(job, &AbstractNetworkJob::redirected, job, [job] { job->setFollowRedirects(false); });
        QCOMPARE(run(job, "GET", f.url(QStringLiteral("/moved"))).status, 302);
        QCOMPARE(f.requests().size(), 1);
    }

    void redirectedUploadKeepsVerbAndBody()
    {
        Fixture f;
        // Status 308 requires the method and body to be kept. The first PUT has already read the
        // buffer to its end, so the second can only carry the content if the device is rewound.
        f.answer("PUT", QStringLiteral("/upload-here"), 308, {{"Location", "/remote.php/dav/files/alice/moved.txt"}});
        auto *body = new QBuffer;
        body->setData("file content");
        body->open(QIODevice::ReadOnly);
        QCOMPARE(run(new SimpleNetworkJob(f.account), "PUT", f.url(QStringLiteral("/upload-here")), QNetworkRequest(), body).status, 201);
        const auto puts = f.server.requests("PUT");
        QCOMPARE(puts.size(), 2);
        QCOMPARE(puts[1].path, QStringLiteral("/remote.php/dav/files/alice/moved.txt"));
        QCOMPARE(puts[1].body, QByteArray("file content"));
    }

    void http2Resends_data()
    {
        QTest::addColumn<int>("resends");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("three resends") << 3 << true;
        // The limit counts resends, not attempts. With 3 resend replies the original and two
        // resends fail, and the third resend reaches the server. With 4, the third resend fails as
        // well and the job gives up with nothing delivered.
        QTest::newRow("a fourth is not made") << 4 << false;
    }

    void http2Resends()
    {
        QFETCH(int, resends);
        QFETCH(bool, delivered);
        Fixture f;
        auto *creds = new ResendCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret"));
        // The counter is set before the account gets the credentials, so the very first request
        // already meets a resend reply.
        creds->resendsLeft = resends;
        f.account->setCredentials(creds);
        auto *body = new QBuffer;
        body->setData("resent body");
        body->open(QIODevice::ReadOnly);
        body->read(4); // the network layer had started reading it
        const Outcome out = run(new SimpleNetworkJob(f.account), "PUT", f.url(QStringLiteral("/remote.php/dav/files/alice/r.txt")),
            QNetworkRequest(), body);
        if (delivered) {
            QCOMPARE(out.status, 201);
            QCOMPARE(out.networkErrors, 0);
            QCOMPARE(f.requests().size(), 1);
            // The buffer stood at position 4 when the job started. Without going back to the
            // beginning, the server would receive "nt body".
            QCOMPARE(f.requests()[0].body, QByteArray("resent body"));
        } else {
            QCOMPARE(out.error, QNetworkReply::ContentReSendError);
            // The three resends are silent; the networkError signal comes once, for the final
            // failure.
            QCOMPARE(out.networkErrors, 1);
            QCOMPARE(f.requests().size(), 0);
        }
    }

    void inactivityTimeout()
    {
        Fixture f;
        f.server.addFault(DevServer::Fault::heldBack({}, QStringLiteral("/status.php"), -1));

        auto *job = new SimpleNetworkJob(f.account);
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        // The job is started directly because the test needs the running reply. The inactivity
        // timer is reached through the reply's "timer" property, so that name is part of what this
        // test depends on.
        QNetworkReply *reply = job->startRequest("GET", f.url(QStringLiteral("/status.php")));
        auto *timer = reply->property("timer").value<QTimer *>();
        QVERIFY(timer && timer->isActive());
        // The default is 300 seconds, given in milliseconds as QTimer counts them.
        QCOMPARE(timer->interval(), 300 * 1000);

        // Progress of the reply and transfer activity of the account restart it.
        timer->stop();
        emit reply->downloadProgress(1, 10);
        QVERIFY(timer->isActive());
        timer->stop();
        emit f.account->propagatorNetworkActivity();
        QVERIFY(timer->isActive());
        {
            // The timer rests for as long as the pauser is in scope and runs again once it is
            // destroyed, so the braces are part of the test.
            ReplyTimeoutPauser pauser(reply);
            QVERIFY(!timer->isActive());
        }
        QVERIFY(timer->isActive());

        QString text;
        QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&text, job] { text = job->errorString(); });
        // Shortening the timeout affects the request already under way; otherwise the wait below
        // would face the five-minute default.
        job->setTimeout(1);
        QVERIFY(waitFor(done));
        QVERIFY(job->timedOut());
        QCOMPARE(text, QStringLiteral("The server took too long to respond. Check your connection and try syncing again. If it still doesn’t work, reach out to your server administrator."));
        f.server.releaseAllHeld();
    }

    void timeoutBeforeSendingDeletesTheJob()
    {
        Fixture f;
        // The job is never started. The QPointer turns null when the job deletes itself, and the
        // spy shows that no finishedSignal was emitted on the way, so a receiver cannot count on
        // that signal for a job that was not sent.
        QPointer<SimpleNetworkJob> job = new SimpleNetworkJob(f.account);
        QSignalSpy done(job.data(), &SimpleNetworkJob::finishedSignal);
        QVERIFY(job->requestId().isEmpty());
        job->setTimeout(1);
        QTRY_VERIFY(job.isNull());
        QCOMPARE(done.size(), 0);
    }

    // New credentials rebuild the account's access manager, and the old one takes
    // its running replies with it: the job ends at once with an error that says so
    // (not after its inactivity timeout), and the account's next request goes out.
    void requestCutByNewCredentialsEndsAtOnce()
    {
        Fixture f;
        f.server.addFault(DevServer::Fault::heldBack("PUT", QStringLiteral("/remote.php/dav/files/alice/held.txt"), -1));

        auto *job = new SimpleNetworkJob(f.account);
        Outcome out;
        QObject::connect(job, &AbstractNetworkJob::networkError, job, [&out] { ++out.networkErrors; });
        QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&out, job](QNetworkReply *reply) {
            out.error = reply->error();
            out.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            out.errorString = job->errorString();
        });
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        auto *body = new QBuffer;
        body->setData("held body");
        body->open(QIODevice::ReadOnly);
        job->startRequest("PUT", f.url(QStringLiteral("/remote.php/dav/files/alice/held.txt")), QNetworkRequest(), body);
        // The credentials may only be replaced once the server holds the request; earlier, there
        // might be no running reply to cut off.
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);

        // Name and password are unchanged, so the request ends because the access manager is
        // rebuilt and not because the login is refused.
        f.account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        // wait() needs an emission after it is called, so the job has to finish from the event
        // loop and not inside setCredentials. Twenty seconds is far below the 300-second
        // inactivity timeout, which therefore cannot be what ended the job.
        QVERIFY(done.wait(20000));
        QCOMPARE(done.size(), 1);
        QCOMPARE(out.error, QNetworkReply::RemoteHostClosedError);
        // No HTTP answer was received, so there is no status to report.
        QCOMPARE(out.status, 0);
        QCOMPARE(out.networkErrors, 1);
        QCOMPARE(out.errorString, QStringLiteral("The connection to the server was set up anew (for example after signing in again) while the request ran; it was stopped and will be sent again."));
        f.server.releaseAllHeld();

        // A second upload must succeed through the new access manager. The lambda builds an opened
        // buffer in place for it.
        QCOMPARE(run(new SimpleNetworkJob(f.account), "PUT", f.url(QStringLiteral("/remote.php/dav/files/alice/after.txt")),
                     QNetworkRequest(), [] {
                         auto *b = new QBuffer;
                         b->setData("after");
                         b->open(QIODevice::ReadOnly);
                         return b;
                     }())
                     .status,
            201);
    }

    void credentialsRetry()
    {
        Fixture f;
        auto *creds = new RetryingCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret"));
        f.account->setCredentials(creds);
        DevServer::Fault once;
        once.path = QStringLiteral("/remote.php/dav/files/alice/retry.txt");
        once.status = 401;
        // The fault applies once: the first PUT gets a 401, and the retry is handled normally and
        // creates the file.
        once.times = 1;
        f.server.addFault(once);

        QNetworkRequest request;
        request.setRawHeader("Cookie", "stale=1");
        auto *body = new QBuffer;
        body->setData("retried body");
        body->open(QIODevice::ReadOnly);
        const Outcome out = run(new SimpleNetworkJob(f.account), "PUT", f.url(QStringLiteral("/remote.php/dav/files/alice/retry.txt")),
            request, body);
        QCOMPARE(creds->retries, 1);
        QCOMPARE(out.status, 201);
        // The credentials took the failure over, so it is not signalled even though the first
        // attempt did fail.
        QCOMPARE(out.networkErrors, 0);
        const auto puts = f.server.requests("PUT");
        QCOMPARE(puts.size(), 2);
        QCOMPARE(puts[1].body, QByteArray("retried body"));
        // The retry keeps verb and body but drops the caller's Cookie, and it counts as a new
        // request with its own id.
        QVERIFY(puts[1].header("Cookie").isEmpty());
        QVERIFY(puts[0].header("X-Request-ID") != puts[1].header("X-Request-ID"));
    }

    void refusedCredentialsReachTheAccount_data()
    {
        QTest::addColumn<bool>("ignore");
        QTest::newRow("reported") << false;
        QTest::newRow("ignored") << true;
    }

    void refusedCredentialsReachTheAccount()
    {
        QFETCH(bool, ignore);
        Fixture f;
        f.account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("wrong")));
        QSignalSpy invalid(f.account.data(), &Account::invalidCredentials);
        auto *job = new SimpleNetworkJob(f.account);
        job->setIgnoreCredentialFailure(ignore);
        const Outcome out = run(job, "PROPFIND", f.url(QStringLiteral("/remote.php/dav/files/alice/")));
        // The job sees the 401 in both rows. The setting only decides whether the account emits
        // invalidCredentials.
        QCOMPARE(out.status, 401);
        QCOMPARE(invalid.size(), ignore ? 0 : 1);
    }

    void errorTexts()
    {
        Fixture f;
        const QByteArray sabre = "<?xml version=\"1.0\"?>\n<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">"
                                 "<s:exception>Sabre\\DAV\\Exception\\Forbidden</s:exception><s:message>Folder is read-only</s:message></d:error>";
        f.answer("GET", QStringLiteral("/header"), 500, {{"FR-ErrorString", "Storage is offline"}});
        f.answer("GET", QStringLiteral("/body"), 403, {{"Content-Type", "application/xml; charset=utf-8"}}, sabre);
        // Here the header and the XML body carry different messages, which shows the order of
        // precedence: the header's text wins over the body's.
        f.answer("GET", QStringLiteral("/both"), 403, {{"Content-Type", "application/xml; charset=utf-8"}, {"FR-ErrorString", "From the header"}}, sabre);

        QCOMPARE(run(new SimpleNetworkJob(f.account), "GET", f.url(QStringLiteral("/header"))).errorString, QStringLiteral("Storage is offline"));

        for (const QString &path : {QStringLiteral("/body"), QStringLiteral("/both")}) {
            auto *job = new SimpleNetworkJob(f.account);
            QString parsed;
            QString exception;
            QByteArray body;
            QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&, job] {
                // The body can be read from the reply only once, so the first call hands the bytes
                // back and the second parses the exception from them. The bytes are returned even
                // when the text came from the header, so the exception name is available for both
                // paths.
                parsed = job->errorStringParsingBody(&body);
                exception = job->errorStringParsingBodyException(body);
            });
            QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
            job->startRequest("GET", f.url(path));
            QVERIFY(waitFor(done));
            QCOMPARE(parsed, path == QLatin1String("/body") ? QStringLiteral("Folder is read-only") : QStringLiteral("From the header"));
            QCOMPARE(body, sabre);
            QCOMPARE(exception, QStringLiteral("Sabre\\DAV\\Exception\\Forbidden"));
        }
    }
};

// Provides a main function without a GUI. The .moc include after it is needed because the Q_OBJECT
// class is defined in a source file and not in a header.
HALVIK_TEST_GUILESS_MAIN(TestNetworkJobBase)
#include "test_network_job_base.moc"
