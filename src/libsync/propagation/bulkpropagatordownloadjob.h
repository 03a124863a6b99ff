#pragma once
// Creates the virtual-file placeholders of many new or changed remote files of
// one folder with a single call to the folder's virtual-file layer.

#include "libsync/reziviorlib.h"
#include "libsync/propagation/ferrowpropagator.h"

#include <QtCore/QList>

namespace FRW {

class REZIVIROR_EXPORT BulkPropagatorDownloadJob : public PropagatorJob
{
    Q_OBJECT
public:
    BulkPropagatorDownloadJob(FerrowPropagator *propagator, PropagateDirectory *parentDirJob);

    bool scheduleSelfOrChild() override;
    JobParallelism parallelism() const override { return FullParallelism; }

    int itemCount() const { return _filesToDownload.size(); }

public slots:
    void addDownloadItem(const FRW::SyncFileItemPtr &item);
    void start();

private slots:
    void finalizeOneFile(const FRW::SyncFileItemPtr &file);
    void done(FRW::SyncFileItem::Status status);
    void abortWithError(FRW::SyncFileItemPtr item, FRW::SyncFileItem::Status status, const QString &error);

private:
    bool updateMetadata(const SyncFileItemPtr &item);
    // Reports the items from index `from` on (all but `except`) as not created.
    void reportNotCreated(qsizetype from, const SyncFileItem *except, const QString &error);

    QList<SyncFileItemPtr> _filesToDownload;
    PropagateDirectory *_parentDirJob = nullptr;
};

}
