#pragma once
// One sync run of one sync folder: start checks, discovery, the mass-deletion
// question, reconcile, propagation and the end of the run.

#include "libsync/reziviorlib.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/engine/delayedsyncscheduler.h"
#include "libsync/discovery/localdiscoveryoptions.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"

#include <QtCore/QDateTime>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

#include <functional>
#include <optional>
#include <set>

class ExcludedFiles;

namespace FRW {

class DiscoveryPhase;
class FerrowPropagator;
class ProgressInfo;
class SyncFileStatusTracker;
class CleanupPollsJob;
class RemoteMetadataCatchUp;
class Vfs;

// Whether the owner should start another run after this one.
enum AnotherSyncNeeded {
    NoFollowUp = 0,
    FollowUpNow = 1, // run again right away
    FollowUpLater = 2, // run again after a delay
};

namespace LocalDiscoveryEnums {
    Q_NAMESPACE_EXPORT(REZIVIROR_EXPORT)
    enum LocalDiscoveryStyle {
        FilesystemOnly = 0, // every folder is read from disk
        DatabaseAndFilesystem = 1, // only the folders shouldDiscoverLocally() names
    };
    Q_ENUM_NS(LocalDiscoveryStyle)
}

class REZIVIROR_EXPORT SyncEngine : public QObject
{
    Q_OBJECT
public:
    // Limits a run's discovery to one file.
    struct REZIVIROR_EXPORT SingleItemDiscoveryOptions
    {
        QString discoveryPath; // the folder to discover, relative to the sync folder ("/" for the root)
        QString itemFilePath; // the one file, relative path
        SyncFileItemPtr discoveryDirectoryItem; // the item of that folder

        bool isValid() const;
    };

    SyncEngine(AccountPtr account, const QString &localPath, const SyncOptions &syncOptions, const QString &remotePath,
        SyncJournalDb *journal);
    ~SyncEngine() override;

    // A file modified less than this long ago is not uploaded in this run.
    static constexpr qint64 minimumFileAgeForUpload = 2000; // milliseconds

    // True while any engine of the process runs a sync.
    static bool s_anySyncRunning;

    const SyncOptions &syncOptions() const { return _syncOptions; }
    bool ignoreHiddenFiles() const { return _ignoreHiddenFiles; }

    bool isSyncRunning() const { return _syncRunning; }
    AnotherSyncNeeded isAnotherSyncNeeded() const { return _anotherSyncNeeded; }
    // The last run ended after its discovery to look again before it deletes
    // on the server what went locally (Cloud Files mode).
    bool restartsAfterDiscovery() const { return _restartingAfterDiscovery; }

    AccountPtr account() const { return _account; }
    QString localPath() const { return _localPath; }
    QString remotePath() const { return _remotePath; }
    SyncJournalDb *journal() const { return _journal; }
    ProgressInfo *progressInfo() const { return _progressInfo; }
    ExcludedFiles &excludedFiles() { return *_excludedFiles; }
    // The per-path state for the shell, kept for the engine's whole life.
    SyncFileStatusTracker *syncFileStatusTracker() const { return _syncFileStatusTracker; }
    // The later runs waiting for files the server holds locked.
    const DelayedSyncScheduler &delayedSyncs() const { return _delayedSyncs; }
    // The propagator of the running propagation; null otherwise.
    QSharedPointer<FerrowPropagator> getPropagator() const { return _propagator; }

    const SingleItemDiscoveryOptions &singleItemDiscoveryOptions() const { return _singleItemDiscoveryOptions; }

    // Whether discovery reads the folder at path from disk in this run.
    bool shouldDiscoverLocally(const QString &path) const;
    LocalDiscoveryEnums::LocalDiscoveryStyle lastLocalDiscoveryStyle() const { return _lastLocalDiscoveryStyle; }
    // Whether the engine itself changed this (absolute, cleaned) path in the last 3 seconds.
    bool wasFileTouched(const QString &fn) const;

    void setFilesystemPermissionsReliable(bool reliable) { _filesystemPermissionsReliable = reliable; }
    // The time the run takes for now when it judges the age of files it found (the system's by default).
    void setClock(std::function<QDateTime()> clock) { _clock = std::move(clock); }

    // Virtual files switched on for a folder: everything the journal knows becomes a placeholder.
    static void switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);
    // Virtual files switched off: virtual items leave the journal, dehydrated placeholders leave
    // the disk, and the next run lists the whole server tree again.
    static void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);

public slots:
    void startSync();
    void abort();
    void setSyncOptions(const SyncOptions &options) { _syncOptions = options; }
    void setIgnoreHiddenFiles(bool ignore) { _ignoreHiddenFiles = ignore; }
    void setNetworkLimits(int upload, int download);
    void setSingleItemDiscoveryOptions(const SingleItemDiscoveryOptions &options);
    void setLocalDiscoveryOptions(LocalDiscoveryEnums::LocalDiscoveryStyle style, std::set<QString> paths = {});
    void addAcceptedInvalidFileName(const QString &filePath);
    void setLocalDiscoveryEnforceWindowsFileNameCompatibility(bool value) { _enforceWindowsFileNameCompatibility = value; }

signals:
    void rootEtag(const QByteArray &etag, const QDateTime &time);
    void rootFileIdReceived(qint64 fileId);
    // Receivers may read and change the items.
    void aboutToPropagate(SyncFileItemVector &items);
    void itemCompleted(const SyncFileItemPtr &item, ErrorCategory category);
    void transmissionProgress(const ProgressInfo &progress);
    void itemDiscovered(const SyncFileItemPtr &item);
    void syncError(const QString &message, ErrorCategory category = ErrorCategory::GenericError);
    void addErrorToGui(SyncFileItem::Status status, const QString &errorMessage, const QString &subject, ErrorCategory category);
    // Exactly once per started run.
    void finished(bool success);
    void started();
    // The run waits until f is called: true cancels the run, false goes on.
    void aboutToRemoveAllFiles(SyncFileItem::Direction direction, std::function<void(bool)> f);
    void newBigFolder(const QString &folder, bool isExternal);
    void existingFolderNowBig(const QString &folder);
    void seenLockedFile(const QString &fileName);
    void lockFileDetected(const QString &lockFile);

private slots:
    void slotFolderDiscovered(bool local, const QString &folder);
    void slotRootEtagReceived(const QByteArray &etag, const QDateTime &time);
    void slotRootFileIdReceived(qlonglong fileId);
    void slotItemDiscovered(const SyncFileItemPtr &item);
    void slotDiscoveryFinished();
    void slotPropagationFinished(SyncFileItem::Status status);
    void slotNewItem(const SyncFileItemPtr &item);
    void slotItemCompleted(const SyncFileItemPtr &item, ErrorCategory category);
    void slotProgress(const SyncFileItem &item, qint64 current);
    void slotTransferProgress(const SyncFileItem &item, qint64 current, int currentChunk, int totalChunks,
        qint64 chunkBytes, qint64 instantBytesPerSecond, int retryCount, int resumeCount);
    void detectFileLock(const SyncFileItemPtr &item);
    void slotSummaryError(const QString &message);
    void slotInsufficientLocalStorage();
    void slotInsufficientRemoteStorage();
    void slotCleanPollsJobAborted(const QString &error, ErrorCategory category);
    void slotAddTouchedFile(const QString &fn);
    void slotClearTouchedFiles();
    void remnantReadOnlyFolderDiscovered(const SyncFileItemPtr &item);
    void slotDelayedSyncDue();
    // The journal lost writes, or was made anew, while a run used it: the run stops as failed.
    void slotJournalWriteFailed(const QString &error);
    void slotJournalRebuilt();

private:
    // A start that is refused before any run began: the owner hears of it all the same.
    void refuseStart(const QString &message);
    // Unlock requests for encrypted folders an earlier run left locked; false when a token cannot be read.
    // The start waits for their answers (see _staleUnlocksPending).
    bool unlockStaleEncryptedFolders();
    // One stale unlock answered; the last one starts the run again, or refuses it when one failed.
    void staleUnlockAnswered(bool lifted);
    // Starts finishing the asynchronous uploads of earlier runs; true when the start waits for it.
    bool startPollCleanup();
    // storedToken: the token as the journal keeps it, wrapped; its record goes once the
    // server has no such lock, unless a new lock of the folder has replaced it meanwhile.
    void sendRollbackUnlock(const QByteArray &folderId, const QByteArray &token, const QByteArray &storedToken);
    bool checkErrorBlacklisting(SyncFileItem &item);
    void deleteStaleDownloadInfos(const SyncFileItemVector &items);
    // After the stale download records: the temporary files a crash left that nothing names.
    void removeLeftoverTemporaryFiles();
    void startExcludeRulesCheck();
    void deleteStaleUploadInfos(const SyncFileItemVector &items);
    void deleteStaleErrorBlacklistEntries(const SyncFileItemVector &items);
    bool shouldRestartSync() const;
    bool handleMassDeletion();
    void promptUserBeforePropagation(SyncFileItem::Direction direction);
    void cancelSyncOrContinue(bool cancel);
    void finishSync();
    void finalize(bool success);
    void conflictRecordMaintenance();
    void handleRemnantReadOnlyFolders();
    void restoreOldFiles(SyncFileItemVector &syncItems);
    void updateMetadataOnly(const SyncFileItemPtr &item);
    void recordServerChangesOfPlaceholdersStillHere();
    // Says once per run that the journal lost this run's writes (why: SQLite's words);
    // the run's end reports it failed.
    void reportJournalFailure(const QString &why);
    // Tells the user a journal made anew; true when that happened during the run.
    bool announceRebuiltJournal();

    SyncFileItemVector _discoveredItems;
    AccountPtr _account;
    bool _hasItemsToPropagate = false;
    bool _syncRunning = false;
    QString _localPath;
    QString _remotePath;
    QByteArray _remoteRootEtag;
    bool _rootFileIdKnown = false;
    qint64 _rootFileId = 0;
    SyncJournalDb *_journal;
    DiscoveryPhase *_discoveryPhase = nullptr;
    QSharedPointer<FerrowPropagator> _propagator;
    QSet<QString> _bulkUploadExclusions;
    QSet<QString> _conflictFilesSeen;
    // Placeholders this run moved onto a newer server version: the record that takes it in,
    // written at the run's end, and the one written meanwhile (with the ETag it had).
    struct PlaceholderServerChange
    {
        SyncJournalFileRecord record;
        SyncJournalFileRecord before;
    };
    QHash<QString, PlaceholderServerChange> _placeholdersGivenServerChanges;
    bool _journalFailureReported = false;
    ProgressInfo *_progressInfo = nullptr;
    ExcludedFiles *_excludedFiles = nullptr;
    SyncFileStatusTracker *_syncFileStatusTracker = nullptr;
    Utility::StopWatch _runStopWatch;
    bool _unchangedItemSeen = false;
    bool _removeItemSeen = false;
    bool _ignoreHiddenFiles = false;
    std::function<QDateTime()> _clock = [] { return QDateTime::currentDateTimeUtc(); };
    // The exclude rules of this run (see DiscoveryPhase::_knownEntriesPassExcludes),
    // and whether a successful end records them as passed by every known item.
    quint64 _excludeRulesFingerprint = 0;
    bool _storeExcludeRulesFingerprint = false;
    int _uploadLimit = 0;
    int _downloadLimit = 0;
    SyncOptions _syncOptions;
    AnotherSyncNeeded _anotherSyncNeeded = NoFollowUp;
    bool _restartingAfterDiscovery = false;
    TouchedFiles _touchedFiles;
    DelayedSyncScheduler _delayedSyncs;
    QElapsedTimer _discoveryProgressTimer;
    QTimer _clearTouchedFilesTimer;
    QSet<QString> _reportedSummaryErrors;
    LocalDiscoveryEnums::LocalDiscoveryStyle _lastLocalDiscoveryStyle = LocalDiscoveryEnums::FilesystemOnly;
    LocalDiscoveryEnums::LocalDiscoveryStyle _localDiscoveryStyle = LocalDiscoveryEnums::FilesystemOnly;
    std::set<QString> _localDiscoveryPaths;
    // What the last discovery left for the next run to settle, looked at here in that run even
    // when only the paths the owner names are (a watcher reports no change of its own there).
    std::set<QString> _localPathsLeftForNextRun;
    QStringList _acceptedInvalidFileNames;
    bool _enforceWindowsFileNameCompatibility = false;
    SingleItemDiscoveryOptions _singleItemDiscoveryOptions;
    SyncFileItemVector _remnantReadOnlyFolders;
    bool _filesystemPermissionsReliable = true;

    // The open mass-deletion question; deleted when the run ends, so a late answer does nothing.
    QPointer<QObject> _massDeletionQuestion;
    // The poll clean-up a start is waiting for.
    QPointer<CleanupPollsJob> _cleanupPollsJob;
    // Set while the start that follows a finished poll clean-up runs.
    bool _pollCleanupJustFinished = false;
    // Rollbacks of locks an earlier run left that the start waits for: until the server has rolled
    // back what that run wrote under them, a listing reads that run's metadata, which the rollback
    // then takes back from under what this run decided on it.
    int _staleUnlocksPending = 0;
    bool _staleUnlockFailed = false;
    // Set while the start that follows the answered rollbacks runs: a lock recorded meanwhile is
    // not an earlier run's.
    bool _staleUnlocksJustAnswered = false;
    // Set while a refused start reports its finished(false): no run ended, so "last_sync" stays.
    bool _reportingRefusedStart = false;
    // The journal's change stamp and "last_sync" when discovery began; unset
    // until then, and a run that ends unset writes "last_sync".
    std::optional<quint64> _journalStampAtDiscovery;
    std::optional<qint64> _lastSyncAtDiscovery;
    // Items this run created on the server, whose records lack what a listing tells.
    qint64 _createdOnServer = 0;
    // The tree listing that completes their records before the run ends.
    QPointer<RemoteMetadataCatchUp> _metadataCatchUp;
};

}

Q_DECLARE_METATYPE(FRW::SyncEngine::SingleItemDiscoveryOptions)
