// Downloads run through the propagator against the development server over
// loopback HTTP: byte-exact files with the server's time, hidden temporary
// files resumed with a range after a dropped connection, checksum validation
// with the server's recalculation, conflicts, direct downloads on the
// account's own origin (any other address refused), and the error cases.

#include "testutils/testmain.h"
#include "testutils/transferfixture.h"

#include "libsync/propagation/downloadtmpnumbers.h"
#include "libsync/propagation/propagatedownload.h"

#include <QtCore/QSemaphore>
#include <QtCore/QMutex>
#include <QtCore/QTimer>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <fcntl.h>
#include <sys/stat.h>

using namespace FRW;
using namespace TransferTest;

class TestFileDownloads : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("TZ", "UTC");
        // A download never stops on free space here.
        qputenv("FERROW_FREE_SPACE_BYTES", "0");
        qputenv("FERROW_CRITICAL_FREE_SPACE_BYTES", "0");
    }

    void downloadIsByteExactWithTheServersTime()
    {
        Run r;
        const QByteArray data = randomBytes(700000, 11);
        DevServer::Node *n = r.putRemote(QStringLiteral("docs/report.bin"), data, 1600000000);
        QDir().mkpath(r.local(QStringLiteral("docs")));
        QVERIFY(r.run({downloadItem(QStringLiteral("docs/report.bin"), n)}));
        const Completed c = r.result(QStringLiteral("docs/report.bin"));
        QCOMPARE(int(c.status), int(SyncFileItem::Success));
        // Both times are the server's (looked at before a read could move the access time).
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(r.local(QStringLiteral("docs/report.bin"))).constData(), &st), 0);
        QCOMPARE(qint64(st.st_atim.tv_sec), qint64(1600000000));
        QCOMPARE(r.readLocal(QStringLiteral("docs/report.bin")), data);
        QCOMPARE(qint64(FileSystem::getModTime(r.local(QStringLiteral("docs/report.bin")))), qint64(1600000000));
        QCOMPARE(r.localEntries(QStringLiteral("docs")), QStringList{QStringLiteral("report.bin")});
        QVERIFY(!FileSystem::isFileHidden(r.local(QStringLiteral("docs/report.bin"))));

        SyncJournalFileRecord rec;
        QVERIFY(r.journal->getFileRecord(QStringLiteral("docs/report.bin"), &rec));
        QCOMPARE(rec._etag, n->etag);
        QCOMPARE(rec._modtime, qint64(1600000000));
        QCOMPARE(rec._inode, quint64(st.st_ino));
        QCOMPARE(rec._checksumHeader, sha1Header(data));
        QVERIFY(!r.journal->getDownloadInfo(QStringLiteral("docs/report.bin"))._valid);
    }

    // The temporary file's read-only state reaches the final file with its
    // rename; the user's own token lock leaves only the final file writable.
    void readOnlyStateOfTheDownloadedFile_data()
    {
        QTest::addColumn<QByteArray>("perms");
        QTest::addColumn<int>("lockType"); // -1: not locked
        QTest::addColumn<QString>("owner");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("replacesReadOnly"); // a read-only local file is replaced
        QTest::newRow("writable") << QByteArray("WDNVR") << -1 << QString() << true << false;
        QTest::newRow("writable, replacing a read-only file") << QByteArray("WDNVR") << -1 << QString() << true << true;
        QTest::newRow("no W permission, replacing a read-only file") << QByteArray("DNVR") << -1 << QString() << false << true;
        QTest::newRow("no W permission") << QByteArray("DNVR") << -1 << QString() << false << false;
        QTest::newRow("no permissions known") << QByteArray() << -1 << QString() << true << false;
        QTest::newRow("app lock of the user") << QByteArray("WDNVR") << int(SyncFileItemEnums::LockOwnerType::AppLock)
                                              << QStringLiteral("alice") << false << false;
        QTest::newRow("user lock of the user") << QByteArray("WDNVR") << int(SyncFileItemEnums::LockOwnerType::UserLock)
                                               << QStringLiteral("alice") << true << false;
        QTest::newRow("token lock of the user") << QByteArray("WDNVR") << int(SyncFileItemEnums::LockOwnerType::TokenLock)
                                                << QStringLiteral("alice") << true << false;
        QTest::newRow("token lock of the user, no W") << QByteArray("DNVR") << int(SyncFileItemEnums::LockOwnerType::TokenLock)
                                                      << QStringLiteral("alice") << false << false;
        QTest::newRow("user lock of another") << QByteArray("WDNVR") << int(SyncFileItemEnums::LockOwnerType::UserLock)
                                              << QStringLiteral("bob") << false << false;
    }
    void readOnlyStateOfTheDownloadedFile()
    {
        QFETCH(QByteArray, perms);
        QFETCH(int, lockType);
        QFETCH(QString, owner);
        QFETCH(bool, writable);
        QFETCH(bool, replacesReadOnly);
        Run r;
        DevServer::Node *n = r.putRemote(QStringLiteral("f.bin"), randomBytes(100, 5), 1600000000);
        auto item = downloadItem(QStringLiteral("f.bin"), n, replacesReadOnly ? LODIX_INSTRUCTION_SYNC : LODIX_INSTRUCTION_NEW);
        if (replacesReadOnly) {
            // Its permissions go onto the download first.
            r.writeLocal(QStringLiteral("f.bin"), "old", 1500000000);
            FileSystem::setFileReadOnly(r.local(QStringLiteral("f.bin")), true);
            item->_previousSize = 3;
            item->_previousModtime = 1500000000;
        }
        item->_remotePerm = RemotePermissions::fromDbValue(perms);
        if (lockType >= 0) {
            item->_locked = SyncFileItemEnums::LockStatus::LockedItem;
            item->editDetails()._lockOwnerType = SyncFileItemEnums::LockOwnerType(lockType);
            item->editDetails()._lockOwnerId = owner;
        }
        QVERIFY(r.run({item}));
        QCOMPARE(int(r.result(QStringLiteral("f.bin")).status), int(SyncFileItem::Success));
        // The owner write bit, not isWritable(): that is always true for root.
        QCOMPARE(QFileInfo(r.local(QStringLiteral("f.bin"))).permission(QFile::WriteOwner), writable);
        QCOMPARE(downloadMadeReadOnly(*item, QStringLiteral("alice"), true), !writable);
        // The journal's size is the file's.
        SyncJournalFileRecord rec;
        QVERIFY(r.journal->getFileRecord(QStringLiteral("f.bin"), &rec) && rec.isValid());
        QCOMPARE(rec._fileSize, qint64(100));
    }

    void downloadIntoAReadOnlyFolderLeavesItReadOnly()
    {
        Run r;
        const QByteArray data = randomBytes(3000, 13);
        DevServer::Node *n = r.putRemote(QStringLiteral("locked/in.bin"), data, 1600000000);
        const QString folder = r.local(QStringLiteral("locked"));
        QDir().mkpath(folder);
        QVERIFY(FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadOnly));
        QVERIFY(FileSystem::isFolderReadOnly(folder.toStdU16String()));
        QVERIFY(r.run({downloadItem(QStringLiteral("locked/in.bin"), n)}));
        const Completed c = r.result(QStringLiteral("locked/in.bin"));
        QCOMPARE(int(c.status), int(SyncFileItem::Success));
        QCOMPARE(r.readLocal(QStringLiteral("locked/in.bin")), data);
        QCOMPARE(qint64(FileSystem::getModTime(r.local(QStringLiteral("locked/in.bin")))), qint64(1600000000));
        QCOMPARE(r.localEntries(QStringLiteral("locked")), QStringList{QStringLiteral("in.bin")});
        // The folder is read-only as before, whatever the download needed of it meanwhile.
        QVERIFY(FileSystem::isFolderReadOnly(folder.toStdU16String()));
        QVERIFY(FileSystem::setFolderPermissions(folder, FileSystem::FolderPermissions::ReadWrite));
    }

    void droppedConnectionResumesWithRange()
    {
        Run r;
        const QByteArray data = randomBytes(600000, 12);
        DevServer::Node *n = r.putRemote(QStringLiteral("big.bin"), data);
        r.fault("GET", QStringLiteral("/remote.php/dav/files/alice/big.bin"), 0, 250000);

        QVERIFY(r.run({downloadItem(QStringLiteral("big.bin"), n)}));
        QVERIFY(r.result(QStringLiteral("big.bin")).status != SyncFileItem::Success);
        QVERIFY(!QFileInfo::exists(r.local(QStringLiteral("big.bin"))));

        // The partial data waits in a hidden temporary file named in the journal.
        const auto info = r.journal->getDownloadInfo(QStringLiteral("big.bin"));
        QVERIFY(info._valid);
        QCOMPARE(info._etag, n->etag);
        QVERIFY(QFileInfo(info._tmpfile).fileName().startsWith(QStringLiteral(".big.bin.~")));
        const QString tmp = r.local(info._tmpfile);
        QVERIFY(FileSystem::isFileHidden(tmp));
        const qint64 partial = QFileInfo(tmp).size();
        QVERIFY(partial > 0 && partial < data.size());
        // A file kept from before may carry the hidden attribute: the resumed file is shown all the same.
        FileSystem::setFileHidden(tmp, true);

        r.server.clearRequests();
        QVERIFY(r.run({downloadItem(QStringLiteral("big.bin"), n)}));
        QCOMPARE(int(r.result(QStringLiteral("big.bin")).status), int(SyncFileItem::Success));
        const auto gets = r.requestsTo("GET", QStringLiteral("big.bin"));
        QCOMPARE(gets.size(), 1);
        QCOMPARE(gets.first().header("Range"), "bytes=" + QByteArray::number(partial) + '-');
        QCOMPARE(r.readLocal(QStringLiteral("big.bin")), data);
        QVERIFY(!FileSystem::isFileHidden(r.local(QStringLiteral("big.bin"))));
        QCOMPARE(r.localEntries(), QStringList{QStringLiteral("big.bin")});
        QVERIFY(!r.journal->getDownloadInfo(QStringLiteral("big.bin"))._valid);
    }

    void partialDataOfAnOlderVersionIsDropped()
    {
        Run r;
        const QByteArray data = randomBytes(5000, 13);
        DevServer::Node *n = r.putRemote(QStringLiteral("v.bin"), data);
        r.writeLocal(QStringLiteral(".v.bin.~abc"), "old partial data");
        SyncJournalDb::DownloadInfo info;
        info._tmpfile = QStringLiteral(".v.bin.~abc");
        info._etag = "older-etag";
        info._valid = true;
        r.journal->setDownloadInfo(QStringLiteral("v.bin"), info);

        QVERIFY(r.run({downloadItem(QStringLiteral("v.bin"), n)}));
        QCOMPARE(int(r.result(QStringLiteral("v.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.readLocal(QStringLiteral("v.bin")), data);
        QVERIFY(r.requestsTo("GET", QStringLiteral("v.bin")).first().header("Range").isEmpty());
        QCOMPARE(r.localEntries(), QStringList{QStringLiteral("v.bin")});
    }

    // A file an interrupted run left under a new temporary name (no note
    // names it) holds bytes of unknown origin: it is neither taken as the
    // download, resumed, nor overwritten; the download draws another name,
    // and fails when every name drawn is taken.
    void fileUnderANewTemporaryNameIsLeftAlone()
    {
        Run r;
        const QByteArray data = randomBytes(3000, 21);
        DevServer::Node *n = r.putRemote(QStringLiteral("n.bin"), data);
        // Of the download's size, it would pass for a finished download.
        const QByteArray stale = randomBytes(3000, 22);
        r.writeLocal(QStringLiteral(".n.bin.~1"), stale);
        r.writeLocal(QStringLiteral(".n.bin.~2"), stale.left(100));
        QList<uint> numbers{1, 2, 3};
        setDownloadTmpFileNumberSource([&numbers] { return numbers.isEmpty() ? 4u : numbers.takeFirst(); });
        const auto restore = qScopeGuard([] { setDownloadTmpFileNumberSource({}); });

        QVERIFY(r.run({downloadItem(QStringLiteral("n.bin"), n)}));
        QCOMPARE(int(r.result(QStringLiteral("n.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.readLocal(QStringLiteral("n.bin")), data);
        QVERIFY(r.requestsTo("GET", QStringLiteral("n.bin")).first().header("Range").isEmpty());
        QCOMPARE(r.readLocal(QStringLiteral(".n.bin.~1")), stale);
        QCOMPARE(r.readLocal(QStringLiteral(".n.bin.~2")), stale.left(100));
        QCOMPARE(r.localEntries(), (QStringList{QStringLiteral(".n.bin.~1"), QStringLiteral(".n.bin.~2"), QStringLiteral("n.bin")}));

        // Every name drawn taken: the download fails and leaves the files be.
        QFile::remove(r.local(QStringLiteral("n.bin")));
        setDownloadTmpFileNumberSource([] { return 1u; });
        QVERIFY(r.run({downloadItem(QStringLiteral("n.bin"), n)}));
        QVERIFY(r.result(QStringLiteral("n.bin")).status != SyncFileItem::Success);
        QCOMPARE(r.localEntries(), (QStringList{QStringLiteral(".n.bin.~1"), QStringLiteral(".n.bin.~2")}));
        QCOMPARE(r.readLocal(QStringLiteral(".n.bin.~1")), stale);
    }

    void wrongServerChecksumIsRecalculated()
    {
        Run r;
        const QByteArray data = randomBytes(3000, 14);
        DevServer::Node *n = r.putRemote(QStringLiteral("c.bin"), data);
        n->checksum = "SHA1:0000000000000000000000000000000000000000";
        QVERIFY(r.run({downloadItem(QStringLiteral("c.bin"), n)}));
        QCOMPARE(int(r.result(QStringLiteral("c.bin")).status), int(SyncFileItem::Success));
        const auto patches = r.requestsTo("PATCH", QStringLiteral("c.bin"));
        QCOMPARE(patches.size(), 1);
        QCOMPARE(patches.first().header("X-Recalculate-Hash"), QByteArray("SHA1"));
        QCOMPARE(r.readLocal(QStringLiteral("c.bin")), data);
    }

    void corruptedBodyFailsValidation_data()
    {
        QTest::addColumn<int>("size");
        QTest::newRow("small, hashed while written") << 3000;
        QTest::newRow("large, hashed beside the writing") << 5 * 1024 * 1024;
    }

    void corruptedBodyFailsValidation()
    {
        QFETCH(int, size);
        Run r;
        const QByteArray data = randomBytes(size, 15);
        DevServer::Node *n = r.putRemote(QStringLiteral("x.bin"), data);
        QByteArray corrupted = data;
        corrupted[100] = char(corrupted[100] ^ 0xff);
        r.answer("GET", QStringLiteral("/remote.php/dav/files/alice/x.bin"), 200,
            {{"ETag", '"' + n->etag + '"'}, {"FR-Checksum", sha1Header(data)}, {"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}},
            corrupted);
        QVERIFY(r.run({downloadItem(QStringLiteral("x.bin"), n)}));
        const Completed c = r.result(QStringLiteral("x.bin"));
        QCOMPARE(int(c.status), int(SyncFileItem::SoftError));
        QVERIFY(!c.error.isEmpty());
        // The server recomputed its checksum, which still disagrees: nothing is kept.
        QCOMPARE(r.requestsTo("PATCH", QStringLiteral("x.bin")).size(), 1);
        QVERIFY(r.localEntries().isEmpty());
        QVERIFY(!r.journal->getDownloadInfo(QStringLiteral("x.bin"))._valid);
        QVERIFY(r.propagator->_followUpSyncNeeded);
    }

    void changedLocalFileBecomesAConflictCopy()
    {
        Run r;
        const QByteArray server = randomBytes(2000, 16);
        DevServer::Node *n = r.putRemote(QStringLiteral("notes.txt"), server);
        r.writeLocal(QStringLiteral("notes.txt"), "my local edits");
        auto item = downloadItem(QStringLiteral("notes.txt"), n, LODIX_INSTRUCTION_CONFLICT);
        item->_previousSize = 14;
        item->_previousModtime = 1700000000;
        QVERIFY(r.run({item}));
        QCOMPARE(int(r.result(QStringLiteral("notes.txt")).status), int(SyncFileItem::Conflict));
        QCOMPARE(r.readLocal(QStringLiteral("notes.txt")), server);
        const QStringList entries = r.localEntries();
        QCOMPARE(entries.size(), 2);
        const QString copy = entries.first() == QLatin1String("notes.txt") ? entries.last() : entries.first();
        QVERIFY2(copy.contains(QStringLiteral("conflicted copy")), qPrintable(copy));
        QCOMPARE(r.readLocal(copy), QByteArray("my local edits"));
    }

    // A crash took the bytes of a download whose name had landed: the empty file, with the
    // server's time, became a conflict copy; the complete download of that time, met by the
    // server's next version, is a conflict of the same time. Its copy takes the next second's
    // name, and the first copy stays as it was.
    void conflictCopyOfTheSameTimeTakesTheNextFreeName()
    {
        Run r;
        const QByteArray first = randomBytes(3000, 18);
        DevServer::Node *n = r.putRemote(QStringLiteral("data.csv"), first);
        r.writeLocal(QStringLiteral("data.csv"), QByteArray(), n->mtime);
        auto item = downloadItem(QStringLiteral("data.csv"), n, LODIX_INSTRUCTION_CONFLICT);
        item->_previousModtime = n->mtime;
        QVERIFY(r.run({item}));
        QCOMPARE(int(r.result(QStringLiteral("data.csv")).status), int(SyncFileItem::Conflict));
        QCOMPARE(r.readLocal(QStringLiteral("data.csv")), first);
        const QStringList once = r.localEntries();
        QCOMPARE(once.size(), 2);
        const QString emptyCopy = once.first() == QLatin1String("data.csv") ? once.last() : once.first();

        const QByteArray second = randomBytes(2000, 19);
        n = r.putRemote(QStringLiteral("data.csv"), second, n->mtime + 60);
        item = downloadItem(QStringLiteral("data.csv"), n, LODIX_INSTRUCTION_CONFLICT);
        item->_previousSize = first.size();
        item->_previousModtime = qint64(FileSystem::getModTime(r.local(QStringLiteral("data.csv"))));
        QVERIFY(r.run({item}));
        QCOMPARE(int(r.result(QStringLiteral("data.csv")).status), int(SyncFileItem::Conflict));
        QCOMPARE(r.readLocal(QStringLiteral("data.csv")), second);
        QCOMPARE(r.readLocal(emptyCopy), QByteArray());
        QStringList copies = r.localEntries();
        copies.removeAll(QStringLiteral("data.csv"));
        copies.removeAll(emptyCopy);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies.first().contains(QStringLiteral("conflicted copy")), qPrintable(copies.first()));
        QCOMPARE(r.readLocal(copies.first()), first);
    }

    void conflictWithTheSameContentIsNoConflict()
    {
        Run r;
        const QByteArray data = randomBytes(2000, 17);
        DevServer::Node *n = r.putRemote(QStringLiteral("same.txt"), data);
        r.writeLocal(QStringLiteral("same.txt"), data, 1690000000);
        auto item = downloadItem(QStringLiteral("same.txt"), n, LODIX_INSTRUCTION_CONFLICT);
        item->_previousSize = data.size();
        item->_previousModtime = 1690000000;
        QVERIFY(r.run({item}));
        QCOMPARE(int(r.result(QStringLiteral("same.txt")).status), int(SyncFileItem::Success));
        // Equal collision-safe checksums: nothing was transferred.
        QVERIFY(r.requestsTo("GET", QStringLiteral("same.txt")).isEmpty());
        QCOMPARE(r.localEntries(), QStringList{QStringLiteral("same.txt")});
        QCOMPARE(qint64(FileSystem::getModTime(r.local(QStringLiteral("same.txt")))), n->mtime);
    }

    void localChangeAfterDiscoveryIsNotOverwritten()
    {
        Run r;
        DevServer::Node *n = r.putRemote(QStringLiteral("doc.txt"), "server version");
        r.writeLocal(QStringLiteral("doc.txt"), "edited after discovery", 1700000500);
        auto item = downloadItem(QStringLiteral("doc.txt"), n, LODIX_INSTRUCTION_SYNC);
        item->_previousSize = 5;
        item->_previousModtime = 1700000000;
        QVERIFY(r.run({item}));
        const Completed c = r.result(QStringLiteral("doc.txt"));
        QCOMPARE(int(c.status), int(SyncFileItem::SoftError));
        QCOMPARE(c.error, QStringLiteral("File has changed since discovery"));
        QCOMPARE(r.readLocal(QStringLiteral("doc.txt")), QByteArray("edited after discovery"));
        // The download waits, complete, in its hidden file for the next run.
        const auto info = r.journal->getDownloadInfo(QStringLiteral("doc.txt"));
        QVERIFY(info._valid);
        QCOMPARE(r.readLocal(info._tmpfile), QByteArray("server version"));
        QVERIFY(r.propagator->_followUpSyncNeeded);
    }

    // A program holding the local file open truncates it and writes its change after the
    // download's last look at the file and before the download takes its place: the change
    // is the user's. The server's version takes the place, the change is kept as a conflict
    // copy, nothing is lost; without such a change the replaced file leaves nothing behind.
    // A link put at the place then, even one that reads as the seen file through the link
    // and by its own time, is no file as seen: it is kept as a conflict copy, and neither
    // removed nor followed, so the file it points at (outside the folder) never reaches the
    // server. Where the copy cannot be made the change stays in the hidden kept file.
    void fileEditedJustBeforeTheDownloadLandsBecomesAConflictCopy_data()
    {
        QTest::addColumn<QString>("change"); // what happens at the place just before the replace
        QTest::addColumn<bool>("copyNameTaken"); // a folder sits where the conflict copy would go
        QTest::newRow("edited between the last look and the replace") << QStringLiteral("edit") << false;
        QTest::newRow("not edited") << QString() << false;
        QTest::newRow("replaced by a link that reads as the seen file") << QStringLiteral("link") << false;
        QTest::newRow("edited, the conflict copy cannot be made") << QStringLiteral("edit") << true;
    }
    void fileEditedJustBeforeTheDownloadLandsBecomesAConflictCopy()
    {
        QFETCH(QString, change);
        QFETCH(bool, copyNameTaken);
        Run r;
        // Conflict copies are uploaded, so a followed link would show on the server.
        QVariantMap caps = r.serverCapabilities();
        caps.insert(QStringLiteral("uploadConflictFiles"), true);
        r.account->setCapabilities(caps);
        const QByteArray server = randomBytes(3000, 23);
        DevServer::Node *n = r.putRemote(QStringLiteral("z-last"), server);
        const QByteArray seen = "as discovery saw it";
        r.writeLocal(QStringLiteral("z-last"), seen, 1700000000);
        const QString outside = r.dir.path() + QStringLiteral("/outside.txt");
        {
            QFile f(outside);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(seen);
        }
        QVERIFY(FileSystem::setModTime(outside, 1700000000));
        auto item = downloadItem(QStringLiteral("z-last"), n, LODIX_INSTRUCTION_SYNC);
        item->_previousSize = seen.size();
        item->_previousModtime = 1700000000;
        const time_t editTime = 1700000900;
        if (copyNameTaken) {
            // Every name the copy may take (its time and the hundred seconds after).
            for (int i = 0; i < 100; ++i) {
                const QString copyName = Utility::makeConflictFileName(QStringLiteral("z-last"),
                    Utility::qDateTimeFromTime_t(editTime + i), r.account->davDisplayName());
                QVERIFY(QDir().mkpath(r.local(copyName)));
            }
        }
        const QString place = r.local(QStringLiteral("z-last"));
        QFile program(place);
        QVERIFY(program.open(QIODevice::ReadWrite));
        bool changed = false;
        r.beforeStart = [&](FerrowPropagator *propagator) {
            // Told just before the replace, after every look at the file.
            QObject::connect(propagator, &FerrowPropagator::touchedFile, propagator, [&](const QString &touched) {
                if (change.isEmpty() || changed || QFileInfo(touched).fileName() != QStringLiteral("z-last"))
                    return;
                changed = true;
                if (change == QLatin1String("edit")) {
                    program.resize(0);
                    program.write("the user's edit");
                    program.flush();
                    FileSystem::setModTime(place, editTime);
                    return;
                }
                program.close();
                QFile::remove(place);
                QFile::link(outside, place);
                const struct timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
                utimensat(AT_FDCWD, QFile::encodeName(place).constData(), times, AT_SYMLINK_NOFOLLOW);
            });
        };
        QVERIFY(r.run({item}));
        QCOMPARE(changed, !change.isEmpty());
        program.close();
        const Completed c = r.result(QStringLiteral("z-last"));
        QCOMPARE(r.readLocal(QStringLiteral("z-last")), server);
        QVERIFY(!QFileInfo(place).isSymLink());
        // What the link pointed at is untouched.
        QFile outsideFile(outside);
        QVERIFY(outsideFile.open(QIODevice::ReadOnly));
        QCOMPARE(outsideFile.readAll(), seen);
        QCOMPARE(qint64(FileSystem::getModTime(outside)), qint64(1700000000));
        const QStringList entries = r.localEntries();
        SyncJournalFileRecord rec;
        QVERIFY(r.journal->getFileRecord(QStringLiteral("z-last"), &rec));
        // A download that ends in an error records nothing: the next run looks again.
        QCOMPARE(rec._etag, copyNameTaken ? QByteArray() : n->etag);
        if (change.isEmpty()) {
            QCOMPARE(int(c.status), int(SyncFileItem::Success));
            QCOMPARE(entries, QStringList{QStringLiteral("z-last")});
            return;
        }
        QVERIFY(r.propagator->_followUpSyncNeeded);
        QCOMPARE(entries.size(), 2);
        const QString other = entries.first() == QLatin1String("z-last") ? entries.last() : entries.first();
        if (copyNameTaken) {
            // The change waits in the hidden kept file, which no run uploads or removes.
            QCOMPARE(int(c.status), int(SyncFileItem::SoftError));
            QVERIFY2(c.error.contains(QDir::toNativeSeparators(r.local(other))), qPrintable(c.error));
            QVERIFY2(other.startsWith(QLatin1Char('.')), qPrintable(other));
            QCOMPARE(r.readLocal(other), QByteArray("the user's edit"));
            return;
        }
        QCOMPARE(int(c.status), int(SyncFileItem::Conflict));
        QVERIFY2(other.contains(QStringLiteral("conflicted copy")), qPrintable(other));
        const ConflictRecord conflict = r.journal->conflictRecord(other.toUtf8());
        QVERIFY(conflict.isValid());
        QCOMPARE(conflict.basePath, QByteArray("z-last"));
        if (change == QLatin1String("edit")) {
            QCOMPARE(r.readLocal(other), QByteArray("the user's edit"));
            QCOMPARE(r.remoteData(other), QByteArray("the user's edit"));
            return;
        }
        QCOMPARE(QFileInfo(r.local(other)).symLinkTarget(), outside);
        QVERIFY(r.requestsTo("PUT", QStringLiteral("conflicted")).isEmpty());
        QCOMPARE(r.remoteData(other), QByteArray("<missing>"));
    }

    // A file saved here after the download's last look at its place, just
    // before the download is put there, is the user's: it is not replaced.
    void fileSavedJustBeforeANewDownloadLandsIsKept()
    {
        Run r;
        DevServer::Node *n = r.putRemote(QStringLiteral("new.txt"), "server version");
        const QString path = r.local(QStringLiteral("new.txt"));
        bool saved = false;
        r.beforeStart = [&](FerrowPropagator *propagator) {
            QObject::connect(propagator, &FerrowPropagator::touchedFile, propagator, [&](const QString &touched) {
                if (!saved && QFileInfo(touched).fileName() == QStringLiteral("new.txt")) {
                    saved = true;
                    r.writeLocal(QStringLiteral("new.txt"), "saved here meanwhile", 1700000500);
                }
            });
        };
        QVERIFY(r.run({downloadItem(QStringLiteral("new.txt"), n)}));
        QVERIFY(saved);
        const Completed c = r.result(QStringLiteral("new.txt"));
        QCOMPARE(int(c.status), int(SyncFileItem::SoftError));
        QCOMPARE(c.error, QStringLiteral("File has changed since discovery"));
        QCOMPARE(r.readLocal(QStringLiteral("new.txt")), QByteArray("saved here meanwhile"));
        QVERIFY(QFileInfo::exists(path));
        // The download waits, complete, in its hidden file; the next run sees both versions.
        const auto info = r.journal->getDownloadInfo(QStringLiteral("new.txt"));
        QVERIFY(info._valid);
        QCOMPARE(r.readLocal(info._tmpfile), QByteArray("server version"));
        QVERIFY(r.propagator->_followUpSyncNeeded);
        SyncJournalFileRecord rec;
        QVERIFY(!r.journal->getFileRecord(QStringLiteral("new.txt"), &rec) || !rec.isValid());
    }

    // Another program makes a file where a new download is to land, while the download runs or
    // just before it lands, and writes into it only afterwards (an empty file looked unchanged
    // from "nothing here": the download replaced it, and the program's write went into a file no
    // longer in any folder). The file stays with all that was written into it; the download is
    // kept, complete, in its hidden file, and a further run is asked for.
    void fileMadeWhereANewDownloadLandsKeepsItsWrites_data()
    {
        QTest::addColumn<bool>("whileTransferring");
        QTest::addColumn<QByteArray>("writtenFirst");
        QTest::newRow("empty, made during the transfer") << true << QByteArray();
        QTest::newRow("written, made during the transfer") << true << QByteArray("saved here, ");
        QTest::newRow("empty, made just before it lands") << false << QByteArray();
    }
    void fileMadeWhereANewDownloadLandsKeepsItsWrites()
    {
        QFETCH(bool, whileTransferring);
        QFETCH(QByteArray, writtenFirst);
        Run r;
        const QByteArray server = randomBytes(5000, 21);
        DevServer::Node *n = r.putRemote(QStringLiteral("new.txt"), server);
        const QString path = r.local(QStringLiteral("new.txt"));
        // The other program's file, held open until it has written everything.
        QFile writer(path);
        const auto make = [&] {
            if (!writer.isOpen() && writer.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
                writer.write(writtenFirst);
                writer.flush();
            }
        };
        r.beforeStart = [&](FerrowPropagator *propagator) {
            if (whileTransferring) {
                QObject::connect(propagator, &FerrowPropagator::transferProgress, propagator,
                    [&](const SyncFileItem &item) {
                        if (item._file == QLatin1String("new.txt"))
                            make();
                    });
            } else {
                QObject::connect(propagator, &FerrowPropagator::touchedFile, propagator, [&](const QString &touched) {
                    if (QFileInfo(touched).fileName() == QLatin1String("new.txt"))
                        make();
                });
            }
        };
        QVERIFY(r.run({downloadItem(QStringLiteral("new.txt"), n)}));
        QVERIFY(writer.isOpen());
        writer.write("and written later");
        writer.close();

        const Completed c = r.result(QStringLiteral("new.txt"));
        QCOMPARE(int(c.status), int(SyncFileItem::SoftError));
        QCOMPARE(c.error, QStringLiteral("File has changed since discovery"));
        const QByteArray written = writtenFirst + "and written later";
        QCOMPARE(r.readLocal(QStringLiteral("new.txt")), written);
        const auto info = r.journal->getDownloadInfo(QStringLiteral("new.txt"));
        QVERIFY(info._valid);
        QCOMPARE(r.readLocal(info._tmpfile), server);
        QVERIFY(r.propagator->_followUpSyncNeeded);
    }

    // New credentials while a download waits for its answer take the account's old
    // access manager, and the request's reply, away: nothing was answered yet, so the
    // request goes out again through the new manager and the file arrives in the run.
    void downloadCutByNewCredentialsIsSentAgain()
    {
        Run r;
        const QByteArray data = randomBytes(5000, 22);
        DevServer::Node *n = r.putRemote(QStringLiteral("cut.bin"), data);
        r.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/cut.bin")));
        QTimer replace;
        replace.setInterval(5);
        QObject::connect(&replace, &QTimer::timeout, &r.server, [&] {
            if (r.server.heldReplyCount() > 0) {
                replace.stop();
                r.account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret")));
            }
        });
        replace.start();
        QVERIFY(r.run({downloadItem(QStringLiteral("cut.bin"), n)}));
        QVERIFY(!replace.isActive());
        QCOMPARE(int(r.result(QStringLiteral("cut.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.readLocal(QStringLiteral("cut.bin")), data);
        QCOMPARE(r.requestsTo("GET", QStringLiteral("cut.bin")).size(), 2);
        r.server.releaseAllHeld();
    }

    void invalidTimeInTheConflictShortcutEndsTheItem()
    {
        Run r;
        const QByteArray data = randomBytes(100, 18);
        DevServer::Node *n = r.putRemote(QStringLiteral("t.txt"), data);
        r.writeLocal(QStringLiteral("t.txt"), data);
        auto item = downloadItem(QStringLiteral("t.txt"), n, LODIX_INSTRUCTION_CONFLICT);
        item->_previousSize = data.size();
        item->_previousModtime = 1700000000;
        item->_modtime = 0;
        QVERIFY(r.run({item}));
        const Completed c = r.result(QStringLiteral("t.txt"));
        QCOMPARE(int(c.status), int(SyncFileItem::NormalError));
        QCOMPARE(c.error, QStringLiteral("File t.txt has invalid modified time reported by server. Do not save it."));
    }

    void errorReplies_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("itemStatus");
        QTest::addColumn<QString>("error");
        QTest::newRow("404") << 404 << int(SyncFileItem::SoftError) << QStringLiteral("File was deleted from server");
        QTest::newRow("503") << 503 << int(SyncFileItem::NormalError) << QString();
        QTest::newRow("no etag") << 200 << int(SyncFileItem::NormalError)
                                 << QStringLiteral("No E-Tag received from server, check Proxy/Gateway");
    }

    void errorReplies()
    {
        QFETCH(int, status);
        QFETCH(int, itemStatus);
        QFETCH(QString, error);
        Run r;
        DevServer::Node *n = r.putRemote(QStringLiteral("e.bin"), "content");
        r.answer("GET", QStringLiteral("/remote.php/dav/files/alice/e.bin"), status, {}, "body");
        QVERIFY(r.run({downloadItem(QStringLiteral("e.bin"), n)}));
        const Completed c = r.result(QStringLiteral("e.bin"));
        QCOMPARE(int(c.status), itemStatus);
        if (!error.isEmpty()) {
            QCOMPARE(c.error, error);
        }
        QVERIFY(!QFileInfo::exists(r.local(QStringLiteral("e.bin"))));
        if (status == 404) {
            QVERIFY(r.localEntries().isEmpty());
        }
    }

    void directDownloadIsTakenOnlyWhenItsChecksumMatches_data()
    {
        QTest::addColumn<bool>("corrupt");
        QTest::addColumn<bool>("checksumKnown");
        QTest::addColumn<bool>("throughWebDav");
        QTest::newRow("verified") << false << true << false;
        QTest::newRow("other bytes") << true << true << true;
        QTest::newRow("no checksum known") << false << false << true;
    }

    void directDownloadIsTakenOnlyWhenItsChecksumMatches()
    {
        QFETCH(bool, corrupt);
        QFETCH(bool, checksumKnown);
        QFETCH(bool, throughWebDav);
        Run r;
        const QByteArray data = randomBytes(4000, 19);
        DevServer::Node *n = r.putRemote(QStringLiteral("d.bin"), data);
        r.answer("GET", QStringLiteral("/direct/d"), 200, {{"Last-Modified", "Tue, 14 Nov 2023 22:13:20 GMT"}},
            corrupt ? QByteArray("not the file") : data);
        auto item = downloadItem(QStringLiteral("d.bin"), n);
        item->editDetails()._directDownloadUrl = r.url(QStringLiteral("/direct/d")).toString();
        if (!checksumKnown) {
            item->_checksumHeader.clear();
        }
        QVERIFY(r.run({item}));
        QCOMPARE(int(r.result(QStringLiteral("d.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.readLocal(QStringLiteral("d.bin")), data);
        QCOMPARE(r.requestsTo("GET", QStringLiteral("/direct/d")).size(), 1);
        QVERIFY(r.requestsTo("GET", QStringLiteral("/direct/d")).first().header("Authorization").isEmpty());
        QCOMPARE(r.requestsTo("GET", QStringLiteral("files/alice/d.bin")).size(), throughWebDav ? 1 : 0);
        QCOMPARE(r.localEntries(), QStringList{QStringLiteral("d.bin")});
    }

    void directDownloadAddressOutsideTheOriginIsRefused_data()
    {
        QTest::addColumn<QString>("address");
        QTest::newRow("local file") << QStringLiteral("file:///etc/hostname");
        QTest::newRow("bare path") << QStringLiteral("/etc/hostname");
        QTest::newRow("relative path") << QStringLiteral("direct/d");
        QTest::newRow("other port") << QStringLiteral("OTHER/direct/d");
        QTest::newRow("other scheme") << QStringLiteral("ftp://127.0.0.1/direct/d");
        QTest::newRow("https for an http account") << QStringLiteral("https://127.0.0.1/direct/d");
        QTest::newRow("no host") << QStringLiteral("http:///direct/d");
    }

    void directDownloadAddressOutsideTheOriginIsRefused()
    {
        QFETCH(QString, address);
        Run r;
        const QByteArray data = randomBytes(4000, 23);
        DevServer::Node *n = r.putRemote(QStringLiteral("d.bin"), data);
        r.answer("GET", QStringLiteral("/direct/d"), 200, {}, data);
        auto item = downloadItem(QStringLiteral("d.bin"), n);
        item->editDetails()._directDownloadUrl = address.replace(QStringLiteral("OTHER"), QString::fromLatin1(r.otherHttp.baseUrl()));
        QVERIFY(r.run({item}));
        const Completed c = r.result(QStringLiteral("d.bin"));
        QCOMPARE(int(c.status), int(SyncFileItem::NormalError));
        QVERIFY2(c.error.contains(QLatin1String("download address outside this account's server")), qPrintable(c.error));
        // Nothing fetched from anywhere, no temporary file, no resume record.
        QVERIFY(r.requestsTo("GET", QStringLiteral("d.bin")).isEmpty());
        QVERIFY(r.requestsTo("GET", QStringLiteral("/direct/d")).isEmpty());
        QVERIFY(r.localEntries().isEmpty());
        QVERIFY(!r.journal->getDownloadInfo(QStringLiteral("d.bin"))._valid);
    }

    void bodyLongerThanAnnouncedIsRefused()
    {
        Run r;
        const QByteArray data = randomBytes(4000, 24);
        DevServer::Node *n = r.putRemote(QStringLiteral("l.bin"), data);
        auto item = downloadItem(QStringLiteral("l.bin"), n);
        item->_size = 1000; // the listing announced less than the server sends
        QVERIFY(r.run({item}));
        const Completed c = r.result(QStringLiteral("l.bin"));
        QCOMPARE(int(c.status), int(SyncFileItem::NormalError));
        QCOMPARE(c.error, QStringLiteral("The server sent more data than it announced for this file; the download was stopped."));
        QVERIFY(r.localEntries().isEmpty());
        QVERIFY(!r.journal->getDownloadInfo(QStringLiteral("l.bin"))._valid);
    }

    void downloadsFinishUnderABandwidthLimit()
    {
        Run r;
        r.downloadLimit = 400000;
        const QByteArray a = randomBytes(150000, 20);
        const QByteArray b = randomBytes(150000, 21);
        DevServer::Node *na = r.putRemote(QStringLiteral("a.bin"), a);
        DevServer::Node *nb = r.putRemote(QStringLiteral("b.bin"), b);
        QVERIFY(r.run({downloadItem(QStringLiteral("a.bin"), na), downloadItem(QStringLiteral("b.bin"), nb)}));
        QCOMPARE(int(r.result(QStringLiteral("a.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(int(r.result(QStringLiteral("b.bin")).status), int(SyncFileItem::Success));
        QCOMPARE(r.readLocal(QStringLiteral("a.bin")), a);
        QCOMPARE(r.readLocal(QStringLiteral("b.bin")), b);
    }

    // One scheduling pass starts every job the limits allow: 3 transfers, and
    // up to the hard limit of 6 while the running ones are small.
    void onePassStartsAsManyJobsAsTheLimitsAllow_data()
    {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("parallel");
        QTest::addColumn<int>("started");
        QTest::newRow("small files") << 3000 << 6 << 6;
        QTest::newRow("large files") << 200000 << 6 << 3;
        QTest::newRow("one job at a time") << 3000 << 1 << 1;
    }
    void onePassStartsAsManyJobsAsTheLimitsAllow()
    {
        QFETCH(int, size);
        QFETCH(int, parallel);
        QFETCH(int, started);
        Run r;
        SyncFileItemVector items;
        QList<QByteArray> contents;
        for (int i = 0; i < 10; ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i);
            contents.append(randomBytes(size, 30 + i));
            items.append(downloadItem(name, r.putRemote(name, contents.last())));
        }
        FerrowPropagator propagator(r.account, r.localRoot, QStringLiteral("/"), r.journal.get(), r.bulkExclusions);
        r.options._parallelNetworkJobs = parallel;
        propagator.setSyncOptions(r.options);
        QSignalSpy finished(&propagator, &FerrowPropagator::finished);
        propagator.start(std::move(items));
        QCOMPARE(propagator._activeJobList.size(), 0);
        // The pass start() queued, and nothing else.
        QCoreApplication::sendPostedEvents(&propagator, QEvent::MetaCall);
        QCOMPARE(propagator._activeJobList.size(), started);
        QVERIFY(finished.wait(30000));
        QCOMPARE(finished.first().first().value<SyncFileItem::Status>(), SyncFileItem::Success);
        for (int i = 0; i < 10; ++i)
            QCOMPARE(r.readLocal(QStringLiteral("f%1.bin").arg(i)), contents.at(i));
    }

    // A download moves its file into place without writing the folder through
    // at once; the folder is flushed before the journal records the file, so a
    // folder that cannot be flushed leaves the file unrecorded.
    void downloadsAreRecordedOnlyOnceTheirFolderIsFlushed_data()
    {
        QTest::addColumn<bool>("flushWorks");
        QTest::newRow("flushed") << true;
        QTest::newRow("flush fails") << false;
    }
    void downloadsAreRecordedOnlyOnceTheirFolderIsFlushed()
    {
        QFETCH(bool, flushWorks);
        Run r;
        SyncFileItemVector items;
        const QStringList files{QStringLiteral("a/1.txt"), QStringLiteral("a/2.txt"), QStringLiteral("b/3.txt"), QStringLiteral("4.txt")};
        for (const QString &file : files) {
            QDir().mkpath(QFileInfo(r.local(file)).path());
            items.append(downloadItem(file, r.putRemote(file, file.toUtf8())));
        }
        QStringList flushed; // outlives the propagator, which flushes once more when it goes
        auto propagator = std::make_unique<FerrowPropagator>(r.account, r.localRoot, QStringLiteral("/"), r.journal.get(), r.bulkExclusions);
        propagator->setSyncOptions(r.options);
        propagator->_folderFlushes = FolderFlushes([&](const QString &folder) {
            flushed.append(QDir(r.localRoot).relativeFilePath(folder));
            return flushWorks;
        });
        QSignalSpy finished(propagator.get(), &FerrowPropagator::finished);
        propagator->start(std::move(items));
        QVERIFY(finished.wait(30000));
        for (const QString &file : files)
            QCOMPARE(r.readLocal(file), file.toUtf8());
        // Each folder once for the run's one batch (a failed one again at every commit).
        flushed.removeDuplicates();
        flushed.sort();
        QCOMPARE(flushed, (QStringList{QStringLiteral("."), QStringLiteral("a"), QStringLiteral("b")}));

        // What the journal file holds once closed, as after a crash here.
        r.journal->close();
        SyncJournalDb reopened(r.journal->databaseFilePath());
        for (const QString &file : files) {
            SyncJournalFileRecord rec;
            QVERIFY(reopened.getFileRecord(file, &rec));
            QCOMPARE(rec.isValid(), flushWorks);
        }
    }

    // Whether the flush before a commit may run without a long wait: nothing
    // noted is ready at once; otherwise a noted folder is flushed in the
    // background and the answer waits for its end. A background flush begun
    // before a flushAll() counts for nothing after it.
    void folderFlushReadyWithoutWait()
    {
        QMutex mutex;
        QStringList inBackground;
        QStringList flushed;
        QSemaphore release;
        std::atomic<int> ended{0};
        FolderFlushes flushes(
            [&](const QString &folder) {
                flushed.append(folder);
                return true;
            },
            [&](const QString &folder) {
                {
                    QMutexLocker lock(&mutex);
                    inBackground.append(folder);
                }
                release.acquire();
                ++ended;
                return true;
            });
        const auto background = [&] {
            QMutexLocker lock(&mutex);
            return inBackground;
        };
        QVERIFY(flushes.readyWithoutWait());
        QVERIFY(background().isEmpty());

        flushes.add(QStringLiteral("a"));
        QVERIFY(!flushes.readyWithoutWait());
        QTRY_COMPARE(background(), QStringList{QStringLiteral("a")});
        QVERIFY(!flushes.readyWithoutWait()); // still running: no second one
        release.release();
        bool ready = false; // asked until it says yes, never again after
        QTRY_VERIFY(ready || (ready = flushes.readyWithoutWait()));
        QVERIFY(flushed.isEmpty()); // the background flush stands in for none
        QVERIFY(flushes.flushAll());
        QCOMPARE(flushed, QStringList{QStringLiteral("a")});
        QVERIFY(flushes.readyWithoutWait());

        flushes.add(QStringLiteral("b"));
        QVERIFY(!flushes.readyWithoutWait());
        QVERIFY(flushes.flushAll());
        flushes.add(QStringLiteral("c"));
        release.release();
        QTRY_COMPARE(ended.load(), 2);
        QVERIFY(!flushes.readyWithoutWait()); // "b"'s flush began before the flushAll()
        QTRY_COMPARE(background(), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));
        release.release();
        ready = false;
        QTRY_VERIFY(ready || (ready = flushes.readyWithoutWait()));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestFileDownloads)
#include "test_file_downloads.moc"
