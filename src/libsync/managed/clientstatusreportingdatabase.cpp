/*
 * Counts the client statuses of one account in a SQLite file and remembers when the last report
 * was accepted. The constructor opens the file, creates both tables and compares a hash of the
 * status names with the stored one; if they differ, the counts are dropped, since rows written
 * under another set of statuses could be misread. A report is built from the rows, and once it is
 * accepted its counts are subtracted again. The mutex is recursive because the constructor holds
 * it while it calls methods that lock it themselves.
 */
#include "libsync/managed/clientstatusreportingdatabase.h"

#include "libsync/account/account.h"
#include "libsync/account/clientstatusreportingcommon.h"
#include "libsync/config/configfile.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcClientStatusReportingDatabase, "brimvale.sync.clientstatusreportingdatabase", QtInfoMsg)

namespace FRW {

namespace {
    constexpr char lastSentKey[] = "lastClientStatusReportSentTime";
    constexpr char namesHashKey[] = "statusNamesHash";

    // Files written before this store had its own SQLite layer hold the names
    // and the hash as BLOBs: they are bound as BLOBs still, so that a name
    // meets its existing row.
    QByteArray keyValueSelect() { return QByteArrayLiteral("SELECT value FROM keyvalue WHERE key = ?1"); }
    // REPLACE relies on key being the primary key of keyvalue: a second write under the same key
    // overwrites the first instead of adding a row.
    QByteArray keyValueUpsert() { return QByteArrayLiteral("INSERT OR REPLACE INTO keyvalue (key, value) VALUES(?1, ?2);"); }
}

// While this is not empty, every account gets this one path, whatever its URL or user.
QString ClientStatusReportingDatabase::dbPathForTesting;

QString ClientStatusReportingDatabase::makeDbPath(const Account *account)
{
    if (!dbPathForTesting.isEmpty())
        return dbPathForTesting;
    // The digest is taken over "url@user" and its first 6 bytes give the 12 hex digits of the
    // name. The same account therefore finds its file again at the next start; building the key in
    // another way would start an empty store and leave the old counts behind.
    const QString key = QStringLiteral("%1@%2").arg(account->url().toString(), account->davUser());
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5);
    return ConfigFile().configPath() + QStringLiteral(".userdata_%1.db").arg(QString::fromLatin1(digest.left(6).toHex()));
}

ClientStatusReportingDatabase::ClientStatusReportingDatabase(const Account *account)
    : _path(makeDbPath(account))
{
    QMutexLocker locker(&_mutex);
    // Each early return below leaves _isInitialized false, which is how a caller learns that the
    // store could not be set up.
    if (!_database.openOrCreateReadWrite(_path)) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not setup client reporting, database connection error." << _database.error();
        return;
    }
    // The primary key on name is what ON CONFLICT(name) in setClientStatusReportingRecord() needs;
    // without a unique index SQLite refuses to prepare that statement.
    SqlQuery statusTable(_database);
    if (statusTable.prepare("CREATE TABLE IF NOT EXISTS clientstatusreporting(name VARCHAR(4096) PRIMARY KEY,"
                            "status INTEGER(8),count INTEGER,lastOccurrence INTEGER(8))")
            != 0
        || !statusTable.exec()) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not setup client clientstatusreporting table:" << statusTable.error();
        return;
    }
    SqlQuery keyValueTable(_database);
    if (keyValueTable.prepare("CREATE TABLE IF NOT EXISTS keyvalue(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key))") != 0
        || !keyValueTable.exec()) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not setup client keyvalue table:" << keyValueTable.error();
        return;
    }
    if (updateStatusNamesHash())
        _isInitialized = true;
}

ClientStatusReportingDatabase::~ClientStatusReportingDatabase()
{
    QMutexLocker locker(&_mutex);
    _database.close();
}

// Adds one occurrence, whatever _numOccurences of the record says: a new name is inserted with
// count 1, a known name has its count raised and its time replaced. Three calls for one name leave
// a single row with count 3 and the time of the third call.
Result<void, QString> ClientStatusReportingDatabase::setClientStatusReportingRecord(const ClientStatusReportingRecord &record) const
{
    if (!record.isValid()) {
        qCWarning(lcClientStatusReportingDatabase) << "Failed to set ClientStatusReportingRecord";
        return QStringLiteral("Invalid parameter");
    }
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    const bool prepared = query.prepare("INSERT OR REPLACE INTO clientstatusreporting (name, status, count, lastOccurrence) VALUES(?1, ?2, ?3, ?4)"
                                        " ON CONFLICT(name) DO UPDATE SET count = count + 1, lastOccurrence = ?4;")
        == 0;
    if (prepared) {
        // SQLite never treats a BLOB and a TEXT value as equal, so a name bound as text would miss
        // the existing row and open a second one.
        query.bindBlob(1, record._name);
        query.bindValue(2, record._status);
        query.bindValue(3, 1);
        query.bindValue(4, record._lastOccurence);
    }
    if (!prepared || !query.exec()) {
        const QString error = query.error();
        qCWarning(lcClientStatusReportingDatabase) << "Could not report client status:" << error;
        return error;
    }
    return {};
}

// A failed query gives an empty list, the same as an empty table, so the caller then finds nothing
// to report. The rows come in no promised order.
QList<ClientStatusReportingRecord> ClientStatusReportingDatabase::getClientStatusReportingRecords() const
{
    QMutexLocker locker(&_mutex);
    QList<ClientStatusReportingRecord> records;
    SqlQuery query(_database);
    if (query.prepare("SELECT name, status, count, lastOccurrence FROM clientstatusreporting") != 0 || !query.exec()) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not get records from clientstatusreporting:" << query.error();
        return records;
    }
    while (query.next().hasRow) {
        ClientStatusReportingRecord record;
        record._name = query.baValue(0);
        record._status = qint32(query.int64Value(1));
        record._numOccurences = query.int64Value(2);
        record._lastOccurence = query.int64Value(3);
        records.append(record);
    }
    return records;
}

Result<void, QString> ClientStatusReportingDatabase::deleteClientStatusReportingRecords() const
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    if (query.prepare("DELETE FROM clientstatusreporting") != 0 || !query.exec()) {
        const QString error = query.error();
        qCWarning(lcClientStatusReportingDatabase) << "Could not delete records from clientstatusreporting:" << error;
        return error;
    }
    return {};
}

// Subtracts instead of deleting outright, because statuses may be stored while a report is on its
// way. If a row was reported with count 5 and has reached 7 by now, 2 remain; if it is still 5, it
// drops to 0 and is removed.
Result<void, QString> ClientStatusReportingDatabase::deleteClientStatusReportingRecords(const QList<ClientStatusReportingRecord> &reported) const
{
    QMutexLocker locker(&_mutex);
    // Undoes the subtractions already made for earlier records, so a failure halfway does not
    // leave some counts reduced and others not.
    const auto fail = [this](const QString &error) {
        _database.rollback();
        qCWarning(lcClientStatusReportingDatabase) << "Could not delete records from clientstatusreporting:" << error;
        return error;
    };
    if (!_database.transaction()) {
        const QString error = _database.error();
        qCWarning(lcClientStatusReportingDatabase) << "Could not delete records from clientstatusreporting:" << error;
        return error;
    }
    SqlQuery subtract(_database);
    SqlQuery drop(_database);
    if (subtract.prepare("UPDATE clientstatusreporting SET count = count - ?1 WHERE name = ?2") != 0)
        return fail(subtract.error());
    if (drop.prepare("DELETE FROM clientstatusreporting WHERE name = ?1 AND count <= 0") != 0)
        return fail(drop.error());
    for (const ClientStatusReportingRecord &record : reported) {
        // Both statements are prepared once and reused for each record; SQLite accepts new
        // bindings only after a reset of a statement that has run.
        subtract.reset_and_clear_bindings();
        subtract.bindValue(1, qint64(record._numOccurences));
        subtract.bindBlob(2, record._name);
        if (!subtract.exec())
            return fail(subtract.error());
        drop.reset_and_clear_bindings();
        drop.bindBlob(1, record._name);
        if (!drop.exec())
            return fail(drop.error());
    }
    if (!_database.commit())
        return fail(_database.error());
    return {};
}

// Returns 0 when nothing is stored or the read fails. The sender takes 0 as a report sent in 1970,
// so the next one is due at once.
quint64 ClientStatusReportingDatabase::getLastSentReportTimestamp() const
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    if (query.prepare(keyValueSelect()) != 0) {
        qCDebug(lcClientStatusReportingDatabase) << "Could not read last timestamp for client status report.";
        return 0;
    }
    query.bindValue(1, QString::fromLatin1(lastSentKey));
    if (!query.exec() || !query.next().hasRow) {
        qCDebug(lcClientStatusReportingDatabase) << "No timestamp found for client status report. It was not sent yet.";
        return 0;
    }
    // Stored as text (the column's affinity), read as the number it spells.
    return query.stringValue(0).toULongLong();
}

void ClientStatusReportingDatabase::setLastSentReportTimestamp(quint64 timestamp) const
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    // The order inside the condition matters: || stops at a failed prepare, so values are bound
    // only to a prepared statement, and the comma operator runs both bindings before exec().
    if (query.prepare(keyValueUpsert()) != 0
        || (query.bindValue(1, QString::fromLatin1(lastSentKey)), query.bindValue(2, QString::number(timestamp)), !query.exec())) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not set last sent report timestamp from keyvalue table. No such record:" << lastSentKey;
    }
}

// An empty result stands for a failed read as well as for a missing entry. It never equals a
// computed hash of 32 hex digits, so updateStatusNamesHash() treats both as a changed set of
// names.
QByteArray ClientStatusReportingDatabase::getStatusNamesHash() const
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    if (query.prepare(keyValueSelect()) != 0 || (query.bindValue(1, QString::fromLatin1(namesHashKey)), !query.exec())) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not get status names hash. No such record:" << namesHashKey;
        return {};
    }
    if (!query.next().hasRow) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not get status names hash:" << query.error();
        return {};
    }
    return query.baValue(0);
}

Result<void, QString> ClientStatusReportingDatabase::setStatusNamesHash(const QByteArray &hash) const
{
    QMutexLocker locker(&_mutex);
    SqlQuery query(_database);
    if (query.prepare(keyValueUpsert()) != 0
        || (query.bindValue(1, QString::fromLatin1(namesHashKey)), query.bindBlob(2, hash), !query.exec())) {
        const QString error = query.error();
        qCWarning(lcClientStatusReportingDatabase) << "Could not set status names hash." << error;
        return error;
    }
    return {};
}

// Joins the names in the order of their numbers, so adding or renaming a status changes the hash,
// as does swapping two different names. A new file has no hash yet and takes the same path as a
// changed one.
bool ClientStatusReportingDatabase::updateStatusNamesHash() const
{
    QByteArray names;
    for (int i = 0; i < ClientStatusReportingStatusCount; ++i)
        names += clientStatusstatusStringFromNumber(static_cast<ClientStatusReportingStatus>(i));
    names += QByteArray::number(ClientStatusReportingStatusCount);
    const QByteArray hash = QCryptographicHash::hash(names, QCryptographicHash::Md5).toHex();
    if (getStatusNamesHash() == hash)
        return true;
    // The rows go first and the hash is written last. If deleting fails, the old hash stays in
    // place and the next start tries again; the other order would mark stale rows as current.
    if (!deleteClientStatusReportingRecords())
        return false;
    if (!setStatusNamesHash(hash))
        return false;
    return true;
}

}
