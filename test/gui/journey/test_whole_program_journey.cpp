// A new user's way through the whole program: the real program (application
// object, tray, windows) on a virtual display with a notification area, against
// the development server program over TLS, driven by clicks and keys.
//
// The test runs in three layers: without arguments it restarts itself under
// xvfb-run; there it starts trayer and the server, then the program twice
// (first start, then a restart), each time as a child of itself that runs the
// real application with the steps of that start driven from inside it.
// Pictures of every step go to $HALVIK_SCREENSHOT_DIR as journey-*.png.

#include "../owndisplay.h"
#include "journeyserver.h"
#include "programprocess.h"
#include "quickitems.h"

#include "common/plugin.h"
#include "common/syncjournaldb.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/activity/activitylistmodel.h"
#include "gui/application.h"
#include "gui/ferrowsetupwizard.h"
#include "gui/wizard/accountwizardcontroller.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"
#include "gui/processentry.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusmodel.h"
#include "gui/settings/account/folderstatusview.h"
#include "gui/settings/settingsdialog.h"
#include "gui/socketapi/socketapi.h"
#include "gui/tray/systray.h"
#include "gui/tray/usermodel.h"
#include "gui/conflicts/selectivesyncdialog.h"
#include "libsync/account/account.h"
#include "libsync/account/pushnotifications.h"
#include "libsync/config/theme.h"
#include "testutils/testmain.h"

#include <QtCore/QDirIterator>
#include <QtGui/QScreen>
#include <QtNetwork/QLocalSocket>
#include <QtQuick/QQuickWindow>
#include <QtCore/QProcess>
#include <QtCore/QTimer>
#include <QtTest/QTest>
#include <QtWidgets/QAbstractButton>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSystemTrayIcon>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QTreeWidget>

#include <cstdio>

using namespace FRW;
using namespace Journey;

namespace {

// What the parent hands to each start of the program.
constexpr char stageVariable[] = "HALVIK_JOURNEY_STAGE";
constexpr char serverVariable[] = "HALVIK_JOURNEY_SERVER";
constexpr char caVariable[] = "HALVIK_JOURNEY_CA";
constexpr char stagePassed[] = "JOURNEY-STAGE-PASSED";

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

QStringList filesBelow(const QString &root)
{
    QStringList out;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next().mid(root.size());
        // The folder's own icon file (hidden where it has a meaning) aside.
        if (!path.startsWith(QLatin1Char('.')) && path != QLatin1String("Desktop.ini")) {
            out.append(path);
        }
    }
    out.sort();
    return out;
}

void saveScreen(const QString &name)
{
    const QString dir = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QCoreApplication::processEvents();
        QVERIFY(QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
}

void saveWidget(QWidget *widget, const QString &name)
{
    const QString dir = qEnvironmentVariable("HALVIK_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        QCoreApplication::processEvents();
        QVERIFY(widget->grab().save(dir + QLatin1Char('/') + name + QStringLiteral(".png")));
    }
}

// The visible QML window holding an item of that name.
QQuickWindow *windowWithItem(const QString &name)
{
    const auto windows = QGuiApplication::topLevelWindows();
    for (QWindow *w : windows) {
        auto *quick = qobject_cast<QQuickWindow *>(w);
        if (quick && quick->isVisible() && GuiTest::findItem(quick->contentItem(), name)) {
            return quick;
        }
    }
    return nullptr;
}

template <typename T>
T *visibleWindow()
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *w : widgets) {
        if (auto *t = qobject_cast<T *>(w); t && t->isVisible()) {
            return t;
        }
    }
    return nullptr;
}

// The visible menu of that object name, if one shows.
QMenu *shownMenu(const QString &name)
{
    const auto widgets = QApplication::topLevelWidgets();
    for (QWidget *w : widgets) {
        if (auto *menu = qobject_cast<QMenu *>(w); menu && menu->isVisible() && menu->objectName() == name) {
            return menu;
        }
    }
    return nullptr;
}

// A question box the next step may ask (its exec() blocks the click that
// opened it) is answered Yes as soon as it shows.
void answerQuestionsWithYes()
{
    auto *timer = new QTimer;
    QObject::connect(timer, &QTimer::timeout, timer, [timer] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (box && box->isVisible() && box->objectName() != QLatin1String("releaseNotesNotice")) {
            std::printf("QUESTION: %s\n", qPrintable(box->text()));
            box->button(QMessageBox::Yes) ? box->button(QMessageBox::Yes)->click() : box->accept();
        }
    });
    QTimer::singleShot(20000, timer, &QObject::deleteLater);
    timer->start(50);
}

// The virtual-file plug-ins are built beside the program.
void installVfsPlugins()
{
    QCoreApplication::addLibraryPath(TestUtils::binaryDir());
}

Folder *onlyFolder()
{
    const auto map = FolderMan::instance() ? FolderMan::instance()->map() : FolderMan::Map();
    return map.size() == 1 ? map.first() : nullptr;
}

bool folderIdle()
{
    Folder *folder = onlyFolder();
    return folder && !FolderMan::instance()->isAnySyncRunning() && folder->syncResult().status() == SyncResult::Success;
}

// The push socket sometimes drops right after it connected at start (an
// SSL error on the reused socket); the account tries again after two
// minutes, which this covers.
constexpr int pushSetupTimeoutMs = 150000;

bool pushReady(Account *account)
{
    return account->pushNotifications() && account->pushNotifications()->isReady();
}

AccountStatePtr onlyAccount()
{
    const auto accounts = AccountManager::instance()->accounts();
    return accounts.size() == 1 ? accounts.first() : AccountStatePtr();
}

// ---- the steps inside the program ----

class JourneySteps : public QObject
{
    Q_OBJECT

public:
    JourneySteps(const QString &stage, QList<QUrl> *opened)
        : _stage(stage)
        , _opened(opened)
        , _server(qEnvironmentVariable(serverVariable))
    {
    }

private:
    QString _stage;
    QList<QUrl> *_opened; // what the program asked the browser to open
    ServerSide _server;
    bool _failed = false;

    QString local(const QString &path) const { return onlyFolder()->path() + path; }

    // Right click on the tray icon: its menu, then a click on the entry.
    void clickTrayMenu(const QString &entry, const QString &picture = QString())
    {
        QMenu *menu = Systray::instance() ? Systray::instance()->contextMenu() : nullptr;
        QVERIFY(menu);
        const QRect screen = QGuiApplication::primaryScreen()->geometry();
        menu->popup(QPoint(screen.right() - menu->sizeHint().width() - 8, 36));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QAction *chosen = nullptr;
        for (QAction *action : menu->actions()) {
            if (action->isVisible() && action->text() == entry) {
                chosen = action;
            }
        }
        QVERIFY2(chosen, qPrintable(entry));
        QVERIFY(chosen->isEnabled());
        if (!picture.isEmpty()) {
            saveScreen(picture);
        }
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(chosen).center());
        QTRY_VERIFY(!menu->isVisible());
    }

    // "Open Halvik Zizir Desktop" from the tray menu: the activities window.
    QQuickWindow *openActivitiesWindow()
    {
        clickTrayMenu(QStringLiteral("Open Halvik Zizir Desktop"));
        QQuickWindow *window = nullptr;
        if (!QTest::qWaitFor([&] { return (window = windowWithItem(QStringLiteral("activitiesHeader"))) != nullptr; }, 20000)) {
            return nullptr;
        }
        return QTest::qWaitForWindowExposed(window) ? window : nullptr;
    }

    // "Resolve conflicts" from the activities window, keeping the local
    // version of the first conflict, until the resolve window has closed. The
    // activities window stays open for the caller's checks; the pictures are
    // saved under the names given (none for an empty name).
    void keepLocalVersionThroughTheWindows(QQuickWindow *&activitiesWindow, QQuickItem *&resolve, const QString &activitiesShot, const QString &resolveShot)
    {
        activitiesWindow = openActivitiesWindow();
        QVERIFY(activitiesWindow);
        QTRY_VERIFY_WITH_TIMEOUT((resolve = GuiTest::findItem(activitiesWindow->contentItem(), QStringLiteral("resolveConflictsButton"))) && resolve->isVisible(), 30000);
        GuiTest::shot(activitiesWindow, activitiesShot);
        GuiTest::click(activitiesWindow, resolve);
        QQuickWindow *window = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((window = windowWithItem(QStringLiteral("resolveButton"))), 20000);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *row = GuiTest::findItem(window->contentItem(), QStringLiteral("conflictRow0"));
        QVERIFY(row);
        QQuickItem *localBox = GuiTest::findItem(GuiTest::findItem(row, QStringLiteral("localVersion")), QStringLiteral("selection"));
        GuiTest::click(window, localBox);
        QTRY_VERIFY(localBox->property("checked").toBool());
        if (!resolveShot.isEmpty()) {
            GuiTest::shot(window, resolveShot);
        }
        answerQuestionsWithYes();
        QPointer<QQuickWindow> guard(window);
        GuiTest::click(window, GuiTest::findItem(window->contentItem(), QStringLiteral("resolveButton")));
        QTRY_VERIFY_WITH_TIMEOUT(!guard || !guard->isVisible(), 20000);
    }

    // "Settings" from the tray menu: the settings window.
    SettingsDialog *openSettings()
    {
        clickTrayMenu(QStringLiteral("Settings"));
        SettingsDialog *dialog = nullptr;
        if (!QTest::qWaitFor([&] { return (dialog = visibleWindow<SettingsDialog>()) != nullptr; }, 20000)) {
            return nullptr;
        }
        return QTest::qWaitForWindowExposed(dialog) ? dialog : nullptr;
    }

private slots:
    void init()
    {
        if (_failed) {
            QSKIP("an earlier step failed");
        }
    }

    void cleanup()
    {
        if (QTest::currentTestFailed()) {
            _failed = true;
        }
    }

    // First start: no account yet, the wizard opens on its server page.
    void firstStartOpensTheWizard()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        // Another device of alice's filled her server.
        QVERIFY(_server.mkcol(QStringLiteral("Documents")));
        QVERIFY(_server.mkcol(QStringLiteral("Photos")));
        QVERIFY(_server.put(QStringLiteral("Documents/notes.txt"), "first notes\n"));
        QVERIFY(_server.put(QStringLiteral("Photos/beach.jpg"), QByteArray(20000, 'p')));
        QVERIFY(_server.put(QStringLiteral("hello.txt"), "hello\n"));

        QTRY_VERIFY_WITH_TIMEOUT(FerrowSetupWizard::current() && FerrowSetupWizard::current()->window(), 20000);
        QQuickWindow *window = FerrowSetupWizard::current()->window();
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QTRY_VERIFY(GuiTest::findItem(window->contentItem(), QStringLiteral("serverPage")));
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        saveScreen(QStringLiteral("journey-01-first-start"));
    }

    // The server address typed in, then the login in the browser.
    void serverAddressAndBrowserLogin()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        QQuickWindow *window = FerrowSetupWizard::current()->window();
        QQuickItem *root = window->contentItem();
        QQuickItem *field = GuiTest::findItem(root, QStringLiteral("serverUrlField"));
        QVERIFY(field);
        QVERIFY(!field->property("readOnly").toBool());
        window->requestActivate();
        QVERIFY(QTest::qWaitForWindowActive(window));
        GuiTest::click(window, field);
        QTRY_VERIFY(field->hasActiveFocus());
        QVERIFY(GuiTest::pressKey(window, Qt::Key_A, Qt::ControlModifier, field));
        const QString address = qEnvironmentVariable(serverVariable);
        QVERIFY(GuiTest::typeText(window, address));
        QTRY_COMPARE(field->property("text").toString(), address);
        GuiTest::shot(window, QStringLiteral("journey-02-server-address"));
        GuiTest::click(window, GuiTest::findItem(root, QStringLiteral("serverLoginButton")));

        // The browser gets the login page; the user logs in there.
        QTRY_VERIFY_WITH_TIMEOUT(!_opened->isEmpty() && _opened->last().path().contains(QStringLiteral("/login/v2/flow/")), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(GuiTest::findItem(root, QStringLiteral("browserAuthPage")), 20000);
        GuiTest::shot(window, QStringLiteral("journey-03-browser-login"));
        QVERIFY(_server.openLoginPage(_opened->last()));
        QTRY_VERIFY_WITH_TIMEOUT(GuiTest::findItem(root, QStringLiteral("syncOptionsPage")), 60000);
    }

    // Sync options: "Choose what to sync", Photos left out.
    void syncOptionsWithSelectiveSync()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        QQuickWindow *window = FerrowSetupWizard::current()->window();
        QQuickItem *root = window->contentItem();
        AccountWizardController *controller = FerrowSetupWizard::current()->controller();
        QTRY_VERIFY(GuiTest::findItem(root, QStringLiteral("selectiveSyncOption")));
        GuiTest::shot(window, QStringLiteral("journey-04-sync-options"));
        GuiTest::click(window, GuiTest::findItem(root, QStringLiteral("selectiveSyncOption")));

        QTRY_VERIFY_WITH_TIMEOUT(controller->selectiveSyncDialog() && controller->selectiveSyncDialog()->isVisible(), 20000);
        QPointer<SelectiveSyncDialog> dialog = controller->selectiveSyncDialog();
        QTreeWidget *tree = dialog->selectiveSyncWidget()->tree();
        QTreeWidgetItem *photos = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(tree->topLevelItemCount() == 1 && tree->topLevelItem(0)->childCount() >= 2, 30000);
        for (int i = 0; i < tree->topLevelItem(0)->childCount(); ++i) {
            if (tree->topLevelItem(0)->child(i)->text(0) == QLatin1String("Photos")) {
                photos = tree->topLevelItem(0)->child(i);
            }
        }
        QVERIFY(photos);
        QCOMPARE(photos->checkState(0), Qt::Checked);
        // The keyboard's way to untick a row: select it, press space.
        tree->setFocus();
        tree->setCurrentItem(photos);
        QTest::keyClick(tree, Qt::Key_Space);
        QTRY_COMPARE(photos->checkState(0), Qt::Unchecked);
        saveWidget(dialog, QStringLiteral("journey-05-choose-what-to-sync"));
        auto *buttons = dialog->findChild<QDialogButtonBox *>();
        QVERIFY(buttons && buttons->button(QDialogButtonBox::Ok));
        QTest::mouseClick(buttons->button(QDialogButtonBox::Ok), Qt::LeftButton);
        QTRY_VERIFY(!dialog || !dialog->isVisible());
        QCOMPARE(controller->syncMode(), AccountWizardController::SelectiveSync);
        QCOMPARE(controller->selectiveSyncBlacklist(), QStringList{QStringLiteral("Photos/")});

        QQuickItem *done = GuiTest::findItem(root, QStringLiteral("footerPrimaryButton"));
        QVERIFY(done);
        QTRY_VERIFY(done->isEnabled());
        GuiTest::click(window, done);
        QTRY_VERIFY_WITH_TIMEOUT(!FerrowSetupWizard::current(), 30000);
    }

    // The folder syncs without the left-out folder; the tray says so.
    void folderSyncsAndTheTraySaysSo()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        QTRY_VERIFY_WITH_TIMEOUT(onlyAccount() && onlyAccount()->isConnected(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(onlyFolder(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(local(QStringLiteral("Documents/notes.txt"))) && folderIdle(), 60000);
        QCOMPARE(filesBelow(onlyFolder()->path()).join(QLatin1Char(' ')), QStringLiteral("Documents/notes.txt hello.txt"));
        QCOMPARE(readFile(local(QStringLiteral("hello.txt"))), QByteArray("hello\n"));
        bool ok = false;
        QCOMPARE(onlyFolder()->journalDb()->getSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, &ok), QStringList{QStringLiteral("Photos/")});

        // The tray icon's tool tip, and the activities window's summary
        // line, which the tray menu opens.
        QVERIFY(QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(Systray::instance()->isVisible());
        QTRY_COMPARE_WITH_TIMEOUT(Systray::instance()->toolTip(), QStringLiteral("Last sync was successful."), 30000);
        QQuickWindow *window = openActivitiesWindow();
        QVERIFY(window);
        QQuickItem *status = GuiTest::findItem(window->contentItem(), QStringLiteral("syncStatusText"));
        QVERIFY(status);
        QTRY_COMPARE_WITH_TIMEOUT(status->property("text").toString(), QStringLiteral("All synced!"), 30000);
        // No warning or error line below it.
        QQuickItem *detail = GuiTest::findAnyItem(window->contentItem(), QStringLiteral("syncStatusDetailText"));
        QVERIFY(detail && !detail->isVisible());
        saveScreen(QStringLiteral("journey-06-synced"));
        window->close();
        QTRY_VERIFY(!window->isVisible());
    }

    // Another device changes a file; the push brings it at once.
    void serverChangeArrivesAfterItsPush()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        Account *account = onlyAccount()->account().data();
        QTRY_VERIFY_WITH_TIMEOUT(pushReady(account), pushSetupTimeoutMs);
        QVERIFY(_server.put(QStringLiteral("Documents/notes.txt"), "notes from the phone\n"));
        // Well inside the interval of the periodic check: only the push can bring it.
        QTRY_COMPARE_WITH_TIMEOUT(readFile(local(QStringLiteral("Documents/notes.txt"))), QByteArray("notes from the phone\n"), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle(), 30000);
    }

    // Both sides change the same file while sync is paused: a conflict,
    // listed for the tray and resolved in the resolve-conflicts window.
    void conflictResolvedFromTheDialog()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        clickTrayMenu(QStringLiteral("Pause sync"), QStringLiteral("journey-07-tray-menu"));
        QTRY_VERIFY(onlyFolder()->syncPaused());
        QVERIFY(writeFile(local(QStringLiteral("Documents/notes.txt")), "notes from the laptop\n"));
        QVERIFY(_server.put(QStringLiteral("Documents/notes.txt"), "notes from the tablet\n"));
        clickTrayMenu(QStringLiteral("Resume sync"));

        ActivityListModel *activities = UserModel::instance()->currentActivityModel();
        QVERIFY(activities);
        QTRY_VERIFY_WITH_TIMEOUT(!activities->allConflicts().isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle() || onlyFolder()->syncResult().status() == SyncResult::Problem, 30000);
        QCOMPARE(readFile(local(QStringLiteral("Documents/notes.txt"))), QByteArray("notes from the tablet\n"));

        // The activities window offers "Resolve conflicts" once the run ended.
        QQuickWindow *activitiesWindow = nullptr;
        QQuickItem *resolve = nullptr;
        keepLocalVersionThroughTheWindows(activitiesWindow, resolve, QStringLiteral("journey-08-conflict-in-activities"),
            QStringLiteral("journey-09-resolve-conflicts"));
        if (QTest::currentTestFailed()) {
            return;
        }

        // The laptop's words win, on both sides, and no copy is left over.
        QTRY_COMPARE_WITH_TIMEOUT(_server.get(QStringLiteral("Documents/notes.txt")), QByteArray("notes from the laptop\n"), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle(), 30000);
        QCOMPARE(filesBelow(onlyFolder()->path()).join(QLatin1Char(' ')), QStringLiteral("Documents/notes.txt hello.txt"));
        QCOMPARE(readFile(local(QStringLiteral("Documents/notes.txt"))), QByteArray("notes from the laptop\n"));
        QTRY_VERIFY(activities->allConflicts().isEmpty());
        QTRY_VERIFY(!resolve->isVisible());
        activitiesWindow->close();
    }

    // The file manager's "Share options" opens the file details window; a
    // public link made there exists on the server.
    void linkShareFromTheFileDetailsWindow()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        const QString file = local(QStringLiteral("hello.txt"));
        QLocalSocket shell;
        shell.connectToServer(SocketApi::defaultServerPath());
        QVERIFY(shell.waitForConnected(10000));
        shell.write(QStringLiteral("SHARE:%1\n").arg(file).toUtf8());
        QVERIFY(shell.waitForBytesWritten(10000));

        QQuickWindow *window = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((window = windowWithItem(QStringLiteral("fileDetailsView"))), 20000);
        QVERIFY(QTest::qWaitForWindowExposed(window));
        QQuickItem *root = window->contentItem();
        QTRY_COMPARE_WITH_TIMEOUT(GuiTest::findItem(root, QStringLiteral("swipeView"))->property("currentIndex").toInt(), 1, 20000);
        QQuickItem *create = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((create = GuiTest::findItem(root, QStringLiteral("createLinkButton"))) && create->isEnabled(), 30000);
        GuiTest::click(window, create);
        QTRY_COMPARE_WITH_TIMEOUT(_server.linkShares(QStringLiteral("hello.txt")).size(), 1, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(GuiTest::findItem(root, QStringLiteral("copyLinkButton")), 20000);
        // The pointer leaves the new row, and its tool tip goes with it.
        QTest::mouseMove(window, QPoint(window->width() / 2, window->height() - 10));
        QTRY_VERIFY(!GuiTest::findItem(root, QStringLiteral("moreButton")) || !GuiTest::findItem(root, QStringLiteral("moreButton"))->property("hovered").toBool());
        GuiTest::shot(window, QStringLiteral("journey-10-link-share"));
        window->close();
    }

    // Virtual files for the folder; a new server file arrives as a
    // placeholder that another program reads through the mount.
    void virtualFilesAndAPlaceholderReadByCat()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        Folder *folder = onlyFolder();
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle(), 30000);
        installVfsPlugins();
        QCOMPARE(bestAvailableVfsMode(), Vfs::WindowsCfApi);
        // The settings window's account page: the folder's menu switches.
        SettingsDialog *dialog = openSettings();
        QVERIFY(dialog);
        AccountSettings *page = dialog->findChild<AccountSettings *>();
        QVERIFY(page);
        // The account's button in the tool bar, where the window opened elsewhere.
        for (QAction *action : dialog->toolBar()->actions()) {
            QWidget *button = dialog->toolBar()->widgetForAction(action);
            if (!QTest::qWaitFor([page] { return page->isVisible(); }, 500) && action->isCheckable() && button && button->isVisible()) {
                QTest::mouseClick(button, Qt::LeftButton);
            }
        }
        QTRY_VERIFY(page->isVisible());
        QTRY_VERIFY(page->model()->rowCount() > 0);
        QWidget *viewport = page->folderList()->viewport();
        const QPoint at = page->folderList()->visualRect(page->model()->index(0, 0)).center();
        QContextMenuEvent rightClick(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &rightClick);
        QMenu *menu = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT((menu = shownMenu(QStringLiteral("folderContextMenu"))), 10000);
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        QAction *enable = nullptr;
        for (QAction *action : menu->actions()) {
            if (action->text().startsWith(QLatin1String("Enable virtual file support"))) {
                enable = action;
            }
        }
        QVERIFY(enable && enable->isEnabled());
        menu->setActiveAction(enable);
        saveScreen(QStringLiteral("journey-11-virtual-files-switch"));
        QTest::mouseClick(menu, Qt::LeftButton, {}, menu->actionGeometry(enable).center());
        QTRY_VERIFY_WITH_TIMEOUT(folder->virtualFilesEnabled(), 60000);
        dialog->close();

        const QByteArray report = QByteArray("quarterly report\n").repeated(400);
        QVERIFY(_server.put(QStringLiteral("Documents/report.txt"), report));
        const QString placeholder = local(QStringLiteral("Documents/report.txt"));
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(placeholder) && folderIdle(), 60000);
        SyncJournalFileRecord record;
        QVERIFY(folder->journalDb()->getFileRecord(QByteArrayLiteral("Documents/report.txt"), &record));
        QVERIFY2(record.isVirtualFile(), "the new file arrived as a full download, not as a placeholder");

        QProcess cat;
        cat.start(QStringLiteral("cat"), {placeholder});
        QVERIFY(cat.waitForStarted());
        // The program serves the read on this thread: keep its loop running.
        QTRY_COMPARE_WITH_TIMEOUT(cat.state(), QProcess::NotRunning, 60000);
        QCOMPARE(cat.exitCode(), 0);
        QCOMPARE(cat.readAllStandardOutput(), report);
        saveScreen(QStringLiteral("journey-12-virtual-files"));
    }

    // The mode a user gets where FUSE mounts: what other programs write
    // through the mounted folder reaches the server, and a conflict made
    // while paused shows in the activities window at once.
    void defaultModeUploadsAndShowsItsConflict()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        Folder *folder = onlyFolder();
        QVERIFY(folder->virtualFilesEnabled());
        QCOMPARE(folder->vfs().mode(), Vfs::WindowsCfApi);
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle(), 30000);
        const auto shell = [this](const QString &command) {
            QProcess sh;
            sh.setWorkingDirectory(onlyFolder()->path());
            sh.start(QStringLiteral("sh"), {QStringLiteral("-c"), command});
            // The program serves the mount on this thread: keep its loop running.
            return QTest::qWaitFor([&] { return sh.state() == QProcess::NotRunning; }, 30000) && sh.exitCode() == 0;
        };
        QVERIFY(shell(QStringLiteral("printf 'made here\\n' > plan.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(_server.get(QStringLiteral("plan.txt")), QByteArray("made here\n"), 30000);
        QVERIFY(shell(QStringLiteral("printf 'and edited\\n' >> plan.txt")));
        QTRY_COMPARE_WITH_TIMEOUT(_server.get(QStringLiteral("plan.txt")), QByteArray("made here\nand edited\n"), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle(), 30000);

        clickTrayMenu(QStringLiteral("Pause sync"));
        QTRY_VERIFY(onlyFolder()->syncPaused());
        QVERIFY(shell(QStringLiteral("printf 'plan from the laptop\\n' > plan.txt")));
        QVERIFY(_server.put(QStringLiteral("plan.txt"), "plan from the tablet\n"));
        clickTrayMenu(QStringLiteral("Resume sync"));
        ActivityListModel *activities = UserModel::instance()->currentActivityModel();
        QVERIFY(activities);
        QTRY_VERIFY_WITH_TIMEOUT(!activities->allConflicts().isEmpty(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(!FolderMan::instance()->isAnySyncRunning(), 30000);
        // The server keeps the tablet's words; the laptop's are in the conflict copy.
        QCOMPARE(_server.get(QStringLiteral("plan.txt")), QByteArray("plan from the tablet\n"));
        QQuickWindow *activitiesWindow = nullptr;
        QQuickItem *resolve = nullptr;
        keepLocalVersionThroughTheWindows(activitiesWindow, resolve, QStringLiteral("journey-12b-conflict-in-virtual-files"), QString());
        if (QTest::currentTestFailed()) {
            return;
        }
        QTRY_COMPARE_WITH_TIMEOUT(_server.get(QStringLiteral("plan.txt")), QByteArray("plan from the laptop\n"), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle(), 30000);
        QTRY_VERIFY(activities->allConflicts().isEmpty());
        activitiesWindow->close();
    }

    // The settings window from the tray menu; each of its pages opens.
    void settingsPagesOpen()
    {
        if (_stage != QLatin1String("first")) {
            QSKIP("first start only");
        }
        SettingsDialog *dialog = openSettings();
        QVERIFY(dialog);
        auto *pages = dialog->findChild<QStackedWidget *>();
        QVERIFY(pages);
        int opened = 0;
        for (QAction *action : dialog->toolBar()->actions()) {
            QWidget *button = dialog->toolBar()->widgetForAction(action);
            if (!action->isCheckable() || !button || !button->isVisible()) {
                continue;
            }
            QTest::mouseClick(button, Qt::LeftButton);
            QTRY_VERIFY2(action->isChecked(), qPrintable(action->text()));
            QVERIFY2(pages->currentWidget() && pages->currentWidget()->isVisible(), qPrintable(action->text()));
            saveWidget(dialog, QStringLiteral("journey-13-settings-%1").arg(++opened));
        }
        // The account page, the general page and at least one more.
        QVERIFY2(opened >= 3, qPrintable(QString::number(opened)));
        dialog->close();
    }

    // ---- the restart ----

    // Everything is back without a question: the account signs in with
    // its stored app password, the folder keeps its choices and files.
    void restartKeepsEverything()
    {
        if (_stage != QLatin1String("restart")) {
            QSKIP("restart only");
        }
        QTRY_VERIFY_WITH_TIMEOUT(onlyAccount() && onlyAccount()->isConnected(), 30000);
        QVERIFY(!FerrowSetupWizard::current());
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle(), 60000);
        Folder *folder = onlyFolder();
        QVERIFY(folder->virtualFilesEnabled());
        QCOMPARE(readFile(local(QStringLiteral("Documents/notes.txt"))), QByteArray("notes from the laptop\n"));
        QCOMPARE(readFile(local(QStringLiteral("hello.txt"))), QByteArray("hello\n"));
        QVERIFY(QFileInfo::exists(local(QStringLiteral("Documents/report.txt"))));
        QVERIFY2(_opened->isEmpty(), "the restart asked for a new login");

        // And it keeps syncing: another change arrives.
        QTRY_VERIFY_WITH_TIMEOUT(pushReady(onlyAccount()->account().data()), pushSetupTimeoutMs);
        QVERIFY(_server.put(QStringLiteral("hello.txt"), "hello again\n"));
        QTRY_COMPARE_WITH_TIMEOUT(readFile(local(QStringLiteral("hello.txt"))), QByteArray("hello again\n"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(Systray::instance()->toolTip(), QStringLiteral("Last sync was successful."), 30000);
        QQuickWindow *window = openActivitiesWindow();
        QVERIFY(window);
        QQuickItem *status = GuiTest::findItem(window->contentItem(), QStringLiteral("syncStatusText"));
        QVERIFY(status);
        QTRY_COMPARE_WITH_TIMEOUT(status->property("text").toString(), QStringLiteral("All synced!"), 30000);
        saveScreen(QStringLiteral("journey-14-after-restart"));
        window->close();
    }

    // Exit from the tray menu: the program ends normally.
    void exitFromTheTrayMenu()
    {
        QTRY_VERIFY_WITH_TIMEOUT(folderIdle(), 30000);
        clickTrayMenu(QStringLiteral("Exit %1").arg(Theme::instance()->appNameGUI()));
    }
};

// The program as its main() runs it, with the steps of one start inside.
int runStage(const QString &stage, const QStringList &programArguments)
{
    static QList<QByteArray> storage;
    static std::vector<char *> argv;
    storage.append("halvik-drive");
    for (const QString &argument : programArguments) {
        storage.append(argument.toLocal8Bit());
    }
    for (QByteArray &argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int argc = int(storage.size());

    // The product makes every folder use virtual files wherever their
    // plug-in is installed, which leaves the wizard no choice of what to
    // sync: the first start runs before the plug-ins are installed (the
    // virtual-files step installs them). A restart loads its folders, and
    // with them the plug-in, while it starts.
    if (stage != QLatin1String("first")) {
        installVfsPlugins();
    }
    const QString style = prepareProcess();
    Application app(argc, argv.data());
    if (!trustCa(qEnvironmentVariable(caVariable))) {
        std::printf("cannot read the test CA\n");
        return 3;
    }
    // No built-in server: the new user types the address.
    Theme::instance()->setForceOverrideServerUrl(false);
    Theme::instance()->setOverrideServerUrl(QString());
    QList<QUrl> opened;
    Utility::setUrlLauncher([&opened](const QUrl &url) {
        opened.append(url);
        return true;
    });

    // A notice about release notes is noted (the parent fails the first
    // start on it) and closed so that it covers no window.
    QTimer notices;
    QObject::connect(&notices, &QTimer::timeout, &notices, [] {
        const auto widgets = QApplication::topLevelWidgets();
        for (QWidget *w : widgets) {
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible() && box->objectName() == QLatin1String("releaseNotesNotice")) {
                std::printf("NOTICE: %s\n", qPrintable(box->text()));
                box->button(QMessageBox::Ok)->click();
            }
        }
    });
    notices.start(100);

    int result = -1;
    JourneySteps steps(stage, &opened);
    QTimer::singleShot(0, &app, [&] {
        char name[] = "test_whole_program_journey";
        char *testArgv[] = {name, nullptr};
        result = QTest::qExec(&steps, 1, testArgv);
        std::printf("%s\n", result == 0 ? stagePassed : "JOURNEY-STAGE-FAILED");
        std::fflush(stdout);
        if (result != 0) {
            QCoreApplication::exit(result);
        }
    });
    const int programResult = runApplication(app, style);
    Utility::setUrlLauncher({});
    return result != 0 ? result : programResult;
}

}

// ---- the parent under the virtual display ----

class TestWholeProgramJourney : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    ProgramTest::World _world;
    QProcess _trayer;
    ServerProcess _server;
    bool _firstStartPassed = false;

    // One start of the program with the steps of the stage; true when they
    // passed and the program then ended with 0.
    bool start(const QString &stage, QString *output)
    {
        QProcessEnvironment env = _world.environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("HOME"), _world.path(QStringLiteral("home")));
        env.insert(QLatin1String(stageVariable), stage);
        env.insert(QStringLiteral("HALVIK_BINARY_DIR"), QDir(TestUtils::binaryDir() + QStringLiteral("/..")).absolutePath());
        env.insert(QLatin1String(serverVariable), _server.base);
        env.insert(QLatin1String(caVariable), _server.caFile);
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QCoreApplication::applicationFilePath(),
            TestUtils::ownArguments({QStringLiteral("--confdir"), _world.confDir(), QStringLiteral("--logfile"),
                _world.path(QStringLiteral("program-%1.log").arg(stage)), QStringLiteral("--logflush")}));
        if (!program.waitForStarted()) {
            return false;
        }
        const ProgramTest::Result result = ProgramTest::World::finish(program, 240000);
        // The steps' verdicts without the program's log lines in between.
        const QStringList lines = result.output.split(QLatin1Char('\n'));
        for (const QString &line : lines) {
            static const QStringList kept{QStringLiteral("PASS"), QStringLiteral("FAIL!"), QStringLiteral("SKIP"), QStringLiteral("   Loc:"), QStringLiteral("   Actual"), QStringLiteral("   Expected"),
                QStringLiteral("Totals:"), QStringLiteral("QUESTION:"), QStringLiteral("NOTICE:"), QStringLiteral("JOURNEY-"), QStringLiteral("QWARN")};
            if (std::any_of(kept.cbegin(), kept.cend(), [&line](const QString &start) { return line.startsWith(start); })) {
                output->append(line.left(600) + QLatin1Char('\n'));
            }
        }
        if (const QString keep = qEnvironmentVariable("HALVIK_JOURNEY_LOG_DIR"); !keep.isEmpty()) {
            QFile file(keep + QStringLiteral("/journey-%1.log").arg(stage));
            if (file.open(QIODevice::WriteOnly)) {
                file.write(result.output.toUtf8());
            }
        }
        return result.exitCode == 0 && result.output.contains(QLatin1String(stagePassed));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(QDir().mkpath(_world.path(QStringLiteral("home"))));
        QVERIFY(GuiTest::startTrayer(_trayer, {QStringLiteral("top"), 120, 28}));

        const QString users = _dir.path() + QStringLiteral("/users");
        QFile file(users);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(user) + ':' + password + '\n');
        file.close();
        QVERIFY(_server.start(_dir.path() + QStringLiteral("/tls"), users));
    }

    void cleanupTestCase()
    {
        GuiTest::stopTrayer(_trayer);
    }

    void firstStartThroughTheWindows()
    {
        QString output;
        _firstStartPassed = start(QStringLiteral("first"), &output);
        std::printf("%s", qPrintable(output));
        QVERIFY2(_firstStartPassed, "the first start's steps failed (above)");
        // Nothing was updated on a fresh install: no release notes to tell.
        QVERIFY2(!output.contains(QLatin1String("NOTICE:")), "a fresh install announced an update");
    }

    void restartKeepsEverything()
    {
        if (!_firstStartPassed) {
            QSKIP("the first start failed");
        }
        QString output;
        const bool passed = start(QStringLiteral("restart"), &output);
        std::printf("%s", qPrintable(output));
        QVERIFY2(passed, "the restart's steps failed (above)");
    }
};

static int runTestWholeProgramJourney(int argc, char **argv)
{
    if (!qEnvironmentVariableIsEmpty(stageVariable)) {
        QStringList arguments;
        for (int i = 1; i < argc; ++i) {
            arguments.append(QString::fromLocal8Bit(argv[i]));
        }
        return runStage(qEnvironmentVariable(stageVariable), arguments);
    }
    // A display of our own, with room for the windows and a notification area.
    if (const auto exitCode = GuiTest::rerunOnOwnDisplay(argc, argv, "HALVIK_JOURNEY_DISPLAY", QStringLiteral("1024x768"))) {
        return *exitCode;
    }
    QApplication app(argc, argv);
    TestWholeProgramJourney test;
    return QTest::qExec(&test, argc, argv);
}
HALVIK_TEST_OWN_MAIN(runTestWholeProgramJourney)

#include "test_whole_program_journey.moc"
