#pragma once
// Alice's account on the development server, in process or over loopback
// HTTP, added to the account manager and connected.

#include "guifixture.h"
#include "testutils/syncfixture.h"

#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"

namespace GuiTest {

// Gives alice her app password on the server; with Http, starts the loopback
// transport in http first.
inline void connectAlice(DevServer::ServerModel &model, DevServer::Server &server, std::unique_ptr<DevServer::HttpServer> &http,
    SyncTest::Transport transport, FRW::AccountStatePtr &state)
{
    model.addUser(SyncTest::user, SyncTest::password, QStringLiteral("Alice A."));
    model.addAppPassword(SyncTest::user, QLatin1String(aliceAppPassword));
    FRW::AccountPtr account;
    if (transport == SyncTest::Transport::Http) {
        http = std::make_unique<DevServer::HttpServer>(&server);
        http->listen(QHostAddress::LocalHost, 0);
        account = webflowAccount(QUrl(QString::fromLatin1(http->baseUrl())));
    } else {
        account = FRW::AccountManager::createAccount();
        account->setUrl(QUrl(QStringLiteral("http://devserver.test")));
        account->setDavUser(SyncTest::user);
        account->setCredentials(new SyncTest::InProcessCredentials(&server));
    }
    state = FRW::AccountStatePtr(FRW::AccountManager::instance()->addAccount(account));
    QTRY_COMPARE_WITH_TIMEOUT(state->state(), FRW::AccountState::Connected, 20000);
}

}
