#pragma once
// Alice's account connected to the development server over loopback HTTP, in
// a settings folder of the test's own; the server can be set up before
// connect() and the account goes with the object.

#include "devserveraccount.h"

namespace GuiTest {

struct LoopbackAlice
{
    ProgramFolders program;
    DevServer::ServerModel model;
    DevServer::Server server {&model};
    std::unique_ptr<DevServer::HttpServer> http;
    FRW::AccountStatePtr state;

    void connect() { connectAlice(model, server, http, SyncTest::Transport::Http, state); }
    ~LoopbackAlice()
    {
        if (state) {
            FRW::AccountManager::instance()->removeAccountState(state.data());
        }
    }
};

}
