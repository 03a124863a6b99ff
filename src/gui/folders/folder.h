#pragma once
// One sync folder: a local folder paired with a remote one of an account, with
// its journal, engine and virtual-file object; it runs one sync at a time,
// learns of local changes from its watcher and of remote ones from its root ETag.

#include "gui/folders/folderdefinition.h"
#include "gui/folders/folderquestions.h"

#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/vfs.h"
#include "gui/account/accountstate.h"
#include "libsync/propagation/progressdispatcher.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"
#include "libsync/syncitem/syncresult.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace FRW {

class FolderWatcher;
class LocalDiscoveryTracker;
class RequestEtagJob;
class SyncEngine;
class SyncRunFileLog;

class Folder : public QObject
{
    Q_OBJECT
public:
    enum class ChangeReason { Other = 0, UnLock = 1 };
    Q_ENUM(ChangeReason)

    // An immediate follow-up run is granted at most this many times in a row.
    static constexpr int maxImmediateFollowUps = 3;
    // The folder manager hears of a finished run this much after the engine.
    static constexpr int finishedSignalDelayMs = 200;
    // A run the folder asks for itself (a follow-up, a watched change) comes
    // this much later: as long as the engine holds back a file written just now.
    static constexpr std::chrono::milliseconds selfSchedulePause{2000};
    // The engine's network limits follow the measured bandwidth at most this often.
    static constexpr qint64 networkLimitsRefreshMs = 5000;
    static constexpr qint64 etagJobTimeoutMs = 60000;
    // While the watcher fails its test, the local tree is scanned this often
    // (instead of the two hours of a full local discovery): a change waits at
    // most this long, and a scan of the local tree is cheap beside it.
    static constexpr std::chrono::seconds untrackedChangesScanInterval{30};

    Folder(const FolderDefinition &definition, AccountStatePtr accountState, std::unique_ptr<Vfs> vfs, QObject *parent = nullptr);
    ~Folder() override;

    // Identity and paths.
    QString alias() const { return _definition.alias; }
    QString path() const { return _canonicalLocalPath; }
    QString cleanPath() const;
    QString remotePath() const { return _definition.targetPath; }
    QString remotePathTrailingSlash() const;
    QUrl remoteUrl() const;
    QString filePath(const QString &fileName) const;
    QString shortGuiLocalPath() const;
    QString shortGuiRemotePathOrAppName() const;
    QString sidebarDisplayName() const;
    AccountState *accountState() const { return _accountState.data(); }
    SyncJournalDb *journalDb() { return &_journal; }
    const FolderDefinition &definition() const { return _definition; }
    SyncEngine &syncEngine() const { return *_engine; }
    Vfs &vfs() const { return *_vfs; }
    // The last run's result; while local changes are not tracked, it says so;
    // while a noticed local change waits for its run, it is waiting to sync.
    SyncResult syncResult() const;
    // The state of the runs alone (the last one's end, or the one queued or
    // running), whatever change waits for the next: the shell's view follows it.
    SyncResult::Status runStatus() const { return _syncResult.status(); }
    // The watcher failed its test: local changes are found by a scan only.
    bool localChangesUntracked() const { return !_untrackedChangesWarning.isEmpty(); }
    bool hasFileIds(const QList<qint64> &fileIds) const;
    // The folder's ETag request waits or runs.
    bool hasPendingEtagJob() const;
    RequestEtagJob *pendingEtagJob() const;
    // The part of an absolute local path after the folder's root and its separator.
    QString relativePathFromLocalPath(const QString &localPath) const;
    FolderWatcher *folderWatcher() const { return _folderWatcher.get(); }

    // State.
    bool canSync() const;
    bool syncPaused() const { return _definition.paused; }
    void setSyncPaused(bool paused);
    bool isSyncRunning() const;
    virtual bool isBusy() const;
    bool ignoreHiddenFiles() const { return _definition.ignoreHiddenFiles; }
    void setIgnoreHiddenFiles(bool ignore) { _definition.ignoreHiddenFiles = ignore; }
    QUuid navigationPaneClsid() const { return _definition.navigationPaneClsid; }
    void setNavigationPaneClsid(const QUuid &clsid) { _definition.navigationPaneClsid = clsid; }
    void setSaveBackwardsCompatible(bool save) { _saveBackwardsCompatible = save; }
    void setSaveInFoldersWithPlaceholders() { _saveInFoldersWithPlaceholders = true; }
    void prepareToSync();
    bool checkLocalPath();
    virtual void wipeForRemoval();

    // Settings.
    void saveToSettings() const;
    void removeFromSettings() const;

    // Runs.
    void setResultStatus(SyncResult::Status status);
    SyncOptions buildSyncOptions() const;
    bool reloadExcludeLists();
    void setDirtyNetworkLimits();
    int consecutiveFailingSyncs() const { return _consecutiveFailingSyncs; }
    int consecutiveFollowUpSyncs() const { return _consecutiveFollowUpSyncs; }
    // The tests ask for those runs after a short pause; the program keeps selfSchedulePause.
    void setSelfSchedulePause(std::chrono::milliseconds pause) { _scheduleSelfTimer.setInterval(pause); }
    // The tests scan more often; the program keeps untrackedChangesScanInterval.
    void setUntrackedChangesScanInterval(std::chrono::milliseconds interval) { _untrackedChangesScanTimer.setInterval(interval); }
    std::chrono::milliseconds msecSinceLastSync() const { return std::chrono::milliseconds(_timeSinceLastSyncDone.elapsed()); }
    std::chrono::milliseconds msecLastSyncDuration() const { return std::chrono::milliseconds(_lastSyncDuration); }
    // Whether a run of this folder has ended since it was loaded (the two above then describe it).
    bool hasFinishedRun() const { return _hasFinishedRun; }
    bool lastRunWasFullLocalDiscovery() const;
    // What each run tells the engine about the file system's permissions.
    bool filesystemPermissionsReliable() const;
    // The process-wide interval after which a run walks the whole local tree again.
    static std::chrono::milliseconds fullLocalDiscoveryInterval();

    // Change detection.
    void installFolderWatcher();
    bool pathIsIgnored(const QString &path) const;
    // Whether the sync engine itself changed this path (absolute) within the
    // last seconds, as it does for every file it downloads, or this is the
    // first report of an entry the plug-in made: such a change is only noted
    // for the next run's local discovery, nothing else is done.
    bool noteOwnChange(const QString &path);
    // The entries the plug-in is about to make itself (a folder's placeholders
    // on its first listing): the watcher's first report of each is the client's
    // own, a later one the user's.
    void expectOwnEntries(const QStringList &absolutePaths);
    bool isFileExcludedAbsolute(const QString &fullPath) const;
    bool isFileExcludedRelative(const QString &relativePath) const;
    QByteArray lastEtag() const { return _lastEtag; }

    // Selective sync and accepted names.
    void appendPathToSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType);
    void removePathFromSelectiveSyncList(const QString &path, SyncJournalDb::SelectiveSyncListType listType);
    void blacklistPath(const QString &path);
    void whitelistPath(const QString &path);
    void migrateLeadingSlashBlacklistPath(const QString &path);
    void acceptCaseClashConflictFileName(const QString &path);
    void acceptInvalidFileName(const QString &filePath);

    // The question asked before a run removes every file on one side.
    static FolderQuestions::RemoveAllFiles removeAllFilesQuestion(SyncFileItem::Direction direction, const QString &shortGuiLocalPath);

    // Virtual files.
    void startVfs();
    bool virtualFilesEnabled() const;
    bool supportsSelectiveSync() const;
    void setVfsSwitchPending(bool pending) { _vfsOnOffPending = pending; }
    bool isVfsSwitchPending() const { return _vfsOnOffPending; }
    // False when the folder is not in the asked state afterwards: no plug-in
    // for virtual files, or one that cannot load or start here (the folder
    // then keeps its virtual-file object and its files as they were).
    bool setVirtualFilesEnabled(bool enabled);
    void setRootPinState(PinState state);
    void switchToVirtualFiles();
    void saveIfSwitchedToVirtualFiles();
    void correctPlaceholderFiles();

signals:
    void syncStateChange();
    void syncStarted();
    void syncFinished(const FRW::SyncResult &result);
    void progressInfo(const FRW::ProgressInfo &progress);
    void newBigFolderDiscovered(const QString &path);
    void syncPausedChanged(FRW::Folder *folder, bool paused);
    void canSyncChanged();
    void watchedFileChangedExternally(const QString &path);
    // A synced folder grew over the size limit; syncingStopped when it was
    // put on the exclusion list. The tray user's notice is made of it.
    void folderOverSizeLimit(const QString &folderPath, qint64 limitMb, bool syncingStopped);
    // An on-demand download failed; the program shows it to the user.
    void virtualFileDownloadFailed(const QString &fileName, const QString &message);

public slots:
    void slotTerminateSync();
    void slotAboutToRemoveAllFiles(FRW::SyncFileItem::Direction direction, std::function<void(bool)> callback);
    void startSync(const QStringList &pathList = QStringList());
    int slotDiscardDownloadProgress();
    int downloadInfoCount();
    int slotWipeErrorBlacklist();
    int errorBlackListEntryCount();
    void slotWatchedPathChanged(QStringView path, FRW::Folder::ChangeReason reason);
    void implicitlyHydrateFile(const QString &relativepath);
    void schedulePathForLocalDiscovery(const QString &relativePath);
    void slotNextSyncFullLocalDiscovery();
    void setSilenceErrorsUntilNextSync(bool silenceErrors) { _silenceErrorsUntilNextSync = silenceErrors; }
    void scheduleThisFolderSoon();
    void slotRunEtagJob();
    void disconnectFolderWatcher();
    void removeLocalE2eFiles();
    // Office documents whose lock file appeared or went away.
    void slotFilesLockImposed(const QSet<QString> &files);
    void slotLockedFilesFound(const QSet<QString> &files);
    void slotFilesLockReleased(const QSet<QString> &files);

private slots:
    void slotSyncStarted();
    void slotSyncFinished(bool success);
    void slotSyncError(const QString &message, FRW::ErrorCategory category);
    void slotAddErrorToGui(FRW::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        FRW::ErrorCategory category);
    void slotTransmissionProgress(const FRW::ProgressInfo &progress);
    void slotItemCompleted(const FRW::SyncFileItemPtr &item, FRW::ErrorCategory errorCategory);
    void etagRetrieved(const QByteArray &etag, const QDateTime &time);
    void etagRetrievedFromSyncEngine(const QByteArray &etag, const QDateTime &time);
    void rootFileIdReceivedFromSyncEngine(qint64 fileId);
    void slotEmitFinishedDelayed();
    void slotNewBigFolderDiscovered(const QString &path, bool isExternal);
    void slotExistingFolderNowBig(const QString &folderPath);
    void slotLogPropagationStart();
    void slotScheduleThisFolder();
    void slotFolderConflicts(const QString &folder, const QStringList &conflictPaths);
    void warnOnNewExcludedItem(const FRW::SyncJournalFileRecord &record, QStringView path);
    void slotWatcherUnreliable(const QString &message);
    void slotWatcherReliable();
    void slotHydrationStarts();
    void slotHydrationDone();
    void slotHydrationFailed(int errorCode, int statusCode, const QString &errorString, const QString &fileName);
    void slotCapabilitiesChanged();

private:
    void showSyncResultPopup();
    // The run after a finished one, after the settle wait: the one it asked
    // for at once (within the limit of such runs in a row), or the one for
    // the files it left still changing.
    void askFollowUp(bool runAskedForNow);
    // A local change was noticed (or left by the last run) and its run comes
    // after the settle wait, or a run is queued: a folder whose last run went
    // through shows as waiting to sync.
    bool localChangeWaits() const;
    // One server lock change; a success starts a run of this folder.
    void requestLockChange(const QString &remoteFilePath, const SyncJournalFileRecord &record, SyncFileItemEnums::LockStatus status,
        SyncFileItemEnums::LockOwnerType ownerType);
    // Puts a big folder on the undecided list once; false when the list cannot be read.
    bool addToUndecidedList(const QString &entry);
    // The journal record of a document, when one can be read and is valid.
    std::optional<SyncJournalFileRecord> usableRecord(const QString &localPath);
    void recordRunEvents();

    AccountStatePtr _accountState;
    FolderDefinition _definition;
    QString _canonicalLocalPath;
    SyncResult _syncResult;
    std::unique_ptr<SyncEngine> _engine;
    QPointer<RequestEtagJob> _requestEtagJob;
    QByteArray _lastEtag;
    QElapsedTimer _timeSinceLastSyncDone;
    QElapsedTimer _timeSinceLastSyncStart;
    QElapsedTimer _timeSinceLastFullLocalDiscovery;
    qint64 _lastSyncDuration = 0;
    bool _hasFinishedRun = false;
    qint64 _uploadedBytes = 0;
    qint64 _downloadedBytes = 0;
    int _completedItems = 0;
    qint64 _averageBandwidth = 0;
    QElapsedTimer _networkLimitsRefreshTimer;
    int _consecutiveFailingSyncs = 0;
    int _consecutiveFollowUpSyncs = 0;
    SyncJournalDb _journal;
    std::unique_ptr<SyncRunFileLog> _fileLog;
    QTimer _scheduleSelfTimer;
    QString _untrackedChangesWarning;
    QTimer _untrackedChangesScanTimer;
    bool _saveBackwardsCompatible = false;
    bool _saveInFoldersWithPlaceholders = false;
    bool _vfsOnOffPending = false;
    bool _hasSwitchedToVfs = false;
    bool _silenceErrorsUntilNextSync = false;
    std::unique_ptr<FolderWatcher> _folderWatcher;
    std::unique_ptr<LocalDiscoveryTracker> _localDiscoveryTracker;
    // expectOwnEntries: path -> when announced (_ownEntriesClock), until its report came.
    QHash<QString, qint64> _ownEntriesToCome;
    QElapsedTimer _ownEntriesClock;
    QSharedPointer<Vfs> _vfs;
    qint64 _rootFileId = 0;
    // The open mass-deletion question; closed with the folder.
    QPointer<QObject> _removeAllFilesQuestion;
};

}

Q_DECLARE_METATYPE(FRW::Folder *)
