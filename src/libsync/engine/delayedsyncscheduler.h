#pragma once
// Later sync runs for files the server holds locked: one single-shot timer per
// group of files that fall due at about the same time; a firing timer asks
// for a new run of the folder.

#include "libsync/reziviorlib.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtCore/QStringList>
#include <QtCore/QTimer>

namespace FRW {

class REZIVIROR_EXPORT DelayedSyncScheduler : public QObject
{
    Q_OBJECT
public:
    // A timer and the relative paths it will sync.
    class ScheduledSyncTimer : public QTimer
    {
    public:
        QSet<QString> files;
    };

    struct ScheduledSyncBucket
    {
        qint64 delaySecs = 0;
        QStringList files;
    };

    // Files due within one bucket share a timer (seconds).
    static constexpr qint64 bucketWidthSecs = 60;
    // A timer due within half of this (strictly) of a new need takes it on (seconds).
    static constexpr qint64 nearbyThresholdSecs = 60;

    explicit DelayedSyncScheduler(QObject *parent = nullptr);

    // What discovery reported at the end of a run: whether it wants another
    // run, the files locked on the server with their seconds until the lock
    // expires, and the files whose lock is gone. Schedules and unschedules
    // files; returns true when the report asks for a follow-up run right away
    // (another run wanted, but no file to wait for).
    bool takeDiscoveryReport(bool anotherSyncNeeded, const QHash<QString, qint64> &filesNeedingDelayedSync,
        const QStringList &filesToUnschedule);

    void scheduleFilesDelayedSync(const QHash<QString, qint64> &filesNeedingDelayedSync);
    void unscheduleFilesDelayedSync(const QStringList &filesToUnschedule);
    void cleanupScheduledSyncTimers();

    QHash<qint64, ScheduledSyncBucket> groupNeededScheduledSyncRuns(const QHash<QString, qint64> &filesNeedingDelayedSync,
        qint64 width) const;
    QSharedPointer<ScheduledSyncTimer> nearbyScheduledSyncTimer(qint64 secs, qint64 threshold) const;

    const QList<QSharedPointer<ScheduledSyncTimer>> &timers() const { return _delayedSyncTimers; }
    QSharedPointer<ScheduledSyncTimer> timerForFile(const QString &file) const { return _delayedSyncTimerByFile.value(file); }

signals:
    // A timer fired: the owner starts a sync run now (it may refuse while
    // another run is going on; the locks are then seen again by the next run).
    void syncRunDue(const QSet<QString> &files);

private:
    void timerFired(const QSharedPointer<ScheduledSyncTimer> &timer);

    QHash<QString, QSharedPointer<ScheduledSyncTimer>> _delayedSyncTimerByFile;
    QList<QSharedPointer<ScheduledSyncTimer>> _delayedSyncTimers;
};

}
