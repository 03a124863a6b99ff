#include "libsync/propagation/propagatorjobs.h"

#include "common/filesystembase.h"
#include "libsync/propagation/ferrowpropagator_p.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"
#include "libsync/config/logger.h"
#include "libsync/propagation/owntemporaryfiles.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateremotemove.h"
#include "libsync/propagation/seenfile.h"
#include "lodix/vio/lodix_vio_local_win.h"

#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <limits>

#include <sys/stat.h>
#include <unistd.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcPropagateLocalRemove, "brimvale.sync.propagator.localremove", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalMkdir, "brimvale.sync.propagator.localmkdir", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateLocalRename, "brimvale.sync.propagator.localrename", QtInfoMsg)

namespace {

std::filesystem::path toFsPath(const QString &path)
{
    return std::filesystem::path(path.toStdU16String());
}

// The parent of a path, with the separators before the last component removed.
QString parentFolder(const QString &path)
{
    QString result = path;
    while (result.endsWith(QLatin1Char('/')) || result.endsWith(QLatin1Char('\\')))
        result.chop(1);
    const auto slash = std::max(result.lastIndexOf(QLatin1Char('/')), result.lastIndexOf(QLatin1Char('\\')));
    if (slash < 0)
        return QString();
    result.truncate(slash);
    while (result.size() > 1 && (result.endsWith(QLatin1Char('/')) || result.endsWith(QLatin1Char('\\'))))
        result.chop(1);
    return result;
}

// Makes a read-only parent folder writable; true when it was read-only.
bool unlockParent(FerrowPropagator *propagator, const QString &path, const QLoggingCategory &category())
{
    const QString parent = parentFolder(path);
    if (parent.isEmpty())
        return false;
    try {
        if (FileSystem::isFolderReadOnly(toFsPath(parent))) {
            FileSystem::setFolderPermissions(parent, FileSystem::FolderPermissions::ReadWrite);
            emit propagator->touchedFile(parent);
            return true;
        }
    } catch (const std::exception &e) {
        qCWarning(category) << "exception when checking parent folder access rights" << e.what();
    }
    return false;
}

void relockParent(FerrowPropagator *propagator, const QString &path, const QLoggingCategory &category())
{
    const QString parent = parentFolder(path);
    try {
        FileSystem::setFolderPermissions(parent, FileSystem::FolderPermissions::ReadOnly);
        emit propagator->touchedFile(parent);
    } catch (const std::exception &e) {
        qCWarning(category) << "exception when checking parent folder access rights" << e.what();
    }
}

// Whether the removal goes only while the file is as discovery found it. A plain file's item
// holds that in its size and time (its journal record's where the folder was not looked at,
// which then is what discovery took the file for). A placeholder's holds the server's file.
bool removesOnlyAsDiscovered(const SyncFileItem &item)
{
    return item._type == ItemTypeFile;
}

// The item's local file as discovery listed it, of the size and time the item keeps for it.
SeenFile seenByDiscovery(const SyncFileItem &item, qint64 size, qint64 modtime, quint64 inode = 0)
{
    return SeenFile{size, modtime, inode, item._localModtimeNs, item._localChangeTimeNs};
}

TimeStampTrust timeStampTrust(const FerrowPropagator &propagator)
{
    return TimeStampTrust{propagator._listingStartNs, qint64(propagator.syncOptions()._timeStampGranularity.count())};
}

// The journal's record of an item's plain file: where a move of a folder above in this run
// carried it, or where it was.
SyncJournalFileRecord recordOfFile(FerrowPropagator &propagator, const QString &journalPath)
{
    SyncJournalFileRecord rec;
    for (const QString &path : {propagator.adjustRenamedPath(journalPath), journalPath}) {
        if (propagator._syncJournal->getFileRecord(path, &rec) && rec.isValid())
            return rec.isFile() ? rec : SyncJournalFileRecord();
    }
    return SyncJournalFileRecord();
}

// Removes the file while it is as seen. The move aside that guards the removal against a save
// at the name stamps the status-change time: that time is looked at before, at the name. One
// changed there stays as it is, which the callers take as put back. Where the times cannot
// tell, the content moved aside is compared with the journal's checksum, read only then; a
// file without one stays.
FileSystem::SeenFileRemoval removeFileIfAsSeen(const QString &path, const QString &keptAt, const SeenFile &seen,
    const TimeStampTrust &trust, const std::function<QByteArray()> &checksumOfRecord, QString *error)
{
    struct stat st;
    bool contentDecides = false;
    if (::lstat(QFile::encodeName(path).constData(), &st) == 0) {
        const AsSeen verdict = compareWithSeen(fileNowOf(st), seen, trust);
        if (verdict == AsSeen::Changed)
            return FileSystem::SeenFileRemoval::PutBack;
        contentDecides = verdict == AsSeen::ContentDecides;
    }
    const QByteArray checksum = contentDecides ? checksumOfRecord() : QByteArray();
    if (contentDecides && checksum.isEmpty())
        return FileSystem::SeenFileRemoval::PutBack;
    SeenFile movedAside = seen;
    movedAside.changeTimeNs = 0;
    return FileSystem::removeFileAsSeen(path, keptAt, [&](const QString &at) {
        FileNow now;
        return fileNowAt(at, &now) && compareWithSeen(now, movedAside, trust) != AsSeen::Changed
            && (!contentDecides || holdsRecordedContent(at, checksum));
    }, error);
}

// The modification time of a record whose file is kept changed: no file has it (a listing's
// times are nanoseconds in 64 bits), where 0 is 1970-01-01 00:00:00, which a file may have.
constexpr qint64 unrecordedModtime = std::numeric_limits<qint64>::min();

// A save that kept the recorded size and second (in place, within it) looks unchanged to the
// next run against the record, which would then remove it after all. Its recorded time goes:
// the next run sees a change and takes the file up.
void unrecordTime(SyncJournalDb &journal, SyncJournalFileRecord rec)
{
    if (!rec.isValid() || !rec.isFile())
        return;
    rec._modtime = unrecordedModtime;
    if (const auto result = journal.setFileRecord(rec); !result)
        qCWarning(lcPropagateLocalRemove) << "Could not mark the record of a file changed since discovery" << rec.path() << result.error();
}

}

// ---------------------------------------------------------------------------
// PropagateLocalRemove

void PropagateLocalRemove::noteListedBelow(const SyncFileItem &item)
{
    if (item._type == ItemTypeFile && (item._localModtimeNs != 0 || item._localChangeTimeNs != 0))
        _listedBelow.insert(item._file, ListedTimes{item._localModtimeNs, item._localChangeTimeNs});
}

PropagateLocalRemove::RecordsBelow PropagateLocalRemove::recordsBelow() const
{
    auto p = propagator();
    RecordsBelow records;
    // Where a move of a folder above in this run carried them, and where they were.
    const QStringList folders{p->adjustRenamedPath(_item->_journalPath), _item->_journalPath};
    for (const auto &folder : folders) {
        const QString prefix = folder + QLatin1Char('/');
        p->_syncJournal->getFilesBelowPath(folder.toUtf8(), [&](const SyncJournalFileRecord &rec) {
            const QString path = rec.path();
            if (path.startsWith(prefix) && !records.contains(path.mid(prefix.size())))
                records.insert(path.mid(prefix.size()), rec);
        });
        if (folders.first() == folders.last())
            break;
    }
    return records;
}

// Known is what the run's journal holds at that name, of that kind and, for a file, as the
// journal recorded it: discovery found it so, or the folder would not be removed. Anything
// else came after discovery (made, saved or moved in) and is the user's: removed unseen, a
// new file was lost, and an entry moved in from a place the journal knows made the next run
// take its old place for deleted here and delete it on the server too.
PropagateLocalRemove::EntryKind PropagateLocalRemove::kindOf(const QString &path, const QString &relative, const RecordsBelow &records) const
{
    // What goes to the trash by a conflict copy's name is told to the user as one.
    const auto toTrash = [&relative] { return Utility::isConflictFile(relative) ? EntryKind::ConflictCopy : EntryKind::ToTrash; };
    if (_trashBinPaths.contains(path))
        return toTrash();
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return EntryKind::Gone;
    const auto &vfs = propagator()->syncOptions()._vfs;
    // Discovery names a placeholder without its suffix. One it listed holds nothing of the
    // user's, and the trash would only keep the placeholder.
    const bool suffixed = vfs && vfs->mode() == Vfs::WithSuffix && path.endsWith(vfs->fileSuffix());
    if (suffixed && _trashBinPaths.contains(path.chopped(vfs->fileSuffix().size())))
        return vfs->isDehydratedPlaceholder(path) ? EntryKind::Known : toTrash();
    auto rec = records.constFind(relative);
    if (rec == records.cend() && suffixed)
        rec = records.constFind(relative.chopped(vfs->fileSuffix().size()));
    // A placeholder's file that came down in full while the run that fetched it stopped before
    // recording it: the journal still names the placeholder, with the file's size and time (and
    // checksum), which the file is known by. Unknown, it kept its folder, which the server
    // deleted, run after run.
    bool fetchedUnrecorded = false;
    if (rec == records.cend() && vfs && vfs->mode() == Vfs::WithSuffix && !suffixed && S_ISREG(st.st_mode)) {
        const auto placeholder = records.constFind(relative + vfs->fileSuffix());
        if (placeholder != records.cend() && placeholder->isVirtualFile()) {
            rec = placeholder;
            fetchedUnrecorded = true;
        }
    }
    if (rec == records.cend()) {
        // Discovery lets these go with their folder: they are never the user's to keep.
        const auto &removable = propagator()->_excludedAndRemovable;
        const bool isFolder = S_ISDIR(st.st_mode);
        if (!isFolder && S_ISREG(st.st_mode) && isOwnTemporaryFileName(QFileInfo(path).fileName()))
            return EntryKind::Junk;
        if (removable && !S_ISLNK(st.st_mode) && removable(_item->_file + QLatin1Char('/') + relative, isFolder))
            return EntryKind::Junk;
        // A conflict copy is this client's own making and no run uploads it: kept here, it would
        // keep its folder, which every run after would remove again. The server never had it,
        // so, as a file made in the folder, it goes to the trash, whatever the trash setting
        // says of what the server's own trash keeps.
        if (S_ISREG(st.st_mode) && Utility::isConflictFile(relative))
            return EntryKind::ConflictCopy;
        return EntryKind::Unknown;
    }
    // (The record's inode is not asked: a save that kept the size and time but not the
    // inode leaves it stale, and the folder would then stay run after run.)
    if (S_ISDIR(st.st_mode))
        return rec->isDirectory() ? EntryKind::KnownFolder : EntryKind::Unknown;
    if (!S_ISREG(st.st_mode))
        return EntryKind::Unknown;
    // A placeholder holds nothing of the user's; its record holds the server's size.
    if (vfs && vfs->isDehydratedPlaceholder(path))
        return EntryKind::Known;
    // Where discovery listed the folder, its times tell a save in place within the second.
    const ListedTimes listed = _listedBelow.value(_item->_file + QLatin1Char('/') + relative);
    const SeenFile seen{rec->_fileSize, rec->_modtime, 0, listed.modtimeNs, listed.changeTimeNs};
    if (!rec->isFile() && !fetchedUnrecorded)
        return EntryKind::Unknown;
    switch (compareWithSeen(fileNowOf(st), seen, timeStampTrust(*propagator()))) {
    case AsSeen::Unchanged:
        return EntryKind::Known;
    case AsSeen::Changed:
        return EntryKind::Unknown;
    case AsSeen::ContentDecides:
        break;
    }
    return holdsRecordedContent(path, rec->_checksumHeader) ? EntryKind::Known : EntryKind::Unknown;
}

QString PropagateLocalRemove::firstUnknownEntry(const QString &absolute, const QString &relative, const RecordsBelow &records) const
{
    QDirIterator it(absolute, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString entry = relative.isEmpty() ? it.fileName() : relative + QLatin1Char('/') + it.fileName();
        switch (kindOf(path, entry, records)) {
        case EntryKind::Unknown:
            return entry;
        case EntryKind::KnownFolder:
            if (const QString below = firstUnknownEntry(path, entry, records); !below.isEmpty())
                return below;
            break;
        case EntryKind::Known:
        case EntryKind::Junk:
        case EntryKind::Gone:
        case EntryKind::ToTrash:
        case EntryKind::ConflictCopy:
            break;
        }
    }
    return QString();
}

bool PropagateLocalRemove::removeKnownEntries(const QString &absolute, const QString &relative, const RecordsBelow &records, FolderRemoval &removal)
{
    FileSystem::setFolderPermissions(absolute, FileSystem::FolderPermissions::ReadWrite);
    QStringList removedHere;
    bool allGone = true;
    QDirIterator it(absolute, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString entry = relative.isEmpty() ? it.fileName() : relative + QLatin1Char('/') + it.fileName();
        QString error;
        const EntryKind kind = kindOf(path, entry, records);
        switch (kind) {
        case EntryKind::Gone:
            continue;
        case EntryKind::KnownFolder:
            if (!removeKnownEntries(path, entry, records, removal))
                allGone = false;
            else
                removedHere.append(entry);
            continue;
        case EntryKind::Unknown:
            qCWarning(lcPropagateLocalRemove) << "Kept, the run did not see it:" << path;
            if (const auto rec = records.constFind(entry); rec != records.cend())
                unrecordTime(*propagator()->_syncJournal, *rec);
            if (removal.firstUnknown.isEmpty())
                removal.firstUnknown = entry;
            allGone = false;
            continue;
        case EntryKind::ToTrash:
        case EntryKind::ConflictCopy:
            // Discovery asked to keep it in the trash (it may never have reached the server):
            // never deleted for good when the trash fails.
            if (FileSystem::moveToTrash(path, &error)) {
                removedHere.append(entry);
                if (kind == EntryKind::ConflictCopy)
                    removal.conflictCopiesTrashed.append(entry);
                continue;
            }
            break;
        case EntryKind::Known:
            if (FileSystem::remove(path, &error)) {
                removedHere.append(entry);
                continue;
            }
            break;
        case EntryKind::Junk:
            if (QFileInfo(path).isDir() ? FileSystem::removeRecursively(path) : FileSystem::remove(path, &error)) {
                removedHere.append(entry);
                continue;
            }
            break;
        }
        qCWarning(lcPropagateLocalRemove) << "remove failed" << path << error << "- it is kept";
        removal.failed = true;
        allGone = false;
    }
    if (allGone && ::rmdir(QFile::encodeName(absolute).constData()) != 0 && errno != ENOENT) {
        qCWarning(lcPropagateLocalRemove) << "remove failed" << absolute << strerror(errno);
        removal.failed = true;
        allGone = false;
    }
    if (allGone)
        return true;
    removal.removed.append(removedHere);
    return false;
}

void PropagateLocalRemove::forgetRemoved(const QStringList &removed)
{
    auto p = propagator();
    const QString carried = p->adjustRenamedPath(_item->_journalPath);
    for (const auto &entry : removed) {
        for (const auto &folder : {carried, _item->_journalPath}) {
            if (!p->_syncJournal->deleteFileRecord(folder + QLatin1Char('/') + entry, true))
                qCWarning(lcPropagateLocalRemove) << "Failed to delete file record from local DB" << entry;
            if (carried == _item->_journalPath)
                break;
        }
    }
}

bool PropagateLocalRemove::removeFileAsDiscovered(const QString &filename, const QString &temporaryError)
{
    QString error;
    // A placeholder holds nothing of the user's; its item may hold the server's size.
    const auto &vfs = propagator()->syncOptions()._vfs;
    if (!removesOnlyAsDiscovered(*_item) || (vfs && vfs->isDehydratedPlaceholder(filename))) {
        if (FileSystem::remove(filename, &error))
            return true;
        qCWarning(lcPropagateLocalRemove) << "remove failed" << filename << error;
        done(SyncFileItem::NormalError, temporaryError, ErrorCategory::GenericError);
        return false;
    }
    // Seconds or more pass between discovery and this removal: a save in between is the
    // user's change, which neither this removal nor the server's deletion may take.
    const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(filename));
    auto *p = propagator();
    const auto checksum = [p, this] { return recordOfFile(*p, _item->_journalPath)._checksumHeader; };
    switch (removeFileIfAsSeen(filename, keptAt, seenByDiscovery(*_item, _item->_size, _item->_modtime, _item->_inode), timeStampTrust(*p),
        checksum, &error)) {
    case FileSystem::SeenFileRemoval::Removed:
    case FileSystem::SeenFileRemoval::Gone:
        return true;
    case FileSystem::SeenFileRemoval::Failed:
        qCWarning(lcPropagateLocalRemove) << "remove failed" << filename << error;
        done(SyncFileItem::NormalError, temporaryError, ErrorCategory::GenericError);
        return false;
    case FileSystem::SeenFileRemoval::PutBack:
        break;
    case FileSystem::SeenFileRemoval::KeptAside:
        // Something else was saved at the name meanwhile: both stay, this one hidden but whole.
        qCWarning(lcPropagateLocalRemove) << "The file changed since discovery and stays at" << keptAt;
        break;
    }
    // The journal keeps the record, without its time: the next run sees a local change against
    // the server's deletion, a save in place within the second too, and uploads the file again.
    unrecordTime(*propagator()->_syncJournal, recordOfFile(*propagator(), _item->_journalPath));
    qCInfo(lcPropagateLocalRemove) << "Keeping the file removed on the server, it changed since discovery" << filename;
    propagator()->_followUpSyncNeeded = true;
    done(SyncFileItem::SoftError, tr("The file %1 changed since discovery; it is kept and uploaded again by the next sync").arg(QDir::toNativeSeparators(filename)),
        ErrorCategory::GenericError);
    return false;
}

void PropagateLocalRemove::start()
{
    auto p = propagator();
    qCInfo(lcPropagateLocalRemove) << "Start propagate local remove job";
    qCInfo(lcPermanentLog) << "delete" << _item->_file << _item->details()._discoveryReason;

    _moveToTrash = p->syncOptions()._moveFilesToTrash
        || _item->_synchronizationOptions == SyncFileItem::SynchronizationOptions::MoveToClientTrashBin;

    if (p->_abortPending)
        return;

    const QString filename = p->fullLocalPath(_item->_file);
    qCInfo(lcPropagateLocalRemove) << "Going to delete:" << filename;

    if (p->localFileNameClash(_item->_file)) {
        done(SyncFileItem::FileNameClash,
            tr("Could not remove %1 because of a local file name clash").arg(QDir::toNativeSeparators(filename)),
            ErrorCategory::GenericError);
        return;
    }

    const QString temporaryError = tr("Temporary error when removing local item removed from server.");
    // The folder stays with what the run did not see in it, for the next run to take up.
    const auto keepForNextRun = [&](const QString &unknown) {
        qCWarning(lcPropagateLocalRemove) << "Not removed:" << unknown << "came into it during the run";
        p->_followUpSyncNeeded = true;
        done(SyncFileItem::SoftError,
            tr("%1 was made or moved into the folder during the sync; it is kept and the next sync takes it up")
                .arg(QDir::toNativeSeparators(_item->_file + QLatin1Char('/') + unknown)),
            ErrorCategory::GenericError);
    };
    const bool isFolder = _item->isDirectory() && FileSystem::fileExists(filename);
    QString note; // for the user, of what the removal kept in the trash
    const RecordsBelow records = isFolder ? recordsBelow() : RecordsBelow();
    if (isFolder && _moveToTrash) {
        // The trash takes the folder whole, or nothing of it.
        if (const QString unknown = firstUnknownEntry(filename, QString(), records); !unknown.isEmpty()) {
            unrecordTime(*p->_syncJournal, records.value(unknown));
            keepForNextRun(unknown);
            return;
        }
    }
    if (_moveToTrash) {
        // The user's choice holds in every virtual-file mode; when the trash
        // refuses the item it stays where it is.
        if (FileSystem::fileExists(filename)) {
            FileSystem::FilePermissionsRestore parentGuard(parentFolder(filename),
                FileSystem::FolderPermissions::ReadWrite);
            emit p->touchedFile(filename);
            QString error;
            if (!FileSystem::moveToTrash(filename, &error)) {
                qCWarning(lcPropagateLocalRemove) << "move to trash failed" << filename << error;
                done(SyncFileItem::NormalError, temporaryError, ErrorCategory::GenericError);
                return;
            }
        } else {
            qCWarning(lcPropagateLocalRemove) << "move to trash failed" << filename << "was already deleted";
        }
    } else if (isFolder) {
        FileSystem::FilePermissionsRestore parentGuard(parentFolder(filename), FileSystem::FolderPermissions::ReadWrite);
        qCInfo(lcPropagateLocalRemove) << "delete" << filename;
        emit p->touchedFile(filename);
        FolderRemoval removal;
        const bool removed = removeKnownEntries(filename, QString(), records, removal);
        if (!removal.conflictCopiesTrashed.isEmpty()) {
            const QString first = QDir::toNativeSeparators(_item->_file + QLatin1Char('/') + removal.conflictCopiesTrashed.first());
            note = removal.conflictCopiesTrashed.size() == 1
                ? tr("The conflict copy %1 was in a folder deleted on the server; it is in the trash").arg(first)
                : tr("The conflict copy %1 and %n more were in a folder deleted on the server; they are in the trash", nullptr,
                      int(removal.conflictCopiesTrashed.size() - 1))
                      .arg(first);
            qCWarning(lcPropagateLocalRemove).noquote() << note;
        }
        if (!removed) {
            // What went is forgotten; the rest keeps its records.
            forgetRemoved(removal.removed);
            if (removal.failed)
                done(SyncFileItem::NormalError, temporaryError, ErrorCategory::GenericError);
            else
                keepForNextRun(removal.firstUnknown);
            return;
        }
    } else if (FileSystem::fileExists(filename)) {
        FileSystem::FilePermissionsRestore parentGuard(parentFolder(filename), FileSystem::FolderPermissions::ReadWrite);
        emit p->touchedFile(filename);
        if (!removeFileAsDiscovered(filename, temporaryError))
            return;
    }

    p->reportProgress(*_item, 0);
    if (!p->deleteRemovedItemRecord(*_item, _item->isDirectory())) {
        qCWarning(lcPropagateLocalRemove) << "could not delete file from local DB" << _item->_journalPath;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(_item->_journalPath),
            ErrorCategory::GenericError);
        return;
    }
    p->_syncJournal->commitBatched(QStringLiteral("Local remove"));
    done(SyncFileItem::Success, note, ErrorCategory::NoError);
}

// ---------------------------------------------------------------------------
// PropagateLocalMkdir

void PropagateLocalMkdir::start()
{
    if (propagator()->_abortPending)
        return;
    startLocalMkdir();
}

bool PropagateLocalMkdir::removeFileForFolder(const QString &filename)
{
    QString error;
    const auto &vfs = propagator()->syncOptions()._vfs;
    if (vfs && vfs->isDehydratedPlaceholder(filename)) {
        // A placeholder holds nothing of the user's; its item holds the server's size.
        if (FileSystem::remove(filename, &error))
            return true;
        done(SyncFileItem::NormalError, tr("could not delete file %1, error: %2").arg(filename, error), ErrorCategory::GenericError);
        return false;
    }
    // The file discovery found unchanged goes; one saved since is the user's and stays: the
    // next run sees it changed against the server's folder and keeps it as a conflict copy.
    const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(filename));
    auto *p = propagator();
    const auto checksum = [p, this] { return recordOfFile(*p, _item->_journalPath)._checksumHeader; };
    switch (removeFileIfAsSeen(filename, keptAt, seenByDiscovery(*_item, _item->_previousSize, _item->_previousModtime), timeStampTrust(*p),
        checksum, &error)) {
    case FileSystem::SeenFileRemoval::Removed:
    case FileSystem::SeenFileRemoval::Gone:
        return true;
    case FileSystem::SeenFileRemoval::Failed:
        done(SyncFileItem::NormalError, tr("could not delete file %1, error: %2").arg(filename, error), ErrorCategory::GenericError);
        return false;
    case FileSystem::SeenFileRemoval::KeptAside:
        qCWarning(lcPropagateLocalMkdir) << "The file changed since discovery and stays at" << keptAt;
        break;
    case FileSystem::SeenFileRemoval::PutBack:
        break;
    }
    qCInfo(lcPropagateLocalMkdir) << "Not replaced by the server's folder, it changed since discovery" << filename;
    unrecordTime(*propagator()->_syncJournal, recordOfFile(*propagator(), _item->_journalPath));
    propagator()->_followUpSyncNeeded = true;
    done(SyncFileItem::SoftError,
        tr("The file %1 changed since discovery; it is kept, and the next sync keeps it beside the server's folder")
            .arg(QDir::toNativeSeparators(filename)),
        ErrorCategory::GenericError);
    return false;
}

// Discovery found nothing at the name, so a folder there now came during the run. One the
// journal knows by its inode under another path is the user's folder moved here, not the
// server's new one: taken for it, the journal held two folders of one inode, and no run saw
// the move. Left as it is, the next run finds it with the server's folder beside it.
QString PropagateLocalMkdir::folderMovedOntoTheName(const QString &fullPath) const
{
    quint64 inode = 0;
    if (!FileSystem::isDir(fullPath) || !FileSystem::getInode(fullPath, &inode) || inode == 0)
        return QString();
    QString movedFrom;
    propagator()->_syncJournal->getFileRecordsByInode(inode, [this, &movedFrom](const SyncJournalFileRecord &record) {
        if (movedFrom.isEmpty() && record.isDirectory() && record.path() != _item->_file)
            movedFrom = record.path();
    });
    return movedFrom;
}

void PropagateLocalMkdir::startLocalMkdir()
{
    auto p = propagator();
    const QString newDirStr = QDir::toNativeSeparators(p->fullLocalPath(_item->_file));

    if (FileSystem::fileExists(newDirStr) && FileSystem::isFile(newDirStr)) {
        if (_deleteExistingFile) {
            if (!removeFileForFolder(newDirStr))
                return;
        } else if (_item->_instruction == LODIX_INSTRUCTION_CONFLICT) {
            QString error;
            if (!p->createConflict(_item, _associatedComposite, &error)) {
                done(SyncFileItem::SoftError, error, ErrorCategory::GenericError);
                return;
            }
        }
    }

    if (const QString movedFrom = folderMovedOntoTheName(newDirStr); !movedFrom.isEmpty()) {
        qCInfo(lcPropagateLocalMkdir) << "A folder moved here from" << movedFrom << "holds the name; left for the next run"
                                      << _item->_file;
        p->_followUpSyncNeeded = true;
        done(SyncFileItem::SoftError,
            tr("The folder %1 was moved here from %2 during the sync; the next sync takes it in")
                .arg(QDir::toNativeSeparators(_item->_file), QDir::toNativeSeparators(movedFrom)),
            ErrorCategory::GenericError);
        return;
    }

    if (Utility::fsCasePreserving() && p->localFileNameClash(_item->_file)) {
        qCWarning(lcPropagateLocalMkdir) << "New folder to create locally already exists with different case:"
                                         << _item->_file;
        done(SyncFileItem::FileNameClash,
            tr("Folder %1 cannot be created because of a local file or folder name clash!").arg(newDirStr),
            ErrorCategory::GenericError);
        return;
    }

    const bool parentWasReadOnly = unlockParent(p, newDirStr, lcPropagateLocalMkdir);

    emit p->touchedFile(newDirStr);
    QDir localDir(p->localPath());
    if (!localDir.mkpath(_item->_file)) {
        if (parentWasReadOnly)
            relockParent(p, newDirStr, lcPropagateLocalMkdir);
        done(SyncFileItem::NormalError, tr("Could not create folder %1").arg(newDirStr), ErrorCategory::GenericError);
        return;
    }

    if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermissionsForReadWrite()) {
        bool ok = false;
        FileSystem::setFolderPermissions(newDirStr, FileSystem::FolderPermissions::ReadOnly, &ok);
        Q_UNUSED(ok)
    }

    if (parentWasReadOnly)
        relockParent(p, newDirStr, lcPropagateLocalMkdir);

    // The folder's ETag is stored once all its children are done. Moved or removed here a
    // moment ago, it is not recorded (a record without its inode would make the next run take
    // it for removed here, and remove it on the server): the next run finds it as it is.
    SyncFileItem newItem(*_item);
    newItem._etag = "_invalid_";
    const auto result = p->updateMetadata(newItem, Vfs::AllMetadata, true);
    if (!result) {
        const bool gone = !FileSystem::fileExists(newDirStr);
        if (gone)
            p->_followUpSyncNeeded = true;
        done(gone ? SyncFileItem::SoftError : SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(newItem._file),
            ErrorCategory::GenericError);
        return;
    }
    p->_syncJournal->commitBatched(QStringLiteral("localMkdir"));

    done(_item->_instruction == LODIX_INSTRUCTION_CONFLICT ? SyncFileItem::Conflict : SyncFileItem::Success, QString(),
        ErrorCategory::NoError);
}

// ---------------------------------------------------------------------------
// PropagateLocalRename

PropagateLocalRename::PropagateLocalRename(FerrowPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
    qCDebug(lcPropagateLocalRename) << _item->_file << _item->details()._renameTarget << _item->_journalPath;
}

void PropagateLocalRename::start()
{
    auto p = propagator();
    if (p->_abortPending)
        return;

    const QString previousNameInDb = p->adjustRenamedPath(_item->_file);
    const QString existingFile = p->fullLocalPath(previousNameInDb);
    const QString targetFile = p->fullLocalPath(_item->details()._renameTarget);
    const QString originalFile = p->fullLocalPath(_item->_journalPath);

    const bool fileAlreadyMoved = FileSystem::fileExists(targetFile)
        && !(FileSystem::fileExists(originalFile) && FileSystem::fileExists(existingFile));

    PinState pinState = PinState::Unspecified;
    if (!fileAlreadyMoved) {
        if (const auto state = p->syncOptions()._vfs->pinState(previousNameInDb))
            pinState = *state;
    }
    // An entry carried here by its folder's move earlier in this run keeps its own pin, which
    // that move took along, and inherits the folder's otherwise. A folder moved takes the pins
    // below it along, outer ones first (pinning a path clears what is below it): pinned
    // "unspecified" at their new places, the entries lost what the user had set on them.
    const bool carriedByFolderMove = _item->_journalPath != _item->details()._renameTarget && previousNameInDb == _item->details()._renameTarget;
    QList<QPair<QByteArray, PinState>> pinsBelow;
    if (_item->isDirectory() && !carriedByFolderMove)
        pinsBelow = p->_syncJournal->internalPinStates().explicitBelow(previousNameInDb.toUtf8());

    qCDebug(lcPropagateLocalRename) << _item->_file << _item->details()._renameTarget << _item->_journalPath << previousNameInDb
                                    << (fileAlreadyMoved ? "original file has already moved" : "original file is still there");

    if (_item->_file != _item->details()._renameTarget) {
        p->reportProgress(*_item, 0);
        qCDebug(lcPropagateLocalRename) << "MOVE " << existingFile << " => " << targetFile;

        if (QString::compare(_item->_file, _item->details()._renameTarget, Qt::CaseInsensitive) != 0
            && p->localFileNameClash(_item->details()._renameTarget)) {
            qCInfo(lcPropagateLocalRename) << "renaming a case clashed item" << _item->_file << _item->details()._renameTarget;
            if (_item->isDirectory()) {
                done(SyncFileItem::FileNameClash,
                    tr("Folder %1 cannot be renamed because of a local file or folder name clash!").arg(_item->_file),
                    ErrorCategory::GenericError);
                return;
            }
            if (const auto error = p->createCaseClashConflict(_item, existingFile)) {
                done(SyncFileItem::SoftError, *error, ErrorCategory::GenericError);
            } else {
                done(SyncFileItem::FileNameClash,
                    tr("File %1 downloaded but it resulted in a local file name clash!")
                        .arg(QDir::toNativeSeparators(_item->_file)),
                    ErrorCategory::GenericError);
            }
            return;
        }

        const bool targetParentWasReadOnly = unlockParent(p, targetFile, lcPropagateLocalRename);
        const bool existingParentWasReadOnly = unlockParent(p, existingFile, lcPropagateLocalRename);

        QString renameError;
        bool renamed = false;
        {
            FileSystem::FilePermissionsRestore guard(existingFile, FileSystem::FolderPermissions::ReadWrite);
            emit p->touchedFile(existingFile);
            emit p->touchedFile(targetFile);
            renamed = FileSystem::rename(existingFile, targetFile, &renameError);
        }
        if (targetParentWasReadOnly)
            relockParent(p, targetFile, lcPropagateLocalRename);
        if (existingParentWasReadOnly)
            relockParent(p, existingFile, lcPropagateLocalRename);
        if (!renamed) {
            done(SyncFileItem::NormalError, renameError, ErrorCategory::GenericError);
            return;
        }
        // The move is written through with the run's other changes before the journal records
        // it: a crash kept the new record without the move, and the next run took the entry
        // for removed at its new name and for new at its old one.
        p->_folderFlushes.add(QFileInfo(targetFile).absolutePath());
    }

    if (!FileSystem::fileExists(targetFile)) {
        // Nothing came to the new place: recording it there would make the next run take the
        // entry for deleted here.
        done(SyncFileItem::SoftError, tr("%1 is no longer here to be moved").arg(QDir::toNativeSeparators(_item->_file)),
            ErrorCategory::GenericError);
        return;
    }

    SyncJournalFileRecord oldRecord;
    if (!p->_syncJournal->getFileRecord(fileAlreadyMoved ? previousNameInDb : _item->_journalPath, &oldRecord)) {
        qCWarning(lcPropagateLocalRename) << "Could not get file from local DB" << _item->_journalPath;
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(_item->_journalPath),
            ErrorCategory::GenericError);
        return;
    }

    // A folder that its parent's rename moved here already, record included, keeps that record
    // until the folder's end writes it anew: what goes up below it meanwhile looks its folder up
    // (without it, a file of an encrypted folder went up in the clear).
    const bool recordInPlace = _item->isDirectory() && fileAlreadyMoved && previousNameInDb == _item->details()._renameTarget;
    if (!recordInPlace && !deleteOldDbRecord(previousNameInDb)) {
        if (!fileAlreadyMoved)
            qCWarning(lcPropagateLocalRename) << "Could not delete file from local DB" << _item->_journalPath;
        return;
    }

    if (!carriedByFolderMove && !p->syncOptions()._vfs->setPinState(_item->details()._renameTarget, pinState)) {
        qCWarning(lcPropagateLocalRename) << "Could not set pin state of" << _item->details()._renameTarget << "to old value"
                                          << pinState;
        done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
        return;
    }

    const QString oldFile = _item->_file;

    if (!_item->isDirectory()) {
        SyncFileItem newItem(*_item);
        // A placeholder's record tells the server file it stands for, which may have changed.
        const bool serverChecksum = newItem._type == ItemTypeVirtualFile && !newItem._checksumHeader.isEmpty();
        if (oldRecord.isValid() && !serverChecksum)
            newItem._checksumHeader = oldRecord._checksumHeader;
        if (newItem._type == ItemTypeVirtualFile && FileSystem::getModTime(targetFile) != newItem._modtime) {
            // A placeholder that moves with its folder may stand for another server file now
            // (one that took its name there): it carries that file's time, as the record does.
            const auto timeResult = p->syncOptions()._vfs->updateMetadata(newItem, targetFile, QString());
            if (!timeResult) {
                done(SyncFileItem::NormalError, timeResult.error(), ErrorCategory::GenericError);
                return;
            }
        }
        // The record takes the server's version of the file (it may have changed there): one
        // moved or deleted here since the move is not recorded, the next run takes it up.
        const auto result = p->updateMetadata(newItem, Vfs::AllMetadata, true);
        if (!result) {
            // Moved or deleted here since the move (nothing recorded): the next run takes it up.
            const bool gone = !FileSystem::fileExists(targetFile);
            if (gone)
                p->_followUpSyncNeeded = true;
            done(gone ? SyncFileItem::SoftError : SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
                ErrorCategory::GenericError);
            return;
        }
        if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
            done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(newItem._file),
                ErrorCategory::GenericError);
            return;
        }
    } else if (!fileAlreadyMoved) {
        qCDebug(lcPropagateLocalRename) << "propagate child items after move from" << existingFile << "to" << targetFile;
        const QString renameTarget = _item->details()._renameTarget;
        const auto childCallback = [p, previousNameInDb, renameTarget](const SyncJournalFileRecord &record) {
            const QString oldPath = p->adjustRenamedPath(record.path());
            const QString newPath = renameTarget + oldPath.mid(previousNameInDb.size());
            qCDebug(lcPropagateLocalRename) << "child rename from" << oldPath << "to" << newPath;
            if (newPath == oldPath)
                return;
            SyncJournalFileRecord childRecord;
            if (!p->_syncJournal->getFileRecord(oldPath, &childRecord)) {
                qCWarning(lcPropagateLocalRename) << "Could not get file from local DB" << oldPath;
                return;
            }
            if (!p->_syncJournal->deleteFileRecord(oldPath, false)) {
                qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << oldPath;
                return;
            }
            auto childItem = SyncFileItem::fromSyncJournalFileRecord(childRecord);
            childItem->_file = newPath;
            childItem->setDetail(&SyncFileItem::Details::_lockToken, QString());
            childItem->_locked = SyncFileItemEnums::LockStatus::UnlockedItem;
            const auto result = p->updateMetadata(*childItem);
            Q_UNUSED(result)
        };
        if (!p->_syncJournal->getFilesBelowPath(previousNameInDb.toUtf8(), childCallback)) {
            done(SyncFileItem::FatalError, tr("Failed to propagate directory rename in hierarchy"),
                ErrorCategory::GenericError);
            return;
        }
        p->_renamedFolders.insert(oldFile, _item->details()._renameTarget);
        if (!PropagateRemoteMove::adjustSelectiveSync(p->_syncJournal, oldFile, _item->details()._renameTarget)) {
            done(SyncFileItem::FatalError, tr("Failed to rename file"), ErrorCategory::GenericError);
            return;
        }
    }

    if (!carriedByFolderMove) {
        auto &vfs = p->syncOptions()._vfs;
        if (pinState != PinState::Inherited && !vfs->setPinState(_item->details()._renameTarget, pinState)) {
            done(SyncFileItem::NormalError, tr("Error setting pin state"), ErrorCategory::GenericError);
            return;
        }
        // The move is done: a pin below that cannot be carried over (an entry gone since) is
        // no failure of it.
        for (const auto &pin : std::as_const(pinsBelow)) {
            const QString moved = _item->details()._renameTarget + QLatin1Char('/') + QString::fromUtf8(pin.first);
            if (!vfs->setPinState(moved, pin.second))
                qCWarning(lcPropagateLocalRename) << "Could not carry the pin state" << pin.second << "over to" << moved;
        }
        // The old place keeps no pins: a new entry there would take them over.
        if (previousNameInDb != _item->details()._renameTarget && !FileSystem::fileExists(existingFile)
            && !vfs->setPinState(previousNameInDb, PinState::Inherited)) {
            qCWarning(lcPropagateLocalRename) << "Could not clear the pin state of" << previousNameInDb;
        }
    }

    settlePinAfterMove(*p, *_item);
    p->_syncJournal->commitBatched(QStringLiteral("localRename"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

bool isKeptOnlineOnly(const FerrowPropagator &propagator, const QString &file)
{
    Vfs *vfs = propagator.syncOptions()._vfs.data();
    return vfs && vfs->isKeptOnlineOnly(file);
}

void settlePinAfterMove(FerrowPropagator &propagator, const SyncFileItem &item)
{
    Vfs *vfs = propagator.syncOptions()._vfs.data();
    if (!vfs)
        return;
    const QString &target = item.details()._renameTarget;
    if (item._type == ItemTypeVirtualFile ? vfs->isKeptInFull(target) : vfs->isKeptOnlineOnly(target))
        propagator._followUpSyncNeeded = true;
}

bool PropagateLocalRename::deleteOldDbRecord(const QString &fileName)
{
    auto p = propagator();
    SyncJournalFileRecord oldRecord;
    if (!p->_syncJournal->getFileRecord(fileName, &oldRecord)) {
        qCWarning(lcPropagateLocalRename) << "Could not get file from local DB" << fileName;
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(fileName),
            ErrorCategory::GenericError);
        return false;
    }
    if (!p->_syncJournal->deleteFileRecord(fileName, false)) {
        qCWarning(lcPropagateLocalRename) << "could not delete file from local DB" << fileName;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(fileName),
            ErrorCategory::GenericError);
        return false;
    }
    return true;
}

}
