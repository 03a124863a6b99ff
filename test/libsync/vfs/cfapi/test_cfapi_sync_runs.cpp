// Whole sync runs of a folder in Cloud Files mode against the development
// server: the plug-in is loaded from the build tree as a folder loads it; the
// engine, the journal and the placeholders (files with their cloud state in
// extended attributes) are real. Online-only files are dehydrated
// placeholders: the server's size and time, no data.
#include "cfapifolder.h"

#include "common/plugin.h"
#include "common/vfs.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>

using namespace FRW;
using CfApiTest::CfApiFolder;
using SyncTest::Transport;

namespace {

Vfs *loadPlugin()
{
    return createVfsFromPlugin(Vfs::WindowsCfApi).release();
}

// A known folder (present on both sides before the first run), files at the
// top and in it, and a folder only the server has.
void fillTree(CfApiFolder &f)
{
    f.localMkdir(QStringLiteral("a"));
    f.serverMkdir(QStringLiteral("a"));
    f.serverPut(QStringLiteral("top.txt"), "top");
    f.serverPut(QStringLiteral("a/x.txt"), "x in a");
    f.serverPut(QStringLiteral("a/big.bin"), QByteArray(70000, 'b'));
    f.serverMkdir(QStringLiteral("remote"));
    f.serverPut(QStringLiteral("remote/inner.txt"), "inner");
}

}

class TestCfApiSyncRuns : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestUtils::PluginFolder> _plugins;

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Transport>();
        _plugins = std::make_unique<TestUtils::PluginFolder>(QStringList {pluginFileName("vfs", "cfapi") + QStringLiteral(".so")});
        QVERIFY(_plugins->isValid());
        QVERIFY(isVfsPluginAvailable(Vfs::WindowsCfApi));
    }

    void cleanupTestCase() { _plugins.reset(); }

    void newServerFilesBecomeDehydratedPlaceholders_data()
    {
        QTest::addColumn<Transport>("transport");
        QTest::newRow("in process") << Transport::InProcess;
        QTest::newRow("loopback http") << Transport::Http;
    }
    void newServerFilesBecomeDehydratedPlaceholders()
    {
        QFETCH(Transport, transport);
        CfApiFolder f(loadPlugin, transport);
        fillTree(f);
        QVERIFY(f.sync());

        // Nothing is downloaded: each server file is a dehydrated placeholder
        // with the server's size, time and file id, inheriting its pin state.
        QVERIFY(f.server.requests("GET").isEmpty());
        for (const auto &path : {"top.txt", "a/x.txt", "a/big.bin"}) {
            const QString file = QString::fromUtf8(path);
            const auto *n = f.serverNode(file);
            QVERIFY2(f.dehydrated(file), path);
            QCOMPARE(QFileInfo(f.local(file)).size(), n->size);
            QCOMPARE(f.localMtime(file), n->mtime);
            const auto info = f.info(file);
            QVERIFY(info.exists);
            QCOMPARE(info.identity, f.model.formatFileId(n->fileId).toLatin1());
            QCOMPARE(info.pin, CF_PIN_STATE_INHERIT);
            QVERIFY(info.inSync);
            QCOMPARE(f.record(file)._type, ItemTypeVirtualFile);
        }
        // A folder only the server has waits to be listed.
        QVERIFY(QFileInfo(f.local(QStringLiteral("remote"))).isDir());
        QVERIFY(!f.localExists(QStringLiteral("remote/inner.txt")));
        QCOMPARE(f.record(QStringLiteral("remote"))._type, ItemTypeVirtualDirectory);
        QVERIFY(CfApiFolder::cloudState(f.local(QStringLiteral("remote"))).contains("populate=1"));
        VERIFY_IN_SYNC(f);

        // Below an online-only folder new files are online only; elsewhere they inherit.
        QVERIFY(f.pin(QStringLiteral("a"), PinState::OnlineOnly));
        f.serverPut(QStringLiteral("a/later.txt"), "later");
        f.serverPut(QStringLiteral("later.txt"), "later at the top");
        QVERIFY(f.sync());
        QCOMPARE(f.info(QStringLiteral("a/later.txt")).pin, CF_PIN_STATE_UNPINNED);
        QCOMPARE(f.info(QStringLiteral("later.txt")).pin, CF_PIN_STATE_INHERIT);
        QVERIFY(f.dehydrated(QStringLiteral("a/later.txt")));
        QVERIFY(f.server.requests("GET").isEmpty());
        VERIFY_IN_SYNC(f);
    }

    void runWithNothingToDoChangesNothing()
    {
        CfApiFolder f(loadPlugin);
        fillTree(f);
        f.localWrite(QStringLiteral("mine.txt"), "written here");
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        const QStringList before = f.snapshot();

        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests().size(), 1);
        QVERIFY(f.completedItems.isEmpty());
        QCOMPARE(f.snapshot(), before);

        // The same after a restart, when the plug-in registers the folder again.
        f.startVfs();
        f.server.clearRequests();
        QVERIFY(f.sync());
        QCOMPARE(f.server.requests().size(), 1);
        QCOMPARE(f.snapshot(), before);
        VERIFY_IN_SYNC(f);
    }

    void pinningHydratesAndUnpinningDehydrates()
    {
        CfApiFolder f(loadPlugin);
        fillTree(f);
        QVERIFY(f.sync());

        QVERIFY(f.pin(QStringLiteral("top.txt"), PinState::AlwaysLocal));
        QVERIFY(f.pin(QStringLiteral("a"), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QCOMPARE(f.localData(QStringLiteral("top.txt")), QByteArray("top"));
        QCOMPARE(f.localData(QStringLiteral("a/big.bin")), QByteArray(70000, 'b'));
        for (const auto &path : {"top.txt", "a/x.txt", "a/big.bin"}) {
            const QString file = QString::fromUtf8(path);
            QVERIFY2(!f.dehydrated(file), path);
            QCOMPARE(f.record(file)._type, ItemTypeFile);
            // The downloaded file keeps the pin state of the placeholder it replaced.
            QCOMPARE(f.info(file).pin, CF_PIN_STATE_PINNED);
        }
        QVERIFY(f.server.requests("PUT").isEmpty());
        VERIFY_IN_SYNC(f);

        // Online only again: the data goes, the server keeps everything.
        QVERIFY(f.pin(QStringLiteral("a"), PinState::OnlineOnly));
        QVERIFY(f.pin(QStringLiteral("top.txt"), PinState::OnlineOnly));
        f.server.clearRequests();
        QVERIFY(f.sync());
        for (const auto &path : {"top.txt", "a/x.txt", "a/big.bin"}) {
            const QString file = QString::fromUtf8(path);
            QVERIFY2(f.dehydrated(file), path);
            QVERIFY(f.record(file).isVirtualFile());
            QCOMPARE(f.info(file).pin, CF_PIN_STATE_UNPINNED);
        }
        for (const auto &request : f.server.requests())
            QCOMPARE(request.method, QByteArray("PROPFIND"));
        QCOMPARE(f.serverData(QStringLiteral("a/big.bin")), QByteArray(70000, 'b'));
        VERIFY_IN_SYNC(f);

        // Made online only while the server got a smaller version: the placeholder takes that
        // version's size and time, and nothing of the data here stays.
        QVERIFY(f.pin(QStringLiteral("top.txt"), PinState::AlwaysLocal));
        QVERIFY(f.sync());
        QVERIFY(!f.dehydrated(QStringLiteral("top.txt")));
        QVERIFY(f.pin(QStringLiteral("top.txt"), PinState::OnlineOnly));
        f.serverPut(QStringLiteral("top.txt"), "t");
        QVERIFY(f.sync());
        QVERIFY(f.dehydrated(QStringLiteral("top.txt")));
        QCOMPARE(QFileInfo(f.local(QStringLiteral("top.txt"))).size(), 1);
        VERIFY_IN_SYNC(f);
    }

    // A placeholder whose record a stopped run never wrote, in a folder kept here in full: the
    // run that finds it brings the file in full. It recorded the placeholder only, and the next
    // run, after the trees had settled, still downloaded the file. Also where the server moved
    // the folder, and where the stopped run had carried that move out here already (the
    // records stayed at the old place).
    void placeholderWithoutRecordInAFolderKeptInFullComesInFull_data()
    {
        QTest::addColumn<QString>("folderThere"); // where the server moved the folder, if it did
        QTest::addColumn<bool>("movedHereToo");
        QTest::newRow("folder in place") << QString() << false;
        QTest::newRow("folder moved there") << QStringLiteral("x") << false;
        QTest::newRow("folder moved on both sides") << QStringLiteral("x") << true;
    }
    void placeholderWithoutRecordInAFolderKeptInFullComesInFull()
    {
        QFETCH(QString, folderThere);
        QFETCH(bool, movedHereToo);
        CfApiFolder f(loadPlugin);
        for (const auto &folder : {QStringLiteral("p"), QStringLiteral("p/deep")}) {
            f.localMkdir(folder);
            f.serverMkdir(folder);
        }
        f.serverPut(QStringLiteral("p/deep/budget.xlsx"), "only on the server");
        QVERIFY(f.sync());
        const QString placeholder = QStringLiteral("p/deep/budget.xlsx");
        QVERIFY(f.dehydrated(placeholder));
        // Kept here in full while the run that would bring the file is stopped before it writes
        // the journal: the placeholder has no record, and the folders above have no fresh ETags.
        QVERIFY(f.pin(QStringLiteral("p"), PinState::AlwaysLocal));
        QVERIFY(f.journal->deleteFileRecord(placeholder));
        QVERIFY(f.journal->schedulePathForRemoteDiscovery(placeholder));

        const QString folder = folderThere.isEmpty() ? QStringLiteral("p") : folderThere;
        if (!folderThere.isEmpty()) {
            f.serverMove(QStringLiteral("p"), folderThere);
        }
        if (movedHereToo) {
            f.localMove(QStringLiteral("p"), folderThere);
        }
        const QString file = folder + QStringLiteral("/deep/budget.xlsx");
        QVERIFY(f.sync());
        QVERIFY(!f.dehydrated(file));
        QCOMPARE(f.localData(file), QByteArray("only on the server"));
        QCOMPARE(f.record(file)._type, ItemTypeFile);
        QVERIFY(f.server.requests("PUT").isEmpty());
        VERIFY_IN_SYNC(f);
        const QStringList settled = f.snapshot();
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.completedItems.isEmpty());
        QVERIFY(f.server.requests("GET").isEmpty());
        QCOMPARE(f.snapshot(), settled);
    }

    void localFilesBecomePlaceholdersAndServerEditsReachThem()
    {
        CfApiFolder f(loadPlugin);
        fillTree(f);
        f.localWrite(QStringLiteral("a/mine.txt"), "written here");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("a/mine.txt")), QByteArray("written here"));
        const auto mine = f.info(QStringLiteral("a/mine.txt"));
        QVERIFY(mine.exists);
        QVERIFY(mine.inSync);
        QCOMPARE(f.record(QStringLiteral("a/mine.txt"))._type, ItemTypeFile);
        QVERIFY(f.info(QStringLiteral("a")).exists);

        // An edit on the server updates a dehydrated placeholder's metadata
        // only; a hydrated file is downloaded.
        f.serverPut(QStringLiteral("top.txt"), "changed on the server, longer");
        f.serverPut(QStringLiteral("a/mine.txt"), "edited on the server");
        f.server.clearRequests();
        QVERIFY(f.sync());
        QVERIFY(f.dehydrated(QStringLiteral("top.txt")));
        QCOMPARE(QFileInfo(f.local(QStringLiteral("top.txt"))).size(), 29);
        QCOMPARE(f.localMtime(QStringLiteral("top.txt")), f.serverNode(QStringLiteral("top.txt"))->mtime);
        QCOMPARE(f.localData(QStringLiteral("a/mine.txt")), QByteArray("edited on the server"));
        QCOMPARE(f.server.requests("GET").size(), 1);
        VERIFY_IN_SYNC(f);
    }

    void renamesAndDeletionsOnBothSides()
    {
        CfApiFolder f(loadPlugin);
        fillTree(f);
        f.serverPut(QStringLiteral("gone.txt"), "gone");
        f.serverPut(QStringLiteral("doomed.txt"), "doomed");
        f.localWrite(QStringLiteral("mine.txt"), "kept here");
        QVERIFY(f.sync());
        QVERIFY(f.sync());

        f.serverMove(QStringLiteral("top.txt"), QStringLiteral("a/top-renamed.txt"));
        f.serverRemove(QStringLiteral("gone.txt"));
        f.localMove(QStringLiteral("a/x.txt"), QStringLiteral("x-moved.txt"));
        f.localMove(QStringLiteral("mine.txt"), QStringLiteral("a/mine-moved.txt"));
        f.localRemove(QStringLiteral("doomed.txt"));
        f.server.clearRequests();
        QVERIFY(f.sync());

        // Moves travel as moves; nothing is transferred, nothing is lost.
        QVERIFY(f.server.requests("GET").isEmpty());
        QVERIFY(f.server.requests("PUT").isEmpty());
        QCOMPARE(f.server.requests("MOVE").size(), 2);
        QCOMPARE(f.server.requests("DELETE").size(), 1);
        QVERIFY(f.dehydrated(QStringLiteral("a/top-renamed.txt")));
        QCOMPARE(QFileInfo(f.local(QStringLiteral("a/top-renamed.txt"))).size(), 3);
        QVERIFY(!f.localExists(QStringLiteral("top.txt")));
        QVERIFY(!f.localExists(QStringLiteral("gone.txt")));
        QCOMPARE(f.serverData(QStringLiteral("x-moved.txt")), QByteArray("x in a"));
        QVERIFY(f.dehydrated(QStringLiteral("x-moved.txt")));
        QCOMPARE(f.serverData(QStringLiteral("a/mine-moved.txt")), QByteArray("kept here"));
        QCOMPARE(f.localData(QStringLiteral("a/mine-moved.txt")), QByteArray("kept here"));
        QVERIFY(!f.serverExists(QStringLiteral("doomed.txt")));
        VERIFY_IN_SYNC(f);
    }

    // An online-only file moved here while the server moved its folder, looked at before the
    // server's move is (its old place is not found there): the placeholder at the new name
    // holds nothing to upload, so its old place must stay on the server, not go as deleted.
    void anOnlineOnlyFileMovedWhileItsFolderMovesThereIsKept()
    {
        CfApiFolder f(loadPlugin);
        fillTree(f);
        QVERIFY(f.sync());
        QVERIFY(f.dehydrated(QStringLiteral("a/x.txt")));

        f.serverMove(QStringLiteral("a"), QStringLiteral("c"));
        f.localMove(QStringLiteral("a/x.txt"), QStringLiteral("0-moved.txt"));
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        const bool kept = f.serverData(QStringLiteral("c/x.txt")) == "x in a" || f.serverData(QStringLiteral("0-moved.txt")) == "x in a";
        QVERIFY2(kept, "the online-only file is gone from the server");
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
    }

    // A folder of online-only files moved here while the server changed a file in it: the
    // placeholder moves along still standing for the version it showed, and the next run makes
    // it show the new one. Deleted here before (the file, or the folder with it; also after the
    // server moved the folder above), the version this device never had comes back rather than
    // going on the server.
    void anOnlineOnlyFileChangedThereWhileItsFolderMovesHereComesBackWhenDeletedHere_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("removed");
        QTest::addColumn<bool>("serverMovesAbove");
        QTest::newRow("nothing: the placeholder shows the new version") << QStringLiteral("notes.txt") << QString() << false;
        QTest::newRow("nothing, in a folder below") << QStringLiteral("sub/notes.txt") << QString() << false;
        QTest::newRow("the file") << QStringLiteral("notes.txt") << QStringLiteral("a/moved/notes.txt") << false;
        QTest::newRow("the file, in a folder below") << QStringLiteral("sub/notes.txt") << QStringLiteral("a/moved/sub/notes.txt") << false;
        QTest::newRow("the folder") << QStringLiteral("notes.txt") << QStringLiteral("a/moved") << false;
        QTest::newRow("the folder, the one above moved there") << QStringLiteral("notes.txt") << QStringLiteral("a/moved") << true;
    }

    void anOnlineOnlyFileChangedThereWhileItsFolderMovesHereComesBackWhenDeletedHere()
    {
        QFETCH(QString, file);
        QFETCH(QString, removed);
        QFETCH(bool, serverMovesAbove);
        CfApiFolder f(loadPlugin);
        fillTree(f);
        for (const auto &folder : {QStringLiteral("a/fotos ñ"), QStringLiteral("a/fotos ñ/sub")}) {
            f.localMkdir(folder);
            f.serverMkdir(folder);
        }
        f.serverPut(QStringLiteral("a/fotos ñ/") + file, "version 1");
        QVERIFY(f.sync());
        QVERIFY(f.dehydrated(QStringLiteral("a/fotos ñ/") + file));

        f.localMove(QStringLiteral("a/fotos ñ"), QStringLiteral("a/moved"));
        f.serverPut(QStringLiteral("a/fotos ñ/") + file, "version 18, longer");
        QVERIFY(f.sync());
        QCOMPARE(f.serverData(QStringLiteral("a/moved/") + file), QByteArray("version 18, longer"));

        QString above = QStringLiteral("a");
        if (serverMovesAbove) {
            f.serverMove(QStringLiteral("a"), QStringLiteral("docs"));
            above = QStringLiteral("docs");
        }
        if (!removed.isEmpty()) {
            f.localRemove(removed);
        }
        QVERIFY(f.sync());
        QVERIFY(f.sync());
        const QString at = above + QStringLiteral("/moved/") + file;
        QCOMPARE(f.serverData(at), QByteArray("version 18, longer"));
        QVERIFY(f.dehydrated(at));
        QCOMPARE(QFileInfo(f.local(at)).size(), 18);
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
    }

    // A folder renamed here while the server moves the folder above it into another, between the
    // listings of one run: the run meets the folder above twice, at its old place (listed before
    // the server's move: the rename goes up, the placeholders in it with it) and at its new one
    // (listed after), where the renamed folder is new and a placeholder in it has no record at its
    // name. Wiped there as a stray one, nothing here stood for the server's file any more, and the
    // next run took it for deleted here and deleted it on the server (cloud seed 4216, the only
    // copy of a large file). The placeholder whose record the run's rename carries is left be.
    void anOnlineOnlyFileInAFolderRenamedWhileTheServerMovesTheFolderAboveIsKept()
    {
        CfApiFolder f(loadPlugin);
        for (const auto &folder : {QStringLiteral("fotos ñ"), QStringLiteral("fotos ñ/中文"), QStringLiteral("zeta")}) {
            f.localMkdir(folder);
            f.serverMkdir(folder);
        }
        const QByteArray version15 = QByteArray(300000, 'v');
        f.serverPut(QStringLiteral("fotos ñ/中文/日本語.txt"), version15);
        QVERIFY(f.sync());
        QVERIFY(f.dehydrated(QStringLiteral("fotos ñ/中文/日本語.txt")));
        FRW::SyncOptions options; // one listing at a time: the server's move falls between two
        options._vfs = f.vfs;
        options._parallelNetworkJobs = 0;
        f.makeEngine(options);

        f.localMove(QStringLiteral("fotos ñ/中文"), QStringLiteral("fotos ñ/Ümlaut"));
        f.serverPut(QStringLiteral("fotos ñ/new.txt"), "the folder above is listed");
        f.serverPut(QStringLiteral("zeta/new.txt"), "the other folder is listed");
        // Renamed here as well: listed only once its old place is checked, after the server's move.
        f.localMove(QStringLiteral("zeta"), QStringLiteral("alpha"));
        bool moved = false;
        QObject::connect(&f.server, &DevServer::Server::requestHandled, &f.server,
            [&](const QByteArray &method, const QString &path, int) {
                if (!moved && method == "PROPFIND" && path.startsWith(QStringLiteral("/remote.php/dav/files/alice/fotos ñ/中文"))) {
                    moved = true;
                    f.serverMove(QStringLiteral("fotos ñ"), QStringLiteral("zeta/fotos ñ"));
                }
            });
        f.sync();
        QVERIFY(moved);
        // Something here still stands for the server's file, at one place or the other.
        QVERIFY(f.dehydrated(QStringLiteral("alpha/fotos ñ/Ümlaut/日本語.txt")) || f.dehydrated(QStringLiteral("alpha/fotos ñ/中文/日本語.txt")));
        for (int run = 0; run < 4; ++run) {
            f.sync();
        }
        const bool kept = f.serverData(QStringLiteral("alpha/fotos ñ/Ümlaut/日本語.txt")) == version15
            || f.serverData(QStringLiteral("alpha/fotos ñ/中文/日本語.txt")) == version15;
        QVERIFY2(kept, "the online-only file is gone from the server");
        QVERIFY(f.sync());
        VERIFY_IN_SYNC(f);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestCfApiSyncRuns)
#include "test_cfapi_sync_runs.moc"
