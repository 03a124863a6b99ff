#pragma once
// The search window in its states (before typing, loading, results, an
// error) and the edit-locally loading window.

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace DevServer {
class Server;
}

enum class SearchSceneState { Empty, Loading, Results, Error };

bool captureSearchWindow(DevServer::Server &server, const QUrl &url, SearchSceneState state, const QString &file);
