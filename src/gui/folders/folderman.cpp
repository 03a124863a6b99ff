/*
 * Holds the sync folders in _folderMap, keyed by alias, and decides when each may run. Folders
 * come from the settings file, from older .cfg files or from addFolder, and these ways meet in
 * addFolderInternal; unloadFolder undoes its work on removal. Timers, push messages, account
 * changes and user requests put folders into _scheduledFolders. From there startScheduledSyncSoon
 * picks one and arms a timer, slotStartScheduledFolderSync starts it, and the end of the run arms
 * the next. _currentSyncFolder marks the run in progress. ETag checks form a second chain that
 * starts one job after another.
 */
#include "gui/folders/folderman.h"
#include "gui/folders/folderschedule.h"
#include "gui/folders/foldershellendpoint.h"
#include "gui/folders/lockwatcher.h"

#include "common/plugin.h"
#include "common/syncjournalfilerecord.h"
#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "gui/folders/navigationpanehelper.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/account/pushnotifications.h"
#include "libsync/config/configfile.h"
#include "libsync/config/filesystem.h"
#include "libsync/config/settingsfilelayout.h"
#include "libsync/config/theme.h"
#include "libsync/engine/syncengine.h"
#include "libsync/engine/syncfilestatustracker.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/ocsjobs.h"
#include "platform/cfapi.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUuid>

#include <utility>
#include <vector>

Q_LOGGING_CATEGORY(lcFolderMan, "brimvale.gui.folder.manager", QtInfoMsg)

namespace FRW {

namespace {
    using namespace std::chrono_literals;

    // The groups backwardMigrationSettingsKeys scans for versions that are too new. setupFolders
    // has its own table of the same groups with flags, so a group added to one must be added to
    // the other, or it would be loaded without the version check.
    const char *const folderGroupNames[] = {SettingsLayout::foldersGroupC, SettingsLayout::multiFoldersGroupC,
        SettingsLayout::foldersWithPlaceholdersGroupC};

    // A file system that keeps case but ignores it when comparing can reach one directory under
    // several spellings, so path prefixes are then compared without case: "/Data/Sync" and
    // "/data/sync" count as the same folder.
    Qt::CaseSensitivity fsCaseRule()
    {
        return Utility::fsCasePreserving() ? Qt::CaseInsensitive : Qt::CaseSensitive;
    }

    // The path of the settings' current group, from "Accounts" down.
    QString groupPath(const QSettings &settings, const QString &child = QString())
    {
        return child.isEmpty() ? settings.group() : settings.group() + QLatin1Char('/') + child;
    }

    // A null result means that no folder can be built for this mode, and addFolderInternal refuses
    // a null Vfs. The warning is left out for Off, but a null is returned for that mode in the
    // same way.
    std::unique_ptr<Vfs> vfsForMode(Vfs::Mode mode)
    {
        auto vfs = createVfsFromPlugin(mode);
        if (!vfs && mode != Vfs::Off) {
            qCWarning(lcFolderMan) << "Could not load plugin for mode" << Vfs::modeToString(mode);
        }
        return vfs;
    }
}

FolderMan *FolderMan::_instance = nullptr;

FolderMan::FolderMan(QObject *parent)
    : AccountFolderWiper(parent)
    , _lockWatcher(std::make_unique<LockWatcher>())
    , _navigationPaneHelper(std::make_unique<NavigationPaneHelper>(this))
{
    if (_instance) {
        qCWarning(lcFolderMan) << "!_instance";
    }
    _instance = this;
    // The delay goes through a member, so the waiting in scheduleFolder can be replaced from
    // outside that method. Passing this as the context object makes Qt drop the call if the
    // manager is destroyed before the time is up.
    _delayedCall = [this](std::chrono::milliseconds delay, std::function<void()> fn) { QTimer::singleShot(delay, this, std::move(fn)); };

    const auto pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcFolderMan) << "setting remote poll timer interval to" << pollInterval.count() << "msec";
    _etagPollTimer.setInterval(pollInterval);
    connect(&_etagPollTimer, &QTimer::timeout, this, &FolderMan::slotEtagPollTimerTimeout);
    _etagPollTimer.start();

    // Single shot, because one timeout starts at most one folder. The next start needs a new call
    // to startScheduledSyncSoon, which comes at the end of a run or when something is queued.
    _startScheduledSyncTimer.setSingleShot(true);
    connect(&_startScheduledSyncTimer, &QTimer::timeout, this, &FolderMan::slotStartScheduledFolderSync);

    _timeScheduler.setInterval(FolderSchedule::scanInterval);
    connect(&_timeScheduler, &QTimer::timeout, this, &FolderMan::slotScheduleFolderByTime);
    _timeScheduler.start();

    connect(AccountManager::instance(), &AccountManager::removeAccountFolders, this, &FolderMan::slotRemoveFoldersForAccount);
    connect(AccountManager::instance(), &AccountManager::accountSyncConnectionRemoved, this, &FolderMan::slotAccountRemoved);
    connect(_lockWatcher.get(), &LockWatcher::fileUnlocked, this, &FolderMan::slotWatchedFileUnlocked);
    // The manager listens to its own signal, so whatever emits folderListChanged also connects the
    // accounts of newly added folders to push notifications.
    connect(this, &FolderMan::folderListChanged, this, &FolderMan::slotSetupPushNotifications);
}

FolderMan::~FolderMan()
{
    // The folders are deleted in the destructor's body, while members such as _shellEndpoint and
    // _lockWatcher still exist. _instance is cleared last, so instance() gives null from then on
    // and callers that can outlive the manager have to check it.
    const auto folders = _folderMap;
    for (Folder *folder : folders) {
        delete folder;
    }
    _folderMap.clear();
    _instance = nullptr;
}

FolderMan *FolderMan::instance()
{
    return _instance;
}

QString FolderMan::escapeAlias(const QString &alias)
{
    return SettingsLayout::escapeFolderAlias(alias);
}

QString FolderMan::unescapeAlias(const QString &alias)
{
    return SettingsLayout::unescapeFolderAlias(alias);
}

// ---- loading ----

int FolderMan::setupFolders()
{
    // Starts from an empty state, so a second call rebuilds the folders instead of adding them
    // twice. With no account group in the settings it turns to the older .cfg files and saves the
    // accounts only if at least one folder came over. Otherwise it walks the accounts already
    // loaded by AccountManager and, for each, the three folder groups. The result is the number of
    // folders now in the map.
    unloadAndDeleteAllFolders();

    auto settings = ConfigFile::settingsWithGroup(QLatin1String(SettingsLayout::accountsGroupC));
    const auto accountIds = settings->childGroups();
    if (accountIds.isEmpty()) {
        const int count = setupFoldersMigration();
        if (count > 0) {
            AccountManager::instance()->save(false);
        }
        return count;
    }

    qCInfo(lcFolderMan) << "Setup folders from settings file";
    QStringList skipKeys;
    // The same list is passed for both purposes, so it ends up with the full paths of whole groups
    // that are too new as well as of single folders. The group check below and the folder check in
    // setupFoldersHelper each look up their own kind of path in it.
    backwardMigrationSettingsKeys(&skipKeys, &skipKeys);

    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &account : accounts) {
        const QString id = account->account()->id();
        // An account known to the manager but without a group in the settings has no folders to
        // load. beginGroup on it would succeed all the same and show an empty group.
        if (!accountIds.contains(id)) {
            continue;
        }
        settings->beginGroup(id);
        // The flags tell setupFoldersHelper which group a definition came from. They are handed on
        // to the folder before it is scheduled, so that later saves can go by them.
        const struct
        {
            const char *name;
            bool backwardsCompatible;
            bool withPlaceholders;
        } groups[] = {{SettingsLayout::foldersGroupC, true, false}, {SettingsLayout::multiFoldersGroupC, false, false},
            {SettingsLayout::foldersWithPlaceholdersGroupC, false, true}};
        for (const auto &group : groups) {
            settings->beginGroup(QLatin1String(group.name));
            if (skipKeys.contains(groupPath(*settings))) {
                qCWarning(lcFolderMan) << "Folder structure" << group.name << "is too new, ignoring";
            } else {
                setupFoldersHelper(*settings, account, skipKeys, group.backwardsCompatible, group.withPlaceholders);
            }
            settings->endGroup();
        }
        settings->endGroup();
    }

    // Sent once after all accounts are loaded, since addFolderInternal does not announce the
    // folders it adds. It comes before saveIfSwitchedToVirtualFiles, so listeners already know the
    // whole list by then.
    emit folderListChanged(_folderMap);

    for (Folder *folder : std::as_const(_folderMap)) {
        folder->saveIfSwitchedToVirtualFiles();
    }
    return static_cast<int>(_folderMap.size());
}

// Expects settings to stand in one folder group of one account and leaves it there. Every way out
// of the loop body after beginGroup needs its own endGroup; without it the next alias would be
// looked up beneath the current one. A definition that cannot become a folder is passed over and
// the loop goes on with the next.
void FolderMan::setupFoldersHelper(QSettings &settings, AccountStatePtr account, const QStringList &ignoreKeys, bool backwardsCompatible,
    bool foldersWithPlaceholders)
{
    const auto aliases = settings.childGroups();
    for (const QString &folderAlias : aliases) {
        if (ignoreKeys.contains(groupPath(settings, folderAlias))) {
            qCInfo(lcFolderMan) << "Folder" << folderAlias << "is too new, ignoring";
            // The alias is remembered so that addFolderInternal does not give it to another
            // folder, whose saved settings could then land in the group of the definition that is
            // being left alone.
            _skippedFolderAliases.insert(folderAlias);
            continue;
        }
        settings.beginGroup(folderAlias);
        FolderDefinition folderDefinition;
        FolderDefinition::load(settings, folderAlias, &folderDefinition);
        // The name is built from the local path, the target path and the account, so it can be
        // computed only after load has filled in and normalised both paths. It serves as the
        // fallback for an empty journalPath and as the goal of both renames below.
        const QString defaultJournalPath = folderDefinition.defaultJournalPath(account->account());
        if (folderDefinition.journalPath.isEmpty()) {
            folderDefinition.journalPath = defaultJournalPath;
        }

        // An old client kept the journal outside the local folder: it moves in.
        if (!folderDefinition.journalPath.startsWith(QLatin1Char('.'))) {
            // A stored path that does not begin with a dot, such as an absolute
            // "/home/a/data/x.db", is taken for a journal outside the folder. It is kept here
            // because journalPath is overwritten with the new name before the files are moved.
            const QString oldJournal = folderDefinition.journalPath;
            const QString oldShm = oldJournal + QLatin1String("-shm");
            const QString oldWal = oldJournal + QLatin1String("-wal");
            folderDefinition.journalPath = defaultJournalPath;
            unregisterFolderPath(folderAlias);
            const QString target = folderDefinition.localPath + QLatin1Char('/') + defaultJournalPath;
            bool moved = true;
            // SQLite keeps "-shm" and "-wal" files next to a database, and the "-wal" file can
            // hold changes not yet written to the main file. All three therefore move under the
            // same new base name.
            const std::pair<QString, QString> moves[] = {{oldJournal, target}, {oldShm, target + QLatin1String("-shm")},
                {oldWal, target + QLatin1String("-wal")}};
            for (const auto &[from, to] : moves) {
                // A file that does not exist counts as moved, since the side files are often
                // absent. QFile::rename does not overwrite, so a file already at the new place
                // makes the move fail. A failure does not stop the remaining moves.
                if (QFile::exists(from) && !QFile::rename(from, to)) {
                    moved = false;
                }
            }
            if (moved) {
                qCInfo(lcFolderMan) << "Successfully migrated syncjournal database.";
            } else {
                qCWarning(lcFolderMan) << "Wasn't able to move 3.0 syncjournal database files to new location. One-time loss off sync settings possible.";
            }
            // The folder is added even when a move failed, and it then works with the new journal
            // path. Saving stores that path at once; it begins with a dot if the default name
            // does, and the next start then takes the normal way below.
            if (auto vfs = vfsForMode(folderDefinition.virtualFilesMode)) {
                if (Folder *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs))) {
                    folder->saveToSettings();
                }
            }
            settings.endGroup();
            continue;
        }

        // Covers a stored name with the older "._sync_" prefix. If that file still exists it stays
        // in use; if it is gone, the folder takes the default ".sync_" name instead of creating a
        // new database under the old one.
        if (folderDefinition.journalPath.startsWith(QLatin1String("._sync_")) && defaultJournalPath.startsWith(QLatin1String(".sync_"))
            && !QFile::exists(folderDefinition.absoluteJournalPath())) {
            folderDefinition.journalPath = defaultJournalPath;
        }
        if (backwardsCompatible) {
            SyncJournalDb::maybeMigrateDb(folderDefinition.localPath, folderDefinition.absoluteJournalPath());
        }

        // Only a definition that never stored a mode moves on to virtual files,
        // once: a folder the user keeps (or switched back) "off" stays so.
        const Vfs::Mode best = bestAvailableVfsMode();
        const bool switchToVfs = folderDefinition.virtualFilesMode == Vfs::Off && !folderDefinition.virtualFilesModeStored
            && best != Vfs::Off && Theme::instance()->showVirtualFilesOption();
        // The mode has to change before vfsForMode is called, so that the plug-in fits the mode
        // the folder is created with. The folder itself is told about the switch further down,
        // once it exists.
        if (switchToVfs) {
            folderDefinition.virtualFilesMode = best;
        }

        auto vfs = vfsForMode(folderDefinition.virtualFilesMode);
        if (!vfs) {
            // The folder cannot start without its virtual files: it waits,
            // its settings kept, until the plug-in loads again.
            settings.endGroup();
            continue;
        }
        if (Folder *folder = addFolderInternal(folderDefinition, account.data(), std::move(vfs))) {
            if (switchToVfs) {
                folder->switchToVirtualFiles();
            }
            // Read from the folder's own group, so endGroup has to stay below this line. A missing
            // version counts as 1. FolderDefinition::save writes 2 or 3, so once the definition
            // has been saved this step no longer applies.
            if (settings.value(QStringLiteral("version"), 1).toInt() == 1 && settings.value(QStringLiteral("usePlaceholders"), false).toBool()) {
                qCInfo(lcFolderMan) << "Migrate: From usePlaceholders to PinState::OnlineOnly";
                folder->setRootPinState(PinState::OnlineOnly);
            }
            if (backwardsCompatible) {
                folder->setSaveBackwardsCompatible(true);
            }
            if (foldersWithPlaceholders) {
                folder->setSaveInFoldersWithPlaceholders();
            }
            // At start the account may not be connected yet. scheduleFolder then declines a folder
            // that cannot sync, and slotAccountStateChanged queues it when the connection is
            // there.
            scheduleFolder(folder);
            emit folderSyncStateChange(folder);
        }
        settings.endGroup();
    }
}

// Collects settings paths and changes nothing in the file. A group whose own version is above 1
// goes into deleteKeys as a whole and its folders are not examined. In other groups, each folder
// with a version above maxSettingsVersion goes into ignoreKeys. A missing version reads as 1, so
// old settings pass both checks.
void FolderMan::backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys)
{
    auto settings = ConfigFile::settingsWithGroup(QLatin1String(SettingsLayout::accountsGroupC));
    const auto accountIds = settings->childGroups();
    for (const QString &accountId : accountIds) {
        settings->beginGroup(accountId);
        for (const char *name : folderGroupNames) {
            settings->beginGroup(QLatin1String(name));
            const int groupVersion = settings->value(QStringLiteral("version"), 1).toInt();
            qCInfo(lcFolderMan) << "FolderDefinition::maxSettingsVersion:" << FolderDefinition::maxSettingsVersion;
            if (groupVersion > 1) {
                qCInfo(lcFolderMan) << "Ignoring group:" << name << "version:" << groupVersion;
                deleteKeys->append(settings->group());
            } else {
                const auto folders = settings->childGroups();
                for (const QString &folderAlias : folders) {
                    settings->beginGroup(folderAlias);
                    const int folderVersion = settings->value(QStringLiteral("version"), 1).toInt();
                    if (folderVersion > FolderDefinition::maxSettingsVersion) {
                        qCInfo(lcFolderMan) << "Ignoring folder:" << folderAlias << "version:" << folderVersion;
                        ignoreKeys->append(settings->group());
                    }
                    settings->endGroup();
                }
            }
            settings->endGroup();
        }
        settings->endGroup();
    }
}

// Tries every .cfg file against every account. That is harmless for pairs that do not belong
// together, because setupLegacyFolder enters the group of the account's id and finds no folders
// there. _configPath is stored first, since setupLegacyFolder falls back to it for a file it
// cannot find.
int FolderMan::setupFoldersMigration()
{
    ConfigFile cfg;
    _configPath = cfg.configPath();
    QString dirPath = _configPath;
    const QString legacy = cfg.discoveredLegacyConfigPath();
    if (!legacy.isEmpty()) {
        qCInfo(lcFolderMan) << "Starting folder migration from legacy path:" << legacy;
        dirPath = legacy;
    }
    qCInfo(lcFolderMan) << "Setup folders from" << dirPath;
    const QDir dir(dirPath);
    const auto files = dir.entryList({QStringLiteral("*.cfg")}, QDir::Files | QDir::Hidden, QDir::Name | QDir::IgnoreCase);
    const auto accounts = AccountManager::instance()->accounts();
    for (const QString &file : files) {
        for (const AccountStatePtr &account : accounts) {
            setupLegacyFolder(dir.filePath(file), account.data());
        }
    }
    emit folderListChanged(_folderMap);
    return static_cast<int>(_folderMap.size());
}

// Opens one older settings file and imports the given account's folders from two groups, the one
// with placeholders first. If both hold the same alias, the folder from the second group gets a
// new number in addFolderInternal. A file that is unreadable or has no groups is logged and
// skipped.
void FolderMan::setupLegacyFolder(const QString &fileName, AccountState *accountState)
{
    qCInfo(lcFolderMan) << "  ` -> setting up:" << fileName;
    QString path = fileName;
    if (!QFileInfo::exists(path)) {
        path = QDir(_configPath).filePath(escapeAlias(fileName));
    }
    if (!QFileInfo(path).isReadable()) {
        qCWarning(lcFolderMan) << "Cannot read folder definition for alias " << path;
        return;
    }
    QSettings settings(path, QSettings::IniFormat);
    qCInfo(lcFolderMan) << "    -> file path: " << settings.fileName();
    if (settings.childGroups().isEmpty()) {
        qCWarning(lcFolderMan) << "empty file:" << path;
        return;
    }
    if (!accountState) {
        qCCritical(lcFolderMan) << "can't create folder without an account";
        return;
    }
    const QString id = accountState->account()->id();
    settings.beginGroup(QLatin1String(SettingsLayout::accountsGroupC));
    settings.beginGroup(id);
    qCDebug(lcFolderMan) << "try to migrate accountId:" << id;
    settings.beginGroup(QLatin1String(SettingsLayout::foldersWithPlaceholdersGroupC));
    // importLegacyGroup works in whatever group is open and returns with the same group open, so
    // the beginGroup and endGroup calls around the two imports stay in balance.
    importLegacyGroup(settings, QLatin1String(SettingsLayout::foldersWithPlaceholdersGroupC), accountState);
    _navigationPaneHelper->scheduleRegistryUpdate();
    settings.endGroup();
    settings.beginGroup(QLatin1String(SettingsLayout::foldersGroupC));
    importLegacyGroup(settings, QLatin1String(SettingsLayout::foldersGroupC), accountState);
    settings.endGroup();
    settings.endGroup();
    settings.endGroup();
}

void FolderMan::importLegacyGroup(QSettings &settings, const QString &groupName, AccountState *accountState)
{
    const auto aliases = settings.childGroups();
    if (aliases.isEmpty()) {
        qCDebug(lcFolderMan) << "There are no" << groupName << "to migrate from account" << accountState->account()->id();
        return;
    }
    for (const QString &folderAlias : aliases) {
        settings.beginGroup(folderAlias);
        qCDebug(lcFolderMan) << "try to migrate" << groupName << "alias:" << folderAlias;
        const QString localPath = settings.value(QStringLiteral("localPath")).toString();
        const QString targetPath = settings.value(QStringLiteral("targetPath")).toString();
        const QString journalPath = settings.value(QStringLiteral("journalPath")).toString();
        const bool paused = settings.value(QStringLiteral("paused"), false).toBool();
        const bool ignoreHidden = settings.value(QStringLiteral("ignoreHiddenFiles"), false).toBool();
        const QString modeText = settings.value(QStringLiteral("virtualFilesMode"), QStringLiteral("false")).toString();
        // All three paths are required here. An empty journalPath is not replaced by a default,
        // unlike in setupFoldersHelper, and the entry is left where it is in the older file.
        if (localPath.isEmpty() || targetPath.isEmpty() || journalPath.isEmpty()) {
            qCDebug(lcFolderMan) << (localPath.isEmpty() ? "localPath is empty" : targetPath.isEmpty() ? "targetPath is empty" : "journalPath is empty");
            settings.endGroup();
            continue;
        }
        qCDebug(lcFolderMan) << groupName << "located at" << localPath;
        FolderDefinition definition;
        definition.alias = folderAlias;
        definition.localPath = FolderDefinition::prepareLocalPath(localPath);
        definition.journalPath = journalPath;
        definition.targetPath = FolderDefinition::prepareTargetPath(targetPath);
        definition.paused = paused;
        definition.ignoreHiddenFiles = ignoreHidden;
        definition.virtualFilesModeStored = true;
        // An unknown text leaves the mode at Vfs::Off, the default of the struct, and the folder
        // is still imported.
        if (const auto mode = Vfs::modeFromString(modeText)) {
            definition.virtualFilesMode = *mode;
        } else {
            qCWarning(lcFolderMan) << "Unknown virtualFilesMode:" << modeText << "assuming 'off'";
        }
        auto vfs = vfsForMode(definition.virtualFilesMode);
        Folder *folder = vfs ? addFolderInternal(definition, accountState, std::move(vfs)) : nullptr;
        if (folder) {
            bool ok = false;
            // Excluded paths can be stored in two places, in the journal and under "blackList" in
            // the older settings. Both lists are joined, so that choices from either one survive
            // the move. If reading the journal fails, the settings entry is still carried over.
            QStringList blackList = folder->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok);
            if (!ok) {
                qCInfo(lcFolderMan) << "There was a problem retrieving the database selective sync for " << folder;
            }
            blackList += settings.value(QStringLiteral("blackList")).toStringList();
            if (!blackList.isEmpty()) {
                qCInfo(lcFolderMan) << "Legacy selective sync list found:" << blackList;
                for (const QString &entry : std::as_const(blackList)) {
                    folder->migrateLeadingSlashBlacklistPath(entry);
                }
                // Removed only after every entry was passed to the folder. The sync() call further
                // down writes the removal to the older file, so the list is not applied again from
                // there.
                settings.remove(QStringLiteral("blackList"));
            }
            folder->saveToSettings();
            qCInfo(lcFolderMan) << "Migrated!" << folder->path();
            settings.sync();
            scheduleFolder(folder);
            emit folderSyncStateChange(folder);
            Utility::migrateFavLink(folder->cleanPath());
        }
        settings.endGroup();
    }
}

// Repeats until the file is gone or nobody asks for another try. The answer comes back through the
// pointer and is read right after emit, so a receiver must be connected directly and decide before
// it returns. With no receiver, retry stays false and the first failure ends the loop.
bool FolderMan::ensureJournalGone(const QString &journalDbFile)
{
    while (QFile::exists(journalDbFile) && !QFile::remove(journalDbFile)) {
        qCWarning(lcFolderMan) << "Could not remove old db file at" << journalDbFile;
        bool retry = false;
        emit journalRemovalFailed(journalDbFile, &retry);
        if (!retry) {
            return false;
        }
    }
    return true;
}

// One journal is the folder's own, so the limit is two: with 0 or 1 files the result is a success,
// and from 2 on it carries a text for the user.
Result<void, QString> FolderMan::unsupportedConfiguration(const QString &path)
{
    if (countSyncJournalFiles(path) < 2) {
        return {};
    }
    return tr("The folder %1 is linked to multiple accounts.\n"
              "This setup can cause data loss and it is no longer supported.\n"
              "To resolve this issue: please remove %1 from one of the accounts and create a new sync folder.\n"
              "For advanced users: this issue might be related to multiple sync database files found in one folder. "
              "Please check %1 for outdated and unused .sync_*.db files and remove them.")
        .arg(path);
}

int FolderMan::countSyncJournalFiles(const QString &path)
{
    const QDir dir(path);
    // Names that start with a dot are hidden on Unix, so QDir::Hidden is needed to see them. The
    // patterns end in ".db", which leaves out the "-wal" and "-shm" side files. A directory that
    // does not exist gives 0.
    return static_cast<int>(dir.entryList({QStringLiteral(".sync_*.db"), QStringLiteral("._sync_*.db")}, QDir::Files | QDir::Hidden).size());
}

// ---- adding ----

Folder *FolderMan::addFolder(AccountState *accountState, const FolderDefinition &folderDefinition)
{
    // Works on a copy and replaces whatever journalPath the caller gave. A journal left at that
    // path would describe an earlier sync, so it has to be gone before the folder is created; if
    // it cannot be removed, nothing is added and the result is null. Unlike importLegacyGroup,
    // this method does not call scheduleFolder, so the first run is up to the caller or a later
    // trigger.
    FolderDefinition definition = folderDefinition;
    definition.journalPath = definition.defaultJournalPath(accountState->account());
    definition.virtualFilesModeStored = true;
    if (!ensureJournalGone(definition.absoluteJournalPath())) {
        return nullptr;
    }
    auto vfs = createVfsFromPlugin(definition.virtualFilesMode);
    if (!vfs) {
        qCWarning(lcFolderMan) << "Could not load plugin for mode" << Vfs::modeToString(definition.virtualFilesMode);
        return nullptr;
    }
    Folder *folder = addFolderInternal(definition, accountState, std::move(vfs));
    if (!folder) {
        return nullptr;
    }
    // Two folders may share one local directory, for instance for different accounts. The new
    // folder is then not marked as backwards compatible. The flag is set before saveToSettings, so
    // the first save already goes by it.
    bool onlyOne = true;
    for (const Folder *other : std::as_const(_folderMap)) {
        if (other != folder && other->cleanPath() == folder->cleanPath()) {
            onlyOne = false;
        }
    }
    folder->setSaveBackwardsCompatible(onlyOne);
    folder->saveToSettings();
    emit folderSyncStateChange(folder);
    emit folderListChanged(_folderMap);
    _navigationPaneHelper->scheduleRegistryUpdate();
    return folder;
}

// The common last step of all ways to add a folder. It takes over the Vfs and passes it on to the
// new Folder; without a Vfs or an account it returns null and creates nothing. It does not emit
// folderListChanged, so the callers do that when their own work is finished, and it may change the
// alias it was given.
Folder *FolderMan::addFolderInternal(FolderDefinition definition, AccountState *accountState, std::unique_ptr<Vfs> vfs)
{
    if (!vfs || !accountState) {
        return nullptr;
    }
    const QString originalAlias = definition.alias;
    int count = 0;
    // Tries numbers until one is free among both loaded and skipped folders. toInt gives 0 for an
    // empty or non-numeric alias, so the search then begins at "1". If "3" is taken, "4" is tried
    // next, then "5".
    while (definition.alias.isEmpty() || _folderMap.contains(definition.alias) || _skippedFolderAliases.contains(definition.alias)) {
        definition.alias = QString::number(originalAlias.toInt() + (++count));
    }

    if (vfs->mode() == Vfs::WindowsCfApi) {
        // A start after a crash finds the folder as the crash left it, not as missing.
        platform::clearDeadSyncRootMount(QDir::toNativeSeparators(definition.localPath).toStdU16String().c_str());
    }
    auto *folder = new Folder(definition, AccountStatePtr(accountState), std::move(vfs), this);
    // The id is created and saved at once, so that the folder keeps the same one after a restart.
    // Folders that already carry an id from the settings keep theirs.
    if (_navigationPaneHelper->showInExplorerNavigationPane() && folder->navigationPaneClsid().isNull()) {
        folder->setNavigationPaneClsid(QUuid::createUuid());
        folder->saveToSettings();
    }
    qCInfo(lcFolderMan) << "Adding folder to Folder Map " << folder << folder->alias();
    // Goes into the map before registerFolderWithShell below, which hands over just the alias.
    // Code that looks the folder up by that alias therefore finds it.
    _folderMap.insert(folder->alias(), folder);
    if (folder->syncPaused()) {
        _disabledFolders.insert(folder);
    }

    // Each of these connections has its counterpart in unloadFolder. One added here must be added
    // there too, or a folder that is being removed while its run ends would still call into the
    // manager.
    connect(folder, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    connect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    connect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    connect(folder, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    connect(folder, &Folder::canSyncChanged, this, &FolderMan::slotFolderCanSyncChanged);
    connectStatusToShell(folder, true);
    SyncFileStatusTracker *tracker = folder->syncEngine().syncFileStatusTracker();
    connect(folder, &Folder::watchedFileChangedExternally, tracker, &SyncFileStatusTracker::slotPathTouched);

    folder->installFolderWatcher();
    registerFolderWithShell(folder);
    return folder;
}

// Does nothing unless the directory exists and the folder can sync. It is called again before a
// scheduled run starts, so a folder whose directory turned up later still gets registered.
void FolderMan::registerFolderWithShell(Folder *folder)
{
    if (_shellEndpoint && folder && QFileInfo(folder->path()).isDir() && folder->canSync()) {
        _shellEndpoint->slotRegisterPath(folder->alias());
    }
}

void FolderMan::connectStatusToShell(Folder *folder, bool connected)
{
    if (!_shellEndpoint) {
        return;
    }
    SyncFileStatusTracker *tracker = folder->syncEngine().syncFileStatusTracker();
    if (connected) {
        connect(tracker, &SyncFileStatusTracker::fileStatusChanged, _shellEndpoint.get(), &FolderShellEndpoint::broadcastStatusPushMessage);
    } else {
        disconnect(tracker, &SyncFileStatusTracker::fileStatusChanged, _shellEndpoint.get(), &FolderShellEndpoint::broadcastStatusPushMessage);
    }
}

void FolderMan::setShellEndpoint(std::unique_ptr<FolderShellEndpoint> endpoint)
{
    // The order matters, because connectStatusToShell works on whatever endpoint is current. The
    // trackers are first disconnected from the old one, which is destroyed by the assignment, and
    // then connected to the new one. Passing null switches the shell off, as the second loop then
    // has no effect.
    for (Folder *folder : std::as_const(_folderMap)) {
        connectStatusToShell(folder, false);
    }
    _shellEndpoint = std::move(endpoint);
    for (Folder *folder : std::as_const(_folderMap)) {
        connectStatusToShell(folder, true);
        registerFolderWithShell(folder);
    }
}

// ---- path checks ----

QString FolderMan::canonicalPath(const QString &path)
{
    // canonicalFilePath gives an empty string for a path that does not exist, so the nearest
    // existing parent is resolved and the rest is put back on. If "/home/a" is a link to
    // "/data/a", then "/home/a/new/sub" becomes "/data/a/new/sub". The recursion ends when the
    // parent is the path itself.
    const QFileInfo info(path);
    if (info.exists()) {
        return info.canonicalFilePath();
    }
    const QString parent = info.path();
    if (parent == path || QDir::cleanPath(parent) == QDir::cleanPath(path)) {
        return path;
    }
    return canonicalPath(parent) + QLatin1Char('/') + info.fileName();
}

// An empty result means that the path can be used. For a path that does not exist yet, the check
// climbs to its parent: "/data/new/sub" leads to "/data/new" and then "/data", until an existing
// entry decides. Journals are looked for at each step before anything else. A message names the
// level where the climb stopped, which may not be the path the user typed.
QString FolderMan::checkPathValidityRecursive(const QString &path) const
{
    if (path.isEmpty()) {
        return tr("Please choose a different location. The selected folder isn't valid.");
    }
    const QString shown = QDir::toNativeSeparators(path);
    if (countSyncJournalFiles(path) > 0) {
        return tr("Please choose a different location. %1 is already being used as a sync folder.").arg(shown);
    }
    if (!FileSystem::fileExists(path)) {
        const QString parent = QFileInfo(path).path();
        if (parent == path || QDir::cleanPath(parent) == QDir::cleanPath(path)) {
            return tr("Please choose a different location. The path %1 doesn't exist.").arg(shown);
        }
        return checkPathValidityRecursive(parent);
    }
    if (!FileSystem::isDir(path)) {
        return tr("Please choose a different location. The path %1 isn't a folder.").arg(shown);
    }
    // Permission flags alone can say no where writing does work, so a trial with a real file gets
    // the last word before the path is turned down.
    if (!FileSystem::isWritable(path) && !Utility::canCreateFileInPath(path)) {
        //: folder location
        return tr("Please choose a different location. You don't have enough permissions to write to %1.").arg(shown);
    }
    return QString();
}

// Returns a verdict with its text, and PathIsValid comes with an empty text;
// findGoodPathForNewSyncFolder relies on this and tests just the text. The general checks on the
// path come first, then the comparison with each configured folder, where the first conflict ends
// the search.
QPair<FolderMan::PathValidityResult, QString> FolderMan::checkPathValidityForNewFolder(const QString &path, const QUrl &serverUrl) const
{
    const QString recursive = checkPathValidityRecursive(path);
    if (!recursive.isEmpty()) {
        qCDebug(lcFolderMan) << path << recursive;
        return {PathUnusable, recursive};
    }
    const Qt::CaseSensitivity cs = fsCaseRule();
    const QString shown = QDir::toNativeSeparators(path);
    // Links are resolved so that two routes to one directory compare equal. The slash at the end
    // keeps siblings apart: "/data/sync2/" does not start with "/data/sync/", while "/data/sync2"
    // would start with "/data/sync".
    const QString userDir = QDir::cleanPath(canonicalPath(path)) + QLatin1Char('/');
    for (const Folder *folder : _folderMap) {
        const QString folderDir = QDir::cleanPath(canonicalPath(folder->path())) + QLatin1Char('/');
        const bool differ = QString::compare(folderDir, userDir, cs) != 0;
        if (differ && folderDir.startsWith(userDir, cs)) {
            return {PathContainsSyncFolder, tr("Please choose a different location. %1 is already being used as a sync folder.").arg(shown)};
        }
        if (differ && userDir.startsWith(folderDir, cs)) {
            return {PathInsideSyncFolder,
                tr("Please choose a different location. %1 is already contained in a folder used as a sync folder.").arg(shown)};
        }
        // The same directory is a conflict only for the same account. The user name is put into
        // the folder's URL before the comparison, so two users on one server differ, and serverUrl
        // must carry its user name to match. Without a valid serverUrl this test is skipped.
        if (!differ && serverUrl.isValid()) {
            QUrl folderUrl = folder->accountState()->account()->url();
            if (auto *creds = folder->accountState()->account()->credentials()) {
                folderUrl.setUserName(creds->user());
            }
            if (folderUrl == serverUrl) {
                //: folder location, server url
                return {PathAlreadySyncedForAccount,
                    tr("Please choose a different location. %1 is already being used as a sync folder for %2.").arg(shown, serverUrl.toString())};
            }
        }
    }
    return {PathIsValid, QString()};
}

QString FolderMan::findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, NewFolderPathMode mode)
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        return basePath;
    }
    // If the parent directory already lies in a sync folder, a number at the end of the name would
    // not lead out of it, so the search is not started.
    if (folderMan->folderForPath(canonicalPath(QFileInfo(basePath).path()))) {
        return basePath;
    }
    constexpr int maxAttempts = 100;
    // For "Sync" the candidates are "Sync", "Sync2", "Sync3" and so on up to "Sync100". When none
    // fits, basePath is returned unchanged, so the result is a suggestion the caller still has to
    // check.
    for (int attempt = 1; attempt <= maxAttempts; ++attempt) {
        const QString candidate = attempt == 1 ? basePath : basePath + QString::number(attempt);
        const bool isGood = folderMan->checkPathValidityForNewFolder(candidate, serverUrl).second.isEmpty()
            && (mode == PathMayExist || !FileSystem::fileExists(candidate));
        if (isGood) {
            return candidate;
        }
    }
    return basePath;
}

// ---- finding ----

Folder *FolderMan::folderForPath(const QString &path) const
{
    // Both sides end in a slash, so the folder's root matches itself while "/data/sync2" does not
    // match "/data/sync". Links are not resolved here; a caller that needs this passes the path
    // through canonicalPath first.
    const QString absolutePath = QDir::cleanPath(path) + QLatin1Char('/');
    for (Folder *folder : _folderMap) {
        if (absolutePath.startsWith(folder->cleanPath() + QLatin1Char('/'), fsCaseRule())) {
            return folder;
        }
    }
    return nullptr;
}

// Maps a server path to the local files that stand for it, at most one per folder. A null account
// searches all folders. With the remote path "/Photos/", the server path "/Photos/a.jpg" loses its
// first 8 characters and "a.jpg" is looked up below the local root. A leading slash in relPath is
// optional.
QStringList FolderMan::findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const
{
    QStringList re;
    const QString serverPath = relPath.startsWith(QLatin1Char('/')) ? relPath : QLatin1Char('/') + relPath;
    for (const Folder *folder : _folderMap) {
        if (account && folder->accountState()->account() != account) {
            continue;
        }
        const QString remote = folder->remotePathTrailingSlash();
        if (!serverPath.startsWith(remote)) {
            continue;
        }
        const QString root = folder->cleanPath() + QLatin1Char('/');
        const QString candidate = QDir::cleanPath(root + serverPath.mid(remote.size()));
        // A server path with ".." or a link may point out of the folder: only
        // files that stay inside count.
        if (!QString(candidate + QLatin1Char('/')).startsWith(root) || !FileSystem::fileExists(candidate)) {
            continue;
        }
        const QString canonical = QFileInfo(candidate).canonicalFilePath();
        if (!QString(canonical + QLatin1Char('/')).startsWith(root)) {
            continue;
        }
        re.append(candidate);
    }
    return re;
}

bool FolderMan::hasSyncableFolder() const
{
    return std::any_of(_folderMap.cbegin(), _folderMap.cend(), [](const Folder *f) { return f->canSync(); });
}

// The first folder answers for all of them, because setIgnoreHiddenFiles writes one value to every
// folder. With no folders the answer is false.
bool FolderMan::ignoreHiddenFiles() const
{
    return !_folderMap.isEmpty() && _folderMap.first()->ignoreHiddenFiles();
}

void FolderMan::setIgnoreHiddenFiles(bool ignore)
{
    for (Folder *folder : std::as_const(_folderMap)) {
        folder->setIgnoreHiddenFiles(ignore);
        folder->saveToSettings();
    }
}

void FolderMan::setSelectiveSyncStateForPath(const QString &path, int choice)
{
    Folder *folder = folderForPath(path);
    if (!folder) {
        return;
    }
    // The extra 1 skips the separator. For the root "/home/a/sync", which has 12 characters,
    // "/home/a/sync/Photos/x" is cut at 13 and gives "Photos/x". A choice of 1 excludes the path,
    // and any other value includes it again.
    const QString relative = QDir::cleanPath(path).mid(folder->cleanPath().size() + 1);
    if (choice == 1) {
        folder->blacklistPath(relative);
    } else {
        folder->whitelistPath(relative);
    }
}

void FolderMan::excludePathFromSync(const QString &path)
{
    setSelectiveSyncStateForPath(path, 1);
}

// ---- removing ----

void FolderMan::whenRunEnded(Folder *folder, std::function<void()> fn)
{
    // With no run in progress fn is called before this method returns, and it may delete the
    // folder, so callers must not touch the folder afterwards. Otherwise fn waits for the next
    // syncFinished. The single-shot connection keeps it from being called a second time.
    if (!folder->isSyncRunning()) {
        fn();
        return;
    }
    connect(folder, &Folder::syncFinished, this, [fn = std::move(fn)] { fn(); }, Qt::SingleShotConnection);
}

// Detaches the folder first and leaves the journal and the object itself to whenRunEnded. For an
// idle folder all of this is done on return; for a running one the object lives on until its run
// has ended, already out of the map and the settings.
void FolderMan::removeFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "Can not remove null folder";
        return;
    }
    Utility::removeFavLink(folder->path());
    const bool wasRunning = detachFolder(folder);

    // The journal goes only once the terminated run has let go of it.
    QPointer<Folder> guarded(folder);
    whenRunEnded(folder, [this, guarded, wasRunning] {
        if (!guarded) {
            return;
        }
        guarded->wipeForRemoval();
        // After a run this code is called from the folder's own syncFinished signal, so the object
        // may not be deleted on the spot and deleteLater is used. unloadFolder has cut the link to
        // slotFolderSyncFinished, so the work of that slot, freeing _currentSyncFolder and
        // starting the next folder, is done here.
        if (wasRunning) {
            if (_currentSyncFolder == guarded) {
                _currentSyncFolder = nullptr;
            }
            guarded->deleteLater();
            if (!isAnySyncRunning()) {
                startScheduledSyncSoon();
            }
        } else {
            delete guarded.data();
        }
    });
    emit folderListChanged(_folderMap);
}

// Takes the folder out of the queue, the settings and the map but does not delete it; that falls
// to the caller, through whenRunEnded. The result tells whether a run was in progress before it
// was terminated. It is read first, because slotTerminateSync may change what isSyncRunning says.
bool FolderMan::detachFolder(Folder *folder)
{
    qCInfo(lcFolderMan) << "Removing " << folder->alias();
    const bool wasRunning = folder->isSyncRunning();
    if (wasRunning) {
        folder->slotTerminateSync();
    }
    if (_scheduledFolders.removeAll(folder) > 0) {
        emit scheduleQueueChanged();
    }
    if (folder == _syncNowFolder) {
        _syncNowFolder = nullptr;
    }
    folder->setSyncPaused(true);
    folder->removeFromSettings();
    unloadFolder(folder);
    // Has to come after setSyncPaused. The link to slotFolderSyncPaused still stands during that
    // call, and a pause signal would put the folder into _disabledFolders, where a stale pointer
    // would stay behind.
    _disabledFolders.remove(folder);
    // A terminated run stays the current one until it has ended: no other
    // run starts beside it.
    if (_currentSyncFolder == folder && !wasRunning) {
        _currentSyncFolder = nullptr;
    }
    _navigationPaneHelper->scheduleRegistryUpdate();
    return wasRunning;
}

// Reverses what addFolderInternal set up, without deleting the object or touching its settings.
// From here on the map no longer shows the folder, so isAnySyncRunning sees a run that is still
// ending only through _currentSyncFolder.
void FolderMan::unloadFolder(Folder *folder)
{
    if (!folder) {
        return;
    }
    unregisterFolderPath(folder->alias());
    _folderMap.remove(folder->alias());
    disconnect(folder, &Folder::syncStarted, this, &FolderMan::slotFolderSyncStarted);
    disconnect(folder, &Folder::syncFinished, this, &FolderMan::slotFolderSyncFinished);
    disconnect(folder, &Folder::syncStateChange, this, &FolderMan::slotForwardFolderSyncStateChange);
    disconnect(folder, &Folder::syncPausedChanged, this, &FolderMan::slotFolderSyncPaused);
    disconnect(folder, &Folder::canSyncChanged, this, &FolderMan::slotFolderCanSyncChanged);
    connectStatusToShell(folder, false);
    SyncFileStatusTracker *tracker = folder->syncEngine().syncFileStatusTracker();
    disconnect(folder, &Folder::watchedFileChangedExternally, tracker, &SyncFileStatusTracker::slotPathTouched);
}

int FolderMan::unloadAndDeleteAllFolders()
{
    int count = 0;
    // The loop walks a copy, because unloadFolder removes entries from _folderMap. The queue and
    // the other pointers to folders are reset afterwards, as the objects behind them are gone. The
    // settings are left alone, so the folders can be loaded again.
    const auto folders = _folderMap;
    for (Folder *folder : folders) {
        unloadFolder(folder);
        _disabledFolders.remove(folder);
        delete folder;
        ++count;
    }
    if (!_folderMap.isEmpty()) {
        qCWarning(lcFolderMan) << "_folderMap.isEmpty()";
    }
    _currentSyncFolder = nullptr;
    _scheduledFolders.clear();
    _syncNowFolder = nullptr;
    emit folderListChanged(_folderMap);
    emit scheduleQueueChanged();
    return count;
}

// Builds a separate list, so callers can remove folders from the map while they go through it.
QList<Folder *> FolderMan::foldersOfAccount(const AccountState *accountState) const
{
    QList<Folder *> folders;
    for (Folder *folder : _folderMap) {
        if (folder->accountState() == accountState) {
            folders.append(folder);
        }
    }
    return folders;
}

void FolderMan::slotAccountRemoved(AccountState *accountState)
{
    const auto folders = foldersOfAccount(accountState);
    for (Folder *folder : folders) {
        removeFolder(folder);
    }
}

void FolderMan::slotRemoveFoldersForAccount(AccountState *accountState)
{
    slotAccountRemoved(accountState);
    // removeFolder announces every folder it removes, but an account without folders would cause
    // no signal at all. This one makes sure that listeners hear of the change in that case as
    // well.
    emit folderListChanged(_folderMap);
}

void FolderMan::slotWatchedFileUnlocked(const QString &path)
{
    // The end of the way that starts in slotSyncOnceFileUnlocks: the lock watcher reports the file
    // as unlocked and the folder is told that the path changed, with the lock as the reason. A
    // path whose folder was removed in the meantime is ignored.
    if (Folder *folder = folderForPath(path)) {
        folder->slotWatchedPathChanged(path, Folder::ChangeReason::UnLock);
    }
}

void FolderMan::slotSyncOnceFileUnlocks(const QString &path)
{
    _lockWatcher->addFile(path);
}

void FolderMan::slotForwardFolderSyncStateChange()
{
    if (auto *folder = qobject_cast<Folder *>(sender())) {
        emit folderSyncStateChange(folder);
    }
}

void FolderMan::unregisterFolderPath(const QString &alias)
{
    if (_shellEndpoint) {
        _shellEndpoint->slotUnregisterPath(alias);
    }
}

// ---- scheduling ----

bool FolderMan::isAnySyncRunning() const
{
    // The map alone is not enough. A folder that was detached during its run is no longer in it,
    // but _currentSyncFolder keeps pointing to it until the run has ended. The scan also catches
    // runs that are not the current one.
    if (_syncRunningForTesting || _currentSyncFolder) {
        return true;
    }
    return std::any_of(_folderMap.cbegin(), _folderMap.cend(), [](const Folder *f) { return f->isSyncRunning(); });
}

// prepareToSync comes before the signal, so listeners see the new state when they ask the folder.
// The checks for a folder that cannot sync are made in scheduleFolder.
void FolderMan::enqueueFolder(Folder *folder)
{
    folder->prepareToSync();
    emit folderSyncStateChange(folder);
    _scheduledFolders.enqueue(folder);
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

// The usual way into the queue. A folder already queued just gets the timer armed, one that cannot
// sync is turned away, and one with too many failed runs in a row waits for its backoff before it
// is queued. With no backoff it goes to the end of the queue at once.
void FolderMan::scheduleFolder(Folder *folder)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotScheduleSync called with null folder";
        return;
    }
    const QString alias = folder->alias();
    qCInfo(lcFolderMan) << "Schedule folder " << alias << " to sync!";
    const auto backoff = FolderSchedule::backoff(folder->consecutiveFailingSyncs());
    const auto warnBackoff = [&backoff] {
        qCWarning(lcFolderMan) << "going to delay the next sync run due to too many synchronization errors"
                               << std::chrono::duration_cast<std::chrono::seconds>(backoff).count();
    };

    if (_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Sync for folder " << alias << " already scheduled, do not enqueue!";
        if (backoff > 0ms) {
            warnBackoff();
            // Nothing is queued a second time here; the wait only puts off the moment when the
            // queue is looked at. Another trigger may arm the timer earlier.
            _delayedCall(backoff, [guard = QPointer<FolderMan>(this)] {
                if (guard) {
                    guard->startScheduledSyncSoon();
                }
            });
        } else {
            startScheduledSyncSoon();
        }
        return;
    }
    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        if (_shellEndpoint) {
            _shellEndpoint->slotUpdateFolderView(folder);
        }
        return;
    }
    if (backoff > 0ms) {
        warnBackoff();
        // The folder may be removed while it waits: then it is not queued.
        QPointer<Folder> guarded(folder);
        _delayedCall(backoff, [guard = QPointer<FolderMan>(this), guarded] {
            // Two cases are ruled out: the object may be deleted, which clears the pointer, or it
            // may still exist but be detached and waiting for its run to end. The lookup in the
            // map finds the second case.
            if (guard && guarded && guard->_folderMap.value(guarded->alias()) == guarded) {
                guard->enqueueFolder(guarded);
            }
        });
        return;
    }
    enqueueFolder(folder);
}

// Puts the folder at the front and skips the backoff that scheduleFolder applies. Earlier entries
// are removed first, so the folder is not queued twice. _syncNowFolder lets it take over a timer
// that already waits for another folder.
void FolderMan::scheduleFolderNext(Folder *folder)
{
    qCInfo(lcFolderMan) << "Schedule folder " << folder->alias() << " to sync! Front-of-queue.";
    if (!folder->canSync()) {
        qCInfo(lcFolderMan) << "Folder is not ready to sync, not scheduled!";
        return;
    }
    _scheduledFolders.removeAll(folder);
    folder->prepareToSync();
    emit folderSyncStateChange(folder);
    _scheduledFolders.prepend(folder);
    _syncNowFolder = folder;
    emit scheduleQueueChanged();
    startScheduledSyncSoon();
}

void FolderMan::scheduleFolderForImmediateSync(Folder *folder)
{
    // Set before the call, since scheduleFolder may arm the timer right away. The flag stays up
    // until startScheduledSyncSoon arms the timer, so if a run is in progress it counts for the
    // next one.
    _nextSyncShouldStartImmediately = true;
    scheduleFolder(folder);
}

void FolderMan::scheduleAllFolders()
{
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->canSync()) {
            scheduleFolder(folder);
        }
    }
}

// Chooses the next folder and arms the timer for it, but does not start it. It returns at once
// with an empty queue or during a run, so it can be called after any change. The end of a run
// calls it again.
void FolderMan::startScheduledSyncSoon()
{
    if (_scheduledFolders.isEmpty() || isAnySyncRunning()) {
        return;
    }
    // Holds one entry per queued folder in the same order, because nextRun answers with an index
    // that is then used on _scheduledFolders. Leaving out an entry would make it point to the
    // wrong folder.
    std::vector<FolderSchedule::QueuedFolder> queue;
    queue.reserve(static_cast<size_t>(_scheduledFolders.size()));
    for (const Folder *folder : std::as_const(_scheduledFolders)) {
        queue.push_back({folder->hasFinishedRun(), folder->msecLastSyncDuration(), folder->msecSinceLastSync(), folder == _syncNowFolder});
    }
    const auto next = FolderSchedule::nextRun(queue, _nextSyncShouldStartImmediately);
    // A folder queued while the timer waits out another's rest may go sooner,
    // and the one the user asked to sync now goes first.
    if (_startScheduledSyncTimer.isActive() && _startScheduledSyncTimer.remainingTimeAsDuration() <= next.delay
        && _scheduledFolders.at(next.index) != _syncNowFolder) {
        // With 5 seconds left on the timer and a new pick due in 8, the running timer and its
        // _nextToStart are kept. A pick due in 2 seconds goes on and arms the timer anew.
        return;
    }
    // Cleared only after the early return above, that is, when the delay computed with it is
    // really put to use.
    if (_nextSyncShouldStartImmediately) {
        _nextSyncShouldStartImmediately = false;
        qCInfo(lcFolderMan) << "Next sync is marked to start immediately, so setting the delay to '0'";
    }
    // Stored together with the timer, so that the timeout starts the folder whose rest was waited
    // out and not simply the head of the queue. start() on an active timer replaces the time still
    // left.
    _nextToStart = _scheduledFolders.at(next.index);
    qCInfo(lcFolderMan) << "Starting the next scheduled sync in" << (next.delay.count() / 1000) << "seconds";
    _startScheduledSyncTimer.start(next.delay);
}

// Checks everything again at the timeout, since a run may have begun, syncing may be off or the
// queue may have changed while the timer ran. It gives up during a run or while syncing is
// disabled without arming the timer; slotFolderSyncFinished and setSyncEnabled do that later.
void FolderMan::slotStartScheduledFolderSync()
{
    if (isAnySyncRunning()) {
        for (const Folder *folder : std::as_const(_folderMap)) {
            if (folder->isSyncRunning()) {
                qCInfo(lcFolderMan) << "Currently folder " << folder->remoteUrl().toString() << " is running, wait for finish!";
            }
        }
        return;
    }
    if (!_syncEnabled) {
        qCInfo(lcFolderMan) << "FolderMan: Syncing is disabled, no scheduling.";
        return;
    }
    qCDebug(lcFolderMan) << "folderQueue size: " << _scheduledFolders.size();
    if (_scheduledFolders.isEmpty()) {
        return;
    }
    // The timer was armed for one folder; when the queue changed since and
    // that folder is no longer in it, choose again.
    Folder *folder = std::exchange(_nextToStart, nullptr);
    if (!folder || !_scheduledFolders.contains(folder)) {
        startScheduledSyncSoon();
        return;
    }
    // Leaves the queue before the run starts, so a change that arrives during the run can queue
    // the folder again.
    _scheduledFolders.removeOne(folder);
    if (folder == _syncNowFolder) {
        _syncNowFolder = nullptr;
    }
    emit scheduleQueueChanged();
    // The folder may have been paused or lost its connection while it waited. It is then dropped
    // from the queue and the next one gets its turn.
    if (!folder->canSync()) {
        startScheduledSyncSoon();
        return;
    }
    folder->installFolderWatcher();
    registerFolderWithShell(folder);
    // Set before startSync, so that isAnySyncRunning is true from the first moment and
    // slotFolderSyncFinished finds the right folder even if the run ends within the call.
    _currentSyncFolder = folder;
    folder->startSync();
}

void FolderMan::slotFolderSyncStarted()
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCWarning(lcFolderMan) << "f";
        return;
    }
    qCInfo(lcFolderMan, ">========== Sync started for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->shortGuiLocalPath()), qPrintable(folder->accountState()->account()->displayName()),
        qPrintable(folder->remoteUrl().toString()));
}

void FolderMan::slotFolderSyncFinished(const SyncResult &)
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCWarning(lcFolderMan) << "f";
        return;
    }
    qCInfo(lcFolderMan, "<========== Sync finished for folder [%s] of account [%s] with remote [%s]",
        qPrintable(folder->shortGuiLocalPath()), qPrintable(folder->accountState()->account()->displayName()),
        qPrintable(folder->remoteUrl().toString()));
    // A run that ends need not be the current one, so the pointer is cleared only on a match. The
    // next start likewise waits until no other folder is running.
    if (folder == _currentSyncFolder) {
        _currentSyncFolder = nullptr;
    }
    if (!isAnySyncRunning()) {
        startScheduledSyncSoon();
    }
}

// A regular scan that catches folders no other trigger has queued. FolderSchedule judges by the
// time since the last run, the failures in a row and whether the engine asked for a later
// follow-up. Folders with an ETag job pending are passed over, as that check may schedule them
// itself.
void FolderMan::slotScheduleFolderByTime()
{
    const auto forceSyncInterval = ConfigFile().forceSyncInterval();
    for (Folder *folder : std::as_const(_folderMap)) {
        if (!folder->canSync() || folder->hasPendingEtagJob()) {
            continue;
        }
        const auto sinceLast = folder->msecSinceLastSync();
        const int failures = folder->consecutiveFailingSyncs();
        const auto anotherSyncNeeded = folder->syncEngine().isAnotherSyncNeeded();
        switch (FolderSchedule::scanFolder(sinceLast, forceSyncInterval, failures, anotherSyncNeeded == FollowUpLater)) {
        case FolderSchedule::ScanVerdict::Skip:
            break;
        case FolderSchedule::ScanVerdict::ForceSync:
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << "because it has been" << sinceLast.count() << "ms "
                                << "since the last sync";
            scheduleFolder(folder);
            break;
        case FolderSchedule::ScanVerdict::Retry:
            qCInfo(lcFolderMan) << "Scheduling folder" << folder->alias() << ", the last" << failures << "syncs failed"
                                << ", anotherSyncNeeded" << int(anotherSyncNeeded) << ", last status:" << folder->syncResult().statusString()
                                << ", time since last sync:" << sinceLast.count();
            scheduleFolder(folder);
            break;
        }
    }
}

// Ends the runs of all folders and queues those again, so that the chosen one need not wait for
// them. The pause is lifted before scheduleFolderNext, which turns away a folder that cannot sync.
// If lifting it already queued the folder at the end, scheduleFolderNext moves it to the front.
void FolderMan::forceSyncForFolder(Folder *folder)
{
    for (Folder *running : std::as_const(_folderMap)) {
        if (running->isSyncRunning()) {
            running->slotTerminateSync();
            scheduleFolder(running);
        }
    }
    folder->slotWipeErrorBlacklist();
    folder->setSyncPaused(false);
    scheduleFolderNext(folder);
}

void FolderMan::forceSyncAllFolders()
{
    bool queued = false;
    for (Folder *folder : std::as_const(_folderMap)) {
        if (!folder || !folder->canSync()) {
            continue;
        }
        folder->slotWipeErrorBlacklist();
        _scheduledFolders.removeAll(folder);
        // A folder in the middle of a run is queued for another one, but its state is not reset,
        // so the display of the current run is not disturbed.
        if (!folder->isSyncRunning()) {
            folder->prepareToSync();
            emit folderSyncStateChange(folder);
        }
        _scheduledFolders.enqueue(folder);
        queued = true;
    }
    if (queued) {
        // The whole queue is meant to start afresh. No folder keeps its priority, and the timer is
        // stopped because an active one could make startScheduledSyncSoon return early and keep
        // waiting for its old choice.
        _syncNowFolder = nullptr;
        _nextSyncShouldStartImmediately = true;
        _startScheduledSyncTimer.stop();
        emit scheduleQueueChanged();
        startScheduledSyncSoon();
    }
}

void FolderMan::setSyncEnabled(bool enabled)
{
    // Arms the timer when syncing is switched on with folders waiting, since a timeout that came
    // while it was off gave up without a new start. The state signal carries null, meaning no
    // folder in particular, so receivers must accept that.
    if (!_syncEnabled && enabled && !_scheduledFolders.isEmpty()) {
        _syncEnabled = true;
        startScheduledSyncSoon();
    }
    _syncEnabled = enabled;
    emit folderSyncStateChange(nullptr);
}

// On connection, all folders of the account that can sync are queued. In any other state their
// runs are terminated and their queue entries removed, along with _syncNowFolder if it belongs to
// the account. Nothing is lost by this, as the next connection queues them again.
void FolderMan::slotAccountStateChanged()
{
    auto *accountState = qobject_cast<AccountState *>(sender());
    if (!accountState) {
        return;
    }
    const QString name = accountState->account()->displayName();
    if (accountState->isConnected()) {
        qCInfo(lcFolderMan) << "Account" << name << "connected, scheduling its folders";
        for (Folder *folder : foldersOfAccount(accountState)) {
            if (folder->canSync()) {
                scheduleFolder(folder);
            }
        }
        return;
    }
    qCInfo(lcFolderMan) << "Account" << name << "disconnected or paused, terminating or descheduling sync folders";
    for (Folder *folder : foldersOfAccount(accountState)) {
        if (folder->isSyncRunning()) {
            folder->slotTerminateSync();
        }
    }
    _scheduledFolders.removeIf([accountState](const Folder *f) { return f->accountState() == accountState; });
    if (_syncNowFolder && _syncNowFolder->accountState() == accountState) {
        _syncNowFolder = nullptr;
    }
    emit scheduleQueueChanged();
}

// _disabledFolders keeps runEtagJobIfPossible from asking the server about paused folders. Lifting
// the pause queues the folder at once, so changes made in the meantime are picked up.
void FolderMan::slotFolderSyncPaused(Folder *folder, bool paused)
{
    if (!folder) {
        qCCritical(lcFolderMan) << "slotFolderSyncPaused called with empty folder";
        return;
    }
    if (paused) {
        _disabledFolders.insert(folder);
    } else {
        _disabledFolders.remove(folder);
        scheduleFolder(folder);
    }
}

void FolderMan::slotFolderCanSyncChanged()
{
    auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        qCWarning(lcFolderMan) << "folder";
        return;
    }
    if (folder->canSync()) {
        if (_shellEndpoint) {
            _shellEndpoint->slotRegisterPath(folder->alias());
        }
    } else {
        unregisterFolderPath(folder->alias());
    }
}

// ---- polling and push ----

void FolderMan::slotEtagPollTimerTimeout()
{
    // Folders whose account has push notifications for files ready are left out, as the server
    // reports changes for them. The choice is made anew at each timeout, so polling takes over
    // when push is no longer ready.
    qCInfo(lcFolderMan) << "Etag poll timer timeout";
    const auto folders = _folderMap.values();
    qCInfo(lcFolderMan) << "Folders to sync:" << folders.size();
    QList<Folder *> polled;
    for (Folder *folder : folders) {
        if (!pushNotificationsFilesReady(folder->accountState()->account())) {
            polled.append(folder);
        }
    }
    qCInfo(lcFolderMan) << "Number of folders that don't use push notifications:" << polled.size();
    runEtagJobsIfPossible(polled);
}

void FolderMan::runEtagJobsIfPossible(const QList<Folder *> &folderMap)
{
    for (Folder *folder : folderMap) {
        runEtagJobIfPossible(folder);
    }
}

// Asks the server about changes only if the folder is idle, not queued, not paused and able to
// sync; a queued or running folder is about to look at the server anyway. The job is started
// through the event loop and by name, so slotRunEtagJob must remain known to Qt's meta-object
// system.
void FolderMan::runEtagJobIfPossible(Folder *folder)
{
    const auto pollInterval = ConfigFile().remotePollInterval();
    qCInfo(lcFolderMan) << "Run etag job on folder" << folder;
    if (!folder) {
        return;
    }
    if (folder->isSyncRunning()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Sync is running";
        return;
    }
    if (_scheduledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is already scheduled";
        return;
    }
    if (_disabledFolders.contains(folder)) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is disabled";
        return;
    }
    if (folder->hasPendingEtagJob() || folder->isBusy() || !folder->canSync()) {
        qCInfo(lcFolderMan) << "Can not run etag job: Folder is busy";
        return;
    }
    // The waiting time applies only without push notifications. When push is ready, a call made
    // here is not held back by the poll interval.
    if (!pushNotificationsFilesReady(folder->accountState()->account()) && folder->msecSinceLastSync() < pollInterval) {
        qCInfo(lcFolderMan) << "Can not run etag job: Polltime not reached";
        return;
    }
    QMetaObject::invokeMethod(folder, "slotRunEtagJob", Qt::QueuedConnection);
}

// Together with the two slots below this runs the ETag jobs one at a time. A new job queues
// slotRunOneEtagJob, and so does the end of a job through destroyed. The call goes through the
// event loop, so the next job does not start while the old object is still being torn down.
void FolderMan::slotScheduleETagJob(const QString &, RequestEtagJob *job)
{
    connect(job, &QObject::destroyed, this, &FolderMan::slotEtagJobDestroyed);
    QMetaObject::invokeMethod(this, "slotRunOneEtagJob", Qt::QueuedConnection);
}

void FolderMan::slotEtagJobDestroyed(QObject *)
{
    QMetaObject::invokeMethod(this, "slotRunOneEtagJob", Qt::QueuedConnection);
}

void FolderMan::slotRunOneEtagJob()
{
    // While one job is current, further calls have no effect; the pending jobs stay with their
    // folders and are found when the slot is called next.
    if (_currentEtagJob) {
        return;
    }
    Folder *found = nullptr;
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->hasPendingEtagJob()) {
            found = folder;
            break;
        }
    }
    if (found) {
        _currentEtagJob = found->pendingEtagJob();
        qCDebug(lcFolderMan) << "Scheduling" << found->remoteUrl().toString() << "to check remote ETag";
        _currentEtagJob->start();
        return;
    }
    // Reached when no ETag job is pending. A requested restart is held back until then and until
    // no sync is running.
    if (!isAnySyncRunning() && _appRestartRequired) {
        restartApplication();
    }
}

// Needs all three: the server offers push for files, the account has a push object and that object
// is ready. A null account counts as not ready.
bool FolderMan::pushNotificationsFilesReady(const AccountPtr &account)
{
    if (!account) {
        return false;
    }
    const auto *push = account->pushNotifications();
    return account->capabilities().availablePushNotifications().testFlag(PushNotificationType::Files) && push && push->isReady();
}

// Called on each folderListChanged and once per folder, so the same account comes by many times.
// Qt::UniqueConnection keeps the slots from being connected twice. It works only with member
// functions, so a lambda cannot be used in its place.
void FolderMan::slotSetupPushNotifications(const Map &map)
{
    for (const Folder *folder : map) {
        const AccountPtr account = folder->accountState()->account();
        slotConnectToPushNotifications(account);
        connect(account.data(), &Account::pushNotificationsReady, this, &FolderMan::slotConnectToPushNotifications, Qt::UniqueConnection);
    }
}

// Called directly for accounts whose push is ready now, and through pushNotificationsReady for
// those that get there later. In both cases the check comes first, so push is not null when it is
// used.
void FolderMan::slotConnectToPushNotifications(const AccountPtr &account)
{
    if (!pushNotificationsFilesReady(account)) {
        return;
    }
    qCInfo(lcFolderMan) << "Push notifications ready";
    PushNotifications *push = account->pushNotifications();
    connect(push, &PushNotifications::filesChanged, this, &FolderMan::slotProcessFilesPushNotification, Qt::UniqueConnection);
    connect(push, &PushNotifications::fileIdsChanged, this, &FolderMan::slotProcessFileIdsPushNotification, Qt::UniqueConnection);
}

void FolderMan::slotProcessFilesPushNotification(Account *account)
{
    qCDebug(lcFolderMan) << "received notify_file push notification account=" << account->displayName();
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account().data() != account) {
            continue;
        }
        qCInfo(lcFolderMan).nospace() << "scheduling sync folder=" << folder->alias() << " account=" << account->displayName()
                                      << " reason=notify_file";
        scheduleFolder(folder);
    }
}

// Unlike the message without ids, this one names the changed files, so only folders that know one
// of the ids are queued.
void FolderMan::slotProcessFileIdsPushNotification(Account *account, const QList<qint64> &fileIds)
{
    qCDebug(lcFolderMan).nospace() << "received notify_file_id push notification account=" << account->displayName() << " fileIds=" << fileIds;
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account().data() != account) {
            continue;
        }
        if (folder->hasFileIds(fileIds)) {
            qCInfo(lcFolderMan).nospace() << "scheduling sync folder=" << folder->alias() << " account=" << account->displayName()
                                          << " reason=notify_file_id";
            scheduleFolder(folder);
        } else {
            qCDebug(lcFolderMan).nospace() << "no matching file ids, ignoring folder=" << folder->alias() << " account=" << account->displayName();
        }
    }
}

// ---- account-wide requests ----

void FolderMan::slotWipeFolderForAccount(AccountState *accountState)
{
    // Deletes the local trees of all the account's folders and reports once through wipeDone. With
    // no folders it reports false at once. detachFolder sends no list signal itself, so listeners
    // get a single one, at the end.
    const auto folders = foldersOfAccount(accountState);
    if (folders.isEmpty()) {
        emit folderListChanged(_folderMap);
        emit wipeDone(accountState, false);
        return;
    }
    // Each folder's tree goes once its run (if any) has ended; the outcome
    // is reported when the last one is done, a success only if all went.
    struct Progress
    {
        int pending = 0;
        bool allRemoved = true;
    };
    auto progress = std::make_shared<Progress>();
    // The full number is set before the loop, because an idle folder is handled within the loop
    // itself. With three folders of which one is running, the count falls from 3 to 1 in the loop
    // and reaches 0 when that run ends. Counting up along the way would report too early.
    progress->pending = static_cast<int>(folders.size());
    QPointer<AccountState> guardedState(accountState);

    for (Folder *folder : folders) {
        detachFolder(folder);
        QPointer<Folder> guarded(folder);
        whenRunEnded(folder, [this, guarded, progress, guardedState, accountState] {
            bool removed = false;
            if (guarded) {
                guarded->wipeForRemoval();
                const QString path = guarded->path();
                // A directory that is already missing counts as removed, since nothing is left to
                // delete. If the folder object itself is gone, removed stays false and the whole
                // outcome is a failure.
                if (QFileInfo(path).isDir()) {
                    removed = FileSystem::removeRecursively(path);
                    if (removed) {
                        qCInfo(lcFolderMan) << "wipe: Removed  file " << path;
                    } else {
                        qCWarning(lcFolderMan) << "Failed to remove existing folder " << path;
                    }
                } else {
                    removed = true;
                    qCWarning(lcFolderMan) << "folder does not exist, can not remove.";
                }
                if (_currentSyncFolder == guarded) {
                    _currentSyncFolder = nullptr;
                }
                // Deleted later, because after a run this code is called from the folder's own
                // signal.
                guarded->deleteLater();
            }
            progress->allRemoved = progress->allRemoved && removed;
            if (--progress->pending == 0) {
                emit folderListChanged(_folderMap);
                // The account state may have been destroyed while a run was ending. Receivers then
                // get null instead of a dangling pointer and have to check for it.
                emit wipeDone(guardedState ? accountState : nullptr, progress->allRemoved);
                if (!isAnySyncRunning()) {
                    startScheduledSyncSoon();
                }
            }
        });
    }
}

// A null account or a supported version changes nothing. Pausing goes through the folder, whose
// signal leads to slotFolderSyncPaused, so polling stops for it too.
void FolderMan::slotServerVersionChanged(const AccountPtr &account)
{
    if (!account || !account->serverVersionUnsupported()) {
        return;
    }
    qCWarning(lcFolderMan) << "The server version is unsupported:" << account->serverVersion() << "pausing all folders on the account";
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account() == account) {
            folder->setSyncPaused(true);
        }
    }
}

void FolderMan::leaveShare(const QString &localFile)
{
    QString path = localFile;
    if (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    Folder *folder = folderForPath(path);
    if (!folder) {
        return;
    }
    const QString relative = Utility::noLeadingSlashPath(path.mid(folder->cleanPath().size()));
    SyncJournalFileRecord record;
    // Refuses only if the journal has a valid record that is marked as encrypted. A path the
    // journal does not know goes on to the request to the server.
    if (folder->journalDb()->getFileRecord(relative, &record) && record.isValid() && record.isE2eEncrypted()) {
        qCWarning(lcFolderMan) << "You cannot remove yourself from an encrypted share";
        return;
    }
    slotLeaveShare(path);
}

void FolderMan::slotLeaveShare(const QString &localFile, const QByteArray &folderToken)
{
    Folder *folder = folderForPath(localFile);
    if (!folder) {
        qCWarning(lcFolderMan) << "Could not find a folder for localFile:" << localFile;
        return;
    }
    // Only the folder's root is taken off, once; the server path is the
    // folder's remote path followed by what is left.
    const QString relative = Utility::noLeadingSlashPath(QDir::cleanPath(localFile).mid(folder->cleanPath().size()));
    // For the root "/home/a/sync", the remote path "/Team/" and the file "/home/a/sync/sync/x",
    // relative is "sync/x" and the server path ends in "Team/sync/x". Slashes are stripped from
    // the front of the parts, so davPath has to end in one.
    const QString serverPath = folder->accountState()->account()->davPath() + Utility::noLeadingSlashPath(folder->remotePathTrailingSlash()) + relative;
    auto *job = new SimpleApiJob(folder->accountState()->account(), serverPath, this);
    job->setVerb(SimpleApiJob::Verb::Delete);
    job->addRawHeader("e2e-token", folderToken);
    QPointer<Folder> guarded(folder);
    // The request deletes only on the server; the sync queued here brings the local side in line.
    // It is queued for any status code, unless the folder was removed while the answer was
    // awaited.
    connect(job, &SimpleApiJob::resultReceived, this, [this, guarded](int statusCode) {
        qCDebug(lcFolderMan) << "slotLeaveShare callback statusCode" << statusCode;
        if (guarded && _folderMap.value(guarded->alias()) == guarded) {
            scheduleFolder(guarded);
        }
    });
    job->start();
}

void FolderMan::removeE2eFiles(const AccountPtr &account)
{
    for (Folder *folder : std::as_const(_folderMap)) {
        if (folder->accountState()->account()->id() == account->id()) {
            folder->removeLocalE2eFiles();
        }
    }
}

void FolderMan::setDirtyNetworkLimits(const AccountPtr &account)
{
    for (Folder *folder : std::as_const(_folderMap)) {
        // Only a busy folder has transfers to which new limits could apply at once, so the others
        // are left alone.
        if (folder->isBusy() && folder->accountState()->account() == account) {
            folder->setDirtyNetworkLimits();
        }
    }
}

// Just notes the wish. slotRunOneEtagJob acts on it when no ETag job is pending and no sync is
// running.
void FolderMan::slotScheduleAppRestart()
{
    _appRestartRequired = true;
    qCInfo(lcFolderMan) << "Application restart requested!";
}

void FolderMan::restartApplication()
{
    qCDebug(lcFolderMan) << "On this platform we do not restart.";
}

}
