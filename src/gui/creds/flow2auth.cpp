/*
 * Runs the login as two HTTP exchanges tied together by one timer. fetchNewToken posts for a
 * token, handleTokenReply stores the poll data and starts the timer, and slotPollTimerTimeout
 * counts down until it posts that token. handlePollReply then either restarts the countdown or
 * reports the login name and app password. Both replies go through handleResponse, which has
 * checkReturnedUrls look at the JSON before handing it on. _busy keeps the two exchanges from
 * overlapping and _hasToken tells whether there is a token to poll with; a tick does nothing while
 * _busy is set or _hasToken is not.
 */
#include "gui/creds/flow2auth.h"

#include "common/utility.h"
#include "gui/guiutility.h"
#include "libsync/account/account.h"
#include "libsync/network/networkjobs.h"

#include <QtCore/QBuffer>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QUrlQuery>
#include <QtGui/QClipboard>
#include <QtGui/QGuiApplication>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcFlow2auth, "brimvale.sync.credentials.flow2auth", QtInfoMsg)

Flow2Auth::Flow2Auth(Account *account, QObject *parent)
    : QObject(parent)
    , _account(account)
{
    // One tick is one step of the countdown, not one poll; a poll goes out after ticksPerPoll of
    // them.
    _pollTimer.setInterval(tickIntervalMsec);
    connect(&_pollTimer, &QTimer::timeout, this, &Flow2Auth::slotPollTimerTimeout);
}

Flow2Auth::~Flow2Auth() = default;

// Asks for a new token even when a login link is already known; the new token replaces the old
// one, which is then no longer polled.
void Flow2Auth::openLoginPage()
{
    fetchNewToken(OpenInBrowser);
}

void Flow2Auth::copyLoginLinkToClipboard()
{
    fetchNewToken(CopyToClipboard);
}

namespace {
    // Where an account can live: an http or https address with a host.
    bool isServerAddress(const QUrl &url)
    {
        const QString scheme = url.scheme().toLower();
        // Judges only the form of the address and contacts nothing: an ftp address or a bare path
        // without a host is refused.
        return url.isValid() && !url.host().isEmpty() && (scheme == QLatin1String("http") || scheme == QLatin1String("https"));
    }

    // Only ever lowers the job's timeout: 60000 becomes 30000, while 10000 stays 10000.
    void limitTimeout(SimpleNetworkJob *job)
    {
        job->setTimeout(qMin(job->timeoutMsec(), Flow2Auth::requestTimeoutMsec));
    }
}

// First exchange of an attempt. The action travels with the reply handler, since the link to open
// or copy is known only once the server has answered.
void Flow2Auth::fetchNewToken(LinkAction action)
{
    // A request for a token or a poll is still out; the call is dropped, not queued.
    if (_busy) {
        return;
    }
    _busy = true;
    // Keeps a timer still running from an earlier attempt from polling with the old token while
    // the new one is fetched.
    _hasToken = false;
    emit statusChanged(FetchingToken, 0);

    const QUrl base(_account->url().toString());
    _tokenRequestUrl = Utility::concatUrlPath(base, QStringLiteral("/index.php/login/v2"));
    // An attempt started over https accepts only https answers later; checkReturnedUrls reads this
    // flag for both replies.
    _httpsOnly = _tokenRequestUrl.scheme() == QLatin1String("https");

    QNetworkRequest request;
    request.setHeader(QNetworkRequest::ContentLengthHeader, 0);
    request.setHeader(QNetworkRequest::UserAgentHeader, Utility::userAgentString());
    auto *job = _account->sendRequest("POST", _tokenRequestUrl, request);
    limitTimeout(job);
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, action](QNetworkReply *reply) { handleTokenReply(reply, action); });
}

void Flow2Auth::handleTokenReply(QNetworkReply *reply, LinkAction action)
{
    const QJsonObject json = handleResponse(reply);
    const QString pollToken = json.value(QLatin1String("poll")).toObject().value(QLatin1String("token")).toString();
    const QString pollEndpoint = json.value(QLatin1String("poll")).toObject().value(QLatin1String("endpoint")).toString();
    const QString login = json.value(QLatin1String("login")).toString();

    // All three values are needed to go on. _hasToken is still false from fetchNewToken, so
    // nothing polls until another attempt is started.
    if (json.isEmpty() || pollToken.isEmpty() || pollEndpoint.isEmpty() || login.isEmpty()) {
        _pollTimer.stop();
        _busy = false;
        return;
    }

    _loginUrl = QUrl(login);
    if (_account->isUsernamePrefillSupported()) {
        QString user = _account->userFromCredentials();
        // Without a stored login name the name of the local system user serves as the suggestion.
        if (user.isEmpty()) {
            user = Utility::getCurrentUserName();
        }
        if (!user.isEmpty()) {
            // Starting from the link's own query keeps the parameters the server put there; the
            // user name is added to them.
            QUrlQuery query(_loginUrl);
            query.addQueryItem(QStringLiteral("user"), user);
            _loginUrl.setQuery(query);
        }
    }
    _pollToken = pollToken;
    _pollEndpoint = pollEndpoint;

    qCInfo(lcFlow2auth) << "setting login flow poll timer interval to" << _pollTimer.interval() << "msec";
    _ticksPerPoll = ticksPerPoll;
    // With 3 ticks the user sees 3 now, then 2 and 1 on the next two ticks, and the third tick
    // polls.
    _ticksLeft = ticksPerPoll;
    emit statusChanged(Countdown, ticksPerPoll);
    if (!_pollTimer.isActive()) {
        _pollTimer.start();
    }

    if (action == OpenInBrowser) {
        // A browser that does not open does not end the attempt: the timer is running already, and
        // the user can still reach the page by copying a link.
        if (!Utility::openBrowser(loginLink(), nullptr)) {
            emit result(NotSupported);
        }
    } else {
        QGuiApplication::clipboard()->setText(_loginUrl.toString(QUrl::FullyEncoded));
        emit statusChanged(LinkCopied, 0);
    }

    // Released only at the end, so ticks and slotPollNow calls that arrive while the link is being
    // opened or copied are ignored.
    _busy = false;
    _hasToken = true;
}

void Flow2Auth::slotPollNow()
{
    if (_busy || !_hasToken) {
        return;
    }
    // One tick left makes the handler below count down to 0 and poll at once instead of showing
    // another countdown step.
    _ticksLeft = 1;
    slotPollTimerTimeout();
}

void Flow2Auth::slotPollTimerTimeout()
{
    if (_busy || !_hasToken) {
        return;
    }
    // Stays set after this function returns when a poll is sent; handlePollReply clears it. The
    // timer runs on meanwhile, and its ticks are ignored.
    _busy = true;
    --_ticksLeft;
    if (_ticksLeft > 0) {
        emit statusChanged(Countdown, static_cast<int>(_ticksLeft));
        _busy = false;
        return;
    }
    emit statusChanged(PollingNow, 0);

    QNetworkRequest request;
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/x-www-form-urlencoded"));
    QUrlQuery body;
    body.addQueryItem(QStringLiteral("token"), _pollToken);
    // The upload reads from the buffer after this function has returned, so it lives on the heap
    // and gets an owner below: the reply, or the job when there is no reply yet.
    auto *buffer = new QBuffer;
    buffer->setData(body.toString(QUrl::FullyEncoded).toLatin1());

    auto *job = _account->sendRequest("POST", QUrl(_pollEndpoint, QUrl::TolerantMode), request, buffer);
    if (job->reply()) {
        buffer->setParent(job->reply());
    } else {
        buffer->setParent(job);
    }
    limitTimeout(job);
    connect(job, &SimpleNetworkJob::finishedSignal, this, &Flow2Auth::handlePollReply);
}

// Ends the attempt when server, login name and app password are all there; otherwise, even after a
// reported error, the same token is tried again after a full countdown.
void Flow2Auth::handlePollReply(QNetworkReply *reply)
{
    const QJsonObject json = handleResponse(reply);
    const QUrl server(json.value(QLatin1String("server")).toString());
    QString loginName = json.value(QLatin1String("loginName")).toString();
    QString appPassword = json.value(QLatin1String("appPassword")).toString();

    if (json.isEmpty() || server.isEmpty() || loginName.isEmpty() || appPassword.isEmpty()) {
        loginName.clear();
        appPassword.clear();
        _ticksLeft = _ticksPerPoll;
        emit statusChanged(Countdown, static_cast<int>(_ticksLeft));
        _busy = false;
        return;
    }

    _pollTimer.stop();
    qCInfo(lcFlow2auth) << "Success getting the appPassword for user: " << loginName << ", server: " << server.toString();
    // Set before the signal goes out, so a receiver that reads the account's URL finds the server
    // that issued the password.
    _account->setUrl(server);
    emit result(LoggedIn, QString(), loginName, appPassword);
    // Clears only the local strings; a queued receiver holds its own copies of the arguments.
    loginName.clear();
    appPassword.clear();
    _loginUrl.clear();
    _pollToken.clear();
    _pollEndpoint.clear();
    _busy = false;
    _hasToken = false;
}

// Serves both replies: the token reply carries the poll endpoint, the poll reply the server.
// Returns an empty text when nothing is objected to.
QString Flow2Auth::checkReturnedUrls(const QJsonObject &json) const
{
    const QString server = json.value(QLatin1String("server")).toString();
    const QString endpoint = json.value(QLatin1String("poll")).toObject().value(QLatin1String("endpoint")).toString();

    if (_httpsOnly) {
        const QString returned = server.isEmpty() ? endpoint : server;
        if (!returned.isEmpty()) {
            qCDebug(lcFlow2auth) << "Server url returned is" << returned;
        }
        // For an https login, a reply that names neither a server nor an endpoint is refused as
        // well.
        if (returned.isEmpty() || QUrl(returned).scheme() != QLatin1String("https")) {
            qCWarning(lcFlow2auth) << "Returned server url | poll endpoint does not start with https";
            return tr("The returned server URL does not start with HTTPS despite the login URL started with HTTPS. "
                      "Login will not be possible because this might be a security issue. Please contact your administrator.");
        }
    }
    // The token is sent to the poll endpoint and the app password comes back
    // from it: both stay with the server the login started at.
    if (!endpoint.isEmpty() && !_account->isOwnOrigin(QUrl(endpoint, QUrl::TolerantMode))) {
        qCWarning(lcFlow2auth) << "Poll endpoint is not on the server the login started at:" << endpoint;
        return tr("The returned poll URL does not belong to the server the login was started at. "
                  "Login will not be possible because this might be a security issue. Please contact your administrator.");
    }
    // With a change of origin allowed, a foreign server needs only a usable http or https address;
    // the https rule above has already been applied. The next check covers the case where the
    // origin must stay.
    if (!server.isEmpty() && _serverMayChangeOrigin && !_account->isOwnOrigin(QUrl(server)) && !isServerAddress(QUrl(server))) {
        qCWarning(lcFlow2auth) << "Returned server url is not a server address:" << server;
        return tr("The returned server URL is not valid. Please contact your administrator.");
    }
    if (!server.isEmpty() && !_serverMayChangeOrigin && !_account->isOwnOrigin(QUrl(server))) {
        qCWarning(lcFlow2auth) << "Returned server url is not the account's server:" << server;
        return tr("The returned server URL does not belong to the server of this account. "
                  "Login will not be possible because this might be a security issue. Please contact your administrator.");
    }
    return QString();
}

// Reads the whole body first, because error replies can carry JSON too, whose "error" text goes to
// the log.
QJsonObject Flow2Auth::handleResponse(QNetworkReply *reply)
{
    const QByteArray body = reply->readAll();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(body, &parseError);
    const QJsonObject json = document.object();

    if (reply->error() == QNetworkReply::NoError && parseError.error == QJsonParseError::NoError && !json.isEmpty()) {
        const QString urlError = checkReturnedUrls(json);
        // The empty object makes the callers treat a refused URL like a failed request, so none of
        // its values are used.
        if (!urlError.isEmpty()) {
            emit result(Error, urlError);
            return QJsonObject();
        }
        return json;
    }
    if (reply->error() == QNetworkReply::NoError && parseError.error == QJsonParseError::NoError) {
        return json;
    }

    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString unexpected = tr("An unexpected error occurred when trying to access the server. "
                                  "Please try to access it again later or contact your server administrator if the issue continues.");
    QString errorText;
    // Comes first, so maintenance mode gets its own message whatever the body holds.
    if (httpStatus == 503) {
        errorText = tr("The server is temporarily unavailable because it is in maintenance mode. "
                       "Please try again once maintenance has finished.");
    } else if (const QString serverError = json.value(QLatin1String("error")).toString(); !serverError.isEmpty()) {
        // The user sees the general text; the server's own wording is only logged.
        errorText = unexpected;
        qCWarning(lcFlow2auth) << "Error returned from JSON:" << serverError;
    } else if (reply->error() != QNetworkReply::NoError) {
        errorText = unexpected;
        qCWarning(lcFlow2auth) << "Error string returned from the server:"
                               << AbstractNetworkJob::hstsErrorStringFromReply(reply).value_or(reply->errorString());
    } else {
        errorText = tr("We couldn't parse the server response. "
                       "Please try connecting again later or contact your server administrator if the issue continues.");
    }

    qCWarning(lcFlow2auth) << "Error when requesting:" << reply->url() << "- json returned:" << json << "- http status code:" << httpStatus
                           << "- error:" << parseError.errorString();
    // While the user has not yet granted access, the server answers a poll with 404. That is the
    // normal waiting state, so it is not reported as an error.
    if (reply->error() != QNetworkReply::ContentNotFoundError) {
        emit result(Error, errorText);
    }
    return QJsonObject();
}

}
