#include "gui/singleinstance.h"

#include <QtCore/QDir>
#include <QtCore/QElapsedTimer>
#include <QtCore/QFile>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtCore/QStandardPaths>
#include <QtCore/QThread>
#include <QtCore/QtEndian>
#include <QtNetwork/QLocalServer>
#include <QtNetwork/QLocalSocket>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcSingleInstance, "brimvale.gui.singleinstance", QtInfoMsg)

namespace {
    // A message travels as a 4-byte big-endian length and its bytes; the
    // receiver answers one byte once it has taken the message.
    constexpr char ackByte = '\x06';
    constexpr quint32 maxMessageSize = 1 << 20;

    bool peerIsSameUser(qintptr fd)
    {
        struct ucred cred = {};
        socklen_t len = sizeof(cred);
        if (getsockopt(int(fd), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
            return false;
        }
        return cred.uid == getuid();
    }

    // The runtime folder, made private when it is ours; empty when it is not usable.
    QString privateRuntimeDir(QString *error)
    {
        QString dir = qEnvironmentVariable("XDG_RUNTIME_DIR");
        if (dir.isEmpty()) {
            dir = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
        }
        if (dir.isEmpty() || !QDir().mkpath(dir)) {
            *error = QStringLiteral("no runtime folder");
            return {};
        }
        struct stat st = {};
        if (::stat(QFile::encodeName(dir).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            *error = QStringLiteral("runtime folder %1 is not a folder").arg(dir);
            return {};
        }
        if (st.st_uid != getuid()) {
            *error = QStringLiteral("runtime folder %1 belongs to another user").arg(dir);
            return {};
        }
        if ((st.st_mode & 0777) != 0700 && ::chmod(QFile::encodeName(dir).constData(), 0700) != 0) {
            *error = QStringLiteral("runtime folder %1 cannot be made private").arg(dir);
            return {};
        }
        return dir;
    }
}

class SingleInstancePrivate
{
public:
    QString socketPath;
    QString error;
    int lockFd = -1;
    std::unique_ptr<QLocalServer> server;
};

SingleInstance::SingleInstance(const QString &name, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<SingleInstancePrivate>())
{
    const QString dir = privateRuntimeDir(&d->error);
    if (dir.isEmpty()) {
        qCWarning(lcSingleInstance) << "Single instance unavailable:" << d->error;
        return;
    }
    d->socketPath = dir + QLatin1Char('/') + name + QStringLiteral(".socket");

    // The lock decides who is primary, also between two starts at the same
    // moment; the kernel drops it when its holder dies, even by kill -9.
    const QByteArray lockPath = QFile::encodeName(dir + QLatin1Char('/') + name + QStringLiteral(".lock"));
    d->lockFd = ::open(lockPath.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (d->lockFd < 0) {
        d->error = QStringLiteral("cannot open the instance lock");
        return;
    }
    if (::flock(d->lockFd, LOCK_EX | LOCK_NB) != 0) {
        ::close(d->lockFd);
        d->lockFd = -1;
        return; // a running instance holds it
    }

    // We are primary: a socket left by a killed instance is ours to replace.
    QLocalServer::removeServer(d->socketPath);
    d->server = std::make_unique<QLocalServer>();
    d->server->setSocketOptions(QLocalServer::UserAccessOption);
    if (!d->server->listen(d->socketPath)) {
        d->error = d->server->errorString();
        qCWarning(lcSingleInstance) << "Cannot listen on" << d->socketPath << d->error;
    }
    connect(d->server.get(), &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = d->server->nextPendingConnection()) {
            if (!peerIsSameUser(socket->socketDescriptor())) {
                qCWarning(lcSingleInstance) << "Refused an instance message from another user id";
                socket->abort();
                socket->deleteLater();
                continue;
            }
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
                if (socket->bytesAvailable() < 4) {
                    return;
                }
                QByteArray head = socket->peek(4);
                const quint32 size = qFromBigEndian<quint32>(head.constData());
                if (size > maxMessageSize) {
                    socket->abort();
                    return;
                }
                if (socket->bytesAvailable() < 4 + qint64(size)) {
                    return;
                }
                socket->read(4);
                const QByteArray message = socket->read(size);
                socket->write(&ackByte, 1);
                socket->flush();
                emit messageReceived(message);
            });
        }
    });
}

SingleInstance::~SingleInstance()
{
    if (d->server) {
        d->server->close();
    }
    if (d->lockFd >= 0) {
        ::close(d->lockFd);
    }
}

bool SingleInstance::isPrimaryInstance() const
{
    return d->server && d->server->isListening();
}

QString SingleInstance::socketPath() const
{
    return d->socketPath;
}

QString SingleInstance::errorString() const
{
    return d->error;
}

bool SingleInstance::sendMessage(const QByteArray &message, std::chrono::milliseconds timeout)
{
    if (d->socketPath.isEmpty() || isPrimaryInstance()) {
        return false;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    QLocalSocket socket;
    // The primary may hold the lock a moment before it listens.
    for (;;) {
        socket.connectToServer(d->socketPath);
        if (socket.waitForConnected(int(timeout.count()))) {
            break;
        }
        if (elapsed.elapsed() >= timeout.count()) {
            qCWarning(lcSingleInstance) << "Cannot reach the running instance:" << socket.errorString();
            return false;
        }
        QThread::msleep(50);
    }
    if (!peerIsSameUser(socket.socketDescriptor())) {
        qCWarning(lcSingleInstance) << "The instance socket belongs to another user id; nothing sent";
        return false;
    }
    QByteArray frame(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(message.size()), frame.data());
    frame += message;
    socket.write(frame);
    const auto remaining = [&] { return int(std::max<qint64>(1, timeout.count() - elapsed.elapsed())); };
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remaining())) {
            return false;
        }
    }
    while (socket.bytesAvailable() < 1) {
        if (!socket.waitForReadyRead(remaining())) {
            return false;
        }
    }
    return socket.read(1) == QByteArray(1, ackByte);
}

}
