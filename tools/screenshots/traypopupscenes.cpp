/*
 * Photographs the account popup of the tray icon, with its submenus, from the real X screen into a
 * picture file. Each capture fetches the embedded tray, opens the popup, walks down into the
 * submenus the scene asks for and hands the open menus to the grab, which cuts out the part of the
 * screen they cover. The account is made once, by the first scene that needs one, and then stays
 * for the rest of the process, so the scene without an account has to run before the others.
 */
#include "traypopupscenes.h"

#include "trayscenes.h"

#include "devserver/server.h"
#include "gui/account/accountmanager.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/tray/systray.h"
#include "gui/tray/trayaccountpopup.h"
#include "gui/tray/user.h"
#include "gui/tray/usermodel.h"
#include "libsync/account/account.h"

#include <QtCore/QDateTime>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtGui/QGuiApplication>
#include <QtGui/QScreen>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>

#include <iostream>

using namespace FRW;

namespace {

// The time is counted back from now, so the age stays the same on every run: 3 minutes gives a
// date 180 seconds in the past, in UTC.
QJsonObject notification(qint64 id, const QString &subject, int minutesAgo, const QJsonArray &actions = {})
{
    return QJsonObject{{QStringLiteral("notification_id"), id}, {QStringLiteral("app"), QStringLiteral("files_sharing")},
        {QStringLiteral("object_type"), QStringLiteral("share")}, {QStringLiteral("object_id"), QString::number(id)},
        {QStringLiteral("subject"), subject}, {QStringLiteral("message"), QString()}, {QStringLiteral("actions"), actions},
        {QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().addSecs(-60 * minutesAgo).toString(Qt::ISODate)}};
}

// Everything shown on the screen's top right: the area, the popup and its
// open submenus.
bool grabShown(const QString &file, const QList<QMenu *> &menus)
{
    QScreen *screen = QGuiApplication::primaryScreen();
    QRect shown;
    // Null and hidden menus add nothing to the rectangle, so a submenu that failed to open only
    // makes the picture smaller.
    for (QMenu *menu : menus) {
        if (menu && menu->isVisible()) {
            shown = shown.united(menu->frameGeometry());
        }
    }
    const QRect area = screen->geometry();
    // The strip at the top right keeps the icon in the picture. Margins go only to the left and
    // below, as the other two sides lie on the screen's edge. On a 1920x1080 screen at the origin
    // with no menu, x runs from 1719 to 1919 and y from 0 to 40, widened to 1707 and 52.
    shown = shown.united(QRect(QPoint(area.right() - 200, 0), QPoint(area.right(), 40))).adjusted(-12, 0, 0, 12).intersected(area);
    // Window 0 means the screen itself, so the icon and the separate menu windows land in one
    // picture.
    const bool saved = screen->grabWindow(0, shown.x(), shown.y(), shown.width(), shown.height()).save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    return saved;
}

AccountStatePtr connectedAccount(DevServer::Server &server, const QUrl &url)
{
    const QJsonObject accept{{QStringLiteral("label"), QStringLiteral("Accept")},
        {QStringLiteral("link"), QString(url.toString() + QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares/pending/7"))},
        {QStringLiteral("type"), QStringLiteral("POST")}, {QStringLiteral("primary"), true}};
    // Same link as for accepting; only the HTTP verb tells the two actions apart.
    const QJsonObject decline{{QStringLiteral("label"), QStringLiteral("Decline")},
        {QStringLiteral("link"), QString(url.toString() + QStringLiteral("/ocs/v2.php/apps/files_sharing/api/v1/shares/pending/7"))},
        {QStringLiteral("type"), QStringLiteral("DELETE")}, {QStringLiteral("primary"), false}};
    // Given to the server before the account exists, so that even its first fetch finds both
    // entries.
    server.setNotifications(QStringLiteral("alice"),
        {notification(7, QStringLiteral("Bob B. shared the folder »Quarterly reports and presentations for the board« with you"), 3,
             QJsonArray{accept, decline}),
            notification(8, QStringLiteral("Your storage is almost full"), 50)});
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(url);
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
    AccountStatePtr state(AccountManager::instance()->addAccount(account));
    // The app list arrives separately from the connection, and the menu shows both.
    settleScene([&] { return state->isConnected() && !state->appList().isEmpty(); });
    return state;
}

}

// The scene without an account comes first, because the later ones add an account that is not
// removed again.
QStringList trayPopupSceneNames()
{
    return {QStringLiteral("tray-popup-no-account"), QStringLiteral("tray-popup-account"), QStringLiteral("tray-popup-notification-actions")};
}

bool captureTrayPopupScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file)
{
    // A skipped scene counts as a success, so a run on another platform does not fail because of
    // it.
    if (QGuiApplication::platformName() != QLatin1String("xcb")) {
        std::cout << "skipped " << qPrintable(name) << " (needs the X display)" << std::endl;
        return true;
    }
    Systray *tray = trayInNotificationArea();
    if (!tray) {
        return false;
    }
    static AccountStatePtr state;
    if (name != QLatin1String("tray-popup-no-account") && !state) {
        state = connectedAccount(server, url);
        User *user = nullptr;
        // The condition also stores the user it finds, so the pointer is set once the wait
        // succeeds.
        settleScene([&] { return (user = UserModel::instance()->user(0)) != nullptr; });
        if (!user) {
            return false;
        }
        user->slotRefreshNotifications();
        // Two is the number of notifications connectedAccount hands to the server; change both
        // together.
        settleScene([user] { return user->trayNotifications().size() == 2; });
    }
    tray->hideWindow();
    tray->showTrayPopup(Systray::WindowPosition::Default);
    QMenu *popup = currentTrayAccountPopupMenu();
    if (!popup || !settleScene([popup] { return popup->isVisible(); })) {
        return false;
    }
    QList<QMenu *> menus{popup};
    if (name != QLatin1String("tray-popup-no-account")) {
        QMenu *account = popup->actions().first()->menu();
        if (!account) {
            std::cout << "the popup of " << qPrintable(name) << " shows no account" << std::endl;
            closeTrayAccountPopup();
            return false;
        }
        popup->setActiveAction(popup->actions().first());
        // Opens to the left, since the popup sits near the right edge. With the popup at (1600,
        // 40), the entry at (1, 30) inside it and a submenu 250 wide, the submenu goes to (1351,
        // 70).
        account->popup(popup->actionGeometry(popup->actions().first()).topLeft() + popup->pos() - QPoint(account->sizeHint().width(), 0));
        settleScene([account] { return account->isVisible(); });
        menus.append(account);
        if (name == QLatin1String("tray-popup-notification-actions")) {
            for (QAction *action : account->actions()) {
                // Matches the start of the first notification's subject set in connectedAccount,
                // so the two texts must agree.
                if (action->menu() && action->text().startsWith(QLatin1String("Bob B."))) {
                    account->setActiveAction(action);
                    action->menu()->popup(account->pos() + account->actionGeometry(action).topLeft() - QPoint(action->menu()->sizeHint().width(), 0));
                    settleScene([action] { return action->menu()->isVisible(); });
                    menus.append(action->menu());
                }
            }
        }
    }
    const bool saved = grabShown(file, menus);
    closeTrayAccountPopup();
    // Waits until the popup is gone, so that the next scene does not pick up this one.
    settleScene([] { return !currentTrayAccountPopupMenu(); });
    return saved;
}
