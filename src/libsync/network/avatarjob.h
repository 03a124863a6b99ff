#pragma once
// Download of a user's avatar picture. The picture comes as the server's bytes:
// the program decodes and crops it (src/gui/account/avatarimage.h).

#include "libsync/network/abstractnetworkjob.h"

namespace FRW {

class REZIVIROR_EXPORT AvatarJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    // size: the side of the picture in pixels.
    explicit AvatarJob(AccountPtr account, const QString &userId, int size, QObject *parent = nullptr);

    QUrl avatarUrl() const { return _avatarUrl; }

public slots:
    void start() override;

signals:
    // The picture's encoded bytes; empty when the server has none to give.
    void avatarData(const QByteArray &data);

private:
    bool finished() override;

    QUrl _avatarUrl;
};

}
