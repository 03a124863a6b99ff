#pragma once
// Deletes one file or folder below an end-to-end encrypted top-level folder:
// its entry leaves the folder's metadata, the metadata is uploaded under the
// folder lock, and only then is the item deleted with the lock token.

#include "libsync/propagation/encrypted/basepropagateremotedeleteencrypted.h"

namespace FRW {

class REZIVIROR_EXPORT PropagateRemoteDeleteEncrypted : public BasePropagateRemoteDeleteEncrypted
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncrypted(FerrowPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start() override;

private slots:
    void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode) override;
    void slotFetchMetadataJobFinished(int statusCode, const QString &message) override;
    void slotUpdateMetadataJobFinished(int statusCode, const QString &message) override;

private:
};

}
