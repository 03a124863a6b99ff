#pragma once
// The connection state of one account: checks it every 62 s with a back-off
// after failures, reconnects gradually after maintenance, asks for
// credentials, signs out, and once connected keeps the server's navigation
// apps. Everything runs on the main thread.

#include "gui/account/connectionvalidator.h"
#include "libsync/account/account.h"

#include <QtCore/QByteArray>
#include <QtCore/QDateTime>
#include <QtCore/QExplicitlySharedDataPointer>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSettings>
#include <QtCore/QSharedData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>

#include <functional>
#include <memory>

namespace FRW {

class AbstractCredentials;
class OcsNavigationAppsJob;
class AccountState;
class RemoteWipe;

using AccountStatePtr = QExplicitlySharedDataPointer<AccountState>;

// One web app of the server's navigation bar.
class AccountApp : public QObject
{
    Q_OBJECT

public:
    AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent = nullptr);

    QString name() const { return _name; }
    QUrl url() const { return _url; }
    QString id() const { return _id; }
    QUrl iconUrl() const { return _iconUrl; }

private:
    QString _name;
    QUrl _url;
    QString _id;
    QUrl _iconUrl;
};

// The time and chance the state machine depends on; tests bring their own.
class AccountStateClock
{
public:
    virtual ~AccountStateClock();
    // Milliseconds of a monotonic clock.
    virtual qint64 monotonicMsecs() const;
    virtual QDateTime currentDateTimeUtc() const;
    // One uniformly spread 32-bit value.
    virtual quint32 random32();
    // Runs fn once after msec, unless context is gone by then.
    virtual void singleShot(int msec, QObject *context, std::function<void()> fn);
};

class AccountState : public QObject, public QSharedData
{
    Q_OBJECT
    Q_PROPERTY(FRW::AccountPtr account READ account CONSTANT)
    Q_PROPERTY(int state READ state NOTIFY stateChanged)

public:
    enum State {
        SignedOut = 0,
        Disconnected = 1,
        Connected = 2,
        ServiceUnavailable = 3,
        RedirectDetected = 4,
        MaintenanceMode = 5,
        NetworkError = 6,
        ConfigurationError = 7,
        AskingCredentials = 8,
        NeedToSignTermsOfService = 9,
    };
    Q_ENUM(State)

    // Both timers tick at this interval (ms).
    static constexpr int checkIntervalMsec = 62000;
    // The longest back-off after failed checks (ms).
    static constexpr int maxBackoffMsec = 8 * checkIntervalMsec;
    // The reconnect after maintenance waits this long plus a random part (ms).
    static constexpr int minReconnectDelayMsec = 60000;
    static constexpr quint32 reconnectDelaySpreadMsec = 240000;

    // The pause after retryCount counted failures before the timer checks again (ms).
    static int backoffIntervalMsec(int retryCount);
    // The reconnect delay for one random value (ms).
    static int reconnectDelayMsec(quint32 random);

    explicit AccountState(AccountPtr account, std::shared_ptr<AccountStateClock> clock = nullptr);
    ~AccountState() override;

    AccountPtr account() const { return _account; }
    State state() const { return _state; }
    bool isSignedOut() const { return _state == SignedOut; }
    bool isConnected() const { return _state == Connected; }
    ConnectionValidator::Status connectionStatus() const { return _connectionStatus; }
    QStringList connectionErrors() const { return _connectionErrors; }
    int retryCount() const { return _retryCount; }
    static QString stateString(State state);

    // Only from SignedOut: starts a check again.
    void signIn();
    // The user's own sign-in: also forgets the certificates the user refused.
    void trySignIn();
    void signOutByUi();
    // After proxy changes: a full check also of a connected account.
    void freshConnectionAttempt();
    void handleInvalidCredentials();

    // The settings file in the group of this account.
    std::unique_ptr<QSettings> settings();

    void tagLastSuccessfulETagRequest(const QDateTime &tp) { _timeOfLastETagCheck = tp; }

    bool isDesktopNotificationsAllowed() const { return _isDesktopNotificationsAllowed; }
    void setDesktopNotificationsAllowed(bool isAllowed);

    QByteArray notificationsEtagResponseHeader() const { return _notificationsEtagResponseHeader; }
    void setNotificationsEtagResponseHeader(const QByteArray &value) { _notificationsEtagResponseHeader = value; }

    // The navigation apps; the state owns them, replaced ones are deleted later.
    QList<AccountApp *> appList() const { return _apps; }
    AccountApp *findApp(const QString &appId) const;
    QByteArray navigationAppsEtagResponseHeader() const { return _navigationAppsEtagResponseHeader; }
    void setNavigationAppsEtagResponseHeader(const QByteArray &value) { _navigationAppsEtagResponseHeader = value; }

    RemoteWipe *remoteWipe() const { return _remoteWipe; }

    // The address the server moved to for good on another origin, as the
    // last check found it; empty when the last check found no such move.
    QUrl movedServerUrl() const { return _movedServerUrl; }
    void setMovedServerUrl(const QUrl &url) { _movedServerUrl = url; }
    // Whether the user may move an account from one address to the other:
    // an http or https address with a host, never from https down to http.
    static bool canMoveServer(const QUrl &from, const QUrl &to);
    // The user's confirmation of the move: the account takes the new address,
    // keeps its credentials under it, is saved and checked again. False when
    // there is no move to confirm or it may not be made.
    bool confirmServerMove();

public slots:
    virtual void checkConnectivity();

protected:
    virtual void setState(State state);

signals:
    void stateChanged(FRW::AccountState::State state);
    void isConnectedChanged();
    void hasFetchedNavigationApps();
    void desktopNotificationsAllowedChanged();
    void termsOfServiceChanged(const FRW::AccountPtr &account, FRW::AccountState::State state);

protected slots:
    void slotConnectionValidatorResult(FRW::ConnectionValidator::Status status, const QStringList &errors);
    void slotHandleRemoteWipeCheck();
    void slotCredentialsFetched(FRW::AbstractCredentials *creds);
    void slotCredentialsAsked(FRW::AbstractCredentials *creds);
    void slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode);
    void slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode);
    void slotOcsError(int statusCode, const QString &message);
    void slotPushNotificationsReady();
    void slotServerUserStatusChanged();
    void slotCheckConnection();
    void slotCheckServerAvailibility();

private:
    void fetchNavigationApps();
    void raiseRetryCount();
    bool elapsedRunning(qint64 start) const { return start >= 0; }
    qint64 elapsedSince(qint64 start) const { return _clock->monotonicMsecs() - start; }

    std::shared_ptr<AccountStateClock> _clock;
    AccountPtr _account;
    State _state = Disconnected;
    ConnectionValidator::Status _connectionStatus = ConnectionValidator::Undefined;
    ConnectionValidator::Status _lastConnectionValidatorStatus = ConnectionValidator::Undefined;
    QStringList _connectionErrors;
    QUrl _movedServerUrl;
    bool _waitingForNewCredentials = false;
    // Signed out by invalid credentials, until the remote-wipe check answers.
    bool _signedOutForWipeCheck = false;
    QDateTime _timeOfLastETagCheck;
    QPointer<ConnectionValidator> _connectionValidator;
    TermsOfServiceChecker _termsOfServiceChecker;
    QByteArray _notificationsEtagResponseHeader;
    QByteArray _navigationAppsEtagResponseHeader;
    QPointer<OcsNavigationAppsJob> _navigationAppsJob;
    // Start of the reconnect delay on the clock; -1 while not running.
    qint64 _maintenanceToConnectedStart = -1;
    int _maintenanceToConnectedDelay = 0;
    RemoteWipe *_remoteWipe = nullptr;
    QList<AccountApp *> _apps;
    bool _isDesktopNotificationsAllowed = true;
    int _retryCount = 0;
    QTimer _checkConnectionTimer;
    // Start of the back-off on the clock; -1 while not running.
    qint64 _checkConnectionStart = -1;
    QTimer _checkServerAvailibilityTimer;
};

}

Q_DECLARE_METATYPE(FRW::AccountState *)
Q_DECLARE_METATYPE(FRW::AccountStatePtr)
