#pragma once
// The user-status window (and its emoji picker open), the assistant window
// with a conversation, and the incoming-call window, against the development
// server.

#include <QtCore/QString>
#include <QtCore/QUrl>

namespace DevServer {
class Server;
}

enum class UserStatusScene { Window, EmojiPicker };

bool captureUserStatusWindow(DevServer::Server &server, const QUrl &url, UserStatusScene scene, const QString &file);
bool captureAssistantWindow(DevServer::Server &server, const QUrl &url, const QString &file);
// With a caller picture, the window shows it blurred behind the content.
bool captureIncomingCallWindow(DevServer::Server &server, const QUrl &url, bool callerPicture, const QString &file);
