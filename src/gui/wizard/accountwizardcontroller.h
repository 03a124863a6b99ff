/*
 * Exposes account setup to a user interface as properties, invokable calls and signals, with the
 * working state of one run held in a single QObject. The interface writes input through property
 * setters and starts actions through the invokable methods. Network replies, login results and
 * proxy lookups come back later through the private slots. What they change is read through
 * getters, announced by signals that mostly carry no value. The account pointer, the current step,
 * the proxy draft and the folder state are shared between these paths, so a slot must expect that
 * they changed after its request was started.
 */
#pragma once
// The back end of the account wizard window: one run from a server address
// through the login to a registered account with its first sync folder.

#include "gui/creds/flow2auth.h"
#include "libsync/account/account.h"

#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QStringList>
#include <QtCore/QUrl>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

#include <functional>

class QNetworkReply;

namespace FRW {

// Both types appear below only behind pointers, so their headers are not needed here. Code that
// calls their members, or converts the QPointer to a plain pointer, needs the full definition and
// belongs in the source file.
class AccountState;
class SelectiveSyncDialog;

// Being a QObject, the controller cannot be copied, and a parent given to the constructor deletes
// it. The static members are the exception to its state being per run: they apply across all
// instances in the process.
class AccountWizardController : public QObject
{
    Q_OBJECT

public:
    // The numbers are written out because Q_ENUM makes them visible outside C++, where a step can
    // also be compared as a plain integer. Insert a new step without renumbering the others unless
    // those comparisons change too.
    enum Step {
        ServerStep = 0,
        BrowserAuthStep = 1,
        BasicAuthStep = 2,
        SyncOptionsStep = 3,
        CompletedStep = 4,
    };
    Q_ENUM(Step)

    enum SyncMode {
        // These values arrive as plain integers in setSyncMode, so 1 has to keep meaning
        // SelectiveSync for callers that pass a number.
        SyncEverything = 0,
        SelectiveSync = 1,
        VirtualFiles = 2,
    };
    Q_ENUM(SyncMode)

    // Where a server answer may move the account being set up.
    enum class ServerMove {
        Follow, // same host and port, same scheme or http upgraded to https
        AskUser, // another host or port: only once the user confirmed it
        Refuse, // from https down to http
    };

private:
    // Bindings read a CONSTANT property once and are never told to read it again, so its getter
    // must give the same answer for the controller's whole life. Properties that share a NOTIFY
    // signal are all read again when it fires: one proxySettingsChanged refreshes every proxy
    // field together with proxySettingsValid and showProxyLocalhostWarning. A new derived property
    // should name the signal of the data it is computed from.
    Q_PROPERTY(Step currentStep READ currentStep NOTIFY currentStepChanged)
    Q_PROPERTY(QString serverUrl READ serverUrl WRITE setServerUrl NOTIFY serverUrlChanged)
    Q_PROPERTY(bool serverUrlEditable READ serverUrlEditable NOTIFY serverUrlEditableChanged)
    Q_PROPERTY(bool overrideServerSelectionRequired READ overrideServerSelectionRequired NOTIFY overrideServerSelectionChanged)
    Q_PROPERTY(bool startLoginFlowAutomatically READ startLoginFlowAutomatically CONSTANT)
    Q_PROPERTY(QStringList overrideServerNames READ overrideServerNames NOTIFY overrideServerSelectionChanged)
    Q_PROPERTY(int overrideServerIndex READ overrideServerIndex WRITE setOverrideServerIndex NOTIFY overrideServerSelectionChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    Q_PROPERTY(bool authPolling READ authPolling NOTIFY authPollingChanged)
    Q_PROPERTY(QString errorText READ errorText NOTIFY errorTextChanged)
    Q_PROPERTY(QUrl loginUrl READ loginUrl NOTIFY loginUrlChanged)
    Q_PROPERTY(QString authStatusText READ authStatusText NOTIFY authStatusTextChanged)
    Q_PROPERTY(QString userDisplayName READ userDisplayName NOTIFY userDisplayNameChanged)
    Q_PROPERTY(QString serverDisplayName READ serverDisplayName NOTIFY serverDisplayNameChanged)
    Q_PROPERTY(QString avatarUrl READ avatarUrl NOTIFY avatarUrlChanged)
    Q_PROPERTY(QString syncEverythingDescription READ syncEverythingDescription NOTIFY syncEverythingDescriptionChanged)
    Q_PROPERTY(QString localSyncFolder READ localSyncFolder NOTIFY localSyncFolderChanged)
    Q_PROPERTY(QString localSyncFolderDisplay READ localSyncFolderDisplay NOTIFY localSyncFolderChanged)
    Q_PROPERTY(QString localSyncFolderError READ localSyncFolderError NOTIFY localSyncFolderErrorChanged)
    Q_PROPERTY(QString localSyncFolderFreeSpace READ localSyncFolderFreeSpace NOTIFY localSyncFolderFreeSpaceChanged)
    Q_PROPERTY(bool localSyncFolderRequired READ localSyncFolderRequired NOTIFY localSyncFolderRequiredChanged)
    Q_PROPERTY(SyncMode syncMode READ syncMode NOTIFY syncModeChanged)
    Q_PROPERTY(bool canFinish READ canFinish NOTIFY canFinishChanged)
    Q_PROPERTY(bool canUseVirtualFiles READ canUseVirtualFiles CONSTANT)
    Q_PROPERTY(bool isUsingFileProvider READ isUsingFileProvider CONSTANT)
    Q_PROPERTY(bool canUseClassicSync READ canUseClassicSync CONSTANT)
    Q_PROPERTY(bool needsSyncOptions READ needsSyncOptions NOTIFY needsSyncOptionsChanged)
    Q_PROPERTY(bool canSkipFolderConfiguration READ canSkipFolderConfiguration CONSTANT)
    Q_PROPERTY(bool hasAdvancedOptions READ hasAdvancedOptions CONSTANT)
    Q_PROPERTY(bool showLargeFolderConfirmation READ showLargeFolderConfirmation CONSTANT)
    Q_PROPERTY(bool askBeforeLargeFolders READ askBeforeLargeFolders NOTIFY askBeforeLargeFoldersChanged)
    Q_PROPERTY(int largeFolderThresholdMb READ largeFolderThresholdMb NOTIFY largeFolderThresholdMbChanged)
    Q_PROPERTY(bool showExternalStorageConfirmation READ showExternalStorageConfirmation CONSTANT)
    Q_PROPERTY(bool askBeforeExternalStorage READ askBeforeExternalStorage NOTIFY askBeforeExternalStorageChanged)
    Q_PROPERTY(bool proxySettingsAvailable READ proxySettingsAvailable CONSTANT)
    Q_PROPERTY(int proxyMode READ proxyMode WRITE setProxyMode NOTIFY proxySettingsChanged)
    Q_PROPERTY(int manualProxyType READ manualProxyType WRITE setManualProxyType NOTIFY proxySettingsChanged)
    Q_PROPERTY(QString proxyHost READ proxyHost WRITE setProxyHost NOTIFY proxySettingsChanged)
    Q_PROPERTY(int proxyPort READ proxyPort WRITE setProxyPort NOTIFY proxySettingsChanged)
    Q_PROPERTY(bool proxyAuthenticationRequired READ proxyAuthenticationRequired WRITE setProxyAuthenticationRequired NOTIFY proxySettingsChanged)
    Q_PROPERTY(QString proxyUser READ proxyUser WRITE setProxyUser NOTIFY proxySettingsChanged)
    Q_PROPERTY(QString proxyPassword READ proxyPassword WRITE setProxyPassword NOTIFY proxySettingsChanged)
    Q_PROPERTY(bool proxySettingsValid READ proxySettingsValid NOTIFY proxySettingsChanged)
    Q_PROPERTY(bool showProxyLocalhostWarning READ showProxyLocalhostWarning NOTIFY proxySettingsChanged)
    Q_PROPERTY(QString basicAuthUser READ basicAuthUser WRITE setBasicAuthUser NOTIFY basicAuthChanged)
    Q_PROPERTY(QString basicAuthPassword READ basicAuthPassword WRITE setBasicAuthPassword NOTIFY basicAuthChanged)
    Q_PROPERTY(bool basicAuthValid READ basicAuthValid NOTIFY basicAuthChanged)
    Q_PROPERTY(bool publicShareSetup READ publicShareSetup NOTIFY publicShareSetupChanged)
    Q_PROPERTY(QString appName READ appName CONSTANT)
    Q_PROPERTY(QString serverUrlPlaceholder READ serverUrlPlaceholder CONSTANT)
    Q_PROPERTY(QString clientCertificatePath READ clientCertificatePath NOTIFY clientCertificateChanged)
    Q_PROPERTY(QString clientCertificatePassword READ clientCertificatePassword WRITE setClientCertificatePassword NOTIFY clientCertificateChanged)
    Q_PROPERTY(QString clientCertificateError READ clientCertificateError NOTIFY clientCertificateChanged)
    Q_PROPERTY(bool clientCertificateValid READ clientCertificateValid NOTIFY clientCertificateChanged)

public:
    explicit AccountWizardController(QObject *parent = nullptr);
    ~AccountWizardController() override;

    // Native file dialogs, replaceable so that tests pick without a dialog.
    // Each gets the start folder and returns the picked path (empty: none).
    using PathChooser = std::function<QString(const QString &start)>;
    // Static, so the replacement is not tied to one controller: it also serves those created later
    // in the same process. A test that installs its own chooser affects the tests that run after
    // it.
    static void setFolderChooser(PathChooser chooser);
    static void setCertificateChooser(PathChooser chooser);

    // How long the status check waits for an answer; tests shorten it.
    static constexpr qint64 defaultHttpsStatusTimeoutMsec = 30000;
    // In milliseconds, so plain http gets 10 seconds where https gets 30.
    static constexpr qint64 defaultHttpStatusTimeoutMsec = 10000;
    // The order is https first, then http. Both are plain qint64 values, so swapped arguments
    // still compile. The change is process-wide, and passing the two default constants puts the
    // normal waits back.
    static void setStatusTimeouts(qint64 httpsMsec, qint64 httpMsec);

    // The address as typed, made into a server base URL text.
    static QString normalizeServerUrlInput(const QString &text, const QString &suffix);
    static QUrl normalizedUrlForComparison(const QUrl &url);
    static bool shouldOfferHttpRetry(QNetworkReply *reply);
    // The argument order matters. With the same host and port, going from http to https gives
    // Follow, while the same two addresses swapped give Refuse. It is static and so judges only
    // the two addresses, not the state of the current run.
    static ServerMove serverMove(const QUrl &from, const QUrl &to);

    // The wizard started from a login link: false when the server is not one
    // of the configured ones.
    bool setServerUrlFromLoginFlow(const QUrl &url);

    // Returned by value, so a caller keeps the pointer it was given even if the controller later
    // assigns another account to its own member. Ask again after a step that may have replaced it.
    AccountPtr account() const { return _account; }

    Step currentStep() const { return _currentStep; }
    QString serverUrl() const { return _serverUrl; }
    void setServerUrl(const QString &url);
    bool serverUrlEditable() const { return _serverUrlEditable; }
    // Derived from the URL list alone: one configured URL is enough to make this true, and an
    // empty list makes it false whatever the name list holds. Whoever fills or clears the lists
    // has to emit overrideServerSelectionChanged.
    bool overrideServerSelectionRequired() const { return !_overrideServerUrls.isEmpty(); }
    bool startLoginFlowAutomatically() const;
    QStringList overrideServerNames() const { return _overrideServerNames; }
    int overrideServerIndex() const { return _overrideServerIndex; }
    void setOverrideServerIndex(int index);
    bool busy() const { return _busy; }
    bool authPolling() const { return _authPolling; }
    QString errorText() const { return _errorText; }
    QUrl loginUrl() const { return _loginUrl; }
    QString authStatusText() const { return _authStatusText; }
    QString userDisplayName() const { return _userDisplayName; }
    QString serverDisplayName() const { return _serverDisplayName; }
    QString avatarUrl() const { return _avatarUrl; }
    QString syncEverythingDescription() const;
    QString localSyncFolder() const { return _localSyncFolder; }
    QString localSyncFolderDisplay() const;
    QString localSyncFolderError() const { return _localSyncFolderError; }
    QString localSyncFolderFreeSpace() const { return _localSyncFolderFreeSpace; }
    bool localSyncFolderRequired() const { return true; }
    SyncMode syncMode() const { return _syncMode; }
    // Rests only on the folder check and looks at neither the step, the busy flag nor the sync
    // mode. Code that changes _localSyncFolderValid must therefore emit canFinishChanged, or the
    // interface keeps its old answer.
    bool canFinish() const { return _localSyncFolderValid; }
    bool canUseVirtualFiles() const;
    // A fixed answer with no field behind it, like canSkipFolderConfiguration and
    // proxySettingsAvailable. All three are declared CONSTANT, so making one depend on run-time
    // state also requires giving its property a NOTIFY signal.
    bool isUsingFileProvider() const { return false; }
    bool canUseClassicSync() const;
    bool needsSyncOptions() const { return _needsSyncOptions; }
    bool canSkipFolderConfiguration() const { return true; }
    // One available confirmation is enough. The property is CONSTANT, which holds only as long as
    // both getters it combines keep their answers.
    bool hasAdvancedOptions() const { return showLargeFolderConfirmation() || showExternalStorageConfirmation(); }
    bool showLargeFolderConfirmation() const;
    bool askBeforeLargeFolders() const { return _askBeforeLargeFolders; }
    int largeFolderThresholdMb() const { return _largeFolderThresholdMb; }
    bool showExternalStorageConfirmation() const;
    bool askBeforeExternalStorage() const { return _askBeforeExternalStorage; }
    bool proxySettingsAvailable() const { return true; }
    int proxyMode() const;
    void setProxyMode(int mode);
    // Gives 1 for SOCKS5 and 0 for every other type. A fresh draft holds NoProxy and so also gives
    // 0, which means that 0 alone does not show that a manual proxy is in use; proxyMode has to be
    // read with it.
    int manualProxyType() const { return _proxy.type == QNetworkProxy::Socks5Proxy ? 1 : 0; }
    void setManualProxyType(int type);
    QString proxyHost() const { return _proxy.host; }
    void setProxyHost(const QString &host);
    int proxyPort() const { return _proxy.port; }
    void setProxyPort(int port);
    // The stored number runs opposite to the boolean: 0 means that authentication is required, and
    // the initial 1 therefore reads as false. The setter has to keep the same mapping.
    bool proxyAuthenticationRequired() const { return _proxy.authenticationMode == 0; }
    void setProxyAuthenticationRequired(bool required);
    QString proxyUser() const { return _proxy.user; }
    void setProxyUser(const QString &user);
    QString proxyPassword() const { return _proxy.password; }
    void setProxyPassword(const QString &password);
    bool proxySettingsValid() const;
    bool showProxyLocalhostWarning() const;
    QString basicAuthUser() const { return _basicAuthUser; }
    void setBasicAuthUser(const QString &user);
    QString basicAuthPassword() const { return _basicAuthPassword; }
    void setBasicAuthPassword(const QString &password);
    // Only the user name counts. A name with an empty password gives true, and a password without
    // a name gives false.
    bool basicAuthValid() const { return !_basicAuthUser.isEmpty(); }
    bool publicShareSetup() const { return _publicShareSetup; }
    QString appName() const;
    QString serverUrlPlaceholder() const;
    QString clientCertificatePath() const { return _clientCertificatePath; }
    QString clientCertificatePassword() const { return _clientCertificatePassword; }
    void setClientCertificatePassword(const QString &password);
    QString clientCertificateError() const { return _clientCertificateError; }
    // Tests only that a path is set. Neither the password nor the content of the file enters into
    // it, so a true result does not mean that the certificate could be loaded.
    bool clientCertificateValid() const { return !_clientCertificatePath.isEmpty(); }

    // The remote folder to sync and the folders left out of it.
    QStringList selectiveSyncBlacklist() const { return _selectiveSyncBlacklist; }
    // Not defined inline because QPointer can only be turned into a SelectiveSyncDialog pointer
    // where that class is fully defined. The result is null before a dialog exists and again after
    // it was destroyed, so check it before each use.
    SelectiveSyncDialog *selectiveSyncDialog() const;

signals:
    // The property signals carry no value: a receiver calls the getter instead. The field must
    // therefore be assigned before the signal is emitted, or a directly connected receiver reads
    // the old value.
    void currentStepChanged();
    void serverUrlChanged();
    void serverUrlEditableChanged();
    void overrideServerSelectionChanged();
    void busyChanged();
    void authPollingChanged();
    void errorTextChanged();
    void loginUrlChanged();
    void authStatusTextChanged();
    void userDisplayNameChanged();
    void serverDisplayNameChanged();
    void avatarUrlChanged();
    void syncEverythingDescriptionChanged();
    void localSyncFolderChanged();
    void localSyncFolderErrorChanged();
    void localSyncFolderFreeSpaceChanged();
    void localSyncFolderRequiredChanged();
    void syncModeChanged();
    void canFinishChanged();
    void needsSyncOptionsChanged();
    void askBeforeLargeFoldersChanged();
    void largeFolderThresholdMbChanged();
    void askBeforeExternalStorageChanged();
    void proxySettingsChanged();
    void basicAuthChanged();
    void publicShareSetupChanged();
    // From here through secureConnectionFailed the signals are events and not property
    // notifications. No getter repeats them later, so a receiver that connects after the emission
    // has missed them.
    void finished(int result);
    void advancedOptionsRequested();
    void proxySettingsRequested();
    void clientCertificateDialogRequested();
    // Carries only the host for display. The invokable calls that continue from a failed secure
    // connection take no arguments, so the full address they act on has to come from the
    // controller's own state.
    void secureConnectionFailed(const QString &host, bool retryHttpOnly);
    void clientCertificateChanged();

private slots:
    // These slots run from the event loop once an answer arrives, possibly long after the call
    // that asked for it has returned. In the meantime the user may have gone back or cancelled, so
    // do not assume the step is still the one that started the request.
    void slotSystemProxyLookupDone(const QNetworkProxy &proxy);
    void slotFindServer();
    void slotFindServerBehindRedirect();
    void slotFoundServer(const QUrl &url, const QJsonObject &info);
    void slotNoServerFound(QNetworkReply *reply);
    void slotNoServerFoundTimeout(const QUrl &url);
    void slotDetermineAuthType();
    // The FRW qualifier is needed even inside the namespace, because moc records parameter types
    // as they are written. Without it, string-based connections and queued calls could fail to
    // match the registered type name.
    void slotFlow2AuthResult(FRW::Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword);
    void slotFlow2StatusChanged(FRW::Flow2Auth::PollStatus status, int secondsLeft);
    void slotAuthError(QNetworkReply *reply);
    void slotRemoteFolderExists(QNetworkReply *reply);
    void slotCreateRemoteFolderFinished(QNetworkReply *reply);

public:
    // Apart from submitClientCertificate, the invokable methods return nothing, so a caller learns
    // the outcome from properties such as busy, errorText and currentStep or from a signal.
    Q_INVOKABLE void submitServerUrl();
    Q_INVOKABLE void submitBasicAuth();
    Q_INVOKABLE void openBrowserLogin();
    Q_INVOKABLE void copyLoginLink();
    Q_INVOKABLE void openSignup();
    Q_INVOKABLE void openSelfHostedServerGuide();
    Q_INVOKABLE void openProxySettings();
    Q_INVOKABLE void cancel();
    Q_INVOKABLE void goBack();
    Q_INVOKABLE void finish();
    Q_INVOKABLE void skipFolderConfiguration();
    // Takes an integer, while the syncMode property is read-only, so this call is the way for the
    // interface to change it. Only 0 to 2 name a SyncMode; another number cast to the enum would
    // match none of its cases.
    Q_INVOKABLE void setSyncMode(int syncMode);
    Q_INVOKABLE void chooseLocalSyncFolder();
    Q_INVOKABLE void openSelectiveSync();
    Q_INVOKABLE void openAdvancedOptions();
    Q_INVOKABLE void setAskBeforeLargeFolders(bool ask);
    Q_INVOKABLE void setLargeFolderThresholdMb(int thresholdMb);
    Q_INVOKABLE void setAskBeforeExternalStorage(bool ask);
    Q_INVOKABLE void pollNow();
    Q_INVOKABLE void chooseClientCertificate();
    // The one invokable method here that answers directly, so a caller can react to the result at
    // once without waiting for a signal.
    Q_INVOKABLE bool submitClientCertificate();
    Q_INVOKABLE void clearClientCertificateInput();
    Q_INVOKABLE void retrySecureConnectionWithoutTls();
    Q_INVOKABLE void useClientCertificateForSecureConnection();

private:
    // The proxy getters read this struct and not the account, so edits stay local until other code
    // copies them out. It is a plain value type, and assigning a new ProxyDraft restores all
    // defaults in one step; proxySettingsChanged must follow such an assignment.
    struct ProxyDraft
    {
        QString user;
        QString password;
        QString host;
        // Wider than the quint16 that QNetworkProxy uses for a port. Converting 70000 unchecked
        // would give 4464, so the range has to be tested while the value is still an int.
        int port = 8080;
        qint32 authenticationMode = 1; // 0: the proxy requires authentication
        // NoProxy asks for a direct connection. It differs from DefaultProxy, which falls back to
        // the proxy set for the whole application.
        QNetworkProxy::ProxyType type = QNetworkProxy::NoProxy;
    };

    // Properties without a WRITE accessor are changed through private setters such as this one.
    // Assigning the field directly would leave bindings on the old value unless the matching
    // signal is emitted as well.
    void setCurrentStep(Step step);
    void setServerUrlEditable(bool editable);
    void setBusy(bool busy);
    void setAuthPolling(bool polling);
    void setErrorText(const QString &text);
    void setLoginUrl(const QUrl &url);
    void setAuthStatusText(const QString &text);
    void setUserDisplayName(const QString &name);
    void setServerDisplayName(const QString &name);
    void setAvatarUrl(const QString &url);
    void setSyncEverythingDescription(const QString &text);
    void setNeedsSyncOptions(bool needs);
    void setPublicShareSetup(bool publicShare);

    // Server lookup
    void loadServerDefaults();
    void loadOverrideServers();
    void ensureAccount();
    void startServerLookup(const QUrl &url);
    void startCheckServerJob(bool afterRedirects);
    bool handleSecureConnectionFailure(QNetworkReply *reply, bool retryHttpOnly);
    // Moves the account only where serverMove allows; another server goes
    // back to the server page for the user to confirm.
    bool moveAccountTo(const QUrl &target, const char *why);
    // movedForGood: the status answer moved there permanently.
    void proposeOtherServer(const QUrl &target, bool movedForGood = false);

    // Authentication
    void startBrowserLogin();
    void discardBrowserLogin();
    // Three adjacent strings, so the compiler will not notice a swapped user and password. The
    // last two come in the same order as in slotFlow2AuthResult.
    void connectToAuthenticatedAccount(const QString &serverUrl, const QString &user, const QString &appPassword);
    void fetchUserInfo(bool afterBrowserLogin, const QString &serverUrl);
    void checkAccountAccess();
    void handleAccountConnected();
    void fetchAvatar();

    // Sync options and account creation
    void initializeLocalSyncFolder();
    void setLocalSyncFolder(const QString &path, bool chosenByUser);
    void validateLocalSyncFolder();
    // Space is counted in 64 bits because a 32-bit int ends just below 2 GiB, which disks and
    // accounts easily exceed.
    qint64 availableLocalSpace() const;
    qint64 requiredLocalSpace() const;
    static bool localFolderHasEntries(const QString &path);
    QUrl accountUrlWithUser() const;
    void fetchStorageEstimate();
    bool ensureLocalSyncFolder();
    void startRemoteFolderCheck();
    QString remoteFolderDavPath() const;
    void createRemoteFolder();
    void completeSetup();
    // Stores the secrets under the registered account's id, then goes on.
    void storeCredentials(AccountState *state, std::function<void()> then);
    void completeWizard();
    AccountState *createAccountState();
    // Needs the AccountState, so createAccountState has to come first. By the time this returns
    // false an account state already exists, and the caller has to take that into account.
    bool createSyncFolder(AccountState *accountState);
    void clearCommandLineOverrides();

    AccountPtr _account;
    // A plain pointer that is not cleared when its object goes away. Code that deletes the login
    // object must also set this to null, or a later null check passes on a dangling pointer.
    Flow2Auth *_flow2Auth = nullptr;
    // QPointer resets itself to null when the dialog is destroyed, so a dialog that is deleted
    // elsewhere leaves no dangling pointer here.
    QPointer<SelectiveSyncDialog> _selectiveSyncDialog;
    Step _currentStep = ServerStep;
    QString _serverUrl;
    bool _serverUrlEditable = true;
    QStringList _overrideServerNames;
    // Kept apart from the names, while a single index stands for the choice. Entries at the same
    // position have to belong together, so add, remove or sort in both lists alike.
    QStringList _overrideServerUrls;
    // -1 lies outside any list and stands for no choice yet, so test the range before using it as
    // an index.
    int _overrideServerIndex = -1;
    bool _busy = false;
    bool _authPolling = false;
    QString _errorText;
    QUrl _loginUrl;
    QString _authStatusText;
    QString _userDisplayName;
    QString _serverDisplayName;
    QString _avatarUrl;
    QString _syncEverythingText;
    QString _localSyncFolder;
    QString _localSyncFolderError;
    QString _localSyncFolderFreeSpace;
    // Starts false, which keeps canFinish false until a folder has been accepted.
    bool _localSyncFolderValid = false;
    bool _localSyncFolderChosen = false;
    bool _localSyncFolderFromOverride = false;
    SyncMode _syncMode = SyncEverything;
    bool _needsSyncOptions = false;
    bool _askBeforeLargeFolders = false;
    // In megabytes. Widen to 64 bits before converting to bytes: even at one million bytes per
    // megabyte, 2148 gives 2,148,000,000, more than a 32-bit int can hold.
    int _largeFolderThresholdMb = 500;
    bool _askBeforeExternalStorage = false;
    // -1 marks a size that is not known yet, since 0 is a real size for an empty account. Both
    // estimates must be tested for a negative value before they are compared with free space or
    // shown.
    qint64 _estimatedTotalSize = -1;
    qint64 _estimatedSelectedSize = -1;
    QString _remoteFolder;
    QStringList _selectiveSyncBlacklist;
    ProxyDraft _proxy;
    QString _basicAuthUser;
    QString _basicAuthPassword;
    bool _publicShareSetup = false;
    // Raw bytes and their password, stored apart from the path and password text that the
    // interface reads. Clearing the text fields alone does not remove these copies.
    QByteArray _clientCertificateBundle;
    QByteArray _clientCertificateBundlePassword;
    QString _clientCertificatePath;
    QString _clientCertificatePassword;
    QString _clientCertificateError;
    // The key, the certificate and the CA certificates have to come from the same bundle, because
    // a private key only works with its own certificate. Replace or clear all three together.
    QSslKey _clientKey;
    QSslCertificate _clientCertificate;
    QList<QSslCertificate> _clientCaCertificates;
    QUrl _secureConnectionUrl;
    // The server named the user: only then does a missing WebDAV root prove access.
    bool _userIdKnown = false;
    // The address the lookup started from, before any redirect.
    QUrl _lookupStartUrl;
};

}
