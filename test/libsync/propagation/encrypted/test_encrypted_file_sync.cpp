// Whole sync runs into and out of an end-to-end encrypted folder against the
// development server: what an upload sends, what the server then holds (only
// ciphertext under a random name, signed version 2 metadata), what a download
// writes, and how the folder lock and its journal record follow the server.

#include "testutils/syncfixture.h"
#include "testutils/e2efolderfixture.h"

#include "devserver/e2ehandlers.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/e2e/foldermetadata.h"

#include <QtTest/QtTest>

using namespace FRW;
using namespace SyncTest;

namespace {

struct EncryptedSync : SyncFixture
{
    DevServer::EndToEndEncryptionApi api{&server};
    QByteArray folderId;

    explicit EncryptedSync(Transport transport = Transport::InProcess, const QString &apiVersion = QStringLiteral("2.0"))
        : SyncFixture(transport)
    {
        auto caps = server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap();
        caps.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), apiVersion}});
        account->setCapabilities(caps);
        E2eFolderTest::useIdentity(account->e2e(), QStringLiteral("alice"));
    }

    // A top-level encrypted folder on the server, still without metadata.
    void makeEncryptedFolder(const QString &path)
    {
        DevServer::Node *node = nullptr;
        QVERIFY(model.mkdir(user, path, &node).ok());
        QVERIFY(node);
        node->isEncrypted = true;
        folderId = QByteArray::number(node->fileId);
    }

    // The folder's metadata as the server stores it, read as a client reads it.
    QSharedPointer<FolderMetadata> storedMetadata(const QByteArray &signature)
    {
        QSharedPointer<FolderMetadata> metadata(new FolderMetadata(account, QString(), E2eFolderTest::envelope(api.metadata(folderId)),
            RootEncryptedFolderInfo::makeDefault(), signature, FolderMetadata::FolderType::Root));
        E2eFolderTest::waitForSetup(*metadata);
        return metadata;
    }

    FolderMetadata::EncryptedFile entry(const QString &name)
    {
        const auto metadata = storedMetadata(api.signature(folderId));
        for (const auto &file : metadata->files()) {
            if (file.originalFilename == name)
                return file;
        }
        return {};
    }

    // Starts over with a new local folder and journal: a second device of the same user.
    void newDevice(const QString &name)
    {
        engine.reset();
        journal = std::make_unique<FRW::SyncJournalDb>(tempDir.path() + QStringLiteral("/.sync_") + name + QStringLiteral(".db"));
        localPath = tempDir.path() + QLatin1Char('/') + name + QLatin1Char('/');
        QDir().mkpath(localPath);
        makeEngine();
    }

    // The requests of the run, "METHOD resource" for the encryption API, "METHOD path" for WebDAV.
    QStringList calls() const
    {
        QStringList result;
        for (const auto &r : server.requests()) {
            const int at = r.path.indexOf(QStringLiteral("/end_to_end_encryption/api/"));
            if (at >= 0) {
                const QString rest = r.path.mid(at + int(qstrlen("/end_to_end_encryption/api/")) + 3);
                result.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + rest.section(QLatin1Char('/'), 0, 0));
            } else if (r.method != "PROPFIND" && r.path.contains(QStringLiteral("/remote.php/dav/files/"))) {
                result.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path.section(QStringLiteral("/files/alice/"), 1));
            }
        }
        return result;
    }

    // What changed something or moved file content in the run.
    QStringList transfers() const
    {
        static const QList<QByteArray> writing{"PUT", "POST", "DELETE", "MOVE", "MKCOL"};
        QStringList result;
        for (const auto &r : server.requests()) {
            if (writing.contains(r.method) || (r.method == "GET" && r.path.contains(QStringLiteral("/remote.php/dav/files/"))))
                result.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path);
        }
        return result;
    }
};

QByteArray decrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &cipherText)
{
    QTemporaryDir dir;
    QFile input(dir.filePath(QStringLiteral("in")));
    if (!input.open(QIODevice::WriteOnly) || input.write(cipherText) != cipherText.size())
        return {};
    input.close();
    QFile output(dir.filePath(QStringLiteral("out")));
    if (!EncryptionHelper::fileDecryption(key, iv, &input, &output))
        return {};
    output.close();
    return output.open(QIODevice::ReadOnly) ? output.readAll() : QByteArray();
}

// Files of a local folder, hidden ones included.
QStringList entriesOf(const QString &path)
{
    return QDir(path).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

}

class TestEncryptedFileSync : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }

    void uploadSendsOnlyCiphertextUnderTheFolderLock_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }

    void uploadSendsOnlyCiphertextUnderTheFolderLock()
    {
        QFETCH(Transport, transport);
        EncryptedSync f(transport);
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        QVERIFY(f.localExists(QStringLiteral("Secret")));

        const QByteArray content = "the plans for the garden, in clear";
        f.localWrite(QStringLiteral("Secret/plans.txt"), content);
        f.server.clearRequests();
        QVERIFY(f.sync());
        const auto item = f.completed(QStringLiteral("Secret/plans.txt"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::Success);

        // The order of the road: metadata, lock, store, the object, unlock.
        const auto entry = f.entry(QStringLiteral("plans.txt"));
        QVERIFY(!entry.encryptedFilename.isEmpty());
        const QString object = QStringLiteral("Secret/") + entry.encryptedFilename;
        const QStringList expected{QStringLiteral("GET meta-data"), QStringLiteral("POST lock"), QStringLiteral("POST meta-data"),
            QStringLiteral("PUT ") + object, QStringLiteral("DELETE lock")};
        QStringList calls = f.calls();
        // Discovery may have read the metadata before; the upload's own read comes right before the lock.
        const int lockAt = int(calls.indexOf(QStringLiteral("POST lock")));
        QVERIFY(lockAt >= 1);
        QCOMPARE(calls.mid(lockAt - 1), expected);
        const auto before = calls.mid(0, lockAt - 1);
        QCOMPARE(before.count(QStringLiteral("GET meta-data")), before.size());

        const auto lock = f.server.requests("POST").first();
        QCOMPARE(lock.header("X-BV-E2EE-COUNTER"), QByteArray("1"));
        const auto put = f.server.requests("PUT").last();
        const QByteArray token = put.header("e2e-token");
        QVERIFY(!token.isEmpty());
        const auto store = f.server.requests("POST").last();
        QCOMPARE(store.header("e2e-token"), token);
        QVERIFY(!store.header("X-BV-E2EE-SIGNATURE").isEmpty());
        for (const auto &r : f.server.requests()) {
            QVERIFY2(!r.path.toUtf8().contains(token) && !r.query.contains(token), qPrintable(r.path));
            QVERIFY(!r.path.contains(QStringLiteral("plans.txt")));
            QVERIFY(!r.body.contains(content));
        }

        // What the server keeps: the ciphertext under the random name, decryptable with the entry.
        QVERIFY(!f.serverExists(QStringLiteral("Secret/plans.txt")));
        const QByteArray stored = f.serverData(object);
        QCOMPARE(stored.size(), content.size() + 16);
        QCOMPARE(stored.right(16), entry.authenticationTag);
        QCOMPARE(decrypt(entry.encryptionKey, entry.initializationVector, stored), content);
        QCOMPARE(entry.mimetype, QByteArray("text/plain"));

        // Signed version 2 metadata; a changed signature is refused.
        const auto metadata = f.storedMetadata(f.api.signature(f.folderId));
        QVERIFY(metadata->isValid());
        QCOMPARE(metadata->existingMetadataVersion(), FolderMetadata::Version2_0);
        QCOMPARE(f.api.counter(f.folderId), quint64(1));
        QByteArray forged = QByteArray::fromBase64(f.api.signature(f.folderId));
        forged[forged.size() - 1] = char(forged.at(forged.size() - 1) ^ 0x01);
        QVERIFY(!f.storedMetadata(forged.toBase64())->isValid());

        // The lock is gone on both sides, the journal knows the object name, nothing is left in the temp folder.
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/plans.txt"), &record));
        QCOMPARE(record.e2eMangledName(), object);
        QVERIFY(!QFile::exists(QDir::tempPath() + QLatin1Char('/') + entry.encryptedFilename));

        // A second run has nothing to do.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY2(f.transfers().isEmpty(), qPrintable(f.transfers().join(QLatin1Char(','))));
        QCOMPARE(f.localData(QStringLiteral("Secret/plans.txt")), content);
    }

    void changedFileKeepsItsObjectAndKeyWithAFreshVector()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "first");
        QVERIFY(f.sync());
        const auto before = f.entry(QStringLiteral("a.txt"));

        f.localWrite(QStringLiteral("Secret/a.txt"), "second version");
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.completed(QStringLiteral("Secret/a.txt"))->_status, SyncFileItem::Success);
        const auto after = f.entry(QStringLiteral("a.txt"));
        QCOMPARE(after.encryptedFilename, before.encryptedFilename);
        QCOMPARE(after.encryptionKey, before.encryptionKey);
        QVERIFY(after.initializationVector != before.initializationVector);
        QCOMPARE(f.storedMetadata(f.api.signature(f.folderId))->files().size(), 1);
        // The second write updates the metadata (PUT) with the next counter.
        QVERIFY(f.calls().contains(QStringLiteral("PUT meta-data")));
        QCOMPARE(f.api.counter(f.folderId), quint64(2));
        QCOMPARE(decrypt(after.encryptionKey, after.initializationVector, f.serverData(QStringLiteral("Secret/") + after.encryptedFilename)),
            QByteArray("second version"));
    }

    void severalNewFilesOfOneRunAllReachTheMetadata()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        const QStringList names{QStringLiteral("one.txt"), QStringLiteral("two.pdf"), QStringLiteral("three")};
        for (const auto &name : names)
            f.localWrite(QStringLiteral("Secret/") + name, name.toUtf8().repeated(3));
        QVERIFY(f.sync());

        // Each upload locked, wrote and unlocked the folder in turn: no entry overwrote another.
        const auto metadata = f.storedMetadata(f.api.signature(f.folderId));
        QCOMPARE(metadata->files().size(), names.size());
        QCOMPARE(f.api.counter(f.folderId), quint64(names.size()));
        for (const auto &name : names) {
            const auto entry = f.entry(name);
            QVERIFY2(!entry.encryptedFilename.isEmpty(), qPrintable(name));
            QCOMPARE(decrypt(entry.encryptionKey, entry.initializationVector, f.serverData(QStringLiteral("Secret/") + entry.encryptedFilename)),
                name.toUtf8().repeated(3));
        }
        QCOMPARE(f.model.node(user, QStringLiteral("Secret"))->children.size(), names.size());
    }

    void downloadDecryptsIntoTheRealFile_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }

    void downloadDecryptsIntoTheRealFile()
    {
        QFETCH(Transport, transport);
        EncryptedSync f(transport);
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        const QByteArray content = QByteArray("line of the diary\n").repeated(500);
        f.localWrite(QStringLiteral("Secret/diary.txt"), content);
        QVERIFY(f.sync());

        f.newDevice(QStringLiteral("laptop"));
        f.server.clearRequests();
        QVERIFY(f.sync());
        const auto item = f.completed(QStringLiteral("Secret/diary.txt"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QCOMPARE(f.localData(QStringLiteral("Secret/diary.txt")), content);
        QCOMPARE(entriesOf(f.local(QStringLiteral("Secret"))), QStringList{QStringLiteral("diary.txt")});
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/diary.txt"), &record));
        QCOMPARE(record._fileSize, content.size());
        // No lock is taken for reading.
        QVERIFY(f.calls().filter(QStringLiteral(" lock")).isEmpty());

        // Nothing to do afterwards: no download again, no upload.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY2(f.transfers().isEmpty(), qPrintable(f.transfers().join(QLatin1Char(','))));
    }

    void newFolderInsideGetsARandomNameAndItsFilesTravel()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/b.txt"), "nested content");
        f.server.clearRequests();
        QVERIFY(f.sync());

        const auto folder = f.entry(QStringLiteral("Sub"));
        QVERIFY(!folder.encryptedFilename.isEmpty());
        QVERIFY(folder.isDirectory());
        QVERIFY(folder.authenticationTag.isEmpty());
        const QString object = QStringLiteral("Secret/") + folder.encryptedFilename;
        QVERIFY(!f.serverExists(QStringLiteral("Secret/Sub")));
        QVERIFY(f.model.node(user, object) && f.model.node(user, object)->isDir);
        const auto mkcol = f.server.requests("MKCOL");
        QCOMPARE(mkcol.size(), 1);
        QVERIFY(!mkcol.first().header("e2e-token").isEmpty());
        const auto children = f.model.node(user, object)->children;
        QCOMPARE(children.size(), 1);
        QVERIFY(!children.first()->name.contains(QStringLiteral("b.txt")));
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/b.txt")), QByteArray("nested content"));
    }

    void legacyApiRoundTrip()
    {
        // A server of API 1.2 gets legacy metadata, unsigned, and no counter.
        EncryptedSync f(Transport::InProcess, QStringLiteral("1.2"));
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/old.txt"), "legacy content");
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.completed(QStringLiteral("Secret/old.txt"))->_status, SyncFileItem::Success);
        QVERIFY(!f.server.requests("POST").isEmpty());
        for (const auto &r : f.server.requests())
            QVERIFY2(!r.path.contains(QStringLiteral("/api/v2/")), qPrintable(r.path));
        QVERIFY(f.server.requests("POST").first().header("X-BV-E2EE-COUNTER").isEmpty());
        QVERIFY(!f.serverExists(QStringLiteral("Secret/old.txt")));

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/old.txt")), QByteArray("legacy content"));
    }

    void changesOnTwoDevicesMakeAConflictCopyOfClearText()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        f.newDevice(QStringLiteral("desk"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "first");
        QVERIFY(f.sync());
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "laptop's words");

        f.newDevice(QStringLiteral("desk"));
        f.localWrite(QStringLiteral("Secret/a.txt"), "desk's words");
        QVERIFY(f.sync());

        f.newDevice(QStringLiteral("laptop"));
        f.sync();
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("desk's words"));
        const auto conflicts = QDir(f.local(QStringLiteral("Secret"))).entryList({QStringLiteral("a (conflicted copy*")}, QDir::Files);
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(f.localData(QStringLiteral("Secret/") + conflicts.first()), QByteArray("laptop's words"));
        QVERIFY(f.journal->conflictRecord(QByteArray("Secret/") + conflicts.first().toUtf8()).isValid());
    }

    void changedTagFailsTheItemAndLeavesNoFile()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "authentic content");
        QVERIFY(f.sync());
        const auto entry = f.entry(QStringLiteral("a.txt"));
        const QString object = QStringLiteral("Secret/") + entry.encryptedFilename;
        QByteArray tampered = f.serverData(object);
        tampered[tampered.size() - 1] = char(tampered.at(tampered.size() - 1) ^ 0x80);
        f.serverPut(object, tampered);

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(!f.sync());
        const auto item = f.completed(QStringLiteral("Secret/a.txt"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QVERIFY(!f.localExists(QStringLiteral("Secret/a.txt")));
        QVERIFY2(entriesOf(f.local(QStringLiteral("Secret"))).isEmpty(), qPrintable(entriesOf(f.local(QStringLiteral("Secret"))).join(QLatin1Char(','))));
        QVERIFY(!f.journal->getDownloadInfo(QStringLiteral("Secret/a.txt"))._valid);
    }

    void objectWithoutMetadataEntryIsNotDownloaded()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "named");
        QVERIFY(f.sync());
        // An object the metadata does not name: its bytes never become a local file.
        f.serverPut(QStringLiteral("Secret/0123456789abcdef0123456789abcdef"), QByteArray(40, 'x'));
        f.newDevice(QStringLiteral("laptop"));
        f.sync();
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("named"));
        QVERIFY(!f.localExists(QStringLiteral("Secret/0123456789abcdef0123456789abcdef")));
    }

    void missingMetadataWithEntriesKeepsLocalFiles()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "keep me");
        QVERIFY(f.sync());
        // The server loses the metadata: the object is still listed but has no name.
        f.api.setMetadata(f.folderId, QByteArray());
        f.localWrite(QStringLiteral("Secret/b.txt"), "new");
        f.sync();
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("keep me"));
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/a.txt"), &record));
        QVERIFY(record.isValid());
    }

    void lockRefusedFailsTheItemWithoutSendingTheFile()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.api.lockAsOtherClient(f.folderId);
        f.localWrite(QStringLiteral("Secret/a.txt"), "waits");
        f.server.clearRequests();
        QVERIFY(!f.sync());
        const auto item = f.completed(QStringLiteral("Secret/a.txt"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::FatalError);
        QCOMPARE(item->_errorString, QStringLiteral("Failed to upload encrypted file."));
        QVERIFY(f.server.requests("PUT").isEmpty());
        QVERIFY(f.calls().filter(QStringLiteral("meta-data")).filter(QRegularExpression(QStringLiteral("^(POST|PUT)"))).isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());
    }

    void failedMetadataStoreReleasesTheLockAtOnce()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "never sent");
        DevServer::Fault fault;
        fault.method = "POST";
        fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*");
        fault.status = 500;
        f.server.addFault(fault);
        f.server.clearRequests();
        QVERIFY(!f.sync());
        QCOMPARE(f.completed(QStringLiteral("Secret/a.txt"))->_status, SyncFileItem::FatalError);
        QVERIFY(f.server.requests("PUT").isEmpty());
        QVERIFY(f.calls().contains(QStringLiteral("DELETE lock")));
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());

        f.server.clearFaults();
        QVERIFY(f.sync());
        QCOMPARE(f.completed(QStringLiteral("Secret/a.txt"))->_status, SyncFileItem::Success);
        QVERIFY(!f.entry(QStringLiteral("a.txt")).encryptedFilename.isEmpty());
    }

    void lockRecordFollowsTheServerAndAStaleLockIsLiftedNextRun()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "uploaded, then the unlock is lost");

        // The unlock never gets an answer: the token stays recorded, wrapped, never in clear.
        DevServer::Fault fault;
        fault.method = "DELETE";
        fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/*");
        fault.dropAfterBytes = 0;
        fault.status = 200;
        fault.times = 1;
        f.server.addFault(fault);
        QVERIFY(!f.sync());
        const auto item = f.completed(QStringLiteral("Secret/a.txt"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::FatalError);
        const QByteArray token = f.api.lockToken(f.folderId);
        QVERIFY(!token.isEmpty());
        const auto records = f.journal->e2EeLockedFolders();
        QCOMPARE(records.size(), 1);
        QCOMPARE(records.first().first, f.folderId);
        QVERIFY(!records.first().second.contains(token));
        // The file is not taken as synced while its folder's metadata may still be rolled back.
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/a.txt"), &record));
        QVERIFY(!record.isValid());

        // The next run lifts the lock (rolling back) and uploads the file again; nothing is lost.
        f.server.clearFaults();
        QVERIFY(f.sync());
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("uploaded, then the unlock is lost"));
        const auto entry = f.entry(QStringLiteral("a.txt"));
        QVERIFY(!entry.encryptedFilename.isEmpty());
        QCOMPARE(decrypt(entry.encryptionKey, entry.initializationVector, f.serverData(QStringLiteral("Secret/") + entry.encryptedFilename)),
            QByteArray("uploaded, then the unlock is lost"));
    }
};

QTEST_MAIN(TestEncryptedFileSync)
#include "test_encrypted_file_sync.moc"
