#pragma once
// Starting the real program in a world of its own: private settings, data,
// runtime and temporary folders (so its single-instance socket meets only the
// starts of the same test, and what a killed start leaves goes with the world),
// drawn offscreen.

#include "gui/application.h"
#include "gui/processentry.h"
#include "testutils/testutils.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtTest/QSignalSpy>

#include <functional>
#include <memory>
#include <vector>

namespace ProgramTest {

struct Result
{
    int exitCode = -2; // -2: did not end in time or crashed
    QString output;
};

class World
{
public:
    QTemporaryDir dir;

    World()
    {
        for (const char *sub : {"data", "config", "cache", "runtime", "conf", "tmp"}) {
            QDir().mkpath(path(QLatin1String(sub)));
        }
        QFile::setPermissions(runtimeDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

    QString path(const QString &sub) const { return dir.path() + QLatin1Char('/') + sub; }
    QString runtimeDir() const { return path(QStringLiteral("runtime")); }
    QString confDir() const { return path(QStringLiteral("conf")); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("XDG_DATA_HOME"), path(QStringLiteral("data")));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), path(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), path(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir());
        env.insert(QStringLiteral("TMPDIR"), path(QStringLiteral("tmp")));
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        return env;
    }

    // A started program; the caller waits for it.
    std::unique_ptr<QProcess> start(const QStringList &arguments) const
    {
        auto process = std::make_unique<QProcess>();
        process->setProcessEnvironment(environment());
        process->setProcessChannelMode(QProcess::MergedChannels);
        process->setWorkingDirectory(dir.path());
        process->start(TestUtils::binaryDir() + QStringLiteral("/halvik-drive"), arguments);
        return process;
    }

    static Result finish(QProcess &process, int timeoutMs = 60000)
    {
        if (process.state() != QProcess::NotRunning) {
            // The event loop keeps running: waitForFinished would block it.
            QSignalSpy finished(&process, &QProcess::finished);
            if (!finished.wait(timeoutMs)) {
                process.kill();
                process.waitForFinished();
                return {-2, QString::fromLocal8Bit(process.readAll())};
            }
        }
        const int code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
        return {code, QString::fromLocal8Bit(process.readAll())};
    }

    Result run(const QStringList &arguments, int timeoutMs = 60000) const
    {
        auto process = start(arguments);
        return finish(*process, timeoutMs);
    }

    QString readLog(const QString &file) const
    {
        QFile f(file);
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
    }
};

}

namespace ProgramTest {

// The program's start in this process (a child of the test), as its main runs
// it, with the notification area's pauses given: the arguments follow the
// program's name. before() sees the application object before the start.
inline int runProgramHere(const QStringList &arguments, FRW::TrayPauses trayPauses, const std::function<void(FRW::Application &)> &before = {})
{
    static QList<QByteArray> storage{QByteArrayLiteral("halvik-drive")};
    static std::vector<char *> argv;
    for (const QString &argument : arguments) {
        storage.append(argument.toLocal8Bit());
    }
    for (QByteArray &argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    int argc = int(storage.size());

    // The virtual-file plug-ins are built beside the program.
    QCoreApplication::addLibraryPath(TestUtils::binaryDir());
    const QString style = FRW::prepareProcess();
    FRW::Application app(argc, argv.data());
    if (before) {
        before(app);
    }
    return FRW::runApplication(app, style, trayPauses);
}

// The development server as a program on loopback, with one user; with a
// TLS folder, over TLS with a certificate made there for the test, whose
// authority this machine does not trust (server.pem is the server's own).
class DevServerProcess
{
public:
    QProcess process;
    QString base; // http://127.0.0.1:<port>, or https://localhost:<port>

    bool start(const QString &user, const QString &password, const QString &tlsFolder = QString())
    {
        QStringList arguments{QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--user"), user + QLatin1Char(':') + password};
        if (!tlsFolder.isEmpty()) {
            arguments << QStringLiteral("--tls-generate") << tlsFolder << QStringLiteral("--quiet");
        }
        process.setProcessChannelMode(QProcess::SeparateChannels);
        process.start(TestUtils::binaryDir() + QStringLiteral("/halvik-devserver"), arguments);
        // Making the certificates comes first; the address is on the line that says it listens.
        static constexpr char listening[] = "halvik-devserver listening on ";
        QByteArray banner;
        while (!banner.contains(listening) || !banner.endsWith('\n')) {
            if (!process.waitForReadyRead(30000)) {
                return false;
            }
            banner += process.readAllStandardOutput();
        }
        const QByteArray line = banner.mid(banner.indexOf(listening) + qsizetype(sizeof(listening)) - 1);
        base = QString::fromLatin1(line.left(line.indexOf('\n')).split(' ').first().trimmed());
        return base.startsWith(tlsFolder.isEmpty() ? QStringLiteral("http://127.0.0.1:") : QStringLiteral("https://"));
    }

    ~DevServerProcess()
    {
        process.terminate();
        process.waitForFinished(10000);
    }
};

// The account set up the way the README does it; true on exit code 0.
inline bool setUpAccount(const World &world, const DevServerProcess &server, const QString &user, const QString &password,
    const QString &localDir, QString *output = nullptr)
{
    const Result result = world.run({QStringLiteral("--confdir"), world.confDir(), QStringLiteral("--serverurl"), server.base,
        QStringLiteral("--userid"), user, QStringLiteral("--apppassword"), password, QStringLiteral("--localdirpath"), localDir});
    if (output) {
        *output = result.output;
    }
    return result.exitCode == 0;
}

}
