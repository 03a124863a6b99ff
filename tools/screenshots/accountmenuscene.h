#pragma once
// The tray header's account button with its menu open: two accounts on the
// development server, one with a status message, in a window of the tray's
// width.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

namespace DevServer {
class Server;
}

QStringList accountMenuSceneNames();
bool captureAccountMenuScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file);
