#pragma once
// The tray's object for one account: keeps the account's feed and server
// notifications current (polling, or push events once the push client is
// ready), turns sync results, errors, calls and quota changes into entries
// and desktop notifications, carries out notification actions, and shows
// the account's face (name, status, colours, sync state, team folders).

#include "gui/account/accountstate.h"
#include "gui/activity/activity.h"
#include "gui/activity/activitylistmodel.h"
#include "gui/tray/userassistant.h"
#include "libsync/network/userstatusconnector.h"
#include "libsync/propagation/progressdispatcher.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QMimeDatabase>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QVariantList>
#include <QtCore/QVariantMap>
#include <QtGui/QColor>
#include <QtGui/QImage>

#include <array>
#include <chrono>
#include <functional>

class QNetworkReply;

namespace FRW {

class Folder;

// One entry of the tray's folder menu: the account's sync folder or a team
// folder of the server.
class TrayFolderInfo
{
    Q_GADGET
    Q_PROPERTY(QString name MEMBER _name)
    Q_PROPERTY(QString parentPath MEMBER _parentPath)
    Q_PROPERTY(QString fullPath MEMBER _fullPath)
    Q_PROPERTY(bool isGroupFolder READ isGroupFolder CONSTANT)

public:
    enum FolderType { SyncFolder = 0, GroupFolder = 1 };
    Q_ENUM(FolderType)

    TrayFolderInfo() = default;
    TrayFolderInfo(const QString &name, const QString &parentPath, const QString &fullPath, FolderType type)
        : _name(name)
        , _parentPath(parentPath)
        , _fullPath(fullPath)
        , _type(type)
    {
    }
    bool isGroupFolder() const { return _type == GroupFolder; }
    // Equal for change detection: same kind and full path.
    bool sameEntry(const TrayFolderInfo &other) const { return _type == other._type && _fullPath == other._fullPath; }

    QString _name;
    QString _parentPath;
    QString _fullPath;
    FolderType _type = SyncFolder;
};

// What a tray user asks of the tray controller. The GUI installs the
// controller's answers; tests record them.
struct TrayUserHooks
{
    // A tray window or another tray-managed window is visible.
    std::function<bool()> isAnyWindowVisible;
    // Opens the ringing window of a call (one per notification id).
    std::function<void(const Activity &call, const AccountStatePtr &accountState)> createCallDialog;
    // A chat message as a desktop notification.
    std::function<void(const QString &title, const QString &message, const QString &replyTo, const QString &token,
        const AccountStatePtr &accountState)>
        showParloMessage;
    // The settings window.
    std::function<void()> openSettings;

    // Visible: any top-level window; calls: logged only; chat: a plain
    // balloon; settings: nothing.
    static TrayUserHooks defaults();
};

class User : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString name READ name NOTIFY nameChanged)
    Q_PROPERTY(QString server READ server CONSTANT)
    Q_PROPERTY(QColor headerColor READ headerColor NOTIFY headerColorChanged)
    Q_PROPERTY(QColor headerTextColor READ headerTextColor NOTIFY headerTextColorChanged)
    Q_PROPERTY(QColor accentColor READ accentColor NOTIFY accentColorChanged)
    Q_PROPERTY(bool serverHasUserStatus READ serverHasUserStatus NOTIFY serverHasUserStatusChanged)
    Q_PROPERTY(FRW::UserStatus::OnlineStatus status READ status NOTIFY statusChanged)
    Q_PROPERTY(QUrl statusIcon READ statusIcon NOTIFY statusChanged)
    Q_PROPERTY(QString statusEmoji READ statusEmoji NOTIFY statusChanged)
    Q_PROPERTY(QString statusMessage READ statusMessage NOTIFY statusChanged)
    Q_PROPERTY(bool desktopNotificationsAllowed READ isDesktopNotificationsAllowed NOTIFY desktopNotificationsAllowedChanged)
    Q_PROPERTY(bool hasLocalFolder READ hasLocalFolder NOTIFY hasLocalFolderChanged)
    Q_PROPERTY(bool isFeaturedAppEnabled READ isFeaturedAppEnabled NOTIFY featuredAppChanged)
    Q_PROPERTY(QString featuredAppIcon READ featuredAppIcon NOTIFY featuredAppChanged)
    Q_PROPERTY(QString featuredAppAccessibleName READ featuredAppAccessibleName NOTIFY featuredAppChanged)
    Q_PROPERTY(QString avatar READ avatarUrl NOTIFY avatarChanged)
    Q_PROPERTY(QVariantMap accountAlert READ accountAlert NOTIFY accountAlertChanged)
    Q_PROPERTY(QUrl syncStatusIcon READ syncStatusIcon NOTIFY syncStatusChanged)
    Q_PROPERTY(bool syncStatusOk READ syncStatusOk NOTIFY syncStatusChanged)
    Q_PROPERTY(bool isConnected READ isConnected NOTIFY accountStateChanged)
    Q_PROPERTY(bool needsToSignTermsOfService READ needsToSignTermsOfService NOTIFY accountStateChanged)
    Q_PROPERTY(bool canLogout READ canLogout CONSTANT)
    Q_PROPERTY(bool isAssistantEnabled READ isAssistantEnabled NOTIFY assistantStateChanged)
    // The conversation with the server's assistant, held by the user's UserAssistant.
    Q_PROPERTY(QString assistantQuestion READ assistantQuestion NOTIFY assistantQuestionChanged)
    Q_PROPERTY(QString assistantResponse READ assistantResponse NOTIFY assistantResponseChanged)
    Q_PROPERTY(QString assistantError READ assistantError NOTIFY assistantErrorChanged)
    Q_PROPERTY(QVariantList assistantMessages READ assistantMessages NOTIFY assistantMessagesChanged)
    Q_PROPERTY(bool assistantRequestInProgress READ assistantRequestInProgress NOTIFY assistantRequestInProgressChanged)
    Q_PROPERTY(QVariantList groupFolders READ groupFolders NOTIFY groupFoldersChanged)
    Q_PROPERTY(QVariantList recentActivities READ recentActivities NOTIFY recentActivitiesChanged)
    Q_PROPERTY(QVariantList trayNotifications READ trayNotifications NOTIFY trayNotificationsChanged)

public:
    // A refresh that polls runs at most this often (ms); so does the preview.
    static constexpr qint64 fullCheckThrottleMsecs = 15000;
    // Error entries of one item live this long (ms), checked at this interval.
    static constexpr qint64 errorEntryLifetimeMsecs = 600000;
    static constexpr int expiryCheckIntervalMsecs = 60000;
    // The memory of shown notifications is forgotten this long after the last one (ms).
    static constexpr qint64 shownNotificationMemoryMsecs = 3600000;
    static constexpr int recentActivityCount = 5;

    // The tray controller's answers for every user (defaults until set).
    static void setTrayHooks(TrayUserHooks hooks);
    static const TrayUserHooks &trayHooks();

    User(AccountStatePtr account, bool isCurrent = false, QObject *parent = nullptr);
    ~User() override;

    // Tests bring their own wall clock (milliseconds since the epoch) for
    // the expiry of error entries.
    void setEpochClock(std::function<qint64()> clock) { _epochMsecs = std::move(clock); }

    AccountStatePtr accountState() const { return _account; }
    AccountPtr account() const;
    ActivityListModel *getActivityModel() const { return _activityModel; }
    void refresh() { slotRefresh(); }
    bool isPollTimerActive() const { return _pollTimer.isActive(); }
    bool isExpiryTimerActive() const { return _expiryTimer.isActive(); }
    int pendingNotificationRequests() const { return _pendingNotificationRequests; }
    bool isNotificationFetchRunning() const { return _notificationFetchRunning; }

    // Account-facing values
    QString name() const;
    QString server(bool shortened = true) const;
    bool isPublicShareLink() const;
    QColor headerColor() const;
    QColor headerTextColor() const;
    QColor accentColor() const;
    bool serverHasUserStatus() const;
    UserStatus::OnlineStatus status() const;
    QUrl statusIcon() const;
    QString statusEmoji() const;
    QString statusMessage() const;
    bool isDesktopNotificationsAllowed() const;
    bool hasLocalFolder() const { return getFolder() != nullptr; }
    bool isFeaturedAppEnabled() const { return isAssistantEnabled(); }
    QString featuredAppIcon() const;
    QString featuredAppAccessibleName() const;
    QImage avatar() const;
    QString avatarUrl() const;
    QVariantMap accountAlert() const { return _accountAlert; }
    QUrl syncStatusIcon() const { return _syncStatusIcon; }
    bool syncStatusOk() const { return _syncStatusOk; }
    bool isConnected() const;
    bool needsToSignTermsOfService() const;
    bool canLogout() const { return !isPublicShareLink(); }
    bool isAssistantEnabled() const;
    QString assistantQuestion() const { return _assistant->assistantQuestion(); }
    QString assistantResponse() const { return _assistant->assistantResponse(); }
    QString assistantError() const { return _assistant->assistantError(); }
    QVariantList assistantMessages() const { return _assistant->assistantMessages(); }
    bool assistantRequestInProgress() const { return _assistant->assistantRequestInProgress(); }
    Q_INVOKABLE void submitAssistantQuestion(const QString &question) { _assistant->submitAssistantQuestion(question); }
    Q_INVOKABLE void clearAssistantResponse() { _assistant->clearAssistantResponse(); }
    QVariantList groupFolders() const { return _groupFolders; }
    QVariantList recentActivities() const;
    QVariantList trayNotifications() const;

    bool isCurrentUser() const { return _isCurrentUser; }
    void setCurrentUser(bool isCurrent) { _isCurrentUser = isCurrent; }
    Folder *getFolder() const;
    AccountApp *parloApp() const;

    void login() const;
    void logout() const;
    void removeAccount() const;
    void openLocalFolder() const;
    void openFolderLocallyOrInBrowser(const QString &fullRemotePath) const;

    // The over-limit notice of a folder, handed to its account's user
    // through slotAddNotification (a folder path relative to the folder).
    static Activity folderOverLimitActivity(const Folder *folder, const QString &folderPath, qint64 limitMb, bool syncingStopped);

    // Which of 80, 90 and 95 % to announce when the used share moves from
    // previous to current; 0 for none.
    static int quotaThresholdToAnnounce(int previous, int current);
    // The used share in whole percent, rounded half away from zero, at most 100.
    static int quotaPercent(qint64 usedBytes, qint64 availableBytes);

signals:
    void nameChanged();
    void hasLocalFolderChanged();
    void featuredAppChanged();
    void avatarChanged();
    void recentActivitiesChanged();
    void trayNotificationsChanged();
    void accountAlertChanged();
    void accountStateChanged();
    void serverHasUserStatusChanged();
    void statusChanged();
    void desktopNotificationsAllowedChanged();
    void headerColorChanged();
    void headerTextColorChanged();
    void accentColorChanged();
    void syncStatusChanged();
    void groupFoldersChanged();
    void assistantStateChanged();
    void assistantQuestionChanged();
    void assistantResponseChanged();
    void assistantErrorChanged();
    void assistantMessagesChanged();
    void assistantRequestInProgressChanged();

public slots:
    void slotItemCompleted(const QString &folder, const FRW::SyncFileItemPtr &item);
    void slotProgressInfo(const QString &folder, const FRW::ProgressInfo &progress);
    void slotAddError(const QString &folderAlias, const QString &message, FRW::ErrorCategory category);
    void slotAddErrorToGui(const QString &folderAlias, FRW::SyncFileItem::Status status, const QString &errorMessage,
        const QString &subject, FRW::ErrorCategory category);
    void slotAddNotification(const FRW::Folder *folder, const FRW::Activity &activity);
    void slotNotificationRequestFinished(int statusCode);
    void slotNotifyNetworkError(QNetworkReply *reply);
    void slotEndNotificationRequest(int replyCode);
    void slotNotifyServerFinished(const QString &reply, int replyCode);
    void slotSendNotificationRequest(const QString &accountName, const QString &link, const QByteArray &verb, int row);
    void slotBuildNotificationDisplay(const FRW::ActivityList &list);
    void slotNotificationFetchFinished();
    void slotBuildIncomingCallDialogs(const FRW::ActivityList &list);
    void slotRefreshNotifications();
    void slotRefreshActivitiesInitial();
    void slotRefreshActivityPreview();
    void slotRefreshActivities();
    void slotRefresh();
    void slotRefreshUserStatus();
    void slotRefreshImmediately();
    void setNotificationRefreshInterval(std::chrono::milliseconds interval);
    void slotRebuildNavigationAppList();
    void forceSyncNow() const;
    void openServer() const;
    void slotAccountCapabilitiesChangedRefreshGroupFolders();
    void slotFetchGroupFolders();

private slots:
    void slotPushNotificationsReady();
    void slotDisconnectPushNotifications();
    void slotReceivedPushFilesChanges(FRW::Account *account);
    void slotReceivedPushFileIdsChanges(FRW::Account *account, const QList<qint64> &fileIds);
    void slotReceivedPushNotification(FRW::Account *account);
    void slotReceivedPushActivity(FRW::Account *account);
    void slotCheckExpiredActivities();
    void slotGroupFoldersFetched(QNetworkReply *reply);
    void slotQuotaChanged(const int64_t &usedBytes, const int64_t &availableBytes);
    void checkNotifiedNotifications();
    void showDesktopNotification(const QString &title, const QString &message, qint64 notificationId);
    void showDesktopNotification(const FRW::Activity &activity);
    void showDesktopNotification(const FRW::ActivityList &activityList);
    void showDesktopParloNotification(const FRW::Activity &activity);

private:
    bool tryUsePushNotifications();
    void subscribeToPushEvents();
    bool activityFetchAllowed() const;
    bool desktopNotificationPermitted(qint64 id);
    bool wasNotificationShown(qint64 id);
    void certificateMigrationChanged();
    bool isFolderOfThisAccount(const Folder *folder) const;
    void processCompletedSyncItem(const Folder *folder, const SyncFileItemPtr &item);
    // The account's address as text, made again only when the address has
    // changed: every synced file's preview starts with it.
    const QString &accountUrlText(const QUrl &url);
    void refreshAccountAlert();
    QVariantMap computeAccountAlert() const;
    // Adds (sign 1) or takes away (sign -1) the activity rows first..last.
    void countRowSeverities(int first, int last, int sign);
    void refreshSyncStatus();
    void addGroupFolder(const QString &mountPoint);
    void prependLocalFolder();
    qint64 nowEpochMsecs() const { return _epochMsecs(); }

    AccountStatePtr _account;
    bool _isCurrentUser = false;
    ActivityListModel *_activityModel = nullptr;
    UserAssistant *_assistant = nullptr;
    QVariantMap _accountAlert;
    // The activity model's rows by severity (0 none, 1 warning, 2 error),
    // counted as rows come and go: the alert, computed again for every added
    // row, reads these instead of looking at every row.
    std::array<int, 3> _rowsBySeverity{};
    QVariantList _groupFolders;
    QTimer _expiryTimer;
    QTimer _pollTimer;
    QHash<AccountState *, QElapsedTimer> _lastFullCheck;
    QElapsedTimer _previewThrottle;
    QElapsedTimer _sinceLastDesktopNotification;
    QSet<qint64> _shownNotificationIds;
    QMimeDatabase _mimeTypes;
    QUrl _accountUrl;
    QString _accountUrlText;
    int _pendingNotificationRequests = 0;
    bool _notificationFetchRunning = false;
    int _lastQuotaPercent = 0;
    Activity _quotaActivity;
    QUrl _syncStatusIcon;
    bool _syncStatusOk = true;
    QList<QMetaObject::Connection> _pushConnections;
    std::function<qint64()> _epochMsecs;
};

}

Q_DECLARE_METATYPE(FRW::TrayFolderInfo)
