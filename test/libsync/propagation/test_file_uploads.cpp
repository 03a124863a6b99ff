// Uploads run through the propagator against the development server over
// loopback HTTP: one PUT with the common headers, numbered chunks, chunks in
// an upload folder with an adaptive chunk size, each resumed after a dropped
// connection; asynchronous assembly with polling; the file-age rule; the
// error cases.

#include "testutils/testmain.h"
#include "testutils/transferfixture.h"

#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/propagation/propagateupload.h"
#include "libsync/propagation/seenfile.h"

#include "platform/fileapi.h"
#include "platform/handleapi.h"

#include <QtCore/QScopeGuard>
#include <QtCore/QSemaphore>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;
using namespace TransferTest;

namespace {
const QString davPrefix = QStringLiteral("/remote.php/dav/files/alice/");
const QString uploadsPrefix = QStringLiteral("/remote.php/dav/uploads/alice/");

// The X-Request-ID of every PUT the manager finishes (answered or cut).
QObject *watchPuts(QNetworkAccessManager *manager, QList<QByteArray> *ids)
{
    auto *context = new QObject(manager);
    QObject::connect(manager, &QNetworkAccessManager::finished, context, [ids](QNetworkReply *reply) {
        if (reply->operation() == QNetworkAccessManager::PutOperation) {
            ids->append(reply->request().rawHeader("X-Request-ID"));
        }
    });
    return context;
}

// Holds back the answer to the first chunk the server takes. The fault is set once the upload
// folder is made, so that no request before the chunks is held. Disconnect the result after the run.
QMetaObject::Connection holdFirstChunkAnswer(DevServer::Server &server)
{
    const DevServer::Fault hold = DevServer::Fault::heldBack("PUT", uploadsPrefix + QLatin1Char('*'));
    return QObject::connect(&server, &DevServer::Server::requestHandled, &server,
        [&server, hold](const QByteArray &method, const QString &path) {
            if (method == "MKCOL" && path.startsWith(uploadsPrefix)) {
                server.addFault(hold);
            }
        });
}

// Releases the answers the server holds back once the file's checksum, computed beside its
// chunks, is in the upload info: the tests that cut chunks mean to cut them after it, which
// otherwise depends on whether the chunks or the hashing go faster on the machine.
std::unique_ptr<QTimer> releaseHeldOnceChecksumKnown(Run &r, const QString &file)
{
    auto timer = std::make_unique<QTimer>();
    timer->setInterval(5);
    QObject::connect(timer.get(), &QTimer::timeout, &r.server, [&r, file] {
        if (r.server.heldReplyCount() > 0 && !r.journal->getUploadInfo(file)._contentChecksum.isEmpty()) {
            r.server.releaseAllHeld();
        }
    });
    timer->start();
    return timer;
}
}

namespace {
bool changedLongerAgoThanATick(const QString &path)
{
    FileNow now;
    const qint64 nowNs = QDateTime::currentMSecsSinceEpoch() * 1000000;
    return fileNowAt(path, &now) && nowNs - now.changeTimeNs > 2 * qint64(SyncOptions::fileTimeTick().count());
}

// Keeps the threads that hash files busy until released: the hash of a file that is computed
// beside its chunks is not done while the upload runs.
class HashesHeldBack
{
public:
    HashesHeldBack()
    {
        QThreadPool::globalInstance()->setMaxThreadCount(1);
        QThreadPool::globalInstance()->start([this] { _gate.acquire(); });
    }
    ~HashesHeldBack() { release(); }
    void release()
    {
        if (_held) {
            _held = false;
            _gate.release();
            QThreadPool::globalInstance()->setMaxThreadCount(_threads);
        }
    }

private:
    QSemaphore _gate;
    const int _threads = QThreadPool::globalInstance()->maxThreadCount();
    bool _held = true;
};
}

class TestFileUploads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("TZ", "UTC");
        qputenv("FERROW_PARALLEL_CHUNK", "0");
    }

    void singlePutCarriesTheCommonHeaders()
    {
        Run r;
        const QByteArray data = randomBytes(50000, 31);
        r.model.mkdir(QStringLiteral("alice"), QStringLiteral("dir"));
        r.writeLocal(QStringLiteral("dir/new.bin"), data, 1650000000);
        QVERIFY(r.run({uploadItem(QStringLiteral("dir/new.bin"), data.size(), 1650000000)}));
        const Completed c = r.result(QStringLiteral("dir/new.bin"));
        QCOMPARE(int(c.status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("dir/new.bin")), data);
        const DevServer::Node *n = r.model.node(QStringLiteral("alice"), QStringLiteral("dir/new.bin"));
        QCOMPARE(n->mtime, qint64(1650000000));

        const auto puts = r.requestsTo("PUT", QStringLiteral("dir/new.bin"));
        QCOMPARE(puts.size(), 1);
        const auto &put = puts.first();
        QCOMPARE(put.path, davPrefix + QStringLiteral("dir/new.bin"));
        QCOMPARE(put.header("Content-Type"), QByteArray("application/octet-stream"));
        QCOMPARE(put.header("X-FR-Mtime"), QByteArray("1650000000"));
        QCOMPARE(put.header("FR-Total-Length"), QByteArray::number(data.size()));
        QCOMPARE(put.header("FR-Chunk-Size"), QByteArray::number(r.options._initialChunkSize));
        QCOMPARE(put.header("FR-Checksum"), sha1Header(data));
        QVERIFY(put.header("If-Match").isEmpty()); // a new file
        QVERIFY(put.header("FR-Chunked").isEmpty());

        SyncJournalFileRecord rec;
        QVERIFY(r.journal->getFileRecord(QStringLiteral("dir/new.bin"), &rec));
        QCOMPARE(rec._etag, n->etag);
        QCOMPARE(rec._fileId, r.model.formatFileId(n->fileId).toUtf8());
        QCOMPARE(rec._checksumHeader, sha1Header(data));
        QVERIFY(!r.journal->getUploadInfo(QStringLiteral("dir/new.bin"))._valid);
    }

    void updateSendsIfMatchAndConflictHeaders()
    {
        Run r;
        DevServer::Node *n = r.putRemote(QStringLiteral("c.txt"), "old");
        const QByteArray etag = n->etag;
        r.writeLocal(QStringLiteral("c.txt"), "new content");
        ConflictRecord rec;
        rec.path = "c.txt";
        rec.baseFileId = "base-id";
        rec.baseEtag = "base-etag";
        rec.baseModtime = -1;
        r.journal->setConflictRecord(rec);
        QVERIFY(r.run({uploadItem(QStringLiteral("c.txt"), 11, 1700000000, LODIX_INSTRUCTION_SYNC, etag)}));
        QCOMPARE(int(r.result(QStringLiteral("c.txt")).status), int(SyncFileItem::Success));
        const auto put = r.requestsTo("PUT", QStringLiteral("c.txt")).first();
        QCOMPARE(put.header("If-Match"), '"' + etag + '"');
        QCOMPARE(put.header("FR-Conflict"), QByteArray("1"));
        QCOMPARE(put.header("FR-ConflictBaseFileId"), QByteArray("base-id"));
        QCOMPARE(put.header("FR-ConflictBaseEtag"), QByteArray("base-etag"));
        QVERIFY(put.header("FR-ConflictBaseMtime").isEmpty());
        QVERIFY(put.header("FR-ConflictInitialBasePath").isEmpty());
        QCOMPARE(r.remoteData(QStringLiteral("c.txt")), QByteArray("new content"));
    }

    void numberedChunksResumeAfterADroppedConnection()
    {
        Run r;
        r.setCapability(QStringLiteral("dav"), QStringLiteral("chunking"), QString()); // no upload folders
        r.options._initialChunkSize = 100000;
        const QByteArray data = randomBytes(350000, 32);
        r.writeLocal(QStringLiteral("v1.bin"), data);
        // The answer to the third chunk is cut off.
        // (The network layer sends a request again when its connection breaks
        // before the answer: every attempt is cut.)
        r.faultOnNth("PUT", davPrefix + QStringLiteral("v1.bin-chunking-"), 3, 0, 20, 5);
        QVERIFY(r.run({uploadItem(QStringLiteral("v1.bin"), data.size())}));
        QVERIFY(r.result(QStringLiteral("v1.bin")).status != SyncFileItem::Success);
        const auto info = r.journal->getUploadInfo(QStringLiteral("v1.bin"));
        QVERIFY(info._valid);
        QVERIFY(info._transferid != 0);
        QCOMPARE(info._chunk, 2);

        auto firstRun = r.requestsTo("PUT", QStringLiteral("v1.bin-chunking-"));
        // Attempts the network layer repeated on its own count once.
        for (int i = firstRun.size() - 1; i > 0; --i) {
            if (firstRun[i].path == firstRun[i - 1].path) {
                firstRun.removeAt(i);
            }
        }
        QCOMPARE(firstRun.size(), 3);
        for (const auto &put : firstRun) {
            QCOMPARE(put.header("FR-Chunked"), QByteArray("1"));
            QCOMPARE(put.header("FR-Total-Length"), QByteArray("350000"));
            QCOMPARE(put.header("FR-Chunk-Size"), QByteArray("100000"));
        }
        QVERIFY(firstRun[0].path.endsWith(QStringLiteral("-4-0")));
        QVERIFY(firstRun[2].path.endsWith(QStringLiteral("-4-2")));
        QVERIFY(firstRun[0].header("FR-Checksum").isEmpty());

        // Two failures counted before: the resumed upload reports them until
        // its first chunk is through, and none after it wrote the entry anew.
        auto counted = info;
        counted._errorCount = 2;
        QVERIFY(r.journal->setUploadInfo(QStringLiteral("v1.bin"), counted));

        r.server.clearRequests();
        r.server.clearFaults();
        QVERIFY(r.run({uploadItem(QStringLiteral("v1.bin"), data.size())}));
        QCOMPARE(int(r.result(QStringLiteral("v1.bin")).status), int(SyncFileItem::Success));
        QList<int> counts;
        for (const auto &report : std::as_const(r.retryCounts)) {
            if (report.first == QStringLiteral("v1.bin") && (counts.isEmpty() || counts.last() != report.second))
                counts.append(report.second);
        }
        QCOMPARE(counts, (QList<int>{2, 0}));
        const auto secondRun = r.requestsTo("PUT", QStringLiteral("v1.bin-chunking-"));
        QCOMPARE(secondRun.size(), 2);
        QVERIFY(secondRun[0].path.endsWith(QStringLiteral("-4-2")));
        QVERIFY(secondRun[1].path.endsWith(QStringLiteral("-4-3")));
        QCOMPARE(secondRun[1].header("FR-Checksum"), sha1Header(data));
        QCOMPARE(r.remoteData(QStringLiteral("v1.bin")), data);
        QVERIFY(!r.journal->getUploadInfo(QStringLiteral("v1.bin"))._valid);
    }

    void etagOnAChunkThatLeavesChunksOpenDoesNotFinish()
    {
        Run r;
        r.setCapability(QStringLiteral("dav"), QStringLiteral("chunking"), QString());
        r.options._initialChunkSize = 1000;
        const QByteArray data = randomBytes(2500, 33);
        r.writeLocal(QStringLiteral("e.bin"), data);
        // Something on the way answers the first chunk with an ETag without storing it.
        r.fault("PUT", davPrefix + QStringLiteral("e.bin-chunking-*"), 201, -1, 1, {{"ETag", "\"proxy\""}});
        QVERIFY(r.run({uploadItem(QStringLiteral("e.bin"), data.size())}));
        const Completed c = r.result(QStringLiteral("e.bin"));
        // The remaining chunks were sent; the server never had the whole file, and that is what the item says.
        QCOMPARE(r.requestsTo("PUT", QStringLiteral("e.bin-chunking-")).size(), 3);
        QCOMPARE(int(c.status), int(SyncFileItem::NormalError));
        QCOMPARE(c.error, QStringLiteral("The server did not acknowledge the last chunk. (No e-tag was present)"));
        QVERIFY(!r.model.node(QStringLiteral("alice"), QStringLiteral("e.bin")));
        SyncJournalFileRecord rec;
        r.journal->getFileRecord(QStringLiteral("e.bin"), &rec);
        QVERIFY(!rec.isValid());
    }

    void uploadFolderWithAdaptiveChunkSize()
    {
        Run r;
        // One chunk at a time: the size of the next follows the measured rate.
        r.setCapability(QStringLiteral("dav"), QStringLiteral("chunkingParallelUploadDisabled"), true);
        r.options._initialChunkSize = 1000000;
        const QByteArray data = randomBytes(3500000, 34);
        r.writeLocal(QStringLiteral("ng.bin"), data, 1660000000);
        QVERIFY(r.run({uploadItem(QStringLiteral("ng.bin"), data.size(), 1660000000)}));
        QCOMPARE(int(r.result(QStringLiteral("ng.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("ng.bin")), data);
        QCOMPARE(r.model.node(QStringLiteral("alice"), QStringLiteral("ng.bin"))->mtime, qint64(1660000000));

        const auto mkcols = r.requestsTo("MKCOL", uploadsPrefix);
        QCOMPARE(mkcols.size(), 1);
        QCOMPARE(mkcols.first().header("FR-Total-Length"), QByteArray("3500000"));
        QVERIFY(mkcols.first().header("Destination").endsWith("/remote.php/dav/files/alice/ng.bin"));
        const auto puts = r.requestsTo("PUT", uploadsPrefix);
        // A fast first chunk moves the size up: the second one carries the rest.
        QCOMPARE(puts.size(), 2);
        QVERIFY(puts[0].path.endsWith(QStringLiteral("/00001")));
        QVERIFY(puts[1].path.endsWith(QStringLiteral("/00002")));
        QCOMPARE(puts[0].body.size(), 1000000);
        QCOMPARE(puts[1].header("FR-Chunk-Offset"), QByteArray("1000000"));
        QVERIFY(puts[0].header("X-FR-Mtime").isEmpty());
        const auto moves = r.requestsTo("MOVE", uploadsPrefix);
        QCOMPARE(moves.size(), 1);
        QVERIFY(moves.first().path.endsWith(QStringLiteral("/.file")));
        QCOMPARE(moves.first().header("FR-Checksum"), sha1Header(data));
        QCOMPARE(moves.first().header("X-FR-Mtime"), QByteArray("1660000000"));
        // A new file replaces nothing that appeared on the server meanwhile.
        QCOMPARE(moves.first().header("Overwrite"), QByteArray("F"));
        QVERIFY(r.propagator->_currentChunkSize > 1000000);
        QVERIFY(!r.journal->getUploadInfo(QStringLiteral("ng.bin"))._valid);
    }

    void uploadFolderResumesAfterADroppedConnection()
    {
        Run r;
        r.setCapability(QStringLiteral("dav"), QStringLiteral("chunkingParallelUploadDisabled"), true);
        r.options._initialChunkSize = 1000000;
        r.options._targetChunkUploadDuration = std::chrono::milliseconds(0); // fixed chunks
        const QByteArray data = randomBytes(3500000, 35);
        r.writeLocal(QStringLiteral("r.bin"), data);
        r.faultOnNth("PUT", uploadsPrefix, 3, 0, 20, 5, true);
        auto release = releaseHeldOnceChecksumKnown(r, QStringLiteral("r.bin"));
        QVERIFY(r.run({uploadItem(QStringLiteral("r.bin"), data.size())}));
        release.reset();
        QVERIFY(r.result(QStringLiteral("r.bin")).status != SyncFileItem::Success);
        QVERIFY(r.journal->getUploadInfo(QStringLiteral("r.bin"))._valid);

        r.server.clearRequests();
        r.server.clearFaults();
        QVERIFY(r.run({uploadItem(QStringLiteral("r.bin"), data.size())}));
        QCOMPARE(int(r.result(QStringLiteral("r.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("r.bin")), data);
        // The listing found chunks 1 to 3 (the third was stored before its answer was lost).
        QCOMPARE(r.requestsTo("PROPFIND", uploadsPrefix).size(), 1);
        QVERIFY(r.requestsTo("MKCOL", uploadsPrefix).isEmpty());
        const auto puts = r.requestsTo("PUT", uploadsPrefix);
        QCOMPARE(puts.size(), 1);
        QVERIFY(puts.first().path.endsWith(QStringLiteral("/00004")));
        QCOMPARE(puts.first().header("FR-Chunk-Offset"), QByteArray("3000000"));
    }

    // A run that ended (killed, or cut off from the server) before it had hashed the file beside
    // its chunks left no checksum that vouches for the chunks on the server. The file, not written
    // since the upload began, vouches for them: the next run goes on after them. It starts over
    // for a file written since (same size and time, other bytes), and for an upload folder the
    // server no longer has.
    void uploadFolderResumesBeforeItsChecksumIsKnown_data()
    {
        QTest::addColumn<QString>("meanwhile");
        QTest::addColumn<bool>("resumes");
        QTest::newRow("file as it was") << QString() << true;
        QTest::newRow("file written since, same size and time") << QStringLiteral("write") << false;
        QTest::newRow("upload folder lost on the server") << QStringLiteral("lose folder") << false;
    }
    void uploadFolderResumesBeforeItsChecksumIsKnown()
    {
        QFETCH(QString, meanwhile);
        QFETCH(bool, resumes);
        Run r;
        r.setCapability(QStringLiteral("dav"), QStringLiteral("chunkingParallelUploadDisabled"), true);
        r.options._initialChunkSize = 1000000;
        r.options._targetChunkUploadDuration = std::chrono::milliseconds(0); // fixed chunks
        QByteArray data = randomBytes(3500000, 39);
        r.writeLocal(QStringLiteral("k.bin"), data, 1650000000);
        // As a file saved a while ago: a change to it now would show in its times.
        QTRY_VERIFY(changedLongerAgoThanATick(r.local(QStringLiteral("k.bin"))));
        // The third chunk is stored, its answer (and every one after) lost: the item fails.
        r.faultOnNth("PUT", uploadsPrefix, 3, 0, 20, 5);
        HashesHeldBack hashes;
        QVERIFY(r.run({uploadItem(QStringLiteral("k.bin"), data.size(), 1650000000)}));
        QVERIFY(r.result(QStringLiteral("k.bin")).status != SyncFileItem::Success);
        const auto first = r.journal->getUploadInfo(QStringLiteral("k.bin"));
        QVERIFY(first._valid);
        QVERIFY(first._contentChecksum.isEmpty());
        hashes.release();

        r.server.clearRequests();
        r.server.clearFaults();
        if (meanwhile == QLatin1String("write")) {
            data[10] = char(data[10] ^ 0x55);
            r.writeLocal(QStringLiteral("k.bin"), data, 1650000000);
        } else if (meanwhile == QLatin1String("lose folder")) {
            r.fault("PROPFIND", uploadsPrefix + QStringLiteral("%1").arg(first._transferid), 404);
        }
        QVERIFY(r.run({uploadItem(QStringLiteral("k.bin"), data.size(), 1650000000)}));
        QCOMPARE(int(r.result(QStringLiteral("k.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("k.bin")), data);
        QVERIFY(!r.journal->getUploadInfo(QStringLiteral("k.bin"))._valid);
        const auto mkcols = r.requestsTo("MKCOL", uploadsPrefix);
        if (resumes) {
            QVERIFY(mkcols.isEmpty());
            const auto puts = r.requestsTo("PUT", uploadsPrefix);
            QCOMPARE(puts.size(), 1);
            QCOMPARE(puts.first().path, uploadsPrefix + QStringLiteral("%1/00004").arg(first._transferid));
            QCOMPARE(puts.first().header("FR-Chunk-Offset"), QByteArray("3000000"));
        } else {
            QCOMPARE(mkcols.size(), 1);
            QVERIFY(!mkcols.first().path.endsWith(QStringLiteral("/%1").arg(first._transferid)));
            QCOMPARE(r.requestsTo("PUT", mkcols.first().path + QLatin1Char('/')).size(), 4);
        }
    }

    // New credentials while a chunk is on its way take the account's old access
    // manager, and the chunk's reply, away: the item ends at once with an error
    // a later run retries, and that run completes the upload from its folder.
    void chunkCutByNewCredentialsEndsTheItemAtOnce_data()
    {
        QTest::addColumn<bool>("sideBySide");
        QTest::newRow("one chunk at a time") << false;
        QTest::newRow("chunks side by side") << true;
    }

    void chunkCutByNewCredentialsEndsTheItemAtOnce()
    {
        QFETCH(bool, sideBySide);
        Run r;
        if (sideBySide) {
            r.setCapability(QStringLiteral("files"), QStringLiteral("chunked_upload"), QVariantMap{{QStringLiteral("max_parallel_count"), 3}});
        } else {
            r.setCapability(QStringLiteral("dav"), QStringLiteral("chunkingParallelUploadDisabled"), true);
        }
        r.options._initialChunkSize = 1000000;
        r.options._targetChunkUploadDuration = std::chrono::milliseconds(0);
        const QByteArray data = randomBytes(3500000, 38);
        r.writeLocal(QStringLiteral("c.bin"), data);
        const auto holder = holdFirstChunkAnswer(r.server);
        QTimer replace;
        replace.setInterval(5);
        QObject::connect(&replace, &QTimer::timeout, &r.server, [&] {
            // Chunks are only reused once their content's checksum is on record (it is
            // computed while the first chunk travels), so the cut waits for it.
            if (r.server.heldReplyCount() > 0 && !r.journal->getUploadInfo(QStringLiteral("c.bin"))._contentChecksum.isEmpty()) {
                replace.stop();
                r.account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret")));
            }
        });
        replace.start();
        QVERIFY(r.run({uploadItem(QStringLiteral("c.bin"), data.size())}));
        QVERIFY(!replace.isActive());
        const Completed first = r.result(QStringLiteral("c.bin"));
        QCOMPARE(int(first.status), int(SyncFileItem::NormalError));
        QCOMPARE(first.error, QStringLiteral("The connection to the server was set up anew (for example after signing in again) while the request ran; it was stopped and will be sent again."));
        QVERIFY(r.journal->getUploadInfo(QStringLiteral("c.bin"))._valid);
        // No pause before the retry: no answer of the server failed.
        QVERIFY(!r.journal->errorBlacklistEntry(QStringLiteral("c.bin")).isValid());
        QVERIFY(r.requestsTo("MOVE", uploadsPrefix).isEmpty());
        QObject::disconnect(holder);
        r.server.releaseAllHeld();

        r.server.clearRequests();
        r.server.clearFaults();
        QVERIFY(r.run({uploadItem(QStringLiteral("c.bin"), data.size())}));
        QCOMPARE(int(r.result(QStringLiteral("c.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("c.bin")), data);
        QVERIFY(r.requestsTo("MKCOL", uploadsPrefix).isEmpty());
        QVERIFY(!r.journal->getUploadInfo(QStringLiteral("c.bin"))._valid);
    }

    // A chunk of 1 MiB or more goes on a transfer lane, which reads the file itself and so is not
    // metered. An upload limit switched on while such a chunk runs leaves that chunk unmetered
    // (it ends within the chunk size, and chunks are sized to take about a minute); every later
    // chunk is metered on the account's manager, and the file arrives whole.
    void limitSwitchedOnDuringALaneChunkMetersTheNextChunks()
    {
        Run r;
        r.setCapability(QStringLiteral("dav"), QStringLiteral("chunkingParallelUploadDisabled"), true);
        r.options._initialChunkSize = 1200000;
        r.options._targetChunkUploadDuration = std::chrono::milliseconds(0);
        const QByteArray data = randomBytes(3500000, 41);
        r.writeLocal(QStringLiteral("l.bin"), data);
        QList<QByteArray> onAccountsManager;
        watchPuts(r.account->networkAccessManager(), &onAccountsManager);
        const auto holder = holdFirstChunkAnswer(r.server);
        constexpr qint32 limitBytesPerSecond = 4000000;
        QTimer limit;
        limit.setInterval(5);
        QObject::connect(&limit, &QTimer::timeout, &r.server, [&] {
            if (r.server.heldReplyCount() > 0) {
                limit.stop();
                r.propagator->_uploadRateLimit = limitBytesPerSecond;
                r.propagator->_bandwidth->switchingTimerExpired(); // the limits are read again
                r.server.releaseAllHeld();
            }
        });
        limit.start();
        QVERIFY(r.run({uploadItem(QStringLiteral("l.bin"), data.size())}));
        QObject::disconnect(holder);
        QVERIFY(!limit.isActive());
        QCOMPARE(int(r.result(QStringLiteral("l.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("l.bin")), data);
        const auto puts = r.requestsTo("PUT", uploadsPrefix);
        QCOMPARE(puts.size(), 3);
        // The first chunk ran on a lane; the two after the limit on the account's manager.
        QCOMPARE(onAccountsManager.size(), 2);
        QVERIFY(!onAccountsManager.contains(puts.first().header("X-Request-ID")));
    }

    void uploadFolderSendsChunksSideBySide()
    {
        Run r;
        // The server takes three chunks at once, none above 800,000 bytes.
        QVariantMap chunked{{QStringLiteral("max_size"), 800000}, {QStringLiteral("max_parallel_count"), 3}};
        r.setCapability(QStringLiteral("files"), QStringLiteral("chunked_upload"), chunked);
        r.options._initialChunkSize = 1000000;
        const QByteArray data = randomBytes(3500000, 37);
        r.writeLocal(QStringLiteral("p.bin"), data);
        // From the third chunk on connections drop (resent ones too): the item fails.
        r.faultOnNth("PUT", uploadsPrefix, 3, 0, 20, 50, true);
        auto release = releaseHeldOnceChecksumKnown(r, QStringLiteral("p.bin"));
        QVERIFY(r.run({uploadItem(QStringLiteral("p.bin"), data.size())}));
        release.reset();
        QVERIFY(r.result(QStringLiteral("p.bin")).status != SyncFileItem::Success);
        const auto first = r.requestsTo("PUT", uploadsPrefix);
        QVERIFY(first.size() >= 3);
        for (const auto &put : first) {
            QVERIFY(put.header("FR-Chunk-Offset").toLongLong() % 800000 == 0);
        }
        // The checksum computed beside the chunks makes the chunks on the server reusable.
        const auto info = r.journal->getUploadInfo(QStringLiteral("p.bin"));
        QVERIFY(info._valid);
        QCOMPARE(info._contentChecksum, sha1Header(data));
        QVERIFY(r.requestsTo("MOVE", uploadsPrefix).isEmpty());

        r.server.clearRequests();
        r.server.clearFaults();
        QList<QByteArray> sentIds;
        watchPuts(r.account->networkAccessManager(), &sentIds);
        QVERIFY(r.run({uploadItem(QStringLiteral("p.bin"), data.size())}));
        QCOMPARE(int(r.result(QStringLiteral("p.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("p.bin")), data);
        // Resumed after the chunks in a row that the server holds (those whose answers were
        // lost are there too), not from the start: fewer than the five chunks of the file.
        QCOMPARE(r.requestsTo("PROPFIND", uploadsPrefix).size(), 1);
        QVERIFY(r.requestsTo("MKCOL", uploadsPrefix).isEmpty());
        // A chunk of the first run cut by its end may still reach the server
        // meanwhile: the chunks of this run are those it sent.
        QList<DevServer::RecordedRequest> puts;
        for (const auto &put : r.requestsTo("PUT", uploadsPrefix)) {
            if (sentIds.contains(put.header("X-Request-ID"))) {
                puts.append(put);
            }
        }
        QCOMPARE(puts.size(), sentIds.size());
        QVERIFY(puts.size() < 5);
        for (const auto &put : puts) {
            QVERIFY(put.header("FR-Chunk-Offset").toLongLong() >= 1600000);
            QVERIFY(put.body.size() <= 800000);
        }
        const auto moves = r.requestsTo("MOVE", uploadsPrefix);
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().header("FR-Checksum"), sha1Header(data));
        QVERIFY(!r.journal->getUploadInfo(QStringLiteral("p.bin"))._valid);
    }

    void uploadFolderIsNotReusedForOtherContent()
    {
        Run r;
        r.options._initialChunkSize = 1000000;
        r.options._targetChunkUploadDuration = std::chrono::milliseconds(0);
        const QByteArray first = randomBytes(2500000, 36);
        r.writeLocal(QStringLiteral("s.bin"), first);
        r.faultOnNth("PUT", uploadsPrefix, 2, 500);
        QVERIFY(r.run({uploadItem(QStringLiteral("s.bin"), first.size())}));
        const uint oldTransfer = r.journal->getUploadInfo(QStringLiteral("s.bin"))._transferid;
        QVERIFY(oldTransfer != 0);

        // Same size and time, other bytes.
        QByteArray second = first;
        second[10] = char(second[10] ^ 0x55);
        r.writeLocal(QStringLiteral("s.bin"), second);
        r.server.clearRequests();
        QVERIFY(r.run({uploadItem(QStringLiteral("s.bin"), second.size())}));
        QCOMPARE(int(r.result(QStringLiteral("s.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("s.bin")), second);
        QVERIFY(r.requestsTo("PROPFIND", uploadsPrefix).isEmpty());
        QCOMPARE(r.requestsTo("DELETE", uploadsPrefix + QStringLiteral("%1").arg(oldTransfer)).size(), 1);
        const auto mkcols = r.requestsTo("MKCOL", uploadsPrefix);
        QCOMPARE(mkcols.size(), 1);
        // Every chunk goes into the new folder. The first run's cancelled
        // chunk may reach the server only now: it names the old folder.
        QVERIFY(!mkcols.first().path.endsWith(QStringLiteral("/%1").arg(oldTransfer)));
        QCOMPARE(r.requestsTo("PUT", mkcols.first().path + QLatin1Char('/')).size(), 3);
    }

    void asynchronousAssemblyIsPolled_data()
    {
        QTest::addColumn<bool>("uploadFolder");
        QTest::newRow("single PUT") << false;
        QTest::newRow("upload folder") << true;
    }

    void asynchronousAssemblyIsPolled()
    {
        QFETCH(bool, uploadFolder);
        Run r;
        r.server.setAsyncUploads(true, 0);
        r.options._initialChunkSize = uploadFolder ? 1000000 : 100000000;
        const QByteArray data = randomBytes(1500000, 37);
        r.writeLocal(QStringLiteral("p.bin"), data);
        QVERIFY(r.run({uploadItem(QStringLiteral("p.bin"), data.size())}));
        const Completed c = r.result(QStringLiteral("p.bin"));
        QCOMPARE(int(c.status), int(SyncFileItem::Success));
        const DevServer::Node *n = r.model.node(QStringLiteral("alice"), QStringLiteral("p.bin"));
        QCOMPARE(c.item->_etag, n->etag);
        QCOMPARE(c.item->_fileId, r.model.formatFileId(n->fileId).toUtf8());
        QCOMPARE(r.requestsTo("GET", QStringLiteral("/remote.php/dav/job-status/alice/")).size(), 1);
        QVERIFY(r.journal->getPollInfos().isEmpty());
        SyncJournalFileRecord rec;
        QVERIFY(r.journal->getFileRecord(QStringLiteral("p.bin"), &rec));
        QCOMPARE(rec._etag, n->etag);
    }

    void fileAgeRule_data()
    {
        QTest::addColumn<qint64>("offsetSeconds");
        QTest::addColumn<bool>("uploaded");
        QTest::newRow("now") << qint64(0) << false;
        QTest::newRow("3 s ago") << qint64(-3) << true;
        // Whole seconds and a busy machine: keep clear of the 10 s edge.
        QTest::newRow("5 s ahead") << qint64(5) << false;
        QTest::newRow("30 s ahead") << qint64(30) << true;
    }

    void fileAgeRule()
    {
        QFETCH(qint64, offsetSeconds);
        QFETCH(bool, uploaded);
        Run r;
        const qint64 mtime = QDateTime::currentSecsSinceEpoch() + offsetSeconds;
        r.writeLocal(QStringLiteral("young.txt"), "fresh", mtime);
        QVERIFY(r.run({uploadItem(QStringLiteral("young.txt"), 5, mtime)}));
        const Completed c = r.result(QStringLiteral("young.txt"));
        QCOMPARE(bool(c.item->_stillChanging), !uploaded);
        if (uploaded) {
            QCOMPARE(int(c.status), int(SyncFileItem::Success));
        } else {
            QCOMPARE(int(c.status), int(SyncFileItem::SoftError));
            QCOMPARE(c.error, QStringLiteral("Local file changed during sync."));
            QVERIFY(r.propagator->_followUpSyncNeeded);
            QVERIFY(r.requestsTo("PUT", QStringLiteral("young.txt")).isEmpty());
        }
    }

    // A file that grows while its chunks go up is left for a later run as one
    // still being written, however often that happens: never an error item,
    // never held back, and a later run is asked for each time.
    void fileGrowingWhileItsChunksGoUpWaitsForALaterRun()
    {
        Run r;
        r.setCapability(QStringLiteral("dav"), QStringLiteral("chunkingParallelUploadDisabled"), true);
        r.options._initialChunkSize = 1000000;
        r.options._targetChunkUploadDuration = std::chrono::milliseconds(0);
        QByteArray data = randomBytes(2500000, 41);
        for (int run = 0; run < 2; ++run) {
            const qint64 mtime = 1650000000 + run;
            r.writeLocal(QStringLiteral("g.bin"), data, mtime);
            const auto holder = holdFirstChunkAnswer(r.server);
            QTimer grow;
            grow.setInterval(5);
            QObject::connect(&grow, &QTimer::timeout, &r.server, [&] {
                if (r.server.heldReplyCount() > 0) {
                    grow.stop();
                    r.writeLocal(QStringLiteral("g.bin"), data + "and more", mtime + 10);
                    r.server.releaseAllHeld();
                }
            });
            grow.start();
            QVERIFY(r.run({uploadItem(QStringLiteral("g.bin"), data.size(), mtime)}));
            QObject::disconnect(holder);
            r.server.releaseAllHeld();
            r.server.clearFaults();
            QVERIFY(!grow.isActive());
            const Completed c = r.result(QStringLiteral("g.bin"));
            QCOMPARE(int(c.status), int(SyncFileItem::SoftError));
            QCOMPARE(c.error, QStringLiteral("Local file changed during sync."));
            QVERIFY(c.item->_stillChanging);
            QVERIFY(r.propagator->_followUpSyncNeeded);
            QVERIFY(!r.journal->errorBlacklistEntry(QStringLiteral("g.bin")).isValid());
            data += "and more";
        }
    }

    // A small file is read once, for its checksum and its request. A change
    // made while the request is out is still found when the answer comes: the
    // upload stands with the bytes that were read (the checksum sent is theirs),
    // the journal keeps the size and time they had, and a further run follows.
    void smallFileChangedWhileItsRequestRuns_data()
    {
        QTest::addColumn<QByteArray>("changedTo"); // empty: the file is removed
        QTest::addColumn<qint64>("changedMtime");
        QTest::newRow("same size, other time") << QByteArray("second content!") << qint64(1650000100);
        QTest::newRow("cut short") << QByteArray("sec") << qint64(1650000000);
        QTest::newRow("removed") << QByteArray() << qint64(0);
    }
    void smallFileChangedWhileItsRequestRuns()
    {
        QFETCH(QByteArray, changedTo);
        QFETCH(qint64, changedMtime);
        Run r;
        const QByteArray data = "first content!!";
        r.writeLocal(QStringLiteral("note.txt"), data, 1650000000);
        r.server.addFault(DevServer::Fault::heldBack("PUT", davPrefix + QStringLiteral("note.txt")));
        QTimer changer;
        QObject::connect(&changer, &QTimer::timeout, &changer, [&] {
            if (r.server.heldReplyCount() == 0) {
                return;
            }
            changer.stop();
            if (changedTo.isEmpty()) {
                QFile::remove(r.local(QStringLiteral("note.txt")));
            } else {
                r.writeLocal(QStringLiteral("note.txt"), changedTo, changedMtime);
            }
            r.server.releaseAllHeld();
        });
        changer.start(5);
        QVERIFY(r.run({uploadItem(QStringLiteral("note.txt"), data.size(), 1650000000)}));
        QVERIFY(!changer.isActive());

        QCOMPARE(int(r.result(QStringLiteral("note.txt")).status), int(SyncFileItem::Success));
        QVERIFY(r.propagator->_followUpSyncNeeded);
        QCOMPARE(r.remoteData(QStringLiteral("note.txt")), data);
        const auto puts = r.requestsTo("PUT", QStringLiteral("note.txt"));
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts.first().header("FR-Checksum"), sha1Header(data));
        SyncJournalFileRecord rec;
        QVERIFY(r.journal->getFileRecord(QStringLiteral("note.txt"), &rec) && rec.isValid());
        QCOMPARE(rec._fileSize, qint64(data.size()));
        QCOMPARE(rec._modtime, qint64(1650000000));
        QCOMPARE(rec._checksumHeader, sha1Header(data));
    }

    // A file another program holds a lock on is not sent, whether it was read
    // for its checksum or its checksum came from discovery; a file another
    // program only holds open (sharing it) is, with the bytes read.
    void fileLockedByAnotherProgram_data()
    {
        QTest::addColumn<bool>("locked");
        QTest::addColumn<bool>("checksumKnown");
        QTest::newRow("locked, read for its checksum") << true << false;
        QTest::newRow("locked, checksum known") << true << true;
        QTest::newRow("held open, read for its checksum") << false << false;
    }
    void fileLockedByAnotherProgram()
    {
        QFETCH(bool, locked);
        QFETCH(bool, checksumKnown);
        Run r;
        const QByteArray data = "a locked document";
        r.writeLocal(QStringLiteral("doc.txt"), data, 1650000000);
        // Writable: its lock shuts every other handle out.
        const HANDLE other = CreateFileW(reinterpret_cast<LPCWSTR>(r.local(QStringLiteral("doc.txt")).utf16()),
            GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(other != INVALID_HANDLE_VALUE);
        const auto closeOther = qScopeGuard([other] { CloseHandle(other); });
        if (locked)
            QVERIFY(LockFile(other, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF));
        auto item = uploadItem(QStringLiteral("doc.txt"), data.size(), 1650000000);
        if (checksumKnown)
            item->_checksumHeader = sha1Header(data);
        QVERIFY(r.run({item}));

        const Completed c = r.result(QStringLiteral("doc.txt"));
        if (locked) {
            QCOMPARE(int(c.status), int(SyncFileItem::FileLocked));
            QVERIFY(r.requestsTo("PUT", QStringLiteral("doc.txt")).isEmpty());
        } else {
            QCOMPARE(int(c.status), int(SyncFileItem::Success));
            QCOMPARE(r.remoteData(QStringLiteral("doc.txt")), data);
            QCOMPARE(r.requestsTo("PUT", QStringLiteral("doc.txt")).first().header("FR-Checksum"), sha1Header(data));
        }
    }

    // A file that grew after discovery sized it is read and sent whole, with
    // the checksum of what was sent.
    void fileGrownSinceDiscoveryIsSentWhole_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("still small") << 3000;
        QTest::newRow("no longer small") << 70000;
    }
    void fileGrownSinceDiscoveryIsSentWhole()
    {
        QFETCH(int, size);
        Run r;
        const QByteArray data = randomBytes(size, 7);
        r.writeLocal(QStringLiteral("grown.bin"), data, 1650000000);
        QVERIFY(r.run({uploadItem(QStringLiteral("grown.bin"), 5, 1650000000)}));
        QCOMPARE(int(r.result(QStringLiteral("grown.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.remoteData(QStringLiteral("grown.bin")), data);
        const auto puts = r.requestsTo("PUT", QStringLiteral("grown.bin"));
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts.first().header("FR-Checksum"), sha1Header(data));
    }

    void errorAnswers_data()
    {
        QTest::addColumn<bool>("uploadFolder");
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("status");
        QTest::addColumn<DevServer::HeaderList>("headers");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("itemStatus");
        QTest::addColumn<QString>("error");

        const QByteArray invalidPath = "<?xml version=\"1.0\"?><d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">"
                                       "<s:exception>Brimvale\\DAV\\Exception\\InvalidPath</s:exception>"
                                       "<s:message>bad name</s:message></d:error>";
        QTest::newRow("507") << false << QByteArray("PUT") << 507 << DevServer::HeaderList{} << QByteArray() << int(SyncFileItem::DetailError)
                             << QStringLiteral("Upload of 2 KB exceeds the quota for the folder");
        QTest::newRow("invalid path") << false << QByteArray("PUT") << 400 << DevServer::HeaderList{{"Content-Type", "application/xml"}}
                                      << invalidPath << int(SyncFileItem::FileNameInvalidOnServer)
                                      << QStringLiteral("The server refused the name: bad name"); // the server's reason, passed on
        QTest::newRow("202 without location") << false << QByteArray("PUT") << 202 << DevServer::HeaderList{} << QByteArray()
                                              << int(SyncFileItem::NormalError) << QStringLiteral("Poll URL missing");
        QTest::newRow("no etag") << false << QByteArray("PUT") << 201 << DevServer::HeaderList{} << QByteArray() << int(SyncFileItem::NormalError)
                                 << QStringLiteral("The server did not acknowledge the last chunk. (No e-tag was present)");
        QTest::newRow("move without file id") << true << QByteArray("MOVE") << 201 << DevServer::HeaderList{{"ETag", "\"x\""}} << QByteArray()
                                              << int(SyncFileItem::NormalError) << QStringLiteral("Missing File ID from server");
        QTest::newRow("move without etag") << true << QByteArray("MOVE") << 204 << DevServer::HeaderList{{"FR-FileID", "00001"}}
                                           << QByteArray() << int(SyncFileItem::NormalError)
                                           << QStringLiteral("File is not accessible on the server.");
        QTest::newRow("move 200") << true << QByteArray("MOVE") << 200 << DevServer::HeaderList{} << QByteArray()
                                  << int(SyncFileItem::NormalError) << QStringLiteral("Unexpected return code from server (200)");
        QTest::newRow("move 202 without location") << true << QByteArray("MOVE") << 202 << DevServer::HeaderList{} << QByteArray()
                                                   << int(SyncFileItem::NormalError) << QStringLiteral("Poll URL missing");
        QTest::newRow("mkcol 403") << true << QByteArray("MKCOL") << 403 << DevServer::HeaderList{} << QByteArray()
                                   << int(SyncFileItem::NormalError) << QString();
    }

    void errorAnswers()
    {
        QFETCH(bool, uploadFolder);
        QFETCH(QByteArray, method);
        QFETCH(int, status);
        QFETCH(DevServer::HeaderList, headers);
        QFETCH(QByteArray, body);
        QFETCH(int, itemStatus);
        QFETCH(QString, error);
        Run r;
        r.options._initialChunkSize = uploadFolder ? 1000 : 100000000;
        const QByteArray data = randomBytes(2048, 38);
        r.writeLocal(QStringLiteral("f.bin"), data);
        r.fault(method, uploadFolder ? uploadsPrefix + QStringLiteral("*") : davPrefix + QStringLiteral("f.bin"), status, -1, 1, headers, body);
        QVERIFY(r.run({uploadItem(QStringLiteral("f.bin"), data.size())}));
        const Completed c = r.result(QStringLiteral("f.bin"));
        QCOMPARE(int(c.status), itemStatus);
        if (!error.isEmpty()) {
            QCOMPARE(c.error, error);
        }
        if (status == 507) {
            QCOMPARE(r.propagator->_folderQuotaGuess.value(QStringLiteral(".")), qint64(2047));
            // The next attempt of the same run does not even try.
        }
    }
};

HALVIK_TEST_GUILESS_MAIN(TestFileUploads)
#include "test_file_uploads.moc"
