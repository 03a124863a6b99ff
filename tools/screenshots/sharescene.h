#pragma once
// The scenes of the Sharing tab in the screenshot tool: the share list, its
// busy cover, its error box, the password dialog, and "Edit share" of a
// file, a folder and an item of an encrypted folder.

#include "devserver/server.h"

#include <QtCore/QStringList>
#include <QtCore/QUrl>

// The names of the scenes captureShareScene renders.
QStringList shareSceneNames();
bool captureShareScene(DevServer::Server &server, const QUrl &url, const QString &scene, const QString &file);
