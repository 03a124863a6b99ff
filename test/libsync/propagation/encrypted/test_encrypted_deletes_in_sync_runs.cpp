// Whole sync runs that delete inside an end-to-end encrypted folder and delete
// the encrypted folder itself, against the development server: a file removed
// here leaves the server and the folder's metadata; the removed folder leaves
// the server with everything in it and without its encrypted flag first, a flag it keeps
// when another device moved it away meanwhile. A file the
// server deleted whose times cannot tell whether it changed here goes when its plain
// content is what its record holds, as for a plain file.

#include "testutils/e2efolderfixture.h"
#include "testutils/encryptedsyncfixture.h"
#include "testutils/localedits.h"
#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "devserver/e2ehandlers.h"
#include "libsync/e2e/foldermetadata.h"

#include <QtCore/QDir>
#include <QtCore/QJsonObject>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;
using namespace SyncTest;

namespace {

// A device's journal and folder, put aside while another device of the same user runs.
struct Device
{
    std::unique_ptr<SyncJournalDb> journal;
    QString localPath;
};

// Runs the fixture as the device given from now on; returns the one it ran as.
Device switchTo(EncryptedSyncFixture &f, Device &to, const SyncOptions &options = SyncOptions())
{
    f.engine.reset();
    Device from{std::move(f.journal), f.localPath};
    f.journal = std::move(to.journal);
    f.localPath = to.localPath;
    f.makeEngine(options);
    return from;
}

Device newDevice(EncryptedSyncFixture &f, const QString &name)
{
    f.engine.reset();
    Device from{std::move(f.journal), f.localPath};
    f.newDevice(name);
    return from;
}

}

class TestEncryptedDeletesInSyncRuns : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }

    void deletingAFileAndThenTheEncryptedFolder()
    {
        SyncFixture f;
        DevServer::EndToEndEncryptionApi api(&f.server);
        auto caps = f.server.capabilities().value(QStringLiteral("capabilities")).toObject().toVariantMap();
        caps.insert(QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}});
        f.account->setCapabilities(caps);
        E2eFolderTest::useIdentity(f.account->e2e(), QStringLiteral("alice"));
        DevServer::Node *node = nullptr;
        QVERIFY(f.model.mkdir(user, QStringLiteral("Secret"), &node).ok());
        node->isEncrypted = true;
        const QByteArray folderId = QByteArray::number(node->fileId);

        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Secret/a.txt"), "first");
        f.localWrite(QStringLiteral("Secret/b.txt"), "second");
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/c.txt"), "third");
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        QCOMPARE(f.model.node(user, QStringLiteral("Secret"))->children.size(), 3);

        const auto names = [&] {
            QSharedPointer<FolderMetadata> metadata(new FolderMetadata(f.account, QString(), E2eFolderTest::envelope(api.metadata(folderId)),
                RootEncryptedFolderInfo::makeDefault(), api.signature(folderId), FolderMetadata::FolderType::Root));
            E2eFolderTest::waitForSetup(*metadata);
            QStringList result;
            for (const auto &file : metadata->files())
                result.append(file.originalFilename);
            result.sort();
            return result;
        };
        QCOMPARE(names(), (QStringList{QStringLiteral("Sub"), QStringLiteral("a.txt"), QStringLiteral("b.txt")}));

        // One file: it leaves the metadata and the server, the other stays.
        f.localRemove(QStringLiteral("Secret/a.txt"));
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY2(f.syncErrors.isEmpty(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        QCOMPARE(names(), (QStringList{QStringLiteral("Sub"), QStringLiteral("b.txt")}));
        QCOMPARE(f.model.node(user, QStringLiteral("Secret"))->children.size(), 2);
        QVERIFY(api.lockToken(folderId).isEmpty());
        SyncJournalFileRecord rec;
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret/a.txt"), &rec));
        QVERIFY(!rec.isValid());
        for (const auto &r : f.server.requests("DELETE")) {
            if (r.path.contains(QStringLiteral("/remote.php/dav/files/"))) {
                QVERIFY(!r.header("e2e-token").isEmpty());
                QCOMPARE(r.header("X-BV-Skip-Trashbin"), QByteArray("true"));
            }
        }

        // The whole folder: gone from the server, flag cleared first, journal empty.
        f.localRemove(QStringLiteral("Secret"));
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY2(f.syncErrors.isEmpty(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        QVERIFY(!f.serverExists(QStringLiteral("Secret")));
        QVERIFY(f.journal->getFileRecord(QStringLiteral("Secret"), &rec));
        QVERIFY(!rec.isValid());
        QVERIFY(!f.server.requests("DELETE").isEmpty());
        QVERIFY(f.journal->e2EeLockedFolders().isEmpty());

        // A further run has nothing to do and brings nothing back.
        QVERIFY(f.sync());
        QVERIFY(!f.localExists(QStringLiteral("Secret")));
        QVERIFY(!f.serverExists(QStringLiteral("Secret")));
    }

    // An encrypted folder deleted here that another device moved on the server once this run
    // had listed it. The server clears an encrypted flag by file id, wherever the folder is:
    // cleared for this DELETE, the moved folder became plain with its ciphertext in it, and
    // every device stored its encrypted names as files. It keeps its flag, and its files come
    // back here at the new place, decrypted under their own names. Moved only once its
    // content was deleted there, just before its flag went: it gets its flag back, and comes
    // back here empty.
    void encryptedFolderMovedOnTheServerWhileDeletedHere_data()
    {
        QTest::addColumn<bool>("movedWithTheFlagRemoval"); // else before the run propagates
        QTest::newRow("moved before the deletion started") << false;
        QTest::newRow("moved once its content was deleted, just before its flag went") << true;
    }
    void encryptedFolderMovedOnTheServerWhileDeletedHere()
    {
        QFETCH(bool, movedWithTheFlagRemoval);
        EncryptedSyncFixture f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/a.txt"), "plain words");
        f.localWrite(QStringLiteral("Secret/b.txt"), "more plain words");
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        bool moved = false;
        const auto moveAway = [&] {
            if (!std::exchange(moved, true))
                QVERIFY(f.model.move(user, QStringLiteral("Secret"), QStringLiteral("Moved"), false).ok());
        };
        if (movedWithTheFlagRemoval) {
            // Taking the place of the server's own answer: the move lands first, then the flag
            // goes from the folder of that id, as the server does it.
            f.server.addRoute("DELETE",
                QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/encrypted/") + QString::fromUtf8(f.record(QStringLiteral("Secret"))._fileId),
                [&](const DevServer::Request &rq, DevServer::Response &rs, const QString &) {
                    moveAway();
                    DevServer::Node *node = f.model.node(user, QStringLiteral("Moved"));
                    QVERIFY(node);
                    node->isEncrypted = false;
                    DevServer::Server::ocsAnswer(rq, rs, 200, QJsonObject());
                });
        } else {
            QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) { moveAway(); });
        }
        f.localRemove(QStringLiteral("Secret"));
        f.sync();
        QVERIFY(moved);
        const DevServer::Node *node = f.model.node(user, QStringLiteral("Moved"));
        QVERIFY(node);
        QVERIFY(node->isEncrypted);

        QVERIFY(f.sync());
        QVERIFY2(f.syncErrors.isEmpty(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        QVERIFY(f.model.node(user, QStringLiteral("Moved"))->isEncrypted);
        QStringList names = QDir(f.local(QStringLiteral("Moved"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        names.sort();
        QVERIFY(!f.localExists(QStringLiteral("Secret")));
        if (movedWithTheFlagRemoval) {
            QVERIFY(names.isEmpty());
            QVERIFY(f.model.node(user, QStringLiteral("Moved"))->children.isEmpty());
            return;
        }
        QCOMPARE(names, (QStringList{QStringLiteral("Sub"), QStringLiteral("b.txt")}));
        QCOMPARE(f.localData(QStringLiteral("Moved/b.txt")), QByteArray("more plain words"));
        QCOMPARE(f.localData(QStringLiteral("Moved/Sub/a.txt")), QByteArray("plain words"));
    }

    // An encrypted file another device deleted, here changed in mode after discovery or
    // stamped within the listing's tick (every tick taken for an hour): only its content can
    // tell, compared with the checksum of the plain content its upload or download recorded.
    void fileDeletedOnTheServerWhereItsTimesCannotTell_data()
    {
        QTest::addColumn<bool>("uploadedHere"); // else downloaded here
        QTest::addColumn<QString>("change"); // "chmod" once the run looked; "none" or "saved" in place before, within the tick
        QTest::newRow("uploaded here, its mode changed: removed") << true << "chmod";
        QTest::newRow("uploaded here, within the tick, as recorded: removed") << true << "none";
        QTest::newRow("uploaded here, within the tick, saved in place: kept, uploaded again") << true << "saved";
        QTest::newRow("downloaded here, its mode changed: removed") << false << "chmod";
        QTest::newRow("downloaded here, within the tick, saved in place: kept, uploaded again") << false << "saved";
    }
    void fileDeletedOnTheServerWhereItsTimesCannotTell()
    {
        QFETCH(bool, uploadedHere);
        QFETCH(QString, change);
        const QString doc = QStringLiteral("Secret/a.txt");
        EncryptedSyncFixture f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        Device other;
        if (uploadedHere) {
            f.localWrite(doc, "as both sides had it");
            QVERIFY(f.sync());
            Device here = newDevice(f, QStringLiteral("other"));
            QVERIFY(f.sync());
            other = switchTo(f, here);
        } else {
            Device here = newDevice(f, QStringLiteral("other"));
            QVERIFY(f.sync());
            f.localWrite(doc, "as both sides had it");
            QVERIFY(f.sync());
            other = switchTo(f, here);
            QVERIFY(f.sync());
        }
        QCOMPARE(f.localData(doc), QByteArray("as both sides had it"));
        QVERIFY(!f.record(doc)._checksumHeader.isEmpty());

        // Deleted there, which takes it out of the folder's metadata and off the server.
        SyncOptions options;
        if (change != QLatin1String("chmod"))
            options._timeStampGranularity = std::chrono::hours(1);
        Device here = switchTo(f, other);
        QVERIFY(f.sync());
        f.localRemove(doc);
        QVERIFY(f.sync());
        QVERIFY(f.model.node(user, QStringLiteral("Secret"))->children.isEmpty());
        other = switchTo(f, here, options);

        const QByteArray edit = "as both sides had IT";
        if (change == QLatin1String("saved"))
            QVERIFY(saveInPlaceKeepingTime(f.local(doc), edit));
        bool propagating = false;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) {
            if (!std::exchange(propagating, true) && change == QLatin1String("chmod"))
                QVERIFY(changeMode(f.local(doc)));
        });
        const bool firstRunOk = f.sync();
        QVERIFY(propagating);
        const auto item = f.completed(doc);
        QVERIFY(item);
        if (change != QLatin1String("saved")) {
            QVERIFY(firstRunOk);
            QCOMPARE(int(item->_status), int(SyncFileItem::Success));
            QVERIFY(!f.localExists(doc));
            QVERIFY(!f.record(doc).isValid());
            return;
        }

        QCOMPARE(int(item->_status), int(SyncFileItem::SoftError));
        QCOMPARE(f.localData(doc), edit);
        QVERIFY(f.sync());
        QCOMPARE(f.model.node(user, QStringLiteral("Secret"))->children.size(), 1);
        // It went up encrypted, and another device reads it.
        switchTo(f, other);
        QVERIFY(f.sync());
        QCOMPARE(f.localData(doc), edit);
    }
};

HALVIK_TEST_MAIN(TestEncryptedDeletesInSyncRuns)
#include "test_encrypted_deletes_in_sync_runs.moc"
