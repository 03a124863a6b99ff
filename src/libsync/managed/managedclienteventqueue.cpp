/*
 * Stores managed-client events in a SQLite database until the caller removes them, stripping
 * sensitive keys and private addresses from their payloads. enqueue scrubs, inserts and then
 * prunes; takeBatch reads the oldest events but leaves them stored, and the caller passes their
 * ids to remove when they are done with. nextSequence keeps a lasting counter for each of the two
 * kinds of event, security and operational. One mutex guards the shared connection, and
 * _initialized, set only when the constructor succeeds, makes the other public operations return
 * empty, zero or false without a database.
 */
#include "libsync/managed/managedclienteventqueue.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QHostAddress>

Q_LOGGING_CATEGORY(lcManagedEventQueue, "brimvale.sync.managedclienteventqueue", QtInfoMsg)

namespace FRW {

namespace {

    // Converting to UTC with fixed milliseconds gives texts of equal width, so comparing them as
    // strings in SQL orders them by time.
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
        // Both lists are lower case and are matched against the lowered key. Whole-name entries
        // leave longer names alone: "token" is dropped but "tokenCount" stays. Fragments match
        // anywhere: "localHostName" is dropped because it contains "hostname".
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
{
    QMutexLocker lock(&_mutex);
    if (!_db.openOrCreateReadWrite(databasePath)) {
        qCWarning(lcManagedEventQueue) << "Could not open managed event queue" << _db.error();
        return;
    }
    // One small write per event: the write-ahead log keeps each insert cheap
    // and still survives a crash of the process.
    _db.execSimple("PRAGMA journal_mode=WAL");
    // With the write-ahead log, this level may lose the latest commits on a power cut but does not
    // corrupt the database.
    _db.execSimple("PRAGMA synchronous=NORMAL");
    // AUTOINCREMENT never reuses an id, so ids held from an earlier takeBatch cannot come to mean
    // a newer event after pruning.
    if (!_db.execSimple("CREATE TABLE IF NOT EXISTS events(id INTEGER PRIMARY KEY AUTOINCREMENT,security INTEGER NOT NULL,"
                        "event_type TEXT NOT NULL,observed_at TEXT NOT NULL,payload_json BLOB NOT NULL,payload_bytes INTEGER NOT NULL)")
        || !_db.execSimple("CREATE TABLE IF NOT EXISTS state(key TEXT PRIMARY KEY, value INTEGER NOT NULL)")) {
        qCWarning(lcManagedEventQueue) << "Could not initialize managed event queue" << _db.error();
        return;
    }
    _initialized = true;
}

ManagedClientEventQueue::~ManagedClientEventQueue()
{
    QMutexLocker lock(&_mutex);
    _db.close();
}

bool ManagedClientEventQueue::isSecurityEvent(const QString &eventType)
{
    // The match is exact in case: "security.login" counts, "Security.login" does not. The result
    // is stored with the event and decides which batches it joins and whether prune may drop it.
    return eventType.startsWith(QLatin1String("security."), Qt::CaseSensitive);
}

QJsonObject ManagedClientEventQueue::scrubSecrets(const QJsonObject &object)
{
    QJsonObject out;
    for (auto it = object.begin(); it != object.end(); ++it) {
        // The key is tested before the value, so a sensitive key takes its whole subtree with it.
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
    // The limit applies to the scrubbed, compact JSON. A larger event is refused whole, never cut
    // short.
    if (json.size() > maxPayloadBytes)
        return false;
    QMutexLocker lock(&_mutex);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The payload is a BLOB, as in every file this queue wrote: a TEXT of the
    // same bytes would never match a stored one.
    if (eventType == QLatin1String("usage.operation")) {
        SqlQuery dup(_db);
        if (dup.prepare("SELECT 1 FROM events WHERE event_type=?1 AND payload_json=?2 AND observed_at>=?3 LIMIT 1") == 0) {
            dup.bindValue(1, eventType);
            dup.bindBlob(2, json);
            // An identical payload seen within ten seconds counts as already queued and reports
            // success. The stored time is not refreshed: after a row at 12:00:00.000, a repeat at
            // 12:00:10.000 is absorbed, but one at 12:00:10.001 gets a new row.
            dup.bindValue(3, isoMs(now.addSecs(-10)));
            if (dup.exec() && dup.next().hasRow)
                return true;
        }
    }
    SqlQuery insert(_db);
    if (insert.prepare("INSERT INTO events(security,event_type,observed_at,payload_json,payload_bytes) VALUES(?1,?2,?3,?4,?5)") != 0)
        return false;
    insert.bindValue(1, isSecurityEvent(eventType) ? 1 : 0);
    insert.bindValue(2, eventType.left(64));
    insert.bindValue(3, isoMs(now));
    insert.bindBlob(4, json);
    insert.bindValue(5, qint64(json.size()));
    if (!insert.exec())
        return false;
    // prune takes no lock itself and relies on the one held here. Its outcome does not change the
    // result of enqueue.
    prune();
    return true;
}

void ManagedClientEventQueue::prune()
{
    SqlQuery totals(_db);
    if (totals.prepare("SELECT COUNT(*),COALESCE(SUM(payload_bytes),0) FROM events") != 0 || !totals.exec() || !totals.next().hasRow)
        return;
    // The byte total adds up payload sizes only, not the size of the database file.
    qint64 count = qint64(totals.int64Value(0));
    qint64 bytes = qint64(totals.int64Value(1));
    if (count <= maxEvents && bytes <= maxStoredBytes)
        return;
    SqlQuery oldest(_db);
    SqlQuery drop(_db);
    if (oldest.prepare("SELECT id,payload_bytes FROM events WHERE security=0 ORDER BY id ASC LIMIT 1") != 0
        || drop.prepare("DELETE FROM events WHERE id=?1") != 0)
        return;
    while (count > maxEvents || bytes > maxStoredBytes) {
        oldest.reset_and_clear_bindings();
        // No row means that only security events remain. They are never dropped here, so the store
        // may then stay above its limits.
        if (!oldest.exec() || !oldest.next().hasRow)
            return;
        const qint64 id = qint64(oldest.int64Value(0));
        const qint64 size = qint64(oldest.int64Value(1));
        drop.reset_and_clear_bindings();
        drop.bindValue(1, id);
        if (!drop.exec())
            return;
        // The totals are adjusted by hand to avoid recounting the table for each deletion.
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
    SqlQuery query(_db);
    if (query.prepare("SELECT id,event_type,observed_at,payload_json FROM events WHERE security=?1 ORDER BY id ASC LIMIT ?2") != 0)
        return batch;
    query.bindValue(1, security ? 1 : 0);
    // A limit of 0 or less becomes 1, since SQLite reads a negative LIMIT as no limit at all;
    // large values are cut to maxBatch.
    query.bindValue(2, std::clamp(limit, 1, maxBatch));
    if (!query.exec())
        return batch;
    while (query.next().hasRow) {
        // Rows can outlast the process that wrote them, so the current rules are applied again on
        // the way out. A payload that does not parse becomes an empty object, and its id still
        // joins the batch so that it can be removed.
        const QJsonObject payload = scrubSecrets(QJsonDocument::fromJson(query.baValue(3)).object());
        batch.ids.append(qint64(query.int64Value(0)));
        batch.events.append(QJsonObject{{QStringLiteral("eventType"), query.stringValue(1)},
            {QStringLiteral("observedAt"), query.stringValue(2)}, {QStringLiteral("payload"), payload}});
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
    // The deletions succeed or fail together. An id that prune has already dropped matches no row
    // and is not an error.
    if (!_db.transaction())
        return false;
    SqlQuery drop(_db);
    if (drop.prepare("DELETE FROM events WHERE id=?1") != 0) {
        _db.rollback();
        return false;
    }
    for (const qint64 id : ids) {
        drop.reset_and_clear_bindings();
        drop.bindValue(1, id);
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
    quint64 value = 0;
    {
        SqlQuery bump(_db);
        SqlQuery read(_db);
        // The first call for a key stores 1 and later calls add one, giving 1, 2, 3 across
        // restarts. The && chain stops at the first failing step; the comma operator slips in each
        // bind, whose result is not tested.
        const bool ok = bump.prepare("INSERT INTO state(key,value) VALUES(?1,1) ON CONFLICT(key) DO UPDATE SET value=value+1") == 0
            && (bump.bindValue(1, key), bump.exec()) && read.prepare("SELECT value FROM state WHERE key=?1") == 0
            && (read.bindValue(1, key), read.exec()) && read.next().hasRow;
        if (!ok) {
            _db.rollback();
            return 0;
        }
        value = read.int64Value(0);
    }
    // A number is handed out only after its increment is committed; 0 means failure, as real
    // numbers start at 1.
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
    SqlQuery query(_db);
    if (query.prepare("SELECT security,COUNT(*),COALESCE(SUM(payload_bytes),0) FROM events GROUP BY security") != 0 || !query.exec())
        return result;
    // At most two rows arrive, and a kind without events has none, leaving its count at the
    // default. Three security events of 100 bytes in total and five operational ones of 50 give 3,
    // 5 and 150.
    while (query.next().hasRow) {
        if (query.intValue(0) != 0)
            result.securityEvents = query.intValue(1);
        else
            result.operationalEvents = query.intValue(1);
        result.payloadBytes += qint64(query.int64Value(2));
    }
    return result;
}

}
