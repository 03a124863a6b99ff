/*
 * Computes transfer profiles, rate limits and prefetch choices from the arguments alone; the
 * functions are static and keep no state between calls. The schedule evaluator picks a profile for
 * a moment, and adaptiveProfile can lower a requested profile according to measured timeouts and
 * round-trip times. For prefetching, budgetAllows gives a yes or no for the conditions, while rank
 * scores and sorts the candidates without looking at the budget.
 */
#include "libsync/managed/managedtransfertuning.h"

#include <QtCore/QTime>

#include <algorithm>
#include <cmath>

namespace FRW {

namespace {
    bool isProfileWord(const QString &word)
    {
        return word == QLatin1String("conservative") || word == QLatin1String("balanced") || word == QLatin1String("aggressive");
    }

    bool daysContain(const QJsonArray &days, int day)
    {
        for (const QJsonValue &value : days) {
            const double number = value.toDouble();
            // Days run from 1 for Monday to 7 for Sunday, so the 0 given to fractions and
            // non-numbers matches none of them.
            const int asInt = (value.isDouble() && std::trunc(number) == number) ? int(number) : 0;
            if (asInt == day)
                return true;
        }
        return false;
    }
}

QString ManagedScheduleEvaluator::activeProfile(const QJsonArray &windows, const QDateTime &dateTime)
{
    const int today = dateTime.date().dayOfWeek();
    const int yesterday = today == 1 ? 7 : today - 1;
    const QTime time = dateTime.time();
    // Windows are tried in array order and the first match with a known profile word wins; a match
    // with an unknown word lets later windows decide.
    for (const QJsonValue &value : windows) {
        const QJsonObject window = value.toObject();
        const QTime from = QTime::fromString(window.value(QStringLiteral("from")).toString(), QStringLiteral("HH:mm"));
        const QTime to = QTime::fromString(window.value(QStringLiteral("to")).toString(), QStringLiteral("HH:mm"));
        // The format needs a real clock time, so a window ending at "24:00" is skipped.
        if (!from.isValid() || !to.isValid())
            continue;
        const QJsonArray days = window.value(QStringLiteral("days")).toArray();
        bool dayMatch = daysContain(days, today);
        bool timeMatch = false;
        if (to > from) {
            // The end is exclusive: a window from 08:00 to 17:00 no longer applies at 17:00.
            timeMatch = from <= time && time < to;
        } else {
            // A window past midnight belongs to the day it starts on. With 22:00 to 06:00 and days
            // [1], Tuesday 03:00 matches through yesterday, but Tuesday 23:00 does not.
            if (!dayMatch && daysContain(days, yesterday) && time < to)
                dayMatch = true;
            // Equal from and to make this true at every time, so such a window covers the whole of
            // a listed day.
            timeMatch = time >= from || time < to;
        }
        if (dayMatch && timeMatch) {
            const QString profile = window.value(QStringLiteral("profile")).toString();
            if (isProfileWord(profile))
                return profile;
        }
    }
    return QStringLiteral("balanced");
}

QString ManagedTransferTuning::adaptiveProfile(const QString &requestedProfile, const QJsonObject &probePayload)
{
    // Missing measurements count as 0, so an empty probe leaves the requested profile unchanged.
    const double p95 = probePayload.value(QStringLiteral("rttP95Ms")).toDouble(0);
    const double rate = probePayload.value(QStringLiteral("timeoutRate")).toDouble(0);
    if (rate >= 0.2 || p95 >= 1000)
        return QStringLiteral("conservative");
    // Only aggressive is lowered at this level: a p95 of 400 turns it into balanced, while
    // balanced stays as it is.
    if (requestedProfile == QLatin1String("aggressive") && (rate >= 0.05 || p95 >= 350))
        return QStringLiteral("balanced");
    return requestedProfile;
}

int ManagedTransferTuning::percentageLimit(qint64 rate, int percentage)
{
    // The result 0 stands for no limit, so a limited rate must never come out as 0; the lower
    // bound of 1024 at the end ensures that.
    if (rate <= 0 || percentage >= 100)
        return 0;
    percentage = std::max(percentage, 1);
    // rate * percentage could overflow for huge rates: divide first where needed.
    qint64 limit;
    if (rate > std::numeric_limits<qint64>::max() / 100)
        limit = rate / 100 * percentage;
    else
        limit = rate * percentage / 100;
    limit = std::min<qint64>(limit, 2147483647);
    return int(std::max<qint64>(limit, 1024));
}

bool PrefetchPlanner::budgetAllows(const Budget &budget)
{
    if (!budget.enabled || !budget.online)
        return false;
    if (budget.requireUnmetered && budget.metered)
        return false;
    if (budget.requireAcPower && !budget.onAcPower && budget.batteryPercent <= 40)
        return false;
    if (budget.freeDiskPercent < std::clamp(budget.minimumFreeDiskPercent, 5, 90))
        return false;
    return budget.maxBytes > 0 && budget.plannedBytes < budget.maxBytes;
}

QList<PrefetchCandidate> PrefetchPlanner::rank(const QList<PrefetchSignal> &signalList, const QDateTime &now, double minScore)
{
    QList<PrefetchCandidate> result;
    // Starting at 1 avoids a division by zero when all counts are 0.
    int maxAccess = 1;
    int maxAffinity = 1;
    for (const PrefetchSignal &s : signalList) {
        maxAccess = std::max(maxAccess, s.accessCount);
        maxAffinity = std::max(maxAffinity, s.affinityCount);
    }
    const double threshold = std::clamp(minScore, 0.0, 1.0);
    for (const PrefetchSignal &s : signalList) {
        if (s.path.isEmpty() || s.excluded || s.sizeBytes < 0)
            continue;
        // A last access in the future counts as age 0, and an unknown one as 8760 hours (365
        // days), which makes its recency almost nothing.
        const double ageHours = s.lastAccessed.isValid() ? double(std::max<qint64>(0, s.lastAccessed.secsTo(now))) / 3600.0 : 8760.0;
        const double recency = std::exp(-ageHours / 168.0);
        const double frequency = std::clamp(double(s.accessCount) / maxAccess, 0.0, 1.0);
        double affinity = std::clamp(double(s.affinityCount) / maxAffinity, 0.0, 1.0);
        if (s.affinityFloorMedium)
            affinity = std::max(affinity, 0.5);
        if (s.affinityFloorHigh)
            affinity = std::max(affinity, 0.8);
        // The weights add up to 1, so the score stays between 0 and 1. The highest access count, a
        // last access 168 hours ago and an affinity of 0.8 give 0.3 + 0.5 * 0.368 + 0.16, about
        // 0.644.
        const double score = 0.3 * frequency + 0.5 * recency + 0.2 * affinity;
        if (score >= threshold)
            result.append(PrefetchCandidate{s.path, score, s.sizeBytes});
    }
    std::stable_sort(result.begin(), result.end(), [](const PrefetchCandidate &a, const PrefetchCandidate &b) {
        if (a.score != b.score)
            return a.score > b.score;
        // Equal scores are ordered by path, so the ranking does not depend on the order of
        // differently named signals.
        return QString::compare(a.path, b.path, Qt::CaseSensitive) < 0;
    });
    return result;
}

}
