// Whole sync runs against the development server with an encrypted top-level folder that the
// server lists without its encrypted flag while this device records it as encrypted (a delete
// cut between clearing the flag and the DELETE leaves it so): the run sets the flag again
// before anything in it is synced, nothing of ours goes up in the clear and nothing is lost.
// A folder made plain on purpose (its metadata removed with the flag) is taken as plain; one whose
// metadata is gone while our ciphertext is still listed in it waits.

#include "libsync/discovery/lostencryptionflag.h"
#include "testutils/encryptedsyncfixture.h"
#include "testutils/testmain.h"

#include <QtCore/QRegularExpression>
#include <QtTest/QTest>

using namespace FRW;
using namespace SyncTest;

namespace {

struct LostFlagSync : EncryptedSyncFixture
{
    using EncryptedSyncFixture::EncryptedSyncFixture;

    DevServer::Node *serverNode(const QString &path) { return const_cast<DevServer::Node *>(model.node(user, path)); }

    // Where every scenario starts: "Secret", an encrypted folder of its own, synced with "a.txt" in it.
    bool syncEncryptedFolderWithAFile()
    {
        makeEncryptedFolder(QStringLiteral("Secret"));
        if (!sync())
            return false;
        localWrite(QStringLiteral("Secret/a.txt"), "secret a");
        return sync();
    }

    // What a driver killed between clearing the flag and the DELETE leaves, or any other
    // party clearing it: the flag off, the folder and its metadata still there.
    void clearFlagOnServer(const QString &path)
    {
        auto *node = serverNode(path);
        QVERIFY(node && node->isDir);
        node->isEncrypted = false;
        model.touch(user, path);
    }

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

    // The requests of the last run that change something on the server.
    QStringList writes() const
    {
        QStringList lines;
        for (const auto &r : server.requests()) {
            if (r.method != "GET" && r.method != "PROPFIND")
                lines.append(QString::fromLatin1(r.method) + QLatin1Char(' ') + r.path);
        }
        return lines;
    }

    bool sentInTheClear(const QString &name) const
    {
        for (const auto &r : server.requests()) {
            if (r.path.endsWith(QLatin1Char('/') + name))
                return true;
        }
        return false;
    }
};

bool isObjectName(const QString &name)
{
    static const QRegularExpression objectName(QStringLiteral("^[0-9a-f]{32}$"));
    return objectName.match(name).hasMatch();
}

RemoteInfo listedFolder(bool encrypted, const QByteArray &fileId = "7")
{
    RemoteInfo info;
    info.name = QStringLiteral("Secret");
    info.isDirectory = true;
    info.isEncrypted = encrypted;
    info.fileId = fileId;
    info.etag = "e";
    return info;
}

SyncJournalFileRecord recordedFolder(bool encrypted, const QByteArray &mangledName = {}, ItemType type = ItemTypeDirectory)
{
    SyncJournalFileRecord rec;
    rec._path = "Secret";
    rec._type = type;
    rec._fileId = "7";
    rec._e2eEncryptionStatus = encrypted ? EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0
                                         : EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
    rec._e2eMangledName = mangledName;
    return rec;
}

}

Q_DECLARE_METATYPE(FRW::RemoteInfo)
Q_DECLARE_METATYPE(FRW::SyncJournalFileRecord)
Q_DECLARE_METATYPE(FRW::LostFlagRepair)

class TestEncryptedFolderThatLostItsFlag : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
        qputenv("TZ", "UTC");
    }

    void whenTheFlagCountsAsLost_data()
    {
        QTest::addColumn<RemoteInfo>("listed");
        QTest::addColumn<SyncJournalFileRecord>("recorded");
        QTest::addColumn<bool>("insideEncryptedTree");
        QTest::addColumn<bool>("lost");

        QTest::newRow("own encrypted folder listed plain") << listedFolder(false) << recordedFolder(true) << false << true;
        QTest::newRow("listed encrypted") << listedFolder(true) << recordedFolder(true) << false << false;
        QTest::newRow("recorded plain") << listedFolder(false) << recordedFolder(false) << false << false;
        QTest::newRow("not listed") << RemoteInfo() << recordedFolder(true) << false << false;
        QTest::newRow("another folder at its name") << listedFolder(false, "8") << recordedFolder(true) << false << false;
        // Its keys are the top-level folder's: it is not one of its own.
        QTest::newRow("nested, with an encrypted name") << listedFolder(false) << recordedFolder(true, "Top/0123") << false << false;
        QTest::newRow("inside an encrypted tree") << listedFolder(false) << recordedFolder(true) << true << false;
        QTest::newRow("recorded as a file") << listedFolder(false) << recordedFolder(true, {}, ItemTypeFile) << false << false;
    }
    void whenTheFlagCountsAsLost()
    {
        QFETCH(RemoteInfo, listed);
        QFETCH(SyncJournalFileRecord, recorded);
        QFETCH(bool, insideEncryptedTree);
        QFETCH(bool, lost);
        QCOMPARE(encryptionFlagLost(listed, recorded, insideEncryptedTree), lost);
    }

    void whatTheMetadataAnswerDecides_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("ciphertextListed");
        QTest::addColumn<LostFlagRepair>("repair");

        QTest::newRow("metadata there") << 200 << false << LostFlagRepair::Restore;
        QTest::newRow("metadata there, ciphertext listed") << 200 << true << LostFlagRepair::Restore;
        QTest::newRow("metadata gone, folder empty of ours") << 404 << false << LostFlagRepair::TakePlain;
        // Lost rather than removed: taken as plain, our files would be deleted here.
        QTest::newRow("metadata gone, ciphertext left") << 404 << true << LostFlagRepair::Wait;
        for (const int status : {0, 403, 500, 503})
            QTest::newRow(qPrintable(QStringLiteral("no answer %1").arg(status))) << status << false << LostFlagRepair::Wait;
    }
    void whatTheMetadataAnswerDecides()
    {
        QFETCH(int, status);
        QFETCH(bool, ciphertextListed);
        QFETCH(LostFlagRepair, repair);
        QCOMPARE(lostFlagRepair(status, ciphertextListed), repair);
    }

    void whenOurCiphertextCountsAsListed_data()
    {
        QTest::addColumn<QStringList>("listed");
        QTest::addColumn<QList<QByteArray>>("recordedEncryptedNames");
        QTest::addColumn<bool>("stillListed");

        const QByteArray object = "Secret/0123456789abcdef0123456789abcdef";
        QTest::newRow("our object listed") << QStringList {QStringLiteral("plain.txt"), QStringLiteral("0123456789abcdef0123456789abcdef")}
                                           << QList<QByteArray> {QByteArray(), object} << true;
        QTest::newRow("objects gone, plain files put since") << QStringList {QStringLiteral("plain.txt")}
                                                             << QList<QByteArray> {object} << false;
        QTest::newRow("empty folder") << QStringList {} << QList<QByteArray> {object} << false;
        // A plain record (no encrypted name) never matches a listed name, even an empty one.
        QTest::newRow("records without encrypted names") << QStringList {QStringLiteral("a.txt"), QString()}
                                                         << QList<QByteArray> {QByteArray(), QByteArray()} << false;
        // Only the last part of the recorded name is what the folder lists.
        QTest::newRow("the folder's own name listed") << QStringList {QStringLiteral("Secret")} << QList<QByteArray> {object} << false;
    }
    void whenOurCiphertextCountsAsListed()
    {
        QFETCH(QStringList, listed);
        QFETCH(QList<QByteArray>, recordedEncryptedNames);
        QFETCH(bool, stillListed);
        QList<RemoteInfo> entries;
        for (const auto &name : listed) {
            RemoteInfo info;
            info.name = name;
            entries.append(info);
        }
        std::vector<SyncJournalFileRecord> records;
        for (const auto &encryptedName : recordedEncryptedNames) {
            SyncJournalFileRecord rec;
            rec._path = "Secret/a.txt";
            rec._e2eMangledName = encryptedName;
            records.push_back(rec);
        }
        QCOMPARE(ciphertextStillListed(entries, records), stillListed);
    }

    void theFlagIsSetAgainBeforeAnythingIsSynced_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }

    // The flag is off and another party put a plain file among the ciphertext; this device
    // made a file there meanwhile. The run marks the folder encrypted again, sends its own file
    // only as ciphertext, keeps what it had and leaves the other party's file on the server.
    void theFlagIsSetAgainBeforeAnythingIsSynced()
    {
        QFETCH(Transport, transport);
        LostFlagSync f(transport);
        QVERIFY(f.syncEncryptedFolderWithAFile());
        QVERIFY(f.record(QStringLiteral("Secret")).isE2eEncrypted());
        const QStringList before = f.serverNames(QStringLiteral("Secret"));
        QCOMPARE(before.size(), 1);

        f.clearFlagOnServer(QStringLiteral("Secret"));
        f.serverPut(QStringLiteral("Secret/plain.txt"), "put there in the clear");
        f.localWrite(QStringLiteral("Secret/b.txt"), "secret b");
        f.server.clearRequests();
        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));

        QVERIFY(f.serverNode(QStringLiteral("Secret"))->isEncrypted);
        QVERIFY(f.record(QStringLiteral("Secret")).isE2eEncrypted());
        QVERIFY(!f.sentInTheClear(QStringLiteral("b.txt")));
        QVERIFY(!f.sentInTheClear(QStringLiteral("a.txt")));
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("secret a"));
        QCOMPARE(f.localData(QStringLiteral("Secret/b.txt")), QByteArray("secret b"));
        QCOMPARE(f.serverData(QStringLiteral("Secret/plain.txt")), QByteArray("put there in the clear"));
        const QStringList names = f.serverNames(QStringLiteral("Secret"));
        QCOMPARE(names.size(), 3);
        for (const auto &name : names)
            QVERIFY2(name == QLatin1String("plain.txt") || isObjectName(name), qPrintable(name));

        // Settled: the runs after it send nothing.
        QVERIFY(f.sync());
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY2(f.writes().isEmpty(), qPrintable(f.writes().join(QLatin1Char('\n'))));

        // And another device reads both files.
        f.newDevice(QStringLiteral("laptop"));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("secret a"));
        QCOMPARE(f.localData(QStringLiteral("Secret/b.txt")), QByteArray("secret b"));
    }

    // The delete of the folder cut after its flag was cleared (here: the DELETE and setting
    // the flag again both refused, the error says what the folder is left as). The next run
    // marks the folder encrypted again before it deletes it anew the encrypted way, and settles.
    void aDeleteCutAfterClearingTheFlag()
    {
        LostFlagSync f;
        QVERIFY(f.syncEncryptedFolderWithAFile());

        f.localRemove(QStringLiteral("Secret"));
        f.failRequests("DELETE", QStringLiteral("/remote.php/dav/files/alice/Secret"), 500);
        f.failRequests("PUT", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/encrypted/*"), 500);
        QVERIFY(!f.sync());
        QVERIFY(f.completed(QStringLiteral("Secret")));
        QVERIFY(f.completed(QStringLiteral("Secret"))->details()._errorString.contains(QStringLiteral("no longer marked encrypted")));
        QVERIFY(f.serverExists(QStringLiteral("Secret")));
        QVERIFY(!f.serverNode(QStringLiteral("Secret"))->isEncrypted);
        QVERIFY(f.record(QStringLiteral("Secret")).isE2eEncrypted());
        f.server.clearFaults();
        f.expireBlacklistEntry(QStringLiteral("Secret"));

        const QString flagPath = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/encrypted/")
            + QString::fromLatin1(f.record(QStringLiteral("Secret"))._fileId);
        f.server.clearRequests();
        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        const QStringList calls = f.writes();
        const auto firstAt = [&](const QString &line) { return calls.indexOf(line); };
        QVERIFY2(firstAt(QStringLiteral("PUT ") + flagPath) >= 0, qPrintable(calls.join(QLatin1Char('\n'))));
        QVERIFY(firstAt(QStringLiteral("PUT ") + flagPath) < firstAt(QStringLiteral("DELETE ") + flagPath));
        QVERIFY(firstAt(QStringLiteral("DELETE ") + flagPath) < firstAt(QStringLiteral("DELETE /remote.php/dav/files/alice/Secret")));
        QVERIFY(!f.serverExists(QStringLiteral("Secret")));
        QVERIFY(!f.record(QStringLiteral("Secret")).isValid());
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY2(f.writes().isEmpty(), qPrintable(f.writes().join(QLatin1Char('\n'))));
    }

    // The folder repaired while another party's plain file sat in it, then deleted here: that
    // file was never here (no key names it), and the folder's DELETE took it along on the
    // server. Our files go one by one; the folder stays there with the other party's file and
    // comes back here, and the runs after it settle.
    void aRepairedFolderDeletedHereKeepsTheOtherPartysFile_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void aRepairedFolderDeletedHereKeepsTheOtherPartysFile()
    {
        QFETCH(Transport, transport);
        LostFlagSync f(transport);
        QVERIFY(f.syncEncryptedFolderWithAFile());
        f.clearFlagOnServer(QStringLiteral("Secret"));
        f.serverPut(QStringLiteral("Secret/plain.txt"), "put there in the clear");
        QVERIFY(f.sync());
        QVERIFY(f.serverNode(QStringLiteral("Secret"))->isEncrypted);
        QVERIFY(!f.localExists(QStringLiteral("Secret/plain.txt")));

        f.localRemove(QStringLiteral("Secret"));
        f.sync();
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("Secret/plain.txt")), QByteArray("put there in the clear"));
        QCOMPARE(f.serverNames(QStringLiteral("Secret")), QStringList{QStringLiteral("plain.txt")});
        QVERIFY(f.serverNode(QStringLiteral("Secret"))->isEncrypted);
        QVERIFY(QFileInfo(f.local(QStringLiteral("Secret"))).isDir());
        QVERIFY(!f.localExists(QStringLiteral("Secret/a.txt")));
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY2(f.writes().isEmpty(), qPrintable(f.writes().join(QLatin1Char('\n'))));
    }

    // Made plain on purpose: the server removed the folder's metadata with its flag. The run
    // takes it as plain (it does not set the flag again) and syncs its files in the clear.
    void aFolderMadePlainOnPurposeStaysPlain()
    {
        LostFlagSync f;
        QVERIFY(f.syncEncryptedFolderWithAFile());

        // Only an empty folder is made plain: its file goes first, then metadata and flag.
        const QString object = f.serverNames(QStringLiteral("Secret")).value(0);
        f.serverRemove(QStringLiteral("Secret/") + object);
        f.api.setMetadata(f.folderId, {}, {});
        f.clearFlagOnServer(QStringLiteral("Secret"));
        f.serverPut(QStringLiteral("Secret/plain.txt"), "plain now");
        f.server.clearRequests();
        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        QVERIFY(!f.serverNode(QStringLiteral("Secret"))->isEncrypted);
        QVERIFY(!f.record(QStringLiteral("Secret")).isE2eEncrypted());
        QCOMPARE(f.localData(QStringLiteral("Secret/plain.txt")), QByteArray("plain now"));

        f.localWrite(QStringLiteral("Secret/c.txt"), "plain too");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("Secret/c.txt")), QByteArray("plain too"));
        QVERIFY(!f.serverNode(QStringLiteral("Secret"))->isEncrypted);
        for (const auto &r : f.server.requests("PUT"))
            QVERIFY2(!r.path.contains(QStringLiteral("/encrypted/")), qPrintable(r.path));
    }

    void ciphertextLeftWithoutMetadataWaits_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }

    // The server lost flag and metadata while this device's file is still there as ciphertext:
    // not made plain on purpose. Taken as plain, the file would look deleted on the server and
    // be removed here (its only readable copy). The folder waits with an error instead: the
    // file stays, nothing goes up in the clear, and the next run still waits.
    void ciphertextLeftWithoutMetadataWaits()
    {
        QFETCH(Transport, transport);
        LostFlagSync f(transport);
        QVERIFY(f.syncEncryptedFolderWithAFile());
        const QStringList objects = f.serverNames(QStringLiteral("Secret"));
        QCOMPARE(objects.size(), 1);

        f.api.setMetadata(f.folderId, {}, {});
        f.clearFlagOnServer(QStringLiteral("Secret"));
        f.localWrite(QStringLiteral("Secret/b.txt"), "secret b");
        for (int run = 0; run < 2; ++run) {
            f.server.clearRequests();
            f.sync();
            QCOMPARE(f.localData(QStringLiteral("Secret/a.txt")), QByteArray("secret a"));
            QCOMPARE(f.localData(QStringLiteral("Secret/b.txt")), QByteArray("secret b"));
            QVERIFY(!f.sentInTheClear(QStringLiteral("a.txt")));
            QVERIFY(!f.sentInTheClear(QStringLiteral("b.txt")));
            QVERIFY(f.completed(QStringLiteral("Secret")));
            QVERIFY2(f.completed(QStringLiteral("Secret"))->details()._errorString.contains(QStringLiteral("encrypted files are still there")),
                qPrintable(f.completed(QStringLiteral("Secret"))->details()._errorString));
            QVERIFY2(f.writes().isEmpty(), qPrintable(f.writes().join(QLatin1Char('\n'))));
            QCOMPARE(f.serverNames(QStringLiteral("Secret")), objects);
            QVERIFY(f.record(QStringLiteral("Secret")).isE2eEncrypted());
            QVERIFY(f.record(QStringLiteral("Secret/a.txt")).isValid());
        }
    }

    // The server's answer about the metadata fails: nothing in the folder is synced in that
    // run (nothing goes up, the folder is not taken as plain), and the next run repairs it.
    void noAnswerAboutTheMetadataWaits()
    {
        LostFlagSync f;
        QVERIFY(f.syncEncryptedFolderWithAFile());

        f.clearFlagOnServer(QStringLiteral("Secret"));
        f.localWrite(QStringLiteral("Secret/b.txt"), "secret b");
        f.failRequests("GET", QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/meta-data/*"), 503, -1);
        f.server.clearRequests();
        f.sync();
        QVERIFY(!f.sentInTheClear(QStringLiteral("b.txt")));
        QVERIFY(f.record(QStringLiteral("Secret")).isE2eEncrypted());
        QCOMPARE(f.serverNames(QStringLiteral("Secret")).size(), 1);

        f.server.clearFaults();
        QVERIFY2(f.sync(), qPrintable(f.syncErrors.join(QLatin1Char('\n'))));
        QVERIFY(f.serverNode(QStringLiteral("Secret"))->isEncrypted);
        QVERIFY(!f.sentInTheClear(QStringLiteral("b.txt")));
        QCOMPARE(f.serverNames(QStringLiteral("Secret")).size(), 2);
    }
};

HALVIK_TEST_MAIN(TestEncryptedFolderThatLostItsFlag)
#include "test_encrypted_folder_that_lost_its_flag.moc"
