// Whole sync runs against the development server with a folder this device synced while it
// was plain and that the server lists as encrypted since (another device made it, and this one
// listed it before that device had marked it encrypted): what another device puts into it must
// arrive here, and what is made here must go up only as ciphertext, in the run that sees it.
// The same for a folder the server marked encrypted without giving it a new ETag.

#include "libsync/propagation/encrypted/encryptfolderjob.h"
#include "testutils/encryptedsyncfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QRegularExpression>
#include <QtTest/QTest>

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

    // Encrypts a folder of the server from this device, as its settings page does.
    void encryptFromHere(const QString &path)
    {
        const auto *node = model.node(user, path);
        QVERIFY(node);
        EncryptFolderJob job(account, journal.get(), path, path, QStringLiteral("/"), QByteArray::number(node->fileId));
        int status = -1;
        QObject::connect(&job, &EncryptFolderJob::finished, [&](int result, EncryptionStatusEnums::ItemEncryptionStatus) { status = result; });
        job.start();
        QTRY_VERIFY(status != -1);
        QCOMPARE(status, int(EncryptFolderJob::Success));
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

    // A server may keep a folder's encrypted flag as its metadata only, leaving the folder's
    // ETag as it was: whenever the folder's parent is listed (the top folder in every run,
    // another folder when something else in it changed), its flag must reach the record.
    void aFolderMarkedEncryptedUnderItsOwnEtag_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("sibling"); // put next to the folder by the other device
        QTest::newRow("top level, in process") << Transport::InProcess << "Plans" << QString();
        QTest::newRow("top level, loopback http") << Transport::Http << "Plans" << QString();
        QTest::newRow("below a folder that changed, in process") << Transport::InProcess << "Work/Plans" << "Work/agenda.txt";
        QTest::newRow("below a folder that changed, loopback http") << Transport::Http << "Work/Plans" << "Work/agenda.txt";
    }

    void aFolderMarkedEncryptedUnderItsOwnEtag()
    {
        QFETCH(Transport, transport);
        QFETCH(QString, folder);
        QFETCH(QString, sibling);
        TwoDevices f(transport);
        f.api.setEncryptionFlagChangesEtag(false);
        if (folder.contains(QLatin1Char('/')))
            f.serverMkdir(folder.section(QLatin1Char('/'), 0, 0));
        f.serverMkdir(folder);
        QVERIFY(f.sync());
        QVERIFY(!f.record(folder).isE2eEncrypted());
        auto desktop = f.stashDevice();

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        const QByteArray etag = f.model.node(user, folder)->etag;
        f.encryptFromHere(folder);
        QVERIFY(f.model.node(user, folder)->isEncrypted);
        QCOMPARE(f.model.node(user, folder)->etag, etag);
        if (!sibling.isEmpty())
            f.serverPut(sibling, "for the meeting");
        auto laptop = f.stashDevice();

        // This device made a file there meanwhile: it goes up only under an encrypted name.
        f.restoreDevice(desktop);
        const QString plan = folder + QStringLiteral("/plan.txt");
        f.localWrite(plan, "from the desktop");
        f.server.clearRequests();
        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        QVERIFY(f.record(folder).isE2eEncrypted());
        for (const auto &r : f.server.requests())
            QVERIFY2(!r.path.endsWith(QStringLiteral("/plan.txt")), qPrintable(r.path));
        const QStringList names = f.serverNames(folder);
        QCOMPARE(names.size(), 1);
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(names.first()).hasMatch(), qPrintable(names.first()));
        // Settled: the next run sends nothing.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("PUT").isEmpty());

        // And the device that encrypted it reads what this one sent.
        desktop = f.stashDevice();
        f.restoreDevice(laptop);
        QVERIFY(f.sync());
        QCOMPARE(f.localData(plan), QByteArray("from the desktop"));
    }

    // The same below folders whose ETags did not change either: no listing of a run shows the
    // folder's entry, yet what is made in it here must not go up in the clear.
    void aFolderMarkedEncryptedBelowUnchangedFolders_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::addColumn<QString>("made"); // made here meanwhile, below the folder
        QTest::addColumn<bool>("firstAskFails"); // the server fails the first run's question
        const QString file = QStringLiteral("Work/Team/Plans/plan.txt");
        const QString inFolder = QStringLiteral("Work/Team/Plans/drafts/plan.txt");
        QTest::newRow("a file, in process") << Transport::InProcess << file << false;
        QTest::newRow("a file, loopback http") << Transport::Http << file << false;
        QTest::newRow("a folder, in process") << Transport::InProcess << inFolder << false;
        QTest::newRow("a folder, loopback http") << Transport::Http << inFolder << false;
        QTest::newRow("a file, the question failing first, loopback http") << Transport::Http << file << true;
    }

    void aFolderMarkedEncryptedBelowUnchangedFolders()
    {
        QFETCH(Transport, transport);
        QFETCH(QString, made);
        QFETCH(bool, firstAskFails);
        const QString folder = QStringLiteral("Work/Team/Plans");
        TwoDevices f(transport);
        f.api.setEncryptionFlagChangesEtag(false);
        f.serverMkdir(QStringLiteral("Work"));
        f.serverMkdir(QStringLiteral("Work/Team"));
        f.serverMkdir(folder);
        QVERIFY(f.sync());
        auto desktop = f.stashDevice();

        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        f.encryptFromHere(folder);
        auto laptop = f.stashDevice();

        f.restoreDevice(desktop);
        QCOMPARE(f.model.node(user, QStringLiteral("Work"))->etag, f.record(QStringLiteral("Work"))._etag);
        QCOMPARE(f.model.node(user, QStringLiteral("Work/Team"))->etag, f.record(QStringLiteral("Work/Team"))._etag);
        f.localMkdir(made.section(QLatin1Char('/'), 0, -2));
        f.localWrite(made, "from the desktop");
        if (firstAskFails) {
            // Not known then, nothing goes up into the folder in that run.
            f.failRequests("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/") + folder, 503);
            f.server.clearRequests();
            f.sync();
            QVERIFY(f.server.requests("PUT").isEmpty());
            QVERIFY(f.server.requests("MKCOL").isEmpty());
            QVERIFY(!f.record(folder).isE2eEncrypted());
        }
        f.server.clearRequests();
        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        for (const auto &r : f.server.requests())
            QVERIFY2(!r.path.endsWith(QStringLiteral("/plan.txt")) && !r.path.contains(QStringLiteral("/drafts")), qPrintable(r.path));
        QVERIFY(f.record(folder).isE2eEncrypted());
        const QRegularExpression objectName(QStringLiteral("^[0-9a-f]{32}$"));
        QString below = folder;
        for (int level = 0; level < made.count(QLatin1Char('/')) - folder.count(QLatin1Char('/')); ++level) {
            const QStringList names = f.serverNames(below);
            QCOMPARE(names.size(), 1);
            QVERIFY2(objectName.match(names.first()).hasMatch(), qPrintable(names.first()));
            below += QLatin1Char('/') + names.first();
        }
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("PUT").isEmpty());
        QVERIFY(f.server.requests("MKCOL").isEmpty());

        desktop = f.stashDevice();
        f.restoreDevice(laptop);
        QVERIFY(f.sync());
        QCOMPARE(f.localData(made), QByteArray("from the desktop"));
    }

    // What that costs: one request of the folder's own entry, only on an account with
    // encryption, only for a folder that has something new here and whose entry no listing
    // of the run showed; a run with nothing to do asks nothing.
    void theFlagIsAskedOnlyOfFoldersWithNewContent_data()
    {
        QTest::addColumn<bool>("encryption");
        QTest::addColumn<QStringList>("made");
        QTest::addColumn<QStringList>("asked"); // the folders whose own entry is asked
        const QString notes = QStringLiteral("Work/Team/Notes");
        QTest::newRow("nothing new") << true << QStringList() << QStringList();
        QTest::newRow("a file in a folder listed") << true << QStringList{QStringLiteral("Work/a.txt")} << QStringList();
        QTest::newRow("a file in a folder not listed") << true << QStringList{notes + QStringLiteral("/b.txt")} << QStringList{notes};
        QTest::newRow("files of two such folders")
            << true << QStringList{notes + QStringLiteral("/b.txt"), QStringLiteral("Work/Team/c.txt"), notes + QStringLiteral("/d.txt")}
            << QStringList{QStringLiteral("Work/Team"), notes};
        QTest::newRow("only an excluded file") << true << QStringList{notes + QStringLiteral("/draft.txt~")} << QStringList();
        QTest::newRow("no encryption on the account") << false << QStringList{notes + QStringLiteral("/b.txt")} << QStringList();
    }

    void theFlagIsAskedOnlyOfFoldersWithNewContent()
    {
        QFETCH(bool, encryption);
        QFETCH(QStringList, made);
        QFETCH(QStringList, asked);
        std::unique_ptr<SyncFixture> plain;
        std::unique_ptr<TwoDevices> encrypted;
        if (encryption)
            encrypted = std::make_unique<TwoDevices>(Transport::InProcess);
        else
            plain = std::make_unique<SyncFixture>(Transport::InProcess);
        SyncFixture &f = encryption ? static_cast<SyncFixture &>(*encrypted) : *plain;
        f.serverMkdir(QStringLiteral("Work"));
        f.serverMkdir(QStringLiteral("Work/Team"));
        f.serverMkdir(QStringLiteral("Work/Team/Notes"));
        QVERIFY(f.sync());

        for (const auto &path : std::as_const(made))
            f.localWrite(path, "new here");
        f.server.clearRequests();
        QVERIFY(f.sync());
        QStringList askedFolders;
        for (const auto &r : f.server.requests("PROPFIND")) {
            if (r.header("Depth") == "0")
                askedFolders << r.path.section(QStringLiteral("/files/") + user + QLatin1Char('/'), 1).chopped(r.path.endsWith(QLatin1Char('/')) ? 1 : 0);
        }
        askedFolders.sort();
        QCOMPARE(askedFolders, asked);
        // Plain folders: what is new goes up as it is.
        for (const auto &path : std::as_const(made)) {
            if (!path.endsWith(QLatin1Char('~')))
                QCOMPARE(f.serverData(path), QByteArray("new here"));
        }
    }
};

HALVIK_TEST_MAIN(TestFolderEncryptedAfterItWasSynced)
#include "test_folder_encrypted_after_it_was_synced.moc"
