// Registry values, autostart, the Explorer integration of a folder, the
// processes holding a file and the desktop queries.
#include "common/utility.h"
#include "platform/fileapi.h"
#include "platform/shellstartup.h"
#include "platform/shlobj.h"
#include "platform/winerror.h"
#include "platform/programdata.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// Runs the Windows-facing helpers of Utility against a platform layer pointed at temporary
// directories. initTestCase sets the environment before the other slots run, and what they write
// to the registry stays there for the rest of the run, so slots keep to keys of their own. Results
// are often checked by a second route: raw registry calls on one side and the helpers on the
// other, or the files and links found on disk.
const QString testKey = QStringLiteral("Software\\Halvik Test");

// Writes the bytes straight through the registry API, creating the key if needed.
// registrySetKeyValue cannot serve here: it stores types other than text as a DWORD, while the
// reading tests need odd types and lengths.
void setRaw(const QString &valueName, DWORD type, const QByteArray &data)
{
    HKEY key = nullptr;
    // On failure QCOMPARE returns from this function, so the null key is not used below.
    QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(testKey.utf16()), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr),
             LONG(ERROR_SUCCESS));
    RegSetValueExW(key, reinterpret_cast<LPCWSTR>(valueName.utf16()), 0, type, reinterpret_cast<const BYTE *>(data.constData()), DWORD(data.size()));
    RegCloseKey(key);
}

// Gives the raw UTF-16 bytes, two per code unit: "hello" has 10 bytes, or 12 with the NUL. Reading
// one unit past size() is valid because QString ends its buffer with a NUL.
QByteArray utf16(const QString &s, bool withNul)
{
    return QByteArray(reinterpret_cast<const char *>(s.utf16()), (s.size() + (withNul ? 1 : 0)) * 2);
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    f.open(QIODevice::ReadOnly);
    return f.readAll();
}
}

class TestWindowsUtilities : public QObject
{
    Q_OBJECT

    QTemporaryDir _registry;
    // Both directories live as long as the test object and are removed with it, so the paths put
    // into the environment stay valid for the whole run.
    QTemporaryDir _home;

private slots:
    void initTestCase()
    {
        qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(_registry.path()));
        qputenv("HOME", QFile::encodeName(_home.path()));
    }

    // The expected value is an invalid QVariant where the reader has to refuse the type or the
    // length.
    void readingValues_data()
    {
        QTest::addColumn<uint>("type");
        QTest::addColumn<QByteArray>("data");
        QTest::addColumn<QVariant>("expected");
        QByteArray binary(16, 0);
        // A binary value is read through its byte 12 alone, as a signed number: 0xFE is 254 - 256
        // = -2. It therefore needs at least 13 bytes, and the row with 12 gives no value.
        binary[12] = char(0xFE);
        QTest::newRow("text with NUL") << uint(REG_SZ) << utf16("hello", true) << QVariant(QStringLiteral("hello"));
        QTest::newRow("text without NUL") << uint(REG_SZ) << utf16("hello", false) << QVariant(QStringLiteral("hello"));
        QTest::newRow("expandable kept") << uint(REG_EXPAND_SZ) << utf16("%HOME%", true) << QVariant(QStringLiteral("%HOME%"));
        // The four bytes are taken as a signed 32-bit integer, so all ones read as -1 and not as
        // 4294967295.
        QTest::newRow("dword all ones") << uint(REG_DWORD) << QByteArray(4, char(0xFF)) << QVariant(-1);
        QTest::newRow("binary byte 12") << uint(REG_BINARY) << binary << QVariant(-2);
        QTest::newRow("binary too short") << uint(REG_BINARY) << QByteArray(12, 1) << QVariant();
        QTest::newRow("qword") << uint(REG_QWORD) << QByteArray(8, 1) << QVariant();
        // The text holds a, NUL, b, NUL; the NUL added by utf16 is the empty string that ends the
        // list.
        QTest::newRow("multi string") << uint(REG_MULTI_SZ) << utf16(QStringLiteral("a%1b%1").arg(QChar(0)), true) << QVariant();
    }
    void readingValues()
    {
        QFETCH(uint, type);
        QFETCH(QByteArray, data);
        QFETCH(QVariant, expected);
        // Rows share one value name, so each write has to replace the type and length left by the
        // row before.
        setRaw("value", type, data);
        const QVariant value = Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, "value");
        // Validity is compared first; a row that expects no value ends here.
        QCOMPARE(value.isValid(), expected.isValid());
        if (expected.isValid())
            QCOMPARE(value, expected);
    }

    void missingValuesLogNothing()
    {
        TestUtils::MessageCollector log;
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, testKey, "nothing").isValid());
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, "Software\\Nowhere", "nothing").isValid());
        // This check must precede the deletion below, which does log: reading something absent is
        // an ordinary case, deleting from an absent key is reported as a failed assertion.
        QVERIFY(log.messages().isEmpty());
        QVERIFY(!Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, "Software\\Nowhere", "x"));
        QVERIFY(log.contains("ASSERT: \"result == 0L\""));
    }

    void writingValues()
    {
        // Neither Written nor Deep exists yet, so the write has to create the whole path.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, "Software\\Written\\Deep", "name", REG_SZ, "text"));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, "Software\\Written\\Deep", "name"), QVariant("text"));
        // Any other type is written as a DWORD of the integer value.
        QVERIFY(Utility::registrySetKeyValue(HKEY_CURRENT_USER, "Software\\Written\\Deep", "number", REG_BINARY, 7));
        HKEY key = nullptr;
        RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Written\\Deep", 0, KEY_READ, &key);
        DWORD type = 0, size = 0;
        // With a null data pointer the call reports just the type and size, which is enough to see
        // how the value was stored.
        RegQueryValueExW(key, u"number", nullptr, &type, nullptr, &size);
        RegCloseKey(key);
        QCOMPARE(type, DWORD(REG_DWORD));
        QCOMPARE(Utility::registryGetKeyValue(HKEY_CURRENT_USER, "Software\\Written\\Deep", "number"), QVariant(7));

        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, "Software\\Written"));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, "Software\\Unwritten"));
        platform::setRegistryKeyAccessDenied(HKEY_LOCAL_MACHINE, "Software\\Guarded", true);
        // A key that may not be opened still counts as existing; access denied must not be taken
        // for absence.
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, "Software\\Guarded"));

        QVERIFY(Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, "Software\\Written\\Deep", "name"));
        QVERIFY(!Utility::registryGetKeyValue(HKEY_CURRENT_USER, "Software\\Written\\Deep", "name").isValid());
        // Deep still exists below this key, so the deletion has to be recursive. A repeat finds
        // nothing and reports failure.
        QVERIFY(Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, "Software\\Written"));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, "Software\\Written"));
        QVERIFY(!Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, "Software\\Written"));
    }

    void walking()
    {
        // The keys are created out of order on purpose, since the walk is expected to give them
        // sorted.
        for (const char *sub : {"b", "a", "c"})
            Utility::registrySetKeyValue(HKEY_CURRENT_USER, QStringLiteral("Software\\Walk\\%1").arg(sub), "v", REG_DWORD, 1);
        for (const char *value : {"one", "two", "three"})
            Utility::registrySetKeyValue(HKEY_CURRENT_USER, "Software\\Walk", value, REG_SZ, value);
        QStringList keys;
        QVERIFY(Utility::registryWalkSubKeys(HKEY_CURRENT_USER, "Software\\Walk", [&](HKEY, const QString &name) { keys << name; }));
        QCOMPARE(keys, QStringList({"a", "b", "c"}));
        QStringList values;
        Utility::registryWalkValues(HKEY_CURRENT_USER, "Software\\Walk", [&](const QString &name, bool *stop) {
            values << name;
            *stop = name == "two";
        });
        // Values come in the order they were written, unlike the keys: sorted, "three" would stand
        // before "two" and be listed as well. The value at which stop is set has already been
        // delivered, so "two" is included.
        QCOMPARE(values, QStringList({"one", "two"}));
        QVERIFY(!Utility::registryWalkValues(HKEY_CURRENT_USER, "Software\\NoWalk", [](const QString &, bool *) {}));
        QVERIFY(!Utility::registryWalkSubKeys(HKEY_CURRENT_USER, "Software\\NoWalk", [](HKEY, const QString &) {}));
    }

    void autostartAndTheme()
    {
        // Start at log-in is the desktop's autostart entry, where
        // XDG_CONFIG_HOME says; the program is quoted as the entry format asks.
        const QString configHome = _home.path() + "/config-home";
        // The variable stays set for the slots that run after this one.
        qputenv("XDG_CONFIG_HOME", QFile::encodeName(configHome));
        const QString entry = configHome + "/autostart/Halvik Zizir.desktop";
        QVERIFY(!Utility::hasLaunchOnStartup("Halvik Zizir"));
        Utility::setLaunchOnStartup("Halvik Zizir", "Halvik Zizir", true);
        QVERIFY(Utility::hasLaunchOnStartup("Halvik Zizir"));
        const QByteArray text = readAll(entry);
        QVERIFY2(text.startsWith("[Desktop Entry]\nType=Application\nName=Halvik Zizir\n"), text.constData());
        // The path is expected without quotes, so this holds while the test program lies in a path
        // with no spaces or other characters that need quoting.
        QVERIFY2(text.contains(QByteArray("\nExec=" + QFile::encodeName(QCoreApplication::applicationFilePath()) + "\n")), text.constData());
        Utility::setLaunchOnStartup("Halvik Zizir", "Halvik Zizir", false);
        QVERIFY(!Utility::hasLaunchOnStartup("Halvik Zizir"));
        QVERIFY(!QFile::exists(entry));
        QVERIFY(!Utility::launchOnStartupRequiresApproval());
        // Two layers of escaping apply. Quoting turns a backslash into two and puts one before the
        // double quote; the entry's own string escaping then doubles each backslash, giving four
        // and two. The percent sign is doubled because a single one starts a field code, and the
        // space is why the path is quoted at all.
        QVERIFY(platform::setRunAtLogonEntry("Odd", "Odd", "/opt/My Apps/50%\\halvik\"drive", true));
        QVERIFY2(readAll(configHome + "/autostart/Odd.desktop").contains("\nExec=\"/opt/My Apps/50%%\\\\\\\\halvik\\\\\"drive\"\n"),
            readAll(configHome + "/autostart/Odd.desktop").constData());

        QVERIFY(!Utility::hasSystemLaunchOnStartup("Halvik Zizir"));
        // The per-user entry is gone by now, so a positive answer can come only from the
        // machine-wide Run key.
        Utility::registrySetKeyValue(HKEY_LOCAL_MACHINE, "Software\\Microsoft\\Windows\\CurrentVersion\\Run", "Halvik Zizir", REG_SZ, "C:\\x.exe");
        QVERIFY(Utility::hasSystemLaunchOnStartup("Halvik Zizir"));

        const QString personalize = "Software\\Microsoft\\Windows\\CurrentVersion\\Themes\\Personalize";
        // Nothing has written the value yet, and a missing value means dark. Afterwards 1 means
        // light and 0 dark.
        QVERIFY(Utility::hasDarkSystray());
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, personalize, "SystemUsesLightTheme", REG_DWORD, 1);
        QVERIFY(!Utility::hasDarkSystray());
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, personalize, "SystemUsesLightTheme", REG_DWORD, 0);
        QVERIFY(Utility::hasDarkSystray());
    }

    // No file manager on Linux reads a Desktop.ini: none is written, and
    // one the user keeps stays as it is.
    void noDesktopIniOnLinux()
    {
        QTemporaryDir dir;
        const QString ini = dir.filePath("Desktop.ini");
        Utility::setupDesktopIni(dir.path());
        Utility::setupDesktopIni(dir.path(), "Halvik Zizir2");
        QVERIFY(!QFile::exists(ini));
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("mine");
        f.close();
        Utility::setupDesktopIni(dir.path(), "Halvik Zizir2");
        // Removing the link must not take the user's own file along either.
        Utility::removeFavLink(dir.path());
        QCOMPARE(readAll(ini), QByteArray("mine"));
    }

    void displayNames()
    {
        TestUtils::MessageCollector log;
        // Digits right after the old name are carried over to the new one, so Brimvale12 becomes
        // Halvik Zizir12. A suffix that is not plain digits, such as " (2)", is dropped.
        QCOMPARE(Utility::syncFolderDisplayName("Brimvale12", "Halvik Zizir"), QStringLiteral("Halvik Zizir12"));
        QCOMPARE(Utility::syncFolderDisplayName("Brimvale", "Halvik Zizir"), QStringLiteral("Halvik Zizir"));
        QCOMPARE(Utility::syncFolderDisplayName("Brimvale (2)", "Halvik Zizir"), QStringLiteral("Halvik Zizir"));
        // Checked before the next two calls, because a name left unchanged is logged.
        QVERIFY(log.messages().isEmpty());
        QCOMPARE(Utility::syncFolderDisplayName("Documents", "Halvik Zizir"), QStringLiteral("Documents"));
        // The old name is matched with its case, so the lower-case form counts as a folder of some
        // other name.
        QCOMPARE(Utility::syncFolderDisplayName("brimvale2", "Halvik Zizir"), QStringLiteral("brimvale2"));
        QVERIFY(log.contains("Nothings needs to be rename for"));
    }

    void linksShortcut()
    {
        // Among the program's own records, not in the home.
        const QString links = Utility::systemPathToLinks();
        QCOMPARE(links, platform::programDataFolder() + "/Links");
        QTemporaryDir root;
        QVERIFY(QDir(root.path()).mkdir("Brimvale2"));
        const QString folder = root.filePath("Brimvale2");
        Utility::setupFavLink(folder);
        // The shortcut is a symbolic link named after the folder, with .lnk appended.
        QCOMPARE(QFileInfo(links + "/Brimvale2.lnk").symLinkTarget(), folder);

        Utility::migrateFavLink(folder);
        // isSymLink looks at the link itself, whereas exists would follow it and also be false for
        // a link left dangling.
        QVERIFY(!QFileInfo(links + "/Brimvale2.lnk").isSymLink());
        // Just the shortcut changes its name; the folder stays Brimvale2 and remains the target.
        QCOMPARE(QFileInfo(links + "/Halvik Zizir2.lnk").symLinkTarget(), folder);
        QVERIFY(!QFile::exists(folder + "/Desktop.ini"));

        // A second migration finds the new name taken and touches nothing.
        QVERIFY(QFile::link(folder, links + "/Brimvale2.lnk"));
        TestUtils::MessageCollector log;
        Utility::migrateFavLink(folder);
        QVERIFY(log.contains("New lnk file already exists"));
        QVERIFY(QFileInfo(links + "/Brimvale2.lnk").isSymLink());
        // The old link was put there by hand for the second migration and is cleared by hand,
        // leaving the migrated one for removeFavLink.
        QFile::remove(links + "/Brimvale2.lnk");

        // The folder is still called Brimvale2, so removal has to work out the new display name to
        // find the link.
        Utility::removeFavLink(folder);
        QVERIFY(!QFileInfo(links + "/Halvik Zizir2.lnk").isSymLink());
        QVERIFY(!QFile::exists(folder + "/Desktop.ini"));
        // If the folder had vanished, the call would return INVALID_FILE_ATTRIBUTES, which has all
        // bits set, and this check would fail too.
        QVERIFY(!(GetFileAttributesW(folder.toStdU16String().c_str()) & FILE_ATTRIBUTE_SYSTEM));

        // Other folders keep their own name.
        QVERIFY(QDir(root.path()).mkdir("Documents"));
        Utility::setupFavLink(root.filePath("Documents"));
        QVERIFY(QFileInfo(links + "/Documents.lnk").isSymLink());
        Utility::removeFavLink(root.filePath("Documents"));
        QVERIFY(!QFileInfo(links + "/Documents.lnk").isSymLink());
    }

    void processesHoldingAFile()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("held.txt");
        QFile held(path);
        QVERIFY(held.open(QIODevice::WriteOnly));
        QVERIFY(Utility::queryProcessInfosKeepingFileOpen(dir.filePath("missing")).isEmpty());
        const auto infos = Utility::queryProcessInfosKeepingFileOpen(path);
        // The size is checked first because QCOMPARE returns on failure, which keeps first() from
        // running on an empty list.
        QCOMPARE(infos.size(), 1);
        QCOMPARE(infos.first().processId, quint32(QCoreApplication::applicationPid()));
        QCOMPARE(infos.first().processName, QFileInfo(QCoreApplication::applicationFilePath()).fileName());
        held.close();
        // The file still exists, so the empty answer is due to the closed handle and not to a
        // missing path.
        QVERIFY(Utility::queryProcessInfosKeepingFileOpen(path).isEmpty());
    }

    void desktopQueries()
    {
        QVERIFY(!Utility::getCurrentUserName().isEmpty());
        platform::setTaskbarPosition(false, RECT {}, ABE_BOTTOM);
        QVERIFY(Utility::getTaskbarDimensions().isNull());
        platform::setTaskbarPosition(true, RECT {0, 1040, 1920, 1080}, ABE_BOTTOM);
        // RECT holds edges and QRect holds a size: the width is 1920 - 0 and the height 1080 -
        // 1040 = 40.
        QCOMPARE(Utility::getTaskbarDimensions(), QRect(0, 1040, 1920, 40));

        QTemporaryDir dir;
        QVERIFY(Utility::canCreateFileInPath(dir.path()));
        // Whatever the check creates to try the folder must be gone again, hidden files included.
        QVERIFY(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden).isEmpty());
        QVERIFY(!Utility::canCreateFileInPath(dir.filePath("missing")));

        LARGE_INTEGER t;
        Utility::UnixTimeToLargeIntegerFiletime(0, &t);
        // FILETIME counts steps of 100 ns from 1601, so the Unix epoch lies 11644473600 seconds,
        // times 10000000, after its zero.
        QCOMPARE(t.QuadPart, 116444736000000000LL);
        {
            Utility::NtfsPermissionLookupRAII outer;
            Utility::NtfsPermissionLookupRAII inner;
            // The lookups nest by counting: two live objects give 2, and the count is back at 0
            // once both have left the scope.
            QCOMPARE(Utility::NtfsPermissionLookupRAII::count(), 2);
        }
        QCOMPARE(Utility::NtfsPermissionLookupRAII::count(), 0);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestWindowsUtilities)
#include "test_windows_utilities.moc"
