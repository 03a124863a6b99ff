// The local file-system layer: path forms, type queries, rename, removal,
// attributes, the deny-write entry and the lock test.
#include "common/filesystembase.h"
#include "platform/aclapi.h"
#include "platform/fileapi.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "testutils/crashfsmount.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QStandardPaths>
#include <QtCore/QTemporaryDir>
#include <QtCore/QUrl>
#include <QtTest/QTest>

#include <unistd.h>

using namespace FRW;

namespace {
// Creates the file or replaces its content. The handle closes on return, so the lock and sharing
// tests start with a file nobody holds.
void writeFile(const QString &path, const QByteArray &data = "data")
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(data);
}

// Holds copies of an entry's fields, with the SID as text, so it stays valid after the security
// descriptor is freed.
struct AceView
{
    BYTE type;
    BYTE flags;
    DWORD mask;
    QString sid;
};

// The entries of a path's DACL and whether it is protected.
QList<AceView> daclOf(const QString &path, bool *isProtected)
{
    QList<AceView> out;
    const std::u16string w = path.toStdU16String();
    // Folders can be opened only with FILE_FLAG_BACKUP_SEMANTICS, and the reparse flag reads a
    // link's own entries instead of its target's. READ_CONTROL is enough to read the descriptor.
    HANDLE h = CreateFileW(w.c_str(), READ_CONTROL, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    // On failure the list is empty and isProtected is not written, so callers must give it a value
    // beforehand.
    if (h == INVALID_HANDLE_VALUE)
        return out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // dacl points into sd. Only sd is freed, and not before the entries have been copied.
    if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
        SECURITY_DESCRIPTOR_CONTROL control = 0;
        DWORD revision = 0;
        GetSecurityDescriptorControl(sd, &control, &revision);
        *isProtected = control & SE_DACL_PROTECTED;
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            LPVOID ace = nullptr;
            GetAce(dacl, i, &ace);
            // Allow and deny entries share one layout of header, mask and SID, so this cast serves
            // both; the type field tells them apart.
            auto *a = static_cast<ACCESS_DENIED_ACE *>(ace);
            LPWSTR text = nullptr;
            // SidStart is just the first part of the SID, which is why its address is passed. The
            // text is allocated by the call and must be released with LocalFree.
            ConvertSidToStringSidW(&a->SidStart, &text);
            out.append({a->Header.AceType, a->Header.AceFlags, a->Mask, QString::fromUtf16(text)});
            LocalFree(text);
        }
        LocalFree(sd);
    }
    CloseHandle(h);
    return out;
}

// Replaces the path's DACL with two entries for one SID: a denial of DELETE, then an allowance.
// The denial is one the program did not write and must not remove.
void addForeignDenyEntry(const QString &path)
{
    const std::u16string w = path.toStdU16String();
    HANDLE h = CreateFileW(w.c_str(), WRITE_DAC | READ_CONTROL, 7, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    QVERIFY(h != INVALID_HANDLE_VALUE);
    PSID everyone = nullptr;
    QVERIFY(ConvertStringSidToSidW(u"S-1-1-0", &everyone));
    // Ample for both entries: 8 bytes of ACL header plus twice 20 bytes, 8 for an entry's header
    // and mask and 12 for this SID, make 48.
    std::vector<BYTE> buffer(256);
    auto *acl = reinterpret_cast<PACL>(buffer.data());
    InitializeAcl(acl, 256, ACL_REVISION);
    QVERIFY(AddAccessDeniedAceEx(acl, ACL_REVISION, 0, DELETE, everyone));
    QVERIFY(AddAccessAllowedAceEx(acl, ACL_REVISION, 0, 0x1F01FF, everyone));
    // SetSecurityInfo returns an error code, not a BOOL, so success is zero and has to be
    // compared.
    QCOMPARE(SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, acl, nullptr), DWORD(ERROR_SUCCESS));
    LocalFree(everyone);
    CloseHandle(h);
}
}

// Calls the file-system functions on real files in temporary folders and checks the outcome a
// second way, through Qt, the Windows-style calls or the raw DACL. Each test makes its own folder,
// so tests don't depend on one another's files. Tests with a _data partner run once per row of its
// table. Where a refusal is expected, the test also checks that the file or its content is still
// there, or that the call succeeds once the obstacle is gone.
class TestLocalFileSystem : public QObject
{
    Q_OBJECT

private slots:
    void longPathForms_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        QTest::newRow("empty") << "" << "";
        // Slashes turn into backslashes and the long-path prefix goes in front.
        QTest::newRow("drive") << "C:/a/b" << "\\\\?\\C:\\a\\b";
        // Two leading separators mark a network path or one that already has the prefix; both stay
        // without a further prefix.
        QTest::newRow("network") << "\\\\server\\share\\x" << "\\\\server\\share\\x";
        QTest::newRow("already long") << "\\\\?\\C:\\x" << "\\\\?\\C:\\x";
        // The single leading separator merges with the last one of the prefix, so it is not
        // doubled.
        QTest::newRow("rooted") << "\\foo" << "\\\\?\\foo";
        // A relative path gets the prefix but is not made absolute first.
        QTest::newRow("relative") << "sub/x" << "\\\\?\\sub\\x";
        QTest::newRow("posix absolute") << "/tmp/x" << "\\\\?\\tmp\\x";
        QTest::newRow("network with slashes") << "//server/share/x" << "\\\\server\\share\\x";
        // Either kind of separator counts in either place, so this is a network path as well.
        QTest::newRow("mixed separators") << "/\\srv\\x" << "\\\\srv\\x";
        // Too short to have two leading separators; this and the root row guard the look at the
        // second character.
        QTest::newRow("one character") << "a" << "\\\\?\\a";
        QTest::newRow("root") << "/" << "\\\\?\\";
    }
    void longPathForms()
    {
        QFETCH(QString, path);
        QFETCH(QString, expected);
        QCOMPARE(FileSystem::longWinPath(path), expected);
        QCOMPARE(FileSystem::pathtoUNC(path), expected);
    }

    void joining_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("warns");
        QTest::newRow("plain") << "C:/a" << "b" << "C:/a/b" << false;
        QTest::newRow("trailing separator") << "C:/a/" << "b" << "C:/a/b" << false;
        // Only the end of the folder is looked at. A separator at the start of the file name is
        // kept, which gives two in a row.
        QTest::newRow("doubled separator") << "C:/a" << "/b" << "C:/a//b" << false;
        // With one part empty the other is returned without a separator, and a warning is logged.
        QTest::newRow("empty folder") << "" << "b" << "b" << true;
        QTest::newRow("empty file") << "C:/a" << "" << "C:/a" << true;
    }
    void joining()
    {
        QFETCH(QString, folder);
        QFETCH(QString, file);
        QFETCH(QString, expected);
        QFETCH(bool, warns);
        TestUtils::MessageCollector log;
        // Native separators are "/" on this system.
        QCOMPARE(FileSystem::joinPath(folder, file), QDir::toNativeSeparators(expected));
        // Compared with the flag, so the rows that expect no warning fail if one appears.
        QCOMPARE(log.contains("joinPath called with an empty"), warns);
    }

    void excludeAndLinkNames_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("exclude");
        QTest::addColumn<bool>("lnk");
        QTest::newRow("EXCLUDE.LST") << "EXCLUDE.LST" << true << false;
        // The comparison takes the whole last part of the path and ignores case, so
        // "myexclude.lst" below does not match.
        QTest::newRow("nested any case") << "d/.Sync-Exclude.lst" << true << false;
        QTest::newRow("suffix only") << "myexclude.lst" << false << false;
        // Only "/" separates folders here: the backslash belongs to the name, which then is not an
        // exclude file's.
        QTest::newRow("backslash") << "d\\exclude.lst" << false << false;
        QTest::newRow("link") << "a.lnk" << false << true;
        // Unlike the exclude names, the link suffix is matched with its case.
        QTest::newRow("link upper case") << "a.LNK" << false << false;
    }
    void excludeAndLinkNames()
    {
        QFETCH(QString, path);
        QFETCH(bool, exclude);
        QFETCH(bool, lnk);
        QCOMPARE(FileSystem::isExcludeFile(path), exclude);
        QCOMPARE(FileSystem::isLnkFile(path), lnk);
    }

    void typeQueries()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("f.txt");
        writeFile(file);
        // A symbolic link to the folder itself under a shell-link name, used at the end of this
        // test.
        QVERIFY(QFile::link(dir.path(), dir.filePath("folder.lnk")));
        QVERIFY(FileSystem::fileExists(file));
        QVERIFY(FileSystem::isFile(file) && !FileSystem::isDir(file));
        QVERIFY(FileSystem::isDir(dir.path()));
        // A file information of another path is not used.
        QVERIFY(!FileSystem::fileExists(dir.filePath("missing"), QFileInfo(file)));
        QVERIFY(FileSystem::fileExists(file, QFileInfo(file)));
        // Without one: any entry as one look at it sees it, a dangling link too.
        QVERIFY(QFile::link(dir.filePath("gone"), dir.filePath("dangling")));
        QVERIFY(FileSystem::fileExists(dir.filePath("dangling")));
        QVERIFY(FileSystem::fileExists(dir.path()));
        QVERIFY(!FileSystem::fileExists(dir.filePath("missing")));
        QVERIFY(!FileSystem::fileExists(dir.filePath("missing/f.txt")));
        // A path below a regular file, which the system refuses with another error than a missing
        // name; both must count as absent.
        QVERIFY(!FileSystem::fileExists(file + QStringLiteral("/x")));

        // Shell-link names take the native calls.
        const QString missingLink = dir.filePath("a.lnk");
        QVERIFY(!FileSystem::fileExists(missingLink));
        // For a missing .lnk name these three still say yes, so fileExists is the only one of the
        // four that tells whether the entry is there.
        QVERIFY(FileSystem::isFile(missingLink));
        QVERIFY(FileSystem::isReadable(missingLink));
        QVERIFY(FileSystem::isWritable(missingLink));
        const QString folderLink = dir.filePath("folder.lnk");
        QVERIFY(FileSystem::fileExists(folderLink));
        QVERIFY(FileSystem::isDir(folderLink));
        QVERIFY(FileSystem::isSymLink(folderLink));
        // A symbolic link to a folder counts as a junction too.
        QVERIFY(FileSystem::isJunction(folderLink));
        QVERIFY(!FileSystem::isJunction(file));
    }

    void lockedAcrossProcesses()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("held.txt");
        writeFile(file);
        {
            TestUtils::MessageCollector log;
            // A missing file is not locked, and asking about it must leave the log empty.
            QVERIFY(!FileSystem::isFileLocked(dir.filePath("missing"), FileSystem::LockMode::Exclusive));
            QVERIFY(log.messages().isEmpty());
        }
        QVERIFY(!FileSystem::isFileLocked(file, FileSystem::LockMode::Exclusive));

        QProcess helper;
        helper.start(TestUtils::binaryDir() + "/tests/hold_file_helper", {file});
        // Waiting for the helper's line makes sure the file is held before the first check;
        // without it the result would depend on timing.
        QVERIFY(helper.waitForReadyRead(30000));
        QCOMPARE(helper.readLine().trimmed(), QByteArray("held"));
        // The helper's hold gets in the way of all three modes, so each has to report it.
        QVERIFY(FileSystem::isFileLocked(file, FileSystem::LockMode::Exclusive));
        QVERIFY(FileSystem::isFileLocked(file, FileSystem::LockMode::Shared));
        QVERIFY(FileSystem::isFileLocked(file, FileSystem::LockMode::SharedRead));
        // End of input is the helper's signal to let go and exit. The wait that follows must come
        // before the last check, which needs the file released.
        helper.closeWriteChannel();
        QVERIFY(helper.waitForFinished(30000));
        QCOMPARE(helper.exitCode(), 0);
        QVERIFY(!FileSystem::isFileLocked(file, FileSystem::LockMode::Exclusive));
    }

    void lockedByAByteRangeLock()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("f.txt");
        writeFile(file);
        const std::u16string w = file.toStdU16String();
        HANDLE other = CreateFileW(w.c_str(), GENERIC_READ | GENERIC_WRITE, 7, nullptr, OPEN_EXISTING, 0, nullptr);
        // Locks a single byte at offset 0. The file counts as locked although the other handle was
        // opened with sharing.
        QVERIFY(LockFile(other, 0, 0, 1, 0));
        QVERIFY(FileSystem::isFileLocked(file, FileSystem::LockMode::Shared));
        // Closing the handle drops its byte lock, so no unlock call is needed.
        CloseHandle(other);
        QVERIFY(!FileSystem::isFileLocked(file, FileSystem::LockMode::Shared));
    }

    // Shell-link names get their own rows because they may take another way through the code; a
    // refusal must look the same for source and destination.
    void renameNeverReplaces_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("errorStart");
        QTest::newRow("plain names") << "a.txt" << "b.txt" << "WindowsError: b7:";
        QTest::newRow("shell link") << "a.lnk" << "b.lnk" << "WindowsError: b7:";
        QTest::newRow("into a shell link") << "a.txt" << "b.lnk" << "WindowsError: b7:";
    }
    void renameNeverReplaces()
    {
        QFETCH(QString, source);
        QFETCH(QString, destination);
        QFETCH(QString, errorStart);
        QTemporaryDir dir;
        writeFile(dir.filePath(source), "source");
        writeFile(dir.filePath(destination), "destination");
        QString error;
        TestUtils::MessageCollector log;
        QVERIFY(!FileSystem::rename(dir.filePath(source), dir.filePath(destination), &error));
        QVERIFY(!error.isEmpty());
        QVERIFY2(error.startsWith(errorStart), qPrintable(error));
        QVERIFY(log.contains("Error renaming file"));
        // The content proves that the old destination survived, which the return value alone would
        // not.
        QFile kept(dir.filePath(destination));
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("destination"));

        // With the destination gone the same rename must succeed, so the existing file was the
        // only reason for the refusal.
        QVERIFY(QFile::remove(dir.filePath(destination)));
        QVERIFY(FileSystem::rename(dir.filePath(source), dir.filePath(destination), &error));
        QVERIFY(QFile::exists(dir.filePath(destination)) && !QFile::exists(dir.filePath(source)));
    }

    void removal()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("ro.txt");
        writeFile(file);
        FileSystem::setFileReadOnly(file, true);
        QVERIFY(!(QFileInfo(file).permissions() & QFile::WriteOwner));
        // The plain delete call refuses a read-only file. This shows that the remove below has to
        // overcome the attribute, not just pass the call on.
        QVERIFY(!DeleteFileW(file.toStdU16String().c_str()));
        QString error;
        QVERIFY(FileSystem::remove(file, &error));
        QVERIFY(!QFile::exists(file));

        TestUtils::MessageCollector log;
        // Removing a file that is already gone fails with an error and its own log message.
        QVERIFY(!FileSystem::remove(file, &error));
        QVERIFY(!error.isEmpty());
        QVERIFY(log.contains("has been already deleted"));
    }

    void moveToTrash()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("trash-me.txt");
        writeFile(file);
        QString error;
        QVERIFY2(FileSystem::moveToTrash(file, &error), qPrintable(error));
        QVERIFY(!QFile::exists(file));
        // The trashed file with its note naming where it was, as file managers read it.
        const QString trash = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + QStringLiteral("/Trash");
        // The trash is the user's own and may hold files of the same name from earlier runs,
        // stored under altered names. So all matching notes are read, and the right one is found
        // by its path.
        const QStringList notes = QDir(trash + QStringLiteral("/info")).entryList({QStringLiteral("trash-me.txt*.trashinfo")}, QDir::Files);
        bool noted = false;
        for (const QString &name : notes) {
            QFile note(trash + QStringLiteral("/info/") + name);
            QVERIFY(note.open(QIODevice::ReadOnly));
            const QByteArray text = note.readAll();
            // Notes hold the original path percent-encoded with the slashes kept. The temporary
            // folder's name makes it unique to this run.
            if (text.contains(QByteArray("Path=" + QUrl::toPercentEncoding(QFileInfo(file).absoluteFilePath(), "/") + "\n"))) {
                noted = true;
                QVERIFY(text.startsWith("[Trash Info]\n"));
                QVERIFY(text.contains("\nDeletionDate="));
                // Cuts the 10 characters of ".trashinfo": the note "trash-me.txt.trashinfo"
                // belongs to "files/trash-me.txt".
                QVERIFY(QFile::exists(trash + QStringLiteral("/files/") + name.chopped(10)));
            }
        }
        QVERIFY(noted);
        QVERIFY(!FileSystem::moveToTrash(file, &error));
        QVERIFY(!error.isEmpty());
    }

    // A disk that fails while its file goes to the trash: the move is refused at once. (Qt alone
    // tries one ".trashinfo" name after another for as long as none can be made, and never
    // returned: a sync run hung for good.)
    void moveToTrashOnAFailingDiskReturns()
    {
        QTemporaryDir dir;
        const QString mount = dir.filePath(QStringLiteral("mount"));
        CrashFsMount fs(dir.filePath(QStringLiteral("image")), mount);
        if (!fs.isMounted())
            QSKIP("no FUSE here");
        const QString file = mount + QStringLiteral("/trash-me.txt");
        writeFile(file);
        const QString trash = mount + QStringLiteral("/.Trash-%1").arg(::getuid());
        // The file and the trash folders must exist before the crash is armed. Otherwise creating
        // one of them would use up the one operation, and the note would not be what fails.
        QVERIFY(QDir().mkpath(trash + QStringLiteral("/files")) && QDir().mkpath(trash + QStringLiteral("/info")));
        // The disk fails with the next file made on it: the trash's first note.
        QVERIFY(fs.crashAfter(1));
        QString error;
        // Returning at all is part of what is tested; a hang would show as a test that never ends.
        QVERIFY(!FileSystem::moveToTrash(file, &error));
        QVERIFY(!error.isEmpty());
    }

    // Without a usable trash folder the file stays where it is (Qt alone would
    // move it into a "files" folder below the working directory).
    void moveToTrashWithoutTrashFolderKeepsTheFile()
    {
        QTemporaryDir dir;
        const QString blocker = dir.filePath("blocker");
        writeFile(blocker);
        const QByteArray oldDataHome = qgetenv("XDG_DATA_HOME");
        // The data folder would lie below a regular file, so neither it nor a trash in it can be
        // created.
        qputenv("XDG_DATA_HOME", QFile::encodeName(blocker + "/data"));
        const QString file = dir.filePath("keep-me.txt");
        writeFile(file);
        QString error;
        // The result is kept and checked only after the variable is restored. A failing QVERIFY
        // returns at once and would leave later tests with the broken data folder.
        const bool moved = FileSystem::moveToTrash(file, &error);
        if (oldDataHome.isEmpty())
            qunsetenv("XDG_DATA_HOME");
        else
            qputenv("XDG_DATA_HOME", oldDataHome);
        QVERIFY(!moved);
        QVERIFY(!error.isEmpty());
        QVERIFY(QFile::exists(file));
        QVERIFY(!QFileInfo::exists(QDir::current().filePath("files/keep-me.txt")));
    }

    void readOnlyFolderHasOneDenyEntry()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("folder");
        QVERIFY(QDir(dir.path()).mkdir("folder"));
        FileSystem::setFileReadOnly(folder, true);
        FileSystem::setFileReadOnly(folder, true); // twice: still one entry
        bool isProtected = false;
        auto entries = daclOf(folder, &isProtected);
        // A protected DACL takes no entries from the parent folder.
        QVERIFY(isProtected);
        int denies = 0;
        // Each comparison adds 0 or 1, so this counts the deny entries.
        for (const auto &e : entries)
            denies += e.type == ACCESS_DENIED_ACE_TYPE;
        QCOMPARE(denies, 1);
        // Entries are evaluated in order, so the denial has to come before any allowance to take
        // effect.
        QCOMPARE(entries.first().type, BYTE(ACCESS_DENIED_ACE_TYPE));
        QCOMPARE(entries.first().sid, QStringLiteral("S-1-5-32-545"));
        QCOMPARE(entries.first().mask, DWORD(0x10056));
        // Without the object or container inherit flag the entry applies to the folder itself and
        // is not handed down to what is in it.
        QCOMPARE(entries.first().flags, BYTE(NO_PROPAGATE_INHERIT_ACE));
        QVERIFY(!(QFileInfo(folder).permissions() & QFile::WriteOwner));

        FileSystem::setFileReadOnly(folder, false);
        entries = daclOf(folder, &isProtected);
        // Making the folder writable removes the denial but does not turn inheritance back on.
        QVERIFY(isProtected);
        for (const auto &e : entries)
            QVERIFY(e.type != ACCESS_DENIED_ACE_TYPE);
        QVERIFY(QFileInfo(folder).permissions() & QFile::WriteOwner);
    }

    void foreignDenyEntriesStay()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("f.txt");
        writeFile(file);
        addForeignDenyEntry(file);
        QVERIFY(FileSystem::setAclPermission(file, FileSystem::FolderPermissions::ReadOnly));
        bool isProtected = false;
        auto entries = daclOf(file, &isProtected);
        // The program's own denial, put first, plus the two entries set above.
        QCOMPARE(entries.size(), 3);
        QCOMPARE(entries[0].sid, QStringLiteral("S-1-5-32-545"));
        QCOMPARE(entries[1].sid, QStringLiteral("S-1-1-0"));
        QCOMPARE(entries[1].type, BYTE(ACCESS_DENIED_ACE_TYPE));

        QVERIFY(FileSystem::setAclPermission(file, FileSystem::FolderPermissions::ReadWrite));
        entries = daclOf(file, &isProtected);
        // Only the program's own entry is taken out again. The foreign denial moves back to the
        // front with its mask unchanged.
        QCOMPARE(entries.size(), 2);
        QCOMPARE(entries[0].sid, QStringLiteral("S-1-1-0"));
        QCOMPARE(entries[0].type, BYTE(ACCESS_DENIED_ACE_TYPE));
        QCOMPARE(entries[0].mask, DWORD(DELETE));

        QVERIFY(!FileSystem::setAclPermission(dir.filePath("missing"), FileSystem::FolderPermissions::ReadWrite));
    }

    void weakReadOnly()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("f.txt");
        writeFile(file);
        const auto before = QFileInfo(file).permissions();
        // Clearing the flag on a file that is already writable reports false and changes nothing.
        QVERIFY(!FileSystem::setFileReadOnlyWeak(file, false));
        QCOMPARE(QFileInfo(file).permissions(), before);
        QVERIFY(FileSystem::setFileReadOnlyWeak(file, true));
        // Setting is not symmetric with clearing: it reports true even when the file is read-only
        // already, so the result does not tell whether anything changed.
        QVERIFY(FileSystem::setFileReadOnlyWeak(file, true));
        QVERIFY(!(QFileInfo(file).permissions() & QFile::WriteOwner));
        QVERIFY(FileSystem::setFileReadOnlyWeak(file, false));
        QVERIFY(QFileInfo(file).permissions() & QFile::WriteOwner);
    }

    void permissionView()
    {
        using std::filesystem::perms;
        QTemporaryDir dir;
        const QString file = dir.filePath("f.txt");
        writeFile(file);
        // The view knows two states for an existing file, 0777 when it can be written and 0555
        // when it is read-only, whatever its real mode is.
        QCOMPARE(FileSystem::filePermissionsWin(file), perms(0777));
        FileSystem::setFilePermissionsWin(file, perms(0444));
        QCOMPARE(FileSystem::filePermissionsWin(file), perms(0555));
        QCOMPARE(FileSystem::filePermissionsWinSymlinkSafe(file), perms(0555));
        // Only the write bit counts when setting: 0200 has no read bit, yet the file reads back as
        // 0777.
        FileSystem::setFilePermissionsWin(file, perms(0200));
        QCOMPARE(FileSystem::filePermissionsWin(file), perms(0777));
        QCOMPARE(FileSystem::filePermissionsWin(dir.filePath("missing")), perms::unknown);
    }

    void hiddenAttribute()
    {
        QTemporaryDir dir;
        const QString file = dir.filePath("f.txt");
        writeFile(file);
        FileSystem::setFileHidden(QString(), true); // nothing happens
        QVERIFY(!FileSystem::isFileHidden(file));
        FileSystem::setFileHidden(file, true);
        QVERIFY(FileSystem::isFileHidden(file));
        FileSystem::setFileHidden(file, false);
        QVERIFY(!FileSystem::isFileHidden(file));
    }

    // A name that hides its file by itself spares the hidden attribute; it must agree
    // with what the program's own test of hidden files says of an entry without one.
    void nameHidesEntry_data()
    {
        QTest::addColumn<QString>("relative");
        QTest::addColumn<bool>("hidden");
        QTest::newRow("plain") << "f.txt" << false;
        QTest::newRow("dot name") << ".f" << true;
        QTest::newRow("download temporary") << ".report.bin.~1a2b" << true;
        QTest::newRow("dot in a folder") << "sub/.x" << true;
        // Only the last part of the path decides; a hidden parent does not make the entry hidden.
        QTest::newRow("plain in a dot folder") << ".sub/x" << false;
        QTest::newRow("trailing dot") << "a.b." << false;
    }

    void nameHidesEntry()
    {
        QFETCH(QString, relative);
        QFETCH(bool, hidden);
        QTemporaryDir dir;
        const QString file = dir.filePath(relative);
        QVERIFY(QDir().mkpath(QFileInfo(file).absolutePath()));
        writeFile(file);
        QCOMPARE(FileSystem::nameHidesEntry(file), hidden);
        // No attribute was set on the file, so this answer comes from the name alone and must
        // match the one above.
        QCOMPARE(FileSystem::isFileHidden(file), hidden);
    }

    void volumeNames()
    {
        QTemporaryDir dir;
        // The name of the file system comes from this mapping, so the test does not depend on the
        // disk that holds the folder.
        platform::mapDrive(u'C', dir.path().toStdString(), u"NTFS");
        QCOMPARE(FileSystem::volumeFileSystemName("C:/x"), QStringLiteral("NTFS"));
        // A path without a drive letter, network or relative, gives an empty name.
        QCOMPARE(FileSystem::volumeFileSystemName("\\\\server\\share"), QString());
        QCOMPARE(FileSystem::volumeFileSystemName("x"), QString());
    }

    void sharedReadAtOffset()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("f.bin");
        writeFile(path, "0123456789");
        // Another writer that lets others read.
        HANDLE writer = CreateFileW(path.toStdU16String().c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
        QVERIFY(writer != INVALID_HANDLE_VALUE);
        QFile file(path);
        // Filled beforehand to show that success clears an old message.
        QString error = "stale";
        QVERIFY(FileSystem::openAndSeekFileSharedRead(&file, &error, 4));
        QVERIFY(error.isEmpty());
        // Reading starts at offset 4, so the first four of the ten bytes are missing.
        QCOMPARE(file.readAll(), QByteArray("456789"));
        file.close();
        CloseHandle(writer);

        // A writer that shares nothing keeps readers out.
        writer = CreateFileW(path.toStdU16String().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        QFile second(path);
        QVERIFY(!FileSystem::openAndSeekFileSharedRead(&second, &error, 0));
        // The caller gets the system's own text for a sharing conflict, not just a false result.
        QVERIFY2(error.contains("being used by another process"), qPrintable(error));
        CloseHandle(writer);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestLocalFileSystem)
#include "test_local_file_system.moc"
