#pragma once
// Client status reporting of one account: counts a fixed set of client-side
// problems in the account's status database and has them reported to the
// server at most once a day. Created by the account while its server
// announces the diagnostics capability; every report enters through it.

#include "libsync/account/clientstatusreportingcommon.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QHash>
#include <QtCore/QSharedPointer>

#include <memory>

namespace FRW {

class Account;
class ClientStatusReportingDatabase;
class ClientStatusReportingNetwork;

class REZIVIROR_EXPORT ClientStatusReporting
{
public:
    explicit ClientStatusReporting(Account *account);
    ~ClientStatusReporting();
    ClientStatusReporting(const ClientStatusReporting &) = delete;
    ClientStatusReporting &operator=(const ClientStatusReporting &) = delete;

    bool isInitialized() const { return _isInitialized; }
    // Stores one occurrence. Account::reportClientStatus forwards here.
    void reportClientStatus(ClientStatusReportingStatus status) const;

    ClientStatusReportingNetwork *network() const { return _reporter.get(); }
    QSharedPointer<ClientStatusReportingDatabase> database() const { return _database; }

private:
    bool _isInitialized = false;
    QHash<int, QByteArray> _statusNamesAndHashes;
    QSharedPointer<ClientStatusReportingDatabase> _database;
    std::unique_ptr<ClientStatusReportingNetwork> _reporter;
};

}
