#pragma once
// The development server reached in process, as the benchmark programs reach
// it: every request of the account goes to the server with the user's
// credentials.

#include "libsync/account/creds/httpcredentials.h"

#include "devserver/accessmanager.h"
#include "devserver/server.h"

namespace Bench {

inline const QString userName = QStringLiteral("alice");
inline const QString userPassword = QStringLiteral("secret");

class InProcessCredentials : public FRW::HttpCredentials
{
public:
    explicit InProcessCredentials(DevServer::Server *server)
        : FRW::HttpCredentials(userName, userPassword)
        , _server(server)
    {
    }
    QNetworkAccessManager *createQNAM() const override
    {
        auto *manager = new DevServer::AccessManager(_server);
        manager->setBasicAuthorization(userName, userPassword);
        return manager;
    }
    void askFromUser() override { emit asked(); }

private:
    DevServer::Server *_server;
};

}
