#pragma once
// The development server's model: users with passwords and app passwords, and
// one file tree per user with ETags, file ids, permissions, checksums,
// modification times, sizes, quotas, locks and share types.
//
// The tree lives in memory; with a data folder the file contents (and the ids
// and ETags, as extended attributes) are kept on disk and read back on start.
// Every look-up goes through hash maps by path: no request scans the tree.

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QString>

#include <functional>
#include <memory>
#include <unordered_map>

class QFile;

class QIODevice;

namespace DevServer {

struct LockInfo
{
    bool locked = false;
    int ownerType = 0; // 0 user, 1 app, 2 token
    QString owner;
    QString ownerDisplayName;
    QString editor;
    qint64 time = 0;
    qint64 timeout = 0;
    QString token;
};

struct Node
{
    QString path; // relative to the user's root, no leading or trailing "/"; "" is the root
    QString name;
    bool isDir = false;
    QByteArray etag;
    qint64 fileId = 0;
    qint64 mtime = 0;
    qint64 size = 0; // a folder's size is the sum of everything below it
    QByteArray checksum; // "SHA1:hex", may be empty
    QString permissions; // empty: the defaults of the type
    QList<int> shareTypes;
    bool isEncrypted = false;
    bool hasLivePhoto = false;
    QString livePhoto;
    LockInfo lock;
    // "FR-Conflict…" headers of the upload that made a conflict copy, answered on GET.
    QList<QPair<QByteArray, QByteArray>> conflictHeaders;
    QByteArray data; // file contents in memory mode
    Node *parent = nullptr;
    QMap<QString, Node *> children;

    QString effectivePermissions() const;
};

struct User
{
    QString name;
    QString displayName;
    QString password;
    QList<QByteArray> appPasswordHashes; // SHA-256 of each app password; the secrets are not kept
    qint64 quota = -3; // -3: unlimited (as the server reports it)
};

// Result of a model operation: an HTTP-like status and a message.
struct OpResult
{
    int status = 200;
    QString message;
    bool ok() const { return status >= 200 && status < 300; }
};

class ServerModel
{
public:
    // An empty data folder keeps everything in memory.
    explicit ServerModel(const QString &dataFolder = QString());
    ~ServerModel();

    QString dataFolder() const { return _dataFolder; }

    // Users
    void addUser(const QString &name, const QString &password, const QString &displayName = QString());
    bool hasUser(const QString &name) const;
    User *user(const QString &name);
    // A new random app password for the user (returned once, kept as given).
    QString createAppPassword(const QString &name);
    bool removeAppPassword(const QString &name, const QString &appPassword);
    // A given app password for the user (tests choose it).
    void addAppPassword(const QString &name, const QString &appPassword);
    // The user an app password belongs to; empty when none.
    QString userOfAppPassword(const QString &appPassword) const;
    // True when the secret is the user's password or one of the app passwords.
    bool checkCredentials(const QString &name, const QString &secret) const;
    void setQuota(const QString &name, qint64 quota);
    qint64 usedBytes(const QString &name) const;
    qint64 freeBytes(const QString &name) const; // -3 when unlimited

    // Tree look-ups and changes. Paths are relative to the user's root.
    static QString cleanPath(const QString &path);
    Node *node(const QString &user, const QString &path) const;
    // In memory, a range shares the file's bytes (nothing is copied).
    QByteArray readFile(const QString &user, const Node *node, qint64 offset = 0, qint64 length = -1) const;
    // A file kept in the data folder, opened for reading; null in memory or
    // when it cannot be opened. Files are replaced by a rename, never written
    // over: the open file keeps the bytes it had.
    std::shared_ptr<QFile> openFile(const QString &user, const Node *node) const;

    OpResult mkdir(const QString &user, const QString &path, Node **created = nullptr);
    // Creates or replaces a file. mtime <= 0 keeps the current time. sha1 is
    // the data's SHA1 digest (raw bytes) when the caller took it already.
    OpResult putFile(const QString &user, const QString &path, const QByteArray &data, qint64 mtime,
        const QByteArray &checksum = QByteArray(), Node **result = nullptr, bool *created = nullptr,
        const QByteArray &sha1 = QByteArray());
    // The same for a body the transport spooled into a file of spoolFolder():
    // the file is renamed into place (a data folder is needed). sha1 is the
    // file's SHA1 digest (raw bytes) when the caller took it already; empty:
    // it is read back when needed.
    OpResult putSpooledFile(const QString &user, const QString &path, const QString &spoolFile, qint64 mtime,
        const QByteArray &checksum = QByteArray(), Node **result = nullptr, bool *created = nullptr,
        const QByteArray &sha1 = QByteArray());
    // Where large upload bodies are written while they arrive; on the data
    // folder's file system, emptied on start. Empty in memory mode.
    QString spoolFolder() const;
    // Feeds everything left to read on the device to add, a large chunk at a time.
    static void hashDevice(QIODevice *device, const std::function<void(const char *, qint64)> &add);
    OpResult remove(const QString &user, const QString &path);
    OpResult move(const QString &user, const QString &from, const QString &to, bool overwrite, bool *replaced = nullptr);
    // Marks a node and its parents changed (new ETags) without other change.
    void touch(const QString &user, const QString &path);
    // Writes the node's metadata back to disk (disk mode).
    void persistMeta(const QString &user, Node *node);

    // Test helpers.
    void setPermissions(const QString &user, const QString &path, const QString &letters);
    void setShareTypes(const QString &user, const QString &path, const QList<int> &types);

    // Called for every change with the user and each changed file id: the
    // item's and those of the folders above it, whose content changed with it
    // (a client that knows none of a new file still knows its folder).
    void setChangeListener(std::function<void(const QString &user, qint64 fileId)> listener) { _listener = std::move(listener); }

    QByteArray instanceId() const { return _instanceId; }
    QString formatFileId(qint64 id) const;

private:
    struct Tree
    {
        User user;
        std::unordered_map<QString, std::unique_ptr<Node>> nodes;
    };
    Tree *tree(const QString &user) const;
    QByteArray newEtag();
    qint64 newFileId() { return ++_lastFileId; }
    QString diskPath(const QString &user, const QString &path) const;
    Node *insertNode(Tree *t, Node *parent, const QString &name, bool isDir);
    void propagateChange(Tree *t, Node *n, qint64 sizeDelta);
    void rekey(Tree *t, Node *n, const QString &newPath);
    void eraseSubtree(Tree *t, Node *n);
    void loadFromDisk(Tree *t);
    void saveAppPasswords(const Tree *t) const;
    OpResult storeFile(const QString &user, const QString &path, qint64 size,
        const std::function<OpResult(const QString &path, qint64 mtime)> &writeContent, const std::function<QByteArray()> &sha1,
        const QByteArray *data, qint64 mtime, const QByteArray &checksum, Node **result, bool *created);
    OpResult writeToDisk(const QString &user, const QString &path, const QByteArray &data, qint64 mtime);
    // Announces the item and the folder it was in (or went to) with the folders above.
    void notify(const QString &user, qint64 fileId, const Node *folder);

    QString _dataFolder;
    QByteArray _instanceId;
    QByteArray _etagPrefix;
    quint64 _etagCounter = 0;
    qint64 _lastFileId = 0;
    quint64 _tempCounter = 0;
    std::unordered_map<QString, std::unique_ptr<Tree>> _trees;
    std::function<void(const QString &, qint64)> _listener;
};

// `length` bytes of `bytes` from `offset` (both within it), sharing its
// memory: nothing is copied, and the whole stays alive while the part does.
QByteArray sharedPart(const QByteArray &bytes, qint64 offset, qint64 length);

}
