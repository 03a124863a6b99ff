/*
 * Adds a user to, or removes one from, the metadata of an encrypted folder, then re-encrypts the
 * metadata of the folders below it. An Add first finds the user's certificate; after that the
 * metadata is fetched, changed and uploaded with the lock kept. One sub job of the same class,
 * with the operation ReEncrypt, then runs for each nested folder, using the keys and lock token of
 * the starting job. That job alone unlocks at the end. The first failure is remembered across the
 * unlock, so that finished reports it and not the unlock's own result.
 */
#include "libsync/propagation/encrypted/updatee2eefolderusersmetadatajob.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/foldermetadata.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>

namespace FRW {

Q_LOGGING_CATEGORY(lcUpdateE2eeFolderUsersMetadataJob, "brimvale.gui.updatee2eefolderusersmetadatajob", QtInfoMsg)

UpdateE2eeFolderUsersMetadataJob::UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account, SyncJournalDb *journal,
    const QString &syncFolderRemotePath, Operation operation, const QString &path, const QString &folderUserId,
    const QString &folderUserDisplayName, const QSslCertificate &folderUserCertificate, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _syncFolderRemotePath(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(syncFolderRemotePath)))
    , _operation(operation)
    , _path(Utility::noLeadingSlashPath(path))
    , _folderUserId(folderUserId)
    , _folderUserDisplayName(folderUserDisplayName)
    , _folderUserCertificate(folderUserCertificate)
{
    SyncJournalFileRecord rootRecord;
    // Without a root record no handler is made. The constructor cannot report this, so start()
    // checks for the missing handler and ends with -1.
    if (!_journal || !_journal->getRootE2eFolderRecord(relativePath(), &rootRecord) || !rootRecord.isValid()) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Could not get root E2ee folder recort for path" << _path;
        return;
    }
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(
        _account, _path, _syncFolderRemotePath, _journal.data(), QString::fromUtf8(rootRecord._path));
}

UpdateE2eeFolderUsersMetadataJob::~UpdateE2eeFolderUsersMetadataJob() = default;

QString UpdateE2eeFolderUsersMetadataJob::relativePath() const
{
    return Utility::fullRemotePathToRemoteSyncRootRelative(_path, _syncFolderRemotePath);
}

QString UpdateE2eeFolderUsersMetadataJob::genericError() const
{
    return tr("Error updating metadata for a folder %1").arg(_path);
}

QByteArray UpdateE2eeFolderUsersMetadataJob::folderToken() const
{
    return _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderToken() : QByteArray();
}

// Several paths can reach an end, so only the first result is sent; a later one is dropped.
void UpdateE2eeFolderUsersMetadataJob::emitFinished(int code, const QString &message)
{
    if (_finishedEmitted)
        return;
    _finishedEmitted = true;
    emit finished(code, message);
}

// A code other than 200 in _failureCode means that a failure is already recorded, and the first
// one stays: after 403, a later 500 changes nothing. The caller still has to unlock, and
// slotFolderUnlocked then sends what is stored here.
void UpdateE2eeFolderUsersMetadataJob::setFailure(int code, const QString &message)
{
    if (_failureCode != 200)
        return;
    // A failure found on the client, or one without an HTTP status, is -1.
    _failureCode = (code == 200 || code == 0) ? -1 : code;
    _failureMessage = message;
}

void UpdateE2eeFolderUsersMetadataJob::start(bool keepLock)
{
    qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "[DEBUG_LEAVE_SHARE]: UpdateE2eeFolderUsersMetadataJob::start";
    if (_started) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "The job was started already";
        return;
    }
    _started = true;
    if (!_encryptedFolderMetadataHandler) {
        emitFinished(-1, genericError());
        return;
    }

    // The job deletes itself after an unlock. With keepLock it listens to the handler, since the
    // lock can outlive the finished signal and the handler holding its token must live as long.
    // Otherwise its own folderUnlocked signal is the trigger.
    if (keepLock)
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this, &QObject::deleteLater);
    else
        connect(this, &UpdateE2eeFolderUsersMetadataJob::folderUnlocked, this, &QObject::deleteLater);
    _keepLock = keepLock;

    switch (_operation) {
    case Add:
        // Connected before the certificate is looked for, because certificateReady can be emitted
        // within this very call. The single shot makes sure that the metadata steps start once.
        connect(this, &UpdateE2eeFolderUsersMetadataJob::certificateReady, this,
            &UpdateE2eeFolderUsersMetadataJob::slotStartE2eeMetadataJobs, Qt::SingleShotConnection);
        // A certificate given to the constructor is used as it is. Otherwise the keychain is asked
        // first, and the server only if the keychain has none.
        if (_folderUserCertificate.isNull()) {
            // The read answers this job only: two jobs for two users cannot swap their certificates.
            _account->e2e()->fetchCertificateFromKeyChain(_folderUserId, this,
                [this](const QSslCertificate &certificate) { slotCertificateFetchedFromKeychain(certificate); });
        } else {
            emit certificateReady();
        }
        return;
    // Neither needs a certificate: a removal goes by the user's id, and a re-encryption works with
    // the keys that the starting job has set.
    case Remove:
    case ReEncrypt:
        slotStartE2eeMetadataJobs();
        return;
    case Invalid:
        break;
    }
    emitFinished(-1, genericError());
}

void UpdateE2eeFolderUsersMetadataJob::slotCertificateFetchedFromKeychain(const QSslCertificate &certificate)
{
    if (!certificate.isNull()) {
        _folderUserCertificate = certificate;
        emit certificateReady();
        return;
    }
    // A null certificate means that the keychain had no usable entry, so the server is the second
    // and last source.
    fetchCertificateFromServer();
}

void UpdateE2eeFolderUsersMetadataJob::fetchCertificateFromServer()
{
    auto *job = new JsonApiJob(_account, e2eeBaseUrl(_account) + QStringLiteral("public-key"), this);
    QUrlQuery query;
    // The server expects a JSON array even for one user. The id u1 becomes ["u1"] and,
    // percent-encoded, %5B%22u1%22%5D. It is encoded here because QUrlQuery leaves characters such
    // as + in a value as they are.
    const QByteArray users = QJsonDocument(QJsonArray{_folderUserId}).toJson(QJsonDocument::Compact);
    query.addQueryItem(QStringLiteral("users"), QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(users))));
    job->addQueryParams(query);
    // A status other than 200 passes on an empty map, so a failed request and an unknown user take
    // the same path and end as a missing certificate.
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int status) {
        QHash<QString, QSslCertificate> results;
        if (status == 200) {
            const auto keys = json.object()
                                  .value(QStringLiteral("ocs")).toObject()
                                  .value(QStringLiteral("data")).toObject()
                                  .value(QStringLiteral("public-keys")).toObject();
            // Text that is not valid PEM gives a null certificate, which is later treated like a
            // missing entry.
            for (auto it = keys.begin(); it != keys.end(); ++it)
                results.insert(it.key(), QSslCertificate(it.value().toString().toUtf8(), QSsl::Pem));
        } else {
            qCInfo(lcUpdateE2eeFolderUsersMetadataJob) << "No public key of" << _folderUserId << "on the server:" << status;
        }
        slotCertificatesFetchedFromServer(results);
    });
    job->start();
}

void UpdateE2eeFolderUsersMetadataJob::slotCertificatesFetchedFromServer(const QHash<QString, QSslCertificate> &results)
{
    // Only the entry of this job's user counts, whatever else the reply holds.
    _folderUserCertificate = results.value(_folderUserId);
    // certificateReady is emitted without a certificate as well. slotStartE2eeMetadataJobs sees
    // the null one and ends the job with 404, so this failure is reported in one place.
    if (_folderUserCertificate.isNull()) {
        emit certificateReady();
        return;
    }
    auto *e2e = _account->e2e();
    const QSslCertificate expected = _folderUserCertificate;
    // The connection is kept in a shared pointer so that the lambda can disconnect itself once its
    // own write is reported. It must be made before writeCertificate is called, or an early signal
    // would be missed.
    auto connection = QSharedPointer<QMetaObject::Connection>::create();
    *connection = connect(e2e, &ClientSideEncryption::certificateWriteComplete, this, [this, expected, connection](const QSslCertificate &written) {
        if (written != expected)
            return; // the write of another job
        disconnect(*connection);
        emit certificateReady();
    });
    e2e->writeCertificate(_folderUserId, _folderUserCertificate);
}

// The common entry of all three operations. The journal is asked again although the constructor
// did so, since the certificate steps take time and the journal may be gone by now.
void UpdateE2eeFolderUsersMetadataJob::slotStartE2eeMetadataJobs()
{
    if (_operation == Add && _folderUserCertificate.isNull()) {
        emitFinished(404, tr("Could not fetch public key for user %1").arg(_folderUserDisplayName));
        return;
    }
    SyncJournalFileRecord rootRecord;
    if (!_journal || !_journal->getRootE2eFolderRecord(relativePath(), &rootRecord) || !rootRecord.isValid()) {
        emitFinished(404, tr("Could not find root encrypted folder for folder %1").arg(_path));
        return;
    }
    // The users are those of a top-level folder's metadata. Where the journal knows none for
    // the folder, the lookup ended at a plain folder above it: its metadata is no key to the
    // folder's. (A folder at the top of the sync folder whose own record does not tell its
    // encryption yet is its own top-level folder; a re-encryption below one is given its keys.)
    if (_operation != ReEncrypt && !isE2eTopLevelFolderRecord(rootRecord) && rootRecord.path() != relativePath()) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "No encrypted top-level folder known for" << relativePath() << "; the topmost is"
                                                      << rootRecord.path();
        emitFinished(404, tr("The users of the folder %1 are not changed: no encrypted top-level folder is known here for it.").arg(_path));
        return;
    }
    // In a sub job, scheduleSubJobs has set these keys, checksums and certificates. Nested
    // metadata is read with the decryption key and written with the encryption key, so both must
    // be in place before the fetch.
    RootEncryptedFolderInfo info(RootEncryptedFolderInfo::createRootPath(relativePath(), QString::fromUtf8(rootRecord._path)),
        _metadataKeyForEncryption, _metadataKeyForDecryption, _keyChecksums, 0);
    info.trustedCertificates = _trustedCertificates;
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &UpdateE2eeFolderUsersMetadataJob::slotFetchMetadataJobFinished);
    _encryptedFolderMetadataHandler->fetchMetadata(info, EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void UpdateE2eeFolderUsersMetadataJob::slotFetchMetadataJobFinished(int statusCode, const QString &message)
{
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata Received, Preparing it for the new file." << message;
    // This job has changed nothing on the server yet, so it can end here without an unlock.
    if (statusCode != 200) {
        qCCritical(lcUpdateE2eeFolderUsersMetadataJob) << "fetch metadata finished with error" << statusCode << message;
        emitFinished(-1, genericError());
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        emitFinished(403, tr("Could not add or remove user %1 to access folder %2").arg(_folderUserDisplayName, _path));
        return;
    }
    startUpdate();
}

void UpdateE2eeFolderUsersMetadataJob::startUpdate()
{
    // A re-encryption skips this block: its entries stay as they are, and the upload alone writes
    // them with the key given by the starting job.
    if (_operation == Add || _operation == Remove) {
        const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
        if (!metadata) {
            qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata is null";
            emitFinished(-1, genericError());
            return;
        }
        bool result = false;
        if (_operation == Remove) {
            result = metadata->removeUser(_folderUserId);
        } else {
            const auto type = _account->e2e()->useTokenBasedEncryption() ? FolderMetadata::CertificateType::HardwareCertificate
                                                                         : FolderMetadata::CertificateType::SoftwareBrimvaleCertificate;
            result = metadata->addUser(_folderUserId, _folderUserCertificate, type);
        }
        // A refused change ends the job before the upload, so the server's metadata stays as it
        // was.
        if (!result) {
            qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Could not perform operation" << int(_operation) << "on metadata";
            emitFinished(-1, genericError());
            return;
        }
    }
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
        &UpdateE2eeFolderUsersMetadataJob::slotUpdateMetadataFinished, Qt::UniqueConnection);
    // A sub job has the starting job's token here and so uploads under that lock.
    _encryptedFolderMetadataHandler->setFolderToken(_folderToken);
    // The lock is kept because the nested folders must be rewritten under it too; letting go now
    // would open them to other clients halfway through.
    _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::KeepLock);
}

void UpdateE2eeFolderUsersMetadataJob::slotUpdateMetadataFinished(int httpReturnCode, const QString &message)
{
    if (httpReturnCode != 200) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Update metadata error for folder" << _encryptedFolderMetadataHandler->folderId()
                                                      << "with error" << httpReturnCode << message;
        const QString text = genericError() + QStringLiteral(":") + message;
        // A sub job only reports its failure. The lock belongs to the job that started it, which
        // unlocks after hearing of this.
        if (_operation == ReEncrypt) {
            emitFinished(httpReturnCode, text);
            return;
        }
        qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Unlocking the folder.";
        // The unlock that follows must not turn this failure into a success.
        setFailure(httpReturnCode, text);
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Uploading of the metadata success.";
    // A sub job stops here and starts none of its own, as the starting job has listed the folders
    // below itself.
    if (_operation == ReEncrypt) {
        emitFinished(200);
        return;
    }
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Trying to schedule more jobs.";
    scheduleSubJobs();
}

// Runs only once the folder's own new metadata is stored, since the sub jobs take their keys from
// it. A failure from here on leaves that change on the server, so it is recorded first and the
// folder is then unlocked.
void UpdateE2eeFolderUsersMetadataJob::scheduleSubJobs()
{
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    if (!metadata || !metadata->isValid()) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Metadata is invalid. Unlocking the folder.";
        setFailure(-1, genericError());
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }
    if (!_journal) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "The journal is gone; the folders below" << _path << "cannot be found";
        setFailure(-1, genericError());
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }

    // With the sync root "Root", a record "Docs/Sub" without an encrypted name gives
    // "Root/Docs/Sub"; with the encrypted name "x1" it gives "Root/x1".
    const QString prefix = Utility::trailingSlashPath(_syncFolderRemotePath);
    QStringList nestedPaths;
    // The paths are only collected here and the jobs are made afterwards, because a sub job's
    // constructor queries the journal itself.
    const bool listed = _journal->getFilesBelowPath(relativePath().toUtf8(), [&](const SyncJournalFileRecord &record) {
        if (!record.isDirectory())
            return;
        // A nested folder is known to the server by its encrypted name.
        nestedPaths.append(prefix + (record._e2eMangledName.isEmpty() ? record.path() : record.e2eMangledName()));
    });
    if (!listed) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Could not list the folders below" << _path;
        setFailure(-1, genericError());
        unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
        return;
    }

    for (const auto &nestedPath : std::as_const(nestedPaths)) {
        auto *subJob = new UpdateE2eeFolderUsersMetadataJob(_account, _journal.data(), _syncFolderRemotePath, ReEncrypt, nestedPath);
        subJob->setMetadataKeyForEncryption(metadata->binaryMetadataKeyForEncryption());
        subJob->setMetadataKeyForDecryption(metadata->binaryMetadataKeyForDecryption());
        subJob->setKeyChecksums(metadata->keyChecksums());
        subJob->setTrustedCertificates(metadata->trustedCertificates());
        subJob->setParent(this);
        subJob->setFolderToken(_encryptedFolderMetadataHandler->folderToken());
        _subJobs.append(subJob);
        // Holds the paths still to be done, for the error text. The job's own path() is stored,
        // not nestedPath, because the constructor strips a leading slash and slotSubJobFinished
        // removes the entry by path().
        _notReEncrypted.append(subJob->path());
        connect(subJob, &UpdateE2eeFolderUsersMetadataJob::finished, this, &UpdateE2eeFolderUsersMetadataJob::slotSubJobFinished);
    }

    if (!_subJobs.isEmpty()) {
        startNextSubJob();
        return;
    }
    // Success is reported with the lock still held; its token stays available through
    // folderToken().
    if (_keepLock) {
        emitFinished(200);
        return;
    }
    unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success);
}

// A sub job never unlocks, so the deletion that start(false) ties to folderUnlocked does not come
// about; slotSubJobFinished deletes it instead.
void UpdateE2eeFolderUsersMetadataJob::startNextSubJob()
{
    // Parents before their children, one at a time.
    _subJobs.first()->start(false);
}

void UpdateE2eeFolderUsersMetadataJob::slotSubJobFinished(int statusCode, const QString &message)
{
    auto *subJob = qobject_cast<UpdateE2eeFolderUsersMetadataJob *>(sender());
    if (!subJob || !_subJobs.contains(subJob))
        return;

    // The first failure ends the series and the remaining jobs are not started. With A, B and C,
    // if B fails, A has already left _notReEncrypted, so the message names B and C.
    if (statusCode != 200) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "sub job finished with error" << message;
        setFailure(statusCode, tr("The metadata of %1 was changed, but these folders inside it could not be re-encrypted "
                                  "and cannot be read until they are: %2 (%3)")
                                   .arg(_path, _notReEncrypted.join(QStringLiteral(", ")), message));
        subJobsFinished(false);
        return;
    }

    {
        // The inner block lets go of the mutex before the next sub job is started, as that job
        // could finish at once and enter this method again.
        QMutexLocker locker(&_subJobSyncItemsMutex);
        const auto it = _subJobSyncItems.find(subJob->path());
        // A nested folder without a sync item is simply passed over. An item that was updated is
        // taken out of the map, so it is not written twice.
        if (it != _subJobSyncItems.end() && it.value()) {
            const auto status = subJob->encryptionStatus();
            it.value()->_e2eEncryptionStatus = status;
            it.value()->_e2eEncryptionStatusRemote = status;
            it.value()->_e2eEncryptionServerCapability =
                EncryptionStatusEnums::itemStatusFromApiVersion(_account->capabilities().clientSideEncryptionVersion());
            _subJobSyncItems.erase(it);
        }
    }
    _notReEncrypted.removeOne(subJob->path());
    _subJobs.removeOne(subJob);
    // Deleted later and not at once, because the sub job is still emitting the signal that led
    // here.
    subJob->deleteLater();

    if (!_subJobs.isEmpty()) {
        startNextSubJob();
        return;
    }
    subJobsFinished(true);
}

void UpdateE2eeFolderUsersMetadataJob::subJobsFinished(bool success)
{
    unlockFolder(success ? EncryptedFolderMetadataHandler::UnlockFolderWithResult::Success
                         : EncryptedFolderMetadataHandler::UnlockFolderWithResult::Failure);
}

void UpdateE2eeFolderUsersMetadataJob::unlockFolder(EncryptedFolderMetadataHandler::UnlockFolderWithResult result)
{
    qCDebug(lcUpdateE2eeFolderUsersMetadataJob) << "Calling Unlock";
    if (!_encryptedFolderMetadataHandler) {
        emitFinished(-1, genericError());
        return;
    }
    // The unique connection keeps slotFolderUnlocked from running twice for one unlock if this
    // method is called again.
    connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::folderUnlocked, this,
        &UpdateE2eeFolderUsersMetadataJob::slotFolderUnlocked, Qt::UniqueConnection);
    _encryptedFolderMetadataHandler->unlockFolder(result);
}

// The recorded failure is looked at before the unlock's status: an upload that failed with 500
// followed by an unlock with 200 is reported as 500.
void UpdateE2eeFolderUsersMetadataJob::slotFolderUnlocked(const QByteArray &folderId, int httpStatus)
{
    // This may trigger deleteLater on the job, which takes effect only back in the event loop, so
    // the rest of this method can still use its members.
    emit folderUnlocked();
    if (_failureCode != 200) {
        // Whatever the unlock answered, the run failed before it.
        emitFinished(_failureCode, _failureMessage);
        return;
    }
    if (_keepLock)
        return;
    // With no earlier failure, a failed unlock makes the whole run a failure, although the new
    // metadata is already stored.
    if (httpStatus != 200) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "Failed to unlock a folder" << folderId << httpStatus;
        emitFinished(httpStatus, tr("Failed to unlock a folder."));
        return;
    }
    emitFinished(200);
}

// slotSubJobFinished asks for this after a sub job's success and copies it to the folder's sync
// item. Without valid metadata the answer is NotEncrypted.
EncryptionStatusEnums::ItemEncryptionStatus UpdateE2eeFolderUsersMetadataJob::encryptionStatus() const
{
    const auto metadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata() : QSharedPointer<FolderMetadata>();
    if (!metadata || !metadata->isValid()) {
        qCWarning(lcUpdateE2eeFolderUsersMetadataJob) << "_encryptedFolderMetadataHandler->folderMetadata() is invalid";
        return EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
    }
    return metadata->encryptedMetadataEncryptionStatus();
}

}
