/*
 * Runs the directory requests on a thread of their own and hands the results to the FolderWatcher
 * in its thread. run() repeats watchChanges(), which opens the root, then loops over request,
 * wait, unpacking and a short pause until it is stopped or fails; run() then chooses between a
 * larger buffer and a retry pause. The stop flag and the stop event work as a pair, the flag for
 * the loops and the event for the waits. FolderWatcherPrivate owns the thread and joins it before
 * deleting it.
 */
#include "gui/folders/folderwatcher_win.h"
#include "gui/folders/folderwatcher.h"

#include "common/filesystembase.h"
#include "common/utility.h"
#include "common/utility_win.h"
#include "platform/dirchanges.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/synchapi.h"
#include "platform/winerror.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSet>
#include <QtCore/QVarLengthArray>

#include <algorithm>

Q_DECLARE_LOGGING_CATEGORY(lcFolderWatcher)

namespace FRW {

WatcherThread::WatcherThread(const QString &path)
    : _path(Utility::trailingSlashPath(path))
{
    // Made here rather than in run(), so that stop() never races their creation.
    _resultEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Manual-reset, so once set it stays set: the wait for changes, the pause after a batch and
    // the retry pause all end at once.
    _stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
}

// The thread must have ended by now, because run() waits on these events; FolderWatcherPrivate
// joins it first.
WatcherThread::~WatcherThread()
{
    closeHandle();
    CloseHandle(_resultEvent);
    CloseHandle(_stopEvent);
}

void WatcherThread::stop()
{
    // The flag comes before the event, so a thread woken by the event finds the flag already set.
    _done.storeRelease(1);
    SetEvent(_stopEvent);
}

void WatcherThread::closeHandle()
{
    if (_directory) {
        CloseHandle(_directory);
        _directory = nullptr;
    }
}

void WatcherThread::run()
{
    if (_done.loadAcquire()) {
        return;
    }
    quint64 size = initialBufferSize;
    while (!_done.loadAcquire()) {
        bool increase = false;
        watchChanges(size, &increase);
        if (increase && size < maximumBufferSize) {
            // The first overflow doubles 40960 to 81920, which is cut to 65536. The new pass
            // starts without a pause, to keep the time without a request short, and the larger
            // size stays for later passes.
            size = std::min(2 * size, maximumBufferSize);
            continue;
        }
        // Also after an overflow at the largest buffer: a cause that stays
        // (no watches left) would otherwise report the whole tree in a loop.
        if (!_done.loadAcquire()) {
            WaitForSingleObject(_stopEvent, retryPauseMs);
        }
    }
}

void WatcherThread::watchChanges(quint64 fileNotifyBufferSize, bool *increaseBufferSize)
{
    *increaseBufferSize = false;
    const QString longPath = FileSystem::longWinPath(_path);
    // Backup semantics are what lets CreateFileW open a directory, and overlapped mode lets the
    // wait below end on a stop as well as on a change. Sharing all access leaves other programs
    // free to write, rename and delete here.
    _directory = CreateFileW(reinterpret_cast<LPCWSTR>(longPath.utf16()), FILE_LIST_DIRECTORY,
        FILE_SHARE_WRITE | FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (_directory == INVALID_HANDLE_VALUE) {
        qCWarning(lcFolderWatcher) << "Failed to create handle for" << _path << ", error:" << Utility::formatWinError(GetLastError());
        // closeHandle() tests for null, so the invalid value must not stay in the member.
        _directory = nullptr;
        return;
    }

    OVERLAPPED overlapped{};
    overlapped.hEvent = _resultEvent;
    // The first 40960 bytes need no heap allocation.
    QVarLengthArray<char, initialBufferSize> buffer(static_cast<qsizetype>(fileNotifyBufferSize));
    const auto overflowed = [this, increaseBufferSize] {
        qCInfo(lcFolderWatcher) << "The buffer for changes overflowed! Triggering a generic change and resizing";
        // The names are lost, so the root stands in for them: changeDetected() widens it to the
        // whole tree.
        emit changed({_path});
        *increaseBufferSize = true;
    };

    while (!_done.loadAcquire()) {
        // The event is manual-reset; left set from the last batch, it would end the next wait
        // before anything had changed.
        ResetEvent(_resultEvent);
        DWORD bytes = 0;
        if (!ReadDirectoryChangesW(_directory, buffer.data(), static_cast<DWORD>(fileNotifyBufferSize), TRUE,
                FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME | FILE_NOTIFY_CHANGE_ATTRIBUTES
                    | FILE_NOTIFY_CHANGE_LAST_WRITE,
                &bytes, &overlapped, nullptr)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NOTIFY_ENUM_DIR) {
                overflowed();
            } else {
                qCWarning(lcFolderWatcher) << "ReadDirectoryChangesW error" << Utility::formatWinError(error);
            }
            break;
        }
        // From here on a change is recorded. This is emitted for every request, which does no harm
        // as the receiver only sets a flag.
        emit ready();

        const HANDLE handles[] = {_resultEvent, _stopEvent};
        const DWORD result = WaitForMultipleObjects(2, handles, FALSE, INFINITE);
        if (result == WAIT_OBJECT_0 + 1) {
            qCInfo(lcFolderWatcher) << "Received stop event, aborting folder watcher thread";
            break;
        }
        if (result != WAIT_OBJECT_0) {
            qCWarning(lcFolderWatcher) << "WaitForMultipleObjects failed" << result << Utility::formatWinError(GetLastError());
            break;
        }

        if (!GetOverlappedResult(_directory, &overlapped, &bytes, FALSE)) {
            const DWORD error = GetLastError();
            if (error == ERROR_NOTIFY_ENUM_DIR) {
                emit lostChanges();
                overflowed();
            } else {
                qCWarning(lcFolderWatcher) << "GetOverlappedResult error" << Utility::formatWinError(error);
            }
            break;
        }

        QStringList paths;
        QSet<QString> seen;
        for (DWORD offset = 0; bytes > 0;) {
            const auto *info = reinterpret_cast<const FILE_NOTIFY_INFORMATION *>(buffer.constData() + offset);
            // FileNameLength counts bytes and the name has no terminator: 10 bytes make 5
            // characters.
            const QString name = QString::fromUtf16(info->FileName, info->FileNameLength / sizeof(WCHAR));
            // Names are relative to the root in this system's form; there are
            // no short (8.3) names here to expand to their long form.
            const QString full = QDir::cleanPath(_path + name);
            if (seen.contains(full)) {
                // Already in this batch.
            } else if (info->Action == FILE_ACTION_MODIFIED && FileSystem::isDir(full)) {
                // Attribute or time changes of folders are nothing to sync.
                qCDebug(lcFolderWatcher) << "Skipping syncing of" << full;
            } else {
                // Skipped folders are not put into seen, so a later creation or rename of the same
                // folder in this batch still gets through.
                seen.insert(full);
                paths.append(full);
            }
            if (!info->NextEntryOffset) {
                break;
            }
            offset += info->NextEntryOffset;
        }
        if (!paths.isEmpty()) {
            emit changed(paths);
        }
        // The system goes on collecting changes for the open handle during the pause, and the next
        // request fetches them.
        if (WaitForSingleObject(_stopEvent, batchPauseMs) == WAIT_OBJECT_0) {
            break;
        }
    }
    CancelIo(_directory);
    closeHandle();
}

FolderWatcherPrivate::FolderWatcherPrivate(FolderWatcher *parent, const QString &path)
    : _parent(parent)
    , _thread(new WatcherThread(path))
{
    // The signal comes from the watcher thread; with _parent as context the lambda runs in the
    // parent's thread. Paths go over one by one, so the checks for own writes and repeats apply to
    // each.
    connect(_thread, &WatcherThread::changed, _parent, [parent = _parent](const QStringList &paths) {
        for (const QString &path : paths) {
            parent->changeDetected(path);
        }
    });
    connect(_thread, &WatcherThread::lostChanges, _parent, &FolderWatcher::lostChanges);
    // Delivered through this object's event loop, so isReady() turns true only after that loop has
    // run.
    connect(_thread, &WatcherThread::ready, this, [this] { _ready.storeRelease(1); });
    _thread->start();
}

FolderWatcherPrivate::~FolderWatcherPrivate()
{
    // Stop, join, delete, in this order: a QThread must not be destroyed while it runs.
    _thread->stop();
    _thread->wait();
    delete _thread;
}

}
