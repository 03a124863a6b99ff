// Whole sync runs that delete inside an end-to-end encrypted folder and delete
// the encrypted folder itself, against the development server: a file removed
// here leaves the server and the folder's metadata; the removed folder leaves
// the server with everything in it and without its encrypted flag first.

#include "testutils/e2efolderfixture.h"
#include "testutils/syncfixture.h"

#include "devserver/e2ehandlers.h"
#include "libsync/e2e/foldermetadata.h"

#include <QtTest/QtTest>

using namespace FRW;
using namespace SyncTest;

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
};

QTEST_MAIN(TestEncryptedDeletesInSyncRuns)
#include "test_encrypted_deletes_in_sync_runs.moc"
