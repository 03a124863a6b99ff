#pragma once
// What the tray's notifications act on: action endpoints that notifications
// link to (answered in XML with a "<statuscode>" or in JSON), the chat app's
// reply endpoint, the team-folder list, and the push messages that tell a
// client its activities or notifications changed.

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace DevServer {

class Server;
struct Request;
struct Response;

class NotificationRoutes
{
public:
    static constexpr char actionRoot[] = "/ocs/v2.php/apps/halvikdev/api/v1/action/";
    static constexpr char chatRoot[] = "/ocs/v2.php/apps/vesk/api/v1/chat/";
    static constexpr char teamFoldersPath[] = "/index.php/apps/groupfolders/folders";

    // How an action endpoint answers, whatever the method.
    struct ActionReply
    {
        int httpStatus = 200;
        int ocsStatus = 200;
        bool json = false; // JSON envelope instead of XML
        // XML whose declaration carries an encoding (the exact bare declaration is missing).
        bool xmlWithEncoding = false;
    };
    struct ActionHit
    {
        QByteArray method;
        QString name;
        QByteArray body;
    };
    struct ChatMessage
    {
        QString user;
        QString token;
        QString message;
        QString replyTo;
    };

    explicit NotificationRoutes(Server *server);

    // An action endpoint under actionRoot; the absolute URL is baseUrl + actionPath(name).
    void setAction(const QString &name, const ActionReply &reply) { _actions.insert(name, reply); }
    static QString actionPath(const QString &name) { return QLatin1String(actionRoot) + name; }
    QList<ActionHit> actionHits() const { return _actionHits; }

    // Conversations that accept replies; others answer 404.
    void addConversation(const QString &token) { _conversations.insert(token); }
    QList<ChatMessage> chatMessages() const { return _chat; }

    // The team folders a user can reach, by mount point; the app and its
    // capability exist once this was called.
    void setTeamFolders(const QString &user, const QStringList &mountPoints);

    // Push messages to every logged-in push connection of the user.
    void pushActivity(const QString &user) const;
    void pushNotification(const QString &user) const;

    void addCapabilities(QJsonObject *caps) const;

private:
    void action(const Request &request, Response &response);
    void chat(const Request &request, Response &response, const QString &user);
    void teamFolders(const Request &request, Response &response, const QString &user);

    Server *_server;
    QHash<QString, ActionReply> _actions;
    QList<ActionHit> _actionHits;
    QSet<QString> _conversations;
    QList<ChatMessage> _chat;
    bool _teamFoldersApp = false;
    QHash<QString, QStringList> _teamFolders;
};

}
