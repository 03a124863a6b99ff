// Both transports record every request and apply injected faults the same way:
// a status, a delay, a connection dropped after some bytes, replies held back
// and released in another order; a request whose server has gone is refused.

#include "devserverfixture.h"
#include "devserver/httpserver.h"
#include "testutils/testmain.h"

#include <QtNetwork/QHostAddress>
#include <QtCore/QCryptographicHash>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <vector>

using namespace DevServerTest;

namespace {
// A body that hands out bytes only when allowed to, as a throttled upload does.
class ThrottledDevice : public QIODevice
{
public:
    // The device is open from the start, since the network manager reads from it without opening
    // it. No bytes are allowed yet, so reads yield nothing until allow is called.
    explicit ThrottledDevice(const QByteArray &data)
        : _data(data)
    {
        open(QIODevice::ReadOnly);
    }
    // Allowances add up, so allow(400) and then allow(600) release 1000 bytes in total. The signal
    // is needed because a reader that got nothing waits for readyRead before it tries again.
    void allow(qint64 bytes)
    {
        _allowed += bytes;
        emit readyRead();
    }
    // This is the full length whatever has been allowed so far, so a reader can tell a stalled
    // body from a short one.
    qint64 size() const override { return _data.size(); }
    bool atEnd() const override { return _pos >= _data.size(); }

protected:
    // Returns 0 while bytes are held back and -1 at the end, which QIODevice keeps apart as
    // "nothing now" and "no more". With 1000 bytes and 400 allowed, a large read gets 400 and the
    // next one 0; after 600 more are allowed it gets 600, then -1.
    qint64 readData(char *out, qint64 max) override
    {
        // The end is tested before the allowance, as otherwise a finished body would return 0 and
        // look stalled for good.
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
    // The next byte to hand out; it cannot pass the end because readData limits each step to what
    // is left.
    qint64 _pos = 0;
    // Bytes that may still be handed out: raised by allow, lowered by readData.
    qint64 _allowed = 0;
};

// One server and model, reached either in process or through a real HTTP socket. Tests look at the
// same t.s for stored files and recorded requests whichever way was taken.
struct Setup
{
    InProcess s;
    // Declared after s because it takes the address of the server in it; members are destroyed in
    // reverse order, so this front end goes first.
    DevServer::HttpServer http{&s.server};
    QNetworkAccessManager plain;
    bool overHttp = false;

    explicit Setup(bool useHttp)
        : overHttp(useHttp)
    {
        if (useHttp) {
            // Port 0 lets the system pick a free port; url() takes it from baseUrl().
            QVERIFY(http.listen(QHostAddress::LocalHost, 0));
        }
        // Tests rely on these sizes: 20 bytes in a.txt and 4 in b.txt.
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("a.txt"), "AAAAAAAAAAAAAAAAAAAA", 0);
        s.model.putFile(QStringLiteral("alice"), QStringLiteral("b.txt"), "BBBB", 0);
    }
    // The manager and the address from url() belong together: both follow overHttp, and mixing
    // them would send a request over the wrong transport.
    QNetworkAccessManager &nam() { return overHttp ? plain : static_cast<QNetworkAccessManager &>(s.nam); }
    QUrl url(const QString &path) const
    {
        return overHttp ? QUrl(QString::fromLatin1(http.baseUrl()) + path) : InProcess::url(path);
    }
    // The name goes into the URL as it stands, so a caller encodes it first, as in new%20file.txt.
    QUrl dav(const QString &name) const { return url(QStringLiteral("/remote.php/dav/files/alice/") + name); }
    // Returns at once without waiting for an answer, and the caller deletes the reply. An empty
    // body sends the request with no body at all.
    QNetworkReply *start(const QByteArray &verb, const QUrl &u, const QByteArray &body = QByteArray())
    {
        QNetworkRequest request(u);
        request.setRawHeader("Authorization", s.aliceAuth);
        request.setRawHeader("X-Test", "yes");
        return body.isEmpty() ? nam().sendCustomRequest(request, verb) : nam().sendCustomRequest(request, verb, body);
    }
    // Sends the same headers as start but waits for the answer, so it must not be used for a reply
    // that the test itself has to release.
    Answer run(const QByteArray &verb, const QUrl &u, const QByteArray &body = QByteArray())
    {
        return send(nam(), verb, u, {{"Authorization", s.aliceAuth}, {"X-Test", "yes"}}, body);
    }
};
}

// Slots with a _data partner run twice, once for each transport; the others are tied to one. Each
// slot builds its own server, so faults and recorded requests do not carry over. The HTTP server
// shares the test's thread: it gets to work just while the test runs the event loop, which decides
// how the waits below are written.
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
        // The path is recorded decoded: %20 was sent and a space is found.
        QCOMPARE(requests[0].path, QStringLiteral("/remote.php/dav/files/alice/new file.txt"));
        QCOMPARE(requests[0].body, QByteArray("body bytes"));
        // The header went out as X-Test and is found by its lower-case name over both transports.
        QCOMPARE(requests[0].header("x-test"), QByteArray("yes"));
        QCOMPARE(requests[0].status, 201);
        QCOMPARE(requests[0].transport, http ? QByteArray("http") : QByteArray("inprocess"));
        // The request for a missing file is in the record too, with the status it was given.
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
        // The star matches the rest of the path, so x1 is hit while a.txt is not.
        f.path = QStringLiteral("/remote.php/dav/files/alice/x*");
        f.status = 503;
        f.headers = {{"Retry-After", "10"}};
        // The first matching PUT uses the fault up, so the second one below reaches the model.
        f.times = 1;
        t.s.server.addFault(f);
        const Answer failed = t.run("PUT", t.dav(QStringLiteral("x1")), "1");
        QCOMPARE(failed.status, 503);
        QCOMPARE(failed.error, QNetworkReply::ServiceUnavailableError);
        QCOMPARE(failed.header("Retry-After"), QByteArray("10"));
        // The injected status takes the place of the normal handling, so nothing is stored. The
        // 201 for the repeated PUT confirms it, as the file is created then.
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
        // In process 5 of the 20 body bytes get through. Over HTTP the status line "HTTP/1.1 200
        // OK" with its line end takes 17 bytes, so a cut after 20 falls inside the headers and no
        // body arrives.
        t.s.server.addFault(f);
        const Answer a = t.run("GET", t.dav(QStringLiteral("a.txt")));
        QVERIFY(a.error != QNetworkReply::NoError);
        QVERIFY(a.body.size() < 20);
        // Without this the next GET would be cut off as well.
        t.s.server.clearFaults();
        QCOMPARE(t.run("GET", t.dav(QStringLiteral("a.txt"))).body.size(), 20);
    }

    void heldRepliesAreReleasedInAnyOrder_data() { transports(); }
    void heldRepliesAreReleasedInAnyOrder()
    {
        QFETCH(bool, http);
        Setup t(http);
        t.s.server.addFault(DevServer::Fault::heldBack("GET", QStringLiteral("/remote.php/dav/files/alice/*"), 2));
        // start is used because run would wait here for a reply that is being held back.
        QNetworkReply *a = t.start("GET", t.dav(QStringLiteral("a.txt")));
        QNetworkReply *b = t.start("GET", t.dav(QStringLiteral("b.txt")));
        QStringList order;
        connect(a, &QNetworkReply::finished, this, [&] { order << QStringLiteral("a"); });
        connect(b, &QNetworkReply::finished, this, [&] { order << QStringLiteral("b"); });
        // Both requests must have reached the server first. Otherwise an empty order could just
        // mean that they were still on their way, and the indexes below would not yet stand for a
        // and b.
        QTRY_COMPARE(t.s.server.heldReplyCount(), 2);
        QVERIFY(order.isEmpty());
        // Index 1 is the second request, b. Releasing it first leaves a at index 0.
        t.s.server.releaseHeld(1);
        QTRY_COMPARE(order, QStringList{QStringLiteral("b")});
        t.s.server.releaseHeld(0);
        // The extra parentheses keep the macro from splitting its arguments at the comma inside
        // the braces.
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
        // Long enough for the quick request to overtake, and well inside the five seconds that the
        // QTRY macros wait by default.
        f.delayMs = 1500;
        t.s.server.addFault(f);
        QNetworkReply *slow = t.start("GET", t.dav(QStringLiteral("a.txt")));
        // The slow request must have arrived before the quick one is sent, or the order would
        // prove nothing. It can be seen here because a request is recorded before its delayed
        // reply is sent.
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
        // The manager borrows the device and does not own it, so body has to live until the reply
        // is done.
        QNetworkReply *reply = t.s.nam.put(request, &body);
        body.allow(400);
        // This runs the event loop, so the 400 bytes could be read and a server that did not wait
        // for the rest would have answered by now.
        QTest::qWait(50);
        QVERIFY(!reply->isFinished());
        // The request is not even recorded until its body is complete.
        QVERIFY(t.s.server.requests().isEmpty());
        body.allow(600);
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 201);
        QCOMPARE(t.s.server.requests().first().body, QByteArray(1000, 'z'));
        delete reply;
    }

    // An account may outlive its test's server with a request on its way:
    // the reply is refused, never handed to the server that is gone.
    void inProcessReplyOfAGoneServerIsRefused()
    {
        // The model is declared first so that it outlives both the server and the manager.
        DevServer::ServerModel model;
        auto server = std::make_unique<DevServer::Server>(&model);
        DevServer::AccessManager nam(server.get());
        QNetworkReply *reply = nam.get(QNetworkRequest(InProcess::dav(QStringLiteral("x.txt"))));
        // The event loop has not run since the get, so the request is still pending when its
        // server is destroyed.
        server.reset();
        QTRY_VERIFY(reply->isFinished());
        QCOMPARE(reply->error(), QNetworkReply::ConnectionRefusedError);
        // The manager notices that the server is gone and gives a null pointer rather than the old
        // address.
        QVERIFY(nam.server() == nullptr);
        delete reply;
    }

    void httpTransportSpeaksHttp11()
    {
        Setup t(true);
        // A bare socket sends exactly the bytes written below, including a chunked body and two
        // requests in one go, which a network manager would not let the test control.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, t.http.serverPort());
        // This works without the event loop: the kernel completes the connection, and the server
        // accepts it later.
        QVERIFY(socket.waitForConnected());
        // Chunk sizes are hexadecimal: 5 bytes "hello" and 6 bytes " world" make 11, and the chunk
        // of size 0 ends the body. The GET follows straight after it, so the server must find
        // exactly where the first request stops.
        const QByteArray auth = t.s.aliceAuth;
        // Two requests on one connection; the first with a chunked body.
        socket.write("PUT /remote.php/dav/files/alice/chunked.txt HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth
            + "\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"
              "GET /remote.php/dav/files/alice/chunked.txt HTTP/1.1\r\nHost: x\r\nAuthorization: " + auth + "\r\nConnection: close\r\n\r\n");
        QByteArray all;
        connect(&socket, &QIODevice::readyRead, this, [&] { all += socket.readAll(); });
        // The server runs on this thread: wait through the event loop.
        QTRY_COMPARE(socket.state(), QAbstractSocket::UnconnectedState);
        // The second request asks for the connection to be closed, so once the socket is
        // unconnected both answers are in.
        QVERIFY2(all.startsWith("HTTP/1.1 201 Created\r\n"), all.constData());
        QVERIFY(all.contains("HTTP/1.1 200 OK\r\n"));
        // The file comes back joined, with no chunk sizes left in it.
        QVERIFY(all.endsWith("\r\n\r\nhello world"));

        QTcpSocket bad;
        bad.connectToHost(QHostAddress::LocalHost, t.http.serverPort());
        QVERIFY(bad.waitForConnected());
        QByteArray answer;
        connect(&bad, &QIODevice::readyRead, this, [&] { answer += bad.readAll(); });
        // This line has neither a path nor a version; it must be answered with 400 and not leave
        // the client waiting.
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
        // An unreadable or non-numeric value gives 0, which the next line takes as "no known cap".
        const int kernelCap = cap.open(QIODevice::ReadOnly) ? cap.readAll().trimmed().toInt() : 0;
        // A cap of 128 gives 128 connections and a cap of 4096 gives 300. More than the kernel can
        // queue would fail whatever the server asked for.
        const int burst = kernelCap > 0 ? qMin(300, kernelCap) : 300;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(t.http.serverPort());
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::vector<int> sockets;
        // A failing QVERIFY returns from the test at once, so the guard closes the sockets on
        // every way out. It refers to the vector and so also covers sockets added later.
        const auto closeAll = qScopeGuard([&] {
            for (const int fd : sockets) {
                ::close(fd);
            }
        });
        std::vector<pollfd> waiting;
        for (int i = 0; i < burst; ++i) {
            // Non-blocking sockets let all connections start without waiting for one another.
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            QVERIFY(fd >= 0);
            sockets.push_back(fd);
            const int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address);
            // EINPROGRESS is the usual result of a non-blocking connect and just means that the
            // handshake is still going on.
            QVERIFY2(rc == 0 || errno == EINPROGRESS, strerror(errno));
            waiting.push_back({fd, POLLOUT, 0});
        }
        // A dropped SYN is tried again after 1, 3, 7, 15 s; a queued one is
        // completed at once. Wait well past the first retries.
        QDeadlineTimer deadline(20000);
        int connected = 0;
        while (!waiting.empty() && !deadline.hasExpired()) {
            // Each round waits at most a second, or less near the deadline. A timeout or an
            // interrupted call goes round again. The event loop does not run here, so the server
            // accepts nothing meanwhile.
            if (::poll(waiting.data(), waiting.size(), int(qMin<qint64>(deadline.remainingTime(), 1000))) <= 0) {
                continue;
            }
            for (auto it = waiting.begin(); it != waiting.end();) {
                if (it->revents == 0) {
                    ++it;
                    continue;
                }
                // A socket becomes writable when its connect has ended, well or badly; SO_ERROR
                // tells which, with 0 for success.
                int error = 0;
                socklen_t length = sizeof error;
                ::getsockopt(it->fd, SOL_SOCKET, SO_ERROR, &error, &length);
                QVERIFY2(error == 0, strerror(error));
                ++connected;
                // erase returns the next entry, so the iterator moves on by itself just where an
                // entry is kept.
                it = waiting.erase(it);
            }
        }
        QCOMPARE(connected, burst);

        const QByteArray request = "GET /status.php HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
        for (const int fd : sockets) {
            // The request is short enough to fit into the socket's buffer in one call.
            // MSG_NOSIGNAL turns a closed peer into an error instead of a signal that would end
            // the test program.
            QCOMPARE(::send(fd, request.constData(), size_t(request.size()), MSG_NOSIGNAL), ssize_t(request.size()));
        }
        std::vector<QByteArray> answers(sockets.size());
        // Called again and again while waiting: it adds what has arrived to the answers kept from
        // earlier calls. It goes through all sockets even after finding one without an answer, so
        // none is left unread.
        const auto allAnswered = [&] {
            bool all = true;
            for (size_t i = 0; i < sockets.size(); ++i) {
                char buffer[4096];
                ssize_t n;
                // The loop ends with 0 when the server has closed the connection and with -1 when
                // nothing is there yet.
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

    // Chunk bodies over HTTP are read straight into their place in the
    // upload's joined file. Whatever the order, sizes, re-sends, cut-short or
    // refused bodies, the file after the MOVE is exactly the chunks stored
    // last, and a wrong checksum still stores nothing.
    void chunkBodiesReadIntoPlace_data()
    {
        // Steps: "head ID NAME SIZE FILL" (a connection sends a chunk's head),
        // "body ID [BYTES]" (the rest of its body or that many bytes of it),
        // "answer ID STATUS", "drop ID" (the connection closes), "fault NAME"
        // (the next PUT of that chunk gets 503), "delete" (the upload folder).
        // SIZE in KiB; FILL a letter for the chunk's bytes.
        QTest::addColumn<QStringList>("steps");
        // These pieces also give the total length announced for the upload: 96 + 96 + 70 KiB is
        // 268288 bytes.
        QTest::addColumn<QByteArray>("expected"); // "FILL:KiB" pieces
        QTest::newRow("in order") << QStringList{"head 1 00001 96 a", "body 1", "answer 1 201", "head 2 00002 96 b", "body 2", "answer 2 201",
            "head 3 00003 70 c", "body 3", "answer 3 201"} << QByteArray("a:96 b:96 c:70");
        // Three bodies arrive in turns. Chunk 3 belongs at 192 KiB and gets its first bytes while
        // chunks 1 and 2 are still empty.
        QTest::newRow("side by side") << QStringList{"head 1 00001 96 a", "head 2 00002 96 b", "head 3 00003 70 c", "body 3 1000", "body 1 5000",
            "body 2", "body 1", "body 3", "answer 1 201", "answer 2 201", "answer 3 201"} << QByteArray("a:96 b:96 c:70");
        // Chunk 3 is announced before the sizes of the others are known; it ends up at 80 + 96 =
        // 176 KiB.
        QTest::newRow("heads out of order, sizes differ") << QStringList{"head 3 00003 70 c", "head 1 00001 80 a", "head 2 00002 96 b",
            "body 2", "body 3", "body 1", "answer 1 201", "answer 2 201", "answer 3 201"} << QByteArray("a:80 b:96 c:70");
        // Chunk 3 is complete before anything tells where it belongs.
        QTest::newRow("last chunk first") << QStringList{"head 3 00003 70 c", "body 3", "answer 3 201", "head 1 00001 96 a", "body 1",
            "answer 1 201", "head 2 00002 96 b", "body 2", "answer 2 201"} << QByteArray("a:96 b:96 c:70");
        // The second try gets 201 and not 204, so the 40000 bytes of the broken one never counted
        // as a stored chunk.
        QTest::newRow("cut short, sent again") << QStringList{"head 1 00001 96 a", "body 1", "answer 1 201", "head 2 00002 96 x",
            "body 2 40000", "drop 2", "head 3 00002 96 b", "body 3", "answer 3 201", "head 4 00003 70 c", "body 4", "answer 4 201"}
                                               << QByteArray("a:96 b:96 c:70");
        // Counting the abandoned 64 KiB, chunk 3 would start at 160 KiB. The longer second try
        // moves its place to 192.
        QTest::newRow("cut short, sent again longer") << QStringList{"head 1 00001 96 a", "body 1", "answer 1 201", "head 2 00002 64 x",
            "body 2 40000", "drop 2", "head 3 00003 70 c", "body 3", "answer 3 201", "head 4 00002 96 b", "body 4", "answer 4 201"}
                                                      << QByteArray("a:96 b:96 c:70");
        QTest::newRow("stored chunk replaced") << QStringList{"head 1 00001 96 a", "body 1", "answer 1 201", "head 2 00002 96 x", "body 2",
            "answer 2 201", "head 3 00002 96 b", "body 3", "answer 3 204", "head 4 00003 70 c", "body 4", "answer 4 201"}
                                               << QByteArray("a:96 b:96 c:70");
        // Chunk 2 waits for chunk 1 and is replaced by a shorter one, so chunk 3 starts at 96 + 80
        // = 176 KiB and no x may remain.
        QTest::newRow("waiting chunk replaced") << QStringList{"head 2 00002 96 x", "body 2", "answer 2 201", "head 3 00002 80 b", "body 3",
            "answer 3 204", "head 1 00001 96 a", "body 1", "answer 1 201", "head 4 00003 70 c", "body 4", "answer 4 201"}
                                                << QByteArray("a:96 b:80 c:70");
        // The refused body is sent in full all the same, and none of its bytes may end up in the
        // file.
        QTest::newRow("refused, sent again") << QStringList{"head 1 00001 96 a", "body 1", "answer 1 201", "fault 00002", "head 2 00002 96 x",
            "body 2", "answer 2 503", "head 3 00002 96 b", "body 3", "answer 3 201", "head 4 00003 70 c", "body 4", "answer 4 201"}
                                             << QByteArray("a:96 b:96 c:70");
        // The rest of the body is still sent after the folder has gone, and the answer is 404. The
        // expected value serves here just for the announced length.
        QTest::newRow("folder gone mid-body") << QStringList{"head 1 00001 96 a", "body 1", "answer 1 201", "head 2 00002 96 b",
            "body 2 30000", "delete", "body 2", "answer 2 404"} << QByteArray("a:96 b:96");
    }

    void chunkBodiesReadIntoPlace()
    {
        QFETCH(QStringList, steps);
        QFETCH(QByteArray, expected);
        Setup t(true);
        const QByteArray folder = "/remote.php/dav/uploads/alice/4242";
        const QByteArray dest = t.http.baseUrl() + "/remote.php/dav/files/alice/placed.bin";
        QByteArray content;
        for (const QByteArray &piece : expected.split(' ')) {
            if (!piece.isEmpty()) {
                // "a:96" becomes 96 * 1024 = 98304 times the letter a.
                content += QByteArray(piece.mid(2).toInt() * 1024, piece[0]);
            }
        }
        QCOMPARE(send(t.nam(), "MKCOL", t.url(QString::fromLatin1(folder)),
                     {{"Authorization", t.s.aliceAuth}, {"FR-Total-Length", QByteArray::number(content.size())}, {"Destination", dest}})
                     .status,
            201);

        struct Peer
        {
            std::unique_ptr<QTcpSocket> socket;
            QByteArray body;
            // How much of the body has been written, so that a later body step carries on from
            // there.
            qsizetype sent = 0;
            QByteArray answer;
        };
        // A std::map keeps its elements in place when others are added. The readyRead handlers
        // hold references to peers, which a container that moves its elements would break.
        std::map<QString, Peer> peers;
        for (const QString &step : std::as_const(steps)) {
            const QStringList p = step.split(QLatin1Char(' '));
            // value(1) gives an empty string for "delete", which has no second word. Fault and
            // delete steps just leave an entry without a socket.
            Peer &peer = peers[p.value(1)];
            if (p[0] == QLatin1String("head")) {
                peer.socket = std::make_unique<QTcpSocket>();
                peer.socket->connectToHost(QHostAddress::LocalHost, t.http.serverPort());
                QVERIFY(peer.socket->waitForConnected());
                connect(peer.socket.get(), &QIODevice::readyRead, this, [&peer] { peer.answer += peer.socket->readAll(); });
                peer.body = QByteArray(p[3].toInt() * 1024, p[4].at(0).toLatin1());
                // The full length is announced although no body follows yet, so the server has to
                // prepare for the chunk from its head alone.
                peer.socket->write("PUT " + folder + '/' + p[2].toLatin1() + " HTTP/1.1\r\nHost: x\r\nAuthorization: " + t.s.aliceAuth
                    + "\r\nContent-Length: " + QByteArray::number(peer.body.size()) + "\r\n\r\n");
                // The head alone reaches the server first.
                QTRY_VERIFY(peer.socket->bytesToWrite() == 0);
                // An empty write buffer means that the kernel has the bytes; this turn of the
                // event loop lets the server take them before the next step.
                QTest::qWait(0);
            } else if (p[0] == QLatin1String("body")) {
                // Without a number the rest is sent: after "body 1 5000", a plain "body 1" sends
                // 98304 - 5000 = 93304 bytes.
                const qsizetype n = p.size() > 2 ? p[2].toLongLong() : peer.body.size() - peer.sent;
                peer.socket->write(peer.body.mid(peer.sent, n));
                peer.sent += n;
                QTRY_VERIFY(peer.socket->bytesToWrite() == 0);
            } else if (p[0] == QLatin1String("answer")) {
                QTRY_VERIFY2(peer.answer.contains("\r\n\r\n"), qPrintable(step));
                QVERIFY2(peer.answer.startsWith(QByteArray("HTTP/1.1 " + p[2].toLatin1())), peer.answer.constData());
            } else if (p[0] == QLatin1String("drop")) {
                // abort closes the connection at once, and the wait after it gives the server a
                // chance to notice.
                peer.socket->abort();
                QTest::qWait(0);
            } else if (p[0] == QLatin1String("fault")) {
                DevServer::Fault f;
                f.method = "PUT";
                f.path = QString::fromLatin1(folder) + QLatin1Char('/') + p[1];
                f.status = 503;
                f.times = 1;
                t.s.server.addFault(f);
            } else if (p[0] == QLatin1String("delete")) {
                QCOMPARE(t.run("DELETE", t.url(QString::fromLatin1(folder))).status, 204);
            }
        }
        // With the upload folder deleted there is nothing left to move.
        if (steps.contains(QLatin1String("delete"))) {
            return;
        }
        const QUrl source = t.url(QString::fromLatin1(folder) + QStringLiteral("/.file"));
        // Asks for the joined file to be moved to its destination, with the checksum of the given
        // bytes, and returns the HTTP status, or -1 if no answer came within 30 seconds. The
        // announced length is always that of the real content.
        const auto move = [&](const QByteArray &checksumOf) {
            QNetworkRequest request(source);
            request.setRawHeader("Authorization", t.s.aliceAuth);
            request.setRawHeader("Destination", dest);
            request.setRawHeader("FR-Checksum", "SHA1:" + QCryptographicHash::hash(checksumOf, QCryptographicHash::Sha1).toHex());
            request.setRawHeader("FR-Total-Length", QByteArray::number(content.size()));
            QNetworkReply *reply = t.nam().sendCustomRequest(request, "MOVE");
            QSignalSpy done(reply, &QNetworkReply::finished);
            const bool finished = done.wait(30000);
            const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            delete reply;
            return finished ? status : -1;
        };
        // One byte in the middle is changed to a character that no chunk is filled with, so the
        // checksum must differ while the length stays right.
        QByteArray wrong = content;
        wrong[wrong.size() / 2] = '!';
        QCOMPARE(move(wrong), 400);
        QVERIFY(!t.s.model.node(QStringLiteral("alice"), QStringLiteral("placed.bin")));
        // The same upload is moved again, so the refused MOVE must have left its chunks in place.
        QCOMPARE(move(content), 201);
        const DevServer::Node *n = t.s.model.node(QStringLiteral("alice"), QStringLiteral("placed.bin"));
        QVERIFY(n);
        QVERIFY(t.s.model.readFile(QStringLiteral("alice"), n) == content);
    }

private:
    // Shared by the _data slots. It is not a slot itself, so Qt Test does not run it as a test,
    // and the column name must match the one in QFETCH.
    void transports()
    {
        QTest::addColumn<bool>("http");
        QTest::newRow("in-process") << false;
        QTest::newRow("http") << true;
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDevserverTransportsAndFaults)
#include "test_devserver_transports_and_faults.moc"
