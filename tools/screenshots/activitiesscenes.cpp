/*
 * Draws the activities window of one account against a development server in one of five states
 * and saves it as a picture. The scene's name is turned into flags, and these choose what the
 * server answers, whether a real sync folder is set up, and how many rows must be in the list
 * before the picture is taken. The server's answers are set before the account connects, so its
 * first requests meet the scene's data. Problem rows go straight into the user's model, without a
 * sync that fails. At the end the window goes first, then the user, the folders and the account,
 * since each leans on the ones after it.
 */
#include "activitiesscenes.h"

#include "activitieswindowfixture.h"
#include "trayscenes.h"

#include "devserver/server.h"
#include "gui/account/accountmanager.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/folders/folderman.h"
#include "gui/folders/folderwatcher.h"
#include "gui/activity/activitylistmodel.h"
#include "gui/tray/user.h"
#include "libsync/account/account.h"

#include <QtCore/QBuffer>
#include <QtCore/QDateTime>
#include <QtCore/QCoreApplication>
#include <QtGui/QPainter>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QTemporaryDir>
#include <QtGui/QImage>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <iostream>

using namespace FRW;

namespace {

QByteArray thumbnailPng()
{
    // A new QImage holds uninitialised pixels; the fill covers the whole rectangle, so none of
    // them reach the picture.
    QImage image(64, 64, QImage::Format_ARGB32);
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 64, 64);
    gradient.setColorAt(0, QColor(0x5d, 0xa9, 0xe9));
    gradient.setColorAt(1, QColor(0x2e, 0x8b, 0x57));
    painter.fillRect(image.rect(), gradient);
    // The painter has to let go of the image before it is saved below.
    painter.end();
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// One row of each kind of problem, as the sync's reports make them.
void addProblemRows(ActivityListModel *model, const QString &accountName)
{
    // Sets what the three rows share; the caller adds the status, which differs in type between a
    // file's row and a run's. The rows are dated two minutes back.
    const auto row = [&accountName](Activity::Type type, qint64 id, const QString &subject, const QString &message) {
        Activity a;
        a._type = type;
        a._id = id;
        a._accName = accountName;
        a._dateTime = QDateTime::currentDateTimeUtc().addSecs(-120);
        a._subject = subject;
        a._message = message;
        a._objectType = QStringLiteral("files");
        return a;
    };
    Activity fileError = row(Activity::SyncFileItemType, -101, QStringLiteral("The server refused to store the file: quota exceeded"),
        QStringLiteral("Photos/harbour.jpg"));
    // A file's row carries a SyncFileItem status, while the run's row below carries a SyncResult
    // status in a field of its own.
    fileError._syncFileItemStatus = SyncFileItem::NormalError;
    model->addErrorToActivityList(fileError, ActivityListModel::ErrorType::SyncError);
    Activity runError = row(Activity::SyncResultType, -102, QStringLiteral("The server is busy right now. Please try connecting again in a few minutes."),
        QStringLiteral("Halvik Zizir"));
    runError._syncResultStatus = SyncResult::Error;
    model->addErrorToActivityList(runError, ActivityListModel::ErrorType::SyncError);
    Activity conflict = row(Activity::SyncFileItemType, -103, QStringLiteral("Conflict: the server's version and this one both changed"),
        QStringLiteral("Documents/notes.txt"));
    conflict._syncFileItemStatus = SyncFileItem::Conflict;
    model->addErrorToActivityList(conflict, ActivityListModel::ErrorType::SyncError);
}

}

// These names are compared as text in captureActivitiesScene, so a new scene needs its name in
// both places.
QStringList activitiesSceneNames()
{
    return {QStringLiteral("activities-window-empty"), QStringLiteral("activities-window"), QStringLiteral("activities-window-untracked-changes"),
        QStringLiteral("activities-window-waiting"), QStringLiteral("activities-window-errors")};
}

bool captureActivitiesScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file)
{
    // At most one of the four flags is true. The name "activities-window" sets none of them and
    // gets the feed together with the notifications.
    const bool empty = name == QLatin1String("activities-window-empty");
    // The folder's state is what this one shows: the feed's files, no notifications.
    const bool untracked = name == QLatin1String("activities-window-untracked-changes");
    const bool waiting = name == QLatin1String("activities-window-waiting");
    // Above the feed, the rows of what went wrong: a file's error, a run's, a file's warning.
    const bool errors = name == QLatin1String("activities-window-errors");
    // Whatever preview path is asked for, the answer is the same drawn picture, so the feed's
    // thumbnails need no real image files.
    server.addRoute(
        "GET", QStringLiteral("/apps/files/img/*"),
        [](const DevServer::Request &, DevServer::Response &rs, const QString &) {
            rs.setHeader("Content-Type", "image/png");
            rs.body = thumbnailPng();
        },
        false);
    server.setActivities(QStringLiteral("alice"), empty ? QJsonArray() : ActivitiesWindowFixture::activities(url));
    // Notifications would add rows of their own, so the two scenes about the folder's state leave
    // them out.
    server.setNotifications(QStringLiteral("alice"), empty || untracked || waiting ? QJsonArray() : ActivitiesWindowFixture::notifications(url));
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(url);
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
    AccountStatePtr state(AccountManager::instance()->addAccount(account));
    settleScene([&] { return state->isConnected(); });
    // A synced folder whose watcher then failed its test, as the program
    // marks it: the window's header says changes may be found late. Or one
    // into which a file was just written: its change waits to sync.
    QTemporaryDir folderDir;
    // Declared after folderDir so that it is destroyed before it: on an early return the folder is
    // gone before its directory is removed.
    std::unique_ptr<FolderMan> folderMan;
    if (untracked || waiting) {
        folderMan = std::make_unique<FolderMan>();
        const QString local = folderDir.path() + QStringLiteral("/Sync/");
        QDir().mkpath(local);
        FolderDefinition d;
        d.alias = QStringLiteral("1");
        d.localPath = local;
        d.targetPath = QStringLiteral("/");
        d.journalPath = d.defaultJournalPath(account);
        Folder *folder = folderMan->addFolderInternal(d, state.data(), std::make_unique<VfsOff>());
        bool finished = false;
        // Connected before the folder is scheduled, so that the end of the run cannot be missed.
        QObject::connect(folder, &Folder::syncFinished, [&finished] { finished = true; });
        folderMan->scheduleFolder(folder);
        // Both branches below use the folder's watcher without a check of their own, so a missing
        // watcher ends the scene here, just as an unfinished run does.
        if (!settleScene([&] { return finished; }) || !folder->folderWatcher()) {
            std::cerr << "the folder did not sync" << std::endl;
            folderMan.reset();
            AccountManager::instance()->removeAccountState(state.data());
            return false;
        }
        if (untracked) {
            // The signal is emitted from outside the watcher, so whatever listens to it reacts
            // without a real failure of the watching.
            emit folder->folderWatcher()->becameUnreliable(QStringLiteral("The watcher did not receive a test notification."));
        } else {
            // The picture is taken within the wait; the run after it does not come meanwhile.
            folder->setSelfSchedulePause(std::chrono::minutes(10));
            // A file written before the watcher is ready could go unnoticed, and the status waited
            // for below would then not come.
            settleScene([&] { return folder->folderWatcher()->isReady(); });
            QFile written(local + QStringLiteral("Report draft.odt"));
            if (written.open(QIODevice::WriteOnly)) {
                written.write("being written");
            }
            written.close();
            // After the finished run the status goes back to NotYetStarted once the new file is
            // noticed; that is the state to be pictured.
            settleScene([&] { return folder->syncResult().status() == SyncResult::NotYetStarted; });
        }
    }
    TrayUserHooks hooks;
    hooks.isAnyWindowVisible = [] { return true; };
    // The hooks belong to the User class and not to one user, so they outlive this scene unless
    // they are put back, as is done at the end.
    User::setTrayHooks(hooks);
    auto user = std::make_unique<User>(state);
    QQmlEngine engine;
    QObject owner;
    std::unique_ptr<QQuickWindow> window(ActivitiesWindowFixture::openWindow(engine, user.get(), &owner));
    if (!window) {
        return false;
    }
    window->show();
    // Both refreshes are asked for directly; their answers arrive later, which is what the wait
    // for the row count is for.
    user->slotRefreshActivitiesInitial();
    user->slotRefreshNotifications();
    if (errors) {
        addProblemRows(user->getActivityModel(), account->displayName());
    }
    // The least number of rows that shows the lists have arrived. The folder scenes want 3, the
    // plain scene 5 with its notifications, and the errors scene 8, which is those 5 plus the
    // three from addProblemRows. With 0 the row test holds at once and only the window's exposure
    // is waited for.
    const int wanted = empty ? 0 : untracked || waiting ? 3 : errors ? 8 : 5;
    settleScene([&] { return window->isExposed() && user->getActivityModel()->rowCount() >= wanted; });
    // Thumbnails and icons arrive over the network.
    settleScene([] { return false; }, 1500);
    const bool saved = window->grabWindow().save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    // The window shows the user's data, and the folder was built on the account's state, so the
    // order runs from the window down to the account.
    window.reset();
    user.reset();
    folderMan.reset();
    User::setTrayHooks(TrayUserHooks());
    AccountManager::instance()->removeAccountState(state.data());
    return saved;
}
