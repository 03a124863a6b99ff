#pragma once
// The program's application object: starts a primary instance in a fixed
// order (options, configuration, logging, accounts, folders, GUI), answers
// later starts, and tears everything down in reverse at the end.

#include "gui/configfoldersnapshot.h"
#include "gui/singleinstance.h"
#include "libsync/account/clientproxy.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtWidgets/QApplication>

#include <memory>
#include <optional>

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;
class AccountState;
class FerrowGui;
class FolderMan;
class FolderManWiring;
class NSISUpdater;
class ShellExtensionsServer;
class Theme;

class Application : public QApplication
{
    Q_OBJECT
public:
    Application(int &argc, char **argv);
    ~Application() override;

    bool helpRequested() const { return _options.helpRequested; }
    bool versionRequested() const { return _options.versionRequested; }
    bool backgroundMode() const { return _options.backgroundMode; }
    // A primary start without a display that would show windows: it ends
    // with 1 and says so (only an account set-up runs without windows).
    bool windowsWithoutDisplay() const { return _windowsWithoutDisplay; }
    // The event loop's result: a command-line set-up that ended with another
    // code than 0 leaves the configuration folder as it found it.
    void setRunResult(int exitCode) { _runResult = exitCode; }
    // Another instance of this user runs already.
    bool isRunning() const { return !_singleInstance.isPrimaryInstance(); }
    bool sendMessage(const QByteArray &message);
    // A later start whose arguments set an account up: it waits for the
    // running instance's outcome of the set-up.
    bool handsOverSetUp() const { return _handsOverSetUp; }
    SingleInstance::Reply requestOutcome(const QByteArray &message, std::chrono::milliseconds patience);
    // Why the running instance could not be reached.
    QString instanceError() const { return _singleInstance.errorString(); }

    // What a start answers before it needs a display or a session bus: the
    // help and version texts on standard output, an error of its command
    // line on standard error. The exit code when the start ends there; none
    // when it goes on (also to show the help or version box of a start
    // without any standard output).
    static std::optional<int> answerCommandLine(const QStringList &arguments, int argc, char **argv);
    static QString helpText();

    void showHelp();
    void showVersion();
    void showMainDialog();
    // Prints the error and the hint to --help, then ends the process with 1.
    [[noreturn]] void showHint(const QString &message);

    // The options of another start applied to this running instance.
    void applyInstanceOptions(const QStringList &options);
    bool handleUri(const QUrl &url);

    // The arguments as the log shows them, with secret values masked.
    static QStringList redactedArguments(const QStringList &arguments);

    // The account's device policy goes to the updater (its current one at
    // once), the updater's managed events to the account's agent; both
    // links end with the account and neither keeps it alive.
    static void connectManagedUpdates(NSISUpdater *updater, const AccountPtr &account);

signals:
    void isShowingSettingsDialog();
    void systemPaletteChanged();

public slots:
    void slotFerrowWizardDone(int result);
    void openVirtualFile(const QString &filename);
    void tryTrayAgain();
    void slotParseMessage(const QByteArray &message);
    void slotActivateRequestedMessage(const QStringList &arguments, const QString &workingDirectory);

protected:
    bool event(QEvent *event) override;

private slots:
    void slotCheckConnection();
    void slotCleanup();
    void slotAccountStateAdded(FRW::AccountState *accountState);
    void slotAccountStateRemoved(FRW::AccountState *accountState);
    void slotSystemOnlineConfigurationChanged();
    void slotGuiIsShowingSettings();

private:
    struct CommandLineOptions
    {
        bool helpRequested = false;
        bool versionRequested = false;
        bool showLogWindow = false;
        // Also set after an account was set up from the command line (no GUI).
        bool quitRequested = false;
        QString logFile;
        QString logDir;
        int logExpireHours = 0; // 0 or less: the setting applies
        bool logFlush = false;
        bool logDebug = false;
        bool backgroundMode = false;
        QUrl pendingUri; // handled once the GUI exists
        QString overrideServerUrl; // without user name and password
        bool overrideServerUrlHadUserInfo = false;
        QString overrideLocalDir;
        QString languageOverride; // null: not given
        QString confDirCreatedFrom; // the topmost folder --confdir made; empty: none
    };
    // Empty, or the error that stops parsing. Without an application to
    // apply them to, the options are only checked.
    static QString parseOptions(const QStringList &options, CommandLineOptions &into, Application *applyTo);
    [[noreturn]] static void printHintAndExit(const QString &message, const QString &binary);
    void displayHelpText(const QString &text);
    void setupLogging();
    void setupTranslations();
    void setupConfigFile();
    bool configVersionMigration();
    void setupAccountsAndFolders();
    int restoreLegacyAccount();
    // Says on standard error (and in the log) why the settings cannot be
    // used, and ends the start with 1 once the event loop runs.
    void reportUnusableSettings(const QString &problem);
    void showMainDialogRemoteCommand();
    void takeAccountSetUpByAnotherStart();
    void handleUriFromOptions();
    void connectGuiToAccount(AccountState *accountState);
    void endNetworkThreads();

    QPointer<FerrowGui> _gui;
    SingleInstance _singleInstance;
    Theme *_theme;
    QElapsedTimer _startTimer;
    CommandLineOptions _options;
    bool _suppressEmptyAccountCheck = false;
    ClientProxy _proxy;
    QTimer _emptyAccountTimer;
    bool _migrationDeclined = false;
    bool _windowsWithoutDisplay = false;
    bool _handsOverSetUp = false;
    // Taken before a command-line set-up writes anything.
    std::optional<ConfigFolderSnapshot> _setupSnapshot;
    // The topmost folder of the HSTS store's path a set-up's start found
    // missing: a failed set-up takes it away again when it stayed empty.
    QString _setupCacheCreatedFrom;
    int _runResult = 0;
    // The account settings could not be read: the start ends after its box.
    bool _accountsUnreadable = false;
    std::unique_ptr<FolderMan> _folderManager;
    std::unique_ptr<FolderManWiring> _folderManWiring;
    // Serves the file manager's thumbnails and custom states; deleted
    // before the folder manager whose journals it reads.
    std::unique_ptr<ShellExtensionsServer> _shellExtensionsServer;
};

}
