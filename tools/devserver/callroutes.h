#pragma once
// The chat app's call participants ("who is in the call of a conversation"),
// in the v4 form for servers from 22.0.0 on ("actorId") and the v1 form
// below ("userId"), and the user-status and assistant capabilities that go
// with the tray's windows, busy status included.

#include <QtCore/QHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>

namespace DevServer {

class Server;
struct Request;
struct Response;

class CallRoutes
{
public:
    explicit CallRoutes(Server *server);

    // The users in the call of a conversation; a token never set is no
    // conversation (404), an empty list a call nobody is in any more.
    void setParticipants(const QString &token, const QStringList &users) { _participants.insert(token, users); }

    // Off unless switched on: the user-status app (with emoji, and busy when
    // asked) and the assistant app.
    void setUserStatusEnabled(bool on, bool busySupported = true)
    {
        _userStatus = on;
        _busy = busySupported;
    }
    void setAssistantEnabled(bool on) { _assistant = on; }
    void addCapabilities(QJsonObject *caps) const;

private:
    void participants(const Request &request, Response &response, bool v4);

    Server *_server;
    QHash<QString, QStringList> _participants;
    bool _userStatus = false;
    bool _busy = true;
    bool _assistant = false;
};

}
