// The folder manager's summary of all folders for the tray: one status and
// its tooltip text.

#include "gui/folders/folderman.h"

#include "common/utility.h"
#include "libsync/engine/syncengine.h"
#include "libsync/propagation/progressdispatcher.h"

namespace FRW {

// Copies the pause flag, last result and progress pointer of each folder, then leaves the decision
// to the overload below, which needs no live folders.
void FolderMan::trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts,
    ProgressInfo **progress)
{
    // The vector gets its full size here and never grows, so the addresses stored in pointers stay
    // valid for the call.
    std::vector<TrayFolderState> states(folders.size());
    QList<const TrayFolderState *> pointers;
    for (qsizetype i = 0; i < folders.size(); ++i) {
        if (Folder *folder = folders.at(i)) {
            states[size_t(i)] = {folder->syncPaused(), folder->syncResult(), folder->syncEngine().progressInfo()};
            pointers.append(&states[size_t(i)]);
        } else {
            // A null folder keeps its place in the list, because the size decides whether the
            // single-folder branch is taken.
            pointers.append(nullptr);
        }
    }
    trayOverallStatus(pointers, status, unresolvedConflicts, progress);
}

// Status and conflict flag are reset first on every path, so an empty list yields Undefined. The
// progress pointer is written only for a single non-null folder; callers must initialise it
// themselves.
void FolderMan::trayOverallStatus(const QList<const TrayFolderState *> &folders, SyncResult::Status *status, bool *unresolvedConflicts,
    ProgressInfo **progress)
{
    *status = SyncResult::Undefined;
    *unresolvedConflicts = false;

    if (folders.size() == 1) {
        const TrayFolderState *folder = folders.first();
        if (!folder) {
            return;
        }
        if (folder->paused) {
            *status = SyncResult::Paused;
        } else {
            switch (folder->result.status()) {
            // Alone, a folder without a result shows as Error; among several, the same result
            // counts for nothing.
            case SyncResult::Undefined:
                *status = SyncResult::Error;
                break;
            // Problem is folded into Success so that afterwards it can stand for untracked local
            // changes alone; conflicts are reported through their own flag. A Problem result with
            // an empty warning ends as Success, one with a warning becomes Problem again.
            case SyncResult::Problem:
                *status = SyncResult::Success;
                break;
            default:
                *status = folder->result.status();
                break;
            }
        }
        // Local changes that may go unseen are a warning, not a success.
        if (*status == SyncResult::Success && !folder->result.untrackedChangesWarning().isEmpty()) {
            *status = SyncResult::Problem;
        }
        *unresolvedConflicts = folder->result.hasUnresolvedConflicts();
        *progress = folder->progress;
        return;
    }

    // The loop only collects flags; the chain after it ranks them: error, paused or aborted,
    // running, good. One paused and one syncing folder therefore give Paused, one syncing and one
    // successful give SyncRunning.
    bool error = false;
    bool pausedOrAborted = false;
    bool running = false;
    bool good = false;
    bool untracked = false;
    for (const TrayFolderState *folder : folders) {
        // The first folder in error decides; later ones are not looked at.
        if (error) {
            *status = SyncResult::Error;
            return;
        }
        if (!folder) {
            continue;
        }
        // The result of a paused folder is not consulted for the status, so an earlier error in it
        // does not turn the summary into Error.
        if (folder->paused) {
            pausedOrAborted = true;
        } else {
            switch (folder->result.status()) {
            // Sets no flag: if no folder sets one, the status stays Undefined.
            case SyncResult::Undefined:
                break;
            // A folder waiting to sync has changes that are not up yet.
            case SyncResult::NotYetStarted:
            case SyncResult::SyncPrepare:
            case SyncResult::SyncRunning:
                running = true;
                break;
            case SyncResult::SyncAbortRequested:
            case SyncResult::Paused:
                pausedOrAborted = true;
                break;
            case SyncResult::Success:
            case SyncResult::Problem:
                good = true;
                // Once set it stays set, but it matters only when no folder is in error, paused or
                // running.
                untracked = untracked || !folder->result.untrackedChangesWarning().isEmpty();
                break;
            case SyncResult::Error:
            case SyncResult::SetupError:
                error = true;
                break;
            }
        }
        // Runs for paused and failed folders too, since the error check comes only at the start of
        // the next round.
        if (folder->result.hasUnresolvedConflicts()) {
            *unresolvedConflicts = true;
        }
    }
    // Needed for an error in the last folder, after which the loop has no further round to catch
    // it.
    if (error) {
        *status = SyncResult::Error;
    } else if (pausedOrAborted) {
        *status = SyncResult::Paused;
    } else if (running) {
        *status = SyncResult::SyncRunning;
    } else if (good) {
        *status = untracked ? SyncResult::Problem : SyncResult::Success;
    }
}

namespace {
    // Prefers the amount of data, falls back to file counts, and adds the time left only when the
    // estimate is trusted.
    QString runningText(const ProgressInfo *progress)
    {
        if (!progress || progress->status() != ProgressInfo::Propagation) {
            return FolderMan::tr("Sync is running.");
        }
        const quint64 eta = progress->totalProgress().etaMsecs;
        const bool trustEta = progress->trustEta();
        if (progress->totalSize() != 0) {
            const QString size = Utility::octetsToString(progress->totalSize());
            if (!trustEta) {
                return FolderMan::tr("Syncing %1").arg(size);
            }
            if (eta == 0) {
                return FolderMan::tr("Syncing %1 (A few seconds left)").arg(size);
            }
            return FolderMan::tr("Syncing %1 (%2 left)").arg(size, Utility::durationToDescriptiveString1(eta));
        }
        const qint64 current = progress->currentFile();
        // The total is raised to the current file number, so that file 5 with a known total of 3
        // reads "5 of 5" and not "5 of 3".
        const qint64 total = std::max(progress->totalFiles(), current);
        if (!trustEta) {
            return FolderMan::tr("Syncing %1 of %2").arg(current).arg(total);
        }
        if (eta == 0) {
            return FolderMan::tr("Syncing %1 of %2 (A few seconds left)").arg(current).arg(total);
        }
        return FolderMan::tr("Syncing %1 of %2 (%3 left)").arg(current).arg(total).arg(Utility::durationToDescriptiveString1(eta));
    }
}

// Progress is read only for SyncRunning and may be null there, which gives the general running
// text.
QString FolderMan::trayTooltipStatusString(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused, ProgressInfo *progress)
{
    QString text;
    switch (status) {
    case SyncResult::Undefined:
        text = tr("Undefined state.");
        break;
    case SyncResult::NotYetStarted:
        text = tr("Waiting to start syncing.");
        break;
    case SyncResult::SyncPrepare:
        text = tr("Preparing for sync.");
        break;
    case SyncResult::SyncRunning:
        text = runningText(progress);
        break;
    case SyncResult::SyncAbortRequested:
        text = tr("Sync request was cancelled.");
        break;
    case SyncResult::Success:
    case SyncResult::Problem:
        // Problem is left for a folder whose local changes go untracked.
        if (hasUnresolvedConflicts) {
            text = tr("Sync finished with unresolved conflicts.");
        } else if (status == SyncResult::Problem) {
            text = tr("Local changes are not tracked as they happen: they are found by a scan.");
        } else {
            text = tr("Last sync was successful.");
        }
        break;
    case SyncResult::Error:
        break;
    case SyncResult::SetupError:
        text = tr("Setup error.");
        break;
    case SyncResult::Paused:
        text = tr("Sync is paused.");
        break;
    }
    // The suffix keeps the status text in front, as in "Last sync was successful. (Sync is
    // paused)".
    if (paused) {
        text = tr("%1 (Sync is paused)").arg(text);
    }
    return text;
}

}
