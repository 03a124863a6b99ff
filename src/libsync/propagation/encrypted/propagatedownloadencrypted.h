#pragma once
// Serves the download of one file inside an end-to-end encrypted folder: finds
// the file's entry in its folder's metadata (by its object name) and, once the
// download job has the encrypted content in its temporary file, decrypts that
// into a second temporary file which then takes its place.

#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QScopedPointer>

namespace FRW {

class FerrowPropagator;
class SyncJournalDb;

class REZIVIROR_EXPORT PropagateDownloadEncrypted : public QObject
{
    Q_OBJECT
public:
    PropagateDownloadEncrypted(FerrowPropagator *propagator, const QString &localParentPath, SyncFileItemPtr item, QObject *parent = nullptr);
    // A decrypted file the download did not take (it failed before) goes with this object.
    ~PropagateDownloadEncrypted() override;

    void start();
    // Decrypts the downloaded file; on success tmpFile names the decrypted file
    // and the encrypted one is gone. On failure neither file is left behind.
    bool decryptFile(QFile &tmpFile);
    // After failed(): its reason where it is more than missing encryption information
    // (empty otherwise); after a failed decryptFile(): why.
    [[nodiscard]] QString errorString() const { return _errorText; }

signals:
    void fileMetadataFound();
    void failed();

private slots:
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);

private:
    FerrowPropagator *_propagator;
    QString _localParentPath;
    SyncFileItemPtr _item;
    QFileInfo _info;
    FolderMetadata::EncryptedFile _fileEntry;
    QString _errorText;
    QString _parentFullRemotePath;
    QScopedPointer<EncryptedFolderMetadataHandler> _metadataHandler;
    // The decrypted file, named in the journal while it exists (see owntemporaryfiles.h).
    QPointer<SyncJournalDb> _decryptedJournal;
    QString _decryptedRelativePath;
    QString _decryptedFullPath;
};

}
