// Upload in one PUT, or in numbered chunks PUT to the file's own path.

#include "libsync/propagation/propagateupload.h"

#include "libsync/account/account.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/propagatedownload.h"

#include "common/filesystembase.h"
#include "common/utility.h"

#include <QtCore/QLoggingCategory>

#include <cmath>

namespace FRW {

Q_LOGGING_CATEGORY(lcPropagateUploadV1, "brimvale.sync.propagator.upload.v1", QtInfoMsg)
Q_DECLARE_LOGGING_CATEGORY(lcPropagateUpload)

void PropagateUploadFileV1::doStartUpload()
{
    const auto p = propagator();
    _chunkCount = int(std::ceil(double(_fileToUpload._size) / double(chunkSize())));
    _firstChunk = 0;
    _transferId = uint(Utility::rand()) ^ uint(_item->_modtime) ^ (uint(_fileToUpload._size) << 16);

    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
    }
    const SyncJournalDb::UploadInfo progressInfo = uploadInfo();
    if (progressInfo._valid && progressInfo._transferid != 0 && progressInfo._modtime == _item->_modtime
        && progressInfo._size == _item->_size
        && (progressInfo._contentChecksum == _item->_checksumHeader || progressInfo._contentChecksum.isEmpty()
            || _item->_checksumHeader.isEmpty())) {
        _firstChunk = progressInfo._chunk;
        _transferId = progressInfo._transferid;
        qCInfo(lcPropagateUploadV1) << _item->_file << ": Resuming from chunk " << _firstChunk;
    } else if (_chunkCount <= 1 && !_item->_checksumHeader.isEmpty()) {
        // Keeps the checksum of a single request; never resumed from.
        SyncJournalDb::UploadInfo pi;
        pi._valid = true;
        pi._chunk = 0;
        pi._transferid = 0;
        if (_item->_modtime <= 0) {
            qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
        }
        pi._modtime = _item->_modtime;
        pi._size = _item->_size;
        pi._errorCount = 0;
        pi._contentChecksum = _item->_checksumHeader;
        // Committed with the next batch: a run that ends before it finds the
        // file on the server without this note and compares the contents.
        // An encrypted file's note is kept at once: a run killed while its ciphertext goes
        // up leaves the folder locked, lifting that lock rolls the metadata back to a vector
        // that does not decrypt the server's file, and only this note tells the next run
        // that the server's file is this upload, to be sent again.
        if (_uploadingEncrypted) {
            setUploadInfo(pi);
            p->_syncJournal->commit(QStringLiteral("Upload info"));
        } else {
            // Where the journal has no note for the file, this one is written
            // only when a commit comes while the upload runs: most small
            // uploads end before, and the note would be written and removed
            // in the same transaction.
            if (progressInfo._valid) {
                setUploadInfo(pi);
            } else {
                p->_syncJournal->setUploadInfoUntilCommit(_item->_file, pi);
                _uploadErrorCount = pi._errorCount;
            }
            p->_syncJournal->commitBatched(QStringLiteral("Upload info"));
        }
    }

    _currentChunk = 0;
    p->reportProgress(*_item, 0);
    startNextChunk();
}

void PropagateUploadFileV1::startNextChunk()
{
    const auto p = propagator();
    if (p->_abortPending) {
        return;
    }
    if (!_jobs.isEmpty() && _currentChunk + _firstChunk >= _chunkCount - 1) {
        // The chunk that may complete the file waits until no other chunk runs.
        return;
    }

    QMap<QByteArray, QByteArray> headers = PropagateUploadFileCommon::headers();
    headers["FR-Total-Length"] = QByteArray::number(_fileToUpload._size);
    headers["FR-Chunk-Size"] = QByteArray::number(chunkSize());
    if (_item->_locked == SyncFileItemEnums::LockStatus::LockedItem
        && _item->details()._lockOwnerType == SyncFileItemEnums::LockOwnerType::TokenLock && _item->_instruction != LODIX_INSTRUCTION_NEW
        && _item->_instruction != LODIX_INSTRUCTION_TYPE_CHANGE) {
        headers["If"] = p->lockIfHeaderValue(_fileToUpload._file, _item->details()._lockToken);
    }

    QString path = _fileToUpload._file;
    qint64 chunkStart = 0;
    qint64 currentChunkSize = _fileToUpload._size;
    bool isFinalChunk = true;
    if (_chunkCount > 1) {
        const int sendingChunk = (_currentChunk + _firstChunk) % _chunkCount;
        const uint transid = _transferId ^ uint(chunkSize());
        qCInfo(lcPropagateUploadV1) << "Upload chunk" << sendingChunk << "of" << _chunkCount << "transferid(remote)=" << transid;
        path += QStringLiteral("-chunking-%1-%2-%3").arg(transid).arg(_chunkCount).arg(sendingChunk);
        headers["FR-Chunked"] = "1";

        chunkStart = qint64(sendingChunk) * chunkSize();
        if (sendingChunk == _chunkCount - 1) {
            currentChunkSize = _fileToUpload._size % chunkSize();
            if (currentChunkSize == 0) {
                currentChunkSize = chunkSize();
            }
        } else {
            currentChunkSize = chunkSize();
            isFinalChunk = false;
        }
    }
    qCDebug(lcPropagateUploadV1) << _chunkCount << isFinalChunk << chunkStart << currentChunkSize;

    if (isFinalChunk && !_transmissionChecksumHeader.isEmpty()) {
        qCInfo(lcPropagateUploadV1) << p->fullRemotePath(path) << _transmissionChecksumHeader;
        headers["FR-Checksum"] = _transmissionChecksumHeader;
    }

    // A file sent whole goes from the bytes read for its checksum where it can;
    // read through a handle that found it unlocked, it is not looked at again.
    const bool readUnlocked = smallFileReadUnlocked();
    std::unique_ptr<QIODevice> body = _chunkCount <= 1 ? takeSmallFileBody(currentChunkSize) : nullptr;
    if (!(body && readUnlocked) && FileSystem::isFileLocked(_fileToUpload._path, FileSystem::LockMode::SharedRead)) {
        emit p->seenLockedFile(_fileToUpload._path);
        abortWithError(SyncFileItem::FileLocked, tr("File is locked preventing syncing it"));
        return;
    }

    UploadDevice *fileDevice = nullptr;
    if (!body) {
        auto device = std::make_unique<UploadDevice>(_fileToUpload._path, chunkStart, currentChunkSize, p->_bandwidth);
        if (!device->open(QIODevice::ReadOnly)) {
            qCWarning(lcPropagateUploadV1) << "Could not prepare upload device: " << device->errorString();
            abortWithError(SyncFileItem::SoftError, device->errorString());
            return;
        }
        fileDevice = device.get();
        body = std::move(device);
    }

    auto *job = new PUTFileJob(p->account(), p->fullRemotePath(path), body.release(), headers, _currentChunk, this);
    job->setPriority(transferPriority());
    _jobs.append(job);
    connect(job, &PUTFileJob::finishedSignal, this, &PropagateUploadFileV1::slotPutFinished);
    connect(job, &PUTFileJob::uploadProgress, this, &PropagateUploadFileV1::slotUploadProgress);
    if (fileDevice) {
        connect(job, &PUTFileJob::uploadProgress, fileDevice, &UploadDevice::slotJobUploadProgress);
    }
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    if (isFinalChunk) {
        adjustLastJobTimeout(job, _fileToUpload._size);
    }
    job->start();
    p->_activeJobList.append(this);
    _currentChunk++;

    // A file of one request has no further chunk to send beside it.
    if (_chunkCount > 1 && !p->account()->capabilities().chunkingParallelUploadDisabled()) {
        bool parallelChunkUpload = true;
        const QByteArray env = qgetenv("FERROW_PARALLEL_CHUNK");
        if (!env.isEmpty()) {
            parallelChunkUpload = env != "false" && env != "0";
        } else {
            parallelChunkUpload = p->account()->serverVersionInt() >= Account::makeServerVersion(8, 0, 3);
        }
        if (parallelChunkUpload && _firstChunk + _currentChunk < _chunkCount - 1) {
            if (p->_activeJobList.count() < p->maximumActiveTransferJob() && _currentChunk < _chunkCount) {
                startNextChunk();
            }
            if (_chunkCount - _currentChunk > 0) {
                return;
            }
        }
    }
    p->scheduleNextJob();
}

void PropagateUploadFileV1::slotPutFinished()
{
    auto *job = qobject_cast<PUTFileJob *>(sender());
    Q_ASSERT(job);
    const auto p = propagator();
    slotJobDestroyed(job);
    p->_activeJobList.removeOne(this);
    if (_finished) {
        // Late replies after the item ended.
        return;
    }

    QNetworkReply *reply = job->reply();
    if (!takeUploadAnswer(job) || pollIfAccepted(reply)) {
        return;
    }

    QByteArray etag = getEtagFromReply(reply);
    QByteArray fileId = reply->rawHeader("FR-FileID");
    QByteArray mtimeAnswer = reply->rawHeader("X-FR-MTime");
    if (!etag.isEmpty() && _chunkCount > 1 && _currentChunk + _firstChunk < _chunkCount) {
        // Chunks remain to be sent: whatever the answer says, the file is not complete.
        qCWarning(lcPropagateUploadV1) << "Ignoring the ETag of chunk" << job->chunk() << "of" << _item->_file
                                       << ": chunks remain to be sent";
        etag.clear();
    }
    if (!etag.isEmpty() && !_jobs.isEmpty()) {
        // The completing answer overtook another chunk's: finish when that one is answered.
        _completingEtag = etag;
        _completingFileId = fileId;
        _completingMtimeAnswer = mtimeAnswer;
        return;
    }
    if (etag.isEmpty() && !_completingEtag.isEmpty() && _jobs.isEmpty()) {
        etag = _completingEtag;
        fileId = _completingFileId;
        mtimeAnswer = _completingMtimeAnswer;
    }
    _finished = !etag.isEmpty();
    if (!localFileStillMatches(_finished)) {
        return;
    }

    if (!_finished) {
        if (_currentChunk < _chunkCount) {
            chunkTaken();
            // Resume from the lowest chunk that has not been confirmed.
            int currentChunk = job->chunk();
            for (AbstractNetworkJob *other : std::as_const(_jobs)) {
                if (auto *putJob = qobject_cast<PUTFileJob *>(other)) {
                    currentChunk = qMin(currentChunk, putJob->chunk() - 1);
                }
            }
            SyncJournalDb::UploadInfo pi;
            pi._valid = true;
            pi._chunk = (currentChunk + _firstChunk + 1) % _chunkCount;
            pi._transferid = _transferId;
            pi._modtime = _item->_modtime;
            pi._size = _item->_size;
            pi._errorCount = 0;
            pi._contentChecksum = _item->_checksumHeader;
            setUploadInfo(pi);
            p->_syncJournal->commit(QStringLiteral("Upload info"));
            startNextChunk();
            return;
        }
        if (_jobs.isEmpty()) {
            // Every chunk was answered and none carried the ETag of the whole file.
            done(SyncFileItem::NormalError, tr("The server did not acknowledge the last chunk. (No e-tag was present)"));
        }
        // Otherwise the chunks still running finish this.
        return;
    }
    completeUpload(etag, fileId, mtimeAnswer);
}

void PropagateUploadFileV1::completeUpload(const QByteArray &etag, const QByteArray &fileId, const QByteArray &mtimeAnswer)
{
    const auto p = propagator();
    if (!fileId.isEmpty()) {
        if (!_item->_fileId.isEmpty() && _item->_fileId != fileId) {
            qCWarning(lcPropagateUploadV1) << "File ID changed!" << _item->_fileId << fileId;
        }
        _item->_fileId = fileId;
    }
    SyncJournalFileRecord record;
    if (p->_syncJournal->getFileRecord(_item->destination(), &record) && record.isValid() && record._etag != _item->_etag) {
        _item->updateLockStateFromDbRecord(record);
    }
    _item->_etag = etag;

    if (mtimeAnswer != "accepted") {
        qCWarning(lcPropagateUploadV1) << "Server does not support X-FR-MTime" << mtimeAnswer;
    }
    finalize();
}

void PropagateUploadFileV1::slotUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0) {
        return;
    }
    int progressChunk = _currentChunk + _firstChunk - 1;
    if (progressChunk >= _chunkCount) {
        progressChunk = _currentChunk - 1;
    }
    if (_chunkCount > 1) {
        // Read back below while several chunks are out.
        sender()->setProperty("byteWritten", sent);
    }
    qint64 amount = progressChunk * chunkSize();
    if (_jobs.count() > 1) {
        amount -= (_jobs.count() - 1) * chunkSize();
        for (AbstractNetworkJob *job : std::as_const(_jobs)) {
            amount += job->property("byteWritten").toULongLong();
        }
    } else {
        amount += sent;
    }
    qint64 elapsed = 1;
    if (auto *putJob = qobject_cast<PUTFileJob *>(sender())) {
        elapsed = qMax<qint64>(1, putJob->msSinceStart());
    }
    const auto p = propagator();
    p->reportTransferProgress(*_item, amount, qMax(1, progressChunk + 1), _chunkCount, chunkSize(), sent * 1000 / elapsed,
        uploadErrorCountForProgress(), _firstChunk > 0 ? 1 : 0);
}

void PropagateUploadFileV1::abort(PropagatorJob::AbortType abortType)
{
    abortNetworkJobs(abortType, [this, abortType](AbstractNetworkJob *job) {
        if (auto *putJob = qobject_cast<PUTFileJob *>(job)) {
            if (abortType == PropagatorJob::Asynchronous && _chunkCount > 0 && ((_currentChunk + _firstChunk) % _chunkCount) == 0
                && putJob->device() && putJob->device()->atEnd()) {
                // The request that completes the file has been sent whole:
                // let it receive its answer.
                return false;
            }
        }
        return true;
    });
}

}
