#pragma once
// A file-manager extension's side of the two local endpoints: a real local
// socket that sends lines or one JSON request and collects what comes back.

#include "gui/folders/folderman.h"
#include "gui/socketapi/socketapi.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QLocalSocket>
#include <QtTest/QTest>

namespace SocketTest {

// The user's runtime directory of the test: the endpoints listen below it. It is kept short
// (directly in /tmp, whatever the temporary folder is): a socket's whole path must fit in
// 106 bytes, and the shell-extensions endpoint's name alone takes about 60 of them.
struct RuntimeDir
{
    QTemporaryDir dir{QStringLiteral("/tmp/hzrt-XXXXXX")};
    RuntimeDir() { qputenv("XDG_RUNTIME_DIR", dir.path().toLocal8Bit()); }
};

// The program's socket endpoint on a folder manager, as the program's folder
// wiring installs it; the folder manager owns it.
inline FRW::SocketApi *installSocketApi(FRW::FolderMan &folderMan)
{
    auto api = std::make_unique<FRW::SocketApi>();
    FRW::SocketApi *installed = api.get();
    folderMan.setShellEndpoint(std::move(api));
    return installed;
}

class LineClient
{
public:
    explicit LineClient(const QString &serverPath)
    {
        socket.connectToServer(serverPath);
        connected = socket.waitForConnected(5000);
        QObject::connect(&socket, &QIODevice::readyRead, [this] { collect(); });
    }

    void send(const QByteArray &line)
    {
        socket.write(line);
        socket.flush();
    }

    // Waits until at least count lines in all have come; returns all of them.
    QStringList waitForLines(int count, int timeoutMs = 10000)
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(lines.size() >= count, timeoutMs); }();
        return lines;
    }

    // The lines from the first one equal to begin up to the one equal to end.
    QStringList waitForBlock(const QString &begin, const QString &end, int timeoutMs = 10000)
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(lines.contains(end), timeoutMs); }();
        const int from = int(lines.indexOf(begin));
        const int to = int(lines.indexOf(end, from));
        return lines.mid(from, to - from + 1);
    }

    // Takes the collected lines, leaving none.
    QStringList take()
    {
        collect();
        return std::exchange(lines, {});
    }

    QLocalSocket socket;
    bool connected = false;
    QStringList lines;

private:
    void collect()
    {
        while (socket.canReadLine()) {
            QByteArray line = socket.readLine();
            line.chop(1);
            lines.append(QString::fromUtf8(line));
        }
    }
};

// One request on its own connection; the reply is everything read until the
// server disconnects.
struct JsonExchange
{
    QLocalSocket socket;
    QByteArray reply;
    bool disconnected = false;

    explicit JsonExchange(const QString &serverPath)
    {
        QObject::connect(&socket, &QIODevice::readyRead, [this] { reply += socket.readAll(); });
        QObject::connect(&socket, &QLocalSocket::disconnected, [this] {
            reply += socket.readAll();
            disconnected = true;
        });
        socket.connectToServer(serverPath);
        socket.waitForConnected(5000);
    }

    void send(const QByteArray &bytes)
    {
        socket.write(bytes);
        socket.flush();
    }
    void send(const QJsonObject &request) { send(QJsonDocument(request).toJson(QJsonDocument::Compact)); }

    // Waits for the disconnect that ends every reply.
    QByteArray waitForReply(int timeoutMs = 20000)
    {
        [&] { QTRY_VERIFY_WITH_TIMEOUT(disconnected, timeoutMs); }();
        return reply;
    }
};

}
