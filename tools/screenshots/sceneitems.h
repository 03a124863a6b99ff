#pragma once
// What the QML scenes of the screenshot tool share: alice's connected
// account, one sync folder handed to the file details, finding a visible item
// by its object name, waiting for a scene to reach its state and saving the
// window's picture.

#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/filedetails/syncfolderlookup.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "quickitems.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QTemporaryDir>
#include <QtQuick/QQuickItem>
#include <QtQuick/QQuickWindow>

#include <functional>
#include <iostream>

struct OneFolder : FRW::SyncFolderLookup
{
    FRW::SyncFolderRef ref;
    QList<FRW::SyncFolderRef> folders() const override { return {ref}; }
};

// The first item with the name in the tree below root (root included), as the
// GUI tests find it; hidden ones too unless visibleOnly.
inline QQuickItem *findItem(QQuickItem *root, const QString &name, bool visibleOnly = false)
{
    return GuiTest::findItem(root, name, visibleOnly);
}

// Runs the event loop until done holds or the time is up; whether it holds.
inline bool waitUntil(const std::function<bool()> &done, int timeoutMs = 30000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return done();
}

// Waits as waitUntil does, then lets images, animations and layout catch up
// with the state the scene reached before its picture is taken.
inline bool settle(const std::function<bool()> &done, int timeoutMs = 30000)
{
    const bool reached = waitUntil(done, timeoutMs);
    const QDeadlineTimer pause(400);
    while (!pause.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return reached;
}

// The window's picture in the file; says which file it wrote.
inline bool save(QQuickWindow *window, const QString &file)
{
    const bool saved = window->grabWindow().save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    return saved;
}

// Alice's account on the server, connected as in the program (so that its
// requests carry the credentials); removed again when it goes.
struct ConnectedAccount
{
    FRW::AccountStatePtr state;

    explicit ConnectedAccount(const QUrl &url)
    {
        FRW::AccountPtr account = FRW::AccountManager::createAccount();
        account->setUrl(url);
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(
            new FRW::HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
        state = FRW::AccountStatePtr(FRW::AccountManager::instance()->addAccount(account));
        waitUntil([this] { return state->isConnected(); }, 20000);
    }
    ~ConnectedAccount() { FRW::AccountManager::instance()->removeAccountState(state.data()); }
    ConnectedAccount(const ConnectedAccount &) = delete;
    ConnectedAccount &operator=(const ConnectedAccount &) = delete;
};

// The connected account with one sync folder of her whole tree (alias "1",
// named folderName in a folder of its own, not synced yet), held by a folder
// manager of its own as the program holds it; all is gone with it.
struct AccountWithFolder
{
    QTemporaryDir dir;
    FRW::FolderMan folderMan;
    ConnectedAccount account;
    FRW::Folder *folder = nullptr;

    AccountWithFolder(const QUrl &url, const QString &folderName)
        : account(url)
    {
        FRW::FolderDefinition d;
        d.alias = QStringLiteral("1");
        d.localPath = dir.path() + QLatin1Char('/') + folderName + QLatin1Char('/');
        d.targetPath = QStringLiteral("/");
        d.journalPath = d.defaultJournalPath(account.state->account());
        QDir().mkpath(d.localPath);
        folder = folderMan.addFolderInternal(d, account.state.data(), std::make_unique<FRW::VfsOff>());
    }
    ~AccountWithFolder() { folderMan.unloadAndDeleteAllFolders(); }
    AccountWithFolder(const AccountWithFolder &) = delete;
    AccountWithFolder &operator=(const AccountWithFolder &) = delete;
};
