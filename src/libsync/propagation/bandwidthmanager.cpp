/*
 * Shares the upload and download rate limits among the running transfers, which register
 * themselves and leave the lists when they end or are destroyed. A one-second timer gives each
 * registered transfer an equal part of its limit, and a slower timer rereads the limits and tells
 * the transfers when limiting starts or stops. No data passes through here: the transfers spend
 * their quota in their own read methods.
 */
#include "libsync/propagation/bandwidthmanager.h"

#include "libsync/propagation/ferrowpropagator.h"

#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateupload.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaObject>

namespace FRW {

Q_LOGGING_CATEGORY(lcBandwidthManager, "brimvale.sync.bandwidthmanager", QtInfoMsg)

BandwidthManager::BandwidthManager(FerrowPropagator *propagator)
    : _propagator(propagator)
    , _uploadLimitSource([propagator] { return qint64(propagator->_uploadRateLimit); })
    , _downloadLimitSource([propagator] { return qint64(propagator->_downloadRateLimit); })
{
    // Lives as long as its propagator.
    setParent(propagator);
    init();
}

BandwidthManager::BandwidthManager(LimitSource uploadLimit, LimitSource downloadLimit)
    : _uploadLimitSource(std::move(uploadLimit))
    , _downloadLimitSource(std::move(downloadLimit))
{
    init();
}

void BandwidthManager::init()
{
    // Read at once, so that a transfer registering before the first timer run gets the right flag.
    // An unset source counts as 0, and a limit of 0 or less means unlimited.
    _currentUploadLimit = _uploadLimitSource ? _uploadLimitSource() : 0;
    _currentDownloadLimit = _downloadLimitSource ? _downloadLimitSource() : 0;

    connect(&_switchingTimer, &QTimer::timeout, this, &BandwidthManager::switchingTimerExpired);
    // A changed limit is noticed within about ten seconds; the queued call below makes a first
    // check as soon as the event loop runs.
    _switchingTimer.setInterval(10000);
    _switchingTimer.start();
    QMetaObject::invokeMethod(this, &BandwidthManager::switchingTimerExpired, Qt::QueuedConnection);

    connect(&_absoluteLimitTimer, &QTimer::timeout, this, &BandwidthManager::absoluteLimitTimerExpired);
    // One second per tick makes the limits bytes per second, as each tick hands out one whole
    // limit.
    _absoluteLimitTimer.setInterval(1000);
    _absoluteLimitTimer.start();
}

BandwidthManager::~BandwidthManager() = default;

void BandwidthManager::registerUploadDevice(UploadDevice *device)
{
    _relativeUploadDeviceList.append(device);
    // Catches a device that goes away without unregistering. One that has already left the list is
    // simply not found again.
    connect(device, &QObject::destroyed, this, &BandwidthManager::unregisterUploadDevice);
    device->setBandwidthLimited(_currentUploadLimit > 0);
    device->setChoked(false);
}

void BandwidthManager::unregisterUploadDevice(QObject *device)
{
    // Compared as plain addresses: a destroyed device is no UploadDevice any more.
    _relativeUploadDeviceList.removeIf([device](UploadDevice *d) { return static_cast<QObject *>(d) == device; });
}

void BandwidthManager::registerDownloadJob(GETFileJob *job)
{
    _downloadJobList.append(job);
    connect(job, &QObject::destroyed, this, &BandwidthManager::unregisterDownloadJob);
    // Sets the flag only; quota comes with the next tick, so a limited job may wait up to a second
    // for its first grant.
    job->setBandwidthLimited(_currentDownloadLimit > 0);
    job->setChoked(false);
}

void BandwidthManager::unregisterDownloadJob(QObject *job)
{
    _downloadJobList.removeIf([job](GETFileJob *j) { return static_cast<QObject *>(j) == job; });
}

void BandwidthManager::absoluteLimitTimerExpired()
{
    if (_currentUploadLimit > 0 && !_relativeUploadDeviceList.isEmpty()) {
        // A limit of 300000 with three devices gives 100000 to each. What one device leaves unused
        // is not passed on to the others.
        const qint64 quota = _currentUploadLimit / _relativeUploadDeviceList.size();
        qCDebug(lcBandwidthManager) << "Quota for each upload device:" << quota << "devices:" << _relativeUploadDeviceList.size()
                                    << "limit:" << _currentUploadLimit;
        // Looping over a copy keeps the iteration valid if the list itself changes meanwhile.
        const auto devices = _relativeUploadDeviceList;
        for (UploadDevice *device : devices) {
            device->giveBandwidthQuota(quota);
            qCDebug(lcBandwidthManager) << "Gave " << quota / 1024.0 << " kB to" << device;
        }
    }
    if (_currentDownloadLimit > 0 && !_downloadJobList.isEmpty()) {
        const qint64 quota = _currentDownloadLimit / _downloadJobList.size();
        qCDebug(lcBandwidthManager) << "Quota for each download job:" << quota << "jobs:" << _downloadJobList.size()
                                    << "limit:" << _currentDownloadLimit;
        const auto jobs = _downloadJobList;
        for (GETFileJob *job : jobs) {
            job->giveBandwidthQuota(quota);
            qCDebug(lcBandwidthManager) << "Gave " << quota / 1024.0 << " kB to" << job;
        }
    }
}

void BandwidthManager::switchingTimerExpired()
{
    const qint64 newUploadLimit = _uploadLimitSource ? _uploadLimitSource() : 0;
    // Going from 100000 to 200000 leaves the flag on and changes only the next quotas. Going to 0
    // turns the flag off, and absoluteLimitTimerExpired() then grants nothing more.
    if (newUploadLimit != _currentUploadLimit) {
        qCInfo(lcBandwidthManager) << "Upload Bandwidth limit changed" << _currentUploadLimit << newUploadLimit;
        _currentUploadLimit = newUploadLimit;
        const auto devices = _relativeUploadDeviceList;
        for (UploadDevice *device : devices) {
            device->setBandwidthLimited(newUploadLimit > 0);
            device->setChoked(false);
        }
    }
    const qint64 newDownloadLimit = _downloadLimitSource ? _downloadLimitSource() : 0;
    if (newDownloadLimit != _currentDownloadLimit) {
        qCInfo(lcBandwidthManager) << "Download Bandwidth limit changed" << _currentDownloadLimit << newDownloadLimit;
        _currentDownloadLimit = newDownloadLimit;
        const auto jobs = _downloadJobList;
        for (GETFileJob *job : jobs) {
            // The setter also queues a read, so a job that stopped for lack of quota goes on once
            // the limit is lifted.
            job->setBandwidthLimited(newDownloadLimit > 0);
            job->setChoked(false);
        }
    }
}

}
