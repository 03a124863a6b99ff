#pragma once
// The account page's folder actions: the folder and sub-folder menus, the
// "Sync Running" question, the new-folder dialog, the three pages of the
// add-folder wizard and the end-to-end encryption panel (set-up, mnemonic, ready).

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

namespace DevServer {
class Server;
}

QStringList folderActionsSceneNames();
bool captureFolderActionsScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file);
