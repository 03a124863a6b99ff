// The Cloud Files API, storage side: placeholders in extended attributes and
// sync roots recorded on their folders.
#include "platform/cfapi.h"
#include "platform/cloudfiles_p.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/winerror.h"

#include <QtCore/QString>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <ftw.h>
#include <map>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace {

using platform::cloud::fromWin32;
using platform::cloud::withoutTrailingSlash;

// The state attribute is what makes an entry a placeholder: readState fails without it, and
// callers then answer ERROR_NOT_A_CLOUD_FILE. The identity is optional beside it, and the sync
// root key marks a registered root merely by being present. Linux accepts "user." attributes on
// regular files and folders but not on symbolic links.
const char stateKey[] = "user.halvik.cf.state";
const char identityKey[] = "user.halvik.cf.identity";
const char syncRootKey[] = "user.halvik.cf.syncroot";

// Takes the error as an argument because cleanup calls such as close, chmod or unlinkat may
// overwrite errno. Callers that clean up first save errno and pass the saved value.
HRESULT fromErrno(int err)
{
    return fromWin32(platform::winErrorFromErrno(err));
}

// Names and provider texts arrive as UTF-16, while the POSIX calls and the attributes here work on
// UTF-8 bytes.
std::string utf8(const std::u16string &text)
{
    return QString::fromUtf16(text.data(), qsizetype(text.size())).toStdString();
}

// The permission bits new files get: 0666 without the process's umask, read
// once (umask() itself would change it for a moment for every thread).
mode_t newFileMode()
{
    // The initialiser of a local static runs once, even with several threads arriving together. A
    // umask changed later in the process is therefore not noticed.
    static const mode_t mode = [] {
        std::ifstream status("/proc/self/status");
        std::string line;
        while (std::getline(status, line)) {
            // The number after "Umask:" is octal, and stoul skips the white space before it. With
            // "0022" the result is 0666 & ~0022 = 0644.
            if (line.rfind("Umask:", 0) == 0)
                return mode_t(0666 & ~std::stoul(line.substr(6), nullptr, 8));
        }
        // Reached when the status file cannot be read or has no such line; 0644 is what a umask of
        // 0022 would give.
        return mode_t(0644);
    }();
    return mode;
}


// Returns the value's length, or -1 with errno set; a null buffer of size 0 asks for the length
// alone. A descriptor link must be followed to reach the file's attributes, while any other link
// is examined as itself.
ssize_t getAttribute(const std::string &path, const char *name, void *value, size_t size)
{
    return platform::cloud::isDescriptorLink(path) ? getxattr(path.c_str(), name, value, size) : lgetxattr(path.c_str(), name, value, size);
}

// Creates the attribute or replaces its value, since the flags are 0. The change is noted before
// and after the write, whether or not the write worked. Callers read errno after a failure, so
// nothing that runs after the write here may disturb it.
int setAttribute(const std::string &path, const char *name, const void *value, size_t size)
{
    platform::noteAttributesChanged();
    const int rc = platform::cloud::isDescriptorLink(path) ? setxattr(path.c_str(), name, value, size, 0) : lsetxattr(path.c_str(), name, value, size, 0);
    platform::noteAttributesChanged();
    return rc;
}

// A missing attribute is a failure with ENODATA here; callers that merely want it gone must accept
// that error themselves, as writeIdentity does.
int removeAttribute(const std::string &path, const char *name)
{
    platform::noteAttributesChanged();
    const int rc = platform::cloud::isDescriptorLink(path) ? removexattr(path.c_str(), name) : lremovexattr(path.c_str(), name);
    platform::noteAttributesChanged();
    return rc;
}

// A placeholder without an identity is valid: ENODATA gives true and an empty vector. Any other
// error gives false with errno set, including ERANGE for a stored value longer than the 4096 bytes
// offered.
bool readIdentity(const std::string &path, std::vector<BYTE> *identity)
{
    identity->assign(CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH, 0);
    const ssize_t n = getAttribute(path, identityKey, identity->data(), identity->size());
    if (n < 0) {
        identity->clear();
        return errno == ENODATA;
    }
    identity->resize(size_t(n));
    return true;
}

// A null or empty identity removes the attribute, and one that was not there counts as removed.
// False leaves the reason in errno for the caller.
bool writeIdentity(const std::string &path, LPCVOID identity, DWORD length)
{
    if (!identity || length == 0)
        return removeAttribute(path, identityKey) == 0 || errno == ENODATA;
    return setAttribute(path, identityKey, identity, length) == 0;
}

bool isSyncRoot(const std::string &path)
{
    // Asks for the length alone, so the registration text is not read, and even an empty value
    // would count as registered.
    return getAttribute(path, syncRootKey, nullptr, 0) >= 0;
}


// The registered sync root at or above path, or empty.
std::string syncRootOf(std::string path)
{
    path = withoutTrailingSlash(path);
    // Climbs one folder at a time and tests each before leaving it, so the nearest registered root
    // wins. "/a/b" is tested as "/a/b", "/a" and "/", then the walk ends.
    for (;;) {
        if (isSyncRoot(path))
            return path;
        const auto slash = path.find_last_of('/');
        // "/" has no parent, and a relative path runs out of slashes; both end the loop after
        // their own test.
        if (path == "/" || slash == std::string::npos)
            return {};
        // A slash at position 0 means the parent is "/"; a plain substr would give an empty path.
        path = slash == 0 ? std::string("/") : path.substr(0, slash);
    }
}

// Splits the 64-bit file time into the two 32-bit halves of a FILETIME, then turns the Unix
// nanoseconds into seconds and a remainder.
struct timespec timeFrom(const LARGE_INTEGER &fileTime)
{
    const FILETIME ft {DWORD(uint64_t(fileTime.QuadPart) & 0xFFFFFFFFu), DWORD(uint64_t(fileTime.QuadPart) >> 32)};
    const int64_t ns = platform::unixNanosecondsFromFileTime(ft);
    struct timespec ts;
    ts.tv_sec = time_t(ns / 1000000000);
    ts.tv_nsec = long(ns % 1000000000);
    // Division truncates toward zero, so times before 1970 can leave a negative remainder, which
    // timespec does not allow. For -1 ns the parts are 0 s and -1 ns, corrected to -1 s and
    // 999999999 ns.
    if (ts.tv_nsec < 0) {
        ts.tv_nsec += 1000000000;
        --ts.tv_sec;
    }
    return ts;
}

// Access and write times of the metadata; a zero time is left as it is.
void timesFrom(const FILE_BASIC_INFO &info, struct timespec times[2])
{
    // UTIME_OMIT tells utimensat and futimens to leave that time alone and ignore its seconds, so
    // both entries start as "unchanged" and are filled in when the metadata has a value.
    times[0].tv_nsec = UTIME_OMIT;
    times[1].tv_nsec = UTIME_OMIT;
    if (info.LastAccessTime.QuadPart != 0)
        times[0] = timeFrom(info.LastAccessTime);
    if (info.LastWriteTime.QuadPart != 0)
        times[1] = timeFrom(info.LastWriteTime);
}

// Frees the data of a placeholder file, keeping its size (as a hole) and its
// times. The state is written first and the permission bits go before the
// data: whatever happens in between, nothing reads zeros in place of data.
HRESULT dehydrate(const std::string &path, platform::cloud::PlaceholderState state, int64_t size)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return fromErrno(errno);
    if (!S_ISREG(st.st_mode))
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    // This is the state as the caller passed it, perhaps with flags just changed and not yet
    // stored. Undoing writes these flags, not the ones the attribute held earlier.
    const platform::cloud::PlaceholderState before = state;
    // The mode is saved while the file still has its data. Saving it again from a dehydrated file
    // would record mode 0 and lose the bits that finishHydration must give back. A file with 0640
    // keeps savedMode 0640 while its real mode goes to 0200 and then 0.
    if (!state.dehydrated)
        state.savedMode = st.st_mode & 07777;
    state.dehydrated = true;
    if (!platform::cloud::writeState(path, state))
        return fromErrno(errno);
    // Serves the steps before the data is touched, when the file can still be put back whole. The
    // error comes in as an argument because writeState and chmod may change errno.
    const auto undo = [&](int err) {
        platform::cloud::writeState(path, before);
        if (!before.dehydrated)
            chmod(path.c_str(), st.st_mode & 07777);
        return fromErrno(err);
    };
    // Write access for the owner only, to cut the data off.
    if (chmod(path.c_str(), S_IWUSR) != 0)
        return undo(errno);
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return undo(errno);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    // The order matters. Cutting to 0 frees the blocks, and extending to size adds a hole without
    // data. Both change the write time, so the old times go back afterwards, and the owner's write
    // bit is dropped last. The open descriptor keeps working whatever the mode is.
    const bool ok = ftruncate(fd, 0) == 0 && ftruncate(fd, off_t(size)) == 0 && futimens(fd, times) == 0 && fchmod(fd, 0) == 0;
    const int err = errno;
    ::close(fd);
    // From here the data may be gone, so there is no way back: the record stays dehydrated and the
    // file loses its permission bits, instead of being offered as readable again.
    if (!ok) {
        chmod(path.c_str(), 0);
        return fromErrno(err);
    }
    return S_OK;
}

// Builds the text stored on the root: a provider line, a version line and one line of policy
// numbers, such as "hydration=2 population=2 insync=0 hardlink=0 management=0". A null name or
// version becomes empty. The policy modifiers, the provider id and the identities are not
// recorded.
std::string registrationText(const CF_SYNC_REGISTRATION &registration, const CF_SYNC_POLICIES &policies)
{
    auto text = [](LPCWSTR s) { return s ? utf8(std::u16string(s)) : std::string(); };
    char buffer[128];
    std::snprintf(buffer, sizeof(buffer), "hydration=%u population=%u insync=%u hardlink=%u management=%u\n",
                  unsigned(policies.Hydration.Primary), unsigned(policies.Population.Primary), unsigned(policies.InSync),
                  unsigned(policies.HardLink), unsigned(policies.PlaceholderManagement));
    return "provider=" + text(registration.ProviderName) + "\nversion=" + text(registration.ProviderVersion) + "\n" + buffer;
}

std::string pathOfHandle(HANDLE handle)
{
    return platform::pathOf(handle);
}

// The entry a handle was opened on, for a call that may give it an identity.
HRESULT entryOf(HANDLE handle, DWORD identityLength, std::string *path, struct stat *st)
{
    *path = pathOfHandle(handle);
    // An empty path means the handle leads to no entry. These checks come before the caller writes
    // any attribute, so a bad handle or an oversized identity changes nothing.
    if (path->empty())
        return E_HANDLE;
    if (identityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH)
        return E_INVALIDARG;
    if (lstat(path->c_str(), st) != 0)
        return fromErrno(errno);
    return S_OK;
}

// A file name of one placeholder to create: one segment, never a way out of
// the folder it is created in.
bool isOneSegment(const std::string &name)
{
    // "." and ".." would name the folder itself or its parent, and a slash would reach into
    // another folder. createPlaceholder refuses backslashes separately.
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}

namespace platform::cloud {

// Creates one entry and returns its result; the caller stores it in the entry. The entry itself is
// made relative to folderFd, but attributes are written through the path in some cases, so both
// arguments must name the same folder. An existing entry at the name is a failure and stays
// untouched.
HRESULT createPlaceholder(int folderFd, const std::string &folder, CF_PLACEHOLDER_CREATE_INFO &entry)
{
    if (!entry.RelativeFileName)
        return E_INVALIDARG;
    const std::u16string wide(entry.RelativeFileName);
    const std::string name = utf8(wide);
    if (!isOneSegment(name) || wide.find(u'\\') != std::u16string::npos)
        return fromWin32(ERROR_INVALID_NAME);
    if (entry.FileIdentityLength > CF_PLACEHOLDER_MAX_FILE_IDENTITY_LENGTH)
        return E_INVALIDARG;
    const std::string path = folder + "/" + name;

    platform::cloud::PlaceholderState state;
    state.inSync = entry.Flags & CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
    struct timespec times[2];
    timesFrom(entry.FsMetadata.BasicInfo, times);

    if (entry.FsMetadata.BasicInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
        // The umask trims 0777 as for any new folder. An existing name fails with EEXIST, so the
        // cleanup below removes only a folder made by this call.
        if (mkdirat(folderFd, name.c_str(), 0777) != 0)
            return fromErrno(errno);
        // A folder is filled on demand unless one of these two flags says its content is already
        // complete.
        state.onDemandPopulation = !(entry.Flags & (CF_PLACEHOLDER_CREATE_FLAG_DISABLE_ON_DEMAND_POPULATION
                                                    | CF_PLACEHOLDER_CREATE_FLAG_ALWAYS_FULL));
        // Identity before state: the state is what turns the folder into a placeholder, so it is
        // written once the identity is in place.
        if (!writeIdentity(path, entry.FileIdentity, entry.FileIdentityLength) || !platform::cloud::writeState(path, state)) {
            const int err = errno;
            unlinkat(folderFd, name.c_str(), AT_REMOVEDIR);
            return fromErrno(err);
        }
        // The result is not checked: a folder whose times could not be set still counts as
        // created.
        utimensat(folderFd, name.c_str(), times, AT_SYMLINK_NOFOLLOW);
        return S_OK;
    }

    // Without permission bits from the start: the file is dehydrated until
    // its data arrives.
    state.dehydrated = true;
    // The real mode stays 0 for now. These are the bits finishHydration applies once the data is
    // there, for example 0644 under a umask of 0022.
    state.savedMode = newFileMode();
    const off_t size = off_t(std::max<LONGLONG>(0, entry.FsMetadata.FileSize.QuadPart));
    // The size first: once the state is written, a mount takes the file for one whose
    // data is elsewhere.
    const auto fill = [&](int fd, const std::string &at) {
        // The second argument is the path for the attribute calls: the descriptor link while the
        // file has no name, the real path otherwise. The times come after ftruncate, which would
        // reset the write time. The chain stops at the first failure with errno still set.
        return ftruncate(fd, size) == 0 && writeIdentity(at, entry.FileIdentity, entry.FileIdentityLength)
            && platform::cloud::writeState(at, state) && futimens(fd, times) == 0;
    };

    // The file is made whole without a name and only then linked in: made at its name, a
    // process killed after the size and before the state left a file of that many zeros
    // there, which the next run took for the user's own file (and kept as a conflict copy).
    // The link never replaces what stands at the name, as the exclusive create did not.
    const int unnamed = openat(folderFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0);
    // Mode 0 does not hinder filling the file, because write access was settled when the
    // descriptor was opened.
    if (unnamed >= 0) {
        // linkat needs a path to the nameless file. The descriptor's link in /proc serves as one,
        // and AT_SYMLINK_FOLLOW makes linkat link the file behind it and not the link itself.
        // isDescriptorLink recognises the same form for the attribute calls.
        const std::string own = "/proc/self/fd/" + std::to_string(unnamed);
        const bool ok = fill(unnamed, own) && linkat(AT_FDCWD, own.c_str(), folderFd, name.c_str(), AT_SYMLINK_FOLLOW) == 0;
        // Saved before close can change it. Closing an unnamed file that was not linked discards
        // it, so this path needs no unlink.
        const int err = errno;
        ::close(unnamed);
        return ok ? S_OK : fromErrno(err);
    }
    // A file system that cannot make a file without a name: made at its name.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
        return fromErrno(errno);
    // O_EXCL keeps an existing file from being opened and makes it certain that the file removed
    // on failure below is the one created here.
    const int fd = openat(folderFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0)
        return fromErrno(errno);
    const bool ok = fill(fd, path);
    const int err = errno;
    ::close(fd);
    if (!ok) {
        unlinkat(folderFd, name.c_str(), 0);
        return fromErrno(err);
    }
    return S_OK;
}

}

namespace {

// Sets the pin state on every placeholder below folder (not folder itself).
HRESULT setPinBelow(const std::string &folder, CF_PIN_STATE pin, bool stopOnError)
{
    // nftw takes a plain function pointer and no user argument, so the visitor cannot capture
    // anything and gets its inputs through these variables. Being thread-local, they keep walks on
    // different threads apart; each walk sets all four before it starts.
    static thread_local CF_PIN_STATE walkPin;
    static thread_local bool walkStop;
    static thread_local HRESULT walkResult;
    static thread_local size_t walkRootLength;
    walkPin = pin;
    walkStop = stopOnError;
    walkResult = S_OK;
    walkRootLength = folder.size();
    const auto visit = [](const char *path, const struct stat *, int type, struct FTW *) -> int {
        // The paths nftw reports begin with the folder as given, so a path of the same length is
        // the folder itself. Symbolic links carry no placeholder state and are skipped.
        if (std::strlen(path) == walkRootLength || type == FTW_SL || type == FTW_SLN)
            return 0;
        platform::cloud::PlaceholderState state;
        // An entry that is no placeholder is passed over, but the walk still goes on to what lies
        // below it.
        if (!platform::cloud::readState(path, &state))
            return 0;
        state.pin = walkPin;
        if (!platform::cloud::writeState(path, state)) {
            if (walkResult == S_OK)
                walkResult = fromErrno(errno);
            // A non-zero return ends the walk. Without stopOnError the walk continues, and the
            // first failure remains the one reported.
            return walkStop ? 1 : 0;
        }
        return 0;
    };
    nftw(folder.c_str(), visit, 32, FTW_PHYS);
    return walkResult;
}

}

namespace platform::cloud {

// A descriptor's own link in /proc is followed (the mount reaches entries
// that way); any other symbolic link is not.
bool isDescriptorLink(const std::string &path)
{
    // The link must be the last part of the path: "/proc/self/fd/7" matches, while
    // "/proc/self/fd/7/a" does not, since that is an ordinary entry below an open folder.
    static const std::string prefix = "/proc/self/fd/";
    return path.rfind(prefix, 0) == 0 && path.find('/', prefix.size()) == std::string::npos;
}

const char *stateAttributeName()
{
    return stateKey;
}

// Returns false when the attribute is missing, unreadable or malformed, and then leaves *state
// untouched. Registration and conversion depend on this: they ignore the result and go on with a
// default state for an entry that had none.
bool readState(const std::string &path, PlaceholderState *state)
{
    char buffer[128];
    // One byte is held back because the attribute is stored without a terminator and sscanf needs
    // one.
    const ssize_t n = getAttribute(path, stateKey, buffer, sizeof(buffer) - 1);
    if (n <= 0)
        return false;
    buffer[n] = 0;
    unsigned pin = 0, inSync = 0, dehydrated = 0, population = 0, mode = 0;
    // All five fields must be there, in this order. A typical value is "pin=1 sync=1 dehydrated=0
    // populate=0 mode=0644", with the mode in octal. Any change to the format has to be made in
    // writeState as well, and values already stored would no longer parse.
    if (std::sscanf(buffer, "pin=%u sync=%u dehydrated=%u populate=%u mode=%o", &pin, &inSync, &dehydrated, &population, &mode) != 5)
        return false;
    // A stored pin above 4 names no known state and falls back to unspecified, so an invalid enum
    // value does not spread.
    state->pin = pin <= CF_PIN_STATE_INHERIT ? CF_PIN_STATE(pin) : CF_PIN_STATE_UNSPECIFIED;
    state->inSync = inSync;
    state->dehydrated = dehydrated;
    state->onDemandPopulation = population;
    state->savedMode = mode_t(mode & 07777);
    return true;
}

// Replaces the whole record, so callers read the state, change fields and write it back; a state
// built from scratch would drop the pin and the saved mode. False leaves the reason in errno.
bool writeState(const std::string &path, const PlaceholderState &state)
{
    char buffer[128];
    const int n = std::snprintf(buffer, sizeof(buffer), "pin=%u sync=%u dehydrated=%u populate=%u mode=%04o", unsigned(state.pin),
                                unsigned(state.inSync), unsigned(state.dehydrated), unsigned(state.onDemandPopulation),
                                unsigned(state.savedMode));
    return setAttribute(path, stateKey, buffer, size_t(n)) == 0;
}

// The reparse point bit is set for any placeholder. Of the pin states, just pinned and unpinned
// have a bit; excluded, inherit and unspecified add none.
DWORD attributesOf(const PlaceholderState &state)
{
    DWORD attributes = FILE_ATTRIBUTE_REPARSE_POINT;
    if (state.dehydrated)
        attributes |= FILE_ATTRIBUTE_SPARSE_FILE;
    if (state.pin == CF_PIN_STATE_PINNED)
        attributes |= FILE_ATTRIBUTE_PINNED;
    else if (state.pin == CF_PIN_STATE_UNPINNED)
        attributes |= FILE_ATTRIBUTE_UNPINNED;
    return attributes;
}

// The last step of a hydration, to be called when all the data is written. A file already hydrated
// gives true, and its mode and times are left alone.
bool finishHydration(const std::string &path, const struct timespec times[2])
{
    PlaceholderState state;
    if (!readState(path, &state))
        return false;
    if (!state.dehydrated)
        return true;
    // The data is whole: the file may be read again, as it was before.
    state.dehydrated = false;
    // The mode comes before the record: if chmod fails, the file is still recorded as dehydrated
    // and a later call tries again. The times are set at the end, replacing the write time that
    // filling in the data left behind.
    return chmod(path.c_str(), state.savedMode) == 0 && writeState(path, state)
        && utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) == 0;
}

void markChanged(const std::string &path)
{
    PlaceholderState state;
    // The record is written just on the change from in sync to not in sync, so further changes to
    // the same file cost no attribute write. From then on CfUpdatePlaceholder refuses to dehydrate
    // the file unless the caller marks it in sync again.
    if (readState(path, &state) && state.inSync) {
        state.inSync = false;
        writeState(path, state);
    }
}

}

// ---- sync roots -------------------------------------------------------------------

void platform::clearDeadSyncRootMount(LPCWSTR syncRootPath)
{
    if (!syncRootPath)
        return;
    const std::string root = withoutTrailingSlash(platform::toVisiblePosixPath(syncRootPath));
    struct stat st;
    // ENOTCONN is what stat gives on a FUSE mount whose server process is gone. A live mount, a
    // plain folder or a missing one gives something else and is left as it is.
    if (stat(root.c_str(), &st) != 0 && errno == ENOTCONN)
        platform::cloud::clearStaleMount(root);
}

HRESULT CfRegisterSyncRoot(LPCWSTR syncRootPath, const CF_SYNC_REGISTRATION *registration, const CF_SYNC_POLICIES *policies,
                           CF_REGISTER_FLAGS registerFlags)
{
    if (!syncRootPath || !registration || !policies || !registration->ProviderName)
        return E_INVALIDARG;
    // A dead mount makes the folder look missing, so it has to go before the folder is checked
    // below.
    platform::cloud::clearStaleMount(withoutTrailingSlash(platform::toVisiblePosixPath(syncRootPath)));
    const std::string root = withoutTrailingSlash(platform::toPosixPath(syncRootPath));
    struct stat st;
    if (lstat(root.c_str(), &st) != 0)
        return fromErrno(errno);
    if (!S_ISDIR(st.st_mode))
        return fromWin32(ERROR_DIRECTORY);
    const std::string existing = syncRootOf(root);
    // Roots do not nest: with "/a" registered, "/a/b" is refused even with the update flag. "/a"
    // itself may be registered again, but only with that flag.
    if (!existing.empty() && (existing != root || !(registerFlags & CF_REGISTER_FLAG_UPDATE)))
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);

    const std::string text = registrationText(*registration, *policies);
    if (setAttribute(root, syncRootKey, text.data(), text.size()) != 0)
        return fromErrno(errno);
    // The root is a placeholder folder, present in full.
    platform::cloud::PlaceholderState state;
    // The result is ignored on purpose of the two cases: a new root keeps the defaults, while an
    // updated one keeps its pin state.
    platform::cloud::readState(root, &state);
    state.inSync = true;
    state.onDemandPopulation = false;
    if (!platform::cloud::writeState(root, state))
        return fromErrno(errno);
    return S_OK;
}

HRESULT CfUnregisterSyncRoot(LPCWSTR syncRootPath)
{
    if (!syncRootPath)
        return E_INVALIDARG;
    const std::string visibleRoot = withoutTrailingSlash(platform::toVisiblePosixPath(syncRootPath));
    // The connection ends before the registration is looked at, so this happens even when the call
    // then fails because the folder is no sync root.
    platform::cloud::disconnectRoot(visibleRoot);
    const std::string root = withoutTrailingSlash(platform::toPosixPath(syncRootPath));
    if (!isSyncRoot(root))
        return fromWin32(ERROR_NOT_A_CLOUD_SYNC_ROOT);
    // The registration goes first, since it alone makes the folder a root; if that fails, the
    // folder's state stays as well. Placeholders below the root keep their own attributes.
    if (removeAttribute(root, syncRootKey) != 0)
        return fromErrno(errno);
    removeAttribute(root, stateKey);
    return S_OK;
}

// ---- placeholders -------------------------------------------------------------------

HRESULT CfOpenFileWithOplock(LPCWSTR filePath, CF_OPEN_FILE_FLAGS /*flags*/, HANDLE *protectedHandle)
{
    if (!filePath || !protectedHandle)
        return E_INVALIDARG;
    // Access 0 asks for no right to read or write data. Backup semantics is what lets CreateFileW
    // open folders, and the reparse point flag asks for the entry itself. The flags argument has
    // no effect, so an exclusive open is shared like any other.
    const HANDLE handle = CreateFileW(filePath, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        *protectedHandle = INVALID_HANDLE_VALUE;
        return fromWin32(GetLastError());
    }
    *protectedHandle = handle;
    return S_OK;
}

void CfCloseHandle(HANDLE fileHandle)
{
    CloseHandle(fileHandle);
}

HRESULT CfGetPlaceholderInfo(HANDLE fileHandle, CF_PLACEHOLDER_INFO_CLASS infoClass, PVOID infoBuffer, DWORD infoBufferLength,
                             PDWORD returnedLength)
{
    const std::string path = pathOfHandle(fileHandle);
    if (path.empty())
        return E_HANDLE;
    if (infoClass != CF_PLACEHOLDER_INFO_BASIC)
        return fromWin32(ERROR_NOT_SUPPORTED);
    if (!infoBuffer)
        return E_INVALIDARG;
    platform::cloud::PlaceholderState state;
    struct stat st;
    // Checked before the state so that an entry that has vanished reports its own error and not
    // ERROR_NOT_A_CLOUD_FILE.
    if (lstat(path.c_str(), &st) != 0)
        return fromErrno(errno);
    if (!platform::cloud::readState(path, &state))
        return fromWin32(ERROR_NOT_A_CLOUD_FILE);
    std::vector<BYTE> identity;
    if (!readIdentity(path, &identity))
        return fromErrno(errno);
    // Zeroed, so the reported sync root id is 0 when no registered root lies above the entry.
    struct stat rootSt {};
    const std::string root = syncRootOf(path);
    if (!root.empty())
        lstat(root.c_str(), &rootSt);

    // FileIdentity[1] merely marks where the identity begins. The size counts from its offset,
    // because sizeof would add that one byte and any padding.
    const size_t header = offsetof(CF_PLACEHOLDER_BASIC_INFO, FileIdentity);
    std::vector<BYTE> info(header + identity.size(), 0);
    auto *basic = reinterpret_cast<CF_PLACEHOLDER_BASIC_INFO *>(info.data());
    basic->PinState = state.pin;
    basic->InSyncState = state.inSync ? CF_IN_SYNC_STATE_IN_SYNC : CF_IN_SYNC_STATE_NOT_IN_SYNC;
    basic->FileId.QuadPart = LONGLONG(st.st_ino);
    basic->SyncRootFileId.QuadPart = LONGLONG(rootSt.st_ino);
    basic->FileIdentityLength = ULONG(identity.size());
    std::copy(identity.begin(), identity.end(), info.begin() + header);

    // The answer is built whole and then cut to the buffer. With a 10-byte identity and room for
    // the header plus 4 bytes, 4 identity bytes are copied and ERROR_MORE_DATA is returned, while
    // FileIdentityLength still says 10, so the caller can work out the size to ask for.
    const DWORD copied = DWORD(std::min<size_t>(infoBufferLength, info.size()));
    std::memcpy(infoBuffer, info.data(), copied);
    if (returnedLength)
        *returnedLength = copied;
    return copied < info.size() ? fromWin32(ERROR_MORE_DATA) : S_OK;
}

// Records the wish and nothing more: no data is fetched for a pinned file or freed for an unpinned
// one.
HRESULT CfSetPinState(HANDLE fileHandle, CF_PIN_STATE pinState, CF_SET_PIN_FLAGS pinFlags, LPOVERLAPPED /*overlapped*/)
{
    const std::string path = pathOfHandle(fileHandle);
    if (path.empty())
        return E_HANDLE;
    // The cast turns a negative value into a large one, so a single comparison refuses both ends.
    if (unsigned(pinState) > CF_PIN_STATE_INHERIT)
        return E_INVALIDARG;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return fromErrno(errno);
    // With RECURSE_ONLY the entry itself is left alone and need not be a placeholder.
    if (!(pinFlags & CF_SET_PIN_FLAG_RECURSE_ONLY)) {
        platform::cloud::PlaceholderState state;
        if (!platform::cloud::readState(path, &state))
            return fromWin32(ERROR_NOT_A_CLOUD_FILE);
        state.pin = pinState;
        if (!platform::cloud::writeState(path, state))
            return fromErrno(errno);
    }
    // On a file the recurse flags do nothing more. For a folder, a failure below does not take
    // back the pin already written on the folder itself.
    if ((pinFlags & (CF_SET_PIN_FLAG_RECURSE | CF_SET_PIN_FLAG_RECURSE_ONLY)) && S_ISDIR(st.st_mode))
        return setPinBelow(path, pinState, pinFlags & CF_SET_PIN_FLAG_RECURSE_STOP_ON_ERROR);
    return S_OK;
}

HRESULT CfCreatePlaceholders(LPCWSTR baseDirectoryPath, CF_PLACEHOLDER_CREATE_INFO *placeholderArray, DWORD placeholderCount,
                             CF_CREATE_FLAGS createFlags, PDWORD entriesProcessed)
{
    if (entriesProcessed)
        *entriesProcessed = 0;
    if (!baseDirectoryPath || (placeholderCount > 0 && !placeholderArray))
        return E_INVALIDARG;
    const std::string base = withoutTrailingSlash(platform::toPosixPath(baseDirectoryPath));
    const int folderFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderFd < 0)
        return fromErrno(errno);
    // Looked up once, as all entries share the folder. Outside a sync root nothing is created, and
    // each entry tried gets the error as its own result.
    const bool underRoot = !syncRootOf(base).empty();
    HRESULT result = S_OK;
    DWORD processed = 0;
    for (DWORD i = 0; i < placeholderCount; ++i) {
        CF_PLACEHOLDER_CREATE_INFO &entry = placeholderArray[i];
        entry.Result = underRoot ? platform::cloud::createPlaceholder(folderFd, base, entry) : fromWin32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);
        entry.CreateUsn = 0;
        // Counts entries tried, failed ones included. If the second of three fails, the count is 2
        // with STOP_ON_ERROR and the third entry's Result is not written; without the flag it is
        // 3.
        ++processed;
        if (FAILED(entry.Result)) {
            if (SUCCEEDED(result))
                result = entry.Result;
            if (createFlags & CF_CREATE_FLAG_STOP_ON_ERROR)
                break;
        }
    }
    ::close(folderFd);
    if (entriesProcessed)
        *entriesProcessed = processed;
    return result;
}

HRESULT CfConvertToPlaceholder(HANDLE fileHandle, LPCVOID fileIdentity, DWORD fileIdentityLength, CF_CONVERT_FLAGS convertFlags,
                               USN *convertUsn, LPOVERLAPPED /*overlapped*/)
{
    std::string path;
    struct stat st;
    if (const HRESULT opened = entryOf(fileHandle, fileIdentityLength, &path, &st); opened != S_OK)
        return opened;
    const bool isDir = S_ISDIR(st.st_mode);
    if (!isDir && !S_ISREG(st.st_mode))
        return fromWin32(ERROR_CLOUD_FILE_INVALID_REQUEST);
    // Folders have no data to free and files have no children to fill in, so each of these flags
    // fits one kind of entry.
    if ((isDir && (convertFlags & CF_CONVERT_FLAG_DEHYDRATE)) || (!isDir && (convertFlags & CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION)))
        return E_INVALIDARG;
    if (syncRootOf(path).empty())
        return fromWin32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT);

    platform::cloud::PlaceholderState state;
    // Converting an existing placeholder keeps its pin, its dehydrated mark and its saved mode; an
    // ordinary entry starts from the defaults. The in-sync and population fields are then set from
    // the flags, so leaving out MARK_IN_SYNC clears that state.
    platform::cloud::readState(path, &state);
    state.inSync = convertFlags & CF_CONVERT_FLAG_MARK_IN_SYNC;
    state.onDemandPopulation = isDir && (convertFlags & CF_CONVERT_FLAG_ENABLE_ON_DEMAND_POPULATION)
        && !(convertFlags & CF_CONVERT_FLAG_ALWAYS_FULL);
    // A null identity removes a stored one. The state follows the identity, so if the identity
    // cannot be written, an ordinary entry does not become a placeholder.
    if (!writeIdentity(path, fileIdentity, fileIdentityLength) || !platform::cloud::writeState(path, state))
        return fromErrno(errno);
    if (convertUsn)
        *convertUsn = 0;
    if (convertFlags & CF_CONVERT_FLAG_DEHYDRATE)
        return dehydrate(path, state, st.st_size);
    return S_OK;
}

HRESULT CfUpdatePlaceholder(HANDLE fileHandle, const CF_FS_METADATA *fsMetadata, LPCVOID fileIdentity, DWORD fileIdentityLength,
                            const CF_FILE_RANGE *dehydrateRangeArray, DWORD dehydrateRangeCount, CF_UPDATE_FLAGS updateFlags,
                            USN *updateUsn, LPOVERLAPPED /*overlapped*/)
{
    std::string path;
    struct stat st;
    if (const HRESULT opened = entryOf(fileHandle, fileIdentityLength, &path, &st); opened != S_OK)
        return opened;
    platform::cloud::PlaceholderState state;
    if (!platform::cloud::readState(path, &state))
        return fromWin32(ERROR_NOT_A_CLOUD_FILE);
    const bool isDir = S_ISDIR(st.st_mode);
    // Tests the state as stored, before the flags of this call change it. This and the other
    // refusals come ahead of the first write, so a refused update leaves the entry as it was.
    if ((updateFlags & CF_UPDATE_FLAG_VERIFY_IN_SYNC) && !state.inSync)
        return fromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);

    const bool dehydrating = updateFlags & CF_UPDATE_FLAG_DEHYDRATE;
    int64_t size = st.st_size;
    // The new size counts only for a file without data or about to lose it. For a hydrated file
    // the metadata's size is ignored, so its content is not cut or padded. Negative sizes become
    // 0.
    if (fsMetadata && !isDir && (state.dehydrated || dehydrating))
        size = std::max<LONGLONG>(0, fsMetadata->FileSize.QuadPart);
    if (dehydrating) {
        if (isDir || dehydrateRangeCount == 0 || !dehydrateRangeArray)
            return E_INVALIDARG;
        // Only a whole file is dehydrated: some range must cover it from 0.
        const bool whole = std::any_of(dehydrateRangeArray, dehydrateRangeArray + dehydrateRangeCount, [&st](const CF_FILE_RANGE &r) {
            // A negative length means "to the end". For a file of 100 bytes, {0, 100} and {0, -1}
            // qualify, but {0, 50} with {50, 50} does not, because ranges are not joined. The
            // comparison uses the present size, not the new one in the metadata.
            return r.StartingOffset.QuadPart == 0 && (r.Length.QuadPart < 0 || r.Length.QuadPart >= st.st_size);
        });
        if (!whole)
            return fromWin32(ERROR_CLOUD_FILE_NOT_SUPPORTED);
        // Dehydrating a pinned file would undo what the pin asks for, so the pin has to be changed
        // first, in a call of its own.
        if (state.pin == CF_PIN_STATE_PINNED)
            return fromWin32(ERROR_CLOUD_FILE_PINNED);
        // Changes not yet with the provider are never thrown away.
        if (!state.inSync && !(updateFlags & CF_UPDATE_FLAG_MARK_IN_SYNC))
            return fromWin32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
    }

    // Here a null identity means "leave it", unlike in CfConvertToPlaceholder, where it removes
    // the stored one. Removal needs its own flag, which also wins over an identity passed in the
    // same call.
    if (fileIdentity && !writeIdentity(path, fileIdentity, fileIdentityLength))
        return fromErrno(errno);
    if ((updateFlags & CF_UPDATE_FLAG_REMOVE_FILE_IDENTITY) && !writeIdentity(path, nullptr, 0))
        return fromErrno(errno);
    if (updateFlags & CF_UPDATE_FLAG_MARK_IN_SYNC)
        state.inSync = true;
    // Applied after MARK_IN_SYNC, so clearing wins when both flags are given; disabling population
    // below wins over enabling it in the same way.
    if (updateFlags & CF_UPDATE_FLAG_CLEAR_IN_SYNC)
        state.inSync = false;
    if (isDir && (updateFlags & CF_UPDATE_FLAG_ENABLE_ON_DEMAND_POPULATION))
        state.onDemandPopulation = true;
    if (isDir && (updateFlags & CF_UPDATE_FLAG_DISABLE_ON_DEMAND_POPULATION))
        state.onDemandPopulation = false;

    if (dehydrating) {
        // dehydrate writes the state itself, including the flags changed above, and leaves a hole
        // of the new size. So one call can replace an old version with a dehydrated new one.
        const HRESULT hr = dehydrate(path, state, size);
        if (FAILED(hr))
            return hr;
    } else {
        if (state.dehydrated && size != st.st_size && truncate(path.c_str(), off_t(size)) != 0) {
            // A dehydrated file has no write bit; its owner may give it one.
            if (errno != EACCES || chmod(path.c_str(), S_IWUSR) != 0)
                return fromErrno(errno);
            // The write bit exists just for this second attempt. The mode returns to 0 whether or
            // not it worked, and errno is saved first because chmod may change it.
            const bool truncated = truncate(path.c_str(), off_t(size)) == 0;
            const int err = errno;
            chmod(path.c_str(), 0);
            if (!truncated)
                return fromErrno(err);
        }
        if (!platform::cloud::writeState(path, state))
            return fromErrno(errno);
    }
    // The times last: cutting data changes them.
    if (fsMetadata) {
        struct timespec times[2];
        timesFrom(fsMetadata->BasicInfo, times);
        // Two zero times mean there is nothing to set, so the call is skipped and cannot fail the
        // update.
        if ((times[0].tv_nsec != UTIME_OMIT || times[1].tv_nsec != UTIME_OMIT)
            && utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
            return fromErrno(errno);
    } else if (state.dehydrated && size != st.st_size) {
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (updateUsn)
        *updateUsn = 0;
    return S_OK;
}

