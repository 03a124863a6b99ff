/*
 * Turns prepared file parts into one low-priority POST and reports on it. The constructor takes
 * over the parts and the target URL; start() builds the body from them, sends it, connects the
 * progress signals and then starts the base job. finished() logs the outcome and emits
 * finishedSignal, leaving the reply to be judged by whoever listens.
 */
#include "libsync/propagation/putmultifilejob.h"

#include "libsync/account/account.h"

#include <QtCore/QLoggingCategory>
#include <QtNetwork/QHttpPart>
#include <QtNetwork/QNetworkReply>

namespace FRW {

Q_LOGGING_CATEGORY(lcPutMultiFileJob, "brimvale.sync.networkjob.put.multi", QtInfoMsg)

PutMultiFileJob::PutMultiFileJob(AccountPtr account, const QUrl &url, std::vector<SingleUploadFileData> parts,
    QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
    , _parts(std::move(parts))
    , _url(url)
{
    // A batch of files takes what it takes; the minimum rate still applies.
    setReplyDeadline(0);
}

PutMultiFileJob::~PutMultiFileJob() = default;

void PutMultiFileJob::start()
{
    QNetworkRequest request;
    request.setPriority(QNetworkRequest::LowPriority);
    // The body belongs to the request it is sent with: the network layer reads it when the
    // request really starts, which may be after this job has gone.
    auto *body = new QHttpMultiPart(QHttpMultiPart::RelatedType);

    for (const auto &onePart : _parts) {
        QHttpPart part;
        // QByteArray shares its data, so setting the body copies no file content; _parts keeps
        // holding it too.
        part.setBody(onePart._content);
        for (auto it = onePart._headers.cbegin(); it != onePart._headers.cend(); ++it) {
            part.setRawHeader(it.key(), it.value());
        }
        body->append(part);
    }

    QNetworkReply *r = sendRequest("POST", _url, request, body);
    // There is no reply to own the body before sendRequest() returns; from here on it is deleted
    // together with the reply.
    body->setParent(r);

    // The request built above sets no such header, so the id is read back from the request the
    // reply belongs to.
    const QByteArray requestId = r->request().rawHeader("X-Request-ID");
    if (r->error() != QNetworkReply::NoError) {
        qCWarning(lcPutMultiFileJob) << " Network error: " << r->errorString();
    }

    connect(r, &QNetworkReply::uploadProgress, this, [this, requestId](qint64 sent, qint64 total) {
        qCDebug(lcPutMultiFileJob) << requestId << "upload progress" << sent << total;
        emit uploadProgress(sent, total);
    });
    connect(this, &AbstractNetworkJob::networkActivity, account().data(), &Account::propagatorNetworkActivity);
    // msSinceStart() counts from here and has no meaningful value before.
    _requestTimer.start();
    AbstractNetworkJob::start();
}

QString PutMultiFileJob::errorString() const
{
    return AbstractNetworkJob::errorString();
}

bool PutMultiFileJob::finished()
{
    qCInfo(lcPutMultiFileJob) << "POST of" << reply()->request().url().toString() << path() << "FINISHED WITH STATUS"
                              << replyStatusString() << reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute)
                              << reply()->attribute(QNetworkRequest::HttpReasonPhraseAttribute);

    emit finishedSignal();
    return true;
}

}
