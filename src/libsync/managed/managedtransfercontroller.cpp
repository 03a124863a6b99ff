/*
 * Keeps pause and priority settings in one hash, guarded by one mutex, and signals each write. The
 * setters store only entries that differ from the default, so a missing entry means not paused and
 * normal priority. Readers get plain values and never a reference into the hash.
 */
#include "libsync/managed/managedtransfercontroller.h"

#include <QtCore/QDir>
#include <QtCore/QMutexLocker>

namespace FRW {

ManagedTransferController::ManagedTransferController() = default;
ManagedTransferController::~ManagedTransferController() = default;

ManagedTransferController *ManagedTransferController::instance()
{
    // Function-local statics are initialised once, also under concurrent first calls.
    static ManagedTransferController controller;
    return &controller;
}

QString ManagedTransferController::key(const QString &localRoot, const QString &relativePath)
{
    // The newline keeps root and path apart, so "/a" with "b/c" and "/a/b" with "c" get different
    // keys. cleanPath makes spellings such as "x//y" and "x/y" meet in one entry.
    return QDir::cleanPath(localRoot) + QLatin1Char('\n') + QDir::cleanPath(relativePath);
}

bool ManagedTransferController::isPaused(const QString &localRoot, const QString &relativePath) const
{
    QMutexLocker locker(&mutex);
    // Asked for every transfer; most runs have no entry at all.
    if (entries.isEmpty())
        return false;
    const auto it = entries.constFind(key(localRoot, relativePath));
    return it != entries.cend() && it->paused;
}

ManagedTransferController::Priority ManagedTransferController::priority(const QString &localRoot,
                                                                        const QString &relativePath) const
{
    QMutexLocker locker(&mutex);
    if (entries.isEmpty())
        return Priority::Normal;
    const auto it = entries.constFind(key(localRoot, relativePath));
    return it != entries.cend() ? it->priority : Priority::Normal;
}

void ManagedTransferController::setPaused(const QString &localRoot, const QString &relativePath, bool paused)
{
    {
        QMutexLocker locker(&mutex);
        const QString k = key(localRoot, relativePath);
        // operator[] inserts a default entry when there is none, so even unpausing an unknown
        // transfer creates one, which the check below removes again.
        Entry &entry = entries[k];
        entry.paused = paused;
        if (!entry.paused && entry.priority == Priority::Normal) {
            // The reference entry dangles after this call and must not be used any more.
            entries.remove(k);
        }
    }
    // The inner block has released the mutex by now. QMutex is not recursive, so a directly
    // connected slot that calls isPaused() would deadlock if the signal were sent under the lock.
    emit transferControlChanged(localRoot, relativePath);
}

void ManagedTransferController::setPriority(const QString &localRoot, const QString &relativePath, Priority priority)
{
    {
        QMutexLocker locker(&mutex);
        const QString k = key(localRoot, relativePath);
        Entry &entry = entries[k];
        entry.priority = priority;
        // Going back to Normal keeps the entry of a paused transfer, since removing it would also
        // lift the pause.
        if (!entry.paused && entry.priority == Priority::Normal) {
            entries.remove(k);
        }
    }
    emit transferControlChanged(localRoot, relativePath);
}

void ManagedTransferController::clearCompleted(const QString &localRoot, const QString &relativePath)
{
    {
        QMutexLocker locker(&mutex);
        entries.remove(key(localRoot, relativePath));
    }
    emit transferControlChanged(localRoot, relativePath);
}

}
