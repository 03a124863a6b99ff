#pragma once
// The global settings pages, each on its own: General, Info (with an update
// ready to install), release notes, Advanced, the ignore-list editor, the
// legal notice, the Transfer Center with running and failed transfers, the
// settings window on an account page, the connection settings and the log window.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

namespace DevServer {
class Server;
}

QStringList settingsSceneNames();
bool captureSettingsScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file);
