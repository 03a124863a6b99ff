// Encrypted folders that the server lists as encrypted but holds no metadata for: what a run
// cut between making such a folder and storing its first metadata leaves behind. The runs
// after it recover, on this device and on another one that saw the folder in between.

#include "testutils/encryptedsyncfixture.h"
#include "testutils/testmain.h"

#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/encryptedfoldermetadatahandler.h"

#include <QtTest/QTest>

using namespace FRW;
using namespace SyncTest;

namespace {

struct MetadataSync : EncryptedSyncFixture
{
    QByteArray idOf(const QString &path) const
    {
        const auto *node = model.node(user, path);
        return node ? QByteArray::number(node->fileId) : QByteArray();
    }

    void fail(const QByteArray &method, const QString &resource, int times = -1)
    {
        DevServer::Fault fault;
        fault.method = method;
        fault.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/") + resource;
        fault.status = 500;
        fault.times = times;
        server.addFault(fault);
    }

    // Runs until a run succeeds (at most a few): a folder left half made must settle.
    bool settle()
    {
        for (int run = 0; run < 4; ++run) {
            if (sync())
                return true;
        }
        return false;
    }
};

}

class TestEncryptedFolderWithoutMetadata : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }

    // A folder moved out of the encrypted folder is made anew as an encrypted folder of its
    // own: made, flagged, then its first metadata stored. The store fails and the flag cannot
    // be taken back either: the folder stays flagged, without metadata.
    void folderLeftFlaggedWithoutMetadataSettles_data()
    {
        QTest::addColumn<bool>("otherDeviceSeesItInBetween");
        QTest::newRow("this device alone") << false;
        QTest::newRow("another device syncs in between") << true;
    }
    void folderLeftFlaggedWithoutMetadataSettles()
    {
        QFETCH(bool, otherDeviceSeesItInBetween);
        MetadataSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("Secret/Sub"));
        f.localWrite(QStringLiteral("Secret/Sub/b.txt"), "secret b");
        QVERIFY(f.sync());

        f.localMove(QStringLiteral("Secret/Sub"), QStringLiteral("Sub"));
        f.fail("POST", QStringLiteral("meta-data/*"));
        f.fail("DELETE", QStringLiteral("encrypted/*"));
        QVERIFY(!f.sync());
        f.server.clearFaults();
        QVERIFY(f.model.node(user, QStringLiteral("Sub")));
        QVERIFY(f.model.node(user, QStringLiteral("Sub"))->isEncrypted);
        QVERIFY(f.api.metadata(f.idOf(QStringLiteral("Sub"))).isEmpty());

        const QString desktopPath = f.localPath;
        auto desktopJournal = std::move(f.journal);
        if (otherDeviceSeesItInBetween) {
            f.newDevice(QStringLiteral("laptop"));
            QVERIFY(f.sync());
        }
        auto laptopJournal = std::move(f.journal);
        const QString laptopPath = f.localPath;

        f.engine.reset();
        f.journal = std::move(desktopJournal);
        f.localPath = desktopPath;
        f.makeEngine();
        QVERIFY(f.settle());
        QVERIFY(!f.api.metadata(f.idOf(QStringLiteral("Sub"))).isEmpty());
        QCOMPARE(f.localData(QStringLiteral("Sub/b.txt")), QByteArray("secret b"));

        if (otherDeviceSeesItInBetween) {
            f.engine.reset();
            f.journal = std::move(laptopJournal);
            f.localPath = laptopPath;
            f.makeEngine();
        } else {
            f.newDevice(QStringLiteral("tablet"));
        }
        QVERIFY(f.settle());
        QCOMPARE(f.localData(QStringLiteral("Sub/b.txt")), QByteArray("secret b"));
    }

    // The server lost a folder's metadata (GET answers 404) but still holds the counter of
    // the metadata it lost, so a lock announcing a fresh document's low counter is refused.
    // This device knows the folder's files: a new file and the known ones go up under new
    // metadata, and the objects nobody can read any more stay where they are.
    void folderWithoutMetadataTakesNewFiles_data()
    {
        QTest::addColumn<bool>("nested");
        QTest::newRow("top-level folder") << false;
        QTest::newRow("nested folder") << true;
    }
    void folderWithoutMetadataTakesNewFiles()
    {
        QFETCH(bool, nested);
        MetadataSync f;
        f.makeEncryptedFolder(QStringLiteral("Secret"));
        QVERIFY(f.sync());
        const QString folder = nested ? QStringLiteral("Secret/Sub") : QStringLiteral("Secret");
        if (nested)
            f.localMkdir(folder);
        f.localWrite(folder + QStringLiteral("/b.txt"), "secret b");
        QVERIFY(f.sync());
        const QString serverFolder = nested ? f.record(folder).e2eMangledName() : folder;
        QVERIFY(!serverFolder.isEmpty());
        const QByteArray id = f.idOf(serverFolder);
        QVERIFY(f.api.counter(id) > 0);
        f.api.setMetadata(id, QByteArray());
        const auto objects = f.model.node(user, serverFolder)->children.size();

        f.localWrite(folder + QStringLiteral("/c.txt"), "secret c");
        QVERIFY(f.settle());
        QVERIFY(!f.api.metadata(id).isEmpty());
        QVERIFY(f.api.lockToken(id).isEmpty());
        QVERIFY(f.model.node(user, serverFolder)->children.size() > objects);

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.settle());
        QCOMPARE(f.localData(folder + QStringLiteral("/b.txt")), QByteArray("secret b"));
        QCOMPARE(f.localData(folder + QStringLiteral("/c.txt")), QByteArray("secret c"));
    }

    // Only metadata made afresh, once, and only where locks carry a counter.
    void refusedLockIsRetriedWithACounterFromTheClock_data()
    {
        QTest::addColumn<int>("httpCode");
        QTest::addColumn<bool>("newMetadata");
        QTest::addColumn<bool>("retriedBefore");
        QTest::addColumn<double>("apiVersion");
        QTest::addColumn<bool>("retry");
        QTest::newRow("fresh metadata refused") << 403 << true << false << 2.0 << true;
        QTest::newRow("existing metadata refused") << 403 << false << false << 2.0 << false;
        QTest::newRow("refused again") << 403 << true << true << 2.0 << false;
        QTest::newRow("locked by another client") << 423 << true << false << 2.0 << false;
        QTest::newRow("server error") << 500 << true << false << 2.0 << false;
        QTest::newRow("no counter before API 2") << 403 << true << false << 1.2 << false;
    }
    void refusedLockIsRetriedWithACounterFromTheClock()
    {
        QFETCH(int, httpCode);
        QFETCH(bool, newMetadata);
        QFETCH(bool, retriedBefore);
        QFETCH(double, apiVersion);
        QFETCH(bool, retry);
        QCOMPARE(retryLockWithCounterFromClock(httpCode, newMetadata, retriedBefore, apiVersion), retry);
    }
};

HALVIK_TEST_MAIN(TestEncryptedFolderWithoutMetadata)
#include "test_encrypted_folder_without_metadata.moc"
