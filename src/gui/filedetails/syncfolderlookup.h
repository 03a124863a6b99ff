#pragma once
// What file details and sharing need of the sync folders: which folder holds
// a local path, which folders hold a server path, and a way to make a folder
// look at a path again. The folder manager answers through this interface;
// tests hand in their own folders.

#include "gui/account/accountstate.h"
#include "libsync/account/account.h"

#include <QtCore/QList>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <functional>

namespace FRW {

class SyncJournalDb;
class Vfs;

// One sync folder as this side sees it.
struct SyncFolderRef
{
    QString cleanPath; // local root, cleaned, without a trailing "/"
    QString remotePath; // "/" for the server root
    SyncJournalDb *journal = nullptr;
    QPointer<AccountState> accountState; // null when the folder has no account state
    AccountPtr account; // null when the folder has no account
    Vfs *vfs = nullptr;
    std::function<void()> scheduleSoon; // the folder's sync soon, as after a local change

    // The remote path ending in exactly one "/".
    QString remotePathTrailingSlash() const;
};

class SyncFolderLookup
{
public:
    virtual ~SyncFolderLookup();
    // Every sync folder of every account, in the folder manager's order.
    virtual QList<SyncFolderRef> folders() const = 0;

    // The lookup in use; null while there is none (no folders then).
    static SyncFolderLookup *instance();
    static void setInstance(SyncFolderLookup *lookup);
};

namespace SyncFolders {
    // The first folder whose local root holds the path (case-insensitively), or none.
    std::optional<SyncFolderRef> folderForPath(const QList<SyncFolderRef> &folders, const QString &localPath);
    // Whether a folder with this remote path holds the server path: "/Photos"
    // holds "/Photos" and "/Photos/a.jpg", not "/Photos2/a.jpg".
    bool remotePathHolds(const QString &folderRemotePath, const QString &serverPath);
    // The server path below the folder's remote path; empty for the folder itself.
    QString relativeServerPath(const QString &folderRemotePath, const QString &serverPath);
    // The folders of the account whose remote path holds the server path.
    QList<SyncFolderRef> foldersHolding(const QList<SyncFolderRef> &folders, const AccountPtr &account, const QString &serverPath);
    // The local path relative to the folder's root.
    QString relativeLocalPath(const SyncFolderRef &folder, const QString &localPath);

    // After a share was made or removed: every folder of the account that
    // holds the path rediscovers it on the server and syncs soon.
    void updateFolder(const AccountPtr &account, const QString &serverPath);
}

}
