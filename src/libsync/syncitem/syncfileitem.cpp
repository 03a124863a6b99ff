/*
 * Converts sync items from a server listing's properties and to and from the journal's records,
 * and defines the order in which items sort. Less common values such as lock owner, quota or live
 * photo file live in a separate Details block that editDetails() creates on first use, while
 * noDetails() offers one shared empty block for reading. Request ids and response dates are held
 * in compact form when that form gives back the same text, and as text in the details otherwise. A
 * record read by fromSyncJournalFileRecord() goes back through toSyncJournalFileRecordWithInode(),
 * which asks the disk for the inode.
 */
#include "libsync/syncitem/syncfileitem.h"

#include "common/checksums.h"
#include "common/httpdate.h"
#include "libsync/config/filesystem.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>


namespace FRW {

Q_LOGGING_CATEGORY(lcFileItem, "brimvale.sync.fileitem", QtInfoMsg)

namespace EncryptionStatusEnums {
    // The tests run from the highest version down, so each catches its whole range: 1.1 gives
    // Encrypted, 1.2 up to below 2.0 gives EncryptedMigratedV1_2, and 2.1 still gives
    // EncryptedMigratedV2_0. A version below 1.0, zero included, counts as not encrypted.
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

// One empty block serves all callers and lives until the program ends, so the reference stays
// valid. It is const because a write would show up for every reader.
const SyncFileItem::Details &SyncFileItem::noDetails()
{
    static const Details none;
    return none;
}

namespace {
    // The id of a request when the text is the canonical form of one (what
    // this client sends), else a null id.
    QUuid uuidOfRequestId(const QByteArray &text)
    {
        // The canonical form is 32 hex digits and 4 hyphens; other lengths are turned away before
        // any parsing.
        if (text.size() != 36) {
            return {};
        }
        // Parsing alone is not enough: capital hex digits parse too, but come back in lower case.
        // Such a text would be changed by the round trip, so it gets the null id and is kept as
        // text.
        const QUuid id = QUuid::fromString(QLatin1StringView(text));
        return !id.isNull() && id.toByteArray(QUuid::WithoutBraces) == text ? id : QUuid();
    }
}

QByteArray SyncFileItem::requestId() const
{
    return _requestUuid.isNull() ? details()._requestIdText : _requestUuid.toByteArray(QUuid::WithoutBraces);
}

// At most one of the two places holds the id: a canonical one goes into the UUID and empties the
// text, another goes into the text and leaves the UUID null. requestId() chooses by that null, so
// both have to be set together.
void SyncFileItem::setRequestId(const QByteArray &id)
{
    _requestUuid = uuidOfRequestId(id);
    setDetail(&Details::_requestIdText, _requestUuid.isNull() ? id : QByteArray());
}

QByteArray SyncFileItem::responseTimestamp() const
{
    return _responseTime == noResponseTime ? details()._responseTimestampText : formatHttpDate(_responseTime);
}

void SyncFileItem::setResponseTimestamp(const QByteArray &date)
{
    // Only a text that comes back byte for byte is kept as its seconds.
    _responseTime = parseHttpDate(QByteArrayView(date)).value_or(noResponseTime);
    // Written in both cases, so the text of an earlier date cannot outlive a new one that is kept
    // as seconds.
    setDetail(&Details::_responseTimestampText, _responseTime == noResponseTime ? date : QByteArray());
}

// Creates the block on the first call, so using it merely to read costs an item memory it may not
// need.
SyncFileItem::Details &SyncFileItem::editDetails()
{
    if (!_details) {
        _details.reset(new Details);
    }
    return *_details;
}

// Sorts paths so that a folder comes before what is below it, with nothing else in between: the
// slash ranks below every other character. In plain character order "a-b" would come between "a"
// and "a/b", as '-' is 0x2D and '/' is 0x2F; here the order is "a", "a/b", "a-b".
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
    // Covers equal paths as well as b being a prefix of a. Equal paths must give false in both
    // directions, or sorting with this function is undefined.
    if (i == lenB) {
        return false;
    }
    // Either a is a prefix of b, as "a" is of "a/b", or a goes down a level where b goes on with
    // its name. Together with the test above, i == lenA keeps the reads from here on inside both
    // strings.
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

// Compares the items and not the addresses of the pointers; neither pointer may be null.
bool operator<(const SyncFileItemPtr &item1, const SyncFileItemPtr &item2)
{
    return *item1 < *item2;
}

// Builds an item from one entry's properties, looked up by name. A missing property leaves a
// default or neutral value and does not fail the call.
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
    // Has to follow the assignment above, which replaces the whole permission set, and precede
    // _isShared, which is read from it. An entry with share types counts as shared even when its
    // permissions do not say so.
    if (!properties.value(QStringLiteral("share-types")).isEmpty()) {
        item->_remotePerm.setPermission(RemotePermissions::Shared);
    }
    item->_isShared = item->_remotePerm.hasPermission(RemotePermissions::Shared);
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    // The property is tested as a plain flag with no version in it, so an encrypted entry is given
    // the V2_0 status.
    if (properties.value(QStringLiteral("is-encrypted")) == QLatin1String("1")) {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0;
        item->_e2eEncryptionServerCapability = item->_e2eEncryptionStatus;
    } else {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    }

    item->_locked = properties.value(QStringLiteral("lock")) == QLatin1String("1")
        ? SyncFileItemEnums::LockStatus::LockedItem
        : SyncFileItemEnums::LockStatus::UnlockedItem;
    // Most entries carry no lock: their items get no details for it.
    const auto text = [&properties](const char *name) { return properties.value(QLatin1String(name)); };
    // A missing or malformed number reads as 0, the same as an absent lock time or timeout.
    const auto readUnsigned = [&properties](const char *name) -> quint64 {
        bool ok = false;
        const quint64 value = properties.value(QLatin1String(name)).toULongLong(&ok);
        return ok ? value : 0;
    };
    const QString lockOwnerDisplayName = text("lock-owner-displayname");
    const QString lockOwnerId = text("lock-owner");
    const QString lockEditorApp = text("lock-owner-editor");
    const QString lockToken = text("lock-token");
    const auto lockOwnerType = static_cast<SyncFileItemEnums::LockOwnerType>(readUnsigned("lock-owner-type"));
    const auto lockTime = static_cast<qint64>(readUnsigned("lock-time"));
    const auto lockTimeout = static_cast<qint64>(readUnsigned("lock-timeout"));
    // One value off its default is enough to create the details. The lock flag is not among the
    // tests, as it is kept in the item itself: a locked entry with no further lock data gets no
    // block here.
    if (!lockOwnerDisplayName.isEmpty() || !lockOwnerId.isEmpty() || !lockEditorApp.isEmpty() || !lockToken.isEmpty()
        || lockOwnerType != SyncFileItemEnums::LockOwnerType::UserLock || lockTime != 0 || lockTimeout != 0) {
        Details &details = item->editDetails();
        details._lockOwnerDisplayName = lockOwnerDisplayName;
        details._lockOwnerId = lockOwnerId;
        details._lockEditorApp = lockEditorApp;
        details._lockOwnerType = lockOwnerType;
        details._lockTime = lockTime;
        details._lockTimeout = lockTimeout;
        details._lockToken = lockToken;
    }

    QString lastModified = properties.value(QStringLiteral("getlastmodified"));
    if (!lastModified.isEmpty()) {
        // The zone name is turned into the numeric offset of RFC 2822 before parsing: "Thu, 01 Jan
        // 1970 00:01:00 GMT" ends in "+0000" and yields 60 seconds.
        lastModified.replace(QLatin1String("GMT"), QLatin1String("+0000"));
        const QDateTime modified = QDateTime::fromString(lastModified, Qt::RFC2822Date);
        if (modified.isValid()) {
            const qint64 seconds = modified.toSecsSinceEpoch();
            // The epoch itself and earlier dates are treated like a missing date: _modtime keeps
            // its default.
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
    // The property's presence alone marks the entry, even with an empty value.
    if (properties.contains(QStringLiteral("metadata-files-live-photo"))) {
        item->_isLivePhoto = true;
        item->setDetail(&Details::_livePhotoFile, properties.value(QStringLiteral("metadata-files-live-photo")));
    }

    // Quota is taken for folders only, and only as a pair; one value without the other is dropped.
    // The numbers are signed, so a negative one passes through, and text that is no number becomes
    // 0.
    if (isDirectory && properties.contains(QStringLiteral("quota-used-bytes"))
        && properties.contains(QStringLiteral("quota-available-bytes"))) {
        FolderQuota &quota = item->editDetails()._folderQuota;
        quota.bytesUsed = properties.value(QStringLiteral("quota-used-bytes")).toLongLong();
        quota.bytesAvailable = properties.value(QStringLiteral("quota-available-bytes")).toLongLong();
    }

    // The item only describes the entry; it asks for no action until an instruction is set.
    item->_direction = None;
    item->_instruction = LODIX_INSTRUCTION_NONE;
    return item;
}

SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &record)
{
    return fromSyncJournalFileRecord(record, record.path());
}

// The item takes its path from file, which may differ from the record's own path; the values
// copied below come from the record.
SyncFileItemPtr SyncFileItem::fromSyncJournalFileRecord(const SyncJournalFileRecord &record, const QString &file)
{
    auto item = SyncFileItemPtr::create();
    item->_file = file;
    item->_inode = record._inode;
    item->_modtime = record._modtime;
    item->_type = record._type;
    item->_etag = record._etag;
    item->_fileId = record._fileId;
    item->_size = record._fileSize;
    item->_remotePerm = record._remotePerm;
    item->_ignoredChildrenRemote = record._ignoredChildrenRemote ? 1 : 0;
    item->_checksumHeader = record._checksumHeader;
    item->setDetail(&Details::_e2eMangledName, record.e2eMangledName());
    item->_e2eEncryptionStatus = EncryptionStatusEnums::itemStatusFromJournalStatus(record._e2eEncryptionStatus);
    // The capability starts out equal to the item's status, and the way back to a record does not
    // write it.
    item->_e2eEncryptionServerCapability = item->_e2eEncryptionStatus;
    item->updateLockStateFromDbRecord(record);
    item->_isShared = record._isShared;
    item->_sharedByMe = record._sharedByMe;
    item->_lastShareStateFetchedTimestamp = record._lastShareStateFetchedTimestamp;
    item->_isLivePhoto = record._isLivePhoto;
    item->setDetail(&Details::_livePhotoFile, record._livePhotoFile);
    item->setDetail(&Details::_folderQuota, record._folderQuota);
    return item;
}

SyncJournalFileRecord SyncFileItem::toSyncJournalFileRecordWithInode(const QString &localFileName, bool *found) const
{
    SyncJournalFileRecord rec;
    // The record is filed under destination(), the path operator< sorts by, and not directly under
    // _file.
    rec._path = destination().toUtf8();
    rec._modtime = _modtime;

    rec._type = _type;
    // The two transitional types are recorded as the state they lead to: a download ends as a
    // plain file, a dehydration as a virtual one. Stored unchanged, they would be handed to the
    // next item read from the record.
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
    const Details &details = this->details();
    rec._e2eMangledName = details._e2eMangledName.toUtf8();
    rec._e2eEncryptionStatus = EncryptionStatusEnums::journalStatusFromItemStatus(_e2eEncryptionStatus);
    rec._lockstate._locked = _locked == SyncFileItemEnums::LockStatus::LockedItem;
    rec._lockstate._lockOwnerDisplayName = details._lockOwnerDisplayName;
    rec._lockstate._lockOwnerId = details._lockOwnerId;
    rec._lockstate._lockOwnerType = static_cast<qint64>(details._lockOwnerType);
    rec._lockstate._lockOwnerEditor = details._lockEditorApp;
    rec._lockstate._lockTime = details._lockTime;
    rec._lockstate._lockTimeout = details._lockTimeout;
    rec._lockstate._lockToken = details._lockToken;
    rec._isLivePhoto = _isLivePhoto;
    rec._livePhotoFile = details._livePhotoFile;
    rec._folderQuota = details._folderQuota;

    // The item's inode stands in when the file cannot be queried, so a record is returned either
    // way. A caller that depends on a fresh inode has to look at found, which may be null for
    // those that do not.
    rec._inode = _inode;
    quint64 inode = 0;
    const bool there = FileSystem::getInode(localFileName, &inode);
    if (there) {
        rec._inode = inode;
    } else {
        qCWarning(lcFileItem) << "Failed to query the 'inode' for file " << localFileName;
    }
    if (found)
        *found = there;
    return rec;
}

void SyncFileItem::updateLockStateFromDbRecord(const SyncJournalFileRecord &record)
{
    const auto &lock = record._lockstate;
    // Set before the early return, since a record can be locked and yet have no further lock data.
    _locked = lock._locked ? SyncFileItemEnums::LockStatus::LockedItem : SyncFileItemEnums::LockStatus::UnlockedItem;
    const bool noLockDetails = lock._lockOwnerId.isEmpty() && lock._lockOwnerDisplayName.isEmpty() && lock._lockOwnerType == 0
        && lock._lockOwnerEditor.isEmpty() && lock._lockTime == 0 && lock._lockTimeout == 0 && lock._lockToken.isEmpty();
    // Returns early only when there is no block to correct. An item that has one gets the empty
    // values written too, or the owner and token of a former lock would stay behind.
    if (noLockDetails && !_details) {
        return; // already the defaults
    }
    Details &details = editDetails();
    details._lockOwnerId = lock._lockOwnerId;
    details._lockOwnerDisplayName = lock._lockOwnerDisplayName;
    details._lockOwnerType = static_cast<SyncFileItemEnums::LockOwnerType>(lock._lockOwnerType);
    details._lockEditorApp = lock._lockOwnerEditor;
    details._lockTime = lock._lockTime;
    details._lockTimeout = lock._lockTimeout;
    details._lockToken = lock._lockToken;
}

}
