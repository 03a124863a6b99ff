// A run does not start on a disk with less free space than the critical
// limit. The limits come from the environment, read once per process, so
// this check has a process of its own.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "common/utility.h"
#include "libsync/propagation/ferrowpropagator.h"

using namespace FRW;
using SyncTest::SyncFixture;

class TestSyncFreeSpaceCheck : public QObject
{
    Q_OBJECT

private slots:
    void tooLittleSpaceRefusesTheRun()
    {
        SyncFixture f;
        f.serverPut(QStringLiteral("f.txt"), "f");
        const qint64 free = Utility::freeDiskSpace(f.localPath);
        QVERIFY(free > 0);
        const qint64 limit = FerrowPropagator::criticalFreeSpaceLimitBytes();
        QVERIFY(limit > free);

        QSignalSpy started(f.engine.get(), &SyncEngine::started);
        QVERIFY(!f.sync());
        QCOMPARE(f.syncErrors.size(), 1);
        const QString expected = QStringLiteral("Only %1 are available, need at least %2 to start")
                                     .arg(Utility::octetsToString(free), Utility::octetsToString(limit));
        // The free space may move a little between the two reads; the text's shape and limit must hold.
        QVERIFY2(f.syncErrors.first().startsWith(QStringLiteral("Only ")), qPrintable(f.syncErrors.first()));
        QVERIFY2(f.syncErrors.first().endsWith(QStringLiteral(" are available, need at least %1 to start").arg(Utility::octetsToString(limit))),
            qPrintable(f.syncErrors.first() + QStringLiteral(" / ") + expected));
        QCOMPARE(f.engine->isAnotherSyncNeeded(), FollowUpLater);
        QVERIFY(started.isEmpty());
        QVERIFY(f.server.requests().isEmpty());
        QVERIFY(!f.localExists(QStringLiteral("f.txt")));
    }
};

static int runTestSyncFreeSpaceCheck(int argc, char **argv)
{
    // Far more than any test machine has free.
    qputenv("FERROW_FREE_SPACE_BYTES", "9000000000000000000");
    qputenv("FERROW_CRITICAL_FREE_SPACE_BYTES", "8000000000000000000");
    QCoreApplication app(argc, argv);
    TestSyncFreeSpaceCheck test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestSyncFreeSpaceCheck)

#include "test_sync_free_space_check.moc"
