#pragma once
// HTTP request and reply logging. Silent unless a logging rule enables info
// for "sync.httplogger"; then every request through the access manager and its
// reply are written as one line each, with every secret masked.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QLoggingCategory>
#include <QtCore/QString>
#include <QtNetwork/QNetworkAccessManager>

class QIODevice;
class QNetworkReply;
class QNetworkRequest;

namespace FRW {

REZIVIROR_EXPORT Q_DECLARE_LOGGING_CATEGORY(lcNetworkHttp)

namespace HttpLogger {

    // Logs the request of a reply just created (device: the outgoing data, may
    // be null) and arranges that the reply is logged when it finishes.
    REZIVIROR_EXPORT void logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device);

    // "HEAD", "GET", "PUT", "POST", "DELETE", or the custom verb of the request.
    REZIVIROR_EXPORT QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request);

    // What the log shows of a header value: credentials, cookies, tokens and
    // lock tokens masked, everything else as it is.
    REZIVIROR_EXPORT QByteArray maskedHeaderValue(const QByteArray &name, const QByteArray &value);

    // A text body with the values of password, token and secret fields (JSON,
    // form data, XML elements) masked.
    REZIVIROR_EXPORT QString maskedBody(const QString &body);

    // A URL text with the values of query items that carry secrets masked.
    REZIVIROR_EXPORT QString maskedUrl(const QUrl &url);

    // Whether a header, sent on a request, carries a credential or a token
    // (used to strip them from requests redirected to another origin).
    REZIVIROR_EXPORT bool isCredentialHeader(const QByteArray &name);

}

}
