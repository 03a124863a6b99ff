#include "platform/dirinfo.h"
#include "platform/filehandle_p.h"
#include "platform/unicode_p.h"
#include "platform/winerror.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <string>
#include <sys/stat.h>

namespace {

// The listing in progress of a directory handle. A listing runs on one
// thread from its restart to its end, so the state is the thread's own.
struct Listing
{
    ~Listing()
    {
        if (dir)
            closedir(dir);
    }
    DIR *dir = nullptr;
    // The folder's path and a separator; each entry's path is built after it
    // in the same string, and its name in name: no allocation per entry.
    std::string path;
    size_t folderLength = 0;
    std::u16string name;
    // An entry read but not yet handed out (the buffer was full).
    struct dirent pending = {};
    bool hasPending = false;
};

thread_local std::map<HANDLE, std::unique_ptr<Listing>> listings;

LARGE_INTEGER largeInteger(int64_t value)
{
    LARGE_INTEGER result;
    result.QuadPart = value;
    return result;
}

LARGE_INTEGER fileTime(const struct timespec &ts)
{
    const FILETIME time = platform::fileTimeFromUnixNanoseconds(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
    return largeInteger(int64_t((uint64_t(time.dwHighDateTime) << 32) | time.dwLowDateTime));
}

size_t entrySize(size_t nameUnits)
{
    const size_t size = offsetof(FILE_ID_BOTH_DIR_INFO, FileName) + nameUnits * sizeof(WCHAR);
    return (size + 7) & ~size_t(7); // entries start 8-byte aligned
}

// One stat of the entry relative to the open folder, then its attributes as
// the find functions report them.
bool fillEntry(Listing &listing, const char *name, const std::u16string &wideName, FILE_ID_BOTH_DIR_INFO *info)
{
    struct stat st;
    if (fstatat(dirfd(listing.dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    std::string &path = listing.path;
    path.resize(listing.folderLength);
    path += name;
    DWORD attributes = platform::attributesOf(path, st);
    DWORD reparseTag = 0;
    if (S_ISLNK(st.st_mode)) {
        struct stat target;
        const bool toDir = stat(path.c_str(), &target) == 0 && S_ISDIR(target.st_mode);
        reparseTag = toDir ? IO_REPARSE_TAG_MOUNT_POINT : IO_REPARSE_TAG_SYMLINK;
        if (toDir)
            attributes |= FILE_ATTRIBUTE_DIRECTORY;
        attributes = (attributes & ~DWORD(FILE_ATTRIBUTE_NORMAL)) | FILE_ATTRIBUTE_REPARSE_POINT;
    } else if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
        reparseTag = IO_REPARSE_TAG_CLOUD; // only placeholders are other reparse points
    }
    std::memset(info, 0, offsetof(FILE_ID_BOTH_DIR_INFO, FileName));
    info->CreationTime = fileTime(st.st_ctim.tv_sec < st.st_mtim.tv_sec ? st.st_ctim : st.st_mtim);
    info->LastAccessTime = fileTime(st.st_atim);
    info->LastWriteTime = fileTime(st.st_mtim);
    info->ChangeTime = fileTime(st.st_ctim);
    info->EndOfFile = largeInteger(S_ISREG(st.st_mode) ? int64_t(st.st_size) : 0);
    info->AllocationSize = largeInteger(int64_t(st.st_blocks) * 512);
    info->FileAttributes = attributes;
    info->EaSize = reparseTag;
    info->FileId = largeInteger(int64_t(st.st_ino));
    info->FileNameLength = DWORD(wideName.size() * sizeof(WCHAR));
    std::memcpy(info->FileName, wideName.data(), wideName.size() * sizeof(WCHAR));
    return true;
}

}

BOOL GetFileInformationByHandleEx(HANDLE file, FILE_INFO_BY_HANDLE_CLASS informationClass, LPVOID buffer, DWORD bufferSize)
{
    if (!buffer || (informationClass != FileIdBothDirectoryInfo && informationClass != FileIdBothDirectoryRestartInfo)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    auto it = listings.find(file);
    if (informationClass == FileIdBothDirectoryRestartInfo || it == listings.end()) {
        const std::string folder = platform::pathOfFileHandle(file);
        if (folder.empty()) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        auto listing = std::make_unique<Listing>();
        listing->path = folder + '/';
        listing->folderLength = listing->path.size();
        listing->dir = opendir(folder.c_str());
        if (!listing->dir) {
            if (errno == ENOTDIR)
                SetLastError(ERROR_INVALID_PARAMETER);
            else
                platform::setLastErrorFromErrno(errno);
            return FALSE;
        }
        it = listings.insert_or_assign(file, std::move(listing)).first;
    }
    Listing &listing = *it->second;
    auto *out = static_cast<unsigned char *>(buffer);
    size_t used = 0;
    FILE_ID_BOTH_DIR_INFO *last = nullptr;
    for (;;) {
        const struct dirent *entry = nullptr;
        if (listing.hasPending) {
            entry = &listing.pending;
        } else {
            errno = 0;
            entry = readdir(listing.dir);
            if (!entry) {
                if (errno != 0) {
                    platform::setLastErrorFromErrno(errno);
                    listings.erase(it);
                    return FALSE;
                }
                break;
            }
        }
        std::u16string &name = listing.name;
        name.clear();
        platform::appendWideFromUtf8(entry->d_name, name);
        const size_t size = entrySize(name.size());
        if (used + size > bufferSize) {
            if (!listing.hasPending) {
                listing.pending = *entry;
                listing.hasPending = true;
            }
            if (!last) {
                SetLastError(ERROR_MORE_DATA);
                return FALSE;
            }
            SetLastError(ERROR_SUCCESS);
            return TRUE;
        }
        listing.hasPending = false;
        auto *info = reinterpret_cast<FILE_ID_BOTH_DIR_INFO *>(out + used);
        // An entry gone since the directory was read is left out. (The name
        // stays where it is until the next read: the pending copy is not
        // written before then.)
        if (!fillEntry(listing, entry->d_name, name, info))
            continue;
        if (last)
            last->NextEntryOffset = DWORD(reinterpret_cast<unsigned char *>(info) - reinterpret_cast<unsigned char *>(last));
        last = info;
        used += size;
    }
    if (!last) {
        listings.erase(it);
        SetLastError(ERROR_NO_MORE_FILES);
        return FALSE;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
