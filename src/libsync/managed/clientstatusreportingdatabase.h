#pragma once
// The per-account store of client status reporting: one SQLite file per
// account (".userdata_" + 12 hex digits + ".db" in the settings folder) with one
// row per status since the last accepted report, the time of that report and
// a hash of the status names. Each object has its own database connection,
// used under its mutex only.

#include "common/ownsql.h"
#include "common/result.h"
#include "libsync/managed/clientstatusreportingrecord.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QList>
#include <QtCore/QRecursiveMutex>
#include <QtCore/QString>

namespace FRW {

class Account;

class REZIVIROR_EXPORT ClientStatusReportingDatabase
{
public:
    explicit ClientStatusReportingDatabase(const Account *account);
    ~ClientStatusReportingDatabase();
    ClientStatusReportingDatabase(const ClientStatusReportingDatabase &) = delete;
    ClientStatusReportingDatabase &operator=(const ClientStatusReportingDatabase &) = delete;

    bool isInitialized() const { return _isInitialized; }

    Result<void, QString> setClientStatusReportingRecord(const ClientStatusReportingRecord &record) const;
    QList<ClientStatusReportingRecord> getClientStatusReportingRecords() const;
    Result<void, QString> deleteClientStatusReportingRecords() const;
    // Takes back what an accepted report carried: each record's count is
    // subtracted from its row, and a row left without occurrences is removed;
    // occurrences stored after the report was built stay for the next one.
    Result<void, QString> deleteClientStatusReportingRecords(const QList<ClientStatusReportingRecord> &reported) const;

    quint64 getLastSentReportTimestamp() const;
    void setLastSentReportTimestamp(quint64 timestamp) const;
    QByteArray getStatusNamesHash() const;
    Result<void, QString> setStatusNamesHash(const QByteArray &hash) const;

    QString databasePath() const { return _path; }
    // The file an account's records live in.
    static QString makeDbPath(const Account *account);

    static QString dbPathForTesting;

private:
    bool updateStatusNamesHash() const;

    QString _path;
    mutable SqlDatabase _database;
    bool _isInitialized = false;
    mutable QRecursiveMutex _mutex;
};

}
