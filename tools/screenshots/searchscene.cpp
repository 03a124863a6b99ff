// The search window of alice's account against the development server, and
// the edit-locally loading window.
#include "searchscene.h"
#include "sceneitems.h"

#include "devserver/searchroutes.h"
#include "devserver/server.h"
#include "gui/search/unifiedsearchresultslistmodel.h"
#include "gui/search/unifiedsearchwindows.h"
#include "gui/tray/trayqml.h"

#include <QtCore/QCoreApplication>
#include <QtQml/QQmlEngine>
#include <QtQuick/QQuickWindow>


using namespace FRW;

namespace {

// Every title holds the word "budget", the term the scenes of captureSearchWindow search for, so
// keep it in any entry added here.
void fillServer(DevServer::Server &server)
{
    DevServer::SearchRoutes *search = server.search();
    // The Loading scene waits for exactly three held replies, one for each provider set here. A
    // fourth provider needs that count changed too.
    search->setProviders({{QStringLiteral("files"), QStringLiteral("Files"), 1}, {QStringLiteral("mail"), QStringLiteral("Mail"), 5},
        {QStringLiteral("calendar"), QStringLiteral("Events"), 10}});
    QList<DevServer::SearchEntry> files;
    // The files app names a file's icon after its type, a folder's "icon-folder".
    const QList<QPair<QString, QString>> names{{QStringLiteral("Budget 2027.ods"), QStringLiteral("icon-filetype-spreadsheet")},
        {QStringLiteral("Budget draft.odt"), QStringLiteral("icon-filetype-document")}, {QStringLiteral("Budget review notes.md"), QStringLiteral("icon-filetype-text")},
        {QStringLiteral("Budget slides"), QStringLiteral("icon-folder")}, {QStringLiteral("Old budget.ods"), QStringLiteral("icon-filetype-spreadsheet")},
        {QStringLiteral("Budget archive.zip"), QStringLiteral("icon-filetype-package")}};
    for (const auto &[name, icon] : names) {
        DevServer::SearchEntry e;
        e.title = name;
        e.subline = QStringLiteral("in Finance/Planning");
        e.resourceUrl = QStringLiteral("/apps/files/?dir=/Finance/Planning&scrollto=") + name;
        e.icon = icon;
        files.append(e);
    }
    search->setEntries(QStringLiteral("files"), files);
    DevServer::SearchEntry mail;
    mail.title = QStringLiteral("Re: Budget meeting on Thursday");
    mail.subline = QStringLiteral("Bob B. — the figures are in the shared sheet");
    mail.icon = QStringLiteral("icon-mail");
    mail.resourceUrl = QStringLiteral("/apps/mail/box/1/thread/7");
    // Copied from the first mail, so it keeps that one's icon and address; just the title and the
    // subline differ.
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

// The result tells whether the picture was written, not whether the state was reached: a scene
// that runs out of time is still photographed as it stands.
bool captureSearchWindow(DevServer::Server &server, const QUrl &url, SearchSceneState state, const QString &file)
{
    fillServer(server);
    // Done before the account connects, so that a fault left by an earlier scene cannot answer its
    // requests.
    server.clearFaults();
    ConnectedAccount connected(url);
    const AccountStatePtr &accountState = connected.state;

    QQmlEngine engine;
    prepareTrayQmlEngine(&engine);
    // Declared after the account and the engine and so destroyed before them, as the window uses
    // both.
    UnifiedSearchWindows windows(&engine);
    QQuickWindow *window = windows.showSearchWindow(accountState.data(),
        QVariantMap{{QStringLiteral("avatar"), QVariant(QString())}, {QStringLiteral("name"), QVariant(QStringLiteral("Alice A."))},
            {QStringLiteral("server"), QVariant(QString(url.host() + QLatin1Char(':') + QString::number(url.port())))}});
    if (!window) {
        return false;
    }
    auto *model = qobject_cast<UnifiedSearchResultsListModel *>(window->property("searchModel").value<QObject *>());
    using State = UnifiedSearchResultsListModel::SearchState;
    switch (state) {
    case SearchSceneState::Empty:
        settle([&] { return window->isExposed(); });
        break;
    case SearchSceneState::Loading: {
        // The server keeps the replies to the providers' searches back, so the search stays in
        // progress until releaseAllHeld below.
        DevServer::Fault hold;
        hold.method = "GET";
        hold.path = QStringLiteral("/ocs/v2.php/search/providers/*");
        hold.holdBack = true;
        server.addFault(hold);
        model->setSearchTerm(QStringLiteral("budget"));
        // Three held replies mean that the requests to all providers are out, not just the first.
        settle([&] { return model->isSearchInProgress() && server.heldReplyCount() == 3; });
        break;
    }
    case SearchSceneState::Results:
        model->setSearchTerm(QStringLiteral("budget"));
        // Both are asked for, so that the picture is not taken while a request is still running.
        settle([&] { return model->searchState() == State::Results && !model->isSearchInProgress(); });
        break;
    case SearchSceneState::Error:
        // The pattern covers the searches of all the providers, so none of them brings results
        // that would keep the model out of its error state.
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
    // Kept until the picture is saved, since releasing the replies earlier would end the loading
    // state. The next scene then finds the server without faults or held replies.
    server.clearFaults();
    server.releaseAllHeld();
    window->close();
    // Gives the closing window's events a turn while the engine and the account still exist.
    QCoreApplication::processEvents();
    return saved;
}
