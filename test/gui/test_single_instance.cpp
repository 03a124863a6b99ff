// One program per user: later starts hand their request to the running one
// over a private local socket and end; the socket survives nothing it should
// not and serves no other user.

#include "gui/instancemessage.h"
#include "gui/singleinstance.h"
#include "programprocess.h"
#include "testutils/testmain.h"

#include <QtCore/QProcess>
#include <QtCore/QThread>
#include <QtCore/QTimer>
#include <QtNetwork/QTcpServer>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <atomic>

#include <sys/file.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

using namespace FRW;

namespace {
const QString instanceName = QStringLiteral("halvik-drive-instance");

// Waits until the log file holds the text.
bool logShows(const ProgramTest::World &world, const QString &file, const QString &text, int timeoutMs = 30000)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < timeoutMs) {
        if (world.readLog(file).contains(text)) {
            return true;
        }
        QTest::qWait(50);
    }
    return false;
}
}

// A running instance in a thread of its own, whose handler does with the
// answer what the case says while the test's thread waits for it.
class InstanceThread : public QThread
{
public:
    enum Handling { GiveLater, TakeNone, Freeze };
    InstanceThread(const QString &runtimeDir, Handling handling)
        : _runtimeDir(runtimeDir)
        , _handling(handling)
    {
    }
    std::atomic<bool> listening{false};

protected:
    void run() override
    {
        qputenv("XDG_RUNTIME_DIR", _runtimeDir.toLocal8Bit());
        SingleInstance primary(QStringLiteral("answers"));
        std::shared_ptr<InstanceAnswer> held;
        QObject::connect(&primary, &SingleInstance::messageReceived, [&](const QByteArray &message) {
            if (_handling == TakeNone) {
                return;
            }
            held = primary.takeAnswer();
            // Longer than the patience of the waiting start: it hears in
            // between that the request is worked on, unless the loop is frozen.
            QTimer::singleShot(4000, &primary, [&held, message] { held->give("answer to " + message); });
            if (_handling == Freeze) {
                QTimer::singleShot(0, &primary, [] { QThread::sleep(7); });
            }
        });
        listening = primary.isPrimaryInstance();
        exec();
    }

private:
    QString _runtimeDir;
    Handling _handling;
};

class TestSingleInstance : public QObject
{
    Q_OBJECT

    // A running primary with its log in a file of the world.
    std::unique_ptr<QProcess> startPrimary(const ProgramTest::World &world, const QString &log)
    {
        auto primary = world.start({QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background"), QStringLiteral("--logfile"), log, QStringLiteral("--logflush")});
        if (!primary->waitForStarted() || !logShows(world, log, QStringLiteral("##################"))) {
            return {};
        }
        return primary;
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_RUNTIME_DIR", QByteArray()); // every case names its own
    }

    // Two starts at the same moment: exactly one runs, the other hands over
    // its arguments and ends with 0; --quit from a third ends the first with 0.
    void oneOfTwoSimultaneousStartsIsPrimary()
    {
        ProgramTest::World world;
        const QStringList arguments{QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background")};
        auto first = world.start(arguments);
        auto second = world.start(arguments);
        QVERIFY(first->waitForStarted() && second->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(first->state() == QProcess::NotRunning || second->state() == QProcess::NotRunning, 30000);
        QProcess &ended = first->state() == QProcess::NotRunning ? *first : *second;
        QProcess &running = first->state() == QProcess::NotRunning ? *second : *first;
        // The hand-over and --quit print nothing: no log line reaches the terminal.
        const ProgramTest::Result handedOver = ProgramTest::World::finish(ended);
        QCOMPARE(handedOver.exitCode, 0);
        QCOMPARE(handedOver.output, QString());
        QVERIFY(running.state() == QProcess::Running);

        const ProgramTest::Result quit = world.run({QStringLiteral("--quit")});
        QCOMPARE(quit.exitCode, 0);
        QCOMPARE(quit.output, QString());
        QCOMPARE(ProgramTest::World::finish(running).exitCode, 0);
    }

    // A set-up handed to a running program that ends before it answers is
    // not taken for done: the later start says so and ends with 1.
    void setUpOfAProgramThatEndsFails()
    {
        ProgramTest::World world;
        const QString log = world.path(QStringLiteral("primary.log"));
        auto primary = startPrimary(world, log);
        QVERIFY(primary);
        QTcpServer silent; // takes the connection, never answers
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        auto setUp = world.start({QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--serverurl"),
            QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()), QStringLiteral("--userid"), QStringLiteral("alice"),
            QStringLiteral("--apppassword"), QStringLiteral("secret")});
        QVERIFY(logShows(world, log, QStringLiteral("Attempting setup a new account alice")));
        ::kill(pid_t(primary->processId()), SIGKILL);
        const ProgramTest::Result result = ProgramTest::World::finish(*setUp, 30000);
        QVERIFY2(result.exitCode == 1, qPrintable(QString::number(result.exitCode) + QLatin1Char(' ') + result.output));
        QVERIFY2(result.output.contains(QStringLiteral("The running halvik-drive ended before it said how the set-up went")), qPrintable(result.output));
        primary->waitForFinished();
    }

    // Without arguments a later start asks for the main dialog, which the
    // running instance ignores in its first ten seconds.
    void showMainDialogIsIgnoredRightAfterStart()
    {
        ProgramTest::World world;
        const QString log = world.path(QStringLiteral("primary.log"));
        auto primary = startPrimary(world, log);
        QVERIFY(primary);
        QCOMPARE(world.run({}).exitCode, 0);
        QVERIFY(logShows(world, log, QStringLiteral("Ignoring MSG_SHOWMAINDIALOG, possibly double-invocation")));
        QCOMPARE(world.run({QStringLiteral("--quit")}).exitCode, 0);
        QCOMPARE(ProgramTest::World::finish(*primary).exitCode, 0);
    }

    // Arguments travel whole: a link holding "|--quit" is one argument and
    // quits nothing; a bad option in a message is logged, never fatal.
    void instanceMessagesKeepArgumentsWhole()
    {
        ProgramTest::World world;
        const QString log = world.path(QStringLiteral("primary.log"));
        auto primary = startPrimary(world, log);
        QVERIFY(primary);

        const QString link = QStringLiteral("bv://open/Zürich 東京|--quit|--confdir|/tmp/elsewhere");
        QCOMPARE(world.run({link}).exitCode, 0);

        {
            qputenv("XDG_RUNTIME_DIR", world.runtimeDir().toLocal8Bit());
            SingleInstance sender(instanceName);
            QVERIFY(!sender.isPrimaryInstance());
            QVERIFY(sender.sendMessage(InstanceMessage::encodeOptions({QStringLiteral("halvik-drive"), QStringLiteral("--bogus")})));
            QVERIFY(sender.sendMessage(InstanceMessage::encodeOptions({QStringLiteral("halvik-drive"), QStringLiteral("--logfile")})));
            qputenv("XDG_RUNTIME_DIR", QByteArray());
        }
        QVERIFY(logShows(world, log, QStringLiteral("Ignoring the options of another start: \"Unrecognized option '--bogus'\"")));
        QVERIFY(logShows(world, log, QStringLiteral("Ignoring the options of another start: \"Log file not specified\"")));
        // Messages are handled in order: the link has been handled, and
        // the "--quit" inside it quit nothing.
        QTest::qWait(200);
        QCOMPARE(primary->state(), QProcess::Running);

        QCOMPARE(world.run({QStringLiteral("--quit")}).exitCode, 0);
        QCOMPARE(ProgramTest::World::finish(*primary).exitCode, 0);
    }

    // A later start (a link, --quit) leaves the running instance's log file as
    // it was and adds to it: the log of the whole session survives.
    void laterStartsKeepTheLog()
    {
        ProgramTest::World world;
        const QString log = world.path(QStringLiteral("primary.log"));
        auto primary = startPrimary(world, log);
        QVERIFY(primary);
        const QString before = world.readLog(log);
        QCOMPARE(world.run({QStringLiteral("bv://open/kept-log")}).exitCode, 0);
        QVERIFY(logShows(world, log, QStringLiteral("kept-log")));
        QCOMPARE(world.run({QStringLiteral("--quit")}).exitCode, 0);
        QCOMPARE(ProgramTest::World::finish(*primary).exitCode, 0);
        const QString after = world.readLog(log);
        QVERIFY2(after.startsWith(before), qPrintable(QStringLiteral("the log now begins:\n") + after.left(400)));
        QCOMPARE(after.count(QStringLiteral("##################")), 1);
    }

    // The message format itself: each argument comes back whole and unchanged.
    void messagesRoundTrip_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("plain") << QStringList{"/usr/bin/halvik-drive", "--background"};
        QTest::newRow("bar inside") << QStringList{"halvik-drive", "bv://open/a|--confdir|/x"};
        QTest::newRow("beyond latin-1") << QStringList{"halvik-drive", "/home/u/Zürich/東京 🗂.txt.halvik-drive"};
        QTest::newRow("empty and percent") << QStringList{"halvik-drive", "", "100%25|%7C"};
    }

    void messagesRoundTrip()
    {
        QFETCH(QStringList, arguments);
        const auto decoded = InstanceMessage::decode(InstanceMessage::encodeOptions(arguments));
        QCOMPARE(decoded.kind, InstanceMessage::Kind::ParseOptions);
        QCOMPARE(decoded.arguments, arguments);
        QCOMPARE(InstanceMessage::decode("MSG_SHOWMAINDIALOG").kind, InstanceMessage::Kind::ShowMainDialog);
        QCOMPARE(InstanceMessage::decode("MSG_OTHER").kind, InstanceMessage::Kind::Ignored);
        // An answer's text may have lines of its own.
        const auto told = InstanceMessage::decodeAnswer(InstanceMessage::encodeAnswer({2, QStringLiteral("first\nsecond ü")}));
        QVERIFY(told && told->exitCode == 2 && told->told == QStringLiteral("first\nsecond ü"));
        QVERIFY(!InstanceMessage::decodeAnswer("no exit code"));
    }

    // A start that waits on its request hears the answer however long the
    // running instance works on it, as long as it says every second that it
    // does; it learns at once when none comes, and gives up on an instance
    // silent for longer than its patience.
    void waitingStartGetsItsAnswer_data()
    {
        QTest::addColumn<int>("handling");
        QTest::addColumn<int>("outcome");
        QTest::addColumn<QByteArray>("answer");
        QTest::newRow("answered after longer than the patience") << int(InstanceThread::GiveLater) << int(SingleInstance::Reply::Answered)
                                                                 << QByteArray("answer to request");
        QTest::newRow("no answer taken") << int(InstanceThread::TakeNone) << int(SingleInstance::Reply::NoAnswer) << QByteArray();
        QTest::newRow("instance frozen") << int(InstanceThread::Freeze) << int(SingleInstance::Reply::Silent) << QByteArray();
    }

    void waitingStartGetsItsAnswer()
    {
        QFETCH(int, handling);
        QFETCH(int, outcome);
        QFETCH(QByteArray, answer);
        QTemporaryDir runtime;
        InstanceThread primary(runtime.path(), InstanceThread::Handling(handling));
        primary.start();
        QTRY_VERIFY(primary.listening);

        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        SingleInstance sender(QStringLiteral("answers"));
        qputenv("XDG_RUNTIME_DIR", QByteArray());
        QVERIFY(!sender.isPrimaryInstance());
        const SingleInstance::Reply reply = sender.request("request", std::chrono::milliseconds(2500));
        QCOMPARE(int(reply.outcome), outcome);
        QCOMPARE(reply.answer, answer);
        primary.quit();
        QVERIFY(primary.wait(20000));
    }

    // After kill -9 the socket file stays behind; the next start takes it over.
    void staleSocketIsTakenOver()
    {
        ProgramTest::World world;
        auto killed = startPrimary(world, world.path(QStringLiteral("killed.log")));
        QVERIFY(killed);
        const QString socket = world.runtimeDir() + QLatin1Char('/') + instanceName + QStringLiteral(".socket");
        QVERIFY(QFile::exists(socket));
        ::kill(pid_t(killed->processId()), SIGKILL);
        killed->waitForFinished();
        QVERIFY(QFile::exists(socket));

        const QString log = world.path(QStringLiteral("next.log"));
        auto next = startPrimary(world, log);
        QVERIFY(next);
        QCOMPARE(next->state(), QProcess::Running);
        // The new primary took the socket over when the quit reaches it. On a
        // loaded machine it may still be setting up past the five seconds a
        // later start waits for the answer (that start then ends with -1), but
        // the message is queued on the socket and is read once it is set up.
        const int quitExitCode = world.run({QStringLiteral("--quit")}).exitCode;
        QVERIFY2(quitExitCode == 0 || quitExitCode == 255, qPrintable(QString::number(quitExitCode)));
        QCOMPARE(ProgramTest::World::finish(*next).exitCode, 0);
    }

    // A running instance that cannot be reached: the later start ends with -1.
    void unreachableInstanceEndsWithMinusOne()
    {
        ProgramTest::World world;
        const QByteArray lock = QFile::encodeName(world.runtimeDir() + QLatin1Char('/') + instanceName + QStringLiteral(".lock"));
        const int fd = ::open(lock.constData(), O_RDWR | O_CREAT, 0600);
        QVERIFY(fd >= 0);
        QCOMPARE(::flock(fd, LOCK_EX | LOCK_NB), 0);
        const ProgramTest::Result result = world.run({QStringLiteral("--background")});
        ::close(fd);
        QCOMPARE(result.exitCode, 255);
        QVERIFY2(result.output.contains(QStringLiteral("Cannot reach the running instance")), qPrintable(result.output));
    }

    // The runtime folder is made private; a peer of another user id is
    // refused even when the folder was opened up behind our back.
    void otherUsersAreRefused()
    {
        if (::getuid() != 0) {
            QSKIP("needs root to act as another user");
        }
        QTemporaryDir runtime;
        QVERIFY(QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner
                | QFileDevice::ReadOther | QFileDevice::ExeOther));
        qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
        SingleInstance primary(QStringLiteral("refusal"));
        qputenv("XDG_RUNTIME_DIR", QByteArray());
        QVERIFY(primary.isPrimaryInstance());
        struct stat st = {};
        QCOMPARE(::stat(QFile::encodeName(runtime.path()).constData(), &st), 0);
        QCOMPARE(st.st_mode & 0777, mode_t(0700));

        // Open it up, as a careless admin might, and try as "nobody".
        ::chmod(QFile::encodeName(runtime.path()).constData(), 0755);
        ::chmod(QFile::encodeName(primary.socketPath()).constData(), 0777);
        QSignalSpy received(&primary, &SingleInstance::messageReceived);
        QProcess intruder;
        const QString script = QStringLiteral(
            "import socket,struct,sys\n"
            "s=socket.socket(socket.AF_UNIX)\n"
            "s.connect(sys.argv[1])\n"
            "m=b'MSG_PARSEOPTIONS:x|--quit'\n"
            "s.sendall(struct.pack('>I',len(m))+m)\n"
            "print('ack' if s.recv(1) else 'closed')\n");
        intruder.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                                                      QStringLiteral("/usr/bin/python3"), QStringLiteral("-c"), script, primary.socketPath()});
        QVERIFY(intruder.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(intruder.state() == QProcess::NotRunning, 20000);
        const QString answer = QString::fromLocal8Bit(intruder.readAllStandardOutput() + intruder.readAllStandardError());
        QVERIFY2(answer.contains(QStringLiteral("closed")) || answer.contains(QStringLiteral("Error")), qPrintable(answer));
        QTest::qWait(100);
        QCOMPARE(received.count(), 0);
    }
};

HALVIK_TEST_GUILESS_MAIN(TestSingleInstance)
#include "test_single_instance.moc"
