#pragma once
// The Transfer Center page: the transfers running now and those that failed,
// over all sync folders, with per-file priority, pause and retry; the permit
// for background uploads on metered networks; the local cache of virtual-file
// folders; and the redacted diagnostic bundle.

#include "libsync/propagation/progressdispatcher.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QSet>
#include <QtWidgets/QWidget>

#include <functional>

class QLabel;
class QProgressBar;
class QSpinBox;
class QTableWidget;

namespace FRW {

class Folder;

// One transfer the table shows.
struct TransferRow
{
    QString localRoot;
    QString relativePath;
    SyncFileItem item;
    ProgressInfo::ProgressItem progress;
    bool hasError = false;

    QString key() const { return localRoot + QLatin1Char('\n') + relativePath; }
};

class HalvikVudavSettings : public QWidget
{
    Q_OBJECT
public:
    enum Column { DirectionColumn, FileColumn, ProgressColumn, DetailsColumn, PriorityColumn, PauseColumn, RetryColumn };

    explicit HalvikVudavSettings(QWidget *parent = nullptr);
    ~HalvikVudavSettings() override;

private:
    void watchFolders();
    void updateFromProgress(Folder *folder, const ProgressInfo &progress);
    void rebuildTransferTable();

    void togglePause(const TransferRow &row);
    void retryTransfer(const TransferRow &row);
    void allowBackgroundUploads();

    void refreshCacheSnapshot();
    void releaseCacheToTarget();

    QLabel *_summaryLabel;
    QTableWidget *_transferTable;
    QLabel *_cacheLabel;
    QProgressBar *_usedBar, *_evictableBar, *_pinnedBar;
    QSpinBox *_targetFreePercent;
    QHash<QString, TransferRow> _rows;
    QSet<Folder *> _watchedFolders;
};

}

namespace FRW {
class Account;
}

namespace FRW::TransferCenter {
// Every managed-client event the page records passes here first (tests watch it).
using EventObserver = std::function<void(Account *account, const QString &name, const QJsonObject &payload)>;
void setEventObserverForTesting(EventObserver observer);
}
