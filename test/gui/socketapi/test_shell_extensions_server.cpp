// The shell-extensions endpoint with a real local socket: one JSON request
// per connection, compact replies, thumbnails from the server's preview and
// the locked and shared states of files, refreshed by at most one listing of
// a directory at a time.

#include "socketclient.h"
#include "syncfolderfixture.h"

#include "common/shellextensionutils.h"
#include "devserver/shellroutes.h"
#include "gui/socketapi/localendpoint.h"
#include "gui/socketapi/shellextensionsserver.h"
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>

#include <unistd.h>

using namespace FRW;

namespace {
// Drives a ShellExtensionsServer through a local socket while its folder syncs against the
// development server. Where files matter, a test syncs them first, then changes their journal
// records or the server's model, and sends one JSON request per connection. It judges the reply
// and often also the requests that reached the development server, so an answer given from stored
// data is told from one that needed a listing. Time is a number held by the fixture and moved by
// hand. A refused request gets the version object alone, compared byte for byte.
constexpr auto refusal = R"({"version":"2.0"})";
// Milliseconds, as defaultShareStateMaxAgeMs is added to it. Being fixed and far above 0, it makes
// a record stamped 0 long out of date and one stamped with now fresh, whatever the real clock
// says.
constexpr qint64 start = 1'900'000'000'000;

// The order of the members matters. The runtime directory sets the environment before the server
// is built, and the shell routes take a pointer to the development server inside f. Destruction
// goes the other way, so the endpoint is gone before the folder and the directory it listens in.
struct ServerFixture
{
    SocketTest::RuntimeDir runtime;
    SyncFolderTest::FolderFixture f;
    DevServer::ShellRoutes shellRoutes{&f.server};
    ShellExtensionsServer server;
    qint64 now = start;

    // The clock reads now through this at each call, so a test moves the time by assigning to now.
    // The fixture has to stay where it was built: in a copy, the clock would still read the first
    // object.
    ServerFixture() { server.setClock([this] { return now; }); }

    QString path(const QString &relative) const { return f.folder->path() + relative; }

    // Opens a new connection for each request and runs the event loop until the server
    // disconnects. After a timeout the test is marked as failed and the bytes received so far are
    // returned.
    QByteArray ask(const QJsonObject &request)
    {
        SocketTest::JsonExchange exchange(server.serverPath());
        exchange.send(request);
        return exchange.waitForReply();
    }
    static QJsonObject states(const QString &file)
    {
        return {{"version", "2.0"}, {"customStateProviderRequest", QJsonObject{{"filePath", QDir::toNativeSeparators(file)}}}};
    }
    // Reads the stored record, changes it and writes it back, so the fields that change leaves
    // alone keep what the sync put there. A failed check ends this function, not the test that
    // called it.
    void setRecord(const QString &relative, const std::function<void(SyncJournalFileRecord &)> &change)
    {
        SyncJournalFileRecord r;
        QVERIFY(f.folder->journalDb()->getFileRecord(relative, &r) && r.isValid());
        change(r);
        QVERIFY(f.folder->journalDb()->setFileRecord(r));
    }
    // Counts since the last clearRequests(). A test clears the log after its sync, so that the
    // sync's own requests are not taken for the endpoint's.
    int propfinds() const { return int(f.requests("PROPFIND").size()); }
    // Why the endpoint does not listen; empty when it does. Checked first: a request to an
    // endpoint that is not there would only fail at its timeout.
    QString listenFailure() const
    {
        if (server.isListening()) {
            return {};
        }
        const QString path = ShellExtensionsServer::defaultServerPath();
        // The size is that of the encoded name, because the limit on a socket's path counts bytes
        // and not characters.
        return QStringLiteral("not listening at %1 (%2 bytes)").arg(path).arg(QFile::encodeName(path).size());
    }
};

// A macro and not a function, so that the return inside QVERIFY2 leaves the test itself. From a
// helper function the test would go on and run into its timeouts.
#define VERIFY_LISTENING(fx) QVERIFY2((fx).listenFailure().isEmpty(), qPrintable((fx).listenFailure()))

// A missing key or a reply that is not JSON falls through to an empty array. Empty therefore means
// either no states or a refusal; a test that has to tell them apart compares the reply's bytes.
QJsonArray statesOf(const QByteArray &reply)
{
    return QJsonDocument::fromJson(reply).object().value("customStateData").toObject().value("states").toArray();
}
}

class TestShellExtensionsServer : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this after each test, also after a failed one. The source is static and would
    // otherwise make the endpoint of the next test turn its clients away.
    void cleanup() { LocalEndpoint::setPeerUidSource(nullptr); }

    void protocolFunctions()
    {
        QCOMPARE(VfsShellExtensions::defaultServerName(), QStringLiteral("Halvik Zizir:VfsShellExtensionsServer"));
        // The version passed in, 1.0, is overwritten with 2.0, and the keys come out sorted: n,
        // thumbnailData, version. The byte comparisons of whole replies in the other tests rest on
        // that fixed order.
        QCOMPARE(VfsShellExtensions::Protocol::encodeMessage({{"version", "1.0"}, {"thumbnailData", QByteArray("QUJD")}, {"n", 3}}),
            QByteArray(R"({"n":3,"thumbnailData":"QUJD","version":"2.0"})"));
        // The version has to be the string "2.0"; the number 2.0 is as invalid as no version at
        // all.
        QVERIFY(!VfsShellExtensions::Protocol::validateProtocolVersion({{"version", 2.0}}));
        QVERIFY(!VfsShellExtensions::Protocol::validateProtocolVersion({}));
        QVERIFY(VfsShellExtensions::Protocol::validateProtocolVersion({{"version", "2.0"}}));
    }

    // The rows are templates, since the folder's path is known only once refusals() has built its
    // fixture. There %1 becomes the synced a.txt, %2 the same path in capitals and %3 a file
    // written after the sync.
    void refusals_data()
    {
        QTest::addColumn<QByteArray>("request");
        QTest::addColumn<bool>("inside");
        QTest::newRow("not json") << QByteArray("hello") << false;
        // Names a synced file in a well-formed request, so the version is the one thing left to
        // refuse.
        QTest::newRow("other version") << QByteArray(R"({"version":"1.0","customStateProviderRequest":{"filePath":"%1"}})") << true;
        QTest::newRow("version as number") << QByteArray(R"({"version":2.0,"customStateProviderRequest":{"filePath":"%1"}})") << true;
        QTest::newRow("no request") << QByteArray(R"({"version":"2.0","filePath":"%1"})") << true;
        QTest::newRow("empty path") << QByteArray(R"({"version":"2.0","customStateProviderRequest":{"filePath":""}})") << false;
        QTest::newRow("no size") << QByteArray(R"({"version":"2.0","thumbnailProviderRequest":{"filePath":"%1"}})") << true;
        // One side of 0 is enough for a refusal, although the height of 64 is usable. No preview
        // may be fetched for it.
        QTest::newRow("width 0")
            << QByteArray(R"({"version":"2.0","thumbnailProviderRequest":{"filePath":"%1","fileSize":{"width":0,"height":64}}})") << true;
        QTest::newRow("outside every folder")
            << QByteArray(R"({"version":"2.0","customStateProviderRequest":{"filePath":"/elsewhere/a.txt"}})") << false;
        QTest::newRow("other letter case") << QByteArray(R"({"version":"2.0","customStateProviderRequest":{"filePath":"%2"}})") << false;
        QTest::newRow("not in the journal") << QByteArray(R"({"version":"2.0","customStateProviderRequest":{"filePath":"%3"}})") << false;
    }
    void refusals()
    {
        QFETCH(QByteArray, request);
        ServerFixture fx;
        VERIFY_LISTENING(fx);
        fx.f.writeLocal(QStringLiteral("a.txt"), "a");
        QVERIFY(fx.f.sync());
        // Written after the sync, so the file is on the disk but has no journal record.
        fx.f.writeLocal(QStringLiteral("new.txt"), "n");
        fx.f.server.clearRequests();
        const QByteArray filled = QString::fromUtf8(request)
                                      .replace(QStringLiteral("%1"), fx.path(QStringLiteral("a.txt")))
                                      .replace(QStringLiteral("%2"), fx.path(QStringLiteral("a.txt")).toUpper())
                                      .replace(QStringLiteral("%3"), fx.path(QStringLiteral("new.txt")))
                                      .toUtf8();
        // The bytes are sent as they are. ask() takes a JSON object and could not send the row
        // that is not JSON.
        SocketTest::JsonExchange exchange(fx.server.serverPath());
        exchange.send(filled);
        QCOMPARE(exchange.waitForReply(), QByteArray(refusal));
        // A refusal is decided locally: neither a listing nor a preview may have been asked from
        // the development server.
        QCOMPARE(fx.propfinds(), 0);
        QVERIFY(fx.f.requests("GET").isEmpty());
    }

    void silentClientsAndOtherUsersGetNothingMore()
    {
        ServerFixture fx;
        VERIFY_LISTENING(fx);
        // Far below the 20 seconds that waitForReply() allows, so the endpoint gives up first and
        // its reply is what the test sees.
        fx.server.setIoTimeout(std::chrono::milliseconds(300));
        // Nothing within the time: the empty reply, without blocking the program.
        SocketTest::JsonExchange silent(fx.server.serverPath());
        QCOMPARE(silent.waitForReply(), QByteArray(refusal));

        // One above the process's own effective user id, so it differs from it whoever runs the
        // test.
        LocalEndpoint::setPeerUidSource([](QLocalSocket *) { return long(geteuid()) + 1; });
        SocketTest::JsonExchange stranger(fx.server.serverPath());
        stranger.send(ServerFixture::states(fx.path(QStringLiteral("a.txt"))));
        // Another user gets no bytes at all, not even the version object that the silent client
        // received.
        QCOMPARE(stranger.waitForReply(), QByteArray());
        QCOMPARE(QFileInfo(fx.server.serverPath()).path(), fx.runtime.dir.path() + QStringLiteral("/halvik-drive"));
    }

    void thumbnailIsTheServersPreview()
    {
        ServerFixture fx;
        VERIFY_LISTENING(fx);
        fx.f.writeLocal(QStringLiteral("pics/p.jpg"), "picture bytes");
        QVERIFY(fx.f.sync());
        fx.f.server.clearRequests();
        // Both kinds of request in one message: the thumbnail is answered and the states are left
        // out, so the useless path in the second part does not turn the reply into a refusal.
        const QByteArray reply = fx.ask({{"version", "2.0"},
            {"thumbnailProviderRequest",
                QJsonObject{{"filePath", QDir::toNativeSeparators(fx.path(QStringLiteral("pics/p.jpg")))}, {"fileSize", QJsonObject{{"width", 96}, {"height", 64}}}}},
            {"customStateProviderRequest", QJsonObject{{"filePath", "ignored"}}}});
        const QJsonObject object = QJsonDocument::fromJson(reply).object();
        QCOMPARE(object.keys(), (QStringList{"thumbnailData", "version"}));
        // Compact JSON has no blanks or line breaks, and base64 text adds none.
        QVERIFY(!reply.contains(' ') && !reply.contains('\n'));
        QImage image;
        QVERIFY(image.loadFromData(QByteArray::fromBase64(object.value("thumbnailData").toString().toLatin1()), "PNG"));
        QCOMPARE(image.size(), QSize(96, 64));

        const auto gets = fx.f.requests("GET");
        QCOMPARE(gets.size(), 1);
        QCOMPARE(gets.at(0).path, QStringLiteral("/index.php/core/preview"));
        const auto *node = fx.f.model.node(SyncTest::user, QStringLiteral("pics/p.jpg"));
        SyncJournalFileRecord record;
        fx.f.folder->journalDb()->getFileRecord(QStringLiteral("pics/p.jpg"), &record);
        // The requested size goes into the query as x and y, and the file is named by the id from
        // its journal record, not by its path.
        QCOMPARE(gets.at(0).query, "fileId=" + record._fileId + "&x=96&y=64&a=true");
        // The id begins with the node's number padded to eight digits, 42 becoming 00000042. Only
        // the beginning is compared, as more follows the digits.
        QVERIFY(record._fileId.startsWith(QByteArray::number(node->fileId).rightJustified(8, '0')));

        // The server's error page is no thumbnail.
        fx.f.server.addFault(GuiTest::fault("GET", QStringLiteral("/index.php/core/preview"), 404, "{}", {{"Content-Type", "application/json"}}));
        QCOMPARE(fx.ask({{"version", "2.0"},
                     {"thumbnailProviderRequest",
                         QJsonObject{{"filePath", fx.path(QStringLiteral("pics/p.jpg"))}, {"fileSize", QJsonObject{{"width", 96}, {"height", 64}}}}}}),
            QByteArray(refusal));
    }

    void statesAreRefreshedByOneListingPerDirectory()
    {
        ServerFixture fx;
        VERIFY_LISTENING(fx);
        fx.f.writeLocal(QStringLiteral("dir/a.txt"), "a");
        fx.f.writeLocal(QStringLiteral("dir/b.txt"), "b");
        QVERIFY(fx.f.sync());
        fx.f.model.setShareTypes(SyncTest::user, QStringLiteral("dir/a.txt"), {3});
        // The lock is set in the journal alone. The stamp of 0 makes the share state out of date,
        // so the first request has to list the directory.
        fx.setRecord(QStringLiteral("dir/a.txt"), [](SyncJournalFileRecord &r) {
            r._lockstate._locked = true;
            r._lastShareStateFetchedTimestamp = 0;
        });
        // Also out of date, so b.txt can later count as fresh only through the listing made for
        // a.txt.
        fx.setRecord(QStringLiteral("dir/b.txt"), [](SyncJournalFileRecord &r) { r._lastShareStateFetchedTimestamp = 0; });
        fx.f.server.clearRequests();

        const QByteArray first = fx.ask(ServerFixture::states(fx.path(QStringLiteral("dir/a.txt"))));
        // State 0 stands for locked and 1 for shared, so a.txt, which is both, gives [0,1].
        QCOMPARE(first, QByteArray(R"({"customStateData":{"states":[0,1]},"version":"2.0"})"));
        QCOMPARE(fx.propfinds(), 1);
        QVERIFY(fx.f.requests("PROPFIND").at(0).path.endsWith(QStringLiteral("/dir")));
        // The listing refreshed the whole directory: no second one within the age.
        fx.now += ShellExtensionsServer::defaultShareStateMaxAgeMs - 1;
        QCOMPARE(statesOf(fx.ask(ServerFixture::states(fx.path(QStringLiteral("dir/b.txt"))))), QJsonArray());
        QCOMPARE(fx.propfinds(), 1);
        // The steps add up to the maximum age + 1 since the listing. At the maximum - 1 the stored
        // state still served; now it is too old and a second listing is due.
        fx.now += 2;
        fx.ask(ServerFixture::states(fx.path(QStringLiteral("dir/b.txt"))));
        QCOMPARE(fx.propfinds(), 2);

        // A failed listing still answers, from the stored record.
        fx.now += 10 * ShellExtensionsServer::defaultShareStateMaxAgeMs;
        fx.f.server.addFault(GuiTest::fault("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/dir*"), 404));
        // The lock and the share type learnt from the first listing are still in the record, so
        // the answer stays [0,1]. The count of 3 below shows that a listing was tried.
        QCOMPARE(statesOf(fx.ask(ServerFixture::states(fx.path(QStringLiteral("dir/a.txt"))))), (QJsonArray{0, 1}));
        QCOMPARE(fx.propfinds(), 3);
    }

    void aWaitingRequestIsAnsweredByItsOwnFolder()
    {
        ServerFixture fx;
        VERIFY_LISTENING(fx);
        fx.f.writeLocal(QStringLiteral("dir/a.txt"), "a");
        fx.f.writeLocal(QStringLiteral("dir/b.txt"), "b");
        QVERIFY(fx.f.sync());
        const QString secondLocal = fx.f.dir.path() + QStringLiteral("/Second/");
        QDir().mkpath(secondLocal + QStringLiteral("x"));
        // The remote directory has to exist before the second folder is set up to sync with it.
        fx.f.model.mkdir(SyncTest::user, QStringLiteral("second"));
        FolderDefinition d;
        d.alias = QStringLiteral("2");
        d.localPath = secondLocal;
        d.targetPath = QStringLiteral("/second");
        d.journalPath = d.defaultJournalPath(fx.f.account());
        Folder *second = fx.f.folderMan.addFolderInternal(d, fx.f.state.data(), std::make_unique<VfsOff>());
        QFile file(secondLocal + QStringLiteral("x/c.txt"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("c");
        // Written out before the time is set, since data still buffered would be written on
        // closing and give the file a new modification time.
        file.flush();
        file.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime);
        file.close();
        // The spy is there before the folder is scheduled, so that the end of the sync cannot be
        // missed.
        QSignalSpy finished(second, &Folder::syncFinished);
        fx.f.folderMan.scheduleFolder(second);
        QVERIFY(finished.wait(30000));
        for (const QString &name : {QStringLiteral("dir/a.txt"), QStringLiteral("dir/b.txt")}) {
            fx.setRecord(name, [](SyncJournalFileRecord &r) { r._lastShareStateFetchedTimestamp = 0; });
        }
        fx.f.model.setShareTypes(SyncTest::user, QStringLiteral("dir/a.txt"), {0});
        fx.f.model.setShareTypes(SyncTest::user, QStringLiteral("second/x/c.txt"), {0});
        fx.f.server.clearRequests();

        // The first folder's listing is held back: its request waits, a
        // second request of that directory is answered at once.
        fx.f.server.addFault(DevServer::Fault::heldBack("PROPFIND", QStringLiteral("/remote.php/dav/files/alice/dir*"), -1));
        // Not sent through ask(), which would wait for a reply that cannot come before the held
        // listing is released.
        SocketTest::JsonExchange waiting(fx.server.serverPath());
        waiting.send(ServerFixture::states(fx.path(QStringLiteral("dir/a.txt"))));
        // Makes sure that the listing for a.txt is under way before b.txt is asked for; otherwise
        // b.txt might start one of its own.
        QTRY_COMPARE(fx.f.server.heldReplyCount(), 1);
        QCOMPARE(statesOf(fx.ask(ServerFixture::states(fx.path(QStringLiteral("dir/b.txt"))))), QJsonArray());

        // The other folder's listing ends first; it does not answer for this one.
        QCOMPARE(statesOf(fx.ask(ServerFixture::states(second->path() + QStringLiteral("x/c.txt")))), QJsonArray{1});
        // A listing has ended by now, but that of the other folder, so this connection must still
        // be open.
        QVERIFY(!waiting.disconnected);
        fx.f.server.releaseAllHeld();
        QCOMPARE(waiting.waitForReply(), QByteArray(R"({"customStateData":{"states":[1]},"version":"2.0"})"));
        // One listing for dir and one for second/x; the request for b.txt added none.
        QCOMPARE(fx.propfinds(), 2);
    }

    void aPathIsMadeRelativeByItsPrefixOnly()
    {
        ServerFixture fx;
        VERIFY_LISTENING(fx);
        // "<root>a<root>b" is the file a/…/b, never the record "ab".
        const QString root = fx.f.folder->path();
        const QString nested = QStringLiteral("a") + root.mid(1) + QStringLiteral("b");
        fx.f.writeLocal(nested, "deep");
        fx.f.writeLocal(QStringLiteral("ab"), "decoy");
        QVERIFY(fx.f.sync());
        // The lock marks this record: an answer taken from it by mistake would be [0] instead of
        // the empty array expected for the nested file.
        fx.setRecord(QStringLiteral("ab"), [&](SyncJournalFileRecord &r) {
            r._lockstate._locked = true;
            r._lastShareStateFetchedTimestamp = fx.now;
        });
        // Stamped with the current time, so the share state is fresh and needs no listing.
        fx.setRecord(nested, [&](SyncJournalFileRecord &r) { r._lastShareStateFetchedTimestamp = fx.now; });
        QCOMPARE(statesOf(fx.ask(ServerFixture::states(root + nested))), QJsonArray());
        // A link is followed to the file it names, which must lie in the folder too.
        QVERIFY(QFile::link(root + QStringLiteral("ab"), root + QStringLiteral("link")));
        // The link was made after the sync and has no record of its own. The state 0 comes from
        // the locked record of ab, the file it points to.
        QCOMPARE(statesOf(fx.ask(ServerFixture::states(root + QStringLiteral("link")))), QJsonArray{0});
        QTemporaryDir outside;
        // Has the same name as the locked record, so a match by file name alone would show up as
        // an answer instead of the refusal.
        QFile elsewhere(outside.path() + QStringLiteral("/ab"));
        QVERIFY(elsewhere.open(QIODevice::WriteOnly));
        elsewhere.close();
        QVERIFY(QFile::link(elsewhere.fileName(), root + QStringLiteral("away")));
        QCOMPARE(fx.ask(ServerFixture::states(root + QStringLiteral("away"))), QByteArray(refusal));
    }
};

HALVIK_TEST_MAIN(TestShellExtensionsServer)
#include "test_shell_extensions_server.moc"
