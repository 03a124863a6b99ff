// The paths a partial local discovery must read from disk: touched paths,
// failed items kept for the next run, successes forgotten.

#include "libsync/discovery/localdiscoverytracker.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

using namespace FRW;

namespace {

SyncFileItemPtr item(const QString &path, SyncFileItem::Status status, SyncInstructions instruction = LODIX_INSTRUCTION_SYNC,
    const QString &renameTarget = QString())
{
    auto i = SyncFileItemPtr::create();
    i->_file = path;
    i->_status = status;
    i->_instruction = instruction;
    i->editDetails()._renameTarget = renameTarget;
    return i;
}

QStringList paths(const LocalDiscoveryTracker &tracker)
{
    QStringList list;
    for (const auto &p : tracker.localDiscoveryPaths()) {
        list.append(p);
    }
    return list;
}

}

class TestLocalDiscoveryTracker : public QObject
{
    Q_OBJECT

private slots:
    void partialRunKeepsWhatDidNotGoThrough_data()
    {
        QTest::addColumn<bool>("success");
        QTest::addColumn<QStringList>("next");
        QTest::newRow("failed run") << false << QStringList{QStringLiteral("b"), QStringLiteral("c")};
        QTest::newRow("successful run") << true << QStringList{QStringLiteral("b")};
    }

    void partialRunKeepsWhatDidNotGoThrough()
    {
        QFETCH(bool, success);
        QFETCH(QStringList, next);
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.addTouchedPath(QStringLiteral("b"));
        tracker.addTouchedPath(QStringLiteral("c"));
        tracker.addTouchedPath(QStringLiteral("c"));
        QCOMPARE(paths(tracker), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}));

        tracker.startSyncPartialDiscovery();
        QVERIFY(tracker.localDiscoveryPaths().empty());
        tracker.slotItemCompleted(item(QStringLiteral("a"), SyncFileItem::Success));
        tracker.slotItemCompleted(item(QStringLiteral("b"), SyncFileItem::NormalError));
        tracker.slotSyncFinished(success);
        QCOMPARE(paths(tracker), next);
    }

    void whichItemsCountAsDone_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<int>("instruction");
        QTest::addColumn<bool>("done");
        QTest::newRow("success") << int(SyncFileItem::Success) << int(LODIX_INSTRUCTION_SYNC) << true;
        QTest::newRow("conflict") << int(SyncFileItem::Conflict) << int(LODIX_INSTRUCTION_CONFLICT) << true;
        QTest::newRow("ignored") << int(SyncFileItem::FileIgnored) << int(LODIX_INSTRUCTION_IGNORE) << true;
        QTest::newRow("restoration") << int(SyncFileItem::Restoration) << int(LODIX_INSTRUCTION_SYNC) << true;
        QTest::newRow("unchanged") << int(SyncFileItem::NoStatus) << int(LODIX_INSTRUCTION_NONE) << true;
        QTest::newRow("metadata") << int(SyncFileItem::NoStatus) << int(LODIX_INSTRUCTION_UPDATE_METADATA) << true;
        QTest::newRow("no status, new") << int(SyncFileItem::NoStatus) << int(LODIX_INSTRUCTION_NEW) << false;
        QTest::newRow("locked") << int(SyncFileItem::FileLocked) << int(LODIX_INSTRUCTION_SYNC) << false;
        QTest::newRow("soft error") << int(SyncFileItem::SoftError) << int(LODIX_INSTRUCTION_SYNC) << false;
        QTest::newRow("blacklisted") << int(SyncFileItem::BlacklistedError) << int(LODIX_INSTRUCTION_NEW) << false;
        QTest::newRow("invalid name") << int(SyncFileItem::FileNameInvalid) << int(LODIX_INSTRUCTION_NEW) << false;
    }

    void whichItemsCountAsDone()
    {
        QFETCH(int, status);
        QFETCH(int, instruction);
        QFETCH(bool, done);
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("x"));
        tracker.startSyncPartialDiscovery();
        tracker.slotItemCompleted(item(QStringLiteral("x"), SyncFileItem::Status(status), SyncInstructions(instruction)));
        QCOMPARE(tracker.localDiscoveryPaths().count(QStringLiteral("x")), size_t(done ? 0 : 1));
        // Even after a failed run a done item is not looked at again.
        tracker.slotSyncFinished(false);
        QCOMPARE(tracker.localDiscoveryPaths().count(QStringLiteral("x")), size_t(done ? 0 : 1));
    }

    void successfulRenameWipesBothNames()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.addTouchedPath(QStringLiteral("c"));
        tracker.startSyncPartialDiscovery();
        tracker.slotItemCompleted(item(QStringLiteral("a"), SyncFileItem::Success, LODIX_INSTRUCTION_RENAME, QStringLiteral("c")));
        tracker.slotSyncFinished(false);
        QVERIFY(tracker.localDiscoveryPaths().empty());
    }

    void fullDiscoveryForgetsEverything()
    {
        LocalDiscoveryTracker tracker;
        tracker.addTouchedPath(QStringLiteral("a"));
        tracker.startSyncPartialDiscovery();
        tracker.slotItemCompleted(item(QStringLiteral("b"), SyncFileItem::NormalError));
        tracker.slotSyncFinished(false);
        QCOMPARE(paths(tracker), (QStringList{QStringLiteral("a"), QStringLiteral("b")}));
        tracker.startSyncFullDiscovery();
        QVERIFY(tracker.localDiscoveryPaths().empty());
        // Nothing of the earlier partial run comes back after a failed full run.
        tracker.slotSyncFinished(false);
        QVERIFY(tracker.localDiscoveryPaths().empty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestLocalDiscoveryTracker)
#include "test_local_discovery_tracker.moc"
