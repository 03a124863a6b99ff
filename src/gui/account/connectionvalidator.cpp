/*
 * Runs one connection check as a chain of asynchronous steps: proxy, redirect probe, status
 * request, authenticated listing, capabilities, terms of service, user info and end-to-end set-up.
 * The slot that receives one step's answer either starts the next step or ends the chain through
 * reportResult(), which emits the status with the collected _errors and schedules the object's
 * deletion, so a validator serves a single check. checkStatusAndAuthentication() and checkStatus()
 * join the chain at the status request; _isCheckingServerAndAuth and _statusOnly decide how far it
 * goes. TermsOfServiceChecker keeps the terms answer and signals done() when the validator may go
 * on.
 */
#include "gui/account/connectionvalidator.h"

#include "gui/account/accountstate.h"
#include "gui/account/userinfo.h"
#include "libsync/account/clientproxy.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/ocsjobs.h"
#include "libsync/network/servercheck.h"
#include "libsync/config/theme.h"

#include <QtCore/QJsonArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcConnectionValidator, "brimvale.sync.connectionvalidator", QtInfoMsg)

namespace {
    constexpr char termsOfServicePath[] = "ocs/v2.php/apps/terms_of_service/terms";
    // Compared as a whole with the exception name in a 403 reply, see slotAuthFailed(). The
    // doubled backslashes are C++ escapes, so the text holds single ones.
    constexpr char termsNotSignedException[] = "OCA\\TermsOfService\\TermsNotSignedException";

    // A missing key or a value that is no object gives an empty object, so calls can be nested
    // without checks: with "ocs" set to 5, asking for "ocs" and then "data" still ends in an empty
    // object.
    QJsonObject member(const QJsonObject &object, const char *name)
    {
        return object.value(QLatin1String(name)).toObject();
    }
}

// ---- TermsOfServiceChecker ----

TermsOfServiceChecker::TermsOfServiceChecker(AccountPtr account, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
{
}

// Leaves _account empty, in which case a check sends nothing and needToSign() keeps its value.
TermsOfServiceChecker::TermsOfServiceChecker(QObject *parent)
    : QObject(parent)
{
}

void TermsOfServiceChecker::start()
{
    checkServerTermsOfService();
}

void TermsOfServiceChecker::checkServerTermsOfService()
{
    // Without an account done() is emitted before start() returns, so a listener has to be
    // connected by then.
    if (!_account) {
        qCInfo(lcConnectionValidator) << "done";
        emit done();
        return;
    }
    auto *job = new JsonApiJob(_account, QLatin1String(termsOfServicePath), this);
    job->setTimeout(ConnectionValidator::timeoutToUseMsec);
    connect(job, &JsonApiJob::jsonReceived, this, &TermsOfServiceChecker::slotServerTermsOfServiceRecieved);
    connect(job, &AbstractNetworkJob::networkError, this,
        [](QNetworkReply *reply) { qCInfo(lcConnectionValidator) << "network error" << reply->error(); });
    job->start();
}

// With hasSigned true under "ocs" and "data", setNeedToSign(false) is called; with false, or no
// such key, setNeedToSign(true).
void TermsOfServiceChecker::slotServerTermsOfServiceRecieved(const QJsonDocument &reply)
{
    qCInfo(lcConnectionValidator) << "Terms of service status" << reply;
    const QJsonObject root = reply.object();
    if (root.contains(QLatin1String("ocs"))) {
        // A reply without "data" or "hasSigned" means the user has not signed.
        setNeedToSign(!member(member(root, "ocs"), "data").value(QLatin1String("hasSigned")).toBool(false));
    } else if (_needToSign) {
        // No answer of the app (no app, or no JSON): nothing to sign.
        setNeedToSign(false);
    }
    qCInfo(lcConnectionValidator) << "done";
    // Comes after setNeedToSign(), because termsOfServiceCheckDone() reads needToSign() as soon as
    // this signal arrives.
    emit done();
}

void TermsOfServiceChecker::setNeedToSign(bool needToSign)
{
    if (needToSign == _needToSign) {
        return;
    }
    // Stored before the signal, so that a slot calling needToSign() sees the new answer. An
    // unchanged answer has already returned above and emits nothing.
    _needToSign = needToSign;
    qCInfo(lcConnectionValidator) << "_needToSign" << (_needToSign ? "need to sign" : "no need to sign");
    emit needToSignChanged();
}

// ---- ConnectionValidator ----

ConnectionValidator::ConnectionValidator(AccountStatePtr accountState, const QStringList &previousErrors, QObject *parent)
    : QObject(parent)
    , _previousErrors(previousErrors)
    , _accountState(std::move(accountState))
    , _account(_accountState ? _accountState->account() : AccountPtr())
    , _termsOfServiceChecker(_account)
{
    // One connection is enough, since the checker is a member and lives as long as the validator.
    // It is started from slotCapabilitiesRecieved() and comes back through this slot.
    connect(&_termsOfServiceChecker, &TermsOfServiceChecker::done, this, &ConnectionValidator::termsOfServiceCheckDone);
}

ConnectionValidator::~ConnectionValidator() = default;

// The full check, and the one entry that sets up the proxy. Without an account the result is
// emitted before this returns, so connectionResult has to be connected before the call.
void ConnectionValidator::checkServerAndAuth()
{
    if (!_account) {
        _errors << tr("No %1 account configured", "The placeholder will be the application name. Please keep it")
                       .arg(Theme::instance()->appNameGUI());
        reportResult(NotConfigured);
        return;
    }
    qCDebug(lcConnectionValidator) << "Checking server and authentication";
    // Read in slotAuthSuccess(): when set, the chain goes on from the root listing to the
    // capabilities instead of ending there.
    _isCheckingServerAndAuth = true;

    if (ClientProxy::isUsingSystemDefault() || _account->proxyType() == QNetworkProxy::DefaultProxy) {
        qCDebug(lcConnectionValidator) << "Trying to look up system proxy";
        // The slot is named as text, so a change to the name or parameter of
        // systemProxyLookupDone() has to be made here as well; the compiler does not notice a
        // mismatch.
        ClientProxy::lookupSystemProxyAsync(_account->url(), this, SLOT(systemProxyLookupDone(QNetworkProxy)));
    } else {
        // The application-wide proxy.
        _account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        // Queued, so that the first request is sent only after checkServerAndAuth() has returned
        // to its caller.
        QMetaObject::invokeMethod(this, &ConnectionValidator::slotCheckRedirectCostFreeUrl, Qt::QueuedConnection);
    }
}

void ConnectionValidator::systemProxyLookupDone(const QNetworkProxy &proxy)
{
    if (!_account) {
        qCWarning(lcConnectionValidator) << "Bailing out, Account had been deleted";
        return;
    }
    if (proxy.type() == QNetworkProxy::NoProxy) {
        qCInfo(lcConnectionValidator) << "No system proxy set by OS";
    } else {
        qCInfo(lcConnectionValidator) << "Setting QNAM proxy to be system proxy" << ClientProxy::printQNetworkProxy(proxy);
    }
    // Set for NoProxy too, as the network manager belongs to the account and may still hold the
    // proxy of an earlier check.
    _account->networkAccessManager()->setProxy(proxy);
    slotCheckRedirectCostFreeUrl();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrl()
{
    auto *job = new CheckRedirectCostFreeUrlJob(_account, this);
    job->setTimeout(timeoutToUseMsec);
    // The login is tested later, in checkAuthentication(); this probe only asks whether something
    // on the way redirects requests.
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckRedirectCostFreeUrlJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    connect(job, &CheckRedirectCostFreeUrlJob::jobFinished, this, &ConnectionValidator::slotCheckRedirectCostFreeUrlFinished);
    job->start();
}

void ConnectionValidator::slotCheckRedirectCostFreeUrlFinished(int statusCode)
{
    // Both ends count: 301, 302 and 307 end the check as StatusRedirect, while 200 or 204 goes on
    // to the status request.
    if (statusCode >= 301 && statusCode <= 307) {
        if (_accountState) {
            _accountState->setMovedServerUrl(QUrl()); // a redirect, not a move
        }
        reportResult(StatusRedirect);
        return;
    }
    slotCheckServerAndAuth();
}

// Starts at the status request: the account's network manager keeps the proxy it has, and the
// redirect probe is skipped. An account is required here, as NotConfigured is reported only by
// checkServerAndAuth().
void ConnectionValidator::checkStatusAndAuthentication()
{
    slotCheckServerAndAuth();
}

// Like checkStatusAndAuthentication(), but slotStatusFound() stops before the credentials are
// used.
void ConnectionValidator::checkStatus()
{
    _statusOnly = true;
    slotCheckServerAndAuth();
}

void ConnectionValidator::slotCheckServerAndAuth()
{
    auto *job = new CheckServerJob(_account, this);
    job->setTimeout(timeoutToUseMsec);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckServerJob::instanceFound, this, &ConnectionValidator::slotStatusFound);
    connect(job, &CheckServerJob::instanceNotFound, this, &ConnectionValidator::slotNoStatusFound);
    connect(job, &CheckServerJob::timeout, this, &ConnectionValidator::slotJobTimeout);
    // "status.php" moved for good to another origin: the account stays where
    // it is until the user confirms the move, and the check ends here.
    connect(job, &CheckServerJob::permanentRedirectToOtherOrigin, this, [this, job](const QUrl &proposedServerUrl) {
        // Cuts the job's other signals off first. A later instanceFound, instanceNotFound or
        // timeout from it would otherwise report a second result for the same check.
        job->disconnect(this);
        if (_accountState) {
            _accountState->setMovedServerUrl(proposedServerUrl);
        }
        _errors << tr("The server has moved to %1. The account keeps its address until the move is confirmed.")
                       .arg(proposedServerUrl.toDisplayString());
        reportResult(StatusRedirect);
    });
    job->start();
}

void ConnectionValidator::slotStatusFound(const QUrl &url, const QJsonObject &info)
{
    const QString version = CheckServerJob::version(info);
    qCInfo(lcConnectionValidator) << "** Application: Brimvale found: " << url << " with version " << CheckServerJob::versionString(info)
                                  << "(" << version << ")";

    // Only a move within the account's origin, or from http to https on the
    // same host, gets here (the job refuses every other one).
    if (_account->url() != url) {
        qCInfo(lcConnectionValidator) << "status.php was redirected to" << url;
        _account->setUrl(url);
        emit _account->wantsAccountSaved(_account);
    }

    // A reply without a version skips the call, and the version stored in the account stays.
    if (!version.isEmpty() && !setAndCheckServerVersion(version)) {
        return;
    }

    // An answer another origin gave for now (a temporary redirect) says
    // nothing of this server: said as every server check says it.
    const auto *statusJob = qobject_cast<CheckServerJob *>(sender());
    // The address the reply finally came from is compared with the server's address. When no job
    // or reply is at hand, url stands in for it.
    if (const auto elsewhere = ServerCheck::fromStatus(info, url, statusJob && statusJob->reply() ? statusJob->reply()->url() : url);
        elsewhere.refusal == ServerCheck::Refusal::RedirectedElsewhere) {
        _errors << ServerCheck::sentence(elsewhere);
        reportResult(StatusNotFound);
        return;
    }

    // Read through QVariant because QJsonValue::toBool() accepts real booleans only: the number 1
    // and the string "true" count as maintenance here too, while a missing key gives false. Tested
    // before _statusOnly, so checkStatus() also reports maintenance.
    if (QVariant(info.value(QLatin1String("maintenance")).toVariant()).toBool()) {
        reportResult(MaintenanceMode);
        return;
    }
    // For checkStatus(), Connected means that the server answered and is not in maintenance; it
    // says nothing about the login.
    if (_statusOnly) {
        reportResult(Connected);
        return;
    }

    // Lets the status job finish emitting its signal before the next request is created. With this
    // as context, the call is dropped if the validator is gone by then.
    QTimer::singleShot(0, this, &ConnectionValidator::checkAuthentication);
}

void ConnectionValidator::slotNoStatusFound(QNetworkReply *reply)
{
    // sender() gives the job only while this runs as the slot of its signal. In a direct call job
    // is null and the texts come from the reply.
    auto *job = qobject_cast<CheckServerJob *>(sender());
    const QString jobError = job ? job->errorString() : reply->errorString();
    // peek() logs the start of the body without consuming it, since ServerCheck is handed the same
    // reply next.
    qCWarning(lcConnectionValidator) << reply->error() << reply->errorString() << jobError << reply->peek(1024);

    // The cause in the words every server check uses.
    const QString cause = ServerCheck::sentence(ServerCheck::fromStatusNotFound(job, reply, _account->url()));
    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        if (const auto hsts = AbstractNetworkJob::hstsErrorStringFromReply(reply)) {
            _errors << *hsts;
        } else {
            _errors << cause;
        }
        reportResult(SslError);
        return;
    }

    AbstractCredentials *creds = _account->credentials();
    // Without credentials there is nothing to blame on the login, so the server's cause is given.
    // Only the text differs; the status is StatusNotFound either way.
    if (!creds || creds->stillValid(reply)) {
        _errors << cause;
    } else {
        _errors << tr("Authentication error: Either username or password are wrong.");
    }
    reportResult(StatusNotFound);
}

// Shared by the redirect probe and the status job. The sentence names the account's address rather
// than the url that timed out, so both give the same text.
void ConnectionValidator::slotJobTimeout(const QUrl &url)
{
    Q_UNUSED(url)
    ServerCheck::Result slow;
    slow.refusal = ServerCheck::Refusal::TooSlow;
    slow.server = _account->url();
    slow.detail = QStringLiteral("no answer within %1 seconds").arg(timeoutToUseMsec / 1000);
    _errors << ServerCheck::sentence(slow);
    reportResult(Timeout);
}

void ConnectionValidator::checkAuthentication()
{
    AbstractCredentials *creds = _account ? _account->credentials() : nullptr;
    // Credentials that are missing or not loaded yet end the check before any request, which keeps
    // this case apart from CredentialsWrong.
    if (!creds || !creds->ready()) {
        reportResult(CredentialsNotReady);
        return;
    }
    qCDebug(lcConnectionValidator) << "# Check whether authenticated propfind works.";
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setTimeout(timeoutToUseMsec);
    job->setProperties(ServerCheck::rootListingProperties());
    connect(job, &PropfindJob::result, this, &ConnectionValidator::slotAuthSuccess);
    connect(job, &PropfindJob::finishedWithError, this, &ConnectionValidator::slotAuthFailed);
    job->start();
}

void ConnectionValidator::slotAuthFailed(QNetworkReply *reply)
{
    auto *job = qobject_cast<PropfindJob *>(sender());
    // The fallback for failures that match no case below: an HTTP 500 with valid credentials is
    // reported as Timeout, with its own text in _errors.
    Status status = Timeout;

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        _errors << (job ? job->errorStringParsingBody() : reply->errorString());
        status = SslError;
    } else if (reply->error() == QNetworkReply::AuthenticationRequiredError || !_account->credentials()->stillValid(reply)) {
        qCWarning(lcConnectionValidator) << "******** Password is wrong!" << reply->error() << (job ? job->errorString() : QString());
        _errors << tr("The provided credentials are not correct");
        status = CredentialsWrong;
    } else if (reply->error() != QNetworkReply::NoError) {
        QByteArray body;
        // Also fills body, which the 403 test below needs, because a network reply hands out its
        // data only once.
        const QString parsed = job ? job->errorStringParsingBody(&body) : reply->errorString();
        // A cause the server check knows is said in its words.
        const ServerCheck::Result cause = ServerCheck::fromFailedReply(job, reply, _account->url());
        // For Other and Maintenance the message parsed from the reply is kept, as it says more
        // than the general sentence.
        _errors << (cause.refusal == ServerCheck::Refusal::Other || cause.refusal == ServerCheck::Refusal::Maintenance ? parsed
                                                                                                                    : ServerCheck::sentence(cause));

        const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        if (httpStatus == 503) {
            // ServiceUnavailable goes out with an empty list, so reportResult() logs no connection
            // issue for it.
            _errors.clear();
            status = ServiceUnavailable;
        } else if (httpStatus == 403 && job && job->errorStringParsingBodyException(body) == QLatin1String(termsNotSignedException)) {
            qCInfo(lcConnectionValidator) << "The terms of service need to be signed";
            status = NeedToSignTermsOfService;
        }
    }

    reportResult(status);
}

void ConnectionValidator::slotAuthSuccess(const QVariantMap &rootProperties)
{
    // From here a refusal of the root listing is the only message that can be reported.
    _errors.clear();
    // A plain WebDAV server answers too, but could never be synced.
    if (const ServerCheck::Result refused = ServerCheck::fromRootListing(rootProperties, _account->url()); !refused.ok()) {
        _errors << ServerCheck::sentence(refused);
        reportResult(StatusNotFound);
        return;
    }
    // checkStatusAndAuthentication() ends here and leaves the account's capabilities as they are.
    if (!_isCheckingServerAndAuth) {
        reportResult(Connected);
        return;
    }
    checkServerCapabilities();
}

void ConnectionValidator::checkServerCapabilities()
{
    auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"), this);
    job->setTimeout(timeoutToUseMsec);
    connect(job, &JsonApiJob::jsonReceived, this, &ConnectionValidator::slotCapabilitiesRecieved);
    job->start();
}

void ConnectionValidator::slotCapabilitiesRecieved(const QJsonDocument &json)
{
    // A reply that lacks any of these levels gives an empty object. The account then receives an
    // empty map, and the version from the status request stays because the one read below is
    // empty.
    const QJsonObject caps = member(member(member(json.object(), "ocs"), "data"), "capabilities");
    qCInfo(lcConnectionValidator) << "Server capabilities" << caps;
    _account->setCapabilities(caps.toVariantMap());

    const QString version = member(member(caps, "core"), "status").value(QLatin1String("version")).toString();
    if (!version.isEmpty() && !setAndCheckServerVersion(version)) {
        return;
    }

    const QJsonObject directEditing = member(member(caps, "files"), "directEditing");
    _account->fetchDirectEditors(QUrl(directEditing.value(QLatin1String("url")).toString()),
        directEditing.value(QLatin1String("etag")).toString());

    _termsOfServiceChecker.start();

    if (_account->isPublicShareLink()) {
        slotUserFetched(nullptr);
    }
}

void ConnectionValidator::termsOfServiceCheckDone()
{
    // The user info and the end-to-end set-up are left out until the terms are signed; a later
    // check starts over with a new validator.
    if (_termsOfServiceChecker.needToSign()) {
        reportResult(NeedToSignTermsOfService);
        return;
    }
    fetchUser();
}

void ConnectionValidator::fetchUser()
{
    // The validator is the parent, so a check deleted halfway takes the request object with it.
    // The result is connected before setActive(true) starts the work.
    auto *userInfo = new UserInfo(_accountState.data(), true, true, this);
    connect(userInfo, &UserInfo::fetchedLastInfo, this, &ConnectionValidator::slotUserFetched);
    userInfo->setActive(true);
}

void ConnectionValidator::slotUserFetched(UserInfo *userInfo)
{
    if (userInfo) {
        userInfo->setActive(false);
        // This slot runs inside a signal of userInfo, so deleting it directly would destroy the
        // object while it is still emitting. The pointer is null when called for a public share
        // link.
        userInfo->deleteLater();
    }
    // The end-to-end set-up may take a while (keychain, server); the check
    // is done when it is, whatever its outcome.
    connect(_account->e2e(), &ClientSideEncryption::initializationFinished, this, [this] { reportResult(Connected); },
        Qt::SingleShotConnection);
    // Called after the connection above is made, so an initialisation that finishes at once is
    // still reported. The single-shot connection keeps a later initializationFinished from
    // reporting again.
    _account->e2e()->initialize(nullptr);
}

bool ConnectionValidator::setAndCheckServerVersion(const QString &version)
{
    qCInfo(lcConnectionValidator) << _account->url() << "has server version" << version;
    _account->setServerVersion(version);

    // Both callers are slots of a network job, and a plain call from a slot keeps sender(), so
    // this is the job whose reply brought the version. With no reply the HTTP/2 setting is left
    // alone.
    if (auto *job = qobject_cast<AbstractNetworkJob *>(sender()); job && job->reply()) {
        _account->setHttp2Supported(job->reply()->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool());
    }
    return true;
}

// The end of every path, so callers return right after it and start no further step. A failure
// that repeats the errors passed to the constructor is still emitted but not logged again, which
// keeps regular checks of an unreachable server from filling the log.
void ConnectionValidator::reportResult(Status status)
{
    emit connectionResult(status, _errors);
    if (!_errors.isEmpty() && _errors != _previousErrors) {
        qCWarning(lcConnectionValidator) << "Connection issues:" << _errors;
    }
    // Deferred because this often runs inside a signal of a job that is a child of this object.
    deleteLater();
}

}
