/*
 * Turns policy JSON, limits and run results into plain values, without network or file access. The
 * policy readers unpack the payload, and the transfer object they yield is what
 * applyTransferPolicy clamps and writes into the sync options. The remaining functions stand
 * alone: they combine limits, pick the final status and build the JSON events. No state is kept
 * between calls, so the results depend on the arguments alone.
 */
#include "gui/folders/folderrunrules.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>

#include <algorithm>

namespace FRW {

namespace FolderRunRules {

    namespace {
        // Qt's JSON accessors return empty values for a parse error, a missing key or a wrong
        // type, so a bad payload ends as an empty object without separate checks.
        QJsonObject features(const QByteArray &policyPayload)
        {
            return QJsonDocument::fromJson(policyPayload).object().value(QLatin1String("features")).toObject();
        }
    }

    QJsonObject transferPolicy(const QByteArray &policyPayload)
    {
        return features(policyPayload).value(QLatin1String("transfer")).toObject();
    }

    QJsonArray scheduleWindows(const QByteArray &policyPayload)
    {
        return features(policyPayload).value(QLatin1String("schedule")).toObject().value(QLatin1String("windows")).toArray();
    }

    void applyTransferPolicy(SyncOptions &options, const QJsonObject &transfer, const QString &profile)
    {
        if (transfer.isEmpty()) {
            return;
        }
        // The fallback also applies when the value is present but is not a whole number.
        const auto number = [&transfer](const char *key, int fallback) { return transfer.value(QLatin1String(key)).toInt(fallback); };
        // Both directions share one range: the smaller minimum and the larger maximum, each held
        // to 1 through 16, with high never below low. Without any of the keys the range is 1 to 4,
        // and a profile that is neither conservative nor aggressive gets (1 + 4) / 2 = 2 jobs.
        const int low = std::max(1,
            std::min(maxConcurrency, std::min(number("downloadConcurrencyMinimum", 1), number("uploadConcurrencyMinimum", 1))));
        const int high = std::max(low,
            std::min(maxConcurrency, std::max(number("downloadConcurrencyMaximum", 4), number("uploadConcurrencyMaximum", 4))));
        const bool conservative = profile == QLatin1String("conservative");
        const bool aggressive = profile == QLatin1String("aggressive");
        options._parallelNetworkJobs = conservative ? low : aggressive ? high : std::max(low, (low + high) / 2);
        // The policy's concurrency is a cap on every request in flight.
        options._parallelSmallTransfers = options._parallelNetworkJobs;

        // The clamping is done in whole megabytes; the 64-bit mebibyte then widens the product,
        // since 2048 MB in bytes no longer fits a 32-bit int.
        const qint64 minimum = std::max(minChunkMB, std::min(maxChunkMinimumMB, number("chunkSizeMinimumMB", 10))) * mebibyte;
        const qint64 rawMaximum = std::max(minChunkMB, std::min(maxChunkMaximumMB, number("chunkSizeMaximumMB", 100))) * mebibyte;
        // The policy's bounds replace those of the settings and the server.
        // The setters only narrow the bounds (set alone, an earlier maximum
        // would cap the policy's minimum): the bounds are first widened,
        // through the initial chunk size, to hold the policy's, then
        // narrowed onto them.
        const qint64 maximum = std::max(minimum, rawMaximum);
        options._initialChunkSize = minimum;
        options.verifyChunkSizes();
        options._initialChunkSize = maximum;
        options.verifyChunkSizes();
        options.setMinChunkSize(minimum);
        options.setMaxChunkSize(maximum);
        // Set last, because the steps above used this field to move the bounds. The defaults of 10
        // and 100 MB give 55 MB in the middle profile. With a minimum of 50 and a maximum of 20
        // the outer max lifts the result to 50, so it stays within the bounds.
        options._initialChunkSize = conservative ? minimum
            : aggressive                         ? maximum
                                                 : std::max(minimum, std::min(rawMaximum, (minimum + rawMaximum) / 2));
    }

    // The smallest positive limit wins, and a policy or percentage of zero or less is ignored.
    // User 500, policy 300 and percentage 400 give 300; user 0 with policy 300 also gives 300, as
    // 0 means unlimited and must not win as the smaller number.
    qint64 networkLimit(qint64 userLimit, qint64 policyLimit, qint64 percentageLimit)
    {
        qint64 limit = userLimit;
        if (policyLimit > 0) {
            limit = (userLimit > 0 && userLimit < policyLimit) ? userLimit : policyLimit;
        }
        if (percentageLimit > 0) {
            limit = limit > 0 ? std::min(limit, percentageLimit) : percentageLimit;
        }
        return limit;
    }

    // The order of the checks is the ranking. A silenced error returns Success at once, even if
    // files were left unsynced or the folder is paused; unsynced files in turn outrank the pause.
    SyncResult::Status finalStatus(bool syncError, bool errorsSilenced, bool foundFilesNotSynced, bool paused)
    {
        if (syncError) {
            return errorsSilenced ? SyncResult::Success : SyncResult::Error;
        }
        if (foundFilesNotSynced) {
            return SyncResult::Problem;
        }
        if (paused) {
            return SyncResult::Paused;
        }
        return SyncResult::Success;
    }

    QJsonObject cycleSummaryEvent(qint64 durationMs, int completedItems, qint64 uploadedBytes, qint64 downloadedBytes,
        const QString &status)
    {
        return {
            {QStringLiteral("durationMs"), durationMs},
            {QStringLiteral("checkedItems"), completedItems},
            {QStringLiteral("changedItems"), completedItems},
            {QStringLiteral("uploadedBytes"), uploadedBytes},
            {QStringLiteral("downloadedBytes"), downloadedBytes},
            {QStringLiteral("status"), status},
        };
    }

    QJsonObject folderStatusEvent(const QString &status, int errorItems, const QString &lastSuccessfulSyncAt)
    {
        return {
            {QStringLiteral("state"), status},
            {QStringLiteral("pendingItems"), errorItems},
            {QStringLiteral("lastSuccessfulSyncAt"), lastSuccessfulSyncAt},
        };
    }

    // Any direction other than Up is recorded as a download. The error class is the number of the
    // status enum as text, so renumbering that enum changes the recorded values.
    QJsonObject transferFailedEvent(const SyncFileItem &item)
    {
        return {
            {QStringLiteral("direction"), item._direction == SyncFileItem::Up ? QStringLiteral("upload") : QStringLiteral("download")},
            {QStringLiteral("path"), item._file},
            {QStringLiteral("fileId"), QString::fromUtf8(item._fileId)},
            {QStringLiteral("errorClass"), QString::number(static_cast<int>(item._status))},
            {QStringLiteral("httpStatus"), item._httpErrorCode},
            {QStringLiteral("serverErrorBody"), item.details()._serverExceptionMessage},
            {QStringLiteral("retryCount"), 0},
            {QStringLiteral("exactBytes"), item._size},
        };
    }

    // Both paths are joined to the item's relative path without a separator, so localPath must end
    // in a slash just like the remote one.
    QJsonObject conflictEvent(const SyncFileItem &item, const QString &localPath, const QString &remotePathTrailingSlash)
    {
        return {
            {QStringLiteral("conflictType"), QStringLiteral("sync")},
            {QStringLiteral("localPath"), QString(localPath + item._file)},
            {QStringLiteral("remotePath"), QString(remotePathTrailingSlash + item._file)},
            {QStringLiteral("localSize"), item._size},
            {QStringLiteral("remoteSize"), item._size},
            {QStringLiteral("remoteEtag"), QString::fromUtf8(item._etag)},
        };
    }
}

}
