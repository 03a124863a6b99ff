/*
 * Joins the tray icon to the rest of the program: the constructor connects the tray, folders,
 * accounts and logger to the slots here and registers QML types. Sync events flow into
 * slotComputeOverallSyncStatus(), which picks one icon and tooltip for all accounts and folders;
 * progress reports reach it at a limited rate. Clicks and requests flow the other way, into
 * windows, dialogs and the browser. Other parts of the program hold process-wide callbacks into
 * this object, so the destructor has to withdraw them. The tray is kept by a guarded pointer, and
 * the slots that use it check it first.
 */
#include "gui/ferrowgui.h"

#include "gui/account/accountmanager.h"
#include "gui/activity/activitylistmodel.h"
#include "gui/conflicts/conflictsqml.h"
#include "gui/conflicts/vfsdownloaderrordialog.h"
#include "gui/editlocally/editlocallyfeedback.h"
#include "gui/ferrowsetupwizard.h"
#include "gui/filedetails/filedetailsqml.h"
#include "gui/folders/folderman.h"
#include "gui/governance/governanceqml.h"
#include "gui/guiutility.h"
#include "gui/integration/integrationqml.h"
#include "gui/integration/revealinfilemanager.h"
#include "gui/search/unifiedsearchwindows.h"
#include "gui/settings/logbrowser.h"
#include "gui/settings/releasenotes.h"
#include "gui/settings/settingsdialog.h"
#include "gui/tray/callsqml.h"
#include "gui/tray/sortedactivitylistmodel.h"
#include "gui/tray/systray.h"
#include "gui/activity/syncstatussummary.h"
#include "gui/activity/wheelhandler.h"
#include "gui/tray/trayaccountappsmodel.h"
#include "gui/tray/userappsmodel.h"
#include "gui/tray/usermodel.h"
#include "gui/tray/usermodeltrayusers.h"
#include "gui/userstatus/userstatusqml.h"
#include "gui/wizard/accountwizardcontroller.h"
#include "libsync/account/account.h"
#include "libsync/config/logger.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/e2e/clientsideencryptiontokenselector.h"
#include "libsync/managed/managedusagetelemetry.h"
#include "libsync/network/userstatusconnector.h"
#include "platform/processthreadsapi.h"
#include "platform/winuser.h"

#include <QtCore/QAbstractItemModel>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtGui/QDesktopServices>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlEngine>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMessageBox>

namespace FRW {

Q_LOGGING_CATEGORY(lcFerrowGui, "com.brimvale.ferrowgui", QtInfoMsg)
Q_LOGGING_CATEGORY(lcGuiApplication, "brimvale.gui.application", QtInfoMsg)

namespace {
    constexpr int releaseNotesNoticeDelayMs = 1500;
    constexpr int recomputeAfterRunMs = 2000;
    // Every finished file reports progress; the tray's icon and tooltip
    // follow a run's progress at most this often.
    constexpr int trayStatusIntervalMs = 200;
    // A finished run starts a new log file once the current one covers this
    // long: a file per run made a file every few seconds while the user
    // works (thousands a day of a few lines each); the logger still starts
    // one at its line limit.
    constexpr std::chrono::hours logFilePerRunsAtLeast{1};
    // Property on the object that triggers slotOpenFerrow(), slotLogin() or slotLogout(). The
    // first expects an AccountPtr in it, the other two an AccountStatePtr.
    constexpr char accountProperty[] = "fr_account";

    // One process-wide object for every engine that asks (the tray's and the
    // controller's); the engines never own it.
    template <typename T>
    void registerSharedSingleton(const char *uri, const char *name, T *(*instance)())
    {
        // A static of its own for each T, which the callback below reads without a capture. It is
        // set by the first call for T, so a later call with another instance function would not
        // replace it.
        static T *(*source)() = instance;
        qmlRegisterSingletonType<T>(uri, 1, 0, name, [](QQmlEngine *, QJSEngine *) -> QObject * {
            T *object = source();
            // Without this, an engine deletes its singletons when it goes, and the other engines
            // would be left with a freed object.
            QJSEngine::setObjectOwnership(object, QJSEngine::CppOwnership);
            return object;
        });
    }

    // The settings window's account pages ask; the tray's user list, its
    // activities window and the file manager answer.
    void answerSettingsRequests(SettingsDialog *settings, FerrowGui *gui)
    {
        QObject::connect(settings, &SettingsDialog::removeAccountRequested, UserModel::instance(), [](AccountState *state) {
            UserModel *users = UserModel::instance();
            const int id = users->findUserIdForAccount(state);
            if (id >= 0) {
                users->removeAccount(id);
            }
        });
        QObject::connect(settings, &SettingsDialog::issuesListRequested, UserModel::instance(), [](AccountState *state) {
            UserModel *users = UserModel::instance();
            const int id = users->findUserIdForAccount(state);
            if (id < 0) {
                return;
            }
            users->setCurrentUserId(id);
            Systray::instance()->showActivitiesWindow(id);
        });
        QObject::connect(settings, &SettingsDialog::folderOpenRequested, gui, &FerrowGui::slotFolderOpenAction);
    }

    // Edit locally through the program's tray: its loading window in the
    // tray's engine and its notices as the tray's balloons.
    class TrayEditLocallyFeedback : public DesktopEditLocallyFeedback
    {
    public:
        explicit TrayEditLocallyFeedback(Systray *tray)
            : _tray(tray)
        {
        }
        void openLoadingWindow(const QString &fileName) override
        {
            if (_tray) {
                _tray->createEditFileLocallyLoadingDialog(fileName);
            }
        }
        void closeLoadingWindow() override
        {
            if (_tray) {
                _tray->destroyEditFileLocallyLoadingDialog();
            }
        }
        void showNotification(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon) override
        {
            // Unlike the loading window, a notice is not dropped when the tray is gone: it goes to
            // the base class instead.
            if (_tray) {
                _tray->showMessage(title, message, icon);
            } else {
                DesktopEditLocallyFeedback::showNotification(title, message, icon);
            }
        }

    private:
        QPointer<Systray> _tray;
    };

    // A push message may only send the user to a web page.
    bool isWebUrl(const QUrl &url)
    {
        return url.isValid() && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
    }
}

// The connections come in an order that leaves no gap: the signals for later changes to folders
// and accounts are connected first, and those already there are then taken in by hand. The tray
// gets its QML engine before it is shown.
FerrowGui::FerrowGui(QObject *parent)
    : QObject(parent)
    , _tray(Systray::instance())
{
    _tray->setTrayEngine(new QQmlApplicationEngine(this));
    _tray->setIcon(GuiTheme::instance()->folderOfflineIcon(true));
    _tray->setVisible(true);

    connect(_tray.data(), &QSystemTrayIcon::activated, this, &FerrowGui::slotTrayClicked);
    connect(_tray.data(), &Systray::openHelp, this, &FerrowGui::slotHelp);
    connect(_tray.data(), &Systray::openAccountWizard, this, &FerrowGui::slotNewAccountWizard);
    connect(_tray.data(), &Systray::openSettings, this, &FerrowGui::slotShowSettings);
    connect(_tray.data(), &Systray::openTransferCenter, this, &FerrowGui::slotShowTransferCenter);
    connect(_tray.data(), &Systray::showErrorMessageDialog, this, &FerrowGui::slotShowErrorMessage);
    _editLocallyFeedback = std::make_unique<TrayEditLocallyFeedback>(_tray.data());
    EditLocallyFeedback::setInstance(_editLocallyFeedback.get());

    QTimer::singleShot(releaseNotesNoticeDelayMs, this, &FerrowGui::showReleaseNotesNotice);

    connect(_tray.data(), &Systray::shutdown, this, &QCoreApplication::quit);

    connect(ProgressDispatcher::instance(), &ProgressDispatcher::progressInfo, this, &FerrowGui::slotUpdateProgress);
    _trayStatusInterval.setInterval(trayStatusIntervalMs);
    _trayStatusInterval.setSingleShot(true);
    // Runs at the end of each interval. Progress that arrived meanwhile gets one update, which
    // starts the next interval; with none waiting the timer rests.
    connect(&_trayStatusInterval, &QTimer::timeout, this, [this] {
        if (_trayStatusDue) {
            computeOverallSyncStatusSoon();
        }
    });
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &FerrowGui::slotSyncStateChange);
        connect(folderMan, &FolderMan::folderSyncStateChange, this, &FerrowGui::slotComputeOverallSyncStatus);
        connect(folderMan, &FolderMan::folderListChanged, this, [this](const FolderMan::Map &folders) { followFolders(folders); });
        followFolders(folderMan->map());
    }
    connect(Logger::instance(), &Logger::guiLog, this, &FerrowGui::slotShowTrayMessage);
    connect(Logger::instance(), &Logger::guiMessage, this, &FerrowGui::slotShowGuiMessage);

    connect(AccountManager::instance(), &AccountManager::lockFileError, _tray.data(), &Systray::showErrorMessageDialog);
    // A function instead of a fixed account, so the answer follows a change of the current user;
    // it is null when there is none.
    SyncStatusSummary::setCurrentAccountSource([] {
        User *user = UserModel::instance()->currentUser();
        return user ? user->accountState() : AccountStatePtr();
    });
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, [this](AccountState *state) {
        if (state && state->account()) {
            hookAccount(state->account());
        }
    });
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts) {
        if (state->account()) {
            hookAccount(state->account());
        }
    }

    // slotShowSettings() makes the window through this function and accepts any QWidget from it,
    // or null.
    _settingsDialogFactory = [](FerrowGui *gui) -> QWidget * { return new SettingsDialog(gui); };
    registerQmlTypes();
    installTrayUsers();
}

// Takes back what the constructor and installTrayUsers() handed out. The hooks and the account
// source are cleared outright, the tray's users and the feedback only while they are still this
// object's, so a replacement installed since then stays in place.
FerrowGui::~FerrowGui()
{
    if (_tray && _tray->users() == _trayUsers.get()) {
        _tray->setUsers(nullptr);
    }
    // The openSettings hook captures this object without a guard, so it must not outlive it.
    User::setTrayHooks({});
    SyncStatusSummary::setCurrentAccountSource({});
    if (EditLocallyFeedback::instance() == _editLocallyFeedback.get()) {
        EditLocallyFeedback::setInstance(nullptr);
    }
}

// The model is wrapped for the tray, and in return the users get hooks back into the tray. These
// carry a copy of the guarded pointer: once the tray is gone, isAnyWindowVisible answers false and
// the call and message hooks do nothing.
void FerrowGui::installTrayUsers()
{
    _trayUsers = std::make_unique<UserModelTrayUsers>(UserModel::instance());
    _tray->setUsers(_trayUsers.get());
    QPointer<Systray> tray = _tray;
    TrayUserHooks hooks;
    hooks.isAnyWindowVisible = [tray] { return tray && tray->isAnyWindowVisible(); };
    hooks.createCallDialog = [tray](const Activity &call, const AccountStatePtr &state) {
        if (tray) {
            tray->createCallDialog(call, state);
        }
    };
    hooks.showParloMessage = [tray](const QString &title, const QString &message, const QString &replyTo, const QString &token,
                                 const AccountStatePtr &state) {
        if (tray) {
            tray->showParloMessage(title, message, replyTo, token, state);
        }
    };
    hooks.openSettings = [this] { slotShowSettings(); };
    User::setTrayHooks(std::move(hooks));
}

// The match is exact and minds case: "warning" and "critical" have their own icons, while
// "Critical", an empty string or an unknown word gives Information.
QSystemTrayIcon::MessageIcon FerrowGui::managedNotificationIcon(const QString &severity)
{
    if (severity == QLatin1String("warning")) {
        return QSystemTrayIcon::Warning;
    }
    if (severity == QLatin1String("critical")) {
        return QSystemTrayIcon::Critical;
    }
    return QSystemTrayIcon::Information;
}

void FerrowGui::registerQmlTypes()
{
    // QML registrations belong to the process, not to this object, so a second FerrowGui skips
    // them. The folder notices at the end are connected in the same single pass, which needs
    // FolderMan to exist by then.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    constexpr const char *uri = "com.brimvale.desktopclient";
    registerActivityMetaTypes();

    // Creatable types (the other areas register theirs in the same module).
    qmlRegisterType<ActivityListModel>(uri, 1, 0, "ActivityListModel");
    qmlRegisterType<SortedActivityListModel>(uri, 1, 0, "SortedActivityListModel");
    qmlRegisterType<SyncStatusSummary>(uri, 1, 0, "SyncStatusSummary");
    qmlRegisterType<WheelHandler>(uri, 1, 0, "WheelHandler");
    registerUserStatusQmlTypes();
    registerCallQmlTypes();
    registerFileDetailsQmlTypes();
    registerConflictsQmlTypes();
    registerIntegrationQmlTypes();
    registerGovernanceQmlTypes();
    qmlRegisterType<AccountWizardController>(uri, 1, 0, "AccountWizardController");

    // Uncreatable types.
    qmlRegisterUncreatableType<QAbstractItemModel>(uri, 1, 0, "QAbstractItemModel", QStringLiteral("QAbstractItemModel"));
    qmlRegisterUncreatableMetaObject(Activity::staticMetaObject, uri, 1, 0, "activity", QStringLiteral("Activity"));
    qmlRegisterUncreatableMetaObject(ParloNotificationData::staticMetaObject, uri, 1, 0, "parloNotificationData",
        QStringLiteral("ParloNotificationData"));
    registerUnifiedSearchQmlTypes();
    qmlRegisterUncreatableMetaObject(UserStatus::staticMetaObject, uri, 1, 0, "userStatus", QStringLiteral("Access to Status enum"));
    qmlRegisterUncreatableType<ClientSideEncryptionTokenSelector>(uri, 1, 0, "ClientSideEncryptionTokenSelector",
        QStringLiteral("Access to the certificate selector"));

    // Meta-type names.
    qRegisterMetaType<ActivityListModel *>("ActivityListModel*");
    qRegisterMetaType<SyncStatusSummary *>("SyncStatusSummary*");
    qRegisterMetaType<ActivityList>("ActivityList");
    qmlRegisterUncreatableType<User>(uri, 1, 0, "User", QStringLiteral("Made by the UserModel for an account"));
    qRegisterMetaType<TrayFolderInfo>("TrayFolderInfo");

    // Singletons: one object for every engine, owned by the program. The
    // tray users register UserModel and UserAppsModel here, the tray popup
    // TrayAccountAppsModel.
    registerSharedSingleton<Theme>(uri, "Theme", [] { return Theme::instance(); });
    registerSharedSingleton<Systray>(uri, "Systray", [] { return Systray::instance(); });
    registerSharedSingleton<UserModel>(uri, "UserModel", [] { return UserModel::instance(); });
    registerSharedSingleton<TrayAccountAppsModel>(uri, "TrayAccountAppsModel", [] { return TrayAccountAppsModel::instance(); });
    registerSharedSingleton<UserAppsModel>(uri, "UserAppsModel", [] { return UserAppsModel::instance(); });
    // The users hear of their folders' over-limit notices.
    if (auto *folderMan = FolderMan::instance()) {
        UserModel::instance()->connectFolderNotices(folderMan);
    }
}

// Meant to be called once for an account: the slot is a lambda, which Qt cannot recognise as a
// duplicate, so a second call would show each notification twice.
void FerrowGui::hookAccount(const AccountPtr &account)
{
    connect(account.data(), &Account::managedClientNotificationReceived, this,
        [this](const QString &title, const QString &body, const QUrl &actionUrl, const QString &severity) {
            if (!_tray) {
                return;
            }
            _tray->showMessage(title, body, managedNotificationIcon(severity));
            if (actionUrl.isEmpty()) {
                return;
            }
            if (!isWebUrl(actionUrl)) {
                qCWarning(lcFerrowGui) << "Refusing the action of a managed-client notification: not a web address, scheme"
                                       << actionUrl.scheme();
                return;
            }
            // The next click on any tray message opens it (one click opens
            // every address waiting, oldest first).
            connect(
                _tray.data(), &QSystemTrayIcon::messageClicked, this, [actionUrl] { Utility::openBrowser(actionUrl, nullptr); },
                Qt::SingleShotConnection);
        });
}

void FerrowGui::showReleaseNotesNotice()
{
    if (!hasUnacknowledgedReleaseNotes()) {
        return;
    }
    // Without an account this is a first start, not an update: the notes
    // count as read, and the start shows the account wizard alone.
    if (AccountManager::instance()->accounts().isEmpty()) {
        acknowledgeReleaseNotes();
        return;
    }
    // No parent, so WA_DeleteOnClose is what frees the box. open() returns at once, and the notes
    // count as read only when the box finishes, whichever way the user closes it.
    auto *box = new QMessageBox;
    box->setObjectName(QStringLiteral("releaseNotesNotice"));
    box->setIcon(QMessageBox::Information);
    box->setWindowTitle(releaseNotesVersionLabel());
    box->setText(tr("Your Halvik Zizir update is ready. Open Settings → Updates to see the full change log."));
    box->setStandardButtons(QMessageBox::Ok);
    box->setAttribute(Qt::WA_DeleteOnClose);
    connect(box, &QDialog::finished, box, [] { acknowledgeReleaseNotes(); });
    box->open();
}

void FerrowGui::createTray()
{
    if (_tray) {
        _tray->create();
    }
}

void FerrowGui::hideAndShowTray()
{
    if (_tray) {
        // Qt ignores setVisible(true) on an icon that already counts as visible, so it is hidden
        // first to be taken out and added anew.
        _tray->setVisible(false);
        _tray->setVisible(true);
    }
}

// Brings a top-level window to the front: through Qt first, then, if another program still holds
// the foreground, through the Win32 calls. Null and child widgets are ignored. showNormal() brings
// a minimised window back, but also undoes a maximised one.
void FerrowGui::raiseDialog(QWidget *raiseWidget)
{
    if (!raiseWidget || raiseWidget->parentWidget()) {
        return;
    }
    raiseWidget->showNormal();
    raiseWidget->raise();
    raiseWidget->activateWindow();

    // The window manager keeps a window of another program in front unless
    // this thread shares its input for a moment.
    HWND foreground = GetForegroundWindow();
    DWORD foregroundProcess = 0;
    const DWORD foregroundThread = GetWindowThreadProcessId(foreground, &foregroundProcess);
    if (foregroundProcess == DWORD(QCoreApplication::applicationPid())) {
        return;
    }
    const DWORD thread = GetCurrentThreadId();
    // Fails for instance when there is no foreground window, since the thread id is then 0.
    // Nothing was joined in that case, so nothing has to be undone.
    if (!AttachThreadInput(thread, foregroundThread, TRUE)) {
        return;
    }
    auto *window = reinterpret_cast<HWND>(raiseWidget->winId());
    SetForegroundWindow(window);
    SetWindowPos(window, HWND_TOP, 0, 0, 0, 0, SWP_NOSIZE | SWP_NOMOVE | SWP_NOACTIVATE);
    // Must pair with the successful attach, otherwise the two threads would go on sharing their
    // input state.
    AttachThreadInput(thread, foregroundThread, FALSE);
}

// ---- overall status ----

void FerrowGui::slotComputeOverallSyncStatus()
{
    // One icon has to stand for everything, so the first match wins: an account that is not
    // connected, then all signed out, then all folders paused, and only then the combined sync
    // state. One disconnected account out of three thus hides a running sync of the other two.
    if (!_tray) {
        return;
    }
    // Starts true and is refuted by the first account that is not signed out, so having no
    // accounts at all ends in "Please sign in".
    bool allSignedOut = true;
    QStringList problemAccounts;
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts) {
        if (!state->isSignedOut()) {
            allSignedOut = false;
        }
        if (!state->isConnected()) {
            problemAccounts.append(state->account()->displayName());
        }
    }
    const FolderMan::Map folders = FolderMan::instance() ? FolderMan::instance()->map() : FolderMan::Map();
    // The same pattern: an empty folder map leaves it true, so connected accounts without folders
    // get the paused icon.
    bool allPaused = true;
    for (Folder *folder : folders) {
        if (!folder->syncPaused()) {
            allPaused = false;
            break;
        }
    }

    GuiTheme *theme = GuiTheme::instance();
    if (!problemAccounts.isEmpty()) {
        _tray->setIcon(theme->folderOfflineIcon(true));
        _tray->setToolTip(tr("Disconnected from %1").arg(problemAccounts.join(QStringLiteral(", "))));
        return;
    }
    if (allSignedOut) {
        _tray->setIcon(theme->folderOfflineIcon(true));
        _tray->setToolTip(tr("Please sign in"));
        return;
    }
    if (allPaused) {
        _tray->setIcon(theme->syncStateIcon(SyncResult::Paused, true));
        _tray->setToolTip(tr("Account synchronization is disabled"));
        return;
    }
    SyncResult::Status status = SyncResult::Undefined;
    bool unresolvedConflicts = false;
    ProgressInfo *progress = nullptr;
    FolderMan::trayOverallStatus(folders.values(), &status, &unresolvedConflicts, &progress);
    SyncResult::Status iconStatus = status;
    // Success with open conflicts must not look finished, so it shares the problem icon with an
    // Undefined state. Only the icon's copy of the status is changed.
    if ((status == SyncResult::Success && unresolvedConflicts) || status == SyncResult::Undefined) {
        iconStatus = SyncResult::Problem;
    } else if (status == SyncResult::SyncPrepare) {
        // A run on its way is no green tick: its changes are not up yet.
        iconStatus = SyncResult::SyncRunning;
    }
    _tray->setIcon(theme->syncStateIcon(iconStatus, true));
    // The tooltip gets the status as it came, not the adjusted one, together with the conflict
    // flag, so it can still tell apart what shares an icon.
    _tray->setToolTip(FolderMan::trayTooltipStatusString(status, unresolvedConflicts, false, progress));
}

void FerrowGui::slotSyncStateChange(Folder *folder)
{
    if (!folder) {
        return;
    }
    const SyncResult result = folder->syncResult();
    qCInfo(lcGuiApplication) << "Sync state changed for folder " << folder->remoteUrl().toString() << ": " << result.statusString();
    // The four results below are the ones that may begin a new log file; other states, such as a
    // run in progress, leave the log as it is.
    switch (result.status()) {
    case SyncResult::Success:
    case SyncResult::Problem:
    case SyncResult::SyncAbortRequested:
    case SyncResult::Error:
        Logger::instance()->enterNextLogFileOnceOlderThan(QStringLiteral("brimvale.log"), logFilePerRunsAtLeast);
        break;
    default:
        break;
    }
}

void FerrowGui::slotUpdateProgress(const QString &, const ProgressInfo &progress)
{
    // Other phases change nothing here. Done is followed by a recount 2000 ms later that bypasses
    // the rate limit, so the final state is shown even if the last progress report fell within an
    // interval.
    if (progress.status() == ProgressInfo::Done) {
        QTimer::singleShot(recomputeAfterRunMs, this, &FerrowGui::slotComputeOverallSyncStatus);
    } else if (progress.status() == ProgressInfo::Propagation) {
        computeOverallSyncStatusSoon();
    }
}

// Shows the first report at once and gathers the rest. With reports at 0, 50 and 120 ms, the one
// at 0 updates the tray and starts the timer, the next two only set _trayStatusDue, and the
// timeout at about 200 ms makes a single update for both.
void FerrowGui::computeOverallSyncStatusSoon()
{
    // In the timeout handler this is already false, because a single-shot QTimer stops before it
    // emits timeout(), so the waiting update goes through.
    if (_trayStatusInterval.isActive()) {
        _trayStatusDue = true;
        return;
    }
    _trayStatusDue = false;
    slotComputeOverallSyncStatus();
    _trayStatusInterval.start();
}

// ---- clicks and messages ----

void FerrowGui::slotTrayClicked(QSystemTrayIcon::ActivationReason reason)
{
    // A plain click works as a switch with priorities: without accounts it leads to the wizard,
    // then to open file details windows, and only otherwise shows or hides the popup. A double
    // click opens the current user's local folder.
    const auto accounts = AccountManager::instance()->accounts();
    qCInfo(lcFerrowGui) << "Tray activation received"
                        << "reason=" << int(reason) << "accounts=" << accounts.size() << "popupVisible=" << (_tray && _tray->isOpen());
    if (!_tray) {
        return;
    }
    // A right click on an icon with a context menu shows that menu: the
    // platform opens it by itself, and a popup opened beside it as well
    // covered its first entries.
    if (reason == QSystemTrayIcon::Context && _tray->QSystemTrayIcon::contextMenu()) {
        return;
    }
    switch (reason) {
    case QSystemTrayIcon::Trigger:
    case QSystemTrayIcon::Context:
        if (accounts.isEmpty()) {
            // An open wizard comes to the front as it is: a login waiting
            // in the browser stays valid.
            if (!FerrowSetupWizard::bringWizardToFrontIfVisible()) {
                slotNewAccountWizard();
            }
        } else if (_tray->raiseFileDetailsWindows()) {
            break;
        } else if (_tray->isOpen()) {
            _tray->hideWindow();
        } else {
            _tray->showTrayPopup(Systray::WindowPosition::Default);
        }
        break;
    case QSystemTrayIcon::DoubleClick:
        // users() can be null, since the destructor withdraws the list from the tray. The count
        // and the user lookup guard against a current id that matches no one.
        if (TrayUsers *users = _tray->users(); users && users->count() > 0) {
            const int current = users->currentUserId();
            if (users->user(current) && users->hasLocalFolder(current)) {
                users->openLocalFolder(current);
            }
        }
        break;
    default:
        break;
    }
}

void FerrowGui::slotShowTrayMessage(const QString &title, const QString &message)
{
    qCDebug(lcFerrowGui) << "Going to show notification with title: '" << title << "' and message: '" << message << "'";
    if (_tray) {
        _tray->showMessage(title, message, QSystemTrayIcon::Information);
    } else {
        qCWarning(lcGuiApplication) << "Tray not ready: " << message;
    }
}

void FerrowGui::slotShowTrayUpdateMessage(const QString &title, const QString &message, const QUrl &webUrl)
{
    if (_tray) {
        _tray->showUpdateMessage(title, message, webUrl);
    } else {
        qCWarning(lcGuiApplication) << "Tray not ready: " << message;
    }
}

void FerrowGui::slotShowGuiMessage(const QString &title, const QString &message)
{
    auto *box = new QMessageBox;
    // Set before open(), because changing the flags of a widget already on screen hides it.
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setText(message);
    box->setWindowTitle(title);
    box->setIcon(QMessageBox::Information);
    box->open();
}

void FerrowGui::slotShowErrorMessage(const QString &error)
{
    auto *box = new QMessageBox(QMessageBox::Warning, Theme::instance()->appNameGUI(), error, QMessageBox::Ok);
    box->setObjectName(QStringLiteral("trayErrorMessage"));
    box->setAttribute(Qt::WA_DeleteOnClose);
    // Error texts can contain characters such as "<"; by default the box guesses the format and
    // could take "<b>" for markup instead of showing it.
    box->setTextFormat(Qt::PlainText);
    box->setWindowFlags(box->windowFlags() | Qt::WindowStaysOnTopHint);
    box->open();
}

void FerrowGui::slotTrayMessageIfServerUnsupported(Account *account)
{
    if (account && account->serverVersionUnsupported()) {
        slotShowTrayMessage(tr("Unsupported Server Version"),
            tr("The server on account %1 runs an unsupported version %2. Using this client with unsupported server versions is untested "
               "and potentially dangerous. Proceed at your own risk.")
                .arg(account->displayName(), account->serverVersion()));
    }
}

void FerrowGui::slotNeedToAcceptTermsOfService(const AccountPtr &account, AccountState::State state)
{
    // Takes any state, so it can follow all state changes of an account, and acts on this one
    // alone. The message goes out before the browser opens, to explain the page that appears.
    if (state != AccountState::NeedToSignTermsOfService || !account) {
        return;
    }
    slotShowTrayMessage(tr("Terms of service"),
        tr("Your account %1 requires you to accept the terms of service of your server. You will be redirected to %2 to acknowledge "
           "that you have read it and agrees with it.")
            .arg(account->displayName(), account->url().toString()));
    QDesktopServices::openUrl(account->url());
}

// ---- windows ----

void FerrowGui::slotShowSettings()
{
    const auto accounts = AccountManager::instance()->accounts();
    const QJsonObject payload =
        ManagedUsageTelemetry::payload(ManagedUsageTelemetry::Settings, ManagedUsageTelemetry::Success, -1, -1, -1, -1, QString());
    // The event goes to each account before the window is looked at, so opening it and bringing it
    // forward again both count.
    for (const AccountStatePtr &state : accounts) {
        if (const AccountPtr account = state->account()) {
            account->recordManagedClientEvent(ManagedUsageTelemetry::eventType(), payload);
        }
    }
    // Made on demand: WA_DeleteOnClose destroys the window when it closes, which empties the
    // guarded pointer, and the next call builds a new one. While it exists this part is skipped
    // and the window is only raised.
    if (!_settingsDialog && _settingsDialogFactory) {
        _settingsDialog = _settingsDialogFactory(this);
        if (_settingsDialog) {
            _settingsDialog->setAttribute(Qt::WA_DeleteOnClose);
            if (auto *settings = qobject_cast<SettingsDialog *>(_settingsDialog.data())) {
                answerSettingsRequests(settings, this);
            }
            if (_tray) {
                connect(_tray.data(), &Systray::hideSettingsDialog, _settingsDialog.data(), &QWidget::close);
            }
            _settingsDialog->show();
        }
    }
    if (!_settingsDialog) {
        qCInfo(lcGuiApplication) << "No settings window available";
        return;
    }
    raiseDialog(_settingsDialog);
}

void FerrowGui::slotShowTransferCenter()
{
    slotShowSettings();
    if (_settingsDialog) {
        // Called by name because the window is held as a plain QWidget. If it has no such method,
        // the call fails with a warning and the settings stay on their page.
        QMetaObject::invokeMethod(_settingsDialog, "showHalvikVudavPage");
    }
}

void FerrowGui::slotShowSyncProtocol()
{
    slotShowSettings();
}

void FerrowGui::slotOpenSettingsDialog()
{
    if (AccountManager::instance()->accounts().isEmpty()) {
        qCInfo(lcGuiApplication) << "No configured folders yet, starting setup wizard";
        slotNewAccountWizard();
        return;
    }
    // A second request while the window is in front closes it; if it is open behind others, it is
    // raised instead.
    if (_settingsDialog && QApplication::activeWindow() == _settingsDialog) {
        _settingsDialog->close();
        return;
    }
    slotShowSettings();
}

void FerrowGui::slotSettingsDialogActivated()
{
    emit isShowingSettingsDialog();
}

void FerrowGui::slotToggleLogBrowser()
{
    // This slot hides the browser instead of closing it, so the same one comes back on the next
    // toggle.
    if (!_logBrowser) {
        _logBrowser = new LogBrowser;
    }
    if (_logBrowser->isVisible()) {
        _logBrowser->hide();
    } else {
        raiseDialog(_logBrowser);
    }
}

void FerrowGui::slotShutdown()
{
    if (_settingsDialog) {
        _settingsDialog->close();
    }
    if (_logBrowser) {
        _logBrowser->deleteLater();
    }
}

void FerrowGui::slotNewAccountWizard()
{
    // The check sits here and not only in the callers, so the tray's openAccountWizard signal
    // starts nothing either once an account exists.
    if (AccountManager::instance()->accounts().isEmpty()) {
        FerrowSetupWizard::runWizard(qApp, "slotFerrowWizardDone(int)", nullptr, true);
    }
}

void FerrowGui::slotOpenMainDialog()
{
    if (_tray) {
        _tray->showActivitiesWindow(-1);
    }
}

void FerrowGui::slotFolderOpenAction(const QString &alias)
{
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folder(alias) : nullptr;
    if (!folder) {
        return;
    }
    const QString path = folder->path();
    qCInfo(lcGuiApplication) << "opening local url " << path;
    QUrl url = QUrl::fromLocalFile(path);
    // Either pair of slashes marks a network path: "//nas/docs/" becomes "\\nas\docs\" before it
    // is made into a URL, while "C:/Sync/" keeps the one above.
    if (path.startsWith(QLatin1String("\\\\")) || path.startsWith(QLatin1String("//"))) {
        url = QUrl::fromLocalFile(QDir::toNativeSeparators(path));
    }
    QDesktopServices::openUrl(url);
}

void FerrowGui::slotOpenPath(const QString &path)
{
    revealInFileManager(path);
}

void FerrowGui::slotHelp()
{
    QDesktopServices::openUrl(QUrl(Theme::instance()->helpUrl()));
}

void FerrowGui::slotOpenFerrow()
{
    // sender() is null when the slot is called directly; the empty variant then converts to a null
    // account and nothing opens.
    const QVariant value = sender() ? sender()->property(accountProperty) : QVariant();
    if (const auto account = value.value<AccountPtr>()) {
        Utility::openBrowser(account->url(), nullptr);
    }
}

void FerrowGui::slotLogin()
{
    const QVariant value = sender() ? sender()->property(accountProperty) : QVariant();
    // A sender that names an account signs in that one alone, and its rejected certificates are
    // reset first; otherwise all accounts sign in without that reset.
    if (const auto state = value.value<AccountStatePtr>()) {
        state->account()->resetRejectedCertificates();
        state->signIn();
        return;
    }
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts) {
        state->signIn();
    }
}

void FerrowGui::slotLogout()
{
    const QVariant value = sender() ? sender()->property(accountProperty) : QVariant();
    auto accounts = AccountManager::instance()->accounts();
    if (const auto state = value.value<AccountStatePtr>()) {
        accounts = {state};
    }
    for (const AccountStatePtr &state : std::as_const(accounts)) {
        state->signOutByUi();
    }
}

void FerrowGui::followFolders(const QMap<QString, Folder *> &folders)
{
    for (Folder *folder : folders) {
        // folderListChanged brings the whole map each time, so known folders are seen again.
        // Qt::UniqueConnection refuses the repeat, without which one failure would be reported
        // several times; it needs a member function as the slot, so this cannot become a lambda.
        connect(folder, &Folder::virtualFileDownloadFailed, this, &FerrowGui::slotVirtualFileDownloadFailed, Qt::UniqueConnection);
    }
}

void FerrowGui::slotVirtualFileDownloadFailed(const QString &fileName, const QString &message)
{
    VfsDownloadErrorDialog::showFor(fileName, message);
}

void FerrowGui::slotShowShareDialog(const QString &localPath)
{
    if (_tray) {
        _tray->createShareDialog(localPath);
    }
}

void FerrowGui::slotShowFileActivityDialog(const QString &localPath)
{
    if (_tray) {
        _tray->createFileActivityDialog(localPath);
    }
}

void FerrowGui::slotShowFileActionsDialog(const QString &localPath)
{
    if (_tray) {
        _tray->showFileActionsDialog(localPath);
    }
}

void FerrowGui::slotShowGovernanceLabelsDialog(const AccountPtr &account, const QString &localPath, const QString &fileId)
{
    if (_tray) {
        _tray->createGovernanceLabelsDialog(account, localPath, fileId);
    }
}

void FerrowGui::slotShowGovernanceLabelsDialog(const AccountPtr &account, const QByteArray &fileId)
{
    // No local path comes with a file given by its id alone, so it is left empty; the id bytes are
    // read as UTF-8 for the main overload.
    slotShowGovernanceLabelsDialog(account, QString(), QString::fromUtf8(fileId));
}

}
