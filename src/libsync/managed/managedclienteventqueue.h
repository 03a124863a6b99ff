#pragma once
// The durable store between recording managed-client events and uploading
// them: an SQLite file with operational and security events, scrubbed of
// sensitive members, bounded in size, handed out in batches in arrival order,
// with one persistent upload sequence counter per class.

#include "common/ownsql.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QMutex>
#include <QtCore/QString>

namespace FRW {

class REZIVIROR_EXPORT ManagedClientEventQueue
{
public:
    struct Stats
    {
        qint32 operationalEvents = 0;
        qint32 securityEvents = 0;
        qint64 payloadBytes = 0;
    };
    struct Batch
    {
        QList<qint64> ids;
        QJsonArray events;
    };

    static constexpr int maxPayloadBytes = 65536;
    static constexpr int maxEvents = 5000;
    static constexpr qint64 maxStoredBytes = 5242880;
    static constexpr int maxBatch = 200;

    explicit ManagedClientEventQueue(const QString &databasePath);
    ~ManagedClientEventQueue();
    ManagedClientEventQueue(const ManagedClientEventQueue &) = delete;
    ManagedClientEventQueue &operator=(const ManagedClientEventQueue &) = delete;

    bool isInitialized() const { return _initialized; }
    bool enqueue(const QString &eventType, const QJsonObject &payload);
    Batch takeBatch(bool security, int limit);
    bool remove(const QList<qint64> &ids);
    quint64 nextSequence(bool security);
    Stats stats();

    static bool isSecurityEvent(const QString &eventType);
    // Drops sensitive members (credentials, paths, file names, user input,
    // network names, host names) and values that are private network
    // addresses, at any depth.
    static QJsonObject scrubSecrets(const QJsonObject &object);

private:
    void prune();

    SqlDatabase _db; // used under _mutex only
    QMutex _mutex;
    bool _initialized = false;
};

}
