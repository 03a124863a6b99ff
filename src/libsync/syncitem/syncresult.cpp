/*
 * Gathers the outcome of a folder's sync run. Finished items go through processCompletedItem(),
 * which sorts them by status first and, for downloads without trouble, by instruction; it raises
 * counters, collects error texts and remembers the first item of a kind. The state given to
 * setStatus() is kept apart: no counter changes it, and it changes no counter. Counts add up until
 * reset(), so a result reused without it mixes two runs.
 */
#include "libsync/syncitem/syncresult.h"

#include <QtCore/QCoreApplication>

namespace FRW {

namespace {
    // Every state but "nothing yet" and success is worth a warning.
    bool isWarningKind(SyncFileItem::Status status)
    {
        // Conflicts, restorations and ignored or locked files count here too, not only errors.
        return status != SyncFileItem::NoStatus && status != SyncFileItem::Success;
    }

    // The shared pointer keeps the first item alive as long as the result holds it; later ones
    // leave it unchanged.
    void setFirst(SyncFileItemPtr &first, const SyncFileItemPtr &item)
    {
        if (!first) {
            first = item;
        }
    }
}

SyncResult::SyncResult() = default;
SyncResult::SyncResult(const SyncResult &) = default;
SyncResult::SyncResult(SyncResult &&) noexcept = default;
SyncResult &SyncResult::operator=(const SyncResult &) = default;
SyncResult &SyncResult::operator=(SyncResult &&) noexcept = default;
SyncResult::~SyncResult() = default;

void SyncResult::setStatus(Status status)
{
    _status = status;
    _syncTime = QDateTime::currentDateTimeUtc();
}

QString SyncResult::statusString() const
{
    switch (_status) {
    case Undefined:
        return QStringLiteral("Undefined");
    case NotYetStarted:
        return QStringLiteral("Not yet started");
    case SyncPrepare:
        return QStringLiteral("Preparing to sync");
    case SyncRunning:
        return QStringLiteral("Sync running");
    case SyncAbortRequested:
        return QStringLiteral("Sync request cancelled");
    case Success:
        return QStringLiteral("Success");
    case Problem:
        return QStringLiteral("Success, some files were ignored.");
    case Error:
        return QStringLiteral("Error");
    case SetupError:
        return QStringLiteral("Setup error");
    case Paused:
        return QStringLiteral("Sync paused");
    }
    return QString();
}

void SyncResult::reset()
{
    *this = SyncResult();
}

void SyncResult::processCompletedItem(const SyncFileItemPtr &item)
{
    if (!item) {
        return;
    }
    // Has to come before the status checks: such an item carries SoftError, and would otherwise
    // mark files as not synced and, with an error text, count as an error.
    if (item->_stillChanging) {
        // Not synced yet, and no fault: its change waits for the next run.
        ++_numItemsStillChanging;
        return;
    }
    if (isWarningKind(item->_status)) {
        _foundFilesNotSynced = true;
    }

    // Neither status nor direction matters here: a new folder that failed or was uploaded sets the
    // flag too.
    if (item->isDirectory()
        && (item->_instruction == LODIX_INSTRUCTION_NEW || item->_instruction == LODIX_INSTRUCTION_TYPE_CHANGE
            || item->_instruction == LODIX_INSTRUCTION_REMOVE || item->_instruction == LODIX_INSTRUCTION_RENAME)) {
        _folderStructureWasChanged = true;
    }

    if (item->_status == SyncFileItem::FileLocked) {
        ++_numLockedItems;
        setFirst(_firstItemLocked, item);
    }

    switch (item->_status) {
    case SyncFileItem::SoftError:
    case SyncFileItem::DetailError:
    case SyncFileItem::BlacklistedError:
        // Not synced for an error, though one the next runs may get past: an
        // error item of the run (a silenced one carries no text).
        if (!item->details()._errorString.isEmpty()) {
            ++_numErrorItems;
            setFirst(_firstItemError, item);
        }
        if (item->_instruction == LODIX_INSTRUCTION_IGNORE) {
            _foundFilesNotSynced = true;
        }
        break;
    case SyncFileItem::FatalError:
    case SyncFileItem::NormalError:
        // The two-argument arg() fills both places in one pass, so a "%2" within a file name stays
        // as it is.
        _errors.append(QCoreApplication::translate("QObject", "%1: %2").arg(item->_file, item->details()._errorString));
        ++_numErrorItems;
        setFirst(_firstItemError, item);
        break;
    case SyncFileItem::Conflict:
    case SyncFileItem::FileNameInvalid:
    case SyncFileItem::FileNameInvalidOnServer:
    case SyncFileItem::FileNameClash:
        // Only the CONFLICT instruction makes a new conflict; an invalid name with IGNORE, say,
        // counts as an old one, and no first item is kept for it.
        if (item->_instruction == LODIX_INSTRUCTION_CONFLICT) {
            ++_numNewConflictItems;
            setFirst(_firstNewConflictItem, item);
        } else {
            ++_numOldConflictItems;
        }
        break;
    default:
        // NoStatus, Success, FileIgnored, FileLocked and Restoration arrive here, so
        // hasErrorStatus() can only be true through an error text. The counts below are for
        // downloads: a NEW item with Success counts when its direction is Down, not when it is Up.
        if (item->hasErrorStatus() || item->_status == SyncFileItem::FileIgnored
            || item->_direction != SyncFileItem::Down) {
            if (item->_instruction == LODIX_INSTRUCTION_IGNORE) {
                _foundFilesNotSynced = true;
            }
            break;
        }
        switch (item->_instruction) {
        case LODIX_INSTRUCTION_REMOVE:
            ++_numRemovedItems;
            setFirst(_firstItemDeleted, item);
            break;
        case LODIX_INSTRUCTION_RENAME:
            ++_numRenamedItems;
            setFirst(_firstItemRenamed, item);
            break;
        case LODIX_INSTRUCTION_NEW:
        case LODIX_INSTRUCTION_TYPE_CHANGE:
            ++_numNewItems;
            setFirst(_firstItemNew, item);
            break;
        case LODIX_INSTRUCTION_SYNC:
            ++_numUpdatedItems;
            setFirst(_firstItemUpdated, item);
            break;
        default:
            break;
        }
        break;
    }
}

}
