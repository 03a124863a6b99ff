/*
 * Builds and shows the menu a click on the tray icon opens: a submenu per account, then the
 * general entries. showTrayAccountPopup replaces an open popup, fills a new QMenu and places it
 * with popupPositionNearTray. Account submenus are filled by populateAccountMenu when they are
 * about to show, and again when the user model reports new activities or notifications while they
 * are visible. One pointer holds the current popup; entries that open a window close it first, and
 * its hiding resets the tray's open state and deletes it.
 */
#include "gui/tray/trayaccountpopup.h"

#include "gui/account/accountmanager.h"
#include "gui/folders/folderman.h"
#include "gui/tray/systray.h"
#include "gui/tray/trayaccountappsmodel.h"
#include "gui/tray/traypopupentries.h"
#include "gui/tray/usermodel.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtCore/QTimer>
#include <QtGui/QCursor>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QMenu>

#include <algorithm>

namespace FRW {

namespace {
    // Set by showTrayAccountPopup and cleared when that menu hides. As a QPointer it also turns
    // null if the menu is deleted some other way.
    QPointer<QMenu> currentTrayAccountPopup;

    // Looks the text up in the "TrayAccountPopup" context and returns it unchanged when there is
    // no translation. Entries below that name another context depend on that context holding
    // exactly the same source text.
    QString popupText(const char *text)
    {
        return QCoreApplication::translate("TrayAccountPopup", text);
    }

    // Kept inside a function so that it is constructed on first use. Empty means no override, and
    // the platform name Qt reports is used.
    QString &platformNameOverride()
    {
        static QString name;
        return name;
    }

    // A substring test that ignores case, so "wayland-egl" counts as well as "wayland", while
    // "xcb" does not.
    bool isWaylandSession()
    {
        const QString name = platformNameOverride().isEmpty() ? QGuiApplication::platformName() : platformNameOverride();
        return name.contains(QLatin1String("wayland"), Qt::CaseInsensitive);
    }

    QVariant userData(int userIndex, UserModel::UserRoles role)
    {
        UserModel *model = UserModel::instance();
        return model->data(model->index(userIndex), role);
    }

    // Closing comes first here and in the helpers below: the hide handler has then already told
    // the tray it is closed when the window is asked for.
    void openActivitiesFromPopup(int userIndex)
    {
        closeTrayAccountPopup();
        Systray::instance()->showActivitiesWindow(userIndex);
    }

    void openUserStatusFromPopup(int userIndex)
    {
        closeTrayAccountPopup();
        Systray::instance()->showUserStatusWindow(userIndex);
    }

    void openAssistantFromPopup(int userIndex)
    {
        closeTrayAccountPopup();
        Systray::instance()->showAssistantWindow(userIndex);
    }

    void openSearchFromPopup(int userIndex)
    {
        closeTrayAccountPopup();
        Systray::instance()->showSearchWindow(userIndex);
    }

    // The model opens the folder of its current account only, so the clicked account has to become
    // current first. It stays current afterwards, also when it has no local folder and nothing
    // opens.
    void openLocalFolderFromPopup(int userIndex)
    {
        closeTrayAccountPopup();
        UserModel *model = UserModel::instance();
        model->setCurrentUserId(userIndex);
        if (User *user = model->currentUser(); user && user->hasLocalFolder()) {
            model->openCurrentAccountLocalFolder();
        }
    }

    void openSettingsFromPopup()
    {
        closeTrayAccountPopup();
        Systray *tray = Systray::instance();
        // Emitted on the next turn of the event loop, when the click that closed the menu has been
        // handled. With the tray as context the call is dropped if the tray is gone by then.
        QTimer::singleShot(0, tray, [tray] { emit tray->openSettings(); });
    }

    void openNotificationFromPopup(int userIndex, bool opensSettings)
    {
        if (opensSettings) {
            openSettingsFromPopup();
        } else {
            openActivitiesFromPopup(userIndex);
        }
    }

    // Refills the menu with the account's apps and returns whether there were any; the disabled
    // placeholder does not count. The user model's row also serves as the position in the account
    // manager's list, so both must keep the same order.
    bool populateAppsMenu(QMenu *menu, int userIndex)
    {
        preparePopupMenu(menu);
        clearPopupMenu(menu);
        TrayAccountAppsModel *apps = TrayAccountAppsModel::instance();
        // The apps model is shared by the whole process and holds one account at a time, so it has
        // to be switched before its rows are read.
        apps->setUserId(userIndex);
        const int count = apps->rowCount();
        const auto accounts = AccountManager::instance()->accounts();
        const AccountStatePtr accountState = userIndex >= 0 && userIndex < accounts.size() ? accounts.at(userIndex) : AccountStatePtr();
        const QPalette palette = popupMenuPalette(menu);
        const QSize iconSize = popupIconSize(menu);
        for (int row = 0; row < count; ++row) {
            const QModelIndex index = apps->index(row);
            const QUrl iconUrl(apps->data(index, TrayAccountAppsModel::IconUrlRole).toString());
            const QUrl appUrl = apps->data(index, TrayAccountAppsModel::UrlRole).toUrl();
            QIcon icon = iconFromUrl(iconUrl);
            icon = icon.isNull() ? popupBlackThemeIcon(QStringLiteral("more-apps.svg"), iconSize, palette) : retintIcon(icon, iconSize, palette);
            QAction *entry = addPopupAction(menu, icon, apps->data(index, TrayAccountAppsModel::NameRole).toString());
            loadRemoteAppIcon(entry, accountState, iconUrl, iconSize, palette);
            // The address is captured by value, because by the time of the click the shared model
            // may hold another account's apps.
            QObject::connect(entry, &QAction::triggered, entry, [appUrl] {
                closeTrayAccountPopup();
                TrayAccountAppsModel::instance()->openAppUrl(appUrl);
            });
        }
        if (menu->actions().isEmpty()) {
            addPopupAction(menu, QIcon(), popupText("No apps available"))->setEnabled(false);
        }
        return count > 0;
    }

    void addNotificationActions(QMenu *submenu, int userIndex, int activityIndex, const QVariantList &actions)
    {
        for (const QVariant &value : actions) {
            const QVariantMap action = value.toMap();
            const QString label = action.value(QStringLiteral("label")).toString();
            if (label.isEmpty()) {
                continue;
            }
            const QString type = action.value(QStringLiteral("actionType")).toString();
            // The index comes from the entry and not from the loop, so skipping an action without
            // a label does not shift the numbers of those after it.
            const int actionIndex = action.value(QStringLiteral("actionIndex")).toInt();
            // Everything is captured by value, since the lists passed in are gone when the click
            // comes. A type other than the two named here is run by the model through its indexes.
            QObject::connect(addPopupAction(submenu, QIcon(), label), &QAction::triggered, submenu, [=] {
                if (type == QLatin1String("dismiss")) {
                    UserModel::instance()->dismissNotification(userIndex, activityIndex);
                } else if (type == QLatin1String("openActivities")) {
                    openActivitiesFromPopup(userIndex);
                } else {
                    closeTrayAccountPopup();
                    UserModel::instance()->triggerNotificationAction(userIndex, activityIndex, actionIndex);
                }
            });
        }
    }

    void addNotificationsSection(QMenu *menu, int userIndex, const QVariantList &notifications)
    {
        if (notifications.isEmpty()) {
            return;
        }
        addPopupSectionHeader(menu, popupText("Notifications"));
        for (const QVariant &value : notifications) {
            const QVariantMap entry = value.toMap();
            const QString title = entry.value(QStringLiteral("title")).toString();
            if (title.isEmpty()) {
                continue;
            }
            const QString subtitle = entry.value(QStringLiteral("subtitle")).toString();
            // Title "Report" with subtitle "ready" gives "Report: ready"; without a subtitle the
            // title stands alone. Passing both to one arg call keeps a "%2" inside the title from
            // being replaced.
            const QString label = subtitle.isEmpty() ? title : QStringLiteral("%1: %2").arg(title, subtitle);
            const QString dateTime = entry.value(QStringLiteral("dateTime")).toString();
            const bool opensSettings = entry.value(QStringLiteral("opensSettings")).toBool();
            const QVariantList actions = entry.value(QStringLiteral("actions")).toList();
            const QIcon icon = iconForSystemIconName(entry);
            if (!actions.isEmpty()) {
                // An entry with a submenu opens that submenu instead of acting itself, so "Open"
                // inside it does what a click on a plain notification does.
                QMenu *submenu = addPopupTwoPartSubmenu(menu, icon, label, dateTime);
                preparePopupMenu(submenu);
                QObject::connect(addPopupAction(submenu, QIcon(), popupText("Open")), &QAction::triggered, submenu,
                    [userIndex, opensSettings] { openNotificationFromPopup(userIndex, opensSettings); });
                submenu->addSeparator();
                addNotificationActions(submenu, userIndex, entry.value(QStringLiteral("activityIndex")).toInt(), actions);
            } else {
                QObject::connect(addPopupTwoPartAction(menu, icon, label, dateTime), &QAction::triggered, menu,
                    [userIndex, opensSettings] { openNotificationFromPopup(userIndex, opensSettings); });
            }
        }
        menu->addSeparator();
    }

    // Unlike the notifications, this section is present even without entries: an empty list gives
    // a disabled line, and "More activity…" follows in either case.
    void addRecentActivitySection(QMenu *menu, int userIndex, const QVariantList &activities)
    {
        addPopupSectionHeader(menu, popupText("Recent activity"));
        if (activities.isEmpty()) {
            addPopupAction(menu, popupBlackThemeIcon(QStringLiteral("activity.svg"), popupIconSize(menu), popupMenuPalette(menu)),
                popupText("No recent activity"))
                ->setEnabled(false);
        }
        for (const QVariant &value : activities) {
            const QVariantMap entry = value.toMap();
            const QString subtitle = entry.value(QStringLiteral("subtitle")).toString();
            if (subtitle.isEmpty()) {
                continue;
            }
            QObject::connect(addPopupTwoPartAction(menu, iconForSystemIconName(entry), subtitle, entry.value(QStringLiteral("dateTime")).toString()),
                &QAction::triggered, menu, [userIndex] { openActivitiesFromPopup(userIndex); });
        }
        QObject::connect(addPopupAction(menu, QIcon(), popupText("More activity…")), &QAction::triggered, menu,
            [userIndex] { openActivitiesFromPopup(userIndex); });
    }

    void populateTrayAccountPopup(QMenu *menu, Systray *systray)
    {
        preparePopupMenu(menu);
        clearPopupMenu(menu);
        const QPalette palette = popupMenuPalette(menu);
        const QSize iconSize = popupIconSize(menu);
        UserModel *model = UserModel::instance();
        const int rows = model->rowCount();
        for (int row = 0; row < rows; ++row) {
            // One arg call with both values, so that a user name containing "%2" is not filled
            // with the server.
            const QString title = QStringLiteral("%1 (%2)").arg(userData(row, UserModel::NameRole).toString(),
                userData(row, UserModel::ServerRole).toString());
            const QImage status = model->syncStatusIconImage(row);
            QMenu *submenu = addPopupSubmenu(menu, status.isNull() ? GuiTheme::instance()->applicationIcon() : iconFromImage(status), title);
            // Filled on opening, so building the popup fetches no activity previews, and each
            // opening of a submenu starts from current data.
            QObject::connect(submenu, &QMenu::aboutToShow, submenu, [submenu, row] { populateAccountMenu(submenu, row, true); });
            // The submenu is the context object: the user model outlives the popup, and the
            // connection has to end with the submenu it captures.
            QObject::connect(model, &QAbstractItemModel::dataChanged, submenu,
                [submenu, row](const QModelIndex &topLeft, const QModelIndex &bottomRight, const QList<int> &roles) {
                    // An empty role list is Qt's way of saying that any role may have changed.
                    const bool previewRole = roles.isEmpty() || roles.contains(UserModel::RecentActivitiesRole)
                        || roles.contains(UserModel::TrayNotificationsRole);
                    // A hidden submenu needs no refill, as it is filled when it opens. The row
                    // test takes whole ranges: a change of rows 0 to 2 concerns the submenu of row
                    // 1. Passing false keeps a data change from starting another fetch.
                    if (submenu->isVisible() && topLeft.row() <= row && row <= bottomRight.row() && previewRole) {
                        populateAccountMenu(submenu, row, false);
                    }
                });
        }
        if (rows > 0) {
            menu->addSeparator();
        }
        if (systray->enableAddAccount()) {
            QObject::connect(addPopupAction(menu, popupThemeIcon(QStringLiteral("add.svg"), iconSize, palette), Systray::tr("Add account")),
                &QAction::triggered, menu, [] {
                    closeTrayAccountPopup();
                    emit Systray::instance()->openAccountWizard();
                });
        }
        QObject::connect(addPopupAction(menu, popupThemeIcon(QStringLiteral("sync.svg"), iconSize, palette), Systray::tr("Transfer Center")),
            &QAction::triggered, menu, [] {
                closeTrayAccountPopup();
                emit Systray::instance()->openTransferCenter();
            });
        QAction *forceSync = addPopupAction(menu, popupThemeIcon(QStringLiteral("sync.svg"), iconSize, palette),
            QCoreApplication::translate("AccountSettings", "Force sync now"));
        FolderMan *folderMan = FolderMan::instance();
        // Decided once while the popup is built; the entry does not follow folder changes while
        // the menu stays open.
        forceSync->setEnabled(folderMan && folderMan->hasSyncableFolder());
        QPointer<Systray> tray = systray;
        QObject::connect(forceSync, &QAction::triggered, menu, [tray] {
            closeTrayAccountPopup();
            if (tray) {
                tray->forceSyncAllFolders();
            }
        });
        QObject::connect(addPopupAction(menu, popupThemeIcon(QStringLiteral("settings.svg"), iconSize, palette), Systray::tr("Settings")),
            &QAction::triggered, menu, [] { openSettingsFromPopup(); });
        QObject::connect(addPopupAction(menu, popupThemeIcon(QStringLiteral("close.svg"), iconSize, palette), Systray::tr("Quit")),
            &QAction::triggered, menu, [] {
                closeTrayAccountPopup();
                emit Systray::instance()->shutdown();
            });
    }
}

// Fills one account's submenu from scratch, so it can be called repeatedly on the same menu. With
// refresh set it also asks the model for a new activity preview, whose later arrival reaches the
// menu through the dataChanged connection made in populateTrayAccountPopup.
void populateAccountMenu(QMenu *menu, int userIndex, bool refresh)
{
    preparePopupMenu(menu);
    clearPopupMenu(menu);
    UserModel *model = UserModel::instance();
    // The row was captured when the popup was built and the account may have gone since; the menu
    // then stays empty.
    if (userIndex < 0 || userIndex >= model->rowCount()) {
        return;
    }
    if (refresh) {
        model->fetchActivityPreview(userIndex);
    }
    const QPalette palette = popupMenuPalette(menu);
    const QSize iconSize = popupIconSize(menu);
    const bool connected = userData(userIndex, UserModel::IsConnectedRole).toBool();
    const bool hasUserStatus = userData(userIndex, UserModel::ServerHasUserStatusRole).toBool();

    // An account without an alert yields an empty map and so an empty title, which adds no entry.
    const QString alert = userData(userIndex, UserModel::AccountAlertRole).toMap().value(QStringLiteral("title")).toString();
    if (!alert.isEmpty()) {
        QObject::connect(addPopupAction(menu, GuiTheme::createColorAwareIcon(QStringLiteral(":/client/theme/warning.svg")),
                             popupText("Resolve: %1").arg(alert)),
            &QAction::triggered, menu, [userIndex] { openActivitiesFromPopup(userIndex); });
    }
    if (hasUserStatus) {
        addPopupSectionHeader(menu, popupText("User status"));
        const auto status = userData(userIndex, UserModel::StatusRole).value<UserStatus::OnlineStatus>();
        QAction *statusEntry = addPopupAction(menu, iconFromUrl(userData(userIndex, UserModel::StatusIconRole).toUrl()),
            userStatusMenuText(status, userData(userIndex, UserModel::StatusMessageRole).toString()));
        // hasUserStatus holds inside this block, so the connection alone decides here.
        statusEntry->setEnabled(connected && hasUserStatus);
        QObject::connect(statusEntry, &QAction::triggered, menu, [userIndex] { openUserStatusFromPopup(userIndex); });
    }
    menu->addSeparator();
    QObject::connect(addPopupAction(menu, popupBlackThemeIcon(QStringLiteral("folder.svg"), iconSize, palette),
                         QCoreApplication::translate("TrayFoldersMenuButton", "Local folder")),
        &QAction::triggered, menu, [userIndex] { openLocalFolderFromPopup(userIndex); });
    if (userData(userIndex, UserModel::AssistantEnabledRole).toBool()) {
        QObject::connect(addPopupAction(menu, popupBlackThemeIcon(QStringLiteral("bv-assistant-app.svg"), iconSize, palette),
                             QCoreApplication::translate("MainWindow", "Assistant")),
            &QAction::triggered, menu, [userIndex] { openAssistantFromPopup(userIndex); });
    }
    QAction *search = addPopupAction(menu, popupBlackThemeIcon(QStringLiteral("search.svg"), iconSize, palette), popupText("Search"));
    search->setEnabled(connected);
    QObject::connect(search, &QAction::triggered, menu, [userIndex] { openSearchFromPopup(userIndex); });
    QMenu *apps = addPopupSubmenu(menu, popupBlackThemeIcon(QStringLiteral("more-apps.svg"), iconSize, palette),
        QCoreApplication::translate("TrayWindowHeader", "Apps"));
    preparePopupMenu(apps);
    // Filled now and not just on opening, because the result decides whether the entry is enabled:
    // a disabled one cannot be opened, so aboutToShow would not come to enable it. The refill on
    // opening picks up apps that changed in between.
    apps->menuAction()->setEnabled(populateAppsMenu(apps, userIndex));
    QObject::connect(apps, &QMenu::aboutToShow, apps, [apps, userIndex] { apps->menuAction()->setEnabled(populateAppsMenu(apps, userIndex)); });
    menu->addSeparator();
    addNotificationsSection(menu, userIndex, userData(userIndex, UserModel::TrayNotificationsRole).toList());
    addRecentActivitySection(menu, userIndex, userData(userIndex, UserModel::RecentActivitiesRole).toList());
}

// Returns the menu's top left corner in global coordinates. The menu must be filled already, since
// its size hint depends on its entries.
QPoint popupPositionNearTray(const QMenu *menu, const QRect &trayIconGeometry, int position)
{
    const bool iconKnown = trayIconGeometry.isValid() && !trayIconGeometry.isNull();
    // The screen is looked for in turn under the icon, under the cursor and as the primary one.
    // screenAt gives null for a point outside every screen, and with no screen at all the cursor
    // position is the answer.
    QScreen *screen = iconKnown ? QGuiApplication::screenAt(trayIconGeometry.center()) : nullptr;
    if (!screen) {
        screen = QGuiApplication::screenAt(QCursor::pos());
    }
    if (!screen) {
        screen = QGuiApplication::primaryScreen();
    }
    if (!screen) {
        return QCursor::pos();
    }
    const QRect area = screen->availableGeometry();
    const QSize size = menu->sizeHint();
    QPoint at;
    if (position == int(Systray::WindowPosition::Center)) {
        at = area.center() - QPoint(size.width() / 2, size.height() / 2);
    } else if (!iconKnown) {
        const QPoint anchor = QCursor::pos();
        at.setX(anchor.x() - size.width() / 2);
        // With the icon unknown, the half of the screen the cursor is in picks the edge. For an
        // area 1040 high from 0 and a menu of 400, a cursor at y 900 gives 1039 + 1 - 400 = 640.
        // The added 1 is there because QRect's bottom() is the last row inside the rectangle.
        at.setY(anchor.y() < area.center().y() ? area.top() : area.bottom() + 1 - size.height());
    } else {
        // Beside the icon on the side away from the screen edge its panel
        // sits at: a menu at the top of the available area lay over a panel
        // the window manager did not take off that area.
        const QRect screenRect = screen->geometry();
        // Distances are measured to the full screen and not to the available area, because the
        // icon's panel may lie outside the latter.
        const QPoint c = trayIconGeometry.center();
        const int toTop = c.y() - screenRect.top();
        const int toBottom = screenRect.bottom() - c.y();
        const int toLeft = c.x() - screenRect.left();
        const int toRight = screenRect.right() - c.x();
        const int toEdgeAbove = std::min(toTop, toBottom);
        const int toSideEdge = std::min(toLeft, toRight);
        // An icon in a corner sits in a panel along the top or the bottom,
        // the usual place of a notification area.
        const int cornerReach = 2 * std::max(trayIconGeometry.width(), trayIconGeometry.height());
        // A 24 by 24 icon has a reach of 48. With its centre 30 from the bottom and 12 from the
        // right, the side is nearer, but 30 is within 48, so the panel counts as a bottom one. At
        // 500 from the bottom it would count as a side panel.
        if (toEdgeAbove <= toSideEdge || toEdgeAbove <= cornerReach) {
            at.setX(c.x() - size.width() / 2);
            // On a 1920 by 1080 screen whose available area ends at 1040, an icon with its top at
            // 1048 gives min(1040, 1048) = 1040, and a menu of 400 starts at 640.
            at.setY(toTop <= toBottom ? std::max(area.top(), trayIconGeometry.bottom() + 1)
                                      : std::min(area.bottom() + 1, trayIconGeometry.top()) - size.height());
        } else {
            at.setY(c.y() - size.height() / 2);
            at.setX(toLeft <= toRight ? std::max(area.left(), trayIconGeometry.right() + 1)
                                      : std::min(area.right() + 1, trayIconGeometry.left()) - size.width());
        }
    }
    // Right and bottom are corrected before left and top, so for a menu larger than the area the
    // later tests win and its first entries stay in view. Height 1200 in an area of 1040 gives
    // 1039 - 1200 + 1 = -160, which then becomes 0.
    if (at.x() + size.width() > area.right() + 1) {
        at.setX(area.right() - size.width() + 1);
    }
    if (at.x() < area.left()) {
        at.setX(area.left());
    }
    if (at.y() + size.height() > area.bottom() + 1) {
        at.setY(area.bottom() - size.height() + 1);
    }
    if (at.y() < area.top()) {
        at.setY(area.top());
    }
    return at;
}

// Returns true once a popup is up. False means none was shown: either there is no tray, or the
// session runs on Wayland, where a client cannot place its windows at global coordinates; the
// activities window for row -1 is requested instead.
bool showTrayAccountPopup(Systray *systray, const QRect &trayIconGeometry, int position)
{
    if (!systray) {
        return false;
    }
    if (isWaylandSession()) {
        systray->showActivitiesWindow(-1);
        return false;
    }
    // Closing runs the old menu's hide handler, which reports the tray as closed, so this has to
    // come before the new menu exists.
    closeTrayAccountPopup();
    auto *menu = new QMenu;
    menu->setObjectName(QStringLiteral("trayAccountPopup"));
    currentTrayAccountPopup = menu;
    populateTrayAccountPopup(menu, systray);
    QPointer<Systray> tray = systray;
    QObject::connect(menu, &QMenu::aboutToHide, menu, [menu, tray] {
        // Compared first so that an older menu hiding late does not clear the pointer to a newer
        // one. Clearing it before setIsOpen means a closeTrayAccountPopup call made from there
        // finds nothing to close.
        if (currentTrayAccountPopup == menu) {
            currentTrayAccountPopup = nullptr;
        }
        if (tray) {
            tray->setIsOpen(false);
        }
        // Deleted later and not at once, because this runs inside a signal of the menu itself.
        menu->deleteLater();
    });
    // popup() returns without waiting for a choice, unlike exec(), so the result below says that
    // the menu is up, not that an entry was picked.
    menu->popup(popupPositionNearTray(menu, trayIconGeometry, position));
    return true;
}

// An empty name removes the override.
void setTrayPlatformName(const QString &name)
{
    platformNameOverride() = name;
}

// Does nothing without an open popup. The pointer, the tray's state and the deletion are left to
// the handler on aboutToHide.
void closeTrayAccountPopup()
{
    if (currentTrayAccountPopup) {
        currentTrayAccountPopup->close();
    }
}

// Null while no popup is open. The menu deletes itself after hiding, so callers should not keep
// the plain pointer.
QMenu *currentTrayAccountPopupMenu()
{
    return currentTrayAccountPopup.data();
}

}
