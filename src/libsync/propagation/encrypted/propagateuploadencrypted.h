#pragma once
// Prepares the upload of one file, or the creation of one folder, inside an
// end-to-end encrypted folder: fetches the folder's metadata, picks or makes
// the item's entry (object name, key, always a fresh initialisation vector),
// encrypts the file into a temporary file, stores the changed metadata under a
// folder lock that it keeps, and hands the encrypted file to its owner. The
// owner uploads it with the lock token and asks for the unlock afterwards.

#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QScopedPointer>
#include <QtCore/QString>

#include <memory>

class QTemporaryFile;

namespace FRW {

class FerrowPropagator;
class SyncJournalDb;

// The name pattern (for QTemporaryFile) of the ciphertext of the local file at this path while
// it is uploaded: beside the file, hidden, and ending as the sync's ignored temporary files end
// (".~"), so that no run takes it for a file of the user's. A long name is cut to leave room for
// the rest within a file name's 255 bytes.
REZIVIROR_EXPORT QString encryptedCopyTemplate(const QString &localFilePath);

class REZIVIROR_EXPORT PropagateUploadEncrypted : public QObject
{
    Q_OBJECT
public:
    // remoteParentPath: the parent folder's server path relative to the sync
    // folder's remote root (its object name when the parent is itself nested).
    PropagateUploadEncrypted(FerrowPropagator *propagator, const QString &remoteParentPath, SyncFileItemPtr item, QObject *parent = nullptr);
    ~PropagateUploadEncrypted() override;

    void start();
    void unlockFolder();
    // The unlock after the file's upload failed. The metadata already names the new
    // ciphertext: the server's file is looked at first, and when the upload did not reach
    // it the metadata changes are rolled back with the unlock.
    void unlockFolderAfterFailedUpload();

    [[nodiscard]] QByteArray folderToken() const;
    [[nodiscard]] bool isFolderLocked() const;
    [[nodiscard]] bool isUnlockRunning() const;
    // The full path of the encrypted temporary file; empty for a folder or before encryption.
    [[nodiscard]] QString encryptedTemporaryFile() const { return _encryptedTemporaryFile; }
    // Once the upload has ended the ciphertext is of no further use.
    void removeEncryptedTemporaryFile();
    // After error(): the server's file changed after discovery, so nothing was stored.
    [[nodiscard]] bool changedOnServer() const { return _changedOnServer; }
    // After error(): the local file changed while it was read for encryption.
    [[nodiscard]] bool changedLocally() const { return _changedLocally; }
    // After error(): the journal knows no encrypted top-level folder above the file's folder
    // (without one the folder's metadata cannot be read or written); nothing was sent.
    [[nodiscard]] bool noEncryptedTopLevelFolder() const { return _noEncryptedTopLevelFolder; }
    // After error(): the server refused the folder's lock, as another client holds it (or a
    // client that died holding it: the server lets such a lock run out). Nothing was sent.
    [[nodiscard]] bool folderLockedElsewhere() const { return _folderLockedElsewhere; }
    // After a failed upload's unlock: its ciphertext did not reach the server, and the
    // metadata was rolled back to what it was before.
    [[nodiscard]] bool rolledBack() const { return _rolledBack; }
    // The local file's time and size when it was read for encryption: what the ciphertext
    // holds. A file changed since must not be recorded as this upload's content. (0 and -1
    // until a file was encrypted.)
    [[nodiscard]] time_t encryptedModtime() const { return _encryptedModtime; }
    [[nodiscard]] qint64 encryptedSize() const { return _encryptedSize; }
    // "TYPE:value" of the plain bytes the encryption read, the content the journal records
    // for the file (the server's checksum is of the ciphertext); empty until a file was
    // encrypted, or when they could not be hashed.
    [[nodiscard]] QByteArray plainChecksumHeader() const { return _plainChecksumHeader; }
    // The tag that ends the ciphertext (empty until a file was encrypted).
    [[nodiscard]] QByteArray authenticationTag() const { return _authenticationTag; }

signals:
    void finalized(const QString &path, const QString &filename, quint64 size);
    void error();
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

private slots:
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void slotUploadMetadataFinished(int statusCode, const QString &message);

private:
    // What the upload may replace on the server, and so what must be there before the
    // metadata changes.
    enum class ExpectedServerState { Absent, SameEtag, Any };
    ExpectedServerState expectedServerState() const;
    void checkServerFileThenEncrypt(const FolderMetadata::EncryptedFile &encryptedFile);
    void encryptAndStoreMetadata(FolderMetadata::EncryptedFile encryptedFile);
    void fail();
    // Makes the ciphertext's (still empty) file; false when none could be made.
    bool createEncryptedCopy(const QString &localFilePath);

    FerrowPropagator *_propagator;
    SyncFileItemPtr _item;
    QString _parentRemotePath;
    QString _parentFullRemotePath;
    QString _encryptedFilePath;
    QString _objectName; // the item's random name on the server
    QString _encryptedTemporaryFile;
    // The ciphertext's file: only this user may read it, and it goes when this object does.
    std::unique_ptr<QTemporaryFile> _encryptedCopy;
    // Where the copy beside the file is named while it exists (see owntemporaryfiles.h).
    QPointer<SyncJournalDb> _copyJournal;
    QString _copyRelativePath;
    QScopedPointer<EncryptedFolderMetadataHandler> _metadataHandler;
    bool _metadataUploadStarted = false;
    bool _fileEncrypted = false; // a file (not a folder) was encrypted for this upload
    bool _failed = false;
    bool _changedOnServer = false;
    bool _changedLocally = false;
    bool _noEncryptedTopLevelFolder = false;
    bool _folderLockedElsewhere = false;
    time_t _encryptedModtime = 0;
    qint64 _encryptedSize = -1;
    QByteArray _authenticationTag;
    QByteArray _plainChecksumHeader;
    // The server's file before the upload, as seen under the lock (absent: empty ETag).
    QString _objectPath;
    QByteArray _objectEtagBeforeUpload;
    bool _objectStateKnown = false;
    bool _unlockPending = false;
    bool _rolledBack = false;
};

}
