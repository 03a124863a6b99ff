// The end of an entry's analysis: its placeholder names, the server's
// permissions for what goes up (a refused change is restored from the
// server, and so are the folders above it deleted here), and the job for the
// folder below.
#include "libsync/discovery/discovery.h"

#include "common/asserts.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/clientsideencryption.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

namespace {
    // Whether a folder on disk holds any entry at all (hidden ones too).
    bool holdsEntries(const QString &folder)
    {
        return !QDir(folder).isEmpty(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }
}

// ---------------------------------------------------------------------------
// Finalisation

void ProcessDirectoryJob::processFileFinalize(const SyncFileItemPtr &item, PathTuple path, bool recurse, QueryMode recurseQueryLocal,
    QueryMode recurseQueryServer)
{
    const auto &account = _discoveryPhase->_account;
    if (item->isEncrypted() && account && !account->capabilities().clientSideEncryptionAvailable()) {
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        item->_direction = SyncFileItem::None;
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (usesSuffixPlaceholders()) {
        if (item->_type == ItemTypeVirtualFile) {
            addVirtualFileSuffix(path._targetPath);
            if (item->_instruction == LODIX_INSTRUCTION_RENAME) {
                addVirtualFileSuffix(item->editDetails()._renameTarget);
            } else {
                addVirtualFileSuffix(item->_file);
            }
        }
        if (item->_type == ItemTypeVirtualFileDehydration && item->_instruction == LODIX_INSTRUCTION_SYNC
            && item->details()._renameTarget.isEmpty()) {
            item->setDetail(&SyncFileItem::Details::_renameTarget, item->_file);
            addVirtualFileSuffix(item->editDetails()._renameTarget);
        }
    }

    auto *v = vfs();
    if (v && v->mode() != Vfs::Off && (item->_type == ItemTypeFile || item->_type == ItemTypeDirectory)
        && item->_instruction == LODIX_INSTRUCTION_NONE
        && !v->isPlaceHolderInSync(_discoveryPhase->_localRoot + path._localPath)) {
        item->_instruction = LODIX_INSTRUCTION_UPDATE_VFS_METADATA;
    }
    if (item->_instruction == LODIX_INSTRUCTION_NONE && !item->isDirectory() && v && v->mode() == Vfs::Off
        && (item->_type == ItemTypeVirtualFile || item->_type == ItemTypeVirtualFileDownload
            || item->_type == ItemTypeVirtualFileDehydration)) {
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        item->_direction = SyncFileItem::Down;
        item->_type = ItemTypeFile;
    }

    if (path._journalPath != path._targetPath
        && (item->_instruction == LODIX_INSTRUCTION_UPDATE_VFS_METADATA || item->_instruction == LODIX_INSTRUCTION_NONE
            || item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA)) {
        SOFT_ASSERT(_dirItem && _dirItem->_instruction == LODIX_INSTRUCTION_RENAME);
        if (_dirItem) {
            // The entry moves with its folder. A removal of it found before the folder's move
            // was known (in a deleted folder looked at first) must not run as well.
            _discoveryPhase->findAndCancelDeletedJob(path._journalPath);
            if (_dirItem->_direction == SyncFileItem::Down) {
                _discoveryPhase->_serverRenames[path._journalPath] = path._targetPath;
            } else {
                _discoveryPhase->_localRenames[path._journalPath] = path._targetPath;
            }
            item->_instruction = LODIX_INSTRUCTION_RENAME;
            item->setDetail(&SyncFileItem::Details::_renameTarget, path._targetPath);
            item->_direction = _dirItem->_direction;
        }
    }

    if (item->_instruction != LODIX_INSTRUCTION_NONE) {
        if (!item->details()._discoveryReason.isEmpty()) {
            qCInfo(lcDiscovery).noquote() << item->details()._discoveryReason;
        }
        qCInfo(lcDiscovery) << "discovered" << item->_file << item->_instruction << item->_direction << item->_type;
    } else if (lcDiscovery().isDebugEnabled()) {
        if (!item->details()._discoveryReason.isEmpty()) {
            qCDebug(lcDiscovery).noquote() << item->details()._discoveryReason;
        }
        qCDebug(lcDiscovery) << "discovered" << item->_file << item->_instruction << item->_direction << item->_type;
    }

    if (item->_direction == SyncFileItem::Up && item->isEncrypted() && account && !account->e2e()->canEncrypt()) {
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        item->editDetails()._errorString = tr("Cannot modify encrypted item because the selected certificate is not valid.");
        item->_status = SyncFileItem::NormalError;
    }

    if (item->isDirectory() && item->_instruction == LODIX_INSTRUCTION_SYNC) {
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
    }

    const auto decidedInstruction = item->_instruction;

    const bool permitted = checkPermissions(item);
    if (decidedInstruction == LODIX_INSTRUCTION_REMOVE && item->_instruction == LODIX_INSTRUCTION_NEW && item->_isRestoration) {
        // A removal refused here comes back from the server: the folder above it, if it was
        // deleted here, must stay on the server and come back as well (removing it there would
        // take the entry along, and the entry's return could not be carried out below it).
        _hasModifiedChild = true;
    }
    if (!permitted) {
        recurse = false;
    } else if (item->_isRestoration && item->isDirectory()) {
        recurse = true;
    }
    if (item->_type == ItemTypeVirtualDirectory) {
        if (recurse && recurseQueryLocal == NormalQuery && holdsEntries(_discoveryPhase->_localRoot + path._localPath)) {
            // Never filled from the server, yet something is in it here: made or moved in by a
            // program through the mount (which fills a folder only when it is listed), or
            // placeholders of a filling whose records were lost. The journal knows nothing of
            // its content, so the server's side is listed whatever the folder's ETag says, and
            // the folder is from now on an ordinary one.
            qCInfo(lcDiscovery) << "A virtual folder holds entries, synced as a folder:" << item->_file;
            item->_type = ItemTypeDirectory;
            if (recurseQueryServer == ParentNotChanged) {
                recurseQueryServer = NormalQuery;
            }
            if (item->_instruction == LODIX_INSTRUCTION_NONE) {
                item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
                item->_direction = SyncFileItem::Down;
            }
        } else {
            qCDebug(lcDiscovery) << "do not recurse inside a virtual folder" << item->_file;
            recurse = false;
        }
    }

    if (recurse && decidedInstruction != LODIX_INSTRUCTION_REMOVE && path._targetPath.count(QLatin1Char('/')) + 1 > maximumFolderDepth) {
        // A tree that never ends (a server's, or a loop) stops here. Removals
        // still look below: what they remove is bounded by the journal.
        qCWarning(lcDiscovery) << "Not descending into" << item->_file << ": deeper than" << maximumFolderDepth << "levels";
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        item->_status = SyncFileItem::NormalError;
        item->editDetails()._errorString = tr("The folder is nested more than %1 levels deep; it is not synchronized.").arg(maximumFolderDepth);
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }
    if (recurse) {
        auto *job = new ProcessDirectoryJob(path, item, recurseQueryLocal, recurseQueryServer, _previousSyncTime, this);
        job->markInsideEncryptedTree(_isInsideEncryptedTree || item->isEncrypted());
        job->_ownEntryUnlisted = _serverQueryMode == ParentNotChanged && recurseQueryServer == ParentNotChanged;
        // Also for a folder removed in this run: its removal goes the encrypted way again, first
        // its content from its metadata (as a delete cut after clearing the flag had begun).
        job->_encryptionFlagLost = _foldersWithLostFlag.contains(path._journalPath);
        if (decidedInstruction == LODIX_INSTRUCTION_REMOVE) {
            job->setParent(_discoveryPhase);
            _discoveryPhase->_deletedItemsByPath[path._journalPath] = item;
            _discoveryPhase->queueDeletedDirectoryJob(path._journalPath, job);
        } else {
            if (item->_instruction == LODIX_INSTRUCTION_NEW && item->_direction == SyncFileItem::Down) {
                _discoveryPhase->_newFoldersHere.insert(path._journalPath, item);
            }
            connect(job, &ProcessDirectoryJob::finished, this, &ProcessDirectoryJob::subJobFinished);
            _waitingSubJobs.push_back(job);
        }
        return;
    }
    if (decidedInstruction == LODIX_INSTRUCTION_REMOVE
        || (item->_type == ItemTypeVirtualFile && item->_instruction == LODIX_INSTRUCTION_NEW)) {
        _discoveryPhase->_deletedItemsByPath[path._journalPath] = item;
    }
    emit _discoveryPhase->itemDiscovered(item);
}

// ---------------------------------------------------------------------------
// Permissions

bool ProcessDirectoryJob::checkPermissions(const SyncFileItemPtr &item)
{
    if (item->_direction != SyncFileItem::Up) {
        return true;
    }
    switch (item->_instruction) {
    case LODIX_INSTRUCTION_TYPE_CHANGE:
    case LODIX_INSTRUCTION_NEW: {
        RemotePermissions perms = _directoryPermissions;
        if (perms.isNull() && _dirItem) {
            perms = _dirItem->_remotePerm;
        }
        if (perms.isNull()) {
            return true;
        }
        if (item->isDirectory() && !perms.hasPermission(RemotePermissions::AddSubfolder)) {
            qCWarning(lcDiscovery) << "checkForPermission: Not allowed because you don't have permission to add subfolders to that folder:"
                                   << item->_file;
            item->_instruction = LODIX_INSTRUCTION_IGNORE;
            item->editDetails()._errorString = tr("Not allowed because you don't have permission to add subfolders to that folder");
            emit _discoveryPhase->remnantReadOnlyFolderDiscovered(item);
            return false;
        }
        if (!item->isDirectory() && !perms.hasPermission(RemotePermissions::AddFile)) {
            qCWarning(lcDiscovery) << "checkForPermission: Not allowed because you don't have permission to add files in that folder:"
                                   << item->_file;
            item->_instruction = LODIX_INSTRUCTION_IGNORE;
            item->editDetails()._errorString = tr("Not allowed because you don't have permission to add files in that folder");
            emit _discoveryPhase->remnantReadOnlyFolderDiscovered(item);
            return false;
        }
        return true;
    }
    case LODIX_INSTRUCTION_SYNC: {
        const auto perms = item->_remotePerm;
        if (perms.isNull()) {
            return true;
        }
        if (!perms.hasPermission(RemotePermissions::Write)) {
            item->_instruction = LODIX_INSTRUCTION_CONFLICT;
            item->editDetails()._errorString = tr("Not allowed to upload this file because it is read-only on the server, restoring");
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file << item->details()._errorString;
            std::swap(item->_size, item->_previousSize);
            std::swap(item->_modtime, item->_previousModtime);
            return false;
        }
        return true;
    }
    case LODIX_INSTRUCTION_REMOVE: {
        const auto &refused = _discoveryPhase->_refusedDeletions;
        const auto isRefused = [&refused](const QString &path) {
            const QString pathSlash = path + QLatin1Char('/');
            auto forbiddenIt = refused.upperBound(pathSlash);
            if (forbiddenIt == refused.begin()) {
                return false;
            }
            --forbiddenIt;
            return pathSlash.startsWith(forbiddenIt.key());
        };
        // Below a folder the server moved, the removal is refused under the journal's path when
        // it was refused before the folder's move was known.
        if (isRefused(item->_file) || (!item->_journalPath.isEmpty() && isRefused(item->_journalPath))) {
            item->_instruction = LODIX_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->editDetails()._errorString = tr("Moved to invalid target, restoring");
            qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file << item->details()._errorString;
            return true;
        }
        const auto perms = item->_remotePerm;
        if (perms.isNull()) {
            return true;
        }
        if (!perms.hasPermission(RemotePermissions::Delete) || isAnyParentBeingRestored(item->_file)) {
            item->_instruction = LODIX_INSTRUCTION_NEW;
            item->_direction = SyncFileItem::Down;
            item->_isRestoration = true;
            item->editDetails()._errorString = tr("Not allowed to remove, restoring");
            qCWarning(lcDiscovery) << "checkForPermission: RESTORING" << item->_file << item->details()._errorString;
            return true;
        }
        return true;
    }
    default:
        return true;
    }
}

bool ProcessDirectoryJob::isAnyParentBeingRestored(const QString &file) const
{
    for (const auto &directoryNameToRestore : std::as_const(_discoveryPhase->_restoringDirectories)) {
        if (file.startsWith(directoryNameToRestore + QLatin1Char('/'))) {
            qCWarning(lcDiscovery) << "File" << file << " is within the tree that's being restored" << directoryNameToRestore;
            return true;
        }
    }
    return false;
}

namespace {
bool restoreDeletedFolder(const SyncFileItemPtr &folder)
{
    if (folder && folder->isDirectory() && folder->_instruction == LODIX_INSTRUCTION_REMOVE && folder->_direction == SyncFileItem::Up) {
        qCInfo(lcDiscovery) << "Restoring locally deleted folder with changes on the server below it" << folder->_file;
        folder->_instruction = LODIX_INSTRUCTION_NEW;
        folder->_direction = SyncFileItem::Down;
        folder->_isRestoration = true;
        return true;
    }
    return false;
}
}

void ProcessDirectoryJob::restoreDeletedFoldersAbove(const SyncFileItemPtr &dirItem) const
{
    restoreDeletedFolder(dirItem);
    restoreDeletedFoldersOnPath(dirItem->_journalPath);
}

bool ProcessDirectoryJob::restoreDeletedFoldersOnPath(const QString &journalPath) const
{
    // The removals are kept by their journal paths, which differ from the item's path below a move.
    bool restored = false;
    QString prefix;
    for (const auto &segment : QStringView(journalPath).split(QLatin1Char('/'))) {
        if (!prefix.isEmpty()) {
            prefix += QLatin1Char('/');
        }
        prefix += segment;
        restored = restoreDeletedFolder(_discoveryPhase->_deletedItemsByPath.value(prefix)) || restored;
    }
    return restored;
}

bool ProcessDirectoryJob::restoreDeletedFoldersAboveSource(const QString &originalPath) const
{
    const qsizetype slash = originalPath.lastIndexOf(QLatin1Char('/'));
    return slash > 0 && restoreDeletedFoldersOnPath(originalPath.left(slash));
}

void ProcessDirectoryJob::bringBackServerDeletedFoldersAbove(const SyncFileItemPtr &dirItem) const
{
    // A folder the server deleted is looked at in a pass of its own after the folder above it
    // has finished: that one never learns of the change below. It may still be a removal, or
    // kept here for an entry that stays here only (a conflict copy); either way the server
    // no longer has it, and the folder below cannot come back without it. A kept folder went
    // by as having nothing to do, so it is reported again.
    const auto bringBack = [this](const SyncFileItemPtr &folder) {
        if (folder && folder->isDirectory() && folder->_direction == SyncFileItem::Down
            && (folder->_instruction == LODIX_INSTRUCTION_REMOVE || folder->_instruction == LODIX_INSTRUCTION_NONE)) {
            qCInfo(lcDiscovery) << "Folder deleted on the server holds a change made here, it comes back there" << folder->_file;
            const bool wasKept = folder->_instruction == LODIX_INSTRUCTION_NONE;
            folder->_instruction = LODIX_INSTRUCTION_NEW;
            folder->_direction = SyncFileItem::Up;
            folder->_etag.clear();
            if (wasKept) {
                emit _discoveryPhase->itemDiscovered(folder);
            }
        }
    };
    bringBack(dirItem);
    QString prefix;
    for (const auto &segment : QStringView(dirItem->_journalPath).split(QLatin1Char('/'))) {
        if (!prefix.isEmpty()) {
            prefix += QLatin1Char('/');
        }
        prefix += segment;
        bringBack(_discoveryPhase->_deletedItemsByPath.value(prefix));
    }
}

}
