#pragma once
// The outcome of one folder's sync run: its state, error texts, counts of
// what changed and the first item of each kind.

#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QDateTime>
#include <QtCore/QObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace FRW {

class REZIVIROR_EXPORT SyncResult
{
    Q_GADGET
public:
    enum Status : qint32 {
        Undefined = 0,
        NotYetStarted = 1,
        SyncPrepare = 2,
        SyncRunning = 3,
        SyncAbortRequested = 4,
        Success = 5,
        Problem = 6,
        Error = 7,
        SetupError = 8,
        Paused = 9,
    };
    Q_ENUM(Status)

    SyncResult();
    SyncResult(const SyncResult &);
    SyncResult(SyncResult &&) noexcept;
    SyncResult &operator=(const SyncResult &);
    SyncResult &operator=(SyncResult &&) noexcept;
    ~SyncResult();

    Status status() const { return _status; }
    // Sets the state and stamps the time (UTC).
    void setStatus(Status status);
    // The fixed, untranslated text of the state.
    QString statusString() const;
    QDateTime syncTime() const { return _syncTime; }

    QString folder() const { return _folder; }
    void setFolder(const QString &folder) { _folder = folder; }

    void appendErrorString(const QString &error) { _errors.append(error); }
    QString errorString() const { return _errors.isEmpty() ? QString() : _errors.first(); }
    QStringList errorStrings() const { return _errors; }
    void clearErrors() { _errors.clear(); }

    // Back to the default state, folder alias included.
    void reset();

    // Counts one finished item of the run.
    void processCompletedItem(const SyncFileItemPtr &item);

    int numNewItems() const { return _numNewItems; }
    int numRemovedItems() const { return _numRemovedItems; }
    int numUpdatedItems() const { return _numUpdatedItems; }
    int numRenamedItems() const { return _numRenamedItems; }
    int numNewConflictItems() const { return _numNewConflictItems; }
    int numOldConflictItems() const { return _numOldConflictItems; }
    void setNumOldConflictItems(int n) { _numOldConflictItems = n; }
    int numErrorItems() const { return _numErrorItems; }
    int numLockedItems() const { return _numLockedItems; }
    // Files left for a later run because they were still being written: no
    // error or warning, but changes that are not on the server yet.
    int numItemsStillChanging() const { return _numItemsStillChanging; }

    bool hasUnresolvedConflicts() const { return _numNewConflictItems + _numOldConflictItems > 0; }
    // Set while the folder cannot track its local changes as they happen
    // (the text says so): no "all synced" then, whatever the run did.
    QString untrackedChangesWarning() const { return _untrackedChangesWarning; }
    void setUntrackedChangesWarning(const QString &warning) { _untrackedChangesWarning = warning; }
    // A conflict, or local changes that may go unseen: the folder's state is a warning.
    bool needsAttention() const { return hasUnresolvedConflicts() || !_untrackedChangesWarning.isEmpty(); }
    bool hasLockedFiles() const { return _numLockedItems > 0; }

    const SyncFileItemPtr &firstItemNew() const { return _firstItemNew; }
    const SyncFileItemPtr &firstItemDeleted() const { return _firstItemDeleted; }
    const SyncFileItemPtr &firstItemUpdated() const { return _firstItemUpdated; }
    const SyncFileItemPtr &firstItemRenamed() const { return _firstItemRenamed; }
    const SyncFileItemPtr &firstNewConflictItem() const { return _firstNewConflictItem; }
    const SyncFileItemPtr &firstItemError() const { return _firstItemError; }
    const SyncFileItemPtr &firstItemLocked() const { return _firstItemLocked; }

    bool foundFilesNotSynced() const { return _foundFilesNotSynced; }
    bool folderStructureWasChanged() const { return _folderStructureWasChanged; }

private:
    Status _status = Undefined;
    SyncFileItemVector _syncItems;
    QDateTime _syncTime;
    QString _folder;
    QStringList _errors;
    QString _untrackedChangesWarning;
    bool _foundFilesNotSynced = false;
    bool _folderStructureWasChanged = false;
    int _numNewItems = 0;
    int _numRemovedItems = 0;
    int _numUpdatedItems = 0;
    int _numRenamedItems = 0;
    int _numNewConflictItems = 0;
    int _numOldConflictItems = 0;
    int _numErrorItems = 0;
    int _numLockedItems = 0;
    int _numItemsStillChanging = 0;
    SyncFileItemPtr _firstItemNew;
    SyncFileItemPtr _firstItemDeleted;
    SyncFileItemPtr _firstItemUpdated;
    SyncFileItemPtr _firstItemRenamed;
    SyncFileItemPtr _firstNewConflictItem;
    SyncFileItemPtr _firstItemError;
    SyncFileItemPtr _firstItemLocked;
};

}
