#pragma once
// The list of tray users, one row per account, with the current row the
// tray shows and the rows whose accounts have sync errors; QML acts on an
// account by its row number.

#include "gui/tray/user.h"

#include <QtCore/QAbstractListModel>
#include <QtCore/QList>
#include <QtGui/QImage>

#include <functional>
#include <memory>

class QMessageBox;

namespace FRW {

class FolderMan;

class UserModel : public QAbstractListModel
{
    Q_OBJECT
    Q_PROPERTY(FRW::User *currentUser READ currentUser NOTIFY currentUserChanged)
    Q_PROPERTY(int currentUserId READ currentUserId WRITE setCurrentUserId NOTIFY currentUserChanged)
    Q_PROPERTY(int count READ numUsers NOTIFY countChanged)
    Q_PROPERTY(bool hasSyncErrors READ hasSyncErrors NOTIFY syncErrorUsersChanged)
    Q_PROPERTY(int syncErrorUserCount READ syncErrorUserCount NOTIFY syncErrorUsersChanged)
    Q_PROPERTY(int firstSyncErrorUserId READ firstSyncErrorUserId NOTIFY syncErrorUsersChanged)
    Q_PROPERTY(FRW::User *firstSyncErrorUser READ firstSyncErrorUser NOTIFY syncErrorUsersChanged)

public:
    enum UserRoles {
        NameRole = Qt::UserRole + 1,
        ServerRole,
        ServerHasUserStatusRole,
        StatusRole,
        StatusIconRole,
        StatusEmojiRole,
        StatusMessageRole,
        DesktopNotificationsAllowedRole,
        AvatarRole,
        IsCurrentUserRole,
        IsConnectedRole,
        IdRole,
        CanLogoutRole,
        RemoveAccountTextRole,
        SyncStatusIconRole,
        SyncStatusOkRole,
        RecentActivitiesRole,
        AssistantEnabledRole,
        TrayNotificationsRole,
        AccountAlertRole,
    };
    Q_ENUM(UserRoles)

    // The process-wide model, made on first use.
    static UserModel *instance();

    // The removal question; tests answer it through the box they are handed
    // before it runs (the default runs it modally).
    using RemovalQuestion = std::function<bool(QMessageBox *box)>;
    void setRemovalQuestion(RemovalQuestion question) { _removalQuestion = std::move(question); }

    explicit UserModel(QObject *parent = nullptr);
    ~UserModel() override;

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role) const override;
    QHash<int, QByteArray> roleNames() const override;

    User *user(int id) const;
    User *currentUser() const { return user(_currentUserId); }
    int currentUserId() const { return _currentUserId; }
    ActivityListModel *currentActivityModel() const;
    User *findUserForAccount(AccountState *state) const;
    int findUserIdForAccount(AccountState *state) const;
    QImage avatarById(int id) const;
    // What avatarById gives, readable from any thread (the image loader's):
    // a copy the main thread refreshes whenever a user or an avatar changes.
    static QImage avatarSnapshot(int id);
    QList<AccountApp *> appList() const;
    QImage syncStatusIconImage(int id) const;

    bool hasSyncErrors() const { return !_syncErrorUsers.isEmpty(); }
    int syncErrorUserCount() const { return int(_syncErrorUsers.size()); }
    int firstSyncErrorUserId() const { return _syncErrorUsers.isEmpty() ? -1 : _syncErrorUsers.first(); }
    User *firstSyncErrorUser() const { return user(firstSyncErrorUserId()); }

    Q_INVOKABLE int numUsers() const { return rowCount(); }
    Q_INVOKABLE QString currentUserServer() const;
    Q_INVOKABLE bool isUserConnected(int id) const;
    Q_INVOKABLE std::shared_ptr<FRW::UserStatusConnector> userStatusConnector(int id) const;

    // Hands a folder's over-limit notice to the user of its account; the
    // folder manager's folders are connected to it now and when they change.
    void connectFolderNotices(FolderMan *folderMan);

public slots:
    void fetchCurrentActivityModel();
    void fetchActivityPreview(int id);
    void dismissNotification(int id, int activityIndex);
    void triggerNotificationAction(int id, int activityIndex, int actionIndex);
    void openCurrentAccountLocalFolder();
    void openCurrentAccountServer();
    void openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath);
    void openCurrentAccountFeaturedApp();
    void refreshSyncErrorUsers() { updateSyncErrorUsers(); }
    void setCurrentUserId(int id);
    void login(int id);
    void logout(int id);
    void removeAccount(int id);

signals:
    void addAccount();
    void currentUserChanged();
    void countChanged();
    void syncErrorUsersChanged();

private slots:
    void folderOverSizeLimit(const QString &folderPath, qint64 limitMb, bool syncingStopped);

private:
    void initUserList();
    void buildUserList();
    void addUser(const AccountStatePtr &state, bool isCurrent);
    void updateSyncErrorUsers();
    void connectUserSignals(User *user);
    void refreshAvatarSnapshot() const;
    // Takes the row out and moves the selection with it.
    void dropUser(int id);

    QList<User *> _users;
    int _currentUserId = -1;
    bool _init = true;
    QList<int> _syncErrorUsers;
    RemovalQuestion _removalQuestion;
};

}
