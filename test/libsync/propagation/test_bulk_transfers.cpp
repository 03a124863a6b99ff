// Batch transfers against the development server: several small files sent in
// one multipart POST to the bulk endpoint and finalised file by file, and the
// placeholders of a folder's online-only files created with one call.

#include "testutils/testmain.h"
#include "testutils/transferfixture.h"

#include "libsync/propagation/bulkpropagatordownloadjob.h"
#include "libsync/propagation/bulkpropagatorjob.h"
#include "libsync/propagation/putmultifilejob.h"

#include <QtCore/QScopeGuard>
#include <QtTest/QTest>

#include <sys/resource.h>

using namespace FRW;
using namespace TransferTest;

namespace {

// A virtual-file layer of the cloud-files kind that records its calls and
// writes plain empty files as placeholders.
class RecordingVfs : public VfsOff
{
public:
    Mode mode() const override { return Vfs::WindowsCfApi; }

    Result<void, QString> createPlaceholders(const QList<SyncFileItemPtr> &items) override
    {
        QStringList call;
        for (const auto &item : items) {
            call.append(item->_file);
        }
        placeholderCalls.append(call);
        if (!failCreate.isEmpty()) {
            return failCreate;
        }
        for (const auto &item : items) {
            QFile f(root + item->_file);
            if (!f.open(QIODevice::WriteOnly)) {
                return QStringLiteral("cannot write ") + item->_file;
            }
        }
        return {};
    }

    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &path, const SyncFileItem &item,
        const QString &, UpdateMetadataTypes) override
    {
        Q_UNUSED(path)
        if (item._file == failMetadataFor) {
            return QStringLiteral("placeholder is damaged");
        }
        if (item._file == lockedFor) {
            return ConvertToPlaceholderResult::Locked;
        }
        return ConvertToPlaceholderResult::Ok;
    }

    QString root;
    QList<QStringList> placeholderCalls;
    QString failCreate;
    QString failMetadataFor;
    QString lockedFor;
};

SyncFileItemPtr virtualItem(const QString &path, const QByteArray &perms = "WDNVR")
{
    SyncFileItemPtr i(new SyncFileItem);
    i->_file = path;
    i->_journalPath = path;
    i->_instruction = LODIX_INSTRUCTION_NEW;
    i->_direction = SyncFileItem::Down;
    i->_type = ItemTypeVirtualFile;
    i->_size = 10;
    i->_modtime = 1700000000;
    i->_etag = "etag-" + path.toUtf8();
    i->_fileId = "id-" + path.toUtf8();
    i->_remotePerm = RemotePermissions::fromDbValue(perms);
    return i;
}

// The body a multipart/related writer produces for these parts.
QByteArray multipartBody(const QByteArray &boundary, const QList<QPair<QList<QPair<QByteArray, QByteArray>>, QByteArray>> &parts)
{
    QByteArray body;
    for (const auto &part : parts) {
        body += "--" + boundary + "\r\n";
        for (const auto &h : part.first) {
            body += h.first + ": " + h.second + "\r\n";
        }
        body += "\r\n" + part.second + "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

// Drives a bulk upload job directly (the engine hands it no items in this
// build) and waits for its end.
struct BulkRun : Run
{
    QList<SyncFileItem::Status> jobFinished;
    // Progress reports of the upload, per file: every count reported, in order.
    QHash<QString, QList<qint64>> progressReports;

    bool upload(const QList<SyncFileItemPtr> &items, int timeoutMs = 60000)
    {
        completed.clear();
        jobFinished.clear();
        propagator = std::make_unique<FerrowPropagator>(account, localRoot, QStringLiteral("/"), journal.get(), bulkExclusions);
        propagator->setSyncOptions(options);
        QObject::connect(propagator.get(), &FerrowPropagator::itemCompleted, propagator.get(),
            [this](const SyncFileItemPtr &item, ErrorCategory) {
                completed.append({item->destination(), item->_status, item->details()._errorString, item});
            });
        progressReports.clear();
        QObject::connect(propagator.get(), &FerrowPropagator::progress, propagator.get(),
            [this](const SyncFileItem &item, qint64 bytes) { progressReports[item._file].append(bytes); });
        std::deque<SyncFileItemPtr> queue(items.begin(), items.end());
        auto job = new BulkPropagatorJob(propagator.get(), queue);
        QObject::connect(job, &PropagatorJob::finished, job, [this](SyncFileItem::Status s) { jobFinished.append(s); });
        job->scheduleSelfOrChild();
        QElapsedTimer timer;
        timer.start();
        while (jobFinished.isEmpty() && timer.elapsed() < timeoutMs) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        }
        for (int i = 0; i < 10; ++i) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return jobFinished.size() == 1;
    }

    int completions(const QString &path) const
    {
        int n = 0;
        for (const auto &c : completed) {
            n += c.path == path ? 1 : 0;
        }
        return n;
    }

    QList<DevServer::RecordedRequest> bulkPosts() const { return requestsTo("POST", QStringLiteral("/remote.php/dav/bulk")); }
};

QByteArray boundaryOf(const DevServer::RecordedRequest &request)
{
    const QByteArray contentType = request.header("Content-Type");
    const int at = contentType.indexOf("boundary=");
    QByteArray b = contentType.mid(at + 9);
    if (b.startsWith('"')) {
        b = b.mid(1, b.indexOf('"', 1) - 1);
    }
    return b;
}

}

class TestBulkTransfers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("TZ", "UTC");
        qunsetenv("FERROW_LAZYOPS");
    }

    // Two files in one POST: the request as the server receives it, byte for
    // byte, then each file stored and finalised in the journal.
    void multipartRequestAndFinalisation()
    {
        BulkRun run;
        run.model.mkdir(QStringLiteral("alice"), QStringLiteral("docs"));
        const QByteArray a = "first file\n";
        const QByteArray b = "zweite Datei, mit Umlaut \xc3\xa4\n";
        run.writeLocal(QStringLiteral("a.txt"), a, 1700000001);
        const QString bName = QString::fromUtf8("docs/b \xc3\xa4.txt");
        run.writeLocal(bName, b, 1700000002);

        QVERIFY(run.upload({uploadItem(QStringLiteral("a.txt"), a.size(), 1700000001),
            uploadItem(bName, b.size(), 1700000002)}));
        QCOMPARE(run.jobFinished, QList<SyncFileItem::Status>{SyncFileItem::NoStatus});

        const auto posts = run.bulkPosts();
        QCOMPARE(posts.size(), 1);
        const auto &post = posts.first();
        QVERIFY(post.header("Content-Type").startsWith("multipart/related; boundary="));
        // Parts follow the preparation order, which the checksum threads decide.
        const bool aFirst = post.body.indexOf("a.txt") < post.body.indexOf("docs/");
        const QByteArray checksumType = run.account->capabilities().preferredUploadChecksumType();
        auto part = [&](const QByteArray &data, qint64 mtime, const QString &remote) {
            QList<QPair<QByteArray, QByteArray>> headers{
                {"Content-Length", QByteArray::number(data.size())},
                {"Content-Type", "application/octet-stream"},
                {"FR-Checksum", makeChecksumHeader(checksumType, ComputeChecksum::computeNow(run.local(remote.mid(1)), checksumType))},
                // New files: nothing that appeared on the server meanwhile is replaced.
                {"If-None-Match", "*"},
            };
            // Servers before 32 also want the MD5 of each file.
            if (run.account->bulkUploadNeedsLegacyChecksumHeader()) {
                headers.append({"X-File-MD5", ComputeChecksum::computeNow(run.local(remote.mid(1)), "MD5")});
            }
            headers.append({"X-File-Mtime", QByteArray::number(mtime)});
            headers.append({"X-File-Path", remote.toUtf8()});
            return qMakePair(headers, data);
        };
        const auto partA = part(a, 1700000001, QStringLiteral("/a.txt"));
        const auto partB = part(b, 1700000002, QLatin1Char('/') + bName);
        const QByteArray expected =
            multipartBody(boundaryOf(post), aFirst ? QList{partA, partB} : QList{partB, partA});
        QCOMPARE(post.body, expected);

        QCOMPARE(run.remoteData(QStringLiteral("a.txt")), a);
        QCOMPARE(run.remoteData(bName), b);
        QCOMPARE(run.completed.size(), 2);
        for (const QString &path : {QStringLiteral("a.txt"), bName}) {
            const auto c = run.result(path);
            QCOMPARE(c.status, SyncFileItem::Success);
            const DevServer::Node *node = run.model.node(QStringLiteral("alice"), path);
            QVERIFY(node);
            QCOMPARE(c.item->_etag, node->etag);
            QCOMPARE(c.item->_httpErrorCode, quint16(200));
            SyncJournalFileRecord record;
            QVERIFY(run.journal->getFileRecord(path, &record) && record.isValid());
            QCOMPARE(record._etag, node->etag);
            QVERIFY(!record._fileId.isEmpty());
            QVERIFY(!run.journal->getUploadInfo(path)._valid);
        }
    }

    // A job that goes away right after sending (its run ended or was stopped): the request it
    // handed to the network layer still reads its body when it really starts. The body once
    // lived in the job and was read after it was freed (a crash of the whole program).
    void multiFileRequestOutlivesItsJob()
    {
        BulkRun run;
        const QByteArray data = "sent after the job has gone\n";
        run.writeLocal(QStringLiteral("a.txt"), data, 1700000001);
        std::vector<SingleUploadFileData> parts;
        parts.push_back({data, {{"X-File-Path", "/a.txt"}, {"X-File-Mtime", "1700000001"}}});
        auto *job = new PutMultiFileJob(run.account, run.url(QStringLiteral("/remote.php/dav/bulk")), std::move(parts));
        job->start();
        QPointer<QNetworkReply> reply = job->reply();
        QVERIFY(reply);
        delete job;
        // The request goes on (or is dropped) without touching freed memory.
        QTRY_VERIFY(!reply);
    }

    // Batches are bounded in bytes: the file that crosses the maximum chunk
    // size still belongs to its batch.
    void batchesBoundedByChunkSize_data()
    {
        QTest::addColumn<QList<int>>("sizes");
        QTest::addColumn<qint64>("maxChunk");
        QTest::addColumn<QList<int>>("partsPerRequest");
        QTest::newRow("40 40 40 40 / 100") << QList<int>{40, 40, 40, 40} << qint64(100) << QList<int>{3, 1};
        QTest::newRow("large file first") << QList<int>{150, 10} << qint64(100) << QList<int>{1, 1};
        QTest::newRow("large file behind a small one") << QList<int>{1, 150, 10} << qint64(100) << QList<int>{2, 1};
        QTest::newRow("all fit") << QList<int>{5, 5, 5} << qint64(100) << QList<int>{3};
    }
    void batchesBoundedByChunkSize()
    {
        QFETCH(QList<int>, sizes);
        QFETCH(qint64, maxChunk);
        QFETCH(QList<int>, partsPerRequest);

        // Batches are formed from the sizes discovery reported (in MB here);
        // the files themselves are small, their sizes are read again later.
        BulkRun run;
        run.options.setMaxChunkSize(maxChunk * 1000000);
        QList<SyncFileItemPtr> items;
        for (int i = 0; i < sizes.size(); ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i);
            run.writeLocal(name, randomBytes(sizes[i], i + 1));
            items.append(uploadItem(name, qint64(sizes[i]) * 1000000));
        }
        QVERIFY(run.upload(items));
        QCOMPARE(run.jobFinished, QList<SyncFileItem::Status>{SyncFileItem::NoStatus});

        QList<int> parts;
        for (const auto &post : run.bulkPosts()) {
            parts.append(int(post.body.count("X-File-Path: ")));
        }
        QCOMPARE(parts, partsPerRequest);
        for (int i = 0; i < sizes.size(); ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i);
            QCOMPARE(run.result(name).status, SyncFileItem::Success);
            QCOMPARE(run.completions(name), 1);
            QCOMPARE(run.remoteData(name), randomBytes(sizes[i], i + 1));
        }
    }

    // Whatever goes wrong in the middle of a batch, every item handed to the
    // job is reported exactly once and the job finishes once.
    void everyItemReportedAfterFailures()
    {
        {
            // The server refuses one file (its ETag no longer matches), a
            // second vanished before it could be prepared: the rest still goes.
            BulkRun run;
            run.putRemote(QStringLiteral("stale.txt"), "server copy");
            run.writeLocal(QStringLiteral("ok1.txt"), "one");
            run.writeLocal(QStringLiteral("stale.txt"), "local copy");
            run.writeLocal(QStringLiteral("ok2.txt"), "two");
            QVERIFY(run.upload({uploadItem(QStringLiteral("ok1.txt"), 3),
                uploadItem(QStringLiteral("stale.txt"), 10, 1700000000, LODIX_INSTRUCTION_SYNC, "outdated-etag"),
                uploadItem(QStringLiteral("gone.txt"), 4), uploadItem(QStringLiteral("ok2.txt"), 3)}));
            QCOMPARE(run.jobFinished, QList<SyncFileItem::Status>{SyncFileItem::NormalError});
            QCOMPARE(run.completed.size(), 4);
            QCOMPARE(run.result(QStringLiteral("ok1.txt")).status, SyncFileItem::Success);
            QCOMPARE(run.result(QStringLiteral("ok2.txt")).status, SyncFileItem::Success);
            const auto stale = run.result(QStringLiteral("stale.txt"));
            QCOMPARE(stale.status, SyncFileItem::NormalError);
            QVERIFY2(!stale.error.isEmpty(), qPrintable(stale.error));
            QCOMPARE(stale.item->_httpErrorCode, quint16(412));
            QCOMPARE(run.remoteData(QStringLiteral("stale.txt")), QByteArray("server copy"));
            QCOMPARE(run.journal->getUploadInfo(QStringLiteral("stale.txt"))._errorCount, 1);
            const auto gone = run.result(QStringLiteral("gone.txt"));
            QCOMPARE(gone.status, SyncFileItem::SoftError);
            QVERIFY(gone.error.startsWith(QStringLiteral("File Removed (start upload) ")));
            QVERIFY(run.bulkExclusions.contains(QStringLiteral("stale.txt")));
            QVERIFY(run.propagator->_followUpSyncNeeded);
        }
        {
            // The last file to finish its preparation fails: the prepared
            // files of the batch are still sent.
            BulkRun run;
            run.writeLocal(QStringLiteral("ok.txt"), "ok");
            QVERIFY(run.upload({uploadItem(QStringLiteral("ok.txt"), 2), uploadItem(QStringLiteral("missing.txt"), 2)}));
            QCOMPARE(run.completed.size(), 2);
            QCOMPARE(run.result(QStringLiteral("ok.txt")).status, SyncFileItem::Success);
            QCOMPARE(run.remoteData(QStringLiteral("ok.txt")), QByteArray("ok"));
            QCOMPARE(run.result(QStringLiteral("missing.txt")).status, SyncFileItem::SoftError);
        }
        {
            // One request per file; the first fails as a whole, the second
            // succeeds, and the stop rule ends the job: the two files never
            // taken are reported too, not dropped.
            BulkRun run;
            run.options.setMaxChunkSize(SyncOptions::chunkV2MinChunkSize);
            QList<SyncFileItemPtr> items;
            for (int i = 1; i <= 4; ++i) {
                const QString name = QStringLiteral("n%1.txt").arg(i);
                run.writeLocal(name, "data");
                // Reported larger than a batch may be: one file per request.
                items.append(uploadItem(name, SyncOptions::chunkV2MinChunkSize + 1));
            }
            run.fault("POST", QStringLiteral("/remote.php/dav/bulk"), 500);
            QVERIFY(run.upload(items));
            QCOMPARE(run.jobFinished, QList<SyncFileItem::Status>{SyncFileItem::NormalError});
            QCOMPARE(run.bulkPosts().size(), 2);
            QCOMPARE(run.completed.size(), 4);
            QCOMPARE(run.result(QStringLiteral("n1.txt")).status, SyncFileItem::NormalError);
            QVERIFY(run.result(QStringLiteral("n1.txt")).error.startsWith(QStringLiteral("Network error: ")));
            QCOMPARE(run.result(QStringLiteral("n2.txt")).status, SyncFileItem::Success);
            for (const QString name : {QStringLiteral("n3.txt"), QStringLiteral("n4.txt")}) {
                QCOMPARE(run.result(name).status, SyncFileItem::SoftError);
                QCOMPARE(run.completions(name), 1);
                QCOMPARE(run.remoteData(name), QByteArray("<missing>"));
            }
        }
        {
            // An answer that names no file (a proxy's empty 200): each file
            // gets a failure rather than staying silently unsent.
            BulkRun run;
            run.writeLocal(QStringLiteral("x.txt"), "x");
            run.fault("POST", QStringLiteral("/remote.php/dav/bulk"), 200, -1, 1, {}, "{}");
            QVERIFY(run.upload({uploadItem(QStringLiteral("x.txt"), 1)}));
            QCOMPARE(run.completed.size(), 1);
            QCOMPARE(run.result(QStringLiteral("x.txt")).status, SyncFileItem::NormalError);
            QCOMPARE(run.jobFinished, QList<SyncFileItem::Status>{SyncFileItem::NormalError});
        }
    }

    // A file that is still being written (modified less than 2 s ago) is held
    // back; one with a time far in the future is not.
    void recentlyModifiedFileHeldBack()
    {
        BulkRun run;
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        run.writeLocal(QStringLiteral("fresh.txt"), "fresh", now);
        run.writeLocal(QStringLiteral("future.txt"), "future", now + 20);
        QVERIFY(run.upload({uploadItem(QStringLiteral("fresh.txt"), 5, now), uploadItem(QStringLiteral("future.txt"), 6, now + 20)}));
        QCOMPARE(run.result(QStringLiteral("fresh.txt")).status, SyncFileItem::SoftError);
        QCOMPARE(run.result(QStringLiteral("fresh.txt")).error, QStringLiteral("Local file changed during sync."));
        QVERIFY(run.result(QStringLiteral("fresh.txt")).item->_stillChanging);
        QCOMPARE(run.result(QStringLiteral("future.txt")).status, SyncFileItem::Success);
        QVERIFY(run.propagator->_followUpSyncNeeded);
    }

    // The engine gathers a folder's new online-only files into one placeholder
    // call per folder.
    void onePlaceholderCallPerFolder()
    {
        Run run;
        auto vfs = new RecordingVfs;
        vfs->root = run.localRoot;
        run.options._vfs.reset(vfs);
        QDir().mkpath(run.local(QStringLiteral("A")));
        QDir().mkpath(run.local(QStringLiteral("B")));

        auto dir = [](const QString &path) {
            SyncFileItemPtr i(new SyncFileItem);
            i->_file = path;
            i->_journalPath = path;
            i->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            i->_direction = SyncFileItem::Down;
            i->_type = ItemTypeDirectory;
            i->_etag = "dir";
            i->_fileId = "dir-" + path.toUtf8();
            return i;
        };
        SyncFileItemVector items{dir(QStringLiteral("A")), virtualItem(QStringLiteral("A/1")),
            virtualItem(QStringLiteral("A/2")), dir(QStringLiteral("B")), virtualItem(QStringLiteral("B/3")),
            virtualItem(QStringLiteral("top"))};
        QVERIFY(run.run(items));

        QList<QStringList> calls = vfs->placeholderCalls;
        std::sort(calls.begin(), calls.end());
        QCOMPARE(calls, (QList<QStringList>{{QStringLiteral("A/1"), QStringLiteral("A/2")}, {QStringLiteral("B/3")},
                            {QStringLiteral("top")}}));
        for (const QString path : {QStringLiteral("A/1"), QStringLiteral("A/2"), QStringLiteral("B/3"), QStringLiteral("top")}) {
            QCOMPARE(run.result(path).status, SyncFileItem::Success);
            SyncJournalFileRecord record;
            QVERIFY(run.journal->getFileRecord(path, &record) && record.isValid());
            QCOMPARE(record._etag, "etag-" + path.toUtf8());
        }
    }

    // The placeholder job driven directly: failures still give every item a result.
    void placeholderFailuresReportEveryItem()
    {
        {
            Run run;
            auto vfs = new RecordingVfs;
            vfs->root = run.localRoot;
            vfs->failMetadataFor = QStringLiteral("2");
            run.options._vfs.reset(vfs);
            const auto status = runPlaceholderJob(run, {virtualItem(QStringLiteral("1")), virtualItem(QStringLiteral("2")),
                                                      virtualItem(QStringLiteral("3"))});
            QCOMPARE(status, SyncFileItem::FatalError);
            QCOMPARE(vfs->placeholderCalls.size(), 1);
            QCOMPARE(run.completed.size(), 3);
            QCOMPARE(run.result(QStringLiteral("1")).status, SyncFileItem::Success);
            QCOMPARE(run.result(QStringLiteral("2")).status, SyncFileItem::FatalError);
            QCOMPARE(run.result(QStringLiteral("2")).error, QStringLiteral("Error updating metadata: placeholder is damaged"));
            QCOMPARE(run.result(QStringLiteral("3")).status, SyncFileItem::SoftError);
            QVERIFY(!run.result(QStringLiteral("3")).error.isEmpty());
        }
        {
            Run run;
            auto vfs = new RecordingVfs;
            vfs->root = run.localRoot;
            vfs->failCreate = QStringLiteral("no room");
            run.options._vfs.reset(vfs);
            const auto status = runPlaceholderJob(run, {virtualItem(QStringLiteral("1")), virtualItem(QStringLiteral("2"))});
            QCOMPARE(status, SyncFileItem::NormalError);
            QCOMPARE(run.completed.size(), 2);
            for (const auto &c : run.completed) {
                QCOMPARE(c.status, SyncFileItem::NormalError);
                QVERIFY(c.error.contains(QStringLiteral("no room")));
            }
        }
        {
            Run run;
            auto vfs = new RecordingVfs;
            vfs->root = run.localRoot;
            vfs->lockedFor = QStringLiteral("1");
            run.options._vfs.reset(vfs);
            const auto status = runPlaceholderJob(run, {virtualItem(QStringLiteral("1")), virtualItem(QStringLiteral("2"))});
            QCOMPARE(status, SyncFileItem::SoftError);
            QCOMPARE(run.result(QStringLiteral("1")).error, QStringLiteral("The file 1 is currently in use"));
            QCOMPARE(run.completed.size(), 2);
        }
    }

    // Read-only state of new placeholders from permissions and locks.
    void placeholderReadOnlyState_data()
    {
        QTest::addColumn<QByteArray>("perms");
        QTest::addColumn<int>("lockType"); // -1: not locked
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("writable");
        QTest::newRow("writable") << QByteArray("WDNVR") << -1 << QString() << true;
        QTest::newRow("no W permission") << QByteArray("DNVR") << -1 << QString() << false;
        QTest::newRow("app lock of the user") << QByteArray("WDNVR") << int(SyncFileItemEnums::LockOwnerType::AppLock)
                                              << QStringLiteral("alice") << false;
        QTest::newRow("user lock of the user") << QByteArray("WDNVR") << int(SyncFileItemEnums::LockOwnerType::UserLock)
                                               << QStringLiteral("alice") << true;
        QTest::newRow("token lock of the user") << QByteArray("WDNVR") << int(SyncFileItemEnums::LockOwnerType::TokenLock)
                                                << QStringLiteral("alice") << true;
        QTest::newRow("user lock of another") << QByteArray("WDNVR") << int(SyncFileItemEnums::LockOwnerType::UserLock)
                                              << QStringLiteral("bob") << false;
    }
    void placeholderReadOnlyState()
    {
        QFETCH(QByteArray, perms);
        QFETCH(int, lockType);
        QFETCH(QString, owner);
        QFETCH(bool, writable);
        Run run;
        auto vfs = new RecordingVfs;
        vfs->root = run.localRoot;
        run.options._vfs.reset(vfs);
        auto item = virtualItem(QStringLiteral("p"), perms);
        if (lockType >= 0) {
            item->_locked = SyncFileItemEnums::LockStatus::LockedItem;
            item->editDetails()._lockOwnerType = SyncFileItemEnums::LockOwnerType(lockType);
            item->editDetails()._lockOwnerId = owner;
        }
        QCOMPARE(runPlaceholderJob(run, {item}), SyncFileItem::Success);
        // The owner write bit, not isWritable(): that is always true for root.
        QCOMPARE(QFileInfo(run.local(QStringLiteral("p"))).permission(QFile::WriteOwner), writable);
    }

    // Directories and plain files are not the placeholder job's business.
    void placeholderJobRejectsOtherItems()
    {
        Run run;
        run.options._vfs.reset(new RecordingVfs);
        run.propagator = std::make_unique<FerrowPropagator>(run.account, run.localRoot, QStringLiteral("/"), run.journal.get(), run.bulkExclusions);
        BulkPropagatorDownloadJob job(run.propagator.get(), nullptr);
        auto plain = virtualItem(QStringLiteral("plain"));
        plain->_type = ItemTypeFile;
        auto folder = virtualItem(QStringLiteral("folder"));
        folder->_type = ItemTypeDirectory;
        job.addDownloadItem(plain);
        job.addDownloadItem(folder);
        QCOMPARE(job.itemCount(), 0);
        QVERIFY(!job.scheduleSelfOrChild());
        QCOMPARE(job._state, PropagatorJob::NotYetStarted);
    }

    // A batch of many files: the request's progress is credited to its files
    // without a report for every file at every count (once their square: a
    // batch of 10,000 files took longer than ten minutes), and every file ends
    // credited whole.
    void progressOfALargeBatch()
    {
        BulkRun run;
        constexpr int count = 1000;
        QList<SyncFileItemPtr> items;
        qint64 sizes = 0;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i);
            const int size = i % 7 == 0 ? 0 : 3000 + i;
            run.writeLocal(name, randomBytes(size, i + 1));
            items.append(uploadItem(name, size));
            sizes += size;
        }
        QVERIFY(run.upload(items));
        QCOMPARE(run.bulkPosts().size(), 1);
        qsizetype reports = 0;
        for (const auto &item : items) {
            const auto &counts = run.progressReports.value(item->_file);
            QVERIFY2(!counts.isEmpty(), qPrintable(item->_file));
            QCOMPARE(counts.last(), item->_size);
            QVERIFY(std::is_sorted(counts.begin(), counts.end()));
            reports += counts.size();
            QCOMPARE(run.result(item->_file).status, SyncFileItem::Success);
        }
        // Each file once whole, and at most once per count of the request
        // while the count is inside it.
        QVERIFY2(reports < 2 * count, qPrintable(QString::number(reports)));
        QVERIFY(sizes > 2000000);
    }

    // A batch holds each file open only while its part of the request is read: a batch of more
    // files than the program may have open at once goes up whole. (Every file of a batch was
    // opened before its request was built: under the usual limit of 1,024 descriptors, a batch
    // of 3,000 small files failed two thirds of them.)
    void batchOfMoreFilesThanMayBeOpenAtOnce()
    {
        BulkRun run;
        constexpr int count = 300;
        QList<SyncFileItemPtr> items;
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            run.writeLocal(name, "file " + QByteArray::number(i));
            items.append(uploadItem(name, 5 + QByteArray::number(i).size()));
        }
        // What is open now (the server, its connections, the journal) and some room to spare:
        // far fewer than the batch's files.
        const qsizetype openNow = QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::AllEntries | QDir::System).size();
        rlimit previous{};
        QCOMPARE(getrlimit(RLIMIT_NOFILE, &previous), 0);
        rlimit lowered = previous;
        lowered.rlim_cur = rlim_t(openNow + 100);
        QVERIFY(lowered.rlim_cur < rlim_t(count));
        QCOMPARE(setrlimit(RLIMIT_NOFILE, &lowered), 0);
        const auto restore = qScopeGuard([&] { setrlimit(RLIMIT_NOFILE, &previous); });

        QVERIFY(run.upload(items));
        QCOMPARE(run.jobFinished, QList<SyncFileItem::Status>{SyncFileItem::NoStatus});
        QCOMPARE(run.bulkPosts().size(), 1);
        for (int i = 0; i < count; ++i) {
            const QString name = QStringLiteral("f%1.txt").arg(i);
            const auto c = run.result(name);
            QVERIFY2(c.status == SyncFileItem::Success, qPrintable(name + QLatin1Char(' ') + c.error));
            QCOMPARE(run.remoteData(name), "file " + QByteArray::number(i));
        }
    }

private:
    static SyncFileItem::Status runPlaceholderJob(Run &run, const QList<SyncFileItemPtr> &items)
    {
        run.propagator = std::make_unique<FerrowPropagator>(run.account, run.localRoot, QStringLiteral("/"), run.journal.get(), run.bulkExclusions);
        run.propagator->setSyncOptions(run.options);
        QObject::connect(run.propagator.get(), &FerrowPropagator::itemCompleted, run.propagator.get(),
            [&run](const SyncFileItemPtr &item, ErrorCategory) {
                run.completed.append({item->destination(), item->_status, item->details()._errorString, item});
            });
        BulkPropagatorDownloadJob job(run.propagator.get(), nullptr);
        for (const auto &item : items) {
            job.addDownloadItem(item);
        }
        QList<SyncFileItem::Status> statuses;
        QObject::connect(&job, &PropagatorJob::finished, &job, [&](SyncFileItem::Status s) { statuses.append(s); });
        job.scheduleSelfOrChild();
        [&] { QCOMPARE(statuses.size(), 1); }();
        [&] { QCOMPARE(job._state, PropagatorJob::Finished); }();
        return statuses.value(0, SyncFileItem::NoStatus);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestBulkTransfers)
#include "test_bulk_transfers.moc"
