/*
 * Fetches the encryption metadata of one remote folder and uploads it under a folder lock. A fetch
 * lists the folder for its file id, requests the metadata, waits for FolderMetadata to set itself
 * up and ends in fetchFinished. An upload takes the lock unless a token is already held, stores or
 * updates the document, releases the lock unless it is to be kept, and ends in uploadFinished. The
 * steps share _folderId, _folderToken and _folderMetadata, so an upload needs a successful fetch
 * or setPrefetchedMetadataAndId first. In both signals 200 means success and -1 a failure found on
 * this side.
 */
#include "libsync/e2e/encryptedfoldermetadatahandler.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/clientsideencryptionjobs.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/lscoljob.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>

Q_LOGGING_CATEGORY(lcFetchAndUploadE2eeFolderMetadataJob, "brimvale.sync.propagator.encryptedfoldermetadatahandler", QtInfoMsg)

namespace FRW {

namespace {
    // The server's answer to a lock asked while another client holds the folder's lock.
    constexpr int lockedHttpStatus = 423;

    // The folder path and the sync root both pass through here, so the prefix test in
    // fetchMetadata compares paths of the same form.
    QString normalisedPath(const QString &path)
    {
        return Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(path));
    }
}

EncryptedFolderMetadataHandler::EncryptedFolderMetadataHandler(const AccountPtr &account, const QString &folderPath,
    const QString &remoteFolderRoot, SyncJournalDb *journal, const QString &rootE2eeFolderPath, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _folderFullRemotePath(normalisedPath(folderPath))
    , _remoteFolderRoot(normalisedPath(remoteFolderRoot))
{
    // The root info is worked out from the path relative to the sync root, not from the full
    // remote path. fetchMetadata can replace it later with one the caller supplies.
    const QString relativePath = Utility::fullRemotePathToRemoteSyncRootRelative(_folderFullRemotePath, _remoteFolderRoot);
    _rootEncryptedFolderInfo = RootEncryptedFolderInfo(RootEncryptedFolderInfo::createRootPath(relativePath, rootE2eeFolderPath));
}

// Tells the top of an encrypted tree from the folders inside it: a nested folder is stored under a
// mangled name, while the top one keeps its name in clear and so has an empty _e2eMangledName.
bool isE2eTopLevelFolderRecord(const SyncJournalFileRecord &record)
{
    return record.isValid() && record.isE2eEncrypted() && record._e2eMangledName.isEmpty();
}

// Allows one more lock attempt for a folder without metadata. A 403 for new metadata at API
// version 2.0 gives true; the same 403 at version 1.2, or after one retry, gives false, which is
// what stops the lock requests from repeating without end.
bool retryLockWithCounterFromClock(int httpErrorCode, bool newMetadata, bool retriedBefore, double apiVersion)
{
    return httpErrorCode == 403 && newMetadata && !retriedBefore && apiVersion >= 2.0;
}

// Fetch ----------------------------------------------------------------------

void EncryptedFolderMetadataHandler::fetchMetadata(const RootEncryptedFolderInfo &rootEncryptedFolderInfo, FetchMode fetchMode)
{
    // Refused before the assignment below, so an empty path does not displace the root info
    // already held.
    if (rootEncryptedFolderInfo.path.isEmpty()) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error fetching metadata for" << _folderFullRemotePath << ". Invalid rootEncryptedFolderInfo!";
        emit fetchFinished(-1, tr("Error fetching metadata."));
        return;
    }
    _rootEncryptedFolderInfo = rootEncryptedFolderInfo;
    // With "/" as the root there is no prefix to look for, so the test applies to other roots.
    if (_remoteFolderRoot != QStringLiteral("/") && !_folderFullRemotePath.startsWith(_remoteFolderRoot)) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error fetching metadata for" << _folderFullRemotePath << " and remote root"
                                                         << _remoteFolderRoot << ". Invalid _remoteFolderRoot or _folderFullRemotePath!";
        emit fetchFinished(-1, tr("Error fetching metadata."));
        return;
    }
    fetchMetadata(fetchMode);
}

void EncryptedFolderMetadataHandler::fetchMetadata(FetchMode fetchMode)
{
    // Kept in a member because it is needed two requests later, when slotMetadataReceivedError
    // decides whether a 404 is acceptable.
    _fetchMode = fetchMode;
    fetchFolderEncryptedId();
}

void EncryptedFolderMetadataHandler::fetchFolderEncryptedId()
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Folder is encrypted, let's get the Id from it.";
    auto *job = new LsColJob(_account, _folderFullRemotePath);
    // The file id asked for here is what slotFolderEncryptedIdReceived picks out of the job's
    // folder infos.
    job->setProperties({QByteArrayLiteral("resourcetype"), QByteArray(DavNamespaces::ferrow) + ":fileid"});
    connect(job, &LsColJob::directoryListingSubfolders, this, &EncryptedFolderMetadataHandler::slotFolderEncryptedIdReceived);
    connect(job, &LsColJob::finishedWithError, this, &EncryptedFolderMetadataHandler::slotFolderEncryptedIdError);
    job->start();
}

void EncryptedFolderMetadataHandler::slotFolderEncryptedIdReceived(const QStringList &list)
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Received id of folder. Fetching metadata...";
    // The id is read from the job object, not from the signal's arguments, so this slot works just
    // as the receiver of an LsColJob signal; called directly, it finds no job and reports failure.
    const auto *job = qobject_cast<LsColJob *>(sender());
    if (!job || list.isEmpty()) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "The listing of" << _folderFullRemotePath << "did not name the folder";
        emit fetchFinished(-1, tr("Error fetching encrypted folder ID."));
        return;
    }
    // The first entry is taken to be the listed folder itself. If it has no info recorded, the
    // lookup yields an empty id and the next test ends the fetch.
    _folderId = job->_extraFolderInfos.value(list.first()).fileId;
    if (_folderId.isEmpty()) {
        // Without its id every request below would address no folder at all.
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "The listing of" << _folderFullRemotePath << "carried no file id";
        emit fetchFinished(-1, tr("Error fetching encrypted folder ID."));
        return;
    }
    startFetchMetadata();
}

void EncryptedFolderMetadataHandler::slotFolderEncryptedIdError(QNetworkReply *reply)
{
    if (!reply) {
        emit fetchFinished(-1, tr("Error fetching encrypted folder ID."));
        return;
    }
    qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error retrieving the Id of the encrypted folder.";
    // When no HTTP answer came at all, the attribute is unset and toInt() gives 0, so a caller can
    // see code 0 here with the network error's text.
    emit fetchFinished(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->errorString());
}

void EncryptedFolderMetadataHandler::startFetchMetadata()
{
    auto *job = new GetMetadataApiJob(_account, _folderId);
    connect(job, &GetMetadataApiJob::jsonReceived, this, &EncryptedFolderMetadataHandler::slotMetadataReceived);
    connect(job, &GetMetadataApiJob::error, this, &EncryptedFolderMetadataHandler::slotMetadataReceivedError);
    job->start();
}

void EncryptedFolderMetadataHandler::slotMetadataReceivedError(const QByteArray &folderId, int httpReturnCode)
{
    Q_UNUSED(folderId)
    if (!qobject_cast<GetMetadataApiJob *>(sender())) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "slotMetadataReceived must be called from GetMetadataApiJob's signal";
        emit fetchFinished(httpReturnCode, tr("Error fetching metadata."));
        return;
    }
    // In this mode a missing document is a normal start. A 404 goes on with empty metadata, while
    // a 500, for example, still ends in fetchFinished(500).
    if (_fetchMode == FetchMode::AllowEmptyMetadata) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob)
            << "Error Getting the encrypted metadata. Pretend we got empty metadata. In case when posting it for the first time.";
        _isNewMetadataCreated = true;
        if (httpReturnCode != 404) {
            qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error fetching metadata for folder" << _folderFullRemotePath;
            emit fetchFinished(httpReturnCode, tr("Error fetching metadata."));
            return;
        }
        // No document and no signature are passed on. If the setup succeeds, the caller receives
        // 200 from readMetadata and does not see the 404.
        readMetadata(QByteArray(), QByteArray(), httpReturnCode);
        return;
    }
    qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error Getting the encrypted metadata.";
    emit fetchFinished(httpReturnCode, tr("Error fetching metadata."));
}

void EncryptedFolderMetadataHandler::slotMetadataReceived(const QJsonDocument &json, int statusCode)
{
    const auto *job = qobject_cast<GetMetadataApiJob *>(sender());
    if (!job) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "slotMetadataReceived must be called from GetMetadataApiJob's signal";
        emit fetchFinished(statusCode, tr("Error fetching metadata."));
        return;
    }
    if (statusCode != 200) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error fetching metadata for folder" << _folderFullRemotePath;
        emit fetchFinished(statusCode, tr("Error fetching metadata."));
        return;
    }
    // A reply without a document is not "no metadata yet": taking it for that
    // would write new, empty metadata over the folder's.
    const auto document = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject().value(QStringLiteral("meta-data"));
    if (!document.isString() || document.toString().isEmpty()) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "The metadata reply for" << _folderFullRemotePath << "carried no document";
        emit fetchFinished(-1, tr("Error parsing or decrypting metadata."));
        return;
    }
    // FolderMetadata gets the complete reply, not the string extracted above, which served as a
    // check. The signature is held by the job, which is why the sender is needed here.
    readMetadata(json.toJson(QJsonDocument::Compact), job->signature(), statusCode);
}

// Gives the lowest metadata version to accept, judged by what the journal recorded for this
// folder. A folder recorded as migrated to 2.0 yields Version2_0; with no journal, no record or
// another status the result is VersionUndefined, so the journal sets no minimum.
FolderMetadata::MetadataVersion EncryptedFolderMetadataHandler::knownMetadataVersion() const
{
    if (!_journal)
        return FolderMetadata::VersionUndefined;
    const QString relativePath = Utility::fullRemotePathToRemoteSyncRootRelative(_folderFullRemotePath, _remoteFolderRoot);
    SyncJournalFileRecord record;
    // A top-level folder has its name in clear, a nested one is found by its object name.
    if (!_journal->getFileRecord(relativePath, &record) || !record.isValid()) {
        // Starts from a blank record, so nothing the first lookup may have filled in is mistaken
        // for a result of the second.
        record = SyncJournalFileRecord();
        if (!_journal->getFileRecordByE2eMangledName(relativePath, &record) || !record.isValid())
            return FolderMetadata::VersionUndefined;
    }
    if (record._e2eEncryptionStatus == EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0)
        return FolderMetadata::Version2_0;
    return FolderMetadata::VersionUndefined;
}

void EncryptedFolderMetadataHandler::readMetadata(const QByteArray &metadata, const QByteArray &signature, int statusCode)
{
    Q_UNUSED(statusCode)
    const auto folderType = _rootEncryptedFolderInfo.path == QStringLiteral("/") ? FolderMetadata::FolderType::Root : FolderMetadata::FolderType::Nested;
    // Setup has to finish after the constructor has returned: the minimum version and the
    // setupComplete connection are added below, and a signal emitted earlier would be missed,
    // leaving the fetch without an answer.
    QSharedPointer<FolderMetadata> metadataObject(
        new FolderMetadata(_account, _remoteFolderRoot, metadata, _rootEncryptedFolderInfo, signature, folderType));
    metadataObject->setMinimumAcceptedVersion(knownMetadataVersion());
    // The connection holds the object until its one setupComplete; then it lets go.
    auto connection = QSharedPointer<QMetaObject::Connection>::create();
    *connection = connect(metadataObject.data(), &FolderMetadata::setupComplete, this, [this, metadataObject, connection] {
        disconnect(*connection);
        if (!metadataObject->isValid()) {
            qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error parsing or decrypting metadata for folder" << _folderFullRemotePath;
            emit fetchFinished(-1, tr("Error parsing or decrypting metadata."));
            return;
        }
        // Assigned after the validity test, so a failed fetch leaves metadata from an earlier one
        // in place.
        _folderMetadata = metadataObject;
        emit fetchFinished(200);
    });
}

// Upload ---------------------------------------------------------------------

void EncryptedFolderMetadataHandler::uploadMetadata(UploadMode uploadMode)
{
    _uploadMode = uploadMode;
    // A token from an earlier lock is used again: after an upload with KeepLock, the next one goes
    // straight to startUploadMetadata without a second lock request.
    if (_folderToken.isEmpty()) {
        lockFolder();
        return;
    }
    startUploadMetadata();
}

// Emits uploadFinished itself when it refuses, so lockFolder can simply return and the caller of
// uploadMetadata still gets its answer.
bool EncryptedFolderMetadataHandler::validateBeforeLock()
{
    if (_isFolderLocked) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error locking folder" << _folderId << "already locked";
        emit uploadFinished(-1, tr("Error locking folder."));
        return false;
    }
    if (!_folderMetadata || !_folderMetadata->isValid()) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error locking folder" << _folderId << "invalid or null metadata";
        emit uploadFinished(-1, tr("Error locking folder."));
        return false;
    }
    return true;
}

void EncryptedFolderMetadataHandler::lockFolder()
{
    if (!validateBeforeLock())
        return;
    auto *job = new LockEncryptFolderApiJob(_account, _folderId, _journal, this);
    // From version 2.0 on, the lock request carries the metadata's new counter. The metadata must
    // therefore be present before locking, which validateBeforeLock has made sure of.
    if (_account->capabilities().clientSideEncryptionVersion() >= 2.0)
        job->setCounter(_folderMetadata->newCounter());
    connect(job, &LockEncryptFolderApiJob::success, this, &EncryptedFolderMetadataHandler::slotFolderLockedSuccessfully);
    connect(job, &LockEncryptFolderApiJob::error, this, &EncryptedFolderMetadataHandler::slotFolderLockedError);
    job->start();
}

void EncryptedFolderMetadataHandler::slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token)
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Folder" << folderId << "Locked Successfully for Upload, Fetching Metadata";
    // Token and lock flag are set before the upload starts: the request sends the token, and the
    // flag decides afterwards whether there is a lock to release.
    _folderToken = token;
    _isFolderLocked = true;
    _lockedElsewhere = false;
    startUploadMetadata();
}

void EncryptedFolderMetadataHandler::slotFolderLockedError(const QByteArray &folderId, int httpErrorCode)
{
    qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Error locking folder" << folderId;
    if (_folderMetadata
        && retryLockWithCounterFromClock(httpErrorCode, _isNewMetadataCreated, _lockRetriedWithClockCounter,
            _account->capabilities().clientSideEncryptionVersion())) {
        // Milliseconds since the epoch exceed any counter counted up one write at a time.
        _lockRetriedWithClockCounter = true;
        _folderMetadata->raiseCounter(quint64(QDateTime::currentMSecsSinceEpoch()));
        qCInfo(lcFetchAndUploadE2eeFolderMetadataJob) << "The folder" << folderId << "holds no metadata and refused its lock;"
                                                      << "locking again with counter" << _folderMetadata->newCounter();
        // The refused attempt left _isFolderLocked false, so validation passes again. Should this
        // attempt also get a 403, the retry flag is now set and the failure goes to
        // uploadFinished.
        lockFolder();
        return;
    }
    // Set anew on each reported failure: 423 makes it true, while a 403 or 500 makes it false
    // again.
    _lockedElsewhere = httpErrorCode == lockedHttpStatus;
    // The caller of uploadMetadata waits for uploadFinished: the failure goes there.
    emit uploadFinished(httpErrorCode, tr("Error locking folder."));
}

void EncryptedFolderMetadataHandler::startUploadMetadata()
{
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Metadata created, sending to the server.";
    // This is the code slotEmitUploadSuccess will send; resetting it keeps an error from an
    // earlier upload out of this one's result.
    _uploadErrorCode = 200;
    if (!_folderMetadata || !_folderMetadata->isValid()) {
        // Goes through the error slot instead of emitting directly, because the folder may be
        // locked by now and that slot also releases it.
        slotUploadMetadataError(_folderId, -1);
        return;
    }
    // The certificate is refreshed before the document is built, so that the change can go into
    // this upload; the signature is asked for last, to go with that document.
    _folderMetadata->updateSelfCertificate();
    const QByteArray encryptedMetadata = _folderMetadata->encryptedMetadata();
    if (encryptedMetadata.isEmpty()) {
        // Empty metadata on the server would lose every name in the folder.
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "The metadata of" << _folderId << "could not be written; nothing is uploaded";
        slotUploadMetadataError(_folderId, -1);
        return;
    }
    const QByteArray signature = _folderMetadata->metadataSignature();
    // A folder that had no metadata needs a store request, an existing document an update. Both
    // carry the same data and end in the same two slots.
    if (_isNewMetadataCreated) {
        auto *job = new StoreMetaDataApiJob(_account, _folderId, _folderToken, encryptedMetadata, signature);
        connect(job, &StoreMetaDataApiJob::success, this, &EncryptedFolderMetadataHandler::slotUploadMetadataSuccess);
        connect(job, &StoreMetaDataApiJob::error, this, &EncryptedFolderMetadataHandler::slotUploadMetadataError);
        job->start();
        return;
    }
    auto *job = new UpdateMetadataApiJob(_account, _folderId, _folderToken, encryptedMetadata, signature);
    connect(job, &UpdateMetadataApiJob::success, this, &EncryptedFolderMetadataHandler::slotUploadMetadataSuccess);
    connect(job, &UpdateMetadataApiJob::error, this, &EncryptedFolderMetadataHandler::slotUploadMetadataError);
    job->start();
}

void EncryptedFolderMetadataHandler::slotUploadMetadataSuccess(const QByteArray &folderId)
{
    Q_UNUSED(folderId)
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Uploading of the metadata success.";
    // With KeepLock the result is reported at once and the lock stays; releasing it is then up to
    // whoever calls unlockFolder.
    if (_uploadMode == UploadMode::KeepLock || !_isFolderLocked) {
        slotEmitUploadSuccess();
        return;
    }
    // Connected before unlockFolder is called, since that can emit folderUnlocked before it
    // returns. unlockFolder makes the same connection again in DoNotKeepLock mode; the unique flag
    // prevents a second one, which would send uploadFinished twice.
    connect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this, &EncryptedFolderMetadataHandler::slotEmitUploadSuccess, Qt::UniqueConnection);
    unlockFolder(UnlockFolderWithResult::Success);
}

void EncryptedFolderMetadataHandler::slotUploadMetadataError(const QByteArray &folderId, int httpReturnCode)
{
    qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Update metadata error for folder" << folderId << "with error" << httpReturnCode;
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Unlocking the folder.";
    // Kept because the unlock that follows is asynchronous. If the upload fails with 500 and the
    // unlock then succeeds with 200, slotEmitUploadError still reports 500.
    _uploadErrorCode = httpReturnCode;
    if (!_isFolderLocked || _uploadMode == UploadMode::KeepLock) {
        emit uploadFinished(_uploadErrorCode);
        return;
    }
    connect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this, &EncryptedFolderMetadataHandler::slotEmitUploadError, Qt::UniqueConnection);
    unlockFolder(UnlockFolderWithResult::Failure);
}

void EncryptedFolderMetadataHandler::slotEmitUploadSuccess()
{
    // Disconnected before the signal goes out, so a receiver that starts another upload straight
    // away does not meet this connection, and a later unlock does not report this upload again.
    disconnect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this, &EncryptedFolderMetadataHandler::slotEmitUploadSuccess);
    emit uploadFinished(_uploadErrorCode);
}

void EncryptedFolderMetadataHandler::slotEmitUploadError()
{
    disconnect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this, &EncryptedFolderMetadataHandler::slotEmitUploadError);
    emit uploadFinished(_uploadErrorCode, tr("Failed to upload metadata"));
}

// Unlock ---------------------------------------------------------------------

void EncryptedFolderMetadataHandler::unlockFolder(UnlockFolderWithResult result)
{
    // The running request will answer with folderUnlocked, so a second call during that time sends
    // nothing and emits nothing.
    if (_isUnlockRunning) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Double-call to unlockFolder.";
        return;
    }
    if (!_isFolderLocked) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "Folder is not locked.";
        // With no lock to release, the caller still gets its signal, marked 204 to set it apart
        // from the 200 of a real unlock. The connections below are not made in this case.
        emit folderUnlocked(_folderId, 204);
        return;
    }
    // Ties the end of the unlock to uploadFinished also when unlockFolder is called from outside.
    // The result argument selects whether success or failure is reported.
    if (_uploadMode == UploadMode::DoNotKeepLock) {
        if (result == UnlockFolderWithResult::Success)
            connect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this, &EncryptedFolderMetadataHandler::slotEmitUploadSuccess, Qt::UniqueConnection);
        else
            connect(this, &EncryptedFolderMetadataHandler::folderUnlocked, this, &EncryptedFolderMetadataHandler::slotEmitUploadError, Qt::UniqueConnection);
    }
    if (_folderToken.isEmpty()) {
        emit folderUnlocked(_folderId, 200);
        return;
    }
    _isUnlockRunning = true;
    qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Calling Unlock";
    auto *job = new UnlockEncryptFolderApiJob(_account, _folderId, _folderToken, _journal, this);
    // Both conditions must hold: with rollback enabled, a successful result still sends false, and
    // a failure without rollback enabled does too.
    job->setShouldRollbackMetadataChanges(_rollbackOnFailure && result == UnlockFolderWithResult::Failure);
    connect(job, &UnlockEncryptFolderApiJob::success, this, [this](const QByteArray &folderId) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Successfully Unlocked";
        // Cleared before the signal, so a directly connected receiver already sees the folder as
        // unlocked.
        _isFolderLocked = false;
        emit folderUnlocked(folderId, 200);
        // Reset after the signal, so a call to unlockFolder from a directly connected slot is
        // turned away as a double call.
        _isUnlockRunning = false;
    });
    connect(job, &UnlockEncryptFolderApiJob::error, this, [this](const QByteArray &folderId, int httpStatus) {
        qCDebug(lcFetchAndUploadE2eeFolderMetadataJob) << "Unlock Error";
        // _isFolderLocked stays true, so the unlock can be tried again later. The status given
        // here concerns the unlock: after a good upload and an unlock error of 500, folderUnlocked
        // carries 500 and uploadFinished carries 200.
        emit folderUnlocked(folderId, httpStatus);
        _isUnlockRunning = false;
    });
    job->start();
}

// Takes the place of a fetch for a caller that already has the metadata and the folder id. Both
// arguments are checked before the first assignment, so a refused call changes nothing; it is
// logged, and no signal is sent.
void EncryptedFolderMetadataHandler::setPrefetchedMetadataAndId(const QSharedPointer<FolderMetadata> &metadata, const QByteArray &id)
{
    if (!metadata || !metadata->isValid()) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "invalid metadata argument";
        return;
    }
    if (id.isEmpty()) {
        qCWarning(lcFetchAndUploadE2eeFolderMetadataJob) << "invalid id argument";
        return;
    }
    _folderId = id;
    _folderMetadata = metadata;
    // Metadata that began without a document has none on the server to update, so the upload will
    // use the store request.
    _isNewMetadataCreated = metadata->initialMetadata().isEmpty();
}

}
