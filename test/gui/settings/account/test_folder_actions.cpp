// What the account page does with a sync folder, driven through its menus,
// keys and dialogs over loopback: the menu of each folder state, pausing a
// running sync, removing a folder connection without touching its files,
// F6 and Ctrl+F6, the ignore list and the new-folder dialog.
#include "accountpagefixture.h"

#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/foldercreationdialog.h"
#include "gui/settings/account/folderstatusview.h"
#include "gui/settings/ignorelisttablewidget.h"
#include "testutils/testmain.h"

#include <QtGui/QContextMenuEvent>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTableWidget>

using namespace FRW;
using namespace GuiTest;

namespace {
// Separators are left out and the rest keeps the menu's order, so comparing the result with a list
// checks the order of the entries as well as their presence.
QStringList entries(const QMenu *menu)
{
    QStringList texts;
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator())
            texts << action->text();
    }
    return texts;
}

// The text must match exactly, and callers trigger the result directly, so an entry renamed in the
// menu has to be renamed in these tests too. If two entries share a text, the first one wins.
QAction *entry(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (action->text() == text)
            return action;
    }
    return nullptr;
}

}

// Qt Test runs init() and cleanup() around every data row, so a row starts with its own server,
// account and folder. The tests open the page themselves, because some must first pause the
// folder, hold a run or put files in place.
class TestFolderActions : public QObject
{
    Q_OBJECT

    std::unique_ptr<AccountPageTest::LoopbackFolder> _f;
    // Built from the account state that _f owns, so it has to go before _f. Members are destroyed
    // in reverse order, which makes this declaration order match the one in cleanup().
    std::unique_ptr<AccountSettings> _page;

    void openPage()
    {
        _page = AccountPageTest::shownPage(_f->state.data());
        QVERIFY(_page);
    }

    QMenu *folderMenu() { return AccountPageTest::openFolderMenu(*_page); }

    // Leaves the folder in the middle of a sync: one file of 1000 bytes waits on the server and
    // its download gets no answer. The run stays in that state until it is ended or the held
    // replies are released.
    void holdDownloads()
    {
        _f->put(QStringLiteral("Docs/a.bin"), QByteArray(1000, 'a'));
        // The hold must stand before the folder is scheduled, or the small download could finish
        // before the test looks at the running state.
        _f->hold("GET", QStringLiteral("/remote.php/dav/files/alice/Docs/*"));
        _f->folderMan.scheduleFolder(_f->folder);
        // A held reply proves that the run has got as far as downloading. Waiting just for the
        // start of the run would not show that something is keeping it open.
        QTRY_VERIFY_WITH_TIMEOUT(_f->server.server.heldReplyCount() > 0, 30000);
    }

private slots:
    // Nothing is synced here. Tests that need files on disk or in the journal call sync()
    // themselves.
    void init()
    {
        _f = std::make_unique<AccountPageTest::LoopbackFolder>();
        _f->mkdir(QStringLiteral("Docs"));
        _f->connect();
    }
    // The faults are cleared before the held replies are released, so that a request arriving in
    // between is not held anew. The page goes before the fixture whose account state it was built
    // from.
    void cleanup()
    {
        _f->server.server.clearFaults();
        _f->server.server.releaseAllHeld();
        _page.reset();
        _f.reset();
    }

    // The rows differ from idle in few places: a paused folder offers Resume in place of both
    // Force and Pause, an expanded one loses the choice of what to sync, and a running one has
    // Restart where Force was.
    void folderMenuByState_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QStringList>("expected");
        const QString open = QStringLiteral("Open folder"), ignored = QStringLiteral("Edit Ignored Files"), create = QStringLiteral("Create new folder"),
                      choose = QStringLiteral("Choose what to sync"), remove = QStringLiteral("Remove folder sync connection");
        QTest::newRow("idle") << "idle" << QStringList{open, ignored, create, choose, QStringLiteral("Force sync now"), QStringLiteral("Pause sync"), remove};
        QTest::newRow("paused") << "paused" << QStringList{open, ignored, create, choose, QStringLiteral("Resume sync"), remove};
        QTest::newRow("expanded") << "expanded" << QStringList{open, ignored, create, QStringLiteral("Force sync now"), QStringLiteral("Pause sync"), remove};
        QTest::newRow("running") << "running" << QStringList{open, ignored, create, choose, QStringLiteral("Restart sync"), QStringLiteral("Pause sync"), remove};
    }
    // The folder is put into its state before the page opens, so the page has to read that state
    // from the folder and cannot rely on having seen the change.
    void folderMenuByState()
    {
        QFETCH(QString, state);
        QFETCH(QStringList, expected);
        if (state == QLatin1String("paused"))
            _f->folder->setSyncPaused(true);
        if (state == QLatin1String("running"))
            holdDownloads();
        openPage();
        // A page with one folder opens it expanded; the other states want it closed.
        _page->folderList()->setExpanded(_page->model()->index(0, 0), state == QLatin1String("expanded"));
        QMenu *menu = folderMenu();
        QVERIFY(menu);
        QCOMPARE(entries(menu), expected);
        menu->close();
    }

    void pausingARunningSyncAsks_data()
    {
        QTest::addColumn<bool>("terminate");
        QTest::newRow("Yes ends the run and pauses") << true;
        QTest::newRow("No leaves it running") << false;
    }
    // Choosing Pause during a run must open the question without blocking: trigger() has to return
    // before the lines below can find the box and click it.
    void pausingARunningSyncAsks()
    {
        QFETCH(bool, terminate);
        holdDownloads();
        openPage();
        // Created once the run is already held, so it counts just the end of that run.
        QSignalSpy finished(_f->folder, &Folder::syncFinished);
        QMenu *menu = folderMenu();
        QVERIFY(menu);
        entry(menu, QStringLiteral("Pause sync"))->trigger();
        QMessageBox *box = nullptr;
        // The assignment sits inside the polled condition, so each try looks the box up again and
        // the pointer is set once the wait succeeds.
        QTRY_VERIFY((box = _page->findChild<QMessageBox *>(QStringLiteral("syncRunningBox"))) && box->isVisible());
        QCOMPARE(box->windowTitle(), QStringLiteral("Sync Running"));
        QTest::mouseClick(box->button(terminate ? QMessageBox::Yes : QMessageBox::No), Qt::LeftButton);
        if (terminate) {
            // The download is still held by the server at this point, so the run can finish here
            // only by being ended, not by completing its work.
            QTRY_COMPARE(finished.size(), 1);
            QVERIFY(_f->folder->syncPaused());
            // Resuming a paused folder asks nothing.
            menu = folderMenu();
            entry(menu, QStringLiteral("Resume sync"))->trigger();
            QVERIFY(!_f->folder->syncPaused());
            // findChild() also returns hidden children. The check therefore needs the box answered
            // earlier to be deleted, not merely closed, besides no new one being opened.
            QVERIFY(!_page->findChild<QMessageBox *>(QStringLiteral("syncRunningBox")));
        } else {
            // Checked straight after the click and without waiting; the held download keeps the
            // run from ending by itself in the meantime.
            QVERIFY(_f->folder->isSyncRunning());
            QVERIFY(!_f->folder->syncPaused());
            QCOMPARE(finished.size(), 0);
        }
    }

    // The file is synced down first, so that there is a local copy which removing the connection
    // could wrongly take along.
    void removingAFolderKeepsItsFiles()
    {
        _f->put(QStringLiteral("Docs/plan.txt"), "plan");
        QVERIFY(_f->sync());
        const QString kept = _f->local + QStringLiteral("Docs/plan.txt");
        QVERIFY(QFileInfo::exists(kept));
        openPage();
        QMenu *menu = folderMenu();
        entry(menu, QStringLiteral("Remove folder sync connection"))->trigger();
        QMessageBox *box = nullptr;
        QTRY_VERIFY((box = _page->findChild<QMessageBox *>(QStringLiteral("removeFolderBox"))) && box->isVisible());
        QVERIFY(box->text().contains(QStringLiteral("This will <b>not</b> delete any files.")));
        // The button is looked up by its object name, so the test does not depend on its caption
        // or its place in the box.
        QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("removeFolderButton")), Qt::LeftButton);
        QTRY_VERIFY(_f->folderMan.map().isEmpty());
        // The manager no longer lists the folder, so the fixture's plain pointer must not be used
        // again, neither below nor when the fixture is torn down.
        _f->folder = nullptr;
        QVERIFY(QFileInfo::exists(kept));
        QTRY_COMPARE(_page->model()->rowCount(), 1); // only the add-folder row is left
    }

    // Needs a finished sync first, then plants a failure record for a file that is really in the
    // folder. Both keys are sent to the folder list and act on its current row.
    void functionKeysScheduleTheCurrentFolder()
    {
        _f->put(QStringLiteral("Docs/broken.txt"), "b");
        QVERIFY(_f->sync());
        SyncJournalErrorBlacklistRecord failed;
        failed._file = QStringLiteral("Docs/broken.txt");
        failed._errorString = QStringLiteral("failed before");
        failed._retryCount = 3;
        // Dated now and lasting 3600 seconds, the record cannot run out during the test, so its
        // absence later means that the key removed it.
        failed._lastTryTime = QDateTime::currentSecsSinceEpoch();
        failed._ignoreDuration = 3600;
        QVERIFY(_f->folder->journalDb()->setErrorBlacklistEntry(failed));
        openPage();
        _page->folderList()->setCurrentIndex(_page->model()->index(0, 0));
        _page->activateWindow();
        // Key shortcuts are matched against the active window, so the keys are sent only once the
        // page has become active.
        QVERIFY(QTest::qWaitForWindowActive(_page.get()));

        // Ctrl+F6 forgets the failures at once and has the run list the server again.
        QSignalSpy started(_f->folder, &Folder::syncStarted);
        // The sync above may already have listed Docs, so the later check compares with this count
        // and not with zero.
        const int before = _f->propfinds(QStringLiteral("/files/alice/Docs"));
        QTest::keyClick(_page->folderList(), Qt::Key_F6, Qt::ControlModifier);
        QVERIFY(!_f->folder->journalDb()->errorBlacklistEntry(failed._file).isValid());
        QTRY_VERIFY_WITH_TIMEOUT(started.size() >= 1, 30000);
        // The run must be over before plain F6 is pressed, so that the second key has to start a
        // run of its own.
        QTRY_VERIFY_WITH_TIMEOUT(!_f->folder->isSyncRunning(), 30000);
        QTRY_VERIFY_WITH_TIMEOUT(_f->propfinds(QStringLiteral("/files/alice/Docs")) > before, 30000);

        QTest::keyClick(_page->folderList(), Qt::Key_F6);
        QTRY_VERIFY_WITH_TIMEOUT(started.size() >= 2, 30000);
        QTRY_VERIFY_WITH_TIMEOUT(!_f->folder->isSyncRunning(), 30000);
    }

    // Goes the whole way from the menu to the file on disk: the pattern added in the table must
    // end up in the exclude file at the root of the local folder.
    void ignoreListIsEditedInTheFolder()
    {
        openPage();
        QMenu *menu = folderMenu();
        entry(menu, QStringLiteral("Edit Ignored Files"))->trigger();
        QDialog *dialog = qobject_cast<QDialog *>(AccountPageTest::shownWindow(QStringLiteral("ignoredFilesDialog")));
        QVERIFY(dialog);
        auto *table = dialog->findChild<IgnoreListTableWidget *>();
        table->addPattern(QStringLiteral("*.tmp"), true, false);
        QTest::mouseClick(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        // Opened right after the click with no wait, so accepting the dialog has to write the file
        // before the click returns. Closing the window may take longer, hence the polling below.
        QFile file(_f->local + QStringLiteral(".sync-exclude.lst"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().contains("*.tmp"));
        QTRY_VERIFY(!qobject_cast<QDialog *>(AccountPageTest::shownWindow(QStringLiteral("ignoredFilesDialog"))));
    }

    // The first proposal carries no number and counts as one, so numbering starts at 2: with "New
    // folder" and "New folder (2)" taken, the next is "New folder (3)".
    void newFolderDialogProposesAFreeName_data()
    {
        QTest::addColumn<QStringList>("existing");
        QTest::addColumn<QString>("proposal");
        QTest::newRow("none") << QStringList{} << "New folder";
        QTest::newRow("one") << QStringList{QStringLiteral("New folder")} << "New folder (2)";
        QTest::newRow("two") << QStringList{QStringLiteral("New folder"), QStringLiteral("New folder (2)")} << "New folder (3)";
    }
    void newFolderDialogProposesAFreeName()
    {
        QFETCH(QStringList, existing);
        QFETCH(QString, proposal);
        // The folders are made on disk only and before the dialog opens, without a sync, so the
        // proposal must come from looking at the local directory.
        for (const QString &name : existing)
            QVERIFY(QDir(_f->local).mkdir(name));
        openPage();
        // The current row decides where the new folder goes; row 0 is the sync folder itself, so
        // the result is expected directly below its local path.
        _page->folderList()->setCurrentIndex(_page->model()->index(0, 0));
        _page->slotOpenMakeFolderDialog();
        auto *dialog = _page->findChild<FolderCreationDialog *>();
        QVERIFY(dialog);
        QTRY_VERIFY(dialog->isVisible());
        auto *edit = dialog->findChild<QLineEdit *>(QStringLiteral("newFolderNameEdit"));
        QCOMPARE(edit->text(), proposal);
        // The whole proposal is selected, so that typing replaces it without deleting it first.
        QCOMPARE(edit->selectedText(), proposal);
        QTest::keyClick(dialog->findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::Key_Space);
        QTRY_VERIFY(QFileInfo(_f->local + proposal).isDir());
    }

    // An empty name is reported as taken because it adds nothing to the destination path, and the
    // destination exists. Names with a separator or dots get the other message whether or not
    // their target exists.
    void newFolderDialogRefusesTakenAndForeignNames_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("label");
        QTest::newRow("taken") << "Docs" << "Folder already exists";
        QTest::newRow("empty, the destination itself") << "" << "Folder already exists";
        QTest::newRow("climbing out") << "../outside" << "Not a valid folder name (no \"/\", \"\\\", \".\" or \"..\")";
        QTest::newRow("two levels") << "a/b" << "Not a valid folder name (no \"/\", \"\\\", \".\" or \"..\")";
        QTest::newRow("dot dot") << ".." << "Not a valid folder name (no \"/\", \"\\\", \".\" or \"..\")";
    }
    void newFolderDialogRefusesTakenAndForeignNames()
    {
        QFETCH(QString, typed);
        QFETCH(QString, label);
        QTemporaryDir parent;
        // The destination lies one level below the temporary directory, so "../outside" would land
        // in that directory, where the test can look for it and where it is removed afterwards.
        const QString destination = parent.path() + QStringLiteral("/inner");
        QVERIFY(QDir().mkpath(destination));
        FolderCreationDialog dialog(destination);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("newFolderNameEdit"));
        auto *error = dialog.findChild<QLabel *>(QStringLiteral("labelErrorMessage"));
        // Created after the dialog is shown, so the name has to be checked against the disk as it
        // is typed, not against a list read on opening.
        if (typed == QLatin1String("Docs"))
            QVERIFY(QDir(destination).mkdir(typed));
        edit->selectAll();
        // Clears the proposed name. An empty field shows no error yet; that comes with the click
        // on Ok.
        QTest::keyClick(edit, Qt::Key_Backspace);
        QVERIFY(error->isHidden());
        QTest::keyClicks(edit, typed);
        // For the empty row keyClicks() sends nothing and the label stays hidden. The other names
        // must be refused while being typed, before Ok.
        QCOMPARE(error->isVisible(), !typed.isEmpty());
        QTest::mouseClick(dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok), Qt::LeftButton);
        // A refused name keeps the dialog open, so that it can be corrected.
        QVERIFY(dialog.isVisible());
        QVERIFY(error->isVisible());
        QCOMPARE(error->text(), label);
        QVERIFY(!QFileInfo::exists(parent.path() + QStringLiteral("/outside")));
        // Nothing may be left behind, not even the first level of "a/b". Docs is listed in its own
        // row because the test made it.
        QCOMPARE(QDir(destination).entryList(QDir::Dirs | QDir::NoDotAndDotDot), typed == QLatin1String("Docs") ? QStringList{typed} : QStringList{});
        // A free name hides the label again.
        edit->selectAll();
        QTest::keyClicks(edit, QStringLiteral("Fresh"));
        QVERIFY(error->isHidden());
    }
};

HALVIK_TEST_MAIN(TestFolderActions)
#include "test_folder_actions.moc"
