/*
 * Sends requests to the server's OCS API and reports each answer by signal with a status number.
 * start() joins the account's URL, the path and the query and sends the stored body, so verb,
 * headers, query and body have to be set before it. The JSON job adds a query item and then runs
 * the same start(), but it has its own finished(): this reports the status inside the OCS envelope
 * rather than the HTTP one, and copes with answers that are XML or empty.
 */
#include "libsync/network/ocsjobs.h"

#include "libsync/account/account.h"
#include "libsync/network/httplogger.h"
#include "common/utility.h"

#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QXmlStreamReader>

namespace FRW {

Q_LOGGING_CATEGORY(lcSimpleApiJob, "brimvale.sync.networkjob.simpleapi", QtInfoMsg)
Q_LOGGING_CATEGORY(lcJsonApiJob, "brimvale.sync.networkjob.jsonapi", QtInfoMsg)

namespace {
    // ocs/meta/statuscode of a JSON answer; 0 when it has none.
    int ocsStatusCode(const QJsonDocument &json)
    {
        // A missing or mistyped level reads as an empty object, so the chain ends in 0 instead of
        // failing. A code sent as the string "200" gives 0 too, since toInt() converts only
        // numbers.
        return json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("meta")).toObject().value(
            QLatin1String("statuscode")).toInt();
    }

    // The first "statuscode" element of an XML answer; 0 when it has none.
    int xmlOcsStatusCode(const QByteArray &body)
    {
        QXmlStreamReader reader(body);
        // Malformed XML ends the loop as well, because atEnd() turns true on a parse error.
        while (!reader.atEnd()) {
            if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == QLatin1String("statuscode")) {
                bool ok = false;
                // Blanks around the number are dropped, so " 997 " gives 997.
                const int number = reader.readElementText().trimmed().toInt(&ok);
                return ok ? number : 0;
            }
        }
        return 0;
    }
}

SimpleApiJob::SimpleApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

void SimpleApiJob::setBody(const QByteArray &body)
{
    _body = body;
    // Bodies may carry passwords (shares, app passwords): masked in the log.
    qCDebug(lcSimpleApiJob) << "Set body for request:" << HttpLogger::maskedBody(QString::fromUtf8(_body));
}

// The match is case-sensitive: "post", an empty name or an unknown one gives Get.
SimpleApiJob::Verb SimpleApiJob::stringToVerb(const QString &verb)
{
    if (verb == QLatin1String("POST")) {
        return Verb::Post;
    }
    if (verb == QLatin1String("PUT")) {
        return Verb::Put;
    }
    if (verb == QLatin1String("DELETE")) {
        return Verb::Delete;
    }
    return Verb::Get;
}

QByteArray SimpleApiJob::verbToString() const
{
    switch (_verb) {
    case Verb::Post:
        return QByteArrayLiteral("POST");
    case Verb::Put:
        return QByteArrayLiteral("PUT");
    case Verb::Delete:
        return QByteArrayLiteral("DELETE");
    case Verb::Get:
        break;
    }
    return QByteArrayLiteral("GET");
}

void SimpleApiJob::start()
{
    _request.setRawHeader("OCS-APIREQUEST", "true");
    const QUrl url = Utility::concatUrlPath(account()->url(), path(), _additionalParams);
    if (_body.isEmpty()) {
        sendRequest(verbToString(), url, _request);
    } else {
        sendRequest(verbToString(), url, _request, _body);
    }
    AbstractNetworkJob::start();
}

bool SimpleApiJob::finished()
{
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A reply without an error has no error text to log.
    if (reply()->error() == QNetworkReply::NoError) {
        qCInfo(lcSimpleApiJob) << "result: " << path() << httpStatus;
    } else {
        qCWarning(lcSimpleApiJob) << "result: " << path() << errorString() << httpStatus;
    }
    emit resultReceived(httpStatus);
    return true;
}

JsonApiJob::JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : SimpleApiJob(account, path, parent)
{
    setMaximumReplySize(maximumApiAnswerSize);
}

// A null document serialises to no bytes; the request then goes out without a body and so gets no
// content type either.
void JsonApiJob::setBody(const QJsonDocument &body)
{
    SimpleApiJob::setBody(body.toJson());
    qCDebug(lcJsonApiJob) << "Set body for request:" << HttpLogger::maskedBody(QString::fromUtf8(SimpleApiJob::body()));
    if (!SimpleApiJob::body().isEmpty()) {
        request().setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    }
}

void JsonApiJob::start()
{
    // Added only at start because addQueryParams() replaces the whole query and would drop an item
    // added earlier.
    additionalParams().addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    SimpleApiJob::start();
}

// Takes the place of SimpleApiJob::finished(), so a JSON job never emits resultReceived; its
// listeners get jsonReceived on success and failure alike.
bool JsonApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    int statusCode = 0;
    const int httpStatusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // Qt reports HTTP errors here too: a 404 reaches the listener as an empty document with status
    // 404, and the OCS envelope of such an answer is not read.
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString()
                                << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        // An answer the job refused (too large, too slow) may have come with a
        // 200: that number must not pass for success.
        emit jsonReceived(QJsonDocument(), refusalReason().isEmpty() ? httpStatusCode : 0);
        return true;
    }

    // The status code is read from the parsed answer, never by matching its
    // text: a valid answer may put blanks anywhere JSON or XML allow them.
    const QByteArray body = reply()->readAll();
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    // An empty body is a parse error for Qt, which is how a 304 gets to the second branch. An XML
    // answer with code 997 is reported as 997 together with a null document.
    if (error.error == QJsonParseError::NoError) {
        statusCode = ocsStatusCode(json);
    } else if (body.isEmpty() && httpStatusCode == 304) {
        qCWarning(lcJsonApiJob) << "Nothing changed so nothing to retrieve - status code: " << httpStatusCode;
        statusCode = httpStatusCode;
    } else if (body.trimmed().startsWith("<?xml")) {
        statusCode = xmlOcsStatusCode(body);
    }

    // Emitted before jsonReceived, so a listener knows the ETag by the time it handles the
    // document.
    if (reply()->header(QNetworkRequest::ETagHeader).isValid()) {
        emit etagResponseHeaderReceived(reply()->header(QNetworkRequest::ETagHeader).toByteArray(), statusCode);
    }

    // This only logs; the signal below is sent in any case. An empty 304 is left out because it is
    // expected to have no JSON.
    if ((error.error != QJsonParseError::NoError || json.isNull()) && httpStatusCode != 304) {
        qCWarning(lcJsonApiJob) << "invalid JSON!" << HttpLogger::maskedBody(QString::fromUtf8(body.left(4096))) << error.errorString();
    }

    emit jsonReceived(json, statusCode);
    return true;
}

}
