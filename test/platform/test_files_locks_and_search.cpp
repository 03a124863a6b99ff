// Opening files with share modes, byte-range locks, searching folders,
// moving, deleting and access-control lists on the platform layer.
#include "platform/aclapi.h"
#include "platform/entryname.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/io.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "testutils/testmain.h"
#include "platformtestutils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {
// Opens only what exists and creates nothing. On failure it gives INVALID_HANDLE_VALUE and leaves
// the reason in GetLastError(). The caller closes the handle.
HANDLE open(const QString &path, DWORD access, DWORD share)
{
    return CreateFileW(w(path).c_str(), access, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
}
}

// Each test works in a temporary folder of its own, so no files pass from one to the next. What
// they do share is state of the process: the count of open handles, which two tests expect to be
// zero, and the limits set for ReplaceFileW. A test must therefore close its handles and lift its
// limits.
class TestFilesLocksAndSearch : public QObject
{
    Q_OBJECT

private slots:
    // An open has to pass in both directions: what the second asks for must be shared by the
    // first, and what the first already holds must be shared by the second. The rows break one
    // direction at a time.
    void shareModes_data()
    {
        QTest::addColumn<uint>("firstAccess");
        QTest::addColumn<uint>("firstShare");
        QTest::addColumn<uint>("secondAccess");
        QTest::addColumn<uint>("secondShare");
        QTest::addColumn<bool>("secondOpens");
        const uint all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        QTest::newRow("both share everything") << uint(GENERIC_READ | GENERIC_WRITE) << all << uint(GENERIC_READ | GENERIC_WRITE) << all << true;
        QTest::newRow("first shares nothing") << uint(GENERIC_READ) << 0u << uint(GENERIC_READ) << all << false;
        QTest::newRow("first shares read, second reads") << uint(GENERIC_READ | GENERIC_WRITE) << uint(FILE_SHARE_READ) << uint(GENERIC_READ) << all << true;
        QTest::newRow("first shares read, second writes") << uint(GENERIC_READ) << uint(FILE_SHARE_READ) << uint(GENERIC_WRITE) << all << false;
        // Here the first shares everything, but it writes, and the second shares only reading; the
        // refusal comes from the second's own share mode.
        QTest::newRow("second denies the first's writing") << uint(GENERIC_READ | GENERIC_WRITE) << all << uint(GENERIC_READ) << uint(FILE_SHARE_READ) << false;
        // DELETE counts as an access of its own, which needs FILE_SHARE_DELETE from the first;
        // sharing reading and writing is not enough.
        QTest::newRow("second asks delete, first shares no delete") << uint(GENERIC_READ) << uint(FILE_SHARE_READ | FILE_SHARE_WRITE) << uint(DELETE | GENERIC_READ) << all << false;
    }
    void shareModes()
    {
        QFETCH(uint, firstAccess);
        QFETCH(uint, firstShare);
        QFETCH(uint, secondAccess);
        QFETCH(uint, secondShare);
        QFETCH(bool, secondOpens);
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        writeFile(path);
        HANDLE first = open(path, firstAccess, firstShare);
        QVERIFY(first != INVALID_HANDLE_VALUE);
        HANDLE second = open(path, secondAccess, secondShare);
        QCOMPARE(second != INVALID_HANDLE_VALUE, secondOpens);
        if (second != INVALID_HANDLE_VALUE)
            CloseHandle(second);
        else
            QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        // Closed in both cases, so that the same second open, repeated below, must succeed in
        // every row, including those where it was just refused.
        CloseHandle(first);
        // Closing the first handle lifts its marks.
        second = open(path, secondAccess, secondShare);
        QVERIFY(second != INVALID_HANDLE_VALUE);
        CloseHandle(second);
    }

    // CREATE_ALWAYS empties an existing file, so the share modes have to be checked before
    // anything is cut off. Emptying first and refusing afterwards would lose the content.
    void refusedOpenLeavesContent()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        writeFile(path, "keep me");
        HANDLE holder = open(path, GENERIC_READ, 0);
        // The 7 shares reading, writing and deleting (1 + 2 + 4), so only the holder's share mode
        // of 0 can be the cause of the refusal.
        QCOMPARE(CreateFileW(w(path).c_str(), GENERIC_WRITE, 7, nullptr, CREATE_ALWAYS, 0, nullptr), INVALID_HANDLE_VALUE);
        QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        QCOMPARE(QFileInfo(path).size(), 7);
        CloseHandle(holder);
        HANDLE writer = CreateFileW(w(path).c_str(), GENERIC_WRITE, 7, nullptr, CREATE_ALWAYS, 0, nullptr);
        QVERIFY(writer != INVALID_HANDLE_VALUE);
        // Set although the open succeeded: CREATE_ALWAYS reports in this way that the file was
        // there before. It has to be read before the next call.
        QCOMPARE(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
        DWORD written = 0;
        QVERIFY(WriteFile(writer, "new", 3, &written, nullptr));
        CloseHandle(writer);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        // Proves the old content was cut off: three bytes written over "keep me" without that
        // would read "newp me".
        QCOMPARE(f.readAll(), QByteArray("new"));
    }

    void missingFileAndFolders()
    {
        QTemporaryDir dir;
        // The folder exists and only the file is missing, which is a different error from the
        // missing folder below.
        QCOMPARE(open(dir.filePath("nope"), GENERIC_READ, 0), INVALID_HANDLE_VALUE);
        QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        // A missing folder on the way is a missing path, whether opening or creating.
        QCOMPARE(open(dir.filePath("gone/nope"), GENERIC_READ, 0), INVALID_HANDLE_VALUE);
        QCOMPARE(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
        QCOMPARE(CreateFileW(w(dir.filePath("gone/new")).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr),
                 INVALID_HANDLE_VALUE);
        QCOMPARE(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
        // A folder opens only with backup semantics.
        QCOMPARE(open(dir.path(), GENERIC_READ, 7), INVALID_HANDLE_VALUE);
        // The same folder that was just refused opens with this flag, even for writing and with
        // nothing shared.
        HANDLE folder = CreateFileW(w(dir.path()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        QVERIFY(folder != INVALID_HANDLE_VALUE);
        // Offset and length each come as a low and a high half. This range starts at 0 and is 2^64
        // - 1 bytes long, the usual way to lock everything, and it works on a folder's handle too.
        QVERIFY(LockFile(folder, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF));
        CloseHandle(folder);
    }

    // Both handles belong to this process, and still one keeps the other out. A lock thus belongs
    // to the handle, unlike classic POSIX record locks, which do not conflict within a process.
    void byteRangeLocks()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        writeFile(path);
        const DWORD all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
        HANDLE a = open(path, GENERIC_READ | GENERIC_WRITE, all);
        HANDLE b = open(path, GENERIC_READ | GENERIC_WRITE, all);
        QVERIFY(LockFile(a, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF));
        // A single byte at offset 10, inside the range a has locked, is enough for a conflict.
        QVERIFY(!LockFile(b, 10, 0, 1, 0));
        QCOMPARE(GetLastError(), DWORD(ERROR_LOCK_VIOLATION));
        // Unlocked with the same offset and length that were locked; after that b gets the byte it
        // was refused.
        QVERIFY(UnlockFile(a, 0, 0, 0xFFFFFFFF, 0xFFFFFFFF));
        QVERIFY(LockFile(b, 10, 0, 1, 0));
        CloseHandle(a);
        CloseHandle(b);
        // b was closed with its lock still held, and no handle may be left over. The count covers
        // the whole process, so a handle leaked by an earlier test also fails here.
        QCOMPARE(platform::openHandleCount(), 0L);
    }

    void fileInformationByHandle()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        writeFile(path, QByteArray(1234, 'x'));
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        // No access asked and the link not followed: the way the directory reader examines entries.
        HANDLE h = CreateFileW(w("\\\\?\\" + QDir::toNativeSeparators(path)).c_str(), 0, 7, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        BY_HANDLE_FILE_INFORMATION info;
        QVERIFY(GetFileInformationByHandle(h, &info));
        // The 64-bit file index, put together from its two halves, is the inode number.
        QCOMPARE((quint64(info.nFileIndexHigh) << 32) | info.nFileIndexLow, quint64(st.st_ino));
        QCOMPARE(info.nFileSizeLow, DWORD(1234));
        // Compared in whole seconds, because a FILETIME counts in steps of 100 ns and cannot hold
        // each nanosecond value stat gives.
        QCOMPARE(platform::unixNanosecondsFromFileTime(info.ftLastWriteTime) / 1000000000, qint64(st.st_mtim.tv_sec));
        FILETIME t = platform::fileTimeFromUnixNanoseconds(1700000000LL * 1000000000);
        // The arguments are creation, access and write time; null leaves the creation time alone.
        // It works on a handle that was opened with no access rights at all.
        QVERIFY(SetFileTime(h, nullptr, &t, &t));
        CloseHandle(h);
        QCOMPARE(QFileInfo(path).lastModified().toSecsSinceEpoch(), 1700000000LL);
    }

    // A search followed by the handle information of the same entry (the
    // directory reader's pattern) reports the attributes as they are now,
    // also when they were changed in between.
    void handleInformationAfterSearchSeesAttributeChanges()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        writeFile(path);
        const std::u16string longPath = w("\\\\?\\" + QDir::toNativeSeparators(path));
        // Opens the entry anew on each call, so the answer is not tied to an older handle. On
        // failure it gives INVALID_FILE_ATTRIBUTES, which has every bit set and so cannot pass for
        // a cleared attribute.
        auto infoAttributes = [&]() -> DWORD {
            HANDLE h = CreateFileW(longPath.c_str(), 0, 7, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (h == INVALID_HANDLE_VALUE)
                return INVALID_FILE_ATTRIBUTES;
            BY_HANDLE_FILE_INFORMATION info;
            const bool ok = GetFileInformationByHandle(h, &info);
            CloseHandle(h);
            return ok ? info.dwFileAttributes : INVALID_FILE_ATTRIBUTES;
        };
        // The entry's data is copied into the local structure, so the search can be closed before
        // the attributes are returned.
        auto search = [&]() -> DWORD {
            WIN32_FIND_DATAW data;
            HANDLE find = FindFirstFileW(w("\\\\?\\" + QDir::toNativeSeparators(dir.path()) + "\\*.txt").c_str(), &data);
            if (find == INVALID_HANDLE_VALUE)
                return INVALID_FILE_ATTRIBUTES;
            FindClose(find);
            return data.dwFileAttributes;
        };

        // The search comes first on purpose: the attribute is then changed behind it, and an
        // answer still based on what the search saw would miss HIDDEN.
        QVERIFY(!(search() & FILE_ATTRIBUTE_HIDDEN));
        QVERIFY(SetFileAttributesW(longPath.c_str(), FILE_ATTRIBUTE_HIDDEN));
        QVERIFY(infoAttributes() & FILE_ATTRIBUTE_HIDDEN);

        // The same in the other direction: this search sees HIDDEN, the attribute is removed, and
        // the handle must no longer report it.
        QVERIFY(search() & FILE_ATTRIBUTE_HIDDEN);
        QVERIFY(infoAttributes() & FILE_ATTRIBUTE_HIDDEN);
        QVERIFY(SetFileAttributesW(longPath.c_str(), FILE_ATTRIBUTE_NORMAL));
        QVERIFY(!(infoAttributes() & FILE_ATTRIBUTE_HIDDEN));

        // Read-only follows the permission bits, whatever was searched before.
        QVERIFY(!(search() & FILE_ATTRIBUTE_READONLY));
        // chmod goes past the platform layer, which gets no word of the change. Mode 0444 has no
        // write bit, and that alone must make the entry read-only.
        QCOMPARE(::chmod(QFile::encodeName(path).constData(), 0444), 0);
        QVERIFY(infoAttributes() & FILE_ATTRIBUTE_READONLY);
    }

    // A change right after reading the attributes of another entry works
    // from the changed entry's own attributes, never from what was read.
    void changeAfterReadingAnotherEntry_data()
    {
        // The rows pair the two files' states so that taking one file's attributes for the other's
        // gives a wrong result.
        QTest::addColumn<bool>("readHidden");
        QTest::addColumn<bool>("changedHidden");
        QTest::newRow("plain read, hidden one shown") << false << true;
        QTest::newRow("hidden read, plain one shown") << true << false;
        QTest::newRow("hidden read, hidden one shown") << true << true;
    }
    void changeAfterReadingAnotherEntry()
    {
        QFETCH(bool, readHidden);
        QFETCH(bool, changedHidden);
        QTemporaryDir dir;
        const std::u16string read = w(QDir::toNativeSeparators(dir.filePath("read.txt")));
        const std::u16string changed = w(QDir::toNativeSeparators(dir.filePath("changed.txt")));
        writeFile(dir.filePath("read.txt"));
        writeFile(dir.filePath("changed.txt"));
        QVERIFY(SetFileAttributesW(read.c_str(), readHidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL));
        QVERIFY(SetFileAttributesW(changed.c_str(), changedHidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL));

        // Reads the one file directly before changing the other. Were the values just read applied
        // to the changed file, a plain "read" would make a hidden "changed" look as if there were
        // nothing to remove.
        QCOMPARE(bool(GetFileAttributesW(read.c_str()) & FILE_ATTRIBUTE_HIDDEN), readHidden);
        QVERIFY(SetFileAttributesW(changed.c_str(), FILE_ATTRIBUTE_NORMAL));
        QVERIFY(!(GetFileAttributesW(changed.c_str()) & FILE_ATTRIBUTE_HIDDEN));
        // A size of 0 only asks for the length, and -1 says that the attribute does not exist.
        // Going back to NORMAL thus removes the extended attribute instead of storing an empty
        // value.
        QCOMPARE(::getxattr(QFile::encodeName(dir.filePath("changed.txt")).constData(), "user.halvik.attributes", nullptr, 0), ssize_t(-1));

        // The change must not have spread to the other file; reading it also sets up the same
        // situation for the next change.
        QCOMPARE(bool(GetFileAttributesW(read.c_str()) & FILE_ATTRIBUTE_HIDDEN), readHidden);
        QVERIFY(SetFileAttributesW(changed.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY));
        const DWORD now = GetFileAttributesW(changed.c_str());
        QVERIFY(now & FILE_ATTRIBUTE_HIDDEN);
        QVERIFY(now & FILE_ATTRIBUTE_READONLY);
        // Read and changed at once (the usual pattern): the change shows.
        QVERIFY(SetFileAttributesW(changed.c_str(), now & ~DWORD(FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_READONLY)));
        // Compared for equality, not by bit: with the last flags cleared the value is exactly
        // FILE_ATTRIBUTE_NORMAL, not 0.
        QCOMPARE(GetFileAttributesW(changed.c_str()), DWORD(FILE_ATTRIBUTE_NORMAL));
        QCOMPARE(bool(GetFileAttributesW(read.c_str()) & FILE_ATTRIBUTE_HIDDEN), readHidden);
    }

    // The attributes are found among other extended attributes of the entry,
    // however many there are (also more than one short listing holds).
    void attributesAmongOtherExtendedAttributes_data()
    {
        QTest::addColumn<int>("others");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("more than a short listing") << 40;
    }
    void attributesAmongOtherExtendedAttributes()
    {
        QFETCH(int, others);
        QTemporaryDir dir;
        const QString path = dir.filePath("f.txt");
        writeFile(path);
        const QByteArray native = QFile::encodeName(path);
        for (int i = 0; i < others; ++i) {
            // Each name has 11 + 50 characters and a number of one or two digits. With their
            // terminators, 40 of them take 10 * 63 + 30 * 64 = 2550 bytes in a listing. Each
            // number makes the name unique, so no call overwrites an earlier attribute.
            const QByteArray name = "user.other." + QByteArray(50, 'n') + QByteArray::number(i);
            QCOMPARE(::setxattr(native.constData(), name.constData(), "v", 1, 0), 0);
        }
        const std::u16string longPath = w("\\\\?\\" + QDir::toNativeSeparators(path));
        // Foreign attributes alone must not make the entry look hidden.
        QVERIFY(!(GetFileAttributesW(longPath.c_str()) & FILE_ATTRIBUTE_HIDDEN));
        QVERIFY(SetFileAttributesW(longPath.c_str(), FILE_ATTRIBUTE_HIDDEN));
        QVERIFY(GetFileAttributesW(longPath.c_str()) & FILE_ATTRIBUTE_HIDDEN);
        WIN32_FIND_DATAW data;
        // The search fills in attributes as well, so it has to find the right one among the others
        // just like the direct query.
        HANDLE find = FindFirstFileW(w(QDir::toNativeSeparators(dir.path()) + "\\*.txt").c_str(), &data);
        QVERIFY(find != INVALID_HANDLE_VALUE);
        // Closed before the check, since a failing QVERIFY returns and would leave the search
        // open.
        FindClose(find);
        QVERIFY(data.dwFileAttributes & FILE_ATTRIBUTE_HIDDEN);
        QVERIFY(SetFileAttributesW(longPath.c_str(), FILE_ATTRIBUTE_NORMAL));
        QVERIFY(!(GetFileAttributesW(longPath.c_str()) & FILE_ATTRIBUTE_HIDDEN));
    }

    void findListsAFolder()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("a.txt"), "12345");
        QDir(dir.path()).mkdir("sub");
        // One link to a folder and one to a file, since the two are reported with different
        // reparse tags.
        QVERIFY(QFile::link(dir.filePath("sub"), dir.filePath("dirlink")));
        QVERIFY(QFile::link(dir.filePath("a.txt"), dir.filePath("filelink")));
        WIN32_FIND_DATAW data;
        HANDLE find = FindFirstFileW(w("\\\\?\\" + QDir::toNativeSeparators(dir.path()) + "\\*").c_str(), &data);
        QVERIFY(find != INVALID_HANDLE_VALUE);
        // Sorted by name, so the comparison below does not depend on the order in which the file
        // system lists the entries.
        QMap<QString, WIN32_FIND_DATAW> seen;
        // The first call has already filled data with an entry, so it is stored before asking for
        // the next one.
        do {
            seen.insert(QString::fromUtf16(data.cFileName), data);
        } while (FindNextFileW(find, &data));
        // Tells the normal end of the listing from a failure. It is read before FindClose, which
        // could replace the last error.
        QCOMPARE(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        QVERIFY(FindClose(find));
        QCOMPARE(QStringList(seen.keys()), QStringList({".", "..", "a.txt", "dirlink", "filelink", "sub"}));
        QCOMPARE(seen["a.txt"].nFileSizeLow, DWORD(5));
        QVERIFY(seen["sub"].dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY);
        // A link is described as itself, not by its target; dwReserved0 then holds the tag that
        // gives its kind.
        QVERIFY(seen["dirlink"].dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
        QCOMPARE(seen["dirlink"].dwReserved0, DWORD(IO_REPARSE_TAG_MOUNT_POINT));
        QCOMPARE(seen["filelink"].dwReserved0, DWORD(IO_REPARSE_TAG_SYMLINK));

        // A plain name finds that entry alone; a missing one fails.
        find = FindFirstFileExW(w(dir.filePath("A.TXT").replace('/', '\\')).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
        QCOMPARE(find, INVALID_HANDLE_VALUE); // names are case-sensitive on this system
        QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        // Forward slashes are accepted here too, while the call before used backslashes.
        find = FindFirstFileExW(w(dir.filePath("a.txt")).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
        QVERIFY(find != INVALID_HANDLE_VALUE);
        QCOMPARE(QString::fromUtf16(data.cFileName), QStringLiteral("a.txt"));
        QCOMPARE(data.nFileSizeLow, DWORD(5));
        // Without a wildcard the search holds one entry, so the first attempt to go on already
        // reports the end.
        QVERIFY(!FindNextFileW(find, &data));
        QCOMPARE(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        QVERIFY(FindClose(find));
        // A missing folder is a missing path, for a plain name and for a wildcard alike; only a
        // missing entry in an existing folder gives FILE_NOT_FOUND.
        QCOMPARE(FindFirstFileW(w(dir.filePath("missing/a.txt")).c_str(), &data), INVALID_HANDLE_VALUE);
        QCOMPARE(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
        QCOMPARE(FindFirstFileW(w(dir.filePath("missing/*")).c_str(), &data), INVALID_HANDLE_VALUE);
        QCOMPARE(GetLastError(), DWORD(ERROR_PATH_NOT_FOUND));
    }

    // The lookup without attributes answers as the plain-name search does
    // (wildcards aside: plain characters to it), and gives the index, size and
    // write time the entry's handle information reports, links not followed,
    // or the error its open reports.
    void entryLookupWithoutAttributes_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("found");
        QTest::addColumn<QString>("name");
        // False where FindFirstFileW may answer differently from the lookup; the comparison with
        // it is then left out.
        QTest::addColumn<bool>("searchAgrees");
        QTest::addColumn<bool>("indexed"); // an index for the path as it is
        QTest::newRow("file") << "a.txt" << true << "a.txt" << true << true;
        QTest::newRow("other case") << "A.TXT" << false << "" << true << false;
        QTest::newRow("folder") << "sub" << true << "sub" << true << true;
        QTest::newRow("in a folder") << "sub/in.txt" << true << "in.txt" << true << true;
        QTest::newRow("link to a file") << "filelink" << true << "filelink" << true << true;
        // The link's target does not exist, but the link itself does, and it is the link that is
        // looked at.
        QTest::newRow("dangling link") << "dangling" << true << "dangling" << true << true;
        QTest::newRow("missing") << "missing" << false << "" << true << false;
        QTest::newRow("missing folder") << "missing/a.txt" << false << "" << true << false;
        QTest::newRow("below a file") << "a.txt/x" << false << "" << true << false;
        // With a separator at the end there is no name to look up, so the entry is not found, yet
        // the path still opens as the folder and has an index.
        QTest::newRow("no last component") << "sub/" << false << "" << false << true;
        // The search takes "?" as a wildcard and finds a.txt; the lookup
        // takes it as it is.
        QTest::newRow("wildcard") << "?.txt" << false << "" << false << false;
    }
    void entryLookupWithoutAttributes()
    {
        QFETCH(QString, relative);
        QFETCH(bool, found);
        QFETCH(QString, name);
        QFETCH(bool, searchAgrees);
        QFETCH(bool, indexed);
        QTemporaryDir dir;
        writeFile(dir.filePath("a.txt"));
        QDir(dir.path()).mkdir("sub");
        writeFile(dir.filePath("sub/in.txt"));
        QVERIFY(QFile::link(dir.filePath("a.txt"), dir.filePath("filelink")));
        QVERIFY(QFile::link(dir.filePath("gone"), dir.filePath("dangling")));

        // Each row runs twice, with the plain path and with the long-path prefix and backslashes;
        // both forms must give the same answers.
        for (const QString &form : QStringList {dir.filePath(relative), "\\\\?\\" + QDir::toNativeSeparators(dir.filePath(relative))}) {
            // A filler that shows whether the lookup wrote to it: on failure the caller's string
            // must stay as it was.
            std::u16string stored = u"untouched";
            QCOMPARE(platform::storedEntryName(w(form).c_str(), &stored), found);
            QCOMPARE(QString::fromStdU16String(stored), found ? name : QStringLiteral("untouched"));
            // The name may be left out by a caller who only asks whether the entry exists.
            QCOMPARE(platform::storedEntryName(w(form).c_str(), nullptr), found);
            if (searchAgrees) {
                WIN32_FIND_DATAW data;
                const HANDLE find = FindFirstFileW(w(form).c_str(), &data);
                QCOMPARE(find != INVALID_HANDLE_VALUE, found);
                if (found) {
                    QCOMPARE(QString::fromUtf16(data.cFileName), name);
                    FindClose(find);
                }
            }

            uint64_t index = 0;
            QCOMPARE(platform::entryFileIndex(w(form).c_str(), &index), indexed);
            platform::EntryBasics basics;
            QCOMPARE(platform::entryBasics(w(form).c_str(), &basics), indexed);
            // Saved at once, because the CreateFileW that follows sets an error of its own, and
            // the two are compared.
            const DWORD basicsError = GetLastError();
            const HANDLE h = CreateFileW(w(form).c_str(), 0, 7, nullptr, OPEN_EXISTING,
                FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            QCOMPARE(h != INVALID_HANDLE_VALUE, indexed);
            if (!indexed) {
                // Refused for the reason the open gives.
                QCOMPARE(basicsError, GetLastError());
                // No handle was opened, so there is nothing to compare or close for this form.
                continue;
            }
            BY_HANDLE_FILE_INFORMATION info;
            QVERIFY(GetFileInformationByHandle(h, &info));
            CloseHandle(h);
            // The handle gives the index in two 32-bit halves, the lookup as one number; both must
            // name the same inode.
            QCOMPARE(index, (uint64_t(info.nFileIndexHigh) << 32) | info.nFileIndexLow);
            QCOMPARE(basics.fileIndex, index);
            QCOMPARE(basics.size, (uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
            QCOMPARE(platform::unixNanosecondsFromFileTime(basics.lastWriteTime), platform::unixNanosecondsFromFileTime(info.ftLastWriteTime));
        }
    }

    void moveNeverReplacesUnlessAsked()
    {
        QTemporaryDir dir;
        const QString a = dir.filePath("a"), b = dir.filePath("b");
        writeFile(a, "A");
        writeFile(b, "B");
        // Neither of these flags allows replacing, so the taken name stops the move, and b must
        // still hold "B" afterwards.
        QVERIFY(!MoveFileExW(w(a).c_str(), w(b).c_str(), MOVEFILE_COPY_ALLOWED | MOVEFILE_WRITE_THROUGH));
        QCOMPARE(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
        QFile fb(b);
        QVERIFY(fb.open(QIODevice::ReadOnly));
        QCOMPARE(fb.readAll(), QByteArray("B"));
        QVERIFY(MoveFileExW(w(a).c_str(), w(b).c_str(), MOVEFILE_REPLACE_EXISTING));
        QVERIFY(!QFile::exists(a));
        // Moves the file back, because the steps below start from a again.
        QVERIFY(MoveFileExW(w(b).c_str(), w(a).c_str(), 0));

        // A name the source itself stands under (another link to it) is no
        // taken name: the move goes on as a plain rename, both names stay.
        const QString link = dir.filePath("link");
        QVERIFY(::link(QFile::encodeName(a).constData(), QFile::encodeName(link).constData()) == 0);
        // POSIX rename does nothing and reports success when both names lead to the same file,
        // which is why a is still there after a successful move.
        QVERIFY(MoveFileExW(w(a).c_str(), w(link).c_str(), 0));
        QVERIFY(QFile::exists(a) && QFile::exists(link));
        // Removes the second name, so that the later steps deal with a file of one name again.
        QVERIFY(QFile::remove(link));

        // A folder is not moved onto a folder there, empty as it may be.
        const QString from = dir.filePath("from"), to = dir.filePath("to");
        QVERIFY(QDir().mkdir(from) && QDir().mkdir(to));
        writeFile(from + "/inside", "I");
        // A bare POSIX rename would replace an empty folder with another folder and succeed, so
        // the refusal has to come from the layer's own check.
        QVERIFY(!MoveFileExW(w(from).c_str(), w(to).c_str(), 0));
        QCOMPARE(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
        QVERIFY(QFile::exists(from + "/inside") && QDir(to).isEmpty());

        // A file held without delete sharing can be neither moved nor deleted;
        // onto a taken name, the taken name is the reason given.
        HANDLE h = open(a, GENERIC_READ, FILE_SHARE_READ);
        // Makes two reasons for refusal apply at once: the name is taken, and a is held without
        // delete sharing.
        writeFile(b, "B");
        QVERIFY(!MoveFileExW(w(a).c_str(), w(b).c_str(), 0));
        QCOMPARE(GetLastError(), DWORD(ERROR_ALREADY_EXISTS));
        // With the name free again, only the open handle is left as a reason, and the error
        // changes to the sharing violation.
        QVERIFY(QFile::remove(b));
        QVERIFY(!MoveFileExW(w(a).c_str(), w(b).c_str(), 0));
        QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        QVERIFY(!DeleteFileW(w(a).c_str()));
        QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        // The handle goes before the read-only check, so the next refusal can only come from the
        // attribute.
        CloseHandle(h);

        // A read-only file is not deleted.
        QVERIFY(SetFileAttributesW(w(a).c_str(), FILE_ATTRIBUTE_READONLY));
        // Under POSIX, deleting depends on the rights of the folder, not of the file, so the layer
        // has to refuse this itself.
        QVERIFY(!DeleteFileW(w(a).c_str()));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        QVERIFY(SetFileAttributesW(w(a).c_str(), FILE_ATTRIBUTE_NORMAL));
        QVERIFY(DeleteFileW(w(a).c_str()));
        QVERIFY(!DeleteFileW(w(a).c_str()));
        QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
    }

    // ReplaceFileW keeps the replaced file at the backup name, by an exchange or else a
    // hard link; where neither is offered, and on every refusal, nothing changes.
    void replaceKeepsTheReplacedFile()
    {
        QTemporaryDir dir;
        const QString a = dir.filePath("a"), b = dir.filePath("b"), kept = dir.filePath("kept");
        // Gives "<missing>" for a file that cannot be opened, so that a missing file is not taken
        // for an empty one.
        const auto read = [](const QString &path) {
            QFile f(path);
            return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
        };
        // The first round may exchange the two names, the second has to manage with a hard link.
        // In the second round the backup name is already taken by the first, and the call must
        // succeed all the same.
        for (const bool noExchange : {false, true}) {
            writeFile(a, "old");
            writeFile(b, "new");
            // The first argument takes away the exchange, the second the hard link.
            platform::setReplaceFileLimits(noExchange, false);
            QVERIFY(ReplaceFileW(w(a).c_str(), w(b).c_str(), w(kept).c_str(), REPLACEFILE_WRITE_THROUGH, nullptr, nullptr));
            QCOMPARE(read(a), QByteArray("new"));
            QCOMPARE(read(kept), QByteArray("old"));
            // The new file has moved to a, so its old name is gone after either way of replacing.
            QVERIFY(!QFile::exists(b));
        }

        writeFile(b, "newer");
        // With both ways gone the old file could not be kept, so the call refuses rather than
        // replace it without a backup.
        platform::setReplaceFileLimits(true, true);
        QVERIFY(!ReplaceFileW(w(a).c_str(), w(b).c_str(), w(kept).c_str(), 0, nullptr, nullptr));
        QCOMPARE(GetLastError(), DWORD(ERROR_NOT_SUPPORTED));
        // The limits stay until they are set again, so they are lifted here for the calls below,
        // whose refusals must have other causes.
        platform::setReplaceFileLimits(false, false);
        QCOMPARE(read(a), QByteArray("new"));
        QCOMPARE(read(b), QByteArray("newer"));

        // Three more refusals, each with its own cause and error: the file to be replaced is
        // missing, is read-only, or is held without delete sharing.
        QVERIFY(!ReplaceFileW(w(dir.filePath("missing")).c_str(), w(b).c_str(), w(kept).c_str(), 0, nullptr, nullptr));
        QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        QVERIFY(SetFileAttributesW(w(a).c_str(), FILE_ATTRIBUTE_READONLY));
        QVERIFY(!ReplaceFileW(w(a).c_str(), w(b).c_str(), w(kept).c_str(), 0, nullptr, nullptr));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        QVERIFY(SetFileAttributesW(w(a).c_str(), FILE_ATTRIBUTE_NORMAL));
        HANDLE h = open(a, GENERIC_READ, FILE_SHARE_READ);
        QVERIFY(!ReplaceFileW(w(a).c_str(), w(b).c_str(), w(kept).c_str(), 0, nullptr, nullptr));
        QCOMPARE(GetLastError(), DWORD(ERROR_SHARING_VIOLATION));
        CloseHandle(h);
        // Checked after all the refusals together: neither file may have changed or moved in any
        // of them.
        QCOMPARE(read(a), QByteArray("new"));
        QCOMPARE(read(b), QByteArray("newer"));

        // Without a backup name: a replacing move.
        QVERIFY(ReplaceFileW(w(a).c_str(), w(b).c_str(), nullptr, 0, nullptr, nullptr));
        // The old content of a is gone this time, since no name was given to keep it under.
        QCOMPARE(read(a), QByteArray("newer"));
        QVERIFY(!QFile::exists(b));
    }

    // A move left to the caller's flush: the folder's own handle (held for
    // examining only) and a file's handle both write through.
    void flushOfFoldersAndFiles()
    {
        QTemporaryDir dir;
        writeFile(dir.filePath("a"), "A");
        // No MOVEFILE_WRITE_THROUGH here: the move itself does not promise to be on disk, which
        // leaves that to the flushes below.
        QVERIFY(MoveFileExW(w(dir.filePath("a")).c_str(), w(dir.filePath("b")).c_str(), MOVEFILE_REPLACE_EXISTING));
        // Linux does not open a folder for writing, so this checks that asking for GENERIC_WRITE
        // still gives a handle that can be flushed. Flushing the folder is what makes the new name
        // last.
        HANDLE folder = CreateFileW(w(dir.path()).c_str(), GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
        QVERIFY(folder != INVALID_HANDLE_VALUE);
        QVERIFY(FlushFileBuffers(folder));
        CloseHandle(folder);
        HANDLE file = open(dir.filePath("b"), GENERIC_WRITE, 7);
        QVERIFY(FlushFileBuffers(file));
        CloseHandle(file);
        QVERIFY(!FlushFileBuffers(INVALID_HANDLE_VALUE));
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));
    }

    void descriptorFromHandleKeepsMarks()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f");
        writeFile(path, "0123456789");
        // Shares nothing, so any other open of the file fails for as long as its marks are held.
        HANDLE h = open(path, GENERIC_READ, 0);
        // The descriptor takes over the handle: the registry no longer counts it, and ::close on
        // the descriptor ends it, with no CloseHandle.
        const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), 0);
        QVERIFY(fd >= 0);
        QCOMPARE(platform::openHandleCount(), 0L);
        // Still refused, although no handle is registered any more: the marks went along with the
        // descriptor.
        QCOMPARE(open(path, GENERIC_READ, 7), INVALID_HANDLE_VALUE);
        ::close(fd);
        // Succeeds after a plain ::close, without a further call into the layer to release the
        // marks.
        HANDLE again = open(path, GENERIC_READ, 7);
        QVERIFY(again != INVALID_HANDLE_VALUE);
        CloseHandle(again);
    }

    // A long access list comes back whole.
    void longAccessListReadsBackWhole()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f");
        writeFile(path);
        // WRITE_DAC is the right to change the access list and READ_CONTROL the right to read it.
        HANDLE h = CreateFileW(w(path).c_str(), MAXIMUM_ALLOWED | WRITE_DAC | READ_CONTROL, 7, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        PSID everyone = nullptr;
        QVERIFY(ConvertStringSidToSidW(u"S-1-1-0", &everyone));
        constexpr DWORD entries = 60;
        // The list's header takes 8 bytes and each entry 20: 4 for its header, 4 for the mask and
        // 12 for this SID. That makes 8 + 60 * 20 = 1208 bytes, with no room to spare.
        std::vector<BYTE> buffer(8 + entries * 20);
        auto *acl = reinterpret_cast<PACL>(buffer.data());
        QVERIFY(InitializeAcl(acl, DWORD(buffer.size()), ACL_REVISION));
        for (DWORD i = 0; i < entries; ++i)
            QVERIFY(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, FILE_READ_DATA, everyone));
        QCOMPARE(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr), DWORD(ERROR_SUCCESS));
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        // dacl points into the descriptor returned in sd, so only sd is freed, and the entries
        // must be counted before that.
        QCOMPARE(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd), DWORD(ERROR_SUCCESS));
        QVERIFY(dacl);
        // All 60 entries are alike, so the count also shows that equal ones are not merged.
        QCOMPARE(DWORD(dacl->AceCount), entries);
        LocalFree(sd);
        // By name, without a handle: the same list; a missing name is an error.
        dacl = nullptr;
        sd = nullptr;
        QCOMPARE(GetNamedSecurityInfoW(w(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd),
                 DWORD(ERROR_SUCCESS));
        QVERIFY(dacl);
        QCOMPARE(DWORD(dacl->AceCount), entries);
        LocalFree(sd);
        // Cleared first, so that the check below shows that the failed call returned no descriptor
        // to free.
        sd = nullptr;
        QVERIFY(GetNamedSecurityInfoW(w(dir.filePath("missing")).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                      &dacl, nullptr, &sd) != DWORD(ERROR_SUCCESS));
        QVERIFY(!sd);
        LocalFree(everyone);
        CloseHandle(h);
    }

    void denyEntriesTakeWriteBits()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f");
        writeFile(path);
        HANDLE h = CreateFileW(w(path).c_str(), MAXIMUM_ALLOWED | WRITE_DAC | READ_CONTROL, 7, nullptr, OPEN_EXISTING,
                               FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
        QVERIFY(h != INVALID_HANDLE_VALUE);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR sd = nullptr;
        QCOMPARE(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd), DWORD(ERROR_SUCCESS));
        // No access list was set on this file, and still the answer holds at least one entry.
        QVERIFY(dacl && dacl->AceCount > 0);
        LocalFree(sd);

        PSID everyone = nullptr;
        QVERIFY(ConvertStringSidToSidW(u"S-1-1-0", &everyone));
        // A SID takes 8 bytes plus 4 for each sub-authority; this one has a single sub-authority,
        // hence 12.
        QCOMPARE(GetLengthSid(everyone), DWORD(12));
        std::vector<BYTE> buffer(64);
        auto *acl = reinterpret_cast<PACL>(buffer.data());
        // The list may use only 32 of the 64 bytes. Header and one entry take 8 + 20 = 28, a
        // second would need 48, so the second add must fail although the buffer itself is larger.
        QVERIFY(InitializeAcl(acl, 32, ACL_REVISION));
        QVERIFY(AddAccessDeniedAceEx(acl, ACL_REVISION, 0, FILE_WRITE_DATA, everyone));
        QVERIFY(!AddAccessDeniedAceEx(acl, ACL_REVISION, 0, FILE_WRITE_DATA, everyone));
        QCOMPARE(GetLastError(), DWORD(ERROR_ALLOTTED_SPACE_EXCEEDED));
        QCOMPARE(SetSecurityInfo(h, SE_FILE_OBJECT, PROTECTED_DACL_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr),
                 DWORD(ERROR_SUCCESS));
        // Denying everyone the writing of data must show in the file's mode: the owner's write bit
        // is gone.
        QVERIFY(!(QFileInfo(path).permissions() & QFile::WriteOwner));

        QCOMPARE(GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd), DWORD(ERROR_SUCCESS));
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        QVERIFY(GetSecurityDescriptorControl(sd, &control, &revision));
        // The protected mark was given as a flag beside the list, and it has to come back in the
        // descriptor's control bits.
        QVERIFY(control & SE_DACL_PROTECTED);
        LPVOID ace = nullptr;
        QVERIFY(GetAce(dacl, 0, &ace));
        // Read through a pointer into the descriptor, so it comes before the LocalFree.
        QCOMPARE(static_cast<ACE_HEADER *>(ace)->AceType, BYTE(ACCESS_DENIED_ACE_TYPE));
        LocalFree(sd);

        // Without the entry the write bits come back.
        QVERIFY(InitializeAcl(acl, 64, ACL_REVISION));
        // InitializeAcl started the list afresh, so an empty one is set here. The handle opened at
        // the start still serves, although the file had lost its write bits meanwhile.
        QCOMPARE(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr), DWORD(ERROR_SUCCESS));
        QVERIFY(QFileInfo(path).permissions() & QFile::WriteOwner);
        LocalFree(everyone);
        CloseHandle(h);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestFilesLocksAndSearch)
#include "test_files_locks_and_search.moc"
