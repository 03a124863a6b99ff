/*
 * Chooses the sentence a user sees for a finished network reply, and reads the server's own words
 * out of an XML error body. The two halves do not call each other: networkReplyErrorString works
 * from the reply's error, headers and HTTP status and ends in a fixed table of texts, while
 * errorMessage works from a body and puts what it finds behind a base text given by the caller. A
 * third check compares the bytes received with the announced length, for bodies that stopped
 * early. Nothing here keeps state between calls.
 */
#include "libsync/network/replyerrortexts.h"

#include "libsync/network/accessmanager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QLoggingCategory>
#include <QtCore/QXmlStreamReader>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcReplyErrors, "brimvale.sync.networkjob", QtInfoMsg)

namespace {

    // Looks the text up at each call, under the context "QObject", so the translations of these
    // sentences must be filed under that context. Without a matching translation Qt gives back the
    // English source text.
    QString tr(const char *text)
    {
        return QCoreApplication::translate("QObject", text);
    }

    // Takes whatever number the caller has, so the default also serves 0 and success codes: 404
    // has a text of its own, while 200 or 418 gets the general sentence.
    QString textForStatus(int status)
    {
        switch (status) {
        case 400:
            return tr("We couldn’t process your request. Please try syncing again later. If this keeps happening, contact your server administrator for help.");
        case 401:
            return tr("You need to sign in to continue. If you have trouble with your credentials, please reach out to your server administrator.");
        case 403:
            return tr("You don’t have access to this resource. If you think this is a mistake, please contact your server administrator.");
        case 404:
            return tr("We couldn’t find what you were looking for. It might have been moved or deleted. If you need help, contact your server administrator.");
        case 407:
            return tr("It seems you are using a proxy that required authentication. Please check your proxy settings and credentials. If you need help, contact your server administrator.");
        case 408:
            return tr("The request is taking longer than usual. Please try syncing again. If it still doesn’t work, reach out to your server administrator.");
        case 409:
            return tr("Server files changed while you were working. Please try syncing again. Contact your server administrator if the issue persists.");
        case 410:
            return tr("This folder or file isn’t available anymore. If you need assistance, please contact your server administrator.");
        case 412:
            return tr("The request could not be completed because some required conditions were not met. Please try syncing again later. If you need assistance, please contact your server administrator.");
        case 413:
            return tr("The file is too big to upload. You might need to choose a smaller file or contact your server administrator for assistance.");
        case 414:
            return tr("The address used to make the request is too long for the server to handle. Please try shortening the information you’re sending or contact your server administrator for assistance.");
        case 415:
            return tr("This file type isn’t supported. Please contact your server administrator for assistance.");
        case 422:
            return tr("The server couldn’t process your request because some information was incorrect or incomplete. Please try syncing again later, or contact your server administrator for assistance.");
        case 423:
            return tr("The resource you are trying to access is currently locked and cannot be modified. Please try changing it later, or contact your server administrator for assistance.");
        case 428:
            return tr("This request could not be completed because it is missing some required conditions. Please try again later, or contact your server administrator for help.");
        case 429:
            return tr("You made too many requests. Please wait and try again. If you keep seeing this, your server administrator can help.");
        case 431:
            // The one header a user chooses is the password, in the Authorization.
            return tr("The server refused the request's headers as too large; your password is probably longer than the server accepts.");
        case 500:
            return tr("Something went wrong on the server. Please try syncing again later, or contact your server administrator if the issue persists.");
        case 501:
            return tr("The server does not recognize the request method. Please contact your server administrator for help.");
        case 502:
            return tr("We’re having trouble connecting to the server. Please try again soon. If the issue persists, your server administrator can help you.");
        case 503:
            return tr("The server is busy right now. Please try connecting again in a few minutes or contact your server administrator if it’s urgent.");
        case 504:
            return tr("It’s taking too long to connect to the server. Please try again later. If you need help, contact your server administrator.");
        case 505:
            return tr("The server does not support the version of the connection being used. Contact your server administrator for help.");
        case 507:
            return tr("The server does not have enough space to complete your request. Please check how much quota your user has by contacting your server administrator.");
        case 511:
            return tr("Your network needs extra authentication. Please check your connection. Contact your server administrator for help if the issue persists.");
        case 513:
            return tr("You don’t have permission to access this resource. If you believe this is an error, contact your server administrator to ask for assistance.");
        default:
            return tr("An unexpected error occurred. Please try syncing again or contact your server administrator if the issue continues.");
        }
    }

}

// True only for a proven shortfall. With a Content-Length of 1000 and 400 bytes read the answer is
// true; with 1000 bytes read it is false. Whatever cannot be judged counts as not cut short.
// RemoteHostClosedError is judged as well, not just replies without an error.
bool replyBodyCutShort(const QNetworkReply &reply, qint64 bodyBytes)
{
    // A connection closed early ends the reply with that error, or with none.
    const bool closed = reply.error() == QNetworkReply::RemoteHostClosedError;
    // Any other error already marks the reply as failed, and without a Content-Length there is no
    // number to compare with.
    if ((reply.error() != QNetworkReply::NoError && !closed) || !reply.hasRawHeader("Content-Length")) {
        return false;
    }
    bool ok = false;
    const qint64 length = reply.rawHeader("Content-Length").trimmed().toLongLong(&ok);
    // A length that does not parse as a number proves nothing, so it is handled like a missing
    // one.
    if (!ok || bodyBytes >= length) {
        return false;
    }
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    return encoding.isEmpty() || encoding == "identity";
}

QString networkReplyErrorString(const QNetworkReply &reply)
{
    // Qt's error text quotes the URL.
    const QString errorString = AccessManager::maskUrlSecrets(reply.errorString(), reply.url());
    // A missing attribute converts to 0, and the code below reads 0 as "no HTTP answer came".
    const int httpStatus = reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const QString reason = reply.attribute(QNetworkRequest::HttpReasonPhraseAttribute).toString();
    // Jobs ask for their text after a success too (some log it, some keep
    // it): only a request that failed is a network error in the log.
    if (reply.error() != QNetworkReply::NoError)
        qCWarning(lcReplyErrors) << "Network request error" << errorString << "HTTP status" << httpStatus << "httpReason" << reason;
    // A successful answer whose content could not be read, sent compressed:
    // it did not unpack within the limits the request set (or at all).
    const QByteArray encoding = reply.rawHeader("Content-Encoding").trimmed().toLower();
    // Has to come before the status table: a 200 with UnknownContentError and "gzip" would
    // otherwise get the general text. A 404 with the same error and encoding skips this branch and
    // gets the 404 sentence.
    if (reply.error() == QNetworkReply::UnknownContentError && httpStatus >= 200 && httpStatus < 300 && !encoding.isEmpty()
        && encoding != "identity") {
        return tr("The server's compressed answer was refused: it unpacks to far more than the client accepts for it, or it is damaged.");
    }
    // No answer at all: the connection is the cause, said as such (Qt's own
    // words in brackets) instead of a text for a status that never came.
    if (httpStatus == 0) {
        switch (reply.error()) {
        case QNetworkReply::ConnectionRefusedError:
            return tr("The server went away: nothing answers at its address any more (%1).").arg(errorString);
        case QNetworkReply::RemoteHostClosedError:
            return tr("The server went away: it closed the connection before it answered (%1).").arg(errorString);
        case QNetworkReply::HostNotFoundError:
            return tr("The server's host name was not found (%1).").arg(errorString);
        case QNetworkReply::TemporaryNetworkFailureError:
        case QNetworkReply::NetworkSessionFailedError:
        case QNetworkReply::UnknownNetworkError:
            return tr("The network connection to the server was lost (%1).").arg(errorString);
        case QNetworkReply::OperationCanceledError:
            // Stopped by this side: a run that ends (its server went away)
            // stops what is still on its way.
            return tr("The request was stopped before the server answered (%1).").arg(errorString);
        // No status and no error either: there is no cause to name, so this goes on to
        // textForStatus(0), which gives the general sentence.
        case QNetworkReply::NoError:
            break;
        default:
            // Any other end of a request that never got an answer: Qt's words.
            return tr("The connection to the server failed before it answered (%1).").arg(errorString);
        }
    }
    return textForStatus(httpStatus);
}

// Searches below the root at any depth and compares local names, so a namespace prefix does not
// matter. The first message with text wins at once, even if an exception was read before it.
QString extractErrorMessage(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    reader.readNextStartElement();
    // An empty body or one that is not XML has no root element named "error" and ends here too,
    // with an empty string.
    if (reader.name() != QLatin1String("error")) {
        return {};
    }

    QString exception;
    while (!reader.atEnd() && !reader.hasError()) {
        // False also means that an end tag was reached, not just the end of the document. The loop
        // therefore goes on and leaves the stopping to its own condition; a break here would miss
        // later siblings.
        if (!reader.readNextStartElement()) {
            continue;
        }
        if (reader.name() == QLatin1String("message")) {
            const QString message = reader.readElementText();
            // An empty message does not end the search, so an exception before or after it can
            // still supply the text.
            if (!message.isEmpty()) {
                return message;
            }
        } else if (reader.name() == QLatin1String("exception")) {
            exception = reader.readElementText();
        }
    }
    // Also reached when the XML breaks off in the middle: an exception read before that point is
    // still returned.
    return exception;
}

// Returns the first exception, unlike extractErrorMessage, which keeps the last one as its
// fallback.
QString extractException(const QByteArray &errorResponse)
{
    QXmlStreamReader reader(errorResponse);
    reader.readNextStartElement();
    if (reader.name() != QLatin1String("error") || reader.atEnd()) {
        return {};
    }
    while (!reader.hasError()) {
        reader.readNextStartElement();
        // readNextStartElement also stops at end tags, where name() gives a name as well, hence
        // the test for a start element.
        if (reader.isStartElement() && reader.name() == QLatin1String("exception")) {
            return reader.readElementText();
        }
        // A normal end of the document sets no error, so the loop condition alone would not notice
        // it.
        if (reader.atEnd()) {
            break;
        }
    }
    return {};
}

// "Upload failed" with a server message "Quota exceeded" becomes "Upload failed (Quota exceeded)".
// The base is put in front and not passed through arg(), so a percent sign in it stays as it is.
QString errorMessage(const QString &baseError, const QByteArray &body)
{
    const QString message = extractErrorMessage(body);
    if (message.isEmpty()) {
        return baseError;
    }
    return baseError + QStringLiteral(" (%1)").arg(message);
}

}
