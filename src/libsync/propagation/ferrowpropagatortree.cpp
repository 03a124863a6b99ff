// The job tree of a run built from its sorted items: which job each item gets,
// the directory stack, folders removed with new children, bulk downloads and
// the migration of encrypted folders' metadata.
#include "libsync/propagation/ferrowpropagator.h"

#include "libsync/config/filesystem.h"
#include "libsync/managed/managedtransfercontroller.h"
#include "libsync/propagation/bulkpropagatordownloadjob.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateremotedelete.h"
#include "libsync/propagation/propagateremotemkdir.h"
#include "libsync/propagation/propagateremotemove.h"
#include "libsync/propagation/propagateupload.h"
#include "libsync/propagation/propagatorjobs.h"
#include "libsync/propagation/encrypted/updatee2eefoldermetadatajob.h"
#include "libsync/propagation/encrypted/updatemigratede2eemetadatajob.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>

#include <algorithm>

namespace FRW {

namespace {

// A removal here that discovery held back (it waits for a run that sees every folder) below a
// folder moved here: its record, like that of a move not yet done, goes along to the folder's
// new name. Dropped with the folder's old records while the folder took the server's new ETag,
// the server's entry was never looked at again, and never came back here nor went there.
bool isHeldRemovalBelowMovedFolder(const SyncFileItem &item)
{
    return item._instruction == LODIX_INSTRUCTION_NONE && item._direction == SyncFileItem::Up && !item._journalPath.isEmpty()
        && item._journalPath != item._file;
}

// Background uploads are refused only by the managed-client agent of an
// account on the built-in server.
bool backgroundUploadPermitted(const AccountPtr &account, qint64 bytes)
{
    return !account || account->managedClientPermitsBackgroundUpload(bytes);
}

// A path inside the sync folder: relative, no empty, "." or ".." segments.
bool isSafeRelativePath(const QString &path)
{
    if (path.isEmpty())
        return true;
    const auto segments = QStringView(path).split(QLatin1Char('/'));
    for (const auto &segment : segments) {
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
    }
    return true;
}

bool isUploadOrDownloadInstruction(SyncInstructions instruction)
{
    return instruction == LODIX_INSTRUCTION_NEW || instruction == LODIX_INSTRUCTION_CONFLICT
        || instruction == LODIX_INSTRUCTION_SYNC || instruction == LODIX_INSTRUCTION_TYPE_CHANGE;
}

}

PropagateItemJob *FerrowPropagator::createJob(const SyncFileItemPtr &item)
{
    if (item->isEmpty())
        return nullptr;
    const bool deleteExisting = item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE;

    if (isUploadOrDownloadInstruction(item->_instruction) && !item->isDirectory()
        && ManagedTransferController::instance()->isPaused(localPath(), item->_file)) {
        item->_status = SyncFileItem::FileIgnored;
        item->editDetails()._errorString = tr("This transfer is paused in Halvik Zizir Transfer Center.");
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        return new PropagateIgnoreJob(this, item);
    }

    switch (item->_instruction) {
    case LODIX_INSTRUCTION_REMOVE:
        if (item->_direction == SyncFileItem::Down)
            return new PropagateLocalRemove(this, item);
        return new PropagateRemoteDelete(this, item);
    case LODIX_INSTRUCTION_RENAME:
        if (item->_direction == SyncFileItem::Up)
            return new PropagateRemoteMove(this, item);
        return new PropagateLocalRename(this, item);
    case LODIX_INSTRUCTION_NEW:
    case LODIX_INSTRUCTION_CONFLICT:
    case LODIX_INSTRUCTION_TYPE_CHANGE:
    case LODIX_INSTRUCTION_SYNC:
        if (item->isDirectory() && item->_instruction != LODIX_INSTRUCTION_SYNC) {
            if (item->_direction == SyncFileItem::Up) {
                auto *job = new PropagateRemoteMkdir(this, item);
                job->setDeleteExisting(deleteExisting);
                return job;
            }
            auto *job = new PropagateLocalMkdir(this, item);
            job->setDeleteExistingFile(deleteExisting);
            return job;
        }
        if (item->_direction != SyncFileItem::Up) {
            // The download job is created here once the transfers exist.
            return createDownloadJob(item, deleteExisting);
        }
        if (backgroundUploadPermitted(_syncAccount, item->_size)) {
            if (!deleteExisting && isDelayedUploadItem(item)) {
                pushDelayedUploadTask(item);
                return nullptr;
            }
            return createUploadJob(item, deleteExisting).release();
        }
        item->_status = SyncFileItem::FileIgnored;
        item->editDetails()._errorString = tr("Background upload is paused by the Halvik Zizir metered-network policy. "
                                "User-requested downloads remain available.");
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        return new PropagateIgnoreJob(this, item);
    case LODIX_INSTRUCTION_IGNORE:
    case LODIX_INSTRUCTION_ERROR:
        return new PropagateIgnoreJob(this, item);
    case LODIX_INSTRUCTION_UPDATE_VFS_METADATA:
        return new PropagateVfsUpdateMetadataJob(this, item);
    case LODIX_INSTRUCTION_UPDATE_ENCRYPTION_METADATA:
        return new UpdateMigratedE2eeMetadataJob(this, item,
            fullRemotePath(item->_file.split(QLatin1Char('/')).first()), remotePath());
    default:
        return nullptr;
    }
}

PropagateItemJob *FerrowPropagator::createDownloadJob(const SyncFileItemPtr &item, bool deleteExisting)
{
    auto *job = new PropagateDownloadFile(this, item);
    job->setDeleteExistingFolder(deleteExisting);
    return job;
}

std::unique_ptr<PropagateItemJob> FerrowPropagator::createUploadJob(SyncFileItemPtr item, bool deleteExisting)
{
    std::unique_ptr<PropagateUploadFileCommon> job;
    if (item->_size > syncOptions()._initialChunkSize && account()->capabilities().chunkingNg()) {
        job = std::make_unique<PropagateUploadFileNG>(this, item);
    } else {
        job = std::make_unique<PropagateUploadFileV1>(this, item);
    }
    job->setDeleteExisting(deleteExisting);
    return job;
}

void FerrowPropagator::adjustDeletedFoldersWithNewChildren(SyncFileItemVector &items)
{
    for (auto it = items.rbegin(); it != items.rend(); ++it) {
        const SyncFileItemPtr &item = *it;
        if (!item->isDirectory() || item->_instruction != LODIX_INSTRUCTION_NEW || item->_direction != SyncFileItem::Up
            || item->_file == QLatin1String("/"))
            continue;
        const QStringList parts = item->_file.split(QLatin1Char('/'), Qt::SkipEmptyParts);
        if (parts.isEmpty() || parts.first().isEmpty())
            continue;
        const QString topLevel = parts.first();

        auto topIt = it;
        bool found = false;
        for (; topIt != items.rend(); ++topIt) {
            if ((*topIt)->_file == topLevel) {
                found = true;
                break;
            }
        }
        if (!found)
            continue;
        // Forward from the top-level folder up to the new folder itself.
        auto forward = std::prev(topIt.base());
        for (; forward != items.end(); ++forward) {
            const SyncFileItemPtr &candidate = *forward;
            if (candidate->_file == item->_file)
                break;
            if (candidate->isDirectory() && candidate->_instruction == LODIX_INSTRUCTION_REMOVE
                && candidate->_direction == SyncFileItem::Down
                && item->_file.startsWith(candidate->_file + QLatin1Char('/'))) {
                qCWarning(lcPropagator) << "WARNING: New directory to upload " << item->_file
                                        << "is in the removed directories tree " << candidate->_file
                                        << " This should not happen! But, we are going to reupload the entire folder structure.";
                candidate->_instruction = LODIX_INSTRUCTION_NEW;
                candidate->_direction = SyncFileItem::Up;
            }
        }
    }
}

void FerrowPropagator::start(SyncFileItemVector &&items)
{
    if (_syncJournal) {
        // Files moved into place without writing their folder through get no
        // record on disk before the folder is flushed.
        _syncJournal->setBeforeCommit(this, [this] { return _folderFlushes.flushAll(); });
        // A due batch waits while the file system is written through off the
        // main thread: the flush before its commit then no longer stalls the run.
        _syncJournal->setBatchReadiness(this, [this] { return _folderFlushes.readyWithoutWait(); });
    }
    _abortPending = false;

    // Nothing to filter in a run without items: asking the pattern (unset, it
    // is one that never compiles) would still compile it.
    const QRegularExpression fileRegex = _options.fileRegex();
    if (!items.empty() && fileRegex.isValid()) {
        QSet<QString> names;
        for (const auto &item : items) {
            if (fileRegex.match(item->_file).hasMatch()) {
                names.insert(item->_file);
                QString path = item->_file;
                qsizetype slash;
                while ((slash = path.lastIndexOf(QLatin1Char('/'))) > 0) {
                    path = path.left(slash);
                    names.insert(path);
                }
            }
        }
        items.erase(std::remove_if(items.begin(), items.end(),
                        [&names](const SyncFileItemPtr &item) { return !names.contains(item->_file); }),
            items.end());
    }

    adjustDeletedFoldersWithNewChildren(items);
    resetDelayedUploadTasks();
    _localMoves.clear();
    for (const auto &item : std::as_const(items)) {
        if (item->_direction != SyncFileItem::Up)
            continue;
        // A move skipped for its earlier error is as unfinished as one that fails in this run:
        // the folder it left must not go on the server while the server still holds it there.
        const bool skippedMove = item->_instruction == LODIX_INSTRUCTION_IGNORE && item->_status == SyncFileItem::BlacklistedError
            && item->destination() != item->_file;
        if (item->_instruction == LODIX_INSTRUCTION_RENAME || skippedMove || isHeldRemovalBelowMovedFolder(*item))
            _localMoves.append(item);
    }
    _encryptedFoldersMovedHere.clear();
    _encryptedFoldersOfRun = _encryptedFoldersOnServer;
    for (const auto &item : std::as_const(items)) {
        if (item->isDirectory() && item->isEncrypted())
            _encryptedFoldersOfRun.insert(item->destination());
        if (!item->isDirectory() || item->_direction != SyncFileItem::Up || !item->isEncrypted()
            || (item->_instruction != LODIX_INSTRUCTION_NEW && item->_instruction != LODIX_INSTRUCTION_ERROR
                && item->_status != SyncFileItem::BlacklistedError))
            continue;
        quint64 inode = item->_inode;
        if (inode == 0 && !FileSystem::getInode(fullLocalPath(item->_file), &inode))
            continue;
        if (inode != 0)
            _encryptedFoldersMovedHere.insert(inode, item);
    }
    if (!_encryptedFolderMovesToUndo.isEmpty()) {
        // A folder goes back only to a place the server still holds as it was (this run
        // removes it there, which the folder moved here holds back): moved back into a
        // place another device deleted or moved, it would be removed here by the next run.
        QSet<QString> removedOnServer;
        for (const auto &item : std::as_const(items)) {
            if (item->_instruction == LODIX_INSTRUCTION_REMOVE && item->_direction == SyncFileItem::Up && item->isDirectory())
                removedOnServer.insert(item->_file);
        }
        for (auto it = _encryptedFolderMovesToUndo.begin(); it != _encryptedFolderMovesToUndo.end();) {
            if (removedOnServer.contains(it.value()))
                ++it;
            else
                it = _encryptedFolderMovesToUndo.erase(it);
        }
    }

    _rootDirectoryJob.reset(new PropagateRootDirectory(this));
    DirectoryStack directories;
    directories.append(qMakePair(QString(), static_cast<PropagateDirectory *>(_rootDirectoryJob.get())));
    QList<PropagatorJob *> directoriesToRemove;
    QString removedDirectory;
    QString maybeConflictDirectory;
    // A removed folder inside a folder that a file replaces: its prefix and its job.
    QPair<QString, PropagateDirectory *> replacedFolderRemoval;

    for (const SyncFileItemPtr &item : std::as_const(items)) {
        if (!isSafeRelativePath(item->_file) || !isSafeRelativePath(item->details()._renameTarget)
            || !isSafeRelativePath(item->_journalPath)) {
            // Never touch anything outside the sync folder.
            qCWarning(lcPropagator) << "Refusing an item whose path leaves the sync folder" << item->_file
                                    << item->details()._renameTarget;
            item->_instruction = LODIX_INSTRUCTION_ERROR;
            item->_status = SyncFileItem::NormalError;
            item->editDetails()._errorString = tr("The path %1 is not a valid path inside the sync folder.").arg(item->destination());
            item->setDetail(&SyncFileItem::Details::_renameTarget, QString());
            directories.first().second->appendTask(item);
            continue;
        }
        if (!removedDirectory.isEmpty() && item->_file.startsWith(removedDirectory)) {
            // This item is inside a folder that is removed anyway.
            PropagatorJob *front = directoriesToRemove.isEmpty() ? nullptr : directoriesToRemove.first();
            auto *delDirJob = qobject_cast<PropagateDirectory *>(front);
            if (auto *replacing = qobject_cast<PropagateFileReplacingFolder *>(front)) {
                // A folder that a file replaces: its removals run before the file takes its place,
                // so that nothing of the old folder stays behind in the journal or on disk.
                if (replacedFolderRemoval.second && item->_file.startsWith(replacedFolderRemoval.first)) {
                    delDirJob = replacedFolderRemoval.second;
                } else if (item->_instruction == LODIX_INSTRUCTION_REMOVE) {
                    if (item->isDirectory()) {
                        auto *dirJob = new PropagateDirectory(this, item);
                        replacing->appendRemoval(dirJob);
                        replacedFolderRemoval = qMakePair(item->_file + QLatin1Char('/'), dirJob);
                    } else {
                        replacing->appendRemovalTask(item);
                    }
                    continue;
                }
            }
            const auto isNewDirectory = item->isDirectory()
                && (item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE);

            if (item->_instruction == LODIX_INSTRUCTION_REMOVE || isNewDirectory) {
                if (delDirJob && item->_instruction == LODIX_INSTRUCTION_REMOVE
                    && item->_synchronizationOptions == SyncFileItem::SynchronizationOptions::MoveToClientTrashBin) {
                    qCInfo(lcPropagator) << "special handling for delete/new conflict" << item->_file;
                    delDirJob->willDeleteItemToClientTrashBin(item);
                }
                if (delDirJob) {
                    delDirJob->increaseAffectedCount();
                    if (item->_instruction == LODIX_INSTRUCTION_REMOVE)
                        delDirJob->willRemoveItemBelow(item);
                }
                continue;
            }
            if (item->_instruction == LODIX_INSTRUCTION_IGNORE)
                continue;
            if (item->_instruction != LODIX_INSTRUCTION_RENAME) {
                qCWarning(lcPropagator) << "WARNING:  Job within a removed directory?  This should not happen!"
                                        << item->_file << item->_instruction;
            }
        }

        if (!maybeConflictDirectory.isEmpty()) {
            if (item->destination().startsWith(maybeConflictDirectory)) {
                qCInfo(lcPropagator) << "Skipping job inside CONFLICT directory" << item->_file << item->_instruction;
                item->_instruction = LODIX_INSTRUCTION_NONE;
                continue;
            }
            maybeConflictDirectory.clear();
        }

        while (!item->destination().startsWith(directories.last().first))
            directories.removeLast();

        const QString previousRemovedDirectory = removedDirectory;
        if (item->isDirectory()) {
            startDirectoryPropagation(item, directories, directoriesToRemove, removedDirectory, items);
        } else if (!directories.last().second->_item->_isFileDropDetected) {
            startFilePropagation(item, directories, directoriesToRemove, removedDirectory, maybeConflictDirectory);
        }
        if (removedDirectory != previousRemovedDirectory)
            replacedFolderRemoval = {};
    }

    for (PropagatorJob *it : std::as_const(directoriesToRemove))
        _rootDirectoryJob->appendDirDeletionJob(it);

    connect(_rootDirectoryJob.get(), &PropagatorJob::finished, this, &FerrowPropagator::emitFinished);

    _scheduleQueued = false;
    scheduleNextJob();
}

void FerrowPropagator::startDirectoryPropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
    QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, const SyncFileItemVector &items)
{
    auto directoryPropagationJob = new PropagateDirectory(this, item);

    if (item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE && item->_direction == SyncFileItem::Up) {
        // A local folder replaces what the server has: its content waits for the next run.
        const QString prefix = item->destination() + QLatin1Char('/');
        for (const auto &child : items) {
            if (child->destination().startsWith(prefix)) {
                child->_instruction = LODIX_INSTRUCTION_NONE;
                _followUpSyncNeeded = true;
            }
        }
    }

    if (item->_instruction == LODIX_INSTRUCTION_REMOVE) {
        // It runs at the end, after the folders above have written their records.
        keepFoldersAboveListed(*item);
        directoriesToRemove.prepend(directoryPropagationJob);
        removedDirectory = item->_file + QLatin1Char('/');
        for (auto &entry : directories) {
            if (entry.second->_item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA)
                entry.second->_item->_instruction = LODIX_INSTRUCTION_NONE;
        }
    } else {
        directories.last().second->appendJob(directoryPropagationJob);
    }
    directories.append(qMakePair(item->destination() + QLatin1Char('/'), directoryPropagationJob));

    if (item->_isFileDropDetected) {
        directoryPropagationJob->appendJob(new UpdateE2eeFolderMetadataJob(this, item, item->_file));
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        _followUpSyncNeeded = true;
    } else if (item->_e2eMetadataNeedsUpdate) {
        processE2eeMetadataMigration(item, directories);
    }
}

void FerrowPropagator::startFilePropagation(const SyncFileItemPtr &item, DirectoryStack &directories,
    QList<PropagatorJob *> &directoriesToRemove, QString &removedDirectory, QString &maybeConflictDirectory)
{
    if (item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE) {
        // Type changes of files run with the deletions, at the end, after the removals planned
        // below the folder they replace (collected by start()).
        if (PropagateItemJob *job = createJob(item))
            directoriesToRemove.prepend(new PropagateFileReplacingFolder(this, job));
        keepFoldersAboveListed(*item);
        removedDirectory = item->_file + QLatin1Char('/');
    } else if (item->_direction == SyncFileItem::Down
        && (item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_SYNC)
        && item->_type == ItemTypeVirtualFile && _options._vfs && _options._vfs->mode() == Vfs::WindowsCfApi
        && !item->isEncrypted()) {
        addBulkPropagateDownloadItem(item, directories);
    } else {
        directories.last().second->appendTask(item);
    }

    if (item->_instruction == LODIX_INSTRUCTION_CONFLICT)
        maybeConflictDirectory = item->_file + QLatin1Char('/');
}

void FerrowPropagator::addBulkPropagateDownloadItem(const SyncFileItemPtr &item, DirectoryStack &directories)
{
    // All new online-only files of one folder share one placeholder job.
    PropagateDirectory *currentDirJob = directories.last().second;
    BulkPropagatorDownloadJob *bulkJob = nullptr;
    for (PropagatorJob *job : std::as_const(currentDirJob->_subJobs._jobsToDo)) {
        if ((bulkJob = qobject_cast<BulkPropagatorDownloadJob *>(job)))
            break;
    }
    if (!bulkJob) {
        bulkJob = new BulkPropagatorDownloadJob(this, currentDirJob);
        currentDirJob->appendJob(bulkJob);
    }
    bulkJob->addDownloadItem(item);
}

void FerrowPropagator::processE2eeMetadataMigration(const SyncFileItemPtr &item, DirectoryStack &directories)
{
    if (item->_e2eEncryptionServerCapability < EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0) {
        // Below version 2 the folder's own metadata is brought up to date.
        directories.last().second->appendJob(new UpdateE2eeFolderMetadataJob(this, item,
            item->details()._e2eMangledName.isEmpty() ? item->_file : item->details()._e2eMangledName));
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        return;
    }

    // Version 2 metadata is migrated once per top-level folder, nested folders riding along.
    const QString topLevelFolder = item->_file.split(QLatin1Char('/')).first();
    PropagateDirectory *topLevelDirectory = nullptr;
    for (auto it = directories.crbegin(); it != directories.crend(); ++it) {
        if (it->first == topLevelFolder + QLatin1Char('/')) {
            topLevelDirectory = it->second;
            break;
        }
    }
    const SyncFileItemPtr topLevelItem = topLevelDirectory ? topLevelDirectory->_item : item;
    UpdateMigratedE2eeMetadataJob *existing = nullptr;
    if (topLevelDirectory) {
        for (PropagatorJob *job : std::as_const(topLevelDirectory->_subJobs._jobsToDo)) {
            if ((existing = qobject_cast<UpdateMigratedE2eeMetadataJob *>(job)))
                break;
        }
    }
    // Nested folders are re-encrypted by their names on the server: that is the key.
    const QString subJobKey = item->details()._e2eMangledName.isEmpty() ? item->_file : item->details()._e2eMangledName;
    if (existing) {
        if (item != topLevelItem)
            existing->addSubJobItem(subJobKey, item);
    } else {
        auto *job = new UpdateMigratedE2eeMetadataJob(this, topLevelItem, fullRemotePath(topLevelFolder), remotePath());
        if (item != topLevelItem)
            job->addSubJobItem(subJobKey, item);
        directories.last().second->appendJob(job);
    }
    item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
}

}
