#pragma once
// Folders whose entries a run changed without writing them through, flushed
// together before the journal records the changes.

#include "libsync/reziviorlib.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <atomic>
#include <functional>
#include <memory>

namespace FRW {

// A download moves its finished file into place without waiting for the disk
// (one flush per file costs milliseconds); the folder is noted here instead,
// and flushAll() writes each noted folder, with the data of the files in it,
// through once, before the journal commits the records of those files. A
// crash in between leaves files the journal does not know yet, never records
// of files not on disk.
class REZIVIROR_EXPORT FolderFlushes
{
public:
    // Writes a folder's entries through to the disk; false when it could not.
    using FlushFolder = std::function<bool(const QString &folder)>;

    explicit FolderFlushes(FlushFolder flushFolder = &FolderFlushes::flushFolderToDisk,
        FlushFolder flushInBackground = &FolderFlushes::flushFolderToDisk);

    void add(const QString &folder) { _pending.insert(folder); }
    bool isEmpty() const { return _pending.isEmpty(); }
    // Flushes every noted folder once; the ones that failed stay noted.
    bool flushAll();

    // Whether flushAll() is ready to run without a long wait. A flush of the
    // file system writes whatever any program left unwritten on it, and can
    // take a second on a busy disk; a caller that can wait for it (a batch of
    // journal changes) asks here first. Nothing noted: ready. Otherwise one
    // noted folder is flushed on a pooled thread, and the answer is false
    // until that flush has ended; flushAll() then finds little left to write.
    // That flush promises nothing: flushAll() still flushes every folder.
    bool readyWithoutWait();

    static bool flushFolderToDisk(const QString &folder);

private:
    FlushFolder _flushFolder;
    FlushFolder _flushInBackground;
    QSet<QString> _pending;
    // The flush on a pooled thread: set when it has ended (shared with it).
    std::shared_ptr<std::atomic<bool>> _background;
};

}
