// The Cloud Files API, system side: a connected sync root is mounted over
// itself with FUSE (the low-level API), so that programs reach its entries
// through this process. Everything passes through to the folder beneath,
// opened before the mount; a read of a dehydrated file raises FETCH_DATA and
// waits for the provider's data, and listing a folder that was never
// populated raises FETCH_PLACEHOLDERS. A waiting request holds no FUSE
// worker: it is answered late, when the request ends.
#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "platform/cfapi.h"
#include "platform/cloudfiles_p.h"
#include "platform/fileapi.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

const char mountType[] = "halvik-cloud-files";

std::string fdPath(int fd)
{
    return "/proc/self/fd/" + std::to_string(fd);
}

// The process of a thread id (FUSE tells the thread that asked).
pid_t processOf(pid_t thread)
{
    std::ifstream status("/proc/" + std::to_string(thread) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Tgid:", 0) == 0)
            return pid_t(std::stol(line.substr(5)));
    }
    return thread;
}

std::u16string applicationOf(pid_t process)
{
    char target[PATH_MAX];
    const ssize_t n = readlink(("/proc/" + std::to_string(process) + "/exe").c_str(), target, sizeof(target) - 1);
    if (n <= 0)
        return {};
    target[n] = 0;
    return QString::fromLocal8Bit(target).toStdU16String();
}

// Whether a regular file's bits say it may be dehydrated (it has none but,
// while its data arrives, the owner's write bit).
bool mayBeDehydrated(const struct stat &st)
{
    const mode_t bits = st.st_mode & 07777;
    return S_ISREG(st.st_mode) && (bits == 0 || bits == S_IWUSR);
}

struct MountInfoEntry
{
    std::string mountPoint;
    std::string type;
    std::string device; // major:minor
};

std::string unescapeMountField(const std::string &field)
{
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            out.push_back(char(std::stoi(field.substr(i + 1, 3), nullptr, 8)));
            i += 3;
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

std::vector<MountInfoEntry> mountInfo()
{
    std::vector<MountInfoEntry> entries;
    std::ifstream file("/proc/self/mountinfo");
    std::string line;
    while (std::getline(file, line)) {
        // id parent major:minor root mountpoint options [optional...] - type source superoptions
        std::vector<std::string> fields;
        size_t start = 0;
        while (start <= line.size()) {
            const size_t space = line.find(' ', start);
            fields.push_back(line.substr(start, space == std::string::npos ? std::string::npos : space - start));
            if (space == std::string::npos)
                break;
            start = space + 1;
        }
        size_t dash = 0;
        while (dash < fields.size() && fields[dash] != "-")
            ++dash;
        if (fields.size() < 5 || dash + 1 >= fields.size())
            continue;
        entries.push_back({unescapeMountField(fields[4]), fields[dash + 1], fields[2]});
    }
    return entries;
}

// The control file that aborts the connection of this process's mount on root
// (the connections are named by the mount's device); empty when there is none.
std::string abortFileOf(const std::string &root)
{
    std::string device;
    for (const auto &entry : mountInfo()) {
        if (entry.mountPoint == root && entry.type == std::string("fuse.") + mountType)
            device = entry.device; // the last one is on top
    }
    if (device.compare(0, 2, "0:") != 0)
        return {};
    return "/sys/fs/fuse/connections/" + device.substr(2) + "/abort";
}

// Takes a mount away from the name space at once, even one nothing answers on any more.
void unmountLazily(const std::string &path)
{
    if (geteuid() == 0)
        umount2(path.c_str(), MNT_DETACH);
    else
        QProcess::execute(QStringLiteral("fusermount3"), {QStringLiteral("-u"), QStringLiteral("-z"), QString::fromStdString(path)});
}

}

namespace platform::cloud {

struct Inode
{
    int fd = -1; // O_PATH to the entry beneath
    dev_t dev = 0;
    ino_t ino = 0;
    uint64_t lookups = 0;
    CF_TRANSFER_KEY fetch = 0; // data being fetched
    CF_TRANSFER_KEY population = 0; // entries being fetched
};

// An open file: its descriptor beneath, or none yet while it is dehydrated.
struct OpenFile
{
    int fd = -1;
    int flags = 0;
    bool changed = false;
};

struct OpenFolder
{
    DIR *dir = nullptr;
    off_t offset = 0;
    struct dirent *entry = nullptr;
};

// A request of a program that waits for the provider.
struct Waiter
{
    enum Kind { Read, Write, OpenFolder };
    Kind kind = Read;
    fuse_req_t req = nullptr;
    Inode *inode = nullptr;
    OpenFile *file = nullptr;
    size_t size = 0;
    off_t offset = 0;
    std::string data;
    fuse_file_info fi {};
    CF_TRANSFER_KEY key = 0;
    pid_t process = 0;
};

struct Mount : std::enable_shared_from_this<Mount>
{
    std::string root;
    int rootFd = -1;
    LONGLONG connectionKey = 0;
    pid_t provider = 0;
    CF_CONNECT_FLAGS flags = 0;
    fuse_session *session = nullptr;
    std::thread loop;
    pid_t watch = 0; // aborts the connection when the loop's thread dies

    std::mutex mutex; // inodes, waiters
    Inode rootInode;
    std::map<std::pair<dev_t, ino_t>, Inode *> inodes;
    std::map<uint64_t, Waiter> waiters;
    std::set<uint64_t> interruptedEarly;
    uint64_t nextWaiter = 1;
    bool closing = false;

    Inode *inodeOf(fuse_ino_t ino) { return ino == FUSE_ROOT_ID ? &rootInode : reinterpret_cast<Inode *>(ino); }
    fuse_ino_t idOf(Inode *inode) { return inode == &rootInode ? FUSE_ROOT_ID : reinterpret_cast<fuse_ino_t>(inode); }
    std::string pathOf(Inode *inode) { return fdPath(inode->fd); }

    // The path programs see, for the provider's requests.
    std::string visiblePath(Inode *inode)
    {
        char target[PATH_MAX];
        const ssize_t n = readlink(pathOf(inode).c_str(), target, sizeof(target) - 1);
        if (n <= 0)
            return root;
        target[n] = 0;
        return target;
    }

    bool blocksProcess(pid_t process) const { return (flags & CF_CONNECT_FLAG_BLOCK_SELF_IMPLICIT_HYDRATION) && process == provider; }
};

}

namespace {

using platform::cloud::Inode;
using platform::cloud::Mount;
using platform::cloud::OpenFile;
using platform::cloud::OpenFolder;
using platform::cloud::Waiter;

Mount &mountOf(fuse_req_t req)
{
    return *static_cast<Mount *>(fuse_req_userdata(req));
}

// The preferred I/O size programs see for a file: each read they make of a
// placeholder opened before its data came is a round trip to this process,
// and stdio and cmp read st_blksize bytes at a time (4 KiB beneath): a 16 MiB
// file took 4,096 of them.
constexpr blksize_t preferredIoSize = 128 * 1024;

// Programs see a dehydrated file with the bits it gets back.
void adjust(const std::string &path, struct stat *st)
{
    if (S_ISREG(st->st_mode))
        st->st_blksize = preferredIoSize;
    platform::cloud::PlaceholderState state;
    if (mayBeDehydrated(*st) && platform::cloud::readState(path, &state) && state.dehydrated)
        st->st_mode = (st->st_mode & S_IFMT) | state.savedMode;
}

bool isDehydrated(const std::string &path)
{
    struct stat st;
    platform::cloud::PlaceholderState state;
    return stat(path.c_str(), &st) == 0 && mayBeDehydrated(st) && platform::cloud::readState(path, &state) && state.dehydrated;
}

void replyEntry(fuse_req_t req, Inode *parent, const char *name, fuse_file_info *created = nullptr)
{
    Mount &m = mountOf(req);
    fuse_entry_param e {};
    const int fd = openat(parent->fd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    const auto fail = [req, created](int err) {
        if (created) {
            auto *file = reinterpret_cast<OpenFile *>(created->fh);
            close(file->fd);
            delete file;
        }
        fuse_reply_err(req, err);
    };
    if (fd < 0)
        return fail(errno);
    if (fstatat(fd, "", &e.attr, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        const int err = errno;
        close(fd);
        return fail(err);
    }
    Inode *inode = nullptr;
    {
        std::lock_guard lock(m.mutex);
        auto it = m.inodes.find({e.attr.st_dev, e.attr.st_ino});
        if (it != m.inodes.end()) {
            inode = it->second;
            close(fd);
        } else {
            inode = new Inode;
            inode->fd = fd;
            inode->dev = e.attr.st_dev;
            inode->ino = e.attr.st_ino;
            m.inodes[{inode->dev, inode->ino}] = inode;
        }
        ++inode->lookups;
    }
    adjust(m.pathOf(inode), &e.attr);
    e.ino = m.idOf(inode);
    e.attr_timeout = 0;
    e.entry_timeout = 0;
    if (created)
        fuse_reply_create(req, &e, created);
    else
        fuse_reply_entry(req, &e);
}

void forgetOne(Mount &m, fuse_ino_t ino, uint64_t count)
{
    std::lock_guard lock(m.mutex);
    Inode *inode = m.inodeOf(ino);
    if (inode == &m.rootInode)
        return;
    inode->lookups -= std::min(inode->lookups, count);
    if (inode->lookups == 0) {
        m.inodes.erase({inode->dev, inode->ino});
        close(inode->fd);
        delete inode;
    }
}

// ---- answers of waiting requests ----

void serveRead(Mount &m, Waiter &w)
{
    if (w.file->fd < 0)
        w.file->fd = ::open(m.pathOf(w.inode).c_str(), (w.file->flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW)) | O_CLOEXEC);
    if (w.file->fd < 0) {
        fuse_reply_err(w.req, errno);
        return;
    }
    std::vector<char> buffer(w.size);
    const ssize_t n = pread(w.file->fd, buffer.data(), w.size, w.offset);
    if (n < 0)
        fuse_reply_err(w.req, errno);
    else
        fuse_reply_buf(w.req, buffer.data(), size_t(n));
}

void serveWrite(Mount &m, Waiter &w)
{
    if (w.file->fd < 0)
        w.file->fd = ::open(m.pathOf(w.inode).c_str(), (w.file->flags & ~(O_CREAT | O_EXCL | O_TRUNC | O_NOFOLLOW)) | O_CLOEXEC);
    if (w.file->fd < 0) {
        fuse_reply_err(w.req, errno);
        return;
    }
    const ssize_t n = pwrite(w.file->fd, w.data.data(), w.data.size(), w.offset);
    if (n < 0) {
        fuse_reply_err(w.req, errno);
        return;
    }
    if (!w.file->changed) {
        w.file->changed = true;
        platform::cloud::markChanged(m.pathOf(w.inode));
    }
    fuse_reply_write(w.req, size_t(n));
}

void serveOpenFolder(Mount &m, Waiter &w, bool populated)
{
    if (!populated) {
        // The listing failed: the folder stays to be populated, the program learns it.
        fuse_reply_err(w.req, EIO);
        return;
    }
    const int fd = openat(w.inode->fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *dir = fd >= 0 ? fdopendir(fd) : nullptr;
    if (!dir) {
        const int err = errno;
        if (fd >= 0)
            close(fd);
        fuse_reply_err(w.req, err);
        return;
    }
    (void)m;
    auto *folder = new OpenFolder;
    folder->dir = dir;
    w.fi.fh = reinterpret_cast<uint64_t>(folder);
    if (fuse_reply_open(w.req, &w.fi) == -ENOENT) {
        closedir(dir);
        delete folder;
    }
}

// A request of the provider ended: the programs that waited for it go on.
void requestEnded(const std::weak_ptr<Mount> &weak, CF_TRANSFER_KEY key, platform::cloud::Outcome outcome)
{
    const auto m = weak.lock();
    if (!m)
        return;
    std::vector<Waiter> ready;
    {
        std::lock_guard lock(m->mutex);
        for (auto it = m->waiters.begin(); it != m->waiters.end();) {
            if (it->second.key == key) {
                ready.push_back(it->second);
                it = m->waiters.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &w : ready) {
            if (w.inode->fetch == key)
                w.inode->fetch = 0;
            if (w.inode->population == key)
                w.inode->population = 0;
        }
    }
    const bool ok = outcome == platform::cloud::Outcome::Completed;
    for (auto &w : ready) {
        if (w.kind == Waiter::OpenFolder)
            serveOpenFolder(*m, w, ok);
        else if (!ok)
            fuse_reply_err(w.req, outcome == platform::cloud::Outcome::Cancelled ? EINTR : EIO);
        else if (w.kind == Waiter::Read)
            serveRead(*m, w);
        else
            serveWrite(*m, w);
    }
}

// The program gave up waiting (it was interrupted or killed).
void interrupted(fuse_req_t req, void *data)
{
    Mount &m = mountOf(req);
    const uint64_t id = reinterpret_cast<uint64_t>(data);
    CF_TRANSFER_KEY key = 0;
    pid_t process = 0;
    bool last = false;
    {
        std::lock_guard lock(m.mutex);
        auto it = m.waiters.find(id);
        if (it == m.waiters.end()) {
            // Not waiting yet (the waiter looks here first), or answered already.
            m.interruptedEarly.insert(id);
            return;
        }
        key = it->second.key;
        process = it->second.process;
        m.waiters.erase(it);
        last = std::none_of(m.waiters.begin(), m.waiters.end(), [key](const auto &entry) { return entry.second.key == key; });
    }
    fuse_reply_err(req, EINTR);
    // A data fetch nobody waits for is cancelled; a population goes on.
    if (last && platform::cloud::recordOf(key).outcome == platform::cloud::Outcome::Pending) {
        const auto connection = platform::cloud::connectionByKey(m.connectionKey);
        bool isFetch = false;
        {
            std::lock_guard lock(m.mutex);
            for (auto &[k, inode] : m.inodes)
                isFetch = isFetch || inode->fetch == key;
        }
        if (isFetch)
            platform::cloud::cancelRequest(key, DWORD(process));
    }
}

// Makes req wait for the provider: joins the request in flight for the
// inode, or raises a new one. False when no provider serves it.
bool waitForProvider(Mount &m, Waiter w, CF_CALLBACK_TYPE type)
{
    const auto connection = platform::cloud::connectionByKey(m.connectionKey);
    if (!connection)
        return false;
    uint64_t id = 0;
    {
        std::lock_guard lock(m.mutex);
        if (m.closing)
            return false;
        id = m.nextWaiter++;
    }
    // In place before anything can answer the request; an interruption that
    // came earlier is called at once and finds no waiter yet.
    fuse_req_interrupt_func(w.req, interrupted, reinterpret_cast<void *>(id));
    const std::weak_ptr<Mount> weak = m.shared_from_this();
    std::lock_guard lock(m.mutex);
    if (m.interruptedEarly.erase(id)) {
        fuse_reply_err(w.req, EINTR);
        return true;
    }
    CF_TRANSFER_KEY &inFlight = type == CF_CALLBACK_TYPE_FETCH_DATA ? w.inode->fetch : w.inode->population;
    if (!inFlight || platform::cloud::recordOf(inFlight).outcome != platform::cloud::Outcome::Pending) {
        // One request per file or folder at a time.
        platform::cloud::RequestArgs args;
        args.type = type;
        args.path = m.visiblePath(w.inode);
        args.offset = w.offset;
        args.length = int64_t(w.size);
        args.processId = DWORD(w.process);
        args.applicationId = applicationOf(w.process);
        inFlight = platform::cloud::raiseRequest(connection, args, [weak](CF_TRANSFER_KEY key, platform::cloud::Outcome outcome) {
            requestEnded(weak, key, outcome);
        });
        if (!inFlight)
            return false;
    }
    w.key = inFlight;
    m.waiters[id] = w;
    return true;
}

// ---- the operations ----

void opLookup(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    replyEntry(req, mountOf(req).inodeOf(parent), name);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup)
{
    forgetOne(mountOf(req), ino, nlookup);
    fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data *forgets)
{
    for (size_t i = 0; i < count; ++i)
        forgetOne(mountOf(req), forgets[i].ino, forgets[i].nlookup);
    fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info *)
{
    Mount &m = mountOf(req);
    Inode *inode = m.inodeOf(ino);
    struct stat st;
    if (fstatat(inode->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    adjust(m.pathOf(inode), &st);
    fuse_reply_attr(req, &st, 0);
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat *attr, int valid, fuse_file_info *fi)
{
    Mount &m = mountOf(req);
    Inode *inode = m.inodeOf(ino);
    const std::string path = m.pathOf(inode);
    struct stat st;
    if (fstatat(inode->fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
        fuse_reply_err(req, errno);
        return;
    }
    platform::cloud::PlaceholderState state;
    const bool dehydrated = mayBeDehydrated(st) && platform::cloud::readState(path, &state) && state.dehydrated;
    auto fail = [req](int err) { fuse_reply_err(req, err); };

    if (valid & FUSE_SET_ATTR_MODE) {
        if (dehydrated) {
            // The bits come back with the data.
            state.savedMode = attr->st_mode & 07777;
            if (!platform::cloud::writeState(path, state))
                return fail(errno);
        } else if (!S_ISLNK(st.st_mode) && chmod(path.c_str(), attr->st_mode & 07777) != 0) {
            return fail(errno);
        }
    }
    if (valid & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) {
        const uid_t uid = (valid & FUSE_SET_ATTR_UID) ? attr->st_uid : uid_t(-1);
        const gid_t gid = (valid & FUSE_SET_ATTR_GID) ? attr->st_gid : gid_t(-1);
        if (fchownat(inode->fd, "", uid, gid, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0)
            return fail(errno);
    }
    if (valid & FUSE_SET_ATTR_SIZE) {
        if (dehydrated) {
            // Cut to nothing, the file is the program's own; any other size needs the data.
            if (attr->st_size != 0)
                return fail(EBUSY);
            if (chmod(path.c_str(), S_IWUSR) != 0 || truncate(path.c_str(), 0) != 0 || chmod(path.c_str(), state.savedMode) != 0)
                return fail(errno);
            state.dehydrated = false;
            state.inSync = false;
            platform::cloud::writeState(path, state);
        } else {
            auto *file = fi ? reinterpret_cast<OpenFile *>(fi->fh) : nullptr;
            const int result = (file && file->fd >= 0) ? ftruncate(file->fd, attr->st_size) : truncate(path.c_str(), attr->st_size);
            if (result != 0)
                return fail(errno);
            platform::cloud::markChanged(path);
        }
    }
    if (valid & (FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME)) {
        struct timespec times[2];
        times[0].tv_nsec = UTIME_OMIT;
        times[1].tv_nsec = UTIME_OMIT;
        if (valid & FUSE_SET_ATTR_ATIME_NOW)
            times[0].tv_nsec = UTIME_NOW;
        else if (valid & FUSE_SET_ATTR_ATIME)
            times[0] = attr->st_atim;
        if (valid & FUSE_SET_ATTR_MTIME_NOW)
            times[1].tv_nsec = UTIME_NOW;
        else if (valid & FUSE_SET_ATTR_MTIME)
            times[1] = attr->st_mtim;
        const int result = S_ISLNK(st.st_mode) ? utimensat(inode->fd, "", times, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW)
                                               : utimensat(AT_FDCWD, path.c_str(), times, 0);
        if (result != 0)
            return fail(errno);
    }
    opGetattr(req, ino, fi);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino)
{
    char target[PATH_MAX + 1];
    const ssize_t n = readlinkat(mountOf(req).inodeOf(ino)->fd, "", target, PATH_MAX);
    if (n < 0) {
        fuse_reply_err(req, errno);
        return;
    }
    target[n] = 0;
    fuse_reply_readlink(req, target);
}

void opMknod(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, dev_t rdev)
{
    Inode *folder = mountOf(req).inodeOf(parent);
    if (mknodat(folder->fd, name, mode, rdev) != 0)
        return (void)fuse_reply_err(req, errno);
    replyEntry(req, folder, name);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode)
{
    Inode *folder = mountOf(req).inodeOf(parent);
    if (mkdirat(folder->fd, name, mode) != 0)
        return (void)fuse_reply_err(req, errno);
    replyEntry(req, folder, name);
}

void opSymlink(fuse_req_t req, const char *link, fuse_ino_t parent, const char *name)
{
    Inode *folder = mountOf(req).inodeOf(parent);
    if (symlinkat(link, folder->fd, name) != 0)
        return (void)fuse_reply_err(req, errno);
    replyEntry(req, folder, name);
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char *newname)
{
    Mount &m = mountOf(req);
    Inode *folder = m.inodeOf(newparent);
    if (linkat(AT_FDCWD, m.pathOf(m.inodeOf(ino)).c_str(), folder->fd, newname, AT_SYMLINK_FOLLOW) != 0)
        return (void)fuse_reply_err(req, errno);
    replyEntry(req, folder, newname);
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    fuse_reply_err(req, unlinkat(mountOf(req).inodeOf(parent)->fd, name, 0) == 0 ? 0 : errno);
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char *name)
{
    fuse_reply_err(req, unlinkat(mountOf(req).inodeOf(parent)->fd, name, AT_REMOVEDIR) == 0 ? 0 : errno);
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char *name, fuse_ino_t newparent, const char *newname, unsigned int flags)
{
    Mount &m = mountOf(req);
    const int result = renameat2(m.inodeOf(parent)->fd, name, m.inodeOf(newparent)->fd, newname, flags);
    fuse_reply_err(req, result == 0 ? 0 : errno);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Mount &m = mountOf(req);
    Inode *inode = m.inodeOf(ino);
    const std::string path = m.pathOf(inode);
    auto *file = new OpenFile;
    file->flags = fi->flags;
    const bool writes = (fi->flags & O_ACCMODE) != O_RDONLY;
    platform::cloud::PlaceholderState state;
    struct stat st;
    const bool dehydrated = stat(path.c_str(), &st) == 0 && mayBeDehydrated(st) && platform::cloud::readState(path, &state) && state.dehydrated;
    if (dehydrated && writes && (fi->flags & O_TRUNC)) {
        // Written anew: no data of the provider is needed.
        if (chmod(path.c_str(), S_IWUSR) != 0 || truncate(path.c_str(), 0) != 0 || chmod(path.c_str(), state.savedMode) != 0) {
            delete file;
            return (void)fuse_reply_err(req, errno);
        }
        state.dehydrated = false;
        state.inSync = false;
        platform::cloud::writeState(path, state);
    } else if (dehydrated) {
        // Opened before the data is here: the descriptor comes with it.
        // Reads go straight to this side, each the program's own request,
        // so that a program that gives up cancels what it waited for.
        fi->fh = reinterpret_cast<uint64_t>(file);
        fi->keep_cache = 0;
        fi->direct_io = 1;
        fuse_reply_open(req, fi);
        return;
    }
    file->fd = ::open(path.c_str(), (fi->flags & ~(O_NOFOLLOW | O_CREAT | O_EXCL)) | O_CLOEXEC);
    if (file->fd < 0) {
        const int err = errno;
        delete file;
        return (void)fuse_reply_err(req, err);
    }
    if (writes && (fi->flags & O_TRUNC)) {
        file->changed = true;
        platform::cloud::markChanged(path);
    }
    fi->fh = reinterpret_cast<uint64_t>(file);
    fi->keep_cache = 0;
    if (fuse_reply_open(req, fi) == -ENOENT) {
        close(file->fd);
        delete file;
    }
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char *name, mode_t mode, fuse_file_info *fi)
{
    Mount &m = mountOf(req);
    Inode *folder = m.inodeOf(parent);
    auto *file = new OpenFile;
    file->flags = fi->flags;
    file->fd = openat(folder->fd, name, (fi->flags | O_CREAT) & ~O_NOFOLLOW, mode);
    if (file->fd < 0) {
        const int err = errno;
        delete file;
        return (void)fuse_reply_err(req, err);
    }
    fi->fh = reinterpret_cast<uint64_t>(file);
    replyEntry(req, folder, name, fi);
}

// Waits for the data of a dehydrated file, unless the program is the
// provider itself (it would wait for itself) or nothing serves the request.
void waitForData(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi, Waiter w)
{
    Mount &m = mountOf(req);
    w.req = req;
    w.inode = m.inodeOf(ino);
    w.file = reinterpret_cast<OpenFile *>(fi->fh);
    w.process = processOf(fuse_req_ctx(req)->pid);
    if (m.blocksProcess(w.process) || !waitForProvider(m, w, CF_CALLBACK_TYPE_FETCH_DATA))
        fuse_reply_err(req, EIO);
}

void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info *fi)
{
    Mount &m = mountOf(req);
    auto *file = reinterpret_cast<OpenFile *>(fi->fh);
    Waiter w;
    w.kind = Waiter::Read;
    w.size = size;
    w.offset = offset;
    if (file->fd < 0) {
        Inode *inode = m.inodeOf(ino);
        struct stat st;
        if (fstatat(inode->fd, "", &st, AT_EMPTY_PATH) == 0 && offset >= st.st_size)
            return (void)fuse_reply_buf(req, nullptr, 0);
        if (isDehydrated(m.pathOf(inode)))
            return waitForData(req, ino, fi, w);
        w.req = req;
        w.inode = inode;
        w.file = file;
        return serveRead(m, w);
    }
    std::vector<char> buffer(size);
    const ssize_t n = pread(file->fd, buffer.data(), size, offset);
    if (n < 0)
        fuse_reply_err(req, errno);
    else
        fuse_reply_buf(req, buffer.data(), size_t(n));
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char *data, size_t size, off_t offset, fuse_file_info *fi)
{
    Mount &m = mountOf(req);
    auto *file = reinterpret_cast<OpenFile *>(fi->fh);
    Waiter w;
    w.kind = Waiter::Write;
    w.data.assign(data, size);
    w.offset = offset;
    w.req = req;
    w.inode = m.inodeOf(ino);
    w.file = file;
    // Written into the middle of what is not here yet: the data comes first.
    if (file->fd < 0 && isDehydrated(m.pathOf(w.inode)))
        return waitForData(req, ino, fi, w);
    serveWrite(m, w);
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    auto *file = reinterpret_cast<OpenFile *>(fi->fh);
    if (file->fd >= 0)
        close(file->fd);
    delete file;
    fuse_reply_err(req, 0);
}

void opFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info *fi)
{
    auto *file = reinterpret_cast<OpenFile *>(fi->fh);
    const int result = file->fd < 0 ? 0 : (datasync ? fdatasync(file->fd) : fsync(file->fd));
    fuse_reply_err(req, result == 0 ? 0 : errno);
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info *fi)
{
    Mount &m = mountOf(req);
    Inode *inode = m.inodeOf(ino);
    Waiter w;
    w.kind = Waiter::OpenFolder;
    w.req = req;
    w.inode = inode;
    w.fi = *fi;
    w.process = processOf(fuse_req_ctx(req)->pid);
    platform::cloud::PlaceholderState state;
    // A folder never listed gets its entries from the provider first; the
    // provider's own listings see what is there.
    if (!m.blocksProcess(w.process) && platform::cloud::readState(m.pathOf(inode), &state) && state.onDemandPopulation
        && waitForProvider(m, w, CF_CALLBACK_TYPE_FETCH_PLACEHOLDERS))
        return;
    serveOpenFolder(m, w, true);
}

void opReaddir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info *fi)
{
    auto *folder = reinterpret_cast<OpenFolder *>(fi->fh);
    if (offset != folder->offset) {
        seekdir(folder->dir, offset);
        folder->entry = nullptr;
        folder->offset = offset;
    }
    std::vector<char> buffer(size);
    size_t used = 0;
    for (;;) {
        if (!folder->entry) {
            errno = 0;
            folder->entry = readdir(folder->dir);
            if (!folder->entry) {
                if (errno != 0 && used == 0)
                    return (void)fuse_reply_err(req, errno);
                break;
            }
        }
        struct stat st {};
        st.st_ino = folder->entry->d_ino;
        st.st_mode = mode_t(folder->entry->d_type) << 12;
        const off_t next = telldir(folder->dir);
        const size_t entrySize = fuse_add_direntry(req, buffer.data() + used, size - used, folder->entry->d_name, &st, next);
        if (entrySize > size - used)
            break;
        used += entrySize;
        folder->entry = nullptr;
        folder->offset = next;
    }
    fuse_reply_buf(req, buffer.data(), used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info *fi)
{
    auto *folder = reinterpret_cast<OpenFolder *>(fi->fh);
    closedir(folder->dir);
    delete folder;
    fuse_reply_err(req, 0);
}

void opStatfs(fuse_req_t req, fuse_ino_t ino)
{
    struct statvfs st;
    if (fstatvfs(mountOf(req).inodeOf(ino)->fd, &st) != 0)
        return (void)fuse_reply_err(req, errno);
    fuse_reply_statfs(req, &st);
}

void opSetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, const char *value, size_t size, int flags)
{
    Mount &m = mountOf(req);
    fuse_reply_err(req, setxattr(m.pathOf(m.inodeOf(ino)).c_str(), name, value, size, flags) == 0 ? 0 : errno);
}

void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char *name, size_t size)
{
    Mount &m = mountOf(req);
    std::vector<char> value(size);
    const ssize_t n = getxattr(m.pathOf(m.inodeOf(ino)).c_str(), name, size ? value.data() : nullptr, size);
    if (n < 0)
        fuse_reply_err(req, errno);
    else if (size == 0)
        fuse_reply_xattr(req, size_t(n));
    else
        fuse_reply_buf(req, value.data(), size_t(n));
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size)
{
    Mount &m = mountOf(req);
    std::vector<char> names(size);
    const ssize_t n = listxattr(m.pathOf(m.inodeOf(ino)).c_str(), size ? names.data() : nullptr, size);
    if (n < 0)
        fuse_reply_err(req, errno);
    else if (size == 0)
        fuse_reply_xattr(req, size_t(n));
    else
        fuse_reply_buf(req, names.data(), size_t(n));
}

void opRemovexattr(fuse_req_t req, fuse_ino_t ino, const char *name)
{
    Mount &m = mountOf(req);
    fuse_reply_err(req, removexattr(m.pathOf(m.inodeOf(ino)).c_str(), name) == 0 ? 0 : errno);
}

const fuse_lowlevel_ops &operations()
{
    static const fuse_lowlevel_ops ops = [] {
        fuse_lowlevel_ops o {};
        o.lookup = opLookup;
        o.forget = opForget;
        o.forget_multi = opForgetMulti;
        o.getattr = opGetattr;
        o.setattr = opSetattr;
        o.readlink = opReadlink;
        o.mknod = opMknod;
        o.mkdir = opMkdir;
        o.symlink = opSymlink;
        o.link = opLink;
        o.unlink = opUnlink;
        o.rmdir = opRmdir;
        o.rename = opRename;
        o.open = opOpen;
        o.create = opCreate;
        o.read = opRead;
        o.write = opWrite;
        // No flush: the first close answered "not implemented" tells the kernel to send no
        // more. A program killed while it holds files open on its own mount (its journal)
        // closes them as it exits, and each flush would wait for an answer from the very
        // process that is exiting: it hung for ever, its mount with it.
        o.release = opRelease;
        o.fsync = opFsync;
        o.opendir = opOpendir;
        o.readdir = opReaddir;
        o.releasedir = opReleasedir;
        o.statfs = opStatfs;
        o.setxattr = opSetxattr;
        o.getxattr = opGetxattr;
        o.listxattr = opListxattr;
        o.removexattr = opRemovexattr;
        return o;
    }();
    return ops;
}

fuse_session *newSession(void *userdata)
{
    const std::string options = std::string("-ofsname=") + mountType + ",subtype=" + mountType;
    const char *argv[] = {"halvik", options.c_str()};
    fuse_args args = FUSE_ARGS_INIT(2, const_cast<char **>(argv));
    fuse_session *session = fuse_session_new(&args, &operations(), sizeof(fuse_lowlevel_ops), userdata);
    fuse_opt_free_args(&args);
    return session;
}

// The roots this process mounted, for the paths its own calls take.
std::shared_mutex mountedMutex;
std::vector<std::pair<std::string, int>> &mounted()
{
    static std::vector<std::pair<std::string, int>> m;
    return m;
}
std::atomic<int> mountedCount {0};

}

namespace platform {

std::string beneathSyncRootMount(std::string path)
{
    // Taken by value: the path of every file-system call passes through here,
    // and one that stays as it is is handed back without a copy.
    if (mountedCount.load(std::memory_order_relaxed) == 0)
        return path;
    std::shared_lock lock(mountedMutex);
    for (const auto &[root, fd] : mounted()) {
        if (path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/'))
            return fdPath(fd) + "/." + path.substr(root.size());
    }
    return path;
}

bool cloudFilesServeReads()
{
    const QByteArray forced = qgetenv("HALVIK_CLOUD_FILES_SERVE_READS");
    if (!forced.isEmpty())
        return forced == "1";
    return cloud::canMount();
}

}

namespace platform::cloud {

pid_t trialFolderOwner(const std::string &name)
{
    if (name.compare(0, std::strlen(trialFolderPrefix), trialFolderPrefix) != 0)
        return 0;
    const size_t digits = std::strlen(trialFolderPrefix);
    const size_t dash = name.find('-', digits);
    // The process id, then QTemporaryDir's six characters.
    if (dash == std::string::npos || dash == digits || dash > digits + 9 || name.size() != dash + 7)
        return 0;
    pid_t pid = 0;
    for (size_t i = digits; i < dash; ++i) {
        if (name[i] < '0' || name[i] > '9')
            return 0;
        pid = pid * 10 + (name[i] - '0');
    }
    return pid;
}

void removeOrphanedTrialFolders(const std::string &dir)
{
    DIR *listing = opendir(dir.c_str());
    if (!listing)
        return;
    std::vector<std::string> orphans;
    while (const dirent *entry = readdir(listing)) {
        const pid_t owner = trialFolderOwner(entry->d_name);
        // Only a process that is gone: a live one (or one not ours to signal) may be mid-trial.
        if (owner > 0 && owner != getpid() && ::kill(owner, 0) != 0 && errno == ESRCH)
            orphans.push_back(dir + '/' + entry->d_name);
    }
    closedir(listing);
    for (const std::string &path : orphans) {
        // Killed between mount and unmount: the dead mount goes first. rmdir alone never
        // takes a folder that holds anything.
        if (::rmdir(path.c_str()) != 0 && errno == EBUSY) {
            unmountLazily(path);
            ::rmdir(path.c_str());
        }
    }
}

bool canMount()
{
    static const bool usable = [] {
        const int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fd < 0)
            return false;
        close(fd);
        // A process killed during its trial left its folder behind.
        const QString temp = QDir::tempPath();
        removeOrphanedTrialFolders(QFile::encodeName(temp).toStdString());
        // A trial mount says more than the device alone.
        QTemporaryDir dir(QStringLiteral("%1/%2%3-XXXXXX").arg(temp, QLatin1String(trialFolderPrefix)).arg(getpid()));
        fuse_lowlevel_ops none {};
        const char *argv[] = {"halvik"};
        fuse_args args = FUSE_ARGS_INIT(1, const_cast<char **>(argv));
        fuse_session *session = fuse_session_new(&args, &none, sizeof(none), nullptr);
        if (!session)
            return false;
        const bool mounted = dir.isValid() && fuse_session_mount(session, QFile::encodeName(dir.path()).constData()) == 0;
        if (mounted)
            fuse_session_unmount(session);
        fuse_session_destroy(session);
        return mounted;
    }();
    return usable;
}

bool mountWanted()
{
    return qgetenv("HALVIK_CLOUD_FILES_MOUNT") != "0" && canMount();
}

int storageFdOf(const Mount &mount)
{
    return mount.rootFd;
}

std::shared_ptr<Mount> mountSyncRoot(const std::string &root, const std::shared_ptr<const Connection> &connection, int *error)
{
    auto mount = std::make_shared<Mount>();
    mount->root = root;
    mount->connectionKey = connection->key;
    mount->provider = connection->providerProcess;
    mount->flags = connection->flags;
    // Opened before the mount: the entries stay reachable beneath it.
    mount->rootFd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (mount->rootFd < 0) {
        *error = errno;
        return nullptr;
    }
    mount->rootInode.fd = mount->rootFd;
    mount->rootInode.lookups = 1;
    mount->session = newSession(mount.get());
    if (!mount->session || fuse_session_mount(mount->session, root.c_str()) != 0) {
        *error = EIO;
        if (mount->session)
            fuse_session_destroy(mount->session);
        close(mount->rootFd);
        return nullptr;
    }
    {
        std::unique_lock lock(mountedMutex);
        mounted().emplace_back(root, mount->rootFd);
        ++mountedCount;
    }
    // The thread of the loop makes no call on the mount, so it never waits on
    // it: it dies with the process, and its death is what the watch awaits.
    std::promise<pid_t> watched;
    mount->loop = std::thread([session = mount->session, abortFile = abortFileOf(root), &watched] {
        watched.set_value(abortFile.empty() ? 0 : watchMountConnection(abortFile));
        fuse_loop_config *config = fuse_loop_cfg_create();
        fuse_loop_cfg_set_max_threads(config, 64);
        fuse_loop_cfg_set_idle_threads(config, 8);
        fuse_session_loop_mt(session, config);
        fuse_loop_cfg_destroy(config);
    });
    mount->watch = watched.get_future().get();
    return mount;
}

void unmountSyncRoot(const std::shared_ptr<Mount> &mount)
{
    // Ended here, the loop's end is no death.
    endMountWatch(mount->watch);
    mount->watch = 0;
    std::vector<Waiter> waiting;
    {
        std::lock_guard lock(mount->mutex);
        mount->closing = true;
        for (auto &[id, w] : mount->waiters)
            waiting.push_back(w);
        mount->waiters.clear();
    }
    for (auto &w : waiting)
        fuse_reply_err(w.req, EIO);
    {
        std::unique_lock lock(mountedMutex);
        auto &list = mounted();
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto &entry) { return entry.second == mount->rootFd; }), list.end());
        --mountedCount;
    }
    // The loop only sees the exit when a request wakes one of its workers.
    // The unmount below is lazy: while files on the mount stay open (a
    // journal opened through it, a watch) the kernel keeps the connection
    // and sends nothing more, so the join would wait forever. A statfs of
    // the mount's root always reaches the daemon: the worker that reads it
    // sees the exit and ends the loop, leaving the request unanswered. Its
    // caller waits on a thread of its own until the closed connection
    // fails it; later accesses through the old files fail too.
    const int wakeFd = ::open(mount->root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    fuse_session_exit(mount->session);
    if (wakeFd >= 0) {
        std::thread([wakeFd] {
            struct statfs ignored {};
            ::fstatfs(wakeFd, &ignored);
            ::close(wakeFd);
        }).detach();
    }
    fuse_session_unmount(mount->session);
    if (mount->loop.joinable())
        mount->loop.join();
    fuse_session_destroy(mount->session);
    mount->session = nullptr;
    {
        std::lock_guard lock(mount->mutex);
        for (auto &[key, inode] : mount->inodes) {
            close(inode->fd);
            delete inode;
        }
        mount->inodes.clear();
    }
    close(mount->rootFd);
}

void clearStaleMount(const std::string &root)
{
    {
        std::shared_lock lock(mountedMutex);
        for (const auto &[mountedRoot, fd] : mounted()) {
            if (mountedRoot == root)
                return; // ours, alive
        }
    }
    const std::string type = std::string("fuse.") + mountType;
    for (const auto &entry : mountInfo()) {
        if (entry.mountPoint != root || entry.type != type)
            continue;
        // Left by a process that ended without unmounting: nothing answers there.
        unmountLazily(root);
    }
}

bool isOnSyncRootMount(const std::string &path)
{
    const std::string type = std::string("fuse.") + mountType;
    size_t best = 0;
    bool ours = false;
    for (const auto &entry : mountInfo()) {
        const std::string &point = entry.mountPoint;
        const bool covers = path == point || (path.compare(0, point.size(), point) == 0 && (point == "/" || path[point.size()] == '/'));
        if (covers && point.size() >= best) {
            best = point.size();
            ours = entry.type == type;
        }
    }
    return ours;
}

}
