/*
 * Answers questions about files and changes them for the sync code: existence, type, hidden and
 * read-only state, locks, renaming, deletion, trash and volume names. Most calls with Win32 names
 * take their path through longWinPath and wide, while names ending in ".lnk" are kept away from
 * Qt's file queries in the type and access tests and go to those calls or to std::filesystem
 * instead. Making a file read-only or writable runs through setFileReadOnly, which changes the
 * access list with setAclPermission and then the attribute; remove relies on it before deleting.
 * Failures come back as return values, optional error strings and log lines. The functions share
 * no data of their own, but the system's last-error value carries the reason from tryLockFile to
 * isFileLocked, so nothing may overwrite it in between.
 */
#include "common/filesystembase.h"
#include "platform/aclapi.h"
#include "platform/fileapi.h"
#include "platform/io.h"
#include "platform/winerror.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <memory>
#include <system_error>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStandardPaths>
#include <QtCore/QStorageInfo>
#include <QtCore/QDateTime>
#include <QtCore/QUrl>

namespace FRW {

// The threshold is info, so the qCDebug lines in setAclPermission stay silent unless this category
// is turned up.
Q_LOGGING_CATEGORY(lcFileSystem, "brimvale.sync.filesystem", QtInfoMsg)

namespace FileSystem {

namespace {
    // The pointer refers to the string's own buffer and lasts only as long as that string is alive
    // and unchanged. Wrapping a temporary, as in wide(longWinPath(path)), works inside a call's
    // argument list because the temporary lives until the full expression ends; storing the
    // pointer would leave it dangling.
    const WCHAR *wide(const QString &s)
    {
        return reinterpret_cast<const WCHAR *>(s.utf16());
    }

    const char *action(bool readOnly)
    {
        return readOnly ? "readonly" : "read write";
    }

    // The comparison is by exact spelling, so "/a/b" and "/a//b" do not match. A mismatch costs
    // one fresh query and never a wrong answer about another file, and the empty QFileInfo of
    // callers that have none to pass falls out here too.
    bool describesSamePath(const QString &path, const QFileInfo &info)
    {
        return !info.filePath().isEmpty() && info.filePath() == path;
    }
}

// Builds the extended-length form. "C:/x" gains four characters and becomes "\\?\C:\x"; "/home/a"
// gains three, since its own leading slash supplies the last one, and becomes "\\?\home\a". A path
// that already starts with two separators, such as "//server/share" or one converted earlier, gets
// no prefix, so converting twice gives the same result as converting once.
QString pathtoUNC(const QString &path)
{
    if (path.isEmpty())
        return path;
    // Every file-system call takes this form of its path: one string written
    // once, the prefix and the path with its separators turned.
    const auto isSeparator = [](QChar c) { return c == QLatin1Char('/') || c == QLatin1Char('\\'); };
    const qsizetype size = path.size();
    const QChar *from = path.constData();
    const char16_t *prefix = u"";
    // The size test comes first because it guards both index reads; a lone "/" then takes the
    // three-character prefix.
    if (!(size >= 2 && isSeparator(from[0]) && isSeparator(from[1])))
        prefix = isSeparator(from[0]) ? u"\\\\?" : u"\\\\?\\";
    const qsizetype prefixSize = std::char_traits<char16_t>::length(prefix);
    // The buffer starts uninitialized, so the copy and the loop below must together write exactly
    // prefixSize + size characters.
    QString p(prefixSize + size, Qt::Uninitialized);
    char16_t *to = reinterpret_cast<char16_t *>(p.data());
    std::copy(prefix, prefix + prefixSize, to);
    to += prefixSize;
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = from[i].unicode();
        to[i] = c == u'/' ? u'\\' : c;
    }
    return p;
}

QString longWinPath(const QString &path)
{
    return pathtoUNC(path);
}

// Exactly one separator ends up between the parts: "a" and "b" get one inserted, while "a/" and
// "b" are simply concatenated. An empty part is logged and the other is returned alone, so an
// empty folder never turns a relative name into one that starts at the root.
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

// The match is case-sensitive: "a.LNK" is not treated as a shortcut and takes the Qt branch in the
// functions that ask here.
bool isLnkFile(const QString &path)
{
    return path.endsWith(QLatin1String(".lnk"), Qt::CaseSensitive);
}

// Matches the bare name or the last component after a forward slash. "/x/exclude.lst" matches,
// whereas "/x/my-exclude.lst" does not, because the slash is part of the compared ending.
bool isExcludeFile(const QString &path)
{
    return path.compare(QLatin1String(".sync-exclude.lst"), Qt::CaseInsensitive) == 0
        || path.compare(QLatin1String("exclude.lst"), Qt::CaseInsensitive) == 0
        || path.endsWith(QLatin1String("/.sync-exclude.lst"), Qt::CaseInsensitive)
        || path.endsWith(QLatin1String("/exclude.lst"), Qt::CaseInsensitive);
}

// A supplied QFileInfo is used only if it was built from the same path string; its answer may be
// cached, so a caller that has just changed the file should pass none. Dangling links count as
// existing on the Qt and lstat branches alike.
bool fileExists(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path)) {
        if (describesSamePath(path, info))
            return info.exists() || info.isSymLink();
        // An entry or a link, even a dangling one: what one lstat tells
        // (QFileInfo asks twice for a missing entry, once for each).
        struct stat st;
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0;
    }
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(wide(longWinPath(path)), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    return true;
}

// For a ".lnk" name the attributes come from the directory entry the search returns; a search that
// finds nothing means no directory. The find handle can be closed before the test because the data
// was copied into the local structure.
bool isDir(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path))
        return describesSamePath(path, info) ? info.isDir() : QFileInfo(path).isDir();
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileW(wide(longWinPath(path)), &data);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    return data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
}

bool isFile(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path))
        return describesSamePath(path, info) ? info.isFile() : QFileInfo(path).isFile();
    return !isDir(path);
}

// A ".lnk" name counts as a link only if it is a mount point, so an ordinary shortcut file is
// reported as not being one.
bool isSymLink(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path))
        return describesSamePath(path, info) ? info.isSymLink() : QFileInfo(path).isSymLink();
    return isJunction(path);
}

// Both conditions are needed: dwReserved0 holds a reparse tag only when the reparse-point
// attribute is set, and is otherwise undefined. Other reparse points, symbolic links among them,
// carry a different tag and give false.
bool isJunction(const QString &path)
{
    WIN32_FIND_DATAW data;
    const HANDLE find = FindFirstFileExW(wide(longWinPath(path)), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
    if (find == INVALID_HANDLE_VALUE)
        return false;
    FindClose(find);
    return (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) && data.dwReserved0 == IO_REPARSE_TAG_MOUNT_POINT;
}

bool isFileHidden(const QString &path)
{
    const DWORD attributes = GetFileAttributesW(wide(longWinPath(path)));
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first comparison a failed query
    // would read as hidden.
    const bool attributeSet = attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_HIDDEN);
    if (isLnkFile(path))
        return attributeSet;
    // The toolkit's test: on this system a leading dot hides a name too.
    return attributeSet || QFileInfo(path).isHidden();
}

// Judges by name alone and never touches the disk. "/a/.git" and ".git" give true; ".", ".." and a
// path ending in a slash, whose last component is empty, give false. With no slash lastIndexOf
// returns -1, so the view starts at 0 and covers the whole name.
bool nameHidesEntry(QStringView fileName)
{
    const qsizetype slash = fileName.lastIndexOf(QLatin1Char('/'));
    const QStringView name = fileName.mid(slash + 1);
    return name.size() > 1 && name.startsWith(QLatin1Char('.')) && name != QLatin1String("..");
}

// Reads the current attributes first and changes only the hidden bit, so the other attributes
// survive. Nothing is written when the state already matches, and a path whose attributes cannot
// be read is left alone without a log line.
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

namespace {
    // The bit comes from the simplified permissions of filePermissionsWin. If that query throws,
    // it yields perms::none and the answer here is false.
    bool hasOwnerPermission(const QString &path, std::filesystem::perms bit)
    {
        const auto permissions = filePermissionsWin(path);
        return (permissions & bit) != std::filesystem::perms::none;
    }
}

bool isReadable(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path))
        return describesSamePath(path, info) ? info.isReadable() : QFileInfo(path).isReadable();
    return hasOwnerPermission(path, std::filesystem::perms::owner_read);
}

bool isWritable(const QString &path, const QFileInfo &info)
{
    if (!isLnkFile(path))
        return describesSamePath(path, info) ? info.isWritable() : QFileInfo(path).isWritable();
    return hasOwnerPermission(path, std::filesystem::perms::owner_write);
}

// Opens the file in the requested mode and probes for byte-range locks held by others. The probe
// lock is released at once, so what the returned handle goes on holding is its share mode: with
// Exclusive the share is 0 and further opens are refused while the handle lives. An empty result
// leaves the reason in GetLastError.
Utility::Handle tryLockFile(const QString &path, LockMode mode)
{
    // No separate existence test: the open reports a missing file itself.
    const QString longPath = longWinPath(path);
    // These defaults are the exclusive case. Shared widens only the sharing and still asks for
    // write access; SharedRead also drops to read access, so it can succeed on a file the caller
    // may not write.
    DWORD access = GENERIC_READ | GENERIC_WRITE;
    DWORD share = 0;
    switch (mode) {
    case LockMode::Shared:
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        break;
    case LockMode::SharedRead:
        access = GENERIC_READ;
        share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        break;
    case LockMode::Exclusive:
    default:
        break;
    }
    // Backup semantics are what let this open a directory as well as a file.
    const HANDLE handle = CreateFileW(wide(longPath), access, share, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return {};
    // Offset 0 with both length halves at 0xFFFFFFFF covers 2^64 - 1 bytes, so a lock held
    // anywhere in the file's contents makes this fail.
    if (!LockFile(handle, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF)) {
        // Closing must not overwrite the reason the lock failed.
        const DWORD error = GetLastError();
        CloseHandle(handle);
        SetLastError(error);
        return {};
    }
    UnlockFile(handle, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF);
    return Utility::Handle(handle);
}

// Only a sharing or lock violation counts as locked. A missing file is quietly not locked, and
// other failures, such as denied access, are logged and reported as not locked, so false does not
// promise that the file can be opened.
bool isFileLocked(const QString &path, LockMode mode)
{
    const Utility::Handle handle = tryLockFile(path, mode);
    if (handle)
        return false;
    // Must stay directly after the failed attempt, since any system call in between could replace
    // the error.
    const DWORD error = GetLastError();
    switch (error) {
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
        return true;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
        return false;
    default:
        qCWarning(lcFileSystem) << "tryLockFile" << path << Utility::formatWinError(long(error));
        return false;
    }
}

bool rename(const QString &source, const QString &destination, QString *errorString)
{
    // No replace flag: a destination makes the move fail however late it
    // appears. (QFile::rename looks first, then falls back to copying over a
    // destination that turned up after its look, truncating it.)
    const DWORD writeThrough = isLnkFile(source) || isLnkFile(destination) ? MOVEFILE_WRITE_THROUGH : 0;
    // The copy flag lets a file move to another volume by copy and delete. For ".lnk" names the
    // write-through flag also holds the call back until the move has reached the disk.
    const bool success = MoveFileExW(wide(longWinPath(source)), wide(longWinPath(destination)), MOVEFILE_COPY_ALLOWED | writeThrough);
    if (!success) {
        // The error is fetched and formatted before logging, which could itself change the
        // last-error value.
        const QString error = Utility::formatWinError(long(GetLastError()));
        qCWarning(lcFileSystem) << "Error renaming file" << source << "to" << destination << "failed: " << error;
        if (errorString)
            *errorString = error;
    }
    return success;
}

namespace {
    // Gives the familiar nine-letter form: 0555 becomes "r-xr-xr-x". The bits array and the
    // letters string are read with the same index, so their order must stay in step.
    QString permissionLetters(std::filesystem::perms p)
    {
        using std::filesystem::perms;
        const perms bits[] = {perms::owner_read, perms::owner_write, perms::owner_exec, perms::group_read, perms::group_write,
                              perms::group_exec, perms::others_read, perms::others_write, perms::others_exec};
        const char letters[] = "rwxrwxrwx";
        QString out;
        for (int i = 0; i < 9; ++i)
            out += (p & bits[i]) != perms::none ? QLatin1Char(letters[i]) : QLatin1Char('-');
        return out;
    }
}

// Clears whatever setFileReadOnly can clear, then deletes. The permissions are not put back if the
// deletion fails, and errorString is written only on failure.
bool remove(const QString &path, QString *errorString)
{
    // The read-only attribute and any deny entry would keep the file.
    setFileReadOnly(path, false);
    QFile file(path);
    // A missing file is only logged; file.remove() below still decides the result, so the caller
    // gets false and an error text.
    if (!fileExists(path))
        qCWarning(lcFileSystem) << path << "has been already deleted";
    if (file.remove())
        return true;
    if (errorString)
        *errorString = file.errorString();
    qCWarning(lcFileSystem) << file.errorString() << path;
    try {
        // Logs the permissions twice, first following a link to its target and then for the path
        // itself, so a difference between the two strings points to a link.
        qCInfo(lcFileSystem) << "permissions" << permissionLetters(filePermissionsWin(path))
                             << permissionLetters(filePermissionsWinSymlinkSafe(path));
    } catch (const std::filesystem::filesystem_error &e) {
        qCWarning(lcFileSystem) << "exception when modifying permissions" << e.what() << "- path1:" << e.path1().c_str() << "- path2:"
                                << e.path2().c_str();
    } catch (const std::system_error &e) {
        qCWarning(lcFileSystem) << "exception when modifying permissions" << e.what() << "- path:" << path;
    } catch (...) {
        qCWarning(lcFileSystem) << "exception when modifying permissions -  path:" << path;
    }
    return false;
}

namespace {
    // The trash folder a file goes to, as the desktop's file managers look for it: the home
    // trash for a file on the home folder's volume, otherwise the volume's own at its top (an
    // administrator's ".Trash/<uid>", or ".Trash-<uid>", made here), the home trash where
    // neither is.
    QString trashFolderFor(const QStorageInfo &volume, const QString &homeTrash)
    {
        if (!volume.isValid() || volume == QStorageInfo(QDir::home()))
            return homeTrash;
        // The administrator's folder is used only if it already exists; it is never created here.
        const QString uid = QString::number(::getuid());
        const QString shared = volume.rootPath() + QStringLiteral("/.Trash/") + uid;
        if (QFileInfo(shared).isDir())
            return shared;
        const QString own = volume.rootPath() + QStringLiteral("/.Trash-") + uid;
        // mkdir also returns false when the folder already exists, so the permissions are set only
        // on a folder made by this call. The isDir test afterwards accepts either case and falls
        // back to the home trash if creation failed.
        if (QDir(volume.rootPath()).mkdir(QStringLiteral(".Trash-") + uid))
            QFile::setPermissions(own, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return QFileInfo(own).isDir() ? own : homeTrash;
    }
}

// Moves the entry by claiming a free name with a note in "info" and then renaming the file into
// "files". On success both exist; on a failed write or rename the note is removed again and the
// source stays where it was. errorString is written only on failure.
bool moveToTrash(const QString &path, QString *errorString)
{
    const auto fail = [errorString](const QString &error) {
        if (errorString)
            *errorString = error;
        return false;
    };
    // The home trash is the fallback of every other trash: make sure it exists
    // first, and refuse otherwise, so that a file never lands in a random place.
    const QString homeTrash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
    if (!QDir().mkpath(homeTrash + QStringLiteral("/files")) || !QDir().mkpath(homeTrash + QStringLiteral("/info")))
        return fail(QStringLiteral("The trash folder %1 cannot be created").arg(homeTrash));
    // cleanPath drops a trailing slash; without that, "/a/b/" would have an empty fileName() and
    // no name to use in the trash.
    const QFileInfo source(QDir::cleanPath(path));
    // exists() follows links and is false for a dangling one, so isSymLink() is asked as well to
    // let broken links be trashed.
    if (!source.exists() && !source.isSymLink())
        return fail(QString::fromLocal8Bit(std::strerror(ENOENT)));
    // Asks about the parent folder and not the path itself: a link lives on its folder's volume
    // even when its target is elsewhere, and the rename moves the link.
    const QStorageInfo volume(source.absolutePath());
    const QString trash = trashFolderFor(volume, homeTrash);
    const QString files = trash + QStringLiteral("/files/");
    const QString info = trash + QStringLiteral("/info/");
    // The results are not checked because a missing folder shows up below, when the note cannot be
    // opened.
    QDir().mkpath(files);
    QDir().mkpath(info);
    // The note in "info" is made first, exclusively, and names the file's place: in the home
    // trash the whole path, in a volume's own the path from the volume's top. Only a name
    // taken moves on to the next one, a bounded number of times: Qt's own move tries name
    // after name for as long as the note cannot be made, whatever the reason, and on a disk
    // that is full, read-only or failing it never returned (a run hung for good).
    const QString place = trash == homeTrash ? source.absoluteFilePath()
                                             : QDir(volume.rootPath()).relativeFilePath(source.absoluteFilePath());
    // Percent-encoding keeps the slashes: on a volume mounted at "/mnt/usb", the file
    // "/mnt/usb/docs/a b.txt" is noted as "docs/a%20b.txt".
    const QByteArray note = "[Trash Info]\nPath=" + QUrl::toPercentEncoding(place, "/") + "\nDeletionDate="
        + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddThh:mm:ss")).toUtf8() + "\n";
    constexpr int nameTries = 1000;
    for (int i = 0; i < nameTries; ++i) {
        // The first try uses the plain name, the following ones a padded counter: "a.txt",
        // "a.txt-0001", up to "a.txt-0999".
        const QString name = i == 0 ? source.fileName() : QStringLiteral("%1-%2").arg(source.fileName()).arg(i, 4, 10, QLatin1Char('0'));
        // The rename below would silently replace an existing file, so a name in use in "files" is
        // passed over even if it has no note. The link test catches dangling links, which exists()
        // misses.
        if (QFileInfo::exists(files + name) || QFileInfo(files + name).isSymLink())
            continue;
        const QByteArray notePath = QFile::encodeName(info + name + QStringLiteral(".trashinfo"));
        // O_EXCL makes creating the note an atomic claim on the name: of two processes trying the
        // same one, the loser gets EEXIST and goes on to the next.
        const int fd = ::open(notePath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST)
                continue;
            return fail(QStringLiteral("The trash folder %1 takes no new file: %2").arg(trash, QString::fromLocal8Bit(std::strerror(errno))));
        }
        // A short write counts as a failure too. It sets no errno, so incomplete notes are
        // reported as EIO.
        const bool written = ::write(fd, note.constData(), size_t(note.size())) == note.size();
        ::close(fd);
        int error = EIO;
        if (written) {
            // A plain rename cannot cross file systems and there is no copying as a fallback. If
            // the trash turns out to be on another one, the call fails, the note is removed and
            // the file stays in place.
            if (::rename(QFile::encodeName(source.absoluteFilePath()).constData(), QFile::encodeName(files + name).constData()) == 0)
                return true;
            // Saved before unlink, which may change errno.
            error = errno;
        }
        ::unlink(notePath.constData());
        return fail(QString::fromLocal8Bit(std::strerror(error)));
    }
    return fail(QStringLiteral("No free name in the trash folder %1").arg(trash));
}

// Opens the file named by the QFile so that others may still read, write, rename or delete it
// meanwhile, and positions it at seek. Ownership passes from the Win32 handle to a descriptor and
// then to the QFile, and each failure before the last step must release the current owner exactly
// once.
bool openAndSeekFileSharedRead(QFile *file, QString *errorString, qint64 seek)
{
    QString error;
    auto fail = [&](const QString &text) {
        if (errorString)
            *errorString = text;
        return false;
    };
    // Cleared up front, so the string is empty after success whatever it held before.
    if (errorString)
        errorString->clear();
    SECURITY_ATTRIBUTES attributes = {24, nullptr, FALSE};
    const HANDLE handle = CreateFileW(wide(longWinPath(file->fileName())), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, &attributes, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return fail(Utility::formatWinError(long(GetLastError())));
    // Once this succeeds, the descriptor owns the handle. Before that point CloseHandle is the
    // right release, afterwards only close(fd); doing both would close it twice.
    const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), 0);
    if (fd < 0) {
        CloseHandle(handle);
        return fail(QStringLiteral("could not make fd from handle"));
    }
    // AutoCloseHandle makes the QFile close the descriptor when it is itself closed. If the open
    // fails, the descriptor still belongs to this function.
    if (!file->open(fd, QIODevice::ReadOnly, QFile::AutoCloseHandle)) {
        const QString text = file->errorString();
        ::close(fd);
        return fail(text);
    }
    // The descriptor now owns the file; move it to the offset.
    if (!file->seek(seek))
        return fail(file->errorString());
    return true;
}

// Returns quietly for a missing path. Otherwise it sets both the access list and the read-only
// attribute, and reports problems only in the log.
void setFileReadOnly(const QString &path, bool readOnly)
{
    if (!fileExists(path))
        return;
    const QString longPath = longWinPath(path);
    const DWORD attributes = GetFileAttributesW(wide(longPath));
    const char *action = readOnly ? "readonly" : "read write";
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        qCWarning(lcFileSystem).nospace() << "GetFileAttributesW failed, action=" << action << " filename=" << longPath
                                          << " lastError=" << error << " errorMessage=" << Utility::formatWinError(long(error));
        return;
    }
    // The result is not checked: setAclPermission logs its own failures, and the attribute is
    // still changed when the access list could not be.
    setAclPermission(path, readOnly ? FolderPermissions::ReadOnly : FolderPermissions::ReadWrite);
    const DWORD wanted = readOnly ? (attributes | FILE_ATTRIBUTE_READONLY) : (attributes & ~DWORD(FILE_ATTRIBUTE_READONLY));
    if (!SetFileAttributesW(wide(longPath), wanted)) {
        const DWORD error = GetLastError();
        qCWarning(lcFileSystem).nospace() << "SetFileAttributesW failed, action=" << action << " filename=" << longPath
                                          << " lastError=" << error << " errorMessage=" << Utility::formatWinError(long(error));
    }
}

// Skips the costly work when a file should become writable and its owner can already write it. The
// result tells whether setFileReadOnly was called, not whether it succeeded: false means already
// writable or unreadable permissions. A read-only request is always passed on.
bool setFileReadOnlyWeak(const QString &path, bool readOnly)
{
    if (!readOnly) {
        bool ownerWritable = false;
        if (isLnkFile(path)) {
            try {
                ownerWritable = (filePermissionsWin(path) & std::filesystem::perms::owner_write) != std::filesystem::perms::none;
            } catch (const std::filesystem::filesystem_error &e) {
                qCWarning(lcFileSystem) << path << action(readOnly) << e.what();
                return false;
            } catch (const std::system_error &e) {
                qCWarning(lcFileSystem) << path << e.what();
                return false;
            } catch (...) {
                qCWarning(lcFileSystem) << path;
                return false;
            }
        } else {
            ownerWritable = QFileInfo(path).permission(QFile::WriteOwner);
        }
        if (ownerWritable)
            return false;
    }
    setFileReadOnly(path, readOnly);
    return true;
}

void setFolderMinimumPermissions(const QString &)
{
    // Folders need no extra permissions on this platform.
}

namespace {
    // Reduces the real mode to two outcomes by the owner's write bit: 0644 becomes 0777, and 0444
    // becomes 0777 without 0222, which is 0555. The result therefore tells writable from
    // read-only, not the exact mode on disk.
    std::filesystem::perms permissionsFrom(const QString &path, bool followLinks)
    {
        using std::filesystem::perms;
        const std::filesystem::path p(path.toStdU16String());
        const auto status = followLinks ? std::filesystem::status(p) : std::filesystem::symlink_status(p);
        // status() reports a missing path through its type and does not throw, so it has to be
        // handled here and not in guarded.
        if (status.type() == std::filesystem::file_type::not_found)
            return perms::unknown;
        // Reached only with followLinks false, since status() resolves links. A link itself has no
        // read-only state and is given full permissions.
        if (status.type() == std::filesystem::file_type::symlink)
            return perms::all;
        // The read-only attribute decides, as the owner's write bit.
        return (status.permissions() & perms::owner_write) != perms::none ? perms::all
                                                                          : (perms::all & ~(perms::owner_write | perms::group_write | perms::others_write));
    }

    // Runs f and turns an exception into a log line and the fallback. The return type is deduced
    // from both f() and fallback, so f must return perms even when it has nothing to report.
    // filesystem_error is caught before its base system_error, because the wider handler would
    // otherwise take it and lose the two paths.
    template<typename F>
    auto guarded(const QString &path, std::filesystem::perms fallback, F &&f)
    {
        try {
            return f();
        } catch (const std::filesystem::filesystem_error &e) {
            qCWarning(lcFileSystem) << "exception when checking permissions of symlink" << e.what() << "- path1:" << e.path1().c_str()
                                    << "- path2:" << e.path2().c_str();
        } catch (const std::system_error &e) {
            qCWarning(lcFileSystem) << "exception when checking permissions of symlink" << e.what() << "- path:" << path;
        } catch (...) {
            qCWarning(lcFileSystem) << "exception when checking permissions of symlink -  path:" << path;
        }
        return fallback;
    }
}

std::filesystem::perms filePermissionsWin(const QString &path)
{
    return guarded(path, std::filesystem::perms::none, [&] { return permissionsFrom(path, true); });
}

std::filesystem::perms filePermissionsWinSymlinkSafe(const QString &path)
{
    return guarded(path, std::filesystem::perms::none, [&] { return permissionsFrom(path, false); });
}

// Only write access is applied; requested read and execute bits are ignored. A write bit for
// owner, group or others makes the file writable for its owner (0444 becomes 0644), and having
// none of them clears all three (0664 becomes 0444).
void setFilePermissionsWin(const QString &path, std::filesystem::perms permissions)
{
    if (!fileExists(path))
        return;
    guarded(path, std::filesystem::perms::none, [&] {
        using std::filesystem::perms;
        const bool writable = (permissions & (perms::owner_write | perms::group_write | perms::others_write)) != perms::none;
        const std::filesystem::path p(path.toStdU16String());
        const auto current = std::filesystem::status(p).permissions();
        std::filesystem::permissions(p, writable ? (current | perms::owner_write) : (current & ~(perms::owner_write | perms::group_write | perms::others_write)));
        // Only satisfies guarded's return type; the value is discarded.
        return perms::none;
    });
}

namespace {
    // The entry this layer adds for a read-only request.
    constexpr DWORD readOnlyDenyMask = 0x10056;
    constexpr BYTE readOnlyDenyFlags = NO_PROPAGATE_INHERIT_ACE;

    // Recognizes the entry setAclPermission adds by type, flags, mask, size and SID together. The
    // flags must be equal, not merely contain the constant, so an inherited entry, which carries
    // an extra flag, does not match. The cheap comparisons run first, and the size is confirmed
    // before the SID is read.
    bool isOwnDenyEntry(const ACE_HEADER *header, PSID users)
    {
        if (header->AceType != ACCESS_DENIED_ACE_TYPE || header->AceFlags != readOnlyDenyFlags)
            return false;
        const auto *ace = reinterpret_cast<const ACCESS_DENIED_ACE *>(header);
        if (ace->Mask != readOnlyDenyMask)
            return false;
        const DWORD sidLength = GetLengthSid(users);
        return header->AceSize == sizeof(ACCESS_DENIED_ACE) - sizeof(DWORD) + sidLength
            && EqualSid(const_cast<DWORD *>(&ace->SidStart), users);
    }
}

// Rebuilds the access list in a new buffer: for ReadOnly a deny entry first, then the existing
// entries except an earlier copy of that deny entry. ReadOnly applied twice thus leaves one such
// entry, and ReadWrite removes it. The file's list is untouched until SetSecurityInfo at the end,
// so a failure before then changes nothing.
bool setAclPermission(const QString &path, FolderPermissions permissions)
{
    const QString longPath = longWinPath(path);
    // Backup semantics admit folders, and the reparse-point flag opens a link itself, so the
    // change lands on the link and not on its target. Reading and replacing the list need
    // READ_CONTROL and WRITE_DAC.
    std::unique_ptr<void, Utility::HandleDeleter> handle(
        CreateFileW(wide(longPath), MAXIMUM_ALLOWED | WRITE_DAC | READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_ATTRIBUTE_NORMAL, nullptr));
    if (handle.get() == INVALID_HANDLE_VALUE) {
        qCWarning(lcFileSystem).nospace() << "CreateFileW failed, path=" << longPath
                                          << " errorMessage=" << Utility::formatWinError(long(GetLastError()));
        return false;
    }

    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
    // dacl points into the returned descriptor and is not freed separately, so descriptor must
    // outlive the copy loop below. This call returns its error code directly and does not use
    // GetLastError.
    const DWORD securityResult = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                                 nullptr, &rawDescriptor);
    std::unique_ptr<void, Utility::LocalFreeDeleter> descriptor(rawDescriptor);
    if (securityResult != ERROR_SUCCESS) {
        qCWarning(lcFileSystem).nospace() << "GetSecurityInfo failed, path=" << longPath
                                          << " errorMessage=" << Utility::formatWinError(long(securityResult));
        return false;
    }
    // A null list is not an empty one: it means no access control at all and offers no entries to
    // copy, so the function refuses it.
    if (!dacl) {
        qCWarning(lcFileSystem).nospace() << "failed to retrieve DACL needed to set a folder read-only or read-write, path=" << longPath;
        return false;
    }

    PSID rawUsers = nullptr;
    if (!ConvertStringSidToSidW(u"S-1-5-32-545", &rawUsers)) {
        qCWarning(lcFileSystem).nospace() << "ConvertStringSidToSidW failed, path=" << longPath
                                          << " errorMessage=" << Utility::formatWinError(long(GetLastError()));
        return false;
    }
    std::unique_ptr<void, Utility::LocalFreeDeleter> users(rawUsers);

    ACL_SIZE_INFORMATION aclSize;
    if (!GetAclInformation(dacl, &aclSize, sizeof(aclSize), AclSizeInformation)) {
        qCWarning(lcFileSystem).nospace() << "GetAclInformation failed, path=" << longPath
                                          << " errorMessage=" << Utility::formatWinError(long(GetLastError()));
        return false;
    }
    qCDebug(lcFileSystem) << "retrieved ACL size information"
                          << " aclSize.AceCount=" << aclSize.AceCount << " aclSize.AclBytesInUse=" << aclSize.AclBytesInUse
                          << " aclSize.AclBytesFree=" << aclSize.AclBytesFree;

    // The old size suffices for ReadWrite, where entries can only disappear. ReadOnly adds one
    // entry: a 12-byte ACCESS_DENIED_ACE less its 4-byte SID placeholder plus the 16-byte SID is
    // 24, so 100 bytes in use become 124. If an earlier deny entry is dropped, its space simply
    // stays unused.
    DWORD newAclSize = aclSize.AclBytesInUse;
    if (permissions == FolderPermissions::ReadOnly) {
        const DWORD extra = GetLengthSid(users.get()) + sizeof(ACCESS_DENIED_ACE) - sizeof(DWORD);
        // An ACL's size is a 16-bit field. If the larger size would not fit, the old one is kept,
        // and an entry that then finds no room makes the add fail and the function return false.
        if (newAclSize + extra < 0xFFFC)
            newAclSize += extra;
    }
    qCDebug(lcFileSystem) << "allocated a new DACL object of size" << newAclSize;
    std::vector<BYTE> buffer(newAclSize);
    auto *newAcl = reinterpret_cast<PACL>(buffer.data());
    if (!InitializeAcl(newAcl, newAclSize, ACL_REVISION)) {
        qCWarning(lcFileSystem).nospace() << "InitializeAcl failed," << " path=" << longPath << " aclSize.AclBytesInUse=" << aclSize.AclBytesInUse
                                          << " newAclSize=" << newAclSize << " errorMessage=" << Utility::formatWinError(long(GetLastError()));
        return false;
    }

    DWORD newAceIndex = 0;
    if (permissions == FolderPermissions::ReadOnly) {
        // Added first because Windows evaluates entries in order: an allow entry ahead of it could
        // grant the access before the denial is seen.
        if (!AddAccessDeniedAceEx(newAcl, ACL_REVISION, readOnlyDenyFlags, readOnlyDenyMask, users.get())) {
            qCWarning(lcFileSystem).nospace() << "AddAccessDeniedAceEx failed, path=" << longPath
                                              << " errorMessage=" << Utility::formatWinError(long(GetLastError()));
            return false;
        }
        newAceIndex = 1;
    }

    // newAceIndex counts the entries already in the new list, so each copy is appended and the
    // original order is kept. It runs apart from i as soon as the deny entry is added or an old
    // one is skipped.
    for (DWORD i = 0; i < aclSize.AceCount; ++i) {
        LPVOID ace = nullptr;
        if (!GetAce(dacl, i, &ace)) {
            qCWarning(lcFileSystem).nospace() << "GetAce failed, path=" << longPath
                                              << " errorMessage=" << Utility::formatWinError(long(GetLastError()));
            return false;
        }
        const auto *header = static_cast<const ACE_HEADER *>(ace);
        // Only the entry this function sets is replaced; deny entries that
        // someone else set stay where they were.
        if (isOwnDenyEntry(header, users.get())) {
            qCDebug(lcFileSystem) << "skipping AceHeader of type ACCESS_DENIED_ACE_TYPE"
                                  << " path=" << longPath << " AceFlags=" << header->AceFlags << " AceSize=" << header->AceSize
                                  << " AceType=" << header->AceType;
            continue;
        }
        if (!AddAce(newAcl, ACL_REVISION, newAceIndex, ace, header->AceSize)) {
            qCWarning(lcFileSystem).nospace() << "AddAce failed," << " path=" << longPath
                                              << " errorMessage=" << Utility::formatWinError(long(GetLastError()))
                                              << " newAclSize=" << newAclSize << " newAceIndex=" << newAceIndex;
            return false;
        }
        ++newAceIndex;
    }

    // The protected flag also cuts the object off from its parent's inheritable entries, so later
    // changes to the parent's list no longer reach it. The result is the error code itself, as
    // with GetSecurityInfo.
    const DWORD setResult = SetSecurityInfo(handle.get(), SE_FILE_OBJECT, PROTECTED_DACL_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                            nullptr, nullptr, newAcl, nullptr);
    if (setResult != ERROR_SUCCESS) {
        qCWarning(lcFileSystem).nospace() << "SetSecurityInfo failed, path=" << longPath
                                          << " errorMessage=" << Utility::formatWinError(long(setResult));
        return false;
    }
    return true;
}

// Finds a volume root and asks for its file system's name. "C:/x" gives the drive root with its
// trailing backslash, which the call requires; a relative path gives no root and an empty result,
// as does a failed query.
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
                // An existing file stands for the folder holding it. For "/data/new/x" with only
                // "/data" present, the walk goes up twice and settles on "/data".
                root = info.isDir() ? info.absoluteFilePath() : info.absolutePath();
                break;
            }
            // The root folder is its own parent; without this test the walk would never end if the
            // root did not report as existing.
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

// Asks Qt rather than the Win32 call. Unlike volumeFileSystemName it accepts a relative path,
// which resolves against the current folder. An empty path, or storage Qt considers invalid, gives
// an empty string.
QString volumeFileSystemType(const QString &path)
{
    // The volume holding the nearest existing folder, as for the name above.
    for (QFileInfo info(path); !info.filePath().isEmpty(); info = QFileInfo(info.absolutePath())) {
        if (info.exists()) {
            const QStorageInfo storage(info.absoluteFilePath());
            return storage.isValid() ? QString::fromUtf8(storage.fileSystemType()) : QString();
        }
        if (info.absolutePath() == info.absoluteFilePath())
            break;
    }
    return {};
}

}
}
