#pragma once
// The in-process transport: an access manager that a test hands to an account.
// Requests never touch a socket; the server answers them on the next turns of
// the event loop, with the faults the test injected.

#include <QtCore/QPointer>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>

namespace DevServer {

class Server;

class AccessManager : public QNetworkAccessManager
{
    Q_OBJECT
public:
    explicit AccessManager(Server *server, QObject *parent = nullptr);
    Server *server() const { return _server.data(); }
    // Every request goes with the user's Basic credentials, as when an
    // account's own transport would add them (tests and benches without a
    // credentials object that does).
    void setBasicAuthorization(const QString &user, const QString &password);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QPointer<Server> _server;
    QByteArray _authorization;
};

// One answer of the in-process transport. A reply still on its way when the
// server goes (an account that outlives its test's server) is refused, as a
// stopped server would refuse it.
class InProcessReply : public QNetworkReply
{
    Q_OBJECT
public:
    InProcessReply(Server *server, const QByteArray &verb, const QNetworkRequest &request, QIODevice *body, QObject *parent);

    void abort() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    void readBody();
    void dispatch();
    void deliver(int status, const QList<QPair<QByteArray, QByteArray>> &headers, const QByteArray &body, qint64 dropAfter);
    void fail(NetworkError code, const QString &text);

    QPointer<Server> _server;
    QByteArray _verb;
    QIODevice *_body = nullptr;
    QByteArray _requestBody;
    QByteArray _content;
    qint64 _readPos = 0;
    bool _done = false;
    bool _dispatched = false;
};

}
