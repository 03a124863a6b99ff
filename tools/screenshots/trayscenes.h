#pragma once
// The tray icon in a real notification area (trayer on the X display) in each
// of its states with its tooltip, its context menu, and the token-discovery
// window. These scenes need the X display: elsewhere they are skipped.

#include <QtCore/QString>
#include <QtCore/QStringList>

QStringList traySceneNames();
bool captureTrayScene(const QString &name, const QString &file);

namespace FRW {
class Systray;
}
// The program's tray embedded in the notification area (null without one).
FRW::Systray *trayInNotificationArea();

#include <functional>
// Runs the event loop until ready (or the time is up), then a few turns more
// so that what was just shown is drawn.
bool settleScene(const std::function<bool()> &ready, int timeoutMs = 20000);
