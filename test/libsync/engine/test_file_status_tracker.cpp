// The status words the shell shows for every path of a sync folder, during and
// after runs, fed with the items and signals a sync engine sends.

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/engine/syncfilestatustracker.h"
#include "lodix/lodix_exclude.h"
#include "testutils/testmain.h"

#include <QtCore/QTemporaryDir>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

using namespace FRW;

namespace {

// Builds an item as a run would hand it to the tracker. The tests keep the returned shared
// pointer, change _status on it once the job is meant to have ended, and pass the same object to
// slotItemCompleted. The default permission string has no S; adding one, as in WDNVRS, makes the
// status word end in +SWM.
SyncFileItemPtr item(const QString &path, SyncInstructions instruction, SyncFileItem::Status status = SyncFileItem::NoStatus,
    const QString &permissions = QStringLiteral("WDNVR"))
{
    auto i = SyncFileItemPtr::create();
    i->_file = path;
    i->_instruction = instruction;
    i->_status = status;
    i->_type = ItemTypeFile;
    i->_remotePerm = RemotePermissions::fromServerString(permissions, RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, QVariantMap());
    return i;
}

// Member order matters here: localPath and journal are built from dir, and tracker is given
// pointers to journal and excludes, so it has to be declared after them to be built last and
// destroyed before them. The journal lies beside sync/, not inside it, so it is no path of the
// folder under test.
struct TrackerFixture
{
    QTemporaryDir dir;
    QString localPath = dir.path() + QStringLiteral("/sync/");
    SyncJournalDb journal{dir.path() + QStringLiteral("/journal.db")};
    ExcludedFiles excludes{localPath};
    SyncFileStatusTracker tracker{localPath, &journal, &excludes, [] { return false; }};
    QList<QPair<QString, QString>> announced; // system path, socket word

    TrackerFixture()
    {
        // QTemporaryDir creates only its own folder, so sync/ has to be made here. The members
        // were already constructed with its path by the time this body runs.
        QDir().mkpath(localPath);
        excludes.addManualExclude(QStringLiteral("*.tmp"));
        // Statuses are reduced to their socket word as they arrive, which loses detail: a parent's
        // StatusWarning and a file's StatusExcluded both read IGNORE. Tests that need to tell them
        // apart ask the tracker for the tag instead.
        QObject::connect(&tracker, &SyncFileStatusTracker::fileStatusChanged,
            [this](const QString &path, const SyncFileStatus &status) { announced.append({path, status.toSocketAPIString()}); });
    }

    // Makes a path known to the journal. Without a record, and without a problem or a running job,
    // a path reads NOP instead of OK. The etag and file id are the same for every record, so no
    // test may rely on them to tell files apart.
    void addRecord(const QString &path, const QString &permissions = QStringLiteral("WDNVR"), ItemType type = ItemTypeFile)
    {
        SyncJournalFileRecord record;
        record._path = path.toUtf8();
        record._type = type;
        record._etag = "e";
        record._fileId = "1";
        record._remotePerm = RemotePermissions::fromServerString(permissions, RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, QVariantMap());
        journal.setFileRecord(record);
    }

    // Asks for the current status by a path relative to the sync folder, with an empty path for
    // the root. It is independent of announced, so a test can check both what was signalled and
    // what a later query answers.
    QString word(const QString &path) { return tracker.fileStatus(path).toSocketAPIString(); }
    // Turns a relative path into the form the signal carries. The root is announced without its
    // trailing slash, so for an empty path ".../sync/" becomes ".../sync".
    QString sys(const QString &path) const { return path.isEmpty() ? localPath.chopped(1) : localPath + path; }

    // The words announced for a path, in order.
    QStringList announcedFor(const QString &path) const
    {
        QStringList words;
        for (const auto &a : announced) {
            // The comparison is exact, including case: words announced for QUIET do not count for
            // quiet, which excludedAndUnknownPaths relies on.
            if (a.first == sys(path)) {
                words.append(a.second);
            }
        }
        return words;
    }

    // Plays the start of a run up to propagation, in the order of the two signals: first the
    // running change, then the item list. The vector is a copy but its pointers are shared, so
    // what the tracker changes in an item is visible to the caller, such as the emptied
    // _discoveryReason in itemsWithoutJobs. An empty list stands for a run that found nothing to
    // do.
    void propagate(SyncFileItemVector items)
    {
        tracker.slotSyncEngineRunningChanged();
        tracker.slotAboutToPropagate(items);
    }
};

}

// Each test of the tracker builds its own TrackerFixture, so no record, problem or job count
// carries over from one to the next. Announcements are mostly compared as whole lists, so a
// repeated or additional signal fails a test just as a missing one does.
class TestFileStatusTracker : public QObject
{
    Q_OBJECT

private slots:
    // One syncing file three levels down has to show on a/b, a and the root, and its completion
    // has to release all of them again.
    void syncingFileMarksEveryFolderAbove()
    {
        TrackerFixture f;
        for (const auto &p : {QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c.txt")}) {
            f.addRecord(p, QStringLiteral("WDNVR"), p.endsWith(QLatin1String(".txt")) ? ItemTypeFile : ItemTypeDirectory);
        }
        auto file = item(QStringLiteral("a/b/c.txt"), LODIX_INSTRUCTION_SYNC);
        f.propagate({file});

        QCOMPARE(f.announcedFor(QStringLiteral("a/b/c.txt")), QStringList{QStringLiteral("SYNC")});
        QCOMPARE(f.announcedFor(QStringLiteral("a/b")), QStringList{QStringLiteral("SYNC")});
        QCOMPARE(f.announcedFor(QStringLiteral("a")), QStringList{QStringLiteral("SYNC")});
        // The root: once at the start (OK), once when its first child syncs.
        QCOMPARE(f.announcedFor(QString()), (QStringList{QStringLiteral("OK"), QStringLiteral("SYNC")}));
        QCOMPARE(f.word(QStringLiteral("a")), QStringLiteral("SYNC"));

        f.announced.clear();
        // The outcome is taken from the item, so the status must be set before slotItemCompleted
        // is called.
        file->_status = SyncFileItem::Success;
        f.tracker.slotItemCompleted(file);
        // The empty path at the end is the root. With the only job gone, every level goes back to
        // OK and says so exactly once.
        for (const auto &p : {QStringLiteral("a/b/c.txt"), QStringLiteral("a/b"), QStringLiteral("a"), QString()}) {
            QCOMPARE(f.announcedFor(p), QStringList{QStringLiteral("OK")});
            QCOMPARE(f.word(p), QStringLiteral("OK"));
        }
    }

    // Runs an error and a conflict side by side in separate folders, so that a warning on a, a/b
    // or the root can come only from the error, while x shows that a conflict stays with its file.
    void errorWarnsParentsConflictDoesNot()
    {
        TrackerFixture f;
        f.addRecord(QStringLiteral("a"), QStringLiteral("WDNVR"), ItemTypeDirectory);
        f.addRecord(QStringLiteral("a/b"), QStringLiteral("WDNVR"), ItemTypeDirectory);
        f.addRecord(QStringLiteral("a/b/c.txt"));
        f.addRecord(QStringLiteral("x"), QStringLiteral("WDNVR"), ItemTypeDirectory);
        f.addRecord(QStringLiteral("x/y.txt"));

        auto failing = item(QStringLiteral("a/b/c.txt"), LODIX_INSTRUCTION_NEW);
        auto conflict = item(QStringLiteral("x/y.txt"), LODIX_INSTRUCTION_CONFLICT);
        f.propagate({failing, conflict});
        failing->_status = SyncFileItem::NormalError;
        f.tracker.slotItemCompleted(failing);
        conflict->_status = SyncFileItem::Conflict;
        f.tracker.slotItemCompleted(conflict);
        // A run ends with these two calls in this order. The problems gathered from the completed
        // items must outlive them, as the checks below query the tracker after the run.
        f.tracker.slotSyncFinished();
        f.tracker.slotSyncEngineRunningChanged();

        QCOMPARE(f.word(QStringLiteral("a/b/c.txt")), QStringLiteral("ERROR"));
        // The socket word for a warning is IGNORE, the same as for an excluded file, hence the tag
        // checks that follow.
        QCOMPARE(f.word(QStringLiteral("a/b")), QStringLiteral("IGNORE"));
        QCOMPARE(f.tracker.fileStatus(QStringLiteral("a/b")).tag(), SyncFileStatus::StatusWarning);
        QCOMPARE(f.tracker.fileStatus(QStringLiteral("a")).tag(), SyncFileStatus::StatusWarning);
        QCOMPARE(f.tracker.fileStatus(QString()).tag(), SyncFileStatus::StatusWarning);
        // A conflict is a warning (tag 5) of the file alone.
        QCOMPARE(f.tracker.fileStatus(QStringLiteral("x/y.txt")).tag(), SyncFileStatus::StatusExcluded);
        QCOMPARE(f.word(QStringLiteral("x")), QStringLiteral("OK"));
        // A sibling folder whose name starts like the failing one is not above it.
        f.addRecord(QStringLiteral("a/bc"), QStringLiteral("WDNVR"), ItemTypeDirectory);
        QCOMPARE(f.word(QStringLiteral("a/bc")), QStringLiteral("OK"));
        // Paths differing in case only share the problem.
        QCOMPARE(f.tracker.fileStatus(QStringLiteral("A/B/C.TXT")).tag(), SyncFileStatus::StatusError);

        // The next run without the problem announces the file and its parents anew.
        f.announced.clear();
        // Starting propagation with no items replaces the old problems with none. Paths that had
        // one must be announced, or the shell would go on showing the old state although queries
        // already answer OK.
        f.propagate({});
        QCOMPARE(f.announcedFor(QStringLiteral("a/b/c.txt")), QStringList{QStringLiteral("OK")});
        // Only the presence of OK is required for the folders, not an exact list, unlike for the
        // two files that had the problem themselves.
        QVERIFY(f.announcedFor(QStringLiteral("a/b")).contains(QStringLiteral("OK")));
        QVERIFY(f.announcedFor(QStringLiteral("a")).contains(QStringLiteral("OK")));
        QCOMPARE(f.announcedFor(QStringLiteral("x/y.txt")), QStringList{QStringLiteral("OK")});
        QCOMPARE(f.word(QString()), QStringLiteral("OK"));
    }

    // The flag must stay through all states: at rest, where it can come only from the journal
    // record, while syncing, and after an error. During the run both the record and the item carry
    // the S permission.
    void sharedItemsCarryTheirFlag()
    {
        TrackerFixture f;
        f.addRecord(QStringLiteral("shared.txt"), QStringLiteral("WDNVRS"));
        f.addRecord(QStringLiteral("mine.txt"));
        QCOMPARE(f.word(QStringLiteral("shared.txt")), QStringLiteral("OK+SWM"));
        QCOMPARE(f.word(QStringLiteral("mine.txt")), QStringLiteral("OK"));

        auto shared = item(QStringLiteral("shared.txt"), LODIX_INSTRUCTION_SYNC, SyncFileItem::NoStatus, QStringLiteral("WDNVRS"));
        f.propagate({shared});
        QCOMPARE(f.announcedFor(QStringLiteral("shared.txt")), QStringList{QStringLiteral("SYNC+SWM")});
        shared->_status = SyncFileItem::NormalError;
        f.tracker.slotItemCompleted(shared);
        QCOMPARE(f.announcedFor(QStringLiteral("shared.txt")).last(), QStringLiteral("ERROR+SWM"));
    }

    // The enums travel as int and are cast back in the test. The rows "unchanged" and "locked"
    // have the same instruction and differ in status alone, which is enough to turn OK into
    // IGNORE. "blacklisted" is the one row whose instruction makes a job, so its error shows only
    // on completion.
    void itemsWithoutJobs_data()
    {
        QTest::addColumn<int>("instruction");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("word");
        QTest::newRow("unchanged") << int(LODIX_INSTRUCTION_NONE) << int(SyncFileItem::NoStatus) << QStringLiteral("OK");
        QTest::newRow("metadata") << int(LODIX_INSTRUCTION_UPDATE_METADATA) << int(SyncFileItem::NoStatus) << QStringLiteral("OK");
        QTest::newRow("ignored") << int(LODIX_INSTRUCTION_IGNORE) << int(SyncFileItem::FileIgnored) << QStringLiteral("IGNORE");
        QTest::newRow("error") << int(LODIX_INSTRUCTION_ERROR) << int(SyncFileItem::NormalError) << QStringLiteral("ERROR");
        QTest::newRow("blacklisted") << int(LODIX_INSTRUCTION_NEW) << int(SyncFileItem::BlacklistedError) << QStringLiteral("ERROR");
        QTest::newRow("locked") << int(LODIX_INSTRUCTION_NONE) << int(SyncFileItem::FileLocked) << QStringLiteral("IGNORE");
    }

    void itemsWithoutJobs()
    {
        QFETCH(int, instruction);
        QFETCH(int, status);
        QFETCH(QString, word);
        TrackerFixture f;
        f.addRecord(QStringLiteral("f.txt"));
        auto i = item(QStringLiteral("f.txt"), SyncInstructions(instruction), SyncFileItem::Status(status));
        // A reason is set so that the last check can prove that the tracker empties it. For the
        // rows without a job, propagate alone must have done so.
        i->editDetails()._discoveryReason = QStringLiteral("why");
        f.propagate({i});
        if (instruction == LODIX_INSTRUCTION_NEW) {
            // A job item: it syncs until completed.
            QCOMPARE(f.announcedFor(QStringLiteral("f.txt")).value(0), QStringLiteral("SYNC"));
            f.tracker.slotItemCompleted(i);
        }
        // Even an unchanged item must have been announced at least once, since last() needs a list
        // that is not empty.
        QCOMPARE(f.announcedFor(QStringLiteral("f.txt")).last(), word);
        QCOMPARE(f.word(QStringLiteral("f.txt")), word);
        QVERIFY(i->details()._discoveryReason.isEmpty());
    }

    void touchedFilesSyncUntilPropagation()
    {
        TrackerFixture f;
        f.addRecord(QStringLiteral("doc.txt"));
        // slotPathTouched takes the full system path, unlike fileStatus, which takes one relative
        // to the sync folder.
        f.tracker.slotPathTouched(f.localPath + QStringLiteral("doc.txt"));
        QCOMPARE(f.announcedFor(QStringLiteral("doc.txt")), QStringList{QStringLiteral("SYNC")});
        QCOMPARE(f.word(QStringLiteral("doc.txt")), QStringLiteral("SYNC"));
        // A run that ends before propagation changes nothing.
        f.tracker.slotSyncFinished();
        QCOMPARE(f.word(QStringLiteral("doc.txt")), QStringLiteral("SYNC"));
        // Propagation settles which files really sync. doc.txt is not among the items, so its SYNC
        // from the touch is dropped and OK announced.
        f.propagate({});
        QCOMPARE(f.announcedFor(QStringLiteral("doc.txt")).last(), QStringLiteral("OK"));
        QCOMPARE(f.word(QStringLiteral("doc.txt")), QStringLiteral("OK"));
    }

    void excludedAndUnknownPaths()
    {
        TrackerFixture f;
        // The file has a record and would read OK, but it matches the *.tmp exclude of the
        // fixture, and the exclude wins over the journal.
        f.addRecord(QStringLiteral("draft.tmp"));
        QCOMPARE(f.word(QStringLiteral("draft.tmp")), QStringLiteral("IGNORE"));
        QCOMPARE(f.word(QStringLiteral("never-seen.txt")), QStringLiteral("NOP"));
        QCOMPARE(f.word(QString()), QStringLiteral("OK"));

        // Silently excluded folders are a warning until the next run replaces the problems.
        f.tracker.slotAddSilentlyExcluded(QStringLiteral("quiet"));
        QCOMPARE(f.announcedFor(QStringLiteral("quiet")), QStringList{QStringLiteral("IGNORE")});
        // The entry is found regardless of case, and the announcement uses the spelling passed in,
        // not the one that was added.
        f.tracker.slotCheckAndRemoveSilentlyExcluded(QStringLiteral("QUIET"));
        QCOMPARE(f.announcedFor(QStringLiteral("QUIET")), QStringList{QStringLiteral("OK")});
        // Only once: the entry is gone.
        f.tracker.slotCheckAndRemoveSilentlyExcluded(QStringLiteral("quiet"));
        // The one word is the IGNORE from adding the folder. A second OK from the repeated removal
        // would make it two.
        QCOMPARE(f.announcedFor(QStringLiteral("quiet")).size(), 1);
        QCOMPARE(f.tracker.fileStatus(QStringLiteral("quiet")).tag(), SyncFileStatus::StatusExcluded);
        f.propagate({});
        // The path was never given a journal record, so once its problem is gone it has no status
        // at all, rather than OK.
        QCOMPARE(f.tracker.fileStatus(QStringLiteral("quiet")).tag(), SyncFileStatus::StatusNone);
    }

    // A run's files are counted apart from its folders: whatever order their
    // items come in and their jobs end, each file syncs until its own job
    // ends (two jobs of one path until both do), and its folder until the last.
    void filesSyncUntilTheirOwnJobsEnd()
    {
        TrackerFixture f;
        f.addRecord(QStringLiteral("d"), QStringLiteral("WDNVR"), ItemTypeDirectory);
        QStringList names;
        for (int i = 0; i < 12; ++i) {
            // As 7 and 12 share no factor, this gives twelve different names in mixed order: f0,
            // f7, f2, f9 and so on. The tracker therefore cannot depend on items arriving sorted.
            names.append(QStringLiteral("d/f%1.txt").arg((i * 7) % 12));
        }
        SyncFileItemVector items;
        for (const auto &name : std::as_const(names)) {
            f.addRecord(name);
            items.append(item(name, LODIX_INSTRUCTION_SYNC));
        }
        // A rename is tracked under its target: the record, the count and the expected words all
        // use d/a-moved.txt, not d/old.txt.
        auto moved = item(QStringLiteral("d/old.txt"), LODIX_INSTRUCTION_RENAME);
        moved->editDetails()._renameTarget = QStringLiteral("d/a-moved.txt");
        f.addRecord(QStringLiteral("d/a-moved.txt"));
        items.append(moved);
        // names.at(3) is d/f9.txt, which now has two jobs. That makes 14 items for 13 paths.
        items.append(item(names.at(3), LODIX_INSTRUCTION_SYNC));
        f.propagate(items);

        // The test's own count of unfinished jobs per destination, against which the tracker is
        // compared after every completion.
        QHash<QString, int> running;
        for (const auto &job : std::as_const(items)) {
            ++running[job->destination()];
        }
        // A failing QCOMPARE returns only from this lambda, so the loop below has to ask
        // currentTestFailed() itself to stop at the first mismatch.
        const auto check = [&] {
            bool any = false;
            for (auto it = running.cbegin(); it != running.cend(); ++it) {
                QCOMPARE(f.word(it.key()), it.value() ? QStringLiteral("SYNC") : QStringLiteral("OK"));
                any = any || it.value();
            }
            QCOMPARE(f.word(QStringLiteral("d")), any ? QStringLiteral("SYNC") : QStringLiteral("OK"));
        };
        check();

        // Completions in yet another order, the moved file's last.
        std::reverse(items.begin(), items.end());
        // After the reversal the second job of d/f9.txt completes first and its other job tenth,
        // so the file must stay at SYNC through nine completions. The moved file, last of the 14,
        // keeps d syncing until the very end.
        items.move(items.indexOf(moved), items.size() - 1);
        for (const auto &job : std::as_const(items)) {
            job->_status = SyncFileItem::Success;
            f.tracker.slotItemCompleted(job);
            --running[job->destination()];
            check();
            if (QTest::currentTestFailed()) {
                return;
            }
        }
        QCOMPARE(f.announcedFor(QStringLiteral("d/a-moved.txt")), (QStringList{QStringLiteral("SYNC"), QStringLiteral("OK")}));
        // Two jobs of one path still give a single SYNC and a single OK: the second start is not
        // announced again, and the first completion must not announce OK early.
        QCOMPARE(f.announcedFor(names.at(3)), (QStringList{QStringLiteral("SYNC"), QStringLiteral("OK")}));
    }

    // The run stops with the job of d/2.txt still open. If its count survived the end of the run,
    // d and the root would show SYNC with nothing running.
    void abortedRunClearsItsCounts()
    {
        TrackerFixture f;
        f.addRecord(QStringLiteral("d"), QStringLiteral("WDNVR"), ItemTypeDirectory);
        f.addRecord(QStringLiteral("d/1.txt"));
        f.addRecord(QStringLiteral("d/2.txt"));
        auto one = item(QStringLiteral("d/1.txt"), LODIX_INSTRUCTION_SYNC);
        auto two = item(QStringLiteral("d/2.txt"), LODIX_INSTRUCTION_SYNC);
        f.propagate({one, two});
        one->_status = SyncFileItem::Success;
        f.tracker.slotItemCompleted(one);
        // d still has a syncing child.
        QCOMPARE(f.word(QStringLiteral("d")), QStringLiteral("SYNC"));
        // A second completion of the same item finds no running job and leaves the count alone.
        f.tracker.slotItemCompleted(one);
        // If the repeated completion were counted, the two jobs under d would seem finished and d
        // would read OK while d/2.txt still syncs.
        QCOMPARE(f.word(QStringLiteral("d")), QStringLiteral("SYNC"));
        QCOMPARE(f.word(QStringLiteral("d/1.txt")), QStringLiteral("OK"));

        f.announced.clear();
        f.tracker.slotSyncFinished();
        f.tracker.slotSyncEngineRunningChanged();
        // No completion ever comes for d/2.txt, so ending the run has to announce its OK.
        QCOMPARE(f.announcedFor(QStringLiteral("d/2.txt")), QStringList{QStringLiteral("OK")});
        QCOMPARE(f.word(QStringLiteral("d")), QStringLiteral("OK"));
        QCOMPARE(f.announcedFor(QString()).last(), QStringLiteral("OK"));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestFileStatusTracker)
#include "test_file_status_tracker.moc"
