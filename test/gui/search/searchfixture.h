#pragma once
// The search tests' set-up: the development server (in process, or on
// loopback HTTP) with alice, her account connected as the program connects
// it, search providers with entries, and the links the program opens.

#include "devserveraccount.h"
#include "guifixture.h"
#include "openedlinks.h"
#include "testutils/syncfixture.h"

#include "devserver/searchroutes.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/guiutility.h"


namespace SearchTest {

using SyncTest::Transport;

using GuiTest::OpenedLinks;

inline DevServer::SearchEntry entry(const QString &title, const QString &subline = QString(), const QString &resourceUrl = QString())
{
    DevServer::SearchEntry e;
    e.title = title;
    e.subline = subline;
    e.resourceUrl = resourceUrl;
    return e;
}

struct Fixture
{
    GuiTest::ProgramFolders program;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    std::unique_ptr<DevServer::HttpServer> http;
    FRW::AccountStatePtr state;

    explicit Fixture(Transport transport = Transport::InProcess)
    {
        GuiTest::connectAlice(model, server, http, transport, state);
    }
    ~Fixture() { FRW::AccountManager::instance()->removeAccountState(state.data()); }

    DevServer::SearchRoutes *search() const { return server.search(); }

    QList<DevServer::RecordedRequest> requests(const QString &pathPrefix) const
    {
        QList<DevServer::RecordedRequest> out;
        const auto all = server.requests();
        for (const auto &r : all) {
            if (r.path.startsWith(pathPrefix)) {
                out.append(r);
            }
        }
        return out;
    }

    QList<DevServer::RecordedRequest> providerListRequests() const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : requests(QStringLiteral("/ocs/v2.php/search/providers"))) {
            if (r.path == QLatin1String("/ocs/v2.php/search/providers")) {
                out.append(r);
            }
        }
        return out;
    }

    QList<DevServer::RecordedRequest> searchRequests() const
    {
        QList<DevServer::RecordedRequest> out;
        for (const auto &r : requests(QStringLiteral("/ocs/v2.php/search/providers/"))) {
            out.append(r);
        }
        return out;
    }

    // A fault that holds back the answers to a path until released.
    void holdBack(const QString &path, int times = 1)
    {
        server.addFault(DevServer::Fault::heldBack("GET", path, times));
    }
};

}
