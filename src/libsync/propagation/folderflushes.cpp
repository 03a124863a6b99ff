/*
 * Collects folders whose entries still have to reach the disk and writes each through in one pass.
 * A caller may poll readyWithoutWait(), which leaves the long wait to a pooled thread, then call
 * flushAll(), which alone takes folders off _pending. Only the ended flag is shared with that
 * thread.
 */
#include "folderflushes.h"

#include "common/filesystembase.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/winerror.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QThreadPool>

namespace FRW {

Q_LOGGING_CATEGORY(lcFolderFlushes, "brimvale.sync.propagator.folderflushes", QtInfoMsg)

FolderFlushes::FolderFlushes(FlushFolder flushFolder, FlushFolder flushInBackground)
    : _flushFolder(std::move(flushFolder))
    , _flushInBackground(std::move(flushInBackground))
{
}

bool FolderFlushes::readyWithoutWait()
{
    if (_pending.isEmpty())
        return true;
    if (_background) {
        if (!_background->load())
            return false;
        // Dropped once answered, so a later call with folders still noted starts a new background
        // flush.
        _background.reset();
        return true;
    }
    auto ended = std::make_shared<std::atomic<bool>>(false);
    _background = ended;
    // The task holds copies of the callback, one folder and the flag, so it touches no member and
    // can outlive this object.
    QThreadPool::globalInstance()->start([flush = _flushInBackground, folder = *_pending.cbegin(), ended] {
        flush(folder);
        ended->store(true);
    });
    return false;
}

bool FolderFlushes::flushAll()
{
    // A flush still running in the background counts for nothing from here on.
    _background.reset();
    bool allFlushed = true;
    for (auto it = _pending.begin(); it != _pending.end();) {
        if (_flushFolder(*it)) {
            it = _pending.erase(it);
        } else {
            qCWarning(lcFolderFlushes) << "Could not write the folder through to the disk" << *it;
            allFlushed = false;
            ++it;
        }
    }
    return allFlushed;
}

bool FolderFlushes::flushFolderToDisk(const QString &folder)
{
    const QString path = FileSystem::longWinPath(folder);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and FlushFileBuffers()
    // needs the write access asked for here.
    const HANDLE handle = CreateFileW(reinterpret_cast<LPCWSTR>(path.utf16()), GENERIC_WRITE,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        // A folder removed since has nothing left to flush.
        return GetLastError() == ERROR_FILE_NOT_FOUND || GetLastError() == ERROR_PATH_NOT_FOUND;
    }
    const bool flushed = FlushFileBuffers(handle);
    CloseHandle(handle);
    return flushed;
}

}
