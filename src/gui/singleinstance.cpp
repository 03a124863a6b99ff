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

#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcSingleInstance, "brimvale.gui.singleinstance", QtInfoMsg)

namespace {
    // A message travels as a 4-byte big-endian length and its bytes; the
    // receiver answers one byte once it has taken the message. Then, for a
    // start that waits on its request: a byte every second while the
    // request is worked on, and at last either the answer (a byte, a 4-byte
    // big-endian length and its bytes) or a byte saying that none comes.
    constexpr char ackByte = '\x06';
    constexpr char workingByte = '\x16';
    constexpr char answerByte = '\x02';
    constexpr char noAnswerByte = '\x04';
    constexpr quint32 maxMessageSize = 1 << 20;
    constexpr auto stillWorkingInterval = std::chrono::milliseconds(1000);

    QByteArray framed(const QByteArray &bytes)
    {
        QByteArray frame(4, Qt::Uninitialized);
        qToBigEndian<quint32>(quint32(bytes.size()), frame.data());
        return frame + bytes;
    }

    // Waits until the socket holds the bytes or the time is up; false then,
    // or when the peer went away before sending them.
    bool waitForBytes(QLocalSocket &socket, qint64 count, const QElapsedTimer &since, std::chrono::milliseconds limit)
    {
        while (socket.bytesAvailable() < count) {
            const qint64 left = limit.count() - since.elapsed();
            if (left <= 0 || !socket.waitForReadyRead(int(left))) {
                return socket.bytesAvailable() >= count;
            }
        }
        return true;
    }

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
    // The message being handed to messageReceived, and whether its answer was taken.
    struct Handling
    {
        QLocalSocket *socket = nullptr;
        bool answerTaken = false;
    };
    Handling *handling = nullptr;
};

// ---- the answer owed ----

InstanceAnswer::InstanceAnswer(QLocalSocket *socket)
    : _socket(socket)
{
    _stillWorking.setInterval(stillWorkingInterval);
    connect(&_stillWorking, &QTimer::timeout, this, [this] { send(QByteArray(1, workingByte)); });
    _stillWorking.start();
}

InstanceAnswer::~InstanceAnswer()
{
    if (!_given) {
        send(QByteArray(1, noAnswerByte));
        close();
    }
}

void InstanceAnswer::give(const QByteArray &answer)
{
    if (_given) {
        return;
    }
    _given = true;
    send(QByteArray(1, answerByte) + framed(answer));
    close();
}

void InstanceAnswer::send(const QByteArray &bytes)
{
    // The start that waited may have given up and gone.
    if (_socket && _socket->state() == QLocalSocket::ConnectedState) {
        _socket->write(bytes);
        _socket->flush();
    }
}

void InstanceAnswer::close()
{
    _stillWorking.stop();
    // Leaves once what was written has gone out.
    if (_socket && _socket->state() == QLocalSocket::ConnectedState) {
        _socket->disconnectFromServer();
    }
}

// ---- the instance ----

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
                // A handler may run an event loop of its own, in which other
                // messages arrive: each emission has its own record.
                SingleInstancePrivate::Handling handling{socket};
                SingleInstancePrivate::Handling *outer = std::exchange(d->handling, &handling);
                const QPointer<QLocalSocket> stillThere = socket;
                emit messageReceived(message);
                d->handling = outer;
                if (!handling.answerTaken && stillThere && stillThere->state() == QLocalSocket::ConnectedState) {
                    stillThere->write(&noAnswerByte, 1);
                    stillThere->flush();
                }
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

std::shared_ptr<InstanceAnswer> SingleInstance::takeAnswer()
{
    if (!d->handling || d->handling->answerTaken) {
        return nullptr;
    }
    d->handling->answerTaken = true;
    return std::make_shared<InstanceAnswer>(d->handling->socket);
}

bool SingleInstance::handOver(QLocalSocket &socket, const QByteArray &message, std::chrono::milliseconds timeout)
{
    if (isPrimaryInstance()) {
        return false;
    }
    if (d->socketPath.isEmpty()) {
        d->error = QStringLiteral("Cannot reach the running instance: %1").arg(d->error);
        return false;
    }
    QElapsedTimer elapsed;
    elapsed.start();
    // The primary may hold the lock a moment before it listens.
    for (;;) {
        socket.connectToServer(d->socketPath);
        if (socket.waitForConnected(int(timeout.count()))) {
            break;
        }
        if (elapsed.elapsed() >= timeout.count()) {
            d->error = QStringLiteral("Cannot reach the running instance: %1").arg(socket.errorString());
            qCWarning(lcSingleInstance).noquote() << d->error;
            return false;
        }
        QThread::msleep(50);
    }
    if (!peerIsSameUser(socket.socketDescriptor())) {
        d->error = QStringLiteral("The instance socket %1 belongs to another user id; nothing was sent").arg(d->socketPath);
        qCWarning(lcSingleInstance).noquote() << d->error;
        return false;
    }
    socket.write(framed(message));
    while (socket.bytesToWrite() > 0) {
        const qint64 left = timeout.count() - elapsed.elapsed();
        if (left <= 0 || !socket.waitForBytesWritten(int(left))) {
            d->error = QStringLiteral("Cannot reach the running instance: it took no message within %1 s").arg(timeout.count() / 1000.0);
            return false;
        }
    }
    if (!waitForBytes(socket, 1, elapsed, timeout) || socket.read(1) != QByteArray(1, ackByte)) {
        d->error = QStringLiteral("Cannot reach the running instance: it took no message within %1 s").arg(timeout.count() / 1000.0);
        return false;
    }
    return true;
}

bool SingleInstance::sendMessage(const QByteArray &message, std::chrono::milliseconds timeout)
{
    QLocalSocket socket;
    return handOver(socket, message, timeout);
}

SingleInstance::Reply SingleInstance::request(const QByteArray &message, std::chrono::milliseconds patience)
{
    Reply reply;
    QLocalSocket socket;
    if (!handOver(socket, message, patience)) {
        return reply;
    }
    QElapsedTimer silence;
    silence.start();
    for (;;) {
        if (!waitForBytes(socket, 1, silence, patience)) {
            reply.outcome = socket.state() == QLocalSocket::ConnectedState ? Reply::Silent : Reply::Ended;
            return reply;
        }
        const char byte = socket.read(1).at(0);
        if (byte == workingByte) {
            silence.restart();
        } else if (byte == noAnswerByte) {
            reply.outcome = Reply::NoAnswer;
            return reply;
        } else if (byte == answerByte) {
            // The answer follows at once.
            if (!waitForBytes(socket, 4, silence, patience)) {
                reply.outcome = Reply::Ended;
                return reply;
            }
            const quint32 size = qFromBigEndian<quint32>(socket.read(4).constData());
            if (size > maxMessageSize || !waitForBytes(socket, qint64(size), silence, patience)) {
                reply.outcome = Reply::Ended;
                return reply;
            }
            reply.outcome = Reply::Answered;
            reply.answer = socket.read(size);
            return reply;
        }
    }
}

}
