// Whole sync runs against the development server with a folder this device synced while it
// was plain and that the server lists as encrypted since (another device made it, and this one
// listed it before that device had marked it encrypted): what another device puts into it must
// arrive here, and what is made here must go up only as ciphertext, in the run that sees it.

#include "testutils/encryptedsyncfixture.h"

#include <QtCore/QRegularExpression>
#include <QtTest/QtTest>

using namespace FRW;
using namespace SyncTest;

namespace {

struct TwoDevices : EncryptedSyncFixture
{
    using EncryptedSyncFixture::EncryptedSyncFixture;

    struct Device
    {
        std::unique_ptr<SyncJournalDb> journal;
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

    // Marks a plain folder of the server encrypted, as the device that made it does after the MKCOL.
    void encryptOnServer(const QString &path)
    {
        auto *node = const_cast<DevServer::Node *>(model.node(user, path));
        QVERIFY(node && node->isDir);
        node->isEncrypted = true;
        model.touch(user, path);
        folderId = QByteArray::number(node->fileId);
    }

    // The names the server holds directly in a folder.
    QStringList serverNames(const QString &path) const
    {
        QStringList names;
        if (const auto *node = model.node(user, path)) {
            for (const auto *child : node->children)
                names.append(child->name);
        }
        names.sort();
        return names;
    }
};

}

class TestFolderEncryptedAfterItWasSynced : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }

    void filesOfBothDevicesMeetInTheFolder_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }

    void filesOfBothDevicesMeetInTheFolder()
    {
        QFETCH(Transport, transport);
        TwoDevices f(transport);
        f.serverMkdir(QStringLiteral("Moved out"));
        QVERIFY(f.sync());
        QVERIFY(!f.record(QStringLiteral("Moved out")).isE2eEncrypted());
        auto desktop = f.stashDevice();

        // The other device marks the folder encrypted and puts a file into it.
        f.newDevice(QStringLiteral("laptop"));
        f.encryptOnServer(QStringLiteral("Moved out"));
        QVERIFY(f.sync());
        f.localWrite(QStringLiteral("Moved out/notes.txt"), "from the laptop");
        QVERIFY(f.sync());
        QVERIFY(!f.serverExists(QStringLiteral("Moved out/notes.txt")));
        auto laptop = f.stashDevice();

        // This device, with a file of its own made there meanwhile.
        f.restoreDevice(desktop);
        f.localWrite(QStringLiteral("Moved out/plan.txt"), "from the desktop");
        f.server.clearRequests();
        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        QCOMPARE(f.localData(QStringLiteral("Moved out/notes.txt")), QByteArray("from the laptop"));
        QVERIFY(f.record(QStringLiteral("Moved out")).isE2eEncrypted());
        for (const auto &r : f.server.requests()) {
            QVERIFY2(!r.path.endsWith(QStringLiteral("/notes.txt")) && !r.path.endsWith(QStringLiteral("/plan.txt")), qPrintable(r.path));
        }
        const QRegularExpression objectName(QStringLiteral("^[0-9a-f]{32}$"));
        const QStringList names = f.serverNames(QStringLiteral("Moved out"));
        QCOMPARE(names.size(), 2);
        for (const auto &name : names)
            QVERIFY2(objectName.match(name).hasMatch(), qPrintable(name));
        QVERIFY(f.sync());

        // And the other device reads what this one sent.
        desktop = f.stashDevice();
        f.restoreDevice(laptop);
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Moved out/plan.txt")), QByteArray("from the desktop"));
    }
};

QTEST_MAIN(TestFolderEncryptedAfterItWasSynced)
#include "test_folder_encrypted_after_it_was_synced.moc"
