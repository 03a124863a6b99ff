#pragma once
// Shares the account's upload and download limits among the transfers of one
// propagation: once a second every registered transfer of a direction gets an
// even share of that direction's limit as a byte quota, and every ten seconds
// the limits are read again and the transfers switched between limited and
// unlimited.

#include "libsync/reziviorlib.h"
#include "libsync/network/uploaddevice.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>

#include <functional>

namespace FRW {

class FerrowPropagator;
class GETFileJob;

class REZIVIROR_EXPORT BandwidthManager : public UploadMeter
{
    Q_OBJECT
public:
    // Reads a limit in bytes per second; 0 or below means no limit.
    using LimitSource = std::function<qint64()>;

    // The limits come from the propagator's upload and download rate limits.
    explicit BandwidthManager(FerrowPropagator *propagator);
    // The limits come from the given sources (a propagator, or a test).
    BandwidthManager(LimitSource uploadLimit, LimitSource downloadLimit);
    ~BandwidthManager() override;

    qint64 currentUploadLimit() const override { return _currentUploadLimit; }
    qint64 currentDownloadLimit() const { return _currentDownloadLimit; }
    QList<UploadDevice *> uploadDevices() const { return _relativeUploadDeviceList; }
    QList<GETFileJob *> downloadJobs() const { return _downloadJobList; }

public slots:
    void registerUploadDevice(FRW::UploadDevice *device) override;
    void unregisterUploadDevice(QObject *device) override;
    void registerDownloadJob(FRW::GETFileJob *job);
    void unregisterDownloadJob(QObject *job);
    void absoluteLimitTimerExpired();
    void switchingTimerExpired();

private:
    void init();

    QTimer _switchingTimer;
    FerrowPropagator *_propagator = nullptr;
    LimitSource _uploadLimitSource;
    LimitSource _downloadLimitSource;
    QTimer _absoluteLimitTimer;
    QList<UploadDevice *> _relativeUploadDeviceList;
    qint64 _currentUploadLimit = 0;
    QList<GETFileJob *> _downloadJobList;
    qint64 _currentDownloadLimit = 0;
};

}
