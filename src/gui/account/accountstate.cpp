/*
 * Keeps one account's connection state current. Timers, the credentials' answers and user actions
 * lead to checkConnectivity, which starts at most one ConnectionValidator at a time; its answer
 * goes to slotConnectionValidatorResult, which picks the state and calls setState. The retry count
 * and its start mark spread out checks after failures, while _waitingForNewCredentials holds
 * checks back until the keychain or the user has answered. Becoming connected also fetches the
 * server's navigation apps and sets up push notifications. Time, randomness and the delayed
 * reconnect go through AccountStateClock, so a different clock can be passed in.
 */
#include "gui/account/accountstate.h"

#include "common/utility.h"
#include "gui/account/ocsjob.h"
#include "gui/account/remotewipe.h"
#include "libsync/config/configfile.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/networkjobs.h"
#include "libsync/account/pushnotifications.h"
#include "libsync/account/push/websocketpushnotifications.h"
#include "libsync/network/userstatusconnector.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRandomGenerator>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslConfiguration>

#include <algorithm>

namespace FRW {

Q_LOGGING_CATEGORY(lcAccountState, "brimvale.gui.account.state", QtInfoMsg)

// ---- AccountApp ----

AccountApp::AccountApp(const QString &name, const QUrl &url, const QString &id, const QUrl &iconUrl, QObject *parent)
    : QObject(parent)
    , _name(name)
    , _url(url)
    , _id(id)
    , _iconUrl(iconUrl)
{
}

// ---- AccountStateClock ----

AccountStateClock::~AccountStateClock() = default;

// Counts milliseconds from the first call in the process, so a value means something only when
// subtracted from another one. The first result can be 0, which is why a start mark that is not
// running is -1 and not 0.
qint64 AccountStateClock::monotonicMsecs() const
{
    // A function-local static is set up once and shared by all clock objects, so marks taken
    // through different ones can be compared.
    static QElapsedTimer origin = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return origin.elapsed();
}

// Wall-clock time, needed where a moment is compared with a QDateTime such as the last ETag check;
// waits use monotonicMsecs instead.
QDateTime AccountStateClock::currentDateTimeUtc() const
{
    return QDateTime::currentDateTimeUtc();
}

quint32 AccountStateClock::random32()
{
    return QRandomGenerator::global()->generate();
}

// Qt drops the call when context is destroyed before the time is up, so fn may use the context
// object without checking that it still exists.
void AccountStateClock::singleShot(int msec, QObject *context, std::function<void()> fn)
{
    QTimer::singleShot(msec, context, std::move(fn));
}

// ---- AccountState ----

int AccountState::backoffIntervalMsec(int retryCount)
{
    // The product is formed in 64 bits, so a large retry count cannot overflow before the clamp.
    // Counts 0 and 1 both give checkIntervalMsec, count 3 gives three times that, and larger
    // counts stop at maxBackoffMsec.
    const qint64 interval = qint64(retryCount) * checkIntervalMsec;
    return int(std::clamp<qint64>(interval, checkIntervalMsec, maxBackoffMsec));
}

int AccountState::reconnectDelayMsec(quint32 random)
{
    // The remainder lies between 0 and reconnectDelaySpreadMsec - 1, so the delay is at least
    // minReconnectDelayMsec and stays below the sum of both constants.
    return minReconnectDelayMsec + int(random % reconnectDelaySpreadMsec);
}

// A null clock means the real one. The reconnect delay is drawn once here, from that clock, so a
// state waits equally long after each outage while different accounts and clients wait
// differently.
AccountState::AccountState(AccountPtr account, std::shared_ptr<AccountStateClock> clock)
    : _clock(clock ? std::move(clock) : std::make_shared<AccountStateClock>())
    , _account(std::move(account))
    , _termsOfServiceChecker(_account)
    , _maintenanceToConnectedDelay(reconnectDelayMsec(_clock->random32()))
    , _remoteWipe(new RemoteWipe(_account))
{
    qRegisterMetaType<AccountState *>("AccountState*");
    // The desktop program's accounts listen on the push socket; registered
    // here, as every account of the program goes through an AccountState.
    registerWebSocketPushNotifications();

    // A refused login does not ask the user right away: the account is first signed out for the
    // remote-wipe check, and the question comes after it.
    connect(_account.data(), &Account::invalidCredentials, this, &AccountState::slotHandleRemoteWipeCheck);
    connect(_account.data(), &Account::credentialsFetched, this, &AccountState::slotCredentialsFetched);
    connect(_account.data(), &Account::credentialsAsked, this, &AccountState::slotCredentialsAsked);
    connect(_account.data(), &Account::pushNotificationsReady, this, &AccountState::slotPushNotificationsReady);
    connect(_account.data(), &Account::serverUserStatusChanged, this, &AccountState::slotServerUserStatusChanged);
    connect(_account.data(), &Account::termsOfServiceNeedToBeChecked, &_termsOfServiceChecker, &TermsOfServiceChecker::start);
    // Terms that need signing are fed in as if a validator had reported them, so the state change
    // and termsOfServiceChanged come from one place. When nothing needs signing, the state is left
    // alone.
    connect(&_termsOfServiceChecker, &TermsOfServiceChecker::done, this, [this] {
        if (_termsOfServiceChecker.needToSign()) {
            slotConnectionValidatorResult(ConnectionValidator::NeedToSignTermsOfService, QStringList());
        }
    });
    // The signal is sent on leaving Connected as well as on entering it, hence the test inside.
    connect(this, &AccountState::isConnectedChanged, this, [this] {
        if (isConnected()) {
            fetchNavigationApps();
        }
    }, Qt::DirectConnection);

    // Two timers run at the same pace. This one does the real check and respects the backoff; the
    // other sends a small probe that can end the backoff early once the server answers again.
    connect(&_checkConnectionTimer, &QTimer::timeout, this, &AccountState::slotCheckConnection);
    _checkConnectionTimer.setInterval(checkIntervalMsec);
    _checkConnectionTimer.start();
    connect(&_checkServerAvailibilityTimer, &QTimer::timeout, this, &AccountState::slotCheckServerAvailibility);
    _checkServerAvailibilityTimer.setInterval(checkIntervalMsec);
    _checkServerAvailibilityTimer.start();

    // Runs from the event loop, after the constructor has returned, so the creator can connect to
    // the signals before the first check changes the state.
    QTimer::singleShot(0, this, &AccountState::slotCheckConnection);
}

AccountState::~AccountState()
{
    // The wipe handler outlives the state until a confirmation it sent is answered.
    _remoteWipe->releaseWhenIdle();
}

// Decides whether an account may follow its server to a new address. The target needs a host and
// http or https. Moving from http to https is accepted; from https to http is refused, as the
// login would then travel unencrypted.
bool AccountState::canMoveServer(const QUrl &from, const QUrl &to)
{
    const QString scheme = to.scheme().toLower();
    if (!to.isValid() || to.host().isEmpty() || (scheme != QLatin1String("http") && scheme != QLatin1String("https"))) {
        return false;
    }
    return !(from.scheme().toLower() == QLatin1String("https") && scheme == QLatin1String("http"));
}

bool AccountState::confirmServerMove()
{
    // The address is tested again at the moment of confirming. On false, neither the account nor
    // the remembered address has changed.
    if (_movedServerUrl.isEmpty() || !canMoveServer(_account->url(), _movedServerUrl)) {
        return false;
    }
    qCInfo(lcAccountState) << "The user confirmed the server's move from" << _account->url() << "to" << _movedServerUrl;
    // The new address must be set before persist below, or the credentials would be stored under
    // the old one.
    _account->setUrl(_movedServerUrl);
    _movedServerUrl.clear();
    // The credentials are kept under the account's address.
    if (AbstractCredentials *creds = _account->credentials()) {
        creds->persist();
    }
    emit _account->wantsAccountSaved(_account);
    // The spread-out reconnect after a redirect is for servers that come back
    // by themselves; this account was moved by the user and connects at once.
    _connectionStatus = ConnectionValidator::Undefined;
    // A check still running asks the old address: its answer is of no use now.
    if (_connectionValidator) {
        // deleteLater leaves the object alive until the event loop runs, so it is disconnected
        // first; otherwise an answer from the old address could still reach
        // slotConnectionValidatorResult.
        _connectionValidator->disconnect(this);
        _connectionValidator->deleteLater();
        _connectionValidator = nullptr;
    }
    checkConnectivity();
    return true;
}

QString AccountState::stateString(State state)
{
    switch (state) {
    case SignedOut:
        return tr("Signed out");
    case Disconnected:
        return tr("Disconnected");
    case Connected:
        return tr("Connected");
    case ServiceUnavailable:
        return tr("Service unavailable");
    case RedirectDetected:
        return tr("Redirect detected");
    case MaintenanceMode:
        return tr("Maintenance mode");
    case NetworkError:
        return tr("Network error");
    case ConfigurationError:
        return tr("Configuration error");
    case AskingCredentials:
        return tr("Asking Credentials");
    case NeedToSignTermsOfService:
        return tr("Need the user to accept the terms of service");
    }
    // Reached for a value outside the enumeration. The switch has no default, so a compiler can
    // warn when a new state lacks its text.
    return tr("Unknown account state");
}

// The single place that changes _state. It also starts the follow-up checks, so a call can begin a
// new connection check before it returns; callers should set the flags that checkConnectivity
// reads beforehand.
void AccountState::setState(State state)
{
    if (_state != state) {
        qCInfo(lcAccountState) << "AccountState state change: " << stateString(_state) << "->" << stateString(state);
        const State oldState = _state;
        _state = state;

        if (_state == SignedOut) {
            // Forgets an earlier outage, so a later sign-in is not held back by the maintenance
            // delay.
            _connectionStatus = ConnectionValidator::Undefined;
        } else if (oldState == SignedOut && _state == Disconnected) {
            checkConnectivity();
        } else if (_state == ServiceUnavailable || _state == RedirectDetected) {
            // The running validator still reports to this state.
            _connectionValidator = nullptr;
            // Asks once more straight away. If the answer is the same state again, this block is
            // not entered, so a server that stays down is then asked at the timer's pace and not
            // in a tight loop.
            checkConnectivity();
        }

        if (oldState == Connected || _state == Connected) {
            emit isConnectedChanged();
        }
        if (_state == Connected) {
            _retryCount = 0;
        }
    }
    // Sent even when the state stayed the same, so receivers must cope with repeated values.
    emit stateChanged(_state);
}

// Leaves SignedOut by going to Disconnected, and setState then starts the check. The waiting flag
// has to be cleared first, or checkConnectivity would return without doing anything.
void AccountState::signIn()
{
    _signedOutForWipeCheck = false;
    if (_state == SignedOut) {
        _waitingForNewCredentials = false;
        setState(Disconnected);
    }
}

void AccountState::trySignIn()
{
    if (isSignedOut() && _account) {
        // Certificates refused earlier may be offered to the user again, which calling signIn
        // alone does not allow.
        _account->resetRejectedCertificates();
        signIn();
    }
}

void AccountState::signOutByUi()
{
    // With the mark gone, a late wipe-check answer can no longer bring up a credentials question
    // for an account that was signed out on purpose.
    _signedOutForWipeCheck = false;
    if (auto *creds = _account->credentials()) {
        // Secrets and cookies go before the state changes, so receivers of stateChanged find them
        // already cleared.
        creds->forgetSensitiveData();
    }
    _account->clearCookieJar();
    setState(SignedOut);
}

void AccountState::freshConnectionAttempt()
{
    if (isConnected()) {
        // Leaving Connected makes the check below take the full path with server and login, not
        // the short one for connected accounts.
        setState(Disconnected);
    }
    checkConnectivity();
}

// Returns settings positioned inside the account's own group below "Accounts", so keys are
// relative to it. The caller owns the object.
std::unique_ptr<QSettings> AccountState::settings()
{
    auto settings = ConfigFile::settingsWithGroup(QStringLiteral("Accounts"));
    settings->beginGroup(_account->id());
    return settings;
}

void AccountState::setDesktopNotificationsAllowed(bool isAllowed)
{
    if (_isDesktopNotificationsAllowed == isAllowed) {
        return;
    }
    _isDesktopNotificationsAllowed = isAllowed;
    emit desktopNotificationsAllowedChanged();
}

void AccountState::checkConnectivity()
{
    qCInfo(lcAccountState) << "check connectivity";
    // While the keychain or the user is being asked, a check could not log in.
    // slotCredentialsFetched and slotCredentialsAsked clear the flag and check again.
    if (isSignedOut() || _waitingForNewCredentials) {
        return;
    }
    if (_connectionValidator) {
        qCWarning(lcAccountState) << "ConnectionValidator already running, ignoring" << _account->displayName();
        return;
    }

    AbstractCredentials *creds = _account->credentials();
    if (creds && !creds->wasFetched()) {
        // Set before the fetch starts, so an answer that came at once would clear the flag rather
        // than be overwritten by it.
        _waitingForNewCredentials = true;
        ConfigFile config;
        const bool tryMigration = config.shouldTryUnbrandedToBrandedMigration();
        qCDebug(lcAccountState) << "shouldTryUnbrandedToBrandedMigration?" << tryMigration << "migrationPhase?" << ConfigFile::migrationPhase();
        creds->fetchFromKeychain(tryMigration ? QString::fromLatin1(ConfigFile::unbrandedAppName) : QString());
        return;
    }

    // A recent ETag check proved the login: status.php alone is asked, which
    // a server in maintenance says first (its WebDAV may still answer).
    bool loginProvedRecently = false;
    // The validity test matters: secsTo gives 0 for an invalid time, which would look like a login
    // proved just now.
    if (isConnected() && _timeOfLastETagCheck.isValid()) {
        // Milliseconds become seconds to match secsTo: an interval of 30000 gives 30, so an ETag
        // check 30 seconds ago still counts and one 31 seconds ago does not.
        const qint64 polltime = ConfigFile().remotePollInterval().count() / 1000;
        const qint64 elapsed = _timeOfLastETagCheck.secsTo(_clock->currentDateTimeUtc());
        loginProvedRecently = elapsed <= polltime;
    }

    // The last errors are handed over before the list is cleared; in the other order the validator
    // would be given an empty list.
    auto *validator = new ConnectionValidator(AccountStatePtr(this), _connectionErrors);
    _connectionValidator = validator;
    _connectionErrors.clear();
    connect(validator, &ConnectionValidator::connectionResult, this, &AccountState::slotConnectionValidatorResult);

    if (loginProvedRecently) {
        validator->checkStatus();
    } else if (isConnected() || _state == NeedToSignTermsOfService) {
        validator->checkStatusAndAuthentication();
    } else {
        // An account that is not connected starts over with a reset network manager and the
        // default TLS configuration, instead of what the failed connection left behind.
        _account->resetNetworkAccessManager();
        _account->setSslConfiguration(QSslConfiguration::defaultConfiguration());
        validator->checkServerAndAuth();
    }
}

void AccountState::slotConnectionValidatorResult(ConnectionValidator::Status status, const QStringList &errors)
{
    // An answer can arrive after the user has signed out; acting on it would bring the account
    // back.
    if (isSignedOut()) {
        qCWarning(lcAccountState) << "Signed out, ignoring" << status << _account->url();
        return;
    }

    // Kept for the terms-of-service comparison at the end, since the member is overwritten next,
    // even when the method returns early.
    const ConnectionValidator::Status previousStatus = _lastConnectionValidatorStatus;
    _lastConnectionValidatorStatus = status;

    // A server back from maintenance gets its clients one by one.
    if (status == ConnectionValidator::Connected
        && (_connectionStatus == ConnectionValidator::ServiceUnavailable || _connectionStatus == ConnectionValidator::StatusRedirect
            || _connectionStatus == ConnectionValidator::MaintenanceMode)) {
        // The first good answer after an outage starts the wait and plans another check 100 ms
        // past its end. Returning here leaves _connectionStatus at the outage value, so later
        // answers meet the same test: with a delay of D, one after D - 1 ms is ignored and one
        // after D + 100 ms goes through.
        if (!elapsedRunning(_maintenanceToConnectedStart)) {
            qCInfo(lcAccountState) << "AccountState reconnection: delaying for" << _maintenanceToConnectedDelay << "ms";
            _maintenanceToConnectedStart = _clock->monotonicMsecs();
            _clock->singleShot(_maintenanceToConnectedDelay + 100, this, [this] { checkConnectivity(); });
            return;
        }
        const qint64 elapsed = elapsedSince(_maintenanceToConnectedStart);
        if (elapsed < _maintenanceToConnectedDelay) {
            qCInfo(lcAccountState) << "AccountState reconnection: only" << elapsed << "ms have passed";
            return;
        }
    }

    if (_connectionStatus != status) {
        qCInfo(lcAccountState) << "AccountState connection status change: " << _connectionStatus << "->" << status;
        _connectionStatus = status;
        // Tells receivers about a new connection status even if the state stays the same; setState
        // below may signal again.
        emit stateChanged(_state);
    }
    _connectionErrors = errors;
    // Each check tells anew whether the server moved (the validator names the
    // new address with the redirect it reports).
    if (status != ConnectionValidator::StatusRedirect) {
        _movedServerUrl.clear();
    }

    switch (status) {
    case ConnectionValidator::Undefined:
    case ConnectionValidator::NotConfigured:
        setState(Disconnected);
        raiseRetryCount();
        break;
    case ConnectionValidator::Connected:
        // Regular checks of a connected account end here without effect, so push setup and the
        // apps request are not repeated by each poll.
        if (_state != Connected) {
            setState(Connected);
            qCInfo(lcAccountState) << "reset retry count";
            _retryCount = 0;
            _checkConnectionStart = _clock->monotonicMsecs();
            fetchNavigationApps();
            _account->trySetupPushNotifications();
        }
        break;
    case ConnectionValidator::ServerVersionMismatch:
        // The regular timer does not check in this state, so the next check has to come from
        // elsewhere, such as freshConnectionAttempt or a new sign-in.
        setState(ConfigurationError);
        break;
    case ConnectionValidator::CredentialsNotReady:
    case ConnectionValidator::CredentialsWrong:
        handleInvalidCredentials();
        break;
    case ConnectionValidator::SslError:
        // Not a lasting sign-out: slotCheckConnection sees SslError as the last status and signs
        // in again on a later tick.
        setState(SignedOut);
        break;
    case ConnectionValidator::StatusNotFound:
    case ConnectionValidator::Timeout:
        setState(NetworkError);
        raiseRetryCount();
        break;
    case ConnectionValidator::StatusRedirect:
        // Stops the reconnect wait, so the next good answer begins a full new one instead of
        // counting time from an earlier outage. The two cases below do the same.
        _maintenanceToConnectedStart = -1;
        setState(RedirectDetected);
        break;
    case ConnectionValidator::ServiceUnavailable:
        _maintenanceToConnectedStart = -1;
        setState(ServiceUnavailable);
        break;
    case ConnectionValidator::MaintenanceMode:
        _maintenanceToConnectedStart = -1;
        setState(MaintenanceMode);
        break;
    case ConnectionValidator::NeedToSignTermsOfService:
        setState(NeedToSignTermsOfService);
        break;
    }

    // Only the change between needing and not needing a signature is announced, so repeated checks
    // with the same answer stay silent.
    if (previousStatus == ConnectionValidator::NeedToSignTermsOfService && status == ConnectionValidator::Connected) {
        emit termsOfServiceChanged(_account, Connected);
    } else if (status == ConnectionValidator::NeedToSignTermsOfService && previousStatus != ConnectionValidator::NeedToSignTermsOfService) {
        emit termsOfServiceChanged(_account, NeedToSignTermsOfService);
    }
}

// Counts a failure and restarts the wait from now. After the first failure slotCheckConnection
// holds off for one interval, after the third for three, until a connection or a successful probe
// sets the count back to 0.
void AccountState::raiseRetryCount()
{
    ++_retryCount;
    qCInfo(lcAccountState) << "connection retry count" << _retryCount;
    _checkConnectionStart = _clock->monotonicMsecs();
}

void AccountState::slotCheckConnection()
{
    // Applies to the timer and the probe; direct calls of checkConnectivity, such as after a
    // sign-in, do not wait for the backoff.
    if (elapsedRunning(_checkConnectionStart)) {
        const int backoff = backoffIntervalMsec(_retryCount);
        const qint64 elapsed = elapsedSince(_checkConnectionStart);
        if (elapsed < backoff) {
            qCInfo(lcAccountState) << "timer has not expired: do not check now" << elapsed << backoff;
            return;
        }
    }

    if (isSignedOut()) {
        if (_lastConnectionValidatorStatus == ConnectionValidator::SslError) {
            qCWarning(lcAccountState) << "Account is signed out due to SSL Handshake error. Going to perform a sign-in attempt...";
            // Not the user's sign-in: the certificates the user refused stay
            // refused, so this retry never brings the certificate dialog back.
            signIn();
        }
        return;
    }

    // With the push connection up the server's changes need no polling, but
    // its status is still read: maintenance is said there, and its end.
    if (_state != ConfigurationError && _state != AskingCredentials) {
        checkConnectivity();
    }
}

void AccountState::slotCheckServerAvailibility()
{
    // These states gain nothing from the probe: the account is connected, signed out, waiting for
    // the user, or the server has already answered that it is in maintenance.
    if (_state == Connected || _state == SignedOut || _state == MaintenanceMode || _state == AskingCredentials) {
        qCInfo(lcAccountState) << "Skipping server availability check for account" << _account->davUser() << "with state" << int(_state);
        return;
    }
    qCInfo(lcAccountState) << "Checking server availability for account" << _account->davUser();
    auto *job = _account->sendRequest("GET", Utility::concatUrlPath(_account->url(), QStringLiteral("/index.php/204")));
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this](QNetworkReply *reply) {
        // Exactly 204 is required, so a login page of a public network that answers 200 is not
        // mistaken for the server.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() != 204) {
            return;
        }
        qCInfo(lcAccountState) << "Server is now available for account" << _account->davUser();
        // Without clearing the mark, slotCheckConnection would still find the backoff running and
        // return.
        _checkConnectionStart = -1;
        _retryCount = 0;
        // The method is called by name through Qt's meta-object system, so renaming the slot
        // without changing this string fails at run time, not when compiling. Queuing lets the
        // reply's handler finish first.
        QMetaObject::invokeMethod(this, "slotCheckConnection", Qt::QueuedConnection);
    });
}

void AccountState::handleInvalidCredentials()
{
    // Invalid credentials sign the account out until the remote-wipe check
    // answers; a check that orders no wipe comes back here to ask the user.
    const bool afterWipeCheck = isSignedOut() && _signedOutForWipeCheck;
    if ((isSignedOut() && !afterWipeCheck) || _waitingForNewCredentials) {
        return;
    }
    _signedOutForWipeCheck = false;
    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url() << "asking user";
    // Set before setState, so a receiver of stateChanged that asks for a check does not start one
    // while the user is typing.
    _waitingForNewCredentials = true;
    setState(AskingCredentials);

    AbstractCredentials *creds = _account->credentials();
    if (!creds) {
        return;
    }
    // Ready credentials have just been refused, so their token is invalidated before the user is
    // asked for new ones.
    if (creds->ready()) {
        creds->invalidateToken();
    }
    creds->askFromUser();
}

// Receives the outcome of askFromUser. Usable credentials lead to a new check; missing or unready
// ones sign the account out.
void AccountState::slotCredentialsAsked(AbstractCredentials *creds)
{
    qCInfo(lcAccountState) << "Credentials asked for" << _account->url() << "are they ready?" << (creds && creds->ready());
    _waitingForNewCredentials = false;
    if (!creds || !creds->ready()) {
        // The user gave none.
        setState(SignedOut);
        return;
    }
    // checkConnectivity does nothing while a validator is set, so one started with the old
    // credentials has to go first.
    if (_connectionValidator) {
        _connectionValidator->deleteLater();
        _connectionValidator = nullptr;
    }
    checkConnectivity();
}

// Continues the check that checkConnectivity broke off to read the keychain. Credentials that turn
// out unusable are dealt with by that check's result.
void AccountState::slotCredentialsFetched(AbstractCredentials *)
{
    qCInfo(lcAccountState) << "Fetched credentials for" << _account->url() << "attempting to connect";
    _waitingForNewCredentials = false;
    if (ConfigFile::isMigrationInProgress()) {
        ConfigFile::setMigrationPhase(ConfigFile::MigrationDone);
    }
    checkConnectivity();
}

void AccountState::slotHandleRemoteWipeCheck()
{
    signOutByUi();
    qCInfo(lcAccountState) << "Invalid credentials for" << _account->url() << "checking for remote wipe request";
    _waitingForNewCredentials = false;
    setState(SignedOut);
    // Must come last, because signOutByUi clears this mark. It lets handleInvalidCredentials tell
    // this sign-out from the user's own and ask for credentials if no wipe is ordered.
    _signedOutForWipeCheck = true;
}

// A ready push connection counts as connected without waiting for the next validator answer.
// setState announces the change and resets the retry count.
void AccountState::slotPushNotificationsReady()
{
    if (!isConnected()) {
        setState(Connected);
    }
}

void AccountState::slotServerUserStatusChanged()
{
    const auto connector = _account->userStatusConnector();
    // Without a status connector the result is false, so notifications stay allowed.
    const bool doNotDisturb = connector && connector->userStatus().state() == UserStatus::OnlineStatus::DoNotDisturb;
    setDesktopNotificationsAllowed(!doNotDisturb);
}

// ---- navigation apps ----

void AccountState::fetchNavigationApps()
{
    // Connecting asks from two places; one request answers both.
    if (_navigationAppsJob) {
        return;
    }
    auto *job = new OcsNavigationAppsJob(_account);
    _navigationAppsJob = job;
    const auto done = [this, job] {
        // The comparison keeps a late signal of an earlier job from clearing the pointer to a
        // newer one.
        if (_navigationAppsJob == job) {
            _navigationAppsJob.clear();
        }
    };
    connect(job, &OcsNavigationAppsJob::appsJobFinished, this, done);
    connect(job, &OcsJob::ocsError, this, done);
    // Sends back the tag of the last stored list, so the server can answer 304 without a body when
    // nothing has changed.
    job->setRequestHeader("If-None-Match", _navigationAppsEtagResponseHeader);
    connect(job, &OcsNavigationAppsJob::appsJobFinished, this, &AccountState::slotNavigationAppsFetched);
    connect(job, &OcsJob::etagResponseHeaderReceived, this, &AccountState::slotEtagResponseHeaderReceived);
    connect(job, &OcsJob::ocsError, this, &AccountState::slotOcsError);
    job->requestApps();
}

void AccountState::slotEtagResponseHeaderReceived(const QByteArray &value, int statusCode)
{
    // A tag is kept from a 200 answer alone, so an error reply cannot replace the one that belongs
    // to the current list.
    if (statusCode == 200) {
        qCDebug(lcAccountState) << "New navigation apps ETag Response Header received " << value;
        _navigationAppsEtagResponseHeader = value;
    }
}

void AccountState::slotNavigationAppsFetched(const QJsonDocument &reply, int statusCode)
{
    if (!_account) {
        return;
    }
    // The current apps stay valid and hasFetchedNavigationApps is not sent.
    if (statusCode == 304) {
        qCWarning(lcAccountState) << "Status code " << statusCode << " Not Modified - No new navigation apps.";
        return;
    }

    // Holders of the old apps may still use them during this turn of the loop.
    for (AccountApp *app : std::as_const(_apps)) {
        app->deleteLater();
    }
    _apps.clear();

    // An empty reply leaves the list empty, and missing JSON keys do the same because Qt returns
    // empty values for them; the signal is sent in both cases.
    if (!reply.isEmpty()) {
        const QJsonArray data = reply.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toArray();
        for (const QJsonValue &value : data) {
            const QJsonObject app = value.toObject();
            // The state is the parent, so apps still in the list are deleted along with it.
            _apps.append(new AccountApp(app.value(QLatin1String("name")).toString(), QUrl(app.value(QLatin1String("href")).toString()),
                app.value(QLatin1String("id")).toString(), QUrl(app.value(QLatin1String("icon")).toString()), this));
        }
    }
    emit hasFetchedNavigationApps();
}

void AccountState::slotOcsError(int statusCode, const QString &message)
{
    qCWarning(lcAccountState) << "Error " << statusCode << " while fetching new navigation apps: " << message;
}

// Returns the first app with this id, or null. The state keeps ownership and the next newly
// fetched list deletes the object, so callers should look it up again rather than store the
// pointer.
AccountApp *AccountState::findApp(const QString &appId) const
{
    if (appId.isEmpty()) {
        return nullptr;
    }
    const auto it = std::find_if(_apps.cbegin(), _apps.cend(), [&appId](const AccountApp *app) { return app->id() == appId; });
    return it == _apps.cend() ? nullptr : *it;
}

}
