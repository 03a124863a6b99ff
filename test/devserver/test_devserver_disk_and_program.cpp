// The tree kept on disk survives a restart with its ids, ETags, checksums and
// times; and the program's command line.

#include "devserverfixture.h"
#include "devserver/accessmanager.h"
#include "devserver/httpserver.h"

#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QProcess>
#include <QtNetwork/QHostAddress>
#include <QtNetwork/QTcpSocket>
#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

using namespace DevServerTest;

namespace {
// A server over loopback HTTP, in memory or with a data folder.
struct LoopbackServer
{
    // Declared first because the model's initializer reads its path. Members are destroyed in
    // reverse order, so the client, the HTTP server and the model are gone before the folder is
    // deleted.
    QTemporaryDir dir;
    DevServer::ServerModel model;
    DevServer::Server server{&model};
    DevServer::HttpServer http{&server};
    QNetworkAccessManager nam;

    // An empty path keeps the model in memory. Otherwise the tree lives in a "data" folder below
    // the temporary one. A constructor can't use QVERIFY, so whether listening succeeded is left
    // for each test to check through isListening().
    explicit LoopbackServer(bool onDisk)
        : model(onDisk ? dir.path() + QStringLiteral("/data") : QString())
    {
        model.addUser(QStringLiteral("alice"), QStringLiteral("pw"));
        server.setRecording(false);
        http.listen(QHostAddress::LocalHost);
    }
    QUrl url(const QString &name) const
    {
        return QUrl(QString::fromLatin1(http.baseUrl()) + QStringLiteral("/remote.php/dav/files/alice/") + name);
    }
    // A null checksum sets no header at all, since QNetworkRequest drops a raw header whose value
    // is null. That is how a test uploads without a checksum.
    Answer put(const QString &name, const QByteArray &body, const QByteArray &checksum)
    {
        return send(nam, "PUT", url(name), {{"Authorization", basic("alice", "pw")}, {"FR-Checksum", checksum}}, body);
    }
    // Names of the files now in the spool folder, dot files included. The empty path has to be
    // caught first: QDir("") means the current directory, whose files would then be listed. With
    // no spool folder the list is simply empty.
    QStringList spooled() const
    {
        return model.spoolFolder().isEmpty() ? QStringList() : QDir(model.spoolFolder()).entryList(QDir::Files | QDir::Hidden);
    }
};

// Bytes that show where they came from. i * 7 alone repeats after 256 bytes, so a block stored at
// the wrong page would look right; i / 4096 shifts the pattern by one for each page. Byte 0 is 0,
// byte 1 is 7, and byte 4096 is 1, since 28672 is a multiple of 256 and the page number adds 1.
QByteArray patterned(qint64 size)
{
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i) {
        data[i] = char((i * 7 + i / 4096) & 0xff);
    }
    return data;
}
}

// Drives the server from three sides: the model alone, HTTP over loopback with the server inside
// the test, and the built program as a process of its own. The first two can look into the model
// after a request; the last sees only exit code, output, answers and the data folder.
class TestDevserverDiskAndProgram : public QObject
{
    Q_OBJECT

private slots:
    // The restart is played by two models on one folder. The first goes out of scope before the
    // second is built, so whatever the second knows of the tree can only come from the disk.
    void treeSurvivesRestart()
    {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const QString u = QStringLiteral("alice");
        qint64 fileId = 0;
        QByteArray etag;
        QByteArray rootEtag;
        QString appPassword;
        {
            DevServer::ServerModel model(dir.path());
            model.addUser(u, QStringLiteral("pw"));
            appPassword = model.createAppPassword(u);
            QVERIFY(model.mkdir(u, QStringLiteral("docs")).ok());
            // The checksum is the real MD5 of "content", and the time is far from now, so a value
            // recomputed or replaced by the current time after the restart would be noticed.
            QVERIFY(model.putFile(u, QStringLiteral("docs/a b.txt"), "content", 1600000000, "MD5:9a0364b9e99bb480dd25e1f0284c8555").ok());
            // Created, moved and then removed, so that the second model would show an entry
            // brought back under its later name.
            QVERIFY(model.putFile(u, QStringLiteral("gone.txt"), "x", 0).ok());
            QVERIFY(model.move(u, QStringLiteral("gone.txt"), QStringLiteral("docs/moved.txt"), false).ok());
            QVERIFY(model.remove(u, QStringLiteral("docs/moved.txt")).ok());
            // Values are copied out here because the nodes belong to the model, which ends with
            // this block.
            fileId = model.node(u, QStringLiteral("docs/a b.txt"))->fileId;
            etag = model.node(u, QStringLiteral("docs/a b.txt"))->etag;
            rootEtag = model.node(u, QString())->etag;
        }
        DevServer::ServerModel again(dir.path());
        // The user is added again by hand, as at the first start. The app password is not created
        // again, so the later credential check depends on what was stored.
        again.addUser(u, QStringLiteral("pw"));
        const DevServer::Node *n = again.node(u, QStringLiteral("docs/a b.txt"));
        QVERIFY(n);
        QCOMPARE(n->fileId, fileId);
        QCOMPARE(n->etag, etag);
        QCOMPARE(n->checksum, QByteArray("MD5:9a0364b9e99bb480dd25e1f0284c8555"));
        QCOMPARE(n->mtime, 1600000000);
        QCOMPARE(again.readFile(u, n), QByteArray("content"));
        QCOMPARE(again.node(u, QString())->etag, rootEtag);
        // Only the 7 bytes of "content" count; the folder and the removed one-byte file add
        // nothing.
        QCOMPARE(again.usedBytes(u), 7);
        QVERIFY(!again.node(u, QStringLiteral("docs/moved.txt")));
        // App passwords survive too, stored as hashes only.
        QVERIFY(again.checkCredentials(u, appPassword));
        QFile stored(dir.path() + QStringLiteral("/alice/app-passwords"));
        QVERIFY(stored.open(QIODevice::ReadOnly));
        QVERIFY(!stored.readAll().contains(appPassword.toLatin1()));
        // Masks the two read bits and compares with no flags, so the check fails if either group
        // or others may read the file.
        QCOMPARE(stored.permissions() & (QFileDevice::ReadGroup | QFileDevice::ReadOther), QFileDevice::Permissions());
        // New items never reuse an id of the stored ones.
        QVERIFY(again.putFile(u, QStringLiteral("new"), "n", 0).ok());
        QVERIFY(again.node(u, QStringLiteral("new"))->fileId > fileId);
    }

    // Large bodies are read straight to their place (a buffer of their size,
    // or a spool file renamed into the data folder): what arrives is stored
    // byte for byte, a wrong checksum stores nothing, and a connection cut in
    // the middle of a body leaves no spool file behind.
    void largeUploadsOverHttp_data()
    {
        QTest::addColumn<bool>("onDisk");
        QTest::addColumn<qint64>("size");
        // 3 MiB and 17 bytes, 3145745 in all: the odd tail ends within a page, so a body cut at a
        // block boundary would be missed neither by size nor by content.
        QTest::newRow("memory, read into its buffer") << false << qint64(3 * 1024 * 1024 + 17);
        QTest::newRow("disk, read into its buffer") << true << qint64(200 * 1024);
        QTest::newRow("disk, spooled") << true << qint64(3 * 1024 * 1024 + 17);
    }

    void largeUploadsOverHttp()
    {
        QFETCH(bool, onDisk);
        QFETCH(qint64, size);
        LoopbackServer t(onDisk);
        QVERIFY(t.http.isListening());
        const QByteArray data = patterned(size);
        const QByteArray sha1 = "SHA1:" + QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex();

        QCOMPARE(t.put(QStringLiteral("big.bin"), data, sha1).status, 201);
        const DevServer::Node *n = t.model.node(QStringLiteral("alice"), QStringLiteral("big.bin"));
        QVERIFY(n);
        QCOMPARE(n->size, size);
        QCOMPARE(n->checksum, sha1);
        QVERIFY(t.model.readFile(QStringLiteral("alice"), n) == data);
        QVERIFY(send(t.nam, "GET", t.url(QStringLiteral("big.bin")), {{"Authorization", basic("alice", "pw")}}).body == data);

        // Without a checksum header the server computes its own.
        QCOMPARE(t.put(QStringLiteral("unchecked.bin"), data, QByteArray()).status, 201);
        // The computed checksum is SHA1, in the same "SHA1:" plus lower-case hex form that a
        // client sends.
        QCOMPARE(t.model.node(QStringLiteral("alice"), QStringLiteral("unchecked.bin"))->checksum, sha1);

        QCOMPARE(t.put(QStringLiteral("wrong.bin"), data, "SHA1:0000000000000000000000000000000000000000").status, 400);
        QVERIFY(!t.model.node(QStringLiteral("alice"), QStringLiteral("wrong.bin")));
        // Other checksum types are checked against the body too, whatever was hashed on the way.
        QCOMPARE(t.put(QStringLiteral("wrong.bin"), data, "ADLER32:00000001").status, 400);
        QVERIFY(!t.model.node(QStringLiteral("alice"), QStringLiteral("wrong.bin")));
        const QByteArray md5 = "MD5:" + QCryptographicHash::hash(data, QCryptographicHash::Md5).toHex();
        QCOMPARE(t.put(QStringLiteral("md5.bin"), data, md5).status, 201);
        // The type the client sent is kept: an accepted MD5 is not replaced by the server's own
        // SHA1.
        QCOMPARE(t.model.node(QStringLiteral("alice"), QStringLiteral("md5.bin"))->checksum, md5);
        // The node lookups above ask the model; this asks the disk, where a refused body must not
        // have reached its final name either.
        QVERIFY(!QFile::exists(t.dir.path() + QStringLiteral("/data/alice/files/wrong.bin")));
        // Compared at once, without retrying: each upload so far has been answered, so its spool
        // file must already be renamed or deleted.
        QCOMPARE(t.spooled(), QStringList());

        // Half a body, then the connection breaks.
        {
            QTcpSocket socket;
            socket.connectToHost(QHostAddress::LocalHost, t.http.serverPort());
            QVERIFY(socket.waitForConnected());
            // Written by hand on a socket, because the header has to promise the full size while
            // only half follows: of 204800 bytes, 102400 are sent.
            socket.write("PUT /remote.php/dav/files/alice/cut.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("alice", "pw")
                + "\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n" + data.left(size / 2));
            // abort() throws away what the socket has not yet written, so the half body must first
            // have left its buffer.
            QTRY_COMPARE(socket.bytesToWrite(), qint64(0));
            socket.abort();
        }
        // Retried, because the server learns of the broken connection only some time after abort()
        // returns.
        QTRY_COMPARE(t.spooled(), QStringList());
        QVERIFY(!t.model.node(QStringLiteral("alice"), QStringLiteral("cut.bin")));

        // A request right behind a large body on the same connection is answered too.
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, t.http.serverPort());
        QVERIFY(socket.waitForConnected());
        QByteArray all;
        connect(&socket, &QIODevice::readyRead, this, [&] { all += socket.readAll(); });
        // Both requests go out in one write, so the start of the GET may arrive together with the
        // end of the body. The server must take exactly Content-Length bytes as the body and keep
        // the rest as the next request.
        socket.write("PUT /remote.php/dav/files/alice/next.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("alice", "pw")
            + "\r\nContent-Length: " + QByteArray::number(size) + "\r\n\r\n" + data
            + "GET /remote.php/dav/files/alice/next.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("alice", "pw")
            + "\r\nConnection: close\r\n\r\n");
        // "Connection: close" on the second request makes the server hang up after its answer, so
        // an unconnected socket means that everything has arrived.
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 20000);
        QVERIFY(all.startsWith("HTTP/1.1 201 Created\r\n"));
        QVERIFY(all.contains("HTTP/1.1 200 OK\r\n"));
        // Matching the blank line together with the data proves that the last body starts and ends
        // where it should, with nothing behind it.
        QVERIFY(all.endsWith(QByteArray("\r\n\r\n" + data)));
    }

    // Large downloads are sent from where the file is (its bytes in memory,
    // or its file in the data folder mapped) without a copy: whole, in
    // ranges and through the in-process transport they are the stored bytes,
    // and a file replaced while its download is still being sent leaves that
    // download whole with the bytes it started with.
    void largeDownloadsOverHttp_data()
    {
        QTest::addColumn<bool>("onDisk");
        QTest::newRow("memory") << false;
        QTest::newRow("disk") << true;
    }

    void largeDownloadsOverHttp()
    {
        QFETCH(bool, onDisk);
        LoopbackServer t(onDisk);
        QVERIFY(t.http.isListening());
        const qint64 size = 16 * 1024 * 1024 + 17;
        const QByteArray data = patterned(size);
        QVERIFY(t.model.putFile(QStringLiteral("alice"), QStringLiteral("big.bin"), data, 1700000000).ok());
        const QList<QPair<QByteArray, QByteArray>> auth{{"Authorization", basic("alice", "pw")}};

        const Answer whole = send(t.nam, "GET", t.url(QStringLiteral("big.bin")), auth);
        QCOMPARE(whole.status, 200);
        QCOMPARE(whole.header("Content-Length"), QByteArray::number(size));
        QVERIFY(whole.body == data);
        // head() tells Qt that no body follows, although the answer states the length of the whole
        // file. The caller owns the reply, hence the unique_ptr.
        QNetworkRequest headRequest(t.url(QStringLiteral("big.bin")));
        headRequest.setRawHeader("Authorization", basic("alice", "pw"));
        const std::unique_ptr<QNetworkReply> head(t.nam.head(headRequest));
        QTRY_VERIFY(head->isFinished());
        QCOMPARE(head->rawHeader("Content-Length"), QByteArray::number(size));
        QVERIFY(head->readAll().isEmpty());

        // One Range header and the offsets it stands for, counted from 0 with both ends included.
        struct Case
        {
            QByteArray range;
            qint64 first;
            qint64 last;
        };
        // With a size of 16777233, the suffix range starts at 13777233 and ends at 16777232. The
        // closed one covers exactly 3000000 bytes and starts and ends inside a page.
        const QList<Case> ranges{
            {"bytes=5000000-", 5000000, size - 1}, // resumed
            {"bytes=17-3000016", 17, 3000016}, // closed, across pages
            {"bytes=-3000000", size - 3000000, size - 1}, // suffix
            {"bytes=100-199", 100, 199}, // small: read, not sent from the file
        };
        // A second way to the same server and model, without a socket; each range must give the
        // same answer through both.
        DevServer::AccessManager inProcess(&t.server);
        for (const Case &c : ranges) {
            const QByteArray contentRange = "bytes " + QByteArray::number(c.first) + '-' + QByteArray::number(c.last) + '/' + QByteArray::number(size);
            for (QNetworkAccessManager *nam : {static_cast<QNetworkAccessManager *>(&t.nam), static_cast<QNetworkAccessManager *>(&inProcess)}) {
                QNetworkAccessManager &through = *nam;
                // A fresh copy for each request, so that Range headers don't pile up from one case
                // to the next.
                QList<QPair<QByteArray, QByteArray>> headers = auth;
                headers.append({"Range", c.range});
                const Answer a = send(through, "GET", t.url(QStringLiteral("big.bin")), headers);
                QCOMPARE(a.status, 206);
                QCOMPARE(a.header("Content-Range"), contentRange);
                // Both ends count, hence the + 1: 100 to 199 is 100 bytes.
                QVERIFY2(a.body == data.mid(c.first, c.last - c.first + 1), c.range.constData());
            }
        }

        // The download is answered but the client reads slowly: most of it
        // still waits in the server's socket when the file is replaced.
        QTcpSocket socket;
        // Once 64 KiB are waiting unread, the socket stops taking data from the system, which in
        // turn holds up the sender.
        socket.setReadBufferSize(64 * 1024);
        socket.connectToHost(QHostAddress::LocalHost, t.http.serverPort());
        QVERIFY(socket.waitForConnected());
        socket.write("GET /remote.php/dav/files/alice/big.bin HTTP/1.1\r\nHost: x\r\nAuthorization: " + basic("alice", "pw")
            + "\r\nConnection: close\r\n\r\n");
        // The first bytes prove that the server has begun this answer. Replacing the file before
        // that could let the download start with the new content.
        QTRY_VERIFY(socket.bytesAvailable() > 0);
        // Same size, only the first four bytes differ, so the length could not tell the versions
        // apart; the comparison of the body does.
        const QByteArray replacement = patterned(size).replace(0, 4, "new!");
        // 204 for overwriting an existing file, where a new one gets 201.
        QCOMPARE(t.put(QStringLiteral("big.bin"), replacement, QByteArray()).status, 204);
        QByteArray all;
        connect(&socket, &QIODevice::readyRead, this, [&] { all += socket.readAll(); });
        // readyRead is not repeated for bytes that arrived before the connect, so they are fetched
        // by hand. Emptying the full buffer also lets the socket read on.
        all += socket.readAll();
        QTRY_COMPARE_WITH_TIMEOUT(socket.state(), QAbstractSocket::UnconnectedState, 20000);
        all += socket.readAll();
        QVERIFY(all.startsWith("HTTP/1.1 200 OK\r\n"));
        // What remains after the headers and the 4 bytes of the blank line must be the full size.
        QCOMPARE(all.size() - all.indexOf("\r\n\r\n") - 4, size);
        QVERIFY(all.endsWith(QByteArray("\r\n\r\n" + data)));
        // The old bytes were owed only to the download already running; a new request gets the
        // replacement.
        QVERIFY(send(t.nam, "GET", t.url(QStringLiteral("big.bin")), auth).body == replacement);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<QString>("output");
        QTest::newRow("help") << QStringList{QStringLiteral("--help")} << 0 << QStringLiteral("--user <name:password>");
        QTest::newRow("no users") << QStringList{QStringLiteral("--port"), QStringLiteral("0")} << 2 << QStringLiteral("no users");
        // 70000 lies above 65535, the highest TCP port. The user is valid here, so the port is the
        // only thing to complain about.
        QTest::newRow("bad port") << QStringList{QStringLiteral("--port"), QStringLiteral("70000"), QStringLiteral("--user"), QStringLiteral("a:b")} << 2
                                  << QStringLiteral("invalid --port \"70000\"");
        QTest::newRow("bad user") << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("nopassword")} << 2
                                  << QStringLiteral("invalid user");
        QTest::newRow("half tls") << QStringList{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), QStringLiteral("a:b"),
            QStringLiteral("--tls-cert"), QStringLiteral("x.pem")} << 2 << QStringLiteral("--tls-cert and --tls-key go together");
    }

    // Each row must make the program end by itself: if it accepted the arguments and began to
    // serve, the wait for its end would run out and fail.
    void commandLine()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, exitCode);
        QFETCH(QString, output);
        QProcess p;
        // Usage text and errors may go to different channels; merged, one search covers both.
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(TestUtils::binaryDir() + QStringLiteral("/halvik-devserver"), arguments);
        QVERIFY(p.waitForFinished(20000));
        const QString text = QString::fromLocal8Bit(p.readAll());
        QCOMPARE(p.exitCode(), exitCode);
        QVERIFY2(text.contains(output), qPrintable(text));
        // A password given on the command line is never echoed.
        QVERIFY(!text.contains(QStringLiteral("a:b")));
    }

    // The program as a user starts it: find its address in the banner, store and fetch a file over
    // HTTP, then look for that file in the data folder.
    void programServesFromItsDataFolder()
    {
        QTemporaryDir dir;
        QProcess p;
        // Port 0 lets the system pick a free one, so the test can't collide with another server;
        // the real port is known only from the banner.
        p.start(TestUtils::binaryDir() + QStringLiteral("/halvik-devserver"),
            {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--data"), dir.path(), QStringLiteral("--user"), QStringLiteral("carol:pw")});
        QVERIFY(p.waitForReadyRead(20000));
        const QByteArray banner = p.readLine();
        const QByteArray base = banner.mid(banner.indexOf("http://")).split(' ').first();
        QVERIFY2(base.startsWith("http://127.0.0.1:"), banner.constData());
        QNetworkAccessManager nam;
        const QUrl file(QString::fromLatin1(base) + QStringLiteral("/remote.php/dav/files/carol/hello.txt"));
        QCOMPARE(send(nam, "PUT", file, {{"Authorization", basic("carol", "pw")}}, "hi").status, 201);
        QCOMPARE(send(nam, "GET", file, {{"Authorization", basic("carol", "pw")}}).body, QByteArray("hi"));
        // Files lie under their own names in <data>/<user>/files, not only inside some index.
        QVERIFY(QFile::exists(dir.path() + QStringLiteral("/carol/files/hello.txt")));
        // The program must end when asked, within 10 s and before the temporary folder is removed.
        // If a check above fails first, the QProcess destructor kills it.
        p.terminate();
        QVERIFY(p.waitForFinished(10000));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestDevserverDiskAndProgram)
#include "test_devserver_disk_and_program.moc"
