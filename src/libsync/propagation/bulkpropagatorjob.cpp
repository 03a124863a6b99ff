/*
 * Uploads many files with few requests by packing them into multipart batches. scheduleSelfOrChild
 * moves items into _pendingChecksumFiles, the checksum callbacks check each file and put it into
 * _filesToUpload, and triggerUpload sends one request once nothing is pending. The reply is split
 * per file in slotPutFinished and completed in finalize, after which checkPropagationIsDone starts
 * the next batch or ends the job. A file that drops out during preparation has to leave the
 * pending set first, then be completed through done, and then be followed by preparationFailed, or
 * the rest of its batch could wait forever.
 */
#include "libsync/propagation/bulkpropagatorjob.h"

#include "common/checksums.h"
#include "common/filesystembase.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/propagateupload.h"
#include "libsync/propagation/putmultifilejob.h"

#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>

#include <cmath>

namespace FRW {

Q_LOGGING_CATEGORY(lcBulkPropagatorJob, "brimvale.sync.propagator.bulkupload", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBulkPropagatorJobUpload, "brimvale.sync.propagator.upload", QtInfoMsg)
Q_LOGGING_CATEGORY(lcBulkPropagatorJobPropagator, "brimvale.sync.propagator", QtInfoMsg)

namespace {


// A missing field and a field that is not a JSON string both give an empty array: "fileid": 12
// reads as empty, "fileid": "12" as 12.
QByteArray getFieldFromJsonReply(const QJsonObject &reply, const QString &fieldName)
{
    return reply.value(fieldName).toString().toLatin1();
}

// Prefers FR-ETag, then ETag, then etag. JSON keys are case sensitive, so both spellings are
// looked up. The result is empty if none is present, which slotPutFinishedOneFile takes as the
// upload not being confirmed.
QByteArray getEtagFromJsonReply(const QJsonObject &reply)
{
    const QByteArray frEtag = parseEtag(getFieldFromJsonReply(reply, QStringLiteral("FR-ETag")).constData());
    const QByteArray upperEtag = parseEtag(getFieldFromJsonReply(reply, QStringLiteral("ETag")).constData());
    const QByteArray lowerEtag = parseEtag(getFieldFromJsonReply(reply, QStringLiteral("etag")).constData());
    QByteArray ret = frEtag;
    if (ret.isEmpty()) {
        ret = upperEtag;
    }
    if (ret.isEmpty()) {
        ret = lowerEtag;
    }
    // A difference is only logged; the FR-ETag value is still the one returned.
    if (!frEtag.isEmpty() && frEtag != lowerEtag && frEtag != upperEtag) {
        qCDebug(lcBulkPropagatorJob) << "Quite peculiar, we have an etag != FR-Etag [no problem!]" << lowerEtag
                                     << upperEtag << frEtag;
    }
    return ret;
}

void extendJobTimeout(AbstractNetworkJob *job, qint64 fileSize)
{
    // Allows 180000 ms per 1e9 bytes, at most 1800000 ms, and never shortens the timeout the job
    // already has. A batch of 2e9 bytes gets 360000 ms; one of 20e9 bytes would get 3600000 ms and
    // is held at 1800000 ms.
    const auto sizeBased = qint64(std::llround(180000.0 * double(fileSize) / 1e9));
    const qint64 timeout = qMax(job->timeoutMsec(), qMin(sizeBased, qint64(1800000)));
    job->setTimeout(timeout);
}

}

// _currentBatchSize starts at the full item count and serves handleBatchSize as the value to
// compare with after the first error.
BulkPropagatorJob::BulkPropagatorJob(FerrowPropagator *propagator, const std::deque<SyncFileItemPtr> &items)
    : PropagatorJob(propagator)
    , _items(items)
    , _currentBatchSize(int(items.size()))
{
    _filesToUpload.reserve(items.size());
    _pendingChecksumFiles.reserve(int(items.size()));
}

BulkPropagatorJob::~BulkPropagatorJob() = default;

bool BulkPropagatorJob::scheduleSelfOrChild()
{
    // A new batch has to wait until the checksums of the previous one are through, because both
    // would share _pendingChecksumFiles and _filesToUpload.
    if (_items.empty() || !_pendingChecksumFiles.empty()) {
        return false;
    }

    _state = Running;
    qCDebug(lcBulkPropagatorJob) << "max chunk size" << propagator()->syncOptions().maxChunkSize();

    qint64 currentBatchBytes = 0;
    while (!_items.empty()) {
        const SyncFileItemPtr currentItem = _items.front();
        // The item is taken off the queue and marked pending before startUploadFile runs. A
        // failure there can lead back into this method through preparationFailed and
        // checkPropagationIsDone, and the nested run must not take the same item again.
        _items.pop_front();
        _pendingChecksumFiles.insert(currentItem->_file);
        currentBatchBytes += currentItem->_size;

        UploadFileInfo fileToUpload;
        fileToUpload._file = currentItem->_file;
        fileToUpload._size = currentItem->_size;
        fileToUpload._path = propagator()->fullLocalPath(fileToUpload._file);
        qCDebug(lcBulkPropagatorJob) << "Scheduling bulk propagator job:" << this << "and starting upload of item"
                                     << "with file:" << fileToUpload._file << "with size:" << fileToUpload._size
                                     << "with path:" << fileToUpload._path;
        startUploadFile(currentItem, fileToUpload);

        // The limit is checked after the file was added, so a file larger than the limit still
        // goes out and a batch can exceed it by part of its last file. With a limit of 100 and
        // sizes 60, 50 and 30, the batch takes 60 and 50 (110 is above 100) and leaves 30 for the
        // next one.
        if (currentBatchBytes > propagator()->syncOptions().maxChunkSize()) {
            break;
        }
    }

    if (!_items.empty()) {
        return false;
    }
    return _filesToUpload.empty();
}

void BulkPropagatorJob::startUploadFile(SyncFileItemPtr item, UploadFileInfo fileToUpload)
{
    if (propagator()->_abortPending) {
        return;
    }

    if (propagator()->hasCaseClashAccessibilityProblem(fileToUpload._file)) {
        // The name leaves the pending set before preparationFailed looks at it; if this was the
        // last pending file, the prepared ones are sent from there.
        _pendingChecksumFiles.remove(item->_file);
        done(item, SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(item->_file)),
            ErrorCategory::GenericError);
        preparationFailed(QString());
        return;
    }

    slotComputeTransmissionChecksum(item, fileToUpload);
}

// Hashes the file asynchronously and continues in the callback. The item and file info are
// captured by value because this call has returned by then, and the job as context object drops
// the callback if the job is destroyed first.
void BulkPropagatorJob::slotComputeTransmissionChecksum(SyncFileItemPtr item, UploadFileInfo fileToUpload)
{
    auto computeChecksum = new ComputeChecksum(this);
    if (uploadChecksumEnabled()) {
        computeChecksum->setChecksumType(propagator()->account()->capabilities().preferredUploadChecksumType());
    } else {
        // With checksums switched off the type is empty, but the file still passes through the
        // same signal, so there is one path to slotStartUpload.
        computeChecksum->setChecksumType(QByteArray());
    }

    connect(computeChecksum, &ComputeChecksum::done, this,
        [this, item, fileToUpload](const QByteArray &contentChecksumType, const QByteArray &contentChecksum) {
            // Accounts that need the older header get a second pass over the file for its MD5; the
            // others go on with an empty MD5, and doStartUpload then leaves that header out.
            if (propagator()->account()->bulkUploadNeedsLegacyChecksumHeader()) {
                slotComputeMd5Checksum(item, fileToUpload, contentChecksumType, contentChecksum);
            } else {
                slotStartUpload(item, fileToUpload, contentChecksumType, contentChecksum, QByteArray());
            }
        });
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(fileToUpload._path);
}

// Carries the transmission checksum through unchanged while the MD5 is computed, since
// slotStartUpload needs both at once.
void BulkPropagatorJob::slotComputeMd5Checksum(SyncFileItemPtr item, UploadFileInfo fileToUpload,
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    auto computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(QByteArrayLiteral("MD5"));
    connect(computeChecksum, &ComputeChecksum::done, this,
        [this, item, fileToUpload, transmissionChecksumType, transmissionChecksum](const QByteArray &,
            const QByteArray &md5Checksum) {
            slotStartUpload(item, fileToUpload, transmissionChecksumType, transmissionChecksum, md5Checksum);
        });
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(fileToUpload._path);
}

// Checks the file on disk after hashing and before it joins the batch: it must exist, have a
// usable modification time, still have the time the item came with, and not be too fresh. Doing
// this after the checksum means that a change made while hashing shows up as a different time.
// Each failure takes the file out of the pending set and completes it before calling
// preparationFailed.
void BulkPropagatorJob::slotStartUpload(SyncFileItemPtr item, UploadFileInfo fileToUpload,
    const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum, const QByteArray &md5Checksum)
{
    const QByteArray transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);
    item->_checksumHeader = transmissionChecksumHeader;

    const QString fullFilePath = fileToUpload._path;
    const QString originalFilePath = propagator()->fullLocalPath(item->_file);

    if (!FileSystem::fileExists(fullFilePath)) {
        _pendingChecksumFiles.remove(item->_file);
        slotOnErrorStartFolderUnlock(item, SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(fullFilePath),
            ErrorCategory::GenericError);
        preparationFailed(QString());
        return;
    }

    // The time the item came with is kept for the comparison below, because _modtime is
    // overwritten with the time now on disk.
    const time_t prevModtime = item->_modtime;
    item->_modtime = FileSystem::getModTime(originalFilePath);
    qCDebug(lcBulkPropagatorJobUpload) << "fullFilePath" << fullFilePath << "originalFilePath" << originalFilePath
                                       << "prevModtime" << prevModtime << "item->_modtime" << item->_modtime;
    if (item->_modtime <= 0) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        qCInfo(lcBulkPropagatorJobUpload) << "File" << item->_file << "has invalid modification time of"
                                          << item->_modtime << "-- trying to update it to" << now;
        // A time of 0 or less is not sent to the server. The file on disk is changed as well as
        // the item, so that the later check for an unchanged file compares equal values.
        if (FileSystem::setModTime(originalFilePath, now)) {
            item->_modtime = now;
        } else {
            qCWarning(lcBulkPropagatorJobUpload) << "Could not update modification time for" << originalFilePath;
            _pendingChecksumFiles.remove(item->_file);
            slotOnErrorStartFolderUnlock(item, SyncFileItem::NormalError,
                tr("File %1 has invalid modification time. Do not upload to the server.")
                    .arg(QDir::toNativeSeparators(item->_file)),
                ErrorCategory::GenericError);
            preparationFailed(QString());
            return;
        }
    }

    // An item that came with 100 and is found at 105 was changed in between, and its result is a
    // soft error. If the item came without a valid time there is nothing to compare, so a file
    // just given the current time is not taken for changed by this test.
    if (prevModtime > 0 && prevModtime != item->_modtime) {
        propagator()->leaveStillChanging(*item);
        _pendingChecksumFiles.remove(item->_file);
        qCDebug(lcBulkPropagatorJobUpload) << "trigger another sync after checking modified time of item"
                                           << item->_file << "prevModtime" << prevModtime << "Curr" << item->_modtime;
        slotOnErrorStartFolderUnlock(item, SyncFileItem::SoftError,
            tr("Local file changed during syncing. It will be resumed."), ErrorCategory::GenericError);
        preparationFailed(QString());
        return;
    }

    // The sizes are read again because the journal entry, the Content-Length header and the check
    // after the reply must all describe the file as it is now, not as it was when the item was
    // created.
    fileToUpload._size = FileSystem::getSize(fullFilePath);
    item->_size = FileSystem::getSize(originalFilePath);

    // A file modified very recently is probably still being written: wait for a
    // later sync (its age in milliseconds, as the single upload counts it).
    if (FileSystem::isStillChanging(FileSystem::getModTimeMsecs(originalFilePath), QDateTime::currentMSecsSinceEpoch())) {
        propagator()->leaveStillChanging(*item);
        _pendingChecksumFiles.remove(item->_file);
        slotOnErrorStartFolderUnlock(item, SyncFileItem::SoftError, tr("Local file changed during sync."),
            ErrorCategory::GenericError);
        preparationFailed(QString());
        return;
    }

    doStartUpload(item, fileToUpload, transmissionChecksumHeader, md5Checksum);
}

// Logs the failure and completes the item through done. Taking the file out of the pending set and
// calling preparationFailed stay with the caller.
void BulkPropagatorJob::slotOnErrorStartFolderUnlock(SyncFileItemPtr item, SyncFileItem::Status status,
    const QString &errorString, ErrorCategory errorCategory)
{
    qCInfo(lcBulkPropagatorJob) << status << errorString << int(errorCategory);
    done(item, status, errorString, errorCategory);
}

// Records the upload in the journal, applies a pending local rename, builds the part headers and
// adds the file to the batch. The file that empties the pending set also sends the batch.
void BulkPropagatorJob::doStartUpload(SyncFileItemPtr item, UploadFileInfo fileToUpload,
    const QByteArray &transmissionChecksumHeader, const QByteArray &md5Checksum)
{
    if (propagator()->_abortPending) {
        return;
    }

    SyncJournalDb::UploadInfo pi;
    pi._valid = true;
    pi._chunk = 0;
    pi._transferid = 0;
    pi._modtime = item->_modtime;
    pi._errorCount = 0;
    pi._contentChecksum = item->_checksumHeader;
    pi._size = item->_size;
    // The entry is written before anything is sent, so checkResettingErrors finds one to count
    // errors in if the server refuses the file. finalizeOneFile replaces it with an empty one
    // after success.
    propagator()->_syncJournal->setUploadInfo(item->_file, pi);
    propagator()->_syncJournal->commit(QStringLiteral("Upload info"), true);

    auto headers = partHeaders(item);
    headers[QByteArrayLiteral("Content-Length")] = QByteArray::number(fileToUpload._size);

    // The local file is renamed before the remote path is built, so the server receives the file
    // under its new name. An empty target, or one equal to the current name, means there is
    // nothing to rename.
    if (!item->details()._renameTarget.isEmpty() && item->_file != item->details()._renameTarget) {
        const QString originalFilePathAbsolute = propagator()->fullLocalPath(item->_file);
        const QString newFilePathAbsolute = propagator()->fullLocalPath(item->details()._renameTarget);
        QString renameError;
        if (!FileSystem::rename(originalFilePathAbsolute, newFilePathAbsolute, &renameError)) {
            _pendingChecksumFiles.remove(item->_file);
            done(item, SyncFileItem::NormalError, tr("File contains leading or trailing spaces and couldn't be renamed"),
                ErrorCategory::GenericError);
            preparationFailed(QString());
            return;
        }
        qCWarning(lcBulkPropagatorJobUpload) << "Renamed" << item->_file << "to" << item->details()._renameTarget;
        const QString oldFile = item->_file;
        item->_file = item->details()._renameTarget;
        fileToUpload._file = item->_file;
        fileToUpload._path = propagator()->fullLocalPath(fileToUpload._file);
        // The pending set is keyed by name. Without this swap the later removal by the new name
        // would leave the old one behind, the set would not become empty, and the batch would not
        // be sent.
        _pendingChecksumFiles.remove(oldFile);
        _pendingChecksumFiles.insert(item->_file);
        // Read again from the renamed file, because the check after the reply compares the disk
        // with this value.
        item->_modtime = FileSystem::getModTime(newFilePathAbsolute);
        if (item->_modtime <= 0) {
            const qint64 now = QDateTime::currentSecsSinceEpoch();
            qCInfo(lcBulkPropagatorJobUpload) << "File" << item->_file << "has invalid modification time of"
                                              << item->_modtime << "-- trying to update it to" << now;
            if (FileSystem::setModTime(newFilePathAbsolute, now)) {
                item->_modtime = now;
            } else {
                qCWarning(lcBulkPropagatorJobUpload) << "Could not update modification time for" << newFilePathAbsolute;
                _pendingChecksumFiles.remove(item->_file);
                slotOnErrorStartFolderUnlock(item, SyncFileItem::NormalError,
                    tr("File %1 has invalid modified time. Do not upload to the server.")
                        .arg(QDir::toNativeSeparators(item->_file)),
                    ErrorCategory::GenericError);
                preparationFailed(QString());
                return;
            }
        }
    }

    // Built after the rename. This path is sent with the part and is also the key under which the
    // file's result is looked up in the reply.
    const QString remotePath = propagator()->fullRemotePath(fileToUpload._file);
    if (!md5Checksum.isEmpty()) {
        headers[QByteArrayLiteral("X-File-MD5")] = md5Checksum;
    }
    headers[QByteArrayLiteral("FR-Checksum")] = transmissionChecksumHeader;

    // The file joins the batch before it leaves the pending set. With a, b and c pending, b and a
    // only add themselves, and c then finds the set empty and sends all three.
    _filesToUpload.push_back(BulkUploadItem{propagator()->account(), item, fileToUpload, remotePath, fileToUpload._path,
        fileToUpload._size, headers});
    _pendingChecksumFiles.remove(item->_file);

    if (_pendingChecksumFiles.isEmpty()) {
        triggerUpload();
    }
}

void BulkPropagatorJob::preparationFailed(const QString &)
{
    // The last pending file of a batch failed while others of the batch are
    // prepared: send those now rather than leave them unsent and unreported.
    if (_pendingChecksumFiles.isEmpty() && !_filesToUpload.empty()) {
        triggerUpload();
    }
    // Needed when the failed file was the last thing the job waited for: no reply would follow to
    // start the next batch or end the job. While other files are pending or requests are running,
    // the job is not ended here.
    checkPropagationIsDone();
}

// Reads the prepared files into memory and sends them as one request. Files that can't be opened
// are completed with an error and left out, so sentFiles and uploadParametersData hold the same
// files in the same order.
void BulkPropagatorJob::triggerUpload()
{
    std::vector<SingleUploadFileData> uploadParametersData;
    std::vector<BulkUploadItem> sentFiles;
    qint64 timeout = 0;
    for (auto &singleFile : _filesToUpload) {
        // Each file is open only while its part is read: a batch may hold thousands of files,
        // more than may be open at once. The whole body is read into memory as it is built.
        UploadDevice device(singleFile._localPath, 0, singleFile._fileSize, nullptr);
        if (!device.open(QIODevice::ReadOnly)) {
            qCWarning(lcBulkPropagatorJob) << "Could not prepare upload device: " << device.errorString();
            // The file may be held by another program; the signal passes its path on, while the
            // file itself fails for this run.
            if (FileSystem::isFileLocked(singleFile._localPath, FileSystem::LockMode::SharedRead)) {
                emit propagator()->seenLockedFile(singleFile._localPath);
            }
            // Only this file fails; the other files of the batch are still sent.
            failWithError(singleFile._item, SyncFileItem::NormalError, device.errorString());
            continue;
        }
        QByteArray content = device.size() != 0 ? device.readAll() : QByteArray();
        // QIODevice returns the text "Unknown error" when no error was set, so that text does not
        // count as one here.
        if (!device.errorString().isEmpty() && device.errorString() != QLatin1String("Unknown error")) {
            qCWarning(lcBulkPropagatorJob) << "Reading" << singleFile._localPath << "for the batch:" << device.errorString();
        }
        device.close();
        singleFile._headers[QByteArrayLiteral("X-File-Path")] = singleFile._remotePath.toUtf8();
        uploadParametersData.push_back({std::move(content), singleFile._headers});
        // Adds up bytes, not time; extendJobTimeout turns the sum into milliseconds.
        timeout += singleFile._fileSize;
        sentFiles.push_back(singleFile);
    }
    // Emptied before the request starts, so the next batch can't send these files a second time.
    _filesToUpload.clear();

    // If no file could be opened there is no request and so no reply to move the job on; the check
    // has to be made here.
    if (sentFiles.empty()) {
        checkPropagationIsDone();
        return;
    }

    const QUrl bulkUploadUrl = Utility::concatUrlPath(propagator()->account()->url(), QStringLiteral("/remote.php/dav/bulk"));
    auto job = new PutMultiFileJob(propagator()->account(), bulkUploadUrl, std::move(uploadParametersData), this);
    connect(job, &PutMultiFileJob::finishedSignal, this, &BulkPropagatorJob::slotPutFinished);
    // The signal carries nothing but counts, so the job is captured to find its files and its
    // progress cursor.
    connect(job, &PutMultiFileJob::uploadProgress, this, [this, job](qint64 sent, qint64 total) { slotUploadProgress(job, sent, total); });
    connect(job, &QObject::destroyed, this, &BulkPropagatorJob::slotJobDestroyed);
    extendJobTimeout(job, timeout);

    // Both are registered before start(), so that the handlers find the job's files and
    // checkPropagationIsDone sees a request under way.
    _jobs.append(job);
    _sentFiles.insert(job, std::move(sentFiles));
    job->start();
}

// Relies on sender() and therefore has to be reached through the job's signal. It gives each file
// of the request a first verdict, then finalize completes those that succeeded.
void BulkPropagatorJob::slotPutFinished()
{
    auto job = qobject_cast<PutMultiFileJob *>(sender());
    Q_ASSERT(job);
    // The job leaves the list now because checkPropagationIsDone, called at the end of finalize,
    // does not finish while a job is listed.
    _jobs.removeAll(job);
    std::vector<BulkUploadItem> files = _sentFiles.take(job);

    const auto replyError = job->reply()->error();
    const QByteArray replyData = job->reply()->readAll();
    // A body that is not a JSON object gives an empty object, so each file then falls into one of
    // the two failure branches below.
    const QJsonObject fullReplyObject = QJsonDocument::fromJson(replyData).object();

    for (const auto &singleFile : files) {
        // A file named in the reply is judged by its own entry, even when the request as a whole
        // reported an error.
        if (fullReplyObject.contains(singleFile._remotePath)) {
            slotPutFinishedOneFile(singleFile, job, fullReplyObject.value(singleFile._remotePath).toObject());
        } else if (replyError != QNetworkReply::NoError) {
            singleFile._item->_status = SyncFileItem::NormalError;
            failWithError(singleFile._item, SyncFileItem::NormalError, tr("Network error: %1").arg(int(replyError)));
        } else {
            // Every file of the request gets a result: the server named this one nowhere.
            failWithError(singleFile._item, SyncFileItem::NormalError,
                tr("The server sent no result for this file; it will be uploaded again in the next sync."));
        }
    }

    finalize(fullReplyObject, files);
}

// Evaluates one file's entry in the reply. Failures are completed here; a success just fills in
// the item and leaves its completion to finalize, which skips items with an error status.
void BulkPropagatorJob::slotPutFinishedOneFile(const BulkUploadItem &singleFile, PutMultiFileJob *job,
    const QJsonObject &fileReply)
{
    bool finished = false;

    qCInfo(lcBulkPropagatorJob) << singleFile._item->_file << "file headers" << fileReply;

    // The entry has to contain "error" with a value that reads as false; an entry without that
    // field counts as a failure.
    const bool success = fileReply.contains(QStringLiteral("error")) && !fileReply.value(QStringLiteral("error")).toBool();
    // The request has one HTTP status for all files, so each gets its own code from its entry. 412
    // is one of the codes checkResettingErrors counts.
    singleFile._item->_httpErrorCode = success ? 200 : 412;
    singleFile._item->setResponseTimestamp(job->responseTimestamp());
    singleFile._item->setRequestId(job->requestId());

    if (!success) {
        handleFileError(singleFile._item, fileReply.value(QStringLiteral("message")).toString());
        const auto exception = getExceptionFromReply(job->reply());
        singleFile._item->setDetail(&SyncFileItem::Details::_serverException, QString::fromUtf8(exception.first));
        singleFile._item->setDetail(&SyncFileItem::Details::_serverExceptionMessage, QString::fromUtf8(exception.second));
        return;
    }

    singleFile._item->_status = SyncFileItem::Success;
    propagator()->removeFromBulkUploadBlackList(singleFile._item->_file);

    const QByteArray etag = getEtagFromJsonReply(fileReply);
    // An ETag confirms that the server stored the file. The two checks below then let a local file
    // that is gone or changed pass and ask for another sync; without an ETag they fail the item.
    finished = !etag.isEmpty();

    const QString fullFilePath = propagator()->fullLocalPath(singleFile._item->_file);
    if (!checkLocalFileExists(singleFile._item, finished, fullFilePath)) {
        return;
    }
    if (!checkLocalFileUnchanged(singleFile._item, finished, fullFilePath)) {
        return;
    }

    computeFileId(singleFile._item, fileReply);

    // Done before _etag is overwritten, because the record is compared with the ETag the item had
    // before this upload.
    SyncJournalFileRecord record;
    if (propagator()->_syncJournal->getFileRecord(singleFile._item->destination(), &record) && record.isValid()
        && record._etag != singleFile._item->_etag) {
        singleFile._item->updateLockStateFromDbRecord(record);
    }

    singleFile._item->_etag = etag;
    singleFile._item->_fileId = getFieldFromJsonReply(fileReply, QStringLiteral("fileid"));
    singleFile._item->_remotePerm = RemotePermissions::fromServerString(
        fileReply.value(QStringLiteral("permissions")).toString(),
        RemotePermissions::MountedPermissionAlgorithm::KeepAsSent, QMap<QString, QString>());
    singleFile._item->_isShared =
        singleFile._item->_remotePerm.hasPermission(RemotePermissions::Shared) || singleFile._item->_sharedByMe;
    singleFile._item->_lastShareStateFetchedTimestamp = QDateTime::currentMSecsSinceEpoch();

    // The missing confirmation is logged and does not fail the upload.
    if (getFieldFromJsonReply(fileReply, QStringLiteral("X-FR-MTime")) != "accepted") {
        qCWarning(lcBulkPropagatorJob) << "Server does not support X-FR-MTime"
                                       << fileReply.value(QStringLiteral("X-FR-MTime")).toString();
    }
}

void BulkPropagatorJob::finalize(const QJsonObject &fullReply, std::vector<BulkUploadItem> &files)
{
    qCDebug(lcBulkPropagatorJob) << "Received a full reply" << QJsonDocument(fullReply).toJson(QJsonDocument::Compact);

    for (const auto &singleFile : files) {
        if (!fullReply.contains(singleFile._remotePath)) {
            continue; // completed with its failure above
        }
        // Items with an error status were already completed through failWithError; going on with
        // them would report them twice.
        if (!singleFile._item->hasErrorStatus()) {
            if (finalizeOneFile(singleFile)) {
                singleFile._item->_status = SyncFileItem::Success;
                done(singleFile._item, SyncFileItem::Success, {}, ErrorCategory::GenericError);
            }
        }
    }
    // The results are complete, so the list is emptied before the check below may start the next
    // batch.
    files.clear();

    checkPropagationIsDone();
}

// Writes the uploaded file's metadata and clears its journal entry. On failure it completes the
// item itself and returns false, so finalize must not report it again.
bool BulkPropagatorJob::finalizeOneFile(const BulkUploadItem &oneFile)
{
    const auto result = propagator()->updateMetadata(*oneFile._item, Vfs::DatabaseMetadata);
    if (!result) {
        // FatalError makes handleJobDoneErrors abort the whole propagation, whereas a file in use
        // is a soft error and lets it go on.
        done(oneFile._item, SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()),
            ErrorCategory::GenericError);
        return false;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(oneFile._item, SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(oneFile._item->_file),
            ErrorCategory::GenericError);
        return false;
    }

    propagator()->settlePinAfterUpload(*oneFile._item);

    propagator()->_syncJournal->setUploadInfo(oneFile._item->_file, SyncJournalDb::UploadInfo());
    propagator()->_syncJournal->commit(QStringLiteral("upload file start"), true);
    return true;
}

void BulkPropagatorJob::slotUploadProgress(PutMultiFileJob *job, qint64 sent, qint64 total)
{
    if (sent == 0 && total == 0) {
        return;
    }
    const auto files = _sentFiles.constFind(job);
    // Progress can't be assigned once slotPutFinished has taken the file list out of the map.
    if (files == _sentFiles.cend()) {
        return;
    }
    // The counts cover the whole multipart body, the files in it one after the
    // other: the part of the files' bytes it stands for is credited to them in
    // that order. Only the files the count reached since the last report are
    // reported (a batch holds thousands of files, and a report per file for
    // every count would grow with their square).
    ProgressCursor &cursor = _progressCursors[job];
    // A negative sum marks a cursor that was not filled yet, so the files are added up once per
    // request. Negative sizes count as 0 here and below.
    if (cursor.filesBytes < 0) {
        cursor.filesBytes = 0;
        for (const auto &file : *files) {
            cursor.filesBytes += qMax<qint64>(file._item->_size, 0);
        }
    }
    // Scales the body count to file bytes. With files of 100 and 300 bytes and a body of 500, 250
    // sent gives 400 * 250 / 500 = 200: the first file is reported as complete and the second with
    // 100. The product is formed in double because it could overflow a 64-bit integer; a total of
    // 0 or less gives position 0.
    const qint64 position = total > 0 ? qint64(double(cursor.filesBytes) * double(sent) / double(total)) : 0;
    while (cursor.next < files->size()) {
        const SyncFileItemPtr &item = (*files)[cursor.next]._item;
        const qint64 size = qMax<qint64>(item->_size, 0);
        const qint64 bytes = qBound<qint64>(0, position - cursor.before, size);
        // The file is only partly covered, so the walk ends here. It is reported only if its count
        // grew, and a repeated count sends nothing. An empty file doesn't enter this branch and is
        // passed as complete at once.
        if (bytes < size) {
            if (bytes > cursor.reportedOfNext) {
                cursor.reportedOfNext = bytes;
                propagator()->reportProgress(*item, bytes);
            }
            break;
        }
        propagator()->reportProgress(*item, size);
        cursor.before += size;
        cursor.reportedOfNext = 0;
        ++cursor.next;
    }
}

// The object is already being destroyed, so the pointer is used purely as a key and not
// dereferenced. Dropping the progress cursor matters because a later job could be created at the
// same address and would continue from the old counts.
void BulkPropagatorJob::slotJobDestroyed(QObject *job)
{
    _jobs.removeAll(static_cast<PutMultiFileJob *>(job));
    _sentFiles.remove(static_cast<PutMultiFileJob *>(job));
    _progressCursors.remove(static_cast<PutMultiFileJob *>(job));
}

// Single exit for each item of the job: settles its status, updates the job's own status and
// reports the item. Callers see to it that an item comes here once.
void BulkPropagatorJob::done(SyncFileItemPtr item, SyncFileItem::Status status, const QString &errorString,
    ErrorCategory category)
{
    item->_status = status;
    item->setDetail(&SyncFileItem::Details::_errorString, errorString);

    qCInfo(lcBulkPropagatorJob) << "Item completed" << item->destination() << item->_status << item->_instruction
                                << item->details()._errorString;

    // A restored file that succeeded or ended in a conflict is reported as Restoration; a failed
    // one keeps its status and gets an addition to its error text.
    if (item->_isRestoration) {
        if (item->_status == SyncFileItem::Success || item->_status == SyncFileItem::Conflict) {
            item->_status = SyncFileItem::Restoration;
        } else {
            item->editDetails()._errorString += tr("; Restoration Failed: %1").arg(errorString);
        }
    }

    // During an abort, errors are softened before handleJobDoneErrors looks at them, so a fatal
    // error does not call abort() a second time.
    if (propagator()->_abortPending
        && (item->_status == SyncFileItem::NormalError || item->_status == SyncFileItem::FatalError)) {
        item->_status = SyncFileItem::SoftError;
    }

    if (item->_status != SyncFileItem::Success) {
        propagator()->addToBulkUploadBlackList(item->_file);
        propagator()->_followUpSyncNeeded = true;
        // The batch goes after the folders are done, which recorded their ETags: the next run
        // lists them again, as for a file that failed on its own.
        propagator()->keepFoldersAboveListed(*item);
    }

    // Runs before the signal, so _finalStatus already includes this item when listeners react.
    handleJobDoneErrors(item, status);
    emit propagator()->itemCompleted(item, category);
}

// Completes this one item. Whether the job ends is decided later in checkPropagationIsDone, which
// triggerUpload and slotPutFinished reach after going through their files or after the reply.
void BulkPropagatorJob::failWithError(SyncFileItemPtr item, SyncFileItem::Status status, const QString &error)
{
    abort(Synchronous);
    done(item, status, error, ErrorCategory::GenericError);
}

// Decides what follows whenever a file or a request is through: the next batch, more waiting, or
// the end. It may be called at any time and more than once; after the end was reported it does
// nothing.
void BulkPropagatorJob::checkPropagationIsDone()
{
    if (_finishedEmitted) {
        return;
    }
    if (!_items.empty()) {
        if (handleBatchSize()) {
            // Returns without effect while checksums of the current batch are pending; the last of
            // them leads back here or sends the batch.
            scheduleSelfOrChild();
            return;
        }
        // Stopped after repeated errors: the items not taken yet still get a result.
        while (!_items.empty()) {
            const SyncFileItemPtr item = _items.front();
            _items.pop_front();
            done(item, SyncFileItem::SoftError,
                tr("Not uploaded: the bulk upload stopped after repeated errors. It will be retried in the next sync."),
                ErrorCategory::GenericError);
        }
        // Requests and checksums already under way are allowed to end, and their handlers come
        // back here to finish the job.
        if (!_jobs.empty() || !_pendingChecksumFiles.empty()) {
            return;
        }
    } else if (!_jobs.empty() || !_pendingChecksumFiles.empty()) {
        return;
    }

    qCInfo(lcBulkPropagatorJob) << "final status" << _finalStatus;
    finishJob(_finalStatus);
}

// Reports the end once, however many paths lead here. The end often comes from a network reply and
// not from a scheduling call, so the propagator is asked to go on with its next job.
void BulkPropagatorJob::finishJob(SyncFileItem::Status status)
{
    if (_finishedEmitted) {
        return;
    }
    _finishedEmitted = true;
    _state = Finished;
    emit finished(status);
    propagator()->scheduleNextJob();
}

// Decides whether the job goes on with the remaining items. _finalStatus does not return to
// success, so after the first error each call compares half the remaining count with the value
// kept from the last call, and equal values stop the job.
bool BulkPropagatorJob::handleBatchSize()
{
    if (_finalStatus == SyncFileItem::Success || _finalStatus == SyncFileItem::NoStatus) {
        qCDebug(lcBulkPropagatorJob) << "No error, no need to change the bulk upload batch size!";
        return true;
    }

    // Integer division: an error with 9 items left stores 4 and goes on; another with 8 left gives
    // 4 again and stops. With 7 left it would give 3, store that and go on.
    const int halfBatchSize = int(_items.size()) / 2;
    if (_currentBatchSize == halfBatchSize) {
        qCWarning(lcBulkPropagatorJob) << "There was another error, stop syncing now!";
        return false;
    }
    _currentBatchSize = halfBatchSize;
    qCWarning(lcBulkPropagatorJob) << "There was an error, sync again with bulk upload batch size cut to half!";
    return true;
}

// Carries an item's result over to the job. The decision follows the item's own status, which done
// may have changed; the status argument only appears in the log.
void BulkPropagatorJob::handleJobDoneErrors(SyncFileItemPtr item, SyncFileItem::Status status)
{
    if (item->hasErrorStatus()) {
        qCWarning(lcBulkPropagatorJobPropagator) << "Could not complete propagation of" << item->destination() << "by"
                                                 << this << "with status" << item->_status << "and error:"
                                                 << item->details()._errorString;
    } else {
        qCInfo(lcBulkPropagatorJobPropagator) << "Completed propagation of" << item->destination() << "by" << this
                                              << "with status" << item->_status;
    }

    if (item->_status == SyncFileItem::FatalError) {
        propagator()->abort();
    }

    // A success leaves the final status alone, so one failed file is enough to mark the job. Later
    // errors overwrite earlier ones, and a soft or fatal error also ends up as NormalError.
    switch (item->_status) {
    case SyncFileItem::Success:
        break;
    case SyncFileItem::DetailError:
        qCInfo(lcBulkPropagatorJobPropagator) << "modify final status DetailError" << _finalStatus << status;
        _finalStatus = SyncFileItem::DetailError;
        break;
    default:
        qCInfo(lcBulkPropagatorJobPropagator) << "modify final status NormalError" << _finalStatus << status;
        _finalStatus = SyncFileItem::NormalError;
        break;
    }
}

// Counts errors that may mean the stored upload state is of no more use, and drops that state when
// they repeat. Other HTTP codes leave the journal untouched.
void BulkPropagatorJob::checkResettingErrors(SyncFileItemPtr item) const
{
    if (item->_httpErrorCode == 412
        || propagator()->account()->capabilities().httpErrorCodesThatResetFailingChunkedUploads().contains(
            item->_httpErrorCode)) {
        auto uploadInfo = propagator()->_syncJournal->getUploadInfo(item->_file);
        uploadInfo._errorCount += 1;
        // A stored count of 2 becomes 3 and is kept; a stored 3 becomes 4 and the entry is
        // replaced with an empty one.
        if (uploadInfo._errorCount > 3) {
            qCInfo(lcBulkPropagatorJob) << "Reset transfer of" << item->_file << "due to repeated error"
                                        << item->_httpErrorCode;
            uploadInfo = SyncJournalDb::UploadInfo();
        } else {
            qCInfo(lcBulkPropagatorJob) << "Error count for maybe-reset error" << item->_httpErrorCode << "on file"
                                        << item->_file << "is" << uploadInfo._errorCount;
        }
        propagator()->_syncJournal->setUploadInfo(item->_file, uploadInfo);
        propagator()->_syncJournal->commit(QStringLiteral("Upload info"), true);
    }
}

// Updates the error count first and then completes the item as failed.
void BulkPropagatorJob::handleFileError(SyncFileItemPtr item, const QString &errorMessage)
{
    checkResettingErrors(item);
    failWithError(item, SyncFileItem::NormalError, errorMessage);
}

// Takes the id from the reply if there is one and otherwise keeps the item's id. A changed id is
// logged and still accepted.
void BulkPropagatorJob::computeFileId(SyncFileItemPtr item, const QJsonObject &fileReply) const
{
    const QByteArray fid = getFieldFromJsonReply(fileReply, QStringLiteral("FR-FileID"));
    if (!fid.isEmpty()) {
        if (!item->_fileId.isEmpty() && item->_fileId != fid) {
            qCWarning(lcBulkPropagatorJob) << "File ID changed!" << item->_fileId << fid;
        }
        item->_fileId = fid;
    }
}

// Builds the headers that depend on the item alone. It has to run after slotStartUpload settled
// _modtime, since that value is sent; length and checksums are added in doStartUpload and the path
// in triggerUpload.
QMap<QByteArray, QByteArray> BulkPropagatorJob::partHeaders(SyncFileItemPtr item) const
{
    QMap<QByteArray, QByteArray> headers;
    headers[QByteArrayLiteral("Content-Type")] = QByteArrayLiteral("application/octet-stream");
    headers[QByteArrayLiteral("X-File-Mtime")] = QByteArray::number(qint64(item->_modtime));
    // The same conditions as a single upload: a new file sent in a batch replaces nothing that
    // appeared on the server after the run looked.
    addUploadConditionHeaders(headers, *item, false, *propagator()->_syncJournal);
    return headers;
}

// finalize tells whether the reply carried an ETag. If so, a missing local file just asks for
// another sync and the upload counts; if not, the item is completed as a soft error and the caller
// has to stop.
bool BulkPropagatorJob::checkLocalFileExists(SyncFileItemPtr item, bool finalize, const QString &path)
{
    if (!FileSystem::fileExists(path)) {
        if (finalize) {
            propagator()->_followUpSyncNeeded = true;
        } else {
            failWithError(item, SyncFileItem::SoftError, tr("The local file was removed during sync."));
            return false;
        }
    }
    return true;
}

// Compares the file with the size and time stored in the item before sending. A difference asks
// for another sync in both cases, so the newer content is looked at again; the item fails only if
// the server did not confirm the upload.
bool BulkPropagatorJob::checkLocalFileUnchanged(SyncFileItemPtr item, bool finalize, const QString &path)
{
    if (!FileSystem::verifyFileUnchanged(path, item->_size, item->_modtime)) {
        propagator()->_followUpSyncNeeded = true;
        if (!finalize) {
            propagator()->leaveStillChanging(*item);
            failWithError(item, SyncFileItem::SoftError, tr("Local file changed during sync."));
            return false;
        }
    }
    return true;
}

}
