/*
 * Turns the stored verb, path and parameters into one HTTP request in start(), and judges the
 * answer in finished(). The verdict is the envelope's status code or, when the body is not valid
 * JSON, the HTTP status; it is looked up in the list of pass codes and leads to either jobFinished
 * or ocsError. Verb, path, parameters and headers have to be set before start(), which reads them
 * once. The navigation job at the end fixes its path in the constructor and passes a success on
 * through its own signal.
 */
#include "gui/account/ocsjob.h"

#include "common/utility.h"
#include "libsync/account/account.h"

#include <QtCore/QBuffer>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcOcs, "brimvale.gui.sharing.ocs", QtInfoMsg)

namespace {
    QByteArray percentEncoded(const QString &text)
    {
        // Everything but the unreserved characters, so "+" and " " stay apart.
        return QUrl::toPercentEncoding(text);
    }
}

OcsJob::OcsJob(AccountPtr account)
    : AbstractNetworkJob(account, QString())
    , _passStatusCodes{100, 200, 304}
{
    // An OCS refusal never makes the account distrust its credentials.
    setIgnoreCredentialFailure(true);
}

void OcsJob::appendPath(const QString &id)
{
    setPath(path() + QLatin1Char('/') + id);
}

// The pairs follow QHash order, which is unspecified, so nothing may rely on their sequence. Name
// "a b" with value "c+d" gives "a%20b=c%2Bd"; since "&" and "=" inside the texts are escaped too,
// the joins stay unambiguous.
QByteArray OcsJob::encodedParams() const
{
    QList<QByteArray> pairs;
    for (auto it = _params.cbegin(); it != _params.cend(); ++it) {
        pairs.append(percentEncoded(it.key()) + '=' + percentEncoded(it.value()));
    }
    return pairs.join('&');
}

void OcsJob::start()
{
    // Both headers are set here, after any setRequestHeader() call, so they replace a caller's
    // value of the same name.
    _request.setRawHeader("Ocs-APIREQUEST", "true");
    _request.setRawHeader("Content-Type", "application/x-www-form-urlencoded");

    auto *buffer = new QBuffer;
    QByteArray query;
    if (_verb == "GET") {
        query = encodedParams();
    } else if (_verb == "POST" || _verb == "PUT") {
        buffer->setData(encodedParams());
    }
    // The data has to be in place by now, as QBuffer ignores setData() once it is open.
    buffer->open(QIODevice::ReadOnly);
    if (!query.isEmpty()) {
        query += '&';
    }
    // Sent with every verb, since finished() expects JSON: a GET with absolute=true ends up as
    // "absolute=true&format=json", a POST has just "format=json" here.
    query += "format=json";

    QUrl url = Utility::concatUrlPath(account()->url(), path());
    if (_pathIsEncoded) {
        // With an account path of "/cloud/" and a job path of "/a%2Fb" the result is
        // "/cloud/a%2Fb". The trailing slash is cut because an encoded job path has to bring its
        // own leading one.
        QString encoded = account()->url().path(QUrl::FullyEncoded);
        if (encoded.endsWith(QLatin1Char('/')))
            encoded.chop(1);
        url.setPath(encoded + path(), QUrl::StrictMode);
    }
    url.setQuery(QString::fromLatin1(query), QUrl::TolerantMode);
    sendRequest(_verb, url, _request, buffer);
    AbstractNetworkJob::start();
}

bool OcsJob::finished()
{
    const QByteArray body = reply()->readAll();
    QJsonParseError error{};
    const QJsonDocument json = QJsonDocument::fromJson(body, &error);
    // Rebuilt for the log lines without the query, so that a value masked by loggableParams() does
    // not show up again in the URL.
    const QUrl url = Utility::concatUrlPath(account()->url(), path());

    int statusCode = 0;
    QString message;
    if (error.error != QJsonParseError::NoError) {
        // An answer without a body, such as HTTP 304, lands here and can still pass by its HTTP
        // status, with a null document. Without any HTTP response the attribute is empty and gives
        // 0, which is not among the default pass codes.
        statusCode = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        qCWarning(lcOcs) << "Could not parse reply to" << _verb << url << loggableParams() << error.errorString() << "(" << body.size() << "bytes)";
    } else {
        statusCode = getJsonReturnCode(json, message);
    }

    if (!_passStatusCodes.contains(statusCode)) {
        // Replies carry link tokens, addresses and password fields: only the verdict is logged.
        qCWarning(lcOcs) << "Reply to" << _verb << url << loggableParams() << "has unexpected status code:" << statusCode << message;
        emit ocsError(statusCode, message);
    } else {
        // The ETag signal goes out before jobFinished, so a receiver knows the tag by the time it
        // handles the reply.
        const QByteArray etag = reply()->rawHeader("ETag");
        if (!etag.isEmpty()) {
            emit etagResponseHeaderReceived(etag, statusCode);
        }
        emit jobFinished(json, statusCode);
    }
    return true;
}

QHash<QString, QString> OcsJob::loggableParams() const
{
    // Works on a copy, so masking never touches the parameters that are sent. The match is on part
    // of the name: "sharePassword" is masked as well.
    QHash<QString, QString> params = _params;
    for (auto it = params.begin(); it != params.end(); ++it) {
        if (it.key().contains(QLatin1String("password"), Qt::CaseInsensitive)) {
            it.value() = QStringLiteral("***");
        }
    }
    return params;
}

int OcsJob::getJsonReturnCode(const QJsonDocument &json, QString &message)
{
    // A missing level or a document that is no object yields an empty object at each step, so the
    // chain ends in code 0 and an empty message instead of failing.
    const QJsonObject meta = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("meta")).toObject();
    message = meta.value(QLatin1String("message")).toString();
    return meta.value(QLatin1String("statuscode")).toInt();
}

OcsNavigationAppsJob::OcsNavigationAppsJob(AccountPtr account)
    : OcsJob(account)
{
    setPath(QStringLiteral("ocs/v2.php/core/navigation/apps"));
    connect(this, &OcsJob::jobFinished, this, &OcsNavigationAppsJob::jobDone);
}

void OcsNavigationAppsJob::requestApps()
{
    setVerb("GET");
    addParam(QStringLiteral("absolute"), QStringLiteral("true"));
    start();
}

void OcsNavigationAppsJob::jobDone(const QJsonDocument &reply, int statusCode)
{
    emit appsJobFinished(reply, statusCode);
}

}
