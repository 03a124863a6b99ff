#pragma once
// The push-notification web socket of one account: logs in with the account's
// credentials, keeps the connection alive with pings and turns the server's
// messages into signals.

#include "libsync/reziviorlib.h"

#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtNetwork/QAbstractSocket>
#include <QtNetwork/QSslError>
#include <QtWebSockets/QWebSocket>

namespace FRW {

class Account;

class REZIVIROR_EXPORT PushNotifications : public QObject
{
    Q_OBJECT
public:
    explicit PushNotifications(Account *account, QObject *parent = nullptr);
    ~PushNotifications() override;

    // Starts the connection with a clean count of failed logins; keeps one that is
    // connecting or connected to the capabilities' current address.
    void setup();
    bool isReady() const { return _isReady; }
    void setReconnectTimerInterval(uint32_t interval) { _reconnectTimerInterval = interval; }
    void setPingInterval(int timeoutInterval);

    static constexpr int maxAllowedFailedAuthenticationAttempts = 3;

signals:
    void ready();
    void filesChanged(FRW::Account *account);
    void fileIdsChanged(FRW::Account *account, const QList<qint64> &fileIds);
    void activitiesChanged(FRW::Account *account);
    void notificationsChanged(FRW::Account *account);
    void managedPolicyRefreshRequested(FRW::Account *account, const QString &deviceId, const QString &policyVersion);
    void managedNotificationReceived(FRW::Account *account, const QString &deviceId, const QString &title, const QString &body, const QUrl &actionUrl,
        const QString &severity);
    void authenticationFailed();
    void connectionLost();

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

    Account *_account = nullptr;
    QWebSocket *_webSocket = nullptr; // one per connection attempt
    uint8_t _failedAuthenticationAttemptsCount = 0;
    QTimer *_reconnectTimer = nullptr;
    uint32_t _reconnectTimerInterval = 20 * 1000;
    bool _isReady = false;
    QTimer _pingTimer;
    QTimer _pingTimedOutTimer;
    bool _pongReceivedFromWebSocketServer = false;
};

}
