/*
 * Gives the sync engine file operations that hold up against read-only folders, files that change
 * while they are handled, and names that disappear or get taken in between. Win32-style calls
 * through the platform headers serve attributes, access lists, moves and replaces, while POSIX
 * descriptors, Qt and std::filesystem serve the rest. An operation that is refused, or that needs
 * a writable folder, runs under a FilePermissionsRestore, which snapshots the permissions, lifts
 * them and puts them back when it goes out of scope. Removing a file only if it is still the one
 * seen runs in a fixed order: write a note, move the file aside, look at it, remove it, and move
 * it back if it differs. The last part is independent of this: it recognises the lock files of
 * office, design and drawing programs and works out which document each belongs to.
 */
#include "libsync/config/filesystem.h"
#include "common/filesystemkeptaside.h"
#include "common/utility.h"
#include "lodix/vio/lodix_vio_local_win.h"
#include "common/utility_win.h"
#include "platform/aclapi.h"
#include "platform/entryname.h"
#include "platform/fileapi.h"
#include "platform/winerror.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QScopeGuard>

#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace FRW {

// Reduces an ETag header to its bare value, so that weak, compressed and quoted forms compare
// equal: W/"abc-gzip" loses W/, then -gzip, then the quotes, and becomes abc. A null header gives
// an empty array.
QByteArray parseEtag(const char *header)
{
    if (!header)
        return QByteArray();
    QByteArray arr = header;
    // The weak marker goes first, because the quotes are only stripped when they are the very
    // first and last characters.
    if (arr.startsWith("W/"))
        arr = arr.mid(2);
    arr.replace("-gzip", "");
    // The length check keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (arr.length() >= 2 && arr.startsWith('"') && arr.endsWith('"'))
        arr = arr.mid(1, arr.length() - 2);
    return arr;
}

namespace FileSystem {

// What a folder's permissions were: its whole access list (with its
// protection) and its attributes, so that they can be put back as found.
struct SecuritySnapshot
{
    // Speaks for the access list alone; the attributes carry their own marker for unknown,
    // INVALID_FILE_ATTRIBUTES.
    bool valid = false;
    // A byte copy of the whole ACL, held here because the descriptor it was read from is released
    // as soon as the snapshot is taken.
    std::vector<BYTE> dacl;
    // Whether the list was shut off from entries inherited from the parent folder. It has to be
    // restored along with the list, or inheritance would be switched on or off by the restore.
    bool protectedDacl = false;
    DWORD attributes = INVALID_FILE_ATTRIBUTES;
};

namespace {
    // The pointer leads into the string's own buffer. With a temporary, as in
    // wide(longWinPath(path)), it lasts only to the end of the full expression, so use it directly
    // as a call argument and never store it.
    const WCHAR *wide(const QString &s)
    {
        return reinterpret_cast<const WCHAR *>(s.utf16());
    }

    std::string posixPath(const QString &path)
    {
        return platform::toPosixPath(path.toStdU16String());
    }

#ifndef FILE_FLAG_OPEN_NO_RECALL
#define FILE_FLAG_OPEN_NO_RECALL 0x00100000u
#endif

    // Opens a file or folder for its security data only. Backup semantics are what lets a folder
    // be opened at all, and the reparse flag opens a link itself and not its target. Failure comes
    // back as INVALID_HANDLE_VALUE, which is not null, so callers must compare with that value and
    // not test the pointer.
    std::unique_ptr<void, Utility::HandleDeleter> openForSecurity(const QString &path, DWORD access)
    {
        return std::unique_ptr<void, Utility::HandleDeleter>(
            CreateFileW(wide(longWinPath(path)), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_OPEN_NO_RECALL, nullptr));
    }

    // Reads attributes and access list separately, so the attributes can be known while valid
    // stays false. That happens when the entry cannot be opened, the query fails, or there is no
    // access list.
    SecuritySnapshot takeSnapshot(const QString &path)
    {
        SecuritySnapshot snapshot;
        snapshot.attributes = GetFileAttributesW(wide(longWinPath(path)));
        auto handle = openForSecurity(path, READ_CONTROL);
        if (handle.get() == INVALID_HANDLE_VALUE)
            return snapshot;
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
        // The returned list is not a separate allocation: it points into the descriptor, which
        // therefore has to live until the bytes have been copied.
        const DWORD result = GetSecurityInfo(handle.get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &rawDescriptor);
        std::unique_ptr<void, Utility::LocalFreeDeleter> descriptor(rawDescriptor);
        if (result != ERROR_SUCCESS || !dacl)
            return snapshot;
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        if (GetSecurityDescriptorControl(rawDescriptor, &control, &revision))
            snapshot.protectedDacl = control & SE_DACL_PROTECTED;
        const auto *bytes = reinterpret_cast<const BYTE *>(dacl);
        // An ACL is one contiguous block whose header gives its full size, so AclSize bytes hold
        // the header and every entry.
        snapshot.dacl.assign(bytes, bytes + dacl->AclSize);
        snapshot.valid = true;
        return snapshot;
    }

    // Writes back the access list first and the read-only attribute second. Failures are only
    // logged, since this runs from a destructor that has nobody to report to.
    void restoreSnapshot(const QString &path, SecuritySnapshot &snapshot)
    {
        if (snapshot.valid) {
            auto handle = openForSecurity(path, READ_CONTROL | WRITE_DAC);
            if (handle.get() != INVALID_HANDLE_VALUE) {
                // Protection is named explicitly in both directions, so the folder ends up
                // inheriting, or not inheriting, exactly as it did when the snapshot was taken.
                const SECURITY_INFORMATION info = DACL_SECURITY_INFORMATION
                    | (snapshot.protectedDacl ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION);
                const DWORD result = SetSecurityInfo(handle.get(), SE_FILE_OBJECT, info, nullptr, nullptr,
                                                     reinterpret_cast<PACL>(snapshot.dacl.data()), nullptr);
                if (result != ERROR_SUCCESS)
                    qCWarning(lcFileSystem) << "could not restore the access list of" << path << Utility::formatWinError(long(result));
            }
        }
        if (snapshot.attributes != INVALID_FILE_ATTRIBUTES) {
            const QString longPath = longWinPath(path);
            const DWORD now = GetFileAttributesW(wide(longPath));
            // Only the read-only bit is compared and restored. Other attributes may have changed
            // for good reasons since the snapshot and keep their present values.
            if (now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_READONLY) != (snapshot.attributes & FILE_ATTRIBUTE_READONLY)) {
                // Clears the bit in the present attributes, then takes it from the snapshot: with
                // 0x21 now and 0x20 in the snapshot, 0x21 loses its lowest bit and the result is
                // 0x20.
                const DWORD wanted = (now & ~DWORD(FILE_ATTRIBUTE_READONLY)) | (snapshot.attributes & FILE_ATTRIBUTE_READONLY);
                if (!SetFileAttributesW(wide(longPath), wanted))
                    qCWarning(lcFileSystem) << "could not restore the read-only attribute of" << path;
            }
        }
    }
}

// Returns the modification time in whole seconds. A stat that succeeds but reports 0 is treated
// like a failed one, and QFileInfo is asked instead.
time_t getModTime(const QString &filename)
{
    lodix_file_stat_s stat;
    qint64 result = -1;
    if (lodix_vio_local_stat(filename, &stat) == 0 && stat.modtime != 0) {
        result = stat.modtime;
    } else {
        result = Utility::qDateTimeToTime_t(QFileInfo(filename).lastModified());
        qCWarning(lcFileSystem) << "Could not get modification time for" << filename << "with lodix, using QFileInfo:" << result;
    }
    return static_cast<time_t>(result);
}

qint64 getModTimeMsecs(const QString &filename)
{
    platform::EntryBasics basics;
    // The -1 for failure is also the value of a time one millisecond before 1970, so a caller
    // cannot tell the two apart.
    if (!platform::entryBasics(wide(longWinPath(filename)), &basics))
        return -1;
    // Toward negative infinity, as the whole seconds are.
    const int64_t ns = lodix_filetime_to_unix_ns(basics.lastWriteTime);
    // Integer division rounds toward zero, so a negative remainder needs one step down: -1500000
    // ns divides to -1 with remainder -500000 and yields -2, while 1500000 ns yields 1.
    const qint64 ms = ns / 1000000;
    return ns % 1000000 < 0 ? ms - 1 : ms;
}

// Tells whether a file was modified so recently that it may still be written to. Both bounds are
// exclusive.
bool isStillChanging(qint64 modTimeMsecs, qint64 nowMsecs)
{
    const qint64 age = nowMsecs - modTimeMsecs;
    // A time slightly ahead of the clock, by less than ten seconds, still counts as recent. One
    // further ahead does not, or a file dated far in the future would count as changing until that
    // date came.
    return age < minimumFileAgeMsecs && age > -10000;
}

bool setModTime(const QString &filename, time_t modTime)
{
    // Most files take the time at once; only a refused one has its
    // permissions lifted for a second try (reading an access list costs
    // several file-system calls, and this runs for every download).
    if (c_utimes(filename, modTime) == 0)
        return true;
    // Lifts the restriction on the file itself, not on its folder; the destructor puts it back on
    // either return below.
    FilePermissionsRestore guard(filename, FolderPermissions::ReadWrite);
    const int rc = c_utimes(filename, modTime);
    if (rc != 0) {
        qCWarning(lcFileSystem) << "Error setting mtime for" << filename << "failed: rc" << rc << ", errno:" << errno;
        return false;
    }
    return true;
}

// Shortcut files are measured through the library's stat, other files through QFileInfo. A failed
// stat gives 0, which looks the same as an empty file.
qint64 getSize(const QString &filename)
{
    if (isLnkFile(filename)) {
        lodix_file_stat_s stat;
        if (lodix_vio_local_stat(filename, &stat) != 0) {
            qCWarning(lcFileSystem) << "Could not get size for" << filename << "with lodix" << Utility::formatWinError(errno);
            return 0;
        }
        return stat.size;
    }
    return QFileInfo(filename).size();
}

// Gives the file's index, cut to its low 48 bits. On failure the output is left untouched, so
// check the result before using it.
bool getInode(const QString &filename, quint64 *inode)
{
    // The index without opening the entry (an open, its information and a
    // close, with an attribute read, for every recorded file), kept to the
    // width the local listing gives.
    uint64_t index = 0;
    if (!platform::entryFileIndex(wide(longWinPath(filename)), &index))
        return false;
    *inode = index & 0x0000FFFFFFFFFFFFULL;
    return true;
}

// Compares two files byte by byte. A file that cannot be opened or read makes them count as
// different, so false does not prove that the contents differ.
bool fileEquals(const QString &fn1, const QString &fn2)
{
    QFile f1(fn1);
    QFile f2(fn2);
    if (!f1.open(QIODevice::ReadOnly) || !f2.open(QIODevice::ReadOnly)) {
        qCWarning(lcFileSystem) << "fileEquals: Failed to open " << fn1 << "or" << fn2;
        return false;
    }
    // Differing sizes settle the matter without reading any content.
    if (getSize(fn1) != getSize(fn2))
        return false;

    // With files of 20000 bytes the first round compares 16384 bytes and the second 3616; the rest
    // of each buffer still holds bytes from the first round.
    constexpr qint64 bufferSize = 16 * 1024;
    QByteArray buffer1(bufferSize, 0);
    QByteArray buffer2(bufferSize, 0);
    // Compare only what was read: a short last block leaves old bytes behind.
    while (true) {
        const qint64 r1 = f1.read(buffer1.data(), bufferSize);
        const qint64 r2 = f2.read(buffer2.data(), bufferSize);
        if (r1 < 0 || r2 < 0 || r1 != r2)
            return false;
        // Both counts are equal at this point, so zero means that both files ended together with
        // no difference found.
        if (r1 == 0)
            return true;
        if (std::memcmp(buffer1.constData(), buffer2.constData(), size_t(r1)) != 0)
            return false;
    }
}

// A plain comparison: any difference in size or time counts, even where a time could not be read.
// verifyFileUnchanged is more lenient about unknown times.
bool fileChanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
{
    return getSize(fileName) != previousSize || getModTime(fileName) != previousMtime;
}

// Like the negation of fileChanged, except that times of zero or less count as unknown and prove
// nothing. With previousMtime 0 and equal sizes the file counts as unchanged, whatever its time is
// now.
bool verifyFileUnchanged(const QString &fileName, qint64 previousSize, time_t previousMtime)
{
    const qint64 actualSize = getSize(fileName);
    const time_t actualMtime = getModTime(fileName);
    if ((actualSize != previousSize && actualMtime > 0) || (actualMtime != previousMtime && previousMtime > 0 && actualMtime > 0)) {
        qCInfo(lcFileSystem) << "File" << fileName << "has changed:"
                             << "size: " << previousSize << "<->" << actualSize << ", mtime: " << previousMtime << "<->" << actualMtime;
        return false;
    }
    return true;
}

namespace {
    // A move that fails where the destination exists.
    bool moveWithoutReplacing(const QString &originFileName, const QString &destinationFileName, RenameFlush flush)
    {
        // Without MOVEFILE_REPLACE_EXISTING the system itself refuses an occupied destination,
        // which leaves no gap between a check and the move. MOVEFILE_COPY_ALLOWED lets the move
        // cross volumes as a copy followed by a delete.
        const DWORD writeThrough = flush == RenameFlush::WriteThrough ? MOVEFILE_WRITE_THROUGH : 0;
        return bool(MoveFileExW(wide(longWinPath(originFileName)), wide(longWinPath(destinationFileName)),
            writeThrough | MOVEFILE_COPY_ALLOWED));
    }

    // Runs a move as things are first: only a refused one has the origin's folder made
    // writable for a second try (reading its access list costs several file-system calls,
    // and this runs for every download). Returns the last error; ERROR_SUCCESS once moved.
    DWORD withOriginFolderWritableOnRefusal(const QString &originFileName, const std::function<bool()> &attempt)
    {
        if (attempt())
            return ERROR_SUCCESS;
        // Read straight after the failed attempt, before another system call can overwrite it. The
        // attempt must therefore end with the call whose error matters.
        const DWORD error = GetLastError();
        // Only a denied access can be cured by lifting permissions; any other error goes back at
        // once.
        if (error != ERROR_ACCESS_DENIED)
            return error;
        FilePermissionsRestore guard(QFileInfo(originFileName).absolutePath(), FolderPermissions::ReadWrite);
        // The return value is computed before the guard's destructor runs, so restoring the folder
        // cannot disturb the error that is reported.
        return attempt() ? DWORD(ERROR_SUCCESS) : GetLastError();
    }
}

// Moves a file to its final name, replacing what is there or refusing to, depending on target.
// errorString must not be null, since each failure writes to it.
bool uncheckedRenameReplace(const QString &originFileName, const QString &destinationFileName, QString *errorString, RenameFlush flush,
    RenameTarget target)
{
    const auto attempt = [&]() {
        // A move that must not replace has nothing to make writable: a file
        // found there makes it fail, and stays as it is (most downloads).
        if (target == RenameTarget::MustBeAbsent)
            return moveWithoutReplacing(originFileName, destinationFileName, flush);
        // The read-only attribute blocks a replacing move even for a process that
        // could write the file otherwise (an administrator, root).
        const DWORD destinationAttributes = GetFileAttributesW(wide(longWinPath(destinationFileName)));
        // The reason must be fetched right after the attribute query. A destination whose
        // attributes are unreadable for another reason than absence still goes through the
        // writable check below.
        const DWORD destinationError = destinationAttributes == INVALID_FILE_ATTRIBUTES ? GetLastError() : DWORD(ERROR_SUCCESS);
        // Nothing to make writable where no file is replaced (most downloads).
        const bool noDestination = destinationError == ERROR_FILE_NOT_FOUND || destinationError == ERROR_PATH_NOT_FOUND;
        const bool readOnlyAttribute = destinationAttributes != INVALID_FILE_ATTRIBUTES && (destinationAttributes & FILE_ATTRIBUTE_READONLY);
        // This is part of the attempt, so it is done again on the second try, when the origin's
        // folder has been made writable.
        if (!noDestination && (!FileSystem::isWritable(destinationFileName) || readOnlyAttribute))
            FileSystem::setFileReadOnly(destinationFileName, false);
        const DWORD writeThrough = flush == RenameFlush::WriteThrough ? MOVEFILE_WRITE_THROUGH : 0;
        const DWORD replace = target == RenameTarget::ReplaceExisting ? MOVEFILE_REPLACE_EXISTING : 0;
        return bool(MoveFileExW(wide(longWinPath(originFileName)), wide(longWinPath(destinationFileName)),
            writeThrough | MOVEFILE_COPY_ALLOWED | replace));
    };
    // Passing the attempt as a function lets the same steps, destination check included, run once
    // or twice.
    const DWORD error = withOriginFolderWritableOnRefusal(originFileName, attempt);
    if (error != ERROR_SUCCESS) {
        *errorString = Utility::formatWinError(long(error));
        qCWarning(lcFileSystem) << "Renaming temp file to final failed: " << *errorString;
        return false;
    }
    return true;
}

// Swaps the new file in while the old one moves to the backup name. kept starts as Gone and turns
// to KeptAtBackup only after a successful swap, so the fallback moves below, which make no backup,
// leave it at Gone. errorString and kept must not be null.
bool replaceKeepingReplaced(const QString &originFileName, const QString &destinationFileName, const QString &backupFileName,
    QString *errorString, ReplacedFile *kept, RenameFlush flush)
{
    *kept = ReplacedFile::Gone;
    const auto attempt = [&]() {
        // The read-only attribute blocks the replace as it blocks a replacing move.
        const DWORD attributes = GetFileAttributesW(wide(longWinPath(destinationFileName)));
        if (attributes != INVALID_FILE_ATTRIBUTES
            && (!FileSystem::isWritable(destinationFileName) || (attributes & FILE_ATTRIBUTE_READONLY)))
            FileSystem::setFileReadOnly(destinationFileName, false);
        const DWORD writeThrough = flush == RenameFlush::WriteThrough ? REPLACEFILE_WRITE_THROUGH : 0;
        // The argument order is the reverse of a move: first the file to be replaced, then its
        // replacement, then the backup name.
        return bool(ReplaceFileW(wide(longWinPath(destinationFileName)), wide(longWinPath(originFileName)),
            wide(longWinPath(backupFileName)), writeThrough, nullptr, nullptr));
    };
    // The note is written before the swap, so that even an interruption right after it leaves a
    // record of which name the backup belongs to. If the swap fails, the note is taken away again.
    writeKeptAsideNote(destinationFileName, backupFileName);
    const DWORD error = withOriginFolderWritableOnRefusal(originFileName, attempt);
    if (error == ERROR_SUCCESS) {
        *kept = ReplacedFile::KeptAtBackup;
        return true;
    }
    removeKeptAsideNote(backupFileName);
    // Where the file system has no such swap, a plain replacing move does the job and the old file
    // is lost.
    if (error == ERROR_NOT_SUPPORTED)
        return uncheckedRenameReplace(originFileName, destinationFileName, errorString, flush, RenameTarget::ReplaceExisting);
    // The origin still exists, so the file not found is taken to be the destination. Nothing needs
    // replacing then, and MustBeAbsent protects a file that turns up at the name in the meantime.
    if (error == ERROR_FILE_NOT_FOUND && FileSystem::fileExists(originFileName))
        return uncheckedRenameReplace(originFileName, destinationFileName, errorString, flush, RenameTarget::MustBeAbsent);
    *errorString = Utility::formatWinError(long(error));
    qCWarning(lcFileSystem) << "Replacing" << destinationFileName << "failed:" << *errorString;
    return false;
}

namespace {
    // Only a plain file of the seen size and time is what was seen: a folder or a link put at
    // the name since is something else, whatever its size and time.
    bool isAsSeen(const QString &path, qint64 seenSize, time_t seenTime)
    {
        const QFileInfo info(path);
        // The type checks come first, so size and time are only compared for a plain file.
        return info.isFile() && !info.isSymLink() && verifyFileUnchanged(path, seenSize, seenTime);
    }

    // Tells whether anything occupies the name. exists() follows links and is false for one whose
    // target is gone, so links are asked about separately.
    bool isAtName(const QString &path)
    {
        const QFileInfo info(path);
        return info.exists() || info.isSymLink();
    }

    // The move out of a read-only folder gets that folder made writable for a moment; so
    // does the removal, or a file taken from its name could neither go nor stay there.
    bool removeEvenInReadOnlyFolder(const QString &path, QString *errorString)
    {
        if (remove(path, errorString))
            return true;
        // Lives until the second removal is done, then gives the folder its permissions back. The
        // first try goes without it, since in most folders no lifting is needed.
        const FilePermissionsRestore writable(QFileInfo(path).absolutePath(), FolderPermissions::ReadWrite);
        return remove(path, errorString);
    }
}

// Records the identity of a plain file for a later isStillSeenFile. Folders, links, missing
// entries and files whose index cannot be read give no value.
std::optional<SeenFile> seeFile(const QString &path)
{
    const QFileInfo info(path);
    SeenFile seen;
    if (!info.isFile() || info.isSymLink() || !getInode(path, &seen.inode))
        return std::nullopt;
    seen.size = info.size();
    seen.mtimeMs = info.lastModified().toMSecsSinceEpoch();
    return seen;
}

// All three must match: the index exposes another file put at the name with the same size and
// time, while size and time expose a change within the same file. A file that can no longer be
// seen counts as changed.
bool isStillSeenFile(const QString &path, const SeenFile &seen)
{
    const auto now = seeFile(path);
    return now && now->inode == seen.inode && now->size == seen.size && now->mtimeMs == seen.mtimeMs;
}

namespace {
    // A file's content as far as a descriptor on it tells: a write through any descriptor
    // changes its size or its time, whether the file still has a name or not.
    struct WrittenState {
        qint64 size = -1;
        struct timespec mtime = {0, 0};
        bool operator==(const WrittenState &o) const
        {
            // Nanoseconds are compared too, so a second write within the same second shows. The
            // status change time is left out on purpose, because unlinking a file changes it and
            // every removal would look like a write.
            return size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec;
        }
    };

    // Asks the descriptor and not the path, which keeps working after the name is gone. On failure
    // the state keeps its earlier values.
    bool writtenState(int fd, WrittenState *state)
    {
        struct stat st;
        if (::fstat(fd, &st) != 0)
            return false;
        state->size = st.st_size;
        state->mtime = st.st_mtim;
        return true;
    }

    // Puts what the open file holds back at path, under its time and permissions: a file
    // written into while it was removed is whole again, if no longer the same file.
    bool copyBack(int fd, const QString &path, QString *errorString)
    {
        struct stat st;
        if (::fstat(fd, &st) != 0) {
            *errorString = QString::fromLocal8Bit(strerror(errno));
            return false;
        }
        // O_EXCL makes this fail if something has been put at the name meanwhile, so the copy
        // never writes over another file.
        const int out = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
        if (out < 0) {
            *errorString = QString::fromLocal8Bit(strerror(errno));
            return false;
        }
        std::vector<char> buffer(64 * 1024);
        off_t at = 0;
        bool ok = true;
        for (;;) {
            // Reading at an explicit offset starts at the beginning of the file whatever the
            // descriptor's position is. The file has no name by now and exists only as long as it
            // is held open.
            const ssize_t got = ::pread(fd, buffer.data(), buffer.size(), at);
            if (got == 0)
                break;
            // A signal interrupted the read before any data came; the same offset is tried again.
            if (got < 0 && errno == EINTR)
                continue;
            ssize_t written = 0;
            // A write may take only part of the block: if 40000 of 65536 bytes go out, the next
            // round writes the remaining 25536 from where the first stopped.
            while (got > 0 && written < got) {
                const ssize_t n = ::write(out, buffer.data() + written, size_t(got - written));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // Marks the block as failed, so the check after the loop can tell it from one
                    // that was fully written.
                    written = -1;
                    break;
                }
                written += n;
            }
            if (got < 0 || written < 0) {
                ok = false;
                break;
            }
            at += got;
        }
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        // The times are set after the last write, because writing would move them again. The sync
        // comes last, so success is reported only once the content and its times have been
        // flushed.
        ok = ok && ::futimens(out, times) == 0 && ::fsync(out) == 0;
        if (!ok)
            *errorString = QString::fromLocal8Bit(strerror(errno));
        ::close(out);
        return ok;
    }
}

// Removes a file already moved aside, provided isAsSeen still accepts it. Removed and Gone mean
// the name is free and the note is deleted. KeptAside means the file differs or was written back,
// and Failed that it could not be removed or restored; in both cases the note stays. errorString
// may be null.
SeenFileRemoval removeKeptFileAsSeen(const QString &keptAt, const std::function<bool(const QString &)> &isAsSeen, QString *errorString)
{
    if (!isAtName(keptAt)) {
        removeKeptAsideNote(keptAt);
        return SeenFileRemoval::Gone;
    }
    // Opened before the look, no link followed: a write through a descriptor some program
    // still holds on the file shows here, up to the removal and even after it.
    const int fd = ::open(QFile::encodeName(keptAt).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    WrittenState before;
    // Without a descriptor or its state the removal still goes ahead, only without the check for
    // late writes.
    const bool watched = fd >= 0 && writtenState(fd, &before);
    // Closes the descriptor on each way out, but not before, since both the second state and
    // copyBack need it after the removal.
    const auto closeFd = qScopeGuard([fd] {
        if (fd >= 0)
            ::close(fd);
    });
    // The state was recorded before this look, so a write that happens during the look also shows
    // up in the later comparison.
    if (!isAsSeen(keptAt))
        return SeenFileRemoval::KeptAside;
    QString error;
    if (!removeEvenInReadOnlyFolder(keptAt, &error)) {
        if (errorString)
            *errorString = error;
        return SeenFileRemoval::Failed;
    }
    // A file system that cannot tell of the removed file any more (a FUSE one that forgets an
    // unlinked file's attributes answers ESTALE) is trusted as one that could not tell before:
    // taking that for a write would copy back from a descriptor that fails as well, and leave
    // the file neither removed as asked nor back at its name.
    WrittenState after;
    if (!watched || !writtenState(fd, &after) || after == before) {
        removeKeptAsideNote(keptAt);
        return SeenFileRemoval::Removed;
    }
    // Written into between the look and the removal: the content goes back to the kept
    // name. What is written after the removal goes to a file the user's program holds
    // alone, as after any removal.
    if (copyBack(fd, keptAt, &error))
        return SeenFileRemoval::KeptAside;
    qCCritical(lcFileSystem) << "A file written into while it was removed could not be put back" << keptAt << error;
    if (errorString)
        *errorString = error;
    return SeenFileRemoval::Failed;
}

// Takes size and time in place of a check. Having no parameter called isAsSeen, it reaches the
// helper of that name in its lambda; in the other overload the parameter hides that helper.
SeenFileRemoval removeKeptFileAsSeen(const QString &keptAt, qint64 seenSize, time_t seenTime, QString *errorString)
{
    return removeKeptFileAsSeen(keptAt, [&](const QString &at) { return isAsSeen(at, seenSize, seenTime); }, errorString);
}

// Wraps the seen size and time in a check and passes it on, in the same way as the
// removeKeptFileAsSeen overload above.
SeenFileRemoval removeFileAsSeen(const QString &path, const QString &keptAt, qint64 seenSize, time_t seenTime, QString *errorString)
{
    return removeFileAsSeen(path, keptAt, [&](const QString &at) { return isAsSeen(at, seenSize, seenTime); }, errorString);
}

// Moves the file to keptAt before looking at it, so that what is checked is what gets removed, and
// a program saving to the original name meanwhile creates a separate file. PutBack means it
// differed and is at its old name again; KeptAside means it had to stay at keptAt.
SeenFileRemoval removeFileAsSeen(const QString &path, const QString &keptAt, const std::function<bool(const QString &)> &isAsSeen,
    QString *errorString)
{
    QString error;
    // Written before the move, so a file stranded at keptAt by an interruption can still be traced
    // to its name.
    writeKeptAsideNote(path, keptAt);
    // MustBeAbsent also shields a file from an earlier run that may still lie at keptAt: the move
    // then fails and that file stays.
    if (!uncheckedRenameReplace(path, keptAt, &error, RenameFlush::WriteThrough, RenameTarget::MustBeAbsent)) {
        removeKeptAsideNote(keptAt);
        // A failed move with nothing left at the name is no error: someone else has already taken
        // the file away.
        if (!isAtName(path))
            return SeenFileRemoval::Gone;
        if (errorString)
            *errorString = error;
        return SeenFileRemoval::Failed;
    }
    const SeenFileRemoval kept = removeKeptFileAsSeen(keptAt, isAsSeen, &error);
    // Nothing is left to put back in these two cases, and the note has already been removed.
    if (kept == SeenFileRemoval::Removed || kept == SeenFileRemoval::Gone)
        return kept;
    // Changed, or not removable: it goes back to its name, unless something was saved there
    // meanwhile, which stays too.
    QString backError;
    if (uncheckedRenameReplace(keptAt, path, &backError, RenameFlush::WriteThrough, RenameTarget::MustBeAbsent)) {
        removeKeptAsideNote(keptAt);
        if (errorString)
            *errorString = error;
        // A file that merely differed is reported as PutBack, while a failed removal stays Failed
        // even though the file is back at its name.
        return kept == SeenFileRemoval::Failed ? SeenFileRemoval::Failed : SeenFileRemoval::PutBack;
    }
    qCWarning(lcFileSystem) << "Could not put" << path << "back at its name, it stays at" << keptAt << backError;
    // The reason the removal failed takes precedence. When the file only differed there is no such
    // reason, and the failed move back is reported.
    if (errorString)
        *errorString = error.isEmpty() ? backError : error;
    return SeenFileRemoval::KeptAside;
}

// Deletes a folder depth first: its entries, then the folder itself. One failure does not stop the
// rest, so as much as possible is removed, but the result is then false. The callbacks and errors
// may be empty or null; removeFile, where given, replaces the default removal of entries that are
// not folders.
bool removeRecursively(const QString &path,
                       const std::function<void(const QString &path, bool isDir)> &onDeleted,
                       QStringList *errors,
                       const std::function<void(const QString &path, bool isDir)> &onError,
                       const std::function<bool(const QString &path, QString *errorString)> &removeFile)
{
    // Entries can only be deleted from a writable folder. No guard is used here, because the
    // folder is meant to disappear.
    setFolderPermissions(path, FolderPermissions::ReadWrite);

    bool allRemoved = true;
    // Lists a single level including hidden and system entries, since one overlooked entry would
    // keep the folder from being removed. Deeper levels are reached by the recursion below.
    QDirIterator di(path, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    while (di.hasNext()) {
        di.next();
        const QFileInfo &fi = di.fileInfo();
        // Links and junctions are removed themselves; their targets stay untouched.
        const bool isFolder = FileSystem::isDir(di.filePath(), fi) && !FileSystem::isSymLink(di.filePath(), fi)
            && !FileSystem::isJunction(di.filePath());
        if (isFolder) {
            // The nested call has already reported its own failures, so only the result is carried
            // upward.
            if (!removeRecursively(joinPath(path, fi.fileName()), onDeleted, errors, onError, removeFile))
                allRemoved = false;
            continue;
        }
        QString removeError;
        bool removed = false;
        {
            FilePermissionsRestore guard(fi.absolutePath(), FolderPermissions::ReadWrite);
            removed = removeFile ? removeFile(di.filePath(), &removeError) : FileSystem::remove(di.filePath(), &removeError);
        }
        if (removed) {
            if (onDeleted)
                onDeleted(di.filePath(), false);
        } else {
            if (errors)
                errors->append(QCoreApplication::translate("FileSystem", "Error removing \"%1\": %2")
                                   .arg(QDir::toNativeSeparators(di.filePath()), removeError));
            if (onError)
                onError(di.filePath(), false);
            qCWarning(lcFileSystem) << "Error removing " << di.filePath() << ':' << removeError;
            allRemoved = false;
        }
    }
    // A folder that still has content cannot be removed, and the entries that failed have been
    // reported, so the folder gets no message of its own.
    if (!allRemoved)
        return false;

    QString removeError;
    bool removed = false;
    {
        // Deleting a folder changes its parent, so the parent has to be writable as well; its
        // permissions come back at the end of this block.
        FilePermissionsRestore guard(QFileInfo(path).absolutePath(), FolderPermissions::ReadWrite);
        setFolderPermissions(path, FolderPermissions::ReadWrite);
        try {
            std::error_code ec;
            const std::filesystem::path p(posixPath(longWinPath(path)));
            // Asks about the entry itself without following a link. A folder that is already gone
            // counts as removed, and onDeleted is still called for it.
            if (!std::filesystem::exists(std::filesystem::symlink_status(p))) {
                qCWarning(lcFileSystem) << "File is already deleted" << path;
                removed = true;
            } else {
                // This overload throws on errors, which the handlers below turn into a message; a
                // folder that is not empty is one such error and is never emptied here.
                removed = std::filesystem::remove(p);
                if (!removed)
                    removeError = QCoreApplication::translate("FileSystem", "Error deleting the file");
            }
        } catch (const std::filesystem::filesystem_error &e) {
            removeError = QString::fromLocal8Bit(e.what());
            qCWarning(lcFileSystem) << removeError << path;
        } catch (...) {
            removeError = QObject::tr("Error deleting the file");
            qCWarning(lcFileSystem) << "Error deleting the file" << path;
        }
    }
    if (removed) {
        if (onDeleted)
            onDeleted(path, true);
        return true;
    }
    if (errors)
        errors->append(QCoreApplication::translate("FileSystem", "Could not remove folder \"%1\"").arg(QDir::toNativeSeparators(path)));
    if (onError)
        onError(path, true);
    qCWarning(lcFileSystem) << "Error removing folder" << path << removeError;
    return false;
}

// Treats a folder as read-only if its access list has at least one access-denied entry, no matter
// whom it names or which rights it takes. Anything that cannot be determined, exceptions included,
// gives false.
bool isFolderReadOnly(const std::filesystem::path &path) noexcept
{
    try {
        const QString longPath = longWinPath(QString::fromStdU16String(path.u16string()));
        qCDebug(lcFileSystem) << "Checking whether folder is read only, path=" << longPath;
        // Asked by name: this runs for every download, and opening the folder
        // only to read its access list costs three more file-system calls.
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR rawDescriptor = nullptr;
        const DWORD result = GetNamedSecurityInfoW(wide(longPath), SE_FILE_OBJECT, 0x20004, nullptr, nullptr, &dacl, nullptr, &rawDescriptor);
        // Owns the memory that dacl points into, so it must outlive the loop over the entries.
        std::unique_ptr<void, Utility::LocalFreeDeleter> descriptor(rawDescriptor);
        if (result != ERROR_SUCCESS) {
            qCWarning(lcFileSystem) << "GetSecurityInfo failed, path=" << longPath << " errorMessage=" << Utility::formatWinError(long(result));
            return false;
        }
        // On Windows a missing access list means unrestricted access, so it does not make a folder
        // read-only.
        if (!dacl) {
            qCWarning(lcFileSystem) << "failed to retrieve DACL needed to figure out whether a folder is read-only, path=" << longPath;
            return false;
        }
        ACL_SIZE_INFORMATION aclSize;
        if (!GetAclInformation(dacl, &aclSize, sizeof(aclSize), AclSizeInformation)) {
            qCWarning(lcFileSystem) << "GetAclInformation failed, path=" << longPath << " errorMessage=" << Utility::formatWinError(long(GetLastError()));
            return false;
        }
        for (DWORD i = 0; i < aclSize.AceCount; ++i) {
            LPVOID ace = nullptr;
            if (!GetAce(dacl, i, &ace)) {
                qCWarning(lcFileSystem) << "GetAce failed, path=" << longPath << " errorMessage=" << Utility::formatWinError(long(GetLastError()));
                return false;
            }
            if (static_cast<const ACE_HEADER *>(ace)->AceType == ACCESS_DENIED_ACE_TYPE) {
                qCInfo(lcFileSystem) << "Detected access denied ACL: assuming read-only, path=" << longPath;
                return true;
            }
        }
        return false;
    } catch (...) {
        return false;
    }
}

// Makes a folder or file read-only or writable. An exception is logged and goes no further, as
// noexcept demands; permissionsChanged, where given, starts as false and turns true only if the
// calls came back without one.
bool setFolderPermissions(const QString &path, FolderPermissions permissions, bool *permissionsChanged) noexcept
{
    if (permissionsChanged)
        *permissionsChanged = false;
    try {
        if (permissions == FolderPermissions::ReadWrite && FileSystem::isDir(path)) {
            // Only what the client denied is lifted: the deny entry gives back
            // what it took. A folder's own read-only state (here its owner's
            // write bit) is its owner's choice and stays.
            FileSystem::setAclPermission(path, permissions);
        } else {
            FileSystem::setFileReadOnly(path, permissions == FolderPermissions::ReadOnly);
            FileSystem::setAclPermission(path, permissions);
        }
        if (permissionsChanged)
            *permissionsChanged = true;
    } catch (...) {
        qCWarning(lcFileSystem) << "exception when modifying folder permissions -  path:" << path;
    }
    return true;
}

// Gives the path temporary permissions for the lifetime of the object. If they already match,
// nothing is read or changed, so the destructor has nothing to undo and nested guards on one path
// cost little.
FilePermissionsRestore::FilePermissionsRestore(const QString &path, FolderPermissions temporaryPermissions)
    : _path(path)
{
    try {
        _initialPermissions = isFolderReadOnly(std::filesystem::path(path.toStdU16String())) ? FolderPermissions::ReadOnly
                                                                                             : FolderPermissions::ReadWrite;
        if (_initialPermissions != temporaryPermissions) {
            // Must come before the change, or the snapshot would record the temporary state.
            _snapshot = std::make_unique<SecuritySnapshot>(takeSnapshot(path));
            setFolderPermissions(path, temporaryPermissions);
            // Set last: if taking the snapshot throws, nothing has been changed yet and the
            // destructor must leave the path alone.
            _rollbackNeeded = true;
        }
    } catch (const std::filesystem::filesystem_error &e) {
        qCWarning(lcFileSystem) << "exception when modifying folder permissions" << e.what() << "- path1:"
                                << QString::fromStdString(e.path1().string()) << "- path2:" << QString::fromStdString(e.path2().string());
    } catch (const std::exception &e) {
        qCWarning(lcFileSystem) << "exception when modifying folder permissions" << e.what() << "- path:" << path;
    } catch (...) {
        qCWarning(lcFileSystem) << "exception when modifying folder permissions -  path:" << path;
    }
}

// Without a usable access list in the snapshot it falls back to setting the state noted at
// construction, which may differ in detail from what was there.
FilePermissionsRestore::~FilePermissionsRestore()
{
    if (!_rollbackNeeded)
        return;
    // Put back exactly what was found: the same access list and the same
    // read-only attribute, not whatever "read-only" would set afresh.
    if (_snapshot && _snapshot->valid)
        restoreSnapshot(_path, *_snapshot);
    else
        setFolderPermissions(_path, _initialPermissions);
}

// ---- application lock files ----------------------------------------------

namespace {
    const QStringList officeLockPrefixes {QStringLiteral(".~lock."), QStringLiteral("~$")};
    const QStringList officeExtensions {QStringLiteral("doc"), QStringLiteral("docx"), QStringLiteral("xls"), QStringLiteral("xlsx"),
                                        QStringLiteral("ppt"), QStringLiteral("pptx"), QStringLiteral("odt"), QStringLiteral("odp")};
    const QStringList affinityExtensions {QStringLiteral("afphoto"), QStringLiteral("afdesign"), QStringLiteral("afpub"), QStringLiteral("af")};
    const QString affinityLockSuffix = QStringLiteral("~lock~");
    const QStringList autoCadLockExtensions {QStringLiteral("dwl"), QStringLiteral("dwl2")};

    // Maps the extension of a lock file to those of the documents it can stand for. Keys and
    // values are lower case without the dot, so look them up with a lowered suffix.
    const QMap<QString, QStringList> &adobeLockExtensions()
    {
        static const QMap<QString, QStringList> table {
            {QStringLiteral("idlk"), {QStringLiteral("indd"), QStringLiteral("icml")}},
            {QStringLiteral("prlock"), {QStringLiteral("prproj")}},
        };
        return table;
    }

    // The base group captures the document's name without its extension. For ~report~abc(.idlk it
    // is report; being greedy, it runs to the last tilde, so ~a~b~x(.idlk gives a~b. A key other
    // than idlk gets the prlock pattern, so a new table entry needs its own branch.
    const QRegularExpression &adobeLockPattern(const QString &lockExtension)
    {
        static const QRegularExpression idlk(QStringLiteral("^~(?<base>.+)~[^~]*\\(\\.idlk$"), QRegularExpression::CaseInsensitiveOption);
        static const QRegularExpression prlock(QStringLiteral("^(?<base>.+)\\.prlock$"), QRegularExpression::CaseInsensitiveOption);
        return lockExtension == QLatin1String("idlk") ? idlk : prlock;
    }

    QString lowerSuffix(const QString &path)
    {
        return QFileInfo(path).suffix().toLower();
    }

    // Whether the lock file exists right now decides the state, so the same call serves when a
    // lock file appears and when it is deleted.
    FileLockingInfo stateFor(const QString &documentPath, const QString &lockFilePath)
    {
        FileLockingInfo info;
        info.documentPath = documentPath;
        info.lockState = QFileInfo::exists(lockFilePath) ? FileLockingInfo::Locked : FileLockingInfo::Unlocked;
        return info;
    }
}

// The comparison keeps case, unlike the three checks below: docx matches and DOCX does not. A path
// without a dot has no extension to match.
bool isMatchingOfficeFileExtension(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return false;
    return officeExtensions.contains(parts.last(), Qt::CaseSensitive);
}

bool isMatchingAdobeDocumentExtension(const QString &path)
{
    const QStringList parts = path.split(QLatin1Char('.'));
    const QString extension = parts.size() < 2 ? QString() : parts.last().toLower();
    const auto &table = adobeLockExtensions();
    for (auto it = table.cbegin(); it != table.cend(); ++it)
        if (it.value().contains(extension))
            return true;
    return false;
}

bool isMatchingAffinityDocumentExtension(const QString &path)
{
    return affinityExtensions.contains(lowerSuffix(path));
}

bool isMatchingAutoCADDocumentExtension(const QString &path)
{
    return lowerSuffix(path) == QLatin1String("dwg");
}

// Returns the part of the name that marks it as a lock file, or an empty string if it is none:
// .~lock.report.odt# gives .~lock., photo.afphoto~lock~ gives ~lock~ and plan.DWL gives .dwl in
// lower case. Callers hand this to lockFileTargetFilePath as the pattern.
QString filePathLockFilePatternMatch(const QString &path)
{
    qCDebug(lcFileSystem) << "Checking if it is a lock file:" << path;
    const QStringList parts = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    if (parts.isEmpty())
        return {};
    // Only the last component counts, so a folder whose name starts with ~$ does not turn its
    // files into lock files.
    const QString name = parts.last();
    for (const QString &prefix : officeLockPrefixes) {
        if (name.startsWith(prefix)) {
            qCDebug(lcFileSystem) << "Found a lock file with prefix:" << prefix << "in path:" << path;
            return prefix;
        }
    }
    if (name.endsWith(affinityLockSuffix)) {
        qCDebug(lcFileSystem) << "Found an Affinity lock file with suffix ~lock~ in path:" << path;
        return affinityLockSuffix;
    }
    const QString suffix = lowerSuffix(name);
    if (autoCadLockExtensions.contains(suffix)) {
        qCDebug(lcFileSystem) << "Found an AutoCAD lock file with extension:" << suffix << "in path:" << path;
        return QLatin1Char('.') + suffix;
    }
    if (adobeLockExtensions().contains(suffix)) {
        qCDebug(lcFileSystem) << "Found an Adobe lock file with extension:" << (QLatin1Char('.') + suffix) << "in path:" << path;
        return QLatin1Char('.') + suffix;
    }
    return {};
}

// Looks at this one folder only, not at those below it.
QStringList findAllLockFilesInDir(const QString &dirPath)
{
    QStringList result;
    const QDir dir(dirPath);
    // Hidden entries must be included, since names such as .~lock.report.odt# start with a dot and
    // are hidden on Unix systems.
    const auto entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Unsorted);
    for (const QFileInfo &entry : entries) {
        const QString path = entry.absoluteFilePath();
        if (!filePathLockFilePatternMatch(path).isEmpty())
            result.append(path);
    }
    return result;
}

// Finds the document a lock file belongs to and whether it is locked. The name alone drives the
// search, so it also works once the lock file has been deleted. With no document found,
// documentPath stays empty. The specific kinds are tried first; the pattern matters only for the
// office files at the end.
FileLockingInfo lockFileTargetFilePath(const QString &lockFilePath, const QString &lockFileNamePattern)
{
    FileLockingInfo result;
    const QFileInfo lockInfo(lockFilePath);
    const QDir folder = lockInfo.absoluteDir();
    const QString suffix = lockInfo.suffix().toLower();

    if (lockFilePath.endsWith(affinityLockSuffix)) {
        // The suffix is appended to the full document name, so cutting its six characters off
        // photo.afphoto~lock~ leaves photo.afphoto.
        const QString documentName = lockInfo.fileName().chopped(affinityLockSuffix.size());
        if (documentName.isEmpty())
            return result;
        const QString candidate = folder.absoluteFilePath(documentName);
        if (!QFileInfo::exists(candidate))
            return result;
        return stateFor(candidate, lockFilePath);
    }

    if (autoCadLockExtensions.contains(suffix)) {
        // Keeps everything up to the last dot, so plan.v2.dwl leads to plan.v2.dwg.
        const QString base = lockInfo.completeBaseName();
        if (base.isEmpty())
            return result;
        const QString candidate = folder.absoluteFilePath(base + QStringLiteral(".dwg"));
        if (!QFileInfo::exists(candidate))
            return result;
        result.documentPath = candidate;
        if (QFileInfo::exists(lockFilePath)) {
            result.lockState = FileLockingInfo::Locked;
        } else {
            // A drawing can have two lock files. If plan.dwl is gone but plan.dwl2 remains, the
            // drawing must not be reported as unlocked, so lockState keeps its default value.
            const QString otherExtension = suffix == QLatin1String("dwl") ? QStringLiteral("dwl2") : QStringLiteral("dwl");
            bool otherLockExists = false;
            for (const QString &name : folder.entryList(QDir::Files | QDir::Hidden)) {
                const QFileInfo other(name);
                // The base name must match exactly, while the extension may be in either case.
                if (other.completeBaseName() == base && other.suffix().toLower() == otherExtension) {
                    otherLockExists = true;
                    break;
                }
            }
            if (!otherLockExists)
                result.lockState = FileLockingInfo::Unlocked;
        }
        return result;
    }

    if (adobeLockExtensions().contains(suffix)) {
        const QStringList documentExtensions = adobeLockExtensions().value(suffix);
        const auto match = adobeLockPattern(suffix).match(lockInfo.fileName());
        if (documentExtensions.isEmpty() || !match.hasMatch())
            return result;
        const QString base = match.captured(QStringLiteral("base"));
        if (base.isEmpty())
            return result;
        // The lock file does not say which kind of document it is for, so the candidates are tried
        // in table order: for report, first report.indd, then report.icml. The first that exists
        // wins.
        for (const QString &extension : documentExtensions) {
            const QString candidate = folder.absoluteFilePath(base + QLatin1Char('.') + extension);
            if (QFileInfo::exists(candidate))
                return stateFor(candidate, lockFilePath);
        }
        return result;
    }

    // The remaining steps are for office lock files and cannot work without the matched prefix.
    if (lockFileNamePattern.isEmpty())
        return result;

    QString withoutRule = lockFilePath;
    // Example: /d/.~lock.report.odt# becomes /d/report.odt#. Every occurrence in the path is
    // removed, not just the one in the file name.
    withoutRule.remove(lockFileNamePattern, Qt::CaseSensitive);
    QStringList parts = withoutRule.split(QLatin1Char('.'));
    if (parts.size() < 2)
        return result;
    QByteArray extension;
    // Keeps only ASCII letters and digits of the extension, which turns odt# into odt and drops
    // the closing mark of such lock names.
    for (const char c : parts.last().toUtf8()) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            extension.append(c);
    }
    parts.last() = QString::fromUtf8(extension);
    const QString assumedPath = parts.join(QLatin1Char('.'));
    qCDebug(lcFileSystem) << "Assumed locked/unlocked file path" << assumedPath << "Going to try to find matching file";

    QStringList pathParts = assumedPath.split(QLatin1Char('/'));
    if (pathParts.size() < 2)
        return result;
    // For /d/report.odt this gives the name report.odt, to be looked for in the folder /d.
    const QString fileName = pathParts.takeLast();
    const QString folderPath = pathParts.join(QLatin1Char('/'));
    const QDir searchDir(folderPath);
    QString found;
    for (const QString &name : searchDir.entryList(QDir::Files | QDir::Hidden, QDir::Unsorted)) {
        // Lock files have to be skipped, because .~lock.report.odt# itself contains report.odt and
        // would be taken for the document.
        if (name.contains(QLatin1String(".~lock.")) || name.contains(QLatin1String("~$")))
            continue;
        // Containment is enough because a ~$ lock name may lack the start of the document's name:
        // ~$port.docx leaves port.docx, which is found in report.docx. If several names contain
        // it, the first one listed is taken.
        if (name.contains(fileName, Qt::CaseSensitive)) {
            found = searchDir.absoluteFilePath(name);
            break;
        }
    }
    // Looks again, as the document may have been removed since the folder was listed.
    if (found.isEmpty() || !QFileInfo::exists(found))
        return result;
    return stateFor(found, lockFilePath);
}

}
}
