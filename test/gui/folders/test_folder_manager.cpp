// The folder manager against the in-process development server: loading the
// folders from the settings file, new aliases and paths, finding folders and
// files, when runs start, and what a remote wipe and leaving a share do.
#include "folderfixture.h"

#include "common/plugin.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"
#include "common/utility.h"
#include "gui/folders/folderschedule.h"
#include "libsync/engine/syncengine.h"

#include <QtCore/QFile>
#include <QtCore/QSettings>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace FRW;
using namespace FolderTest;
using namespace std::chrono_literals;

namespace {

// Writes one folder group into the settings. The slash in a group such as "Folders/plain" nests
// it, and the single endGroup() leaves both levels again. The extra values go in last, so they can
// also replace the three written before them. No "virtualFilesMode" is written unless the caller
// passes one, which is what the "chosen" definition in loadingFolders() depends on.
void writeDefinition(QSettings &s, const QString &group, const QString &localPath, const QVariantMap &extra = {})
{
    s.beginGroup(group);
    s.setValue("localPath", localPath);
    s.setValue("targetPath", "/");
    s.setValue("journalPath", "");
    for (auto it = extra.cbegin(); it != extra.cend(); ++it)
        s.setValue(it.key(), it.value());
    s.endGroup();
}

// Makes a file that nobody, root included, can delete; undone on destruction.
struct ImmutableFile
{
    QString path;
    // Stays false when the flag could not be set, for example on a file system without such flags
    // or in a process lacking the privilege. A test has to look at it before it relies on the file
    // being undeletable.
    bool ok = false;
    explicit ImmutableFile(const QString &p)
        : path(p)
    {
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write("x");
        f.close();
        // The flag comes after the content is written and the file closed, because an immutable
        // file can no longer be opened for writing.
        ok = setImmutable(true);
    }
    // Clears the flag again, as otherwise the temporary folder holding the file could not be
    // removed. An object of this type must therefore be declared after the fixture that owns the
    // folder: locals are destroyed in reverse order, so the flag goes first.
    ~ImmutableFile() { setImmutable(false); }
    bool setImmutable(bool on) const
    {
        // Read-only is enough for the two requests below, and it is the only mode that still works
        // when the destructor opens the file while it is immutable.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
        if (fd < 0)
            return false;
        // An int is right here: the kernel reads and writes an int for these two requests,
        // although their macros are declared with long.
        int flags = 0;
        bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        // The current flags are read first so that only the immutable bit changes. When that read
        // failed, the short circuit skips this call; writing the zero start value back would clear
        // the file's other flags.
        done = done && ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
        ::close(fd);
        return done;
    }
};

// Gives the names of the groups directly below the given one in the account's settings. It asks
// the account for its settings on each call, so a test sees what the folder manager has stored by
// then.
QStringList settingsChildGroups(AccountState *state, const QString &group)
{
    auto s = state->settings();
    s->beginGroup(group);
    return s->childGroups();
}

}

// Tests of the folder manager and its scheduling rules. Most slots build their own
// FolderManFixture, so a row or test starts with a fresh server, account and temporary folder.
// backoff(), startDelay(), nextRun() and periodicScan() need none of that: they hand plain numbers
// to FolderSchedule. A slot ending in _data supplies the rows for the slot of the same name. The
// scheduling tests hold back a download to keep a run going while they change the queue, then
// release it and record the order in which runs start.
class TestFolderManager : public QObject
{
    Q_OBJECT

private slots:
    // What is loaded from the settings, what is skipped and kept, and that a
    // folder stays "off" when it was "off".
    void loadingFolders()
    {
        FolderManFixture f;
        f.folderMan->setSyncEnabled(false);
        {
            auto s = f.state->settings();
            writeDefinition(*s, "Folders/plain", f.local("plain"), {{"virtualFilesMode", "off"}});
            // The alias is a number on purpose: the group is skipped for its version, yet its
            // alias must stay reserved, which the request for "7" further down checks.
            writeDefinition(*s, "Folders/7", f.local("tooNew"), {{"version", 14}, {"virtualFilesMode", "off"}});
            writeDefinition(*s, "FoldersWithPlaceholders/suffix", f.local("suffix"), {{"virtualFilesMode", "suffix"}});
            writeDefinition(*s, "Folders/cloud", f.local("cloud"), {{"virtualFilesMode", "wincfapi"}});
            writeDefinition(*s, "Folders/chosen", f.local("chosen"));
            // This version belongs to the whole "Multifolders" group, not to one folder, so "m"
            // below it is skipped although its own definition is an ordinary one.
            s->setValue("Multifolders/version", 2);
            writeDefinition(*s, "Multifolders/m", f.local("multi"), {{"virtualFilesMode", "off"}});
            s->sync();
        }
        // Virtual files are offered: the suffix mode is, with the experimental options.
        QSettings(ConfigFile().configFile(), QSettings::IniFormat).setValue("showExperimentalOptions", true);
        // A folder whose plug-in cannot load waits, its settings kept.
        const TestUtils::PluginFolder suffixOnly({pluginFileName("vfs", "suffix") + QStringLiteral(".so")});
        // Six definitions were written and three load. "7" is skipped for its version, "cloud"
        // because only the suffix plug-in is there, and "m" with its whole group. The plug-in
        // folder lives until the end of the test, so the second setupFolders() meets the same
        // choice.
        QCOMPARE(f.folderMan->setupFolders(), 3);
        QCOMPARE(f.folderMan->map().keys(), (QStringList{"chosen", "plain", "suffix"}));
        Folder *plain = f.folderMan->folder("plain");
        QCOMPARE(plain->definition().journalPath, plain->definition().defaultJournalPath(f.state->account()));
        QVERIFY(QFile::exists(plain->definition().absoluteJournalPath()));
        QCOMPARE(plain->definition().virtualFilesMode, Vfs::Off);
        QCOMPARE(f.folderMan->folder("suffix")->definition().virtualFilesMode, Vfs::WithSuffix);
        // A definition that never chose a mode takes the best one, once.
        QCOMPARE(f.folderMan->folder("chosen")->definition().virtualFilesMode, Vfs::WithSuffix);
        // Loading moved "chosen" from "Folders" to "FoldersWithPlaceholders", as it now has a
        // virtual files mode. The three skipped definitions are still where they were written;
        // losing them here would lose the user's setup.
        QCOMPARE(settingsChildGroups(f.state.data(), "Folders"), (QStringList{"7", "cloud", "plain"}));
        QCOMPARE(settingsChildGroups(f.state.data(), "FoldersWithPlaceholders"), (QStringList{"chosen", "suffix"}));
        QCOMPARE(settingsChildGroups(f.state.data(), "Multifolders"), QStringList{"m"});

        // New aliases: the next free number; a too-new alias stays taken, a
        // skipped group's alias does not.
        QCOMPARE(f.add(QString(), "n1")->alias(), QStringLiteral("1"));
        QCOMPARE(f.add(QString(), "n2")->alias(), QStringLiteral("2"));
        QCOMPARE(f.add(QString(), "n3")->alias(), QStringLiteral("3"));
        // No loaded folder is called "7", but the skipped definition still owns that group, and
        // reusing the alias would overwrite it. The request moves on to the next number, 8.
        QCOMPARE(f.add("7", "n7")->alias(), QStringLiteral("8"));
        QCOMPARE(f.add("m", "nm")->alias(), QStringLiteral("m"));

        // The user switches virtual files off: after a restart the folder stays off.
        f.folderMan->folder("chosen")->setVirtualFilesEnabled(false);
        f.folderMan->unloadAndDeleteAllFolders();
        // Eight are the three loaded the first time plus the five added since: "1", "2", "3", "8"
        // and "m". The definitions skipped before are skipped again.
        QCOMPARE(f.folderMan->setupFolders(), 8);
        QCOMPARE(f.folderMan->folder("plain")->definition().virtualFilesMode, Vfs::Off);
        // The first load gave "chosen" the suffix mode because it had no mode stored. Now "off" is
        // stored, and that must not be taken for a missing choice.
        QCOMPARE(f.folderMan->folder("chosen")->definition().virtualFilesMode, Vfs::Off);
        QCOMPARE(f.folderMan->folder("1")->definition().virtualFilesMode, Vfs::Off);
    }

    // "@" stands for the test's temporary folder in both the path and the message. That folder
    // does not exist yet when the rows are built, so pathVerdicts() puts its path in.
    void pathVerdicts_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<QString>("message");
        QTest::newRow("empty") << "" << int(FolderMan::PathUnusable)
                               << "Please choose a different location. The selected folder isn't valid.";
        // Neither of the two levels is made by the test, so a path need not exist to be valid.
        QTest::newRow("new below a writable folder") << "@/New/Deeper" << int(FolderMan::PathIsValid) << "";
        QTest::newRow("a file") << "@/file.txt" << int(FolderMan::PathUnusable)
                                << "Please choose a different location. The path @/file.txt isn't a folder.";
        QTest::newRow("the sync folder") << "@/Sync" << int(FolderMan::PathUnusable)
                                         << "Please choose a different location. @/Sync is already being used as a sync folder.";
        QTest::newRow("inside") << "@/Sync/sub" << int(FolderMan::PathInsideSyncFolder)
                                << "Please choose a different location. @/Sync/sub is already contained in a folder used as a sync folder.";
        // The parent of a sync folder shares its message ending with the sync folder itself, so
        // only the verdict tells the two cases apart.
        QTest::newRow("around") << "@" << int(FolderMan::PathContainsSyncFolder)
                                << "Please choose a different location. @ is already being used as a sync folder.";
        // "@/Sync2" begins with the text "@/Sync" without lying inside it. A prefix comparison
        // that ignored the separator would refuse it.
        QTest::newRow("a sibling named alike") << "@/Sync2" << int(FolderMan::PathIsValid) << "";
    }
    void pathVerdicts()
    {
        QFETCH(QString, path);
        QFETCH(int, verdict);
        QFETCH(QString, message);
        FolderManFixture f;
        QVERIFY(f.add("s", "Sync"));
        QDir().mkpath(f.dir.path() + "/Sync/sub");
        QDir().mkpath(f.dir.path() + "/Sync2");
        QFile file(f.dir.path() + "/file.txt");
        // Opening for writing is what creates the file. It can stay empty, since the row only
        // needs something at that path that is not a folder.
        QVERIFY(file.open(QIODevice::WriteOnly));
        path.replace('@', f.dir.path());
        message.replace('@', f.dir.path());
        const auto result = f.folderMan->checkPathValidityForNewFolder(path, f.state->account()->url());
        QCOMPARE(int(result.first), verdict);
        QCOMPARE(result.second, message);
    }

    void folderForPathFollowsCaseRule_data()
    {
        QTest::addColumn<bool>("casePreserving");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("found");
        QTest::newRow("root") << false << "@/Sync" << true;
        QTest::newRow("root with slash") << false << "@/Sync/" << true;
        QTest::newRow("below") << false << "@/Sync/a/b.txt" << true;
        // This row and the next ask for the same path and differ only in the case rule, so the
        // rule alone decides between no folder and the sync folder.
        QTest::newRow("other case, case-sensitive") << false << "@/SYNC/a" << false;
        QTest::newRow("other case, case-preserving") << true << "@/SYNC/a" << true;
        QTest::newRow("sibling named alike") << true << "@/Sync2/a" << false;
    }
    void folderForPathFollowsCaseRule()
    {
        QFETCH(bool, casePreserving);
        QFETCH(QString, path);
        QFETCH(bool, found);
        FolderManFixture f;
        Folder *folder = f.add("s", "Sync");
        const bool saved = fsCasePreserving_override;
        fsCasePreserving_override = casePreserving;
        Folder *result = f.folderMan->folderForPath(path.replace('@', QFileInfo(f.dir.path()).canonicalFilePath()));
        // The override is a global, so it is restored before the comparison: a failing QCOMPARE
        // returns from the function at once and would leave the changed rule to the rows and tests
        // after it.
        fsCasePreserving_override = saved;
        QCOMPARE(result, found ? folder : nullptr);
    }

    // A server path maps to existing local files inside the folders only.
    void findFileInLocalFolders()
    {
        FolderManFixture f;
        Folder *photos = f.add("p", "Photos", "/Photos");
        const QString root = photos->cleanPath();
        // The second file lies next to the sync folder, not in it. It has to exist, because
        // otherwise the ".." and link lookups below would come back empty merely for want of a
        // file.
        for (const QString &name : QStringList{root + "/x.jpg", root + "/../outside.txt"}) {
            QFile file(name);
            QVERIFY(file.open(QIODevice::WriteOnly));
        }
        // The link itself lies inside the sync folder but its target is outside, so checking the
        // link's own path would not be enough to reject it.
        QVERIFY(QFile::link(root + "/../outside.txt", root + "/link.txt"));
        const AccountPtr account = f.state->account();
        QCOMPARE(f.folderMan->findFileInLocalFolders("Photos/x.jpg", account), QStringList{root + "/x.jpg"});
        // A leading slash makes no difference to the result, and a null account does not restrict
        // the search to one account.
        QCOMPARE(f.folderMan->findFileInLocalFolders("/Photos/x.jpg", nullptr), QStringList{root + "/x.jpg"});
        QCOMPARE(f.folderMan->findFileInLocalFolders("/Photos/../outside.txt", account), QStringList());
        QCOMPARE(f.folderMan->findFileInLocalFolders("/Photos/link.txt", account), QStringList());
        QCOMPARE(f.folderMan->findFileInLocalFolders("/Other/x.jpg", account), QStringList());
        // A newly created account owns none of the folders, so the same path that was found above
        // gives nothing.
        QCOMPARE(f.folderMan->findFileInLocalFolders("/Photos/x.jpg", AccountManager::createAccount()), QStringList());
    }

    void backoff_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<int>("seconds");
        // The rows hold both ends of each step: no wait up to 2 failures, 10 s for 3 and 4, 30 s
        // for 5 and 6, then 60 s from 7 on. The row with 20 shows that the wait stops growing.
        for (auto [n, s] : {std::pair{0, 0}, {2, 0}, {3, 10}, {4, 10}, {5, 30}, {6, 30}, {7, 60}, {20, 60}})
            QTest::addRow("%d failures", n) << n << s;
    }
    void backoff()
    {
        QFETCH(int, failures);
        QFETCH(int, seconds);
        QCOMPARE(FolderSchedule::backoff(failures), std::chrono::milliseconds(seconds * 1000));
    }

    void startDelay_data()
    {
        QTest::addColumn<bool>("hasLast");
        QTest::addColumn<qint64>("duration");
        QTest::addColumn<qint64>("since");
        QTest::addColumn<bool>("now");
        QTest::addColumn<qint64>("delay");
        QTest::newRow("no run yet: at once") << false << qint64(0) << qint64(0) << false << qint64(0);
        // The expected rests grow with the square root of the run's duration: the square root of
        // 1000 x 2500 is 1581 ms, and that of 10000 x 2500 is 5000 ms. Time already passed is
        // taken off, so 5000 - 2000 leaves 3000.
        QTest::newRow("1 s run") << true << qint64(1000) << qint64(0) << false << qint64(1581);
        QTest::newRow("10 s run") << true << qint64(10000) << qint64(0) << false << qint64(5000);
        QTest::newRow("10 s run ended 2 s ago") << true << qint64(10000) << qint64(2000) << false << qint64(3000);
        // The same rule would give about 134 s for two hours; the rest is capped at 60 s.
        QTest::newRow("2 h run") << true << qint64(7200000) << qint64(0) << false << qint64(60000);
        // A rest that ended long ago gives 1 ms, not 0 and not a negative value. In these rows 0
        // is left to a folder that never ran and to "sync now", so a new folder still goes before
        // a rested one.
        QTest::newRow("long ago") << true << qint64(10000) << qint64(90000) << false << qint64(1);
        QTest::newRow("sync now") << true << qint64(10000) << qint64(0) << true << qint64(0);
    }
    void startDelay()
    {
        QFETCH(bool, hasLast);
        QFETCH(qint64, duration);
        QFETCH(qint64, since);
        QFETCH(bool, now);
        QFETCH(qint64, delay);
        QCOMPARE(FolderSchedule::startDelay(hasLast, std::chrono::milliseconds(duration), std::chrono::milliseconds(since), now).count(), delay);
    }

    // Each queued folder rests after its own last run; the one whose rest
    // ends first goes, the earlier in the queue on a tie.
    void nextRun_data()
    {
        QTest::addColumn<QList<QList<qint64>>>("queue"); // per folder: ran (0/1), duration, since, in ms[, sync now (0/1)]
        QTest::addColumn<bool>("now");
        QTest::addColumn<int>("index");
        QTest::addColumn<qint64>("delay");
        using Q = QList<QList<qint64>>;
        QTest::newRow("empty") << Q{} << false << -1 << qint64(0);
        QTest::newRow("one folder that never ran") << Q{{0, 0, 0}} << false << 0 << qint64(0);
        // The head still has to rest 5000 ms, while the folder behind it is down to the minimum of
        // 1 ms and so overtakes it.
        QTest::newRow("long run first, a rested folder behind it") << Q{{1, 10000, 0}, {1, 200, 60000}} << false << 1 << qint64(1);
        QTest::newRow("long run first, a new folder behind it") << Q{{1, 10000, 0}, {0, 0, 0}} << false << 1 << qint64(0);
        QTest::newRow("the shorter rest goes") << Q{{1, 10000, 0}, {1, 1000, 0}} << false << 1 << qint64(1581);
        QTest::newRow("tie keeps queue order") << Q{{0, 0, 0}, {0, 0, 0}} << false << 0 << qint64(0);
        QTest::newRow("rests ended for both") << Q{{1, 10000, 90000}, {1, 10, 90000}} << false << 0 << qint64(1);
        // With the general "sync now" the rests are not compared at all: the head goes at once,
        // even though the folder behind it never ran and would win otherwise.
        QTest::newRow("sync now takes the head") << Q{{1, 10000, 0}, {0, 0, 0}} << true << 0 << qint64(0);
        // The fourth value marks a single folder. It wins with 1581 - 1000 = 581 ms left, against
        // 1 ms for the other one.
        QTest::newRow("a folder to sync now goes before a rested one") << Q{{1, 1000, 1000, 1}, {1, 200, 60000}} << false << 0 << qint64(581);
        // The mark beats the queue order too, but unlike the general "sync now" it does not cancel
        // the rest: the folder still waits its full 5000 ms.
        QTest::newRow("a folder to sync now still rests after its run") << Q{{1, 200, 60000}, {1, 10000, 0, 1}} << false << 1 << qint64(5000);
    }
    void nextRun()
    {
        QFETCH(QList<QList<qint64>>, queue);
        QFETCH(bool, now);
        QFETCH(int, index);
        QFETCH(qint64, delay);
        std::vector<FolderSchedule::QueuedFolder> folders;
        // The fourth value is optional, so the size is checked before it is read; a row with three
        // values means no "sync now" for that folder.
        for (const auto &f : queue)
            folders.push_back({f[0] != 0, std::chrono::milliseconds(f[1]), std::chrono::milliseconds(f[2]), f.size() > 3 && f[3] != 0});
        const auto next = FolderSchedule::nextRun(folders, now);
        QCOMPARE(next.index, index);
        QCOMPARE(next.delay.count(), delay);
    }

    // Folder "a" on /A holding big.bin (whose download a test may hold back)
    // and folder "b" on /B holding b.txt.
    static std::pair<Folder *, Folder *> addTwoFolders(FolderManFixture &f)
    {
        f.putFile("A/big.bin", QByteArray(1000, 'a'));
        f.putFile("B/b.txt", "b");
        return {f.add("a", "A", "/A"), f.add("b", "B", "/B")};
    }

    // A folder's follow-up run waits out the rest after its long run, but a
    // change in another folder queued behind it does not wait for that rest.
    void anotherFolderSkipsTheRestOfALongRun()
    {
        FolderManFixture f;
        auto [a, b] = addTwoFolders(f);
        // B needs a finished run of its own, so that it has a rest to compare with A's and does
        // not win merely as a folder that never ran.
        QVERIFY(f.run(b));
        f.holdBack("GET", f.davPath("A/big.bin"));
        f.folderMan->scheduleFolder(a);
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        // A is still running here, so this queues its follow-up run, and B lines up behind it.
        f.folderMan->scheduleFolder(a);
        f.folderMan->scheduleFolder(b);
        QCOMPARE(QList<Folder *>(f.folderMan->scheduleQueue()), (QList<Folder *>{a, b}));
        // A's run lasts at least 0.6 s, so it rests about 1.2 s after it
        // (more under load); B's last run ended even longer ago.
        QTest::qWait(600);

        // Connected only after A's held run has started, so the list holds just the runs that
        // follow it.
        QStringList order;
        connect(a, &Folder::syncStarted, this, [&] { order << "a"; });
        connect(b, &Folder::syncStarted, this, [&] { order << "b"; });
        f.server.releaseAllHeld();
        QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{"b", "a"}), 30000);
        // Waits until nothing is queued or running, so that the file check sees the finished state
        // and the fixture is not torn down during a run.
        QTRY_VERIFY_WITH_TIMEOUT(f.folderMan->scheduleQueue().isEmpty() && !f.folderMan->isAnySyncRunning(), 30000);
        QVERIFY(QFile::exists(a->path() + "big.bin"));
    }

    void periodicScan_data()
    {
        QTest::addColumn<qint64>("since");
        QTest::addColumn<int>("failures");
        QTest::addColumn<bool>("followUp");
        QTest::addColumn<int>("verdict");
        using V = FolderSchedule::ScanVerdict;
        QTest::newRow("idle") << qint64(50000) << 0 << false << int(V::Skip);
        QTest::newRow("force interval passed") << qint64(7200001) << 5 << false << int(V::ForceSync);
        // This row and the next stand on either side of the limit: exactly 10000 ms is still too
        // early, one more millisecond is enough.
        QTest::newRow("1 failure, 10000 ms") << qint64(10000) << 1 << false << int(V::Skip);
        QTest::newRow("1 failure, 10001 ms") << qint64(10001) << 1 << false << int(V::Retry);
        QTest::newRow("2 failures, 30 s") << qint64(30000) << 2 << false << int(V::Skip);
        QTest::newRow("2 failures, 61 s") << qint64(61000) << 2 << false << int(V::Retry);
        // From the third failure on the scan no longer retries by itself, even after ten minutes.
        // A follow-up that was asked for still gets its retry, and so does a folder past the force
        // interval, as the row with 5 failures shows.
        QTest::newRow("3 failures") << qint64(600000) << 3 << false << int(V::Skip);
        QTest::newRow("3 failures, follow-up asked") << qint64(600000) << 3 << true << int(V::Retry);
        QTest::newRow("follow-up asked, 11 s") << qint64(11000) << 0 << true << int(V::Retry);
    }
    void periodicScan()
    {
        QFETCH(qint64, since);
        QFETCH(int, failures);
        QFETCH(bool, followUp);
        QFETCH(int, verdict);
        QCOMPARE(int(FolderSchedule::scanFolder(std::chrono::milliseconds(since), 7200000ms, failures, followUp)), verdict);
    }

    // After three failed runs a folder waits 10 s; removed meanwhile, it is
    // not queued when the wait ends.
    void backoffForgetsRemovedFolder()
    {
        FolderManFixture f;
        QList<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed;
        // Collects the delayed calls with their delays instead of waiting for them, so the test
        // can look at the delay and decide itself when the wait "ends".
        f.folderMan->setDelayedCall([&](std::chrono::milliseconds d, std::function<void()> fn) { delayed.append({d, std::move(fn)}); });
        Folder *folder = f.add("a", "A");
        DevServer::Fault fault;
        fault.method = "PROPFIND";
        fault.path = f.davPath(QString());
        fault.status = 500;
        f.server.addFault(fault);
        // run() only waits for the end of a run, so it returns true for failed ones as well. The
        // three runs are scheduled at 0, 1 and 2 failures, which is below the first step of the
        // back-off, so none is delayed.
        for (int i = 0; i < 3; ++i)
            QVERIFY(f.run(folder));
        QCOMPARE(folder->consecutiveFailingSyncs(), 3);
        QVERIFY(delayed.isEmpty());
        f.folderMan->scheduleFolder(folder);
        QCOMPARE(delayed.size(), 1);
        QCOMPARE(delayed.first().first, 10000ms);
        QVERIFY(f.folderMan->scheduleQueue().isEmpty());
        // Becomes null when the folder object is deleted, which proves that removeFolder() did not
        // merely take it out of the map.
        QPointer<Folder> guarded(folder);
        f.folderMan->removeFolder(folder);
        QVERIFY(guarded.isNull());
        // Runs the call that was stored before the folder went. It must notice the deletion
        // instead of using the old pointer.
        delayed.first().second();
        QVERIFY(f.folderMan->scheduleQueue().isEmpty());
        QVERIFY(!f.folderMan->isStartTimerActive());
    }

    // "Sync now" for B while A runs: A is terminated and queued behind B;
    // "sync now" for all starts without delay.
    void syncNow()
    {
        FolderManFixture f;
        auto [a, b] = addTwoFolders(f);
        // Must be in place before A is scheduled; otherwise the download could finish before B is
        // asked for.
        f.holdBack("GET", f.davPath("A/big.bin"));
        f.folderMan->scheduleFolder(a);
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        QVERIFY(a->isSyncRunning());

        QStringList order;
        connect(a, &Folder::syncStarted, this, [&] { order << "a"; });
        connect(b, &Folder::syncStarted, this, [&] { order << "b"; });
        f.folderMan->forceSyncForFolder(b);
        // The terminated run of A is not lost: A is back in the queue, and the check of big.bin
        // below shows that its second run finished the download.
        QCOMPARE(QList<Folder *>(f.folderMan->scheduleQueue()), (QList<Folder *>{b, a}));
        f.server.releaseAllHeld();
        QTRY_COMPARE_WITH_TIMEOUT(order, (QStringList{"b", "a"}), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan->isAnySyncRunning(), 30000);
        QVERIFY(QFile::exists(a->path() + "big.bin"));

        f.folderMan->forceSyncAllFolders();
        // Checked right after the call, before the event loop runs again, so the timer cannot have
        // fired yet. The interval is 0 although both folders have just run and would normally
        // rest.
        QCOMPARE(QList<Folder *>(f.folderMan->scheduleQueue()), (QList<Folder *>{a, b}));
        QVERIFY(f.folderMan->isStartTimerActive());
        QCOMPARE(f.folderMan->startTimerInterval(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(f.folderMan->scheduleQueue().isEmpty() && !f.folderMan->isAnySyncRunning(), 30000);
    }

    // "Sync now" for B goes before A, queued at the same time, even when A
    // has rested after its last run and B has just run.
    void syncNowGoesBeforeARestedFolder()
    {
        FolderManFixture f;
        auto [a, b] = addTwoFolders(f);
        QVERIFY(f.run(a));
        // A delay of 1 ms is what startDelay() gives once the rest is over, so this waits until A
        // has fully rested. B runs only afterwards, which leaves B with the longer rest of the
        // two.
        QTRY_COMPARE_WITH_TIMEOUT(FolderSchedule::startDelay(true, a->msecLastSyncDuration(), a->msecSinceLastSync(), false).count(),
            1, 30000);
        QVERIFY(f.run(b));

        QStringList order;
        connect(a, &Folder::syncStarted, this, [&] { order << "a"; });
        connect(b, &Folder::syncStarted, this, [&] { order << "b"; });
        f.folderMan->scheduleFolder(a);
        f.folderMan->forceSyncForFolder(b);
        QCOMPARE(QList<Folder *>(f.folderMan->scheduleQueue()), (QList<Folder *>{b, a}));
        QTRY_VERIFY_WITH_TIMEOUT(order.size() >= 2, 30000);
        // Only the first two starts are compared, since a later follow-up run could add more
        // entries.
        QCOMPARE(order.mid(0, 2), (QStringList{"b", "a"}));
        QTRY_VERIFY_WITH_TIMEOUT(f.folderMan->scheduleQueue().isEmpty() && !f.folderMan->isAnySyncRunning(), 30000);
    }

    // A wipe removes every folder of the account; it reports success only
    // when every tree went, and waits for a terminated run to let go.
    void remoteWipe()
    {
        FolderManFixture f;
        QSignalSpy done(f.folderMan.get(), &AccountFolderWiper::wipeDone);
        f.folderMan->slotWipeFolderForAccount(f.state.data());
        // With no folder to wipe the signal comes during the call itself, and its second argument,
        // the success, is false.
        QCOMPARE(done.size(), 1);
        QCOMPARE(done.first().at(1).toBool(), false);

        f.putFile("A/big.bin", QByteArray(1000, 'a'));
        Folder *first = f.add("1", "One", "/");
        Folder *second = f.add("2", "Two", "/A");
        // The first folder covers the whole server, big.bin included, so its run has to be over
        // before that download is held back.
        QVERIFY(f.run(first));
        // The paths are copied now because the wipe deletes the folder objects.
        const QString firstRoot = first->path();
        const QString secondRoot = second->path();
        const QString secondJournal = second->journalDb()->databaseFilePath();
        ImmutableFile stuck(firstRoot + "stuck.txt");
        if (!stuck.ok)
            QSKIP("no immutable files on this file system");
        f.holdBack("GET", f.davPath("A/big.bin"));
        f.folderMan->scheduleFolder(second);
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 20000);
        QVERIFY(second->isSyncRunning());

        f.folderMan->slotWipeFolderForAccount(f.state.data());
        // The folders leave the map at once, but the report and the deletion of the second tree
        // wait for the held run; its journal must still exist while that run may use it.
        QVERIFY(f.folderMan->map().isEmpty());
        QCOMPARE(done.size(), 1);
        QVERIFY(QFile::exists(secondJournal));
        f.server.releaseAllHeld();
        QTRY_COMPARE_WITH_TIMEOUT(done.size(), 2, 30000);
        QCOMPARE(done.last().at(0).value<AccountState *>(), f.state.data());
        // The second tree goes completely, yet the one file that cannot be deleted in the first
        // makes the whole result a failure. The rest of the first tree is removed all the same,
        // and so are the settings of both folders.
        QCOMPARE(done.last().at(1).toBool(), false);
        QVERIFY(!QFile::exists(secondRoot));
        QVERIFY(QFile::exists(firstRoot + "stuck.txt"));
        QVERIFY(!QFile::exists(firstRoot + "hello.txt"));
        QCOMPARE(settingsChildGroups(f.state.data(), "Folders"), QStringList());
        QCOMPARE(settingsChildGroups(f.state.data(), "Multifolders"), QStringList());
    }

    // Leaving a share deletes the folder's remote path and the file's path
    // below the folder root, with the folder token.
    void leaveShare()
    {
        FolderManFixture f;
        // The name occurs twice on purpose: the folder's remote path and the first part of the
        // path below its root are both "Photos". A mapping that dropped or merged one of them
        // would delete the wrong path.
        f.putFile("Photos/Photos/x.jpg", "x");
        Folder *photos = f.add("p", "Photos", "/Photos");
        QVERIFY(f.run(photos));
        QVERIFY(QFile::exists(photos->path() + "Photos/x.jpg"));
        // Created after the first run, so that only queue changes caused by leaving the share are
        // counted.
        QSignalSpy queued(f.folderMan.get(), &FolderMan::scheduleQueueChanged);
        f.folderMan->slotLeaveShare(photos->path() + "Photos/x.jpg", "token-1");
        QTRY_COMPARE_WITH_TIMEOUT(f.requests("DELETE", f.davPath("Photos/Photos/x.jpg")).size(), 1, 10000);
        QCOMPARE(f.requests("DELETE", f.davPath("Photos/Photos/x.jpg")).first().header("e2e-token"), QByteArray("token-1"));
        QTRY_VERIFY_WITH_TIMEOUT(!queued.isEmpty(), 10000);
        // The request deletes the file on the server only; the local copy goes with the run that
        // is queued afterwards.
        QTRY_VERIFY_WITH_TIMEOUT(!QFile::exists(photos->path() + "Photos/x.jpg"), 30000);
    }
};

HALVIK_TEST_MAIN(TestFolderManager)
#include "test_folder_manager.moc"
