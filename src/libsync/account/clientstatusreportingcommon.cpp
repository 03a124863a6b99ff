/*
 * Maps each reportable client problem to its fixed text name through a single switch, with no
 * state of its own.
 */
#include "libsync/account/clientstatusreportingcommon.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcClientStatusReportingCommon, "brimvale.sync.clientstatusreportingcommon", QtInfoMsg)

QByteArray clientStatusstatusStringFromNumber(ClientStatusReportingStatus status)
{
    // Without a default branch, a compiler can point out a status that was added to the
    // enumeration but has no name here.
    switch (status) {
    case ClientStatusReportingStatus::DownloadError_ConflictCaseClash:
        return QByteArrayLiteral("DownloadError.CONFLICT_CASECLASH");
    case ClientStatusReportingStatus::DownloadError_ConflictInvalidCharacters:
        return QByteArrayLiteral("DownloadError.CONFLICT_INVALID_CHARACTERS");
    case ClientStatusReportingStatus::DownloadError_ServerError:
        return QByteArrayLiteral("DownloadError.SERVER_ERROR");
    case ClientStatusReportingStatus::DownloadError_VirtualFileHydrationFailure:
        return QByteArrayLiteral("DownloadError.VIRTUAL_FILE_HYDRATION_FAILURE");
    case ClientStatusReportingStatus::E2EeError_General:
        // The case differs from the other names. Since the names are stored and sent, respelling
        // one would stop it matching entries already stored.
        return QByteArrayLiteral("E2EeError.General");
    case ClientStatusReportingStatus::UploadError_ServerError:
        return QByteArrayLiteral("UploadError.SERVER_ERROR");
    case ClientStatusReportingStatus::UploadResult_VirusDetected:
        return QByteArrayLiteral("UploadResult.VIRUS_DETECTED");
    }
    // Reached only by a number cast to the enumeration from outside 0 to 6, such as 7.
    qCWarning(lcClientStatusReportingCommon) << "Invalid status:" << static_cast<qint32>(status);
    return QByteArray();
}

}
