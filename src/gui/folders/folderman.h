#pragma once
// The folder manager: the single owner of all sync folders; it loads them at
// start, runs their syncs one at a time, learns of remote changes by polling
// or push, and adds, removes and wipes folders.

#include "gui/account/remotewipe.h"
#include "gui/folders/folder.h"

#include <QtCore/QMap>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QQueue>
#include <QtCore/QSet>
#include <QtCore/QTimer>

#include <memory>

class QSettings;

namespace FRW {

class LockWatcher;
class NavigationPaneHelper;
class RequestEtagJob;
class FolderShellEndpoint;

class FolderMan : public AccountFolderWiper
{
    Q_OBJECT
public:
    using Map = QMap<QString, Folder *>;

    enum PathValidityResult {
        PathIsValid = 0,
        PathUnusable = 1,
        PathContainsSyncFolder = 2,
        PathInsideSyncFolder = 3,
        PathAlreadySyncedForAccount = 4,
    };
    Q_ENUM(PathValidityResult)

    enum NewFolderPathMode { PathMustBeNew = 0, PathMayExist = 1 };

    explicit FolderMan(QObject *parent = nullptr);
    ~FolderMan() override;

    // The process-wide folder manager; null while none exists.
    static FolderMan *instance();

    static QString escapeAlias(const QString &alias);
    static QString unescapeAlias(const QString &alias);

    // ---- loading ----
    // Loads every folder of every known account from the settings file; the count.
    int setupFolders();
    // Imports folders from legacy folder files of the configuration folder; the count.
    int setupFoldersMigration();
    void setupLegacyFolder(const QString &fileName, AccountState *accountState);
    // Settings groups this program cannot read: whole groups to delete, definitions to ignore.
    static void backwardMigrationSettingsKeys(QStringList *deleteKeys, QStringList *ignoreKeys);
    // True once no file is at the path; false when the user gave up removing
    // it (journalRemovalFailed asks whether to try again).
    bool ensureJournalGone(const QString &journalDbFile);
    // An error when the folder holds the journals of several folders.
    static Result<void, QString> unsupportedConfiguration(const QString &path);
    static int countSyncJournalFiles(const QString &path);

    // ---- adding, finding, removing ----
    // A new folder chosen by the user, saved; null when none could be made.
    Folder *addFolder(AccountState *accountState, const FolderDefinition &definition);
    // The common creation step; takes the virtual-file object over.
    Folder *addFolderInternal(FolderDefinition definition, AccountState *accountState, std::unique_ptr<Vfs> vfs);

    QPair<PathValidityResult, QString> checkPathValidityForNewFolder(const QString &path, const QUrl &serverUrl = QUrl()) const;
    static QString findGoodPathForNewSyncFolder(const QString &basePath, const QUrl &serverUrl, NewFolderPathMode mode);

    const Map &map() const { return _folderMap; }
    Folder *folder(const QString &alias) const { return alias.isEmpty() ? nullptr : _folderMap.value(alias); }
    // The folder whose tree holds the local path, compared by this file system's case rule.
    Folder *folderForPath(const QString &path) const;
    // The existing local files of a server path, over the folders (of the account, when one is given).
    QStringList findFileInLocalFolders(const QString &relPath, const AccountPtr &account) const;
    bool hasSyncableFolder() const;
    bool ignoreHiddenFiles() const;
    void setIgnoreHiddenFiles(bool ignore);
    void setSelectiveSyncStateForPath(const QString &path, int choice);
    void excludePathFromSync(const QString &path);

    // Removes the folder with its settings and journal.
    void removeFolder(Folder *folder);
    // Takes the folder out of the manager; settings and files stay.
    void unloadFolder(Folder *folder);
    int unloadAndDeleteAllFolders();

    // ---- scheduling ----
    // Runs fn once the delay has passed (the back-off timers); tests hand in their own.
    using DelayedCall = std::function<void(std::chrono::milliseconds delay, std::function<void()> fn)>;
    void setDelayedCall(DelayedCall call) { _delayedCall = std::move(call); }

    bool isAnySyncRunning() const;
    // Tests of other areas: a run as if a folder's sync ran now.
    void setSyncRunningForTesting(bool running) { _syncRunningForTesting = running; }
    Folder *currentSyncFolder() const { return _currentSyncFolder; }
    QQueue<Folder *> scheduleQueue() const { return _scheduledFolders; }
    bool isStartTimerActive() const { return _startScheduledSyncTimer.isActive(); }
    int startTimerInterval() const { return _startScheduledSyncTimer.interval(); }

    void scheduleFolder(Folder *folder);
    void scheduleFolderNext(Folder *folder);
    void scheduleFolderForImmediateSync(Folder *folder);
    void scheduleAllFolders();
    void forceSyncAllFolders();
    void startScheduledSyncSoon();
    void setSyncEnabled(bool enabled);
    bool syncEnabled() const { return _syncEnabled; }

    // ---- polling and push ----
    void runEtagJobsIfPossible(const QList<Folder *> &folderMap);
    static bool pushNotificationsFilesReady(const AccountPtr &account);
    int etagPollInterval() const { return _etagPollTimer.interval(); }

    // ---- account-wide requests ----
    void leaveShare(const QString &localFile);
    void setDirtyNetworkLimits(const AccountPtr &account);
    bool appRestartRequired() const { return _appRestartRequired; }

    // The file manager's extensions, as the program installs them: told of
    // every folder loaded now and later. Null while there are none.
    FolderShellEndpoint *shellEndpoint() const { return _shellEndpoint.get(); }
    void setShellEndpoint(std::unique_ptr<FolderShellEndpoint> endpoint);
    NavigationPaneHelper &navigationPaneHelper() const { return *_navigationPaneHelper; }
    LockWatcher *lockWatcher() const { return _lockWatcher.get(); }

    // The shell-extension registration of a folder ends.
    void unregisterFolderPath(const QString &alias);

    // ---- tray status summary ----
    // The one status the tray shows for the folders; progress is set only
    // for a single folder (its engine's progress).
    static void trayOverallStatus(const QList<Folder *> &folders, SyncResult::Status *status, bool *unresolvedConflicts,
        ProgressInfo **progress);
    // The same over what the summary reads of each folder (null: no folder).
    struct TrayFolderState
    {
        bool paused = false;
        SyncResult result;
        ProgressInfo *progress = nullptr;
    };
    static void trayOverallStatus(const QList<const TrayFolderState *> &folders, SyncResult::Status *status, bool *unresolvedConflicts,
        ProgressInfo **progress);
    // The tray's tooltip for a status; progress may be null.
    static QString trayTooltipStatusString(SyncResult::Status status, bool hasUnresolvedConflicts, bool paused, ProgressInfo *progress);

signals:
    void folderSyncStateChange(FRW::Folder *folder);
    void scheduleQueueChanged();
    void folderListChanged(const FRW::FolderMan::Map &map);
    // An old journal at the path could not be removed: whoever answers sets
    // *retry to try again (a direct connection; it may wait for the user).
    // Unanswered, the folder is not added.
    void journalRemovalFailed(const QString &journalDbFile, bool *retry);

public slots:
    void slotAccountStateChanged();
    void slotScheduleAppRestart();
    // A file another program holds open; synced again once it is released.
    void slotSyncOnceFileUnlocks(const QString &path);
    void slotScheduleETagJob(const QString &alias, FRW::RequestEtagJob *job);
    void slotWipeFolderForAccount(FRW::AccountState *accountState) override;
    void forceSyncForFolder(FRW::Folder *folder);
    void removeE2eFiles(const FRW::AccountPtr &account);
    void slotServerVersionChanged(const FRW::AccountPtr &account);
    void slotLeaveShare(const QString &localFile, const QByteArray &folderToken = QByteArray());

private slots:
    void slotFolderSyncPaused(FRW::Folder *folder, bool paused);
    void slotFolderCanSyncChanged();
    void slotFolderSyncStarted();
    void slotFolderSyncFinished(const FRW::SyncResult &result);
    void slotRunOneEtagJob();
    void slotEtagJobDestroyed(QObject *job);
    void slotStartScheduledFolderSync();
    void slotEtagPollTimerTimeout();
    void slotAccountRemoved(FRW::AccountState *accountState);
    void slotRemoveFoldersForAccount(FRW::AccountState *accountState);
    void slotForwardFolderSyncStateChange();
    void slotWatchedFileUnlocked(const QString &path);
    void slotScheduleFolderByTime();
    void slotSetupPushNotifications(const FRW::FolderMan::Map &map);
    void slotProcessFilesPushNotification(FRW::Account *account);
    void slotProcessFileIdsPushNotification(FRW::Account *account, const QList<qint64> &fileIds);
    void slotConnectToPushNotifications(const FRW::AccountPtr &account);

private:
    void setupFoldersHelper(QSettings &settings, AccountStatePtr account, const QStringList &ignoreKeys, bool backwardsCompatible,
        bool foldersWithPlaceholders);
    void importLegacyGroup(QSettings &settings, const QString &groupName, AccountState *accountState);
    void registerFolderWithShell(Folder *folder);
    void connectStatusToShell(Folder *folder, bool connected);
    // Takes a folder that goes away out of the queue, the settings and the
    // manager; a run of it is terminated. True when a run was going.
    bool detachFolder(Folder *folder);
    void runEtagJobIfPossible(Folder *folder);
    void enqueueFolder(Folder *folder);
    void restartApplication();
    QList<Folder *> foldersOfAccount(const AccountState *accountState) const;
    // Runs fn once the folder's run has ended: at once when none runs.
    void whenRunEnded(Folder *folder, std::function<void()> fn);
    QString checkPathValidityRecursive(const QString &path) const;
    static QString canonicalPath(const QString &path);

    static FolderMan *_instance;

    QSet<Folder *> _disabledFolders;
    Map _folderMap;
    QString _configPath;
    Folder *_currentSyncFolder = nullptr;
    bool _syncEnabled = true;
    QSet<QString> _skippedFolderAliases;
    QTimer _etagPollTimer;
    QPointer<RequestEtagJob> _currentEtagJob;
    std::unique_ptr<LockWatcher> _lockWatcher;
    QTimer _timeScheduler;
    QQueue<Folder *> _scheduledFolders;
    QTimer _startScheduledSyncTimer;
    // The queued folder the armed start timer is for (see FolderSchedule::nextRun).
    QPointer<Folder> _nextToStart;
    // The folder "sync now" put at the head of the queue, until it starts.
    QPointer<Folder> _syncNowFolder;
    bool _nextSyncShouldStartImmediately = false;
    std::unique_ptr<FolderShellEndpoint> _shellEndpoint;
    std::unique_ptr<NavigationPaneHelper> _navigationPaneHelper;
    bool _appRestartRequired = false;
    bool _syncRunningForTesting = false;
    DelayedCall _delayedCall;
};

}
