/*
 * Removes one encrypted item from the server in a fixed order: fetch the parent folder's metadata,
 * drop the item's entry, upload the result, then delete the item itself. The entry goes first, so
 * a failed upload stops the run with item and entry both still in place. Where there is no
 * metadata or no matching entry, the upload is skipped. The base class supplies the steps and
 * calls back into the slots here.
 */
#include "libsync/propagation/encrypted/propagateremotedeleteencrypted.h"

#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/e2e/foldermetadata.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcPropagateRemoteDeleteEncrypted, "brimvale.sync.propagator.remove.encrypted", QtDebugMsg)

PropagateRemoteDeleteEncrypted::PropagateRemoteDeleteEncrypted(FerrowPropagator *propagator, SyncFileItemPtr item, QObject *parent)
    : BasePropagateRemoteDeleteEncrypted(propagator, std::move(item), parent)
{
}

void PropagateRemoteDeleteEncrypted::start()
{
    // The metadata belongs to the parent, so the last part is cut off: "A/x1" gives "A", while a
    // name without a slash gives ".".
    const QString &encryptedName = _item->details()._e2eMangledName;
    const auto slash = encryptedName.lastIndexOf(QLatin1Char('/'));
    fetchMetadataForPath(slash < 0 ? QStringLiteral(".") : encryptedName.left(slash));
}

void PropagateRemoteDeleteEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (failOnRefusedLock(statusCode, message))
        return;

    if (statusCode == 404) {
        qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata not found, but let's proceed with removing the file anyway.";
        deleteRemoteItem(_item->details()._e2eMangledName);
        return;
    }

    // Metadata is taken only from a 200 answer; any other status leaves the pointer null and ends
    // in the failure branch.
    const auto metadata = statusCode == 200 ? folderMetadata() : QSharedPointer<FolderMetadata>();
    if (!metadata || !metadata->isValid()) {
        storeFirstErrorString(message.isEmpty() ? tr("Could not read the metadata of the encrypted folder of %1.").arg(_item->_file)
                                                : message);
        taskFailed();
        return;
    }

    qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata Received, preparing it for removal of the file";
    // Entries are removed by plain name, without folders: "A/photo.jpg" becomes "photo.jpg". The
    // DELETE, in contrast, uses the mangled path.
    const QString fileName = QFileInfo(_propagator->fullLocalPath(_item->_file)).fileName();
    if (metadata->removeEncryptedFile(fileName)) {
        qCDebug(lcPropagateRemoteDeleteEncrypted) << "Metadata updated, sending to the server.";
        // The lock is kept because the DELETE that follows still has to run under it.
        uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
        return;
    }
    deleteRemoteItem(_item->details()._e2eMangledName);
}

void PropagateRemoteDeleteEncrypted::slotUpdateMetadataJobFinished(int statusCode, const QString &message)
{
    if (statusCode != 200
        && failWhenLockedElsewhere(tr("The encrypted folder of %1 is locked by another device; it is deleted on the server once that "
                                      "lock is let go.")
                                       .arg(QDir::toNativeSeparators(_item->_file)))) {
        return;
    }
    if (statusCode != 200) {
        // The metadata still lists the item: deleting it now would leave an
        // entry without a file behind. The item stays for the next run.
        qCWarning(lcPropagateRemoteDeleteEncrypted) << "Updating the metadata failed with" << statusCode << message
                                                    << "; the item is not deleted";
        // A negative code would wrap in the cast, -1 becoming 65535, so only positive ones are
        // stored.
        if (statusCode > 0)
            _item->_httpErrorCode = quint16(statusCode);
        storeFirstErrorString(tr("Could not update the metadata of the encrypted folder of %1 (%2).")
                                  .arg(_item->_file, message.isEmpty() ? QString::number(statusCode) : message));
        taskFailed();
        return;
    }
    deleteRemoteItem(_item->details()._e2eMangledName);
}

void PropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(const QByteArray &folderId, int statusCode)
{
    // The base handler runs first. The result then comes from _isTaskFailed and not from
    // statusCode, so a failed task reports failure even if the unlock itself went well.
    BasePropagateRemoteDeleteEncrypted::slotFolderUnLockFinished(folderId, statusCode);
    emitFinished(!_isTaskFailed);
}

}
