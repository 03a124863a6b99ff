#pragma once
// The folder manager with one connected account against the in-process
// development server, and folders in a temporary folder of the test's own.

#include "guifixture.h"
#include "testutils/syncfixture.h"

#include "gui/account/accountmanager.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"

#include <QtCore/QDir>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <functional>
#include <memory>

namespace FolderTest {

struct FolderManFixture
{
    GuiTest::ProgramFolders program;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    QTemporaryDir dir;
    FRW::AccountStatePtr state;
    std::unique_ptr<FRW::FolderMan> folderMan;

    // beforeConnect prepares the server (and the program's settings) before
    // the account first talks to it.
    explicit FolderManFixture(const std::function<void(FolderManFixture &)> &beforeConnect = {})
    {
        model.addUser(SyncTest::user, SyncTest::password, QStringLiteral("Alice A."));
        model.putFile(SyncTest::user, QStringLiteral("hello.txt"), "hello", 0);
        if (beforeConnect)
            beforeConnect(*this);
        auto account = FRW::AccountManager::createAccount();
        account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
        account->setDavUser(SyncTest::user);
        account->setCredentials(new SyncTest::InProcessCredentials(&server));
        state = FRW::AccountStatePtr(FRW::AccountManager::instance()->addAccount(account));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), FRW::AccountState::Connected, 20000);
        folderMan = std::make_unique<FRW::FolderMan>();
    }
    ~FolderManFixture()
    {
        folderMan->unloadAndDeleteAllFolders();
        folderMan.reset();
        FRW::AccountManager::instance()->removeAccountState(state.data());
    }

    // A local folder below the test's folder, made; its path ends in "/".
    QString local(const QString &name) const
    {
        const QString path = dir.path() + QLatin1Char('/') + name + QLatin1Char('/');
        QDir().mkpath(path);
        return path;
    }
    FRW::FolderDefinition definition(const QString &alias, const QString &localName, const QString &target = QStringLiteral("/")) const
    {
        FRW::FolderDefinition d;
        d.alias = alias;
        d.localPath = local(localName);
        d.targetPath = target;
        d.ignoreHiddenFiles = true;
        return d;
    }
    FRW::Folder *add(const QString &alias, const QString &localName, const QString &target = QStringLiteral("/"))
    {
        return folderMan->addFolder(state.data(), definition(alias, localName, target));
    }
    // Queues the folder and waits for the end of its run.
    bool run(FRW::Folder *folder)
    {
        QSignalSpy finished(folder, &FRW::Folder::syncFinished);
        folderMan->scheduleFolder(folder);
        return finished.wait(30000);
    }
    // A file on the server, with its parent folders.
    void putFile(const QString &path, const QByteArray &data)
    {
        const QStringList parts = path.split(QLatin1Char('/'));
        for (int i = 1; i < parts.size(); ++i)
            model.mkdir(SyncTest::user, parts.mid(0, i).join(QLatin1Char('/')));
        model.putFile(SyncTest::user, path, data, 0);
    }
    QString davPath(const QString &path) const { return QStringLiteral("/remote.php/dav/files/alice/") + path; }
    QList<DevServer::RecordedRequest> requests(const QByteArray &method, const QString &path) const
    {
        QList<DevServer::RecordedRequest> out;
        const auto all = server.requests();
        for (const auto &r : all) {
            if (r.method == method && r.path == path)
                out.append(r);
        }
        return out;
    }
    // The server's answer to this request waits for server.releaseHeld().
    void holdBack(const QByteArray &method, const QString &path)
    {
        server.addFault(DevServer::Fault::heldBack(method, path));
    }
};

}
