#include "libsync/network/avatarjob.h"

#include "common/utility.h"
#include "libsync/account/account.h"

#include <QtCore/QLoggingCategory>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtCore/QBuffer>

Q_LOGGING_CATEGORY(lcAvatarJob, "brimvale.sync.networkjob.avatar", QtInfoMsg)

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

QImage AvatarJob::makeCircularAvatar(const QImage &baseAvatar)
{
    if (baseAvatar.isNull()) {
        return {};
    }
    const int dim = baseAvatar.width();
    QImage avatar(dim, dim, QImage::Format_ARGB32);
    avatar.fill(Qt::transparent);

    QPainter painter(&avatar);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addEllipse(0, 0, dim, dim);
    painter.setClipPath(path);
    painter.drawImage(0, 0, baseAvatar);
    painter.end();
    return avatar;
}

bool AvatarJob::finished()
{
    const int httpResult = reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    QImage avImage;
    if (httpResult == 200) {
        const QByteArray pngData = reply()->readAll();
        if (!pngData.isEmpty()) {
            QBuffer buffer;
            buffer.setData(pngData);
            buffer.open(QIODevice::ReadOnly);
            QImageReader imageReader(&buffer);
            if (!imageReader.format().isEmpty() && imageReader.read(&avImage)) {
                qCDebug(lcAvatarJob) << "Retrieved Avatar pixmap!";
            } else {
                avImage = QImage();
            }
        }
    }
    emit avatarPixmap(avImage);
    return true;
}

}
