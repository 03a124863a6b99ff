// A sync root's registry rows (the file-backed registry stands in for the
// system's), its registration with the system, and the shell extensions'
// classes, written at every start and removed with the account's last sync root.
#include "cfapitestutils.h"
#include "libsync/vfs/cfapi/cfapiwrapper_p.h"
#include "libsync/vfs/cfapi/vfs_cfapi.h"

#include "common/utility.h"
#include "libsync/account/account.h"
#include "platform/securitybaseapi.h"
#include "platform/winreg.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCoreApplication>

#include <unistd.h>

using namespace FRW;
using namespace CfApiTest;

namespace {

// The rows of all sync roots lie below this key in HKEY_LOCAL_MACHINE, one sub key for each sync
// root.
const QString manager = QStringLiteral("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\SyncRootManager");

// Builds the SID from the effective user id: user 1000 gives S-1-22-1-1000. It has to equal the
// one the registration uses, because it is part of the key and also names the row in the user
// list.
QString sid()
{
    return QStringLiteral("S-1-22-1-%1").arg(geteuid());
}

// Joins provider, SID, account and alias with "!", so account "anna" with alias "a" ends in
// "!anna!a". The separator after the account keeps "anna" apart from "annabel".
QString keyOf(const QString &account, const QString &alias)
{
    return manager + QLatin1Char('\\') + providerName + QLatin1Char('!') + sid() + QLatin1Char('!') + account + QLatin1Char('!') + alias;
}

// Keeps the order in which the walk reports the values, as the caller compares the whole list.
QStringList valueNames(HKEY root, const QString &key)
{
    QStringList names;
    Utility::registryWalkValues(root, key, [&names](const QString &name, bool *) { names << name; });
    return names;
}

// Gives the names of the direct sub keys; the list is empty when the walk finds none.
QStringList subKeys(const QString &key)
{
    QStringList names;
    Utility::registryWalkSubKeys(HKEY_LOCAL_MACHINE, key, [&names](HKEY, const QString &name) { names << name; });
    return names;
}

// Only the plug-ins of a folder are found: none, or the suffix plug-in.
void usePlugins(bool suffixAvailable)
{
    // Setting the library paths replaces the whole list for the process, which is why cleanup()
    // has to restore the saved one.
    const QString dir = TestUtils::binaryDir() + (suffixAvailable ? QString() : QStringLiteral("/tests/vfsplugins/none"));
    QCoreApplication::setLibraryPaths({dir});
}

// The first two ids also appear as ThumbnailProvider and CustomStateHandler in a sync root's row.
// Both places must agree, or the row would point to a class that is not registered.
const QString thumbnailKey = QStringLiteral("Software\\Classes\\CLSID\\{8C8A3702-8715-4533-A9B0-3C4CF3ED1B0D}");
const QString customStateKey = QStringLiteral("Software\\Classes\\CLSID\\{980347E4-5C93-4AB8-B39E-D95519CBB313}");
const QString appIdKey = QStringLiteral("Software\\Classes\\AppID\\{DAB31C0D-6D56-4D0C-8D44-98A5550EF35A}");

// The library is expected next to the running program, here the test's own executable, and the
// same path has to appear in the InprocServer32 rows.
QString libraryPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/Quillmere.dll");
}

// The shell extensions' library in the program's folder, while the object lives.
struct ShellExtensionLibrary
{
    // An empty file is enough, since the registration tested here only depends on the library
    // being present.
    ShellExtensionLibrary()
    {
        QFile f(libraryPath());
        QVERIFY(f.open(QIODevice::WriteOnly));
    }
    // A file left behind would make the library count as present in the next test or row.
    ~ShellExtensionLibrary() { QFile::remove(libraryPath()); }
};

// A folder of an account in Cloud Files mode, started as the folder starts it.
struct Folder
{
    // Members are destroyed in reverse order, so the directory outlives the plug-in object that
    // works on it.
    QTemporaryDir dir;
    std::unique_ptr<VfsCfApi> vfs = std::make_unique<VfsCfApi>();

    // Starting is all a folder does to register itself: the tests below find both the sync root's
    // row and the shell extensions' rows without any other call.
    Folder(const AccountPtr &account, const QString &alias)
    {
        VfsSetupParams params;
        params.localPath = dir.path() + QLatin1Char('/');
        params.displayName = QStringLiteral("Halvik Zizir");
        params.alias = alias;
        params.navigationPaneClsid = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
        params.remotePath = QStringLiteral("/");
        params.account = account;
        params.providerName = providerName;
        params.providerVersion = QStringLiteral("1.0");
        vfs->start(params);
    }
    // Takes the folder away for good: first stop, then unregister. The flag keeps the destructor
    // from stopping the plug-in a second time.
    void remove()
    {
        vfs->stop();
        vfs->unregisterFolder();
        removed = true;
    }
    // A folder that was not removed is only stopped, as at the end of the program; its
    // registration is left in place.
    ~Folder()
    {
        if (!removed)
            vfs->stop();
    }
    bool removed = false;
};

// The address is the same for each account, so only the user name tells two accounts apart.
AccountPtr accountOf(const QString &user)
{
    auto account = Account::create();
    account->setUrl(QUrl(QStringLiteral("https://cloud.example.org")));
    account->setDavUser(user);
    return account;
}

}

class TestCfApiSyncRootRegistration : public QObject
{
    Q_OBJECT

    QStringList _libraryPaths;

private slots:
    // Saves the paths that usePlugins() overwrites and removes a library left by an aborted run,
    // which would spoil the row that expects none.
    void initTestCase()
    {
        _libraryPaths = QCoreApplication::libraryPaths();
        QFile::remove(libraryPath());
    }
    // Runs after each test and each data row, also after a failed one. It resets what is global to
    // the process; a token failure left on, for example, would keep later registrations from
    // writing their rows.
    void cleanup()
    {
        QCoreApplication::setLibraryPaths(_libraryPaths);
        platform::setTokenInformationFailure(0);
        QLoggingCategory::setFilterRules(QString());
    }

    // The bool is handed to usePlugins(): with the suffix plug-in available the expected flags are
    // 0x02, with no plug-in found they are 0x22. The difference is the bit 0x20.
    void sevenValuesInOrder_data()
    {
        QTest::addColumn<bool>("virtualFilesEnforced");
        QTest::addColumn<int>("flags");
        QTest::newRow("virtual files enforced") << true << 0x02;
        QTest::newRow("virtual files optional") << false << 0x22;
    }
    void sevenValuesInOrder()
    {
        QFETCH(bool, virtualFilesEnforced);
        QFETCH(int, flags);
        usePlugins(virtualFilesEnforced);
        PrivateRegistry registry;
        QTemporaryDir dir;
        // The order of writing is read from debug messages further down, so the category must be
        // switched on before the registration.
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.sync.vfs.cfapi.wrapper.debug=true"));
        TestUtils::MessageCollector log;

        QVERIFY(CfApiWrapper::registerSyncRoot(dir.path() + QLatin1Char('/'), providerName, QStringLiteral("1.0"), QStringLiteral("a1"),
                                               QStringLiteral("{ABCDEF01-2345-6789-ABCD-EF0123456789}"), QStringLiteral("Halvik Zizir"),
                                               QStringLiteral("alice@cloud")));
        const QString key = keyOf(QStringLiteral("alice@cloud"), QStringLiteral("a1"));
        // Only six names appear, as the seventh value is written to the sub key UserSyncRoots and
        // checked separately.
        QCOMPARE(valueNames(HKEY_LOCAL_MACHINE, key),
                 (QStringList {QStringLiteral("Flags"), QStringLiteral("DisplayNameResource"), QStringLiteral("IconResource"),
                               QStringLiteral("CustomStateHandler"), QStringLiteral("ThumbnailProvider"), QStringLiteral("NamespaceCLSID")}));
        // Reads the registry anew at each call, so it can also be used after the second
        // registration.
        const auto value = [&key](const QString &name) { return Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key, name); };
        QCOMPARE(value(QStringLiteral("Flags")).toInt(), flags);
        QCOMPARE(value(QStringLiteral("DisplayNameResource")).toString(), QStringLiteral("Halvik Zizir"));
        QCOMPARE(value(QStringLiteral("IconResource")).toString(), QCoreApplication::applicationFilePath() + QStringLiteral(",0"));
        QCOMPARE(value(QStringLiteral("CustomStateHandler")).toString(), QStringLiteral("{980347E4-5C93-4AB8-B39E-D95519CBB313}"));
        QCOMPARE(value(QStringLiteral("ThumbnailProvider")).toString(), QStringLiteral("{8C8A3702-8715-4533-A9B0-3C4CF3ED1B0D}"));
        QCOMPARE(value(QStringLiteral("NamespaceCLSID")).toString(), QStringLiteral("{ABCDEF01-2345-6789-ABCD-EF0123456789}"));
        // In the user list the SID is the name of the value and the folder's path, with its
        // trailing slash, is the data.
        QCOMPARE(Utility::registryGetKeyValue(HKEY_LOCAL_MACHINE, key + QStringLiteral("\\UserSyncRoots"), sid()).toString(),
                 dir.path() + QLatin1Char('/'));

        // Written in this order, the user list's row fourth.
        QStringList written;
        for (const auto &line : log.messages()) {
            // Takes what follows the first " - valueName: " and cuts it at the next space. The
            // quotes of the log line stay on, hence the quoted SID in the comparison below.
            if (line.contains(QLatin1String("Registering keys - subKey:")))
                written << line.section(QStringLiteral(" - valueName: "), 1).section(QLatin1Char(' '), 0, 0);
        }
        QCOMPARE(written.size(), 7);
        QCOMPARE(written.at(3), QStringLiteral("\"%1\"").arg(sid()));

        // Registering again (the update flag) rewrites the values.
        QVERIFY(CfApiWrapper::registerSyncRoot(dir.path() + QLatin1Char('/'), providerName, QStringLiteral("1.0"), QStringLiteral("a1"),
                                               QStringLiteral("{ABCDEF01-2345-6789-ABCD-EF0123456789}"), QStringLiteral("Renamed"),
                                               QStringLiteral("alice@cloud")));
        QCOMPARE(value(QStringLiteral("DisplayNameResource")).toString(), QStringLiteral("Renamed"));
    }

    // Without a SID no key name can be built, so no row is written, yet the registration still
    // reports success. The folder is known to the system nevertheless: unregistering it succeeds,
    // whereas an unknown folder gives an error in withoutTheManagerKey().
    void registrationWithoutAUserSid()
    {
        PrivateRegistry registry;
        QTemporaryDir dir;
        platform::setTokenInformationFailure(ERROR_ACCESS_DENIED);
        TestUtils::MessageCollector log;
        QVERIFY(CfApiWrapper::registerSyncRoot(dir.path() + QLatin1Char('/'), providerName, QStringLiteral("1.0"), QStringLiteral("a1"),
                                               QStringLiteral("{}"), QStringLiteral("Halvik Zizir"), QStringLiteral("alice")));
        QVERIFY(log.contains(QStringLiteral("GetTokenInformation for token size has failed with error")));
        QVERIFY(subKeys(manager).isEmpty());
        // Nothing is found, and nothing can be deleted.
        QVERIFY(!CfApiWrapper::isAnySyncRoot(providerName, QStringLiteral("alice")));
        QVERIFY(CfApiWrapper::unregisterSyncRoot(dir.path() + QLatin1Char('/'), providerName, QStringLiteral("alice")));
    }

    // Sets up three keys, ending in "!anna!a", "!anna!b" and "!annabel!a", and removes the first
    // two one after the other. Each step must touch only the row with exactly this path and this
    // account.
    void deletionByPathSparesOtherFolders()
    {
        SyncRoot a(QStringLiteral("a"), QStringLiteral("anna"));
        QTemporaryDir other;
        QVERIFY(CfApiWrapper::registerSyncRoot(other.path() + QLatin1Char('/'), providerName, QStringLiteral("1.0"), QStringLiteral("b"),
                                               QStringLiteral("{}"), QStringLiteral("Halvik Zizir"), QStringLiteral("anna")));
        QTemporaryDir longer;
        // Has the alias of the first folder and an account name that begins with "anna", so a
        // loose comparison of either would hit this row.
        QVERIFY(CfApiWrapper::registerSyncRoot(longer.path() + QLatin1Char('/'), providerName, QStringLiteral("1.0"), QStringLiteral("a"),
                                               QStringLiteral("{}"), QStringLiteral("Halvik Zizir"), QStringLiteral("annabel")));
        QCOMPARE(subKeys(manager).size(), 3);

        // The path compares exactly: another letter case deletes nothing.
        QVERIFY(CfApiWrapper::deleteSyncRootRegistryKey(a.root.toUpper() + QLatin1Char('/'), providerName, QStringLiteral("anna")));
        QCOMPARE(subKeys(manager).size(), 3);

        QVERIFY(CfApiWrapper::unregisterSyncRoot(a.root + QLatin1Char('/'), providerName, QStringLiteral("anna")));
        QVERIFY(!Utility::registryKeyExists(HKEY_LOCAL_MACHINE, keyOf(QStringLiteral("anna"), QStringLiteral("a"))));
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, keyOf(QStringLiteral("anna"), QStringLiteral("b"))));
        QVERIFY(Utility::registryKeyExists(HKEY_LOCAL_MACHINE, keyOf(QStringLiteral("annabel"), QStringLiteral("a"))));
        // The second folder still belongs to this account, so the account must go on counting as
        // one with sync roots.
        QVERIFY(CfApiWrapper::isAnySyncRoot(providerName, QStringLiteral("anna")));

        // "anna" is a prefix of "annabel", but not of its sync roots.
        QVERIFY(CfApiWrapper::unregisterSyncRoot(other.path() + QLatin1Char('/'), providerName, QStringLiteral("anna")));
        QVERIFY(!CfApiWrapper::isAnySyncRoot(providerName, QStringLiteral("anna")));
        QVERIFY(CfApiWrapper::isAnySyncRoot(providerName, QStringLiteral("annabel")));
        QVERIFY(!CfApiWrapper::isAnySyncRoot(providerName, QStringLiteral("ann")));
    }

    // Deleting rows and asking for sync roots both cope with a missing key. Unregistering still
    // fails, because its error comes from the system and not from the registry.
    void withoutTheManagerKey()
    {
        PrivateRegistry registry;
        QVERIFY(CfApiWrapper::deleteSyncRootRegistryKey(QStringLiteral("/nowhere/"), providerName, QStringLiteral("alice")));
        QVERIFY(!CfApiWrapper::isAnySyncRoot(providerName, QStringLiteral("alice")));
        // The system knows no such sync root either.
        QCOMPARE(CfApiWrapper::unregisterSyncRoot(QStringLiteral("/nowhere/"), providerName, QStringLiteral("alice")).error(),
                 QStringLiteral("The folder is not a cloud sync root."));
    }

    void shellExtensionRows_data()
    {
        QTest::addColumn<bool>("libraryPresent");
        QTest::newRow("library in the program's folder") << true;
        QTest::newRow("library missing") << false;
    }
    void shellExtensionRows()
    {
        QFETCH(bool, libraryPresent);
        PrivateRegistry registry;
        // The pointer keeps the file in place until the test ends and also removes it on an early
        // return; it is null in the row without a library.
        std::unique_ptr<ShellExtensionLibrary> library(libraryPresent ? new ShellExtensionLibrary : nullptr);
        TestUtils::MessageCollector log;
        QCOMPARE(cfapi::registerShellExtension(), libraryPresent);
        // No rows at all may exist now: the library has to be looked for before the first write,
        // or a half-finished registration would remain.
        if (!libraryPresent) {
            QVERIFY(log.contains(QStringLiteral("Register CfAPI shell extensions failed. Dll does not exist in ")));
            QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));
            QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, thumbnailKey));
            return;
        }
        const auto value = [](const QString &key, const QString &name) { return Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, name); };
        QCOMPARE(value(appIdKey, QString()).toString(), QStringLiteral("Halvik Zizir CfApi Shell Extensions"));
        // A missing value would also read as an empty string, so its existence is checked
        // separately from its content.
        QVERIFY(value(appIdKey, QStringLiteral("DllSurrogate")).isValid());
        QCOMPARE(value(appIdKey, QStringLiteral("DllSurrogate")).toString(), QString());
        QCOMPARE(value(thumbnailKey, QString()).toString(), QStringLiteral("Halvik Zizir Thumbnail Handler"));
        QCOMPARE(value(customStateKey, QString()).toString(), QStringLiteral("Halvik Zizir Custom State Handler"));
        // Both classes must share the one AppID and point to the same library; an InprocServer32
        // path to another place would leave the class without its code.
        for (const auto &key : {thumbnailKey, customStateKey}) {
            QCOMPARE(value(key, QStringLiteral("AppID")).toString(), QStringLiteral("{DAB31C0D-6D56-4D0C-8D44-98A5550EF35A}"));
            QCOMPARE(value(key + QStringLiteral("\\InprocServer32"), QString()).toString(), libraryPath());
            QCOMPARE(value(key + QStringLiteral("\\InprocServer32"), QStringLiteral("ThreadingModel")).toString(), QStringLiteral("Apartment"));
        }

        cfapi::unregisterShellExtensions();
        // Each class key has a sub key, InprocServer32, so the removal has to take whole trees.
        for (const auto &key : {appIdKey, thumbnailKey, customStateKey})
            QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, key));
        // Again, with nothing left, changes nothing.
        cfapi::unregisterShellExtensions();
    }

    // The shell extensions' rows are shared by all accounts, but their removal is decided by
    // looking at one account only. Removing alice's two folders in turn shows the moment at which
    // they go.
    void shellExtensionsGoWithTheAccountsLastSyncRoot()
    {
        PrivateRegistry registry;
        // Registry and library are declared before the folders and so outlive them: bob's folder,
        // which is never removed, is still stopped with both in place.
        ShellExtensionLibrary library;
        const auto alice = accountOf(QStringLiteral("alice"));
        const auto bob = accountOf(QStringLiteral("bob"));
        Folder first(alice, QStringLiteral("1"));
        Folder second(alice, QStringLiteral("2"));
        // Uses the same alias as alice's first folder, so only the account part keeps the two keys
        // apart.
        Folder ofBob(bob, QStringLiteral("1"));
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));

        first.remove();
        // The other folder of the account is still registered, so the rows must stay.
        QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));
        QVERIFY(CfApiWrapper::isAnySyncRoot(providerName, alice->displayName()));

        second.remove();
        QVERIFY(!CfApiWrapper::isAnySyncRoot(providerName, alice->displayName()));
        // The system still has a sync root of bob's, which makes the next checks meaningful: the
        // rows go although not every sync root is gone.
        QVERIFY(CfApiWrapper::isAnySyncRoot(providerName, bob->displayName()));
        // The account's last sync root takes them along; another account's
        // folder writes them again at its next start.
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, appIdKey));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, thumbnailKey));
    }
};

// As in the other test, the moc code follows the class because the class is declared in a source
// file.
HALVIK_TEST_GUILESS_MAIN(TestCfApiSyncRootRegistration)
#include "test_cfapi_sync_root_registration.moc"
