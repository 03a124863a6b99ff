#include "libsync/network/accessmanager.h"

#include "common/utility.h"
#include "libsync/account/cookiejar.h"
#include "libsync/network/httplogger.h"

#include <QtCore/QLoggingCategory>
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

AccessManager::AccessManager(QObject *parent)
    : QNetworkAccessManager(parent)
{
    setCookieJar(new CookieJar);

    enableStrictTransportSecurityStore(true);
    setStrictTransportSecurityEnabled(true);

    connect(this, &QNetworkAccessManager::authenticationRequired, this, [](QNetworkReply *, QAuthenticator *authenticator) {
        if (authenticator->user().isEmpty()) {
            qCWarning(lcAccessManager) << "Server requested authentication and we didn't provide a user";
            authenticator->setUser(QUuid::createUuid().toString());
        }
    });
}

QByteArray AccessManager::generateRequestId()
{
    return QUuid::createUuid().toByteArray(QUuid::WithoutBraces);
}

QString AccessManager::urlForLog(const QUrl &url)
{
    return url.toString(QUrl::RemoveUserInfo);
}

QNetworkReply *AccessManager::createRequest(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    QNetworkRequest newRequest(request);

    if (!newRequest.header(QNetworkRequest::UserAgentHeader).isValid()) {
        newRequest.setHeader(QNetworkRequest::UserAgentHeader, Utility::userAgentString());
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

    QNetworkReply *reply = QNetworkAccessManager::createRequest(op, newRequest, outgoingData);
    HttpLogger::logRequest(reply, op, outgoingData);
    return reply;
}

}
