/*
 * Prepares the folder, starts the server and checks the peer for local sockets that belong to one
 * user. A caller builds its path on folder() and passes it to listen(), which relies on an
 * absolute path to tell that the folder was usable. For each accepted connection peerIsOwnUser()
 * then compares the kernel's record of the peer with the effective user id.
 */
#include "gui/socketapi/localendpoint.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QStandardPaths>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcLocalEndpoint, "brimvale.gui.localendpoint", QtInfoMsg)

namespace FRW::LocalEndpoint {

// On Linux sun_path has 108 bytes, and 108 - 2 = 106; a system with another size stops the build
// here.
static_assert(sizeof(sockaddr_un::sun_path) - 2 == maxSocketPathBytes);

namespace {
    PeerUidSource &peerUidSource()
    {
        // Empty until a test sets it; peerIsOwnUser() then asks the kernel.
        static PeerUidSource source;
        return source;
    }
}

QString userName()
{
    if (const passwd *entry = getpwuid(geteuid())) {
        return QFile::decodeName(entry->pw_name);
    }
    return QString::number(geteuid());
}

QString folder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (base.isEmpty()) {
        base = QDir::tempPath() + QStringLiteral("/runtime-%1").arg(geteuid());
    }
    const QString path = base + QStringLiteral("/halvik-drive");
    QDir().mkpath(path);
    const QByteArray encoded = QFile::encodeName(path);
    // lstat does not follow a link, so a link in the folder's place fails S_ISDIR. The chmod comes
    // last, once the owner is known.
    struct stat st {};
    // A folder another user owns, or a link to one, could hand our sockets
    // to that user.
    if (lstat(encoded.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() || chmod(encoded.constData(), 0700) != 0) {
        qCCritical(lcLocalEndpoint) << "The folder of the local endpoints is not the user's own:" << path;
        return {};
    }
    return path;
}

bool listen(QLocalServer *server, const QString &path, const char *category)
{
    const QLoggingCategory log(category);
    if (!path.startsWith(QLatin1Char('/'))) {
        // Without the private folder the socket would land in the shared temporary folder.
        qCWarning(log) << "Listen failed: no private folder for" << path;
        return false;
    }
    const qsizetype bytes = QFile::encodeName(path).size();
    if (bytes > maxSocketPathBytes) {
        // The file manager's extensions would find nothing to talk to: said plainly, not as
        // the socket layer's "Name error".
        qCCritical(log).nospace() << "Listen failed: the socket's path takes " << bytes << " bytes, the system allows "
                                  << maxSocketPathBytes << "; the runtime folder (XDG_RUNTIME_DIR) is too long: " << path;
        return false;
    }
    // A leftover socket file would make listen fail with the address in use.
    QLocalServer::removeServer(path);
    server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server->listen(path)) {
        qCWarning(log) << "Listen failed:" << server->errorString();
        return false;
    }
    qCInfo(log) << "Listen started." << server->fullServerName();
    return true;
}

long peerUid(QLocalSocket *socket)
{
    ucred credentials {};
    socklen_t length = sizeof(credentials);
    if (socket && getsockopt(int(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0) {
        return long(credentials.uid);
    }
    return -1;
}

bool peerIsOwnUser(QLocalSocket *socket)
{
    const long uid = peerUidSource() ? peerUidSource()(socket) : peerUid(socket);
    // An unknown peer (-1) is refused before the ids are compared.
    return uid >= 0 && uid == long(geteuid());
}

void setPeerUidSource(PeerUidSource source)
{
    peerUidSource() = std::move(source);
}

}
