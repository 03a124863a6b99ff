// Whole sync runs into and out of an end-to-end encrypted folder against the
// development server: what an upload sends, what the server then holds (only
// ciphertext under a random name, signed version 2 metadata), what a download
// writes, and how the folder lock and its journal record follow the server.

#include "testutils/encryptedsyncfixture.h"
#include "testutils/testmain.h"

#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/propagation/encrypted/propagateuploadencrypted.h"

#include <QtCore/QDirIterator>
#include <QtCore/QTemporaryFile>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;
using namespace SyncTest;

namespace {

struct EncryptedSync : EncryptedSyncFixture
{
    using EncryptedSyncFixture::EncryptedSyncFixture;

    // The encrypted folder "Secret" holding "a.txt" with this content, synced; the file's entry.
    FolderMetadata::EncryptedFile syncedFileInSecret(const QByteArray &content)
    {
        makeEncryptedFolder(QStringLiteral("Secret"));
        [this] { QVERIFY(sync()); }();
        localWrite(QStringLiteral("Secret/a.txt"), content);
        [this] { QVERIFY(sync()); }();
        return entry(QStringLiteral("a.txt"));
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

    // A device put aside while another one runs, and brought back.
    struct Device
    {
        std::unique_ptr<FRW::SyncJournalDb> journal;
        QString localPath;
    };
    Device stashDevice()
    {
        engine.reset();
        return Device{std::move(journal), localPath};
    }
    void restoreDevice(Device &device)
    {
        engine.reset();
        journal = std::move(device.journal);
        localPath = device.localPath;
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

bool isAtOrBelow(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

// A changed file's ciphertext goes up and the unlock after it is lost: the folder stays
// locked with the metadata written under the lock.
void sendChangeWhoseUnlockIsLost(EncryptedSync &f, const QString &file, const QByteArray &content = "second version")
{
    f.localWrite(file, content);
    DevServer::Fault fault;
    fault.method = "DELETE";
    fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/*");
    fault.status = 500;
    f.server.addFault(fault);
    f.sync();
    f.server.clearFaults();
}

// What the server holds: clear names above the encrypted folders, and below them random
// names only and none of the clear contents. The topmost encrypted folders, sorted, go into
// encryptedFolders.
void verifyNoClearTextInsideEncryptedFolders(EncryptedSync &f, const QList<QByteArray> &clearContents, QStringList *encryptedFolders)
{
    std::function<void(const DevServer::Node *, bool)> walk = [&](const DevServer::Node *n, bool inside) {
        for (const auto *child : n->children) {
            const QByteArray data = child->isDir ? QByteArray() : f.model.readFile(user, child);
            QVERIFY2(inside == QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(child->name).hasMatch(), qPrintable(child->path));
            QVERIFY2(!inside || !clearContents.contains(data), qPrintable(child->path));
            if (child->isEncrypted && !inside)
                encryptedFolders->append(child->path);
            walk(child, inside || child->isEncrypted);
        }
    };
    walk(f.model.node(user, QString()), false);
    encryptedFolders->sort();
}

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

        // The lock is gone on both sides, the journal knows the object name, no ciphertext is left beside the file.
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/plans.txt"), &record));
        QCOMPARE(record.e2eMangledName(), object);
        QCOMPARE(QDir(f.local(QStringLiteral("Secret"))).entryList(QDir::Files | QDir::Hidden), QStringList{QStringLiteral("plans.txt")});

        // A second run has nothing to do.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY2(f.transfers().isEmpty(), qPrintable(f.transfers().join(QLatin1Char(','))));
        QCOMPARE(f.localData(QStringLiteral("Secret/plans.txt")), content);
    }

    // Listed again while nothing in it changed (its ETag moved, as a server may move it for
    // its own reasons), an encrypted folder gives its files no instruction: no item and no
    // journal write per file and relisting, whether a file went up from here or came down.
    void relistedUnchangedFolderGivesItsFilesNothingToDo_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<bool>("downloaded");
        QTest::newRow("uploaded here, in process") << Transport::InProcess << false;
        QTest::newRow("uploaded here, loopback http") << Transport::Http << false;
        QTest::newRow("downloaded, in process") << Transport::InProcess << true;
    }

    void relistedUnchangedFolderGivesItsFilesNothingToDo()
    {
        QFETCH(Transport, transport);
        QFETCH(bool, downloaded);
        EncryptedSync f(transport);
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "first file");
        f.localMkdir(QStringLiteral("Secret/sub"));
        f.localWrite(QStringLiteral("Secret/sub/b.txt"), "second file");
        QVERIFY(f.sync());
        if (downloaded)
            f.newDevice(QStringLiteral("laptop"));
        // The first listing after the uploads gives their records the server's permissions.
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/sub/b.txt")), QByteArray("second file"));

        QStringList fileItems;
        QObject::connect(f.engine.get(), &SyncEngine::itemDiscovered, f.engine.get(), [&fileItems](const SyncFileItemPtr &item) {
            if (!item->isDirectory() && item->_instruction != LODIX_INSTRUCTION_NONE)
                fileItems << item->_file + QLatin1Char(' ') + QString::number(item->_instruction);
        });
        const auto fileRows = [&f] {
            QStringList rows = f.journalRows();
            rows.removeIf([](const QString &row) { return row.count(QLatin1Char('/')) < 1 || !row.contains(QLatin1Char('.')); });
            return rows;
        };
        const QStringList before = fileRows();
        for (int relisting = 0; relisting < 2; ++relisting) {
            f.model.touch(user, QStringLiteral("Secret"));
            for (const auto *child : f.model.node(user, QStringLiteral("Secret"))->children) {
                if (child->isDir)
                    f.model.touch(user, child->path);
            }
            f.server.clearRequests();
            QVERIFY(f.sync());
            QVERIFY(!f.server.requests("PROPFIND").isEmpty());
            QVERIFY2(fileItems.isEmpty(), qPrintable(fileItems.join(QLatin1Char(','))));
            QVERIFY2(f.transfers().isEmpty(), qPrintable(f.transfers().join(QLatin1Char(','))));
        }
        QCOMPARE(fileRows(), before);
    }

    void changedFileKeepsItsObjectAndKeyWithAFreshVector()
    {
        EncryptedSync f;
        const auto before = f.syncedFileInSecret("first");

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

    // Where an upload's ciphertext is written: beside its file under a hidden name that the
    // sync ignores, within a file name's 255 bytes however long the file's name is (else the
    // upload of a long name could never start), never cutting a character in two.
    void encryptedCopyNameFitsAndIsIgnored_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("short") << QStringLiteral("a.txt");
        QTest::newRow("longest name") << QString(255, QLatin1Char('n'));
        QTest::newRow("two-byte characters") << QString(127, QChar(0xE9));
        QTest::newRow("four-byte characters") << QString::fromUtf8(QByteArray("\xF0\x9F\x98\x80").repeated(63));
    }

    void encryptedCopyNameFitsAndIsIgnored()
    {
        QFETCH(QString, name);
        EncryptedSync f;
        f.localMkdir(QStringLiteral("Secret"));
        const QString pattern = encryptedCopyTemplate(f.local(QStringLiteral("Secret/") + name));
        QTemporaryFile copy(pattern);
        QVERIFY2(copy.open(), qPrintable(copy.errorString()));
        const QFileInfo info(copy.fileName());
        QCOMPARE(info.absolutePath(), QFileInfo(f.local(QStringLiteral("Secret"))).absoluteFilePath());
        QVERIFY(info.fileName().startsWith(QLatin1Char('.')));
        QVERIFY(info.fileName().toUtf8().size() <= 255);
        QCOMPARE(QString::fromUtf8(info.fileName().toUtf8()), info.fileName());
        QVERIFY(f.engine->excludedFiles().isExcluded(copy.fileName(), f.localPath, false));
    }

    // The ciphertext of an upload is open to this user alone and gone however the upload ends:
    // aborted, refused by the server, sent. (It went to the system's shared temporary folder
    // under the object's name, readable by all, where another user could take the name first.)
    void encryptedCopyIsPrivateAndGoneHoweverTheUploadEnds()
    {
        EncryptedSync f;
        f.syncedFileInSecret("first");
        const auto copies = [&f] {
            return QDir(f.local(QStringLiteral("Secret"))).entryList({QStringLiteral(".*.~*")}, QDir::Files | QDir::Hidden);
        };
        const auto putsOfObjects = [&f] {
            int count = 0;
            for (const auto &r : f.server.requests("PUT"))
                count += r.path.startsWith(QStringLiteral("/remote.php/dav/files/alice/Secret/")) ? 1 : 0;
            return count;
        };

        // Aborted while the metadata naming the new ciphertext is on its way.
        f.localWrite(QStringLiteral("Secret/a.txt"), "aborted");
        f.server.addFault(DevServer::Fault::heldBack("PUT", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*")));
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 30000);
        QCOMPARE(copies().size(), 1);
        const QFileInfo inFlight(f.local(QStringLiteral("Secret/") + copies().first()));
        QCOMPARE(inFlight.size(), qint64(qstrlen("aborted") + 16));
        QCOMPARE(inFlight.permissions() & ~(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser), QFile::Permissions());
        f.engine->abort();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        f.server.releaseAllHeld();
        QVERIFY2(copies().isEmpty(), qPrintable(copies().join(QLatin1Char(','))));

        // Refused by the server.
        f.server.clearRequests();
        f.failRequests("PUT", QStringLiteral("/remote.php/dav/files/alice/Secret/*"), 500);
        QVERIFY(!f.sync());
        QCOMPARE(putsOfObjects(), 1);
        QVERIFY2(copies().isEmpty(), qPrintable(copies().join(QLatin1Char(','))));

        // Sent.
        f.expireBlacklistEntry(QStringLiteral("Secret/a.txt"));
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(putsOfObjects(), 1);
        QVERIFY2(copies().isEmpty(), qPrintable(copies().join(QLatin1Char(','))));
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("aborted"));
    }

    // The file is read for encryption before the metadata goes up under the lock; an edit made
    // while the metadata is on its way is not in the ciphertext. The run must not record the
    // file as synced with the edit's time and size: the next run sends the edit, and the server's
    // file decrypts to what is here.
    void fileChangedAfterItWasEncryptedIsSentAgain()
    {
        EncryptedSync f;
        f.syncedFileInSecret("first");
        const QString file = QStringLiteral("Secret/a.txt");

        f.localWrite(file, "second version");
        f.server.addFault(DevServer::Fault::heldBack("PUT", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*")));
        f.completedItems.clear();
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.engine->startSync();
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 30000);
        f.localWrite(file, "third version, written while the second went up");
        f.server.releaseAllHeld();
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);

        QVERIFY(f.sync());
        QVERIFY(f.sync());
        const auto after = f.entry(QStringLiteral("a.txt"));
        QCOMPARE(decrypt(after.encryptionKey, after.initializationVector, f.serverData(QStringLiteral("Secret/") + after.encryptedFilename)),
            QByteArray("third version, written while the second went up"));
        QCOMPARE(f.localData(file), QByteArray("third version, written while the second went up"));
    }

    // Listing an encrypted folder does not take back what the run asked for before: a file
    // locked on the server still gets its later run when the encrypted folder is listed after it.
    void encryptedFolderListedLaterKeepsTheLaterRunOfALockedFile()
    {
        EncryptedSync f;
        f.syncedFileInSecret("first");
        f.serverPut(QStringLiteral("shared.txt"), "plain");
        QVERIFY(f.sync());
        QVERIFY(f.engine->delayedSyncs().timers().isEmpty());

        auto *n = f.model.node(SyncTest::user, QStringLiteral("shared.txt"));
        QVERIFY(n);
        n->lock.locked = true;
        n->lock.owner = QStringLiteral("bob");
        n->lock.time = QDateTime::currentSecsSinceEpoch();
        n->lock.timeout = 300;
        n->lock.token = QStringLiteral("bobs-token");
        f.model.touch(SyncTest::user, QString());
        f.model.touch(SyncTest::user, QStringLiteral("Secret"));
        QVERIFY(f.sync());
        QCOMPARE(f.engine->delayedSyncs().timers().size(), 1);
        QVERIFY(f.engine->delayedSyncs().timerForFile(QStringLiteral("shared.txt")));
    }

    // A folder the server lists as encrypted whose record here does not say so, under the ETag
    // it was recorded with: a new file in it goes nowhere in the clear. The record learns the
    // folder's encryption and the file goes up under an encrypted name in the same run; what
    // the record knew of the folder's files stays.
    void newFileInAFolderTheServerListsEncryptedIsNotSentInTheClear()
    {
        EncryptedSync f;
        f.syncedFileInSecret("first");
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret"), &rec) && rec.isValid());
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
        rec._etag = f.model.node(SyncTest::user, QStringLiteral("Secret"))->etag; // unchanged on the server
        QVERIFY(f.journal->setFileRecord(rec));
        f.localWrite(QStringLiteral("Secret/new.txt"), "not for clear eyes");
        f.model.touch(SyncTest::user, QString());
        f.server.clearRequests();

        const QString known = f.record(QStringLiteral("Secret/a.txt")).e2eMangledName();
        QVERIFY(!known.isEmpty());

        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        QVERIFY(!f.serverExists(QStringLiteral("Secret/new.txt")));
        for (const auto &r : f.server.requests("PUT")) {
            QVERIFY2(!r.path.endsWith(QStringLiteral("/new.txt")), qPrintable(r.path));
        }
        const auto item = f.completed(QStringLiteral("Secret/new.txt"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(f.record(QStringLiteral("Secret")).isE2eEncrypted());
        QVERIFY(f.serverExists(QStringLiteral("Secret/") + f.entry(QStringLiteral("new.txt")).encryptedFilename));
        QCOMPARE(f.record(QStringLiteral("Secret/a.txt")).e2eMangledName(), known);
        for (const auto &r : f.server.requests("GET")) {
            QVERIFY2(!r.path.endsWith(QLatin1Char('/') + known), qPrintable(r.path));
        }
    }

    // The same for a new folder there: it is made neither under its clear name nor as an
    // encrypted folder of its own (whose metadata would name no parent), but as a folder of the
    // encrypted one once its record knows it as encrypted.
    void newFolderInAFolderTheServerListsEncryptedIsNotMadeInTheClear()
    {
        EncryptedSync f;
        f.syncedFileInSecret("first");
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret"), &rec) && rec.isValid());
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
        rec._etag = f.model.node(SyncTest::user, QStringLiteral("Secret"))->etag; // unchanged on the server
        QVERIFY(f.journal->setFileRecord(rec));
        f.localMkdir(QStringLiteral("Secret/Plans"));
        f.model.touch(SyncTest::user, QString());
        f.server.clearRequests();

        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        for (const auto &r : f.server.requests("MKCOL")) {
            QVERIFY2(!r.path.endsWith(QStringLiteral("/Plans")), qPrintable(r.path));
        }
        QVERIFY(!f.serverExists(QStringLiteral("Secret/Plans")));
        const auto item = f.completed(QStringLiteral("Secret/Plans"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::Success);
        QVERIFY(f.record(QStringLiteral("Secret")).isE2eEncrypted());
        QVERIFY(f.record(QStringLiteral("Secret/Plans")).isE2eEncrypted());
        QVERIFY(f.serverExists(QStringLiteral("Secret/") + f.entry(QStringLiteral("Plans")).encryptedFilename));
    }

    // The metadata names the new vector before the ciphertext goes up. When the upload then
    // fails, the metadata must still fit what the server holds: the change is undone when the
    // file did not arrive, kept when it did (only the answer was lost). When the metadata's own
    // answer is lost (or it is refused), the upload gives up before sending the ciphertext, and
    // the unlock must roll back what the server may have stored, or the metadata would name a
    // vector that does not decrypt the server's (old) file. Either way every device can still
    // decrypt the server's file, and the next run brings the change.
    void changedFileWhoseUploadFailsStaysReadableOnTheServer_data()
    {
        QTest::addColumn<bool>("metadataFails"); // else the ciphertext's PUT
        QTest::addColumn<bool>("carriedOut");
        QTest::addColumn<QByteArray>("onServerAfterFault");
        QTest::newRow("upload refused") << false << false << QByteArray("first");
        QTest::newRow("upload stored, answer lost") << false << true << QByteArray("second version");
        QTest::newRow("metadata refused") << true << false << QByteArray("first");
        QTest::newRow("metadata stored, answer lost") << true << true << QByteArray("first");
    }
    void changedFileWhoseUploadFailsStaysReadableOnTheServer()
    {
        QFETCH(bool, metadataFails);
        QFETCH(bool, carriedOut);
        QFETCH(QByteArray, onServerAfterFault);
        EncryptedSync f;
        const auto before = f.syncedFileInSecret("first");
        const QString object = QStringLiteral("Secret/") + before.encryptedFilename;

        f.localWrite(QStringLiteral("Secret/a.txt"), "second version");
        DevServer::Fault fault;
        fault.method = "PUT";
        if (metadataFails) {
            fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*");
            fault.times = 1;
        } else {
            fault.path = QStringLiteral("/remote.php/dav/files/alice/") + object;
        }
        if (carriedOut) {
            fault.dropAfterBytes = 0;
        } else {
            fault.status = 500;
        }
        f.server.addFault(fault);
        QVERIFY(!f.sync());
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        const auto stored = f.entry(QStringLiteral("a.txt"));
        QCOMPARE(stored.encryptedFilename, before.encryptedFilename);
        QCOMPARE(decrypt(stored.encryptionKey, stored.initializationVector, f.serverData(object)), onServerAfterFault);

        f.server.clearFaults();
        if (f.journal->errorBlacklistEntry(QStringLiteral("Secret/a.txt")).isValid()) {
            f.expireBlacklistEntry(QStringLiteral("Secret/a.txt"));
        }
        QVERIFY(f.sync());
        const auto after = f.entry(QStringLiteral("a.txt"));
        QCOMPARE(decrypt(after.encryptionKey, after.initializationVector, f.serverData(object)), QByteArray("second version"));
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("second version"));
    }

    // A run killed after the changed file's ciphertext reached the server, still holding the
    // folder lock: the lock is lifted later with its metadata changes rolled back (by this
    // client's next run, or when the server lets it run out), so the metadata names the old
    // vector again. The next run must not take the server's file for this client's upload as it
    // stands: it uploads the file once more, and the metadata fits the ciphertext again.
    void changedFileUploadedWhenItsLockWasRolledBackGoesUpAgain()
    {
        EncryptedSync f;
        const auto before = f.syncedFileInSecret("first");
        const QString file = QStringLiteral("Secret/a.txt");
        const QString object = QStringLiteral("Secret/") + before.encryptedFilename;

        sendChangeWhoseUnlockIsLost(f, file);
        QVERIFY(!f.api.lockToken(f.folderId).isEmpty());
        // The server lets the lock run out, with a rollback of the metadata.
        f.api.expireLocks();
        const auto rolledBack = f.entry(QStringLiteral("a.txt"));
        QCOMPARE(rolledBack.initializationVector, before.initializationVector);
        QVERIFY(decrypt(rolledBack.encryptionKey, rolledBack.initializationVector, f.serverData(object)).isEmpty());

        if (f.journal->errorBlacklistEntry(file).isValid()) {
            f.expireBlacklistEntry(file);
        }
        f.sync();
        QVERIFY(f.sync());
        const auto after = f.entry(QStringLiteral("a.txt"));
        QCOMPARE(decrypt(after.encryptionKey, after.initializationVector, f.serverData(object)), QByteArray("second version"));
        QCOMPARE(f.localData(file), QByteArray("second version"));
    }

    // A run that sent a changed file's ciphertext ended before it recorded the file. When
    // the lock it left was rolled back, the metadata no longer fits the ciphertext and the
    // file goes up again; when the lock was let go with the metadata written under it (the
    // run was cut after its unlock), the upload's note holds the tag that the metadata
    // names, and the file is only recorded: sent again, its new ETag made every other
    // device download it once more.
    void changedFileFoundOnTheServerAfterACutRun_data()
    {
        QTest::addColumn<bool>("rolledBack");
        QTest::newRow("the lock rolled back") << true;
        QTest::newRow("the lock let go") << false;
    }

    void changedFileFoundOnTheServerAfterACutRun()
    {
        QFETCH(bool, rolledBack);
        EncryptedSync f;
        const auto before = f.syncedFileInSecret("first");
        const QString file = QStringLiteral("Secret/a.txt");
        const QString object = QStringLiteral("Secret/") + before.encryptedFilename;

        sendChangeWhoseUnlockIsLost(f, file);
        const QByteArray sent = f.serverData(object);
        QCOMPARE(f.journal->getUploadInfo(file)._e2eAuthenticationTag, sent.right(16));
        if (rolledBack) {
            f.api.expireLocks();
        } else {
            f.api.releaseLock(f.folderId);
            f.journal->deleteE2EeLockedFolder(f.folderId);
        }
        if (f.journal->errorBlacklistEntry(file).isValid())
            f.expireBlacklistEntry(file);
        const QByteArray etag = f.model.node(user, object)->etag;

        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests("PUT").isEmpty(), !rolledBack);
        QCOMPARE(f.model.node(user, object)->etag == etag, !rolledBack);
        const auto after = f.entry(QStringLiteral("a.txt"));
        QCOMPARE(decrypt(after.encryptionKey, after.initializationVector, f.serverData(object)), QByteArray("second version"));
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(file, &record) && record.isValid());
        QCOMPARE(record._etag, f.model.node(user, object)->etag);
        QCOMPARE(record._fileSize, qint64(14));

        // Nothing is left to do.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.transfers(), QStringList());
    }

    // A chunked upload into the encrypted folder that fails is rolled back: its chunks are
    // of a ciphertext no later attempt sends again (each encrypts anew), so no upload folder
    // of it may stay on the server, also when the journal takes back the note of an earlier
    // attempt.
    void rolledBackChunkedUploadsLeaveNoUploadFolder()
    {
        EncryptedSync f;
        SyncOptions options;
        options._initialChunkSize = 1000000;
        options.verifyChunkSizes();
        f.makeEngine(options);
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        const QString file = QStringLiteral("Secret/big.bin");
        QByteArray data(2500000, Qt::Uninitialized);
        for (int i = 0; i < data.size(); ++i)
            data[i] = char((i * 7919) >> 3);
        f.localWrite(file, data);

        f.failRequests("PUT", QStringLiteral("/remote.php/dav/uploads/alice/*"), 500, -1);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (f.journal->errorBlacklistEntry(file).isValid())
                f.expireBlacklistEntry(file);
            QVERIFY(!f.sync());
            QVERIFY(f.api.lockToken(f.folderId).isEmpty());
            QVERIFY(!f.server.requests("MKCOL").isEmpty());
            // At most the folder of the journal's note is left, for the next run to remove.
            QVERIFY2(f.server.uploadFolders().size() <= 1, qPrintable(f.server.uploadFolders().join(QLatin1Char(' '))));
            f.server.clearRequests();
        }

        f.server.clearFaults();
        if (f.journal->errorBlacklistEntry(file).isValid())
            f.expireBlacklistEntry(file);
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("MOVE").size() >= 1);
        QVERIFY2(f.server.uploadFolders().isEmpty(), qPrintable(f.server.uploadFolders().join(QLatin1Char(' '))));
        const auto stored = f.entry(QStringLiteral("big.bin"));
        QCOMPARE(decrypt(stored.encryptionKey, stored.initializationVector, f.serverData(QStringLiteral("Secret/") + stored.encryptedFilename)),
            data);
        QVERIFY(!f.journal->getUploadInfo(file)._valid);
    }

    // A run killed while the changed file's ciphertext goes up: the server stores it, the
    // folder stays locked, and the lock is lifted later with the metadata rolled back to the
    // old vector. What the journal held at that moment is all the next run has: it must send
    // the file again when it is still here, and remove the server's file, which no device can
    // decrypt any more, when it was deleted here meanwhile (the deletion came after the
    // upload). Either way the metadata fits the server's file again.
    void runKilledWhileTheCiphertextWentUpLeavesNoUnreadableFile_data()
    {
        QTest::addColumn<QString>("afterwards");
        QTest::newRow("file kept") << QString();
        QTest::newRow("file deleted") << QStringLiteral("delete");
        QTest::newRow("file moved") << QStringLiteral("move");
        QTest::newRow("sent again, refused once") << QStringLiteral("refuse");
        // Runs in which nothing is decided for the file must leave the upload's note alone:
        // without it the next run takes the server's file for another device's change.
        QTest::newRow("sent again, its upload refused once") << QStringLiteral("put refused");
        QTest::newRow("sent again, refused, then waiting out its retry time") << QStringLiteral("put refused, then skipped");
        QTest::newRow("folder unreadable for a run") << QStringLiteral("unreadable");
        // The next run cannot roll the killed run's lock back: until the server has, it lists the
        // metadata written under that lock, which fits the new ciphertext only until the rollback.
        QTest::newRow("its lock's rollback refused once") << QStringLiteral("rollback refused");
    }
    void runKilledWhileTheCiphertextWentUpLeavesNoUnreadableFile()
    {
        QFETCH(QString, afterwards);
        EncryptedSync f;
        const auto before = f.syncedFileInSecret("first");
        const QString file = QStringLiteral("Secret/a.txt");
        const QString object = QStringLiteral("Secret/") + before.encryptedFilename;

        // The journal as a kill would leave it, taken when the ciphertext has been stored.
        const QString dbFile = f.journal->databaseFilePath();
        const QString killed = f.tempDir.path() + QStringLiteral("/killed.db");
        const auto connection = QObject::connect(&f.server, &DevServer::Server::requestHandled, &f.server,
            [&](const QByteArray &method, const QString &path, int) {
                if (method != "PUT" || !path.endsWith(before.encryptedFilename))
                    return;
                for (const QString &suffix : {QString(), QStringLiteral("-wal")}) {
                    QFile::remove(killed + suffix);
                    if (QFile::exists(dbFile + suffix))
                        QVERIFY(QFile::copy(dbFile + suffix, killed + suffix));
                }
            });
        // The process dies holding the lock: its unlock never reaches the server.
        sendChangeWhoseUnlockIsLost(f, file);
        QObject::disconnect(connection);
        QVERIFY(QFile::exists(killed));
        f.engine.reset();
        f.journal = std::make_unique<SyncJournalDb>(killed);
        f.makeEngine();
        if (afterwards == QStringLiteral("rollback refused")) {
            f.failRequests("DELETE", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/*"), 507, 1);
            QVERIFY(!f.sync());
            f.server.clearFaults();
        }
        f.api.expireLocks();
        QVERIFY(decrypt(before.encryptionKey, f.entry(QStringLiteral("a.txt")).initializationVector, f.serverData(object)).isEmpty());

        if (afterwards == QStringLiteral("delete"))
            f.localRemove(file);
        else if (afterwards == QStringLiteral("move"))
            QVERIFY(QFile::rename(f.local(file), f.local(QStringLiteral("Secret/b.txt"))));
        if (afterwards == QStringLiteral("refuse")) {
            // The first run cannot send it (another device holds the lock): a later one still must.
            const QByteArray other = f.api.lockAsOtherClient(f.folderId);
            QVERIFY(!f.sync());
            QVERIFY(f.api.lockToken(f.folderId) == other);
            f.api.expireLocks();
            if (f.journal->errorBlacklistEntry(file).isValid())
                f.expireBlacklistEntry(file);
        } else if (afterwards.startsWith(QStringLiteral("put refused"))) {
            // The attempt to send it again fails on its ciphertext: the server still holds the
            // killed run's, which only the earlier upload's note tells this client is its own.
            f.failRequests("PUT", QStringLiteral("/remote.php/dav/files/alice/") + object, 500);
            QVERIFY(!f.sync());
            f.server.clearFaults();
            QVERIFY(decrypt(before.encryptionKey, f.entry(QStringLiteral("a.txt")).initializationVector, f.serverData(object)).isEmpty());
            QVERIFY(f.journal->errorBlacklistEntry(file).isValid());
            if (afterwards.endsWith(QStringLiteral("skipped"))) {
                // A run while the failure's retry time lasts skips the file (made long enough
                // to last into that run however slow the machine).
                auto entry = f.journal->errorBlacklistEntry(file);
                entry._ignoreDuration = 60 * 60;
                QVERIFY(f.journal->setErrorBlacklistEntry(entry));
                QVERIFY(!f.sync());
                QCOMPARE(f.completed(file)->_status, SyncFileItem::BlacklistedError);
            }
            f.expireBlacklistEntry(file);
        } else if (afterwards == QStringLiteral("unreadable")) {
            // A run that cannot read the folder's metadata does not look at its files.
            f.failRequests("GET", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*"), 503, -1);
            QVERIFY(!f.sync());
            QVERIFY(!f.completed(file));
            f.server.clearFaults();
        }
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        // Every file the metadata names decrypts, and nothing else is left in the folder.
        const auto metadata = f.storedMetadata(f.api.signature(f.folderId));
        QStringList named;
        for (const auto &entry : metadata->files()) {
            const QByteArray clear = decrypt(entry.encryptionKey, entry.initializationVector, f.serverData(QStringLiteral("Secret/") + entry.encryptedFilename));
            QVERIFY2(!clear.isEmpty(), qPrintable(entry.originalFilename));
            QCOMPARE(f.localData(QStringLiteral("Secret/") + entry.originalFilename), clear);
            named.append(entry.encryptedFilename);
        }
        for (const auto *child : f.model.node(user, QStringLiteral("Secret"))->children)
            QVERIFY2(named.contains(child->name), qPrintable(child->name));
        named.clear();
        for (const auto &entry : metadata->files())
            named.append(entry.originalFilename);
        named.sort();
        QCOMPARE(named, afterwards == QStringLiteral("delete") ? QStringList()
                : afterwards == QStringLiteral("move")          ? QStringList{QStringLiteral("b.txt")}
                                                                : QStringList{QStringLiteral("a.txt")});
    }

    // Another device replaced the file after this run's discovery: the upload, which would be
    // refused, must not first give the metadata a new vector for a ciphertext it then does not
    // send (no device could decrypt the file again). It ends softly; the next run sees the change.
    void fileChangedThereAfterDiscoveryKeepsItsMetadata()
    {
        EncryptedSync f;
        const auto before = f.syncedFileInSecret("first");
        const QString object = QStringLiteral("Secret/") + before.encryptedFilename;

        f.localWrite(QStringLiteral("Secret/a.txt"), "mine");
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(),
            [&f, object](SyncFileItemVector &) { QVERIFY(f.model.putFile(user, object, "another device's ciphertext", 1700000100).ok()); },
            Qt::SingleShotConnection);
        f.server.clearRequests();
        QVERIFY(!f.sync());
        QCOMPARE(f.completed(QStringLiteral("Secret/a.txt"))->_status, SyncFileItem::SoftError);
        QVERIFY(!f.calls().contains(QStringLiteral("PUT meta-data")));
        QCOMPARE(f.entry(QStringLiteral("a.txt")).initializationVector, before.initializationVector);
        QCOMPARE(f.serverData(object), QByteArray("another device's ciphertext"));
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
    }

    // A run killed after its upload reached the server but before the file's record was
    // written: the next run finds the file on both sides, and the upload's stored checksum
    // tells that the server holds this client's upload. The record it then makes must be that
    // of an encrypted file (object name, clear size, this file's inode): one without them made
    // every later run upload the file again, and the other devices download it.
    void uploadThatReachedTheServerBeforeItsRecordIsNotSentAgain()
    {
        EncryptedSync f;
        const auto entry = f.syncedFileInSecret("content of a");
        const QString file = QStringLiteral("Secret/a.txt");
        const auto *object = f.model.node(user, QStringLiteral("Secret/") + entry.encryptedFilename);
        QVERIFY(object && !object->checksum.isEmpty());
        const QByteArray ciphertext = object->data;
        const qint64 mtime = QFileInfo(f.localPath + file).lastModified().toSecsSinceEpoch();
        FRW::SyncJournalDb::UploadInfo upload;
        upload._valid = true;
        upload._size = 12;
        upload._modtime = mtime;
        upload._contentChecksum = object->checksum;
        QVERIFY(f.journal->setUploadInfo(file, upload));
        QVERIFY(f.journal->deleteFileRecord(file));

        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.transfers(), QStringList());
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(file, &record) && record.isValid());
        QCOMPARE(record._e2eMangledName, (QStringLiteral("Secret/") + entry.encryptedFilename).toUtf8());
        QVERIFY(record.isE2eEncrypted());
        QCOMPARE(record._fileSize, qint64(12));
        quint64 inode = 0;
        QVERIFY(FileSystem::getInode(f.localPath + file, &inode));
        QCOMPARE(record._inode, inode);

        // And the run after that has nothing to do.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.transfers(), QStringList());
        QCOMPARE(f.serverData(QStringLiteral("Secret/") + entry.encryptedFilename), ciphertext);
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

    // A run killed once the whole ciphertext had arrived keeps it, complete, under its
    // temporary name and resumes from it: the file is what that ciphertext decrypts to,
    // never the ciphertext itself, also over an older version of the same time; a kept
    // file the folder's key does not open is dropped.
    void completeCiphertextKeptByAnInterruptedRunIsDecrypted_data()
    {
        QTest::addColumn<bool>("tampered");
        QTest::addColumn<bool>("overOlderVersion");
        QTest::newRow("the server's ciphertext") << false << false;
        QTest::newRow("the server's ciphertext, over the version before of the same time") << false << true;
        QTest::newRow("a ciphertext the key does not open") << true << false;
    }

    void completeCiphertextKeptByAnInterruptedRunIsDecrypted()
    {
        QFETCH(bool, tampered);
        QFETCH(bool, overOlderVersion);
        EncryptedSync f;
        const QString path = QStringLiteral("Secret/a.txt");
        QByteArray content = QByteArray("kept while the run was stopped\n").repeated(400);
        auto file = f.syncedFileInSecret(overOlderVersion ? QByteArray("the version before\n") : content);
        if (overOlderVersion) {
            // The laptop holds the version before; the desktop then changes it, keeping its time.
            auto desktop = f.stashDevice();
            f.newDevice(QStringLiteral("laptop"));
            QVERIFY(f.sync());
            auto laptop = f.stashDevice();
            f.restoreDevice(desktop);
            const qint64 mtime = QFileInfo(f.local(path)).lastModified().toSecsSinceEpoch();
            f.localWrite(path, content);
            QVERIFY(FileSystem::setModTime(f.local(path), mtime));
            QVERIFY(f.sync());
            file = f.entry(QStringLiteral("a.txt"));
            f.restoreDevice(laptop);
        } else {
            f.newDevice(QStringLiteral("laptop"));
            QVERIFY(QDir().mkpath(f.local(QStringLiteral("Secret"))));
        }
        QVERIFY(!file.encryptedFilename.isEmpty());
        const DevServer::Node *node = f.model.node(user, QStringLiteral("Secret/") + file.encryptedFilename);
        QVERIFY(node);
        QByteArray cipherText = f.model.readFile(user, node);
        QCOMPARE(cipherText.size(), content.size() + 16);
        if (tampered)
            cipherText[10] = char(cipherText.at(10) ^ 0x55);

        // The laptop as the killed run left it: the ciphertext complete in the temporary
        // file its journal names for the server's version.
        const QString tmpName = QStringLiteral("Secret/.a.txt.~1f2e");
        f.localWrite(tmpName, cipherText);
        SyncJournalDb::DownloadInfo kept;
        kept._tmpfile = tmpName;
        kept._etag = node->etag;
        kept._valid = true;
        QVERIFY(f.journal->setDownloadInfo(path, kept));

        QCOMPARE(f.sync(), !tampered);
        QVERIFY(!QFileInfo::exists(f.local(tmpName)));
        QVERIFY(!f.journal->getDownloadInfo(path)._valid);
        SyncJournalFileRecord record;
        if (tampered) {
            // Nothing unauthenticated became the file nor the journal's version of it.
            QVERIFY(!QFileInfo::exists(f.local(path)));
            QVERIFY(f.journal->getFileRecord(path, &record));
            QVERIFY(!record.isValid());
            QVERIFY(f.sync());
        }
        QCOMPARE(f.localData(path), content);
        QCOMPARE(entriesOf(f.local(QStringLiteral("Secret"))), QStringList{QStringLiteral("a.txt")});
        QVERIFY(f.journal->getFileRecord(path, &record));
        QVERIFY(record.isValid());
        QCOMPARE(record._fileSize, content.size());
        QCOMPARE(record._etag, node->etag);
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

    // Moved here across the encrypted folder's edge, a file or folder is not moved on the
    // server: its content goes up again at its new place and what it was on the server
    // goes. A file takes the encryption of its new folder; a folder keeps its own, so an
    // encrypted folder moved out is an encrypted folder of its own. No clear content ever
    // lands in an encrypted folder, and no ciphertext outside one.
    void movesAcrossTheEncryptedFolderEdgeUploadAgain_data()
    {
        QTest::addColumn<QString>("from");
        QTest::addColumn<QString>("to");
        QTest::newRow("file out") << QStringLiteral("Secret/a.txt") << QStringLiteral("a.txt");
        QTest::newRow("file in") << QStringLiteral("plain.txt") << QStringLiteral("Secret/plain.txt");
        QTest::newRow("folder out") << QStringLiteral("Secret/Sub") << QStringLiteral("Sub");
        QTest::newRow("folder in") << QStringLiteral("Open") << QStringLiteral("Secret/Open");
    }
    void movesAcrossTheEncryptedFolderEdgeUploadAgain()
    {
        QFETCH(QString, from);
        QFETCH(QString, to);
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "secret a");
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/b.txt"), "secret b");
        f.localWrite(QStringLiteral("plain.txt"), "plain");
        f.localMkdir(QStringLiteral("Open"));
        f.localWrite(QStringLiteral("Open/c.txt"), "open c");
        QVERIFY(f.sync());

        f.localMove(from, to);
        f.sync();
        QVERIFY(f.sync());
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());

        // A second device sees every content at its new place, and only there.
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        const QMap<QString, QByteArray> expected{{QStringLiteral("Secret/a.txt"), "secret a"}, {QStringLiteral("Secret/Sub/b.txt"), "secret b"},
            {QStringLiteral("plain.txt"), "plain"}, {QStringLiteral("Open/c.txt"), "open c"}};
        for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
            QString path = it.key();
            if (isAtOrBelow(path, from))
                path = to + path.mid(from.size());
            QCOMPARE(f.localData(path), it.value());
            QVERIFY2(!QFileInfo::exists(f.local(it.key())) || path == it.key(), qPrintable(it.key()));
        }
        // The server: clear names and content outside encrypted folders, none inside.
        QStringList encryptedFolders;
        verifyNoClearTextInsideEncryptedFolders(f, expected.values(), &encryptedFolders);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(encryptedFolders, to == QLatin1String("Sub") ? QStringList({QStringLiteral("Secret"), QStringLiteral("Sub")})
                                                              : QStringList{QStringLiteral("Secret")});
    }

    // A folder moved out of the encrypted folder keeps its encryption; if another device
    // made a plain folder of that name after this run looked, the server's folder is not
    // ours to encrypt (its files would be hidden from every device) and the moved files
    // must not go into it in the clear: the folder fails with an error and stays here.
    void folderMovedOutMeetsAPlainFolderMadeThereMeanwhile_data()
    {
        QTest::addColumn<bool>("beforeTheRun");
        QTest::newRow("made while the run propagates") << false;
        QTest::newRow("made before the run") << true;
    }
    void folderMovedOutMeetsAPlainFolderMadeThereMeanwhile()
    {
        QFETCH(bool, beforeTheRun);
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/b.txt"), "secret b");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("Secret/Sub"), QStringLiteral("Sub"));
        const auto makePlainSub = [&f] {
            QVERIFY(f.model.mkdir(user, QStringLiteral("Sub")).ok());
            QVERIFY(f.model.putFile(user, QStringLiteral("Sub/caf\u00e9.md"), "clear caf\u00e9", 1700000100).ok());
        };
        if (beforeTheRun) {
            makePlainSub();
        } else {
            QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) { makePlainSub(); },
                Qt::SingleShotConnection);
        }
        QVERIFY(!f.sync());
        QVERIFY(f.completed(QStringLiteral("Sub"))->_status == SyncFileItem::NormalError
            || f.completed(QStringLiteral("Sub"))->_status == SyncFileItem::SoftError);
        QVERIFY(!f.completed(QStringLiteral("Sub"))->details()._errorString.isEmpty());
        // The encrypted folder goes back where the server keeps it, and the server's plain
        // folder comes down under the name: the runs settle, nothing is lost.
        f.sync();
        f.journal->wipeErrorBlacklist();
        f.sync();
        QVERIFY(f.sync());

        QVERIFY(!f.model.node(user, QStringLiteral("Sub"))->isEncrypted);
        QCOMPARE(f.serverData(QStringLiteral("Sub/caf\u00e9.md")), QByteArray("clear caf\u00e9"));
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/b.txt")), QByteArray("secret b"));
        QCOMPARE(f.localData(QStringLiteral("Sub/caf\u00e9.md")), QByteArray("clear caf\u00e9"));
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("Sub/b.txt"))));
        QStringList encryptedFolders;
        verifyNoClearTextInsideEncryptedFolders(f, {"secret b"}, &encryptedFolders);
        QVERIFY(!QTest::currentTestFailed());
        std::function<void(const DevServer::Node *)> noClear = [&](const DevServer::Node *n) {
            for (const auto *child : n->children) {
                QVERIFY2(child->isDir || f.model.readFile(user, child) != "secret b", qPrintable(child->path));
                noClear(child);
            }
        };
        noClear(f.model.node(user, QString()));

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Sub/caf\u00e9.md")), QByteArray("clear caf\u00e9"));
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/b.txt")), QByteArray("secret b"));
    }

    // The server moved a plain folder holding an encrypted folder while a file was made here
    // in the encrypted folder: the encrypted folder moves along here, and the new file still
    // goes up only as ciphertext (the folder's record, moved by its parent's rename, must not
    // be lost until the folder's end, or the file went up in the clear).
    // The same while another device removed the place it came from: it is not moved back
    // there (the next run would remove it here too). It stays, unsynced, with its content.
    void folderMovedOutMeetsAPlainFolderWhileItsOldPlaceIsGone()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/b.txt"), "secret b");
        QVERIFY(f.sync());
        const QString object = f.record(QStringLiteral("Secret/Sub")).e2eMangledName();
        QVERIFY(!object.isEmpty());

        f.localMove(QStringLiteral("Secret/Sub"), QStringLiteral("Sub"));
        QVERIFY(f.model.remove(user, object).ok());
        QVERIFY(f.model.mkdir(user, QStringLiteral("Sub")).ok());
        QVERIFY(f.model.putFile(user, QStringLiteral("Sub/caf\u00e9.md"), "clear caf\u00e9", 1700000100).ok());
        f.sync();
        f.sync();
        QCOMPARE(f.localData(QStringLiteral("Sub/b.txt")), QByteArray("secret b"));
        QVERIFY(!QFileInfo::exists(f.local(QStringLiteral("Secret/Sub"))));
        QVERIFY(!f.model.node(user, QStringLiteral("Sub"))->isEncrypted);
        QCOMPARE(f.serverData(QStringLiteral("Sub/caf\u00e9.md")), QByteArray("clear caf\u00e9"));
    }

    void newFileInAnEncryptedFolderWhoseParentTheServerMovedGoesUpEncrypted()
    {
        EncryptedSync f;
        f.serverMkdir(QStringLiteral("P"));
        f.makeEncryptedFolder(QStringLiteral("P/E"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("P/E/a.txt"), "secret a");
        QVERIFY(f.sync());

        f.serverMkdir(QStringLiteral("Q"));
        f.serverMove(QStringLiteral("P"), QStringLiteral("Q/P"));
        f.localWrite(QStringLiteral("P/E/new.txt"), "secret new");
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Q/P/E/new.txt")), QByteArray("secret new"));
        QVERIFY(!f.serverExists(QStringLiteral("Q/P/E/new.txt")));
        QStringList encryptedFolders;
        verifyNoClearTextInsideEncryptedFolders(f, {"secret a", "secret new"}, &encryptedFolders);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(encryptedFolders, QStringList{QStringLiteral("Q/P/E")});

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Q/P/E/new.txt")), QByteArray("secret new"));
    }

    // A folder made here under the name of one another device made in the encrypted folder
    // meanwhile: both are the same folder, known by its name on the server, and what each
    // side put in it reaches the other.
    void folderMadeOnTwoDevicesInsideIsOneFolder()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        auto desktop = f.stashDevice();
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("Secret/Sub/Deeper"));
        f.localWrite(QStringLiteral("Secret/Sub/b.txt"), "from the laptop");
        f.localWrite(QStringLiteral("Secret/Sub/Deeper/c.txt"), "deeper");
        auto laptop = f.stashDevice();

        f.restoreDevice(desktop);
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/a.txt"), "from the desktop");
        QVERIFY(f.sync());
        const auto folder = f.entry(QStringLiteral("Sub"));
        QVERIFY(!folder.encryptedFilename.isEmpty());

        f.restoreDevice(laptop);
        f.sync();
        QVERIFY(f.sync());
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/Sub"), &record) && record.isValid());
        QCOMPARE(record.e2eMangledName(), QStringLiteral("Secret/") + folder.encryptedFilename);
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/a.txt")), QByteArray("from the desktop"));

        f.newDevice(QStringLiteral("tablet"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/a.txt")), QByteArray("from the desktop"));
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/b.txt")), QByteArray("from the laptop"));
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/Deeper/c.txt")), QByteArray("deeper"));
    }

    // A folder this device knows under one object on the server that the metadata now names
    // under another: another device removed it and made it again, or the lock its first name
    // was written under ran out (rolled back) and the folder was made anew. What is new here
    // goes into the object the metadata names, where every device finds it; sent into the
    // old object, it failed every run (the object gone) or was lost to every other device
    // (the object left unnamed).
    void folderNamedAnewTakesWhatIsNewHere_data()
    {
        QTest::addColumn<bool>("rolledBack"); // else removed and made again
        QTest::newRow("removed and made again") << false;
        QTest::newRow("its first name rolled back") << true;
    }
    void folderNamedAnewTakesWhatIsNewHere()
    {
        QFETCH(bool, rolledBack);
        EncryptedSync f;
        f.syncedFileInSecret("named");
        auto desktop = f.stashDevice();
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        auto laptop = f.stashDevice();

        f.restoreDevice(desktop);
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/b.txt"), "first in the folder");
        if (rolledBack)
            f.failRequests("DELETE", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/*"), 500);
        f.sync();
        f.server.clearFaults();
        const QString oldObject = QStringLiteral("Secret/") + f.entry(QStringLiteral("Sub")).encryptedFilename;
        QVERIFY(f.model.node(user, oldObject));
        desktop = f.stashDevice();

        // The laptop takes the folder under that object (rolled back later, its lock was
        // still held: the file had not gone up yet).
        f.restoreDevice(laptop);
        QVERIFY(f.sync());
        QVERIFY(f.localExists(QStringLiteral("Secret/Sub")));
        if (!rolledBack)
            QCOMPARE(f.localData(QStringLiteral("Secret/Sub/b.txt")), QByteArray("first in the folder"));
        laptop = f.stashDevice();

        f.restoreDevice(desktop);
        if (rolledBack) {
            QVERIFY(!f.api.lockToken(f.folderId).isEmpty());
            f.api.expireLocks();
        } else {
            f.localRemove(QStringLiteral("Secret/Sub"));
            QVERIFY(f.sync());
            QVERIFY(!f.model.node(user, oldObject));
            f.localMkdir(QStringLiteral("Secret/Sub"));
            f.localWrite(QStringLiteral("Secret/Sub/c.txt"), "in the new folder");
        }
        f.sync();
        QVERIFY(f.sync());
        const QString newObject = QStringLiteral("Secret/") + f.entry(QStringLiteral("Sub")).encryptedFilename;
        QVERIFY(newObject != QStringLiteral("Secret/") && newObject != oldObject);
        desktop = f.stashDevice();

        f.restoreDevice(laptop);
        f.localWrite(QStringLiteral("Secret/Sub/d.txt"), "from the laptop");
        f.sync();
        QVERIFY(f.sync());
        SyncJournalFileRecord record;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/Sub"), &record) && record.isValid());
        QCOMPARE(record.e2eMangledName(), newObject);
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/Sub/d.txt"), &record) && record.isValid());
        QVERIFY2(record.e2eMangledName().startsWith(newObject + QLatin1Char('/')), qPrintable(record.e2eMangledName()));

        f.newDevice(QStringLiteral("tablet"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/d.txt")), QByteArray("from the laptop"));
        if (rolledBack) {
            QCOMPARE(f.localData(QStringLiteral("Secret/Sub/b.txt")), QByteArray("first in the folder"));
        } else {
            QCOMPARE(f.localData(QStringLiteral("Secret/Sub/c.txt")), QByteArray("in the new folder"));
            QVERIFY(!f.localExists(QStringLiteral("Secret/Sub/b.txt")));
        }
    }

    // The same for the encrypted folder itself: a device that never synced it has a folder
    // of that name. Its files go up encrypted, never in the clear.
    void encryptedFolderMadeHereUnderItsNameTakesItsEncryption()
    {
        EncryptedSync f;
        f.syncedFileInSecret("from the desktop");

        f.newDevice(QStringLiteral("laptop"));
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/b.txt"), "from the laptop");
        f.localWrite(QStringLiteral("Secret/Sub/c.txt"), "deeper");
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("from the desktop"));
        QStringList encryptedFolders;
        verifyNoClearTextInsideEncryptedFolders(f, {"from the desktop", "from the laptop", "deeper"}, &encryptedFolders);
        QVERIFY(!QTest::currentTestFailed());
        QCOMPARE(encryptedFolders, QStringList{QStringLiteral("Secret")});

        f.newDevice(QStringLiteral("tablet"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/b.txt")), QByteArray("from the laptop"));
        QCOMPARE(f.localData(QStringLiteral("Secret/Sub/c.txt")), QByteArray("deeper"));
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

    void changesOnTwoDevicesMakeAConflictCopyOfClearText_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("newOnBoth"); // made on both devices, no earlier version
        QTest::newRow("edited on both") << QStringLiteral("Secret") << false;
        QTest::newRow("edited on both, in a subfolder") << QStringLiteral("Secret/sub") << false;
        QTest::newRow("made on both") << QStringLiteral("Secret") << true;
        QTest::newRow("made on both, in a subfolder") << QStringLiteral("Secret/sub") << true;
    }
    void changesOnTwoDevicesMakeAConflictCopyOfClearText()
    {
        QFETCH(QString, folder);
        QFETCH(bool, newOnBoth);
        const QString file = folder + QStringLiteral("/a.txt");
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        f.newDevice(QStringLiteral("desk"));
        if (folder != QLatin1String("Secret"))
            f.localMkdir(folder);
        QVERIFY(f.sync());
        if (!newOnBoth) {
            f.localWrite(file, "first");
            QVERIFY(f.sync());
        }
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        f.localWrite(file, "laptop's words");

        f.newDevice(QStringLiteral("desk"));
        f.localWrite(file, "desk's words");
        QVERIFY(f.sync());

        f.newDevice(QStringLiteral("laptop"));
        f.sync();
        QCOMPARE(f.localData(file), QByteArray("desk's words"));
        const auto conflicts = QDir(f.local(folder)).entryList({QStringLiteral("a (conflicted copy*")}, QDir::Files);
        QCOMPARE(conflicts.size(), 1);
        QCOMPARE(f.localData(folder + QLatin1Char('/') + conflicts.first()), QByteArray("laptop's words"));
        QVERIFY(f.journal->conflictRecord((folder + QLatin1Char('/') + conflicts.first()).toUtf8()).isValid());

        // The conflict settles: later runs on either device send and fetch nothing.
        f.sync();
        for (const auto *device : {"laptop", "desk", "laptop"}) {
            f.newDevice(QString::fromLatin1(device));
            f.server.clearRequests();
            f.sync();
            QVERIFY2(f.transfers().isEmpty(), qPrintable(QString::fromLatin1(device) + QLatin1Char(' ') + f.transfers().join(QLatin1Char(' '))));
        }
    }

    void changedTagFailsTheItemAndLeavesNoFile()
    {
        EncryptedSync f;
        const auto entry = f.syncedFileInSecret("authentic content");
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

    // An object the metadata does not name: its bytes never become a local file, it stays on
    // the server, and the user is told why it does not arrive (the run itself succeeds).
    void objectWithoutMetadataEntryIsNotDownloaded()
    {
        EncryptedSync f;
        f.syncedFileInSecret("named");
        const QString object = QStringLiteral("Secret/0123456789abcdef0123456789abcdef");
        f.serverPut(object, QByteArray(40, 'x'));
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("named"));
        QVERIFY(!f.localExists(object));
        QVERIFY(f.model.node(user, object));
        const auto item = f.completed(object);
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::FileIgnored);
        QCOMPARE(item->details()._errorString,
            QStringLiteral("The encrypted folder's metadata holds no key for this file: it cannot be read on this device and is left on "
                           "the server."));
    }

    // A folder the metadata does not name (its creation was cut short after the MKCOL, or
    // the lock that named it ran out): no device can name it, and read as an encrypted folder
    // of its own its nested metadata failed every run. Every device leaves it alone.
    void folderWithoutMetadataEntryIsLeftAlone()
    {
        EncryptedSync f;
        f.syncedFileInSecret("named");
        f.localMkdir(QStringLiteral("Secret/sub"));
        f.localWrite(QStringLiteral("Secret/sub/b.txt"), "inside");
        QVERIFY(f.sync());
        const QByteArray sub = f.entry(QStringLiteral("sub")).encryptedFilename.toUtf8();
        QVERIFY(!sub.isEmpty());
        const QByteArray subId = QByteArray::number(f.model.node(user, QStringLiteral("Secret/") + QString::fromUtf8(sub))->fileId);
        DevServer::Node *orphan = nullptr;
        const QString orphanName = QStringLiteral("0123456789abcdef0123456789abcdef");
        QVERIFY(f.model.mkdir(user, QStringLiteral("Secret/") + orphanName, &orphan).ok());
        orphan->isEncrypted = true;
        f.api.setMetadata(QByteArray::number(orphan->fileId), f.api.metadata(subId), f.api.signature(subId));

        QVERIFY(f.sync());
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(QDir(f.local(QStringLiteral("Secret"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            (QStringList{QStringLiteral("a.txt"), QStringLiteral("sub")}));
        QCOMPARE(f.localData(QStringLiteral("Secret/sub/b.txt")), QByteArray("inside"));
        QVERIFY(f.model.node(user, QStringLiteral("Secret/") + orphanName));
    }

    void missingMetadataWithEntriesKeepsLocalFiles()
    {
        EncryptedSync f;
        f.syncedFileInSecret("keep me");
        // The server loses the metadata: the object is still listed but has no name.
        f.api.setMetadata(f.folderId, QByteArray());
        f.localWrite(QStringLiteral("Secret/b.txt"), "new");
        const int objects = f.model.node(user, QStringLiteral("Secret"))->children.size();
        f.sync();
        // (The known file goes up again as new; nothing is deleted on either side.)
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("keep me"));
        QCOMPARE(f.localData(QStringLiteral("Secret/b.txt")), QByteArray("new"));
        QVERIFY(f.model.node(user, QStringLiteral("Secret"))->children.size() >= objects);
        for (const auto &call : f.calls())
            QVERIFY2(!call.startsWith(QStringLiteral("DELETE Secret")), qPrintable(call));
    }

    // A run writes the folder's metadata under its lock and never lifts it; meanwhile another
    // device reads that metadata and takes the new file. Then the lock runs out on the server,
    // rolled back: the metadata is gone (it was the folder's first) or names the file no more,
    // while the file's object stays. Nobody can read that object, and nobody deleted the file:
    // no device deletes its copy, the folder's runs recover (new metadata where there was
    // none), the file goes up again under a name the metadata holds, and the unreadable
    // object is left alone.
    void filesOfARolledBackLockGoUpAgain_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("namedBefore"); // the folder's metadata named a file before the lock
        QTest::addColumn<bool>("laptopAddsAFile"); // else the folder changes on the server
        QTest::newRow("the folder's first metadata") << QStringLiteral("Secret") << false << false;
        QTest::newRow("the folder's first metadata, a file added") << QStringLiteral("Secret") << false << true;
        QTest::newRow("a later write") << QStringLiteral("Secret") << true << false;
        QTest::newRow("a later write, a file added") << QStringLiteral("Secret") << true << true;
        QTest::newRow("a nested folder's first metadata") << QStringLiteral("Secret/Sub") << false << false;
        QTest::newRow("a later write in a nested folder, a file added") << QStringLiteral("Secret/Sub") << true << true;
    }
    void filesOfARolledBackLockGoUpAgain()
    {
        QFETCH(QString, folder);
        QFETCH(bool, namedBefore);
        QFETCH(bool, laptopAddsAFile);
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        if (folder != QStringLiteral("Secret"))
            f.localMkdir(folder);
        if (namedBefore)
            f.localWrite(folder + QStringLiteral("/a.txt"), "named before");
        QVERIFY(f.sync());
        // The folder on the server (a nested one under its object name).
        const auto serverFolder = [&f, &folder]() -> DevServer::Node * {
            DevServer::Node *node = f.model.node(user, QStringLiteral("Secret"));
            if (folder == QStringLiteral("Secret"))
                return node;
            for (auto *child : node->children) {
                if (child->isDir)
                    return child;
            }
            return nullptr;
        };
        QVERIFY(serverFolder());
        const QString file = folder + QStringLiteral("/c.txt");
        sendChangeWhoseUnlockIsLost(f, file, "written under the lost lock");
        QVERIFY(!f.api.lockToken(f.folderId).isEmpty() || !f.api.lockToken(QByteArray::number(serverFolder()->fileId)).isEmpty());
        auto desktop = f.stashDevice();

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(file), QByteArray("written under the lost lock"));
        const int objects = serverFolder()->children.size();
        f.api.expireLocks();
        if (laptopAddsAFile)
            f.localWrite(folder + QStringLiteral("/d.txt"), "added after the rollback");
        else
            f.model.touch(user, serverFolder()->path);

        for (int run = 0; run < 2; ++run) {
            f.sync();
        }
        QVERIFY(f.sync());
        QCOMPARE(f.localData(file), QByteArray("written under the lost lock"));
        auto laptop = f.stashDevice();
        f.restoreDevice(desktop);
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(file), QByteArray("written under the lost lock"));
        f.restoreDevice(laptop);
        QVERIFY(f.sync());
        QCOMPARE(f.localData(file), QByteArray("written under the lost lock"));

        f.newDevice(QStringLiteral("tablet"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(file), QByteArray("written under the lost lock"));
        if (namedBefore)
            QCOMPARE(f.localData(folder + QStringLiteral("/a.txt")), QByteArray("named before"));
        if (laptopAddsAFile)
            QCOMPARE(f.localData(folder + QStringLiteral("/d.txt")), QByteArray("added after the rollback"));
        // The unreadable object is still there, next to the file's new one.
        QVERIFY(serverFolder()->children.size() > objects);
        QStringList folders;
        verifyNoClearTextInsideEncryptedFolders(f, {"written under the lost lock", "named before", "added after the rollback"}, &folders);
        QCOMPARE(folders, QStringList{QStringLiteral("Secret")});
    }

    // A folder made under a lock that is later lifted with a rollback: its object stays on the
    // server without a name. Another device took the folder from the metadata written under
    // the lock and changed a file in it. When the first device puts the folder up again under
    // a new object, the other device's change must not be overwritten by the older copy there
    // (it would be lost: its only other copy is in the object nobody names any more).
    void changeInAFolderOfARolledBackLockSurvivesItsNewUpload()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        const QString file = QStringLiteral("Secret/Sub/a.txt");
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(file, "from the desktop");
        // The folder's unlock never reaches the server: the lock it was named under stays.
        DevServer::Fault fault;
        fault.method = "DELETE";
        fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/") + QString::fromLatin1(f.folderId);
        fault.status = 500;
        f.server.addFault(fault);
        f.sync();
        f.server.clearFaults();
        f.sync(); // the file goes into the folder, whose own metadata is not locked
        QVERIFY(!f.api.lockToken(f.folderId).isEmpty());
        auto desktop = f.stashDevice();

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(file), QByteArray("from the desktop"));
        f.localWrite(file, "changed on the laptop");
        QVERIFY(f.sync());
        f.api.expireLocks();
        auto laptop = f.stashDevice();

        f.restoreDevice(desktop);
        f.sync();
        QVERIFY(f.sync());
        desktop = f.stashDevice();
        f.restoreDevice(laptop);
        f.sync();
        QVERIFY(f.sync());

        // The laptop still holds its change, as the file or as a conflict copy next to the
        // desktop's version.
        QStringList contents;
        QDirIterator it(f.local(QStringLiteral("Secret/Sub")), QDir::Files);
        while (it.hasNext()) {
            QFile copy(it.next());
            QVERIFY(copy.open(QIODevice::ReadOnly));
            contents.append(QString::fromUtf8(copy.readAll()));
        }
        contents.sort();
        QCOMPARE(contents, (QStringList{QStringLiteral("changed on the laptop"), QStringLiteral("from the desktop")}));
        QCOMPARE(f.localData(file), QByteArray("from the desktop"));
    }

    // The server rolls a folder's metadata back when a lock runs out: that changes the folder,
    // which gets a new ETag. A device that took the file from the metadata written under the
    // lock notices at its next run, with nothing else changed, and the file goes up again. A
    // lock under which nothing was written changes nothing when it runs out.
    void rolledBackMetadataIsSeenByTheNextRun()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        auto desktop = f.stashDevice();
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        auto laptop = f.stashDevice();

        f.restoreDevice(desktop);
        f.localWrite(QStringLiteral("Secret/c.txt"), "written under the lost lock");
        f.failRequests("DELETE", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/*"), 500);
        f.sync();
        f.server.clearFaults();
        QVERIFY(!f.api.lockToken(f.folderId).isEmpty());
        QVERIFY(!f.entry(QStringLiteral("c.txt")).encryptedFilename.isEmpty());

        f.restoreDevice(laptop);
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/c.txt")), QByteArray("written under the lost lock"));
        const QByteArray etag = f.model.node(user, QStringLiteral("Secret"))->etag;
        f.api.expireLocks();
        QVERIFY(f.entry(QStringLiteral("c.txt")).encryptedFilename.isEmpty());
        QVERIFY(f.model.node(user, QStringLiteral("Secret"))->etag != etag);
        QVERIFY(f.sync());
        QVERIFY(!f.entry(QStringLiteral("c.txt")).encryptedFilename.isEmpty());
        QCOMPARE(f.localData(QStringLiteral("Secret/c.txt")), QByteArray("written under the lost lock"));

        const QByteArray named = f.api.metadata(f.folderId);
        const QByteArray unchanged = f.model.node(user, QStringLiteral("Secret"))->etag;
        f.api.lockAsOtherClient(f.folderId);
        f.api.expireLocks();
        QCOMPARE(f.api.metadata(f.folderId), named);
        QCOMPARE(f.model.node(user, QStringLiteral("Secret"))->etag, unchanged);
    }

    void unreadableMetadataFailsTheRunAndTheFolderArrivesLater()
    {
        // An encrypted folder inside a plain one reaches a second device while the server
        // cannot hand out its metadata: the run fails, and the next one brings the folder.
        // Skipped silently, the folder above would keep the server's ETag and the
        // encrypted folder would never arrive.
        EncryptedSync f;
        QVERIFY(f.model.mkdir(user, QStringLiteral("Outer")).ok());
        f.makeEncryptedFolder(QStringLiteral("Outer/Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Outer/Secret/report.odt"), "quarterly figures");
        QVERIFY(f.sync());

        f.newDevice(QStringLiteral("laptop"));
        f.failRequests("GET", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*"), 500);
        QVERIFY(!f.sync());
        const auto failed = f.completed(QStringLiteral("Outer/Secret"));
        QVERIFY(failed);
        QCOMPARE(failed->_status, SyncFileItem::NormalError);
        QVERIFY(!f.localExists(QStringLiteral("Outer/Secret/report.odt")));

        f.journal->wipeErrorBlacklist();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Outer/Secret/report.odt")), QByteArray("quarterly figures"));
    }

    // Another client holds the folder's lock, or one that died before it learnt the token:
    // nobody can lift that lock but the server, once it has lived its time. Until then the
    // file waits with its reason, the rest of the run goes on, and no folder stays unusable.
    void lockRefusedFailsTheItemWithoutSendingTheFileUntilTheLockRunsOut()
    {
        EncryptedSync f;
        qint64 serverNow = 1'000'000;
        f.api.setClock([&serverNow] { return serverNow; });
        f.api.setLockLifetime(60'000);
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.api.lockAsOtherClient(f.folderId);
        f.localWrite(QStringLiteral("Secret/a.txt"), "waits");
        f.localWrite(QStringLiteral("plain.txt"), "goes up meanwhile");
        f.server.clearRequests();
        QVERIFY(!f.sync());
        const auto item = f.completed(QStringLiteral("Secret/a.txt"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::SoftError);
        QCOMPARE(item->details()._errorString,
            QStringLiteral("The encrypted folder of Secret/a.txt is locked by another device; the file is uploaded once that lock is let go."));
        QCOMPARE(f.server.requests("PUT").size(), 1);
        QCOMPARE(f.serverData(QStringLiteral("plain.txt")), QByteArray("goes up meanwhile"));
        QVERIFY(f.calls().filter(QStringLiteral("meta-data")).filter(QRegularExpression(QStringLiteral("^(POST|PUT)"))).isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());

        serverNow += 59'999;
        QVERIFY(!f.sync());
        QCOMPARE(f.completed(QStringLiteral("Secret/a.txt"))->_status, SyncFileItem::SoftError);

        serverNow += 1;
        QVERIFY(f.sync());
        QCOMPARE(f.completed(QStringLiteral("Secret/a.txt"))->_status, SyncFileItem::Success);
        QVERIFY(f.api.lockToken(f.folderId).isEmpty());
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("waits"));
    }

    // A nested encrypted folder whose journal knows no encrypted folder above it: its metadata
    // cannot be read or written without its top-level folder's. The upload into it took the
    // plain folder above for that top-level folder (it asked for that folder's metadata and
    // locked the nested one before failing the whole run); it fails alone now, with its
    // reason, and sends nothing.
    void uploadBelowAnEncryptedFolderWithoutAnEncryptedTopLevelRecordFails()
    {
        EncryptedSync f;
        f.serverMkdir(QStringLiteral("Plain"));
        f.makeEncryptedFolder(QStringLiteral("Plain/Secret"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("Plain/Secret/Sub"));
        QVERIFY(f.sync());
        // Settled, so that "Plain" is not listed again: listed, it would tell the record of the
        // folder below it that the folder is encrypted.
        QVERIFY(f.sync());
        SyncJournalFileRecord top;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Plain/Secret"), &top) && top.isE2eEncrypted());
        top._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
        top._etag = f.model.node(SyncTest::user, QStringLiteral("Plain/Secret"))->etag; // unchanged on the server
        QVERIFY(f.journal->setFileRecord(top));
        SyncJournalFileRecord sub;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Plain/Secret/Sub"), &sub) && sub.isE2eEncrypted());
        QVERIFY(!sub._e2eMangledName.isEmpty());

        f.localWrite(QStringLiteral("Plain/Secret/Sub/b.txt"), "stays here");
        f.localWrite(QStringLiteral("Plain/c.txt"), "goes up");
        f.server.clearRequests();
        QVERIFY(!f.sync());
        const auto item = f.completed(QStringLiteral("Plain/Secret/Sub/b.txt"));
        QVERIFY(item);
        QCOMPARE(item->_status, SyncFileItem::NormalError);
        QCOMPARE(item->details()._errorString,
            QStringLiteral("The file Plain/Secret/Sub/b.txt is not uploaded: no encrypted top-level folder above it is known here."));
        // The listing reads the folders' metadata; nothing else goes to the encryption API.
        QStringList calls = f.calls();
        calls.removeAll(QStringLiteral("GET meta-data"));
        QCOMPARE(calls, QStringList{QStringLiteral("PUT Plain/c.txt")});
        QCOMPARE(f.serverData(QStringLiteral("Plain/c.txt")), QByteArray("goes up"));
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());
    }

    // The server took the lock but its answer broke off: the client never learnt the token.
    // That is no lock of this client's: nothing is written under it (the file once went up
    // without lock and metadata, nameless for every other device) and nothing of it is
    // recorded (a record of the empty token could not be read, and every later run refused
    // to start). The server lets the lock run out, and the runs after that go on.
    void lockAnswerLostRecordsNoTokenAndLaterRunsGoOn()
    {
        EncryptedSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "after the lost answer");
        DevServer::Fault fault;
        fault.method = "POST";
        fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/lock/*");
        fault.dropAfterBytes = 20;
        f.server.addFault(fault);
        f.server.clearRequests();
        QVERIFY(!f.sync());
        QVERIFY(f.server.requests("PUT").isEmpty());
        QVERIFY(f.calls().filter(QStringLiteral("meta-data")).filter(QRegularExpression(QStringLiteral("^(POST|PUT)"))).isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());

        f.server.clearFaults();
        f.api.expireLocks();
        if (f.journal->errorBlacklistEntry(QStringLiteral("Secret/a.txt")).isValid()) {
            f.expireBlacklistEntry(QStringLiteral("Secret/a.txt"));
        }
        QVERIFY(f.sync());
        QCOMPARE(f.completed(QStringLiteral("Secret/a.txt"))->_status, SyncFileItem::Success);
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

HALVIK_TEST_MAIN(TestEncryptedFileSync)
#include "test_encrypted_file_sync.moc"
