#pragma once
// Shared set-up of the network job tests: a development server on loopback
// HTTP with the user alice, an account with HTTP credentials pointing at it,
// and helpers to wait for jobs and to add answers of the test's choosing.

#include "testutils/accountfixture.h"

#include "libsync/network/abstractnetworkjob.h"
#include "libsync/account/account.h"

#include "devserver/httpserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"

#include <QtNetwork/QHostAddress>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

namespace NetworkJobTest {

using Handler = DevServer::Server::Handler;

struct Fixture
{
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    DevServer::HttpServer http{&server};
    // A second origin on another port, for cross-origin redirects.
    DevServer::HttpServer otherHttp{&server};
    FRW::AccountPtr account = FRW::Account::create();

    Fixture()
    {
        model.addUser(QStringLiteral("alice"), QStringLiteral("alice-secret"), QStringLiteral("Alice A."));
        http.listen(QHostAddress::LocalHost, 0);
        otherHttp.listen(QHostAddress::LocalHost, 0);
        account->setUrl(QUrl(QString::fromLatin1(http.baseUrl())));
        account->setDavUser(QStringLiteral("alice"));
        account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret")));
    }

    QUrl url(const QString &path) const { return QUrl(QString::fromLatin1(http.baseUrl()) + path); }
    QUrl otherUrl(const QString &path) const { return QUrl(QString::fromLatin1(otherHttp.baseUrl()) + path); }

    // An answer of the test's own: status, headers and body.
    void answer(const QByteArray &method, const QString &path, int status, const DevServer::HeaderList &headers = {},
        const QByteArray &body = QByteArray())
    {
        server.addRoute(method, path, [=](const DevServer::Request &, DevServer::Response &rs, const QString &) {
            rs.status = status;
            for (const auto &h : headers) {
                rs.setHeader(h.first, h.second);
            }
            rs.body = body;
        }, false);
    }

    QList<DevServer::RecordedRequest> requests() const { return server.requests(); }
};

// Waits until the spy has a signal (the server runs on this thread's event loop).
inline bool waitFor(QSignalSpy &spy, int timeoutMs = 20000)
{
    return !spy.isEmpty() || spy.wait(timeoutMs);
}

}
