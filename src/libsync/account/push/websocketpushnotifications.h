/*
 * Declares a client that owns at most one current socket and drives it through Qt signals and
 * timers. Calling setup() starts it; from then on the private slots react to the socket, and the
 * handlers they call emit the signals inherited from the base class.
 */
#pragma once
// The push-notification web socket of one account: logs in with the account's
// credentials, keeps the connection alive with pings and turns the server's
// messages into signals.

#include "libsync/account/pushnotifications.h"

#include <QtCore/QList>
#include <QtCore/QTimer>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QSslError>
#include <QtWebSockets/QWebSocket>

namespace FRW {

// Makes every account of this process use the web-socket client below.
void registerWebSocketPushNotifications();

class WebSocketPushNotifications : public PushNotifications
{
    Q_OBJECT
public:
    explicit WebSocketPushNotifications(Account *account, QObject *parent = nullptr);
    ~WebSocketPushNotifications() override;

    void setup() override;
    bool isReady() const override { return _isReady; }
    void setReconnectTimerInterval(uint32_t interval) override { _reconnectTimerInterval = interval; }
    void setPingInterval(int timeoutInterval) override;

private slots:
    void onWebSocketConnected();
    void onWebSocketDisconnected();
    void onWebSocketTextMessageReceived(const QString &message);
    void onWebSocketError(QAbstractSocket::SocketError error);
    void onWebSocketSslErrors(const QList<QSslError> &errors);
    void onWebSocketPongReceived(quint64 elapsedTime, const QByteArray &payload);
    void onPingTimedOut();

private:
    bool isConnectingOrConnected() const;
    void openWebSocket();
    void reconnectToWebSocket();
    void closeWebSocket();
    void authenticateOnWebSocket();
    bool tryReconnectToWebSocket();
    void handleAuthenticated();
    void handleNotifyFile();
    void handleInvalidCredentials();
    void handleNotifyNotification();
    void handleNotifyActivity();
    void handleNotifyFileId(const QString &payload);
    void handleManagedPolicy(const QString &payload);
    void handleManagedNotification(const QString &payload);
    void pingWebSocketServer();
    void startPingTimer();
    void startPongTimeoutTimer();
    void emitFilesChanged();
    void emitNotificationsChanged();
    void emitActivitiesChanged();

    // Not owned; it is used without a null check and must outlive this object.
    Account *_account = nullptr;
    QWebSocket *_webSocket = nullptr; // one per connection attempt
    // Rejected logins in a row; cleared by setup(), by an accepted login and by a ping timeout.
    uint8_t _failedAuthenticationAttemptsCount = 0;
    // Created at the first rejected login, then reused; null until then.
    QTimer *_reconnectTimer = nullptr;
    // Milliseconds between a rejected login and the next attempt, 20 seconds by default.
    uint32_t _reconnectTimerInterval = 20 * 1000;
    // True from an accepted login until closeWebSocket().
    bool _isReady = false;
    QTimer _pingTimer;
    QTimer _pingTimedOutTimer;
    // Whether the latest ping has been answered.
    bool _pongReceivedFromWebSocketServer = false;
};

}
