#pragma once
// Download of a user's avatar picture, and its circular form for display.

#include "libsync/network/abstractnetworkjob.h"

#include <QtGui/QImage>

namespace FRW {

class REZIVIROR_EXPORT AvatarJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    // size: the side of the picture in pixels.
    explicit AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent = nullptr);

    static QImage makeCircularAvatar(const QImage &baseAvatar);

    QUrl avatarUrl() const { return _avatarUrl; }

public slots:
    void start() override;

signals:
    // A null image when there is no avatar to show.
    void avatarPixmap(const QImage &image);

private:
    bool finished() override;

    QUrl _avatarUrl;
};

}
