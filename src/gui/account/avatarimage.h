#pragma once
// Avatar pictures as the program shows them: decoded from the bytes the server
// sent (AvatarJob, Account::avatarData) and cropped to a circle.

#include <QtCore/QByteArray>
#include <QtGui/QImage>

namespace FRW::AvatarImage {

// A null image when the bytes are empty or no picture format reads them.
QImage decode(const QByteArray &data);

// The picture inside the circle of its width, transparent outside; a null
// image stays null.
QImage makeCircular(const QImage &baseAvatar);

// decode() then makeCircular(), as every avatar on screen is drawn.
QImage circularFromData(const QByteArray &data);

}
