/*
 * Sends a plain item's DELETE itself and hands an encrypted item to a helper, with both paths
 * reporting their result through done().
 */
#pragma once
// Removes one file or folder from the server.

#include "libsync/propagation/ferrowpropagator.h"

#include <QtCore/QPointer>

namespace FRW {

class BasePropagateRemoteDeleteEncrypted;
class DeleteJob;

class REZIVIROR_EXPORT PropagateRemoteDelete : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteDelete(FerrowPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }

    void start() override;
    void abort(PropagatorJob::AbortType abortType) override;
    bool isLikelyFinishedQuickly() override { return !_item->isDirectory(); }

private slots:
    void slotDeleteJobFinished();

private:
    void createDeleteJob(const QString &filename);

    // Becomes null once the job is destroyed, in which case slotDeleteJobFinished() returns early.
    QPointer<DeleteJob> _job;
    // Stays null unless start() finds a mangled name or an encrypted status.
    BasePropagateRemoteDeleteEncrypted *_deleteEncryptedHelper = nullptr;
};

}
