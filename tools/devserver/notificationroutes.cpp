/*
 * Answers three route groups on the development server from tables held in memory, and records
 * what clients sent. A test fills the tables through setters such as setAction and
 * addConversation, the client then calls the routes, and the test reads back the recorded hits and
 * chat messages. The push methods and addCapabilities are called from outside rather than by a
 * route, and the pushes go out through the server's push server if it has one.
 */
#include "devserver/notificationroutes.h"

#include "devserver/pushserver.h"
#include "devserver/server.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QUrl>

namespace DevServer {

NotificationRoutes::NotificationRoutes(Server *server)
    : _server(server)
{
    // The handlers capture this object's raw pointer, so it must live for as long as the server
    // can still call them.
    server->addRoute(QByteArray(), QLatin1String(actionRoot) + QLatin1Char('*'),
        [this](const Request &rq, Response &rs, const QString &) { action(rq, rs); });
    server->addRoute("POST", QLatin1String(chatRoot) + QLatin1Char('*'),
        [this](const Request &rq, Response &rs, const QString &user) { chat(rq, rs, user); });
    server->addRoute("GET", QLatin1String(teamFoldersPath),
        [this](const Request &rq, Response &rs, const QString &user) { teamFolders(rq, rs, user); });
}

void NotificationRoutes::action(const Request &request, Response &response)
{
    // The name is what follows actionRoot: ".../api/v1/action/accept" gives "accept", the same key
    // that setAction stores.
    const QString name = request.path().mid(int(qstrlen(actionRoot)));
    // Recorded before the lookup, so actionHits also shows calls to names that were never set and
    // got a 404.
    _actionHits.append({request.method, name, request.body});
    const auto it = _actions.constFind(name);
    if (it == _actions.constEnd()) {
        response.status = 404;
        response.body = "<?xml version=\"1.0\"?>\n<ocs><meta><status>failure</status><statuscode>404</statuscode></meta></ocs>\n";
        return;
    }
    response.status = it->httpStatus;
    // Either 100 or 200 counts as success. The HTTP status is set separately, so a reply with
    // httpStatus 200 and ocsStatus 404 arrives as HTTP 200 with "failure" in its body.
    const QByteArray status = it->ocsStatus == 100 || it->ocsStatus == 200 ? "ok" : "failure";
    if (it->json) {
        const QJsonObject meta{{QStringLiteral("status"), QString::fromLatin1(status)}, {QStringLiteral("statuscode"), it->ocsStatus}};
        response.body = QJsonDocument(QJsonObject{{QStringLiteral("ocs"), QJsonObject{{QStringLiteral("meta"), meta}, {QStringLiteral("data"), QJsonArray()}}}})
                            .toJson(QJsonDocument::Compact);
        response.setHeader("Content-Type", "application/json; charset=utf-8");
        return;
    }
    const QByteArray declaration = it->xmlWithEncoding ? "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" : "<?xml version=\"1.0\"?>";
    response.body = declaration + "\n<ocs><meta><status>" + status + "</status><statuscode>" + QByteArray::number(it->ocsStatus)
        + "</statuscode></meta><data/></ocs>\n";
    response.setHeader("Content-Type", "text/xml; charset=utf-8");
}

void NotificationRoutes::chat(const Request &request, Response &response, const QString &user)
{
    // The token is exactly one encoded segment: an unencoded "/" is no conversation.
    const QByteArray rest = request.rawPath.mid(int(qstrlen(chatRoot)));
    // The slash test below runs on the undecoded text: "a%2Fb" passes and is looked up as token
    // "a/b", while a plain "a/b" gets a 404.
    const QString token = QUrl::fromPercentEncoding(rest);
    if (rest.isEmpty() || rest.contains('/') || !_conversations.contains(token)) {
        Server::ocsAnswer(request, response, 404, QStringLiteral("Conversation not found"), QJsonArray());
        return;
    }
    const QString message = request.queryItem(QStringLiteral("message"));
    const QString replyTo = request.queryItem(QStringLiteral("replyTo"));
    _chat.append({user, token, message, replyTo});
    // The size is read after the append, so ids start at 1 and count up across all conversations
    // together.
    const QJsonObject stored{{QStringLiteral("id"), _chat.size()}, {QStringLiteral("token"), token},
        {QStringLiteral("actorId"), user}, {QStringLiteral("message"), message}};
    Server::ocsAnswer(request, response, 201, QString(), stored);
}

void NotificationRoutes::setTeamFolders(const QString &user, const QStringList &mountPoints)
{
    // One call turns the app on for all users, even when the list is empty; a user without an
    // entry then gets an empty object instead of a 404.
    _teamFoldersApp = true;
    _teamFolders.insert(user, mountPoints);
}

void NotificationRoutes::teamFolders(const Request &request, Response &response, const QString &user)
{
    if (!_teamFoldersApp) {
        response.status = 404;
        return;
    }
    QJsonObject data;
    // Ids are positions in the user's own list, starting at 1, and serve as the object keys too.
    // The same id can therefore mean different folders for two users.
    int id = 0;
    for (const QString &mountPoint : _teamFolders.value(user)) {
        ++id;
        data.insert(QString::number(id), QJsonObject{{QStringLiteral("id"), id}, {QStringLiteral("mount_point"), mountPoint}});
    }
    Server::ocsAnswer(request, response, 100, QString(), data);
}

void NotificationRoutes::pushActivity(const QString &user) const
{
    // Without a push server the call does nothing.
    if (auto *push = _server->pushServer()) {
        push->sendToUser(user, QStringLiteral("notify_activity"));
    }
}

void NotificationRoutes::pushNotification(const QString &user) const
{
    if (auto *push = _server->pushServer()) {
        push->sendToUser(user, QStringLiteral("notify_notification"));
    }
}

void NotificationRoutes::addCapabilities(QJsonObject *caps) const
{
    if (_teamFoldersApp) {
        caps->insert(QStringLiteral("groupfolders"), QJsonObject{{QStringLiteral("hasGroupFolders"), true}});
    }
}

}
