// A file still being written when its run reaches it, with the real engine,
// journal and watcher against the in-process development server: the run
// leaves it without a warning, an error item or a notice, the folder waits to
// sync wherever its state shows (status header, tray, settings row) until the
// file is up, and the file goes up once it settled, also after more runs than
// the cap of immediate follow-ups allows. A change noticed during a run still
// waits when that run ends.
#include "folderfixture.h"

#include "gui/activity/syncstatussummary.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "libsync/config/logger.h"
#include "libsync/config/theme.h"
#include "libsync/propagation/progressdispatcher.h"
#include "testutils/testmain.h"

#include <QtCore/QFile>
#include <QtTest/QSignalSpy>
#include <QtTest/QTest>

using namespace FRW;
using namespace std::chrono_literals;

class TestFileStillBeingWritten : public QObject
{
    Q_OBJECT

private slots:
    void waitsWithoutWarningUntilItIsUp()
    {
        FolderTest::FolderManFixture f;
        Folder *folder = f.add("young", "Young");
        QVERIFY(f.run(folder));
        // The runs after a change come sooner than the program's two seconds.
        folder->setSelfSchedulePause(300ms);
        SyncStatusSummary summary;
        summary.setAccountState(f.state);
        FolderStatusModel model;
        model.setAccountState(f.state.data());
        QCOMPARE(summary.syncStatusString(), QStringLiteral("All synced!"));

        const auto onServer = [&f] {
            const auto *node = f.model.node(SyncTest::user, QStringLiteral("young.txt"));
            return node && node->data == "still being written";
        };
        // What every view showed at each change of the folder's state.
        QStringList shown;
        QList<SyncResult::Status> states;
        QObject context;
        connect(f.folderMan.get(), &FolderMan::folderSyncStateChange, &context, [&](Folder *changed) {
            if (changed != folder)
                return;
            SyncResult::Status tray = SyncResult::Undefined;
            bool conflicts = false;
            ProgressInfo *progress = nullptr;
            FolderMan::trayOverallStatus({folder}, &tray, &conflicts, &progress);
            states.append(folder->syncResult().status());
            shown.append(QStringLiteral("%1 | %2 | tray %3 | %4")
                             .arg(summary.syncStatusString(), summary.syncStatusDetailString())
                             .arg(int(tray))
                             .arg(onServer() ? QStringLiteral("up") : QStringLiteral("not up")));
        });
        QList<SyncFileItem> items;
        connect(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted, &context,
            [&](const QString &, const SyncFileItemPtr &item) {
                if (item->_file == QLatin1String("young.txt"))
                    items.append(*item);
            });
        QSignalSpy notices(Logger::instance(), &Logger::guiLog);

        // Its time a little ahead: too young for the runs of the next seconds.
        {
            QFile file(folder->path() + "young.txt");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("still being written");
            QVERIFY(file.flush());
            QVERIFY(file.setFileTime(QDateTime::currentDateTime().addSecs(3), QFileDevice::FileModificationTime));
        }
        QVERIFY(f.run(folder));
        QVERIFY(!items.isEmpty());
        QCOMPARE(items.first()._status, SyncFileItem::SoftError);
        QVERIFY(items.first()._stillChanging);
        const SyncResult left = folder->syncResult();
        QCOMPARE(left.numItemsStillChanging(), 1);
        QCOMPARE(left.numErrorItems(), 0);
        QVERIFY(!left.foundFilesNotSynced());
        // Waiting, as the status header, the tray and the settings row show it.
        QCOMPARE(left.status(), SyncResult::NotYetStarted);
        QCOMPARE(summary.syncStatusString(), QStringLiteral("Waiting to sync"));
        QCOMPARE(summary.syncIcon(), Theme::instance()->sync());
        QVERIFY(summary.syncing());
        SyncResult::Status tray = SyncResult::Undefined;
        bool conflicts = false;
        ProgressInfo *progress = nullptr;
        FolderMan::trayOverallStatus({folder}, &tray, &conflicts, &progress);
        QCOMPARE(FolderMan::trayTooltipStatusString(tray, conflicts, false, progress), QStringLiteral("Waiting to start syncing."));
        const QModelIndex row = model.index(0, 0);
        QCOMPARE(model.data(row, FolderStatusModel::ErrorMessagesRole).toStringList(), QStringList());
        QCOMPARE(model.data(row, Qt::ToolTipRole).toString(), QStringLiteral("About to start syncing"));

        // Up once it settled, after more runs than three immediate follow-ups.
        QTRY_VERIFY_WITH_TIMEOUT(onServer(), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(summary.syncStatusString(), QStringLiteral("All synced!"), 10000);
        QVERIFY2(items.size() > Folder::maxImmediateFollowUps + 1, qPrintable(QString::number(items.size())));
        QCOMPARE(items.last()._status, SyncFileItem::Success);
        QVERIFY(notices.isEmpty());
        const QString story = shown.join(QLatin1Char('\n'));
        for (qsizetype i = 0; i < shown.size(); ++i) {
            QVERIFY2(states.at(i) != SyncResult::Problem && states.at(i) != SyncResult::Error, qPrintable(story));
            QVERIFY2(!shown.at(i).startsWith(QLatin1String("All synced!")) || shown.at(i).endsWith(QLatin1String("| up")), qPrintable(story));
            QVERIFY2(!shown.at(i).contains(QLatin1String("could")), qPrintable(story));
        }
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
    }

    // A change noticed while a run goes queues the next run during that one:
    // when the first run ends, the folder still waits to sync (its queued run
    // rests before it starts), and "All synced!" comes only once both are up.
    void changeNoticedDuringARunStillWaitsWhenThatRunEnds()
    {
        FolderTest::FolderManFixture f;
        Folder *folder = f.add("during", "During");
        QVERIFY(f.run(folder));
        QTRY_VERIFY_WITH_TIMEOUT(folder->folderWatcher()->isReady(), 10000);
        folder->setSelfSchedulePause(100ms);
        SyncStatusSummary summary;
        summary.setAccountState(f.state);
        const auto up = [&f](const char *name) { return f.model.node(SyncTest::user, QString::fromLatin1(name)) != nullptr; };
        QStringList shownSinceSecond;
        bool secondWritten = false;
        QObject context;
        connect(f.folderMan.get(), &FolderMan::folderSyncStateChange, &context, [&](Folder *changed) {
            if (changed == folder && secondWritten) {
                shownSinceSecond.append(summary.syncStatusString() + (up("second.txt") ? QStringLiteral(" | up") : QStringLiteral(" | not up")));
            }
        });

        f.holdBack("PUT", f.davPath("first.txt"));
        {
            QFile first(folder->path() + "first.txt");
            QVERIFY(first.open(QIODevice::WriteOnly));
            first.write("first");
            QVERIFY(first.flush());
            QVERIFY(first.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        {
            QFile second(folder->path() + "second.txt");
            QVERIFY(second.open(QIODevice::WriteOnly));
            second.write("second");
            QVERIFY(second.flush());
            QVERIFY(second.setFileTime(QDateTime::currentDateTime().addSecs(-60), QFileDevice::FileModificationTime));
        }
        secondWritten = true;
        QTRY_VERIFY_WITH_TIMEOUT(f.folderMan->scheduleQueue().contains(folder), 20000);
        QSignalSpy finished(folder, &Folder::syncFinished);
        f.server.releaseAllHeld();
        QVERIFY(finished.wait(20000));
        QVERIFY(up("first.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(up("second.txt"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(summary.syncStatusString(), QStringLiteral("All synced!"), 10000);
        const QString story = shownSinceSecond.join(QLatin1Char('\n'));
        for (const QString &shown : std::as_const(shownSinceSecond)) {
            QVERIFY2(!shown.startsWith(QLatin1String("All synced!")) || shown.endsWith(QLatin1String("| up")), qPrintable(story));
        }
    }
};

HALVIK_TEST_MAIN(TestFileStillBeingWritten)
#include "test_file_still_being_written.moc"
