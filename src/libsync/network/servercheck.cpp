/*
 * Finds out whether an account's server can be used, with up to three requests that run side by
 * side: its status.php, its capabilities and the user's information. Static functions turn each
 * kind of answer into a Result, either a refusal with its details or Refusal::None, and describe
 * words it for people. start() sends the chosen requests, and their handlers store what came back,
 * mark the step in _answered and call decideWhenKnown. That weighs the steps in a fixed order,
 * whatever order the answers came in, and finish emits the one result. The address and root
 * listing helpers are separate and need no running check.
 */
#include "libsync/network/servercheck.h"

#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/ocsjobs.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>

namespace FRW {

Q_LOGGING_CATEGORY(lcServerCheck, "brimvale.sync.servercheck", QtInfoMsg)

namespace {
    // 0 stands for a null reply as well as for one that ended without an HTTP status; the callers
    // take both as "no answer arrived".
    int httpStatusOf(const QNetworkReply *reply)
    {
        return reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    }

    // Removes the user information from the address, since a password in it would otherwise travel
    // with the result into messages and the log.
    ServerCheck::Result refusal(ServerCheck::Refusal reason, const QUrl &server, const QString &detail = QString())
    {
        ServerCheck::Result result;
        result.refusal = reason;
        result.server = server.adjusted(QUrl::RemoveUserInfo);
        result.detail = detail;
        return result;
    }

    // Cuts all slashes at the end, so that a path of /cloud// is shown as /cloud and sentences
    // read the same however the address was typed.
    QString shown(const QUrl &url)
    {
        QString text = url.toString(QUrl::RemoveUserInfo);
        while (text.endsWith(QLatin1Char('/'))) {
            text.chop(1);
        }
        return text;
    }
}

ServerCheck::ServerCheck(AccountPtr account, Steps steps, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _steps(steps)
{
}

ServerCheck::~ServerCheck() = default;

// Gives an empty string for Refusal::None, which sentence relies on. Where two values go into a
// text they are passed to one arg() call, which does not search inserted text for markers: an
// encoded slash (%2F) in the address would otherwise have its "%2" replaced by the next value.
QString ServerCheck::describe(const Result &result)
{
    const QString server = shown(result.server);
    switch (result.refusal) {
    case Refusal::None:
        return QString();
    // The detail is already a whole sentence here, and serverAddress sets no server in its result,
    // so nothing is added around it.
    case Refusal::BadAddress:
        return result.detail;
    case Refusal::NoConnection:
        return QStringLiteral("no server at %1: %2").arg(server, result.detail);
    case Refusal::NotBrimvale:
        return QStringLiteral("the server at %1 is not a Brimvale server: %2").arg(server, result.detail);
    case Refusal::PlainWebDav:
        return QStringLiteral("the server's listing has no %1: it is a plain WebDAV server, not a Brimvale server, and cannot be synced "
                              "safely")
            .arg(result.detail);
    case Refusal::NotInstalled:
        return QStringLiteral("the Brimvale server at %1 is not installed yet").arg(server);
    case Refusal::Maintenance:
        // The status's word, or an HTTP 503 that may mean maintenance too.
        return result.detail.isEmpty() ? QStringLiteral("the server at %1 is in maintenance mode").arg(server)
                                       : QStringLiteral("the server at %1 is in maintenance mode or unavailable (%2)").arg(server, result.detail);
    // The user name is filled in by finish, not by the functions that build the refusal; a result
    // described before that shows an empty name.
    case Refusal::PasswordRefused:
        return QStringLiteral("the server at %1 refused the user name or password of \"%2\"").arg(server, result.user);
    case Refusal::PasswordTooLong:
        return QStringLiteral("the server at %1 refused the request's headers as too large (HTTP 431): the password is probably "
                              "longer than the server accepts")
            .arg(server);
    case Refusal::CapabilitiesNotJson:
        return QStringLiteral("the server's capabilities are not valid JSON: %1 does not answer as a Brimvale server").arg(server);
    case Refusal::MovedPermanently:
        return QStringLiteral("the server at %1 moved to %2 for good; give that address to use it").arg(server, shown(result.target));
    case Refusal::RedirectedElsewhere:
        // Keeps the path, as the target is the address that answered and not a server address, but
        // drops the query and the user information.
        return QStringLiteral("the server at %1 sent its status.php on to another address, %2, for now (a temporary redirect); that "
                              "answer is not taken for this server's")
            .arg(server, result.target.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery).toString());
    case Refusal::AnswerTooLarge:
        return QStringLiteral("the answer of the server at %1 was refused: %2").arg(server, result.detail);
    case Refusal::TooSlow:
        return QStringLiteral("the server at %1 did not answer in time: %2").arg(server, result.detail);
    case Refusal::UntrustedCertificate:
        return QStringLiteral("the certificate of the server at %1 is not trusted on this machine (%2); its SHA-256 fingerprint is %3")
            .arg(server, result.detail, result.fingerprint);
    case Refusal::SecureConnectionFailed:
        return QStringLiteral("the secure connection to %1 failed: %2").arg(server, result.detail);
    case Refusal::Other:
        return QStringLiteral("the server at %1 could not be used: %2").arg(server, result.detail);
    }
    return QString();
}

// The early return protects text[0], which an empty string does not have. The full stop is added
// only if the text does not end with one, as a detail from elsewhere may.
QString ServerCheck::sentence(const Result &result)
{
    QString text = describe(result);
    if (text.isEmpty()) {
        return text;
    }
    text[0] = text[0].toUpper();
    return text.endsWith(QLatin1Char('.')) ? text : text + QLatin1Char('.');
}

// Fills in the default port before comparing, so https without a port equals https with port 443.
// The same host under http and https is a different origin, and so is another port.
bool ServerCheck::sameOrigin(const QUrl &a, const QUrl &b)
{
    const auto port = [](const QUrl &url) { return url.port(url.scheme() == QLatin1String("https") ? 443 : 80); };
    return a.scheme() == b.scheme() && a.host(QUrl::FullyDecoded).compare(b.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0
        && port(a) == port(b);
}

// Accepts only a complete http or https address. On refusal it returns an empty QUrl and, if
// refused is given, overwrites it wholly, so that nothing of an earlier result stays; on success
// refused is not touched. The returned URL still holds any user information from the text, which
// is cut only from the messages.
QUrl ServerCheck::serverAddress(const QString &text, Result *refused)
{
    // The address is shown without its user information (a password may be in it).
    static const QRegularExpression userInfo(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)([^/?#]*@)"));
    const QString shownText = QString(text).replace(userInfo, QStringLiteral("\\1"));
    const auto refuse = [&](const QString &why) {
        if (refused) {
            *refused = Result();
            refused->refusal = Refusal::BadAddress;
            refused->detail = why;
        }
        return QUrl();
    };
    // Captures the scheme, the host and the text after the host's colon. The bracketed form comes
    // first so that the colons inside an IPv6 address are not taken for the start of a port.
    static const QRegularExpression parts(
        QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*)://(?:[^/?#]*@)?(\\[[^\\]/?#]*\\]|[^/?#:]*)(?::([^/?#]*))?"));
    const auto match = parts.match(text);
    const QString scheme = match.hasMatch() ? match.captured(1).toLower() : QString();
    // A bare word is no host: it is never looked up.
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return refuse(QStringLiteral("The server address '%1' must begin with http:// or https://").arg(shownText));
    }
    // Checked before QUrl sees the text, so that a bad port gets a message of its own. A colon
    // with nothing after it also counts as captured: "host:" fails the number test, and
    // "host:70000" fails the range.
    if (match.hasCaptured(3)) {
        bool isNumber = false;
        const int port = match.captured(3).toInt(&isNumber);
        if (!isNumber || port < 1 || port > 65535) {
            return refuse(QStringLiteral("The port in the server address '%1' is out of range (1 to 65535)").arg(shownText));
        }
    }
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty()) {
        return refuse(QStringLiteral("The server address '%1' is not a valid URL").arg(shownText));
    }
    return url;
}

// Goes from the most specific cause to the least: the job's own refusal, its timeout, the network
// error, then the HTTP status. The job comes first because a reply it stopped itself would
// otherwise be explained by the error that the stop left behind. Both pointers may be null.
ServerCheck::Result ServerCheck::fromFailedReply(const AbstractNetworkJob *job, const QNetworkReply *reply, const QUrl &server)
{
    if (job) {
        switch (job->refusalKind()) {
        case AbstractNetworkJob::RefusalKind::None:
            break;
        case AbstractNetworkJob::RefusalKind::TooLarge:
            return refusal(Refusal::AnswerTooLarge, server, job->refusalReason());
        case AbstractNetworkJob::RefusalKind::TooSlow:
            return refusal(Refusal::TooSlow, server, job->refusalReason());
        case AbstractNetworkJob::RefusalKind::Redirect:
        case AbstractNetworkJob::RefusalKind::Replaced:
        case AbstractNetworkJob::RefusalKind::Other:
            return refusal(Refusal::Other, server, job->refusalReason());
        }
        if (job->timedOut()) {
            return refusal(Refusal::TooSlow, server, QStringLiteral("no answer within %1 seconds").arg(job->timeoutMsec() / 1000));
        }
    }
    if (!reply) {
        return refusal(Refusal::Other, server, job ? job->errorString() : QString());
    }
    const int status = httpStatusOf(reply);
    switch (reply->error()) {
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::UnknownNetworkError:
        // With a status the server did answer before the connection failed, so "no server" would
        // be wrong. A closed connection after a 503 leaves the switch and is reported as
        // maintenance below.
        if (status == 0) {
            return refusal(Refusal::NoConnection, server, reply->errorString());
        }
        break;
    case QNetworkReply::SslHandshakeFailedError: {
        // If the peer sent a certificate, the refusal carries its SHA-256 digest as 32 upper-case
        // hex pairs joined by colons, 95 characters, for describe to show. A handshake that failed
        // without one has no fingerprint to offer and gets a different refusal.
        const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
        if (!peer.isNull()) {
            Result result = refusal(Refusal::UntrustedCertificate, server, reply->errorString());
            result.fingerprint = QString::fromLatin1(peer.digest(QCryptographicHash::Sha256).toHex(':').toUpper());
            return result;
        }
        return refusal(Refusal::SecureConnectionFailed, server, reply->errorString());
    }
    case QNetworkReply::ProtocolUnknownError:
        return refusal(Refusal::BadAddress, server,
            QStringLiteral("The server address '%1' must begin with http:// or https://").arg(server.toString(QUrl::RemoveUserInfo)));
    case QNetworkReply::AuthenticationRequiredError:
        return refusal(Refusal::PasswordRefused, server);
    default:
        break;
    }
    if (status == 401) {
        return refusal(Refusal::PasswordRefused, server);
    }
    if (status == 431) {
        return refusal(Refusal::PasswordTooLong, server);
    }
    if (status == 503) {
        return refusal(Refusal::Maintenance, server, QStringLiteral("HTTP 503"));
    }
    return refusal(Refusal::Other, server, job ? job->errorString() : reply->errorString());
}

// The origin is compared first, as the fields of a foreign answer must not be judged at all.
// Maintenance comes before the installation test, so a server that reports both is said to be in
// maintenance. An invalid answeredFrom skips the comparison.
ServerCheck::Result ServerCheck::fromStatus(const QJsonObject &info, const QUrl &server, const QUrl &answeredFrom)
{
    if (answeredFrom.isValid() && !sameOrigin(answeredFrom, server)) {
        // Another server's status says nothing of this one.
        Result result = refusal(Refusal::RedirectedElsewhere, server);
        result.target = answeredFrom;
        return result;
    }
    // "true" given as a text counts too.
    if (info.value(QLatin1String("maintenance")).toVariant().toBool()) {
        return refusal(Refusal::Maintenance, server);
    }
    if (!CheckServerJob::installed(info)) {
        return refusal(Refusal::NotInstalled, server);
    }
    return refusal(Refusal::None, server);
}

// Separates a request that failed from an answer that is not a usable status. A null reply has
// status 0 and so goes to fromFailedReply, which copes with it. A 404 stays here and becomes
// NotBrimvale, and so does a 200 with other content, in different words.
ServerCheck::Result ServerCheck::fromStatusNotFound(const AbstractNetworkJob *job, const QNetworkReply *reply, const QUrl &server)
{
    const int status = httpStatusOf(reply);
    const bool transferFailed = (job && job->refusalKind() != AbstractNetworkJob::RefusalKind::None) || (job && job->timedOut()) || status == 0
        || status == 401 || status == 431 || status == 503;
    if (transferFailed) {
        return fromFailedReply(job, reply, server);
    }
    if (status >= 300 && status < 400) {
        return refusal(Refusal::Other, server, QStringLiteral("its status.php redirects in a loop (HTTP %1)").arg(status));
    }
    return refusal(Refusal::NotBrimvale, server,
        status == 200 ? QStringLiteral("its status.php answered with something else than the status of a Brimvale server")
                      : QStringLiteral("its status.php answered HTTP %1").arg(status));
}

// Two numbers are in play: statusCode is the one handed over with the JSON, while httpStatusOf
// reads the HTTP status of the reply.
ServerCheck::Result ServerCheck::fromCapabilities(const AbstractNetworkJob *job, const QJsonDocument &json, int statusCode, const QUrl &server)
{
    const QNetworkReply *reply = job ? job->reply() : nullptr;
    if (job && (job->refusalKind() != AbstractNetworkJob::RefusalKind::None || job->timedOut())) {
        return fromFailedReply(job, reply, server);
    }
    if (statusCode == 401 || statusCode == 997) {
        return refusal(Refusal::PasswordRefused, server);
    }
    // A web server without the capabilities (a plain WebDAV server with a
    // status.php in front of it) is no Brimvale server.
    if (const int status = httpStatusOf(reply); status == 404 || status == 405) {
        return refusal(Refusal::NotBrimvale, server, QStringLiteral("its capabilities answered HTTP %1").arg(status));
    }
    if (reply && reply->error() != QNetworkReply::NoError) {
        return fromFailedReply(job, reply, server);
    }
    // Reached only when the transfer itself went well, so a body that is no JSON object is the
    // server's doing and not the connection's.
    if (!json.isObject()) {
        return refusal(Refusal::CapabilitiesNotJson, server);
    }
    if (statusCode != 100 && statusCode != 200) {
        return refusal(Refusal::Other, server, QStringLiteral("it refused the capabilities request (%1)").arg(statusCode));
    }
    return refusal(Refusal::None, server);
}

// The properties to ask for so that fromRootListing can judge the answer. The prefix is needed
// only in the request; the lookup there uses the bare names.
QList<QByteArray> ServerCheck::rootListingProperties()
{
    const QByteArray fr = QByteArray(DavNamespaces::ferrow) + ':';
    return {"getlastmodified", fr + "id", fr + "fileid", fr + "permissions"};
}

// Returns a phrase that describe sets after "the server's listing has no": neither present gives
// "file ids and permissions", ids alone give "permissions". Empty means that nothing is missing.
QString ServerCheck::missingFromRootListing(bool hasFileId, bool hasPermissions)
{
    if (hasFileId && hasPermissions) {
        return QString();
    }
    return !hasFileId && !hasPermissions ? QStringLiteral("file ids and permissions")
                                         : (hasFileId ? QStringLiteral("permissions") : QStringLiteral("file ids"));
}

ServerCheck::Result ServerCheck::fromRootListing(const QVariantMap &properties, const QUrl &server)
{
    // A property the server does not know comes back empty (under a 404 status).
    const auto has = [&properties](const char *name) { return !properties.value(QLatin1String(name)).toString().isEmpty(); };
    // Either form of the id is enough, but permissions have no substitute.
    const QString missing = missingFromRootListing(has("id") || has("fileid"), has("permissions"));
    return missing.isEmpty() ? refusal(Refusal::None, server) : refusal(Refusal::PlainWebDav, server, missing);
}

// Sends all chosen requests at once without waiting for one another. The jobs are children of this
// object, which finish relies on to find them. _answered and _finished are not reset, so a second
// call brings no second result; a new check needs a new object.
void ServerCheck::start()
{
    const QUrl server = _account->url();
    _result.server = server.adjusted(QUrl::RemoveUserInfo);
    if (_steps & StatusStep) {
        auto *job = new CheckServerJob(_account, this);
        const auto answer = [this](const Result &result) {
            // Several signals of the job lead here, and only the first of them counts as the
            // step's answer.
            if (_answered & StatusStep) {
                return;
            }
            _answered |= StatusStep;
            _statusRefusal = result;
            decideWhenKnown();
        };
        connect(job, &CheckServerJob::instanceFound, this, [this, job, server, answer](const QUrl &url, const QJsonObject &info) {
            // Stored before answer() runs, because that call may be the one that completes the
            // check and emits _result.
            _result.statusUrl = url;
            _result.status = info;
            answer(fromStatus(info, server, job->reply() ? job->reply()->url() : server));
        });
        connect(job, &CheckServerJob::instanceNotFound, this,
            [job, server, answer](QNetworkReply *reply) { answer(fromStatusNotFound(job, reply, server)); });
        connect(job, &CheckServerJob::timeout, this, [job, server, answer](const QUrl &) {
            answer(refusal(Refusal::TooSlow, server, QStringLiteral("no answer within %1 seconds").arg(job->timeoutMsec() / 1000)));
        });
        // A server that moved for good is not used at its old address.
        connect(job, &CheckServerJob::permanentRedirectToOtherOrigin, this, [server, answer](const QUrl &proposed) {
            Result result = refusal(Refusal::MovedPermanently, server);
            result.target = proposed;
            answer(result);
        });
        job->start();
    }
    if (_steps & CapabilitiesStep) {
        auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/capabilities"), this);
        // A refused password is this check's answer, not a question to the user.
        job->setIgnoreCredentialFailure(true);
        connect(job, &JsonApiJob::jsonReceived, this, [this, job, server](const QJsonDocument &json, int statusCode) {
            if (_answered & CapabilitiesStep) {
                return;
            }
            _answered |= CapabilitiesStep;
            // Judged before anything is copied, so capabilities enter _result only from an
            // accepted answer, and before decideWhenKnown, which may emit it straight away.
            _capabilitiesRefusal = fromCapabilities(job, json, statusCode, server);
            if (_capabilitiesRefusal.ok()) {
                _result.capabilities = json.object()
                                           .value(QLatin1String("ocs"))
                                           .toObject()
                                           .value(QLatin1String("data"))
                                           .toObject()
                                           .value(QLatin1String("capabilities"))
                                           .toObject()
                                           .toVariantMap();
            }
            decideWhenKnown();
        });
        job->start();
    }
    if (_steps & UserStep) {
        // The user's first authenticated request: the user information.
        auto *job = new JsonApiJob(_account, QStringLiteral("ocs/v1.php/cloud/user"), this);
        // As with the capabilities, a refused login has to come back as an answer of this check.
        job->setIgnoreCredentialFailure(true);
        connect(job, &JsonApiJob::jsonReceived, this, [this, job, server](const QJsonDocument &json, int statusCode) {
            if (_answered & UserStep) {
                return;
            }
            _answered |= UserStep;
            const QNetworkReply *reply = job->reply();
            const int status = httpStatusOf(reply);
            if (statusCode == 100) {
                const QJsonObject data = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject();
                _result.userId = data.value(QLatin1String("id")).toString();
                _result.userDisplayName = data.value(QLatin1String("display-name")).toString();
            } else if (statusCode == 401 || statusCode == 997) {
                _userRefusal = refusal(Refusal::PasswordRefused, server);
            } else if (job->refusalKind() != AbstractNetworkJob::RefusalKind::None || job->timedOut() || status == 0 || status == 401
                || status == 431 || status == 503) {
                _userRefusal = fromFailedReply(job, reply, server);
            }
            // Any other answer (a server without user information) refuses
            // nothing: the status and the capabilities have spoken.
            decideWhenKnown();
        });
        job->start();
    }
    // With no steps there is no answer to wait for, so finished is emitted from inside start(); a
    // receiver must be connected before the call.
    if (!_steps) {
        decideWhenKnown();
    }
}

// Called after each answer. It walks the steps in the order status, capabilities, user, so the
// reported reason does not depend on which request was quicker.
void ServerCheck::decideWhenKnown()
{
    for (const auto &[step, refused] :
        {std::pair<Step, const Result *>{StatusStep, &_statusRefusal}, {CapabilitiesStep, &_capabilitiesRefusal}, {UserStep, &_userRefusal}}) {
        if (!(_steps & step)) {
            continue;
        }
        // An open earlier step holds back a later refusal. If the capabilities refuse the password
        // while the status is still on its way, the check waits, and a status that then says
        // maintenance is the reason given. A refused status, in turn, ends the check without
        // waiting for the others.
        if (!(_answered & step)) {
            return;
        }
        if (!refused->ok()) {
            finish(*refused);
            return;
        }
    }
    finish(_result);
}

// Takes a copy, as the server and user are filled in here for refusals and successes alike, before
// describe needs them for the log.
void ServerCheck::finish(Result result)
{
    if (_finished) {
        return;
    }
    // Set before the signal goes out, so an answer handled while a receiver is still running
    // cannot emit a second result.
    _finished = true;
    result.server = _account->url().adjusted(QUrl::RemoveUserInfo);
    // An account without credentials still has a user name to show, taken from davUser().
    result.user = _account->credentials() ? _account->credentials()->user() : _account->davUser();
    if (!result.ok()) {
        qCWarning(lcServerCheck).noquote() << "Server check refused:" << result.refusal << describe(result);
        // The answers still running are not waited for.
        const auto jobs = findChildren<AbstractNetworkJob *>(QString(), Qt::FindDirectChildrenOnly);
        for (auto *job : jobs) {
            job->disconnect(this);
        }
    }
    emit finished(result);
}

}
