// The server's side of an entry: what its listing says against the journal's
// record (changed, unchanged, new), and, for an entry new there, whether the
// server moved a recorded one to it.
#include "libsync/discovery/discovery.h"
#include "libsync/discovery/discovery_p.h"
#include "libsync/discovery/lostencryptionflag.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/network/networkjobs.h"
#include "lodix/vio/lodix_vio_local_win.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

namespace FRW {

using DiscoveryDetail::folderEncryptedSinceRecorded;

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

namespace {
    // An end-to-end encrypted file is this much larger on the server.
    constexpr qint64 e2eeSizeDifference = 16;

    QString unreadableEncryptedObjectMessage()
    {
        return ProcessDirectoryJob::tr("The encrypted folder's metadata holds no key for this file: it cannot be read on this "
                                       "device and is left on the server.");
    }

    // A lock taken, lifted or handed to someone else on the server changes no ETag of the
    // file itself, but the journal has to follow it: it decides whether the file is
    // read-only here and when a delayed run looks again.
    bool lockChanged(const SyncJournalFileRecord &dbEntry, const RemoteInfo &serverEntry)
    {
        const auto &db = dbEntry._lockstate;
        const bool locked = serverEntry.lockStatus == SyncFileItemEnums::LockStatus::LockedItem;
        if (db._locked != locked) {
            return true;
        }
        return locked
            && (db._lockOwnerId != serverEntry.lockOwnerId || db._lockOwnerType != qint64(serverEntry.lockOwnerType)
                || db._lockTime != serverEntry.lockTime || db._lockTimeout != serverEntry.lockTimeout);
    }
}

// ---------------------------------------------------------------------------
// Remote-side analysis

void ProcessDirectoryJob::processFileAnalyzeRemoteInfo(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    const auto &account = _discoveryPhase->_account;
    item->_checksumHeader = serverEntry.checksumHeader;
    item->_fileId = serverEntry.fileId;
    item->_remotePerm = serverEntry.remotePerm;
    item->_isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::Shared) || serverEntry.isShared;
    item->_sharedByMe = serverEntry.isShared;
    item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
    item->_type = serverEntry.isDirectory ? ItemTypeDirectory : ItemTypeFile;
    if (serverEntry.isDirectory && dbEntry._type == ItemTypeVirtualDirectory && dbEntry._etag == serverEntry.etag) {
        // Never filled here and unchanged there: the journal holds nothing of its content,
        // and it stays a virtual folder unless something came into it locally
        // (processFileFinalize). Changed on the server, it is listed as any folder is: what
        // is new there must be seen, above all when the folder was removed here.
        item->_type = ItemTypeVirtualDirectory;
    }
    item->_etag = serverEntry.etag;
    item->setDetail(&SyncFileItem::Details::_directDownloadUrl, serverEntry.directDownloadUrl);
    item->setDetail(&SyncFileItem::Details::_directDownloadCookies, serverEntry.directDownloadCookies);
    item->_e2eEncryptionStatus = serverEntry.isEncrypted ? EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0
                                                         : EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    if (serverEntry.isEncrypted && account) {
        item->_e2eEncryptionServerCapability =
            EncryptionStatusEnums::itemStatusFromApiVersion(account->capabilities().clientSideEncryptionVersion());
    }
    if (serverEntry.isEncrypted && serverEntry.isDirectory) {
        _discoveryPhase->_encryptedFoldersOnServer.insert(path._journalPath);
        _discoveryPhase->_encryptedFoldersOnServer.insert(path._localPath);
    }
    item->setDetail(&SyncFileItem::Details::_e2eMangledName, QString());
    if (item->isEncrypted() && !serverEntry.e2eeMangledName.isEmpty()) {
        const QString remoteRoot = _discoveryPhase->_remoteRoot;
        const qsizetype n = remoteRoot.startsWith(QLatin1Char('/')) ? remoteRoot.size() - 1 : remoteRoot.size();
        item->editDetails()._e2eMangledName = serverEntry.e2eeMangledName.mid(n);
    }
    item->_locked = serverEntry.lockStatus;
    item->setDetail(&SyncFileItem::Details::_lockOwnerDisplayName, serverEntry.lockOwnerDisplayName);
    item->setDetail(&SyncFileItem::Details::_lockOwnerId, serverEntry.lockOwnerId);
    item->setDetail(&SyncFileItem::Details::_lockOwnerType, serverEntry.lockOwnerType);
    item->setDetail(&SyncFileItem::Details::_lockEditorApp, serverEntry.lockEditorApp);
    item->setDetail(&SyncFileItem::Details::_lockTime, serverEntry.lockTime);
    item->setDetail(&SyncFileItem::Details::_lockTimeout, serverEntry.lockTimeout);
    item->setDetail(&SyncFileItem::Details::_lockToken, serverEntry.lockToken);
    if (encryptionFlagLost(serverEntry, dbEntry, _isInsideEncryptedTree || (_dirItem && _dirItem->isEncrypted()))) {
        _foldersWithLostFlag.insert(path._journalPath);
    }
    item->_isLivePhoto = serverEntry.isLivePhoto;
    item->setDetail(&SyncFileItem::Details::_livePhotoFile, serverEntry.livePhotoFile);
    item->setDetail(&SyncFileItem::Details::_folderQuota, serverEntry.folderQuota);

    if (serverEntry.size == -1 || serverEntry.remotePerm.isNull() || serverEntry.etag.isEmpty() || serverEntry.fileId.isEmpty()) {
        qCWarning(lcDiscovery) << "The response provided by the server is missing data:"
                               << "- serverEntry.name:" << serverEntry.name << "- serverEntry.size:" << serverEntry.size
                               << "- serverEntry.remotePerm:" << serverEntry.remotePerm.toString()
                               << "- serverEntry.etag:" << serverEntry.etag << "- serverEntry.fileId:" << serverEntry.fileId;
        item->_instruction = LODIX_INSTRUCTION_ERROR;
        _hasIgnoredChild = true;
        // Which data is missing says what kind of server this is.
        QStringList missing;
        if (serverEntry.size == -1) {
            missing << tr("no size");
        }
        if (serverEntry.remotePerm.isNull()) {
            missing << tr("no permissions");
        }
        if (serverEntry.etag.isEmpty()) {
            missing << tr("no ETag");
        }
        if (serverEntry.fileId.isEmpty()) {
            missing << tr("no file id");
        }
        item->editDetails()._errorString = (serverEntry.isDirectory ? tr("Folder is not accessible on the server: its listing has %1.", "server error")
                                                      : tr("File is not accessible on the server: its listing has %1.", "server error"))
                                 .arg(missing.join(QStringLiteral(", ")));
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (serverEntry.lockStatus == SyncFileItemEnums::LockStatus::LockedItem && serverEntry.lockTimeout > 0) {
        const auto expiry = QDateTime::fromSecsSinceEpoch(serverEntry.lockTime + serverEntry.lockTimeout);
        const qint64 seconds = QDateTime::currentDateTime().secsTo(expiry);
        const qint64 wait = std::max<qint64>(seconds + 1, 5);
        _discoveryPhase->_followUpSyncRequested = true;
        _discoveryPhase->_filesToScheduleSync.insert(path._journalPath, wait);
    } else if (serverEntry.lockStatus == SyncFileItemEnums::LockStatus::UnlockedItem && dbEntry._lockstate._locked) {
        _discoveryPhase->_filesToUnscheduleSync.append(path._journalPath);
    }

    if (dbEntry.isValid()) {
        qint64 sizeOnServer = serverEntry.size;
        bool metaDataSizeNeedsUpdateForE2eeFilePlaceholder = false;
        if (dbEntry.isVirtualFile() && !dbEntry.e2eMangledName().isEmpty() && serverEntry.size >= e2eeSizeDifference) {
            sizeOnServer = serverEntry.size - e2eeSizeDifference;
            metaDataSizeNeedsUpdateForE2eeFilePlaceholder = dbEntry._fileSize == serverEntry.size;
        }

        if (serverEntry.isDirectory) {
            _discoveryPhase->checkSelectiveSyncExistingFolder(path._serverPath);
        }

        QueryMode childServerQueryMode = _serverQueryMode;
        if (serverEntry.isDirectory != dbEntry.isDirectory()) {
            item->_instruction = LODIX_INSTRUCTION_TYPE_CHANGE;
            item->_direction = SyncFileItem::Down;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
        } else if ((dbEntry._type == ItemTypeVirtualFileDownload || localEntry.type == ItemTypeVirtualFileDownload)
            && (localEntry.isValid() || _localQueryMode == ParentNotChanged)) {
            item->_direction = SyncFileItem::Down;
            item->_instruction = LODIX_INSTRUCTION_SYNC;
            item->_type = ItemTypeVirtualFileDownload;
            // The download brings the server's file as it is now: its size is what the
            // answer must carry, whatever the journal held.
            item->_size = sizeOnServer;
        } else if (!serverEntry.remotePerm.isNull() && !serverEntry.remotePerm.hasPermission(RemotePermissions::Read)) {
            item->_instruction = LODIX_INSTRUCTION_REMOVE;
            item->_direction = SyncFileItem::Down;
        } else if (dbEntry._etag != serverEntry.etag || folderEncryptedSinceRecorded(serverEntry, dbEntry)) {
            // A folder recorded plain that the server lists as encrypted is taken as changed even
            // under the ETag it was recorded with (a server may keep the flag as metadata only):
            // its record learns the encryption and its content is listed, else what is made here
            // in it would go up in the clear, and what is in it would be asked for by clear names.
            item->_direction = SyncFileItem::Down;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
            if (serverEntry.isDirectory) {
                item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            } else if (!localEntry.isValid() && _localQueryMode != ParentNotChanged) {
                item->_instruction = LODIX_INSTRUCTION_NEW;
                // Gone here with its folder, which comes back for this change: the file comes
                // back as its pin asks now (in full, or as a placeholder), not as it was, for
                // the next run to download or to make online only.
                if (dbEntry._type == ItemTypeVirtualFileDownload) {
                    item->_type = ItemTypeVirtualFileDownload;
                } else if (dbEntry._type == ItemTypeVirtualFileDehydration) {
                    item->_type = ItemTypeVirtualFile;
                }
            } else {
                item->_instruction = LODIX_INSTRUCTION_SYNC;
                qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: File" << item->_file << "if (dbEntry._etag != serverEntry.etag)"
                                     << "dbEntry._etag:" << dbEntry._etag << "serverEntry.etag:" << serverEntry.etag
                                     << "serverEntry.isDirectory:" << serverEntry.isDirectory
                                     << "dbEntry.isDirectory:" << dbEntry.isDirectory();
            }
        } else if (dbEntry._modtime != serverEntry.modtime && localEntry.size == serverEntry.size
            && dbEntry._fileSize == serverEntry.size && dbEntry._etag == serverEntry.etag) {
            item->_direction = SyncFileItem::Down;
            item->_modtime = serverEntry.modtime;
            item->_size = sizeOnServer;
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        } else if (dbEntry._remotePerm == serverEntry.remotePerm && dbEntry._fileId == serverEntry.fileId
            && !metaDataSizeNeedsUpdateForE2eeFilePlaceholder && !serverEntry.isDirectory && lockChanged(dbEntry, serverEntry)) {
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        } else if (dbEntry._remotePerm == serverEntry.remotePerm && dbEntry._fileId == serverEntry.fileId
            && !metaDataSizeNeedsUpdateForE2eeFilePlaceholder) {
            // Unchanged: decide how a subdirectory's server side is obtained.
            if (!serverEntry.isDirectory || folderIsRecorded()) {
                childServerQueryMode = ParentNotChanged;
            }
            if (vfsMode() != Vfs::Off && dbEntry.isDirectory() && dbEntry.isE2eEncrypted()) {
                qint64 sum = 0;
                const bool listed = _discoveryPhase->_journal->listFilesInPath(dbEntry._path, [&](const SyncJournalFileRecord &rec) {
                    if (rec.isFile()) {
                        sum = Utility::saturatingAdd(sum, Utility::saturatingAdd(rec._fileSize, e2eeSizeDifference));
                    } else if (rec.isVirtualFile()) {
                        sum = Utility::saturatingAdd(sum, rec._fileSize);
                    }
                });
                if (listed && sum != 0 && sum == serverEntry.folderSize) {
                    qCInfo(lcDiscovery) << "Migration of E2EE folder " << dbEntry.path()
                                        << " from older version to the one, supporting the implicit VFS hydration.";
                    childServerQueryMode = NormalQuery;
                }
            }
        } else {
            if (metaDataSizeNeedsUpdateForE2eeFilePlaceholder) {
                qCDebug(lcDiscovery) << "Migrating the E2EE VFS placeholder " << dbEntry.path() << " from older version. The old size is "
                                     << item->_size << ". The new size is " << sizeOnServer;
                item->_size = sizeOnServer;
            }
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        }
        processFileAnalyzeLocalInfo(item, std::move(path), localEntry, serverEntry, dbEntry, childServerQueryMode);
        return;
    }

    // Not in the journal: new on the server.
    if (checkNewDeleteConflict(item, path)) {
        return;
    }
    item->_instruction = LODIX_INSTRUCTION_NEW;
    item->_direction = SyncFileItem::Down;
    item->_modtime = serverEntry.modtime;
    item->_size = serverEntry.size;

    if (ignoreForRecordedCaseClash(item)) {
        return;
    }

    if (_isInsideEncryptedTree && !item->isDirectory() && !item->isEncrypted()) {
        qCWarning(lcDiscovery) << "remote file inside an encrypted folder" << item->_file << "serverEntry.isValid()" << "true"
                               << "_isInsideEncryptedTree" << "true" << "item->isDirectory()" << "false" << "item->isEncrypted()"
                               << "false";
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        // Its key is in no metadata this device can read (what wrote it was rolled back or
        // never finished, or another program put it there): said once per run, so that the
        // user sees why the folder's files do not all arrive. Nothing removes it.
        item->_status = SyncFileItem::FileIgnored;
        item->editDetails()._errorString = unreadableEncryptedObjectMessage();
        if (_dirItem) {
            // Nor does the folder's removal here: its record says it holds what is not ours.
            _dirItem->_ignoredChildrenRemote = 1;
        }
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (!serverEntry.remotePerm.isNull() && !serverEntry.remotePerm.hasPermission(RemotePermissions::Read)) {
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        emit _discoveryPhase->itemDiscovered(item);
        return;
    }

    if (localEntry.isValid()) {
        postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
        return;
    }

    // Server-side move: a journal record with the same file id elsewhere.
    bool done = false;
    bool async = false;
    auto renameCandidate = [&](const SyncJournalFileRecord &base) {
        if (done || !base.isValid()) {
            return;
        }
        if (base._type == ItemTypeVirtualFileDownload) {
            item->_type = ItemTypeVirtualFileDownload;
            done = true;
            return;
        }
        if (base._type == ItemTypeVirtualFileDehydration) {
            done = true;
            return;
        }
        if (base.isDirectory() != item->isDirectory()) {
            qCInfo(lcDiscovery) << "file types different, not a rename";
            done = true;
            return;
        }
        if (!serverEntry.isDirectory && (base._modtime != serverEntry.modtime || base._fileSize != serverEntry.size)) {
            qCInfo(lcDiscovery) << "file metadata different, forcing a download of the new file";
            done = true;
            return;
        }
        const QString originalPath = base.path();
        if (_discoveryPhase->isRenameSource(originalPath)) {
            qCInfo(lcDiscovery) << "folder already has a rename entry, skipping";
            return;
        }
        if (!base.e2eMangledName().isEmpty()) {
            qCWarning(lcDiscovery) << "Encrypted file can not rename";
            done = true;
            return;
        }
        const QString adjustedOriginalPath = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Up);
        if (!base.isDirectory()) {
            lodix_file_stat_s buf;
            if (lodix_vio_local_stat(_discoveryPhase->_localRoot + adjustedOriginalPath, &buf) != 0) {
                qCInfo(lcDiscovery) << "Local file does not exist anymore." << adjustedOriginalPath;
                return;
            }
            if (buf.modtime != base._modtime || buf.size != base._fileSize) {
                qCInfo(lcDiscovery) << "File has changed locally, not a rename." << originalPath;
                return;
            }
        } else if (!QFileInfo(_discoveryPhase->_localRoot + adjustedOriginalPath).isDir()) {
            qCInfo(lcDiscovery) << "Local directory does not exist anymore." << adjustedOriginalPath;
            return;
        }

        if (_discoveryPhase->comesBackOnTheServer(originalPath)) {
            // Its removal was already turned into its return, with the change made below it here:
            // the folder at the new place arrives as a new one, its unchanged files move there.
            qCInfo(lcDiscovery) << "Not a move: the folder comes back on the server with a change made here" << originalPath;
            done = true;
            return;
        }
        if (base.isVirtualFile()) {
            item->_type = ItemTypeVirtualFile;
        }
        const bool wasDeletedOnServer = _discoveryPhase->findAndCancelDeletedJob(originalPath).first;

        auto postProcessRename = [this, item, base, originalPath](PathTuple &p) {
            const QString adjusted = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Up);
            _discoveryPhase->_serverRenames[originalPath] = p._targetPath;
            item->_modtime = base._modtime;
            item->_inode = base._inode;
            item->_instruction = LODIX_INSTRUCTION_RENAME;
            item->_direction = SyncFileItem::Down;
            item->setDetail(&SyncFileItem::Details::_renameTarget, p._targetPath);
            item->_file = adjusted;
            item->_journalPath = originalPath;
            p._journalPath = originalPath;
            p._localPath = adjusted;
            qCInfo(lcDiscovery) << "Rename detected (down) " << item->_file << " -> " << item->details()._renameTarget;
            // Until the move is carried out here the file's record stays at its old place: the
            // folders above that place must not take the server's fresh ETags in this run, or
            // a run that ends before the move never lists them again and the file stays here
            // as synced, though the server no longer has it there.
            scheduleForRemoteDiscovery(originalPath);
        };

        if (wasDeletedOnServer) {
            postProcessRename(path);
            done = true;
            return;
        }

        // The old path must really be gone on the server: asked for where the server has it now,
        // under the new names of the folders above that it renamed in this run. Under their old
        // names it is gone with them, also when another file took its name there; the download
        // of that file would replace this one here before the move carried it off.
        _pendingListings++;
        const QString originalServerPath = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
        auto *job = new RequestEtagJob(_discoveryPhase->_account, _discoveryPhase->_remoteRoot + originalServerPath, this);
        connect(job, &RequestEtagJob::finishedWithResult, this,
            [this, originalPath, item, path, localEntry, serverEntry, dbEntry, postProcessRename](const HttpResult<QByteArray> &etag) mutable {
                _pendingListings--;
                scheduleMoreJobs();
                if (etag || etag.error().code != 404 || _discoveryPhase->isRenameSource(originalPath)
                    || _discoveryPhase->comesBackOnTheServer(originalPath)) {
                    qCInfo(lcDiscovery) << "Can't rename, the old path still exists or cannot be checked:" << originalPath;
                    postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
                    return;
                }
                _discoveryPhase->findAndCancelDeletedJob(originalPath);
                postProcessRename(path);
                // A change on the server like any other: a folder deleted here that it moved
                // into comes back (removing it there would take what was moved along).
                _hasModifiedChild = true;
                processFileFinalize(item, path, item->isDirectory(), NormalQuery, _serverQueryMode);
            });
        job->start();
        done = true;
        async = true;
    };
    if (!_discoveryPhase->_journal->getFileRecordsByFileId(serverEntry.fileId, renameCandidate)) {
        reportJournalError();
        return;
    }
    if (async) {
        return;
    }
    if (item->_instruction != LODIX_INSTRUCTION_NEW) {
        processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
        return;
    }
    postProcessServerNew(item, path, localEntry, serverEntry, dbEntry);
}

void ProcessDirectoryJob::postProcessServerNew(const SyncFileItemPtr &item, PathTuple &path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    if (item->isDirectory()) {
        if (!localEntry.isValid() && vfsMode() == Vfs::WindowsCfApi && _pinState != PinState::AlwaysLocal
            && !FileSystem::isExcludeFile(item->_file) && !item->isEncrypted()) {
            item->_type = ItemTypeVirtualDirectory;
        }
        _pendingListings++;
        _discoveryPhase->checkSelectiveSyncNewFolder(path._serverPath, serverEntry.remotePerm,
            [this, item, path, localEntry, serverEntry, dbEntry](bool result) {
                _pendingListings--;
                if (!result) {
                    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
                }
                scheduleMoreJobs();
            });
        return;
    }
    if (!localEntry.isValid() && vfsMode() != Vfs::Off && _pinState != PinState::AlwaysLocal
        && !FileSystem::isExcludeFile(item->_file)) {
        if (item->_type == ItemTypeFile) {
            item->_type = ItemTypeVirtualFile;
        }
        if (usesSuffixPlaceholders()) {
            addVirtualFileSuffix(path._journalPath);
        }
    }
    if (vfsMode() != Vfs::Off && !item->details()._e2eMangledName.isEmpty()) {
        item->_size = serverEntry.size - e2eeSizeDifference;
    }
    processFileAnalyzeLocalInfo(item, path, localEntry, serverEntry, dbEntry, _serverQueryMode);
}

}
