/*
 * Turns raw path reports into filtered pathChanged() signals and debounced lock signals. The back
 * end made by init() hands changeDetected() one path at a time; the folder's own writes are
 * dropped there, a directory is widened to its whole content, and the list overload drops a quick
 * repeat before it reports the rest. Lock changes gather in two sets until the debounce timer runs
 * out. The notification test takes the same road as a real change: it touches a file and waits for
 * that path to reach the list overload.
 */
#include "gui/folders/folderwatcher.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderwatcher_win.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "gui/account/accountstate.h"
#include "libsync/config/filesystem.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

Q_LOGGING_CATEGORY(lcFolderWatcher, "brimvale.gui.folderwatcher", QtInfoMsg)

namespace FRW {

// The folder is also the QObject parent and so deletes the watcher. Without a folder or an account
// no capability is followed, and unlock watching stays off until setWatchForFileUnlocking() turns
// it on.
FolderWatcher::FolderWatcher(Folder *folder)
    : QObject(folder)
    , _folder(folder)
{
    _lockChangeDebouncingTimer.setInterval(lockDebounceMs);
    _lockChangeDebouncingTimer.setSingleShot(true);
    _lockChangeDebouncingTimer.setTimerType(Qt::PreciseTimer);
    if (_folder && _folder->accountState() && _folder->accountState()->account()) {
        connect(_folder->accountState()->account().data(), &Account::capabilitiesChanged, this,
            &FolderWatcher::folderAccountCapabilitiesChanged);
        folderAccountCapabilitiesChanged();
    }
}

FolderWatcher::~FolderWatcher() = default;

void FolderWatcher::init(const QString &root)
{
    // The old back end goes first: its destructor stops and joins its thread, so the old and the
    // new one never report side by side.
    _d.reset();
    _d = std::make_unique<FolderWatcherPrivate>(this, root);
    _timer.start();
}

bool FolderWatcher::isReady() const
{
    return _d && _d->isReady();
}

// Reads the account without a null check, so it is connected and called only after the constructor
// has found one.
void FolderWatcher::folderAccountCapabilitiesChanged()
{
    _watchForUnlocking = _folder->accountState()->account()->capabilities().filesLockAvailable();
}

// Goes depth first, each folder ahead of its content, with hidden and system entries included. The
// list is appended to, not cleared.
void FolderWatcher::appendSubPaths(const QString &dir, QStringList &fullList)
{
    const QDir directory(dir);
    const auto entries = directory.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    const QString prefix = dir.endsWith(QLatin1Char('/')) ? dir : dir + QLatin1Char('/');
    for (const QFileInfo &entry : entries) {
        const QString path = prefix + entry.fileName();
        fullList.append(path);
        // A link to a folder is an entry here, never a way out of the tree.
        if (entry.isDir() && !entry.isSymLink()) {
            appendSubPaths(path, fullList);
        }
    }
}

void FolderWatcher::changeDetected(const QString &path)
{
    // The engine's own writes (several reports for every downloaded file)
    // cost one look-up and no file-system call.
    if (_folder && _folder->noteOwnChange(path)) {
        return;
    }
    QStringList paths(path);
    // A folder can be reported alone although its content is new too, as when a full folder is
    // moved into the tree, so everything below it joins the batch.
    if (FileSystem::isDir(path)) {
        appendSubPaths(path, paths);
    }
    changeDetected(paths);
}

void FolderWatcher::changeDetected(const QStringList &paths)
{
    // A path's existence is part of the batch: a file removed right after it
    // was made (an office lock file) is a new change, not a repeat.
    QSet<QString> pathSet;
    for (const QString &path : paths) {
        pathSet.insert((QFileInfo::exists(path) ? QLatin1Char('+') : QLatin1Char('-')) + path);
    }
    // A dropped repeat does not restart the timer: equal batches at 0, 600 and 1100 ms are passed,
    // dropped and passed.
    if (pathSet == _lastPaths && _timer.isValid() && _timer.elapsed() < batchDebounceMs) {
        return;
    }
    _lastPaths = pathSet;
    _timer.start();

    // A set, so a path goes out once per batch, in no particular order.
    QSet<QString> changedPaths;
    for (const QString &path : paths) {
        if (!_testNotificationPath.isEmpty() && Utility::fileNamesEqual(path, _testNotificationPath)) {
            _testNotificationPath.clear();
        }
        // An arrival after the timeout takes back the becameUnreliable() that was already sent.
        if (!_lateTestNotificationPath.isEmpty() && Utility::fileNamesEqual(path, _lateTestNotificationPath)) {
            _lateTestNotificationPath.clear();
            emit becameReliable();
        }
        const auto lockInfo = FileSystem::lockFileTargetFilePath(path, FileSystem::filePathLockFilePatternMatch(path));
        // Unlocks count only while _watchForUnlocking is on; locks are gathered regardless. Moving
        // the document between the two sets keeps its latest state alone, so a lock and its
        // release within the debounce time report just the release.
        if (_watchForUnlocking && lockInfo.lockState == FileSystem::FileLockingInfo::Unlocked && !lockInfo.documentPath.isEmpty()) {
            _lockedFiles.remove(lockInfo.documentPath);
            _unlockedFiles.insert(lockInfo.documentPath);
        }
        if (lockInfo.lockState == FileSystem::FileLockingInfo::Locked && !lockInfo.documentPath.isEmpty()) {
            _unlockedFiles.remove(lockInfo.documentPath);
            _lockedFiles.insert(lockInfo.documentPath);
        }
        if (!path.isEmpty()) {
            changedPaths.insert(path);
        }
    }
    if (!_unlockedFiles.isEmpty() || !_lockedFiles.isEmpty()) {
        // While anything is pending, each further batch restarts the wait, even one without lock
        // files. The unique connection keeps the repeated connect from running the slot several
        // times per timeout.
        _lockChangeDebouncingTimer.stop();
        connect(&_lockChangeDebouncingTimer, &QTimer::timeout, this, &FolderWatcher::lockChangeDebouncingTimerTimedOut,
            Qt::UniqueConnection);
        _lockChangeDebouncingTimer.start();
    }
    for (const QString &path : std::as_const(changedPaths)) {
        // The folder logs the changes it acts on.
        qCDebug(lcFolderWatcher) << "change on path" << path;
        emit pathChanged(path);
    }
}

void FolderWatcher::lockChangeDebouncingTimerTimedOut()
{
    if (!_unlockedFiles.isEmpty()) {
        // Copied and emptied before the signal, so that a slot which brings in new lock changes
        // adds to an empty set and loses nothing to the clear.
        const auto unlocked = _unlockedFiles;
        _unlockedFiles.clear();
        emit filesLockReleased(unlocked);
    }
    if (!_lockedFiles.isEmpty()) {
        const auto locked = _lockedFiles;
        _lockedFiles.clear();
        emit filesLockImposed(locked);
        emit lockedFilesFound(locked);
    }
}

void FolderWatcher::slotLockFileDetectedExternally(const QString &lockFile)
{
    qCInfo(lcFolderWatcher) << "Lock file detected externally, probably a newly-uploaded office file: " << lockFile;
    changeDetected(lockFile);
}

void FolderWatcher::beginNotificationTest(const QString &path)
{
    _testNotificationPath = path;
    startNotificationTestWhenReady();
}

void FolderWatcher::startNotificationTestWhenReady()
{
    if (!isReady()) {
        // A touch made before the back end's first request could go unnoticed, so readiness is
        // asked for again every second.
        QTimer::singleShot(1000, this, &FolderWatcher::startNotificationTestWhenReady);
        return;
    }
    const QString path = _testNotificationPath;
    if (path.isEmpty()) {
        return;
    }
    if (QFile::exists(path)) {
        // An existing file has its time moved on by a second and a missing one is created; the
        // back end's request covers both kinds of change.
        const auto mtime = FileSystem::getModTime(path);
        qCDebug(lcFolderWatcher) << "setModTime" << path << mtime + 1;
        FileSystem::setModTime(path, mtime + 1);
    } else {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
            qCWarning(lcFolderWatcher) << "Failed to create test file: " << path;
            return;
        }
    }
    FileSystem::setFileHidden(path, true);
    // changeDetected() clears the path when the change arrives, so a path still set at this point
    // means that none came. It is kept as the late path, which lets a slow report still restore
    // the verdict.
    QTimer::singleShot(_notificationTestTimeout, this, [this] {
        if (!_testNotificationPath.isEmpty()) {
            _lateTestNotificationPath = _testNotificationPath;
            emit becameUnreliable(tr("The watcher did not receive a test notification."));
        }
        _testNotificationPath.clear();
    });
}

// Takes the file from writable to read-only and back, asking isWritable() whether the changes took
// effect. A file that cannot be created leaves canSetPermissions() true. The file is deleted at
// the end even if it existed before, so the path must be one kept for this test.
void FolderWatcher::performSetPermissionsTest(const QString &path)
{
    _canSetPermissions = true;
    if (!QFile::exists(path)) {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly)) {
            qCWarning(lcFolderWatcher) << "Failed to create test file: " << path;
            return;
        }
        file.write("test");
    }
    if (!FileSystem::isWritable(path)) {
        FileSystem::setFileReadOnly(path, false);
        if (!FileSystem::isWritable(path)) {
            qCWarning(lcFolderWatcher) << "Cannot make file readable: " << path;
            _canSetPermissions = false;
            QFile::remove(path);
            return;
        }
    }
    FileSystem::setFileReadOnly(path, true);
    if (FileSystem::isWritable(path)) {
        qCWarning(lcFolderWatcher) << "Cannot make file read-only: " << path;
        _canSetPermissions = false;
    }
    qCInfo(lcFolderWatcher) << "Permissions in file system for" << path << (_canSetPermissions ? "works as expected" : "are not reliable");
    // Made writable again first, since Windows refuses to delete a read-only file.
    FileSystem::setFileReadOnly(path, false);
    QFile::remove(path);
}

}
