// The upload body over a byte range of a file, and the PUT that sends it to
// the development server over loopback HTTP.

#include "testutils/networkjobfixture.h"
#include "testutils/testmain.h"

#include "libsync/propagation/propagateupload.h"

#include "common/syncjournaldb.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QBuffer>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace NetworkJobTest;

// Exercises the upload body on its own first and then through real jobs that talk to the fixture's
// server. The device tests read a byte range directly and steer it with quota and choking. The job
// tests build a request, attach a spy and a slot before starting it, wait for the finished signal,
// and then compare what the server model, the journal or the reply holds. The temporary directory
// is shared by the tests, so each file or journal made in it needs a name of its own.
class TestUploadDeviceAndPut : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    // Writes the bytes under the shared temporary directory and returns the full path. The local
    // QFile closes when it goes out of scope, which flushes the data before a device opens the
    // same path.
    QString makeFile(const QString &name, const QByteArray &data)
    {
        const QString path = _dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(data);
        return path;
    }

private slots:
    void rangeIsClampedToTheFile()
    {
        QByteArray data;
        for (int i = 0; i < 1000; ++i) {
            // The pattern repeats after 251 bytes, so a read that starts a few bytes off gives
            // different data and fails the comparison.
            data += char(i % 251);
        }
        const QString path = makeFile(QStringLiteral("range.bin"), data);
        // The range asks for 500 bytes from offset 900 of a 1000 byte file, so 1000 - 900 = 100
        // bytes are expected to remain.
        UploadDevice device(path, 900, 500, nullptr);
        QVERIFY(device.open(QIODevice::ReadOnly));
        QCOMPARE(device.size(), qint64(100));
        QCOMPARE(device.readAll(), data.mid(900));
        QVERIFY(device.atEnd());

        UploadDevice middle(path, 100, 200, nullptr);
        QVERIFY(middle.open(QIODevice::ReadOnly));
        // Positions count from the start of the range, not of the file. Seeking to 200, the very
        // end, is accepted and 201 is refused. Position 50 is file offset 100 + 50 = 150, which
        // leaves 200 - 50 = 150 bytes to read.
        QVERIFY(middle.seek(200));
        QVERIFY(!middle.seek(201));
        QVERIFY(middle.seek(50));
        QCOMPARE(middle.readAll(), data.mid(150, 150));

        UploadDevice writer(path, 0, 10, nullptr);
        // Any mode that includes writing must be refused, even though the file exists and could be
        // written.
        QVERIFY(!writer.open(QIODevice::ReadWrite));
        UploadDevice missing(_dir.filePath(QStringLiteral("missing")), 0, 10, nullptr);
        QVERIFY(!missing.open(QIODevice::ReadOnly));
        QVERIFY(!missing.errorString().isEmpty());
    }

    void quotaAndChokeStopReading()
    {
        const QString path = makeFile(QStringLiteral("quota.bin"), QByteArray(5000, 'q'));
        UploadDevice device(path, 0, 5000, nullptr);
        QVERIFY(device.open(QIODevice::ReadOnly));
        device.setBandwidthLimited(true);
        device.giveBandwidthQuota(1000);
        char buffer[4096];
        // The buffer has room for 4096 bytes but the quota caps the read at 1000. Once it is used
        // up the read gives 0, not -1: for a QIODevice 0 means nothing at the moment, while -1
        // would tell the reader that the body has ended or failed.
        QCOMPARE(device.read(buffer, sizeof buffer), qint64(1000));
        QCOMPARE(device.read(buffer, sizeof buffer), qint64(0));
        device.giveBandwidthQuota(1000);
        // Choking holds back data even with 1000 bytes of fresh quota, and that quota must still
        // be there after the choke is lifted.
        device.setChoked(true);
        QCOMPARE(device.read(buffer, sizeof buffer), qint64(0));
        QSignalSpy ready(&device, &QIODevice::readyRead);
        device.setChoked(false);
        // QSignalSpy::wait counts signals that arrive while it runs the event loop, so readyRead
        // has to come after setChoked has returned. Without that signal a reader that got 0 bytes
        // would have no cue to try again.
        QVERIFY(ready.wait(1000));
        QCOMPARE(device.read(buffer, sizeof buffer), qint64(1000));
    }

    void putSendsTheRangeWithItsHeaders()
    {
        Fixture f;
        QByteArray data;
        for (int i = 0; i < 300000; ++i) {
            data += char((i * 7) % 256);
        }
        const QString path = makeFile(QStringLiteral("put.bin"), data);
        // The range ends at 201000, well inside the 300000 bytes, so there is file data on both
        // sides of it that must not be sent.
        auto *device = new UploadDevice(path, 1000, 200000, nullptr);
        QVERIFY(device->open(QIODevice::ReadOnly));
        auto *job = new PUTFileJob(f.account, QStringLiteral("up/put.bin"), device,
            {{"X-FR-Mtime", "1700000000"}, {"Content-Type", "application/octet-stream"}}, 0);
        // The parent folder has to exist on the server before the job starts.
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        QSignalSpy spy(job, &PUTFileJob::finishedSignal);
        int status = 0;
        QByteArray etag;
        // Status and ETag are copied while the signal is delivered, so the checks after the wait
        // need neither the job nor its reply.
        connect(job, &PUTFileJob::finishedSignal, job, [&] {
            status = job->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            etag = job->reply()->rawHeader("ETag");
        });
        job->start();
        QVERIFY(waitFor(spy));
        QCOMPARE(status, 201);
        QVERIFY(!etag.isEmpty());
        const DevServer::Node *n = f.model.node(QStringLiteral("alice"), QStringLiteral("up/put.bin"));
        QVERIFY(n);
        QCOMPARE(f.model.readFile(QStringLiteral("alice"), n), data.mid(1000, 200000));
        // The model's modification time must come from the X-FR-Mtime header, since the request
        // carries the time nowhere else.
        QCOMPARE(n->mtime, qint64(1700000000));
        QCOMPARE(f.requests().last().header("X-FR-Mtime"), QByteArray("1700000000"));
    }

    // A file cut short while it is sent (a user truncating or rewriting it) must
    // fail the request at once: a device answering "nothing yet" would leave the
    // PUT waiting for bytes that never come, and the run would never end.
    void aFileCutShortWhileSentFailsTheUpload()
    {
        Fixture f;
        const QString path = makeFile(QStringLiteral("shrinks.bin"), QByteArray(300000, 's'));
        auto *device = new UploadDevice(path, 0, 300000, nullptr);
        QVERIFY(device->open(QIODevice::ReadOnly));
        char head[1000];
        // Reading a little first shows that the device works on the whole file. The seek then puts
        // it back at 0 so the PUT starts from the beginning.
        QCOMPARE(device->read(head, sizeof head), qint64(1000));
        QVERIFY(device->seek(0));
        // The cut must come after the device was opened. A range opened on the shortened file
        // would be clamped to 1000 bytes and make a valid, shorter upload.
        QVERIFY(QFile::resize(path, 1000));

        auto *job = new PUTFileJob(f.account, QStringLiteral("up/shrinks.bin"), device,
            {{"X-FR-Mtime", "1700000000"}, {"Content-Type", "application/octet-stream"}}, 0);
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        QSignalSpy spy(job, &PUTFileJob::finishedSignal);
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        connect(job, &PUTFileJob::finishedSignal, job, [&] { error = job->reply()->error(); });
        job->start();
        QVERIFY(waitFor(spy));
        QVERIFY(error != QNetworkReply::NoError);
        // A failed upload must not leave the first 1000 bytes behind as a file.
        QVERIFY(!f.model.node(QStringLiteral("alice"), QStringLiteral("up/shrinks.bin")));
    }

    // Expected statuses of the failing rows come from classifyNetworkError, so the rows follow its
    // mapping instead of repeating it. An empty error text means that the message is not compared.
    // The last column tells whether the poll entry stays in the journal after the answer.
    void pollAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("itemStatus");
        QTest::addColumn<QString>("error");
        QTest::addColumn<bool>("recordKept");
        QTest::newRow("finished") << 200 << QByteArray("{\"status\":\"finished\",\"errorCode\":0,\"fileId\":\"00042abc\",\"ETag\":\"\\\"e42\\\"\"}")
                                  << int(SyncFileItem::Success) << QString() << false;
        // The HTTP status is 200 here, so the failure has to be taken from errorCode and
        // errorMessage in the body.
        QTest::newRow("failed") << 200 << QByteArray("{\"status\":\"error\",\"errorCode\":507,\"errorMessage\":\"No space left\"}")
                                << int(classifyNetworkError(QNetworkReply::UnknownContentError, 507)) << QStringLiteral("No space left") << false;
        QTest::newRow("invalid json") << 200 << QByteArray("{nope") << int(SyncFileItem::NormalError)
                                      << QStringLiteral("Invalid JSON reply from the poll URL") << true;
        // A 503 keeps the journal entry while the 404 below drops it.
        QTest::newRow("503") << 503 << QByteArray() << int(classifyNetworkError(QNetworkReply::ServiceUnavailableError, 503)) << QString()
                             << true;
        QTest::newRow("404") << 404 << QByteArray() << int(classifyNetworkError(QNetworkReply::ContentNotFoundError, 404)) << QString()
                             << false;
    }

    void pollAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(int, itemStatus);
        QFETCH(QString, error);
        QFETCH(bool, recordKept);
        Fixture f;
        // The account lives below a path prefix that the absolute poll path does not use.
        f.account->setUrl(f.url(QStringLiteral("/prefix")));
        // The row's name goes into the file name with spaces replaced, as in poll-invalid_json.db,
        // so no row finds the entries of another.
        SyncJournalDb journal(_dir.filePath(QStringLiteral("poll-%1.db").arg(QTest::currentDataTag()).replace(QLatin1Char(' '), QLatin1Char('_'))));
        SyncJournalDb::PollInfo info;
        info._file = QStringLiteral("a.bin");
        info._url = QStringLiteral("/remote.php/dav/job-status/alice/7");
        info._modtime = 1700000000;
        info._fileSize = 3;
        journal.setPollInfo(info);
        f.answer("GET", QStringLiteral("/remote.php/dav/job-status/alice/7"), status, {{"Content-Type", "application/json"}}, body);

        SyncFileItemPtr item(new SyncFileItem);
        item->_file = QStringLiteral("a.bin");
        auto *job = new PollJob(f.account, info._url, item, &journal, _dir.path(), nullptr);
        QSignalSpy spy(job, &PollJob::finishedSignal);
        job->start();
        QVERIFY(waitFor(spy));
        QCOMPARE(int(item->_status), itemStatus);
        if (!error.isEmpty()) {
            QCOMPARE(item->details()._errorString, error);
        }
        if (itemStatus == int(SyncFileItem::Success)) {
            // The body carries the ETag with its quotes, and the item must hold it without them.
            QCOMPARE(item->_etag, QByteArray("e42"));
            QCOMPARE(item->_fileId, QByteArray("00042abc"));
        }
        QCOMPARE(journal.getPollInfos().size(), recordKept ? 1 : 0);
        QCOMPARE(f.requests().last().path, QStringLiteral("/remote.php/dav/job-status/alice/7"));
    }

    void exceptionsOfErrorBodies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QByteArray>("exception");
        QTest::addColumn<QByteArray>("message");
        const QByteArray full = "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">"
                                "<s:exception>Sabre\\DAV\\Exception\\BadRequest</s:exception><s:message>Bad thing</s:message></d:error>";
        QTest::newRow("400") << 400 << full << QByteArray("Sabre\\DAV\\Exception\\BadRequest") << QByteArray("Bad thing");
        QTest::newRow("415") << 415 << full << QByteArray("Sabre\\DAV\\Exception\\BadRequest") << QByteArray("Bad thing");
        // Same body as the rows above, but the 404 status alone must give an empty pair.
        QTest::newRow("404 is not examined") << 404 << full << QByteArray() << QByteArray();
        QTest::newRow("no message") << 403 << QByteArray("<s:exception>X</s:exception>") << QByteArray("X") << QByteArray();
        // A message without an exception is dropped too, so the pair is either led by an exception
        // or empty.
        QTest::newRow("no exception") << 400 << QByteArray("<s:message>m</s:message>") << QByteArray() << QByteArray();
    }

    void exceptionsOfErrorBodies()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QByteArray, exception);
        QFETCH(QByteArray, message);
        Fixture f;
        f.answer("PUT", QStringLiteral("/remote.php/dav/files/alice/x"), status, {{"Content-Type", "application/xml"}}, body);
        auto *buffer = new QBuffer;
        buffer->setData("abc");
        buffer->open(QIODevice::ReadOnly);
        auto *job = new PUTFileJob(f.account, QStringLiteral("x"), buffer, {}, 0);
        QSignalSpy spy(job, &PUTFileJob::finishedSignal);
        // The starting text differs from every expected value. Rows that expect empty results
        // would otherwise pass even if the slot had not run.
        QPair<QByteArray, QByteArray> result{"unset", "unset"};
        connect(job, &PUTFileJob::finishedSignal, job, [&] { result = getExceptionFromReply(job->reply()); });
        job->start();
        QVERIFY(waitFor(spy));
        QCOMPARE(result.first, exception);
        QCOMPARE(result.second, message);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestUploadDeviceAndPut)
#include "test_upload_device_and_put.moc"
