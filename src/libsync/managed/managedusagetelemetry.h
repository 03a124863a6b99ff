#pragma once
// Usage events and system snapshots of managed devices: fixed action and
// outcome words and coarse buckets instead of exact figures, so that the
// telemetry tells how the client is used but never what the user works on.

#include "libsync/reziviorlib.h"

#include <QtCore/QJsonObject>
#include <QtCore/QString>

class QStorageInfo;

namespace FRW {

class REZIVIROR_EXPORT ManagedUsageTelemetry
{
public:
    enum Action {
        SessionStart = 0,
        SessionStop = 1,
        Tray = 2,
        Settings = 3,
        Transfer = 4,
        Search = 5,
        OfflinePin = 6,
        FreeSpace = 7,
        SyncPause = 8,
        SyncResume = 9,
    };
    enum Outcome {
        Success = 0,
        Failed = 1,
        Cancelled = 2,
        Unknown = 3,
    };

    static QString eventType() { return QStringLiteral("usage.operation"); }
    static QJsonObject payload(Action action, Outcome outcome, qint64 durationMs, qint64 itemCount, qint64 retryCount, qint64 bytes,
        const QString &errorCode);
    static QJsonObject startupPayload(const QString &clientVersion);
    static QString durationBucket(qint64 ms);
    static QString byteCountBucket(qint64 bytes);

    // Public for tests of the word tables.
    static QString actionName(int action);
    static QString outcomeName(int outcome);
    static QString boundedErrorCode(const QString &code);
    static QString countBucket(qint64 count);
    static QString diskPressure(const QStorageInfo &volume);
};

class REZIVIROR_EXPORT ManagedSystemMetrics
{
public:
    static QJsonObject snapshot();
    static QString workingSetBucket(qint64 bytes);
    static qint64 currentWorkingSetBytes();
};

}
