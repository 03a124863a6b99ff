/*
 * Keeps one Explorer navigation pane entry per sync folder in the current user's registry. Changes
 * do not write at once: they schedule a single-shot timer, and its pass compares what the registry
 * holds with what the folders need. The pass first collects the entries that carry this program's
 * name, writes those of the current folders, then removes the ones no folder claimed. A folder's
 * class id ties the two sides together; a null id means no entry.
 */
#include "gui/folders/navigationpanehelper.h"

#include "common/utility.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "libsync/config/configfile.h"
#include "platform/winreg.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcNavPane, "brimvale.gui.folder.navigationpane", QtInfoMsg)

const QString NavigationPaneHelper::applicationName = QStringLiteral("Halvik Zizir");
// Entries under this name also count as own and can be removed, although writeEntry() marks new
// ones with applicationName.
const QString NavigationPaneHelper::vendorApplicationName = QStringLiteral("Brimvale");
// Each entry is a sub-key here named by its class id in braces, and its ApplicationName value is
// how ownEntries() recognises it.
const QString NavigationPaneHelper::nameSpaceKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Desktop\\NameSpace");

namespace {
    const QString clsidKeyPattern = QStringLiteral("Software\\Classes\\CLSID\\%1");
    // The view that 32-bit programs read; an entry missing here would not be found by their file
    // dialogs.
    const QString clsidKeyPattern32 = QStringLiteral("Software\\Classes\\Wow6432Node\\CLSID\\%1");
    // One key shared by many entries, each a value named by its class id, so removeEntry() deletes
    // the value and leaves the key.
    const QString hideDesktopIconsKey = QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\HideDesktopIcons\\NewStartPanel");
    // The shell's delegate folder that shows a target folder's content.
    const QString delegateFolderClsid = QStringLiteral("{0E5AAE11-A475-4c5b-AB00-C66DE400274E}");
    const QString shell32 = QStringLiteral("%systemroot%\\system32\\shell32.dll");
    constexpr DWORD pinnedToNameSpaceTree = 1;
    constexpr DWORD sortOrderIndex = 0x41;
    constexpr DWORD propertyBagAttributes = 0x11;
    constexpr DWORD folderValueFlags = 0x28;
    constexpr DWORD shellFolderAttributes = 0xF080004D;

    // Writes below the current user's hive, which needs no administrator rights. An empty name
    // sets the key's default value. As an example of the signed form, 0xF080004D is 4034920525 and
    // travels as -260046771.
    void set(const QString &key, const QString &name, DWORD type, const QVariant &value)
    {
        // 32-bit values travel as their signed twin, so that 0xF080004D keeps its bits.
        const QVariant data = type == REG_DWORD ? QVariant(qint32(value.toUInt())) : value;
        Utility::registrySetKeyValue(HKEY_CURRENT_USER, key, name, type, data);
    }

    // Writes all values of one entry again on each pass, so a changed title, program path or
    // target replaces the old one under the same class id.
    void writeEntry(const QString &clsid, const QString &title, const QString &iconPath, const QString &targetPath)
    {
        const QString k1 = clsidKeyPattern.arg(clsid);
        const QString k2 = clsidKeyPattern32.arg(clsid);
        const QString k3 = NavigationPaneHelper::nameSpaceKey + QLatin1Char('\\') + clsid;
        // Every value goes to both views of the class id, 64-bit first.
        const auto both = [&](const QString &subKey, const QString &name, DWORD type, const QVariant &value) {
            set(k1 + subKey, name, type, value);
            set(k2 + subKey, name, type, value);
        };
        both(QString(), QString(), REG_SZ, title);
        both(QStringLiteral("\\DefaultIcon"), QString(), REG_SZ, iconPath);
        both(QString(), QStringLiteral("System.IsPinnedToNameSpaceTree"), REG_DWORD, pinnedToNameSpaceTree);
        both(QString(), QStringLiteral("SortOrderIndex"), REG_DWORD, sortOrderIndex);
        // The path holds %systemroot%, so the type must be the expandable one; as plain REG_SZ the
        // variable would stay literal text.
        both(QStringLiteral("\\InProcServer32"), QString(), REG_EXPAND_SZ, shell32);
        both(QStringLiteral("\\Instance"), QStringLiteral("CLSID"), REG_SZ, delegateFolderClsid);
        both(QStringLiteral("\\Instance\\InitPropertyBag"), QStringLiteral("Attributes"), REG_DWORD, propertyBagAttributes);
        both(QStringLiteral("\\Instance\\InitPropertyBag"), QStringLiteral("TargetFolderPath"), REG_SZ, targetPath);
        both(QStringLiteral("\\ShellFolder"), QStringLiteral("FolderValueFlags"), REG_DWORD, folderValueFlags);
        both(QStringLiteral("\\ShellFolder"), QStringLiteral("Attributes"), REG_DWORD, shellFolderAttributes);
        set(k3, QString(), REG_SZ, title);
        set(hideDesktopIconsKey, clsid, REG_DWORD, 1u);
        set(k3, QStringLiteral("ApplicationName"), REG_SZ, NavigationPaneHelper::applicationName);
    }

    // Undoes writeEntry() in all four places. The class keys go before the name-space sub-key that
    // carries the mark, so a removal cut short between them is found again by the next pass.
    void removeEntry(const QString &clsid)
    {
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, clsidKeyPattern.arg(clsid));
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, clsidKeyPattern32.arg(clsid));
        Utility::registryDeleteKeyTree(HKEY_CURRENT_USER, NavigationPaneHelper::nameSpaceKey + QLatin1Char('\\') + clsid);
        Utility::registryDeleteKeyValue(HKEY_CURRENT_USER, hideDesktopIconsKey, clsid);
    }

    // The own entries found under the name-space key. A sub-key whose name is
    // no class id is skipped: read as a UUID it would be the null id.
    QList<QUuid> ownEntries()
    {
        QList<QUuid> found;
        if (!Utility::registryKeyExists(HKEY_CURRENT_USER, NavigationPaneHelper::nameSpaceKey)) {
            return found;
        }
        // The walk only collects; deletion waits until it is over, so that no sub-key disappears
        // while the keys are being enumerated.
        Utility::registryWalkSubKeys(HKEY_CURRENT_USER, NavigationPaneHelper::nameSpaceKey, [&found](HKEY, const QString &subKey) {
            const QVariant appName = Utility::registryGetKeyValue(
                HKEY_CURRENT_USER, NavigationPaneHelper::nameSpaceKey + QLatin1Char('\\') + subKey, QStringLiteral("ApplicationName"));
            qCDebug(lcNavPane) << "Searching for user with subKey:" << subKey << "for appName:" << appName.toString();
            // Other programs keep entries under this key too. One without the mark, or with a
            // foreign name, must be left alone, because whatever is returned here may be deleted.
            if (!appName.isValid()
                || (appName.toString() != NavigationPaneHelper::applicationName && appName.toString() != NavigationPaneHelper::vendorApplicationName)) {
                return;
            }
            const QUuid clsid(subKey);
            if (clsid.isNull()) {
                qCDebug(lcNavPane) << "Keeping a sub-key that names no class id:" << subKey;
                return;
            }
            qCDebug(lcNavPane) << "Going to remove:" << subKey;
            found.append(clsid);
        });
        return found;
    }
}

// The folder manager must already be usable, as the call at the end walks its map. The timer is
// connected before that call, which starts it.
NavigationPaneHelper::NavigationPaneHelper(FolderMan *folderMan)
    : QObject(nullptr)
    , _folderMan(folderMan)
{
    const bool show = ConfigFile().showInExplorerNavigationPane();
    _updateCloudStorageRegistryTimer.setSingleShot(true);
    connect(&_updateCloudStorageRegistryTimer, &QTimer::timeout, this, &NavigationPaneHelper::updateCloudStorageRegistry);
    // One forced pass, so that the first update runs at start-up.
    _showInExplorerNavigationPane = !show;
    setShowInExplorerNavigationPane(show);
}

void NavigationPaneHelper::setShowInExplorerNavigationPane(bool show)
{
    // An unchanged setting keeps the class ids; going on would give each folder a new one and
    // force its entry to be replaced.
    if (_showInExplorerNavigationPane == show) {
        return;
    }
    _showInExplorerNavigationPane = show;
    for (Folder *folder : _folderMan->map()) {
        // Switching on gives each folder a fresh id and switching off clears it. Entries under
        // earlier ids then match no folder, and the next pass removes them.
        folder->setNavigationPaneClsid(show ? QUuid::createUuid() : QUuid());
    }
    scheduleRegistryUpdate();
}

void NavigationPaneHelper::scheduleRegistryUpdate()
{
    // A running timer is not restarted, so a burst of calls ends in one pass, and steady calls
    // cannot put it off for ever.
    if (_updateCloudStorageRegistryTimer.isActive()) {
        return;
    }
    _updateCloudStorageRegistryTimer.start(updateDelay);
}

void NavigationPaneHelper::updateCloudStorageRegistry()
{
    ++_updateCount;
    // Starts as all own entries in the registry and shrinks by those still in use. With the
    // setting off nothing is taken out, so every own entry goes.
    QList<QUuid> leftovers = ownEntries();
    if (_showInExplorerNavigationPane) {
        // The running program's own file supplies the icon.
        const QString iconPath = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
        for (const Folder *folder : _folderMan->map()) {
            const QUuid clsid = folder->navigationPaneClsid();
            if (clsid.isNull()) {
                continue;
            }
            // Claimed before it is written, so the clean-up below spares it. With entries A and B
            // present and folders using B and C, B and C are written and A is removed. An id not
            // yet in the registry is simply not in the list.
            leftovers.removeOne(clsid);
            const QString clsidText = clsid.toString(QUuid::WithBraces);
            const QString title = folder->sidebarDisplayName();
            const QString targetPath = QDir::toNativeSeparators(folder->cleanPath());
            qCDebug(lcNavPane) << "Folder" << folder->cleanPath() << "will use shortcutname" << title;
            qCDebug(lcNavPane) << "Explorer Cloud storage provider: saving path" << targetPath << "to CLSID" << clsidText;
            writeEntry(clsidText, title, iconPath, targetPath);
        }
    }
    for (const QUuid &clsid : std::as_const(leftovers)) {
        const QString clsidText = clsid.toString(QUuid::WithBraces);
        qCInfo(lcNavPane) << "Explorer Cloud storage provider: now unused, removing own CLSID" << clsidText;
        removeEntry(clsidText);
    }
}

}
