#pragma once
// One discovery run of a sync folder: its shared state and pacing
// (DiscoveryPhase), the listing of one server directory
// (DiscoverySingleDirectoryJob) and of one local directory on the thread pool
// (DiscoverySingleLocalDirectoryJob), and the records they deliver.

#include "libsync/reziviorlib.h"

#include "common/remoteinfo.h"
#include "common/remotepermissions.h"
#include "common/syncitemenums.h"
#include "common/vfs.h"
#include "libsync/network/httpresult.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"

#include <QtCore/QDateTime>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QThreadPool>
#include <QtCore/QRegularExpression>
#include <QtCore/QRunnable>
#include <QtCore/QSet>
#include <QtCore/QStringList>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class ExcludedFiles;
class QFileInfo;
class QNetworkReply;

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;
class LsColJob;
class ProcessDirectoryJob;
class SyncJournalDb;

// One entry of a local directory listing. Invalid (null name) for a name
// that has no local entry.
struct LocalInfo
{
    QString name;
    qint64 modtime = 0;
    qint64 size = 0;
    quint64 inode = 0;
    // As lodix_file_stat_s has them: what tells a save in place within the second.
    qint64 modtimeNs = 0;
    qint64 changeTimeNs = 0;
    ItemType type = ItemTypeSkip;
    bool isDirectory = false;
    bool isHidden = false;
    bool isVirtualFile = false;
    bool isSymLink = false;
    bool isMetadataMissing = false;

    bool isValid() const { return !name.isNull(); }
    // What a folder listing tells of one entry.
    static LocalInfo fromStat(const QString &name, const lodix_file_stat_s &stat);
};

// What discovery reads of an encrypted folder's metadata. The metadata
// itself (download, signature and key checks, decryption) belongs to the
// end-to-end layer, which answers through an EncryptedFolderMetadataFetcher.
struct EncryptedFolderMetadata
{
    bool valid = false;
    bool fileDropPresent = false;
    bool needsUpdate = false;
    EncryptionStatusEnums::ItemEncryptionStatus existingStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    // Encrypted (mangled) name as the server lists it → plain name.
    QHash<QString, QString> plainNames;
    // Encrypted name → the authentication tag the metadata names for that file.
    QHash<QString, QByteArray> authenticationTags;
    int httpStatus = 0; // of the metadata request when it failed
    QString errorString; // set when the metadata could not be fetched or read
    // The server holds no metadata for a folder whose files the journal knows:
    // nothing listed in it has a name, so the listing must not be taken as it is.
    bool missing = false;
};

struct EncryptedFolderMetadataRequest
{
    AccountPtr account;
    QByteArray numericFileId;
    QString remoteRootFolderPath; // ends in "/"
    QString subPath; // the listed server path
    QString topLevelFolderPath; // relative to the remote root; "/" when the folder is itself top-level
    bool isTopLevel = false;
};

using EncryptedFolderMetadataFetcher =
    std::function<void(const EncryptedFolderMetadataRequest &request, std::function<void(const EncryptedFolderMetadata &)> done)>;

// Reads an encrypted folder's metadata from the server for discovery: fetches
// the document with its signature and has FolderMetadata check and decrypt it.
// The journal (may be null) tells which folders are known to carry signed metadata.
REZIVIROR_EXPORT EncryptedFolderMetadataFetcher makeEncryptedFolderMetadataFetcher(SyncJournalDb *journal);

// Whether a local name is usable as one path segment: not empty, not "." or
// "..", and free of separators and NUL characters.
REZIVIROR_EXPORT bool isValidPathSegment(const QString &name);

// Called on a local listing's thread with the folder (ending in '/') and the names in it that
// may be files kept aside; true when it changed the folder, which is then read again.
using KeptAsideRecovery = std::function<bool(const QString &folder, const QStringList &names)>;

class REZIVIROR_EXPORT DiscoveryPhase : public QObject
{
    Q_OBJECT

    friend class ProcessDirectoryJob;

public:
    explicit DiscoveryPhase(QObject *parent = nullptr);
    ~DiscoveryPhase() override;

    QPointer<ProcessDirectoryJob> _rootJob;
    QMap<QString, SyncFileItemPtr> _deletedItemsByPath;
    QStringList _restoringDirectories;
    QMap<QString, ProcessDirectoryJob *> _deletedDirectoryJobs;
    QMap<QString, QString> _serverRenames;
    QMap<QString, QString> _localRenames;
    QMap<QString, bool> _refusedDeletions;
    // Folders made here in this run for the server's, by journal path: one that lies below an
    // old place brought back from the server is listed again by the next run (see
    // ProcessDirectoryJob::bringBackSourceFromServer).
    QMap<QString, SyncFileItemPtr> _newFoldersHere;
    // Entries here removed as found in a folder deleted on the server, by inode: that folder may
    // turn out to be moved there, and the entry to be a move made here, later in the same run.
    QHash<quint64, SyncFileItemPtr> _localRemovalsInDeletedServerFolders;
    // Records whose file here was replaced by another one (another inode, other content) at
    // the record's place: the record's own file, found elsewhere, is no move of it, since the
    // change of the other file goes up to the record's file on the server.
    QSet<QString> _replacedHere;
    // Files moved here onto the name of a placeholder gone from here, by the placeholder's
    // journal path: each upload is taken for a new version of the placeholder's file only once
    // the run knows the placeholder was not moved away (settleFilesMovedOntoPlaceholders). So
    // too new files at the name of a Cloud Files placeholder's record.
    QHash<QString, SyncFileItemPtr> _filesMovedOntoPlaceholders;
    // Placeholders gone from a folder that changed during the run, kept for the next run, by
    // their journal path: found moved elsewhere meanwhile, they are kept there too.
    QSet<QString> _placeholdersLeftForNextRun;
    // Local paths of entries left for the next run to settle: that run looks at them here too,
    // whether or not the folder watcher saw a change there (see SyncEngine).
    std::set<QString> _localPathsForNextRun;
    // An entry here this run leaves to the next one, which follows at once and looks at it here.
    void leaveForNextRun(const QString &localPath)
    {
        _followUpSyncRequested = true;
        _localPathsForNextRun.insert(localPath);
    }
    // Old places, by journal path, of entries moved here into a folder the server deleted that
    // stay on the server, no removal of them found when they were kept: at the end of the run
    // those still gone here lose their records (bringBackSourcesKeptOnServer).
    QSet<QString> _sourcesKeptOnServer;
    // The journal's placeholder records without an inode, path by time: read once, when an entry
    // first needs them (ProcessDirectoryJob::placeholderRecordsWithoutInode).
    std::optional<QMultiHash<qint64, QString>> _placeholdersWithoutInode;
    int _activeJobCount = 0;
    // Of those, the server listings.
    int _activeServerListings = 0;
    QStringList _selectiveSyncBlackList;
    QStringList _selectiveSyncWhiteList;
    QSet<QString> _permanentDeletePaths;

    QString _localRoot;
    QString _remoteRoot;
    SyncJournalDb *_journal = nullptr;
    AccountPtr _account;
    SyncOptions _syncOptions;
    ExcludedFiles *_excludedFiles = nullptr;
    QRegularExpression _invalidFileNamePattern;
    QStringList _serverForbiddenFiles;
    QStringList _compatibilityExemptPaths;
    bool _checkWindowsFileNames = false;
    bool _skipHiddenFiles = false;
    // The exclude rules are those under which a complete earlier run found no
    // item the journal knows excluded: a file that is the same here, in the
    // journal and on the server is not matched against them again (only
    // below folders with lists of their own).
    bool _knownEntriesPassExcludes = false;
    // Items the journal knows that the exclude rules were asked about, and
    // whether any of them was excluded.
    qint64 _knownEntriesMatched = 0;
    bool _knownEntryExcluded = false;
    std::function<bool(const QString &)> _localDiscoveryFilter;
    QByteArray _dataFingerprint;
    bool _followUpSyncRequested = false;
    // A folder whose server listing failed was skipped in this run: what was moved into it here
    // is not known to be a move.
    bool _serverListingSkipped = false;
    // A folder here could not be opened in this run: what was moved into it is not seen.
    bool _localListingSkipped = false;
    // When this run began, by the clock that stamps changes here (changeStampClockMSecs).
    const qint64 _startedAtMSecs = changeStampClockMSecs();
    // Whether the entry had something made, moved or removed in it since the run began: its
    // status change time tells, the modification time may be set from the server's.
    bool changedDuringRun(const QFileInfo &entry) const;
    // A tick of the clock that stamps changes here, a millisecond or more after the call (waits
    // for it, a few milliseconds): changes before the call are stamped earlier, those after not.
    static qint64 changeStampClockMSecs();
    QHash<QString, qint64> _filesToScheduleSync;
    QStringList _filesToUnscheduleSync;
    QStringList _listExclusiveFiles;
    // Excluded local files named as this client names its temporary files: the engine removes
    // those a crash left (see owntemporaryfiles.h).
    QStringList _temporaryFilesFound;
    // Brings back, in each folder listed, the files a crash left kept aside (set by the engine).
    KeptAsideRecovery _keptAsideRecovery;
    // Kept files left for a later run, moved aside moments ago (paths relative to the local
    // root, seconds until that run), written from the listings' threads.
    struct KeptAsideLeft
    {
        QMutex mutex;
        QHash<QString, qint64> due;
    };
    const std::shared_ptr<KeptAsideLeft> _keptAsideLeft = std::make_shared<KeptAsideLeft>();
    QStringList _forbiddenFileNames;
    QStringList _forbiddenBaseNames;
    QStringList _forbiddenExtensions;
    QStringList _forbiddenCharacters;
    bool _hasUploadErrorItems = false;
    bool _hasDownloadRemovedItems = false;
    bool _noCaseClashRecordsInJournal = false;
    bool _filesystemPermissionsReliable = false;
    QSet<QString> _encryptedRootPaths;
    // The folders the server's listings show encrypted, at their place here and their
    // place in the journal: whatever their records say, nothing goes into them in the clear.
    QSet<QString> _encryptedFoldersOnServer;
    // Encrypted folders moved here onto a plain folder of the server, by their place here:
    // the place they were moved from, where the propagator puts them back.
    QHash<QString, QString> _encryptedFolderMovesToUndo;
    // Reads the metadata of end-to-end encrypted folders; without one such a
    // folder cannot be listed (an error of that folder, never a deletion).
    EncryptedFolderMetadataFetcher _encryptedMetadataFetcher;

    // The journal's listing of each folder is read while its local listing
    // runs: one thread reads the folders' rows one after the other (the
    // journal serves one read at a time), another builds their records, and
    // frees them and the local listings once their folders are done.
    QThreadPool _journalReader;
    QThreadPool _recordBuilder;
    bool _journalReadsStopped = false;

    // Drops the reads not begun and waits for the one under way.
    void stopJournalReads();

    void startRootJob(ProcessDirectoryJob *job);
    void startMoreJobs();
    // Listings under way at once: as many server listings as parallel network
    // jobs; folders whose server side is not listed (a local listing and the
    // journal's read-ahead) go further, so that the reads stay ahead of the
    // folders processed. One job at a time stays one folder at a time.
    int listingLimit() const;
    bool mayStartServerListing() const;

    void setSelectiveSyncBlackList(const QStringList &list);
    void setSelectiveSyncWhiteList(const QStringList &list);
    bool isExcludedBySelectiveSync(const QString &path) const;
    void checkSelectiveSyncNewFolder(const QString &path, RemotePermissions rp, const std::function<void(bool)> &callback);
    void checkSelectiveSyncExistingFolder(const QString &path);
    void checkFolderSizeLimit(const QString &path, const std::function<void(bool)> &callback);
    bool isFolderSizeLimitActive() const;
    bool shouldNotifyExistingFolderOverLimit() const;

    QString mapRenamedPath(const QString &path, SyncFileItem::Direction direction) const;
    bool isRenameSource(const QString &path) const;
    // A folder the server deleted (or moved away) that comes back there in this run, since a
    // file below it was changed here: it is not taken for the source of a move on the server.
    bool comesBackOnTheServer(const QString &path) const;
    // Removals on the server of what may have been moved where this run did not see it wait
    // for the next run.
    void holdBackRemovalsOfUnseenMoves();
    void holdBackRemoval(const QString &path, const char *why);
    void reportHeldRemoval(const QString &path, const QString &newPlace);
    bool takenForAFolderOfItsOwn(const QString &path, quint64 inode) const;
    void bringBackFolderNeverFilled(const QString &path);
    // False when the journal could not be written (a fatal error is reported).
    bool settleFilesMovedOntoPlaceholders();
    void bringBackSourcesKeptOnServer();
    QStringList localFoldersChangedDuringRun() const;
    QStringList removedFilesFoundIn(const QStringList &folders, const QStringList &removedFiles) const;
    QPair<bool, QByteArray> findAndCancelDeletedJob(const QString &originalPath);
    // True when a folder above the path (or the path itself) is removed in this run. The second
    // finds the folders by the entry's journal path and counts only removals in the direction
    // of folders that hold the entry at its path now.
    bool recursiveCheckForDeletedParents(const QString &path) const;
    bool recursiveCheckForDeletedParents(const QString &journalPath, const QString &path, SyncFileItem::Direction direction) const;
    void queueDeletedDirectoryJob(const QString &path, ProcessDirectoryJob *job);
    void markPermanentDeletionRequests();

signals:
    void fatalError(const QString &errorString, FRW::ErrorCategory errorCategory);
    void itemDiscovered(const FRW::SyncFileItemPtr &item);
    void finished();
    void newBigFolder(const QString &folder, bool isExternal);
    void existingFolderNowBig(const QString &folder);
    void silentlyExcluded(const QString &folderPath);
    void addErrorToGui(FRW::SyncFileItem::Status status, const QString &errorMessage, const QString &subject,
        FRW::ErrorCategory category);
    void remnantReadOnlyFolderDiscovered(const FRW::SyncFileItemPtr &item);
    void seenLockedFile(const QString &fileName);

public slots:
    void slotItemDiscovered(const FRW::SyncFileItemPtr &item);

private:
    void rootJobFinished();
};

// The free rule behind DiscoveryPhase::mapRenamedPath: maps the parent
// directories of path (never the full path) through renameMap.
REZIVIROR_EXPORT QString mapRenamedPath(const QMap<QString, QString> &renameMap, const QString &path);

class REZIVIROR_EXPORT DiscoverySingleLocalDirectoryJob : public QObject, public QRunnable
{
    Q_OBJECT
public:
    // The job keeps the virtual-file object alive while it runs: a directory
    // job may give up its folder (and the run may end) before the pool ran it.
    explicit DiscoverySingleLocalDirectoryJob(const AccountPtr &account, const QString &localPath, const QSharedPointer<Vfs> &vfs,
        bool fileSystemReliablePermissions, QObject *parent = nullptr);

    void run() override;

    void setKeptAsideRecovery(KeptAsideRecovery recovery) { _keptAsideRecovery = std::move(recovery); }

signals:
    void finished(const QList<FRW::LocalInfo> &result);
    void finishedFatalError(const QString &errorString);
    void finishedNonFatalError(const QString &errorString);
    void itemDiscovered(const FRW::SyncFileItemPtr &item);
    void childIgnored(bool b);

private:
    // Reads the folder's entries; false once an error was reported. reportNames: the entries
    // that cannot be synced are reported (once per run, not on a second read).
    bool list(const QString &localPath, QList<LocalInfo> *results, QStringList *keptAside, bool reportNames);

    QString _localPath;
    AccountPtr _account;
    QSharedPointer<Vfs> _vfs;
    bool _filesystemPermissionsReliable;
    KeptAsideRecovery _keptAsideRecovery;
};

class REZIVIROR_EXPORT DiscoverySingleDirectoryJob : public QObject
{
    Q_OBJECT
public:
    explicit DiscoverySingleDirectoryJob(const AccountPtr &account, const QString &path, const QString &remoteRootFolderPath,
        const QSet<QString> &topLevelE2eeFolderPaths,
        EncryptionStatusEnums::ItemEncryptionStatus parentEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted,
        QObject *parent = nullptr);

    void start();
    void abort();
    void setIsRootPath() { _isRootPath = true; }
    void setEncryptedMetadataFetcher(const EncryptedFolderMetadataFetcher &fetcher) { _metadataFetcher = fetcher; }

    bool isEncrypted() const { return _encryptionStatus != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted; }
    EncryptionStatusEnums::ItemEncryptionStatus currentEncryptionStatus() const { return _encryptionStatus; }
    EncryptionStatusEnums::ItemEncryptionStatus requiredEncryptionStatus() const { return _requiredEncryptionStatus; }
    bool isFileDropDetected() const { return _isFileDropDetected; }
    bool encryptedMetadataNeedUpdate() const { return _encryptedMetadataNeedUpdate; }
    // The listing itself worked but the encrypted folder's metadata did not:
    // the folder's content is unknown, so nothing in it may be judged deleted.
    bool encryptedMetadataFailed() const { return _encryptedMetadataFailed; }
    // Entries of an encrypted folder its metadata does not name (or all of them, when the
    // folder has no metadata at all), by the names the server lists: nobody can read them.
    const QSet<QString> &unnamedEntries() const { return _unnamedEntries; }
    // Entries the listing dropped for their name ("." or ".."), which names no file.
    const QStringList &droppedNames() const { return _droppedNames; }
    // The server answered, but the answer broke the listing's rules or limits:
    // the folder is unknown, not empty.
    bool listingRefused() const { return _listingRefused; }
    // What the folder's own entry carried of what a Brimvale server always
    // sends; a plain WebDAV server has neither.
    bool selfEntryHasFileId() const { return _selfEntryHasFileId; }
    bool selfEntryHasPermissions() const { return _selfEntryHasPermissions; }

    QByteArray _dataFingerprint;
    FolderQuota folderQuota;

signals:
    void firstDirectoryPermissions(FRW::RemotePermissions);
    void etag(const QByteArray &etag, const QDateTime &time);
    void finished(const FRW::HttpResult<QList<FRW::RemoteInfo>> &result);
    void setfolderQuota(const FRW::FolderQuota &folderQuota);
    void firstDirectoryFileId(qint64 fileId);

private slots:
    void directoryListingIteratedSlot(const QString &file, const QMap<QString, QString> &map);
    void lsJobFinishedWithoutErrorSlot();
    void lsJobFinishedWithErrorSlot(QNetworkReply *reply);
    void fetchE2eMetadata();
    void metadataReceived(const FRW::EncryptedFolderMetadata &metadata);

private:
    void finishWithMetadataError(const QString &message);
    QDateTime responseTime() const;

    QList<RemoteInfo> _results;
    QString _subPath;
    QString _remoteRootFolderPath;
    QByteArray _firstEtag;
    QByteArray _localFileId;
    AccountPtr _account;
    std::optional<RemotePermissions::MountedPermissionAlgorithm> _permissionAlgorithm;
    bool _ignoredFirst = false;
    bool _listingRefused = false;
    bool _selfEntryHasFileId = false;
    bool _selfEntryHasPermissions = false;
    bool _isRootPath = false;
    EncryptionStatusEnums::ItemEncryptionStatus _encryptionStatus;
    bool _isFileDropDetected = false;
    bool _encryptedMetadataNeedUpdate = false;
    bool _encryptedMetadataFailed = false;
    QSet<QString> _unnamedEntries;
    QStringList _droppedNames;
    EncryptionStatusEnums::ItemEncryptionStatus _requiredEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    QPointer<LsColJob> _lsColJob;
    QSet<QString> _encryptedRootPaths;
    QByteArray _responseTimestamp;
    EncryptedFolderMetadataFetcher _metadataFetcher;
};

}

Q_DECLARE_METATYPE(FRW::LocalInfo)
Q_DECLARE_METATYPE(FRW::RemoteInfo)
Q_DECLARE_METATYPE(FRW::HttpError)
Q_DECLARE_METATYPE(FRW::FolderQuota)
