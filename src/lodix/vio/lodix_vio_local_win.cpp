/*
 * Lists a directory through one open handle, turning each entry into a lodix_file_stat_s record,
 * and also stats single paths and sets file times. Opendir creates the handle, readdir takes
 * entries one by one from a buffer that nextEntry refills in batches, and closedir frees it all;
 * calls must come in that order. Listing and stat both cut file ids to their low 48 bits and share
 * the FILETIME conversions for the modification time.
 */
#include "lodix/vio/lodix_vio_local_win.h"

#include "common/filesystembase.h"
#include "common/utility_win.h"
#include "common/vfs.h"
#include "platform/dirinfo.h"
#include "platform/entryname.h"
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

// The 11644473600 seconds between 1601-01-01 and 1970-01-01, times ten million ticks of 100 ns.
constexpr int64_t unixEpochInTicks = 116444736000000000LL;
constexpr int64_t ticksPerSecond = 10000000LL;

// The pointer aims into the string's own data, so the string must outlive every use of the result.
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
    // Division truncates toward zero, so a negative remainder needs one more step down: 15000000
    // ticks before 1970 give -1 with remainder -5000000, hence -2, while exactly 10000000 ticks
    // before give -1 and stay there.
    if (sinceEpoch % ticksPerSecond < 0)
        --seconds;
    return seconds;
}

int64_t lodix_filetime_to_unix_ns(const FILETIME &time)
{
    const int64_t ticks = int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    // One tick is 100 ns, so nothing is rounded: one tick before 1970 gives -100.
    return (ticks - unixEpochInTicks) * (1000000000LL / ticksPerSecond);
}

FILETIME lodix_unix_to_filetime(int64_t seconds)
{
    const uint64_t ticks = uint64_t(seconds * ticksPerSecond + unixEpochInTicks);
    FILETIME time;
    time.dwLowDateTime = DWORD(ticks & 0xFFFFFFFFu);
    time.dwHighDateTime = DWORD(ticks >> 32);
    return time;
}

namespace {

constexpr DWORD listingBufferBytes = 64 * 1024;

// Windows time as 100-ns ticks in one number to FILETIME.
FILETIME filetimeOf(const LARGE_INTEGER &ticks)
{
    FILETIME time;
    time.dwLowDateTime = DWORD(uint64_t(ticks.QuadPart) & 0xFFFFFFFFu);
    time.dwHighDateTime = DWORD(uint64_t(ticks.QuadPart) >> 32);
    return time;
}

// The next entry of the listing, reading the next batch when the buffer is
// used up; null at the end (errno 0) or on error (errno EACCES).
const FILE_ID_BOTH_DIR_INFO *nextEntry(lodix_vio_handle_t *handle)
{
    if (handle->next_entry < 0) {
        // The first read alone asks for a restart; later batches continue where the directory
        // handle stopped.
        const auto infoClass = handle->first_entry_pending ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
        handle->first_entry_pending = 0;
        if (!GetFileInformationByHandleEx(handle->find_handle, infoClass, handle->buffer.get(), listingBufferBytes)) {
            const DWORD error = GetLastError();
            // Running out of entries is no error: errno keeps the 0 that readdir set before the
            // call, which is how a caller tells the end from a failure.
            if (error != ERROR_NO_MORE_FILES) {
                qCWarning(lcLodixLocal, "directory listing error %d", int(error));
                errno = EACCES;
            }
            return nullptr;
        }
        handle->next_entry = 0;
    }
    const auto *entry = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(handle->buffer.get() + handle->next_entry);
    // NextEntryOffset counts from the current entry and is 0 on the last one: offsets 112, 128 and
    // 0 take next_entry from 0 to 112, 240 and then -1. The refill that follows overwrites the
    // buffer, so a returned entry is good only until the next call.
    handle->next_entry = entry->NextEntryOffset ? handle->next_entry + entry->NextEntryOffset : -1;
    return entry;
}

}

lodix_vio_handle_t *lodix_vio_local_opendir(const QString &name)
{
    auto handle = std::make_unique<lodix_vio_handle_t>();
    handle->find_data = {};
    handle->first_entry_pending = 1;
    handle->next_entry = -1;

    const QString longPath = FileSystem::longWinPath(name);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a directory. Sharing read, write
    // and delete keeps a running listing from blocking others that change or remove the folder.
    handle->find_handle = CreateFileW(wide(longPath), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (handle->find_handle == INVALID_HANDLE_VALUE) {
        // A folder gone (moved or deleted since the folder above was read) is told
        // apart from one that cannot be read: the run skips either, and says which.
        const DWORD error = GetLastError();
        errno = error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? ENOENT : EACCES;
        return nullptr;
    }
    handle->buffer.reset(new unsigned char[listingBufferBytes]);
    handle->base_path = name + QLatin1Char('/');
    return handle.release();
}

std::unique_ptr<lodix_file_stat_s> lodix_vio_local_readdir(lodix_vio_handle_t *handle, Vfs *vfs, bool /*checkPermissionsValidity*/)
{
    if (!handle) {
        errno = EBADF;
        return nullptr;
    }
    const FILE_ID_BOTH_DIR_INFO *entry = nullptr;
    QString name;
    do {
        errno = 0;
        entry = nextEntry(handle);
        if (!entry)
            return nullptr;
        name = QString::fromUtf16(entry->FileName, qsizetype(entry->FileNameLength / sizeof(WCHAR)));
    } while (name == QLatin1String(".") || name == QLatin1String(".."));

    // The find data of the entry, for the plug-in.
    WIN32_FIND_DATAW &findData = handle->find_data;
    findData = {};
    findData.dwFileAttributes = entry->FileAttributes;
    findData.ftCreationTime = filetimeOf(entry->CreationTime);
    findData.ftLastAccessTime = filetimeOf(entry->LastAccessTime);
    findData.ftLastWriteTime = filetimeOf(entry->LastWriteTime);
    findData.nFileSizeHigh = DWORD(uint64_t(entry->EndOfFile.QuadPart) >> 32);
    findData.nFileSizeLow = DWORD(uint64_t(entry->EndOfFile.QuadPart) & 0xFFFFFFFFu);
    // For a reparse point the listing carries the tag in EaSize; find data carries it in
    // dwReserved0, where the type choice below reads it.
    findData.dwReserved0 = (entry->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? entry->EaSize : 0;
    // At most 259 units go into the 260 of cFileName; as the record was zeroed first, the last one
    // stays a terminator. A longer name is cut only here, while file_stat keeps it whole.
    const qsizetype nameUnits = qMin<qsizetype>(name.size(), MAX_PATH - 1);
    std::copy(entry->FileName, entry->FileName + nameUnits, findData.cFileName);

    auto file_stat = std::make_unique<lodix_file_stat_s>();
    file_stat->path = name.toUtf8();
    file_stat->name = name;

    // Taken before the plug-in runs, so a change it makes to the attributes cannot turn a folder
    // into a file here; the other attributes and the tag are read afterwards.
    const bool isDirectory = findData.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    // The plug-in may type the entry and change the attributes it reports.
    const bool typedByVfs = vfs && vfs->statTypeVirtualFile(file_stat.get(), handle);
    const DWORD attributes = findData.dwFileAttributes;
    if (!typedByVfs) {
        const DWORD reparseTag = findData.dwReserved0;
        const bool isLinkTag = reparseTag == IO_REPARSE_TAG_SYMLINK || reparseTag == IO_REPARSE_TAG_MOUNT_POINT;
        // The reparse bit is tested before the offline and device bits: a file whose tag is
        // neither symlink nor mount point stays ItemTypeFile even when offline, while an offline
        // file without a reparse point is skipped. A folder with such another tag stays a
        // directory, and a mount point counts as a link.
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

    file_stat->size = entry->EndOfFile.QuadPart;
    file_stat->modtime = lodix_filetime_to_unix(findData.ftLastWriteTime);
    file_stat->modtime_ns = lodix_filetime_to_unix_ns(findData.ftLastWriteTime);
    // Comes from the entry itself, since the find data has no field for the change time.
    file_stat->change_time_ns = lodix_filetime_to_unix_ns(filetimeOf(entry->ChangeTime));
    file_stat->inode = uint64_t(entry->FileId.QuadPart) & 0x0000FFFFFFFFFFFFULL;
    // A name the file system holds in another encoding comes with replacement
    // characters: when the entry cannot be reached under the name given, it
    // cannot be synced (reported as an entry that could not be examined).
    if (name.contains(QChar::ReplacementCharacter)) {
        const QString longPath = FileSystem::longWinPath(handle->base_path + name);
        if (GetFileAttributesW(wide(longPath)) == INVALID_FILE_ATTRIBUTES) {
            file_stat->type = ItemTypeSkip;
            file_stat->inode = 0;
        }
    }
    return file_stat;
}

int lodix_vio_local_closedir(lodix_vio_handle_t *handle)
{
    if (!handle) {
        errno = EBADF;
        return -1;
    }
    int rc = 0;
    // The listing is deleted below whichever way this goes, so a failed close must not be retried
    // with the same pointer.
    if (!CloseHandle(handle->find_handle)) {
        errno = EBADF;
        rc = -1;
    }
    delete handle;
    return rc;
}

namespace {

// Fills the index, size and time of the entry at longPath (already in long
// form); uri names it in the log. Links are not followed, folders count too.
// What an open handle's information tells, read without opening the entry
// (every upload asks for a file's time and size several times).
int statLongPath(const QString &longPath, const QString &uri, lodix_file_stat_s *buf)
{
    platform::EntryBasics basics;
    if (!platform::entryBasics(wide(longPath), &basics)) {
        const DWORD error = GetLastError();
        errno = int(error);
        qCCritical(lcLodixLocal) << "Could not read the entry" << uri << Utility::formatWinError(error);
        return -1;
    }
    // Only these three fields are written, and none of them on failure; modtime_ns keeps its old
    // value.
    buf->inode = basics.fileIndex & 0x0000FFFFFFFFFFFFULL;
    buf->size = int64_t(basics.size);
    buf->modtime = lodix_filetime_to_unix(basics.lastWriteTime);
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
    // Without FILE_FLAG_OPEN_REPARSE_POINT a link is followed to its target. The backup flag makes
    // folders work too, and the right to write attributes is enough for SetFileTime.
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
    // The null argument leaves the creation time as it is. The result is kept first so that the
    // handle is closed on success and failure alike.
    const bool ok = SetFileTime(h, nullptr, &time, &time);
    CloseHandle(h);
    if (!ok) {
        errno = ENOENT;
        return -1;
    }
    return 0;
}
