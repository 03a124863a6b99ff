#include "libsync/propagation/propagateremotemkdir.h"

#include "common/remotepermissions.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/propagation/encrypted/encryptfolderjob.h"
#include "libsync/propagation/ferrowpropagator_p.h"
#include "libsync/config/filesystem.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/lscoljob.h"
#include "libsync/propagation/encrypted/propagateuploadencrypted.h"
#include "libsync/network/simplefilejob.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

#include <memory>

namespace FRW {

Q_LOGGING_CATEGORY(lcPropagateRemoteMkdir, "brimvale.sync.propagator.remotemkdir", QtInfoMsg)

void PropagateRemoteMkdir::start()
{
    auto p = propagator();
    if (p->_abortPending)
        return;
    qCDebug(lcPropagateRemoteMkdir) << _item->_file;
    p->_activeJobList.append(this);

    if (!_deleteExisting) {
        slotMkdir();
        return;
    }
    // Whatever the DELETE answers, the MKCOL follows.
    auto *job = new DeleteJob(p->account(), p->fullRemotePath(_item->_file), {}, this);
    _job = job;
    connect(job, &DeleteJob::finishedSignal, this, &PropagateRemoteMkdir::slotMkdir);
    job->start();
}

void PropagateRemoteMkdir::slotMkdir()
{
    auto p = propagator();
    if (!_item->_journalPath.isEmpty() && !_item->details()._renameTarget.isEmpty() && _item->_journalPath != _item->details()._renameTarget) {
        const QString existingFile = p->fullLocalPath(p->adjustRenamedPath(_item->_journalPath));
        const QString targetFile = p->fullLocalPath(_item->details()._renameTarget);
        QString renameError;
        if (!FileSystem::rename(existingFile, targetFile, &renameError)) {
            p->_activeJobList.removeOne(this);
            done(SyncFileItem::NormalError, renameError, ErrorCategory::GenericError);
            return;
        }
        emit p->touchedFile(existingFile);
        emit p->touchedFile(targetFile);
    }

    SyncJournalFileRecord parentRec;
    if (!p->_syncJournal->getFileRecord(parentPathOf(_item->_file), &parentRec)) {
        p->_activeJobList.removeOne(this);
        done(SyncFileItem::NormalError, QString(), ErrorCategory::GenericError);
        return;
    }

    if (!hasEncryptedAncestor()) {
        const QString parentPath = parentPathOf(_item->_file);
        if (!parentPath.isEmpty() && p->_encryptedFoldersOfRun.contains(parentPath)) {
            // The folder above is encrypted on the server, but its record here does not say
            // so yet: this folder is neither made there under a clear name nor as an
            // encrypted folder of its own. It stays and is made in a later run.
            qCWarning(lcPropagateRemoteMkdir) << "Not making" << _item->_file << "in the encrypted folder" << parentPath << "not yet known as such";
            p->_activeJobList.removeOne(this);
            p->_followUpSyncNeeded = true;
            done(SyncFileItem::SoftError,
                tr("The folder %1 is not made on the server yet: its folder is encrypted and not yet known as such here.")
                    .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::GenericError);
            return;
        }
        slotStartMkcolJob();
        return;
    }
    // Inside an encrypted folder the new folder gets a random name, entered
    // into the parent's metadata under a lock that the MKCOL then proves.
    const QString parentPath = parentPathOf(_item->_file);
    const QString remoteParentPath = parentRec.e2eMangledName().isEmpty() ? parentPath : parentRec.e2eMangledName();
    delete _uploadEncryptedHelper;
    _uploadEncryptedHelper = new PropagateUploadEncrypted(p, remoteParentPath, _item, this);
    connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::finalized, this, &PropagateRemoteMkdir::slotStartEncryptedMkcolJob);
    connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::error, this, [this] {
        qCWarning(lcPropagateRemoteMkdir) << "Error setting up encryption.";
        if (_uploadEncryptedHelper->noEncryptedTopLevelFolder()) {
            // Nothing was sent: this folder fails alone, not the run.
            finishEncrypted(SyncFileItem::NormalError,
                tr("The folder %1 is not created: no encrypted top-level folder above it is known here.")
                    .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::GenericError);
            return;
        }
        if (_uploadEncryptedHelper->folderLockedElsewhere()) {
            // Nothing was made on the server and the folder stays here: the next run asks again,
            // and the rest of this one goes on.
            finishEncrypted(SyncFileItem::SoftError,
                tr("The encrypted folder of %1 is locked by another device; the folder is created once that lock is let go.")
                    .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::GenericError);
            return;
        }
        finishEncrypted(SyncFileItem::FatalError, tr("Failed to create encrypted folder."), ErrorCategory::GenericError);
    });
    _uploadEncryptedHelper->start();
}

void PropagateRemoteMkdir::slotStartEncryptedMkcolJob(const QString &path, const QString &filename, quint64 size)
{
    Q_UNUSED(path)
    Q_UNUSED(size)
    auto p = propagator();
    if (p->_abortPending)
        return;
    QMap<QByteArray, QByteArray> headers;
    const QByteArray token = _uploadEncryptedHelper->folderToken();
    if (!token.isEmpty())
        headers["e2e-token"] = token;
    auto *job = new MkColJob(p->account(), p->fullRemotePath(filename), headers, this);
    _job = job;
    connect(job, &MkColJob::finishedWithError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::finishEncrypted(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (_uploadEncryptedHelper && _uploadEncryptedHelper->isFolderLocked() && !_uploadEncryptedHelper->isUnlockRunning()) {
        // The parent stays locked for this folder until its creation has ended.
        connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::folderUnlocked, this,
            [this, status, errorString, category](const QByteArray &folderId, int httpStatus) {
                if (httpStatus != 200 && httpStatus != 204) {
                    qCWarning(lcPropagateRemoteMkdir) << "Failed to unlock encrypted folder" << folderId << httpStatus;
                    if (status == SyncFileItem::Success) {
                        done(SyncFileItem::FatalError, tr("Failed to unlock encrypted folder."), ErrorCategory::GenericError);
                        return;
                    }
                }
                if (status == SyncFileItem::Success) {
                    success();
                    return;
                }
                done(status, errorString, category);
            },
            Qt::SingleShotConnection);
        _uploadEncryptedHelper->unlockFolder();
        return;
    }
    if (status == SyncFileItem::Success) {
        success();
        return;
    }
    done(status, errorString, category);
}

void PropagateRemoteMkdir::slotStartMkcolJob()
{
    auto p = propagator();
    if (p->_abortPending)
        return;
    qCDebug(lcPropagateRemoteMkdir) << _item->_file;
    auto *job = new MkColJob(p->account(), p->fullRemotePath(_item->_file), this);
    _job = job;
    connect(job, &MkColJob::finishedWithError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    connect(job, &MkColJob::finishedWithoutError, this, &PropagateRemoteMkdir::slotMkcolJobFinished);
    job->start();
}

void PropagateRemoteMkdir::abort(PropagatorJob::AbortType abortType)
{
    abortRequest(_job, abortType);
}

void PropagateRemoteMkdir::slotMkcolJobFinished()
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (!_job)
        return;

    QNetworkReply *reply = _job->reply();
    const QNetworkReply::NetworkError err = reply->error();
    takeAnswerDetails(_job);
    _item->_fileId = reply->rawHeader("FR-FileId");

    qCInfo(lcPropagateRemoteMkdir) << "mkcol job error string:" << _item->details()._errorString << _job->errorString();
    // Only a failed request leaves its text on the item: a created (or
    // already existing) folder must not be reported with an error text.
    if (err != QNetworkReply::NoError && _item->_httpErrorCode != 405)
        _item->setDetail(&SyncFileItem::Details::_errorString, _job->errorString());

    _jobPath = _job->path();
    finalizeMkColJob(err, _jobPath);
}

void PropagateRemoteMkdir::finalizeMkColJob(QNetworkReply::NetworkError err, const QString &jobPath)
{
    auto p = propagator();
    if (_item->_httpErrorCode == 405) {
        // Made on the server meanwhile (by another device, or a server move onto this name):
        // what it holds there was never listed. Recorded without a fresh ETag, above it
        // neither, the folder is listed again by the next run and its content comes down.
        qCInfo(lcPropagateRemoteMkdir) << "Folder" << jobPath << "already exists; it is listed again by the next sync";
        p->_syncJournal->schedulePathForRemoteDiscovery(_item->destination());
        p->_followUpSyncNeeded = true;
    } else if (err != QNetworkReply::NoError) {
        const auto status = classifyNetworkError(err, _item->_httpErrorCode, &p->_followUpSyncNeeded);
        finishEncrypted(status, _item->details()._errorString, errorCategoryFromNetworkError(err));
        return;
    } else if (_item->_httpErrorCode != 201) {
        finishEncrypted(SyncFileItem::NormalError,
            unexpectedStatusText(_job, 201),
            ErrorCategory::GenericError);
        return;
    }

    if (_item->_httpErrorCode == 405 && !_uploadEncryptedHelper && _item->isEncrypted()) {
        checkExistingFolderBeforeEncrypting(jobPath);
        return;
    }
    startPropfind(jobPath);
}

void PropagateRemoteMkdir::checkExistingFolderBeforeEncrypting(const QString &jobPath)
{
    // The folder this item must make encrypted is already on the server. Empty, it is
    // the one an earlier attempt made (its answer lost). With content it is another
    // device's plain folder: encrypting it would hide its files from every device, and
    // leaving it plain would put this folder's files into it in the clear. It is left
    // alone and this folder stays here, unsynced, with an error.
    auto p = propagator();
    p->_activeJobList.append(this);
    auto *job = new LsColJob(p->account(), jobPath);
    job->setParent(this);
    job->setProperties({QByteArrayLiteral("resourcetype")});
    job->setCollectExtraFolderInfos(false);
    _job = job;
    auto entries = std::make_shared<int>(0);
    connect(job, &LsColJob::directoryListingIterated, this, [entries](const QString &, const QMap<QString, QString> &) { ++*entries; });
    connect(job, &LsColJob::finishedWithError, this, [this](QNetworkReply *reply) {
        propagator()->_activeJobList.removeOne(this);
        const auto error = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
        done(SyncFileItem::NormalError, tr("The folder %1 already exists on the server and could not be checked.").arg(_item->_file),
            errorCategoryFromNetworkError(error));
    });
    connect(job, &LsColJob::finishedWithoutError, this, [this, entries, jobPath] {
        propagator()->_activeJobList.removeOne(this);
        // The listing names the folder itself and then its content.
        if (*entries > 1) {
            qCWarning(lcPropagateRemoteMkdir) << "Not encrypting the existing folder" << jobPath << "holding" << *entries - 1 << "entries";
            done(SyncFileItem::NormalError, EncryptionHelper::plainFolderInTheWayMessage(_item->_file), ErrorCategory::GenericError);
            return;
        }
        startPropfind(jobPath);
    });
    job->start();
}

void PropagateRemoteMkdir::startPropfind(const QString &jobPath)
{
    auto p = propagator();
    p->_activeJobList.append(this);
    auto *propfindJob = new PropfindJob(p->account(), jobPath, this);
    propfindJob->setProperties({ QByteArray(DavNamespaces::ferrow) + ":share-types", QByteArray(DavNamespaces::ferrow) + ":permissions",
        QByteArray(DavNamespaces::brimvale) + ":is-mount-root" });
    connect(propfindJob, &PropfindJob::result, this, &PropagateRemoteMkdir::slotPropfindResult);
    connect(propfindJob, &PropfindJob::finishedWithError, this, [this](QNetworkReply *reply) {
        const auto error = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
        finishEncrypted(SyncFileItem::NormalError, QString(), errorCategoryFromNetworkError(error));
    });
    propfindJob->start();
}

void PropagateRemoteMkdir::slotPropfindResult(const QVariantMap &result)
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    const auto algorithm = p->account()->serverHasMountRootProperty()
        ? RemotePermissions::MountedPermissionAlgorithm::ByMountRootProperty
        : RemotePermissions::MountedPermissionAlgorithm::KeepAsSent;
    // Without permissions in the answer they stay unknown: never "no rights",
    // which would make the user's new folder read-only here.
    _item->_remotePerm = RemotePermissions::fromServerString(result.value(QStringLiteral("permissions")).toString(),
        algorithm, result);
    _item->_sharedByMe = !result.value(QStringLiteral("share-types")).toString().isEmpty();
    _item->_isShared = _item->_remotePerm.hasPermission(RemotePermissions::Shared) || _item->_sharedByMe;
    _item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    if (_uploadEncryptedHelper) {
        // A folder inside an encrypted folder: the server encrypts it with its parent.
        _item->_e2eEncryptionStatus = _item->_e2eEncryptionServerCapability;
        finishEncrypted(SyncFileItem::Success, QString(), ErrorCategory::NoError);
        return;
    }
    if (!_item->isEncrypted()) {
        success();
        return;
    }
    p->_activeJobList.append(this);
    auto *encryptFolderJob = new EncryptFolderJob(p->account(), p->_syncJournal, _jobPath.mid(1), _item->_file, p->remotePath(),
        _item->_fileId, p, _item);
    encryptFolderJob->setParent(this);
    connect(encryptFolderJob, &EncryptFolderJob::finished, this, &PropagateRemoteMkdir::slotEncryptFolderFinished);
    encryptFolderJob->start();
}

void PropagateRemoteMkdir::slotEncryptFolderFinished(int status, EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus)
{
    auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (status != EncryptFolderJob::Success) {
        const auto *job = qobject_cast<EncryptFolderJob *>(sender());
        if (job && job->isLockedElsewhere()) {
            // The folder is made and flagged on the server; its children wait here (the folder's
            // job stops with it) and the next run completes it once the lock is let go.
            done(SyncFileItem::SoftError,
                tr("The new encrypted folder %1 is locked by another device; it is encrypted once that lock is let go.")
                    .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::GenericError);
            return;
        }
        const QString detail = job ? job->errorString() : QString();
        QString message = tr("Failed to encrypt a folder %1").arg(_item->_file);
        if (!detail.isEmpty())
            message += QLatin1Char('\n') + detail;
        done(SyncFileItem::FatalError, message, ErrorCategory::GenericError);
        return;
    }
    qCDebug(lcPropagateRemoteMkdir) << "Success making the new folder encrypted";
    _item->_e2eEncryptionStatus = encryptionStatus;
    _item->_e2eEncryptionStatusRemote = encryptionStatus;
    if (_item->isEncrypted()) {
        _item->_e2eEncryptionServerCapability =
            EncryptionStatusEnums::itemStatusFromApiVersion(p->account()->capabilities().clientSideEncryptionVersion());
    }
    success();
}

void PropagateRemoteMkdir::success()
{
    auto p = propagator();
    // The folder's ETag is stored once its whole directory job has finished.
    SyncFileItem itemCopy = *_item;
    itemCopy._etag.clear();
    const auto result = p->updateMetadata(itemCopy);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error writing metadata to the database: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        // A placeholder in use fails this item only; the run goes on.
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file),
            ErrorCategory::GenericError);
        return;
    }
    done(SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

}
