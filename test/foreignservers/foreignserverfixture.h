#pragma once
// Shared set-up of the tests against servers this project did not write: a
// server process started on loopback for the test (the hostile script, or
// Apache's WebDAV module), and runs of the sync driver against it as a user
// would start it, with its exit code and everything it printed.

#include <QtCore/QCryptographicHash>
#include <QtCore/QDir>
#include <QtCore/QDirIterator>
#include <QtCore/QElapsedTimer>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>

#include <csignal>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ForeignServerTest {

inline QString sourceDir()
{
    return qEnvironmentVariable("HALVIK_SOURCE_DIR");
}

inline QString driverPath()
{
    return qEnvironmentVariable("HALVIK_BINARY_DIR") + QStringLiteral("/bin/halvik-syncdriver");
}

// A program that serves on loopback while the object lives.
class ServerProcess
{
public:
    ServerProcess() = default;
    ServerProcess(const ServerProcess &) = delete;
    ServerProcess &operator=(const ServerProcess &) = delete;
    ~ServerProcess() { stop(); }

    QProcess process;
    int port = 0;

    // The server goes when the test goes, even when the test crashed.
    void startProcess(const QString &program, const QStringList &arguments)
    {
        process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
        process.start(program, arguments);
    }

    void stop()
    {
        if (process.state() != QProcess::NotRunning) {
            process.terminate();
            if (!process.waitForFinished(10000)) {
                process.kill();
                process.waitForFinished(5000);
            }
        }
    }

    // Waits until something accepts connections on the port.
    bool waitForPort(int timeoutMs = 30000)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < timeoutMs && process.state() == QProcess::Running) {
            QTcpSocket socket;
            socket.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
            if (socket.waitForConnected(1000)) {
                return true;
            }
            QTest::qWait(50);
        }
        return false;
    }
};

// The hostile server of one scenario (see hostile_server.py).
class HostileServer : public ServerProcess
{
public:
    explicit HostileServer(const QString &scenario, const QStringList &extraArguments = {})
    {
        stateDir = state.path();
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        startProcess(QStringLiteral("python3"),
            QStringList{sourceDir() + QStringLiteral("/test/foreignservers/hostile_server.py"), QStringLiteral("--scenario"), scenario,
                QStringLiteral("--state-dir"), stateDir}
                + extraArguments);
        // The script names its port once it listens.
        QElapsedTimer clock;
        clock.start();
        process.waitForStarted(30000);
        while (port == 0 && clock.elapsed() < 30000 && process.state() == QProcess::Running) {
            if (!process.canReadLine()) {
                process.waitForReadyRead(1000);
                continue;
            }
            const QByteArray line = process.readLine().trimmed();
            if (line.startsWith("port ")) {
                port = line.mid(5).toInt();
            }
        }
    }

    QTemporaryDir state;
    QString stateDir;

    QString url(const QString &scheme = QStringLiteral("http")) const
    {
        return QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(port);
    }

    // "METHOD path host" for every request the server saw.
    QStringList requests() const
    {
        QFile log(stateDir + QStringLiteral("/requests.log"));
        if (!log.open(QIODevice::ReadOnly)) {
            return {};
        }
        return QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
};

// Apache's WebDAV module (Debian's apache2-bin) serving a folder for alice
// under the Brimvale file URL, with a status.php and capabilities (unless
// left out) of static files in front, as someone would put a plain WebDAV
// server behind the addresses the client asks. Run as this user, or as
// "nobody" when the tests run as root (Apache gives up root for its workers).
class ApacheWebDav : public ServerProcess
{
public:
    enum Capabilities { WithCapabilities, WithoutCapabilities };

    explicit ApacheWebDav(Capabilities capabilities = WithCapabilities)
        : _capabilities(capabilities)
    {
        const QString root = dir.path();
        davDir = root + QStringLiteral("/dav");
        QDir().mkpath(davDir);
        QDir().mkpath(root + QStringLiteral("/run"));
        writeFile(QStringLiteral("status.json"),
            R"({"installed": true, "maintenance": false, "needsDbUpgrade": false, "version": "30.0.2.1", "versionstring": "30.0.2", "productname": "Brimvale"})");
        writeFile(QStringLiteral("capabilities.json"),
            R"({"ocs": {"meta": {"status": "ok", "statuscode": 100, "message": "OK"}, "data": {"capabilities": {"dav": {"chunking": "1.0"}}}}})");
        // mod_authn_file takes "{SHA}" and the base64 of the password's SHA-1.
        writeFile(QStringLiteral("htpasswd"),
            "alice:{SHA}" + QCryptographicHash::hash("secret", QCryptographicHash::Sha1).toBase64() + '\n');
    }

    QTemporaryDir dir;
    QString davDir;

    // Starts Apache; false (with the reason in error) when it cannot run here.
    bool start()
    {
        const QString apache = QStringLiteral("/usr/sbin/apache2");
        if (!QFileInfo::exists(apache)) {
            error = apache + QStringLiteral(" is missing: scripts/setup installs apache2-bin");
            return false;
        }
        const bool asRoot = ::geteuid() == 0;
        if (asRoot && !handOverToNobody()) {
            return false;
        }
        // Apache needs a port of its own before it starts: a free one is
        // asked for, and another taken should someone have been quicker.
        for (int attempt = 0; attempt < 5; ++attempt) {
            port = freePort();
            writeFile(QStringLiteral("httpd.conf"), configuration(asRoot).toUtf8());
            process.setProcessChannelMode(QProcess::ForwardedChannels);
            startProcess(apache, {QStringLiteral("-f"), dir.path() + QStringLiteral("/httpd.conf"), QStringLiteral("-DFOREGROUND")});
            if (process.waitForStarted(10000) && waitForPort()) {
                return true;
            }
            stop();
        }
        error = QStringLiteral("Apache did not start: ") + readFile(QStringLiteral("error.log"));
        return false;
    }

    QString url() const { return QStringLiteral("http://127.0.0.1:%1").arg(port); }

    QString error;

private:
    void writeFile(const QString &name, const QByteArray &content)
    {
        QFile file(dir.path() + QLatin1Char('/') + name);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    QString readFile(const QString &name) const
    {
        QFile file(dir.path() + QLatin1Char('/') + name);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }

    // Apache's workers run as "nobody": they must reach and write the folders.
    bool handOverToNobody()
    {
        const QString root = dir.path();
        if (::chmod(QFile::encodeName(root).constData(), 0755) != 0) {
            error = QStringLiteral("cannot open %1 to the server").arg(root);
            return false;
        }
        for (const QString &path : QStringList{davDir, root + QStringLiteral("/run")}) {
            if (::chown(QFile::encodeName(path).constData(), 65534, 65534) != 0) {
                error = QStringLiteral("cannot hand %1 to nobody").arg(path);
                return false;
            }
        }
        return true;
    }

    static int freePort()
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost, 0);
        return probe.serverPort();
    }

    const Capabilities _capabilities;

    QString configuration(bool asRoot) const
    {
        const QString root = dir.path();
        const QString modules = QStringLiteral("/usr/lib/apache2/modules/");
        QString conf = QStringLiteral("ServerRoot %1\nServerName 127.0.0.1\nListen 127.0.0.1:%2\n"
                                      "PidFile %1/run/httpd.pid\nDefaultRuntimeDir %1/run\nErrorLog %1/error.log\nLogLevel warn\n")
                           .arg(root)
                           .arg(port);
        for (const char *module : {"mpm_event", "authn_core", "authn_file", "authz_core", "authz_user", "auth_basic", "alias", "dav", "dav_fs"}) {
            conf += QStringLiteral("LoadModule %1_module %2mod_%1.so\n").arg(QLatin1String(module), modules);
        }
        if (asRoot) {
            conf += QStringLiteral("User nobody\nGroup nogroup\n");
        }
        conf += QStringLiteral(
            "DavLockDB %1/run/davlock\n"
            "Alias /status.php %1/status.json\n"
            "%2"
            "Alias /remote.php/dav/files/alice %1/dav\n"
            "<Directory %1>\n  Require all granted\n</Directory>\n"
            "<Files \"*.json\">\n  ForceType application/json\n</Files>\n"
            "<Directory %1/dav>\n  Dav On\n  AuthType Basic\n  AuthName \"dav\"\n  AuthUserFile %1/htpasswd\n  Require valid-user\n</Directory>\n")
                    .arg(root,
                        _capabilities == WithCapabilities ? QStringLiteral("Alias /ocs/v1.php/cloud/capabilities %1/capabilities.json\n").arg(root)
                                                          : QString());
        return conf;
    }
};

struct DriverResult
{
    int exitCode = -1;
    QString output; // standard output and error
    qint64 elapsedMs = 0;

    // The driver's "peak memory" line, in KiB; -1 without one.
    qint64 peakMemoryKiB() const
    {
        static const QRegularExpression line(QStringLiteral("peak memory: (\\d+) KiB"));
        const auto match = line.match(output);
        return match.hasMatch() ? match.captured(1).toLongLong() : -1;
    }
};

// A local folder and runs of the driver on it.
class Driver
{
public:
    Driver()
    {
        local = dir.path() + QStringLiteral("/local/");
        QDir().mkpath(local);
    }

    QTemporaryDir dir;
    QString local;
    QString user = QStringLiteral("alice");
    QString password = QStringLiteral("secret");

    DriverResult run(const QString &url, const QStringList &extraArguments = {}, const QProcessEnvironment &extraEnvironment = {},
        int timeoutMs = 240000)
    {
        QProcess driver;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HALVIK_PASSWORD"), password);
        env.insert(extraEnvironment);
        driver.setProcessEnvironment(env);
        driver.setProcessChannelMode(QProcess::MergedChannels);
        DriverResult result;
        QElapsedTimer clock;
        clock.start();
        driver.start(driverPath(), QStringList{QStringLiteral("--user"), user} + extraArguments + QStringList{local, url});
        if (!driver.waitForFinished(timeoutMs)) {
            driver.kill();
            driver.waitForFinished(5000);
            result.output = QString::fromUtf8(driver.readAll()) + QStringLiteral("\n[the driver did not finish]");
            return result;
        }
        result.elapsedMs = clock.elapsed();
        result.exitCode = driver.exitStatus() == QProcess::NormalExit ? driver.exitCode() : -1;
        result.output = QString::fromUtf8(driver.readAll());
        return result;
    }

    // Every entry of the local folder, relative, the journal left out.
    QStringList localEntries() const
    {
        QStringList entries;
        QDirIterator it(local, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next().mid(local.size());
            if (!path.startsWith(QLatin1String(".sync_"))) {
                entries.append(path);
            }
        }
        entries.sort();
        return entries;
    }

    QByteArray readLocal(const QString &path) const
    {
        QFile file(local + path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
};

}
