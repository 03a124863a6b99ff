/*
 * Brings the journal, the disk and the run's item list back in line around a sync run. The two
 * maintenance passes test each recorded path against the disk and drop records whose file is gone.
 * The case-clash step only queues folders in the journal. The last two work on the items: one
 * moves files and collects the outcome, the other rewrites instruction and direction in place.
 * Relative paths are appended straight to localPath, so it has to end in '/'.
 */
#include "libsync/engine/synchousekeeping.h"

#include "common/asserts.h"
#include "common/filesystembase.h"
#include "common/syncjournaldb.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "libsync/config/filesystem.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcHousekeeping, "brimvale.sync.engine.housekeeping", QtInfoMsg)

namespace SyncHousekeeping {

    void conflictRecordMaintenance(SyncJournalDb &journal, const QString &localPath, const QSet<QString> &conflictFilesSeen)
    {
        // Read once and used by both loops. A path whose record the first loop deletes is still in
        // this list, so the second loop does not create a record for it again.
        const auto conflictRecordPaths = journal.conflictRecordPaths();
        for (const auto &path : conflictRecordPaths) {
            if (!FileSystem::fileExists(localPath + QString::fromUtf8(path))) {
                journal.deleteConflictRecord(path);
            }
        }

        for (const auto &path : conflictFilesSeen) {
            SOFT_ASSERT(Utility::isConflictFile(path));
            const auto bapath = path.toUtf8();
            if (conflictRecordPaths.contains(bapath)) {
                continue;
            }
            ConflictRecord record;
            record.path = bapath;
            record.basePath = Utility::conflictFileBaseNameFromPattern(bapath);
            SyncJournalFileRecord baseRecord;
            // A successful lookup and a valid record are checked separately. If either is missing,
            // the conflict record is stored all the same, only without a base file id.
            if (journal.getFileRecord(record.basePath, &baseRecord) && baseRecord.isValid()) {
                record.baseFileId = baseRecord._fileId;
            }
            journal.setConflictRecord(record);
        }
    }

    void caseClashConflictRecordMaintenance(SyncJournalDb &journal, const QString &localPath)
    {
        const auto paths = journal.caseClashConflictRecordPaths();
        for (const auto &path : paths) {
            // The journal lists these paths as UTF-8 bytes, while the disk check and the deletion
            // below take a QString.
            const auto fileName = QString::fromUtf8(path);
            if (!FileSystem::fileExists(localPath + fileName)) {
                journal.deleteCaseClashConflictByPathRecord(fileName);
            }
        }
    }

    void processCaseClashConflictsBeforeDiscovery(SyncJournalDb &journal)
    {
        // A set, so a folder with several clashes is scheduled once: "a/b/x.txt" and "a/b/y.txt"
        // both give "a/b". A path without '/', such as "x.txt", splits into one part and adds
        // nothing.
        QSet<QByteArray> parents;
        for (const auto &path : journal.caseClashConflictRecordPaths()) {
            auto parts = path.split('/');
            if (parts.size() > 1) {
                parts.removeLast();
                parents.insert(parts.join('/'));
            }
        }
        for (const auto &parent : std::as_const(parents)) {
            journal.schedulePathForRemoteDiscovery(parent);
        }
    }

    RemnantResult handleRemnantReadOnlyFolders(const QString &localPath, const SyncFileItemVector &items,
        const std::function<void(const QString &path)> &touched)
    {
        RemnantResult result;
        QStringList names;
        for (const auto &item : items) {
            names.append(item->_file);
        }
        qCInfo(lcHousekeeping) << "will move invalid read-only folders to the trash:" << names.join(QStringLiteral(", "));

        // The callback may be empty, and calling an empty std::function throws, so every report
        // goes through this check.
        auto touch = [&touched](const QString &path) {
            if (touched) {
                touched(path);
            }
        };

        for (const auto &item : items) {
            // Discovery reports paths inside the folder; anything else is not touched.
            const auto parts = item->_file.split(QLatin1Char('/'));
            // Splitting shows what a plain prefix test would miss: ".." would climb out of the
            // folder, and a leading, doubled or trailing '/' gives an empty part. A refused item
            // is only logged and appears in none of the result lists.
            if (item->_file.isEmpty() || parts.contains(QStringLiteral("..")) || parts.contains(QStringLiteral(".")) || parts.contains(QString())) {
                qCWarning(lcHousekeeping) << "not a path inside the sync folder:" << item->_file;
                continue;
            }
            const QString fullPath = localPath + item->_file;
            // For an item at the top level this is the sync folder itself.
            const QString parent = QFileInfo(fullPath).dir().absolutePath();
            touch(parent);
            // The guard lives until the end of this iteration, so the parent stays writable during
            // the move and gets its permissions back whether the move succeeds or not. Both paths
            // are reported before they are changed.
            FileSystem::FilePermissionsRestore parentPermissions(parent, FileSystem::FolderPermissions::ReadWrite);
            touch(fullPath);

            // Never uploaded: the only copy there is. It goes to the trash, or stays.
            QString error;
            if (FileSystem::moveToTrash(fullPath, &error)) {
                qCInfo(lcHousekeeping) << "moved to the trash" << fullPath;
                result.trashed.append(item->_file);
            } else {
                qCWarning(lcHousekeeping) << "could not move to the trash, keeping" << fullPath << error;
                // The kept path and its error text are added together, so the two lists have the
                // same length and order.
                result.kept.append(item->_file);
                result.errors.append(QCoreApplication::translate("SyncEngine",
                    "\"%1\" cannot be uploaded because the server folder does not allow adding it, and it could not be moved to the trash (%2). It was kept; move it out of the folder.")
                                         .arg(item->_file, error));
            }
        }
        return result;
    }

    void restoreOldFiles(SyncFileItemVector &syncItems)
    {
        // Only the list is const here. The items are reached through pointers and are changed in
        // place, so the caller sees the new instructions.
        for (const auto &item : std::as_const(syncItems)) {
            if (item->_direction != SyncFileItem::Down || item->_isSelectiveSync) {
                continue;
            }
            switch (item->_instruction) {
            case LODIX_INSTRUCTION_SYNC:
                qCWarning(lcHousekeeping) << "restoreOldFiles: RESTORING" << item->_file;
                item->_instruction = LODIX_INSTRUCTION_CONFLICT;
                break;
            case LODIX_INSTRUCTION_REMOVE:
                // A virtual file has no local content to upload, so its planned removal stands.
                if (item->_type != ItemTypeVirtualFile && item->_type != ItemTypeVirtualFileDownload) {
                    qCWarning(lcHousekeeping) << "restoreOldFiles: RESTORING" << item->_file;
                    item->_instruction = LODIX_INSTRUCTION_NEW;
                    // Instruction and direction have to change together: a new item still pointing
                    // down would mean a download of a file the server no longer has.
                    item->_direction = SyncFileItem::Up;
                }
                break;
            default:
                break;
            }
        }
    }
}

}
