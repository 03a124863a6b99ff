#pragma once
// The local file-system layer: long paths, existence and type queries,
// rename and removal, hidden and read-only attributes, locks and volumes.

#include "common/lodixlib.h"
#include "common/utility_win.h"

#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QObject>
#include <QtCore/QString>

#include <filesystem>

class QFile;

namespace FRW {

LODIX_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcFileSystem)

namespace FileSystem {
    Q_NAMESPACE_EXPORT(LODIX_EXPORT)

    enum class LockMode {
        Shared = 0,
        Exclusive = 1,
        SharedRead = 2,
    };
    Q_ENUM_NS(LockMode)

    enum class FolderPermissions {
        ReadOnly = 0,
        ReadWrite = 1,
    };
    Q_ENUM_NS(FolderPermissions)

    LODIX_EXPORT QString longWinPath(const QString &path);
    LODIX_EXPORT QString pathtoUNC(const QString &path);
    LODIX_EXPORT QString joinPath(const QString &folder, const QString &file);

    // The file information is used only when it describes exactly this path.
    LODIX_EXPORT bool fileExists(const QString &path, const QFileInfo &info = QFileInfo());
    LODIX_EXPORT bool isDir(const QString &path, const QFileInfo &info = QFileInfo());
    LODIX_EXPORT bool isFile(const QString &path, const QFileInfo &info = QFileInfo());
    LODIX_EXPORT bool isSymLink(const QString &path, const QFileInfo &info = QFileInfo());
    LODIX_EXPORT bool isJunction(const QString &path);
    LODIX_EXPORT bool isLnkFile(const QString &path);
    LODIX_EXPORT bool isExcludeFile(const QString &path);
    LODIX_EXPORT bool isFileHidden(const QString &path);
    // Whether the name alone hides the entry on this system (a leading dot), so
    // that no hidden attribute needs to be set for it to be hidden.
    LODIX_EXPORT bool nameHidesEntry(QStringView fileName);
    // The part of a '/'-separated path after its last slash: the whole path where it has none.
    inline QStringView lastComponent(QStringView path)
    {
        return path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    }
    LODIX_EXPORT bool isReadable(const QString &path, const QFileInfo &info = QFileInfo());
    LODIX_EXPORT bool isWritable(const QString &path, const QFileInfo &info = QFileInfo());
    LODIX_EXPORT bool isFileLocked(const QString &path, LockMode mode);

    // Never replaces an existing destination.
    LODIX_EXPORT bool rename(const QString &source, const QString &destination, QString *errorString = nullptr);
    LODIX_EXPORT bool remove(const QString &path, QString *errorString = nullptr);
    // Into the desktop's trash (its note beside it); refused, never waited on, where the trash
    // takes no new file.
    LODIX_EXPORT bool moveToTrash(const QString &path, QString *errorString = nullptr);
    LODIX_EXPORT bool openAndSeekFileSharedRead(QFile *file, QString *errorString, qint64 seek);

    LODIX_EXPORT void setFileHidden(const QString &path, bool hidden);
    LODIX_EXPORT void setFileReadOnly(const QString &path, bool readOnly);
    LODIX_EXPORT bool setFileReadOnlyWeak(const QString &path, bool readOnly);
    LODIX_EXPORT void setFolderMinimumPermissions(const QString &path);

    LODIX_EXPORT std::filesystem::perms filePermissionsWin(const QString &path);
    LODIX_EXPORT std::filesystem::perms filePermissionsWinSymlinkSafe(const QString &path);
    LODIX_EXPORT void setFilePermissionsWin(const QString &path, std::filesystem::perms permissions);
    LODIX_EXPORT bool setAclPermission(const QString &path, FolderPermissions permissions);

    // The file-system name of the path's volume ("NTFS", "FAT32", "exFAT"), or empty.
    LODIX_EXPORT QString volumeFileSystemName(const QString &path);
    // The type of the path's volume as the system names it ("ext4", "vfat", "NTFS"), or empty.
    // The name above is what the volume information tells programs, which on this system
    // stands in with "NTFS" for every file system that holds what the client stores.
    LODIX_EXPORT QString volumeFileSystemType(const QString &path);
    LODIX_EXPORT Utility::Handle tryLockFile(const QString &path, LockMode mode);
}

}
