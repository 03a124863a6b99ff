/*
 * Keeps one User per account as the rows of a list model and tracks which row is current.
 * AccountManager signals add and drop rows, signals of each User become dataChanged for the roles
 * concerned, and FolderMan signals refresh the list of rows with sync errors. Most methods take a
 * row as their id, look it up through user() and do nothing when it is out of range. Every change
 * of the rows or of an avatar has to be followed by refreshAvatarSnapshot, since avatarSnapshot
 * reads that copy and not the users. The first fill runs with _init set, which holds back the
 * selection until all accounts are in.
 */
#include "gui/tray/usermodel.h"
#include "gui/tray/userappsmodel.h"

#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"
#include "gui/userstatus/userstatusselectormodel.h"
#include "libsync/config/configfile.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtGui/QIcon>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

namespace FRW {

Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {
    // Guards the images below, so that avatarSnapshot can serve a reader on another thread without
    // touching the User objects.
    QMutex avatarSnapshotMutex;
    QHash<int, QImage> avatarSnapshotImages;

    // The form in which the last selected account is stored in the configuration; an id that is
    // not a number gives 0.
    unsigned numericAccountId(const User *user)
    {
        return user->account()->id().toUInt();
    }

    bool hasFolderWithErrors(const AccountState *state)
    {
        auto *folderMan = FolderMan::instance();
        if (!folderMan) {
            return false;
        }
        for (Folder *folder : folderMan->map()) {
            if (folder->accountState() != state) {
                continue;
            }
            const SyncResult result = folder->syncResult();
            SyncResult::Status status = result.status();
            // Success and Problem are judged anew by needsAttention: a Problem that needs no
            // attention counts as fine, and a Success that does need it counts as an error here.
            // Other states keep their meaning.
            if (status == SyncResult::Success || status == SyncResult::Problem) {
                status = result.needsAttention() ? SyncResult::Problem : SyncResult::Success;
            }
            if (status == SyncResult::Problem || status == SyncResult::Error || status == SyncResult::SetupError) {
                return true;
            }
        }
        return false;
    }
}

UserModel *UserModel::instance()
{
    // Built on the first call and kept until the process ends. The constructor uses AccountManager
    // and connects to FolderMan only if that exists by then, so the time of the first call
    // matters.
    static UserModel *model = new UserModel;
    return model;
}

UserModel::UserModel(QObject *parent)
    : QAbstractListModel(parent)
    , _removalQuestion([](QMessageBox *box) {
        // By default the box is run modally and the clicked button decides. A replacement that
        // returns false makes removeAccount give up without looking at the button.
        box->exec();
        return true;
    })
{
    // The function captures this model, which is why the destructor has to take it back.
    UserStatusSelectorModel::setConnectorSource([this](int userIndex) { return userStatusConnector(userIndex); });
    // Accounts loaded before this model was created will not be announced again, so they are taken
    // in now; otherwise accountListInitialized starts the first fill.
    if (!AccountManager::instance()->accounts().isEmpty()) {
        initUserList();
    }
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &UserModel::updateSyncErrorUsers);
        connect(folderMan, &FolderMan::folderListChanged, this, &UserModel::updateSyncErrorUsers);
    }
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, [this] {
        // Additions during loading are left to initUserList, which takes in the complete list at
        // once and then selects the user.
        if (!_init) {
            buildUserList();
        }
    });
    connect(AccountManager::instance(), &AccountManager::accountListInitialized, this, &UserModel::initUserList);
    // An account removed elsewhere (settings, remote wipe) leaves the list too.
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, [this](AccountState *state) {
        // An account without a row gives -1, which dropUser ignores.
        dropUser(findUserIdForAccount(state));
    });
}

UserModel::~UserModel()
{
    // Taken back before the users are deleted, so the selector model cannot call into a model that
    // is going away.
    UserStatusSelectorModel::setConnectorSource(nullptr);
    qDeleteAll(_users);
}

void UserModel::initUserList()
{
    // Runs its body once: both the constructor and accountListInitialized may call it, and _init
    // is cleared at the end.
    if (!_init) {
        return;
    }
    buildUserList();
    if (!_users.isEmpty()) {
        // Read after the list is built, which works only because addUser selects nobody while
        // _init is set; selecting a row would already have overwritten the stored account.
        const unsigned lastSelected = ConfigFile().lastSelectedAccount();
        for (int row = 0; row < _users.size(); ++row) {
            if (numericAccountId(_users.at(row)) == lastSelected) {
                setCurrentUserId(row);
            }
        }
        // The stored account may be gone or never have been set, so the first row steps in.
        if (_currentUserId < 0) {
            setCurrentUserId(0);
        }
    }
    _init = false;
}

// Can be repeated at will, as addUser skips accounts that have a row. That is how a single new
// account is added: the whole list is offered again.
void UserModel::buildUserList()
{
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts) {
        addUser(state, false);
    }
}

void UserModel::addUser(const AccountStatePtr &state, bool isCurrent)
{
    const bool exists = std::any_of(_users.begin(), _users.end(), [&](const User *u) { return u->account() == state->account(); });
    if (!exists) {
        // After the first fill, a new account is selected only on request or when nobody is
        // current, as with the first account a user sets up.
        const bool select = isCurrent || (_currentUserId < 0 && !_init);
        const int row = int(_users.size());
        beginInsertRows(QModelIndex(), row, row);
        // Has no parent object, so the model owns it: dropUser disposes of a single user, the
        // destructor of those still in the list.
        auto *user = new User(state, isCurrent);
        connectUserSignals(user);
        _users.append(user);
        endInsertRows();
        refreshAvatarSnapshot();
        emit countChanged();
        if (select) {
            setCurrentUserId(int(_users.size()) - 1);
        } else {
            emit currentUserChanged();
        }
        user->setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
    }
    updateSyncErrorUsers();
}

void UserModel::connectUserSignals(User *user)
{
    // The row is looked up when the signal arrives, not when it is connected, because rows move:
    // removing row 0 turns row 2 into row 1. A user already taken from the list but not yet
    // deleted gives -1 and is ignored.
    const auto refresh = [this, user](const QList<int> &roles) {
        const int row = int(_users.indexOf(user));
        if (row >= 0) {
            emit dataChanged(index(row), index(row), roles);
        }
    };
    connect(user, &User::avatarChanged, this, [this, refresh] {
        // The snapshot comes first, so a view that reacts to dataChanged by loading the picture
        // finds the new one.
        refreshAvatarSnapshot();
        refresh({AvatarRole});
    });
    connect(user, &User::nameChanged, this, [refresh] { refresh({NameRole}); });
    connect(user, &User::statusChanged, this, [refresh] { refresh({StatusRole, StatusIconRole, StatusEmojiRole, StatusMessageRole}); });
    connect(user, &User::desktopNotificationsAllowedChanged, this, [refresh] { refresh({DesktopNotificationsAllowedRole}); });
    connect(user, &User::accountStateChanged, this, [refresh] { refresh({IsConnectedRole}); });
    // Only connected users are counted among the sync errors, so a change of connection can alter
    // that list without any folder changing.
    connect(user, &User::accountStateChanged, this, &UserModel::updateSyncErrorUsers);
    connect(user, &User::serverHasUserStatusChanged, this, [refresh] { refresh({ServerHasUserStatusRole}); });
    connect(user, &User::syncStatusChanged, this, [refresh] { refresh({SyncStatusIconRole, SyncStatusOkRole}); });
    connect(user, &User::recentActivitiesChanged, this, [refresh] { refresh({RecentActivitiesRole}); });
    connect(user, &User::trayNotificationsChanged, this, [refresh] { refresh({TrayNotificationsRole}); });
    connect(user, &User::accountAlertChanged, this, [refresh] { refresh({AccountAlertRole}); });
    connect(user, &User::assistantStateChanged, this, [refresh] { refresh({AssistantEnabledRole}); });
    // Fetched navigation apps rebuild the tray's "More apps".
    connect(user, &User::featuredAppChanged, this, [] { UserAppsModel::instance()->buildAppList(); });
}

void UserModel::setCurrentUserId(int id)
{
    // A negative id means that nobody is current. It is neither written to the configuration nor
    // signalled twice.
    if (id < 0) {
        if (id == _currentUserId) {
            return;
        }
        _currentUserId = id;
        emit currentUserChanged();
        return;
    }
    if (id >= _users.size()) {
        return;
    }
    // The flag in the user and the index in the model can get out of step when rows are removed,
    // so each is checked by itself. If the current row 2 becomes row 1, the flag is right but the
    // index is not; if the current row is removed and the next one takes its place, the index is
    // right but the flag is not. The signal is left out only when both already fit.
    const bool alreadyFlagged = _users.at(id)->isCurrentUser();
    if (!alreadyFlagged) {
        for (User *u : std::as_const(_users)) {
            u->setCurrentUser(false);
        }
        _users.at(id)->setCurrentUser(true);
    }
    if (id != _currentUserId) {
        ConfigFile().setLastSelectedAccount(numericAccountId(_users.at(id)));
        _currentUserId = id;
    } else if (alreadyFlagged) {
        return;
    }
    emit currentUserChanged();
}

void UserModel::updateSyncErrorUsers()
{
    QList<int> rows;
    for (int row = 0; row < _users.size(); ++row) {
        const AccountStatePtr state = _users.at(row)->accountState();
        if (state && state->isConnected() && hasFolderWithErrors(state.data())) {
            rows.append(row);
        }
    }
    // Folder state signals come often during a sync; comparing the rows keeps listeners from
    // updating when nothing changed.
    if (rows != _syncErrorUsers) {
        _syncErrorUsers = rows;
        emit syncErrorUsersChanged();
    }
}

void UserModel::removeAccount(int id)
{
    User *target = user(id);
    if (!target) {
        return;
    }
    QMessageBox box(QMessageBox::Question, tr("Confirm Account Removal"),
        tr("<p>Do you really want to remove the connection to the account <i>%1</i>?</p>"
           "<p><b>Note:</b> This will <b>not</b> delete any files.</p>")
            .arg(Utility::escape(target->name())),
        QMessageBox::NoButton, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.setObjectName(QStringLiteral("confirmAccountRemovalBox"));
    QPushButton *yes = box.addButton(tr("Remove connection"), QMessageBox::YesRole);
    yes->setObjectName(QStringLiteral("removeConnectionButton"));
    box.addButton(tr("Cancel"), QMessageBox::NoRole)->setObjectName(QStringLiteral("cancelButton"));
    // Closing the box without the remove button, by Cancel or by the Escape key, leaves the
    // account alone.
    if (!_removalQuestion(&box) || box.clickedButton() != yes) {
        return;
    }
    target->removeAccount();
    // Removing the account may have taken the row out already.
    dropUser(int(_users.indexOf(target)));
}

// Reached from removeAccount and from accountRemoved, possibly both for one account; the second
// call finds no row and returns.
void UserModel::dropUser(int id)
{
    User *target = user(id);
    if (!target) {
        return;
    }
    beginRemoveRows(QModelIndex(), id, id);
    _users.removeAt(id);
    endRemoveRows();
    refreshAvatarSnapshot();
    emit countChanged();
    // The user of a removed account must not keep polling for it.
    target->deleteLater();

    const int n = int(_users.size());
    const int c = _currentUserId;
    // Brings the current index in line with the moved rows. With one user left that one becomes
    // current, with none the index is -1. With more, a current row behind the removed one moves
    // up, for example from 2 to 1 when row 0 goes. If the current row itself went, the user now in
    // its place follows, or the one before it if it was the last. A current row in front needs no
    // change.
    if (n <= 1) {
        setCurrentUserId(n - 1);
    } else if (c > id) {
        setCurrentUserId(c - 1);
    } else if (c == id) {
        setCurrentUserId(id < n ? id : id - 1);
    }
    // The error list holds rows, which have just shifted, so it is worked out again.
    updateSyncErrorUsers();
}

int UserModel::rowCount(const QModelIndex &) const
{
    return int(_users.size());
}

QHash<int, QByteArray> UserModel::roleNames() const
{
    return {{NameRole, "name"}, {ServerRole, "server"}, {ServerHasUserStatusRole, "serverHasUserStatus"}, {StatusRole, "status"},
        {StatusIconRole, "statusIcon"}, {StatusEmojiRole, "statusEmoji"}, {StatusMessageRole, "statusMessage"},
        {DesktopNotificationsAllowedRole, "desktopNotificationsAllowed"}, {AvatarRole, "avatar"}, {IsCurrentUserRole, "isCurrentUser"},
        {IsConnectedRole, "isConnected"}, {IdRole, "id"}, {CanLogoutRole, "canLogout"}, {RemoveAccountTextRole, "removeAccountText"},
        {SyncStatusIconRole, "syncStatusIcon"}, {SyncStatusOkRole, "syncStatusOk"}, {RecentActivitiesRole, "recentActivities"},
        {AssistantEnabledRole, "assistantEnabled"}, {TrayNotificationsRole, "trayNotifications"}, {AccountAlertRole, "accountAlert"}};
}

QVariant UserModel::data(const QModelIndex &index, int role) const
{
    const User *u = user(index.row());
    // An invalid index has row -1 and so no user; roles outside the range this model defines give
    // an empty value.
    if (!u || role < NameRole || role > AccountAlertRole) {
        return QVariant();
    }
    switch (role) {
    case NameRole:
        return u->name();
    case ServerRole:
        return u->server(true);
    case ServerHasUserStatusRole:
        return u->serverHasUserStatus();
    case StatusRole:
        return QVariant::fromValue(u->status());
    case StatusIconRole:
        return u->statusIcon();
    case StatusEmojiRole:
        return u->statusEmoji();
    case StatusMessageRole:
        return u->statusMessage();
    case DesktopNotificationsAllowedRole:
        return u->isDesktopNotificationsAllowed();
    case AvatarRole:
        return u->avatarUrl();
    case IsCurrentUserRole:
        return u->isCurrentUser();
    case IsConnectedRole:
        return u->isConnected();
    case IdRole:
        // The row, not the account's id. It is what login, logout, removeAccount and the like
        // expect, and it changes when an earlier row is removed.
        return index.row();
    case CanLogoutRole:
        return u->canLogout();
    case RemoveAccountTextRole:
        return u->isPublicShareLink() ? tr("Leave share") : tr("Remove account");
    case SyncStatusIconRole:
        return u->syncStatusIcon();
    case SyncStatusOkRole:
        return u->syncStatusOk();
    case RecentActivitiesRole:
        return u->recentActivities();
    case AssistantEnabledRole:
        return u->isAssistantEnabled();
    case TrayNotificationsRole:
        return u->trayNotifications();
    case AccountAlertRole:
        return u->accountAlert();
    default:
        return QVariant();
    }
}

User *UserModel::user(int id) const
{
    return id >= 0 && id < _users.size() ? _users.at(id) : nullptr;
}

// Null while nobody is current, so callers have to check.
ActivityListModel *UserModel::currentActivityModel() const
{
    const User *u = currentUser();
    return u ? u->getActivityModel() : nullptr;
}

User *UserModel::findUserForAccount(AccountState *state) const
{
    const int row = findUserIdForAccount(state);
    return row >= 0 ? _users.at(row) : nullptr;
}

int UserModel::findUserIdForAccount(AccountState *state) const
{
    if (!state || !state->account()) {
        return -1;
    }
    for (int row = 0; row < _users.size(); ++row) {
        // Compared by account id, so a different state object for the same account still finds its
        // row.
        if (_users.at(row)->account()->id() == state->account()->id()) {
            return row;
        }
    }
    return -1;
}

// Takes the account's id, not a row. The comparison is made on the text, so 7 matches "7" but not
// "007".
QImage UserModel::avatarById(int id) const
{
    for (const User *u : _users) {
        if (u->account()->id() == QString::number(id)) {
            return u->avatar();
        }
    }
    return QImage();
}

void UserModel::refreshAvatarSnapshot() const
{
    QHash<int, QImage> images;
    for (const User *u : _users) {
        bool numeric = false;
        const int id = u->account()->id().toInt(&numeric);
        // Applies the rule of avatarById: only ids that read the same after conversion count, so
        // "007" is left out, and the first user with an id wins.
        if (numeric && QString::number(id) == u->account()->id() && !images.contains(id)) {
            images.insert(id, u->avatar());
        }
    }
    // The new images are collected before the lock is taken, so a reader waits only for the
    // assignment.
    const QMutexLocker lock(&avatarSnapshotMutex);
    avatarSnapshotImages = images;
}

// An unknown id gives a null image. The image is returned by value, so the caller can go on using
// it after the lock is released.
QImage UserModel::avatarSnapshot(int id)
{
    const QMutexLocker lock(&avatarSnapshotMutex);
    return avatarSnapshotImages.value(id);
}

QList<AccountApp *> UserModel::appList() const
{
    const User *u = currentUser();
    return u ? u->accountState()->appList() : QList<AccountApp *>();
}

QImage UserModel::syncStatusIconImage(int id) const
{
    const User *u = user(id);
    if (!u) {
        return QImage();
    }
    // QIcon needs a resource path and not a URL: qrc:/a/b.svg has the path /a/b.svg, which becomes
    // :/a/b.svg with the colon in front.
    const QIcon icon(QLatin1Char(':') + u->syncStatusIcon().path(QUrl::FullyDecoded));
    return icon.pixmap(18, 18).toImage();
}

QString UserModel::currentUserServer() const
{
    const User *u = currentUser();
    return u ? u->server(true) : QString();
}

bool UserModel::isUserConnected(int id) const
{
    const User *u = user(id);
    return u && u->isConnected();
}

// Also serves UserStatusSelectorModel through the function set in the constructor; a row out of
// range gives a null pointer.
std::shared_ptr<UserStatusConnector> UserModel::userStatusConnector(int id) const
{
    const User *u = user(id);
    return u ? u->account()->userStatusConnector() : nullptr;
}

void UserModel::fetchCurrentActivityModel()
{
    if (User *u = currentUser()) {
        u->slotRefresh();
    }
}

void UserModel::fetchActivityPreview(int id)
{
    if (User *u = user(id)) {
        u->slotRefreshActivityPreview();
    }
}

void UserModel::dismissNotification(int id, int activityIndex)
{
    if (User *u = user(id)) {
        u->getActivityModel()->slotTriggerDismiss(activityIndex);
    }
}

void UserModel::triggerNotificationAction(int id, int activityIndex, int actionIndex)
{
    if (User *u = user(id)) {
        u->getActivityModel()->slotTriggerAction(activityIndex, actionIndex);
    }
}

void UserModel::openCurrentAccountLocalFolder()
{
    if (User *u = currentUser()) {
        u->openLocalFolder();
    }
}

void UserModel::openCurrentAccountServer()
{
    if (User *u = currentUser()) {
        u->openServer();
    }
}

void UserModel::openCurrentAccountFolderFromTrayInfo(const QString &fullRemotePath)
{
    if (User *u = currentUser()) {
        u->openFolderLocallyOrInBrowser(fullRemotePath);
    }
}

void UserModel::openCurrentAccountFeaturedApp()
{
    User *u = currentUser();
    if (!u) {
        return;
    }
    if (!u->isFeaturedAppEnabled()) {
        qCWarning(lcActivity) << "There is no feature app enabled on" << u->server(true);
        return;
    }
    // The app can be null even though the feature is enabled, in which case nothing is opened.
    if (const AccountApp *app = u->parloApp()) {
        Utility::openBrowser(app->url());
    }
}

void UserModel::login(int id)
{
    if (User *u = user(id)) {
        u->login();
    }
}

void UserModel::logout(int id)
{
    if (User *u = user(id)) {
        u->logout();
    }
}

void UserModel::folderOverSizeLimit(const QString &folderPath, qint64 limitMb, bool syncingStopped)
{
    // The folder is known only through sender(), so this works as a slot called by a folder's
    // signal; a plain call finds no sender and does nothing.
    const auto *folder = qobject_cast<Folder *>(sender());
    if (!folder) {
        return;
    }
    if (User *u = findUserForAccount(folder->accountState())) {
        u->slotAddNotification(folder, User::folderOverLimitActivity(folder, folderPath, limitMb, syncingStopped));
    }
}

void UserModel::connectFolderNotices(FolderMan *folderMan)
{
    const auto connectFolders = [this, folderMan] {
        for (Folder *folder : folderMan->map()) {
            // The function runs again over all folders whenever the list changes. UniqueConnection
            // keeps folders already connected from reporting twice, and it needs a member function
            // as the target, since Qt cannot compare lambdas.
            connect(folder, &Folder::folderOverSizeLimit, this, &UserModel::folderOverSizeLimit, Qt::UniqueConnection);
        }
    };
    // Folders that exist already are connected at once; later ones follow when folderListChanged
    // arrives.
    connectFolders();
    connect(folderMan, &FolderMan::folderListChanged, this, connectFolders);
}

}
