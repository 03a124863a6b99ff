#pragma once
// Optional logging of every request and reply of the access manager, with
// credentials and other secrets masked. Off unless info logging is enabled for
// "sync.httplogger".

#include "libsync/reziviorlib.h"

#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkRequest>

class QIODevice;
class QNetworkReply;

namespace FRW {
namespace HttpLogger {

    REZIVIROR_EXPORT void logRequest(QNetworkReply *reply, QNetworkAccessManager::Operation operation, QIODevice *device);

    // "HEAD", "GET", "PUT", "POST", "DELETE", or the custom verb of the request.
    REZIVIROR_EXPORT QByteArray requestVerb(QNetworkAccessManager::Operation operation, const QNetworkRequest &request);

    // The value of a header as it may appear in a log.
    REZIVIROR_EXPORT QByteArray maskedHeaderValue(const QByteArray &name, const QByteArray &value);

}
}
