#pragma once
// The job of one directory of a discovery run: it lists both sides, merges
// them with the journal by name and gives every entry an item with an
// instruction and a direction (remote and local analysis, permissions,
// exclusions, conflicts, moves on either side).

#include "libsync/reziviorlib.h"

#include "common/pinstate.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/discovery/discoveryphase.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>

#include <deque>
#include <optional>
#include <future>
#include <map>

namespace FRW {

class REZIVIROR_EXPORT ProcessDirectoryJob : public QObject
{
    Q_OBJECT

public:
    enum QueryMode {
        NormalQuery = 0,
        ParentDontExist = 1,
        ParentNotChanged = 2,
        InBlackList = 3,
    };
    Q_ENUM(QueryMode)

    // The four paths of an entry, each relative to its root.
    struct PathTuple
    {
        QString _journalPath;
        QString _targetPath;
        QString _serverPath;
        QString _localPath;

        static QString withSubPath(const QString &base, const QString &name)
        {
            return base.isEmpty() ? name : base + QLatin1Char('/') + name;
        }
        PathTuple withName(const QString &name) const
        {
            auto result = [&](const QString &field, const QString &journalChild) {
                return field == _journalPath ? journalChild : withSubPath(field, name);
            };
            PathTuple child;
            child._journalPath = withSubPath(_journalPath, name);
            child._targetPath = result(_targetPath, child._journalPath);
            child._serverPath = result(_serverPath, child._journalPath);
            child._localPath = result(_localPath, child._journalPath);
            return child;
        }
    };

    // What each side has of one name of the folder: pointers into the
    // folder's listings (the journal's records, the server's and the local
    // entries, all kept while the folder is processed), null for a side that
    // has nothing by that name; the accessors then give an invalid entry.
    struct Entries
    {
        QString processedName;
        SyncJournalFileRecord *db = nullptr;
        RemoteInfo *server = nullptr;
        const LocalInfo *local = nullptr;

        const SyncJournalFileRecord &dbEntry() const { return db ? *db : noDbEntry; }
        const RemoteInfo &serverEntry() const { return server ? *server : noServerEntry; }
        const LocalInfo &localEntry() const { return local ? *local : noLocalEntry; }

        static const SyncJournalFileRecord noDbEntry;
        static const RemoteInfo noServerEntry;
        static const LocalInfo noLocalEntry;
    };

    struct MovePermissions
    {
        bool sourceOk = false;
        bool destinationOk = false;
        bool destinationNewOk = false;
    };

    // Folders below this many levels of the sync root are not synchronized.
    static constexpr int maximumFolderDepth = 100;

    // The root job.
    explicit ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, qint64 previousSyncTime, QObject *parent);
    // A child job.
    explicit ProcessDirectoryJob(const PathTuple &path, const SyncFileItemPtr &dirItem, QueryMode localQueryMode,
        QueryMode serverQueryMode, qint64 previousSyncTime, ProcessDirectoryJob *parent);
    // A job limited to one item's directory.
    explicit ProcessDirectoryJob(DiscoveryPhase *data, PinState basePinState, const PathTuple &path, const SyncFileItemPtr &dirItem,
        const SyncFileItemPtr &parentDirItem, QueryMode localQueryMode, qint64 previousSyncTime, QObject *parent);

    ~ProcessDirectoryJob() override;

    void start();
    int processSubJobs(int nbJobs);
    void markInsideEncryptedTree(bool value) { _isInsideEncryptedTree = value; }
    bool isInsideEncryptedTree() const { return _isInsideEncryptedTree; }

    SyncFileItemPtr _dirItem;
    SyncFileItemPtr _dirParentItem;

    // The space left for an upload into this directory; -3 when no limit applies.
    enum class QuotaServerEntry { Missing = 0, Present = 1 };
    qint64 folderBytesAvailable(const SyncFileItemPtr &item, QuotaServerEntry serverEntry) const;
    // The space left in this job's folder as its record (or this run's item) has it.
    qint64 recordedFolderBytesAvailable() const;
    // The space left in this job's folder as best known: this run's listing of it, else its record.
    qint64 folderBytesAvailableHere() const;

signals:
    void finished();
    void etag(const QByteArray &etag, const QDateTime &time);
    void updatedRootFolderQuota(const int64_t &bytesUsed, const int64_t &bytesAvailable);
    void rootFileIdReceived(qint64 fileId);

private slots:
    void setFolderQuota(const FRW::FolderQuota &folderQuota);
    void subJobFinished();

private:
    using EntriesMap = std::map<QString, Entries>;

    DiscoverySingleDirectoryJob *startAsyncServerQuery();
    void startAsyncLocalQuery();
    void process();

    bool handleExcluded(const QString &path, const Entries &entries, const EntriesMap &allEntries, bool isHidden, bool isBlacklisted);
    void processBlacklisted(const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry);
    bool maybeRenameForWindowsCompatibility(const QString &absoluteFileName, LODIX_EXCLUDE_TYPE excludeReason);
    bool canRemoveCaseClashConflictedCopy(const QString &path, const EntriesMap &allEntries);

    void processFile(PathTuple path, const LocalInfo &localEntry, const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void postProcessServerNew(const SyncFileItemPtr &item, PathTuple &path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode);
    void finishLocalAnalysis(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode);
    void resolveStrayVirtualFile(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry);
    void processLocalMove(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode);
    void processFileConflict(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
        const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry);
    void processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse, QueryMode recurseQueryLocal,
        QueryMode recurseQueryServer);

    bool checkPermissions(const SyncFileItemPtr &item);
    // Says that the server's listing of this folder named an entry "." or ".." (name), which
    // was dropped.
    void reportEntryDroppedByName(const QString &name) const;
    bool isAnyParentBeingRestored(const QString &file) const;
    bool checkNewDeleteConflict(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo *localEntry = nullptr) const;
    // A new entry whose name already clashed in case with another's (the journal keeps the
    // clash's copy for it) is ignored: true, the item then says so.
    bool ignoreForRecordedCaseClash(const SyncFileItemPtr &item) const;
    // Below a folder here that goes as a whole (localFolder, relative to the root): each entry
    // moved in from elsewhere keeps its old place on the server. keptSources: the old places of
    // folders kept so already, whose entries went along with them.
    void keepSourcesOfMovesBelowOnServer(const QString &localFolder, QStringList &keptSources) const;
    // Whether the server's file is the content of this client's last upload to that path (its
    // note is still kept: the upload was never recorded as done).
    bool isOwnUploadOnServer(const QString &journalPath, const RemoteInfo &serverEntry) const;
    // moveRejected: the entry here is not taken for moved in this run at all. The entry, where
    // known, finds a placeholder's record that has no inode (placeholderRecordsWithoutInode).
    void keepSourceOfMoveOnServer(quint64 localInode, bool moveRejected = false, const LocalInfo *localEntry = nullptr) const;
    void keepSourceOnServer(const SyncJournalFileRecord &base, bool moveRejected) const;
    // Keeps the folders above the path, under every name it takes in this run, from fresh ETags.
    void scheduleForRemoteDiscovery(const QString &path) const;
    // The source of a move that stays on the server: its record goes and a run follows that
    // lists its folders again, so that the entry there comes back here.
    void bringBackSourceFromServer(const QString &originalPath) const;
    // The record an entry found here without one of its own may have been moved from: that
    // of its inode (for a placeholder that no record's inode names, the one record without an
    // inode it can stand for). False on a journal error.
    bool recordOfInode(quint64 inode, SyncJournalFileRecord *base, const LocalInfo *entry = nullptr) const;
    // The placeholder records without an inode whose place here is empty and whose time is the
    // placeholder's: those it may have been moved from.
    QList<SyncJournalFileRecord> placeholderRecordsWithoutInode(const LocalInfo &entry) const;
    // The one of those, if there is exactly one (several: which one it was is not known).
    SyncJournalFileRecord solePlaceholderRecordWithoutInode(const LocalInfo &entry) const;
    void keepSourceOfPlaceholderMovedOntoServerFile(const LocalInfo &localEntry) const;
    // A folder never filled here, moved onto the name of a folder the server has (new there or
    // moved there): the two are that folder of the server's here, and the moved one stays at its
    // old place there.
    void keepSourceOfFolderMovedOntoServerFolder(const LocalInfo &localEntry, const QString &journalPath) const;
    // An upload from here that reached the server unrecorded, found by a later run: its pin
    // settles as the upload's end would have settled it (FerrowPropagator::settlePinAfterUpload).
    void settlePinOfUploadFoundOnServer(const QString &file, bool isNew) const;
    bool fileMovedOntoPlaceholderDeletedHere(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry) const;
    // The Cloud Files placeholder here is the recorded one (base), moved while a new file took
    // its old name.
    bool placeholderMovedFromUnderNewFile(const PathTuple &path, const LocalInfo &localEntry, const SyncJournalFileRecord &base) const;
    // A new file at the name of a Cloud Files placeholder's record, which may have been moved away.
    bool newFileOnPlaceholderRecord(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry) const;
    // The recorded folder whose inode the folder here has, where the folder recorded at this
    // name went away or somewhere this folder's listing does not show (another recorded folder
    // moved here): that folder's record, else an invalid one.
    SyncJournalFileRecord folderMovedOntoRecordedFolder(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry) const;
    bool fileOnPlaceholderGoneThere(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry, bool noServerEntry) const;
    // Turns this folder and the folders above it that were deleted locally in this run into
    // restorations from the server.
    void restoreDeletedFoldersAbove(const SyncFileItemPtr &dirItem) const;
    // The same for the folders at the journal path and above it, found deleted here so far;
    // whether there was one.
    bool restoreDeletedFoldersOnPath(const QString &journalPath) const;
    // The same for the folders above the old place of an entry moved here that stays there.
    bool restoreDeletedFoldersAboveSource(const QString &originalPath) const;
    // Turns this folder and the folders above it that the server deleted into new folders
    // there: a change made here below them goes up.
    void bringBackServerDeletedFoldersAbove(const SyncFileItemPtr &dirItem) const;
    MovePermissions evaluateMovePermissions(RemotePermissions sourcePermissions, const QString &sourcePath, bool isDirectory) const;
    bool isRenameInSameFolder(const QString &sourcePath) const;
    QStringList editorsKeepingFileOpen(const SyncFileItemPtr &item, const PathTuple &path) const;

    // A folder recorded plain whose own entry no listing of this run showed (the folder above
    // it was not listed) may have been marked encrypted on the server since, under the ETags
    // it had: what is new here in it must not go up before its flag is known.
    bool mustAskOwnEncryption(const EntriesMap &entries) const;
    void askOwnEncryption();
    // error: why the server gave no answer, empty when it did.
    void ownEncryptionAnswered(bool encrypted, const QString &error);
    void takeOwnEncryptionFromServer();
    // The folder is skipped in this run as one whose listing failed for a while: the folders
    // above keep no fresh ETag, so that the next run looks here again.
    void skipUntilEncryptionKnown(const QString &why);

    // This folder is recorded as an encrypted top-level folder of its own and the listing above
    // showed it without the flag (a delete cut between clearing the flag and the DELETE, a flag
    // taken back after another device used it): left so, plain files land among the ciphertext
    // and what is made here would go up in the clear. Unless the folder was made plain on
    // purpose, the flag is set again before anything in the folder is synced.
    void checkLostEncryptionFlag();
    void lostEncryptionFlagAnswered(int metadataStatus);
    // Neither flag nor metadata, yet our ciphertext is listed: lost, not made plain on purpose.
    void keepEncryptedWhileCiphertextLeft();

    void blacklistEncryptedFolderUntilSetup(const QString &path);
    void prefetchJournalListing();
    void reportJournalError();
    void applyDbPinState(SyncJournalFileRecord &record) const;
    void deriveChildPinState(PinState basePinState);

    bool usesSuffixPlaceholders() const;
    // Whether the journal holds this folder's own record. Without one (a run ended before the
    // folder's end wrote it) the records below it were left by a run that did not finish
    // here: a folder's ETag among them does not prove that its content is all here.
    bool folderIsRecorded() const;
    // Whether this folder here changed after the run began.
    bool folderChangedDuringRun() const;
    void addVirtualFileSuffix(QString &str) const;
    void chopVirtualFileSuffix(QString &str) const;
    bool endsWithVirtualFileSuffix(const QString &path) const;
    Vfs *vfs() const;
    Vfs::Mode vfsMode() const;
    void scheduleMoreJobs();

    qint64 _previousSyncTime = 0;
    QueryMode _serverQueryMode = NormalQuery;
    QueryMode _localQueryMode = NormalQuery;
    QList<RemoteInfo> _serverEntries;
    // Of an encrypted folder: the listed names its metadata does not name.
    QSet<QString> _unnamedServerEntries;
    QList<LocalInfo> _localEntries;
    bool _serverQueryDone = false;
    bool _localQueryDone = false;
    // The journal's listing of this folder, read while the listings run.
    struct PrefetchedRecords
    {
        std::vector<SyncJournalFileRecord> records;
        quint64 stamp = 0;
        bool ok = false;
    };
    std::future<PrefetchedRecords> _prefetchedRecords;
    RemotePermissions _directoryPermissions;
    QPointer<DiscoverySingleDirectoryJob> _serverJob;
    int _pendingListings = 0;
    // Listings of this job counted in the run's _activeJobCount.
    int _listingsInFlight = 0;
    // Its server listing, counted in the run's _activeServerListings.
    bool _serverListingInFlight = false;
    QPointer<DiscoveryPhase> _phaseGuard;
    std::deque<ProcessDirectoryJob *> _waitingSubJobs;
    QList<ProcessDirectoryJob *> _activeSubJobs;
    DiscoveryPhase *_discoveryPhase;
    PathTuple _dirPaths;
    bool _hasModifiedChild = false;
    bool _hasIgnoredChild = false;
    // A file below, known to the journal, was changed here and goes up.
    bool _hasChangeToUpload = false;
    PinState _pinState = PinState::Unspecified;
    bool _isInsideEncryptedTree = false;
    // No listing of this run showed this folder's own entry (set by the folder above).
    bool _ownEntryUnlisted = false;
    bool _ownEncryptionAsked = false;
    // Set by the folder above: see checkLostEncryptionFlag().
    bool _encryptionFlagLost = false;
    // Taken as plain on a 404 for its metadata: the listing must show none of our ciphertext
    // (checked in process()); else the record's former encryption is put back and the folder waits.
    bool _plainIfNoCiphertextLeft = false;
    EncryptionStatusEnums::ItemEncryptionStatus _encryptionStatusBeforeTakenPlain {};
    EncryptionStatusEnums::ItemEncryptionStatus _encryptionCapabilityBeforeTakenPlain {};
    bool _insideEncryptedTreeBeforeTakenPlain = false;
    // Listed here: the folders among the entries whose encrypted flag the server lost.
    QSet<QString> _foldersWithLostFlag;
    FolderQuota _folderQuota;
    mutable std::optional<bool> _folderRecorded; // folderIsRecorded(), looked up once

    friend class DiscoveryPhase;
};

// Computes the checksum of a local file with the type of checksumHeader and
// stores it on the item; false when that is not possible.
REZIVIROR_EXPORT bool checksumLocalFile(const QByteArray &checksumHeader, const QString &filePath, const SyncFileItemPtr &item);

}
