#pragma once
// The local paths the next sync run must look at on disk: paths the file
// watcher reported plus those whose items failed, so that a run can take the
// rest of the local tree from the journal.

#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QObject>
#include <QtCore/QString>

#include <set>

namespace FRW {

class REZIVIROR_EXPORT LocalDiscoveryTracker : public QObject
{
    Q_OBJECT
public:
    LocalDiscoveryTracker();

    // A path, relative to the sync folder, that changed on disk.
    void addTouchedPath(const QString &relativePath);

    // The paths for the next run's partial local discovery.
    const std::set<QString> &localDiscoveryPaths() const { return _localDiscoveryPaths; }

    // The next run reads the whole local tree: everything collected is dropped.
    void startSyncFullDiscovery();
    // The next run reads only localDiscoveryPaths(); they are kept aside until
    // the run shows which of them went through.
    void startSyncPartialDiscovery();

public slots:
    void slotItemCompleted(const SyncFileItemPtr &item);
    void slotSyncFinished(bool success);

private:
    std::set<QString> _localDiscoveryPaths;
    std::set<QString> _previousLocalDiscoveryPaths;
};

}
