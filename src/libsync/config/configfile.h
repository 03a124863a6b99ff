/*
 * Declares one class that turns a settings store into typed getters and setters for sync, updates,
 * proxy, logging and the user interface. The public calls deal in bool, int, QString and chrono
 * types, while the protected and private helpers pass QVariant values addressed by group and key.
 * The only data members are static, so the configuration directory, the discovered legacy path and
 * the migration phase are shared by the whole process, whichever object is used. Exclude list
 * set-up and window geometry are reached through the same class.
 */
#pragma once
// Typed access to the settings file "halvik-vudav.cfg", with Windows policies
// and machine-wide defaults from the registry. A value class without data:
// make one on the stack wherever a setting is needed; nothing is cached.

#include "libsync/reziviorlib.h"

#include <QtCore/QSettings>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QVariant>

#include <chrono>
#include <functional>
#include <memory>

// Pointers to the two widget types are enough for the declarations below, so including this header
// does not pull in Qt Widgets.
class QWidget;
class QHeaderView;
// Declared outside FRW on purpose of lookup: the unqualified name used inside the class resolves
// to this global type.
class ExcludedFiles;

namespace FRW {

// Two instances are interchangeable, since neither has members of its own. For the same reason a
// const ConfigFile only bars the setters on that object; it does not freeze the settings, which
// another instance can still change.
class REZIVIROR_EXPORT ConfigFile
{
public:
    // The numbers rise in the order of the phases, so they can be compared: MigrationAccounts (2)
    // is less than MigrationFolders (3). A new phase has to keep that order. The enum is unscoped,
    // so its values are written ConfigFile::MigrationDone.
    enum MigrationPhase : qint32 {
        MigrationNotStarted = 0,
        MigrationConfigVersion = 1,
        MigrationAccounts = 2,
        MigrationFolders = 3,
        MigrationDone = 4,
    };

    // Selects which list excludeFile() is asked about. excludeFileFromSystem() takes no scope and
    // is static, so it can be called without an object.
    enum Scope : qint32 {
        UserListScope = 0,
        SystemListScope = 1,
        LegacyListScope = 2,
    };

    static constexpr char unbrandedAppName[] = "Brimvale";
    static constexpr char legacyAppName[] = "Ferrow";

    // Key names used elsewhere.
    static constexpr char autoUpdateCheckC[] = "autoUpdateCheck";
    static constexpr char clientVersionC[] = "clientVersion";
    static constexpr char confirmExternalStorageC[] = "confirmExternalStorage";
    // QSettings reads the slash as a group separator, so this is the key downloadLimit inside the
    // group BWLimit. Code that has already opened that group must use the bare key, or it would
    // address BWLimit/BWLimit/downloadLimit.
    static constexpr char downloadLimitC[] = "BWLimit/downloadLimit";
    static constexpr char isVfsEnabledC[] = "isVfsEnabled";
    static constexpr char launchOnSystemStartupC[] = "launchOnSystemStartup";
    static constexpr char monoIconsC[] = "monoIcons";
    static constexpr char moveToTrashC[] = "moveToTrash";
    static constexpr char newBigFolderSizeLimitC[] = "newBigFolderSizeLimit";
    static constexpr char notifyExistingFoldersOverLimitC[] = "notifyExistingFoldersOverLimit";
    static constexpr char optionalServerNotificationsC[] = "optionalServerNotifications";
    // The string differs from the constant's name: look for promptDeleteAllFiles, not
    // promptDelete. As with the other keys, changing the string would leave a value stored under
    // the old one unread.
    static constexpr char promptDeleteC[] = "promptDeleteAllFiles";
    static constexpr char showCallNotificationsC[] = "showCallNotifications";
    static constexpr char showChatNotificationsC[] = "showChatNotifications";
    static constexpr char showInExplorerNavigationPaneC[] = "showInExplorerNavigationPane";
    static constexpr char showQuotaWarningNotificationsC[] = "showQuotaWarningNotifications";
    static constexpr char stopSyncingExistingFoldersOverLimitC[] = "stopSyncingExistingFoldersOverLimit";
    static constexpr char updateChannelC[] = "updateChannel";
    static constexpr char uploadLimitC[] = "BWLimit/uploadLimit";
    static constexpr char useDownloadLimitC[] = "BWLimit/useDownloadLimit";
    static constexpr char useNewBigFolderSizeLimitC[] = "useNewBigFolderSizeLimit";
    static constexpr char useUploadLimitC[] = "BWLimit/useUploadLimit";

    ConfigFile();
    // Has to be spelled out: the move assignment declared below would otherwise make the implicit
    // copy constructor deleted. It also serves construction from temporaries, as no move
    // constructor is declared.
    ConfigFile(const ConfigFile &) = default;
    // There is nothing to copy, because the class has no non-static data members. A member added
    // later would be silently skipped here and in the move assignment, so both would have to
    // change with it.
    ConfigFile &operator=(const ConfigFile &) { return *this; }
    ConfigFile &operator=(ConfigFile &&) { return *this; }

    // ---- location ----
    QString configPath() const;
    QString configFile() const;
    // Static, so it acts for the whole process and not for one object. The result tells the caller
    // whether the directory was accepted and should be checked.
    static bool setConfDir(const QString &value);
    bool exists();
    // Why the configuration folder or the settings file cannot be used as
    // they are (unreadable, not writable, not a settings file); empty when
    // they can, or when neither exists yet. A start must not read such a
    // file as empty and then write over what it could not read.
    QString settingsProblem() const;
    QString defaultConnectionGroupName() const;
    // The caller owns the result, and destroying a QSettings writes out its pending changes. If a
    // parent takes the object as a child, it would delete it too, so the unique_ptr must be reset
    // or released before that parent dies.
    static std::unique_ptr<QSettings> settingsWithGroup(const QString &group, QObject *parent = nullptr);
    QString backup(const QString &fileName) const;

    // ---- versions ----
    QString clientVersionString() const;
    void setClientVersionString(const QString &version);
    QString clientPreviousVersionString() const;
    void setClientPreviousVersionString(const QString &version);
    bool hasVersionChanged() const;
    bool isUpgrade() const;
    bool isDowngrade() const;
    bool shouldTryToMigrate() const;
    void cleanUpdaterConfiguration();

    // ---- migration ----
    static MigrationPhase migrationPhase();
    static void setMigrationPhase(MigrationPhase phase);
    static bool isMigrationInProgress();
    bool isUnbrandedToBrandedMigrationInProgress() const;
    bool shouldTryUnbrandedToBrandedMigration() const;
    static QString discoveredLegacyConfigPath();
    static void setDiscoveredLegacyConfigPath(const QString &path);

    // ---- sync behaviour and transfers ----
    qint64 chunkSize() const;
    qint64 minChunkSize() const;
    qint64 maxChunkSize() const;
    std::chrono::milliseconds targetChunkUploadDuration() const;
    // A plain int, so unlike the chrono getters the type does not carry the unit.
    int timeout() const;
    int deleteFilesThreshold() const;
    void setDeleteFilesThreshold(int thresholdFileCount);
    bool promptDeleteFiles() const;
    void setPromptDeleteFiles(bool promptDeleteFiles);
    bool moveToTrash() const;
    void setMoveToTrash(bool enable);
    bool confirmExternalStorage() const;
    void setConfirmExternalStorage(bool enabled);
    bool useNewBigFolderSizeLimit() const;
    // (enabled, megabytes)
    QPair<bool, qint64> newBigFolderSizeLimit() const;
    // The amount is in megabytes, so 500 stands for 500 megabytes; code comparing it with sizes in
    // bytes must convert first. The flag travels separately, so no special amount is needed to
    // mean "no limit".
    void setNewBigFolderSizeLimit(bool isChecked, qint64 mbytes);
    bool notifyExistingFoldersOverLimit() const;
    void setNotifyExistingFoldersOverLimit(bool notify);
    bool stopSyncingExistingFoldersOverLimit() const;
    void setStopSyncingExistingFoldersOverLimit(bool stopSyncing);
    bool isVfsEnabled() const;
    void setVfsEnabled(bool enabled);

    // ---- intervals ----
    std::chrono::milliseconds remotePollInterval(const QString &connection = QString()) const;
    // Coarser chrono units convert by themselves: std::chrono::seconds(30) arrives as 30000
    // milliseconds. A bare integer does not compile, which keeps units from being mixed up.
    void setRemotePollInterval(std::chrono::milliseconds interval, const QString &connection = QString());
    std::chrono::milliseconds forceSyncInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds fullLocalDiscoveryInterval() const;
    std::chrono::milliseconds notificationRefreshInterval(const QString &connection = QString()) const;
    std::chrono::milliseconds updateCheckInterval(const QString &connection = QString()) const;

    // ---- updates ----
    bool autoUpdateCheck(const QString &connection = QString()) const;
    void setAutoUpdateCheck(bool autoCheck, const QString &connection = QString());
    bool skipUpdateCheck(const QString &connection = QString()) const;
    void setSkipUpdateCheck(bool skip, const QString &connection = QString());
    QString defaultUpdateChannel() const;
    QString currentUpdateChannel() const;
    QStringList validUpdateChannels() const;
    void setUpdateChannel(const QString &channel);
    QString desktopEnterpriseChannel() const;
    void setDesktopEnterpriseChannel(const QString &channel);
    bool hasDesktopEnterpriseChannel() const;
    bool serverHasValidSubscription() const;
    void setServerHasValidSubscription(bool valid);
    int updateSegment() const;

    // ---- notifications, windows and start-up ----
    bool optionalServerNotifications() const;
    void setOptionalServerNotifications(bool show);
    bool showCallNotifications() const;
    void setShowCallNotifications(bool show);
    bool showChatNotifications() const;
    void setShowChatNotifications(bool show);
    bool showQuotaWarningNotifications() const;
    void setShowQuotaWarningNotifications(bool show);
    bool showInExplorerNavigationPane() const;
    void setShowInExplorerNavigationPane(bool show);
    bool showExperimentalOptions() const;
    bool showMainDialogAsNormalWindow() const;
    bool showConfigBackupWarning() const;
    bool monoIcons() const;
    void setMonoIcons(bool useMonoIcons);
    // Unsigned, so -1 cannot mark "no account": it would wrap to the largest unsigned value.
    unsigned lastSelectedAccount() const;
    void setLastSelectedAccount(unsigned accountId);
    QString language() const;
    void setLanguage(const QString &language);
    bool launchOnSystemStartup() const;
    void setLaunchOnSystemStartup(bool autostart);
    QString overrideServerUrl() const;
    void setOverrideServerUrl(const QString &url);
    QString overrideLocalDir() const;
    void setOverrideLocalDir(const QString &localDir);

    // ---- logging ----
    QString logDir() const;
    void setLogDir(const QString &dir);
    bool logDebug() const;
    void setLogDebug(bool logDebug);
    int logExpire() const;
    // Counted in hours, so two days are passed as 48.
    void setLogExpire(int hours);
    bool logFlush() const;
    void setLogFlush(bool flush);
    bool automaticLogDir() const;
    void setAutomaticLogDir(bool enabled);

    // ---- global bandwidth limits (older clients) ----
    int useUploadLimit() const;
    // An integer mode, not a bool, despite the name. It has a key apart from the amount, so the
    // two are stored independently.
    void setUseUploadLimit(int mode);
    int useDownloadLimit() const;
    void setUseDownloadLimit(int mode);
    int uploadLimit() const;
    void setUploadLimit(int kbytes);
    int downloadLimit() const;
    void setDownloadLimit(int kbytes);
    void cleanupGlobalNetworkConfiguration();

    // ---- proxy ----
    int proxyType() const;
    QString proxyHostName() const;
    int proxyPort() const;
    bool proxyNeedsAuth() const;
    QString proxyUser() const;
    QString proxyPassword() const;
    // Leaving out the later arguments does not mean "keep the old ones": a call with only a type
    // passes an empty host, port 0, no authentication and empty credentials.
    void setProxyType(int proxyType, const QString &host = QString(), int port = 0, bool needsAuth = false,
                      const QString &user = QString(), const QString &pass = QString());

    // ---- other keys ----
    QString certificatePath() const;
    void setCertificatePath(const QString &cPath);
    // The client-certificate password lives in the keychain, never in the file.
    QString certificatePasswd() const;
    void setCertificatePasswd(const QString &cPasswd);
    bool macFileProviderModeEnabled() const;
    void setMacFileProviderModeEnabled(bool enabled);
    // Needed next to the getter because a bool cannot tell a stored false from a value that was
    // never set.
    bool macFileProviderModeEnabledIsSet() const;
    bool fileProviderDomainsAppSandboxMigrationCompleted() const;
    void setFileProviderDomainsAppSandboxMigrationCompleted(bool completed);
    void removeFileProviderDomainMapping();

    // ---- exclude lists ----
    QString excludeFile(Scope scope) const;
    static QString excludeFileFromSystem();
    // Prepares the user's list and registers exactly one list with the exclude
    // matcher (or through the given registration function).
    static void setupDefaultExcludeFilePaths(const std::function<void(const QString &)> &addExcludeFilePath);
    static void setupDefaultExcludeFilePaths(ExcludedFiles &excludedFiles);

    // ---- window geometry ----
    // Defined by the program (src/gui/settings/configfilegeometry.cpp), which has the widgets.
    void saveGeometry(QWidget *w);
    void restoreGeometry(QWidget *w);
    void saveGeometryHeader(QHeaderView *header);
    void restoreGeometryHeader(QHeaderView *header);

protected:
    // Without an explicit default the fallback is an invalid QVariant, which toBool() turns into
    // false and toInt() into 0. Check isValid() where those must be told apart from a real
    // setting.
    QVariant getPolicySetting(const QString &setting, const QVariant &defaultValue = QVariant()) const;
    void storeData(const QString &group, const QString &key, const QVariant &value);
    // The group comes first here, but getValue() takes the key first. Both are QString, so swapped
    // arguments still compile and simply look up the wrong entry.
    QVariant retrieveData(const QString &group, const QString &key) const;
    void removeData(const QString &group, const QString &key);
    bool dataExists(const QString &group, const QString &key) const;

private:
    QVariant getValue(const QString &param, const QString &group = QString(), const QVariant &defaultValue = QVariant()) const;
    void setValue(const QString &key, const QVariant &value);
    QString keychainProxyPasswordKey() const;
    QString keychainCertificatePasswordKey() const;
    // The application name for registry and keychain look-ups.
    QString lookupAppName() const;
    // Each caller gets an object of its own, so a group opened on one does not affect look-ups
    // through another.
    std::unique_ptr<QSettings> settings() const;
    // The default is a bare count of milliseconds, so a fallback of 30 seconds is passed as 30000.
    std::chrono::milliseconds readMilliseconds(const QString &group, const QString &key, qint64 defaultValue) const;
    // Reads bool settings only, although setConnectionValue() accepts any QVariant.
    bool connectionValue(const QString &key, const QString &connection, bool defaultValue) const;
    void setConnectionValue(const QString &key, const QVariant &value, const QString &connection);

    // These three outlive every instance and are the only state that objects share in memory.
    static QString _confDir;
    static QString _discoveredLegacyConfigPath;
    static MigrationPhase _migrationPhase;
};

}
