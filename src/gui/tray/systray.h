#pragma once
// The program's icon in the notification area and the hub of what the tray
// shows: the icon's context menu, balloons, pausing and resuming all folders,
// the QML engine of every tray window, and the windows themselves placed
// beside the icon. One per process; QML reaches it as the singleton "Systray".

#include "gui/account/accountstate.h"
#include "gui/activity/activity.h"
#include "gui/folders/folderman.h"

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QStringListModel>
#include <QtCore/QUrl>
#include <QtQml/QQmlNetworkAccessManagerFactory>
#include <QtWidgets/QSystemTrayIcon>

#include <functional>
#include <memory>

class QMenu;
class QQmlApplicationEngine;
class QQuickWindow;
class QScreen;

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcSystray)

class UnifiedSearchWindows;

// The tray windows' network access: the client's own access manager with a
// disk cache in the application's cache folder.
class AccessManagerFactory : public QQmlNetworkAccessManagerFactory
{
public:
    ~AccessManagerFactory() override;
    QNetworkAccessManager *create(QObject *parent) override;
};

// What the per-account tray windows need of the tray users, by row of the
// user model (-1 where allowed: the current user). The user model provides it.
class TrayUsers
{
public:
    virtual ~TrayUsers();
    virtual int count() const = 0;
    virtual int currentUserId() const = 0;
    virtual QObject *user(int index) const = 0;
    virtual AccountState *accountState(int index) const = 0;
    // "avatar", "name", "server" (shortened) and "accentColor".
    virtual QVariantMap accountInfo(int index) const = 0;
    virtual QObject *activityModel(int index) const = 0;
    virtual bool isAssistantEnabled(int index) const = 0;
    virtual bool isUserConnected(int index) const = 0;
    virtual bool serverHasUserStatus(int index) const = 0;
    virtual void refresh(int index) = 0;
    virtual bool hasLocalFolder(int index) const = 0;
    virtual void openLocalFolder(int index) = 0;
    // The sync status summary of an activities window (owned by parent), and
    // pointing an existing one to an account.
    virtual QObject *createSyncStatusSummary(AccountState *accountState, QObject *parent) = 0;
    virtual void setSyncStatusAccount(QObject *summary, AccountState *accountState) = 0;
};

// The popup a click on the icon opens next to it.
class TrayPopup
{
public:
    virtual ~TrayPopup();
    // False when nothing was shown (the caller then keeps the tray closed).
    virtual bool show(QSystemTrayIcon *tray, const QRect &iconGeometry, int position) = 0;
    virtual void close() = 0;
};

class Systray : public QSystemTrayIcon
{
    Q_OBJECT
    Q_PROPERTY(QString windowTitle READ windowTitle CONSTANT)
    Q_PROPERTY(bool useNormalWindow READ useNormalWindow CONSTANT)
    Q_PROPERTY(bool syncIsPaused READ syncIsPaused WRITE setSyncIsPaused NOTIFY syncIsPausedChanged)
    Q_PROPERTY(bool anySyncFolders READ anySyncFolders NOTIFY anySyncFoldersChanged)
    Q_PROPERTY(bool isOpen READ isOpen WRITE setIsOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool enableAddAccount READ enableAddAccount CONSTANT)

public:
    enum class TaskBarPosition { Bottom = 0, Left = 1, Top = 2, Right = 3 };
    Q_ENUM(TaskBarPosition)
    enum class NotificationPosition { Default = 0, TopLeft = 1, TopRight = 2, BottomLeft = 3, BottomRight = 4 };
    Q_ENUM(NotificationPosition)
    enum class WindowPosition { Default = 0, Center = 1 };
    Q_ENUM(WindowPosition)
    enum class FileDetailsPage { Activity = 0, Sharing = 1 };
    Q_ENUM(FileDetailsPage)

    // The tray of the process, made on the first call.
    static Systray *instance();
    // Null while no tray exists (for parts that must not make one).
    static Systray *existingInstance();

    // The first tray made becomes the instance; tests make their own.
    explicit Systray(QObject *parent = nullptr);
    ~Systray() override;

    QQmlApplicationEngine *trayEngine() const;

    QString windowTitle() const;
    bool useNormalWindow() const;
    bool syncIsPaused() const { return _syncIsPaused; }
    bool anySyncFolders() const { return _anySyncFolders; }
    bool isOpen() const { return _isOpen; }
    bool enableAddAccount() const;

    bool isAnyWindowVisible() const;
    bool canForceSyncAllFolders() const;
    QMenu *contextMenu() const;

    // Seams filled by the program: the tray users (for the per-account
    // windows) and the popup a click opens. Without users the per-account
    // windows open nothing; without a popup the activities window opens.
    void setUsers(TrayUsers *users);
    TrayUsers *users() const { return _users; }
    void setPopup(std::unique_ptr<TrayPopup> popup);

    // Where usage events go: the account's managed-client agent; tests read them here.
    using UsageEventSink = std::function<void(Account *account, const QString &type, const QJsonObject &payload)>;
    void setUsageEventSink(UsageEventSink sink) { _usageEventSink = std::move(sink); }

    // ---- placement ----
    QScreen *cursorScreen() const;
    QRect screenGeometry() const;
    QRect availableScreenGeometry() const;
    QPoint trayIconCenter() const;
    TaskBarPosition taskbarScreenEdge() const;
    QRect clampWindowRect(int margin, const QPoint &topLeft, const QPoint &bottomRight) const;
    QPoint computeWindowReferencePoint() const;
    QPoint computeWindowPosition(int width, int height) const;
    QPoint computeNotificationReferencePoint(int spacing, NotificationPosition position) const;
    QPoint computeNotificationPosition(int width, int height, int spacing, NotificationPosition position) const;

    // ---- windows not opened from QML ----
    void createFileDetailsDialog(const QString &localPath);
    void createFileActionsDialog(const QString &localPath);
    void createFileActionsDialogWithAccountState(const QString &localPath, AccountState *accountState, const QString &fileId,
        const QString &remoteItemPath);
    bool raiseFileDetailsWindows(const QString &localPath);
    bool raiseFileDetailsWindows();
    QList<QQuickWindow *> fileDetailsWindows() const { return _fileDetailsWindows; }
    QObject *tokenDiscoveryDialog() const { return _tokenDiscoveryDialog.data(); }
    QObject *editLocallyLoadingDialog() const { return _editLocallyLoadingDialog.data(); }
    QQuickWindow *activitiesWindow(const QString &accountId) const;
    QQuickWindow *assistantWindow(const QString &accountId) const;
    QQuickWindow *searchWindow(AccountState *accountState) const;
    QQuickWindow *userStatusWindow() const;

    // A local file as a URL QML can open: "#", "?" and "%" stay part of the name.
    Q_INVOKABLE static QString localFileUrl(const QString &path);

    // Kept for callers that pass a point; the popup goes to the icon.
    void showTrayPopup(const QPoint &);

signals:
    void currentUserChanged();
    void openAccountWizard();
    void openSettings();
    void openTransferCenter();
    void openSettingsForSandboxReapproval();
    void openHelp();
    void shutdown();
    void showFileDetailsPage(const QString &fileLocalPath, FRW::Systray::FileDetailsPage page);
    void showFileDetails(FRW::AccountState *accountState, const QString &localPath, FRW::Systray::FileDetailsPage fileDetailsPage);
    void sendChatMessage(const QString &token, const QString &message, const QString &replyTo);
    // An error the user has to read; the tray shows it in a message dialog.
    void showErrorMessageDialog(const QString &error);
    void syncIsPausedChanged();
    void anySyncFoldersChanged();
    void isOpenChanged();
    void hideSettingsDialog();
    // A balloon was handed to the notification area.
    void messageShown(const QString &title, const QString &message);

public slots:
    void openUrlInBrowser(const QUrl &url) const;
    void setTrayEngine(QQmlApplicationEngine *trayEngine);
    void create();
    void showMessage(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::Information);
    void showUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl);
    void showParloMessage(const QString &title, const QString &message, const QString &replyTo, const QString &token,
        const FRW::AccountStatePtr &accountState);
    void createCallDialog(const FRW::Activity &callNotification, const FRW::AccountStatePtr &accountState);
    void createEditFileLocallyLoadingDialog(const QString &fileName);
    void destroyEditFileLocallyLoadingDialog();
    void createResolveConflictsDialog(const FRW::ActivityList &allConflicts);
    void createGovernanceLabelsDialog(const FRW::AccountPtr &account, const QString &fileName, const QString &fileId);
    void createEncryptionTokenDiscoveryDialog();
    void destroyEncryptionTokenDiscoveryDialog();
    void slotCurrentUserChanged();
    void forceWindowInit(QQuickWindow *window) const;
    void positionWindowAtTray(QQuickWindow *window) const;
    void positionWindowAtScreenCenter(QQuickWindow *window) const;
    void positionNotificationWindow(QQuickWindow *window) const;
    void destroyDialog(QQuickWindow *window) const;
    void showWindow(FRW::Systray::WindowPosition position = WindowPosition::Default);
    void showTrayPopup(FRW::Systray::WindowPosition position = WindowPosition::Default);
    // Closes an open popup and shows one built from the accounts as they are now.
    void reopenTrayPopup();
    void hideWindow();
    void showQMLWindow();
    void showActivitiesWindow(int userIndex = -1);
    void showAssistantWindow(int userIndex = -1);
    void showSearchWindow(int userIndex = -1);
    void showUserStatusWindow(int userIndex);
    void setSyncIsPaused(bool syncIsPaused);
    void setIsOpen(bool isOpen);
    void forceSyncAllFolders();
    void createShareDialog(const QString &localPath);
    void createFileActivityDialog(const QString &localPath);
    void showFileActionsDialog(const QString &localPath);
    void presentShareViewInTray(const QString &localPath);
    void presentFileActionsViewInSystray(const QString &localPath);

private slots:
    void slotUpdateSyncPausedState();
    void slotUnpauseAllFolders();
    void slotPauseAllFolders();
    void slotSyncFoldersChanged(const FRW::FolderMan::Map &map);

private:
    void rebuildContextMenu();
    // An open popup is built anew on the next turn, once, after the account
    // list changed; a closed one is opened then when asked (a new account).
    void scheduleTrayPopupRebuild(bool openWhenClosed);
    void applyPauseToAllFolders(bool pause);
    void centreAndShow(QQuickWindow *window) const;
    int resolveUserIndex(int userIndex) const;
    QObject *createFromSource(const QString &source, const QVariantMap &properties, bool listErrors, bool *componentFailed = nullptr);

    bool _isOpen = false;
    bool _popupRebuildPending = false;
    bool _popupOpenPending = false;
    bool _syncIsPaused = true;
    bool _anySyncFolders = false;
    QPointer<QQmlApplicationEngine> _trayEngine;
    QPointer<QMenu> _contextMenu;
    QHash<QString, QPointer<QQuickWindow>> _activitiesWindows;
    QHash<QString, QPointer<QQuickWindow>> _assistantWindows;
    QPointer<QQuickWindow> _userStatusWindow;
    AccessManagerFactory _accessManagerFactory;
    QSet<qint64> _notifiedCallIds;
    QPointer<QObject> _editLocallyLoadingDialog;
    QPointer<QObject> _tokenDiscoveryDialog;
    QList<QQuickWindow *> _fileDetailsWindows;
    QStringListModel _emptyActivityModel;
    // Search windows: one per account, gone when hidden.
    std::unique_ptr<UnifiedSearchWindows> _searchWindows;
    TrayUsers *_users = nullptr;
    std::unique_ptr<TrayPopup> _popup;
    UsageEventSink _usageEventSink;
};

}
