// Conflicts of an entry changed on both sides (an earlier upload of this
// client found on the server is none), new entries whose name clashed in case
// before, and entries new on one side below a folder deleted on the other.
#include "libsync/discovery/discovery.h"

#include "common/syncjournaldb.h"
#include "libsync/e2e/encryptionhelper.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcDiscovery)

// ---------------------------------------------------------------------------
// Changed on both sides

bool ProcessDirectoryJob::isOwnUploadOnServer(const QString &journalPath, const RemoteInfo &serverEntry) const
{
    if (serverEntry.checksumHeader.isEmpty()) {
        return false;
    }
    const auto up = _discoveryPhase->_journal->getUploadInfo(journalPath);
    return up._valid && up._contentChecksum == serverEntry.checksumHeader;
}

void ProcessDirectoryJob::processFileConflict(const SyncFileItemPtr &item, PathTuple path, const LocalInfo &localEntry,
    const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    item->_previousSize = localEntry.size;
    item->_previousModtime = localEntry.modtime;

    if (serverEntry.isDirectory && localEntry.isDirectory) {
        SyncJournalFileRecord base;
        if (!dbEntry.isValid() && !serverEntry.isEncrypted && localEntry.inode != 0
            && _discoveryPhase->_journal->getFileRecordByInode(localEntry.inode, &base) && base.isValid() && base.isDirectory()
            && base.isE2eEncrypted() && base.path() != path._journalPath) {
            // An encrypted folder moved here onto a plain folder of the server: taken as one
            // folder, its files would go up into it in the clear. It stays here, unsynced,
            // and its old place on the server keeps it.
            qCWarning(lcDiscovery) << "Encrypted folder" << base.path() << "moved onto the plain folder" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_ERROR;
            item->_direction = SyncFileItem::Up;
            item->_status = SyncFileItem::NormalError;
            item->_e2eEncryptionStatus = EncryptionStatusEnums::itemStatusFromJournalStatus(base._e2eEncryptionStatus);
            item->editDetails()._errorString = EncryptionHelper::plainFolderInTheWayMessage(item->_file);
            // Where it can, the propagator moves it back to where it came from (its old place
            // on the server still holds it), and the server's folder comes down here.
            _discoveryPhase->_encryptedFolderMovesToUndo.insert(item->_file, base.path());
            return;
        }
        if (!dbEntry.isValid()) {
            keepSourceOfFolderMovedOntoServerFolder(localEntry, path._journalPath);
        }
        item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
        return;
    }
    if (dbEntry.isVirtualFile() || localEntry.isVirtualFile) {
        item->_type = ItemTypeVirtualFileDownload;
    }

    if (serverEntry.checksumHeader.isEmpty()) {
        const bool isConflict = serverEntry.size != localEntry.size || serverEntry.modtime != localEntry.modtime
            || (dbEntry.isValid() && dbEntry._modtime != localEntry.modtime);
        if (isConflict) {
            item->_instruction = LODIX_INSTRUCTION_CONFLICT;
            item->_direction = SyncFileItem::None;
        } else {
            item->_instruction = LODIX_INSTRUCTION_UPDATE_METADATA;
            item->_direction = SyncFileItem::Down;
        }
        qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_CONFLICT: File" << item->_file << "if (serverEntry.checksumHeader.isEmpty())";
        qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_CONFLICT: serverEntry.size:" << serverEntry.size << "localEntry.size:" << localEntry.size
                             << "serverEntry.modtime:" << serverEntry.modtime << "localEntry.modtime:" << localEntry.modtime;
        return;
    }

    qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_CONFLICT: File" << item->_file << "if (!serverEntry.checksumHeader.isEmpty())";
    qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_CONFLICT: serverEntry.size:" << serverEntry.size << "localEntry.size:" << localEntry.size
                         << "serverEntry.modtime:" << serverEntry.modtime << "localEntry.modtime:" << localEntry.modtime;

    const auto up = _discoveryPhase->_journal->getUploadInfo(path._journalPath);
    // The server's file is an earlier upload of this client only when it also has the
    // time that upload gave it: another client's file of the same content (two empty
    // files, say) has its own, and the local file is to take it as in any conflict of
    // equal content; a record with the server's time beside the local one would send
    // the file up again in the next run.
    if (up._valid && up._contentChecksum == serverEntry.checksumHeader && up._modtime == serverEntry.modtime) {
        // An earlier upload of this client already reached the server.
        item->_instruction = (up._modtime == localEntry.modtime && up._size == localEntry.size) ? LODIX_INSTRUCTION_NONE
                                                                                                : LODIX_INSTRUCTION_SYNC;
        item->_direction = SyncFileItem::Up;
        // The metadata names the tag that ends this upload's ciphertext: it describes the
        // server's file, and only the record is missing.
        const bool metadataNamesThisUpload =
            !up._e2eAuthenticationTag.isEmpty() && up._e2eAuthenticationTag == serverEntry.e2eAuthenticationTag;
        if (item->isEncrypted() && dbEntry.isValid() && !metadataNamesThisUpload) {
            // A changed encrypted file: the run that sent it may have ended still holding the
            // folder lock, and lifting that lock rolled the metadata back to the old vector,
            // which does not decrypt this ciphertext. It goes up once more, under the lock.
            qCInfo(lcDiscovery) << "Encrypted upload of an earlier run found on the server, sending it again" << item->_file;
            item->_instruction = LODIX_INSTRUCTION_SYNC;
            // The record keeps its old ETag until that upload is done: were it taken from the
            // server now, a run in which the upload fails would leave the file looking synced,
            // and nothing would send it again once the metadata is rolled back.
            return;
        }
        qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: File" << item->_file << "if (up._valid && up._contentChecksum == serverEntry.checksumHeader)";
        qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: up._valid:" << up._valid << "up._contentChecksum:" << up._contentChecksum
                             << "serverEntry.checksumHeader:" << serverEntry.checksumHeader;

        SyncJournalFileRecord rec;
        if (_discoveryPhase->_journal->getFileRecord(path._journalPath, &rec)) {
            settlePinOfUploadFoundOnServer(item->_file, !rec.isValid());
            if (!rec.isValid()) {
                // The run that uploaded ended before writing the record: it is this local file's.
                rec._inode = localEntry.inode;
            }
            rec._path = path._journalPath.toUtf8();
            rec._etag = serverEntry.etag;
            rec._fileId = serverEntry.fileId;
            rec._modtime = serverEntry.modtime;
            rec._type = item->_type;
            // An encrypted file's record holds its clear size and its object name, as an upload writes it;
            // the server's size and checksum are those of the ciphertext.
            rec._fileSize = item->isEncrypted() ? localEntry.size : serverEntry.size;
            rec._e2eMangledName = item->details()._e2eMangledName.toUtf8();
            rec._e2eEncryptionStatus = EncryptionStatusEnums::journalStatusFromItemStatus(item->_e2eEncryptionStatus);
            rec._remotePerm = serverEntry.remotePerm;
            rec._isShared = serverEntry.remotePerm.hasPermission(RemotePermissions::Shared) || serverEntry.isShared;
            rec._sharedByMe = serverEntry.isShared;
            rec._lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();
            rec._checksumHeader = item->isEncrypted() ? QByteArray() : serverEntry.checksumHeader;
            const auto result = _discoveryPhase->_journal->setFileRecord(rec);
            if (!result) {
                qCWarning(lcDiscovery) << "Error when setting the file record to the database" << rec._path << result.error();
            }
        }
        return;
    }

    qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: File" << item->_file << "if (!up._valid && up._contentChecksum != serverEntry.checksumHeader)";
    qCDebug(lcDiscovery) << "LODIX_INSTRUCTION_SYNC: up._valid:" << up._valid << "up._contentChecksum:" << up._contentChecksum
                         << "serverEntry.checksumHeader:" << serverEntry.checksumHeader;
    item->_instruction = LODIX_INSTRUCTION_CONFLICT;
    item->_direction = SyncFileItem::None;
}

bool ProcessDirectoryJob::ignoreForRecordedCaseClash(const SyncFileItemPtr &item) const
{
    if (_discoveryPhase->_noCaseClashRecordsInJournal) {
        return false;
    }
    const auto conflictRecord = _discoveryPhase->_journal->caseConflictRecordByBasePath(item->_file);
    if (!conflictRecord.isValid() || !QString::fromUtf8(conflictRecord.path).contains(QStringLiteral("(case clash from"))) {
        return false;
    }
    qCInfo(lcDiscovery) << "should ignore" << item->_file << "has already a case clash conflict record" << conflictRecord.path;
    item->_instruction = LODIX_INSTRUCTION_IGNORE;
    return true;
}

// ---------------------------------------------------------------------------
// New on one side below a folder deleted on the other

bool ProcessDirectoryJob::checkNewDeleteConflict(const SyncFileItemPtr &item, const PathTuple &path, const LocalInfo *localEntry) const
{
    const quint64 localInode = localEntry ? localEntry->inode : 0;
    // Only a folder deleted on the server counts: an entry that is new on the server below a
    // folder deleted here is downloaded, and that folder is restored (processSubJobs).
    if (_discoveryPhase->recursiveCheckForDeletedParents(path._journalPath, item->_file, SyncFileItem::Down)) {
        qCWarning(lcDiscovery) << "Removing local file inside a remotely deleted folder" << item->_file;
        item->_instruction = LODIX_INSTRUCTION_REMOVE;
        item->_direction = SyncFileItem::Down;
        if (localEntry && localEntry->isVirtualFile && usesSuffixPlaceholders() && !endsWithVirtualFileSuffix(item->_file)) {
            // A placeholder without record (its record a crash took): it goes at its own name.
            // At the plain name the removal found nothing, and every run tried it again.
            item->_type = ItemTypeVirtualFile;
            addVirtualFileSuffix(item->_file);
        }
        item->_synchronizationOptions = SyncFileItem::SynchronizationOptions::MoveToClientTrashBin;
        keepSourceOfMoveOnServer(localInode, false, localEntry);
        if (localEntry && localEntry->isDirectory) {
            // The folder goes as a whole, and nothing below it is looked at in this run: an
            // entry moved into it from elsewhere would leave its old place taken for deleted
            // here, and a placeholder's file deleted on the server.
            SyncJournalFileRecord source;
            QStringList keptSources;
            if (recordOfInode(localInode, &source, localEntry) && source.isValid()) {
                keptSources.append(source.path());
            }
            keepSourcesOfMovesBelowOnServer(path._localPath, keptSources);
        }
        if (localInode != 0) {
            _discoveryPhase->_localRemovalsInDeletedServerFolders.insert(localInode, item);
        }
        emit _discoveryPhase->itemDiscovered(item);
        return true;
    }
    return false;
}

}
