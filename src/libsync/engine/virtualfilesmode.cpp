/*
 * Turns the files of a sync folder into placeholders, or takes the virtual ones away again. Both
 * directions walk the whole journal, with the empty path as the starting point, and build disk
 * paths by appending each record's path to localPath. Switching on works inside the walk, because
 * it leaves the records alone; switching off collects paths first and then changes journal and
 * disk. Failures are logged and do not stop the remaining items.
 */
#include "libsync/engine/virtualfilesmode.h"

#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/vfs.h"
#include "libsync/config/filesystem.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcVirtualFilesMode, "brimvale.sync.engine.vfsmode", QtInfoMsg)

namespace VirtualFilesMode {

    void switchToVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
    {
        qCInfo(lcVirtualFilesMode) << "Convert to virtual files inside" << localPath;
        const bool ok = journal.getFilesBelowPath(QByteArray(), [&](const SyncJournalFileRecord &record) {
            const QString path = record.path();
            // The name after the last '/': "a/b.txt" gives "b.txt". Without a '/', lastIndexOf
            // returns -1, so mid(0) keeps the whole path.
            const QString fileName = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
            if (FileSystem::isExcludeFile(fileName)) {
                // Leaves the callback for this record only; the walk goes on with the next one.
                return;
            }
            const SyncFileItem item;
            const QString localFile = localPath + path;
            const auto result = vfs.convertToPlaceholder(localFile, item, localFile, Vfs::AllMetadata);
            if (!result) {
                qCWarning(lcVirtualFilesMode) << "Could not convert file to placeholder" << result.error();
            }
        });
        if (!ok) {
            qCWarning(lcVirtualFilesMode) << "Failed to get files below path" << localPath;
        }
    }

    void wipeVirtualFiles(const QString &localPath, SyncJournalDb &journal, Vfs &vfs)
    {
        qCInfo(lcVirtualFilesMode) << "Wiping virtual files inside" << localPath;
        // Collected first: the rows are deleted after the walk, not under it.
        QList<QByteArray> virtualPaths;
        const bool ok = journal.getFilesBelowPath(QByteArray(), [&virtualPaths](const SyncJournalFileRecord &record) {
            if (record._type == ItemTypeVirtualFile || record._type == ItemTypeVirtualFileDownload
                || record._type == ItemTypeVirtualDirectory) {
                virtualPaths.append(record._path);
            }
        });
        for (const auto &rawPath : std::as_const(virtualPaths)) {
            const QString path = QString::fromUtf8(rawPath);
            qCDebug(lcVirtualFilesMode) << "Removing db record for" << path;
            // A failed deletion does not keep the placeholder from being removed below.
            if (!journal.deleteFileRecord(path)) {
                qCWarning(lcVirtualFilesMode) << "Could not update delete file record" << rawPath;
            }

            // Whatever is saved at its name after the look stays.
            removeDehydratedPlaceholderAsSeen(vfs, localPath + path);
        }
        if (!ok) {
            qCWarning(lcVirtualFilesMode) << "Failed to get files below path" << localPath;
        }
        // Reached even when the walk or a deletion failed. Some records and placeholders may be
        // gone by then, and the next run finds those files again only by listing the server.
        journal.forceRemoteDiscoveryNextSync();
    }
}

}
