#pragma once
// Transfer decisions from managed policy data and measurements: the profile a
// schedule assigns to a moment, the profile lowered for a poor network, a
// bandwidth percentage as a limit, and the prefetch budget and ranking.

#include "libsync/reziviorlib.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QString>

namespace FRW {

class REZIVIROR_EXPORT ManagedScheduleEvaluator
{
public:
    // "conservative", "balanced" or "aggressive"; "balanced" when no window applies.
    static QString activeProfile(const QJsonArray &windows, const QDateTime &dateTime);
};

class REZIVIROR_EXPORT ManagedTransferTuning
{
public:
    static QString adaptiveProfile(const QString &requestedProfile, const QJsonObject &probePayload);
    // 0 means no limit.
    static int percentageLimit(qint64 rate, int percentage);
};

struct PrefetchSignal
{
    QString path;
    QDateTime lastAccessed;
    int accessCount = 0;
    int affinityCount = 0;
    bool affinityFloorMedium = false;
    bool affinityFloorHigh = false;
    bool excluded = false;
    qint64 sizeBytes = 0;
};

struct PrefetchCandidate
{
    QString path;
    double score = 0;
    qint64 sizeBytes = 0;
};

class REZIVIROR_EXPORT PrefetchPlanner
{
public:
    struct Budget
    {
        bool enabled = false;
        bool online = false;
        bool metered = false;
        bool requireUnmetered = true;
        bool onAcPower = false;
        bool requireAcPower = true;
        int batteryPercent = 0;
        int freeDiskPercent = 0;
        int minimumFreeDiskPercent = 15;
        qint64 maxBytes = 0;
        qint64 plannedBytes = 0;
    };

    static bool budgetAllows(const Budget &budget);
    static QList<PrefetchCandidate> rank(const QList<PrefetchSignal> &signalList, const QDateTime &now, double minScore);
};

}
