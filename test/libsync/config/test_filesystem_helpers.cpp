// The sync library's file helpers on real files: times, sizes, comparison,
// change checks, the replacing rename, recursive removal and read-only
// folders, plus ETag parsing.
#include "libsync/config/filesystem.h"
#include "platform/aclapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "testutils/crashfsmount.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace FRW;

namespace {
// Opening with WriteOnly empties an existing file first, so the data becomes the whole content.
// Writing also moves the modification time, which is why tests that depend on a time set it
// afterwards. The data is on disk when the function returns, because the QFile is closed as it
// goes out of scope.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// The raw access list of a path and whether it is protected.
QByteArray daclOf(const QString &path)
{
    const QString longPath = FileSystem::longWinPath(path);
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder, and READ_CONTROL is the
    // right needed to read the access list. Sharing everything keeps this handle from blocking
    // others.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(longPath.utf16()), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    // An empty result stands for a path that cannot be opened, a failed query or an object without
    // an access list.
    if (h == INVALID_HANDLE_VALUE)
        return {};
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    QByteArray out;
    if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS && dacl) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(sd, &control, &revision);
        // The list lies inside the memory of the descriptor, so its bytes are copied before
        // LocalFree releases that. AclSize covers the header and the entries. The added letter
        // makes a change of the protected flag show up in a plain comparison of two results.
        out = QByteArray(reinterpret_cast<const char *>(dacl), dacl->AclSize) + ((control & SE_DACL_PROTECTED) ? "P" : "U");
    }
    LocalFree(sd);
    CloseHandle(h);
    return out;
}

// A deny-write entry for Everyone that the client did not set itself.
void addForeignDenyEntry(const QString &path)
{
    const QString longPath = FileSystem::longWinPath(path);
    // WRITE_DAC is needed on top of READ_CONTROL because the access list is replaced through this
    // handle.
    HANDLE h = CreateFileW(reinterpret_cast<LPCWSTR>(longPath.utf16()), READ_CONTROL | WRITE_DAC,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    QVERIFY(h != INVALID_HANDLE_VALUE);
    PSID everyone = nullptr;
    // S-1-1-0 is the well-known identifier of Everyone. The call allocates it, and LocalFree below
    // gives it back.
    QVERIFY(ConvertStringSidToSidW(u"S-1-1-0", &everyone));
    // The list is built in this buffer, which the vector owns. It needs 8 bytes for the header and
    // 20 for the one entry, so 256 leave ample room.
    std::vector<BYTE> buffer(256);
    auto *acl = reinterpret_cast<PACL>(buffer.data());
    QVERIFY(InitializeAcl(acl, DWORD(buffer.size()), ACL_REVISION));
    // The zero for the entry flags means that nothing created inside the folder inherits this
    // entry.
    QVERIFY(AddAccessDeniedAceEx(acl, ACL_REVISION, 0, FILE_WRITE_DATA | FILE_APPEND_DATA, everyone));
    // This replaces the whole access list with the single entry, and the PROTECTED flag keeps
    // entries of the parent folder from being inherited into it.
    QCOMPARE(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
             DWORD(ERROR_SUCCESS));
    LocalFree(everyone);
    CloseHandle(h);
}

// Gives the permission bits together with setuid, setgid and sticky, but without the file type. A
// path that cannot be examined gives 0, which is also what a file without any permission gives.
unsigned modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? (st.st_mode & 07777) : 0;
}
}

// Each helper is run on files in a fresh temporary folder, and the result is then read back by
// other means: stat, the access list, the attributes or the content. Folders made read-only are
// made writable again before a test ends, so that the temporary folder can be removed. The limits
// for replacing files are the one setting that outlives a call, and the test that sets them also
// resets them.
class TestFileSystemHelpers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        if (::geteuid() == 0)
            qInfo("running as root: permission checks are bypassed, undeletable files are simulated");
    }

    void parseEtag_data()
    {
        QTest::addColumn<QByteArray>("header");
        QTest::addColumn<QByteArray>("etag");
        // The weak mark W/, the "-gzip" suffix and the surrounding quotes are all taken off, which
        // leaves abc.
        QTest::newRow("weak gzip") << QByteArray("W/\"abc-gzip\"") << QByteArray("abc");
        // A single quote character is not a pair of quotes. It must stay, and must not be counted
        // as both the opening and the closing one.
        QTest::newRow("one quote") << QByteArray("\"") << QByteArray("\"");
        // "-gzip" is cut out wherever it stands, not just at the end: "ab" and "cd" close up to
        // "abcd".
        QTest::newRow("gzip inside") << QByteArray("ab-gzipcd") << QByteArray("abcd");
        QTest::newRow("quoted") << QByteArray("\"5f3a\"") << QByteArray("5f3a");
        QTest::newRow("plain") << QByteArray("5f3a") << QByteArray("5f3a");
    }
    void parseEtag()
    {
        QFETCH(QByteArray, header);
        QTEST(FRW::parseEtag(header.constData()), "etag");
    }

    void parseEtagOfNull()
    {
        // A header that is absent arrives as a null pointer and must give an empty ETag.
        QVERIFY(FRW::parseEtag(nullptr).isEmpty());
    }

    void fileEquals_data()
    {
        QTest::addColumn<QByteArray>("a");
        QTest::addColumn<QByteArray>("b");
        QTest::addColumn<bool>("equal");
        QTest::newRow("both empty") << QByteArray() << QByteArray() << true;
        QTest::newRow("small equal") << QByteArray("hello") << QByteArray("hello") << true;
        QTest::newRow("different sizes") << QByteArray("hello") << QByteArray("hello!") << false;
        // With equal sizes the content alone can tell these two apart, here by the last character.
        QTest::newRow("same size") << QByteArray("hello") << QByteArray("hellp") << false;
        // 40000 is not a multiple of the usual block sizes: with 4096, for example, nine full
        // blocks leave 3136 bytes. The difference at index 39999 lies in that rest, so a
        // comparison that ended with the last full block would miss it.
        const QByteArray big(40000, 'x');
        QByteArray bigOther = big;
        bigOther[39999] = 'y';
        QTest::newRow("big equal, short last block") << big << big << true;
        QTest::newRow("big, last byte differs") << big << bigOther << false;
    }
    void fileEquals()
    {
        QFETCH(QByteArray, a);
        QFETCH(QByteArray, b);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a")), a);
        writeFile(dir.filePath(QStringLiteral("b")), b);
        QTEST(FileSystem::fileEquals(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("b"))), "equal");
    }

    void fileEqualsMissingFile()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("a")), "x");
        TestUtils::MessageCollector log;
        // A file that cannot be opened counts as different, and the reason goes to the log.
        QVERIFY(!FileSystem::fileEquals(dir.filePath(QStringLiteral("a")), dir.filePath(QStringLiteral("missing"))));
        QVERIFY(log.contains(QStringLiteral("fileEquals: Failed to open")));
    }

    void timesSizesAndInodes()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        writeFile(path, "12345");
        QCOMPARE(FileSystem::getSize(path), qint64(5));
        QVERIFY(FileSystem::setModTime(path, 1500000000));
        QCOMPARE(qint64(FileSystem::getModTime(path)), qint64(1500000000));
        quint64 inode = 0;
        QVERIFY(FileSystem::getInode(path, &inode));
        struct stat st;
        ::stat(QFile::encodeName(path).constData(), &st);
        QCOMPARE(inode, quint64(st.st_ino));
        QVERIFY(!FileSystem::getInode(dir.filePath(QStringLiteral("missing")), &inode));

        // fileChanged and verifyFileUnchanged give opposite answers from the same two values. For
        // a file of 5 bytes with time 1500000000, a size off by one byte or a time off by one
        // second is already a change.
        QVERIFY(!FileSystem::fileChanged(path, 5, 1500000000));
        QVERIFY(FileSystem::fileChanged(path, 6, 1500000000));
        QVERIFY(FileSystem::verifyFileUnchanged(path, 5, 1500000000));
        QVERIFY(!FileSystem::verifyFileUnchanged(path, 5, 1500000001));
        QVERIFY(!FileSystem::verifyFileUnchanged(path, 4, 1500000000));
        QVERIFY(FileSystem::verifyFileUnchanged(path, 5, 0)); // no previous time: only the size counts

        // A file that denies writing gets its time set and stays read-only.
        ::chmod(QFile::encodeName(path).constData(), 0444);
        QVERIFY(FileSystem::setModTime(path, 1600000000));
        QCOMPARE(qint64(FileSystem::getModTime(path)), qint64(1600000000));
        // The whole mode is compared, so write permission granted for setting the time must have
        // been taken away again.
        QCOMPARE(modeOf(path), 0444u);
    }

    // The upload's "still being written" check counts the file's age in
    // milliseconds: a file written 30 ms after a whole second is as old as it is.
    void modificationTimeInMilliseconds()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("f.txt"));
        writeFile(path, "x");
        // The first entry is the access time, which UTIME_OMIT leaves alone. The second is
        // 1500000000 seconds and 30000999 nanoseconds, that is 30 milliseconds and a rest of 999
        // nanoseconds that must be cut off: 1500000000 * 1000 + 30 = 1500000000030.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1500000000, 30 * 1000000 + 999}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, 0), 0);
        QCOMPARE(FileSystem::getModTimeMsecs(path), Q_INT64_C(1500000000030));
        // The same file asked in whole seconds loses the 30 milliseconds.
        QCOMPARE(qint64(FileSystem::getModTime(path)), Q_INT64_C(1500000000));
        // A missing file gives -1, which cannot be mixed up with the start of the epoch at 0.
        QCOMPARE(FileSystem::getModTimeMsecs(dir.filePath(QStringLiteral("missing"))), Q_INT64_C(-1));
    }

    void stillChanging_data()
    {
        QTest::addColumn<qint64>("age");
        QTest::addColumn<bool>("changing");
        // The age is the current time minus the time of writing, in milliseconds. A file counts as
        // still changing while the age is above -10000 and below 2000, and the rows stand on both
        // sides of each limit.
        QTest::newRow("just written") << Q_INT64_C(0) << true;
        QTest::newRow("1907 ms: a coarse timer's early run") << Q_INT64_C(1907) << true;
        QTest::newRow("one millisecond short") << Q_INT64_C(1999) << true;
        QTest::newRow("old enough") << Q_INT64_C(2000) << false;
        QTest::newRow("long ago") << Q_INT64_C(3600000) << false;
        QTest::newRow("a little in the future") << Q_INT64_C(-9999) << true;
        // A file dated this far ahead must not count as changing, or it would do so until the
        // clock had caught up with it.
        QTest::newRow("far in the future") << Q_INT64_C(-10000) << false;
    }
    void stillChanging()
    {
        QFETCH(qint64, age);
        QFETCH(bool, changing);
        // Written 30 ms after a whole second: the milliseconds count.
        const qint64 written = Q_INT64_C(1500000000030);
        // The current time is passed in, so the limits can be tested to the millisecond without
        // waiting.
        QCOMPARE(FileSystem::isStillChanging(written, written + age), changing);
    }

    // Both the folder and the file to be replaced are read-only. The rename has to get past both,
    // and must then leave the folder as it found it.
    void renameReplaceInReadOnlyFolder()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("ro"));
        QDir().mkpath(folder);
        writeFile(folder + QStringLiteral("/.tmp-download"), "new content");
        writeFile(folder + QStringLiteral("/doc.txt"), "old");
        FileSystem::setFileReadOnly(folder + QStringLiteral("/doc.txt"), true);
        // The folder is closed last, because the two files could not be created in it afterwards.
        FileSystem::setFileReadOnly(folder, true);
        QVERIFY(FileSystem::isFolderReadOnly(std::filesystem::path(folder.toStdString())));
        const QByteArray daclBefore = daclOf(folder);

        QString error;
        QVERIFY(FileSystem::uncheckedRenameReplace(folder + QStringLiteral("/.tmp-download"), folder + QStringLiteral("/doc.txt"), &error));
        QVERIFY(error.isEmpty());
        QFile f(folder + QStringLiteral("/doc.txt"));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("new content"));
        QVERIFY(!QFile::exists(folder + QStringLiteral("/.tmp-download")));
        // The folder is read-only again, with the very access list it had.
        QVERIFY(FileSystem::isFolderReadOnly(std::filesystem::path(folder.toStdString())));
        QCOMPARE(daclOf(folder), daclBefore);
        // The write bits of owner, group and others must all be clear again, in addition to the
        // access list compared above.
        QCOMPARE(modeOf(folder) & 0222, 0u);
        // The folder is opened for the next step, so that the rename there fails for its missing
        // source and not for the folder.
        FileSystem::setFileReadOnly(folder, false);

        TestUtils::MessageCollector log;
        QVERIFY(!FileSystem::uncheckedRenameReplace(dir.filePath(QStringLiteral("missing")), folder + QStringLiteral("/doc.txt"), &error));
        QVERIFY(error.startsWith(QStringLiteral("WindowsError: ")));
        QVERIFY(log.contains(QStringLiteral("Renaming temp file to final failed: ")));
    }

    // A move that must not replace fails where a file stands, and leaves that
    // file as it was, read-only state included.
    void moveThatMustNotReplaceLeavesTheFileThere()
    {
        QTemporaryDir dir;
        const QString from = dir.filePath(QStringLiteral(".tmp-download"));
        const QString to = dir.filePath(QStringLiteral("doc.txt"));
        writeFile(from, "new content");
        writeFile(to, "saved meanwhile");
        FileSystem::setFileReadOnly(to, true);
        const QByteArray daclBefore = daclOf(to);

        QString error;
        // MustBeAbsent turns the replacing rename into one that refuses an occupied target. The
        // checks below make sure that the refusal comes before anything is touched: mode, access
        // list and content of the target are unchanged, and the source is still at its old name.
        QVERIFY(!FileSystem::uncheckedRenameReplace(from, to, &error, FileSystem::RenameFlush::CallerFlushesFolder,
            FileSystem::RenameTarget::MustBeAbsent));
        QVERIFY(!error.isEmpty());
        QCOMPARE(modeOf(to) & 0222, 0u);
        QCOMPARE(daclOf(to), daclBefore);
        QFile f(to);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("saved meanwhile"));
        QVERIFY(QFile::exists(from));
        FileSystem::setFileReadOnly(to, false);

        QFile::remove(to);
        // The same call goes through once the name is free, so the refusal above was due to the
        // file standing there.
        QVERIFY(FileSystem::uncheckedRenameReplace(from, to, &error, FileSystem::RenameFlush::CallerFlushesFolder,
            FileSystem::RenameTarget::MustBeAbsent));
        QVERIFY(!QFile::exists(from));
    }

    // The replace that keeps the replaced file: the new file takes the place, and the
    // old one, with what is written into it through a handle opened before, stays
    // readable at the backup name; without the exchange a hard link keeps it, without
    // either it is a plain replacing move; a place emptied meanwhile gets the file.
    void replaceKeepingReplaced_data()
    {
        QTest::addColumn<bool>("targetPresent");
        QTest::addColumn<bool>("targetReadOnly");
        QTest::addColumn<bool>("noExchange");
        QTest::addColumn<bool>("noHardLinks");
        QTest::addColumn<bool>("kept");
        QTest::newRow("target present: exchanged") << true << false << false << false << true;
        QTest::newRow("target present, read-only: exchanged") << true << true << false << false << true;
        QTest::newRow("no exchange: hard link") << true << false << true << false << true;
        QTest::newRow("no exchange, no hard links: replacing move") << true << false << true << true << false;
        // Without a target there is nothing to keep, so the new file is simply moved and no backup
        // appears.
        QTest::newRow("target missing: moved") << false << false << false << false << false;
        QTest::newRow("target missing, no exchange: moved") << false << false << true << true << false;
    }
    void replaceKeepingReplaced()
    {
        QFETCH(bool, targetPresent);
        QFETCH(bool, targetReadOnly);
        QFETCH(bool, noExchange);
        QFETCH(bool, noHardLinks);
        QFETCH(bool, kept);
        QTemporaryDir dir;
        const QString tmp = dir.filePath(QStringLiteral(".doc.txt.~1a")), target = dir.filePath(QStringLiteral("doc.txt"));
        const QString backup = dir.filePath(QStringLiteral(".doc.txt.~1a-kept"));
        writeFile(tmp, "new content");
        // Stays unopened when there is no target. It is written to only in the rows that keep the
        // old file, and those all have a target.
        QFile edit(target);
        if (targetPresent) {
            writeFile(target, "old");
            // Open before the replace, as a program's handle may be.
            QVERIFY(edit.open(QIODevice::WriteOnly | QIODevice::Append));
            // The order matters: a handle that is already open for writing keeps that right when
            // the file turns read-only, while opening it afterwards could be refused.
            FileSystem::setFileReadOnly(target, targetReadOnly);
        }
        platform::setReplaceFileLimits(noExchange, noHardLinks);
        QString error;
        // Starts with the value that the rows without a backup do not expect, so these pass only
        // if the call sets it.
        auto replaced = FileSystem::ReplacedFile::KeptAtBackup;
        const bool done = FileSystem::replaceKeepingReplaced(tmp, target, backup, &error, &replaced, FileSystem::RenameFlush::CallerFlushesFolder);
        // The limits are reset before the first check, because a failed check leaves the function
        // at once and the following tests would run with them.
        platform::setReplaceFileLimits(false, false);
        QVERIFY2(done, qPrintable(error));
        QCOMPARE(replaced == FileSystem::ReplacedFile::KeptAtBackup, kept);
        QVERIFY(!QFile::exists(tmp));
        QFile t(target);
        QVERIFY(t.open(QIODevice::ReadOnly));
        QCOMPARE(t.readAll(), QByteArray("new content"));
        QCOMPARE(QFile::exists(backup), kept);
        if (kept) {
            // Written into the old file after the switch: not lost.
            edit.write(" and a late edit");
            // Closing writes out what QFile still holds in its buffer, so the backup is complete
            // when it is read.
            edit.close();
            QFile b(backup);
            QVERIFY(b.open(QIODevice::ReadOnly));
            // The handle follows the file and not its name: opened as doc.txt, it now appends to
            // the file at the backup name, and "old" becomes "old and a late edit".
            QCOMPARE(b.readAll(), QByteArray("old and a late edit"));
        }
    }

    // A file removed only while it still is what was seen: a change of size or time, a folder
    // or a link put at its name, or a taken kept name leaves what is there whole at the name,
    // with nothing left beside it; read-only files and folders do not stop a removal.
    void removeFileAsSeen_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QString>("left"); // what is at the name afterwards
        using R = FileSystem::SeenFileRemoval;
        // An empty last column means that nothing remains at the name. "file:" is followed by the
        // expected content, while "folder" and "link" name the kind of thing that must be there.
        QTest::newRow("unchanged") << "none" << int(R::Removed) << "";
        QTest::newRow("changed size") << "size" << int(R::PutBack) << "file:seen content, and more";
        // The new content has the same 12 bytes in length, so the time is the one thing that gives
        // the change away.
        QTest::newRow("changed time") << "time" << int(R::PutBack) << "file:SEEN CONTENT";
        QTest::newRow("gone") << "gone" << int(R::Gone) << "";
        QTest::newRow("replaced by a folder") << "folder" << int(R::PutBack) << "folder";
        QTest::newRow("replaced by a link") << "link" << int(R::PutBack) << "link";
        QTest::newRow("read-only file") << "read-only file" << int(R::Removed) << "";
        QTest::newRow("read-only folder") << "read-only folder" << int(R::Removed) << "";
        // The file has to pass through the kept name on its way out. If that is occupied, the
        // removal fails and neither of the two files is touched.
        QTest::newRow("kept name taken") << "kept name taken" << int(R::Failed) << "file:seen content";
    }
    void removeFileAsSeen()
    {
        QFETCH(QString, change);
        QFETCH(int, outcome);
        QFETCH(QString, left);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("f"));
        QDir().mkpath(folder);
        const QString path = folder + QStringLiteral("/doc.txt");
        const QString keptAt = folder + QStringLiteral("/.doc.txt.~1akept7");
        const time_t seenTime = 1714558500;
        writeFile(path, "seen content");
        QVERIFY(FileSystem::setModTime(path, seenTime));
        const qint64 seenSize = 12;
        QCOMPARE(FileSystem::getSize(path), seenSize);

        if (change == QLatin1String("size")) {
            writeFile(path, "seen content, and more");
            // The time is set back to the one seen, so that the size alone differs: 22 bytes
            // instead of 12.
            QVERIFY(FileSystem::setModTime(path, seenTime));
        } else if (change == QLatin1String("time")) {
            writeFile(path, "SEEN CONTENT");
            QVERIFY(FileSystem::setModTime(path, seenTime + 2));
        } else if (change == QLatin1String("gone")) {
            QVERIFY(QFile::remove(path));
        } else if (change == QLatin1String("folder")) {
            QVERIFY(QFile::remove(path));
            QVERIFY(QDir().mkpath(path));
            writeFile(path + QStringLiteral("/inside.txt"), "inside");
        } else if (change == QLatin1String("link")) {
            // A link to a file of the very size and time seen is still not that file.
            const QString other = dir.filePath(QStringLiteral("other.txt"));
            // Renaming keeps size and time. A check that followed the link would therefore find
            // exactly what was seen, so the link itself has to be looked at.
            QVERIFY(QFile::rename(path, other));
            QVERIFY(QFile::link(other, path));
        } else if (change == QLatin1String("read-only file")) {
            FileSystem::setFileReadOnly(path, true);
        } else if (change == QLatin1String("read-only folder")) {
            FileSystem::setFileReadOnly(folder, true);
        } else if (change == QLatin1String("kept name taken")) {
            writeFile(keptAt, "left by an earlier run");
        }

        QString error;
        const auto result = FileSystem::removeFileAsSeen(path, keptAt, seenSize, seenTime, &error);
        // Read before the folder is opened up in the next line. That line in turn comes before the
        // checks, since a failed check would otherwise leave a read-only folder that cannot be
        // cleaned up.
        const bool stillReadOnly = FileSystem::isFolderReadOnly(std::filesystem::path(folder.toStdString()));
        FileSystem::setFileReadOnly(folder, false);
        QCOMPARE(int(result), outcome);
        // An error text comes with Failed alone. A file that was put back or was already gone is a
        // regular outcome and leaves the text empty.
        QCOMPARE(error.isEmpty(), result != FileSystem::SeenFileRemoval::Failed);
        // The removal may make a read-only folder writable for its work but must close it again,
        // and it must not close a folder that was open.
        QCOMPARE(stillReadOnly, change == QLatin1String("read-only folder"));

        const QFileInfo at(path);
        if (left.isEmpty()) {
            // exists() follows links and says no for one whose target is missing, so a link left
            // at the name needs the second question.
            QVERIFY(!at.exists() && !at.isSymLink());
        } else if (left == QLatin1String("folder")) {
            QVERIFY(at.isDir());
            QFile inside(path + QStringLiteral("/inside.txt"));
            QVERIFY(inside.open(QIODevice::ReadOnly));
            QCOMPARE(inside.readAll(), QByteArray("inside"));
        } else if (left == QLatin1String("link")) {
            QVERIFY(at.isSymLink());
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::ReadOnly));
            // Skips the five characters of "file:" to get at the expected content.
            QCOMPARE(f.readAll(), left.mid(5).toUtf8());
        }
        // Nothing is left at the kept name but what was there before.
        QCOMPARE(QFileInfo::exists(keptAt), change == QLatin1String("kept name taken"));
    }

    // A file already kept aside goes only as seen; changed, it stays whole where it is.
    void removeKeptFileAsSeen()
    {
        QTemporaryDir dir;
        const QString kept = dir.filePath(QStringLiteral(".doc.txt.~1akept7"));
        const time_t seenTime = 1714558500;
        writeFile(kept, "seen");
        QVERIFY(FileSystem::setModTime(kept, seenTime + 1));
        // The same file goes through three outcomes in a row. One second off the time it has, it
        // is kept. Asked for with its real time it is removed, and after that it is gone.
        QCOMPARE(FileSystem::removeKeptFileAsSeen(kept, 4, seenTime), FileSystem::SeenFileRemoval::KeptAside);
        QCOMPARE(FileSystem::getSize(kept), qint64(4));
        QCOMPARE(FileSystem::removeKeptFileAsSeen(kept, 4, seenTime + 1), FileSystem::SeenFileRemoval::Removed);
        QVERIFY(!QFileInfo::exists(kept));
        QCOMPARE(FileSystem::removeKeptFileAsSeen(kept, 4, seenTime + 1), FileSystem::SeenFileRemoval::Gone);
    }

    // A program that held the file open since before the look writes into it after the look
    // and before the removal: what it wrote is kept, back at the name it was taken from. Held
    // open and left alone, the file goes.
    void writeThroughAnOpenDescriptorAfterTheLookIsKept_data()
    {
        QTest::addColumn<bool>("byName"); // removeFileAsSeen, or the file already kept aside
        QTest::addColumn<QByteArray>("write"); // at the start of the file, after the look
        QTest::addColumn<int>("outcome");
        using R = FileSystem::SeenFileRemoval;
        // An empty write means that the program holds the file open and does nothing else, which
        // must not stop the removal.
        QTest::newRow("kept aside, held open only") << false << QByteArray() << int(R::Removed);
        QTest::newRow("kept aside, grown") << false << QByteArray("seen content, and a late write") << int(R::KeptAside);
        // Four bytes written over the first four of twelve leave the size as it was, so comparing
        // sizes cannot find this write.
        QTest::newRow("kept aside, same size") << false << QByteArray("SEEN") << int(R::KeptAside);
        QTest::newRow("by name, held open only") << true << QByteArray() << int(R::Removed);
        QTest::newRow("by name, same size") << true << QByteArray("SEEN") << int(R::PutBack);
    }
    void writeThroughAnOpenDescriptorAfterTheLookIsKept()
    {
        QFETCH(bool, byName);
        QFETCH(QByteArray, write);
        QFETCH(int, outcome);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("doc.txt"));
        const QString keptAt = dir.filePath(QStringLiteral(".doc.txt.~1akept7"));
        const time_t seenTime = 1714558500;
        writeFile(byName ? path : keptAt, "seen content");
        QVERIFY(FileSystem::setModTime(byName ? path : keptAt, seenTime));
        // ReadWrite opens the file without emptying it, so content and time are still as seen. The
        // descriptor stays with the file even when the removal moves it to another name.
        QFile program(byName ? path : keptAt);
        QVERIFY(program.open(QIODevice::ReadWrite));

        int looks = 0;
        // Takes the place of the library's own look at the file. It forms its answer first and
        // writes afterwards, so it reports the file as seen although the content has changed by
        // the time it returns. This puts the write exactly between the look and the removal.
        const auto lookThenWrite = [&](const QString &at) {
            ++looks;
            const QFileInfo info(at);
            const bool asSeen = info.isFile() && info.size() == 12 && FileSystem::getModTime(at) == seenTime;
            if (!write.isEmpty()) {
                program.seek(0);
                program.write(write);
                // Without the flush the bytes would stay in the buffer of QFile and reach the file
                // too late for this test.
                program.flush();
            }
            return asSeen;
        };
        QString error;
        const auto result = byName ? FileSystem::removeFileAsSeen(path, keptAt, lookThenWrite, &error)
                                   : FileSystem::removeKeptFileAsSeen(keptAt, lookThenWrite, &error);
        // The look is asked for once. The late write therefore has to be noticed by the removal
        // itself, not by asking again.
        QCOMPARE(looks, 1);
        QCOMPARE(int(result), outcome);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        const QString left = byName ? path : keptAt;
        if (write.isEmpty()) {
            QVERIFY(!QFileInfo::exists(path) && !QFileInfo::exists(keptAt));
            return;
        }
        // The write covers the start of the old content and the rest stays: "SEEN" gives "SEEN
        // content". For the write of 30 bytes nothing is left over, as mid() past the end is
        // empty.
        QByteArray expected = write + QByteArray("seen content").mid(write.size());
        QFile f(left);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), expected);
        // The file keeps the time of the late write. Setting it back to the time seen would hide
        // the change from a later comparison.
        QVERIFY(FileSystem::getModTime(left) != seenTime);
        QCOMPARE(QFileInfo::exists(byName ? keptAt : path), false);
    }

    // On a FUSE file system that forgets a removed file's attributes (fstat on a descriptor
    // still open answers ESTALE, as the crash file system of the tests does), a file removed
    // as seen is removed: taken for written into, it was neither removed as asked nor put back.
    void removalOnAFileSystemThatForgetsRemovedFiles()
    {
        QTemporaryDir dir;
        const QString mount = dir.filePath(QStringLiteral("mount"));
        // Declared after the temporary folder and thus destroyed before it, so the mount object is
        // gone when the folder with its image and mount point is deleted.
        CrashFsMount fs(dir.filePath(QStringLiteral("image")), mount);
        if (!fs.isMounted())
            QSKIP("no FUSE here");

        const QString path = mount + QStringLiteral("/doc.txt");
        const QString keptAt = mount + QStringLiteral("/.doc.txt.~kept7");
        const time_t seenTime = 1714558500;
        writeFile(path, "seen content");
        QVERIFY(FileSystem::setModTime(path, seenTime));
        QString error;
        // The attributes of the removed file cannot be read here, and that failure must not be
        // taken for a sign of a late write.
        QCOMPARE(FileSystem::removeFileAsSeen(path, keptAt, 12, seenTime, &error), FileSystem::SeenFileRemoval::Removed);
        QVERIFY2(error.isEmpty(), qPrintable(error));
        QVERIFY(!QFileInfo::exists(path) && !QFileInfo::exists(keptAt));
    }

    void guardRestoresExactlyWhatItFound_data()
    {
        QTest::addColumn<bool>("foreignEntry");
        QTest::newRow("made read-only by the client") << false;
        QTest::newRow("deny entry set by someone else") << true;
    }
    // The folder is read-only in one of two ways, through the client's own function or through a
    // foreign deny entry. The guard has to open both, and must bring back the state it found
    // rather than the client's usual form of read-only.
    void guardRestoresExactlyWhatItFound()
    {
        QFETCH(bool, foreignEntry);
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("f"));
        QDir().mkpath(folder);
        if (foreignEntry)
            addForeignDenyEntry(folder);
        else
            FileSystem::setFileReadOnly(folder, true);
        // Makes sure that the foreign entry counts as read-only too. Otherwise the guard would
        // have nothing to do in that row.
        QVERIFY(FileSystem::isFolderReadOnly(std::filesystem::path(folder.toStdString())));
        const QByteArray daclBefore = daclOf(folder);
        const unsigned modeBefore = modeOf(folder);
        const DWORD attributesBefore = GetFileAttributesW(reinterpret_cast<LPCWSTR>(FileSystem::longWinPath(folder).utf16()));
        {
            // The inner block sets the lifetime of the guard: the folder is writable inside it,
            // and the destructor restores the former state at its end. The file written meanwhile
            // shows that the guard really opened the folder.
            FileSystem::FilePermissionsRestore guard(folder, FileSystem::FolderPermissions::ReadWrite);
            writeFile(folder + QStringLiteral("/inside"), "x");
        }
        QVERIFY(QFile::exists(folder + QStringLiteral("/inside")));
        QCOMPARE(daclOf(folder), daclBefore);
        QCOMPARE(modeOf(folder), modeBefore);
        // The attributes are compared as well as the access list and the mode, since each of them
        // can record the read-only state.
        QCOMPARE(GetFileAttributesW(reinterpret_cast<LPCWSTR>(FileSystem::longWinPath(folder).utf16())), attributesBefore);
        FileSystem::setFileReadOnly(folder, false);
    }

    void writableFolderIsLeftAlone()
    {
        QTemporaryDir dir;
        QVERIFY(!FileSystem::isFolderReadOnly(std::filesystem::path(dir.path().toStdString())));
        const QByteArray before = daclOf(dir.path());
        {
            FileSystem::FilePermissionsRestore guard(dir.path(), FileSystem::FolderPermissions::ReadWrite);
        }
        // For a folder that was writable from the start, the guard must leave no trace, neither a
        // changed entry nor a changed protected flag.
        QCOMPARE(daclOf(dir.path()), before);
        QVERIFY(!FileSystem::isFolderReadOnly(std::filesystem::path(dir.path().toStdString())));
    }

    void removeRecursivelyLeavesLinkTargets()
    {
        QTemporaryDir dir;
        const QString outside = dir.filePath(QStringLiteral("outside"));
        const QString tree = dir.filePath(QStringLiteral("tree"));
        QDir().mkpath(outside);
        QDir().mkpath(tree + QStringLiteral("/sub/deeper"));
        writeFile(outside + QStringLiteral("/keep.txt"), "keep");
        writeFile(tree + QStringLiteral("/a.txt"), "a");
        writeFile(tree + QStringLiteral("/sub/deeper/b.txt"), "b");
        // A hidden file has to be listed as well, because a folder that still holds one cannot be
        // removed.
        writeFile(tree + QStringLiteral("/.hidden"), "h");
        // The link leads to a folder outside the tree. It must be deleted as a link, because
        // following it would delete keep.txt.
        QVERIFY(QFile::link(outside, tree + QStringLiteral("/sub/link-to-outside")));
        // Entries of a read-only folder cannot be deleted, so the removal has to make this one
        // writable on its way down.
        FileSystem::setFileReadOnly(tree + QStringLiteral("/sub"), true);

        QStringList deleted;
        QStringList errors;
        QVERIFY(FileSystem::removeRecursively(tree, [&](const QString &path, bool) { deleted << path; }, &errors));
        QVERIFY(errors.isEmpty());
        QVERIFY(!QFileInfo::exists(tree));
        QVERIFY(QFile::exists(outside + QStringLiteral("/keep.txt")));
        // The top folder itself is reported too, not just what was in it.
        QVERIFY(deleted.contains(tree));
        QCOMPARE(deleted.size(), 7); // three files, the link, three folders
    }

    void removeRecursivelyReportsEachFailure()
    {
        QTemporaryDir dir;
        const QString tree = dir.filePath(QStringLiteral("tree"));
        QDir().mkpath(tree + QStringLiteral("/sub"));
        writeFile(tree + QStringLiteral("/a.txt"), "a");
        writeFile(tree + QStringLiteral("/sub/stuck.txt"), "s");
        writeFile(tree + QStringLiteral("/sub/c.txt"), "c");

        QStringList errors;
        QStringList failed;
        // Stands in for the deletion of a single file and fails for one name. The failure then
        // happens for root as well, whom file permissions would not stop.
        auto removeFile = [](const QString &path, QString *error) {
            if (path.endsWith(QStringLiteral("stuck.txt"))) {
                *error = QStringLiteral("in use");
                return false;
            }
            return QFile::remove(path);
        };
        // The callback for deleted entries may be null. The one for failures collects the paths
        // that could not be removed.
        QVERIFY(!FileSystem::removeRecursively(tree, nullptr, &errors, [&](const QString &path, bool) { failed << path; }, removeFile));
        QVERIFY(QFile::exists(tree + QStringLiteral("/sub/stuck.txt")));
        // One failure does not end the run: the file beside the stuck one and the file in the
        // folder above are still deleted.
        QVERIFY(!QFile::exists(tree + QStringLiteral("/sub/c.txt")));
        QVERIFY(!QFile::exists(tree + QStringLiteral("/a.txt")));
        // The folders "sub" and "tree" have to stay because of the stuck file, but they are not
        // reported as failures of their own. The one message names the file that caused it.
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first(), QStringLiteral("Error removing \"%1\": in use").arg(tree + QStringLiteral("/sub/stuck.txt")));
        QCOMPARE(failed, QStringList {tree + QStringLiteral("/sub/stuck.txt")});
        QVERIFY(QFileInfo(tree + QStringLiteral("/sub")).isDir());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestFileSystemHelpers)
#include "test_filesystem_helpers.moc"
