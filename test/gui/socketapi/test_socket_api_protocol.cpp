// The socket API's line protocol as the file manager's extension sees it on a
// real local socket: framing and dispatch, folder registration, status
// replies and the pushes of a sync against the development server.

#include "socketclient.h"
#include "syncfolderfixture.h"

#include "gui/socketapi/localendpoint.h"
#include "gui/socketapi/socketapi.h"
#include "testutils/testmain.h"

#include <QtCore/QDir>
#include <QtNetwork/QLocalServer>
#include <QtWidgets/QApplication>

#include <sys/stat.h>
#include <unistd.h>

using namespace FRW;

namespace {
// The runtime folder must exist before the socket is opened, and f before its folder manager is
// used, so keep the members in this order. No client is opened here, because the greeting of a new
// connection is part of what the tests check.
struct Fixture
{
    SocketTest::RuntimeDir runtime;
    SyncFolderTest::FolderFixture f;
    SocketApi *socketApi = SocketTest::installSocketApi(f.folderMan);

    SocketApi *api() const { return socketApi; }
    QString root() const { return QDir(f.local).absolutePath(); }
};
}

class TestSocketApiProtocol : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this after each test function, also when a failed check has left it early, so
    // a replaced user id source can't reach the next test.
    void cleanup() { LocalEndpoint::setPeerUidSource(nullptr); }

    void listensInAPrivateFolderAndRefusesOtherUsers()
    {
        Fixture fx;
        const QString path = fx.api()->serverPath();
        QCOMPARE(QFileInfo(path).path(), fx.runtime.dir.path() + QStringLiteral("/halvik-drive"));
        QVERIFY(QFileInfo(path).fileName().startsWith(QStringLiteral("halvik-drive-")));
        struct stat st {};
        QCOMPARE(stat(QFile::encodeName(QFileInfo(path).path()).constData(), &st), 0);
        // The mask drops the file type bits from st_mode; what remains must be access for the
        // owner alone.
        QCOMPARE(st.st_mode & 0777, mode_t(0700));

        // Another user's process gets no folder and no answer.
        LocalEndpoint::setPeerUidSource([](QLocalSocket *) { return long(geteuid()) + 1; });
        SocketTest::LineClient stranger(path);
        QVERIFY(stranger.connected);
        // The connection itself succeeds and is then closed from the other side, so the test waits
        // for the closed state. The empty take() shows that not even the folder greeting was sent.
        QTRY_COMPARE(stranger.socket.state(), QLocalSocket::UnconnectedState);
        QVERIFY(stranger.take().isEmpty());

        LocalEndpoint::setPeerUidSource(nullptr);
        SocketTest::LineClient own(path);
        own.send("VERSION\n");
        // Two lines are awaited because the greeting comes before the answer.
        QVERIFY(own.waitForLines(2).contains(QStringLiteral("VERSION:34.0.0beta4:1.1")));
    }

    // A runtime folder (or user name) long enough leaves no room for the socket: listening
    // fails at once and says why, in bytes (a name in letters of two bytes counts twice).
    void socketPathsOverTheSystemLimitFailClearly_data()
    {
        QTest::addColumn<int>("padding"); // letters after the folder's path and its slash
        QTest::addColumn<bool>("twoByteLetters");
        QTest::addColumn<bool>("fits");
        QTest::newRow("the longest") << 0 << false << true;
        QTest::newRow("a byte over") << 1 << false << false;
        QTest::newRow("two-byte letters over") << 0 << true << false;
    }
    void socketPathsOverTheSystemLimitFailClearly()
    {
        QFETCH(int, padding);
        QFETCH(bool, twoByteLetters);
        QFETCH(bool, fits);
        SocketTest::RuntimeDir runtime;
        const QString folder = runtime.dir.path() + QLatin1Char('/');
        // The bytes left for the name, counted in the file system's encoding just as the limit is.
        // With padding 0 the path takes exactly the limit and must still be accepted.
        const qsizetype room = LocalEndpoint::maxSocketPathBytes - QFile::encodeName(folder).size();
        // With 40 bytes of room the two-byte case has 21 letters, which take 42 bytes in UTF-8.
        // Counted in letters the name would fit, so a check that doesn't count bytes fails this
        // row.
        const QString name = twoByteLetters ? QString(room / 2 + 1, QChar(0xe9)) : QString(room + padding, QLatin1Char('s'));
        const QString path = folder + name;
        if (!fits) {
            // The message has to be announced before listen() is called. The test also fails if it
            // never comes, so this checks the text as well as silencing it.
            QTest::ignoreMessage(QtCriticalMsg,
                QRegularExpression(QStringLiteral("^Listen failed: the socket's path takes %1 bytes, the system allows %2;")
                                       .arg(QFile::encodeName(path).size())
                                       .arg(LocalEndpoint::maxSocketPathBytes)));
        }
        QLocalServer server;
        QCOMPARE(LocalEndpoint::listen(&server, path, "test.localendpoint"), fits);
        QCOMPARE(server.isListening(), fits);
        if (fits) {
            // Connecting by the full path shows that the longest name was really bound and not cut
            // short.
            SocketTest::LineClient client(path);
            QVERIFY(client.connected);
        }
    }

    void dispatchesLinesAndKeepsServingAfterErrors()
    {
        Fixture fx;
        SocketTest::LineClient client(fx.api()->serverPath());
        QCOMPARE(client.waitForLines(1).value(0), QStringLiteral("REGISTER_PATH:") + QDir::toNativeSeparators(fx.root()));
        client.take();

        // Seven lines give eight answers at first. Case, surrounding blanks and the carriage
        // return don't matter to a command; an empty line is dispatched as a command with no name.
        // The first ASYNC_GET has its two arguments and gets an error and a REJECT with its id 7,
        // the second has three and gets two errors. The last VERSION stays unanswered for now.
        client.send("version\n"
                    "FOO:bar\n"
                    "  VERSION:ignored \r\n"
                    "\n"
                    "ASYNC_GET:7|{}\n"
                    "ASYNC_GET:7|{}|x\n"
                    "VERSION\n");
        const QStringList expected{
            QStringLiteral("VERSION:34.0.0beta4:1.1"),
            QStringLiteral("ERROR:Function command_FOO(QString,SocketListener*) not found"),
            QStringLiteral("VERSION:34.0.0beta4:1.1"),
            QStringLiteral("ERROR:Function command_(QString,SocketListener*) not found"),
            QStringLiteral("ERROR:Function command_ASYNC_GET(QSharedPointer<SocketApiJob>) not found"),
            QStringLiteral("REJECT|7|command not found"),
            QStringLiteral("ERROR:Function command_ASYNC_GET(QSharedPointer<SocketApiJob>) not found"),
            QStringLiteral("ERROR:argument count is wrong"),
        };
        QCOMPARE(client.waitForLines(int(expected.size())), expected);
        // A wrong asynchronous request pauses the pass; the next data resumes it.
        client.take();
        // The split command must not be run before its line break arrives. Two answers are due:
        // one for the VERSION held back above and one for the line joined from both writes.
        client.send("VERS");
        client.send("ION\n");
        QCOMPARE(client.waitForLines(2), (QStringList{QStringLiteral("VERSION:34.0.0beta4:1.1"), QStringLiteral("VERSION:34.0.0beta4:1.1")}));
    }

    void registersFoldersToEachNewClientOnly()
    {
        Fixture fx;
        const QString second = fx.f.dir.path() + QStringLiteral("/Second/");
        QDir().mkpath(second);
        FolderDefinition d;
        d.alias = QStringLiteral("2");
        d.localPath = second;
        d.targetPath = QStringLiteral("/second");
        d.journalPath = d.defaultJournalPath(fx.f.account());
        QVERIFY(fx.f.folderMan.addFolderInternal(d, fx.f.state.data(), std::make_unique<VfsOff>()));

        SocketTest::LineClient first(fx.api()->serverPath());
        const QStringList registered{
            QStringLiteral("REGISTER_PATH:") + fx.root(),
            QStringLiteral("REGISTER_PATH:") + QDir(second).absolutePath(),
        };
        QCOMPARE(first.waitForLines(2), registered);
        SocketTest::LineClient later(fx.api()->serverPath());
        QCOMPARE(later.waitForLines(2), registered);
        // The later client's round trip gives a stray announcement time to arrive, so the next
        // check shows that its connecting sent nothing more to the first client.
        later.send("VERSION\n");
        later.waitForLines(3);
        QCOMPARE(first.take(), registered);

        // Withdrawn and announced again: every client hears both.
        fx.api()->slotUnregisterPath(QStringLiteral("2"));
        fx.api()->slotRegisterPath(QStringLiteral("2"));
        // Registering a folder that is already registered must stay silent: the expected list
        // holds one announcement for the two calls.
        fx.api()->slotRegisterPath(QStringLiteral("2"));
        const QStringList again{QStringLiteral("UNREGISTER_PATH:") + QDir(second).absolutePath(), registered.at(1)};
        QCOMPARE(first.waitForLines(2), again);
        later.send("VERSION\n");
        // Two greetings, one version, the withdrawal, the new announcement and another version
        // make six lines, so the pair sits at positions 3 and 4.
        QTRY_COMPARE(later.lines.size(), 6);
        QCOMPARE(later.lines.mid(3, 2), again);
    }

    void statusRepliesAndPushesFollowTheDirectoriesAskedAbout()
    {
        Fixture fx;
        fx.f.model.mkdir(SyncTest::user, QStringLiteral("sub"));
        fx.f.model.putFile(SyncTest::user, QStringLiteral("sub/shared.txt"), "shared", 1000);
        // The shared file starts on the server and reaches the folder through the sync. Its share
        // type is what later turns its status into OK+SWM.
        fx.f.model.setShareTypes(SyncTest::user, QStringLiteral("sub/shared.txt"), {0});
        fx.f.writeLocal(QStringLiteral("sub/a.txt"), "a");
        fx.f.writeLocal(QStringLiteral("other/b.txt"), "b");
        const QString sub = fx.root() + QStringLiteral("/sub");

        SocketTest::LineClient asking(fx.api()->serverPath());
        SocketTest::LineClient silent(fx.api()->serverPath());
        asking.waitForLines(1);
        silent.waitForLines(1);
        asking.take();
        silent.take();

        // The reply echoes the path as sent; a path outside every folder is NOP.
        asking.send(QStringLiteral("RETRIEVE_FILE_STATUS:%1/./a.txt\n").arg(sub).toUtf8());
        // The added x names a sibling whose path begins with the root's text, so a plain prefix
        // comparison would wrongly count it as inside.
        asking.send(QStringLiteral("RETRIEVE_FOLDER_STATUS:%1x/a.txt\n").arg(fx.root()).toUtf8());
        const QStringList replies = asking.waitForLines(2);
        // Only the end is compared, as the status before the first sync isn't what is tested here.
        QVERIFY(replies.at(0).endsWith(QStringLiteral(":") + sub + QStringLiteral("/./a.txt")));
        QCOMPARE(replies.at(1), QStringLiteral("STATUS:NOP:%1x/a.txt").arg(fx.root()));
        asking.take();

        QVERIFY(fx.f.sync());
        // The run's pushes reach only the client that asked, and only for its directory.
        QTRY_VERIFY(asking.lines.contains(QStringLiteral("UPDATE_VIEW:") + fx.root()));
        QTRY_VERIFY(silent.lines.contains(QStringLiteral("UPDATE_VIEW:") + fx.root()));
        const QStringList pushed = asking.take();
        QVERIFY2(pushed.contains(QStringLiteral("STATUS:OK:") + sub + QStringLiteral("/a.txt")), qPrintable(pushed.join(u'\n')));
        for (const QString &line : pushed) {
            QVERIFY2(!line.contains(QStringLiteral("/other/")), qPrintable(line));
        }
        for (const QString &line : silent.take()) {
            // The root's own status is the one status line allowed to a client that never asked
            // about a directory.
            QVERIFY2(!line.startsWith(QStringLiteral("STATUS:")) || line == QStringLiteral("STATUS:OK:") + fx.root(), qPrintable(line));
        }
        // The last line of a settled run is the view update.
        QCOMPARE(pushed.constLast(), QStringLiteral("UPDATE_VIEW:") + fx.root());

        asking.send(QStringLiteral("RETRIEVE_FILE_STATUS:%1/shared.txt\nRETRIEVE_FILE_STATUS:%1/a.txt\n").arg(sub).toUtf8());
        QCOMPARE(asking.waitForLines(2),
            (QStringList{QStringLiteral("STATUS:OK+SWM:%1/shared.txt").arg(sub), QStringLiteral("STATUS:OK:%1/a.txt").arg(sub)}));
    }
};

HALVIK_TEST_MAIN(TestSocketApiProtocol)
#include "test_socket_api_protocol.moc"
