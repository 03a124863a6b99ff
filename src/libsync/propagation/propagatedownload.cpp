#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/downloadtmpnumbers.h"

#include "libsync/account/account.h"
#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/network/transferlanes.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/config/filesystem.h"
#include "libsync/config/namelength.h"
#include "libsync/network/replyerrortexts.h"

#include "libsync/network/simplefilejob.h"
#include "libsync/managed/managedtransfercontroller.h"
#include "libsync/propagation/encrypted/propagatedownloadencrypted.h"

#include "common/asserts.h"
#include "common/checksumcalculator.h"
#include "common/checksums.h"
#include "common/filesystembase.h"
#include "common/filesystemkeptaside.h"
#include "common/utility.h"

#include <QtCore/QDateTime>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaObject>
#include <QtCore/QRegularExpression>

#include <sys/stat.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcGetJob, "brimvale.sync.networkjob.get", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPropagateDownload, "brimvale.sync.propagator.download", QtInfoMsg)

namespace {
    // What the network thread may hold for one download before it waits for
    // the job to take it; larger pieces mean fewer hand-overs between the
    // threads and fewer writes (16 KiB and 8 KiB cost half of loopback speed).
    constexpr qint64 readBufferSize = 1024 * 1024;
    constexpr qint64 readPieceSize = 256 * 1024;
    // The authentication tag at the end of an encrypted stream.
    constexpr qint64 e2eTagSize = 16;
    // From this size on a body is hashed on a thread of its own, beside the writing.
    constexpr qint64 threadedBodyChecksumSize = 4 * 1024 * 1024;

    // What an open file's file system kept of the times just set, its size
    // and whether its owner may write it.
    struct KeptTimes
    {
        time_t modtime = 0; // 0: the times could not be set or read back
        qint64 size = -1;
        bool ownerWritable = false;
    };

    // Gives an open (unbuffered) file both its access and its modification
    // time in one call (QFileDevice sets one per call) and reads back through
    // the same descriptor what its file system kept, with the size.
    KeptTimes setOpenFileTimes(const QFile &file, time_t seconds)
    {
        const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        struct stat st;
        if (futimens(file.handle(), times) != 0 || fstat(file.handle(), &st) != 0)
            return {};
        return {st.st_mtim.tv_sec, qint64(st.st_size), (st.st_mode & S_IWUSR) != 0};
    }
}

QByteArray transmissionChecksumHeaderFromReply(QNetworkReply *reply)
{
    QByteArray checksumHeader = findBestChecksum(reply->rawHeader("FR-Checksum"));
    const QByteArray contentMd5 = reply->rawHeader("Content-MD5");
    if (checksumHeader.isEmpty() && !contentMd5.isEmpty()) {
        checksumHeader = "MD5:" + contentMd5;
    }
    return checksumHeader;
}

QByteArray getEtagFromReply(QNetworkReply *reply)
{
    const QByteArray frEtag = parseEtag(reply->rawHeader("FR-ETag").constData());
    const QByteArray etag = parseEtag(reply->rawHeader("ETag").constData());
    QByteArray result = frEtag;
    if (result.isEmpty()) {
        result = etag;
    }
    if (!frEtag.isEmpty() && frEtag != etag) {
        qCDebug(lcGetJob) << "Quite peculiar, we have an etag != FR-Etag [no problem!]" << etag << frEtag;
    }
    return result;
}

// New temporary names drawn for a download before its start fails (each
// taken name is a file of an interrupted run or a download running).
constexpr int maxNewTemporaryNameAttempts = 16;

namespace {
    std::function<uint()> &tmpFileNumberSource()
    {
        static std::function<uint()> source;
        return source;
    }
}

void setDownloadTmpFileNumberSource(std::function<uint()> source)
{
    tmpFileNumberSource() = std::move(source);
}

QString createDownloadTmpFileName(const QString &previous)
{
    QString tmpFileName;
    QString tmpPath;
    const int slashPos = previous.lastIndexOf(QLatin1Char('/'));
    // A name of more than 254 bytes is refused by most file systems:
    // the prefix "." and the suffix ".~xxxx" must fit.
    const int maxNameLength = 254;
    if (slashPos == -1) {
        tmpFileName = previous;
    } else {
        tmpFileName = previous.mid(slashPos + 1);
        tmpPath = previous.left(slashPos);
    }
    const int overhead = 1 + 1 + 2 + 8; // "." + "~" + ".~" + up to 8 digits
    tmpFileName = Utility::leftInUtf8Bytes(tmpFileName, maxNameLength - overhead);
    const QString result = QLatin1Char('.') + tmpFileName + QStringLiteral(".~") + QString::number((tmpFileNumberSource() ? tmpFileNumberSource()() : uint(Utility::rand())) % 0x7FFF, 16);
    return tmpPath.isEmpty() ? result : tmpPath + QLatin1Char('/') + result;
}

// Where a download keeps the local file it replaces until it knows it unchanged: beside the
// download's temporary file and, like it, hidden and ignored by the sync (".~" in the name),
// but not of its form, so that no clean-up of stale temporaries removes a change kept there.
// Its suffix ("kept" and up to four decimal digits) fits the room a temporary's name leaves for
// one; decimal, so that it never reads as a temporary's suffix of six letters.
QString replacedFileBackupName(const QString &tmpFileName)
{
    const qsizetype suffixAt = tmpFileName.lastIndexOf(QStringLiteral(".~"));
    const QString stem = suffixAt < 0 ? tmpFileName + QStringLiteral(".~") : tmpFileName.left(suffixAt + 2);
    QString name;
    // One left by an interrupted run may hold a change: never replaced.
    do {
        name = stem + QStringLiteral("kept") + QString::number(uint(Utility::rand() % 10000));
    } while (FileSystem::fileExists(name));
    return name;
}

GETFileJob::GETFileJob(const AccountPtr &account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
    const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
{
    // A large file takes what it takes; the minimum rate still applies.
    setReplyDeadline(0);
}

GETFileJob::GETFileJob(const AccountPtr &account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
    const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent)
    : AbstractNetworkJob(account, url.toEncoded(), parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
    , _directDownloadUrl(url)
{
    setReplyDeadline(0);
}

GETFileJob::~GETFileJob()
{
    unregisterFromBandwidthManager();
}

void GETFileJob::unregisterFromBandwidthManager()
{
    if (_bandwidthManager) {
        _bandwidthManager->unregisterDownloadJob(this);
    }
}

void GETFileJob::start()
{
    if (_resumeStart > 0) {
        _headers["Range"] = "bytes=" + QByteArray::number(_resumeStart) + '-';
        _headers["Accept-Ranges"] = "bytes";
        qCDebug(lcGetJob) << "Retry with range " << _headers["Range"];
    }

    QNetworkRequest request;
    for (auto it = _headers.cbegin(); it != _headers.cend(); ++it) {
        request.setRawHeader(it.key(), it.value());
    }
    request.setPriority(_managedPriority);
    request.setDecompressedSafetyCheckThreshold(_decompressionThresholdBase + 20971520);
    // A download of the sizes that gain from a lane takes one where that
    // behaves as the account's manager; a bandwidth limit meters it there.
    const qint64 expected = qMax(_announcedSize, _expectedContentLength) - _resumeStart;
    setTransferLanesAllowed((!_bandwidthManager || _bandwidthManager->currentDownloadLimit() == 0)
        && TransferLanes::policy().downloadTakesLane(expected));

    if (_directDownloadUrl.isEmpty()) {
        sendRequest("GET", makeDavUrl(path()), request);
    } else {
        // A direct download goes to another host: it gets none of the user's credentials.
        request.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, true);
        sendRequest("GET", _directDownloadUrl, request);
    }

    qCDebug(lcGetJob) << _bandwidthManager.data() << _bandwidthChoked << _bandwidthLimited;
    if (_bandwidthManager) {
        _bandwidthManager->registerDownloadJob(this);
    }

    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);

    AbstractNetworkJob::start();
}

void GETFileJob::setBodyChecksums(const QByteArray &transmissionType, const QByteArray &contentType)
{
    _hashBody = true;
    _bodyTransmissionChecksumType = transmissionType;
    _bodyContentChecksumType = contentType;
}

QByteArray GETFileJob::bodyChecksum(const QByteArray &checksumType)
{
    if (!_bodyChecksums || !_bodyChecksums->computes(checksumType)) {
        return QByteArray();
    }
    return _bodyChecksums->result(checksumType);
}

void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    // The file's bytes go to its file as they come, within the size the
    // listing announced; an answer of another kind is held and bounded (below).
    setMaximumReplySize(0);
    _bodyBytes = 0;
    _bodyChecksums.reset();
    _bodyChecksumBytes = 0;
    reply->setReadBufferSize(readBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

void GETFileJob::failJob(const QString &text)
{
    _errorString = text;
    _errorStatus = SyncFileItem::NormalError;
    reply()->abort();
}

void GETFileJob::checkBodyComplete(QNetworkReply *r)
{
    // A body shorter than its Content-Length is a broken download, never a whole file.
    if (!_saveBodyToFile || _errorStatus != SyncFileItem::NoStatus || !replyBodyCutShort(*r, _bodyBytes)) {
        return;
    }
    qCWarning(lcGetJob) << "The connection closed after" << _bodyBytes << "of" << _contentLength << "bytes";
    _errorString = tr("The connection closed before the whole file arrived.");
    _errorStatus = SyncFileItem::SoftError;
}

void GETFileJob::slotMetaDataChanged()
{
    QNetworkReply *r = reply();
    if (!r || sender() != r) {
        return;
    }
    // Each change is a message to the network thread: only when it differs.
    if (r->readBufferSize() != readBufferSize) {
        r->setReadBufferSize(readBufferSize);
    }
    const int httpStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    if (httpStatus == 301 || httpStatus == 302 || httpStatus == 303 || httpStatus == 307 || httpStatus == 308 || httpStatus == 401) {
        // The base job may send a new request; this reply's body is of no use.
        setMaximumReplySize(maximumApiAnswerSize);
        const bool ok = disconnect(r, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead)
            && disconnect(r, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
        SOFT_ASSERT(ok);
        return;
    }
    if (httpStatus / 100 != 2) {
        // An error body is not saved; the caller may read it whole at the end.
        setMaximumReplySize(maximumApiAnswerSize);
        return;
    }
    if (r->error() != QNetworkReply::NoError) {
        return;
    }

    _etag = getEtagFromReply(r);
    if (!_directDownloadUrl.isEmpty() && !_etag.isEmpty()) {
        qCInfo(lcGetJob) << "Direct download used, ignoring server ETag" << _etag;
        _etag = QByteArray();
    } else if (_directDownloadUrl.isEmpty()) {
        if (_etag.isEmpty()) {
            qCWarning(lcGetJob) << "No E-Tag reply by server, considering it invalid";
            failJob(tr("No E-Tag received from server, check Proxy/Gateway"));
            return;
        }
        if (!_expectedEtagForResume.isEmpty() && _expectedEtagForResume != _etag) {
            qCWarning(lcGetJob) << "We received a different E-Tag for resuming!" << _expectedEtagForResume << "vs" << _etag;
            failJob(tr("We received a different E-Tag for resuming. Retrying next time."));
            return;
        }
    }

    bool ok = false;
    _contentLength = r->header(QNetworkRequest::ContentLengthHeader).toLongLong(&ok);
    if (!ok) {
        _contentLength = 0;
    }
    if (ok && _expectedContentLength != -1 && _contentLength != _expectedContentLength) {
        qCWarning(lcGetJob) << "We received a different content length than expected!" << _expectedContentLength << "vs" << _contentLength;
        failJob(tr("We received an unexpected download Content-Length."));
        return;
    }

    qint64 start = 0;
    const QByteArray ranges = r->rawHeader("Content-Range");
    if (!ranges.isEmpty()) {
        static const QRegularExpression rx(QStringLiteral("bytes (\\d+)-"));
        const auto match = rx.match(QString::fromLatin1(ranges));
        if (match.hasMatch()) {
            start = match.captured(1).toLongLong();
        }
    }
    if (start != _resumeStart) {
        qCWarning(lcGetJob) << "Wrong content-range: " << ranges << " while expecting start was" << _resumeStart;
        if (ranges.isEmpty()) {
            // The server sent the whole file: start over.
            _device->close();
            if (!_device->open(QIODevice::WriteOnly)) {
                failJob(_device->errorString());
                return;
            }
            _resumeStart = 0;
        } else {
            failJob(tr("Server returned wrong content-range"));
            return;
        }
    }

    if (ok && _announcedSize >= 0 && _contentLength > _announcedSize - _resumeStart) {
        qCWarning(lcGetJob) << "The server announces" << _contentLength << "bytes from" << _resumeStart << "of a file of"
                            << _announcedSize;
        _bodyTooLong = true;
        failJob(tr("The server sent more data than it announced for this file; the download was stopped."));
        return;
    }

    QDateTime lastModified = r->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    if (!lastModified.isValid() && r->hasRawHeader("Last-Modified")) {
        QString raw = QString::fromLatin1(r->rawHeader("Last-Modified")).trimmed();
        raw.replace(QLatin1String("GMT"), QLatin1String("+0000"));
        lastModified = QDateTime::fromString(raw, Qt::RFC2822Date);
    }
    if (lastModified.isValid()) {
        _lastModified = Utility::qDateTimeToTime_t(lastModified);
    }

    _bodyChecksums.reset();
    _bodyChecksumBytes = 0;
    if (_hashBody && _resumeStart == 0) {
        const QByteArray transmissionType = !_bodyTransmissionChecksumType.isEmpty()
            ? _bodyTransmissionChecksumType
            : parseChecksumHeaderType(transmissionChecksumHeaderFromReply(r));
        const qint64 expected = _contentLength > 0 ? _contentLength : _announcedSize;
        _bodyChecksums = std::make_unique<ChecksumStream>(QList<QByteArray>{transmissionType, _bodyContentChecksumType},
            expected >= threadedBodyChecksumSize);
    }

    _saveBodyToFile = true;
}

void GETFileJob::setBandwidthManager(BandwidthManager *manager)
{
    _bandwidthManager = manager;
}

// The reading is looked at again only when the state it depends on changed:
// every job is registered unchoked and, without a limit, unlimited, which
// changes nothing (each queued call is a wake-up of the thread).
void GETFileJob::setChoked(bool choked)
{
    if (std::exchange(_bandwidthChoked, choked) == choked)
        return;
    QMetaObject::invokeMethod(this, &GETFileJob::slotReadyRead, Qt::QueuedConnection);
}

void GETFileJob::setBandwidthLimited(bool limited)
{
    if (std::exchange(_bandwidthLimited, limited) == limited)
        return;
    QMetaObject::invokeMethod(this, &GETFileJob::slotReadyRead, Qt::QueuedConnection);
}

void GETFileJob::giveBandwidthQuota(qint64 quota)
{
    _bandwidthQuota = quota;
    qCDebug(lcGetJob) << "Got" << quota << "bytes";
    QMetaObject::invokeMethod(this, &GETFileJob::slotReadyRead, Qt::QueuedConnection);
}

qint64 GETFileJob::currentDownloadPosition()
{
    if (_device && _device->pos() > 0 && _device->pos() > _resumeStart) {
        return _device->pos();
    }
    return _resumeStart;
}

qint64 GETFileJob::writeToDevice(const QByteArray &data)
{
    return _device->write(data);
}

void GETFileJob::slotReadyRead()
{
    QNetworkReply *r = reply();
    if (!r) {
        return;
    }
    const qint64 bufferSize = qMin(readPieceSize, r->bytesAvailable());

    while (r->bytesAvailable() > 0 && _saveBodyToFile) {
        if (_bandwidthChoked) {
            qCWarning(lcGetJob) << "Download choked";
            break;
        }
        qint64 toRead = bufferSize;
        if (_bandwidthLimited) {
            toRead = qMin(bufferSize, _bandwidthQuota);
            if (toRead == 0) {
                qCWarning(lcGetJob) << "Out of quota";
                break;
            }
            _bandwidthQuota -= toRead;
        }

        // A fresh piece each time: the checksum worker may still hold the last
        // one, and resizing a shared array would copy it first.
        QByteArray buffer(toRead, Qt::Uninitialized);
        const qint64 readBytes = r->read(buffer.data(), toRead);
        if (readBytes < 0) {
            _errorString = networkReplyErrorString(*r);
            _errorStatus = SyncFileItem::NormalError;
            qCWarning(lcGetJob) << "Error while reading from device: " << _errorString;
            r->abort();
            return;
        }
        buffer.resize(readBytes);
        _bodyBytes += readBytes;
        if (_announcedSize >= 0 && _bodyBytes > _announcedSize - _resumeStart) {
            // Not a byte more than announced reaches the disk.
            qCWarning(lcGetJob) << "The body is longer than the" << _announcedSize << "bytes announced";
            _bodyTooLong = true;
            failJob(tr("The server sent more data than it announced for this file; the download was stopped."));
            return;
        }
        const qint64 written = writeToDevice(buffer);
        if (written != readBytes) {
            _errorString = _device->errorString();
            _errorStatus = SyncFileItem::NormalError;
            qCWarning(lcGetJob) << "Error while writing to file" << written << readBytes << _errorString;
            _bodyChecksums.reset();
            r->abort();
            return;
        }
        if (_bodyChecksums) {
            _bodyChecksums->add(buffer);
            _bodyChecksumBytes += readBytes;
        }
    }

    if (r->isFinished() && (r->bytesAvailable() == 0 || !_saveBodyToFile)) {
        qCDebug(lcGetJob) << "Get file job finished bytesAvailable/_saveBodyToFile:" << r->bytesAvailable() << "/" << _saveBodyToFile;
        unregisterFromBandwidthManager();
        checkBodyComplete(r);
        if (!_hasEmittedFinishedSignal) {
            qCInfo(lcGetJob) << "GET of" << r->request().url().toString() << "FINISHED WITH STATUS" << replyStatusString()
                             << r->rawHeader("Content-Range") << r->rawHeader("Content-Length");
            emit finishedSignal();
        }
        _hasEmittedFinishedSignal = true;
        deleteLater();
    }
}

bool GETFileJob::finished()
{
    if (_saveBodyToFile && reply()->bytesAvailable()) {
        // slotReadyRead ends the job once the rest has been read.
        return false;
    }
    unregisterFromBandwidthManager();
    checkBodyComplete(reply());
    if (!_hasEmittedFinishedSignal) {
        emit finishedSignal();
    }
    _hasEmittedFinishedSignal = true;
    return true;
}

void GETFileJob::cancel()
{
    QNetworkReply *r = reply();
    if (r && r->isRunning()) {
        r->abort();
    }
    if (_device && _device->isOpen()) {
        _device->close();
    }
}

void GETFileJob::onTimedOut()
{
    qCWarning(lcGetJob) << "Timeout" << (reply() ? reply()->request().url() : QUrl(path()));
    if (!reply()) {
        return;
    }
    _errorString = tr("Connection Timeout");
    _errorStatus = SyncFileItem::FatalError;
    reply()->abort();
}

QString GETFileJob::errorString() const
{
    if (!_errorString.isEmpty()) {
        return _errorString;
    }
    return AbstractNetworkJob::errorString();
}

GETEncryptedFileJob::GETEncryptedFileJob(const AccountPtr &account, const QString &path, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    const EncryptedFileInfo &encryptedInfo, QObject *parent)
    : GETFileJob(account, path, device, headers, expectedEtagForResume, resumeStart, parent)
    , _encryptedInfo(encryptedInfo)
{
}

GETEncryptedFileJob::GETEncryptedFileJob(const AccountPtr &account, const QUrl &url, QIODevice *device,
    const QMap<QByteArray, QByteArray> &headers, const QByteArray &expectedEtagForResume, qint64 resumeStart,
    const EncryptedFileInfo &encryptedInfo, QObject *parent)
    : GETFileJob(account, url, device, headers, expectedEtagForResume, resumeStart, parent)
    , _encryptedInfo(encryptedInfo)
{
}

GETEncryptedFileJob::~GETEncryptedFileJob() = default;

qint64 GETEncryptedFileJob::writeToDevice(const QByteArray &data)
{
    if (!_decryptor) {
        _decryptor = QSharedPointer<EncryptionHelper::StreamingDecryptor>::create(
            _encryptedInfo.encryptionKey, _encryptedInfo.initializationVector, quint64(contentLength()));
    }
    if (!_decryptor->isInitialized()) {
        return -1;
    }

    const qint64 bytesRemaining = contentLength() - _processedSoFar - data.length();
    if (!_pendingBytes.isEmpty() || (bytesRemaining != 0 && bytesRemaining < e2eTagSize)) {
        // Hold the end back so that the tag reaches the decryptor in one piece;
        // the piece that completes the stream joins what was held back.
        _pendingBytes.append(data);
        _processedSoFar += data.length();
        if (_processedSoFar != contentLength()) {
            return data.length();
        }
        const QByteArray decrypted = _decryptor->chunkDecryption(_pendingBytes.constData(), quint64(_pendingBytes.size()));
        if (decrypted.isEmpty()) {
            qCCritical(lcGetJob) << "Decryption failed!";
            return -1;
        }
        if (_device->write(decrypted) != decrypted.size()) {
            return -1;
        }
        _pendingBytes.clear();
        return data.length();
    }

    const QByteArray decrypted = _decryptor->chunkDecryption(data.constData(), quint64(data.size()));
    if (decrypted.isEmpty()) {
        qCCritical(lcGetJob) << "Decryption failed!";
        return -1;
    }
    if (_device->write(decrypted) != decrypted.size()) {
        return -1;
    }
    _processedSoFar += data.length();
    return data.length();
}

// ---- PropagateDownloadFile ----

namespace {
    bool isChecksumCollisionSafe(const QByteArray &header)
    {
        return header.startsWith("SHA") || header.startsWith("MD5:");
    }
}

FileSystem::SeenFileRemoval removeDehydratedPlaceholderAsSeen(
    Vfs &vfs, const QString &placeholder, const std::function<void()> &beforeRemoval)
{
    // Seen before its content is read: whatever is saved there after that read shows
    // as another file once it has been moved aside.
    const auto seen = FileSystem::seeFile(placeholder);
    if (!seen || !vfs.isDehydratedPlaceholder(placeholder)) {
        if (!FileSystem::fileExists(placeholder))
            return FileSystem::SeenFileRemoval::Gone;
        qCWarning(lcPropagateDownload) << "Keeping the placeholder file, it is not a placeholder any more" << placeholder;
        return FileSystem::SeenFileRemoval::PutBack;
    }
    if (beforeRemoval)
        beforeRemoval();
    const QString keptAt = replacedFileBackupName(createDownloadTmpFileName(placeholder));
    QString error;
    const auto stillSeen = [&](const QString &at) { return FileSystem::isStillSeenFile(at, *seen); };
    const auto removal = FileSystem::removeFileAsSeen(placeholder, keptAt, stillSeen, &error);
    switch (removal) {
    case FileSystem::SeenFileRemoval::Removed:
    case FileSystem::SeenFileRemoval::Gone:
        break;
    case FileSystem::SeenFileRemoval::Failed:
        qCWarning(lcPropagateDownload) << "Could not remove the placeholder file" << placeholder << error;
        break;
    case FileSystem::SeenFileRemoval::PutBack:
        qCWarning(lcPropagateDownload) << "Keeping the placeholder file, it changed since it was looked at" << placeholder;
        break;
    case FileSystem::SeenFileRemoval::KeptAside:
        // Something else was saved at the name too: both stay, this one hidden but whole.
        qCWarning(lcPropagateDownload) << "The placeholder file changed since it was looked at and stays at" << keptAt;
        break;
    }
    return removal;
}

PropagateDownloadFile::PropagateDownloadFile(FerrowPropagator *propagator, const SyncFileItemPtr &item)
    : PropagateItemJob(propagator, item)
{
}

qint64 PropagateDownloadFile::committedDiskSpace() const
{
    if (_state == Running) {
        return qBound(qint64(0), _item->_size - _resumeStart - _downloadProgress, _item->_size);
    }
    return 0;
}

Vfs::Mode PropagateDownloadFile::vfsMode() const
{
    const auto vfs = propagator()->syncOptions()._vfs;
    return vfs ? vfs->mode() : Vfs::Off;
}

const QByteArray &PropagateDownloadFile::contentChecksumType()
{
    if (!_contentChecksumType)
        _contentChecksumType = propagator()->account()->capabilities().preferredUploadChecksumType();
    return *_contentChecksumType;
}

bool isAcceptableDirectDownloadUrl(const QString &url, const QUrl &accountUrl)
{
    // Parsed as the address it is, never as user input: a bare path or a
    // file:// address would open a local file (or block on a named pipe).
    const QUrl parsed(url, QUrl::StrictMode);
    const QString scheme = parsed.scheme();
    if (!parsed.isValid() || (scheme != QLatin1String("http") && scheme != QLatin1String("https")) || parsed.host().isEmpty()) {
        return false;
    }
    const auto defaultPort = [](const QUrl &u) { return u.port(u.scheme() == QLatin1String("https") ? 443 : 80); };
    return scheme == accountUrl.scheme() && parsed.host(QUrl::FullyDecoded).compare(accountUrl.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0
        && defaultPort(parsed) == defaultPort(accountUrl);
}

void PropagateDownloadFile::start()
{
    const auto p = propagator();
    if (p->_abortPending) {
        return;
    }
    if (!_item->details()._directDownloadUrl.isEmpty() && !isAcceptableDirectDownloadUrl(_item->details()._directDownloadUrl, p->account()->url())) {
        qCWarning(lcPropagateDownload) << "Refusing the download address" << _item->details()._directDownloadUrl << "of" << _item->_file;
        done(SyncFileItem::NormalError,
            tr("The server named a download address outside this account's server (%1); the file was not downloaded.")
                .arg(_item->details()._directDownloadUrl),
            ErrorCategory::GenericError);
        return;
    }
    // A name the folder's file system cannot take is refused before anything
    // is downloaded: no temporary file is made, none is recorded.
    if (const QString tooLong = nameTooLongError(FileSystem::lastComponent(_item->_file), maximumNameBytes(p->localPath()));
        !tooLong.isEmpty()) {
        done(SyncFileItem::NormalError, tooLong, ErrorCategory::GenericError);
        return;
    }
    _isEncrypted = false;
    qCDebug(lcPropagateDownload) << _item->_file << p->_activeJobList.count();

    const int slashPosition = _item->_file.lastIndexOf(QLatin1Char('/'));
    const QString parentPath = slashPosition >= 0 ? _item->_file.left(slashPosition) : QString();
    // The parent's record matters only where folders can be encrypted.
    const bool encryptionAvailable = p->account()->capabilities().clientSideEncryptionAvailable();
    SyncJournalFileRecord parentRec;
    if (encryptionAvailable && !p->_syncJournal->getFileRecord(parentPath, &parentRec)) {
        qCWarning(lcPropagateDownload) << "Could not get file from local DB" << parentPath;
        done(SyncFileItem::NormalError, tr("Could not get file %1 from local DB").arg(parentPath), ErrorCategory::GenericError);
        return;
    }

    if (encryptionAvailable && parentRec.isValid() && parentRec.isE2eEncrypted()) {
        // The object is fetched under its encrypted name and decrypted with the
        // key of its folder's metadata; the encrypted bytes never become the file.
        delete _downloadEncryptedHelper;
        _downloadEncryptedHelper = new PropagateDownloadEncrypted(p, parentPath, _item, this);
        connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::fileMetadataFound, this, [this] {
            _isEncrypted = true;
            startAfterIsEncryptedIsChecked();
        });
        connect(_downloadEncryptedHelper, &PropagateDownloadEncrypted::failed, this, [this] {
            const QString reason = _downloadEncryptedHelper->errorString();
            done(SyncFileItem::NormalError,
                !reason.isEmpty() ? reason
                                  : tr("File %1 cannot be downloaded because encryption information is missing.")
                                        .arg(QDir::toNativeSeparators(_item->_file)),
                ErrorCategory::GenericError);
        });
        _downloadEncryptedHelper->start();
        return;
    }
    startAfterIsEncryptedIsChecked();
}

void PropagateDownloadFile::startAfterIsEncryptedIsChecked()
{
    const auto p = propagator();
    _stopwatch.start();
    const auto vfs = p->syncOptions()._vfs;

    if (_item->_type == ItemTypeVirtualFileDehydration) {
        const QString fsPath = p->fullLocalPath(_item->_file);
        makeParentFolderModifiable(fsPath);
        if (!FileSystem::verifyFileUnchanged(fsPath, _item->_previousSize, _item->_previousModtime)) {
            p->_followUpSyncNeeded = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::GenericError);
            return;
        }
        qCDebug(lcPropagateDownload) << "dehydrating file" << _item->_file;
        if (!vfs) {
            done(SyncFileItem::NormalError, tr("Virtual files are not enabled for this folder"), ErrorCategory::GenericError);
            return;
        }
        if (FileSystem::isLnkFile(fsPath)) {
            const auto r = vfs->convertToPlaceholder(fsPath, *_item, QString(), Vfs::AllMetadata);
            if (!r) {
                qCCritical(lcPropagateDownload) << "error when converting a shortcut file to placeholder" << r.error();
            }
        }
        const auto r = vfs->dehydratePlaceholder(*_item);
        if (!r) {
            done(SyncFileItem::NormalError, r.error(), ErrorCategory::GenericError);
            return;
        }
        // The file's record goes: under its journal path, and under its name here where a
        // folder above it was moved in this run (the move took its records along before).
        for (const QString &recordPath : {_item->_journalPath, _item->_file}) {
            if (!p->_syncJournal->deleteFileRecord(recordPath)) {
                qCWarning(lcPropagateDownload) << "could not delete file from local DB" << recordPath;
                done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(recordPath),
                    ErrorCategory::GenericError);
                return;
            }
        }
        updateMetadata(false);
        if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::Write)) {
            FileSystem::setFileReadOnly(fsPath, true);
        }
        return;
    }

    if ((!vfs || vfs->mode() == Vfs::Off) && _item->_type == ItemTypeVirtualFile) {
        qCWarning(lcPropagateDownload) << "ignored virtual file type of" << _item->_file;
        _item->_type = ItemTypeFile;
    }
    if (_item->_type == ItemTypeVirtualFile && !p->localFileNameClash(_item->_file)) {
        qCDebug(lcPropagateDownload) << "creating virtual file" << _item->_file;
        makeParentFolderModifiable(p->fullLocalPath(_item->_file));
        const auto r = vfs->createPlaceholder(*_item);
        if (!r) {
            done(SyncFileItem::NormalError, r.error(), ErrorCategory::GenericError);
            return;
        }
        // A file the journal knew in full comes back as a placeholder (its pin asks for that
        // now): the record of the file in full goes, the placeholder's replaces it.
        if (vfs->mode() == Vfs::WithSuffix && _item->_journalPath + vfs->fileSuffix() == _item->_file
            && !p->_syncJournal->deleteFileRecord(_item->_journalPath)) {
            done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(_item->_journalPath),
                ErrorCategory::GenericError);
            return;
        }
        updateMetadata(false);
        if (!_item->_remotePerm.isNull() && !_item->_remotePerm.hasPermission(RemotePermissions::Write)) {
            FileSystem::setFileReadOnly(p->fullLocalPath(_item->_file), true);
        }
        return;
    }

    if (_deleteExisting) {
        const QString existing = p->fullLocalPath(_item->_file);
        if (QFileInfo(existing).isDir()) {
            const bool empty = QDir(existing).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System).isEmpty();
            if (!(empty && QDir().rmdir(existing))) {
                QString error;
                if (!p->createConflict(_item, _associatedComposite, &error)) {
                    done(SyncFileItem::NormalError, error, ErrorCategory::GenericError);
                }
            }
            if (_state == Finished) {
                return;
            }
        }
    }

    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
    }

    if (_item->_instruction == LODIX_INSTRUCTION_CONFLICT && _item->_size == _item->_previousSize && !_item->_checksumHeader.isEmpty()
        && (isChecksumCollisionSafe(_item->_checksumHeader) || _item->_modtime == _item->_previousModtime)) {
        qCDebug(lcPropagateDownload) << _item->_file << "may not need download, computing checksum";
        auto *computeChecksum = new ComputeChecksum(this);
        computeChecksum->setChecksumType(parseChecksumHeaderType(_item->_checksumHeader));
        connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::conflictChecksumComputed);
        connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
        p->_activeJobList.append(this);
        computeChecksum->start(p->fullLocalPath(_item->_file));
        return;
    }
    startDownload();
}

bool downloadMadeReadOnly(const SyncFileItem &item, const QString &davUser, bool ownTokenLockWrites)
{
    if (item._locked == SyncFileItemEnums::LockStatus::LockedItem) {
        const auto ownerType = item.details()._lockOwnerType;
        const bool ownLock = item.details()._lockOwnerId == davUser
            && (ownerType == SyncFileItemEnums::LockOwnerType::UserLock
                || (ownTokenLockWrites && ownerType == SyncFileItemEnums::LockOwnerType::TokenLock));
        if (!ownLock)
            return true;
    }
    return !item._remotePerm.isNull() && !item._remotePerm.hasPermission(RemotePermissions::Write);
}

void PropagateDownloadFile::conflictChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    const auto p = propagator();
    p->_activeJobList.removeOne(this);
    if (makeChecksumHeader(checksumType, checksum) != _item->_checksumHeader) {
        qCDebug(lcPropagateDownload) << _item->_file << "checksums differ, downloading";
        startDownload();
        return;
    }
    qCDebug(lcPropagateDownload) << _item->_file << "remote and local checksum match";
    // A download an earlier run kept for the file is of no use now (its note goes below).
    const SyncJournalDb::DownloadInfo kept = p->_syncJournal->getDownloadInfo(_item->_file);
    if (kept._valid) {
        FileSystem::remove(p->fullLocalPath(kept._tmpfile));
    }

    // The local file has the server's content: only its time and the journal change.
    const QString fn = p->fullLocalPath(_item->_file);
    const QString invalidTime = tr("File %1 has invalid modified time reported by server. Do not save it.")
                                    .arg(QDir::toNativeSeparators(_item->_file));
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
        done(SyncFileItem::NormalError, invalidTime, ErrorCategory::GenericError);
        return;
    }
    if (_item->_modtime != _item->_previousModtime) {
        qCDebug(lcPropagateDownload) << "setModTime" << fn << _item->_modtime;
        FileSystem::setModTime(fn, _item->_modtime);
        emit p->touchedFile(fn);
    }
    _item->_modtime = FileSystem::getModTime(fn);
    if (_item->_modtime <= 0) {
        qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
        done(SyncFileItem::NormalError, invalidTime, ErrorCategory::GenericError);
        return;
    }
    // Found the same as the server's, it stays in full as a new file uploaded from here does
    // (the next run would otherwise make it a placeholder).
    p->keepFileInFull(_item->_file);
    updateMetadata(false);
}

void PropagateDownloadFile::startDownload()
{
    const auto p = propagator();
    if (p->_abortPending) {
        return;
    }

    const bool clash = p->localFileNameClash(_item->_file);
    if (clash && _item->_type != ItemTypeVirtualFile) {
        _item->_instruction = LODIX_INSTRUCTION_CASE_CLASH_CONFLICT;
        qCInfo(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->_file;
    } else if (clash && _item->_type == ItemTypeVirtualFile) {
        _item->_instruction = LODIX_INSTRUCTION_CASE_CLASH_CONFLICT;
        _item->_type = ItemTypeVirtualFileDownload;
        qCInfo(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->_file;
        qCInfo(lcPropagateDownload) << "setting type to" << _item->_type << _item->_file;
        const auto vfs = p->syncOptions()._vfs;
        if (vfs && vfs->mode() == Vfs::WithSuffix && _item->_file.endsWith(vfs->fileSuffix())) {
            _item->_file.chop(vfs->fileSuffix().size());
        }
    }

    p->reportProgress(*_item, 0);
    _tmpModtimeSet = 0;
    _tmpModtimeKept = 0;
    _tmpSizeKept = -1;
    _tmpMadeReadOnly.reset();

    QString tmpFileName;
    QByteArray expectedEtagForResume;
    // Whether the journal may hold a note for this file (after the look-up below).
    bool keptNote = false;
    const SyncJournalDb::DownloadInfo progressInfo = p->_syncJournal->getDownloadInfo(_item->_file);
    if (progressInfo._valid) {
        if (progressInfo._etag == _item->_etag) {
            tmpFileName = progressInfo._tmpfile;
            expectedEtagForResume = progressInfo._etag;
            keptNote = true;
        } else {
            // The partial data belongs to an older version of the file.
            FileSystem::remove(p->fullLocalPath(progressInfo._tmpfile));
            p->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        }
    }
    // A new name has nothing to resume: no note names it, so whatever an
    // interrupted run left under it holds bytes of unknown origin. The file
    // is created anew, and only the kept note's file is looked at.
    const bool newName = tmpFileName.isEmpty();
    if (newName) {
        tmpFileName = createDownloadTmpFileName(_item->_file);
    }
    _tmpFile.setFileName(p->fullLocalPath(tmpFileName));

    // One look at a kept file for both its presence and its size.
    bool tmpExists = false;
    _resumeStart = 0;
    if (!newName) {
        const QFileInfo tmpInfo(_tmpFile.fileName());
        tmpExists = tmpInfo.exists();
        _resumeStart = tmpExists ? tmpInfo.size() : 0;
    }
    if (_resumeStart > 0 && _resumeStart == _item->_size) {
        qCInfo(lcPropagateDownload) << "File is already complete, no need to download";
        if (_isEncrypted) {
            // What an interrupted run kept of an encrypted file is its ciphertext: it becomes
            // the file only once decrypted and authenticated with the folder's current key.
            contentChecksumComputed(QByteArray(), QByteArray());
            return;
        }
        downloadFinished();
        return;
    }

    if (tmpExists) {
        FileSystem::setFileReadOnly(_tmpFile.fileName(), false);
    }
    // A read-only folder is made writable only when it refuses the file:
    // reading a folder's access list costs several file-system calls, and
    // this runs for every download. Nothing to resume from (most downloads):
    // the file is opened for writing from its start, which spares the size
    // look-ups of a seek to its end.
    const QIODevice::OpenMode tmpMode = (_resumeStart > 0 ? QIODevice::Append : QIODevice::WriteOnly) | QIODevice::Unbuffered
        | (newName ? QIODevice::NewOnly : QIODevice::OpenMode());
    const auto openTmpFile = [this, tmpMode]() { return _tmpFile.open(tmpMode); };
    bool opened = openTmpFile();
    // A new name already taken (a file left by an interrupted run, or another
    // download's whose long name starts alike): another name is drawn; the
    // entry there is neither resumed nor overwritten.
    for (int attempt = 1; !opened && newName && attempt < maxNewTemporaryNameAttempts && QFileInfo::exists(_tmpFile.fileName()); ++attempt) {
        tmpFileName = createDownloadTmpFileName(_item->_file);
        _tmpFile.setFileName(p->fullLocalPath(tmpFileName));
        opened = openTmpFile();
    }
    if (!opened && !(makeParentFolderModifiable(_tmpFile.fileName()) && openTmpFile())) {
        qCWarning(lcPropagateDownload) << "could not open temporary file" << _tmpFile.fileName();
        done(SyncFileItem::NormalError, _tmpFile.errorString(), ErrorCategory::GenericError);
        return;
    }
    // The folder watcher's reports of the file being written are this job's own.
    emit p->touchedFile(_tmpFile.fileName());
    // The temporary file's leading dot hides it here: the hidden attribute is
    // set only where the name alone does not, and shown again after the rename
    // only where it may have been set (by this job, or on a file kept from before).
    const bool nameHides = FileSystem::nameHidesEntry(_tmpFile.fileName());
    if (!nameHides) {
        FileSystem::setFileHidden(_tmpFile.fileName(), true);
    }
    _tmpMayBeMarkedHidden = !nameHides || tmpExists;

    const auto diskSpaceResult = p->diskSpaceFor(qMax<qint64>(0, _item->_size - _resumeStart));
    if (diskSpaceResult != FerrowPropagator::SpaceSufficient) {
        if (_resumeStart == 0) {
            _tmpFile.close();
            _tmpFile.remove();
        }
        if (diskSpaceResult == FerrowPropagator::SpaceBelowLimit) {
            done(SyncFileItem::DetailError, tr("The download would reduce free local disk space below the limit"),
                ErrorCategory::GenericError);
            emit p->insufficientLocalStorage();
        } else {
            done(SyncFileItem::FatalError,
                tr("Free space on disk is less than %1").arg(Utility::octetsToString(FerrowPropagator::criticalFreeSpaceLimitBytes())),
                ErrorCategory::GenericError);
        }
        return;
    }

    {
        SyncJournalDb::DownloadInfo pi;
        pi._etag = _item->_etag;
        pi._tmpfile = tmpFileName;
        pi._valid = true;
        _downloadErrorCount = pi._errorCount;
        // What a large download can resume from is kept at once; a small one
        // would start over anyway. A new small download's note is written
        // only when a commit comes while it runs: most end before, and their
        // note would be written and removed in the same transaction.
        if (isLikelyFinishedQuickly() && !keptNote) {
            p->_syncJournal->setDownloadInfoUntilCommit(_item->_file, pi);
            p->_syncJournal->commitBatched(QStringLiteral("download file start"));
        } else {
            p->_syncJournal->setDownloadInfo(_item->_file, pi);
            if (isLikelyFinishedQuickly())
                p->_syncJournal->commitBatched(QStringLiteral("download file start"));
            else
                p->_syncJournal->commit(QStringLiteral("download file start"));
        }
    }

    QMap<QByteArray, QByteArray> headers;
    _directDownload = !_item->details()._directDownloadUrl.isEmpty();
    if (!_directDownload) {
        const QString path = p->fullRemotePath(_isEncrypted ? _item->details()._e2eMangledName : _item->_file);
        _job = new GETFileJob(p->account(), path, &_tmpFile, headers, expectedEtagForResume, _resumeStart, this);
    } else {
        qCInfo(lcPropagateDownload) << "directDownloadUrl given for " << _item->_file << _item->details()._directDownloadUrl;
        if (!_item->details()._directDownloadCookies.isEmpty()) {
            headers["Cookie"] = _item->details()._directDownloadCookies.toUtf8();
        }
        // start() checked the address: http or https on the account's origin.
        _job = new GETFileJob(p->account(), QUrl(_item->details()._directDownloadUrl, QUrl::StrictMode), &_tmpFile, headers,
            expectedEtagForResume, _resumeStart, this);
    }
    if (_item->_size >= 0) {
        _job->setDecompressionThresholdBase(_item->_size);
        // An encrypted file travels with its authentication tag.
        _job->setAnnouncedSize(Utility::saturatingAdd(_item->_size, _isEncrypted ? e2eTagSize : 0));
    }
    switch (ManagedTransferController::instance()->priority(p->localPath(), _item->_file)) {
    case ManagedTransferController::Priority::High:
        _job->setManagedPriority(QNetworkRequest::HighPriority);
        break;
    case ManagedTransferController::Priority::Normal:
        _job->setManagedPriority(QNetworkRequest::NormalPriority);
        break;
    }
    if (!_isEncrypted) {
        // The checksums are computed while the body is written: no second pass over the file.
        _job->setBodyChecksums(_directDownload ? parseChecksumHeaderType(_item->_checksumHeader) : QByteArray(),
            contentChecksumType());
    }
    _job->setBandwidthManager(p->_bandwidth);
    connect(_job.data(), &GETFileJob::finishedSignal, this, &PropagateDownloadFile::slotGetFinished);
    connect(_job.data(), &GETFileJob::downloadProgress, this, &PropagateDownloadFile::slotDownloadProgress);
    p->_activeJobList.append(this);
    _job->start();
}

void PropagateDownloadFile::slotDownloadProgress(qint64 received, qint64)
{
    if (!_job) {
        return;
    }
    _downloadProgress = received;
    const auto p = propagator();
    p->reportTransferProgress(*_item, _resumeStart + received, 1, 1, qMax<qint64>(0, _item->_size - _resumeStart),
        received * 1000 / qMax<qint64>(_stopwatch.elapsed(), 1), _downloadErrorCount,
        _resumeStart > 0 ? 1 : 0);
}

void PropagateDownloadFile::retryWithoutDirectDownload(const QString &reason)
{
    qCInfo(lcPropagateDownload) << "Direct download of" << _item->details()._directDownloadUrl << reason << "Retrying through ferrow.";
    _item->setDetail(&SyncFileItem::Details::_directDownloadUrl, QString());
    _directDownload = false;
    start();
}

void PropagateDownloadFile::slotGetFinished()
{
    const auto p = propagator();
    p->_activeJobList.removeOne(this);
    GETFileJob *job = _job;
    SOFT_ASSERT(job);
    if (!job) {
        done(SyncFileItem::NormalError, tr("The download ended unexpectedly"), ErrorCategory::GenericError);
        return;
    }
    QNetworkReply *reply = job->reply();
    _item->_httpErrorCode = quint16(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt());
    _item->setRequestId(job->requestId());

    const QNetworkReply::NetworkError err = reply->error();
    // Qt can fail a request still waiting for a connection with the "connection
    // closed" of another connection. Nothing was answered: send it once more.
    if (err == QNetworkReply::RemoteHostClosedError && _item->_httpErrorCode == 0 && !_resentAfterClosedConnection
        && !_tmpFile.fileName().isEmpty() && _tmpFile.size() <= job->resumeStart()) {
        qCInfo(lcPropagateDownload) << "The connection closed before any answer for" << _item->_file << "- sending again";
        _resentAfterClosedConnection = true;
        _tmpFile.close();
        start();
        return;
    }
    if (err != QNetworkReply::NoError) {
        const bool badRangeHeader = job->resumeStart() > 0 && _item->_httpErrorCode == 416;
        if (badRangeHeader) {
            qCWarning(lcPropagateDownload) << "server replied 416 to our range request, trying again without";
            p->_followUpSyncNeeded = true;
        }
        const bool fileNotFound = _item->_httpErrorCode == 404;
        if (fileNotFound) {
            qCWarning(lcPropagateDownload) << "server replied 404, assuming file was deleted";
        }
        if (_item->_httpErrorCode == 423) {
            qCWarning(lcPropagateDownload) << "server replied 423, file is Locked";
        }

        // Bytes beyond what the server announced are no part to resume from.
        if ((_tmpFile.exists() && _tmpFile.size() == 0) || badRangeHeader || fileNotFound || job->bodyTooLong()) {
            _tmpFile.close();
            FileSystem::remove(_tmpFile.fileName());
            p->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        }

        if (!_item->details()._directDownloadUrl.isEmpty() && err != QNetworkReply::OperationCanceledError) {
            _tmpFile.close();
            retryWithoutDirectDownload(QStringLiteral("failed."));
            return;
        }

        if (err == QNetworkReply::OperationCanceledError && reply->property("ferrow-custom-soft-error-string").isValid()) {
            job->setErrorString(reply->property("ferrow-custom-soft-error-string").toString());
            job->setErrorStatus(SyncFileItem::SoftError);
        } else if (badRangeHeader) {
            job->setErrorStatus(SyncFileItem::SoftError);
        } else if (fileNotFound) {
            job->setErrorString(tr("File was deleted from server"));
            job->setErrorStatus(SyncFileItem::SoftError);
            p->_syncJournal->schedulePathForRemoteDiscovery(_item->_file);
        }

        QByteArray errorBody;
        QString errorString = _item->_httpErrorCode >= 400 ? job->errorStringParsingBody(&errorBody) : job->errorString();
        if (_item->_httpErrorCode >= 400 && errorString.isEmpty()) {
            errorString = job->errorString();
        }
        SyncFileItem::Status status = job->errorStatus();
        if (status == SyncFileItem::NoStatus) {
            status = classifyNetworkError(err, _item->_httpErrorCode, &p->_followUpSyncNeeded, errorBody);
        }
        _tmpFile.close();
        done(status, errorString, errorCategoryFromNetworkError(err));
        return;
    }

    // A redirect the job did not follow (a loop, another host, https to
    // http) leaves no file: its own reason says why.
    if (!job->refusalReason().isEmpty() || (_item->_httpErrorCode >= 300 && _item->_httpErrorCode < 400)) {
        _tmpFile.close();
        if (_tmpFile.size() == 0) {
            FileSystem::remove(_tmpFile.fileName());
        }
        done(SyncFileItem::NormalError, job->errorString(), ErrorCategory::GenericError);
        return;
    }

    _item->setResponseTimestamp(job->responseTimestamp());
    // The version listed, whose size the item carries.
    const QByteArray listedEtag = _item->_etag;
    if (!job->etag().isEmpty()) {
        // The etag is empty for direct downloads.
        _item->_etag = parseEtag(job->etag().constData());
    }
    if (job->lastModified()) {
        // Only the server can say when its version was made.
        _item->_modtime = job->lastModified();
        if (_item->_modtime <= 0) {
            qCWarning(lcPropagateDownload) << "invalid modified time" << _item->_file << _item->_modtime;
        }
    }

    // Asked once, through the open file (each call asks the file system
    // again): with the times when they are set here.
    qint64 tmpFileSize = -1;
    // The server's time goes on the file through its descriptor while it is
    // still open (no look-up of its path), and what the file system kept is
    // read back the same way. An encrypted file is rewritten when decrypted:
    // it gets its time at the end.
    _tmpModtimeSet = 0;
    _tmpModtimeKept = 0;
    _tmpSizeKept = -1;
    if (!_isEncrypted && _item->_modtime > 0 && _tmpFile.isOpen()) {
        const KeptTimes kept = setOpenFileTimes(_tmpFile, time_t(_item->_modtime));
        if (kept.modtime > 0) {
            _tmpModtimeSet = _item->_modtime;
            _tmpModtimeKept = kept.modtime;
            _tmpSizeKept = kept.size;
            _tmpOwnerWritableKept = kept.ownerWritable;
            tmpFileSize = kept.size;
        }
    }
    if (tmpFileSize < 0)
        tmpFileSize = _tmpFile.size();
    _tmpFile.close();

    bool hasSizeHeader = false;
    qint64 bodySize = reply->rawHeader("Content-Length").toLongLong(&hasSizeHeader);
    if (!hasSizeHeader) {
        bodySize = 0;
    }
    const QByteArray encoding = reply->rawHeader("content-encoding").toLower();
    const bool compressedHttp2 = (encoding == "gzip" || encoding == "deflate")
        && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool();
    if (!compressedHttp2) {
        if (hasSizeHeader && tmpFileSize > 0 && bodySize == 0) {
            FileSystem::remove(_tmpFile.fileName());
            done(SyncFileItem::SoftError, tr("Broken webserver returning empty content length for non-empty file on resume"),
                ErrorCategory::GenericError);
            return;
        }
        if (bodySize > 0 && bodySize != tmpFileSize - job->resumeStart()) {
            qCDebug(lcPropagateDownload) << bodySize << tmpFileSize << job->resumeStart();
            p->_followUpSyncNeeded = true;
            done(SyncFileItem::SoftError, tr("The file could not be downloaded completely."), ErrorCategory::GenericError);
            return;
        }
    }

    // The version listed, complete by its own length, yet shorter than the
    // listing said: not the file, and nothing to resume from.
    const bool plainBody = encoding.isEmpty() || encoding == "identity";
    if (plainBody && !_isEncrypted && tmpFileSize > 0 && tmpFileSize < _item->_size && !job->etag().isEmpty()
        && _item->_etag == listedEtag) {
        FileSystem::remove(_tmpFile.fileName());
        p->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        p->_followUpSyncNeeded = true;
        done(SyncFileItem::SoftError,
            tr("The server sent %1 of this file, less than the %2 it announced; the download was discarded and the next sync tries again.")
                .arg(Utility::octetsToString(tmpFileSize), Utility::octetsToString(_item->_size)),
            ErrorCategory::GenericError);
        return;
    }

    if (tmpFileSize == 0 && _item->_size > 0) {
        FileSystem::remove(_tmpFile.fileName());
        done(SyncFileItem::NormalError,
            tr("The downloaded file is empty, but the server said it should have been %1.").arg(Utility::octetsToString(_item->_size)),
            ErrorCategory::GenericError);
        return;
    }

    if (!_directDownload && reply->rawHeader("FR-Conflict") == "1") {
        _conflictRecord.path = _item->_file.toUtf8();
        _conflictRecord.basePath = reply->rawHeader("FR-ConflictInitialBasePath");
        _conflictRecord.baseFileId = reply->rawHeader("FR-ConflictBaseFileId");
        _conflictRecord.baseEtag = reply->rawHeader("FR-ConflictBaseEtag");
        const QByteArray mtimeHeader = reply->rawHeader("FR-ConflictBaseMtime");
        if (!mtimeHeader.isEmpty()) {
            _conflictRecord.baseModtime = mtimeHeader.toLongLong();
        }
    }

    QByteArray checksumHeader;
    if (_directDownload) {
        // Bytes from another host count only when they match what the
        // account's own server reported for the file.
        checksumHeader = _item->_checksumHeader;
        if (checksumHeader.isEmpty()) {
            FileSystem::remove(_tmpFile.fileName());
            p->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            retryWithoutDirectDownload(QStringLiteral("cannot be verified: no checksum is known."));
            return;
        }
    } else {
        checksumHeader = transmissionChecksumHeaderFromReply(reply);
    }

    // What the job hashed while writing counts only when it covers the whole file.
    const bool streamed = job->resumeStart() == 0 && job->bodyChecksumBytes() == tmpFileSize;
    const QByteArray contentType = contentChecksumType();
    _streamedContentChecksum = streamed ? job->bodyChecksum(contentType) : QByteArray();
    _streamedContentChecksumType = _streamedContentChecksum.isNull() ? QByteArray() : contentType;
    const QByteArray streamedChecksum = streamed ? job->bodyChecksum(parseChecksumHeaderType(checksumHeader)) : QByteArray();

    // What was hashed while writing and matches needs no validator object
    // (the usual small download); a mismatch goes the usual way for its report.
    if (!streamedChecksum.isNull()) {
        if (checksumHeader.isEmpty()) {
            transmissionChecksumValidated(QByteArray(), QByteArray());
            return;
        }
        QByteArray expectedType;
        QByteArray expectedChecksum;
        if (parseChecksumHeader(checksumHeader, &expectedType, &expectedChecksum) && streamedChecksum == expectedChecksum) {
            transmissionChecksumValidated(expectedType, streamedChecksum);
            return;
        }
    }

    auto *validator = new ValidateChecksumHeader(this);
    connect(validator, &ValidateChecksumHeader::validated, this, &PropagateDownloadFile::transmissionChecksumValidated);
    connect(validator, &ValidateChecksumHeader::validationFailed, this,
        [this](const QString &errMsg, const QByteArray &type, const QByteArray &checksum, ValidateChecksumHeader::FailureReason reason) {
            slotChecksumFail(errMsg, type, checksum, int(reason));
        });
    connect(validator, &ValidateChecksumHeader::validated, validator, &QObject::deleteLater);
    connect(validator, &ValidateChecksumHeader::validationFailed, validator, &QObject::deleteLater);
    if (!streamedChecksum.isNull()) {
        validator->startWithChecksum(checksumHeader, streamedChecksum);
    } else {
        validator->start(_tmpFile.fileName(), checksumHeader);
    }
}

void PropagateDownloadFile::slotChecksumFail(const QString &errMsg, const QByteArray &calculatedChecksumType,
    const QByteArray &calculatedChecksum, int reason)
{
    const auto p = propagator();
    if (_directDownload) {
        // Never keep bytes of another host that do not match.
        FileSystem::remove(_tmpFile.fileName());
        p->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
        retryWithoutDirectDownload(QStringLiteral("does not match the checksum: ") + errMsg);
        return;
    }
    if (reason == ValidateChecksumHeader::ChecksumMismatch && p->account()->isChecksumRecalculateRequestSupported()) {
        const QByteArray calculatedChecksumHeader(calculatedChecksumType + ':' + calculatedChecksum);
        const QString fullRemotePathForFile = p->fullRemotePath(_isEncrypted ? _item->details()._e2eMangledName : _item->_file);
        qCWarning(lcPropagateDownload) << "Checksum validation has failed for file:" << fullRemotePathForFile
                                       << " Requesting checksum recalculation on the server...";
        QNetworkRequest request;
        request.setRawHeader("X-Recalculate-Hash", calculatedChecksumType);
        auto *job = new SimpleFileJob(p->account(), fullRemotePathForFile, this);
        connect(job, &SimpleFileJob::finishedSignal, this, [this, calculatedChecksumHeader, errMsg](QNetworkReply *reply) {
            processChecksumRecalculate(reply, calculatedChecksumHeader, errMsg);
        });
        job->startRequest("PATCH", request);
        return;
    }
    checksumValidateFailedAbortDownload(errMsg);
}

void PropagateDownloadFile::processChecksumRecalculate(QNetworkReply *reply, const QByteArray &originalChecksumHeader,
    const QString &errorMessage)
{
    if (reply->error() != QNetworkReply::NoError) {
        qCCritical(lcPropagateDownload) << "Checksum recalculation has failed for file:" << reply->url()
                                        << " Recalculation request has finished with error:" << reply->errorString();
        checksumValidateFailedAbortDownload(errorMessage);
        return;
    }
    const QByteArray checksumHeaderFromReply = reply->rawHeader("FR-Checksum");
    const QList<QByteArray> parts = checksumHeaderFromReply.split(':');
    if (checksumHeaderFromReply != originalChecksumHeader || parts.size() < 2) {
        qCCritical(lcPropagateDownload) << "Checksum recalculation has failed for file:" << reply->url() << "FR-Checksum"
                                        << " received is:" << checksumHeaderFromReply;
        checksumValidateFailedAbortDownload(errorMessage);
        return;
    }
    transmissionChecksumValidated(parts.first(), parts.last());
}

void PropagateDownloadFile::checksumValidateFailedAbortDownload(const QString &errMsg)
{
    const auto p = propagator();
    FileSystem::remove(_tmpFile.fileName());
    p->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    p->_followUpSyncNeeded = true;
    done(SyncFileItem::SoftError, errMsg, ErrorCategory::GenericError);
}

void PropagateDownloadFile::transmissionChecksumValidated(const QByteArray &checksumType, const QByteArray &checksum)
{
    const QByteArray theContentChecksumType = contentChecksumType();
    if (theContentChecksumType.isEmpty() || checksumType == theContentChecksumType) {
        contentChecksumComputed(checksumType, checksum);
        return;
    }
    if (!_streamedContentChecksumType.isEmpty() && _streamedContentChecksumType == theContentChecksumType) {
        contentChecksumComputed(_streamedContentChecksumType, _streamedContentChecksum);
        return;
    }
    auto *computeChecksum = new ComputeChecksum(this);
    computeChecksum->setChecksumType(theContentChecksumType);
    connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::contentChecksumComputed);
    connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
    computeChecksum->start(_tmpFile.fileName());
}

void PropagateDownloadFile::contentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    const auto p = propagator();
    _item->_checksumHeader = makeChecksumHeader(checksumType, checksum);

    if (_isEncrypted) {
        if (!_downloadEncryptedHelper || !_downloadEncryptedHelper->decryptFile(_tmpFile)) {
            // Nothing of a failed decryption is kept: the next attempt starts over.
            if (_tmpFile.exists()) {
                FileSystem::remove(_tmpFile.fileName());
            }
            p->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
            done(SyncFileItem::NormalError,
                _downloadEncryptedHelper ? _downloadEncryptedHelper->errorString() : tr("The file could not be decrypted."),
                ErrorCategory::GenericError);
            return;
        }
        // What follows compares and stores the file in clear. Its record keeps the checksum
        // of the plain content (the server's is of the ciphertext): with it, a file this
        // client is to remove can be told unchanged by its content where its times cannot.
        _item->_checksumHeader.clear();
        _decryptedTmpFile = _tmpFile.fileName();
        if (const QByteArray plainType = contentChecksumType(); !plainType.isEmpty()) {
            auto *computeChecksum = new ComputeChecksum(this);
            computeChecksum->setChecksumType(plainType);
            connect(computeChecksum, &ComputeChecksum::done, this, [this](const QByteArray &type, const QByteArray &plain) {
                _item->_checksumHeader = makeChecksumHeader(type, plain);
                contentKnown(type);
            });
            connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
            computeChecksum->start(_tmpFile.fileName());
            return;
        }
    }
    contentKnown(checksumType);
}

void PropagateDownloadFile::contentKnown(const QByteArray &checksumType)
{
    const auto p = propagator();
    const QString localFile = p->fullLocalPath(_item->_file);
    const bool lookedAtLocalFile = _item->_instruction != LODIX_INSTRUCTION_CONFLICT;
    const bool localFileExists = lookedAtLocalFile && FileSystem::fileExists(localFile);
    // Only a plain file's local copy is looked at for the server's content: an encrypted
    // file is always written as it was decrypted.
    if (localFileExists && _item->_type == ItemTypeFile && !_isEncrypted) {
        SyncJournalFileRecord record;
        if (p->_syncJournal->getFileRecord(_item->_file, &record) && record.isValid() && record._modtime == _item->_modtime
            && record._etag != _item->_etag) {
            auto *computeChecksum = new ComputeChecksum(this);
            computeChecksum->setChecksumType(checksumType);
            connect(computeChecksum, &ComputeChecksum::done, this, &PropagateDownloadFile::localFileContentChecksumComputed);
            connect(computeChecksum, &ComputeChecksum::done, computeChecksum, &QObject::deleteLater);
            computeChecksum->start(localFile);
            return;
        }
    }
    // The finishing follows at once and takes this look at the local file.
    _localFileExists = lookedAtLocalFile ? int(localFileExists) : -1;
    finalizeDownload();
}

void PropagateDownloadFile::localFileContentChecksumComputed(const QByteArray &checksumType, const QByteArray &checksum)
{
    if (_item->_checksumHeader == makeChecksumHeader(checksumType, checksum)) {
        // The local file already has the server's content.
        FileSystem::remove(_tmpFile.fileName());
        updateMetadata(false);
        return;
    }
    finalizeDownload();
}

void PropagateDownloadFile::finalizeDownload()
{
    downloadFinished();
}

void PropagateDownloadFile::downloadFinished()
{
    const auto p = propagator();
    SOFT_ASSERT(!_tmpFile.isOpen());
    const int knownLocalFileExists = std::exchange(_localFileExists, -1);
    const QString fn = p->fullLocalPath(_item->_file);
    const auto invalidTime = [this] {
        return tr("File %1 has invalid modified time reported by server. Do not save it.").arg(QDir::toNativeSeparators(_item->_file));
    };

    if (_item->_modtime <= 0) {
        FileSystem::remove(_tmpFile.fileName());
        done(SyncFileItem::NormalError, invalidTime(), ErrorCategory::GenericError);
        return;
    }
    // What was read back through the open file still holds: the file has not
    // been written since (its times would differ).
    const bool keptStateHolds = _tmpModtimeSet > 0 && _tmpModtimeSet == _item->_modtime;
    if (keptStateHolds) {
        // Set while the file was open; the file has not been written since.
        _item->_modtime = _tmpModtimeKept;
    } else {
        qCDebug(lcPropagateDownload) << "setModTime" << _tmpFile.fileName() << _item->_modtime;
        FileSystem::setModTime(_tmpFile.fileName(), _item->_modtime);
        _item->_modtime = FileSystem::getModTime(_tmpFile.fileName());
    }
    if (_item->_modtime <= 0) {
        FileSystem::remove(_tmpFile.fileName());
        done(SyncFileItem::NormalError, invalidTime(), ErrorCategory::GenericError);
        return;
    }

    // A clash needs an entry under the file's name: where the look taken
    // just before found none, the name is not looked up again.
    if (knownLocalFileExists != 0 && p->localFileNameClash(_item->_file)) {
        _item->_instruction = LODIX_INSTRUCTION_CASE_CLASH_CONFLICT;
        qCInfo(lcPropagateDownload) << "setting instruction to" << _item->_instruction << _item->_file;
    }

    const auto vfs = p->syncOptions()._vfs;
    bool previousFileExists = (knownLocalFileExists >= 0 ? knownLocalFileExists == 1 : FileSystem::fileExists(fn))
        && _item->_instruction != LODIX_INSTRUCTION_CASE_CLASH_CONFLICT;
    if (previousFileExists && _item->_instruction == LODIX_INSTRUCTION_NEW) {
        // Nothing stood here when the file was found new on the server: what stands here now
        // was made since, even an empty file (its program may be about to write into it), and
        // is not replaced. The download waits, complete, in its hidden file; the next run sees both.
        p->_followUpSyncNeeded = true;
        done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::GenericError);
        return;
    }
    if (previousFileExists) {
        try {
            const auto existingPermissions = FileSystem::filePermissionsWin(fn);
            if (existingPermissions != FileSystem::filePermissionsWin(_tmpFile.fileName())) {
                FileSystem::setFilePermissionsWin(_tmpFile.fileName(), existingPermissions);
            }
        } catch (const std::exception &e) {
            qCWarning(lcPropagateDownload) << _item->_instruction << _item->_file << e.what();
        }
        if (vfs) {
            const auto r = vfs->convertToPlaceholder(_tmpFile.fileName(), *_item, fn, Vfs::AllMetadata);
            if (!r) {
                done(SyncFileItem::NormalError, r.error(), ErrorCategory::GenericError);
                return;
            }
        }
    }

    // (The weak form makes a file read only as the plain one does.)
    const bool tmpReadOnly = downloadMadeReadOnly(*_item, p->account()->davUser(), false);
    qCDebug(lcPropagateDownload) << "making the temporary file" << (tmpReadOnly ? "read only" : "read write") << _item->_file;
    // Made writable, a file its owner may write stays as it is: known from the
    // read-back unless the replaced file's permissions were copied onto it.
    if (tmpReadOnly || !(keptStateHolds && _tmpOwnerWritableKept && !previousFileExists))
        FileSystem::setFileReadOnlyWeak(_tmpFile.fileName(), tmpReadOnly);
    _tmpMadeReadOnly = tmpReadOnly;

    bool isConflict = (_item->_instruction == LODIX_INSTRUCTION_CONFLICT
                                && (QFileInfo(fn).isDir() || !FileSystem::fileEquals(fn, _tmpFile.fileName())))
        || _item->_instruction == LODIX_INSTRUCTION_CASE_CLASH_CONFLICT;

    if (isConflict) {
        if (_item->_instruction == LODIX_INSTRUCTION_CASE_CLASH_CONFLICT) {
            qCInfo(lcPropagateDownload) << "downloading case clashed file" << _item->_file;
            const auto caseClashResult = p->createCaseClashConflict(_item, _tmpFile.fileName());
            if (caseClashResult) {
                done(SyncFileItem::SoftError, *caseClashResult, ErrorCategory::GenericError);
            } else {
                done(SyncFileItem::FileNameClash,
                    tr("File %1 downloaded but it resulted in a local file name clash!").arg(QDir::toNativeSeparators(_item->_file)),
                    ErrorCategory::GenericError);
            }
            return;
        }
        QString error;
        if (!p->createConflict(_item, _associatedComposite, &error)) {
            done(SyncFileItem::SoftError, error, ErrorCategory::GenericError);
            return;
        }
        previousFileExists = false;
    }

    const bool checkUnchanged = previousFileExists && (vfsMode() == Vfs::WindowsCfApi || _item->_type != ItemTypeVirtualFileDownload);
    if (checkUnchanged) {
        // The local file must still be what discovery saw: a change made
        // since then would be overwritten.
        if (!FileSystem::verifyFileUnchanged(fn, _item->_previousSize, _item->_previousModtime)) {
            p->_followUpSyncNeeded = true;
            done(SyncFileItem::SoftError, tr("File has changed since discovery"), ErrorCategory::GenericError);
            return;
        }
    }

    QString error;
    emit p->touchedFile(fn);
    // A change saved after the look above would be lost with the file it went into: the
    // replaced file is kept aside and looked at again once nothing can write into it at its place.
    const QString replacedKeptAt = checkUnchanged ? replacedFileBackupName(_tmpFile.fileName()) : QString();
    FileSystem::ReplacedFile replaced = FileSystem::ReplacedFile::Gone;
    // Where no local file was found, none is replaced: a file saved there since
    // (after the checks above) is the user's and stays; the next run sees both.
    const auto target = previousFileExists ? FileSystem::RenameTarget::ReplaceExisting : FileSystem::RenameTarget::MustBeAbsent;
    const bool moved = checkUnchanged
        ? FileSystem::replaceKeepingReplaced(_tmpFile.fileName(), fn, replacedKeptAt, &error, &replaced, FileSystem::RenameFlush::CallerFlushesFolder)
        : FileSystem::uncheckedRenameReplace(_tmpFile.fileName(), fn, &error, FileSystem::RenameFlush::CallerFlushesFolder, target);
    if (!moved) {
        qCWarning(lcPropagateDownload) << QStringLiteral("Rename failed: %1 => %2").arg(_tmpFile.fileName(), fn);
        if (FileSystem::isFileLocked(fn, FileSystem::LockMode::SharedRead)) {
            emit p->seenLockedFile(fn);
        } else {
            p->_followUpSyncNeeded = true;
        }
        if (!previousFileExists && FileSystem::fileExists(fn)) {
            error = tr("File has changed since discovery");
        }
        done(SyncFileItem::SoftError, error, ErrorCategory::GenericError);
        return;
    }

    // The folder is written through with others before the journal records the file.
    // (The full path is the sync folder's own and a clean relative one: its folder is what precedes the last slash.)
    const qsizetype lastSlash = fn.lastIndexOf(QLatin1Char('/'));
    p->_folderFlushes.add(lastSlash > 0 ? fn.left(lastSlash) : QFileInfo(fn).absolutePath());
    if (replaced == FileSystem::ReplacedFile::KeptAtBackup) {
        bool keptAsConflict = false;
        if (!settleReplacedFile(replacedKeptAt, &keptAsConflict))
            return;
        isConflict = isConflict || keptAsConflict;
    }
    if (_tmpMayBeMarkedHidden) {
        FileSystem::setFileHidden(fn, false);
    }
    restoreParentFolderPermissions();
    // The move keeps the file as it was read back, unless a placeholder
    // conversion came in between; a shortcut's size is asked of the layer.
    const bool sizeKept = keptStateHolds && _tmpSizeKept >= 0 && (!vfs || vfs->mode() == Vfs::Off) && !FileSystem::isLnkFile(fn);
    _item->_size = sizeKept ? _tmpSizeKept : FileSystem::getSize(fn);

    if (_conflictRecord.isValid()) {
        p->_syncJournal->setConflictRecord(_conflictRecord);
    }

    if (vfs && vfs->mode() == Vfs::WithSuffix) {
        if (_item->_type == ItemTypeVirtualFileDownload) {
            const QString virtualFile = _item->_file + vfs->fileSuffix();
            const QString fsPath = p->fullLocalPath(virtualFile);
            qCDebug(lcPropagateDownload) << "Download of previous virtual file finished" << fsPath;
            // What was written into the placeholder is the user's and stays.
            const auto removal = removeDehydratedPlaceholderAsSeen(*vfs, fsPath, [&] { emit p->touchedFile(fsPath); });
            if (removal == FileSystem::SeenFileRemoval::KeptAside)
                p->_followUpSyncNeeded = true;
            if (!p->_syncJournal->deleteFileRecord(virtualFile)) {
                qCWarning(lcPropagateDownload) << "could not delete file from local DB" << virtualFile;
                done(SyncFileItem::NormalError, tr("Could not delete file record %1 from local DB").arg(virtualFile),
                    ErrorCategory::GenericError);
                return;
            }
            const auto pin = p->_syncJournal->internalPinStates().rawForPath(virtualFile.toUtf8());
            if (pin && *pin != PinState::Inherited) {
                if (!vfs->setPinState(_item->_file, *pin)) {
                    qCWarning(lcPropagateDownload) << "Could not set pin state of" << _item->_file;
                }
                if (!vfs->setPinState(virtualFile, PinState::Inherited)) {
                    qCWarning(lcPropagateDownload) << "Could not set pin state of" << virtualFile << " to inherited";
                }
            }
        }
        if (!vfs->clearOnlineOnlyPin(_item->_file)) {
            qCWarning(lcPropagateDownload) << "Could not set pin state of" << _item->_file << "to unspecified";
        }
    }

    updateMetadata(isConflict);
}

bool PropagateDownloadFile::settleReplacedFile(const QString &keptAt, bool *keptAsConflict)
{
    const auto p = propagator();
    QString error;
    // One step that looks and removes: a folder or a link put at the name in between is
    // neither removed nor followed, it counts as changed.
    switch (FileSystem::removeKeptFileAsSeen(keptAt, _item->_previousSize, _item->_previousModtime, &error)) {
    case FileSystem::SeenFileRemoval::Removed:
    case FileSystem::SeenFileRemoval::Gone:
        return true;
    case FileSystem::SeenFileRemoval::Failed:
        // Still as seen, so it holds nothing of the user's: the download stands.
        qCWarning(lcPropagateDownload) << "Could not remove the replaced file" << keptAt << error;
        return true;
    case FileSystem::SeenFileRemoval::PutBack:
    case FileSystem::SeenFileRemoval::KeptAside:
        break;
    }
    // Written into after the last look and before the replace: the user's change, in conflict with the server's.
    qCInfo(lcPropagateDownload) << "The local file changed while it was replaced; keeping it as a conflict copy" << _item->_file;
    error.clear();
    if (!p->createConflict(_item, _associatedComposite, &error, keptAt)) {
        // The change stays in the hidden file, which the sync never uploads nor removes.
        p->_followUpSyncNeeded = true;
        done(SyncFileItem::SoftError,
            tr("The local file changed while the download replaced it; the change is kept in %1: %2").arg(QDir::toNativeSeparators(keptAt), error),
            ErrorCategory::GenericError);
        return false;
    }
    FileSystem::removeNoteOfMovedKeptFile(keptAt);
    *keptAsConflict = true;
    return true;
}

void PropagateDownloadFile::updateMetadata(bool isConflict)
{
    const auto p = propagator();
    const QString fn = p->fullLocalPath(_item->_file);
    const bool madeOnlineOnly = _item->_type == ItemTypeVirtualFileDehydration;
    const auto result = p->updateMetadata(*_item, Vfs::AllMetadata);
    if (!result) {
        done(SyncFileItem::FatalError, tr("Error updating metadata: %1").arg(result.error()), ErrorCategory::GenericError);
        return;
    }
    if (*result == Vfs::ConvertToPlaceholderResult::Locked) {
        done(SyncFileItem::SoftError, tr("The file %1 is currently in use").arg(_item->_file), ErrorCategory::GenericError);
        return;
    }

    p->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    // A file made online only is gone here, its placeholder is new: the journal keeps that at
    // once. A run stopped before a batched commit would leave the file's record alone, and a
    // later move of the placeholder would then be taken for a deletion of the file.
    if (madeOnlineOnly)
        p->_syncJournal->commit(QStringLiteral("file made online only"));
    else
        p->_syncJournal->commitBatched(QStringLiteral("download file start2"));

    // The final read-only state is known before the item is reported done.
    // The renamed temporary file carries the state it was given; a placeholder
    // conversion in between may change a file's mode, so with files on demand
    // the state is set again.
    const bool readOnly = downloadMadeReadOnly(*_item, p->account()->davUser(), true);
    const auto vfs = p->syncOptions()._vfs;
    const bool carried = _tmpMadeReadOnly == readOnly && (!vfs || vfs->mode() == Vfs::Off);
    if (!carried) {
        qCDebug(lcPropagateDownload) << "making the file" << (readOnly ? "read only" : "read write") << _item->_file;
        FileSystem::setFileReadOnlyWeak(fn, readOnly);
    }

    if (isLikelyFinishedQuickly() && _stopwatch.elapsed() > 5000) {
        qCWarning(lcPropagateDownload) << "WARNING: Unexpectedly slow connection, took" << _stopwatch.elapsed() << "msec for"
                                       << _item->_size - _resumeStart << "bytes for" << _item->_file;
    }
    done(isConflict ? SyncFileItem::Conflict : SyncFileItem::Success, QString(), ErrorCategory::NoError);
}

bool PropagateDownloadFile::makeParentFolderModifiable(const QString &path)
{
    const QString parent = QFileInfo(path).absolutePath();
    if (_needParentFolderRestorePermissions) {
        return false;
    }
    _parentPath = parent;
    if (FileSystem::isFolderReadOnly(_parentPath.toStdU16String())) {
        FileSystem::setFolderPermissions(_parentPath, FileSystem::FolderPermissions::ReadWrite);
        emit propagator()->touchedFile(_parentPath);
        _needParentFolderRestorePermissions = true;
        return true;
    }
    return false;
}

void PropagateDownloadFile::restoreParentFolderPermissions()
{
    if (!_needParentFolderRestorePermissions) {
        return;
    }
    FileSystem::setFolderPermissions(_parentPath, FileSystem::FolderPermissions::ReadOnly);
    emit propagator()->touchedFile(_parentPath);
    _needParentFolderRestorePermissions = false;
}

void PropagateDownloadFile::done(SyncFileItem::Status status, const QString &errorString, ErrorCategory category)
{
    if (!_decryptedTmpFile.isEmpty() && status != SyncFileItem::Success && FileSystem::fileExists(_decryptedTmpFile)) {
        // The clear text cannot be resumed from (the download continues the ciphertext): never leave it behind.
        FileSystem::remove(_decryptedTmpFile);
        propagator()->_syncJournal->setDownloadInfo(_item->_file, SyncJournalDb::DownloadInfo());
    }
    restoreParentFolderPermissions();
    PropagateItemJob::done(status, errorString, category);
}

void PropagateDownloadFile::abort(PropagatorJob::AbortType abortType)
{
    if (_job && _job->reply()) {
        _job->reply()->abort();
    }
    if (abortType == PropagatorJob::Asynchronous) {
        emit abortFinished(SyncFileItem::NormalError);
    }
}

}
