/*
 * Feeds a byte range of a local file into an HTTP PUT at the pace the bandwidth manager allows,
 * and picks the server's exception out of an error reply. PUTFileJob hands its device to the
 * network layer, which pulls the body from it; for an UploadDevice that ends in readData(). A
 * choked device or one without quota delivers 0 bytes, and a queued readyRead later prompts the
 * reader to try again.
 */
#include "libsync/propagateupload.h"

#include "libsync/account.h"
#include "libsync/bandwidthmanager.h"
#include "libsync/filesystem.h"

#include "common/asserts.h"
#include "common/filesystembase.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaObject>

namespace FRW {

Q_LOGGING_CATEGORY(lcUploadDevice, "brimvale.sync.uploaddevice", QtInfoMsg)
Q_LOGGING_CATEGORY(lcPutJob, "brimvale.sync.networkjob.put", QtInfoMsg)

// ---- UploadDevice ----

UploadDevice::UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *bandwidthManager)
    : _file(fileName)
    , _start(start)
    , _size(size)
    , _bandwidthManager(bandwidthManager)
{
    // The manager answers by setting the limit and choke flags, so throttling applies from the
    // first read.
    if (_bandwidthManager) {
        _bandwidthManager->registerUploadDevice(this);
    }
}

UploadDevice::~UploadDevice()
{
    // The guarded pointer turns null if the manager is destroyed first, and then there is no list
    // to leave.
    if (_bandwidthManager) {
        _bandwidthManager->unregisterUploadDevice(this);
    }
}

bool UploadDevice::open(QIODevice::OpenMode mode)
{
    // ReadWrite contains the WriteOnly bit, so it is refused too.
    if (mode & QIODevice::WriteOnly) {
        return false;
    }

    const qint64 fileDiskSize = FileSystem::getSize(_file.fileName());
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&_file, &openError, _start)) {
        setErrorString(openError);
        return false;
    }

    // Cuts the range to what is on disk: in a file of 1000 bytes, a start of 800 and a size of 500
    // leave 200. size() reports this reduced value from then on.
    _size = qBound(qint64(0), _size, fileDiskSize - _start);
    _read = 0;

    return QIODevice::open(mode);
}

void UploadDevice::close()
{
    _file.close();
    QIODevice::close();
}

qint64 UploadDevice::writeData(const char *, qint64)
{
    qCritical("ASSERT: \"write to read only device\"");
    return 0;
}

// -1 means the end of the range or a read error, 0 means nothing for the moment. Choking and a
// spent quota must give 0, since -1 would end the body early.
qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    if (_size - _read <= 0) {
        // Everything was delivered: no quota is needed any more.
        if (_bandwidthManager) {
            _bandwidthManager->unregisterUploadDevice(this);
        }
        return -1;
    }
    maxlen = qMin(maxlen, _size - _read);
    if (maxlen <= 0) {
        return 0;
    }
    if (isChoked()) {
        return 0;
    }
    if (isBandwidthLimited()) {
        // With 3000 bytes of quota, a request for 16384 delivers at most 3000, and the next one 0
        // until the manager grants more.
        maxlen = qMin(maxlen, _bandwidthQuota);
        if (maxlen <= 0) {
            // Wait for the next quota.
            return 0;
        }
        _bandwidthQuota -= maxlen;
    }

    const qint64 ret = _file.read(data, maxlen);
    if (ret == 0) {
        setErrorString(QString());
        return 0;
    }
    if (ret < 0) {
        qCWarning(lcUploadDevice) << "Error reading the file" << _file.errorString() << ret;
        setErrorString(_file.errorString());
        return -1;
    }
    _read += ret;
    return ret;
}

void UploadDevice::slotJobUploadProgress(qint64 sent, qint64 total)
{
    if (sent == 0 || total == 0) {
        return;
    }
    _readWithProgress = sent;
}

bool UploadDevice::atEnd() const
{
    return _read >= _size;
}

qint64 UploadDevice::size() const
{
    return _size;
}

qint64 UploadDevice::bytesAvailable() const
{
    return _size - _read + QIODevice::bytesAvailable();
}

// Random access lets Qt rewind the body and send it again, for example after an authentication
// challenge; seek() does the rewinding.
bool UploadDevice::isSequential() const
{
    return false;
}

bool UploadDevice::seek(qint64 pos)
{
    if (!QIODevice::seek(pos)) {
        return false;
    }
    if (pos < 0 || pos > _size) {
        return false;
    }
    // Positions count from the start of the range: with a _start of 5000, seek(100) moves the file
    // to 5100. _read has to move along, because it decides how much is left to deliver.
    _read = pos;
    _file.seek(pos + _start);
    return true;
}

void UploadDevice::giveBandwidthQuota(qint64 quota)
{
    // A device at its end has nothing more to send, so it is not woken. Otherwise the new quota
    // replaces any remainder, and the queued signal lets the reader react from the event loop
    // instead of inside the manager's loop.
    if (!atEnd()) {
        _bandwidthQuota = quota;
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
    }
}

void UploadDevice::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
}

void UploadDevice::setChoked(bool choked)
{
    _choked = choked;
    // Choking needs no signal: readData() sees the flag at its next call. Only a reader that was
    // given 0 bytes has to be woken.
    if (!_choked) {
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
    }
}

// ---- PUTFileJob ----

PUTFileJob::PUTFileJob(const AccountPtr &account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
    int chunk, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
    , _device(device)
    , _headers(headers)
    , _chunk(chunk)
{
    // As a child, the device is deleted in the QObject part of the job's destruction, after the
    // destructor body has let go of the reply.
    _device->setParent(this);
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

    QNetworkReply *r = nullptr;
    // The constructor that takes a path leaves _url empty and thus invalid, which selects the
    // WebDAV address.
    if (_url.isValid()) {
        r = sendRequest("PUT", _url, request, _device.data());
    } else {
        r = sendRequest("PUT", makeDavUrl(path()), request, _device.data());
    }

    const QByteArray requestId = r->request().rawHeader("X-Request-ID");
    if (r->error() != QNetworkReply::NoError) {
        qCWarning(lcPutJob) << " Network error: " << r->errorString();
    }

    connect(r, &QNetworkReply::uploadProgress, this, [requestId](qint64 sent, qint64 total) {
        qCDebug(lcPutJob) << requestId << "upload progress" << sent << total;
    });
    connect(r, &QNetworkReply::uploadProgress, this, &PUTFileJob::uploadProgress);
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    // msSinceStart() counts from here, so its value has a meaning only after start().
    _requestTimer.start();
    AbstractNetworkJob::start();
}

bool PUTFileJob::finished()
{
    // Closing here releases an open local file before finishedSignal() is handled, not only when
    // the job is deleted.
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
    // peek() leaves the body in the reply, so later readers still find it whole.
    const QByteArray body = reply->peek(reply->bytesAvailable());
    static const QByteArray exceptionTag = "<s:exception>";
    static const QByteArray messageTag = "<s:message>";
    // A plain text search with the prefix "s:" fixed, not an XML parse:
    // "<s:exception>Locked</s:exception><s:message>Try later</s:message>" gives the pair Locked
    // and Try later.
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
    // The search goes on behind the exception's name. When no message follows, the name is still
    // returned, with an empty second part.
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

}
