// What the user reaches through the tray, with the real GUI controller and
// tray on an X display of their own with trayer as the notification area,
// against the development server over loopback HTTP: the assistant answering
// in the window the account popup opens, an incoming call's answer button,
// edit locally's window and notices through the one tray icon, one menu on a
// right click and the popup below the panel on a left click, a click while
// the account wizard is open, the resolve-conflicts window going when it
// closes, and refused locks shown to the user.
#include "../owndisplay.h"
#include "guifixture.h"
#include "openedlinks.h"
#include "quickitems.h"

#include "common/vfs.h"
#include "devserver/callroutes.h"
#include "devserver/searchroutes.h"
#include "gui/editlocally/editlocallymanager.h"
#include "gui/ferrowgui.h"
#include "gui/ferrowsetupwizard.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"
#include "gui/tray/systray.h"
#include "gui/tray/trayaccountpopup.h"
#include "gui/tray/user.h"
#include "gui/tray/usermodel.h"
#include "libsync/account/account.h"
#include "libsync/propagation/progressdispatcher.h"
#include "testutils/testmain.h"

#include <QtCore/QJsonArray>
#include <QtGui/QScreen>
#include <QtTest/QSignalSpy>
#include <QtQml/QQmlApplicationEngine>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>

using namespace FRW;
using namespace GuiTest;

namespace {

QString saveDir()
{
    return qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
}

// The visible QML window holding a shown item of that name.
QQuickWindow *windowWithItem(const QString &name)
{
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *w : windows) {
        auto *quick = qobject_cast<QQuickWindow *>(w);
        if (quick && quick->isVisible() && findItem(quick->contentItem(), name)) {
            return quick;
        }
    }
    return nullptr;
}

// How many icons of this program trayer's panel holds.
int iconsInNotificationArea()
{
    return GuiTest::iconsInNotificationArea(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}


QJsonObject callNotification(qint64 id, const QUrl &server, const QString &token)
{
    const QJsonObject answer{{QStringLiteral("label"), QStringLiteral("Answer call")},
        {QStringLiteral("link"), QString(server.toString() + QStringLiteral("/call/") + token)}, {QStringLiteral("type"), QStringLiteral("WEB")},
        {QStringLiteral("primary"), true}};
    return QJsonObject{{QStringLiteral("notification_id"), id}, {QStringLiteral("app"), QStringLiteral("vesk")},
        {QStringLiteral("object_type"), QStringLiteral("call")}, {QStringLiteral("object_id"), token},
        {QStringLiteral("subject"), QStringLiteral("Bob B. would like to talk to you")}, {QStringLiteral("message"), QString()},
        {QStringLiteral("actions"), QJsonArray{answer}}, {QStringLiteral("datetime"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)}};
}

QMessageBox *shownErrorBox()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *w : widgets) {
        auto *box = qobject_cast<QMessageBox *>(w);
        if (box && box->isVisible() && box->objectName() == QLatin1String("trayErrorMessage")) {
            return box;
        }
    }
    return nullptr;
}

}

class TestTrayWindowsEndToEnd : public QObject
{
    Q_OBJECT

    ProgramFolders _folders;
    QProcess _trayer;
    std::unique_ptr<FolderMan> _folderMan;
    QPointer<FerrowGui> _gui;
    std::unique_ptr<Server> _server;
    AccountStatePtr _state;
    QTemporaryDir _local;

    Systray *tray() const { return Systray::instance(); }

    // Alice's account on a fresh server, its tray user made.
    User *connectAlice()
    {
        _state = AccountStatePtr(AccountManager::instance()->addAccount(webflowAccount(_server->url())));
        if (!QTest::qWaitFor([this] { return _state->isConnected() && UserModel::instance()->findUserIdForAccount(_state.data()) >= 0; }, 20000)) {
            return nullptr;
        }
        return UserModel::instance()->user(UserModel::instance()->findUserIdForAccount(_state.data()));
    }

    // Alice's sync folder of the whole server, one per test, synced once.
    Folder *addFolder()
    {
        FolderDefinition d;
        d.alias = QStringLiteral("1");
        d.localPath = _local.path() + QLatin1Char('/') + QString::fromLatin1(QTest::currentTestFunction())
            + QString::fromLatin1(QTest::currentDataTag()) + QLatin1Char('/');
        QDir().mkpath(d.localPath);
        d.targetPath = QStringLiteral("/");
        d.journalPath = d.defaultJournalPath(_state->account());
        Folder *folder = _folderMan->addFolderInternal(d, _state.data(), std::make_unique<VfsOff>());
        QSignalSpy finished(folder, &Folder::syncFinished);
        _folderMan->scheduleFolder(folder);
        return finished.wait(30000) ? folder : nullptr;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(startTrayer(_trayer, {QStringLiteral("top"), 120, 32, /*docked*/ true, /*tinted*/ true}));
        _folderMan = std::make_unique<FolderMan>();
        _gui = new FerrowGui(qApp);
        QTRY_VERIFY_WITH_TIMEOUT(tray()->geometry().isValid() && iconsInNotificationArea() == 1, trayerWaitMs);
    }

    void init()
    {
        _server = std::make_unique<Server>();
    }

    void cleanup()
    {
        closeTrayAccountPopup();
        _folderMan->unloadAndDeleteAllFolders();
        if (_state) {
            AccountManager::instance()->removeAccountState(_state.data());
            _state.reset();
        }
        QTRY_COMPARE(UserModel::instance()->rowCount(), 0);
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (qobject_cast<QMessageBox *>(w)) {
                w->close();
            }
        }
        _server.reset();
    }

    void cleanupTestCase()
    {
        delete _gui;
        _folderMan.reset();
        stopTrayer(_trayer);
    }

    // Without an account a click opens the wizard; a second click while it
    // is open brings that same wizard to the front: it is not started anew,
    // so a login waiting in the browser stays valid.
    void clickWhileTheWizardIsOpenBringsItToTheFront()
    {
        QCOMPARE(AccountManager::instance()->accounts().size(), 0);
        emit tray()->activated(QSystemTrayIcon::Trigger);
        QPointer<FerrowSetupWizard> wizard;
        QTRY_VERIFY_WITH_TIMEOUT((wizard = FerrowSetupWizard::current()) && wizard->window() && wizard->window()->isVisible(), 30000);
        QPointer<QQuickWindow> window = wizard->window();
        QCOMPARE(window->title(), QStringLiteral("Halvik Zizir"));
        QSignalSpy done(wizard.data(), &FerrowSetupWizard::FerrowWizardDone);

        emit tray()->activated(QSystemTrayIcon::Trigger);
        QCoreApplication::processEvents();
        QCOMPARE(done.size(), 0);
        QCOMPARE(FerrowSetupWizard::current(), wizard.data());
        QVERIFY(window && window->isVisible());

        wizard->finish(0);
        QTRY_VERIFY(!FerrowSetupWizard::current());
        // The wizard held the syncs back; the program lets them go when it ends.
        _folderMan->setSyncEnabled(true);
    }

    // A right click on the icon in the notification area shows the context
    // menu alone; a left click opens the account popup below the panel at the
    // top of the screen, not over it (the window manager-less display leaves
    // the panel's strip in the available area).
    void rightClickShowsOneMenuAndThePopupOpensBelowThePanel()
    {
        QVERIFY(connectAlice());
        tray()->hideWindow();
        QTRY_VERIFY(!currentTrayAccountPopupMenu());
        QWidget *icon = nullptr;
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (QLatin1String(w->metaObject()->className()) == QLatin1String("QSystemTrayIconSys") && w->isVisible()) {
                icon = w;
            }
        }
        QVERIFY2(icon, "no icon embedded in the notification area");
        const QRect iconRect = tray()->geometry();
        QVERIFY(iconRect.isValid());

        QMenu *context = tray()->contextMenu();
        QVERIFY(context);
        QTest::mouseClick(icon, Qt::RightButton, Qt::NoModifier, icon->rect().center());
        QTRY_VERIFY(context->isVisible());
        // Nothing else opens, not even on a later turn.
        QVERIFY(!QTest::qWaitFor([] { return currentTrayAccountPopupMenu() != nullptr; }, 500));
        QVERIFY(!tray()->isOpen());
        context->close();
        QTRY_VERIFY(!context->isVisible());

        QTest::mouseClick(icon, Qt::LeftButton, Qt::NoModifier, icon->rect().center());
        QMenu *popup = nullptr;
        QTRY_VERIFY((popup = currentTrayAccountPopupMenu()) && popup->isVisible());
        QVERIFY(!context->isVisible());
        const QRect shown = popup->geometry();
        QVERIFY2(shown.top() > iconRect.bottom(),
            qPrintable(QStringLiteral("popup at y %1, the icon ends at y %2").arg(shown.top()).arg(iconRect.bottom())));
        QVERIFY(popup->screen()->geometry().contains(shown));
        closeTrayAccountPopup();
        QTRY_VERIFY(!tray()->isOpen());
    }

    // The popup's "Assistant" opens the window on the account's tray user:
    // a question typed there is answered by the server's assistant, under
    // the account's own avatar.
    void assistantAnswersInTheWindowOfThePopup()
    {
        _server->server.calls()->setAssistantEnabled(true);
        User *user = connectAlice();
        QVERIFY(user);
        QTRY_VERIFY_WITH_TIMEOUT(user->isAssistantEnabled() && !user->avatarUrl().isEmpty(), 20000);

        // A click on the icon opens the popup (after the one the new account
        // opened, if it is still open, is closed).
        tray()->hideWindow();
        emit tray()->activated(QSystemTrayIcon::Trigger);
        QMenu *menu = currentTrayAccountPopupMenu();
        QVERIFY(menu);
        QTRY_VERIFY(menu->isVisible());
        QMenu *account = menu->actions().first()->menu();
        QVERIFY2(account, "the popup's first entry is not the account's submenu");
        menu->setActiveAction(menu->actions().first());
        QTest::keyClick(menu, Qt::Key_Right);
        QTRY_VERIFY(account->isVisible());
        QAction *assistant = nullptr;
        for (QAction *action : account->actions()) {
            if (action->text() == QLatin1String("Assistant")) {
                assistant = action;
            }
        }
        QVERIFY(assistant);
        assistant->trigger();

        QQuickWindow *window = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((window = tray()->assistantWindow(_state->account()->id())) && window->isVisible(), 20000);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QCOMPARE(window->property("currentUser").value<QObject *>(), user);
        QQuickItem *field = findItem(window->contentItem(), QStringLiteral("assistantQuestionField"));
        QVERIFY(field);
        QTRY_VERIFY(field->isEnabled());
        field->forceActiveFocus();
        QVERIFY(typeText(window, QStringLiteral("What is a sync client?")));
        QVERIFY(pressKey(window, Qt::Key_Return, Qt::NoModifier, field));
        QTRY_VERIFY_WITH_TIMEOUT(findItem(window->contentItem(), QStringLiteral("assistantBubble")), 20000);
        QCOMPARE(user->assistantMessages().size(), 2);
        QCOMPARE(user->assistantError(), QString());
        // The question shows once, in its own bubble; the window is titled
        // with the program's display name.
        const auto shownText = [](QQuickItem *bubble) {
            QStringList texts;
            for (QQuickItem *child : bubble->childItems()) {
                texts << child->property("text").toString();
            }
            return texts.join(QLatin1Char(' '));
        };
        int questionShown = 0;
        for (QQuickItem *bubble : findItems(window->contentItem(), QStringLiteral("userBubble")) + findItems(window->contentItem(), QStringLiteral("assistantBubble"))) {
            questionShown += shownText(bubble).count(QStringLiteral("What is a sync client?"));
        }
        QCOMPARE(questionShown, 1);
        QCOMPARE(window->title(), QStringLiteral("Halvik Zizir"));

        // The header shows the account's picture.
        QQuickItem *avatar = findItem(window->contentItem(), QStringLiteral("accountAvatar"));
        QVERIFY(avatar);
        QCOMPARE(avatar->property("source").toUrl(), QUrl(user->avatarUrl()));
        QTRY_COMPARE(avatar->property("status").toInt(), 1 /* Image.Ready */);
        window->close();
    }

    // A call notification from the server rings in the tray's own call
    // window, whose answer button opens the call and closes the window.
    void incomingCallIsAnsweredFromItsWindow()
    {
        OpenedLinks opened;
        _server->server.calls()->setParticipants(QStringLiteral("room9"), {QStringLiteral("bob")});
        _server->server.setNotifications(QLatin1String(alice), {callNotification(70, _server->url(), QStringLiteral("room9"))});
        User *user = connectAlice();
        QVERIFY(user);
        user->slotRefreshNotifications();

        QPointer<QQuickWindow> window;
        QTRY_VERIFY_WITH_TIMEOUT((window = windowWithItem(QStringLiteral("declineButton"))), 20000);
        QQuickItem *answer = nullptr;
        QTRY_VERIFY((answer = findItem(window->contentItem(), QStringLiteral("answerButton"))));
        QCOMPARE(answer->property("text").toString(), QStringLiteral("Answer call"));
        click(window, answer);
        QTRY_COMPARE(opened.all(), QList<QUrl>{QUrl(_server->url().toString() + QStringLiteral("/call/room9"))});
        QTRY_VERIFY(!window);
    }

    // An edit-locally link: the loading window is the tray's, made in its
    // engine; the lock notice is the tray's balloon, and no second icon
    // ever joins the notification area.
    void editLocallyGoesThroughTheTray()
    {
        OpenedLinks opened;
        _server->model.putFile(QLatin1String(alice), QStringLiteral("notes.txt"), "notes", 0);
        QVERIFY(connectAlice());
        Folder *folder = addFolder();
        QVERIFY(folder);
        QSignalSpy balloons(tray(), &Systray::messageShown);
        _server->server.addFault(DevServer::Fault::heldBack("POST", QStringLiteral("/ocs/v2.php/apps/files/api/v1/openlocaleditor/*")));
        const QString token = _server->server.search()->issueEditToken(QLatin1String(alice), QStringLiteral("notes.txt"));
        QUrl link;
        link.setScheme(QStringLiteral("bv"));
        link.setHost(QStringLiteral("open"));
        link.setPath(QLatin1Char('/') + _state->account()->userIdAtHostWithPort() + QStringLiteral("/notes.txt"));
        link.setQuery(QStringLiteral("token=") + token);
        EditLocallyManager::instance()->handleRequest(link);

        QPointer<QObject> loading;
        QTRY_VERIFY_WITH_TIMEOUT((loading = tray()->editLocallyLoadingDialog()), 20000);
        QCOMPARE(qmlEngine(loading), static_cast<QQmlEngine *>(tray()->trayEngine()));
        QTRY_VERIFY(qobject_cast<QQuickWindow *>(loading)->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(_server->server.heldReplyCount(), 1, 20000);
        _server->server.releaseAllHeld();

        QTRY_COMPARE_WITH_TIMEOUT(opened.all(), QList<QUrl>{QUrl::fromLocalFile(folder->path() + QStringLiteral("notes.txt"))}, 30000);
        QTRY_VERIFY(!loading);
        QTRY_VERIFY_WITH_TIMEOUT(!balloons.isEmpty(), 20000);
        QCOMPARE(balloons.first().at(0).toString(), QStringLiteral("File notes.txt now locked."));
        QCOMPARE(iconsInNotificationArea(), 1);
    }

    // "Resolve conflicts" in the activities window opens the window; closed
    // by its button or its title bar, it is gone, model and all.
    void resolveConflictsWindowGoesWhenClosed()
    {
        User *user = connectAlice();
        QVERIFY(user);
        Folder *folder = addFolder();
        QVERIFY(folder);
        // The files written next would start a sync run, and the button hides
        // while one runs.
        folder->setSyncPaused(true);
        const QString copy = QStringLiteral("notes (conflicted copy 2024-05-01 101500).txt");
        for (const QString &name : {QStringLiteral("notes.txt"), copy}) {
            QFile file(folder->path() + name);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write(name.toUtf8());
        }
        auto item = SyncFileItemPtr::create();
        item->_file = copy;
        item->_status = SyncFileItem::Conflict;
        item->_instruction = LODIX_INSTRUCTION_CONFLICT;
        item->_direction = SyncFileItem::None;
        emit ProgressDispatcher::instance()->itemCompleted(folder->alias(), item, ErrorCategory::GenericError);
        QTRY_VERIFY(!user->getActivityModel()->allConflicts().isEmpty());

        tray()->showActivitiesWindow(UserModel::instance()->findUserIdForAccount(_state.data()));
        QQuickWindow *activities = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((activities = tray()->activitiesWindow(_state->account()->id())) && activities->isVisible(), 20000);
        for (const bool fromTitleBar : {false, true}) {
            QQuickItem *resolve = nullptr;
            QTRY_VERIFY_WITH_TIMEOUT((resolve = findItem(activities->contentItem(), QStringLiteral("resolveConflictsButton"))), 20000);
            click(activities, resolve);
            QPointer<QQuickWindow> window;
            QTRY_VERIFY_WITH_TIMEOUT((window = windowWithItem(QStringLiteral("cancelButton"))), 20000);
            QVERIFY(QTest::qWaitForWindowExposed(window));
            QPointer<QObject> model = window->findChild<QObject *>(QStringLiteral("syncConflictsModel"));
            QVERIFY(model);
            if (fromTitleBar) {
                window->close();
            } else {
                click(window, findItem(window->contentItem(), QStringLiteral("cancelButton")));
            }
            QTRY_VERIFY(!window);
            QVERIFY(!model);
        }
        QVERIFY(QFile::exists(folder->path() + copy));
        activities->close();
    }

    // A lock or unlock the server refuses: the user reads why.
    void refusedLocksReachTheUser_data()
    {
        QTest::addColumn<QByteArray>("method");
        QTest::addColumn<int>("lockStatus");
        QTest::addColumn<QString>("text");
        QTest::newRow("lock") << QByteArray("LOCK") << int(SyncFileItemEnums::LockStatus::LockedItem)
                              << QStringLiteral("Lock operation on notes.txt failed with error ");
        QTest::newRow("unlock") << QByteArray("UNLOCK") << int(SyncFileItemEnums::LockStatus::UnlockedItem)
                                << QStringLiteral("Unlock operation on notes.txt failed with error ");
    }

    void refusedLocksReachTheUser()
    {
        QFETCH(QByteArray, method);
        QFETCH(int, lockStatus);
        QFETCH(QString, text);
        _server->model.putFile(QLatin1String(alice), QStringLiteral("notes.txt"), "notes", 0);
        QVERIFY(connectAlice());
        Folder *folder = addFolder();
        QVERIFY(folder);
        _server->addFault(method, QStringLiteral("/remote.php/dav/files/alice/notes.txt"), 403);
        _state->account()->setLockFileState(QStringLiteral("/notes.txt"), QStringLiteral("/"), folder->path(), QString(), folder->journalDb(),
            SyncFileItemEnums::LockStatus(lockStatus), SyncFileItemEnums::LockOwnerType::UserLock);
        QMessageBox *box = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((box = shownErrorBox()), 20000);
        QVERIFY2(box->text().startsWith(text), qPrintable(box->text()));
        QCOMPARE(box->icon(), QMessageBox::Warning);
        box->close();
    }
};

static int runTestTrayWindowsEndToEnd(int argc, char **argv)
{
    // A display of our own with a notification area.
    if (const auto exitCode = GuiTest::rerunOnOwnDisplay(argc, argv, "HALVIK_TRAY_WINDOWS_DISPLAY", QStringLiteral("1280x1024"))) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    TestTrayWindowsEndToEnd test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestTrayWindowsEndToEnd)

#include "test_tray_windows_end_to_end.moc"
