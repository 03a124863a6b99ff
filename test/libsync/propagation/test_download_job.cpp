// The GET of one file against the development server over loopback HTTP:
// byte-exact bodies, resuming with a range, the header checks, error replies,
// dropped connections, direct downloads and the bandwidth quota.

#include "testutils/networkjobfixture.h"
#include "testutils/testmain.h"

#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/propagation/propagatedownload.h"

#include <QtCore/QBuffer>
#include <QtCore/QPointer>
#include <QtCore/QRandomGenerator>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <optional>

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// Drives one GET job at a time against a local server and checks the bytes written, the error
// state and the requests the server saw. The usual path is a Fixture with a stored file or a fixed
// answer, a QBuffer as target, a new job, then run(), which starts it and returns a GetResult
// copied while the reply still exists. Tests that need a step between start and end use
// LimitedDownload, or connect and start the job themselves. Listeners are connected before
// start(), and nothing touches a job once its deletion may have run.
QByteArray randomBytes(int size, quint32 seed = 1)
{
    QByteArray data(size, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (int i = 0; i < size; ++i) {
        data[i] = char(gen.bounded(256));
    }
    return data;
}

// A copy of what the job and its reply say at the moment of finishedSignal. Tests compare this
// copy because the job deletes itself after its end and takes those values with it.
struct GetResult
{
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    int httpStatus = 0;
    SyncFileItem::Status status = SyncFileItem::NoStatus;
    QString errorString;
    QByteArray etag;
    time_t lastModified = 0;
    // Starts at -1, which is neither the 0 of a download from the beginning nor a real offset, so
    // a value that was never filled in cannot pass a comparison.
    qint64 resumeStart = -1;
};

// Runs the job to its end; the job deletes itself afterwards.
GetResult run(GETFileJob *job)
{
    GetResult r;
    QSignalSpy spy(job, &GETFileJob::finishedSignal);
    // The job is the context object, so the connection ends with it. Everything is copied inside
    // the slot, while job->reply() can still be asked.
    QObject::connect(job, &GETFileJob::finishedSignal, job, [job, &r] {
        r.error = job->reply()->error();
        r.httpStatus = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        r.status = job->errorStatus();
        r.errorString = job->errorString();
        r.etag = job->etag();
        r.lastModified = job->lastModified();
        r.resumeStart = job->resumeStart();
    });
    // QPointer turns null when the job is destroyed, which lets the wait below notice the deletion
    // without touching the job.
    const QPointer<GETFileJob> alive(job);
    job->start();
    if (!waitFor(spy)) {
        qWarning("the GET did not finish");
    }
    // A second end of the reply never emits the signal again: counted once the job is
    // gone, as nothing can emit it after that.
    if (!QTest::qWaitFor([&alive] { return alive.isNull(); }, 20000)) {
        qWarning("the GET job was not deleted after its end");
    }
    // The spy keeps its count after the job is gone. A count of 0 (never finished) or 2 (finished
    // twice) replaces the status with FatalError, so a test that compares the status or the error
    // text fails instead of accepting a half-filled result.
    if (spy.count() != 1) {
        qWarning("finishedSignal emitted %d times", int(spy.count()));
        r.status = SyncFileItem::FatalError;
        r.errorString = QStringLiteral("finishedSignal count %1").arg(spy.count());
    }
    return r;
}

// Runs the event loop until every call queued in this thread before it has run (posted
// events run in the order they were posted).
bool runQueuedCalls()
{
    // Lives in the calling thread, so its call joins that thread's event queue. If the wait gives
    // up, destroying the marker also drops its pending call, and nothing writes to the local flag
    // later.
    QObject marker;
    bool reached = false;
    QMetaObject::invokeMethod(&marker, [&reached] { reached = true; }, Qt::QueuedConnection);
    return QTest::qWaitFor([&reached] { return reached; }, 20000);
}

// A GET held back by a bandwidth limit whose quota is 0: the server's whole
// answer arrives in the reply while the job may read none of it.
struct LimitedDownload
{
    Fixture f;
    // Set in the initializer list because it is const; the constructor body then stores the same
    // bytes on the server.
    const QByteArray data;
    QBuffer out;
    GETFileJob *job = nullptr;
    // Optional because a spy needs an existing job, and the job is only created in the constructor
    // body.
    std::optional<QSignalSpy> finished;

    LimitedDownload(int size, quint32 seed)
        : data(randomBytes(size, seed))
    {
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("held.bin"), data, 1700000000);
        out.open(QIODevice::WriteOnly);
        job = new GETFileJob(f.account, QStringLiteral("held.bin"), &out, {}, {}, 0);
        // Set before start(), so there is no moment in which the job could read without a limit.
        job->setBandwidthLimited(true);
        finished.emplace(job, &GETFileJob::finishedSignal);
        job->start();
    }

    // The whole answer waits in the finished reply, its signals have been
    // handled, and the job has read nothing and not finished.
    bool answerWaitsUnread()
    {
        // Both conditions are needed: a finished reply could be short, and a full byte count alone
        // does not say that the reply has ended. reply() is checked first because it may still be
        // null.
        const bool arrived = QTest::qWaitFor([this] {
            return job->reply() && job->reply()->isFinished() && job->reply()->bytesAvailable() == data.size();
        }, 20000);
        if (!arrived) {
            qWarning("the answer did not arrive whole in the reply");
        }
        return arrived && out.data().isEmpty() && finished->isEmpty();
    }
};

}

class TestDownloadJob : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Fixes the time zone, so results do not depend on the machine the tests run on.
        qputenv("TZ", "UTC");
    }

    void wholeFileIsByteExact()
    {
        Fixture f;
        const QByteArray data = randomBytes(300000);
        DevServer::Node *n = nullptr;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("docs"));
        // The last argument hands back the stored node, whose etag is compared with the one the
        // job read from the answer.
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("docs/a.bin"), data, 1700000000, QByteArray(), &n);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(f.account, QStringLiteral("docs/a.bin"), &out, {}, {}, 0);
        job->setExpectedContentLength(data.size());
        const GetResult r = run(job);
        QCOMPARE(r.error, QNetworkReply::NoError);
        QCOMPARE(int(r.status), int(SyncFileItem::NoStatus));
        QCOMPARE(out.data(), data);
        QCOMPARE(r.etag, n->etag);
        QCOMPARE(qint64(r.lastModified), qint64(1700000000));
        // A start offset of 0 must send no Range header at all, rather than one beginning at 0.
        QVERIFY(f.requests().last().header("Range").isEmpty());
    }

    void resumesWithRange()
    {
        Fixture f;
        const QByteArray data = randomBytes(50000, 2);
        DevServer::Node *n = nullptr;
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("r.bin"), data, 1700000000, QByteArray(), &n);
        QBuffer out;
        // The prefix goes in before open(), as setData() does nothing on an open QBuffer. Append
        // then places writes behind the 1000 bytes; plain WriteOnly would begin at position 0 and
        // overwrite them.
        out.setData(data.left(1000));
        out.open(QIODevice::WriteOnly | QIODevice::Append);
        auto *job = new GETFileJob(f.account, QStringLiteral("r.bin"), &out, {}, n->etag, 1000);
        const GetResult r = run(job);
        QCOMPARE(r.error, QNetworkReply::NoError);
        // 206 shows that the server sent only the remaining 49000 bytes. Together with the 1000
        // already there they must give the full 50000.
        QCOMPARE(r.httpStatus, 206);
        QCOMPARE(r.resumeStart, qint64(1000));
        QCOMPARE(out.data(), data);
        const auto req = f.requests().last();
        QCOMPARE(req.header("Range"), QByteArray("bytes=1000-"));
        QCOMPARE(req.header("Accept-Ranges"), QByteArray("bytes"));
    }

    void resumeAnsweredWithWholeFileStartsOver()
    {
        Fixture f;
        const QByteArray data = randomBytes(20000, 3);
        // The answer is a 200 with the whole body although a range was asked for. Its etag matches
        // the expected one, so the etag check cannot be what decides this case.
        f.answer("GET", QStringLiteral("/remote.php/dav/files/alice/w.bin"), 200, {{"ETag", "\"e1\""}}, data);
        QBuffer out;
        out.setData("stale partial data");
        out.open(QIODevice::WriteOnly | QIODevice::Append);
        // The offset 18 is the length of the stale text. Were that text kept, the result would be
        // 20018 bytes instead of 20000, so the job has to empty the buffer and report a start of
        // 0.
        auto *job = new GETFileJob(f.account, QStringLiteral("w.bin"), &out, {}, "e1", 18);
        const GetResult r = run(job);
        QCOMPARE(r.error, QNetworkReply::NoError);
        QCOMPARE(r.resumeStart, qint64(0));
        QCOMPARE(out.data(), data);
    }

    void headerChecksFailTheJob_data()
    {
        QTest::addColumn<DevServer::HeaderList>("headers");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("expectedEtag");
        QTest::addColumn<qint64>("resumeStart");
        QTest::addColumn<qint64>("expectedLength");
        QTest::addColumn<QString>("error");

        QTest::newRow("no etag") << DevServer::HeaderList{} << 200 << QByteArray() << qint64(0) << qint64(-1)
                                 << QStringLiteral("No E-Tag received from server, check Proxy/Gateway");
        // The range starts at 10, just as requested, so only the etag differs: "new" came where
        // "old" was expected. Appending would join two versions of the file.
        QTest::newRow("other etag on resume") << DevServer::HeaderList{{"ETag", "\"new\""}, {"Content-Range", "bytes 10-19/20"}} << 206
                                              << QByteArray("old") << qint64(10) << qint64(-1)
                                              << QStringLiteral("We received a different E-Tag for resuming. Retrying next time.");
        // The etag matches, but the range starts at 0 while 5 was asked for. Appending it would
        // repeat the first bytes behind the 5 already stored.
        QTest::newRow("wrong content-range") << DevServer::HeaderList{{"ETag", "\"e\""}, {"Content-Range", "bytes 0-9/10"}} << 206
                                             << QByteArray("e") << qint64(5) << qint64(-1)
                                             << QStringLiteral("Server returned wrong content-range");
        // The body served below has 10 bytes while 99 are expected.
        QTest::newRow("unexpected length") << DevServer::HeaderList{{"ETag", "\"e\""}} << 200 << QByteArray() << qint64(0) << qint64(99)
                                           << QStringLiteral("We received an unexpected download Content-Length.");
    }

    void headerChecksFailTheJob()
    {
        QFETCH(DevServer::HeaderList, headers);
        QFETCH(int, status);
        QFETCH(QByteArray, expectedEtag);
        QFETCH(qint64, resumeStart);
        QFETCH(qint64, expectedLength);
        QFETCH(QString, error);
        Fixture f;
        f.answer("GET", QStringLiteral("/remote.php/dav/files/alice/h.bin"), status, headers, QByteArray(10, 'x'));
        QBuffer out;
        // The prefix consists of 'p' and the body of 'x', so a single body byte written before the
        // checks would show in the final comparison.
        out.setData(QByteArray(int(resumeStart), 'p'));
        out.open(QIODevice::WriteOnly | QIODevice::Append);
        auto *job = new GETFileJob(f.account, QStringLiteral("h.bin"), &out, {}, expectedEtag, resumeStart);
        job->setExpectedContentLength(expectedLength);
        const GetResult r = run(job);
        QCOMPARE(int(r.status), int(SyncFileItem::NormalError));
        QCOMPARE(r.errorString, error);
        // This is the error Qt gives a reply that was aborted: the job stops the transfer itself,
        // and the reason is found in its own error text.
        QCOMPARE(r.error, QNetworkReply::OperationCanceledError);
        QCOMPARE(out.data(), QByteArray(int(resumeStart), 'p'));
    }

    void errorRepliesWriteNothing_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("404") << 404;
        QTest::newRow("500") << 500;
    }

    void errorRepliesWriteNothing()
    {
        QFETCH(int, status);
        Fixture f;
        // The etag is present, so the missing-etag check cannot be the cause of the failure.
        f.answer("GET", QStringLiteral("/remote.php/dav/files/alice/e.bin"), status, {{"ETag", "\"e\""}}, "error body");
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(f.account, QStringLiteral("e.bin"), &out, {}, {}, 0);
        const GetResult r = run(job);
        QCOMPARE(r.httpStatus, status);
        QVERIFY(r.error != QNetworkReply::NoError);
        // For an HTTP error the job sets no status of its own; the caller has to look at the
        // reply's error and HTTP code.
        QCOMPARE(int(r.status), int(SyncFileItem::NoStatus));
        QVERIFY(out.data().isEmpty());
    }

    void droppedConnectionKeepsThePrefix()
    {
        Fixture f;
        const QByteArray data = randomBytes(200000, 4);
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("d.bin"), data, 1700000000);
        DevServer::Fault fault;
        fault.method = "GET";
        fault.path = QStringLiteral("/remote.php/dav/files/alice/d.bin");
        // The connection closes after half of the 200000 bytes, and the fault applies to one
        // request.
        fault.dropAfterBytes = 100000;
        fault.times = 1;
        f.server.addFault(fault);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(f.account, QStringLiteral("d.bin"), &out, {}, {}, 0);
        const GetResult r = run(job);
        // Qt reports the closed connection either as an error of the reply or
        // not at all; the job fails in both cases.
        QVERIFY(r.error != QNetworkReply::NoError || r.status == SyncFileItem::SoftError);
        // Only the bounds are checked, since the number of bytes that reach the job before the
        // close is not fixed. What was written must be an unbroken prefix, or a later resume from
        // its length would produce a damaged file.
        QVERIFY(out.data().size() > 0 && out.data().size() < data.size());
        QVERIFY(data.startsWith(out.data()));
    }

    void directDownloadSendsNoCredentialsAndIgnoresEtag()
    {
        Fixture f;
        const QByteArray data = randomBytes(5000, 5);
        f.answer("GET", QStringLiteral("/direct/abc"), 200, {{"ETag", "\"x\""}}, data);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        // Given a full URL instead of a path, the job makes a direct download: the etag in the
        // answer is not taken over, and the account's login and cookies stay out of the request.
        auto *job = new GETFileJob(f.account, f.otherUrl(QStringLiteral("/direct/abc")), &out, {}, {}, 0);
        const GetResult r = run(job);
        QCOMPARE(r.error, QNetworkReply::NoError);
        QVERIFY(r.etag.isEmpty());
        QCOMPARE(out.data(), data);
        const auto req = f.requests().last();
        QCOMPARE(req.path, QStringLiteral("/direct/abc"));
        QVERIFY(req.header("Authorization").isEmpty());
        QVERIFY(req.header("Cookie").isEmpty());
    }

    void quotaAndChokeMeterReading()
    {
        LimitedDownload d(40000, 6);
        QVERIFY(d.answerWaitsUnread());

        // Every change of the meter is looked at in a queued call; once the calls queued
        // until now have run, the job has read all it ever will with that meter reading.
        d.job->giveBandwidthQuota(10000);
        QVERIFY(runQueuedCalls());
        QCOMPARE(d.out.data().size(), 10000);
        QCOMPARE(d.finished->count(), 0);

        // Choking has to win over quota: 100000 would cover the remaining 30000 bytes, yet the
        // size stays at 10000.
        d.job->setChoked(true);
        d.job->giveBandwidthQuota(100000);
        QVERIFY(runQueuedCalls());
        QCOMPARE(d.out.data().size(), 10000);

        // No new quota is given here. Ending the choke alone must make the job read the remaining
        // 30000 bytes and finish.
        d.job->setChoked(false);
        QVERIFY(waitFor(*d.finished));
        QCOMPARE(d.out.data(), d.data);
    }

    // A lifted limit lets the job read what already waits in a finished
    // answer: no further signal of the answer would make it read.
    void liftedLimitResumesReading()
    {
        LimitedDownload d(30000, 7);
        QVERIFY(d.answerWaitsUnread());

        // Setting values that are already in force must not count as a lifted limit and start a
        // read.
        d.job->setBandwidthLimited(true); // unchanged: still nothing
        d.job->setChoked(false);
        QCoreApplication::processEvents();
        QCOMPARE(d.out.data().size(), 0);
        QCOMPARE(d.finished->count(), 0);

        d.job->setBandwidthLimited(false);
        QVERIFY(waitFor(*d.finished));
        QCOMPARE(d.out.data(), d.data);
    }

    void timeoutIsFatal()
    {
        Fixture f;
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("t.bin"), "abc", 1700000000);
        f.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/t.bin"), -1));
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        auto *job = new GETFileJob(f.account, QStringLiteral("t.bin"), &out, {}, {}, 0);
        // run() starts the job and waits in one go, so this test does both itself to set the
        // timeout in between.
        QSignalSpy spy(job, &GETFileJob::finishedSignal);
        SyncFileItem::Status status = SyncFileItem::NoStatus;
        QString text;
        connect(job, &GETFileJob::finishedSignal, job, [&] {
            status = job->errorStatus();
            text = job->errorString();
        });
        job->start();
        job->setTimeout(200);
        QVERIFY(waitFor(spy));
        QCOMPARE(int(status), int(SyncFileItem::FatalError));
        QCOMPARE(text, QStringLiteral("Connection Timeout"));
        // Released only after the job has ended, so the held answer cannot arrive before the
        // timeout.
        f.server.releaseAllHeld();
    }

    void encryptedStreamIsDecryptedWhole_data()
    {
        QTest::addColumn<int>("plainSize");
        QTest::addColumn<bool>("tamper");
        // 3 × 8192 + 10 bytes on the wire: the end arrives as a piece of 10 bytes.
        QTest::newRow("tag split off") << (3 * 8192 + 10 - 16) << false;
        QTest::newRow("one piece") << 1000 << false;
        QTest::newRow("tampered") << 20000 << true;
    }

    void encryptedStreamIsDecryptedWhole()
    {
        QFETCH(int, plainSize);
        QFETCH(bool, tamper);
        Fixture f;
        const QByteArray plain = randomBytes(plainSize, 7);
        const QByteArray key = QByteArray(16, 'k');
        const QByteArray iv = QByteArray(16, 'i');
        QByteArray encrypted;
        QByteArray tag;
        QVERIFY(EncryptionHelper::dataEncryption(key, iv, plain, encrypted, tag));
        // Equal sizes mean the tag came back separately and has to be appended, as the job expects
        // it at the end of the stream. If it is already included, appending would put it there
        // twice.
        if (encrypted.size() == plain.size()) {
            encrypted += tag;
        }
        if (tamper) {
            // One flipped bit keeps the length and the headers valid, so only the tag check at the
            // end of the stream can notice it.
            encrypted[5] = char(encrypted[5] ^ 1);
        }
        f.answer("GET", QStringLiteral("/remote.php/dav/files/alice/enc"), 200, {{"ETag", "\"e\""}}, encrypted);
        QBuffer out;
        out.open(QIODevice::WriteOnly);
        auto *job = new GETEncryptedFileJob(f.account, QStringLiteral("enc"), &out, {}, {}, 0, EncryptedFileInfo{key, iv});
        const GetResult r = run(job);
        if (tamper) {
            QCOMPARE(int(r.status), int(SyncFileItem::NormalError));
        } else {
            QCOMPARE(r.error, QNetworkReply::NoError);
            QCOMPARE(out.data(), plain);
        }
    }

    void temporaryFileNames()
    {
        // The name stays in its folder and gains a leading dot, then ".~" and one to four hex
        // digits.
        QVERIFY(QRegularExpression(QStringLiteral("^docs/\\.report\\.pdf\\.~[0-9a-f]{1,4}$"))
                    .match(createDownloadTmpFileName(QStringLiteral("docs/report.pdf")))
                    .hasMatch());
        QVERIFY(QRegularExpression(QStringLiteral("^\\.a\\.~[0-9a-f]{1,4}$")).match(createDownloadTmpFileName(QStringLiteral("a"))).hasMatch());
        const QString longName(250, QLatin1Char('n'));
        const QString tmp = createDownloadTmpFileName(QStringLiteral("d/") + longName);
        // A name of 250 characters is cut to 242. With the dot, ".~" and up to four digits that
        // gives at most 249, below the usual limit of 255 for one file name.
        QVERIFY(tmp.startsWith(QStringLiteral("d/.") + QString(242, QLatin1Char('n')) + QStringLiteral(".~")));
        QVERIFY(tmp.mid(2).length() <= 1 + 242 + 2 + 4);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDownloadJob)
#include "test_download_job.moc"
