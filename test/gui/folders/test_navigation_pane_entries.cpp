// The sync folders' navigation-pane entries in the platform layer's registry
// store, kept by the real folder manager: the 23 values of a folder in order,
// own leftovers removed and other programs' entries untouched, one update
// 500 ms after the first request, and switching off and on again.
#include "guifixture.h"
#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/folders/navigationpanehelper.h"
#include "libsync/config/configfile.h"
#include "platform/winerror.h"
#include "platform/winreg.h"

#include <QtCore/QElapsedTimer>
#include <QtTest/QTest>

using namespace FRW;

namespace {
// Runs a folder manager against an in-process server and a temporary registry directory, then
// reads back what its navigation pane helper stored. One folder's entry is spread over two class
// keys, a name space key and a value in a list shared by all entries, tied together by the
// folder's class id. Changes to folders or to the setting only schedule an update, so the tests
// call waitForUpdate() before they read the store. Tests that seed entries do so between building
// the fixture and start().
const QString nameSpace = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace");
const QString hideIcons = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel");

// The class key and its twin below Wow6432Node, the part of the registry that 32-bit programs see;
// an entry needs the same values in both.
QString k1(const QString &c) { return QStringLiteral("Software\\Classes\\CLSID\\") + c; }
QString k2(const QString &c) { return QStringLiteral("Software\\Classes\\Wow6432Node\\CLSID\\") + c; }
QString k3(const QString &c) { return nameSpace + QLatin1Char('\\') + c; }

// The type and data of one value; type 0 when it is missing.
QPair<DWORD, QVariant> readValue(const QString &key, const QString &name)
{
    HKEY hKey = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, reinterpret_cast<LPCWSTR>(key.utf16()), 0, KEY_READ, &hKey) != ERROR_SUCCESS) {
        return {0, {}};
    }
    DWORD type = 0;
    DWORD size = 0;
    // Without a data buffer the call only yields the type, which the helper used for the data
    // below does not return.
    const LSTATUS status = RegQueryValueExW(hKey, reinterpret_cast<LPCWSTR>(name.utf16()), nullptr, &type, nullptr, &size);
    RegCloseKey(hKey);
    if (status != ERROR_SUCCESS) {
        // A missing key and a missing value look the same to the caller, so a type of 0 serves as
        // the check that a value is gone.
        return {0, {}};
    }
    return {type, Utility::registryGetKeyValue(HKEY_CURRENT_USER, key, name)};
}

QStringList valueNames(const QString &key)
{
    QStringList names;
    // The names stay in the order of the walk, unsorted, because the checks on the order of the
    // values rest on it.
    Utility::registryWalkValues(HKEY_CURRENT_USER, key, [&names](const QString &name, bool *) { names.append(name); });
    return names;
}

QStringList nameSpaceEntries()
{
    QStringList names;
    // A name space key that does not exist counts as one without entries.
    if (Utility::registryKeyExists(HKEY_CURRENT_USER, nameSpace)) {
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, nameSpace, [&names](HKEY, const QString &name) { names.append(name); });
    }
    // Sorted, so callers have to sort the list they compare with.
    names.sort();
    return names;
}

// Writes all four parts of an entry the way another program or an earlier run might have left
// them. An empty appName leaves out the ApplicationName value altogether instead of storing an
// empty one.
void addForeignEntry(const QString &clsid, const QString &appName)
{
    Utility::registrySetKeyValue(HKEY_CURRENT_USER, k3(clsid), QString(), REG_SZ, QStringLiteral("Something"));
    if (!appName.isEmpty()) {
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, k3(clsid), QStringLiteral("ApplicationName"), REG_SZ, appName);
    }
    Utility::registrySetKeyValue(HKEY_CURRENT_USER, k1(clsid), QString(), REG_SZ, QStringLiteral("Something"));
    Utility::registrySetKeyValue(HKEY_CURRENT_USER, k2(clsid), QString(), REG_SZ, QStringLiteral("Something"));
    Utility::registrySetKeyValue(HKEY_CURRENT_USER, hideIcons, clsid, REG_DWORD, 1);
}

// The members depend on their order: the server is built with a pointer to the model, and since
// members are destroyed in reverse, the model outlives the server and the registry directory
// outlives the folder manager.
struct Fixture
{
    GuiTest::ProgramFolders program;
    QTemporaryDir registry;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    QTemporaryDir dir;
    AccountStatePtr state;
    std::unique_ptr<FolderMan> folderMan;

    explicit Fixture(bool show)
    {
        // The registry directory and the setting are in place before start() creates the folder
        // manager, so its helper finds both from the beginning.
        qputenv("HALVIK_REGISTRY_DIR", QFile::encodeName(registry.path()));
        ConfigFile().setShowInExplorerNavigationPane(show);
        model.addUser(SyncTest::user, SyncTest::password, QStringLiteral("Alice A."));
        model.mkdir(SyncTest::user, QStringLiteral("Photos"));
        model.mkdir(SyncTest::user, QStringLiteral("Music"));
        auto account = AccountManager::createAccount();
        account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
        account->setDavUser(SyncTest::user);
        account->setCredentials(new SyncTest::InProcessCredentials(&server));
        state = AccountStatePtr(AccountManager::instance()->addAccount(account));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), AccountState::Connected, 20000);
    }
    ~Fixture()
    {
        // The folders were added with the account state, so they go first, then their manager, and
        // the account state last. The manager is null if start() was not reached.
        if (folderMan) {
            folderMan->unloadAndDeleteAllFolders();
        }
        folderMan.reset();
        AccountManager::instance()->removeAccountState(state.data());
    }

    // The folder manager, with its first update (the forced one) behind it.
    void start()
    {
        folderMan = std::make_unique<FolderMan>();
        // An update is requested and waited out here, so that counts taken after start() begin
        // from a helper at rest.
        helper().scheduleRegistryUpdate();
        waitForUpdate();
    }

    NavigationPaneHelper &helper() const { return folderMan->navigationPaneHelper(); }

    // The macro keeps the event loop running while it waits, which lets the helper's timer fire.
    void waitForUpdate() const { QTRY_VERIFY_WITH_TIMEOUT(!helper().updatePending(), 20000); }

    Folder *addFolder(const QString &remote)
    {
        // The remote path carries its leading slash and serves twice: "/Photos" is the target on
        // the server and, appended to the temporary directory, the local folder. The constructor
        // made Photos and Music on the server.
        FolderDefinition d;
        d.localPath = dir.path() + remote;
        d.targetPath = remote;
        QDir().mkpath(d.localPath);
        return folderMan->addFolder(state.data(), d);
    }

    static QString clsidOf(const Folder *folder) { return folder->navigationPaneClsid().toString(QUuid::WithBraces); }
};
}

class TestNavigationPaneEntries : public QObject
{
    Q_OBJECT

private slots:
    // The 23 writes of one folder: keys, names, types and data, and the
    // order of the values within each key.
    void entryOfAFolder()
    {
        Fixture f(true);
        f.start();
        Folder *photos = f.addFolder(QStringLiteral("/Photos"));
        QVERIFY(photos);
        QVERIFY(!photos->navigationPaneClsid().isNull());
        f.waitForUpdate();
        const QString c = Fixture::clsidOf(photos);
        QCOMPARE(c, c.toLower());
        const QString title = photos->sidebarDisplayName();
        QCOMPARE(title, QStringLiteral("Photos"));
        const QString icon = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        const QString target = QDir::toNativeSeparators(photos->cleanPath());
        const QString shell32 = QStringLiteral("%systemroot%\\system32\\shell32.dll");
        const QString delegate = QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}");
        struct Expected
        {
            QString key;
            QString name;
            DWORD type;
            QVariant data;
        };
        QList<Expected> expected;
        // Ten values for each of the two class keys, then three more below: 2 * 10 + 3 = 23.
        for (const QString &k : {k1(c), k2(c)}) {
            expected.append({k, QString(), REG_SZ, title});
            expected.append({k + QStringLiteral("\\DefaultIcon"), QString(), REG_SZ, icon});
            expected.append({k, QStringLiteral("System.IsPinnedToNameSpaceTree"), REG_DWORD, 1});
            expected.append({k, QStringLiteral("SortOrderIndex"), REG_DWORD, 0x41});
            expected.append({k + QStringLiteral("\\InProcServer32"), QString(), REG_EXPAND_SZ, shell32});
            expected.append({k + QStringLiteral("\\Instance"), QStringLiteral("CLSID"), REG_SZ, delegate});
            expected.append({k + QStringLiteral("\\Instance\\InitPropertyBag"), QStringLiteral("Attributes"), REG_DWORD, 0x11});
            expected.append({k + QStringLiteral("\\Instance\\InitPropertyBag"), QStringLiteral("TargetFolderPath"), REG_SZ, target});
            expected.append({k + QStringLiteral("\\ShellFolder"), QStringLiteral("FolderValueFlags"), REG_DWORD, 0x28});
            // The literal does not fit a signed int, so it is converted to the int with the same
            // 32 bits, -260046771, to compare equal with the number read back.
            expected.append({k + QStringLiteral("\\ShellFolder"), QStringLiteral("Attributes"), REG_DWORD, int(0xF080004D)});
        }
        expected.append({k3(c), QString(), REG_SZ, title});
        expected.append({hideIcons, c, REG_DWORD, 1});
        expected.append({k3(c), QStringLiteral("ApplicationName"), REG_SZ, QStringLiteral("Halvik Zizir")});
        QCOMPARE(expected.size(), 23);
        // Type and data are checked apart, because a plain and an expandable string with the same
        // text would give equal data.
        for (const Expected &e : std::as_const(expected)) {
            const auto value = readValue(e.key, e.name);
            QVERIFY2(value.first == e.type, qPrintable(e.key + QLatin1Char(' ') + e.name));
            QVERIFY2(value.second == e.data, qPrintable(e.key + QLatin1Char(' ') + e.name + QLatin1Char(' ') + value.second.toString()));
        }
        // The walk lists only the values of the key itself, so the seven stored in its sub-keys do
        // not show up; the empty name is the key's default value.
        QCOMPARE(valueNames(k1(c)), (QStringList{QString(), QStringLiteral("System.IsPinnedToNameSpaceTree"), QStringLiteral("SortOrderIndex")}));
        QCOMPARE(valueNames(k3(c)), (QStringList{QString(), QStringLiteral("ApplicationName")}));
        QCOMPARE(valueNames(k1(c) + QStringLiteral("\\Instance\\InitPropertyBag")), (QStringList{QStringLiteral("Attributes"), QStringLiteral("TargetFolderPath")}));

        // Removing the folder removes its entry with the next update.
        f.folderMan->removeFolder(photos);
        // Removing the folder leaves the registry alone until the update runs. The checks after it
        // use the copied id, not the removed folder.
        QVERIFY(f.helper().updatePending());
        f.waitForUpdate();
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, k1(c)));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, k2(c)));
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, k3(c)));
        QCOMPARE(readValue(hideIcons, c).first, DWORD(0));
    }

    // Own entries ("Halvik Zizir", "Brimvale") of vanished folders go with
    // all four parts; other programs' entries, entries without a name and
    // sub-keys that name no class id stay.
    void ownLeftoversOnly()
    {
        Fixture f(true);
        const QString vanished = QStringLiteral("{11111111-2222-3333-4444-555555555555}");
        const QString vendor = QStringLiteral("{aaaaaaaa-2222-3333-4444-555555555555}");
        const QString other = QStringLiteral("{bbbbbbbb-2222-3333-4444-555555555555}");
        const QString unnamed = QStringLiteral("{cccccccc-2222-3333-4444-555555555555}");
        const QString notAnId = QStringLiteral("Halvik Zizir backup");
        // The leftovers are written before the folder manager exists, as if they came from an
        // earlier run.
        addForeignEntry(vanished, QStringLiteral("Halvik Zizir"));
        addForeignEntry(vendor, QStringLiteral("Brimvale"));
        // This name only begins like an own one: the whole name has to match for an entry to be
        // removed.
        addForeignEntry(other, QStringLiteral("Halvik Zizir Beta"));
        addForeignEntry(unnamed, QString());
        // The application name is an own one here, but the key is not a class id, and that alone
        // keeps the entry.
        addForeignEntry(notAnId, QStringLiteral("Halvik Zizir"));
        f.start();
        Folder *music = f.addFolder(QStringLiteral("/Music"));
        f.waitForUpdate();
        QStringList kept{Fixture::clsidOf(music), other, unnamed, notAnId};
        kept.sort();
        QCOMPARE(nameSpaceEntries(), kept);
        // The list compared above already shows that the name space keys are gone; the loop covers
        // the other three parts.
        for (const QString &gone : {vanished, vendor}) {
            QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, k1(gone)));
            QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, k2(gone)));
            QCOMPARE(readValue(hideIcons, gone).first, DWORD(0));
        }
        for (const QString &kept : {other, unnamed, notAnId}) {
            QVERIFY(Utility::registryKeyExists(HKEY_CURRENT_USER, k1(kept)));
            QCOMPARE(readValue(hideIcons, kept).first, DWORD(REG_DWORD));
        }
    }

    // Requests while the timer runs give one update, 500 ms after the first.
    void requestsAreCoalesced()
    {
        Fixture f(true);
        f.start();
        // Updates have already run in start(), so the test counts from here instead of from zero.
        const int before = f.helper().updateCount();
        QElapsedTimer sinceFirst;
        sinceFirst.start();
        f.helper().scheduleRegistryUpdate();
        // The folder is added between two requests, while the first one's timer runs, and must
        // neither start a second update nor miss the one that is due.
        f.addFolder(QStringLiteral("/Photos"));
        f.helper().scheduleRegistryUpdate();
        QTRY_COMPARE_WITH_TIMEOUT(f.helper().updateCount(), before + 1, 20000);
        // The clock started before the first request, so an update that came after 300 ms, say,
        // would be caught here. The 20 seconds above only leave room for a slow machine.
        QVERIFY(sinceFirst.elapsed() >= 500);
        QVERIFY(!f.helper().updatePending());
        QCOMPARE(nameSpaceEntries().size(), 1);
    }

    // Off removes every own entry and writes nothing; on again gives new ids,
    // and only the entries of the current ids remain.
    void offAndOnAgain()
    {
        Fixture f(true);
        f.start();
        Folder *photos = f.addFolder(QStringLiteral("/Photos"));
        Folder *music = f.addFolder(QStringLiteral("/Music"));
        f.waitForUpdate();
        // The ids are copied now because switching off clears them in the folders.
        const QStringList first{Fixture::clsidOf(photos), Fixture::clsidOf(music)};
        QCOMPARE(nameSpaceEntries().size(), 2);

        f.helper().setShowInExplorerNavigationPane(false);
        // The folders lose their ids at once, while their entries stay in the registry until the
        // update.
        QVERIFY(photos->navigationPaneClsid().isNull());
        f.waitForUpdate();
        QVERIFY(nameSpaceEntries().isEmpty());
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, k1(first.at(0))));

        f.helper().setShowInExplorerNavigationPane(true);
        f.waitForUpdate();
        // The ids are read again from the same two folders, which were neither removed nor added
        // anew.
        QStringList second{Fixture::clsidOf(photos), Fixture::clsidOf(music)};
        for (const QString &c : std::as_const(second)) {
            QVERIFY(!first.contains(c));
        }
        second.sort();
        // An exact match: the two new entries are there and neither old one has come back beside
        // them.
        QCOMPARE(nameSpaceEntries(), second);
        QVERIFY(!Utility::registryKeyExists(HKEY_CURRENT_USER, k2(first.at(1))));
    }
};

HALVIK_TEST_MAIN(TestNavigationPaneEntries)
#include "test_navigation_pane_entries.moc"
