// The file-backed registry store, its QSettings format, the Restart Manager
// and the shell stand-ins.
#include "platform/fileapi.h"
#include "platform/handleapi.h"
#include "platform/processthreadsapi.h"
#include "platform/programdata.h"
#include "platform/restartmanager.h"
#include "platform/shlobj.h"
#include "platform/winbase.h"
#include "platform/winerror.h"
#include "platform/winreg.h"
#include "testutils/testmain.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QTemporaryDir>
#include <QtCore/QSettings>
#include <QtCore/QStandardPaths>
#include <QtTest/QTest>

#include <unistd.h>

// Exercises a registry kept in files through the Windows registry functions and through QSettings,
// then the Restart Manager, known folders, the taskbar message and the user name. The tests share
// one temporary store chosen by HALVIK_REGISTRY_DIR, and keys or access denials left by one test
// stay there for the next, so each works under its own key paths. Tests that point the variable
// elsewhere must put the shared path back before they end. Data written through one interface is
// read back through the other to show that both use the same store.
class TestRegistryStore : public QObject
{
    Q_OBJECT

    QTemporaryDir _registry;

private slots:
    // Runs once before the first test, so no registry call here can touch the default store of the
    // user running it.
    void initTestCase() { qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(_registry.path())); }

    void valuesRoundTrip()
    {
        HKEY key = nullptr;
        DWORD disposition = 0;
        // The parent keys do not exist yet in the fresh store and are created along the way; the
        // disposition tells a new key from one that was merely opened.
        QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Halvik\\Test", 0, nullptr, 0, KEY_WRITE, nullptr, &key, &disposition), LONG(ERROR_SUCCESS));
        QCOMPARE(disposition, DWORD(REG_CREATED_NEW_KEY));
        const DWORD number = 42;
        QCOMPARE(RegSetValueExW(key, u"Number", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&number), 4), LONG(ERROR_SUCCESS));
        const char16_t text[] = u"hello";
        // Registry sizes are in bytes and a string includes its terminator: "hello" is 6 units of
        // 2 bytes, so 12.
        QCOMPARE(RegSetValueExW(key, u"Text", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof(text)), LONG(ERROR_SUCCESS));
        RegCloseKey(key);

        // Names compare without regard to case.
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, u"software\\HALVIK\\test", 0, KEY_READ, &key), LONG(ERROR_SUCCESS));
        DWORD type = 0, size = 0;
        // A null data pointer asks for type and size alone, which is how a caller learns how much
        // to allocate.
        QCOMPARE(RegQueryValueExW(key, u"text", nullptr, &type, nullptr, &size), LONG(ERROR_SUCCESS));
        QCOMPARE(type, DWORD(REG_SZ));
        QCOMPARE(size, DWORD(sizeof(text)));
        char16_t small[2];
        size = sizeof(small);
        // The buffer has 4 bytes and the value needs 12. The call fails but still replaces size
        // with 12, so the caller can retry.
        QCOMPARE(RegQueryValueExW(key, u"Text", nullptr, &type, reinterpret_cast<BYTE *>(small), &size), LONG(ERROR_MORE_DATA));
        QCOMPARE(size, DWORD(sizeof(text)));
        DWORD read = 0;
        // The size is both input and output and holds 12 from the call above, so it must be set
        // again to the real capacity of read.
        size = 4;
        QCOMPARE(RegQueryValueExW(key, u"Number", nullptr, &type, reinterpret_cast<BYTE *>(&read), &size), LONG(ERROR_SUCCESS));
        QCOMPARE(read, number);
        QCOMPARE(RegQueryValueExW(key, u"Missing", nullptr, &type, nullptr, &size), LONG(ERROR_FILE_NOT_FOUND));

        DWORD values = 0, longestName = 0;
        QCOMPARE(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, &longestName, nullptr, nullptr, nullptr), LONG(ERROR_SUCCESS));
        QCOMPARE(values, DWORD(2));
        // Name lengths are in characters without the terminator: "Number" has 6 and "Text" 4.
        QCOMPARE(longestName, DWORD(6));
        WCHAR name[16];
        DWORD nameLength = 16;
        QCOMPARE(RegEnumValueW(key, 0, name, &nameLength, nullptr, &type, nullptr, nullptr), LONG(ERROR_SUCCESS));
        // No length is passed, so this relies on the enumeration having terminated the name.
        QCOMPARE(QString::fromUtf16(name), QStringLiteral("Number"));
        // The first call replaced the capacity with the length of the name, so it is restored
        // before the next one.
        nameLength = 16;
        // Two values occupy indexes 0 and 1, so index 2 is the first past the end.
        QCOMPARE(RegEnumValueW(key, 2, name, &nameLength, nullptr, &type, nullptr, nullptr), LONG(ERROR_NO_MORE_ITEMS));
        QCOMPARE(RegDeleteValueW(key, u"NUMBER"), LONG(ERROR_SUCCESS));
        // The previous line removed the value under another spelling, so a second delete finds
        // nothing.
        QCOMPARE(RegDeleteValueW(key, u"Number"), LONG(ERROR_FILE_NOT_FOUND));
        RegCloseKey(key);
    }

    void keysEnumerateAndDelete()
    {
        HKEY key = nullptr;
        // The order and the mixed case are deliberate input for the sorting check below, and the
        // last path creates "c" implicitly as the parent of "deep".
        for (const char16_t *sub : {u"Tree\\b", u"Tree\\A", u"Tree\\c\\deep"}) {
            QCOMPARE(RegCreateKeyExW(HKEY_LOCAL_MACHINE, sub, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), LONG(ERROR_SUCCESS));
            RegCloseKey(key);
        }
        QCOMPARE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tree", 0, KEY_READ, &key), LONG(ERROR_SUCCESS));
        QStringList names;
        // Enumeration has no count to go by; it advances the index until a call stops succeeding.
        // The length is declared inside the loop because each call overwrites it with the length
        // of the name found.
        for (DWORD i = 0;; ++i) {
            WCHAR name[32];
            DWORD length = 32;
            if (RegEnumKeyExW(key, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                break;
            names << QString::fromUtf16(name, length);
        }
        // The keys come back sorted and not in creation order, which would start with "b". Only
        // direct children are listed, so "deep" does not appear.
        QCOMPARE(names, QStringList({"A", "b", "c"}));
        // A key with subkeys is not deleted alone.
        QCOMPARE(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Tree\\c", KEY_WOW64_64KEY, 0), LONG(ERROR_ACCESS_DENIED));
        // A null subkey empties the opened key but keeps the key itself, so the handle still works
        // for the query below and "Tree" has to be deleted separately.
        QCOMPARE(RegDeleteTreeW(key, nullptr), LONG(ERROR_SUCCESS));
        // Starts at a value other than the expected 0, so the check fails if the call does not
        // write its output.
        DWORD subKeys = 9;
        QCOMPARE(RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subKeys, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_SUCCESS));
        QCOMPARE(subKeys, DWORD(0));
        RegCloseKey(key);
        // Now that its children are gone, the plain delete that was refused for "Tree\c" succeeds
        // here.
        QCOMPARE(RegDeleteKeyExW(HKEY_LOCAL_MACHINE, u"Tree", KEY_WOW64_64KEY, 0), LONG(ERROR_SUCCESS));
        QCOMPARE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Tree", 0, KEY_READ, &key), LONG(ERROR_FILE_NOT_FOUND));

        platform::setRegistryKeyAccessDenied(HKEY_LOCAL_MACHINE, QStringLiteral("Locked"), true);
        // This test never created "Locked", yet the answer is access denied and not file not
        // found: the denial takes precedence.
        QCOMPARE(RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"Locked", 0, KEY_READ, &key), LONG(ERROR_ACCESS_DENIED));
    }

    void settingsFormatReadsAKey()
    {
        HKEY key = nullptr;
        // Creating the deeper key first also creates "App", so the later create call for "App"
        // opens an existing key and must keep its "Proxy" subkey.
        QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Policies\\Maker\\App\\Proxy", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), LONG(ERROR_SUCCESS));
        const DWORD type = 2;
        RegSetValueExW(key, u"type", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&type), 4);
        RegCloseKey(key);
        QCOMPARE(RegCreateKeyExW(HKEY_CURRENT_USER, u"Software\\Policies\\Maker\\App", 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr), LONG(ERROR_SUCCESS));
        const char16_t text[] = u"https://example.invalid";
        RegSetValueExW(key, u"overrideServerUrl", 0, REG_SZ, reinterpret_cast<const BYTE *>(text), sizeof(text));
        RegCloseKey(key);

        QSettings policy(platform::registrySettingsPath(QStringLiteral("HKEY_CURRENT_USER\\Software\\Policies\\Maker\\App")),
                         platform::registrySettingsFormat());
        QCOMPARE(policy.value("overrideServerUrl").toString(), QStringLiteral("https://example.invalid"));
        // A subkey appears as a settings group: value "type" in subkey "Proxy" is read as
        // "Proxy/type".
        QCOMPARE(policy.value("Proxy/type").toInt(), 2);
        QSettings missing(platform::registrySettingsPath(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Nothing")),
                          platform::registrySettingsFormat());
        // A key that does not exist reads as empty settings, so callers need no existence check
        // first.
        QVERIFY(missing.allKeys().isEmpty());

        // Writing through the format lands in the store.
        {
            // The inner scope matters: QSettings may hold changes back, and its destructor writes
            // them out before the registry calls below look for them.
            QSettings written(platform::registrySettingsPath(QStringLiteral("HKEY_CURRENT_USER\\Software\\New\\Deep")),
                              platform::registrySettingsFormat());
            written.setValue("name", "value");
            // The reverse mapping: the part before the slash becomes subkey "group", and the
            // integer must be stored as a REG_DWORD.
            written.setValue("group/count", 3);
        }
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\New\\Deep\\group", 0, KEY_READ, &key), LONG(ERROR_SUCCESS));
        DWORD valueType = 0, count = 0, size = 4;
        QCOMPARE(RegQueryValueExW(key, u"count", nullptr, &valueType, reinterpret_cast<BYTE *>(&count), &size), LONG(ERROR_SUCCESS));
        QCOMPARE(valueType, DWORD(REG_DWORD));
        QCOMPARE(count, DWORD(3));
        RegCloseKey(key);
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\New", 0, KEY_READ, &key), LONG(ERROR_SUCCESS));
        WCHAR name[16];
        DWORD length = 16;
        // "New" was never written to directly; as a parent created on the way to "Deep" it must
        // still list a child.
        QCOMPARE(RegEnumKeyExW(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_SUCCESS));
        RegCloseKey(key);

        // Writing settings into a key never lifts its access denial.
        platform::setRegistryKeyAccessDenied(HKEY_CURRENT_USER, QStringLiteral("Software\\New\\Deep"), true);
        {
            QSettings written(platform::registrySettingsPath(QStringLiteral("HKEY_CURRENT_USER\\Software\\New\\Deep")),
                              platform::registrySettingsFormat());
            written.setValue("name", "other");
        }
        // Checked after the QSettings object is gone, so its pending write has already been
        // attempted and the denial must have outlasted it.
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\New\\Deep", 0, KEY_READ, &key), LONG(ERROR_ACCESS_DENIED));
    }

    void restartManagerFindsTheHolder()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath("held.txt");
        QFile file(path);
        // The file stays open until the test returns, which makes this very process the holder to
        // be found.
        QVERIFY(file.open(QIODevice::WriteOnly));
        DWORD session = 0;
        // One extra character for the terminator of the session key.
        WCHAR key[CCH_RM_SESSION_KEY + 1] = {};
        QCOMPARE(RmStartSession(&session, 0, key), DWORD(ERROR_SUCCESS));
        // The array below stores a bare pointer into this string, so the string must outlive the
        // registration call.
        const std::u16string wide = path.toStdU16String();
        LPCWSTR files[] = {wide.c_str()};
        QCOMPARE(RmRegisterResources(session, 1, files, 0, nullptr, 0, nullptr), DWORD(ERROR_SUCCESS));
        unsigned int needed = 0, count = 0;
        // With room for 0 entries the call reports ERROR_MORE_DATA and puts the required number in
        // needed; the second call then passes an array of that size.
        QCOMPARE(RmGetList(session, &needed, &count, nullptr, nullptr), DWORD(ERROR_MORE_DATA));
        QVERIFY(needed >= 1);
        std::vector<RM_PROCESS_INFO> infos(needed);
        count = needed;
        QCOMPARE(RmGetList(session, &needed, &count, infos.data(), nullptr), DWORD(ERROR_SUCCESS));
        bool self = false;
        for (const auto &info : infos) {
            // Other processes may hold the file too, so their entries are skipped and not treated
            // as errors.
            if (info.Process.dwProcessId != GetCurrentProcessId())
                continue;
            self = true;
            HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, info.Process.dwProcessId);
            QVERIFY(process);
            FILETIME created, e, k, u;
            QVERIFY(GetProcessTimes(process, &created, &e, &k, &u));
            // A process id can be reused after its owner exits, so id and start time together
            // identify a process. The time in the list must therefore match the one read from the
            // process exactly.
            QCOMPARE(CompareFileTime(&created, &info.Process.ProcessStartTime), LONG(0));
            WCHAR image[4096];
            DWORD size = 4096;
            QVERIFY(QueryFullProcessImageNameW(process, 0, image, &size));
            // On input size is the capacity in characters, on success the length of the path. File
            // names are compared, so a different spelling of the directory does not matter.
            QCOMPARE(QFileInfo(QString::fromUtf16(image, size)).fileName(), QFileInfo(QCoreApplication::applicationFilePath()).fileName());
            size = 3;
            // Three characters cannot hold the image path, so the call must fail and not return a
            // shortened one.
            QVERIFY(!QueryFullProcessImageNameW(process, 0, image, &size));
            CloseHandle(process);
        }
        // Without this the test would pass when the list lacks this process, as the checks in the
        // loop would never run.
        QVERIFY(self);
        QCOMPARE(RmEndSession(session), DWORD(ERROR_SUCCESS));
    }

    // Only a write makes the store: a program that only reads the registry
    // (or deletes what is not there) leaves no folder behind.
    void readsMakeNothing()
    {
        QTemporaryDir parent;
        // QTemporaryDir creates the parent at once, so the store is a path inside it that does not
        // exist yet.
        const QString store = parent.filePath(QStringLiteral("store"));
        qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(store));
        HKEY key = nullptr;
        DWORD type = 0, size = 0, count = 7;
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, u"Software\\Nothing", 0, KEY_READ, &key), LONG(ERROR_FILE_NOT_FOUND));
        QCOMPARE(RegQueryValueExW(HKEY_CURRENT_USER, u"Missing", nullptr, &type, nullptr, &size), LONG(ERROR_FILE_NOT_FOUND));
        WCHAR name[16];
        DWORD length = 16;
        // An absent store behaves like an empty registry: index 0 is already past the end, which
        // differs from the not-found error for a named key or value.
        QCOMPARE(RegEnumKeyExW(HKEY_LOCAL_MACHINE, 0, name, &length, nullptr, nullptr, nullptr, nullptr), LONG(ERROR_NO_MORE_ITEMS));
        QCOMPARE(RegEnumValueW(HKEY_LOCAL_MACHINE, 0, name, &length, nullptr, &type, nullptr, nullptr), LONG(ERROR_NO_MORE_ITEMS));
        QCOMPARE(RegQueryInfoKeyW(HKEY_CURRENT_USER, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            LONG(ERROR_SUCCESS));
        QCOMPARE(count, DWORD(0));
        QCOMPARE(RegDeleteValueW(HKEY_CURRENT_USER, u"Missing"), LONG(ERROR_FILE_NOT_FOUND));
        QCOMPARE(RegDeleteTreeW(HKEY_CURRENT_USER, u"Software\\Nothing"), LONG(ERROR_FILE_NOT_FOUND));
        // A null subkey opens the predefined key itself, which succeeds even with no folder behind
        // it.
        QCOMPARE(RegOpenKeyExW(HKEY_CURRENT_USER, nullptr, 0, KEY_READ, &key), LONG(ERROR_SUCCESS));
        RegCloseKey(key);
        {
            // The scope ends the settings object before the folder check, so a write made by its
            // destructor would be noticed too.
            QSettings policy(platform::registrySettingsPath(QStringLiteral("HKEY_LOCAL_MACHINE\\Software\\Policies")), platform::registrySettingsFormat());
            QVERIFY(policy.allKeys().isEmpty());
        }
        QVERIFY(!QFileInfo::exists(store));

        // The first value written makes it.
        const DWORD one = 1;
        QCOMPARE(RegSetValueExW(HKEY_CURRENT_USER, u"First", 0, REG_DWORD, reinterpret_cast<const BYTE *>(&one), 4), LONG(ERROR_SUCCESS));
        // Each predefined key gets its own folder in the store, with its values in key.json.
        QVERIFY(QFileInfo(store + QStringLiteral("/HKEY_CURRENT_USER/key.json")).isFile());
        // Puts the shared store back, since the temporary parent is removed when this test
        // returns.
        qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(_registry.path()));
    }

    // Known folders are among the program's own records, never in the home;
    // the store's default folder is there too.
    void shellFolderTaskbarAndUser()
    {
        QTemporaryDir programData;
        platform::setProgramDataFolder(programData.path());
        LPWSTR links = nullptr;
        QVERIFY(SUCCEEDED(SHGetKnownFolderPath(FOLDERID_Links, 0, nullptr, &links)));
        // The result uses Windows separators, so they are turned round before comparing with a Qt
        // path. The QString owns a copy, which is why the original can be freed on the next line.
        const QString path = QString::fromUtf16(links).replace('\\', '/');
        CoTaskMemFree(links);
        QCOMPARE(path, programData.path() + "/Links");
        // The program data folder was empty until now, so the call must create the folder as well
        // as name it.
        QVERIFY(QFileInfo(path).isDir());
        // The default location applies only while the variable is absent, so it is removed for one
        // check and then restored.
        qunsetenv("HALVIK_REGISTRY_DIR");
        QCOMPARE(platform::registryDirectory(), programData.path() + "/registry");
        qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(_registry.path()));
        // An empty path cancels the override and brings the standard location back; it also stops
        // later code from using a temporary folder about to be removed.
        platform::setProgramDataFolder(QString());
        QCOMPARE(platform::programDataFolder(), QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Halvik Zizir");

        APPBARDATA data = {};
        data.cbSize = sizeof(data);
        // Empties the message log, so that the final comparison counts just the two queries made
        // here.
        platform::clearAppBarMessages();
        // Until a taskbar position is set, the query reports failure.
        QVERIFY(!SHAppBarMessage(ABM_GETTASKBARPOS, &data));
        // A strip 40 pixels high (1080 - 1040) along the bottom edge of a 1920 by 1080 screen.
        platform::setTaskbarPosition(true, RECT {0, 1040, 1920, 1080}, ABE_BOTTOM);
        QVERIFY(SHAppBarMessage(ABM_GETTASKBARPOS, &data));
        QCOMPARE(data.rc.bottom, LONG(1080));
        // Messages are logged whether or not they succeed, so the failed first query counts too.
        QCOMPARE(platform::appBarMessages(), std::vector<DWORD>({ABM_GETTASKBARPOS, ABM_GETTASKBARPOS}));

        WCHAR name[UNLEN + 1] = {};
        // The capacity is in characters and includes room for the terminator.
        DWORD size = UNLEN + 1;
        QVERIFY(GetUserNameW(name, &size));
        QVERIFY(!QString::fromUtf16(name).isEmpty());
    }
};

HALVIK_TEST_GUILESS_MAIN(TestRegistryStore)
#include "test_registry_store.moc"
