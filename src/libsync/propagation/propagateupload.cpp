#include "libsync/propagation/propagateupload.h"
#include "libsync/propagation/encrypted/propagateuploadencrypted.h"

#include "libsync/account/account.h"
#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/network/transferlanes.h"
#include "libsync/config/filesystem.h"
#include "libsync/managed/managedtransfercontroller.h"
#include "libsync/network/simplefilejob.h"
#include "libsync/network/replyerrortexts.h"

#include "common/asserts.h"
#include "common/checksumcalculator.h"
#include "common/checksums.h"
#include "common/filesystembase.h"
#include "common/utility.h"
#include "platform/fileapi.h"

#include <QtCore/QBuffer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaObject>
#include <QtCore/QTimer>

#include <cmath>

namespace FRW {

namespace {
    // Up to this size a checksum is computed at once on this thread: reading
    // the file costs less than handing the work to a pooled thread and back.
    constexpr qint64 inlineChecksumSize = 64 * 1024;

    // A small file's bytes read to its end through handle, as a read of up to
    // inlineChecksumSize + 1 bytes gives them (one byte past the limit telling
    // a file too large); none when the read failed or the file is too large.
    // Room for the expected size is made first.
    std::optional<QByteArray> readSmallFile(HANDLE handle, qint64 expectedSize)
    {
        QByteArray content(std::clamp<qint64>(expectedSize + 1, 1, inlineChecksumSize + 1), Qt::Uninitialized);
        qint64 got = 0;
        while (true) {
            if (got == content.size()) {
                if (got > inlineChecksumSize)
                    return std::nullopt;
                content.resize(inlineChecksumSize + 1);
            }
            DWORD read = 0;
            if (!ReadFile(handle, content.data() + got, DWORD(content.size() - got), &read, nullptr))
                return std::nullopt;
            if (read == 0)
                break;
            got += read;
        }
        content.truncate(got);
        return content;
    }
}

Q_LOGGING_CATEGORY(lcPutJob, "brimvale.sync.networkjob.put", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPollJob, "brimvale.sync.networkjob.poll", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateUpload, "brimvale.sync.propagator.upload", QtInfoMsg)

// ---- PUTFileJob ----

PUTFileJob::PUTFileJob(const AccountPtr &account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
    int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _chunk(chunk)
{
    _device->setParent(this);
    // A large file takes what it takes; the minimum rate still applies.
    setReplyDeadline(0);
}

PUTFileJob::PUTFileJob(const AccountPtr &account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
    int chunk, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _device(device)
    , _headers(headers)
    , _url(url)
    , _chunk(chunk)
{
    _device->setParent(this);
    // A large file takes what it takes; the minimum rate still applies.
    setReplyDeadline(0);
}

PUTFileJob::~PUTFileJob()
{
    // The reply goes first: it may still read from the device.
    setReply(nullptr);
}

void PUTFileJob::start()
{
    QNetworkRequest request;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it) {
        request.setRawHeader(it.key(), it.value());
    }
    request.setPriority(_priority);
    // The body goes on a transfer lane where that behaves as the account's manager.
    setTransferLanesAllowed(_device && TransferLanes::policy().uploadTakesLane(_device->size()));

    QNetworkReply *r = nullptr;
    if (_url.isValid()) {
        r = sendRequest("PUT", _url, request, _device.data());
    } else {
        r = sendRequest("PUT", makeDavUrl(path()), request, _device.data());
    }

    if (r->error() != QNetworkReply::NoError) {
        qCWarning(lcPutJob) << " Network error: " << r->errorString();
    }

    if (lcPutJob().isDebugEnabled()) {
        const QByteArray requestId = r->request().rawHeader("X-Request-ID");
        connect(r, &QNetworkReply::uploadProgress, this, [requestId](qint64 sent, qint64 total) {
            qCDebug(lcPutJob) << requestId << "upload progress" << sent << total;
        });
    }
    connect(r, &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PUTFileJob::finished()
{
    if (_device) {
        _device->close();
    }
    qCInfo(lcPutJob) << "PUT of" << reply()->request().url().toString() << "FINISHED WITH STATUS" << replyStatusString()
                     << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                     << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);
    emit finishedSignal();
    return true;
}

// ---- getExceptionFromReply ----

QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply)
{
    if (!reply) {
        qCDebug(lcPutJob) << "Could not parse null reply";
        return {};
    }
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (httpStatus != 400 && httpStatus != 403 && httpStatus != 415) {
        return {};
    }
    const QByteArray body = reply->peek(reply->bytesAvailable());
    static const QByteArray exceptionTag = "<s:exception>";
    static const QByteArray messageTag = "<s:message>";
    const qsizetype exceptionStart = body.indexOf(exceptionTag);
    if (exceptionStart == -1) {
        qCDebug(lcPutJob) << "Could not parse exception. No <s:exception> tag.";
        return {};
    }
    const qsizetype nameStart = exceptionStart + exceptionTag.size();
    const qsizetype nameEnd = body.indexOf('<', nameStart);
    if (nameEnd == -1) {
        return {};
    }
    const QByteArray name = body.mid(nameStart, nameEnd - nameStart);
    const qsizetype messageStart = body.indexOf(messageTag, nameEnd);
    if (messageStart == -1) {
        qCDebug(lcPutJob) << "Could not parse exception. No <s:message> tag.";
        return {name, QByteArray()};
    }
    const qsizetype textStart = messageStart + messageTag.size();
    const qsizetype textEnd = body.indexOf('<', textStart);
    if (textEnd == -1) {
        return {name, QByteArray()};
    }
    return {name, body.mid(textStart, textEnd - textStart)};
}

// ---- PollJob ----

PollJob::PollJob(const AccountPtr &account, const QString &path, const SyncFileItemPtr &item, SyncJournalDb *journal,
    const QString &localPath, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _journal(journal)
    , _localPath(localPath)
    , _item(item)
{
}

void PollJob::start()
{
    setTimeout(120000);
    const QUrl accountUrl = account()->url();
    const QString slash = path().startsWith(QLatin1Char('/')) ? QString() : QStringLiteral("/");
    const QUrl finalUrl = QUrl::fromUserInput(accountUrl.scheme() + QStringLiteral("://") + accountUrl.authority() + slash + path());
    QNetworkReply *r = sendRequest("GET", finalUrl);
    connect(r, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::resetTimeout, Qt::UniqueConnection);
    AbstractNetworkJob::start();
}

void PollJob::removePollInfo()
{
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    // An empty URL deletes the record.
    _journal->setPollInfo(info);
    _journal->commit(QStringLiteral("remove poll info"));
}

bool PollJob::finished()
{
    QNetworkReply *r = reply();
    const QNetworkReply::NetworkError err = r->error();
    if (err != QNetworkReply::NoError) {
        const int httpStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        _item->_httpErrorCode = quint16(httpStatus);
        _item->setRequestId(requestId());
        _item->_status = classifyNetworkError(err, httpStatus);
        _item->setDetail(&SyncFileItem::Details::_errorString, errorString());
        const auto exception = getExceptionFromReply(r);
        _item->setDetail(&SyncFileItem::Details::_serverException, QString::fromUtf8(exception.first));
        _item->setDetail(&SyncFileItem::Details::_serverExceptionMessage, QString::fromUtf8(exception.second));

        if (_item->_status != SyncFileItem::FatalError && httpStatus < 400) {
            // A passing network problem: try again later.
            QTimer::singleShot(8000, this, &PollJob::start);
            return false;
        }
        if (_item->_status != SyncFileItem::FatalError && httpStatus != 503) {
            removePollInfo();
        }
        emit finishedSignal();
        return true;
    }

    const QByteArray jsonData = r->readAll().trimmed();
    QJsonParseError jsonParseError;
    const QJsonObject json = QJsonDocument::fromJson(jsonData, &jsonParseError).object();
    qCInfo(lcPollJob) << ">" << jsonData << "<" << r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() << json
                      << jsonParseError.errorString();
    if (jsonParseError.error != QJsonParseError::NoError) {
        _item->editDetails()._errorString = tr("Invalid JSON reply from the poll URL");
        _item->_status = SyncFileItem::NormalError;
        emit finishedSignal();
        return true;
    }

    const QString status = json.value(QStringLiteral("status")).toString();
    if (status == QLatin1String("init") || status == QLatin1String("started")) {
        QTimer::singleShot(5000, this, &PollJob::start);
        return false;
    }

    _item->setResponseTimestamp(responseTimestamp());
    _item->_httpErrorCode = quint16(json.value(QStringLiteral("errorCode")).toInt());

    if (status == QLatin1String("finished")) {
        _item->_status = SyncFileItem::Success;
        _item->_fileId = json.value(QStringLiteral("fileId")).toString().toUtf8();
        SyncJournalFileRecord record;
        if (_journal->getFileRecord(_item->destination(), &record) && record.isValid() && record._etag != _item->_etag) {
            _item->updateLockStateFromDbRecord(record);
        }
        _item->_etag = parseEtag(json.value(QStringLiteral("ETag")).toString().toUtf8().constData());
    } else {
        _item->_status = classifyNetworkError(QNetworkReply::UnknownContentError, _item->_httpErrorCode);
        _item->setDetail(&SyncFileItem::Details::_errorString, json.value(QStringLiteral("errorMessage")).toString());
    }

    removePollInfo();
    emit finishedSignal();
    return true;
}

// ---- PropagateUploadFileCommon ----

PropagateUploadFileCommon::PropagateUploadFileCommon(FerrowPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

void PropagateUploadFileCommon::start()
{
    const auto p = propagator();
    if (!_item->_journalPath.isEmpty() && !_item->details()._renameTarget.isEmpty() && _item->_journalPath != _item->details()._renameTarget) {
        const QString existingFile = p->fullLocalPath(p->adjustRenamedPath(_item->_journalPath));
        const QString targetFile = p->fullLocalPath(_item->details()._renameTarget);
        QString renameError;
        if (!FileSystem::rename(existingFile, targetFile, &renameError)) {
            done(SyncFileItem::NormalError, renameError);
            return;
        }
        emit p->touchedFile(existingFile);
        emit p->touchedFile(targetFile);
    }

    const int slashPosition = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slashPosition >= 0 ? _item->_file.left(slashPosition) : QString();
    // The parent's record matters only where folders can be encrypted.
    const auto account = p->account();
    SyncJournalFileRecord parentRec;
    if (account->capabilities().clientSideEncryptionAvailable() && !p->_syncJournal->getFileRecord(parentPath, &parentRec)) {
        done(SyncFileItem::NormalError);
        return;
    }

    if (account->capabilities().clientSideEncryptionAvailable() && parentRec.isValid()
        && parentRec.isE2eEncrypted()) {
        // Into an end-to-end encrypted folder only the ciphertext goes, under a
        // random name, once the folder's metadata names it.
        const QString remoteParentPath = parentRec.e2eMangledName().isEmpty() ? parentPath : parentRec.e2eMangledName();
        delete _uploadEncryptedHelper;
        _uploadEncryptedHelper = new PropagateUploadEncrypted(p, remoteParentPath, _item, this);
        connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::finalized, this, &PropagateUploadFileCommon::setupEncryptedFile);
        connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::error, this, [this] {
            if (_uploadEncryptedHelper->changedOnServer()) {
                // Another client wrote the file after this run looked: the next run sees its version.
                done(SyncFileItem::SoftError, tr("The file %1 changed on the server; it is synced again in the next run.")
                                                  .arg(QDir::toNativeSeparators(_item->_file)));
                return;
            }
            if (_uploadEncryptedHelper->noEncryptedTopLevelFolder()) {
                done(SyncFileItem::NormalError,
                    tr("The file %1 is not uploaded: no encrypted top-level folder above it is known here.")
                        .arg(QDir::toNativeSeparators(_item->_file)));
                return;
            }
            if (_uploadEncryptedHelper->folderLockedElsewhere()) {
                // Not this file's fault and no reason to stop the run: the next run asks again.
                done(SyncFileItem::SoftError,
                    tr("The encrypted folder of %1 is locked by another device; the file is uploaded once that lock is let go.")
                        .arg(QDir::toNativeSeparators(_item->_file)));
                return;
            }
            if (_uploadEncryptedHelper->changedLocally()) {
                propagator()->leaveStillChanging(*_item);
                done(SyncFileItem::SoftError, tr("Local file changed during sync."));
                return;
            }
            qCWarning(lcPropagateUpload) << "Error setting up encryption.";
            done(SyncFileItem::FatalError, tr("Failed to upload encrypted file."));
        });
        _uploadEncryptedHelper->start();
        return;
    }
    if (!parentPath.isEmpty() && p->_encryptedFoldersOfRun.contains(parentPath)) {
        // The folder is encrypted on the server, but its record here does not say so yet:
        // nothing goes into it in the clear. The file stays and goes up in a later run.
        qCWarning(lcPropagateUpload) << "Not uploading" << _item->_file << "in the clear into the encrypted folder" << parentPath;
        p->_followUpSyncNeeded = true;
        done(SyncFileItem::SoftError,
            tr("The file %1 is not uploaded yet: its folder is encrypted and not yet known as such here.")
                .arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    setupUnencryptedFile();
}

void PropagateUploadFileCommon::setupEncryptedFile(const QString &path, const QString &filename, quint64 size)
{
    qCDebug(lcPropagateUpload) << "Starting to upload encrypted file" << path << filename << size;
    _uploadingEncrypted = true;
    _noteBeforeEncryptedUpload = propagator()->_syncJournal->getUploadInfo(_item->_file);
    _item->_e2eEncryptionStatus = EncryptionStatusEnums::ItemEncryptionStatus::EncryptedMigratedV2_0;
    _fileToUpload._path = path;
    _fileToUpload._file = filename;
    _fileToUpload._size = qint64(size);
    startUploadFile();
}

void PropagateUploadFileCommon::setupUnencryptedFile()
{
    _uploadingEncrypted = false;
    _fileToUpload._file = _item->_file;
    _fileToUpload._size = _item->_size;
    _fileToUpload._path = propagator()->fullLocalPath(_fileToUpload._file);
    startUploadFile();
}

void PropagateUploadFileCommon::startUploadFile()
{
    const auto p = propagator();
    if (p->_abortPending) {
        return;
    }

    if (p->hasCaseClashAccessibilityProblem(_fileToUpload._file)) {
        done(SyncFileItem::NormalError,
            tr("File %1 cannot be uploaded because another file with the same name, differing only in case, exists")
                .arg(QDir::toNativeSeparators(_item->_file)));
        return;
    }

    const QString folder = QFileInfo(_fileToUpload._file).path();
    const qint64 quotaGuess = p->_folderQuotaGuess.value(folder, std::numeric_limits<qint64>::max());
    if (_fileToUpload._size > quotaGuess) {
        _item->_httpErrorCode = 507;
        emit p->insufficientRemoteStorage();
        done(SyncFileItem::DetailError, tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(_fileToUpload._size)));
        return;
    }

    p->_activeJobList.append(this);

    if (!_deleteExisting) {
        qCDebug(lcPropagateUpload) << "Running the compute checksum";
        slotComputeContentChecksum();
        return;
    }

    qCDebug(lcPropagateUpload) << "Deleting the current";
    auto *job = new DeleteJob(p->account(), p->fullRemotePath(_fileToUpload._file), {}, this);
    _jobs.append(job);
    connect(job, &DeleteJob::finishedSignal, this, [this, job] {
        // The DELETE is over: it must not count as a request still running, or the upload
        // would wait for it to end before sending its last chunk and never send it.
        _jobs.removeOne(job);
        slotComputeContentChecksum();
    });
    connect(job, &QObject::destroyed, this, &PropagateUploadFileCommon::slotJobDestroyed);
    job->start();
}

void PropagateUploadFileCommon::slotComputeContentChecksum()
{
    qCDebug(lcPropagateUpload) << "Trying to compute the checksum of the file";
    qCDebug(lcPropagateUpload) << "Still trying to understand if this is the local file or the uploaded one";
    const auto p = propagator();
    if (p->_abortPending) {
        return;
    }

    const QString filePath = p->fullLocalPath(_item->_file);
    // An encrypted file was read before: its ciphertext holds the file as it was then, and a
    // change made since is found below as a change during the sync, not taken for uploaded.
    const bool readForEncryption = _uploadingEncrypted && _uploadEncryptedHelper && _uploadEncryptedHelper->encryptedModtime() > 0;
    _item->_modtime = readForEncryption ? _uploadEncryptedHelper->encryptedModtime() : FileSystem::getModTime(filePath);
    if (_item->_modtime <= 0) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        qCInfo(lcPropagateUpload) << "File" << _item->_file << "has invalid modification time of" << _item->_modtime
                                  << "-- trying to update it to" << now;
        if (FileSystem::setModTime(filePath, now)) {
            _item->_modtime = now;
        } else {
            qCWarning(lcPropagateUpload) << "Could not update modification time for" << _item->_file;
            slotOnErrorStartFolderUnlock(SyncFileItem::NormalError,
                tr("File %1 has invalid modification time. Do not upload to the server.").arg(QDir::toNativeSeparators(_item->_file)));
            return;
        }
    }

    const QByteArray checksumType = p->account()->capabilities().preferredUploadChecksumType();

    QByteArray existingType;
    QByteArray existingChecksum;
    parseChecksumHeader(_item->_checksumHeader, &existingType, &existingChecksum);
    if (!_uploadingEncrypted && !existingType.isEmpty() && existingType == checksumType) {
        // Known from discovery: the file need not be read for it.
        slotComputeTransmissionChecksum(existingType, existingChecksum);
        return;
    }

    if (!isSmallEnoughToHashAtOnce() && !_uploadingEncrypted && hashesWhileSending() && !checksumType.isEmpty()
        && p->account()->capabilities().supportedChecksumTypes().contains(checksumType)
        && !uploadInfo()._valid) {
        // A new large upload: the file is hashed beside the chunks going out
        // instead of in a pass of its own before them. (Resuming needs the
        // checksum first, to know the chunks on the server are of this content.)
        _contentChecksumPending = true;
        computeFileChecksum(checksumType, &PropagateUploadFileCommon::slotContentChecksumWhileSending);
        slotStartUpload(QByteArray(), QByteArray());
        return;
    }

    computeFileChecksum(checksumType, &PropagateUploadFileCommon::slotComputeTransmissionChecksum);
}

bool PropagateUploadFileCommon::isSmallEnoughToHashAtOnce() const
{
    return _fileToUpload._size >= 0 && _fileToUpload._size <= inlineChecksumSize;
}

QByteArray PropagateUploadFileCommon::smallFileChecksum(const QByteArray &checksumType)
{
    if (_smallFileContent) {
        // Read for an earlier checksum of this upload.
        ChecksumCalculator calculator(checksumType);
        if (calculator.addData(_smallFileContent->constData(), _smallFileContent->size())) {
            return calculator.result();
        }
        _smallFileContent.reset();
        _smallFileReadUnlocked = false;
    }
    if (!_uploadingEncrypted && !checksumType.isEmpty() && ChecksumCalculator(checksumType).isValid()) {
        // The file is read once, and its bytes are kept for the request: it is
        // not opened and read a second time. Read through the handle that found
        // no other program's lock on it, the request needs no look of its own.
        std::optional<QByteArray> content;
        bool readUnlocked = false;
        if (const Utility::Handle handle = FileSystem::tryLockFile(_fileToUpload._path, FileSystem::LockMode::SharedRead)) {
            content = readSmallFile(handle, _fileToUpload._size);
            readUnlocked = content.has_value();
        }
        if (!content) {
            // A file locked by another program is read the way its upload opens
            // it; the request's look for the lock then stops the upload.
            QFile file(_fileToUpload._path);
            if (FileSystem::openAndSeekFileSharedRead(&file, nullptr, 0)) {
                QByteArray read = file.read(inlineChecksumSize + 1);
                if (file.error() == QFileDevice::NoError && read.size() <= inlineChecksumSize)
                    content = std::move(read);
            }
        }
        ChecksumCalculator calculator(checksumType);
        if (content && calculator.addData(content->constData(), content->size())) {
            _smallFileContent = std::move(content);
            _smallFileReadUnlocked = readUnlocked;
            return calculator.result();
        }
        // Whatever stood in the way is met again below, as before.
    }
    return ChecksumCalculator(_fileToUpload._path, checksumType).calculate();
}

std::unique_ptr<QIODevice> PropagateUploadFileCommon::takeSmallFileBody(qint64 size)
{
    _smallFileReadUnlocked = false;
    std::optional<QByteArray> content = std::exchange(_smallFileContent, std::nullopt);
    const auto bandwidth = propagator()->_bandwidth;
    // The bytes the checksum was taken of, when they are still the whole file as it was
    // looked at before the upload, and no bandwidth limit needs the file device.
    if (!content || content->size() != size || _uploadingEncrypted || (bandwidth && bandwidth->currentUploadLimit() > 0)) {
        return nullptr;
    }
    auto buffer = std::make_unique<QBuffer>();
    buffer->setData(std::move(*content));
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

void PropagateUploadFileCommon::computeFileChecksum(const QByteArray &checksumType,
    void (PropagateUploadFileCommon::*next)(const QByteArray &, const QByteArray &))
{
    if (isSmallEnoughToHashAtOnce()) {
        // As ComputeChecksum reports it: no type and no sum when none was computed.
        const QByteArray checksum = smallFileChecksum(checksumType);
        if (checksum.isNull()) {
            (this->*next)(QByteArray(), QByteArray());
        } else {
            (this->*next)(checksumType, checksum);
        }
        return;
    }
    auto *computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(checksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, next);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(_fileToUpload._path);
}

void PropagateUploadFileCommon::slotComputeTransmissionChecksum(const QByteArray &contentChecksumType, const QByteArray &contentChecksum)
{
    _item->_checksumHeader = makeChecksumHeader(contentChecksumType, contentChecksum);

    const auto &caps = propagator()->account()->capabilities();
    if (caps.supportedChecksumTypes().contains(contentChecksumType)) {
        slotStartUpload(contentChecksumType, contentChecksum);
        return;
    }

    const QByteArray transmissionChecksumType = uploadChecksumEnabled() ? caps.uploadChecksumType() : QByteArray();
    computeFileChecksum(transmissionChecksumType, &PropagateUploadFileCommon::slotStartUpload);
}

SyncJournalDb::UploadInfo PropagateUploadFileCommon::uploadInfo()
{
    SyncJournalDb::UploadInfo info = propagator()->_syncJournal->getUploadInfo(_item->_file);
    _uploadErrorCount = info._errorCount;
    return info;
}

void PropagateUploadFileCommon::setUploadInfo(const SyncJournalDb::UploadInfo &info)
{
    auto stored = info;
    if (info._valid && _uploadingEncrypted && _uploadEncryptedHelper) {
        // A later run that finds this ciphertext on the server tells by the tag whether the
        // folder's metadata describes it, or was rolled back with a lock this run left.
        stored._e2eAuthenticationTag = _uploadEncryptedHelper->authenticationTag();
    }
    propagator()->_syncJournal->setUploadInfo(_item->_file, stored);
    // A cleared entry reads back with no retries.
    _uploadErrorCount = info._valid ? info._errorCount : 0;
}

int PropagateUploadFileCommon::uploadErrorCountForProgress()
{
    if (!_uploadErrorCount)
        uploadInfo();
    return *_uploadErrorCount;
}

void PropagateUploadFileCommon::slotContentChecksumWhileSending(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (!_contentChecksumPending || _state != Running) {
        return;
    }
    _contentChecksumPending = false;
    // As before the upload: a file that cannot be read for it goes without a checksum.
    _item->_checksumHeader = makeChecksumHeader(checksumType, checksum);
    _transmissionChecksumHeader = _item->_checksumHeader;
    contentChecksumKnown();
}

void PropagateUploadFileCommon::slotStartUpload(const QByteArray &transmissionChecksumType, const QByteArray &transmissionChecksum)
{
    const auto p = propagator();
    p->_activeJobList.removeOne(this);

    _transmissionChecksumHeader = makeChecksumHeader(transmissionChecksumType, transmissionChecksum);
    if (_item->_checksumHeader.isEmpty()) {
        _item->_checksumHeader = _transmissionChecksumHeader;
    }

    const QString fullFilePath = _fileToUpload._path;
    const QString originalFilePath = p->fullLocalPath(_item->_file);

    if (!FileSystem::fileExists(fullFilePath)) {
        slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("File Removed (start upload) %1").arg(fullFilePath));
        return;
    }
    const QString invalidTime = tr("File %1 has invalid modification time. Do not upload to the server.")
                                    .arg(QDir::toNativeSeparators(_item->_file));
    const time_t prevModtime = _item->_modtime;
    if (prevModtime <= 0) {
        slotOnErrorStartFolderUnlock(SyncFileItem::NormalError, invalidTime);
        return;
    }
    _item->_modtime = FileSystem::getModTime(originalFilePath);
    if (_item->_modtime <= 0) {
        slotOnErrorStartFolderUnlock(SyncFileItem::NormalError, invalidTime);
        return;
    }
    if (prevModtime != _item->_modtime) {
        p->leaveStillChanging(*_item);
        qCDebug(lcPropagateUpload) << "prevModtime" << prevModtime << "Curr" << _item->_modtime;
        slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
        return;
    }

    _fileToUpload._size = FileSystem::getSize(fullFilePath);
    if (_uploadingEncrypted && _uploadEncryptedHelper && _uploadEncryptedHelper->encryptedSize() >= 0) {
        _item->_size = _uploadEncryptedHelper->encryptedSize();
        if (!FileSystem::verifyFileUnchanged(originalFilePath, _item->_size, _item->_modtime)) {
            p->leaveStillChanging(*_item);
            slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("Local file changed during syncing. It will be resumed."));
            return;
        }
    } else {
        // The same file unless it is a ciphertext: its size was just read.
        _item->_size = fullFilePath == originalFilePath ? _fileToUpload._size : FileSystem::getSize(originalFilePath);
    }

    // A file that is still being written is left for the next run. Its age
    // counts in milliseconds, as the folder's wait before the run does:
    // whole seconds would make a file written just after a second up to a
    // second older or younger than it is.
    if (FileSystem::isStillChanging(FileSystem::getModTimeMsecs(originalFilePath), QDateTime::currentMSecsSinceEpoch())) {
        p->leaveStillChanging(*_item);
        slotOnErrorStartFolderUnlock(SyncFileItem::SoftError, tr("Local file changed during sync."));
        return;
    }

    doStartUpload();
}

void PropagateUploadFileCommon::slotOnErrorStartFolderUnlock(SyncFileItem::Status status, const QString &errorString)
{
    // done() unlocks an encrypted folder first.
    done(status, errorString);
}

void PropagateUploadFileCommon::slotFolderUnlocked(const QByteArray &folderId, int httpReturnCode)
{
    if (_folderUnlockDone) {
        return;
    }
    _folderUnlockDone = true;
    const bool unlocked = httpReturnCode == 200 || httpReturnCode == 204;
    if (!unlocked) {
        qCWarning(lcPropagateUpload) << "Failed to unlock encrypted folder" << folderId << httpReturnCode;
    }
    if (_uploadStatus.status != SyncFileItem::NoStatus && _uploadStatus.status != SyncFileItem::Success
        && _uploadEncryptedHelper->rolledBack() && _noteBeforeEncryptedUpload._valid) {
        // Nothing of this attempt is on the server: the earlier note holds again.
        const SyncJournalDb::UploadInfo attempt = uploadInfo();
        setUploadInfo(_noteBeforeEncryptedUpload);
        propagator()->_syncJournal->commit(QStringLiteral("Upload info"));
        // The chunks the attempt left in an upload folder are of a ciphertext no later
        // attempt sends (each encrypts anew), and no note names their folder any more:
        // it goes before the item ends.
        const QUrl folder = attempt._valid && attempt._transferid != 0 && attempt._transferid != _noteBeforeEncryptedUpload._transferid
            ? uploadFolderUrlFor(attempt._transferid)
            : QUrl();
        if (!folder.isEmpty()) {
            auto *job = new DeleteJob(propagator()->account(), folder, {}, this);
            connect(job, &DeleteJob::finishedSignal, this, [this] { done(_uploadStatus.status, _uploadStatus.message, _uploadStatus.category); });
            job->start();
            return;
        }
    }
    if (_unlockBeforeFinalize && _uploadStatus.status == SyncFileItem::NoStatus) {
        if (unlocked) {
            finalize();
        } else {
            done(SyncFileItem::FatalError, tr("Failed to unlock encrypted folder."));
        }
        return;
    }
    if (unlocked || _uploadStatus.status != SyncFileItem::Success) {
        done(_uploadStatus.status, _uploadStatus.message, _uploadStatus.category);
        return;
    }
    done(SyncFileItem::FatalError, tr("Failed to unlock encrypted folder."));
}

QMap<QByteArray, QByteArray> PropagateUploadFileCommon::headers()
{
    QMap<QByteArray, QByteArray> headers;
    headers["Content-Type"] = "application/octet-stream";
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
    }
    headers["X-FR-Mtime"] = QByteArray::number(qint64(_item->_modtime));
    if (_uploadingEncrypted && _uploadEncryptedHelper && !_uploadEncryptedHelper->folderToken().isEmpty()) {
        // The proof that this client holds the encrypted folder's lock; never part of a URL.
        headers["e2e-token"] = _uploadEncryptedHelper->folderToken();
    }
    addUploadConditionHeaders(headers, *_item, _deleteExisting, *propagator()->_syncJournal);
    return headers;
}

void addUploadConditionHeaders(QMap<QByteArray, QByteArray> &headers, const SyncFileItem &item, bool replacing, SyncJournalDb &journal)
{
    static const bool lazyOps = qEnvironmentVariableIntValue("FERROW_LAZYOPS") != 0;
    if (lazyOps) {
        headers["FR-LazyOps"] = "true";
    }

    if (!item._etag.isEmpty() && item._etag != "empty_etag" && item._instruction != LODIX_INSTRUCTION_NEW
        && item._instruction != LODIX_INSTRUCTION_TYPE_CHANGE && !replacing) {
        // Only replace what the server had when this run looked at it.
        headers["If-Match"] = '"' + item._etag + '"';
    }
    if (item._instruction == LODIX_INSTRUCTION_NEW && !replacing) {
        // A new file must not replace one that appeared on the server after this run looked.
        headers["If-None-Match"] = "*";
    }

    const ConflictRecord conflictRecord = journal.conflictRecord(item._file.toUtf8());
    if (conflictRecord.isValid()) {
        headers["FR-Conflict"] = "1";
        if (!conflictRecord.basePath.isEmpty()) {
            headers["FR-ConflictInitialBasePath"] = conflictRecord.basePath;
        }
        if (!conflictRecord.baseFileId.isEmpty()) {
            headers["FR-ConflictBaseFileId"] = conflictRecord.baseFileId;
        }
        if (conflictRecord.baseModtime != -1) {
            headers["FR-ConflictBaseMtime"] = QByteArray::number(conflictRecord.baseModtime);
        }
        if (!conflictRecord.baseEtag.isEmpty()) {
            headers["FR-ConflictBaseEtag"] = conflictRecord.baseEtag;
        }
    }
}

QNetworkRequest::Priority PropagateUploadFileCommon::transferPriority() const
{
    const auto priority = ManagedTransferController::instance()->priority(propagator()->localPath(), _item->_file);
    switch (priority) {
    case ManagedTransferController::Priority::High:
        return QNetworkRequest::HighPriority;
    case ManagedTransferController::Priority::Normal:
        return QNetworkRequest::NormalPriority;
    }
    return QNetworkRequest::LowPriority;
}

void PropagateUploadFileCommon::startPollJob(const QString &path)
{
    const auto p = propagator();
    auto *job = new PollJob(p->account(), path, _item, p->_syncJournal, p->localPath(), this);
    connect(job, &PollJob::finishedSignal, this, &PropagateUploadFileCommon::slotPollFinished);
    SyncJournalDb::PollInfo info;
    info._file = _item->_file;
    info._url = path;
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateUpload) << "invalid modified time" << _item->_file << _item->_modtime;
    }
    info._modtime = _item->_modtime;
    info._fileSize = _item->_size;
    p->_syncJournal->setPollInfo(info);
    p->_syncJournal->commit(QStringLiteral("add poll info"));
    p->_activeJobList.append(this);
    job->start();
}

void PropagateUploadFileCommon::slotPollFinished()
{
    auto *job = qobject_cast<PollJob *>(sender());
    Q_ASSERT(job);
    propagator()->_activeJobList.removeOne(this);
    if (job->_item->_status != SyncFileItem::Success) {
        done(job->_item->_status, job->_item->details()._errorString);
        return;
    }
    finalize();
}

void PropagateUploadFileCommon::done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    if (_uploadEncryptedHelper && !_folderUnlockDone
        && (_uploadEncryptedHelper->isFolderLocked() || _uploadEncryptedHelper->isUnlockRunning())) {
        // The encrypted folder stays locked for this upload until it has ended,
        // however it ended; the item finishes once the unlock has answered.
        if (_uploadStatus.status != SyncFileItem::NoStatus) {
            return;
        }
        _uploadStatus = {status, errorString, category};
        connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::folderUnlocked, this, &PropagateUploadFileCommon::slotFolderUnlocked,
            Qt::UniqueConnection);
        if (status == SyncFileItem::Success) {
            _uploadEncryptedHelper->unlockFolder();
        } else {
            _uploadEncryptedHelper->unlockFolderAfterFailedUpload();
        }
        return;
    }
    if (_uploadEncryptedHelper) {
        // A run of many files would otherwise keep all their ciphertexts until it ends.
        _uploadEncryptedHelper->removeEncryptedTemporaryFile();
    }
    _finished = true;
    PropagateItemJob::done(status, errorString, category);
}

void PropagateUploadFileCommon::checkResettingErrors()
{
    const auto p = propagator();
    if (_item->_httpErrorCode != 412
        && !p->account()->capabilities().httpErrorCodesThatResetFailingChunkedUploads().contains(_item->_httpErrorCode)) {
        return;
    }
    auto info = uploadInfo();
    info._errorCount += 1;
    if (info._errorCount > 3) {
        qCInfo(lcPropagateUpload) << "Reset transfer of" << _item->_file << "due to repeated error" << _item->_httpErrorCode;
        info = SyncJournalDb::UploadInfo();
    } else {
        qCInfo(lcPropagateUpload) << "Error count for maybe-reset error" << _item->_httpErrorCode << "on file" << _item->_file
                                  << "is" << info._errorCount;
    }
    setUploadInfo(info);
    p->_syncJournal->commit(QStringLiteral("Upload info"));
}

void PropagateUploadFileCommon::commonErrorHandling(AbstractNetworkJob *job)
{
    const auto p = propagator();
    QByteArray replyContent;
    QString errorString = job->errorStringParsingBody(&replyContent);
    qCDebug(lcPropagateUpload) << replyContent;

    if (_item->_httpErrorCode == 412 || _item->_httpErrorCode == 423) {
        SyncJournalFileRecord record;
        if (p->_syncJournal->getFileRecord(_item->_file, &record) && record.isValid() && !record._lockstate._lockToken.isEmpty()) {
            record._lockstate._lockToken.clear();
            record._lockstate._locked = false;
            const auto result = p->_syncJournal->setFileRecord(record);
            if (!result) {
                qCWarning(lcPropagateUpload) << "Failed to clear stale lock token for" << _item->_file << result.error();
            }
        }
        _item->setDetail(&SyncFileItem::Details::_lockToken, QString());
        _item->_locked = SyncFileItemEnums::LockStatus::UnlockedItem;
        p->_followUpSyncNeeded = true;
        if (_item->_httpErrorCode == 412) {
            p->_syncJournal->schedulePathForRemoteDiscovery(_item->_file);
        }
    }

    checkResettingErrors();

    SyncFileItem::Status status = classifyNetworkError(job->reply()->error(), _item->_httpErrorCode, &p->_followUpSyncNeeded, replyContent);

    if (_item->_httpErrorCode == 507) {
        const QString folder = QFileInfo(_item->_file).path();
        const qint64 quotaGuess = p->_folderQuotaGuess.value(folder, std::numeric_limits<qint64>::max());
        p->_folderQuotaGuess[folder] = qMin(quotaGuess, _fileToUpload._size - 1);
        status = SyncFileItem::DetailError;
        errorString = tr("Upload of %1 exceeds the quota for the folder").arg(Utility::octetsToString(_fileToUpload._size));
        emit p->insufficientRemoteStorage();
    }

    if (_item->_httpErrorCode == 400) {
        const QString exception = job->errorStringParsingBodyException(replyContent);
        if (exception.endsWith(QLatin1String("\\InvalidPath"))) {
            status = SyncFileItem::FileNameInvalidOnServer;
            // The server says why (a name too long, a character it refuses):
            // its reason is passed on, the guess is only for a silent one.
            const QString reason = extractErrorMessage(replyContent);
            errorString = reason.isEmpty() ? tr("Unable to upload an item with invalid characters")
                                           : tr("The server refused the name: %1").arg(reason);
        }
    }

    abortWithError(status, errorString);
}

void PropagateUploadFileCommon::adjustLastJobTimeout(AbstractNetworkJob *job, qint64 fileSize)
{
    constexpr double threeMinutes = 3.0 * 60 * 1000;
    const qint64 sizeBased = qRound64(threeMinutes * double(fileSize) / 1e9);
    job->setTimeout(qMax(qMin(sizeBased, qint64(30 * 60 * 1000 - 1)), qMin(job->timeoutMsec(), qint64(30 * 60 * 1000))));
}

void PropagateUploadFileCommon::slotJobDestroyed(QObject *job)
{
    _jobs.removeAll(static_cast<AbstractNetworkJob *>(job));
}

void PropagateUploadFileCommon::abortNetworkJobs(PropagatorJob::AbortType abortType,
    const std::function<bool(AbstractNetworkJob *)> &mayAbortJob)
{
    if (_aborting) {
        return;
    }
    _aborting = true;

    auto runningCount = QSharedPointer<int>::create(0);
    const auto jobs = _jobs;
    for (AbstractNetworkJob *job : jobs) {
        QNetworkReply *r = job->reply();
        if (!r || !r->isRunning()) {
            continue;
        }
        ++*runningCount;
        if (!mayAbortJob(job)) {
            continue;
        }
        if (abortType == PropagatorJob::Asynchronous) {
            connect(r, &QNetworkReply::finished, this, [this, runningCount] {
                --*runningCount;
                if (*runningCount == 0) {
                    emit abortFinished(SyncFileItem::NormalError);
                }
            });
        }
        r->abort();
    }
    if (*runningCount == 0 && abortType == PropagatorJob::Asynchronous) {
        emit abortFinished(SyncFileItem::NormalError);
    }
}

bool PropagateUploadFileCommon::takeUploadAnswer(AbstractNetworkJob *job)
{
    takeAnswerDetails(job);
    QNetworkReply *reply = job->reply();
    // An answer the job refused (a redirect elsewhere) acknowledges nothing.
    if (reply->error() == QNetworkReply::NoError && job->refusalReason().isEmpty()) {
        return true;
    }
    const auto exception = getExceptionFromReply(reply);
    commonErrorHandling(job);
    _item->setDetail(&SyncFileItem::Details::_serverException, QString::fromUtf8(exception.first));
    _item->setDetail(&SyncFileItem::Details::_serverExceptionMessage, QString::fromUtf8(exception.second));
    return false;
}

bool PropagateUploadFileCommon::pollIfAccepted(QNetworkReply *reply)
{
    if (_item->_httpErrorCode != 202) {
        return false;
    }
    const QString path = QString::fromUtf8(reply->rawHeader("FR-JobStatus-Location"));
    if (path.isEmpty()) {
        done(SyncFileItem::NormalError, tr("Poll URL missing"));
        return true;
    }
    _finished = true;
    startPollJob(path);
    return true;
}

bool PropagateUploadFileCommon::localFileStillMatches(bool complete)
{
    const auto p = propagator();
    const QString fullFilePath = p->fullLocalPath(_item->_file);
    if (!FileSystem::fileExists(fullFilePath)) {
        if (!complete) {
            abortWithError(SyncFileItem::SoftError, tr("The local file was removed during sync."));
            return false;
        }
        p->_followUpSyncNeeded = true;
    }
    if (!FileSystem::verifyFileUnchanged(fullFilePath, _item->_size, _item->_modtime)) {
        p->_followUpSyncNeeded = true;
        if (!complete) {
            p->leaveStillChanging(*_item);
            abortWithError(SyncFileItem::SoftError, tr("Local file changed during sync."));
            return false;
        }
    }
    return true;
}

void PropagateUploadFileCommon::chunkTaken()
{
    if (_item->_hasBlacklistEntry) {
        propagator()->_syncJournal->wipeErrorBlacklistEntry(_item->_file);
        _item->_hasBlacklistEntry = false;
    }
}

void PropagateUploadFileCommon::abortWithError(SyncFileItem::Status status, const QString &error)
{
    if (_aborting) {
        return;
    }
    abort(PropagatorJob::Synchronous);
    done(status, error);
}

void PropagateUploadFileCommon::finalize()
{
    if (_uploadEncryptedHelper && !_folderUnlockDone
        && (_uploadEncryptedHelper->isFolderLocked() || _uploadEncryptedHelper->isUnlockRunning())) {
        // The file counts as synced only once its folder is unlocked: a lock left
        // behind is lifted with a rollback of the metadata, and a journal entry
        // written before would then make the local file look deleted on the server.
        _unlockBeforeFinalize = true;
        connect(_uploadEncryptedHelper, &PropagateUploadEncrypted::folderUnlocked, this, &PropagateUploadFileCommon::slotFolderUnlocked,
            Qt::UniqueConnection);
        _uploadEncryptedHelper->unlockFolder();
        return;
    }
    const auto p = propagator();
    const QString folder = QFileInfo(_item->_file).path();
    if (p->_folderQuotaGuess.contains(folder)) {
        p->_folderQuotaGuess[folder] -= _fileToUpload._size;
    }

    if (_uploadingEncrypted) {
        // The checksum was taken of the ciphertext, which says nothing about the local file:
        // the record keeps the one of the plain bytes that were encrypted, or none.
        _item->_checksumHeader = _uploadEncryptedHelper ? _uploadEncryptedHelper->plainChecksumHeader() : QByteArray();
    }
    const auto result = p->updateMetadata(*_item, Vfs::DatabaseMetadata);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()));
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file));
        return;
    }

    p->settlePinAfterUpload(*_item);

    setUploadInfo(SyncJournalDb::UploadInfo());
    p->_syncJournal->commitBatched(QStringLiteral("upload file start"));

    done(SyncFileItem::Success);
}

}
