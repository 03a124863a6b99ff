// The one status and tooltip the tray shows for all folders: which folder
// decides, what a single folder's status turns into, and the texts during a
// run.

#include "gui/folders/folderman.h"
#include "libsync/propagation/progressdispatcher.h"
#include "testutils/testmain.h"

#include <QtTest/QTest>

using namespace FRW;

namespace {
// Feeds hand-made folder states and progress figures to the static functions of FolderMan that
// work out the tray's status and text, without a real folder, account or server. Short rows
// describe the folders, state() turns each into the structure that trayOverallStatus reads, and
// item() supplies files for the progress counts. The table cases cover the choice of status and
// the fixed texts; the last two cases fill a ProgressInfo to check the texts of a run.
struct FolderRow
{
    // Has no default, so each row must name it, while the flags after it may be left out:
    // {S::Error, true} is a paused folder whose last result was an error.
    SyncResult::Status status;
    bool paused = false;
    bool conflicts = false;
};

// Leaves the progress pointer to the caller, which has to keep the ProgressInfo alive for as long
// as the state is used.
FolderMan::TrayFolderState state(const FolderRow &row)
{
    FolderMan::TrayFolderState s;
    s.paused = row.paused;
    s.result.setStatus(row.status);
    // Conflicts are not a flag of the result: one old conflict item is enough to make the folder
    // count as having some.
    if (row.conflicts) {
        s.result.setNumOldConflictItems(1);
    }
    return s;
}

// A new file to upload. The tests build the same item afresh for each call, so totals and
// completion have to be matched by what the item holds, not by its address.
SyncFileItem item(const QString &name, qint64 size)
{
    SyncFileItem file;
    file._file = name;
    file._size = size;
    file._instruction = LODIX_INSTRUCTION_NEW;
    file._direction = SyncFileItem::Up;
    file._type = ItemTypeFile;
    return file;
}
}

// Lets QtTest keep the list in a table column. It must stand outside any namespace and before the
// first use of the type.
Q_DECLARE_METATYPE(QList<FolderRow>)

class TestTrayStatusSummary : public QObject
{
    Q_OBJECT

private slots:
    void overallStatus_data()
    {
        QTest::addColumn<QList<FolderRow>>("folders");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("conflicts");
        using S = SyncResult;
        QTest::newRow("no folder") << QList<FolderRow>{} << int(S::Undefined) << false;
        // A lone folder's status is translated: Undefined becomes Error here, yet two such folders
        // stay Undefined in a row further down.
        QTest::newRow("one folder never synced reads as an error") << QList<FolderRow>{{S::Undefined}} << int(S::Error) << false;
        QTest::newRow("one folder with a problem reads as success") << QList<FolderRow>{{S::Problem}} << int(S::Success) << false;
        QTest::newRow("one paused folder, whatever its result") << QList<FolderRow>{{S::Error, true}} << int(S::Paused) << false;
        QTest::newRow("one folder's conflicts") << QList<FolderRow>{{S::Success, false, true}} << int(S::Success) << true;
        // The order of the folders matters. An error ends the search, so the conflict behind it
        // goes unseen; in the next row the conflict comes first and is kept.
        QTest::newRow("error first: later folders are not looked at")
            << QList<FolderRow>{{S::Error}, {S::Success, false, true}} << int(S::Error) << false;
        QTest::newRow("error last: earlier conflicts count")
            << QList<FolderRow>{{S::Success, false, true}, {S::Error}} << int(S::Error) << true;
        // Paused outranks a running folder, while in the next row running outranks success.
        QTest::newRow("running and paused") << QList<FolderRow>{{S::SyncRunning}, {S::Paused}} << int(S::Paused) << false;
        QTest::newRow("running and success") << QList<FolderRow>{{S::SyncRunning}, {S::Success}} << int(S::SyncRunning) << false;
        // A folder waiting to sync has changes that are not up: no green tick.
        QTest::newRow("waiting and success") << QList<FolderRow>{{S::NotYetStarted}, {S::Success}} << int(S::SyncRunning) << false;
        QTest::newRow("only waiting") << QList<FolderRow>{{S::NotYetStarted}, {S::NotYetStarted}} << int(S::SyncRunning) << false;
        QTest::newRow("only never synced") << QList<FolderRow>{{S::Undefined}, {S::Undefined}} << int(S::Undefined) << false;
        // A setup error among several folders is reported as a plain Error.
        QTest::newRow("setup error among several") << QList<FolderRow>{{S::Success}, {S::SetupError}} << int(S::Error) << false;
    }

    void overallStatus()
    {
        QFETCH(QList<FolderRow>, folders);
        std::vector<FolderMan::TrayFolderState> states;
        for (const FolderRow &row : folders) {
            states.push_back(state(row));
        }
        ProgressInfo progress;
        for (auto &s : states) {
            s.progress = &progress;
        }
        // Pointers are taken only once the vector is complete, because push_back may move the
        // elements and leave earlier pointers dangling.
        QList<const FolderMan::TrayFolderState *> pointers;
        for (const auto &s : states) {
            pointers.append(&s);
        }
        // Conflicts starts as true and the status as Success, so the rows expecting false or
        // another status fail if the function leaves its outputs unwritten.
        SyncResult::Status status = SyncResult::Success;
        bool conflicts = true;
        ProgressInfo *out = nullptr;
        FolderMan::trayOverallStatus(pointers, &status, &conflicts, &out);
        QTEST(int(status), "status");
        QTEST(conflicts, "conflicts");
        // Only a single folder hands its progress on.
        QCOMPARE(out, folders.size() == 1 ? &progress : nullptr);
    }

    void aMissingSingleFolderLeavesTheProgressAlone()
    {
        ProgressInfo progress;
        // Starts out pointing at a real object, so that clearing it would show. A list of one null
        // pointer has the size of a single folder but no state to read.
        ProgressInfo *out = &progress;
        SyncResult::Status status = SyncResult::Success;
        bool conflicts = true;
        FolderMan::trayOverallStatus(QList<const FolderMan::TrayFolderState *>{nullptr}, &status, &conflicts, &out);
        QCOMPARE(status, SyncResult::Undefined);
        QVERIFY(!conflicts);
        QCOMPARE(out, &progress);
    }

    void tooltip_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("conflicts");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("text");
        using S = SyncResult;
        QTest::newRow("undefined") << int(S::Undefined) << false << false << QStringLiteral("Undefined state.");
        QTest::newRow("waiting") << int(S::NotYetStarted) << false << false << QStringLiteral("Waiting to start syncing.");
        QTest::newRow("preparing") << int(S::SyncPrepare) << false << false << QStringLiteral("Preparing for sync.");
        QTest::newRow("running without progress") << int(S::SyncRunning) << false << false << QStringLiteral("Sync is running.");
        QTest::newRow("cancelled") << int(S::SyncAbortRequested) << false << false << QStringLiteral("Sync request was cancelled.");
        QTest::newRow("success") << int(S::Success) << false << false << QStringLiteral("Last sync was successful.");
        QTest::newRow("problem with conflicts") << int(S::Problem) << true << false << QStringLiteral("Sync finished with unresolved conflicts.");
        // An error has no text of its own here, so pausing adds only the suffix, with its leading
        // space, to an empty string.
        QTest::newRow("error") << int(S::Error) << false << false << QString();
        QTest::newRow("error while paused") << int(S::Error) << false << true << QStringLiteral(" (Sync is paused)");
        QTest::newRow("setup error") << int(S::SetupError) << false << false << QStringLiteral("Setup error.");
        // Here the status itself is Paused and the flag is false, so the text is a full sentence
        // without the suffix.
        QTest::newRow("paused") << int(S::Paused) << false << false << QStringLiteral("Sync is paused.");
    }

    void tooltip()
    {
        QFETCH(int, status);
        QFETCH(bool, conflicts);
        QFETCH(bool, paused);
        // No progress is passed, which is why the running row expects the plain "Sync is running."
        QTEST(FolderMan::trayTooltipStatusString(SyncResult::Status(status), conflicts, paused, nullptr), "text");
    }

    // During propagation the tooltip counts files when no bytes move; before
    // any rate is known the estimate is trusted and says nothing is left.
    void runningTooltipCountsFiles()
    {
        ProgressInfo progress;
        progress._status = ProgressInfo::Propagation;
        // All ten files enter the totals first, then three are completed: 3 of 10. Their size is
        // 0, so the text has only files to count.
        for (int i = 0; i < 10; ++i) {
            progress.adjustTotalsForFile(item(QStringLiteral("f%1").arg(i), 0));
        }
        for (int i = 0; i < 3; ++i) {
            progress.setProgressComplete(item(QStringLiteral("f%1").arg(i), 0));
        }
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::SyncRunning, false, false, &progress),
            QStringLiteral("Syncing 3 of 10 (A few seconds left)"));
        // A file in progress counts as the current one.
        progress.setProgressItem(item(QStringLiteral("f3"), 0), 0);
        // Three completed files plus the one in progress give 4 of 10.
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::SyncRunning, false, false, &progress),
            QStringLiteral("Syncing 4 of 10 (A few seconds left)"));
        // Outside propagation the run has no figures yet.
        progress._status = ProgressInfo::Discovery;
        // The figures are still in the object; only the phase has changed, and that alone takes
        // them out of the text.
        QCOMPARE(FolderMan::trayTooltipStatusString(SyncResult::SyncRunning, false, false, &progress), QStringLiteral("Sync is running."));
    }

    void runningTooltipGivesTheSize()
    {
        ProgressInfo progress;
        progress._status = ProgressInfo::Propagation;
        // One file of 1,500,000 bytes with nothing completed yet: it already counts as the first,
        // and its size brings a figure in MB into the text.
        progress.adjustTotalsForFile(item(QStringLiteral("big"), 1500000));
        const QString text = FolderMan::trayTooltipStatusString(SyncResult::SyncRunning, false, true, &progress);
        // Only the two ends are compared, which fixes the order: the count, then the estimate,
        // then the pause suffix. The figures between them stay open apart from their unit.
        QVERIFY2(text.startsWith(QStringLiteral("Syncing 1")) && text.endsWith(QStringLiteral("(A few seconds left) (Sync is paused)")), qPrintable(text));
        QVERIFY2(text.contains(QStringLiteral("MB")), qPrintable(text));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestTrayStatusSummary)
#include "test_tray_status_summary.moc"
