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

    // The journal record of the item, with the inode read from the local file.
    SyncJournalFileRecord toSyncJournalFileRecordWithInode(const QString &localFileName) const;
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

    QString _file;
    QString _journalPath;
    QByteArray _etag;
    QByteArray _fileId;
    QByteArray _checksumHeader;
    QByteArray _responseTimestamp;
    QByteArray _requestId;

    qint64 _modtime = 0;
    qint64 _size = 0;
    quint64 _inode = 0;
    qint64 _previousSize = 0;
    qint64 _previousModtime = 0;
    qint64 _lastShareStateFetchedTimestamp = 0;

    SyncInstructions _instruction = LODIX_INSTRUCTION_NONE;
    quint32 _affectedItems = 1;

    ItemType _type : 4 = ItemTypeSkip;
    Direction _direction : 4 = None;

    quint32 _ignoredChildrenRemote : 2 = 0;
    quint32 _hasBlacklistEntry : 2 = 0;
    quint32 _errorMayBeBlacklisted : 2 = 0;

    Status _status : 5 = NoStatus;

    quint32 _isRestoration : 2 = 0;
    quint32 _isSelectiveSync : 2 = 0;

    quint16 _httpErrorCode = 0;
    RemotePermissions _remotePerm;

    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionServerCapability =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    EncryptionStatusEnums::ItemEncryptionStatus _e2eEncryptionStatusRemote =
        EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    SyncFileItemEnums::LockStatus _locked = SyncFileItemEnums::LockStatus::UnlockedItem;
    SynchronizationOptions _synchronizationOptions = SynchronizationOptions::NormalSynchronization;

    bool _isShared = false;
    bool _sharedByMe = false;
    bool _isFileDropDetected = false;
    bool _e2eMetadataNeedsUpdate = false;
    bool _hasInvalidNameChild = false;
    bool _hasCaseClashChild = false;
    bool _isLivePhoto = false;
    bool _localPermissionsMismatch = false;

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
};

REZIVIROR_EXPORT bool operator<(const SyncFileItem &item1, const SyncFileItem &item2);
REZIVIROR_EXPORT bool operator<(const SyncFileItemPtr &item1, const SyncFileItemPtr &item2);

using SyncFileItemVector = QList<SyncFileItemPtr>;

}

Q_DECLARE_METATYPE(FRW::SyncFileItem)
Q_DECLARE_METATYPE(FRW::SyncFileItemPtr)
Q_DECLARE_METATYPE(FRW::ErrorCategory)
