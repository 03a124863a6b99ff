/*
 * Registers three C++ types with the QML engine under one module and version, and does nothing on
 * repeated calls.
 */
#include "gui/tray/callsqml.h"

#include "gui/tray/callstatechecker.h"
#include "gui/tray/notificationsoundplayer.h"
#include "gui/tray/userassistant.h"

#include <QtQml/QQmlEngine>

namespace FRW {

void registerCallQmlTypes()
{
    static bool done = false;
    if (done) {
        return;
    }
    done = true;
    constexpr const char *uri = "com.brimvale.desktopclient";
    qmlRegisterType<CallStateChecker>(uri, 1, 0, "CallStateChecker");
    qmlRegisterType<NotificationSoundPlayer>(uri, 1, 0, "NotificationSoundPlayer");
    // QML can name this type, but creating one there fails with this text.
    qmlRegisterUncreatableType<UserAssistant>(uri, 1, 0, "UserAssistant", QStringLiteral("Made by the tray for an account"));
}

}
