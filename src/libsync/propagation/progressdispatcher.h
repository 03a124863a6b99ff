#pragma once
// Progress of one sync run (items and bytes, rates and remaining time), the
// user texts of item actions and results, and the process-wide hub that
// carries progress and errors to the user interface.

#include "libsync/propagation/ferrowpropagator.h"
#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QTimer>

namespace FRW {

class REZIVIROR_EXPORT ProgressInfo : public QObject
{
    Q_OBJECT
public:
    ProgressInfo();

    enum Status {
        Starting = 0,
        Discovery = 1,
        Reconcile = 2,
        Propagation = 3,
        Done = 4,
    };

    struct Estimates
    {
        // Units per second.
        qint64 speed = 0;
        // Remaining time; 0 when the rate is 0.
        quint64 etaMsecs = 0;
    };

    // One counter with a smoothed rate.
    struct REZIVIROR_EXPORT Progress
    {
        Estimates estimates() const;
        qint64 completed() const { return _completed; }
        qint64 remaining() const { return _total - _completed; }

        double _ratePerSecond = 0;
        qint64 _completedAtLastUpdate = 0;
        double _warmupWeight = 1.0;
        qint64 _completed = 0;
        qint64 _total = 0;

    private:
        void update();
        void setCompleted(qint64 completed);
        friend class ProgressInfo;
    };

    struct ProgressItem
    {
        SyncFileItem _syncItem;
        Progress _bytes;
        int _currentChunk = 0;
        int _chunkCount = 0;
        qint64 _chunkSize = 0;
        qint64 _bytesPerSecond = 0;
        int _retryCount = 0;
        int _resumed = 0;
    };

    void reset();
    void startEstimateUpdates();
    // A finished run stops the once-a-second estimates, which would otherwise wake an idle program.
    void stopEstimateUpdates() { _estimateTimer.stop(); }
    bool isUpdatingEstimates() const { return _estimateTimer.isActive(); }
    Status status() const { return _status; }

    static bool isSizeDependent(const SyncFileItem &item);

    void adjustTotalsForFile(const SyncFileItem &item);
    void setProgressItem(const SyncFileItem &item, qint64 completedBytes);
    void setTransferDetails(const SyncFileItem &item, qint64 completedBytes, int currentChunk, int chunkCount,
        qint64 chunkSize, qint64 bytesPerSecond, int retryCount, int resumed);
    void setProgressComplete(const SyncFileItem &item);

    qint64 totalFiles() const { return _itemCounter._total; }
    qint64 completedFiles() const { return _itemCounter._completed; }
    qint64 totalSize() const { return _byteCounter._total; }
    qint64 completedSize() const { return _byteCounter._completed; }
    qint64 currentFile() const { return completedFiles() + _itemsInProgress.size(); }

    Estimates totalProgress() const;
    Estimates fileProgress(const SyncFileItem &item) const;
    quint64 optimisticEta() const;
    bool trustEta() const;

    Status _status = Starting;
    QHash<QString, ProgressItem> _itemsInProgress;
    SyncFileItem _lastFinishedItem;
    QString _remoteFolderBeingDiscovered;
    QString _localFolderBeingDiscovered;

private slots:
    void updateEstimates();

private:
    void recomputeCompletedSize();
    // Adds (sign 1) or takes away (sign -1) an item's bytes in the running sum.
    void countInProgressBytes(const ProgressItem &entry, int sign);

    QTimer _estimateTimer;
    Progress _byteCounter;
    Progress _itemCounter;
    qint64 _finishedItemsBytes = 0;
    // The completed bytes of the size-dependent items in progress (those not
    // below zero), and how many items in progress have a negative count.
    __int128 _inProgressBytes = 0;
    int _negativeInProgress = 0;
    double _peakFilesPerSecond = 0;
    double _peakBytesPerSecond = 0;
};

namespace Progress {
    REZIVIROR_EXPORT QString asActionString(const SyncFileItem &item);
    REZIVIROR_EXPORT QString asResultString(const SyncFileItem &item);
    REZIVIROR_EXPORT bool isWarningKind(SyncFileItem::Status kind);
    REZIVIROR_EXPORT bool isIgnoredKind(SyncFileItem::Status kind);
}

class REZIVIROR_EXPORT ProgressDispatcher : public QObject
{
    Q_OBJECT
public:
    static ProgressDispatcher *instance();
    ~ProgressDispatcher() override;

signals:
    void progressInfo(const QString &folder, const FRW::ProgressInfo &progress);
    void itemCompleted(const QString &folder, const FRW::SyncFileItemPtr &item, FRW::ErrorCategory category);
    void syncError(const QString &folder, const QString &message, FRW::ErrorCategory category);
    void addErrorToGui(const QString &folder, FRW::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, FRW::ErrorCategory category);
    void folderConflicts(const QString &folder, const QStringList &conflictPaths);

public:
    // The sync folder calls it for every progress change of its engine.
    void setProgressInfo(const QString &folder, const ProgressInfo &progress);

private:
    ProgressDispatcher(QObject *parent = nullptr);
    static ProgressDispatcher *_instance;
};

}
