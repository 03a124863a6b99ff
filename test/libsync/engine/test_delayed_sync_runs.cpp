// Later sync runs for files locked on the server: grouping into buckets,
// nearby timers taking new files, unscheduling, and the run a timer asks for.

#include "libsync/engine/delayedsyncscheduler.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

using Needs = QHash<QString, qint64>;

class TestDelayedSyncRuns : public QObject
{
    Q_OBJECT

private slots:
    void filesOfOneBucketShareTheLatestTime()
    {
        DelayedSyncScheduler scheduler;
        const auto buckets = scheduler.groupNeededScheduledSyncRuns({{"a", 70}, {"b", 110}, {"c", 59}}, 60);
        QCOMPARE(buckets.size(), 2);
        const auto second = buckets.value(1);
        QCOMPARE(second.delaySecs, 110);
        QCOMPARE(QSet<QString>(second.files.begin(), second.files.end()), (QSet<QString>{"a", "b"}));
        QCOMPARE(buckets.value(0).delaySecs, 59);

        scheduler.scheduleFilesDelayedSync({{"a", 70}, {"b", 110}});
        QCOMPARE(scheduler.timers().size(), 1);
        const auto timer = scheduler.timers().first();
        QCOMPARE(timer->interval(), 110000);
        QVERIFY(timer->isSingleShot());
        QVERIFY(timer->isActive());
        QCOMPARE(timer->files, (QSet<QString>{"a", "b"}));
        QCOMPARE(scheduler.timerForFile("a"), timer);
    }

    void neighbouringBucketsEndOnOneTimer()
    {
        DelayedSyncScheduler scheduler;
        scheduler.scheduleFilesDelayedSync({{"early", 59}, {"late", 61}});
        QCOMPARE(scheduler.timers().size(), 1);
        const auto timer = scheduler.timers().first();
        // Whichever bucket came first, the timer now waits for the later file.
        QVERIFY(timer->remainingTime() > 60000);
        QCOMPARE(timer->files, (QSet<QString>{"early", "late"}));
    }

    void nearbyWindow()
    {
        DelayedSyncScheduler scheduler;
        scheduler.scheduleFilesDelayedSync({{"a", 100}});
        // 30 s later than the running timer: outside the window, a new timer.
        scheduler.scheduleFilesDelayedSync({{"b", 130}});
        QCOMPARE(scheduler.timers().size(), 2);
        // Within the window and later: the timer is moved later.
        scheduler.scheduleFilesDelayedSync({{"c", 150}});
        QCOMPARE(scheduler.timers().size(), 2);
        QCOMPARE(scheduler.timerForFile("c"), scheduler.timerForFile("b"));
        QCOMPARE(scheduler.timerForFile("b")->interval(), 150000);
        // Within the window and earlier: the timer stays and takes the file.
        scheduler.scheduleFilesDelayedSync({{"d", 90}});
        QCOMPARE(scheduler.timers().size(), 2);
        QCOMPARE(scheduler.timerForFile("d"), scheduler.timerForFile("a"));
        QCOMPARE(scheduler.timerForFile("a")->interval(), 100000);
    }

    void fileAlreadyCoveredIsNotScheduledAgain()
    {
        DelayedSyncScheduler scheduler;
        scheduler.scheduleFilesDelayedSync({{"f", 300}});
        const auto first = scheduler.timerForFile("f");
        QVERIFY(scheduler.groupNeededScheduledSyncRuns({{"f", 200}}, 60).isEmpty());
        scheduler.scheduleFilesDelayedSync({{"f", 200}});
        QCOMPARE(scheduler.timers().size(), 1);

        scheduler.scheduleFilesDelayedSync({{"f", 400}});
        QCOMPARE(scheduler.timers().size(), 2);
        QVERIFY(scheduler.timerForFile("f") != first);
        // The earlier timer still holds the file.
        QVERIFY(first->files.contains("f"));
    }

    void unschedulingTheLastFileStopsTheTimer()
    {
        DelayedSyncScheduler scheduler;
        scheduler.scheduleFilesDelayedSync({{"a", 100}, {"b", 100}, {"z", 500}});
        QCOMPARE(scheduler.timers().size(), 2);
        scheduler.unscheduleFilesDelayedSync({"a", "unknown"});
        QCOMPARE(scheduler.timers().size(), 2);
        const auto timer = scheduler.timerForFile("b");
        scheduler.unscheduleFilesDelayedSync({"b"});
        QCOMPARE(scheduler.timers().size(), 1);
        QVERIFY(!timer->isActive());
        // The mapping stays: an unscheduled file whose old timer covers a new need is skipped.
        QCOMPARE(scheduler.timerForFile("b"), timer);
        QVERIFY(scheduler.groupNeededScheduledSyncRuns({{"b", 90}}, 60).isEmpty());
    }

    void discoveryReportDecidesTheFollowUp()
    {
        DelayedSyncScheduler scheduler;
        QVERIFY(!scheduler.takeDiscoveryReport(false, {}, {}));
        QVERIFY(scheduler.takeDiscoveryReport(true, {}, {}));
        QVERIFY(!scheduler.takeDiscoveryReport(true, {{"locked.txt", 30}}, {}));
        QCOMPARE(scheduler.timers().size(), 1);
        // Unscheduling happens whether or not another run is wanted.
        QVERIFY(!scheduler.takeDiscoveryReport(false, {{"ignored.txt", 30}}, {"locked.txt"}));
        QVERIFY(scheduler.timers().isEmpty());
        QVERIFY(!scheduler.timerForFile("ignored.txt"));
    }

    void firingTimerAsksForARun()
    {
        DelayedSyncScheduler scheduler;
        QSignalSpy due(&scheduler, &DelayedSyncScheduler::syncRunDue);
        scheduler.scheduleFilesDelayedSync({{"a", 100}, {"b", 110}});
        // Let the timer fall due now instead of in 110 s.
        scheduler.timers().first()->start(0);
        QVERIFY(due.wait(5000));
        QCOMPARE(due.first().first().value<QSet<QString>>(), (QSet<QString>{"a", "b"}));
        QVERIFY(!scheduler.timerForFile("a"));
        QVERIFY(scheduler.timers().isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDelayedSyncRuns)
#include "test_delayed_sync_runs.moc"
