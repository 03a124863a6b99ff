/*
 * Pictures the settings page's folder actions on a development server: context menus, the box
 * about a running sync, the creation dialog, the folder wizard and the encryption set-up. Each
 * scene fills alice's tree, connects an account and syncs one folder before its own function opens
 * the page or dialog. Menus and dialogs that come up during an action are caught by a timer, which
 * looks for them by object name, takes the picture and closes them. The encryption scenes share
 * state across calls, since the keys made in one scene are still there in the next, so the order
 * of the scene names matters.
 */
#include "folderactionsscenes.h"
#include "sceneitems.h"

#include "devserver/e2ehandlers.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/folderwizard/folderwizard.h"
#include "gui/folderwizard/folderwizardremotepath.h"
#include "gui/conflicts/selectivesyncdialog.h"
#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/foldercreationdialog.h"
#include "gui/settings/account/folderstatusview.h"
#include "libsync/e2e/clientsideencryption.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtGui/QContextMenuEvent>
#include <QtGui/QPainter>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMenu>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include <functional>
#include <iostream>

using namespace FRW;

namespace {

// The condition is never true, so the wait uses up its whole time while timers and network answers
// are still handled.
void pause(int ms = 300)
{
    waitUntil([] { return false; }, ms);
}

bool write(const QPixmap &picture, const QString &file)
{
    const bool saved = picture.save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    return saved;
}

// Null means that no such window is visible yet; the timers below ask again at their next tick.
QWidget *shown(const QString &name)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == name)
            return w;
    }
    return nullptr;
}

// The page with a popup (menu or box) drawn where it shows over it.
QPixmap withPopup(QWidget *page, QWidget *popup)
{
    // A popup is a window of its own and missing from the page's picture, so it is grabbed
    // separately and painted on top.
    QPixmap picture = page->grab();
    QPainter painter(&picture);
    // Turns the popup's place on the screen into one on the page: with the page at (100, 100) and
    // the popup at (300, 250), it is drawn at (200, 150).
    const QPoint at = page->mapFromGlobal(popup->mapToGlobal(QPoint(0, 0)));
    if (!qobject_cast<QMenu *>(popup)) {
        // A dialog has no frame of its own in the picture: the window manager would draw it.
        const QRect frame(at - QPoint(6, 6), popup->size() + QSize(12, 12));
        // The frame reaches six pixels beyond the popup on each side, so a box of 200 by 100 gets
        // a ground of 212 by 112.
        painter.fillRect(frame, popup->palette().window());
        painter.setPen(popup->palette().color(QPalette::Mid));
        // With a pen one pixel wide, drawRect draws its right and bottom lines one pixel outside
        // the rectangle, hence the adjustment.
        painter.drawRect(frame.adjusted(0, 0, -1, -1));
    }
    painter.drawPixmap(at, popup->grab());
    return picture;
}

// Alice's tree on the server: a few folders, two files.
struct AliceTree
{
    explicit AliceTree(DevServer::Server &server)
    {
        DevServer::ServerModel *model = server.model();
        const QString alice = QStringLiteral("alice");
        // Four of these are at the top level: Documents, Empty project, Photos and Projects.
        // openPage and captureWizard wait for that number, so a change here has to be followed
        // there.
        for (const char *name : {"Documents", "Empty project", "Photos", "Photos/2024", "Photos/2025", "Projects"})
            model->mkdir(alice, QString::fromLatin1(name));
        model->putFile(alice, QStringLiteral("Documents/report.pdf"), QByteArray(180 * 1024, 'r'), 1000);
        model->putFile(alice, QStringLiteral("Photos/2025/harbour.jpg"), QByteArray(900 * 1024, 'p'), 1000);
    }
};

// Alice's account connected with one folder of the whole tree, synced (the
// tree is filled before the account connects).
struct SyncedAccount : AliceTree, AccountWithFolder
{
    // The bases are built in the order of the struct's declaration, not of this list, so AliceTree
    // has to stay the first one there for the tree to exist when the account connects.
    SyncedAccount(DevServer::Server &server, const QUrl &url)
        : AliceTree(server)
        , AccountWithFolder(url, QStringLiteral("Halvik Zizir"))
    {
        // Without a folder there is nothing to sync; captureFolderActionsScene checks for that
        // after construction.
        if (folder) {
            bool finished = false;
            // Connected before scheduling, so that even a very quick run is noticed.
            QObject::connect(folder, &Folder::syncFinished, [&finished] { finished = true; });
            folderMan.scheduleFolder(folder);
            waitUntil([&] { return finished; }, 30000);
        }
    }
    FRW::AccountState *state() const { return account.state.data(); }
};

std::unique_ptr<AccountSettings> openPage(SyncedAccount &account, bool expanded)
{
    auto page = std::make_unique<AccountSettings>(account.state());
    page->resize(760, 560);
    page->show();
    // The first row is the synced folder and its children are the sub-folders, which are listed
    // only some time after the page is shown. Four is the number of top-level folders in
    // AliceTree.
    waitUntil([&] { return page->model()->rowCount(page->model()->index(0, 0)) >= 4; });
    page->folderList()->setExpanded(page->model()->index(0, 0), expanded);
    pause();
    return page;
}

bool captureMenu(SyncedAccount &account, bool subFolder, const QString &file)
{
    auto page = openPage(account, subFolder);
    // Row 2 is the third sub-folder, which is Photos when the four are in name order. Its parent
    // must be expanded for the row to have a place on the screen, so openPage is given the same
    // flag.
    const QModelIndex index = subFolder ? page->model()->index(2, 0, page->model()->index(0, 0)) : page->model()->index(0, 0);
    QWidget *viewport = page->folderList()->viewport();
    const QPoint at = page->folderList()->visualRect(index).center() + QPoint(-120, 0);
    bool saved = false;
    // The timer runs before the menu is asked for, so it works even if the menu holds up sendEvent
    // until it closes. It is made on the heap and disposes of itself once the menu was found.
    auto *timer = new QTimer;
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        auto *menu = qobject_cast<QMenu *>(shown(subFolder ? QStringLiteral("subFolderContextMenu") : QStringLiteral("folderContextMenu")));
        if (!menu)
            return;
        // Stopped before the pause, which handles events and would otherwise let the timer fire
        // again for the same menu.
        timer->stop();
        timer->deleteLater();
        pause(150);
        saved = write(withPopup(page.get(), menu), file);
        menu->close();
    });
    timer->start();
    // The pointer is moved to where the event says it is, so that code asking for the cursor's
    // position gets the same place.
    QCursor::setPos(viewport->mapToGlobal(at));
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
    waitUntil([&] { return saved; }, 5000);
    return saved;
}

bool captureSyncRunning(SyncedAccount &account, DevServer::Server &server, const QString &file)
{
    // The server keeps back its answer to the listing of Photos, so the run stays in progress for
    // as long as the picture needs.
    DevServer::Fault hold;
    hold.method = "PROPFIND";
    hold.path = QStringLiteral("/remote.php/dav/files/alice/Photos");
    hold.holdBack = true;
    server.addFault(hold);
    server.model()->putFile(QStringLiteral("alice"), QStringLiteral("Photos/new.jpg"), "new", 2000);
    // The new file alone is on the server's side; marking the path makes the run list Photos again
    // and so meet the held answer.
    account.folder->journalDb()->schedulePathForRemoteDiscovery(QStringLiteral("Photos"));
    account.folderMan.scheduleFolder(account.folder);
    // A held answer proves that the run has reached Photos and is now waiting there.
    waitUntil([&] { return server.heldReplyCount() > 0; }, 20000);
    auto page = openPage(account, false);
    page->folderList()->setCurrentIndex(page->model()->index(0, 0));
    page->slotEnableCurrentFolder();
    QWidget *box = nullptr;
    // The condition also stores the box it finds; box stays null when none turned up, and the
    // lines below check for that.
    waitUntil([&] { return (box = page->findChild<QMessageBox *>(QStringLiteral("syncRunningBox"))) && box->isVisible(); }, 5000);
    pause();
    const bool saved = box && write(withPopup(page.get(), box), file);
    // Turns the question down, so the folder is left as it was.
    if (box)
        static_cast<QMessageBox *>(box)->reject();
    // The fault is lifted before the held answers are let go, so that further requests of the run
    // are not held in their turn.
    server.clearFaults();
    server.releaseAllHeld();
    // The ended run's answers arrive before its folder goes; a run that is still going on
    // a loaded machine is ended, so that the folder never goes in the middle of it.
    waitUntil([&] { return !account.folder->isSyncRunning(); }, 20000);
    if (account.folder->isSyncRunning()) {
        account.folder->slotTerminateSync();
        waitUntil([&] { return !account.folder->isSyncRunning(); }, 20000);
    }
    waitUntil([&] { return server.heldReplyCount() == 0 && !account.folder->isBusy(); }, 20000);
    pause(500);
    return saved;
}

bool captureCreationDialog(SyncedAccount &account, const QString &file)
{
    // Made on disk before the dialog opens, so a folder of that name already exists when it does.
    QDir(account.folder->path()).mkdir(QStringLiteral("New folder"));
    // The folder's path ends in a slash, which is cut off for the dialog.
    FolderCreationDialog dialog(account.folder->path().chopped(1));
    dialog.show();
    pause();
    // What the user sees while typing a name that is taken.
    auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("newFolderNameEdit"));
    // The first sync has brought Documents into the local folder, so this name is taken.
    edit->setText(QStringLiteral("Documents"));
    pause(100);
    return write(dialog.grab(), file);
}

// The pages build on each other: 0 stops at the local folder, 1 goes on to the remote one, and 2
// passes through both to the selection.
bool captureWizard(SyncedAccount &account, int page, const QString &file)
{
    const QString chosen = account.dir.path() + QStringLiteral("/Pictures");
    QDir().mkpath(chosen);
    // Takes the place of the system's directory dialog and answers at once. The path is captured
    // by value, because the chooser is set for the class and remains after this function has
    // returned.
    FolderWizardLocalPath::setDirectoryChooser([chosen](QWidget *, const QString &, const QString &) { return chosen; });
    FolderWizard wizard(account.state()->account());
    wizard.resize(640, 480);
    wizard.show();
    waitUntil([&] { return !wizard.localPage()->localFolderLineEdit()->text().isEmpty(); });
    if (page >= 1) {
        wizard.next();
        QTreeWidget *tree = wizard.remotePage()->folderTree();
        waitUntil([&] { return tree->topLevelItem(0) && tree->topLevelItem(0)->childCount() >= 4; });
        for (int i = 0; i < tree->topLevelItem(0)->childCount(); ++i) {
            // Photos is picked because it has sub-folders, which the selection page then has to
            // show.
            if (tree->topLevelItem(0)->child(i)->text(0) == QLatin1String("Photos"))
                tree->setCurrentItem(tree->topLevelItem(0)->child(i));
        }
    }
    if (page >= 2) {
        wizard.next();
        auto *selective = wizard.findChild<SelectiveSyncWidget *>();
        // The two are 2024 and 2025, the sub-folders of the folder picked on the page before.
        waitUntil([&] { return selective->tree()->topLevelItem(0) && selective->tree()->topLevelItem(0)->childCount() >= 2; });
        selective->tree()->topLevelItem(0)->setExpanded(true);
        // One folder is left out, so the picture shows both a checked and an unchecked entry.
        selective->tree()->topLevelItem(0)->child(0)->setCheckState(0, Qt::Unchecked);
    }
    pause();
    const bool saved = write(wizard.grab(), file);
    // Leaves the wizard without accepting it, so that no second folder is set up.
    wizard.reject();
    return saved;
}

bool captureEncryption(SyncedAccount &account, const QString &name, const QString &file)
{
    auto page = openPage(account, false);
    auto *label = page->findChild<QLabel *>(QStringLiteral("encryptionMessageLabel"));
    // The state is read from the label's English wording, so these scenes need the program in
    // English and have to follow a change of the text.
    const auto ready = [label] { return label->text().startsWith(QStringLiteral("Encryption is set-up")); };
    // Either text ends the wait: the keys are there, or they still have to be made.
    waitUntil([&] { return ready() || label->text().contains(QStringLiteral("set up first")); });
    pause();
    // This picture can only be had before the keys exist; once the page reports ready, the scene
    // fails.
    if (name == QLatin1String("encryption-setup"))
        return !ready() && write(page->grab(), file);
    // The mnemonic's set-up ends in the ready state and pictures it too: a second
    // set-up in one run would ask for the mnemonic of the keys the first one made.
    static bool readyPictured = false;
    // The picture was already written under this scene's name while the mnemonic was shown, so
    // there is nothing left to do.
    if (name == QLatin1String("encryption-ready") && readyPictured)
        return true;
    bool saved = false;
    auto *timer = new QTimer;
    timer->setInterval(50);
    QObject::connect(timer, &QTimer::timeout, [&, timer] {
        auto *dialog = qobject_cast<QDialog *>(shown(QStringLiteral("mnemonicDialog")));
        if (!dialog)
            return;
        // Stopped first, as the pause below handles events and the same dialog would be found
        // again.
        timer->stop();
        timer->deleteLater();
        pause(200);
        if (name == QLatin1String("encryption-mnemonic"))
            saved = write(dialog->grab(), file);
        // The page is ready behind the dialog already.
        QString readyFile = file;
        // Started as the mnemonic scene, "encryption-mnemonic.png" becomes "encryption-ready.png".
        // Started as the ready scene, the name does not contain the text and stays as it is.
        readyFile.replace(QStringLiteral("encryption-mnemonic"), QStringLiteral("encryption-ready"));
        readyPictured = ready() && write(page->grab(), readyFile);
        // Closes the dialog only after both pictures are taken, since the set-up continues from
        // here.
        dialog->accept();
    });
    timer->start();
    auto *setUp = page->findChild<QPushButton *>(QStringLiteral("encryptionButton_setup_encryption"));
    waitUntil([&] { return setUp->isEnabled(); });
    setUp->click();
    // The timer sets this flag after the dialog was found and the page pictured, so it marks the
    // end for both scenes. The limit is a minute, as making the keys comes before the dialog.
    waitUntil([&] { return readyPictured; }, 60000);
    return name == QLatin1String("encryption-ready") ? readyPictured : saved;
}

}

// The order carries meaning: encryption-setup needs an account without keys, encryption-mnemonic
// makes them, and encryption-ready then finds its picture done.
QStringList folderActionsSceneNames()
{
    // The running sync's scene last: the ended run's late answers must not meet a later scene.
    return {QStringLiteral("folder-menu"), QStringLiteral("folder-subfolder-menu"), QStringLiteral("folder-creation-dialog"),
        QStringLiteral("folder-wizard-local"), QStringLiteral("folder-wizard-remote"), QStringLiteral("folder-wizard-selective"),
        QStringLiteral("encryption-setup"), QStringLiteral("encryption-mnemonic"), QStringLiteral("encryption-ready"),
        QStringLiteral("folder-virtual-files-menu"), QStringLiteral("folder-sync-running")};
}

bool captureFolderActionsScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file)
{
    // Made in the first call and kept for the rest of the program, so that keys stored in one
    // scene are still there in the next. It is tied to the server of that first call.
    static DevServer::EndToEndEncryptionApi *api = nullptr;
    if (!api) {
        api = new DevServer::EndToEndEncryptionApi(&server);
        server.setCapabilitiesOverride({{QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}}}});
    }
    // Comes after the capabilities are set, so the account learns of encryption when it connects.
    SyncedAccount account(server, url);
    if (!account.folder)
        return false;
    if (name == QLatin1String("folder-menu"))
        return captureMenu(account, false, file);
    if (name == QLatin1String("folder-subfolder-menu"))
        return captureMenu(account, true, file);
    if (name == QLatin1String("folder-sync-running"))
        return captureSyncRunning(account, server, file);
    if (name == QLatin1String("folder-virtual-files-menu")) {
        // Suffix virtual files: the page's heading and the menu's availability entries.
        qputenv("HALVIK_CLOUD_FILES_SERVE_READS", "0");
        // The variable is set for this call alone and removed straight after it, since the
        // environment belongs to the whole process and later scenes run in it too.
        const bool switched = account.folder->setVirtualFilesEnabled(true);
        qunsetenv("HALVIK_CLOUD_FILES_SERVE_READS");
        return switched && captureMenu(account, false, file);
    }
    if (name == QLatin1String("folder-creation-dialog"))
        return captureCreationDialog(account, file);
    if (name == QLatin1String("folder-wizard-local"))
        return captureWizard(account, 0, file);
    if (name == QLatin1String("folder-wizard-remote"))
        return captureWizard(account, 1, file);
    if (name == QLatin1String("folder-wizard-selective"))
        return captureWizard(account, 2, file);
    // Whatever name is left is taken for one of the three encryption scenes.
    return captureEncryption(account, name, file);
}
