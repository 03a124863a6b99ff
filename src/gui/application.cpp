#include "gui/application.h"
#include "gui/englishplurals.h"

#include "common/plugin.h"
#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "gui/accountsetupcommandlinemanager.h"
#include "gui/ferrowgui.h"
#include "gui/ferrowsetupwizard.h"
#include "gui/folderwiring.h"
#include "gui/folders/folderman.h"
#include "gui/instancemessage.h"
#include "gui/processentry.h"
#include "gui/socketapi/shellextensionsserver.h"
#include "gui/socketapi/socketapi.h"
#include "gui/terminationsignals.h"
#include "gui/tray/systray.h"
#include "gui/updater/frupdater.h"
#include "gui/updater/updater.h"
#include "gui/urischemehandler.h"
#include "libsync/config/configfile.h"
#include "libsync/config/logger.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/network/abstractnetworkjob.h"
#include "libsync/network/accessmanager.h"

#include <QtCore/QDir>
#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <QtCore/QLibraryInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QOperatingSystemVersion>
#include <QtCore/QStandardPaths>
#include <QtCore/QTextStream>
#include <QtCore/QTranslator>
#include <QtGui/QDesktopServices>
#include <QtGui/QFileOpenEvent>
#include <QtNetwork/QNetworkInformation>
#include <QtGui/QFontDatabase>
#include <QtWidgets/QLabel>
#include <QtWidgets/QMessageBox>
#include <QtWidgets/QPushButton>
#include <QtWidgets/QSystemTrayIcon>

#include <cstdio>
#include <tuple>

#include <sys/stat.h>
#include <unistd.h>

namespace FRW {

Q_LOGGING_CATEGORY(lcApplication, "brimvale.gui.application", QtInfoMsg)

namespace {
    constexpr auto emptyAccountCheckInterval = std::chrono::milliseconds(62000);
    constexpr qint64 showMainDialogGraceMs = 10000;
    const QString placeholderSuffix = QStringLiteral(".halvik-drive");
    constexpr char instanceName[] = "halvik-drive-instance";
    // Deletions that a deletion leaves for later: an account leaves its
    // network manager so. A few rounds end every chain the teardown makes.
    constexpr int maxDeletionRounds = 8;

    QString applicationTrPath()
    {
        const QString buildTree = QCoreApplication::applicationDirPath() + QStringLiteral("/../src/gui/");
        if (QDir(buildTree).exists()) {
            qCWarning(lcApplication) << "Running from build location! Translations may be incomplete!";
            return buildTree;
        }
        return QCoreApplication::applicationDirPath() + QStringLiteral("/i18n/");
    }

    // Moves an old configuration folder into the current one; files that
    // cannot move stay where they are.
    void moveConfigFolder(const QString &oldDir)
    {
        if (!QFileInfo(oldDir).isDir()) {
            return;
        }
        QString newDir = ConfigFile().configPath();
        if (newDir.endsWith(QLatin1Char('/'))) {
            newDir.chop(1);
        }
        if (QDir::cleanPath(oldDir) == QDir::cleanPath(newDir)) {
            return;
        }
        qCDebug(lcApplication) << "Migrating old config from" << oldDir << "to" << newDir;
        if (QFile::rename(oldDir, newDir)) {
            return;
        }
        qCDebug(lcApplication) << "Failed to move the old config directory to its new location (" << oldDir << "to" << newDir << ")";
        if (QFileInfo(newDir).isDir() || QDir().mkdir(newDir)) {
            const QStringList files = QDir(oldDir).entryList(QDir::Files | QDir::Hidden, QDir::NoSort);
            qCDebug(lcApplication) << "Will move the individual files" << files;
            for (const QString &name : files) {
                if (!QFile::rename(oldDir + QLatin1Char('/') + name, newDir + QLatin1Char('/') + name)) {
                    qCDebug(lcApplication) << "Fallback move of " << name << "also failed";
                }
            }
        }
    }

    // Whether the folder exists or could be made: the first part of the path
    // that exists is a folder.
    bool couldBeConfDir(const QString &path)
    {
        if (path.isEmpty()) {
            return false;
        }
        QFileInfo info(QDir(path).absolutePath());
        while (!info.exists() && !info.isRoot()) {
            info.setFile(info.path());
        }
        return info.isDir();
    }

    QString withoutTrailingSlash(QString path)
    {
        while (path.size() > 1 && path.endsWith(QLatin1Char('/'))) {
            path.chop(1);
        }
        return path;
    }
}

Application::Application(int &argc, char **argv)
    : QApplication(argc, argv)
    , _singleInstance(QString::fromLatin1(instanceName))
    , _theme(Theme::instance())
{
    _startTimer.start();
    // Log lines go to the log, never to the terminal: until the log is set
    // up they go nowhere. A later start and --quit print nothing but what
    // the user asked for, a set-up its outcome.
    Logger::instance();
    // Drawn offscreen for want of a display: the programs this one starts
    // look for a display themselves.
    if (startedWithoutDisplay()) {
        qunsetenv("QT_QPA_PLATFORM");
    }
    resolveQuickControlsTheme();

    qputenv("OPENSSL_CONF", QFile::encodeName(QCoreApplication::applicationDirPath() + QStringLiteral("/openssl.cnf")));
    if (qEnvironmentVariableIsSet("VMWARE") || qEnvironmentVariable("SESSIONNAME").startsWith(QLatin1String("RDP-"))) {
        qputenv("SVGA_ALLOW_LLVMPIPE", QByteArray());
        qCInfo(lcApplication) << "Disabling graphics acceleration, application might be running in a virtual or in a remote desktop.";
    }

    setOrganizationDomain(QStringLiteral("com.halvik"));
    setDesktopFileName(QStringLiteral("com.halvik.zizir"));
    setApplicationName(_theme->appName());
    setWindowIcon(GuiTheme::instance()->applicationIcon());

    if (const QString error = parseOptions(programArguments(), _options, this); !error.isEmpty()) {
        showHint(error);
    }
    if (_options.helpRequested || _options.versionRequested) {
        return;
    }
    if (_options.quitRequested) {
        QTimer::singleShot(0, this, &QCoreApplication::quit);
        return;
    }
    auto *commandLineSetup = AccountSetupCommandLineManager::instance();
    if (isRunning()) {
        _handsOverSetUp = commandLineSetup->isCommandLineParsed();
        AccountSetupCommandLineManager::destroy();
        return;
    }
    // Without a display only an account set-up runs: every other start
    // shows a tray icon and windows, and says instead what it needs before
    // it writes anything.
    if (startedWithoutDisplay() && !commandLineSetup->isCommandLineParsed()) {
        _windowsWithoutDisplay = true;
        AccountSetupCommandLineManager::destroy();
        if (!_options.confDirCreatedFrom.isEmpty()) {
            ConfigFolderSnapshot::removeEmptyFoldersMade(ConfigFile().configPath(), _options.confDirCreatedFrom);
        }
        return;
    }

    if (!ConfigFile().exists()) {
        moveConfigFolder(withoutTrailingSlash(QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
            + QStringLiteral("/halvik-drive")));
    }
    setupConfigFile();
    // After the moves of older folders, which are the user's to keep.
    if (commandLineSetup->isCommandLineParsed()) {
        ConfigFile cfg;
        _setupSnapshot = ConfigFolderSnapshot::take(cfg.configPath(), cfg.configFile(), _options.confDirCreatedFrom, {_options.logFile, _options.logDir});
        _setupCacheCreatedFrom = ConfigFolderSnapshot::topmostMissing(AccessManager::hstsStoreFolder());
    }
    setupLogging();
    setupTranslations();
    // Settings that cannot be read would pass for none, and the first save
    // would write over them: the start ends before anything reads them.
    if (const QString problem = ConfigFile().settingsProblem(); !problem.isEmpty()) {
        reportUnusableSettings(problem);
        AccountSetupCommandLineManager::destroy();
        return;
    }

    // Ended like a desktop session ends it (or by Ctrl+C), the program
    // goes as --quit has it go. A set-up keeps the default: its start ends
    // at once and leaves its settings as it found them.
    if (!commandLineSetup->isCommandLineParsed()) {
        new TerminationSignals(
            [](int signal) {
                qCInfo(lcApplication) << "Ending on signal" << signal << "as --quit does";
                QCoreApplication::quit();
            },
            this);
    }

    if (!commandLineSetup->isCommandLineParsed() && !configVersionMigration()) {
        qCWarning(lcApplication) << "Config version migration was not possible.";
        if (_migrationDeclined) {
            // Nothing may read or rewrite the settings the user kept for
            // the newer version: the start ends here, the loop quits with 0.
            AccountSetupCommandLineManager::destroy();
            return;
        }
    }

    {
        ConfigFile cfg;
        bool overridden = false;
        if (!_options.overrideServerUrl.isEmpty()) {
            if (_options.overrideServerUrlHadUserInfo) {
                QTextStream(stderr) << "The user name and password in the server address are not kept: the override is "
                                    << _options.overrideServerUrl << Qt::endl;
            }
            cfg.setOverrideServerUrl(_options.overrideServerUrl);
            overridden = true;
        }
        if (!_options.overrideLocalDir.isEmpty()) {
            cfg.setOverrideLocalDir(_options.overrideLocalDir);
            overridden = true;
        }
        if (!_options.languageOverride.isNull()) {
            cfg.setLanguage(_options.languageOverride);
            overridden = true;
        }
        // Only a start that asks for virtual files (or against them) writes
        // the switch: a plain start keeps what an earlier start stored for
        // the wizard.
        if (programArguments().contains(QStringLiteral("--isvfsenabled"))) {
            cfg.setVfsEnabled(commandLineSetup->isVfsEnabled());
        }
        if (overridden) {
            ::exit(0);
        }
    }

    if (AbstractNetworkJob::httpTimeout == 0) {
        AbstractNetworkJob::httpTimeout = ConfigFile().timeout();
    }
    if (_theme->showVirtualFilesOption() && bestAvailableVfsMode() == Vfs::Off) {
        qCWarning(lcApplication) << "Theme wants to show vfs mode, but no vfs plugins are available";
    }
    if (isVfsPluginAvailable(Vfs::WindowsCfApi)) {
        qCInfo(lcApplication) << "VFS windows plugin is available";
    }
    if (isVfsPluginAvailable(Vfs::WithSuffix)) {
        qCInfo(lcApplication) << "VFS suffix plugin is available";
    }
    _theme->setSystrayUseMonoIcons(ConfigFile().monoIcons());
    connect(this, &Application::systemPaletteChanged, GuiTheme::instance(), &GuiTheme::systemPaletteHasChanged);

    // The file manager's thumbnails and custom states are served from
    // before the accounts and folders load; it has no parent so that the
    // destructor deletes it before the folder manager.
    _shellExtensionsServer = std::make_unique<ShellExtensionsServer>();

    connect(&_singleInstance, &SingleInstance::messageReceived, this, &Application::slotParseMessage);

    setupAccountsAndFolders();
    if (commandLineSetup->isCommandLineParsed() && !_accountsUnreadable) {
        commandLineSetup->setupAccountFromCommandLine();
        _options.quitRequested = true;
    }
    AccountSetupCommandLineManager::destroy();
    // Without readable accounts there is nothing to show: no GUI, no
    // empty-account check whose wizard would follow the error box.
    if (_options.quitRequested || _accountsUnreadable) {
        return;
    }

    setQuitOnLastWindowClosed(false);
    _gui = new FerrowGui(this);
    connect(_theme, &Theme::systrayUseMonoIconsChanged, _gui.data(), &FerrowGui::slotComputeOverallSyncStatus);
    if (_options.showLogWindow) {
        _gui->slotToggleLogBrowser();
    }
    _proxy.setupQtProxyFromConfig();

    connect(AccountManager::instance(), &AccountManager::accountAdded, this, &Application::slotAccountStateAdded);
    connect(AccountManager::instance(), &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &accountState : accounts) {
        slotAccountStateAdded(accountState.data());
    }

    // Windows the file manager's context menu asks for.
    if (auto *socketApi = _folderManager ? qobject_cast<SocketApi *>(_folderManager->shellEndpoint()) : nullptr) {
        connect(socketApi, &SocketApi::shareCommandReceived, _gui.data(), &FerrowGui::slotShowShareDialog);
        connect(socketApi, &SocketApi::fileActivityCommandReceived, _gui.data(), &FerrowGui::slotShowFileActivityDialog);
        connect(socketApi, &SocketApi::fileActionsCommandReceived, _gui.data(), &FerrowGui::slotShowFileActionsDialog);
        connect(socketApi, &SocketApi::governanceLabelsCommandReceived, _gui.data(),
            [gui = _gui](const AccountPtr &account, const QString &, const QString &fileId) {
                if (gui) {
                    gui->slotShowGovernanceLabelsDialog(account, fileId.toUtf8());
                }
            });
    }

    connect(&_emptyAccountTimer, &QTimer::timeout, this, &Application::slotCheckConnection);
    _emptyAccountTimer.setInterval(emptyAccountCheckInterval);
    _emptyAccountTimer.start();
    QTimer::singleShot(0, this, &Application::slotCheckConnection);

    // Reachability only when a backend is there; without one nothing calls the slot.
    if (QNetworkInformation::loadBackendByFeatures(QNetworkInformation::Feature::Reachability)) {
        connect(QNetworkInformation::instance(), &QNetworkInformation::reachabilityChanged, this,
            &Application::slotSystemOnlineConfigurationChanged);
    }

    auto *updaterScheduler = new UpdaterScheduler(this);
    connect(updaterScheduler, &UpdaterScheduler::updaterAnnouncement, _gui.data(), &FerrowGui::slotShowTrayUpdateMessage);
    connect(updaterScheduler, &UpdaterScheduler::requestRestart, _folderManager.get(), &FolderMan::slotScheduleAppRestart);

    connect(this, &QCoreApplication::aboutToQuit, this, &Application::slotCleanup);
    connect(_gui.data(), &FerrowGui::isShowingSettingsDialog, this, &Application::slotGuiIsShowingSettings);

    _gui->createTray();
    handleUriFromOptions();
}

Application::~Application()
{
    if (_folderManager) {
        _folderManager->unloadAndDeleteAllFolders();
    }
    disconnect(AccountManager::instance(), &AccountManager::accountRemoved, this, &Application::slotAccountStateRemoved);
    if (_folderManager) {
        // Folders go before the accounts (their settings and journals stay).
        FolderManWiring::shutdown();
    } else {
        AccountManager::instance()->shutdown();
    }
    _shellExtensionsServer.reset();
    _folderManWiring.reset();
    _folderManager.reset();
    endNetworkThreads();
    qCInfo(lcApplication) << "Application ended";
    // Last, after everything that may still write the settings. The log of
    // the run goes with a log folder the run made: its cause is on the
    // terminal already.
    if (_setupSnapshot && _runResult != 0) {
        _setupSnapshot->restore();
        // The network managers ended above: the folder their store made is there by now.
        ConfigFolderSnapshot::removeEmptyFoldersMade(AccessManager::hstsStoreFolder(), _setupCacheCreatedFrom);
    }
}

void Application::endNetworkThreads()
{
    // No event loop runs any more to delete what the teardown left for
    // later, among it the network managers of the accounts that went, each
    // with the thread that serves its connections. Alive at the process's
    // exit, such a thread met the TLS library's clean-up in the middle of a
    // certificate (a set-up against an untrusted server crashed on its way
    // out, one start in ten): they end here, while the application exists.
    for (int round = 0; round < maxDeletionRounds; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

bool Application::sendMessage(const QByteArray &message)
{
    return _singleInstance.sendMessage(message);
}

SingleInstance::Reply Application::requestOutcome(const QByteArray &message, std::chrono::milliseconds patience)
{
    return _singleInstance.request(message, patience);
}

// ---- command line ----

QString Application::parseOptions(const QStringList &options, CommandLineOptions &into, Application *applyTo)
{
    const bool apply = applyTo != nullptr;
    QStringListIterator it(options);
    if (it.hasNext()) {
        it.next(); // the program
    }
    const auto takeValue = [&it](QString *value) {
        if (it.hasNext() && !it.peekNext().startsWith(QLatin1String("--"))) {
            *value = it.next();
            return true;
        }
        return false;
    };
    while (it.hasNext()) {
        const QString option = it.next();
        QString value;
        if (option == QLatin1String("--help") || option == QLatin1String("-h")) {
            into.helpRequested = true;
            break;
        } else if (option == QLatin1String("--quit") || option == QLatin1String("-q")) {
            into.quitRequested = true;
        } else if (option == QLatin1String("--logwindow") || option == QLatin1String("-l")) {
            into.showLogWindow = true;
        } else if (option == QLatin1String("--logfile")) {
            if (!takeValue(&into.logFile)) {
                return QStringLiteral("Log file not specified");
            }
        } else if (option == QLatin1String("--logdir")) {
            if (!takeValue(&into.logDir)) {
                return QStringLiteral("Log dir not specified");
            }
        } else if (option == QLatin1String("--logexpire")) {
            if (!takeValue(&value)) {
                return QStringLiteral("Log expiration not specified");
            }
            into.logExpireHours = value.toInt();
        } else if (option == QLatin1String("--logflush")) {
            into.logFlush = true;
        } else if (option == QLatin1String("--logdebug") || option == QLatin1String("--debug")) {
            into.logDebug = true;
        } else if (option == QLatin1String("--confdir")) {
            if (!takeValue(&value)) {
                return QStringLiteral("Path for confdir not specified");
            }
            // A failed set-up takes away again what it made.
            const QString missing = apply ? ConfigFolderSnapshot::topmostMissing(value) : QString();
            if (apply ? !ConfigFile::setConfDir(value) : !couldBeConfDir(value)) {
                return QStringLiteral("Invalid path passed to --confdir");
            }
            if (!missing.isEmpty() && into.confDirCreatedFrom.isEmpty()) {
                into.confDirCreatedFrom = missing;
            }
        } else if (option == QLatin1String("--background")) {
            into.backgroundMode = true;
        } else if (option == QLatin1String("--version") || option == QLatin1String("-v")) {
            into.versionRequested = true;
        } else if (option == QLatin1String("--reverse")) {
            if (apply) {
                setLayoutDirection(layoutDirection() == Qt::LeftToRight ? Qt::RightToLeft : Qt::LeftToRight);
            }
        } else if (option.endsWith(placeholderSuffix)) {
            if (apply) {
                QTimer::singleShot(0, applyTo, [applyTo, option] { applyTo->openVirtualFile(option); });
            }
        } else if (option.startsWith(QLatin1String("bv://"))) {
            into.pendingUri = QUrl(option, QUrl::TolerantMode);
            // Said once, by the parse that applies the link.
            if (apply) {
                qCInfo(lcApplication) << "Command line contains custom URI scheme request:"
                                      << "scheme=" << into.pendingUri.scheme() << "host=" << into.pendingUri.host(QUrl::FullyDecoded)
                                      << "path=" << into.pendingUri.path(QUrl::FullyDecoded);
            }
            if (!into.pendingUri.isValid()) {
                into.pendingUri.clear();
                const QString message = QStringLiteral("The supplied url '%1' is invalid!").arg(option);
                if (apply) {
                    qCInfo(lcApplication) << message;
                }
                return message;
            }
        } else if (option == QLatin1String("--overrideserverurl")) {
            if (!takeValue(&value)
                || !(value.startsWith(QLatin1String("http://")) || value.startsWith(QLatin1String("https://")))
                || !QUrl::fromUserInput(value, QString()).isValid()) {
                return QStringLiteral("Invalid URL passed to --overrideserverurl");
            }
            // A password in the address would be written to the settings.
            into.overrideServerUrl = AccountSetupCommandLineManager::withoutUserInfo(value);
            into.overrideServerUrlHadUserInfo = into.overrideServerUrl != value;
        } else if (option == QLatin1String("--overridelocaldir")) {
            if (!takeValue(&into.overrideLocalDir)) {
                return QStringLiteral("Invalid URL passed to --overridelocaldir");
            }
        } else if (option == QLatin1String("--set-language")) {
            if (takeValue(&value)) {
                into.languageOverride = value;
            }
        } else if (option == QLatin1String("--forcelegacyconfigimport")) {
            if (apply) {
                AccountManager::instance()->setForceLegacyImport(true);
            }
        } else {
            QString error;
            if (!AccountSetupCommandLineManager::instance()->parseCommandlineOption(option, it, error)) {
                return error.isEmpty() ? QStringLiteral("Unrecognized option '%1'").arg(option) : error;
            }
        }
    }
    if (!into.helpRequested) {
        return AccountSetupCommandLineManager::instance()->optionsError();
    }
    return {};
}

void Application::showHint(const QString &message)
{
    static const QString binary = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    printHintAndExit(message, binary);
}

void Application::printHintAndExit(const QString &message, const QString &binary)
{
    QTextStream err(stderr);
    err << message << Qt::endl;
    err << "Usage: " << binary << " [options] [bv:// link | file.halvik-drive]" << Qt::endl;
    err << "Try '" << binary << " --help' for more information" << Qt::endl;
    std::fflush(stderr);
    ::exit(1);
}

namespace {
    // Started from a desktop's menu: no terminal shows what the program prints.
    bool startedWithoutTerminal()
    {
        return !::isatty(STDIN_FILENO) && !::isatty(STDOUT_FILENO) && !::isatty(STDERR_FILENO);
    }

    // Help and version go to standard output and the start ends. Only a
    // program with no standard output at all (on Windows one started
    // without a console and without a redirection) shows them in a box
    // instead, on a screen a user looks at. A Linux program always has one
    // (a terminal, a file, a pipe, the desktop's journal), and a script that
    // asks for help reads it there: a box would make it wait for a click.
    bool helpNeedsABox()
    {
        if (QOperatingSystemVersion::current().type() != QOperatingSystemVersion::Windows) {
            return false;
        }
        struct stat info;
        if (::fstat(STDOUT_FILENO, &info) == 0) {
            return false;
        }
        const QString platform = qEnvironmentVariable("QT_QPA_PLATFORM");
        return !platform.startsWith(QLatin1String("offscreen")) && !platform.startsWith(QLatin1String("minimal"));
    }
}

std::optional<int> Application::answerCommandLine(const QStringList &arguments, int argc, char **argv)
{
    CommandLineOptions options;
    const QString error = parseOptions(arguments, options, nullptr);
    AccountSetupCommandLineManager::destroy();
    if (!error.isEmpty()) {
        printHintAndExit(error, QFileInfo(arguments.value(0)).fileName());
    }
    if (!options.helpRequested && !options.versionRequested) {
        return std::nullopt;
    }
    {
        // The version names the TLS library, which Qt reads through an
        // application object: a plain one, gone before the real one comes.
        int count = argc;
        QCoreApplication core(count, argv);
        QTextStream out(stdout);
        out << (options.helpRequested ? helpText() : Theme::instance()->versionSwitchOutput(QString()));
        out.flush();
    }
    if (helpNeedsABox()) {
        return std::nullopt;
    }
    return 0;
}

void Application::showHelp()
{
    _options.helpRequested = true;
    displayHelpText(helpText());
}

QString Application::helpText()
{
    auto *theme = Theme::instance();
    QString text;
    QTextStream stream(&text);
    stream << theme->appName() << QLatin1String(" version ") << theme->version() << Qt::endl;
    stream << QLatin1String("File synchronisation desktop utility.") << Qt::endl << Qt::endl;
    static const char *const lines[] = {
        "Options:",
        "  --help, -h                 : show this help screen.",
        "  --version, -v              : show version information.",
        "  -q --quit                  : quit the running instance",
        "  --logwindow, -l            : open a window to show log output.",
        "  --logfile <filename>       : write log output to file <filename>.",
        "  --logdir <name>            : write each sync log output in a new file",
        "                               in folder <name>.",
        "  --logexpire <hours>        : removes logs older than <hours> hours.",
        "                               (to be used with --logdir)",
        "  --logflush                 : flush the log file after every write.",
        "  --logdebug                 : also output debug-level messages in the log.",
        "  --confdir <dirname>        : Use the given configuration folder.",
        "  --background               : launch the application in the background.",
        "  --overrideserverurl        : specify a server URL to use for the force override to be used in the account setup wizard.",
        "  --overridelocaldir         : specify a local dir to be used in the account setup wizard.",
        "  --userid                   : userId (username as on the server) to pass when creating an account via command-line.",
        "  --apppassword              : appPassword to pass when creating an account via command-line.",
        "  --set-language <lang>      : specify a language to use for the client, regardless of the OS language.",
        "  --localdirpath             : (optional) path where to create a local sync folder when creating an account via command-line.",
        "  --isvfsenabled             : whether to set a VFS or non-VFS folder (1 for 'yes' or 0 for 'no') when creating an account via command-line.",
        "  --remotedirpath            : (optional) path to a remote subfolder when creating an account via command-line.",
        "  --serverurl                : a server URL to use when creating an account via command-line.",
        "  --forcelegacyconfigimport  : forcefully import account configurations from legacy clients (if available).",
        "  --reverse                  : use a reverse layout direction.",
    };
    // A terminal is 80 columns wide: a longer line goes on below its own
    // description's column, not at the left edge.
    constexpr qsizetype width = 79;
    const QString indent(QStringLiteral("                               "));
    for (const char *line : lines) {
        QString rest = QLatin1String(line);
        while (rest.size() > width) {
            qsizetype cut = rest.lastIndexOf(QLatin1Char(' '), width);
            if (cut <= indent.size()) {
                break;
            }
            stream << rest.left(cut) << Qt::endl;
            rest = indent + rest.mid(cut + 1);
        }
        stream << rest << Qt::endl;
    }
    return text;
}

void Application::showVersion()
{
    displayHelpText(_theme->versionSwitchOutput(platformName()));
}

void Application::displayHelpText(const QString &text)
{
    QString html = text;
    html.replace(QLatin1Char('&'), QLatin1String("&amp;")).replace(QLatin1Char('<'), QLatin1String("&lt;")).replace(QLatin1Char('>'), QLatin1String("&gt;"));
    // A line wider than a message box may grow wraps instead of being cut off.
    QMessageBox box(QMessageBox::Information, _theme->appNameGUI(),
        QStringLiteral("<html><pre style=\"white-space: pre-wrap\">") + html + QStringLiteral("</pre></html>"), QMessageBox::Ok);
    // Wide enough for the option lines; the box's own limit still holds.
    if (auto *label = box.findChild<QLabel *>(QStringLiteral("qt_msgbox_label"))) {
        const QFontMetrics metrics(QFontDatabase::systemFont(QFontDatabase::FixedFont));
        int widest = 0;
        for (const QString &line : text.split(QLatin1Char('\n'))) {
            widest = std::max(widest, metrics.horizontalAdvance(line));
        }
        label->setMinimumWidth(std::min(widest + 2 * metrics.averageCharWidth(), 880));
    }
    box.exec();
}

QStringList Application::redactedArguments(const QStringList &arguments)
{
    QStringList shown = arguments;
    for (QString &argument : shown) {
        // A server address may carry a user's password.
        argument = AccountSetupCommandLineManager::withoutUserInfo(argument);
        // An edit-locally link carries its token in the query.
        if (argument.startsWith(QLatin1String("bv://")) && argument.contains(QLatin1Char('?'))) {
            argument = argument.section(QLatin1Char('?'), 0, 0) + QStringLiteral("?<hidden>");
        }
    }
    for (qsizetype i = 0; i + 1 < shown.size(); ++i) {
        if (shown.at(i) == QLatin1String("--apppassword") && !shown.at(i + 1).startsWith(QLatin1String("--"))) {
            shown[i + 1] = QStringLiteral("<hidden>");
        }
    }
    return shown;
}

// ---- configuration ----

void Application::setupConfigFile()
{
    setApplicationName(_theme->appName());
    const QString oldDir = withoutTrailingSlash(QStandardPaths::writableLocation(QStandardPaths::AppDataLocation));
    ConfigFile cfg; // names the application after the display name again
    moveConfigFolder(oldDir);
}

bool Application::configVersionMigration()
{
    ConfigFile cfg;
    if (!cfg.shouldTryToMigrate()) {
        qCInfo(lcApplication) << "This is not an upgrade/downgrade/migration. Proceed to read current application config file.";
        ConfigFile::setMigrationPhase(ConfigFile::MigrationDone);
        return false;
    }
    ConfigFile::setMigrationPhase(ConfigFile::MigrationConfigVersion);
    QStringList deleteKeys;
    QStringList ignoreKeys;
    AccountManager::backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);
    FolderMan::backwardMigrationSettingsKeys(&deleteKeys, &ignoreKeys);

    // The backups come before the first write of this start, so that each
    // is the file byte for byte as the other version left it.
    QStringList backups;
    const QString configDir = cfg.configPath();
    const QString settingsFile = cfg.configFile();
    const QStringList cfgFiles = QDir(configDir).entryList({QStringLiteral("*.cfg")}, QDir::Files);
    if (cfg.hasVersionChanged() || !deleteKeys.isEmpty()) {
        for (const QString &name : cfgFiles) {
            backups.append(cfg.backup(name));
        }
    }

    cfg.setClientPreviousVersionString(cfg.clientVersionString());
    qCDebug(lcApplication) << "Migration is in progress:" << ConfigFile::isMigrationInProgress();

    if (cfg.hasVersionChanged()) {
        qCInfo(lcApplication) << "Version changed. Removing updater settings from config.";
        cfg.cleanUpdaterConfiguration();
    } else if (deleteKeys.isEmpty()) {
        return true;
    }

    const bool launch = cfg.launchOnSystemStartup();
    cfg.setLaunchOnSystemStartup(launch);
    Utility::setLaunchOnStartup(_theme->appName(), _theme->appNameGUI(), launch);
    cfg.setPromptDeleteFiles(false);

    for (const QString &name : cfgFiles) {
        const QString path = configDir + name;
        if (QDir::cleanPath(path) != QDir::cleanPath(settingsFile) && !QFile::rename(path, settingsFile)) {
            qCWarning(lcApplication) << "Failed to rename configuration file from" << path << "to" << settingsFile;
        }
    }

    if (cfg.showConfigBackupWarning() && !backups.isEmpty()) {
        const QString versionWord = cfg.isDowngrade() ? tr("newer", "newer software version") : tr("older", "older software version");
        const QString actionWord = deleteKeys.isEmpty() ? tr("ignoring") : tr("deleting");
        QMessageBox box(QMessageBox::Warning, QStringLiteral("HalvikVudav"),
            tr("Some settings were configured in %1 versions of this client and use features that are not available in this version.<br><br>"
               "Continuing will mean <b>%2 these settings</b>.<br><br>The current configuration file was already backed up to <i>%3</i>.")
                .arg(versionWord, actionWord, backups.join(QStringLiteral("<br>"))),
            QMessageBox::NoButton);
        box.setObjectName(QStringLiteral("configBackupQuestion"));
        box.addButton(tr("Quit"), QMessageBox::AcceptRole);
        QAbstractButton *continueButton = box.addButton(tr("Continue"), QMessageBox::DestructiveRole);
        box.exec();
        if (box.clickedButton() != continueButton) {
            _migrationDeclined = true;
            QTimer::singleShot(0, this, &QCoreApplication::quit);
            return false;
        }
    }

    if (!deleteKeys.isEmpty()) {
        auto settings = ConfigFile::settingsWithGroup(QStringLiteral("foo"));
        settings->endGroup();
        for (const QString &key : std::as_const(deleteKeys)) {
            qCInfo(lcApplication) << "Migration: removed" << key << "key from settings.";
            settings->remove(key);
        }
    }

    cfg.setClientPreviousVersionString(cfg.clientVersionString());
    cfg.setClientVersionString(_theme->version());
    return true;
}

// ---- logging and translations ----

void Application::setupLogging()
{
    auto *logger = Logger::instance();
    ConfigFile cfg;
    logger->setLogFile(_options.logFile);
    if (_options.logFile.isEmpty()) {
        logger->setLogDir(_options.logDir.isEmpty() ? cfg.logDir() : _options.logDir);
    }
    logger->setLogExpire(_options.logExpireHours > 0 ? _options.logExpireHours : cfg.logExpire());
    logger->setLogFlush(_options.logFlush || cfg.logFlush());
    logger->setLogDebug(_options.logDebug || cfg.logDebug());
    if (!logger->isLoggingToFile() && cfg.automaticLogDir()) {
        logger->setupTemporaryFolderLogDir();
    }
    logger->enterNextLogFile(QStringLiteral("brimvale.log"), Logger::LogType::Log);
    logger->enterNextLogFile(QStringLiteral("permanent_delete.log"), Logger::LogType::DeleteLog);

    qCInfo(lcApplication) << "##################" << _theme->appName() << "locale:" << QLocale::system().name()
                          << "ui_lang:" << property("ui_lang") << "version:" << _theme->version()
                          << "os:" << Utility::platformName() << "platform:" << QGuiApplication::platformName();
    qCInfo(lcApplication) << "Arguments:" << redactedArguments(arguments());
}

void Application::setupTranslations()
{
    // English first, so that "%n file(s)" reads "1 file" whatever else loads.
    installEnglishPlurals(this);
    auto translator = std::make_unique<QTranslator>(this);
    auto qtTranslator = std::make_unique<QTranslator>(this);
    auto keychainTranslator = std::make_unique<QTranslator>(this);

    const QString trPath = applicationTrPath();
    if (!QDir(trPath).exists()) {
        qCWarning(lcApplication) << trPath << "folder containing translations is missing. Impossible to load translations";
        return;
    }
    qCInfo(lcApplication) << "System UI languages are:" << QLocale::system().uiLanguages();

    QString lang = ConfigFile().language();
    if (lang.isEmpty()) {
        lang = _theme->enforcedLocale();
    }
    if (lang.isEmpty()) {
        const QStringList uiLanguages = QLocale::system().uiLanguages();
        for (QString candidate : uiLanguages) {
            candidate.replace(QLatin1Char('-'), QLatin1Char('_'));
            qCDebug(lcApplication) << "trying to load" << candidate << "in" << (QStringLiteral("client_") + candidate) << "from" << trPath;
            if (translator->load(QStringLiteral("client_") + candidate, trPath)) {
                lang = candidate;
                break;
            }
        }
        // The program's own texts are English: an English system needs no
        // catalogue, and its start has nothing to warn of.
        if (lang.isEmpty() && !uiLanguages.isEmpty() && uiLanguages.first().startsWith(QLatin1String("en"))) {
            lang = QString(uiLanguages.first()).replace(QLatin1Char('-'), QLatin1Char('_'));
        }
    } else {
        qCDebug(lcApplication) << "trying to load" << lang << "in" << (QStringLiteral("client_") + lang) << "from" << trPath;
        if (!translator->load(QStringLiteral("client_") + lang, trPath)) {
            qCDebug(lcApplication) << "no catalogue for" << lang;
        }
    }
    qCInfo(lcApplication) << "selected application language:" << lang;

    if (translator->isEmpty() && !lang.startsWith(QLatin1String("en"))) {
        qCWarning(lcApplication) << "translation catalog failed to load";
        qCDebug(lcApplication) << "folder content" << QDir(trPath).entryList().join(QStringLiteral(", "));
    } else {
        qCInfo(lcApplication) << "Using" << lang << "translation";
        setProperty("ui_lang", lang);
        const QString qtTrPath = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
        const QString qtFile = QStringLiteral("qt_") + lang;
        const QString qtBaseFile = QStringLiteral("qtbase_") + lang;
        if (!qtTranslator->load(qtFile, qtTrPath) && !qtTranslator->load(qtFile, trPath) && !qtTranslator->load(qtBaseFile, qtTrPath)
            && !qtTranslator->load(qtBaseFile, trPath)) {
            qCDebug(lcApplication) << "impossible to load Qt translation catalog" << qtBaseFile;
        }
        const QString keychainFile = QStringLiteral("qtkeychain_") + lang;
        if (!keychainTranslator->load(keychainFile, qtTrPath) && !keychainTranslator->load(keychainFile, trPath)) {
            qCDebug(lcApplication) << "impossible to load QtKeychain translation catalog" << keychainFile;
        }
        for (auto *t : {&translator, &qtTranslator, &keychainTranslator}) {
            if (!(*t)->isEmpty()) {
                installTranslator(t->release());
            }
        }
    }
    if (!property("ui_lang").isValid()) {
        setProperty("ui_lang", QStringLiteral("C"));
    }
}

// ---- accounts and folders ----

void Application::setupAccountsAndFolders()
{
    _folderManager = std::make_unique<FolderMan>();
    _folderManWiring = std::make_unique<FolderManWiring>(_folderManager.get());
    ConfigFile::setMigrationPhase(ConfigFile::MigrationAccounts);

    const auto result = AccountManager::AccountsRestoreResult(restoreLegacyAccount());
    if (result == AccountManager::AccountsRestoreFailure || result == AccountManager::AccountsNotFound) {
        qCWarning(lcApplication) << "Migration result: " << result;
        qCWarning(lcApplication) << "No accounts were migrated, prompting user to set up accounts and folders from scratch.";
        ConfigFile::setMigrationPhase(ConfigFile::MigrationDone);
        return;
    }
    ConfigFile::setMigrationPhase(ConfigFile::MigrationFolders);
    const int folderCount = _folderManager->setupFolders();
    // A start that only sets up an account ends when the account is stored:
    // a sync begun there would be cut off at its exit.
    _folderManager->setSyncEnabled(!AccountSetupCommandLineManager::instance()->isCommandLineParsed());
    const auto accounts = AccountManager::instance()->accounts();
    QStringList names;
    for (const AccountStatePtr &state : accounts) {
        names.append(QStringLiteral("- ") + state->account()->prettyName());
    }
    if (result == AccountManager::AccountsRestoreSuccessFromLegacyVersion && _theme->displayLegacyImportDialog()
        && !AccountManager::instance()->forceLegacyImport() && !accounts.isEmpty()) {
        const QString accountsText = accounts.size() == 1 ? tr("1 account", "number of accounts imported")
                                                          : tr("%1 accounts", "number of accounts imported").arg(accounts.size());
        const QString foldersText = folderCount == 1 ? tr("1 folder", "number of folders imported")
                                                     : tr("%1 folders", "number of folders imported").arg(folderCount);
        auto *box = new QMessageBox(QMessageBox::Information, tr("Legacy import"),
            tr("Imported %1 and %2 from a legacy desktop client.\n%3", "number of accounts and folders imported. list of users.")
                .arg(accountsText, foldersText, names.join(QLatin1Char('\n'))));
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    }
    qCWarning(lcApplication) << "Account(s) setup result:" << result;
    qCWarning(lcApplication) << folderCount << "folder(s) migrated";
    qCWarning(lcApplication) << accounts.size() << "account(s) migrated:" << names;
}

int Application::restoreLegacyAccount()
{
    const bool alsoLegacy = ConfigFile().overrideServerUrl().isEmpty();
    auto result = AccountManager::instance()->restore(alsoLegacy);
    if (result != AccountManager::AccountsRestoreFailure) {
        return result;
    }
    Utility::sleep(5);
    result = AccountManager::instance()->restore(alsoLegacy);
    if (result != AccountManager::AccountsRestoreFailure) {
        return result;
    }
    qCCritical(lcApplication) << "Could not read the account settings, quitting";
    reportUnusableSettings(QStringLiteral("The account settings in %1 cannot be read.").arg(ConfigFile().configFile()));
    return result;
}

void Application::reportUnusableSettings(const QString &problem)
{
    _accountsUnreadable = true;
    qCCritical(lcApplication).noquote() << problem;
    QTextStream(stderr) << problem << Qt::endl;
    // A problem that carries its own advice (a file that is no settings file) keeps it.
    if (!problem.contains(QLatin1String("Nothing was changed."))) {
        QTextStream(stderr) << "Nothing was changed. Make the file readable and writable for this user, or start with another --confdir." << Qt::endl;
    }
    // Only a user who sees no terminal is asked to read a box, and only on
    // a screen: nobody answers a box drawn offscreen.
    const QString platform = QGuiApplication::platformName();
    if (startedWithoutTerminal() && platform != QLatin1String("offscreen") && platform != QLatin1String("minimal")) {
        QMessageBox::critical(nullptr, tr("Error accessing the configuration file"),
            tr("There was an error while accessing the configuration file at %1. Please make sure the file can be accessed by your system account.")
                .arg(ConfigFile().configFile()),
            QMessageBox::Ok);
    }
    // A start that cannot read its settings has failed: the loop ends with 1.
    QTimer::singleShot(0, this, [] { QCoreApplication::exit(1); });
}

void Application::slotAccountStateAdded(AccountState *accountState)
{
    connect(accountState, &AccountState::stateChanged, _gui.data(), &FerrowGui::slotComputeOverallSyncStatus);
    connect(accountState->account().data(), &Account::serverVersionChanged, _gui.data(),
        [gui = _gui](const AccountPtr &account) {
            if (gui) {
                gui->slotTrayMessageIfServerUnsupported(account.data());
            }
        });
    connect(accountState, &AccountState::termsOfServiceChanged, _gui.data(), &FerrowGui::slotNeedToAcceptTermsOfService);
    // The folder manager hears of states and server versions through FolderManWiring.
    if (auto *updater = qobject_cast<NSISUpdater *>(Updater::instance())) {
        connectManagedUpdates(updater, accountState->account());
    }
    _gui->slotTrayMessageIfServerUnsupported(accountState->account().data());
}

void Application::connectManagedUpdates(NSISUpdater *updater, const AccountPtr &account)
{
    // The connections name the account by its pointer: the first is made on
    // the account itself and the second has it as context, so both go with
    // it. A shared reference inside them would keep a removed account, and
    // its agent, alive for as long as the process-wide updater lives.
    Account *const target = account.data();
    connect(target, &Account::managedClientPolicyChanged, updater,
        [updater, target](const QByteArray &payload) { updater->applyManagedPolicy(payload, target->managedClientDeviceId()); });
    connect(updater, &NSISUpdater::managedUpdateEvent, target, [target](const QString &eventType, const QString &releaseId, int errorCode) {
        target->recordManagedClientEvent(eventType, QJsonObject{{QStringLiteral("releaseId"), releaseId}, {QStringLiteral("errorCode"), errorCode}});
    });
    if (const QByteArray payload = account->managedClientPolicyPayload(); !payload.isEmpty()) {
        updater->applyManagedPolicy(payload, account->managedClientDeviceId());
    }
}

void Application::slotAccountStateRemoved(AccountState *accountState)
{
    if (_gui) {
        disconnect(accountState, &AccountState::stateChanged, _gui.data(), &FerrowGui::slotComputeOverallSyncStatus);
        disconnect(accountState->account().data(), &Account::serverVersionChanged, _gui.data(), nullptr);
    }
    if (_gui && AccountManager::instance()->accounts().isEmpty()) {
        FerrowSetupWizard::runWizard(this, "slotFerrowWizardDone(int)", nullptr, false);
    }
}

void Application::slotCheckConnection()
{
    if (!AccountManager::instance()->accounts().isEmpty()) {
        return;
    }
    if (!_suppressEmptyAccountCheck) {
        if (_gui) {
            _gui->slotOpenSettingsDialog();
        }
        _emptyAccountTimer.stop();
        return;
    }
    qCInfo(lcApplication) << "Suppressing empty-account check after handling login URI.";
    _suppressEmptyAccountCheck = false;
}

void Application::slotFerrowWizardDone(int result)
{
    if (_folderManager) {
        _folderManager->setSyncEnabled(true);
    }
    if (result == QDialog::Accepted) {
        _emptyAccountTimer.start();
        slotCheckConnection();
        Utility::setLaunchOnStartup(_theme->appName(), _theme->appNameGUI(), true);
        if (auto *tray = Systray::instance()) {
            tray->showTrayPopup(QPoint());
        }
    }
}

void Application::slotSystemOnlineConfigurationChanged()
{
    const auto *info = QNetworkInformation::instance();
    if (!info) {
        return;
    }
    const auto reachability = info->reachability();
    if (reachability != QNetworkInformation::Reachability::Site && reachability != QNetworkInformation::Reachability::Online) {
        return;
    }
    const auto accounts = AccountManager::instance()->accounts();
    for (const AccountStatePtr &state : accounts) {
        QMetaObject::invokeMethod(state.data(), "slotCheckConnection", Qt::QueuedConnection);
    }
}

void Application::slotGuiIsShowingSettings()
{
    emit isShowingSettingsDialog();
}

void Application::slotCleanup()
{
    qCInfo(lcApplication) << "Saving accounts and unloading folders";
    AccountManager::instance()->save(true);
    if (_folderManager) {
        _folderManager->unloadAndDeleteAllFolders();
    }
    if (_gui) {
        _gui->slotShutdown();
        _gui->deleteLater();
    }
}

void Application::showMainDialog()
{
    if (_gui) {
        _gui->slotOpenMainDialog();
    }
}

void Application::tryTrayAgain()
{
    qCInfo(lcApplication) << "Trying tray icon, tray available:" << QSystemTrayIcon::isSystemTrayAvailable();
    if (_gui) {
        _gui->hideAndShowTray();
    }
}

// ---- instance messages, links and placeholders ----

void Application::slotParseMessage(const QByteArray &message)
{
    const auto decoded = InstanceMessage::decode(message);
    switch (decoded.kind) {
    case InstanceMessage::Kind::ParseOptions:
        applyInstanceOptions(decoded.arguments);
        break;
    case InstanceMessage::Kind::ShowMainDialog:
        showMainDialogRemoteCommand();
        break;
    case InstanceMessage::Kind::Ignored:
        break;
    }
}

void Application::slotActivateRequestedMessage(const QStringList &arguments, const QString &workingDirectory)
{
    Q_UNUSED(workingDirectory)
    if (arguments.size() == 1) {
        showMainDialogRemoteCommand();
    } else {
        applyInstanceOptions(arguments);
    }
}

void Application::applyInstanceOptions(const QStringList &options)
{
    // The start that sent them waits for the outcome of a set-up among them.
    const std::shared_ptr<InstanceAnswer> answer = _singleInstance.takeAnswer();
    _options.showLogWindow = false;
    // Options from another start are checked first, without effect: a bad
    // one is logged and the message dropped, it never ends this instance.
    CommandLineOptions checked = _options;
    const auto logging = [](const CommandLineOptions &o) { return std::make_tuple(o.logFile, o.logDir, o.logExpireHours, o.logFlush, o.logDebug); };
    const auto loggingBefore = logging(_options);
    QString error = parseOptions(options, checked, nullptr);
    AccountSetupCommandLineManager::destroy();
    if (error.isEmpty()) {
        error = parseOptions(options, _options, this);
    }
    if (!error.isEmpty()) {
        qCWarning(lcApplication) << "Ignoring the options of another start:" << error;
        AccountSetupCommandLineManager::destroy();
        if (answer) {
            const QString program = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
            answer->give(InstanceMessage::encodeAnswer({1, QStringLiteral("The running %1 refused the options: %2").arg(program, error)}));
        }
        return;
    }
    // Opening the log again would empty the file this instance writes: only
    // another start that changes the logging sets it up anew.
    if (logging(_options) != loggingBefore) {
        setupLogging();
    }
    if (_options.showLogWindow && _gui) {
        _gui->slotToggleLogBrowser();
    }
    if (_options.quitRequested) {
        QCoreApplication::quit();
    }
    handleUriFromOptions();
    auto *commandLineSetup = AccountSetupCommandLineManager::instance();
    if (commandLineSetup->isCommandLineParsed()) {
        // The instance runs on; the set-up's report goes back to the start
        // that handed it over, to end with as its own would.
        commandLineSetup->setupAccountFromCommandLine([this, answer](int exitCode, const QString &told) {
            if (exitCode == 0) {
                takeAccountSetUpByAnotherStart();
            }
            if (answer) {
                answer->give(InstanceMessage::encodeAnswer({exitCode, told}));
            }
        });
    }
    AccountSetupCommandLineManager::destroy();
}

void Application::takeAccountSetUpByAnotherStart()
{
    // The wizard that waited for an account has none to add any more (this
    // client keeps one); as after the wizard, the account's folder syncs.
    if (auto *wizard = FerrowSetupWizard::current()) {
        wizard->finish(QDialog::Rejected);
    }
    if (_folderManager) {
        _folderManager->setSyncEnabled(true);
    }
}

void Application::showMainDialogRemoteCommand()
{
    qCInfo(lcApplication) << "Running for" << (_startTimer.elapsed() / 1000.0) << "sec";
    if (_startTimer.elapsed() < showMainDialogGraceMs) {
        qCWarning(lcApplication) << "Ignoring MSG_SHOWMAINDIALOG, possibly double-invocation of client via session restore and auto start";
        return;
    }
    if (!_gui) {
        return;
    }
    if (!AccountManager::instance()->accounts().isEmpty()) {
        _gui->slotOpenMainDialog();
    } else {
        _gui->slotNewAccountWizard();
    }
}

void Application::handleUriFromOptions()
{
    if (_options.pendingUri.isValid()) {
        handleUri(_options.pendingUri);
        _options.pendingUri.clear();
    } else {
        qCDebug(lcApplication) << "No pending custom URI scheme request from command line options.";
    }
}

bool Application::handleUri(const QUrl &url)
{
    const auto request = UriSchemeHandler::parseUri(url);
    const bool loginWithoutAccount =
        request.action == UriSchemeHandler::UriAction::Login && AccountManager::instance()->accounts().isEmpty();
    const bool timerWasRunning = _emptyAccountTimer.isActive();
    if (loginWithoutAccount) {
        _suppressEmptyAccountCheck = true;
        _emptyAccountTimer.stop();
    }
    const bool handled = UriSchemeHandler::handleUri(url);
    if (!handled && loginWithoutAccount) {
        _suppressEmptyAccountCheck = false;
        if (timerWasRunning) {
            _emptyAccountTimer.start();
        }
    }
    return handled;
}

namespace {
    // Runs that may end before the one that hydrates a placeholder to open:
    // one under way, one whose end is still being announced, and its own.
    constexpr int maxRunsToHydrateForOpening = 3;
}

void Application::openVirtualFile(const QString &filename)
{
    if (!filename.endsWith(placeholderSuffix)) {
        qCWarning(lcApplication) << "Can only handle file ending in .halvik-drive. Unable to open" << filename;
        return;
    }
    // The path comes from outside: resolve links and "..", then prove it
    // lies inside a sync folder before anything is hydrated or opened.
    const QString canonical = QFileInfo(filename).canonicalFilePath();
    Folder *folder = canonical.isEmpty() || !_folderManager ? nullptr : _folderManager->folderForPath(canonical);
    const QString folderPath = folder ? folder->cleanPath() : QString();
    if (!folder || !canonical.startsWith(folderPath + QLatin1Char('/'))) {
        qCWarning(lcApplication) << "Can't find sync folder for" << filename;
        return;
    }
    const QString relativePath = canonical.mid(folderPath.size() + 1);
    // The file comes down in a run that starts after this request. A run that
    // started earlier, or one whose end is still being announced, can report
    // first: open at the first reported end that finds the file hydrated, and
    // give up after a few runs that did not bring it (the hydration failed).
    auto runsLeft = std::make_shared<int>(maxRunsToHydrateForOpening);
    folder->implicitlyHydrateFile(relativePath);
    const QString realFile = canonical.left(canonical.size() - placeholderSuffix.size());
    auto connection = std::make_shared<QMetaObject::Connection>();
    *connection = connect(folder, &Folder::syncFinished, this, [connection, runsLeft, realFile, filename] {
        if (QFile::exists(realFile)) {
            QObject::disconnect(*connection);
            QDesktopServices::openUrl(QUrl::fromLocalFile(realFile));
        } else if (--*runsLeft <= 0) {
            QObject::disconnect(*connection);
            qCWarning(lcApplication) << "The placeholder was not hydrated, not opening" << filename;
        }
    });
}

bool Application::event(QEvent *event)
{
    if (event->type() == QEvent::FileOpen) {
        auto *openEvent = static_cast<QFileOpenEvent *>(event);
        qCDebug(lcApplication) << "macOS: Received a QFileOpenEvent";
        if (openEvent->file().isEmpty()) {
            const QUrl url = openEvent->url();
            if (url.isEmpty() || !url.isValid()) {
                const QString message = QStringLiteral("The supplied url for local file editing '%1' is invalid!").arg(url.toString());
                qCInfo(lcApplication) << message;
                showHint(message);
            }
            qCInfo(lcApplication) << "macOS QFileOpenEvent contains custom URI scheme request:"
                                  << "scheme=" << url.scheme() << "host=" << url.host() << "path=" << url.path();
            handleUri(url);
        } else {
            const QString file = openEvent->file();
            qCDebug(lcApplication) << "QFileOpenEvent" << file;
            QTimer::singleShot(0, this, [this, file] { openVirtualFile(file); });
        }
    } else if (event->type() == QEvent::ApplicationPaletteChange) {
        qCInfo(lcApplication) << "application palette changed";
        emit systemPaletteChanged();
    }
    return QApplication::event(event);
}

}
