// The tray's windows and the GUI controller's messages, on the test
// session's X display against the development server: which windows are
// reused, dropped or made once; the token-discovery window; what happens
// without a tray engine; managed-client notifications and their links; the
// release notice; the QML module; and raising a dialog over another
// program's window.

#include "quickitems.h"
#include "syncfolderfixture.h"

#include "gui/account/accountmanager.h"
#include "gui/conflicts/vfsdownloaderrordialog.h"
#include "gui/ferrowgui.h"
#include "gui/guiutility.h"
#include "gui/settings/releasenotes.h"
#include "gui/tray/systray.h"
#include "gui/tray/user.h"
#include "gui/tray/usermodel.h"
#include "libsync/config/logger.h"
#include "libsync/config/theme.h"
#include "platform/winuser.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QSettings>
#include <QtQml/QQmlApplicationEngine>
#include <QtQml/QQmlComponent>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QMessageBox>

using namespace FRW;
using GuiTest::findItem;

namespace {
// Alice as the one tray user.
class OneUser : public TrayUsers
{
public:
    // Borrowed from the fixture, not owned. While it is null, count() is 0 and the tray sees no
    // users; initTestCase() sets it before handing the users over.
    AccountState *state = nullptr;
    QObject alice;
    int refreshes = 0;

    // Index 0 is the one valid index once state is set. The range has to be checked against this
    // count, because the methods below ignore the index they are given.
    int count() const override { return state ? 1 : 0; }
    int currentUserId() const override { return 0; }
    // The interface hands out a mutable object from a const method, hence the cast. The object is
    // a member, so callers must not delete it.
    QObject *user(int) const override { return const_cast<QObject *>(&alice); }
    AccountState *accountState(int) const override { return state; }
    QVariantMap accountInfo(int) const override
    {
        return {{QStringLiteral("avatar"), QString()}, {QStringLiteral("name"), QStringLiteral("Alice A.")},
            {QStringLiteral("server"), QStringLiteral("devserver.test")}, {QStringLiteral("accentColor"), QStringLiteral("#0082c9")}};
    }
    QObject *activityModel(int) const override { return nullptr; }
    bool isAssistantEnabled(int) const override { return false; }
    bool isUserConnected(int) const override { return true; }
    bool serverHasUserStatus(int) const override { return false; }
    void refresh(int) override { ++refreshes; }
    bool hasLocalFolder(int) const override { return false; }
    void openLocalFolder(int) override { }
    // The new object belongs to the given parent. With a null parent the caller has to delete it.
    QObject *createSyncStatusSummary(AccountState *, QObject *parent) override { return new QObject(parent); }
    void setSyncStatusAccount(QObject *, AccountState *) override { }
};

// Finds Quick windows by the value of a QML property. A window without that property yields an
// invalid QVariant, which does not equal the value sought. Visibility is not checked, so hidden
// windows that still exist count too.
QList<QQuickWindow *> windowsWith(const char *property, const QVariant &value)
{
    QList<QQuickWindow *> found;
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        // Widget windows are in the same top-level list; the cast gives null for them and they are
        // skipped.
        auto *quick = qobject_cast<QQuickWindow *>(window);
        if (quick && quick->property(property) == value) {
            found.append(quick);
        }
    }
    return found;
}

// A logged line matching the pattern.
bool logged(const TestUtils::MessageCollector &log, const QString &pattern)
{
    // The expression is not anchored, so it may match anywhere in a message. Literal dots or
    // brackets in a pattern would need escaping to be taken literally.
    const QRegularExpression expression(pattern);
    // Kept in a local so that begin() and end() below come from the same list.
    const QStringList messages = log.messages();
    return std::any_of(messages.begin(), messages.end(), [&](const QString &m) { return expression.match(m).hasMatch(); });
}
}

// The slots share one fixture, one controller and one tray, and Qt Test runs them in the order of
// declaration. What a slot leaves open or registers is still there for the next, so slots close
// their windows and use distinct subjects for their calls. The release notice comes first because
// its delay is measured from initTestCase().
class TestTrayWindowsAndMessages : public QObject
{
    Q_OBJECT

    std::unique_ptr<SyncFolderTest::FolderFixture> _f;
    // Has qApp as parent, but cleanupTestCase() deletes it earlier, while the fixture's account
    // and folder still exist. The QPointer turns null if it goes by another way.
    QPointer<FerrowGui> _gui;
    OneUser _users;
    // Addresses the client asked to open, in order, caught by the launcher set in initTestCase()
    // so that no browser starts. It grows across slots; a slot that counts must clear it first.
    QList<QUrl> _opened;
    QElapsedTimer _sinceStart;

    Systray *tray() const { return Systray::instance(); }

    // Empty when the variable is unset, and then no screenshot is saved.
    QString saveDir() const { return qEnvironmentVariable("HALVIK_SCREENSHOT_DIR"); }

private slots:
    void initTestCase()
    {
        // These two names decide where a default QSettings reads and writes, so they must be set
        // before the first QSettings below. They keep the test apart from the settings of other
        // programs.
        QCoreApplication::setOrganizationName(QStringLiteral("HalvikTest"));
        QCoreApplication::setApplicationName(QStringLiteral("tray-windows"));
        _f = std::make_unique<SyncFolderTest::FolderFixture>();
        // An acknowledgement left by an earlier run would keep the release notice from being
        // shown.
        QSettings().remove(QStringLiteral("halvik/releaseNotesAcknowledged"));
        Utility::setUrlLauncher([this](const QUrl &url) {
            _opened.append(url);
            // True tells the caller that the address was opened, so no error path is taken.
            return true;
        });
        // Started before the controller is made, so the time measured can't be shorter than the
        // controller's own wait.
        _sinceStart.start();
        _gui = new FerrowGui(qApp);
        // Set before setUsers(), so that the tray finds count() at 1 from the start.
        _users.state = _f->state.data();
        tray()->setUsers(&_users);
    }

    void cleanupTestCase()
    {
        // Taken down from the outside in: the tray lets go of the users, the launcher that
        // captures this test is removed, the controller goes, and last the fixture whose account
        // and folder the others refer to.
        tray()->setUsers(nullptr);
        Utility::setUrlLauncher({});
        delete _gui;
        _f.reset();
    }

    // 1500 ms after start, once: Ok only; any way of closing acknowledges.
    void releaseNoticeIsShownOnceAndAcknowledged()
    {
        // Holds because initTestCase() removed the stored acknowledgement. If this fails, the wait
        // below would only run into its timeout.
        QVERIFY(hasUnacknowledgedReleaseNotes());
        // A box without parent: look among the top-level widgets.
        const auto notice = [] {
            const auto widgets = QApplication::topLevelWidgets();
            for (QWidget *widget : widgets) {
                if (widget->objectName() == QLatin1String("releaseNotesNotice") && widget->isVisible()) {
                    return qobject_cast<QMessageBox *>(widget);
                }
            }
            // Both returns need the same type, since the lambda's return type is deduced from
            // them; a bare nullptr would not compile.
            return static_cast<QMessageBox *>(nullptr);
        };
        QTRY_VERIFY_WITH_TIMEOUT(notice(), 10000);
        // Not before 1500 ms (a coarse timer may fire 5 % early).
        QVERIFY2(_sinceStart.elapsed() >= 1425, qPrintable(QString::number(_sinceStart.elapsed())));
        // Guarded, because the box is expected to delete itself when closed; the check after the
        // key press sees that as null.
        QPointer<QMessageBox> box = notice();
        QCOMPARE(box->windowTitle(), QStringLiteral("Halvik Zizir ") + Theme::instance()->version());
        QCOMPARE(box->standardButtons(), QMessageBox::Ok);
        QVERIFY(box->text().startsWith(QStringLiteral("Your Halvik Zizir update is ready.")));
        // Escape works although there is no Cancel button: QMessageBox takes a single button as
        // its escape button. This covers closing without clicking Ok.
        QTest::keyClick(box, Qt::Key_Escape);
        QTRY_VERIFY(box.isNull());
        QVERIFY(!hasUnacknowledgedReleaseNotes());
        QCOMPARE(QSettings().value(QStringLiteral("halvik/releaseNotesAcknowledged")).toString(), QStringLiteral("Beta 3"));
    }

    // The severity is compared exactly. Only the lower-case words choose an icon of their own;
    // "Warning", "CRITICAL" and an empty text all end at Information.
    void managedNotificationIcons_data()
    {
        QTest::addColumn<QString>("severity");
        QTest::addColumn<int>("icon");
        QTest::newRow("warning") << QStringLiteral("warning") << int(QSystemTrayIcon::Warning);
        QTest::newRow("critical") << QStringLiteral("critical") << int(QSystemTrayIcon::Critical);
        QTest::newRow("case matters") << QStringLiteral("Warning") << int(QSystemTrayIcon::Information);
        QTest::newRow("upper case") << QStringLiteral("CRITICAL") << int(QSystemTrayIcon::Information);
        QTest::newRow("empty") << QString() << int(QSystemTrayIcon::Information);
    }

    void managedNotificationIcons()
    {
        QFETCH(QString, severity);
        QTEST(int(FerrowGui::managedNotificationIcon(severity)), "icon");
    }

    // One click on a tray message opens every web address waiting, oldest
    // first; addresses of other schemes are refused.
    void managedNotificationLinksOpenOnTheNextClick()
    {
        // Earlier slots may have opened addresses, and the comparisons below look at the whole
        // list.
        _opened.clear();
        const AccountPtr account = _f->account();
        const QUrl first(QStringLiteral("https://devserver.test/first"));
        const QUrl second(QStringLiteral("http://devserver.test/second"));
        // Four messages, two usable links: "One" queues the https address, "Two" has no address
        // and adds nothing, "Three" has a file address and is refused, "Four" queues the http
        // address. The click therefore opens first, then second.
        emit account->managedClientNotificationReceived(QStringLiteral("One"), QStringLiteral("body"), first, QStringLiteral("warning"));
        emit account->managedClientNotificationReceived(QStringLiteral("Two"), QStringLiteral("body"), QUrl(), QString());
        // Made only now, so the refusal looked for below can't come from the first two messages.
        TestUtils::MessageCollector log;
        emit account->managedClientNotificationReceived(QStringLiteral("Three"), QStringLiteral("body"),
            QUrl(QStringLiteral("file:///etc/passwd")), QStringLiteral("critical"));
        emit account->managedClientNotificationReceived(QStringLiteral("Four"), QStringLiteral("body"), second, QStringLiteral("critical"));
        QVERIFY(logged(log, QStringLiteral("Refusing the action of a managed-client notification.*file")));
        // Receiving a notification must not open anything by itself; only the click does.
        QVERIFY(_opened.isEmpty());
        emit tray()->messageClicked();
        QCOMPARE(_opened, (QList<QUrl>{first, second}));
        // The first click emptied the queue, so a second one opens nothing again and the count
        // stays at 2.
        emit tray()->messageClicked();
        QCOMPARE(_opened.size(), 2);
    }

    // A folder's failed on-demand download is told in a dialog of its own.
    void failedDownloadIsShown()
    {
        emit _f->folder->virtualFileDownloadFailed(QStringLiteral("report.pdf"), QStringLiteral("The server went away"));
        // Looked up by class among the visible top-level widgets, because the folder's signal
        // gives no handle to the dialog. The lookup is repeated until it appears.
        const auto dialog = [] {
            const auto widgets = QApplication::topLevelWidgets();
            for (QWidget *widget : widgets) {
                if (auto *d = qobject_cast<VfsDownloadErrorDialog *>(widget); d && d->isVisible()) {
                    return d;
                }
            }
            return static_cast<VfsDownloadErrorDialog *>(nullptr);
        };
        QTRY_VERIFY(dialog());
        dialog()->close();
    }

    void theModuleRegistersItsTypesAndSingletons()
    {
        // A fresh engine, unrelated to the tray's: the types are registered for the whole process,
        // not for one engine.
        QQmlEngine engine;
        struct Case
        {
            QByteArray qml;
            QString error;  // empty: loads
        };
        // The first two types can be created. The last two are registered as uncreatable, and the
        // reason given at registration turns up in the component's error text, which is what is
        // compared.
        const QList<Case> cases{{"ShareModel {}", QString()}, {"SortedActivityListModel {}", QString()},
            {"ClientSideEncryptionTokenSelector {}", QStringLiteral("Access to the certificate selector")},
            {"GovernanceNetworkJob {}", QStringLiteral("base abstract type for governance labels")}};
        for (const Case &c : cases) {
            QQmlComponent component(&engine);
            component.setData("import QtQml\nimport com.brimvale.desktopclient\n" + c.qml, QUrl());
            if (c.error.isEmpty()) {
                // create() leaves the object to the caller; the unique_ptr deletes it at the end
                // of the pass.
                std::unique_ptr<QObject> object(component.create());
                QVERIFY2(object, qPrintable(component.errorString()));
            } else {
                QVERIFY(component.isError());
                QVERIFY2(component.errorString().contains(c.error), qPrintable(component.errorString()));
            }
        }
        // The same singletons in every engine.
        for (QQmlEngine *e : {static_cast<QQmlEngine *>(&engine), static_cast<QQmlEngine *>(tray()->trayEngine())}) {
            // Checks identity, not just presence: the QML names Systray and Theme must lead to the
            // very objects that C++ uses, in the fresh engine as well as in the tray's own.
            QQmlComponent component(e);
            component.setData("import QtQml\nimport com.brimvale.desktopclient 1.0\nQtObject { property QtObject tray: Systray; property QtObject theme: Theme;"
                              " property int sharing: Systray.Sharing }",
                QUrl());
            std::unique_ptr<QObject> object(component.create());
            QVERIFY2(object, qPrintable(component.errorString()));
            QCOMPARE(object->property("tray").value<QObject *>(), tray());
            QCOMPARE(object->property("theme").value<QObject *>(), Theme::instance());
            // The enum value is reached through the singleton's type name, which shows that the
            // enum is registered along with it.
            QCOMPARE(object->property("sharing").toInt(), 1);
        }
    }

    // Every name the QML files import from the module: types, uncreatable
    // types, meta-type names and the shared singletons.
    void everyNameOfTheModuleIsRegistered()
    {
        constexpr const char *uri = "com.brimvale.desktopclient";
        const QList<const char *> types{"SyncStatusSummary", "EmojiModel", "UserStatusSelectorModel", "ActivityListModel",
            "FileActivityListModel", "SortedActivityListModel", "WheelHandler", "CallStateChecker", "NotificationSoundPlayer",
            "DateFieldBackend", "FileDetails", "ShareModel", "ShareeModel", "SortedShareModel", "SyncConflictsModel", "FileActionsModel",
            "AccountWizardController", "ApplyGovernanceLabel", "DeleteGovernanceLabel", "GetAvailableGovernanceLabels", "GetGovernanceLabels",
            "GovernanceLabelsListModel", "QAbstractItemModel", "activity", "parloNotificationData", "UnifiedSearchResultsListModel",
            "userStatus", "sharee", "ClientSideEncryptionTokenSelector", "GovernanceNetworkJob", "TypedGovernanceNetworkJob",
            "TypedWithLabelIdGovernanceNetworkJob", "UserModel", "UserAppsModel", "TrayAccountAppsModel", "Theme", "Systray"};
        // Collected rather than checked one by one, so that a single failing run names everything
        // that is absent.
        QStringList missing;
        for (const char *name : types) {
            // qmlTypeId() gives a negative value for a name that is not registered under this
            // address and version.
            if (qmlTypeId(uri, 1, 0, name) < 0) {
                missing.append(QString::fromLatin1(name));
            }
        }
        // Names as text, found only if registered under exactly this spelling, including the
        // asterisk of the pointer types and the short names of aliases.
        for (const char *name : {"ActivityListModel*", "SyncStatusSummary*", "UnifiedSearchResultsListModel*", "UserStatus", "SharePtr",
                 "ShareePtr", "Sharee", "ActivityList"}) {
            if (!QMetaType::fromName(name).isValid()) {
                missing.append(QStringLiteral("meta-type ") + QString::fromLatin1(name));
            }
        }
        QVERIFY2(missing.isEmpty(), qPrintable(missing.join(QStringLiteral(", "))));
    }

    void tokenDiscoveryWindow()
    {
        // Collects the log so that a QML loading error becomes the failure message instead of a
        // bare "no window".
        TestUtils::MessageCollector log;
        tray()->createEncryptionTokenDiscoveryDialog();
        QPointer<QObject> dialog = tray()->tokenDiscoveryDialog();
        auto *window = qobject_cast<QQuickWindow *>(dialog.data());
        QVERIFY2(window, qPrintable(log.messages().join(QLatin1Char('\n'))));
        QTRY_VERIFY2(window->isVisible(), qPrintable(log.messages().join(QLatin1Char('\n'))));
        QCOMPARE(window->flags() & Qt::FramelessWindowHint, Qt::FramelessWindowHint);
        QCOMPARE(window->modality(), Qt::ApplicationModal);
        QQuickItem *text = findItem(window->contentItem(), QStringLiteral("tokenDiscoveryText"));
        QVERIFY(text);
        QCOMPARE(text->property("text").toString(), QStringLiteral("Discovering the certificates stored on your USB token"));
        QVERIFY(findItem(window->contentItem(), QStringLiteral("tokenDiscoveryIndicator"))->property("running").toBool());
        // Centred on the screen.
        const QRect screen = window->screen()->geometry();
        // One pixel is allowed for the two integer halvings. On a screen 1920 wide, a window 401
        // wide may sit at x = 759: 759 + 200 is 959, one short of 960. The sum leaves out the
        // screen's own x, so it holds for a screen that begins at 0.
        QVERIFY(qAbs(window->x() + window->width() / 2 - screen.width() / 2) <= 1);
        if (!saveDir().isEmpty()) {
            // Tried again until it works, since saving an empty image returns false.
            QTRY_VERIFY(window->grabWindow().save(saveDir() + QStringLiteral("/token-discovery.png")));
        }
        // At most one.
        tray()->createEncryptionTokenDiscoveryDialog();
        // The second request keeps the existing window instead of replacing it.
        QCOMPARE(tray()->tokenDiscoveryDialog(), dialog.data());
        tray()->destroyEncryptionTokenDiscoveryDialog();
        // Waits, because the window may be deleted only once the event loop runs.
        QTRY_VERIFY(dialog.isNull());
        QVERIFY(!tray()->tokenDiscoveryDialog());
    }

    // What the tray users ask of the controller reaches the real tray: the
    // logger's balloons and chat messages as tray messages, calls as call
    // windows, the settings window; the user model's requests reach the tray.
    void trayUsersReachTheRealTray()
    {
        QSignalSpy balloons(tray(), &Systray::messageShown);
        Logger::instance()->postGuiLog(QStringLiteral("2 notifications"), QString());
        QCOMPARE(balloons.size(), 1);
        // takeFirst() also empties the spy, so the next message is again counted from zero.
        QCOMPARE(balloons.takeFirst(), (QVariantList{QStringLiteral("2 notifications"), QString()}));
        User::trayHooks().showParloMessage(QStringLiteral("Bob wrote"), QStringLiteral("hi"), QStringLiteral("12"), QStringLiteral("tok"),
            _f->state);
        QCOMPARE(balloons.size(), 1);
        // Only title and text show up in the message signal; the ids and the account passed along
        // do not.
        QCOMPARE(balloons.takeFirst(), (QVariantList{QStringLiteral("Bob wrote"), QStringLiteral("hi")}));

        Activity call;
        // Id and subject differ from those in oneCallWindowPerNotification(): a call shown once
        // gets no second window, and the windows are looked up by subject.
        call._id = 4712;
        call._subject = QStringLiteral("Carol C. would like to talk to you");
        User::trayHooks().createCallDialog(call, _f->state);
        QTRY_COMPARE(windowsWith("subject", call._subject).size(), 1);
        QCOMPARE(User::trayHooks().isAnyWindowVisible(), tray()->isAnyWindowVisible());
        tray()->destroyDialog(windowsWith("subject", call._subject).first());

        int made = 0;
        // Puts a plain widget in place of the real settings dialog, and the counter shows that one
        // request makes one dialog.
        _gui->setSettingsDialogFactory([&made](FerrowGui *) {
            ++made;
            auto *widget = new QWidget;
            widget->setObjectName(QStringLiteral("stubSettings"));
            return widget;
        });
        User::trayHooks().openSettings();
        QCOMPARE(made, 1);
        // Null is ruled out first, as the condition is evaluated over and over until it holds.
        QTRY_VERIFY(_gui->settingsDialog() && _gui->settingsDialog()->isVisible());
        _gui->settingsDialog()->close();

        QSignalSpy wizard(tray(), &Systray::openAccountWizard);
        emit UserModel::instance()->addAccount();
        QCOMPARE(wizard.size(), 1);
    }

    // The accounts' lock errors reach the tray through the account manager,
    // also those of accounts restored before the tray existed.
    void lockErrorsReachTheTray()
    {
        QSignalSpy shown(tray(), &Systray::showErrorMessageDialog);
        // Emitted on the shared manager rather than on an account, which is the connection the
        // tray relies on. The count right below needs it to be a direct one.
        emit AccountManager::instance()->lockFileError(QStringLiteral("locked"));
        QCOMPARE(shown.size(), 1);
        QCOMPARE(shown.first().first().toString(), QStringLiteral("locked"));
    }

    // A call window is made once per notification, also after it was closed.
    void oneCallWindowPerNotification()
    {
        Activity call;
        call._id = 4711;
        call._subject = QStringLiteral("Bob B. would like to talk to you");
        call._parloNotificationData._conversationToken = QStringLiteral("tok");
        tray()->createCallDialog(call, _f->state);
        QTRY_COMPARE(windowsWith("subject", call._subject).size(), 1);
        QPointer<QQuickWindow> window = windowsWith("subject", call._subject).first();
        // Closed through the tray, as a user's closing would be; the wait makes sure that the old
        // window is really gone before the call is offered again.
        tray()->destroyDialog(window);
        QTRY_VERIFY(window.isNull());
        tray()->createCallDialog(call, _f->state);
        // Zero although no window is open any more: the call itself is remembered, not its window.
        QCOMPARE(windowsWith("subject", call._subject).size(), 0);
    }

    // One window per file: asked again it is raised; another file's request
    // drops the first from the list (it stays open); hidden ones go.
    void fileDetailsWindowsAreRaisedAndDropped()
    {
        _f->writeLocal(QStringLiteral("a.txt"), "a");
        _f->writeLocal(QStringLiteral("b.txt"), "b");
        const QString a = _f->folder->path() + QStringLiteral("a.txt");
        const QString b = _f->folder->path() + QStringLiteral("b.txt");
        // False means there was no window to raise, which tells the caller that one has to be
        // made.
        QVERIFY(!tray()->raiseFileDetailsWindows());
        tray()->createFileDetailsDialog(a);
        QCOMPARE(tray()->fileDetailsWindows().size(), 1);
        QPointer<QQuickWindow> first = tray()->fileDetailsWindows().first();
        tray()->createFileDetailsDialog(a);
        // Same list, same pointer: the second request for a.txt raised the window instead of
        // making another.
        QCOMPARE(tray()->fileDetailsWindows(), QList<QQuickWindow *>{first.data()});

        tray()->createFileDetailsDialog(b);
        // The list still has one entry, but it is now b.txt's window. The first window is
        // forgotten by the tray yet stays visible.
        QCOMPARE(tray()->fileDetailsWindows().size(), 1);
        QPointer<QQuickWindow> second = tray()->fileDetailsWindows().first();
        QVERIFY(second != first);
        QVERIFY(first && first->isVisible());

        QVERIFY(tray()->raiseFileDetailsWindows());
        second->hide();
        // Hiding takes the window off the list at once; its deletion follows later, hence the wait
        // after this.
        QVERIFY(!tray()->raiseFileDetailsWindows());
        QTRY_VERIFY(second.isNull());
        // The tray no longer tracks this window, so nothing else here would remove it.
        delete first.data();

        TestUtils::MessageCollector log;
        QSignalSpy page(tray(), &Systray::showFileDetailsPage);
        // A path outside every sync folder: no window can be made and a warning is logged, but the
        // signal that asks for the sharing page is still sent once.
        tray()->createShareDialog(QStringLiteral("/nowhere/x.txt"));
        QVERIFY(logged(log, QStringLiteral("Could not open file details dialog for .* no responsible folder found")));
        QCOMPARE(page.count(), 1);
        QCOMPARE(page.first().at(1).value<Systray::FileDetailsPage>(), Systray::FileDetailsPage::Sharing);
    }

    // The search window of an account is reused while open and gone once hidden.
    void searchWindowGoesWhenHidden()
    {
        // -1 means the current user, which is index 0 here. The request with 0 further down
        // therefore meets the same window.
        tray()->showSearchWindow(-1);
        // Windows are filed under the account state, not under the index used to ask for them.
        QPointer<QQuickWindow> window = tray()->searchWindow(_f->state.data());
        QVERIFY(window);
        QTRY_VERIFY(window->isVisible());
        QCOMPARE(window->title(), QStringLiteral("Halvik Zizir"));
        tray()->showSearchWindow(0);
        QCOMPARE(tray()->searchWindow(_f->state.data()), window.data());
        window->hide();
        QTRY_VERIFY(window.isNull());
        QVERIFY(!tray()->searchWindow(_f->state.data()));
        // After the old window is gone, asking again makes a new one.
        tray()->showSearchWindow(0);
        QVERIFY(tray()->searchWindow(_f->state.data()));
        tray()->searchWindow(_f->state.data())->hide();
    }

    void unusableUserIndexesAreRefused()
    {
        TestUtils::MessageCollector log;
        // The three windows treat the index differently. The status window refuses -1 outright,
        // the search window refuses 3 because count() is 1, and the assistant window first turns
        // -1 into the current user 0, then stops because that account has no assistant. That is
        // why its message says 0.
        tray()->showUserStatusWindow(-1);
        tray()->showSearchWindow(3);
        tray()->showAssistantWindow(-1);
        QVERIFY(log.contains(QStringLiteral("Invalid user index for user status window: -1")));
        QVERIFY(log.contains(QStringLiteral("Invalid user index for search window: 3")));
        QVERIFY(log.contains(QStringLiteral("Not opening assistant window for account without assistant support: 0")));
    }

    // Without a notification area the windows are ordinary ones, left where
    // the window system puts them.
    void withoutNotificationAreaWindowsStayPut()
    {
        // A precondition of the session's display: with a notification area the calls below would
        // move the window.
        QVERIFY(!QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(tray()->useNormalWindow());
        QQuickWindow window;
        window.resize(200, 100);
        window.setPosition(7, 9);
        tray()->positionWindowAtTray(&window);
        tray()->positionWindowAtScreenCenter(&window);
        tray()->positionNotificationWindow(&window);
        QCOMPARE(window.position(), QPoint(7, 9));
    }

    // A tray without its engine opens nothing and only warns, also where
    // the windows are asked for without a check of their own.
    void withoutTrayEngineOnlyWarnings()
    {
        // A second tray besides the shared instance, never given an engine. The shared tray and
        // its windows are left as they are.
        Systray bare;
        QVERIFY(!bare.trayEngine());
        // Counted before the calls and compared after them, since earlier slots may have left
        // windows in the list.
        const int before = QGuiApplication::topLevelWindows().size();
        const QString path = _f->folder->path() + QStringLiteral("a.txt");
        TestUtils::MessageCollector log;
        bare.createFileDetailsDialog(path);
        bare.createFileActionsDialog(path);
        bare.createEditFileLocallyLoadingDialog(QStringLiteral("a.txt"));
        bare.createEncryptionTokenDiscoveryDialog();
        bare.createResolveConflictsDialog({});
        bare.createGovernanceLabelsDialog(_f->account(), QStringLiteral("a.txt"), QStringLiteral("7"));
        bare.createCallDialog(Activity(), _f->state);
        QVERIFY(logged(log, QStringLiteral("Could not open file details dialog for .* as no tray engine was available")));
        QVERIFY(logged(log, QStringLiteral("Could not open file actions dialog for .* as no tray engine was available")));
        // These warnings name the QML file instead of a path. The name also serves as the failure
        // text, to tell which dialog was silent.
        for (const char *source : {"EditFileLocallyLoadingDialog", "EncryptionTokenDiscoveryDialog", "ResolveConflictsDialog", "GovernanceLabelsDialog"}) {
            QVERIFY2(logged(log, QStringLiteral("Could not open .*%1.qml.* as no tray engine was available").arg(QLatin1String(source))), source);
        }
        QCOMPARE(QGuiApplication::topLevelWindows().size(), before);
        QVERIFY(!bare.tokenDiscoveryDialog());
        QVERIFY(!bare.editLocallyLoadingDialog());
    }

    // Raising a dialog over another program's window shares that window's
    // input for the moment of the raise.
    void raiseDialogOverAnotherProgram_data()
    {
        // The number of window calls tells the cases apart. 4: attach input, bring to front,
        // restack, detach. 0: the front window is our own, so no sharing is needed. 1: attaching
        // failed, and nothing that depends on it is tried, not even the detach.
        QTest::addColumn<bool>("otherProgram");
        QTest::addColumn<bool>("attachWorks");
        QTest::addColumn<int>("calls");
        QTest::newRow("another program in front") << true << true << 4;
        QTest::newRow("this program in front") << false << true << 0;
        QTest::newRow("input cannot be shared") << true << false << 1;
    }

    void raiseDialogOverAnotherProgram()
    {
        QFETCH(bool, otherProgram);
        QFETCH(bool, attachWorks);
        // Any process id other than our own makes the window count as another program's; no such
        // process has to exist.
        const DWORD process = otherProgram ? DWORD(QCoreApplication::applicationPid() + 1) : DWORD(QCoreApplication::applicationPid());
        const auto foreground = reinterpret_cast<HWND>(quintptr(0xf00d));
        platform::setForegroundOwner(foreground, 77, process);
        platform::setAttachThreadInputResult(attachWorks);
        // Cleared last, so that only calls made by raiseDialog() are counted.
        platform::clearWindowCalls();
        QWidget dialog;
        FerrowGui::raiseDialog(&dialog);
        // The dialog is shown in all three cases, whether or not the input could be shared.
        QVERIFY(dialog.isVisible());
        const auto calls = platform::windowCalls();
        QTEST(int(calls.size()), "calls");
        const auto own = reinterpret_cast<HWND>(dialog.winId());
        // Only the first row has a sequence to check. A wrong number of calls has already ended
        // the slot at the comparison above.
        if (calls.size() == 4) {
            QCOMPARE(calls[0].kind, platform::WindowCall::AttachThreadInput);
            QCOMPARE(calls[0].threadFrom, GetCurrentThreadId());
            QCOMPARE(calls[0].threadTo, DWORD(77));
            QVERIFY(calls[0].attach);
            QCOMPARE(calls[1].kind, platform::WindowCall::SetForegroundWindow);
            QCOMPARE(calls[1].window, own);
            QCOMPARE(calls[2].kind, platform::WindowCall::SetWindowPos);
            QCOMPARE(calls[2].window, own);
            QCOMPARE(calls[2].insertAfter, HWND_TOP);
            QCOMPARE(calls[2].flags, 0x13u);
            // The closing call must undo the first one; otherwise the two threads would go on
            // sharing their input state after the raise.
            QCOMPARE(calls[3].kind, platform::WindowCall::AttachThreadInput);
            QVERIFY(!calls[3].attach);
        }
        // These settings live outside the slot, so they are put back for the next row and the next
        // slot.
        platform::setForegroundOwner(nullptr, 0, 0);
        platform::setAttachThreadInputResult(true);
    }

    void raiseDialogLeavesChildWidgetsAlone()
    {
        QWidget parent;
        auto *child = new QWidget(&parent);
        // Makes the child a window of its own, yet it still has a parent. The parent is what
        // counts: such a widget is neither shown nor raised.
        child->setWindowFlag(Qt::Window);
        platform::clearWindowCalls();
        FerrowGui::raiseDialog(child);
        // A null dialog is accepted and does nothing.
        FerrowGui::raiseDialog(nullptr);
        QVERIFY(!child->isVisible());
        QVERIFY(platform::windowCalls().empty());
    }
};

HALVIK_TEST_MAIN(TestTrayWindowsAndMessages)
#include "test_tray_windows_and_messages.moc"
