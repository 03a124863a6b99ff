/*
 * Logs a request when it is sent and its reply when it finishes, as one line each, tied together
 * by the X-Request-ID at the start. logRequest writes the first line and hooks the reply's
 * finished signal for the second. Both go through logLine, which passes the URL, header values and
 * textual bodies through the masking functions. Headers, queries and bodies share one pattern of
 * secret names, so a word added there takes effect in all three.
 */
#include "libsync/network/httplogger.h"

#include "libsync/network/accessmanager.h"

#include <QtCore/QBuffer>
#include <QtCore/QIODevice>
#include <QtCore/QRegularExpression>
#include <QtCore/QUrl>
#include <QtCore/QUrlQuery>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QNetworkRequest>

namespace FRW {

// Warnings only by default: HTTP logging needs a rule that enables its info level.
Q_LOGGING_CATEGORY(lcNetworkHttp, "sync.httplogger", QtWarningMsg)

namespace {

    constexpr qint64 PeekSize = 1024 * 1024;
    const char redacted[] = "[redacted]";

    using HeaderPairs = QList<QPair<QByteArray, QByteArray>>;

    // Names of fields whose values are secrets, wherever they appear.
    const QString secretNamePattern = QStringLiteral(
        "[^\"=&<>/\\s]*(?:password|passwd|passphrase|token|secret|mnemonic|private[-_]?key)[^\"=&<>/\\s]*");

    bool isSecretName(const QByteArray &name)
    {
        // Anchored at both ends, so the whole name must fit, yet the word may sit anywhere in it:
        // "X-Auth-Token" matches, "ETag" doesn't.
        static const QRegularExpression re(QStringLiteral("^") + secretNamePattern + QStringLiteral("$"),
            QRegularExpression::CaseInsensitiveOption);
        return re.match(QString::fromLatin1(name)).hasMatch();
    }

    // Lock tokens of an "If" header are the coded URLs inside parentheses;
    // resource tags outside them and entity tags in brackets stay.
    QByteArray maskIfHeader(const QByteArray &value)
    {
        QByteArray out;
        out.reserve(value.size());
        int depth = 0;
        for (qsizetype i = 0; i < value.size(); ++i) {
            const char c = value.at(i);
            if (c == '(') {
                ++depth;
            } else if (c == ')') {
                // A stray ')' leaves the depth at zero. Below zero, the next '(' would not count
                // as an opening and its token would be logged.
                depth = qMax(0, depth - 1);
            } else if (c == '<' && depth > 0) {
                // For (<urn:x> ["e1"]) the result is (<[redacted]> ["e1"]): the jump to end skips
                // the token. Without a closing '>' the rest of the value is dropped.
                const qsizetype end = value.indexOf('>', i);
                out += '<';
                out += redacted;
                out += '>';
                if (end < 0) {
                    break;
                }
                i = end;
                continue;
            }
            out += c;
        }
        return out;
    }

    // "a=1; b=2" -> "a=[redacted]; b=[redacted]"; for Set-Cookie the attributes after
    // the first pair stay readable.
    QByteArray maskCookies(const QByteArray &value, bool setCookie)
    {
        QList<QByteArray> parts = value.split(';');
        for (qsizetype i = 0; i < parts.size(); ++i) {
            if (setCookie && i > 0) {
                break;
            }
            QByteArray &part = parts[i];
            const qsizetype eq = part.indexOf('=');
            part = (eq < 0 ? part : part.left(eq + 1)) + redacted;
        }
        return parts.join(';');
    }

    QString bodyPart(QIODevice *device, const QString &contentType)
    {
        if (!device) {
            return {};
        }
        // A sequential device, such as a network reply, has no total size. Only its unread bytes
        // count, so a body already read elsewhere is logged as empty.
        const qint64 size = device->isSequential() ? device->bytesAvailable() : device->size();
        if (size <= 0) {
            return {};
        }
        // An application type must end after its name or go on with ';': "application/json;
        // charset=utf-8" is logged as text, "application/json-patch+json" only by its size and
        // type.
        static const QRegularExpression textual(
            QStringLiteral("^(text/.*|(application/(xml|json|x-www-form-urlencoded)(;|$)))"));
        if (!textual.match(contentType).hasMatch()) {
            return QStringLiteral("%1 bytes of %2 data").arg(size).arg(contentType);
        }
        if (!device->isOpen()) {
            device->open(QIODevice::ReadOnly);
        }
        // peek leaves the bytes in the device, so the upload or the reply's reader still gets
        // them.
        QString text = HttpLogger::maskedBody(QString::fromUtf8(device->peek(PeekSize)));
        // A body of 1500000 bytes ends in "...(451424bytes elided)".
        if (size > PeekSize) {
            text += QStringLiteral("...(%1bytes elided)").arg(size - PeekSize);
        }
        return text;
    }

    void logLine(bool isRequest, const QByteArray &requestId, const QByteArray &verb, int status, const QUrl &url,
        const HeaderPairs &headers, const QString &contentType, QIODevice *device)
    {
        QString line;
        line.reserve(256);
        line += QString::fromLatin1(requestId) + QStringLiteral(": ");
        line += isRequest ? QStringLiteral("Request: ") : QStringLiteral("Response: ");
        line += QString::fromLatin1(verb);
        if (!isRequest) {
            line += QLatin1Char(' ') + QString::number(status);
        }
        line += QLatin1Char(' ') + HttpLogger::maskedUrl(url) + QStringLiteral(" Header: { ");
        for (const auto &header : headers) {
            line += QString::fromLatin1(header.first) + QStringLiteral(": ")
                + QString::fromUtf8(HttpLogger::maskedHeaderValue(header.first, header.second)) + QStringLiteral(", ");
        }
        line += QStringLiteral("} Data: [");
        line += bodyPart(device, contentType);
        line += QLatin1Char(']');
        qCInfo(lcNetworkHttp).noquote() << line;
    }

}

namespace HttpLogger {

    QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request)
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
            // A custom request is logged by its real verb, such as PROPFIND, which Qt keeps in
            // this attribute.
            return request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray();
        case QNetworkAccessManager::UnknownOperation:
            break;
        }
        return {};
    }

    bool isCredentialHeader(const QByteArray &name)
    {
        const QByteArray lower = name.toLower();
        return lower == "authorization" || lower == "proxy-authorization" || lower == "cookie" || lower == "if"
            || lower == "lock-token" || isSecretName(lower);
    }

    QByteArray maskedHeaderValue(const QByteArray &name, const QByteArray &value)
    {
        const QByteArray lower = name.toLower();
        if (lower == "authorization" || lower == "proxy-authorization") {
            // The scheme stays readable: "Bearer abc" becomes "Bearer [redacted]". A value that
            // doesn't start with "Bearer " is shown as Basic.
            return (value.startsWith("Bearer ") ? QByteArrayLiteral("Bearer") : QByteArrayLiteral("Basic"))
                + QByteArrayLiteral(" [redacted]");
        }
        if (lower == "cookie") {
            return maskCookies(value, false);
        }
        if (lower == "set-cookie") {
            // Qt joins several Set-Cookie headers with line feeds.
            QList<QByteArray> cookies = value.split('\n');
            // Each cookie is masked by itself. maskCookies stops at the first ';', so in the
            // joined text the cookies after it would stay readable.
            for (auto &cookie : cookies) {
                cookie = maskCookies(cookie, true);
            }
            return cookies.join('\n');
        }
        if (lower == "if") {
            return maskIfHeader(value);
        }
        if (lower == "lock-token" || isSecretName(lower)) {
            return QByteArray(redacted);
        }
        return value;
    }

    QString maskedBody(const QString &body)
    {
        if (body.isEmpty()) {
            return body;
        }
        // JSON: "name": "value" (also a value cut off by the end of the logged part).
        static const QRegularExpression json(
            QStringLiteral("(\"") + secretNamePattern + QStringLiteral("\"\\s*:\\s*\")(?:[^\"\\\\]|\\\\.)*(\"|\\\\?$)"),
            QRegularExpression::CaseInsensitiveOption);
        // Form data and queries: name=value
        static const QRegularExpression form(
            QStringLiteral("((?:^|[&?])") + secretNamePattern + QStringLiteral("=)[^&\\s]*"),
            QRegularExpression::CaseInsensitiveOption);
        // XML: <ns:name ...>value</ns:name>, also when cut off.
        static const QRegularExpression xml(
            QStringLiteral("(<((?:[\\w.-]+:)?") + secretNamePattern + QStringLiteral(")(?:\\s[^>]*)?(?<!/)>)(.*?)(</\\2\\s*>|$)"),
            QRegularExpression::CaseInsensitiveOption | QRegularExpression::DotMatchesEverythingOption);

        // The three patterns run one after another whatever the content type, each on the result
        // of the one before. "a=1&token=xyz" becomes "a=1&token=[redacted]".
        QString text = body;
        text.replace(json, QStringLiteral("\\1[redacted]\\2"));
        text.replace(form, QStringLiteral("\\1[redacted]"));
        // Group 2, the tag name with its prefix, serves to find the matching end tag, so elements
        // nested in a secret one are masked with it. Group 4 puts the end tag back, or nothing if
        // the text was cut off.
        text.replace(xml, QStringLiteral("\\1[redacted]\\4"));
        return text;
    }

    QString maskedUrl(const QUrl &url)
    {
        // A password in the URL itself never reaches the log either.
        // Nor a one-time token in its path.
        QUrl copy = url.adjusted(QUrl::RemoveUserInfo);
        if (!copy.hasQuery()) {
            return AccessManager::maskUrlSecrets(copy.toString(), url);
        }
        QUrlQuery query(copy);
        // Fully encoded items can go back through setQueryItems as they are; a decoded '&' (%26)
        // in a value would split it in two.
        auto items = query.queryItems(QUrl::FullyEncoded);
        bool changed = false;
        for (auto &item : items) {
            if (isSecretName(item.first.toLatin1())) {
                item.second = QString::fromLatin1(redacted);
                changed = true;
            }
        }
        // The query is rebuilt only when a value was masked, so other URLs keep theirs as it came.
        if (changed) {
            QUrlQuery masked;
            masked.setQueryItems(items);
            copy.setQuery(masked);
        }
        return AccessManager::maskUrlSecrets(copy.toString(), url);
    }

    void logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device)
    {
        // Checked first, so with info logging off no headers are copied and no body is touched.
        // The reply then gets no handler either: turning logging on later doesn't cover requests
        // already sent.
        if (!reply || !lcNetworkHttp().isInfoEnabled()) {
            return;
        }
        const QNetworkRequest request = reply->request();
        HeaderPairs headers;
        const auto names = request.rawHeaderList();
        headers.reserve(names.size());
        for (const auto &name : names) {
            headers.append({name, request.rawHeader(name)});
        }
        logLine(true, request.rawHeader("X-Request-ID"), requestVerb(operation, request), 0, request.url(), headers,
            request.header(QNetworkRequest::ContentTypeHeader).toString(), device);

        // The reply is both sender and context, so the connection ends with it and the captured
        // pointer is valid when this runs. Connected as soon as the reply is created, it runs
        // before finished handlers added later, while the body they read is still there.
        QObject::connect(reply, &QNetworkReply::finished, reply, [reply] {
            const QNetworkRequest request = reply->request();
            // reply->url() can differ from the request's URL if Qt followed a redirect. The id is
            // taken from the request, so it matches the first line.
            logLine(false, request.rawHeader("X-Request-ID"), requestVerb(reply->operation(), request),
                reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), reply->url(), reply->rawHeaderPairs(),
                reply->header(QNetworkRequest::ContentTypeHeader).toString(), reply);
        });
    }

}

}
