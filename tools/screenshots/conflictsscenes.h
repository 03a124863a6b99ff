#pragma once
// The sync dialogs' scenes of the screenshot tool: conflicts, the resolve-
// conflicts window, selective sync, the two rename dialogs and the download
// error, over a sync folder of alice's account.

#include "devserver/server.h"

#include <QtCore/QStringList>
#include <QtCore/QUrl>

QStringList conflictsSceneNames();
bool captureConflictsScene(const QString &name, DevServer::Server &server, const QUrl &url, const QString &file);
