#include "libsync/managed/managedclienteventqueue.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUuid>
#include <QtNetwork/QHostAddress>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>

Q_LOGGING_CATEGORY(lcManagedEventQueue, "brimvale.sync.managedclienteventqueue", QtInfoMsg)

namespace FRW {

namespace {

    QString isoMs(const QDateTime &time)
    {
        return time.toUTC().toString(Qt::ISODateWithMs);
    }

    bool isSensitiveKey(const QString &key)
    {
        static const QStringList exact{QStringLiteral("authorization"), QStringLiteral("filename"), QStringLiteral("fileid"),
            QStringLiteral("itemidentifier"), QStringLiteral("token"), QStringLiteral("psk"), QStringLiteral("query"),
            // where the device is and what it is called on the network
            QStringLiteral("host"), QStringLiteral("devicename"), QStringLiteral("machinename"), QStringLiteral("bssid")};
        static const QStringList parts{QStringLiteral("path"), QStringLiteral("password"), QStringLiteral("privatekey"),
            QStringLiteral("apptoken"), QStringLiteral("wifipassword"), QStringLiteral("bssid"), QStringLiteral("macaddress"),
            QStringLiteral("keystroke"), QStringLiteral("keyboard"), QStringLiteral("screenshot"), QStringLiteral("clipboard"),
            QStringLiteral("filecontent"), QStringLiteral("filebody"), QStringLiteral("browsercontent"), QStringLiteral("searchterm"),
            QStringLiteral("searchquery"), QStringLiteral("resourceurl"),
            QStringLiteral("ssid"), QStringLiteral("ipaddress"), QStringLiteral("hostname"), QStringLiteral("networkname")};
        const QString lower = key.toLower();
        if (exact.contains(lower))
            return true;
        for (const QString &part : parts) {
            if (lower.contains(part))
                return true;
        }
        return false;
    }

    // A text that is an address of a private, link-local or unique-local network.
    bool isPrivateAddress(const QString &text)
    {
        QHostAddress address;
        if (text.size() > 64 || !address.setAddress(text))
            return false;
        static const QList<QPair<QHostAddress, int>> privateNets{
            QHostAddress::parseSubnet(QStringLiteral("10.0.0.0/8")),
            QHostAddress::parseSubnet(QStringLiteral("172.16.0.0/12")),
            QHostAddress::parseSubnet(QStringLiteral("192.168.0.0/16")),
            QHostAddress::parseSubnet(QStringLiteral("100.64.0.0/10")),
            QHostAddress::parseSubnet(QStringLiteral("169.254.0.0/16")),
            QHostAddress::parseSubnet(QStringLiteral("fc00::/7")),
            QHostAddress::parseSubnet(QStringLiteral("fe80::/10")),
            QHostAddress::parseSubnet(QStringLiteral("fec0::/10")),
        };
        for (const auto &net : privateNets) {
            if (address.isInSubnet(net))
                return true;
        }
        return false;
    }

    QJsonValue scrubValue(const QJsonValue &value, bool *keep)
    {
        *keep = true;
        if (value.isObject())
            return ManagedClientEventQueue::scrubSecrets(value.toObject());
        if (value.isArray()) {
            QJsonArray out;
            for (const QJsonValue &element : value.toArray()) {
                bool keepElement = true;
                const QJsonValue scrubbed = scrubValue(element, &keepElement);
                if (keepElement)
                    out.append(scrubbed);
            }
            return out;
        }
        if (value.isString() && isPrivateAddress(value.toString()))
            *keep = false;
        return value;
    }

}

ManagedClientEventQueue::ManagedClientEventQueue(const QString &databasePath)
    : _connectionName(QStringLiteral("halvik-managed-events-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)))
{
    _db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    _db.setDatabaseName(databasePath);
    if (!_db.open()) {
        qCWarning(lcManagedEventQueue) << "Could not open managed event queue" << _db.lastError().text();
        return;
    }
    QSqlQuery query(_db);
    // One small write per event: the write-ahead log keeps each insert cheap
    // and still survives a crash of the process.
    query.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    query.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    if (!query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT,security INTEGER NOT NULL,"
                                   "event_type TEXT NOT NULL,observed_at TEXT NOT NULL,payload_json BLOB NOT NULL,payload_bytes INTEGER NOT NULL)"))
        || !query.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value INTEGER NOT NULL)"))) {
        qCWarning(lcManagedEventQueue) << "Could not initialize managed event queue" << query.lastError().text();
        return;
    }
    _initialized = true;
}

ManagedClientEventQueue::~ManagedClientEventQueue()
{
    _db.close();
    _db = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connectionName);
}

bool ManagedClientEventQueue::isSecurityEvent(const QString &eventType)
{
    return eventType.startsWith(QLatin1String("security."), Qt::CaseSensitive);
}

QJsonObject ManagedClientEventQueue::scrubSecrets(const QJsonObject &object)
{
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        if (isSensitiveKey(it.key()))
            continue;
        bool keep = true;
        const QJsonValue scrubbed = scrubValue(it.value(), &keep);
        if (keep)
            out.insert(it.key(), scrubbed);
    }
    return out;
}

bool ManagedClientEventQueue::enqueue(const QString &eventType, const QJsonObject &payload)
{
    if (!_initialized || eventType.isEmpty())
        return false;
    const QByteArray json = QJsonDocument(scrubSecrets(payload)).toJson(QJsonDocument::Compact);
    if (json.size() > maxPayloadBytes)
        return false;
    QMutexLocker lock(&_mutex);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    if (eventType == QLatin1String("usage.operation")) {
        QSqlQuery dup(_db);
        dup.prepare(QStringLiteral("SELECT 1 FROM events WHERE event_type=? AND payload_json=? AND observed_at>=? LIMIT 1"));
        dup.addBindValue(eventType);
        dup.addBindValue(json);
        dup.addBindValue(isoMs(now.addSecs(-10)));
        if (dup.exec() && dup.next())
            return true;
    }
    QSqlQuery insert(_db);
    insert.prepare(QStringLiteral("INSERT INTO events(security,event_type,observed_at,payload_json,payload_bytes) VALUES(?,?,?,?,?)"));
    insert.addBindValue(isSecurityEvent(eventType) ? 1 : 0);
    insert.addBindValue(eventType.left(64));
    insert.addBindValue(isoMs(now));
    insert.addBindValue(json);
    insert.addBindValue(qint64(json.size()));
    if (!insert.exec())
        return false;
    prune();
    return true;
}

void ManagedClientEventQueue::prune()
{
    QSqlQuery totals(_db);
    if (!totals.exec(QStringLiteral("SELECT COUNT(*),COALESCE(SUM(payload_bytes),0) FROM events")) || !totals.next())
        return;
    qint64 count = totals.value(0).toLongLong();
    qint64 bytes = totals.value(1).toLongLong();
    while (count > maxEvents || bytes > maxStoredBytes) {
        QSqlQuery oldest(_db);
        if (!oldest.exec(QStringLiteral("SELECT id,payload_bytes FROM events WHERE security=0 ORDER BY id ASC LIMIT 1")) || !oldest.next())
            return;
        const qint64 id = oldest.value(0).toLongLong();
        const qint64 size = oldest.value(1).toLongLong();
        QSqlQuery drop(_db);
        drop.prepare(QStringLiteral("DELETE FROM events WHERE id=?"));
        drop.addBindValue(id);
        if (!drop.exec())
            return;
        --count;
        bytes -= size;
    }
}

ManagedClientEventQueue::Batch ManagedClientEventQueue::takeBatch(bool security, int limit)
{
    Batch batch;
    if (!_initialized)
        return batch;
    QMutexLocker lock(&_mutex);
    QSqlQuery query(_db);
    query.prepare(QStringLiteral("SELECT id,event_type,observed_at,payload_json FROM events WHERE security=? ORDER BY id ASC LIMIT ?"));
    query.addBindValue(security ? 1 : 0);
    query.addBindValue(std::clamp(limit, 1, maxBatch));
    if (!query.exec())
        return batch;
    while (query.next()) {
        const QJsonObject payload = scrubSecrets(QJsonDocument::fromJson(query.value(3).toByteArray()).object());
        batch.ids.append(query.value(0).toLongLong());
        batch.events.append(QJsonObject{{QStringLiteral("eventType"), query.value(1).toString()},
            {QStringLiteral("observedAt"), query.value(2).toString()}, {QStringLiteral("payload"), payload}});
    }
    return batch;
}

bool ManagedClientEventQueue::remove(const QList<qint64> &ids)
{
    if (ids.isEmpty())
        return true;
    if (!_initialized)
        return false;
    QMutexLocker lock(&_mutex);
    if (!_db.transaction())
        return false;
    QSqlQuery drop(_db);
    if (!drop.prepare(QStringLiteral("DELETE FROM events WHERE id=?"))) {
        _db.rollback();
        return false;
    }
    for (const qint64 id : ids) {
        drop.bindValue(0, id);
        if (!drop.exec()) {
            _db.rollback();
            return false;
        }
    }
    return _db.commit();
}

quint64 ManagedClientEventQueue::nextSequence(bool security)
{
    if (!_initialized)
        return 0;
    QMutexLocker lock(&_mutex);
    const QString key = security ? QStringLiteral("securitySequence") : QStringLiteral("operationalSequence");
    if (!_db.transaction())
        return 0;
    QSqlQuery bump(_db);
    bump.prepare(QStringLiteral("INSERT INTO state(key,value) VALUES(?,1) ON CONFLICT(key) DO UPDATE SET value=value+1"));
    bump.addBindValue(key);
    QSqlQuery read(_db);
    read.prepare(QStringLiteral("SELECT value FROM state WHERE key=?"));
    read.addBindValue(key);
    if (!bump.exec() || !read.exec() || !read.next()) {
        _db.rollback();
        return 0;
    }
    const quint64 value = read.value(0).toULongLong();
    read.finish();
    if (!_db.commit())
        return 0;
    return value;
}

ManagedClientEventQueue::Stats ManagedClientEventQueue::stats()
{
    Stats result;
    if (!_initialized)
        return result;
    QMutexLocker lock(&_mutex);
    QSqlQuery query(_db);
    if (!query.exec(QStringLiteral("SELECT security,COUNT(*),COALESCE(SUM(payload_bytes),0) FROM events GROUP BY security")))
        return result;
    while (query.next()) {
        if (query.value(0).toInt() != 0)
            result.securityEvents = query.value(1).toInt();
        else
            result.operationalEvents = query.value(1).toInt();
        result.payloadBytes += query.value(2).toLongLong();
    }
    return result;
}

}
