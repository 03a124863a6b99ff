#pragma once
// Helpers of the propagator that the jobs share but callers outside the
// propagation do not need.

#include "libsync/propagation/ferrowpropagator.h"

#include <optional>

namespace FRW {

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

// The path up to its last "/" (empty when there is none).
inline QString parentPathOf(const QString &path)
{
    const auto slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash);
}

}
