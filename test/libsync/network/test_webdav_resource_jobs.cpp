// Jobs about one resource and the plain request jobs: PROPFIND of depth 0,
// PROPPATCH, MKCOL, HEAD, the ETag request, DELETE with its extra headers, the
// OCS DELETE and the private link, with their exact requests.

#include "testutils/networkjobfixture.h"

#include "libsync/network/davnamespaces.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/simplefilejob.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

using namespace FRW;
using namespace NetworkJobTest;

namespace {

const QByteArray frPrefix = QByteArray(DavNamespaces::ferrow) + ':';

// Starts the job and waits until the job object is destroyed, which is later than its result
// signals. The job pointer dangles once this returns, so callers attach their spies and lambdas
// beforehand and afterwards read only those and the server's recorded requests. The spy is set up
// before start() so that the destruction can't be missed.
template <typename Job>
void runToEnd(Job *job)
{
    QSignalSpy done(job, &QObject::destroyed);
    job->start();
    waitFor(done);
}

}

class TestWebdavResourceJobs : public QObject
{
    Q_OBJECT

private slots:
    void propfindOfOneResource()
    {
        Fixture f;
        // The modification time 1700000000 is 14 November 2023, 22:13:20 UTC, which is where the
        // year checked below comes from.
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("doc.txt"), "hello", 1700000000);
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("Dir"));

        auto *job = new PropfindJob(f.account, QStringLiteral("doc.txt"));
        // A name without a namespace goes out with the d: prefix, while the other two carry their
        // own xmlns in the expected body.
        job->setProperties({"getlastmodified", frPrefix + "size", frPrefix + "no-such-property"});
        QVariantMap values;
        QObject::connect(job, &PropfindJob::result, [&values](const QVariantMap &v) { values = v; });
        runToEnd(job);

        const auto r = f.server.requests("PROPFIND").value(0);
        QCOMPARE(r.header("Depth"), QByteArray("0"));
        QCOMPARE(r.header("Content-Type"), QByteArray("text/xml; charset=utf-8"));
        // The comparison is byte for byte, so the order of the properties, the indentation and the
        // space before "/>" all count.
        QCOMPARE(r.body, QByteArray("<?xml version=\"1.0\" ?>\n"
                                    "<d:propfind xmlns:d=\"DAV:\">\n"
                                    "  <d:prop>\n"
                                    "    <d:getlastmodified />\n"
                                    "    <size xmlns=\"http://ferrow.org/ns\" />\n"
                                    "    <no-such-property xmlns=\"http://ferrow.org/ns\" />\n"
                                    "  </d:prop>\n"
                                    "</d:propfind>\n"));
        QVERIFY(values.value("getlastmodified").toString().contains(QLatin1String("2023")));
        // A property the server does not know is there with an empty text.
        QVERIFY(values.contains(QStringLiteral("no-such-property")));
        // A missing key would also read as an empty string here, so it is the contains() check
        // before this that shows the property was reported.
        QCOMPARE(values.value("no-such-property").toString(), QString());

        // For a folder, WebDAV puts a child element rather than text into resourcetype. The key
        // must therefore be present although its text is empty.
        auto *dirJob = new PropfindJob(f.account, QStringLiteral("Dir"));
        dirJob->setProperties({"resourcetype"});
        QVariantMap dirValues;
        QObject::connect(dirJob, &PropfindJob::result, [&dirValues](const QVariantMap &v) { dirValues = v; });
        runToEnd(dirJob);
        QVERIFY(dirValues.contains(QStringLiteral("resourcetype")));
        QCOMPARE(dirValues.value("resourcetype").toString(), QString());
    }

    void propfindTags()
    {
        Fixture f;
        // The fixed reply has both shapes of tag list: plain tags that are only text, and system
        // tags that carry attributes besides their text.
        f.answer("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/tagged"), 207, {{"Content-Type", "application/xml; charset=utf-8"}},
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:bv=\"http://brimvale.org/ns\"><d:response><d:href>/x</d:href>"
            "<d:propstat><d:prop><bv:tags><bv:tag>red</bv:tag><bv:tag>blue</bv:tag></bv:tags>"
            "<bv:system-tags><bv:system-tag bv:can-assign=\"true\" bv:id=\"7\">Reviewed</bv:system-tag></bv:system-tags>"
            "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>");
        auto *job = new PropfindJob(f.account, QStringLiteral("tagged"));
        job->setProperties({"http://brimvale.org/ns:tags", "http://brimvale.org/ns:system-tags"});
        QVariantMap values;
        QObject::connect(job, &PropfindJob::result, [&values](const QVariantMap &v) { values = v; });
        runToEnd(job);
        // Results are keyed by the local name alone, although the properties were requested with
        // their namespace. Plain tags arrive as a string list in document order.
        QCOMPARE(values.value("tags").toStringList(), (QStringList{"red", "blue"}));
        const QVariantList system = values.value("system-tags").toList();
        QCOMPARE(system.size(), 1);
        const QVariantMap tag = system[0].toMap();
        // One system tag becomes a map of three entries: its text under "tag", plus one entry for
        // each attribute, named without the bv: prefix.
        QCOMPARE(tag.size(), 3);
        QCOMPARE(tag.value("tag").toString(), QStringLiteral("Reviewed"));
        QCOMPARE(tag.value("id").toString(), QStringLiteral("7"));
        QCOMPARE(tag.value("can-assign").toString(), QStringLiteral("true"));
    }

    void propfindFailures_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // A piece of text that must occur in at least one message logged during the run.
        QTest::addColumn<QString>("logged");
        // With redirects turned off the 302 itself is the failure, and the log has to name the
        // address it pointed to.
        QTest::newRow("refused redirect") << 302 << QByteArray() << QStringLiteral("/elsewhere");
        QTest::newRow("missing") << 404 << QByteArray() << QStringLiteral("*not* successful, http result code is 404");
        // The 207 status is a success, so this row fails only when the body, cut off in the middle
        // of a tag, is parsed.
        QTest::newRow("broken xml") << 207 << QByteArray("<d:multistatus xmlns:d=\"DAV:\"><d:resp") << QStringLiteral("XML parser error");
    }

    void propfindFailures()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, logged);
        Fixture f;
        // The Location header is sent in all rows but matters only for the 302.
        f.answer("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/odd"), status,
            {{"Location", f.otherUrl(QStringLiteral("/elsewhere")).toEncoded()}, {"Content-Type", "application/xml; charset=utf-8"}}, body);
        auto *job = new PropfindJob(f.account, QStringLiteral("odd"));
        // Without this the job could go on to the other server instead of reporting the 302.
        job->setFollowRedirects(false);
        job->setProperties({"getetag"});
        QSignalSpy failed(job, &PropfindJob::finishedWithError);
        QSignalSpy result(job, &PropfindJob::result);
        // Has to exist before the job starts, since it gathers the messages written while the job
        // runs.
        TestUtils::MessageCollector log;
        runToEnd(job);
        // A failure is reported exactly once, and never together with a result.
        QCOMPARE(failed.size(), 1);
        QCOMPARE(result.size(), 0);
        bool found = false;
        for (const QString &m : log.messages()) {
            found = found || m.contains(logged);
        }
        QVERIFY2(found, qPrintable(log.messages().join(QLatin1Char('\n'))));
    }

    void proppatchBody()
    {
        Fixture f;
        f.answer("PROPPATCH", QStringLiteral("/remote.php/dav/files/alice/p.txt"), 207);
        auto *job = new ProppatchJob(f.account, QStringLiteral("p.txt"));
        job->setProperties({{"plain", "a<b"}, {frPrefix + "favorite", "1"}});
        QSignalSpy success(job, &ProppatchJob::success);
        runToEnd(job);
        QCOMPARE(success.size(), 1);
        QCOMPARE(f.server.requests("PROPPATCH").value(0).body,
            QByteArray("<?xml version=\"1.0\" ?>\n"
                       "<d:propertyupdate xmlns:d=\"DAV:\">\n"
                       "  <d:set><d:prop>\n"
                       "    <favorite xmlns=\"http://ferrow.org/ns\" >1</favorite>\n"
                       "    <plain>a<b</plain>\n"
                       "  </d:prop></d:set>\n"
                       "</d:propertyupdate>\n"));
    }

    void mkcol()
    {
        Fixture f;
        auto *job = new MkColJob(f.account, QStringLiteral("NewDir"), {{"X-Extra", "yes"}});
        QSignalSpy ok(job, &MkColJob::finishedWithoutError);
        runToEnd(job);
        QCOMPARE(ok.size(), 1);
        QCOMPARE(f.server.requests("MKCOL").value(0).header("X-Extra"), QByteArray("yes"));

        // By absolute URL, the path is ignored; an existing folder is an error for the caller.
        auto *again = new MkColJob(f.account, f.url(QStringLiteral("/remote.php/dav/files/alice/NewDir")), {});
        QSignalSpy failed(again, &MkColJob::finishedWithError);
        runToEnd(again);
        QCOMPARE(failed.size(), 1);
        // Index 1 is the second MKCOL of this fixture; index 0 was the request that created the
        // folder.
        QCOMPARE(f.server.requests("MKCOL").value(1).path, QStringLiteral("/remote.php/dav/files/alice/NewDir"));
    }

    void entityExistsUsesTheAccountUrl()
    {
        Fixture f;
        // The path is taken relative to the account's URL, not to the user's WebDAV files folder
        // as with the other jobs here.
        auto *job = new EntityExistsJob(f.account, QStringLiteral("/status.php"));
        // Stays 0 if exists is never emitted, which fails the check at the end. The status is read
        // inside the lambda, while the reply is still there.
        int status = 0;
        QObject::connect(job, &EntityExistsJob::exists, [&status](QNetworkReply *reply) {
            status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        });
        runToEnd(job);
        QCOMPARE(f.server.requests("HEAD").value(0).path, QStringLiteral("/status.php"));
        // Both codes will do, 405 meaning that the server refuses HEAD for this path. The test is
        // about which URL is asked.
        QVERIFY(status == 200 || status == 405);
    }

    void etags_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QByteArray>("etag");
        // Wraps the given properties in a complete multistatus reply with a single response, so
        // that the rows differ only in the ETag element.
        auto ms = [](const QByteArray &inner) -> QByteArray {
            return "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/x</d:href><d:propstat><d:prop>" + inner
                + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>";
        };
        // The weak marker and the quotes are both removed: W/"abc" becomes abc.
        QTest::newRow("weak") << 207 << ms("<d:getetag>W/\"abc\"</d:getetag>") << true << QByteArray("abc");
        // An ETag of just two quotes is kept as these two characters instead of shrinking to
        // nothing, so it stays distinct from the next row, where no ETag is sent.
        QTest::newRow("empty quoted") << 207 << ms("<d:getetag>\"\"</d:getetag>") << true << QByteArray("\"\"");
        // A reply without the property still counts as success and gives an empty ETag.
        QTest::newRow("none") << 207 << ms("") << true << QByteArray();
        QTest::newRow("missing") << 404 << QByteArray() << false << QByteArray();
    }

    void etags()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, ok);
        QFETCH(QByteArray, etag);
        Fixture f;
        f.answer("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/e"), status,
            {{"Content-Type", "application/xml; charset=utf-8"}, {"Date", "Tue, 14 Nov 2023 22:13:20 GMT"}}, body);
        auto *job = new RequestEtagJob(f.account, QStringLiteral("e"));
        QSignalSpy retrieved(job, &RequestEtagJob::etagRetrieved);
        // Starts as an error with code -1, so a job that never reports a result can't pass for the
        // 404 row, which expects that exact code.
        HttpResult<QByteArray> result(HttpError{-1, QString()});
        QObject::connect(job, &RequestEtagJob::finishedWithResult, [&result](const HttpResult<QByteArray> &r) { result = r; });
        runToEnd(job);
        QCOMPARE(bool(result), ok);
        // etagRetrieved is emitted for successes only, whereas finishedWithResult reports both
        // outcomes.
        QCOMPARE(retrieved.size(), ok ? 1 : 0);
        if (ok) {
            QCOMPARE(*result, etag);
            // The second signal argument is the time from the reply's Date header: 14 November
            // 2023, 22:13:20 GMT is 1700000000 seconds since the epoch.
            QCOMPARE(retrieved.value(0).value(1).toDateTime().toSecsSinceEpoch(), qint64(1700000000));
        } else {
            QCOMPARE(result.error().code, 404);
            QVERIFY(result.error().message.startsWith(QStringLiteral("We couldn’t find")));
        }
        // Checked for failed rows too, as the request doesn't depend on the answer. This job's
        // body writes getetag without the space before "/>" that PropfindJob uses.
        QCOMPARE(f.server.requests("PROPFIND").value(0).body, QByteArray("<?xml version=\"1.0\" ?>\n<d:propfind xmlns:d=\"DAV:\">\n  <d:prop>\n    <d:getetag/>\n  </d:prop>\n</d:propfind>\n"));
    }

    void deleteHeaders()
    {
        Fixture f;
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("gone.txt"), "x", 0);
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("kept.txt"), "x", 0);
        auto *job = new DeleteJob(f.account, QStringLiteral("gone.txt"), {});
        // The token and the trash bin flag become request headers, so they are set before the job
        // starts.
        job->setFolderToken("tok-1");
        job->setSkipTrashbin(true);
        QSignalSpy done(job, &SimpleFileJob::finishedSignal);
        runToEnd(job);
        QCOMPARE(done.size(), 1);
        // The second job uses an absolute URL and neither setter, to show that the two special
        // headers are sent only on demand while the caller's own header goes through.
        auto *plain = new DeleteJob(f.account, f.url(QStringLiteral("/remote.php/dav/files/alice/kept.txt")), {{"X-Extra", "1"}});
        runToEnd(plain);

        // The first job has ended before the second starts, so the requests are recorded in that
        // order.
        const auto deletes = f.server.requests("DELETE");
        QCOMPARE(deletes.size(), 2);
        QCOMPARE(deletes[0].path, QStringLiteral("/remote.php/dav/files/alice/gone.txt"));
        QCOMPARE(deletes[0].header("e2e-token"), QByteArray("tok-1"));
        QCOMPARE(deletes[0].header("X-BV-Skip-Trashbin"), QByteArray("true"));
        QCOMPARE(deletes[1].path, QStringLiteral("/remote.php/dav/files/alice/kept.txt"));
        QVERIFY(deletes[1].header("e2e-token").isEmpty());
        QVERIFY(deletes[1].header("X-BV-Skip-Trashbin").isEmpty());
        QCOMPARE(deletes[1].header("X-Extra"), QByteArray("1"));
    }

    void deleteApiJob_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("ok") << 200;
        QTest::newRow("missing") << 404;
    }

    void deleteApiJob()
    {
        QFETCH(int, status);
        Fixture f;
        f.answer("DELETE", QStringLiteral("/remote.php/dav/files/alice/api"), status);
        auto *job = new DeleteApiJob(f.account, QStringLiteral("api"));
        QSignalSpy result(job, &DeleteApiJob::result);
        QSignalSpy finished(job, &SimpleFileJob::finishedSignal);
        runToEnd(job);
        // result carries the HTTP status for success and failure alike. If it were never emitted,
        // the value would read as 0 and match neither row.
        QCOMPARE(result.value(0).value(0).toInt(), status);
        // finishedSignal, in contrast, comes only with the 200 and is absent for the 404.
        QCOMPARE(finished.size(), status == 200 ? 1 : 0);
        QCOMPARE(f.server.requests("DELETE").value(0).header("OCS-APIREQUEST"), QByteArray("true"));
    }

    void privateLinks_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("props");
        QTest::addColumn<QByteArray>("numericId");
        QTest::addColumn<QString>("expected");
        // The rows follow the order of preference: the link sent by the server, then a link built
        // from the server's file id, then one built from the caller's id, and finally an empty
        // string. Here the first is taken although both ids are known.
        QTest::newRow("server link wins") << 207 << QByteArray("<fr:privatelink>https://x/f/9</fr:privatelink><fr:fileid>9</fr:fileid>")
                                          << QByteArray("42") << QStringLiteral("https://x/f/9");
        QTest::newRow("server file id beats the caller's") << 207 << QByteArray("<fr:fileid>77</fr:fileid>") << QByteArray("42")
                                                           << QStringLiteral("/index.php/f/77");
        QTest::newRow("nothing known") << 207 << QByteArray() << QByteArray() << QString();
        // A failed request still calls back, with the link built from the id the caller passed in:
        // 42 gives /index.php/f/42.
        QTest::newRow("failure falls back") << 500 << QByteArray() << QByteArray("42") << QStringLiteral("/index.php/f/42");
    }

    void privateLinks()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, props);
        QFETCH(QByteArray, numericId);
        QFETCH(QString, expected);
        Fixture f;
        f.answer("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/linked"), status, {{"Content-Type", "application/xml; charset=utf-8"}},
            "<?xml version=\"1.0\"?><d:multistatus xmlns:d=\"DAV:\" xmlns:fr=\"http://ferrow.org/ns\"><d:response><d:href>/x</d:href>"
            "<d:propstat><d:prop>" + props + "</d:prop><d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response></d:multistatus>");
        // Passed as the receiver for the callback. It and the list are declared here so that they
        // are still alive when the answer arrives.
        QObject target;
        QStringList calls;
        fetchPrivateLinkUrl(f.account, QStringLiteral("linked"), numericId, &target, [&calls](const QString &url) { calls << url; });
        // The function hands back no job to wait for, so the test polls until the callback has
        // run.
        QTRY_COMPARE(calls.size(), 1);
        // Expected values that start with a slash are paths on the test server and are completed
        // with its address, which is known only at run time. The others are compared as they
        // stand.
        const QString want = expected.startsWith(QLatin1Char('/')) ? f.url(expected).toString() : expected;
        QCOMPARE(calls[0], want);
    }
};

// The test class is declared in this .cpp file, so its moc output has to be included after the
// class for the signals and slots to be linked in.
HALVIK_TEST_GUILESS_MAIN(TestWebdavResourceJobs)
#include "test_webdav_resource_jobs.moc"
