#pragma once
// Shared helpers of the account tests: HTTP credentials with a prompt that
// answers at once, and accounts on a development server.

#include "libsync/account/account.h"
#include "libsync/account/creds/httpcredentials.h"

namespace AccountTest {

// HTTP credentials whose password prompt ends at once without a new password.
class PromptlessHttpCredentials : public FRW::HttpCredentials
{
public:
    using FRW::HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }
};

}

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QNetworkReply>

namespace AccountTest {

// The development server in memory, reached over loopback HTTP, with the
// users alice and bob.
struct LoopbackServer
{
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    DevServer::HttpServer http{&server};

    LoopbackServer()
    {
        model.addUser(QStringLiteral("alice"), QStringLiteral("alice-secret"), QStringLiteral("Alice A."));
        model.addUser(QStringLiteral("bob"), QStringLiteral("bob-secret"));
        http.listen(QHostAddress::LocalHost, 0);
    }

    QUrl url(const QString &path = QString()) const { return QUrl(QString::fromLatin1(http.baseUrl()) + path); }

    // An account of this server with HTTP credentials of the given user.
    FRW::AccountPtr account(const QString &user = QStringLiteral("alice"), const QString &password = QStringLiteral("alice-secret"))
    {
        auto account = FRW::Account::create();
        account->setUrl(url());
        account->setId(QStringLiteral("1"));
        account->setCredentials(new PromptlessHttpCredentials(user, password));
        return account;
    }
};

// Waits for the end of a reply (at most 20 s).
inline bool waitForReply(QNetworkReply *reply)
{
    if (!reply->isFinished()) {
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(20000, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return reply->isFinished();
}

inline int httpStatus(QNetworkReply *reply)
{
    return reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

}
