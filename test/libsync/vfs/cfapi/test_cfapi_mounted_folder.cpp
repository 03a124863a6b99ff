// A folder in Cloud Files mode mounted over itself, with programs of their
// own (cat, ls, sh) reading and listing it: online-only files download while
// the program waits, folders never listed fill from the server, the client's
// own accesses (its journal lives in the folder) are always served.
// Skipped, with the reason, where FUSE cannot mount.
#include "cfapidirectfolder.h"

#include "platform/fileapi.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QProcess>

#include <csignal>
#include <sys/inotify.h>
#include <unistd.h>

using namespace FRW;
using CfApiTest::davRoot;
using CfApiTest::sample;
using Driver = platform::CloudFilesDriver;

namespace {

// A mounted folder whose journal lives inside it.
struct MountedFolder : CfApiTest::DirectFolder
{
    MountedFolder()
    {
        engine.reset();
        journal = std::make_unique<SyncJournalDb>(localPath + QStringLiteral(".sync_journal.db"));
        startVfs();
    }

    ~MountedFolder()
    {
        // The journal goes before the mount does.
        engine.reset();
        journal->close();
    }
};

std::unique_ptr<QProcess> start(const QString &program, const QStringList &arguments)
{
    auto process = std::make_unique<QProcess>();
    process->start(program, arguments);
    process->waitForStarted();
    return process;
}

#define SKIP_WITHOUT_MOUNT()                                                                                           \
    if (!platform::cloudFilesServeReads())                                                                             \
    QSKIP("FUSE cannot mount here (no usable /dev/fuse or mount permission): reads through the mount are not tested")

// The plug-in object lives on this thread: waiting for a program keeps the event loop going.
#define WAIT_FOR(process) QTRY_COMPARE_WITH_TIMEOUT((process)->state(), QProcess::NotRunning, 60000)

}

class TestCfApiMountedFolder : public QObject
{
    Q_OBJECT

private slots:
    void aProgramsReadDownloadsTheFile()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.files({{QStringLiteral("f.bin"), sample(10000)}, {QStringLiteral("gone.bin"), sample(300)}});
        QVERIFY(f.dehydrated(QStringLiteral("f.bin")));

        auto cat = start(QStringLiteral("cat"), {f.local(QStringLiteral("f.bin"))});
        WAIT_FOR(cat);
        QCOMPARE(cat->readAllStandardOutput(), sample(10000));
        const CF_TRANSFER_KEY key = Driver::lastRequest(f.local(QStringLiteral("f.bin")));
        const auto transfers = Driver::transfers(key);
        QCOMPARE(transfers.size(), 2);
        QCOMPARE(transfers[0].offset, 0);
        QCOMPARE(transfers[0].length, 8192);
        QCOMPARE(transfers[1].offset, 8192);
        QCOMPARE(transfers[1].length, 1808);
        // The bytes went to the file only: a program's hydration leaves no copy in memory.
        QVERIFY(transfers[0].data.isEmpty() && transfers[1].data.isEmpty());
        QCOMPARE(Driver::progress(key), (QList<Driver::Progress> {{10000, 0}}));
        QCOMPARE(f.record(QStringLiteral("f.bin"))._type, ItemTypeFile);
        QCOMPARE(f.record(QStringLiteral("f.bin"))._fileSize, 10000);

        // A file the server no longer has: an I/O error for the program.
        f.server.addFault({"GET", davRoot + QStringLiteral("gone.bin"), 404});
        auto failing = start(QStringLiteral("cat"), {f.local(QStringLiteral("gone.bin"))});
        WAIT_FOR(failing);
        QVERIFY(failing->exitCode() != 0);
        QVERIFY(failing->readAllStandardOutput().isEmpty());
        QVERIFY(failing->readAllStandardError().contains("Input/output error"));
        const CF_TRANSFER_KEY failed = Driver::lastRequest(f.local(QStringLiteral("gone.bin")));
        QTRY_VERIFY(Driver::callbackReturned(failed));
        QVERIFY(CfApiTest::failureReplyCount(failed) > 0);
        QCOMPARE(f.record(QStringLiteral("gone.bin"))._type, ItemTypeVirtualFile);
        QCOMPARE(f.clientStatuses().value("DownloadError.VIRTUAL_FILE_HYDRATION_FAILURE"), quint64(1));
        VERIFY_IN_SYNC(f);
    }

    void aKilledReaderCancelsItsDownload()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.files({{QStringLiteral("f.bin"), sample(5000)}});
        const auto before = f.record(QStringLiteral("f.bin"));
        f.holdDownloads(QStringLiteral("f.bin"));
        TestUtils::MessageCollector log;
        auto cat = start(QStringLiteral("cat"), {f.local(QStringLiteral("f.bin"))});
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 30000);
        ::kill(pid_t(cat->processId()), SIGKILL);
        WAIT_FOR(cat);
        const CF_TRANSFER_KEY key = Driver::lastRequest(f.local(QStringLiteral("f.bin")));
        QTRY_VERIFY_WITH_TIMEOUT(Driver::callbackReturned(key), 30000);
        QCOMPARE(Driver::outcome(key), Driver::Outcome::Cancelled);
        QVERIFY(log.contains(QStringLiteral("Cancel hydration")));
        QVERIFY(log.contains(QStringLiteral("HydrationJob::Cancelled")));
        // The placeholder is back and the journal as it was.
        QVERIFY(f.dehydrated(QStringLiteral("f.bin")));
        QCOMPARE(f.record(QStringLiteral("f.bin")), before);
        QVERIFY(!f.cfapi()->isHydrating());
        f.server.releaseAllHeld();
    }

    void readersWaitTogetherAndTheClientIsNeverBlocked()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        QMap<QString, QByteArray> files {{QStringLiteral("own.bin"), sample(77)}};
        for (int i = 0; i < 20; ++i)
            files.insert(QStringLiteral("w%1.bin").arg(i, 2, 10, QLatin1Char('0')), sample(3000 + i));
        f.files(files);
        f.holdDownloads(QStringLiteral("w*"));
        std::vector<std::unique_ptr<QProcess>> readers;
        for (int i = 0; i < 20; ++i)
            readers.push_back(start(QStringLiteral("cat"), {f.local(QStringLiteral("w%1.bin").arg(i, 2, 10, QLatin1Char('0')))}));
        // A second reader of a file waits for the same download.
        readers.push_back(start(QStringLiteral("cat"), {f.local(QStringLiteral("w00.bin"))}));
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 20, 60000);
        QCOMPARE(Driver::requestCount(f.local(QStringLiteral("w00.bin"))), 1);

        // Twenty hydrations wait; the client's own read of an online-only
        // file fails at once, and its own work goes on.
        QFile own(f.local(QStringLiteral("own.bin")));
        QVERIFY(own.open(QIODevice::ReadOnly));
        QElapsedTimer timer;
        timer.start();
        QVERIFY(own.read(10).isEmpty());
        QVERIFY(timer.elapsed() < 10000);
        own.close();
        f.localWrite(QStringLiteral("mine.txt"), "written meanwhile");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("mine.txt")), QByteArray("written meanwhile"));

        f.server.releaseAllHeld();
        for (size_t i = 0; i < readers.size(); ++i) {
            WAIT_FOR(readers[i]);
            QVERIFY2(readers[i]->exitCode() == 0, qPrintable(QStringLiteral("reader %1: %2").arg(i).arg(QString::fromLocal8Bit(readers[i]->readAllStandardError()))));
            QCOMPARE(readers[i]->readAllStandardOutput(), sample(3000 + int(i % 20)));
        }
        QTRY_VERIFY(!f.cfapi()->isHydrating());
    }

    void listingAFolderFillsIt()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.serverMkdir(QStringLiteral("remote"));
        f.serverMkdir(QStringLiteral("remote/sub"));
        f.serverPut(QStringLiteral("remote/inner.txt"), "inner");
        QVERIFY(f.sync());
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeVirtualDirectory);

        f.server.clearRequests();
        auto ls = start(QStringLiteral("ls"), {f.local(QStringLiteral("remote"))});
        WAIT_FOR(ls);
        QVERIFY2(ls->exitCode() == 0, ls->readAllStandardError().constData());
        QCOMPARE(ls->readAllStandardOutput(), QByteArray("inner.txt\nsub\n"));
        const auto listings = f.server.requests("PROPFIND");
        QCOMPARE(listings.size(), 1);
        QCOMPARE(listings[0].header("Depth"), QByteArray("1"));
        QCOMPARE(f.record(QStringLiteral("remote/inner.txt"))._type, ItemTypeVirtualFile);
        QCOMPARE(f.record(QStringLiteral("remote/sub"))._type, ItemTypeVirtualDirectory);
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeDirectory);
        QVERIFY(f.dehydrated(QStringLiteral("remote/inner.txt")));

        // Now the file reads like any other online-only file.
        auto cat = start(QStringLiteral("cat"), {f.local(QStringLiteral("remote/inner.txt"))});
        WAIT_FOR(cat);
        QCOMPARE(cat->readAllStandardOutput(), QByteArray("inner"));
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
    }

    // Programs make and move things into folders never listed, by name: nothing fills the
    // folder then. Each such folder is synced as a folder from then on, against the server's
    // listing (a name the server holds is a conflict, not an overwrite), with its parent
    // listed ("remote", in the root) or not ("top/deep"). An online-only file moved into one
    // moves on the server too: taken for deleted, its only content would be gone.
    void whatProgramsPutInAFolderNeverListedIsSynced()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        for (const char *folder : {"remote", "top", "top/deep"})
            f.serverMkdir(QString::fromLatin1(folder));
        QVERIFY(QDir(f.localPath).mkpath(QStringLiteral("mine")));
        f.serverPut(QStringLiteral("remote/inner.txt"), "inner");
        f.serverPut(QStringLiteral("remote/same.txt"), "the server's");
        f.serverPut(QStringLiteral("top/deep/d.txt"), "d");
        f.serverPut(QStringLiteral("online.txt"), "online only");
        f.localWrite(QStringLiteral("mine/m.txt"), "m");
        QVERIFY(f.sync());
        auto ls = start(QStringLiteral("ls"), {f.local(QStringLiteral("top"))});
        WAIT_FOR(ls);
        for (const char *folder : {"remote", "top/deep"})
            QCOMPARE(f.record(QString::fromLatin1(folder))._type, ItemTypeVirtualDirectory);

        auto sh = start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                               QStringLiteral("cd \"$0\" && echo new > remote/new.txt && echo mine > remote/same.txt"
                                                              " && mv mine remote/mine && mv online.txt top/deep/moved.txt && echo deep > top/deep/new.txt"
                                                              " && touch -d @1600000000 remote/new.txt remote/same.txt top/deep/new.txt"),
                                               f.localPath});
        WAIT_FOR(sh);
        QVERIFY2(sh->exitCode() == 0, sh->readAllStandardError().constData());
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        QCOMPARE(f.serverData(QStringLiteral("remote/new.txt")), QByteArray("new\n"));
        QCOMPARE(f.serverData(QStringLiteral("remote/mine/m.txt")), QByteArray("m"));
        QCOMPARE(f.serverData(QStringLiteral("top/deep/new.txt")), QByteArray("deep\n"));
        QCOMPARE(f.serverData(QStringLiteral("top/deep/moved.txt")), QByteArray("online only"));
        QVERIFY(!f.serverNode(QStringLiteral("online.txt")));
        QCOMPARE(f.serverData(QStringLiteral("remote/same.txt")), QByteArray("the server's"));
        const QStringList copies = QDir(f.local(QStringLiteral("remote"))).entryList({QStringLiteral("same*conflict*")}, QDir::Files);
        QCOMPARE(copies.size(), 1);
        QCOMPARE(f.localData(QStringLiteral("remote/") + copies.first()), QByteArray("mine\n"));
        // What the server had there comes as placeholders; the folders are ordinary ones now.
        QVERIFY(f.dehydrated(QStringLiteral("remote/inner.txt")));
        QVERIFY(f.dehydrated(QStringLiteral("top/deep/d.txt")));
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeDirectory);
        QCOMPARE(f.record(QStringLiteral("top/deep"))._type, ItemTypeDirectory);

        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("PUT").isEmpty());
        QVERIFY(f.server.requests("MKCOL").isEmpty());
    }

    // A folder never listed that a program removes (rmdir: it is empty here) while the server
    // gets a new file in it: the new file is kept, with the folder.
    void aFolderNeverListedRemovedHereKeepsWhatIsNewThere()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.serverMkdir(QStringLiteral("remote"));
        f.serverPut(QStringLiteral("remote/old.txt"), "old");
        QVERIFY(f.sync());
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeVirtualDirectory);

        auto rmdir = start(QStringLiteral("rmdir"), {f.local(QStringLiteral("remote"))});
        WAIT_FOR(rmdir);
        QVERIFY2(rmdir->exitCode() == 0, rmdir->readAllStandardError().constData());
        f.serverPut(QStringLiteral("remote/new.txt"), "new there");
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("remote/new.txt")), QByteArray("new there"));
        QVERIFY(QFileInfo::exists(f.local(QStringLiteral("remote/new.txt"))));
    }

    // A folder of placeholders moved by a program into a folder of the same name deeper down,
    // one never filled whose parents were only listed: the folder moves on the server. Taken
    // for removed here, its files, which are on the server alone, would be gone. The moved
    // folder is never filled ("never") or filled with placeholders ("listed"). A run that looks
    // only at the old place (the watcher missed the new one) leaves the folder on the server for
    // a run that sees the move: it is still here, only elsewhere.
    void aFolderOfPlaceholdersMovedIntoAFolderNeverFilledMovesOnTheServer_data()
    {
        QTest::addColumn<bool>("listMoved");
        QTest::addColumn<bool>("newPlaceMissed");
        QTest::newRow("never") << false << false;
        QTest::newRow("listed") << true << false;
        QTest::newRow("new place missed") << true << true;
    }

    void aFolderOfPlaceholdersMovedIntoAFolderNeverFilledMovesOnTheServer()
    {
        SKIP_WITHOUT_MOUNT();
        QFETCH(bool, listMoved);
        QFETCH(bool, newPlaceMissed);
        MountedFolder f;
        for (const char *folder : {"P", "P/shared", "deep", "deep/fotos ñ", "deep/fotos ñ/P", "deep/fotos ñ/P/shared"})
            f.serverMkdir(QString::fromUtf8(folder));
        f.serverPut(QStringLiteral("P/budget.xlsx"), "version 22");
        f.serverPut(QStringLiteral("P/shared/budget.xlsx"), "version 9");
        f.serverPut(QStringLiteral("deep/fotos ñ/P/shared/other.txt"), "other");
        QVERIFY(f.sync());
        // The destination's parents are listed through the mount, the destination itself never.
        auto ls = start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                               QStringLiteral("cd \"$0\" && ls deep >/dev/null && ls 'deep/fotos ñ' >/dev/null && ls 'deep/fotos ñ/P' >/dev/null%1")
                                                   .arg(listMoved ? QStringLiteral(" && ls P >/dev/null && ls P/shared >/dev/null") : QString()),
                                               f.localPath});
        WAIT_FOR(ls);
        QVERIFY2(ls->exitCode() == 0, ls->readAllStandardError().constData());
        QCOMPARE(f.record(QStringLiteral("deep/fotos ñ/P/shared"))._type, ItemTypeVirtualDirectory);

        auto mv = start(QStringLiteral("mv"), {f.local(QStringLiteral("P")), f.local(QStringLiteral("deep/fotos ñ/P/shared/"))});
        WAIT_FOR(mv);
        QVERIFY2(mv->exitCode() == 0, mv->readAllStandardError().constData());
        f.server.clearRequests();
        if (newPlaceMissed) {
            f.engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::DatabaseAndFilesystem, {QStringLiteral("P")});
            QVERIFY(f.sync());
            QVERIFY(f.server.requests("DELETE").isEmpty());
            QCOMPARE(f.serverData(QStringLiteral("P/shared/budget.xlsx")), QByteArray("version 9"));
            f.engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::FilesystemOnly);
        }
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.server.requests("MOVE").size(), 1);
        QVERIFY(!f.serverNode(QStringLiteral("P")));
        QCOMPARE(f.serverData(QStringLiteral("deep/fotos ñ/P/shared/P/budget.xlsx")), QByteArray("version 22"));
        QCOMPARE(f.serverData(QStringLiteral("deep/fotos ñ/P/shared/P/shared/budget.xlsx")), QByteArray("version 9"));
        QCOMPARE(f.serverData(QStringLiteral("deep/fotos ñ/P/shared/other.txt")), QByteArray("other"));
        // Listed and read through the mount at its new place, as any folder is.
        auto cat = start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                                QStringLiteral("cd \"$0\" && find . >/dev/null && cat P/shared/budget.xlsx"),
                                                f.local(QStringLiteral("deep/fotos ñ/P/shared"))});
        WAIT_FOR(cat);
        QCOMPARE(cat->readAllStandardOutput(), QByteArray("version 9"));
    }

    // An online-only file moved by a program onto another one's name: the file at that name
    // is the server's, and the moved file, whose only content is there, stays at its old place.
    void anOnlineOnlyFileMovedOntoAnotherKeepsItsOldPlaceOnTheServer()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.serverMkdir(QStringLiteral("P"));
        f.serverPut(QStringLiteral("P/a"), "version 22");
        f.serverPut(QStringLiteral("P/b.bin"), "the other one, longer");
        QVERIFY(f.sync());
        auto ls = start(QStringLiteral("ls"), {f.local(QStringLiteral("P"))});
        WAIT_FOR(ls);
        auto mv = start(QStringLiteral("mv"), {f.local(QStringLiteral("P/a")), f.local(QStringLiteral("P/b.bin"))});
        WAIT_FOR(mv);
        QVERIFY2(mv->exitCode() == 0, mv->readAllStandardError().constData());
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("P/a")), QByteArray("version 22"));
        QCOMPARE(f.serverData(QStringLiteral("P/b.bin")), QByteArray("the other one, longer"));
    }

    // A folder of online-only files moved by a program while the server changed a file in it,
    // then removed by a program: the new version, which never showed here, stays on the server
    // and comes back, and a program reads it through the mount.
    void aFolderMovedWhileTheServerChangedAFileInItThenRemovedKeepsTheNewVersion()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.serverMkdir(QStringLiteral("P"));
        f.serverMkdir(QStringLiteral("P/fotos ñ"));
        f.serverPut(QStringLiteral("P/fotos ñ/notes.txt"), "version 1");
        QVERIFY(f.sync());
        auto ls = start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cd \"$0\" && ls P >/dev/null && ls 'P/fotos ñ' >/dev/null"), f.localPath});
        WAIT_FOR(ls);
        QVERIFY2(ls->exitCode() == 0, ls->readAllStandardError().constData());

        auto mv = start(QStringLiteral("mv"), {f.local(QStringLiteral("P/fotos ñ")), f.local(QStringLiteral("P/moved"))});
        WAIT_FOR(mv);
        QVERIFY2(mv->exitCode() == 0, mv->readAllStandardError().constData());
        f.serverPut(QStringLiteral("P/fotos ñ/notes.txt"), "version 18, longer");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("P/moved/notes.txt")), QByteArray("version 18, longer"));

        auto rm = start(QStringLiteral("rm"), {QStringLiteral("-r"), f.local(QStringLiteral("P/moved"))});
        WAIT_FOR(rm);
        QVERIFY2(rm->exitCode() == 0, rm->readAllStandardError().constData());
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("P/moved/notes.txt")), QByteArray("version 18, longer"));
        auto cat = start(QStringLiteral("cat"), {f.local(QStringLiteral("P/moved/notes.txt"))});
        WAIT_FOR(cat);
        QCOMPARE(cat->readAllStandardOutput(), QByteArray("version 18, longer"));
    }

    void theFolderLivesOnTheMount()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.files({{QStringLiteral("a.txt"), "a"}});
        // Mounted over itself, named NTFS, the journal inside.
        QFile mounts(QStringLiteral("/proc/self/mounts"));
        QVERIFY(mounts.open(QIODevice::ReadOnly));
        QVERIFY(mounts.readAll().contains(QByteArray(" " + QFile::encodeName(QDir::cleanPath(f.localPath)) + " fuse.halvik-cloud-files ")));
        QCOMPARE(platform::fileSystemNameOf(QDir::cleanPath(f.localPath).toStdString()), std::u16string(u"NTFS"));
        QVERIFY(Vfs::checkAvailability(f.localPath, Vfs::WindowsCfApi));
        QVERIFY(QFileInfo::exists(f.local(QStringLiteral(".sync_journal.db"))));

        // Edits of other programs reach watchers and the server.
        const int watcher = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(inotify_add_watch(watcher, QFile::encodeName(f.localPath).constData(), IN_CLOSE_WRITE) >= 0);
        auto edit = start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo edited elsewhere > \"$0\" && touch -d @1600000000 \"$0\""), f.local(QStringLiteral("b.txt"))});
        WAIT_FOR(edit);
        TestUtils::InotifyEvents events(watcher);
        QTRY_VERIFY(events.named("b.txt"));
        close(watcher);
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("b.txt")), QByteArray("edited elsewhere\n"));
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestCfApiMountedFolder)
#include "test_cfapi_mounted_folder.moc"
