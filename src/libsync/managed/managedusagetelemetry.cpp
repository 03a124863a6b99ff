/*
 * Builds the JSON bodies of usage events and a small system snapshot, with figures reduced to
 * words before they leave. payload() passes its arguments through the naming and bucketing helpers
 * and drops a field whose helper answers with an empty string, so a helper's empty result means
 * "do not report". startupPayload() describes the platform, the processor count and the disk that
 * holds the configuration. The functions are static and keep nothing between calls.
 */
#include "libsync/managed/managedusagetelemetry.h"

#include "libsync/config/configfile.h"
#include "platform/psapi.h"

#include <QtCore/QStorageInfo>
#include <QtCore/QSysInfo>
#include <QtCore/QThread>

namespace FRW {

QString ManagedUsageTelemetry::actionName(int action)
{
    // Indexed by the value of Action, so the words must stand in the order of the enum: Transfer
    // is 4 and picks "transfer". A new action needs its word at the same position.
    static const char *const words[] = {"sessionStart", "sessionStop", "tray", "settings", "transfer", "search", "offlinePin",
        "freeSpace", "syncPause", "syncResume"};
    if (action < 0 || action >= int(std::size(words)))
        return QStringLiteral("unknown");
    return QString::fromLatin1(words[action]);
}

QString ManagedUsageTelemetry::outcomeName(int outcome)
{
    switch (outcome) {
    case Success:
        return QStringLiteral("success");
    case Failed:
        return QStringLiteral("failed");
    case Cancelled:
        return QStringLiteral("cancelled");
    // Covers the enumerator Unknown (3) as well as numbers outside the enum, since the parameter
    // is a plain int.
    default:
        return QStringLiteral("unknown");
    }
}

QString ManagedUsageTelemetry::boundedErrorCode(const QString &code)
{
    // An overlong code is dropped whole instead of cut: 64 characters pass, 65 give an empty
    // string.
    if (code.size() > 64)
        return {};
    for (const QChar c : code) {
        // One space, slash or colon rejects the entire code, which keeps out sentences and paths
        // with separators. Letters of other scripts pass, because the test is by Unicode category.
        if (!(c.isLetterOrNumber() || c == u'-' || c == u'.' || c == u'_'))
            return {};
    }
    return code;
}

QString ManagedUsageTelemetry::durationBucket(qint64 ms)
{
    // A negative duration stands for "not measured" and makes payload() omit the field. The upper
    // limits below are exclusive: 999 is "under1s", 1000 is "1to10s" and 60000 is "over60s".
    if (ms < 0)
        return {};
    if (ms < 1000)
        return QStringLiteral("under1s");
    if (ms < 10000)
        return QStringLiteral("1to10s");
    if (ms < 60000)
        return QStringLiteral("10to60s");
    return QStringLiteral("over60s");
}

QString ManagedUsageTelemetry::countBucket(qint64 count)
{
    if (count < 0)
        return {};
    if (count == 0)
        return QStringLiteral("0");
    if (count == 1)
        return QStringLiteral("1");
    if (count <= 5)
        return QStringLiteral("2to5");
    if (count <= 20)
        return QStringLiteral("6to20");
    return QStringLiteral("21plus");
}

QString ManagedUsageTelemetry::byteCountBucket(qint64 bytes)
{
    if (bytes < 0)
        return {};
    if (bytes == 0)
        return QStringLiteral("0");
    // Here the upper limits are inclusive, unlike those of durationBucket(): 1048576 bytes are
    // still "upTo1MiB", one byte more is "1to10MiB".
    if (bytes <= 1048576)
        return QStringLiteral("upTo1MiB");
    if (bytes <= 10485760)
        return QStringLiteral("1to10MiB");
    if (bytes <= 104857600)
        return QStringLiteral("10to100MiB");
    if (bytes <= 1073741824)
        return QStringLiteral("100MiBto1GiB");
    return QStringLiteral("over1GiB");
}

QString ManagedUsageTelemetry::diskPressure(const QStorageInfo &volume)
{
    // The test for a total of zero or less also protects the division below.
    if (!volume.isValid() || !volume.isReady() || volume.bytesTotal() <= 0)
        return QStringLiteral("unknown");
    // Whole percent, rounded down: 149 GB available of 1000 GB gives 14 and therefore "low".
    // Multiplying first matters, as dividing first would give 0 for a volume that is not empty.
    const qint64 share = volume.bytesAvailable() * 100 / volume.bytesTotal();
    if (share < 5)
        return QStringLiteral("critical");
    if (share < 15)
        return QStringLiteral("low");
    return QStringLiteral("normal");
}

QJsonObject ManagedUsageTelemetry::payload(Action action, Outcome outcome, qint64 durationMs, qint64 itemCount, qint64 retryCount,
    qint64 bytes, const QString &errorCode)
{
    QJsonObject o{{QStringLiteral("schemaVersion"), 1}, {QStringLiteral("action"), actionName(action)},
        {QStringLiteral("outcome"), outcomeName(outcome)}};
    const auto put = [&o](const char *key, const QString &value) {
        if (!value.isEmpty())
            o.insert(QLatin1String(key), value);
    };
    put("durationBucket", durationBucket(durationMs));
    put("itemCountBucket", countBucket(itemCount));
    // Zero retries are reported as "0", which is not an empty string; only a negative count leaves
    // the field out.
    put("retryCountBucket", countBucket(retryCount));
    put("byteCountBucket", byteCountBucket(bytes));
    put("errorCode", boundedErrorCode(errorCode));
    return o;
}

QJsonObject ManagedUsageTelemetry::startupPayload(const QString &clientVersion)
{
    // The version is cut to 64 characters, not dropped like a long error code. Eight logical
    // processors come out as "6to20".
    return QJsonObject{
        {QStringLiteral("schemaVersion"), 1},
        {QStringLiteral("action"), QStringLiteral("sessionStart")},
        {QStringLiteral("outcome"), QStringLiteral("success")},
        {QStringLiteral("platform"), QSysInfo::productType()},
        {QStringLiteral("osVersion"), QSysInfo::productVersion()},
        {QStringLiteral("clientVersion"), clientVersion.left(64)},
        {QStringLiteral("cpuCoreBucket"), countBucket(QThread::idealThreadCount())},
        {QStringLiteral("diskPressure"), diskPressure(QStorageInfo(ConfigFile().configPath()))},
        {QStringLiteral("workingSet"), QStringLiteral("unknown")},
        {QStringLiteral("powerState"), QStringLiteral("unknown")},
    };
}

QString ManagedSystemMetrics::workingSetBucket(qint64 bytes)
{
    // Takes the -1 that currentWorkingSetBytes() returns on failure. The answer is a word and not
    // an empty string, so snapshot() has the field in either case.
    if (bytes < 0)
        return QStringLiteral("unknown");
    if (bytes < 134217728)
        return QStringLiteral("under128MiB");
    if (bytes < 536870912)
        return QStringLiteral("128to512MiB");
    if (bytes < 1073741824)
        return QStringLiteral("512MiBto1GiB");
    return QStringLiteral("over1GiB");
}

qint64 ManagedSystemMetrics::currentWorkingSetBytes()
{
    PROCESS_MEMORY_COUNTERS counters{};
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters))
        return -1;
    return qint64(counters.WorkingSetSize);
}

QJsonObject ManagedSystemMetrics::snapshot()
{
    return QJsonObject{{QStringLiteral("workingSetBucket"), workingSetBucket(currentWorkingSetBytes())},
        {QStringLiteral("powerState"), QStringLiteral("unknown")}};
}

}
