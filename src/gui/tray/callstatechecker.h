#pragma once
// Watches one incoming call while its window rings and says when the window
// should go: once this user has joined the call on any device, once nobody is
// in it any more, or one minute after checking (re)started. It asks the chat
// app for the call's participants every 5 seconds, one request at a time.

#include <QtCore/QJsonDocument>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QString>

#include <chrono>
#include <functional>

Q_MOC_INCLUDE("gui/account/accountstate.h")

namespace FRW {

class AccountState;
class JsonApiJob;

// A timer of the checker. The checker runs on QTimer; tests hand in timers of
// their own clock through CallStateChecker::setTimerFactory.
class CallCheckTimer : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;
    // (Re)starts from now: fires after the interval, once or repeatedly.
    virtual void start(std::chrono::milliseconds interval, bool singleShot) = 0;
    virtual void stop() = 0;

Q_SIGNALS:
    void timeout();
};

class CallStateChecker : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString token READ token WRITE setToken NOTIFY tokenChanged)
    Q_PROPERTY(FRW::AccountState *accountState READ accountState WRITE setAccountState NOTIFY accountStateChanged)
    Q_PROPERTY(bool checking READ checking WRITE setChecking NOTIFY checkingChanged)

public:
    static constexpr std::chrono::milliseconds statusCheckInterval {5000};
    static constexpr std::chrono::milliseconds notificationTimeout {60000};
    // The server version (major × 65536 + minor × 256 + patch) from which the
    // participants come from the v4 call API and carry "actorId".
    static constexpr int callApiV4Version = 0x160000;

    using TimerFactory = std::function<CallCheckTimer *(QObject *parent)>;
    // Where checkers made from now on take their timers; empty: QTimer.
    static void setTimerFactory(TimerFactory factory);

    explicit CallStateChecker(QObject *parent = nullptr);
    ~CallStateChecker() override;

    QString token() const { return _token; }
    AccountState *accountState() const { return _accountState; }
    bool checking() const { return _checking; }

    // The participants request's path below the server URL, with the token as
    // one percent-encoded segment; empty for a token that cannot be one.
    static QString callStatePath(const QString &token, bool callApiV4);

public Q_SLOTS:
    void setToken(const QString &token);
    void setAccountState(FRW::AccountState *accountState);
    void setChecking(bool checking);

Q_SIGNALS:
    void tokenChanged();
    void accountStateChanged();
    void checkingChanged();
    // The notification should end.
    void stopNotifying();

private Q_SLOTS:
    void slotStatusCheckTimerElapsed();
    void slotNotificationTimerElapsed();
    void slotCallStateReceived(const QJsonDocument &json, int statusCode);
    void reset();

private:
    void startCallStateCheck();
    bool serverHasCallApiV4() const;

    // Not owned: the account state does not live by this object.
    QPointer<AccountState> _accountState;
    QString _token;
    CallCheckTimer *_statusCheckTimer;
    CallCheckTimer *_notificationTimer;
    QPointer<JsonApiJob> _callStateJob;
    bool _checking = false;
};

}
