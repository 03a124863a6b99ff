// The menu a click on the tray icon opens, on an X display of its own with
// trayer as the notification area: the global commands without an account,
// an account's submenu with its notifications, actions, recent activity and
// apps from the development server, placement at the screen's edges, and
// the entries' texts and icons (eliding, tinting, app icons fetched once).
#include "../owndisplay.h"
#include "guifixture.h"

#include "gui/ferrowgui.h"
#include "gui/folders/folderman.h"
#include "gui/tray/systray.h"
#include "gui/tray/trayaccountappsmodel.h"
#include "gui/tray/trayaccountpopup.h"
#include "gui/tray/traypopupentries.h"
#include "gui/tray/user.h"
#include "gui/tray/userappsmodel.h"
#include "gui/tray/usermodel.h"
#include "gui/tray/usermodeltrayusers.h"

#include "devserver/callroutes.h"
#include "testutils/testmain.h"

#include <QtCore/QBuffer>
#include <QtCore/QJsonArray>
#include <QtGui/QScreen>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QMenu>

using namespace FRW;
using namespace GuiTest;

namespace {
const QString appIconSvg = QStringLiteral(
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"16\" height=\"16\"><rect x=\"2\" y=\"2\" width=\"12\" height=\"12\" fill=\"#ff0000\"/></svg>");

QStringList shownTexts(const QMenu *menu)
{
    QStringList texts;
    for (const QAction *action : menu->actions()) {
        if (action->isVisible()) {
            texts.append(action->isSeparator() ? QStringLiteral("---") : action->text());
        }
    }
    return texts;
}

QAction *entry(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text) {
            return action;
        }
    }
    return nullptr;
}

QJsonObject popupNotification(qint64 id, const QString &subject, const QJsonArray &actions = {})
{
    return QJsonObject{{QStringLiteral("notification_id"), id}, {QStringLiteral("app"), QStringLiteral("files")},
        {QStringLiteral("object_type"), QStringLiteral("files")}, {QStringLiteral("object_id"), QString::number(id)},
        {QStringLiteral("subject"), subject}, {QStringLiteral("message"), QString()}, {QStringLiteral("actions"), actions},
        {QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().addSecs(-120).toString(Qt::ISODate)}};
}
}

class TestTrayAccountPopup : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    QProcess _trayer;
    QQmlApplicationEngine _engine;
    std::unique_ptr<Systray> _tray;

    QString saveDir() const { return qEnvironmentVariable("HALVIK_SCREENSHOT_DIR"); }

    QMenu *showPopup()
    {
        _tray->hideWindow();
        _tray->showTrayPopup(Systray::WindowPosition::Default);
        QMenu *menu = currentTrayAccountPopupMenu();
        if (menu && !QTest::qWaitFor([menu] { return menu->isVisible(); }, 30000)) {
            return nullptr;
        }
        return menu;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(startTrayer(_trayer, {QStringLiteral("bottom"), 120, 40, /*docked*/ true, /*tinted*/ false}));
        _tray = std::make_unique<Systray>();
        _tray->setIcon(QIcon(QStringLiteral(":/client/theme/colored/state-ok.svg")));
        _tray->show();
        QTRY_VERIFY_WITH_TIMEOUT(_tray->geometry().isValid() && _tray->geometry().center().y() > 900, trayerWaitMs);
    }

    void cleanupTestCase()
    {
        closeTrayAccountPopup();
        _tray.reset();
        stopTrayer(_trayer);
    }

    // Without an account: the global commands only, "Force sync now" off
    // while no folder can sync; the menu goes when it hides.
    void withoutAccountTheGlobalCommands()
    {
        QMenu *menu = showPopup();
        QVERIFY(menu);
        QVERIFY(_tray->isOpen());
        QCOMPARE(shownTexts(menu), (QStringList{QStringLiteral("Add account"), QStringLiteral("Transfer Center"), QStringLiteral("Force sync now"),
                                       QStringLiteral("Settings"), QStringLiteral("Quit")}));
        QVERIFY(!entry(menu, QStringLiteral("Force sync now"))->isEnabled());
        QCOMPARE(menu->width(), 320);
        // Opened upward from the icon at the bottom, just above it: not over
        // the panel, which the display without a window manager leaves in
        // the available area.
        const QRect area = menu->screen()->availableGeometry();
        QCOMPARE(menu->geometry().bottom(), std::min(area.bottom(), _tray->geometry().top() - 1));
        QVERIFY(!menu->geometry().intersects(_tray->geometry()));
        if (!saveDir().isEmpty()) {
            QVERIFY(menu->grab().save(saveDir() + QStringLiteral("/tray-popup-no-account.png")));
        }

        QSignalSpy wizard(_tray.get(), &Systray::openAccountWizard);
        entry(menu, QStringLiteral("Add account"))->trigger();
        QCOMPARE(wizard.size(), 1);
        QTRY_VERIFY(!currentTrayAccountPopupMenu());
        QVERIFY(!_tray->isOpen());

        // Settings are asked for on the next turn of the event loop.
        QSignalSpy settings(_tray.get(), &Systray::openSettings);
        menu = showPopup();
        entry(menu, QStringLiteral("Settings"))->trigger();
        QCOMPARE(settings.size(), 0);
        QTRY_COMPARE(settings.size(), 1);
    }

    // A second popup replaces the first.
    void showingAgainReplacesTheOpenPopup()
    {
        QPointer<QMenu> first = showPopup();
        QVERIFY(showTrayAccountPopup(_tray.get(), _tray->geometry(), 0));
        QPointer<QMenu> second = currentTrayAccountPopupMenu();
        QVERIFY(second && second != first);
        QTRY_VERIFY(first.isNull());
        closeTrayAccountPopup();
        QTRY_VERIFY(second.isNull());
    }

    // A new account opens the popup, with that account's submenu. On a first
    // start the user model learns of the first account only once the account
    // list is settled, which the account manager announces after the account
    // itself: this case adds the process's first account, as the account
    // wizard does then.
    void aNewAccountOpensThePopupWithIt()
    {
        Server server;
        QCOMPARE(AccountManager::instance()->accounts().size(), 0);
        QVERIFY(!_tray->isOpen());
        AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(server.url())));
        QMenu *menu = nullptr;
        QTRY_VERIFY((menu = currentTrayAccountPopupMenu()) && menu->isVisible());
        QVERIFY(_tray->isOpen());
        QVERIFY2(menu->actions().first()->menu(), qPrintable(shownTexts(menu).join(QLatin1Char('|'))));
        closeTrayAccountPopup();
        QTRY_VERIFY(!_tray->isOpen());
        AccountManager::instance()->removeAccountState(state.data());
        QTRY_COMPARE(UserModel::instance()->rowCount(), 0);
    }

    // The popup opened before an account existed (the account wizard opens
    // it when it finishes) is built anew once the account is added: it
    // shows the account, not the menu of a program without one.
    void openPopupShowsAnAccountAddedMeanwhile()
    {
        Server server;
        QPointer<QMenu> before = showPopup();
        QVERIFY(before);
        QCOMPARE(shownTexts(before).first(), QStringLiteral("Add account"));
        AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(server.url())));
        QMenu *after = nullptr;
        QTRY_VERIFY((after = currentTrayAccountPopupMenu()) && after != before.data() && after->isVisible());
        QVERIFY(_tray->isOpen());
        QVERIFY(after->actions().first()->menu());
        QVERIFY2(shownTexts(after).at(1) == QStringLiteral("---"), qPrintable(shownTexts(after).join(QLatin1Char('|'))));
        QTRY_VERIFY(before.isNull());
        closeTrayAccountPopup();
        QTRY_VERIFY(!_tray->isOpen());
        AccountManager::instance()->removeAccountState(state.data());
    }

    // Account changes in one turn build an open popup anew once; a popup
    // closed before the rebuild comes stays closed.
    void openPopupIsRebuiltOnceAndOnlyWhileOpen()
    {
        // The tray's popup, counting how often it is shown; it stays the
        // tray's popup after this case, as it shows the same menu.
        struct CountingPopup : TrayPopup
        {
            int shows = 0;
            bool show(QSystemTrayIcon *tray, const QRect &iconGeometry, int position) override
            {
                ++shows;
                return showTrayAccountPopup(static_cast<Systray *>(tray), iconGeometry, position);
            }
            void close() override { closeTrayAccountPopup(); }
        };
        auto *popup = new CountingPopup;
        _tray->setPopup(std::unique_ptr<TrayPopup>(popup));
        const int &shows = popup->shows;
        Server server;
        server.model.addUser(QStringLiteral("bob"), QStringLiteral("bob-secret"), QStringLiteral("bob"));
        server.model.addAppPassword(QStringLiteral("bob"), QStringLiteral("bob-app"));
        QVERIFY(showPopup());
        QCOMPARE(shows, 1);

        AccountStatePtr alice(AccountManager::instance()->addAccount(webflowAccount(server.url())));
        AccountStatePtr bob(AccountManager::instance()->addAccount(webflowAccount(server.url(), QStringLiteral("bob"), QStringLiteral("bob-app"))));
        QTRY_COMPARE(shows, 2);
        // Everything queued so far has run: no second rebuild came.
        QCoreApplication::processEvents();
        QCOMPARE(shows, 2);
        QMenu *menu = currentTrayAccountPopupMenu();
        QVERIFY(menu && menu->isVisible());
        QVERIFY(menu->actions().at(0)->menu() && menu->actions().at(1)->menu());

        // Removed, and the popup closed in the same turn.
        AccountManager::instance()->removeAccountState(bob.data());
        closeTrayAccountPopup();
        QVERIFY(!_tray->isOpen());
        QCoreApplication::processEvents();
        QCOMPARE(shows, 2);
        QVERIFY(!_tray->isOpen());
        QVERIFY(!currentTrayAccountPopupMenu() || !currentTrayAccountPopupMenu()->isVisible());
        AccountManager::instance()->removeAccountState(alice.data());
    }

    // Under Wayland a menu cannot be placed beside the icon: a click opens
    // the current account's activities window instead.
    void waylandOpensTheActivitiesWindow()
    {
        Server server;
        FerrowGui::registerQmlTypes();
        _tray->setTrayEngine(&_engine);
        UserModelTrayUsers users(UserModel::instance());
        _tray->setUsers(&users);
        AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(server.url())));
        QTRY_COMPARE(UserModel::instance()->rowCount(), 1);
        // The popup the new account opens.
        QTRY_VERIFY(_tray->isOpen());
        closeTrayAccountPopup();
        QTRY_VERIFY(!_tray->isOpen());

        setTrayPlatformName(QStringLiteral("wayland-egl"));
        _tray->showTrayPopup(Systray::WindowPosition::Default);
        setTrayPlatformName(QString());
        QVERIFY(!currentTrayAccountPopupMenu());
        QVERIFY(!_tray->isOpen());
        QQuickWindow *window = nullptr;
        QTRY_VERIFY((window = _tray->activitiesWindow(state->account()->id())) && window->isVisible());
        QCOMPARE(window->property("account").toMap().value(QStringLiteral("name")).toString(), UserModel::instance()->currentUser()->name());
        window->close();
        // One window per account: closed, it is shown again, not made anew.
        QPointer<QQuickWindow> first = window;
        QTRY_VERIFY(!window->isVisible());
        _tray->showActivitiesWindow(0);
        QCOMPARE(_tray->activitiesWindow(state->account()->id()), first.data());
        QTRY_VERIFY(first->isVisible());
        first->close();

        // Elsewhere the popup opens as before.
        QVERIFY(showPopup());
        closeTrayAccountPopup();
        _tray->setUsers(nullptr);
        AccountManager::instance()->removeAccountState(state.data());
        QTRY_COMPARE(UserModel::instance()->rowCount(), 0);
    }

    // One user-status window for all accounts: asked for another account it
    // is shown again with that account's index; a negative index is refused.
    void oneUserStatusWindowForAllAccounts()
    {
        Server server;
        server.server.calls()->setUserStatusEnabled(true);
        server.model.addUser(QStringLiteral("bob"), QStringLiteral("bob-secret"), QStringLiteral("bob"));
        server.model.addAppPassword(QStringLiteral("bob"), QStringLiteral("bob-app"));
        FerrowGui::registerQmlTypes();
        _tray->setTrayEngine(&_engine);
        UserModelTrayUsers users(UserModel::instance());
        _tray->setUsers(&users);
        AccountStatePtr alice(AccountManager::instance()->addAccount(webflowAccount(server.url())));
        AccountStatePtr bob(AccountManager::instance()->addAccount(webflowAccount(server.url(), QStringLiteral("bob"), QStringLiteral("bob-app"))));
        QTRY_VERIFY_WITH_TIMEOUT(alice->isConnected() && bob->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(alice->account()->capabilities().userStatus() && bob->account()->capabilities().userStatus(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(users.serverHasUserStatus(0) && users.serverHasUserStatus(1), 20000);
        closeTrayAccountPopup();

        _tray->showUserStatusWindow(1);
        QPointer<QQuickWindow> window = _tray->userStatusWindow();
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(window->property("userIndex").toInt(), 1);
        window->close();
        _tray->showUserStatusWindow(0);
        QCOMPARE(_tray->userStatusWindow(), window.data());
        QCOMPARE(window->property("userIndex").toInt(), 0);
        QTRY_VERIFY(window->isVisible());
        _tray->showUserStatusWindow(-1);
        QCOMPARE(window->property("userIndex").toInt(), 0);
        window->close();

        _tray->setUsers(nullptr);
        AccountManager::instance()->removeAccountState(bob.data());
        AccountManager::instance()->removeAccountState(alice.data());
        QTRY_COMPARE(UserModel::instance()->rowCount(), 0);
        closeTrayAccountPopup();
    }

    // The popup opens beside the icon, away from the screen edge its panel
    // sits at: never over the panel, also where the window manager leaves
    // the panel's strip in the available area.
    void placement_data()
    {
        QTest::addColumn<QRect>("icon");
        QTest::addColumn<int>("position");
        QTest::addColumn<QString>("expect");
        QTest::newRow("top edge") << QRect(1000, 0, 20, 20) << 0 << QStringLiteral("below");
        QTest::newRow("top edge, icon lower in its panel") << QRect(1000, 6, 20, 20) << 0 << QStringLiteral("below");
        QTest::newRow("bottom edge") << QRect(1000, 1050, 20, 20) << 0 << QStringLiteral("above");
        QTest::newRow("centred") << QRect(1000, 1050, 20, 20) << 1 << QStringLiteral("centre");
        QTest::newRow("pushed in from the right") << QRect(1910, 1050, 10, 20) << 0 << QStringLiteral("right");
        QTest::newRow("pushed in from the left") << QRect(0, 0, 10, 20) << 0 << QStringLiteral("left");
        QTest::newRow("panel on the left") << QRect(0, 500, 24, 24) << 0 << QStringLiteral("right of");
        QTest::newRow("panel on the right") << QRect(1896, 500, 24, 24) << 0 << QStringLiteral("left of");
    }

    void placement()
    {
        QFETCH(QRect, icon);
        QFETCH(int, position);
        QFETCH(QString, expect);
        QMenu menu;
        preparePopupMenu(&menu);
        for (int i = 0; i < 6; ++i) {
            menu.addAction(QStringLiteral("Entry %1").arg(i));
        }
        const QSize size = menu.sizeHint();
        const QRect area = QGuiApplication::primaryScreen()->availableGeometry();
        const QPoint at = popupPositionNearTray(&menu, icon, position);
        const QRect shown(at, size);
        QVERIFY(area.contains(shown));
        if (position != 1) {
            QVERIFY2(!shown.intersects(icon), qPrintable(QStringLiteral("menu %1,%2 covers the icon").arg(at.x()).arg(at.y())));
        }
        const int below = std::max(area.top(), icon.bottom() + 1);
        const int above = std::min(area.bottom() + 1, icon.top()) - size.height();
        if (expect == QLatin1String("below")) {
            QCOMPARE(at, QPoint(icon.center().x() - size.width() / 2, below));
        } else if (expect == QLatin1String("above")) {
            QCOMPARE(at, QPoint(icon.center().x() - size.width() / 2, above));
        } else if (expect == QLatin1String("centre")) {
            QCOMPARE(at, area.center() - QPoint(size.width() / 2, size.height() / 2));
        } else if (expect == QLatin1String("right")) {
            QCOMPARE(at, QPoint(area.right() + 1 - size.width(), above));
        } else if (expect == QLatin1String("right of")) {
            QCOMPARE(at, QPoint(icon.right() + 1, icon.center().y() - size.height() / 2));
        } else if (expect == QLatin1String("left of")) {
            QCOMPARE(at, QPoint(icon.left() - size.width(), icon.center().y() - size.height() / 2));
        } else {
            QCOMPARE(at, QPoint(area.left(), below));
        }
    }

    // Texts fit the popup: cut at 280 px (262 for submenus) with the whole
    // text as tooltip; a two-part text keeps " - " and its date whole.
    void entriesAreElidedWithTheirFullTextAsTooltip()
    {
        QMenu menu;
        preparePopupMenu(&menu);
        const QString shortText = QStringLiteral("Settings");
        const QString longText = QStringLiteral("A very long notification title ").repeated(6);
        const QString date = QStringLiteral("2 minutes ago");
        QFontMetrics metrics(menu.font());

        QAction *fits = addPopupAction(&menu, QIcon(), shortText);
        QCOMPARE(fits->text(), shortText);
        QVERIFY(fits->toolTip() == shortText || fits->toolTip().isEmpty());
        QAction *cut = addPopupAction(&menu, QIcon(), longText);
        QVERIFY(cut->text().endsWith(QChar(0x2026)));
        QVERIFY(metrics.horizontalAdvance(cut->text()) <= 280);
        QCOMPARE(cut->toolTip(), longText);
        QMenu *sub = addPopupSubmenu(&menu, QIcon(), longText);
        QVERIFY(metrics.horizontalAdvance(sub->title()) <= 262);
        QVERIFY(metrics.horizontalAdvance(sub->title()) > 200);

        QAction *twoPart = addPopupTwoPartAction(&menu, QIcon(), longText, date);
        QVERIFY(twoPart->text().endsWith(QStringLiteral(" - ") + date));
        QVERIFY(twoPart->text().contains(QChar(0x2026)));
        QCOMPARE(twoPart->toolTip(), longText + QStringLiteral(" - ") + date);
        QCOMPARE(addPopupTwoPartAction(&menu, QIcon(), shortText, QString())->text(), shortText);
        // A date too long for the width still stays whole; the title keeps 32 px.
        const QString longDate = QStringLiteral("yesterday, ").repeated(8);
        const QString pushed = elidePopupTwoPartText(&menu, longText, longDate, false);
        QVERIFY(pushed.endsWith(QStringLiteral(" - ") + longDate));

        QAction *header = addPopupSectionHeader(&menu, QStringLiteral("Notifications"));
        QVERIFY(!header->isEnabled());
        QVERIFY(!header->isIconVisibleInMenu());
    }

    // Theme icons are silhouettes in the palette's text colours, one per mode.
    void iconsAreTintedToThePalette()
    {
        QPalette palette;
        palette.setColor(QPalette::Active, QPalette::Text, QColor(0x11, 0x22, 0x33));
        palette.setColor(QPalette::Active, QPalette::HighlightedText, QColor(0xff, 0xff, 0xff));
        palette.setColor(QPalette::Disabled, QPalette::Text, QColor(0x88, 0x88, 0x88));
        const QIcon icon = popupThemeIcon(QStringLiteral("add.svg"), QSize(16, 16), palette);
        QVERIFY(!icon.isNull());
        const auto opaqueColour = [&icon](QIcon::Mode mode) {
            const QImage image = icon.pixmap(QSize(16, 16), mode).toImage();
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    if (qAlpha(image.pixel(x, y)) == 255) {
                        return QColor(image.pixel(x, y)).name();
                    }
                }
            }
            return QString();
        };
        QCOMPARE(opaqueColour(QIcon::Normal), QStringLiteral("#112233"));
        QCOMPARE(opaqueColour(QIcon::Selected), QStringLiteral("#ffffff"));
        QCOMPARE(opaqueColour(QIcon::Disabled), QStringLiteral("#888888"));
        QVERIFY(popupThemeIcon(QStringLiteral("no-such-file.svg"), QSize(16, 16), palette).isNull());

        QVERIFY(!iconFromUrl(QUrl(QStringLiteral("qrc:///client/theme/colored/user-status-online.svg"))).isNull());
        QVERIFY(iconFromUrl(QUrl(QStringLiteral("https://devserver.test/icon.svg"))).isNull());
        QVERIFY(iconFromUrl(QUrl()).isNull());

        // A 32 x 16 PNG at 16 x 16 keeps its shape.
        QImage wide(32, 16, QImage::Format_ARGB32);
        wide.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        wide.save(&buffer, "PNG");
        QCOMPARE(decodeAppIconData(png, QSize(16, 16)).size(), QSize(16, 8));
        QCOMPARE(decodeAppIconData(appIconSvg.toUtf8(), QSize(16, 16)).size(), QSize(16, 16));
        QVERIFY(decodeAppIconData(QByteArray("not an image"), QSize(16, 16)).isNull());

        QCOMPARE(userStatusMenuText(UserStatus::OnlineStatus::Away, QStringLiteral("   ")), QStringLiteral("Away"));
        QCOMPARE(userStatusMenuText(UserStatus::OnlineStatus::Offline, QString()), QStringLiteral("Offline"));
        QCOMPARE(userStatusMenuText(UserStatus::OnlineStatus::Busy, QStringLiteral(" In a meeting ")), QStringLiteral("In a meeting"));
    }

    // An account with notifications from the development server: its
    // submenu, the action submenu that starts with "Open", recent activity,
    // apps with icons fetched once per key, and a rebuild in place when new
    // notifications arrive while the submenu is open.
    void accountSubmenuFromTheServer()
    {
        Server server;
        int iconFetches = 0;
        server.server.addRoute("GET", QStringLiteral("/apps/*"), [&iconFetches](const DevServer::Request &, DevServer::Response &rs, const QString &) {
            ++iconFetches;
            rs.setHeader("Content-Type", "image/svg+xml");
            rs.body = appIconSvg.toUtf8();
        });
        const QJsonObject accept{{QStringLiteral("label"), QStringLiteral("Accept")},
            {QStringLiteral("link"), QString(server.url().toString() + QStringLiteral("/ocs/v2.php/apps/x/accept"))},
            {QStringLiteral("type"), QStringLiteral("POST")}, {QStringLiteral("primary"), true}};
        const QJsonArray actions{accept};
        server.server.setNotifications(QLatin1String(alice),
            {popupNotification(1, QStringLiteral("Bob shared a folder with you"), actions), popupNotification(2, QStringLiteral("Your storage is almost full"))});
        AccountStatePtr state(AccountManager::instance()->addAccount(webflowAccount(server.url())));
        QTRY_VERIFY_WITH_TIMEOUT(state->isConnected(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(state->appList().size() == 3, 20000);
        UserModel *users = UserModel::instance();
        QTRY_COMPARE(users->rowCount(), 1);
        // The tray's "More apps" follow the current user's server.
        users->setCurrentUserId(0);
        QTRY_COMPARE(UserAppsModel::instance()->rowCount(), 3);
        QCOMPARE(UserAppsModel::instance()->data(UserAppsModel::instance()->index(0), UserAppsModel::NameRole).toString(), QStringLiteral("Files"));
        QCOMPARE(UserAppsModel::instance()->data(UserAppsModel::instance()->index(-1), UserAppsModel::NameRole), QVariant());
        User *user = users->user(0);
        user->slotRefreshNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(user->trayNotifications().size() == 2, 20000);
        // Their announcement, a moment later, would rebuild the open popup's submenus under the pointers below.
        QTRY_VERIFY(!user->getActivityModel()->previewsPending());

        QMenu *menu = showPopup();
        QVERIFY(menu);
        const QStringList top = shownTexts(menu);
        QCOMPARE(top.mid(1), (QStringList{QStringLiteral("---"), QStringLiteral("Transfer Center"), QStringLiteral("Force sync now"),
                                 QStringLiteral("Settings"), QStringLiteral("Quit")}));
        QVERIFY(top.first().startsWith(QStringLiteral("Alice A. (")));
        QMenu *account = menu->actions().first()->menu();
        QVERIFY(account);

        // Opened beside its entry, the submenu fills itself.
        menu->setActiveAction(menu->actions().first());
        QTest::keyClick(menu, Qt::Key_Right);
        QTRY_VERIFY(account->isVisible());
        const QStringList texts = shownTexts(account);
        QVERIFY2(texts.contains(QStringLiteral("Local folder")), qPrintable(texts.join(QLatin1Char('|'))));
        QVERIFY(texts.contains(QStringLiteral("Search")));
        QVERIFY(texts.contains(QStringLiteral("Notifications")));
        QVERIFY(texts.contains(QStringLiteral("Recent activity")));
        QCOMPARE(texts.last(), QStringLiteral("More activity…"));
        QVERIFY(texts.contains(QStringLiteral("No recent activity")));
        QVERIFY(!entry(account, QStringLiteral("No recent activity"))->isEnabled());

        QAction *shared = nullptr;
        for (QAction *action : account->actions()) {
            if (action->text().startsWith(QStringLiteral("Bob shared a folder with you"))) {
                shared = action;
            }
        }
        QVERIFY(shared && shared->menu());
        QVERIFY(shared->text().contains(QStringLiteral(" - ")));
        const QStringList actionTexts = shownTexts(shared->menu());
        QVERIFY2(actionTexts.mid(0, 3) == (QStringList{QStringLiteral("Open"), QStringLiteral("---"), QStringLiteral("Accept")}),
            qPrintable(actionTexts.join(QLatin1Char('|'))));

        QMenu *apps = entry(account, QStringLiteral("Apps"))->menu();
        QVERIFY(apps);
        QCOMPARE(shownTexts(apps), (QStringList{QStringLiteral("Files"), QStringLiteral("Activity"), QStringLiteral("Parlo")}));
        QTRY_COMPARE(iconFetches, 3);
        const QString key = remoteAppIconCacheKey(state.data(), popupIconSize(apps), popupMenuPalette(apps), state->appList().first()->iconUrl());
        QTRY_VERIFY(hasCachedRemoteAppIcon(key));
        if (!saveDir().isEmpty()) {
            QVERIFY(account->grab().save(saveDir() + QStringLiteral("/tray-popup-account.png")));
        }

        // New notifications while the submenu is open rebuild it in place.
        server.server.setNotifications(QLatin1String(alice), {popupNotification(1, QStringLiteral("Bob shared a folder with you"), actions),
                                                                 popupNotification(2, QStringLiteral("Your storage is almost full")),
                                                                 popupNotification(3, QStringLiteral("Carol commented on report.pdf"))});
        user->slotRefreshNotifications();
        QTRY_VERIFY_WITH_TIMEOUT(std::any_of(account->actions().cbegin(), account->actions().cend(),
                                     [](const QAction *a) { return a->text().startsWith(QStringLiteral("Carol commented")); }),
            20000);
        QVERIFY(account->isVisible());

        // The next popup takes the app icons from the cache.
        closeTrayAccountPopup();
        QTRY_VERIFY(!currentTrayAccountPopupMenu());
        menu = showPopup();
        populateAccountMenu(menu->actions().first()->menu(), 0, false);
        QTest::qWait(200);
        QCOMPARE(iconFetches, 3);
        closeTrayAccountPopup();

        AccountManager::instance()->removeAccountState(state.data());
    }

    void appsModelFollowsTheSelectedAccount()
    {
        TrayAccountAppsModel model;
        QSignalSpy count(&model, &TrayAccountAppsModel::countChanged);
        model.setUserId(-1);
        QCOMPARE(model.rowCount(), 0);
        QCOMPARE(count.size(), 0);
        QCOMPARE(model.data(model.index(0), TrayAccountAppsModel::NameRole), QVariant());
        QCOMPARE(model.roleNames().value(TrayAccountAppsModel::IconUrlRole), QByteArray("appIconUrl"));
    }
};

static int runTestTrayAccountPopup(int argc, char **argv)
{
    // A display of our own with a notification area.
    if (const auto exitCode = GuiTest::rerunOnOwnDisplay(argc, argv, "HALVIK_POPUP_DISPLAY", QStringLiteral("1920x1080"))) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    TestTrayAccountPopup test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestTrayAccountPopup)

#include "test_tray_account_popup.moc"
