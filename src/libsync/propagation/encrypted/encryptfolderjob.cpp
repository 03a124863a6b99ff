/*
 * Encrypts one remote folder as a chain of asynchronous steps, where the answer to one starts the
 * next: set the server flag, mark the journal record, build the first metadata document, upload it
 * through the metadata handler. A refusal of the flag itself ends the run at once. Later failures
 * go through failAfterFlag(), which asks the server whether metadata exists and takes the flag
 * back only on a 404; a lock held elsewhere bypasses that and keeps the flag. _finished and
 * _failing are shared by the steps, so that late or doubled signals cannot end a run twice.
 */
#include "libsync/propagation/encrypted/encryptfolderjob.h"

#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/e2e/clientsideencryptionjobs.h"
#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/e2e/foldermetadata.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

// With QtInfoMsg as the threshold, the qCDebug lines stay silent unless a logging rule enables
// them for this category.
Q_LOGGING_CATEGORY(lcEncryptFolderJob, "brimvale.sync.propagator.encryptfolder", QtInfoMsg)

EncryptFolderJob::EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path,
    const QString &plainPath, const QString &remoteSyncRootPath, const QByteArray &fileId, FerrowPropagator *propagator,
    SyncFileItemPtr item, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _journal(journal)
    , _path(path)
    , _plainPath(plainPath)
    , _remoteSyncRootPath(remoteSyncRootPath)
    , _fileId(fileId)
    , _propagator(propagator)
    , _item(std::move(item))
{
    // folderPath() reads _path and _plainPath, which the initialiser list has already set. With a
    // relative path of "A/B" below a sync root of "/Docs", handlerPath is "Docs/A/B".
    _relativePath = Utility::fullRemotePathToRemoteSyncRootRelative(folderPath(), _remoteSyncRootPath);
    const QString handlerPath = Utility::trailingSlashPath(Utility::noLeadingSlashPath(_remoteSyncRootPath)) + _relativePath;

    // Without a journal, rootRecord stays as constructed and the handler is still created with its
    // path. The result of the lookup is not checked here; uploadMetadata() repeats it and ends the
    // run if it fails.
    SyncJournalFileRecord rootRecord;
    if (_journal)
        _journal->getRootE2eFolderRecord(_relativePath, &rootRecord);
    _encryptedFolderMetadataHandler = std::make_unique<EncryptedFolderMetadataHandler>(
        _account, handlerPath, _remoteSyncRootPath, _journal.data(), QString::fromUtf8(rootRecord._path));
}

// Defaulted here and not in the header, because destroying the unique_ptr needs the complete
// EncryptedFolderMetadataHandler type, which the header only declares.
EncryptFolderJob::~EncryptFolderJob() = default;

QString EncryptFolderJob::folderPath() const
{
    return _plainPath.isEmpty() ? _path : _plainPath;
}

void EncryptFolderJob::start()
{
    slotSetEncryptionFlag();
}

void EncryptFolderJob::slotSetEncryptionFlag()
{
    auto *job = new SetEncryptionFlagApiJob(_account, _fileId, SetEncryptionFlagApiJob::FlagAction::Set, this);
    connect(job, &SetEncryptionFlagApiJob::success, this, &EncryptFolderJob::slotEncryptionFlagSuccess);
    connect(job, &SetEncryptionFlagApiJob::error, this, &EncryptFolderJob::slotEncryptionFlagError);
    job->start();
}

void EncryptFolderJob::slotEncryptionFlagError(const QByteArray &folderId, int httpReturnCode, const QString &errorMessage)
{
    qCDebug(lcEncryptFolderJob) << "Error on the encryption flag of" << folderId << "HTTP code:" << httpReturnCode;
    // Nothing has changed yet: the run simply fails. A refusal without a text
    // of its own still tells the user what went wrong.
    emitError(errorMessage.isEmpty() ? tr("Could not set the encryption flag of the folder (HTTP %1).").arg(httpReturnCode)
                                     : errorMessage);
}

// Brings the journal in line with the flag the server has just accepted. Journal problems are only
// logged here: uploadMetadata() is reached on every path.
void EncryptFolderJob::slotEncryptionFlagSuccess(const QByteArray &folderId)
{
    const QString path = folderPath();
    SyncJournalFileRecord rec;
    if (!_journal || !_journal->getFileRecord(path, &rec))
        qCWarning(lcEncryptFolderJob) << "could not get file from local DB" << path;

    // rec is also invalid when there is no journal or the read failed. A record can be created
    // only with both a propagator and an item; the item's status is set first, because
    // updateMetadata() works from the item.
    if (!rec.isValid()) {
        if (_propagator && _item) {
            qCWarning(lcEncryptFolderJob) << "No valid record found in local DB for fileId" << folderId << "going to create it now...";
            _item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0;
            const auto result = _propagator->updateMetadata(*_item, Vfs::AllMetadata);
            if (result && _journal) {
                // Read again so that the check below sees the new record; if it is already stored
                // as encrypted, the second write is skipped.
                _journal->getFileRecord(path, &rec);
                // The record did not exist before this run: it counts as ours to take back.
                _journalMarkedByUs = true;
            }
        } else {
            qCWarning(lcEncryptFolderJob) << "No valid record found in local DB for fileId" << folderId;
        }
    }

    // A record that was encrypted before this run fails this test, so _journalMarkedByUs stays
    // false and a rollback leaves its mark alone. rec can be valid only after a journal read,
    // which is why _journal needs no null check here.
    if (rec.isValid() && rec._e2eEncryptionStatus == EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted) {
        rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::EncryptedMigratedV2_0;
        const auto result = _journal->setFileRecord(rec);
        if (!result)
            qCWarning(lcEncryptFolderJob) << "Error when setting the file record to the database" << rec._path << result.error();
        else
            _journalMarkedByUs = true;
    }
    uploadMetadata();
}

void EncryptFolderJob::uploadMetadata()
{
    SyncJournalFileRecord rootRecord;
    // A failed query ends the run, while a query that succeeds without finding a record leaves
    // rootRecord invalid and is a normal case, handled below.
    if (!_journal || !_journal->getRootE2eFolderRecord(_relativePath, &rootRecord)) {
        qCWarning(lcEncryptFolderJob) << "No top-level encrypted folder record for" << _relativePath;
        failAfterFlag(tr("Could not find the encrypted folder %1 in the local database.").arg(_relativePath));
        return;
    }

    // Without a record of an encrypted ancestor the folder is its own top-level folder.
    const QString rootPath = rootRecord.isValid() && rootRecord.isE2eEncrypted() ? QString::fromUtf8(rootRecord._path) : _relativePath;
    // For a folder "A/B" inside the encrypted folder "A", rootPath is "A"; with no encrypted
    // ancestor it is "A/B" itself. The folder type then depends only on whether info.path is "/".
    RootEncryptedFolderInfo info(RootEncryptedFolderInfo::createRootPath(_relativePath, rootPath));
    const auto folderType = info.path == QStringLiteral("/") ? FolderMetadata::FolderType::Root : FolderMetadata::FolderType::Nested;
    QSharedPointer<FolderMetadata> metadata(
        new FolderMetadata(_account, _remoteSyncRootPath, QByteArray(), info, QByteArray(), folderType));

    // The lambda holds metadata, and the connection on metadata holds the lambda, so the document
    // stays alive until its setup is done. Disconnecting breaks that cycle; without it the
    // document would never be freed. The handle is shared because it is known only after connect()
    // has returned, when the lambda already has its copy.
    auto connection = QSharedPointer<QMetaObject::Connection>::create();
    *connection = connect(metadata.data(), &FolderMetadata::setupComplete, this, [this, metadata, connection] {
        disconnect(*connection);
        // An empty result covers both an invalid document and one that could not be encrypted. The
        // handler has been given nothing at this point, so no upload is under way.
        const QByteArray check = metadata->isValid() ? metadata->encryptedMetadata() : QByteArray();
        if (check.isEmpty()) {
            failAfterFlag(tr("Could not generate the metadata for encryption, Unlocking the folder.\n"
                             "This can be an issue with your OpenSSL libraries."));
            return;
        }
        _encryptedFolderMetadataHandler->setPrefetchedMetadataAndId(metadata, _fileId);
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::uploadFinished, this,
            &EncryptFolderJob::slotUploadMetadataFinished);
        connect(_encryptedFolderMetadataHandler.get(), &EncryptedFolderMetadataHandler::fetchFinished, this,
            &EncryptFolderJob::slotUploadMetadataFinished);
        _encryptedFolderMetadataHandler->uploadMetadata(EncryptedFolderMetadataHandler::UploadMode::DoNotKeepLock);
    });
}

void EncryptFolderJob::slotUploadMetadataFinished(int statusCode, const QString &message)
{
    // The first answer wins: each branch below sets _finished or _failing, so a second signal from
    // the handler, whose uploadFinished and fetchFinished both lead here, is dropped.
    if (_finished || _failing)
        return;
    // Has to come before the general failure branch, which could end in the flag being cleared.
    if (statusCode != 200 && _encryptedFolderMetadataHandler->isLockedElsewhere()) {
        // Nothing was written. Taking the flag back would leave a plain folder on the server
        // that the next run could fill in the clear; flagged, it is a folder without metadata
        // that the runs after the lock has gone complete.
        qCInfo(lcEncryptFolderJob) << "The folder" << _fileId << "is locked by another client; it stays flagged";
        // Set before emitError(), so that a receiver of finished() can already read it through
        // isLockedElsewhere().
        _lockedElsewhere = true;
        emitError(tr("The folder %1 is locked by another device.").arg(_relativePath));
        return;
    }
    if (statusCode != 200) {
        qCWarning(lcEncryptFolderJob) << "Update metadata error for folder" << _encryptedFolderMetadataHandler->folderId()
                                      << "with error" << message;
        qCDebug(lcEncryptFolderJob) << "Unlocking the folder.";
        failAfterFlag(message.isEmpty() ? tr("Failed to upload metadata") : message);
        return;
    }
    const auto metadata = _encryptedFolderMetadataHandler->folderMetadata();
    // Closed before the signal goes out, so that whatever a receiver triggers finds the run
    // already over.
    _finished = true;
    emit finished(Success, metadata ? metadata->encryptedMetadataEncryptionStatus() : EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
}

void EncryptFolderJob::failAfterFlag(const QString &message)
{
    if (_finished || _failing)
        return;
    // _failing drops further handler signals while the question to the server is open. _finished
    // must stay false until then, or emitError() would swallow the final result.
    _failing = true;
    // The flag is set; whether the folder may keep it depends on whether the
    // server holds metadata for it (an earlier encryption may have stored some).
    auto *job = new GetMetadataApiJob(_account, _fileId, this);
    connect(job, &GetMetadataApiJob::jsonReceived, this, [this, message](const QJsonDocument &, int statusCode) {
        if (statusCode == 200) {
            qCInfo(lcEncryptFolderJob) << "The folder" << _fileId << "holds metadata; it stays encrypted";
            emitError(message);
            return;
        }
        emitError(message + QLatin1Char('\n')
            + tr("The folder %1 is marked encrypted on the server but may have no encryption metadata.").arg(_relativePath));
    });
    // Only a 404 proves that there is no metadata to lose. After a 404 the flag is taken back and
    // the user sees just the original message if that works; after a 500, say, the state is
    // unknown, so the flag stays and a second line warns about it.
    connect(job, &GetMetadataApiJob::error, this, [this, message](const QByteArray &, int httpReturnCode) {
        if (httpReturnCode == 404) {
            rollBackFlag(message);
            return;
        }
        emitError(message + QLatin1Char('\n')
            + tr("The folder %1 is marked encrypted on the server but may have no encryption metadata.").arg(_relativePath));
    });
    job->start();
}

void EncryptFolderJob::rollBackFlag(const QString &message)
{
    qCInfo(lcEncryptFolderJob) << "Taking back the encryption flag of" << _fileId;
    auto *job = new SetEncryptionFlagApiJob(_account, _fileId, SetEncryptionFlagApiJob::FlagAction::Clear, this);
    // The local state follows only after the server has cleared the flag, so journal and item do
    // not call the folder plain while the server still lists it as encrypted. A record created by
    // this run is kept and merely marked as not encrypted.
    connect(job, &SetEncryptionFlagApiJob::success, this, [this, message](const QByteArray &) {
        if (_journalMarkedByUs && _journal) {
            SyncJournalFileRecord rec;
            if (_journal->getFileRecord(folderPath(), &rec) && rec.isValid()) {
                rec._e2eEncryptionStatus = EncryptionStatusEnums::JournalDbEncryptionStatus::NotEncrypted;
                if (const auto result = _journal->setFileRecord(rec); !result)
                    qCWarning(lcEncryptFolderJob) << "Error when setting the file record to the database" << rec._path << result.error();
            }
        }
        if (_item) {
            _item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
            _item->_e2eEncryptionStatusRemote = EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted;
        }
        emitError(message);
    });
    // The journal and the item keep their encrypted marks here, since the server's flag is still
    // set.
    connect(job, &SetEncryptionFlagApiJob::error, this, [this, message](const QByteArray &, int httpReturnCode, const QString &) {
        qCWarning(lcEncryptFolderJob) << "Could not take back the encryption flag of" << _fileId << "HTTP code:" << httpReturnCode;
        emitError(message + QLatin1Char('\n')
            + tr("The folder %1 is marked encrypted on the server but has no encryption metadata.").arg(_relativePath));
    });
    job->start();
}

// Ends the run with an error, at most once. The text is stored before the signal, so receivers can
// read errorString() at once.
void EncryptFolderJob::emitError(const QString &message)
{
    if (_finished)
        return;
    _finished = true;
    _errorString = message;
    emit finished(Error, EncryptionStatusEnums::ItemEncryptionStatus::NotEncrypted);
}

}
