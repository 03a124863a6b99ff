#pragma once
// The development server reached in process, as the benchmark programs reach
// it: every request of the account goes to the server with the user's
// credentials.

#include "libsync/account/creds/httpcredentials.h"

#include "devserver/accessmanager.h"
#include "devserver/server.h"

namespace Bench {

inline const QString userName = QStringLiteral("alice");

class AuthorizedAccessManager : public DevServer::AccessManager
{
public:
    using DevServer::AccessManager::AccessManager;

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override
    {
        QNetworkRequest r(request);
        r.setRawHeader("Authorization", "Basic " + QByteArray("alice:secret").toBase64());
        return DevServer::AccessManager::createRequest(op, r, outgoingData);
    }
};

class InProcessCredentials : public FRW::HttpCredentials
{
public:
    explicit InProcessCredentials(DevServer::Server *server)
        : FRW::HttpCredentials(userName, QStringLiteral("secret"))
        , _server(server)
    {
    }
    QNetworkAccessManager *createQNAM() const override { return new AuthorizedAccessManager(_server); }
    void askFromUser() override { emit asked(); }

private:
    DevServer::Server *_server;
};

}
