#pragma once
// The activities window of alice's account with her feed from the
// development server, and with an empty feed.

#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QUrl>

namespace DevServer {
class Server;
}

QStringList activitiesSceneNames();
bool captureActivitiesScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file);
