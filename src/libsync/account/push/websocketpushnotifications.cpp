/*
 * Runs one account's push connection from login to message handling. Opening a socket leads to a
 * login on connect, and the server's answer either starts the ping cycle and announces ready, or
 * schedules another attempt. Two single-shot timers take turns: one waits before a ping, the other
 * waits for its pong, and a missing pong rebuilds the connection. Text messages are sorted by
 * their exact text or prefix, and those carrying JSON are checked before a signal goes out. Every
 * rebuild goes through closing first, which resets the timers and the ready state and detaches the
 * old socket.
 */
#include "libsync/account/push/websocketpushnotifications.h"

#include "libsync/account/account.h"
#include "libsync/account/creds/abstractcredentials.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>

#include <cmath>
#include <utility>
#include <limits>

namespace FRW {

Q_LOGGING_CATEGORY(lcPushNotifications, "brimvale.sync.pushnotifications", QtInfoMsg)

namespace {
// Used for both the wait before a ping and the wait for its pong, so by default a dead connection
// is noticed at most about 60 seconds after the last pong.
constexpr int defaultPingIntervalMs = 30 * 1000;
// The trailing space belongs to each prefix: it keeps a bare "notify_file" out of these branches
// and leaves the JSON payload without a leading blank once the prefix is cut.
const QString notifyFileIdPrefix = QStringLiteral("notify_file_id ");
const QString notifyPolicyPrefix = QStringLiteral("notify_halvik_policy ");
const QString notifyNotificationPrefix = QStringLiteral("notify_halvik_notification ");

qint64 jsonNumberToFileId(double value)
{
    // Whole numbers inside the 64-bit range only; anything else reads as 0.
    if (!std::isfinite(value) || std::trunc(value) != value) {
        return 0;
    }
    // The bounds differ on purpose: -2^63 is exactly representable as a double and fits, while
    // 2^63 is one past the largest qint64. The largest qint64 itself has no exact double, so the
    // upper test must be >=. Casting a value outside the range would be undefined behaviour.
    if (value < -9223372036854775808.0 || value >= 9223372036854775808.0) {
        return 0;
    }
    return static_cast<qint64>(value);
}
}

void registerWebSocketPushNotifications()
{
    // The lambda captures nothing, so it converts to the plain function pointer that Factory is.
    // Clients requested before this call come back as nullptr from PushNotifications::create().
    PushNotifications::setFactory([](Account *account, QObject *parent) -> PushNotifications * { return new WebSocketPushNotifications(account, parent); });
}

WebSocketPushNotifications::WebSocketPushNotifications(Account *account, QObject *parent)
    : PushNotifications(parent)
    , _account(account)
{
    // Single shot, because each round is started explicitly: a new ping is scheduled only after a
    // login or a pong. Neither timer runs until the server has accepted the login.
    _pingTimer.setSingleShot(true);
    _pingTimer.setInterval(defaultPingIntervalMs);
    connect(&_pingTimer, &QTimer::timeout, this, &WebSocketPushNotifications::pingWebSocketServer);

    _pingTimedOutTimer.setSingleShot(true);
    _pingTimedOutTimer.setInterval(defaultPingIntervalMs);
    connect(&_pingTimedOutTimer, &QTimer::timeout, this, &WebSocketPushNotifications::onPingTimedOut);
}

WebSocketPushNotifications::~WebSocketPushNotifications()
{
    // The account is still read here for the log line, so it has to be alive when this object is
    // destroyed. The closing socket remains a child of this object and goes with it at the latest.
    closeWebSocket();
}

void WebSocketPushNotifications::setup()
{
    qCInfo(lcPushNotifications) << "Setup push notifications";
    // Reset even when the present connection is kept, so a login still in progress also gets the
    // full number of attempts.
    _failedAuthenticationAttemptsCount = 0;
    // The account asks again on every capability update and connection check, often
    // while the socket is still in its handshake: closing it then would lose the
    // connection for the account's whole retry interval.
    if (isConnectingOrConnected()) {
        qCInfo(lcPushNotifications) << "Push notifications already connecting or connected for account" << _account->url();
        return;
    }
    reconnectToWebSocket();
}

bool WebSocketPushNotifications::isConnectingOrConnected() const
{
    // While a retry is pending, the socket still held is the one whose login was rejected. It must
    // not count as connected, or setup() would wait for the timer instead of reconnecting at once.
    if (!_webSocket || (_reconnectTimer && _reconnectTimer->isActive())) {
        return false;
    }
    // A changed address in the capabilities makes the current socket useless however healthy it
    // is, so setup() replaces it.
    if (_webSocket->requestUrl() != _account->capabilities().pushNotificationsWebSocketUrl()) {
        return false;
    }
    // A socket that is closing or unconnected falls through to false and is replaced as well.
    const auto state = _webSocket->state();
    return state == QAbstractSocket::HostLookupState || state == QAbstractSocket::ConnectingState || state == QAbstractSocket::ConnectedState;
}

void WebSocketPushNotifications::setPingInterval(int timeoutInterval)
{
    // Both timers share the value, in milliseconds: 5000 means a ping 5 seconds after the last
    // pong and up to 5 seconds for the answer.
    _pingTimer.setInterval(timeoutInterval);
    _pingTimedOutTimer.setInterval(timeoutInterval);
}

void WebSocketPushNotifications::reconnectToWebSocket()
{
    // Closing must come first: it clears _webSocket and stops a pending retry, so opening neither
    // overwrites a socket still in use nor gets undone by a late timer.
    closeWebSocket();
    openWebSocket();
}

void WebSocketPushNotifications::closeWebSocket()
{
    qCInfo(lcPushNotifications) << "Close websocket for account" << _account->url();

    // Stopped before the null check below, so that timers and ready state are reset even when
    // there is no socket.
    _pingTimer.stop();
    _pingTimedOutTimer.stop();
    _isReady = false;

    if (_reconnectTimer) {
        _reconnectTimer->stop();
    }

    if (!_webSocket) {
        return;
    }
    // Nothing the closing socket reports later (an error of its aborted handshake,
    // its disconnection) is ours to handle: the next connection gets a socket of its own.
    QWebSocket *closing = std::exchange(_webSocket, nullptr);
    closing->disconnect(this);
    // An unconnected socket will not report a disconnection, so waiting for that signal would keep
    // it until this object dies. Deletion is deferred because this can run inside one of the
    // socket's own signals, as from onWebSocketError().
    if (closing->state() == QAbstractSocket::UnconnectedState) {
        closing->deleteLater();
        return;
    }
    // Connected before close(), so the signal is not missed if the socket disconnects during that
    // call. The socket is its own receiver, which keeps this link independent of the disconnect
    // above.
    connect(closing, &QWebSocket::disconnected, closing, &QObject::deleteLater);
    closing->close(QWebSocketProtocol::CloseCodeNormal, QString());
}

void WebSocketPushNotifications::openWebSocket()
{
    const auto capabilities = _account->capabilities();
    const auto webSocketUrl = capabilities.pushNotificationsWebSocketUrl();

    qCInfo(lcPushNotifications) << "Open connection to websocket on" << webSocketUrl << "for account" << _account->displayName() << _account->url();

    // Expects _webSocket to be null, as closeWebSocket() leaves it. The handlers are attached
    // before open(), so that no early error or state change is lost.
    _webSocket = new QWebSocket(QString(), QWebSocketProtocol::VersionLatest, this);
    connect(_webSocket, qOverload<QAbstractSocket::SocketError>(&QWebSocket::error), this, &WebSocketPushNotifications::onWebSocketError);
    connect(_webSocket, &QWebSocket::sslErrors, this, &WebSocketPushNotifications::onWebSocketSslErrors);
    connect(_webSocket, &QWebSocket::connected, this, &WebSocketPushNotifications::onWebSocketConnected);
    connect(_webSocket, &QWebSocket::disconnected, this, &WebSocketPushNotifications::onWebSocketDisconnected);
    connect(_webSocket, &QWebSocket::pong, this, &WebSocketPushNotifications::onWebSocketPongReceived);
    connect(_webSocket, &QWebSocket::textMessageReceived, this, &WebSocketPushNotifications::onWebSocketTextMessageReceived);
    _webSocket->open(webSocketUrl);
}

void WebSocketPushNotifications::onWebSocketConnected()
{
    qCInfo(lcPushNotifications) << "Connected to websocket for account" << _account->url();
    authenticateOnWebSocket();
}

void WebSocketPushNotifications::authenticateOnWebSocket()
{
    const auto credentials = _account->credentials();
    const auto username = credentials ? credentials->user() : QString();
    const auto password = credentials ? credentials->password() : QString();

    // The login is two separate messages, user name first and password second. Without credentials
    // both are empty. The reply arrives later as a text message, "authenticated" or "err: Invalid
    // credentials".
    _webSocket->sendTextMessage(username);
    _webSocket->sendTextMessage(password);
}

void WebSocketPushNotifications::onWebSocketDisconnected()
{
    qCInfo(lcPushNotifications) << "Disconnected from websocket for account" << _account->url();
}

void WebSocketPushNotifications::onWebSocketTextMessageReceived(const QString &message)
{
    qCInfo(lcPushNotifications) << "Received push notification:" << message;

    // With "notify_file_id [12,34]" the handler receives "[12,34]". The messages without payload
    // are compared whole, and a text that matches no branch is dropped after the log line above.
    if (message.startsWith(notifyFileIdPrefix)) {
        handleNotifyFileId(message.mid(notifyFileIdPrefix.size()));
    } else if (message.startsWith(notifyPolicyPrefix)) {
        handleManagedPolicy(message.mid(notifyPolicyPrefix.size()));
    } else if (message.startsWith(notifyNotificationPrefix)) {
        handleManagedNotification(message.mid(notifyNotificationPrefix.size()));
    } else if (message == QLatin1String("notify_file")) {
        handleNotifyFile();
    } else if (message == QLatin1String("notify_activity")) {
        handleNotifyActivity();
    } else if (message == QLatin1String("notify_notification")) {
        handleNotifyNotification();
    } else if (message == QLatin1String("authenticated")) {
        handleAuthenticated();
    } else if (message == QLatin1String("err: Invalid credentials")) {
        handleInvalidCredentials();
    }
}

void WebSocketPushNotifications::onWebSocketError(QAbstractSocket::SocketError error)
{
    // Reported while a socket operation is still under way; not a failure.
    if (error == QAbstractSocket::UnfinishedSocketOperationError) {
        return;
    }

    qCWarning(lcPushNotifications) << "Websocket error on with account" << _account->displayName() << _account->url() << error;
    // Closing before the signal means listeners see isReady() as false and may call setup() from
    // their slot. No retry is scheduled here: a new connection needs another setup().
    closeWebSocket();
    emit connectionLost();
}

void WebSocketPushNotifications::onWebSocketSslErrors(const QList<QSslError> &errors)
{
    qCWarning(lcPushNotifications) << "Websocket ssl errors on with account" << _account->displayName() << _account->url() << errors;
    // Closing detaches the socket first, so a follow-up error from the failed handshake does not
    // reach onWebSocketError() and report connectionLost as well.
    closeWebSocket();
    emit authenticationFailed();
}

bool WebSocketPushNotifications::tryReconnectToWebSocket()
{
    ++_failedAuthenticationAttemptsCount;
    // With a limit of 3, the first and second rejection each schedule a retry and the third
    // returns false, leaving the caller to close the socket and report the failure.
    if (_failedAuthenticationAttemptsCount >= maxAllowedFailedAuthenticationAttempts) {
        qCInfo(lcPushNotifications) << "Max authentication attempts reached";
        return false;
    }

    if (!_reconnectTimer) {
        _reconnectTimer = new QTimer(this);
        _reconnectTimer->setSingleShot(true);
        connect(_reconnectTimer, &QTimer::timeout, this, &WebSocketPushNotifications::reconnectToWebSocket);
    }
    // The interval is read again for each retry, so a changed setting takes effect at the next
    // rejection, not on a wait already running.
    _reconnectTimer->setInterval(static_cast<int>(_reconnectTimerInterval));
    _reconnectTimer->start();
    return true;
}

void WebSocketPushNotifications::handleAuthenticated()
{
    qCInfo(lcPushNotifications) << "Authenticated successful on websocket";
    // Only rejections in a row count towards the limit; one accepted login clears them.
    _failedAuthenticationAttemptsCount = 0;

    qCDebug(lcPushNotifications) << "Requesting opt-in to 'notify_file_id' notifications";
    _webSocket->sendTextMessage(QStringLiteral("listen notify_file_id"));

    // Set before ready() is emitted, so a slot that asks isReady() gets true.
    _isReady = true;
    startPingTimer();
    emit ready();

    // Every listener refreshes once after each (re)connection.
    emitFilesChanged();
    emitNotificationsChanged();
    emitActivitiesChanged();
}

void WebSocketPushNotifications::handleNotifyFile()
{
    qCInfo(lcPushNotifications) << "Files push notification arrived";
    emitFilesChanged();
}

void WebSocketPushNotifications::handleInvalidCredentials()
{
    qCInfo(lcPushNotifications) << "Invalid credentials submitted to websocket";
    // While retries remain, the rejected socket is left in place; reconnectToWebSocket() closes it
    // when the timer fires.
    if (!tryReconnectToWebSocket()) {
        closeWebSocket();
        emit authenticationFailed();
    }
}

void WebSocketPushNotifications::handleNotifyNotification()
{
    qCInfo(lcPushNotifications) << "Push notification arrived";
    emitNotificationsChanged();
}

void WebSocketPushNotifications::handleNotifyActivity()
{
    qCInfo(lcPushNotifications) << "Push activity arrived";
    emitActivitiesChanged();
}

void WebSocketPushNotifications::handleNotifyFileId(const QString &payload)
{
    qCDebug(lcPushNotifications) << "File-ID push notification arrived";

    QJsonParseError parseError;
    const auto doc = QJsonDocument::fromJson(payload.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        qCWarning(lcPushNotifications).nospace() << "could not parse received list of file IDs error=" << parseError.error
                                                 << " errorString=" << parseError.errorString() << " fileIdsJson=" << payload;
        return;
    }

    QList<qint64> fileIds;
    if (doc.isArray()) {
        const auto array = doc.array();
        // Elements that are not numbers are skipped: [12,"34",56] gives 12 and 56. Valid JSON that
        // is not an array leaves the list empty, and no signal follows.
        for (const auto &element : array) {
            if (element.isDouble()) {
                fileIds.append(jsonNumberToFileId(element.toDouble()));
            }
        }
    }

    if (fileIds.isEmpty()) {
        qCDebug(lcPushNotifications) << "Cancelling file IDs changed signal emission due to empty list of file IDs.";
        return;
    }
    qCDebug(lcPushNotifications) << "Emitting signal of changed file IDs.";
    emit fileIdsChanged(_account, fileIds);
}

void WebSocketPushNotifications::handleManagedPolicy(const QString &payload)
{
    QJsonParseError parseError;
    const auto doc = QJsonDocument::fromJson(payload.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(lcPushNotifications) << "Ignoring malformed HALVIK policy refresh notification";
        return;
    }
    const auto object = doc.object();
    // toString() gives an empty string for a missing key and for a value of another type, so the
    // check below also rejects a policyVersion sent as the number 7.
    const auto deviceId = object.value(QStringLiteral("deviceId")).toString();
    const auto policyVersion = object.value(QStringLiteral("policyVersion")).toString();
    if (deviceId.isEmpty() || policyVersion.isEmpty()) {
        qCWarning(lcPushNotifications) << "Ignoring incomplete HALVIK policy refresh notification";
        return;
    }
    qCInfo(lcPushNotifications) << "HALVIK managed-policy refresh requested for device" << deviceId;
    emit managedPolicyRefreshRequested(_account, deviceId, policyVersion);
}

void WebSocketPushNotifications::handleManagedNotification(const QString &payload)
{
    QJsonParseError parseError;
    const auto doc = QJsonDocument::fromJson(payload.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || !doc.isObject()) {
        qCWarning(lcPushNotifications) << "Ignoring malformed HALVIK notification";
        return;
    }
    const auto object = doc.object();

    const auto schemaValue = object.value(QStringLiteral("schemaVersion"));
    // Stays 0 for a missing, non-numeric, fractional or out-of-range version, which the test for 1
    // below then rejects. The range is checked before the cast because converting a double that
    // does not fit an int is undefined.
    int schemaVersion = 0;
    if (schemaValue.isDouble()) {
        const double d = schemaValue.toDouble();
        if (std::isfinite(d) && std::trunc(d) == d && d >= std::numeric_limits<int>::min() && d <= std::numeric_limits<int>::max()) {
            schemaVersion = static_cast<int>(d);
        }
    }
    const auto deviceId = object.value(QStringLiteral("deviceId")).toString();
    // Trimmed before the length checks, so surrounding blanks do not count towards the limits and
    // a text of blanks alone counts as empty.
    const auto title = object.value(QStringLiteral("title")).toString().trimmed();
    const auto body = object.value(QStringLiteral("body")).toString().trimmed();
    const auto severity = object.value(QStringLiteral("severity")).toString();
    const auto actionUrlText = object.value(QStringLiteral("actionUrl")).toString();
    const QUrl actionUrl = actionUrlText.isEmpty() ? QUrl() : QUrl(actionUrlText, QUrl::TolerantMode);

    const bool severityValid = severity == QLatin1String("information") || severity == QLatin1String("warning") || severity == QLatin1String("critical");
    // The link is optional, and listeners get an empty QUrl without one. A link that is present
    // must be https with a host, otherwise the whole notification is dropped, not just its link.
    const bool actionUrlValid = actionUrlText.isEmpty() || (actionUrl.isValid() && actionUrl.scheme() == QLatin1String("https") && !actionUrl.host().isEmpty());

    if (schemaVersion != 1 || deviceId.isEmpty() || title.isEmpty() || title.size() > 120 || body.isEmpty() || body.size() > 1000 || !severityValid
        || !actionUrlValid) {
        qCWarning(lcPushNotifications) << "Ignoring invalid HALVIK notification";
        return;
    }
    emit managedNotificationReceived(_account, deviceId, title, body, actionUrl, severity);
}

void WebSocketPushNotifications::pingWebSocketServer()
{
    qCDebug(lcPushNotifications) << "Ping websocket server";
    if (!_webSocket) {
        return;
    }
    // Cleared before the ping goes out, so a pong from an earlier round cannot pass for the answer
    // to this one.
    _pongReceivedFromWebSocketServer = false;
    _webSocket->ping({});
    startPongTimeoutTimer();
}

void WebSocketPushNotifications::onWebSocketPongReceived(quint64 elapsedTime, const QByteArray &payload)
{
    Q_UNUSED(elapsedTime)
    Q_UNUSED(payload)
    qCDebug(lcPushNotifications) << "Pong received in time";
    _pongReceivedFromWebSocketServer = true;
    // Stops the pong timeout and starts the next wait, which closes the ping cycle.
    startPingTimer();
}

void WebSocketPushNotifications::onPingTimedOut()
{
    // A pong normally stops this timer before it fires; the flag covers a timeout that is
    // delivered all the same.
    if (_pongReceivedFromWebSocketServer) {
        qCDebug(lcPushNotifications) << "Websocket respond with a pong in time.";
        return;
    }
    qCInfo(lcPushNotifications) << "Websocket did not respond with a pong in time. Try to reconnect.";
    // The socket may still look connected: rebuild it rather than keep it.
    _failedAuthenticationAttemptsCount = 0;
    reconnectToWebSocket();
}

void WebSocketPushNotifications::startPingTimer()
{
    // Without this stop, the timeout of the ping just answered would keep running into the next
    // round.
    _pingTimedOutTimer.stop();
    _pingTimer.start();
}

void WebSocketPushNotifications::startPongTimeoutTimer()
{
    _pingTimedOutTimer.start();
}

void WebSocketPushNotifications::emitFilesChanged()
{
    emit filesChanged(_account);
}

void WebSocketPushNotifications::emitNotificationsChanged()
{
    emit notificationsChanged(_account);
}

void WebSocketPushNotifications::emitActivitiesChanged()
{
    emit activitiesChanged(_account);
}

}
