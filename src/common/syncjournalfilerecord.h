/*
 * Declares plain records with public fields, which any holder may fill or change directly. No
 * setter keeps the fields consistent, so the isValid() methods are what tells a filled record from
 * a default-built one, which is invalid in all three record classes. Names and paths are kept as
 * UTF-8 bytes in the file record and decoded by its accessors on demand, while the lock and quota
 * structs travel inside that record as members.
 */
#pragma once
// The value types of the sync journal: the record of one synced item, its
// server lock and folder quota, error-blacklist entries and conflict records.

#include "common/lodixlib.h"
#include "common/syncitemenums.h"
#include "lodix/lodix.h"

#include "common/remotepermissions.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QString>

namespace FRW {

class SyncJournalFileRecord;

// Default-built means unlocked. Nothing ties the fields together: clearing _locked alone leaves
// the owner, times and token as they were.
struct LODIX_EXPORT SyncJournalFileLockInfo
{
    bool _locked = false;
    QString _lockOwnerDisplayName;
    QString _lockOwnerId;
    qint64 _lockOwnerType = 0;
    QString _lockOwnerEditor;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
    QString _lockToken;
};

// Both numbers start at -1, which keeps a quota that was never set apart from a real value of 0
// bytes.
struct FolderQuota
{
    qint64 bytesUsed = -1;
    qint64 bytesAvailable = -1;
    friend bool operator==(const FolderQuota &, const FolderQuota &) = default;
};

// What the journal knows about one synced item. Valid when its path is set.
class LODIX_EXPORT SyncJournalFileRecord
{
public:
    SyncJournalFileRecord();
    SyncJournalFileRecord(const SyncJournalFileRecord &);
    SyncJournalFileRecord(SyncJournalFileRecord &&) noexcept;
    SyncJournalFileRecord &operator=(const SyncJournalFileRecord &);
    SyncJournalFileRecord &operator=(SyncJournalFileRecord &&) noexcept;
    ~SyncJournalFileRecord();

    bool isValid() const { return !_path.isEmpty(); }
    bool isDirectory() const { return _type == ItemTypeDirectory || _type == ItemTypeVirtualDirectory; }
    // ItemTypeVirtualFileDehydration counts as a file despite its name, and
    // ItemTypeVirtualFileDownload counts as a virtual file, so no type passes both tests. The
    // default ItemTypeSkip passes none of the three type tests.
    bool isFile() const { return _type == ItemTypeFile || _type == ItemTypeVirtualFileDehydration; }
    bool isVirtualFile() const { return _type == ItemTypeVirtualFile || _type == ItemTypeVirtualFileDownload; }
    // Every status other than NotEncrypted counts, so a status added to the enum is taken as
    // encrypted without a change here.
    bool isE2eEncrypted() const
    {
        return _e2eEncryptionStatus != EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
    }
    // Decodes anew on each call; code that compares many paths does less work on the raw _path.
    QString path() const { return QString::fromUtf8(_path); }
    QString e2eMangledName() const { return QString::fromUtf8(_e2eMangledName); }
    QDateTime modDateTime() const;
    // The leading run of decimal digits of the file id.
    QByteArray numericFileId() const;

    QByteArray _path;
    quint64 _inode = 0;
    // Seconds, not milliseconds: modDateTime() multiplies by 1000 when it converts.
    qint64 _modtime = 0;
    ItemType _type = ItemTypeSkip;
    QByteArray _etag;
    QByteArray _fileId;
    qint64 _fileSize = 0;
    RemotePermissions _remotePerm;
    bool _ignoredChildrenRemote = false;
    QByteArray _checksumHeader;
    QByteArray _e2eMangledName;
    EncryptionStatusEnums::JournalDbEncryptionStatus _e2eEncryptionStatus =
        EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
    SyncJournalFileLockInfo _lockstate;
    bool _isShared = false;
    qint64 _lastShareStateFetchedTimestamp = 0;
    bool _sharedByMe = false;
    bool _isLivePhoto = false;
    QString _livePhotoFile;
    FolderQuota _folderQuota;
};

LODIX_EXPORT bool operator==(const SyncJournalFileRecord &lhs, const SyncJournalFileRecord &rhs);

class LODIX_EXPORT SyncJournalErrorBlacklistRecord
{
public:
    enum Category {
        Normal = 0,
        InsufficientRemoteStorage = 1,
    };

    SyncJournalErrorBlacklistRecord();
    SyncJournalErrorBlacklistRecord(const SyncJournalErrorBlacklistRecord &);
    SyncJournalErrorBlacklistRecord(SyncJournalErrorBlacklistRecord &&) noexcept;
    SyncJournalErrorBlacklistRecord &operator=(const SyncJournalErrorBlacklistRecord &);
    SyncJournalErrorBlacklistRecord &operator=(SyncJournalErrorBlacklistRecord &&) noexcept;
    ~SyncJournalErrorBlacklistRecord();

    bool isValid() const;

    int _retryCount = 0;
    QString _errorString;
    Category _errorCategory = Category::Normal;
    // 0 means no time is known; isValid() then needs _lastTryEtag to be set.
    qint64 _lastTryModtime = 0;
    QByteArray _lastTryEtag;
    qint64 _lastTryTime = 0;
    qint64 _ignoreDuration = 0;
    QString _file;
    QString _renameTarget;
    QByteArray _requestId;
};

// Which file a conflict or case-clash copy was split from.
class LODIX_EXPORT ConflictRecord
{
public:
    ConflictRecord();
    ConflictRecord(const ConflictRecord &);
    ConflictRecord(ConflictRecord &&) noexcept;
    ConflictRecord &operator=(const ConflictRecord &);
    ConflictRecord &operator=(ConflictRecord &&) noexcept;
    ~ConflictRecord();

    // Only the path of the copy is required, so a valid record may still have empty base fields.
    bool isValid() const { return !path.isEmpty(); }

    QByteArray path;
    QByteArray baseFileId;
    // Starts at -1 because 0 is itself a time, the start of 1970; the file record's _modtime
    // starts at 0 instead.
    qint64 baseModtime = -1;
    QByteArray baseEtag;
    QByteArray basePath;
};

}
