#include "libsync/network/ocsjobs.h"

#include "libsync/account/account.h"
#include "libsync/network/httplogger.h"
#include "common/utility.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>

namespace FRW {

Q_LOGGING_CATEGORY(lcSimpleApiJob, "brimvale.sync.networkjob.simpleapi", QtInfoMsg)
Q_LOGGING_CATEGORY(lcJsonApiJob, "brimvale.sync.networkjob.jsonapi", QtInfoMsg)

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
    qCWarning(lcSimpleApiJob) << "result: " << path() << errorString() << httpStatus;
    emit resultReceived(httpStatus);
    return true;
}

JsonApiJob::JsonApiJob(const AccountPtr &account, const QString &path, QObject *parent)
    : SimpleApiJob(account, path, parent)
{
}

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
    additionalParams().addQueryItem(QStringLiteral("format"), QStringLiteral("json"));
    SimpleApiJob::start();
}

bool JsonApiJob::finished()
{
    qCInfo(lcJsonApiJob) << "JsonApiJob of" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();

    int statusCode = 0;
    const int httpStatusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcJsonApiJob) << "Network error: " << path() << errorString()
                                << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        emit jsonReceived(QJsonDocument(), httpStatusCode);
        return true;
    }

    static const QRegularExpression rex(QStringLiteral("<statuscode>(\\d+)</statuscode>"));
    static const QRegularExpression rexJson(QStringLiteral("\"statuscode\":(\\d+)"));

    const QString jsonStr = QString::fromUtf8(reply()->readAll());
    if (jsonStr.contains(QLatin1String("<?xml version=\"1.0\"?>"))) {
        const auto match = rex.match(jsonStr);
        if (match.hasMatch()) {
            statusCode = match.captured(1).toInt();
        }
    } else if (jsonStr.isEmpty() && httpStatusCode == 304) {
        qCWarning(lcJsonApiJob) << "Nothing changed so nothing to retrieve - status code: " << httpStatusCode;
        statusCode = httpStatusCode;
    } else {
        const auto match = rexJson.match(jsonStr);
        if (match.hasMatch()) {
            statusCode = match.captured(1).toInt();
        }
    }

    if (reply()->header(QNetworkRequest::ETagHeader).isValid()) {
        emit etagResponseHeaderReceived(reply()->header(QNetworkRequest::ETagHeader).toByteArray(), statusCode);
    }

    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(jsonStr.toUtf8(), &error);
    if ((error.error != QJsonParseError::NoError || json.isNull()) && httpStatusCode != 304) {
        qCWarning(lcJsonApiJob) << "invalid JSON!" << HttpLogger::maskedBody(jsonStr) << error.errorString();
    }

    emit jsonReceived(json, statusCode);
    return true;
}

}
