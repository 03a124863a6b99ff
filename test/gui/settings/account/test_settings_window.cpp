// The settings window with alice's account over loopback: its title, size and
// navigation (account above the spacer and the five page buttons), accounts
// that come and go while it is open, its keys, its style on light and dark
// windows and its geometry.
#include "accountpagefixture.h"

#include "gui/ferrowgui.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusview.h"
#include "gui/folders/navigationpanehelper.h"
#include "gui/settings/settingsdialog.h"
#include "gui/settings/settingsswitch.h"
#include "gui/settings/transfercenter.h"
#include "gui/tray/usermodel.h"
#include "testutils/testmain.h"

#include <QtCore/QScopeGuard>
#include <QtGui/QDesktopServices>
#include <QtWidgets/QLabel>
#include <QtWidgets/QStyle>

#include <cmath>
#include <tuple>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QToolBar>
#include <QtWidgets/QToolButton>

using namespace FRW;
using namespace GuiTest;

// Drives settings windows over an account served from a loopback server and checks what they show,
// how they react and what they leave behind. init() builds a fresh LoopbackFolder for each test
// and cleanup() destroys it, so tests share no account state. Some tests put a bare SettingsDialog
// on the stack; others let FerrowGui create it or pass one in, and call slotShutdown() at the end.
// UrlRecorder takes the file manager's place by writing each URL it gets into a list. The user
// list's question, the URL handler and the application palette are process-wide, so a test that
// changes one sets it again afterwards.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    explicit UrlRecorder(QList<QUrl> *urls)
        : _urls(urls)
    {
    }
public slots:
    // QDesktopServices finds this method by its name "open" at run time, so it has to stay an
    // invokable slot taking one QUrl; after a rename the handler would no longer be reached.
    void open(const QUrl &url) { _urls->append(url); }

private:
    // Borrowed from the test, which declares the list before the recorder so that the list is
    // destroyed last.
    QList<QUrl> *_urls;
};

// Qt Test runs the private slots in the order they are declared, and the removal test relies on
// being the first. A slot ending in _data fills the rows for the slot of the same name, and init()
// and cleanup() run around each row.
class TestSettingsWindow : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;

    // Gives the tool bar's texts from top to bottom. An action without text becomes "<spacer>", so
    // a test can check on which side of the gap an entry stands, as in {account, "<spacer>",
    // "General", ...}.
    static QStringList toolBarEntries(SettingsDialog &dialog)
    {
        QStringList entries;
        for (QAction *action : dialog.toolBar()->actions())
            entries << (action->text().isEmpty() ? QStringLiteral("<spacer>") : action->text());
        return entries;
    }
    // Waits until the window is active, because the shortcuts sent with keyClick() depend on it. A
    // failing QVERIFY returns only from this helper: the failure is recorded, but the calling test
    // runs on.
    static void showAndActivate(SettingsDialog &dialog)
    {
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
    }
    // Hidden windows are skipped, since a closed one can still be among the top-level widgets. The
    // title is compared without regard to case, and the result is null when no window matches, so
    // callers check it first.
    static QWidget *visibleWindowTitled(const QString &title)
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->windowTitle().compare(title, Qt::CaseInsensitive) == 0)
                return w;
        }
        return nullptr;
    }

private slots:
    void init()
    {
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        _f->connect();
    }
    // Also runs after a test that failed halfway, so the next init() never meets an old account.
    void cleanup() { _f.reset(); }

    // First in this test: the tray's process-wide user list is made here, with
    // this account. The program's own settings window: "Remove account" on the account page
    // asks through the user list, Cancel keeps the account, the remove button
    // removes it with its folder but leaves the files, and the window goes.
    void removeAccountThroughTheProgramsSettingsWindow()
    {
        // The file lies in the synced folder before the account goes, so its existence at the end
        // shows that the removal did not touch the disk.
        QFile kept(_f->local + QStringLiteral("kept.txt"));
        QVERIFY(kept.open(QIODevice::WriteOnly));
        kept.close();
        FerrowGui gui(nullptr);
        // The question handler captures both strings by reference: a step sets answer to the
        // object name of the button to press, clicks, and then reads in asked what the box said.
        QString asked;
        QString answer;
        UserModel::instance()->setRemovalQuestion([&](QMessageBox *box) {
            // The click is queued before exec(), which blocks in its own event loop; queued
            // afterwards it would never come while the box is open. With the box as context, the
            // call is dropped if the box is destroyed first.
            QTimer::singleShot(0, box, [&, box] {
                QTRY_VERIFY(box->isVisible());
                asked = box->text();
                QTest::mouseClick(box->findChild<QPushButton *>(answer), Qt::LeftButton);
            });
            box->exec();
            // True is returned after Cancel as well, and the account is still expected to stay.
            // The choice therefore has to come from the box, not from this value.
            return true;
        });
        gui.slotShowSettings();
        auto *dialog = qobject_cast<SettingsDialog *>(gui.settingsDialog());
        QVERIFY(dialog);
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        dialog->showAccount(_f->state.data());
        auto *page = qobject_cast<AccountSettings *>(dialog->currentPage());
        QVERIFY(page);
        auto *remove = page->findChild<QPushButton *>(QStringLiteral("_removeAccountButton"));

        answer = QStringLiteral("cancelButton");
        // The click returns only after the nested box has been answered, so the checks can follow
        // without waiting.
        QTest::mouseClick(remove, Qt::LeftButton);
        QVERIFY(asked.contains(QStringLiteral("Do you really want to remove the connection to the account")));
        QCOMPARE(AccountManager::instance()->accounts().size(), 1);
        QVERIFY(dialog->isVisible());

        // Emptied so that the second check proves the question was asked again and does not pass
        // on the text of the first round.
        asked.clear();
        answer = QStringLiteral("removeConnectionButton");
        QTest::mouseClick(remove, Qt::LeftButton);
        QVERIFY(!asked.isEmpty());
        // The account must be gone as soon as the click returns, while the folder and the window
        // may take a few more turns of the event loop. For the window, either a deleted or a
        // hidden one is accepted.
        QVERIFY(AccountManager::instance()->accounts().isEmpty());
        QTRY_VERIFY(FolderMan::instance()->map().isEmpty());
        QTRY_VERIFY(!gui.settingsDialog() || !gui.settingsDialog()->isVisible());
        QVERIFY(QFileInfo::exists(kept.fileName()));
        // The folder has left the folder map with its account, so the fixture's pointer to it is
        // dropped before cleanup() runs.
        _f->folder = nullptr;
        // The earlier handler refers to locals of this test, so one that captures nothing takes
        // its place before they go out of scope.
        UserModel::instance()->setRemovalQuestion([](QMessageBox *box) { box->exec(); return true; });
        gui.slotShutdown();
    }

    // The account page's "Open folder" reaches the file manager through the program.
    void openFolderThroughTheProgramsSettingsWindow()
    {
        FerrowGui gui(nullptr);
        QList<QUrl> opened;
        UrlRecorder recorder(&opened);
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &recorder, "open");
        gui.slotShowSettings();
        auto *dialog = qobject_cast<SettingsDialog *>(gui.settingsDialog());
        QVERIFY(dialog);
        auto *page = dialog->findChild<AccountSettings *>();
        QVERIFY(page);
        // The slot takes no argument and acts on the current row, so the folder's row is made
        // current first.
        page->folderList()->setCurrentIndex(page->model()->index(0, 0));
        page->slotOpenCurrentFolder();
        // Taken off before the comparison: a failed QCOMPARE returns at once and would leave the
        // handler pointing at a destroyed recorder.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        QCOMPARE(opened, QList<QUrl>{QUrl::fromLocalFile(_f->folder->path())});
        gui.slotShutdown();
    }


    void accountButtonSitsAboveThePageButtonsAndShowsItsPage()
    {
        SettingsDialog dialog(nullptr);
        QCOMPARE(dialog.windowTitle(), QStringLiteral("Halvik Zizir Settings"));
        QCOMPARE(dialog.minimumSize(), QSize(950, 500));
        QCOMPARE(dialog.objectName(), QStringLiteral("Settings"));
        const AccountPtr account = _f->state->account();
        // The whole list is compared, so an extra, absent or reordered entry fails as well. With
        // one account it has seven entries, the spacer second.
        QCOMPARE(toolBarEntries(dialog),
            (QStringList{account->displayName(), QStringLiteral("<spacer>"), QStringLiteral("General"), QStringLiteral("Halvik Zizir"),
                QStringLiteral("Updates"), QStringLiteral("Advanced"), QStringLiteral("Info")}));
        showAndActivate(dialog);

        // User over host; the loopback port is neither 80 nor 443, so it is shown.
        auto *button = dialog.findChild<QToolButton *>(QStringLiteral("settingsdialog_toolbutton_") + account->displayName());
        QVERIFY(button);
        const QStringList lines = button->defaultAction()->iconText().split(QLatin1Char('\n'));
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), account->prettyName());
        QCOMPARE(lines.at(1), QStringLiteral("127.0.0.1:%1").arg(_f->server.url().port()));
        QTRY_VERIFY(qobject_cast<AccountSettings *>(dialog.currentPage()));
        QCOMPARE(dialog.currentPage()->objectName(), QStringLiteral("accountSettings_") + account->displayName());

        // Clicking a page button shows that page; the style sheet names the window's parts.
        QTest::mouseClick(dialog.findChild<QToolButton *>(QStringLiteral("settingsdialog_toolbutton_Halvik Zizir")), Qt::LeftButton);
        QVERIFY(qobject_cast<HalvikVudavSettings *>(dialog.currentPage()));
        QVERIFY(dialog.styleSheet().contains(QStringLiteral("#settings_navigation_scroll { background: palette(alternate-base)")));
        QVERIFY(dialog.styleSheet().contains(QStringLiteral("#updateControlsSeparator { color: rgba(")));
        // A "%1" still in the sheet would mean that a placeholder was never filled in.
        QVERIFY(!dialog.styleSheet().contains(QStringLiteral("%1")));
        QCOMPARE(dialog.findChild<QScrollArea *>(QStringLiteral("settings_content_scroll"))->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);

        // A new palette restyles the window with its own separator colour and tells the pages.
        QSignalSpy restyled(&dialog, &SettingsDialog::styleChanged);
        QPalette dark = dialog.palette();
        // A colour that a normal palette hardly has: finding 10, 20, 30 in the sheet shows that it
        // was built from the new Mid colour and not kept from before. The fourth number, 48, is
        // the alpha expected with it.
        dark.setColor(QPalette::Mid, QColor(10, 20, 30));
        dialog.setPalette(dark);
        // At least one signal, not exactly one, because the number of restyles that one palette
        // change brings is left open.
        QVERIFY(restyled.count() >= 1);
        QVERIFY(dialog.styleSheet().contains(QStringLiteral("#updateControlsSeparator { color: rgba(10, 20, 30, 48)")));
    }

    void accountsAddedAndRemovedWhileOpen()
    {
        SettingsDialog dialog(nullptr);
        showAndActivate(dialog);
        QTRY_VERIFY(qobject_cast<AccountSettings *>(dialog.currentPage()));

        const AccountStatePtr bob(AccountManager::instance()->addAccount(webflowAccount(_f->server.url(), QStringLiteral("bob"), QStringLiteral("x"))));
        const QStringList entries = toolBarEntries(dialog);
        // Index 0 is alice and index 1 is bob, so a new account goes below the existing ones and
        // still above the spacer.
        QCOMPARE(entries.at(1), bob->account()->displayName());
        QCOMPARE(entries.at(2), QStringLiteral("<spacer>"));
        // Both account pages have the same class, so the state pointer in the page's property
        // tells whose page is shown. Adding bob also has to switch to his page.
        QCOMPARE(dialog.currentPage()->property("accountState").value<AccountState *>(), bob.data());

        // Removing the shown account shows the first page left; removing the last hides the window.
        AccountManager::instance()->removeAccountState(bob.data());
        QCOMPARE(dialog.currentPage()->property("accountState").value<AccountState *>(), _f->state.data());
        QVERIFY(dialog.isVisible());
        // The folders are unloaded first so that none is left referring to an account state that
        // is about to be removed.
        _f->folderMan.unloadAndDeleteAllFolders();
        AccountManager::instance()->removeAccountState(_f->state.data());
        _f->state.reset();
        QVERIFY(!dialog.isVisible());
        // The window has to be hidden at once, but its account button may go a little later, so
        // the tool bar is polled. With no account left the spacer comes first.
        QTRY_COMPARE(toolBarEntries(dialog).first(), QStringLiteral("<spacer>"));
    }

    // At the size the window opens with, and after it was made wider and
    // narrower again, the folder box shows every row whole, down to "Add
    // Folder Sync Connection", also once the folder's messages make its row
    // taller (and wrap at the window's width): the page scrolls, the box never.
    void folderBoxShowsWholeAsItsRowsGrow()
    {
        // These four folders are the child rows that the test waits for below.
        for (const char *name : {"Documents", "Photos", "Projects", "Shared with team"})
            _f->mkdir(QString::fromLatin1(name));
        QVERIFY(_f->sync());
        SettingsDialog dialog(nullptr);
        showAndActivate(dialog);
        QCOMPARE(dialog.size(), QSize(SettingsDialog::minimumWidth, SettingsDialog::minimumHeight));
        auto *page = qobject_cast<AccountSettings *>(dialog.currentPage());
        QVERIFY(page);
        FolderStatusView *list = page->folderList();
        const QModelIndex folderRow = page->model()->index(0, 0);
        // Three conditions together: nothing to scroll, the last row inside the viewport, and the
        // folder row exactly as high as the delegate asks now. The third catches a view that still
        // lays the row out with an outdated height.
        const auto shownWhole = [&] {
            const QModelIndex addRow = page->model()->index(page->model()->rowCount() - 1, 0);
            QStyleOptionViewItem option;
            // Takes the font and rectangle from the list as it is now, so the delegate's answer
            // fits the current width, on which the wrapping of the messages depends.
            option.initFrom(list);
            option.widget = list;
            const int asked = list->itemDelegate()->sizeHint(option, folderRow).height();
            return list->verticalScrollBar()->maximum() == 0 && list->viewport()->rect().contains(list->visualRect(addRow))
                && list->visualRect(folderRow).height() == asked;
        };
        const auto state = [&] {
            return QStringLiteral("list %1 high, hint %2, scroll %3, row %4").arg(list->height()).arg(list->sizeHint().height())
                .arg(list->verticalScrollBar()->maximum()).arg(list->visualRect(folderRow).height());
        };
        QTRY_COMPARE_WITH_TIMEOUT(page->model()->rowCount(folderRow), 4, 20000);
        QTRY_VERIFY2(shownWhole(), qPrintable(state()));

        // The folder's watcher fails its test, a run fails: messages of several lines.
        const int before = list->visualRect(folderRow).height();
        // Called by name through the meta-object, so the slot needs no public access; the name and
        // the argument type must match the declaration exactly.
        QVERIFY(QMetaObject::invokeMethod(_f->folder, "slotWatcherUnreliable", Q_ARG(QString, QStringLiteral("no test notification"))));
        _f->server.addFault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/"), 500);
        QVERIFY(!_f->sync() || true);
        // More than one message means that both causes have arrived, the watcher's and the failed
        // run's.
        QTRY_VERIFY_WITH_TIMEOUT(folderRow.data(FolderStatusModel::ErrorMessagesRole).toStringList().size() > 1, 30000);
        _f->server.server.clearFaults();
        // Without this the next check could pass on a row that never grew.
        QTRY_VERIFY(list->visualRect(folderRow).height() > before);
        QTRY_VERIFY2(shownWhole(), qPrintable(state()));

        // Wider, the messages take fewer lines; narrower again, more.
        dialog.resize(1500, SettingsDialog::minimumHeight);
        QTRY_VERIFY2(shownWhole(), qPrintable(state()));
        dialog.resize(SettingsDialog::minimumWidth, SettingsDialog::minimumHeight);
        QTRY_VERIFY2(shownWhole(), qPrintable(state()));
    }

    void closingKeepsTheGeometryForTheNextWindow()
    {
        QRect closedAt;
        {
            SettingsDialog dialog(nullptr);
            showAndActivate(dialog);
            // Differs from the 950 by 500 minimum in both directions, so a window that ignored the
            // stored geometry could not pass.
            dialog.setGeometry(QRect(40, 50, 1010, 620));
            QTRY_COMPARE(dialog.size(), QSize(1010, 620));
            // Read only after the wait, so that it holds the size the window really got.
            closedAt = dialog.geometry();
            QTest::keyClick(&dialog, Qt::Key_W, Qt::ControlModifier);
            QVERIFY(!dialog.isVisible());
        }
        // The searched text spans the line break, so geometry has to be the first key of its
        // group. The first window is destroyed by now, so a write on closing and one on
        // destruction both count.
        QVERIFY(_f->program.settingsText().contains("[Settings]\ngeometry="));
        SettingsDialog again(nullptr);
        QCOMPARE(again.size(), closedAt.size());
    }

    void functionKeysToggleTheLogWindow()
    {
        FerrowGui gui(nullptr);
        // The dialog gets a pointer to gui and is declared after it, so it is destroyed first.
        SettingsDialog dialog(&gui);
        QSignalSpy activated(&gui, &FerrowGui::isShowingSettingsDialog);
        showAndActivate(dialog);
        QTest::keyClick(&dialog, Qt::Key_F12);
        QWidget *log = visibleWindowTitled(QStringLiteral("Log Output"));
        QVERIFY(log);
        // The log window may have taken the activation, and the next shortcut needs the settings
        // window active again. F12 has opened the log; Ctrl+L has to hide that same window.
        dialog.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&dialog));
        QTest::keyClick(&dialog, Qt::Key_L, Qt::ControlModifier);
        QVERIFY(!log->isVisible());
        QVERIFY(activated.count() >= 1);
        gui.slotShutdown();
    }

    void navigationPaneFollowsTheAdvancedSwitch()
    {
        SettingsDialog dialog(nullptr);
        showAndActivate(dialog);
        QTest::mouseClick(dialog.findChild<QToolButton *>(QStringLiteral("settingsdialog_toolbutton_Advanced")), Qt::LeftButton);
        auto *paneSwitch = dialog.findChild<SettingsSwitch *>(QStringLiteral("showInExplorerNavigationPaneCheckBox"));
        QVERIFY(paneSwitch);
        // The test compares with the value found here and not with a fixed one, so it holds
        // whichever way the switch starts.
        const bool before = _f->folderMan.navigationPaneHelper().showInExplorerNavigationPane();
        QTest::mouseClick(paneSwitch, Qt::LeftButton);
        QCOMPARE(_f->folderMan.navigationPaneHelper().showInExplorerNavigationPane(), !before);
    }

    // The pages' own titles and lines read on a light and on a dark window
    // (a dark desktop's palette), also when the desktop turns dark while the
    // window is open: no brand navy on dark grey.
    void pageTitlesReadOnLightAndDarkWindows_data()
    {
        // whileOpen counts only together with dark: that row opens the window light and changes
        // the palette afterwards.
        QTest::addColumn<bool>("dark");
        QTest::addColumn<bool>("whileOpen");
        QTest::newRow("light") << false << false;
        QTest::newRow("dark") << true << false;
        QTest::newRow("dark while open") << true << true;
    }
    void pageTitlesReadOnLightAndDarkWindows()
    {
        QFETCH(bool, dark);
        QFETCH(bool, whileOpen);
        const QPalette before = QApplication::palette();
        // The light colours come from the style and not from the running desktop, so the rows give
        // the same result on a dark one.
        const QPalette light = QApplication::style()->standardPalette();
        QPalette darkPalette = light;
        // The shades a dark GTK desktop hands to Qt.
        darkPalette.setColor(QPalette::Window, QColor(0x35, 0x35, 0x35));
        darkPalette.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xec));
        darkPalette.setColor(QPalette::Base, QColor(0x2d, 0x2d, 0x2d));
        darkPalette.setColor(QPalette::AlternateBase, QColor(0x3a, 0x3a, 0x3a));
        darkPalette.setColor(QPalette::Text, QColor(0xee, 0xee, 0xec));
        darkPalette.setColor(QPalette::Mid, QColor(0x2a, 0x2a, 0x2a));
        darkPalette.setColor(QPalette::Highlight, QColor(0x15, 0x53, 0x9e));
        QApplication::setPalette(dark && !whileOpen ? darkPalette : light);
        // Runs on every way out, including the early return of a failed check, so later tests get
        // their palette back.
        const auto restore = qScopeGuard([&] { QApplication::setPalette(before); });
        // Relative luminance as in the WCAG contrast rules, from 0 for black to 1 for white. The
        // dark window's text #eeeeec comes to about 0.854 and its background #353535 to about
        // 0.036, which gives a contrast of about 10.6.
        const auto luminance = [](const QColor &c) {
            const auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
            return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
        };
        const auto contrast = [&](const QColor &a, const QColor &b) {
            // The lighter colour always goes on top, so the order of the arguments does not
            // matter. The result runs from 1 for equal colours to 21 for black on white.
            const double la = luminance(a), lb = luminance(b);
            return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
        };
        SettingsDialog dialog(nullptr);
        showAndActivate(dialog);
        if (whileOpen) {
            QApplication::setPalette(darkPalette);
            // The new palette has to reach the dialog first; otherwise the window colour read next
            // could still be the light one.
            QTRY_COMPARE(dialog.palette().color(QPalette::Window), darkPalette.color(QPalette::Window));
        }
        const QColor window = dialog.palette().color(QPalette::Window);
        const char *names[] = {"halvikPageTitle", "halvikCardTitle", "halvikReleaseVersion", "halvikReleaseDate", "halvikReleaseItem", "halvikPageIntro"};
        // The lowest contrast of the labels and where it is.
        const auto worst = [&] {
            // Starts above the highest possible contrast of 21, so the first label found replaces
            // it. With no label at all it would stay at 100 and pass, which is why the labels are
            // counted too.
            double lowest = 100;
            QString where;
            int seen = 0;
            for (const char *name : names) {
                for (QLabel *label : dialog.findChildren<QLabel *>(QLatin1String(name))) {
                    // Labels on pages that were not shown yet may not have the style sheet's
                    // colours; polishing applies them before the palette is read.
                    label->ensurePolished();
                    QColor text = label->palette().color(label->foregroundRole());
                    // Faded text mixes into the window behind it.
                    text = QColor::fromRgbF(text.redF() * text.alphaF() + window.redF() * (1 - text.alphaF()),
                        text.greenF() * text.alphaF() + window.greenF() * (1 - text.alphaF()),
                        text.blueF() * text.alphaF() + window.blueF() * (1 - text.alphaF()));
                    // Measured against the window colour even where a label lies on a card with a
                    // background of its own.
                    const double ratio = contrast(text, window);
                    if (ratio < lowest) {
                        lowest = ratio;
                        where = QStringLiteral("%1 \"%2\": %3 on %4, contrast %5")
                                    .arg(QLatin1String(name), label->text().left(40), text.name(), window.name())
                                    .arg(ratio, 0, 'f', 1);
                    }
                    ++seen;
                }
            }
            return std::make_tuple(lowest, where, seen);
        };
        // Polled, because the restyling after a palette change may take some turns of the event
        // loop. On failure worst() runs again to name the label.
        QTRY_VERIFY2(std::get<0>(worst()) >= 4.5, qPrintable(std::get<1>(worst())));
        // The Transfer Center's and the Updates page's titles are among them.
        QVERIFY(std::get<2>(worst()) >= 5);
    }

    void accountButtonText_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("host");
        // The host is expected without a port when the URL has none or has 80 or 443. Port 8443
        // stays, while the path "/sub" of that URL is left out.
        QTest::newRow("https default port") << "https://cloud.example.org/" << "cloud.example.org";
        QTest::newRow("port 443") << "https://cloud.example.org:443/" << "cloud.example.org";
        QTest::newRow("port 80") << "http://cloud.example.org:80/" << "cloud.example.org";
        QTest::newRow("other port") << "https://cloud.example.org:8443/sub" << "cloud.example.org:8443";
    }
    void accountButtonText()
    {
        QFETCH(QString, url);
        QFETCH(QString, host);
        const AccountPtr account = webflowAccount(QUrl(url), QStringLiteral("carol"));
        // The function is static, so no window is needed: it is called directly for an account
        // made from the row's URL.
        QCOMPARE(SettingsDialog::shortDisplayNameForSettings(account.data(), 0), account->prettyName() + QLatin1Char('\n') + host);
    }
};

// Classes with Q_OBJECT are defined in this source file, so the generated .moc file has to be
// included after them.
HALVIK_TEST_MAIN(TestSettingsWindow)
#include "test_settings_window.moc"
