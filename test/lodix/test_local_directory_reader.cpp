// Listing local directories into entry records on the platform layer: types
// (links included), sizes, times, file indexes, the hidden flag, the virtual
// file hook, errors, and setting modification times.
#include "common/filesystembase.h"
#include "common/vfs.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/winerror.h"
#include "lodix/vio/lodix_vio_local_win.h"
#include "testutils/testmain.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QFuture>
#include <QtTest/QTest>

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <map>

using namespace FRW;

namespace {

using Listing = std::map<QByteArray, lodix_file_stat_s>;

// The whole listing of a directory; errno after the last call in *lastErrno.
Listing listAll(const QString &dir, Vfs *vfs = nullptr, int *lastErrno = nullptr)
{
    // An empty result can mean an empty directory or one that could not be opened. In the second
    // case *lastErrno is left alone, so callers start it at -1 to tell the two apart.
    Listing result;
    lodix_vio_handle_t *handle = lodix_vio_local_opendir(dir);
    if (!handle)
        return result;
    while (auto entry = lodix_vio_local_readdir(handle, vfs)) {
        const QByteArray name = entry->path;
        // The record is copied into the map, so the listing stays usable after the handle is
        // closed.
        result.emplace(name, *entry);
    }
    // errno is saved before closedir runs, since later calls may overwrite it. A value of 0 means
    // the listing ran to its end without an error.
    if (lastErrno)
        *lastErrno = errno;
    lodix_vio_local_closedir(handle);
    return result;
}

void writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    f.write(content);
}

void setMtime(const QString &path, time_t seconds, long nanoseconds)
{
    struct timespec times[2];
    // Element 0 is the access time and element 1 the modification time, and both get the same
    // value. The nanoseconds count forward from the second even before 1970, so -1 s plus
    // 500000000 ns is half a second before the epoch.
    times[0].tv_sec = times[1].tv_sec = seconds;
    times[0].tv_nsec = times[1].tv_nsec = nanoseconds;
    if (utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) != 0)
        qFatal("utimensat failed on %s", qPrintable(path));
}

// A plug-in stand-in: ".virt" names are virtual files whose placeholder data
// is missing; ".gone" names disappear while being classified; ".shown" names
// lose their hidden attribute and are left to the reader.
class ClassifyingVfs : public VfsOff
{
public:
    // Must be set before a listing starts, because the record holds the bare name and the ".gone"
    // branch needs the full path to delete the file.
    QString folder;
    bool statTypeVirtualFile(lodix_file_stat_s *stat, void *systemData) override
    {
        // systemData points to the reader's own find record, so a change made through it is seen
        // by the reader once the hook returns.
        auto *findData = static_cast<WIN32_FIND_DATAW *>(systemData);
        if (stat->path.endsWith(".virt")) {
            // Returning true tells the reader that the type is settled. With false the reader
            // classifies the entry itself from the find record.
            stat->type = ItemTypeVirtualFile;
            stat->is_metadata_missing = true;
            return true;
        }
        if (stat->path.endsWith(".gone"))
            QFile::remove(folder + QLatin1Char('/') + QString::fromUtf8(stat->path));
        if (stat->path.endsWith(".shown"))
            findData->dwFileAttributes &= ~DWORD(FILE_ATTRIBUTE_HIDDEN);
        return false;
    }
};

}

// The tests create real files in temporary folders, read them through the listing, stat and time
// functions, and compare the records with known contents or with what lstat and stat report for
// the same path.
class TestLocalDirectoryReader : public QObject
{
    Q_OBJECT

private slots:
    void timeConversions_data()
    {
        QTest::addColumn<qint64>("ticks");
        QTest::addColumn<qint64>("seconds");
        // A FILETIME counts ticks of 100 ns from the start of 1601, and this is the tick count at
        // the start of 1970. It equals 11644473600 seconds times 10000000, which the "1601" row
        // checks from the other end.
        const qint64 epoch = 116444736000000000LL;
        QTest::newRow("epoch") << epoch << qint64(0);
        // Seconds round down, not toward zero: one tick before the epoch is already second -1. A
        // plain integer division would give 0 here.
        QTest::newRow("one tick before") << epoch - 1 << qint64(-1);
        QTest::newRow("half a second before") << epoch - 5000000 << qint64(-1);
        QTest::newRow("just under one second") << epoch + 9999999 << qint64(0);
        QTest::newRow("2024") << epoch + 1709647629LL * 10000000 + 123 << qint64(1709647629);
        QTest::newRow("1601") << qint64(0) << qint64(-11644473600);
    }
    void timeConversions()
    {
        QFETCH(qint64, ticks);
        QFETCH(qint64, seconds);
        FILETIME ft;
        // The 64-bit tick count is split into two 32-bit halves. Converting to unsigned first
        // keeps the shift free of sign extension.
        ft.dwLowDateTime = DWORD(quint64(ticks) & 0xFFFFFFFFu);
        ft.dwHighDateTime = DWORD(quint64(ticks) >> 32);
        QCOMPARE(lodix_filetime_to_unix(ft), seconds);
        // The way back starts from whole seconds, so the ticks within the second are lost. That is
        // why the seconds are compared and not the original ticks.
        const FILETIME back = lodix_unix_to_filetime(seconds);
        QCOMPARE(lodix_filetime_to_unix(back), seconds);
    }

    void entryTypesSizesAndTimes()
    {
        QTemporaryDir dir;
        const QString d = dir.path();
        writeFile(d + "/file.txt", "hello world");
        // The 0.9 s fraction separates the two time fields checked below: modtime must drop it
        // without rounding up, and modtime_ns must keep it.
        setMtime(d + "/file.txt", 1709647629, 900000000);
        QDir(d).mkdir("folder");
        QDir(d).mkdir(".hidden");
        FileSystem::setFileHidden(d + "/.hidden", true);
        QVERIFY(QFile::link(d + "/file.txt", d + "/link-to-file"));
        QVERIFY(QFile::link(d + "/folder", d + "/link-to-folder"));
        QVERIFY(QFile::link(d + "/nowhere", d + "/dangling"));
        writeFile(d + "/caf\u00e9 \u6587.txt", "x");

        int lastErrno = -1;
        const Listing entries = listAll(d, nullptr, &lastErrno);
        QCOMPARE(lastErrno, 0);
        // Seven entries: two regular files, two folders and three links. The dangling link counts
        // as well, since an entry is listed whether or not its target exists.
        QCOMPARE(entries.size(), size_t(7));
        QVERIFY(!entries.count(".") && !entries.count(".."));

        const auto &file = entries.at("file.txt");
        QCOMPARE(file.type, ItemTypeFile);
        QCOMPARE(file.size, qint64(11));
        QCOMPARE(file.modtime, qint64(1709647629));
        struct stat st;
        QCOMPARE(::lstat(QFile::encodeName(d + "/file.txt").constData(), &st), 0);
        // The record keeps the lower 48 bits of the inode number, so the value from lstat is
        // masked in the same way before the comparison.
        QCOMPARE(file.inode, quint64(st.st_ino) & 0xFFFFFFFFFFFFULL);
        // The times to the 100 ns the platform keeps: a save within the second shows in them.
        QCOMPARE(file.modtime_ns, qint64(1709647629900000000));
        // Dividing by 100 and multiplying again clears the last two digits, for example 123456789
        // ns becomes 123456700 ns, which matches a clock that counts in steps of 100 ns.
        QCOMPARE(file.change_time_ns, (qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec) / 100 * 100);
        QVERIFY(!file.is_hidden);

        QCOMPARE(entries.at("folder").type, ItemTypeDirectory);
        QCOMPARE(entries.at(".hidden").type, ItemTypeDirectory);
        QVERIFY(entries.at(".hidden").is_hidden);
        QCOMPARE(entries.at("link-to-file").type, ItemTypeSoftLink);
        // A link to a folder is reported as a link and not as a directory, so its type does not
        // present it as a folder to descend into.
        QCOMPARE(entries.at("link-to-folder").type, ItemTypeSoftLink);
        QCOMPARE(entries.at("dangling").type, ItemTypeSoftLink);
        // The link's own index, not its target's.
        QCOMPARE(::lstat(QFile::encodeName(d + "/link-to-file").constData(), &st), 0);
        QCOMPARE(entries.at("link-to-file").inode, quint64(st.st_ino) & 0xFFFFFFFFFFFFULL);
        // The map is keyed by UTF-8 bytes, so the name is converted to that form for the lookup.
        QCOMPARE(entries.at(QString::fromUtf8("caf\u00e9 \u6587.txt").toUtf8()).type, ItemTypeFile);
    }

    void offlineFilesAreSkipped()
    {
        QTemporaryDir dir;
        writeFile(dir.path() + "/offline", "x");
        const QString longPath = FileSystem::longWinPath(dir.path() + "/offline");
        const auto wide = reinterpret_cast<LPCWSTR>(longPath.utf16());
        // The flag is added to the attributes already present, because SetFileAttributesW replaces
        // the whole set.
        QVERIFY(SetFileAttributesW(wide, GetFileAttributesW(wide) | FILE_ATTRIBUTE_OFFLINE));
        // The attribute is read back since the call can succeed without the flag being stored. The
        // test is skipped then instead of failing.
        if (!(GetFileAttributesW(wide) & FILE_ATTRIBUTE_OFFLINE))
            QSKIP("the platform layer keeps no offline attribute");
        QCOMPARE(listAll(dir.path()).at("offline").type, ItemTypeSkip);
    }

    void beforeTheEpoch()
    {
        QTemporaryDir dir;
        writeFile(dir.path() + "/old", "x");
        // The time is -1 s + 0.5 s = -0.5 s. The seconds field rounds down to -1, while the
        // nanosecond field holds the exact -500000000.
        setMtime(dir.path() + "/old", -1, 500000000); // 0.5 s before 1970
        const auto old = listAll(dir.path()).at("old");
        QCOMPARE(old.modtime, qint64(-1));
        QCOMPARE(old.modtime_ns, qint64(-500000000));
    }

    void emptyDirectoryEndsAtOnce()
    {
        QTemporaryDir dir;
        lodix_vio_handle_t *handle = lodix_vio_local_opendir(dir.path());
        QVERIFY(handle);
        // A leftover value is planted so that the 0 checked below can come only from readdir,
        // which must clear errno at the end of a listing. Otherwise a caller would take an old
        // error for a failed read.
        errno = 42;
        QVERIFY(!lodix_vio_local_readdir(handle, nullptr));
        QCOMPARE(errno, 0);
        QCOMPARE(lodix_vio_local_closedir(handle), 0);
    }

    void missingDirectory()
    {
        QTemporaryDir dir;
        errno = 0;
        QVERIFY(!lodix_vio_local_opendir(dir.path() + "/missing"));
        // The folder is missing as a path (ERROR_PATH_NOT_FOUND): gone, not unreadable.
        QCOMPARE(errno, ENOENT);
    }

    void virtualFileHook()
    {
        QTemporaryDir dir;
        const QString d = dir.path();
        writeFile(d + "/a.virt", "");
        writeFile(d + "/b.gone", "data");
        writeFile(d + "/c.shown", "");
        // The attribute has to be set first, so that the hook has something to clear and the check
        // on is_hidden below means something.
        FileSystem::setFileHidden(d + "/c.shown", true);
        writeFile(d + "/d.txt", "");
        ClassifyingVfs vfs;
        vfs.folder = d;

        const Listing entries = listAll(d, &vfs);
        // All four names are present, although the hook deletes b.gone from the disk while the
        // listing is running.
        QCOMPARE(entries.size(), size_t(4));
        QCOMPARE(entries.at("a.virt").type, ItemTypeVirtualFile);
        QVERIFY(entries.at("a.virt").is_metadata_missing);
        // The hook does not fill in the index, so it has to come from the reader even for an entry
        // the hook has claimed.
        QVERIFY(entries.at("a.virt").inode != 0);
        // Deleted after the listing read it: reported as listed (the listing
        // is the only look at the entry; no entry is opened on its own).
        QCOMPARE(entries.at("b.gone").type, ItemTypeFile);
        QVERIFY(entries.at("b.gone").inode != 0);
        QCOMPARE(entries.at("b.gone").size, qint64(4));
        // The reader reads the attributes again after the hook.
        QCOMPARE(entries.at("c.shown").type, ItemTypeFile);
        QVERIFY(!entries.at("c.shown").is_hidden);
        QCOMPARE(entries.at("d.txt").type, ItemTypeFile);
        // The flag set for a.virt must not carry over to another entry of the same listing.
        QVERIFY(!entries.at("d.txt").is_metadata_missing);
    }

    void statOfOnePath()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/locked";
        writeFile(path, "12345");
        setMtime(path, 1000, 0);
        // Another holder opened it without sharing anything.
        const QString longPath = FileSystem::longWinPath(path);
        // With a share mode of 0 a normal open for reading would fail, so the stat below must get
        // its data in a way that the other holder does not block.
        HANDLE exclusive = CreateFileW(reinterpret_cast<LPCWSTR>(longPath.utf16()), GENERIC_READ | GENERIC_WRITE, 0,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(exclusive != INVALID_HANDLE_VALUE);

        lodix_file_stat_s st;
        // The stat fills in size, times and index but leaves path and type alone. The type checked
        // below is still the ItemTypeSkip of a fresh record, so a caller has to set it separately.
        st.path = "kept";
        QCOMPARE(lodix_vio_local_stat(path, &st), 0);
        QCOMPARE(st.size, qint64(5));
        QCOMPARE(st.modtime, qint64(1000));
        QVERIFY(st.inode != 0);
        QCOMPARE(st.path, QByteArray("kept"));
        QCOMPARE(st.type, ItemTypeSkip);
        CloseHandle(exclusive);

        lodix_file_stat_s missing;
        QCOMPARE(lodix_vio_local_stat(dir.path() + "/nothing", &missing), -1);
        // On failure errno holds the platform's own error code here, and the record's index stays
        // 0.
        QCOMPARE(errno, int(ERROR_FILE_NOT_FOUND));
        QCOMPARE(missing.inode, quint64(0));

        // Copies carry every field, bit fields included.
        st.is_hidden = true;
        st.type = ItemTypeVirtualDirectory;
        const lodix_file_stat_s copy = st;
        QVERIFY(copy.is_hidden);
        QCOMPARE(copy.type, ItemTypeVirtualDirectory);
        QCOMPARE(copy.inode, st.inode);
    }

    void settingModificationTimes()
    {
        QTemporaryDir dir;
        const QString path = dir.path() + "/f";
        writeFile(path, "x");
        // Zero is an ordinary time here, the start of 1970, and does not stand for "leave
        // unchanged". Access and modification time are both set to it.
        QCOMPARE(c_utimes(path, 0), 0);
        struct stat st;
        QCOMPARE(::stat(QFile::encodeName(path).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtime), qint64(0));
        QCOMPARE(qint64(st.st_atime), qint64(0));

        // Folders accept a new time in the same way as files.
        QCOMPARE(c_utimes(dir.path(), 1709647629), 0);
        QCOMPARE(::stat(QFile::encodeName(dir.path()).constData(), &st), 0);
        QCOMPARE(qint64(st.st_mtime), qint64(1709647629));

        errno = 0;
        QCOMPARE(c_utimes(dir.path() + "/missing", 5), -1);
        QCOMPARE(errno, ENOENT);
        errno = 0;
        // The missing part is now a parent folder, which gives ENOTDIR instead of the ENOENT
        // above. Opening a missing directory reports ENOENT instead, so the two functions
        // translate errors differently.
        QCOMPARE(c_utimes(dir.path() + "/missing/below", 5), -1);
        // A missing folder on the way is ERROR_PATH_NOT_FOUND, not a missing file.
        QCOMPARE(errno, ENOTDIR);
    }

    // Listings on pool threads at once, each its own.
    void listingsOnPoolThreads()
    {
        QTemporaryDir dir;
        for (int i = 0; i < 8; ++i) {
            const QString sub = dir.path() + QStringLiteral("/d%1").arg(i);
            QDir().mkpath(sub);
            // Folder i gets i * 20 + 1 files whose sizes run from 0 to i * 20 bytes. Every folder
            // thus has its own count and total, and entries mixed up between threads would show.
            for (int j = 0; j <= i * 20; ++j)
                writeFile(sub + QStringLiteral("/f%1").arg(j), QByteArray(j, 'x'));
        }
        QList<QFuture<QPair<int, qint64>>> futures;
        for (int i = 0; i < 8; ++i) {
            const QString path = dir.path() + QStringLiteral("/d%1").arg(i);
            // The path is captured by value because the task may run after this loop step has
            // ended and its local variable is gone.
            futures.append(QtConcurrent::run([path]() {
                // errno belongs to the thread, so it must be collected here on the pool thread and
                // carried back in the result.
                int lastErrno = -1;
                const Listing entries = listAll(path, nullptr, &lastErrno);
                qint64 total = 0;
                // An entry of another type subtracts a million. The largest correct total is 9870,
                // for 141 files, so a single wrong type makes the sum negative and cannot go
                // unnoticed.
                for (const auto &[name, e] : entries)
                    total += e.type == ItemTypeFile ? e.size : -1000000;
                return qMakePair(lastErrno == 0 ? int(entries.size()) : -1, total);
            }));
        }
        for (int i = 0; i < 8; ++i) {
            // result() waits for the task to finish, and a count of -1 reports a listing that
            // ended with an error.
            const auto [count, total] = futures[i].result();
            const int n = i * 20 + 1;
            QCOMPARE(count, n);
            // The sizes 0 to n - 1 add up to n * (n - 1) / 2. For folder d2 that is n = 41 and 41
            // * 40 / 2 = 820 bytes.
            QCOMPARE(total, qint64(n) * (n - 1) / 2);
        }
    }
};

HALVIK_TEST_GUILESS_MAIN(TestLocalDirectoryReader)
#include "test_local_directory_reader.moc"
