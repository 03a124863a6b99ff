#pragma once
// The push web socket: clients log in with two text messages (user name, then
// password or app password) and are told of changes of their user's files.

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtNetwork/QSslConfiguration>

class QWebSocket;
class QWebSocketServer;

namespace DevServer {

class ServerModel;

class PushServer : public QObject
{
    Q_OBJECT
public:
    explicit PushServer(ServerModel *model, QObject *parent = nullptr);
    ~PushServer() override;

    // Listens on the loopback address; a TLS configuration makes it "wss".
    bool listen(quint16 port = 0, const QSslConfiguration &tls = QSslConfiguration());
    quint16 port() const;
    QByteArray url() const; // "ws://127.0.0.1:<port>/push/ws" or "wss://localhost:<port>/push/ws"

    // Called by the server for every changed id; coalesced per event-loop turn.
    void fileChanged(const QString &user, qint64 fileId);
    // Sends a text message to every logged-in connection of the user.
    void sendToUser(const QString &user, const QString &message);
    int authenticatedConnections(const QString &user) const;
    // When false, logins are refused with "err: Invalid credentials".
    void setAcceptLogins(bool accept) { _acceptLogins = accept; }

signals:
    void authenticated(const QString &user);
    void messageReceived(const QString &message);

private:
    struct Connection
    {
        QString user;
        bool authenticated = false;
        bool gotUser = false;
        bool wantsFileIds = false;
    };
    void onNewConnection();
    void onText(QWebSocket *socket, const QString &message);
    void flush();

    ServerModel *_model;
    QWebSocketServer *_server = nullptr;
    bool _secure = false;
    bool _acceptLogins = true;
    QHash<QWebSocket *, Connection> _connections;
    QHash<QString, QList<qint64>> _pendingIds;
    bool _flushScheduled = false;
};

}
