#pragma once
// The record of one file or folder during one sync run, shared by discovery,
// the engine, the propagator and the user interface.

#include "libsync/reziviorlib.h"

#include "common/remotepermissions.h"
#include "common/syncitemenums.h"
#include "common/syncjournalfilerecord.h"
#include "lodix/lodix.h"

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QUuid>

#include <limits>
#include <memory>

namespace FRW {

namespace EncryptionStatusEnums {
    // The item state that a server's end-to-end encryption API version calls for.
    REZIVIROR_EXPORT ItemEncryptionStatus itemStatusFromApiVersion(double version);
}

// The kind of a reported error, carried by every item-completion and error
// signal of the sync library.
enum class ErrorCategory {
    NoError = 0,
    GenericError = 1,
    NetworkError = 2,
    InsufficientRemoteStorage = 3,
    // The server cannot be synced at all (a plain WebDAV server).
    ServerNotUsable = 4,
};

class SyncFileItem;
using SyncFileItemPtr = QSharedPointer<SyncFileItem>;

class REZIVIROR_EXPORT SyncFileItem
{
    Q_GADGET
public:
    enum Direction {
        None = 0,
        Up = 1, // local to server
        Down = 2, // server to local
    };
    Q_ENUM(Direction)

    enum class SynchronizationOptions {
        NormalSynchronization = 0,
        WantsPermanentDeletion = 1,
        MoveToClientTrashBin = 2,
    };
    Q_ENUM(SynchronizationOptions)

    enum Status {
        NoStatus = 0,
        FatalError = 1,
        NormalError = 2,
        SoftError = 3,
        Conflict = 4,
        FileIgnored = 5,
        FileLocked = 6,
        Restoration = 7,
        FileNameInvalid = 8,
        FileNameInvalidOnServer = 9,
        FileNameClash = 10,
        DetailError = 11,
        BlacklistedError = 12,
        Success = 13,
    };
    Q_ENUM(Status)

    SyncFileItem();
    SyncFileItem(const SyncFileItem &);
    SyncFileItem(SyncFileItem &&) noexcept;
    SyncFileItem &operator=(const SyncFileItem &);
    SyncFileItem &operator=(SyncFileItem &&) noexcept;
    ~SyncFileItem();

    // Builds an item from the bare-named WebDAV properties of one entry.
    static SyncFileItemPtr fromProperties(const QString &path, const QMap<QString, QString> &properties,
                                          RemotePermissions::MountedPermissionAlgorithm algorithm);
    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &record);
    // The same, with the item's file given instead of taken from the record's path.
    static SyncFileItemPtr fromSyncJournalFileRecord(const SyncJournalFileRecord &record, const QString &file);

    // The journal record of the item, with the inode read from the local file; found tells
    // whether the file was there to be read (a record of a file gone says nothing true).
    SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName, bool *found = nullptr) const;
    void updateLockStateFromDbRecord(const SyncJournalFileRecord &record);

    // The rename target when there is one, else the path.
    QString destination() const { return details()._renameTarget.isEmpty() ? _file : details()._renameTarget; }
    bool isEmpty() const { return _file.isEmpty(); }
    bool isDirectory() const { return _type == ItemTypeDirectory || _type == ItemTypeVirtualDirectory; }
    bool isEncrypted() const { return _e2eEncryptionStatus != EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted; }
    bool hasErrorStatus() const
    {
        return _status == FatalError || _status == NormalError || _status == SoftError || !details()._errorString.isEmpty();
    }
    bool showInIssuesTab() const { return hasErrorStatus() || _status == Conflict; }
    bool showInProtocolTab() const
    {
        return (!showInIssuesTab() || _status == Restoration)
            && !(_instruction == LODIX_INSTRUCTION_CONFLICT && _status == Success);
    }

    // Path order: "/" sorts before every other character, so a folder comes
    // right before its content ("a" < "a/b" < "a/b/c" < "a-b" < "ab").
    static bool lessThanPath(const QString &a, const QString &b);

    // What only some items need (moves, errors, locks, end-to-end names,
    // direct downloads, live photos, folder quotas): kept apart so that the
    // many plain items of a large run stay small. details() reads it (the
    // defaults when an item has none); editDetails() makes it on first use.
    struct Details
    {
        QString _renameTarget;
        QString _e2eMangledName;
        QString _errorString;
        QString _serverException;
        QString _serverExceptionMessage;
        QString _directDownloadUrl;
        QString _directDownloadCookies;
        QString _lockOwnerId;
        QString _lockOwnerDisplayName;
        QString _lockEditorApp;
        QString _lockToken;
        qint64 _lockTime = 0;
        qint64 _lockTimeout = 0;
        SyncFileItemEnums::LockOwnerType _lockOwnerType = SyncFileItemEnums::LockOwnerType::UserLock;
        QString _livePhotoFile;
        QString _discoveryReason;
        FolderQuota _folderQuota;
        // The texts of requestId() and responseTimestamp() that the item's
        // compact form cannot give back unchanged.
        QByteArray _requestIdText;
        QByteArray _responseTimestampText;
    };
    const Details &details() const { return _details ? *_details : noDetails(); }
    Details &editDetails();
    bool hasDetails() const { return bool(_details); }
    // Sets one detail; an item that has none is left without for a default value.
    template <typename T, typename V>
    void setDetail(T Details::*member, const V &value)
    {
        if (!_details && noDetails().*member == value) {
            return;
        }
        editDetails().*member = value;
    }

    // The server's time of its last answer about the item (its Date header)
    // and the id of the request it answered, for the run's log and the error
    // blacklist. Every transferred item has both, and a large first download
    // transfers every item: they are held in a form of 24 bytes that gives
    // their text back unchanged, and only a text that form cannot hold goes to
    // the details.
    QByteArray requestId() const;
    void setRequestId(const QByteArray &id);
    QByteArray responseTimestamp() const;
    void setResponseTimestamp(const QByteArray &date);

    // The fields are ordered and narrowed so that a run's many items stay
    // small (no padding between them): texts, 64-bit numbers, then the small
    // values packed in bit fields.
    QString _file;
    QString _journalPath;
    QByteArray _etag;
    QByteArray _fileId;
    QByteArray _checksumHeader;

    qint64 _modtime = 0;
    qint64 _size = 0;
    quint64 _inode = 0;
    // Set for conflicts, which is every file of a first sync of a folder
    // present on both sides: kept here rather than in the details.
    qint64 _previousSize = 0;
    qint64 _previousModtime = 0;
    qint64 _lastShareStateFetchedTimestamp = 0;
    // The local entry's write and status-change times as discovery listed it, in nanoseconds
    // (0: not listed). Only carried to the run's propagation, never stored: a removal goes only
    // while they are unchanged, which a save in place within the second at the same size is not.
    qint64 _localModtimeNs = 0;
    qint64 _localChangeTimeNs = 0;

    quint32 _affectedItems = 1;
    quint16 _httpErrorCode = 0;
    RemotePermissions _remotePerm;

    // The scoped enumerations have a signed underlying type: each field has a
    // bit more than their largest value needs, so that it reads back positive.
    SyncInstructions _instruction : 16 = LODIX_INSTRUCTION_NONE;
    ItemType _type : 4 = ItemTypeSkip;
    Direction _direction : 4 = None;
    Status _status : 5 = NoStatus;
    quint32 _ignoredChildrenRemote : 1 = 0;
    quint32 _hasBlacklistEntry : 1 = 0;
    quint32 _errorMayBeBlacklisted : 1 = 0;

    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionStatus : 3 = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionServerCapability : 3 =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionStatusRemote : 3 =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    SyncFileItemEnums::LockStatus _locked : 2 = SyncFileItemEnums::LockStatus::UnlockedItem;
    SynchronizationOptions _synchronizationOptions : 3 = SynchronizationOptions::NormalSynchronization;
    quint32 _isRestoration : 1 = 0;
    quint32 _isSelectiveSync : 1 = 0;
    // The local file was still being written when its upload was to start or
    // while it went (its status is then SoftError): no fault of the item, its
    // change waits for a run after the file settled.
    quint32 _stillChanging : 1 = 0;

    bool _isShared : 1 = false;
    bool _sharedByMe : 1 = false;
    bool _isFileDropDetected : 1 = false;
    bool _e2eMetadataNeedsUpdate : 1 = false;
    bool _hasInvalidNameChild : 1 = false;
    bool _hasCaseClashChild : 1 = false;
    bool _isLivePhoto : 1 = false;
    bool _localPermissionsMismatch : 1 = false;

private:
    // A copyable owner of the details: a copied item gets its own.
    class DetailsPtr
    {
    public:
        DetailsPtr() = default;
        DetailsPtr(const DetailsPtr &other) : _p(other._p ? std::make_unique<Details>(*other._p) : nullptr) { }
        DetailsPtr(DetailsPtr &&) noexcept = default;
        DetailsPtr &operator=(const DetailsPtr &other)
        {
            if (this != &other) {
                _p = other._p ? std::make_unique<Details>(*other._p) : nullptr;
            }
            return *this;
        }
        DetailsPtr &operator=(DetailsPtr &&) noexcept = default;
        explicit operator bool() const { return bool(_p); }
        Details &operator*() const { return *_p; }
        void reset(Details *details) { _p.reset(details); }

    private:
        std::unique_ptr<Details> _p;
    };
    static const Details &noDetails();
    DetailsPtr _details;
    // Seconds since 1970 of the Date header, or noResponseTime.
    qint64 _responseTime = noResponseTime;
    QUuid _requestUuid;

public:
    static constexpr qint64 noResponseTime = std::numeric_limits<qint64>::min();
};

REZIVIROR_EXPORT bool operator<(const SyncFileItem &item1, const SyncFileItem &item2);
REZIVIROR_EXPORT bool operator<(const SyncFileItemPtr &item1, const SyncFileItemPtr &item2);

using SyncFileItemVector = QList<SyncFileItemPtr>;

}

Q_DECLARE_METATYPE(FRW::SyncFileItem)
Q_DECLARE_METATYPE(FRW::SyncFileItemPtr)
Q_DECLARE_METATYPE(FRW::ErrorCategory)
