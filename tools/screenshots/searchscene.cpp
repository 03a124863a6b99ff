// The search window of alice's account against the development server, and
// the edit-locally loading window.
#include "searchscene.h"

#include "devserver/searchroutes.h"
#include "devserver/server.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/editlocally/editlocallyloadingwindow.h"
#include "gui/search/unifiedsearchresultslistmodel.h"
#include "gui/search/unifiedsearchwindows.h"
#include "gui/tray/trayqml.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QDeadlineTimer>
#include <QtCore/QEventLoop>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>

#include <functional>
#include <iostream>

using namespace FRW;

namespace {

void settle(const std::function<bool()> &done, int timeoutMs = 30000)
{
    const QDeadlineTimer deadline(timeoutMs);
    while (!done() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    // Let images and layout catch up.
    const QDeadlineTimer pause(400);
    while (!pause.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
}

bool save(QQuickWindow *window, const QString &file)
{
    const bool saved = window->grabWindow().save(file);
    std::cout << (saved ? "wrote " : "could not write ") << qPrintable(file) << std::endl;
    return saved;
}

void fillServer(DevServer::Server &server)
{
    DevServer::SearchRoutes *search = server.search();
    search->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}, {QStringLiteral("mail"), QStringLiteral("Mail"), 5},
        {QStringLiteral("calendar"), QStringLiteral("Events"), 10}});
    QList<DevServer::SearchEntry> files;
    const QStringList names{QStringLiteral("Budget 2027.ods"), QStringLiteral("Budget draft.odt"), QStringLiteral("Budget review notes.md"),
        QStringLiteral("Budget slides.odp"), QStringLiteral("Old budget.ods"), QStringLiteral("Budget archive.zip")};
    for (const QString &name : names) {
        DevServer::SearchEntry e;
        e.title = name;
        e.subline = QStringLiteral("in Finance/Planning");
        e.resourceUrl = QStringLiteral("/apps/files/?dir=/Finance/Planning&scrollto=") + name;
        e.icon = QStringLiteral("icon-folder");
        files.append(e);
    }
    search->setEntries(QStringLiteral("files"), files);
    DevServer::SearchEntry mail;
    mail.title = QStringLiteral("Re: Budget meeting on Thursday");
    mail.subline = QStringLiteral("Bob B. — the figures are in the shared sheet");
    mail.icon = QStringLiteral("icon-mail");
    mail.resourceUrl = QStringLiteral("/apps/mail/box/1/thread/7");
    DevServer::SearchEntry mail2 = mail;
    mail2.title = QStringLiteral("Budget approved");
    mail2.subline = QStringLiteral("Carol C.");
    search->setEntries(QStringLiteral("mail"), {mail, mail2});
    DevServer::SearchEntry event;
    event.title = QStringLiteral("Budget planning");
    event.subline = QStringLiteral("Thursday, 10:00 – 11:30");
    event.icon = QStringLiteral("icon-calendar");
    search->setEntries(QStringLiteral("calendar"), {event});
}

}

bool captureSearchWindow(DevServer::Server &server, const QUrl &url, SearchSceneState state, const QString &file)
{
    fillServer(server);
    server.clearFaults();
    AccountPtr account = AccountManager::createAccount();
    account->setUrl(url);
    account->setDavUser(QStringLiteral("alice"));
    account->setCredentials(new HttpCredentialsGui(QStringLiteral("alice"), QStringLiteral("alice-secret"), QByteArray(), QByteArray()));
    AccountStatePtr accountState(AccountManager::instance()->addAccount(account));
    settle([&] { return accountState->isConnected(); }, 20000);

    QQmlEngine engine;
    UnifiedSearchWindows windows(&engine);
    QQuickWindow *window = windows.showSearchWindow(accountState.data(),
        QVariantMap{{QStringLiteral("avatar"), QVariant(QString())}, {QStringLiteral("name"), QVariant(QStringLiteral("Alice A."))},
            {QStringLiteral("server"), QVariant(QString(url.host() + QLatin1Char(':') + QString::number(url.port())))}});
    if (!window) {
        AccountManager::instance()->removeAccountState(accountState.data());
        return false;
    }
    auto *model = qobject_cast<UnifiedSearchResultsListModel *>(window->property("searchModel").value<QObject *>());
    using State = UnifiedSearchResultsListModel::SearchState;
    switch (state) {
    case SearchSceneState::Empty:
        settle([&] { return window->isExposed(); });
        break;
    case SearchSceneState::Loading: {
        DevServer::Fault hold;
        hold.method = "GET";
        hold.path = QStringLiteral("/ocs/v2.php/search/providers/*");
        hold.holdBack = true;
        server.addFault(hold);
        model->setSearchTerm(QStringLiteral("budget"));
        settle([&] { return model->isSearchInProgress() && server.heldReplyCount() == 3; });
        break;
    }
    case SearchSceneState::Results:
        model->setSearchTerm(QStringLiteral("budget"));
        settle([&] { return model->searchState() == State::Results && !model->isSearchInProgress(); });
        break;
    case SearchSceneState::Error:
        server.addFault([] {
            DevServer::Fault fail;
            fail.method = "GET";
            fail.path = QStringLiteral("/ocs/v2.php/search/providers/*");
            fail.status = 503;
            return fail;
        }());
        model->setSearchTerm(QStringLiteral("budget"));
        settle([&] { return model->searchState() == State::SearchError; });
        break;
    }
    const bool saved = save(window, file);
    server.clearFaults();
    server.releaseAllHeld();
    window->close();
    QCoreApplication::processEvents();
    AccountManager::instance()->removeAccountState(accountState.data());
    return saved;
}

bool captureEditLocallyLoading(const QString &file)
{
    QQmlEngine engine;
    prepareTrayQmlEngine(&engine);
    EditLocallyLoadingWindow loading(&engine);
    loading.open(QStringLiteral("Quarterly report 2027.odt"));
    if (!loading.window()) {
        return false;
    }
    settle([&] { return loading.window()->isExposed(); });
    const bool saved = save(loading.window(), file);
    loading.close();
    return saved;
}
