#include "libsync/network/abstractnetworkjob.h"

#include "libsync/account/account.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/accessmanager.h"
#include "libsync/network/httplogger.h"
#include "libsync/network/servercheck.h"
#include "libsync/network/transferlanes.h"
#include "common/asserts.h"
#include "common/utility.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QDateTime>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMetaEnum>
#include <QtNetwork/QHstsPolicy>
#include <QtNetwork/QHttpMultiPart>
#include <QtNetwork/QNetworkAccessManager>

namespace FRW {

Q_LOGGING_CATEGORY(lcNetworkJob, "brimvale.sync.networkjob", QtInfoMsg)

namespace {
    int timeoutFromEnvironment()
    {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue("FERROW_TIMEOUT", &ok);
        return ok ? value : 0;
    }

    int secondsFromEnvironment(const char *name, int fallback)
    {
        bool ok = false;
        const int value = qEnvironmentVariableIntValue(name, &ok);
        return ok && value >= 0 ? value : fallback;
    }

    QString translate(const char *text)
    {
        return QCoreApplication::translate("AbstractNetworkJob", text);
    }

    // Scheme, host and port as written: a URL without port is not the same
    // origin as one with its default port spelled out.
    bool sameOrigin(const QUrl &a, const QUrl &b)
    {
        return a.scheme() == b.scheme() && a.host(QUrl::FullyDecoded) == b.host(QUrl::FullyDecoded) && a.port() == b.port();
    }

    // A request for the account's files (WebDAV) carries their names and
    // contents, and its answer becomes them: the server may send it on within
    // its origin (scheme, host and port), never to another.
    bool leavesTheFilesOrigin(const QUrl &requested, const QUrl &target)
    {
        const QString path = requested.path();
        const bool files = path.contains(QLatin1String("/remote.php/dav/")) || path.contains(QLatin1String("/remote.php/webdav"))
            || path.contains(QLatin1String("/public.php/webdav"));
        return files && !ServerCheck::sameOrigin(requested, target);
    }

    // Stands in for a reply destroyed before it ended: its access manager went
    // away (the account rebuilds it for new credentials) and took it along
    // without a finished() signal. It fails on the next event-loop turn as a
    // closed connection, so the job ends through its usual path.
    class CutOffReply : public QNetworkReply
    {
    public:
        CutOffReply(QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QObject *parent)
            : QNetworkReply(parent)
        {
            setOperation(operation);
            setRequest(request);
            setUrl(request.url());
            open(QIODevice::ReadOnly);
            QTimer::singleShot(0, this, [this] {
                setError(QNetworkReply::RemoteHostClosedError, QStringLiteral("The access manager of the request was replaced"));
                setFinished(true);
                emit errorOccurred(QNetworkReply::RemoteHostClosedError);
                emit finished();
            });
        }
        void abort() override { }

    protected:
        qint64 readData(char *, qint64) override { return -1; }
    };

    // The network layer stops reading into a reply's buffer once the next
    // piece it reads (up to 64 KiB) would not fit: a buffer this much larger
    // than the bound fills beyond it, so that the refusal sees the answer
    // too large instead of waiting on a stalled one.
    qint64 readBufferFor(qint64 maximumReplySize)
    {
        return maximumReplySize + 1024 * 1024;
    }
}

int AbstractNetworkJob::httpTimeout = timeoutFromEnvironment();
int AbstractNetworkJob::replyDeadline = secondsFromEnvironment("FERROW_REPLY_DEADLINE", 30 * 60);
int AbstractNetworkJob::minimumRateWindow = secondsFromEnvironment("FERROW_MIN_RATE_WINDOW", 60);

AbstractNetworkJob::AbstractNetworkJob(const AccountPtr &account, const QString &path, QObject *parent)
    : QObject(parent)
    , _account(account)
    , _path(path)
{
    // A job must not live as long as its account: the account would never be freed.
    SOFT_ASSERT(!parent || parent != account.data());

    _timer.setSingleShot(true);
    _timer.setInterval((httpTimeout ? httpTimeout : 300) * 1000);
    connect(&_timer, &QTimer::timeout, this, &AbstractNetworkJob::slotTimeout);
    connect(this, &AbstractNetworkJob::networkActivity, this, &AbstractNetworkJob::resetTimeout);

    _deadlineTimer.setSingleShot(true);
    connect(&_deadlineTimer, &QTimer::timeout, this, [this] {
        if (_reply && _reply->isRunning()) {
            refuseReply(translate("The server did not finish its answer within %1; the request was stopped.")
                            .arg(Utility::durationToDescriptiveString1(quint64(_replyDeadlineMsec))),
                RefusalKind::TooSlow);
        }
    });
    _rateTimer.setInterval(minimumRateWindow * 1000);
    connect(&_rateTimer, &QTimer::timeout, this, &AbstractNetworkJob::checkReplyLimits);

    // Any transfer activity of the account keeps its jobs alive.
    if (account) {
        connect(account.data(), &Account::propagatorNetworkActivity, this, &AbstractNetworkJob::resetTimeout);
    }
}

AbstractNetworkJob::~AbstractNetworkJob()
{
    // The job's own end cuts the reply's connections to it (through its list
    // of senders, cheaper than a search of every signal of the reply).
    if (QNetworkReply *reply = std::exchange(_reply, nullptr))
        reply->deleteLater();
}

QByteArray AbstractNetworkJob::requestId() const
{
    return _reply ? _reply->request().rawHeader("X-Request-ID") : QByteArray();
}

void AbstractNetworkJob::setTimeout(qint64 msec)
{
    _timer.start(msec);
}

void AbstractNetworkJob::resetTimeout()
{
    const int interval = _timer.interval();
    // Activity comes in bursts, and every job of the account hears every
    // transfer's: a running timer restarted within the last hundredth of its
    // interval is left as it is (each restart is a timer registration).
    if (_timer.isActive() && _timerRestarted.isValid() && _timerRestarted.elapsed() < interval / 100) {
        return;
    }
    _timer.stop();
    _timer.start(interval);
    _timerRestarted.start();
}

QUrl AbstractNetworkJob::makeAccountUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->url(), relativePath);
}

QUrl AbstractNetworkJob::makeDavUrl(const QString &relativePath) const
{
    return Utility::concatUrlPath(_account->davUrl(), relativePath);
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, const QByteArray &requestBody)
{
    // The bytes go into a buffer the job can rewind: a resent or redirected
    // request must carry the same body, never an empty one.
    if (!requestBody.isEmpty()) {
        auto *buffer = new QBuffer(this);
        buffer->setData(requestBody);
        buffer->open(QIODevice::ReadOnly);
        return sendRequest(verb, url, request, static_cast<QIODevice *>(buffer));
    }
    _requestBody = nullptr;
    _multipartBody = false;
    QNetworkReply *reply = _account->sendRawRequest(verb, url, request, requestBody);
    adoptRequest(reply);
    return reply;
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, QHttpMultiPart *requestBody)
{
    _requestBody = nullptr;
    _multipartBody = requestBody != nullptr;
    QNetworkReply *reply = _account->sendRawRequest(verb, url, request, requestBody);
    adoptRequest(reply);
    return reply;
}

QNetworkReply *AbstractNetworkJob::sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, QIODevice *requestBody)
{
    _requestBody = requestBody;
    _multipartBody = false;
    QNetworkReply *reply = nullptr;
    if (_transferLanesAllowed) {
        reply = _account->sendOnTransferLane(verb, url, request, requestBody);
    }
    if (!reply) {
        reply = _account->sendRawRequest(verb, url, request, requestBody);
    }
    if (requestBody) {
        // The body lives as long as the reply it is sent with.
        requestBody->setParent(reply);
    }
    adoptRequest(reply);
    return reply;
}

void AbstractNetworkJob::adoptRequest(QNetworkReply *reply)
{
    addTimer(reply);
    setReply(reply);
    setupConnections(reply);
    watchReplyLimits(reply);
    newReplyHook(reply);
    holdToReadBuffer(reply);
}

void AbstractNetworkJob::holdToReadBuffer(QNetworkReply *reply)
{
    // A request with a body (a PROPFIND's) is handed to the network thread
    // on the next turn of the event loop, and a read buffer set before that
    // never reaches it: the answer would be read without bound. Set once
    // more then, whatever the job set meanwhile.
    QTimer::singleShot(0, reply, [reply] {
        if (reply->readBufferSize() > 0 && reply->isRunning()) {
            reply->setReadBufferSize(reply->readBufferSize());
        }
    });
}

void AbstractNetworkJob::setMaximumReplySize(qint64 bytes)
{
    _maximumReplySize = bytes;
    if (_reply && bytes > 0) {
        _reply->setReadBufferSize(readBufferFor(bytes));
    }
}

void AbstractNetworkJob::watchReplyLimits(QNetworkReply *reply)
{
    if (_maximumReplySize > 0) {
        reply->setReadBufferSize(readBufferFor(_maximumReplySize));
    }
    _bodyStarted = false;
    _bytesReceived = 0;
    _bytesAtLastCheck = 0;
    _rateTimer.stop();
    connect(reply, &QNetworkReply::metaDataChanged, this, [this, reply] {
        if (reply != _reply) {
            return;
        }
        if (headersDropped(reply)) {
            refuseReply(translate("The server's answer came without its headers: they were more or larger than the client takes "
                                  "(at most 100 headers, each up to 100 KB, 256 KB in all), or there were none; it was refused."),
                RefusalKind::TooLarge);
            return;
        }
        bool known = false;
        const qint64 announced = reply->header(QNetworkRequest::ContentLengthHeader).toLongLong(&known);
        if (known && _maximumReplySize > 0 && announced > _maximumReplySize) {
            refuseTooLargeReply();
            return;
        }
        // The rate counts from the first byte of the answer: a server may
        // think as long as the inactivity timeout allows before it answers.
        if (!_bodyStarted && minimumRateWindow > 0) {
            _bodyStarted = true;
            _rateTimer.start();
        }
    });
    connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
        if (reply != _reply) {
            return;
        }
        _bytesReceived = received;
        if (_maximumReplySize > 0 && (received > _maximumReplySize || total > _maximumReplySize)) {
            refuseTooLargeReply();
        }
    });
    // The progress is told at most ten times a second, by which time a fast
    // connection has brought tens of megabytes: what is held is looked at
    // as each piece arrives. (A job that takes its answer as it comes, and
    // holds little, bounds it its own way.)
    connect(reply, &QIODevice::readyRead, this, [this, reply] {
        if (reply == _reply && _maximumReplySize > 0 && reply->bytesAvailable() > _maximumReplySize) {
            refuseTooLargeReply();
        }
    });
}

bool AbstractNetworkJob::headersDropped(const QNetworkReply *reply) const
{
    // The network layer keeps at most 100 header lines of at most 100 KiB,
    // 256 KiB in all. Of a larger block it keeps none, after reading all of
    // it, and then takes the body to the connection's end. No server sends
    // an answer without a single header. (A transfer lane's answer comes
    // from a reader of its own, whose limits say themselves.)
    return !qobject_cast<const LaneReply *>(reply) && reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid()
        && reply->rawHeaderList().isEmpty();
}

void AbstractNetworkJob::boundReplySize(QNetworkReply *reply, qint64 maximum)
{
    const auto check = [reply, maximum](qint64 held, qint64 announced) {
        if (reply->isRunning() && (held > maximum || announced > maximum)) {
            qCWarning(lcNetworkJob) << "Refusing an answer larger than" << maximum << "bytes from" << AccessManager::urlForLog(reply->url());
            reply->abort();
        }
    };
    reply->setReadBufferSize(readBufferFor(maximum));
    holdToReadBuffer(reply);
    QObject::connect(reply, &QNetworkReply::downloadProgress, reply, check);
    QObject::connect(reply, &QIODevice::readyRead, reply, [reply, check] { check(reply->bytesAvailable(), -1); });
}

void AbstractNetworkJob::refuseTooLargeReply()
{
    refuseReply(translate("The server's answer is larger than %1, more than the client takes; it was refused.")
                    .arg(Utility::octetsToString(_maximumReplySize)),
        RefusalKind::TooLarge);
}

void AbstractNetworkJob::checkReplyLimits()
{
    if (!_reply || !_reply->isRunning()) {
        _rateTimer.stop();
        return;
    }
    const qint64 received = _bytesReceived - _bytesAtLastCheck;
    _bytesAtLastCheck = _bytesReceived;
    if (isThrottled() || received >= minimumReplyRate * minimumRateWindow) {
        return;
    }
    refuseReply(translate("The server sent its answer too slowly (less than %1 bytes a second over %2); the request was stopped.")
                    .arg(minimumReplyRate)
                    .arg(Utility::durationToDescriptiveString1(quint64(minimumRateWindow) * 1000)),
        RefusalKind::TooSlow);
}

void AbstractNetworkJob::refuseReply(const QString &reason, RefusalKind kind)
{
    _rateTimer.stop();
    _deadlineTimer.stop();
    if (_refusalReason.isEmpty()) {
        _refusalReason = reason;
        _refusalKind = kind;
    }
    qCWarning(lcNetworkJob) << "Refusing the answer to" << AccessManager::urlForLog(_reply ? _reply->request().url() : QUrl(path())) << reason;
    if (_reply && _reply->isRunning()) {
        _reply->abort();
    }
}

QNetworkReply *AbstractNetworkJob::addTimer(QNetworkReply *reply)
{
    reply->setProperty("timer", QVariant::fromValue(&_timer));
    return reply;
}

void AbstractNetworkJob::setReply(QNetworkReply *reply)
{
    QNetworkReply *old = _reply;
    _reply = reply;
    if (old && old != reply) {
        // A reply may be replaced from inside its own finished() handling
        // (resend, redirect, retry): it goes silent now and is freed later.
        old->disconnect(this);
        old->deleteLater();
    }
}

void AbstractNetworkJob::setupConnections(QNetworkReply *reply)
{
    _replyRequest = reply->request();
    _replyOperation = reply->operation();
    _replyEnded = false;
    connect(reply, &QObject::destroyed, this, &AbstractNetworkJob::slotReplyDestroyed);
    connect(reply, &QNetworkReply::finished, this, &AbstractNetworkJob::slotFinished);
    connect(reply, &QNetworkReply::encrypted, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::sslErrors, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::metaDataChanged, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::downloadProgress, this, &AbstractNetworkJob::networkActivity);
    connect(reply, &QNetworkReply::uploadProgress, this, &AbstractNetworkJob::networkActivity);
    if (reply->manager()) {
        connect(reply->manager(), &QNetworkAccessManager::proxyAuthenticationRequired, this, &AbstractNetworkJob::networkActivity);
    }
    connect(reply, &QNetworkReply::redirected, this, [reply, this](const QUrl &url) { emit redirected(reply, url, 0); });
}

void AbstractNetworkJob::start()
{
    _timer.start();
    if (_replyDeadlineMsec > 0 && !_deadlineTimer.isActive()) {
        _deadlineTimer.start(int(qMin<qint64>(_replyDeadlineMsec, std::numeric_limits<int>::max())));
    }

    // The access manager logs every request with its id at the default level.
    if (lcNetworkJob().isDebugEnabled()) {
        const QUrl url = _account ? _account->url() : QUrl();
        const QString displayUrl = QStringLiteral("%1://%2%3").arg(url.scheme(), url.host(), url.path());
        const QString parentName = parent() ? QString::fromLatin1(parent()->metaObject()->className()) : QString();
        qCDebug(lcNetworkJob) << metaObject()->className() << "created for" << displayUrl << "+" << path() << parentName;
    }
}

void AbstractNetworkJob::slotTimeout()
{
    _timedOut = true;
    qCWarning(lcNetworkJob) << "Network job timeout" << AccessManager::urlForLog(_reply ? _reply->request().url() : QUrl(path()));
    onTimedOut();
}

void AbstractNetworkJob::onTimedOut()
{
    if (_reply) {
        _reply->abort();
    } else {
        deleteLater();
    }
}

bool AbstractNetworkJob::bodyIsReusable() const
{
    return !_multipartBody && (!_requestBody || !_requestBody->isSequential());
}

void AbstractNetworkJob::rewindBody()
{
    if (_requestBody) {
        if (!_requestBody->isOpen()) {
            _requestBody->open(QIODevice::ReadOnly);
        }
        _requestBody->seek(0);
    }
}

void AbstractNetworkJob::slotFinished()
{
    _timer.stop();
    _rateTimer.stop();

    QNetworkReply *reply = _reply;
    if (!reply || sender() != reply) {
        return;
    }
    _replyEnded = true;

    if (reply->error() == QNetworkReply::SslHandshakeFailedError) {
        qCWarning(lcNetworkJob) << "SslHandshakeFailedError: " << errorString()
                                << " : can be caused by a webserver wanting SSL client certificates";
    }

    const QByteArray verb = HttpLogger::requestVerb(reply->operation(), reply->request());

    if (auto *lane = qobject_cast<LaneReply *>(reply)) {
        if (lane->laneClosed() && _refusalReason.isEmpty()) {
            _refusalReason = managerReplacedText();
            _refusalKind = RefusalKind::Replaced;
        }
        // A transfer lane answers no certificate error: the request goes again
        // through the account's manager, whose handler answers them.
        if (lane->handedBack() && bodyIsReusable() && !verb.isEmpty()) {
            qCInfo(lcNetworkJob) << "Certificate errors on a transfer lane, sending through the account's manager" << AccessManager::urlForLog(reply->request().url());
            _transferLanesAllowed = false;
            resetTimeout();
            rewindBody();
            sendRequest(verb, reply->request().url(), reply->request(), _requestBody.data());
            return;
        }
    }

    // HTTP/2 asks for some requests to be sent again.
    if (reply->error() == QNetworkReply::ContentReSendError && reply->attribute(QNetworkRequest::Http2WasUsedAttribute).toBool()) {
        if (!bodyIsReusable() || verb.isEmpty()) {
            qCWarning(lcNetworkJob) << "Can't resend HTTP2 request, verb or body not suitable" << AccessManager::urlForLog(reply->request().url()) << verb
                                    << _requestBody.data();
        } else if (_http2ResendCount < 3) {
            qCInfo(lcNetworkJob) << "HTTP2 resending" << AccessManager::urlForLog(reply->request().url());
            ++_http2ResendCount;
            resetTimeout();
            rewindBody();
            sendRequest(verb, reply->request().url(), reply->request(), _requestBody.data());
            return;
        } else {
            qCWarning(lcNetworkJob) << "Not resending HTTP2 request, number of resends exhausted" << AccessManager::urlForLog(reply->request().url())
                                    << _http2ResendCount;
        }
    }

    if (reply->error() != QNetworkReply::NoError) {
        AbstractCredentials *creds = _account ? _account->credentials() : nullptr;
        if (creds && creds->retryIfNeeded(this)) {
            return;
        }
        if (!_ignoreCredentialFailure || reply->error() != QNetworkReply::AuthenticationRequiredError) {
            qCWarning(lcNetworkJob) << reply->error() << errorString()
                                    << reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
            if (reply->error() == QNetworkReply::ProxyAuthenticationRequiredError) {
                qCWarning(lcNetworkJob) << reply->rawHeader("Proxy-Authenticate");
            }
        }
        emit networkError(reply);
    }

    _responseTimestamp = reply->rawHeader("Date");

    const QUrl requestedUrl = reply->request().url();
    QUrl redirectUrl = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (_followRedirects && !redirectUrl.isEmpty()) {
        if (redirectUrl.isRelative()) {
            redirectUrl = requestedUrl.resolved(redirectUrl);
        }

        if (reply->operation() == QNetworkAccessManager::PostOperation && requestedUrl.hasQuery() && !redirectUrl.hasQuery()
            && !_requestBody) {
            qCWarning(lcNetworkJob) << "Redirecting a POST request with an implicit body loses that body";
        }

        if (requestedUrl.scheme() == QLatin1String("https") && redirectUrl.scheme() == QLatin1String("http")) {
            qCWarning(lcNetworkJob) << this << "HTTPS->HTTP downgrade detected!";
            _refusalReason = translate("The server redirected the request from https to unencrypted http; the redirect was refused for safety.");
            _refusalKind = RefusalKind::Redirect;
        } else if (requestedUrl == redirectUrl || _redirectCount + 1 >= maxRedirects()) {
            qCWarning(lcNetworkJob) << this << "Redirect loop detected!";
            _refusalReason = translate("The server redirected the request in a loop; it was not followed further.");
            _refusalKind = RefusalKind::Redirect;
        } else if (leavesTheFilesOrigin(requestedUrl, redirectUrl)) {
            const QString target = redirectUrl.toString(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
            qCWarning(lcNetworkJob) << this << "Redirect of a files request to another origin refused:" << target;
            _refusalReason = translate("The server redirected the request to %1, outside the account's server (another scheme, host or "
                                       "port); a request for your files does not leave the server, so it was not followed.")
                                 .arg(target);
            _refusalKind = RefusalKind::Redirect;
        } else if (!bodyIsReusable()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request with sequential body";
        } else if (verb.isEmpty()) {
            qCWarning(lcNetworkJob) << this << "cannot redirect request: could not detect original verb";
        } else {
            emit redirected(reply, redirectUrl, _redirectCount);

            // A receiver may have taken the redirect over.
            if (_followRedirects) {
                ++_redirectCount;
                qCInfo(lcNetworkJob) << "Redirecting" << verb << requestedUrl << redirectUrl;
                resetTimeout();
                rewindBody();

                QNetworkRequest request = reply->request();
                if (!sameOrigin(requestedUrl, redirectUrl)) {
                    qCWarning(lcNetworkJob).noquote() << "redirect target mismatches origin, removing credentials"
                        << QStringLiteral(" origin=%1:%2 target=%3:%4")
                               .arg(requestedUrl.host(QUrl::FullyDecoded))
                               .arg(requestedUrl.port())
                               .arg(redirectUrl.host(QUrl::FullyDecoded))
                               .arg(redirectUrl.port());
                    // Not only the Authorization: cookies, tokens and lock
                    // tokens stay with the origin they were meant for.
                    const auto names = request.rawHeaderList();
                    for (const QByteArray &name : names) {
                        if (HttpLogger::isCredentialHeader(name)) {
                            request.setRawHeader(name, QByteArray());
                        }
                    }
                    request.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, true);
                }
                sendRequest(verb, redirectUrl, request, _requestBody.data());
                return;
            }
        }
    }

    AbstractCredentials *creds = _account ? _account->credentials() : nullptr;
    if (creds && !creds->stillValid(reply) && !_ignoreCredentialFailure) {
        _account->handleInvalidCredentials();
    }

    if (finished()) {
        qCDebug(lcNetworkJob) << "Network job" << metaObject()->className() << "finished for" << path();
        deleteLater();
    }
}

QString AbstractNetworkJob::managerReplacedText()
{
    return translate("The connection to the server was set up anew (for example after signing in again) while the request ran; it was stopped and will be sent again.");
}

void AbstractNetworkJob::slotReplyDestroyed()
{
    // Replaced replies are disconnected first; an ended one is no concern.
    if (_replyEnded) {
        return;
    }
    _replyEnded = true;
    // Without an end the job would wait for its inactivity timeout, or for
    // ever while other transfers of the account keep resetting it.
    qCWarning(lcNetworkJob) << "The reply to" << _replyRequest.url() << "was destroyed before it ended (its access manager was replaced)";
    _timer.stop();
    _rateTimer.stop();
    _deadlineTimer.stop();
    if (_refusalReason.isEmpty()) {
        _refusalReason = managerReplacedText();
        _refusalKind = RefusalKind::Replaced;
    }
    auto *cutOff = new CutOffReply(_replyOperation, _replyRequest, this);
    _reply = cutOff;
    connect(cutOff, &QNetworkReply::finished, this, &AbstractNetworkJob::slotFinished);
}

void AbstractNetworkJob::retry()
{
    ENFORCE(_reply);
    QNetworkRequest request = _reply->request();
    const QUrl url = request.url();
    const QByteArray verb = HttpLogger::requestVerb(_reply->operation(), request);
    qCInfo(lcNetworkJob) << "Restarting" << verb << AccessManager::urlForLog(url);
    resetTimeout();
    if (_requestBody) {
        _requestBody->seek(0);
    }
    // The cookie jar supplies fresh cookies.
    request.setRawHeader("cookie", QByteArray());
    sendRequest(verb, url, request, _requestBody.data());
}

QString AbstractNetworkJob::errorString() const
{
    if (!_refusalReason.isEmpty()) {
        return _refusalReason;
    }
    if (_timedOut) {
        return translate("The server took too long to respond. Check your connection and try syncing again. If it still doesn’t work, reach out to your server administrator.");
    }
    if (!_reply) {
        return translate("An unexpected error occurred. Please try syncing again or contact your server administrator if the issue continues.");
    }
    if (_reply->hasRawHeader("FR-ErrorString")) {
        return QString::fromUtf8(_reply->rawHeader("FR-ErrorString"));
    }
    if (const auto hsts = hstsErrorStringFromReply(_reply)) {
        return *hsts;
    }
    return networkReplyErrorString(*_reply);
}

QString AbstractNetworkJob::errorStringParsingBody(QByteArray *body)
{
    const QString base = errorString();
    if (base.isEmpty() || !_reply) {
        return {};
    }
    const QByteArray replyBody = _reply->readAll();
    if (body) {
        *body = replyBody;
    }
    const QString extracted = extractErrorMessage(replyBody);
    if (extracted.isEmpty() || _reply->hasRawHeader("FR-ErrorString")) {
        return base;
    }
    return extracted;
}

QString AbstractNetworkJob::errorStringParsingBodyException(const QByteArray &body) const
{
    return extractException(body);
}

std::optional<QString> AbstractNetworkJob::hstsErrorStringFromReply(QNetworkReply *reply)
{
    if (!reply || reply->error() != QNetworkReply::SslHandshakeFailedError || !reply->manager()
        || !reply->manager()->isStrictTransportSecurityEnabled()) {
        return std::nullopt;
    }
    const QString host = reply->url().host(QUrl::FullyDecoded);
    const auto policies = reply->manager()->strictTransportSecurityHosts();
    for (const QHstsPolicy &policy : policies) {
        if (policy.host(QUrl::FullyDecoded) == host && !policy.isExpired()) {
            return translate("The server enforces strict transport security and does not accept untrusted certificates.");
        }
    }
    return std::nullopt;
}

QString AbstractNetworkJob::replyStatusString()
{
    ENFORCE(_reply);
    if (_reply->error() == QNetworkReply::NoError) {
        return QStringLiteral("OK");
    }
    const QString errorName = QString::fromLatin1(
        QMetaEnum::fromType<QNetworkReply::NetworkError>().valueToKey(_reply->error()));
    return QStringLiteral("%1 %2").arg(errorName, errorString());
}

ReplyTimeoutPauser::ReplyTimeoutPauser(QObject *reply)
{
    if (reply) {
        _timer = reply->property("timer").value<QTimer *>();
    }
    if (_timer) {
        _timer->stop();
    }
}

ReplyTimeoutPauser::~ReplyTimeoutPauser()
{
    if (_timer) {
        _timer->start(_timer->interval());
    }
}

}
