/*
 * Runs one fetch, adjust and upload round on an encrypted folder's metadata. Each step begins when
 * the handler signals the end of the one before, and the upload is made only if the metadata took
 * in dropped entries or says that it needs an update. Every end goes through finish(), which
 * reports once, whichever step stopped the run. The journal must know a root record for the folder
 * before the fetch and again after it. After an upload attempt, good or bad, the folder is queued
 * for remote discovery and another sync is asked for.
 */
#include "libsync/propagation/encrypted/updatee2eefoldermetadatajob.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/e2e/foldermetadata.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcUpdateFileDropMetadataJob, "brimvale.sync.propagator.updatee2eefoldermetadatajob", QtInfoMsg)

UpdateE2eeFolderMetadataJob::UpdateE2eeFolderMetadataJob(FerrowPropagator *propagator, const SyncFileItemPtr &item,
    const QString &encryptedRemotePath)
    : PropagatorJob(propagator)
    , _item(item)
    , _encryptedRemotePath(Utility::noLeadingSlashPath(propagator->fullRemotePath(encryptedRemotePath)))
{
}

UpdateE2eeFolderMetadataJob::~UpdateE2eeFolderMetadataJob() = default;

// The state moves to Running before start() is called, because start() can fail and emit finished
// before it returns.
bool UpdateE2eeFolderMetadataJob::scheduleSelfOrChild()
{
    if (_state == Finished)
        return false;
    if (_state == NotYetStarted) {
        _state = Running;
        start();
    }
    return true;
}

// The journal is searched by the path relative to the sync root, so the full server path is
// converted first. A lookup that works but finds nothing leaves an invalid record, which counts as
// not found.
bool UpdateE2eeFolderMetadataJob::rootRecordFound(SyncJournalFileRecord *rec) const
{
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_encryptedRemotePath, propagator()->remotePath());
    return propagator()->_syncJournal->getRootE2eFolderRecord(relative, rec) && rec->isValid();
}

void UpdateE2eeFolderMetadataJob::start()
{
    qCDebug(lcUpdateFileDropMetadataJob) << "Folder is encrypted, let's fetch metadata.";
    SyncJournalFileRecord rec;
    if (!rootRecordFound(&rec)) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    // A folder below an encrypted top-level folder the journal does not know: the lookup
    // ended at a plain folder above. (A folder at the top of the sync folder whose own record
    // does not tell its encryption yet is its own top-level folder.)
    const QString relative = Utility::fullRemotePathToRemoteSyncRootRelative(_encryptedRemotePath, propagator()->remotePath());
    // With the folder "Docs/Sub" and a plain topmost record "Docs", both conditions hold and the
    // job ends with NormalError before anything is fetched. With the folder "Docs" and its own
    // record "Docs", the second condition fails and the fetch goes ahead.
    if (!isE2eTopLevelFolderRecord(rec) && rec.path() != relative) {
        qCWarning(lcUpdateFileDropMetadataJob) << "No encrypted top-level folder known above" << relative << "; the topmost is"
                                               << rec.path();
        _item->_status = SyncFileItem::NormalError;
        _item->setDetail(&SyncFileItem::Details::_errorString,
            tr("The metadata of the folder %1 is not updated: no encrypted top-level folder above it is known here.").arg(_item->_file));
        finish(SyncFileItem::NormalError);
        return;
    }
    auto *p = propagator();
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(
        p->account(), _encryptedRemotePath, p->remotePath(), p->_syncJournal, QString::fromUtf8(rec._path));
    // Connected before the fetch starts, so that no result can come before there is a receiver.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &UpdateE2eeFolderMetadataJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void UpdateE2eeFolderMetadataJob::slotFetchMetadataJobFinished(int httpReturnCode, const QString &message)
{
    if (httpReturnCode != 200) {
        qCWarning(lcUpdateFileDropMetadataJob) << "Error Getting the encrypted metadata.";
        _item->_status = SyncFileItem::FatalError;
        _item->setDetail(&SyncFileItem::Details::_errorString, message);
        finish(SyncFileItem::FatalError);
        return;
    }
    // The journal may have changed while the reply was awaited, so the record must still be there.
    // Only its presence counts here, as the handler was given the root path in start().
    SyncJournalFileRecord rec;
    if (!rootRecordFound(&rec)) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    // The dropped entries are moved first. If that changed something, the second question is not
    // asked, since one reason is enough for an upload. Null or invalid metadata is never uploaded.
    const bool needsUpload = metadata && metadata->isValid()
        && (metadata->moveFromFileDropToFiles() || metadata->encryptedMetadataNeedUpdate());
    if (!needsUpload) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    // Sent before the upload, so receivers see the adjusted entries whether or not the server
    // takes them. They get a bare pointer and should not keep it beyond the call.
    emit fileDropMetadataParsedAndAdjusted(metadata.data());
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &UpdateE2eeFolderMetadataJob::slotUpdateMetadataFinished);
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::DoNotKeepLock);
}

void UpdateE2eeFolderMetadataJob::slotUpdateMetadataFinished(int httpReturnCode, const QString &message)
{
    const bool lockedElsewhere = httpReturnCode != 200 && _encryptedFolderMetadataHandler->isLockedElsewhere();
    if (httpReturnCode == 200) {
        qCDebug(lcUpdateFileDropMetadataJob) << "Uploading of the metadata success, Encrypting the file";
    } else if (lockedElsewhere) {
        // Nothing was written; the folder is listed again next run and updated then.
        _item->setDetail(&SyncFileItem::Details::_errorString,
            tr("The encrypted folder %1 is locked by another device; its metadata is updated once that lock is let go.")
                .arg(QDir::toNativeSeparators(_item->_file)));
    } else {
        _item->setDetail(&SyncFileItem::Details::_errorString, message.isEmpty() ? tr("Failed to update folder metadata.") : message);
        qCWarning(lcUpdateFileDropMetadataJob) << "Update metadata error for folder" << _encryptedFolderMetadataHandler->folderId()
                                               << "with error" << httpReturnCode << message;
    }
    // Done after a failure too, so that the next run looks at the folder's state on the server
    // again instead of relying on what this run knew.
    auto *p = propagator();
    p->_syncJournal->schedulePathForRemoteDiscovery(_item->_file);
    p->_followUpSyncNeeded = true;
    // A foreign lock gives only SoftError, since waiting cures it. Any other code than 200, for
    // example 500 with no such lock, is a FatalError.
    const auto status = httpReturnCode == 200 ? SyncFileItem::Success : lockedElsewhere ? SyncFileItem::SoftError : SyncFileItem::FatalError;
    _item->_status = status;
    finish(status);
}

void UpdateE2eeFolderMetadataJob::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    // Only used for a failed end, with no lock held: fetching takes none and an
    // upload has unlocked before it reports.
    Q_UNUSED(result)
    _item->editDetails()._errorString = tr("Failed to update folder metadata.");
    finish(SyncFileItem::FatalError);
}

// The first status wins; a later call is dropped, so that the propagator does not count this job
// as finished twice.
void UpdateE2eeFolderMetadataJob::finish(SyncFileItem::Status status)
{
    if (_finishedEmitted)
        return;
    _finishedEmitted = true;
    emit finished(status);
}

}
