// A folder whose watcher failed its test: its state is a warning wherever it
// shows (activities window, tray, settings page), never "All synced!", and a
// scan finds the local changes the watcher misses.
#include "syncfolderfixture.h"

#include "gui/activity/syncstatussummary.h"
#include "gui/folders/folderwatcher.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

using namespace FRW;
using namespace std::chrono_literals;

class TestFolderWithUntrackedChanges : public QObject
{
    Q_OBJECT

private slots:
    void saysSoEverywhereAndScansForChanges()
    {
        SyncFolderTest::FolderFixture f;
        QVERIFY(f.sync());
        QVERIFY(f.folder->folderWatcher());
        SyncStatusSummary summary;
        summary.setAccountState(f.state);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));
        QVERIFY(!f.folder->localChangesUntracked());

        // The watcher misses what happens from now on, and says so.
        f.folder->setUntrackedChangesScanInterval(300ms);
        QObject::disconnect(f.folder->folderWatcher(), &FolderWatcher::pathChanged, nullptr, nullptr);
        emit f.folder->folderWatcher()->becameUnreliable(QStringLiteral("The watcher did not receive a test notification."));
        QVERIFY(f.folder->localChangesUntracked());
        const SyncResult result = f.folder->syncResult();
        QCOMPARE(result.untrackedChangesWarning(),
            QStringLiteral("Changes in this folder could not be tracked reliably: local changes are looked for every 30 seconds."));

        // The activities window.
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Local changes may be found late"));
        QCOMPARE(summary.syncStatusDetailString(), result.untrackedChangesWarning());
        QCOMPARE(summary.syncIcon(), Theme::instance()->warning());
        // The tray: a warning and its tooltip.
        SyncResult::Status status = SyncResult::Undefined;
        bool conflicts = false;
        ProgressInfo *progress = nullptr;
        FolderMan::trayOverallStatus({f.folder}, &status, &conflicts, &progress);
        QCOMPARE(status, SyncResult::Problem);
        QCOMPARE(FolderMan::trayTooltipStatusString(status, conflicts, false, progress),
            QStringLiteral("Local changes are not tracked as they happen: they are found by a scan."));
        FolderMan::trayOverallStatus({f.folder, nullptr}, &status, &conflicts, &progress);
        QCOMPARE(status, SyncResult::Problem);
        // The settings page: the warning under the folder, a warning icon.
        FolderStatusModel model;
        model.setAccountState(f.state.data());
        QVERIFY(model.rowCount() >= 1);
        const QModelIndex row = model.index(0, 0);
        QVERIFY(model.data(row, FolderStatusModel::ErrorMessagesRole).toStringList().contains(result.untrackedChangesWarning()));
        QCOMPARE(model.data(row, FolderStatusModel::StatusIconRole).value<QIcon>().cacheKey() != 0, true);

        // A new file is found by the scan, though no watcher reported it.
        f.writeLocal(QStringLiteral("unseen.txt"), "written while nobody watched");
        QTRY_VERIFY_WITH_TIMEOUT(f.model.node(SyncTest::user, QStringLiteral("unseen.txt")), 20000);
        // And a run's end does not bring back "All synced!".
        QTRY_VERIFY_WITH_TIMEOUT(!f.folder->isSyncRunning(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(summary.syncStatusString(), QStringLiteral("Local changes may be found late"), 20000);

        // The test change arrives late after all: the warning goes.
        emit f.folder->folderWatcher()->becameReliable();
        QVERIFY(!f.folder->localChangesUntracked());
        QTRY_COMPARE_WITH_TIMEOUT(summary.syncStatusString(), QStringLiteral("All synced!"), 20000);
        FolderMan::trayOverallStatus({f.folder}, &status, &conflicts, &progress);
        QCOMPARE(status, SyncResult::Success);
    }
};

HALVIK_TEST_MAIN(TestFolderWithUntrackedChanges)
#include "test_folder_with_untracked_changes.moc"
