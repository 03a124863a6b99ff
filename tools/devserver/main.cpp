/*
 * Turns the command line into a running server: it checks the options, fills one model with users,
 * and connects the request handler, the push socket and the HTTP listener to it before the Qt
 * event loop takes over. The model, server, push socket and listener live on the stack of main and
 * are each given a pointer to one built earlier, so their order matters and destruction runs in
 * reverse. A refused port, user or quota, or a failed listen, ends the program through fail before
 * the event loop starts.
 */
#include "devserver/devserver.h"
#include "devserver/httpserver.h"
#include "devserver/pushserver.h"
#include "devserver/server.h"
#include "devserver/servermodel.h"
#include "devserver/shellroutes.h"
#include "devserver/testcertificates.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QUrl>
#include <QtNetwork/QHostAddress>

#include <cstdio>

namespace {
// Writes to stderr, which keeps stdout for the startup and request lines, and returns the exit
// status so that main can end with "return fail(...)" and still run its destructors.
int fail(const QString &message)
{
    std::fprintf(stderr, "halvik-devserver: %s\n", qPrintable(message));
    return 2;
}

// Reads the number at full width and checks the range before narrowing: 65536 cast straight to
// quint16 would become 0, which means "pick a free port". Empty, negative or non-numeric text
// fails in toUInt. On failure *port keeps its old value.
bool parsePort(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535) {
        return false;
    }
    *port = quint16(value);
    return true;
}
}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvik-devserver"));
    QCoreApplication::setApplicationVersion(DevServer::versionText());
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Development server for the Halvik Zizir client: WebDAV, chunked and bulk uploads,\n"
        "OCS, login flow v2 and the push web socket, on the loopback address only."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption portOption(QStringLiteral("port"), QStringLiteral("HTTP port (0 picks a free one)."), QStringLiteral("port"), QStringLiteral("8080"));
    const QCommandLineOption pushPortOption(QStringLiteral("push-port"), QStringLiteral("Port of the push web socket (0 picks a free one)."), QStringLiteral("port"), QStringLiteral("0"));
    const QCommandLineOption dataOption(QStringLiteral("data"), QStringLiteral("Data folder that keeps the files; without it everything stays in memory."), QStringLiteral("folder"));
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("A user as name:password (repeatable)."), QStringLiteral("name:password"));
    const QCommandLineOption usersFileOption(QStringLiteral("users-file"), QStringLiteral("A file with one name:password per line."), QStringLiteral("file"));
    const QCommandLineOption quotaOption(QStringLiteral("quota"), QStringLiteral("Quota of every user in bytes (default: unlimited)."), QStringLiteral("bytes"));
    const QCommandLineOption tlsCertOption(QStringLiteral("tls-cert"), QStringLiteral("PEM certificate (chain) for TLS."), QStringLiteral("file"));
    const QCommandLineOption tlsKeyOption(QStringLiteral("tls-key"), QStringLiteral("PEM private key for TLS."), QStringLiteral("file"));
    const QCommandLineOption tlsGenerateOption(QStringLiteral("tls-generate"), QStringLiteral("Generate a test CA and server certificate into the folder and serve TLS."), QStringLiteral("folder"));
    const QCommandLineOption asyncOption(QStringLiteral("async-uploads"), QStringLiteral("Answer completed uploads with 202 and a job status to poll."));
    const QCommandLineOption versionOption(QStringLiteral("server-version"), QStringLiteral("Server version to report (default 30.0.2)."), QStringLiteral("version"));
    const QCommandLineOption quietOption(QStringLiteral("quiet"), QStringLiteral("Neither print nor keep a record of requests."));
    parser.addOptions({portOption, pushPortOption, dataOption, userOption, usersFileOption, quotaOption, tlsCertOption, tlsKeyOption,
        tlsGenerateOption, asyncOption, versionOption, quietOption});
    // Ends the program itself for --help, --version and unknown options, so the code below sees
    // only options that were declared above.
    parser.process(app);

    quint16 port = 0;
    quint16 pushPort = 0;
    if (!parsePort(parser.value(portOption), &port)) {
        return fail(QStringLiteral("invalid --port \"%1\": expected a number from 0 to 65535").arg(parser.value(portOption)));
    }
    if (!parsePort(parser.value(pushPortOption), &pushPort)) {
        return fail(QStringLiteral("invalid --push-port \"%1\": expected a number from 0 to 65535").arg(parser.value(pushPortOption)));
    }

    // Users from --user come first and those from the file are appended, so both sources can be
    // used together and pass the same checks below.
    QStringList userSpecs = parser.values(userOption);
    if (parser.isSet(usersFileOption)) {
        QFile f(parser.value(usersFileOption));
        if (!f.open(QIODevice::ReadOnly)) {
            return fail(QStringLiteral("cannot read the users file %1: %2").arg(f.fileName(), f.errorString()));
        }
        for (const QByteArray &line : f.readAll().split('\n')) {
            // Trimming removes the carriage return of CRLF files, but also spaces at the end of a
            // password. A name that starts with "#" can be given only through --user, since such a
            // line counts as a comment here.
            if (!line.trimmed().isEmpty() && !line.trimmed().startsWith('#')) {
                userSpecs.append(QString::fromUtf8(line.trimmed()));
            }
        }
    }
    if (userSpecs.isEmpty()) {
        return fail(QStringLiteral("no users: give at least one --user name:password or a --users-file"));
    }

    QString dataFolder = parser.value(dataOption);
    // The empty folder name must stay empty, as it stands for "in memory"; absolutePath would turn
    // it into the current directory.
    if (!dataFolder.isEmpty()) {
        dataFolder = QDir(dataFolder).absolutePath();
        if (!QDir().mkpath(dataFolder)) {
            return fail(QStringLiteral("cannot create the data folder %1").arg(dataFolder));
        }
    }
    DevServer::ServerModel model(dataFolder);
    for (const QString &spec : std::as_const(userSpecs)) {
        const int colon = spec.indexOf(QLatin1Char(':'));
        const QString name = spec.left(colon);
        // The first colon splits the text, so a password may hold colons itself: "ann:a:b" gives
        // the name "ann" and the password "a:b". A position of -1 means no colon, 0 an empty name,
        // and the last position an empty password. Slashes and a leading dot are refused, which
        // rules out names such as ".." that have a meaning in paths.
        if (colon <= 0 || colon == spec.size() - 1 || name.contains(QLatin1Char('/')) || name.startsWith(QLatin1Char('.'))) {
            // Without a colon, left(-1) returns the whole text, which may be a lone password, so
            // the message shows an ellipsis instead.
            return fail(QStringLiteral("invalid user \"%1\": expected name:password with a plain name").arg(colon > 0 ? name : QStringLiteral("…")));
        }
        model.addUser(name, spec.mid(colon + 1));
        // Applies the same number to each user in turn. Zero is accepted as a quota; without the
        // option setQuota is not called at all.
        if (parser.isSet(quotaOption)) {
            bool ok = false;
            const qint64 quota = parser.value(quotaOption).toLongLong(&ok);
            if (!ok || quota < 0) {
                return fail(QStringLiteral("invalid --quota \"%1\"").arg(parser.value(quotaOption)));
            }
            model.setQuota(name, quota);
        }
    }

    DevServer::Server server(&model);
    if (parser.isSet(versionOption)) {
        server.setVersion(parser.value(versionOption));
    }
    server.setAsyncUploads(parser.isSet(asyncOption));
    // Previews and the browser editors of the file manager's extensions.
    DevServer::ShellRoutes shellRoutes(&server);
    server.setCapabilitiesOverride(DevServer::ShellRoutes::capabilities());
    // The program keeps a short record only: it serves people and benchmarks.
    server.setRecording(!parser.isSet(quietOption), 4096, 1000);
    if (!parser.isSet(quietOption)) {
        // One line per request: method, path and status; never headers or bodies.
        QObject::connect(&server, &DevServer::Server::requestHandled, [](const QByteArray &method, const QString &path, int status) {
            // Percent-encoding keeps a request on one line with three fields even if a name holds
            // spaces or line breaks: "/a b" prints as "/a%20b", with slashes left readable. The
            // flush lets a reader at the other end of a pipe see each line at once.
            std::printf("%s %s %d\n", method.constData(), QUrl::toPercentEncoding(path, "/").constData(), status);
            std::fflush(stdout);
        });
    }

    // Stays null unless a TLS option is given, and the HTTP listener takes a null configuration as
    // plain HTTP. The push socket and the listener get the same value, so both use TLS or neither
    // does. When --tls-generate is set, the certificate and key options are not looked at.
    QSslConfiguration tls;
    if (parser.isSet(tlsGenerateOption)) {
        const QString folder = parser.value(tlsGenerateOption);
        QDir().mkpath(folder);
        const auto certs = DevServer::TestCertificates::generate(folder);
        if (!certs.isValid()) {
            return fail(QStringLiteral("cannot generate test certificates: ") + certs.error);
        }
        tls = certs.serverConfiguration();
        std::printf("test CA certificate: %s\n", qPrintable(certs.caCertificateFile));
    } else if (parser.isSet(tlsCertOption) || parser.isSet(tlsKeyOption)) {
        if (!parser.isSet(tlsCertOption) || !parser.isSet(tlsKeyOption)) {
            return fail(QStringLiteral("--tls-cert and --tls-key go together"));
        }
        const auto certs = DevServer::TestCertificates::load(parser.value(tlsCertOption), parser.value(tlsKeyOption));
        if (!certs.isValid()) {
            return fail(certs.error);
        }
        tls = certs.serverConfiguration();
    }

    DevServer::PushServer push(&model);
    if (!push.listen(pushPort, tls)) {
        return fail(QStringLiteral("cannot listen for the push socket on port %1").arg(pushPort));
    }
    server.setPushServer(&push);

    DevServer::HttpServer http(&server);
    http.setTlsConfiguration(tls);
    if (!http.listen(QHostAddress::LocalHost, port)) {
        return fail(QStringLiteral("cannot listen on 127.0.0.1:%1: %2").arg(port).arg(http.errorString()));
    }
    // Printed only once both sockets listen, so a script that passes port 0 can wait for this line
    // and read the chosen ports from it. The flush is needed because exec does not return while
    // the server runs.
    std::printf("halvik-devserver listening on %s (push %s)\n", http.baseUrl().constData(), push.url().constData());
    std::printf("data: %s\n", dataFolder.isEmpty() ? "in memory" : qPrintable(dataFolder));
    std::fflush(stdout);
    return app.exec();
}
