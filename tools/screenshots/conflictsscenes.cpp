// Each scene brings its window up as the program does, waits until it shows
// what it is about, and saves its picture.
#include "conflictsscenes.h"
#include "trayscenes.h"

#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/conflicts/caseclashfilenamedialog.h"
#include "gui/conflicts/conflictdialog.h"
#include "gui/conflicts/conflictsolver.h"
#include "gui/conflicts/conflictsqml.h"
#include "gui/conflicts/invalidfilenamedialog.h"
#include "gui/conflicts/selectivesyncdialog.h"
#include "gui/conflicts/vfsdownloaderrordialog.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/folders/folderman.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtCore/QTimer>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickImageProvider>
#include <QtWidgets/QFileIconProvider>
#include <QtQuick/QQuickWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QCheckBox>
#include <QtWidgets/QDialogButtonBox>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QTreeWidget>

#include <iostream>

using namespace FRW;

namespace {

// Gives back whether the file was written, which becomes the scene's result. An empty image fails
// here too, since QImage does not save a null image.
bool save(const QImage &image, const QString &file)
{
    const bool saved = image.save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    return saved;
}

// The widget draws itself into the picture, so other windows on top of it do not show, and neither
// does the window manager's frame.
bool saveWidget(QWidget *widget, const QString &file)
{
    return save(widget->grab().toImage(), file);
}

// Makes a file of exactly the given size, with its parent folders, and replaces one that is there
// already. Its time is counted back from a fixed moment, so the dates in the pictures do not
// change from run to run: with daysAgo 1 the file is dated 30 April 2024, 10:15.
void writeFile(const QString &path, qint64 size, int daysAgo)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        f.write(QByteArray(size, 'x'));
        // Buffered bytes written after the time is set would move the modification time to the
        // present.
        f.flush();
        f.setFileTime(QDateTime(QDate(2024, 5, 1), QTime(10, 15)).addDays(-daysAgo), QFileDevice::FileModificationTime);
    }
}

// Alice's account, connected, with one sync folder on the account root.
struct Setting
{
    QTemporaryDir dir;
    // Built from dir, which therefore has to be declared above it. It ends in a slash, so the
    // scenes append relative names directly.
    QString local = dir.path() + QStringLiteral("/Sync/");
    // Exists before the constructor's body runs, which adds the folder through it.
    std::unique_ptr<FolderMan> folderMan = std::make_unique<FolderMan>();
    AccountStatePtr state;
    // Filled in as the constructor's last step; captureConflictsScene gives up when it is still
    // null after that.
    Folder *folder = nullptr;

    Setting(DevServer::Server &server, const QUrl &url)
    {
        const QString u = QStringLiteral("alice");
        auto *model = server.model();
        // Parents are listed before their children. The scenes depend on this tree: selectiveSync,
        // for one, waits for exactly two folders below Photos.
        for (const char *d : {"Documents", "Documents/Invoices", "Documents/Letters", "Photos", "Photos/2023", "Photos/2024", "Music",
                 "Projects", "Projects/halvik", "Shared", "docs"}) {
            model->mkdir(u, QLatin1String(d));
        }
        model->putFile(u, QStringLiteral("Documents/Invoices/2024-04.pdf"), QByteArray(340 * 1024, 'i'), 0);
        model->putFile(u, QStringLiteral("Photos/2024/beach.jpg"), QByteArray(3 * 1024 * 1024, 'p'), 0);
        model->putFile(u, QStringLiteral("Photos/2023/hill.jpg"), QByteArray(2 * 1024 * 1024, 'p'), 0);
        model->putFile(u, QStringLiteral("Music/song.ogg"), QByteArray(5 * 1024 * 1024, 'm'), 0);
        model->putFile(u, QStringLiteral("Projects/halvik/notes.md"), QByteArray(12 * 1024, 'n'), 0);
        // The server's side of the case clash: caseClash writes a local docs/report.txt, which
        // differs from this name in one capital letter.
        model->putFile(u, QStringLiteral("docs/Report.txt"), QByteArray(1200, 'r'), 0);
        // The colon and the question mark are characters that Windows does not allow in file
        // names; invalidFilename opens its dialog on this file.
        model->putFile(u, QStringLiteral("Budget:2024?.ods"), QByteArray(24 * 1024, 'b'), 0);
        model->putFile(u, QStringLiteral("Readme.md"), QByteArray(900, 'r'), 0);

        QDir().mkpath(local);
        AccountPtr account = AccountManager::createAccount();
        account->setUrl(url);
        account->setDavUser(u);
        account->setCredentials(new HttpCredentialsGui(u, QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
        state = AccountStatePtr(AccountManager::instance()->addAccount(account));
        // The folder is added only after this wait, so that it starts out on a connected account.
        settleScene([this] { return state->isConnected(); });
        FolderDefinition d;
        d.alias = QStringLiteral("1");
        d.localPath = local;
        d.targetPath = QStringLiteral("/");
        d.journalPath = d.defaultJournalPath(account);
        folder = folderMan->addFolderInternal(d, state.data(), std::make_unique<VfsOff>());
    }
    ~Setting()
    {
        // The folder was made with a plain pointer to the account's state, so the folders have to
        // go before the state is removed.
        folderMan.reset();
        AccountManager::instance()->removeAccountState(state.data());
    }
};

// The stamp in the name, 2024-05-01 101500, is the same moment that writeFile counts its dates
// from, so names and dates in the pictures agree.
const QString reportCopy = QStringLiteral("Quarterly report (conflicted copy 2024-05-01 101500).odt");

bool conflictDialog(Setting &s, const QString &file)
{
    // Both files are on disk before the dialog hears of them. They differ in size and day, 48 KB
    // against 51 KB from the day before, so the two sides can be told apart in the picture.
    writeFile(s.local + QStringLiteral("Quarterly report.odt"), 48 * 1024, 0);
    writeFile(s.local + reportCopy, 51 * 1024, 1);
    ConflictDialog dialog;
    dialog.setBaseFilename(QStringLiteral("Quarterly report.odt"));
    // The conflict copy is the local version, and the file under the plain name stands for the
    // server's.
    dialog.setLocalVersionFilename(s.local + reportCopy);
    dialog.setRemoteVersionFilename(s.local + QStringLiteral("Quarterly report.odt"));
    // One side is chosen beforehand, so the picture shows the dialog with a decision made.
    dialog.findChild<QCheckBox *>(QStringLiteral("localVersionRadio"))->setChecked(true);
    dialog.show();
    settleScene([&dialog] { return dialog.isVisible(); });
    return saveWidget(&dialog, file);
}

// Runs the solver while answering its boxes as they come: the deletion question with Yes
// (after saveMeanwhile, a program's save while the user reads it), and the box that tells
// what was kept, whose picture is taken.
bool solveAndCapture(ConflictSolver &solver, ConflictSolver::Solution solution, const std::function<void()> &saveMeanwhile, const QString &file)
{
    bool saved = false;
    // The solver's boxes hold up solve() until they are answered. This timer goes on firing in the
    // event loops they run, which lets one function both ask and answer.
    QTimer poll;
    poll.setInterval(50);
    QObject::connect(&poll, &QTimer::timeout, [&] {
        for (QWidget *widget : QApplication::topLevelWidgets()) {
            auto *box = qobject_cast<QMessageBox *>(widget);
            if (!box || !box->isVisible()) {
                continue;
            }
            // A Yes button marks the question; a box without one is taken for the closing message.
            // The file is changed before the click, so the change falls between the question and
            // the deletion. The timer keeps running, because another box is expected afterwards.
            if (box->button(QMessageBox::Yes)) {
                saveMeanwhile();
                box->button(QMessageBox::Yes)->click();
                return;
            }
            // Stopped before events are handled, since the timer could otherwise fire again in
            // there and take up the same box a second time.
            poll.stop();
            QCoreApplication::processEvents();
            saved = saveWidget(box, file);
            box->button(QMessageBox::Ok)->click();
            return;
        }
    });
    poll.start();
    // Comes back once the boxes have been answered. When no closing message showed up, saved is
    // still false and the scene counts as failed.
    solver.solve(solution);
    return saved;
}

// Keeping the local version while a program saves into the base file it replaces.
bool baseChangedWhileReplaced(Setting &s, const QString &file)
{
    const QString base = s.local + QStringLiteral("Quarterly report.odt");
    writeFile(base, 48 * 1024, 0);
    writeFile(s.local + reportCopy, 51 * 1024, 1);
    ConflictSolver solver;
    solver.setLocalVersionFilename(s.local + reportCopy);
    solver.setRemoteVersionFilename(base);
    // The solver announces a path just before it touches it. Rewriting the base file at that
    // moment, from 48 KB to 49 KB, makes it differ from what the solver saw when it started;
    // announcements of other paths are ignored.
    QObject::connect(&solver, &ConflictSolver::aboutToChange, &solver, [&](const QString &path) {
        if (path == base) {
            writeFile(base, 49 * 1024, 0);
        }
    });
    // The save happens in the handler above, so there is nothing left to do while a question is
    // open.
    return solveAndCapture(solver, ConflictSolver::KeepLocalVersion, [] {}, file);
}

// Keeping the server's version while a program saves into the conflict copy to delete.
bool copyChangedWhileAsked(Setting &s, const QString &file)
{
    const QString copy = s.local + reportCopy;
    writeFile(copy, 51 * 1024, 1);
    ConflictSolver solver;
    solver.setLocalVersionFilename(copy);
    // While the question is open the copy grows from 51 KB to 52 KB and its date moves from 30
    // April to 1 May, so both size and time tell of the change.
    return solveAndCapture(solver, ConflictSolver::KeepRemoteVersion, [&] { writeFile(copy, 52 * 1024, 0); }, file);
}

// Keeping the server's version of a folder while a program saves a new file into it.
bool folderChangedWhileAsked(Setting &s, const QString &file)
{
    const QString folder = s.local + QStringLiteral("Photos (conflicted copy 2024-05-01 101500)");
    // No folder is made by hand: writeFile creates the conflict folder and its 2023 sub-folder on
    // the way to the files.
    writeFile(folder + QStringLiteral("/beach.jpg"), 300 * 1024, 2);
    writeFile(folder + QStringLiteral("/2023/hill.jpg"), 200 * 1024, 2);
    ConflictSolver solver;
    solver.setLocalVersionFilename(folder);
    // Here the existing files stay as they are and a third one appears, so the change shows only
    // in the folder's contents.
    return solveAndCapture(solver, ConflictSolver::KeepRemoteVersion, [&] { writeFile(folder + QStringLiteral("/new.jpg"), 1024, 0); }, file);
}

// The file icons the tray's image provider gives the window in the program.
class FileIconProvider : public QQuickImageProvider
{
public:
    FileIconProvider()
        : QQuickImageProvider(QQuickImageProvider::Pixmap)
    {
    }
    // The id is a fixed prefix followed by the file's path: ":/fileicon/tmp/a.odt" loses its first
    // ten characters and leaves "/tmp/a.odt".
    QPixmap requestPixmap(const QString &id, QSize *size, const QSize &requestedSize) override
    {
        // QML hands over an invalid size when the image sets no source size; 48 by 48 is used
        // then.
        const QSize wanted = requestedSize.isValid() ? requestedSize : QSize(48, 48);
        const QString path = id.mid(QStringLiteral(":/fileicon").size());
        QIcon icon = QFileIconProvider().icon(QFileInfo(path));
        // The platform may have no icon for the file, and a generic one from Qt's own resources
        // fills the gap.
        if (icon.isNull()) {
            icon = QIcon(QStringLiteral(":/qt-project.org/styles/commonstyle/images/file-128.png"));
        }
        *size = wanted;
        return icon.pixmap(wanted);
    }
};

bool resolveConflicts(Setting &s, const QString &file)
{
    ActivityList conflicts;
    const QStringList names{QStringLiteral("Quarterly report"), QStringLiteral("Budget"), QStringLiteral("Minutes")};
    for (int i = 0; i < names.size(); ++i) {
        const QString base = names.at(i) + QStringLiteral(".odt");
        const QString copy = names.at(i) + QStringLiteral(" (conflicted copy 2024-05-01 101500).odt");
        // Sizes and ages vary with the row. For the third pair, i = 2, the base has 48 + 40 = 88
        // KB and the copy 51 + 14 = 65 KB, dated three days before the base.
        writeFile(s.local + base, (48 + 20 * i) * 1024, 0);
        writeFile(s.local + copy, (51 + 7 * i) * 1024, 1 + i);
        Activity a;
        a._type = Activity::SyncFileItemType;
        a._id = i + 1;
        a._folder = s.folder->alias();
        // The activity names the conflict copy, relative to the folder given by its alias, and not
        // the base file.
        a._file = copy;
        a._accName = QStringLiteral("alice");
        conflicts.append(a);
    }
    QQmlEngine engine;
    // The engine takes ownership of the provider, so it is not deleted here.
    engine.addImageProvider(QStringLiteral("tray-image-provider"), new FileIconProvider);
    // A guarded pointer, because the window deletes itself after it is closed; the waits below
    // rely on it turning null.
    QPointer<QQuickWindow> window = createResolveConflictsDialog(&engine, conflicts);
    if (!window) {
        return false;
    }
    // At the size it opens with, which is also its smallest.
    window->resize(window->minimumSize());
    auto *model = window->findChild<QAbstractItemModel *>(QStringLiteral("syncConflictsModel"));
    if (model) {
        // The roles are given by number, so they have to follow the order of the model's own
        // roles. The first row gets one of the two, the second row both and the third none, which
        // puts three different states into one picture.
        model->setData(model->index(0, 0), true, Qt::UserRole + 6);
        model->setData(model->index(1, 0), true, Qt::UserRole + 5);
        model->setData(model->index(1, 0), true, Qt::UserRole + 6);
    }
    settleScene([&window] { return window && window->isExposed(); });
    const bool saved = save(window->grabWindow(), file);
    window->close();
    // The engine is destroyed when this function returns, so the window's deletion is waited for
    // first.
    settleScene([&window] { return !window; });
    return saved;
}

bool selectiveSync(Setting &s, const QString &file)
{
    // Folder paths are given relative to the root and with a slash at the end; both exist in the
    // tree that Setting makes.
    SelectiveSyncDialog dialog(s.state->account(), QStringLiteral("/"), {QStringLiteral("Music/"), QStringLiteral("Photos/2023/")});
    dialog.show();
    QTreeWidget *tree = dialog.selectiveSyncWidget()->tree();
    // The tree is filled from the server's answers, so its first level is there only some time
    // after the dialog is shown.
    settleScene([tree] { return tree->topLevelItemCount() > 0 && tree->topLevelItem(0)->childCount() > 0; });
    QTreeWidgetItem *top = tree->topLevelItem(0);
    for (int i = 0; i < top->childCount(); ++i) {
        if (top->child(i)->text(0) == QLatin1String("Photos")) {
            top->child(i)->setExpanded(true);
            // Expanding Photos makes its sub-folders load. The count has to be exactly 2, for 2023
            // and 2024, so another folder under Photos in Setting would let this wait run out.
            settleScene([item = top->child(i)] { return item->childCount() == 2; });
        }
    }
    return saveWidget(&dialog, file);
}

bool caseClash(Setting &s, const QString &file)
{
    writeFile(s.local + QStringLiteral("docs/report.txt"), 1400, 2);
    const QString copy = s.local + QStringLiteral("docs/Report (case clash from server).txt");
    // The same 1200 bytes as docs/Report.txt on the server, whose content this copy stands for.
    writeFile(copy, 1200, 0);
    CaseClashFilenameDialog dialog(s.state->account(), s.folder, s.local + QStringLiteral("docs/Report.txt"), copy);
    dialog.show();
    auto *ok = dialog.findChild<QDialogButtonBox *>()->button(QDialogButtonBox::Ok);
    // The button becomes usable only when the dialog is ready for an answer, so its state serves
    // as the sign to take the picture.
    settleScene([ok] { return ok->isEnabled(); });
    return saveWidget(&dialog, file);
}

bool invalidFilename(Setting &s, const QString &file)
{
    InvalidFilenameDialog dialog(s.state->account(), s.folder, s.local + QStringLiteral("Budget:2024?.ods"),
        InvalidFilenameDialog::FilePresence::OnServer, InvalidFilenameDialog::NameRejectedBy::ThisSystem);
    dialog.show();
    auto *edit = dialog.findChild<QLineEdit *>(QStringLiteral("filenameLineEdit"));
    // Text is entered only once the field accepts input, as a user would have to wait for it too.
    settleScene([edit] { return edit->isEnabled(); });
    // The new name drops the question mark and keeps the colon, so one of the two special
    // characters is still in it.
    edit->setText(QStringLiteral("Budget:2024.ods"));
    return saveWidget(&dialog, file);
}

bool downloadError(const QString &file)
{
    VfsDownloadErrorDialog dialog(QStringLiteral("Holiday video.mp4"),
        QStringLiteral("The server replied \"503 Service Unavailable\" while the file was being downloaded. Please try again later."));
    dialog.show();
    // Unfolds the details, so that the server's message is in the picture and not only the file's
    // name.
    dialog.findChild<QPushButton *>(QStringLiteral("moreDetailsButton"))->click();
    settleScene([&dialog] { return dialog.isVisible(); });
    return saveWidget(&dialog, file);
}

}

// Each name here has its branch in captureConflictsScene, which compares them as text.
QStringList conflictsSceneNames()
{
    return {QStringLiteral("conflict"), QStringLiteral("resolve-conflicts"), QStringLiteral("selective-sync"), QStringLiteral("case-clash"),
        QStringLiteral("invalid-filename"), QStringLiteral("download-error"), QStringLiteral("conflict-base-changed"),
        QStringLiteral("conflict-copy-changed"), QStringLiteral("conflict-folder-changed")};
}

bool captureConflictsScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file)
{
    // This dialog needs neither account nor folder, so it is handled before Setting fills the
    // server and connects.
    if (name == QLatin1String("download-error")) {
        return downloadError(file);
    }
    // Lives until the function returns, whichever branch is taken, and its destructor then removes
    // the folder and the account.
    Setting s(server, url);
    if (!s.folder) {
        return false;
    }
    if (name == QLatin1String("conflict")) {
        return conflictDialog(s, file);
    }
    if (name == QLatin1String("resolve-conflicts")) {
        return resolveConflicts(s, file);
    }
    if (name == QLatin1String("selective-sync")) {
        return selectiveSync(s, file);
    }
    if (name == QLatin1String("case-clash")) {
        return caseClash(s, file);
    }
    if (name == QLatin1String("invalid-filename")) {
        return invalidFilename(s, file);
    }
    if (name == QLatin1String("conflict-base-changed")) {
        return baseChangedWhileReplaced(s, file);
    }
    if (name == QLatin1String("conflict-copy-changed")) {
        return copyChangedWhileAsked(s, file);
    }
    if (name == QLatin1String("conflict-folder-changed")) {
        return folderChangedWhileAsked(s, file);
    }
    // An unknown name gets here only after the account was set up, and is reported as a failed
    // scene.
    return false;
}
