// The program's command line as a user meets it: every wrong use names the
// fault, points to --help and ends with 1 before anything else happens; help
// and version need neither a display nor a session; every account set-up
// from the command line ends with its own answer, keeps no password of an
// address and leaves nothing behind when it fails.

#include "gui/accountsetupfromcommandlinejob.h"
#include "programprocess.h"
#include "testutils/testmain.h"

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QSettings>
#include <QtNetwork/QTcpServer>
#include <QtTest/QTest>

namespace {

// A start with the terminal's two channels apart.
struct Answer
{
    int exitCode = -2;
    QString out;
    QString err;
    qint64 elapsedMs = 0;
};

Answer runApart(const ProgramTest::World &world, const QStringList &arguments, const QProcessEnvironment &env, int timeoutMs = 60000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setWorkingDirectory(world.dir.path());
    QElapsedTimer timer;
    timer.start();
    process.start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"), arguments);
    QSignalSpy finished(&process, &QProcess::finished);
    if (process.state() != QProcess::NotRunning && !finished.wait(timeoutMs)) {
        process.kill();
        process.waitForFinished();
        return {-2, QString::fromLocal8Bit(process.readAllStandardOutput()), QString::fromLocal8Bit(process.readAllStandardError()), timer.elapsed()};
    }
    return {process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2, QString::fromLocal8Bit(process.readAllStandardOutput()),
        QString::fromLocal8Bit(process.readAllStandardError()), timer.elapsed()};
}

// No display, no session bus: what a start over ssh or in a script has.
QProcessEnvironment bareEnvironment(const ProgramTest::World &world)
{
    QProcessEnvironment env = world.environment();
    for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "DBUS_SESSION_BUS_ADDRESS"}) {
        env.remove(QLatin1String(name));
    }
    return env;
}

QString readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

// Every file below the folder, relative to it.
QStringList filesBelow(const QString &folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        files.append(QDir(folder).relativeFilePath(it.next()));
    }
    return files;
}

}

class TestProgramOptions : public QObject
{
    Q_OBJECT

private slots:
    void wrongOptionsEndWithTheirError_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("error");

        const QString fileNotDir = QStringLiteral("@file/sub");
        QTest::newRow("logfile without value") << QStringList{"--logfile"} << "Log file not specified";
        QTest::newRow("logfile before an option") << QStringList{"--logfile", "--logdebug"} << "Log file not specified";
        QTest::newRow("logdir without value") << QStringList{"--logdir"} << "Log dir not specified";
        QTest::newRow("logexpire without value") << QStringList{"--logexpire"} << "Log expiration not specified";
        QTest::newRow("confdir without value") << QStringList{"--confdir"} << "Path for confdir not specified";
        QTest::newRow("confdir below a file") << QStringList{"--confdir", fileNotDir} << "Invalid path passed to --confdir";
        QTest::newRow("override url without scheme") << QStringList{"--overrideserverurl", "example.com"}
                                                     << "Invalid URL passed to --overrideserverurl";
        QTest::newRow("override url missing") << QStringList{"--overrideserverurl"} << "Invalid URL passed to --overrideserverurl";
        QTest::newRow("override local dir last") << QStringList{"--overridelocaldir"} << "Invalid URL passed to --overridelocaldir";
        QTest::newRow("invalid link") << QStringList{"bv://[::1"} << "The supplied url 'bv://[::1' is invalid!";
        QTest::newRow("unknown option") << QStringList{"--bogus"} << "Unrecognized option '--bogus'";
        QTest::newRow("unknown before help") << QStringList{"--bogus", "--help"} << "Unrecognized option '--bogus'";
        QTest::newRow("equals form") << QStringList{"--userid=demo"} << "Unrecognized option '--userid=demo'";
        QTest::newRow("userid without value") << QStringList{"--userid", "--serverurl", "http://x"} << "userid not specified";
        QTest::newRow("localdirpath without value") << QStringList{"--localdirpath"} << "basedir not specified";
        QTest::newRow("isvfsenabled without value") << QStringList{"--isvfsenabled"} << "isvfsenabled not specified";
        QTest::newRow("apppassword without value") << QStringList{"--apppassword", "--userid", "demo"} << "apppassword not specified";
    }

    void wrongOptionsEndWithTheirError()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, error);
        ProgramTest::World world;
        QFile file(world.path(QStringLiteral("file")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        for (QString &argument : arguments) {
            argument.replace(QLatin1Char('@'), world.dir.path() + QLatin1Char('/'));
        }

        // Also where no display and no session are: the answer needs neither.
        const Answer result = runApart(world, arguments, bareEnvironment(world));
        QCOMPARE(result.exitCode, 1);
        QVERIFY2(result.out.isEmpty(), qPrintable(result.out));
        const QStringList lines = result.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(lines.size() >= 3, qPrintable(result.err));
        QCOMPARE(lines.at(lines.size() - 3), error);
        QCOMPARE(lines.at(lines.size() - 2), QStringLiteral("Usage: halvik-drive [options] [bv:// link | file.halvik-drive]"));
        QCOMPARE(lines.last(), QStringLiteral("Try 'halvik-drive --help' for more information"));
    }

    // Help and version go to standard output at once, where no display and
    // no session bus are (over ssh, in a script).
    void helpAndVersionNeedNoDisplay_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("help") << QStringList{"--help"}
                              << QStringList{"HalvikVudav version ", "File synchronisation desktop utility.", "  --confdir <dirname>        : Use the given configuration folder."};
        QTest::newRow("help before a bad option") << QStringList{"-h", "--bogus"} << QStringList{"  -q --quit                  : quit the running instance"};
        QTest::newRow("version") << QStringList{"--version"} << QStringList{"HalvikVudav version ", "Using Qt "};
    }

    void helpAndVersionNeedNoDisplay()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);
        ProgramTest::World world;
        // Nor does a start drawn offscreen wait on a box nobody sees.
        for (const auto &env : {bareEnvironment(world), world.environment()}) {
            const Answer answer = runApart(world, arguments, env, 20000);
            QVERIFY2(answer.exitCode == 0, qPrintable(answer.err));
            for (const QString &line : std::as_const(expected)) {
                QVERIFY2(answer.out.contains(line), qPrintable(line + QStringLiteral("\n---\n") + answer.out));
            }
            QVERIFY2(answer.err.isEmpty(), qPrintable(answer.err));
        }
    }

    // A running instance never receives a bad option: the later start ends
    // with the error itself, and the running one goes on.
    void badOptionIsRefusedWhileAnInstanceRuns()
    {
        ProgramTest::World world;
        auto primary = world.start({QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--background")});
        QVERIFY(primary->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(world.runtimeDir() + QStringLiteral("/halvik-drive-instance.socket")), 30000);
        const Answer answer = runApart(world, {QStringLiteral("--logdebug"), QStringLiteral("--bogus")}, world.environment());
        QCOMPARE(answer.exitCode, 1);
        QVERIFY2(answer.err.contains(QStringLiteral("Unrecognized option '--bogus'")), qPrintable(answer.err));
        QCOMPARE(primary->state(), QProcess::Running);
        QCOMPARE(world.run({QStringLiteral("--quit")}).exitCode, 0);
        QCOMPARE(ProgramTest::World::finish(*primary).exitCode, 0);
    }

    // Every way a command-line set-up can fail ends soon with 1 and a
    // message of its own on the terminal. @BASE is the development server,
    // @REFUSED a port nobody listens on, @SILENT a server that never answers.
    void setUpFailuresSayWhy_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QString>("message");
        const QString url = QStringLiteral("--serverurl"), user = QStringLiteral("--userid"), password = QStringLiteral("--apppassword");
        QTest::newRow("not a URL") << QStringList{url, "http://exa mple.com", user, "alice"} << "The server address 'http://exa mple.com' is not a valid URL";
        QTest::newRow("no host") << QStringList{url, "https://", user, "alice"} << "The server address 'https://' is not a valid URL";
        QTest::newRow("bare host") << QStringList{url, "example.com", user, "alice"} << "The server address 'example.com' must begin with http:// or https://";
        QTest::newRow("other scheme") << QStringList{url, "ftp://u:pw@127.0.0.1", user, "alice"}
                                      << "The server address 'ftp://127.0.0.1' must begin with http:// or https://";
        QTest::newRow("port out of range") << QStringList{url, "http://127.0.0.1:70000", user, "alice"}
                                           << "The port in the server address 'http://127.0.0.1:70000' is out of range (1 to 65535)";
        QTest::newRow("port zero") << QStringList{url, "http://127.0.0.1:0", user, "alice"} << "is out of range (1 to 65535)";
        QTest::newRow("url without user") << QStringList{url, "@BASE"} << "needs --serverurl and --userid; --userid is missing";
        QTest::newRow("user without url") << QStringList{user, "alice", password, "alice-secret"} << "needs --serverurl and --userid; --serverurl is missing";
        QTest::newRow("folder alone") << QStringList{"--localdirpath", "Sync"} << "--serverurl and --userid is missing";
        QTest::newRow("vfs switch not a number") << QStringList{url, "@BASE", user, "alice", "--isvfsenabled", "maybe"}
                                                 << "--isvfsenabled takes 1 (yes) or 0 (no), not 'maybe'";
        QTest::newRow("nothing listening") << QStringList{url, "@REFUSED", user, "alice", password, "alice-secret"} << "No server at http://127.0.0.1:";
        QTest::newRow("never answers") << QStringList{url, "@SILENT", user, "alice", password, "alice-secret"} << "did not answer in time";
        QTest::newRow("not a Brimvale server") << QStringList{url, "@BASE/elsewhere", user, "alice", password, "alice-secret"}
                                               << "is not a Brimvale server";
        QTest::newRow("wrong password") << QStringList{url, "@BASE", user, "alice", password, "not-it"}
                                        << "refused the user name or password of \"alice\". Check --userid and --apppassword.";
        QTest::newRow("wrong user") << QStringList{url, "@BASE", user, "bob", password, "alice-secret"}
                                    << "refused the user name or password of \"bob\"";
    }

    void setUpFailuresSayWhy()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        ProgramTest::World world;
        ProgramTest::DevServerProcess server;
        QVERIFY(server.start(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        quint16 refusedPort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            refusedPort = probe.serverPort();
        }
        for (QString &argument : arguments) {
            argument.replace(QStringLiteral("@BASE"), server.base);
            argument.replace(QStringLiteral("@REFUSED"), QStringLiteral("http://127.0.0.1:%1").arg(refusedPort));
            argument.replace(QStringLiteral("@SILENT"), QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        }
        QProcessEnvironment env = world.environment();
        env.insert(QStringLiteral("FERROW_TIMEOUT"), QStringLiteral("3"));
        const Answer answer = runApart(world, QStringList{QStringLiteral("--confdir"), world.confDir()} + arguments, env, 40000);
        QVERIFY2(answer.exitCode == 1, qPrintable(QString::number(answer.exitCode) + QLatin1Char(' ') + answer.err));
        QVERIFY2(answer.err.contains(message), qPrintable(answer.err));
        QVERIFY2(!answer.err.contains(QStringLiteral("Could not fetch username.")), qPrintable(answer.err));
        QVERIFY2(answer.elapsedMs < 30000, qPrintable(QString::number(answer.elapsedMs)));
        // No account was kept.
        QSettings settings(world.confDir() + QStringLiteral("/halvik-vudav.cfg"), QSettings::IniFormat);
        settings.beginGroup(QStringLiteral("Accounts"));
        QVERIFY2(settings.childGroups().isEmpty(), qPrintable(settings.childGroups().join(QLatin1Char(' '))));
    }

    // A password in the server's address is dropped (and the user told so),
    // never used, stored, logged or shown. A set-up that fails leaves
    // nothing behind (no folder it made, no account, no Desktop.ini), so the
    // same command with the right app password then succeeds.
    void setUpKeepsNoSecretAndNothingOfAFailure()
    {
        ProgramTest::World world;
        ProgramTest::DevServerProcess server;
        QVERIFY(server.start(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        QString withSecret = server.base;
        withSecret.replace(QStringLiteral("http://"), QStringLiteral("http://alice:topsecret@"));
        const QString local = world.path(QStringLiteral("new/Sync"));
        const QString log = world.path(QStringLiteral("setup.log"));
        const auto setUp = [&](const QString &appPassword) {
            return runApart(world,
                {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--logfile"), log, QStringLiteral("--logdebug"), QStringLiteral("--serverurl"),
                    withSecret, QStringLiteral("--userid"), QStringLiteral("alice"), QStringLiteral("--apppassword"), appPassword,
                    QStringLiteral("--localdirpath"), local},
                world.environment());
        };
        const QString settingsFile = world.confDir() + QStringLiteral("/halvik-vudav.cfg");

        Answer answer = setUp(QStringLiteral("wrong-app-password-86"));
        QVERIFY2(answer.exitCode == 1, qPrintable(answer.err));
        QVERIFY2(answer.err.contains(QStringLiteral("The user name and password in the server address are not used")), qPrintable(answer.err));
        QVERIFY2(answer.err.contains(QStringLiteral("refused the user name or password of \"alice\"")), qPrintable(answer.err));
        QVERIFY2(!QFileInfo::exists(world.path(QStringLiteral("new"))), qPrintable(filesBelow(world.path(QStringLiteral("new"))).join(QLatin1Char(' '))));
        {
            QSettings settings(settingsFile, QSettings::IniFormat);
            settings.beginGroup(QStringLiteral("Accounts"));
            QVERIFY2(settings.childGroups().isEmpty(), qPrintable(readFile(settingsFile)));
        }
        QVERIFY(!QString(answer.out + answer.err + readFile(log) + readFile(settingsFile)).contains(QLatin1String("topsecret")));
        QVERIFY(!QString(answer.out + answer.err + readFile(log)).contains(QLatin1String("wrong-app-password-86")));

        answer = setUp(QStringLiteral("alice-secret"));
        QVERIFY2(answer.exitCode == 0, qPrintable(answer.err));
        QVERIFY2(QFileInfo(local).isDir(), qPrintable(answer.err));
        const QString stored = readFile(settingsFile);
        QVERIFY2(stored.contains(QStringLiteral("url=") + server.base), qPrintable(stored));
        QVERIFY(!QString(answer.out + answer.err + readFile(log) + stored).contains(QLatin1String("topsecret")));
        // On Linux no file manager reads a Desktop.ini: none lands in the folder.
        const QStringList inFolder = filesBelow(local);
        QVERIFY2(!inFolder.contains(QStringLiteral("Desktop.ini")), qPrintable(inFolder.join(QLatin1Char(' '))));

        // The wizard's override address keeps no password either.
        answer = runApart(world, {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--overrideserverurl"), QStringLiteral("https://alice:topsecret@cloud.example")},
            world.environment());
        QVERIFY2(answer.exitCode == 0, qPrintable(answer.err));
        QSettings settings(settingsFile, QSettings::IniFormat);
        QCOMPARE(settings.value(QStringLiteral("overrideServerUrl")).toString(), QStringLiteral("https://cloud.example"));
        QVERIFY(!readFile(settingsFile).contains(QLatin1String("topsecret")));
    }

    // `cmake --install` into a prefix: the program, its libraries and
    // plug-ins, the desktop entry and the icon land where a Linux desktop
    // looks, and the installed program runs from there.
    void installedProgramRuns()
    {
        QTemporaryDir prefix;
        const QString buildDir = QDir(TestUtils::binaryDir() + QStringLiteral("/..")).absolutePath();
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(HALVIK_CMAKE_COMMAND), {QStringLiteral("--install"), buildDir, QStringLiteral("--prefix"), prefix.path()});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitCode() == 0, install.readAll().constData());
        const QString program = prefix.path() + QStringLiteral("/bin/halvik-drive");
        QVERIFY(QFileInfo(program).isExecutable());
        const QString folder = QFileInfo(program).canonicalPath();
        for (const char *file : {"halvik-reziviror_vfs_suffix.so", "libhalvik-reziviror.so", "libhalvik-drive-lib.so", "sync-exclude.lst"}) {
            QVERIFY2(QFileInfo::exists(folder + QLatin1Char('/') + QLatin1String(file)), file);
        }
        const QString entry = readFile(prefix.path() + QStringLiteral("/share/applications/com.halvik.zizir.desktop"));
        QVERIFY2(entry.contains(QStringLiteral("\nExec=") + program + QLatin1Char('\n')) && entry.contains(QLatin1String("\nIcon=com.halvik.zizir\n")),
            qPrintable(entry));
        QVERIFY(QFileInfo::exists(prefix.path() + QStringLiteral("/share/icons/hicolor/scalable/apps/com.halvik.zizir.svg")));

        // Nothing of the build tree: the build folder is out of reach.
        ProgramTest::World world;
        QProcessEnvironment env = bareEnvironment(world);
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
        QProcess run;
        run.setProcessEnvironment(env);
        run.start(program, {QStringLiteral("--version")});
        QVERIFY(run.waitForFinished(20000));
        QCOMPARE(run.exitCode(), 0);
        QVERIFY(run.readAllStandardOutput().startsWith("HalvikVudav version "));
        QProcess dump;
        dump.start(QStringLiteral("objdump"), {QStringLiteral("-p"), folder + QStringLiteral("/halvik-drive")});
        QVERIFY(dump.waitForFinished(20000));
        const QByteArray headers = dump.readAllStandardOutput();
        QVERIFY2(!headers.contains(buildDir.toUtf8()) && headers.contains("$ORIGIN"), headers.constData());
    }

    // Values are taken as given, also one with a single dash; an ignored
    // --set-language does not swallow the option after it.
    void valuesAreTakenAsGiven_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("dash value of logfile") << QStringList{"--logfile", "-log.txt", "--quit"};
        QTest::newRow("set-language last") << QStringList{"--quit", "--set-language"};
        QTest::newRow("set-language before an option") << QStringList{"--set-language", "--quit"};
        QTest::newRow("logexpire not a number") << QStringList{"--logexpire", "soon", "--quit"};
    }

    void valuesAreTakenAsGiven()
    {
        QFETCH(QStringList, arguments);
        ProgramTest::World world;
        const ProgramTest::Result result = world.run(QStringList{QStringLiteral("--confdir"), world.confDir()} + arguments);
        QVERIFY2(result.exitCode == 0, qPrintable(result.output));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestProgramOptions)
#include "test_program_options.moc"
