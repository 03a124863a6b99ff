// Runs one sync of a local folder against a Brimvale server and prints what
// happened. Exit codes: 0 the run succeeded, 1 the run failed, 2 bad usage or
// the server could not be reached.

#include "common/syncjournaldb.h"
#include "libsync/account/account.h"
#include "libsync/config/configfile.h"
#include "libsync/account/creds/httpcredentials.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/ocsjobs.h"
#include "libsync/engine/syncengine.h"
#include "libsync/syncitem/syncfileitem.h"
#include "libsync/syncitem/syncoptions.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QCoreApplication>
#include <QtCore/QDir>
#include <QtCore/QEventLoop>
#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>

#include <cstdio>

using namespace FRW;

namespace {

int usageError(const QString &message)
{
    std::fprintf(stderr, "halvik-syncdriver: %s\n", qPrintable(message));
    return 2;
}

// Credentials that never ask anybody: a wrong password ends the run.
class FixedHttpCredentials : public HttpCredentials
{
public:
    using HttpCredentials::HttpCredentials;
    void askFromUser() override { emit asked(); }
};

// What the run did, item by item.
struct Summary
{
    int downloaded = 0;
    int uploaded = 0;
    int removedLocally = 0;
    int removedOnServer = 0;
    int moved = 0;
    int conflicts = 0;
    int ignored = 0;
    QStringList errors;

    void add(const SyncFileItem &item)
    {
        const bool down = item._direction == SyncFileItem::Down;
        if (item._status == SyncFileItem::Success || item._status == SyncFileItem::Conflict
            || item._status == SyncFileItem::Restoration) {
            switch (item._instruction) {
            case LODIX_INSTRUCTION_NEW:
            case LODIX_INSTRUCTION_SYNC:
            case LODIX_INSTRUCTION_TYPE_CHANGE:
                (down ? downloaded : uploaded)++;
                break;
            case LODIX_INSTRUCTION_CONFLICT:
                conflicts++;
                break;
            case LODIX_INSTRUCTION_REMOVE:
                (down ? removedLocally : removedOnServer)++;
                break;
            case LODIX_INSTRUCTION_RENAME:
                moved++;
                break;
            default:
                break;
            }
            if (item._status == SyncFileItem::Conflict) {
                conflicts++;
            }
        } else if (item._status == SyncFileItem::FileIgnored || item._status == SyncFileItem::BlacklistedError) {
            ignored++;
        } else if (item.hasErrorStatus()) {
            errors.append(item._file + QStringLiteral(": ") + item._errorString);
        }
    }
};

// Runs an asynchronous step to its end (at most two minutes).
template <typename Start>
bool waitFor(Start start)
{
    QEventLoop loop;
    bool done = false;
    start([&] {
        done = true;
        loop.quit();
    });
    // The timer belongs to this call: a longer sync run must not meet it
    // firing on the loop after this function has returned.
    QTimer timeout;
    timeout.setSingleShot(true);
    QObject::connect(&timeout, &QTimer::timeout, &loop, &QEventLoop::quit);
    timeout.start(120000);
    if (!done) {
        loop.exec();
    }
    return done;
}

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvik-syncdriver"));

    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Runs one sync of a local folder against a Brimvale server and prints a summary.\n"
        "The password comes from --password-file or the environment variable HALVIK_PASSWORD."));
    parser.addHelpOption();
    const QCommandLineOption userOption(QStringLiteral("user"), QStringLiteral("User name (or HALVIK_USER)."), QStringLiteral("name"));
    const QCommandLineOption passwordFileOption(QStringLiteral("password-file"),
        QStringLiteral("A file whose first line is the password."), QStringLiteral("file"));
    const QCommandLineOption remoteOption(QStringLiteral("remote-folder"), QStringLiteral("Folder on the server (default /)."),
        QStringLiteral("path"), QStringLiteral("/"));
    const QCommandLineOption verboseOption(QStringLiteral("verbose"), QStringLiteral("Print the sync's log lines."));
    const QCommandLineOption trashOption(QStringLiteral("move-to-trash"),
        QStringLiteral("Move files deleted on the server to the trash instead of deleting them here."));
    const QCommandLineOption retryOption(QStringLiteral("retry-now"),
        QStringLiteral("Retry items that failed before at once instead of waiting out their retry delay."));
    parser.addOptions({userOption, passwordFileOption, remoteOption, verboseOption, trashOption, retryOption});
    parser.addPositionalArgument(QStringLiteral("local-folder"), QStringLiteral("The local folder to sync."));
    parser.addPositionalArgument(QStringLiteral("server-url"), QStringLiteral("The server, for instance http://127.0.0.1:8080."));
    parser.process(app);

    if (!parser.isSet(verboseOption)) {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    }

    const QStringList args = parser.positionalArguments();
    if (args.size() != 2) {
        return usageError(QStringLiteral("expected a local folder and a server URL (see --help)"));
    }
    const QFileInfo localInfo(args.at(0));
    if (!localInfo.isDir()) {
        return usageError(QStringLiteral("the local folder %1 does not exist").arg(args.at(0)));
    }
    const QString localPath = QDir(localInfo.absoluteFilePath()).canonicalPath() + QLatin1Char('/');
    const QUrl serverUrl = QUrl::fromUserInput(args.at(1));
    if (!serverUrl.isValid() || (serverUrl.scheme() != QLatin1String("http") && serverUrl.scheme() != QLatin1String("https"))) {
        return usageError(QStringLiteral("invalid server URL \"%1\": expected http:// or https://").arg(args.at(1)));
    }
    QString user = parser.value(userOption);
    if (user.isEmpty()) {
        user = qEnvironmentVariable("HALVIK_USER");
    }
    if (user.isEmpty()) {
        return usageError(QStringLiteral("no user: give --user or set HALVIK_USER"));
    }
    QString password;
    if (parser.isSet(passwordFileOption)) {
        QFile file(parser.value(passwordFileOption));
        if (!file.open(QIODevice::ReadOnly)) {
            return usageError(QStringLiteral("cannot read the password file %1: %2").arg(file.fileName(), file.errorString()));
        }
        password = QString::fromUtf8(file.readLine()).trimmed();
    } else {
        password = qEnvironmentVariable("HALVIK_PASSWORD");
    }
    if (password.isEmpty()) {
        return usageError(QStringLiteral("no password: give --password-file or set HALVIK_PASSWORD"));
    }
    QString remoteFolder = parser.value(remoteOption);
    if (!remoteFolder.startsWith(QLatin1Char('/'))) {
        remoteFolder.prepend(QLatin1Char('/'));
    }
    if (!remoteFolder.endsWith(QLatin1Char('/'))) {
        remoteFolder.append(QLatin1Char('/'));
    }

    auto account = Account::create();
    account->setUrl(serverUrl);
    account->setDavUser(user);
    account->setCredentials(new FixedHttpCredentials(user, password));

    // The server's version and capabilities, as the client's connection check would learn them.
    QString connectError;
    const bool reached = waitFor([&](auto done) {
        auto *status = new CheckServerJob(account);
        QObject::connect(status, &CheckServerJob::instanceFound, &app, [&, done](const QUrl &, const QJsonObject &info) {
            account->setServerVersion(info.value(QStringLiteral("version")).toString());
            auto *caps = new JsonApiJob(account, QStringLiteral("ocs/v1.php/cloud/capabilities"));
            QObject::connect(caps, &JsonApiJob::jsonReceived, &app, [&, done](const QJsonDocument &json, int statusCode) {
                const auto data = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
                if (statusCode != 100 && statusCode != 200) {
                    connectError = QStringLiteral("the server refused the capabilities request (%1)").arg(statusCode);
                } else {
                    account->setCapabilities(data.value(QStringLiteral("capabilities")).toObject().toVariantMap());
                }
                done();
            });
            caps->start();
        });
        QObject::connect(status, &CheckServerJob::instanceNotFound, &app, [&, done](QNetworkReply *reply) {
            connectError = QStringLiteral("no server at %1: %2").arg(serverUrl.toString(), reply ? reply->errorString() : QString());
            done();
        });
        QObject::connect(status, &CheckServerJob::timeout, &app, [&, done](const QUrl &) {
            connectError = QStringLiteral("the server at %1 did not answer").arg(serverUrl.toString());
            done();
        });
        status->start();
    });
    if (!reached || !connectError.isEmpty()) {
        return usageError(connectError.isEmpty() ? QStringLiteral("the server did not answer") : connectError);
    }

    const QString journalPath = localPath + SyncJournalDb::makeDbName(localPath, account->url(), remoteFolder, user);
    SyncJournalDb journal(journalPath);
    SyncOptions options;
    options.setIsCmd(true);
    options._moveFilesToTrash = parser.isSet(trashOption);
    options.fillFromEnvironmentVariables();
    options.verifyChunkSizes();
    if (parser.isSet(retryOption)) {
        journal.wipeErrorBlacklist();
    }
    SyncEngine engine(account, localPath, options, remoteFolder, &journal);
    // The system's and the user's exclude lists, as a sync folder registers them.
    ConfigFile::setupDefaultExcludeFilePaths(engine.excludedFiles());
    engine.excludedFiles().reloadExcludeFiles();

    Summary summary;
    QStringList runErrors;
    QObject::connect(&engine, &SyncEngine::itemCompleted, &app,
        [&summary](const SyncFileItemPtr &item, ErrorCategory) { summary.add(*item); });
    QObject::connect(&engine, &SyncEngine::syncError, &app,
        [&runErrors](const QString &message, ErrorCategory) { runErrors.append(message); });
    // The driver runs unattended: a question about deleting many files is answered "go on".
    QObject::connect(&engine, &SyncEngine::aboutToRemoveAllFiles, &app,
        [](SyncFileItem::Direction, const std::function<void(bool)> &answer) { answer(false); });

    bool success = false;
    QEventLoop loop;
    QObject::connect(&engine, &SyncEngine::finished, &loop, [&](bool ok) {
        success = ok;
        loop.quit();
    });
    QTimer::singleShot(0, &engine, &SyncEngine::startSync);
    loop.exec();

    std::printf("sync of %s with %s%s: %s\n", qPrintable(localPath), qPrintable(serverUrl.toString()), qPrintable(remoteFolder),
        success ? "done" : "failed");
    std::printf("downloaded %d, uploaded %d, removed locally %d, removed on the server %d, moved %d, conflicts %d, skipped %d, errors %d\n",
        summary.downloaded, summary.uploaded, summary.removedLocally, summary.removedOnServer, summary.moved, summary.conflicts,
        summary.ignored, int(summary.errors.size()));
    for (const auto &message : std::as_const(runErrors)) {
        std::printf("error: %s\n", qPrintable(message));
    }
    for (const auto &message : std::as_const(summary.errors)) {
        std::printf("error: %s\n", qPrintable(message));
    }
    if (engine.isAnotherSyncNeeded() != NoFollowUp) {
        std::printf("another sync is needed\n");
    }
    std::fflush(stdout);
    return success ? 0 : 1;
}
