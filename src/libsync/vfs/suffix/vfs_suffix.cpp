#include "libsync/vfs/suffix/vfs_suffix.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/filesystemkeptaside.h"
#include "common/syncjournaldb.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/syncitem/syncfileitem.h"
#include "lodix/lodix.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <unistd.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcVfsSuffix, "brimvale.sync.vfs.suffix", QtInfoMsg)

namespace {
    const QLatin1String suffix(".halvik-drive");
    constexpr char placeholderByte = ' ';

    // What an existing file at a placeholder's name holds.
    enum class Occupant { Nothing, Placeholder, UserFile };

    // A file of exactly one space is ours; any other file, a link or a folder
    // at that name is something the user put there and must survive.
    Occupant occupantOf(const QString &path, qint64 *size)
    {
        const QFileInfo info(path);
        if (!info.isSymLink() && !info.exists()) {
            return Occupant::Nothing;
        }
        *size = info.size();
        if (info.isSymLink() || !info.isFile()) {
            return Occupant::UserFile;
        }
        if (info.size() != 1) {
            return Occupant::UserFile;
        }
        QFile file(path);
        char byte = 0;
        if (!file.open(QIODevice::ReadOnly) || file.read(&byte, 1) != 1 || byte != placeholderByte) {
            return Occupant::UserFile;
        }
        return Occupant::Placeholder;
    }

    // Whether the file a replace kept aside is still what was looked at before: a
    // placeholder, or a user's file of the item's size and time. A link or a folder put at
    // the name in between is neither, whatever it reads as: it must not be removed.
    bool stillAsLookedAt(const QString &keptAt, Occupant lookedAt, const SyncFileItem &item)
    {
        qint64 size = 0;
        const Occupant now = occupantOf(keptAt, &size);
        if (lookedAt == Occupant::Placeholder)
            return now == Occupant::Placeholder;
        const QFileInfo info(keptAt);
        return now == Occupant::UserFile && info.isFile() && !info.isSymLink() && size >= 2
            && FileSystem::verifyFileUnchanged(keptAt, item._size, item._modtime);
    }

    // Puts a file written into after the last look back at its name, in the placeholder's
    // place; the placeholder goes, unless something was written into it too. A file that
    // cannot go back stays where it was kept, hidden but whole.
    void putBack(const QString &keptAt, const QString &path)
    {
        const QString placeholderKeptAt = replacedFileBackupName(keptAt);
        QString error;
        FileSystem::ReplacedFile replaced = FileSystem::ReplacedFile::Gone;
        if (!FileSystem::replaceKeepingReplaced(keptAt, path, placeholderKeptAt, &error, &replaced)) {
            qCWarning(lcVfsSuffix) << "Could not put the changed file back at its name, it stays at" << keptAt << error;
            return;
        }
        qint64 size = 0;
        if (replaced == FileSystem::ReplacedFile::KeptAtBackup && occupantOf(placeholderKeptAt, &size) == Occupant::Placeholder)
            FileSystem::remove(placeholderKeptAt);
        FileSystem::removeNoteOfMovedKeptFile(keptAt);
        FileSystem::removeNoteOfMovedKeptFile(placeholderKeptAt);
    }

    // Removes the file a placeholder now stands for, if it still is what the sync looked at.
    // A file saved into since stays at its name, and the placeholder goes.
    Result<void, QString> removeDehydrated(const QString &path, const QString &placeholderPath, const SyncFileItem &item)
    {
        const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(path));
        QString error;
        switch (FileSystem::removeFileAsSeen(path, keptAt, item._previousSize, item._previousModtime, &error)) {
        case FileSystem::SeenFileRemoval::Removed:
        case FileSystem::SeenFileRemoval::Gone:
            return {};
        case FileSystem::SeenFileRemoval::Failed:
            return error;
        case FileSystem::SeenFileRemoval::PutBack:
        case FileSystem::SeenFileRemoval::KeptAside:
            break;
        }
        qCInfo(lcVfsSuffix) << "The file changed while it was made online only; it stays" << path;
        // Looked at once it is off its name: a file saved there since is not taken for it.
        const auto isPlaceholder = [](const QString &at) {
            qint64 size = 0;
            return occupantOf(at, &size) == Occupant::Placeholder;
        };
        FileSystem::removeFileAsSeen(placeholderPath, replacedFileBackupName(createDownloadTmpFileName(placeholderPath)), isPlaceholder);
        return QStringLiteral("File has changed since discovery");
    }

    // The made placeholder tmpPath moved onto path, where nothing was found.
    Result<void, QString> placeOnFreeName(const QString &tmpPath, const QString &path)
    {
        // A file saved at the name since it was found free is the user's: the move leaves it be.
        QString error;
        if (!FileSystem::uncheckedRenameReplace(tmpPath, path, &error, FileSystem::RenameFlush::WriteThrough,
                FileSystem::RenameTarget::MustBeAbsent)) {
            QFile::remove(tmpPath);
            if (FileSystem::fileExists(path))
                return QStringLiteral("Cannot create a placeholder because a file with the placeholder name already exist");
            return error;
        }
        return {};
    }

    // The made placeholder tmpPath moved onto path in place of what was found there.
    Result<void, QString> placeOverLookedAt(const QString &tmpPath, const QString &path, Occupant lookedAt, const SyncFileItem &item)
    {
        // What is replaced is kept aside and looked at again once it is no longer at its name:
        // a change saved into it after the look above would otherwise go with it.
        const QString keptAt = replacedFileBackupName(tmpPath);
        QString error;
        FileSystem::ReplacedFile replaced = FileSystem::ReplacedFile::Gone;
        if (!FileSystem::replaceKeepingReplaced(tmpPath, path, keptAt, &error, &replaced)) {
            QFile::remove(tmpPath);
            return error;
        }
        if (replaced == FileSystem::ReplacedFile::Gone)
            return {};
        // Looked at and removed in one step: a write by a program that held the file open
        // since before the look, landing after it, keeps the file.
        const auto asLookedAt = [&](const QString &at) { return stillAsLookedAt(at, lookedAt, item); };
        switch (FileSystem::removeKeptFileAsSeen(keptAt, asLookedAt, &error)) {
        case FileSystem::SeenFileRemoval::Removed:
        case FileSystem::SeenFileRemoval::Gone:
            return {};
        case FileSystem::SeenFileRemoval::Failed:
            // Still as looked at, so nothing of the user's: only a hidden file is left over.
            qCWarning(lcVfsSuffix) << "Could not remove the replaced file" << keptAt << error;
            return {};
        case FileSystem::SeenFileRemoval::PutBack:
        case FileSystem::SeenFileRemoval::KeptAside:
            break;
        }
        qCInfo(lcVfsSuffix) << "The file at the placeholder's name changed while it was replaced; it goes back" << path;
        putBack(keptAt, path);
        return QStringLiteral("Cannot create a placeholder because the file with the placeholder name changed meanwhile");
    }
}

VfsSuffix::VfsSuffix(QObject *parent)
    : Vfs(parent)
{
}

VfsSuffix::~VfsSuffix() = default;

Vfs::Mode VfsSuffix::mode() const
{
    return WithSuffix;
}

QString VfsSuffix::fileSuffix() const
{
    return suffix;
}

void VfsSuffix::stop()
{
}

void VfsSuffix::unregisterFolder()
{
}

bool VfsSuffix::isHydrating() const
{
    return false;
}

void VfsSuffix::startImpl(const VfsSetupParams &params)
{
    // Rows of ordinary files whose names carry the suffix belong to another
    // mode; in this one such a name is always a placeholder.
    SyncJournalDb *journal = params.journal;
    if (!journal) {
        return;
    }
    const QByteArray suffixBytes = QByteArray(suffix.data(), suffix.size());
    QByteArrayList toWipe;
    const bool ok = journal->getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &rec) {
        if (rec._type != ItemTypeVirtualFile && rec._type != ItemTypeVirtualFileDownload
            && rec._path.endsWith(suffixBytes)) {
            toWipe.append(rec._path);
        }
    });
    if (!ok) {
        qWarning() << "Could not get files below path \"\" from local DB";
    }
    for (const QByteArray &path : std::as_const(toWipe)) {
        if (!journal->deleteFileRecord(QString::fromUtf8(path))) {
            qWarning() << "Failed to delete file record from local DB" << path;
        }
    }
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::updateMetadata(const SyncFileItem &item,
                                                                             const QString &filePath,
                                                                             const QString &replacesFile)
{
    Q_UNUSED(replacesFile)
    if (item._modtime <= 0) {
        return tr("Error updating metadata due to invalid modification time");
    }
    qCDebug(lcVfsSuffix) << "setModTime" << filePath << item._modtime;
    FileSystem::setModTime(filePath, item._modtime);
    return ConvertToPlaceholderResult::Ok;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::updatePlaceholderMarkInSync(const QString &filePath,
                                                                                          const SyncFileItem &item)
{
    Q_UNUSED(filePath)
    Q_UNUSED(item)
    return QString();
}

bool VfsSuffix::isPlaceHolderInSync(const QString &filePath) const
{
    Q_UNUSED(filePath)
    return true;
}

// The placeholder at an item's name is the sync's to replace where the journal records a
// placeholder there on its inode, or where it is the very file discovery saw there for the
// item (a crash may have taken its record). Any other was moved there by the user, after
// the run looked: it stands for another server file, whose record is at its old name, and
// replaced, that file would be taken for deleted here by the next run.
bool VfsSuffix::isOwnPlaceholder(const QString &path, const SyncFileItem &item) const
{
    quint64 inode = 0;
    if (!FileSystem::getInode(path, &inode)) {
        return false;
    }
    if (item._inode != 0 && item._inode == inode) {
        return true;
    }
    SyncJournalFileRecord record;
    SyncJournalDb *journal = params().journal;
    if (!journal || !journal->getFileRecord(item._file, &record) || !record.isValid() || !record.isVirtualFile()) {
        return false;
    }
    return record._inode == 0 || record._inode == inode;
}

Result<void, QString> VfsSuffix::createPlaceholder(const SyncFileItem &item)
{
    if (item._modtime <= 0) {
        return tr("Error updating metadata due to invalid modification time");
    }

    if (!isInsideLocalRoot(item._file)) {
        return tr("The placeholder path \"%1\" is not inside the sync folder").arg(item._file);
    }
    const QString path = params().localPath + item._file;
    SOFT_ASSERT(path.endsWith(suffix), path);
    if (!path.endsWith(suffix)) {
        return QStringLiteral("vfs file isn't ending with suffix");
    }

    // A placeholder may replace an older placeholder of its own, or a file that
    // still is exactly the item's size and time. Anything else at that name is
    // user data: a file of zero or one byte other than the placeholder byte is
    // not ours either, nor a placeholder the journal does not know there.
    qint64 size = 0;
    const Occupant occupant = occupantOf(path, &size);
    switch (occupant) {
    case Occupant::Nothing:
        break;
    case Occupant::Placeholder:
        if (!isOwnPlaceholder(path, item)) {
            qCWarning(lcVfsSuffix) << "A placeholder the journal does not know is at the name; it stays" << path;
            return QStringLiteral("Cannot create a placeholder because another placeholder was moved to its name");
        }
        break;
    case Occupant::UserFile: {
        const QFileInfo info(path);
        const bool replaceable = info.isFile() && !info.isSymLink() && size >= 2
            && FileSystem::verifyFileUnchanged(path, item._size, item._modtime);
        if (!replaceable) {
            return QStringLiteral("Cannot create a placeholder because a file with the placeholder name already exist");
        }
        break;
    }
    }

    // Written beside it under a name no sync takes, then moved onto the name: a run killed
    // halfway never leaves an empty or half-made file there, which the next run would have
    // to keep as the user's own.
    const QString tmpPath = createDownloadTmpFileName(path);
    QFile file(tmpPath);
    if (!file.open(QFile::ReadWrite | QFile::Truncate)) {
        return file.errorString();
    }
    // Its byte on the disk before its name: the move below is written through, and a crash
    // after it must not leave an empty file there, which no run takes for a placeholder.
    if (file.write(&placeholderByte, 1) != 1 || !file.flush() || ::fsync(file.handle()) != 0) {
        const QString error = file.errorString();
        file.close();
        file.remove();
        return error;
    }
    file.close();

    qCDebug(lcVfsSuffix) << "setModTime" << path << item._modtime;
    FileSystem::setModTime(tmpPath, item._modtime);
    emit placeholderAboutToLand(path);
    return occupant == Occupant::Nothing ? placeOnFreeName(tmpPath, path) : placeOverLookedAt(tmpPath, path, occupant, item);
}

Result<void, QString> VfsSuffix::createPlaceholders(const QList<SyncFileItemPtr> &items)
{
    for (const auto &item : items) {
        const auto result = createPlaceholder(*item);
        if (!result) {
            return result.error();
        }
    }
    return {};
}

Result<void, QString> VfsSuffix::dehydratePlaceholder(const SyncFileItem &item)
{
    SyncFileItem virtualItem(item);
    virtualItem._file = item.details()._renameTarget;
    const auto result = createPlaceholder(virtualItem);
    if (!result) {
        return result;
    }

    if (item._file != item.details()._renameTarget && isInsideLocalRoot(item._file)) {
        const auto removed = removeDehydrated(params().localPath + item._file, params().localPath + virtualItem._file, item);
        if (!removed) {
            return removed;
        }
    }

    // The pin state moves with the file to the placeholder's name.
    const auto pin = params().journal->internalPinStates().rawForPath(item._file.toUtf8());
    if (pin && *pin != PinState::Inherited) {
        setPinState(item.details()._renameTarget, *pin);
        setPinState(item._file, PinState::Inherited);
    }

    // A dehydrated file cannot be "always local".
    if (isKeptInFull(item.details()._renameTarget)) {
        setPinState(item.details()._renameTarget, PinState::Unspecified);
    }
    return {};
}

bool VfsSuffix::needsMetadataUpdate(const SyncFileItem &item)
{
    Q_UNUSED(item)
    return false;
}

Result<Vfs::ConvertToPlaceholderResult, QString> VfsSuffix::convertToPlaceholder(const QString &filePath,
                                                                                   const SyncFileItem &item,
                                                                                   const QString &replacesFile,
                                                                                   UpdateMetadataTypes updateType)
{
    Q_UNUSED(filePath)
    Q_UNUSED(item)
    Q_UNUSED(replacesFile)
    Q_UNUSED(updateType)
    return ConvertToPlaceholderResult::Ok;
}

bool VfsSuffix::isDehydratedPlaceholder(const QString &filePath)
{
    if (!filePath.endsWith(suffix)) {
        return false;
    }
    // Only the placeholder byte makes one: a one-byte file of the user's own
    // with such a name must never be wiped or replaced as a placeholder.
    if (!FileSystem::fileExists(filePath) || FileSystem::getSize(filePath) != 1) {
        return false;
    }
    qint64 size = 0;
    return occupantOf(filePath, &size) == Occupant::Placeholder;
}

bool VfsSuffix::statTypeVirtualFile(lodix_file_stat_s *stat, void *platformData)
{
    Q_UNUSED(platformData)
    if (stat->path.endsWith(QByteArrayView(suffix.data(), suffix.size()))) {
        stat->type = ItemTypeVirtualFile;
        return true;
    }
    return false;
}

bool VfsSuffix::setPinState(const QString &folderPath, PinState state)
{
    qCDebug(lcVfsSuffix) << "setPinState" << folderPath << state;
    return setPinStateInDb(folderPath, state);
}

Optional<PinState> VfsSuffix::pinState(const QString &folderPath)
{
    return pinStateInDb(folderPath);
}

Vfs::AvailabilityResult VfsSuffix::availability(const QString &folderPath, AvailabilityRecursivity recursivity)
{
    Q_UNUSED(recursivity)
    return availabilityInDb(folderPath);
}

}
