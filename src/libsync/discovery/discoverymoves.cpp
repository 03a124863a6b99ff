// Moves made here: an entry new here that the journal knows by its inode is
// the recorded one moved (when the server allows the move and still has the
// source), and the sources of moves that cannot reach the server stay there
// and come back here.
#include "libsync/discovery/discovery.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/config/filesystem.h"
#include "libsync/network/networkjobs.h"
#include "lodix/vio/lodix_vio_local_win.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

#include <algorithm>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

// ---------------------------------------------------------------------------
// Local moves

bool ProcessDirectoryJob::isRenameInSameFolder(const QString &sourcePath) const
{
    const QString &dir = _dirPaths._journalPath;
    return !dir.isEmpty() && sourcePath.startsWith(dir) && sourcePath.lastIndexOf(QLatin1Char('/')) == dir.size();
}

ProcessDirectoryJob::MovePermissions ProcessDirectoryJob::evaluateMovePermissions(RemotePermissions sourcePermissions,
    const QString &sourcePath, bool isDirectory) const
{
    RemotePermissions destPerms = _directoryPermissions;
    if (destPerms.isNull() && _dirItem) {
        destPerms = _dirItem->_remotePerm;
    }
    const bool isRename = isRenameInSameFolder(sourcePath);
    MovePermissions result;
    result.destinationNewOk = destPerms.isNull()
        || (isDirectory ? destPerms.hasPermission(RemotePermissions::AddSubfolder) : destPerms.hasPermission(RemotePermissions::AddFile));
    result.destinationOk = isRename || result.destinationNewOk;
    result.sourceOk = sourcePermissions.isNull()
        || sourcePermissions.hasPermission(isRename ? RemotePermissions::Rename : RemotePermissions::Move);
    return result;
}

void ProcessDirectoryJob::processLocalMove(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, QueryMode childServerQueryMode)
{
    SyncJournalFileRecord base;
    if (!recordOfInode(localEntry.inode, &base, &localEntry)) {
        reportJournalError();
        return;
    }
    const QString originalPath = base.path();

    auto moveCheck = [&]() -> bool {
        if (!base.isValid()) {
            qCInfo(lcDiscovery) << "Not a move, no item in db with inode" << localEntry.inode;
            return false;
        }
        if (base.isDirectory() != item->isDirectory()) {
            qCInfo(lcDiscovery) << "Not a move, types don't match" << base._type << item->_type << localEntry.type;
            return false;
        }
        // A placeholder keeps its one byte and its time when it is moved: a new file that
        // only got the old placeholder's inode back is no move of it. But a crash may keep a
        // placeholder's new time without its record's, or the reverse: a placeholder on the
        // record's inode at a name the server has nothing at is that placeholder moved, and
        // taken for anything else its file was deleted on the server. (A placeholder made for
        // another server file, on an inode a deleted one freed, stands where that file is.)
        const auto placeholderWithOtherTime = [&] {
            return localEntry.isVirtualFile && localEntry.size == 1 && !serverEntry.isValid() && vfs()
                && vfs()->isDehydratedPlaceholder(_discoveryPhase->_localRoot + path._localPath);
        };
        if (!localEntry.isDirectory && base.isVirtualFile() && usesSuffixPlaceholders()
            && (localEntry.size != 1 || (base._modtime != localEntry.modtime && !placeholderWithOtherTime()))) {
            qCInfo(lcDiscovery) << "Not a move, not the placeholder" << base.path() << "modtime:" << base._modtime << localEntry.modtime
                                << "size:" << localEntry.size;
            return false;
        }
        if (!localEntry.isDirectory && !base.isVirtualFile()
            && (base._modtime != localEntry.modtime || base._fileSize != localEntry.size)) {
            qCInfo(lcDiscovery) << "Not a move, mtime or size differs, "
                                << "modtime:" << base._modtime << localEntry.modtime << ", "
                                << "size:" << base._fileSize << localEntry.size;
            return false;
        }
        const bool caseOnlyRename = Utility::fsCasePreserving()
            && originalPath.compare(path._localPath, Qt::CaseInsensitive) == 0 && originalPath != path._localPath;
        if (!caseOnlyRename && QFileInfo::exists(_discoveryPhase->_localRoot + originalPath)
            && !placeholderMovedFromUnderNewFile(path, localEntry, base)) {
            qCInfo(lcDiscovery) << "Not a move, base file still exists at" << originalPath;
            return false;
        }
        if (!base._checksumHeader.isEmpty() && item->_type == ItemTypeFile && base._type == ItemTypeFile) {
            if (checksumLocalFile(base._checksumHeader, _discoveryPhase->_localRoot + path._localPath, item)) {
                qCInfo(lcDiscovery) << "checking checksum of potential rename " << path._journalPath << item->_checksumHeader
                                    << base._checksumHeader;
                if (item->_checksumHeader != base._checksumHeader) {
                    qCInfo(lcDiscovery) << "Not a move, checksums differ";
                    return false;
                }
            }
        }
        if (_discoveryPhase->isRenameSource(originalPath)) {
            qCInfo(lcDiscovery) << "Not a move, base path already renamed";
            return false;
        }
        if (_discoveryPhase->_replacedHere.contains(originalPath)) {
            qCInfo(lcDiscovery) << "Not a move, another file took the base file's place" << originalPath;
            return false;
        }
        return true;
    };

    // A folder moved here into a folder that the server meanwhile moved into it: on the
    // server the move would put the folder inside itself. The server's move stands; the
    // folder stays on the server where it is and comes back here, what was moved here is
    // uploaded as new.
    const auto movedIntoItself = [&]() {
        if (!base.isValid() || !base.isDirectory()) {
            return false;
        }
        const QString serverSource = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
        return path._targetPath.startsWith(serverSource + QLatin1Char('/'));
    };
    if (movedIntoItself() && moveCheck()) {
        qCInfo(lcDiscovery) << "Not a move, the server moved the target into the source:" << originalPath << "->" << path._targetPath;
        resolveStrayVirtualFile(item, path, localEntry);
        finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);
        // Removals below the old place found already go too: a placeholder there stands for a
        // file the copy here cannot bring back.
        keepSourceOfMoveOnServer(localEntry.inode, false, &localEntry);
        return;
    }

    const bool isMove = moveCheck();
    const bool isE2eeMove = isMove && (base.isE2eEncrypted() || _isInsideEncryptedTree);
    auto *v = vfs();
    const bool isCfApiOnlineOnly = v && v->mode() == Vfs::WindowsCfApi
        && (localEntry.isDirectory || v->isDehydratedPlaceholder(_discoveryPhase->_localRoot + path._localPath));
    const bool isE2eeOnlineOnlyMove = isE2eeMove && isCfApiOnlineOnly;

    if (isE2eeMove) {
        qCDebug(lcDiscovery) << "requesting permanent deletion for" << originalPath;
        _discoveryPhase->_permanentDeletePaths.insert(originalPath);
    }
    if (isE2eeOnlineOnlyMove) {
        item->_instruction = LODIX_INSTRUCTION_NEW;
        item->_direction = SyncFileItem::Down;
        item->_isRestoration = true;
        item->editDetails()._errorString = tr("Moved to invalid target, restoring");
    }

    auto applyMove = [this, item, base, originalPath, localInode = localEntry.inode](PathTuple &p) {
        const QString adjustedOriginalPath = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
        // Seen before in the folder it is in, taken then for deleted on the server: that folder
        // was moved there, and the entry moves with it (removed here, it would be lost).
        const auto removedHere = _discoveryPhase->_localRemovalsInDeletedServerFolders.take(localInode);
        if (removedHere && removedHere != item && removedHere->_instruction == LODIX_INSTRUCTION_REMOVE
            && removedHere->_direction == SyncFileItem::Down) {
            qCInfo(lcDiscovery) << "Not removed here after all: moved with a folder the server moved" << removedHere->_file;
            removedHere->_instruction = LODIX_INSTRUCTION_NONE;
        }
        _discoveryPhase->_localRenames[originalPath] = p._targetPath;
        item->setDetail(&SyncFileItem::Details::_renameTarget, p._targetPath);
        p._serverPath = adjustedOriginalPath;
        item->_file = p._serverPath;
        p._journalPath = originalPath;
        item->_journalPath = p._journalPath;
        item->_modtime = base._modtime;
        item->_inode = base._inode;
        item->_fileId = base._fileId;
        item->_remotePerm = base._remotePerm;
        item->_isShared = base._isShared;
        item->_sharedByMe = base._sharedByMe;
        item->_lastShareStateFetchedTimestamp = base._lastShareStateFetchedTimestamp;
        item->_etag = base._etag;
        item->_type = base._type;
        if (base.isVirtualFile()) {
            // A placeholder's one byte says nothing of the file it stands for: its record keeps
            // the server file's size and checksum, also where the old record is gone by the time
            // the move is done (a file made at the old name took it over).
            item->_size = base._fileSize;
            item->_checksumHeader = base._checksumHeader;
        }
        item->_instruction = LODIX_INSTRUCTION_RENAME;
        item->_direction = SyncFileItem::Up;
        if (item->_type == ItemTypeVirtualFileDownload) {
            item->_type = ItemTypeVirtualFile;
        }
        if (item->_type == ItemTypeVirtualFileDehydration) {
            qCInfo(lcDiscovery) << "Changing item type from virtual to normal file" << item->_file;
            item->_type = ItemTypeFile;
        }
        qCInfo(lcDiscovery) << "Rename detected (up) " << item->_file << " -> " << item->details()._renameTarget;
    };

    if (isMove && (!isE2eeMove || isE2eeOnlineOnlyMove)) {
        const bool serverHasMountRootProperty = _discoveryPhase->_account && _discoveryPhase->_account->serverHasMountRootProperty();
        const bool isExternalStorage = base._remotePerm.hasPermission(RemotePermissions::Mounted) && base.isDirectory();
        const auto movePerms = evaluateMovePermissions(base._remotePerm, originalPath, item->isDirectory());

        if (movePerms.sourceOk && movePerms.destinationOk && !(serverHasMountRootProperty && isExternalStorage)
            && !isE2eeOnlineOnlyMove) {
            const auto [wasDeletedOnClient, oldEtag] = _discoveryPhase->findAndCancelDeletedJob(originalPath);
            if (wasDeletedOnClient) {
                childServerQueryMode = oldEtag == base._etag ? ParentNotChanged : NormalQuery;
                applyMove(path);
                finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);
                return;
            }

            // The removal of the source was not seen yet: ask the server
            // whether the source is still there as the journal knows it.
            _pendingListings++;
            QString serverOriginalPath = _discoveryPhase->_remoteRoot + _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
            if (base.isVirtualFile() && usesSuffixPlaceholders()) {
                chopVirtualFileSuffix(serverOriginalPath);
            }
            auto *job = new RequestEtagJob(_discoveryPhase->_account, serverOriginalPath, this);
            connect(job, &RequestEtagJob::finishedWithResult, this,
                [this, item, base, originalPath, path, localEntry, childServerQueryMode, applyMove](
                    const HttpResult<QByteArray> &etag) mutable {
                    // Another file may have taken the base file's place here meanwhile (in a
                    // folder moved here, looked at while the server was asked): its change goes
                    // up to the base file, which then cannot move as well.
                    if (!etag || (*etag != base._etag && !item->isDirectory()) || _discoveryPhase->isRenameSource(originalPath)
                        || (!item->isDirectory() && _discoveryPhase->_replacedHere.contains(originalPath))
                        || (isAnyParentBeingRestored(originalPath) && !isRenameInSameFolder(originalPath))) {
                        qCInfo(lcDiscovery) << "Can't rename because the etag has changed or the directory is gone or we are "
                                               "restoring one of the file's parents."
                                            << originalPath;
                        if ((base.isVirtualFile() || base.isDirectory()) && vfsMode() != Vfs::Off) {
                            // The placeholder at the new name goes; the file it stood for is on
                            // the server alone, so its old place is no deletion of the user's.
                            // So for a folder that goes up as a new one: its placeholders go.
                            // (In every mode with placeholders: a Cloud Files one is as empty.)
                            keepSourceOfMoveOnServer(localEntry.inode, true, &localEntry);
                        }
                        resolveStrayVirtualFile(item, path, localEntry);
                    } else {
                        _discoveryPhase->findAndCancelDeletedJob(originalPath);
                        applyMove(path);
                        childServerQueryMode = *etag == base._etag ? ParentNotChanged : NormalQuery;
                        // A folder whose content was scheduled to be listed again while the
                        // server was asked (an entry below it brought back from the server): its
                        // records no longer tell all it holds there.
                        SyncJournalFileRecord now;
                        if (childServerQueryMode == ParentNotChanged && item->isDirectory()
                            && _discoveryPhase->_journal->getFileRecord(originalPath, &now) && now.isValid()
                            && now._etag != base._etag) {
                            childServerQueryMode = NormalQuery;
                        }
                    }
                    processFileFinalize(item, path, item->isDirectory(), NormalQuery, childServerQueryMode);
                    _pendingListings--;
                    scheduleMoreJobs();
                });
            job->start();
            return;
        }

        qCInfo(lcDiscovery) << "Move without permission to rename base file, "
                            << "source:" << movePerms.sourceOk << ", target:" << movePerms.destinationOk
                            << ", targetNew:" << movePerms.destinationNewOk << ", isExternalStorage:" << isExternalStorage
                            << ", serverHasMountRootProperty:" << serverHasMountRootProperty
                            << ", base._remotePerm:" << base._remotePerm.toString() << ", base.path():" << originalPath;
        resolveStrayVirtualFile(item, path, localEntry);
        finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);

        if (!movePerms.destinationNewOk || isExternalStorage || isE2eeOnlineOnlyMove) {
            // The source must stay on the server.
            if (_discoveryPhase->findAndCancelDeletedJob(originalPath).first) {
                qCInfo(lcDiscovery) << "Undid remove instruction on source" << originalPath;
                bringBackSourceFromServer(originalPath);
            } else {
                qCInfo(lcDiscovery) << "Preventing future remove on source" << originalPath;
                _discoveryPhase->_refusedDeletions.insert(originalPath + QLatin1Char('/'), true);
            }
        }
        return;
    }

    if (base.isE2eEncrypted()) {
        item->_e2eEncryptionStatus = EncryptionStatusEnums::itemStatusFromJournalStatus(base._e2eEncryptionStatus);
        if (_discoveryPhase->_account) {
            item->_e2eEncryptionServerCapability =
                EncryptionStatusEnums::itemStatusFromApiVersion(_discoveryPhase->_account->capabilities().clientSideEncryptionVersion());
        }
        if (item->_e2eEncryptionStatus != item->_e2eEncryptionServerCapability) {
            item->_e2eEncryptionStatus = item->_e2eEncryptionServerCapability;
        }
    }
    if (!base.isValid()) {
        // Several placeholders of its time lost their places, their records without an inode:
        // which one was moved here is not known. None goes on the server; they come back here.
        const auto sources = placeholderRecordsWithoutInode(localEntry);
        if (sources.size() > 1) {
            for (const auto &source : sources) {
                qCInfo(lcDiscovery) << "Placeholder" << path._localPath << "may have been moved from" << source.path();
                keepSourceOnServer(source, true);
            }
        }
    }
    if (!isMove && base.isVirtualFile() && localEntry.isVirtualFile && base._modtime == localEntry.modtime
        && _discoveryPhase->_placeholdersLeftForNextRun.contains(base.path())) {
        // The placeholder left for the next run, found here: moved during this run. Wiped as a
        // stray one, it left its record without a placeholder, and the next run deleted its file
        // on the server. It stays for that run, which sees both places and the move (ignored,
        // not unchanged: it has no record for its folder's move to carry).
        qCInfo(lcDiscovery) << "Placeholder moved during the run from" << base.path() << "left for the next run too:" << path._localPath;
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        _discoveryPhase->_followUpSyncRequested = true;
    } else if (!isMove && base.isVirtualFile() && localEntry.isVirtualFile && _discoveryPhase->isRenameSource(base.path())) {
        // The placeholder whose record a move of this run carries, met a second time: its folder
        // above was listed at its old place and, moved on the server meanwhile, at its new one.
        // It is no stray one: wiped, nothing here stood for the server's file any more, and the
        // next run took its record for deleted here and deleted the file on the server. Left be,
        // the next run sees one place.
        qCInfo(lcDiscovery) << "Placeholder met again whose record is moved in this run from" << base.path() << "left be:"
                            << path._localPath;
        item->_instruction = LODIX_INSTRUCTION_IGNORE;
        _discoveryPhase->_followUpSyncRequested = true;
    } else {
        resolveStrayVirtualFile(item, path, localEntry);
    }
    finishLocalAnalysis(item, path, localEntry, serverEntry, dbEntry, childServerQueryMode);
}

// A Cloud Files placeholder moved away, and a new file made at its old name by then: the new
// file is another one (another inode, no placeholder), and the placeholder that kept the
// record's inode and time stands for the server's file at its new name. Taken for no move, the
// placeholder was wiped as a stray one and the new file went up over the server's file, whose
// content nothing here held. (A file in full moved so is no move either, as in the classic
// mode: it goes up as new, its content being here.) The new file waits for the next run
// (DiscoveryPhase::settleFilesMovedOntoPlaceholders), which finds the old name free there.
bool ProcessDirectoryJob::placeholderMovedFromUnderNewFile(const PathTuple &path, const LocalInfo &localEntry,
    const SyncJournalFileRecord &base) const
{
    auto *v = vfs();
    if (!v || v->mode() != Vfs::WindowsCfApi || localEntry.isDirectory || !localEntry.isVirtualFile || !base.isVirtualFile()
        || base._inode == 0 || base._inode != localEntry.inode || base._modtime != localEntry.modtime) {
        return false;
    }
    const auto &root = _discoveryPhase->_localRoot;
    const QString oldPlace = root + base.path();
    quint64 inodeThere = 0;
    if (!v->isDehydratedPlaceholder(root + path._localPath) || !QFileInfo(oldPlace).isFile() || v->isDehydratedPlaceholder(oldPlace)
        || !FileSystem::getInode(oldPlace, &inodeThere) || inodeThere == 0 || inodeThere == base._inode) {
        return false;
    }
    qCInfo(lcDiscovery) << "Placeholder moved from" << base.path() << "to" << path._localPath << "; a new file took its old name";
    return true;
}

// ---------------------------------------------------------------------------
// The records entries were moved from, and sources kept on the server

void ProcessDirectoryJob::keepSourcesOfMovesBelowOnServer(const QString &localFolder, QStringList &keptSources) const
{
    auto *dh = lodix_vio_local_opendir(_discoveryPhase->_localRoot + localFolder);
    if (!dh) {
        qCWarning(lcDiscovery) << "Could not look below a folder that goes to the trash" << localFolder << errno;
        return;
    }
    const auto keptAlready = [&keptSources](const QString &path) {
        return std::any_of(keptSources.cbegin(), keptSources.cend(),
            [&path](const QString &kept) { return path.startsWith(kept) && path.size() > kept.size() && path.at(kept.size()) == QLatin1Char('/'); });
    };
    QStringList folders;
    while (const auto dirent = lodix_vio_local_readdir(dh, vfs())) {
        const LocalInfo entry = LocalInfo::fromStat(QString::fromUtf8(dirent->path), *dirent);
        SyncJournalFileRecord source;
        if (entry.inode != 0 && recordOfInode(entry.inode, &source, &entry) && source.isValid() && !keptAlready(source.path())) {
            keepSourceOfMoveOnServer(entry.inode, false, &entry);
            if (entry.isDirectory) {
                keptSources.append(source.path());
            }
        }
        if (entry.isDirectory) {
            folders.append(localFolder + QLatin1Char('/') + entry.name);
        }
    }
    lodix_vio_local_closedir(dh);
    for (const auto &folder : std::as_const(folders)) {
        keepSourcesOfMovesBelowOnServer(folder, keptSources);
    }
}

// A placeholder moved here onto a name where the server has a file of its own (new there,
// or come with a folder the server moved) becomes that file's placeholder: the move cannot
// reach the server. The file it stood for is on the server alone, so its old place is no
// deletion of the user's: it stays there and its placeholder comes back here.
void ProcessDirectoryJob::keepSourceOfPlaceholderMovedOntoServerFile(const LocalInfo &localEntry) const
{
    SyncJournalFileRecord base;
    if (vfsMode() == Vfs::Off || localEntry.inode == 0 || !recordOfInode(localEntry.inode, &base, &localEntry) || !base.isValid()
        || !base.isVirtualFile() || base._modtime != localEntry.modtime) {
        return;
    }
    // The move is refused for good: where the old place is not taken for deleted in this run (a
    // folder changed during the run leaves it for the next), its record would stay, and the next
    // run would take it for deleted here.
    keepSourceOfMoveOnServer(localEntry.inode, true, &localEntry);
}

// The server has a folder of its own at the name a folder was moved to here: the move cannot
// reach the server, and the folder here is taken for the server's (both made anew at one name).
// What the moved folder holds here is found below it and moves on its own. A folder never filled
// holds nothing here: its content is on the server alone, at the old place, and taken for
// removed there it went (held back as a move not yet seen, it waited in every run after, never
// removed nor back here). It stays there and comes back here.
void ProcessDirectoryJob::keepSourceOfFolderMovedOntoServerFolder(const LocalInfo &localEntry, const QString &journalPath) const
{
    SyncJournalFileRecord base;
    if (vfsMode() == Vfs::Off || localEntry.inode == 0 || !recordOfInode(localEntry.inode, &base, &localEntry) || !base.isValid()
        || base._type != ItemTypeVirtualDirectory || base.path() == journalPath) {
        return;
    }
    qCInfo(lcDiscovery) << "Folder never filled moved from" << base.path() << "onto the name of a folder on the server" << journalPath;
    keepSourceOnServer(base, true);
}

// A file moved here (its old place is empty) onto the name of a placeholder deleted here, its
// deletion not yet synced, while the server kept that file as it was: the user replaced the
// file with this one, as with any file. (Taken for a file made beside the placeholder, it
// became a conflict copy that stays here only, and its old place was deleted on the server.)
bool ProcessDirectoryJob::fileMovedOntoPlaceholderDeletedHere(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry) const
{
    if (!usesSuffixPlaceholders() || !dbEntry.isVirtualFile() || localEntry.isVirtualFile || localEntry.isDirectory
        || localEntry.inode == 0 || localEntry.inode == dbEntry._inode) {
        return false;
    }
    const auto &root = _discoveryPhase->_localRoot;
    if (QFileInfo::exists(root + dbEntry.path())) {
        return false; // the placeholder is still here beside it
    }
    SyncJournalFileRecord base;
    if (!recordOfInode(localEntry.inode, &base, &localEntry) || !base.isValid() || base.path() == dbEntry.path()
        || base.isDirectory() || base.isVirtualFile() || QFileInfo::exists(root + base.path())) {
        return false;
    }
    qCInfo(lcDiscovery) << "File moved from" << base.path() << "onto the name of a placeholder deleted here" << dbEntry.path();
    return true;
}

// In the Cloud Files mode a placeholder's record has the placeholder's name: a file of another
// inode at that name, not a placeholder, may have taken the name of a placeholder moved away
// (placeholderMovedFromUnderNewFile). Its upload is settled once the run knows.
bool ProcessDirectoryJob::newFileOnPlaceholderRecord(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry) const
{
    return vfsMode() == Vfs::WindowsCfApi && dbEntry.isVirtualFile() && !localEntry.isVirtualFile && !localEntry.isDirectory
        && localEntry.inode != 0 && dbEntry._inode != 0 && localEntry.inode != dbEntry._inode;
}

SyncJournalFileRecord ProcessDirectoryJob::folderMovedOntoRecordedFolder(const LocalInfo &localEntry,
    const SyncJournalFileRecord &dbEntry) const
{
    if (!localEntry.isValid() || !localEntry.isDirectory || !dbEntry.isValid() || !dbEntry.isDirectory()
        || localEntry.inode == 0 || dbEntry._inode == 0 || localEntry.inode == dbEntry._inode) {
        return {};
    }
    // The recorded folder beside it under another name (two folders swapped), or in a folder
    // that is itself another one now (swapped a level up): the moves are told apart as they
    // always were.
    for (const auto &sibling : _localEntries) {
        if (sibling.inode == dbEntry._inode) {
            return {};
        }
    }
    if (_dirItem && _dirItem->_inode != 0) {
        SyncJournalFileRecord folder;
        if (!_discoveryPhase->_journal->getFileRecord(_dirItem->_journalPath, &folder)
            || (folder.isValid() && folder._inode != 0 && folder._inode != _dirItem->_inode)) {
            return {};
        }
    }
    // (A folder made anew at the name has an inode no record names: it is taken for the
    // recorded one, as always.)
    SyncJournalFileRecord other;
    if (!recordOfInode(localEntry.inode, &other) || !other.isValid() || !other.isDirectory() || other.path() == dbEntry.path()
        || QFileInfo::exists(_discoveryPhase->_localRoot + other.path())) {
        return {};
    }
    return other;
}

// A file at the name of a placeholder deleted here, its deletion not yet synced, while the
// server deleted the file the placeholder stood for (alone or with a folder above it): no file
// there is in conflict with it. It is new data the server never had, as an edit is, and goes up;
// in a folder the server deleted, that folder comes back there with it. (Taken for a conflict,
// it waited for a download of a file the server no longer has, and kept the removal of its
// folder from ending, in every run after.)
bool ProcessDirectoryJob::fileOnPlaceholderGoneThere(const LocalInfo &localEntry, const SyncJournalFileRecord &dbEntry, bool noServerEntry) const
{
    if (!noServerEntry || !usesSuffixPlaceholders() || !dbEntry.isVirtualFile() || localEntry.isVirtualFile || localEntry.isDirectory) {
        return false;
    }
    if (QFileInfo::exists(_discoveryPhase->_localRoot + dbEntry.path())) {
        return false; // the placeholder is still here beside it
    }
    qCInfo(lcDiscovery) << "File at the name of a placeholder deleted here whose file the server deleted" << dbEntry.path();
    return true;
}

// The file system gives the inode of a file removed here to the next file made, also before a
// run has synced the removal (a run may make a placeholder meanwhile): two records then name the
// inode. An entry was moved from the one whose place here is empty and whose kind (and, for a
// file, time) it has; taken for the other, a moved placeholder was wiped as a stray one and its
// file deleted on the server.
bool ProcessDirectoryJob::recordOfInode(quint64 inode, SyncJournalFileRecord *base, const LocalInfo *entry) const
{
    QList<SyncJournalFileRecord> records;
    if (!_discoveryPhase->_journal->getFileRecordsByInode(inode, [&records](const SyncJournalFileRecord &r) { records.append(r); })) {
        return false;
    }
    *base = records.value(0);
    if (records.isEmpty() && entry) {
        *base = solePlaceholderRecordWithoutInode(*entry);
        return true;
    }
    if (records.size() < 2) {
        return true;
    }
    // A record left by a folder's move that stopped halfway names the inode too, under a folder
    // gone here: the entry was moved from a place whose folder is still here, where there is one.
    const auto &root = _discoveryPhase->_localRoot;
    const auto folderHere = [&root](const SyncJournalFileRecord &r) {
        const QString path = r.path();
        const auto slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 || QFileInfo(root + path.left(slash)).isDir();
    };
    for (const bool needFolderHere : {true, false}) {
        for (const auto &candidate : std::as_const(records)) {
            if (entry
                && (candidate.isDirectory() != entry->isDirectory || (!entry->isDirectory && candidate._modtime != entry->modtime))) {
                continue;
            }
            if (!QFileInfo::exists(root + candidate.path()) && (!needFolderHere || folderHere(candidate))) {
                qCInfo(lcDiscovery) << records.size() << "records of inode" << inode << "; the one moved from:" << candidate.path();
                *base = candidate;
                return true;
            }
        }
    }
    return true;
}

SyncJournalFileRecord ProcessDirectoryJob::solePlaceholderRecordWithoutInode(const LocalInfo &entry) const
{
    const auto sources = placeholderRecordsWithoutInode(entry);
    if (sources.size() != 1) {
        return {};
    }
    qCInfo(lcDiscovery) << "No record of inode" << entry.inode << "; the placeholder's record without one:" << sources.first().path();
    return sources.first();
}

// A run reads the inode of a placeholder it made once the placeholder is at its name: moved on
// in between, the placeholder left a record without an inode, and no inode leads to that record.
// The placeholder kept its time, the server file's: a record of that time whose place here is
// empty is one it may have been moved from. Taken for no move, the placeholder was wiped as a
// stray one and its file deleted on the server as deleted here.
QList<SyncJournalFileRecord> ProcessDirectoryJob::placeholderRecordsWithoutInode(const LocalInfo &entry) const
{
    QList<SyncJournalFileRecord> sources;
    if (!entry.isVirtualFile || entry.isDirectory || entry.inode == 0) {
        return sources;
    }
    auto *journal = _discoveryPhase->_journal;
    auto &known = _discoveryPhase->_placeholdersWithoutInode;
    if (!known) {
        // One look at the whole journal, in a run that meets such a placeholder only.
        known.emplace();
        const bool read = journal->getFilesBelowPath(QByteArray(), [&known](const SyncJournalFileRecord &rec) {
            if (rec._inode == 0 && rec.isVirtualFile()) {
                known->insert(rec._modtime, rec.path());
            }
        });
        if (!read) {
            qCWarning(lcDiscovery) << "Could not read the placeholder records without an inode";
        }
    }
    const QStringList paths = known->values(entry.modtime);
    for (const QString &path : paths) {
        SyncJournalFileRecord rec; // read again: this run may have changed it since
        if (journal->getFileRecord(path, &rec) && rec.isValid() && rec._inode == 0 && rec.isVirtualFile()
            && rec._modtime == entry.modtime && !QFileInfo::exists(_discoveryPhase->_localRoot + path)) {
            sources.append(rec);
        }
    }
    return sources;
}

void ProcessDirectoryJob::bringBackSourceFromServer(const QString &originalPath) const
{
    if (!_discoveryPhase->_journal->deleteFileRecord(originalPath, true)) {
        qCWarning(lcDiscovery) << "Failed to delete a file record from the local DB" << originalPath;
    }
    // What this run found below the old place is called off with it (the placeholders for
    // the server's new files too), yet the folders new there are made all the same: with the
    // server's ETag they would never be looked into again, and their files never show here.
    const QString prefix = originalPath + QLatin1Char('/');
    const auto &newFolders = _discoveryPhase->_newFoldersHere;
    for (auto it = newFolders.lowerBound(prefix); it != newFolders.end() && it.key().startsWith(prefix); ++it) {
        qCInfo(lcDiscovery) << "New folder below an old place that comes back; the next run lists it" << it.key();
        it.value()->_etag = "_invalid_";
    }
    scheduleForRemoteDiscovery(originalPath);
    _discoveryPhase->_followUpSyncRequested = true;
}

// An entry moved here into a folder the server deleted goes to the trash, not to the
// server. Its old place is then no deletion of the user's: the server keeps it, and it
// comes back here (a placeholder's content exists on the server alone).
void ProcessDirectoryJob::keepSourceOfMoveOnServer(quint64 localInode, bool moveRejected, const LocalInfo *localEntry) const
{
    SyncJournalFileRecord base;
    if (localInode == 0 || !recordOfInode(localInode, &base)) {
        return;
    }
    if (!base.isValid() && localEntry) {
        base = solePlaceholderRecordWithoutInode(*localEntry);
    }
    keepSourceOnServer(base, moveRejected);
    if (!localEntry || localEntry->isDirectory || !base.isValid()) {
        return;
    }
    // A folder's move stopped halfway leaves the records below its old name behind, the same
    // inode as those at the new name: the placeholder may stand for either one. The record taken
    // for its source may be the leftover, and the one of its file would then be taken for
    // deleted here and deleted on the server, the file's content with it. Each placeholder
    // record it can stand for stays on the server (a leftover whose file is gone there is
    // merely dropped).
    QList<SyncJournalFileRecord> others;
    const bool read = _discoveryPhase->_journal->getFileRecordsByInode(localInode, [&](const SyncJournalFileRecord &other) {
        if (other.path() != base.path() && other.isVirtualFile() && other._modtime == localEntry->modtime) {
            others.append(other);
        }
    });
    if (!read) {
        qCWarning(lcDiscovery) << "Could not read the records of inode" << localInode;
    }
    for (const auto &other : std::as_const(others)) {
        keepSourceOnServer(other, moveRejected);
    }
}

void ProcessDirectoryJob::keepSourceOnServer(const SyncJournalFileRecord &base, bool moveRejected) const
{
    if (!base.isValid() || QFileInfo::exists(_discoveryPhase->_localRoot + base.path())) {
        return;
    }
    const QString originalPath = base.path();
    qCInfo(lcDiscovery) << "Moved into a folder deleted on the server; keeping its source there" << originalPath;
    // A folder here may hold placeholders, whose content the server alone has.
    const bool mayHoldPlaceholders = base.isVirtualFile() || (base.isDirectory() && vfsMode() != Vfs::Off);
    // Removals below it that were found already go as well.
    QStringList below;
    const QString prefix = originalPath + QLatin1Char('/');
    for (auto it = _discoveryPhase->_deletedItemsByPath.lowerBound(prefix);
         it != _discoveryPhase->_deletedItemsByPath.end() && it.key().startsWith(prefix); ++it) {
        below.append(it.key());
    }
    for (const auto &path : std::as_const(below)) {
        _discoveryPhase->findAndCancelDeletedJob(path);
    }
    // Below a folder the server moved, the source is found (and its folder's ETag stored)
    // under the folder's new name.
    const QString serverPath = _discoveryPhase->mapRenamedPath(originalPath, SyncFileItem::Down);
    if (_discoveryPhase->findAndCancelDeletedJob(originalPath).first || !below.isEmpty()) {
        bringBackSourceFromServer(originalPath);
        // The folders above a placeholder's old place that were deleted here and found so already
        // stay on the server as well (removing one there would take its file along): they come
        // back here.
        if (mayHoldPlaceholders) {
            restoreDeletedFoldersAboveSource(originalPath);
        }
    } else {
        _discoveryPhase->_refusedDeletions.insert(originalPath + QLatin1Char('/'), true);
        _discoveryPhase->_refusedDeletions.insert(serverPath + QLatin1Char('/'), true);
        // A folder above a placeholder's old place deleted here may be taken as a whole, without
        // looking below it (the server changed nothing there): the placeholder's removal is then
        // never asked about, and the folder's removal there took its file along. Such folders
        // come back here, and the record goes so that the placeholder comes back into them.
        if ((mayHoldPlaceholders && restoreDeletedFoldersAboveSource(originalPath)) || moveRejected) {
            // The move was refused for good, and the old place was not looked at yet (or is not
            // in this run: its folder's listing failed). Its record goes as well, or a later run
            // would take it for deleted here and delete it there, with the files of the
            // placeholders that went here; without it, the entry there comes back.
            bringBackSourceFromServer(originalPath);
        } else {
            // The old place may also have been looked at before the entry left it (moved during
            // the run): no removal of it is found then, and its record, kept, made the next run
            // take it for deleted here and delete it there, with what only the server holds. The
            // record goes once the run is through, unless the entry turned out to be moved after
            // all (into a folder the server moved, found later).
            _discoveryPhase->_sourcesKeptOnServer.insert(originalPath);
        }
    }
}

}
