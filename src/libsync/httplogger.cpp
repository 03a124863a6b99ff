/*
 * Writes one log line for a request when it is sent and one for its reply when it finishes.
 * logRequest builds the first line at once and connects to the reply's finished signal for the
 * second; both go through logHttp. There, header values pass through maskedHeaderValue and textual
 * bodies through maskBodySecrets before they are added to the message. Other bodies are given only
 * by size and type.
 */
#include "libsync/httplogger.h"

#include "libsync/accessmanager.h"

#include <QtCore/QIODevice>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcNetworkHttp, "sync.httplogger", QtWarningMsg)

namespace {

    // Upper limit for the part of a body that is copied into one log line, 1 MiB.
    constexpr qint64 PeekSize = 1024 * 1024;

    using HeaderPairs = QList<QPair<QByteArray, QByteArray>>;

    bool isTextBody(const QString &contentType)
    {
        // Any text type matches, but an application type has to end or continue with ';' after its
        // name. "application/json; charset=utf-8" is text, "application/json-seq" is not.
        static const QRegularExpression re(QStringLiteral("^(text/.*|(application/(xml|json|x-www-form-urlencoded)(;|$)))"));
        return re.match(contentType).hasMatch();
    }

    // Passwords and tokens inside textual bodies: JSON string members and form
    // fields whose names say they hold one.
    QByteArray maskBodySecrets(QByteArray text)
    {
        // The value part steps over backslash escapes, so an escaped quote inside a secret does
        // not end the match early and leave its rest in the log.
        static const QRegularExpression jsonSecret(
            QStringLiteral("(\"[^\"]*(?:password|token|secret)[^\"]*\"\\s*:\\s*)\"(?:[^\"\\\\]|\\\\.)*\""), QRegularExpression::CaseInsensitiveOption);
        // A value runs up to the next '&': "user=a&token=b&x=c" becomes
        // "user=a&token=[redacted]&x=c".
        static const QRegularExpression formSecret(
            QStringLiteral("((?:^|&)[^=&]*(?:password|token|secret)[^=&]*=)[^&]*"), QRegularExpression::CaseInsensitiveOption);
        // The back reference requires the closing tag to have the same name as the opening one;
        // the replacement keeps both tags and drops only the text between them.
        static const QRegularExpression xmlSecret(
            QStringLiteral("(<([A-Za-z0-9_:-]*(?:password|token|secret)[A-Za-z0-9_:-]*)>)[^<]*(</\\2>)"), QRegularExpression::CaseInsensitiveOption);
        QString s = QString::fromUtf8(text);
        s.replace(jsonSecret, QStringLiteral("\\1\"[redacted]\""));
        s.replace(formSecret, QStringLiteral("\\1[redacted]"));
        s.replace(xmlSecret, QStringLiteral("\\1[redacted]\\3"));
        return s.toUtf8();
    }

    void logHttp(const QByteArray &verb, const QByteArray &requestId, const QString &url, const HeaderPairs &headers,
        const QString &contentType, QIODevice *device, int status, bool isResponse)
    {
        QByteArray msg;
        msg += requestId + ": ";
        msg += isResponse ? "Response: " : "Request: ";
        msg += verb;
        if (isResponse) {
            msg += ' ' + QByteArray::number(status);
        }
        msg += ' ' + url.toUtf8() + " Header: { ";
        for (const auto &header : headers) {
            msg += header.first + ": " + HttpLogger::maskedHeaderValue(header.first, header.second) + ", ";
        }
        msg += "} Data: [";
        // Without a device the size counts as 0 and the data part stays empty. For an open
        // sequential device, such as a reply, size() is the number of bytes still available to
        // read.
        const qint64 size = device ? device->size() : 0;
        if (device && size > 0) {
            if (isTextBody(contentType)) {
                if (!device->isOpen()) {
                    device->open(QIODevice::ReadOnly);
                }
                // peek leaves the data in the device, so the sender of a request or the reader of
                // a reply still gets the whole body.
                msg += maskBodySecrets(device->peek(PeekSize));
                if (size > PeekSize) {
                    // A text body of 1,500,000 bytes is logged up to 1,048,576, and the note gives
                    // the remaining 451,424.
                    msg += "...(" + QByteArray::number(size - PeekSize) + "bytes elided)";
                }
            } else {
                msg += QByteArray::number(size) + " bytes of " + contentType.toUtf8() + " data";
            }
        }
        msg += ']';
        qCInfo(lcNetworkHttp).noquote() << QString::fromUtf8(msg);
    }

    HeaderPairs requestHeaders(const QNetworkRequest &request)
    {
        HeaderPairs out;
        const auto names = request.rawHeaderList();
        for (const auto &name : names) {
            out.append({name, request.rawHeader(name)});
        }
        return out;
    }

}

QByteArray HttpLogger::maskedHeaderValue(const QByteArray &name, const QByteArray &value)
{
    // Header names are case-insensitive in HTTP, so the comparisons below use the lower-case form.
    const QByteArray lower = name.toLower();
    if (lower == "authorization" || lower == "proxy-authorization") {
        // The scheme stays readable, which tells how the request was authenticated, while the
        // credentials after it are dropped.
        return (value.startsWith("Bearer ") ? QByteArrayLiteral("Bearer") : QByteArrayLiteral("Basic")) + " [redacted]";
    }
    // Cookies, end-to-end and lock tokens are secrets too.
    if (lower == "cookie" || lower == "set-cookie" || lower == "e2e-token" || lower == "if" || lower == "lock-token"
        || lower == "x-lock-token" || lower.contains("token")) {
        return QByteArrayLiteral("[redacted]");
    }
    return value;
}

QByteArray HttpLogger::requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
{
    switch (operation) {
    case QNetworkAccessManager::HeadOperation:
        return QByteArrayLiteral("HEAD");
    case QNetworkAccessManager::GetOperation:
        return QByteArrayLiteral("GET");
    case QNetworkAccessManager::PutOperation:
        return QByteArrayLiteral("PUT");
    case QNetworkAccessManager::PostOperation:
        return QByteArrayLiteral("POST");
    case QNetworkAccessManager::DeleteOperation:
        return QByteArrayLiteral("DELETE");
    case QNetworkAccessManager::CustomOperation:
        // Verbs without an operation of their own in Qt, such as PROPFIND, are carried in this
        // request attribute.
        return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
    case QNetworkAccessManager::UnknownOperation:
        break;
    }
    return QByteArray();
}

void HttpLogger::logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device)
{
    // Checked before anything is built or connected. If logging is off when the request is sent,
    // its reply is not logged either, even if logging is enabled in between.
    if (!reply || !lcNetworkHttp().isInfoEnabled()) {
        return;
    }
    const QNetworkRequest request = reply->request();
    logHttp(requestVerb(operation, request), request.rawHeader("X-Request-ID"), AccessManager::urlForLog(request.url()),
        requestHeaders(request), request.header(QNetworkRequest::ContentTypeHeader).toString(), device, 0, false);

    // The reply is also the context object, so the connection ends with it and the lambda cannot
    // run on a deleted reply.
    QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
        const QNetworkRequest request = reply->request();
        // The URL comes from the reply, as it can differ from the requested one after a redirect.
        // Without an HTTP response the status attribute is unset and is logged as 0.
        logHttp(requestVerb(reply->operation(), request), request.rawHeader("X-Request-ID"), AccessManager::urlForLog(reply->url()),
            reply->rawHeaderPairs(), reply->header(QNetworkRequest::ContentTypeHeader).toString(), reply,
            reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), true);
    });
}

}
