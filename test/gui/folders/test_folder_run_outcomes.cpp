// How one run of a sync folder leads to the next, with the real engine,
// journal and watcher against the in-process development server: immediate
// follow-ups and their cap, errors silenced until the next run, and what the
// engine is told when the folder has no watcher or its watcher lost changes.
#include "folderfixture.h"

#include "gui/folders/folderwatcher.h"
#include "libsync/engine/syncengine.h"
#include "libsync/propagation/progressdispatcher.h"
#include "platform/dirchanges.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <algorithm>

using namespace FRW;

namespace {

// A checksum no content has: every download of the file fails its check.
constexpr char wrongChecksum[] = "SHA1:0000000000000000000000000000000000000000";

// What the engine was set up to do when a run of the folder started.
struct RunStart
{
    LocalDiscoveryEnums::LocalDiscoveryStyle style = LocalDiscoveryEnums::FilesystemOnly;
    bool readsHello = false;
    bool readsOther = false;
};

struct RunStarts
{
    QList<RunStart> starts;
    QObject context; // ends the connections with this record

    explicit RunStarts(Folder *folder)
    {
        QObject::connect(folder, &Folder::syncStarted, &context, [this, folder] {
            const SyncEngine &engine = folder->syncEngine();
            // The engine takes over its options when it starts on the next loop turn.
            QMetaObject::invokeMethod(&context, [this, &engine] {
                starts.append({engine.lastLocalDiscoveryStyle(), engine.shouldDiscoverLocally(QStringLiteral("hello.txt")),
                    engine.shouldDiscoverLocally(QStringLiteral("other.txt"))});
            }, Qt::QueuedConnection);
        });
    }
};

}

class TestFolderRunOutcomes : public QObject
{
    Q_OBJECT

private slots:
    // A journal found damaged is made anew, and the activities say so, and that conflict
    // copies may follow; the files the run then finds on both sides and equal are no
    // changes of the user's and get their records without a word.
    void journalMadeAnewIsTold()
    {
        FolderTest::FolderManFixture f;
        Folder *folder = f.add("rebuilt", "Rebuilt");
        QVERIFY(f.run(folder));
        const QString journal = folder->journalDb()->databaseFilePath();
        folder->journalDb()->close();
        {
            QFile file(journal);
            QVERIFY(file.open(QIODevice::ReadWrite) && file.seek(3 * 4096));
            QVERIFY(file.write(QByteArray(4 * 4096, '\xff')) > 0);
        }
        // Left as after a crash: the next open checks the file.
        QFile(journal + QStringLiteral("-journal")).open(QIODevice::WriteOnly);
        QSignalSpy told(ProgressDispatcher::instance(), &ProgressDispatcher::addErrorToGui);
        QSignalSpy items(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted);
        QVERIFY(f.run(folder));
        QCOMPARE(told.count(), 1);
        QCOMPARE(told.first().at(2).toString(),
            QStringLiteral("The sync journal was damaged and has been made anew. This sync compares both sides again: a file "
                           "that differs between them is kept as a conflict copy."));
        for (const auto &item : std::as_const(items)) {
            const auto completed = item.at(1).value<SyncFileItemPtr>();
            QVERIFY2(completed->_status == SyncFileItem::Success, qPrintable(completed->_file + completed->details()._errorString));
        }
        QVERIFY(folder->syncResult().errorStrings().isEmpty());
    }

    // A run whose journal writes fail (here the disk takes no byte more) is a failed run
    // that says why and what it means.
    void journalThatCannotBeWrittenFailsTheRun()
    {
        FolderTest::FolderManFixture f;
        Folder *folder = f.add("unwritable", "Unwritable");
        QVERIFY(f.run(folder));
        f.putFile(QStringLiteral("new.txt"), "new on the server");
        QSignalSpy errors(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);
        {
            TestUtils::NoFileWrites full;
            QVERIFY(full.isValid());
            QVERIFY(f.run(folder));
        }
        QStringList said;
        for (const auto &error : std::as_const(errors))
            said.append(error.at(1).toString());
        const QString journal = QDir::toNativeSeparators(folder->journalDb()->databaseFilePath());
        QVERIFY2(said.contains(QStringLiteral("The sync journal %1 could not be written (disk I/O error). The sync stopped: what it "
                                              "did is not all recorded, so the next sync compares both sides again; nothing is lost.")
                                   .arg(journal)),
            qPrintable(said.join(QLatin1Char('\n'))));
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
    }

    // A download that fails its checksum asks for another run at once, every
    // time: three follow-ups in a row are granted, the fourth request is not;
    // a run without the request starts the count again.
    void atMostThreeImmediateFollowUps()
    {
        FolderTest::FolderManFixture f;
        f.model.putFile(SyncTest::user, QStringLiteral("bad.txt"), "content", 0, wrongChecksum);
        // The server cannot fix the checksum when asked to.
        f.server.addFault(GuiTest::fault("PATCH", f.davPath("bad.txt"), 500));
        // The failing download makes every run a failed one: the manager's
        // back-off would hold the later runs, which is not what this is about.
        f.folderMan->setDelayedCall([](std::chrono::milliseconds, const std::function<void()> &fn) { fn(); });
        Folder *folder = f.add("follow", "Follow");
        // The follow-ups come after a short pause instead of the program's two seconds.
        const auto pause = std::chrono::milliseconds(100);
        folder->setSelfSchedulePause(pause);
        QList<int> followUps;
        QObject context;
        connect(folder, &Folder::syncFinished, &context, [&] { followUps.append(folder->consecutiveFollowUpSyncs()); });
        QSignalSpy started(folder, &Folder::syncStarted);

        QVERIFY(f.run(folder));
        QTRY_COMPARE_WITH_TIMEOUT(followUps.size(), 4, 60000);
        QCOMPARE(followUps, QList<int>({1, 2, 3, 4}));
        QCOMPARE(folder->syncEngine().isAnotherSyncNeeded(), FollowUpNow);
        QVERIFY(!QFile::exists(folder->path() + "bad.txt"));
        // The self-scheduled run would start a pause after the end; none comes.
        QTest::qWait(int(pause.count()) + 1500);
        QCOMPARE(started.size(), 4);
        QVERIFY(!f.folderMan->isAnySyncRunning());

        f.model.putFile(SyncTest::user, QStringLiteral("bad.txt"), "content", 0);
        QVERIFY(f.run(folder));
        QCOMPARE(followUps.last(), 0);
        QVERIFY(QFile::exists(folder->path() + "bad.txt"));
    }

    // While errors are silenced the run's errors are neither kept nor passed
    // on and an Error outcome ends as Success; the next start ends the silence.
    void silencedErrorsUntilTheNextRun()
    {
        FolderTest::FolderManFixture f;
        Folder *folder = f.add("silent", "Silent");
        QVERIFY(f.run(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QSignalSpy dispatched(ProgressDispatcher::instance(), &ProgressDispatcher::syncError);
        // The server fails to list the folder's root.
        f.server.addFault(GuiTest::fault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice*"), 500));
        const auto silenceOnce = [folder] {
            auto connection = std::make_shared<QMetaObject::Connection>();
            *connection = connect(folder, &Folder::syncStarted, folder, [folder, connection] {
                disconnect(*connection);
                folder->setSilenceErrorsUntilNextSync(true);
            });
        };

        QVERIFY(f.run(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        QVERIFY(!folder->syncResult().errorStrings().isEmpty());
        QCOMPARE(folder->consecutiveFailingSyncs(), 1);
        QVERIFY(!dispatched.isEmpty());

        silenceOnce();
        const qsizetype passedOn = dispatched.size();
        QVERIFY(f.run(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QVERIFY(folder->syncResult().errorStrings().isEmpty());
        QCOMPARE(folder->consecutiveFailingSyncs(), 0);
        QCOMPARE(dispatched.size(), passedOn);

        // startSync cleared the flag: the same failure shows again.
        QVERIFY(f.run(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        QCOMPARE(folder->consecutiveFailingSyncs(), 1);
        QVERIFY(dispatched.size() > passedOn);

        // A failing download while silenced: a soft error without its text.
        f.server.clearFaults();
        f.model.putFile(SyncTest::user, QStringLiteral("broken.txt"), "broken", 0);
        f.server.addFault(GuiTest::fault("GET", f.davPath("broken.txt"), 500));
        QList<SyncFileItem> broken;
        QObject context;
        connect(ProgressDispatcher::instance(), &ProgressDispatcher::itemCompleted, &context,
            [&](const QString &, const SyncFileItemPtr &item) {
                if (item->_file == QLatin1String("broken.txt"))
                    broken.append(*item);
            });
        silenceOnce();
        QVERIFY(f.run(folder));
        QCOMPARE(broken.size(), 1);
        QCOMPARE(broken.first()._status, SyncFileItem::SoftError);
        QVERIFY(broken.first().details()._errorString.isEmpty());
        QCOMPARE(folder->consecutiveFailingSyncs(), 0);
    }

    // A folder without a watcher (its folder was missing when the watcher was
    // to be made) tells its engine that permissions are not reliable, and
    // every run walks the whole local tree since nobody saw what changed.
    void withoutWatcherEveryRunReadsTheWholeTree()
    {
        FolderTest::FolderManFixture f;
        FolderDefinition d = f.definition("unwatched", "Unwatched");
        d.journalPath = d.defaultJournalPath(f.state->account());
        Folder folder(d, f.state, std::make_unique<VfsOff>());
        QVERIFY(!folder.folderWatcher());
        QVERIFY(!folder.filesystemPermissionsReliable());
        RunStarts runs(&folder);
        for (int i = 0; i < 2; ++i) {
            QSignalSpy finished(&folder, &Folder::syncFinished);
            folder.startSync();
            QVERIFY(finished.wait(30000));
            QCOMPARE(folder.syncResult().status(), SyncResult::Success);
        }
        QCOMPARE(runs.starts.size(), 2);
        QCOMPARE(runs.starts.at(1).style, LocalDiscoveryEnums::FilesystemOnly);
        QVERIFY(QFile::exists(folder.path() + "hello.txt"));
    }

    // With a watcher later runs read only what changed: the engine's own
    // writes are remembered for the next run but start none; once the
    // watcher lost changes (no watch left for a new folder), the next run
    // walks the whole tree again.
    void watchedRunsAndLostChanges()
    {
        FolderTest::FolderManFixture f;
        Folder *folder = f.add("watched", "Watched");
        QVERIFY(folder->folderWatcher());
        RunStarts runs(folder);
        QSignalSpy external(folder, &Folder::watchedFileChangedExternally);
        // The watcher's report of the engine's own download, while it is fresh.
        int reportsOfOwnWrite = -1;
        QObject context;
        connect(&folder->syncEngine(), &SyncEngine::itemCompleted, &context, [&, folder](const SyncFileItemPtr &item) {
            if (item->_file != QLatin1String("hello.txt"))
                return;
            const int before = external.size();
            folder->slotWatchedPathChanged(QString(folder->path() + "hello.txt"), Folder::ChangeReason::Other);
            reportsOfOwnWrite = external.size() - before;
        });
        QVERIFY(f.run(folder));
        QVERIFY(QFile::exists(folder->path() + "hello.txt"));
        QCOMPARE(reportsOfOwnWrite, 0);

        QVERIFY(f.run(folder));
        QCOMPARE(runs.starts.size(), 2);
        QCOMPARE(runs.starts.at(0).style, LocalDiscoveryEnums::FilesystemOnly);
        QCOMPARE(runs.starts.at(1).style, LocalDiscoveryEnums::DatabaseAndFilesystem);
        QVERIFY(runs.starts.at(1).readsHello);
        QVERIFY(!runs.starts.at(1).readsOther);

        QTRY_VERIFY_WITH_TIMEOUT(folder->folderWatcher()->isReady(), 10000);
        QSignalSpy lost(folder->folderWatcher(), &FolderWatcher::lostChanges);
        platform::setChangeNotificationWatchLimit(1); // the root's watch is the only one
        QVERIFY(QDir().mkpath(folder->path() + "newdir"));
        const bool sawLoss = lost.wait(10000);
        platform::setChangeNotificationWatchLimit(0);
        QVERIFY(sawLoss);
        // The reported root change schedules the folder by itself.
        const qsizetype startsAtLoss = runs.starts.size();
        QTRY_VERIFY_WITH_TIMEOUT(runs.starts.size() > startsAtLoss, 30000);
        QCOMPARE(runs.starts.at(startsAtLoss).style, LocalDiscoveryEnums::FilesystemOnly);
        QTRY_VERIFY_WITH_TIMEOUT(f.model.node(SyncTest::user, QStringLiteral("newdir")), 30000);
    }

    // The watcher passes on none of its reports of a download (the
    // temporary file's and the file's): the folder is asked once per report
    // and nothing else is done for them.
    void ownDownloadsNeverLeaveTheWatcher()
    {
        FolderTest::FolderManFixture f;
        Folder *folder = f.add("own", "Own");
        QVERIFY(folder->folderWatcher());
        QTRY_VERIFY_WITH_TIMEOUT(folder->folderWatcher()->isReady(), 10000);
        QSignalSpy watched(folder->folderWatcher(), &FolderWatcher::pathChanged);
        QVERIFY(f.run(folder));
        QVERIFY(QFile::exists(folder->path() + "hello.txt"));
        // Reports come in order: once a later change is out, every report of the run was handled.
        {
            QFile later(folder->path() + "later.txt");
            QVERIFY(later.open(QIODevice::WriteOnly));
        }
        const QString later = folder->path() + "later.txt";
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(watched.cbegin(), watched.cend(), [&](const QList<QVariant> &args) {
            return args.first().toString() == later;
        }), 10000);
        for (const auto &args : std::as_const(watched))
            QVERIFY2(!args.first().toString().contains(QLatin1String("hello.txt")), qPrintable(args.first().toString()));
    }
};

HALVIK_TEST_MAIN(TestFolderRunOutcomes)
#include "test_folder_run_outcomes.moc"
