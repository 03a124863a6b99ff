#pragma once
// The purely local jobs of a sync run: creating, removing and renaming local
// files and folders.

#include "libsync/propagation/ferrowpropagator.h"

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

private:
    bool removeRecursively(const QString &relativePath);
    // An entry in the folder moved there after the run looked at it; empty when there is none.
    QString entryMovedInSinceDiscovery(const QString &folder) const;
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
