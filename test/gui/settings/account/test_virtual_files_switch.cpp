// Virtual files switched on and off from the account page with the suffix
// plug-in over loopback: a running sync ends first, the exclusion list and the
// pin states afterwards; and what the menu offers with Cloud Files.
#include "accountpagefixture.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include "gui/folderwizard/folderwizard.h"
#include "gui/folderwizard/folderwizardremotepath.h"
#include "gui/folderwizard/folderwizardselectivesync.h"
#include "gui/conflicts/selectivesyncdialog.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusview.h"
#include "platform/fileapi.h"

#include <QtCore/QSettings>
#include <QtGui/QContextMenuEvent>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QTreeWidget>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>

using namespace FRW;
using namespace GuiTest;

// Switches a folder between real and virtual files through the account page, its menus and the
// folder wizard, and checks the result in the journal, the pin states and on the disk. init()
// loads the suffix plug-in and prepares the server's content but does not connect; each test
// connects in the mode it needs and then opens the page if it uses one. The Cloud Files cases swap
// the plug-in before connecting. Menus and boxes are driven by helpers that look for visible
// windows, and cleanup() takes page, folder and plug-ins down in that order.
class TestVirtualFilesSwitch : public QObject
{
    Q_OBJECT

    std::unique_ptr<TestUtils::PluginFolder> _plugins;
    // Declared between the plug-ins and the page, so that even without cleanup() the members are
    // destroyed in the order page, folder, plug-ins.
    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;
    std::unique_ptr<AccountSettings> _page;

    // Needs a connected folder, since row 0 of the model is that folder's row. The row is made
    // current because slots such as slotDisableVfsCurrentFolder() take no argument.
    void openPage()
    {
        _page = AccountPageTest::shownPage(_f->state.data());
        QVERIFY(_page);
        _page->folderList()->setExpanded(_page->model()->index(0, 0), false);
        _page->folderList()->setCurrentIndex(_page->model()->index(0, 0));
    }

    QMenu *folderMenu() { return AccountPageTest::openFolderMenu(*_page); }

    // Returns null while no visible window has the name, so it can be polled until the box
    // appears. A visible window of that name that is not a message box also gives null.
    static QMessageBox *visibleBox(const QString &name)
    {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            if (w->isVisible() && w->objectName() == name)
                return qobject_cast<QMessageBox *>(w);
        }
        return nullptr;
    }

    // Matches the beginning only, because entries may end in "(experimental)" or an ellipsis;
    // tests that care compare the full text afterwards. The first match wins, and the result is
    // null if there is none.
    static QAction *entryStartingWith(const QMenu *menu, const QString &text)
    {
        for (QAction *action : menu->actions()) {
            if (action->text().startsWith(text))
                return action;
        }
        return nullptr;
    }

    QString heading() const { return _page->findChild<QLabel *>(QStringLiteral("syncFoldersPanelTitle"))->text(); }

    // The entry of the folder menu's "Availability" sub-menu, triggered when enabled.
    QAction *chooseFolderAvailability(const QString &entry)
    {
        QMenu *menu = folderMenu();
        // Each step allows for null, so an absent menu, sub-menu or entry comes back as a null
        // action for the caller to check.
        QAction *availability = menu ? entryStartingWith(menu, QStringLiteral("Availability")) : nullptr;
        QAction *action = availability && availability->menu() ? entryStartingWith(availability->menu(), entry) : nullptr;
        if (menu)
            menu->close();
        if (action)
            action->trigger();
        // The action is returned so that the caller can see whether it was enabled. It is
        // triggered without such a test here, and the caller checks that a greyed entry left the
        // pin state alone.
        return action;
    }

    // Picks the entry of the "Availability" sub-menu of the sub-folder's row menu.
    void chooseSubFolderAvailability(const QString &name, const QString &entry)
    {
        FolderStatusModel *model = _page->model();
        const QModelIndex root = model->index(0, 0);
        // Opening the row makes the view ask for the sub-folders, which come from the server, so
        // the search below is repeated for up to 20 seconds.
        _page->folderList()->setExpanded(root, true);
        QModelIndex row;
        // The search runs anew on every try, as rows may arrive or move in between, and the
        // assignment inside the condition keeps the index that was found. Rows without info are
        // passed over.
        QTRY_VERIFY_WITH_TIMEOUT((row = [&] {
            for (int i = 0; i < model->rowCount(root); ++i) {
                if (model->infoForIndex(model->index(i, 0, root)) && model->infoForIndex(model->index(i, 0, root))->_name == name)
                    return model->index(i, 0, root);
            }
            return QModelIndex();
        }()).isValid(), 20000);
        bool chosen = false;
        // The sub-folder menu runs its own loop: answer it once it shows.
        auto *timer = new QTimer(this);
        timer->setInterval(20);
        connect(timer, &QTimer::timeout, this, [timer, entry, &chosen] {
            auto *menu = qobject_cast<QMenu *>(AccountPageTest::shownWindow(QStringLiteral("subFolderContextMenu")));
            // The menu is not up yet, so the timer keeps running and looks again after 20
            // milliseconds.
            if (!menu)
                return;
            // A timer must not be deleted inside its own timeout handler, so the deletion is put
            // off.
            timer->deleteLater();
            QAction *availability = entryStartingWith(menu, QStringLiteral("Availability"));
            QAction *action = availability && availability->menu() ? entryStartingWith(availability->menu(), entry) : nullptr;
            // Closing the menu ends its loop, which lets the sendEvent() call further down return.
            menu->close();
            if (action) {
                action->trigger();
                // Set only when the entry was found. If it is absent, the wait at the end of the
                // function fails and no wrong entry is chosen.
                chosen = true;
            }
        });
        // Has to run before the event is sent: sendEvent() does not return while the menu is open,
        // so nothing after it could answer the menu.
        timer->start();
        QWidget *viewport = _page->folderList()->viewport();
        // The row's rectangle is in viewport coordinates, so the event goes to the viewport, and
        // the global position is worked out from the same widget.
        const QPoint at = _page->folderList()->visualRect(row).center();
        QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
        QApplication::sendEvent(viewport, &event);
        QTRY_VERIFY(chosen);
    }

private slots:
    void init()
    {
        _plugins = std::make_unique<TestUtils::PluginFolder>(QStringList{pluginFileName("vfs", "suffix") + QStringLiteral(".so")});
        QVERIFY(_plugins->isValid());
        // Makes sure that the plug-in is really found; otherwise the tests would run in another
        // mode and fail in places that are hard to read.
        QCOMPARE(bestAvailableVfsMode(), Vfs::WithSuffix);
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        // Put on the server before any test connects, so that the first run already finds the
        // file.
        _f->mkdir(QStringLiteral("Docs"));
        _f->put(QStringLiteral("Docs/a.txt"), "a");
    }
    void cleanup()
    {
        // Replies still held back by a failed test are let go first, so no request is left waiting
        // while the folder is taken down.
        _f->server.server.clearFaults();
        _f->server.server.releaseAllHeld();
        // The page shows the folder's state and the folder works through a plug-in, so each goes
        // before what it uses.
        _page.reset();
        _f.reset();
        _plugins.reset();
    }

    void switchingOffWaitsForTheRunningSync()
    {
        _f->connect(Vfs::WithSuffix);
        QVERIFY(_f->sync());
        // An entry is put on the list on purpose: the list being empty later then shows that the
        // switch cleared it.
        QVERIFY(_f->folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, {QStringLiteral("Old/")}));
        openPage();
        QCOMPARE(heading(), QStringLiteral("Folder sync connections")); // the heading is the same in both modes
        QMenu *menu = folderMenu();
        QVERIFY(menu);
        // With virtual files on, the menu offers availability in place of the choice of folders to
        // sync.
        QVERIFY(!entryStartingWith(menu, QStringLiteral("Choose what to sync")));
        QVERIFY(entryStartingWith(menu, QStringLiteral("Availability")));
        QAction *disable = entryStartingWith(menu, QStringLiteral("Disable virtual file support"));
        QVERIFY(disable);
        QCOMPARE(disable->text(), QStringLiteral("Disable virtual file support …"));
        // Wherever a plug-in is there, the product keeps virtual files on: the entry is greyed.
        QVERIFY(!disable->isEnabled());
        menu->close();

        // The reply for Docs is held back, and the new file in it gives the next run a reason to
        // list that directory, so the run stops in the middle.
        _f->hold("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/Docs"));
        _f->put(QStringLiteral("Docs/b.txt"), "b");
        // Only scheduled: _f->sync() reports a result and so would have to wait for the end of a
        // run that cannot end yet.
        _f->folderMan.scheduleFolder(_f->folder);
        // A held reply is the proof that the run is under way and stuck, which the steps after it
        // rely on.
        QTRY_VERIFY_WITH_TIMEOUT(_f->server.server.heldReplyCount() > 0, 30000);
        QVERIFY(_f->folder->isSyncRunning());
        QSignalSpy finished(_f->folder, &Folder::syncFinished);

        // Called directly, because the menu entry is greyed and could not be used for this.
        _page->slotDisableVfsCurrentFolder();
        QMessageBox *box = nullptr;
        QTRY_VERIFY((box = visibleBox(QStringLiteral("disableVfsBox"))));
        QCOMPARE(box->windowTitle(), QStringLiteral("Disable virtual file support?"));
        QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("disableSupportButton")), Qt::LeftButton);
        // The run may already have ended by the time the click returns, and then nothing is
        // pending any more. The waiting state is checked only while no end was reported.
        if (finished.isEmpty()) {
            QVERIFY(_f->folder->isVfsSwitchPending());
            QCOMPARE(_f->folder->vfs().mode(), Vfs::WithSuffix);
        }

        // The run is ended; the switch comes with its end, not before.
        QTRY_COMPARE_WITH_TIMEOUT(finished.size(), 1, 30000);
        QTRY_COMPARE(_f->folder->vfs().mode(), Vfs::Off);
        QCOMPARE(heading(), QStringLiteral("Folder sync connections"));
        QVERIFY(!_f->folder->isVfsSwitchPending());
        QCOMPARE(_f->list(SyncJournalDb::SelectiveSyncBlackList), QStringList());
        // With virtual files off the root is pinned as always local, in line with the files being
        // downloaded for real afterwards.
        QCOMPARE(*_f->folder->vfs().pinState(QString()), PinState::AlwaysLocal);
        // The held request belonged to the ended run; faults and held replies go now so that the
        // next run can finish.
        _f->server.server.clearFaults();
        _f->server.server.releaseAllHeld();
        // The next run downloads the files for real.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(_f->local + QStringLiteral("Docs/b.txt")).size() == 1, 30000);
    }

    void switchingOnTurnsExcludedFoldersOnlineOnly()
    {
        // Written before the page is opened, so that the menu finds the option set when it is
        // built.
        QSettings(ConfigFile().configFile(), QSettings::IniFormat).setValue("showExperimentalOptions", true);
        _f->mkdir(QStringLiteral("Old"));
        _f->mkdir(QStringLiteral("Gone"));
        _f->connect(Vfs::Off);
        QVERIFY(_f->sync());
        const QStringList excluded{QStringLiteral("Gone/"), QStringLiteral("Old/")};
        QVERIFY(_f->folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, excluded));
        // "Old" is still on the disk (kept by the user), "Gone" is not.
        QVERIFY(QDir(_f->local).mkpath(QStringLiteral("Old")));
        // The two excluded folders now differ only in being on the disk, and the pin states at the
        // end tell them apart: "Old" has to become online only, "Gone" must not.
        QVERIFY(QDir(_f->local + QStringLiteral("Gone")).removeRecursively());
        openPage();
        QCOMPARE(heading(), QStringLiteral("Folder sync connections"));
        QMenu *menu = folderMenu();
        QAction *enable = entryStartingWith(menu, QStringLiteral("Enable virtual file support"));
        QVERIFY(enable);
        QCOMPARE(enable->text(), QStringLiteral("Enable virtual file support (experimental) …"));
        QVERIFY(enable->isEnabled());
        enable->trigger();
        QMessageBox *box = nullptr;
        QTRY_VERIFY((box = _page->findChild<QMessageBox *>()) && box->isVisible());
        QCOMPARE(box->windowTitle(), QStringLiteral("Enable experimental feature?"));
        QPushButton *yes = nullptr;
        // The button is looked up by its text among the box's buttons.
        for (QAbstractButton *b : box->buttons()) {
            if (b->text() == QLatin1String("Enable experimental placeholder mode"))
                yes = qobject_cast<QPushButton *>(b);
        }
        QTest::mouseClick(yes, Qt::LeftButton);

        QTRY_VERIFY(_f->folder->virtualFilesEnabled());
        QCOMPARE(heading(), QStringLiteral("Folder sync connections")); // the heading is the same in both modes
        QCOMPARE(_f->list(SyncJournalDb::SelectiveSyncBlackList), QStringList());
        // The root gets no pin of its own, so only the folder that was excluded before is held
        // online only.
        QCOMPARE(*_f->folder->vfs().pinState(QString()), PinState::Unspecified);
        QCOMPARE(*_f->folder->vfs().pinState(QStringLiteral("Old")), PinState::OnlineOnly);
        QVERIFY(*_f->folder->vfs().pinState(QStringLiteral("Gone")) != PinState::OnlineOnly);
        // isHidden() asks whether the widget itself was hidden, so the check does not depend on
        // its parents being visible.
        QVERIFY(_page->findChild<QWidget *>(QStringLiteral("selectiveSyncStatus"))->isHidden());
    }

    // The folder's and a sub-folder's availability: pin states in the journal,
    // and the next run brings the files down or turns them back into placeholders.
    void availabilityFromTheMenus()
    {
        _f->connect(Vfs::WithSuffix);
        QVERIFY(_f->sync());
        const QString suffix = _f->folder->vfs().fileSuffix();
        const QString plain = _f->local + QStringLiteral("Docs/a.txt");
        // Both halves are needed: the placeholder with the suffix has to be there and the real
        // file has to be gone, so a state halfway through does not count.
        const auto dehydrated = [&] { return QFileInfo::exists(plain + suffix) && !QFileInfo::exists(plain); };
        // The content "a" is one byte long, and QFileInfo gives size 0 for a file that does not
        // exist, so a size of 1 proves both existence and content.
        const auto hydrated = [&] { return QFileInfo(plain).size() == 1 && !QFileInfo::exists(plain + suffix); };
        openPage();

        QAction *freeUp = chooseFolderAvailability(QStringLiteral("Free up local space"));
        QVERIFY(freeUp && freeUp->isEnabled());
        // The pin state changes at once, while the files follow only with the next run, hence the
        // long wait after it.
        QCOMPARE(*_f->folder->vfs().pinState(QString()), PinState::OnlineOnly);
        QTRY_VERIFY_WITH_TIMEOUT(dehydrated(), 30000);
        // The product keeps its folders virtual: the whole folder cannot be made local.
        QTRY_VERIFY_WITH_TIMEOUT(!_f->folder->isSyncRunning(), 30000);
        QAction *local = chooseFolderAvailability(QStringLiteral("Make always available locally"));
        QVERIFY(local && !local->isEnabled());
        // The greyed entry was triggered too, so this shows that it changed nothing.
        QCOMPARE(*_f->folder->vfs().pinState(QString()), PinState::OnlineOnly);

        // A sub-folder can: its files come down while the folder stays online only.
        chooseSubFolderAvailability(QStringLiteral("Docs"), QStringLiteral("Make always available locally"));
        QCOMPARE(*_f->folder->vfs().pinState(QStringLiteral("Docs")), PinState::AlwaysLocal);
        // The pin on Docs overrides the root's for that sub-folder alone; the root must keep its
        // own.
        QCOMPARE(*_f->folder->vfs().pinState(QString()), PinState::OnlineOnly);
        QTRY_VERIFY_WITH_TIMEOUT(hydrated(), 30000);

        // The next change starts from an idle folder, so the run that follows it is a new one.
        QTRY_VERIFY_WITH_TIMEOUT(!_f->folder->isSyncRunning(), 30000);
        chooseSubFolderAvailability(QStringLiteral("Docs"), QStringLiteral("Free up local space"));
        QCOMPARE(*_f->folder->vfs().pinState(QStringLiteral("Docs")), PinState::OnlineOnly);
        QTRY_VERIFY_WITH_TIMEOUT(dehydrated(), 30000);
    }

    // With Cloud Files the entry has no "(experimental)" and asks nothing.
    void cloudFilesEntryIsNotExperimental()
    {
        // The suffix plug-in from init() is released first, so that the two plug-in folders never
        // exist side by side.
        _plugins.reset();
        qputenv("HALVIK_CLOUD_FILES_SERVE_READS", "1");
        _plugins = std::make_unique<TestUtils::PluginFolder>(QStringList{pluginFileName("vfs", "cfapi") + QStringLiteral(".so")});
        QCOMPARE(bestAvailableVfsMode(), Vfs::WindowsCfApi);
        _f->connect(Vfs::Off);
        const std::string volume = QFile::encodeName(QFileInfo(_f->local).canonicalFilePath()).toStdString();
        platform::setFileSystemNameOverride(volume, u"NTFS");
        openPage();
        QMenu *menu = folderMenu();
        QAction *enable = entryStartingWith(menu, QStringLiteral("Enable virtual file support"));
        platform::setFileSystemNameOverride(volume, std::u16string());
        // The variable is process-wide and goes before the entry is checked, since a failed check
        // returns from the test at once.
        qunsetenv("HALVIK_CLOUD_FILES_SERVE_READS");
        QVERIFY(enable);
        // The text has two spaces before the ellipsis, where "(experimental)" stands for the
        // suffix plug-in, and the comparison is exact.
        QCOMPARE(enable->text(), QStringLiteral("Enable virtual file support  …"));
        menu->close();
    }

    // The wizard's last page: the suffix plug-in is offered but never used from here;
    // Cloud Files is enforced, and finishing asks for virtual files without a block list.
    void wizardLastPageByPlugin_data()
    {
        // The useVirtualFiles column is what the finished wizard must report, not whether the box
        // is ticked: the box is ticked in both rows.
        QTest::addColumn<bool>("cloudFiles");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("useVirtualFiles");
        QTest::newRow("suffix") << false << "Use virtual files instead of downloading content immediately (experimental)" << false;
        // The expected text ends in a space, which the exact comparison needs.
        QTest::newRow("cloud files") << true << "Use virtual files instead of downloading content immediately " << true;
    }
    void wizardLastPageByPlugin()
    {
        QFETCH(bool, cloudFiles);
        QFETCH(QString, text);
        QFETCH(bool, useVirtualFiles);
        QSettings(ConfigFile().configFile(), QSettings::IniFormat).setValue("showExperimentalOptions", true);
        if (cloudFiles) {
            _plugins.reset();
            qputenv("HALVIK_CLOUD_FILES_SERVE_READS", "1");
            _plugins = std::make_unique<TestUtils::PluginFolder>(QStringList{pluginFileName("vfs", "cfapi") + QStringLiteral(".so")});
        }
        _f->connect(Vfs::Off);
        QTemporaryDir home;
        const QString chosen = home.path() + QStringLiteral("/Docs");
        // The directory has to exist before its canonical path is asked for, because QFileInfo
        // returns an empty one for a path that does not exist.
        QVERIFY(QDir().mkpath(chosen));
        const std::string volume = QFile::encodeName(QFileInfo(chosen).canonicalFilePath()).toStdString();
        platform::setFileSystemNameOverride(volume, u"NTFS");
        // Answers in place of the directory dialog and is set before the wizard exists, because
        // the local page is expected to fill in the path without a click. The path is captured by
        // value.
        FolderWizardLocalPath::setDirectoryChooser([chosen](QWidget *, const QString &, const QString &) { return chosen; });
        FolderWizard wizard(_f->state->account());
        wizard.show();
        QTRY_COMPARE(wizard.localPage()->localFolderLineEdit()->text(), chosen);
        QTest::mouseClick(wizard.button(QWizard::NextButton), Qt::LeftButton);
        QTreeWidget *tree = wizard.remotePage()->folderTree();
        // The tree is filled from the server. Its root has one child, Docs, the only directory
        // that init() made there.
        QTRY_VERIFY(tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() == 1);
        tree->setCurrentItem(tree->topLevelItem(0)->child(0));
        QTest::mouseClick(wizard.button(QWizard::NextButton), Qt::LeftButton);
        QCheckBox *box = wizard.selectiveSyncPage()->virtualFilesBox();
        QVERIFY(box);
        QCOMPARE(box->text(), text);
        // Ticked and greyed in both rows, so the user can change neither the box nor the choice of
        // folders.
        QVERIFY(box->isChecked());
        QVERIFY(!box->isEnabled());
        QVERIFY(!wizard.selectiveSyncPage()->selectiveSyncWidget()->isEnabled());
        QTest::mouseClick(wizard.button(QWizard::FinishButton), Qt::LeftButton);
        platform::setFileSystemNameOverride(volume, std::u16string());
        qunsetenv("HALVIK_CLOUD_FILES_SERVE_READS");
        QCOMPARE(wizard.result(), int(QDialog::Accepted));
        // For the suffix row this is false although the box is ticked, so a change must not take
        // the tick as the wizard's answer.
        QCOMPARE(wizard.property("useVirtualFiles").toBool(), useVirtualFiles);
        // Exactly one of the two outcomes holds: either virtual files are asked for, or a block
        // list is handed over.
        QCOMPARE(wizard.property("selectiveSyncBlackList").isValid(), !useVirtualFiles);
        QCOMPARE(wizard.property("targetPath").toString(), QStringLiteral("/Docs"));
    }
};

HALVIK_TEST_MAIN(TestVirtualFilesSwitch)
#include "test_virtual_files_switch.moc"
