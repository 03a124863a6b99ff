// A folder in Cloud Files mode mounted over itself, with programs of their
// own (cat, ls, sh) reading and listing it: online-only files download while
// the program waits, folders never listed fill from the server, the client's
// own accesses (its journal lives in the folder) are always served.
// Skipped, with the reason, where FUSE cannot mount.
#include "cfapidirectfolder.h"

#include "libsync/discovery/localdiscoverytracker.h"
#include "libsync/engine/syncengine.h"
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
    explicit MountedFolder(SyncTest::Transport transport = SyncTest::Transport::InProcess)
        : DirectFolder(transport)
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

    // The server's file grew since its placeholder was made: the program gets an error, never
    // the new version's first bytes as the whole file; the next run brings the new version.
    void aReadOfAPlaceholderWhoseVersionGrewFails()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.files({{QStringLiteral("f.bin"), sample(8192)}});
        const QByteArray newer(10000, 'n');
        f.serverPut(QStringLiteral("f.bin"), newer);

        auto cat = start(QStringLiteral("cat"), {f.local(QStringLiteral("f.bin"))});
        WAIT_FOR(cat);
        QVERIFY(cat->exitCode() != 0);
        QVERIFY(cat->readAllStandardOutput().isEmpty());
        QVERIFY(f.dehydrated(QStringLiteral("f.bin")));

        QVERIFY(f.sync());
        auto again = start(QStringLiteral("cat"), {f.local(QStringLiteral("f.bin"))});
        WAIT_FOR(again);
        QCOMPARE(again->readAllStandardOutput(), newer);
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

    // A folder new on the server, made here by a run and moved by a program before the run was
    // through with it (its files never listed here, on the server alone): the run finds nothing
    // at its place to record. Recorded there all the same, without the inode the folder has, the
    // next run did not know it at its new place and took it for removed here: the folder went on
    // the server with every file in it. It moves there, as the user moved it.
    void aFolderMadeByARunAndMovedBeforeTheRunEndsMovesOnTheServer()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.serverMkdir(QStringLiteral("fotos ñ"));
        QVERIFY(f.sync());
        f.localMkdir(QStringLiteral("deep"));
        auto ls = start(QStringLiteral("ls"), {f.local(QStringLiteral("fotos ñ"))});
        WAIT_FOR(ls);
        QVERIFY2(ls->exitCode() == 0, ls->readAllStandardError().constData());
        QVERIFY(f.sync());
        f.serverMkdir(QStringLiteral("fotos ñ/shared stuff"));
        f.serverPut(QStringLiteral("fotos ñ/shared stuff/café.md"), "version 4");

        bool moved = false;
        QObject::connect(f.engine.get(), &SyncEngine::itemCompleted, f.engine.get(), [&](const SyncFileItemPtr &item, ErrorCategory) {
            if (!moved && item->_file == QStringLiteral("fotos ñ/shared stuff") && item->_direction == SyncFileItem::Down) {
                moved = QDir().rename(f.local(QStringLiteral("fotos ñ/shared stuff")), f.local(QStringLiteral("deep/archive")));
            }
        });
        f.server.clearRequests();
        f.sync();
        QVERIFY(moved);
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        QVERIFY(f.server.requests("DELETE").isEmpty());
        QVERIFY(!f.serverNode(QStringLiteral("fotos ñ/shared stuff")));
        QCOMPARE(f.serverData(QStringLiteral("deep/archive/café.md")), QByteArray("version 4"));
        auto cat = start(QStringLiteral("cat"), {f.local(QStringLiteral("deep/archive/café.md"))});
        WAIT_FOR(cat);
        QCOMPARE(cat->readAllStandardOutput(), QByteArray("version 4"));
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

    // An online-only file moved by a program twice over, into a folder the server did not
    // change, while the server deleted the file or kept it. The next run only looks here at
    // what the watcher reported (nothing since): what the first run left for it is looked at
    // all the same. A kept file moves on the server; the placeholder of a deleted one, which
    // holds nothing of its own, goes. (Left for the next run in every run, it stayed here only.)
    void anOnlineOnlyFileMovedTwiceIntoAFolderNotListedSettles_data()
    {
        QTest::addColumn<bool>("deletedThere");
        QTest::newRow("kept there") << false;
        QTest::newRow("deleted there") << true;
    }

    void anOnlineOnlyFileMovedTwiceIntoAFolderNotListedSettles()
    {
        SKIP_WITHOUT_MOUNT();
        QFETCH(bool, deletedThere);
        MountedFolder f;
        f.serverMkdir(QStringLiteral("archive"));
        f.serverMkdir(QStringLiteral("shared stuff"));
        f.serverPut(QStringLiteral("archive/budget.xlsx"), "version 4");
        f.serverPut(QStringLiteral("shared stuff/z-last"), "z");
        QVERIFY(f.sync());
        auto ls = start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cd \"$0\" && ls archive 'shared stuff' >/dev/null"), f.localPath});
        WAIT_FOR(ls);
        QVERIFY2(ls->exitCode() == 0, ls->readAllStandardError().constData());
        QVERIFY(f.dehydrated(QStringLiteral("archive/budget.xlsx")));
        if (deletedThere)
            f.serverRemove(QStringLiteral("archive/budget.xlsx"));
        auto mv = start(QStringLiteral("sh"), {QStringLiteral("-c"),
                                               QStringLiteral("cd \"$0\" && mv archive/budget.xlsx archive/a && mv archive/a 'shared stuff/report 2026.odt'"),
                                               f.localPath});
        WAIT_FOR(mv);
        QVERIFY2(mv->exitCode() == 0, mv->readAllStandardError().constData());

        QVERIFY(f.sync());
        f.engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::DatabaseAndFilesystem, {});
        QVERIFY(f.sync());

        const QString moved = QStringLiteral("shared stuff/report 2026.odt");
        QVERIFY(!f.serverNode(QStringLiteral("archive/budget.xlsx")));
        QVERIFY(f.server.requests("DELETE").isEmpty());
        if (deletedThere) {
            QVERIFY(!f.localExists(moved));
            QVERIFY(!f.serverNode(moved));
        } else {
            QCOMPARE(f.server.requests("MOVE").size(), 1);
            QCOMPARE(f.serverData(moved), QByteArray("version 4"));
        }
        VERIFY_IN_SYNC(f);
        const QStringList settled = f.snapshot();
        f.engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::DatabaseAndFilesystem, {});
        QVERIFY(f.sync());
        QCOMPARE(f.snapshot(), settled);
        if (!deletedThere) {
            // Read through the mount at its new place, as any placeholder is.
            auto cat = start(QStringLiteral("cat"), {f.local(moved)});
            WAIT_FOR(cat);
            QCOMPARE(cat->readAllStandardOutput(), QByteArray("version 4"));
        }
    }

    // A placeholder deleted by a program while a run, which looked before, takes its folder to
    // where the server moved it: the folder moves without it, and the deletion gives up the
    // version the placeholder showed, on the server too. A version the server wrote since, which
    // was never here, stays there and comes back as a placeholder.
    void aPlaceholderDeletedWhileItsFolderMovesHereGivesUpOnlyTheVersionItShowed_data()
    {
        QTest::addColumn<bool>("editedThere");
        QTest::newRow("unchanged there") << false;
        QTest::newRow("edited there") << true;
    }

    void aPlaceholderDeletedWhileItsFolderMovesHereGivesUpOnlyTheVersionItShowed()
    {
        SKIP_WITHOUT_MOUNT();
        QFETCH(bool, editedThere);
        MountedFolder f;
        f.serverMkdir(QStringLiteral("Ümlaut"));
        f.serverMkdir(QStringLiteral("Ümlaut/docs"));
        f.serverPut(QStringLiteral("Ümlaut/docs/data.csv"), "version 29");
        f.serverPut(QStringLiteral("Ümlaut/docs/café.md"), "stays");
        QVERIFY(f.sync());
        auto ls = start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("cd \"$0\" && ls Ümlaut >/dev/null && ls Ümlaut/docs >/dev/null"), f.localPath});
        WAIT_FOR(ls);
        QVERIFY2(ls->exitCode() == 0, ls->readAllStandardError().constData());
        QVERIFY(f.dehydrated(QStringLiteral("Ümlaut/docs/data.csv")));

        f.serverMove(QStringLiteral("Ümlaut/docs"), QStringLiteral("44 deep"));
        if (editedThere)
            f.serverPut(QStringLiteral("44 deep/data.csv"), "version 30, never here");
        // The removal comes once the run has looked, as a user's does between its requests.
        QProcess rm;
        const QString removed = f.local(QStringLiteral("Ümlaut/docs/data.csv"));
        const auto removeOnce = QObject::connect(f.engine.get(), &SyncEngine::aboutToPropagate, f.engine.get(), [&rm, removed](SyncFileItemVector &) {
            rm.start(QStringLiteral("rm"), {removed});
            rm.waitForFinished();
        });
        f.server.clearRequests();
        f.sync(); // the file's own move finds it gone: no success
        QObject::disconnect(removeOnce);
        QCOMPARE(rm.exitCode(), 0);
        const auto moved = f.completed(QStringLiteral("44 deep/data.csv"));
        QVERIFY(moved);
        QCOMPARE(moved->_status, SyncFileItem::SoftError);
        QVERIFY(f.localExists(QStringLiteral("44 deep/café.md")));
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        QCOMPARE(f.serverData(QStringLiteral("44 deep/café.md")), QByteArray("stays"));
        if (editedThere) {
            QVERIFY(f.server.requests("DELETE").isEmpty());
            QCOMPARE(f.serverData(QStringLiteral("44 deep/data.csv")), QByteArray("version 30, never here"));
            QVERIFY(f.dehydrated(QStringLiteral("44 deep/data.csv")));
        } else {
            QCOMPARE(f.server.requests("DELETE").size(), 1);
            QVERIFY(!f.serverExists(QStringLiteral("44 deep/data.csv")));
            QVERIFY(!f.localExists(QStringLiteral("44 deep/data.csv")));
        }
        VERIFY_IN_SYNC(f);
    }

    // A folder of placeholders moved by a program onto the name the server has just given
    // another folder: the server's folder is the one at that name, the two are one folder here.
    // What the moved folder held is on the server alone; a placeholder moved with it moves there
    // into that folder ("listed"), and of a folder never filled ("never") nothing came along:
    // it stays at its old place there and comes back here. Held back as a move not yet seen, its
    // removal waited in every run after, the trees never the same.
    void aFolderOfPlaceholdersMovedOntoAFolderTheServerMovedThereLosesNothing_data()
    {
        QTest::addColumn<bool>("listMoved");
        QTest::newRow("never") << false;
        QTest::newRow("listed") << true;
    }

    void aFolderOfPlaceholdersMovedOntoAFolderTheServerMovedThereLosesNothing()
    {
        SKIP_WITHOUT_MOUNT();
        QFETCH(bool, listMoved);
        MountedFolder f;
        for (const char *folder : {"P", "P/sub"})
            f.serverMkdir(QString::fromLatin1(folder));
        f.serverPut(QStringLiteral("P/budget.xlsx"), "version 22");
        f.serverPut(QStringLiteral("P/sub/x.txt"), "version 9");
        QVERIFY(QDir(f.localPath).mkpath(QStringLiteral("shared")));
        f.localWrite(QStringLiteral("shared/mine.txt"), "mine");
        QVERIFY(f.sync());
        if (listMoved) {
            auto ls = start(QStringLiteral("ls"), {f.local(QStringLiteral("P"))});
            WAIT_FOR(ls);
        }
        QCOMPARE(f.record(QStringLiteral("P"))._type, listMoved ? ItemTypeDirectory : ItemTypeVirtualDirectory);

        f.serverMove(QStringLiteral("shared"), QStringLiteral("deep"));
        auto mv = start(QStringLiteral("mv"), {f.local(QStringLiteral("P")), f.local(QStringLiteral("deep"))});
        WAIT_FOR(mv);
        QVERIFY2(mv->exitCode() == 0, mv->readAllStandardError().constData());
        f.server.clearRequests();
        for (int run = 0; run < 4 && (run == 0 || f.engine->isAnotherSyncNeeded() != NoFollowUp); ++run)
            QVERIFY(f.sync());
        QCOMPARE(int(f.engine->isAnotherSyncNeeded()), int(NoFollowUp));

        QCOMPARE(f.serverData(QStringLiteral("deep/mine.txt")), QByteArray("mine"));
        const QString from = listMoved ? QStringLiteral("deep/") : QStringLiteral("P/");
        QCOMPARE(f.serverData(from + QStringLiteral("budget.xlsx")), QByteArray("version 22"));
        QCOMPARE(f.serverData(from + QStringLiteral("sub/x.txt")), QByteArray("version 9"));
        QCOMPARE(bool(f.serverNode(QStringLiteral("P"))), !listMoved);
        for (const auto &request : f.server.requests("DELETE"))
            QVERIFY2(request.path.endsWith(QLatin1String("/P")), qPrintable(request.path)); // the emptied folder only
        VERIFY_IN_SYNC(f);
        // Settled: a run after finds nothing to do.
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(int(f.engine->isAnotherSyncNeeded()), int(NoFollowUp));
        QVERIFY(f.server.requests("MOVE").isEmpty());
        QVERIFY(f.server.requests("DELETE").isEmpty());
    }

    // The journal an earlier run left of that move: the folder never filled that went onto the
    // server's folder still recorded at its old place, its inode recorded at the new one as well
    // (the two taken for one folder). No run sees the move there; the folder comes back here.
    void aFolderNeverFilledRecordedElsewhereAsAnotherComesBack()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        f.serverMkdir(QStringLiteral("P"));
        f.serverPut(QStringLiteral("P/budget.xlsx"), "version 22");
        QVERIFY(QDir(f.localPath).mkpath(QStringLiteral("deep")));
        f.localWrite(QStringLiteral("deep/mine.txt"), "mine");
        QVERIFY(f.sync());
        QCOMPARE(f.record(QStringLiteral("P"))._type, ItemTypeVirtualDirectory);
        auto rmdir = start(QStringLiteral("rmdir"), {f.local(QStringLiteral("P"))});
        WAIT_FOR(rmdir);
        QVERIFY2(rmdir->exitCode() == 0, rmdir->readAllStandardError().constData());
        auto left = f.record(QStringLiteral("P"));
        left._inode = f.record(QStringLiteral("deep"))._inode;
        QVERIFY(f.journal->setFileRecord(left));

        f.server.clearRequests();
        for (int run = 0; run < 4 && (run == 0 || f.engine->isAnotherSyncNeeded() != NoFollowUp); ++run)
            QVERIFY(f.sync());
        QCOMPARE(int(f.engine->isAnotherSyncNeeded()), int(NoFollowUp));
        QVERIFY(f.server.requests("DELETE").isEmpty());
        QCOMPARE(f.serverData(QStringLiteral("P/budget.xlsx")), QByteArray("version 22"));
        QVERIFY(QFileInfo(f.local(QStringLiteral("P"))).isDir());
        VERIFY_IN_SYNC(f);
    }

    // An online-only file a program reads, moved by another program while its data is on the
    // way (the download then ends or fails, or the reader is killed): the data has no file to go
    // to, the read fails, and the move goes to the server. Recorded as a hydrated file of no size
    // at its old name, the placeholder at the new one was no move of it: it was wiped, its old
    // place deleted on the server, and the server's only copy was gone. A file made at the old
    // name meanwhile is another one: the data does not go into it (it got the placeholder's bytes
    // over its own), and a cancelled download leaves it as it is (it removed it, to put the
    // placeholder back there).
    void anOnlineOnlyFileMovedWhileItsDataIsOnTheWayMovesOnTheServer_data()
    {
        QTest::addColumn<int>("downloadStatus");
        QTest::addColumn<bool>("killReader");
        QTest::addColumn<bool>("newFileAtOldName");
        QTest::newRow("download ends") << 0 << false << false;
        QTest::newRow("download fails") << 503 << false << false;
        QTest::newRow("reader killed") << 0 << true << false;
        QTest::newRow("download ends, a new file at the old name") << 0 << false << true;
        QTest::newRow("reader killed, a new file at the old name") << 0 << true << true;
    }

    void anOnlineOnlyFileMovedWhileItsDataIsOnTheWayMovesOnTheServer()
    {
        SKIP_WITHOUT_MOUNT();
        QFETCH(int, downloadStatus);
        QFETCH(bool, killReader);
        QFETCH(bool, newFileAtOldName);
        MountedFolder f;
        f.serverMkdir(QStringLiteral("P"));
        const QByteArray version20 = sample(1872);
        f.serverPut(QStringLiteral("P/café.md"), version20);
        QVERIFY(f.sync());
        auto ls = start(QStringLiteral("ls"), {f.local(QStringLiteral("P"))});
        WAIT_FOR(ls);
        QVERIFY(f.dehydrated(QStringLiteral("P/café.md")));
        auto held = DevServer::Fault::heldBack("GET", davRoot + QStringLiteral("P/café.md"));
        held.status = downloadStatus;
        f.server.addFault(held);
        auto cat = start(QStringLiteral("cat"), {f.local(QStringLiteral("P/café.md"))});
        QTRY_COMPARE_WITH_TIMEOUT(f.server.heldReplyCount(), 1, 30000);
        auto mv = start(QStringLiteral("mv"), {f.local(QStringLiteral("P/café.md")), f.local(QStringLiteral("P/a"))});
        WAIT_FOR(mv);
        QVERIFY2(mv->exitCode() == 0, mv->readAllStandardError().constData());
        if (newFileAtOldName) {
            auto write = start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("echo mine > \"$0\" && touch -d @1600000000 \"$0\""), f.local(QStringLiteral("P/café.md"))});
            WAIT_FOR(write);
            QCOMPARE(write->exitCode(), 0);
        }
        if (killReader) {
            ::kill(pid_t(cat->processId()), SIGKILL);
            WAIT_FOR(cat);
            QTRY_VERIFY_WITH_TIMEOUT(!f.cfapi()->isHydrating(), 30000);
        }
        f.server.releaseAllHeld();
        WAIT_FOR(cat);
        QTRY_VERIFY(!f.cfapi()->isHydrating());
        if (newFileAtOldName) {
            QCOMPARE(f.localData(QStringLiteral("P/café.md")), QByteArray("mine\n"));
            QVERIFY(f.dehydrated(QStringLiteral("P/a")));
        }

        QVERIFY(f.sync());
        QVERIFY(f.sync());
        QVERIFY(f.server.requests("DELETE").isEmpty());
        if (newFileAtOldName) {
            QCOMPARE(f.serverData(QStringLiteral("P/café.md")), QByteArray("mine\n"));
        } else {
            QVERIFY(!f.serverNode(QStringLiteral("P/café.md")));
        }
        QCOMPARE(f.serverData(QStringLiteral("P/a")), version20);
        QCOMPARE(f.record(QStringLiteral("P/a"))._fileSize, version20.size());
        auto read = start(QStringLiteral("cat"), {f.local(QStringLiteral("P/a"))});
        WAIT_FOR(read);
        QCOMPARE(read->readAllStandardOutput(), version20);
    }

    // An online-only file moved by a program, and a new file written at its old name, before a
    // run: the placeholder is the server's file moved (it goes there by a MOVE), and the new file
    // goes up as a new one once the MOVE is done, never as an edit of the moved file (its upload
    // overwrote the server's content, and the placeholder was wiped as a stray one). Where the
    // server changed the file meanwhile, its version stays there and the new file becomes a
    // conflict copy here: nothing is lost either.
    void anOnlineOnlyFileMovedAndANewFileAtItsOldNameKeepBoth_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<bool>("changedOnServer");
        QTest::addColumn<int>("moveFailsOnce");
        QTest::addColumn<SyncTest::Transport>("transport");
        QTest::addColumn<bool>("changedPathsOnly");
        QTest::addColumn<bool>("moveFoundFirst");
        const auto http = SyncTest::Transport::Http;
        const auto inProcess = SyncTest::Transport::InProcess;
        QTest::newRow("moved to a name listed before the old one") << QStringLiteral("P/a") << false << 0 << http << false << false;
        QTest::newRow("moved to a name listed after the old one") << QStringLiteral("P/zz.md") << false << 0 << http << false << false;
        QTest::newRow("moved into another folder") << QStringLiteral("Q/moved.md") << false << 0 << inProcess << false << false;
        QTest::newRow("changed on the server meanwhile") << QStringLiteral("P/a") << true << 0 << http << false << false;
        QTest::newRow("the MOVE fails once") << QStringLiteral("P/zz.md") << false << 503 << inProcess << false << false;
        // As the program runs it with a reliable watcher: the runs look on disk at the paths the
        // watcher and the runs before named, the rest comes from the journal.
        QTest::newRow("runs looking at the changed paths only") << QStringLiteral("Q/moved.md") << false << 0 << inProcess << true << false;
        // The old name's folder is looked at only once the move is known (its listing waits).
        QTest::newRow("the move found before the old name is looked at") << QStringLiteral("Q/moved.md") << false << 0 << inProcess << false << true;
        QTest::newRow("the move found first, runs looking at the changed paths only") << QStringLiteral("Q/moved.md") << false << 0 << inProcess << true << true;
    }

    void anOnlineOnlyFileMovedAndANewFileAtItsOldNameKeepBoth()
    {
        SKIP_WITHOUT_MOUNT();
        QFETCH(QString, target);
        QFETCH(bool, changedOnServer);
        QFETCH(int, moveFailsOnce);
        QFETCH(SyncTest::Transport, transport);
        QFETCH(bool, changedPathsOnly);
        QFETCH(bool, moveFoundFirst);
        MountedFolder f(transport);
        f.serverMkdir(QStringLiteral("P"));
        f.serverMkdir(QStringLiteral("Q"));
        const QByteArray version20 = sample(1872);
        f.serverPut(QStringLiteral("P/café.md"), version20);
        QVERIFY(f.sync());
        auto ls = start(QStringLiteral("ls"), {f.local(QStringLiteral("P")), f.local(QStringLiteral("Q"))});
        WAIT_FOR(ls);
        QVERIFY(f.dehydrated(QStringLiteral("P/café.md")));

        auto mv = start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("mv \"$0\" \"$1\" && echo mine > \"$0\" && touch -d @1600000000 \"$0\""),
                                                f.local(QStringLiteral("P/café.md")), f.local(target)});
        WAIT_FOR(mv);
        QVERIFY2(mv->exitCode() == 0, mv->readAllStandardError().constData());
        QVERIFY(f.dehydrated(target));
        const QByteArray version21 = sample(1900).mid(2);
        if (changedOnServer)
            f.serverPut(QStringLiteral("P/café.md"), version21);

        LocalDiscoveryTracker tracker;
        if (changedPathsOnly) {
            connect(f.engine.get(), &SyncEngine::itemCompleted, &tracker, &LocalDiscoveryTracker::slotItemCompleted);
            connect(f.engine.get(), &SyncEngine::finished, &tracker, &LocalDiscoveryTracker::slotSyncFinished);
            tracker.addTouchedPath(QStringLiteral("P/café.md"));
            tracker.addTouchedPath(target);
        }
        const auto sync = [&] {
            if (changedPathsOnly) {
                f.engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::DatabaseAndFilesystem, tracker.localDiscoveryPaths());
                tracker.startSyncPartialDiscovery();
            }
            return f.sync();
        };
        if (moveFailsOnce) {
            DevServer::Fault fault;
            fault.method = "MOVE";
            fault.path = davRoot + QStringLiteral("P/café.md");
            fault.status = moveFailsOnce;
            fault.times = 1;
            f.server.addFault(fault);
        }

        f.server.clearRequests();
        if (moveFoundFirst) {
            // A change there has the old name's folder listed; its listing is answered once the
            // server has told the moved placeholder's version.
            f.serverPut(QStringLiteral("P/other.txt"), "other");
            f.server.addFault(DevServer::Fault::heldBack("PROPFIND", davRoot + QStringLiteral("P")));
            if (changedPathsOnly) {
                f.engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::DatabaseAndFilesystem, tracker.localDiscoveryPaths());
                tracker.startSyncPartialDiscovery();
            }
            QSignalSpy finished(f.engine.get(), &SyncEngine::finished);
            f.engine->startSync();
            const auto versionTold = [&f] {
                const auto asked = f.server.requests("PROPFIND");
                return std::any_of(asked.cbegin(), asked.cend(), [](const auto &r) {
                    return r.path == davRoot + QStringLiteral("P/café.md") && r.status != 0;
                });
            };
            QTRY_VERIFY_WITH_TIMEOUT(f.server.heldReplyCount() == 1 && versionTold(), 30000);
            f.server.releaseAllHeld();
            QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
            QVERIFY(finished.first().first().toBool());
            QVERIFY(f.server.requests("PUT").isEmpty()); // not before the MOVE is done
            QCOMPARE(f.server.requests("MOVE").size(), 1);
        }
        if (moveFailsOnce) {
            QVERIFY(!sync());
            QVERIFY(f.server.requests("PUT").isEmpty()); // not before the MOVE is done
            QCOMPARE(f.localData(QStringLiteral("P/café.md")), QByteArray("mine\n"));
            QVERIFY(f.dehydrated(target));
            QVERIFY(f.journal->wipeErrorBlacklist() > 0); // the move's retry is due
            f.server.clearRequests();
        }
        for (int run = moveFoundFirst ? 1 : 0; run < 4 && (run == 0 || f.engine->isAnotherSyncNeeded() != NoFollowUp); ++run)
            QVERIFY(sync());
        QCOMPARE(int(f.engine->isAnotherSyncNeeded()), int(NoFollowUp));
        QVERIFY(f.server.requests("DELETE").isEmpty());
        if (changedOnServer) {
            // The placeholder stood for a version the server no longer has: no move of it.
            QVERIFY(f.server.requests("MOVE").isEmpty());
            QVERIFY(f.server.requests("PUT").isEmpty());
            QCOMPARE(f.serverData(QStringLiteral("P/café.md")), version21);
            QVERIFY(!f.serverNode(target));
            QStringList copies;
            QDirIterator it(f.local(QStringLiteral("P")), QDir::Files);
            while (it.hasNext()) {
                const QString path = it.next();
                if (path.contains(QLatin1String("conflicted copy")))
                    copies.append(path);
            }
            QCOMPARE(copies.size(), 1);
            QCOMPARE(f.localData(copies.first().mid(f.localPath.size())), QByteArray("mine\n"));
            auto read = start(QStringLiteral("cat"), {f.local(QStringLiteral("P/café.md"))});
            WAIT_FOR(read);
            QCOMPARE(read->readAllStandardOutput(), version21);
            return;
        }
        // The MOVE first, then the new file as a new one (no version of the old one to match).
        const auto moves = f.server.requests("MOVE");
        const auto puts = f.server.requests("PUT");
        QCOMPARE(moves.size(), 1);
        QCOMPARE(moves.first().path, davRoot + QStringLiteral("P/café.md"));
        QCOMPARE(puts.size(), 1);
        QCOMPARE(puts.first().path, davRoot + QStringLiteral("P/café.md"));
        QVERIFY2(puts.first().header("If-Match").isEmpty(), puts.first().header("If-Match").constData());
        const auto all = f.server.requests();
        const auto indexOf = [&all](const QByteArray &method) {
            return std::find_if(all.cbegin(), all.cend(), [&method](const auto &r) { return r.method == method; }) - all.cbegin();
        };
        QVERIFY(indexOf("MOVE") < indexOf("PUT"));
        QCOMPARE(f.serverData(target), version20);
        QCOMPARE(f.serverData(QStringLiteral("P/café.md")), QByteArray("mine\n"));
        QCOMPARE(f.record(target)._fileSize, version20.size());
        QVERIFY(f.dehydrated(target));
        auto read = start(QStringLiteral("cat"), {f.local(target)});
        WAIT_FOR(read);
        QCOMPARE(read->readAllStandardOutput(), version20);
        QCOMPARE(f.localData(QStringLiteral("P/café.md")), QByteArray("mine\n"));
        VERIFY_IN_SYNC(f);
    }

    // A file the server changed since its placeholder was made, read before a run saw the change:
    // the placeholder has no room for other data, the system refuses it and the read fails. The
    // file stays online only (taken for hydrated, its record said a file was here that is a
    // placeholder); the next run brings the change, and the read gets it.
    void aReadOfAFileChangedOnTheServerSinceFailsUntilARunBringsTheChange_data()
    {
        QTest::addColumn<int>("newSize");
        QTest::newRow("longer there") << 6000;
        QTest::newRow("shorter there") << 700;
    }

    void aReadOfAFileChangedOnTheServerSinceFailsUntilARunBringsTheChange()
    {
        SKIP_WITHOUT_MOUNT();
        QFETCH(int, newSize);
        MountedFolder f;
        f.files({{QStringLiteral("f.bin"), sample(1872)}});
        const QByteArray changed = sample(newSize + 1).mid(1);
        f.serverPut(QStringLiteral("f.bin"), changed);

        auto cat = start(QStringLiteral("cat"), {f.local(QStringLiteral("f.bin"))});
        WAIT_FOR(cat);
        QVERIFY(cat->exitCode() != 0);
        QVERIFY(cat->readAllStandardError().contains("Input/output error"));
        QTRY_VERIFY(!f.cfapi()->isHydrating());
        QVERIFY(f.dehydrated(QStringLiteral("f.bin")));
        QCOMPARE(f.record(QStringLiteral("f.bin"))._type, ItemTypeVirtualFile);

        QVERIFY(f.sync());
        auto again = start(QStringLiteral("cat"), {f.local(QStringLiteral("f.bin"))});
        WAIT_FOR(again);
        QCOMPARE(again->readAllStandardOutput(), changed);
        QCOMPARE(f.record(QStringLiteral("f.bin"))._type, ItemTypeFile);
        QVERIFY(f.server.requests("PUT").isEmpty());
        VERIFY_IN_SYNC(f);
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

    // A folder kept here in full that the server renamed, carried out here by a run stopped
    // before it wrote the journal: its placeholder, left without a record, comes in full in the
    // run that finds it, and the run after has nothing to do (it still downloaded the file,
    // after the trees had settled).
    void aPlaceholderWithoutRecordInAFolderKeptInFullComesInFull()
    {
        SKIP_WITHOUT_MOUNT();
        MountedFolder f;
        for (const auto &folder : {QStringLiteral("archive"), QStringLiteral("archive/fotos ñ")}) {
            f.localMkdir(folder);
            f.serverMkdir(folder);
        }
        f.files({{QStringLiteral("archive/fotos ñ/report 2026.odt"), sample(2489)}});
        QVERIFY(f.pin(QStringLiteral("archive"), PinState::AlwaysLocal));
        f.serverMove(QStringLiteral("archive/fotos ñ"), QStringLiteral("archive/docs"));
        auto mv = start(QStringLiteral("mv"), {f.local(QStringLiteral("archive/fotos ñ")), f.local(QStringLiteral("archive/docs"))});
        WAIT_FOR(mv);
        QVERIFY2(mv->exitCode() == 0, mv->readAllStandardError().constData());
        QVERIFY(f.journal->deleteFileRecord(QStringLiteral("archive/fotos ñ/report 2026.odt")));
        QVERIFY(f.journal->schedulePathForRemoteDiscovery(QStringLiteral("archive/fotos ñ/report 2026.odt")));

        const QString file = QStringLiteral("archive/docs/report 2026.odt");
        QVERIFY(f.sync());
        QVERIFY(!f.dehydrated(file));
        QCOMPARE(f.record(file)._type, ItemTypeFile);
        QVERIFY(f.server.requests("PUT").isEmpty());
        VERIFY_IN_SYNC(f);
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
        QVERIFY(f.server.requests("GET").isEmpty());
        auto cat = start(QStringLiteral("cat"), {f.local(file)});
        WAIT_FOR(cat);
        QCOMPARE(cat->readAllStandardOutput(), sample(2489));
        QVERIFY(f.server.requests("GET").isEmpty());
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
