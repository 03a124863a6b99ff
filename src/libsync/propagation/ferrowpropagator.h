#pragma once
// The propagator of one sync run and the job tree it runs: the job bases,
// composite, directory and root jobs, the item job with its completion and
// error blacklist, the small ignore and virtual-file metadata jobs, and the
// poll clean-up before a run (defined in ferrowpropagator*.cpp, by family).

#include "libsync/reziviorlib.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "libsync/account/account.h"
#include "libsync/account/clientstatusreportingcommon.h"
#include "libsync/propagation/folderflushes.h"
#include "libsync/propagation/freespacereading.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

#include <deque>
#include <functional>
#include <limits>
#include <memory>

namespace FRW {

REZIVIROR_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcPropagator)

// Maps a failed request's network error, HTTP status and error body to an
// item status. A 423 sets *anotherSyncNeeded when it is given.
REZIVIROR_EXPORT SyncFileItem::Status classifyNetworkError(QNetworkReply::NetworkError nerror, int httpCode,
    bool *anotherSyncNeeded = nullptr, const QByteArray &errorBody = QByteArray());

// The blacklist entry that follows the old one after another failure of the item.
REZIVIROR_EXPORT SyncJournalErrorBlacklistRecord createBlacklistEntry(const SyncJournalErrorBlacklistRecord &old,
    const SyncFileItem &item);
// Updates the journal's blacklist for a failed item; may change the item's status.
REZIVIROR_EXPORT void blacklistUpdate(SyncJournalDb *journal, SyncFileItem &item);
// The bounds of a blacklist pause in seconds (read once from the environment).
REZIVIROR_EXPORT qint64 blacklistMinimumSeconds();
REZIVIROR_EXPORT qint64 blacklistMaximumSeconds();

class AbstractNetworkJob;
class FerrowPropagator;
class PropagatorCompositeJob;
class BandwidthManager;

class REZIVIROR_EXPORT PropagatorJob : public QObject
{
    Q_OBJECT
public:
    enum JobState {
        NotYetStarted = 0,
        Running = 1,
        Finished = 2,
    };
    Q_ENUM(JobState)
    enum JobParallelism {
        FullParallelism = 0,
        WaitForFinished = 1,
    };
    Q_ENUM(JobParallelism)
    enum AbortType {
        Synchronous = 0,
        Asynchronous = 1,
    };
    Q_ENUM(AbortType)

    explicit PropagatorJob(FerrowPropagator *propagator);

    virtual JobParallelism parallelism() const { return FullParallelism; }
    virtual bool isLikelyFinishedQuickly() { return false; }
    // Bytes that running downloads still have to write to disk.
    virtual qint64 committedDiskSpace() const { return 0; }

    void setAssociatedComposite(PropagatorCompositeJob *job) { _associatedComposite = job; }

    static ErrorCategory errorCategoryFromNetworkError(QNetworkReply::NetworkError error);

    JobState _state = NotYetStarted;

public slots:
    virtual void abort(FRW::PropagatorJob::AbortType abortType)
    {
        if (abortType == Asynchronous)
            emit abortFinished(SyncFileItem::NormalError);
    }
    // Starts this job or one of its children; true when something started.
    virtual bool scheduleSelfOrChild() = 0;

signals:
    void finished(FRW::SyncFileItem::Status status);
    void abortFinished(FRW::SyncFileItem::Status status = SyncFileItem::NormalError);

protected:
    FerrowPropagator *propagator() const;

    // The composite into which jobs created on this job's behalf go.
    PropagatorCompositeJob *_associatedComposite = nullptr;
};

// A job that propagates one item.
class REZIVIROR_EXPORT PropagateItemJob : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateItemJob(FerrowPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateItemJob() override;

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override { return _parallelism; }

    SyncFileItemPtr _item;

public slots:
    virtual void start() = 0;

protected:
    virtual void done(FRW::SyncFileItem::Status status, const QString &errorString = QString(),
        FRW::ErrorCategory category = ErrorCategory::NoError);

    bool hasEncryptedAncestor() const;

    // For jobs that run one request: aborts it (if any) and, for an
    // asynchronous abort, says at once that the abort is done.
    void abortRequest(AbstractNetworkJob *job, AbortType abortType);
    // Takes the answer's HTTP status, Date header and request id onto the
    // item, for the journal and the error reports; returns the status.
    int takeAnswerDetails(const AbstractNetworkJob *job);
    // Why an answer with another status than the one expected failed: the
    // job's own refusal (an unsafe redirect, a limit) where it made one.
    static QString unexpectedStatusText(const AbstractNetworkJob *job, int expected);

    // Restores the other side when the change was forbidden; owned.
    std::unique_ptr<PropagateItemJob> _restoreJob;
    JobParallelism _parallelism = FullParallelism;
};

// A job that runs a list of jobs and items not yet turned into jobs.
class REZIVIROR_EXPORT PropagatorCompositeJob : public PropagatorJob
{
    Q_OBJECT
public:
    QList<PropagatorJob *> _jobsToDo;
    SyncFileItemVector _tasksToDo;
    QList<PropagatorJob *> _runningJobs;
    SyncFileItem::Status _hasError = SyncFileItem::NoStatus;
    qint64 _abortsCount = 0;
    bool _caseClashSeen = false;
    bool _invalidCharacterSeen = false;

    explicit PropagatorCompositeJob(FerrowPropagator *propagator);

    void appendJob(PropagatorJob *job);
    void appendTask(const SyncFileItemPtr &item) { _tasksToDo.append(item); }

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override;
    qint64 committedDiskSpace() const override;

public slots:
    void abort(FRW::PropagatorJob::AbortType abortType) override;

private slots:
    void slotSubJobAbortFinished();
    bool possiblyRunNextJob(FRW::PropagatorJob *next);
    void slotSubJobFinished(FRW::SyncFileItem::Status status);
    void finalize();
};

// A folder: first the job of the folder item itself, then its children.
class REZIVIROR_EXPORT PropagateDirectory : public PropagatorJob
{
    Q_OBJECT
public:
    SyncFileItemPtr _item;
    // The job of the folder item itself; null when it needs none or has finished.
    std::unique_ptr<PropagateItemJob> _firstJob;
    PropagatorCompositeJob _subJobs;

    PropagateDirectory(FerrowPropagator *propagator, const SyncFileItemPtr &item);
    ~PropagateDirectory() override;

    void appendJob(PropagatorJob *job) { _subJobs.appendJob(job); }
    void appendTask(const SyncFileItemPtr &item) { _subJobs.appendTask(item); }
    void increaseAffectedCount();
    void willDeleteItemToClientTrashBin(const SyncFileItemPtr &item);
    // An item below the removed folder, which goes with it: as discovery listed it.
    void willRemoveItemBelow(const SyncFileItemPtr &item);

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override;
    qint64 committedDiskSpace() const override { return _subJobs.committedDiskSpace(); }

public slots:
    void abort(FRW::PropagatorJob::AbortType abortType) override;

private slots:
    void slotFirstJobFinished(FRW::SyncFileItem::Status status);

protected slots:
    virtual void slotSubJobsFinished(FRW::SyncFileItem::Status status);

private:
    void recordFolderNewOnBothSides();
    bool _firstJobWentThrough = false;
};

// The root of the tree: the whole run, then the folder deletions.
class REZIVIROR_EXPORT PropagateRootDirectory : public PropagateDirectory
{
    Q_OBJECT
public:
    PropagatorCompositeJob _dirDeletionJobs;

    explicit PropagateRootDirectory(FerrowPropagator *propagator);

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override { return WaitForFinished; }
    qint64 committedDiskSpace() const override;
    void appendDirDeletionJob(PropagatorJob *job);

public slots:
    void abort(FRW::PropagatorJob::AbortType abortType) override;

private slots:
    void slotSubJobsFinished(FRW::SyncFileItem::Status status) override;
    void slotDirDeletionJobsFinished(FRW::SyncFileItem::Status status);

private:
    bool scheduleDelayedJobs();

    SyncFileItem::Status _errorStatus = SyncFileItem::NoStatus;
};

// A file that takes the place of a folder: first the removals planned below the
// old folder, then the job of the file itself, which must find the folder gone
// (or keep what is left of it as a conflict copy). Runs with the folder
// deletions, after every other job of the run.
class REZIVIROR_EXPORT PropagateFileReplacingFolder : public PropagatorJob
{
    Q_OBJECT
public:
    PropagateFileReplacingFolder(FerrowPropagator *propagator, PropagateItemJob *fileJob);
    ~PropagateFileReplacingFolder() override;

    const SyncFileItemPtr &item() const { return _item; }
    void appendRemoval(PropagatorJob *job) { _removals.appendJob(job); }
    void appendRemovalTask(const SyncFileItemPtr &item) { _removals.appendTask(item); }

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override;
    qint64 committedDiskSpace() const override;

public slots:
    void abort(FRW::PropagatorJob::AbortType abortType) override;

private slots:
    void slotRemovalsFinished(FRW::SyncFileItem::Status status);
    void slotFileJobFinished(FRW::SyncFileItem::Status status);

private:
    SyncFileItemPtr _item;
    PropagatorCompositeJob _removals;
    // Owned until it has finished.
    std::unique_ptr<PropagateItemJob> _fileJob;
    SyncFileItem::Status _removalsStatus = SyncFileItem::NoStatus;
};

// Closes an item that is not propagated (ignored, excluded, discovery error, paused).
class REZIVIROR_EXPORT PropagateIgnoreJob : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;

private:
    // An encrypted folder moved here onto a plain folder of the server goes back to the
    // place it came from, when that place is free: true when it went.
    bool undoEncryptedFolderMove();
};

// Marks a placeholder in sync.
class REZIVIROR_EXPORT PropagateVfsUpdateMetadataJob : public PropagateItemJob
{
    Q_OBJECT
public:
    using PropagateItemJob::PropagateItemJob;
    void start() override;
};

// Finishes, before a run starts, the asynchronous uploads of earlier runs whose
// outcome was never collected: polls each stored poll URL in turn, one at a
// time, and writes the result to the journal. Deletes itself once it has
// emitted finished() or aborted().
class REZIVIROR_EXPORT CleanupPollsJob : public QObject
{
    Q_OBJECT
public:
    CleanupPollsJob(AccountPtr account, SyncJournalDb *journal, const QString &localPath, QSharedPointer<Vfs> vfs,
        QObject *parent = nullptr);
    ~CleanupPollsJob() override;

    void start();

signals:
    void finished();
    void aborted(const QString &error, FRW::ErrorCategory errorCategory);

private slots:
    void slotPollFinished();

private:
    QList<SyncJournalDb::PollInfo> _pollInfos;
    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _localPath;
    QSharedPointer<Vfs> _vfs;
};

class REZIVIROR_EXPORT FerrowPropagator : public QObject
{
    Q_OBJECT
public:
    enum DiskSpaceResult {
        SpaceSufficient = 0,
        SpaceBelowLimit = 1,
        SpaceCritical = 2,
    };

    SyncJournalDb *const _syncJournal;
    bool _finishedSignalled = false;
    qint32 _downloadRateLimit = 0;
    qint32 _uploadRateLimit = 0;
    // Throttles the transfers of this run; created by the transfer side.
    BandwidthManager *_bandwidth = nullptr;
    bool _abortPending = false;
    // Jobs with a request or disk operation in flight, once per request.
    QList<PropagateItemJob *> _activeJobList;
    bool _followUpSyncNeeded = false;
    QHash<QString, qint64> _folderQuotaGuess;
    qint64 _currentChunkSize = 10000000;
    QHash<QString, QString> _renamedFolders;
    // This run's moves made here, to check before a folder they leave is removed on the server.
    SyncFileItemVector _localMoves;
    // This run's folders moved here out of an encrypted folder to a new place, by inode:
    // until one is made on the server, the place it left there is not removed.
    QHash<quint64, SyncFileItemPtr> _encryptedFoldersMovedHere;
    // The folders this run's items show encrypted, at their new place: whatever the journal
    // says of them meanwhile, no file goes up into one in the clear.
    QSet<QString> _encryptedFoldersOfRun;
    // The folders discovery saw encrypted on the server, set before start(): among the
    // above also when no item of the run stands for them.
    QSet<QString> _encryptedFoldersOnServer;
    // Encrypted folders moved here onto a plain folder of the server (their error items),
    // with the place they came from: set before start().
    QHash<QString, QString> _encryptedFolderMovesToUndo;
    // Whether the exclude rules let the removal of a folder take an entry of it the run
    // does not know (junk and lock files the rules remove, never the user's ignored ones),
    // by its path in the sync folder: set before start(). Unset, such an entry stays.
    std::function<bool(const QString &path, bool isFolder)> _excludedAndRemovable;
    // The wall clock before the run's first local listing, in nanoseconds since 1970: a file
    // stamped not long enough before it may have been saved again within the same tick, after
    // the listing looked. Set before start(); unset, no file's times are trusted that far.
    qint64 _listingStartNs = std::numeric_limits<qint64>::min();
    // Folders that downloads and local moves moved entries into without writing them through;
    // flushed before every journal commit of this run.
    FolderFlushes _folderFlushes;
    // The last reading of the free space that downloads starting soon after it share.
    FreeSpaceReading _freeSpaceReading;
    QElapsedTimer _freeSpaceClock;

    FerrowPropagator(AccountPtr account, const QString &localDir, const QString &remoteFolder, SyncJournalDb *progressDb,
        QSet<QString> &bulkUploadBlackList);
    ~FerrowPropagator() override;

    void setSyncOptions(const SyncOptions &options);
    const SyncOptions &syncOptions() const { return _options; }

    AccountPtr account() const { return _syncAccount; }
    QString localPath() const { return _localRoot; }
    QString remotePath() const { return _remoteRoot; }

    void start(SyncFileItemVector &&items);
    void abort();

    int maximumActiveTransferJob() const;
    int hardMaximumActiveJob() const;
    // Requests in flight while every running job beyond the hard limit is a
    // small transfer on a lane (at least the hard limit).
    int smallTransferMaximumActiveJob() const;
    // Whether this job is a small transfer that a transfer lane carries (see
    // smallTransferMaximumActiveJob).
    bool isSmallLaneTransfer(PropagateItemJob *job) const;

    struct JobLimits
    {
        int transfers = 0;
        int hard = 0;
        int smallTransfers = 0;
    };
    // The scheduling rule: active jobs below the transfer slots always leave
    // room; quick jobs (small transfers, file deletions, folder creations) fill
    // up to the hard limit; beyond it only while every running job is a small
    // lane transfer, up to the small-transfer limit.
    static bool mayStartAnotherJob(int active, int runningQuick, int runningSmallLaneTransfers, const JobLimits &limits);
    // Whether the running jobs leave room for one more (the limits above).
    bool mayStartAnotherJob() const;
    // Starts per scheduling pass before the pass yields to the event loop.
    static constexpr int maximumJobStartsPerPass = 64;
    static qint64 smallFileSize() { return 100 * 1024; }

    void scheduleNextJob();

    QString fullLocalPath(const QString &tmp_file_name) const;
    QString fullRemotePath(const QString &tmp_file_name) const;
    QString fulllRemotePathToPathInSyncJournalDb(const QString &fullRemotePath) const;
    QString adjustRenamedPath(const QString &original) const;
    // Forgets a removed item in the journal. A folder renamed here in this run
    // has carried the records below it to its new path, so the item's record
    // is removed there as well as under its journal path.
    bool deleteRemovedItemRecord(const SyncFileItem &item, bool recursively);
    // Not all of this run's work at the item's place is done (it failed, or it waits for the
    // end of the run): the folders above it, and a folder item itself, keep no fresh ETag, so
    // that the next run lists the server there again instead of trusting the journal.
    void keepFoldersAboveListed(const SyncFileItem &item);
    // The item's local file is still being written: not the item's fault, a
    // run after the file settled takes it (the item says so, and one is asked for).
    void leaveStillChanging(SyncFileItem &item)
    {
        _followUpSyncNeeded = true;
        item._stillChanging = true;
    }
    // A file in a folder moved here keeps its record under the folder's old name while it is
    // worked on; the folder's end drops what is left there when all its entries went through
    // (and else settles each record by itself, below). Once the file's own work ends, its
    // record goes to its new place: the one the job wrote there replaces it, or (the job
    // failed) it goes there as it is, still telling the server's file that the folder's move
    // took along.
    void settleRecordLeftByFolderMove(const SyncFileItem &item);
    // A folder moved (here or on the server) whose entries did not all go through: the records
    // still under its old name go, or along to the new name where their entry is now and has
    // none. Left there, they named the entry's inode a second time, and a later run could take
    // the leftover for the source of a move and the entry's own record for a deletion.
    void settleRecordsLeftByFolderMove(const SyncFileItem &folder);
    // Where a moved folder's records are left: under its name in the journal and, where a
    // folder above was moved here earlier in this run and carried them along, under that
    // folder's new name.
    QStringList oldPlacesOfMovedFolder(const SyncFileItem &folder) const;
    // The same for the records left at one of those places.
    void settleRecordsLeftAt(const QString &from, const SyncFileItem &folder);
    // A move made here out of the folder (or from below it) that has not reached the server in
    // this run: the folder's removal there would take the moved entry, and what the server
    // added to it, along.
    SyncFileItemPtr unfinishedMoveOutOf(const QString &folder) const;
    // The records of moves made here out of the folder (or from below it) that have not reached
    // the server, where they are (also where a folder moved above carried them): the folder's
    // own move, when done, keeps them at their place for the moves.
    std::vector<SyncJournalFileRecord> recordsOfUnfinishedMovesBelow(const QString &folder);
    // At the run's end, the records of moves made here that did not reach the server, out of a
    // folder whose own move did, go along to the folder's new name, where the next run finds
    // them. Dropped with the folder's old records, the entry stayed on the server alone below
    // the moved folder (its move waiting, say, for a folder that could not be made there).
    void carryUnfinishedMovesAlong();
    // Appends the records below a path (not ones the journal finds below it by their encrypted
    // names only); false where the journal could not list them.
    bool appendRecordsBelow(const QString &path, std::vector<SyncJournalFileRecord> &records) const;
    // The user's own file, in full here, stays in full also in a folder kept online only:
    // its own online-only pin goes.
    void keepFileInFull(const QString &file);
    // After an upload: a new file stays in full (keepFileInFull); an edit of a file the user
    // wants online only asks for another run, which makes it a placeholder.
    void settlePinAfterUpload(const SyncFileItem &item);

    // The value of the "If" header that hands a lock token with a request on
    // the item's remote resource: the full, percent-encoded URL of the resource.
    QByteArray lockIfHeaderValue(const QString &relativePath, const QString &lockToken) const;

    PropagateItemJob *createJob(const SyncFileItemPtr &item);

    void reportProgress(const SyncFileItem &item, qint64 bytes);
    void reportTransferProgress(const SyncFileItem &item, qint64 bytes, int currentChunk, int totalChunks,
        qint64 chunkBytes, qint64 instantBytesPerSecond, int retryCount, int resumeCount);

    // Conflicts, case clashes, free space, metadata
    // Moves the local version of the item (at localVersion, else at the item's own path) to a
    // conflict copy beside the item and records it.
    bool createConflict(const SyncFileItemPtr &item, PropagatorCompositeJob *composite, QString *error,
        const QString &localVersion = QString());
    Optional<QString> createCaseClashConflict(const SyncFileItemPtr &item, const QString &temporaryDownloadedFile);
    bool localFileNameClash(const QString &relativeFile);
    bool hasCaseClashAccessibilityProblem(const QString &relativePath);
    DiskSpaceResult diskSpaceCheck() const;
    // The verdict on a download that may write bytesToWrite: a reading of the disk taken
    // moments ago that still covers it spares the system call (see FreeSpaceReading).
    DiskSpaceResult diskSpaceFor(qint64 bytesToWrite);
    static qint64 freeSpaceLimitBytes();
    static qint64 criticalFreeSpaceLimitBytes();
    // The item's record, with the local file's inode. recordOnlyIfThere: a file the look-up
    // does not find (moved or deleted here a moment ago) is not recorded, and the call fails:
    // for a record that takes the server's newer version, which the next run would otherwise
    // take for a file deleted here, and delete on the server.
    static Result<Vfs::ConvertToPlaceholderResult, QString> staticUpdateMetadata(const SyncFileItem &item,
        const QString &localDir, Vfs *vfs, SyncJournalDb *journal, Vfs::UpdateMetadataTypes updateType, bool recordOnlyIfThere = false);
    Result<Vfs::ConvertToPlaceholderResult, QString> updateMetadata(const SyncFileItem &item,
        Vfs::UpdateMetadataTypes updateType = Vfs::AllMetadata, bool recordOnlyIfThere = false);

    // Delayed uploads (bulk upload); no item is delayed at present.
    bool isDelayedUploadItem(const SyncFileItemPtr &item) const;
    const std::deque<SyncFileItemPtr> &delayedTasks() const { return _delayedUploads; }
    void clearDelayedTasks() { _delayedUploads.clear(); }
    void setScheduleDelayedTasks(bool active) { _delayedUploadsScheduled = active; }

    void addToBulkUploadBlackList(const QString &file);
    void removeFromBulkUploadBlackList(const QString &file);
    bool isInBulkUploadBlackList(const QString &file) const;

    PropagateRootDirectory *rootJob() const { return _rootDirectoryJob.get(); }

signals:
    void newItem(const FRW::SyncFileItemPtr &);
    void itemCompleted(const FRW::SyncFileItemPtr &item, FRW::ErrorCategory category);
    void progress(const FRW::SyncFileItem &, qint64 bytes);
    void transferProgress(const FRW::SyncFileItem &item, qint64 bytes, int currentChunk, int totalChunks,
        qint64 chunkBytes, qint64 instantBytesPerSecond, int retryCount, int resumeCount);
    void finished(FRW::SyncFileItem::Status status);
    void seenLockedFile(const QString &fileName);
    void touchedFile(const QString &fileName);
    void insufficientLocalStorage();
    void insufficientRemoteStorage();

private slots:
    void abortTimeout();
    void emitFinished(FRW::SyncFileItem::Status status);
    void scheduleNextJobImpl();

private:
    using DirectoryStack = QList<QPair<QString, PropagateDirectory *>>;

    std::unique_ptr<PropagateItemJob> createUploadJob(SyncFileItemPtr item, bool deleteExisting);
    PropagateItemJob *createDownloadJob(const SyncFileItemPtr &item, bool deleteExisting);
    void pushDelayedUploadTask(SyncFileItemPtr item);
    void resetDelayedUploadTasks();

    void startDirectoryPropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
        QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, const SyncFileItemVector &items);
    void startFilePropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
        QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, QString &maybeConflictDirectory);
    void addBulkPropagateDownloadItem(const SyncFileItemPtr &item, DirectoryStack &directories);
    void processE2eeMetadataMigration(const SyncFileItemPtr &item, DirectoryStack &directories);
    static void adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items);

    AccountPtr _syncAccount;
    std::unique_ptr<PropagateRootDirectory> _rootDirectoryJob;
    SyncOptions _options;
    bool _scheduleQueued = false;
    QString _localRoot;
    QString _remoteRoot;
    std::deque<SyncFileItemPtr> _delayedUploads;
    bool _delayedUploadsScheduled = false;
    QSet<QString> &_bulkUploadBlackList;
};

}

