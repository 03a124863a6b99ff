/*
 * Runs the server side of deleting an item in an encrypted folder as a chain of asynchronous
 * steps, with subclasses supplying the order between them through the virtual slots.
 * fetchMetadataForPath() creates the handler that holds the metadata, the folder lock and its
 * token, so it comes before uploadMetadata(). The reply to the DELETE is sorted into deleted,
 * missing or failed, and success goes on to the journal and then the unlock. Failures meet in
 * taskFailed(), which gives back a held lock before the result is reported. The handler, the item
 * and the first stored error are shared by all these steps.
 */
#include "libsync/propagation/encrypted/basepropagateremotedeleteencrypted.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/network/simplefilejob.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcBasePropagateRemoteDeleteEncrypted, "brimvale.sync.propagator.remove.encrypted", QtDebugMsg)

BasePropagateRemoteDeleteEncrypted::BasePropagateRemoteDeleteEncrypted(FerrowPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
{
}

BasePropagateRemoteDeleteEncrypted::~BasePropagateRemoteDeleteEncrypted() = default;

// Keeps the earliest network error, so that a failure during later cleanup does not hide the
// cause.
void BasePropagateRemoteDeleteEncrypted::storeFirstError(QNetworkReply::NetworkError err)
{
    if (_networkError == QNetworkReply::NoError)
        _networkError = err;
}

void BasePropagateRemoteDeleteEncrypted::storeFirstErrorString(const QString &errString)
{
    if (_errorString.isEmpty())
        _errorString = errString;
}

// Every early exit here goes through taskFailed() before a handler is created by this call, so the
// caller learns of it by finished(false) and not by a return value.
void BasePropagateRemoteDeleteEncrypted::fetchMetadataForPath(const QString &path)
{
    qCDebug(lcBasePropagateRemoteDeleteEncrypted) << "Folder is encrypted, let's fetch its metadata.";
    // The propagator is held by a QPointer, which turns null when the object is destroyed; each
    // asynchronous step therefore checks it again.
    if (!_propagator) {
        taskFailed();
        return;
    }
    SyncJournalFileRecord rec;
    // A lookup that fails and one that yields an invalid record are treated alike: without the
    // encrypted root folder's record there is no path to give the handler below.
    if (!_propagator->_syncJournal->getRootE2eFolderRecord(Utility::noLeadingSlashPath(path), &rec) || !rec.isValid()) {
        storeFirstErrorString(tr("Could not find the encrypted folder of %1 in the local database.").arg(_item->_file));
        taskFailed();
        return;
    }
    // An entry inside an encrypted folder: its folder's metadata takes its top-level folder's
    // keys. (An encrypted top-level folder being deleted reads its own metadata.)
    if (!_item->details()._e2eMangledName.isEmpty() && !isE2eTopLevelFolderRecord(rec)) {
        qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "No encrypted top-level folder known above" << path << "; the topmost is"
                                                        << rec.path();
        storeFirstErrorString(tr("%1 is not deleted on the server: no encrypted top-level folder above it is known here.")
                                  .arg(_item->_file));
        taskFailed();
        return;
    }
    // Assigning here destroys any earlier handler, along with the lock state and token it kept, so
    // a second fetch must not start while the first one's lock is still needed.
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(_propagator->account(),
        _propagator->fullRemotePath(path), _propagator->remotePath(), _propagator->_syncJournal, QString::fromUtf8(rec._path));
    // A removal whose DELETE fails takes its entry back into the metadata: else the file
    // would stay on the server without a name.
    _encryptedFolderMetadataHandler->setRollbackOnFailure(true);
    // Both signals are connected before the fetch starts, so an answer cannot be missed.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &BasePropagateRemoteDeleteEncrypted::slotFetchMetadataJobFinished);
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &BasePropagateRemoteDeleteEncrypted::slotUpdateMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::NonEmptyMetadata);
}

// May return null, before a fetch has created the handler or while it has no metadata; callers
// must check.
QSharedPointer<FolderMetadata> BasePropagateRemoteDeleteEncrypted::folderMetadata() const
{
    const auto metadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata() : QSharedPointer<FolderMetadata>();
    if (!metadata)
        qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Metadata is null!";
    return metadata;
}

QByteArray BasePropagateRemoteDeleteEncrypted::folderToken() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderToken() : QByteArray();
}

// Needs the handler, which is dereferenced unchecked: call it only after fetchMetadataForPath()
// got as far as creating one.
void BasePropagateRemoteDeleteEncrypted::uploadMetadata(EncryptedFolderMetadataHandler::UploadMode uploadMode)
{
    _encryptedFolderMetadataHandler->uploadMetadata(uploadMode);
}

// Empty parts are skipped before the test, so "" and "/" leave no segment and are refused, while
// "a//b" counts as "a" and "b" and passes. Segments are compared whole: "a/../b" is refused, but
// "a/.b" is accepted.
bool BasePropagateRemoteDeleteEncrypted::isDeletableRemotePath(const QString &filename)
{
    const QStringList segments = filename.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (segments.isEmpty())
        return false;
    return std::none_of(segments.cbegin(), segments.cend(),
        [](const QString &s) { return s == QLatin1String(".") || s == QLatin1String(".."); });
}

void BasePropagateRemoteDeleteEncrypted::deleteRemoteItem(const QString &filename)
{
    qCInfo(lcBasePropagateRemoteDeleteEncrypted) << "Deleting nested encrypted item" << filename;
    if (!_propagator) {
        taskFailed();
        return;
    }
    if (!isDeletableRemotePath(filename)) {
        // An empty or odd name would address the sync folder itself.
        qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Refusing to delete" << filename << "for" << _item->_file;
        storeFirstErrorString(tr("The encrypted name of %1 is unknown; it was not deleted on the server.").arg(_item->_file));
        taskFailed();
        return;
    }
    auto *job = new DeleteJob(_propagator->account(), _propagator->fullRemotePath(filename), {}, this);
    job->setSkipTrashbin(true);
    const auto metadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata() : QSharedPointer<FolderMetadata>();
    // The token is attached only when valid metadata is loaded; otherwise the DELETE goes out
    // without one.
    if (metadata && metadata->isValid())
        job->setFolderToken(folderToken());
    connect(job, &DeleteJob::finishedSignal, this, &BasePropagateRemoteDeleteEncrypted::slotDeleteRemoteItemFinished);
    job->start();
}

void BasePropagateRemoteDeleteEncrypted::slotDeleteRemoteItemFinished()
{
    // sender() is set only while a signal is being delivered, so this slot works through the
    // connection made in deleteRemoteItem() and fails the task if called directly.
    auto *deleteJob = qobject_cast<DeleteJob *>(sender());
    if (!deleteJob) {
        qCCritical(lcBasePropagateRemoteDeleteEncrypted) << "Sender is not a DeleteJob instance.";
        taskFailed();
        return;
    }
    QNetworkReply *reply = deleteJob->reply();
    const auto err = reply->error();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Status, timestamp and request id are recorded before any branch, so a failed deletion
    // carries them too. Without an HTTP answer the attribute is empty and the status becomes 0.
    _item->_httpErrorCode = quint16(httpStatus);
    _item->setResponseTimestamp(deleteJob->responseTimestamp());
    _item->setRequestId(deleteJob->requestId());

    // Qt reports a 404 as ContentNotFoundError; it is let through here because an item already
    // gone is handled below.
    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        storeFirstErrorString(deleteJob->errorString());
        storeFirstError(err);
        remoteItemDeleteFailed();
        return;
    }

    // The subclass is asked first about a 404. With the default answer of false, it falls through
    // and counts as deleted, just like a 204.
    if (httpStatus == 404 && remoteItemMissing())
        return;
    if (httpStatus == 204 || httpStatus == 404) {
        remoteItemDeleted();
        return;
    }

    // Reached when Qt saw no error but the status is another one, for example 200: only 204
    // confirms the deletion.
    storeFirstErrorString(tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                              .arg(httpStatus)
                              .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
    remoteItemDeleteFailed();
}

// The record is removed and committed before the unlock. A failure to remove it is only logged,
// since the item is already gone from the server, and the folder is unlocked even if the
// propagator no longer exists.
void BasePropagateRemoteDeleteEncrypted::remoteItemDeleted()
{
    if (_propagator) {
        SyncJournalDb *journal = _propagator->_syncJournal;
        // A directory takes the records below it along.
        const bool recursive = _item->_type == ItemTypeDirectory || _item->_type == ItemTypeVirtualDirectory;
        if (!_propagator->deleteRemovedItemRecord(*_item, recursive))
            qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Failed to delete file record from local DB" << _item->_journalPath;
        journal->commit(QStringLiteral("Remote Remove"));
    }
    unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

void BasePropagateRemoteDeleteEncrypted::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    if (!_encryptedFolderMetadataHandler)
        qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Null _encryptedFolderMetadataHandler";
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked()) {
        qCDebug(lcBasePropagateRemoteDeleteEncrypted) << "Unlocking folder" << _encryptedFolderMetadataHandler->folderId();
        // The connection is made before the request, and UniqueConnection keeps a second pass
        // through here from delivering the answer twice.
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
            &BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished, Qt::UniqueConnection);
        _encryptedFolderMetadataHandler->unlockFolder(result);
        return;
    }
    // With no lock held there is no answer to wait for, so the result is reported at once. An
    // earlier failure wins: Success with _isTaskFailed set still reports false.
    emitFinished(result == EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success && !_isTaskFailed);
}

// On 200 this base version only logs and does not emit finished(). The slot is virtual, so the
// connection made in unlockFolder() reaches a subclass's override.
void BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    if (statusCode == 200) {
        qCDebug(lcBasePropagateRemoteDeleteEncrypted) << "Folder id" << folderId << "successfully unlocked";
        return;
    }
    _item->_httpErrorCode = quint16(statusCode);
    // Assigned directly and not through storeFirstErrorString(), so a failed unlock replaces an
    // earlier message.
    _errorString = tr("\"%1 Failed to unlock encrypted folder %2\".").arg(statusCode).arg(QString::fromUtf8(folderId));
    _item->setDetail(&SyncFileItem::Details::_errorString, _errorString);
    taskFailed();
}

void BasePropagateRemoteDeleteEncrypted::taskFailed()
{
    qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Task failed for job" << sender();
    // Set before the unlock, so the failure is still known when the unlock answer arrives later.
    _isTaskFailed = true;
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    emitFinished(false);
}

void BasePropagateRemoteDeleteEncrypted::emitFinished(bool success)
{
    if (_finishedEmitted)
        return;
    // Set before emitting, so a receiver that leads back here cannot cause a second signal.
    _finishedEmitted = true;
    // Gives a failure without a stored message a general one, so errorString() is not empty after
    // finished(false).
    if (!success && _errorString.isEmpty())
        _errorString = tr("Could not delete the encrypted item %1 on the server.").arg(_item->_file);
    emit finished(success);
}

bool BasePropagateRemoteDeleteEncrypted::failOnRefusedLock(int statusCode, const QString &message)
{
    // The first call only marks the fetch as answered and returns false, whatever its status;
    // every later call is taken as a refused lock.
    if (!_metadataFetched) {
        _metadataFetched = true;
        return false;
    }
    qCWarning(lcBasePropagateRemoteDeleteEncrypted) << "Locking the folder failed with" << statusCode << message;
    // Negative codes are raised to 0 first, as -1 cast to quint16 would be stored as 65535.
    _item->_httpErrorCode = quint16(qMax(statusCode, 0));
    storeFirstErrorString(message.isEmpty() ? tr("Error locking folder.") : message);
    taskFailed();
    return true;
}

bool BasePropagateRemoteDeleteEncrypted::failWhenLockedElsewhere(const QString &reason)
{
    if (!_encryptedFolderMetadataHandler || !_encryptedFolderMetadataHandler->isLockedElsewhere())
        return false;
    qCInfo(lcBasePropagateRemoteDeleteEncrypted) << "Not deleting" << _item->_file << "now: another client holds the lock of"
                                                 << _encryptedFolderMetadataHandler->folderId();
    // Flag and reason are set before taskFailed(), which may emit finished() at once; a receiver
    // can then already read both.
    _folderLockedElsewhere = true;
    storeFirstErrorString(reason);
    taskFailed();
    return true;
}

}
