#pragma once
// The account wizard in the screenshot tool: its four pages and the dialog
// of a failed secure connection.

#include "devserver/server.h"

#include <QtCore/QStringList>
#include <QtCore/QUrl>

QStringList wizardSceneNames();
// http: the server over plain HTTP; https: the same over TLS with a
// certificate the program does not trust.
bool captureWizardScene(DevServer::Server &server, const QUrl &http, const QUrl &https, const QString &scene, const QString &file);
