#include "libsync/propagation/encrypted/propagateuploadencrypted.h"

#include "common/checksumcalculator.h"
#include "common/checksums.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/propagation/owntemporaryfiles.h"
#include "libsync/config/filesystem.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/network/networkjobs.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMimeDatabase>
#include <QtCore/QTemporaryFile>

Q_LOGGING_CATEGORY(lcPropagateUploadEncrypted, "brimvale.sync.propagator.upload.encrypted", QtInfoMsg)

namespace FRW {

namespace {

    // The plain file as the encryption reads it, hashed on the way: the checksum is of the very
    // bytes the ciphertext holds, whatever is written to the file meanwhile. (The encryption
    // reads it once, from its start to its end, and each byte comes through readData once.)
    class HashedWhileReadFile : public QFile
    {
    public:
        HashedWhileReadFile(const QString &path, const QByteArray &checksumType)
            : QFile(path)
            , _type(checksumType)
            , _calculator(checksumType)
        {
        }

        // The header of all that was read, where that was the whole file of this size.
        QByteArray checksumHeader(qint64 fileSize)
        {
            if (!_hashed || !_calculator.isValid() || _bytesRead != fileSize)
                return QByteArray();
            return makeChecksumHeader(_type, _calculator.result());
        }

    protected:
        qint64 readData(char *data, qint64 maxlen) override
        {
            const qint64 read = QFile::readData(data, maxlen);
            if (read > 0) {
                _hashed = _hashed && _calculator.addData(data, read);
                _bytesRead += read;
            }
            return read;
        }

    private:
        QByteArray _type;
        ChecksumCalculator _calculator;
        qint64 _bytesRead = 0;
        bool _hashed = true;
    };

}

PropagateUploadEncrypted::PropagateUploadEncrypted(FerrowPropagator *propagator, const QString &remoteParentPath,
    SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _propagator(propagator)
    , _item(std::move(item))
    , _parentRemotePath(Utility::noLeadingSlashPath(remoteParentPath))
{
    _parentFullRemotePath = Utility::noTrailingSlashPath(
        Utility::trailingSlashPath(Utility::noLeadingSlashPath(_propagator->remotePath())) + _parentRemotePath);
}

PropagateUploadEncrypted::~PropagateUploadEncrypted()
{
    // The ciphertext is of no use once the owner is done with it.
    removeEncryptedTemporaryFile();
}

QString encryptedCopyTemplate(const QString &localFilePath)
{
    // "." before the name, ".~" and QTemporaryFile's six unique characters after it.
    constexpr int maxNameBytes = 255;
    constexpr int addedBytes = 1 + 2 + 6;
    const QFileInfo info(localFilePath);
    QString name = info.fileName();
    while (name.toUtf8().size() > maxNameBytes - addedBytes) {
        name.chop(1);
        if (!name.isEmpty() && name.back().isHighSurrogate())
            name.chop(1);
    }
    return Utility::trailingSlashPath(info.path()) + QLatin1Char('.') + name + QStringLiteral(".~XXXXXX");
}

void PropagateUploadEncrypted::removeEncryptedTemporaryFile()
{
    if (_encryptedCopy) {
        if (!_encryptedCopy->remove() && _encryptedCopy->exists()) {
            // Its journal row stays: the start of the next run removes it.
            qCWarning(lcPropagateUploadEncrypted) << "Could not remove the encrypted temporary file" << _encryptedTemporaryFile;
        } else {
            forgetTemporaryFile(_copyJournal, _copyRelativePath);
        }
        _encryptedCopy.reset();
    }
    _copyJournal.clear();
    _copyRelativePath.clear();
    _encryptedTemporaryFile.clear();
}

bool PropagateUploadEncrypted::createEncryptedCopy(const QString &localFilePath)
{
    removeEncryptedTemporaryFile();
    _encryptedCopy = std::make_unique<QTemporaryFile>(encryptedCopyTemplate(localFilePath));
    if (!_encryptedCopy->open()) {
        // A folder that takes no new file here: the system's temporary folder still gives a
        // name nobody else has, open to this user alone.
        qCInfo(lcPropagateUploadEncrypted) << "Could not create the encrypted copy beside" << localFilePath << ":"
                                           << _encryptedCopy->errorString() << "; using the temporary folder";
        _encryptedCopy = std::make_unique<QTemporaryFile>();
        if (!_encryptedCopy->open()) {
            qCWarning(lcPropagateUploadEncrypted) << "Could not create an encrypted copy of" << localFilePath << ":"
                                                  << _encryptedCopy->errorString();
            _encryptedCopy.reset();
            return false;
        }
    }
    _encryptedTemporaryFile = _encryptedCopy->fileName();
    const QString root = Utility::trailingSlashPath(_propagator->localPath());
    if (_encryptedTemporaryFile.startsWith(root)) {
        // Beside the file (not in the system's temporary folder, which the system cleans):
        // named in the journal before the ciphertext goes into it.
        _copyJournal = _propagator->_syncJournal;
        _copyRelativePath = _encryptedTemporaryFile.mid(root.size());
        rememberTemporaryFile(_copyJournal, _copyRelativePath);
    }
    // Written afresh by the encryption, which opens it again.
    _encryptedCopy->close();
    return true;
}

void PropagateUploadEncrypted::start()
{
    const QString rootPath = Utility::fullRemotePathToRemoteSyncRootRelative(_parentFullRemotePath, _propagator->remotePath());
    SyncJournalFileRecord record;
    if (!_propagator->_syncJournal->getRootE2eFolderRecord(rootPath, &record) || !record.isValid()) {
        fail();
        return;
    }
    if (!isE2eTopLevelFolderRecord(record)) {
        qCWarning(lcPropagateUploadEncrypted) << "No encrypted top-level folder known above" << rootPath << "; the topmost is"
                                              << record.path();
        _noEncryptedTopLevelFolder = true;
        fail();
        return;
    }
    _metadataHandler.reset(new EncryptedFolderMetadataHandler(_propagator->account(), _parentFullRemotePath,
        _propagator->remotePath(), _propagator->_syncJournal, record.path()));
    connect(_metadataHandler.data(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &PropagateUploadEncrypted::slotFetchMetadataJobFinished);
    _metadataHandler->fetchMetadata(EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void PropagateUploadEncrypted::fail()
{
    if (_failed)
        return;
    _failed = true;
    removeEncryptedTemporaryFile();
    emit error();
}

void PropagateUploadEncrypted::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    qCDebug(lcPropagateUploadEncrypted) << "Metadata Received, Preparing it for the new file." << message;
    if (_failed)
        return;
    if (statusCode != 200 || _metadataUploadStarted) {
        // A second answer while the metadata is being stored can only be a refusal.
        fail();
        return;
    }

    const auto metadata = _metadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCWarning(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload. Invalid metadata.";
        fail();
        return;
    }

    const QFileInfo info(_propagator->fullLocalPath(_item->_file));
    const QString fileName = info.fileName();

    FolderMetadata::EncryptedFile encryptedFile;
    bool found = false;
    const auto files = metadata->files();
    for (const auto &file : files) {
        if (file.originalFilename == fileName) {
            // The last matching entry wins; a changed file keeps its object name and key.
            encryptedFile = file;
            found = true;
        }
    }
    if (!found) {
        encryptedFile.encryptionKey = EncryptionHelper::generateRandom(16);
        encryptedFile.encryptedFilename = QString::fromLatin1(EncryptionHelper::generateRandomFilename());
        encryptedFile.originalFilename = fileName;
        QByteArray mimetype = QMimeDatabase().mimeTypeForFile(info).name().toLocal8Bit();
        if (mimetype == "inode/directory")
            mimetype = "httpd/unix-directory";
        encryptedFile.mimetype = mimetype;
        // A new random object name: nothing is there yet.
        _objectPath = _parentFullRemotePath + QLatin1Char('/') + encryptedFile.encryptedFilename;
        _objectStateKnown = true;
    } else if (!info.isDir()) {
        // The metadata must not name a new initialisation vector for a ciphertext the upload
        // will then not replace: under the lock, the server's file is checked first.
        checkServerFileThenEncrypt(encryptedFile);
        return;
    }
    encryptAndStoreMetadata(encryptedFile);
}

PropagateUploadEncrypted::ExpectedServerState PropagateUploadEncrypted::expectedServerState() const
{
    // As the upload's own conditions: a new file replaces nothing, a changed one only
    // the version this run saw.
    if (_item->_instruction == LODIX_INSTRUCTION_NEW)
        return ExpectedServerState::Absent;
    if (_item->_instruction == LODIX_INSTRUCTION_SYNC && !_item->_etag.isEmpty() && _item->_etag != "empty_etag")
        return ExpectedServerState::SameEtag;
    return ExpectedServerState::Any;
}

void PropagateUploadEncrypted::checkServerFileThenEncrypt(const FolderMetadata::EncryptedFile &encryptedFile)
{
    const QString path = _parentFullRemotePath + QLatin1Char('/') + encryptedFile.encryptedFilename;
    auto *job = new RequestEtagJob(_propagator->account(), path, this);
    connect(job, &RequestEtagJob::finishedWithResult, this, [this, encryptedFile](const HttpResult<QByteArray> &etag) {
        if (_failed)
            return;
        const bool absent = !etag && etag.error().code == 404;
        if (!etag && !absent) {
            fail();
            return;
        }
        _objectPath = _parentFullRemotePath + QLatin1Char('/') + encryptedFile.encryptedFilename;
        _objectEtagBeforeUpload = etag ? *etag : QByteArray();
        _objectStateKnown = true;
        const auto expected = expectedServerState();
        const bool asExpected = expected == ExpectedServerState::Any
            || (expected == ExpectedServerState::Absent ? absent : (etag && *etag == _item->_etag));
        if (!asExpected) {
            qCInfo(lcPropagateUploadEncrypted) << "The server's file changed after discovery, not uploading" << _item->_file;
            _changedOnServer = true;
            fail();
            return;
        }
        encryptAndStoreMetadata(encryptedFile);
    });
    job->start();
}

void PropagateUploadEncrypted::encryptAndStoreMetadata(FolderMetadata::EncryptedFile encryptedFile)
{
    const auto metadata = _metadataHandler->folderMetadata();
    const QFileInfo info(_propagator->fullLocalPath(_item->_file));
    // No upload ever reuses an initialisation vector.
    encryptedFile.initializationVector = EncryptionHelper::generateRandom(16);

    _item->editDetails()._e2eMangledName = Utility::trailingSlashPath(_parentRemotePath) + encryptedFile.encryptedFilename;
    _item->_e2eEncryptionStatusRemote = metadata->existingMetadataEncryptionStatus();
    _item->_e2eEncryptionServerCapability =
        EncryptionStatusEnums::itemStatusFromApiVersion(_propagator->account()->capabilities().clientSideEncryptionVersion());

    qCDebug(lcPropagateUploadEncrypted) << "Creating the encrypted file.";
    _objectName = encryptedFile.encryptedFilename;
    if (info.isDir()) {
        _encryptedFilePath = encryptedFile.encryptedFilename;
    } else {
        HashedWhileReadFile input(info.absoluteFilePath(), _propagator->account()->capabilities().preferredUploadChecksumType());
        _plainChecksumHeader.clear();
        if (!createEncryptedCopy(info.absoluteFilePath())) {
            fail();
            return;
        }
        QByteArray tag;
        const time_t modtime = FileSystem::getModTime(info.absoluteFilePath());
        const qint64 size = FileSystem::getSize(info.absoluteFilePath());
        if (!EncryptionHelper::fileEncryption(encryptedFile.encryptionKey, encryptedFile.initializationVector, &input,
                _encryptedCopy.get(), tag)) {
            qCWarning(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload.";
            fail();
            return;
        }
        if (modtime <= 0 || !FileSystem::verifyFileUnchanged(info.absoluteFilePath(), size, modtime)) {
            // Written to while it was read: the ciphertext may hold neither version.
            qCInfo(lcPropagateUploadEncrypted) << "The local file changed while it was encrypted, not uploading" << _item->_file;
            _changedLocally = true;
            fail();
            return;
        }
        // What the ciphertext holds: a change made after this point is a change still to send.
        _encryptedModtime = modtime;
        _encryptedSize = size;
        encryptedFile.authenticationTag = tag;
        _authenticationTag = tag;
        _plainChecksumHeader = input.checksumHeader(size);
        _encryptedFilePath = _encryptedTemporaryFile;
        _fileEncrypted = true;
    }

    qCDebug(lcPropagateUploadEncrypted) << "Creating the metadata for the encrypted file.";
    if (!metadata->addEncryptedFile(encryptedFile)) {
        qCWarning(lcPropagateUploadEncrypted) << "There was an error encrypting the file, aborting upload. Invalid metadata file name.";
        fail();
        return;
    }

    qCDebug(lcPropagateUploadEncrypted) << "Metadata created, sending to the server.";
    _metadataUploadStarted = true;
    connect(_metadataHandler.data(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &PropagateUploadEncrypted::slotUploadMetadataFinished, Qt::UniqueConnection);
    _metadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void PropagateUploadEncrypted::slotUploadMetadataFinished(int statusCode, const QString &message)
{
    if (_failed)
        return;
    if (statusCode != 200) {
        qCWarning(lcPropagateUploadEncrypted) << "Update metadata error for folder" << _metadataHandler->folderId() << "with error" << message
                                              << statusCode;
        _folderLockedElsewhere = _metadataHandler->isLockedElsewhere();
        fail();
        return;
    }
    qCDebug(lcPropagateUploadEncrypted) << "Uploading of the metadata success, Encrypting the file";

    const QString remoteName = Utility::trailingSlashPath(_parentRemotePath) + _objectName;
    if (_encryptedTemporaryFile.isEmpty()) {
        // A folder: nothing was written, only its encrypted name is needed.
        qCDebug(lcPropagateUploadEncrypted) << "Encrypted Info:" << remoteName;
        emit finalized(QStringLiteral("./") + _objectName, remoteName, 0);
        return;
    }
    const auto size = quint64(qMax<qint64>(0, FileSystem::getSize(_encryptedFilePath)));
    const QString localPath = _encryptedFilePath;
    qCDebug(lcPropagateUploadEncrypted) << "Encrypted Info:" << localPath << remoteName << size;
    qCDebug(lcPropagateUploadEncrypted) << "Finalizing the upload part, now the actual uploader will take over";
    emit finalized(localPath, remoteName, size);
}

void PropagateUploadEncrypted::unlockFolder()
{
    if (_unlockPending)
        return;
    if (!_metadataHandler) {
        // Nothing was ever locked.
        emit folderUnlocked(QByteArray(), 204);
        return;
    }
    connect(_metadataHandler.data(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &PropagateUploadEncrypted::folderUnlocked, Qt::UniqueConnection);
    _metadataHandler->unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

void PropagateUploadEncrypted::unlockFolderAfterFailedUpload()
{
    if (_unlockPending)
        return;
    // (The temporary file is gone once the preparation failed: whether a file was encrypted
    // is kept apart, since a metadata write whose answer was lost may have named its vector.)
    if (!_metadataHandler || !_metadataHandler->isFolderLocked() || _metadataHandler->isUnlockRunning() || !_metadataUploadStarted
        || !_fileEncrypted) {
        // Nothing was stored under the lock for a file.
        unlockFolder();
        return;
    }
    const auto unlockRollingBack = [this](bool rollBack) {
        _unlockPending = false;
        _rolledBack = rollBack;
        if (rollBack) {
            qCInfo(lcPropagateUploadEncrypted) << "The upload did not reach the server, the metadata changes are undone" << _item->_file;
            _metadataHandler->setRollbackOnFailure(true);
        }
        connect(_metadataHandler.data(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
            &PropagateUploadEncrypted::folderUnlocked, Qt::UniqueConnection);
        _metadataHandler->unlockFolder(rollBack ? EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure
                                                : EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
    };
    if (!_objectStateKnown) {
        unlockRollingBack(true);
        return;
    }
    _unlockPending = true;
    auto *job = new RequestEtagJob(_propagator->account(), _objectPath, this);
    connect(job, &RequestEtagJob::finishedWithResult, this, [this, unlockRollingBack](const HttpResult<QByteArray> &etag) {
        const bool absent = !etag && etag.error().code == 404;
        // Unknown (the server could not be asked) counts as not arrived, as a lock left
        // behind is lifted: with its metadata rolled back.
        const bool unchanged = absent ? _objectEtagBeforeUpload.isEmpty() : (!etag || *etag == _objectEtagBeforeUpload);
        unlockRollingBack(unchanged);
    });
    job->start();
}

QByteArray PropagateUploadEncrypted::folderToken() const
{
    return _metadataHandler ? _metadataHandler->folderToken() : QByteArray();
}

bool PropagateUploadEncrypted::isFolderLocked() const
{
    return _metadataHandler && _metadataHandler->isFolderLocked();
}

bool PropagateUploadEncrypted::isUnlockRunning() const
{
    return _unlockPending || (_metadataHandler && _metadataHandler->isUnlockRunning());
}

}
