#pragma once
// A sync folder of alice's account on the in-process development server,
// found through the folder manager as the program finds it.

#include "guifixture.h"
#include "testutils/syncfixture.h"

#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/folders/folderman.h"

#include <QtCore/QDir>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

namespace SyncFolderTest {

struct FolderFixture
{
    GuiTest::ProgramFolders program;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    QTemporaryDir dir;
    QString local = dir.path() + QStringLiteral("/Sync/");
    FRW::FolderMan folderMan;
    FRW::AccountStatePtr state;
    FRW::Folder *folder = nullptr;

    explicit FolderFixture(const QString &targetPath = QStringLiteral("/"))
    {
        model.addUser(SyncTest::user, SyncTest::password, QStringLiteral("Alice A."));
        QDir().mkpath(local);
        auto account = FRW::AccountManager::createAccount();
        account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
        account->setDavUser(SyncTest::user);
        account->setCredentials(new SyncTest::InProcessCredentials(&server));
        state = FRW::AccountStatePtr(FRW::AccountManager::instance()->addAccount(account));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), FRW::AccountState::Connected, 20000);

        FRW::FolderDefinition d;
        d.alias = QStringLiteral("1");
        d.localPath = local;
        d.targetPath = targetPath;
        d.journalPath = d.defaultJournalPath(account);
        folder = folderMan.addFolderInternal(d, state.data(), std::make_unique<FRW::VfsOff>());
    }
    ~FolderFixture()
    {
        folderMan.unloadAndDeleteAllFolders();
        FRW::AccountManager::instance()->removeAccountState(state.data());
    }

    FRW::AccountPtr account() const { return state->account(); }

    // Runs the folder's sync to its end: a run that starts after this call.
    // The folder watcher may have started one of its own on the test's last
    // changes; that one ends first, since its end is not the run asked for.
    bool sync()
    {
        if (folder->isSyncRunning()) {
            QSignalSpy running(folder, &FRW::Folder::syncFinished);
            if (!running.wait(30000))
                return false;
        }
        QSignalSpy started(folder, &FRW::Folder::syncStarted);
        QSignalSpy finished(folder, &FRW::Folder::syncFinished);
        folderMan.scheduleFolder(folder);
        return QTest::qWaitFor([&] { return !started.isEmpty() && !finished.isEmpty(); }, 30000);
    }

    void writeLocal(const QString &relative, const QByteArray &content) const
    {
        const QString path = local + relative;
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.flush();
        // Older than the run, so that the run takes it as it is.
        file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
    }

    QList<DevServer::RecordedRequest> requests(const QByteArray &method) const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : server.requests()) {
            if (r.method == method) {
                out.append(r);
            }
        }
        return out;
    }
};

}
