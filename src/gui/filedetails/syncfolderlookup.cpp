/*
 * Holds the pointer to the lookup in use and answers which sync folders a local or a server path
 * belongs to. The functions in SyncFolders work on the list handed to them, except updateFolder,
 * which fetches the list from the lookup, filters it with foldersHolding and then notifies each
 * match. Server paths are compared exactly, local ones without regard to case.
 */
#include "gui/filedetails/syncfolderlookup.h"

#include "common/syncjournaldb.h"

#include <QtCore/QDir>

namespace FRW {

namespace {
    SyncFolderLookup *currentLookup = nullptr;
}

QString SyncFolderRef::remotePathTrailingSlash() const
{
    // "/Photos//" becomes "/Photos/", and "/" is first chopped to nothing and then gets its one
    // slash back.
    QString path = remotePath;
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    return path + QLatin1Char('/');
}

SyncFolderLookup::~SyncFolderLookup()
{
    // A lookup that has been replaced in the meantime must not clear its successor.
    if (currentLookup == this) {
        currentLookup = nullptr;
    }
}

SyncFolderLookup *SyncFolderLookup::instance()
{
    return currentLookup;
}

void SyncFolderLookup::setInstance(SyncFolderLookup *lookup)
{
    currentLookup = lookup;
}

namespace SyncFolders {

    std::optional<SyncFolderRef> folderForPath(const QList<SyncFolderRef> &folders, const QString &localPath)
    {
        // The slash on both sides makes the root itself match and keeps "/data/Photos2" out of
        // "/data/Photos".
        const QString path = QDir::cleanPath(localPath) + QLatin1Char('/');
        for (const SyncFolderRef &folder : folders) {
            if (path.startsWith(folder.cleanPath + QLatin1Char('/'), Qt::CaseInsensitive)) {
                return folder;
            }
        }
        return std::nullopt;
    }

    bool remotePathHolds(const QString &folderRemotePath, const QString &serverPath)
    {
        if (!serverPath.startsWith(folderRemotePath)) {
            return false;
        }
        // The last test is reached only when serverPath is longer than the remote path, so at()
        // stays in range.
        return serverPath.size() == folderRemotePath.size() || folderRemotePath.endsWith(QLatin1Char('/'))
            || serverPath.at(folderRemotePath.size()) == QLatin1Char('/');
    }

    QString relativeServerPath(const QString &folderRemotePath, const QString &serverPath)
    {
        SyncFolderRef folder;
        folder.remotePath = folderRemotePath;
        const QString prefix = folder.remotePathTrailingSlash();
        return serverPath.startsWith(prefix) ? serverPath.mid(prefix.size()) : QString();
    }

    QList<SyncFolderRef> foldersHolding(const QList<SyncFolderRef> &folders, const AccountPtr &account, const QString &serverPath)
    {
        QList<SyncFolderRef> out;
        for (const SyncFolderRef &folder : folders) {
            // A null account matches nothing, not even folders that have none themselves.
            if (account && folder.account == account && remotePathHolds(folder.remotePath, serverPath)) {
                out.append(folder);
            }
        }
        return out;
    }

    QString relativeLocalPath(const SyncFolderRef &folder, const QString &localPath)
    {
        return localPath.mid(folder.cleanPath.size() + 1);
    }

    void updateFolder(const AccountPtr &account, const QString &serverPath)
    {
        const SyncFolderLookup *lookup = SyncFolderLookup::instance();
        if (!lookup) {
            return;
        }
        const auto holding = foldersHolding(lookup->folders(), account, serverPath);
        for (const SyncFolderRef &folder : holding) {
            if (folder.journal) {
                // For the folder's own remote path the relative path is empty.
                folder.journal->schedulePathForRemoteDiscovery(relativeServerPath(folder.remotePath, serverPath));
            }
            if (folder.scheduleSoon) {
                folder.scheduleSoon();
            }
        }
    }
}

}
