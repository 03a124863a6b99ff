#include "libsync/network/accessmanager.h"

#include "common/utility.h"
#include "libsync/account/cookiejar.h"
#include "libsync/network/httplogger.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QUuid>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

#include <algorithm>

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

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    setCookieJar(new CookieJar);

    enableStrictTransportSecurityStore(true);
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

namespace {
    // Whether QDebug quotes the character as it is, unescaped.
    bool quotedVerbatim(char16_t c)
    {
        return c >= 0x20 && c < 0x7f && c != u'"' && c != u'\\';
    }

    bool quotedVerbatim(QStringView text)
    {
        return std::all_of(text.begin(), text.end(), [](QChar c) { return quotedVerbatim(c.unicode()); });
    }

    bool quotedVerbatim(QByteArrayView text)
    {
        return std::all_of(text.begin(), text.end(), [](char c) { return quotedVerbatim(char16_t(uchar(c))); });
    }

    // A line per request, the one QDebug would make: made without QDebug's
    // stream and escaping unless the text needs escaping.
    void logRequestLine(QNetworkAccessManager::Operation op, const QByteArray &verb, const QUrl &url, const QByteArray &requestId)
    {
        if (!lcAccessManager().isInfoEnabled()) {
            return;
        }
        const QString urlText = AccessManager::urlForLog(url);
        if (quotedVerbatim(verb) && quotedVerbatim(urlText) && quotedVerbatim(requestId)) {
            qCInfo(lcAccessManager, "%s \"%s\" \"%ls\" has X-Request-ID \"%s\"", operationName(op), verb.constData(),
                qUtf16Printable(urlText), requestId.constData());
        } else {
            qCInfo(lcAccessManager) << operationName(op) << verb << urlText << "has X-Request-ID" << requestId;
        }
    }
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
    logRequestLine(op, verb, newRequest.url(), requestId);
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
