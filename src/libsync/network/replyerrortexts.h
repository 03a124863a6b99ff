#pragma once
// The user texts of a failed server request: a fixed sentence per HTTP status,
// and the server's own message read out of a WebDAV XML error body.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

class QNetworkReply;

namespace FRW {

// The fixed, translated text for the reply's HTTP status (a generic text for
// every status without one of its own, and for replies without a status).
REZIVIROR_EXPORT QString networkReplyErrorString(const QNetworkReply &reply);

// Whether a reply that ended without an error brought fewer body bytes than its
// Content-Length: Qt can end a reply whose connection closed in the middle of the
// body without any error. Encoded bodies are not judged (Qt counts decoded bytes).
REZIVIROR_EXPORT bool replyBodyCutShort(const QNetworkReply &reply, qint64 bodyBytes);

// The "message" of an XML "error" document (or, without one, its last
// "exception"); empty when the body is no such document.
REZIVIROR_EXPORT QString extractErrorMessage(const QByteArray &errorResponse);

// The "exception" of an XML "error" document; empty when there is none.
REZIVIROR_EXPORT QString extractException(const QByteArray &errorResponse);

// "base (message)" when the body carries a server message, else "base".
REZIVIROR_EXPORT QString errorMessage(const QString &baseError, const QByteArray &body);

}
