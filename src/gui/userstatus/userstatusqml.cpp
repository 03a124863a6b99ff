/*
 * Registers the user-status types with Qt's meta-type system and the QML engine, so that a QML
 * import of the module finds them.
 */
#include "gui/userstatus/userstatusqml.h"

#include "gui/userstatus/emojimodel.h"
#include "gui/userstatus/userstatusselectormodel.h"

#include <QtQml/QQmlEngine>

namespace FRW {

void registerUserStatusQmlTypes()
{
    // Later calls return at once, so the registrations run a single time per process.
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    constexpr const char *uri = "com.brimvale.desktopclient";
    qRegisterMetaType<UserStatus>("UserStatus");
    qRegisterMetaType<QList<UserStatus>>("QList<FRW::UserStatus>");
    qmlRegisterType<EmojiModel>(uri, 1, 0, "EmojiModel");
    qmlRegisterType<UserStatusSelectorModel>(uri, 1, 0, "UserStatusSelectorModel");
    qmlRegisterUncreatableMetaObject(UserStatus::staticMetaObject, uri, 1, 0, "UserStatus", QStringLiteral("Access to the online-status values"));
}

}
