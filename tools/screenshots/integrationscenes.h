#pragma once
// The governance labels dialog (labels picked, a refusal) and the file
// actions window (its list, an answer) in the screenshot tool.

#include "devserver/server.h"

#include <QtCore/QStringList>
#include <QtCore/QUrl>

QStringList integrationSceneNames();
bool captureIntegrationScene(DevServer::Server &server, const QUrl &url, const QString &scene, const QString &file);
