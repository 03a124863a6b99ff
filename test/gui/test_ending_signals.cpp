// The program ended as a desktop session, a closed terminal or Ctrl+C ends
// it (SIGTERM, SIGHUP, SIGINT) goes as --quit has it go: with a file open on
// its virtual-files mount, the mount is taken away, the journal is closed
// cleanly, and the folder reads as a folder afterwards.

#include "programprocess.h"
#include "testutils/testmain.h"

#include <QtCore/QProcess>
#include <QtTest/QTest>

#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool mounted(const QString &folder)
{
    QFile mounts(QStringLiteral("/proc/self/mountinfo"));
    return mounts.open(QIODevice::ReadOnly) && mounts.readAll().contains(QByteArray(" " + QFile::encodeName(folder) + " "));
}

}

class TestEndingSignals : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        const int fuse = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
        if (fuse < 0) {
            QSKIP("the virtual files' mount needs /dev/fuse");
        }
        ::close(fuse);
    }

    void signalEndsTheProgramAsQuitDoes_data()
    {
        QTest::addColumn<int>("signal");
        QTest::newRow("SIGTERM") << SIGTERM;
        QTest::newRow("SIGHUP") << SIGHUP;
        QTest::newRow("SIGINT") << SIGINT;
    }

    void signalEndsTheProgramAsQuitDoes()
    {
        QFETCH(int, signal);
        ProgramTest::World world;
        ProgramTest::DevServerProcess server;
        QVERIFY(server.start(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        const QString local = world.path(QStringLiteral("Sync"));
        const ProgramTest::Result setUp = world.run({QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--serverurl"), server.base,
            QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("alice-secret"),
            QStringLiteral("--localdirpath"), local, QStringLiteral("--isvfsenabled"), QStringLiteral("1")});
        QVERIFY2(setUp.exitCode == 0, qPrintable(setUp.output));

        const QString log = world.path(QStringLiteral("program.log"));
        auto program = std::make_unique<QProcess>();
        program->setProcessEnvironment(world.environment());
        program->setProcessChannelMode(QProcess::MergedChannels);
        // As a session starts it: whatever this test's starter ignores, the
        // program does not inherit.
        program->setChildProcessModifier([] {
            ::signal(SIGHUP, SIG_DFL);
            ::signal(SIGINT, SIG_DFL);
        });
        program->start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"),
            {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background"), QStringLiteral("--logfile"), log});
        QVERIFY(program->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(mounted(local), 30000);

        // A file a program keeps open on the mount when the session ends.
        QFile open(local + QStringLiteral("/open.txt"));
        QVERIFY(open.open(QIODevice::ReadWrite));
        QCOMPARE(open.write("kept open"), qint64(9));
        QVERIFY(open.flush());

        ::kill(pid_t(program->processId()), signal);
        const ProgramTest::Result ended = ProgramTest::World::finish(*program, 30000);
        open.close();
        QVERIFY2(ended.exitCode == 0, qPrintable(QString::number(ended.exitCode) + QLatin1Char(' ') + world.readLog(log).right(3000)));
        QVERIFY(!mounted(local));
        QVERIFY2(world.readLog(log).contains(QStringLiteral("Ending on signal %1 as --quit does").arg(signal)), qPrintable(world.readLog(log).right(3000)));

        // The folder reads as a folder ("Transport endpoint is not connected" before).
        const QStringList entries = QDir(local).entryList(QDir::Files | QDir::Hidden);
        QVERIFY2(entries.contains(QStringLiteral("open.txt")), qPrintable(entries.join(QLatin1Char(' '))));
        QCOMPARE(world.readLog(local + QStringLiteral("/open.txt")), QStringLiteral("kept open"));
        // A cleanly closed journal leaves no write-ahead log with content.
        const QStringList journals = QDir(local).entryList({QStringLiteral(".sync_*.db")}, QDir::Files | QDir::Hidden);
        QCOMPARE(journals.size(), 1);
        const QFileInfo wal(local + QLatin1Char('/') + journals.first() + QStringLiteral("-wal"));
        QVERIFY2(!wal.exists() || wal.size() == 0, qPrintable(QString::number(wal.size())));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestEndingSignals)
#include "test_ending_signals.moc"
