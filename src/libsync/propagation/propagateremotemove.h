#pragma once
// The WebDAV MOVE request and the job that carries a local rename to the server.

#include "libsync/network/abstractnetworkjob.h"
#include "libsync/propagation/ferrowpropagator.h"

#include <QtCore/QMap>
#include <QtCore/QPointer>

namespace FRW {

// One WebDAV MOVE. The target never replaces an existing resource ("Overwrite: F").
class REZIVIROR_EXPORT MoveJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    MoveJob(AccountPtr account, const QString &path, const QString &destination, QObject *parent = nullptr);
    MoveJob(AccountPtr account, const QUrl &url, const QString &destination, QMap<QByteArray, QByteArray> extraHeaders,
        QObject *parent = nullptr);

    void start() override;
    bool finished() override;

signals:
    void finishedSignal();

private:
    const QString _destination;
    const QUrl _url;
    QMap<QByteArray, QByteArray> _extraHeaders;
};

class REZIVIROR_EXPORT PropagateRemoteMove : public PropagateItemJob
{
    Q_OBJECT
public:
    PropagateRemoteMove(FerrowPropagator *propagator, const SyncFileItemPtr &item)
        : PropagateItemJob(propagator, item)
    {
    }

    void start() override;
    void abort(PropagatorJob::AbortType abortType) override;
    JobParallelism parallelism() const override { return _item->isDirectory() ? WaitForFinished : FullParallelism; }

    // Moves the selective-sync exclusions below from_ to below to_.
    static bool adjustSelectiveSync(SyncJournalDb *journal, const QString &from_, const QString &to_);

private slots:
    void slotMoveJobFinished();
    void finalize();

private:
    // What the journal knows of the server's file (size, checksum) is kept under the new
    // name: the item may carry the local entry's, a placeholder's own size among them.
    static void keepServerFacts(SyncFileItem &item, const SyncJournalFileRecord &record);

    QPointer<MoveJob> _job;
    // Carried to its new place by its folder's move: the folder took the pins below it along.
    bool _carriedByFolderMove = false;
};

}
