/*
 * Runs a WebSocket server that tells logged-in clients when files or other data of their user
 * changed. A connection first sends a user name, then the secret, and from then on receives
 * messages for that user. File changes are collected per user and sent together from the event
 * loop, while sendToUser delivers at once. Everything depends on the connection table, which gains
 * an entry on connect and loses it on disconnect.
 */
#include "devserver/pushserver.h"
#include "devserver/servermodel.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtNetwork/QHostAddress>
#include <QtWebSockets/QWebSocket>
#include <QtWebSockets/QWebSocketServer>

Q_LOGGING_CATEGORY(lcDevPush, "brimvale.devserver.push", QtInfoMsg)

namespace DevServer {

PushServer::PushServer(ServerModel *model, QObject *parent)
    : QObject(parent)
    , _model(model)
{
}

PushServer::~PushServer() = default;

bool PushServer::listen(quint16 port, const QSslConfiguration &tls)
{
    // TLS is used only if the configuration brings a certificate; otherwise the server speaks
    // plain WebSocket, and url() follows the same choice.
    _secure = !tls.isNull() && !tls.localCertificate().isNull();
    _server = new QWebSocketServer(QStringLiteral("halvik-devserver push"),
        _secure ? QWebSocketServer::SecureMode : QWebSocketServer::NonSecureMode, this);
    if (_secure) {
        _server->setSslConfiguration(tls);
    }
    connect(_server, &QWebSocketServer::newConnection, this, &PushServer::onNewConnection);
    // With port 0 the system picks a free port, which port() then reports. The result is false if
    // listening fails.
    return _server->listen(QHostAddress::LocalHost, port);
}

quint16 PushServer::port() const
{
    return _server ? _server->serverPort() : 0;
}

QByteArray PushServer::url() const
{
    // The same host name as the HTTP side: clients send credentials only to their own host.
    return QByteArray(_secure ? "wss://localhost:" : "ws://127.0.0.1:") + QByteArray::number(port()) + "/push/ws";
}

void PushServer::onNewConnection()
{
    // One signal can stand for several waiting sockets, so the queue is emptied until it returns
    // null.
    while (QWebSocket *socket = _server->nextPendingConnection()) {
        _connections.insert(socket, Connection());
        connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString &m) { onText(socket, m); });
        connect(socket, &QWebSocket::disconnected, this, [this, socket] {
            // The entry goes first, so the loops that send can't reach a closed socket. Deletion
            // is deferred because the socket is still emitting this signal.
            _connections.remove(socket);
            socket->deleteLater();
        });
    }
}

void PushServer::onText(QWebSocket *socket, const QString &message)
{
    auto it = _connections.find(socket);
    if (it == _connections.end()) {
        return;
    }
    emit messageReceived(message);
    Connection &c = *it;
    if (!c.authenticated) {
        // The first message is taken as the user name without an answer; whether the user exists
        // shows only once the secret arrives.
        if (!c.gotUser) {
            c.user = message;
            c.gotUser = true;
            return;
        }
        // The second message is the secret; it is never logged.
        if (_acceptLogins && _model->checkCredentials(c.user, message)) {
            c.authenticated = true;
            socket->sendTextMessage(QStringLiteral("authenticated"));
            emit authenticated(c.user);
        } else {
            // The login starts over, so the client must send the user name again before another
            // secret.
            c.gotUser = false;
            socket->sendTextMessage(QStringLiteral("err: Invalid credentials"));
        }
        return;
    }
    // Once logged in, this exact text is the only message that has an effect.
    if (message == QLatin1String("listen notify_file_id")) {
        c.wantsFileIds = true;
    }
}

void PushServer::fileChanged(const QString &user, qint64 fileId)
{
    // A burst of changes in one folder names that folder once.
    QList<qint64> &pending = _pendingIds[user];
    if (!pending.contains(fileId)) {
        pending.append(fileId);
    }
    if (!_flushScheduled) {
        _flushScheduled = true;
        // A zero timer fires when control returns to the event loop, so changes reported in one go
        // share a single flush.
        QTimer::singleShot(0, this, &PushServer::flush);
    }
}

void PushServer::flush()
{
    _flushScheduled = false;
    // The table is emptied and the flag cleared before sending, so a change reported from here on
    // starts a new batch with its own timer.
    const auto pending = std::exchange(_pendingIds, {});
    for (auto it = pending.begin(); it != pending.end(); ++it) {
        QJsonArray ids;
        for (qint64 id : it.value()) {
            ids.append(id);
        }
        const QString idMessage = QStringLiteral("notify_file_id ") + QString::fromUtf8(QJsonDocument(ids).toJson(QJsonDocument::Compact));
        for (auto c = _connections.begin(); c != _connections.end(); ++c) {
            if (c->authenticated && c->user == it.key()) {
                // For pending ids 7 and 9, a client that asked for ids gets "notify_file_id
                // [7,9]", and others get a bare "notify_file" that names nothing.
                c.key()->sendTextMessage(c->wantsFileIds ? idMessage : QStringLiteral("notify_file"));
            }
        }
    }
}

void PushServer::sendToUser(const QString &user, const QString &message)
{
    // A user may have several connections, and each one that has logged in gets the message.
    for (auto c = _connections.begin(); c != _connections.end(); ++c) {
        if (c->authenticated && c->user == user) {
            c.key()->sendTextMessage(message);
        }
    }
}

int PushServer::authenticatedConnections(const QString &user) const
{
    int n = 0;
    for (const Connection &c : _connections) {
        // The condition adds 1 or 0, so connections still in the middle of logging in aren't
        // counted.
        n += c.authenticated && c.user == user;
    }
    return n;
}

}
