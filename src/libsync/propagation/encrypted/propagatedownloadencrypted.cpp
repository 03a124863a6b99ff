/*
 * Finds the decryption data for one encrypted file and later decrypts its downloaded content.
 * start() looks up the encrypted top-level folder in the journal and fetches the parent folder's
 * metadata; the answer is searched for the file's entry, which is kept in _fileEntry. Only after
 * fileMetadataFound() does decryptFile() have the key and vector it needs. The decrypted temporary
 * file is recorded in the journal, and the destructor clears up both the file and that record.
 */
#include "libsync/propagation/encrypted/propagatedownloadencrypted.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/owntemporaryfiles.h"
#include "libsync/propagation/propagatedownload.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcPropagateDownloadEncrypted, "brimvale.sync.propagator.download.encrypted", QtInfoMsg)

namespace FRW {

// _info is built from the member _item, as the parameter has been moved from by then; this relies
// on _item being declared before _info.
PropagateDownloadEncrypted::PropagateDownloadEncrypted(FerrowPropagator *propagator, const QString &localParentPath,
    SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _localParentPath(localParentPath)
    , _item(std::move(item))
    , _info(_item->_file)
{
    const QString remoteName = _item->details()._e2eMangledName.isEmpty() ? _item->_file : _item->details()._e2eMangledName;
    // The parts are joined without adding a slash, so remotePath() has to end in one. With
    // "/Docs/" and the mangled name "A/x1", full is "Docs/A/x1" and the parent "Docs/A".
    const QString full = Utility::noLeadingSlashPath(_propagator->remotePath()) + remoteName;
    _parentFullRemotePath = full.left(full.lastIndexOf(QLatin1Char('/')));
}

void PropagateDownloadEncrypted::start()
{
    const QString rootPath = Utility::fullRemotePathToRemoteSyncRootRelative(_parentFullRemotePath, _propagator->remotePath());
    SyncJournalFileRecord record;
    // Fails without setting _errorText, which tells the caller that encryption information is
    // missing. The case below, where a record exists but is not an encrypted top-level folder,
    // does set a text.
    if (!_propagator->_syncJournal->getRootE2eFolderRecord(rootPath, &record) || !record.isValid()) {
        emit failed();
        return;
    }
    if (!isE2eTopLevelFolderRecord(record)) {
        qCWarning(lcPropagateDownloadEncrypted) << "No encrypted top-level folder known above" << rootPath << "; the topmost is"
                                                << record.path();
        _errorText = tr("The file %1 is not downloaded: no encrypted top-level folder above it is known here.")
                         .arg(QDir::toNativeSeparators(_item->_file));
        emit failed();
        return;
    }
    _metadataHandler.reset(new EncryptedFolderMetadataHandler(_propagator->account(), _parentFullRemotePath,
        _propagator->remotePath(), _propagator->_syncJournal, record.path()));
    connect(_metadataHandler.data(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &PropagateDownloadEncrypted::slotFetchMetadataJobFinished);
    _metadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void PropagateDownloadEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        qCCritical(lcPropagateDownloadEncrypted) << "Failed to find encrypted metadata information of remote file" << _info.fileName()
                                                 << message;
        emit failed();
        return;
    }
    qCDebug(lcPropagateDownloadEncrypted) << "Metadata Received reading" << _item->_file << _item->details()._e2eMangledName;
    const auto metadata = _metadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCCritical(lcPropagateDownloadEncrypted) << "Failed to find encrypted metadata information of remote file" << _info.fileName();
        emit failed();
        return;
    }

    // Metadata entries carry bare names, so only the last part of the path is compared: "A/x1" is
    // looked up as "x1".
    const QString wantedName = _item->details()._e2eMangledName.section(QLatin1Char('/'), -1);
    const auto files = metadata->files();
    for (const auto &file : files) {
        if (file.encryptedFilename == wantedName) {
            // Copied before the signal, since a receiver may go on to decryptFile(), which reads
            // the key and vector from it.
            _fileEntry = file;
            qCDebug(lcPropagateDownloadEncrypted) << "Found matching encrypted metadata for file, starting download";
            emit fileMetadataFound();
            return;
        }
    }
    qCCritical(lcPropagateDownloadEncrypted) << "Failed to find matching encrypted metadata for file, starting download of remote file"
                                             << _info.fileName();
    emit failed();
}

PropagateDownloadEncrypted::~PropagateDownloadEncrypted()
{
    // An empty path means decryptFile() never got as far as naming an output file. The journal
    // entry is dropped only once the file is gone; if removing it fails, the entry stays and the
    // leftover remains known.
    if (_decryptedRelativePath.isEmpty())
        return;
    // Moved into place by the download, or removed on a failure; else it goes now.
    if (!QFileInfo::exists(_decryptedFullPath) || FileSystem::remove(_decryptedFullPath))
        forgetTemporaryFile(_decryptedJournal, _decryptedRelativePath);
}

// Must run after fileMetadataFound(), as _fileEntry is otherwise unset. On success the caller's
// tmpFile object is switched to the decrypted file.
bool PropagateDownloadEncrypted::decryptFile(QFile &tmpFile)
{
    const QString tmpFileName = createDownloadTmpFileName(_item->_file + QStringLiteral("_dec"));
    qCDebug(lcPropagateDownloadEncrypted) << "Content Checksum Computed starting decryption" << tmpFileName;
    // Closing flushes what the download has buffered, so the decryption reads the whole content.
    tmpFile.close();

    QFile output(_propagator->fullLocalPath(tmpFileName));
    // The plain text must not outlive a crash beside the file: named in the journal first.
    _decryptedJournal = _propagator->_syncJournal;
    _decryptedRelativePath = tmpFileName;
    _decryptedFullPath = output.fileName();
    rememberTemporaryFile(_decryptedJournal, _decryptedRelativePath);
    // The journal entry is not dropped on failure; the destructor does that after checking that
    // the output is really gone.
    if (!EncryptionHelper::fileDecryption(_fileEntry.encryptionKey, _fileEntry.initializationVector, &tmpFile, &output)) {
        tmpFile.close();
        output.close();
        // Neither the ciphertext nor a partly written (unauthenticated) plain text is kept.
        FileSystem::remove(tmpFile.fileName());
        if (output.exists())
            FileSystem::remove(output.fileName());
        _errorText = tr("The file %1 could not be decrypted: its content does not match its encryption information.")
                         .arg(QDir::toNativeSeparators(_item->_file));
        return false;
    }
    qCDebug(lcPropagateDownloadEncrypted) << "Decryption finished" << tmpFile.fileName() << output.fileName();
    tmpFile.close();
    output.close();

    // If the encrypted file cannot be removed, the step counts as failed and the plain text is
    // deleted, so that no decrypted copy stays behind from a failed download.
    if (!tmpFile.remove()) {
        qCWarning(lcPropagateDownloadEncrypted) << "Failed to remove temporary file" << tmpFile.errorString();
        _errorText = tmpFile.errorString();
        FileSystem::remove(output.fileName());
        return false;
    }
    // QFile takes a new name only while closed, hence the close() calls above.
    tmpFile.setFileName(output.fileName());
    return true;
}

}
