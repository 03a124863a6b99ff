#pragma once
// The purely local jobs of a sync run: creating, removing and renaming local
// files and folders.

#include "libsync/propagation/ferrowpropagator.h"

#include "common/syncjournalfilerecord.h"

#include <QtCore/QHash>
#include <QtCore/QSet>

namespace FRW {

// Removes a local file or folder that went away on the server.
class REZIVIROR_EXPORT PropagateLocalRemove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRemove(FerrowPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }
    void start() override;

    // Absolute paths below the removed folder that go to the trash instead.
    QSet<QString> _trashBinPaths;
    // A file below the removed folder goes only as discovery listed it.
    void noteListedBelow(const SyncFileItem &item);

private:
    // A file's write and status-change times as discovery listed them, by its item's path.
    struct ListedTimes {
        qint64 modtimeNs = 0;
        qint64 changeTimeNs = 0;
    };
    QHash<QString, ListedTimes> _listedBelow;
    // The journal's records below the removed folder, by their path relative to it.
    using RecordsBelow = QHash<QString, SyncJournalFileRecord>;
    RecordsBelow recordsBelow() const;
    // What the removal of a folder's content did.
    struct FolderRemoval {
        QStringList removed; // relative to the removed folder; a folder stands for all below it
        QString firstUnknown; // the first entry the run does not know, which stays
        QStringList conflictCopiesTrashed;
        bool failed = false;
    };
    // Junk: an entry the run does not know that the exclude rules remove with its folder.
    // ConflictCopy goes to the trash as ToTrash does; the user is told of it.
    enum class EntryKind { Known, KnownFolder, Junk, Unknown, Gone, ToTrash, ConflictCopy };
    EntryKind kindOf(const QString &path, const QString &relative, const RecordsBelow &records) const;
    // The first entry below the folder the run does not know; empty when it knows them all.
    QString firstUnknownEntry(const QString &absolute, const QString &relative, const RecordsBelow &records) const;
    // Removes below the folder what the run knows as it recorded it; true when the folder went.
    bool removeKnownEntries(const QString &absolute, const QString &relative, const RecordsBelow &records, FolderRemoval &removal);
    void forgetRemoved(const QStringList &removed);
    // False when the job ended here: the removal failed, or the file changed since discovery.
    bool removeFileAsDiscovered(const QString &filename, const QString &temporaryError);
    bool _moveToTrash = false;
};

// Creates a local folder that is new on the server.
class REZIVIROR_EXPORT PropagateLocalMkdir : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalMkdir(FerrowPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }
    void start() override;

    // Delete a file that stands at the folder's place first (type change).
    void setDeleteExistingFile(bool enabled) { _deleteExistingFile = enabled; }

private:
    void startLocalMkdir();
    // False when the job ended here: the file at the folder's name changed since discovery, or
    // could not be removed.
    bool removeFileForFolder(const QString &filename);
    // The journal path of the folder moved onto the name since discovery, if one was.
    QString folderMovedOntoTheName(const QString &fullPath) const;
    bool _deleteExistingFile = false;
};

// Renames a local file or folder that was renamed on the server.
class REZIVIROR_EXPORT PropagateLocalRename : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateLocalRename(FerrowPropagator *propagator, const SyncFileItemPtr &item);
    void start() override;
    JobParallelism parallelism() const override
    {
        return _item->isDirectory() ? WaitForFinished : FullParallelism;
    }

private:
    bool deleteOldDbRecord(const QString &fileName);
};

}
