// Opening, searching, locking, moving and deleting files on POSIX calls.
#include "platform/fileapi.h"
#include "platform/entryname.h"
#include "platform/handleapi.h"
#include "platform/io.h"
#include "platform/unicode_p.h"
#include "platform/filehandle_p.h"
#include "platform/winerror.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

namespace {

// Changes of names and contents made through this layer, counted once each
// is done. A folder's flush writes the whole file system through (below);
// a further folder flush on the same thread, on the same file system, with
// no change through this layer since the last one began, has nothing left
// to write: a batch of folders costs one flush of the file system.
std::atomic<unsigned long long> changesThroughLayer {0};
struct LastFileSystemFlush
{
    bool valid = false;
    dev_t device = 0;
    unsigned long long changesBefore = 0;
};
thread_local LastFileSystemFlush lastFileSystemFlush;

// Counts the change when the call returns, done or not.
struct ChangeThroughLayer
{
    bool counts = true;
    ~ChangeThroughLayer()
    {
        if (counts)
            ++changesThroughLayer;
    }
};

// Share-mode marks live far beyond any file content; byte-range locks of
// LockFile are confined below them.
constexpr off_t shareBase = off_t(1) << 62;
enum ShareByte : off_t {
    HasRead = 0,
    HasWrite = 1,
    HasDelete = 2,
    DeniesRead = 3,
    DeniesWrite = 4,
    DeniesDelete = 5,
};

bool testLock(int fd, off_t byte)
{
    struct flock fl = {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = shareBase + byte;
    fl.l_len = 1;
    if (fcntl(fd, F_OFD_GETLK, &fl) != 0)
        return false;
    return fl.l_type != F_UNLCK;
}

bool setLock(int fd, short type, off_t start, off_t len, bool wait = false)
{
    struct flock fl = {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = start;
    fl.l_len = len;
    return fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl) == 0;
}

struct FileObject : platform::KernelObject
{
    ~FileObject() override
    {
        if (lockFd >= 0 && lockFd != fd)
            ::close(lockFd);
        if (fd >= 0)
            ::close(fd);
    }
    int fd = -1;
    int lockFd = -1; // descriptor that carries the share-mode marks
    bool writable = false;
    bool noFollow = false; // opened with FILE_FLAG_OPEN_REPARSE_POINT: fd is the entry itself
    std::string path;
};

// Whether an open with this access and share mode conflicts with the marks of
// other open handles of the file behind fd.
bool shareConflict(int fd, bool read, bool write, bool del, DWORD share)
{
    if (read && testLock(fd, DeniesRead))
        return true;
    if (write && testLock(fd, DeniesWrite))
        return true;
    if (del && testLock(fd, DeniesDelete))
        return true;
    if (!(share & FILE_SHARE_READ) && testLock(fd, HasRead))
        return true;
    if (!(share & FILE_SHARE_WRITE) && testLock(fd, HasWrite))
        return true;
    if (!(share & FILE_SHARE_DELETE) && testLock(fd, HasDelete))
        return true;
    return false;
}

// Some handle holds the file open without FILE_SHARE_DELETE.
bool deleteDenied(const std::string &path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return false;
    const bool denied = testLock(fd, DeniesDelete);
    ::close(fd);
    return denied;
}

bool wildcardMatch(const char16_t *pattern, const char16_t *name)
{
    auto lower = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c - u'A' + u'a') : c; };
    if (*pattern == 0)
        return *name == 0;
    if (*pattern == u'*') {
        // "*.*" matches names without a dot too, as on Windows.
        if (pattern[1] == u'.' && pattern[2] == u'*' && pattern[3] == 0)
            return true;
        for (const char16_t *n = name;; ++n) {
            if (wildcardMatch(pattern + 1, n))
                return true;
            if (*n == 0)
                return false;
        }
    }
    if (*name == 0)
        return false;
    if (*pattern == u'?' || lower(*pattern) == lower(*name))
        return wildcardMatch(pattern + 1, name + 1);
    return false;
}

struct FindObject : platform::KernelObject
{
    ~FindObject() override
    {
        if (dir)
            closedir(dir);
    }
    DIR *dir = nullptr;
    std::string folder;
    std::string entryPath; // folder + "/", reused for every entry
    size_t folderPrefixSize = 0;
    std::u16string pattern;
    bool single = false; // a plain name: one entry, already delivered
};

void fillTimes(const struct stat &st, FILETIME *creation, FILETIME *access, FILETIME *write)
{
    auto ns = [](const struct timespec &ts) { return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec; };
    // Linux keeps no creation time in struct stat; the status change is the
    // closest the kernel tells without statx.
    if (creation)
        *creation = platform::fileTimeFromUnixNanoseconds(std::min(ns(st.st_ctim), ns(st.st_mtim)));
    if (access)
        *access = platform::fileTimeFromUnixNanoseconds(ns(st.st_atim));
    if (write)
        *write = platform::fileTimeFromUnixNanoseconds(ns(st.st_mtim));
}

// Fills find data for the entry at path from its lstat() result st.
void fillFindData(const std::string &path, const struct stat &st, const std::u16string &name, WIN32_FIND_DATAW *data)
{
    std::memset(data, 0, sizeof(*data));
    DWORD attributes = platform::attributesOf(path, st, platform::StoredAttributes::Remember);
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        const bool toDir = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        data->dwReserved0 = toDir ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
        if (toDir)
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        attributes &= ~DWORD(FILE_ATTRIBUTE_NORMAL);
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        // Only placeholders are other reparse points.
        data->dwReserved0 = IO_REPARSE_TAG_CLOUD;
    }
    data->dwFileAttributes = attributes;
    fillTimes(st, &data->ftCreationTime, &data->ftLastAccessTime, &data->ftLastWriteTime);
    const uint64_t size = S_ISREG(st.st_mode) ? uint64_t(st.st_size) : 0;
    data->nFileSizeHigh = DWORD(size >> 32);
    data->nFileSizeLow = DWORD(size & 0xFFFFFFFFu);
    const size_t n = std::min<size_t>(name.size(), MAX_PATH - 1);
    std::copy(name.begin(), name.begin() + n, data->cFileName);
    data->cFileName[n] = 0;
}

// Fills find data for the entry at path (not following links).
bool fillFindData(const std::string &path, const std::u16string &name, WIN32_FIND_DATAW *data)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return false;
    fillFindData(path, st, name, data);
    return true;
}

bool nextMatch(FindObject *find, WIN32_FIND_DATAW *data)
{
    // "*" takes every name: no wildcard test. Entries are looked up relative
    // to the open folder, so the kernel walks no path for them.
    const bool everything = find->pattern == u"*";
    const int folderFd = dirfd(find->dir);
    while (struct dirent *entry = readdir(find->dir)) {
        const std::u16string name = platform::wideFromUtf8(entry->d_name);
        if (!everything && !wildcardMatch(find->pattern.c_str(), name.c_str()))
            continue;
        struct stat st;
        if (fstatat(folderFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        std::string &path = find->entryPath;
        path.resize(find->folderPrefixSize);
        path += entry->d_name;
        fillFindData(path, st, name, data);
        return true;
    }
    return false;
}

bool copyFile(const std::string &from, const std::string &to, bool writeThrough, bool replace)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return false;
    struct stat st;
    fstat(in, &st);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL), st.st_mode & 07777);
    if (out < 0) {
        const int err = errno;
        ::close(in);
        errno = err;
        return false;
    }
    std::vector<char> buffer(1 << 20);
    bool ok = true;
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n == 0)
            break;
        if (n < 0 || ::write(out, buffer.data(), size_t(n)) != n) {
            ok = false;
            break;
        }
    }
    const int err = errno;
    if (ok && writeThrough)
        ok = fsync(out) == 0;
    ::close(in);
    if (::close(out) != 0)
        ok = false;
    if (!ok) {
        ::unlink(to.c_str());
        errno = err ? err : EIO;
    }
    return ok;
}

// The error for a path with no entry: Windows tells a missing file from a
// missing folder on the way to it.
DWORD missingEntryError(const std::string &path)
{
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0)
        return ERROR_FILE_NOT_FOUND;
    struct stat parent;
    const std::string folder = path.substr(0, slash);
    return (stat(folder.c_str(), &parent) == 0 && S_ISDIR(parent.st_mode)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND;
}

}

namespace platform {

FILETIME fileTimeFromUnixNanoseconds(int64_t nanoseconds)
{
    const uint64_t ticks = uint64_t(nanoseconds / 100 + 116444736000000000LL);
    return FILETIME {DWORD(ticks & 0xFFFFFFFFu), DWORD(ticks >> 32)};
}

int64_t unixNanosecondsFromFileTime(const FILETIME &time)
{
    const int64_t ticks = int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime);
    return (ticks - 116444736000000000LL) * 100;
}

int fileDescriptorOf(HANDLE file)
{
    auto *object = handleObject<FileObject>(file);
    return object ? object->fd : -1;
}

std::string pathOf(HANDLE file)
{
    auto *object = handleObject<FileObject>(file);
    return object ? object->path : std::string();
}

}

HANDLE CreateFileW(LPCWSTR fileName, DWORD desiredAccess, DWORD shareMode, LPSECURITY_ATTRIBUTES /*securityAttributes*/,
                   DWORD creationDisposition, DWORD flagsAndAttributes, HANDLE /*templateFile*/)
{
    // Opening what exists changes nothing; creating or truncating does.
    ChangeThroughLayer change;
    change.counts = creationDisposition != OPEN_EXISTING;
    if (!fileName || !*fileName) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    const std::string path = platform::toPosixPath(fileName);
    const bool noFollow = flagsAndAttributes & FILE_FLAG_OPEN_REPARSE_POINT;
    const bool backup = flagsAndAttributes & FILE_FLAG_BACKUP_SEMANTICS;

    const bool wantRead = desiredAccess & (GENERIC_READ | GENERIC_ALL | FILE_READ_DATA | MAXIMUM_ALLOWED);
    const bool wantWrite = desiredAccess & (GENERIC_WRITE | GENERIC_ALL | FILE_WRITE_DATA | FILE_APPEND_DATA);
    const bool wantDelete = desiredAccess & (DELETE | GENERIC_ALL);

    struct stat st;
    const bool exists = (noFollow ? lstat(path.c_str(), &st) : stat(path.c_str(), &st)) == 0;
    if (!exists && errno != ENOENT) {
        platform::setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    switch (creationDisposition) {
    case CREATE_NEW:
        if (exists) {
            SetLastError(ERROR_FILE_EXISTS);
            return INVALID_HANDLE_VALUE;
        }
        break;
    case OPEN_EXISTING:
    case TRUNCATE_EXISTING:
        if (!exists) {
            SetLastError(missingEntryError(path));
            return INVALID_HANDLE_VALUE;
        }
        break;
    case CREATE_ALWAYS:
    case OPEN_ALWAYS:
        break;
    default:
        SetLastError(ERROR_INVALID_PARAMETER);
        return INVALID_HANDLE_VALUE;
    }
    const bool isDir = exists && S_ISDIR(st.st_mode);
    const bool isLink = exists && S_ISLNK(st.st_mode);
    if (isDir && !backup) {
        SetLastError(ERROR_ACCESS_DENIED);
        return INVALID_HANDLE_VALUE;
    }

    auto object = std::make_unique<FileObject>();
    object->path = path;
    object->noFollow = noFollow;
    int flags = O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0);
    if (isDir || isLink) {
        // Folders and links are examined, not read or written through the handle.
        flags |= O_PATH;
    } else if (!wantRead && !wantWrite && !wantDelete && exists) {
        flags |= O_PATH;
    } else {
        flags |= (wantWrite ? (wantRead || (desiredAccess & MAXIMUM_ALLOWED) ? O_RDWR : O_WRONLY) : O_RDONLY);
        if (!exists)
            flags |= O_CREAT;
        // Truncation waits until the share modes allow this open.
        if (creationDisposition == CREATE_NEW)
            flags |= O_EXCL;
        flags |= O_NONBLOCK;
    }
    object->fd = ::open(path.c_str(), flags, 0666);
    if (object->fd < 0 && (desiredAccess & MAXIMUM_ALLOWED) && (flags & O_ACCMODE) == O_RDWR && errno == EACCES) {
        // MAXIMUM_ALLOWED grants what the file allows.
        flags = (flags & ~O_ACCMODE) | O_RDONLY;
        object->fd = ::open(path.c_str(), flags, 0666);
    }
    if (object->fd < 0 && errno == EACCES && exists && (desiredAccess & (MAXIMUM_ALLOWED | WRITE_DAC | READ_CONTROL))
        && !(desiredAccess & (GENERIC_READ | GENERIC_WRITE | GENERIC_ALL | FILE_READ_DATA | FILE_WRITE_DATA))) {
        // Security information needs no access to the contents.
        flags = O_CLOEXEC | O_PATH | (noFollow ? O_NOFOLLOW : 0);
        object->fd = ::open(path.c_str(), flags);
    }
    if (object->fd < 0) {
        if (errno == ENOENT)
            SetLastError(missingEntryError(path));
        else
            platform::setLastErrorFromErrno(errno);
        return INVALID_HANDLE_VALUE;
    }
    // Regular files ignore O_NONBLOCK; only others (FIFOs, devices) need it
    // cleared after the open.
    const bool regular = !exists || S_ISREG(st.st_mode);
    if (!(flags & O_PATH) && !regular) {
        // F_SETFL only changes the status flags (O_NONBLOCK, O_APPEND, ...);
        // the open's own flags tell them without an F_GETFL.
        fcntl(object->fd, F_SETFL, flags & ~O_NONBLOCK & ~O_CREAT & ~O_EXCL & ~O_CLOEXEC & ~O_NOFOLLOW);
    }
    object->writable = (flags & O_ACCMODE) != O_RDONLY && !(flags & O_PATH);

    // Share modes are kept for regular files.
    if (!(flags & O_PATH)) {
        object->lockFd = object->fd;
        if ((flags & O_ACCMODE) == O_WRONLY)
            object->lockFd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (object->lockFd >= 0) {
            const bool read = wantRead && (flags & O_ACCMODE) != O_WRONLY;
            const bool write = object->writable;
            if (shareConflict(object->lockFd, read, write, wantDelete, shareMode)) {
                SetLastError(ERROR_SHARING_VIOLATION);
                return INVALID_HANDLE_VALUE;
            }
            auto mark = [&](off_t byte) { setLock(object->lockFd, F_RDLCK, shareBase + byte, 1); };
            if (read)
                mark(HasRead);
            if (write)
                mark(HasWrite);
            if (wantDelete)
                mark(HasDelete);
            if (!(shareMode & FILE_SHARE_READ))
                mark(DeniesRead);
            if (!(shareMode & FILE_SHARE_WRITE))
                mark(DeniesWrite);
            if (!(shareMode & FILE_SHARE_DELETE))
                mark(DeniesDelete);
        }
        if ((creationDisposition == CREATE_ALWAYS || creationDisposition == TRUNCATE_EXISTING) && exists
            && ftruncate(object->fd, 0) != 0) {
            platform::setLastErrorFromErrno(errno);
            return INVALID_HANDLE_VALUE;
        }
    }
    SetLastError((exists && (creationDisposition == OPEN_ALWAYS || creationDisposition == CREATE_ALWAYS)) ? ERROR_ALREADY_EXISTS
                                                                                                      : ERROR_SUCCESS);
    return platform::makeHandle(std::move(object));
}

BOOL ReadFile(HANDLE file, LPVOID buffer, DWORD bytesToRead, LPDWORD bytesRead, LPVOID /*overlapped*/)
{
    auto *object = platform::handleObject<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const ssize_t n = ::read(object->fd, buffer, bytesToRead);
    if (n < 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (bytesRead)
        *bytesRead = DWORD(n);
    return TRUE;
}

BOOL WriteFile(HANDLE file, LPCVOID buffer, DWORD bytesToWrite, LPDWORD bytesWritten, LPVOID /*overlapped*/)
{
    const ChangeThroughLayer change;
    auto *object = platform::handleObject<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    const ssize_t n = ::write(object->fd, buffer, bytesToWrite);
    if (n < 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (bytesWritten)
        *bytesWritten = DWORD(n);
    return TRUE;
}

BOOL FlushFileBuffers(HANDLE file)
{
    auto *object = platform::handleObject<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    int result = fsync(object->fd);
    if (result != 0 && errno == EBADF) {
        // Folders are held by an O_PATH descriptor, which cannot be synced.
        const int fd = ::openat(object->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) {
            platform::setLastErrorFromErrno(errno);
            return FALSE;
        }
        // A folder's flush is a batch's promise that the files moved into it are
        // on the disk. Linux writes file data back on its own schedule, and a
        // folder's fsync covers only its entries: a crash could leave a recorded
        // file empty. One flush of the file system writes both, whatever the
        // number of files.
        struct stat st;
        const bool known = fstat(fd, &st) == 0;
        LastFileSystemFlush &last = lastFileSystemFlush;
        const unsigned long long changes = changesThroughLayer.load();
        if (known && last.valid && last.device == st.st_dev && last.changesBefore == changes) {
            ::close(fd);
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        last.valid = false;
        result = syncfs(fd);
        const int err = errno;
        ::close(fd);
        errno = err;
        if (result == 0 && known)
            last = LastFileSystemFlush {true, st.st_dev, changes};
    }
    if (result != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

DWORD SetFilePointer(HANDLE file, LONG distanceToMove, LONG *distanceToMoveHigh, DWORD moveMethod)
{
    auto *object = platform::handleObject<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return INVALID_SET_FILE_POINTER;
    }
    off_t distance = distanceToMoveHigh ? off_t((uint64_t(uint32_t(*distanceToMoveHigh)) << 32) | uint32_t(distanceToMove))
                                        : off_t(distanceToMove);
    const int whence = moveMethod == FILE_END ? SEEK_END : (moveMethod == FILE_CURRENT ? SEEK_CUR : SEEK_SET);
    const off_t result = lseek(object->fd, distance, whence);
    if (result < 0) {
        platform::setLastErrorFromErrno(errno == EINVAL ? EINVAL : errno);
        return INVALID_SET_FILE_POINTER;
    }
    if (distanceToMoveHigh)
        *distanceToMoveHigh = LONG(uint64_t(result) >> 32);
    SetLastError(ERROR_SUCCESS);
    return DWORD(uint64_t(result) & 0xFFFFFFFFu);
}

namespace {
bool byteRange(DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh, off_t *start, off_t *len)
{
    const uint64_t offset = (uint64_t(offsetHigh) << 32) | offsetLow;
    const uint64_t bytes = (uint64_t(bytesHigh) << 32) | bytesLow;
    if (offset >= uint64_t(shareBase))
        return false;
    *start = off_t(offset);
    *len = off_t(std::min<uint64_t>(bytes, uint64_t(shareBase) - offset));
    return *len > 0;
}
}

BOOL LockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh)
{
    auto *object = platform::handleObject<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->lockFd < 0) {
        // Folders and handles without data access hold no byte-range locks.
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    off_t start = 0, len = 0;
    if (!byteRange(offsetLow, offsetHigh, bytesLow, bytesHigh, &start, &len)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // A write lock needs a writable descriptor; a read-only handle takes the
    // strongest lock it can.
    if (!setLock(object->lockFd, object->writable ? F_WRLCK : F_RDLCK, start, len)) {
        SetLastError((errno == EAGAIN || errno == EACCES) ? ERROR_LOCK_VIOLATION : platform::winErrorFromErrno(errno));
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL UnlockFile(HANDLE file, DWORD offsetLow, DWORD offsetHigh, DWORD bytesLow, DWORD bytesHigh)
{
    auto *object = platform::handleObject<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->lockFd < 0)
        return TRUE;
    off_t start = 0, len = 0;
    if (!byteRange(offsetLow, offsetHigh, bytesLow, bytesHigh, &start, &len) || !setLock(object->lockFd, F_UNLCK, start, len)) {
        SetLastError(ERROR_NOT_LOCKED_RANGE);
        return FALSE;
    }
    return TRUE;
}

BOOL SetFileTime(HANDLE file, const FILETIME * /*creationTime*/, const FILETIME *lastAccessTime, const FILETIME *lastWriteTime)
{
    const ChangeThroughLayer change;
    auto *object = platform::handleObject<FileObject>(file);
    if (!object) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct timespec times[2];
    auto toTimespec = [](const FILETIME *t, struct timespec *out) {
        if (!t || (t->dwLowDateTime == 0 && t->dwHighDateTime == 0)) {
            out->tv_sec = 0;
            out->tv_nsec = UTIME_OMIT;
            return;
        }
        const int64_t ns = platform::unixNanosecondsFromFileTime(*t);
        out->tv_sec = ns / 1000000000;
        out->tv_nsec = ns % 1000000000;
        if (out->tv_nsec < 0) {
            out->tv_nsec += 1000000000;
            out->tv_sec -= 1;
        }
    };
    toTimespec(lastAccessTime, &times[0]);
    toTimespec(lastWriteTime, &times[1]);
    if (utimensat(AT_FDCWD, object->path.c_str(), times, 0) != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    return TRUE;
}

BOOL GetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION information)
{
    auto *object = platform::handleObject<FileObject>(file);
    if (!object || !information) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    struct stat st;
    if (fstat(object->fd, &st) != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    std::memset(information, 0, sizeof(*information));
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
    if (object->noFollow) {
        // The descriptor is the entry itself, not a link's target, so its
        // fstat is what lstat of the path tells.
        attributes = platform::attributesOf(object->path, st, platform::StoredAttributes::Reuse);
    } else {
        struct stat entry;
        if (lstat(object->path.c_str(), &entry) == 0)
            attributes = platform::attributesOf(object->path, entry);
    }
    if (attributes == INVALID_FILE_ATTRIBUTES)
        attributes = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    information->dwFileAttributes = attributes;
    fillTimes(st, &information->ftCreationTime, &information->ftLastAccessTime, &information->ftLastWriteTime);
    information->dwVolumeSerialNumber = DWORD(st.st_dev & 0xFFFFFFFFu);
    const uint64_t size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    information->nFileSizeHigh = DWORD(size >> 32);
    information->nFileSizeLow = DWORD(size & 0xFFFFFFFFu);
    information->nNumberOfLinks = DWORD(st.st_nlink);
    information->nFileIndexHigh = DWORD(uint64_t(st.st_ino) >> 32);
    information->nFileIndexLow = DWORD(uint64_t(st.st_ino) & 0xFFFFFFFFu);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

HANDLE FindFirstFileExW(LPCWSTR fileName, FINDEX_INFO_LEVELS /*infoLevel*/, LPVOID findFileData, FINDEX_SEARCH_OPS /*searchOp*/,
                        LPVOID /*searchFilter*/, DWORD /*additionalFlags*/)
{
    auto *data = static_cast<WIN32_FIND_DATAW *>(findFileData);
    if (!fileName || !*fileName || !data) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    // The folder and the name are taken from the text as it is, without a
    // copy of the whole; a plain name (the usual look at one entry) gets its
    // search object only once the entry is found.
    const std::u16string_view full(fileName);
    const size_t cut = full.find_last_of(u"\\/");
    const std::u16string folderPart = cut == std::u16string_view::npos ? std::u16string() : std::u16string(full.substr(0, cut + 1));
    std::u16string pattern(cut == std::u16string_view::npos ? full : full.substr(cut + 1));
    if (pattern.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    std::string folder = folderPart.empty() ? std::string(".") : platform::toPosixPath(folderPart);
    while (folder.size() > 1 && folder.back() == '/')
        folder.pop_back();

    if (pattern.find_first_of(u"*?") == std::u16string::npos) {
        const std::string path = (folder == "/" ? std::string() : folder) + "/" + platform::toPosixPath(pattern);
        if (!fillFindData(path, pattern, data)) {
            struct stat st;
            platform::setLastErrorFromErrno(stat(folder.c_str(), &st) == 0 ? ENOENT : ENOTDIR);
            return INVALID_HANDLE_VALUE;
        }
        auto object = std::make_unique<FindObject>();
        object->folder = std::move(folder);
        object->pattern = std::move(pattern);
        object->single = true;
        SetLastError(ERROR_SUCCESS);
        return platform::makeHandle(std::move(object));
    }
    auto object = std::make_unique<FindObject>();
    object->folder = folder;
    object->pattern = std::move(pattern);
    object->entryPath = folder + "/";
    object->folderPrefixSize = object->entryPath.size();
    object->dir = opendir(folder.c_str());
    if (!object->dir) {
        platform::setLastErrorFromErrno(errno == ENOENT ? ENOTDIR : errno);
        return INVALID_HANDLE_VALUE;
    }
    if (!nextMatch(object.get(), data)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
    }
    SetLastError(ERROR_SUCCESS);
    return platform::makeHandle(std::move(object));
}

bool platform::storedEntryName(LPCWSTR path, std::u16string *name)
{
    if (!path || !*path)
        return false;
    const std::u16string_view full(path);
    const size_t cut = full.find_last_of(u"\\/");
    const std::u16string_view last = cut == std::u16string_view::npos ? full : full.substr(cut + 1);
    if (last.empty())
        return false;
    struct stat st;
    if (lstat(platform::toPosixPath(path).c_str(), &st) != 0)
        return false;
    if (name)
        name->assign(last);
    return true;
}

bool platform::entryFileIndex(LPCWSTR path, uint64_t *fileIndex)
{
    struct stat st;
    if (!path || !*path || lstat(platform::toPosixPath(path).c_str(), &st) != 0)
        return false;
    *fileIndex = uint64_t(st.st_ino);
    return true;
}

bool platform::entryBasics(LPCWSTR path, EntryBasics *basics)
{
    if (!path || !*path) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
    }
    const std::string posixPath = platform::toPosixPath(path);
    struct stat st;
    if (lstat(posixPath.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            platform::setLastErrorFromErrno(errno);
            return false;
        }
        SetLastError(missingEntryError(posixPath));
        return false;
    }
    basics->fileIndex = uint64_t(st.st_ino);
    basics->size = S_ISDIR(st.st_mode) ? 0 : uint64_t(st.st_size);
    fillTimes(st, nullptr, nullptr, &basics->lastWriteTime);
    SetLastError(ERROR_SUCCESS);
    return true;
}

HANDLE FindFirstFileW(LPCWSTR fileName, LPWIN32_FIND_DATAW findData)
{
    return FindFirstFileExW(fileName, FindExInfoStandard, findData, FindExSearchNameMatch, nullptr, 0);
}

BOOL FindNextFileW(HANDLE findFile, LPWIN32_FIND_DATAW findData)
{
    auto *object = platform::handleObject<FindObject>(findFile);
    if (!object || !findData) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    if (object->single || !nextMatch(object, findData)) {
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL FindClose(HANDLE findFile)
{
    if (!platform::handleObject<FindObject>(findFile)) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return CloseHandle(findFile);
}

namespace {

std::string parentFolderOf(const std::string &path)
{
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash));
}

// Makes the folder's entries durable (a move's write-through).
void flushFolder(const std::string &folder)
{
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        ::close(dirFd);
    }
}

}

BOOL MoveFileExW(LPCWSTR existingFileName, LPCWSTR newFileName, DWORD flags)
{
    const ChangeThroughLayer change;
    if (!existingFileName || !newFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string from = platform::toPosixPath(existingFileName);
    const std::string to = platform::toPosixPath(newFileName);
    struct stat st;
    if (lstat(from.c_str(), &st) != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    const bool replace = flags & MOVEFILE_REPLACE_EXISTING;
    // Whether another entry than the source stands at the destination. A move
    // that must not replace asks only once the move itself found the name
    // taken (one look less for every new file moved into place).
    const auto otherEntryAtTarget = [&to, &st](struct stat *target) {
        return lstat(to.c_str(), target) == 0 && !(target->st_ino == st.st_ino && target->st_dev == st.st_dev);
    };
    struct stat target;
    if (replace && otherEntryAtTarget(&target)) {
        // Read-only as the layer reports it: a dehydrated placeholder's own bits are gone.
        if (S_ISDIR(target.st_mode) || (platform::attributesOf(to, target) & FILE_ATTRIBUTE_READONLY)) {
            SetLastError(ERROR_ACCESS_DENIED);
            return FALSE;
        }
        if (deleteDenied(to)) {
            SetLastError(ERROR_SHARING_VIOLATION);
            return FALSE;
        }
    }
    if (S_ISREG(st.st_mode) && deleteDenied(from)) {
        // A taken name is the first reason a move that must not replace fails.
        SetLastError(!replace && otherEntryAtTarget(&target) ? ERROR_ALREADY_EXISTS : ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    int result = 0;
    if (replace) {
        result = ::rename(from.c_str(), to.c_str());
    } else {
        result = renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
        if (result != 0 && (errno == EINVAL || errno == ENOSYS)) {
            // File systems without RENAME_NOREPLACE: a hard link refuses an
            // existing name just as well (files only).
            if (S_ISDIR(st.st_mode)) {
                // A plain rename would replace an empty folder there.
                if (otherEntryAtTarget(&target)) {
                    result = -1;
                    errno = EEXIST;
                } else {
                    result = ::rename(from.c_str(), to.c_str());
                }
            } else if ((result = ::link(from.c_str(), to.c_str())) == 0) {
                ::unlink(from.c_str());
            }
        }
        if (result != 0 && errno == EEXIST) {
            // The name taken by the source itself (another link to it, or its
            // own name in another case) is no reason to refuse: a plain rename.
            const bool sameEntry = lstat(to.c_str(), &target) == 0 && target.st_ino == st.st_ino && target.st_dev == st.st_dev;
            if (!sameEntry) {
                SetLastError(ERROR_ALREADY_EXISTS);
                return FALSE;
            }
            result = ::rename(from.c_str(), to.c_str());
        }
    }
    if (result != 0 && errno == EXDEV && (flags & MOVEFILE_COPY_ALLOWED) && S_ISREG(st.st_mode)) {
        if (!copyFile(from, to, flags & MOVEFILE_WRITE_THROUGH, replace)) {
            platform::setLastErrorFromErrno(errno);
            return FALSE;
        }
        ::unlink(from.c_str());
        result = 0;
    }
    if (result != 0) {
        platform::setLastErrorFromErrno(errno == EEXIST ? EEXIST : errno);
        return FALSE;
    }
    if (flags & MOVEFILE_WRITE_THROUGH)
        flushFolder(parentFolderOf(to));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL DeleteFileW(LPCWSTR fileName)
{
    const ChangeThroughLayer change;
    if (!fileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string path = platform::toPosixPath(fileName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (S_ISDIR(st.st_mode) || (platform::attributesOf(path, st) & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    if (S_ISREG(st.st_mode) && deleteDenied(path)) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (::unlink(path.c_str()) != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {

std::atomic<bool> replaceWithoutExchange {false};
std::atomic<bool> replaceWithoutHardLinks {false};

// What a file system answers to a kind of call it does not offer.
bool notOffered(int error)
{
    return error == EINVAL || error == ENOSYS || error == ENOTSUP || error == EOPNOTSUPP || error == EPERM;
}

// The replacement at the backup name, then the two entries exchanged. Returns
// the error (0: done); a refused exchange puts the replacement back.
int replaceByExchange(const std::string &replaced, const std::string &replacement, const std::string &backup)
{
    if (replaceWithoutExchange)
        return EINVAL;
    if (::rename(replacement.c_str(), backup.c_str()) != 0)
        return errno;
    if (renameat2(AT_FDCWD, backup.c_str(), AT_FDCWD, replaced.c_str(), RENAME_EXCHANGE) == 0)
        return 0;
    const int error = errno;
    ::rename(backup.c_str(), replacement.c_str());
    return error;
}

// The replaced file hard-linked at the backup name, then the replacement moved over it.
int replaceByLink(const std::string &replaced, const std::string &replacement, const std::string &backup)
{
    if (replaceWithoutHardLinks)
        return EPERM;
    if (::unlink(backup.c_str()) != 0 && errno != ENOENT)
        return errno;
    if (::link(replaced.c_str(), backup.c_str()) != 0)
        return errno;
    if (::rename(replacement.c_str(), replaced.c_str()) == 0)
        return 0;
    const int error = errno;
    ::unlink(backup.c_str());
    // Not a missing facility: the move itself failed.
    return error == EPERM ? EACCES : error;
}

}

namespace platform {
void setReplaceFileLimits(bool noExchange, bool noHardLinks)
{
    replaceWithoutExchange = noExchange;
    replaceWithoutHardLinks = noHardLinks;
}
}

BOOL ReplaceFileW(LPCWSTR replacedFileName, LPCWSTR replacementFileName, LPCWSTR backupFileName, DWORD replaceFlags,
                  LPVOID /*exclude*/, LPVOID /*reserved*/)
{
    const ChangeThroughLayer change;
    if (!replacedFileName || !replacementFileName) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const std::string replaced = platform::toPosixPath(replacedFileName);
    const std::string replacement = platform::toPosixPath(replacementFileName);
    struct stat st;
    if (lstat(replaced.c_str(), &st) != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (S_ISDIR(st.st_mode) || (platform::attributesOf(replaced, st) & FILE_ATTRIBUTE_READONLY)) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    struct stat replacementSt;
    if (lstat(replacement.c_str(), &replacementSt) != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    if (deleteDenied(replaced) || (S_ISREG(replacementSt.st_mode) && deleteDenied(replacement))) {
        SetLastError(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    int error = 0;
    std::string backup;
    if (backupFileName && *backupFileName) {
        backup = platform::toPosixPath(backupFileName);
        error = replaceByExchange(replaced, replacement, backup);
        // Hard links are for files only.
        if (error && notOffered(error) && S_ISREG(st.st_mode))
            error = replaceByLink(replaced, replacement, backup);
        if (error && notOffered(error)) {
            SetLastError(ERROR_NOT_SUPPORTED);
            return FALSE;
        }
    } else if (::rename(replacement.c_str(), replaced.c_str()) != 0) {
        error = errno;
    }
    if (error) {
        platform::setLastErrorFromErrno(error);
        return FALSE;
    }
    if (replaceFlags & REPLACEFILE_WRITE_THROUGH) {
        flushFolder(parentFolderOf(replaced));
        if (!backup.empty() && parentFolderOf(backup) != parentFolderOf(replaced))
            flushFolder(parentFolderOf(backup));
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

int _open_osfhandle(intptr_t osfhandle, int /*flags*/)
{
    const HANDLE handle = reinterpret_cast<HANDLE>(osfhandle);
    auto *object = platform::handleObject<FileObject>(handle);
    if (!object || object->fd < 0) {
        errno = EBADF;
        return -1;
    }
    // The descriptor shares the open file description, and with it the
    // share-mode marks, which stay until the last descriptor is closed.
    const int fd = fcntl(object->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    CloseHandle(handle);
    return fd;
}

namespace platform {

std::string pathOfFileHandle(HANDLE handle)
{
    const auto *file = handleObject<FileObject>(handle);
    return file ? file->path : std::string();
}

}
