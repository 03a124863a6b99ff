// The Cloud Files stand-in on its own: sync roots, placeholders kept in
// extended attributes, what searches and attribute queries show of them,
// dehydration, pin states, and the token user whose SID names the sync roots.
#include "cloudfilestestutils.h"

#include "platform/aclapi.h"
#include "platform/cfapi.h"
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/securitybaseapi.h"
#include "platform/winbase.h"
#include "testutils/testmain.h"
#include "platformtestutils.h"
#include "testutils/testutils.h"

#include <QtCore/QDateTime>
#include <QtCore/QScopeGuard>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

namespace {

// The Cf functions return Win32 errors wrapped as failure HRESULTs, so ERROR_INVALID_NAME, which
// is 123, is expected as 0x8007007B.
HRESULT win32(long error)
{
    return HRESULT_FROM_WIN32(error);
}

// Looks at the entry itself, not at a link's target, and needs no permission on the file, so it
// also works on placeholders with mode 0. If lstat fails the result stays all zero.
struct stat statOf(const QString &path)
{
    struct stat st {};
    lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

// A failed check here marks the test as failed but returns only from this helper, not from the
// test that called it. The file is closed on return, so its size and blocks can be looked at
// straight away.
void writeWholeFile(const QString &path, const QByteArray &data)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(data), data.size());
}

// Counts 100-nanosecond steps from 1601 where Unix counts seconds from 1970. The default time
// 1600000000 becomes 16000000000000000 + 116444736000000000 = 132444736000000000.
LARGE_INTEGER fileTime(qint64 unixSeconds)
{
    LARGE_INTEGER t;
    t.QuadPart = unixSeconds * 10000000 + 116444736000000000LL;
    return t;
}

// Whether a process of another user (or this one, when it cannot switch) can open the file for reading.
bool othersCanRead(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // Root passes over permission bits, so as root this process could open a file of mode 0 and
    // the answer would mean nothing; a child that gives up root has to try instead. Any other user
    // is bound by the bits and can ask directly.
    if (geteuid() != 0)
        return ::access(name.constData(), R_OK) == 0;
    const pid_t child = fork();
    if (child == 0) {
        // The group goes first: once the user id is no longer root, the process may not change its
        // groups any more.
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(2);
        const int fd = ::open(name.constData(), O_RDONLY);
        // Leaves with _exit, so the child runs none of the test program's exit handlers and does
        // not flush output buffers it shares with the parent. The code is 0 for opened, 1 for
        // permission denied and 3 for another error; 2 above means the switch failed.
        _exit(fd >= 0 ? 0 : (errno == EACCES ? 1 : 3));
    }
    int status = 0;
    waitpid(child, &status, 0);
    // Only a normal exit with 0 counts as readable; a child ended by a signal does not.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A handle that only examines the entry, files and folders alike.
struct Handle
{
    HANDLE h = INVALID_HANDLE_VALUE;
    // The result of the open is not kept. INVALID_HANDLE_VALUE marks a handle that was never set,
    // and the destructor leaves that one alone.
    explicit Handle(const QString &path) { CfOpenFileWithOplock(w(path).c_str(), CF_OPEN_FILE_FLAG_NONE, &h); }
    ~Handle()
    {
        if (h != INVALID_HANDLE_VALUE)
            CfCloseHandle(h);
    }
};

// Starts as a failure, so a query that was not answered cannot pass for a placeholder in its
// default state. The other fields mean something only when result is S_OK.
struct BasicInfo
{
    HRESULT result = E_FAIL;
    CF_PIN_STATE pin = CF_PIN_STATE_UNSPECIFIED;
    CF_IN_SYNC_STATE inSync = CF_IN_SYNC_STATE_NOT_IN_SYNC;
    qint64 fileId = 0;
    qint64 rootFileId = 0;
    QByteArray identity;
};

BasicInfo basicInfo(const QString &path)
{
    Handle handle(path);
    // The buffer is read as a structure with 64-bit fields, hence the alignment. The identity
    // follows the fixed fields in the same buffer, so 512 bytes must hold both; a longer identity
    // would not give S_OK.
    alignas(8) char buffer[512] = {};
    DWORD length = 0;
    BasicInfo out;
    out.result = CfGetPlaceholderInfo(handle.h, CF_PLACEHOLDER_INFO_BASIC, buffer, sizeof(buffer), &length);
    if (out.result == S_OK) {
        const auto *info = reinterpret_cast<const CF_PLACEHOLDER_BASIC_INFO *>(buffer);
        out.pin = info->PinState;
        out.inSync = info->InSyncState;
        out.fileId = info->FileId.QuadPart;
        out.rootFileId = info->SyncRootFileId.QuadPart;
        // Copies the identity by its stated length, as it has no terminator and the buffer is gone
        // when this function returns.
        out.identity = QByteArray(reinterpret_cast<const char *>(info->FileIdentity), int(info->FileIdentityLength));
    }
    return out;
}

// A temporary folder registered as a sync root.
struct SyncRoot
{
    // Declared before root and owning everything below it: the folder is deleted when the test's
    // SyncRoot goes out of scope.
    QTemporaryDir dir;
    QString root;

    SyncRoot()
    {
        // Others may walk the folders, so that only the files' own bits decide.
        chmod(QFile::encodeName(dir.path()).constData(), 0755);
        // The root is a folder inside the temporary one, so that a name such as "../escape" would
        // land where the test can look for it and where it is still cleaned up.
        root = dir.path() + QStringLiteral("/root");
        QDir().mkpath(root);
        QCOMPARE(registerRoot(root), S_OK);
    }

    // Static, so that syncRootLifecycle can register folders step by step without a SyncRoot that
    // is already registered.
    static HRESULT registerRoot(const QString &path, CF_REGISTER_FLAGS flags = CF_REGISTER_FLAG_UPDATE)
    {
        return CloudFilesTest::registerSyncRoot(path, flags);
    }

    // An empty relative path would only add a slash to the root, so create and setPin deal with
    // that case themselves.
    QString path(const QString &relative) const { return root + QLatin1Char('/') + relative; }

    // One placeholder in folder (relative to the root), as the provider creates it.
    HRESULT create(const QString &folder, const QString &name, bool directory, qint64 size = 0, qint64 mtime = 1600000000,
                   const QByteArray &identity = "id", CF_PLACEHOLDER_CREATE_FLAGS flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC) const
    {
        // The entry keeps only a pointer to the name, so the string must live until the call is
        // over.
        const std::u16string fileName = w(name);
        CF_PLACEHOLDER_CREATE_INFO entry {};
        entry.RelativeFileName = fileName.c_str();
        entry.FsMetadata.BasicInfo.LastWriteTime = fileTime(mtime);
        entry.FsMetadata.BasicInfo.FileAttributes = directory ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
        entry.FsMetadata.FileSize.QuadPart = size;
        entry.FileIdentity = identity.constData();
        entry.FileIdentityLength = DWORD(identity.size());
        entry.Flags = flags;
        const QString base = folder.isEmpty() ? root : path(folder);
        const HRESULT result = CfCreatePlaceholders(w(base).c_str(), &entry, 1, CF_CREATE_FLAG_NONE, nullptr);
        // There are two results: that of the call and that of the entry. The entry's own is looked
        // at only when the call as a whole succeeded.
        return result == S_OK ? entry.Result : result;
    }

    HRESULT convert(const QString &relative, CF_CONVERT_FLAGS flags, const QByteArray &identity = "id") const
    {
        Handle handle(path(relative));
        return CfConvertToPlaceholder(handle.h, identity.constData(), DWORD(identity.size()), flags, nullptr, nullptr);
    }

    HRESULT setPin(const QString &relative, CF_PIN_STATE pin, CF_SET_PIN_FLAGS flags = CF_SET_PIN_FLAG_NONE) const
    {
        // An empty path stands for the sync root itself.
        Handle handle(relative.isEmpty() ? root : path(relative));
        return CfSetPinState(handle.h, pin, flags, nullptr);
    }

    HRESULT dehydrate(const QString &relative, qint64 length, CF_UPDATE_FLAGS flags = CF_UPDATE_FLAG_DEHYDRATE) const
    {
        Handle handle(path(relative));
        // The range begins at offset 0 through the zero initialisation, so the length alone
        // decides between the whole file and a part of it.
        CF_FILE_RANGE range {};
        range.Length.QuadPart = length;
        return CfUpdatePlaceholder(handle.h, nullptr, nullptr, 0, &range, 1, flags, nullptr, nullptr);
    }
};

// The Full entries start as real files with data and are converted; the Dehydrated ones are
// created as placeholders and never had data here. The switch in searchesShowCloudAttributes
// builds each of them.
enum class StoredEntry { PlainFile, PlainFolder, FullPlaceholder, Dehydrated, DehydratedPinned, FullUnpinned, PlaceholderFolder };

}

// Must stand outside the unnamed namespace, since it specialises a Qt template, and before the
// test table that has a column of this type.
Q_DECLARE_METATYPE(StoredEntry)

class TestCloudFilesStorage : public QObject
{
    Q_OBJECT

private slots:
    void placeholdersAreFilesWithCloudState()
    {
        SyncRoot r;
        const qint64 mtime = 1600000123;
        // What the folder shows of the making: the placeholder appears at its name whole. Made
        // there step by step, a process killed between its size and its state left a plain file
        // of zeros that the next run took for the user's own.
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        QVERIFY(watch >= 0);
        const auto closeWatch = qScopeGuard([watch] { ::close(watch); });
        // The watch has to be in place before the placeholder is made, or its first events would
        // be missed.
        QVERIFY(inotify_add_watch(watch, QFile::encodeName(r.root).constData(), IN_CREATE | IN_MODIFY | IN_ATTRIB) >= 0);
        QCOMPARE(r.create(QString(), QStringLiteral("a.txt"), false, 10000, mtime, "file-a"), S_OK);
        TestUtils::InotifyEvents events(watch);
        // Exactly one event is allowed. Setting the size, time, mode or extended attributes after
        // the name appears would add IN_MODIFY or IN_ATTRIB and make the list longer.
        QCOMPARE(events.masksOf("a.txt", IN_CREATE | IN_MODIFY | IN_ATTRIB), QList<quint32>({quint32(IN_CREATE)}));

        // A real file of the server's size and time, without data and
        // without permission bits, so no one reads zeros in its place.
        const auto st = statOf(r.path(QStringLiteral("a.txt")));
        QVERIFY(S_ISREG(st.st_mode));
        QCOMPARE(qint64(st.st_size), qint64(10000));
        // Blocks are counted in units of 512 bytes. With a size of 10000 up to 19 of them pass
        // (9728 bytes), while the stored data would need at least 20 (10240).
        QVERIFY(qint64(st.st_blocks) * 512 < qint64(st.st_size)); // at most the attributes' block
        QCOMPARE(qint64(st.st_mtim.tv_sec), mtime);
        QCOMPARE(int(st.st_mode & 07777), 0);
        QVERIFY(!othersCanRead(r.path(QStringLiteral("a.txt"))));
        // The attribute's value comes without a terminator; the zeroed buffer supplies it for the
        // QByteArray below.
        char state[128] = {};
        QVERIFY(lgetxattr(QFile::encodeName(r.path(QStringLiteral("a.txt"))).constData(), "user.halvik.cf.state", state, sizeof(state)) > 0);
        QVERIFY(QByteArray(state).contains("dehydrated=1"));

        const auto info = basicInfo(r.path(QStringLiteral("a.txt")));
        QCOMPARE(info.result, S_OK);
        QCOMPARE(info.pin, CF_PIN_STATE_UNSPECIFIED);
        QCOMPARE(info.inSync, CF_IN_SYNC_STATE_IN_SYNC);
        QCOMPARE(info.identity, QByteArray("file-a"));
        // File ids are inode numbers, for the placeholder as for its root.
        QCOMPARE(info.fileId, qint64(st.st_ino));
        QCOMPARE(info.rootFileId, qint64(statOf(r.root).st_ino));

        // A plain file is no cloud file; a short buffer gets what fits.
        writeWholeFile(r.path(QStringLiteral("plain.txt")), "plain");
        // The file lies under the sync root, so its place alone does not make it a placeholder; it
        // would have to be created as one or converted.
        QCOMPARE(basicInfo(r.path(QStringLiteral("plain.txt"))).result, HRESULT(0x80070178));
        Handle handle(r.path(QStringLiteral("a.txt")));
        char small[8];
        DWORD length = 0;
        QCOMPARE(CfGetPlaceholderInfo(handle.h, CF_PLACEHOLDER_INFO_BASIC, small, sizeof(small), &length), win32(ERROR_MORE_DATA));
        QCOMPARE(length, DWORD(sizeof(small)));

        // The sync root itself is a placeholder folder.
        QCOMPARE(basicInfo(r.root).result, S_OK);
    }

    // One call with good and bad names mixed: a bad entry must neither stop those after it nor
    // undo those before it.
    void batchCreatesEachEntryOnItsOwn()
    {
        SyncRoot r;
        // The last name repeats the first, so it can only fail if the first entry was really
        // created earlier in the same call.
        const std::u16string names[] = {u"good.txt", u"../escape", u"sub/name", u"", u"folder", u"good.txt"};
        CF_PLACEHOLDER_CREATE_INFO entries[6] = {};
        for (int i = 0; i < 6; ++i) {
            entries[i].RelativeFileName = names[i].c_str();
            entries[i].FsMetadata.BasicInfo.LastWriteTime = fileTime(1600000000);
            entries[i].FsMetadata.BasicInfo.FileAttributes = i == 4 ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
            entries[i].Flags = CF_PLACEHOLDER_CREATE_FLAG_MARK_IN_SYNC;
        }
        DWORD processed = 0;
        const HRESULT result = CfCreatePlaceholders(w(r.root).c_str(), entries, 6, CF_CREATE_FLAG_NONE, &processed);
        // The call reports the first failure, that of entry 1, and not the later
        // ERROR_ALREADY_EXISTS of entry 5.
        QCOMPARE(result, win32(ERROR_INVALID_NAME));
        // Failed entries count as processed too: 6 here, although only two were created.
        QCOMPARE(processed, DWORD(6));
        const HRESULT expected[] = {S_OK, win32(ERROR_INVALID_NAME), win32(ERROR_INVALID_NAME), win32(ERROR_INVALID_NAME), S_OK,
                                    win32(ERROR_ALREADY_EXISTS)};
        for (int i = 0; i < 6; ++i)
            QCOMPARE(entries[i].Result, expected[i]);
        QVERIFY(!QFileInfo::exists(r.dir.path() + QStringLiteral("/escape")));
        QVERIFY(QFileInfo(r.path(QStringLiteral("folder"))).isDir());

        // Outside a sync root nothing is created.
        QTemporaryDir outside;
        const std::u16string name = u"x.txt";
        CF_PLACEHOLDER_CREATE_INFO entry {};
        entry.RelativeFileName = name.c_str();
        QCOMPARE(CfCreatePlaceholders(w(outside.path()).c_str(), &entry, 1, CF_CREATE_FLAG_NONE, nullptr),
                 win32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
        QVERIFY(!QFileInfo::exists(outside.filePath(QStringLiteral("x.txt"))));
    }

    void searchesShowCloudAttributes_data()
    {
        QTest::addColumn<StoredEntry>("entry");
        QTest::addColumn<uint>("attributes");
        QTest::addColumn<uint>("tag");
        // FILE_ATTRIBUTE_NORMAL is valid only on its own, so the placeholder rows leave it out.
        // The sparse attribute is what sets a file without its data apart from a full placeholder.
        const uint reparse = FILE_ATTRIBUTE_REPARSE_POINT;
        QTest::newRow("plain file") << StoredEntry::PlainFile << uint(FILE_ATTRIBUTE_NORMAL) << 0u;
        QTest::newRow("plain folder") << StoredEntry::PlainFolder << uint(FILE_ATTRIBUTE_DIRECTORY) << 0u;
        QTest::newRow("full placeholder") << StoredEntry::FullPlaceholder << reparse << uint(IO_REPARSE_TAG_CLOUD);
        QTest::newRow("dehydrated") << StoredEntry::Dehydrated << uint(reparse | FILE_ATTRIBUTE_SPARSE_FILE) << uint(IO_REPARSE_TAG_CLOUD);
        QTest::newRow("dehydrated, pinned") << StoredEntry::DehydratedPinned << uint(reparse | FILE_ATTRIBUTE_SPARSE_FILE | FILE_ATTRIBUTE_PINNED)
                                            << uint(IO_REPARSE_TAG_CLOUD);
        QTest::newRow("full, unpinned") << StoredEntry::FullUnpinned << uint(reparse | FILE_ATTRIBUTE_UNPINNED) << uint(IO_REPARSE_TAG_CLOUD);
        QTest::newRow("placeholder folder") << StoredEntry::PlaceholderFolder << uint(reparse | FILE_ATTRIBUTE_DIRECTORY) << uint(IO_REPARSE_TAG_CLOUD);
    }
    // Builds the entry in a fresh sync root, then asks for its attributes in two ways, by a search
    // and by a direct query, which must agree.
    void searchesShowCloudAttributes()
    {
        QFETCH(StoredEntry, entry);
        QFETCH(uint, attributes);
        QFETCH(uint, tag);
        SyncRoot r;
        const QString name = QStringLiteral("entry");
        switch (entry) {
        case StoredEntry::PlainFile:
            writeWholeFile(r.path(name), "data");
            break;
        case StoredEntry::PlainFolder:
            QVERIFY(QDir().mkdir(r.path(name)));
            break;
        case StoredEntry::FullPlaceholder:
        case StoredEntry::FullUnpinned:
            writeWholeFile(r.path(name), "data");
            // The conversion comes before the pin state, because a plain file is refused one.
            QCOMPARE(r.convert(name, CF_CONVERT_FLAG_MARK_IN_SYNC), S_OK);
            if (entry == StoredEntry::FullUnpinned)
                QCOMPARE(r.setPin(name, CF_PIN_STATE_UNPINNED), S_OK);
            break;
        case StoredEntry::Dehydrated:
        case StoredEntry::DehydratedPinned:
            QCOMPARE(r.create(QString(), name, false, 4096), S_OK);
            if (entry == StoredEntry::DehydratedPinned)
                QCOMPARE(r.setPin(name, CF_PIN_STATE_PINNED), S_OK);
            break;
        case StoredEntry::PlaceholderFolder:
            QCOMPARE(r.create(QString(), name, true), S_OK);
            break;
        }

        WIN32_FIND_DATAW data {};
        // The path has no wildcard, so the search finds just this entry and one call is enough.
        const HANDLE find = FindFirstFileW(w(r.path(name)).c_str(), &data);
        QVERIFY(find != INVALID_HANDLE_VALUE);
        FindClose(find);
        QCOMPARE(QString::fromUtf16(data.cFileName), name);
        QCOMPARE(uint(data.dwFileAttributes), attributes);
        // This field carries the reparse tag of an entry with the reparse attribute; the plain
        // rows expect 0.
        QCOMPARE(uint(data.dwReserved0), tag);
        QCOMPARE(uint(GetFileAttributesW(w(r.path(name)).c_str())), attributes);
    }

    void dehydrationKeepsSizeAndTimeAndFreesTheData()
    {
        SyncRoot r;
        const QString name = QStringLiteral("full.bin");
        writeWholeFile(r.path(name), QByteArray(100000, 'x'));
        // A known mode with the owner's write bit, needed below, where the read-only attribute is
        // judged by these bits and not by the mode 0 on disk.
        chmod(QFile::encodeName(r.path(name)).constData(), 0640);
        const auto before = statOf(r.path(name));
        // Makes sure there is data to free; without it the block check after the dehydration would
        // prove nothing.
        QVERIFY(before.st_blocks > 0);

        QCOMPARE(r.convert(name, CF_CONVERT_FLAG_MARK_IN_SYNC | CF_CONVERT_FLAG_DEHYDRATE), S_OK);
        const auto after = statOf(r.path(name));
        QCOMPARE(after.st_size, before.st_size);
        QCOMPARE(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
        // The nanoseconds are compared as well, since a time put back in whole seconds would pass
        // the line above.
        QCOMPARE(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
        // The limit is a tenth of 100000 bytes, so at most 19 blocks (9728 bytes) may remain. That
        // leaves room for the extended attributes but not for the data.
        QVERIFY(qint64(after.st_blocks) * 512 < qint64(after.st_size) / 10);
        QCOMPARE(int(after.st_mode & 07777), 0);
        QVERIFY(!othersCanRead(r.path(name)));

        // Read-only follows the bits the file gets back with its data.
        const std::u16string path = w(r.path(name));
        // The mode on disk is 0 now, yet the file does not count as read-only: its kept mode 0640
        // can be written by the owner.
        QVERIFY(!(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY));
        QVERIFY(SetFileAttributesW(path.c_str(), FILE_ATTRIBUTE_READONLY));
        QVERIFY(GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_READONLY);
        // Setting read-only changed the kept bits alone. Had it touched the mode on disk, the file
        // might have become readable as zeros.
        QCOMPARE(int(statOf(r.path(name)).st_mode & 07777), 0);

        // A placeholder in sync is dehydrated through an update of its whole range.
        writeWholeFile(r.path(QStringLiteral("second.bin")), QByteArray(5000, 'y'));
        QCOMPARE(r.convert(QStringLiteral("second.bin"), CF_CONVERT_FLAG_MARK_IN_SYNC), S_OK);
        // The length must be the file's full 5000 bytes; dehydrationRefusals shows that a shorter
        // range is refused.
        QCOMPARE(r.dehydrate(QStringLiteral("second.bin"), 5000), S_OK);
        QCOMPARE(qint64(statOf(r.path(QStringLiteral("second.bin"))).st_size), qint64(5000));
        QVERIFY(GetFileAttributesW(w(r.path(QStringLiteral("second.bin"))).c_str()) & FILE_ATTRIBUTE_SPARSE_FILE);
    }

    void dehydrationRefusals_data()
    {
        QTest::addColumn<bool>("inSync");
        QTest::addColumn<int>("pin");
        QTest::addColumn<qint64>("length");
        QTest::addColumn<uint>("flags");
        QTest::addColumn<HRESULT>("result");
        const uint dehydrate = CF_UPDATE_FLAG_DEHYDRATE;
        // In sync and with the whole range, so the pin is the only reason left for refusing. The
        // next two rows likewise break one condition each.
        QTest::newRow("pinned") << true << int(CF_PIN_STATE_PINNED) << qint64(100) << dehydrate << win32(ERROR_CLOUD_FILE_PINNED);
        QTest::newRow("changed here, not in sync") << false << int(CF_PIN_STATE_UNSPECIFIED) << qint64(100) << dehydrate
                                                   << win32(ERROR_CLOUD_FILE_NOT_IN_SYNC);
        // One byte short of the 100 the file has.
        QTest::newRow("part of the file") << true << int(CF_PIN_STATE_UNPINNED) << qint64(99) << dehydrate
                                          << win32(ERROR_CLOUD_FILE_NOT_SUPPORTED);
        // The file is not in sync beforehand, but the update marks it so in the same call, and
        // that is enough for the dehydration to go through.
        QTest::newRow("marked in sync at once") << false << int(CF_PIN_STATE_UNPINNED) << qint64(100)
                                                << uint(dehydrate | CF_UPDATE_FLAG_MARK_IN_SYNC) << S_OK;
    }
    void dehydrationRefusals()
    {
        QFETCH(bool, inSync);
        QFETCH(int, pin);
        QFETCH(qint64, length);
        QFETCH(uint, flags);
        QFETCH(HRESULT, result);
        SyncRoot r;
        const QString name = QStringLiteral("f.bin");
        writeWholeFile(r.path(name), QByteArray(100, 'z'));
        QCOMPARE(r.convert(name, inSync ? CF_CONVERT_FLAG_MARK_IN_SYNC : CF_CONVERT_FLAG_NONE), S_OK);
        // The pin state is set on the converted file and before the update, which has to find both
        // states in place.
        QCOMPARE(r.setPin(name, CF_PIN_STATE(pin)), S_OK);
        QCOMPARE(r.dehydrate(name, length, flags), result);
        // Only named here and opened in the refused case alone; a dehydrated file has no
        // permission bits to open it with.
        QFile f(r.path(name));
        if (result == S_OK) {
            QCOMPARE(int(statOf(r.path(name)).st_mode & 07777), 0);
        } else {
            // Refused: the data is all there.
            QVERIFY(f.open(QIODevice::ReadOnly));
            QCOMPARE(f.readAll(), QByteArray(100, 'z'));
        }
    }

    void pinStatesRecurse()
    {
        SyncRoot r;
        QCOMPARE(r.create(QString(), QStringLiteral("d"), true), S_OK);
        QCOMPARE(r.create(QStringLiteral("d"), QStringLiteral("f1"), false, 10), S_OK);
        QCOMPARE(r.create(QStringLiteral("d"), QStringLiteral("sub"), true), S_OK);
        QCOMPARE(r.create(QStringLiteral("d/sub"), QStringLiteral("f2"), false, 10), S_OK);
        writeWholeFile(r.path(QStringLiteral("d/plain")), "plain");

        // The call succeeds although d/plain cannot take a pin state: recursion passes over what
        // is no placeholder. Naming that file directly is an error, as checked further down.
        QCOMPARE(r.setPin(QStringLiteral("d"), CF_PIN_STATE_PINNED, CF_SET_PIN_FLAG_RECURSE), S_OK);
        for (const auto &p : {"d", "d/f1", "d/sub", "d/sub/f2"})
            QCOMPARE(basicInfo(r.path(QString::fromUtf8(p))).pin, CF_PIN_STATE_PINNED);
        QCOMPARE(basicInfo(r.path(QStringLiteral("d/plain"))).result, win32(ERROR_NOT_A_CLOUD_FILE));

        // Below only: the folder keeps its own state.
        QCOMPARE(r.setPin(QStringLiteral("d"), CF_PIN_STATE_UNPINNED, CF_SET_PIN_FLAG_RECURSE_ONLY), S_OK);
        QCOMPARE(basicInfo(r.path(QStringLiteral("d"))).pin, CF_PIN_STATE_PINNED);
        // Two levels down, so the recursion does not stop at the folder's direct children.
        QCOMPARE(basicInfo(r.path(QStringLiteral("d/sub/f2"))).pin, CF_PIN_STATE_UNPINNED);

        QCOMPARE(r.setPin(QStringLiteral("d/plain"), CF_PIN_STATE_PINNED), win32(ERROR_NOT_A_CLOUD_FILE));
        // The file is a valid placeholder, so it is the unknown state value that is refused.
        QCOMPARE(r.setPin(QStringLiteral("d/f1"), CF_PIN_STATE(9)), E_INVALIDARG);
    }

    // The steps build on each other: calls before registration, registration, connection,
    // disconnection and unregistration, each with the refusal that belongs to that point.
    void syncRootLifecycle()
    {
        QTemporaryDir dir;
        const QString root = dir.filePath(QStringLiteral("root"));
        QDir().mkpath(root + QStringLiteral("/inner"));
        writeWholeFile(dir.filePath(QStringLiteral("outside.txt")), "x");

        // Nothing is a placeholder outside a sync root.
        {
            Handle handle(dir.filePath(QStringLiteral("outside.txt")));
            QCOMPARE(CfConvertToPlaceholder(handle.h, "id", 2, CF_CONVERT_FLAG_MARK_IN_SYNC, nullptr, nullptr),
                     win32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));
        }
        // Only the entry that ends the list: a provider may connect without handling any callback.
        const CF_CALLBACK_REGISTRATION callbacks[] = {{CF_CALLBACK_TYPE_NONE, nullptr}};
        CF_CONNECTION_KEY key {};
        QCOMPARE(CfConnectSyncRoot(w(root).c_str(), callbacks, nullptr, CF_CONNECT_FLAG_NONE, &key), win32(ERROR_CLOUD_FILE_NOT_UNDER_SYNC_ROOT));

        // The default update flag also registers a folder that is new. Without it, as in the next
        // line, a folder already registered is refused.
        QCOMPARE(SyncRoot::registerRoot(root), S_OK);
        QCOMPARE(SyncRoot::registerRoot(root, CF_REGISTER_FLAG_NONE), win32(ERROR_CLOUD_FILE_INVALID_REQUEST));
        // Sync roots may not be nested, even though the inner folder was there before the outer
        // one was registered.
        QCOMPARE(SyncRoot::registerRoot(root + QStringLiteral("/inner")), win32(ERROR_CLOUD_FILE_INVALID_REQUEST));
        QCOMPARE(SyncRoot::registerRoot(dir.filePath(QStringLiteral("outside.txt"))), win32(ERROR_DIRECTORY));

        QCOMPARE(CfConnectSyncRoot(w(root).c_str(), callbacks, nullptr, CF_CONNECT_FLAG_NONE, &key), S_OK);
        QVERIFY(key.Internal != 0);
        CF_CONNECTION_KEY second {};
        QCOMPARE(CfConnectSyncRoot(w(root).c_str(), callbacks, nullptr, CF_CONNECT_FLAG_NONE, &second), win32(ERROR_CLOUD_FILE_ALREADY_CONNECTED));
        QCOMPARE(CfDisconnectSyncRoot(key), S_OK);
        // A key is good for one disconnection; the same value is then no longer known.
        QCOMPARE(CfDisconnectSyncRoot(key), E_INVALIDARG);

        QCOMPARE(CfUnregisterSyncRoot(w(root).c_str()), S_OK);
        QCOMPARE(CfUnregisterSyncRoot(w(root).c_str()), win32(ERROR_NOT_A_CLOUD_SYNC_ROOT));
        // Registration had made the folder itself a placeholder, and unregistering takes that
        // state away again.
        QCOMPARE(basicInfo(root).result, win32(ERROR_NOT_A_CLOUD_FILE));
    }

    void tokenUserIsTheUserId()
    {
        const HANDLE token = GetCurrentThreadEffectiveToken();
        DWORD size = 0;
        // The first call has no buffer and must fail; it only serves to learn the size.
        QVERIFY(!GetTokenInformation(token, TokenUser, nullptr, 0, &size));
        QCOMPARE(GetLastError(), DWORD(ERROR_INSUFFICIENT_BUFFER));
        // The SID itself lies behind the structure in the same buffer, and User.Sid points to it.
        // The buffer must therefore outlive the conversion to text.
        QVERIFY(size > sizeof(TOKEN_USER));

        std::vector<char> buffer(size);
        QVERIFY(GetTokenInformation(token, TokenUser, buffer.data(), size, &size));
        LPWSTR text = nullptr;
        QVERIFY(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER *>(buffer.data())->User.Sid, &text));
        // The last part is the effective user id, so root gets S-1-22-1-0.
        QCOMPARE(QString::fromUtf16(text), QStringLiteral("S-1-22-1-%1").arg(geteuid()));
        LocalFree(text);

        platform::setTokenInformationFailure(ERROR_ACCESS_DENIED);
        QVERIFY(!GetTokenInformation(token, TokenUser, nullptr, 0, &size));
        QCOMPARE(GetLastError(), DWORD(ERROR_ACCESS_DENIED));
        // The forced failure lasts beyond the call it was meant for, so it is switched off before
        // the test ends.
        platform::setTokenInformationFailure(0);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestCloudFilesStorage)
#include "test_cloud_files_storage.moc"
