#pragma once
// The file details scene of the screenshot tool.

#include "devserver/server.h"

#include <QtCore/QUrl>

bool captureFileDetails(DevServer::Server &server, const QUrl &url, const QString &file);
