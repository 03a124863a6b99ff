#pragma once
// Switching a sync folder's virtual-file mode on and off. Neither needs a
// running engine: both work on the folder's journal and the plug-in given.

#include "libsync/reziviorlib.h"

#include <QtCore/QString>

namespace FRW {

class SyncJournalDb;
class Vfs;

namespace VirtualFilesMode {

    // Virtual files switched on: every file and folder the journal knows is
    // converted in place into a placeholder of the plug-in; the journal records
    // stay as they are. localPath ends in '/'.
    REZIVIROR_EXPORT void switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);

    // Virtual files switched off: the records of all virtual items are
    // deleted, dehydrated placeholders are removed from disk (hydrated files
    // stay), and the next run lists the whole server tree again, so that it
    // downloads those files as normal files.
    REZIVIROR_EXPORT void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs);
}

}
