#pragma once
// The client-side problems that an account counts and reports to the server,
// with the name under which each is stored and sent.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>

namespace FRW {

enum class ClientStatusReportingStatus : qint32 {
    DownloadError_ConflictCaseClash = 0,
    DownloadError_ConflictInvalidCharacters = 1,
    DownloadError_ServerError = 2,
    DownloadError_VirtualFileHydrationFailure = 3,
    E2EeError_General = 4,
    UploadError_ServerError = 5,
    UploadResult_VirusDetected = 6,
};

// The number of statuses.
constexpr int ClientStatusReportingStatusCount = 7;

// The stored and sent name of a status; empty (with a warning) for an invalid value.
REZIVIROR_EXPORT QByteArray clientStatusstatusStringFromNumber(ClientStatusReportingStatus status);

}
