#pragma once
// Housekeeping steps around a sync run: the journal's conflict and case-clash
// records kept in line with the disk, folders with case clashes listed again,
// local items a read-only server folder will never accept taken out of the
// folder, and downloads turned around after a server restore.
//
// The engine calls them at fixed points of its run; they hold no state.

#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>

namespace FRW {

class SyncJournalDb;

namespace SyncHousekeeping {

    // After every propagation: conflict records whose file is gone are deleted;
    // conflict files seen in the run get a record. localPath ends in '/'.
    REZIVIROR_EXPORT void conflictRecordMaintenance(SyncJournalDb &journal, const QString &localPath, const QSet<QString> &conflictFilesSeen);

    // After every propagation: case-clash records whose file is gone are deleted.
    REZIVIROR_EXPORT void caseClashConflictRecordMaintenance(SyncJournalDb &journal, const QString &localPath);

    // Before discovery: every folder holding a case-clash conflict is listed
    // from the server again (each folder once; the root never).
    REZIVIROR_EXPORT void processCaseClashConflictsBeforeDiscovery(SyncJournalDb &journal);

    // What became of the remnant items of one run.
    struct REZIVIROR_EXPORT RemnantResult
    {
        QStringList trashed; // relative paths moved to the trash
        QStringList kept; // relative paths left in place
        QStringList errors; // one user text per kept item
    };

    // At the end of discovery: new local items inside server folders that do
    // not allow adding them. They were never uploaded, so they go to the trash
    // (never deleted outright); an item that cannot go there stays where it is
    // and is reported. A read-only parent is made writable for the move and set
    // back afterwards. Every path the step changes is reported to touched.
    REZIVIROR_EXPORT RemnantResult handleRemnantReadOnlyFolders(const QString &localPath, const SyncFileItemVector &items,
        const std::function<void(const QString &path)> &touched);

    // With a changed data fingerprint (the server was restored from a backup):
    // a pending download over a local file becomes a conflict, and a planned
    // local deletion of a normal file becomes an upload. Items going up or of
    // a folder excluded by selective sync are left alone.
    REZIVIROR_EXPORT void restoreOldFiles(SyncFileItemVector &syncItems);
}

}
