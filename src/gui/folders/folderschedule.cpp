/*
 * Works out when folders run, as plain arithmetic on the values passed in; nothing is stored and
 * no clock is read. nextRun() asks startDelay() for the rest of the queued folders and compares
 * the results, while backoff() and scanFolder() work from the count of failed runs in a row.
 * Delays count from the moment of the call, so the elapsed times passed in must be current.
 */
#include "gui/folders/folderschedule.h"

#include <algorithm>
#include <cmath>

#include <QtCore/QtGlobal>

namespace FRW::FolderSchedule {

milliseconds backoff(int consecutiveFailures)
{
    if (consecutiveFailures >= 7) {
        return milliseconds(60000);
    }
    if (consecutiveFailures >= 5) {
        return milliseconds(30000);
    }
    if (consecutiveFailures >= 3) {
        return milliseconds(10000);
    }
    return milliseconds(0);
}

milliseconds startDelay(bool hasLastRun, milliseconds lastRunDuration, milliseconds sinceLastRun, bool startImmediately)
{
    if (startImmediately || !hasLastRun) {
        return milliseconds(0);
    }
    const auto pause = static_cast<qint64>(std::sqrt(static_cast<double>(lastRunDuration.count())) / 20.0 * 1000.0);
    // The cap applies before the elapsed time is taken off: a run of 24 minutes reaches 60000 ms,
    // and 15 s after it 45000 ms remain.
    const qint64 delay = std::min<qint64>(std::max<qint64>(minimumStartDelay.count(), pause), maximumStartDelay.count()) - sinceLastRun.count();
    return milliseconds(std::max<qint64>(delay, 1));
}

NextRun nextRun(const std::vector<QueuedFolder> &queue, bool startImmediately)
{
    NextRun next;
    if (queue.empty()) {
        return next;
    }
    if (startImmediately) {
        return NextRun{0, milliseconds(0)};
    }
    for (int i = 0; i < static_cast<int>(queue.size()); ++i) {
        const QueuedFolder &folder = queue[static_cast<size_t>(i)];
        const auto delay = startDelay(folder.hasLastRun, folder.lastRunDuration, folder.sinceLastRun, false);
        if (folder.syncNow) {
            return NextRun{i, delay};
        }
        // Strictly less, so of rests of 3000, 1 and 1 ms index 1 wins.
        if (next.index < 0 || delay < next.delay) {
            next = NextRun{i, delay};
        }
    }
    return next;
}

ScanVerdict scanFolder(milliseconds sinceLastRun, milliseconds forceSyncInterval, int consecutiveFailures, bool delayedFollowUpWanted)
{
    if (sinceLastRun > forceSyncInterval) {
        return ScanVerdict::ForceSync;
    }
    // Three or more failures earn no retry here unless a follow-up is wanted, which then waits the
    // longer delay.
    const bool retryWanted = consecutiveFailures == 1 || consecutiveFailures == 2 || delayedFollowUpWanted;
    if (!retryWanted) {
        return ScanVerdict::Skip;
    }
    const milliseconds retryDelay = consecutiveFailures >= 2 ? retryAfterMoreFailures : retryAfterOneFailure;
    return sinceLastRun > retryDelay ? ScanVerdict::Retry : ScanVerdict::Skip;
}

}
