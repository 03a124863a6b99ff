#include "libsync/network/accessmanager.h"

#include "common/utility.h"
#include "libsync/account/cookiejar.h"
#include "libsync/network/httplogger.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QStandardPaths>
#include <QtCore/QUuid>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

namespace FRW {

Q_LOGGING_CATEGORY(lcAccessManager, "brimvale.sync.accessmanager", QtInfoMsg)

namespace {
    const char *operationName(QNetworkAccessManager::Operation op)
    {
        switch (op) {
        case QNetworkAccessManager::HeadOperation:
            return "HEAD";
        case QNetworkAccessManager::GetOperation:
            return "GET";
        case QNetworkAccessManager::PutOperation:
            return "PUT";
        case QNetworkAccessManager::PostOperation:
            return "POST";
        case QNetworkAccessManager::DeleteOperation:
            return "DELETE";
        case QNetworkAccessManager::CustomOperation:
            return "CUSTOM";
        case QNetworkAccessManager::UnknownOperation:
            break;
        }
        return "UNKNOWN";
    }

    bool http2Allowed()
    {
        static const bool allowed = qEnvironmentVariableIntValue("FERROW_HTTP2_ENABLED") == 1;
        return allowed;
    }
}

QString AccessManager::hstsStoreFolder()
{
    // Qt's own choice for the store, named here for who cleans up after it.
    return QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
}

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    setCookieJar(new CookieJar);

    enableStrictTransportSecurityStore(true, hstsStoreFolder());
    setStrictTransportSecurityEnabled(true);

    connect(this, &QNetworkAccessManager::authenticationRequired, this, [](QNetworkReply *reply, QAuthenticator *authenticator) {
        if (authenticator->user().isEmpty()) {
            // The credentials travel in the request's own header: a 401 to a
            // request that carried them means they were refused, not missing.
            if (reply && reply->request().hasRawHeader("Authorization")) {
                qCWarning(lcAccessManager) << "The server refused the credentials sent with the request";
            } else {
                qCWarning(lcAccessManager) << "Server requested authentication and we didn't provide a user";
            }
            authenticator->setUser(QUuid::createUuid().toString());
        }
    });
}

QByteArray AccessManager::generateRequestId()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
}

namespace {
    // An edit-locally request carries the user's one-time token as the path's
    // last segment; the token opens the file, so it stays out of logs.
    QString secretPathSegment(const QUrl &url)
    {
        static const QString marker = QStringLiteral("/openlocaleditor/");
        const QString path = url.path();
        const int at = path.indexOf(marker);
        return at < 0 ? QString() : path.mid(at + marker.size()).section(QLatin1Char('/'), 0, 0);
    }
}

QString AccessManager::maskUrlSecrets(const QString &text, const QUrl &url)
{
    const QString secret = secretPathSegment(url);
    if (secret.isEmpty()) {
        return text;
    }
    QString masked = text;
    masked.replace(secret, QStringLiteral("***"));
    return masked.replace(QString::fromLatin1(QUrl::toPercentEncoding(secret)), QStringLiteral("***"));
}

QString AccessManager::urlForLog(const QUrl &url)
{
    return maskUrlSecrets(url.toString(QUrl::RemoveUserInfo), url);
}

QNetworkReply *AccessManager::createRequest(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest newRequest(request);

    // The same header as the known one would give, without
    // its conversions to and from a variant on every request.
    if (!newRequest.hasRawHeader("User-Agent")) {
        newRequest.setRawHeader("User-Agent", Utility::userAgentString());
    }

    newRequest.setRawHeader("Accept", "*/*");

    const QByteArray verb = newRequest.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    if (verb == "PROPFIND") {
        newRequest.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("text/xml; charset=utf-8"));
    }

    const QByteArray requestId = generateRequestId();
    qCInfo(lcAccessManager) << operationName(op) << verb << urlForLog(newRequest.url()) << "has X-Request-ID" << requestId;
    newRequest.setRawHeader("X-Request-ID", requestId);

    if (newRequest.url().scheme() == QLatin1String("https")) {
        newRequest.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2Allowed());
    }

    if (!newRequest.attribute(QNetworkRequest::RedirectPolicyAttribute).isValid()) {
        newRequest.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    }

    if (_preparing) {
        _prepared = std::move(newRequest);
        return nullptr;
    }

    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    HttpLogger::logRequest(reply, op, outgoingData);
    return reply;
}

std::optional<QNetworkRequest> AccessManager::preparedRequest(QNetworkAccessManager::Operation op, const QNetworkRequest &request)
{
    _preparing = true;
    _prepared.reset();
    // The virtual call: a credentials' manager decorates first, then passes here.
    QNetworkReply *reply = createRequest(op, request, nullptr);
    _preparing = false;
    if (reply) {
        // Sent after all, by a subclass of its own: not a request to prepare.
        reply->abort();
        reply->deleteLater();
        _prepared.reset();
    }
    return std::exchange(_prepared, std::nullopt);
}

}
