/*
 * Downloads a file over HTTP into a caller's device, with resuming, bandwidth limits and
 * decryption where asked for. start() sends the request, slotMetaDataChanged() checks the reply's
 * headers and then sets _saveBodyToFile, and this lets slotReadyRead() copy the body in small
 * pieces through writeToDevice(), the step that the encrypted job overrides. Calls from the
 * bandwidth manager change limits or quota and queue another slotReadyRead(). Both slotReadyRead()
 * and finished() can end the job, and _hasEmittedFinishedSignal keeps finishedSignal() to one
 * emission.
 */
#include "libsync/propagatedownload.h"

#include "libsync/account.h"
#include "libsync/bandwidthmanager.h"
#include "libsync/creds/abstractcredentials.h"
#include "libsync/encryptionhelper.h"
#include "libsync/filesystem.h"
#include "libsync/replyerrortexts.h"

#include "common/asserts.h"
#include "common/utility.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaObject>
#include <QtCore/QRegularExpression>

namespace FRW {

Q_LOGGING_CATEGORY(lcGetJob, "brimvale.sync.networkjob.get", QtInfoMsg)

namespace {
    // Once this many bytes wait unread, Qt stops taking more from the socket. The bandwidth limits
    // depend on it: when slotReadyRead() leaves data in the reply, the sender slows down instead
    // of memory filling up.
    constexpr qint64 readBufferSize = 16384;
    constexpr qint64 readPieceSize = 8192;
    // The authentication tag at the end of an encrypted stream.
    constexpr qint64 e2eTagSize = 16;
}

// FR-ETag takes precedence and ETag is the fallback, so the result is empty only when neither
// header yields a value. If the two differ, that is merely logged.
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

// Builds a name in the same folder as the target: docs/a.txt becomes docs/.a.txt.~ followed by up
// to four hex digits. The random part makes a clash unlikely but does not rule it out.
QString createDownloadTmpFileName(const QString &previous)
{
    QString tmpFileName;
    QString tmpPath;
    const int slashPos = previous.lastIndexOf(QLatin1Char('/'));
    // A name of more than 254 characters is refused by most file systems:
    // the prefix "." and the suffix ".~xxxx" must fit.
    const int maxNameLength = 254;
    if (slashPos == -1) {
        tmpFileName = previous;
    } else {
        tmpFileName = previous.mid(slashPos + 1);
        tmpPath = previous.left(slashPos);
    }
    const int overhead = 1 + 1 + 2 + 8; // "." + "~" + ".~" + up to 8 digits
    // Names of up to 242 characters stay whole and longer ones are cut to 242. A length of 10
    // gives min(254, 22) - 12 = 10, a length of 300 gives min(254, 312) - 12 = 242.
    const int kept = qMin(maxNameLength, int(tmpFileName.length()) + overhead) - overhead;
    tmpFileName = tmpFileName.left(kept);
    const QString result = QLatin1Char('.') + tmpFileName + QStringLiteral(".~") + QString::number(uint(Utility::rand() % 0x7FFF), 16);
    return tmpPath.isEmpty() ? result : tmpPath + QLatin1Char('/') + result;
}

GETFileJob::GETFileJob(const AccountPtr &account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
    const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
{
}

// Filling _directDownloadUrl switches the job to direct mode: start() requests this URL as it is,
// and slotMetaDataChanged() neither requires nor keeps an ETag.
GETFileJob::GETFileJob(const AccountPtr &account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
    const QByteArray &expectedEtagForResume, qint64 resumeStart, QObject *parent)
    : AbstractNetworkJob(account, url.toEncoded(), parent)
    , _device(device)
    , _headers(headers)
    , _expectedEtagForResume(expectedEtagForResume)
    , _resumeStart(resumeStart)
    , _directDownloadUrl(url)
{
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
    // A _resumeStart of 1000 asks for "bytes=1000-", the rest of the file from that offset. A
    // server may ignore the range, so slotMetaDataChanged() compares it with what was really sent.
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

// finished leads to slotReadyRead() as well, because the last bytes may have been announced
// already and no further readyRead would come to end the job.
void GETFileJob::newReplyHook(QNetworkReply *reply)
{
    reply->setReadBufferSize(readBufferSize);
    connect(reply, &QNetworkReply::metaDataChanged, this, &GETFileJob::slotMetaDataChanged);
    connect(reply, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead);
    connect(reply, &QNetworkReply::downloadProgress, this, &GETFileJob::downloadProgress);
}

// Text and status are stored before abort(), since aborting makes the reply emit finished and the
// handlers of that signal may read them.
void GETFileJob::failJob(const QString &text)
{
    _errorString = text;
    _errorStatus = SyncFileItem::NormalError;
    reply()->abort();
}

// Only a run that reaches the last line lets the body be written; an early return leaves
// _saveBodyToFile untouched.
void GETFileJob::slotMetaDataChanged()
{
    QNetworkReply *r = reply();
    // A signal can still arrive from a reply that has been replaced, and its headers must not be
    // taken for those of the current one.
    if (!r || sender() != r) {
        return;
    }
    r->setReadBufferSize(readBufferSize);
    const int httpStatus = r->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();

    // Left connected, the end of this reply would reach slotReadyRead(), which would take the job
    // for complete and emit finishedSignal() before a follow-up request is answered.
    if (httpStatus == 301 || httpStatus == 302 || httpStatus == 303 || httpStatus == 307 || httpStatus == 308 || httpStatus == 401) {
        // The base job may send a new request; this reply's body is of no use.
        const bool ok = disconnect(r, &QNetworkReply::finished, this, &GETFileJob::slotReadyRead)
            && disconnect(r, &QIODevice::readyRead, this, &GETFileJob::slotReadyRead);
        SOFT_ASSERT(ok);
        return;
    }
    // Size 0 lifts the cap on the read buffer. With the cap in place and slotReadyRead() not
    // reading, a long error body could stop arriving after 16384 bytes and the reply would not
    // finish.
    if (httpStatus / 100 != 2) {
        // An error body is not saved; the caller may read it whole at the end.
        r->setReadBufferSize(0);
        return;
    }
    if (r->error() != QNetworkReply::NoError) {
        return;
    }

    _etag = getEtagFromReply(r);
    // An ETag has meaning only for the server that issued it, so one from a direct download host
    // is dropped.
    if (!_directDownloadUrl.isEmpty() && !_etag.isEmpty()) {
        qCInfo(lcGetJob) << "Direct download used, ignoring server ETag" << _etag;
        _etag = QByteArray();
    } else if (_directDownloadUrl.isEmpty()) {
        if (_etag.isEmpty()) {
            qCWarning(lcGetJob) << "No E-Tag reply by server, considering it invalid";
            failJob(tr("No E-Tag received from server, check Proxy/Gateway"));
            return;
        }
        // The part already on disk belongs to the expected ETag. Appending bytes of another
        // version would leave a file mixed from both.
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
    // Compared only when the header could be read and a length is expected; -1 stands for no
    // expectation.
    if (ok && _expectedContentLength != -1 && _contentLength != _expectedContentLength) {
        qCWarning(lcGetJob) << "We received a different content length than expected!" << _expectedContentLength << "vs" << _contentLength;
        failJob(tr("We received an unexpected download Content-Length."));
        return;
    }

    // "bytes 1000-4999/5000" gives 1000. Without the header start stays 0, which matches a job
    // that asked for the whole file.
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
            // For a file, WriteOnly also truncates, so nothing of the earlier part remains under
            // the new body.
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

    QDateTime lastModified = r->header(QNetworkRequest::LastModifiedHeader).toDateTime();
    // Second try for a date that Qt's own header parsing did not accept: GMT becomes +0000, the
    // numeric zone that the RFC 2822 format uses.
    if (!lastModified.isValid() && r->hasRawHeader("Last-Modified")) {
        QString raw = QString::fromLatin1(r->rawHeader("Last-Modified")).trimmed();
        raw.replace(QLatin1String("GMT"), QLatin1String("+0000"));
        lastModified = QDateTime::fromString(raw, Qt::RFC2822Date);
    }
    if (lastModified.isValid()) {
        _lastModified = Utility::qDateTimeToTime_t(lastModified);
    }

    _saveBodyToFile = true;
}

void GETFileJob::setBandwidthManager(BandwidthManager *manager)
{
    _bandwidthManager = manager;
}

// Reading is queued rather than called directly, so a manager looping over its jobs is not
// re-entered by a job that finishes and unregisters. The extra call is needed because readyRead is
// not repeated for bytes that already wait.
void GETFileJob::setChoked(bool choked)
{
    _bandwidthChoked = choked;
    QMetaObject::invokeMethod(this, &GETFileJob::slotReadyRead, Qt::QueuedConnection);
}

void GETFileJob::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    QMetaObject::invokeMethod(this, &GETFileJob::slotReadyRead, Qt::QueuedConnection);
}

void GETFileJob::giveBandwidthQuota(qint64 quota)
{
    // Replaces the remainder instead of adding to it, so an idle job cannot save up quota: with
    // 5000 left, a grant of 20000 makes 20000.
    _bandwidthQuota = quota;
    qCDebug(lcGetJob) << "Got" << quota << "bytes";
    QMetaObject::invokeMethod(this, &GETFileJob::slotReadyRead, Qt::QueuedConnection);
}

// Until the device has moved past the resume offset, that offset is the answer: a job resumed at
// 1000 reports 1000 before its first write, not 0.
qint64 GETFileJob::currentDownloadPosition()
{
    if (_device && _device->pos() > 0 && _device->pos() > _resumeStart) {
        return _device->pos();
    }
    return _resumeStart;
}

// Overrides must return the number of input bytes they took, because slotReadyRead() compares it
// with the number it read and aborts on a difference.
qint64 GETFileJob::writeToDevice(const QByteArray &data)
{
    return _device->write(data);
}

// Runs on new data, at the end of the reply and after changes of limit or quota, so it must cope
// with nothing to read. It copies until the reply is drained or throttling stops it, then checks
// whether the job is done.
void GETFileJob::slotReadyRead()
{
    QNetworkReply *r = reply();
    if (!r) {
        return;
    }
    const qint64 bufferSize = qMin(readPieceSize, r->bytesAvailable());
    QByteArray buffer;

    while (r->bytesAvailable() > 0 && _saveBodyToFile) {
        if (_bandwidthChoked) {
            qCWarning(lcGetJob) << "Download choked";
            break;
        }
        qint64 toRead = bufferSize;
        if (_bandwidthLimited) {
            // With a quota of 10000 and plenty of data waiting, the first round takes 8192 bytes,
            // the second 1808, and the third stops at 0. The rest stays in the reply until
            // giveBandwidthQuota() queues another run.
            toRead = qMin(bufferSize, _bandwidthQuota);
            if (toRead == 0) {
                qCWarning(lcGetJob) << "Out of quota";
                break;
            }
            _bandwidthQuota -= toRead;
        }

        buffer.resize(toRead);
        const qint64 readBytes = r->read(buffer.data(), toRead);
        if (readBytes < 0) {
            _errorString = networkReplyErrorString(*r);
            _errorStatus = SyncFileItem::NormalError;
            qCWarning(lcGetJob) << "Error while reading from device: " << _errorString;
            r->abort();
            return;
        }
        // read() may return less than was asked for; trimming keeps stray bytes at the end of the
        // buffer out of the file.
        buffer.resize(readBytes);
        const qint64 written = writeToDevice(buffer);
        if (written != readBytes) {
            _errorString = _device->errorString();
            _errorStatus = SyncFileItem::NormalError;
            qCWarning(lcGetJob) << "Error while writing to file" << written << readBytes << _errorString;
            r->abort();
            return;
        }
    }

    // A finished reply is not enough: under throttling, bytes can remain after the network side is
    // done, and the job lives on until they are written. Leftovers of a body that is not saved are
    // ignored.
    if (r->isFinished() && (r->bytesAvailable() == 0 || !_saveBodyToFile)) {
        qCDebug(lcGetJob) << "Get file job finished bytesAvailable/_saveBodyToFile:" << r->bytesAvailable() << "/" << _saveBodyToFile;
        unregisterFromBandwidthManager();
        if (!_hasEmittedFinishedSignal) {
            qCInfo(lcGetJob) << "GET of" << r->request().url().toString() << "FINISHED WITH STATUS" << replyStatusString()
                             << r->rawHeader("Content-Range") << r->rawHeader("Content-Length");
            emit finishedSignal();
        }
        _hasEmittedFinishedSignal = true;
        // Deferred, because this slot may be running from a signal of the job's own reply.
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
    // slotReadyRead() also reacts to the end of the reply and may have emitted the signal already.
    if (!_hasEmittedFinishedSignal) {
        emit finishedSignal();
    }
    _hasEmittedFinishedSignal = true;
    return true;
}

void GETFileJob::cancel()
{
    QNetworkReply *r = reply();
    // The abort comes first, so the reply has stopped delivering before the device is closed.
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
    // After abort() the reply itself reports only a cancelled operation, so the stored reason
    // takes precedence.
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

// Decrypts a piece on its way to the device and returns the size of the encrypted input, even when
// the bytes are only held back, so that slotReadyRead() sees a complete write.
qint64 GETEncryptedFileJob::writeToDevice(const QByteArray &data)
{
    // Created with the first piece and not in the constructor, because the content length is known
    // only once the headers have arrived.
    if (!_decryptor) {
        _decryptor = QSharedPointer<EncryptionHelper::StreamingDecryptor>::create(
            _encryptedInfo.encryptionKey, _encryptedInfo.initializationVector, quint64(contentLength()));
    }
    if (!_decryptor->isInitialized()) {
        return -1;
    }

    // With a length of 100, a first piece of 90 would leave 10, less than the tag, so it is held;
    // the next 10 bytes complete the stream and all 100 are decrypted together. A first piece of
    // 80 leaves 20 and is decrypted at once.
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
    // Empty output is the sign of failure here. The -1 cannot equal the number of bytes read, so
    // slotReadyRead() aborts the download.
    if (decrypted.isEmpty()) {
        qCCritical(lcGetJob) << "Decryption failed!";
        return -1;
    }
    if (_device->write(decrypted) != decrypted.size()) {
        return -1;
    }
    // Counts encrypted bytes, the same unit as contentLength().
    _processedSoFar += data.length();
    return data.length();
}

}
