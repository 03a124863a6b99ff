/*
 * Turns encoded picture bytes into a QImage and clips it to a disc; a null image stands for
 * failure at either step, so the two can be chained without a check in between.
 */
#include "gui/account/avatarimage.h"

#include <QtCore/QBuffer>
#include <QtCore/QLoggingCategory>
#include <QtGui/QImageReader>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

Q_LOGGING_CATEGORY(lcAvatarImage, "brimvale.gui.avatar", QtInfoMsg)

namespace FRW::AvatarImage {

QImage decode(const QByteArray &data)
{
    if (data.isEmpty()) {
        return {};
    }
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer);
    QImage image;
    if (reader.format().isEmpty() || !reader.read(&image)) {
        return {};
    }
    qCDebug(lcAvatarImage) << "Retrieved Avatar pixmap!";
    return image;
}

QImage makeCircular(const QImage &baseAvatar)
{
    if (baseAvatar.isNull()) {
        return {};
    }
    // The width alone sets the canvas: a 64 x 48 picture gives 64 x 64 with the bottom 16 rows
    // transparent, while a 48 x 64 one loses its bottom 16 rows.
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

QImage circularFromData(const QByteArray &data)
{
    return makeCircular(decode(data));
}

}
