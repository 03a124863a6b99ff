#pragma once
// The sync journal of one sync folder: an SQLite file in the folder's root
// that remembers what the last sync saw and the state of unfinished work
// (its format: docs/journal.md).

#include "common/lodixlib.h"
#include "common/ownsql.h"
#include "common/pinstate.h"
#include "common/preparedsqlquerymanager.h"
#include "common/result.h"
#include "common/syncjournalfilerecord.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPair>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QSet>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtCore/QVariant>

#include <atomic>
#include <functional>
#include <vector>
#include <optional>

namespace FRW {

class LODIX_EXPORT SyncJournalDb : public QObject
{
    Q_OBJECT
public:
    explicit SyncJournalDb(const QString &dbFilePath, QObject *parent = nullptr);
    ~SyncJournalDb() override;

    // The journal's file name for a folder: ".sync_" + 12 hex digits + ".db".
    // When there is no journal yet, tries whether the folder takes a file.
    static QString makeDbName(const QString &localPath, const QUrl &remoteUrl, const QString &remotePath,
                              const QString &user);
    // The same name, and nothing tried in the folder.
    static QString dbFileName(const QUrl &remoteUrl, const QString &remotePath, const QString &user);
    // Moves a legacy ".lodix_journal.db" (with its companions) to the new name.
    static bool maybeMigrateDb(const QString &localPath, const QString &absoluteJournalPath);

    static qint64 getPHash(const QByteArray &path);

    // Test hook: when 0 or more, counts down and fails the connection step at 0.
    int simulatedFailureCountdown = -1;

    QString databaseFilePath() const { return _dbFile; }
    bool exists();
    bool isOpen();
    bool open();
    // Opens the journal only when the open writes nothing: the file exists,
    // was closed cleanly, was checked recently and has this build's version
    // and layout. Otherwise it stays closed and unchanged (a later statement
    // opens it as usual). Lets a run open it while a check that may still
    // refuse the run is in flight.
    bool openWithoutWriting();
    void close();

    bool commit(const QString &context, bool startTrans = true);
    void commitIfNeededAndStartNewTransaction(const QString &context);
    // For the many small changes of a sync run: commits once
    // commitBatchSize calls have come in since the last commit, or once
    // commitBatchIntervalMs have passed since it; until then the changes wait
    // in the open transaction (a crash loses them, never records more).
    bool commitBatched(const QString &context);
    // Every commit first flushes the folders that got files since the last
    // one: fewer, larger batches flush each folder fewer times.
    static constexpr int commitBatchSize = 1000;
    static constexpr qint64 commitBatchIntervalMs = 1000;
    // A batch that waits for its readiness (setBatchReadiness) is committed
    // anyway once it holds this many calls: the check before the commit then
    // does the whole work itself.
    static constexpr int commitBatchWaitLimit = 4 * commitBatchSize;
    // What commitBatched does with a call (a pure decision): keep it in the
    // batch, ask the readiness whether the due batch may go, or commit.
    enum class BatchStep { Keep, AskReadiness, Commit };
    static BatchStep batchStep(bool transactionOpen, int batched, qint64 msSinceCommit, bool hasReadiness);
    // Asked when a batched commit is due (never by commit()): true when it may
    // go now; false keeps the changes in the batch a while longer, so that the
    // owner can ready the commit in the background (say, write data through to
    // the disk, which leaves little to the check before the commit). One owner
    // at a time, as with setBeforeCommit.
    void setBatchReadiness(const void *owner, std::function<bool()> ready);
    void clearBatchReadiness(const void *owner);
    // Runs before every commit (and before close) while set: what the journal
    // is about to record must be on disk first. When it returns false the
    // changes are not committed: they stay in the open transaction, and a
    // close rolls them back. One owner at a time: clearing with another
    // owner leaves the check in place.
    void setBeforeCommit(const void *owner, std::function<bool()> beforeCommit);
    void clearBeforeCommit(const void *owner);
    // The owner goes, but its check stays until a new owner sets its own.
    void handOverBeforeCommit(const void *owner, std::function<bool()> beforeCommit);
    void walCheckpoint();

    // What the journal lost since clearWriteFailure(): the first commit that did
    // not go through, or a failed statement that rolled back changes not yet
    // committed, in SQLite's words (with the system's where it gave them). Empty
    // while nothing was lost; writeFailed() tells the first loss.
    QString writeFailure();
    void clearWriteFailure();
    // True once after an open found the file damaged and made it anew: every
    // record it held is gone. rebuilt() tells it when it happens.
    bool takeRebuildNotice();

    // Test hook: called with a commit's context before the commit goes to SQLite.
    std::function<void(const QString &context)> beforeCommitForTests;

    // File records
    Result<void, QString> setFileRecord(const SyncJournalFileRecord &record);
    // What a server listing tells of records the journal holds: their permissions,
    // sharing flag and ETag, written into those records alone (each record's other
    // fields stay as they are) with one statement for all of them. The number of
    // records written; the rest are left when the journal fails.
    struct RemoteListingFields
    {
        QByteArray path;
        RemotePermissions remotePerm;
        bool isShared = false;
        QByteArray etag;
        // A folder's time changes with what arrives in it: the listing's time, as a
        // listing of its parent would record it. None keeps the recorded time.
        std::optional<qint64> modtime;
    };
    int setRemoteListingFields(const QList<RemoteListingFields> &records);
    bool getFileRecord(const QByteArray &filename, SyncJournalFileRecord *rec);
    bool getFileRecord(const QString &filename, SyncJournalFileRecord *rec)
    {
        return getFileRecord(filename.toUtf8(), rec);
    }
    bool getFileRecordByE2eMangledName(const QString &mangledName, SyncJournalFileRecord *rec);
    bool getFileRecordByInode(quint64 inode, SyncJournalFileRecord *rec);
    // Every record of an inode: a file removed here keeps its record until a run syncs the
    // removal, and the file system may give its inode to a new file meanwhile.
    bool getFileRecordsByInode(quint64 inode, const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    bool getFileRecordsByFileId(const QByteArray &fileId,
                                const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    bool getFilesBelowPath(const QByteArray &path,
                           const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    bool listFilesInPath(const QByteArray &path,
                         const std::function<void(const SyncJournalFileRecord &)> &rowCallback);
    // The records of listFilesInPath, with the change stamp they were read at
    // (any thread): while changeStamp() still gives it, they are current. The
    // journal is held while the rows are read, not while the records are built,
    // so that another thread's read can go on meanwhile.
    bool readFilesInPath(const QByteArray &path, std::vector<SyncJournalFileRecord> &records, quint64 &stamp);
    // The same in two steps: the rows are read now, holding the journal, and
    // the call returned builds their records (once, on any thread, without the
    // journal). Empty when the read failed.
    std::function<void(std::vector<SyncJournalFileRecord> &)> readFilesInPathRows(const QByteArray &path, quint64 &stamp);
    // Whether the open journal is known to hold no file record (a first sync,
    // an empty folder): every folder's read then answers at once without
    // SQLite, so reading it ahead on another thread gains nothing. Never waits:
    // while another thread holds the journal the answer is "not known" (false).
    bool holdsNoFileRecords();
    // Changes with every row this journal writes and every time it opens;
    // asked without waiting for a read on another thread.
    quint64 changeStamp() const { return _changeCounter.load(std::memory_order_acquire); }

    bool deleteFileRecord(const QString &filename, bool recursively = false);
    bool updateFileRecordChecksum(const QString &filename, const QByteArray &contentChecksum,
                                  const QByteArray &contentChecksumType);
    bool updateLocalMetadata(const QString &filename, qint64 modtime, qint64 size, quint64 inode,
                             const SyncJournalFileLockInfo &lockInfo);
    bool clearFileTable();
    // The number of file records; -1 when it cannot be read.
    int fileRecordCount();
    bool hasFileIds(const QList<qint64> &fileIds);
    QByteArray getChecksumType(int checksumTypeId);

    // Discovery hints and tree queries
    bool forceRemoteDiscoveryNextSync();
    bool schedulePathForRemoteDiscovery(const QByteArray &fileName);
    bool schedulePathForRemoteDiscovery(const QString &fileName)
    {
        return schedulePathForRemoteDiscovery(fileName.toUtf8());
    }
    void clearEtagStorageFilter();
    bool avoidRenamesOnNextSync(const QByteArray &path);
    bool avoidRenamesOnNextSync(const QString &path) { return avoidRenamesOnNextSync(path.toUtf8()); }

    struct HasHydratedDehydrated
    {
        bool hasHydrated = false;
        bool hasDehydrated = false;
    };
    Optional<HasHydratedDehydrated> hasHydratedOrDehydratedFiles(const QByteArray &filename);
    bool markVirtualFileForDownloadRecursively(const QByteArray &path);

    bool getRootE2eFolderRecord(const QString &remoteFolderPath, SyncJournalFileRecord *rec);
    bool findEncryptedAncestorForRecord(const QString &filename, SyncJournalFileRecord *rec);
    bool listAllE2eeFoldersWithEncryptionStatusLessThan(
        int status, const std::function<void(const SyncJournalFileRecord &)> &rowCallback);

    // Selective sync
    enum SelectiveSyncListType {
        SelectiveSyncBlackList = 1,
        SelectiveSyncWhiteList = 2,
        SelectiveSyncUndecidedList = 3,
        SelectiveSyncE2eFoldersToRemoveFromBlacklist = 4,
    };
    QStringList getSelectiveSyncList(SelectiveSyncListType type, bool *ok);
    // Replaces the list as a whole: on any failure the stored list stays as it was.
    bool setSelectiveSyncList(SelectiveSyncListType type, const QStringList &list);
    QStringList addSelectiveSyncLists(SelectiveSyncListType type, const QString &path, bool *ok = nullptr);
    QStringList removeSelectiveSyncLists(SelectiveSyncListType type, const QString &path, bool *ok = nullptr);
    static bool findPathInSelectiveSyncList(const QStringList &list, const QString &path);

    // Error blacklist
    SyncJournalErrorBlacklistRecord errorBlacklistEntry(const QString &file);
    bool setErrorBlacklistEntry(const SyncJournalErrorBlacklistRecord &item);
    int errorBlackListEntryCount();
    int wipeErrorBlacklist();
    bool wipeErrorBlacklistEntry(const QString &file);
    bool wipeErrorBlacklistCategory(SyncJournalErrorBlacklistRecord::Category category);
    bool deleteStaleErrorBlacklistEntries(const QSet<QString> &keep);

    // Transfer resume and poll records
    struct DownloadInfo
    {
        QString _tmpfile;
        QByteArray _etag;
        int _errorCount = 0;
        bool _valid = false;
    };
    struct UploadInfo
    {
        int _chunk = 0;
        uint _transferid = 0;
        qint64 _size = 0;
        qint64 _modtime = 0;
        int _errorCount = 0;
        bool _valid = false;
        QByteArray _contentChecksum;
        // Of an encrypted file: the tag that ends the ciphertext sent, which the folder's
        // metadata names once it describes this upload.
        QByteArray _e2eAuthenticationTag;
        // The file as the upload found it before its first chunk: its inode, its times in
        // nanoseconds, and when they were read (0: not known). A file still so was not written
        // since, and the chunks on the server were cut from its content.
        quint64 _inode = 0;
        qint64 _modtimeNs = 0;
        qint64 _changeTimeNs = 0;
        qint64 _seenAtNs = 0;
    };
    struct PollInfo
    {
        QString _file;
        QString _url;
        qint64 _modtime = 0;
        qint64 _fileSize = 0;
    };
    DownloadInfo getDownloadInfo(const QString &file);
    bool setDownloadInfo(const QString &file, const DownloadInfo &info);
    // The note of a download that is likely to end before the next commit,
    // for a path that has none in the database: it is written into the
    // database only when a commit comes while it is still held (and before
    // anything else reads the notes). A download that ends before that
    // removes it with setDownloadInfo() without a statement either way, so
    // every commit records the same notes as a write at once would.
    void setDownloadInfoUntilCommit(const QString &file, const DownloadInfo &info);
    // The same for the note of a single-request upload (setUploadInfo() ends it).
    void setUploadInfoUntilCommit(const QString &file, const UploadInfo &info);
    QList<DownloadInfo> getAndDeleteStaleDownloadInfos(const QSet<QString> &keep);
    int downloadInfoCount();
    // The temporary files the download records name (relative to the sync folder); none if
    // the records could not be read.
    std::optional<QSet<QString>> downloadInfoTemporaryFiles();
    UploadInfo getUploadInfo(const QString &file);
    bool setUploadInfo(const QString &file, const UploadInfo &info);
    QList<uint> deleteStaleUploadInfos(const QSet<QString> &keep);
    // The paths that have an upload's note.
    QStringList uploadInfoPaths();
    QList<PollInfo> getPollInfos();
    bool setPollInfo(const PollInfo &info);

    // Conflict records
    ConflictRecord conflictRecord(const QByteArray &path);
    bool setConflictRecord(const ConflictRecord &record);
    bool deleteConflictRecord(const QByteArray &path);
    QList<QByteArray> conflictRecordPaths();
    QByteArray conflictFileBaseName(const QByteArray &conflictName);
    Q_INVOKABLE bool setCaseConflictRecord(const FRW::ConflictRecord &record);
    ConflictRecord caseConflictRecordByBasePath(const QString &basePath);
    ConflictRecord caseConflictRecordByPath(const QString &path);
    QList<QByteArray> caseClashConflictRecordPaths();
    Q_INVOKABLE bool deleteCaseClashConflictByPathRecord(const QString &path);

    // Pin states
    class LODIX_EXPORT PinStateInterface
    {
    public:
        explicit PinStateInterface(SyncJournalDb *db)
            : _db(db)
        {
        }
        Optional<PinState> rawForPath(const QByteArray &path);
        Optional<PinState> effectiveForPath(const QByteArray &path);
        Optional<PinState> effectiveForPathRecursive(const QByteArray &path);
        bool setForPath(const QByteArray &path, PinState state);
        bool wipeForPathAndBelow(const QByteArray &path);
        Optional<QList<QPair<QByteArray, PinState>>> rawList();
        // The pins set below a folder (not inherited), by their paths inside it, outer ones
        // first: set again in that order below another folder, none clears one set before
        // (pinning a path clears what is below it). Empty when the journal cannot be read.
        QList<QPair<QByteArray, PinState>> explicitBelow(const QByteArray &folder);

    private:
        SyncJournalDb *_db;
    };
    PinStateInterface internalPinStates() { return PinStateInterface(this); }
    bool deleteStaleFlagsEntries();

    // Key-value store, data fingerprint, folder lock tokens
    bool keyValueStoreSet(const QString &key, const QVariant &value);
    qint64 keyValueStoreGetInt(const QString &key, qint64 defaultValue);
    bool keyValueStoreDelete(const QString &key);
    QByteArray dataFingerprint();
    bool setDataFingerprint(const QByteArray &dataFingerprint);
    bool setE2EeLockedFolder(const QByteArray &folderId, const QByteArray &folderToken);
    QByteArray e2EeLockedFolder(const QByteArray &folderId);
    QList<QPair<QByteArray, QByteArray>> e2EeLockedFolders();
    bool deleteE2EeLockedFolder(const QByteArray &folderId);

signals:
    // Emitted on the thread that used the journal, with its lock held: connect queued.
    void writeFailed(const QString &error);
    void rebuilt();

private:
    class Savepoint;

    // Opens the journal if it is not open (making or bringing its layout up to
    // date), or checks that the open file is still in place.
    bool checkConnect();
    // How far one attempt of checkConnect() went.
    enum class ConnectStep { Done, Failed, AgainWithoutSharedMemory };
    // The steps of an attempt, in order.
    ConnectStep connectOnce();
    bool openFileIsInPlace();
    ConnectStep openFile(QByteArray *lockingMode);
    ConnectStep setConnectionModes(const QByteArray &lockingMode);
    void installFunctionsAndHooks();
    // Creates the tables, updates the version row and the columns, and stamps
    // the layout; *structureUpdated says whether the column pass went through.
    ConnectStep makeLayout(bool *structureUpdated);
    bool prepareKeptStatements();
    void readWhichTablesAreEmpty();
    // Runs a PRAGMA (or another one-row statement), with its first answer if asked for.
    bool runPragma(const QByteArray &sql, const QString &failContext, QByteArray *answer = nullptr);
    // Whether the file carries this build's layout stamp and version.
    bool storedLayoutIsCurrent();
    // The connection's journal mode, as the file decides it after its first read.
    bool journalModeIs(const QByteArray &mode);
    // After the log's shared memory failed: DELETE mode from now on. False
    // when that was done already.
    bool fallBackFromSharedMemory();
    void startTransaction();
    // False when the commit failed (what the transaction held may be gone: writeFailure()).
    bool commitTransaction();
    void rollbackTransaction();
    // What the connection knew of the tables' contents belongs to a transaction that is gone.
    void forgetWhatTheTransactionKnew();
    void noteWriteFailure(const QString &error);
    // Makes the journal and its companions readable by their owner only: the journal names every file.
    void keepFilesPrivate();
    bool commitInternal(const QString &context, bool startTrans = true);
    // The check before a commit of the caller's changes (setBeforeCommit).
    bool changesMayBeCommitted(const QString &context);
    bool sqlFail(const QString &log, const SqlQuery &query);
    // The cached statement of key (prepared from sql on its first use on this
    // connection); a failed preparation is logged here, the caller only returns.
    PreparedSqlQuery cachedQuery(PreparedSqlQueryManager::Key key, const QByteArray &sql);

    int getFileRecordCount();
    template <typename OnRow>
    bool forEachRecordOfInode(quint64 inode, OnRow onRow);
    // The name of a checksum type (null when there is none); nullopt on a database error.
    std::optional<QByteArray> checksumTypeNameLocked(int typeId);
    bool readFilesInPathLocked(const QByteArray &path, std::vector<SyncJournalFileRecord> &records);
    // A folder's rows as read, before their records are built (see the .cpp).
    struct ListedRows;
    bool readListedRowsLocked(const QByteArray &path, ListedRows &rows);
    // Whether path's ETag must not be stored (a path below it is filtered).
    bool isEtagStorageFiltered(const QByteArray &path) const;
    int mapChecksumType(const QByteArray &checksumType);
    bool forceRemoteDiscoveryNextSyncLocked();
    bool ensureCorrectEncryptionStatus();

    bool updateDatabaseStructure();
    bool updateMetadataTableStructure();
    bool updateErrorBlacklistTableStructure();
    QList<QByteArray> tableColumns(const QByteArray &table);
    bool removeColumn(const QByteArray &columnName);
    bool hasDefaultValue(const QByteArray &columnName);
    bool versionStep(bool *forceRemoteDiscovery);
    bool deleteBatch(SqlQuery &query, const QStringList &entries, const QString &name);
    // The download, upload and poll notes, kept alike (the .cpp's NoteTable tells their tables apart).
    template <typename Info>
    struct Notes
    {
        // Notes not written yet (set...InfoUntilCommit).
        QHash<QString, Info> untilCommit;
        // The paths with a note in the database, read once per connection and
        // kept with every write of the notes (none: not read yet). A path not
        // in them needs no look-up and no removal.
        std::optional<QSet<QString>> paths;
    };
    template <typename Info>
    Notes<Info> &notes();
    template <typename Info>
    Info readNote(const QString &file);
    template <typename Info>
    void holdNoteUntilCommit(const QString &file, const Info &info);
    template <typename Info>
    bool writeNote(const QString &file, const Info &info);
    template <typename Info>
    void writeHeldNotes();
    void writeInfosUntilCommit();
    // Whether the notes table may hold a note for file (the paths read once).
    bool mayHaveNote(std::optional<QSet<QString>> &paths, const char *table, const QString &file);
    void forgetNotePaths();

    SqlDatabase _db;
    QString _dbFile;
    // Its name as the file system takes it (checked before every statement).
    QByteArray _dbFileEncoded;
    QRecursiveMutex _mutex;
    QMap<QByteArray, int> _checksymTypeCache;
    // Checksum type names by id (a type, once stored, keeps its id and name).
    QHash<int, QByteArray> _checksumTypeNames;
    // Room for the rows of the next folder listing: the size of the last one.
    size_t _folderListingSizeHint = 16;
    // Room for the byte columns of the next folder listing: those of the last one.
    size_t _folderListingBytesHint = 1024;
    // Rows written (counted by SQLite's update hook), openings and table clears.
    std::atomic<quint64> _changeCounter{0};
    int _transaction = 0;
    // The change stamp when the open transaction began: a rollback of a later one loses writes.
    quint64 _stampAtTransactionStart = 0;
    QString _writeFailure;
    bool _rebuildNotice = false;
    // The context of the commit under way (for beforeCommitForTests).
    QString _commitContext;
    // Transactions begun on this connection, and the one in which the file was last seen
    // in place: a statement in a transaction whose file was seen needs no look of its own
    // (what a transaction wrote goes with its file either way).
    quint64 _transactionsStarted = 0;
    quint64 _fileSeenInTransaction = 0;
    int _batchedSinceCommit = 0;
    QElapsedTimer _sinceCommit;
    std::function<bool()> _beforeCommit;
    const void *_beforeCommitOwner = nullptr;
    std::function<bool()> _batchReadiness;
    const void *_batchReadinessOwner = nullptr;
    bool _metadataTableIsEmpty = false;
    Notes<DownloadInfo> _downloadNotes;
    Notes<UploadInfo> _uploadNotes;
    Notes<PollInfo> _pollNotes;
    // The conflicts table was found empty on this connection, and nothing was written to it since.
    bool _conflictsTableIsEmpty = false;
    // The same for the error blacklist (looked up for every discovered item).
    bool _blacklistTableIsEmpty = false;
    bool _openOnlyWithoutWriting = false; // set by openWithoutWriting() for its checkConnect()
    QList<QByteArray> _etagStorageFilter;
    QByteArray _journalMode;
    // Without shared memory the log's index is kept in the connection's own
    // memory, which needs the EXCLUSIVE locking mode.
    bool _logIndexInMemory = false;
    PreparedSqlQueryManager _queryManager;
};

LODIX_EXPORT bool operator==(const SyncJournalDb::DownloadInfo &lhs, const SyncJournalDb::DownloadInfo &rhs);
LODIX_EXPORT bool operator==(const SyncJournalDb::UploadInfo &lhs, const SyncJournalDb::UploadInfo &rhs);

}

Q_DECLARE_METATYPE(FRW::ConflictRecord)
