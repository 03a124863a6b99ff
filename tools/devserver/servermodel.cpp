/*
 * Keeps a tree of files and folders for each user, held wholly in memory or mirrored in a data
 * folder on disk. addUser makes a tree and, with a data folder, fills it from the disk, so it
 * comes before any other call for that user. A change cleans the path, checks it, alters the disk
 * and then the tree; propagateChange then renews ETags and folder sizes up to the root,
 * persistMeta stores ids and ETags, and notify tells the listener. A tree's map owns its nodes,
 * while the parent and child links are plain pointers into it.
 */
#include "devserver/servermodel.h"

#include <openssl/evp.h>

#include <QtCore/QCryptographicHash>
#include <QtCore/QDateTime>
#include <QtCore/QTimeZone>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtCore/QSaveFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcDevModel, "brimvale.devserver.model", QtInfoMsg)

namespace DevServer {

namespace {
    // Extended attribute that carries a node's id, ETag and checksum. Linux lets ordinary
    // processes set attributes on their own files in the "user." namespace.
    const char metaAttribute[] = "user.devserver.meta";

    // Returns two hex digits for each random byte, so 4 bytes give 8 characters. The count has to
    // be a multiple of 4, because the buffer is filled in whole 32-bit words and a remainder would
    // stay uninitialized.
    QByteArray randomToken(int bytes)
    {
        QByteArray raw(bytes, Qt::Uninitialized);
        QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(raw.data()), bytes / 4);
        return raw.toHex();
    }

    // "a/b/c" gives "a/b", and a top-level name such as "c" gives the empty string, which is the
    // key of the root node.
    QString parentOf(const QString &path)
    {
        const int slash = path.lastIndexOf(QLatin1Char('/'));
        return slash < 0 ? QString() : path.left(slash);
    }

    QString nameOf(const QString &path)
    {
        // Without a slash lastIndexOf returns -1, so the cut starts at 0 and the whole path is the
        // name.
        return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    }
}

// Letters set on the node replace the defaults for its kind. A folder with no letters of its own
// but with a share type yields "SRGDNVCK"; an "S" that is already there is not doubled.
QString Node::effectivePermissions() const
{
    QString letters = permissions;
    if (letters.isEmpty()) {
        letters = isDir ? QStringLiteral("RGDNVCK") : QStringLiteral("RGDNVW");
    }
    if (!shareTypes.isEmpty() && !letters.contains(QLatin1Char('S'))) {
        letters.prepend(QLatin1Char('S'));
    }
    return letters;
}

// The instance id ends in four random hex digits, so file ids differ between runs in that suffix
// even when the numeric part was restored from the disk.
ServerModel::ServerModel(const QString &dataFolder)
    : _dataFolder(dataFolder)
    , _instanceId("hzdevsrv" + randomToken(4).left(4))
    , _etagPrefix(randomToken(8))
{
    if (!_dataFolder.isEmpty()) {
        // Bodies of uploads cut short in an earlier run are dropped.
        QDir(spoolFolder()).removeRecursively();
        QDir().mkpath(spoolFolder());
    }
}

ServerModel::~ServerModel() = default;

// Pads the number to eight digits and appends the instance id: 42 becomes "00000042" followed by
// that id. Longer numbers are not cut.
QString ServerModel::formatFileId(qint64 id) const
{
    return QStringLiteral("%1").arg(id, 8, 10, QLatin1Char('0')) + QString::fromLatin1(_instanceId);
}

// The random prefix belongs to this run and the counter to this call, so a new ETag does not
// repeat one that an earlier run left in the extended attributes.
QByteArray ServerModel::newEtag()
{
    return _etagPrefix + QByteArray::number(++_etagCounter, 16);
}

// The result has no slash at either end and is empty for the root, which is the form the node map
// uses as its key. "/a//b/./../c/" becomes "a/c", and "../../x" becomes "x".
QString ServerModel::cleanPath(const QString &path)
{
    // Collapses separators and refuses to climb above the root: ".." at the
    // top stays inside, so a path can never leave the user's tree.
    QStringList out;
    for (const QString &segment : path.split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (segment == QLatin1String(".")) {
            continue;
        }
        if (segment == QLatin1String("..")) {
            if (!out.isEmpty()) {
                out.removeLast();
            }
            continue;
        }
        out.append(segment);
    }
    return out.join(QLatin1Char('/'));
}

ServerModel::Tree *ServerModel::tree(const QString &user) const
{
    const auto it = _trees.find(user);
    return it == _trees.end() ? nullptr : it->second.get();
}

// Calling it again for a known user changes the password, and the display name if one is given,
// but leaves the files and app passwords alone.
void ServerModel::addUser(const QString &name, const QString &password, const QString &displayName)
{
    if (auto *t = tree(name)) {
        t->user.password = password;
        if (!displayName.isEmpty()) {
            t->user.displayName = displayName;
        }
        return;
    }
    auto t = std::make_unique<Tree>();
    t->user.name = name;
    t->user.password = password;
    t->user.displayName = displayName.isEmpty() ? name : displayName;
    auto root = std::make_unique<Node>();
    root->isDir = true;
    root->etag = newEtag();
    root->fileId = newFileId();
    root->mtime = QDateTime::currentSecsSinceEpoch();
    // The root is stored under the empty path. It has to be there before loadFromDisk, which looks
    // it up and hangs the top-level items on it.
    t->nodes.emplace(QString(), std::move(root));
    Tree *raw = t.get();
    // The tree joins the map before it is loaded, because loadFromDisk finds parents through
    // node(), which looks the user up in that map.
    _trees.emplace(name, std::move(t));
    if (!_dataFolder.isEmpty()) {
        QDir().mkpath(diskPath(name, QString()));
        // Half-written uploads of an earlier run are dropped.
        QDir(_dataFolder + QLatin1Char('/') + name + QStringLiteral("/tmp")).removeRecursively();
        QDir().mkpath(_dataFolder + QLatin1Char('/') + name + QStringLiteral("/tmp"));
        loadFromDisk(raw);
    }
}

bool ServerModel::hasUser(const QString &name) const
{
    return tree(name) != nullptr;
}

// Points at the live record inside the tree, or is null for an unknown user. App password hashes
// changed through it reach the disk with the next saveAppPasswords.
User *ServerModel::user(const QString &name)
{
    auto *t = tree(name);
    return t ? &t->user : nullptr;
}

// The plain secret, 48 hex characters from 24 random bytes, exists in the return value alone; the
// user record keeps its SHA-256 hash. An unknown user gets an empty string.
QString ServerModel::createAppPassword(const QString &name)
{
    auto *t = tree(name);
    if (!t) {
        return QString();
    }
    const QString secret = QString::fromLatin1(randomToken(24));
    t->user.appPasswordHashes.append(QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex());
    saveAppPasswords(t);
    return secret;
}

void ServerModel::addAppPassword(const QString &name, const QString &appPassword)
{
    if (auto *t = tree(name)) {
        t->user.appPasswordHashes.append(QCryptographicHash::hash(appPassword.toUtf8(), QCryptographicHash::Sha256).toHex());
        saveAppPasswords(t);
    }
}

// Hashes the password once and looks through the users for that hash. An empty password matches
// nobody, even if its hash had been added to a user.
QString ServerModel::userOfAppPassword(const QString &appPassword) const
{
    const QByteArray hash = QCryptographicHash::hash(appPassword.toUtf8(), QCryptographicHash::Sha256).toHex();
    for (const auto &entry : _trees) {
        if (!appPassword.isEmpty() && entry.second->user.appPasswordHashes.contains(hash)) {
            return entry.first;
        }
    }
    return QString();
}

// Drops each stored copy of the hash, since the same password may have been added twice. The file
// is rewritten only when something was removed.
bool ServerModel::removeAppPassword(const QString &name, const QString &appPassword)
{
    auto *t = tree(name);
    if (!t || t->user.appPasswordHashes.removeAll(QCryptographicHash::hash(appPassword.toUtf8(), QCryptographicHash::Sha256).toHex()) == 0) {
        return false;
    }
    saveAppPasswords(t);
    return true;
}

// Accepts the account password or any app password of the user. An empty secret fails first, so an
// account with an empty password cannot be logged into through this check.
bool ServerModel::checkCredentials(const QString &name, const QString &secret) const
{
    const auto *t = tree(name);
    if (!t || secret.isEmpty()) {
        return false;
    }
    return t->user.password == secret
        || t->user.appPasswordHashes.contains(QCryptographicHash::hash(secret.toUtf8(), QCryptographicHash::Sha256).toHex());
}

void ServerModel::setQuota(const QString &name, qint64 quota)
{
    if (auto *t = tree(name)) {
        t->user.quota = quota;
    }
}

// The root's size is the running total of the files below it, kept up to date by propagateChange,
// so nothing is summed here.
qint64 ServerModel::usedBytes(const QString &name) const
{
    const auto *t = tree(name);
    return t ? t->nodes.at(QString())->size : 0;
}

// Returns -3 when the user is unknown or has a negative quota, meaning no limit. That is not a
// byte count, so callers test the quota before they compare against it, as storeFile does. A user
// over quota gets 0.
qint64 ServerModel::freeBytes(const QString &name) const
{
    const auto *t = tree(name);
    if (!t || t->user.quota < 0) {
        return -3;
    }
    return qMax<qint64>(0, t->user.quota - usedBytes(name));
}

// Expects a path that went through cleanPath, as the lookup is by exact key. The empty path finds
// the root.
Node *ServerModel::node(const QString &user, const QString &path) const
{
    const auto *t = tree(user);
    if (!t) {
        return nullptr;
    }
    const auto it = t->nodes.find(path);
    return it == t->nodes.end() ? nullptr : it->second.get();
}

// User "u1" with path "docs/a.txt" gives "<data folder>/u1/files/docs/a.txt". The path is appended
// as it stands, so it must have come from cleanPath or from a node to stay inside the user's
// folder.
QString ServerModel::diskPath(const QString &user, const QString &path) const
{
    QString p = _dataFolder + QLatin1Char('/') + user + QStringLiteral("/files");
    if (!path.isEmpty()) {
        p += QLatin1Char('/') + path;
    }
    return p;
}

// A negative length means up to the end of the file. Folders, null nodes and files that cannot be
// opened all give an empty array.
QByteArray ServerModel::readFile(const QString &user, const Node *n, qint64 offset, qint64 length) const
{
    if (!n || n->isDir) {
        return QByteArray();
    }
    if (length < 0) {
        length = n->size - offset;
    }
    if (_dataFolder.isEmpty()) {
        // Both values are clamped to the data: with 10 bytes held, offset 8 and length 5 give the
        // last 2 bytes, and offset 12 becomes 10 with nothing left to read.
        offset = qBound<qint64>(0, offset, n->data.size());
        return sharedPart(n->data, offset, qBound<qint64>(0, length, n->data.size() - offset));
    }
    QFile f(diskPath(user, n->path));
    if (!f.open(QIODevice::ReadOnly) || !f.seek(offset)) {
        qCWarning(lcDevModel) << "cannot read" << f.fileName() << f.errorString();
        return QByteArray();
    }
    return f.read(length);
}

// Null in memory mode, where readFile is the way to the bytes. The open file goes on reading the
// old content after an upload replaces it, because uploads rename a new file over the path instead
// of writing into it.
std::shared_ptr<QFile> ServerModel::openFile(const QString &user, const Node *n) const
{
    if (_dataFolder.isEmpty() || !n || n->isDir) {
        return nullptr;
    }
    auto f = std::make_shared<QFile>(diskPath(user, n->path));
    if (!f->open(QIODevice::ReadOnly)) {
        qCWarning(lcDevModel) << "cannot read" << f->fileName() << f->errorString();
        return nullptr;
    }
    return f;
}

// Returns a view into the same allocation instead of a copy; a later write to either array
// detaches it. A part that stops short of the end is not followed by a terminating zero, so use it
// with its size and not as a C string.
QByteArray sharedPart(const QByteArray &bytes, qint64 offset, qint64 length)
{
    if (offset == 0 && length == bytes.size()) {
        return bytes;
    }
    QByteArray::DataPointer part(const_cast<QByteArray &>(bytes).data_ptr().d_ptr(), const_cast<char *>(bytes.constData()) + offset, length);
    // The pointer built above does not count itself as an owner. Without this the part's
    // destructor would drop a reference it never took and free the memory under the original.
    part.ref();
    return QByteArray(std::move(part));
}

// The path must be free, since the map would not take a second node under the same key. The node
// starts with a fresh id and ETag and no size; the caller fills it in and then calls
// propagateChange.
Node *ServerModel::insertNode(Tree *t, Node *parent, const QString &name, bool isDir)
{
    auto n = std::make_unique<Node>();
    n->name = name;
    n->path = parent->path.isEmpty() ? name : parent->path + QLatin1Char('/') + name;
    n->isDir = isDir;
    n->parent = parent;
    n->fileId = newFileId();
    n->etag = newEtag();
    Node *raw = n.get();
    parent->children.insert(name, raw);
    t->nodes.emplace(raw->path, std::move(n));
    return raw;
}

// Gives the node and its ancestors new ETags, and adds the size change to the ancestors. If
// "a/b.txt" grows from 10 to 25 bytes, the delta of 15 goes to "a" and to the root. The node's own
// size, time and stored metadata are left to the caller.
void ServerModel::propagateChange(Tree *t, Node *n, qint64 sizeDelta)
{
    for (Node *p = n; p; p = p->parent) {
        p->etag = newEtag();
        if (p != n) {
            p->size += sizeDelta;
            p->mtime = QDateTime::currentSecsSinceEpoch();
            persistMeta(t->user.name, p);
        }
    }
}

// Reports the item first and then each folder from the given one up to the root, always with the
// item's user. The id is passed by value because remove calls this after the node is gone.
void ServerModel::notify(const QString &user, qint64 fileId, const Node *folder)
{
    if (!_listener) {
        return;
    }
    _listener(user, fileId);
    for (const Node *p = folder; p; p = p->parent) {
        _listener(user, p->fileId);
    }
}

void ServerModel::persistMeta(const QString &user, Node *n)
{
    if (_dataFolder.isEmpty() || !n) {
        return;
    }
    // The three fields are split at spaces again by loadFromDisk, so the id and ETag must not
    // contain one. An empty checksum leaves a trailing space and reads back as empty.
    const QByteArray value = QByteArray::number(n->fileId) + ' ' + n->etag + ' ' + n->checksum;
    const QByteArray p = QFile::encodeName(diskPath(user, n->path));
    // Failure is not an error for the caller: the item works on, but a later load finds no stored
    // id for it and gives it a new one.
    if (setxattr(p.constData(), metaAttribute, value.constData(), value.size(), 0) != 0) {
        qCDebug(lcDevModel) << "cannot store metadata of" << p;
    }
}

// Creates one level only, so a missing parent is a 409. The root always exists in the map, so an
// empty path ends in the 405 below.
OpResult ServerModel::mkdir(const QString &user, const QString &rawPath, Node **created)
{
    Tree *t = tree(user);
    if (!t) {
        return {404, QStringLiteral("No such user")};
    }
    const QString path = cleanPath(rawPath);
    if (t->nodes.count(path)) {
        return {405, QStringLiteral("The resource you tried to create already exists")};
    }
    Node *parent = node(user, parentOf(path));
    if (!parent || !parent->isDir) {
        return {409, QStringLiteral("Parent node does not exist")};
    }
    if (!_dataFolder.isEmpty() && !QDir().mkdir(diskPath(user, path))) {
        return {500, QStringLiteral("Could not create the folder on disk")};
    }
    Node *n = insertNode(t, parent, nameOf(path), true);
    n->mtime = QDateTime::currentSecsSinceEpoch();
    propagateChange(t, n, 0);
    // propagateChange stores the metadata of the ancestors but not of the node it started from, so
    // the new folder is stored here.
    persistMeta(user, n);
    if (created) {
        *created = n;
    }
    notify(user, n->fileId, n->parent);
    return {201, QString()};
}

// Hands storeFile two callbacks: one that writes the bytes to disk, and one that gives the SHA1 if
// no checksum came with the upload. A known digest is used as it is, without hashing the data
// again.
OpResult ServerModel::putFile(const QString &user, const QString &rawPath, const QByteArray &data, qint64 mtime,
    const QByteArray &checksum, Node **result, bool *created, const QByteArray &knownSha1)
{
    const auto write = [&](const QString &path, qint64 mtime) { return writeToDisk(user, path, data, mtime); };
    const auto sha1 = [&] {
        if (!knownSha1.isEmpty()) {
            return knownSha1;
        }
        // OpenSSL uses the processor's SHA instructions: twice the speed of QCryptographicHash.
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(data.constData(), size_t(data.size()), out, &length, EVP_sha1(), nullptr);
        return QByteArray(reinterpret_cast<const char *>(out), int(length));
    };
    return storeFile(user, rawPath, data.size(), write, sha1, &data, mtime, checksum, result, created);
}

// Takes a file that already lies on disk and moves it into place, so its content is never loaded
// whole into memory. If storeFile refuses the upload before the move, the spooled file stays where
// it was.
OpResult ServerModel::putSpooledFile(const QString &user, const QString &rawPath, const QString &spoolFile, qint64 mtime,
    const QByteArray &checksum, Node **result, bool *created, const QByteArray &knownSha1)
{
    if (_dataFolder.isEmpty()) {
        return {500, QStringLiteral("No data folder to keep the file in")};
    }
    // Read before storeFile runs, because the quota check needs the size and the file leaves this
    // path once it is moved.
    const qint64 size = QFileInfo(spoolFile).size();
    const auto move = [&](const QString &path, qint64 mtime) -> OpResult {
        const QByteArray from = QFile::encodeName(spoolFile);
        const QByteArray to = QFile::encodeName(diskPath(user, path));
        const struct timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
        // The time is set before the rename, so the file appears in its place with the right one.
        // A rename replaces an older file in one step but works only within one file system, and
        // the spool folder lies in the same data folder as the targets.
        if (::utimensat(AT_FDCWD, from.constData(), times, 0) != 0 || ::rename(from.constData(), to.constData()) != 0) {
            return {500, QStringLiteral("Could not store the file: ") + QString::fromLocal8Bit(strerror(errno))};
        }
        return {200, QString()};
    };
    const auto sha1 = [&] {
        if (!knownSha1.isEmpty()) {
            return knownSha1;
        }
        // Asked for once the file is in place.
        QFile f(diskPath(user, cleanPath(rawPath)));
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        EVP_DigestInit_ex(ctx, EVP_sha1(), nullptr);
        if (f.open(QIODevice::ReadOnly)) {
            hashDevice(&f, [ctx](const char *bytes, qint64 n) { EVP_DigestUpdate(ctx, bytes, size_t(n)); });
        }
        unsigned char out[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_DigestFinal_ex(ctx, out, &length);
        EVP_MD_CTX_free(ctx);
        return QByteArray(reinterpret_cast<const char *>(out), int(length));
    };
    return storeFile(user, rawPath, size, move, sha1, nullptr, mtime, checksum, result, created);
}

QString ServerModel::spoolFolder() const
{
    return _dataFolder.isEmpty() ? QString() : _dataFolder + QStringLiteral("/.spool");
}

// Feeds the device to the callback in pieces of at most 1 MiB, which keeps memory use flat for
// large files. The bytes are valid only during the call, as the buffer is reused.
void ServerModel::hashDevice(QIODevice *device, const std::function<void(const char *, qint64)> &add)
{
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = device->read(chunk.data(), chunk.size());
        if (n <= 0) {
            return;
        }
        add(chunk.constData(), n);
    }
}

// The common path of both kinds of upload. The checks and the disk write come before the tree is
// touched, so a refusal or a failed write leaves nodes, sizes and ETags as they were.
OpResult ServerModel::storeFile(const QString &user, const QString &rawPath, qint64 size,
    const std::function<OpResult(const QString &path, qint64 mtime)> &writeContent, const std::function<QByteArray()> &sha1,
    const QByteArray *data, qint64 mtime, const QByteArray &checksum, Node **result, bool *created)
{
    Tree *t = tree(user);
    if (!t) {
        return {404, QStringLiteral("No such user")};
    }
    const QString path = cleanPath(rawPath);
    if (path.isEmpty()) {
        return {405, QStringLiteral("Cannot replace the root folder")};
    }
    Node *parent = node(user, parentOf(path));
    if (!parent || !parent->isDir) {
        return {409, QStringLiteral("Parent node does not exist")};
    }
    Node *n = node(user, path);
    if (n && n->isDir) {
        return {405, QStringLiteral("A folder exists with this name")};
    }
    const qint64 oldSize = n ? n->size : 0;
    // Only the growth counts against the quota. With a quota of 100, 90 used and an old file of 30
    // bytes, a new one of 40 needs 10 and just fits. A smaller replacement passes even when the
    // user is over quota, since its growth is negative.
    if (t->user.quota >= 0 && size - oldSize > freeBytes(user)) {
        return {507, QStringLiteral("Insufficient space")};
    }
    if (mtime <= 0) {
        mtime = QDateTime::currentSecsSinceEpoch();
    }
    if (!_dataFolder.isEmpty()) {
        const OpResult written = writeContent(path, mtime);
        if (!written.ok()) {
            return written;
        }
    }
    const bool isNew = !n;
    if (isNew) {
        n = insertNode(t, parent, nameOf(path), false);
    }
    if (_dataFolder.isEmpty() && data) {
        n->data = *data;
    }
    n->size = size;
    n->mtime = mtime;
    // The digest is asked for only when the client sent no checksum. This has to follow
    // writeContent, because the spooled variant hashes the file at its final path.
    n->checksum = checksum.isEmpty() ? "SHA1:" + sha1().toHex() : checksum;
    propagateChange(t, n, n->size - oldSize);
    // The upload replaced the file on disk, and the extended attribute went with the old one, so
    // the metadata has to be written again even when the id is unchanged.
    persistMeta(user, n);
    if (result) {
        *result = n;
    }
    if (created) {
        *created = isNew;
    }
    notify(user, n->fileId, n->parent);
    return {isNew ? 201 : 204, QString()};
}

OpResult ServerModel::writeToDisk(const QString &user, const QString &path, const QByteArray &data, qint64 mtime)
{
    // Written beside and renamed over the old file: a crash never leaves half
    // a file in place. The ETag and id follow with the next persistMeta.
    const QByteArray target = QFile::encodeName(diskPath(user, path));
    // The counter gives each write a name of its own. The user's tmp folder, made by addUser, lies
    // outside "files", so loadFromDisk does not take a leftover part for a user's file.
    const QByteArray temp = QFile::encodeName(_dataFolder + QLatin1Char('/') + user + QStringLiteral("/tmp/"))
        + QByteArray::number(++_tempCounter) + ".part";
    const int fd = ::open(temp.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        return {500, QStringLiteral("Could not write the file: ") + QString::fromLocal8Bit(strerror(errno))};
    }
    qint64 done = 0;
    // write may take fewer bytes than asked, so the loop goes on from where it stopped. A signal
    // that interrupts it is no failure, whereas a return of 0 counts as one, or the loop might
    // never end.
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Copied before close and unlink, which may overwrite errno.
            const QString error = QString::fromLocal8Bit(strerror(errno));
            ::close(fd);
            ::unlink(temp.constData());
            return {500, QStringLiteral("Could not write the file: ") + error};
        }
        done += n;
    }
    const struct timespec times[2] = {{time_t(mtime), 0}, {time_t(mtime), 0}};
    ::futimens(fd, times);
    // The file is closed before the rename because some file systems report a failed write only at
    // close; the old file then stays in place.
    if (::close(fd) != 0 || ::rename(temp.constData(), target.constData()) != 0) {
        const QString error = QString::fromLocal8Bit(strerror(errno));
        ::unlink(temp.constData());
        return {500, QStringLiteral("Could not store the file: ") + error};
    }
    return {200, QString()};
}

// Works on a copy of the child list and goes depth first, because erasing a node from the map
// destroys it. The pointer passed in is dangling afterwards, and the parent's child entry is the
// caller's to remove.
void ServerModel::eraseSubtree(Tree *t, Node *n)
{
    const auto children = n->children;
    for (Node *c : children) {
        eraseSubtree(t, c);
    }
    t->nodes.erase(n->path);
}

OpResult ServerModel::remove(const QString &user, const QString &rawPath)
{
    Tree *t = tree(user);
    const QString path = cleanPath(rawPath);
    Node *n = t ? node(user, path) : nullptr;
    if (!n) {
        return {404, QStringLiteral("File not found")};
    }
    if (path.isEmpty()) {
        return {403, QStringLiteral("Cannot delete the root folder")};
    }
    if (!_dataFolder.isEmpty()) {
        const QString p = diskPath(user, path);
        const bool ok = n->isDir ? QDir(p).removeRecursively() : QFile::remove(p);
        if (!ok) {
            return {500, QStringLiteral("Could not remove the item on disk")};
        }
    }
    // What is needed after eraseSubtree is copied out now, as the node no longer exists then.
    const qint64 fileId = n->fileId;
    Node *parent = n->parent;
    const qint64 size = n->size;
    parent->children.remove(n->name);
    eraseSubtree(t, n);
    // propagateChange leaves the size of its starting node alone, so the parent is reduced here
    // and the folders above it through the delta.
    parent->size -= size;
    propagateChange(t, parent, -size);
    persistMeta(user, parent);
    notify(user, fileId, parent);
    return {204, QString()};
}

// Moves the owning pointer to the new key without making a new node, so pointers to it stay valid.
// The old path must still be in the node when this starts. Moving "a" to "x" also turns "a/b/c"
// into "x/b/c", one level at a time.
void ServerModel::rekey(Tree *t, Node *n, const QString &newPath)
{
    auto it = t->nodes.find(n->path);
    std::unique_ptr<Node> owned = std::move(it->second);
    t->nodes.erase(it);
    n->path = newPath;
    t->nodes.emplace(newPath, std::move(owned));
    for (Node *c : std::as_const(n->children)) {
        rekey(t, c, newPath + QLatin1Char('/') + c->name);
    }
}

OpResult ServerModel::move(const QString &user, const QString &rawFrom, const QString &rawTo, bool overwrite, bool *replaced)
{
    Tree *t = tree(user);
    const QString from = cleanPath(rawFrom);
    const QString to = cleanPath(rawTo);
    Node *n = t ? node(user, from) : nullptr;
    if (!n) {
        return {404, QStringLiteral("File not found")};
    }
    if (from.isEmpty() || to.isEmpty()) {
        return {403, QStringLiteral("Cannot move the root folder")};
    }
    if (from == to) {
        return {403, QStringLiteral("Source and destination are the same")};
    }
    // The slash matters: "a" may move to "ab", but not to "a/b".
    if (to.startsWith(from + QLatin1Char('/'))) {
        return {409, QStringLiteral("Cannot move a folder into itself")};
    }
    if (from.startsWith(to + QLatin1Char('/'))) {
        // Overwriting a folder that holds the source would delete the source.
        return {409, QStringLiteral("Cannot move an item onto a folder that contains it")};
    }
    Node *newParent = node(user, parentOf(to));
    if (!newParent || !newParent->isDir) {
        return {409, QStringLiteral("The destination's parent does not exist")};
    }
    Node *existing = node(user, to);
    if (existing && !overwrite) {
        return {412, QStringLiteral("The destination node already exists, and the overwrite header is set to false")};
    }
    if (replaced) {
        *replaced = existing != nullptr;
    }
    // The target has to go first, since QFile::rename does not replace an existing file. From here
    // on the pointer is stale and serves only to tell 204 from 201.
    if (existing) {
        const OpResult r = remove(user, to);
        if (!r.ok()) {
            return r;
        }
    }
    if (!_dataFolder.isEmpty() && !QFile::rename(diskPath(user, from), diskPath(user, to))) {
        return {500, QStringLiteral("Could not move the item on disk")};
    }
    Node *oldParent = n->parent;
    // Must come before the name changes, as the old parent lists the node under its old name.
    // Within a single folder, the size taken off here is added back below.
    oldParent->children.remove(n->name);
    oldParent->size -= n->size;
    propagateChange(t, oldParent, -n->size);
    persistMeta(user, oldParent);
    n->name = nameOf(to);
    n->parent = newParent;
    newParent->children.insert(n->name, n);
    rekey(t, n, to);
    newParent->size += n->size;
    // The moved item keeps its id and ETag; the folders on both sides change.
    propagateChange(t, newParent, n->size);
    persistMeta(user, newParent);
    notify(user, n->fileId, oldParent);
    notify(user, n->fileId, newParent);
    return {existing ? 204 : 201, QString()};
}

// Gives the item and the folders above it new ETags without changing content or sizes. The item's
// own modification time stays, while its ancestors get the current one.
void ServerModel::touch(const QString &user, const QString &path)
{
    Tree *t = tree(user);
    Node *n = t ? node(user, cleanPath(path)) : nullptr;
    if (n) {
        propagateChange(t, n, 0);
        persistMeta(user, n);
        notify(user, n->fileId, n->parent);
    }
}

// The new ETags made by touch let clients notice the change. The letters live in memory only:
// persistMeta does not store them, so a reload starts with the defaults. The same holds for share
// types.
void ServerModel::setPermissions(const QString &user, const QString &path, const QString &letters)
{
    if (Node *n = node(user, cleanPath(path))) {
        n->permissions = letters;
        touch(user, path);
    }
}

void ServerModel::setShareTypes(const QString &user, const QString &path, const QList<int> &types)
{
    if (Node *n = node(user, cleanPath(path))) {
        n->shareTypes = types;
        touch(user, path);
    }
}

void ServerModel::saveAppPasswords(const Tree *t) const
{
    // Only hashes reach the disk, in a file for the owner alone.
    if (_dataFolder.isEmpty()) {
        return;
    }
    // QSaveFile writes to a temporary file and replaces the old one at commit, so an interrupted
    // save keeps the previous list. The whole list is written each time, one hex hash per line.
    QSaveFile f(_dataFolder + QLatin1Char('/') + t->user.name + QStringLiteral("/app-passwords"));
    if (!f.open(QIODevice::WriteOnly)) {
        qCWarning(lcDevModel) << "cannot store app passwords:" << f.errorString();
        return;
    }
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    for (const QByteArray &hash : t->user.appPasswordHashes) {
        f.write(hash + '\n');
    }
    f.commit();
}

void ServerModel::loadFromDisk(Tree *t)
{
    {
        QFile f(_dataFolder + QLatin1Char('/') + t->user.name + QStringLiteral("/app-passwords"));
        if (f.open(QIODevice::ReadOnly)) {
            for (const QByteArray &line : f.readAll().split('\n')) {
                // Each hash ends in a newline, so the split leaves an empty last piece that must
                // not become a hash.
                if (!line.trimmed().isEmpty()) {
                    t->user.appPasswordHashes.append(line.trimmed());
                }
            }
        }
    }
    // Rebuilds the tree from the data folder; ids and ETags come back from the
    // extended attributes where they were stored, fresh ones are made for the rest.
    const QString root = diskPath(t->user.name, QString());
    Node *rootNode = t->nodes.at(QString()).get();
    QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::NoSymLinks,
        QDirIterator::Subdirectories);
    QList<QString> paths;
    while (it.hasNext()) {
        // Cuts the root and the slash after it: with root "/d/u1/files", "/d/u1/files/a/b.txt"
        // becomes "a/b.txt", the form used as a key.
        paths.append(it.next().mid(root.size() + 1));
    }
    // Sorts by depth, so "a" comes before "a/b". insertNode needs the parent node, and an item
    // whose parent is not in the tree is passed over below.
    std::sort(paths.begin(), paths.end(), [](const QString &a, const QString &b) {
        return a.count(QLatin1Char('/')) < b.count(QLatin1Char('/'));
    });
    // Stored ids first, so that items without one get ids above all of them.
    for (const QString &path : std::as_const(paths) + QList<QString>{QString()}) {
        char buf[64];
        const QByteArray p = QFile::encodeName(diskPath(t->user.name, path));
        const ssize_t len = getxattr(p.constData(), metaAttribute, buf, sizeof(buf) - 1);
        if (len > 0) {
            _lastFileId = qMax(_lastFileId, QByteArray(buf, len).split(' ').first().toLongLong());
        }
    }
    auto readMeta = [this, t](Node *n) {
        char buf[512];
        const QByteArray p = QFile::encodeName(diskPath(t->user.name, n->path));
        const ssize_t len = getxattr(p.constData(), metaAttribute, buf, sizeof(buf));
        if (len <= 0) {
            // The item has no stored metadata yet, so the fresh id and ETag it was given are
            // written out and the next run finds them.
            persistMeta(t->user.name, n);
            return;
        }
        const QList<QByteArray> parts = QByteArray(buf, len).split(' ');
        if (parts.size() >= 2) {
            n->fileId = parts[0].toLongLong();
            n->etag = parts[1];
            _lastFileId = qMax(_lastFileId, n->fileId);
        }
        if (parts.size() >= 3) {
            n->checksum = parts[2];
        }
    };
    readMeta(rootNode);
    for (const QString &path : std::as_const(paths)) {
        Node *parent = node(t->user.name, parentOf(path));
        if (!parent) {
            continue;
        }
        const QFileInfo info(diskPath(t->user.name, path));
        Node *n = insertNode(t, parent, nameOf(path), info.isDir());
        n->mtime = info.lastModified().toSecsSinceEpoch();
        if (!n->isDir) {
            n->size = info.size();
            // The sizes are added by hand because propagateChange would give the folders new ETags
            // and times, and the values just restored from the disk would be lost.
            for (Node *p = parent; p; p = p->parent) {
                p->size += n->size;
            }
        }
        readMeta(n);
    }
}

}
