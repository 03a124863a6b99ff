// A sync folder with its real engine, journal and watcher against the
// in-process development server: where it stores itself, how its runs
// discover, when it hears of remote changes, and its virtual-file object.
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/folders/folderwatcher.h"
#include "gui/folders/syncrunfilelog.h"

#include "guifixture.h"
#include "testutils/syncfixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include "common/plugin.h"
#include "common/syncjournalfilerecord.h"
#include "gui/account/accountmanager.h"
#include "libsync/engine/syncengine.h"
#include "platform/fileapi.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QStandardPaths>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

using namespace FRW;

namespace {

// The do-nothing virtual files, telling what they were told.
class RecordingVfs : public VfsOff
{
public:
    explicit RecordingVfs(Mode mode = Off)
        : _mode(mode)
    {
    }
    Mode mode() const override { return _mode; }
    void fileStatusChanged(const QString &path, FRW::SyncFileStatus status) override
    {
        statuses.append({path, status.tag()});
    }
    Result<ConvertToPlaceholderResult, QString> convertToPlaceholder(const QString &, const SyncFileItem &, const QString &,
        UpdateMetadataTypes) override
    {
        ++conversions;
        return ConvertToPlaceholderResult::Ok;
    }
    void hydrationDone() { emit doneHydrating(); }
    void hydrationFailed() { emit failureHydrating(1, 404, QStringLiteral("gone"), QStringLiteral("a.txt")); }

    QList<QPair<QString, SyncFileStatus::SyncFileStatusTag>> statuses;
    int conversions = 0;

private:
    Mode _mode;
};

struct RunsFixture
{
    GuiTest::ProgramFolders program;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    QTemporaryDir dir;
    QString local = dir.path() + QStringLiteral("/Sync/");
    FolderMan folderMan;
    AccountStatePtr state;

    RunsFixture()
    {
        model.addUser(SyncTest::user, SyncTest::password, QStringLiteral("Alice A."));
        model.putFile(SyncTest::user, QStringLiteral("hello.txt"), "hello", 0);
        QDir().mkpath(local);
        auto account = AccountManager::createAccount();
        account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
        account->setDavUser(SyncTest::user);
        account->setCredentials(new SyncTest::InProcessCredentials(&server));
        state = AccountStatePtr(AccountManager::instance()->addAccount(account));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
    }
    ~RunsFixture()
    {
        folderMan.unloadAndDeleteAllFolders();
        AccountManager::instance()->removeAccountState(state.data());
    }

    FolderDefinition definition(const QString &alias = QStringLiteral("A/B:C")) const
    {
        FolderDefinition d;
        d.alias = alias;
        d.localPath = local;
        d.targetPath = QStringLiteral("/");
        d.ignoreHiddenFiles = true;
        d.journalPath = d.defaultJournalPath(state->account());
        return d;
    }
    Folder *add(std::unique_ptr<Vfs> vfs = std::make_unique<VfsOff>(), const QString &alias = QStringLiteral("A/B:C"))
    {
        return addWith(definition(alias), std::move(vfs));
    }
    // A folder with the given virtual files, saved as the manager saves a new one.
    Folder *addWith(const FolderDefinition &d, std::unique_ptr<Vfs> vfs)
    {
        Folder *folder = folderMan.addFolderInternal(d, state.data(), std::move(vfs));
        if (folder)
            folder->saveToSettings();
        return folder;
    }
    // Runs the folder's sync through the folder manager to its end.
    bool run(Folder *folder)
    {
        QSignalSpy finished(folder, &Folder::syncFinished);
        folderMan.scheduleFolder(folder);
        return finished.wait(30000);
    }
    QStringList settingsGroupsOf(const QString &escapedAlias)
    {
        QStringList groups;
        auto settings = state->settings();
        for (const char *group : {"Folders", "Multifolders", "FoldersWithPlaceholders"}) {
            settings->beginGroup(QLatin1String(group));
            if (settings->childGroups().contains(escapedAlias))
                groups.append(QLatin1String(group));
            settings->endGroup();
        }
        return groups;
    }
    QList<DevServer::RecordedRequest> etagRequests() const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : server.requests()) {
            if (r.method == "PROPFIND" && r.header("Depth") == "0" && r.body.contains("getetag"))
                out.append(r);
        }
        return out;
    }
};

}

class TestFolderSyncRuns : public QObject
{
    Q_OBJECT

private slots:
    void settingsGroups()
    {
        RunsFixture f;
        Folder *folder = f.add();
        QVERIFY(folder);
        QCOMPARE(f.settingsGroupsOf("A__SLASH__B__COLON__C"), QStringList{"Folders"});
        folder->saveToSettings();
        folder->saveToSettings();
        QCOMPARE(f.settingsGroupsOf("A__SLASH__B__COLON__C"), QStringList{"Folders"});
        // A second folder on the same local path: both are saved as several folders now.
        FolderDefinition other = f.definition(QStringLiteral("second"));
        other.targetPath = QStringLiteral("/other");
        other.journalPath = other.defaultJournalPath(f.state->account());
        Folder *second = f.addWith(other, std::make_unique<VfsOff>());
        QVERIFY(second);
        folder->saveToSettings();
        QCOMPARE(f.settingsGroupsOf("A__SLASH__B__COLON__C"), QStringList{"Multifolders"});
        QCOMPARE(f.settingsGroupsOf("second"), QStringList{"Multifolders"});
        auto settings = f.state->settings();
        settings->beginGroup("Multifolders/A__SLASH__B__COLON__C");
        FolderDefinition loaded;
        FolderDefinition::load(*settings, "A__SLASH__B__COLON__C", &loaded);
        QCOMPARE(loaded.alias, QStringLiteral("A/B:C"));
        QCOMPARE(settings->value("version").toInt(), 2);
    }

    // The first run reads the whole local tree, a later one only what the
    // watcher saw change; the folder manager hears of the end 200 ms after the engine.
    void firstRunFullThenTouchedPaths()
    {
        RunsFixture f;
        Folder *folder = f.add();
        QVERIFY(folder->folderWatcher());
        QElapsedTimer sinceEngineFinished;
        connect(&folder->syncEngine(), &SyncEngine::finished, this, [&] { sinceEngineFinished.start(); });
        qint64 delay = -1;
        connect(folder, &Folder::syncFinished, this, [&] { delay = sinceEngineFinished.elapsed(); });
        QVERIFY(f.run(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QVERIFY(delay >= Folder::finishedSignalDelayMs);
        QCOMPARE(folder->syncEngine().lastLocalDiscoveryStyle(), LocalDiscoveryEnums::FilesystemOnly);
        QVERIFY(QFile::exists(f.local + "hello.txt"));
        // A sibling folder whose name starts alike, and the engine's own
        // download just now, are no changes to sync.
        QSignalSpy external(folder, &Folder::watchedFileChangedExternally);
        const QString sibling = QDir::cleanPath(f.local) + "2/a";
        folder->slotWatchedPathChanged(sibling, Folder::ChangeReason::Other);
        folder->slotWatchedPathChanged(QString(folder->path() + "hello.txt"), Folder::ChangeReason::Other);
        QVERIFY(external.isEmpty());
        // The run's log: the folder's path first, then the run with its item.
        QFile log(SyncRunFileLog::logFolder() + "/Sync_sync.log");
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray logText = log.readAll();
        QVERIFY(logText.startsWith(QByteArray(f.local.toUtf8() + '\n')));
        QVERIFY(logText.contains("|hello.txt|"));
        QVERIFY(logText.contains("#=#=#=# Syncrun finished "));

        // A local change: the folder schedules itself and the run reads only that path.
        QTRY_VERIFY_WITH_TIMEOUT(folder->folderWatcher()->isReady(), 10000);
        QSignalSpy finished(folder, &Folder::syncFinished);
        {
            QFile file(f.local + "new.txt");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("local");
        }
        QVERIFY(finished.wait(30000));
        QCOMPARE(folder->syncEngine().lastLocalDiscoveryStyle(), LocalDiscoveryEnums::DatabaseAndFilesystem);
        QTRY_VERIFY_WITH_TIMEOUT(f.model.node(SyncTest::user, "new.txt"), 30000);
        // The upload changed the root's ETag: the check after the run may
        // queue one more run, after which the folder comes to rest.
        QTRY_VERIFY_WITH_TIMEOUT(!f.folderMan.isAnySyncRunning(), 30000);

        // An entry the plug-in made itself (a folder's first listing): its first report is
        // the client's own, the next one the user's.
        external.clear();
        emit folder->vfs().ownEntriesCreated({folder->path() + "listed.txt"});
        folder->slotWatchedPathChanged(QString(folder->path() + "listed.txt"), Folder::ChangeReason::Other);
        QVERIFY(external.isEmpty());
        folder->slotWatchedPathChanged(QString(folder->path() + "listed.txt"), Folder::ChangeReason::Other);
        QCOMPARE(external.size(), 1);
    }

    // One PROPFIND of depth 0 for "getetag"; only a changed ETag queues the folder.
    void rootEtag()
    {
        RunsFixture f;
        Folder *folder = f.add();
        QVERIFY(f.run(folder));
        QVERIFY(!folder->lastEtag().isEmpty());
        const int before = f.etagRequests().size();
        QSignalSpy started(folder, &Folder::syncStarted);
        folder->slotRunEtagJob();
        folder->slotRunEtagJob(); // refused while the first is pending
        QTRY_COMPARE_WITH_TIMEOUT(f.etagRequests().size(), before + 1, 10000);
        QTest::qWait(300);
        QCOMPARE(f.etagRequests().size(), before + 1);
        QVERIFY(started.isEmpty()); // the same ETag the run saw: nothing to do

        f.model.putFile(SyncTest::user, QStringLiteral("remote.txt"), "remote", 0);
        QSignalSpy finished(folder, &Folder::syncFinished);
        QTRY_VERIFY_WITH_TIMEOUT((folder->slotRunEtagJob(), !started.isEmpty()), 10000);
        QVERIFY(finished.wait(30000));
        QVERIFY(QFile::exists(f.local + "remote.txt"));
    }

    // The journal's companions are reported excluded; the one-time placeholder
    // correction runs once; a finished download does not hide a failed run.
    void virtualFiles()
    {
        RunsFixture f;
        auto vfsOwned = std::make_unique<RecordingVfs>(Vfs::WithSuffix);
        RecordingVfs *vfs = vfsOwned.get();
        FolderDefinition d = f.definition();
        d.virtualFilesMode = Vfs::WithSuffix;
        Folder *folder = f.addWith(d, std::move(vfsOwned));
        QVERIFY(folder);
        const QString db = folder->journalDb()->databaseFilePath();
        QCOMPARE(vfs->statuses.size(), 2);
        QCOMPARE(vfs->statuses.at(0), qMakePair(QString(db + "-wal"), SyncFileStatus::StatusExcluded));
        QCOMPARE(vfs->statuses.at(1), qMakePair(QString(db + "-shm"), SyncFileStatus::StatusExcluded));
        QCOMPARE(f.settingsGroupsOf("A__SLASH__B__COLON__C"), QStringList{"FoldersWithPlaceholders"});

        QVERIFY(f.run(folder));
        QCOMPARE(folder->journalDb()->keyValueStoreGetInt("placeholders_corrected", 0), 1);
        const int afterFirst = vfs->conversions;
        f.model.putFile(SyncTest::user, QStringLiteral("second.txt"), "x", 0);
        QVERIFY(f.run(folder));
        QCOMPARE(vfs->conversions, afterFirst); // never again for this journal

        vfs->hydrationFailed();
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        vfs->hydrationDone();
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        QVERIFY(!folder->syncResult().errorStrings().isEmpty());

        // Implicit hydration: the record asks for a download and the folder is queued.
        SyncJournalFileRecord record;
        record._path = "virtual.txt";
        record._type = ItemTypeVirtualFile;
        record._etag = "e1";
        record._fileId = "00000099";
        QVERIFY(folder->journalDb()->setFileRecord(record));
        QSignalSpy started(folder, &Folder::syncStarted);
        folder->implicitlyHydrateFile("virtual.txt");
        QVERIFY(folder->journalDb()->getFileRecord(QByteArray("virtual.txt"), &record));
        QCOMPARE(record._type, ItemTypeVirtualFileDownload);
        QVERIFY(started.wait(10000));
    }

    // An on-demand download that ends tells the folder manager, but does not
    // turn a run that left files behind, or a failed download, into a success.
    void hydrationDoneKeepsFailures()
    {
        RunsFixture f;
        auto vfsOwned = std::make_unique<RecordingVfs>();
        RecordingVfs *vfs = vfsOwned.get();
        Folder *folder = f.add(std::move(vfsOwned));
        QVERIFY(f.run(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QSignalSpy finished(folder, &Folder::syncFinished);
        vfs->hydrationDone();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);

        // A conflict copy: the run ends with a problem.
        f.model.putFile(SyncTest::user, QStringLiteral("second.txt"), "remote", 0);
        {
            QFile local(f.local + "second.txt");
            QVERIFY(local.open(QIODevice::WriteOnly));
            local.write("local, longer");
        }
        QVERIFY(f.run(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Problem);
        finished.clear();
        vfs->hydrationDone();
        QCOMPARE(finished.size(), 1);
        QCOMPARE(folder->syncResult().status(), SyncResult::Problem);

        vfs->hydrationFailed();
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        vfs->hydrationDone();
        QCOMPARE(folder->syncResult().status(), SyncResult::Error);
        QVERIFY(!folder->syncResult().errorStrings().isEmpty());
    }

    // Switching virtual files on and off moves the folder between the groups.
    void virtualFilesSwitch()
    {
        // Only the suffix plug-in from the build tree is offered.
        const TestUtils::PluginFolder suffixOnly({pluginFileName("vfs", "suffix") + QStringLiteral(".so")});
        QVERIFY(suffixOnly.isValid());
        RunsFixture f;
        Folder *folder = f.add();
        folder->setVirtualFilesEnabled(true);
        QCOMPARE(folder->vfs().mode(), Vfs::WithSuffix);
        QVERIFY(folder->virtualFilesEnabled());
        QCOMPARE(f.settingsGroupsOf("A__SLASH__B__COLON__C"), QStringList{"FoldersWithPlaceholders"});
        folder->setVfsSwitchPending(true);
        QVERIFY(!folder->virtualFilesEnabled() && !folder->supportsSelectiveSync());
        folder->setVfsSwitchPending(false);
        QVERIFY(folder->setVirtualFilesEnabled(false));
        QCOMPARE(folder->vfs().mode(), Vfs::Off);
        QCOMPARE(f.settingsGroupsOf("A__SLASH__B__COLON__C"), QStringList{"Folders"});
    }

    // A plug-in that does not load, or that cannot start at the folder's
    // place: the folder keeps its virtual-file object, its files and records,
    // its settings group, and goes on syncing.
    void virtualFilesSwitchThatFails_data()
    {
        QTest::addColumn<bool>("loads");
        QTest::newRow("plug-in file that does not load") << false;
        QTest::newRow("plug-in that cannot start here") << true;
    }
    void virtualFilesSwitchThatFails()
    {
        QFETCH(bool, loads);
        QTemporaryDir brokenPlugins;
        std::unique_ptr<TestUtils::PluginFolder> cfapiOnly;
        const QStringList savedPaths = QCoreApplication::libraryPaths();
        if (loads) {
            // The Cloud Files plug-in, on a file system it cannot work on.
            qputenv("HALVIK_CLOUD_FILES_SERVE_READS", "1");
            cfapiOnly = std::make_unique<TestUtils::PluginFolder>(QStringList{pluginFileName("vfs", "cfapi") + QStringLiteral(".so")});
            QVERIFY(cfapiOnly->isValid());
        } else {
            QFile garbage(brokenPlugins.filePath(pluginFileName("vfs", "suffix") + QStringLiteral(".so")));
            QVERIFY(garbage.open(QIODevice::WriteOnly));
            garbage.write("not a library");
            garbage.close();
            QCoreApplication::setLibraryPaths({brokenPlugins.path()});
        }
        RunsFixture f;
        const std::string posixLocal = QFile::encodeName(QDir::cleanPath(QFileInfo(f.local).canonicalFilePath())).toStdString();
        platform::setFileSystemNameOverride(posixLocal, u"FAT32");
        Folder *folder = f.add();
        QVERIFY(f.run(folder));
        const Vfs *before = &folder->vfs();

        QVERIFY(!folder->setVirtualFilesEnabled(true));
        platform::setFileSystemNameOverride(posixLocal, std::u16string());
        qunsetenv("HALVIK_CLOUD_FILES_SERVE_READS");
        QCoreApplication::setLibraryPaths(savedPaths);

        QCOMPARE(&folder->vfs(), before);
        QCOMPARE(folder->vfs().mode(), Vfs::Off);
        QCOMPARE(folder->definition().virtualFilesMode, Vfs::Off);
        QVERIFY(!folder->virtualFilesEnabled());
        QCOMPARE(f.settingsGroupsOf("A__SLASH__B__COLON__C"), QStringList{"Folders"});
        QVERIFY(folder->syncResult().status() != SyncResult::SetupError);
        QVERIFY(folder->canSync());
        SyncJournalFileRecord record;
        QVERIFY(folder->journalDb()->getFileRecord(QByteArray("hello.txt"), &record) && record.isValid());
        QVERIFY(QFile::exists(f.local + "hello.txt"));
        f.model.putFile(SyncTest::user, QStringLiteral("after.txt"), "after", 0);
        QVERIFY(f.run(folder));
        QCOMPARE(folder->syncResult().status(), SyncResult::Success);
        QVERIFY(QFile::exists(f.local + "after.txt"));
    }
};

HALVIK_TEST_MAIN(TestFolderSyncRuns)
#include "test_folder_sync_runs.moc"
