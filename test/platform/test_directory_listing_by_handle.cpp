// Listing a directory through a handle to it, many entries per call: every
// entry once, with the file id, size, attributes and reparse tag a single
// look at the entry would give, in batches as small as the caller's buffer.
#include "platform/dirinfo.h"
#include "platform/handleapi.h"
#include "platform/winerror.h"
#include "testutils/testmain.h"
#include "platformtestutils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QMap>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <sys/stat.h>
#include <vector>

namespace {
// The caller owns the returned handle and closes it; a failed open gives INVALID_HANDLE_VALUE, not
// null. CreateFileW opens a directory only with FILE_FLAG_BACKUP_SEMANTICS.
HANDLE openFolder(const QString &path)
{
    return CreateFileW(w(path).c_str(), FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

struct Entry
{
    qint64 id = 0;
    qint64 size = 0;
    DWORD attributes = 0;
    // Filled from the record's EaSize field, which carries the reparse tag when the entry is a
    // reparse point.
    DWORD reparseTag = 0;
};

// Every entry of the listing, read with a buffer of bufferSize; calls counts the successful calls.
QMap<QString, Entry> listAll(HANDLE folder, DWORD bufferSize, int *calls)
{
    // Keyed by name, so a repeated name replaces the earlier entry and size() counts distinct
    // names.
    QMap<QString, Entry> seen;
    std::vector<unsigned char> buffer(bufferSize);
    auto infoClass = FileIdBothDirectoryRestartInfo;
    *calls = 0;
    // Any failure ends the loop, the normal end of the listing included. Callers tell them apart
    // by reading GetLastError() straight afterwards.
    while (GetFileInformationByHandleEx(folder, infoClass, buffer.data(), bufferSize)) {
        ++*calls;
        // Only the first call restarts. Later calls continue from the position kept with the
        // handle; restarting each time would return the first batch forever.
        infoClass = FileIdBothDirectoryInfo;
        size_t offset = 0;
        for (;;) {
            const auto *info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO *>(buffer.data() + offset);
            // FileNameLength counts bytes and the name need not be terminated: "file-10.txt" has
            // 22 bytes, hence 11 characters.
            const QString name = QString::fromUtf16(info->FileName, qsizetype(info->FileNameLength / sizeof(WCHAR)));
            if (seen.contains(name))
                qWarning() << "listed twice:" << name;
            seen.insert(name, Entry{info->FileId.QuadPart, info->EndOfFile.QuadPart, info->FileAttributes, info->EaSize});
            if (!info->NextEntryOffset)
                break;
            // NextEntryOffset is relative to the current record, so offsets add up; zero marks the
            // last record of the batch.
            offset += info->NextEntryOffset;
        }
    }
    return seen;
}
}

class TestDirectoryListingByHandle : public QObject
{
    Q_OBJECT

private slots:
    void listsEveryEntryInBatches_data()
    {
        QTest::addColumn<int>("bufferSize");
        QTest::newRow("one large buffer") << 64 * 1024;
        // The name starts at byte 104 of a record, so "file-10.txt" needs 126 bytes, 128 with
        // alignment to 8. Three such records take 384 of the 400 bytes.
        QTest::newRow("a few entries per call") << 400;
        // Holds the longest name here (126 bytes) but never two records, as each takes more than
        // 104 bytes.
        QTest::newRow("one entry per call") << 136;
    }

    void listsEveryEntryInBatches()
    {
        QFETCH(int, bufferSize);
        QTemporaryDir dir;
        for (int i = 0; i < 50; ++i) {
            QFile f(dir.filePath(QStringLiteral("file-%1.txt").arg(i)));
            QVERIFY(f.open(QIODevice::WriteOnly));
            // File i holds i bytes, from the empty file-0 to 49 bytes, so each size identifies its
            // file.
            f.write(QByteArray(i, 'x'));
        }
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
        // The two links differ in what they point to: the directory link is expected as a mount
        // point, the file link as a symlink.
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("sub")), dir.filePath(QStringLiteral("dirlink"))));
        QVERIFY(QFile::link(dir.filePath(QStringLiteral("file-1.txt")), dir.filePath(QStringLiteral("filelink"))));
        // Without any write permission the file must be listed as read-only.
        QVERIFY(QFile::setPermissions(dir.filePath(QStringLiteral("file-7.txt")), QFileDevice::ReadOwner));

        HANDLE folder = openFolder(dir.path());
        QVERIFY(folder != INVALID_HANDLE_VALUE);
        int calls = 0;
        const auto seen = listAll(folder, DWORD(bufferSize), &calls);
        // Checked before anything else can overwrite the last error; it proves the listing ran to
        // its end instead of breaking off.
        QCOMPARE(GetLastError(), DWORD(ERROR_NO_MORE_FILES));
        QCOMPARE(seen.size(), 50 + 3 + 2); // with "." and ".."
        QVERIFY(seen.contains(QStringLiteral(".")) && seen.contains(QStringLiteral("..")));
        // One record per call means 55 successful calls for 55 entries; the failing call that ends
        // the loop is not counted.
        if (bufferSize < 200)
            QCOMPARE(calls, seen.size());
        else if (bufferSize < 1000)
            QVERIFY(calls > 1 && calls < seen.size());
        else
            QCOMPARE(calls, 1);
        for (int i = 0; i < 50; ++i) {
            const QString name = QStringLiteral("file-%1.txt").arg(i);
            struct stat st;
            QCOMPARE(::lstat(QFile::encodeName(dir.filePath(name)).constData(), &st), 0);
            // The file id is the inode number of the entry.
            QCOMPARE(seen[name].id, qint64(st.st_ino));
            QCOMPARE(seen[name].size, qint64(i));
            QVERIFY(!(seen[name].attributes & FILE_ATTRIBUTE_DIRECTORY));
        }
        QVERIFY(seen[QStringLiteral("file-7.txt")].attributes & FILE_ATTRIBUTE_READONLY);
        QVERIFY(seen[QStringLiteral("sub")].attributes & FILE_ATTRIBUTE_DIRECTORY);
        QCOMPARE(seen[QStringLiteral("dirlink")].reparseTag, DWORD(IO_REPARSE_TAG_MOUNT_POINT));
        QVERIFY(seen[QStringLiteral("dirlink")].attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        QCOMPARE(seen[QStringLiteral("filelink")].reparseTag, DWORD(IO_REPARSE_TAG_SYMLINK));

        // The restart class lists from the beginning again.
        const auto again = listAll(folder, DWORD(bufferSize), &calls);
        // QMap keys are sorted, so this compares the sets of names whatever order the listing
        // gave.
        QCOMPARE(again.keys(), seen.keys());
        QVERIFY(CloseHandle(folder));
    }

    void refusals()
    {
        QTemporaryDir dir;
        HANDLE folder = openFolder(dir.path());
        QVERIFY(folder != INVALID_HANDLE_VALUE);
        // Smaller than the fixed part of one record, so the call must fail rather than succeed
        // with nothing.
        unsigned char small[16];
        QVERIFY(!GetFileInformationByHandleEx(folder, FileIdBothDirectoryRestartInfo, small, sizeof(small)));
        QCOMPARE(GetLastError(), DWORD(ERROR_MORE_DATA));
        QVERIFY(CloseHandle(folder));

        std::vector<unsigned char> buffer(4096);
        QVERIFY(!GetFileInformationByHandleEx(INVALID_HANDLE_VALUE, FileIdBothDirectoryRestartInfo, buffer.data(), 4096));
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_HANDLE));

        QFile file(dir.filePath(QStringLiteral("plain")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        // A valid handle, but to a regular file: the error differs from that for an invalid
        // handle.
        HANDLE plain = CreateFileW(w(file.fileName()).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        QVERIFY(plain != INVALID_HANDLE_VALUE);
        QVERIFY(!GetFileInformationByHandleEx(plain, FileIdBothDirectoryRestartInfo, buffer.data(), 4096));
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        QVERIFY(CloseHandle(plain));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDirectoryListingByHandle)
#include "test_directory_listing_by_handle.moc"
