// Both transports record every request and apply injected faults the same way:
// a status, a delay, a connection dropped after some bytes, replies held back
// and released in another order.

#include "devserverfixture.h"
#include "devserver/httpserver.h"

#include <QtNetwork/QHostAddress>
#include <QtTest/QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace DevServerTest;

namespace {
// A body that hands out bytes only when allowed to, as a throttled upload does.
class ThrottledDevice : public QIODevice
{
public:
    explicit ThrottledDevice(const QByteArray &data)
        : _data(data)
    {
        open(QIODevice::ReadOnly);
    }
    void allow(qint64 bytes)
    {
        _allowed += bytes;
        emit readyRead();
    }
    qint64 size() const override { return _data.size(); }
    bool atEnd() const override { return _pos >= _data.size(); }

protected:
    qint64 readData(char *out, qint64 max) override
    {
        if (_pos >= _data.size()) {
            return -1;
        }
        const qint64 n = qMin(max, qMin(_allowed, qint64(_data.size()) - _pos));
        memcpy(out, _data.constData() + _pos, size_t(n));
        _pos += n;
        _allowed -= n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    QByteArray _data;
    qint64 _pos = 0;
    qint64 _allowed = 0;
};

struct Setup
{
    InProcess s;
    DevServer::HttpServer http{&s.server};
    QNetworkAccessManager plain;
    bool overHttp = false;

    explicit Setup(bool useHttp)
        : overHttp(useHttp)
    {
        if (useHttp) {
            QVERIFY(http.listen(QHostAddress::LocalHost, 0));
        }
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("a.txt"), "AAAAAAAAAAAAAAAAAAAA", 0);
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("b.txt"), "BBBB", 0);
    }
    QNetworkAccessManager &nam() { return overHttp ? plain : static_cast<QNetworkAccessManager &>(s.nam); }
    QUrl url(const QString &path) const
    {
        return overHttp ? QUrl(QString::fromLatin1(http.baseUrl()) + path) : InProcess::url(path);
    }
    QUrl dav(const QString &name) const { return url(QStringLiteral("/remote.php/dav/files/alice/") + name); }
    QNetworkReply *start(const QByteArray &verb, const QUrl &u, const QByteArray &body = QByteArray())
    {
        QNetworkRequest request(u);
        request.setRawHeader("Authorization", s.aliceAuth);
        request.setRawHeader("X-Test", "yes");
        return body.isEmpty() ? nam().sendCustomRequest(request, verb) : nam().sendCustomRequest(request, verb, body);
    }
    Answer run(const QByteArray &verb, const QUrl &u, const QByteArray &body = QByteArray())
    {
        return send(nam(), verb, u, {{"Authorization", s.aliceAuth}, {"X-Test", "yes"}}, body);
    }
};
}

class TestDevserverTransportsAndFaults : public QObject
{
    Q_OBJECT

private slots:
    void recordsEveryRequest_data() { transports(); }
    void recordsEveryRequest()
    {
        QFETCH(bool, http);
        Setup t(http);
        QCOMPARE(t.run("PUT", t.dav(QStringLiteral("new%20file.txt")), "body bytes").status, 201);
        QCOMPARE(t.run("GET", t.dav(QStringLiteral("nothing"))).status, 404);
        const auto requests = t.s.server.requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests[0].method, QByteArray("PUT"));
        QCOMPARE(requests[0].path, QStringLiteral("/remote.php/dav/files/alice/new file.txt"));
        QCOMPARE(requests[0].body, QByteArray("body bytes"));
        QCOMPARE(requests[0].header("x-test"), QByteArray("yes"));
        QCOMPARE(requests[0].status, 201);
        QCOMPARE(requests[0].transport, http ? QByteArray("http") : QByteArray("inprocess"));
        QCOMPARE(requests[1].status, 404);
        QCOMPARE(t.s.server.requests("PUT").size(), 1);
    }

    void injectedStatusHitsOnlyItsRequests_data() { transports(); }
    void injectedStatusHitsOnlyItsRequests()
    {
        QFETCH(bool, http);
        Setup t(http);
        DevServer::Fault f;
        f.method = "PUT";
        f.path = QStringLiteral("/remote.php/dav/files/alice/x*");
        f.status = 503;
        f.headers = {{"Retry-After", "10"}};
        f.times = 1;
        t.s.server.addFault(f);
        const Answer failed = t.run("PUT", t.dav(QStringLiteral("x1")), "1");
        QCOMPARE(failed.status, 503);
        QCOMPARE(failed.error, QNetworkReply::ServiceUnavailableError);
        QCOMPARE(failed.header("Retry-After"), QByteArray("10"));
        QVERIFY(!t.s.model.node(QStringLiteral("alice"), QStringLiteral("x1")));
        QCOMPARE(t.run("GET", t.dav(QStringLiteral("a.txt"))).status, 200);
        QCOMPARE(t.run("PUT", t.dav(QStringLiteral("x1")), "1").status, 201);
    }

    void droppedConnection_data() { transports(); }
    void droppedConnection()
    {
        QFETCH(bool, http);
        Setup t(http);
        DevServer::Fault f;
        f.path = QStringLiteral("/remote.php/dav/files/alice/a.txt");
        // For HTTP the count includes the status line and headers.
        // Qt's HTTP layer retries a broken GET once by itself: the fault stays until cleared.
        f.dropAfterBytes = http ? 20 : 5;
        t.s.server.addFault(f);
        const Answer a = t.run("GET", t.dav(QStringLiteral("a.txt")));
        QVERIFY(a.error != QNetworkReply::NoError);
        QVERIFY(a.body.size() < 20);
        t.s.server.clearFaults();
        QCOMPARE(t.run("GET", t.dav(QStringLiteral("a.txt"))).body.size(), 20);
    }

    void heldRepliesAreReleasedInAnyOrder_data() { transports(); }
    void heldRepliesAreReleasedInAnyOrder()
    {
        QFETCH(bool, http);
        Setup t(http);
        DevServer::Fault f;
        f.method = "GET";
        f.path = QStringLiteral("/remote.php/dav/files/alice/*");
        f.holdBack = true;
        f.times = 2;
        t.s.server.addFault(f);
        QNetworkReply *a = t.start("GET", t.dav(QStringLiteral("a.txt")));
        QNetworkReply *b = t.start("GET", t.dav(QStringLiteral("b.txt")));
        QStringList order;
        connect(a, &QNetworkReply::finished, this, [&] { order << QStringLiteral("a"); });
        connect(b, &QNetworkReply::finished, this, [&] { order << QStringLiteral("b"); });
        QTRY_COMPARE(t.s.server.heldReplyCount(), 2);
        QVERIFY(order.isEmpty());
        t.s.server.releaseHeld(1);
        QTRY_COMPARE(order, QStringList{QStringLiteral("b")});
        t.s.server.releaseHeld(0);
        QTRY_COMPARE(order, (QStringList{QStringLiteral("b"), QStringLiteral("a")}));
        QCOMPARE(a->readAll(), QByteArray("AAAAAAAAAAAAAAAAAAAA"));
        QCOMPARE(b->readAll(), QByteArray("BBBB"));
        delete a;
        delete b;
    }

    void delayedReplyComesAfterAQuickOne_data() { transports(); }
    void delayedReplyComesAfterAQuickOne()
    {
        QFETCH(bool, http);
        Setup t(http);
        DevServer::Fault f;
        f.path = QStringLiteral("/remote.php/dav/files/alice/a.txt");
        f.delayMs = 1500;
        t.s.server.addFault(f);
        QNetworkReply *slow = t.start("GET", t.dav(QStringLiteral("a.txt")));
        QTRY_COMPARE(t.s.server.requests().size(), 1);
        const Answer quick = t.run("GET", t.dav(QStringLiteral("b.txt")));
        QCOMPARE(quick.status, 200);
        QVERIFY(!slow->isFinished());
        QTRY_VERIFY(slow->isFinished());
        QCOMPARE(slow->readAll().size(), 20);
        delete slow;
    }

    void inProcessWaitsForAThrottledBody()
    {
        Setup t(false);
        ThrottledDevice body(QByteArray(1000, 'z'));
        QNetworkRequest request(t.dav(QStringLiteral("slow.bin")));
        request.setRawHeader("Authorization", t.s.aliceAuth);
        QNetworkReply *reply = t.s.nam.put(request, &body);
        body.allow(400);
        QTest::qWait(50);
        QVERIFY(!reply->isFinished());
        QVERIFY(t.s.server.requests().isEmpty());
        body.allow(600);
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(t.s.server.requests().first().body, QByteArray(1000, 'z'));
        delete reply;
    }

    void httpTransportSpeaksHttp11()
    {
        Setup t(true);
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, t.http.serverPort());
        QVERIFY(socket.waitForConnected());
        const QByteArray auth = t.s.aliceAuth;
        // Two requests on one connection; the first with a chunked body.
        socket.write("PUT /remote.php/dav/files/alice/chunked.txt HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth
            + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
              "GET /remote.php/dav/files/alice/chunked.txt HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\nConnection: close\r\n\r\n");
        QByteArray all;
        connect(&socket, &QIODevice::readyRead, this, [&] { all += socket.readAll(); });
        // The server runs on this thread: wait through the event loop.
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        QVERIFY2(all.startsWith("HTTP/1.1 201 Created\r\n"), all.constData());
        QVERIFY(all.contains("HTTP/1.1 200 OK\r\n"));
        QVERIFY(all.endsWith("\r\n\r\nhello world"));

        QTcpSocket bad;
        bad.connectToHost(QHostAddress::LocalHost, t.http.serverPort());
        QVERIFY(bad.waitForConnected());
        QByteArray answer;
        connect(&bad, &QIODevice::readyRead, this, [&] { answer += bad.readAll(); });
        bad.write("NONSENSE\r\n\r\n");
        QTRY_VERIFY(answer.startsWith("HTTP/1.1 400"));
    }

    // Many connections at once while the server's thread is busy (here: this
    // test, which does not run the event loop): the kernel completes them
    // all and queues them for the server, none is dropped to wait for a SYN
    // retry, and each is served once the server gets to it.
    void aBurstOfConnectionsWaitsForTheServer()
    {
        Setup t(true);
        // The kernel caps any listen backlog at net.core.somaxconn; Qt's
        // default of 50 is well below either.
        QFile cap(QStringLiteral("/proc/sys/net/core/somaxconn"));
        const int kernelCap = cap.open(QIODevice::ReadOnly) ? cap.readAll().trimmed().toInt() : 0;
        const int burst = kernelCap > 0 ? qMin(300, kernelCap) : 300;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(t.http.serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<int> sockets;
        const auto closeAll = qScopeGuard([&] {
            for (const int fd : sockets) {
                ::close(fd);
            }
        });
        std::vector<pollfd> waiting;
        for (int i = 0; i < burst; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            sockets.push_back(fd);
            const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
            QVERIFY2(rc == 0 || errno == EINPROGRESS, strerror(errno));
            waiting.push_back({fd, POLLOUT, 0});
        }
        // A dropped SYN is tried again after 1, 3, 7, 15 s; a queued one is
        // completed at once. Wait well past the first retries.
        QDeadlineTimer deadline(20000);
        int connected = 0;
        while (!waiting.empty() && !deadline.hasExpired()) {
            if (::poll(waiting.data(), waiting.size(), int(qMin<qint64>(deadline.remainingTime(), 1000))) <= 0) {
                continue;
            }
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (it->revents == 0) {
                    ++it;
                    continue;
                }
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &error, &length);
                QVERIFY2(error == 0, strerror(error));
                ++connected;
                it = waiting.erase(it);
            }
        }
        QCOMPARE(connected, burst);

        const QByteArray request = "GET /status.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        for (const int fd : sockets) {
            QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        }
        std::vector<QByteArray> answers(sockets.size());
        const auto allAnswered = [&] {
            bool all = true;
            for (size_t i = 0; i < sockets.size(); ++i) {
                char buffer[4096];
                ssize_t n;
                while ((n = ::recv(sockets[i], buffer, sizeof buffer, MSG_DONTWAIT)) > 0) {
                    answers[i].append(buffer, n);
                }
                all = all && answers[i].startsWith("HTTP/1.1 200 ");
            }
            return all;
        };
        // The server runs on this thread: wait through the event loop.
        QTRY_VERIFY_WITH_TIMEOUT(allAnswered(), 30000);
    }

private:
    void transports()
    {
        QTest::addColumn<bool>("http");
        QTest::newRow("in-process") << false;
        QTest::newRow("http") << true;
    }
};

QTEST_GUILESS_MAIN(TestDevserverTransportsAndFaults)
#include "test_devserver_transports_and_faults.moc"
