// The tray header's account button and its menu in a small window on the
// test session's X display, with the program's user model over accounts on
// the development server: the header's avatar, server line and status dot,
// the rows (fallback avatars, switching, the status actions), the global
// entries, and rows rebuilt after a rename.
#include "guifixture.h"
#include "owndisplay.h"
#include "quickitems.h"

#include "gui/ferrowgui.h"
#include "gui/tray/systray.h"
#include "gui/tray/trayqml.h"
#include "gui/tray/user.h"
#include "gui/tray/usermodel.h"
#include "libsync/account/account.h"
#include "libsync/network/userstatusconnector.h"

#include "devserver/callroutes.h"
#include "testutils/testmain.h"

#include <QtQml/QQmlComponent>
#include <QtWidgets/QApplication>
#include <QtQml/QQmlContext>
#include <QtQml/QQmlProperty>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>
#include <QtQuickTest/quicktest.h>

using namespace FRW;
using namespace GuiTest;

namespace {
const QByteArray windowQml = R"(
import QtQuick
import QtQuick.Controls
import "qrc:/qml/src/gui/tray"

ApplicationWindow {
    width: 400
    height: 480
    visible: true
    Rectangle {
        id: header
        width: parent.width
        height: headerButton.height
        color: headerButton.palette.button
        CurrentAccountHeaderButton {
            id: headerButton
        }
    }
}
)";

QStringList texts(const QList<QQuickItem *> &items)
{
    QStringList out;
    for (QQuickItem *item : items) {
        out.append(item->property("text").toString());
    }
    return out;
}
}

class TestAccountMenu : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    std::unique_ptr<Server> _server;
    QQmlEngine _engine;
    std::unique_ptr<QQuickWindow> _window;

    QQuickItem *root() const { return _window->contentItem(); }
    QQuickItem *item(const QString &name) const { return findItem(root(), name); }
    QQuickItem *anyItem(const QString &name) const { return findAnyItem(root(), name); }
    QObject *headerButton() const { return anyItem(QStringLiteral("currentAccountHeaderButton")); }
    QObject *menu() const { return headerButton()->property("accountMenu").value<QObject *>(); }

    AccountStatePtr addAccount(const QString &user)
    {
        if (user != QLatin1String(alice)) {
            _server->model.addUser(user, user + QStringLiteral("-secret"), user);
            _server->model.addAppPassword(user, user + QStringLiteral("-app"));
        }
        const QString password = user == QLatin1String(alice) ? QString::fromLatin1(aliceAppPassword) : user + QStringLiteral("-app");
        AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(_server->url(), user, password)));
        return state;
    }

    void openWindow()
    {
        QQmlComponent component(&_engine);
        component.setData(windowQml, QUrl(QStringLiteral("qrc:/test/AccountMenuWindow.qml")));
        _window.reset(qobject_cast<QQuickWindow *>(component.create()));
        QVERIFY2(_window, qPrintable(component.errorString()));
        QVERIFY(QTest::qWaitForWindowExposed(_window.get()));
        // Keys go to the active window.
        _window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(_window.get()));
    }

    // A menu opens at once but lays out its entries only when the window
    // polishes its items for the next frame; until then the entries lie on
    // top of each other and a click meant for one hits another. So every
    // click waits until nothing is left to lay out.
    void clickItem(QQuickItem *target)
    {
        QVERIFY(QQuickTest::qWaitForPolish(_window.get()));
        click(_window.get(), target);
    }

    void openMenu()
    {
        clickItem(qobject_cast<QQuickItem *>(headerButton()));
        QTRY_VERIFY(menu()->property("opened").toBool());
    }

private slots:
    void initTestCase()
    {
        FerrowGui::registerQmlTypes();
        prepareTrayQmlEngine(&_engine);
    }

    void init() { _server = std::make_unique<Server>(); }

    void cleanup()
    {
        _window.reset();
        const auto accounts = AccountManager::instance()->accounts();
        for (const AccountStatePtr &state : accounts) {
            AccountManager::instance()->removeAccountState(state.data());
        }
        _server.reset();
    }

    // No account: no rows, "Add account" (whole) asks for the wizard. One account:
    // no server line, the white fallback avatar whatever the mode; a second
    // account brings the server line.
    void headerFollowsTheAccounts()
    {
        openWindow();
        openMenu();
        QVERIFY(!item(QStringLiteral("userLine")));
        // Without rows the menu still shows its entries whole.
        QVERIFY(QQuickTest::qWaitForPolish(_window.get()));
        QQuickItem *add = item(QStringLiteral("addAccountEntry"));
        QVERIFY2(add->width() >= add->implicitWidth(), qPrintable(QStringLiteral("%1 < %2").arg(add->width()).arg(add->implicitWidth())));
        QSignalSpy wizard(Systray::instance(), &Systray::openAccountWizard);
        clickItem(item(QStringLiteral("addAccountEntry")));
        QTRY_COMPARE(wizard.size(), 1);
        QTRY_VERIFY(!menu()->property("visible").toBool());
        _window.reset();

        AccountStatePtr aliceState = addAccount(QLatin1String(alice));
        QTRY_VERIFY_WITH_TIMEOUT(aliceState->isConnected(), 20000);
        openWindow();
        QTRY_COMPARE(item(QStringLiteral("currentAccountName"))->property("text").toString(), QStringLiteral("Alice A."));
        QVERIFY(!item(QStringLiteral("currentAccountServer")));
        // The server's picture, and without one the white fallback.
        User *user = UserModel::instance()->currentUser();
        QTRY_VERIFY_WITH_TIMEOUT(!user->avatarUrl().isEmpty(), 20000);
        QTRY_COMPARE(anyItem(QStringLiteral("currentAccountAvatar"))->property("source").toUrl(), QUrl(user->avatarUrl()));
        aliceState->account()->setAvatarData(QByteArray());
        QTRY_COMPARE(anyItem(QStringLiteral("currentAccountAvatar"))->property("source").toUrl(), QUrl(QStringLiteral("image://avatars/fallbackWhite")));

        addAccount(QStringLiteral("bob"));
        QTRY_VERIFY(item(QStringLiteral("currentAccountServer")));
        QCOMPARE(item(QStringLiteral("currentAccountServer"))->property("text").toString(), UserModel::instance()->currentUser()->server());
    }

    // The rows: one per account with the fallback avatar of the mode, a click
    // switching the current account; then the pause, settings and exit entries.
    void rowsSwitchAccountsAndEntriesAct()
    {
        AccountStatePtr aliceState = addAccount(QLatin1String(alice));
        AccountStatePtr bobState = addAccount(QStringLiteral("bob"));
        QTRY_VERIFY_WITH_TIMEOUT(aliceState->isConnected() && bobState->isConnected(), 20000);
        UserModel::instance()->setCurrentUserId(0);
        openWindow();
        openMenu();

        QList<QQuickItem *> rows;
        QTRY_COMPARE((rows = findItems(root(), QStringLiteral("userLine"))).size(), 2);
        QCOMPARE(texts(findItems(root(), QStringLiteral("userLineName"))), (QStringList{QStringLiteral("Alice A."), QStringLiteral("bob")}));
        const QString fallback = QGuiApplication::palette().color(QPalette::Window).lightnessF() < 0.5
            ? QStringLiteral("image://avatars/fallbackWhite")
            : QStringLiteral("image://avatars/fallbackBlack");
        // Bob without a picture: the fallback that suits the mode.
        bobState->account()->setAvatarData(QByteArray());
        QTRY_COMPARE(findItem(rows.at(1), QStringLiteral("userLineAvatar"))->property("source").toUrl(), QUrl(fallback));
        // The accessible names of the rows name their accounts.
        QCOMPARE(QQmlProperty::read(rows.at(1), QStringLiteral("Accessible.name"), qmlContext(rows.at(1))).toString(),
            QStringLiteral("Switch to account bob"));
        shot(_window.get(), QStringLiteral("account-menu"));

        clickItem(rows.at(1));
        QTRY_COMPARE(UserModel::instance()->currentUserId(), 1);
        QTRY_VERIFY(!menu()->property("visible").toBool());
        QTRY_COMPARE(item(QStringLiteral("currentAccountName"))->property("text").toString(), QStringLiteral("bob"));

        // Without sync folders there is nothing to pause; the entry's text
        // follows the paused state when the menu opens.
        Systray::instance()->setSyncIsPaused(true);
        openMenu();
        QVERIFY(!item(QStringLiteral("syncPauseEntry")));
        QCOMPARE(anyItem(QStringLiteral("syncPauseEntry"))->property("text").toString(), QStringLiteral("Resume sync for all"));
        Systray::instance()->setSyncIsPaused(false);
        QVERIFY(pressKey(_window.get(), Qt::Key_Escape));
        QTRY_VERIFY(!menu()->property("visible").toBool());
        openMenu();
        QCOMPARE(anyItem(QStringLiteral("syncPauseEntry"))->property("text").toString(), QStringLiteral("Pause sync for all"));

        // Accounts exist: no second one is offered.
        QVERIFY(!item(QStringLiteral("addAccountEntry")));
        QSignalSpy settings(Systray::instance(), &Systray::openSettings);
        clickItem(item(QStringLiteral("settingsEntry")));
        QTRY_COMPARE(settings.size(), 1);
        openMenu();
        QSignalSpy exit(Systray::instance(), &Systray::shutdown);
        clickItem(item(QStringLiteral("exitEntry")));
        QTRY_COMPARE(exit.size(), 1);
    }

    // With user status on the server: the row's status actions ask the tray
    // window for its drawers; an invisible current user shows no dot on
    // the header while its row keeps the status icon; a disconnected
    // account's actions are disabled.
    void statusActionsAndDots()
    {
        _server->server.calls()->setUserStatusEnabled(true);
        AccountStatePtr aliceState = addAccount(QLatin1String(alice));
        QTRY_VERIFY_WITH_TIMEOUT(aliceState->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(aliceState->account()->capabilities().userStatus(), 20000);
        UserModel::instance()->setCurrentUserId(0);
        openWindow();
        QTRY_VERIFY(item(QStringLiteral("currentAccountStatusBackground")));

        const auto connector = aliceState->account()->userStatusConnector();
        QVERIFY(connector);
        UserStatus status = connector->userStatus();
        status.setState(UserStatus::OnlineStatus::Invisible);
        status.setMessage(QStringLiteral("In the garden"));
        QSignalSpy set(connector.get(), &UserStatusConnector::userStatusSet);
        QVERIFY(connector->setUserStatus(status));
        QVERIFY(set.wait(20000));
        connector->fetchUserStatus();
        QTRY_COMPARE_WITH_TIMEOUT(UserModel::instance()->currentUser()->status(), UserStatus::OnlineStatus::Invisible, 20000);
        QTRY_VERIFY(!item(QStringLiteral("currentAccountStatusBackground")));

        openMenu();
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = item(QStringLiteral("userLine"))));
        QVERIFY(findItem(row, QStringLiteral("userLineStatusBackground")));
        QCOMPARE(findItem(row, QStringLiteral("userLineStatusIcon"))->property("source").toUrl(), UserModel::instance()->currentUser()->statusIcon());

        QSignalSpy drawer(headerButton(), SIGNAL(userStatusMessageDrawerRequested(int)));
        clickItem(findItem(row, QStringLiteral("userLineActionsButton")));
        QQuickItem *entry = nullptr;
        QTRY_VERIFY((entry = item(QStringLiteral("statusMessageEntry"))));
        QVERIFY(entry->isEnabled());
        clickItem(entry);
        QTRY_COMPARE(drawer.size(), 1);
        QCOMPARE(drawer.first().first().toInt(), 0);
        QTRY_VERIFY(!menu()->property("visible").toBool());

        // Signed out: the actions stay but cannot be used.
        aliceState->signOutByUi();
        QTRY_VERIFY(!UserModel::instance()->currentUser()->isConnected());
        openMenu();
        QTRY_VERIFY((row = item(QStringLiteral("userLine"))));
        // The entries' enabled state follows this.
        QCOMPARE(row->property("userStatusShown").toBool(), false);
        QVERIFY(!findItem(row, QStringLiteral("userLineStatusBackground")));
    }

    // Closing the menu rebuilds its rows: a renamed account shows its new
    // name in new rows, sized to it.
    void rowsAreRebuiltAfterARename()
    {
        AccountStatePtr aliceState = addAccount(QLatin1String(alice));
        QTRY_VERIFY_WITH_TIMEOUT(aliceState->isConnected(), 20000);
        openWindow();
        openMenu();
        QPointer<QQuickItem> first;
        QTRY_VERIFY((first = item(QStringLiteral("userLine"))));
        const qreal narrow = menu()->property("width").toReal();
        QVERIFY(pressKey(_window.get(), Qt::Key_Escape));
        QTRY_VERIFY(!menu()->property("visible").toBool());

        // Renamed on the server too, so that the next user info agrees.
        _server->model.user(QLatin1String(alice))->displayName = QStringLiteral("Alice A. of the very long display name");
        aliceState->account()->setDavDisplayName(QStringLiteral("Alice A. of the very long display name"));
        openMenu();
        QQuickItem *row = nullptr;
        QTRY_VERIFY((row = item(QStringLiteral("userLine"))));
        QVERIFY(row != first.data());
        QCOMPARE(findItem(row, QStringLiteral("userLineName"))->property("text").toString(),
            QStringLiteral("Alice A. of the very long display name"));
        QTRY_VERIFY(menu()->property("width").toReal() > narrow);
    }
};

static int runTestAccountMenu(int argc, char **argv)
{
    // The menu takes keys only in the active window: a display of its own,
    // where no other test's window takes the focus away.
    if (const auto exitCode = GuiTest::rerunOnOwnDisplay(argc, argv, "HALVIK_ACCOUNT_MENU_DISPLAY", QStringLiteral("1024x768"))) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    TestAccountMenu test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestAccountMenu)
#include "test_account_menu.moc"
