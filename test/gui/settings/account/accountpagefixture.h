#pragma once
// Alice's account over loopback HTTP with one sync folder of the whole remote
// tree, as the folder manager keeps it: the ground of the account page tests.

#include "../../guifixture.h"
#include "testutils/syncfixture.h"

#include "gui/account/accountstate.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderman.h"
#include "common/plugin.h"

#include "gui/settings/account/accountsettings.h"
#include "gui/settings/account/folderstatusview.h"

#include <QtCore/QDir>
#include <QtGui/QContextMenuEvent>
#include <QtWidgets/QMenu>

namespace AccountPageTest {

struct LoopbackFolder
{
    GuiTest::ProgramFolders program;
    GuiTest::Server server;
    QTemporaryDir dir;
    QString local = dir.path() + QStringLiteral("/Sync/");
    FRW::FolderMan folderMan;
    FRW::AccountStatePtr state;
    FRW::Folder *folder = nullptr;

    LoopbackFolder()
    {
        server.model.remove(QLatin1String(GuiTest::alice), QStringLiteral("hello.txt"));
        server.model.setQuota(QLatin1String(GuiTest::alice), 10LL * 1024 * 1024 * 1024);
    }
    ~LoopbackFolder()
    {
        folderMan.unloadAndDeleteAllFolders();
        if (state)
            FRW::AccountManager::instance()->removeAccountState(state.data());
    }

    QString user() const { return QLatin1String(GuiTest::alice); }
    void mkdir(const QString &path) { QVERIFY(server.model.mkdir(user(), path).ok()); }
    void put(const QString &path, const QByteArray &data) { QVERIFY(server.model.putFile(user(), path, data, 1000).ok()); }

    // Connects the account and adds the folder, with virtual files of the mode.
    void connect(FRW::Vfs::Mode mode = FRW::Vfs::Off)
    {
        state = FRW::AccountStatePtr(FRW::AccountManager::instance()->addAccount(GuiTest::webflowAccount(server.url())));
        QTRY_COMPARE_WITH_TIMEOUT(state->state(), FRW::AccountState::Connected, 20000);
        QDir().mkpath(local);
        FRW::FolderDefinition d;
        d.alias = QStringLiteral("1");
        d.localPath = local;
        d.targetPath = QStringLiteral("/");
        d.journalPath = d.defaultJournalPath(state->account());
        d.virtualFilesMode = mode;
        std::unique_ptr<FRW::Vfs> vfs = FRW::createVfsFromPlugin(mode);
        QVERIFY(vfs);
        folder = folderMan.addFolderInternal(d, state.data(), std::move(vfs));
        QVERIFY(folder);
    }

    bool sync()
    {
        QSignalSpy finished(folder, &FRW::Folder::syncFinished);
        folderMan.scheduleFolder(folder);
        return finished.wait(30000);
    }

    // No sync runs and none waits to start.
    bool idle() const { return !folderMan.isAnySyncRunning() && folderMan.scheduleQueue().isEmpty(); }

    QStringList list(FRW::SyncJournalDb::SelectiveSyncListType type) const
    {
        bool ok = false;
        QStringList result = folder->journalDb()->getSelectiveSyncList(type, &ok);
        result.sort();
        return result;
    }

    // The server holds back its answers to method on path (a trailing "*" matches below it).
    void hold(const QByteArray &method, const QString &path)
    {
        server.server.addFault(DevServer::Fault::heldBack(method, path, -1));
    }

    int propfinds(const QString &pathEnd) const
    {
        int n = 0;
        for (const auto &r : server.server.requests()) {
            if (r.method == "PROPFIND" && r.path.endsWith(pathEnd))
                ++n;
        }
        return n;
    }
};

// The visible top-level window of that object name, if one shows.
inline QWidget *shownWindow(const QString &name)
{
    for (QWidget *w : QApplication::topLevelWidgets()) {
        if (w->isVisible() && w->objectName() == name)
            return w;
    }
    return nullptr;
}

// The account's page, shown and exposed.
inline std::unique_ptr<FRW::AccountSettings> shownPage(FRW::AccountState *state)
{
    auto page = std::make_unique<FRW::AccountSettings>(state);
    page->resize(800, 600);
    page->show();
    if (!QTest::qWaitForWindowExposed(page.get()))
        return nullptr;
    return page;
}

// The right mouse button on the folder's row of the page; the menu that pops up (null when none does).
inline QMenu *openFolderMenu(FRW::AccountSettings &page)
{
    QWidget *viewport = page.folderList()->viewport();
    const QPoint at = page.folderList()->visualRect(page.model()->index(0, 0)).center();
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, viewport->mapToGlobal(at));
    QApplication::sendEvent(viewport, &event);
    QMenu *menu = nullptr;
    QTest::qWaitFor([&] { return (menu = qobject_cast<QMenu *>(shownWindow(QStringLiteral("folderContextMenu")))) != nullptr; }, 5000);
    return menu;
}

}
