#include "common/filesystembase.h"
#include "platform/fileapi.h"
#include "platform/winerror.h"

#include <QtCore/QDir>
#include <QtCore/QFile>

namespace FRW {

Q_LOGGING_CATEGORY(lcFileSystem, "brimvale.sync.filesystem", QtInfoMsg)

namespace FileSystem {

namespace {
    const WCHAR *wide(const QString &s)
    {
        return reinterpret_cast<const WCHAR *>(s.utf16());
    }

    bool describesSamePath(const QString &path, const QFileInfo &info)
    {
        return !info.filePath().isEmpty() && info.filePath() == path;
    }
}

QString pathtoUNC(const QString &path)
{
    if (path.isEmpty())
        return path;
    QString p = QDir::toNativeSeparators(path);
    p.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (p.startsWith(QLatin1String("\\\\")))
        return p;
    if (p.startsWith(QLatin1Char('\\')))
        return QStringLiteral("\\\\?") + p;
    return QStringLiteral("\\\\?\\") + p;
}

QString longWinPath(const QString &path)
{
    return pathtoUNC(path);
}

QString joinPath(const QString &folder, const QString &file)
{
    if (folder.isEmpty()) {
        qCWarning(lcFileSystem) << "joinPath called with an empty path; returning file=" << file;
        return QDir::toNativeSeparators(file);
    }
    if (file.isEmpty()) {
        qCWarning(lcFileSystem) << "joinPath called with an empty file; returning path=" << folder;
        return QDir::toNativeSeparators(folder);
    }
    const QChar last = folder.back();
    if (last == QLatin1Char('/') || last == QLatin1Char('\\'))
        return QDir::toNativeSeparators(folder + file);
    return QDir::toNativeSeparators(folder + QDir::separator() + file);
}

bool isLnkFile(const QString &path)
{
    return path.endsWith(QLatin1String(".lnk"), Qt::CaseSensitive);
}

bool isExcludeFile(const QString &path)
{
    return path.compare(QLatin1String(".sync-exclude.lst"), Qt::CaseInsensitive) == 0
        || path.compare(QLatin1String("exclude.lst"), Qt::CaseInsensitive) == 0
        || path.endsWith(QLatin1String("/.sync-exclude.lst"), Qt::CaseInsensitive)
        || path.endsWith(QLatin1String("/exclude.lst"), Qt::CaseInsensitive);
}

bool fileExists(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path)) {
        if (describesSamePath(path, info))
            return info.exists() || info.isSymLink();
        const QFileInfo fresh(path);
        return fresh.exists() || fresh.isSymLink();
    }
    return GetFileAttributesW(wide(longWinPath(path))) != INVALID_FILE_ATTRIBUTES;
}

bool isDir(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path))
        return describesSamePath(path, info) ? info.isDir() : QFileInfo(path).isDir();
    const DWORD attributes = GetFileAttributesW(wide(longWinPath(path)));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool isFile(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path))
        return describesSamePath(path, info) ? info.isFile() : QFileInfo(path).isFile();
    return !isDir(path);
}

bool isFileHidden(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(wide(longWinPath(path)));
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
}

void setFileHidden(const QString &path, bool hidden)
{
    if (path.isEmpty())
        return;
    const QString longPath = longWinPath(path);
    const DWORD attributes = GetFileAttributesW(wide(longPath));
    if (attributes == INVALID_FILE_ATTRIBUTES)
        return;
    const bool isHidden = attributes & FILE_ATTRIBUTE_HIDDEN;
    if (hidden != isHidden)
        SetFileAttributesW(wide(longPath), hidden ? (attributes | FILE_ATTRIBUTE_HIDDEN) : (attributes & ~DWORD(FILE_ATTRIBUTE_HIDDEN)));
}

bool rename(const QString &source, const QString &destination, QString *errorString)
{
    QString error;
    bool success = false;
    // Never replace: QFile::rename refuses an existing destination.
    QFile file(source);
    success = file.rename(destination);
    if (!success)
        error = file.errorString();
    if (!success) {
        qCWarning(lcFileSystem) << "Error renaming file" << source << "to" << destination << "failed: " << error;
        if (errorString)
            *errorString = error;
    }
    return success;
}

bool remove(const QString &path, QString *errorString)
{
    QFile file(path);
    if (!fileExists(path))
        qCWarning(lcFileSystem) << path << "has been already deleted";
    if (file.remove())
        return true;
    if (errorString)
        *errorString = file.errorString();
    qCWarning(lcFileSystem) << file.errorString() << path;
    return false;
}

QString volumeFileSystemName(const QString &path)
{
    QString root;
    if (path.size() >= 2 && path.at(1) == QLatin1Char(':'))
        root = path.left(2) + QLatin1Char('\\');
    else if (path.startsWith(QLatin1Char('/')))
        // A POSIX absolute path has no drive letter: its volume is the one
        // holding the nearest existing folder.
        for (QFileInfo info(path); !info.filePath().isEmpty(); info = QFileInfo(info.absolutePath())) {
            if (info.exists()) {
                root = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
                break;
            }
            if (info.absolutePath() == info.absoluteFilePath())
                break;
        }
    if (root.isEmpty())
        return {};
    WCHAR name[4096];
    if (!GetVolumeInformationW(wide(root), nullptr, 0, nullptr, nullptr, nullptr, name, 4096))
        return {};
    return QString::fromUtf16(name);
}

}
}
