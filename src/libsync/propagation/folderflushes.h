#pragma once
// Folders whose entries a run changed without writing them through, flushed
// together before the journal records the changes.

#include "libsync/reziviorlib.h"

#include <QtCore/QSet>
#include <QtCore/QString>

#include <functional>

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

    explicit FolderFlushes(FlushFolder flushFolder = &FolderFlushes::flushFolderToDisk);

    void add(const QString &folder) { _pending.insert(folder); }
    bool isEmpty() const { return _pending.isEmpty(); }
    // Flushes every noted folder once; the ones that failed stay noted.
    bool flushAll();

    static bool flushFolderToDisk(const QString &folder);

private:
    FlushFolder _flushFolder;
    QSet<QString> _pending;
};

}
