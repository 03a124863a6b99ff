// halvik-crashfs: a FUSE file system for crash tests. It keeps its tree in
// memory and records what each flush made durable; on request it "crashes"
// and, when it is unmounted, leaves on disk only what a power cut would have
// left: the tree as of the last flush of the metadata journal (plus, seeded,
// some of the changes after it, in their order), and each file's data as of
// its last fsync (or, seeded, its newer data that the kernel may have written
// back on its own).
//
//   halvik-crashfs IMAGE MOUNTPOINT [--seed N]
//
// IMAGE is a folder: its tree is loaded at start and the tree is written back
// there when the file system is unmounted (the crashed tree after a crash,
// the live one otherwise). Inode numbers survive through IMAGE.ids beside it.
//
// What counts as a flush, as on a journalling file system:
//   fsync/fdatasync of a file   its data, and every metadata change so far
//   fsync of a folder           every metadata change so far
//   syncfs                      everything; a FUSE server never sees syncfs,
//                               so the syncfs shim (LD_PRELOAD) asks for it
//                               with getxattr "user.crashfs.syncfs"
// The test asks through extended attributes of the mount's root as well:
//   getxattr "user.crashfs.crash"    crash now; every later call fails with EIO
//   getxattr "user.crashfs.ops"      the number of changing calls so far
//   setxattr "user.crashfs.crash-after" N   crash at the N-th changing call from now, which
//                                    then fails (EIO) and changes nothing
// After a crash, IMAGE.before receives the tree as it was the moment before,
// for the test to compare with what was kept.
// Seed 0 drops everything not flushed; another seed keeps a random part of it.

#define FUSE_USE_VERSION 31

#include <fuse3/fuse.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

using Id = unsigned long long;
constexpr Id rootId = 1;

enum class Kind { File, Dir, Link };

// What the metadata journal holds of a node: everything but a file's data.
struct Node
{
    Kind kind = Kind::File;
    mode_t mode = 0644;
    timespec mtime {};
    std::string target; // a symbolic link's
    std::map<std::string, Id> entries; // a folder's
    std::map<std::string, std::string> xattrs;
};

using Tree = std::map<Id, Node>;

// One change of the metadata, replayable on any tree.
struct Change
{
    enum What { Make, Remove, Rename, Link, Mode, Times, SetXattr, RemoveXattr } what;
    explicit Change(What w)
        : what(w)
    {
    }
    Id parent = 0, parent2 = 0, id = 0;
    std::string name, name2;
    unsigned flags = 0;
    Node node; // Make: the new node; Mode/Times: the new values
    std::string value;
};

std::optional<Id> lookup(const Tree &tree, const std::string &path)
{
    Id at = rootId;
    size_t pos = 1;
    while (pos < path.size()) {
        const size_t slash = path.find('/', pos);
        const std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        pos = slash == std::string::npos ? path.size() : slash + 1;
        if (part.empty())
            continue;
        const auto node = tree.find(at);
        if (node == tree.end() || node->second.kind != Kind::Dir)
            return {};
        const auto entry = node->second.entries.find(part);
        if (entry == node->second.entries.end())
            return {};
        at = entry->second;
    }
    return at;
}

// Applies a change that was checked on the live tree; a replay on an older
// tree skips what no longer fits.
void applyChange(Tree &tree, const Change &c)
{
    switch (c.what) {
    case Change::Make:
        tree[c.id] = c.node;
        tree[c.parent].entries[c.name] = c.id;
        break;
    case Change::Remove:
        tree[c.parent].entries.erase(c.name);
        break;
    case Change::Link:
        tree[c.parent].entries[c.name] = c.id;
        break;
    case Change::Rename: {
        auto &from = tree[c.parent].entries;
        auto &to = tree[c.parent2].entries;
        const auto moved = from.find(c.name);
        if (moved == from.end())
            break;
        const Id id = moved->second;
        if (c.flags & RENAME_EXCHANGE) {
            const auto other = to.find(c.name2);
            if (other == to.end())
                break;
            moved->second = other->second;
            other->second = id;
            break;
        }
        from.erase(moved);
        to[c.name2] = id;
        break;
    }
    case Change::Mode:
        tree[c.id].mode = c.node.mode;
        break;
    case Change::Times:
        tree[c.id].mtime = c.node.mtime;
        break;
    case Change::SetXattr:
        tree[c.id].xattrs[c.name] = c.value;
        break;
    case Change::RemoveXattr:
        tree[c.id].xattrs.erase(c.name);
        break;
    }
}

struct State
{
    std::string image;
    std::string mountpoint;
    unsigned seed = 0;

    Tree live;
    std::map<Id, std::string> data; // live data of files
    // Status change times, as every change of a node or of a folder's entries sets them (a
    // client tells by them what changed while it looked); not kept through an unmount.
    std::map<Id, timespec> changedAt;
    Id nextId = rootId + 1;

    // The metadata journal: the tree as of its last flush, and the changes since.
    Tree durable;
    std::vector<Change> pending;
    // Each file's data as of its last fsync, or as loaded; files written since
    // are in `written`.
    std::map<Id, std::string> durableData;
    std::set<Id> written;

    unsigned long long ops = 0;
    unsigned long long crashAt = 0; // 0: no crash planned
    bool crashed = false;
    Tree crashedTree;
    std::map<Id, std::string> crashedData;
};

State state;

timespec now()
{
    timespec t {};
    clock_gettime(CLOCK_REALTIME, &t);
    return t;
}

void crash();

void countChange()
{
    ++state.ops;
}

// The planned crash strikes the changing call it was planned at before the call changes
// anything: the call fails with EIO and the tree, live and crashed, holds what it held
// before, as after a power cut that came before the call was made. (A crash after it
// would let the kernel's next request of the same system call fail, ftruncate's look at
// the file for one: the caller is told of a failure that the image may well keep.)
bool crashesHere()
{
    if (state.crashAt == 0 || state.ops + 1 != state.crashAt)
        return false;
    ++state.ops;
    crash();
    return true;
}

void change(const Change &c, bool counted = true)
{
    applyChange(state.live, c);
    const timespec at = now();
    for (const Id id : {c.parent, c.parent2, c.id}) {
        if (id != 0)
            state.changedAt[id] = at;
    }
    state.pending.push_back(c);
    if (counted)
        countChange();
}

void commitMetadata()
{
    state.durable = state.live;
    state.pending.clear();
}

void flushData(Id id)
{
    const auto d = state.data.find(id);
    state.durableData[id] = d == state.data.end() ? std::string() : d->second;
    state.written.erase(id);
}

void syncAll()
{
    commitMetadata();
    for (const Id id : std::set<Id>(state.written))
        flushData(id);
}

// What a power cut leaves: the journal's flushed tree with, seeded, the first
// changes after it, and each file's flushed data or, seeded, its newer data.
void crash()
{
    std::mt19937_64 random(state.seed);
    Tree tree = state.durable;
    size_t kept = 0;
    if (state.seed != 0 && !state.pending.empty())
        kept = size_t(random() % (state.pending.size() + 1));
    for (size_t i = 0; i < kept; ++i)
        applyChange(tree, state.pending[i]);
    std::map<Id, std::string> data;
    for (const auto &[id, node] : tree) {
        if (node.kind != Kind::File)
            continue;
        const auto flushed = state.durableData.find(id);
        std::string content = flushed == state.durableData.end() ? std::string() : flushed->second;
        if (state.written.count(id) && state.seed != 0 && random() % 2 == 0)
            content = state.data[id];
        data[id] = content;
    }
    state.crashedTree = std::move(tree);
    state.crashedData = std::move(data);
    state.crashed = true;
    std::fprintf(stderr, "crashfs: crashed after %llu changes, %zu of %zu unflushed metadata changes kept\n", state.ops, kept,
        state.pending.size());
}

// The image on disk ------------------------------------------------------

std::string idsFile()
{
    return state.image + ".ids";
}

void loadFolder(const std::string &full, const std::string &relative, Id id, const std::map<std::string, Id> &ids)
{
    DIR *dir = opendir(full.c_str());
    if (!dir)
        return;
    while (dirent *e = readdir(dir)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        const std::string path = full + "/" + name;
        const std::string rel = relative + "/" + name;
        struct stat st {};
        if (lstat(path.c_str(), &st) != 0)
            continue;
        const auto known = ids.find(rel);
        const Id child = known != ids.end() ? known->second : state.nextId++;
        if (child >= state.nextId)
            state.nextId = child + 1;
        Node node;
        node.mode = st.st_mode & 07777;
        node.mtime = st.st_mtim;
        char names[65536];
        const ssize_t length = llistxattr(path.c_str(), names, sizeof names);
        for (ssize_t at = 0; length > 0 && at < length; at += ssize_t(std::strlen(names + at)) + 1) {
            char value[65536];
            const ssize_t n = lgetxattr(path.c_str(), names + at, value, sizeof value);
            if (n >= 0)
                node.xattrs[names + at] = std::string(value, size_t(n));
        }
        if (S_ISDIR(st.st_mode)) {
            node.kind = Kind::Dir;
            state.live[child] = node;
            loadFolder(path, rel, child, ids);
        } else if (S_ISLNK(st.st_mode)) {
            node.kind = Kind::Link;
            char target[4096];
            const ssize_t n = readlink(path.c_str(), target, sizeof target);
            node.target = std::string(target, n > 0 ? size_t(n) : 0);
            state.live[child] = node;
        } else {
            std::ifstream in(path, std::ios::binary);
            state.data[child] = std::string(std::istreambuf_iterator<char>(in), {});
            state.live[child] = node;
        }
        state.live[id].entries[name] = child;
    }
    closedir(dir);
}

void load()
{
    std::map<std::string, Id> ids;
    std::ifstream in(idsFile());
    Id id;
    std::string path;
    while (in >> id && std::getline(in >> std::ws, path))
        ids[path] = id;
    Node root;
    root.kind = Kind::Dir;
    root.mode = 0755;
    struct stat st {};
    if (stat(state.image.c_str(), &st) == 0) {
        root.mode = st.st_mode & 07777;
        root.mtime = st.st_mtim;
    }
    state.live[rootId] = root;
    loadFolder(state.image, "", rootId, ids);
    state.durable = state.live;
    state.durableData = state.data;
}

void removeTree(const std::string &path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        if (DIR *dir = opendir(path.c_str())) {
            std::vector<std::string> names;
            while (dirent *e = readdir(dir)) {
                if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, ".."))
                    names.push_back(e->d_name);
            }
            closedir(dir);
            for (const auto &n : names)
                removeTree(path + "/" + n);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void saveFolder(const Tree &tree, const std::map<Id, std::string> &data, Id id, const std::string &full,
    const std::string &relative, std::ofstream &ids)
{
    const Node &folder = tree.at(id);
    for (const auto &[name, child] : folder.entries) {
        const auto found = tree.find(child);
        if (found == tree.end())
            continue;
        const Node &node = found->second;
        const std::string path = full + "/" + name;
        const std::string rel = relative + "/" + name;
        ids << child << ' ' << rel << '\n';
        if (node.kind == Kind::Dir) {
            mkdir(path.c_str(), 0700);
            saveFolder(tree, data, child, path, rel, ids);
        } else if (node.kind == Kind::Link) {
            symlink(node.target.c_str(), path.c_str());
            continue;
        } else {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            const auto d = data.find(child);
            if (d != data.end())
                out.write(d->second.data(), std::streamsize(d->second.size()));
        }
        for (const auto &[key, value] : node.xattrs)
            lsetxattr(path.c_str(), key.c_str(), value.data(), value.size(), 0);
        chmod(path.c_str(), node.mode);
        const timespec times[2] = {node.mtime, node.mtime};
        utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
}

void save()
{
    if (state.crashed) {
        const std::string before = state.image + ".before";
        removeTree(before);
        mkdir(before.c_str(), 0700);
        std::ofstream ignored("/dev/null");
        saveFolder(state.live, state.data, rootId, before, "", ignored);
    }
    const Tree &tree = state.crashed ? state.crashedTree : state.live;
    const auto &data = state.crashed ? state.crashedData : state.data;
    removeTree(state.image);
    mkdir(state.image.c_str(), 0700);
    std::ofstream ids(idsFile(), std::ios::trunc);
    saveFolder(tree, data, rootId, state.image, "", ids);
    chmod(state.image.c_str(), tree.at(rootId).mode);
    const timespec times[2] = {tree.at(rootId).mtime, tree.at(rootId).mtime};
    utimensat(AT_FDCWD, state.image.c_str(), times, 0);
}

// FUSE calls --------------------------------------------------------------

std::pair<std::string, std::string> split(const char *path)
{
    const std::string p = path;
    const size_t slash = p.find_last_of('/');
    return {slash == 0 ? std::string("/") : p.substr(0, slash), p.substr(slash + 1)};
}

Node *nodeAt(const char *path, Id *id = nullptr)
{
    if (!path)
        return nullptr;
    const auto found = lookup(state.live, path);
    if (!found)
        return nullptr;
    if (id)
        *id = *found;
    return &state.live[*found];
}

#define REFUSE_AFTER_CRASH() \
    do { \
        if (state.crashed) \
            return -EIO; \
    } while (0)

int opGetattr(const char *path, struct stat *st, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    Id id = 0;
    const Node *node = path ? nodeAt(path, &id) : nullptr;
    if (!path && fi && fi->fh) {
        id = fi->fh;
        node = &state.live[id];
    }
    if (!node)
        return -ENOENT;
    *st = {};
    st->st_ino = id;
    st->st_mode = node->mode | (node->kind == Kind::Dir ? S_IFDIR : node->kind == Kind::Link ? S_IFLNK : S_IFREG);
    // Without a path the file was unlinked while open.
    st->st_nlink = path ? 1 : 0;
    st->st_uid = getuid();
    st->st_gid = getgid();
    st->st_size = node->kind == Kind::File ? off_t(state.data[id].size()) : node->kind == Kind::Link ? off_t(node->target.size()) : 4096;
    st->st_blksize = 4096;
    st->st_blocks = (st->st_size + 511) / 512;
    st->st_mtim = node->mtime;
    const auto changed = state.changedAt.find(id);
    st->st_ctim = changed != state.changedAt.end() ? changed->second : node->mtime;
    st->st_atim = node->mtime;
    return 0;
}

int opOpendir(const char *path, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    Id id;
    const Node *node = nodeAt(path, &id);
    if (!node)
        return -ENOENT;
    if (node->kind != Kind::Dir)
        return -ENOTDIR;
    fi->fh = id;
    return 0;
}

int opReaddir(const char *, void *buffer, fuse_fill_dir_t fill, off_t, fuse_file_info *fi, fuse_readdir_flags)
{
    REFUSE_AFTER_CRASH();
    const auto found = state.live.find(fi->fh);
    if (found == state.live.end())
        return -ENOENT;
    const Node *node = &found->second;
    if (node->kind != Kind::Dir)
        return -ENOTDIR;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const auto &[name, id] : node->entries)
        fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags(0));
    return 0;
}

int make(const char *path, Kind kind, mode_t mode, const std::string &target = {})
{
    REFUSE_AFTER_CRASH();
    const auto [parentPath, name] = split(path);
    Id parent;
    Node *folder = nodeAt(parentPath.c_str(), &parent);
    if (!folder || folder->kind != Kind::Dir)
        return -ENOENT;
    if (folder->entries.count(name))
        return -EEXIST;
    Change c {Change::Make};
    c.parent = parent;
    c.name = name;
    c.id = state.nextId++;
    c.node.kind = kind;
    c.node.mode = mode & 07777;
    c.node.mtime = now();
    c.node.target = target;
    if (crashesHere())
        return -EIO;
    change(c);
    if (kind == Kind::File)
        state.data[c.id].clear();
    return 0;
}

int opMkdir(const char *path, mode_t mode)
{
    return make(path, Kind::Dir, mode);
}

int opCreate(const char *path, mode_t mode, fuse_file_info *)
{
    return make(path, Kind::File, mode);
}

int opMknod(const char *path, mode_t mode, dev_t)
{
    return S_ISREG(mode) ? make(path, Kind::File, mode) : -EPERM;
}

int opSymlink(const char *target, const char *path)
{
    return make(path, Kind::Link, 0777, target);
}

int opReadlink(const char *path, char *buffer, size_t size)
{
    REFUSE_AFTER_CRASH();
    const Node *node = nodeAt(path);
    if (!node || node->kind != Kind::Link)
        return -EINVAL;
    std::snprintf(buffer, size, "%s", node->target.c_str());
    return 0;
}

int removeEntry(const char *path, bool folder)
{
    REFUSE_AFTER_CRASH();
    const auto [parentPath, name] = split(path);
    Id parent;
    Node *node = nodeAt(path);
    if (!node || !nodeAt(parentPath.c_str(), &parent))
        return -ENOENT;
    if (folder && node->kind != Kind::Dir)
        return -ENOTDIR;
    if (!folder && node->kind == Kind::Dir)
        return -EISDIR;
    if (folder && !node->entries.empty())
        return -ENOTEMPTY;
    Change c {Change::Remove};
    c.parent = parent;
    c.name = name;
    if (crashesHere())
        return -EIO;
    change(c);
    return 0;
}

int opUnlink(const char *path)
{
    return removeEntry(path, false);
}

int opRmdir(const char *path)
{
    return removeEntry(path, true);
}

int opRename(const char *from, const char *to, unsigned int flags)
{
    REFUSE_AFTER_CRASH();
    if (flags & ~(RENAME_NOREPLACE | RENAME_EXCHANGE))
        return -EINVAL;
    const auto [fromParentPath, fromName] = split(from);
    const auto [toParentPath, toName] = split(to);
    Id fromParent, toParent, moved;
    Node *node = nodeAt(from, &moved);
    if (!node || !nodeAt(fromParentPath.c_str(), &fromParent))
        return -ENOENT;
    Node *toFolder = nodeAt(toParentPath.c_str(), &toParent);
    if (!toFolder || toFolder->kind != Kind::Dir)
        return -ENOENT;
    // A folder cannot move into itself.
    if (node->kind == Kind::Dir && (std::string(to) + "/").rfind(std::string(from) + "/", 0) == 0)
        return -EINVAL;
    Id existing = 0;
    Node *target = nodeAt(to, &existing);
    if (flags & RENAME_EXCHANGE) {
        if (!target)
            return -ENOENT;
    } else if (target) {
        if (existing == moved)
            return 0;
        if (flags & RENAME_NOREPLACE)
            return -EEXIST;
        if (target->kind == Kind::Dir && node->kind != Kind::Dir)
            return -EISDIR;
        if (target->kind != Kind::Dir && node->kind == Kind::Dir)
            return -ENOTDIR;
        if (target->kind == Kind::Dir && !target->entries.empty())
            return -ENOTEMPTY;
    }
    Change c {Change::Rename};
    c.parent = fromParent;
    c.name = fromName;
    c.parent2 = toParent;
    c.name2 = toName;
    c.flags = flags;
    if (crashesHere())
        return -EIO;
    change(c);
    return 0;
}

int opLink(const char *from, const char *to)
{
    REFUSE_AFTER_CRASH();
    Id id;
    const Node *node = nodeAt(from, &id);
    if (!node)
        return -ENOENT;
    if (node->kind == Kind::Dir)
        return -EPERM;
    const auto [parentPath, name] = split(to);
    Id parent;
    Node *folder = nodeAt(parentPath.c_str(), &parent);
    if (!folder)
        return -ENOENT;
    if (folder->entries.count(name))
        return -EEXIST;
    Change c {Change::Link};
    c.parent = parent;
    c.name = name;
    c.id = id;
    if (crashesHere())
        return -EIO;
    change(c);
    return 0;
}

Id fileOf(const char *path, fuse_file_info *fi);

int opChmod(const char *path, mode_t mode, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    const Id id = fileOf(path, fi);
    if (!id)
        return -ENOENT;
    Change c {Change::Mode};
    c.id = id;
    c.node.mode = mode & 07777;
    if (crashesHere())
        return -EIO;
    change(c);
    return 0;
}

int opChown(const char *path, uid_t, gid_t, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    return fileOf(path, fi) ? 0 : -ENOENT;
}

int opUtimens(const char *path, const timespec times[2], fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    const Id id = fileOf(path, fi);
    if (!id)
        return -ENOENT;
    const Node *node = &state.live[id];
    Change c {Change::Times};
    c.id = id;
    c.node.mtime = times[1].tv_nsec == UTIME_NOW ? now() : times[1].tv_nsec == UTIME_OMIT ? node->mtime : times[1];
    if (crashesHere())
        return -EIO;
    change(c);
    return 0;
}

Id fileOf(const char *path, fuse_file_info *fi)
{
    if (fi && fi->fh)
        return fi->fh;
    Id id = 0;
    if (path)
        nodeAt(path, &id);
    return id;
}

void touchData(Id id)
{
    state.written.insert(id);
    // The time that goes with the data's change is not counted apart.
    Change c {Change::Times};
    c.id = id;
    c.node.mtime = now();
    change(c, false);
    countChange();
}

int opTruncate(const char *path, off_t size, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    const Id id = fileOf(path, fi);
    if (!id || state.live[id].kind != Kind::File)
        return id ? -EISDIR : -ENOENT;
    if (crashesHere())
        return -EIO;
    state.data[id].resize(size_t(size));
    touchData(id);
    return 0;
}

int opOpen(const char *path, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    Id id;
    const Node *node = nodeAt(path, &id);
    if (!node)
        return -ENOENT;
    fi->fh = id;
    // The kernel leaves an open's truncation to the file system (atomic O_TRUNC, on by
    // default): without it a shorter content written over a file kept the old one's tail.
    if ((fi->flags & O_TRUNC) && node->kind == Kind::File && !state.data[id].empty()) {
        if (crashesHere())
            return -EIO;
        state.data[id].clear();
        touchData(id);
    }
    return 0;
}

int opCreateOpen(const char *path, mode_t mode, fuse_file_info *fi)
{
    const int result = opCreate(path, mode, fi);
    return result != 0 ? result : opOpen(path, fi);
}

int opRead(const char *path, char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    const Id id = fileOf(path, fi);
    const std::string &d = state.data[id];
    if (size_t(offset) >= d.size())
        return 0;
    const size_t n = std::min(size, d.size() - size_t(offset));
    std::memcpy(buffer, d.data() + offset, n);
    return int(n);
}

int opWrite(const char *path, const char *buffer, size_t size, off_t offset, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    const Id id = fileOf(path, fi);
    if (crashesHere())
        return -EIO;
    std::string &d = state.data[id];
    if (d.size() < size_t(offset) + size)
        d.resize(size_t(offset) + size);
    std::memcpy(d.data() + offset, buffer, size);
    touchData(id);
    return int(size);
}

int opFallocate(const char *path, int mode, off_t offset, off_t length, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    if (mode != 0)
        return -EOPNOTSUPP;
    const Id id = fileOf(path, fi);
    std::string &d = state.data[id];
    if (d.size() < size_t(offset + length)) {
        if (crashesHere())
            return -EIO;
        d.resize(size_t(offset + length));
        touchData(id);
    }
    return 0;
}

int opFsync(const char *path, int, fuse_file_info *fi)
{
    REFUSE_AFTER_CRASH();
    commitMetadata();
    flushData(fileOf(path, fi));
    return 0;
}

int opFsyncdir(const char *, int, fuse_file_info *)
{
    REFUSE_AFTER_CRASH();
    commitMetadata();
    return 0;
}

int opStatfs(const char *, struct statvfs *st)
{
    *st = {};
    st->f_bsize = st->f_frsize = 4096;
    st->f_blocks = st->f_bfree = st->f_bavail = 1ULL << 24;
    st->f_files = st->f_ffree = 1ULL << 20;
    st->f_namemax = 255;
    return 0;
}

int control(const std::string &name, char *value, size_t size)
{
    std::string answer = "ok";
    if (name == "user.crashfs.syncfs") {
        syncAll();
    } else if (name == "user.crashfs.crash") {
        crash();
    } else {
        answer = std::to_string(state.ops);
    }
    if (size == 0)
        return int(answer.size());
    if (size < answer.size())
        return -ERANGE;
    std::memcpy(value, answer.data(), answer.size());
    return int(answer.size());
}

int opGetxattr(const char *path, const char *name, char *value, size_t size)
{
    if (std::strncmp(name, "user.crashfs.", 13) == 0)
        return state.crashed ? -EIO : control(name, value, size);
    REFUSE_AFTER_CRASH();
    const Node *node = nodeAt(path);
    if (!node)
        return -ENOENT;
    const auto x = node->xattrs.find(name);
    if (x == node->xattrs.end())
        return -ENODATA;
    if (size == 0)
        return int(x->second.size());
    if (size < x->second.size())
        return -ERANGE;
    std::memcpy(value, x->second.data(), x->second.size());
    return int(x->second.size());
}

int opSetxattr(const char *path, const char *name, const char *value, size_t size, int flags)
{
    REFUSE_AFTER_CRASH();
    if (std::strcmp(name, "user.crashfs.crash-after") == 0) {
        const unsigned long long after = std::strtoull(std::string(value, size).c_str(), nullptr, 10);
        state.crashAt = after == 0 ? 0 : state.ops + after;
        return 0;
    }
    Id id;
    const Node *node = nodeAt(path, &id);
    if (!node)
        return -ENOENT;
    const bool exists = node->xattrs.count(name) > 0;
    if ((flags & XATTR_CREATE) && exists)
        return -EEXIST;
    if ((flags & XATTR_REPLACE) && !exists)
        return -ENODATA;
    Change c {Change::SetXattr};
    c.id = id;
    c.name = name;
    c.value.assign(value, size);
    if (crashesHere())
        return -EIO;
    change(c);
    return 0;
}

int opListxattr(const char *path, char *list, size_t size)
{
    REFUSE_AFTER_CRASH();
    const Node *node = nodeAt(path);
    if (!node)
        return -ENOENT;
    std::string names;
    for (const auto &[key, value] : node->xattrs)
        names += key + '\0';
    if (size == 0)
        return int(names.size());
    if (size < names.size())
        return -ERANGE;
    std::memcpy(list, names.data(), names.size());
    return int(names.size());
}

int opRemovexattr(const char *path, const char *name)
{
    REFUSE_AFTER_CRASH();
    Id id;
    const Node *node = nodeAt(path, &id);
    if (!node)
        return -ENOENT;
    if (!node->xattrs.count(name))
        return -ENODATA;
    Change c {Change::RemoveXattr};
    c.id = id;
    c.name = name;
    if (crashesHere())
        return -EIO;
    change(c);
    return 0;
}

void *opInit(fuse_conn_info *, fuse_config *config)
{
    config->use_ino = 1;
    // Nothing cached in the kernel: every call reaches the tree that crashes.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // An unlinked file still open goes at once (no hidden file left in the
    // tree), and its calls come by handle, without a path.
    config->hard_remove = 1;
    config->nullpath_ok = 1;
    return nullptr;
}

void opDestroy(void *)
{
    save();
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: halvik-crashfs IMAGE MOUNTPOINT [--seed N]\n");
        return 2;
    }
    state.image = argv[1];
    state.mountpoint = argv[2];
    if (argc >= 5 && std::strcmp(argv[3], "--seed") == 0)
        state.seed = unsigned(std::strtoul(argv[4], nullptr, 10));
    char *real = realpath(state.image.c_str(), nullptr);
    if (!real) {
        std::fprintf(stderr, "halvik-crashfs: no folder %s\n", argv[1]);
        return 2;
    }
    state.image = real;
    std::free(real);
    load();

    static fuse_operations ops {};
    ops.getattr = opGetattr;
    ops.readlink = opReadlink;
    ops.mknod = opMknod;
    ops.mkdir = opMkdir;
    ops.unlink = opUnlink;
    ops.rmdir = opRmdir;
    ops.symlink = opSymlink;
    ops.rename = opRename;
    ops.link = opLink;
    ops.chmod = opChmod;
    ops.chown = opChown;
    ops.truncate = opTruncate;
    ops.open = opOpen;
    ops.read = opRead;
    ops.write = opWrite;
    ops.statfs = opStatfs;
    ops.fsync = opFsync;
    ops.setxattr = opSetxattr;
    ops.getxattr = opGetxattr;
    ops.listxattr = opListxattr;
    ops.removexattr = opRemovexattr;
    ops.opendir = opOpendir;
    ops.readdir = opReaddir;
    ops.fsyncdir = opFsyncdir;
    ops.init = opInit;
    ops.destroy = opDestroy;
    ops.create = opCreateOpen;
    ops.utimens = opUtimens;
    ops.fallocate = opFallocate;

    // Foreground, one thread: the calls come in one order, the order the crash keeps.
    std::vector<const char *> args = {argv[0], "-f", "-s", "-o", "fsname=halvik-crashfs", state.mountpoint.c_str()};
    return fuse_main(int(args.size()), const_cast<char **>(args.data()), &ops, nullptr);
}
