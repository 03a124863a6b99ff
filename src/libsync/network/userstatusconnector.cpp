/*
 * Keeps a user's status as a value, maps its online state to a theme image, and makes the status
 * types known to Qt's meta-type system when a connector is first constructed.
 */
#include "libsync/network/userstatusconnector.h"

#include "libsync/config/theme.h"

namespace FRW {

UserStatus::UserStatus() = default;

UserStatus::UserStatus(const QString &id, const QString &message, const QString &icon, OnlineStatus state, bool messagePredefined,
    const Optional<ClearAt> &clearAt)
    : _id(id)
    , _message(message)
    , _icon(icon)
    , _state(state)
    , _messagePredefined(messagePredefined)
    , _clearAt(clearAt)
{
}

QUrl UserStatus::stateIcon() const
{
    const Theme *theme = Theme::instance();
    switch (_state) {
    case OnlineStatus::Away:
        return theme->statusAwayImageSource();
    case OnlineStatus::DoNotDisturb:
        return theme->statusDoNotDisturbImageSource();
    case OnlineStatus::Busy:
        return theme->statusBusyImageSource();
    case OnlineStatus::Offline:
    case OnlineStatus::Invisible:
        return theme->statusInvisibleImageSource();
    // Leaves the switch for the return below, which also catches a value outside the enumerators,
    // so every path yields an image.
    case OnlineStatus::Online:
        break;
    }
    return theme->statusOnlineImageSource();
}

UserStatusConnector::UserStatusConnector(QObject *parent)
    : QObject(parent)
{
    // A function-local static is initialised once, so the first connector registers the types and
    // later ones skip it. Queued signals carrying these types need them registered.
    static const bool registered = [] {
        qRegisterMetaType<UserStatus>("UserStatus");
        qRegisterMetaType<QList<UserStatus>>("QList<UserStatus>");
        qRegisterMetaType<UserStatusConnector::Error>("UserStatusConnector::Error");
        return true;
    }();
    Q_UNUSED(registered);
}

UserStatusConnector::~UserStatusConnector() = default;

}
