// The metadata handler against the development server: the whole exchange of a
// metadata write (listing, fetch, lock with the counter, store or update with
// token and signature, unlock), the lock kept for the caller, a stale lock lifted
// by the next lock, nested folders reading their top-level folder first, API
// version 1, and failures that reach the caller: a refused lock, a refused
// upload, and metadata that could not be written, which is never uploaded.

#include "testutils/e2efolderfixture.h"
#include "testutils/testmain.h"

#include "libsync/e2e/clientsideencryptionjobs.h"
#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/e2e/encryptionhelper.h"

#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace E2eFolderTest;

namespace {

using Handler = EncryptedFolderMetadataHandler;
using Signal = QList<QVariant>;

struct Run
{
    std::unique_ptr<Handler> handler;
    QList<Signal> events; // "fetch"/"upload"/"unlocked" with their arguments

    Run(Fixture &f, const QString &path, const QString &topLevel = QString())
        : handler(new Handler(f.account, path, QString(), &f.journal, topLevel.isEmpty() ? path : topLevel))
    {
        QObject::connect(handler.get(), &Handler::fetchFinished, [this](int code, const QString &message) {
            events.append({QStringLiteral("fetch"), code, message});
        });
        QObject::connect(handler.get(), &Handler::uploadFinished, [this](int code, const QString &message) {
            events.append({QStringLiteral("upload"), code, message});
        });
        QObject::connect(handler.get(), &Handler::folderUnlocked, [this](const QByteArray &id, int status) {
            events.append({QStringLiteral("unlocked"), status, QString::fromLatin1(id)});
        });
    }

    bool waitFor(const QString &kind)
    {
        const auto seen = [&] {
            return std::any_of(events.cbegin(), events.cend(), [&](const Signal &s) { return s.first().toString() == kind; });
        };
        QElapsedTimer timer;
        timer.start();
        while (!seen() && timer.elapsed() < 20000)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        return seen();
    }

    Signal last() const { return events.isEmpty() ? Signal() : events.last(); }

    Signal fetch(Handler::FetchMode mode)
    {
        events.clear();
        handler->fetchMetadata(mode);
        waitFor(QStringLiteral("fetch"));
        return last();
    }

    Signal upload(Handler::UploadMode mode)
    {
        events.clear();
        handler->uploadMetadata(mode);
        waitFor(QStringLiteral("upload"));
        return last();
    }
};

Signal sig(const QString &kind, int code, const QString &text = QString())
{
    return {kind, code, text};
}

FolderMetadata::EncryptedFile entry(const QString &name)
{
    FolderMetadata::EncryptedFile f;
    f.originalFilename = name;
    f.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
    f.mimetype = "text/plain";
    f.encryptionKey = EncryptionHelper::generateRandom(16);
    f.initializationVector = EncryptionHelper::generateRandom(16);
    f.authenticationTag = EncryptionHelper::generateRandom(16);
    return f;
}

}

class TestEncryptedFolderMetadataHandler : public QObject
{
    Q_OBJECT

private slots:
    // A new encrypted folder: no metadata yet, so the first write creates it
    // (POST); the next run reads it and updates it (PUT) with the next counter.
    void firstAndSecondWrite()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));

        Run first(f, QStringLiteral("enc"));
        QCOMPARE(first.fetch(Handler::FetchMode::AllowEmptyMetadata), sig(QStringLiteral("fetch"), 200));
        QCOMPARE(first.handler->folderId(), id);
        auto metadata = first.handler->folderMetadata();
        QVERIFY(metadata && metadata->isRootEncryptedFolder());
        QVERIFY(metadata->addEncryptedFile(entry(QStringLiteral("one.txt"))));
        QCOMPARE(first.upload(Handler::UploadMode::DoNotKeepLock), sig(QStringLiteral("upload"), 200));
        QCOMPARE(first.events.first(), (Signal{QStringLiteral("unlocked"), 200, QString::fromLatin1(id)}));
        QCOMPARE(f.apiCalls(), (QStringList{QStringLiteral("PROPFIND"), QStringLiteral("GET meta-data"), QStringLiteral("POST lock"),
                                   QStringLiteral("POST meta-data"), QStringLiteral("DELETE lock")}));
        QCOMPARE(f.lastRequest("POST", QStringLiteral("lock")).header("X-BV-E2EE-COUNTER"), QByteArray("1"));
        const auto store = f.lastRequest("POST", QStringLiteral("meta-data"));
        QVERIFY(!store.header("e2e-token").isEmpty());
        QCOMPARE(store.header("X-BV-E2EE-SIGNATURE"), metadata->metadataSignature());
        QVERIFY(!first.handler->isFolderLocked());
        QVERIFY(f.journal.e2EeLockedFolders().isEmpty());
        QCOMPARE(f.api.counter(id), quint64(1));

        // What the server holds is a signed version 2 document with our entry.
        QVERIFY(!f.api.signature(id).isEmpty());
        f.server.clearRequests();
        Run second(f, QStringLiteral("enc"));
        QCOMPARE(second.fetch(Handler::FetchMode::NonEmptyMetadata), sig(QStringLiteral("fetch"), 200));
        auto read = second.handler->folderMetadata();
        QCOMPARE(read->existingMetadataVersion(), FolderMetadata::Version2_0);
        QCOMPARE(read->files().size(), 1);
        QCOMPARE(read->files().first().originalFilename, QStringLiteral("one.txt"));
        QVERIFY(read->addEncryptedFile(entry(QStringLiteral("two.txt"))));
        QCOMPARE(second.upload(Handler::UploadMode::DoNotKeepLock), sig(QStringLiteral("upload"), 200));
        QVERIFY(f.apiCalls().contains(QStringLiteral("PUT meta-data")));
        QCOMPARE(f.lastRequest("POST", QStringLiteral("lock")).header("X-BV-E2EE-COUNTER"), QByteArray("2"));
        QCOMPARE(f.api.counter(id), quint64(2));
    }

    void fetchFailures()
    {
        Fixture f;
        f.makeFolder(QStringLiteral("enc"));
        Run run(f, QStringLiteral("enc"));
        QCOMPARE(run.fetch(Handler::FetchMode::NonEmptyMetadata), sig(QStringLiteral("fetch"), 404, QStringLiteral("Error fetching metadata.")));

        f.server.addFault({"GET", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*"), 500});
        QCOMPARE(run.fetch(Handler::FetchMode::AllowEmptyMetadata), sig(QStringLiteral("fetch"), 500, QStringLiteral("Error fetching metadata.")));
        f.server.clearFaults();

        // Metadata that does not verify.
        const QByteArray id = run.handler->folderId();
        f.api.setMetadata(id, R"({"metadata":{},"users":[{"userId":"alice"}],"version":"2.0"})", "c2ln");
        QCOMPARE(run.fetch(Handler::FetchMode::NonEmptyMetadata), sig(QStringLiteral("fetch"), -1, QStringLiteral("Error parsing or decrypting metadata.")));

        // A reply 200 without a document is not taken for a folder without metadata.
        f.server.addFault({"GET", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*"), 200, "{\"ocs\":{\"data\":[]}}"});
        QCOMPARE(run.fetch(Handler::FetchMode::AllowEmptyMetadata), sig(QStringLiteral("fetch"), -1, QStringLiteral("Error parsing or decrypting metadata.")));
        f.server.clearFaults();

        // A folder the server does not list.
        Run missing(f, QStringLiteral("nowhere"));
        QCOMPARE(missing.fetch(Handler::FetchMode::AllowEmptyMetadata).at(1).toInt(), 404);
    }

    // With KeepLock the token stays with the caller (and wrapped in the journal)
    // until unlockFolder; a second unlock while one runs is only logged.
    void keepLockUntilTheCallerUnlocks()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        Run run(f, QStringLiteral("enc"));
        QCOMPARE(run.fetch(Handler::FetchMode::AllowEmptyMetadata).at(1).toInt(), 200);
        QCOMPARE(run.upload(Handler::UploadMode::KeepLock), sig(QStringLiteral("upload"), 200));
        QVERIFY(run.handler->isFolderLocked());
        QCOMPARE(run.handler->folderToken(), f.api.lockToken(id));
        QCOMPARE(f.journal.e2EeLockedFolders().size(), 1);

        run.events.clear();
        run.handler->unlockFolder(Handler::UnlockFolderWithResult::Success);
        QVERIFY(run.handler->isUnlockRunning());
        run.handler->unlockFolder(Handler::UnlockFolderWithResult::Success);
        QVERIFY(run.waitFor(QStringLiteral("unlocked")));
        QCOMPARE(run.events, (QList<Signal>{{QStringLiteral("unlocked"), 200, QString::fromLatin1(id)}}));
        QVERIFY(!run.handler->isFolderLocked());
        QVERIFY(f.api.lockToken(id).isEmpty());
        QVERIFY(f.journal.e2EeLockedFolders().isEmpty());

        // Not locked any more: answered at once with 204.
        run.events.clear();
        run.handler->unlockFolder(Handler::UnlockFolderWithResult::Success);
        QCOMPARE(run.events, (QList<Signal>{{QStringLiteral("unlocked"), 204, QString::fromLatin1(id)}}));
    }

    // A run that ended while holding the lock leaves the wrapped token in the
    // journal; the next write lifts that lock (rolling back) and goes on.
    void staleLockIsLiftedByTheNextRun()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        {
            Run created(f, QStringLiteral("enc"));
            QCOMPARE(created.fetch(Handler::FetchMode::AllowEmptyMetadata).at(1).toInt(), 200);
            QVERIFY(created.handler->folderMetadata()->addEncryptedFile(entry(QStringLiteral("before.txt"))));
            QCOMPARE(created.upload(Handler::UploadMode::DoNotKeepLock).at(1).toInt(), 200);
        }
        const QByteArray committed = f.api.metadata(id);
        {
            Run crashed(f, QStringLiteral("enc"));
            QCOMPARE(crashed.fetch(Handler::FetchMode::NonEmptyMetadata).at(1).toInt(), 200);
            QVERIFY(crashed.handler->folderMetadata()->addEncryptedFile(entry(QStringLiteral("half-done.txt"))));
            QCOMPARE(crashed.upload(Handler::UploadMode::KeepLock).at(1).toInt(), 200);
        }
        QVERIFY(f.api.metadata(id) != committed);
        const QByteArray staleToken = f.api.lockToken(id);
        QVERIFY(!staleToken.isEmpty());
        QCOMPARE(f.journal.e2EeLockedFolders().size(), 1);

        f.server.clearRequests();
        Run next(f, QStringLiteral("enc"));
        QCOMPARE(next.fetch(Handler::FetchMode::NonEmptyMetadata).at(1).toInt(), 200);
        QVERIFY(next.handler->folderMetadata()->addEncryptedFile(entry(QStringLiteral("after.txt"))));
        QCOMPARE(next.upload(Handler::UploadMode::DoNotKeepLock), sig(QStringLiteral("upload"), 200));
        QCOMPARE(f.apiCalls(), (QStringList{QStringLiteral("PROPFIND"), QStringLiteral("GET meta-data"), QStringLiteral("DELETE lock"),
                                   QStringLiteral("POST lock"), QStringLiteral("PUT meta-data"), QStringLiteral("DELETE lock")}));
        QCOMPARE(f.server.requests("DELETE").first().header("e2e-token"), staleToken);
        QVERIFY(f.journal.e2EeLockedFolders().isEmpty());
        QVERIFY(f.api.lockToken(id).isEmpty());
        QCOMPARE(f.api.counter(id), quint64(3));
    }

    void uploadFailuresReachTheCaller()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        Run run(f, QStringLiteral("enc"));
        QCOMPARE(run.fetch(Handler::FetchMode::AllowEmptyMetadata).at(1).toInt(), 200);

        // Locked by another client: the caller of the upload hears of it.
        const QByteArray otherToken = f.api.lockAsOtherClient(id);
        QCOMPARE(run.upload(Handler::UploadMode::DoNotKeepLock), sig(QStringLiteral("upload"), 423, QStringLiteral("Error locking folder.")));
        QVERIFY(!run.handler->isFolderLocked());

        // The store is refused while we hold the lock: unlocked first, then the failure.
        {
            auto unlock = new UnlockEncryptFolderApiJob(f.account, id, otherToken, nullptr);
            QSignalSpy done(unlock, &UnlockEncryptFolderApiJob::done);
            unlock->start();
            QVERIFY(NetworkJobTest::waitFor(done));
        }
        f.server.addFault({"POST", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*"), 409});
        QCOMPARE(run.upload(Handler::UploadMode::DoNotKeepLock), sig(QStringLiteral("upload"), 409, QStringLiteral("Failed to upload metadata")));
        QCOMPARE(run.events.first(), (Signal{QStringLiteral("unlocked"), 200, QString::fromLatin1(id)}));
        QVERIFY(f.api.lockToken(id).isEmpty());
    }

    // Metadata that cannot be written is never sent: the server keeps what it had.
    void emptyMetadataIsNeverUploaded()
    {
        Fixture f;
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        // A nested folder without the top-level key writes nothing.
        QSharedPointer<FolderMetadata> keyless(new FolderMetadata(f.account, QString(), FolderMetadata::FolderType::Nested));
        QVERIFY(waitForSetup(*keyless));
        QVERIFY(keyless->isValid());
        QVERIFY(keyless->encryptedMetadata().isEmpty());

        Run run(f, QStringLiteral("enc"));
        run.handler->setPrefetchedMetadataAndId(keyless, id);
        QVERIFY(run.handler->isNewMetadataCreated());
        QCOMPARE(run.upload(Handler::UploadMode::DoNotKeepLock), sig(QStringLiteral("upload"), -1, QStringLiteral("Failed to upload metadata")));
        QVERIFY(!f.apiCalls().contains(QStringLiteral("POST meta-data")));
        QVERIFY(!f.apiCalls().contains(QStringLiteral("PUT meta-data")));
        QVERIFY(f.api.metadata(id).isEmpty());
        QVERIFY(f.api.lockToken(id).isEmpty());
    }

    // A nested folder: the handler reads the top-level folder first for its key
    // and trusted certificates, then the nested document.
    void nestedFolderReadsItsTopLevelFolderFirst()
    {
        Fixture f;
        f.makeFolder(QStringLiteral("top"));
        const QByteArray nestedId = f.makeFolder(QStringLiteral("top/4f2a"));
        Run top(f, QStringLiteral("top"));
        QCOMPARE(top.fetch(Handler::FetchMode::AllowEmptyMetadata).at(1).toInt(), 200);
        QCOMPARE(top.upload(Handler::UploadMode::DoNotKeepLock).at(1).toInt(), 200);

        Run nested(f, QStringLiteral("top/4f2a"), QStringLiteral("top"));
        QCOMPARE(nested.fetch(Handler::FetchMode::AllowEmptyMetadata), sig(QStringLiteral("fetch"), 200));
        auto metadata = nested.handler->folderMetadata();
        QVERIFY(!metadata->isRootEncryptedFolder());
        QCOMPARE(metadata->binaryMetadataKeyForEncryption(), top.handler->folderMetadata()->binaryMetadataKeyForEncryption());
        QVERIFY(metadata->addEncryptedFile(entry(QStringLiteral("deep.txt"))));
        QCOMPARE(nested.upload(Handler::UploadMode::DoNotKeepLock).at(1).toInt(), 200);
        QVERIFY(!f.api.signature(nestedId).isEmpty());

        Run again(f, QStringLiteral("top/4f2a"), QStringLiteral("top"));
        QCOMPARE(again.fetch(Handler::FetchMode::NonEmptyMetadata).at(1).toInt(), 200);
        QCOMPARE(again.handler->folderMetadata()->files().first().originalFilename, QStringLiteral("deep.txt"));

        // A nested document that lost its signature is refused.
        f.api.setMetadata(nestedId, f.api.metadata(nestedId));
        QCOMPARE(again.fetch(Handler::FetchMode::NonEmptyMetadata).at(1).toInt(), -1);
    }

    // API version 1: the v1 paths, no counter, a legacy document; the journal
    // marks the folder as signed and a legacy document is then refused.
    void apiVersionOneAndKnownVersionTwo()
    {
        Fixture f(QStringLiteral("1.2"));
        const QByteArray id = f.makeFolder(QStringLiteral("enc"));
        Run run(f, QStringLiteral("enc"));
        QCOMPARE(run.fetch(Handler::FetchMode::AllowEmptyMetadata).at(1).toInt(), 200);
        QVERIFY(run.handler->folderMetadata()->addEncryptedFile(entry(QStringLiteral("legacy.txt"))));
        QCOMPARE(run.upload(Handler::UploadMode::DoNotKeepLock).at(1).toInt(), 200);
        for (const auto &request : f.server.requests()) {
            QVERIFY(request.method == "PROPFIND" || request.path.contains(QStringLiteral("/api/v1/")));
            QVERIFY(request.header("X-BV-E2EE-COUNTER").isEmpty());
            QVERIFY(!request.query.contains("e2e-token"));
        }
        QCOMPARE(FolderMetadata::setupVersionFromExistingMetadata(envelope(f.api.metadata(id))), FolderMetadata::Version1_2);

        Run reread(f, QStringLiteral("enc"));
        QCOMPARE(reread.fetch(Handler::FetchMode::NonEmptyMetadata).at(1).toInt(), 200);

        SyncJournalFileRecord record;
        record._path = "enc";
        record._type = ItemTypeDirectory;
        record._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        QVERIFY(bool(f.journal.setFileRecord(record)));
        Run downgraded(f, QStringLiteral("enc"));
        QCOMPARE(downgraded.fetch(Handler::FetchMode::NonEmptyMetadata).at(1).toInt(), -1);
    }
};

HALVIK_TEST_MAIN(TestEncryptedFolderMetadataHandler)
#include "test_encrypted_folder_metadata_handler.moc"
