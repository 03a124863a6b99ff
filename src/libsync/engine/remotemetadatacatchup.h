#pragma once
// After a run that created items on the server, their journal records lack
// what only a listing tells: the permissions, and the ETags their folders
// took on while files arrived in them. The next run would list every such
// folder again to learn them. One listing of the whole tree (PROPFIND with
// "Depth: infinity") fills them in, but only where the server's entry is the
// very item the journal recorded (same file id, ETag, size and time, no lock),
// and a folder's ETag only where everything in it is known that way: whatever
// changed on the server meanwhile stays for the next run to find. A server
// that refuses such a listing changes nothing.
//
// A tree too large for one listing is listed in a few passes instead: the
// root with its direct children first, then each top-level folder with all it
// holds, one at a time. Each folder's own entry comes from its own listing,
// ahead of its contents, as in the single listing; a top-level folder whose
// listing fails stays unknown, and the others are still completed.

#include "libsync/reziviorlib.h"
#include "libsync/account/account.h"
#include "common/remotepermissions.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <optional>
#include <vector>

namespace FRW {

class LsColJob;
class SyncJournalDb;

class REZIVIROR_EXPORT RemoteMetadataCatchUp : public QObject
{
    Q_OBJECT
public:
    // remotePath: the sync folder's path below the account's WebDAV root.
    RemoteMetadataCatchUp(AccountPtr account, SyncJournalDb *journal, const QString &remotePath, QObject *parent = nullptr);

    // At most this many top-level folders are listed one by one; a tree with
    // more is left for the next run.
    static constexpr int maximumFolderPasses = 64;
    // The number of records the journal holds: a tree beyond a fifth of the
    // listing limit is listed by top-level folder, which bounds the memory a
    // pass takes; one with too many top-level folders falls back to one
    // listing where the tree fits in one.
    void setRecordCount(qint64 records);
    ~RemoteMetadataCatchUp() override;

    void start();
    void abort();

signals:
    // The number of journal records completed; -1 when the listing failed
    // or was refused.
    void finished(int updatedRecords);

private:
    struct Entry
    {
        QString name;
        QByteArray etag;
        QByteArray fileId;
        RemotePermissions remotePerm;
        qint64 modtime = 0;
        qint64 size = -1;
        bool isDirectory = false;
        bool plain = false; // no share, lock or encryption: nothing else to learn
    };

    void startListing(const QString &folder, bool wholeSubtree);
    void entryListed(const QString &path, const QMap<QString, QString> &properties);
    void listingDone();
    void listingFailed();
    void startNextFolderPass();
    void finishPasses();
    int applyToJournal();

    AccountPtr _account;
    SyncJournalDb *_journal;
    QString _remotePath;
    QPointer<LsColJob> _job;
    QString _listedPath;
    std::optional<RemotePermissions::MountedPermissionAlgorithm> _permissionAlgorithm;
    // The listed entries by the path of their folder below the sync folder ("" is its root).
    QHash<QString, std::vector<Entry>> _children;
    bool _refused = false;

    bool _byTopLevelFolder = false;
    bool _onePassFallback = true;
    // Passes by folder: the folder being listed ("" for the root), the
    // top-level folders still to list, the root's entries (applied last) and
    // what is known of each top-level folder once its pass is applied.
    QString _passFolder;
    QStringList _pendingFolders;
    std::vector<Entry> _rootEntries;
    QHash<QString, bool> _folderKnown;
    int _updated = 0;
};

}
