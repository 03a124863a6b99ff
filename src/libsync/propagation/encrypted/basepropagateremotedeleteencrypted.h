#pragma once
// The steps every deletion inside an end-to-end encrypted folder shares:
// fetching the folder's metadata, uploading it changed under the folder lock,
// the DELETE with the lock token (never into the server's trash bin), removing
// the journal record and unlocking the folder again.

#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkReply>

#include <memory>

namespace FRW {

class FerrowPropagator;
class FolderMetadata;

class REZIVIROR_EXPORT BasePropagateRemoteDeleteEncrypted : public QObject
{
    Q_OBJECT
public:
    BasePropagateRemoteDeleteEncrypted(FerrowPropagator *propagator, SyncFileItemPtr item, QObject *parent);
    ~BasePropagateRemoteDeleteEncrypted() override;

    virtual void start() = 0;

    [[nodiscard]] QNetworkReply::NetworkError networkError() const { return _networkError; }
    [[nodiscard]] QString errorString() const { return _errorString; }
    // After finished(false): another client holds the lock of the folder whose metadata names the
    // item. Nothing was changed on the server; the deletion waits for a later run.
    [[nodiscard]] bool folderLockedElsewhere() const { return _folderLockedElsewhere; }

signals:
    void finished(bool success);

protected slots:
    virtual void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode);
    virtual void slotFetchMetadataJobFinished(int statusCode, const QString &message) = 0;
    virtual void slotUpdateMetadataJobFinished(int statusCode, const QString &message) = 0;
    void slotDeleteRemoteItemFinished();

protected:
    [[nodiscard]] QString folderPath() const;
    void storeFirstError(QNetworkReply::NetworkError err);
    void storeFirstErrorString(const QString &errString);

    // path: relative to the sync folder (on the server, so with encrypted names below the top-level folder).
    void fetchMetadataForPath(const QString &path);
    [[nodiscard]] QSharedPointer<FolderMetadata> folderMetadata() const;
    [[nodiscard]] QByteArray folderToken() const;
    void uploadMetadata(EncryptedFolderMetadataHandler::UploadMode uploadMode);

    // filename: relative to the sync folder's remote root.
    void deleteRemoteItem(const QString &filename);
    void unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result);
    void taskFailed();
    // The DELETE of deleteRemoteItem() failed (its error is stored): fails the task.
    virtual void remoteItemDeleteFailed() { taskFailed(); }
    // The DELETE of deleteRemoteItem() answered 404. Returns true when the subclass takes it
    // from there (it then calls remoteItemDeleted() or fails); by default it counts as deleted.
    virtual bool remoteItemMissing() { return false; }
    // The item is gone from the server: its record goes, the folder is unlocked, and the task is done.
    void remoteItemDeleted();
    // Emits finished once; later calls are dropped.
    void emitFinished(bool success);

    // True when filename names something strictly inside the sync folder: never
    // the root itself, no "." or ".." segment.
    [[nodiscard]] static bool isDeletableRemotePath(const QString &filename);

    // The metadata handler answers twice: once for the fetch, then again only
    // when locking the folder was refused. Returns true (and fails the task, no
    // retry) for that second answer; the first one is the caller's to handle.
    bool failOnRefusedLock(int statusCode, const QString &message);
    // For a failed metadata upload: when the server refused the folder's lock because another
    // client holds it, fails the task with this reason (and no HTTP code on the item, so that
    // the wait is not taken for a fault of the item's) and returns true.
    bool failWhenLockedElsewhere(const QString &reason);

    QPointer<FerrowPropagator> _propagator;
    SyncFileItemPtr _item;
    bool _isTaskFailed = false;
    bool _folderLockedElsewhere = false;
    QNetworkReply::NetworkError _networkError = QNetworkReply::NoError;
    QString _errorString;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;

private:
    bool _finishedEmitted = false;
    bool _metadataFetched = false;
};

}
