#pragma once
// Helpers of the propagator that the jobs share but callers outside the
// propagation do not need.

#include "libsync/propagation/ferrowpropagator.h"

#include <optional>

namespace FRW {

// The environment value as a decimal integer, when it is one.
inline std::optional<qint64> envInteger(const char *name)
{
    const QByteArray value = qgetenv(name);
    if (value.isEmpty())
        return std::nullopt;
    bool ok = false;
    const qint64 result = value.toLongLong(&ok);
    if (!ok)
        return std::nullopt;
    return result;
}

// Hands a client status to the account's status reporting.
inline void reportClientStatus(const AccountPtr &account, ClientStatusReportingStatus status)
{
    if (account)
        account->reportClientStatus(status);
}

// The client status an item's final state reports to the server's status
// reporting, or none.
REZIVIROR_EXPORT std::optional<ClientStatusReportingStatus> clientStatusForItem(const SyncFileItem &item);

// True for the statuses of a failed item that the blacklist looks at.
inline bool isBlacklistCandidate(SyncFileItem::Status status)
{
    return status == SyncFileItem::FatalError || status == SyncFileItem::NormalError
        || status == SyncFileItem::SoftError || status == SyncFileItem::DetailError;
}

// Whether the user wants this file online only (never without virtual files, whose pins all
// read "always local").
bool isKeptOnlineOnly(const FerrowPropagator &propagator, const QString &file);

// After a move: what it carried in full to a place kept online only becomes a placeholder in
// another run, and a placeholder it carried to a place kept in full comes in full in another
// run; nothing else would start that run, so the propagator asks for it.
void settlePinAfterMove(FerrowPropagator &propagator, const SyncFileItem &item);

// What becomes of a record left under the old name of a folder whose move went through while
// an entry below it did not (the folder's end drops what is left there only when all went).
enum class LeftRecordFate {
    Keep, // still needed where it is
    Drop, // its entry has its record at the new name, or is at neither name
    Carry, // its entry went along with the folder and has no record there yet
};
struct LeftRecord
{
    bool keptForMove = false; // a move out of the folder that has not reached the server reads it
    bool entryAtOldName = false; // something stands at the old name again: the record is its
    bool recordAtNewName = false;
    bool entryAtNewName = false;
    bool encrypted = false; // it names the entry's place on the server too
};
REZIVIROR_EXPORT LeftRecordFate fateOfLeftRecord(const LeftRecord &left);

// The path up to its last "/" (empty when there is none).
inline QString parentPathOf(const QString &path)
{
    const auto slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

}
