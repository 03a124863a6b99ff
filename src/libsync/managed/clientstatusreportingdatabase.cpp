#include "libsync/managed/clientstatusreportingdatabase.h"

#include "libsync/account/account.h"
#include "libsync/account/clientstatusreportingcommon.h"
#include "libsync/config/configfile.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUuid>
#include <QtSql/QSqlError>
#include <QtSql/QSqlQuery>
#include <QtSql/QSqlRecord>

Q_LOGGING_CATEGORY(lcClientStatusReportingDatabase, "brimvale.sync.clientstatusreportingdatabase", QtInfoMsg)

namespace FRW {

namespace {
    constexpr char lastSentKey[] = "lastClientStatusReportSentTime";
    constexpr char namesHashKey[] = "statusNamesHash";
}

QString ClientStatusReportingDatabase::dbPathForTesting;

QString ClientStatusReportingDatabase::makeDbPath(const Account *account)
{
    if (!dbPathForTesting.isEmpty())
        return dbPathForTesting;
    const QString key = QStringLiteral("%1@%2").arg(account->url().toString(), account->davUser());
    const QByteArray digest = QCryptographicHash::hash(key.toUtf8(), QCryptographicHash::Md5);
    return ConfigFile().configPath() + QStringLiteral(".userdata_%1.db").arg(QString::fromLatin1(digest.left(6).toHex()));
}

ClientStatusReportingDatabase::ClientStatusReportingDatabase(const Account *account)
    : _connectionName(QStringLiteral("clientstatusreporting-%1").arg(QUuid::createUuid().toString(QUuid::WithoutBraces)))
    , _path(makeDbPath(account))
{
    _database = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), _connectionName);
    _database.setDatabaseName(_path);
    if (!_database.open()) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not setup client reporting, database connection error.";
        return;
    }
    QSqlQuery statusTable(_database);
    if (!statusTable.prepare(QStringLiteral("CREATE TABLE IF NOT EXISTS clientstatusreporting(name VARCHAR(4096) PRIMARY KEY,"
                                            "status INTEGER(8),count INTEGER,lastOccurrence INTEGER(8))"))
        || !statusTable.exec()) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not setup client clientstatusreporting table:" << statusTable.lastError().text();
        return;
    }
    QSqlQuery keyValueTable(_database);
    if (!keyValueTable.prepare(QStringLiteral("CREATE TABLE IF NOT EXISTS keyvalue(key VARCHAR(4096), value VARCHAR(4096), PRIMARY KEY(key))"))
        || !keyValueTable.exec()) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not setup client keyvalue table:" << keyValueTable.lastError().text();
        return;
    }
    if (updateStatusNamesHash())
        _isInitialized = true;
}

ClientStatusReportingDatabase::~ClientStatusReportingDatabase()
{
    if (_database.isOpen())
        _database.close();
    _database = QSqlDatabase();
    QSqlDatabase::removeDatabase(_connectionName);
}

Result<void, QString> ClientStatusReportingDatabase::setClientStatusReportingRecord(const ClientStatusReportingRecord &record) const
{
    if (!record.isValid()) {
        qCWarning(lcClientStatusReportingDatabase) << "Failed to set ClientStatusReportingRecord";
        return QStringLiteral("Invalid parameter");
    }
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    const bool prepared = query.prepare(
        QStringLiteral("INSERT OR REPLACE INTO clientstatusreporting (name, status, count, lastOccurrence) VALUES(:name, :status, :count, "
                       ":lastOccurrence) ON CONFLICT(name) DO UPDATE SET count = count + 1, lastOccurrence = :lastOccurrence;"));
    if (prepared) {
        query.bindValue(QStringLiteral(":name"), record._name);
        query.bindValue(QStringLiteral(":status"), record._status);
        query.bindValue(QStringLiteral(":count"), 1);
        query.bindValue(QStringLiteral(":lastOccurrence"), record._lastOccurence);
    }
    if (!prepared || !query.exec()) {
        const QString error = query.lastError().text();
        qCWarning(lcClientStatusReportingDatabase) << "Could not report client status:" << error;
        return error;
    }
    return {};
}

QList<ClientStatusReportingRecord> ClientStatusReportingDatabase::getClientStatusReportingRecords() const
{
    QMutexLocker locker(&_mutex);
    QList<ClientStatusReportingRecord> records;
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("SELECT * FROM clientstatusreporting")) || !query.exec()) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not get records from clientstatusreporting:" << query.lastError().text();
        return records;
    }
    const QSqlRecord columns = query.record();
    const int statusColumn = columns.indexOf(QStringLiteral("status"));
    const int nameColumn = columns.indexOf(QStringLiteral("name"));
    const int countColumn = columns.indexOf(QStringLiteral("count"));
    const int lastColumn = columns.indexOf(QStringLiteral("lastOccurrence"));
    while (query.next()) {
        ClientStatusReportingRecord record;
        record._status = qint32(query.value(statusColumn).toLongLong());
        record._name = query.value(nameColumn).toByteArray();
        record._numOccurences = quint64(query.value(countColumn).toLongLong());
        record._lastOccurence = quint64(query.value(lastColumn).toLongLong());
        records.append(record);
    }
    return records;
}

Result<void, QString> ClientStatusReportingDatabase::deleteClientStatusReportingRecords() const
{
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("DELETE FROM clientstatusreporting")) || !query.exec()) {
        const QString error = query.lastError().text();
        qCWarning(lcClientStatusReportingDatabase) << "Could not delete records from clientstatusreporting:" << error;
        return error;
    }
    return {};
}

Result<void, QString> ClientStatusReportingDatabase::deleteClientStatusReportingRecords(const QList<ClientStatusReportingRecord> &reported) const
{
    QMutexLocker locker(&_mutex);
    if (!_database.transaction()) {
        const QString error = _database.lastError().text();
        qCWarning(lcClientStatusReportingDatabase) << "Could not delete records from clientstatusreporting:" << error;
        return error;
    }
    for (const ClientStatusReportingRecord &record : reported) {
        QSqlQuery subtract(_database);
        QSqlQuery drop(_database);
        const bool ok = subtract.prepare(QStringLiteral("UPDATE clientstatusreporting SET count = count - :count WHERE name = :name"))
            && (subtract.bindValue(QStringLiteral(":count"), qint64(record._numOccurences)),
                subtract.bindValue(QStringLiteral(":name"), record._name), subtract.exec())
            && drop.prepare(QStringLiteral("DELETE FROM clientstatusreporting WHERE name = :name AND count <= 0"))
            && (drop.bindValue(QStringLiteral(":name"), record._name), drop.exec());
        if (!ok) {
            const QString error = subtract.lastError().isValid() ? subtract.lastError().text() : drop.lastError().text();
            _database.rollback();
            qCWarning(lcClientStatusReportingDatabase) << "Could not delete records from clientstatusreporting:" << error;
            return error;
        }
    }
    if (!_database.commit()) {
        const QString error = _database.lastError().text();
        _database.rollback();
        qCWarning(lcClientStatusReportingDatabase) << "Could not delete records from clientstatusreporting:" << error;
        return error;
    }
    return {};
}

quint64 ClientStatusReportingDatabase::getLastSentReportTimestamp() const
{
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("SELECT value FROM keyvalue WHERE key = (:key)"))) {
        qCDebug(lcClientStatusReportingDatabase) << "Could not read last timestamp for client status report.";
        return 0;
    }
    query.bindValue(QStringLiteral(":key"), QString::fromLatin1(lastSentKey));
    if (!query.exec()) {
        qCDebug(lcClientStatusReportingDatabase) << "Could not read last timestamp for client status report.";
        return 0;
    }
    if (!query.next()) {
        qCDebug(lcClientStatusReportingDatabase) << "No timestamp found for client status report. It was not sent yet.";
        return 0;
    }
    return query.value(QStringLiteral("value")).toULongLong();
}

void ClientStatusReportingDatabase::setLastSentReportTimestamp(quint64 timestamp) const
{
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("INSERT OR REPLACE INTO keyvalue (key, value) VALUES(:key, :value);"))
        || (query.bindValue(QStringLiteral(":key"), QString::fromLatin1(lastSentKey)), query.bindValue(QStringLiteral(":value"), timestamp),
            !query.exec())) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not set last sent report timestamp from keyvalue table. No such record:" << lastSentKey;
    }
}

QByteArray ClientStatusReportingDatabase::getStatusNamesHash() const
{
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("SELECT value FROM keyvalue WHERE key = (:key)"))
        || (query.bindValue(QStringLiteral(":key"), QString::fromLatin1(namesHashKey)), !query.exec())) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not get status names hash. No such record:" << namesHashKey;
        return {};
    }
    if (!query.next()) {
        qCWarning(lcClientStatusReportingDatabase) << "Could not get status names hash:" << query.lastError().text();
        return {};
    }
    return query.value(QStringLiteral("value")).toByteArray();
}

Result<void, QString> ClientStatusReportingDatabase::setStatusNamesHash(const QByteArray &hash) const
{
    QMutexLocker locker(&_mutex);
    QSqlQuery query(_database);
    if (!query.prepare(QStringLiteral("INSERT OR REPLACE INTO keyvalue (key, value) VALUES(:key, :value);"))
        || (query.bindValue(QStringLiteral(":key"), QString::fromLatin1(namesHashKey)), query.bindValue(QStringLiteral(":value"), hash),
            !query.exec())) {
        const QString error = query.lastError().text();
        qCWarning(lcClientStatusReportingDatabase) << "Could not set status names hash." << error;
        return error;
    }
    return {};
}

bool ClientStatusReportingDatabase::updateStatusNamesHash() const
{
    QByteArray names;
    for (int i = 0; i < ClientStatusReportingStatusCount; ++i)
        names += clientStatusstatusStringFromNumber(static_cast<ClientStatusReportingStatus>(i));
    names += QByteArray::number(ClientStatusReportingStatusCount);
    const QByteArray hash = QCryptographicHash::hash(names, QCryptographicHash::Md5).toHex();
    if (getStatusNamesHash() == hash)
        return true;
    if (!deleteClientStatusReportingRecords())
        return false;
    if (!setStatusNamesHash(hash))
        return false;
    return true;
}

}
