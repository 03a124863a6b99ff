// Files another program holds open during a sync run: the folder manager's
// lock watcher reports each once it is released, and its folder syncs it.
#include "gui/folders/lockwatcher.h"

#include "syncfolderfixture.h"

#include "common/filesystembase.h"
#include "common/utility_win.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

// Holds a file open under an exclusive lock during a sync run and follows its path into the folder
// manager's lock watcher and, once the lock goes, back through the folder to the server. The other
// tests leave the server out of it: one feeds a bare watcher a duplicate and a missing path, the
// other gives the manager's watcher a path outside its folder. The tests call checkFiles()
// themselves and read the results straight after it.
class TestLockedFilesSyncOnceReleased : public QObject
{
    Q_OBJECT

private slots:
    void heldFileSyncsOnceReleased()
    {
        SyncFolderTest::FolderFixture f;
        f.writeLocal(QStringLiteral("held.txt"), "busy");
        const QString held = f.local + QStringLiteral("held.txt");
        // The handle sits in a pointer so that lock.reset() can release the file in the middle of
        // the test.
        auto lock = std::make_unique<Utility::Handle>(FileSystem::tryLockFile(held, FileSystem::LockMode::Exclusive));
        QVERIFY(*lock);
        QVERIFY(FileSystem::isFileLocked(held, FileSystem::LockMode::SharedRead));

        // The run has to succeed although the held file was not uploaded; its path lands in the
        // lock watcher instead.
        QVERIFY(f.sync());
        LockWatcher *watcher = f.folderMan.lockWatcher();
        QVERIFY(watcher->isWatching(held));
        QVERIFY(!f.model.node(SyncTest::user, QStringLiteral("held.txt")));

        // Still held: the check keeps it and reports nothing.
        QSignalSpy unlocked(watcher, &LockWatcher::fileUnlocked);
        watcher->checkFiles();
        QCOMPARE(unlocked.size(), 0);
        QVERIFY(watcher->isWatching(held));

        lock.reset();
        // Both spies must exist before the check: its signals are counted as soon as it returns,
        // and a run that ended unseen would leave the wait below without its signal.
        QSignalSpy changed(f.folder, &Folder::watchedFileChangedExternally);
        QSignalSpy finished(f.folder, &Folder::syncFinished);
        watcher->checkFiles();
        QCOMPARE(unlocked.size(), 1);
        QCOMPARE(unlocked.first().first().toString(), held);
        QCOMPARE(changed.size(), 1);
        QVERIFY(!watcher->isWatching(held));
        // The folder schedules itself; its run uploads the file.
        QVERIFY(GuiTest::waitFor(finished, 60000));
        QTRY_VERIFY_WITH_TIMEOUT(f.model.node(SyncTest::user, QStringLiteral("held.txt")), 20000);
        // The path was dropped with its report, so another check adds nothing to the count.
        watcher->checkFiles();
        QCOMPARE(unlocked.size(), 1);
    }

    void eachPathIsReportedOnce()
    {
        QTemporaryDir dir;
        const QString twice = dir.filePath(QStringLiteral("twice.txt"));
        QFile file(twice);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        const QString gone = dir.filePath(QStringLiteral("deleted meanwhile.txt"));

        LockWatcher watcher;
        QSignalSpy unlocked(&watcher, &LockWatcher::fileUnlocked);
        watcher.checkFiles();
        QCOMPARE(unlocked.size(), 0);
        watcher.addFile(twice);
        watcher.addFile(twice);
        // Three calls give two reports: the path added twice counts once, and a file that does not
        // exist counts as released.
        watcher.addFile(gone);
        QCOMPARE(unlocked.size(), 0);
        watcher.checkFiles();
        QCOMPARE(unlocked.size(), 2);
        QStringList reported{unlocked.at(0).first().toString(), unlocked.at(1).first().toString()};
        // The order of the reports is not part of the rule, so they are sorted; "deleted
        // meanwhile.txt" then comes before "twice.txt".
        reported.sort();
        QCOMPARE(reported, (QStringList{gone, twice}));
        watcher.checkFiles();
        QCOMPARE(unlocked.size(), 2);
    }

    void aPathNoFolderHoldsIsDropped()
    {
        SyncFolderTest::FolderFixture f;
        QTemporaryDir outside;
        const QString path = outside.filePath(QStringLiteral("x.txt"));
        QSignalSpy changed(f.folder, &Folder::watchedFileChangedExternally);
        // The manager accepts the path without asking whether a folder holds it; only the report
        // after the check finds no folder to tell or schedule.
        f.folderMan.slotSyncOnceFileUnlocks(path);
        QVERIFY(f.folderMan.lockWatcher()->isWatching(path));
        f.folderMan.lockWatcher()->checkFiles();
        QVERIFY(!f.folderMan.lockWatcher()->isWatching(path));
        QCOMPARE(changed.size(), 0);
        QVERIFY(f.folderMan.scheduleQueue().isEmpty());
    }
};

HALVIK_TEST_MAIN(TestLockedFilesSyncOnceReleased)
#include "test_locked_files_sync_once_released.moc"
