/*
 * Sends single requests and reports each outcome by signal. The delete jobs gather their headers
 * in start() and pass the request to startRequest(), which sends it and then starts the base job.
 * When the answer is complete, finished() hands the reply on, and DeleteApiJob reports the HTTP
 * status as a number as well.
 */
#include "libsync/network/simplefilejob.h"

#include "libsync/account/account.h"
#include "libsync/network/httplogger.h"

#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcSimpleFileJob, "brimvale.sync.networkjob.simplefilejob", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDeleteJob, "brimvale.sync.networkjob.delete", QtInfoMsg)
Q_LOGGING_CATEGORY(lcDeleteApiJob, "brimvale.sync.networkjob.jsonapi", QtInfoMsg)

SimpleFileJob::SimpleFileJob(AccountPtr account, const QString &path, QObject *parent)
    : AbstractNetworkJob(account, path, parent)
{
}

QNetworkReply *SimpleFileJob::startRequest(const QByteArray &verb, QNetworkRequest request, QIODevice *requestBody)
{
    return startRequest(verb, makeDavUrl(path()), request, requestBody);
}

QNetworkReply *SimpleFileJob::startRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest request, QIODevice *requestBody)
{
    // Kept for finished(), which names the verb in its log line.
    _verb = verb;
    QNetworkReply *reply = sendRequest(verb, url, request, requestBody);
    // An error already set on the new reply is only logged here: the job is still started and the
    // reply returned.
    if (reply->error() != QNetworkReply::NoError) {
        qCWarning(lcSimpleFileJob) << verb << " Network error: " << reply->errorString();
    }
    // Qualified because start() is virtual: a plain call from a DeleteJob would land in
    // DeleteJob::start() again and send a second request.
    AbstractNetworkJob::start();
    return reply;
}

bool SimpleFileJob::finished()
{
    qCInfo(lcSimpleFileJob) << _verb << "for" << reply()->request().url() << "FINISHED WITH STATUS" << replyStatusString();
    emit finishedSignal(reply());
    return true;
}

DeleteJob::DeleteJob(AccountPtr account, const QString &path, const QMap<QByteArray, QByteArray> &headers, QObject *parent)
    : SimpleFileJob(account, path, parent)
    , _headers(headers)
{
}

DeleteJob::DeleteJob(AccountPtr account, const QUrl &url, const QMap<QByteArray, QByteArray> &headers, QObject *parent)
    : SimpleFileJob(account, QString(), parent)
    , _headers(headers)
    , _url(url)
{
}

void DeleteJob::start()
{
    QNetworkRequest req;
    if (!_folderToken.isEmpty()) {
        req.setRawHeader("e2e-token", _folderToken);
    }
    // setRawHeader() replaces a header of the same name, so order decides: an "e2e-token" entry in
    // _headers wins over _folderToken, while the skip mark set below wins over _headers.
    for (auto it = _headers.constBegin(); it != _headers.constEnd(); ++it) {
        req.setRawHeader(it.key(), it.value());
    }
    if (_skipTrashbin) {
        req.setRawHeader("X-BV-Skip-Trashbin", "true");
    }
    qCDebug(lcDeleteJob) << "DELETE" << (_url.isValid() ? _url : makeDavUrl(path())) << "skip trash bin:" << _skipTrashbin;
    if (_url.isValid()) {
        startRequest("DELETE", _url, req);
    } else {
        startRequest("DELETE", req);
    }
}

DeleteApiJob::DeleteApiJob(AccountPtr account, const QString &path, QObject *parent)
    : SimpleFileJob(account, path, parent)
{
}

void DeleteApiJob::start()
{
    QNetworkRequest req;
    req.setRawHeader("OCS-APIREQUEST", "true");
    startRequest("DELETE", req);
}

bool DeleteApiJob::finished()
{
    qCInfo(lcDeleteApiJob) << "DeleteApiJob of" << reply()->request().url() << "FINISHED WITH STATUS" << reply()->error()
                           << (reply()->error() == QNetworkReply::NoError ? QString() : errorString());

    // Without an HTTP answer, as after a refused connection, the attribute is unset and this is 0.
    // A 404 gives 404 and also sets an error, so it takes the branch below.
    const int httpStatus = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (reply()->error() != QNetworkReply::NoError) {
        qCWarning(lcDeleteApiJob) << "Network error: " << path() << errorString() << httpStatus;
        // A failure is told through result() alone; finishedSignal is emitted only on the success
        // path.
        emit result(httpStatus);
        return true;
    }

    // This drains the reply, so a slot on finishedSignal finds no body left to read.
    const QString replyData = QString::fromUtf8(reply()->readAll());
    qCInfo(lcDeleteApiJob) << "TMX Delete Job" << HttpLogger::maskedBody(replyData);
    emit result(httpStatus);
    return SimpleFileJob::finished();
}

}
