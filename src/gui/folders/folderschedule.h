#pragma once
// When the folder manager runs a folder: the back-off after failed runs, the
// rest after a run, which queued folder goes next and the periodic retry, as
// pure decisions.

#include <chrono>
#include <vector>

namespace FRW::FolderSchedule {

using std::chrono::milliseconds;

// The first pause after a run when nothing says otherwise.
inline constexpr milliseconds minimumStartDelay{100};
// No pause between two runs is longer.
inline constexpr milliseconds maximumStartDelay{60000};
// The periodic scan of all folders.
inline constexpr milliseconds scanInterval{5000};
// A failed folder is retried this long after its last run: after one failure, after more.
inline constexpr milliseconds retryAfterOneFailure{10000};
inline constexpr milliseconds retryAfterMoreFailures{60000};

// How long a folder waits before it joins the queue, given its count of
// consecutive failed runs: nothing up to 2, then 10, 30 and 60 s after 3, 5 and 7.
milliseconds backoff(int consecutiveFailures);

// A folder's rest before its next run. Its last run's duration sets it (its
// square root: 1 s gives 1581 ms, 10 s gives 5000 ms), at least 100 ms, at
// most 60 s, minus the time since that run ended, and at least 1 ms. A folder
// with no last run has nothing to rest from and goes at once (the program's
// first run is not held back), and so does "start now": 0.
milliseconds startDelay(bool hasLastRun, milliseconds lastRunDuration, milliseconds sinceLastRun, bool startImmediately);

// A queued folder as the choice of the next run sees it: its own last run.
struct QueuedFolder
{
    bool hasLastRun = false;
    milliseconds lastRunDuration{0};
    milliseconds sinceLastRun{0};
    // Put at the head by the user's "sync now": it goes next, whatever the
    // others' rests.
    bool syncNow = false;
};

struct NextRun
{
    int index = -1; // into the queue; -1 when it is empty
    milliseconds delay{0};
};

// Which queued folder runs next, and after what pause. Each folder rests
// after its own run (startDelay of that run), so a long run still leaves the
// machine idle before the same folder's next one; but a change in another
// folder does not wait for that rest. The folder whose rest ends first goes,
// the earlier in the queue on a tie. A folder the user asked to sync now goes
// first, after its own rest; "start now" takes the head of the queue at once.
NextRun nextRun(const std::vector<QueuedFolder> &queue, bool startImmediately);

// What the periodic scan does with one idle folder that can sync.
enum class ScanVerdict { Skip, ForceSync, Retry };
ScanVerdict scanFolder(milliseconds sinceLastRun, milliseconds forceSyncInterval, int consecutiveFailures, bool delayedFollowUpWanted);

}
