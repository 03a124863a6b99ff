// The account manager and the folder manager as the program holds them, with
// one account whose app password is in the keychain and one folder, against
// the development server over loopback HTTP: local and remote changes reach
// the other side continuously, by push and by polling, a restart goes on
// from the kept settings and journal, and nothing goes to WebDAV while the
// server's status says maintenance.
#include "guifixture.h"

#include "devserver/pushserver.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folderman.h"
#include "gui/folders/folderwatcher.h"
#include "gui/folderwiring.h"
#include "common/plugin.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "platform/cfapi.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>

using namespace FRW;
using namespace std::chrono_literals;

namespace {

constexpr auto pollInterval = 5000ms;

struct LoopbackFixture
{
    GuiTest::ProgramFolders program;
    GuiTest::Server server;
    DevServer::PushServer push{&server.model};
    QTemporaryDir dir;
    QString local = dir.path() + QStringLiteral("/Sync/");

    LoopbackFixture()
    {
        push.listen();
        server.server.setPushServer(&push);
        QDir().mkpath(local);
    }
    ~LoopbackFixture() { AccountManager::instance()->shutdown(); }

    bool onServer(const QString &path) { return server.model.node(QLatin1String(GuiTest::alice), path) != nullptr; }
    QByteArray serverData(const QString &path)
    {
        const auto *node = server.model.node(QLatin1String(GuiTest::alice), path);
        return node ? node->data : QByteArray("<none>");
    }
    bool serverFolder(const QString &path)
    {
        const auto *node = server.model.node(QLatin1String(GuiTest::alice), path);
        return node && node->isDir;
    }
    // Another program changes the folder, as a user's would: through its path.
    void shell(const QString &command)
    {
        QProcess sh;
        sh.setWorkingDirectory(local);
        sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
        QVERIFY(sh.waitForFinished(30000));
        QCOMPARE(sh.exitCode(), 0);
    }
    void putOnServer(const QString &path, const QByteArray &data)
    {
        server.model.putFile(QLatin1String(GuiTest::alice), path, data, QDateTime::currentSecsSinceEpoch());
    }
    void writeLocal(const QString &name, const QByteArray &data)
    {
        QFile file(local + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(data);
    }
};

bool mountedOverItself(const QString &folder)
{
    QFile mounts(QStringLiteral("/proc/self/mounts"));
    return mounts.open(QIODevice::ReadOnly)
        && mounts.readAll().contains(QByteArray(" " + QDir::cleanPath(folder).toUtf8() + " fuse.halvik-cloud-files "));
}

// Time the test moves: the account's checks are the ones its timer would
// run, and the staggered reconnect after maintenance takes its shortest delay.
struct TestClock : AccountStateClock
{
    qint64 now = 1000000;
    qint64 monotonicMsecs() const override { return now; }
    quint32 random32() override { return 0; }
    void singleShot(int, QObject *, std::function<void()>) override { }
};

QList<DevServer::RecordedRequest> webDavRequests(const GuiTest::Server &server)
{
    QList<DevServer::RecordedRequest> dav;
    for (const auto &request : server.server.requests()) {
        if (request.path.startsWith(QLatin1String("/remote.php/"))) {
            dav.append(request);
        }
    }
    return dav;
}

// The program's start: the folder manager and its wiring.
struct Program
{
    std::unique_ptr<FolderMan> folderMan = std::make_unique<FolderMan>();
    std::unique_ptr<FolderManWiring> wiring = std::make_unique<FolderManWiring>(folderMan.get());

    // The program's end.
    void quit()
    {
        FolderManWiring::shutdown();
        wiring.reset();
        folderMan.reset();
    }
};

}

class TestFolderSyncEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void syncsContinuouslyAndGoesOnAfterRestart()
    {
        LoopbackFixture f;
        ConfigFile().setRemotePollInterval(10 * pollInterval);
        AccountPtr account = GuiTest::webflowAccount(f.server.url());
        AccountManager::instance()->addAccount(account);
        QSignalSpy persisted(account->credentials(), &AbstractCredentials::credentialsPersisted);
        AccountManager::instance()->save();
        QVERIFY(persisted.wait(20000) || !persisted.isEmpty());
        AccountStatePtr state = AccountManager::instance()->accounts().first();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);

        auto program = std::make_unique<Program>();
        FolderDefinition definition;
        definition.localPath = f.local;
        definition.targetPath = QStringLiteral("/");
        Folder *folder = program->folderMan->addFolder(state.data(), definition);
        QVERIFY(folder);
        program->folderMan->scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.local + "hello.txt"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!program->folderMan->isAnySyncRunning(), 20000);
        QVERIFY(folder->folderWatcher());
        QTRY_VERIFY_WITH_TIMEOUT(folder->folderWatcher()->isReady(), 10000);

        // A local file is on the server within 5 s.
        f.writeLocal("local.txt", "from here");
        QTRY_VERIFY_WITH_TIMEOUT(f.onServer("local.txt"), 5000);

        // A file another client creates arrives within seconds of the
        // server's announcement, which names the new file and the folders
        // above it, while the poll interval is far longer.
        QTRY_VERIFY_WITH_TIMEOUT(FolderMan::pushNotificationsFilesReady(account), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!program->folderMan->isAnySyncRunning(), 20000);
        f.server.server.clearRequests();
        f.putOnServer("created.txt", "new elsewhere");
        QElapsedTimer sinceCreated;
        sinceCreated.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.local + "created.txt"), 5000);
        qInfo() << "Pushed new file arrived after" << sinceCreated.elapsed() << "ms";
        QVERIFY(!f.server.requests("GET", "/remote.php/dav/files/alice/created.txt").isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(!program->folderMan->isAnySyncRunning(), 20000);

        // And within seconds of a plain "notify_file".
        f.server.model.setChangeListener(nullptr);
        f.putOnServer("pushed.txt", "from elsewhere");
        f.push.sendToUser(QLatin1String(GuiTest::alice), QStringLiteral("notify_file"));
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.local + "pushed.txt"), 5000);
        QTRY_VERIFY_WITH_TIMEOUT(!program->folderMan->isAnySyncRunning(), 20000);
        const QString journal = folder->journalDb()->databaseFilePath();

        // Quitting keeps the settings and the journal.
        program->quit();
        account.reset();
        state.reset();
        QVERIFY(QFile::exists(journal));
        QVERIFY(f.program.settingsText().contains(QByteArray("localPath=" + f.local.toUtf8())));

        // The next start, with push off: the server is polled.
        f.server.server.setPushServer(nullptr);
        ConfigFile().setRemotePollInterval(pollInterval);
        f.server.server.clearRequests();
        QCOMPARE(AccountManager::instance()->restore(false), AccountManager::AccountsRestoreSuccess);
        state = AccountManager::instance()->accounts().first();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        program = std::make_unique<Program>();
        QCOMPARE(program->folderMan->etagPollInterval(), int(pollInterval.count()));
        QCOMPARE(program->folderMan->setupFolders(), 1);
        folder = program->folderMan->map().first();
        QSignalSpy finished(folder, &Folder::syncFinished);
        QVERIFY(finished.wait(20000));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        // The journal went on: nothing synced before is fetched again.
        QVERIFY(f.server.requests("GET", "/remote.php/dav/files/alice/hello.txt").isEmpty());
        QVERIFY(f.server.requests("GET", "/remote.php/dav/files/alice/pushed.txt").isEmpty());

        // Once the folder is due for a poll, a new server file arrives within
        // one poll interval (and the run that fetches it).
        QTRY_VERIFY_WITH_TIMEOUT(folder->msecSinceLastSync() >= pollInterval, 2 * pollInterval.count());
        f.putOnServer("polled.txt", "polled");
        QElapsedTimer sincePut;
        sincePut.start();
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.local + "polled.txt"), int(pollInterval.count()) + 3000);
        qInfo() << "Polled file arrived after" << sincePut.elapsed() << "ms";
        QVERIFY(!f.server.requests("PROPFIND", "/remote.php/dav/files/alice/").isEmpty());
        program->quit();
    }

    // While status.php says maintenance the program sends nothing to WebDAV,
    // whatever changes and however often the account checks (the server's
    // WebDAV still answers here, as one that keeps it up would); once the
    // status no longer says so, what waited goes up.
    void maintenanceHoldsEveryWebDavRequest()
    {
        LoopbackFixture f;
        ConfigFile().setRemotePollInterval(10 * pollInterval);
        auto clock = std::make_shared<TestClock>();
        const AccountStatePtr state(new AccountState(GuiTest::webflowAccount(f.server.url()), clock));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
        Program program;
        FolderDefinition definition;
        definition.localPath = f.local;
        definition.targetPath = QStringLiteral("/");
        Folder *folder = program.folderMan->addFolder(state.data(), definition);
        QVERIFY(folder);
        program.folderMan->scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.local + "hello.txt"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!program.folderMan->isAnySyncRunning(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(folder->folderWatcher() && folder->folderWatcher()->isReady(), 10000);
        // The account's timer, once an interval passed; a check waits for
        // its status.php to be answered.
        const auto tick = [&] {
            clock->now += AccountState::checkIntervalMsec;
            QMetaObject::invokeMethod(state.data(), "slotCheckConnection");
        };
        const auto timerCheck = [&] {
            const auto asked = f.server.requests("GET", QStringLiteral("/status.php")).size();
            tick();
            QTRY_VERIFY_WITH_TIMEOUT(f.server.requests("GET", QStringLiteral("/status.php")).size() > asked, 20000);
        };

        f.server.server.setMaintenance(true);
        timerCheck();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::MaintenanceMode, 20000);
        f.server.server.clearRequests();
        f.writeLocal("during.txt", "written during maintenance");
        timerCheck();
        timerCheck();
        QCOMPARE(state->state(), AccountState::MaintenanceMode);
        QCOMPARE(webDavRequests(f.server).size(), 0);
        QVERIFY(!f.onServer("during.txt"));

        // The first check after it waits out the reconnect delay; a later one connects.
        f.server.server.setMaintenance(false);
        QTRY_VERIFY_WITH_TIMEOUT((tick(), state->state() == AccountState::Connected), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(f.onServer("during.txt"), 20000);
        program.quit();
    }

    // The mode a user gets where FUSE mounts: virtual files with the folder
    // mounted over itself. What other programs do through the mounted path
    // reaches the server, the folder's own test of its watcher included.
    void cloudFilesFolderUploadsWhatProgramsChangeThroughItsMount()
    {
        // The plug-in lies beside the program.
        QCoreApplication::addLibraryPath(TestUtils::binaryDir());
        if (!platform::cloudFilesServeReads() || !isVfsPluginAvailable(Vfs::WindowsCfApi)) {
            QSKIP("FUSE cannot mount here (or the Cloud Files plug-in is missing): the mounted folder is not tested");
        }
        LoopbackFixture f;
        // No poll run comes between a change and its own run.
        ConfigFile().setRemotePollInterval(10 * pollInterval);
        AccountPtr account = GuiTest::webflowAccount(f.server.url());
        AccountManager::instance()->addAccount(account);
        AccountStatePtr state = AccountManager::instance()->accounts().first();
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);

        Program program;
        FolderDefinition definition;
        definition.localPath = f.local;
        definition.targetPath = QStringLiteral("/");
        definition.virtualFilesMode = Vfs::WindowsCfApi;
        Folder *folder = program.folderMan->addFolder(state.data(), definition);
        QVERIFY(folder);
        QVERIFY(mountedOverItself(f.local));
        program.folderMan->scheduleFolder(folder);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(f.local + "hello.txt"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(!program.folderMan->isAnySyncRunning(), 20000);
        QVERIFY(folder->folderWatcher());
        QSignalSpy unreliable(folder->folderWatcher(), &FolderWatcher::becameUnreliable);
        QTRY_VERIFY_WITH_TIMEOUT(!folder->folderWatcher()->notificationTestPending(), 20000);
        QVERIFY(unreliable.isEmpty());

        constexpr int reach = 20000;
        f.shell(QStringLiteral("printf new > new.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(f.serverData("new.txt"), QByteArray("new"), reach);
        f.shell(QStringLiteral("printf ' and edited' >> new.txt"));
        QTRY_COMPARE_WITH_TIMEOUT(f.serverData("new.txt"), QByteArray("new and edited"), reach);
        f.shell(QStringLiteral("mv new.txt renamed.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(f.onServer("renamed.txt") && !f.onServer("new.txt"), reach);
        f.shell(QStringLiteral("mkdir made"));
        QTRY_VERIFY_WITH_TIMEOUT(f.serverFolder("made"), reach);
        f.shell(QStringLiteral("mv renamed.txt made/"));
        QTRY_VERIFY_WITH_TIMEOUT(f.onServer("made/renamed.txt") && !f.onServer("renamed.txt"), reach);
        QCOMPARE(f.serverData("made/renamed.txt"), QByteArray("new and edited"));
        // A local delete makes the run look again before it deletes on the
        // server; the second look comes at once, well before the 10 s after
        // which a failed run is tried again. The folder is at rest first: no
        // run it asked for already is on its way to take the second look.
        QTRY_VERIFY_WITH_TIMEOUT(!program.folderMan->isAnySyncRunning() && folder->msecSinceLastSync() > 3000ms, reach);
        f.shell(QStringLiteral("rm made/renamed.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(!f.onServer("made/renamed.txt"), 9000);
        QVERIFY(f.serverFolder("made"));
        // A rename and a move are moves on the server, not new uploads.
        QVERIFY(!f.server.requests("MOVE", "/remote.php/dav/files/alice/new.txt").isEmpty());
        QVERIFY(!f.server.requests("MOVE", "/remote.php/dav/files/alice/renamed.txt").isEmpty());
        QVERIFY(unreliable.isEmpty());
        program.quit();
    }
};

HALVIK_TEST_MAIN(TestFolderSyncEndToEnd)
#include "test_folder_sync_end_to_end.moc"
