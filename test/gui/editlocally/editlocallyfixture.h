/*
 * Lets a test carry out an edit-locally link from end to end and look at each effect. Building a
 * Fixture connects alice to a development server and registers RecordedFeedback and ManagerFolders
 * as the instances that the edit-locally code reaches. The test then puts files on the server,
 * adds sync folders and hands link() to the manager, and reads the outcome from the feedback, the
 * opened links and the recorded requests. Both instances are global and are reset to null on
 * destruction, so only one Fixture may exist at a time.
 */
#pragma once
// The edit-locally tests' set-up: the development server with alice and her
// connected account, what the user is shown (recorded), the files handed to
// the desktop (caught), and real sync folders of a real folder manager.

#include "devserveraccount.h"
#include "guifixture.h"
#include "openedlinks.h"
#include "testutils/syncfixture.h"

#include "devserver/searchroutes.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/editlocally/editlocallyfeedback.h"
#include "gui/editlocally/editlocallyfolders.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"
#include "common/vfs.h"


namespace EditLocallyTest {

using SyncTest::Transport;

// What the user was shown, in order.
class RecordedFeedback : public FRW::EditLocallyFeedback
{
public:
    // Serves both kinds of message. For a warning box, title holds the main message and text the
    // informative text.
    struct Message
    {
        QString title;
        QString text;
        QSystemTrayIcon::MessageIcon icon = QSystemTrayIcon::NoIcon;
    };

    RecordedFeedback() { setInstance(this); }
    ~RecordedFeedback() override { setInstance(nullptr); }

    void openLoadingWindow(const QString &fileName) override
    {
        // Only a call that really opens the window adds a name. Opening with "", then with "x",
        // closing, and opening with "x" again records "" and "x".
        if (!loadingWindowOpen) {
            loadingWindowOpen = true;
            loadingWindowNames.append(fileName);
        }
    }
    void closeLoadingWindow() override { loadingWindowOpen = false; }
    void showNotification(const QString &title, const QString &message, QSystemTrayIcon::MessageIcon icon) override
    {
        notifications.append({title, message, icon});
    }
    void showWarningBox(const QString &message, const QString &informativeText) override
    {
        warningBoxes.append({message, informativeText, QSystemTrayIcon::Warning});
    }

    bool loadingWindowOpen = false;
    QStringList loadingWindowNames;
    QList<Message> notifications;
    QList<Message> warningBoxes;
};

using GuiTest::OpenedLinks;

// The sync folders of the folder manager, synced through it.
class ManagerFolders : public FRW::EditLocallyFolders
{
public:
    explicit ManagerFolders(FRW::FolderMan *manager)
        : _manager(manager)
    {
        setInstance(this);
    }
    ~ManagerFolders() override { setInstance(nullptr); }
    QList<FRW::Folder *> folders() const override { return _manager->map().values(); }
    // The pause is lifted before the folder is scheduled. The count goes up with each request,
    // whether or not a sync follows, so zero proves that none was asked for.
    void forceSyncForFolder(FRW::Folder *folder) override
    {
        ++forcedSyncs;
        folder->setSyncPaused(false);
        _manager->scheduleFolder(folder);
    }
    int forcedSyncs = 0;

private:
    // Not owned. It has to outlive this object, which Fixture ensures by declaring folderMan
    // first.
    FRW::FolderMan *_manager;
};

// The order of the members matters: server points to model, and folders to folderMan. Members are
// destroyed in reverse, so each goes before what it points to, and dir is deleted only after the
// folder manager is gone.
struct Fixture
{
    GuiTest::ProgramFolders program;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    std::unique_ptr<DevServer::HttpServer> http;
    QTemporaryDir dir;
    FRW::FolderMan folderMan;
    ManagerFolders folders{&folderMan};
    RecordedFeedback feedback;
    OpenedLinks opened;
    FRW::AccountStatePtr state;

    explicit Fixture(Transport transport = Transport::InProcess)
    {
        GuiTest::connectAlice(model, server, http, transport, state);
    }
    ~Fixture()
    {
        // The folders were added with this account state, so they go first. The state is then
        // taken out of the account manager, a singleton that lives on into the next test.
        folderMan.unloadAndDeleteAllFolders();
        FRW::AccountManager::instance()->removeAccountState(state.data());
    }

    // A file on the server, with its folders.
    void putFile(const QString &path, const QByteArray &data)
    {
        const QStringList parts = path.split(QLatin1Char('/'));
        // Makes each parent from the top down. "Docs/Plans/report.odt" gives "Docs", then
        // "Docs/Plans"; a file in the root has one part and makes none.
        for (int i = 1; i < parts.size(); ++i) {
            model.mkdir(SyncTest::user, parts.mid(0, i).join(QLatin1Char('/')));
        }
        model.putFile(SyncTest::user, path, data, 0);
    }

    QString userId() const { return state->account()->userIdAtHostWithPort(); }

    // A sync folder of alice's account; local is below the test's folder.
    FRW::Folder *addFolder(const QString &alias, const QString &local, const QString &remote)
    {
        FRW::FolderDefinition d;
        d.alias = alias;
        d.localPath = dir.path() + QLatin1Char('/') + local + QLatin1Char('/');
        QDir().mkpath(d.localPath);
        d.targetPath = remote;
        d.ignoreHiddenFiles = true;
        // Asked of the definition itself, so it comes after the paths are filled in.
        d.journalPath = d.defaultJournalPath(state->account());
        return folderMan.addFolderInternal(d, state.data(), std::make_unique<FRW::VfsOff>());
    }

    QUrl link(const QString &relPath, const QString &token) const
    {
        QUrl url;
        url.setScheme(QStringLiteral("bv"));
        url.setHost(QStringLiteral("open"));
        // DecodedMode takes the path literally, so a percent sign in a file name is not read as an
        // escape.
        url.setPath(QLatin1Char('/') + userId() + QLatin1Char('/') + relPath, QUrl::DecodedMode);
        url.setQuery(QStringLiteral("token=") + token);
        return url;
    }

    QList<DevServer::RecordedRequest> verifications() const
    {
        QList<DevServer::RecordedRequest> out;
        // Keeps only the POSTs that check an edit token, so other POSTs do not disturb a count.
        for (const auto &r : server.requests("POST")) {
            if (r.path.startsWith(QLatin1String("/ocs/v2.php/apps/files/api/v1/openlocaleditor/"))) {
                out.append(r);
            }
        }
        return out;
    }

    QString localPath(const QString &local, const QString &relPath) const { return dir.path() + QLatin1Char('/') + local + QLatin1Char('/') + relPath; }
};

}
