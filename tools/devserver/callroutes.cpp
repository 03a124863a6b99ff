/*
 * Answers who is in the call of a conversation, in one of two URL and JSON forms, and adds two app
 * capabilities. The constructor registers one GET route per form; both lead to participants(),
 * which turns away the form that does not fit the server's version, looks the token up among the
 * users set beforehand and wraps the list through answer(). addCapabilities() reads switches kept
 * in the same object. The routes capture this object's address, so it must live as long as the
 * server can call them.
 */
#include "devserver/callroutes.h"

#include "devserver/server.h"

#include <QtCore/QUrl>
#include <QtCore/QVersionNumber>

namespace DevServer {

namespace {
const QString v4Path = QStringLiteral("/ocs/v2.php/apps/vesk/api/v4/call/");
const QString v1Path = QStringLiteral("/ocs/v2.php/apps/vesk/api/v1/call/");

void answer(const Request &request, Response &response, int statusCode, const QString &message, const QJsonValue &data)
{
    // ocsBody() can change http through the pointer, so the response's status is taken from it
    // only after that call.
    int http = 200;
    response.body = Server::ocsBody(request, statusCode, message, data, &http);
    response.status = http;
    response.setHeader("Content-Type", "application/json; charset=utf-8");
}
}

CallRoutes::CallRoutes(Server *server)
    : _server(server)
{
    server->addRoute("GET", v4Path + QLatin1Char('*'),
        [this](const Request &rq, Response &rs, const QString &) { participants(rq, rs, true); });
    server->addRoute("GET", v1Path + QLatin1Char('*'),
        [this](const Request &rq, Response &rs, const QString &) { participants(rq, rs, false); });
}

void CallRoutes::participants(const Request &request, Response &response, bool v4)
{
    // The v4 API came with 22.0.0; older servers only know v1.
    const bool hasV4 = QVersionNumber::fromString(_server->version()).majorVersion() >= 22;
    // Each form is refused where the other one is spoken: version 21.0.5 has major number 21, so
    // v1 answers and v4 gets a 404; from 22 on it is the reverse.
    if (v4 != hasV4) {
        answer(request, response, 404, QStringLiteral("Unknown API"), QJsonArray());
        return;
    }
    // The token is the one raw segment after the prefix, decoded: an
    // unencoded "/" makes it more than one, which no conversation has.
    const QByteArray rest = request.rawPath.mid((v4 ? v4Path : v1Path).toUtf8().size());
    const QString token = QUrl::fromPercentEncoding(rest);
    const auto it = _participants.constFind(token);
    if (rest.isEmpty() || rest.contains('/') || it == _participants.constEnd()) {
        answer(request, response, 404, QStringLiteral("Conversation not found"), QJsonArray());
        return;
    }
    QJsonArray list;
    for (const QString &user : *it) {
        QJsonObject entry {{QStringLiteral("displayName"), user}, {QStringLiteral("inCall"), 7}};
        if (v4) {
            entry.insert(QStringLiteral("actorType"), QStringLiteral("users"));
            entry.insert(QStringLiteral("actorId"), user);
        } else {
            entry.insert(QStringLiteral("userId"), user);
        }
        list.append(entry);
    }
    answer(request, response, 200, QString(), list);
}

void CallRoutes::addCapabilities(QJsonObject *caps) const
{
    if (_userStatus) {
        caps->insert(QStringLiteral("user_status"),
            QJsonObject {{QStringLiteral("enabled"), true}, {QStringLiteral("restore"), true}, {QStringLiteral("supports_emoji"), true},
                {QStringLiteral("supports_busy"), _busy}});
    }
    if (_assistant) {
        caps->insert(QStringLiteral("assistant"), QJsonObject {{QStringLiteral("enabled"), true}, {QStringLiteral("version"), QStringLiteral("2.1.0")}});
    }
}

}
