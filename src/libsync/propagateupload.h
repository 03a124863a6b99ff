#pragma once
// Uploads: the request body over a byte range of a local file (metered by the
// bandwidth manager), the PUT of such a body, the polling of an upload the
// server finishes asynchronously, and the protocol-independent part of
// uploading one file.

#include "libsync/reziviorlib.h"
#include "libsync/abstractnetworkjob.h"
#include "libsync/syncfileitem.h"

#include <QtCore/QByteArray>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QIODevice>
#include <QtCore/QMap>
#include <QtCore/QPair>
#include <QtCore/QPointer>

namespace FRW {

class BandwidthManager;
class SyncJournalDb;

// A read-only device over [start, start + size) of a local file.
class REZIVIROR_EXPORT UploadDevice : public QIODevice
{
    Q_OBJECT
public:
    UploadDevice(const QString &fileName, qint64 start, qint64 size, BandwidthManager *bandwidthManager);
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

public slots:
    void slotJobUploadProgress(qint64 sent, qint64 total);

private:
    QFile _file;
    qint64 _start = 0;
    qint64 _size = 0;
    qint64 _read = 0;
    QPointer<BandwidthManager> _bandwidthManager;
    qint64 _bandwidthQuota = 0;
    qint64 _readWithProgress = 0;
    bool _bandwidthLimited = false;
    bool _choked = false;
};

// One WebDAV PUT of a device with the given headers.
class REZIVIROR_EXPORT PUTFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    // The device passes to the job.
    PUTFileJob(const AccountPtr &account, const QString &path, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        int chunk, QObject *parent = nullptr);
    PUTFileJob(const AccountPtr &account, const QUrl &url, QIODevice *device, const QMap<QByteArray, QByteArray> &headers,
        int chunk, QObject *parent = nullptr);
    ~PUTFileJob() override;

    void start() override;
    int chunk() const { return _chunk; }
    QIODevice *device() const { return _device; }
    qint64 msSinceStart() const { return _requestTimer.elapsed(); }
    void setPriority(QNetworkRequest::Priority priority) { _priority = priority; }

signals:
    void finishedSignal();
    void uploadProgress(qint64 sent, qint64 total);

private:
    bool finished() override;

    QPointer<QIODevice> _device;
    QMap<QByteArray, QByteArray> _headers;
    QUrl _url;
    QElapsedTimer _requestTimer;
    int _chunk = 0;
    QNetworkRequest::Priority _priority = QNetworkRequest::LowPriority;
};

// The server's exception class and message of an error body (400, 403 or 415).
REZIVIROR_EXPORT QPair<QByteArray, QByteArray> getExceptionFromReply(QNetworkReply *reply);

}
