// The tray user's construction, refresh cycle and account-facing values.
#include "gui/tray/user.h"

#include "gui/account/accountmanager.h"
#include "gui/activity/syncstatussummary.h"
#include "gui/folders/folderman.h"
#include "gui/folderwiring.h"
#include "gui/guiutility.h"
#include "libsync/account/capabilities.h"
#include "libsync/account/pushnotifications.h"
#include "libsync/config/configfile.h"
#include "libsync/config/logger.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/network/avatarjob.h"
#include "gui/account/avatarimage.h"

#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtGui/QDesktopServices>
#include <QtGui/QGuiApplication>
#include <QtGui/QWindow>

namespace FRW {

// The logging category is defined elsewhere; this only makes it usable here.
Q_DECLARE_LOGGING_CATEGORY(lcActivity)

namespace {
    // One set of hooks serves every User. It is created with the defaults on first use, so a call
    // through it finds a callable even when setTrayHooks has never run.
    TrayUserHooks &hooks()
    {
        static TrayUserHooks installed = TrayUserHooks::defaults();
        return installed;
    }

    // The status icon and the account alert both judge a folder through this function, so they
    // cannot disagree on what state it is in.
    SyncResult::Status trayFolderSyncStatus(const SyncResult &result)
    {
        return SyncStatusSummary::displayedFolderStatus(result);
    }

    // Returns the icon and whether all is well. The flags are gathered over the account's folders
    // first and ranked afterwards, so the order of the folders has no influence: one paused and
    // one running folder give the pause icon, and an error in a third would outrank both.
    QPair<QUrl, bool> syncStatusForAccount(const AccountState *accountState)
    {
        const Theme *theme = Theme::instance();
        if (!accountState || !accountState->isConnected()) {
            return {theme->offline(), false};
        }
        auto *folderMan = FolderMan::instance();
        if (!folderMan || folderMan->map().isEmpty()) {
            return {theme->pause(), false};
        }
        bool error = false, warning = false, paused = false, syncing = false, seen = false;
        for (Folder *folder : folderMan->map()) {
            if (folder->accountState() != accountState) {
                continue;
            }
            seen = true;
            switch (trayFolderSyncStatus(folder->syncResult())) {
            case SyncResult::Error:
            case SyncResult::SetupError:
                error = true;
                break;
            case SyncResult::Problem:
                warning = true;
                break;
            case SyncResult::SyncAbortRequested:
            case SyncResult::Paused:
                paused = true;
                break;
            case SyncResult::NotYetStarted:
            case SyncResult::SyncRunning:
                syncing = true;
                break;
            // Any other status only counts through "seen", and ends as ok when no folder raises a
            // flag.
            default:
                break;
            }
        }
        if (error) {
            return {theme->error(), false};
        }
        if (warning) {
            return {theme->warning(), false};
        }
        if (paused) {
            return {theme->pause(), false};
        }
        if (syncing) {
            return {theme->sync(), false};
        }
        // An account without a folder of its own shows pause and not ok, the same as when there
        // are no folders at all.
        return seen ? qMakePair(theme->ok(), true) : qMakePair(theme->pause(), false);
    }

    // 0 none, 1 warning, 2 error.
    int folderSeverity(SyncResult::Status status)
    {
        switch (status) {
        case SyncResult::Problem:
            return 1;
        case SyncResult::Error:
        case SyncResult::SetupError:
            return 2;
        default:
            return 0;
        }
    }

    // Yields 0, 1 or 2 on the scale of folderSeverity; countRowSeverities uses the result directly
    // as an index.
    int rowSeverity(const Activity &activity)
    {
        if (activity._type == Activity::SyncResultType) {
            // Undefined is a warning for a row, whereas folderSeverity would rate it 0, so it has
            // to be caught before that call.
            return activity._syncResultStatus == SyncResult::Undefined ? 1 : folderSeverity(activity._syncResultStatus);
        }
        if (activity._type == Activity::SyncFileItemType) {
            switch (activity._syncFileItemStatus) {
            case SyncFileItem::FatalError:
            case SyncFileItem::NormalError:
            case SyncFileItem::DetailError:
            case SyncFileItem::BlacklistedError:
                return 2;
            case SyncFileItem::NoStatus:
            case SyncFileItem::Success:
                return 0;
            default:
                // A file status not listed above counts as a warning, including one added to the
                // enum later.
                return 1;
            }
        }
        return 0;
    }

    bool anyTopLevelWindowVisible()
    {
        const auto windows = QGuiApplication::topLevelWindows();
        return std::any_of(windows.begin(), windows.end(), [](const QWindow *w) { return w->isVisible(); });
    }
}

// Fills all four hooks, because they are called without a check for emptiness. Without a tray,
// calls are only logged, messages go to the GUI log, and opening the settings does nothing.
TrayUserHooks TrayUserHooks::defaults()
{
    TrayUserHooks defaults;
    defaults.isAnyWindowVisible = anyTopLevelWindowVisible;
    defaults.createCallDialog = [](const Activity &call, const AccountStatePtr &) {
        qCInfo(lcActivity) << "No tray to open the call window of notification" << call._id;
    };
    defaults.showParloMessage = [](const QString &title, const QString &message, const QString &, const QString &, const AccountStatePtr &) {
        Logger::instance()->postGuiLog(title, message);
    };
    defaults.openSettings = [] {};
    return defaults;
}

// Replaces the whole set for all users at once. An empty member falls back to the default and not
// to the hook installed before, so a caller that wants to change one hook has to pass the others
// again.
void User::setTrayHooks(TrayUserHooks newHooks)
{
    const TrayUserHooks fallback = TrayUserHooks::defaults();
    hooks().isAnyWindowVisible = newHooks.isAnyWindowVisible ? newHooks.isAnyWindowVisible : fallback.isAnyWindowVisible;
    hooks().createCallDialog = newHooks.createCallDialog ? newHooks.createCallDialog : fallback.createCallDialog;
    hooks().showParloMessage = newHooks.showParloMessage ? newHooks.showParloMessage : fallback.showParloMessage;
    hooks().openSettings = newHooks.openSettings ? newHooks.openSettings : fallback.openSettings;
}

// The reference is to the shared set itself, so it shows whatever a later setTrayHooks installs.
const TrayUserHooks &User::trayHooks()
{
    return hooks();
}

// Wires the account, folder manager, progress dispatcher and activity model to this object.
// Polling is not started here; that takes a call to setNotificationRefreshInterval.
User::User(AccountStatePtr account, bool isCurrent, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _isCurrentUser(isCurrent)
    , _activityModel(new ActivityListModel(_account.data(), this))
    , _assistant(new UserAssistant(account, this))
    , _epochMsecs([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    registerActivityMetaTypes();
    _activityModel->setFolderLookup(FolderManWiring::activityFolderLookup());
    // The hook is looked up when the check runs, so hooks installed after this user was built
    // still take effect.
    _activityModel->setWindowVisibleCheck([] { return hooks().isAnyWindowVisible(); });
    _pollTimer.setSingleShot(false);

    auto *dispatcher = ProgressDispatcher::instance();
    connect(dispatcher, &ProgressDispatcher::progressInfo, this, &User::slotProgressInfo);
    connect(dispatcher, &ProgressDispatcher::itemCompleted, this,
        [this](const QString &folder, const SyncFileItemPtr &item, ErrorCategory) { slotItemCompleted(folder, item); });
    connect(dispatcher, &ProgressDispatcher::syncError, this, &User::slotAddError);
    connect(dispatcher, &ProgressDispatcher::addErrorToGui, this, &User::slotAddErrorToGui);
    connect(&_pollTimer, &QTimer::timeout, this, &User::slotRefresh);
    connect(&_expiryTimer, &QTimer::timeout, this, &User::slotCheckExpiredActivities);

    AccountState *state = _account.data();
    const AccountPtr acc = account->account();
    // A new connection fetches at once instead of waiting for the next poll. The alert is
    // recomputed on every state change, as it also depends on the terms of service status.
    connect(state, &AccountState::stateChanged, this, [this] {
        if (isConnected()) {
            slotRefreshImmediately();
        }
        emit accountStateChanged();
        refreshAccountAlert();
    });
    connect(state, &AccountState::hasFetchedNavigationApps, this, &User::slotRebuildNavigationAppList);
    connect(acc.data(), &Account::accountChangedDisplayName, this, &User::nameChanged);
    connect(acc.data(), &Account::rootFolderQuotaChanged, this, &User::slotQuotaChanged);
    connect(acc.data(), &Account::accountChangedAvatar, this, &User::avatarChanged);
    connect(acc.data(), &Account::userStatusChanged, this, &User::statusChanged);
    connect(state, &AccountState::desktopNotificationsAllowedChanged, this, &User::desktopNotificationsAllowedChanged);
    // These values have no change signals of their own in the account, so they are all announced
    // again whenever the capabilities change.
    connect(acc.data(), &Account::capabilitiesChanged, this, [this] {
        emit headerColorChanged();
        emit headerTextColorChanged();
        emit accentColorChanged();
        emit serverHasUserStatusChanged();
        emit assistantStateChanged();
        slotAccountCapabilitiesChangedRefreshGroupFolders();
    });

    connect(_assistant, &UserAssistant::assistantQuestionChanged, this, &User::assistantQuestionChanged);
    connect(_assistant, &UserAssistant::assistantResponseChanged, this, &User::assistantResponseChanged);
    connect(_assistant, &UserAssistant::assistantErrorChanged, this, &User::assistantErrorChanged);
    connect(_assistant, &UserAssistant::assistantMessagesChanged, this, &User::assistantMessagesChanged);
    connect(_assistant, &UserAssistant::assistantRequestInProgressChanged, this, &User::assistantRequestInProgressChanged);

    connect(_activityModel, &ActivityListModel::sendNotificationRequest, this, &User::slotSendNotificationRequest);
    connect(_activityModel, &ActivityListModel::showSettingsDialog, this, [] { hooks().openSettings(); });
    // The next three connections keep _rowsBySeverity equal to the model's content, so the alert
    // need not walk through all rows.
    connect(_activityModel, &QAbstractItemModel::rowsInserted, this,
        [this](const QModelIndex &, int first, int last) { countRowSeverities(first, last, 1); });
    // Rows must be counted off before the removal, while activityAt can still reach them; they
    // have to yield the same severity as when they were added.
    connect(_activityModel, &QAbstractItemModel::rowsAboutToBeRemoved, this,
        [this](const QModelIndex &, int first, int last) { countRowSeverities(first, last, -1); });
    // A reset gives no word on the old rows, so the tally starts again from zero. For an empty
    // model the last row is -1 and the loop does not run.
    connect(_activityModel, &QAbstractItemModel::modelReset, this, [this] {
        _rowsBySeverity = {};
        countRowSeverities(0, _activityModel->rowCount() - 1, 1);
    });
    connect(_activityModel, &ActivityListModel::hasSyncConflictsChanged, this, &User::refreshAccountAlert);
    connect(_activityModel, &ActivityListModel::recentActivityPreviewDataChanged, this, &User::recentActivitiesChanged);
    connect(_activityModel, &ActivityListModel::notificationPreviewDataChanged, this, &User::trayNotificationsChanged);
    connect(_activityModel, &ActivityListModel::activityListChanged, this, &User::refreshAccountAlert);
    if (auto *e2e = acc->e2e()) {
        connect(e2e, &ClientSideEncryption::userCertificateNeedsMigrationChanged, this, &User::certificateMigrationChanged);
    }
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, this, &User::hasLocalFolderChanged);
        // A null folder means no particular one and refreshes too; only a folder known to belong
        // to another account is skipped.
        connect(folderMan, &FolderMan::folderSyncStateChange, this, [this](Folder *folder) {
            if (folder && folder->accountState() != _account.data()) {
                return;
            }
            refreshSyncStatus();
            refreshAccountAlert();
        });
        connect(folderMan, &FolderMan::folderListChanged, this, [this] {
            refreshSyncStatus();
            refreshAccountAlert();
        });
    }
    connect(state, &AccountState::isConnectedChanged, this, [this] {
        refreshSyncStatus();
        refreshAccountAlert();
    });

    // Sets the starting values, since none of the signals above need arrive soon after
    // construction.
    refreshSyncStatus();
    refreshAccountAlert();
}

User::~User() = default;

// May return a null pointer when the account state is gone. Functions such as name() and server()
// use the result unchecked and therefore need the state to exist.
AccountPtr User::account() const
{
    return _account ? _account->account() : AccountPtr();
}

// ---- refresh cycle ----

void User::setNotificationRefreshInterval(std::chrono::milliseconds interval)
{
    // Polling is only the fallback: with push available the timer is not started. The timer
    // repeats, and starting it again while it runs applies the new interval.
    if (tryUsePushNotifications()) {
        return;
    }
    qCDebug(lcActivity) << "Starting Notification refresh timer with " << interval.count() / 1000 << " sec interval";
    _pollTimer.start(int(interval.count()));
}

// Subscribes and returns true only if the server offers push for both activities and notifications
// and the connection is ready. Having just one of the two leaves the user polling.
bool User::tryUsePushNotifications()
{
    const AccountPtr acc = account();
    auto *push = acc->pushNotifications();
    const auto types = acc->capabilities().availablePushNotifications();
    if (types.testFlag(PushNotificationType::Activities) && types.testFlag(PushNotificationType::Notifications) && push
        && push->isReady()) {
        subscribeToPushEvents();
        return true;
    }
    // Every poll tick can come through here, so the unique connection is needed to keep
    // slotPushNotificationsReady from running several times for one signal. Qt supports that flag
    // for member functions but not for lambdas.
    connect(acc.data(), &Account::pushNotificationsReady, this, &User::slotPushNotificationsReady, Qt::UniqueConnection);
    return false;
}

void User::subscribeToPushEvents()
{
    const AccountPtr acc = account();
    auto *push = acc->pushNotifications();
    // A filled list means already subscribed. Without this check each further call would add
    // another set of connections, and one push event would cause several refreshes.
    if (!_pushConnections.isEmpty() || !push) {
        return;
    }
    _pushConnections = {
        connect(acc.data(), &Account::pushNotificationsDisabled, this, &User::slotDisconnectPushNotifications),
        connect(push, &PushNotifications::notificationsChanged, this, &User::slotReceivedPushNotification),
        connect(push, &PushNotifications::activitiesChanged, this, &User::slotReceivedPushActivity),
        connect(push, &PushNotifications::filesChanged, this, &User::slotReceivedPushFilesChanges),
        connect(push, &PushNotifications::fileIdsChanged, this, &User::slotReceivedPushFileIdsChanges),
    };
}

void User::slotPushNotificationsReady()
{
    qCInfo(lcActivity) << "Push notifications are ready.";
    // From here on push events trigger the refreshes, so the poll timer is no longer needed.
    if (_pollTimer.isActive()) {
        _pollTimer.stop();
    }
    subscribeToPushEvents();
}

void User::slotDisconnectPushNotifications()
{
    for (const auto &connection : std::as_const(_pushConnections)) {
        disconnect(connection);
    }
    // The list must be empty before the next call, which may try push again: subscribeToPushEvents
    // returns early on a filled list and would leave the user with neither push nor polling.
    _pushConnections.clear();
    setNotificationRefreshInterval(ConfigFile().notificationRefreshInterval());
}

void User::slotReceivedPushNotification(Account *account)
{
    // Accounts are compared by id, and a null account is ignored. The parameter hides the method
    // of the same name, hence the explicit "this".
    if (account && account->id() == this->account()->id()) {
        slotRefreshNotifications();
    }
}

void User::slotReceivedPushActivity(Account *account)
{
    if (account && account->id() == this->account()->id()) {
        slotRefreshActivities();
    }
}

// Only logs the event; no refresh is started from here.
void User::slotReceivedPushFilesChanges(Account *account)
{
    if (account && account->id() == this->account()->id()) {
        qCInfo(lcActivity) << "Received push notification for file changes.";
    }
}

void User::slotReceivedPushFileIdsChanges(Account *account, const QList<qint64> &fileIds)
{
    if (account && account->id() == this->account()->id()) {
        qCInfo(lcActivity) << "Received push notification for file id changes, file count:" << fileIds.size();
    }
}

// Runs on each poll tick. The user status is fetched every time, while activities and
// notifications are subject to the throttle below.
void User::slotRefresh()
{
    slotRefreshUserStatus();
    // A missing entry is created here as an invalid timer, which lets the first check through.
    QElapsedTimer &lastCheck = _lastFullCheck[_account.data()];
    if (tryUsePushNotifications()) {
        slotRefreshActivities();
        // With push active, notifications arrive by themselves and only activities are fetched.
        // Invalidating the timer means that the first poll after push is lost is not held back by
        // an old check.
        lastCheck.invalidate();
        return;
    }
    if (lastCheck.isValid() && lastCheck.elapsed() < fullCheckThrottleMsecs) {
        qCDebug(lcActivity) << "Do not check as last check is only secs ago: " << lastCheck.elapsed() / 1000;
        return;
    }
    // Without a connection the timer is not restarted, so the next tick tries again without
    // waiting out the throttle.
    if (_account && _account->isConnected()) {
        slotRefreshActivities();
        slotRefreshNotifications();
        lastCheck.start();
    }
}

// Activities are fetched only while some window is visible. Notification refreshes do not ask this
// check, so they carry on with all windows hidden.
bool User::activityFetchAllowed() const
{
    return _account && _account->isConnected() && hooks().isAnyWindowVisible();
}

void User::slotRefreshActivities()
{
    if (activityFetchAllowed()) {
        _activityModel->slotRefreshActivity();
    }
}

void User::slotRefreshActivitiesInitial()
{
    if (activityFetchAllowed()) {
        _activityModel->slotRefreshActivityInitial();
    }
}

// The first permitted call loads the initial list; later ones do an ordinary refresh, at most once
// per fullCheckThrottleMsecs. A call refused for lack of a connection or window leaves the timer
// invalid, so the initial load is still to come.
void User::slotRefreshActivityPreview()
{
    if (!activityFetchAllowed()) {
        return;
    }
    if (_previewThrottle.isValid()) {
        if (_previewThrottle.elapsed() < fullCheckThrottleMsecs) {
            return;
        }
        _activityModel->slotRefreshActivity();
    } else {
        _activityModel->slotRefreshActivityInitial();
    }
    _previewThrottle.start();
}

// Goes past the throttle of slotRefresh and leaves its timer untouched, so a regular poll may
// follow directly.
void User::slotRefreshImmediately()
{
    slotRefreshActivities();
    slotRefreshNotifications();
}

void User::slotNotificationFetchFinished()
{
    _notificationFetchRunning = false;
}

// ---- account-facing values ----

QString User::name() const
{
    if (isPublicShareLink()) {
        return tr("Public Share Link");
    }
    return account()->prettyName();
}

QString User::server(bool shortened) const
{
    QUrl url = account()->url();
    if (isPublicShareLink()) {
        // For a public share the user part is dropped from the URL, in the long form as well as
        // the short one.
        url.setUserName(QString());
    }
    QString text = url.toString();
    if (shortened) {
        text.remove(QStringLiteral("https://"));
        text.remove(QStringLiteral("http://"));
    }
    return text;
}

bool User::isPublicShareLink() const
{
    return account()->isPublicShareLink();
}

QColor User::headerColor() const
{
    return toQColor(account()->headerColor());
}

QColor User::headerTextColor() const
{
    return toQColor(account()->headerTextColor());
}

// Derived from the header colour, which is why both are announced together when the capabilities
// change.
QColor User::accentColor() const
{
    return GuiTheme::accentColor(toQColor(account()->headerColor()));
}

bool User::serverHasUserStatus() const
{
    return account()->capabilities().userStatus();
}

UserStatus::OnlineStatus User::status() const
{
    const auto connector = account()->userStatusConnector();
    // Without a connector the user counts as online, and the functions below fall back to the
    // default status icon and to empty texts.
    return connector ? connector->userStatus().state() : UserStatus::OnlineStatus::Online;
}

QUrl User::statusIcon() const
{
    const auto connector = account()->userStatusConnector();
    return connector ? connector->userStatus().stateIcon() : UserStatus().stateIcon();
}

QString User::statusEmoji() const
{
    const auto connector = account()->userStatusConnector();
    // icon() is the emoji chosen with the status message, unlike stateIcon() above, which stands
    // for the online state.
    return connector ? connector->userStatus().icon() : QString();
}

QString User::statusMessage() const
{
    const auto connector = account()->userStatusConnector();
    return connector ? connector->userStatus().message() : QString();
}

bool User::isDesktopNotificationsAllowed() const
{
    return _account->isDesktopNotificationsAllowed();
}

QString User::featuredAppIcon() const
{
    return QStringLiteral("image://svgimage-custom-color/bv-assistant-app.svg");
}

QString User::featuredAppAccessibleName() const
{
    //: The placeholder will be the application name. Please keep it
    return tr("Open %1 Assistant").arg(Theme::instance()->appNameGUI());
}

QImage User::avatar() const
{
    return AvatarImage::circularFromData(account()->avatarData());
}

// Builds the picture just to see whether there is one, and returns an empty string if not.
// Otherwise the account id at the end tells the "avatars" provider whose picture is meant.
QString User::avatarUrl() const
{
    return avatar().isNull() ? QString() : QStringLiteral("image://avatars/") + account()->id();
}

bool User::isConnected() const
{
    return _account && _account->connectionStatus() == ConnectionValidator::Connected;
}

// This is a connection status of its own, so it and isConnected() are never true at the same time.
bool User::needsToSignTermsOfService() const
{
    return _account && _account->connectionStatus() == ConnectionValidator::NeedToSignTermsOfService;
}

bool User::isAssistantEnabled() const
{
    return account()->capabilities().bvAssistantEnabled();
}

QVariantList User::recentActivities() const
{
    return _activityModel->recentActivityPreviewData(recentActivityCount);
}

QVariantList User::trayNotifications() const
{
    return _activityModel->notificationPreviewData();
}

// Gives the first folder of this account in the map's order, or null. With several folders,
// openLocalFolder and forceSyncNow therefore act on that one alone.
Folder *User::getFolder() const
{
    auto *folderMan = FolderMan::instance();
    if (!folderMan) {
        return nullptr;
    }
    for (Folder *folder : folderMan->map()) {
        if (folder->accountState() == _account.data()) {
            return folder;
        }
    }
    return nullptr;
}

AccountApp *User::parloApp() const
{
    return _account->findApp(QStringLiteral("vesk"));
}

void User::login() const
{
    // Earlier rejections are cleared before signing in, so that they do not decide the new
    // attempt.
    account()->resetRejectedCertificates();
    _account->signIn();
}

void User::logout() const
{
    _account->signOutByUi();
}

void User::removeAccount() const
{
    AccountManager::instance()->deleteAccount(_account.data());
    // Saving has to follow the deletion, otherwise the stored accounts would still include this
    // one.
    AccountManager::instance()->save();
}

void User::openLocalFolder() const
{
    if (const Folder *folder = getFolder()) {
        Utility::openLocalPath(folder->path());
    }
}

void User::forceSyncNow() const
{
    if (Folder *folder = getFolder()) {
        // The folder manager needs no null check here, as getFolder only finds a folder when there
        // is one.
        FolderMan::instance()->forceSyncForFolder(folder);
        return;
    }
    qCWarning(lcActivity) << "forceSyncNow: no folder and no file provider domain to sync for"
                          << (_account ? account()->displayName() : QStringLiteral("<no account>"));
}

void User::openServer() const
{
    QString text = server(false);
    // The check needs the long form from server(false); the shortened one has lost its scheme, and
    // http would turn into https.
    if (!text.startsWith(QLatin1String("http://")) && !text.startsWith(QLatin1String("https://"))) {
        text.prepend(QStringLiteral("https://"));
    }
    Utility::openBrowser(QUrl(text));
}

void User::slotRefreshUserStatus()
{
    if (_account && _account->isConnected()) {
        if (const auto connector = account()->userStatusConnector()) {
            connector->fetchUserStatus();
        }
    }
}

void User::slotRebuildNavigationAppList()
{
    emit featuredAppChanged();
}

// Many signals lead here, several of them for one event; comparing with the stored map keeps the
// change signal to real changes.
void User::refreshAccountAlert()
{
    const QVariantMap alert = computeAccountAlert();
    if (alert != _accountAlert) {
        _accountAlert = alert;
        emit accountAlertChanged();
    }
}

// The first matching cause wins: sync conflicts, then unsigned terms, then the worst severity
// among folders and activity rows. An empty map means there is nothing to report.
QVariantMap User::computeAccountAlert() const
{
    const auto make = [](const QString &title, const QUrl &icon) {
        return QVariantMap{{QStringLiteral("title"), title}, {QStringLiteral("icon"), icon},
            {QStringLiteral("systemIconName"), QStringLiteral("exclamationmark.triangle")}};
    };
    if (_activityModel->hasSyncConflicts()) {
        return make(tr("Sync conflicts"), Theme::instance()->warning());
    }
    if (needsToSignTermsOfService()) {
        return make(QCoreApplication::translate("FRW::SyncStatusSummary", "You need to accept the terms of service"),
            Theme::instance()->warning());
    }
    int severity = 0;
    auto *folderMan = FolderMan::instance();
    // Folder states count only while connected, but the row tallies below count offline too, so an
    // error row keeps its alert after the connection drops.
    if (_account->isConnected() && folderMan) {
        for (Folder *folder : folderMan->map()) {
            if (folder->accountState() == _account.data()) {
                severity = std::max(severity, folderSeverity(trayFolderSyncStatus(folder->syncResult())));
                if (severity == 2) {
                    break;
                }
            }
        }
    }
    const int rows = _rowsBySeverity[2] > 0 ? 2 : _rowsBySeverity[1] > 0 ? 1 : 0;
    // A folder with a Problem (1) and a single row with a NormalError (2) give 2, so the error
    // text and icon are used.
    severity = std::max(severity, rows);
    if (severity == 2) {
        // This text and the one for warnings differ only in "couldn't" and "could not".
        // Translations are looked up by the exact source text and context, so neither may be
        // reworded here alone.
        return make(QCoreApplication::translate("FRW::SyncStatusSummary", "Some files couldn't be synced!"), Theme::instance()->error());
    }
    if (severity == 1) {
        return make(QCoreApplication::translate("FRW::SyncStatusSummary", "Some files could not be synced!"), Theme::instance()->warning());
    }
    return QVariantMap();
}

// Adds sign to the counter of each row's severity, both ends included. All rows in the range must
// exist in the model at the time of the call, since activityAt is dereferenced unchecked.
void User::countRowSeverities(int first, int last, int sign)
{
    for (int row = first; row <= last; ++row) {
        _rowsBySeverity[rowSeverity(*_activityModel->activityAt(row))] += sign;
    }
}

void User::refreshSyncStatus()
{
    const auto [icon, ok] = syncStatusForAccount(_account.data());
    // Icon and flag are compared together, because either can change alone: pause and ok differ in
    // both, but error and warning only in the icon.
    if (icon != _syncStatusIcon || ok != _syncStatusOk) {
        _syncStatusIcon = icon;
        _syncStatusOk = ok;
        emit syncStatusChanged();
    }
}

// A null folder belongs to no account and gives false.
bool User::isFolderOfThisAccount(const Folder *folder) const
{
    return folder && folder->accountState() == _account.data();
}

}
