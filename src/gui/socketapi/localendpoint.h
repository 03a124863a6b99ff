#pragma once
// Where the program's local endpoints for file-manager extensions listen: a
// folder of the user's runtime directory that only the user may enter, and
// the check that a connecting process runs as the same user.

#include <QtCore/QString>

#include <functional>

class QLocalServer;
class QLocalSocket;

namespace FRW::LocalEndpoint {

// The operating system's name of the user running the program.
QString userName();

// "<runtime dir>/halvik-drive", created when missing and set to mode 0700;
// empty when it exists but is not the user's own directory.
QString folder();

// The longest path a local server listens at, in bytes: the socket address's
// path field less its terminating zero, and one byte less again in Qt 6.4.
constexpr qsizetype maxSocketPathBytes = 106;

// Removes a socket left behind at path by an earlier process and listens
// there; a failure is logged with the server's error text, a path too long
// for a socket address (a long runtime folder or user name) with its length.
bool listen(QLocalServer *server, const QString &path, const char *category);

// The user id of the peer process of a connected socket; -1 when unknown.
long peerUid(QLocalSocket *socket);
// True when the peer runs as this process's user. Tests stand in for the
// peer's user id with their own source.
bool peerIsOwnUser(QLocalSocket *socket);
using PeerUidSource = std::function<long(QLocalSocket *socket)>;
void setPeerUidSource(PeerUidSource source);

}
