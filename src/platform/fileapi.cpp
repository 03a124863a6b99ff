/*
 * Answers Windows calls for file attributes, volume names and drive letters with POSIX calls and
 * tables in memory. Paths bound for the file system go through visiblePosixPath, which strips the
 * long-path prefix and swaps a mapped drive letter for its folder; toPosixPath then steps beneath
 * a mounted sync root. Attributes are put together from the lstat mode, a stored extended
 * attribute and a placeholder's cloud state, and a one-entry memory per thread saves a second read
 * when related calls follow each other. The drive table, the name overrides and the refusal flag
 * share overridesMutex, which is not recursive, so no path may be converted while it is held.
 */
#include "platform/fileapi.h"
#include "platform/cloudfiles_p.h"
#include "platform/unicode_p.h"
#include "platform/winerror.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/xattr.h>

namespace {

const char attributesKey[] = "user.halvik.attributes";

std::mutex overridesMutex;
// Built on first use, so it also works during static initialisation. Callers hold overridesMutex
// for as long as they use the returned reference or an iterator into it.
std::map<std::string, std::u16string> &fsOverrides()
{
    static std::map<std::string, std::u16string> m;
    return m;
}
struct Drive
{
    std::string root;
    std::u16string fileSystemName;
};
// Keys are upper case for ASCII letters: both writers and the lookups fold a to z first, so "c:"
// and "C:" meet in one entry. Guarded by overridesMutex.
std::map<char16_t, Drive> &drives()
{
    static std::map<char16_t, Drive> m;
    return m;
}

// Which of this layer's extended attributes an entry may hold, from one
// listing of its attributes: most entries hold none, and then neither needs a
// read of its own. When the listing tells nothing sure, both are read.
struct HeldAttributes
{
    bool stored = true;
    bool cloudState = true;
};

HeldAttributes heldAttributes(const std::string &path)
{
    // Starts with both flags true, so an early return makes the caller read both attributes.
    HeldAttributes held;
    // Through a descriptor's link the state is read from the link's target.
    if (platform::cloud::isDescriptorLink(path))
        return held;
    char names[1024];
    const ssize_t n = llistxattr(path.c_str(), names, sizeof(names));
    // This includes a list of names longer than the buffer (ERANGE), so a crowded entry costs
    // extra reads but loses no attribute.
    if (n < 0)
        return held;
    held.stored = false;
    held.cloudState = false;
    const std::string_view stateName = platform::cloud::stateAttributeName();
    for (ssize_t at = 0; at < n;) {
        // The list is a run of names, each ended by a zero byte. The length is bounded by the
        // bytes left, and the step below adds one to pass the zero.
        const size_t length = strnlen(names + at, size_t(n - at));
        const std::string_view name(names + at, length);
        if (name == attributesKey)
            held.stored = true;
        else if (name == stateName)
            held.cloudState = true;
        at += ssize_t(length) + 1;
    }
    return held;
}

// Returns false and leaves *out alone when the attribute is absent, empty or too long for the
// buffer. Like lstat, it looks at a symbolic link itself, not at its target.
bool readStoredAttributes(const std::string &path, DWORD *out)
{
    char buf[32];
    // The value is stored without a terminating zero, so one byte is kept free for the one strtoul
    // needs.
    const ssize_t n = lgetxattr(path.c_str(), attributesKey, buf, sizeof(buf) - 1);
    if (n <= 0)
        return false;
    buf[n] = 0;
    *out = static_cast<DWORD>(std::strtoul(buf, nullptr, 10));
    return true;
}

}

namespace platform {

namespace {
// The path as the file system names it, read where it lies: the separators
// become slashes in the UTF-8 bytes (a backslash is one byte there, never
// part of another character).
std::string visiblePosixPath(std::u16string_view p)
{
    // With the prefix cut to its last backslash, "\\?\C:\x" becomes "\C:\x" and "\\?\\tmp\x"
    // becomes "\\tmp\x". The drive and doubled-separator steps below expect these forms.
    if (p.size() >= 4 && p[0] == u'\\' && p[1] == u'\\' && (p[2] == u'?' || p[2] == u'.') && p[3] == u'\\')
        p.remove_prefix(3); // keep the backslash that roots the rest
    const auto isSeparator = [](char16_t c) { return c == u'/' || c == u'\\'; };
    const auto toSlashes = [](std::string bytes) {
        for (char &c : bytes) {
            if (c == '\\')
                c = '/';
        }
        return bytes;
    };
    // "/C:/x" or "C:/x" with a mapped drive letter: the drive's folder.
    size_t letterAt = (p.size() >= 3 && isSeparator(p[0]) && p[2] == u':') ? 1 : ((p.size() >= 2 && p[1] == u':') ? 0 : std::u16string_view::npos);
    // With C mapped to /home/u, "\C:\x" has its letter at index 1, the rest is "/x" and the result
    // is "/home/u/x"; a bare "C:" gives "/home/u/". An unmapped letter falls through and stays in
    // the path as an ordinary name.
    if (letterAt != std::u16string_view::npos) {
        std::lock_guard lock(overridesMutex);
        char16_t letter = p[letterAt];
        if (letter >= u'a' && letter <= u'z')
            letter = letter - u'a' + u'A';
        auto it = drives().find(letter);
        if (it != drives().end()) {
            std::string rest = toSlashes(platform::utf8FromWide(p.substr(letterAt + 2)));
            return it->second.root + (rest.empty() ? std::string("/") : rest);
        }
    }
    // "//tmp/x" (from "\\?\" + "\tmp\x" with its root) is "/tmp/x".
    size_t doubled = 0;
    // Drops leading separators until one is left, so "\\server\share" comes out as
    // "/server/share".
    while (p.size() - doubled >= 2 && isSeparator(p[doubled]) && isSeparator(p[doubled + 1]))
        ++doubled;
    return toSlashes(platform::utf8FromWide(p.substr(doubled)));
}
}

std::string toVisiblePosixPath(const std::u16string &path)
{
    return visiblePosixPath(path);
}

std::string toVisiblePosixPath(LPCWSTR path)
{
    return path ? visiblePosixPath(std::u16string_view(path)) : std::string();
}

std::string toPosixPath(const std::u16string &path)
{
    // The drive letter must be resolved first, since a mapped folder may itself lie below a
    // mounted sync root.
    return beneathSyncRootMount(visiblePosixPath(path));
}

std::string toPosixPath(LPCWSTR path)
{
    return path ? beneathSyncRootMount(visiblePosixPath(std::u16string_view(path))) : std::string();
}

// Overrides win over the real file system and need no existing path. Without one, a path that
// statfs cannot examine gives an empty name.
std::u16string fileSystemNameOf(const std::string &posixPath)
{
    {
        std::lock_guard lock(overridesMutex);
        const std::map<std::string, std::u16string> &m = fsOverrides();
        // Walking the sorted map backwards meets the longest matching prefix first, because a
        // longer string sorts after its own prefix: for "/mnt/usb/a", "/mnt/usb" is tried before
        // "/mnt".
        for (auto it = m.rbegin(); it != m.rend(); ++it) {
            const auto &prefix = it->first;
            // The match must end at a folder boundary, so "/mnt/usb" covers "/mnt/usb/a" but not
            // "/mnt/usb2". Once equality is ruled out, a path starting with the prefix is longer
            // than it, which keeps the index in range.
            if (posixPath == prefix || (posixPath.rfind(prefix, 0) == 0 && (prefix.back() == '/' || posixPath[prefix.size()] == '/')))
                return it->second;
        }
    }
    struct statfs st;
    if (statfs(posixPath.c_str(), &st) != 0)
        return {};
    switch (static_cast<unsigned long>(st.f_type)) {
    case 0x4d44: // msdos
        return u"FAT32";
    case 0x2011BAB0: // exfat
        return u"exFAT";
    case 0x5346544e: // ntfs
        return u"NTFS";
    case 0xEF53: // ext2/3/4
    case 0x58465342: // xfs
    case 0x9123683E: // btrfs
    case 0x01021994: // tmpfs
    case 0x794c7630: // overlayfs
    case 0xF2F52010: // f2fs
        return u"NTFS";
    case 0x65735546: // fuse: a sync root mounted by this layer keeps its name
        return cloud::isOnSyncRootMount(posixPath) ? u"NTFS" : u"UNKNOWN";
    default:
        return u"UNKNOWN";
    }
}

void setFileSystemNameOverride(const std::string &posixPrefix, const std::u16string &fileSystemName)
{
    std::lock_guard lock(overridesMutex);
    if (fileSystemName.empty())
        fsOverrides().erase(posixPrefix);
    else
        fsOverrides()[posixPrefix] = fileSystemName;
}

void mapDrive(char16_t letter, const std::string &posixRoot, const std::u16string &fileSystemName)
{
    std::lock_guard lock(overridesMutex);
    if (letter >= u'a' && letter <= u'z')
        letter = letter - u'a' + u'A';
    drives()[letter] = Drive {posixRoot, fileSystemName};
}

}

namespace {

// Bumped whenever this process sets stored attributes.
std::atomic<unsigned> attributesGeneration {0};

// What one read found, with the identity it was found under. Device and inode name the entry and
// ctime shows later changes to it; the generation also catches changes by this process that fall
// within one tick of the file system's clock. The cloud member means something only when
// placeholder is true.
struct RecentAttributes
{
    bool valid = false;
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec ctime = {};
    unsigned generation = 0;
    bool had = false;
    DWORD stored = 0;
    bool placeholder = false;
    platform::cloud::PlaceholderState cloud;
};
// One entry per thread needs no lock; other threads make it stale through attributesGeneration
// alone.
thread_local RecentAttributes recentAttributes;

bool sameEntry(const RecentAttributes &recent, const struct stat &st)
{
    return recent.valid && recent.dev == st.st_dev && recent.ino == st.st_ino && recent.ctime.tv_sec == st.st_ctim.tv_sec
        && recent.ctime.tv_nsec == st.st_ctim.tv_nsec && recent.generation == attributesGeneration.load();
}

}

namespace platform {

void noteAttributesChanged()
{
    // sameEntry compares this number, so one step makes what all threads remember stale at once,
    // whichever entry changed.
    ++attributesGeneration;
}

DWORD attributesOf(const std::string &path, const struct stat &st, StoredAttributes how)
{
    DWORD stored = 0;
    DWORD attributes = 0;
    bool had = false;
    bool placeholder = false;
    cloud::PlaceholderState cloud;
    RecentAttributes &recent = recentAttributes;
    // Reuse falls back to a full read when the remembered entry does not match, so callers need
    // not check first. The caller's st must be fresh, because its ctime is what proves the match.
    if (how == StoredAttributes::Reuse && sameEntry(recent, st)) {
        had = recent.had;
        stored = recent.stored;
        placeholder = recent.placeholder;
        cloud = recent.cloud;
        recent.valid = false; // used once
    } else {
        // Taken before the reads: if it is 7 here and a writer moves it to 8 while the attributes
        // are read, the result is remembered under 7 and sameEntry rejects it.
        const unsigned generation = attributesGeneration.load();
        const HeldAttributes held = heldAttributes(path);
        had = held.stored && readStoredAttributes(path, &stored);
        placeholder = !S_ISLNK(st.st_mode) && held.cloudState && cloud::readState(path, &cloud);
        if (how == StoredAttributes::Remember)
            recent = RecentAttributes {true, st.st_dev, st.st_ino, st.st_ctim, generation, had, stored, placeholder, cloud};
        else
            recent.valid = false;
    }
    // Only these bits are believed from the stored number. Directory, reparse point and read-only
    // come from the mode below, so a stored value cannot contradict the entry. A folder with mode
    // 0555 and stored value 2 gives 0x02 | 0x10 | 0x01 = 0x13.
    if (had)
        attributes = stored & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_OFFLINE
                               | FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED | FILE_ATTRIBUTE_RECALL_ON_DATA_ACCESS);
    // A placeholder's pin state is its own, whatever was stored before.
    if (placeholder)
        attributes = (attributes & ~DWORD(FILE_ATTRIBUTE_PINNED | FILE_ATTRIBUTE_UNPINNED)) | cloud::attributesOf(cloud);
    if (S_ISDIR(st.st_mode))
        attributes |= FILE_ATTRIBUTE_DIRECTORY;
    if (S_ISLNK(st.st_mode))
        attributes |= FILE_ATTRIBUTE_REPARSE_POINT;
    // A dehydrated file holds no permission bits; it is read-only when the
    // bits it gets back are.
    const mode_t mode = (placeholder && cloud.dehydrated) ? cloud.savedMode : st.st_mode;
    // Only the owner's write bit counts, the same bit SetFileAttributesW gives back. Links are
    // left out because their permission bits carry no meaning.
    if (!S_ISLNK(st.st_mode) && !(mode & S_IWUSR))
        attributes |= FILE_ATTRIBUTE_READONLY;
    // NORMAL stands alone: it is reported only when no other bit is set.
    if (attributes == 0)
        attributes = FILE_ATTRIBUTE_NORMAL;
    return attributes;
}

}

DWORD GetFileAttributesW(LPCWSTR fileName)
{
    const std::string path = platform::toPosixPath(fileName);
    struct stat st;
    // A null name became an empty path, which fails here with ENOENT. A symbolic link is examined
    // itself, not followed.
    if (lstat(path.c_str(), &st) != 0) {
        platform::setLastErrorFromErrno(errno);
        return INVALID_FILE_ATTRIBUTES;
    }
    // Remembered: a change of the attributes usually follows at once.
    const DWORD attributes = platform::attributesOf(path, st, platform::StoredAttributes::Remember);
    SetLastError(ERROR_SUCCESS);
    return attributes;
}

// Works in two steps, first the permission bits for read-only, then the extended attribute for the
// rest. They are not undone together: if the second fails, a changed mode stays.
BOOL SetFileAttributesW(LPCWSTR fileName, DWORD attributes)
{
    const std::string path = platform::toPosixPath(fileName);
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        platform::setLastErrorFromErrno(errno);
        return FALSE;
    }
    // Setting read-only takes write permission from owner, group and others, but clearing it
    // returns only the owner's: 0664 becomes 0444 and then 0644.
    const auto readOnlyMode = [attributes](mode_t mode) {
        return (attributes & FILE_ATTRIBUTE_READONLY) ? (mode & ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH)) : (mode | S_IWUSR);
    };
    // What GetFileAttributesW just read of the same, unchanged entry on this
    // thread is not read again (the usual read, then change, of one attribute).
    platform::cloud::PlaceholderState cloud;
    bool placeholder = false;
    bool had = false;
    DWORD stored = 0;
    RecentAttributes &recent = recentAttributes;
    if (sameEntry(recent, st)) {
        placeholder = recent.placeholder;
        cloud = recent.cloud;
        had = recent.had;
        stored = recent.stored;
    } else {
        const HeldAttributes held = heldAttributes(path);
        placeholder = !S_ISLNK(st.st_mode) && held.cloudState && platform::cloud::readState(path, &cloud);
        had = held.stored && readStoredAttributes(path, &stored);
    }
    // The remembered state is about to be outdated by this call, so it is dropped whether or not
    // it was used.
    recent.valid = false;
    // A dehydrated file must not get its permission bits back through chmod while its data is
    // absent, so the change goes into savedMode, where attributesOf also looks for read-only.
    if (!S_ISLNK(st.st_mode) && placeholder && cloud.dehydrated) {
        // The bits come back with the data.
        const mode_t wanted = readOnlyMode(cloud.savedMode);
        if (wanted != cloud.savedMode) {
            cloud.savedMode = wanted;
            if (!platform::cloud::writeState(path, cloud)) {
                platform::setLastErrorFromErrno(errno);
                return FALSE;
            }
        }
    } else if (!S_ISLNK(st.st_mode)) {
        const mode_t wanted = readOnlyMode(st.st_mode);
        // Comparing the permission bits first skips a chmod that would change nothing but the
        // ctime.
        if ((wanted & 07777) != (st.st_mode & 07777) && chmod(path.c_str(), wanted & 07777) != 0) {
            platform::setLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    // Makes earlier memories stale before the extended attribute changes. The second step below is
    // needed as well: a reader may take the number after this one, still read the old value, and
    // would otherwise keep it as current.
    ++attributesGeneration;
    // Read-only lives in the mode, and the other three are derived by attributesOf. For 0x23
    // (read-only, hidden, archive) kept is 0x22, stored as the text "34"; NORMAL alone leaves 0
    // and removes the attribute.
    const DWORD kept = attributes & ~DWORD(FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_REPARSE_POINT);
    if (kept == 0 && had) {
        // ENODATA means the attribute went away after it was read, which is the wanted result.
        if (lremovexattr(path.c_str(), attributesKey) != 0 && errno != ENODATA) {
            platform::setLastErrorFromErrno(errno);
            return FALSE;
        }
    } else if (kept != 0 && (!had || stored != kept)) {
        // Reached only when the stored number is missing or different, so setting the same
        // attributes again writes nothing.
        const std::string value = std::to_string(kept);
        if (lsetxattr(path.c_str(), attributesKey, value.data(), value.size(), 0) != 0) {
            platform::setLastErrorFromErrno(errno);
            return FALSE;
        }
    }
    // Readers take the generation before reading: a change now shows.
    ++attributesGeneration;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

BOOL GetVolumeInformationW(LPCWSTR rootPath, LPWSTR volumeName, DWORD volumeNameSize, LPDWORD serialNumber,
                           LPDWORD maxComponentLength, LPDWORD fileSystemFlags, LPWSTR fileSystemName,
                           DWORD fileSystemNameSize)
{
    // A drive root is answered from the drive table alone, without touching the folder or the
    // overrides; other paths must exist and go through fileSystemNameOf.
    if (!rootPath) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::u16string root(rootPath);
    std::u16string name;
    // A drive root: only mapped drives exist.
    if (root.size() >= 2 && root[1] == u':' && (root.size() == 2 || root.size() == 3)) {
        char16_t letter = root[0];
        if (letter >= u'a' && letter <= u'z')
            letter = letter - u'a' + u'A';
        std::lock_guard lock(overridesMutex);
        auto it = drives().find(letter);
        if (it == drives().end()) {
            SetLastError(ERROR_PATH_NOT_FOUND);
            return FALSE;
        }
        name = it->second.fileSystemName;
    } else {
        const std::string path = platform::toPosixPath(root);
        struct stat st;
        // Follows links, unlike the attribute calls, so the volume is that of the link's target,
        // as with statfs.
        if (stat(path.c_str(), &st) != 0) {
            platform::setLastErrorFromErrno(errno);
            return FALSE;
        }
        name = platform::fileSystemNameOf(path);
    }
    if (volumeName && volumeNameSize > 0)
        volumeName[0] = 0;
    if (serialNumber)
        *serialNumber = 0;
    if (maxComponentLength)
        *maxComponentLength = 255;
    if (fileSystemFlags)
        *fileSystemFlags = 0;
    if (fileSystemName) {
        // The size counts the terminating zero: "NTFS" needs 5. On failure the other outputs have
        // already been filled.
        if (fileSystemNameSize < name.size() + 1) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return FALSE;
        }
        std::copy(name.begin(), name.end(), fileSystemName);
        fileSystemName[name.size()] = 0;
    }
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace {
// Guarded by overridesMutex, like the drive table.
bool defineDosDeviceRefused = false;

// Accepts exactly a letter and a colon and returns the letter in upper case: "t:" gives T, while
// "T:\" and "1:" give 0, meaning no drive.
char16_t driveLetterOf(const std::u16string &deviceName)
{
    if (deviceName.size() != 2 || deviceName[1] != u':')
        return 0;
    const char16_t c = deviceName[0];
    if (c >= u'a' && c <= u'z')
        return char16_t(c - u'a' + u'A');
    return (c >= u'A' && c <= u'Z') ? c : 0;
}
}

DWORD GetLogicalDrives()
{
    std::lock_guard lock(overridesMutex);
    DWORD mask = 0;
    for (const auto &[letter, drive] : drives()) {
        // mapDrive takes any character as a letter, so others are skipped here to keep the shift
        // within bits 0 to 25. With C and T mapped the mask is 0x4 | 0x80000 = 0x80004.
        if (letter >= u'A' && letter <= u'Z')
            mask |= DWORD(1) << (letter - u'A');
    }
    SetLastError(ERROR_SUCCESS);
    return mask;
}

BOOL DefineDosDeviceW(DWORD flags, LPCWSTR deviceName, LPCWSTR targetPath)
{
    const char16_t letter = deviceName ? driveLetterOf(std::u16string(deviceName)) : 0;
    if (!letter) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::unique_lock lock(overridesMutex);
    if (defineDosDeviceRefused) {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    }
    // Removal looks at the letter alone; the target path and the raw-target flag play no part.
    if (flags & DDD_REMOVE_DEFINITION) {
        if (drives().erase(letter) == 0) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        SetLastError(ERROR_SUCCESS);
        return TRUE;
    }
    const std::u16string target = targetPath ? std::u16string(targetPath) : std::u16string();
    if (!(flags & DDD_RAW_TARGET_PATH) || target.rfind(u"\\??\\", 0) != 0 || target.size() <= 4) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // toVisiblePosixPath locks overridesMutex itself when the target names a drive, so holding it
    // here would deadlock.
    lock.unlock();
    // A target on another mapped drive is resolved now: the new letter keeps that folder even if
    // the other drive is remapped later. The visible path is stored, and toPosixPath steps beneath
    // a mount at each use.
    const std::string root = platform::toVisiblePosixPath(target.substr(4));
    lock.lock();
    // Replaces an existing mapping of the letter. No file-system name is known here, so
    // GetVolumeInformationW reports an empty one for this drive's root.
    drives()[letter] = Drive {root, std::u16string()};
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}

namespace platform {

void setDefineDosDeviceRefused(bool refused)
{
    std::lock_guard lock(overridesMutex);
    defineDosDeviceRefused = refused;
}

std::string driveRoot(char16_t letter)
{
    std::lock_guard lock(overridesMutex);
    if (letter >= u'a' && letter <= u'z')
        letter = char16_t(letter - u'a' + u'A');
    const auto it = drives().find(letter);
    return it == drives().end() ? std::string() : it->second.root;
}

}
