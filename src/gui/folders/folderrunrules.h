#pragma once
// The decisions of a folder's sync run, apart from its I/O: the transfer
// options from the managed policy, the network limits, the final status and
// the managed-client events a run records.

#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"
#include "libsync/syncitem/syncresult.h"

#include <QtCore/QJsonObject>

namespace FRW {

namespace FolderRunRules {

    // Parallel jobs and chunk sizes are bounded to these whatever a policy asks.
    constexpr int maxConcurrency = 16;
    constexpr qint64 mebibyte = 1048576;
    constexpr int minChunkMB = 5;
    constexpr int maxChunkMinimumMB = 1024;
    constexpr int maxChunkMaximumMB = 2048;

    // The "features"/"transfer" object of the managed policy payload; empty
    // when the payload is no JSON object or has none.
    QJsonObject transferPolicy(const QByteArray &policyPayload);
    // The "features"/"schedule"/"windows" array of the payload.
    QJsonArray scheduleWindows(const QByteArray &policyPayload);

    // Replaces parallelism and chunk sizes by what a non-empty transfer
    // policy asks for the profile ("conservative", "aggressive" or other).
    void applyTransferPolicy(SyncOptions &options, const QJsonObject &transfer, const QString &profile);

    // One direction's limit in bytes per second (0: none) from the user's,
    // the policy's and the bandwidth-percentage limit.
    qint64 networkLimit(qint64 userLimit, qint64 policyLimit, qint64 percentageLimit);

    // How a finished run ends.
    SyncResult::Status finalStatus(bool syncError, bool errorsSilenced, bool foundFilesNotSynced, bool paused);

    QJsonObject cycleSummaryEvent(qint64 durationMs, int completedItems, qint64 uploadedBytes, qint64 downloadedBytes,
        const QString &status);
    QJsonObject folderStatusEvent(const QString &status, int errorItems, const QString &lastSuccessfulSyncAt);
    QJsonObject transferFailedEvent(const SyncFileItem &item);
    QJsonObject conflictEvent(const SyncFileItem &item, const QString &localPath, const QString &remotePathTrailingSlash);
}

}
