#pragma once
// The body of an upload request: a byte range of a local file, read as the
// transfer lanes ask for it and, when a limit is set, metered by quotas.

#include "libsync/reziviorlib.h"

#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

namespace FRW {

class UploadDevice;

// What shares an upload limit among devices (the propagation's
// BandwidthManager): a device registers itself while it has bytes to send and
// is handed quotas through giveBandwidthQuota().
class REZIVIROR_EXPORT UploadMeter : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    ~UploadMeter() override;

    // The limit in bytes per second; 0 or below means none.
    virtual qint64 currentUploadLimit() const = 0;
    virtual void registerUploadDevice(FRW::UploadDevice *device) = 0;
    virtual void unregisterUploadDevice(QObject *device) = 0;
};

// A read-only device over [start, start + size) of a local file.
class REZIVIROR_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT
public:
    UploadDevice(const QString &fileName, qint64 start, qint64 size, UploadMeter *meter);
    ~UploadDevice() override;

    bool open(QIODevice::OpenMode mode) override;
    void close() override;

    qint64 writeData(const char *, qint64) override;
    qint64 readData(char *data, qint64 maxlen) override;
    bool atEnd() const override;
    qint64 size() const override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override;
    bool seek(qint64 pos) override;

    void setBandwidthLimited(bool limited);
    bool isBandwidthLimited() const { return _bandwidthLimited; }
    void setChoked(bool choked);
    bool isChoked() const { return _choked; }
    void giveBandwidthQuota(qint64 quota);

    // The file's name (the open file itself no longer carries it).
    QString fileName() const { return _fileName; }
    // Where the range starts in the file.
    qint64 startOffset() const { return _start; }
    // Whether a bandwidth limit meters the reading (a limit set, or the
    // meter holding the device back).
    bool isRateLimited() const;

public slots:
    void slotJobUploadProgress(qint64 sent, qint64 total);

private:
    QFile _file;
    QString _fileName;
    qint64 _start = 0;
    qint64 _size = 0;
    qint64 _read = 0;
    QPointer<UploadMeter> _meter;
    qint64 _bandwidthQuota = 0;
    qint64 _readWithProgress = 0;
    bool _bandwidthLimited = false;
    bool _choked = false;
};

}
