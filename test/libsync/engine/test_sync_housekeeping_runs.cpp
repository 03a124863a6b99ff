// The engine's housekeeping seen through whole sync runs against the
// development server: the status the shell shows for every path, partial
// local discovery driven by a local discovery tracker, the engine's own
// touched files, later runs for files locked on the server, file locks,
// case-clash renames, remnants of read-only server folders and switching a
// folder's virtual files on and off.

#include "testutils/syncfixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include "common/plugin.h"
#include "common/syncfilestatus.h"
#include "common/vfs.h"
#include "libsync/engine/caseclashconflictsolver.h"
#include "libsync/engine/delayedsyncscheduler.h"
#include "libsync/discovery/localdiscoverytracker.h"
#include "libsync/engine/syncfilestatustracker.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QStandardPaths>

using namespace FRW;
using SyncTest::SyncFixture;

namespace {

const QString davRoot = QStringLiteral("/remote.php/dav/files/alice/");

QString word(const SyncFileStatus &status)
{
    QString w;
    switch (status.tag()) {
    case SyncFileStatus::StatusNone:
        w = QStringLiteral("NONE");
        break;
    case SyncFileStatus::StatusSync:
        w = QStringLiteral("SYNC");
        break;
    case SyncFileStatus::StatusWarning:
        w = QStringLiteral("WARNING");
        break;
    case SyncFileStatus::StatusUpToDate:
        w = QStringLiteral("OK");
        break;
    case SyncFileStatus::StatusError:
        w = QStringLiteral("ERROR");
        break;
    case SyncFileStatus::StatusExcluded:
        w = QStringLiteral("EXCLUDED");
        break;
    }
    return status.shared() ? w + QStringLiteral("+S") : w;
}

// A sync folder as the client keeps one: the engine, and what the folder adds
// around it (the status announcements it forwards to the shell, the local
// discovery tracker it feeds and reads).
struct HousekeepingFixture : SyncFixture
{
    QList<QPair<QString, QString>> announced; // relative path ("" the root), word
    LocalDiscoveryTracker discoveryTracker;
    QList<QPair<QString, QString>> guiErrors; // subject, message

    HousekeepingFixture() { connectEngine(); }
    // The engine goes before what its signals write into.
    ~HousekeepingFixture() { engine.reset(); }

    void connectEngine()
    {
        auto *tracker = engine->syncFileStatusTracker();
        QVERIFY(tracker);
        QObject::connect(tracker, &SyncFileStatusTracker::fileStatusChanged, engine.get(),
            [this](const QString &systemPath, const SyncFileStatus &status) {
                const QString root = localPath.chopped(1);
                QVERIFY2(systemPath == root || systemPath.startsWith(localPath), qPrintable(systemPath));
                announced.append({systemPath == root ? QString() : systemPath.mid(localPath.size()), word(status)});
            });
        QObject::connect(engine.get(), &SyncEngine::itemCompleted, &discoveryTracker, &LocalDiscoveryTracker::slotItemCompleted);
        QObject::connect(engine.get(), &SyncEngine::finished, &discoveryTracker, &LocalDiscoveryTracker::slotSyncFinished);
        QObject::connect(engine.get(), &SyncEngine::addErrorToGui, engine.get(),
            [this](SyncFileItem::Status, const QString &message, const QString &subject, ErrorCategory) {
                guiErrors.append({subject, message});
            });
    }

    void remakeEngine(const SyncOptions &options)
    {
        makeEngine(options);
        connectEngine();
    }

    QString status(const QString &path) { return word(engine->syncFileStatusTracker()->fileStatus(path)); }
    QString socketWord(const QString &path) { return engine->syncFileStatusTracker()->fileStatus(path).toSocketAPIString(); }

    QStringList announcedFor(const QString &path) const
    {
        QStringList words;
        for (const auto &a : announced) {
            if (a.first == path) {
                words.append(a.second);
            }
        }
        return words;
    }

    // Runs a partial local discovery of what the tracker collected, as the folder does.
    bool partialSync()
    {
        engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::DatabaseAndFilesystem, discoveryTracker.localDiscoveryPaths());
        discoveryTracker.startSyncPartialDiscovery();
        return sync();
    }

    bool fullSync()
    {
        engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::FilesystemOnly);
        discoveryTracker.startSyncFullDiscovery();
        return sync();
    }

    // A lock on the server held by someone else, seen in the next listing of its folder.
    void lockOnServer(const QString &path, qint64 timeout, int ownerType = 0, const QString &editor = QString())
    {
        auto *n = model.node(SyncTest::user, path);
        QVERIFY(n);
        n->lock.locked = true;
        n->lock.ownerType = ownerType;
        n->lock.owner = QStringLiteral("bob");
        n->lock.ownerDisplayName = QStringLiteral("Bob B.");
        n->lock.editor = editor;
        n->lock.time = QDateTime::currentSecsSinceEpoch();
        n->lock.timeout = timeout;
        n->lock.token = QStringLiteral("bobs-token");
        model.touch(SyncTest::user, path.section(QLatin1Char('/'), 0, -2));
    }

    void unlockOnServer(const QString &path)
    {
        auto *n = model.node(SyncTest::user, path);
        QVERIFY(n);
        n->lock = DevServer::LockInfo();
        model.touch(SyncTest::user, path.section(QLatin1Char('/'), 0, -2));
    }

    SyncJournalFileRecord record(const QString &path)
    {
        SyncJournalFileRecord r;
        journal->getFileRecord(path, &r);
        return r;
    }

    QStringList requestPaths(const QByteArray &method) const
    {
        QStringList paths;
        for (const auto &r : server.requests(method)) {
            paths.append(r.path);
        }
        return paths;
    }
};

// The timer of the scheduler that took this file, or null.
QSharedPointer<DelayedSyncScheduler::ScheduledSyncTimer> timerFor(const SyncEngine &engine, const QString &file)
{
    for (const auto &timer : engine.delayedSyncs().timers()) {
        if (timer && timer->files.contains(file)) {
            return timer;
        }
    }
    return {};
}

}

class TestSyncHousekeepingRuns : public QObject
{
    Q_OBJECT

    QTemporaryDir _dataHome;
    QByteArray _savedDataHome;

private slots:
    void initTestCase()
    {
        // Remnant items go to a trash of the test's own.
        QVERIFY(_dataHome.isValid());
        _savedDataHome = qgetenv("XDG_DATA_HOME");
        qputenv("XDG_DATA_HOME", _dataHome.path().toLocal8Bit());
    }

    void cleanupTestCase()
    {
        if (_savedDataHome.isEmpty()) {
            qunsetenv("XDG_DATA_HOME");
        } else {
            qputenv("XDG_DATA_HOME", _savedDataHome);
        }
    }

    // ---- file status --------------------------------------------------------

    void statusWordsDuringAndAfterARun()
    {
        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("a/b"));
        f.serverPut(QStringLiteral("a/b/c.txt"), "c");
        f.serverPut(QStringLiteral("a/x.txt"), "x");
        f.serverMkdir(QStringLiteral("shared"));
        f.serverPut(QStringLiteral("shared/s.txt"), "s");
        f.model.setShareTypes(SyncTest::user, QStringLiteral("shared"), {0});
        f.model.setShareTypes(SyncTest::user, QStringLiteral("shared/s.txt"), {0});

        // Seen from inside the run: at the first item completed, the deepest file's
        // folders and the root are all syncing.
        QMap<QString, QString> atFirstCompletion;
        QObject::connect(f.engine.get(), &SyncEngine::itemCompleted, f.engine.get(), [&](const SyncFileItemPtr &, ErrorCategory) {
            if (atFirstCompletion.isEmpty()) {
                for (const auto &p : {QString(), QStringLiteral("a"), QStringLiteral("a/b")}) {
                    atFirstCompletion.insert(p, f.status(p));
                }
            }
        });
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
        QCOMPARE(atFirstCompletion.value(QString()), QStringLiteral("SYNC"));
        QCOMPARE(atFirstCompletion.value(QStringLiteral("a")), QStringLiteral("SYNC"));
        QCOMPARE(atFirstCompletion.value(QStringLiteral("a/b")), QStringLiteral("SYNC"));

        // Every path went to syncing once and ended up to date.
        for (const auto &p : {QString(), QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/c.txt"), QStringLiteral("a/x.txt")}) {
            const auto words = f.announcedFor(p);
            // (The root is announced once more when the run reports its start.)
            QVERIFY2(p.isEmpty() ? words.contains(QStringLiteral("SYNC")) : words.count(QStringLiteral("SYNC")) == 1,
                qPrintable(p + QLatin1Char(':') + words.join(QLatin1Char(','))));
            QCOMPARE(words.last(), QStringLiteral("OK"));
            QCOMPARE(f.status(p), QStringLiteral("OK"));
        }
        // Shared items carry the shared mark, in the tracker and for the shell.
        QCOMPARE(f.announcedFor(QStringLiteral("shared/s.txt")).last(), QStringLiteral("OK+S"));
        QCOMPARE(f.socketWord(QStringLiteral("shared/s.txt")), QStringLiteral("OK+SWM"));
        QCOMPARE(f.socketWord(QStringLiteral("shared")), QStringLiteral("OK+SWM"));
        QCOMPARE(f.socketWord(QStringLiteral("a/x.txt")), QStringLiteral("OK"));
        QCOMPARE(f.status(QStringLiteral("not/there.txt")), QStringLiteral("NONE"));

        // A run with nothing to do changes no path.
        f.announced.clear();
        QVERIFY(f.sync());
        for (const auto &a : std::as_const(f.announced)) {
            QCOMPARE(a.second, QStringLiteral("OK"));
        }
    }

    void errorWarnsTheFoldersAboveAndConflictStaysWithTheFile()
    {
        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("a/b"));
        f.serverPut(QStringLiteral("a/b/c.txt"), "c");
        f.serverMkdir(QStringLiteral("k"));
        f.serverPut(QStringLiteral("k/both.txt"), "base");
        QVERIFY(f.sync());

        // The download of a new file fails; the same run meets an edit on both sides.
        f.serverPut(QStringLiteral("a/b/bad.txt"), "bad");
        f.server.addFault(DevServer::Fault {"GET", davRoot + QStringLiteral("a/b/bad.txt"), 500});
        f.localWrite(QStringLiteral("k/both.txt"), "local edit");
        f.serverPut(QStringLiteral("k/both.txt"), "server edit");
        f.announced.clear();
        QVERIFY(!f.sync());

        QCOMPARE(f.status(QStringLiteral("a/b/bad.txt")), QStringLiteral("ERROR"));
        for (const auto &p : {QString(), QStringLiteral("a"), QStringLiteral("a/b")}) {
            QCOMPARE(f.status(p), QStringLiteral("WARNING"));
            QCOMPARE(f.announcedFor(p).last(), QStringLiteral("WARNING"));
        }
        QCOMPARE(f.announcedFor(QStringLiteral("a/b/bad.txt")).last(), QStringLiteral("ERROR"));
        // A sibling of the broken file is fine.
        QCOMPARE(f.status(QStringLiteral("a/b/c.txt")), QStringLiteral("OK"));
        // The conflict marks only the file; its folder stays up to date.
        QCOMPARE(f.status(QStringLiteral("k/both.txt")), QStringLiteral("EXCLUDED"));
        QCOMPARE(f.status(QStringLiteral("k")), QStringLiteral("OK"));

        // The server answers again: the file and every folder above it are announced as they are now.
        f.server.clearFaults();
        f.expireBlacklistEntry(QStringLiteral("a/b/bad.txt"));
        f.announced.clear();
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("a/b/bad.txt")), QByteArray("bad"));
        for (const auto &p : {QString(), QStringLiteral("a"), QStringLiteral("a/b"), QStringLiteral("a/b/bad.txt")}) {
            QCOMPARE(f.status(p), QStringLiteral("OK"));
            QVERIFY2(!f.announcedFor(p).isEmpty(), qPrintable(p));
            QCOMPARE(f.announcedFor(p).last(), QStringLiteral("OK"));
        }
    }

    void silentlyExcludedPathIsAnnouncedAndLiftedAgain()
    {
        HousekeepingFixture f;
        f.serverPut(QStringLiteral("notes.bak"), "notes");
        QVERIFY(f.sync());

        // A silent exclusion for a path the journal knows.
        f.localWrite(QStringLiteral(".sync-exclude.lst"), "]*.bak\n");
        f.announced.clear();
        f.sync();
        QCOMPARE(f.announcedFor(QStringLiteral("notes.bak")).value(0), QStringLiteral("EXCLUDED"));
        QCOMPARE(f.status(QStringLiteral("notes.bak")), QStringLiteral("EXCLUDED"));

        // The exclusion goes: the unchanged file is announced up to date in the next run.
        f.localWrite(QStringLiteral(".sync-exclude.lst"), "\n");
        f.engine->excludedFiles().reloadExcludeFiles();
        f.announced.clear();
        f.sync();
        QVERIFY2(f.announcedFor(QStringLiteral("notes.bak")).contains(QStringLiteral("OK")),
            qPrintable(f.announcedFor(QStringLiteral("notes.bak")).join(QLatin1Char(','))));
        QCOMPARE(f.localData(QStringLiteral("notes.bak")), QByteArray("notes"));
    }

    // ---- partial local discovery and touched files --------------------------

    void partialLocalDiscoveryReadsOnlyTheTouchedPaths()
    {
        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("a"));
        f.serverMkdir(QStringLiteral("b"));
        f.serverPut(QStringLiteral("a/x.txt"), "x");
        f.serverPut(QStringLiteral("b/y.txt"), "y");
        QVERIFY(f.fullSync());

        // Both files change, and a new one appears in each folder; the watcher only saw a/x.txt.
        f.localWrite(QStringLiteral("a/x.txt"), "x2");
        f.localWrite(QStringLiteral("a/new.txt"), "new in a");
        f.localWrite(QStringLiteral("b/y.txt"), "y2");
        f.localWrite(QStringLiteral("b/new.txt"), "new in b");
        f.discoveryTracker.addTouchedPath(QStringLiteral("a/x.txt"));
        QVERIFY(f.partialSync());
        QCOMPARE(f.engine->lastLocalDiscoveryStyle(), LocalDiscoveryEnums::DatabaseAndFilesystem);
        QCOMPARE(f.serverData(QStringLiteral("a/x.txt")), QByteArray("x2"));
        // The folder on the way to a listed path is read from disk, so its new file is found.
        QCOMPARE(f.serverData(QStringLiteral("a/new.txt")), QByteArray("new in a"));
        // b was taken from the journal: its changes wait for a run that reads it.
        QCOMPARE(f.serverData(QStringLiteral("b/y.txt")), QByteArray("y"));
        QVERIFY(!f.serverExists(QStringLiteral("b/new.txt")));
        QVERIFY(f.discoveryTracker.localDiscoveryPaths().empty());

        // The next touched path fails to upload: it stays for the run after.
        f.discoveryTracker.addTouchedPath(QStringLiteral("b/y.txt"));
        f.server.addFault(DevServer::Fault {"PUT", davRoot + QStringLiteral("b/y.txt"), 500});
        QVERIFY(!f.partialSync());
        QCOMPARE(f.discoveryTracker.localDiscoveryPaths(), std::set<QString> {QStringLiteral("b/y.txt")});
        QCOMPARE(f.serverData(QStringLiteral("b/y.txt")), QByteArray("y"));

        f.server.clearFaults();
        f.expireBlacklistEntry(QStringLiteral("b/y.txt"));
        QVERIFY(f.partialSync());
        QCOMPARE(f.serverData(QStringLiteral("b/y.txt")), QByteArray("y2"));
        QVERIFY(f.discoveryTracker.localDiscoveryPaths().empty());
        // The style holds for one run only.
        QVERIFY(f.engine->shouldDiscoverLocally(QStringLiteral("b")));

        // A full run finds the rest.
        QVERIFY(f.fullSync());
        QCOMPARE(f.engine->lastLocalDiscoveryStyle(), LocalDiscoveryEnums::FilesystemOnly);
        QCOMPARE(f.serverData(QStringLiteral("b/new.txt")), QByteArray("new in b"));
        VERIFY_IN_SYNC(f);
    }

    void folderDecisionsOfAPartialDiscovery_data()
    {
        QTest::addColumn<int>("style");
        QTest::addColumn<QStringList>("paths");
        QTest::addColumn<QString>("folder");
        QTest::addColumn<bool>("readFromDisk");
        const int partial = LocalDiscoveryEnums::DatabaseAndFilesystem;
        const QStringList ax{QStringLiteral("A/X")};
        QTest::newRow("root on the way") << partial << ax << QString() << true;
        QTest::newRow("parent on the way") << partial << ax << QStringLiteral("A") << true;
        QTest::newRow("listed") << partial << ax << QStringLiteral("A/X") << true;
        QTest::newRow("inside listed") << partial << ax << QStringLiteral("A/X/Y") << true;
        QTest::newRow("separator below slash") << partial << ax << QStringLiteral("A/X.txt") << true;
        QTest::newRow("elsewhere") << partial << ax << QStringLiteral("B") << false;
        QTest::newRow("sibling") << partial << ax << QStringLiteral("A/Y") << false;
        QTest::newRow("longer name") << partial << ax << QStringLiteral("A/XZ") << false;
        QTest::newRow("trailing slash") << partial << ax << QStringLiteral("A/") << false;
        QTest::newRow("empty set, root") << partial << QStringList() << QString() << false;
        QTest::newRow("inside a folder given with slash")
            << partial << QStringList({QStringLiteral("a/"), QStringLiteral("a/b")}) << QStringLiteral("a/c") << true;
        QTest::newRow("whole tree") << int(LocalDiscoveryEnums::FilesystemOnly) << QStringList() << QStringLiteral("B") << true;
    }

    void folderDecisionsOfAPartialDiscovery()
    {
        QFETCH(int, style);
        QFETCH(QStringList, paths);
        QFETCH(QString, folder);
        QFETCH(bool, readFromDisk);
        HousekeepingFixture f;
        f.engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::LocalDiscoveryStyle(style), std::set<QString>(paths.begin(), paths.end()));
        QCOMPARE(f.engine->shouldDiscoverLocally(folder), readFromDisk);
    }

    void filesTheRunWroteCountAsTouchedByTheEngine()
    {
        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("d"));
        f.serverPut(QStringLiteral("d/down.txt"), "down");
        f.localWrite(QStringLiteral("up.txt"), "up");

        // Asked the moment the download is done, as a watcher reporting it would ask.
        // The paths are compared in the propagator's cleaned form.
        QList<bool> answers;
        QObject::connect(f.engine.get(), &SyncEngine::itemCompleted, f.engine.get(), [&](const SyncFileItemPtr &item, ErrorCategory) {
            if (item->_file == QLatin1String("d/down.txt")) {
                answers = {f.engine->wasFileTouched(QDir::cleanPath(f.local(QStringLiteral("d/down.txt")))),
                    f.engine->wasFileTouched(f.localPath + QStringLiteral("/d//down.txt")),
                    f.engine->wasFileTouched(QDir::cleanPath(f.local(QStringLiteral("up.txt"))))};
            }
        });
        QVERIFY(f.sync());
        // The download is the engine's own; an uncleaned path does not match it; a file the
        // engine only read is the user's.
        QCOMPARE(answers, QList<bool>({true, false, false}));
    }

    // ---- later runs for locked files ----------------------------------------

    void lockedFilesGetALaterRunWhenTheirLockRunsOut()
    {
        HousekeepingFixture f;
        f.serverPut(QStringLiteral("l1.txt"), "1");
        f.serverPut(QStringLiteral("l2.txt"), "2");
        f.serverPut(QStringLiteral("l3.txt"), "3");
        f.serverPut(QStringLiteral("free.txt"), "free");
        QVERIFY(f.sync());
        QVERIFY(f.engine->delayedSyncs().timers().isEmpty());

        // Locks running out in about 70 s and 110 s share one run; one of 300 s gets its own.
        f.lockOnServer(QStringLiteral("l1.txt"), 70);
        f.lockOnServer(QStringLiteral("l2.txt"), 110);
        f.lockOnServer(QStringLiteral("l3.txt"), 300);
        QVERIFY(f.sync());
        QCOMPARE(f.engine->isAnotherSyncNeeded(), NoFollowUp);
        const auto &timers = f.engine->delayedSyncs().timers();
        QCOMPARE(timers.size(), 2);
        const auto shared = timerFor(*f.engine, QStringLiteral("l1.txt"));
        QVERIFY(shared);
        QCOMPARE(shared, timerFor(*f.engine, QStringLiteral("l2.txt")));
        // It waits for the later of its files (the lock's end plus a second, less the time the
        // runs took).
        QVERIFY2(shared->interval() > 80000 && shared->interval() <= 112000, qPrintable(QString::number(shared->interval())));
        const auto own = timerFor(*f.engine, QStringLiteral("l3.txt"));
        QVERIFY(own && own != shared);
        QCOMPARE(own->files, QSet<QString> {QStringLiteral("l3.txt")});
        QVERIFY(own->isActive() && own->isSingleShot());

        // The same locks seen again are already covered: no new timer.
        f.model.touch(SyncTest::user, QString());
        QVERIFY(f.sync());
        QCOMPARE(f.engine->delayedSyncs().timers().size(), 2);

        // The holder of l3 saves it: the run brings the new content down and records the lock.
        f.serverPut(QStringLiteral("l3.txt"), "3 by bob");
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("l3.txt")), QByteArray("3 by bob"));
        QVERIFY(f.record(QStringLiteral("l3.txt"))._lockstate._locked);
        QCOMPARE(f.engine->delayedSyncs().timers().size(), 2);

        // Then lifts the lock early: its timer has nothing left to do and goes.
        f.unlockOnServer(QStringLiteral("l3.txt"));
        QVERIFY(f.sync());
        QCOMPARE(f.engine->delayedSyncs().timers().size(), 1);
        QVERIFY(!own->isActive());

        // The shared timer falls due: the engine starts a run of the folder by itself.
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        f.server.clearRequests();
        shared->start(0);
        QVERIFY(finished.wait(60000));
        QVERIFY(finished.first().first().toBool());
        QCOMPARE(f.requestPaths("PROPFIND").value(0), davRoot);
        // Still locked on the server: the new discovery plans the next look again.
        QCOMPARE(f.engine->delayedSyncs().timers().size(), 1);
        QVERIFY(timerFor(*f.engine, QStringLiteral("l1.txt")));
        QVERIFY(timerFor(*f.engine, QStringLiteral("l1.txt")) != shared);
    }

    // A lock taken and lifted on the server while the content stays: the journal and the
    // file here follow it, and the lifted lock's later run goes at once.
    void aLockAloneReachesTheJournalAndTheFile()
    {
        HousekeepingFixture f;
        f.serverPut(QStringLiteral("doc.txt"), "doc");
        QVERIFY(f.sync());

        f.lockOnServer(QStringLiteral("doc.txt"), 300);
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("GET").isEmpty());
        QVERIFY(f.record(QStringLiteral("doc.txt"))._lockstate._locked);
        QCOMPARE(f.record(QStringLiteral("doc.txt"))._lockstate._lockOwnerId, QStringLiteral("bob"));
        QVERIFY(!(QFile::permissions(f.local(QStringLiteral("doc.txt"))) & QFileDevice::WriteOwner));
        const auto timer = timerFor(*f.engine, QStringLiteral("doc.txt"));
        QVERIFY(timer && timer->isActive());

        f.unlockOnServer(QStringLiteral("doc.txt"));
        QVERIFY(f.sync());
        QVERIFY(!f.record(QStringLiteral("doc.txt"))._lockstate._locked);
        QVERIFY(QFile::permissions(f.local(QStringLiteral("doc.txt"))) & QFileDevice::WriteOwner);
        QVERIFY(f.engine->delayedSyncs().timers().isEmpty());
        QVERIFY(!timer->isActive());
        QCOMPARE(f.localData(QStringLiteral("doc.txt")), QByteArray("doc"));

        // Nothing is left for a further run.
        f.model.touch(SyncTest::user, QString());
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
        VERIFY_IN_SYNC(f);
    }

    void delayedRunDueDuringARunIsDropped()
    {
        HousekeepingFixture f;
        f.serverPut(QStringLiteral("l.txt"), "l");
        QVERIFY(f.sync());
        f.lockOnServer(QStringLiteral("l.txt"), 120);
        QVERIFY(f.sync());
        const auto timer = timerFor(*f.engine, QStringLiteral("l.txt"));
        QVERIFY(timer);

        // Another folder's run is going on when the timer fires: no second run, no error.
        SyncEngine::s_anySyncRunning = true;
        auto release = qScopeGuard([] { SyncEngine::s_anySyncRunning = false; });
        QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
        QSignalSpy errors(f.engine.get(), &SyncEngine::syncError);
        timer->start(0);
        QTRY_VERIFY(!timer->isActive());
        QCoreApplication::processEvents();
        release.dismiss();
        SyncEngine::s_anySyncRunning = false;
        QVERIFY(finished.isEmpty());
        QVERIFY(errors.isEmpty());
        QVERIFY(f.engine->delayedSyncs().timers().isEmpty());

        // The next run sees the lock and plans again.
        QVERIFY(f.sync());
        QVERIFY(timerFor(*f.engine, QStringLiteral("l.txt")));
    }

    // ---- file locks ---------------------------------------------------------

    void lockAndUnlockAgainstTheServer()
    {
        HousekeepingFixture f;
        f.serverPut(QStringLiteral("doc.odt"), "document");
        QVERIFY(f.sync());
        const QString etag = QString::fromUtf8(f.record(QStringLiteral("doc.odt"))._etag);
        QVERIFY(!etag.isEmpty());

        auto setLock = [&f](SyncFileItemEnums::LockStatus state, SyncFileItemEnums::LockOwnerType type, const QString &etag) {
            QSignalSpy ok(f.account.data(), &Account::lockFileSuccess);
            QSignalSpy failed(f.account.data(), &Account::lockFileError);
            f.account->setLockFileState(QStringLiteral("/doc.odt"), QStringLiteral("/"), f.localPath, etag, f.journal.get(), state, type);
            QTest::qWaitFor([&] { return !ok.isEmpty() || !failed.isEmpty(); }, 30000);
            return failed.isEmpty() ? QString() : failed.first().first().toString();
        };

        // Lock with this client's token.
        f.server.clearRequests();
        QCOMPARE(setLock(SyncFileItemEnums::LockStatus::LockedItem, SyncFileItemEnums::LockOwnerType::TokenLock, etag), QString());
        auto requests = f.server.requests("LOCK");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().path, davRoot + QStringLiteral("doc.odt"));
        QCOMPARE(requests.first().header("X-User-Lock"), QByteArray("1"));
        QCOMPARE(requests.first().header("X-User-Lock-Type"), QByteArray("2"));
        QCOMPARE(requests.first().header("If-Match"), QByteArray("\"" + etag.toUtf8() + "\""));
        QVERIFY(f.model.node(SyncTest::user, QStringLiteral("doc.odt"))->lock.locked);
        auto record = f.record(QStringLiteral("doc.odt"));
        QVERIFY(record._lockstate._locked);
        QCOMPARE(record._lockstate._lockOwnerId, SyncTest::user);
        QCOMPARE(record._lockstate._lockOwnerType, qint64(2));
        // The user's own lock leaves the file writable.
        QVERIFY(QFile::permissions(f.local(QStringLiteral("doc.odt"))) & QFileDevice::WriteOwner);

        // A run keeps the lock in the journal and changes nothing.
        QVERIFY(f.sync());
        QVERIFY(f.record(QStringLiteral("doc.odt"))._lockstate._locked);
        QCOMPARE(f.localData(QStringLiteral("doc.odt")), QByteArray("document"));

        // Unlock: no If-Match, and the journal forgets the lock.
        f.server.clearRequests();
        QCOMPARE(setLock(SyncFileItemEnums::LockStatus::UnlockedItem, SyncFileItemEnums::LockOwnerType::TokenLock, etag), QString());
        requests = f.server.requests("UNLOCK");
        QCOMPARE(requests.size(), 1);
        QCOMPARE(requests.first().header("X-User-Lock"), QByteArray("1"));
        QVERIFY(requests.first().header("If-Match").isEmpty());
        QVERIFY(!f.model.node(SyncTest::user, QStringLiteral("doc.odt"))->lock.locked);
        QVERIFY(!f.record(QStringLiteral("doc.odt"))._lockstate._locked);

        // Unlocking a file nobody holds is what was wanted.
        QCOMPARE(setLock(SyncFileItemEnums::LockStatus::UnlockedItem, SyncFileItemEnums::LockOwnerType::TokenLock, etag), QString());
        QCOMPARE(f.server.requests("UNLOCK").last().status, 412);

        // An office application of someone else holds it: the lock is refused with its name,
        // and the journal and the disk learn of the other's lock.
        f.lockOnServer(QStringLiteral("doc.odt"), 1800, 1, QStringLiteral("Office"));
        const QString newEtag = QString::fromUtf8(f.model.node(SyncTest::user, QStringLiteral("doc.odt"))->etag);
        QCOMPARE(setLock(SyncFileItemEnums::LockStatus::LockedItem, SyncFileItemEnums::LockOwnerType::TokenLock, newEtag),
            QStringLiteral("File doc.odt is already locked by Office."));
        QCOMPARE(f.server.requests("LOCK").last().status, 423);
        record = f.record(QStringLiteral("doc.odt"));
        QVERIFY(record._lockstate._locked);
        QCOMPARE(record._lockstate._lockOwnerEditor, QStringLiteral("Office"));
        QVERIFY(!(QFile::permissions(f.local(QStringLiteral("doc.odt"))) & QFileDevice::WriteOwner));

        // A lock against an ETag the server no longer has fails on its precondition.
        f.unlockOnServer(QStringLiteral("doc.odt"));
        f.serverPut(QStringLiteral("doc.odt"), "changed");
        const QString error = setLock(SyncFileItemEnums::LockStatus::LockedItem, SyncFileItemEnums::LockOwnerType::TokenLock, etag);
        QVERIFY2(error.startsWith(QStringLiteral("Lock operation on doc.odt failed with error")), qPrintable(error));
        QCOMPARE(f.server.requests("LOCK").last().status, 412);
    }

    // ---- case clashes and remnants ------------------------------------------

    void caseClashRenameOnTheServerAndTheRunsAround()
    {
        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("Docs"));
        f.serverPut(QStringLiteral("Docs/Report.txt"), "upper");
        QVERIFY(f.sync());

        // A second name differing only in case appears on the server. What a run on a
        // case-insensitive disk leaves of it: the download under a case-clash name, and its
        // record in the journal.
        f.serverPut(QStringLiteral("Docs/report.txt"), "lower");
        const QString copy = Utility::makeCaseClashConflictFileName(QStringLiteral("Docs/report.txt"),
            QDateTime(QDate(2026, 1, 1), QTime(12, 0), Qt::UTC));
        QVERIFY(Utility::isCaseClashConflictFile(copy));
        f.localWrite(copy, "lower");
        ConflictRecord conflict;
        conflict.path = copy.toUtf8();
        conflict.basePath = "Docs/report.txt";
        QVERIFY(f.journal->setCaseConflictRecord(conflict));

        // The folder of a case clash is listed from the server in every run, even when nothing
        // changed there; the clash stays as it is.
        f.sync();
        f.server.clearRequests();
        f.sync();
        QVERIFY2(f.requestPaths("PROPFIND").contains(davRoot + QStringLiteral("Docs")),
            qPrintable(f.requestPaths("PROPFIND").join(QLatin1Char(' '))));
        QVERIFY(!f.localExists(QStringLiteral("Docs/report.txt")));
        QCOMPARE(f.localData(copy), QByteArray("lower"));
        QCOMPARE(f.journal->caseClashConflictRecordPaths(), QList<QByteArray> {copy.toUtf8()});
        QVERIFY(f.server.requests("DELETE").isEmpty());

        // The user picks a new name: the solver checks it is free, checks the source, moves.
        CaseClashConflictSolver solver(f.local(QStringLiteral("Docs/report.txt")), f.local(copy), QStringLiteral("/"), f.localPath,
            f.account, f.journal.get());
        QSignalSpy done(&solver, &CaseClashConflictSolver::done);
        QSignalSpy failed(&solver, &CaseClashConflictSolver::failed);
        f.server.clearRequests();
        solver.solveConflict(QStringLiteral("Docs/report-lower.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!done.isEmpty() || !failed.isEmpty(), 30000);
        QCOMPARE(done.size(), 1);
        QCOMPARE(f.requestPaths("PROPFIND"),
            QStringList({davRoot + QStringLiteral("Docs/report-lower.txt"), davRoot + QStringLiteral("Docs/report.txt")}));
        const auto moves = f.server.requests("MOVE");
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().path, davRoot + QStringLiteral("Docs/report.txt"));
        QVERIFY(moves.first().header("Destination").endsWith("/remote.php/dav/files/alice/Docs/report-lower.txt"));
        QCOMPARE(moves.first().header("Overwrite"), QByteArray("F"));
        QVERIFY(!f.localExists(copy));
        QVERIFY(f.journal->caseClashConflictRecordPaths().isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("Docs/report-lower.txt")), QByteArray("lower"));

        // The next run brings the renamed file down and leaves no case-clash record behind.
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("Docs/report-lower.txt")), QByteArray("lower"));
        QCOMPARE(f.localData(QStringLiteral("Docs/Report.txt")), QByteArray("upper"));
        QVERIFY(f.journal->caseClashConflictRecordPaths().isEmpty());
        VERIFY_IN_SYNC(f);
    }

    void caseClashSolverRefusesATakenName()
    {
        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("Docs"));
        f.serverPut(QStringLiteral("Docs/report.txt"), "lower");
        f.serverPut(QStringLiteral("Docs/taken.txt"), "taken");
        QVERIFY(f.sync());

        CaseClashConflictSolver solver(f.local(QStringLiteral("Docs/report.txt")), f.local(QStringLiteral("Docs/copy.txt")),
            QStringLiteral("/"), f.localPath, f.account, f.journal.get());
        QSignalSpy errorChanged(&solver, &CaseClashConflictSolver::errorStringChanged);
        QSignalSpy done(&solver, &CaseClashConflictSolver::done);
        QSignalSpy failed(&solver, &CaseClashConflictSolver::failed);
        solver.solveConflict(QStringLiteral("Docs/taken.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!errorChanged.isEmpty(), 30000);
        QVERIFY(done.isEmpty() && failed.isEmpty());
        QVERIFY(f.server.requests("MOVE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("Docs/taken.txt")), QByteArray("taken"));
        QCOMPARE(f.serverData(QStringLiteral("Docs/report.txt")), QByteArray("lower"));
    }

    void remnantsOfAReadOnlyServerFolderGoToTheTrash()
    {
        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("ro"));
        f.serverPut(QStringLiteral("ro/given.txt"), "given");
        f.model.setPermissions(SyncTest::user, QStringLiteral("ro"), QStringLiteral("RGDNV"));
        QVERIFY(f.sync());

        f.localMkdir(QStringLiteral("ro/mine"));
        f.localWrite(QStringLiteral("ro/mine/work.txt"), "never uploaded");
        f.localWrite(QStringLiteral("ro/loose.txt"), "loose");
        f.server.clearRequests();
        // The engine moved them itself: a watcher report of the move, right after it, is its own.
        bool looseTouched = false;
        QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&](SyncFileItemVector &) {
            looseTouched = f.engine->wasFileTouched(f.local(QStringLiteral("ro/loose.txt")));
        });
        f.sync();
        QVERIFY(looseTouched);

        // Nothing was sent, nothing is lost: both left the folder through the trash.
        QVERIFY(f.server.requests("PUT").isEmpty());
        QVERIFY(f.server.requests("MKCOL").isEmpty());
        QVERIFY(!f.localExists(QStringLiteral("ro/mine")));
        QVERIFY(!f.localExists(QStringLiteral("ro/loose.txt")));
        const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash/files/");
        QVERIFY2(QFile::exists(trash + QStringLiteral("mine/work.txt")), qPrintable(trash));
        QCOMPARE([&] {
            QFile file(trash + QStringLiteral("mine/work.txt"));
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        }(), QByteArray("never uploaded"));
        QVERIFY(f.guiErrors.isEmpty());
        QCOMPARE(f.localData(QStringLiteral("ro/given.txt")), QByteArray("given"));
    }

    void remnantThatCannotGoToTheTrashIsKeptAndReported()
    {
        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("ro"));
        f.model.setPermissions(SyncTest::user, QStringLiteral("ro"), QStringLiteral("RGDNV"));
        QVERIFY(f.sync());

        TestUtils::TrashUnavailable noTrash;
        QVERIFY(noTrash.isValid());
        f.localWrite(QStringLiteral("ro/keep.txt"), "keep me");
        f.sync();
        noTrash.restore();

        QCOMPARE(f.localData(QStringLiteral("ro/keep.txt")), QByteArray("keep me"));
        QVERIFY(!f.serverExists(QStringLiteral("ro/keep.txt")));
        QCOMPARE(f.guiErrors.size(), 1);
        QCOMPARE(f.guiErrors.first().first, QStringLiteral("ro/keep.txt"));
        QVERIFY(f.guiErrors.first().second.contains(QStringLiteral("ro/keep.txt")));
        // The shell shows it as not synced.
        QCOMPARE(f.status(QStringLiteral("ro/keep.txt")), QStringLiteral("EXCLUDED"));
    }

    // ---- virtual files on and off -------------------------------------------

    void switchingVirtualFilesOnAndOffForAFolder()
    {
        // Only the suffix plug-in from the build tree is offered.
        const TestUtils::PluginFolder suffixOnly({pluginFileName("vfs", "suffix") + QStringLiteral(".so")});
        QVERIFY(suffixOnly.isValid());

        HousekeepingFixture f;
        f.serverMkdir(QStringLiteral("d"));
        f.serverPut(QStringLiteral("d/kept.txt"), "kept");
        QVERIFY(f.sync());

        // Virtual files on: the known files are converted, and new server files arrive as placeholders.
        QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::WithSuffix).release());
        QVERIFY(vfs);
        VfsSetupParams params;
        params.localPath = f.localPath;
        params.remotePath = QStringLiteral("/");
        params.account = f.account;
        params.journal = f.journal.get();
        vfs->start(params);
        SyncEngine::switchToVirtualFiles(f.localPath, *f.journal, *vfs);
        QCOMPARE(f.localData(QStringLiteral("d/kept.txt")), QByteArray("kept"));
        // Files already here stay here; new ones are only online.
        QVERIFY(vfs->setPinState(QString(), PinState::OnlineOnly));
        QVERIFY(vfs->setPinState(QStringLiteral("d/kept.txt"), PinState::AlwaysLocal));
        SyncOptions options;
        options._vfs = vfs;
        f.remakeEngine(options);
        f.serverPut(QStringLiteral("d/remote.txt"), "only online");
        QVERIFY(f.sync());
        const QString placeholder = QStringLiteral("d/remote.txt") + vfs->fileSuffix();
        QVERIFY2(f.localExists(placeholder), qPrintable(QDir(f.local(QStringLiteral("d"))).entryList().join(QLatin1Char(' '))));
        QVERIFY(!f.localExists(QStringLiteral("d/remote.txt")));
        QCOMPARE(f.record(placeholder)._type, ItemTypeVirtualFile);
        QCOMPARE(f.localData(QStringLiteral("d/kept.txt")), QByteArray("kept"));

        // Virtual files off: the placeholder and its record go, and the next run downloads the file.
        SyncEngine::wipeVirtualFiles(f.localPath, *f.journal, *vfs);
        QVERIFY(!f.localExists(placeholder));
        QVERIFY(!f.record(placeholder).isValid());
        vfs->stop();
        vfs->unregisterFolder();
        f.remakeEngine(SyncOptions());
        f.server.clearRequests();
        QVERIFY(f.sync());
        // The whole server tree was listed again, not only the root.
        QVERIFY(f.requestPaths("PROPFIND").size() > 1);
        QCOMPARE(f.localData(QStringLiteral("d/remote.txt")), QByteArray("only online"));
        QCOMPARE(f.localData(QStringLiteral("d/kept.txt")), QByteArray("kept"));
        QVERIFY(f.server.requests("PUT").isEmpty());
        VERIFY_IN_SYNC(f);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSyncHousekeepingRuns)
#include "test_sync_housekeeping_runs.moc"
