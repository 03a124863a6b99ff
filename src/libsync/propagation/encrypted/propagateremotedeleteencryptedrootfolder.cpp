#include "libsync/propagation/encrypted/propagateremotedeleteencryptedrootfolder.h"

#include "common/syncjournaldb.h"
#include "libsync/e2e/clientsideencryptionjobs.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/simplefilejob.h"
#include "libsync/network/davnamespaces.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncryptedRootFolder, "brimvale.sync.propagator.remove.encrypted.rootfolder", QtDebugMsg)

namespace {
    const char encryptedFileNamePropertyKey[] = "encryptedFileName";
}

PropagateRemoteDeleteEncryptedRootFolder::PropagateRemoteDeleteEncryptedRootFolder(FerrowPropagator *propagator,
    SyncFileItemPtr item, QObject *parent)
    : BasePropagateRemoteDeleteEncrypted(propagator, std::move(item), parent)
{
}

void PropagateRemoteDeleteEncryptedRootFolder::start()
{
    Q_ASSERT(_item->details()._e2eMangledName.isEmpty());
    if (!_propagator) {
        taskFailed();
        return;
    }
    const QString folderPrefix = _item->_file + QLatin1Char('/');
    const bool listed = _propagator->_syncJournal->listFilesInPath(_item->_file.toUtf8(), [&](const SyncJournalFileRecord &record) {
        const QString name = record.e2eMangledName();
        // A child without a usable encrypted name cannot be addressed on its
        // own (an empty one would address the sync folder's root); it goes
        // with the folder's own DELETE.
        if (!name.startsWith(folderPrefix) || !isDeletableRemotePath(name.mid(folderPrefix.size()))) {
            qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Child" << record.path() << "has no usable encrypted name" << name
                                                                  << "; it is deleted with its folder";
            return;
        }
        _nestedItems[name] = record;
    });

    if (listed && !_nestedItems.empty()) {
        fetchMetadataForPath(_item->_file);
        return;
    }
    clearEncryptionFlagAndDelete();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (failOnRefusedLock(statusCode, message))
        return;

    if (statusCode == 404) {
        qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "There is no metadata for this folder. Just remove it's nested items.";
        deleteNestedRemoteItems();
        return;
    }

    const auto metadata = statusCode == 200 ? folderMetadata() : QSharedPointer<FolderMetadata>();
    if (!metadata || !metadata->isValid()) {
        storeFirstErrorString(message.isEmpty() ? tr("Could not read the metadata of the encrypted folder %1.").arg(_item->_file) : message);
        taskFailed();
        return;
    }

    qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "It's a root encrypted folder. Let's remove nested items first.";
    metadata->removeAllEncryptedFiles();
    qCDebug(lcPropagateRemoteDeleteEncryptedRootFolder) << "Metadata updated, sending to the server.";
    uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void PropagateRemoteDeleteEncryptedRootFolder::slotUpdateMetadataJobFinished(int statusCode, const QString &message)
{
    if (statusCode != 200
        && failWhenLockedElsewhere(tr("The encrypted folder %1 is locked by another device; it is deleted on the server once that "
                                      "lock is let go.")
                                       .arg(QDir::toNativeSeparators(_item->_file)))) {
        return;
    }
    if (statusCode != 200) {
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Updating the metadata failed with" << statusCode << message;
        if (statusCode > 0)
            _item->_httpErrorCode = quint16(statusCode);
        storeFirstErrorString(tr("Could not update the metadata of the encrypted folder %1 (%2).")
                                  .arg(_item->_file, message.isEmpty() ? QString::number(statusCode) : message));
        taskFailed();
        return;
    }
    deleteNestedRemoteItems();
}

void PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItems()
{
    _nestedDeletesStarted = true;
    // Copy the keys first: an answer may arrive while the loop runs.
    QStringList names;
    for (const auto &entry : _nestedItems)
        names.append(entry.first);
    for (const auto &name : std::as_const(names))
        deleteNestedRemoteItem(name);
}

void PropagateRemoteDeleteEncryptedRootFolder::deleteNestedRemoteItem(const QString &filename)
{
    qCInfo(lcPropagateRemoteDeleteEncryptedRootFolder) << "Deleting nested encrypted remote item" << filename;
    auto *job = new DeleteJob(_propagator->account(), _propagator->fullRemotePath(filename), {}, this);
    job->setFolderToken(folderToken());
    job->setProperty(encryptedFileNamePropertyKey, filename);
    job->setSkipTrashbin(true);
    connect(job, &DeleteJob::finishedSignal, this, &PropagateRemoteDeleteEncryptedRootFolder::slotDeleteNestedRemoteItemFinished);
    job->start();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotDeleteNestedRemoteItemFinished()
{
    auto *deleteJob = qobject_cast<DeleteJob *>(sender());
    if (!deleteJob)
        return;

    QNetworkReply *reply = deleteJob->reply();
    const auto err = reply->error();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool deleted = (err == QNetworkReply::NoError || err == QNetworkReply::ContentNotFoundError)
        && (httpStatus == 204 || httpStatus == 404);

    const QString name = deleteJob->property(encryptedFileNamePropertyKey).toString();
    if (!name.isEmpty()) {
        const auto it = _nestedItems.find(name);
        if (it != _nestedItems.end()) {
            const SyncJournalFileRecord record = it->second;
            _nestedItems.erase(it);
            // A child that is still on the server keeps its journal record,
            // so that the next run finds it again.
            if (deleted && record.isValid() && _propagator) {
                SyncJournalDb *journal = _propagator->_syncJournal;
                if (!journal->deleteFileRecord(record.path(), record._type == ItemTypeDirectory))
                    qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Failed to delete file record from local DB" << record.path();
                journal->commit(QStringLiteral("Remote Remove"));
            }
        }
    }

    _item->setResponseTimestamp(deleteJob->responseTimestamp());
    _item->setRequestId(deleteJob->requestId());

    if (err != QNetworkReply::NoError && err != QNetworkReply::ContentNotFoundError) {
        storeFirstError(err);
        storeFirstErrorString(deleteJob->errorString());
        if (_item->_httpErrorCode == 0 && httpStatus != 0)
            _item->_httpErrorCode = quint16(httpStatus);
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete nested item finished with error" << err << ".";
    } else if (httpStatus != 204 && httpStatus != 404) {
        storeFirstErrorString(tr("Wrong HTTP code returned by server. Expected 204, but received \"%1 %2\".")
                                  .arg(httpStatus)
                                  .arg(reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString()));
        if (_item->_httpErrorCode == 0)
            _item->_httpErrorCode = quint16(httpStatus);
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Delete nested item finished with error" << httpStatus << ".";
    }

    if (!_nestedItems.empty())
        return;

    if (_networkError != QNetworkReply::NoError || _item->_httpErrorCode != 0) {
        qCCritical(lcPropagateRemoteDeleteEncryptedRootFolder)
            << "Delete of nested items finished with error"
            << (_networkError != QNetworkReply::NoError ? QVariant::fromValue(_networkError) : QVariant(_item->_httpErrorCode))
            << ". Failing the entire sequence.";
        taskFailed();
        return;
    }
    nestedItemsDeleted();
}

void PropagateRemoteDeleteEncryptedRootFolder::nestedItemsDeleted()
{
    if (_encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isFolderLocked()) {
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
        return;
    }
    // No lock was taken (the folder had no metadata): the folder itself is next.
    clearEncryptionFlagAndDelete();
}

void PropagateRemoteDeleteEncryptedRootFolder::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(folderId, statusCode);
    if (_isTaskFailed) {
        emitFinished(false);
        return;
    }
    if (statusCode == 200)
        clearEncryptionFlagAndDelete();
}

void PropagateRemoteDeleteEncryptedRootFolder::clearEncryptionFlagAndDelete()
{
    if (!_propagator) {
        taskFailed();
        return;
    }
    // The flag is cleared by file id, wherever that folder is now. Moved away by another
    // device since this run listed it, the folder would keep its ciphertext and lose its
    // flag: every device would then take it for a plain folder and its encrypted names
    // for file names. So the folder is looked up at its path first.
    auto *job = new PropfindJob(_propagator->account(), _item->_file, this);
    job->setProperties({QByteArray(DavNamespaces::ferrow) + ":id"});
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        folderLookedUp(values.value(QStringLiteral("id")).toByteArray());
    });
    connect(job, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        const int httpStatus = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
        if (httpStatus == 404) {
            // Not there any more: nothing to delete here, and the folder keeps its flag
            // wherever it went (the next run finds it there).
            qCInfo(lcPropagateRemoteDeleteEncryptedRootFolder) << "The encrypted folder" << _item->_file
                                                               << "is no longer at its place on the server; its flag is left as it is";
            remoteItemDeleted();
            return;
        }
        if (reply) {
            storeFirstError(reply->error());
            storeFirstErrorString(reply->errorString());
        }
        if (httpStatus > 0)
            _item->_httpErrorCode = quint16(httpStatus);
        taskFailed();
    });
    job->start();
}

void PropagateRemoteDeleteEncryptedRootFolder::folderLookedUp(const QByteArray &fileIdThere)
{
    if (!_item->_fileId.isEmpty() && !fileIdThere.isEmpty() && fileIdThere != _item->_fileId) {
        // Another folder took the name meanwhile: it is not the one deleted here.
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "The folder at" << _item->_file << "is" << fileIdThere << "not"
                                                              << _item->_fileId << "; not deleting it";
        storeFirstErrorString(tr("The encrypted folder %1 was not deleted on the server: another folder is there now.")
                                  .arg(QDir::toNativeSeparators(_item->_file)));
        taskFailed();
        return;
    }
    clearEncryptionFlag();
}

void PropagateRemoteDeleteEncryptedRootFolder::clearEncryptionFlag()
{
    if (!_propagator) {
        taskFailed();
        return;
    }
    auto *job = new SetEncryptionFlagApiJob(_propagator->account(), _item->_fileId, SetEncryptionFlagApiJob::FlagAction::Clear, this);
    connect(job, &SetEncryptionFlagApiJob::success, this, [this](const QByteArray &) {
        _flagCleared = true;
        deleteRemoteItem(_item->_file);
    });
    connect(job, &SetEncryptionFlagApiJob::error, this, [this](const QByteArray &, int httpReturnCode, const QString &errorMessage) {
        _item->_httpErrorCode = quint16(qMax(httpReturnCode, 0));
        storeFirstErrorString(tr("Could not remove the encryption flag of %1: %2").arg(_item->_file, errorMessage));
        taskFailed();
    });
    job->start();
}

bool PropagateRemoteDeleteEncryptedRootFolder::remoteItemMissing()
{
    if (!_flagCleared)
        return false;
    qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "The encrypted folder" << _item->_file
                                                          << "left its place before its DELETE; setting its flag again";
    setEncryptionFlagAgain(true);
    return true;
}

void PropagateRemoteDeleteEncryptedRootFolder::remoteItemDeleteFailed()
{
    if (!_flagCleared || !_propagator) {
        taskFailed();
        return;
    }
    // Left plain, the folder would still hold ciphertext (of files another device put there
    // meanwhile, and the metadata) while every device that knows it keeps it as encrypted: what
    // anybody made in it from then on would stay in the clear and unread by them, for good.
    // Flagged again, it is the encrypted folder the next run deletes once more.
    setEncryptionFlagAgain(false);
}

void PropagateRemoteDeleteEncryptedRootFolder::setEncryptionFlagAgain(bool deleted)
{
    if (!_propagator) {
        taskFailed();
        return;
    }
    _flagCleared = false;
    auto *job = new SetEncryptionFlagApiJob(_propagator->account(), _item->_fileId, SetEncryptionFlagApiJob::FlagAction::Set, this);
    connect(job, &SetEncryptionFlagApiJob::success, this, [this, deleted](const QByteArray &) {
        if (deleted)
            remoteItemDeleted();
        else
            taskFailed();
    });
    connect(job, &SetEncryptionFlagApiJob::error, this, [this, deleted](const QByteArray &, int httpReturnCode, const QString &) {
        qCWarning(lcPropagateRemoteDeleteEncryptedRootFolder) << "Could not set the encryption flag of" << _item->_file
                                                              << "again, HTTP code:" << httpReturnCode;
        if (deleted && httpReturnCode == 404) {
            // Gone altogether: there is no folder left to flag.
            remoteItemDeleted();
            return;
        }
        // Said before the DELETE's own error (stored first): this is what the user has to know,
        // the next run marks the folder encrypted again.
        const QString deleteError = _errorString;
        _errorString = tr("The folder %1 is no longer marked encrypted on the server.").arg(_item->_file);
        if (!deleteError.isEmpty())
            _errorString += QLatin1Char(' ') + tr("Deleting it failed: %1").arg(deleteError);
        taskFailed();
    });
    job->start();
}

}
