// Transfer lanes against the development server over loopback HTTP: a body
// request sent on a lane (an access manager on a thread of its own) reaches
// the server and comes back to its job exactly as through the account's
// manager; cookies, abort, timeout, credentials refused and replaced, and the
// cases that keep the account's manager.

#include "testutils/networkjobfixture.h"
#include "testutils/syncfixture.h"
#include "testutils/testmain.h"

#include "libsync/account/cookiejar.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/lanehttprequest.h"
#include "libsync/network/transferlanes.h"
#include "libsync/propagation/bandwidthmanager.h"
#include "libsync/propagation/propagatedownload.h"
#include "libsync/propagation/propagateupload.h"

#include "devserver/testcertificates.h"

#include <QtCore/QBuffer>
#include <QtCore/QScopeGuard>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QNetworkCookie>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>

using namespace FRW;
using namespace NetworkJobTest;

namespace {

// What one job showed when it ended, filled by run() in the job's finishedSignal slot. The values
// are copies, so tests can collect one Seen per path (account's manager, lane through Qt, lane's
// own connection) and compare them field by field after the job and its reply are gone.
struct Seen
{
    int status = 0;
    QByteArray reason;
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorString;
    QByteArray body;
    // Names are lowercased and values kept as they came. The list keeps the order of the reply's
    // header pairs, so comparing two lists also compares the order of the headers.
    QList<QByteArray> headers; // "name: value", without Date
    int networkErrors = 0;
    // The count each redirected signal carried, in order of arrival. Two equal lists mean that the
    // same number of redirects was followed in the same steps.
    QList<int> redirects;
    bool onLane = false;
    // Stays false when the wait in run() ends without the signal. Callers check it first, because
    // the other fields then still hold their initial values, and error would read as NoError.
    bool finished = false;
};

// What went over the wire, without what differs between any two requests.
QList<QByteArray> wireHeaders(const DevServer::RecordedRequest &r)
{
    QList<QByteArray> out;
    for (const auto &h : r.headers) {
        // Header names are case-insensitive in HTTP, so they are lowercased before the filter and
        // in the result. Otherwise two paths that spell a name differently would look like
        // different requests.
        const QByteArray name = h.first.toLower();
        // The lane's own connection asks only for the encodings it inflates
        // itself (checked where it is used).
        if (name != "x-request-id" && name != "host" && name != "accept-encoding") {
            out.append(name + ": " + h.second);
        }
    }
    // Sorting makes the comparison independent of the order in which a path writes its headers.
    // Repeated headers stay in the list as separate entries, so one sent twice still shows up
    // against one sent once.
    std::sort(out.begin(), out.end());
    return out;
}

// Sends one request through the job, waits for its end and returns what the job showed. The lane
// permission is set and the slots are connected before startRequest(), so the choice of path sees
// the permission and no early signal is missed. A null body means a request without one. The slots
// write into the local result, so the function has to stay in its wait while the job runs.
Seen run(SimpleNetworkJob *job, bool lanes, const QByteArray &verb, const QUrl &url, QNetworkRequest request, QIODevice *body)
{
    Seen seen;
    job->setTransferLanesAllowed(lanes);
    QObject::connect(job, &AbstractNetworkJob::networkError, job, [&seen] { ++seen.networkErrors; });
    QObject::connect(job, &AbstractNetworkJob::redirected, job, [&seen](QNetworkReply *, const QUrl &, int count) { seen.redirects << count; });
    QObject::connect(job, &SimpleNetworkJob::finishedSignal, job, [&seen, job](QNetworkReply *reply) {
        seen.finished = true;
        // The type of the reply that ended the job tells the path. A request that began on a lane
        // and was then sent again through the account's manager therefore counts as not on a lane.
        seen.onLane = qobject_cast<LaneReply *>(reply) != nullptr;
        seen.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        seen.reason = reply->attribute(QNetworkRequest::HttpReasonPhraseAttribute).toByteArray();
        seen.error = reply->error();
        seen.errorString = job->errorString();
        seen.body = reply->readAll();
        for (const auto &h : reply->rawHeaderPairs()) {
            // Date follows the server's clock and would make two otherwise equal answers differ.
            if (h.first.toLower() != "date") {
                seen.headers.append(h.first.toLower() + ": " + h.second);
            }
        }
    });
    // The spy is connected after the slot above, and Qt calls directly connected slots in the
    // order of their connection. When the spy has recorded the signal, the result is therefore
    // already filled.
    QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
    job->startRequest(verb, url, request, body);
    waitFor(done);
    return seen;
}

// Answers certificate errors as a user would, and counts the questions.
class CountingSslHandler : public AbstractSslErrorHandler
{
public:
    // The counter belongs to the test and is only pointed to, so it must outlive the last question
    // this handler is asked. The answer is the same for each question.
    CountingSslHandler(bool accept, int *calls)
        : _accept(accept)
        , _calls(calls)
    {
    }
    bool handleErrors(QList<QSslError>, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr) override
    {
        ++*_calls;
        // Accepting means handing back the certificates to approve: here the whole chain the
        // server presented. A refusal leaves the list as it came and returns false.
        if (_accept) {
            *certs = conf.peerCertificateChain();
        }
        return _accept;
    }

private:
    bool _accept;
    int *_calls;
};

// A server that reads a request's head and part of its body, then sends the
// given bytes and closes: for answers no real server gives.
class RawServer : public QTcpServer
{
public:
    // Reads whatever comes and never answers.
    static constexpr qint64 neverAnswer = -2;

    // readBefore sets how much of the body is read before the answer: -1 waits for all of the
    // announced length, 0 or more for that many bytes, and neverAnswer for no answer at all. An
    // empty answer makes the server just close the connection once that point is reached.
    RawServer(qint64 readBefore, QByteArray answer)
        : _readBefore(readBefore)
        , _answer(std::move(answer))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            // One newConnection signal can stand for several waiting connections, so the queue is
            // emptied each time.
            while (QTcpSocket *socket = nextPendingConnection()) {
                // Bytes of this connection so far. The slot below holds the shared pointer, so the
                // buffer lives as long as the slot's connection and goes with the socket.
                auto received = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, received] {
                    *received += socket->readAll();
                    const qsizetype headEnd = received->indexOf("\r\n\r\n");
                    // Reading goes on so that the client's sending is not stopped by full socket
                    // buffers, and the bytes are dropped at once so that a large body does not
                    // pile up in memory.
                    if (_readBefore == neverAnswer) {
                        received->clear();
                        return;
                    }
                    // Without a complete head the body length is unknown, so it waits for more.
                    // The property marks a socket already answered: the client may still be
                    // sending its body, and each further readyRead would otherwise write the
                    // answer again.
                    if (headEnd < 0 || socket->property("answered").toBool()) {
                        return;
                    }
                    const QByteArray head = received->left(headEnd).toLower();
                    // The name with its colon and space is 16 characters long, hence at + 16. The
                    // head was cut before its final line break, so when this is the last header no
                    // '\r' follows, the computed length is negative and mid() takes the rest of
                    // the head. Without the header the length counts as 0.
                    const qsizetype at = head.indexOf("content-length: ");
                    const qint64 length = at < 0 ? 0 : head.mid(at + 16, head.indexOf('\r', at) - at - 16).toLongLong();
                    const qint64 body = received->size() - headEnd - 4;
                    // With a body of 4000000 bytes, readBefore 100000 answers once 100000 bytes
                    // are there, and -1 waits for all 4000000. The qMin keeps a request shorter
                    // than readBefore from waiting for bytes that will not come.
                    if (body < (_readBefore < 0 ? length : qMin(_readBefore, length))) {
                        return;
                    }
                    socket->setProperty("answered", true);
                    // disconnectFromHost() closes only after the pending bytes are written, so the
                    // client gets the whole answer and then the close. An abort() here could
                    // discard it.
                    socket->write(_answer);
                    socket->disconnectFromHost();
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    qint64 _readBefore;
    QByteArray _answer;
};

// A keep-alive server that answers the n-th request it reads with the n-th
// of its answers, and records each request with the connection it came on.
// An empty answer closes the connection without a word; a connection closes
// after the answers listed in closeAfter.
class ScriptedServer : public QTcpServer
{
public:
    // One request as it was read: the number of its connection, counted from 1, the head without
    // the blank line that ends it, and exactly the announced number of body bytes.
    struct Received
    {
        int connection = 0;
        QByteArray head;
        QByteArray body;
    };
    QList<Received> received;
    // Connections accepted so far. Tests compare it with the number of requests to see whether a
    // connection was used again.
    int connections = 0;

    // Both lists are indexed by the number of the request over the server's whole life, not per
    // connection. A client that reconnects therefore goes on in the script where it stopped. The
    // list of answers must hold at least one entry, because its last one is read for each request.
    ScriptedServer(QByteArrayList answers, QList<int> closeAfter)
        : _answers(std::move(answers))
        , _closeAfter(std::move(closeAfter))
    {
        connect(this, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = nextPendingConnection()) {
                const int connection = ++connections;
                auto buffer = std::make_shared<QByteArray>();
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket, connection, buffer] {
                    *buffer += socket->readAll();
                    // One readyRead may bring half a request, or one and the start of the next.
                    // The loop handles each complete request in the buffer and returns at the
                    // first incomplete one, whose bytes stay there for the next readyRead.
                    for (;;) {
                        const qsizetype headEnd = buffer->indexOf("\r\n\r\n");
                        if (headEnd < 0) {
                            return;
                        }
                        const QByteArray head = buffer->left(headEnd);
                        const QByteArray lower = head.toLower();
                        const qsizetype at = lower.indexOf("content-length: ");
                        // Same reading of the length as in RawServer: a negative length passed to
                        // mid() takes the rest of the head when this header is the last, and a
                        // request without the header has no body.
                        const qint64 length = at < 0 ? 0 : lower.mid(at + 16, lower.indexOf('\r', at) - at - 16).toLongLong();
                        if (buffer->size() < headEnd + 4 + length) {
                            return;
                        }
                        // Recorded before the answer is chosen, so a request whose connection is
                        // then dropped unanswered is in the list too. A client that sends it again
                        // makes it appear twice.
                        received.append({connection, head, buffer->mid(headEnd + 4, length)});
                        buffer->remove(0, headEnd + 4 + length);
                        const int n = int(received.size()) - 1;
                        // Past the end of the list the last answer repeats, so a list of one entry
                        // answers all requests alike. The default applies only beyond the end: an
                        // empty entry inside the list is returned as it is and means dropping the
                        // connection.
                        const QByteArray answer = _answers.value(n, _answers.last());
                        if (answer.isEmpty()) {
                            // The buffered request was already recorded and removed. abort()
                            // closes at once, and the function returns because this socket can
                            // carry nothing more.
                            socket->abort();
                            return;
                        }
                        socket->write(answer);
                        // The numbers are those of the requests, from 0: {0} closes only the
                        // connection that carried the first request. The close waits for the
                        // answer to be written, so the client sees a complete answer on a
                        // connection that then ends.
                        if (_closeAfter.contains(n)) {
                            socket->disconnectFromHost();
                            return;
                        }
                    }
                });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }

private:
    QByteArrayList _answers;
    QList<int> _closeAfter;
};

// Returns an open buffer without a parent, so whoever receives it must see to its end. The data is
// set before opening, because QBuffer refuses setData() on an open buffer.
QBuffer *bufferOf(const QByteArray &data)
{
    auto *buffer = new QBuffer;
    buffer->setData(data);
    buffer->open(QIODevice::ReadOnly);
    return buffer;
}

}

// The lane policy and the switches of TransferLanes and LaneHttpRequest are static, so they hold
// for the whole process and not for one Fixture. Tests that change them put them back, mostly with
// a scope guard, since a failing QCOMPARE or QVERIFY returns from the function at once.
// LaneHttpRequest::startedCount() runs on through the tests too, so only differences between two
// readings mean anything.
class TestTransferLanes : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    // Writes the data to a file in the test object's own directory and returns its path. The QFile
    // is closed and flushed when the function returns, so the path can be opened right away. A
    // name used before is overwritten.
    QString makeFile(const QString &name, const QByteArray &data)
    {
        const QString path = _dir.filePath(name);
        QFile f(path);
        f.open(QIODevice::WriteOnly);
        f.write(data);
        return path;
    }

    // Repeatable bytes in which a shifted or swapped block shows. i * 7 alone repeats every 256
    // bytes; the added i / 251 moves each such round on by one or two. For example byte 0 is 0,
    // byte 1 is 7, and byte 251 is (1757 + 1) % 256 = 222 instead of 221. i * 7 must fit an int,
    // which holds up to a size of about 306 million.
    static QByteArray pattern(int size)
    {
        QByteArray data(size, Qt::Uninitialized);
        for (int i = 0; i < size; ++i) {
            data[i] = char((i * 7 + i / 251) % 256);
        }
        return data;
    }

private slots:
    // Qt Test runs this once before the other slots, so the policy set here is the one the tests
    // work under unless they set their own. Without it a download of the announced size used below
    // would not reach a lane.
    void initTestCase()
    {
        // Large downloads keep the account's manager by default; the lane's
        // path for them is kept working.
        LanePolicy all;
        all.downloads = LanePolicy::Downloads::All;
        TransferLanes::setPolicy(all);
    }

    // Which requests take a lane's own connection: what it sends as Qt would.
    void ownConnectionTakes_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("url");
        QTest::addColumn<int>("http2"); // -1: unset
        QTest::addColumn<int>("body"); // LaneBody::Kind
        QTest::addColumn<bool>("takes");
        QTest::addColumn<QByteArray>("header"); // a header's value
        // Plain ints, like the column they fill: the test casts them back to LaneBody::Kind, so
        // the enum needs no registration with Qt's type system.
        const int none = LaneBody::None, bytes = LaneBody::Bytes, range = LaneBody::FileRange;
        QTest::newRow("file range over http") << QByteArray("PUT") << "http://h/c" << -1 << range << true << QByteArray("1");
        QTest::newRow("bytes in memory") << QByteArray("PUT") << "http://h/c" << -1 << bytes << true << QByteArray("1");
        QTest::newRow("GET") << QByteArray("GET") << "http://h/c" << -1 << none << true << QByteArray("1");
        // Over https the answer depends on HTTP/2. Only a request that has it switched off is
        // taken, because one that may use it is left to Qt, and an unset attribute counts as
        // allowed. Over plain http the attribute is left unset and the request is taken all the
        // same.
        QTest::newRow("GET over https, HTTP/2 off") << QByteArray("GET") << "https://h/c" << 0 << none << true << QByteArray("1");
        QTest::newRow("over https, HTTP/2 off") << QByteArray("PUT") << "https://h/c" << 0 << range << true << QByteArray("1");
        QTest::newRow("over https, HTTP/2 allowed") << QByteArray("PUT") << "https://h/c" << 1 << range << false << QByteArray("1");
        QTest::newRow("over https, HTTP/2 unset (Qt allows it)") << QByteArray("GET") << "https://h/c" << -1 << none << false << QByteArray("1");
        // Verb and body have to fit: GET goes only without a body, PUT only with one, in memory or
        // as a file range. The rows from here on change one thing each against a request that is
        // taken.
        QTest::newRow("GET with a body") << QByteArray("GET") << "http://h/c" << -1 << bytes << false << QByteArray("1");
        QTest::newRow("PUT without a body") << QByteArray("PUT") << "http://h/c" << -1 << none << false << QByteArray("1");
        QTest::newRow("other verb") << QByteArray("POST") << "http://h/c" << -1 << range << false << QByteArray("1");
        QTest::newRow("HEAD") << QByteArray("HEAD") << "http://h/c" << -1 << none << false << QByteArray("1");
        // In an HTTP/1 head a line break ends the header, so the rest of this value would go out
        // as a header of its own. The request is not taken when a value contains one.
        QTest::newRow("a line break in a header") << QByteArray("PUT") << "http://h/c" << -1 << range << false << QByteArray("1\r\nX-Injected: 1");
        QTest::newRow("other scheme") << QByteArray("GET") << "ftp://h/c" << -1 << none << false << QByteArray("1");
    }

    void ownConnectionTakes()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, url);
        QFETCH(int, http2);
        QFETCH(int, body);
        QFETCH(bool, takes);
        QFETCH(QByteArray, header);
        const auto restore = qScopeGuard([] { LaneHttpRequest::setEnabled(true); });
        QNetworkRequest request{QUrl(url)};
        request.setRawHeader("X-FR-Mtime", header);
        // -1 leaves the attribute unset, which is a case of its own and not the same as setting it
        // to false.
        if (http2 >= 0) {
            request.setAttribute(QNetworkRequest::Http2AllowedAttribute, http2 == 1);
        }
        LaneBody laneBody;
        laneBody.kind = LaneBody::Kind(body);
        // The size fits the kind: 0 without a body and 1000 for the two kinds that have one, so no
        // row is decided by a body that contradicts itself.
        laneBody.size = body == LaneBody::None ? 0 : 1000;
        QCOMPARE(LaneHttpRequest::takes(verb, request, laneBody), takes);
        // The switch sends everything through Qt.
        LaneHttpRequest::setEnabled(false);
        QVERIFY(!LaneHttpRequest::takes(verb, request, laneBody));
    }

    // Each row once through the account's manager and once through a lane:
    // the server sees the same request (headers, cookies, body) and the job
    // the same answer (status, headers, body, error text, redirects followed).
    void sameAsTheAccountsManager_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("body"); // "bytes", "empty", "range" (a file range), "none"
        QTest::addColumn<QByteArray>("ownCookie");
        QTest::newRow("small PUT") << QByteArray("PUT") << QStringLiteral("/remote.php/dav/files/alice/up/small.txt") << QStringLiteral("bytes") << QByteArray();
        QTest::newRow("empty PUT") << QByteArray("PUT") << QStringLiteral("/remote.php/dav/files/alice/up/empty.txt") << QStringLiteral("empty") << QByteArray();
        QTest::newRow("chunk PUT, a file range") << QByteArray("PUT") << QStringLiteral("/remote.php/dav/files/alice/up/range.bin") << QStringLiteral("range") << QByteArray();
        QTest::newRow("refused with an error body") << QByteArray("PUT") << QStringLiteral("/forbidden") << QStringLiteral("bytes") << QByteArray();
        QTest::newRow("redirected, same origin") << QByteArray("PUT") << QStringLiteral("/moved") << QStringLiteral("range") << QByteArray();
        QTest::newRow("redirected to another origin") << QByteArray("PUT") << QStringLiteral("/elsewhere") << QStringLiteral("bytes") << QByteArray();
        // The one verb in this table that a lane's own connection does not take. In the third pass
        // it goes over the lane through Qt, as in the second, and the test expects no start of the
        // lane's own connection for it.
        QTest::newRow("custom verb with a body") << QByteArray("PROPPATCH") << QStringLiteral("/remote.php/dav/files/alice/up") << QStringLiteral("bytes") << QByteArray();
        QTest::newRow("a cookie of the request's own") << QByteArray("PUT") << QStringLiteral("/remote.php/dav/files/alice/up/own.txt") << QStringLiteral("bytes") << QByteArray("own=1");
        QTest::newRow("answer sets a cookie") << QByteArray("PUT") << QStringLiteral("/cookie") << QStringLiteral("bytes") << QByteArray();
        // The rows from here on repeat the earlier cases with a file range instead of bytes in
        // memory, then with GET. A redirect matters most for them, since the range must be read
        // again from its start for the second request.
        QTest::newRow("chunk PUT refused with an error body") << QByteArray("PUT") << QStringLiteral("/forbidden") << QStringLiteral("range") << QByteArray();
        QTest::newRow("chunk PUT redirected to another origin") << QByteArray("PUT") << QStringLiteral("/elsewhere") << QStringLiteral("range") << QByteArray();
        QTest::newRow("chunk PUT with a cookie of its own") << QByteArray("PUT") << QStringLiteral("/remote.php/dav/files/alice/up/own.bin") << QStringLiteral("range") << QByteArray("own=1");
        QTest::newRow("chunk PUT, answer sets a cookie") << QByteArray("PUT") << QStringLiteral("/cookie") << QStringLiteral("range") << QByteArray();
        QTest::newRow("chunk PUT, server error with repeated headers") << QByteArray("PUT") << QStringLiteral("/twice") << QStringLiteral("range") << QByteArray();
        QTest::newRow("GET") << QByteArray("GET") << QStringLiteral("/remote.php/dav/files/alice/up/there.bin") << QStringLiteral("none") << QByteArray();
        QTest::newRow("GET of a missing file") << QByteArray("GET") << QStringLiteral("/remote.php/dav/files/alice/up/gone.bin") << QStringLiteral("none") << QByteArray();
        QTest::newRow("GET, answer sets a cookie") << QByteArray("GET") << QStringLiteral("/cookie") << QStringLiteral("none") << QByteArray();
        QTest::newRow("GET redirected") << QByteArray("GET") << QStringLiteral("/elsewhere") << QStringLiteral("none") << QByteArray("own=1");
    }

    void sameAsTheAccountsManager()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QString, path);
        QFETCH(QString, body);
        QFETCH(QByteArray, ownCookie);

        const QByteArray data = pattern(300000);
        // The range used below starts at 1000 and is 200000 long, so it lies inside the 300000
        // bytes with data on both sides. A path that ignored the offset or read past the end would
        // send a different body.
        const QString file = makeFile(QStringLiteral("source.bin"), data);
        const QByteArray sabre = "<?xml version=\"1.0\"?>\n<d:error xmlns:d=\"DAV:\" xmlns:s=\"http://brimvale.org/ns\">"
                                 "<s:exception>Sabre\\DAV\\Exception\\Forbidden</s:exception><s:message>Folder is read-only</s:message></d:error>";

        QList<QList<QByteArray>> wire;
        QList<QByteArray> wireBodies;
        QList<Seen> seen;
        // The account's manager, a lane through Qt, a lane's own connection (file ranges).
        const auto restore = qScopeGuard([] { LaneHttpRequest::setEnabled(true); });
        // Each pass appends its results, so seen[0] is the account's manager and the reference for
        // the other two. wire holds the requests of all passes one after another in the same
        // order.
        for (const int mode : {0, 1, 2}) {
            const bool lanes = mode > 0;
            LaneHttpRequest::setEnabled(mode == 2);
            const int ownBefore = LaneHttpRequest::startedCount();
            // A new account and server for each pass: files uploaded, cookies stored and requests
            // recorded in one pass cannot change the next.
            Fixture f;
            f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
            f.answer("PUT", QStringLiteral("/forbidden"), 403, {{"Content-Type", "application/xml; charset=utf-8"}}, sabre);
            f.answer("PUT", QStringLiteral("/moved"), 307, {{"Location", "/remote.php/dav/files/alice/up/moved.bin"}});
            f.answer("PUT", QStringLiteral("/elsewhere"), 307, {{"Location", f.otherUrl(QStringLiteral("/landed")).toEncoded()}});
            f.answer("PUT", QStringLiteral("/landed"), 201, {{"ETag", "\"landed\""}});
            f.answer("PUT", QStringLiteral("/cookie"), 201, {{"Set-Cookie", "fresh=abc; Path=/"}});
            // Content and modification time are the same in each pass, so the answers to the GET
            // rows can be compared.
            f.model.putFile(QStringLiteral("alice"), QStringLiteral("up/there.bin"), data.left(7000), 1700000000, QByteArray());
            f.answer("GET", QStringLiteral("/cookie"), 200, {{"Set-Cookie", "fresh=abc; Path=/"}}, "with a cookie");
            f.answer("GET", QStringLiteral("/elsewhere"), 302, {{"Location", f.otherUrl(QStringLiteral("/landed")).toEncoded()}});
            f.answer("GET", QStringLiteral("/landed"), 200, {}, "landed");
            f.answer("PUT", QStringLiteral("/twice"), 500, {{"X-Twice", "a"}, {"X-Twice", "b"}, {"Set-Cookie", "one=1; Path=/x"}, {"Set-Cookie", "two=2; Path=/y"}}, "hello");
            // A cookie of the account's, for every request to the server.
            f.account->networkAccessManager()->cookieJar()->setCookiesFromUrl(
                {QNetworkCookie("session", "s1")}, f.url(QStringLiteral("/")));

            QIODevice *device = nullptr;
            if (body == QLatin1String("bytes")) {
                device = bufferOf(data.left(5000));
            } else if (body == QLatin1String("empty")) {
                device = bufferOf(QByteArray());
            } else if (body == QLatin1String("none")) {
                device = nullptr;
            } else {
                // Bytes 1000 to 200999 of the file, without a bandwidth manager, since a limited
                // device would keep the request off the lanes.
                auto *upload = new UploadDevice(file, 1000, 200000, nullptr);
                QVERIFY(upload->open(QIODevice::ReadOnly));
                device = upload;
            }
            QNetworkRequest request;
            request.setRawHeader("X-FR-Mtime", "1700000000");
            if (!ownCookie.isEmpty()) {
                request.setRawHeader("Cookie", ownCookie);
            }
            // Only requests recorded from this index on belong to the job.
            const int before = int(f.requests().size());
            const Seen s = run(new SimpleNetworkJob(f.account), lanes, verb, f.url(path), request, device);
            QVERIFY(s.finished);
            QCOMPARE(s.onLane, lanes);
            // Checks the path inside the lane, which the reply's type does not show: the lane's
            // own connection must have been used in the third pass and in no other. Without this
            // check a quiet return to Qt would compare Qt with itself.
            QCOMPARE(LaneHttpRequest::startedCount() > ownBefore, mode == 2 && verb != "PROPPATCH");
            seen.append(s);
            const auto all = f.requests();
            // wireHeaders() leaves accept-encoding out, because the lane's own connection asks for
            // less than Qt does. Its value is checked here instead, on the first request the job
            // sent.
            if (LaneHttpRequest::startedCount() > ownBefore) {
                const auto &first = all[before].headers;
                const auto asked = std::find_if(first.begin(), first.end(), [](const auto &h) { return h.first.toLower() == "accept-encoding"; });
                QVERIFY(asked != first.end());
                QCOMPARE(asked->second, QByteArray("gzip, deflate"));
            }
            for (int i = before; i < all.size(); ++i) {
                QList<QByteArray> headers = wireHeaders(all[i]);
                // Put in front after the sorting, so the first entry is the method and path and
                // the rest are the sorted headers. Comparing two entries of wire thus compares the
                // request line as well.
                headers.prepend(all[i].method + " " + all[i].path.toUtf8());
                wire.append(headers);
                wireBodies.append(all[i].body);
            }
            // The answer's cookie went into the account's jar.
            const auto cookies = f.account->networkAccessManager()->cookieJar()->cookiesForUrl(f.url(QStringLiteral("/x")));
            const bool fresh = std::any_of(cookies.begin(), cookies.end(), [](const QNetworkCookie &c) { return c.name() == "fresh"; });
            // Only the /cookie rows set a cookie named "fresh". The check reads the account's own
            // jar, so on a lane it proves that the cookie came back from the lane's thread to the
            // account.
            QCOMPARE(fresh, path == QLatin1String("/cookie"));
        }
        // The same requests on the wire, in the same order.
        QCOMPARE(wire.size() % 3, 0);
        // Requests per pass. If a redirect makes two requests in each pass, wire has 6 entries and
        // third is 2: entries 0 and 1 are the reference, 2 and 3 the lane through Qt, 4 and 5 the
        // lane's own connection. A pass with more or fewer requests than the others is caught by
        // the division or by the comparison below.
        const int third = int(wire.size() / 3);
        // An empty list also passes the check for a multiple of three, so this makes sure there is
        // something to compare.
        QVERIFY(third >= 1);
        for (int i = 0; i < third; ++i) {
            for (const int mode : {1, 2}) {
                QCOMPARE(wire[mode * third + i], wire[i]);
                QCOMPARE(wireBodies[mode * third + i], wireBodies[i]);
            }
        }
        if (body == QLatin1String("range")) {
            // The last recorded body is that of the third pass and, in a redirected row, of the
            // request after the redirect. It must again be the whole range from its first byte.
            QCOMPARE(wireBodies.last(), data.mid(1000, 200000));
        }
        // wire[0] is the reference the other passes were just compared with, so finding the
        // session cookie there covers the first request of all three.
        QVERIFY(wire[0].contains("cookie: session=s1") || !ownCookie.isEmpty() || path == QLatin1String("/elsewhere"));
        // The same answer for the job.
        for (const int mode : {1, 2}) {
            QCOMPARE(seen[mode].status, seen[0].status);
            QCOMPARE(seen[mode].reason, seen[0].reason);
            QCOMPARE(seen[mode].error, seen[0].error);
            QCOMPARE(seen[mode].errorString, seen[0].errorString);
            QCOMPARE(seen[mode].body, seen[0].body);
            QCOMPARE(seen[mode].networkErrors, seen[0].networkErrors);
            QCOMPARE(seen[mode].redirects, seen[0].redirects);
        }
        // Headers that name the request differ; the rest is the same.
        auto stable = [](QList<QByteArray> headers) {
            // The list is taken by value, so the stored headers stay complete. They are not sorted
            // here: apart from the headers removed, the answers must agree in order as well.
            headers.removeIf([](const QByteArray &h) { return h.startsWith("x-request-id") || h.startsWith("etag") || h.startsWith("fr-etag") || h.startsWith("fr-fileid"); });
            return headers;
        };
        QCOMPARE(stable(seen[1].headers), stable(seen[0].headers));
        QCOMPARE(stable(seen[2].headers), stable(seen[0].headers));
    }

    // A running lane request ends at once when the job aborts it, when the
    // job's inactivity timeout strikes, and when the account's credentials
    // are replaced; a new request afterwards goes out with the new ones.
    void endsWhileRunning_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("abort before the answer") << QStringLiteral("abort");
        QTest::newRow("inactivity timeout") << QStringLiteral("timeout");
        QTest::newRow("credentials replaced") << QStringLiteral("credentials");
        QTest::newRow("manager rebuilt") << QStringLiteral("reset");
    }

    void endsWhileRunning()
    {
        QFETCH(QString, how);
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        // The server takes the whole request but does not answer it, which gives the test a
        // running request that cannot end by itself.
        f.server.addFault(DevServer::Fault::heldBack("PUT", QStringLiteral("/remote.php/dav/files/alice/up/held.bin")));

        const QString file = makeFile(QStringLiteral("held.bin"), pattern(2000000));
        auto *upload = new UploadDevice(file, 0, 2000000, nullptr);
        QVERIFY(upload->open(QIODevice::ReadOnly));
        auto *job = new PUTFileJob(f.account, QStringLiteral("up/held.bin"), upload, {}, 0);
        QSignalSpy done(job, &PUTFileJob::finishedSignal);
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        bool onLane = false;
        connect(job, &PUTFileJob::finishedSignal, job, [&] {
            // The reply is read while the signal is being handled and only plain values are kept
            // for the checks after the wait.
            error = job->reply()->error();
            onLane = qobject_cast<LaneReply *>(job->reply()) != nullptr;
        });
        job->start();
        // The job has just started on a lane, so the account has its lanes by now. The two cases
        // that replace credentials or manager check below that they are gone at once, before the
        // job has ended.
        QVERIFY(f.account->transferLanes());
        // The body is on its way (the server holds the answer back).
        QTRY_COMPARE(f.server.heldReplyCount(), 1);

        if (how == QLatin1String("abort")) {
            job->reply()->abort();
            QCOMPARE(done.size(), 1); // as Qt's own replies: at once
        } else if (how == QLatin1String("timeout")) {
            // With the answer held back nothing more arrives, so a short limit set on the running
            // job must strike. The job then aborts the request itself, which is why the error is
            // that of a cancel while timedOut() tells the cause.
            job->setTimeout(10);
        } else if (how == QLatin1String("credentials")) {
            // Setting credentials drops the lanes, because they were made for the credentials
            // before.
            f.account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("alice-secret")));
            QVERIFY(!f.account->transferLanes());
        } else {
            f.account->resetNetworkAccessManager();
            QVERIFY(!f.account->transferLanes());
        }
        QVERIFY(waitFor(done));
        QVERIFY(onLane);
        // Ended by the job: canceled; ended because the account's manager was
        // rebuilt: a closed connection the job may send again, as on that manager.
        const bool replaced = how == QLatin1String("credentials") || how == QLatin1String("reset");
        // The two errors must stay apart: a job ended by abort or timeout was meant to end, while
        // one cut off by the rebuilt manager may be sent again, and its error text names that
        // cause.
        QCOMPARE(error, replaced ? QNetworkReply::RemoteHostClosedError : QNetworkReply::OperationCanceledError);
        if (replaced) {
            QCOMPARE(job->errorString(), AbstractNetworkJob::managerReplacedText());
        }
        QCOMPARE(job->timedOut(), how == QLatin1String("timeout"));
        f.server.releaseAllHeld();
        // After replaced credentials or a rebuilt manager the account has no lanes until the next
        // request, so there is nothing to wait for. In the other cases the lanes stay, and the
        // ended request must leave their count of running ones.
        if (f.account->transferLanes()) {
            QTRY_COMPARE(f.account->transferLanes()->running(), 0);
        }

        // The next request goes out on a lane, with the account's current credentials.
        auto *again = new PUTFileJob(f.account, QStringLiteral("up/again.txt"), bufferOf(pattern(2000000)), {}, 0);
        QSignalSpy againDone(again, &PUTFileJob::finishedSignal);
        int status = 0;
        connect(again, &PUTFileJob::finishedSignal, again, [&] { status = again->reply()->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(); });
        again->start();
        // Checked right after start(), without a wait: the lane is chosen while the job starts.
        // Where the lanes were dropped above, this start has to create new ones.
        QVERIFY(qobject_cast<LaneReply *>(again->reply()));
        QVERIFY(waitFor(againDone));
        QCOMPARE(status, 201);
        QCOMPARE(f.requests().last().header("Authorization"), QByteArray("Basic ") + QByteArray("alice:alice-secret").toBase64());
    }

    // A download through a lane: byte for byte, beyond the job's read buffer
    // (the lane holds back what the job has not read), and an error answer
    // read whole, as through the account's manager.
    void downloadsTheSame_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("5 MB, five times the read buffer") << QStringLiteral("docs/big.bin");
        QTest::newRow("missing: an error body") << QStringLiteral("docs/missing.bin");
    }

    void downloadsTheSame()
    {
        QFETCH(QString, path);
        // 5242897 bytes. The 17 beyond the even 5 MB make the last piece a short one, so a path
        // that dropped or padded the tail would be noticed.
        const QByteArray data = pattern(5 * 1024 * 1024 + 17);
        struct Got
        {
            QByteArray bytes;
            QNetworkReply::NetworkError error = QNetworkReply::NoError;
            QString errorString;
            QByteArray etag;
            bool onLane = false;
        };
        QList<Got> got;
        // The account's manager first, so got[0] is the reference for got[1].
        for (const bool lanes : {false, true}) {
            Fixture f;
            f.model.mkdir(QStringLiteral("alice"), QStringLiteral("docs"));
            f.model.putFile(QStringLiteral("alice"), QStringLiteral("docs/big.bin"), data, 1700000000, QByteArray());
            QBuffer out;
            out.open(QIODevice::WriteOnly);
            auto *job = new GETFileJob(f.account, path, &out, {}, {}, 0);
            // The size the job asks the lane policy with, before any answer has come. The policy
            // set in initTestCase() lets downloads of this size onto a lane as well.
            job->setAnnouncedSize(data.size());
            QSignalSpy done(job, &GETFileJob::finishedSignal);
            Got g;
            connect(job, &GETFileJob::finishedSignal, job, [&] {
                g.error = job->reply()->error();
                g.errorString = job->errorString();
                g.etag = job->etag();
                g.onLane = qobject_cast<LaneReply *>(job->reply()) != nullptr;
            });
            // The switch has to be right only while start() chooses the path. It is set back on
            // the next line, before a check can return from the function and leave it off for the
            // following tests.
            TransferLanes::setEnabled(lanes);
            job->start();
            TransferLanes::setEnabled(true);
            QCOMPARE(qobject_cast<LaneReply *>(job->reply()) != nullptr, lanes);
            QVERIFY(waitFor(done));
            g.bytes = out.data();
            got.append(g);
        }
        QVERIFY(got[1].onLane);
        QCOMPARE(got[1].error, got[0].error);
        QCOMPARE(got[1].errorString, got[0].errorString);
        // The sizes are compared first so that a failure prints the two numbers. The contents go
        // through QVERIFY and only tell whether they are equal.
        QCOMPARE(got[1].bytes.size(), got[0].bytes.size());
        QVERIFY(got[1].bytes == got[0].bytes);
        // In the other row the file does not exist: the bytes are those of the server's error
        // answer, and they only have to be the same on both paths.
        if (path.endsWith(QLatin1String("big.bin"))) {
            QVERIFY(got[1].bytes == data);
            QVERIFY(!got[1].etag.isEmpty());
        }
    }

    // Aborted with part of the answer received and not read (a job that
    // stops a download in the middle of its data): nothing is left to read,
    // as on the account's manager. A job that still saw bytes waited for them
    // for ever.
    void abortedWithUnreadBytesLeavesNothingToRead()
    {
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("docs"));
        f.model.putFile(QStringLiteral("alice"), QStringLiteral("docs/big.bin"), pattern(5 * 1024 * 1024), 1700000000, QByteArray());
        const QUrl url = f.url(QStringLiteral("/remote.php/dav/files/alice/docs/big.bin"));
        // Sent without a job, so nothing reads the reply when data comes and the received bytes
        // stay in it. A job would empty it, and the case would not arise.
        QNetworkReply *reply = f.account->sendOnTransferLane("GET", url, QNetworkRequest(url), nullptr);
        QVERIFY(qobject_cast<LaneReply *>(reply));
        // Read by nobody, the answer cannot end before the abort: the lane holds
        // back once this much waits (the server answers only when this thread
        // runs its loop, after the limit is set).
        reply->setReadBufferSize(64 * 1024);
        QSignalSpy finished(reply, &QNetworkReply::finished);
        QTRY_VERIFY(reply->bytesAvailable() > 0);

        reply->abort();
        // finished has to come from inside abort(), before the event loop runs again, since a
        // caller may go on right after it.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(reply->error(), QNetworkReply::OperationCanceledError);
        QCOMPARE(reply->bytesAvailable(), qint64(0));
        QTRY_COMPARE(f.account->transferLanes()->running(), 0);
        // Asked again once the lane's thread is done with the request: data that was still on its
        // way at the abort must not appear in the reply afterwards.
        QCOMPARE(reply->bytesAvailable(), qint64(0));
        // No job owns this reply, so the test deletes it.
        delete reply;
    }

    // Which transfers take a lane by default, and what the environment's
    // switches make of it (benches compare the paths with them).
    void lanePolicy_data()
    {
        QTest::addColumn<QByteArray>("minimumSize");
        QTest::addColumn<QByteArray>("downloads");
        QTest::addColumn<qint64>("size");
        QTest::addColumn<bool>("upload");
        QTest::addColumn<bool>("download");
        // The limit is exclusive: a download of limit - 1 bytes takes a lane and one of limit
        // bytes does not. Uploads have no upper limit, so the 1 GiB row still takes one.
        constexpr qint64 limit = LanePolicy::defaultSmallDownloadLimit;
        QTest::newRow("default, empty") << QByteArray() << QByteArray() << qint64(0) << true << true;
        QTest::newRow("default, small") << QByteArray() << QByteArray() << qint64(4096) << true << true;
        QTest::newRow("default, just below the download limit") << QByteArray() << QByteArray() << limit - 1 << true << true;
        QTest::newRow("default, at the download limit") << QByteArray() << QByteArray() << limit << true << false;
        QTest::newRow("default, 1 GiB") << QByteArray() << QByteArray() << (qint64(1) << 30) << true << false;
        QTest::newRow("downloads all, large") << QByteArray() << QByteArray("1") << (qint64(1) << 30) << true << true;
        QTest::newRow("downloads none, small") << QByteArray() << QByteArray("0") << qint64(10) << true << false;
        // The floor is inclusive and counts both ways: 4096 is below 1048576 and takes no lane,
        // 1048576 itself does.
        QTest::newRow("floor 1 MiB, small") << QByteArray("1048576") << QByteArray("1") << qint64(4096) << false << false;
        QTest::newRow("floor 1 MiB, at it") << QByteArray("1048576") << QByteArray("1") << qint64(1048576) << true << true;
        // Floor and limit together: the upload of 1048576 bytes reaches the floor and goes on a
        // lane, but the download also has to be below the small download limit, which it is not.
        // Nothing is left between the two for downloads.
        QTest::newRow("floor 1 MiB, small downloads: none left") << QByteArray("1048576") << QByteArray() << qint64(1048576) << true << false;
        QTest::newRow("floor 0 said") << QByteArray("0") << QByteArray() << qint64(0) << true << true;
        // Text that is no number, a negative number or an unknown switch is ignored, and the
        // default of that setting holds instead of lanes being turned off.
        QTest::newRow("unreadable floor keeps the default") << QByteArray("big") << QByteArray() << qint64(0) << true << true;
        QTest::newRow("negative floor keeps the default") << QByteArray("-5") << QByteArray() << qint64(0) << true << true;
        QTest::newRow("unknown download switch keeps the default") << QByteArray() << QByteArray("yes") << (qint64(1) << 30) << true << false;
    }

    void lanePolicy()
    {
        QFETCH(QByteArray, minimumSize);
        QFETCH(QByteArray, downloads);
        QFETCH(qint64, size);
        QFETCH(bool, upload);
        QFETCH(bool, download);
        // The two settings are passed as text, so the rows need no real environment variables and
        // cannot disturb other tests.
        const LanePolicy policy = LanePolicy::fromEnvironment(minimumSize, downloads);
        QCOMPARE(policy.uploadTakesLane(size), upload);
        QCOMPARE(policy.downloadTakesLane(size), download);
    }

    // The jobs ask the policy: by default a small file goes on a lane both
    // ways, a large download on the account's manager.
    void jobsFollowThePolicy()
    {
        const LanePolicy saved = TransferLanes::policy();
        // Replaces the policy from initTestCase(), which sends all downloads to the lanes, with
        // the default one. The guard brings the saved one back even when a check fails.
        TransferLanes::setPolicy(LanePolicy());
        const auto restore = qScopeGuard([saved] { TransferLanes::setPolicy(saved); });
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        // Ten bytes above the limit. The loop runs the same two jobs with a file on each side of
        // it.
        const QByteArray large = pattern(int(LanePolicy::defaultSmallDownloadLimit) + 10);
        for (const QByteArray &data : {pattern(4096), large}) {
            const QString path = QStringLiteral("up/s%1").arg(data.size());
            auto *put = new PUTFileJob(f.account, path, bufferOf(data), {}, 0);
            QSignalSpy putDone(put, &PUTFileJob::finishedSignal);
            put->start();
            // Both sizes go up on a lane: the limit applies to downloads only.
            QVERIFY(qobject_cast<LaneReply *>(put->reply()));
            QVERIFY(waitFor(putDone));

            QBuffer out;
            out.open(QIODevice::WriteOnly);
            auto *get = new GETFileJob(f.account, path, &out, {}, {}, 0);
            get->setAnnouncedSize(data.size());
            QSignalSpy getDone(get, &GETFileJob::finishedSignal);
            get->start();
            // 4096 bytes are below the limit and come on a lane; limit + 10 bytes come through the
            // account's manager. The contents are checked on both, so the choice of path does not
            // change the file.
            QCOMPARE(qobject_cast<LaneReply *>(get->reply()) != nullptr, data.size() < LanePolicy::defaultSmallDownloadLimit);
            QVERIFY(waitFor(getDone));
            QVERIFY(out.data() == data);
        }
    }

    // Many small requests on the lanes at once; the lanes dropped from inside
    // one reply's end (the account's manager rebuilt) leave none of the
    // others without its end, whether its answer was already waiting for the
    // main thread or comes later.
    void lanesDroppedWhileAnswersWait()
    {
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        const LanePolicy saved = TransferLanes::policy();
        LanePolicy everything = saved;
        // Without a floor the requests of 100 to 123 bytes are certain to be let onto the lanes.
        everything.minimumSize = 0;
        TransferLanes::setPolicy(everything);
        const auto restore = qScopeGuard([saved] { TransferLanes::setPolicy(saved); });
        constexpr int count = 24;
        QList<PUTFileJob *> jobs;
        // Starts with an error the check below does not accept, so a job that ended without
        // storing its own result would be noticed.
        QList<QNetworkReply::NetworkError> errors(count, QNetworkReply::UnknownNetworkError);
        QNetworkReply::NetworkError firstEnded = QNetworkReply::UnknownNetworkError;
        int ended = 0;
        for (int i = 0; i < count; ++i) {
            auto *job = new PUTFileJob(f.account, QStringLiteral("up/f%1.txt").arg(i), bufferOf(pattern(100 + i)), {}, 0);
            connect(job, &PUTFileJob::finishedSignal, job, [&, job, i] {
                errors[i] = job->reply()->error();
                // Only the first end rebuilds the manager. The counter is raised before the
                // rebuild, so if other jobs end from within that call, their slots already see it
                // above 0 and do not rebuild a second time. The job's error is stored before as
                // well, for the same reason.
                if (ended++ == 0) {
                    firstEnded = errors[i];
                    f.account->resetNetworkAccessManager();
                }
            });
            jobs.append(job);
        }
        // All jobs are connected before the first one starts. The loop does not return to the
        // event loop between two starts, so the 24 requests are under way together when the first
        // end is handled.
        for (PUTFileJob *job : std::as_const(jobs)) {
            job->start();
            QVERIFY(qobject_cast<LaneReply *>(job->reply()));
        }
        // The real check of this test: each job gets its end. One that was forgotten when the
        // lanes went would keep the count below 24 until the time runs out.
        QTRY_COMPARE_WITH_TIMEOUT(ended, count, 20000);
        for (int i = 0; i < count; ++i) {
            // Either the answer had come in time or the job was cut off with the error a rebuilt
            // manager gives. Which of the two a job gets depends on timing, so both are accepted.
            QVERIFY2(errors[i] == QNetworkReply::NoError || errors[i] == QNetworkReply::RemoteHostClosedError, qPrintable(QString::number(errors[i])));
        }
        // The reply whose end dropped the lanes had its answer whole.
        QCOMPARE(firstEnded, QNetworkReply::NoError);
    }

    // A whole sync run over loopback HTTP: the chunks of a large file, its
    // download by a second run elsewhere, and a small file beside them.
    void aSyncRunThroughTheLanes()
    {
        FRW::SyncOptions options;
        // The large file has 5000003 bytes. With chunks of this size it takes four: three of
        // 1500000 and a rest of 500003. The check below asks for at least three, so it does not
        // depend on the size staying the same through the run.
        options._initialChunkSize = 1500000;
        SyncTest::SyncFixture up(SyncTest::Transport::Http, options);
        const QByteArray big = pattern(5 * 1000 * 1000 + 3);
        up.localWrite(QStringLiteral("big.bin"), big);
        up.localWrite(QStringLiteral("small.txt"), "small");
        // A cookie of the account's session: on every chunk, whichever path carries it.
        up.account->networkAccessManager()->cookieJar()->setCookiesFromUrl({QNetworkCookie("session", "s1")}, up.account->url());
        const int ownBefore = LaneHttpRequest::startedCount();
        QVERIFY(up.sync());
        QVERIFY(up.account->transferLanes());
        QCOMPARE(up.serverData(QStringLiteral("big.bin")), big);
        QCOMPARE(up.serverData(QStringLiteral("small.txt")), QByteArray("small"));
        auto chunks = up.server.requests("PUT");
        // The small file is sent with PUT as well. Only the requests to the uploads path are
        // chunks.
        chunks.removeIf([](const DevServer::RecordedRequest &r) { return !r.path.contains(QLatin1String("/uploads/")); });
        QVERIFY(chunks.size() >= 3);
        // The count covers everything started on a lane's own connection in this run, so it may be
        // higher than the number of chunks. A lower number would mean that some chunk went through
        // Qt.
        QVERIFY(LaneHttpRequest::startedCount() - ownBefore >= int(chunks.size()));
        for (const auto &chunk : std::as_const(chunks)) {
            // The cookie was put into the jar of the account's manager, while a lane has a manager
            // of its own. It must be handed over with each request.
            QCOMPARE(chunk.header("Cookie"), QByteArray("session=s1"));
        }

        // The same server's files into another folder.
        SyncTest::SyncFixture down(SyncTest::Transport::Http);
        down.serverPut(QStringLiteral("big.bin"), big);
        down.serverPut(QStringLiteral("small.txt"), "small");
        QVERIFY(down.sync());
        QVERIFY(down.account->transferLanes());
        QFile file(down.local(QStringLiteral("big.bin")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll() == big);
        QFile small(down.local(QStringLiteral("small.txt")));
        QVERIFY(small.open(QIODevice::ReadOnly));
        QCOMPARE(small.readAll(), QByteArray("small"));
    }

    // Over TLS a lane trusts what the account trusts and answers no
    // certificate error itself: the request then goes through the account's
    // manager, whose handler asks, as it does without lanes.
    void tlsCertificates_data()
    {
        QTest::addColumn<QString>("trust");
        QTest::addColumn<bool>("lanes");
        QTest::addColumn<bool>("range"); // a file range: the lane's own connection
        // The same three kinds of trust on three paths. Only the third pass sends a file range
        // over the lane's own connection; the second uses bytes in memory and goes through Qt on
        // the lane.
        for (const int mode : {0, 1, 2}) {
            const bool lanes = mode > 0;
            const char *suffix = mode == 2 ? ", a chunk on the lane's own connection" : lanes ? ", lanes" : ", account's manager";
            QTest::newRow(QByteArray(QByteArray("approved before") + suffix).constData()) << QStringLiteral("approved") << lanes << (mode == 2);
            QTest::newRow(QByteArray(QByteArray("accepted when asked") + suffix).constData()) << QStringLiteral("accept") << lanes << (mode == 2);
            QTest::newRow(QByteArray(QByteArray("refused when asked") + suffix).constData()) << QStringLiteral("refuse") << lanes << (mode == 2);
        }
    }

    void tlsCertificates()
    {
        QFETCH(QString, trust);
        QFETCH(bool, lanes);
        QFETCH(bool, range);
        QTemporaryDir certDir;
        const auto certs = DevServer::TestCertificates::generate(certDir.path());
        QVERIFY2(certs.isValid(), qPrintable(certs.error));
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        // A TLS front for the fixture's server: what arrives here is recorded there, so the checks
        // below ask f.server. Port 0 lets the system choose a free one, which is why the account
        // gets its URL only after listen().
        DevServer::HttpServer https(&f.server);
        https.setTlsConfiguration(certs.serverConfiguration());
        QVERIFY(https.listen(QHostAddress::LocalHost, 0));
        f.account->setUrl(QUrl(QString::fromLatin1(https.baseUrl())));
        int asked = 0;
        if (trust == QLatin1String("approved")) {
            // The certificate authority is approved in advance and no counting handler is set. The
            // handler of the other rows counts how often the account was asked.
            f.account->setApprovedCerts({certs.caCertificate});
        } else {
            f.account->setSslErrorHandler(new CountingSslHandler(trust == QLatin1String("accept"), &asked));
        }

        const QByteArray body = pattern(3 * 1024 * 1024 + 1000);
        QIODevice *device = bufferOf(body);
        // The buffer is not used in these rows, so it is freed before the file device takes its
        // place.
        if (range) {
            delete device;
            auto *upload = new UploadDevice(makeFile(QStringLiteral("tls.bin"), body), 0, body.size(), nullptr);
            QVERIFY(upload->open(QIODevice::ReadOnly));
            device = upload;
        }
        const int ownBefore = LaneHttpRequest::startedCount();
        auto *job = new PUTFileJob(f.account, QStringLiteral("up/tls.bin"), device, {}, 0);
        QSignalSpy done(job, &PUTFileJob::finishedSignal);
        QNetworkReply::NetworkError error = QNetworkReply::NoError;
        bool onLane = false;
        connect(job, &PUTFileJob::finishedSignal, job, [&] {
            error = job->reply()->error();
            onLane = qobject_cast<LaneReply *>(job->reply()) != nullptr;
        });
        // The switch for the lanes is needed only while start() chooses the path and is set back
        // right after it. The one for the lane's own connection stays set until the job has ended,
        // so it holds at whatever moment the lane asks for it.
        TransferLanes::setEnabled(lanes);
        LaneHttpRequest::setEnabled(range);
        job->start();
        TransferLanes::setEnabled(true);
        QVERIFY(waitFor(done));
        LaneHttpRequest::setEnabled(true);
        // One question at most. In the lane rows the request fails on the lane first and is then
        // sent through the account's manager; only that second attempt may ask, so the user is not
        // asked twice.
        QCOMPARE(asked, trust == QLatin1String("approved") ? 0 : 1);
        QCOMPARE(error, trust == QLatin1String("refuse") ? QNetworkReply::SslHandshakeFailedError : QNetworkReply::NoError);
        // Only a certificate the account trusts keeps the request on its lane.
        QCOMPARE(onLane, lanes && trust == QLatin1String("approved"));
        // Also true for the rows that end on the account's manager: the lane's own connection was
        // started, met a certificate it does not trust and gave the request back.
        QCOMPARE(LaneHttpRequest::startedCount() > ownBefore, range);
        const auto puts = f.server.requests("PUT");
        // The failed attempt on the lane must not have delivered the request: one PUT when the
        // certificate is accepted or approved, none when it is refused. The body is then checked
        // whole, so the second attempt has to read it again from the start.
        QCOMPARE(puts.size(), trust == QLatin1String("refuse") ? 0 : 1);
        if (!puts.isEmpty()) {
            QVERIFY(puts.first().body == body);
        }
        if (onLane && range) {
            // The next request goes on the encrypted connection kept open.
            const Seen next = run(new SimpleNetworkJob(f.account), true, "PUT", QUrl(QString::fromLatin1(https.baseUrl()) + QStringLiteral("/remote.php/dav/files/alice/up/next.txt")),
                QNetworkRequest(), bufferOf("next"));
            QCOMPARE(next.error, QNetworkReply::NoError);
            QCOMPARE(f.server.requests("PUT").last().body, QByteArray("next"));
        }
    }

    // A chunk on a lane's own connection against a server that breaks off or
    // answers what no server should: the job ends as it does through Qt on
    // the lane, with an error, and never waits for ever.
    void ownConnectionAgainstABrokenServer_data()
    {
        QTest::addColumn<qint64>("readBefore"); // body bytes read before the answer; -1: all
        QTest::addColumn<QByteArray>("answer");
        QTest::addColumn<int>("error");
        QTest::addColumn<QByteArray>("body");
        // Whether the job sees what it sees through Qt. Qt takes answers that
        // are not HTTP as they come, and a close within the body or the answer
        // gives one of two errors (or, within the answer, none) by how the close
        // reaches it.
        QTest::addColumn<bool>("sameAsQt");
        // The server closes after 100000 of the 4000000 body bytes without a word.
        QTest::newRow("closes within the body") << qint64(100000) << QByteArray() << int(QNetworkReply::UnknownNetworkError) << QByteArray() << false;
        // 100 bytes are announced and 3 come. The job gets an error, but the bytes that did arrive
        // are still handed to it.
        QTest::newRow("closes within the answer") << qint64(-1) << QByteArray("HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\nabc")
                                                << int(QNetworkReply::RemoteHostClosedError) << QByteArray("abc") << false;
        QTest::newRow("bad status line") << qint64(-1) << QByteArray("HTTP/9.9 200 OK\r\n\r\n") << int(QNetworkReply::ProtocolFailure) << QByteArray() << false;
        // The header value alone is 1048576 bytes long. The lane's own connection gives up with a
        // protocol error instead of collecting a head without bound.
        QTest::newRow("huge header") << qint64(-1) << QByteArray("HTTP/1.1 201 Created\r\nX-Big: ") + QByteArray(1 << 20, 'x') + "\r\n\r\n"
                                     << int(QNetworkReply::ProtocolFailure) << QByteArray() << false;
        // A chunk has to start with its size in hexadecimal, which "zz" is not.
        QTest::newRow("bad chunked body") << qint64(-1) << QByteArray("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n")
                                          << int(QNetworkReply::ProtocolFailure) << QByteArray() << false;
        QTest::newRow("chunked body") << qint64(-1) << QByteArray("HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n")
                                      << int(QNetworkReply::NoError) << QByteArray("abc") << true;
        // The length is passed explicitly because the data contains zero bytes, at which a
        // construction from a plain C string would stop. The lane's own connection asks for
        // compressed answers itself, so it also has to unpack them: the job sees the plain text,
        // as it does through Qt.
        QTest::newRow("gzip body") << qint64(-1)
                                   << QByteArray("HTTP/1.1 201 Created\r\nContent-Encoding: gzip\r\nContent-Length: 37\r\n\r\n")
                + QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\x4b\xce\xcf\x2d\x28\x4a\x2d\x2e\x4e\x4d\x51\x48\xcc\x2b\x2e\x4f\x2d\x02\x00\x2e\xf3\x74\xfc\x11\x00\x00\x00", 37)
                                   << int(QNetworkReply::NoError) << QByteArray("compressed answer") << true;
        // Neither a length nor chunks: such a body ends with the connection, so here the close is
        // the regular end and no error.
        QTest::newRow("body until the close") << qint64(-1) << QByteArray("HTTP/1.1 201 Created\r\n\r\nuntil the end") << int(QNetworkReply::NoError)
                                              << QByteArray("until the end") << true;
    }

    void ownConnectionAgainstABrokenServer()
    {
        QFETCH(qint64, readBefore);
        QFETCH(QByteArray, answer);
        QFETCH(int, error);
        QFETCH(QByteArray, body);
        QFETCH(bool, sameAsQt);
        RawServer raw(readBefore, answer);
        QVERIFY(raw.listen(QHostAddress::LocalHost, 0));
        const QUrl url(QStringLiteral("http://127.0.0.1:%1/chunk").arg(raw.serverPort()));
        const QString file = makeFile(QStringLiteral("broken.bin"), pattern(4000000));
        const auto restore = qScopeGuard([] { LaneHttpRequest::setEnabled(true); });
        QList<Seen> seen;
        // First through Qt on the lane, then on the lane's own connection, so seen[0] is the
        // reference where a row asks for the same result. Both passes get an upload device of
        // their own, as each one is read by its request.
        for (const bool own : {false, true}) {
            Fixture f;
            LaneHttpRequest::setEnabled(own);
            auto *upload = new UploadDevice(file, 0, 4000000, nullptr);
            QVERIFY(upload->open(QIODevice::ReadOnly));
            const int ownBefore = LaneHttpRequest::startedCount();
            seen.append(run(new SimpleNetworkJob(f.account), true, "PUT", url, QNetworkRequest(), upload));
            QVERIFY(seen.last().finished);
            QVERIFY(seen.last().onLane);
            QCOMPARE(LaneHttpRequest::startedCount() > ownBefore, own);
        }
        // The table describes the lane's own connection only. What Qt makes of the same answer
        // counts only in the rows marked sameAsQt.
        QCOMPARE(int(seen[1].error), error);
        QCOMPARE(seen[1].body, body);
        if (sameAsQt) {
            QCOMPARE(seen[1].error, seen[0].error);
            QCOMPARE(seen[1].errorString, seen[0].errorString);
            QCOMPARE(seen[1].status, seen[0].status);
            QCOMPARE(seen[1].body, seen[0].body);
        }
    }

    // Requests one after another on a lane's own connection: kept open for
    // the next request while both sides allow it, replaced when the server
    // closed it before answering, and an answer cut short is an error.
    void ownConnectionKeptOpen_data()
    {
        QTest::addColumn<QByteArray>("verb");
        QTest::addColumn<QByteArrayList>("answers");
        QTest::addColumn<QList<int>>("closeAfter"); // the server closes after these answers
        QTest::addColumn<int>("connections");
        QTest::addColumn<QList<int>>("errors"); // of the three jobs
        QTest::addColumn<QByteArrayList>("bodies");
        const QByteArray ok = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
        const QByteArray created = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
        // Two chunks, "ok" and "!!!", the second with an extension after its size, then the
        // closing chunk and a trailer. The job must see only "ok!!!". The trailer has to be read
        // to its end too, or its bytes would be taken for the start of the next answer on the same
        // connection.
        const QByteArray chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n3;x=1\r\n!!!\r\n0\r\nX-Trailer: 1\r\n\r\n";
        const QByteArray noContent = "HTTP/1.1 204 No Content\r\n\r\n";
        // A 304 has no body even when it names a length. A client that waited for these 10 bytes
        // would take them from the next answer or wait until its timeout.
        const QByteArray notModified = "HTTP/1.1 304 Not Modified\r\nContent-Length: 10\r\n\r\n";
        const QByteArray closing = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 2\r\n\r\nok";
        const QByteArray http10 = "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok";
        const QByteArray headOnly = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n";
        const QByteArray shortBody = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc";
        // The chunk announces 5 bytes and 2 come before the server closes.
        const QByteArray shortChunks = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab";
        const int closed = QNetworkReply::RemoteHostClosedError;
        const QByteArrayList three = {"ok", "ok", "ok"};
        // A row with one answer gets it for all three requests, because the server repeats its
        // last one.
        QTest::newRow("GETs share a connection") << QByteArray("GET") << QByteArrayList{ok} << QList<int>{} << 1 << QList<int>{0, 0, 0} << three;
        QTest::newRow("PUTs share a connection") << QByteArray("PUT") << QByteArrayList{created} << QList<int>{} << 1 << QList<int>{0, 0, 0}
                                                 << QByteArrayList{"", "", ""};
        QTest::newRow("chunked answers") << QByteArray("GET") << QByteArrayList{chunked} << QList<int>{} << 1 << QList<int>{0, 0, 0}
                                         << QByteArrayList{"ok!!!", "ok!!!", "ok!!!"};
        QTest::newRow("204 and 304 carry no body") << QByteArray("GET") << QByteArrayList{noContent, notModified, ok} << QList<int>{} << 1
                                                   << QList<int>{0, 0, 0} << QByteArrayList{"", "", "ok"};
        // The answer is complete, so there is no error, but it says that the connection ends. Each
        // of the three requests needs a new one.
        QTest::newRow("Connection: close ends it") << QByteArray("GET") << QByteArrayList{closing} << QList<int>{} << 3 << QList<int>{0, 0, 0} << three;
        QTest::newRow("an HTTP/1.0 answer ends it") << QByteArray("GET") << QByteArrayList{http10} << QList<int>{} << 3 << QList<int>{0, 0, 0} << three;
        // The server closes after the first answer only: the first request uses one connection,
        // the second and third share another, which makes two.
        QTest::newRow("closed by the server while idle") << QByteArray("GET") << QByteArrayList{ok} << QList<int>{0} << 2 << QList<int>{0, 0, 0}
                                                         << three;
        // The second request reaches the kept connection, which closes unanswered: sent again.
        QTest::newRow("closed before answering: sent again") << QByteArray("GET") << QByteArrayList{ok, QByteArray(), ok} << QList<int>{} << 2
                                                             << QList<int>{0, 0, 0} << three;
        QTest::newRow("PUT closed before answering: sent again") << QByteArray("PUT") << QByteArrayList{created, QByteArray(), created}
                                                                 << QList<int>{} << 2 << QList<int>{0, 0, 0} << QByteArrayList{"", "", ""};
        // Part of an answer came: never sent again, an error.
        QTest::newRow("closed after the head on a kept connection") << QByteArray("GET") << QByteArrayList{ok, headOnly, ok} << QList<int>{1} << 2
                                                                    << QList<int>{0, closed, 0} << QByteArrayList{"ok", "", "ok"};
        QTest::newRow("cut within a sized body") << QByteArray("GET") << QByteArrayList{shortBody, ok} << QList<int>{0} << 2 << QList<int>{closed, 0, 0}
                                                 << QByteArrayList{"abc", "ok", "ok"};
        QTest::newRow("cut within a chunked body") << QByteArray("GET") << QByteArrayList{shortChunks, ok} << QList<int>{0} << 2
                                                   << QList<int>{closed, 0, 0} << QByteArrayList{"ab", "ok", "ok"};
    }

    void ownConnectionKeptOpen()
    {
        QFETCH(QByteArray, verb);
        QFETCH(QByteArrayList, answers);
        QFETCH(QList<int>, closeAfter);
        QFETCH(int, connections);
        QFETCH(QList<int>, errors);
        QFETCH(QByteArrayList, bodies);
        ScriptedServer server(answers, closeAfter);
        QVERIFY(server.listen(QHostAddress::LocalHost, 0));
        Fixture f;
        const int ownBefore = LaneHttpRequest::startedCount();
        for (int i = 0; i < 3; ++i) {
            // The number in the path tells the three requests apart in what the server records.
            // PUT bodies carry the same number.
            const QUrl url(QStringLiteral("http://127.0.0.1:%1/f%2").arg(server.serverPort()).arg(i));
            QIODevice *body = verb == "PUT" ? bufferOf("body " + QByteArray::number(i)) : nullptr;
            const Seen s = run(new SimpleNetworkJob(f.account), true, verb, url, QNetworkRequest(), body);
            QVERIFY(s.finished);
            QVERIFY(s.onLane);
            QCOMPARE(int(s.error), errors[i]);
            QCOMPARE(s.body, bodies[i]);
            // The lane counts the request as ended just after its reply says so; until then
            // the next request would open a second lane, with a connection of its own.
            QTRY_COMPARE(f.account->transferLanes()->running(), 0);
        }
        // One start for each job: a request sent again on a new connection does not count as
        // another.
        QCOMPARE(LaneHttpRequest::startedCount() - ownBefore, 3);
        QCOMPARE(server.connections, connections);
        // Each request reached the server whole; one sent again reached it twice.
        QStringList paths;
        for (const auto &r : std::as_const(server.received)) {
            paths << QString::fromLatin1(r.head.left(r.head.indexOf("\r\n")));
            if (verb == "PUT") {
                // The character after "/f" is the request's number, so request 1 must have the
                // body "body 1". This holds for a request sent again as well: its body has to go
                // out whole a second time.
                QCOMPARE(r.body, "body " + r.head.mid(r.head.indexOf("/f") + 2, 1));
            }
        }
        QStringList expected;
        for (int i = 0; i < 3; ++i) {
            expected << QStringLiteral("%1 /f%2 HTTP/1.1").arg(QString::fromLatin1(verb)).arg(i);
            // An empty second answer is the case where the server drops the connection in silence,
            // and the second request must then be there twice: f0, f1, f1, f2. In the other rows
            // each path is expected once, also where the answer broke off, since such a request
            // must not be repeated.
            if (i == 1 && answers.size() > 1 && answers[1].isEmpty()) {
                expected << expected.last();
            }
        }
        QCOMPARE(paths, expected);
    }

    // A download whose answer breaks off is an error: the sync keeps no file
    // of it, and the next file comes whole.
    void downloadCutShortKeepsNoFile()
    {
        SyncTest::SyncFixture f(SyncTest::Transport::Http);
        const QByteArray data = pattern(20000);
        f.serverPut(QStringLiteral("cut.bin"), data);
        f.serverPut(QStringLiteral("whole.bin"), data);
        DevServer::Fault cut;
        cut.method = "GET";
        cut.path = QStringLiteral("/remote.php/dav/files/%1/cut.bin").arg(SyncTest::user);
        // The connection is dropped after 5000 of the file's 20000 bytes. The other file is not
        // touched by this fault, because the path names only the first.
        cut.dropAfterBytes = 5000;
        f.server.addFault(cut);
        const int ownBefore = LaneHttpRequest::startedCount();
        // The run as a whole reports failure because of the one file. The checks below show that
        // nothing of the cut file is left under its name and that the failure did not stop the
        // other.
        QVERIFY(!f.sync());
        QVERIFY(LaneHttpRequest::startedCount() > ownBefore);
        QVERIFY(!f.localExists(QStringLiteral("cut.bin")));
        QFile whole(f.local(QStringLiteral("whole.bin")));
        QVERIFY(whole.open(QIODevice::ReadOnly));
        QVERIFY(whole.readAll() == data);
    }

    // A chunk aborted while its body is on the way ends at once, and the
    // lane carries the next one.
    void ownConnectionAbortedMidBody()
    {
        // A server that goes on reading and does not answer: the body keeps moving, and no answer
        // can end the request before the abort does.
        RawServer raw(RawServer::neverAnswer, QByteArray());
        QVERIFY(raw.listen(QHostAddress::LocalHost, 0));
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        const QString file = makeFile(QStringLiteral("aborted.bin"), pattern(8000000));
        auto *upload = new UploadDevice(file, 0, 8000000, nullptr);
        QVERIFY(upload->open(QIODevice::ReadOnly));
        auto *job = new SimpleNetworkJob(f.account);
        job->setTransferLanesAllowed(true);
        QSignalSpy done(job, &SimpleNetworkJob::finishedSignal);
        // Started here and not through run(), which would wait for the end of a request that has
        // to be aborted first.
        job->startRequest("PUT", QUrl(QStringLiteral("http://127.0.0.1:%1/held").arg(raw.serverPort())), QNetworkRequest(), upload);
        QVERIFY(qobject_cast<LaneReply *>(job->reply()));
        // Set by the first progress above 0, so the abort comes when part of the body has left and
        // the lane's thread is in the middle of sending.
        bool sending = false;
        connect(job->reply(), &QNetworkReply::uploadProgress, job, [&sending](qint64 sent, qint64) { sending = sending || sent > 0; });
        QTRY_VERIFY(sending);
        job->reply()->abort();
        // The job ends within the abort() call itself. The lane may take a moment longer, which is
        // why its count of running requests is waited for below.
        QCOMPARE(done.size(), 1);
        QCOMPARE(job->reply()->error(), QNetworkReply::OperationCanceledError);
        QTRY_COMPARE(f.account->transferLanes()->running(), 0);

        // A device of its own on the same file. The size stored by the server shows that the lane
        // starts this body at its first byte and carries nothing over from the aborted one.
        auto *next = new UploadDevice(file, 0, 1000000, nullptr);
        QVERIFY(next->open(QIODevice::ReadOnly));
        const Seen s = run(new SimpleNetworkJob(f.account), true, "PUT", f.url(QStringLiteral("/remote.php/dav/files/alice/up/next.bin")), QNetworkRequest(), next);
        QCOMPARE(s.status, 201);
        QCOMPARE(f.model.node(QStringLiteral("alice"), QStringLiteral("up/next.bin"))->size, qint64(1000000));
    }

    // Refused credentials reach the account as through its own manager.
    void refusedCredentials_data()
    {
        QTest::addColumn<bool>("lanes");
        QTest::addColumn<bool>("range");
        QTest::newRow("account's manager") << false << false;
        QTest::newRow("lane") << true << false;
        QTest::newRow("a chunk on the lane's own connection") << true << true;
    }

    void refusedCredentials()
    {
        QFETCH(bool, lanes);
        QFETCH(bool, range);
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        f.account->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("alice"), QStringLiteral("wrong")));
        QSignalSpy invalid(f.account.data(), &Account::invalidCredentials);
        QIODevice *device = bufferOf("body");
        if (range) {
            delete device;
            auto *upload = new UploadDevice(makeFile(QStringLiteral("refused.bin"), pattern(3000000)), 0, 3000000, nullptr);
            QVERIFY(upload->open(QIODevice::ReadOnly));
            device = upload;
        }
        const int ownBefore = LaneHttpRequest::startedCount();
        // Only the last row may use the lane's own connection; for the other two it is off, so the
        // plain lane row goes through Qt.
        LaneHttpRequest::setEnabled(range);
        const auto restore = qScopeGuard([] { LaneHttpRequest::setEnabled(true); });
        const Seen s = run(new SimpleNetworkJob(f.account), lanes, "PUT", f.url(QStringLiteral("/remote.php/dav/files/alice/up/x.txt")),
            QNetworkRequest(), device);
        QCOMPARE(LaneHttpRequest::startedCount() > ownBefore, range);
        QCOMPARE(s.onLane, lanes);
        QCOMPARE(s.status, 401);
        QCOMPARE(s.error, QNetworkReply::AuthenticationRequiredError);
        // Exactly once on each path. A refusal that stayed inside the lane would leave the account
        // believing its credentials are good, and a second report would have it deal with the same
        // refusal twice.
        QCOMPARE(invalid.size(), 1);
    }

    // What a lane cannot do the same way stays with the account's manager.
    void keepsTheAccountsManager()
    {
        Fixture f;
        f.model.mkdir(QStringLiteral("alice"), QStringLiteral("up"));
        QNetworkAccessManager *nam = f.account->networkAccessManager();
        QNetworkRequest plain(f.url(QStringLiteral("/remote.php/dav/files/alice/up/a.txt")));
        std::unique_ptr<QBuffer> buffer(bufferOf("x"));
        // The base case: this request with this body may go on a lane. Each refusal below changes
        // one thing against it, so the refusal can only come from that change.
        QVERIFY(TransferLanes::mayCarry(nam, plain, buffer.get()));

        QNetworkRequest other(QUrl(QStringLiteral("ftp://localhost:1/a.txt")));
        QVERIFY(!TransferLanes::mayCarry(nam, other, buffer.get()));
        QNetworkRequest following = plain;
        // With this policy the access manager follows redirects itself instead of leaving them to
        // the job, and a lane does not carry such a request.
        following.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::NoLessSafeRedirectPolicy);
        QVERIFY(!TransferLanes::mayCarry(nam, following, buffer.get()));

        // A body the lane cannot read itself.
        QFile sequential(QStringLiteral("/dev/zero"));
        QVERIFY(sequential.open(QIODevice::ReadOnly));
        QVERIFY(!TransferLanes::mayCarry(nam, plain, &sequential));

        // A bandwidth limit meters the device.
        const QString file = makeFile(QStringLiteral("limited.bin"), pattern(1000));
        BandwidthManager limits([] { return qint64(10000); }, [] { return qint64(0); });
        UploadDevice limited(file, 0, 1000, &limits);
        QVERIFY(limited.open(QIODevice::ReadOnly));
        // Retried for a while, because the limit need not be in force at the moment the manager is
        // created.
        QTRY_VERIFY(!TransferLanes::mayCarry(nam, plain, &limited));
        // The same file and range without a bandwidth manager may go on a lane, which leaves the
        // limit as the only reason for the refusal above.
        UploadDevice free(file, 0, 1000, nullptr);
        QVERIFY(free.open(QIODevice::ReadOnly));
        QVERIFY(TransferLanes::mayCarry(nam, plain, &free));

        // A proxy may ask for its login through the account's manager.
        nam->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 3128));
        QVERIFY(!TransferLanes::mayCarry(nam, plain, buffer.get()));
        // With the proxy taken away the same request is allowed again: the answer follows the
        // manager's current proxy and is not remembered.
        nam->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
        QVERIFY(TransferLanes::mayCarry(nam, plain, buffer.get()));

        // And the job sends it through the account's manager then.
        nam->setProxy(QNetworkProxy(QNetworkProxy::HttpProxy, QStringLiteral("127.0.0.1"), 1));
        // Lanes are allowed for this job, yet its reply is not a lane's, so the job itself asks
        // mayCarry() or an equal rule. The proxy address leads nowhere, so the request has to
        // fail, which also shows that the proxy was used and not passed by.
        const Seen s = run(new SimpleNetworkJob(f.account), true, "PUT", plain.url(), QNetworkRequest(), bufferOf("x"));
        QVERIFY(!s.onLane);
        QVERIFY(s.error != QNetworkReply::NoError);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestTransferLanes)
#include "test_transfer_lanes.moc"
