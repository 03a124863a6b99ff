#include "libsync/network/uploaddevice.h"

#include "libsync/config/filesystem.h"

#include "common/asserts.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaObject>

namespace FRW {

Q_LOGGING_CATEGORY(lcUploadDevice, "brimvale.sync.uploaddevice", QtInfoMsg)

UploadMeter::~UploadMeter() = default;

UploadDevice::UploadDevice(const QString &fileName, qint64 start, qint64 size, UploadMeter *meter)
    : _file(fileName)
    , _fileName(fileName)
    , _start(start)
    , _size(size)
    , _meter(meter)
{
    if (_meter) {
        _meter->registerUploadDevice(this);
    }
}

UploadDevice::~UploadDevice()
{
    if (_meter) {
        _meter->unregisterUploadDevice(this);
    }
}

bool UploadDevice::open(QIODevice::OpenMode mode)
{
    if (mode & QIODevice::WriteOnly) {
        return false;
    }

    const qint64 fileDiskSize = FileSystem::getSize(_file.fileName());
    QString openError;
    if (!FileSystem::openAndSeekFileSharedRead(&_file, &openError, _start)) {
        setErrorString(openError);
        return false;
    }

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
    SOFT_ASSERT(false, "an upload device is read only");
    return 0;
}

qint64 UploadDevice::readData(char *data, qint64 maxlen)
{
    if (_size - _read <= 0) {
        // Everything was delivered: no quota is needed any more.
        if (_meter) {
            _meter->unregisterUploadDevice(this);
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
        maxlen = qMin(maxlen, _bandwidthQuota);
        if (maxlen <= 0) {
            // Wait for the next quota.
            return 0;
        }
        _bandwidthQuota -= maxlen;
    }

    const qint64 ret = _file.read(data, maxlen);
    if (ret == 0) {
        // The file ended before the announced size: it was cut short while it was
        // being sent. Waiting for more data would stall the request for good, and
        // the server must not keep a short file, so the upload fails and the file
        // is sent again, whole, on the next run.
        qCWarning(lcUploadDevice) << "File got shorter while it was uploaded" << _fileName << _read << _size;
        setErrorString(tr("The file changed while it was being uploaded."));
        return -1;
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
    _read = pos;
    _file.seek(pos + _start);
    return true;
}

void UploadDevice::giveBandwidthQuota(qint64 quota)
{
    if (!atEnd()) {
        _bandwidthQuota = quota;
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
    }
}

// Asked when a request is sent: a device that is not limited is read by a transfer lane,
// unmetered. A limit switched on while such a request runs meters the requests after it; the
// running one goes on to the end of its chunk (chunks are sized to take about a minute) rather
// than being cut and sent again.
bool UploadDevice::isRateLimited() const
{
    return _bandwidthLimited || _choked || (_meter && _meter->currentUploadLimit() != 0);
}

void UploadDevice::setBandwidthLimited(bool limited)
{
    _bandwidthLimited = limited;
    QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
}

void UploadDevice::setChoked(bool choked)
{
    _choked = choked;
    if (!_choked) {
        QMetaObject::invokeMethod(this, &QIODevice::readyRead, Qt::QueuedConnection);
    }
}

}
