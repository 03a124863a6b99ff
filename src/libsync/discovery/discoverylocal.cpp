// The local side of an entry: what is here against the journal's record and
// the server's side (changed here, unchanged, gone, new here), and the checks
// every entry passes before its instruction holds (modification time, quota,
// files an editor keeps open, the folder's encryption).
#include "libsync/discovery/discovery.h"
#include "libsync/discovery/discovery_p.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMimeDatabase>

namespace FRW {

using DiscoveryDetail::folderEncryptedSinceRecorded;
using DiscoveryDetail::keepListedTimes;

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

namespace {
    // Modification times outside (0, this) cannot be written to disk.
    constexpr qint64 maxValidModtime = 4294967295LL;

    bool isValidModtime(qint64 modtime) { return modtime > 0 && modtime < maxValidModtime; }
}

// ---------------------------------------------------------------------------
// Local-side analysis

void ProcessDirectoryJob::processFileAnalyzeLocalInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode)
{
    const bool noServerEntry = (_serverQueryMode != ParentNotChanged && !serverEntry.isValid())
        || (_serverQueryMode == ParentNotChanged && !dbEntry.isValid());
    if (noServerEntry) {
        childServerQueryMode = ParentDontExist;
    }
    bool serverModified = item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_SYNC
        || item->_instruction == LODIX_INSTRUCTION_RENAME || item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE;
    const bool hasLocalVirtual = localEntry.isVirtualFile || (_localQueryMode == ParentNotChanged && dbEntry.isVirtualFile());

    if (serverModified && _isInsideEncryptedTree && !item->isDirectory() && !item->isEncrypted()) {
        qCWarning(lcDiscovery) << "remote file inside an encrypted folder" << item->_file << "serverModified" << "true"
                               << "_isInsideEncryptedTree" << "true" << "item->isDirectory()" << "false" << "item->isEncrypted()"
                               << "false";
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
    }

    if (localEntry.isValid())
        keepListedTimes(*item, localEntry);
    const auto entryInstruction = item->_instruction;
    const auto entryType = item->_type;
    qCDebug(lcDiscovery) << "File" << item->_file << "- servermodified:" << serverModified << "noServerEntry:" << noServerEntry
                         << "type:" << item->_type;

    if (serverEntry.isValid()) {
        item->setDetail(&SyncFileItem::Details::_folderQuota, serverEntry.folderQuota);
    } else if (localEntry.isDirectory) {
        // A folder made here has the space of the folder it is made in until a listing tells
        // its own: its record keeps that, or the files that go up into it are never checked.
        item->setDetail(&SyncFileItem::Details::_folderQuota, FolderQuota{-1, folderBytesAvailableHere()});
    } else {
        item->setDetail(&SyncFileItem::Details::_folderQuota, FolderQuota{});
    }

    if (serverModified && entryInstruction != LODIX_INSTRUCTION_TYPE_CHANGE && entryType != ItemTypeVirtualFileDownload
        && hasLocalVirtual) {
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        serverModified = false;
        item->_type = ItemTypeVirtualFile;
    }
    if (dbEntry.isVirtualFile() && (!localEntry.isValid() || localEntry.isVirtualFile) && entryType != ItemTypeVirtualFileDownload
        && entryInstruction != LODIX_INSTRUCTION_TYPE_CHANGE) {
        item->_type = ItemTypeVirtualFile;
    }
    _hasModifiedChild = _hasModifiedChild || serverModified;

    auto finalize = [&] { finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode); };

    if (!localEntry.isValid()) {
        if (_localQueryMode == ParentNotChanged && dbEntry.isValid()) {
            if (noServerEntry) {
                qCInfo(lcDiscovery) << "File" << item->_file << "is not anymore on server. Going to delete it locally.";
                item->_instruction = LODIX_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration) {
                item->_direction = SyncFileItem::Down;
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            }
        } else if (noServerEntry) {
            qCInfo(lcDiscovery).nospace() << "Stale DB entry (missing local/server entries)" << " path=" << path._journalPath
                                          << " db_etag=" << dbEntry._etag << " db_inode=" << dbEntry._inode;
            if (!_discoveryPhase->_journal->deleteFileRecord(path._journalPath, true)) {
                emit _discoveryPhase->fatalError(tr("Error while deleting file record %1 from the database").arg(path._journalPath),
                    ErrorCategory::GenericError);
                qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << path._journalPath;
            }
            return;
        } else if (dbEntry._isLivePhoto && QMimeDatabase().mimeTypeForFile(item->_file).inherits(QStringLiteral("video/quicktime"))) {
            qCInfo(lcDiscovery) << "Live photo video file deletion detected, redownloading" << item->_file;
            item->_direction = SyncFileItem::Down;
            item->_instruction = LODIX_INSTRUCTION_SYNC;
        } else if (!serverModified && !dbEntry._ignoredChildrenRemote && dbEntry.isVirtualFile() && usesSuffixPlaceholders()
            && folderChangedDuringRun()) {
            // A placeholder gone from a folder that changed while this run looked at it may have
            // been moved, during the run, to a folder looked at before: its new place is not
            // seen, and deleting the file it stands for on the server would lose the file. The
            // next run sees both places and tells a move from a deletion.
            qCInfo(lcDiscovery) << "Placeholder gone from a folder changed during the run, left for the next run" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_NONE;
            _discoveryPhase->_placeholdersLeftForNextRun.insert(dbEntry.path());
            _discoveryPhase->_followUpSyncRequested = true;
        } else if (!serverModified) {
            item->_instruction = LODIX_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Up;
            // A folder whose server copy holds entries this client leaves alone comes back
            // once what is ours below it is removed (processSubJobs).
            item->_ignoredChildrenRemote = dbEntry._ignoredChildrenRemote;
        } else if (serverModified && !item->isDirectory() && item->isEncrypted() && dbEntry.isValid()
            && isOwnUploadOnServer(path._journalPath, serverEntry)) {
            // The server's change is this client's own upload of a run that ended before it
            // was recorded, and the file was deleted here since. It is not brought back: the
            // run may have ended holding the folder lock, and lifting that lock rolled the
            // metadata back to a vector that does not decrypt this ciphertext. The deletion,
            // which came after the upload, goes to the server.
            qCInfo(lcDiscovery) << "Encrypted upload of an earlier run deleted here since, removing it on the server" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Up;
        }
        finalize();
        return;
    }

    if (dbEntry.isValid()) {
        item->_inode = localEntry.inode;
        const bool typeChange = localEntry.isDirectory != dbEntry.isDirectory();
        if (!typeChange && localEntry.isVirtualFile) {
            if (noServerEntry) {
                item->_instruction = LODIX_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
                if (localEntry.inode != dbEntry._inode) {
                    // Another placeholder, moved here onto the name of a file gone from the
                    // server: removed here, its old place is no deletion of the user's.
                    keepSourceOfMoveOnServer(localEntry.inode, false, &localEntry);
                }
            } else if (!dbEntry.isVirtualFile() && usesSuffixPlaceholders()) {
                if (localEntry.modtime == dbEntry._modtime && localEntry.size == dbEntry._fileSize) {
                    qCInfo(lcDiscovery) << "Base file was renamed to virtual file:" << item->_file;
                    item->_direction = SyncFileItem::Down;
                    item->_instruction = LODIX_INSTRUCTION_SYNC;
                    item->_type = ItemTypeVirtualFileDehydration;
                    addVirtualFileSuffix(item->_file);
                    item->setDetail(&SyncFileItem::Details::_renameTarget, item->_file);
                } else {
                    qCInfo(lcDiscovery) << "Virtual file with non-virtual db entry, ignoring:" << item->_file;
                    item->_instruction = LODIX_INSTRUCTION_IGNORE;
                    // Another placeholder moved here onto the name of a file deleted here:
                    // the move cannot reach the server, so the file it stood for stays there.
                    keepSourceOfPlaceholderMovedOntoServerFile(localEntry);
                }
            } else if (vfsMode() != Vfs::Off && localEntry.inode != dbEntry._inode) {
                // Another placeholder, moved here onto the name of one deleted here: it stands for
                // the server's file at this name now, and the file it stood for stays there. It
                // takes that file's time, and its record its inode (a record without one, as
                // left to keep renames from being taken, is left as it is).
                keepSourceOfPlaceholderMovedOntoServerFile(localEntry);
                if (item->_instruction == LODIX_INSTRUCTION_NONE && dbEntry._inode != 0) {
                    item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
                    item->_direction = SyncFileItem::Down;
                }
                item->_previousModtime = localEntry.modtime;
            }
            finalize();
            return;
        }
        if (!typeChange && ((localEntry.modtime == dbEntry._modtime && localEntry.size == dbEntry._fileSize) || localEntry.isDirectory)) {
            if (noServerEntry) {
                item->_instruction = LODIX_INSTRUCTION_REMOVE;
                item->_direction = SyncFileItem::Down;
            } else if (dbEntry._type == ItemTypeVirtualFileDehydration || localEntry.type == ItemTypeVirtualFileDehydration) {
                item->_direction = SyncFileItem::Down;
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDehydration;
            } else if (!serverModified) {
                auto *v = vfs();
                if (localEntry.inode != dbEntry._inode
                    || (localEntry.isMetadataMissing && item->_type == ItemTypeFile && !FileSystem::isLnkFile(item->_file))
                    || (v && v->needsMetadataUpdate(*item))) {
                    item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
                    item->_direction = SyncFileItem::Down;
                }
            }
            finalize();
            return;
        }
        if (!typeChange && usesSuffixPlaceholders() && dbEntry.isVirtualFile() && !localEntry.isVirtualFile
            && localEntry.inode == dbEntry._inode && localEntry.modtime == dbEntry._modtime && localEntry.size == 1) {
            item->_direction = SyncFileItem::Down;
            if (noServerEntry) {
                item->_instruction = LODIX_INSTRUCTION_REMOVE;
                item->_type = ItemTypeFile;
                // The size of what is here: the removal goes only while the file still has it.
                item->_size = localEntry.size;
            } else {
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                item->_type = ItemTypeVirtualFileDownload;
                item->_previousSize = 1;
            }
            finalize();
            return;
        }

        // Changed locally, in type or content.
        // A placeholder's record is left out: the placeholder holds no content, and its move
        // is what keeps the server's file under its new name.
        if (!dbEntry.isDirectory() && !dbEntry.isVirtualFile() && localEntry.inode != 0 && localEntry.inode != dbEntry._inode) {
            _discoveryPhase->_replacedHere.insert(path._journalPath);
        }
        const bool movedOntoPlaceholder = !serverModified && !typeChange
            && (fileMovedOntoPlaceholderDeletedHere(localEntry, dbEntry) || fileOnPlaceholderGoneThere(localEntry, dbEntry, noServerEntry));
        if (movedOntoPlaceholder) {
            // The placeholder's record stays until the run knows the placeholder was not moved
            // away meanwhile (DiscoveryPhase::settleFilesMovedOntoPlaceholders).
            QString plain = dbEntry.path();
            chopVirtualFileSuffix(plain);
            path._journalPath = plain;
            item->_journalPath = plain;
            item->_type = ItemTypeFile;
            _discoveryPhase->_filesMovedOntoPlaceholders.insert(dbEntry.path(), item);
        } else if (!serverModified && !typeChange && newFileOnPlaceholderRecord(localEntry, dbEntry)) {
            // Its upload as an edit of the placeholder's file stands unless the placeholder turns
            // out to be moved away (DiscoveryPhase::settleFilesMovedOntoPlaceholders).
            _discoveryPhase->_filesMovedOntoPlaceholders.insert(dbEntry.path(), item);
        }
        if (serverModified || (usesSuffixPlaceholders() && dbEntry.isVirtualFile() && !movedOntoPlaceholder)) {
            processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        } else if (typeChange) {
            item->_instruction = LODIX_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            _hasModifiedChild = true;
            _hasChangeToUpload = true;
            if (localEntry.isDirectory) {
                // A file on the server becomes a folder: the server has no such
                // folder to list yet, and the file's permissions say nothing
                // about what may be added to the new folder.
                item->_remotePerm = RemotePermissions();
                childServerQueryMode = ParentDontExist;
            }
        } else if (dbEntry._modtime > 0 && !isValidModtime(localEntry.modtime) && localEntry.size == dbEntry._fileSize) {
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
            item->_size = localEntry.size > 0 ? localEntry.size : dbEntry._fileSize;
            item->_modtime = dbEntry._modtime;
            item->_previousModtime = dbEntry._modtime;
            item->_type = localEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
            qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: File" << item->_file << "if (dbEntry._modtime > 0 && localEntry.modtime <= 0)"
                                 << "dbEntry._modtime:" << dbEntry._modtime << "localEntry.modtime:" << localEntry.modtime;
            _hasModifiedChild = true;
        } else {
            item->_instruction = noServerEntry ? LODIX_INSTRUCTION_NEW : LODIX_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Up;
            item->_checksumHeader.clear();
            item->_size = localEntry.size;
            item->_modtime = localEntry.modtime;
            _hasModifiedChild = true;
            _hasChangeToUpload = true;
            qCDebug(lcDiscovery) << "Local file was changed: File" << item->_file << "item->_instruction:" << item->_instruction
                                 << "noServerEntry:" << noServerEntry << "item->_direction:" << item->_direction
                                 << "item->_size:" << item->_size << "item->_modtime:" << item->_modtime;
            if (path._journalPath.endsWith(QLatin1String(".eml"), Qt::CaseInsensitive) && localEntry.size == dbEntry._fileSize
                && !dbEntry._checksumHeader.isEmpty()) {
                if (checksumLocalFile(dbEntry._checksumHeader, _discoveryPhase->_localRoot + path._localPath, item)
                    && item->_checksumHeader == dbEntry._checksumHeader) {
                    qCInfo(lcDiscovery) << "NOTE: Checksums are identical, file did not actually change: " << path._localPath;
                    item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
                }
            }
        }
        finalize();
        return;
    }

    // A local entry without journal record.
    if (localEntry.isVirtualFile && !noServerEntry) {
        SOFT_ASSERT(item->_instruction == LODIX_INSTRUCTION_UPDATE_METADATA);
        SOFT_ASSERT(item->_type == ItemTypeVirtualFile);
        keepSourceOfPlaceholderMovedOntoServerFile(localEntry);
        // A placeholder whose record a stopped run never wrote: kept here in full, the file
        // comes now, as for a placeholder the journal knows (recorded only, the next run would
        // still bring it, after this one said all was done). With suffix placeholders the pin
        // is the journal's; a Cloud Files placeholder carries its own and is listed as one to
        // download.
        bool keptInFull = false;
        if (usesSuffixPlaceholders()) {
            const auto own = _discoveryPhase->_journal->internalPinStates().rawForPath(path._journalPath.toUtf8());
            keptInFull = (own && *own != PinState::Inherited ? *own : _pinState) == PinState::AlwaysLocal;
        } else if (localEntry.type == ItemTypeVirtualFileDownload) {
            keptInFull = true;
            // The download replaces the placeholder only while it is still the one seen here.
            item->_previousSize = localEntry.size;
            item->_previousModtime = localEntry.modtime;
        }
        if (keptInFull) {
            item->_instruction = LODIX_INSTRUCTION_SYNC;
            item->_direction = SyncFileItem::Down;
            item->_type = ItemTypeVirtualFileDownload;
        }
        finalize();
        return;
    }
    if (serverModified) {
        processFileConflict(item, path, localEntry, serverEntry, dbEntry);
        finalize();
        return;
    }
    if (checkNewDeleteConflict(item, path, &localEntry)) {
        return;
    }

    item->_instruction = LODIX_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Up;
    item->_checksumHeader.clear();
    item->_size = localEntry.size;
    item->_modtime = localEntry.modtime;
    item->_type = localEntry.type == ItemTypeVirtualDirectory ? ItemTypeVirtualDirectory
        : localEntry.isDirectory                               ? ItemTypeDirectory
        : localEntry.isVirtualFile                             ? ItemTypeVirtualFile
                                                               : ItemTypeFile;
    _hasModifiedChild = true;

    if (ignoreForRecordedCaseClash(item)) {
        return;
    }

    processLocalMove(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);
}

void ProcessDirectoryJob::resolveStrayVirtualFile(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo &localEntry)
{
    if (!localEntry.isVirtualFile) {
        return;
    }
    auto *v = vfs();
    const bool placeholder = v && v->isDehydratedPlaceholder(_discoveryPhase->_localRoot + path._localPath);
    if (placeholder && _serverQueryMode == ParentNotChanged) {
        // Its folder was not listed on the server, which may well hold its file (a crash took
        // the placeholder's record after it was made): wiped, the file never came, the
        // folder's ETag unchanged. The next run lists the folder and knows, provided it looks at
        // the placeholder here too. The folder watcher reports no change there: a run that looks
        // here only at what it reports lists the folder without seeing the placeholder, and each
        // full look here comes again with the folder not listed, leaving it for ever.
        qCWarning(lcDiscovery) << "Virtual file without db entry in a folder not listed, left for the next run:" << path._localPath;
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        _discoveryPhase->_journal->schedulePathForRemoteDiscovery(path._serverPath);
        _discoveryPhase->leaveForNextRun(path._localPath);
    } else if (placeholder) {
        qCWarning(lcDiscovery) << "Wiping virtual file without db entry for" << path._localPath;
        item->_instruction = LODIX_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
    } else {
        qCWarning(lcDiscovery) << "Virtual file without db entry for" << path._localPath << "but looks odd, keeping";
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
    }
}

QStringList ProcessDirectoryJob::editorsKeepingFileOpen(const SyncFileItemPtr &item, const PathTuple &path) const
{
    QStringList result;
    if (item->isDirectory() || item->_direction != SyncFileItem::Up
        || !path._localPath.endsWith(QLatin1String(".pdf"), Qt::CaseInsensitive)) {
        return result;
    }
    const auto infos = Utility::queryProcessInfosKeepingFileOpen(_discoveryPhase->_localRoot + path._localPath);
    for (const auto &info : infos) {
        if (info.processName.startsWith(QLatin1String("PowerPDF"), Qt::CaseInsensitive)) {
            result.append(info.processName);
        }
    }
    if (!result.isEmpty()) {
        result.append(QStringLiteral("PowerPDF.exe"));
    }
    return result;
}

void ProcessDirectoryJob::finishLocalAnalysis(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode)
{
    bool recurse = item->isDirectory() || localEntry.isDirectory || serverEntry.isDirectory;
    if (item->_instruction == LODIX_INSTRUCTION_CONFLICT && !item->isDirectory()) {
        recurse = false;
    }
    if (_localQueryMode != NormalQuery && _serverQueryMode != NormalQuery) {
        recurse = false;
    }

    if ((item->_direction == SyncFileItem::Down
            || ((item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_CONFLICT
                    || item->_instruction == LODIX_INSTRUCTION_SYNC)
                && item->_direction != SyncFileItem::Up))
        && !isValidModtime(item->_modtime)) {
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        item->editDetails()._errorString = tr("Cannot sync due to invalid modification time");
        item->_status = SyncFileItem::NormalError;
    }

    const qint64 available =
        folderBytesAvailable(item, serverEntry.isValid() ? QuotaServerEntry::Present : QuotaServerEntry::Missing);
    if (available >= 0 && available < item->_size) {
        qCInfo(lcDiscovery) << "Quota exceeded for item:" << item->_file << "- item bytes used:" << item->_size
                            << "- folder bytes available: " << available;
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        item->editDetails()._errorString = _dirPaths._serverPath.isEmpty()
            ? tr("Upload of %1 exceeds %2 of space left in personal files.")
                  .arg(Utility::octetsToString(item->_size), Utility::octetsToString(available))
            : tr("Upload of %1 exceeds %2 of space left in folder %3.")
                  .arg(Utility::octetsToString(item->_size), Utility::octetsToString(available), _dirPaths._serverPath);
        item->_status = SyncFileItem::NormalError;
        _discoveryPhase->_followUpSyncRequested = true;
        _discoveryPhase->_filesToScheduleSync.insert(path._journalPath, 60);
    }

    if (item->_type != ItemTypeVirtualFile) {
        const auto editors = editorsKeepingFileOpen(item, path);
        if (!editors.isEmpty()) {
            const QString joined = editors.join(QStringLiteral(", "));
            item->_instruction = LODIX_INSTRUCTION_ERROR;
            qCInfo(lcDiscovery) << "Failed, because it is open in the editor." << item->_file << "direction" << item->_direction << joined;
            item->editDetails()._errorString = tr("Could not upload file, because it is open in \"%1\".").arg(joined);
            item->_status = SyncFileItem::SoftError;
            _discoveryPhase->_followUpSyncRequested = true;
            _discoveryPhase->_filesToScheduleSync.insert(path._journalPath, 60);
        }
    }

    // A folder keeps the encryption its record knows, but for one the server lists as encrypted
    // that was recorded plain (it was listed here before the device that made it marked it
    // encrypted): taken as plain, its record would never learn better, and what is in it could
    // neither be fetched nor sent under its encrypted name. Its content is listed in this run
    // even when its ETag is the one recorded.
    const bool encryptedSinceRecorded = folderEncryptedSinceRecorded(serverEntry, dbEntry);
    if (dbEntry.isValid() && item->isDirectory() && !encryptedSinceRecorded) {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::itemStatusFromJournalStatus(dbEntry._e2eEncryptionStatus);
        if (item->isEncrypted() && _discoveryPhase->_account) {
            item->_e2eEncryptionServerCapability =
                EncryptionStatusEnums::itemStatusFromApiVersion(_discoveryPhase->_account->capabilities().clientSideEncryptionVersion());
        }
    }

    const QueryMode childLocalQueryMode = _localQueryMode == ParentNotChanged ? ParentNotChanged
        : (localEntry.isDirectory || item->_instruction == LODIX_INSTRUCTION_RENAME) ? NormalQuery
                                                                                     : ParentDontExist;

    if (item->isDirectory() && serverEntry.isValid() && dbEntry.isValid() && serverEntry.etag == dbEntry._etag
        && dbEntry._remotePerm == serverEntry.remotePerm && folderIsRecorded() && !encryptedSinceRecorded) {
        childServerQueryMode = ParentNotChanged;
    }

    processFileFinalize(item, path, recurse, childLocalQueryMode, childServerQueryMode);
}

}
