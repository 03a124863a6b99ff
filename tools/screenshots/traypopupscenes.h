#pragma once
// The account popup a click on the tray icon opens, beside the icon in the
// notification area: without an account, and with an account whose
// notifications, actions and apps come from the development server.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

namespace DevServer {
class Server;
}

QStringList trayPopupSceneNames();
bool captureTrayPopupScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file);
