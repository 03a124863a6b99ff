/*
 * Polls a set of locked files on a timer that runs from construction on, and reports and forgets
 * each file once an exclusive lock no longer finds it in use.
 */
#include "gui/folders/lockwatcher.h"

#include "common/filesystembase.h"

#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcLockWatcher, "brimvale.gui.lockwatcher", QtInfoMsg)

namespace FRW {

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
    // Works on a copy, since the loop removes paths and a slot may call addFile(). Removing before
    // the signal lets that slot watch the same path again.
    const auto watched = _watchedPaths;
    for (const QString &path : watched) {
        if (!FileSystem::isFileLocked(path, FileSystem::LockMode::Exclusive)) {
            qCInfo(lcLockWatcher) << "Lock of" << path << "was released";
            _watchedPaths.remove(path);
            emit fileUnlocked(path);
        }
    }
}

}
