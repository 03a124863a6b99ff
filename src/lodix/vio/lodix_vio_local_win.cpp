#include "lodix/vio/lodix_vio_local_win.h"

#include "common/filesystembase.h"
#include "common/utility_win.h"
#include "common/vfs.h"
#include "platform/handleapi.h"
#include "platform/winerror.h"

#include <QtCore/QLoggingCategory>

#include <cerrno>

#ifndef FILE_ATTRIBUTE_DEVICE
#define FILE_ATTRIBUTE_DEVICE 0x00000040
#endif

Q_LOGGING_CATEGORY(lcLodixLocal, "brimvale.sync.lodix.vio_local", QtInfoMsg)

using namespace FRW;

lodix_file_stat_s::lodix_file_stat_s() = default;
lodix_file_stat_s::lodix_file_stat_s(const lodix_file_stat_s &) = default;
lodix_file_stat_s::lodix_file_stat_s(lodix_file_stat_s &&) noexcept = default;
lodix_file_stat_s &lodix_file_stat_s::operator=(const lodix_file_stat_s &) = default;
lodix_file_stat_s &lodix_file_stat_s::operator=(lodix_file_stat_s &&) noexcept = default;
lodix_file_stat_s::~lodix_file_stat_s() = default;

namespace {

constexpr int64_t unixEpochInTicks = 116444736000000000LL;
constexpr int64_t ticksPerSecond = 10000000LL;

LPCWSTR wide(const QString &s)
{
    return reinterpret_cast<LPCWSTR>(s.utf16());
}

int statLongPath(const QString &longPath, const QString &uri, lodix_file_stat_s *buf);

}

int64_t lodix_filetime_to_unix(const FILETIME &time)
{
    const int64_t ticks = int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    const int64_t sinceEpoch = ticks - unixEpochInTicks;
    // Round toward negative infinity: one tick before 1970 is -1.
    int64_t seconds = sinceEpoch / ticksPerSecond;
    if (sinceEpoch % ticksPerSecond < 0)
        --seconds;
    return seconds;
}

FILETIME lodix_unix_to_filetime(int64_t seconds)
{
    const uint64_t ticks = uint64_t(seconds * ticksPerSecond + unixEpochInTicks);
    FILETIME time;
    time.dwLowDateTime = DWORD(ticks & 0xFFFFFFFFu);
    time.dwHighDateTime = DWORD(ticks >> 32);
    return time;
}

lodix_vio_handle_t *lodix_vio_local_opendir(const QString &name)
{
    auto handle = std::make_unique<lodix_vio_handle_t>();
    handle->find_data = {};
    handle->find_handle = nullptr;
    handle->first_entry_pending = 0;

    const QString pattern = FileSystem::longWinPath(name + QStringLiteral("/*"));
    handle->find_handle = FindFirstFileW(wide(pattern), &handle->find_data);
    if (handle->find_handle == INVALID_HANDLE_VALUE) {
        errno = GetLastError() == ERROR_FILE_NOT_FOUND ? ENOENT : EACCES;
        return nullptr;
    }
    handle->first_entry_pending = 1;
    handle->base_path = pattern.left(pattern.size() - 1);
    return handle.release();
}

std::unique_ptr<lodix_file_stat_s> lodix_vio_local_readdir(lodix_vio_handle_t *handle, Vfs *vfs, bool /*checkPermissionsValidity*/)
{
    if (!handle) {
        errno = EBADF;
        return nullptr;
    }
    QString name;
    do {
        errno = 0;
        if (handle->first_entry_pending) {
            handle->first_entry_pending = 0;
        } else if (!FindNextFileW(handle->find_handle, &handle->find_data)) {
            const DWORD error = GetLastError();
            if (error != ERROR_NO_MORE_FILES) {
                qCWarning(lcLodixLocal, "FindNextFile error %d", int(error));
                errno = EACCES;
            }
            return nullptr;
        }
        name = QString::fromUtf16(handle->find_data.cFileName);
    } while (name == QLatin1String(".") || name == QLatin1String(".."));

    auto file_stat = std::make_unique<lodix_file_stat_s>();
    file_stat->path = name.toUtf8();

    const bool isDirectory = handle->find_data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // The plug-in may type the entry and change the attributes it reports.
    const bool typedByVfs = vfs && vfs->statTypeVirtualFile(file_stat.get(), handle);
    const DWORD attributes = handle->find_data.dwFileAttributes;
    if (!typedByVfs) {
        const DWORD reparseTag = handle->find_data.dwReserved0;
        const bool isLinkTag = reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT;
        if (!isDirectory) {
            if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
                file_stat->type = isLinkTag ? ItemTypeSoftLink : ItemTypeFile;
            else if (attributes & (FILE_ATTRIBUTE_OFFLINE | FILE_ATTRIBUTE_DEVICE))
                file_stat->type = ItemTypeSkip;
            else
                file_stat->type = ItemTypeFile;
        } else {
            if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && isLinkTag)
                file_stat->type = ItemTypeSoftLink;
            else
                file_stat->type = ItemTypeDirectory;
        }
    }

    if (attributes & FILE_ATTRIBUTE_HIDDEN)
        file_stat->is_hidden = true;

    file_stat->size = int64_t((uint64_t(handle->find_data.nFileSizeHigh) << 32) | handle->find_data.nFileSizeLow);
    file_stat->modtime = lodix_filetime_to_unix(handle->find_data.ftLastWriteTime);

    // The open handle knows better, and has the file index. The folder's
    // path is in long form already.
    const QString entryPath = handle->base_path + name;
    if (statLongPath(entryPath, entryPath, file_stat.get()) < 0)
        file_stat->type = ItemTypeSkip;

    return file_stat;
}

int lodix_vio_local_closedir(lodix_vio_handle_t *handle)
{
    if (!handle) {
        errno = EBADF;
        return -1;
    }
    int rc = 0;
    if (!FindClose(handle->find_handle)) {
        errno = EBADF;
        rc = -1;
    }
    delete handle;
    return rc;
}

namespace {

// Fills the index, size and time of the entry at longPath (already in long
// form); uri names it in the log.
int statLongPath(const QString &longPath, const QString &uri, lodix_file_stat_s *buf)
{
    // No access to the contents, links not followed, folders too.
    HANDLE h = CreateFileW(wide(longPath), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        errno = int(error);
        qCCritical(lcLodixLocal) << "CreateFileW failed on" << uri << Utility::formatWinError(error);
        return -1;
    }

    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(h, &info)) {
        const DWORD error = GetLastError();
        errno = int(error);
        qCCritical(lcLodixLocal) << "GetFileInformationByHandle failed on" << uri << Utility::formatWinError(error);
        CloseHandle(h);
        return -1;
    }

    buf->inode = ((uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow) & 0x0000FFFFFFFFFFFFULL;
    buf->size = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
    buf->modtime = lodix_filetime_to_unix(info.ftLastWriteTime);
    CloseHandle(h);
    return 0;
}

}

int lodix_vio_local_stat(const QString &uri, lodix_file_stat_s *buf, bool)
{
    return statLongPath(FileSystem::longWinPath(uri), uri, buf);
}

int c_utimes(const QString &uri, int64_t seconds)
{
    const FILETIME time = lodix_unix_to_filetime(seconds);
    const QString longPath = FileSystem::longWinPath(uri);
    HANDLE h = CreateFileW(wide(longPath), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
        case ERROR_PATH_NOT_FOUND:
        case ERROR_INVALID_VUDAV:
            errno = ENOTDIR;
            break;
        case ERROR_ACCESS_DENIED:
            errno = EACCES;
            break;
        default:
            errno = ENOENT;
            break;
        }
        return -1;
    }
    const bool ok = SetFileTime(h, nullptr, &time, &time);
    CloseHandle(h);
    if (!ok) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}
