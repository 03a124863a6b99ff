/*
 * Keeps one local directory in step with one remote path and decides when a run happens and how
 * much of the local side it reads. Watcher reports, a changed ETag and the self timer put the
 * folder into the folder manager's queue; startSync prepares the engine and queues its start, and
 * the engine's signals then lead through slotSyncStarted and slotItemCompleted to
 * slotSyncFinished. These steps share _syncResult, which a run fills and syncResult() shows to the
 * outside, and the local discovery tracker, which gathers the paths the next run has to look at.
 * The journal is opened in startVfs, once the virtual-file object runs, and is closed before that
 * object stops.
 */
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/folders/folderquestions.h"
#include "gui/folders/folderrunrules.h"
#include "gui/folders/folderwatcher.h"
#include "gui/folders/syncrunfilelog.h"

#include "common/filesystembase.h"
#include "common/plugin.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "libsync/config/configfile.h"
#include "libsync/config/filesystem.h"
#include "libsync/config/logger.h"
#include "libsync/config/theme.h"
#include "libsync/discovery/localdiscoveryoptions.h"
#include "libsync/discovery/localdiscoverytracker.h"
#include "libsync/engine/syncengine.h"
#include "libsync/engine/syncfilestatustracker.h"
#include "libsync/managed/managedtransfertuning.h"
#include "libsync/network/networkjobs.h"
#include "libsync/propagation/owntemporaryfiles.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QSslSocket>

#include <mutex>

Q_LOGGING_CATEGORY(lcFolder, "brimvale.gui.folder", QtInfoMsg)

namespace FRW {

namespace {
// Key in the journal under which correctPlaceholderFiles notes that the conversion was done.
constexpr char placeholdersCorrectedC[] = "placeholders_corrected";
// saveToSettings writes to one of these groups and removeFromSettings clears the alias from all of
// them. A group that is written but not listed here would keep an old entry of the folder.
const char *const folderGroups[] = {"Folders", "Multifolders", "FoldersWithPlaceholders"};
}

// The order of the steps matters. The first status is set before checkLocalPath, which may replace
// it with SetupError; the engine is built from the account, the journal and _vfs; and the virtual
// files start last, when the engine's signals are connected. The folder takes over the ownership
// of vfs.
Folder::Folder(const FolderDefinition &definition, AccountStatePtr accountState, std::unique_ptr<Vfs> vfs, QObject *parent)
    : QObject(parent)
    , _accountState(std::move(accountState))
    , _definition(definition)
    , _journal(definition.absoluteJournalPath())
    , _fileLog(std::make_unique<SyncRunFileLog>())
    , _vfs(vfs.release())
{
    _timeSinceLastSyncDone.start();
    _timeSinceLastSyncStart.start();
    _syncResult.setStatus(_definition.paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    const bool pathOk = checkLocalPath();
    _syncResult.setFolder(_definition.alias);

    _engine = std::make_unique<SyncEngine>(_accountState->account(), path(), buildSyncOptions(), remotePath(), &_journal);
    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);
    ConfigFile::setupDefaultExcludeFilePaths(_engine->excludedFiles());
    // Not fatal here: startSync reads the lists again and ends the run with an error if that
    // fails.
    if (!reloadExcludeLists()) {
        qCWarning(lcFolder) << "Could not read system exclude file";
    }

    connect(_accountState.data(), &AccountState::termsOfServiceChanged, this,
        [this] { setSyncPaused(_accountState->state() == AccountState::NeedToSignTermsOfService); });
    // canSync() depends on the connection, so a change of the one is passed on as a possible
    // change of the other.
    connect(_accountState.data(), &AccountState::isConnectedChanged, this, &Folder::canSyncChanged);
    SyncEngine *engine = _engine.get();
    connect(engine, &SyncEngine::rootEtag, this, &Folder::etagRetrievedFromSyncEngine);
    connect(engine, &SyncEngine::rootFileIdReceived, this, &Folder::rootFileIdReceivedFromSyncEngine);
    // Start and finish are queued: their slots run from the event loop, after the engine has
    // returned from its own emit. The signals in between, such as itemCompleted, are not queued by
    // request, so their slots work while the engine is still in the middle of its step.
    connect(engine, &SyncEngine::started, this, &Folder::slotSyncStarted, Qt::QueuedConnection);
    connect(engine, &SyncEngine::finished, this, &Folder::slotSyncFinished, Qt::QueuedConnection);
    connect(engine, &SyncEngine::aboutToRemoveAllFiles, this, &Folder::slotAboutToRemoveAllFiles);
    connect(engine, &SyncEngine::transmissionProgress, this, &Folder::slotTransmissionProgress);
    connect(engine, &SyncEngine::itemCompleted, this, &Folder::slotItemCompleted);
    connect(engine, &SyncEngine::newBigFolder, this, &Folder::slotNewBigFolderDiscovered);
    connect(engine, &SyncEngine::existingFolderNowBig, this, &Folder::slotExistingFolderNowBig);
    // The folder manager may be null, here and further down. The folder then lacks the queue:
    // slotScheduleThisFolder does nothing and an ETag job is started directly.
    if (auto *folderMan = FolderMan::instance()) {
        connect(engine, &SyncEngine::seenLockedFile, folderMan, &FolderMan::slotSyncOnceFileUnlocks);
    }
    connect(engine, &SyncEngine::aboutToPropagate, this, &Folder::slotLogPropagationStart);
    connect(engine, &SyncEngine::syncError, this, &Folder::slotSyncError);
    connect(engine, &SyncEngine::addErrorToGui, this, &Folder::slotAddErrorToGui);

    // Starting a running single-shot timer begins its interval again, so a burst of changes leads
    // to one run after the last of them.
    _scheduleSelfTimer.setSingleShot(true);
    // The pause has to equal both minimum ages. With a shorter pause the run would meet the
    // changed file while it still counts as too young. The build stops when one of the three
    // values is changed alone.
    static_assert(selfSchedulePause.count() == SyncEngine::minimumFileAgeForUpload);
    static_assert(selfSchedulePause.count() == FileSystem::minimumFileAgeMsecs);
    // Never early (a coarse timer may fire 5 % early): the run after a change
    // starts once the changed file is old enough for its upload.
    _scheduleSelfTimer.setTimerType(Qt::PreciseTimer);
    _scheduleSelfTimer.setInterval(selfSchedulePause);
    connect(&_scheduleSelfTimer, &QTimer::timeout, this, [this] {
        slotScheduleThisFolder();
        // Not queued (the folder cannot sync now, or waits out its failures):
        // the change no longer shows as on its way.
        if (!isBusy() && _syncResult.status() != SyncResult::NotYetStarted) {
            emit syncStateChange();
        }
    });
    _untrackedChangesScanTimer.setInterval(untrackedChangesScanInterval);
    connect(&_untrackedChangesScanTimer, &QTimer::timeout, this, [this] {
        // The timer runs while the watcher is unreliable, so the paths gathered by the tracker may
        // be incomplete and the whole tree has to be read.
        slotNextSyncFullLocalDiscovery();
        slotScheduleThisFolder();
    });
    connect(ProgressDispatcher::instance(), &ProgressDispatcher::folderConflicts, this, &Folder::slotFolderConflicts);

    _localDiscoveryTracker = std::make_unique<LocalDiscoveryTracker>();
    // Unlike slotSyncFinished this connection is not queued, so the tracker has dealt with the end
    // of the run before the folder decides what comes next.
    connect(engine, &SyncEngine::finished, _localDiscoveryTracker.get(), &LocalDiscoveryTracker::slotSyncFinished);
    connect(engine, &SyncEngine::itemCompleted, _localDiscoveryTracker.get(), &LocalDiscoveryTracker::slotItemCompleted);

    Account *account = _accountState->account().data();
    connect(account, &Account::capabilitiesChanged, this, &Folder::slotCapabilitiesChanged);
    connect(account, &Account::managedClientBackgroundTransferPermissionChanged, this, &Folder::scheduleThisFolderSoon);
    connect(account, &Account::wantsFoldersSynced, this, [this] {
        _engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::FilesystemOnly);
        QMetaObject::invokeMethod(_engine.get(), "startSync", Qt::QueuedConnection);
    });

    // Moves a folder from suffix files to the WindowsCfApi mode, if that plugin is there and
    // loads. The suffix placeholders are wiped through the old object, which knows them, before
    // the new object takes its place. If the plugin is missing or does not load, the folder keeps
    // its suffix mode.
    if (_definition.virtualFilesMode == Vfs::WithSuffix && _definition.vfsUpgradePending) {
        if (isVfsPluginAvailable(Vfs::WindowsCfApi)) {
            if (auto cfapi = createVfsFromPlugin(Vfs::WindowsCfApi)) {
                SyncEngine::wipeVirtualFiles(path(), _journal, *_vfs);
                _vfs.reset(cfapi.release());
                _definition.virtualFilesMode = Vfs::WindowsCfApi;
            }
        }
        saveToSettings();
    }

    // With an unusable directory neither the virtual files start nor the journal opens, as
    // startVfs does both. The SetupError left by checkLocalPath makes canSync() answer false.
    if (pathOk) {
        startVfs();
    }
}

Folder::~Folder()
{
    // The answer's callback holds only a guarded pointer to the folder, so an answer that still
    // comes after this finds no folder and does nothing.
    if (_removeAllFilesQuestion) {
        _removeAllFilesQuestion->deleteLater();
    }
    // The engine uses the journal and the virtual-file object: it goes first.
    _engine.reset();
    // With virtual files the journal lies beneath the folder's mount: it
    // closes while the mount still serves it. Closed after the mount went,
    // its last writes failed and the write-ahead log stayed behind, an
    // unclean close that costs the next start a consistency check.
    _journal.close();
    // Null after wipeForRemoval, which has stopped and released the object already.
    if (_vfs) {
        _vfs->stop();
    }
}

// ---- identity and paths ----

QString Folder::cleanPath() const
{
    QString cleaned = QDir::cleanPath(_canonicalLocalPath);
    // QDir::cleanPath keeps the slash of a drive root. "C:/" has three characters and becomes
    // "C:", so here too the result ends without a slash, and relativePathFromLocalPath can skip
    // size() + 1 characters.
    if (cleaned.size() == 3 && cleaned.endsWith(QLatin1String(":/"))) {
        cleaned.chop(1);
    }
    return cleaned;
}

QString Folder::remotePathTrailingSlash() const
{
    return Utility::trailingSlashPath(remotePath());
}

QUrl Folder::remoteUrl() const
{
    return Utility::concatUrlPath(_accountState->account()->davUrl(), remotePath());
}

QString Folder::filePath(const QString &fileName) const
{
    // On Windows a colon in second place reads as a drive, and QDir::filePath returns a name it
    // takes for absolute unchanged. Joined by hand, a name such as "a:b.txt" stays below the
    // folder.
    if (fileName.size() >= 2 && fileName.at(1) == QLatin1Char(':')) {
        return path() + fileName;
    }
    return QDir(path()).filePath(fileName);
}

QString Folder::shortGuiLocalPath() const
{
    // Shortens the path for display: with "/home/u" as home directory, "/home/u/Files/" becomes
    // "Files". The slash added to the home path keeps "/home/u2/Files" from being cut.
    QString p = _definition.localPath;
    const QString home = QDir::homePath() + QLatin1Char('/');
    if (p.startsWith(home)) {
        p = p.mid(home.size());
    }
    // The size test keeps a lone "/" from becoming an empty text.
    if (p.size() > 1 && p.endsWith(QLatin1Char('/'))) {
        p.chop(1);
    }
    return QDir::toNativeSeparators(p);
}

QString Folder::shortGuiRemotePathOrAppName() const
{
    // The server root has no name of its own, so the program's name stands in for it. "/Photos"
    // gives "Photos".
    if (!remotePath().isEmpty() && remotePath() != QLatin1String("/")) {
        QString p = remotePath();
        if (p.startsWith(QLatin1Char('/'))) {
            p.remove(0, 1);
        }
        return p;
    }
    return Theme::instance()->appNameGUI();
}

QString Folder::sidebarDisplayName() const
{
    const QString name = shortGuiRemotePathOrAppName();
    // The account is named only when there is more than one, as two accounts may sync folders of
    // the same name.
    if (AccountManager::instance()->accounts().size() > 1) {
        return QStringLiteral("%1 - %2").arg(name, _accountState->account()->shortcutName());
    }
    return name;
}

bool Folder::hasFileIds(const QList<qint64> &fileIds) const
{
    // The id of the root comes from the engine through rootFileIdReceivedFromSyncEngine and is
    // tested apart from those in the journal. The cast is needed because the journal's query is
    // not const.
    return fileIds.contains(_rootFileId) || const_cast<SyncJournalDb &>(_journal).hasFileIds(fileIds);
}

bool Folder::hasPendingEtagJob() const
{
    // The pointer turns null by itself when the job is deleted, so no handler has to clear it.
    // slotRunEtagJob relies on this to allow the next check.
    return !_requestEtagJob.isNull();
}

RequestEtagJob *Folder::pendingEtagJob() const
{
    return _requestEtagJob.data();
}

// ---- state ----

bool Folder::canSync() const
{
    // Of the results only SetupError blocks a run, and it does so until the status is replaced,
    // for instance by prepareToSync. After an ordinary error the folder may sync again.
    return !syncPaused() && _accountState->isConnected() && _syncResult.status() != SyncResult::SetupError;
}

// An unchanged value returns before anything is saved or signalled. Otherwise the definition, the
// settings and the status change first, so that slots of the three signals already read the new
// state. The value is saved and thus lasts beyond this session.
void Folder::setSyncPaused(bool paused)
{
    if (paused == _definition.paused) {
        return;
    }
    _definition.paused = paused;
    saveToSettings();
    setResultStatus(paused ? SyncResult::Paused : SyncResult::NotYetStarted);
    emit syncPausedChanged(this, paused);
    emit syncStateChange();
    emit canSyncChanged();
}

// The download of a virtual file counts as running too, so startSync refuses while one is going
// on. _vfs is null after wipeForRemoval.
bool Folder::isSyncRunning() const
{
    return _engine->isSyncRunning() || (_vfs && _vfs->isHydrating());
}

bool Folder::isBusy() const
{
    return isSyncRunning();
}

// Drops the errors, counts and first items of the last run. startSync does not do this itself: it
// only sets a new status.
void Folder::prepareToSync()
{
    _syncResult.reset();
    _syncResult.setStatus(SyncResult::NotYetStarted);
}

// Resolves the folder's path and tells whether it can be used. _canonicalLocalPath is filled in
// either case, because cleanPath() and the paths derived from it need a base even when the
// directory is missing.
bool Folder::checkLocalPath()
{
    _canonicalLocalPath = QFileInfo(_definition.localPath).canonicalFilePath();
    // canonicalFilePath() is empty for a missing directory as well as for a broken link; the
    // configured path then serves unchanged.
    if (_canonicalLocalPath.isEmpty()) {
        qCWarning(lcFolder) << "Broken symlink:" << _definition.localPath;
        _canonicalLocalPath = _definition.localPath;
    }
    _canonicalLocalPath = Utility::trailingSlashPath(_canonicalLocalPath);

    const QString local = _definition.localPath;
    if (FileSystem::isDir(local) && FileSystem::isReadable(local)) {
        qCDebug(lcFolder) << "Checked local path ok";
        return true;
    }
    QString error;
    // The questions go from missing to wrong kind to unreadable, so the message names the first
    // thing that stands in the way. If none of them applies, the folder is accepted without an
    // error.
    if (!FileSystem::fileExists(local)) {
        error = tr("Please choose a different location. The folder %1 doesn't exist.").arg(local);
    } else if (!FileSystem::isDir(local)) {
        error = tr("Please choose a different location. %1 isn't a valid folder.").arg(local);
    } else if (!QFileInfo(local).isReadable()) {
        error = tr("Please choose a different location. %1 isn't a readable folder.").arg(local);
    }
    if (error.isEmpty()) {
        return true;
    }
    _syncResult.appendErrorString(error);
    _syncResult.setStatus(SyncResult::SetupError);
    return false;
}

// Takes the folder's traces off this computer. The watcher is disconnected first, so that the
// deletions below are not reported as changes. The unfinished downloads are dropped while the
// journal can still list them, and the journal is closed before its file is removed.
void Folder::wipeForRemoval()
{
    disconnectFolderWatcher();
    slotDiscardDownloadProgress();
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->unregisterFolderPath(alias());
    }
    _journal.close();
    if (!QDir(path()).exists()) {
        qCCritical(lcFolder) << "db files are not going to be deleted, sync folder could not be found at" << path();
        return;
    }
    const QString db = _journal.databaseFilePath();
    if (!QFile::exists(db)) {
        qCWarning(lcFolder) << "statedb is empty, can not remove.";
    } else if (QFile::remove(db)) {
        qCInfo(lcFolder) << "wipe: Removed lodix StateDB " << db;
    } else {
        qCWarning(lcFolder) << "Failed to remove existing lodix StateDB " << db;
    }
    // SQLite keeps these companions next to the database. A "-wal" or "-journal" left behind could
    // be applied to a new database made later under the same name.
    for (const char *suffix : {".ctmp", "-shm", "-wal", "-journal"}) {
        QFile::remove(db + QLatin1String(suffix));
    }
    _vfs->stop();
    _vfs->unregisterFolder();
    // From here on _vfs is null, which isSyncRunning, virtualFilesEnabled and the destructor test
    // for.
    _vfs.reset();
}

// ---- settings ----

void Folder::saveToSettings() const
{
    // Removed from all groups first: the group chosen below follows the folder's present mode, so
    // the last save may have put the alias into another one. Without this the folder would stand
    // in the settings twice.
    removeFromSettings();
    auto settings = _accountState->settings();
    // Unique means that no other folder uses the same local directory.
    bool unique = true;
    if (auto *folderMan = FolderMan::instance()) {
        for (const Folder *other : folderMan->map()) {
            if (other != this && other->cleanPath() == cleanPath()) {
                unique = false;
                break;
            }
        }
    }
    // Virtual files decide first. A folder without them that shares its local directory with
    // another one goes to "Multifolders", unless _saveBackwardsCompatible is set; all the rest go
    // to "Folders".
    QString group;
    if (virtualFilesEnabled() || _saveInFoldersWithPlaceholders) {
        group = QStringLiteral("FoldersWithPlaceholders");
    } else if (_saveBackwardsCompatible || unique) {
        group = QStringLiteral("Folders");
    } else {
        group = QStringLiteral("Multifolders");
    }
    settings->beginGroup(group);
    settings->beginGroup(FolderMan::escapeAlias(_definition.alias));
    FolderDefinition::save(*settings, _definition);
    settings->endGroup();
    settings->endGroup();
    settings->sync();
    qCInfo(lcFolder) << "Saved folder" << _definition.alias << "to settings, status" << settings->status();
}

void Folder::removeFromSettings() const
{
    auto settings = _accountState->settings();
    for (const char *group : folderGroups) {
        settings->beginGroup(QLatin1String(group));
        settings->remove(FolderMan::escapeAlias(_definition.alias));
        settings->endGroup();
    }
}

// ---- runs ----

void Folder::setResultStatus(SyncResult::Status status)
{
    // While errors are silenced an Error is stored as Success; other statuses pass unchanged. Code
    // that sets the status on _syncResult directly goes round this rule.
    _syncResult.setStatus(_silenceErrorsUntilNextSync && status == SyncResult::Error ? SyncResult::Success : status);
}

// Read once per process, so a later change of the setting has no effect until the next start. The
// environment variable wins over the configuration file. Text that is not a number becomes 0,
// which makes a full discovery due practically at once; a negative number switches the periodic
// one off in startSync.
std::chrono::milliseconds Folder::fullLocalDiscoveryInterval()
{
    static std::chrono::milliseconds interval;
    static std::once_flag once;
    std::call_once(once, [] {
        interval = ConfigFile().fullLocalDiscoveryInterval();
        const QByteArray env = qgetenv("FERROW_FULL_LOCAL_DISCOVERY_INTERVAL");
        if (!env.isEmpty()) {
            interval = std::chrono::milliseconds(env.toLongLong());
        }
    });
    return interval;
}

SyncOptions Folder::buildSyncOptions() const
{
    // Later steps win over earlier ones: configuration and server capabilities, then the
    // environment variables, then the managed policy. verifyChunkSizes comes last so that it
    // checks the values that will be used.
    SyncOptions options;
    ConfigFile cfg;
    const auto newFolderLimit = cfg.newBigFolderSizeLimit();
    // Megabytes become bytes: a limit of 500 gives 500,000,000. A limit that is switched off is
    // passed as -1.
    options._newBigFolderSizeLimit = newFolderLimit.first ? newFolderLimit.second * 1000LL * 1000LL : -1;
    options._confirmExternalStorage = cfg.confirmExternalStorage();
    options._moveFilesToTrash = cfg.moveToTrash();
    options._vfs = _vfs;

    const AccountPtr account = _accountState->account();
    const auto &capabilities = account->capabilities();
    const int maxChunkUploads = capabilities.maxConcurrentChunkUploads();
    // A positive number from the server wins. Otherwise it is 20 with HTTP/2, which carries many
    // requests over one connection, and 6 without.
    options._parallelNetworkJobs = maxChunkUploads > 0 ? maxChunkUploads : account->isHttp2Supported() ? 20 : 6;
    options._parallelSmallTransfers = SyncOptions::defaultParallelSmallTransfers;
    options.setMinChunkSize(cfg.minChunkSize());
    // A size given by the server is both the upper bound and the first chunk size. Otherwise the
    // configured size is held between the bounds: with a minimum of 5 MB and a maximum of 50 MB,
    // 100 MB configured gives 50 MB and 1 MB gives 5 MB.
    if (capabilities.maxChunkSize() != 0) {
        options.setMaxChunkSize(capabilities.maxChunkSize());
        options._initialChunkSize = capabilities.maxChunkSize();
    } else {
        options.setMaxChunkSize(cfg.maxChunkSize());
        options._initialChunkSize = std::max(options.minChunkSize(), std::min(cfg.maxChunkSize(), cfg.chunkSize()));
    }
    options.fillFromEnvironmentVariables();

    // The profile is the one whose schedule window is active now, adapted to the quality of the
    // network. As startSync builds the options once per run, a window that opens later takes
    // effect with the next run.
    const QByteArray policy = account->managedClientPolicyPayload();
    const QString profile = ManagedTransferTuning::adaptiveProfile(
        ManagedScheduleEvaluator::activeProfile(FolderRunRules::scheduleWindows(policy), QDateTime::currentDateTime()),
        account->managedClientNetworkQuality());
    FolderRunRules::applyTransferPolicy(options, FolderRunRules::transferPolicy(policy), profile);
    options.verifyChunkSizes();
    return options;
}

bool Folder::reloadExcludeLists()
{
    return _engine->excludedFiles().reloadExcludeFiles();
}

void Folder::setDirtyNetworkLimits()
{
    // Combines three limits for each direction: the user's own, the one from the managed policy,
    // and a share of the measured bandwidth. It is called when a run starts and again by
    // slotTransmissionProgress, because the last of the three moves with the measured average.
    const AccountPtr account = _accountState->account();
    // Turns a limit into bytes: 500 becomes 500,000. A setting below 1 means that the user set no
    // fixed number, which is passed on as 0.
    const auto userLimit = [](AccountNetworkTransferLimitSetting setting, unsigned int limit) -> qint64 {
        return static_cast<int>(setting) >= 1 ? qint64(limit) * 1000 : 0;
    };
    const QJsonObject transfer = FolderRunRules::transferPolicy(account->managedClientPolicyPayload());
    // A missing or negative policy value counts as 0.
    const qint64 policyDown = std::max(0, transfer.value(QLatin1String("downloadLimitKbps")).toInt(0)) * 1000LL;
    const qint64 policyUp = std::max(0, transfer.value(QLatin1String("uploadLimitKbps")).toInt(0)) * 1000LL;
    // A missing percentage counts as 100. There is one measured average for both directions, so
    // upload and download get the same share.
    const qint64 percentage = ManagedTransferTuning::percentageLimit(_averageBandwidth, transfer.value(QLatin1String("bandwidthPercent")).toInt(100));
    const qint64 down = FolderRunRules::networkLimit(userLimit(account->downloadLimitSetting(), account->downloadLimit()), policyDown, percentage);
    const qint64 up = FolderRunRules::networkLimit(userLimit(account->uploadLimitSetting(), account->uploadLimit()), policyUp, percentage);
    _engine->setNetworkLimits(static_cast<int>(up), static_cast<int>(down));
}

bool Folder::filesystemPermissionsReliable() const
{
    // Only the watcher's own test vouches for them; without a watcher nothing has.
    return _folderWatcher && _folderWatcher->canSetPermissions();
}

bool Folder::lastRunWasFullLocalDiscovery() const
{
    // FilesystemOnly is the style in which the whole local tree is read from disk.
    return _engine->lastLocalDiscoveryStyle() == LocalDiscoveryEnums::FilesystemOnly;
}

void Folder::startSync(const QStringList &)
{
    // Has to come first: slotSyncError drops its message while errors are silenced, and the one
    // about the exclude lists below must get through.
    setSilenceErrorsUntilNextSync(false);
    const auto singleItem = _engine->singleItemDiscoveryOptions();
    if (singleItem.discoveryDirectoryItem && !singleItem.discoveryDirectoryItem->isDirectory()
        && singleItem.discoveryDirectoryItem->_type != ItemTypeVirtualDirectory) {
        qCCritical(lcFolder) << "startSync only accepts directory SyncFileItem, not a file.";
    }
    // Tested before the clock, the status, the log file and the options are touched, as those
    // belong to the run that is still going.
    if (isBusy()) {
        qCCritical(lcFolder) << "ERROR lodix is still running and new sync requested.";
        return;
    }
    _timeSinceLastSyncStart.start();
    _syncResult.setStatus(SyncResult::SyncPrepare);
    emit syncStateChange();
    qCInfo(lcFolder) << "*** Start syncing " << remoteUrl().toString() << " -" << Theme::instance()->appNameGUI()
                     << "client version" << Theme::instance()->version();
    _fileLog->start(path());

    // The engine is not started in this case, so no finished signal will come, and
    // slotSyncFinished is queued by hand to close the run. The message is added before that
    // because slotSyncFinished takes a run for failed when it finds an error text.
    if (!reloadExcludeLists()) {
        slotSyncError(tr("Could not read system exclude file"), ErrorCategory::GenericError);
        QMetaObject::invokeMethod(this, "slotSyncFinished", Qt::QueuedConnection, Q_ARG(bool, false));
        return;
    }
    // Limits and options are set anew for each run, as the configuration, the server's
    // capabilities or the policy may have changed since the last one. This also hands the engine
    // the present _vfs after a switch of mode.
    setDirtyNetworkLimits();
    _engine->setSyncOptions(buildSyncOptions());

    const auto interval = fullLocalDiscoveryInterval();
    const bool hasDoneFullLocalDiscovery = _timeSinceLastFullLocalDiscovery.isValid();
    // With an interval of 3,600,000 ms and the last full discovery two hours ago, a full one is
    // due. A negative interval switches this off, but not the full discovery asked for by an
    // invalid timer.
    const bool periodicFullLocalDiscoveryNow = interval.count() >= 0 && _timeSinceLastFullLocalDiscovery.hasExpired(interval.count());
    // Chooses how much of the local tree is read from disk. A single requested item other than the
    // root needs only its own path. With a reliable watcher and a full discovery that is recent
    // enough, only the paths gathered by the tracker are read and the rest comes from the
    // database. In all other cases the whole tree is read, since a change may have gone
    // unreported. The tracker is told which kind of discovery runs.
    if (singleItem.isValid() && singleItem.discoveryPath != QLatin1String("/")) {
        qCInfo(lcFolder) << "Going to sync just one file";
        _engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::DatabaseAndFilesystem, {singleItem.discoveryPath});
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else if (_folderWatcher && _folderWatcher->isReliable() && hasDoneFullLocalDiscovery && !periodicFullLocalDiscoveryNow) {
        qCInfo(lcFolder) << "Allowing local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::DatabaseAndFilesystem, _localDiscoveryTracker->localDiscoveryPaths());
        _localDiscoveryTracker->startSyncPartialDiscovery();
    } else {
        qCInfo(lcFolder) << "Forbidding local discovery to read from the database";
        _engine->setLocalDiscoveryOptions(LocalDiscoveryEnums::FilesystemOnly);
        _localDiscoveryTracker->startSyncFullDiscovery();
    }
    _engine->setIgnoreHiddenFiles(_definition.ignoreHiddenFiles);
    _engine->setFilesystemPermissionsReliable(filesystemPermissionsReliable());
    // Done before the engine's queued start, so that the run already meets placeholders.
    correctPlaceholderFiles();
    // Queued, so syncStarted is sent and this method returns before the engine begins.
    QMetaObject::invokeMethod(_engine.get(), "startSync", Qt::QueuedConnection);
    emit syncStarted();
}

void Folder::slotSyncStarted()
{
    qCInfo(lcFolder) << "#### Propagation start ####################################################";
    _syncResult.setStatus(SyncResult::SyncRunning);
    // The counters belong to one run: slotItemCompleted adds to them and recordRunEvents reports
    // them at the end.
    _uploadedBytes = 0;
    _downloadedBytes = 0;
    _completedItems = 0;
    emit syncStateChange();
}

void Folder::slotLogPropagationStart()
{
    _fileLog->appendLapMarker(QStringLiteral("Propagation starts"));
}

void Folder::slotTransmissionProgress(const ProgressInfo &progress)
{
    const qint64 estimate = progress.totalProgress().speed;
    // Without an estimate the average stays as it is; a zero would pull it down during a pause.
    if (estimate > 0) {
        // Moving average in which the new estimate weighs one quarter: an average of 1000 and an
        // estimate of 2000 give (2000 + 3 * 1000) / 4 = 1250. The first estimate is taken as it
        // is.
        _averageBandwidth = _averageBandwidth > 0 ? (estimate + 3 * _averageBandwidth) / 4 : estimate;
        // Progress may be reported far more often than the limits need to follow, so they are
        // worked out again only when networkLimitsRefreshMs have passed since the last time.
        if (!_networkLimitsRefreshTimer.isValid() || _networkLimitsRefreshTimer.hasExpired(networkLimitsRefreshMs)) {
            _networkLimitsRefreshTimer.start();
            setDirtyNetworkLimits();
        }
    }
    emit progressInfo(progress);
    ProgressDispatcher::instance()->setProgressInfo(alias(), progress);
}

void Folder::slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory errorCategory)
{
    // Items without any change, or with new metadata only, are left out of the result, the
    // counters, the log file and the activity.
    if (item->_instruction == LODIX_INSTRUCTION_NONE || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA) {
        return;
    }
    // The shared item itself is changed, and before anything reads it, so the result, the event,
    // the log file and the listeners all get the silenced form.
    if (_silenceErrorsUntilNextSync && item->_status != SyncFileItem::Success && item->_status != SyncFileItem::NoStatus) {
        item->setDetail(&SyncFileItem::Details::_errorString, QString());
        item->_status = SyncFileItem::SoftError;
    }
    _syncResult.processCompletedItem(item);
    ++_completedItems;
    // Only items that went through count as moved bytes. One with neither direction adds nothing.
    if ((item->_status == SyncFileItem::Success || item->_status == SyncFileItem::NoStatus) && item->_size > 0) {
        if (item->_direction == SyncFileItem::Up) {
            _uploadedBytes += item->_size;
        } else if (item->_direction == SyncFileItem::Down) {
            _downloadedBytes += item->_size;
        }
    }
    const AccountPtr account = _accountState->account();
    // Recorded while errors are silenced as well, since the status set above is still not Success,
    // but then the error text has been cleared.
    if (item->_status != SyncFileItem::NoStatus && item->_status != SyncFileItem::FileIgnored && item->_status != SyncFileItem::Success) {
        account->recordManagedClientEvent(QStringLiteral("transfer.failed"), FolderRunRules::transferFailedEvent(*item));
    }
    if (item->_instruction == LODIX_INSTRUCTION_CONFLICT) {
        account->recordManagedClientEvent(QStringLiteral("sync.conflict"),
            FolderRunRules::conflictEvent(*item, path(), remotePathTrailingSlash()));
    }
    _fileLog->appendItem(*item);
    emit ProgressDispatcher::instance()->itemCompleted(alias(), item, errorCategory);
}

void Folder::slotSyncError(const QString &message, ErrorCategory category)
{
    if (_silenceErrorsUntilNextSync) {
        return;
    }
    // An error text in the result is what makes slotSyncFinished treat the run as failed.
    _syncResult.appendErrorString(message);
    emit ProgressDispatcher::instance()->syncError(alias(), message, category);
}

// Passes the message on without adding it to the result: unlike slotSyncError, it does not turn
// the run into a failed one, and silenced errors do not hold it back.
void Folder::slotAddErrorToGui(SyncFileItem::Status status, const QString &errorMessage, const QString &subject, ErrorCategory category)
{
    emit ProgressDispatcher::instance()->addErrorToGui(alias(), status, errorMessage, subject, category);
}

void Folder::slotFolderConflicts(const QString &folder, const QStringList &conflictPaths)
{
    // The dispatcher serves all folders, so a report about another one is dropped here.
    if (folder != alias()) {
        return;
    }
    // conflictPaths holds old and new conflicts together. With 5 paths, 2 new conflicts and 1
    // known old one, 5 is more than 3 and the old ones become 5 - 2 = 3. The number is only raised
    // here, so a smaller report changes nothing.
    const int newConflicts = _syncResult.numNewConflictItems();
    if (conflictPaths.size() > newConflicts + _syncResult.numOldConflictItems()) {
        _syncResult.setNumOldConflictItems(conflictPaths.size() - newConflicts);
    }
}

// Closes a run: it works out the status, counts failures in a row, decides on a follow-up and
// tells the listeners. It is also queued by startSync when a run ends before the engine was
// started.
void Folder::slotSyncFinished(bool success)
{
    qCInfo(lcFolder) << "Client version" << Theme::instance()->version() << " Qt" << qVersion() << " SSL "
                     << QSslSocket::sslLibraryVersionString();
    // Judged by the error texts and not by success, which is also false for a run that stopped to
    // start again after its discovery.
    const bool syncError = !_syncResult.errorStrings().isEmpty();
    if (syncError) {
        qCWarning(lcFolder) << "SyncEngine finished with ERROR";
    } else {
        qCInfo(lcFolder) << "SyncEngine finished without problem.";
    }
    _fileLog->appendFinishMarker();
    showSyncResultPopup();
    const AnotherSyncNeeded anotherSyncNeeded = _engine->isAnotherSyncNeeded();

    // Set directly and not through setResultStatus, because finalStatus is given the silence flag
    // itself.
    const auto status = FolderRunRules::finalStatus(syncError, _silenceErrorsUntilNextSync, _syncResult.foundFilesNotSynced(), syncPaused());
    _syncResult.setStatus(status);
    if (status == SyncResult::Success || status == SyncResult::Problem) {
        _consecutiveFailingSyncs = 0;
        // Only a successful run that read the whole tree begins the interval again. A partial one
        // leaves the time of the next full discovery as it was.
        if (success && _engine->lastLocalDiscoveryStyle() == LocalDiscoveryEnums::FilesystemOnly) {
            _timeSinceLastFullLocalDiscovery.start();
        }
    } else {
        ++_consecutiveFailingSyncs;
        qCInfo(lcFolder) << "the last" << _consecutiveFailingSyncs << "syncs failed";
    }
    // The run stopped after its discovery only to look again before a
    // deletion on the server: the second look comes at once, not with the
    // retry of a failed run 10 s later (a local delete would wait that long).
    const bool restartsAfterDiscovery = anotherSyncNeeded == FollowUpLater && !success && _engine->restartsAfterDiscovery();
    if (!restartsAfterDiscovery) {
        // Before the state is told: a change left for the next run shows as
        // waiting, never for a moment as synced.
        askFollowUp(anotherSyncNeeded == FollowUpNow);
    }
    emit syncStateChange();
    QTimer::singleShot(finishedSignalDelayMs, this, &Folder::slotEmitFinishedDelayed);

    // Set before recordRunEvents, which sends the duration of this run.
    _lastSyncDuration = _timeSinceLastSyncStart.elapsed();
    _timeSinceLastSyncDone.start();
    _hasFinishedRun = true;
    recordRunEvents();

    // Goes to the queue directly, without the pause of the self timer.
    if (restartsAfterDiscovery) {
        qCInfo(lcFolder) << "the run restarts after its discovery";
        slotScheduleThisFolder();
    }
}

// Starts the self timer if the finished run left work behind, either because the engine asked for
// another run or because files were still being written.
void Folder::askFollowUp(bool runAskedForNow)
{
    if (runAskedForNow) {
        ++_consecutiveFollowUpSyncs;
        qCInfo(lcFolder) << "another sync was requested by the finished sync, this has" << "happened" << _consecutiveFollowUpSyncs << "times";
        // Follow-ups in a row are counted, and beyond maxImmediateFollowUps the engine's wish no
        // longer starts the timer. Otherwise a run that asks for another one each time would go on
        // without end. A run that ends without asking sets the count back to 0.
        if (_consecutiveFollowUpSyncs <= maxImmediateFollowUps) {
            _scheduleSelfTimer.start();
            return;
        }
    } else {
        _consecutiveFollowUpSyncs = 0;
    }
    // A file left because it was still being written is a known change: it
    // goes up once it settled, however many runs came before.
    if (_syncResult.numItemsStillChanging() > 0) {
        qCInfo(lcFolder) << _syncResult.numItemsStillChanging() << "files were still being written: a run follows once they settled";
        _scheduleSelfTimer.start();
    }
}

// Sends two events for each finished run: a summary with duration, items and bytes, and the state
// of the folder. It needs the final status and _lastSyncDuration, so it comes after both are set.
void Folder::recordRunEvents()
{
    const AccountPtr account = _accountState->account();
    const QString status = _syncResult.statusString();
    account->recordManagedClientEvent(QStringLiteral("sync.cycleSummary"),
        FolderRunRules::cycleSummaryEvent(_lastSyncDuration, _completedItems, _uploadedBytes, _downloadedBytes, status));
    // Stays empty unless this run ended as Success; a run with problems gives no time of success.
    const QString lastSuccess = _syncResult.status() == SyncResult::Success
        ? QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)
        : QString();
    account->recordManagedClientEvent(QStringLiteral("sync.folderStatus"),
        FolderRunRules::folderStatusEvent(status, _syncResult.numErrorItems(), lastSuccess));
}

void Folder::slotEmitFinishedDelayed()
{
    // Comes finishedSignalDelayMs after syncStateChange, so listeners of syncFinished hear of the
    // end later than those of the state.
    emit syncFinished(_syncResult);
    const auto status = _syncResult.status();
    // A run that changed something checks the root's ETag again, which may lead to another run. A
    // run that changed nothing asks nothing, so the chain of run, check and run ends there.
    if ((status == SyncResult::Success || status == SyncResult::Problem)
        && (_syncResult.firstItemDeleted() || _syncResult.firstItemNew() || _syncResult.firstItemUpdated()
            || _syncResult.firstNewConflictItem() || _syncResult.firstItemRenamed())) {
        slotRunEtagJob();
    }
}

void Folder::showSyncResultPopup()
{
    const QString title = tr("Sync Activity");
    if (_syncResult.firstNewConflictItem() && _syncResult.numNewConflictItems() > 0) {
        const int n = _syncResult.numNewConflictItems();
        const QString file = QDir::toNativeSeparators(_syncResult.firstNewConflictItem()->destination());
        // The first file is named and the others are counted: with 3 conflicts the message speaks
        // of 2 other files. A single conflict has a text of its own.
        Logger::instance()->postGuiLog(title, n == 1 ? tr("%1 has a sync conflict. Please check the conflict file!").arg(file)
                                                     : tr("%1 has and %n other file(s) have sync conflicts.", "", n - 1).arg(file));
    }
    // Tested apart from the conflicts, so one run may post both messages.
    if (_syncResult.numErrorItems() > 0 && _syncResult.firstItemError()) {
        const int n = _syncResult.numErrorItems();
        const QString file = QDir::toNativeSeparators(_syncResult.firstItemError()->_file);
        Logger::instance()->postGuiLog(title, n == 1
                ? tr("%1 could not be synced due to an error. See the log for details.").arg(file)
                : tr("%1 and %n other file(s) could not be synced due to errors. See the log for details.", "", n - 1).arg(file));
    }
    qCInfo(lcFolder) << "Folder" << _syncResult.folder() << "sync result: " << _syncResult.status();
}

void Folder::slotTerminateSync()
{
    qCInfo(lcFolder) << "folder " << alias() << " Terminating!";
    // Only a run of the engine is ended here. A virtual file's download, for which isBusy() is
    // true as well, goes on.
    if (_engine->isSyncRunning()) {
        _engine->abort();
        // The finished signal is queued, so slotSyncFinished comes after this line and replaces
        // the status with the final one.
        setResultStatus(SyncResult::SyncAbortRequested);
    }
}

// The direction is the way the deletion would travel: Down means that the files are gone on the
// server and would be deleted here. Text and keep button have to match it, since keeping the files
// then means uploading them again.
FolderQuestions::RemoveAllFiles Folder::removeAllFilesQuestion(SyncFileItem::Direction direction, const QString &shortGuiLocalPath)
{
    const QString text = direction == SyncFileItem::Down
        ? tr("A large number of files in the server have been deleted.\nPlease confirm if you'd like to proceed with these deletions.\n"
             "Alternatively, you can restore all deleted files by uploading from '%1' folder to the server.")
        : tr("A large number of files in your local '%1' folder have been deleted.\nPlease confirm if you'd like to proceed with these "
             "deletions.\nAlternatively, you can restore all deleted files by downloading them from the server.");
    FolderQuestions::RemoveAllFiles question;
    question.title = tr("Remove all files?");
    question.text = text.arg(shortGuiLocalPath);
    question.proceedLabel = tr("Proceed with Deletion");
    question.keepLabel = direction == SyncFileItem::Down ? tr("Restore Files to Server") : tr("Restore Files from Server");
    return question;
}

// The engine hands over a callback and goes by its answer: true keeps the files and cancels the
// run, false lets the deletions go ahead.
void Folder::slotAboutToRemoveAllFiles(SyncFileItem::Direction direction, std::function<void(bool)> callback)
{
    auto *questions = FolderQuestions::instance();
    if (!questions) {
        // Nobody to ask: the run is cancelled, nothing is deleted unasked.
        callback(true);
        return;
    }
    const bool oldPaused = syncPaused();
    // Paused while the question is open, so canSync() is false until the user has answered. The
    // answer puts back the state from before, so a folder the user had paused stays paused.
    setSyncPaused(true);
    // The answer may come after the folder is gone. The guarded pointer is then null and the
    // callback into the engine is left out, as the engine went with the folder.
    QPointer<Folder> self(this);
    _removeAllFilesQuestion = questions->askRemoveAllFiles(removeAllFilesQuestion(direction, shortGuiLocalPath()), [self, callback, oldPaused](bool keep) {
        if (!self) {
            return;
        }
        callback(keep);
        if (keep) {
            // With an empty file table the next run knows neither side's files, so those missing
            // on one side count as new on the other and are copied instead of deleted. The
            // permissions come first, as the files may have to be written here.
            FileSystem::setFolderMinimumPermissions(self->path());
            self->_journal.clearFileTable();
            // Emptied so that the server's next ETag counts as changed, even when it is the one
            // seen before.
            self->_lastEtag.clear();
            self->slotScheduleThisFolder();
        }
        self->setSyncPaused(oldPaused);
    });
}

bool Folder::addToUndecidedList(const QString &entry)
{
    // Answers false only when the list could not be read. In that case nothing is written, because
    // setSelectiveSyncList replaces the whole list and the entries there would be lost. An entry
    // that is already listed answers true without a second signal.
    bool ok = false;
    QStringList undecided = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, &ok);
    if (!ok) {
        return false;
    }
    if (!undecided.contains(entry)) {
        undecided.append(entry);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, undecided);
        emit newBigFolderDiscovered(entry);
    }
    return true;
}

void Folder::slotNewBigFolderDiscovered(const QString &newFolder, bool isExternal)
{
    // The lists hold folders with a trailing slash; without it the lookups below would miss them.
    const QString entry = Utility::trailingSlashPath(newFolder);
    bool blackOk = false;
    bool whiteOk = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &blackOk);
    const QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &whiteOk);
    // Blacklisted until the user decides, so it is not downloaded in the meantime. A folder
    // already in one of the lists keeps its place. Both lists must have been read, or the folder
    // could be excluded against a choice that was merely unreadable.
    if (blackOk && whiteOk && !blackList.contains(entry) && !whiteList.contains(entry)) {
        blackList.append(entry);
        _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
    }
    if (!addToUndecidedList(entry)) {
        return;
    }
    QString message = isExternal ? tr("A folder from an external storage has been added.\n")
                                 : tr("A new folder larger than %1 MB has been added: %2.\n")
                                       .arg(ConfigFile().newBigFolderSizeLimit().second)
                                       .arg(newFolder);
    message += tr("Please go in the settings to select it if you wish to download it.");
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message);
}

void Folder::slotExistingFolderNowBig(const QString &folderPath)
{
    const QString entry = Utility::trailingSlashPath(folderPath);
    const ConfigFile cfg;
    const bool stopSyncing = cfg.stopSyncingExistingFoldersOverLimit();
    const qint64 limit = cfg.newBigFolderSizeLimit().second;
    bool blackOk = false;
    bool whiteOk = false;
    QStringList blackList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &blackOk);
    QStringList whiteList = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, &whiteOk);
    // Already decided, so there is nothing to tell. Both branches below put the folder into one of
    // the two lists, which makes this test stop the next report about it.
    if (blackList.contains(entry) || whiteList.contains(entry)) {
        return;
    }
    if (blackOk && whiteOk) {
        // The current run began with the folder included. It is ended and another one follows,
        // which works with the new blacklist.
        if (stopSyncing) {
            blackList.append(entry);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, blackList);
            slotTerminateSync();
            scheduleThisFolderSoon();
        } else {
            // The folder goes on syncing; the entry records that its size has been dealt with.
            whiteList.append(entry);
            _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, whiteList);
        }
    }
    if (!addToUndecidedList(entry)) {
        return;
    }
    const QString outcome = stopSyncing ? QStringLiteral("Synchronisation of this folder has been disabled.")
                                        : QStringLiteral("Synchronisation of this folder can be disabled in the settings window.");
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("A folder has surpassed the set folder size limit of %1MB: %2.\n%3").arg(limit).arg(folderPath, outcome));
    emit folderOverSizeLimit(folderPath, limit, stopSyncing);
}

// ---- selective sync and accepted names ----

void Folder::appendPathToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType)
{
    const QString entry = Utility::trailingSlashPath(path);
    bool ok = false;
    QStringList list = _journal.getSelectiveSyncList(listType, &ok);
    // Written back only after a successful read, since the write replaces the whole list.
    // Duplicates are not tested for.
    if (ok) {
        list.append(entry);
        _journal.setSelectiveSyncList(listType, list);
    }
}

void Folder::removePathFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType)
{
    const QString entry = Utility::trailingSlashPath(path);
    bool ok = false;
    QStringList list = _journal.getSelectiveSyncList(listType, &ok);
    // removeAll takes out every copy of the entry, as appendPathToSelectiveSyncList may have added
    // it more than once.
    if (ok) {
        list.removeAll(entry);
        _journal.setSelectiveSyncList(listType, list);
    }
}

// The path leaves the two other lists before it is added here, so it does not stand as excluded
// and allowed, or as still undecided, at the same time.
void Folder::blacklistPath(const QString &path)
{
    removePathFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removePathFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
    appendPathToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
}

// The counterpart of blacklistPath: a decided folder leaves the undecided list here too.
void Folder::whitelistPath(const QString &path)
{
    removePathFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncUndecidedList);
    removePathFromSelectiveSyncList(path, SyncJournalDb::SelectiveSyncBlackList);
    appendPathToSelectiveSyncList(path, SyncJournalDb::SelectiveSyncWhiteList);
}

void Folder::migrateLeadingSlashBlacklistPath(const QString &path)
{
    if (path.startsWith(QLatin1Char('/'))) {
        removePathFromSelectiveSyncList(path.mid(1), SyncJournalDb::SelectiveSyncBlackList);
        blacklistPath(path.mid(1));
    }
}

void Folder::acceptCaseClashConflictFileName(const QString &path)
{
    qCInfo(lcFolder) << "going to delete case clash conflict record" << path;
    // The journal's record of the clash and the file itself both go. The path is relative to the
    // folder; this->path() is spelled out because the parameter hides the method.
    _journal.deleteCaseClashConflictByPathRecord(path);
    qCInfo(lcFolder) << "going to delete" << this->path() + path;
    FileSystem::remove(this->path() + path);
}

void Folder::acceptInvalidFileName(const QString &filePath)
{
    _engine->addAcceptedInvalidFileName(filePath);
}

void Folder::removeLocalE2eFiles()
{
    // Excludes the encrypted folders from syncing: it finds the topmost ones in the journal, adds
    // them to the blacklist, remembers which entries are new and asks for a run at once.
    qCDebug(lcFolder) << "Removing local E2EE files";
    const QDir folderRoot(path());
    QStringList encryptedRoots;
    const bool listed = _journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &record) {
        if (!record.isValid() || !record.isE2eEncrypted() || !record.isDirectory()) {
            return;
        }
        // Walks up towards the folder's root. An encrypted folder above covers this one, so it
        // needs no entry of its own: with "Docs" and "Docs/Private" both encrypted, only "Docs/"
        // is listed.
        QDir dir(path() + record.path());
        while (dir.cdUp() && dir != folderRoot) {
            SyncJournalFileRecord ancestor;
            const QString relative = folderRoot.relativeFilePath(dir.path());
            if (!_journal.getFileRecord(relative, &ancestor)) {
                qCWarning(lcFolder) << "Failed to get file record for" << dir.path();
                // A record that cannot be read does not end the search: the folders further up are
                // still tested. At worst a nested folder gets an entry besides its parent's.
                continue;
            }
            if (ancestor.isValid() && ancestor.isE2eEncrypted()) {
                return;
            }
        }
        encryptedRoots.append(Utility::trailingSlashPath(record.path()));
    });
    if (!listed) {
        qCWarning(lcFolder) << "Could not fetch E2EE folders to blacklist in this folder:" << path();
        return;
    }
    if (encryptedRoots.isEmpty()) {
        qCWarning(lcFolder) << "No E2EE folders found at path" << path();
        return;
    }
    qCInfo(lcFolder) << "About to blacklist: " << encryptedRoots;
    bool ok = false;
    const QStringList existing = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    QSet<QString> excluded(existing.cbegin(), existing.cend());
    QStringList changed;
    for (const QString &entry : std::as_const(encryptedRoots)) {
        // Only entries that were not blacklisted before are noted as changed. A folder the user
        // had excluded earlier is thereby kept out of the second list written below.
        if (!excluded.contains(entry) && !changed.contains(entry)) {
            changed.append(entry);
        }
        excluded.insert(entry);
    }
    // The set joins old and new entries without duplicates but has no order, so the list is sorted
    // to come out the same each time.
    QStringList newList(excluded.cbegin(), excluded.cend());
    newList.sort();
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, newList);
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncE2eFoldersToRemoveFromBlacklist, changed);
    if (changed.isEmpty()) {
        return;
    }
    _journal.setSelectiveSyncList(SyncJournalDb::SelectiveSyncUndecidedList, {});
    // A run already going has started with the old blacklist, so it is ended before the new one is
    // asked for.
    if (isBusy()) {
        slotTerminateSync();
    }
    for (const QString &entry : std::as_const(changed)) {
        // Both sides are marked to be looked at again. Otherwise an unchanged ETag on the server
        // and the local state in the database could let the run pass these folders by.
        _journal.schedulePathForRemoteDiscovery(entry);
        schedulePathForLocalDiscovery(entry);
    }
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->scheduleFolderForImmediateSync(this);
    }
}

// ---- file locks ----

QString Folder::relativePathFromLocalPath(const QString &localPath) const
{
    // Cuts off the root and the slash after it. With the root "/home/u/Files",
    // "/home/u/Files/a/b.odt" gives "a/b.odt"; with the drive root "C:", "C:/b.odt" gives "b.odt".
    // The caller has to pass a path inside the folder, as nothing is tested here.
    return localPath.mid(cleanPath().size() + 1);
}

std::optional<SyncJournalFileRecord> Folder::usableRecord(const QString &localPath)
{
    // A failed query and a file the journal does not know give the same empty result. The callers
    // treat both as nothing to lock or unlock.
    SyncJournalFileRecord record;
    if (_journal.getFileRecord(relativePathFromLocalPath(localPath), &record) && record.isValid()) {
        return record;
    }
    return std::nullopt;
}

// Only marks the placeholders of the files as in sync. No lock is asked of the server here;
// slotLockedFilesFound does that.
void Folder::slotFilesLockImposed(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Lock files detected for office files" << files;
    for (const QString &file : files) {
        if (const auto record = usableRecord(file)) {
            const auto item = SyncFileItem::fromSyncJournalFileRecord(*record);
            _vfs->updatePlaceholderMarkInSync(path() + record->path(), *item);
        }
    }
}

void Folder::slotLockedFilesFound(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Found new lock files" << files;
    for (const QString &file : files) {
        const auto record = usableRecord(file);
        // A lock that is already recorded is left alone, whoever holds it. A file without a record
        // has no known counterpart on the server that could be locked.
        if (!record || record->_lockstate._locked) {
            qCDebug(lcFolder) << "Skipping locking file" << file << "with rec.isValid():" << record.has_value()
                              << "and rec._lockstate._lockOwnerId:" << (record ? record->_lockstate._lockOwnerId : QString())
                              << "and davUser:" << _accountState->account()->davUser();
            continue;
        }
        const QString remoteFilePath = remotePathTrailingSlash() + record->path();
        qCDebug(lcFolder) << "Automatically locking file on server" << remoteFilePath;
        requestLockChange(remoteFilePath, *record, SyncFileItemEnums::LockStatus::LockedItem, SyncFileItemEnums::LockOwnerType::TokenLock);
    }
}

void Folder::slotFilesLockReleased(const QSet<QString> &files)
{
    qCDebug(lcFolder) << "Going to unlock office files" << files;
    const AccountPtr account = _accountState->account();
    for (const QString &file : files) {
        const auto record = usableRecord(file);
        // The placeholder is marked for each known file, whether or not an unlock request follows.
        if (record) {
            const auto item = SyncFileItem::fromSyncJournalFileRecord(*record);
            _vfs->updatePlaceholderMarkInSync(path() + record->path(), *item);
        }
        // Only the user's own lock is given back. Where the server tells lock types apart it must
        // also be a token lock, the kind slotLockedFilesFound asks for, so a lock of another kind
        // stays. Without lock types the owner alone decides.
        const bool mayUnlock = record && record->_lockstate._locked
            && (!account->capabilities().filesLockTypeAvailable()
                || record->_lockstate._lockOwnerType == static_cast<qint64>(SyncFileItemEnums::LockOwnerType::TokenLock))
            && record->_lockstate._lockOwnerId == account->davUser();
        if (!mayUnlock) {
            qCInfo(lcFolder) << "Skipping file" << file << "with rec.isValid():" << record.has_value()
                             << "and rec._lockstate._lockOwnerId:" << (record ? record->_lockstate._lockOwnerId : QString())
                             << "and lock type:" << (record ? record->_lockstate._lockOwnerType : 0) << "and davUser:" << account->davUser();
            continue;
        }
        const QString remoteFilePath = remotePathTrailingSlash() + record->path();
        qCDebug(lcFolder) << "Unlocking an office file" << remoteFilePath;
        // Passes on the type of the recorded lock, so the request names the same kind of lock that
        // is to be released.
        requestLockChange(remoteFilePath, *record, SyncFileItemEnums::LockStatus::UnlockedItem,
            static_cast<SyncFileItemEnums::LockOwnerType>(record->_lockstate._lockOwnerType));
    }
}

void Folder::requestLockChange(const QString &remoteFilePath, const SyncJournalFileRecord &record, SyncFileItemEnums::LockStatus status,
    SyncFileItemEnums::LockOwnerType ownerType)
{
    Account *account = _accountState->account().data();
    const bool locking = status == SyncFileItemEnums::LockStatus::LockedItem;
    // The account's two signals name no file: the first of either ends this request.
    auto connections = std::make_shared<std::pair<QMetaObject::Connection, QMetaObject::Connection>>();
    // Both lambdas have to cut both connections, but the second connection does not exist yet when
    // the first lambda is made. They therefore share one pair, which is freed when both are gone.
    connections->first = connect(account, &Account::lockFileSuccess, this, [this, connections, remoteFilePath, locking] {
        disconnect(connections->first);
        disconnect(connections->second);
        qCDebug(lcFolder) << (locking ? "Locking file succeeded" : "Unlocking an office file succeeded") << remoteFilePath;
        // If a run is already going, startSync logs that and leaves it alone.
        startSync();
    });
    connections->second = connect(account, &Account::lockFileError, this, [connections, remoteFilePath, locking](const QString &message) {
        disconnect(connections->first);
        disconnect(connections->second);
        qCWarning(lcFolder) << (locking ? "Failed to lock a file:" : "Failed to unlock a file:") << remoteFilePath << message;
    });
    // Sent after both connections are made, so that a quick answer finds them in place.
    account->setLockFileState(remoteFilePath, remotePathTrailingSlash(), path(), QString::fromUtf8(record._etag), &_journal, status, ownerType);
}

void Folder::scheduleThisFolderSoon()
{
    // Each call starts the pause afresh, so the run waits until the changes stop coming. The state
    // is signalled only when the folder begins to show as waiting, not for each further file; the
    // comparison before and after the start of the timer finds that moment.
    const bool waited = localChangeWaits();
    _scheduleSelfTimer.start();
    if (!waited && localChangeWaits()) {
        emit syncStateChange();
    }
}

void Folder::slotScheduleThisFolder()
{
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->scheduleFolder(this);
    }
}

void Folder::slotNextSyncFullLocalDiscovery()
{
    // startSync takes an invalid timer to mean that no full discovery has been done, so the next
    // run reads the whole tree, unless it is for a single item. A successful full run makes the
    // timer valid again.
    _timeSinceLastFullLocalDiscovery.invalidate();
}

int Folder::slotDiscardDownloadProgress()
{
    // The empty set names no download to keep. The temporary file belonging to each record is
    // removed with it, so such downloads cannot be resumed. The number of dropped records is
    // returned.
    const auto infos = _journal.getAndDeleteStaleDownloadInfos(QSet<QString>());
    for (const auto &info : infos) {
        removeOwnTemporaryFile(QDir(path()).filePath(info._tmpfile));
    }
    return static_cast<int>(infos.size());
}

int Folder::downloadInfoCount()
{
    return _journal.downloadInfoCount();
}

int Folder::slotWipeErrorBlacklist()
{
    return _journal.wipeErrorBlacklist();
}

int Folder::errorBlackListEntryCount()
{
    return _journal.errorBlackListEntryCount();
}

void Folder::slotHydrationStarts()
{
}

void Folder::slotHydrationDone()
{
    // A finished download says nothing about the last run: it does not hide
    // that run's errors or problems behind a success.
    const auto status = _syncResult.status();
    if (status != SyncResult::Error && status != SyncResult::SetupError && status != SyncResult::Problem) {
        setResultStatus(SyncResult::Success);
    }
    // Sent although no run has ended: listeners of syncFinished are called for finished downloads
    // as well.
    emit syncFinished(_syncResult);
    emit syncStateChange();
}

void Folder::slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName)
{
    setResultStatus(SyncResult::Error);
    const QString message = tr("Virtual file download failed with code \"%1\", status \"%2\" and error message \"%3\"")
                                .arg(errorCode)
                                .arg(statusCode)
                                .arg(errorString);
    // Added directly and not through slotSyncError, so the text is kept even while errors are
    // silenced.
    _syncResult.appendErrorString(message);
    emit virtualFileDownloadFailed(fileName, message);
}

// ---- change detection ----

void Folder::installFolderWatcher()
{
    // A second call does nothing. If the directory is missing the folder stays without a watcher,
    // and startSync then reads the whole tree unless a single item is asked for.
    if (_folderWatcher || !QDir(path()).exists()) {
        return;
    }
    _folderWatcher = std::make_unique<FolderWatcher>(this);
    FolderWatcher *watcher = _folderWatcher.get();
    connect(watcher, &FolderWatcher::pathChanged, this, [this](const QString &p) { slotWatchedPathChanged(p, ChangeReason::Other); });
    connect(watcher, &FolderWatcher::lostChanges, this, &Folder::slotNextSyncFullLocalDiscovery);
    connect(watcher, &FolderWatcher::becameUnreliable, this, &Folder::slotWatcherUnreliable);
    connect(watcher, &FolderWatcher::becameReliable, this, &Folder::slotWatcherReliable);
    // Adds the lock signals if the server already supports file locks. If it tells so only later,
    // the account's capabilitiesChanged signal leads to the same slot.
    slotCapabilitiesChanged();
    // Called after the signals above are connected, so that reports from the watcher's first
    // moments are not lost.
    watcher->init(path());
    // Both tests work with a file in the folder's own root. The result of the second one is what
    // filesystemPermissionsReliable() reads.
    watcher->beginNotificationTest(path() + QLatin1String(".brimvalesync.log"));
    watcher->performSetPermissionsTest(path() + QLatin1String(".brimvalepermissions.log"));
    connect(_engine.get(), &SyncEngine::lockFileDetected, watcher, &FolderWatcher::slotLockFileDetectedExternally);
}

void Folder::slotCapabilitiesChanged()
{
    if (!_folderWatcher) {
        return;
    }
    FolderWatcher *watcher = _folderWatcher.get();
    // This slot runs again with each change of the capabilities. Without UniqueConnection each
    // repetition would add a connection, and one lock would then be handled several times.
    connect(watcher, &FolderWatcher::filesLockImposed, this, &Folder::slotFilesLockImposed, Qt::UniqueConnection);
    if (_accountState->account()->capabilities().filesLockAvailable()) {
        connect(watcher, &FolderWatcher::lockedFilesFound, this, &Folder::slotLockedFilesFound, Qt::UniqueConnection);
        connect(watcher, &FolderWatcher::filesLockReleased, this, &Folder::slotFilesLockReleased, Qt::UniqueConnection);
        watcher->setWatchForFileUnlocking(true);
    }
}

void Folder::disconnectFolderWatcher()
{
    if (!_folderWatcher) {
        return;
    }
    // No receiver is named, so this cuts the lambda from installFolderWatcher and any other
    // listener of pathChanged. The watcher itself stays alive; the folder merely stops hearing it.
    disconnect(_folderWatcher.get(), &FolderWatcher::pathChanged, nullptr, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::lostChanges, this, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::becameUnreliable, this, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::becameReliable, this, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::filesLockReleased, this, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::lockedFilesFound, this, nullptr);
    disconnect(_folderWatcher.get(), &FolderWatcher::filesLockImposed, this, nullptr);
}

bool Folder::isFileExcludedAbsolute(const QString &fullPath) const
{
    return _engine->excludedFiles().isExcluded(fullPath, path(), _definition.ignoreHiddenFiles);
}

bool Folder::isFileExcludedRelative(const QString &relativePath) const
{
    return isFileExcludedAbsolute(path() + relativePath);
}

bool Folder::pathIsIgnored(const QString &filePath) const
{
    if (filePath.isEmpty()) {
        return true;
    }
    if (FileSystem::isFileLocked(filePath, FileSystem::LockMode::SharedRead)) {
        qCInfo(lcFolder) << filePath << "is locked" << "skip syncing it";
        return true;
    }
    // A conflict file counts as a change even when an exclude pattern matches it, so editing or
    // removing one still leads to a run.
    if (isFileExcludedAbsolute(filePath) && !Utility::isConflictFile(filePath)) {
        qCDebug(lcFolder) << "* Ignoring file" << filePath;
        return true;
    }
    return false;
}

// Notes the entries that the virtual-file object made itself, so that noteOwnChange can tell the
// watcher's reports of them from changes by the user.
void Folder::expectOwnEntries(const QStringList &absolutePaths)
{
    // Started once and never reset: only the differences between two readings are used.
    if (!_ownEntriesClock.isValid()) {
        _ownEntriesClock.start();
    }
    const qint64 now = _ownEntriesClock.elapsed();
    // A report that never came (the watcher merges some) is not waited for longer than the engine's own.
    _ownEntriesToCome.removeIf([now](const auto &entry) { return now - entry.value() > TouchedFiles::windowMs; });
    for (const QString &path : absolutePaths) {
        // The path is cleaned because noteOwnChange looks it up as an exact key. A path noted
        // twice keeps the later time.
        _ownEntriesToCome.insert(QDir::cleanPath(path), now);
    }
}

// Tells whether a report stems from the engine or the virtual-file object and not from the user.
// Such a change starts no run.
bool Folder::noteOwnChange(const QString &absolutePath)
{
    bool ownEntry = false;
    // An expected entry excuses one report and is then taken out. A second report for the same
    // path counts as the user's, unless the engine has touched the file itself.
    if (const auto it = _ownEntriesToCome.constFind(absolutePath); it != _ownEntriesToCome.cend()) {
        ownEntry = _ownEntriesClock.elapsed() - *it <= TouchedFiles::windowMs;
        _ownEntriesToCome.erase(it);
    }
    if ((!ownEntry && !_engine->wasFileTouched(absolutePath)) || !absolutePath.startsWith(path())) {
        return false;
    }
    // A user's change right after the engine's still reaches the next run.
    _localDiscoveryTracker->addTouchedPath(absolutePath.mid(path().size()));
    return true;
}

void Folder::slotWatchedPathChanged(QStringView changedPath, ChangeReason reason)
{
    // Decides whether a reported path leads to a run. Paths outside the folder, own changes,
    // ignored files and reports without a real change are dropped in turn; what is left goes to
    // the tracker and starts the self timer.
    const QString absolute = changedPath.toString();
    if (!absolute.startsWith(path())) {
        qCDebug(lcFolder) << "Changed path is not contained in folder, ignoring:" << absolute;
        return;
    }
    if (noteOwnChange(absolute)) {
        qCDebug(lcFolder) << "Changed path was touched by SyncEngine, ignoring:" << absolute;
        return;
    }
    const QString relative = absolute.mid(path().size());
    if (_vfs) {
        if (pathIsIgnored(absolute)) {
            const auto pin = _vfs->pinState(relative);
            // The pin state is written only if it differs and the file still exists, as a report
            // may also be about a deletion.
            if ((!pin || *pin != PinState::Excluded) && FileSystem::fileExists(absolute)) {
                if (!_vfs->setPinState(relative, PinState::Excluded)) {
                    qCWarning(lcFolder) << "Could not set pin state of" << relative << "to excluded";
                }
            }
            return;
        }
        const auto pin = _vfs->pinState(relative);
        // A file that is no longer ignored, for instance after a change of the exclude lists, may
        // still carry the Excluded state. It is set to follow its parent folder again.
        if (pin && *pin == PinState::Excluded && !_vfs->setPinState(relative, PinState::Inherited)) {
            qCWarning(lcFolder) << "Could not switch pin state of" << relative << "from" << *pin << "to inherited";
        }
    }
    // Added before the test for spurious reports below, so the next run looks at the path even if
    // this report starts none.
    _localDiscoveryTracker->addTouchedPath(relative);
    qCInfo(lcFolder) << "Detected changes in paths:" << absolute;
    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relative.toUtf8(), &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relative;
        // After a failed query the file counts as unknown. The empty record skips the test below,
        // so the change leads to a run instead of being dropped.
        record = SyncJournalFileRecord();
    }
    // Size and time still match the journal, so the content has most likely not changed. An UnLock
    // passes this test, because releasing a lock leaves both values the same.
    if (reason != ChangeReason::UnLock && record.isValid() && _vfs
        && !FileSystem::fileChanged(absolute, record._fileSize, record._modtime)) {
        const auto pin = _vfs->pinState(relative);
        if (pin) {
            qCDebug(lcFolder) << "PinState for" << relative << "is" << *pin;
        }
        // A pin that contradicts the record is a wish and not noise: AlwaysLocal on a file that is
        // still virtual asks for its download, OnlineOnly on a full file asks for its space to be
        // freed. A file without a pin, with an unspecified one, or with a placeholder that is not
        // in sync also goes on to a run.
        const bool spurious = pin && *pin != PinState::Unspecified
            && !(*pin == PinState::AlwaysLocal && (record._type == ItemTypeVirtualFile || record._type == ItemTypeVirtualFileDownload))
            && !(*pin == PinState::OnlineOnly && (record._type == ItemTypeFile || record._type == ItemTypeVirtualFileDehydration))
            && _vfs->isPlaceHolderInSync(absolute);
        if (spurious) {
            qCInfo(lcFolder) << "Ignoring spurious notification for file" << relative;
            return;
        }
    }
    warnOnNewExcludedItem(record, relative);
    emit watchedFileChangedExternally(absolute);
    scheduleThisFolderSoon();
}

void Folder::warnOnNewExcludedItem(const SyncJournalFileRecord &record, QStringView relative)
{
    // Only an item without a record can be new; one the journal knows needs no warning.
    if (record.isValid()) {
        return;
    }
    const QString absolute = path() + relative.toString();
    const QFileInfo info(absolute);
    // The item may be gone again by the time its report is handled.
    if (!info.exists()) {
        return;
    }
    bool ok = false;
    const auto excluded = _journal.getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
    // Entries in the list end with a slash, so "Old" is looked up as "Old/". The same lookup
    // serves for a file that now bears the name of an excluded folder.
    if (!ok || !excluded.contains(relative.toString() + QLatin1Char('/'))) {
        return;
    }
    const QString message = info.isDir()
        ? tr("The folder %1 was created but was excluded from synchronization previously. Data inside it will not be synchronized.")
        : tr("The file %1 was created but was excluded from synchronization previously. It will not be synchronized.");
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(), message.arg(info.filePath()));
}

void Folder::slotWatcherUnreliable(const QString &message)
{
    qCWarning(lcFolder) << "Folder watcher for" << path() << "became unreliable:" << message;
    const auto seconds = std::chrono::seconds(untrackedChangesScanInterval).count();
    Logger::instance()->postGuiLog(Theme::instance()->appNameGUI(),
        tr("Changes in synchronized folders could not be tracked reliably.\n\nThis means that the synchronization client might "
           "not upload local changes immediately and will instead only scan for local changes and upload them occasionally "
           "(every %1 seconds).\n\n%2")
            .arg(seconds)
            .arg(message));
    // Until the watcher is made anew (the next start), the folder's state
    // says so and a scan finds what the watcher misses.
    _untrackedChangesWarning = tr("Changes in this folder could not be tracked reliably: local changes are looked for every %1 seconds.")
                                   .arg(seconds);
    _untrackedChangesScanTimer.start();
    emit syncStateChange();
}

void Folder::slotWatcherReliable()
{
    qCInfo(lcFolder) << "Folder watcher for" << path() << "received its test notification late: it is reliable";
    _untrackedChangesWarning.clear();
    _untrackedChangesScanTimer.stop();
    // What happened while the warning stood may have been missed.
    slotNextSyncFullLocalDiscovery();
    emit syncStateChange();
}

SyncResult Folder::syncResult() const
{
    // Works on a copy: the warning and the waiting state are laid over it for the caller, while
    // _syncResult keeps what the last run gave. After a successful run with the self timer going,
    // the caller thus sees NotYetStarted.
    SyncResult result = _syncResult;
    result.setUntrackedChangesWarning(_untrackedChangesWarning);
    if (localChangeWaits()) {
        result.setStatus(SyncResult::NotYetStarted);
    }
    return result;
}

bool Folder::localChangeWaits() const
{
    // During a run its own status is shown, and a folder that is paused or offline has no run to
    // wait for.
    if (isBusy() || !canSync()) {
        return false;
    }
    // Queued while the last run still went, the folder ends that run with
    // its result: the queued run is still to come.
    const FolderMan *folderMan = FolderMan::instance();
    // A waiting change shows either in the running self timer or, after that has fired, in the
    // manager's queue. The cast is needed because the queue holds non-const pointers; the folder
    // is only searched for.
    const bool queued = folderMan && folderMan->scheduleQueue().contains(const_cast<Folder *>(this));
    if (!_scheduleSelfTimer.isActive() && !queued) {
        return false;
    }
    // What the last run left for the user (a conflict, a failed item, an
    // error) stays shown until a run gets past it.
    const auto status = _syncResult.status();
    // Waiting replaces only a Success, or a Problem that leaves nothing open. With one failed
    // item, for instance, the Problem stays visible although a run is queued.
    return (status == SyncResult::Success || status == SyncResult::Problem) && !_syncResult.hasUnresolvedConflicts()
        && _syncResult.numErrorItems() == 0 && _untrackedChangesWarning.isEmpty();
}

void Folder::schedulePathForLocalDiscovery(const QString &relativePath)
{
    _localDiscoveryTracker->addTouchedPath(relativePath);
}

void Folder::slotRunEtagJob()
{
    qCInfo(lcFolder) << "Trying to check" << remoteUrl().toString() << "for changes via ETag check. (time since last sync:"
                     << (_timeSinceLastSyncDone.elapsed() / 1000) << "s)";
    // One check at a time: the answer to the pending one will do. The pointer becomes null when
    // that job is deleted.
    if (_requestEtagJob) {
        qCInfo(lcFolder) << remoteUrl().toString() << "has ETag job queued, not trying to sync";
        return;
    }
    if (!canSync()) {
        qCInfo(lcFolder) << "Not syncing.  :" << remoteUrl().toString() << _definition.paused
                         << AccountState::stateString(_accountState->state());
        return;
    }
    auto *job = new RequestEtagJob(_accountState->account(), remotePath(), this);
    job->setTimeout(etagJobTimeoutMs);
    connect(job, &RequestEtagJob::etagRetrieved, this, &Folder::etagRetrieved);
    // Noted before the job is handed over, so a second call finds it pending even while it waits
    // in the manager's queue.
    _requestEtagJob = job;
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->slotScheduleETagJob(alias(), job);
    } else {
        job->start();
    }
}

void Folder::etagRetrieved(const QByteArray &etag, const QDateTime &time)
{
    if (auto *folderMan = FolderMan::instance()) {
        folderMan->setSyncEnabled(true);
    }
    // An equal ETag means that nothing below the root has changed on the server, so no run is
    // needed. _lastEtag is empty at the start, so the first answer leads to one.
    if (_lastEtag != etag) {
        qCInfo(lcFolder) << "Compare etag with previous etag: last:" << _lastEtag << ", received:" << etag << "-> CHANGED";
        _lastEtag = etag;
        slotScheduleThisFolder();
    }
    _accountState->tagLastSuccessfulETagRequest(time);
}

void Folder::etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time)
{
    qCInfo(lcFolder) << "Root etag from during sync:" << etag;
    _accountState->tagLastSuccessfulETagRequest(time);
    // Kept without asking for a run: the one under way already works on this state, and the next
    // check that brings the same ETag starts none.
    _lastEtag = etag;
}

void Folder::rootFileIdReceivedFromSyncEngine(qint64 fileId)
{
    qCDebug(lcFolder) << "retrieved root fileId=" << fileId;
    _rootFileId = fileId;
}

// ---- virtual files ----

void Folder::startVfs()
{
    // If the mode cannot work at this path, the folder ends in SetupError, with neither the
    // virtual files started nor the journal opened.
    const auto available = Vfs::checkAvailability(path(), _vfs->mode());
    if (!available) {
        _syncResult.appendErrorString(available.error());
        _syncResult.setStatus(SyncResult::SetupError);
        return;
    }
    qCDebug(lcFolder) << "Display name for VFS folder will be:" << sidebarDisplayName();
    VfsSetupParams params;
    params.localPath = path();
    params.displayName = sidebarDisplayName();
    params.alias = alias();
    params.navigationPaneClsid = _definition.navigationPaneClsid.toString(QUuid::WithBraces);
    params.remotePath = remotePathTrailingSlash();
    params.account = _accountState->account();
    params.journal = &_journal;
    params.providerName = Theme::instance()->appNameGUI();
    params.providerVersion = Theme::instance()->version();
    params.moreThanOneAccount = AccountManager::instance()->accounts().size() > 1;

    // Connected before start(), so that signals sent during the start already arrive.
    connect(_vfs.data(), &Vfs::beginHydrating, this, &Folder::slotHydrationStarts);
    connect(_vfs.data(), &Vfs::doneHydrating, this, &Folder::slotHydrationDone);
    connect(_vfs.data(), &Vfs::failureHydrating, this, &Folder::slotHydrationFailed);
    // Each report of them would otherwise cost several file-system calls through the
    // mount and schedule a run that finds nothing to do.
    connect(_vfs.data(), &Vfs::ownEntriesCreated, this, &Folder::expectOwnEntries);
    connect(_engine->syncFileStatusTracker(), &SyncFileStatusTracker::fileStatusChanged, _vfs.data(), &Vfs::fileStatusChanged);
    _vfs->start(params);

    const QString db = _journal.databaseFilePath();
    // SQLite writes to all three files, and it creates and deletes the companions, for which the
    // directory must be writable too. Both are put right before the journal is opened.
    for (const QString &file : {db, QString(db + QLatin1String("-wal")), QString(db + QLatin1String("-shm"))}) {
        FileSystem::setFileReadOnly(file, false);
    }
    FileSystem::setFolderPermissions(path(), FileSystem::FolderPermissions::ReadWrite);
    // Opened only after start(), as the journal lies beneath the mount when the folder has one.
    // The destructor keeps the reverse order.
    _journal.open();
    // SQLite makes its companions again with every open: they are never synced.
    _vfs->fileStatusChanged(db + QLatin1String("-wal"), SyncFileStatus(SyncFileStatus::StatusExcluded));
    _vfs->fileStatusChanged(db + QLatin1String("-shm"), SyncFileStatus(SyncFileStatus::StatusExcluded));
}

bool Folder::virtualFilesEnabled() const
{
    // While a switch is pending the answer is false whatever mode the definition names.
    return _definition.virtualFilesMode != Vfs::Off && !_vfsOnOffPending && _vfs;
}

bool Folder::supportsSelectiveSync() const
{
    // Not simply the opposite of virtualFilesEnabled(): while a switch is pending both answer
    // false.
    return !virtualFilesEnabled() && !_vfsOnOffPending;
}

bool Folder::setVirtualFilesEnabled(bool enabled)
{
    // Answers whether the folder ends up in the wanted state. On failure it keeps its old object
    // and its old mode.
    Vfs::Mode newMode = _definition.virtualFilesMode;
    if (!enabled) {
        newMode = Vfs::Off;
    } else if (newMode == Vfs::Off) {
        newMode = bestAvailableVfsMode();
    }
    if (newMode == _definition.virtualFilesMode) {
        // Nothing to switch. Switching off a folder that is Off gives false == false, which is
        // true. Switching on where Off is the best mode available gives false == true, which is
        // false: the wish could not be met.
        return (newMode != Vfs::Off) == enabled;
    }
    // The new object must load and be able to start here before anything of
    // the old one is wiped: otherwise the folder goes on as it was.
    const auto available = Vfs::checkAvailability(path(), newMode);
    if (!available) {
        qCWarning(lcFolder) << "Virtual files" << Vfs::modeToString(newMode) << "cannot start for" << alias() << available.error();
        return false;
    }
    std::unique_ptr<Vfs> replacement = createVfsFromPlugin(newMode);
    if (!replacement) {
        qCWarning(lcFolder) << "Could not switch virtual files to" << Vfs::modeToString(newMode) << "for" << alias();
        return false;
    }
    // The old object has to be running while its placeholders are wiped, so it is stopped only
    // after that.
    SyncEngine::wipeVirtualFiles(path(), _journal, *_vfs);
    _vfs->stop();
    _vfs->unregisterFolder();
    // Cut by hand because the engine's options may still share the old object until startSync
    // builds new ones; its signals would go on reaching the folder. startVfs makes the connections
    // again for the new object.
    disconnect(_vfs.data(), nullptr, this, nullptr);
    disconnect(_engine->syncFileStatusTracker(), nullptr, _vfs.data(), nullptr);
    _vfs.reset(replacement.release());
    _definition.virtualFilesMode = newMode;
    startVfs();
    // Read by saveToSettings below, where it selects the group for folders with placeholders.
    _saveInFoldersWithPlaceholders = newMode != Vfs::Off;
    if (newMode != Vfs::Off) {
        switchToVirtualFiles();
    }
    saveToSettings();
    return true;
}

void Folder::setRootPinState(PinState state)
{
    // The empty path stands for the folder's root, whose state the entries set to Inherited
    // follow. The next run reads the whole tree, since many files may be affected without a report
    // of their own.
    if (!_vfs->setPinState(QString(), state)) {
        qCWarning(lcFolder) << "Could not set root pin state of" << alias();
    }
    slotNextSyncFullLocalDiscovery();
}

void Folder::switchToVirtualFiles()
{
    SyncEngine::switchToVirtualFiles(path(), _journal, *_vfs);
    // Remembered until saveIfSwitchedToVirtualFiles is called, which then saves the folder once.
    _hasSwitchedToVfs = true;
}

void Folder::saveIfSwitchedToVirtualFiles()
{
    if (_hasSwitchedToVfs) {
        _hasSwitchedToVfs = false;
        saveToSettings();
    }
}

void Folder::correctPlaceholderFiles()
{
    if (_definition.virtualFilesMode == Vfs::Off) {
        return;
    }
    // startSync comes here with each run, but the conversion is done once per journal. A missing
    // key reads as 0. The note is written after the conversion, so one that was interrupted is
    // repeated at the next run.
    if (_journal.keyValueStoreGetInt(QLatin1String(placeholdersCorrectedC), 0) != 0) {
        return;
    }
    qCDebug(lcFolder) << "Make sure all virtual files are placeholder files";
    switchToVirtualFiles();
    _journal.keyValueStoreSet(QLatin1String(placeholdersCorrectedC), true);
}

// Asks for the download of a virtual file by changing its type in the journal; the run scheduled
// at the end finds the changed record and fetches the file.
void Folder::implicitlyHydrateFile(const QString &relativepath)
{
    qCInfo(lcFolder) << "Implicitly hydrate virtual file:" << relativepath;
    SyncJournalFileRecord record;
    if (!_journal.getFileRecord(relativepath.toUtf8(), &record)) {
        qCWarning(lcFolder) << "could not get file from local DB" << relativepath;
        return;
    }
    if (!record.isValid()) {
        qCInfo(lcFolder) << "Did not find file in db";
        return;
    }
    // A file already marked for download passes, so a repeated call schedules the run again.
    if (record._type != ItemTypeVirtualFile && record._type != ItemTypeVirtualFileDownload) {
        qCInfo(lcFolder) << "The file is not virtual";
        return;
    }
    record._type = ItemTypeVirtualFileDownload;
    const auto written = _journal.setFileRecord(record);
    // Without the new type in the journal a run would find the file still virtual, so none is
    // scheduled.
    if (!written) {
        qCWarning(lcFolder) << "Error when setting the file record to the database" << record._path << written.error();
        return;
    }
    // An online-only pin would contradict the download. If it cannot be cleared, this is logged
    // and the download is asked for all the same.
    if (!_vfs->clearOnlineOnlyPin(relativepath)) {
        qCWarning(lcFolder) << "Could not set pin state of" << relativepath << "to unspecified";
    }
    schedulePathForLocalDiscovery(relativepath);
    // Queued directly, without the pause of the self timer: no local file was written that would
    // first have to settle.
    slotScheduleThisFolder();
}

}
