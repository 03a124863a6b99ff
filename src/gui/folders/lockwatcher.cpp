#include "gui/folders/lockwatcher.h"

#include "common/filesystembase.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcLockWatcher, "brimvale.gui.lockwatcher", QtInfoMsg)

LockWatcher::LockWatcher(QObject *parent)
    : QObject(parent)
{
    connect(&_timer, &QTimer::timeout, this, &LockWatcher::checkFiles);
    _timer.start(checkInterval);
}

void LockWatcher::addFile(const QString &path)
{
    qCInfo(lcLockWatcher) << "Watching for lock of" << path << "being released";
    _watchedPaths.insert(path);
}

void LockWatcher::checkFiles()
{
    QSet<QString> unlocked;
    // A receiver may add paths meanwhile: the check walks a copy.
    const QSet<QString> watched = _watchedPaths;
    for (const QString &path : watched) {
        if (!FileSystem::isFileLocked(path, FileSystem::LockMode::SharedRead)) {
            qCInfo(lcLockWatcher) << "Lock of" << path << "was released";
            emit fileUnlocked(path);
            unlocked.insert(path);
        }
    }
    _watchedPaths.subtract(unlocked);
}

}
