// Runs one sync of a local folder against a Brimvale server and prints what
// happened. Exit codes: 0 everything synced, 1 the run or an item failed, 2 bad
// usage or the server could not be used.

#include "common/plugin.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "common/vfs.h"
#include "libsync/account/account.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/config/configfile.h"
#include "libsync/config/excludelistsetup.h"
#include "libsync/account/creds/httpcredentials.h"
#include "libsync/network/servercheck.h"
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
#include <QtCore/QSet>
#include <QtCore/QTimer>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>

#include <cstdio>
#include <memory>
#include <optional>

#include <unistd.h>

using namespace FRW;

namespace {

// Everything printed may carry names and texts from the server: control
// characters are shown escaped, so that no name can break or colour a line.
void printLine(FILE *stream, const QString &text)
{
    std::fprintf(stream, "%s\n", Utility::escapeControlCharacters(text).toLocal8Bit().constData());
}

int usageError(const QString &message)
{
    printLine(stderr, QStringLiteral("halvik-syncdriver: ") + message);
    return 2;
}

// The highest resident memory of this process so far, in KiB (Linux).
qint64 peakMemoryKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
        }
    }
    return -1;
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
    // Skipped items and why, where a reason was given.
    QStringList skipped;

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
        } else if (item._status == SyncFileItem::FileIgnored) {
            ignored++;
            if (!item.details()._errorString.isEmpty()) {
                skipped.append(item._file + QStringLiteral(": ") + item.details()._errorString);
            }
        } else if (item.hasErrorStatus() || item._status == SyncFileItem::BlacklistedError) {
            // An item skipped for an earlier error is still an error: its
            // message says which, and when it is tried again.
            errors.append(item._file + QStringLiteral(": ")
                + (item.details()._errorString.isEmpty() ? QStringLiteral("failed without a reason given") : item.details()._errorString));
        }
    }
};

// One server, one account, one journal: a query, a fragment and trailing
// slashes do not make another server of the same address.
QUrl canonicalServerUrl(QUrl url)
{
    url.setQuery(QString());
    url.setFragment(QString());
    QString path = url.path();
    while (path.endsWith(QLatin1Char('/'))) {
        path.chop(1);
    }
    url.setPath(path);
    return url;
}

// The folder on the server below the user's root, with a slash at both ends;
// empty when it would climb out of the root.
QString remoteFolderPath(const QString &given)
{
    const QStringList segments = given.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    QStringList kept;
    for (const QString &segment : segments) {
        if (segment == QLatin1String("..")) {
            return QString();
        }
        if (segment != QLatin1String(".")) {
            kept.append(segment);
        }
    }
    return kept.isEmpty() ? QStringLiteral("/") : QLatin1Char('/') + kept.join(QLatin1Char('/')) + QLatin1Char('/');
}

// The first line of the password file. A password is short: a file that
// gives more than this (a device that never ends, a file given by mistake) is
// refused after reading that much.
constexpr qint64 maxPasswordFileBytes = 64 * 1024;

bool readPasswordFile(const QString &path, QString *password, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the password file %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray head = file.read(maxPasswordFileBytes + 1);
    const qsizetype lineEnd = head.indexOf('\n');
    if (lineEnd < 0 && head.size() > maxPasswordFileBytes) {
        *error = QStringLiteral("the password file %1 has no line end in its first %2 KiB: not a password").arg(path).arg(maxPasswordFileBytes / 1024);
        return false;
    }
    *password = QString::fromUtf8(lineEnd < 0 ? head : head.left(lineEnd)).trimmed();
    return true;
}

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

// What the command line asks for, checked.
struct Settings
{
    QString localPath;
    QUrl serverUrl;
    QString displayUrl;
    QString user;
    QString password;
    QString remoteFolder;
    QString vfsMode;
    QList<QPair<PinState, QString>> pins;
    std::optional<QString> trustCertificateFile;
    std::optional<QString> identityFolder;
    bool moveToTrash = false;
    bool retryNow = false;
    bool bulkUpload = false;
    bool peakMemory = false;
};

// The driver's options, as --help shows them.
struct CommandLine
{
    QCommandLineParser parser;
    const QCommandLineOption userOption{QStringLiteral("user"), QStringLiteral("User name (or HALVIK_USER)."), QStringLiteral("name")};
    const QCommandLineOption passwordFileOption{QStringLiteral("password-file"),
        QStringLiteral("A file whose first line is the password."), QStringLiteral("file")};
    const QCommandLineOption remoteOption{QStringLiteral("remote-folder"), QStringLiteral("Folder on the server (default /)."),
        QStringLiteral("path"), QStringLiteral("/")};
    const QCommandLineOption verboseOption{QStringLiteral("verbose"), QStringLiteral("Print the sync's log lines.")};
    const QCommandLineOption trashOption{QStringLiteral("move-to-trash"),
        QStringLiteral("Move files deleted on the server to the trash instead of deleting them here.")};
    const QCommandLineOption retryOption{QStringLiteral("retry-now"),
        QStringLiteral("Retry items that failed before at once instead of waiting out their retry delay.")};
    const QCommandLineOption trustOption{QStringLiteral("trust-certificate"),
        QStringLiteral("A PEM certificate (or certificate authority) to trust for the server's TLS."), QStringLiteral("file")};
    const QCommandLineOption memoryOption{QStringLiteral("peak-memory"), QStringLiteral("Print the highest memory use at the end.")};
    const QCommandLineOption bulkOption{QStringLiteral("bulk-upload"),
        QStringLiteral("Send small new and changed files together, when the server offers bulk upload.")};
    const QCommandLineOption vfsOption{QStringLiteral("virtual-files"),
        QStringLiteral("Virtual files: \"off\" (default) or \"suffix\" (files the server adds stay online-only placeholders)."),
        QStringLiteral("mode"), QStringLiteral("off")};
    const QCommandLineOption pinOption{QStringLiteral("pin"),
        QStringLiteral("Before the run, pins a path (virtual files only): always, online, unspecified or inherited, "
                       "then a colon and the path in the local folder. May be repeated."),
        QStringLiteral("state:path")};
    const QCommandLineOption identityOption{QStringLiteral("e2e-identity"),
        QStringLiteral("A folder with the user's end-to-end encryption identity: certificate.pem, private-key.pem and "
                       "mnemonic.txt (development servers and tests; the client itself keeps them in the keychain)."),
        QStringLiteral("folder")};

    CommandLine()
    {
        parser.setApplicationDescription(QStringLiteral(
            "Runs one sync of a local folder against a Brimvale server and prints a summary.\n"
            "The password comes from --password-file or the environment variable HALVIK_PASSWORD.\n"
            "Exit codes: 0 everything synced, 1 the run or an item failed, 2 bad usage or the server could not be used."));
        parser.addHelpOption();
        parser.addOptions({userOption, passwordFileOption, remoteOption, verboseOption, trashOption, retryOption, bulkOption, vfsOption,
            pinOption, identityOption, trustOption, memoryOption});
        parser.addPositionalArgument(QStringLiteral("local-folder"), QStringLiteral("The local folder to sync."));
        parser.addPositionalArgument(QStringLiteral("server-url"), QStringLiteral("The server, for instance http://127.0.0.1:8080."));
    }
};

// The exit code of a run that ends before it syncs; none when it goes on.
using EarlyExit = std::optional<int>;

EarlyExit readLocalFolder(const QString &given, Settings *settings)
{
    const QFileInfo localInfo(given);
    if (localInfo.exists() && !localInfo.isDir()) {
        return usageError(QStringLiteral("the local folder %1 is a file, not a folder").arg(given));
    }
    if (!localInfo.isDir()) {
        return usageError(QStringLiteral("the local folder %1 does not exist").arg(given));
    }
    settings->localPath = QDir(localInfo.absoluteFilePath()).canonicalPath() + QLatin1Char('/');
    return {};
}

// Sets the server's address without user information; *userInUrl gets the
// user the address named, if any.
EarlyExit readServerUrl(const QString &given, Settings *settings, QString *userInUrl)
{
    // One rule for an address, the program's too: a bare word is refused
    // before anything is looked up.
    ServerCheck::Result badAddress;
    QUrl serverUrl = ServerCheck::serverAddress(given, &badAddress);
    if (!badAddress.ok()) {
        return usageError(badAddress.detail);
    }
    serverUrl = canonicalServerUrl(serverUrl);
    // User information never stays in the URL: it would travel in every
    // request and show in every message. A password there is not taken either.
    *userInUrl = serverUrl.userName(QUrl::FullyDecoded);
    if (!serverUrl.password().isEmpty()) {
        printLine(stderr, QStringLiteral("halvik-syncdriver: the password in the server URL is not used: "
                                         "give it with --password-file or HALVIK_PASSWORD"));
    }
    serverUrl.setUserInfo(QString());
    settings->displayUrl = serverUrl.toString(QUrl::RemoveUserInfo);
    settings->serverUrl = serverUrl;
    return {};
}

EarlyExit readCredentials(const CommandLine &commandLine, const QString &userInUrl, Settings *settings)
{
    const QCommandLineParser &parser = commandLine.parser;
    QString user = parser.value(commandLine.userOption);
    if (user.isEmpty()) {
        user = qEnvironmentVariable("HALVIK_USER");
    }
    if (user.isEmpty()) {
        user = userInUrl;
    }
    if (user.isEmpty()) {
        return usageError(QStringLiteral("no user: give --user or set HALVIK_USER"));
    }
    settings->user = user;
    QString password;
    if (parser.isSet(commandLine.passwordFileOption)) {
        QString error;
        if (!readPasswordFile(parser.value(commandLine.passwordFileOption), &password, &error)) {
            return usageError(error);
        }
    } else {
        password = qEnvironmentVariable("HALVIK_PASSWORD");
    }
    if (password.isEmpty()) {
        return usageError(QStringLiteral("no password: give --password-file or set HALVIK_PASSWORD"));
    }
    settings->password = password;
    return {};
}

EarlyExit readVirtualFiles(const CommandLine &commandLine, Settings *settings)
{
    const QString vfsMode = commandLine.parser.value(commandLine.vfsOption);
    if (vfsMode != QLatin1String("off") && vfsMode != QLatin1String("suffix")) {
        return usageError(QStringLiteral("unknown virtual-file mode \"%1\": expected off or suffix").arg(vfsMode));
    }
    settings->vfsMode = vfsMode;
    for (const auto &value : commandLine.parser.values(commandLine.pinOption)) {
        static const QHash<QString, PinState> states{{QStringLiteral("always"), PinState::AlwaysLocal},
            {QStringLiteral("online"), PinState::OnlineOnly}, {QStringLiteral("unspecified"), PinState::Unspecified},
            {QStringLiteral("inherited"), PinState::Inherited}};
        const QString state = value.section(QLatin1Char(':'), 0, 0);
        const QString path = value.section(QLatin1Char(':'), 1);
        if (!states.contains(state) || vfsMode == QLatin1String("off")) {
            return usageError(QStringLiteral("invalid --pin \"%1\": expected always, online, unspecified or inherited, a colon and "
                                             "a path, with --virtual-files suffix").arg(value));
        }
        settings->pins.append({states.value(state), QDir::cleanPath(path) == QLatin1String(".") ? QString() : QDir::cleanPath(path)});
    }
    return {};
}

// Reads and checks the command line, in the order its errors are reported.
EarlyExit parseCommandLine(Settings *settings)
{
    CommandLine commandLine;
    const QCommandLineParser &parser = commandLine.parser;
    // Bad usage ends with 2, as every other usage error (process() would end with 1).
    if (!commandLine.parser.parse(QCoreApplication::arguments())) {
        return usageError(parser.errorText());
    }
    if (parser.isSet(QStringLiteral("help"))) {
        commandLine.parser.showHelp(0);
    }

    if (!parser.isSet(commandLine.verboseOption)) {
        QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false\n*.info=false"));
    }

    const QStringList args = parser.positionalArguments();
    if (args.size() != 2) {
        return usageError(QStringLiteral("expected a local folder and a server URL (see --help)"));
    }
    QString userInUrl;
    if (EarlyExit exit = readLocalFolder(args.at(0), settings)) {
        return exit;
    }
    if (EarlyExit exit = readServerUrl(args.at(1), settings, &userInUrl)) {
        return exit;
    }
    if (EarlyExit exit = readCredentials(commandLine, userInUrl, settings)) {
        return exit;
    }
    settings->remoteFolder = remoteFolderPath(parser.value(commandLine.remoteOption));
    if (settings->remoteFolder.isEmpty()) {
        return usageError(QStringLiteral("the remote folder \"%1\" is outside the user's files: \"..\" is not taken")
                              .arg(parser.value(commandLine.remoteOption)));
    }
    if (EarlyExit exit = readVirtualFiles(commandLine, settings)) {
        return exit;
    }

    if (parser.isSet(commandLine.trustOption)) {
        settings->trustCertificateFile = parser.value(commandLine.trustOption);
    }
    if (parser.isSet(commandLine.identityOption)) {
        settings->identityFolder = parser.value(commandLine.identityOption);
    }
    settings->moveToTrash = parser.isSet(commandLine.trashOption);
    settings->retryNow = parser.isSet(commandLine.retryOption);
    settings->bulkUpload = parser.isSet(commandLine.bulkOption);
    settings->peakMemory = parser.isSet(commandLine.memoryOption);
    return {};
}

EarlyExit setUpAccount(const Settings &settings, AccountPtr *accountOut)
{
    auto account = Account::create();
    *accountOut = account;
    account->setUrl(settings.serverUrl);
    account->setDavUser(settings.user);
    account->setCredentials(new FixedHttpCredentials(settings.user, settings.password));
    if (settings.trustCertificateFile) {
        const auto certificates = QSslCertificate::fromPath(*settings.trustCertificateFile);
        if (certificates.isEmpty()) {
            return usageError(QStringLiteral("no certificate in %1").arg(*settings.trustCertificateFile));
        }
        account->addApprovedCerts(certificates);
    }
    return {};
}

// What the sync itself did, gathered from the engine's signals.
struct Outcome
{
    Summary summary;
    QStringList runErrors;
    int itemsCompleted = 0;
    // What the run set out to do, less what it got to: a run that stopped
    // (the server went away) counts what it never tried.
    QSet<const SyncFileItem *> notTried;
    bool success = false;
    // The server could not be used after all (exit code 2): a plain WebDAV
    // server, or a password refused by the sync's requests.
    QString serverNotUsable;
    bool passwordRefused = false;
};

// One run against the server: its members are torn down in the order a
// single function's locals were (the engine, the options, the journal).
class SyncRun
{
public:
    SyncRun(const Settings &settings, const AccountPtr &account)
        : _settings(settings)
        , _account(account)
        // Made now so that it can be opened while the server is asked (below).
        , _journalPath(settings.localPath + SyncJournalDb::dbFileName(account->url(), settings.remoteFolder, settings.user))
        // A run refused before it learned anything leaves no journal it made.
        , _journalExisted(QFileInfo::exists(_journalPath))
        , _journal(_journalPath)
    {
        _options.setIsCmd(true);
        _options._parallelSmallTransfers = SyncOptions::defaultParallelSmallTransfers;
        _options._moveFilesToTrash = settings.moveToTrash;
        _options._bulkUpload = settings.bulkUpload;
        _options.fillFromEnvironmentVariables();
        _options.verifyChunkSizes();
    }

    // Returns the exit code of a run that ends early; a run that gets to the
    // sync ends the process itself.
    int exec()
    {
        checkServer();
        if (EarlyExit exit = loadIdentity()) {
            return *exit;
        }
        if (EarlyExit exit = prepareFolder()) {
            return *exit;
        }
        Outcome outcome;
        runSync(&outcome);
        finish(outcome, report(outcome));
    }

private:
    // The engine, and the system's and the user's exclude lists as a sync
    // folder registers them, are made while the server is asked (below).
    void prepareEngine()
    {
        if (!_engine) {
            _engine = std::make_unique<SyncEngine>(_account, _settings.localPath, _options, _settings.remoteFolder, &_journal);
        }
    }

    bool loadExcludeLists(bool mayWrite)
    {
        const auto add = [this](const QString &path) { _engine->excludedFiles().addExcludeFilePath(path); };
        if (mayWrite) {
            ConfigFile::setupDefaultExcludeFilePaths(add);
        } else if (!setupDefaultExcludeFilePathsWithoutCopying(add)) {
            return false;
        }
        _engine->excludedFiles().reloadExcludeFiles();
        return true;
    }

    // The server check every caller shares: status.php, the capabilities and
    // the user's first request, asked at once (none needs another's answer,
    // and waiting would cost round trips); they decide in that order. A
    // refused server ends the process.
    void checkServer()
    {
        ServerCheck::Result checked;
        auto check = std::make_unique<ServerCheck>(_account, ServerCheck::AllSteps);
        const bool reached = waitFor([&](auto done) {
            QObject::connect(check.get(), &ServerCheck::finished, check.get(), [&checked, done](const ServerCheck::Result &result) {
                checked = result;
                done();
            });
            check->start();
            // While the server answers, the main thread would only wait: what the
            // run needs next and can be made without writing is made then, one step
            // per event, so that an answer arriving meanwhile waits for one step at
            // most. The steps are queued behind the requests' start, which the
            // network access manager queues too: they run once the requests are
            // handed to the network thread, while it connects and sends. Steps the
            // check overtakes are dropped with it and done after it.
            // First the journal, opened if that writes nothing (there, closed
            // cleanly, checked recently, current): a failed check must leave the
            // folder as it was, so an open that would make, upgrade or check the
            // file waits for the check. Then the engine, then the exclude lists
            // unless setting them up would copy one into the user's configuration.
            auto *context = check.get();
            QTimer::singleShot(0, context, [this, context] {
                _journal.openWithoutWriting();
                QTimer::singleShot(0, context, [this, context] {
                    prepareEngine();
                    QTimer::singleShot(0, context, [this] {
                        _excludeListsSet = loadExcludeLists(false);
                    });
                });
            });
        });
        check.reset();
        if (!reached) {
            refuseServer(QStringLiteral("the server at %1 did not answer in time").arg(_settings.displayUrl));
        }
        if (!checked.ok()) {
            refuseServer(refusalMessage(checked));
        }
        takeServerAnswer(checked);
    }

    static QString refusalMessage(const ServerCheck::Result &checked)
    {
        QString message = ServerCheck::describe(checked);
        if (checked.refusal == ServerCheck::Refusal::UntrustedCertificate) {
            message += QStringLiteral(": to trust it, give the certificate with --trust-certificate (the server's own certificate, "
                                      "or the authority that issued it)");
        }
        if (message.endsWith(QLatin1Char('.'))) {
            message.chop(1);
        }
        return message + QStringLiteral("; nothing was synced");
    }

    void takeServerAnswer(const ServerCheck::Result &checked)
    {
        _account->setServerVersion(checked.status.value(QStringLiteral("version")).toString());
        // One run listens to no notifications of the server: the push
        // connection is not opened.
        QVariantMap capabilities = checked.capabilities;
        capabilities.remove(QStringLiteral("notify_push"));
        _account->setCapabilities(capabilities);
    }

    // A refused server ends the run as a finished one does: what must reach
    // the disk goes now, and the rest is not torn down (replies of the check
    // still in the network thread, an untrusted TLS connection among them,
    // crashed the process on its way out).
    [[noreturn]] void refuseServer(const QString &message)
    {
        const int code = usageError(message);
        if (_settings.peakMemory) {
            printLine(stdout, QStringLiteral("peak memory: %1 KiB").arg(peakMemoryKiB()));
        }
        _engine.reset();
        _journal.close();
        std::fflush(stdout);
        std::fflush(stderr);
        ::_exit(code);
    }

    EarlyExit loadIdentity()
    {
        if (!_settings.identityFolder) {
            return {};
        }
        const QDir folder(*_settings.identityFolder);
        const auto read = [&folder](const QString &name, QByteArray *data) {
            QFile file(folder.filePath(name));
            if (!file.open(QIODevice::ReadOnly)) {
                return false;
            }
            *data = file.readAll();
            return !data->isEmpty();
        };
        QByteArray certificate;
        QByteArray privateKey;
        QByteArray mnemonic;
        if (!read(QStringLiteral("certificate.pem"), &certificate) || !read(QStringLiteral("private-key.pem"), &privateKey)
            || !read(QStringLiteral("mnemonic.txt"), &mnemonic)) {
            return usageError(QStringLiteral("the end-to-end identity in %1 is incomplete: it needs certificate.pem, private-key.pem "
                                             "and mnemonic.txt").arg(folder.path()));
        }
        _account->e2e()->setCertificate(QSslCertificate(certificate, QSsl::Pem));
        _account->e2e()->setPrivateKey(privateKey);
        _account->e2e()->setMnemonic(QString::fromUtf8(mnemonic).trimmed());
        return {};
    }

    // The journal, the virtual files and their pins, the engine and its
    // exclude lists, ready for the sync.
    EarlyExit prepareFolder()
    {
        // A folder without a journal yet is tried for a file, as a sync folder's set-up does.
        SyncJournalDb::makeDbName(_settings.localPath, _account->url(), _settings.remoteFolder, _settings.user);
        if (_settings.retryNow) {
            _journal.wipeErrorBlacklist();
        }
        if (_settings.vfsMode == QLatin1String("suffix")) {
            if (EarlyExit exit = startVirtualFiles()) {
                return exit;
            }
        }
        prepareEngine();
        _engine->setSyncOptions(_options);
        if (!_excludeListsSet) {
            loadExcludeLists(true);
        }
        return {};
    }

    EarlyExit startVirtualFiles()
    {
        QSharedPointer<Vfs> vfs(createVfsFromPlugin(Vfs::WithSuffix).release());
        if (!vfs) {
            return usageError(QStringLiteral("the suffix virtual-file plug-in could not be loaded"));
        }
        VfsSetupParams params;
        params.localPath = _settings.localPath;
        params.remotePath = _settings.remoteFolder;
        params.account = _account;
        params.journal = &_journal;
        vfs->start(params);
        // A folder that starts with virtual files keeps what the server adds online only.
        const auto rootPin = _journal.internalPinStates().rawForPath(QByteArray());
        if (!rootPin || *rootPin == PinState::Inherited) {
            vfs->setPinState(QString(), PinState::Unspecified);
        }
        for (const auto &pin : std::as_const(_settings.pins)) {
            if (!vfs->setPinState(pin.second, pin.first)) {
                return usageError(QStringLiteral("could not pin %1").arg(pin.second));
            }
        }
        _options._vfs = vfs;
        return {};
    }

    void runSync(Outcome *outcome)
    {
        QObject *app = QCoreApplication::instance();
        SyncEngine *engine = _engine.get();
        QObject::connect(engine, &SyncEngine::aboutToPropagate, app, [outcome](SyncFileItemVector &items) {
            for (const auto &item : std::as_const(items)) {
                if (item->_instruction != LODIX_INSTRUCTION_NONE && item->_instruction != LODIX_INSTRUCTION_IGNORE) {
                    outcome->notTried.insert(item.data());
                }
            }
        });
        QObject::connect(engine, &SyncEngine::itemCompleted, app, [outcome](const SyncFileItemPtr &item, ErrorCategory) {
            outcome->summary.add(*item);
            outcome->notTried.remove(item.data());
            ++outcome->itemsCompleted;
        });
        QObject::connect(engine, &SyncEngine::syncError, app, [outcome](const QString &message, ErrorCategory category) {
            outcome->runErrors.append(message);
            if (category == ErrorCategory::ServerNotUsable && outcome->serverNotUsable.isEmpty()) {
                outcome->serverNotUsable = message;
            }
        });
        // A password the check could not try (a server whose user information
        // needs none) and the sync's first listing refused.
        QObject::connect(_account.data(), &Account::invalidCredentials, app, [outcome] { outcome->passwordRefused = true; });
        // The driver runs unattended: a question about deleting many files is answered "go on".
        QObject::connect(engine, &SyncEngine::aboutToRemoveAllFiles, app,
            [](SyncFileItem::Direction, const std::function<void(bool)> &answer) { answer(false); });

        QEventLoop loop;
        QObject::connect(engine, &SyncEngine::finished, &loop, [&](bool ok) {
            outcome->success = ok;
            loop.quit();
        });
        QTimer::singleShot(0, engine, &SyncEngine::startSync);
        loop.exec();
    }

    // Prints the summary; returns the exit code.
    int report(const Outcome &outcome) const
    {
        const Summary &summary = outcome.summary;
        QString serverShown = _settings.displayUrl;
        while (serverShown.endsWith(QLatin1Char('/'))) {
            serverShown.chop(1);
        }
        // An item that failed fails the run, though the engine finished its work.
        const bool allSynced = outcome.success && outcome.runErrors.isEmpty() && summary.errors.isEmpty();
        printLine(stdout, QStringLiteral("sync of %1 with %2%3: %4")
                              .arg(_settings.localPath, serverShown, _settings.remoteFolder,
                                  allSynced ? QStringLiteral("done") : QStringLiteral("failed")));
        const QString notTriedText = !allSynced && !outcome.notTried.isEmpty()
            ? QStringLiteral(", not tried %1").arg(outcome.notTried.size())
            : QString();
        printLine(stdout, QStringLiteral("downloaded %1, uploaded %2, removed locally %3, removed on the server %4, moved %5, conflicts %6, "
                                         "skipped %7, errors %8%9")
                              .arg(summary.downloaded)
                              .arg(summary.uploaded)
                              .arg(summary.removedLocally)
                              .arg(summary.removedOnServer)
                              .arg(summary.moved)
                              .arg(summary.conflicts)
                              .arg(summary.ignored)
                              .arg(summary.errors.size())
                              .arg(notTriedText));
        for (const auto &message : std::as_const(summary.skipped)) {
            printLine(stdout, QStringLiteral("skipped: ") + message);
        }
        for (const auto &message : std::as_const(outcome.runErrors)) {
            printLine(stdout, QStringLiteral("error: ") + message);
        }
        for (const auto &message : std::as_const(summary.errors)) {
            printLine(stdout, QStringLiteral("error: ") + message);
        }
        if (_engine->isAnotherSyncNeeded() != NoFollowUp) {
            printLine(stdout, QStringLiteral("another sync is needed"));
        }
        if (_settings.peakMemory) {
            printLine(stdout, QStringLiteral("peak memory: %1 KiB").arg(peakMemoryKiB()));
        }
        if (allSynced) {
            return 0;
        }
        // A server the run found could not be used at all ends as the check's refusals do.
        if (!outcome.serverNotUsable.isEmpty()) {
            printLine(stderr, QStringLiteral("halvik-syncdriver: ") + outcome.serverNotUsable);
        }
        if (outcome.passwordRefused) {
            ServerCheck::Result refused;
            refused.refusal = ServerCheck::Refusal::PasswordRefused;
            refused.server = _account->url();
            refused.user = _settings.user;
            printLine(stderr, QStringLiteral("halvik-syncdriver: ") + ServerCheck::describe(refused));
        }
        return !outcome.serverNotUsable.isEmpty() || outcome.passwordRefused ? 2 : 1;
    }

    [[noreturn]] void finish(const Outcome &outcome, int exitCode)
    {
        // What must reach the disk goes now, in the order the scope's end would
        // take: the engine, the virtual-file plug-in, then the journal's clean
        // close (its checkpoint and the mark that spares the next run the full
        // consistency check).
        _engine.reset();
        _options._vfs.reset();
        _journal.close();
        if (!_journalExisted && !outcome.success && outcome.itemsCompleted == 0) {
            for (const char *suffix : {"", "-wal", "-shm", "-journal"}) {
                QFile::remove(_journalPath + QLatin1String(suffix));
            }
        }
        std::fflush(stdout);
        std::fflush(stderr);
        // What is left to tear down (the network thread, the application object,
        // the libraries' global objects) writes nothing: the driver logs to no
        // file, settings are written where they change, and the network manager
        // stores a host that asks for TLS only as soon as it learns it. Skipping
        // it spares every run the thread's join and the exit handlers' page faults.
        ::_exit(exitCode);
    }

    const Settings &_settings;
    const AccountPtr _account;
    const QString _journalPath;
    const bool _journalExisted;
    SyncJournalDb _journal;
    SyncOptions _options;
    std::unique_ptr<SyncEngine> _engine;
    bool _excludeListsSet = false;
};

}

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("halvik-syncdriver"));

    Settings settings;
    if (EarlyExit exit = parseCommandLine(&settings)) {
        return *exit;
    }
    AccountPtr account;
    if (EarlyExit exit = setUpAccount(settings, &account)) {
        return *exit;
    }
    SyncRun run(settings, account);
    return run.exec();
}
