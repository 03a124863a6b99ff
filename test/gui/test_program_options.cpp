// The program's command line as a user meets it: every wrong use names the
// fault, points to --help and ends with 1 before anything else happens; help
// and version need neither a display nor a session and never wait; what
// needs no window runs without a display; every account set-up from the
// command line ends with its own answer, keeps no password of an address and
// leaves nothing behind when it fails; no program loads a library from the
// folder it was started from, built or installed.

#include "gui/accountsetupfromcommandlinejob.h"
#include "programprocess.h"
#include "testutils/testmain.h"

#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QMap>
#include <QtCore/QRegularExpression>
#include <QtCore/QSettings>
#include <QtNetwork/QTcpServer>
#include <QtTest/QTest>

namespace {

// The run-time search path (RUNPATH or RPATH) of every ELF file below the
// folder, by path relative to it.
QMap<QString, QStringList> searchPaths(const QString &folder)
{
    QMap<QString, QStringList> paths;
    QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QFileInfo info(files.next());
        QFile file(info.filePath());
        if (!file.open(QIODevice::ReadOnly) || file.read(4) != QByteArray("\x7f" "ELF")) {
            continue;
        }
        QProcess readelf;
        readelf.start(QStringLiteral("readelf"), {QStringLiteral("-d"), info.filePath()});
        readelf.waitForFinished(20000);
        static const QRegularExpression entry(QStringLiteral("\\((?:RUNPATH|RPATH)\\)[^\\[]*\\[([^\\]]*)\\]"));
        const auto match = entry.match(QString::fromLocal8Bit(readelf.readAllStandardOutput()));
        paths.insert(QDir(folder).relativeFilePath(info.filePath()), match.hasMatch() ? match.captured(1).split(QLatin1Char(':')) : QStringList());
    }
    return paths;
}

// Entries that make the loader look in the folder a program was started
// from: empty ones and relative ones (only $ORIGIN is relative to the file).
QStringList workingFolderEntries(const QMap<QString, QStringList> &paths)
{
    QStringList found;
    for (auto it = paths.cbegin(); it != paths.cend(); ++it) {
        for (const QString &entry : it.value()) {
            if (entry.isEmpty() || (!entry.startsWith(QLatin1Char('/')) && !entry.startsWith(QLatin1String("$ORIGIN")))) {
                found.append(it.key() + QStringLiteral(": [") + it.value().join(QLatin1Char(':')) + QLatin1Char(']'));
                break;
            }
        }
    }
    return found;
}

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

// The servers of the set-up's failures: @BASE in an argument is the
// development server (alice, "alice-secret"), @REFUSED a port nobody listens
// on, @SILENT a server that never answers.
struct SetUpServers
{
    ProgramTest::DevServerProcess server;
    QTcpServer silent;
    quint16 refusedPort = 0;

    bool start()
    {
        QTcpServer probe;
        if (!probe.listen(QHostAddress::LocalHost)) {
            return false;
        }
        refusedPort = probe.serverPort();
        return server.start(QStringLiteral("alice"), QStringLiteral("alice-secret")) && silent.listen(QHostAddress::LocalHost);
    }

    QStringList resolved(QStringList arguments) const
    {
        for (QString &argument : arguments) {
            argument.replace(QStringLiteral("@BASE"), server.base);
            argument.replace(QStringLiteral("@REFUSED"), QStringLiteral("http://127.0.0.1:%1").arg(refusedPort));
            argument.replace(QStringLiteral("@SILENT"), QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()));
        }
        return arguments;
    }
};

QStringList accountsIn(const QString &settingsFile)
{
    QSettings settings(settingsFile, QSettings::IniFormat);
    settings.beginGroup(QStringLiteral("Accounts"));
    return settings.childGroups();
}

}

class TestProgramOptions : public QObject
{
    Q_OBJECT

    // The program the set-ups are handed to, started by the first that
    // needs it, with no account and the failures' short network timeout.
    struct RunningProgram
    {
        ProgramTest::World world;
        SetUpServers servers;
        QProcessEnvironment env;
        std::unique_ptr<QProcess> process;
    };
    std::unique_ptr<RunningProgram> _running;

    RunningProgram *runningProgram()
    {
        if (!_running) {
            auto running = std::make_unique<RunningProgram>();
            if (!running->servers.start()) {
                return nullptr;
            }
            running->env = running->world.environment();
            running->env.insert(QStringLiteral("FERROW_TIMEOUT"), QStringLiteral("3"));
            running->process = std::make_unique<QProcess>();
            running->process->setProcessEnvironment(running->env);
            running->process->setProcessChannelMode(QProcess::MergedChannels);
            running->process->start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"),
                {QStringLiteral("--confdir"), running->world.confDir(), QStringLiteral("--background")});
            if (!running->process->waitForStarted()
                || !QTest::qWaitFor([&] { return QFile::exists(running->world.runtimeDir() + QStringLiteral("/halvik-drive-instance.socket")); }, 30000)) {
                return nullptr;
            }
            _running = std::move(running);
        }
        return _running.get();
    }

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

    // On a display, with nothing of the start on a terminal, as a script
    // asks: the text goes to the file and the start ends, no box waits for
    // a click. The options stay in two columns on an 80-column terminal.
    void helpNeverWaits_data()
    {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("expected");
        QTest::newRow("help") << "--help" << "  --help, -h                 : show this help screen.";
        QTest::newRow("version") << "--version" << "Using Qt ";
    }

    void helpNeverWaits()
    {
        QFETCH(QString, option);
        QFETCH(QString, expected);
        QVERIFY2(!qEnvironmentVariableIsEmpty("DISPLAY"), "runs on the display of scripts/with-test-session");
        ProgramTest::World world;
        QProcessEnvironment env = world.environment();
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        const QString file = world.path(QStringLiteral("f"));
        QProcess process;
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::MergedChannels);
        process.setStandardInputFile(QProcess::nullDevice());
        process.setStandardOutputFile(file);
        process.start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"), {option});
        QSignalSpy finished(&process, &QProcess::finished);
        if (!finished.wait(20000)) {
            process.kill();
            process.waitForFinished();
            QFAIL("the start waits");
        }
        QCOMPARE(process.exitCode(), 0);
        const QString text = readFile(file);
        QVERIFY2(text.contains(expected), qPrintable(text));
        if (option != QLatin1String("--help")) {
            return;
        }
        const QStringList lines = text.split(QLatin1Char('\n'));
        const qsizetype options = lines.indexOf(QStringLiteral("Options:"));
        QVERIFY2(options > 0 && lines.size() > options + 25, qPrintable(text));
        for (qsizetype i = options + 1; i < lines.size(); ++i) {
            const QString &line = lines.at(i);
            if (line.isEmpty()) {
                continue;
            }
            QVERIFY2(line.size() <= 79, qPrintable(line));
            const bool optionLine = line.startsWith(QLatin1String("  -")) && line.indexOf(QLatin1Char(':')) == 29 && line.mid(28, 3) == QLatin1String(" : ");
            const bool continued = line.startsWith(QString(31, QLatin1Char(' '))) && line.at(31) != QLatin1Char(' ');
            QVERIFY2(optionLine || continued, qPrintable(line));
        }
        QVERIFY2(text.contains(QStringLiteral("  --reverse                  : use a reverse layout direction.")), qPrintable(text));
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
        QTest::newRow("folder alone") << QStringList{"--localdirpath", "Sync"} << "needs --serverurl and --userid; --serverurl and --userid are missing";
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
        SetUpServers servers;
        QVERIFY(servers.start());
        QProcessEnvironment env = world.environment();
        env.insert(QStringLiteral("FERROW_TIMEOUT"), QStringLiteral("3"));
        const Answer answer = runApart(world, QStringList{QStringLiteral("--confdir"), world.confDir()} + servers.resolved(arguments), env, 40000);
        QVERIFY2(answer.exitCode == 1, qPrintable(QString::number(answer.exitCode) + QLatin1Char(' ') + answer.err));
        QVERIFY2(answer.err.contains(message), qPrintable(answer.err));
        QVERIFY2(!answer.err.contains(QStringLiteral("Could not fetch username.")), qPrintable(answer.err));
        QVERIFY2(answer.elapsedMs < 30000, qPrintable(QString::number(answer.elapsedMs)));
        // Nothing was kept: no settings, no logs.
        const QStringList left = QDir(world.confDir()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QVERIFY2(left.isEmpty(), qPrintable(left.join(QLatin1Char(' '))));
    }

    // The same set-ups while the program runs: each is handed to it, and the
    // later start says the running program's answer and ends with the exit
    // code of its own set-up; nothing else reaches its terminal, and the
    // running program keeps no account.
    void setUpHandedToTheRunningProgramSaysWhy_data()
    {
        setUpFailuresSayWhy_data();
    }

    void setUpHandedToTheRunningProgramSaysWhy()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QString, message);
        RunningProgram *running = runningProgram();
        QVERIFY(running);
        const QString conf = running->world.confDir();
        const Answer answer = runApart(running->world, QStringList{QStringLiteral("--confdir"), conf} + running->servers.resolved(arguments), running->env, 40000);
        QVERIFY2(answer.exitCode == 1, qPrintable(QString::number(answer.exitCode) + QLatin1Char(' ') + answer.err));
        QVERIFY2(answer.err.contains(message), qPrintable(answer.err));
        const QStringList lines = answer.err.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(!answer.err.contains(QLatin1String("brimvale.")) && lines.size() <= 3, qPrintable(answer.err));
        QVERIFY2(answer.elapsedMs < 30000, qPrintable(QString::number(answer.elapsedMs)));
        QCOMPARE(running->process->state(), QProcess::Running);
        QCOMPARE(accountsIn(conf + QStringLiteral("/halvik-vudav.cfg")), QStringList());
    }

    // A good set-up handed to the running program without an account: the
    // program adds the account and syncs it, and the later start ends with
    // 0 and the set-up's words; the same again is refused as a direct one is.
    void setUpHandedToTheRunningProgramSucceeds()
    {
        RunningProgram *running = runningProgram();
        QVERIFY(running);
        const QString base = running->servers.server.base;
        QFile content(running->world.path(QStringLiteral("from-server.txt")));
        QVERIFY(content.open(QIODevice::WriteOnly));
        content.write("on the server first");
        content.close();
        QCOMPARE(QProcess::execute(QStringLiteral("curl"), {QStringLiteral("-fsS"), QStringLiteral("-u"), QStringLiteral("alice:alice-secret"),
                                                             QStringLiteral("-T"), content.fileName(), base + QStringLiteral("/remote.php/dav/files/alice/from-server.txt")}),
            0);
        const QString local = running->world.path(QStringLiteral("Sync"));
        const QStringList setUp{QStringLiteral("--confdir"), running->world.confDir(), QStringLiteral("--serverurl"), base, QStringLiteral("--userid"),
            QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("alice-secret"), QStringLiteral("--localdirpath"), local};
        Answer answer = runApart(running->world, setUp, running->env);
        QVERIFY2(answer.exitCode == 0, qPrintable(QString::number(answer.exitCode) + QLatin1Char(' ') + answer.err));
        QCOMPARE(answer.err, QStringLiteral("Account alice@127.0.0.1:%1 setup from command line success.\n").arg(base.section(QLatin1Char(':'), -1)));
        QCOMPARE(answer.out, QString());
        QTRY_COMPARE_WITH_TIMEOUT(readFile(local + QStringLiteral("/from-server.txt")), QStringLiteral("on the server first"), 60000);

        answer = runApart(running->world, setUp, running->env);
        QVERIFY2(answer.exitCode == 1 && answer.err.contains(QStringLiteral("Account alice already exists!")), qPrintable(answer.err));

        QCOMPARE(runApart(running->world, {QStringLiteral("--quit")}, running->env).exitCode, 0);
        QCOMPARE(ProgramTest::World::finish(*running->process).exitCode, 0);
        _running.reset();
    }

    // The app password leaves the process's argument list, which every
    // local user may read, as soon as the program has read it; the set-up
    // still has it (it reaches the server: see the set-ups that succeed).
    void appPasswordLeavesTheArgumentList()
    {
        ProgramTest::World world;
        QTcpServer silent; // keeps the set-up waiting
        QVERIFY(silent.listen(QHostAddress::LocalHost));
        auto setUp = world.start({QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--serverurl"),
            QStringLiteral("http://127.0.0.1:%1").arg(silent.serverPort()), QStringLiteral("--userid"), QStringLiteral("alice"),
            QStringLiteral("--apppassword"), QStringLiteral("app-password-86"), QStringLiteral("--logdebug")});
        QVERIFY(setUp->waitForStarted());
        const auto shown = [&setUp] {
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(setUp->processId()));
            return cmdline.open(QIODevice::ReadOnly) ? cmdline.readAll() : QByteArray();
        };
        QTRY_VERIFY2_WITH_TIMEOUT(shown().contains(QByteArrayLiteral("--apppassword\0***************\0--logdebug")),
            shown().replace('\0', ' ').constData(), 20000);
        QVERIFY2(!shown().contains("app-password-86"), shown().replace('\0', ' ').constData());
        setUp->kill();
        setUp->waitForFinished();
    }

    // A failed set-up takes away what it made and nothing else: a
    // configuration folder it had to make goes (with its parents it made),
    // settings that were there keep their bytes, what sat in the folder
    // before stays, and a log folder that was there keeps the run's log.
    void failedSetUpLeavesTheFolderAsItWas()
    {
        ProgramTest::World world;
        ProgramTest::DevServerProcess server;
        QVERIFY(server.start(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        QProcessEnvironment env = world.environment();
        quint16 refusedPort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            refusedPort = probe.serverPort();
        }
        const QString refused = QStringLiteral("http://127.0.0.1:%1").arg(refusedPort);
        const auto setUp = [&](const QString &confDir, const QString &url, const QString &user) {
            return runApart(world,
                {QStringLiteral("--confdir"), confDir, QStringLiteral("--serverurl"), url, QStringLiteral("--userid"), user,
                    QStringLiteral("--apppassword"), QStringLiteral("alice-secret")},
                env);
        };

        // A folder that did not exist, two levels deep.
        const QString made = world.path(QStringLiteral("made"));
        Answer answer = setUp(made + QStringLiteral("/conf"), refused, QStringLiteral("alice"));
        QVERIFY2(answer.exitCode == 1 && answer.err.contains(QStringLiteral("Connection refused")), qPrintable(answer.err));
        QVERIFY2(!QFileInfo::exists(made), qPrintable(filesBelow(made).join(QLatin1Char(' '))));

        // The log the user asked for stays, with the folders that hold it.
        const QString asked = made + QStringLiteral("/conf/setup.log");
        answer = runApart(world,
            {QStringLiteral("--confdir"), made + QStringLiteral("/conf"), QStringLiteral("--logfile"), asked, QStringLiteral("--serverurl"), refused,
                QStringLiteral("--userid"), QStringLiteral("alice")},
            env);
        QVERIFY2(answer.exitCode == 1, qPrintable(answer.err));
        QCOMPARE(filesBelow(made), QStringList{QStringLiteral("conf/setup.log")});
        QVERIFY2(readFile(asked).contains(QStringLiteral("Connection refused")), qPrintable(readFile(asked)));

        // A folder with an account: a second account is refused, and the
        // settings and the logs of the first stay as they were.
        const QString conf = world.path(QStringLiteral("kept"));
        answer = setUp(conf, server.base, QStringLiteral("alice"));
        QVERIFY2(answer.exitCode == 0, qPrintable(answer.err));
        QFile userFile(conf + QStringLiteral("/user-notes.txt"));
        QVERIFY(userFile.open(QIODevice::WriteOnly));
        userFile.close();
        const QStringList before = filesBelow(conf);
        const QString settingsBefore = readFile(conf + QStringLiteral("/halvik-vudav.cfg"));
        QVERIFY2(before.contains(QStringLiteral("halvik-vudav.cfg")) && before.size() > 2, qPrintable(before.join(QLatin1Char(' '))));
        for (const QString &user : {QStringLiteral("bob"), QStringLiteral("alice")}) {
            answer = setUp(conf, server.base, user);
            QVERIFY2(answer.exitCode == 1, qPrintable(answer.err));
            QCOMPARE(readFile(conf + QStringLiteral("/halvik-vudav.cfg")), settingsBefore);
            // The logger rotates its own files; everything else is as it was.
            const auto outsideLogs = [](QStringList files) {
                files.removeIf([](const QString &file) { return file.startsWith(QLatin1String("logs/")); });
                files.sort();
                return files;
            };
            const QStringList after = filesBelow(conf);
            QCOMPARE(outsideLogs(after), outsideLogs(before));
            QVERIFY2(QFileInfo(conf + QStringLiteral("/logs")).isDir(), qPrintable(after.join(QLatin1Char(' '))));
        }
    }

    // Without a display (over ssh, in a container) what needs no window
    // runs: an account set-up, --quit, a hand-over to the running
    // instance. A start that would show the tray and windows ends with 1,
    // says what it needs and how to sync headless, and writes nothing.
    void startsWithoutADisplay()
    {
        ProgramTest::World world;
        ProgramTest::DevServerProcess server;
        QVERIFY(server.start(QStringLiteral("alice"), QStringLiteral("alice-secret")));
        // The session bus stays: the app password goes to the keychain.
        QProcessEnvironment noDisplay = world.environment();
        for (const char *name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
            noDisplay.remove(QLatin1String(name));
        }
        const QString conf = world.path(QStringLiteral("headless"));

        Answer answer = runApart(world, {QStringLiteral("--confdir"), conf, QStringLiteral("--background")}, noDisplay);
        QVERIFY2(answer.exitCode == 1, qPrintable(QString::number(answer.exitCode) + QLatin1Char(' ') + answer.err));
        QVERIFY2(answer.err.contains(QStringLiteral("halvik-drive shows its tray icon and windows on a display, and none is set")), qPrintable(answer.err));
        QVERIFY2(answer.err.contains(QStringLiteral("QT_QPA_PLATFORM=offscreen halvik-drive --background")), qPrintable(answer.err));
        QVERIFY2(!QFileInfo::exists(conf), qPrintable(filesBelow(conf).join(QLatin1Char(' '))));
        answer = runApart(world, {QStringLiteral("--confdir"), conf}, noDisplay);
        QVERIFY2(answer.exitCode == 1 && answer.err.contains(QStringLiteral("none is set")), qPrintable(answer.err));

        answer = runApart(world, {QStringLiteral("--confdir"), conf, QStringLiteral("--quit")}, noDisplay);
        QVERIFY2(answer.exitCode == 0, qPrintable(QString::number(answer.exitCode) + QLatin1Char(' ') + answer.err));

        answer = runApart(world,
            {QStringLiteral("--confdir"), conf, QStringLiteral("--serverurl"), server.base, QStringLiteral("--userid"), QStringLiteral("alice"),
                QStringLiteral("--apppassword"), QStringLiteral("alice-secret")},
            noDisplay);
        QVERIFY2(answer.exitCode == 0, qPrintable(QString::number(answer.exitCode) + QLatin1Char(' ') + answer.err));
        QVERIFY2(answer.err.contains(QStringLiteral("setup from command line success")), qPrintable(answer.err));

        // The hint holds: drawn offscreen, the account syncs headless; a
        // later start without a display ends it.
        auto primary = world.start({QStringLiteral("--confdir"), conf, QStringLiteral("--background")});
        QVERIFY(primary->waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(world.runtimeDir() + QStringLiteral("/halvik-drive-instance.socket")), 30000);
        answer = runApart(world, {QStringLiteral("--quit")}, noDisplay);
        QVERIFY2(answer.exitCode == 0, qPrintable(QString::number(answer.exitCode) + QLatin1Char(' ') + answer.err));
        QCOMPARE(ProgramTest::World::finish(*primary).exitCode, 0);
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
        const auto installedPaths = searchPaths(folder);
        QVERIFY(installedPaths.contains(QStringLiteral("libhalvik-reziviror.so")));
        const QStringList unsafe = workingFolderEntries(installedPaths);
        QVERIFY2(unsafe.isEmpty(), qPrintable(unsafe.join(QLatin1Char('\n'))));

        // The installed program finds its translations: a start that
        // reaches them (a set-up nobody answers) logs no missing folder.
        QVERIFY(QFileInfo(folder + QStringLiteral("/i18n")).isDir());
        quint16 refusedPort = 0;
        {
            QTcpServer probe;
            QVERIFY(probe.listen(QHostAddress::LocalHost));
            refusedPort = probe.serverPort();
        }
        const QString log = world.path(QStringLiteral("installed.log"));
        QProcessEnvironment english = world.environment();
        english.remove(QStringLiteral("LD_LIBRARY_PATH"));
        english.insert(QStringLiteral("LANG"), QStringLiteral("en_US.UTF-8"));
        english.remove(QStringLiteral("LANGUAGE"));
        english.remove(QStringLiteral("LC_ALL"));
        run.setProcessEnvironment(english);
        run.start(program, {QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--logfile"), log, QStringLiteral("--logdebug"),
                               QStringLiteral("--serverurl"), QStringLiteral("http://127.0.0.1:%1").arg(refusedPort), QStringLiteral("--userid"),
                               QStringLiteral("alice"), QStringLiteral("--apppassword"), QStringLiteral("alice-secret")});
        QVERIFY(run.waitForFinished(60000));
        QCOMPARE(run.exitCode(), 1);
        const QString logged = readFile(log);
        QVERIFY2(logged.contains(QStringLiteral("System UI languages are:")), qPrintable(logged));
        for (const char *warning : {"folder containing translations is missing", "Running from build location", "translation catalog failed to load"}) {
            QVERIFY2(!logged.contains(QLatin1String(warning)), warning);
        }
    }

    // No binary or library of the build tree makes the loader look in the
    // folder it was started from: a libz.so.1 or libzip.so.4 there is
    // never loaded.
    void noLibraryFromTheWorkingFolder()
    {
        const auto paths = searchPaths(TestUtils::binaryDir());
        QVERIFY(paths.contains(QStringLiteral("halvik-drive")) && paths.contains(QStringLiteral("halvik-reziviror_vfs_suffix.so")));
        const QStringList unsafe = workingFolderEntries(paths);
        QVERIFY2(unsafe.isEmpty(), qPrintable(unsafe.join(QLatin1Char('\n'))));

        ProgramTest::World world;
        QStringList planted;
        for (const char *name : {"libz.so.1", "libzip.so.4"}) {
            for (const char *system : {"/lib/x86_64-linux-gnu/", "/usr/lib/x86_64-linux-gnu/"}) {
                if (QFile::copy(QLatin1String(system) + QLatin1String(name), world.path(QLatin1String(name)))) {
                    planted.append(QLatin1String(name));
                    break;
                }
            }
        }
        QCOMPARE(planted.size(), 2);
        QProcessEnvironment env = world.environment();
        env.remove(QStringLiteral("LD_LIBRARY_PATH"));
        env.insert(QStringLiteral("LD_DEBUG"), QStringLiteral("libs"));
        const Answer answer = runApart(world, {QStringLiteral("--version")}, env, 20000);
        QCOMPARE(answer.exitCode, 0);
        static const QRegularExpression tried(QStringLiteral("trying file=(\\S+)"));
        QStringList relative;
        for (auto it = tried.globalMatch(answer.err); it.hasNext();) {
            const QString file = it.next().captured(1);
            if (!file.startsWith(QLatin1Char('/'))) {
                relative.append(file);
            }
        }
        QVERIFY2(relative.isEmpty(), qPrintable(relative.join(QLatin1Char(' '))));
        QVERIFY2(!answer.err.contains(world.dir.path()), qPrintable(answer.err.left(4000)));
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
