// The periodic update check: the first tick 3000 ms after the scheduler is
// made, then the configured interval (never below five minutes), checks
// switched off by the settings, and the updater's announcements relayed.

#include "updaterfixture.h"

#include "testutils/testmain.h"
#include "testutils/testutils.h"

using namespace FRW;
using namespace UpdaterTest;

// Only the first test waits for the real timer. The others call the timer slot through tick() and
// so need no waiting. Updater::instance() gives the same updater to all of them, so a test that
// depends on its state sets it first and lets a started check settle before it ends.
class TestUpdateScheduler : public QObject
{
    Q_OBJECT

    Fixture _f;

    // Writes the interval straight into the settings, in milliseconds, so values below the minimum
    // can be stored too.
    void setInterval(qint64 ms)
    {
        const auto s = _f.settings();
        s->setValue(QStringLiteral("HalvikVudav/updateCheckInterval"), ms);
    }

    // Calls the slot by name through the meta-object; in the same thread it has run when this
    // returns. A failing QVERIFY leaves only this helper, and the calling test goes on.
    static void tick(UpdaterScheduler &scheduler) { QVERIFY(QMetaObject::invokeMethod(&scheduler, "slotTimerFired")); }

private Q_SLOTS:
    void initTestCase() { _f.setUp(); }
    void init() { _f.reset(); }

    void firstCheckComesAfterThreeSeconds()
    {
        // Parent and owner of the scheduler. It is destroyed at the end of the test and takes the
        // scheduler and its timer along.
        QObject application;
        QElapsedTimer clock;
        // Started before the scheduler is made, so the measured time cannot be shorter than the
        // timer's own delay.
        clock.start();
        auto *scheduler = new UpdaterScheduler(&application);
        QCOMPARE(scheduler->parent(), &application);
        // Ten hours, the interval used when the settings hold none.
        QCOMPARE(scheduler->checkInterval(), std::chrono::milliseconds(36000000));
        QCOMPARE(_f.server.requests().size(), 0);

        QTRY_VERIFY_WITH_TIMEOUT(!_f.server.requests("GET").isEmpty(), 15000);
        // Coarse timers may fire up to 5 % early.
        QVERIFY2(clock.elapsed() >= 2850, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(_f.getPaths(), QStringList{QStringLiteral("/update/")});
        QVERIFY(_f.server.requests("GET").at(0).query.contains("&channel=stable&msi=true"));
        // Lets the shared updater finish, so the next test does not start with a check still
        // running.
        QVERIFY(settles(*qobject_cast<FRUpdater *>(Updater::instance())));
    }

    void intervalIsReadAtEveryTickAndNeverBelowFiveMinutes()
    {
        TestUtils::MessageCollector log;
        setInterval(1000);
        QObject application;
        auto *scheduler = new UpdaterScheduler(&application);
        QCOMPARE(scheduler->checkInterval(), std::chrono::milliseconds(300000));
        QVERIFY(log.contains(QStringLiteral("Update check interval less than five minutes, resetting to 5 minutes")));

        setInterval(600000);
        // Skipping keeps the tick away from the server, yet the new interval is still taken over:
        // 300000 becomes 600000 in the same tick.
        ConfigFile().setSkipUpdateCheck(true);
        log.clear();
        tick(*scheduler);
        ConfigFile().setSkipUpdateCheck(false);
        QCOMPARE(scheduler->checkInterval(), std::chrono::milliseconds(600000));
        QVERIFY(log.contains(QStringLiteral("Setting new update check interval  600000")));
        QVERIFY(log.contains(QStringLiteral("Skipping update check because of config file")));

        // An unchanged interval is not set again.
        log.clear();
        // The second way to switch checks off. It is logged with the same message as
        // setSkipUpdateCheck().
        ConfigFile().setAutoUpdateCheck(false);
        tick(*scheduler);
        ConfigFile().setAutoUpdateCheck(true);
        QVERIFY(!log.contains(QStringLiteral("Setting new update check interval")));
        QVERIFY(log.contains(QStringLiteral("Skipping update check because of config file")));
        QCOMPARE(_f.server.requests().size(), 0);
    }

    // A tick behaves like a background check: in ReadyToInstall it sends nothing, after
    // CheckFailed it asks again.
    void tickAsksTheUpdaterOnlyFromItsState()
    {
        auto *updater = qobject_cast<FRUpdater *>(Updater::instance());
        QVERIFY(updater);
        QObject application;
        auto *scheduler = new UpdaterScheduler(&application);
        updater->setDownloadState(FRUpdater::ReadyToInstall);
        tick(*scheduler);
        QCOMPARE(_f.server.requests().size(), 0);
        updater->setDownloadState(FRUpdater::CheckFailed);
        tick(*scheduler);
        QVERIFY(settles(*updater));
        QCOMPARE(_f.getPaths(), QStringList{QStringLiteral("/update/")});
    }

    void announcementsAreRelayed()
    {
        auto *updater = qobject_cast<FRUpdater *>(Updater::instance());
        QObject application;
        auto *scheduler = new UpdaterScheduler(&application);
        QSignalSpy announced(scheduler, &UpdaterScheduler::updaterAnnouncement);
        QSignalSpy restart(scheduler, &UpdaterScheduler::requestRestart);
        // The signals are sent directly from the shared updater, so neither a check nor the server
        // is involved. The scheduler has connected itself to them by the end of its constructor.
        Q_EMIT updater->newUpdateAvailable(QStringLiteral("Update Check"), QStringLiteral("msg"), QUrl(QStringLiteral("https://h.example/")));
        Q_EMIT updater->requestRestart();
        QCOMPARE(announced.size(), 1);
        QCOMPARE(announced.at(0), (QVariantList{QStringLiteral("Update Check"), QStringLiteral("msg"), QUrl(QStringLiteral("https://h.example/"))}));
        QCOMPARE(restart.size(), 1);
    }
};

HALVIK_TEST_MAIN(TestUpdateScheduler)
#include "test_update_scheduler.moc"
