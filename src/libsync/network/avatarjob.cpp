/*
 * Fetches one user's avatar with a single GET, whose URL is chosen by server version at
 * construction, and hands the raw bytes to the listeners of avatarData.
 */
#include "libsync/network/avatarjob.h"

#include "common/utility.h"
#include "libsync/account/account.h"

namespace FRW {

AvatarJob::AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent)
    : AbstractNetworkJob(account, QString(), parent)
{
    const QString path = account->serverVersionInt() < Account::makeServerVersion(10, 0, 0)
        ? QStringLiteral("index.php/avatar/%1/%2").arg(userId, QString::number(size))
        : QStringLiteral("remote.php/dav/avatars/%1/%2.png").arg(userId, QString::number(size));
    _avatarUrl = Utility::concatUrlPath(account->url(), path);
}

void AvatarJob::start()
{
    sendRequest("GET", _avatarUrl, QNetworkRequest());
    AbstractNetworkJob::start();
}

bool AvatarJob::finished()
{
    const int httpResult = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    // A status other than 200 gives an empty array, so listeners get the signal whether or not
    // there is a picture.
    emit avatarData(httpResult == 200 ? reply()->readAll() : QByteArray());
    return true;
}

}
