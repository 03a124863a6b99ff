/*
 * Collects files that need a sync at a later time and emits syncRunDue for them, sharing timers so
 * that files due at about the same time cause one run. takeDiscoveryReport() brings in the result
 * of a discovery; the files are grouped into buckets by delay, and each bucket joins a nearby
 * timer or starts its own. _delayedSyncTimers holds the timers and _delayedSyncTimerByFile leads
 * from a file to its timer, while each timer lists its files. cleanupScheduledSyncTimers() drops
 * timers that have fired or have no files left.
 */
#include "libsync/engine/delayedsyncscheduler.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtCore/QWeakPointer>

namespace FRW {

Q_LOGGING_CATEGORY(lcDelayedSync, "brimvale.sync.engine.delayedsync", QtInfoMsg)

DelayedSyncScheduler::DelayedSyncScheduler(QObject *parent)
    : QObject(parent)
{
}

// Returns true when another sync is needed and no file gives a delay for it, so it should follow
// at once. Without anotherSyncNeeded the delays are ignored. Unscheduling comes second, so a file
// in both lists is taken off its timer again.
bool DelayedSyncScheduler::takeDiscoveryReport(bool anotherSyncNeeded, const QHash<QString, qint64> &filesNeedingDelayedSync,
    const QStringList &filesToUnschedule)
{
    bool followUpNow = false;
    if (anotherSyncNeeded) {
        if (!filesNeedingDelayedSync.isEmpty()) {
            scheduleFilesDelayedSync(filesNeedingDelayedSync);
        } else {
            followUpNow = true;
        }
    }
    if (!filesToUnschedule.isEmpty()) {
        unscheduleFilesDelayedSync(filesToUnschedule);
    }
    return followUpNow;
}

QHash<qint64, DelayedSyncScheduler::ScheduledSyncBucket> DelayedSyncScheduler::groupNeededScheduledSyncRuns(
    const QHash<QString, qint64> &filesNeedingDelayedSync, qint64 width) const
{
    QHash<qint64, ScheduledSyncBucket> buckets;
    // A width of 0 would divide by zero below.
    if (filesNeedingDelayedSync.isEmpty() || width <= 0) {
        return buckets;
    }
    for (auto it = filesNeedingDelayedSync.cbegin(); it != filesNeedingDelayedSync.cend(); ++it) {
        const QString &file = it.key();
        const qint64 secs = it.value();

        // Already on a timer that will not fire too early.
        const auto existing = _delayedSyncTimerByFile.value(file);
        if (existing && existing->interval() / 1000 >= secs) {
            continue;
        }

        // Whole-number division gives the bucket: with a width of 60, files due in 65 and 110
        // seconds share key 1 and wait 110 seconds, while one due in 125 gets key 2.
        const qint64 key = secs / width;
        auto bucket = buckets.find(key);
        if (bucket == buckets.end()) {
            buckets.insert(key, ScheduledSyncBucket{secs, {file}});
        } else {
            // The bucket waits for its latest file.
            bucket->delaySecs = std::max(bucket->delaySecs, secs);
            bucket->files.append(file);
        }
    }
    return buckets;
}

// Finds the first timer in list order, not the closest, whose remaining time is less than half the
// threshold away from secs. With secs 60 and threshold 10, a timer with 57 seconds left is
// restarted at 60, one with 64 left is used as it is, and one with 65 left is passed over. A
// restart also delays the files already on that timer.
QSharedPointer<DelayedSyncScheduler::ScheduledSyncTimer> DelayedSyncScheduler::nearbyScheduledSyncTimer(qint64 secs, qint64 threshold) const
{
    const qint64 wantedMs = secs * 1000;
    const qint64 halfMs = threshold * 500;
    for (const auto &timer : _delayedSyncTimers) {
        if (!timer) {
            continue;
        }
        const qint64 remaining = timer->remainingTime();
        const qint64 diff = remaining - wantedMs;
        if (diff <= -halfMs || diff >= halfMs) {
            continue;
        }
        if (diff < 0) {
            // It would fire before the new file is due: move it later.
            timer->start(int(wantedMs));
            qCDebug(lcDelayedSync) << "Delayed sync timer with remaining time" << remaining / 1000 << "by" << -diff / 1000
                                   << "seconds due to nearby new sync run needed.";
        }
        return timer;
    }
    return {};
}

void DelayedSyncScheduler::scheduleFilesDelayedSync(const QHash<QString, qint64> &filesNeedingDelayedSync)
{
    if (filesNeedingDelayedSync.isEmpty()) {
        return;
    }
    const auto buckets = groupNeededScheduledSyncRuns(filesNeedingDelayedSync, bucketWidthSecs);
    qCDebug(lcDelayedSync) << "Active scheduled sync run timers:" << _delayedSyncTimers.size();

    // A timer started for one bucket is in the list for the next, so files on both sides of a
    // bucket border can still share a run.
    for (const auto &bucket : buckets) {
        const auto dueTime = QDateTime::currentDateTime().addSecs(bucket.delaySecs);
        if (const auto timer = nearbyScheduledSyncTimer(bucket.delaySecs, nearbyThresholdSecs)) {
            for (const auto &file : bucket.files) {
                timer->files.insert(file);
                _delayedSyncTimerByFile.insert(file, timer);
            }
            qCInfo(lcDelayedSync) << "Using a nearby scheduled sync run at:" << dueTime << "for files:" << bucket.files
                                  << "this timer is now resoponsible for files:" << timer->files;
            continue;
        }

        qCInfo(lcDelayedSync) << "Will have a new sync run in" << bucket.delaySecs << "seconds, at" << dueTime << "for files:" << bucket.files;
        // Deleted later: the last reference can go while the timer delivers its timeout.
        QSharedPointer<ScheduledSyncTimer> timer(new ScheduledSyncTimer, &QObject::deleteLater);
        timer->setSingleShot(true);
        // A coarse timer may report up to 5 % more remaining time than its
        // interval, which would move it into the nearby window of a later file.
        timer->setTimerType(Qt::PreciseTimer);
        // The connection belongs to the timer, so a strong pointer in the lambda would make the
        // timer keep itself alive.
        const QWeakPointer<ScheduledSyncTimer> weakTimer = timer;
        connect(timer.data(), &QTimer::timeout, this, [this, weakTimer] {
            if (const auto t = weakTimer.toStrongRef()) {
                timerFired(t);
            }
        });
        for (const auto &file : bucket.files) {
            timer->files.insert(file);
            _delayedSyncTimerByFile.insert(file, timer);
        }
        timer->start(int(bucket.delaySecs * 1000));
        _delayedSyncTimers.append(timer);
    }
}

void DelayedSyncScheduler::timerFired(const QSharedPointer<ScheduledSyncTimer> &timer)
{
    qCInfo(lcDelayedSync) << "Rescanning now that delayed sync run is scheduled for:" << timer->files;
    // The entries go before the signal, so a connected slot that schedules the same files again
    // does not find them still mapped to this timer.
    for (const auto &file : std::as_const(timer->files)) {
        _delayedSyncTimerByFile.remove(file);
    }
    emit syncRunDue(timer->files);
    // A single-shot timer is already inactive when its timeout arrives, which is how the clean-up
    // recognises it.
    cleanupScheduledSyncTimers();
}

void DelayedSyncScheduler::unscheduleFilesDelayedSync(const QStringList &filesToUnschedule)
{
    if (filesToUnschedule.isEmpty()) {
        return;
    }
    for (const auto &file : filesToUnschedule) {
        const auto timer = _delayedSyncTimerByFile.value(file);
        if (!timer) {
            continue;
        }
        // Other files may still wait for this timer, so it is not stopped here; the clean-up after
        // the loop stops it once its list is empty.
        timer->files.remove(file);
        qCInfo(lcDelayedSync) << "Removed" << file << "from sync run timer elapsing at"
                              << QDateTime::currentDateTime().addMSecs(timer->remainingTime())
                              << "this timer is still running for files:" << timer->files;
    }
    cleanupScheduledSyncTimers();
}

void DelayedSyncScheduler::cleanupScheduledSyncTimers()
{
    qCDebug(lcDelayedSync) << "Beginning scheduled sync timer cleanup.";
    auto it = _delayedSyncTimers.begin();
    while (it != _delayedSyncTimers.end()) {
        const auto &timer = *it;
        if (!timer) {
            qCInfo(lcDelayedSync) << "Erasing a null scheduled sync run timer.";
            it = _delayedSyncTimers.erase(it);
        } else if (timer->files.isEmpty() || !timer->isActive()) {
            qCInfo(lcDelayedSync) << "Stopping and erasing an expired/empty scheduled sync run timer.";
            // Has to come before erase(), which invalidates the reference. A timer without files
            // is still running at this point.
            timer->stop();
            it = _delayedSyncTimers.erase(it);
        } else {
            ++it;
        }
    }
}

}
