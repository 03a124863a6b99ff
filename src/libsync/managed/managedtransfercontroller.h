#pragma once
// The process-wide register of the user's pauses and priorities of single
// transfers, written by the transfer page and read by the transfers.

#include "libsync/reziviorlib.h"

#include <QtCore/QHash>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QString>

namespace FRW {

class REZIVIROR_EXPORT ManagedTransferController : public QObject
{
    Q_OBJECT
public:
    enum class Priority {
        Low = -1,
        Normal = 0,
        High = 1,
    };
    Q_ENUM(Priority)

    ManagedTransferController();
    ~ManagedTransferController() override;

    static ManagedTransferController *instance();

    // A transfer is named by its folder's local root and the item's path below it.
    bool isPaused(const QString &localRoot, const QString &relativePath) const;
    Priority priority(const QString &localRoot, const QString &relativePath) const;

    void setPaused(const QString &localRoot, const QString &relativePath, bool paused);
    void setPriority(const QString &localRoot, const QString &relativePath, Priority priority);
    // Forgets the transfer's controls.
    void clearCompleted(const QString &localRoot, const QString &relativePath);

signals:
    // Emitted after every write, with the arguments as the caller passed them.
    void transferControlChanged(const QString &localRoot, const QString &relativePath);

private:
    struct Entry
    {
        bool paused = false;
        Priority priority = Priority::Normal;
    };

    static QString key(const QString &localRoot, const QString &relativePath);

    mutable QMutex mutex;
    QHash<QString, Entry> entries;
};

}
