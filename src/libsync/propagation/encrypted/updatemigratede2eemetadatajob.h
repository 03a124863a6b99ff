#pragma once
// Migrates an encrypted top-level folder's metadata to the current format: adds
// the current user with the own certificate under a new metadata key and
// re-encrypts every folder below it, then records the new encryption status.

#include "libsync/propagation/ferrowpropagator.h"

#include <QtCore/QHash>

namespace FRW {

class REZIVIROR_EXPORT UpdateMigratedE2eeMetadataJob : public PropagateItemJob
{
    Q_OBJECT
public:
    UpdateMigratedE2eeMetadataJob(FerrowPropagator *propagator, const SyncFileItemPtr &syncFileItem,
        const QString &fullRemotePath, const QString &folderRemotePath);

    JobParallelism parallelism() const override { return WaitForFinished; }
    bool scheduleSelfOrChild() override;

    void addSubJobItem(const QString &key, const SyncFileItemPtr &syncFileItem);
    [[nodiscard]] QString fullRemotePath() const { return _fullRemotePath; }

private slots:
    void start() override;

private:
    QHash<QString, SyncFileItemPtr> _subJobItems;
    QString _fullRemotePath;
    QString _folderRemotePath;
    bool _finishedEmitted = false;
};

}
