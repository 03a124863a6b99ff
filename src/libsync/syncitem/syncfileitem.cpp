#include "libsync/syncitem/syncfileitem.h"

#include "common/checksums.h"
#include "libsync/config/filesystem.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcFileItem, "brimvale.sync.fileitem", QtInfoMsg)

namespace EncryptionStatusEnums {
    ItemEncryptionStatus itemStatusFromApiVersion(double version)
    {
        if (version >= 2.0) {
            return ItemEncryptionStatus::EncryptedMigratedV2_0;
        }
        if (version >= 1.2) {
            return ItemEncryptionStatus::EncryptedMigratedV1_2;
        }
        if (version >= 1.0) {
            return ItemEncryptionStatus::Encrypted;
        }
        return ItemEncryptionStatus::NotEncrypted;
    }
}

SyncFileItem::SyncFileItem() = default;
SyncFileItem::SyncFileItem(const SyncFileItem &) = default;
SyncFileItem::SyncFileItem(SyncFileItem &&) noexcept = default;
SyncFileItem &SyncFileItem::operator=(const SyncFileItem &) = default;
SyncFileItem &SyncFileItem::operator=(SyncFileItem &&) noexcept = default;
SyncFileItem::~SyncFileItem() = default;

bool SyncFileItem::lessThanPath(const QString &a, const QString &b)
{
    const qsizetype lenA = a.size();
    const qsizetype lenB = b.size();
    const qsizetype common = std::min(lenA, lenB);
    const QChar *pa = a.constData();
    const QChar *pb = b.constData();
    qsizetype i = 0;
    while (i < common && pa[i] == pb[i]) {
        ++i;
    }
    if (i == lenB) {
        return false;
    }
    if (i == lenA || pa[i] == QLatin1Char('/')) {
        return true;
    }
    if (pb[i] == QLatin1Char('/')) {
        return false;
    }
    return pa[i].unicode() < pb[i].unicode();
}

bool operator<(const SyncFileItem &item1, const SyncFileItem &item2)
{
    return SyncFileItem::lessThanPath(item1.destination(), item2.destination());
}

bool operator<(const SyncFileItemPtr &item1, const SyncFileItemPtr &item2)
{
    return *item1 < *item2;
}

SyncFileItemPtr SyncFileItem::fromProperties(const QString &path, const QMap<QString, QString> &properties,
                                             RemotePermissions::MountedPermissionAlgorithm algorithm)
{
    auto item = SyncFileItemPtr::create();
    item->_file = path;
    item->_journalPath = path;

    const bool isDirectory = properties.value(QStringLiteral("resourcetype")).contains(QStringLiteral("collection"));
    item->_type = isDirectory ? ItemTypeDirectory : ItemTypeFile;

    if (!isDirectory) {
        bool ok = false;
        const int size = properties.value(QStringLiteral("size")).toInt(&ok);
        item->_size = ok ? qint64(size) : 0;
    } else {
        item->_size = 0;
    }

    item->_fileId = properties.value(QStringLiteral("id")).toUtf8();

    if (properties.contains(QStringLiteral("permissions"))) {
        item->_remotePerm =
            RemotePermissions::fromServerString(properties.value(QStringLiteral("permissions")), algorithm, properties);
    }
    if (!properties.value(QStringLiteral("share-types")).isEmpty()) {
        item->_remotePerm.setPermission(RemotePermissions::Shared);
    }
    item->_isShared = item->_remotePerm.hasPermission(RemotePermissions::Shared);
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    if (properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1")) {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0;
        item->_e2eEncryptionServerCapability = item->_e2eEncryptionStatus;
    } else {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    }

    item->_locked = properties.value(QStringLiteral("lock")) == QLatin1String("1")
        ? SyncFileItemEnums::LockStatus::LockedItem
        : SyncFileItemEnums::LockStatus::UnlockedItem;
    item->_lockOwnerDisplayName = properties.value(QStringLiteral("lock-owner-displayname"));
    item->_lockOwnerId = properties.value(QStringLiteral("lock-owner"));
    item->_lockEditorApp = properties.value(QStringLiteral("lock-owner-editor"));

    const auto readUnsigned = [&properties](const char *name) -> quint64 {
        bool ok = false;
        const quint64 value = properties.value(QLatin1String(name)).toULongLong(&ok);
        return ok ? value : 0;
    };
    item->_lockOwnerType = static_cast<SyncFileItemEnums::LockOwnerType>(readUnsigned("lock-owner-type"));
    item->_lockTime = static_cast<qint64>(readUnsigned("lock-time"));
    item->_lockTimeout = static_cast<qint64>(readUnsigned("lock-timeout"));
    item->_lockToken = properties.value(QStringLiteral("lock-token"));

    QString lastModified = properties.value(QStringLiteral("getlastmodified"));
    if (!lastModified.isEmpty()) {
        lastModified.replace(QLatin1String("GMT"), QLatin1String("+0000"));
        const QDateTime modified = QDateTime::fromString(lastModified, Qt::RFC2822Date);
        if (modified.isValid()) {
            const qint64 seconds = modified.toSecsSinceEpoch();
            if (seconds > 0) {
                item->_modtime = seconds;
            }
        }
    }

    if (properties.contains(QStringLiteral("getetag"))) {
        const QByteArray etag = properties.value(QStringLiteral("getetag")).toUtf8();
        item->_etag = parseEtag(etag.constData());
    }
    if (properties.contains(QStringLiteral("checksums"))) {
        item->_checksumHeader = findBestChecksum(properties.value(QStringLiteral("checksums")).toUtf8());
    }
    if (properties.contains(QStringLiteral("metadata-files-live-photo"))) {
        item->_isLivePhoto = true;
        item->_livePhotoFile = properties.value(QStringLiteral("metadata-files-live-photo"));
    }

    if (isDirectory && properties.contains(QStringLiteral("quota-used-bytes"))
        && properties.contains(QStringLiteral("quota-available-bytes"))) {
        item->_folderQuota.bytesUsed = properties.value(QStringLiteral("quota-used-bytes")).toLongLong();
        item->_folderQuota.bytesAvailable = properties.value(QStringLiteral("quota-available-bytes")).toLongLong();
    }

    item->_direction = None;
    item->_instruction = LODIX_INSTRUCTION_NONE;
    return item;
}

SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &record)
{
    auto item = SyncFileItemPtr::create();
    item->_file = record.path();
    item->_inode = record._inode;
    item->_modtime = record._modtime;
    item->_type = record._type;
    item->_etag = record._etag;
    item->_fileId = record._fileId;
    item->_size = record._fileSize;
    item->_remotePerm = record._remotePerm;
    item->_ignoredChildrenRemote = record._ignoredChildrenRemote ? 1 : 0;
    item->_checksumHeader = record._checksumHeader;
    item->_e2eMangledName = record.e2eMangledName();
    item->_e2eEncryptionStatus = EncryptionStatusEnums::itemStatusFromJournalStatus(record._e2eEncryptionStatus);
    item->_e2eEncryptionServerCapability = item->_e2eEncryptionStatus;
    item->updateLockStateFromDbRecord(record);
    item->_isShared = record._isShared;
    item->_sharedByMe = record._sharedByMe;
    item->_lastShareStateFetchedTimestamp = record._lastShareStateFetchedTimestamp;
    item->_isLivePhoto = record._isLivePhoto;
    item->_livePhotoFile = record._livePhotoFile;
    item->_folderQuota = record._folderQuota;
    return item;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName) const
{
    SyncJournalFileRecord rec;
    rec._path = destination().toUtf8();
    rec._modtime = _modtime;

    rec._type = _type;
    if (rec._type == ItemTypeVirtualFileDownload) {
        rec._type = ItemTypeFile;
        qCInfo(lcFileItem) << "Changing item type from ItemTypeVirtualFileDownload to normal file to avoid wrong "
                              "record type in database"
                           << rec._path;
    } else if (rec._type == ItemTypeVirtualFileDehydration) {
        rec._type = ItemTypeVirtualFile;
    }

    rec._etag = _etag;
    rec._fileId = _fileId;
    rec._fileSize = _size;
    rec._remotePerm = _remotePerm;
    rec._isShared = _isShared;
    rec._sharedByMe = _sharedByMe;
    rec._lastShareStateFetchedTimestamp = _lastShareStateFetchedTimestamp;
    rec._ignoredChildrenRemote = _ignoredChildrenRemote != 0;
    rec._checksumHeader = _checksumHeader;
    rec._e2eMangledName = _e2eMangledName.toUtf8();
    rec._e2eEncryptionStatus = EncryptionStatusEnums::journalStatusFromItemStatus(_e2eEncryptionStatus);
    rec._lockstate._locked = _locked == SyncFileItemEnums::LockStatus::LockedItem;
    rec._lockstate._lockOwnerDisplayName = _lockOwnerDisplayName;
    rec._lockstate._lockOwnerId = _lockOwnerId;
    rec._lockstate._lockOwnerType = static_cast<qint64>(_lockOwnerType);
    rec._lockstate._lockOwnerEditor = _lockEditorApp;
    rec._lockstate._lockTime = _lockTime;
    rec._lockstate._lockTimeout = _lockTimeout;
    rec._lockstate._lockToken = _lockToken;
    rec._isLivePhoto = _isLivePhoto;
    rec._livePhotoFile = _livePhotoFile;
    rec._folderQuota = _folderQuota;

    rec._inode = _inode;
    quint64 inode = 0;
    if (FileSystem::getInode(localFileName, &inode)) {
        rec._inode = inode;
    } else {
        qCWarning(lcFileItem) << "Failed to query the 'inode' for file " << localFileName;
    }
    return rec;
}

void SyncFileItem::updateLockStateFromDbRecord(const SyncJournalFileRecord &record)
{
    _locked = record._lockstate._locked ? SyncFileItemEnums::LockStatus::LockedItem
                                        : SyncFileItemEnums::LockStatus::UnlockedItem;
    _lockOwnerId = record._lockstate._lockOwnerId;
    _lockOwnerDisplayName = record._lockstate._lockOwnerDisplayName;
    _lockOwnerType = static_cast<SyncFileItemEnums::LockOwnerType>(record._lockstate._lockOwnerType);
    _lockEditorApp = record._lockstate._lockOwnerEditor;
    _lockTime = record._lockstate._lockTime;
    _lockTimeout = record._lockstate._lockTimeout;
    _lockToken = record._lockstate._lockToken;
}

}
