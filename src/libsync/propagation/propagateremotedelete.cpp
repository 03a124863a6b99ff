#include "libsync/propagation/propagateremotedelete.h"

#include "libsync/config/logger.h"
#include "libsync/propagation/encrypted/propagateremotedeleteencrypted.h"
#include "libsync/propagation/encrypted/propagateremotedeleteencryptedrootfolder.h"
#include "libsync/network/simplefilejob.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcPropagateRemoteDelete, "brimvale.sync.propagator.remotedelete", QtInfoMsg)

void PropagateRemoteDelete::start()
{
    qCInfo(lcPropagateRemoteDelete) << "Start propagate remote delete job for" << _item->_file;
    qCInfo(lcPermanentLog) << "delete" << _item->_file << _item->details()._discoveryReason;

    if (propagator()->_abortPending)
        return;

    if (_item->isDirectory()) {
        if (const auto move = propagator()->unfinishedMoveOutOf(_item->_file)) {
            // Its content moved elsewhere here, but the move did not reach the server: the
            // folder stays there until it has, and the next run tries both again.
            qCWarning(lcPropagateRemoteDelete) << "Not removing" << _item->_file << "yet: the move of" << move->_file << "to"
                                               << move->destination() << "did not reach the server";
            propagator()->_followUpSyncNeeded = true;
            propagator()->keepFoldersAboveListed(*_item);
            done(SyncFileItem::SoftError,
                tr("Not removed on the server yet: %1 was moved out of it, and that move has not reached the server.")
                    .arg(move->_file),
                ErrorCategory::GenericError);
            return;
        }
        SyncJournalFileRecord record;
        const auto &movedHere = propagator()->_encryptedFoldersMovedHere;
        if (!movedHere.isEmpty() && propagator()->_syncJournal->getFileRecord(_item->_file, &record) && record.isValid()
            && record._inode != 0) {
            const auto moved = movedHere.value(record._inode);
            if (moved && moved->_status != SyncFileItem::Success) {
                // The encrypted folder moved here could not be made at its new place on the
                // server: its old place keeps its content there until it has been.
                qCWarning(lcPropagateRemoteDelete) << "Not removing" << _item->_file << ": the folder moved to" << moved->_file
                                                   << "is not on the server";
                propagator()->keepFoldersAboveListed(*_item);
                done(SyncFileItem::SoftError,
                    tr("Not removed on the server yet: it was moved to %1, which could not be synced.").arg(moved->_file),
                    ErrorCategory::GenericError);
                return;
            }
        }
    }

    if (_item->details()._e2eMangledName.isEmpty() && _item->_e2eEncryptionStatus == EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted) {
        createDeleteJob(_item->_file);
        return;
    }
    if (!_item->details()._e2eMangledName.isEmpty())
        _deleteEncryptedHelper = new PropagateRemoteDeleteEncrypted(propagator(), _item, this);
    else
        _deleteEncryptedHelper = new PropagateRemoteDeleteEncryptedRootFolder(propagator(), _item, this);
    connect(_deleteEncryptedHelper, &BasePropagateRemoteDeleteEncrypted::finished, this, [this](bool success) {
        if (success) {
            done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
            return;
        }
        if (_deleteEncryptedHelper->folderLockedElsewhere()) {
            // The item and its record stay as they are; the next run asks for the lock again.
            done(SyncFileItem::SoftError, _deleteEncryptedHelper->errorString(), ErrorCategory::GenericError);
            return;
        }
        auto status = SyncFileItem::NormalError;
        const auto networkError = _deleteEncryptedHelper->networkError();
        if (networkError != QNetworkReply::NoError && networkError != QNetworkReply::ContentNotFoundError)
            status = classifyNetworkError(networkError, _item->_httpErrorCode, &propagator()->_followUpSyncNeeded);
        done(status, _deleteEncryptedHelper->errorString(), ErrorCategory::GenericError);
    });
    _deleteEncryptedHelper->start();
}

void PropagateRemoteDelete::createDeleteJob(const QString &filename)
{
    auto p = propagator();
    QString remoteFilename = filename;
    const auto &vfs = p->syncOptions()._vfs;
    if (_item->_type == ItemTypeVirtualFile && vfs && vfs->mode() == Vfs::WithSuffix) {
        // The server knows the file without the suffix.
        remoteFilename.chop(vfs->fileSuffix().size());
    }

    const bool wantsPermanentDeletion =
        _item->_synchronizationOptions == SyncFileItem::SynchronizationOptions::WantsPermanentDeletion;
    qCInfo(lcPropagateRemoteDelete) << "Deleting file, local" << _item->_file << "remote" << remoteFilename
                                    << "wantsPermanentDeletion" << (wantsPermanentDeletion ? "true" : "false");

    QMap<QByteArray, QByteArray> headers;
    if (_item->_locked == SyncFileItemEnums::LockStatus::LockedItem)
        headers[QByteArrayLiteral("If")] = p->lockIfHeaderValue(remoteFilename, _item->details()._lockToken);
    // Only what the server had when this run looked at it: an item changed there meanwhile
    // (for a folder, anything below it) stays, and the next run sees the change.
    if (!_item->_etag.isEmpty() && _item->_etag != "empty_etag")
        headers[QByteArrayLiteral("If-Match")] = '"' + _item->_etag + '"';

    _job = new DeleteJob(p->account(), p->fullRemotePath(remoteFilename), headers, this);
    _job->setSkipTrashbin(wantsPermanentDeletion);
    connect(_job.data(), &DeleteJob::finishedSignal, this, &PropagateRemoteDelete::slotDeleteJobFinished);
    p->_activeJobList.append(this);
    _job->start();
}

void PropagateRemoteDelete::abort(PropagatorJob::AbortType abortType)
{
    abortRequest(_job, abortType);
}

void PropagateRemoteDelete::slotDeleteJobFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (!_job)
        return;

    QNetworkReply *reply = _job->reply();
    const QNetworkReply::NetworkError err = reply->error();
    const int httpStatus = takeAnswerDetails(_job);

    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        const auto status = classifyNetworkError(err, httpStatus, &p->_followUpSyncNeeded);
        done(status, _job->errorString(), errorCategoryFromNetworkError(err));
        return;
    }

    if (httpStatus != 204 && httpStatus != 404) {
        done(SyncFileItem::NormalError, unexpectedStatusText(_job, 204), ErrorCategory::GenericError);
        return;
    }

    if (httpStatus == 404) {
        // Nothing at the path: gone, or moved away by someone else after this run listed it. The
        // folders above are listed again by the next run, which then finds a moved item where it is.
        qCInfo(lcPropagateRemoteDelete) << "Nothing to remove at" << _item->_file << "; its folders are listed again next run";
        p->_syncJournal->schedulePathForRemoteDiscovery(_item->_file);
    }
    if (!p->deleteRemovedItemRecord(*_item, _item->isDirectory())) {
        qCWarning(lcPropagateRemoteDelete) << "could not delete file from local DB" << _item->_journalPath;
        done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(_item->_journalPath),
            ErrorCategory::GenericError);
        return;
    }
    p->_syncJournal->commitBatched(QStringLiteral("Remote Remove"));
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

}
