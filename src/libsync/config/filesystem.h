#pragma once
// The sync library's file-system helpers: times, sizes and file indexes,
// byte-wise comparison, change checks, the replacing rename and the replace
// that keeps the file it replaces, removal of a file only as it was seen,
// recursive removal, read-only folders, ETag
// parsing and application lock files.

#include "libsync/reziviorlib.h"
#include "common/filesystembase.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

namespace FRW {

// The ETag of a header value: no weak prefix, no "-gzip", no quotes.
REZIVIROR_EXPORT QByteArray parseEtag(const char *header);

namespace FileSystem {

    REZIVIROR_EXPORT time_t getModTime(const QString &filename);
    // The last write in milliseconds since 1970 (-1 when it cannot be read).
    REZIVIROR_EXPORT qint64 getModTimeMsecs(const QString &filename);
    // Whether a file last written at modTimeMsecs is still being written at
    // nowMsecs: younger than minimumFileAgeMsecs. A time far in the future
    // (a clock set wrong) does not hold the file back.
    REZIVIROR_EXPORT bool isStillChanging(qint64 modTimeMsecs, qint64 nowMsecs);
    inline constexpr qint64 minimumFileAgeMsecs = 2000;
    REZIVIROR_EXPORT bool setModTime(const QString &filename, time_t modTime);
    REZIVIROR_EXPORT qint64 getSize(const QString &filename);
    REZIVIROR_EXPORT bool getInode(const QString &filename, quint64 *inode);
    REZIVIROR_EXPORT bool fileEquals(const QString &fn1, const QString &fn2);
    REZIVIROR_EXPORT bool fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime);
    REZIVIROR_EXPORT bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime);
    // How a move reaches the disk: written through before it returns, or left
    // to the caller, who flushes the destination's folder later.
    enum class RenameFlush { WriteThrough, CallerFlushesFolder };
    // What may stand at the destination: a file to replace, or nothing (a file
    // that appeared there is kept and the move fails).
    enum class RenameTarget { ReplaceExisting, MustBeAbsent };
    REZIVIROR_EXPORT bool uncheckedRenameReplace(const QString &originFileName, const QString &destinationFileName, QString *errorString,
        RenameFlush flush = RenameFlush::WriteThrough, RenameTarget target = RenameTarget::ReplaceExisting);
    // Where a replace left the file it replaced.
    enum class ReplacedFile { KeptAtBackup, Gone };
    // Puts origin in destination's place and keeps the file it replaces at
    // backupFileName: what was written into that file up to the switch, even
    // after a last look at it, can still be read there. File systems that keep
    // nothing get the replacing move, and a destination gone meanwhile gets a
    // move that keeps whatever appears there (kept: Gone).
    REZIVIROR_EXPORT bool replaceKeepingReplaced(const QString &originFileName, const QString &destinationFileName,
        const QString &backupFileName, QString *errorString, ReplacedFile *kept, RenameFlush flush = RenameFlush::WriteThrough);

    // Which file a look found at a name: its index, size and time to the millisecond. Saved
    // into or saved over since, it is another file.
    struct SeenFile {
        quint64 inode = 0;
        qint64 size = -1;
        qint64 mtimeMs = 0;
    };
    // Only a plain file (no folder, no link) is seen. Taken before a look at the content,
    // it shows any save after that look.
    REZIVIROR_EXPORT std::optional<SeenFile> seeFile(const QString &path);
    REZIVIROR_EXPORT bool isStillSeenFile(const QString &path, const SeenFile &seen);

    // What became of a file that was to be removed only while it still is what was seen.
    enum class SeenFileRemoval {
        Removed, // still a file of the seen size and time: removed
        Gone, // nothing was at its name any more
        PutBack, // changed since it was seen: back at its name, whole
        KeptAside, // changed since it was seen, and could not go back: whole at the kept name
        Failed, // could not be taken from its name, or not removed (see the error): left where it was
    };
    // Removes the file at path only if it still is a file (no folder, no link) of the seen size
    // and time. It is moved from its name to keptAt first and looked at there: a change saved
    // by name after the look can then not be removed with it. keptAt must be free and on the
    // same file system, under a name no sync takes.
    REZIVIROR_EXPORT SeenFileRemoval removeFileAsSeen(
        const QString &path, const QString &keptAt, qint64 seenSize, time_t seenTime, QString *errorString = nullptr);
    // The second half of the above for a file already moved from its name, where nothing saves
    // into it any more (such as the file a replace kept aside): Removed, Gone, KeptAside (it
    // changed and stays) or Failed.
    REZIVIROR_EXPORT SeenFileRemoval removeKeptFileAsSeen(
        const QString &keptAt, qint64 seenSize, time_t seenTime, QString *errorString = nullptr);
    // Both of the above with what "as seen" means told by the caller, who looks at the file at
    // keptAt. A write that lands between that look and the removal, through a descriptor some
    // program held open all along, puts the file back at keptAt (KeptAside).
    REZIVIROR_EXPORT SeenFileRemoval removeFileAsSeen(const QString &path, const QString &keptAt,
        const std::function<bool(const QString &keptAt)> &isAsSeen, QString *errorString = nullptr);
    REZIVIROR_EXPORT SeenFileRemoval removeKeptFileAsSeen(
        const QString &keptAt, const std::function<bool(const QString &keptAt)> &isAsSeen, QString *errorString = nullptr);

    REZIVIROR_EXPORT bool removeRecursively(const QString &path,
                                            const std::function<void(const QString &path, bool isDir)> &onDeleted = nullptr,
                                            QStringList *errors = nullptr,
                                            const std::function<void(const QString &path, bool isDir)> &onError = nullptr,
                                            const std::function<bool(const QString &path, QString *errorString)> &removeFile = nullptr);

    REZIVIROR_EXPORT bool isFolderReadOnly(const std::filesystem::path &path) noexcept;
    REZIVIROR_EXPORT bool setFolderPermissions(const QString &path, FolderPermissions permissions, bool *permissionsChanged = nullptr) noexcept;

    struct SecuritySnapshot;

    // Gives a folder the wanted permissions for the guard's lifetime and then
    // puts back exactly what it found.
    class REZIVIROR_EXPORT FilePermissionsRestore
    {
    public:
        FilePermissionsRestore(const QString &path, FolderPermissions temporaryPermissions);
        ~FilePermissionsRestore();
        FilePermissionsRestore(const FilePermissionsRestore &) = delete;
        FilePermissionsRestore &operator=(const FilePermissionsRestore &) = delete;

    private:
        QString _path;
        FolderPermissions _initialPermissions = FolderPermissions::ReadWrite;
        bool _rollbackNeeded = false;
        // What the folder's permissions were before the change.
        std::unique_ptr<SecuritySnapshot> _snapshot;
    };

    // ---- application lock files ----

    struct REZIVIROR_EXPORT FileLockingInfo
    {
        enum Type : qint32 {
            Undetermined = -1,
            Locked = 0,
            Unlocked = 1,
        };
        QString documentPath;
        qint32 lockState = Undetermined;
    };

    REZIVIROR_EXPORT bool isMatchingOfficeFileExtension(const QString &path);
    REZIVIROR_EXPORT bool isMatchingAffinityDocumentExtension(const QString &path);
    REZIVIROR_EXPORT bool isMatchingAutoCADDocumentExtension(const QString &path);
    REZIVIROR_EXPORT bool isMatchingAdobeDocumentExtension(const QString &path);
    REZIVIROR_EXPORT QString filePathLockFilePatternMatch(const QString &path);
    REZIVIROR_EXPORT QStringList findAllLockFilesInDir(const QString &dirPath);
    REZIVIROR_EXPORT FileLockingInfo lockFileTargetFilePath(const QString &lockFilePath, const QString &lockFileNamePattern);
}

}
