/*
 * Records client status events in a local database that a network reporter shares. The constructor
 * sets up the names, the database and the reporter in that order, and marks the object initialized
 * only when it gets to the end. Until then reportClientStatus does nothing, so callers need no
 * check of their own.
 */
#include "libsync/managed/clientstatusreporting.h"

#include "libsync/managed/clientstatusreportingdatabase.h"
#include "libsync/managed/clientstatusreportingnetwork.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcClientStatusReporting, "brimvale.sync.clientstatusreporting", QtInfoMsg)

namespace FRW {

ClientStatusReporting::ClientStatusReporting(Account *account)
{
    for (int i = 0; i < ClientStatusReportingStatusCount; ++i)
        _statusNamesAndHashes.insert(i, clientStatusstatusStringFromNumber(static_cast<ClientStatusReportingStatus>(i)));
    if (_statusNamesAndHashes.size() < ClientStatusReportingStatusCount)
        return;
    _database = QSharedPointer<ClientStatusReportingDatabase>::create(account);
    if (!_database->isInitialized())
        return;
    // The reporter is given the same database object that reportClientStatus writes to, so the
    // database has to exist and be initialized first.
    _reporter = std::make_unique<ClientStatusReportingNetwork>(account, _database, nullptr);
    if (!_reporter->isInitialized())
        return;
    _isInitialized = true;
}

ClientStatusReporting::~ClientStatusReporting()
{
    // The reporter goes first, as it was built on the database.
    _reporter.reset();
    _database.reset();
}

void ClientStatusReporting::reportClientStatus(ClientStatusReportingStatus status) const
{
    if (!_isInitialized)
        return;
    // The unsigned cast covers both ends in one comparison: -1 becomes 4294967295 and is refused
    // like a value past the last status.
    if (static_cast<quint32>(status) >= quint32(ClientStatusReportingStatusCount)) {
        qCWarning(lcClientStatusReporting) << "Trying to report invalid status:" << static_cast<qint32>(status);
        return;
    }
    ClientStatusReportingRecord record;
    record._name = _statusNamesAndHashes.value(static_cast<int>(status));
    record._status = static_cast<qint32>(status);
    record._numOccurences = 1;
    record._lastOccurence = quint64(QDateTime::currentMSecsSinceEpoch());
    // A failed write is only logged; the caller gets no result.
    const auto result = _database->setClientStatusReportingRecord(record);
    if (!result)
        qCWarning(lcClientStatusReporting) << "Could not report client status:" << result.error();
}

}
