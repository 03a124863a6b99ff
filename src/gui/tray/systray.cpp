/*
 * Runs the tray icon and opens the windows that belong to it: the account popup, the per-account
 * QML windows, the dialogs and the message balloons. Menu entries, account changes and other
 * callers reach one Systray object, which looks accounts up through TrayUsers and creates most of
 * its windows from QML in the tray engine. setUsers and setTrayEngine therefore have to run before
 * those windows can open; until then the calls return without one. Windows that may exist once per
 * account or once overall are remembered, so a repeated request brings the existing one forward.
 * Folder pause state is read from and written to FolderMan.
 */
#include "gui/tray/systray.h"

#include "gui/account/accountmanager.h"
#include "gui/guiutility.h"
#include "gui/search/unifiedsearchwindows.h"
#include "gui/tray/trayaccountpopup.h"
#include "gui/tray/trayqml.h"
#include "gui/tray/traywindowplacement.h"
#include "gui/tray/userappsmodel.h"
#include "gui/tray/usermodel.h"
#include "libsync/account/account.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/managed/managedusagetelemetry.h"
#include "libsync/network/accessmanager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QFileInfo>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtNetwork/QNetworkDiskCache>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlComponent>
#include <QtQml/QQmlContext>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QMenu>

#include <utility>

namespace FRW {

// The threshold is info, so the qCDebug lines below stay silent unless the category is enabled by
// a logging rule; the warnings appear by default.
Q_LOGGING_CATEGORY(lcSystray, "brimvale.gui.systray", QtInfoMsg)

namespace {
    // Set by the first Systray constructed and reset by QPointer when that object dies, so
    // existingInstance returns null after that and instance builds a new one.
    QPointer<Systray> trayInstance;

    const QString activitiesWindowSource = QStringLiteral("qrc:/qml/src/gui/activity/qml/ActivitiesWindow.qml");
    const QString assistantWindowSource = QStringLiteral("qrc:/qml/src/gui/tray/AssistantWindow.qml");
    const QString userStatusWindowSource = QStringLiteral("qrc:/qml/src/gui/userstatus/UserStatusWindow.qml");
    const QString callDialogSource = QStringLiteral("qrc:/qml/src/gui/tray/CallNotificationDialog.qml");
    const QString editLocallySource = QStringLiteral("qrc:/qml/src/gui/tray/EditFileLocallyLoadingDialog.qml");
    const QString tokenDiscoverySource = QStringLiteral("qrc:/qml/src/gui/tray/EncryptionTokenDiscoveryDialog.qml");
    const QString fileDetailsSource = QStringLiteral("qrc:/qml/src/gui/filedetails/FileDetailsWindow.qml");
    const QString fileActionsSource = QStringLiteral("qrc:/qml/src/gui/integration/FileActionsWindow.qml");
    const QString resolveConflictsSource = QStringLiteral("qrc:/qml/src/gui/conflicts/ResolveConflictsDialog.qml");
    const QString governanceLabelsSource = QStringLiteral("qrc:/qml/src/gui/governance/GovernanceLabelsDialog.qml");

    constexpr int balloonTimeoutMs = 10000;

    // The account popup beside the icon.
    class AccountPopup : public TrayPopup
    {
    public:
        bool show(QSystemTrayIcon *tray, const QRect &iconGeometry, int position) override
        {
            // The cast holds because showTrayPopup passes its own Systray. Any other caller has to
            // hand over a Systray too, not just some QSystemTrayIcon.
            return showTrayAccountPopup(static_cast<Systray *>(tray), iconGeometry, position);
        }
        void close() override { closeTrayAccountPopup(); }
    };

    // Takes a fresh snapshot for the placement functions. Both rectangles belong to the screen
    // under the cursor, so the result can change between two calls when the cursor moves to
    // another screen.
    TrayPlacement::ScreenGeometry geometryOf(const Systray *tray)
    {
        return {tray->screenGeometry(), tray->availableScreenGeometry(), tray->trayIconCenter()};
    }

    void showRaiseActivate(QQuickWindow *window)
    {
        window->show();
        window->raise();
        window->requestActivate();
    }

    // A dialog that lives until it destroys itself; the application owns it.
    void showApplicationDialog(QObject *object)
    {
        if (!object) {
            return;
        }
        object->setParent(QCoreApplication::instance());
        // A root object that is not a window still gets its owner above but is not shown.
        if (auto *window = qobject_cast<QQuickWindow *>(object)) {
            showRaiseActivate(window);
        }
    }
}

AccessManagerFactory::~AccessManagerFactory() = default;

// The QML engine calls this whenever it needs a manager, possibly from its own worker threads, so
// it touches no shared members. The cache is a child of its manager and goes with it, while all of
// them use the same cache directory.
QNetworkAccessManager *AccessManagerFactory::create(QObject *parent)
{
    auto *manager = new AccessManager(parent);
    auto *cache = new QNetworkDiskCache(manager);
    cache->setCacheDirectory(QStandardPaths::writableLocation(QStandardPaths::CacheLocation));
    manager->setCache(cache);
    return manager;
}

TrayUsers::~TrayUsers() = default;
TrayPopup::~TrayPopup() = default;

// ---- the tray object ----

Systray *Systray::instance()
{
    if (!trayInstance) {
        // The pointer is not kept here because the constructor registers itself in trayInstance.
        new Systray;
    }
    return trayInstance.data();
}

// Unlike instance, this never creates the tray, so it can return null before the first use or
// after destruction.
Systray *Systray::existingInstance()
{
    return trayInstance.data();
}

Systray::Systray(QObject *parent)
    : QSystemTrayIcon(parent)
    , _popup(std::make_unique<AccountPopup>())
    , _usageEventSink([](Account *account, const QString &type, const QJsonObject &payload) {
        // The default sink records the event on the account itself and dereferences it, so callers
        // must pass a non-null account, as applyPauseToAllFolders does.
        account->recordManagedClientEvent(type, payload);
    })
{
    // Registered before anything else in the body runs, so code reached from the calls below that
    // asks for instance gets this object and does not construct a second one.
    if (!trayInstance) {
        trayInstance = this;
    }
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &Systray::rebuildContextMenu);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &Systray::rebuildContextMenu);
    rebuildContextMenu();
    connect(UserModel::instance(), &UserModel::currentUserChanged, this, &Systray::slotCurrentUserChanged);
    connect(UserModel::instance(), &UserModel::addAccount, this, &Systray::openAccountWizard);
    // A new account opens the popup, and one already open is built anew: on
    // the next turn, once every listener knows the account. The user model
    // learns of the first account only from the list's initialisation, which
    // the manager announces after the account itself; a popup built at once
    // showed no account at all.
    connect(AccountManager::instance(), &AccountManager::accountAdded, this, [this] { scheduleTrayPopupRebuild(!_isOpen); });
    // A removal rebuilds the popup if it is open but, unlike an added account, never opens a
    // closed one.
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, [this] { scheduleTrayPopupRebuild(false); });
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, this, &Systray::slotSyncFoldersChanged);
        // The signal reports later changes only, so the folders that already exist are counted
        // once here.
        slotSyncFoldersChanged(folderMan->map());
    }
}

Systray::~Systray()
{
    // The menu has no parent and QSystemTrayIcon does not take ownership of it, so it has to be
    // deleted here. The check covers a menu that is already gone.
    if (_contextMenu) {
        delete _contextMenu.data();
    }
}

QQmlApplicationEngine *Systray::trayEngine() const
{
    return _trayEngine;
}

QMenu *Systray::contextMenu() const
{
    return _contextMenu.data();
}

QQuickWindow *Systray::activitiesWindow(const QString &accountId) const
{
    return _activitiesWindows.value(accountId).data();
}

QQuickWindow *Systray::assistantWindow(const QString &accountId) const
{
    return _assistantWindows.value(accountId).data();
}

QQuickWindow *Systray::userStatusWindow() const
{
    return _userStatusWindow.data();
}

QString Systray::windowTitle() const
{
    return Theme::instance()->appNameGUI();
}

// When this is true, the three window positioning methods return without moving anything, and
// placement is left to the window system. A desktop without a system tray counts as such a case
// whatever the configuration says.
bool Systray::useNormalWindow() const
{
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        return true;
    }
    return ConfigFile().showMainDialogAsNormalWindow();
}

bool Systray::enableAddAccount() const
{
    return AccountManager::instance()->accounts().isEmpty();
}

// Ownership stays with the caller, so the object has to outlive its use here. With null, the
// account windows do not open and the activity model is not switched.
void Systray::setUsers(TrayUsers *users)
{
    _users = users;
}

void Systray::setPopup(std::unique_ptr<TrayPopup> popup)
{
    // The previous popup is destroyed by the assignment. Null is accepted: showTrayPopup then
    // opens the activities window instead, and hideWindow has nothing to close.
    _popup = std::move(popup);
}

QString Systray::localFileUrl(const QString &path)
{
    return QUrl::fromLocalFile(path).toString(QUrl::FullyEncoded);
}

void Systray::openUrlInBrowser(const QUrl &url) const
{
    Utility::openBrowser(url, nullptr);
}

// The argument becomes the parent of a newly created engine and is not itself used to load the
// windows. Each call replaces the former engine, so context properties set on that one, such as
// activityModel, have to be set again.
void Systray::setTrayEngine(QQmlApplicationEngine *trayEngine)
{
    // The search windows were built on the old engine, so they have to go before it is deleted.
    _searchWindows.reset();
    delete _trayEngine;
    _trayEngine = new QQmlApplicationEngine(trayEngine);
    // The engine does not own the factory, so the member must stay alive as long as the engine
    // uses it. It is set before any QML is loaded.
    _trayEngine->setNetworkAccessManagerFactory(&_accessManagerFactory);
    _trayEngine->addImportPath(QCoreApplication::applicationDirPath() + QStringLiteral("/qml"));
    _trayEngine->addImportPath(QStringLiteral("qrc:/qml/theme"));
    // The tray users add the "avatars" provider (their ImageProvider) here.
    prepareTrayQmlEngine(_trayEngine);
    _searchWindows = std::make_unique<UnifiedSearchWindows>(_trayEngine);
}

// Needs the engine, and for a real feed also the users, to be set beforehand. It publishes the
// starting activity model, brings the popup to its closed state and begins to follow folder
// changes for the pause state.
void Systray::create()
{
    if (_trayEngine) {
        // QML gets an empty model rather than null while there is no account or the users have
        // none to show.
        QObject *model = &_emptyActivityModel;
        if (!AccountManager::instance()->accounts().isEmpty() && _users && _users->count() > 0) {
            model = _users->activityModel(_users->currentUserId());
        }
        _trayEngine->rootContext()->setContextProperty(QStringLiteral("activityModel"), model);
    }
    hideWindow();
    emit activated(QSystemTrayIcon::Unknown);
    slotUpdateSyncPausedState();
    if (auto *folderMan = FolderMan::instance()) {
        connect(folderMan, &FolderMan::folderListChanged, this, &Systray::slotUpdateSyncPausedState);
    }
}

// ---- context menu ----

void Systray::rebuildContextMenu()
{
    if (_contextMenu) {
        // The old menu lives until control is back in the event loop, so a rebuild that starts
        // from one of its own actions does not delete the menu under the running signal.
        _contextMenu->deleteLater();
    }
    _contextMenu = new QMenu;
    _contextMenu->setObjectName(QStringLiteral("trayContextMenu"));
    setContextMenu(_contextMenu);

    if (!AccountManager::instance()->accounts().isEmpty()) {
        const QString text = tr("Open %1 Desktop", "Open Brimvale main window. Placeholer will be the application name. Please keep it.")
                                 .arg(QStringLiteral("Halvik Zizir"));
        connect(_contextMenu->addAction(text), &QAction::triggered, this, [this] { showActivitiesWindow(); });
    } else {
        connect(_contextMenu->addAction(tr("Add account")), &QAction::triggered, this, &Systray::openAccountWizard);
    }
    QAction *pause = _contextMenu->addAction(tr("Pause sync"));
    connect(pause, &QAction::triggered, this, &Systray::slotPauseAllFolders);
    QAction *resume = _contextMenu->addAction(tr("Resume sync"));
    connect(resume, &QAction::triggered, this, &Systray::slotUnpauseAllFolders);
    QAction *forceSync = _contextMenu->addAction(QCoreApplication::translate("AccountSettings", "Force sync now"));
    connect(forceSync, &QAction::triggered, this, &Systray::forceSyncAllFolders);
    connect(_contextMenu->addAction(tr("Transfer Center")), &QAction::triggered, this, &Systray::openTransferCenter);
    connect(_contextMenu->addAction(tr("Settings")), &QAction::triggered, this, &Systray::openSettings);
    connect(_contextMenu->addAction(tr("Help")), &QAction::triggered, this, &Systray::openHelp);
    connect(_contextMenu->addAction(tr("Exit %1").arg(Theme::instance()->appNameGUI())), &QAction::triggered, this, &Systray::shutdown);

    // State is read each time the menu opens, as folders can be paused elsewhere in between. The
    // menu is the context object, so the connection ends with it and the captured actions, its
    // children, are never used after deletion.
    connect(
        _contextMenu, &QMenu::aboutToShow, _contextMenu,
        [this, pause, resume, forceSync] {
            const FolderMan::Map folders = FolderMan::instance() ? FolderMan::instance()->map() : FolderMan::Map();
            bool anyPaused = false;
            bool anyRunning = false;
            // Both flags can be set. With two folders, one of them paused, pause and resume are
            // both visible and both use the "for all" text. With a single paused folder only
            // "Resume sync" shows, and with no folders neither does.
            for (Folder *folder : folders) {
                (folder->syncPaused() ? anyPaused : anyRunning) = true;
            }
            const bool several = folders.size() > 1;
            pause->setText(several ? tr("Pause sync for all") : tr("Pause sync"));
            pause->setVisible(anyRunning);
            pause->setEnabled(anyRunning);
            resume->setText(several ? tr("Resume sync for all") : tr("Resume sync"));
            resume->setVisible(anyPaused);
            resume->setEnabled(anyPaused);
            forceSync->setEnabled(canForceSyncAllFolders());
        },
        Qt::DirectConnection);
}

// ---- popup and state ----

void Systray::showTrayPopup(WindowPosition position)
{
    if (_isOpen) {
        return;
    }
    // Without a tray there is no icon to attach the popup to, so the current user's activities
    // window takes its place. That path leaves _isOpen false.
    if (!QSystemTrayIcon::isSystemTrayAvailable() || !_popup) {
        showActivitiesWindow(-1);
        return;
    }
    // The open state follows what the popup reports: when show returns false, nothing is marked
    // open and a later call tries again.
    if (_popup->show(this, geometry(), int(position))) {
        setIsOpen(true);
    }
}

void Systray::reopenTrayPopup()
{
    // Closing comes first because showTrayPopup returns at once while _isOpen is set.
    hideWindow();
    showTrayPopup(WindowPosition::Default);
}

void Systray::scheduleTrayPopupRebuild(bool openWhenClosed)
{
    // Merged before the early return, so a request to open is kept even when a rebuild is already
    // queued. If an account is removed and another added in the same turn with the popup closed,
    // the removal queues the call, the addition sets this flag, and the popup opens once.
    _popupOpenPending = _popupOpenPending || openWhenClosed;
    // Several account changes in one turn build the popup once.
    if (_popupRebuildPending) {
        return;
    }
    _popupRebuildPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            // Both flags are cleared before the popup is touched, so an account change that
            // happens while it is being built can queue another turn.
            _popupRebuildPending = false;
            const bool open = std::exchange(_popupOpenPending, false);
            // A popup closed after the change stays closed.
            if (_isOpen) {
                reopenTrayPopup();
            } else if (open) {
                showTrayPopup();
            }
        },
        Qt::QueuedConnection);
}

// The point is ignored; the popup takes its place from the icon geometry.
void Systray::showTrayPopup(const QPoint &)
{
    showTrayPopup(WindowPosition::Default);
}

void Systray::hideWindow()
{
    // A closed popup leaves here, so callers may hide unconditionally and no isOpenChanged is sent
    // for nothing.
    if (!_isOpen) {
        return;
    }
    if (_popup) {
        _popup->close();
    }
    setIsOpen(false);
}

void Systray::showWindow(WindowPosition)
{
    showActivitiesWindow(-1);
}

void Systray::showQMLWindow()
{
    showActivitiesWindow(-1);
}

// Emits even if the value is unchanged; the callers here check the old state where that matters.
void Systray::setIsOpen(bool isOpen)
{
    _isOpen = isOpen;
    emit isOpenChanged();
}

// Counts the account popup and the activities windows. Assistant, search, status and detail
// windows do not make this true.
bool Systray::isAnyWindowVisible() const
{
    if (_isOpen) {
        return true;
    }
    for (const auto &window : _activitiesWindows) {
        if (window && window->isVisible()) {
            return true;
        }
    }
    return false;
}

bool Systray::canForceSyncAllFolders() const
{
    return FolderMan::instance() && FolderMan::instance()->hasSyncableFolder();
}

void Systray::slotCurrentUserChanged()
{
    // With no users left the model becomes null, unlike in create, which uses the empty model. The
    // app list is rebuilt in either case, even before an engine exists.
    if (_trayEngine && _users) {
        _trayEngine->rootContext()->setContextProperty(QStringLiteral("activityModel"),
            _users->count() > 0 ? _users->activityModel(_users->currentUserId()) : nullptr);
    }
    UserAppsModel::instance()->buildAppList();
}

// ---- pausing and resuming ----

void Systray::setSyncIsPaused(bool syncIsPaused)
{
    // The new value is stored before the folders change, and the closing signal is sent even when
    // it equals the old one. Folders that change their state meanwhile can also trigger
    // slotUpdateSyncPausedState, which works the value out again from the folders.
    _syncIsPaused = syncIsPaused;
    if (syncIsPaused) {
        slotPauseAllFolders();
    } else {
        slotUnpauseAllFolders();
    }
    emit syncIsPausedChanged();
}

void Systray::slotPauseAllFolders()
{
    applyPauseToAllFolders(true);
}

void Systray::slotUnpauseAllFolders()
{
    applyPauseToAllFolders(false);
}

// Shared by the menu and setSyncIsPaused. Pausing also ends a running sync, while resuming only
// changes the flag. Folders whose account state is not in the account manager's list are left as
// they are.
void Systray::applyPauseToAllFolders(bool pause)
{
    QList<AccountState *> states;
    // This local list also holds on to the account states while the raw pointers taken from it are
    // in use.
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts) {
        states.append(state.data());
    }
    const FolderMan::Map folders = FolderMan::instance() ? FolderMan::instance()->map() : FolderMan::Map();
    for (Folder *folder : folders) {
        if (!states.contains(folder->accountState())) {
            continue;
        }
        folder->setSyncPaused(pause);
        if (pause) {
            folder->slotTerminateSync();
        }
    }
    // One payload serves all accounts. Its folder count is the size of the whole folder map,
    // including folders skipped above, and not the number belonging to the account it is recorded
    // on.
    const QJsonObject payload = ManagedUsageTelemetry::payload(pause ? ManagedUsageTelemetry::SyncPause : ManagedUsageTelemetry::SyncResume,
        ManagedUsageTelemetry::Success, -1, folders.size(), -1, -1, QString());
    for (AccountState *state : std::as_const(states)) {
        // An account state may come without an account; it is skipped because the sink needs one.
        if (const AccountPtr account = state->account()) {
            _usageEventSink(account.data(), ManagedUsageTelemetry::eventType(), payload);
        }
    }
}

// Works out the common state from the folders: paused means that no folder is running, which is
// also the result for an empty map. The signal goes out on each run, changed or not.
void Systray::slotUpdateSyncPausedState()
{
    const FolderMan::Map folders = FolderMan::instance() ? FolderMan::instance()->map() : FolderMan::Map();
    bool allPaused = true;
    for (Folder *folder : folders) {
        // Connected before the check, so the first running folder is watched as well. Stopping
        // there is enough: the result cannot become "all paused" until that folder changes, and
        // the rerun then connects the next ones. The slot runs many times, so the unique flag
        // keeps each folder to one connection.
        connect(folder, &Folder::syncPausedChanged, this, &Systray::slotUpdateSyncPausedState, Qt::UniqueConnection);
        if (!folder->syncPaused()) {
            allPaused = false;
            break;
        }
    }
    _syncIsPaused = allPaused;
    emit syncIsPausedChanged();
}

void Systray::slotSyncFoldersChanged(const FolderMan::Map &map)
{
    const bool any = !map.isEmpty();
    // Only the step between none and some counts: going from two folders to three sends nothing,
    // going from one to none does.
    if (any != _anySyncFolders) {
        _anySyncFolders = any;
        emit anySyncFoldersChanged();
    }
}

void Systray::forceSyncAllFolders()
{
    // The work starts on the next event loop turn, after the menu action has returned. The folder
    // manager is looked up and checked again there, as it may have changed since the menu was
    // opened.
    QTimer::singleShot(0, this, [] {
        if (auto *folderMan = FolderMan::instance(); folderMan && folderMan->hasSyncableFolder()) {
            folderMan->forceSyncAllFolders();
        }
    });
}

// ---- balloons ----

void Systray::showMessage(const QString &title, const QString &message, MessageIcon icon)
{
    // The qualified name calls the base class; without it this would not reach the platform's
    // balloon. Messages of the other balloon methods pass through here too, so messageShown covers
    // them all.
    QSystemTrayIcon::showMessage(title, message, icon, balloonTimeoutMs);
    emit messageShown(title, message);
}

// The URL is not used: the balloon carries the title and the text only.
void Systray::showUpdateMessage(const QString &title, const QString &message, const QUrl &)
{
    showMessage(title, message, QSystemTrayIcon::Information);
}

// The remaining arguments are unused, so the balloon offers no reply and looks like any other
// information message.
void Systray::showParloMessage(const QString &title, const QString &message, const QString &, const QString &, const AccountStatePtr &)
{
    showMessage(title, message, QSystemTrayIcon::Information);
}

// ---- placement ----

QScreen *Systray::cursorScreen() const
{
    // No screen is found when the cursor lies in a gap between monitors, hence the primary screen.
    // That can be null too if no screen is connected, and the two geometry methods then return an
    // empty rectangle.
    if (QScreen *screen = QGuiApplication::screenAt(QCursor::pos())) {
        return screen;
    }
    return QGuiApplication::primaryScreen();
}

QRect Systray::screenGeometry() const
{
    QScreen *screen = cursorScreen();
    return screen ? screen->geometry() : QRect();
}

QRect Systray::availableScreenGeometry() const
{
    QScreen *screen = cursorScreen();
    return screen ? screen->availableGeometry() : QRect();
}

QPoint Systray::trayIconCenter() const
{
    const QRect icon = geometry();
    // Some platforms do not report where the icon is; the cursor position then stands in for it.
    if (icon.isValid()) {
        return icon.center();
    }
    return QCursor::pos(cursorScreen());
}

Systray::TaskBarPosition Systray::taskbarScreenEdge() const
{
    // A plain cast between two enums, so their values have to stay the same on both sides. The
    // casts to TrayPlacement::Corner below depend on the same agreement.
    return TaskBarPosition(TrayPlacement::taskbarEdge());
}

QRect Systray::clampWindowRect(int margin, const QPoint &topLeft, const QPoint &bottomRight) const
{
    return TrayPlacement::clampWindowRect(screenGeometry(), margin, topLeft, bottomRight);
}

QPoint Systray::computeWindowReferencePoint() const
{
    return TrayPlacement::windowReferencePoint(geometryOf(this), TrayPlacement::taskbarEdge());
}

QPoint Systray::computeWindowPosition(int width, int height) const
{
    return TrayPlacement::windowPosition(geometryOf(this), TrayPlacement::taskbarEdge(), QSize(width, height));
}

QPoint Systray::computeNotificationReferencePoint(int spacing, NotificationPosition position) const
{
    return TrayPlacement::notificationReferencePoint(geometryOf(this), TrayPlacement::taskbarEdge(), spacing,
        TrayPlacement::Corner(position));
}

QPoint Systray::computeNotificationPosition(int width, int height, int spacing, NotificationPosition position) const
{
    return TrayPlacement::notificationPosition(geometryOf(this), TrayPlacement::taskbarEdge(), QSize(width, height), spacing,
        TrayPlacement::Corner(position));
}

void Systray::forceWindowInit(QQuickWindow *window) const
{
    if (!window) {
        return;
    }
    // Showing makes Qt create the native window, and hiding it right away leaves it ready but out
    // of sight.
    window->show();
    window->hide();
}

void Systray::positionWindowAtTray(QQuickWindow *window) const
{
    if (!window || useNormalWindow()) {
        return;
    }
    // The size is read before the move and set again after it, so a change of screen cannot alter
    // it. The position is then computed from the same numbers.
    const QSize size = window->size();
    window->setScreen(cursorScreen());
    window->resize(size);
    window->setPosition(computeWindowPosition(size.width(), size.height()));
}

void Systray::positionWindowAtScreenCenter(QQuickWindow *window) const
{
    if (!window || useNormalWindow()) {
        return;
    }
    window->setScreen(cursorScreen());
    const QRect frame = window->geometry();
    // The centre is that of the area without taskbars. For an area of 1920 by 1040 at the origin
    // the centre is (959, 519), so a window of 400 by 300 gets its top left corner at (759, 369).
    window->setPosition(availableScreenGeometry().center() - QPoint(frame.width() / 2, frame.height() / 2));
}

void Systray::positionNotificationWindow(QQuickWindow *window) const
{
    if (!window || useNormalWindow()) {
        return;
    }
    window->setScreen(cursorScreen());
    QPoint position;
    // A known icon position decides the place. The variable can hold a list such as
    // "ubuntu:GNOME", so it is searched rather than compared; a match puts the window at the top
    // right. Any other desktop without icon geometry gets a centred window.
    if (geometry().isValid()) {
        position = computeNotificationPosition(window->width(), window->height(), TrayPlacement::notificationSpacing,
            NotificationPosition::Default);
    } else if (qEnvironmentVariable("XDG_CURRENT_DESKTOP").contains(QLatin1String("GNOME"))) {
        position = computeNotificationPosition(window->width(), window->height(), TrayPlacement::fallbackNotificationSpacing,
            NotificationPosition::TopRight);
    } else {
        positionWindowAtScreenCenter(window);
        return;
    }
    window->setPosition(position);
}

// ---- tray windows ----

void Systray::centreAndShow(QQuickWindow *window) const
{
    // Placed before it is shown, so the window does not appear at one spot and jump to another.
    positionWindowAtScreenCenter(window);
    showRaiseActivate(window);
}

int Systray::resolveUserIndex(int userIndex) const
{
    // Any negative index stands for the current user. The result can still be negative, when there
    // are no users set or the current id is itself negative, so callers check the range
    // afterwards.
    return userIndex < 0 && _users ? _users->currentUserId() : userIndex;
}

// Returns an object without a parent, or null; the caller decides on its owner. componentFailed is
// set to true when the engine is missing or the component has errors and is never reset, so it
// must start as false. A creation that returns null after a good load does not set it.
QObject *Systray::createFromSource(const QString &source, const QVariantMap &properties, bool listErrors, bool *componentFailed)
{
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open" << source << "as no tray engine was available";
        if (componentFailed) {
            *componentFailed = true;
        }
        return nullptr;
    }
    QQmlComponent component(_trayEngine, QUrl(source));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        if (listErrors) {
            qCWarning(lcSystray) << component.errors();
        }
        if (componentFailed) {
            *componentFailed = true;
        }
        return nullptr;
    }
    // The component may be local because the created object does not depend on its lifetime.
    return component.createWithInitialProperties(properties);
}

void Systray::showActivitiesWindow(int userIndex)
{
    if (!_users) {
        return;
    }
    // Resolved before the checks, so -1 from the menu becomes a real index and is then tested like
    // any other.
    userIndex = resolveUserIndex(userIndex);
    if (userIndex < 0 || userIndex >= _users->count() || !_users->user(userIndex)) {
        qCWarning(lcSystray) << "Invalid user index for activities window:" << userIndex;
        return;
    }
    AccountState *accountState = _users->accountState(userIndex);
    if (!accountState) {
        qCWarning(lcSystray) << "Could not open activities window without an account state";
        return;
    }
    hideWindow();
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open activities window as no tray engine was available";
        return;
    }
    const QString accountId = accountState->account()->id();
    // There is one window per account, keyed by account id and not by user index, since an index
    // can come to mean another account when the list changes. An existing window has its status
    // summary pointed at the account state again before it is shown and refreshed.
    if (QQuickWindow *open = _activitiesWindows.value(accountId)) {
        if (QObject *summary = open->property("syncStatusModel").value<QObject *>()) {
            _users->setSyncStatusAccount(summary, accountState);
        }
        centreAndShow(open);
        _users->refresh(userIndex);
        return;
    }
    QQmlComponent component(_trayEngine, QUrl(activitiesWindowSource));
    if (component.isError()) {
        qCWarning(lcSystray) << component.errorString();
        qCWarning(lcSystray) << component.errors();
        return;
    }
    // Created after the component check, so a broken component leaves no summary behind. Its
    // parent is the tray, which outlives the window, so each exit below has to delete it: the
    // failure branch directly, the success path when the window is destroyed.
    QObject *summary = _users->createSyncStatusSummary(accountState, this);
    QObject *object = component.createWithInitialProperties({{QStringLiteral("account"), _users->accountInfo(userIndex)},
        {QStringLiteral("activityUser"), QVariant::fromValue(_users->user(userIndex))},
        {QStringLiteral("activityModel"), QVariant::fromValue(_users->activityModel(userIndex))},
        {QStringLiteral("syncStatusModel"), QVariant::fromValue(summary)}});
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        qCWarning(lcSystray) << "Activities window resulted in creation of object that was not a window!";
        if (object) {
            object->deleteLater();
        }
        if (summary) {
            summary->deleteLater();
        }
        return;
    }
    _activitiesWindows.insert(accountId, window);
    // The map entry lasts as long as the window, so the next request after its destruction builds
    // a new one. The summary is held through a QPointer because it may have been deleted first.
    connect(window, &QObject::destroyed, this, [this, accountId, summary = QPointer<QObject>(summary)] {
        _activitiesWindows.remove(accountId);
        if (summary) {
            summary->deleteLater();
        }
    });
    window->setIcon(GuiTheme::instance()->applicationIcon());
    centreAndShow(window);
    _users->refresh(userIndex);
}

void Systray::showAssistantWindow(int userIndex)
{
    if (!_users) {
        return;
    }
    userIndex = resolveUserIndex(userIndex);
    // The assistant check comes last, as it needs an index already known to be valid.
    if (userIndex < 0 || userIndex >= _users->count() || !_users->user(userIndex) || !_users->isAssistantEnabled(userIndex)) {
        qCWarning(lcSystray) << "Not opening assistant window for account without assistant support:" << userIndex;
        return;
    }
    hideWindow();
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open assistant window as no tray engine was available";
        return;
    }
    AccountState *accountState = _users->accountState(userIndex);
    // Without an account the key is an empty string, so such windows would share one entry.
    const QString accountId = accountState && accountState->account() ? accountState->account()->id() : QString();
    // An open window is brought forward as it is; the user properties given at its creation are
    // not set again.
    if (QQuickWindow *open = _assistantWindows.value(accountId)) {
        centreAndShow(open);
        return;
    }
    QObject *object = createFromSource(assistantWindowSource,
        {{QStringLiteral("userIndex"), userIndex}, {QStringLiteral("currentUser"), QVariant::fromValue(_users->user(userIndex))}}, true);
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        if (object) {
            qCWarning(lcSystray) << "Assistant window resulted in creation of object that was not a window!";
            object->deleteLater();
        }
        return;
    }
    _assistantWindows.insert(accountId, window);
    connect(window, &QObject::destroyed, this, [this, accountId] { _assistantWindows.remove(accountId); });
    window->setIcon(GuiTheme::instance()->applicationIcon());
    centreAndShow(window);
}

void Systray::showSearchWindow(int userIndex)
{
    if (!_users) {
        return;
    }
    userIndex = resolveUserIndex(userIndex);
    if (userIndex < 0 || userIndex >= _users->count() || !_users->user(userIndex)) {
        qCWarning(lcSystray) << "Invalid user index for search window:" << userIndex;
        return;
    }
    hideWindow();
    // The search windows are made by setTrayEngine along with the engine, so both are checked
    // together.
    if (!_trayEngine || !_searchWindows) {
        qCWarning(lcSystray) << "Could not open search window as no tray engine was available";
        return;
    }
    QVariantMap account = _users->accountInfo(userIndex);
    // Removed from the local copy only, so the users' own account data keeps its colour.
    account.remove(QStringLiteral("accentColor"));
    if (QQuickWindow *window = _searchWindows->showSearchWindow(_users->accountState(userIndex), account)) {
        window->setIcon(GuiTheme::instance()->applicationIcon());
        positionWindowAtScreenCenter(window);
    }
}

QQuickWindow *Systray::searchWindow(AccountState *accountState) const
{
    return _searchWindows ? _searchWindows->window(accountState) : nullptr;
}

// This method does not resolve negative indexes: -1 is refused instead of meaning the current
// user.
void Systray::showUserStatusWindow(int userIndex)
{
    if (!_users || userIndex < 0 || userIndex >= _users->count()) {
        qCWarning(lcSystray) << "Invalid user index for user status window:" << userIndex;
        return;
    }
    if (!_users->isUserConnected(userIndex) || !_users->serverHasUserStatus(userIndex)) {
        qCDebug(lcSystray) << "Not opening user status window for disconnected or unsupported account:" << userIndex;
        return;
    }
    hideWindow();
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open user status window as no tray engine was available";
        return;
    }
    // One window serves all accounts. When it exists it is switched to the requested user through
    // its property, so asking for user 1 after user 0 changes the window instead of opening a
    // second.
    if (_userStatusWindow) {
        _userStatusWindow->setProperty("userIndex", userIndex);
        centreAndShow(_userStatusWindow);
        return;
    }
    QObject *object = createFromSource(userStatusWindowSource, {{QStringLiteral("userIndex"), userIndex}}, true);
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        if (object) {
            qCWarning(lcSystray) << "User status window resulted in creation of object that was not a window!";
            object->deleteLater();
        }
        return;
    }
    _userStatusWindow = window;
    window->setIcon(GuiTheme::instance()->applicationIcon());
    centreAndShow(window);
}

void Systray::createCallDialog(const Activity &callNotification, const AccountStatePtr &accountState)
{
    qCDebug(lcSystray) << "Starting a new call dialog for notification with id: " << callNotification._id
                       << "with text: " << callNotification._subject;
    // Each notification id gets at most one dialog from this object, even after the first has been
    // closed, because ids are never taken out of the set.
    if (!_trayEngine || _notifiedCallIds.contains(callNotification._id)) {
        return;
    }
    const ParloNotificationData &data = callNotification._parloNotificationData;
    QVariantList links;
    // The links are copied into plain maps whose keys are the names the window reads, so a renamed
    // key has to be changed in the QML as well.
    for (const ActivityLink &link : callNotification._links) {
        links.append(QVariantMap{{QStringLiteral("imageSource"), link._imageSource},
            {QStringLiteral("imageSourceHovered"), link._imageSourceHovered}, {QStringLiteral("label"), link._label},
            {QStringLiteral("link"), link._link}, {QStringLiteral("primary"), link._primary},
            // A string, as the window compares it with "WEB" (bytes reach QML as an ArrayBuffer).
            {QStringLiteral("verb"), QString::fromUtf8(link._verb)}});
    }
    bool failed = false;
    createFromSource(callDialogSource,
        {{QStringLiteral("parloNotificationData"),
             QVariantMap{{QStringLiteral("conversationToken"), data._conversationToken}, {QStringLiteral("messageId"), data._messageId},
                 {QStringLiteral("messageSent"), data._messageSent}, {QStringLiteral("userAvatar"), data._userAvatar}}},
            {QStringLiteral("links"), links}, {QStringLiteral("accountState"), QVariant::fromValue(accountState.data())},
            {QStringLiteral("subject"), callNotification._subject}, {QStringLiteral("link"), callNotification._link}},
        false, &failed);
    // The id is remembered only after the component has loaded, so the same notification can try
    // again after a loading error.
    if (!failed) {
        _notifiedCallIds.insert(callNotification._id);
    }
}

void Systray::createEditFileLocallyLoadingDialog(const QString &fileName)
{
    // One loading dialog at a time: while it exists, a request for another file is dropped and the
    // name shown does not change.
    if (_editLocallyLoadingDialog) {
        return;
    }
    qCDebug(lcSystray) << "Opening a file local editing dialog...";
    _editLocallyLoadingDialog = createFromSource(editLocallySource, {{QStringLiteral("fileName"), fileName}}, false);
}

void Systray::destroyEditFileLocallyLoadingDialog()
{
    if (!_editLocallyLoadingDialog) {
        return;
    }
    qCDebug(lcSystray) << "Closing a file local editing dialog...";
    _editLocallyLoadingDialog->deleteLater();
    // Cleared at once because deletion waits for the event loop; otherwise a dialog requested in
    // the same turn would be refused as already open.
    _editLocallyLoadingDialog.clear();
}

void Systray::createEncryptionTokenDiscoveryDialog()
{
    // The pointer is filled even if the object is no window; if creation fails it stays null and
    // the next call tries again.
    if (_tokenDiscoveryDialog) {
        return;
    }
    qCDebug(lcSystray) << "Opening an encryption token discovery dialog...";
    _tokenDiscoveryDialog = createFromSource(tokenDiscoverySource, {}, false);
}

void Systray::destroyEncryptionTokenDiscoveryDialog()
{
    if (!_tokenDiscoveryDialog) {
        return;
    }
    qCDebug(lcSystray) << "Closing an encryption token discovery dialog...";
    _tokenDiscoveryDialog->deleteLater();
    _tokenDiscoveryDialog.clear();
}

void Systray::createResolveConflictsDialog(const ActivityList &allConflicts)
{
    QObject *object = createFromSource(resolveConflictsSource, {{QStringLiteral("allConflicts"), QVariant::fromValue(allConflicts)}}, false);
    // Resolved, cancelled or closed from its title bar, the window goes
    // with its model: every click on "Resolve conflicts" makes a new one.
    if (auto *window = qobject_cast<QQuickWindow *>(object)) {
        // Connected before the dialog is shown. The first change, to visible, is ignored, and the
        // first hide removes the window.
        connect(window, &QWindow::visibleChanged, this, [this, window](bool visible) {
            if (!visible) {
                destroyDialog(window);
            }
        });
    }
    showApplicationDialog(object);
}

void Systray::createGovernanceLabelsDialog(const AccountPtr &account, const QString &fileName, const QString &fileId)
{
    showApplicationDialog(createFromSource(governanceLabelsSource,
        {{QStringLiteral("fileName"), fileName}, {QStringLiteral("account"), QVariant::fromValue(account)},
            {QStringLiteral("fileId"), fileId}},
        false));
}

// Frees the native window immediately but the object only in the event loop, so it can be called
// from one of the window's own signals, as the conflicts dialog does.
void Systray::destroyDialog(QQuickWindow *window) const
{
    if (!window) {
        return;
    }
    window->destroy();
    window->deleteLater();
}

// Brings the details windows for a path forward and tidies the list on the way. An empty path
// matches all visible windows. The result tells whether a visible match remains, and
// createFileDetailsDialog uses it to decide if a new window is needed.
bool Systray::raiseFileDetailsWindows(const QString &localPath)
{
    if (_fileDetailsWindows.isEmpty()) {
        return false;
    }
    for (auto it = _fileDetailsWindows.begin(); it != _fileDetailsWindows.end();) {
        QQuickWindow *window = *it;
        if (!window) {
            it = _fileDetailsWindows.erase(it);
        } else if (!window->isVisible()) {
            // Deletion is deferred, so the destroyed handler that edits this same list cannot run
            // in the middle of the loop. erase returns the next position, which is why only the
            // matching branch advances the iterator.
            destroyDialog(window);
            it = _fileDetailsWindows.erase(it);
        } else if (localPath.isEmpty() || window->property("localPath").toString() == localPath) {
            showRaiseActivate(window);
            ++it;
        } else {
            // Still open, but no longer followed.
            it = _fileDetailsWindows.erase(it);
        }
    }
    return !_fileDetailsWindows.isEmpty();
}

bool Systray::raiseFileDetailsWindows()
{
    return raiseFileDetailsWindows(QString());
}

void Systray::createFileDetailsDialog(const QString &localPath)
{
    // Checked before engine and folder, so an open window can be raised even if a new one could no
    // longer be made.
    if (raiseFileDetailsWindows(localPath)) {
        qCDebug(lcSystray) << "Reopening an existing file details dialog for " << localPath;
        return;
    }
    qCDebug(lcSystray) << "Opening new file details dialog for " << localPath;
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath << "as no tray engine was available";
        return;
    }
    // The folder that contains the path supplies the account; a path outside all sync folders gets
    // no dialog.
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file details dialog for" << localPath << "no responsible folder found";
        return;
    }
    QObject *object = createFromSource(fileDetailsSource,
        {{QStringLiteral("accountState"), QVariant::fromValue(folder->accountState())}, {QStringLiteral("localPath"), localPath}}, false);
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        if (object) {
            qCWarning(lcSystray) << "File details dialog window resulted in creation of object that was not a window!";
        }
        return;
    }
    // A window deleted elsewhere leaves the list at once.
    connect(window, &QObject::destroyed, this, [this, window] { _fileDetailsWindows.removeAll(window); });
    _fileDetailsWindows.append(window);
    showRaiseActivate(window);
}

void Systray::createShareDialog(const QString &localPath)
{
    createFileDetailsDialog(localPath);
    // Sent after the dialog call, so a window just created or raised is there to receive it. The
    // path travels along so that each window can tell whether it is meant. The signal goes out
    // even if no window could be opened.
    emit showFileDetailsPage(localPath, FileDetailsPage::Sharing);
}

void Systray::createFileActivityDialog(const QString &localPath)
{
    createFileDetailsDialog(localPath);
    emit showFileDetailsPage(localPath, FileDetailsPage::Activity);
}

void Systray::presentShareViewInTray(const QString &localPath)
{
    qCDebug(lcSystray) << "Opening file details dialog for " << localPath;
    createShareDialog(localPath);
}

void Systray::createFileActionsDialog(const QString &localPath)
{
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open file actions dialog for" << localPath << "as no tray engine was available";
        return;
    }
    Folder *folder = FolderMan::instance() ? FolderMan::instance()->folderForPath(localPath) : nullptr;
    if (!folder) {
        qCWarning(lcSystray) << "Could not open file actions dialog for" << localPath << "no responsible folder found";
        return;
    }
    // The file id and remote path are left empty here, as only a local path is known. Callers that
    // have them use the longer method directly, which needs no sync folder for the path.
    createFileActionsDialogWithAccountState(localPath, folder->accountState(), QString(), QString());
}

void Systray::createFileActionsDialogWithAccountState(const QString &localPath, AccountState *accountState, const QString &fileId,
    const QString &remoteItemPath)
{
    if (!_trayEngine) {
        qCWarning(lcSystray) << "Could not open file actions dialog for" << localPath << "as no tray engine was available";
        return;
    }
    if (!accountState) {
        qCWarning(lcSystray) << "Could not open file actions dialog for" << localPath << "no account state provided";
        return;
    }
    // Each call makes a new window; unlike the details dialog, no list of open ones is searched
    // first. The short name is the last part of the path, so "/home/docs/a.txt" is passed as
    // "a.txt".
    QObject *object = createFromSource(fileActionsSource,
        {{QStringLiteral("accountState"), QVariant::fromValue(accountState)}, {QStringLiteral("fileId"), fileId},
            {QStringLiteral("remoteItemPath"), remoteItemPath}, {QStringLiteral("shortLocalPath"), QFileInfo(localPath).fileName()},
            {QStringLiteral("localPath"), localPath}},
        true);
    auto *window = qobject_cast<QQuickWindow *>(object);
    if (!window) {
        if (object) {
            qCWarning(lcSystray) << "File Actions dialog window resulted in creation of object that was not a window!";
        }
        return;
    }
    showRaiseActivate(window);
}

void Systray::showFileActionsDialog(const QString &localPath)
{
    createFileActionsDialog(localPath);
}

void Systray::presentFileActionsViewInSystray(const QString &localPath)
{
    qCDebug(lcSystray) << "Opening file actions view in tray for " << localPath;
    createFileActionsDialog(localPath);
}

}
