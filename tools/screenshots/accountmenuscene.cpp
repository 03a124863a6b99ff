/*
 * The scene signs two users in to the development server, gives the first a status, opens the
 * account menu in a small QML window and saves a picture of it. Each asynchronous step is followed
 * by a wait on the condition the next step relies on. The account manager and the user model are
 * shared by the whole process, so the status is reset and the accounts are removed after the
 * picture is taken.
 */
#include "accountmenuscene.h"

#include "trayscenes.h"

#include "devserver/callroutes.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "gui/account/accountmanager.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/ferrowgui.h"
#include "gui/tray/trayqml.h"
#include "gui/tray/usermodel.h"
#include "libsync/account/account.h"
#include "libsync/network/userstatusconnector.h"

#include <QtQml/QQmlComponent>
#include <QtWidgets/QWidget>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <iostream>

using namespace FRW;

namespace {

// The objectName is how the capture code finds the button, so the two must stay the same. The
// window is taller than the button to leave room for the opened menu.
const QByteArray windowQml = R"(
import QtQuick
import QtQuick.Controls
import Style
import "qrc:/qml/src/gui/tray"

ApplicationWindow {
    width: Style.trayWindowWidth
    height: 360
    Rectangle {
        width: parent.width
        height: headerButton.height
        color: headerButton.palette.button
        CurrentAccountHeaderButton {
            id: headerButton
            objectName: "sceneHeaderButton"
        }
    }
}
)";

// The address, user and credentials are set before the manager gets the account, so it never sees
// one half set up.
AccountStatePtr addAccount(const QUrl &url, const QString &user, const QString &password)
{
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(url);
    account->setDavUser(user);
    account->setCredentials(new HttpCredentialsGui(user, password, QByteArray(), QByteArray()));
    return AccountStatePtr(AccountManager::instance()->addAccount(account));
}

}

QStringList accountMenuSceneNames()
{
    return {QStringLiteral("account-menu")};
}

bool captureAccountMenuScene(const QString &, DevServer::Server &server, const QUrl &url, const QString &file)
{
    server.calls()->setUserStatusEnabled(true);
    // Only bob is created here; alice has to exist on the server already. His name and password
    // must match those given to addAccount() below.
    server.model()->addUser(QStringLiteral("bob"), QStringLiteral("bob-secret"), QStringLiteral("Bob Bauer"));
    const AccountStatePtr alice = addAccount(url, QStringLiteral("alice"), QStringLiteral("alice-secret"));
    const AccountStatePtr bob = addAccount(url, QStringLiteral("bob"), QStringLiteral("bob-secret"));
    // The status connector is used right after this, so its existence is part of the condition.
    // The count of two holds only if no other account is left in the user model.
    settleScene([&] {
        return alice->isConnected() && bob->isConnected() && alice->account()->userStatusConnector()
            && UserModel::instance()->rowCount() == 2;
    });
    // Alice is in a meeting.
    const auto connector = alice->account()->userStatusConnector();
    // Starting from the current status keeps the fields that are not changed here.
    UserStatus status = connector->userStatus();
    status.setState(UserStatus::OnlineStatus::DoNotDisturb);
    status.setIcon(QStringLiteral("📅"));
    status.setMessage(QStringLiteral("In a meeting"));
    bool set = false;
    // The flag is set by the signal and serves twice: for this status and for the reset at the
    // end.
    QObject::connect(connector.get(), &UserStatusConnector::userStatusSet, connector.get(), [&set] { set = true; });
    connector->setUserStatus(status);
    settleScene([&] { return set; });
    // That the status was set does not yet mean that the user model shows it, so it is fetched and
    // the wait looks at the model itself. Row 0 is taken to be alice, who was added first.
    connector->fetchUserStatus();
    settleScene([&] { return UserModel::instance()->user(0) && UserModel::instance()->user(0)->statusMessage() == QLatin1String("In a meeting"); });
    UserModel::instance()->setCurrentUserId(0);

    FerrowGui::registerQmlTypes();
    QQmlEngine engine;
    prepareTrayQmlEngine(&engine);
    QQmlComponent component(&engine);
    // The text comes from memory; the URL only serves as its base address and as the name in error
    // messages.
    component.setData(windowQml, QUrl(QStringLiteral("qrc:/screenshots/AccountMenuScene.qml")));
    std::unique_ptr<QQuickWindow> window(qobject_cast<QQuickWindow *>(component.create()));
    if (!window) {
        std::cerr << qPrintable(component.errorString()) << std::endl;
        return false;
    }
    window->show();
    settleScene([&] { return window->isExposed(); });
    QObject *button = window->findChild<QObject *>(QStringLiteral("sceneHeaderButton"));
    // A missing button or property gives a null menu, and the scene fails instead of saving a
    // picture without it.
    QObject *menu = button ? button->property("accountMenu").value<QObject *>() : nullptr;
    if (!menu) {
        return false;
    }
    // The menu is known only as a QObject, so its method is called and its property read by name.
    // "opened" turns true only once the opening transition is over.
    QMetaObject::invokeMethod(menu, "open");
    settleScene([&] { return menu->property("opened").toBool(); });
    // Avatars and status icons arrive through the image providers.
    settleScene([] { return false; }, 1000);
    // The result is kept until the end, so that a picture that cannot be written does not skip the
    // steps that restore the state.
    const bool saved = window->grabWindow().save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    window.reset();
    // The scenes after this one find alice online without a message.
    status.setState(UserStatus::OnlineStatus::Online);
    status.setMessage(QString());
    status.setIcon(QString());
    // Without this the flag would still be true from the first status, and the wait would end
    // before the reset has been confirmed.
    set = false;
    connector->setUserStatus(status);
    settleScene([&] { return set; });
    // Statuses are switched off only after the wait, because the reset itself still needs them.
    server.calls()->setUserStatusEnabled(false);
    // Accounts left behind would upset the count of two that this scene waits for when it runs
    // again.
    AccountManager::instance()->removeAccountState(bob.data());
    AccountManager::instance()->removeAccountState(alice.data());
    return saved;
}
