/*
 * Fetches one icon with a single GET that leaves while the object is being built. The outcome
 * arrives as one of two signals, the bytes or the error code, after which the job and its reply
 * are deleted.
 */
#include "libsync/network/iconjob.h"

#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/abstractnetworkjob.h"

namespace FRW {

IconJob::IconJob(AccountPtr account, const QUrl &url, QObject *parent)
    : QObject(parent)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
    // Icons may live anywhere (activity and notification lists name them):
    // a foreign host never sees the account's password.
    if (!account->isOwnOrigin(url)) {
        request.setAttribute(AbstractCredentials::DontAddCredentialsAttribute, true);
    }
    QNetworkReply *reply = account->sendRawRequest("GET", url, request);
    AbstractNetworkJob::boundReplySize(reply);
    connect(reply, &QNetworkReply::finished, this, &IconJob::finished);
}

void IconJob::finished()
{
    auto *reply = qobject_cast<QNetworkReply *>(sender());
    if (!reply) {
        return;
    }
    // Both deletions wait for the event loop, so the reply can still be read below; receivers must
    // not keep the job's pointer.
    deleteLater();
    reply->deleteLater();
    if (reply->error() != QNetworkReply::NoError) {
        emit error(reply->error());
        return;
    }
    emit jobFinished(reply->readAll());
}

}
