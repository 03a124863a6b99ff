/*
 * Takes a new account from a typed server address to a registered account with a sync folder. The
 * steps are chained by network jobs: submitServerUrl() leads through proxy look-up and status
 * check to a browser or basic login, then through user information and a root listing to the sync
 * options; finish() checks the remote folder and leads to completeSetup(). One unregistered
 * _account carries address, proxy, TLS settings and credentials along. _busy and _currentStep tell
 * several late answers that they no longer matter. Redirects and server moves are judged by
 * serverMove().
 */
#include "gui/wizard/accountwizardcontroller.h"

#include "common/filesystembase.h"
#include "common/plugin.h"
#include "common/syncjournaldb.h"
#include "common/utility.h"
#include "gui/account/accountmanager.h"
#include "gui/account/accountstate.h"
#include "gui/conflicts/selectivesyncdialog.h"
#include "gui/creds/credentialsfactory.h"
#include "gui/creds/httpcredentialsgui.h"
#include "gui/creds/webflowcredentials.h"
#include "gui/folders/folder.h"
#include "gui/folders/folderdefinition.h"
#include "gui/folders/folderman.h"
#include "gui/guiutility.h"
#include "gui/folders/navigationpanehelper.h"
#include "gui/integration/vudavlettermapping.h"
#include "libsync/account/clientproxy.h"
#include "libsync/config/configfile.h"
#include "libsync/config/theme.h"
#include "gui/guitheme.h"
#include "libsync/network/avatarjob.h"
#include "gui/account/avatarimage.h"
#include "libsync/network/davnamespaces.h"
#include "libsync/network/networkjobs.h"
#include "libsync/network/ocsjobs.h"
#include "libsync/network/servercheck.h"

#include <QtCore/QBuffer>
#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QRegularExpression>
#include <QtCore/QStorageInfo>
#include <QtCore/QTimer>
#include <QtCore/QUuid>
#include <QtGui/QImage>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslConfiguration>
#include <QtWidgets/QFileDialog>

namespace FRW {

Q_LOGGING_CATEGORY(lcAccountWizardController, "brimvale.gui.accountwizardcontroller", QtInfoMsg)

namespace {
    // Timeouts of the server look-up, in milliseconds.
    qint64 httpsStatusTimeoutMsec = AccountWizardController::defaultHttpsStatusTimeoutMsec;
    qint64 httpStatusTimeoutMsec = AccountWizardController::defaultHttpStatusTimeoutMsec;
    // An upper limit: the redirect check uses this or the job's own timeout, whichever is shorter.
    constexpr qint64 redirectCheckTimeoutMsec = 2000;
    constexpr qint64 avatarTimeoutMsec = 20000;
    constexpr int megabyte = 1000 * 1000;

    // The ellipsis marks texts for work that is still going on.
    QString progress(const QString &text)
    {
        return text + QChar(0x2026);
    }

    // When set, it replaces the native folder dialog in chooseLocalSyncFolder(). It is shared by
    // all controllers and empty by default.
    AccountWizardController::PathChooser &folderChooser()
    {
        static AccountWizardController::PathChooser chooser;
        return chooser;
    }

    AccountWizardController::PathChooser &certificateChooser()
    {
        static AccountWizardController::PathChooser chooser;
        return chooser;
    }

    // Schemes other than https get the http timeout.
    qint64 statusTimeout(const QUrl &url)
    {
        return url.scheme() == QLatin1String("https") ? httpsStatusTimeoutMsec : httpStatusTimeoutMsec;
    }
}

// The members are set directly, without their signals, since nobody can be connected yet. The
// server defaults come first and may already move the wizard to the basic login.
AccountWizardController::AccountWizardController(QObject *parent)
    : QObject(parent)
{
    loadServerDefaults();
    const ConfigFile cfg;
    // The pair holds whether to ask about large folders and the threshold in megabytes.
    const auto limit = cfg.newBigFolderSizeLimit();
    _askBeforeLargeFolders = limit.first;
    _largeFolderThresholdMb = int(limit.second);
    _askBeforeExternalStorage = cfg.confirmExternalStorage();
    // Virtual files are preselected wherever they can be used.
    if (canUseVirtualFiles()) {
        _syncMode = VirtualFiles;
    }
}

// The flow works with a raw pointer to the account. As a mere child object it would be deleted
// after _account has been released, so it goes here, while the account still exists.
AccountWizardController::~AccountWizardController()
{
    delete _flow2Auth;
    _flow2Auth = nullptr;
}

SelectiveSyncDialog *AccountWizardController::selectiveSyncDialog() const
{
    return _selectiveSyncDialog;
}

// The values are shared by all controllers and apply to status checks started from now on.
void AccountWizardController::setStatusTimeouts(qint64 httpsMsec, qint64 httpMsec)
{
    httpsStatusTimeoutMsec = httpsMsec;
    httpStatusTimeoutMsec = httpMsec;
}

void AccountWizardController::setFolderChooser(PathChooser chooser)
{
    folderChooser() = std::move(chooser);
}

void AccountWizardController::setCertificateChooser(PathChooser chooser)
{
    certificateChooser() = std::move(chooser);
}

// ---- pure helpers ----

QString AccountWizardController::normalizeServerUrlInput(const QString &text, const QString &suffix)
{
    // Trims the ends and folds inner white space, so that a pasted line break at the end does not
    // count. Text without a scheme then gets https; an empty text stays empty.
    QString s = text.simplified();
    if (!s.isEmpty() && !s.contains(QLatin1String("://"))) {
        s.prepend(QLatin1String("https://"));
    }
    // A user name and password typed before the host would be kept with the
    // account's address and shown in the field: the login asks for them.
    static const QRegularExpression userInfo(QStringLiteral("^([A-Za-z][A-Za-z0-9+.-]*://)[^/?#]*@"));
    // Keeps the scheme and drops what stands before the last "@" of the host part. The pattern
    // stops at "/", "?" and "#", so an "@" in the path is left alone.
    s.replace(userInfo, QStringLiteral("\\1"));
    const QLatin1String indexPhp("index.php");
    if (s.endsWith(indexPhp)) {
        s.chop(indexPhp.size());
    }
    QString cut = suffix;
    if (!cut.isEmpty() && s.endsWith(cut)) {
        s.chop(cut.size());
    }
    // The suffix is tried a second time without its final slash, so a WebDAV path is cut whether
    // or not the user typed that slash.
    if (cut.endsWith(QLatin1Char('/'))) {
        cut.chop(1);
        if (!cut.isEmpty() && s.endsWith(cut)) {
            s.chop(cut.size());
        }
    }
    return s;
}

QUrl AccountWizardController::normalizedUrlForComparison(const QUrl &url)
{
    QUrl n = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::StripTrailingSlash
        | QUrl::NormalizePathSegments);
    // Scheme and host ignore case. The path keeps its case, since it can matter there.
    n.setScheme(n.scheme().toCaseFolded());
    n.setHost(n.host(QUrl::FullyDecoded).toCaseFolded());
    // A port written out but equal to the scheme's default is dropped, so it compares equal to no
    // port.
    if ((n.scheme() == QLatin1String("http") && n.port() == 80) || (n.scheme() == QLatin1String("https") && n.port() == 443)) {
        n.setPort(-1);
    }
    if (n.path() == QLatin1String("/")) {
        n.setPath(QString());
    }
    return n;
}

// Tells whether plain http may be offered after a failed https request. No error, a missing page
// and a demand for a login show that https itself worked, and an unknown host would be just as
// unknown over http.
bool AccountWizardController::shouldOfferHttpRetry(QNetworkReply *reply)
{
    if (!reply || reply->url().scheme() != QLatin1String("https")) {
        return false;
    }
    switch (reply->error()) {
    case QNetworkReply::NoError:
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::ContentNotFoundError:
    case QNetworkReply::AuthenticationRequiredError:
        return false;
    default:
        break;
    }
    // A server that sends this header asks clients to stay with https, so http is not offered.
    return !reply->hasRawHeader("Strict-Transport-Security");
}

// Decides what a redirect or a move named by the server may do to the account. Leaving https is
// refused before host and port are looked at; the same host and port are followed; everything else
// is for the user to decide.
AccountWizardController::ServerMove AccountWizardController::serverMove(const QUrl &from, const QUrl &to)
{
    const QString fromScheme = from.scheme().toLower();
    const QString toScheme = to.scheme().toLower();
    if (fromScheme == QLatin1String("https") && toScheme != QLatin1String("https")) {
        return ServerMove::Refuse;
    }
    // A missing port counts as the scheme's default, so https with and without ":443" have the
    // same port. Going from http with ":80" written out to https without a port compares 80 with
    // 443 and asks the user, as the exception below needs both ports left out.
    const auto defaultPort = [](const QString &scheme) { return scheme == QLatin1String("https") ? 443 : 80; };
    const bool sameHost = from.host(QUrl::FullyDecoded).compare(to.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0;
    // An upgrade to https changes the default port along with the scheme.
    const bool samePort = from.port(defaultPort(fromScheme)) == to.port(defaultPort(toScheme))
        || (fromScheme != toScheme && from.port() == -1 && to.port() == -1);
    if (!sameHost || !samePort) {
        return ServerMove::AskUser;
    }
    return ServerMove::Follow;
}

// ---- setters that tell QML ----

#define FRW_WIZARD_SETTER(name, type, member, signal) \
    void AccountWizardController::name(type value) \
    { \
        if (member == value) { \
            return; \
        } \
        member = value; \
        emit signal(); \
    }

// The setters made by the macro return on an equal value, so a QML binding that writes back what
// it just read causes no further signal. Several members share one signal, such as
// proxySettingsChanged(), because the properties derived from them depend on the group.
FRW_WIZARD_SETTER(setCurrentStep, Step, _currentStep, currentStepChanged)
FRW_WIZARD_SETTER(setServerUrlEditable, bool, _serverUrlEditable, serverUrlEditableChanged)
FRW_WIZARD_SETTER(setBusy, bool, _busy, busyChanged)
FRW_WIZARD_SETTER(setAuthPolling, bool, _authPolling, authPollingChanged)
FRW_WIZARD_SETTER(setErrorText, const QString &, _errorText, errorTextChanged)
FRW_WIZARD_SETTER(setLoginUrl, const QUrl &, _loginUrl, loginUrlChanged)
FRW_WIZARD_SETTER(setAuthStatusText, const QString &, _authStatusText, authStatusTextChanged)
FRW_WIZARD_SETTER(setUserDisplayName, const QString &, _userDisplayName, userDisplayNameChanged)
FRW_WIZARD_SETTER(setServerDisplayName, const QString &, _serverDisplayName, serverDisplayNameChanged)
FRW_WIZARD_SETTER(setAvatarUrl, const QString &, _avatarUrl, avatarUrlChanged)
FRW_WIZARD_SETTER(setSyncEverythingDescription, const QString &, _syncEverythingText, syncEverythingDescriptionChanged)
FRW_WIZARD_SETTER(setNeedsSyncOptions, bool, _needsSyncOptions, needsSyncOptionsChanged)
FRW_WIZARD_SETTER(setPublicShareSetup, bool, _publicShareSetup, publicShareSetupChanged)
FRW_WIZARD_SETTER(setAskBeforeLargeFolders, bool, _askBeforeLargeFolders, askBeforeLargeFoldersChanged)
FRW_WIZARD_SETTER(setAskBeforeExternalStorage, bool, _askBeforeExternalStorage, askBeforeExternalStorageChanged)
FRW_WIZARD_SETTER(setProxyHost, const QString &, _proxy.host, proxySettingsChanged)
FRW_WIZARD_SETTER(setProxyUser, const QString &, _proxy.user, proxySettingsChanged)
FRW_WIZARD_SETTER(setProxyPassword, const QString &, _proxy.password, proxySettingsChanged)
FRW_WIZARD_SETTER(setBasicAuthUser, const QString &, _basicAuthUser, basicAuthChanged)
FRW_WIZARD_SETTER(setBasicAuthPassword, const QString &, _basicAuthPassword, basicAuthChanged)
FRW_WIZARD_SETTER(setClientCertificatePassword, const QString &, _clientCertificatePassword, clientCertificateChanged)

#undef FRW_WIZARD_SETTER

void AccountWizardController::setServerUrl(const QString &url)
{
    if (_serverUrl == url) {
        return;
    }
    _serverUrl = url;
    emit serverUrlChanged();
    emit proxySettingsChanged(); // the localhost warning follows the address
}

void AccountWizardController::setOverrideServerIndex(int index)
{
    // An index out of range, such as -1 for no selection, changes nothing, so _serverUrl keeps
    // matching the selected entry.
    if (index < 0 || index >= _overrideServerUrls.size() || index == _overrideServerIndex) {
        return;
    }
    _overrideServerIndex = index;
    setServerUrl(_overrideServerUrls.at(index));
    emit overrideServerSelectionChanged();
}

void AccountWizardController::setLargeFolderThresholdMb(int thresholdMb)
{
    // Negative input becomes 0 before the comparison: -5 on a stored 0 emits nothing.
    thresholdMb = std::max(thresholdMb, 0);
    if (thresholdMb == _largeFolderThresholdMb) {
        return;
    }
    _largeFolderThresholdMb = thresholdMb;
    emit largeFolderThresholdMbChanged();
}

// ---- constant and derived properties ----

QString AccountWizardController::syncEverythingDescription() const
{
    // The general text stands in until fetchStorageEstimate() has a size, and again after that
    // request failed.
    return _syncEverythingText.isEmpty() ? tr("Will require local storage") : _syncEverythingText;
}

QString AccountWizardController::localSyncFolderDisplay() const
{
    return QDir::toNativeSeparators(_localSyncFolder);
}

bool AccountWizardController::canUseVirtualFiles() const
{
    const Theme *theme = Theme::instance();
    // The theme must not disable them and must show the option, and the best mode available must
    // be the Windows Cloud Files API.
    return !theme->disableVirtualFilesSyncFolder() && bestAvailableVfsMode() == Vfs::WindowsCfApi && theme->showVirtualFilesOption();
}

bool AccountWizardController::canUseClassicSync() const
{
    // Enforced virtual files rule out classic sync only where virtual files can be used, so at
    // least one kind of sync remains possible.
    return !(Theme::instance()->enforceVirtualFilesSyncFolder() && canUseVirtualFiles());
}

bool AccountWizardController::showLargeFolderConfirmation() const
{
    return !Theme::instance()->wizardHideFolderSizeLimitCheckbox();
}

bool AccountWizardController::showExternalStorageConfirmation() const
{
    return !Theme::instance()->wizardHideExternalStorageConfirmationCheckbox();
}

QString AccountWizardController::appName() const
{
    return Theme::instance()->appNameGUI();
}

QString AccountWizardController::serverUrlPlaceholder() const
{
    return Theme::instance()->wizardUrlHint();
}

bool AccountWizardController::startLoginFlowAutomatically() const
{
    const Theme *theme = Theme::instance();
    // Starting without the user needs one forced address that is already filled in. A list of
    // servers needs a choice first, and a basic login needs typed credentials.
    return theme->startLoginFlowAutomatically() && !theme->forceBasicAuth() && theme->forceOverrideServerUrl() && !_serverUrl.isEmpty()
        && !theme->multipleOverrideServers() && !overrideServerSelectionRequired();
}

// ---- proxy ----

int AccountWizardController::proxyMode() const
{
    // Folds the proxy types into three modes: 0 for none, 1 for the system's proxy, 2 for a manual
    // one, be it SOCKS5 or HTTP.
    switch (_proxy.type) {
    case QNetworkProxy::DefaultProxy:
        return 1;
    case QNetworkProxy::Socks5Proxy:
    case QNetworkProxy::HttpProxy:
        return 2;
    default:
        return 0;
    }
}

void AccountWizardController::setProxyMode(int mode)
{
    QNetworkProxy::ProxyType type = QNetworkProxy::NoProxy;
    if (mode == 1) {
        type = QNetworkProxy::DefaultProxy;
    } else if (mode == 2) {
        // Setting manual mode again keeps SOCKS5 if it was chosen; coming from another mode starts
        // with HTTP.
        type = _proxy.type == QNetworkProxy::Socks5Proxy || _proxy.type == QNetworkProxy::HttpProxy ? _proxy.type : QNetworkProxy::HttpProxy;
    }
    if (type != _proxy.type) {
        _proxy.type = type;
        emit proxySettingsChanged();
    }
}

void AccountWizardController::setManualProxyType(int type)
{
    // The kind of proxy means something in manual mode only. Setting it in another mode would
    // switch the manual proxy on.
    if (_proxy.type != QNetworkProxy::Socks5Proxy && _proxy.type != QNetworkProxy::HttpProxy) {
        return;
    }
    const auto newType = type == 1 ? QNetworkProxy::Socks5Proxy : QNetworkProxy::HttpProxy;
    if (newType != _proxy.type) {
        _proxy.type = newType;
        emit proxySettingsChanged();
    }
}

void AccountWizardController::setProxyPort(int port)
{
    // Keeps the port within 1 to 65535: 70000 becomes 65535, while 0 and -3 become 1.
    port = port >= 65536 ? 65535 : (port < 2 ? 1 : port);
    if (port != _proxy.port) {
        _proxy.port = port;
        emit proxySettingsChanged();
    }
}

void AccountWizardController::setProxyAuthenticationRequired(bool required)
{
    // The stored value runs opposite to the property: 0 when a login is required, 1 when not.
    const qint32 mode = required ? 0 : 1;
    if (mode != _proxy.authenticationMode) {
        _proxy.authenticationMode = mode;
        emit proxySettingsChanged();
    }
}

bool AccountWizardController::proxySettingsValid() const
{
    if (proxyMode() != 2) {
        return true;
    }
    // A manual proxy needs a host, and with authentication both user and password. The port needs
    // no test, as setProxyPort() keeps it in range.
    return !_proxy.host.isEmpty() && !(proxyAuthenticationRequired() && (_proxy.user.isEmpty() || _proxy.password.isEmpty()));
}

bool AccountWizardController::showProxyLocalhostWarning() const
{
    if (proxyMode() != 2) {
        return false;
    }
    // fromUserInput() finds the host even if the address was typed without a scheme.
    const QString host = QUrl::fromUserInput(_serverUrl).host(QUrl::FullyDecoded);
    return host == QLatin1String("localhost") || host.startsWith(QLatin1String("127.")) || host == QLatin1String("::1");
}

// ---- server defaults ----

void AccountWizardController::loadServerDefaults()
{
    Theme *theme = Theme::instance();
    const ConfigFile cfg;
    // An address in the configuration takes the place of the theme's own and counts as forced.
    // This has to come before loadOverrideServers(), which reads the address from the theme.
    if (!cfg.overrideServerUrl().isEmpty()) {
        theme->setOverrideServerUrl(cfg.overrideServerUrl());
        theme->setForceOverrideServerUrl(true);
        theme->setVfsEnabled(cfg.isVfsEnabled());
        theme->setStartLoginFlowAutomatically(true);
    }
    loadOverrideServers();

    QString initial;
    if (overrideServerSelectionRequired()) {
        initial = _overrideServerIndex >= 0 && _overrideServerIndex < _overrideServerUrls.size() ? _overrideServerUrls.at(_overrideServerIndex) : QString();
    } else if (!theme->multipleOverrideServers()) {
        // With several servers the theme's value holds a JSON list instead of an address, so it is
        // used here only for a single server. A list without usable entries leaves the field
        // empty.
        initial = theme->overrideServerUrl();
    }
    _remoteFolder = theme->defaultServerFolder();
    setServerUrl(initial);

    const bool forced = theme->forceOverrideServerUrl() && !initial.isEmpty() && !theme->multipleOverrideServers();
    // With neither a forced address nor a list to choose from, the user types the address, and
    // nothing below applies.
    if (!forced && !overrideServerSelectionRequired()) {
        setServerUrlEditable(true);
        return;
    }
    setServerUrlEditable(false);
    // A forced server with basic login skips the server page and the status check behind it, so
    // the account has to be made and given its address here.
    if (forced && theme->forceBasicAuth()) {
        ensureAccount();
        _account->setUrl(QUrl(initial));
        setCurrentStep(BasicAuthStep);
    }
}

void AccountWizardController::loadOverrideServers()
{
    const Theme *theme = Theme::instance();
    if (!theme->forceOverrideServerUrl() || !theme->multipleOverrideServers()) {
        return;
    }
    // Expects an array of objects with "name" and "url". Text that is no such array yields an
    // empty list and leaves the index as it was.
    const QJsonArray servers = QJsonDocument::fromJson(theme->overrideServerUrl().toUtf8()).array();
    for (const QJsonValue &value : servers) {
        const QJsonObject server = value.toObject();
        const QString name = server.value(QLatin1String("name")).toString();
        const QString url = server.value(QLatin1String("url")).toString();
        // Incomplete entries are skipped as a whole. Names and addresses thus stay the same
        // length, and one index serves both lists.
        if (!name.isEmpty() && !url.isEmpty()) {
            _overrideServerNames.append(name);
            _overrideServerUrls.append(url);
        }
    }
    if (!_overrideServerUrls.isEmpty()) {
        _overrideServerIndex = 0;
    }
}

// Without a list to choose from, the address is taken as it is. With a list, the address must
// match an entry in its normalized form; the entry's own spelling is then used. False means that
// nothing was changed.
bool AccountWizardController::setServerUrlFromLoginFlow(const QUrl &url)
{
    if (!overrideServerSelectionRequired()) {
        setServerUrl(url.toString());
        return true;
    }
    const QUrl wanted = normalizedUrlForComparison(url);
    for (int i = 0; i < _overrideServerUrls.size(); ++i) {
        if (normalizedUrlForComparison(QUrl(_overrideServerUrls.at(i))) == wanted) {
            if (_overrideServerIndex != i) {
                _overrideServerIndex = i;
                emit overrideServerSelectionChanged();
            }
            setServerUrl(_overrideServerUrls.at(i));
            return true;
        }
    }
    return false;
}

// The "dummy" credentials hold the place until a login supplies real ones, and an existing account
// is kept.
void AccountWizardController::ensureAccount()
{
    if (!_account) {
        _account = AccountManager::createAccount();
        _account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    }
}

// ---- server look-up ----

void AccountWizardController::cancel()
{
    // 0 reports that no account was set up; completeWizard() reports 1.
    emit finished(0);
}

void AccountWizardController::openSignup()
{
    QUrl url(QStringLiteral("https://halvik.example/sign-up/"));
    url.setQuery(QStringLiteral("flow=V3"));
    Utility::openBrowser(url);
}

void AccountWizardController::openSelfHostedServerGuide()
{
    Utility::openBrowser(QUrl(QStringLiteral("https://docs.brimvale.example/server/latest/admin_manual/installation/#installation")));
}

void AccountWizardController::openProxySettings()
{
    if (proxySettingsAvailable()) {
        emit proxySettingsRequested();
    }
}

void AccountWizardController::submitServerUrl()
{
    if (_busy) {
        return;
    }
    if (!proxySettingsValid()) {
        setErrorText(tr("Proxy settings are incomplete."));
        return;
    }
    // A first check without a WebDAV suffix, because the suffix comes from the account, which may
    // not exist yet. A bad address is thus turned down before an account is made.
    const QUrl check(normalizeServerUrlInput(_serverUrl, QString()), QUrl::StrictMode);
    // An empty field normalizes to an empty text and ends here too.
    if (!check.isValid() || check.host().isEmpty()) {
        setErrorText(tr("Server address does not seem to be valid"));
        return;
    }
    ensureAccount();
    // Clears what an earlier attempt, perhaps with a share link, has left in the login form.
    setPublicShareSetup(false);
    setBasicAuthUser(QString());
    setBasicAuthPassword(QString());
    // A pasted WebDAV address loses its WebDAV path. The new account knows no
    // user yet, so the path is cut with whatever user it names.
    QString suffix = _account->davPath();
    static const QRegularExpression filesPath(QStringLiteral("(/remote\\.php/dav/files/[^/]+/?)$"));
    if (const auto match = filesPath.match(_serverUrl.simplified()); _account->davUser().isEmpty() && match.hasMatch()) {
        suffix = match.captured(1);
        if (!suffix.endsWith(QLatin1Char('/'))) {
            suffix += QLatin1Char('/');
        }
    }
    const QUrl url(normalizeServerUrlInput(_serverUrl, suffix), QUrl::StrictMode);
    setServerUrl(url.toString());
    startServerLookup(url);
}

// Starts over with the given address: everything an earlier attempt may have set on the account is
// put back first, since the same account object is used again. The check itself begins later, from
// slotFindServer().
void AccountWizardController::startServerLookup(const QUrl &url)
{
    _account->setUrl(url);
    // Credentials from an earlier login must not go to the address that is looked up now.
    _account->setCredentials(CredentialsFactory::create(QStringLiteral("dummy")));
    // Redirects may change the account's address on the way. proposeOtherServer() returns to this
    // one.
    _lookupStartUrl = _account->url();

    _account->setProxyType(_proxy.type);
    // Host, port and login are passed on for a manual proxy only. For the other types the access
    // manager is reset, so a manual proxy from an earlier attempt does not linger.
    if (_proxy.type == QNetworkProxy::Socks5Proxy || _proxy.type == QNetworkProxy::HttpProxy) {
        _account->setProxyHostName(_proxy.host);
        _account->setProxyPort(_proxy.port);
        _account->setProxyNeedsAuth(proxyAuthenticationRequired());
        if (_account->proxyNeedsAuth()) {
            _account->setProxyUser(_proxy.user);
            _account->setProxyPassword(_proxy.password);
        }
    } else if (_account->networkAccessManager()) {
        _account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::NoProxy));
    }

    // Starting from the default configuration drops TLS settings of an earlier attempt.
    _account->setSslConfiguration(QSslConfiguration::defaultConfiguration());
    QSslConfiguration tls = _account->getOrCreateSslConfig();
    if (!_clientCertificate.isNull()) {
        tls.setLocalCertificate(_clientCertificate);
        tls.setPrivateKey(_clientKey);
        // setCaCertificates() replaces the list, so the system's authorities are joined with those
        // from the certificate bundle; without them, ordinary server certificates would no longer
        // be accepted.
        tls.setCaCertificates(QSslConfiguration::systemCaCertificates() + _clientCaCertificates);
    }
    _account->setSslConfiguration(tls);
    if (_account->networkAccessManager()) {
        // Drops cached connections and logins, so that the next request is made with the new proxy
        // and TLS settings.
        _account->networkAccessManager()->clearAccessCache();
    }

    setErrorText(QString());
    setBusy(true);
    setAuthStatusText(progress(tr("Checking server address")));

    if (!ClientProxy::isUsingSystemDefault() && _account->proxyType() != QNetworkProxy::DefaultProxy) {
        if (_account->networkAccessManager()) {
            _account->networkAccessManager()->setProxy(QNetworkProxy(QNetworkProxy::DefaultProxy));
        }
        // Queued, so the look-up starts from the event loop, after the caller has finished its own
        // changes of state.
        QMetaObject::invokeMethod(this, "slotFindServer", Qt::QueuedConnection);
    } else {
        ClientProxy::lookupSystemProxyAsync(_account->url(), this, SLOT(slotSystemProxyLookupDone(QNetworkProxy)));
    }
}

void AccountWizardController::slotSystemProxyLookupDone(const QNetworkProxy &proxy)
{
    // The account can be gone by the time the answer comes; slotFindServer() checks for it as
    // well.
    if (_account && _account->networkAccessManager()) {
        _account->networkAccessManager()->setProxy(proxy);
    }
    slotFindServer();
}

// Runs up to twice per look-up. The first time, a missing server leads to the redirect check;
// after that check, it leads to the error message, which keeps the look-up from going round in
// circles.
void AccountWizardController::startCheckServerJob(bool afterRedirects)
{
    auto *job = new CheckServerJob(_account, this);
    job->setIgnoreCredentialFailure(true);
    connect(job, &CheckServerJob::instanceFound, this, &AccountWizardController::slotFoundServer);
    if (afterRedirects) {
        connect(job, &CheckServerJob::instanceNotFound, this, &AccountWizardController::slotNoServerFound);
    } else {
        connect(job, &CheckServerJob::instanceNotFound, this, &AccountWizardController::slotFindServerBehindRedirect);
    }
    connect(job, &CheckServerJob::timeout, this, &AccountWizardController::slotNoServerFoundTimeout);
    // A status answer moved to another server is for the user to confirm.
    connect(job, &CheckServerJob::permanentRedirectToOtherOrigin, this, [this](const QUrl &proposed) {
        // Only a move that needs the user's consent is handled here; the job's other signals deal
        // with the rest.
        if (serverMove(_account->url(), proposed) == ServerMove::AskUser) {
            proposeOtherServer(proposed, true);
        }
    });
    job->setTimeout(statusTimeout(_account->url()));
    job->start();
}

void AccountWizardController::slotFindServer()
{
    if (_account) {
        startCheckServerJob(false);
    }
}

// Asks the typed address with a plain GET, since a short address may redirect to the folder where
// the server lives. Permanent redirects move the account's address along, then the status check is
// repeated there.
void AccountWizardController::slotFindServerBehindRedirect()
{
    if (!_account || !_busy) {
        return; // a move to another server went back to the server page
    }
    SimpleNetworkJob *job = _account->sendRequest("GET", _account->url());
    job->setTimeout(std::min(job->timeoutMsec(), redirectCheckTimeoutMsec));
    // Counts the redirects followed so far. The counter and the proposed address are held by
    // shared pointers, because the lambdas run after this method has returned.
    auto permanentRedirects = std::make_shared<int>(0);
    auto proposed = std::make_shared<QUrl>();
    connect(job, &AbstractNetworkJob::redirected, this, [this, permanentRedirects, proposed](QNetworkReply *reply, const QUrl &target, int redirectCount) {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        // Only an unbroken run of permanent redirects from the start counts. After 301, 302, 301
        // the last one comes with a higher count than the one redirect followed, so the account
        // stays at the first target. The value -1 matches no count and ends the run.
        if (redirectCount != *permanentRedirects || (status != 301 && status != 308)) {
            return;
        }
        switch (serverMove(_account->url(), target)) {
        case ServerMove::Follow:
            qCInfo(lcAccountWizardController) << _account->url() << "was redirected to" << target;
            _account->setUrl(target);
            ++*permanentRedirects;
            break;
        case ServerMove::AskUser:
            *proposed = target;
            *permanentRedirects = -1; // no further change
            break;
        case ServerMove::Refuse:
            qCWarning(lcAccountWizardController) << "Not following the redirect from" << _account->url() << "down to" << target;
            *permanentRedirects = -1;
            break;
        }
    });
    connect(job, &SimpleNetworkJob::finishedSignal, this, [this, proposed] {
        // A proposed address goes to the user and the look-up ends; otherwise the status check
        // runs against the address reached.
        if (!proposed->isEmpty()) {
            proposeOtherServer(*proposed, true);
            return;
        }
        startCheckServerJob(true);
    });
}

// Ends the look-up or login and puts the target into the address field without contacting it. The
// account goes on there only if the user submits that address.
void AccountWizardController::proposeOtherServer(const QUrl &target, bool movedForGood)
{
    qCWarning(lcAccountWizardController) << "The server at" << _account->url() << "points to" << target << "; asking the user";
    ServerCheck::Result moved;
    moved.refusal = ServerCheck::Refusal::MovedPermanently;
    moved.server = _lookupStartUrl;
    moved.target = target;
    // Undoes the redirects already followed, so the account does not stay at a place between the
    // typed address and the proposed one.
    _account->setUrl(_lookupStartUrl);
    setBusy(false);
    setAuthStatusText(QString());
    // A login still waiting in the browser belongs to the old address and must not complete after
    // the user was asked.
    discardBrowserLogin();
    setCurrentStep(ServerStep);
    setServerUrl(target.toString());
    if (movedForGood) {
        setErrorText(ServerCheck::sentence(moved) + QLatin1Char(' ') + tr("Check this address and log in again to continue there."));
    } else {
        setErrorText(tr("The server sent you on to %1. Check this address and log in again to continue there.").arg(target.toString()));
    }
}

// Returns true if the account has moved and the caller can go on. On false the wizard is no longer
// busy and the reason is shown, so the caller just returns.
bool AccountWizardController::moveAccountTo(const QUrl &target, const char *why)
{
    switch (serverMove(_account->url(), target)) {
    case ServerMove::Follow:
        qCInfo(lcAccountWizardController) << why << "moves the account from" << _account->url() << "to" << target;
        _account->setUrl(target);
        return true;
    case ServerMove::AskUser:
        proposeOtherServer(target);
        return false;
    case ServerMove::Refuse:
        break;
    }
    qCWarning(lcAccountWizardController) << why << "would move the account from https down to" << target;
    setBusy(false);
    setErrorText(tr("The server tried to move the connection from %1 to the unencrypted address %2.")
                     .arg(Utility::escape(_account->url().toString()), Utility::escape(target.toString())));
    return false;
}

void AccountWizardController::slotFoundServer(const QUrl &url, const QJsonObject &info)
{
    if (!_busy || _currentStep != ServerStep) {
        return; // went back to the server page meanwhile
    }
    // Maintenance, a server not installed, a status answered by another
    // origin: said as every server check says them.
    const auto *statusJob = qobject_cast<CheckServerJob *>(sender());
    const ServerCheck::Result refused =
        ServerCheck::fromStatus(info, url, statusJob && statusJob->reply() ? statusJob->reply()->url() : url);
    if (!refused.ok()) {
        setBusy(false);
        setAuthStatusText(QString());
        setErrorText(ServerCheck::sentence(refused));
        return;
    }
    // The version is stored only for an answer that passed the server check above.
    _account->setServerVersion(CheckServerJob::version(info));
    // The status may have been found at another address than the one asked. The field follows only
    // if the account was allowed to move there.
    if (url != _account->url()) {
        if (!moveAccountTo(url, "The status answer")) {
            return;
        }
        setServerUrl(url.toString());
    }
    setServerDisplayName(url.host(QUrl::FullyDecoded));
    setAuthStatusText(progress(tr("Preparing browser login")));
    // A share link has no user to log in in the browser. Its token serves as the user name and
    // only a password may be missing, so the basic login page is used with the name filled in.
    if (_account->isPublicShareLink()) {
        setPublicShareSetup(true);
        setBasicAuthUser(_account->davUser());
        setBasicAuthPassword(QString());
        setBusy(false);
        setAuthStatusText(QString());
        setCurrentStep(BasicAuthStep);
        // Tried at once with an empty password, which is enough for a share without one. If the
        // server refuses, the user is left on this page to type the password. The delay lets this
        // slot finish first.
        QTimer::singleShot(0, this, &AccountWizardController::submitBasicAuth);
        return;
    }
    slotDetermineAuthType();
}

// Comes from the second status check, after the redirects, so the failure is final for this
// look-up. An answer that arrives when the wizard is no longer busy is dropped.
void AccountWizardController::slotNoServerFound(QNetworkReply *reply)
{
    if (!_busy) {
        return;
    }
    auto *job = qobject_cast<CheckServerJob *>(sender());
    QString message;
    if (_account->url().isValid()) {
        message = ServerCheck::sentence(ServerCheck::fromStatusNotFound(job, reply, _account->url()));
    } else {
        message = tr("Invalid URL");
    }
    setBusy(false);
    setErrorText(message);
    _account->resetRejectedCertificates();
    // Called after the error text is set; for https it also raises the signal for the failed
    // connection and passes on whether http may be offered.
    handleSecureConnectionFailure(reply, shouldOfferHttpRetry(reply));
}

void AccountWizardController::slotNoServerFoundTimeout(const QUrl &url)
{
    ServerCheck::Result slow;
    slow.refusal = ServerCheck::Refusal::TooSlow;
    slow.server = url;
    // The limit is kept in milliseconds; the whole-number division gives the seconds shown.
    slow.detail = tr("no answer within %1 seconds").arg(statusTimeout(url) / 1000);
    setBusy(false);
    setErrorText(ServerCheck::sentence(slow));
    // After a timeout no http retry is offered.
    handleSecureConnectionFailure(nullptr, false);
}

// Does nothing and returns false for an address that is not https, as neither a client certificate
// nor leaving TLS would help there.
bool AccountWizardController::handleSecureConnectionFailure(QNetworkReply *reply, bool retryHttpOnly)
{
    Q_UNUSED(reply)
    if (!_account || _account->url().scheme() != QLatin1String("https")) {
        return false;
    }
    // Kept for the user's later answer: retrySecureConnectionWithoutTls() builds the http address
    // from it.
    _secureConnectionUrl = _account->url();
    emit secureConnectionFailed(_secureConnectionUrl.host(QUrl::FullyDecoded), retryHttpOnly);
    return true;
}

// Clears the error on each step, but leaves the page only from a login page or the sync options.
// The account object is kept and set up anew by the next look-up.
void AccountWizardController::goBack()
{
    setErrorText(QString());
    if (_currentStep == BrowserAuthStep || _currentStep == BasicAuthStep || _currentStep == SyncOptionsStep) {
        // Dropping the flow stops a login still open in the browser, and clearing _busy makes
        // several late answers of the look-up return early.
        discardBrowserLogin();
        setPublicShareSetup(false);
        setCurrentStep(ServerStep);
        setBusy(false);
        setAuthStatusText(QString());
    }
}

// ---- authentication ----

void AccountWizardController::slotDetermineAuthType()
{
    const auto toBasicAuth = [this] {
        setBusy(false);
        setAuthStatusText(QString());
        setErrorText(QString());
        setCurrentStep(BasicAuthStep);
    };
    // With a forced basic login the server need not be asked for its type.
    if (Theme::instance()->forceBasicAuth()) {
        toBasicAuth();
        return;
    }
    auto *job = new DetermineAuthTypeJob(_account, this);
    connect(job, &DetermineAuthTypeJob::authType, this, [this, job, toBasicAuth](DetermineAuthTypeJob::AuthType type) {
        job->deleteLater();
        // A server that names no type gets the basic login as well.
        if (type == DetermineAuthTypeJob::NoAuthType || type == DetermineAuthTypeJob::Basic) {
            toBasicAuth();
        } else if (type == DetermineAuthTypeJob::LoginFlowV2) {
            startBrowserLogin();
        }
    });
    job->start();
}

void AccountWizardController::startBrowserLogin()
{
    _account->setCredentials(CredentialsFactory::create(QStringLiteral("http")));
    // There is at most one flow; an earlier one is dropped before the new one is made.
    discardBrowserLogin();
    _flow2Auth = new Flow2Auth(_account.data(), this);
    // A new account goes where the server says it lives (an alias host or
    // another port); the poll endpoint must still be the server's own.
    _flow2Auth->setServerMayChangeOrigin(true);
    // Queued, so the result is handled after the flow's own method has returned.
    connect(_flow2Auth, &Flow2Auth::result, this, &AccountWizardController::slotFlow2AuthResult, Qt::QueuedConnection);
    connect(_flow2Auth, &Flow2Auth::statusChanged, this, &AccountWizardController::slotFlow2StatusChanged);
    setBusy(false);
    setErrorText(QString());
    setCurrentStep(BrowserAuthStep);
    // Comes last: the signals are connected and the page is shown before the flow reports its
    // first change.
    _flow2Auth->beginLogin();
}

void AccountWizardController::discardBrowserLogin()
{
    if (_flow2Auth) {
        Flow2Auth *flow = _flow2Auth;
        // The pointer is cleared first, so that other methods no longer reach the flow. Deletion
        // waits for the event loop, because this may be called from a slot that one of the flow's
        // own signals has started.
        _flow2Auth = nullptr;
        flow->disconnect(this);
        flow->deleteLater();
    }
    setAuthPolling(false);
}

void AccountWizardController::openBrowserLogin()
{
    if (_flow2Auth) {
        setErrorText(QString());
        _flow2Auth->openLoginPage();
    }
}

void AccountWizardController::copyLoginLink()
{
    if (_flow2Auth) {
        setErrorText(QString());
        _flow2Auth->copyLoginLinkToClipboard();
    }
}

void AccountWizardController::pollNow()
{
    if (_flow2Auth) {
        _flow2Auth->slotPollNow();
    }
}

void AccountWizardController::slotFlow2StatusChanged(Flow2Auth::PollStatus status, int secondsLeft)
{
    Q_UNUSED(secondsLeft)
    if (_flow2Auth) {
        // Read again on each change, so the page gets the link as soon as the flow has one.
        setLoginUrl(_flow2Auth->loginLink());
    }
    switch (status) {
    case Flow2Auth::Countdown:
    // Waiting for the user's consent in the browser does not count as busy; fetching the token
    // does.
    case Flow2Auth::PollingNow:
        setAuthPolling(true);
        setBusy(false);
        setAuthStatusText(progress(tr("Waiting for authorization")));
        break;
    case Flow2Auth::FetchingToken:
        setAuthPolling(false);
        setBusy(true);
        setAuthStatusText(progress(tr("Starting authorization")));
        break;
    case Flow2Auth::LinkCopied:
        setAuthPolling(true);
        setBusy(false);
        setAuthStatusText(tr("Link copied to clipboard."));
        break;
    }
}

void AccountWizardController::slotFlow2AuthResult(Flow2Auth::Result result, const QString &errorString, const QString &user, const QString &appPassword)
{
    switch (result) {
    // Only opening the browser failed. The polling state is left alone, because the login can
    // still succeed through the copied link.
    case Flow2Auth::NotSupported:
        setErrorText(tr("Unable to open the Browser, please copy the link to your Browser."));
        break;
    case Flow2Auth::LoggedIn:
        setAuthPolling(false);
        // The flow has set the server it names on the account.
        connectToAuthenticatedAccount(_account->url().toString(), user, appPassword);
        break;
    case Flow2Auth::Error:
        setAuthPolling(false);
        setBusy(false);
        setErrorText(errorString);
        break;
    }
}

// Follows a successful browser login. The new credentials are used for the coming checks but are
// not stored yet; the address is passed on to be shown once the user information has arrived.
void AccountWizardController::connectToAuthenticatedAccount(const QString &serverUrl, const QString &user, const QString &appPassword)
{
    setBusy(true);
    setErrorText(QString());
    setAuthStatusText(progress(tr("Checking account access")));
    // Reset for each login, because slotAuthError() accepts a missing root folder only for a known
    // user.
    _userIdKnown = false;
    auto *credentials = new WebFlowCredentials(user, appPassword, _clientCertificate, _clientKey, _clientCaCertificates);
    _account->setCredentials(credentials);
    _account->setCredentialSetting(QStringLiteral("user"), user);
    // The keychain entry is named after the account's id, which it gets when
    // it is registered: the app password is stored then (storeCredentials).
    fetchUserInfo(true, serverUrl);
}

// Also called by the wizard itself for share links. The password may be empty, the user name not.
void AccountWizardController::submitBasicAuth()
{
    if (_busy || !_account) {
        return;
    }
    if (_basicAuthUser.isEmpty()) {
        setErrorText(tr("Username must not be empty."));
        return;
    }
    setBusy(true);
    setErrorText(QString());
    setAuthStatusText(progress(tr("Checking account access")));
    _userIdKnown = false;
    // These credentials take the certificate as the raw bundle with its password, while the
    // browser login takes the parsed parts.
    auto *credentials = new HttpCredentialsGui(_basicAuthUser, _basicAuthPassword, _clientCertificateBundle, _clientCertificateBundlePassword);
    _account->setCredentials(credentials);
    // A session cookie from an earlier attempt could answer in place of the credentials typed now
    // and hide a wrong password.
    _account->clearCookieJar();
    if (_account->isPublicShareLink()) {
        _account->setDavUser(_basicAuthUser);
        _account->setDavDisplayName(_basicAuthUser);
        _userIdKnown = true; // the link's token
        setUserDisplayName(_account->prettyName());
        setServerDisplayName(_account->url().host(QUrl::FullyDecoded));
        // A share link has no user record to ask for, so the wizard goes on to the access check.
        checkAccountAccess();
        return;
    }
    fetchUserInfo(false, QString());
}

void AccountWizardController::fetchUserInfo(bool afterBrowserLogin, const QString &serverUrl)
{
    // The server check every set-up shares, for what needs the login: the
    // capabilities and the user information.
    auto *check = new ServerCheck(_account, ServerCheck::CapabilitiesStep | ServerCheck::UserStep, this);
    connect(check, &ServerCheck::finished, this, [this, check, afterBrowserLogin, serverUrl](const ServerCheck::Result &result) {
        check->deleteLater();
        if (!result.ok()) {
            setBusy(false);
            setAuthStatusText(QString());
            // After a failed browser login the wizard shows the browser page again; on the basic
            // login page the user stays and can correct the input.
            if (_currentStep != BasicAuthStep) {
                setCurrentStep(BrowserAuthStep);
            }
            setErrorText(ServerCheck::sentence(result));
            return;
        }
        // An answer without a user id still lets the login go on, but a missing root folder then
        // counts as an error in slotAuthError().
        _userIdKnown = !result.userId.isEmpty();
        _account->setDavUser(result.userId);
        _account->setDavDisplayName(result.userDisplayName);
        setUserDisplayName(result.userDisplayName.isEmpty() ? result.userId : result.userDisplayName);
        // The browser flow may have changed the server, so the field is brought in line. A basic
        // login keeps the address as it stands.
        if (afterBrowserLogin) {
            setServerUrl(serverUrl);
        }
        setAvatarUrl(QString());
        // The picture is fetched beside the access check, which does not wait for it.
        fetchAvatar();
        checkAccountAccess();
    });
    check->start();
}

void AccountWizardController::fetchAvatar()
{
    // Without a user there is nobody to fetch a picture for, and a share link's token is no user
    // either.
    if (!_account || _account->davUser().isEmpty() || _account->isPublicShareLink()) {
        return;
    }
    // Asks for 160 pixels on high-density screens and 80 on others.
    auto *job = new AvatarJob(_account, _account->davUser(), GuiTheme::isHidpi() ? 160 : 80, this);
    job->setTimeout(avatarTimeoutMsec);
    connect(job, &AvatarJob::avatarData, this, [this](const QByteArray &data) {
        const QImage image = AvatarImage::decode(data);
        // Data that is no readable image leaves the page without a picture. The account is tested
        // again because the answer comes later.
        if (image.isNull() || !_account) {
            return;
        }
        // The account keeps the picture as received; the round version is made for the wizard's
        // page.
        _account->setAvatarData(data);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        AvatarImage::makeCircular(image).save(&buffer, "PNG");
        // As a data URL the picture reaches QML through a text property, without a file or image
        // provider.
        setAvatarUrl(QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64()));
    });
    job->start();
}

// The last test of a login: lists the root folder with the new credentials. Success leads to the
// sync options by way of handleAccountConnected(), failure to slotAuthError().
void AccountWizardController::checkAccountAccess()
{
    auto *job = new PropfindJob(_account, QStringLiteral("/"), this);
    job->setIgnoreCredentialFailure(true);
    // Redirects are not followed here, so that slotAuthError() can judge the target before the
    // credentials are sent there.
    job->setFollowRedirects(false);
    job->setProperties(ServerCheck::rootListingProperties());
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        // A plain WebDAV server answers too, but could never be synced.
        if (const ServerCheck::Result refused = ServerCheck::fromRootListing(values, _account->url()); !refused.ok()) {
            setBusy(false);
            if (_currentStep != BasicAuthStep) {
                setCurrentStep(BrowserAuthStep);
            }
            setErrorText(ServerCheck::sentence(refused));
            return;
        }
        handleAccountConnected();
    });
    connect(job, &PropfindJob::finishedWithError, this, &AccountWizardController::slotAuthError);
    job->start();
}

// Goes from the most specific cause to the least: a redirect first, then a missing root, then
// causes the server check knows, and last refused credentials and the text in the reply's body.
void AccountWizardController::slotAuthError(QNetworkReply *reply)
{
    const QString invalidResponse = tr("There was an invalid response to an authenticated WebDAV request");
    if (!reply) {
        setBusy(false);
        setErrorText(invalidResponse);
        return;
    }
    QString message;
    const QUrl redirect = reply->attribute(QNetworkRequest::RedirectionTargetAttribute).toUrl();
    if (!redirect.isEmpty()) {
        // The redirect may be relative, so it is resolved against the address that was asked.
        const QUrl target = reply->url().resolved(redirect);
        // The WebDAV path starts with its own "/".
        const QString davPath = _account->davPath();
        QString path = target.path(QUrl::FullyDecoded);
        // A target that still ends in the WebDAV path means the whole server moved. For
        // "/new/remote.php/dav/files/user1/" and the WebDAV path "/remote.php/dav/files/user1/",
        // cutting leaves "/new" as the server's new path.
        if (path.endsWith(davPath)) {
            path.chop(davPath.size());
            QUrl moved = target;
            moved.setPath(path, QUrl::DecodedMode);
            // The credentials go along: never down to http, never to
            // another server without the user.
            if (moveAccountTo(moved, "The authenticated redirect")) {
                // Repeats the check at the new address. If the move was not made, moveAccountTo()
                // has already told the user.
                checkAccountAccess();
            }
            return;
        }
        message = tr("The authenticated request to the server was redirected to \"%1\". The URL is bad, the server is misconfigured.")
                      .arg(Utility::escape(target.toString()));
    } else if (reply->error() == QNetworkReply::ContentNotFoundError) {
        // A missing root still proves access, when the user is known.
        if (_userIdKnown) {
            handleAccountConnected();
            return;
        }
        message = invalidResponse;
    } else if (reply->error() == QNetworkReply::NoError) {
        message = invalidResponse;
    } else if (ServerCheck::Result cause = ServerCheck::fromFailedReply(qobject_cast<AbstractNetworkJob *>(sender()), reply, _account->url());
               cause.refusal != ServerCheck::Refusal::Other) {
        // The name used for the login comes first; the WebDAV user stands in when there are no
        // credentials.
        cause.user = _account->credentials() ? _account->credentials()->user() : _account->davUser();
        message = ServerCheck::sentence(cause);
    } else if (!_account->credentials()->stillValid(reply)) {
        message = tr("Access forbidden by server. To verify that you have proper access, open the service in your browser.");
    } else if (auto *job = qobject_cast<PropfindJob *>(sender())) {
        message = job->errorStringParsingBody();
    }
    setBusy(false);
    if (_currentStep != BasicAuthStep) {
        setCurrentStep(BrowserAuthStep);
    }
    setErrorText(message);
}

// Reached once access is proven. The wizard must not be busy from here on, because finish()
// returns at once while it is.
void AccountWizardController::handleAccountConnected()
{
    setBusy(false);
    setAuthStatusText(tr("Account connected."));
    initializeLocalSyncFolder();
    // The size arrives later and then has the folder, set just before, validated again.
    fetchStorageEstimate();
    setNeedsSyncOptions(true);
    if (Theme::instance()->forceOverrideServerUrl() && !ConfigFile().overrideLocalDir().isEmpty()) {
        // With a forced server and a given local folder there is nothing left to ask, so the
        // options page is skipped. finish() runs from the event loop, after this method has
        // returned.
        QTimer::singleShot(0, this, &AccountWizardController::finish);
        return;
    }
    setCurrentStep(SyncOptionsStep);
    if (Theme::instance()->wizardSelectiveSyncDefaultNothing() && canUseClassicSync()) {
        // "/" on the list excludes the whole tree, so the dialog opened next starts with nothing
        // selected.
        _selectiveSyncBlacklist = {QStringLiteral("/")};
        QTimer::singleShot(0, this, &AccountWizardController::openSelectiveSync);
    }
}

// ---- client certificate and the secure connection ----

void AccountWizardController::chooseClientCertificate()
{
    const QString path = certificateChooser()
        ? certificateChooser()(QString())
        : QFileDialog::getOpenFileName(nullptr, tr("Select a certificate"), QString(), tr("Certificate files (*.p12 *.pfx)"));
    // Cancelling the dialog keeps the file chosen before.
    if (path.isEmpty()) {
        return;
    }
    _clientCertificatePath = path;
    _clientCertificateError.clear();
    emit clientCertificateChanged();
}

// Empties the form only. A certificate already imported stays in use for later look-ups.
void AccountWizardController::clearClientCertificateInput()
{
    _clientCertificatePath.clear();
    _clientCertificatePassword.clear();
    _clientCertificateError.clear();
    emit clientCertificateChanged();
}

// Imports the chosen bundle and repeats the look-up of the current address with it. On failure it
// returns false with an error text, or without one if there is no account.
bool AccountWizardController::submitClientCertificate()
{
    if (!_account) {
        return false;
    }
    QFile file(_clientCertificatePath);
    if (!file.open(QIODevice::ReadOnly)) {
        qCWarning(lcAccountWizardController) << "Failed to open certificate file:" << _clientCertificatePath;
        _clientCertificateError = tr("Could not access the selected certificate file.");
        emit clientCertificateChanged();
        return false;
    }
    const QByteArray bundle = file.readAll();
    const QByteArray password = _clientCertificatePassword.toLocal8Bit();
    QBuffer buffer;
    buffer.setData(bundle);
    buffer.open(QIODevice::ReadOnly);
    if (!QSslCertificate::importPkcs12(&buffer, &_clientKey, &_clientCertificate, &_clientCaCertificates, password)) {
        _clientCertificateError = tr("Could not load certificate. Maybe wrong password?");
        emit clientCertificateChanged();
        return false;
    }
    // The raw bundle and its password are kept beside the parsed parts, because submitBasicAuth()
    // hands them to its credentials. They are stored only after the import has succeeded.
    _clientCertificateBundle = bundle;
    _clientCertificateBundlePassword = password;
    clearClientCertificateInput();
    startServerLookup(_account->url());
    return true;
}

// Runs after the user has agreed to go on without encryption. It uses the address remembered at
// the failure, not the field, which may have been edited since.
void AccountWizardController::retrySecureConnectionWithoutTls()
{
    if (!_account || _secureConnectionUrl.scheme() != QLatin1String("https")) {
        return;
    }
    QUrl url = _secureConnectionUrl;
    url.setScheme(QStringLiteral("http"));
    // An empty address has no https scheme, so a second call returns at the check above.
    _secureConnectionUrl.clear();
    setServerUrl(url.toString());
    startServerLookup(url);
}

void AccountWizardController::useClientCertificateForSecureConnection()
{
    if (!_account) {
        return;
    }
    _secureConnectionUrl.clear();
    emit clientCertificateDialogRequested();
}

// ---- sync options ----

void AccountWizardController::setSyncMode(int syncMode)
{
    // VirtualFiles is the highest mode accepted. Numbers outside the range and the current mode
    // change nothing.
    if (syncMode < 0 || syncMode > VirtualFiles || syncMode == _syncMode) {
        return;
    }
    const bool allowed = syncMode == VirtualFiles ? canUseVirtualFiles() : canUseClassicSync();
    if (!allowed) {
        return;
    }
    // Remembered before the change, so that QML is told only when the answer differs afterwards.
    const bool couldFinish = canFinish();
    _syncMode = SyncMode(syncMode);
    emit syncModeChanged();
    // The space needed and the test for virtual files both depend on the mode.
    validateLocalSyncFolder();
    if (couldFinish != canFinish()) {
        emit canFinishChanged();
    }
}

// Proposes a local folder after the login, when server and user are known. A folder from the
// configuration comes before the theme's default, and without either the path stays empty.
void AccountWizardController::initializeLocalSyncFolder()
{
    const QString override = ConfigFile().overrideLocalDir();
    _localSyncFolderFromOverride = !override.isEmpty();
    QString base = override;
    if (!_localSyncFolderFromOverride) {
        base = Theme::instance()->defaultClientFolder();
        // A relative default is placed below the home directory: "Files" becomes "Files" in the
        // user's home.
        if (!base.isEmpty() && QDir::isRelativePath(base)) {
            base = QDir::homePath() + QLatin1Char('/') + base;
        }
    }
    const QString folder = base.isEmpty()
        ? QString()
        : FolderMan::findGoodPathForNewSyncFolder(base, accountUrlWithUser(),
            _localSyncFolderFromOverride ? FolderMan::PathMayExist : FolderMan::PathMustBeNew);
    // A folder from the configuration counts as chosen, though validateLocalSyncFolder() does not
    // demand that it is empty.
    setLocalSyncFolder(folder, _localSyncFolderFromOverride);
}

void AccountWizardController::chooseLocalSyncFolder()
{
    const QString start = _localSyncFolder.isEmpty() ? QDir::homePath() : _localSyncFolder;
    const QString picked = folderChooser()
        ? folderChooser()(start)
        : QFileDialog::getExistingDirectory(nullptr, tr("Local Sync Folder"), start, QFileDialog::ShowDirsOnly);
    if (picked.isEmpty()) {
        return;
    }
    // From now on the folder is the user's own choice, so it has to be empty like any other pick.
    _localSyncFolderFromOverride = false;
    setLocalSyncFolder(picked, true);
}

void AccountWizardController::setLocalSyncFolder(const QString &path, bool chosenByUser)
{
    const QString folder = QDir::fromNativeSeparators(path);
    // Once chosen stays chosen: a later proposal by the wizard does not take the mark back.
    const bool chosen = _localSyncFolderChosen || chosenByUser;
    if (folder != _localSyncFolder || chosen != _localSyncFolderChosen) {
        _localSyncFolder = folder;
        _localSyncFolderChosen = chosen;
        emit localSyncFolderChanged();
    }
    // Runs even if the path is the same, because the folder's contents or the free space may have
    // changed.
    validateLocalSyncFolder();
}

QUrl AccountWizardController::accountUrlWithUser() const
{
    if (!_account) {
        return QUrl();
    }
    QUrl url = _account->url();
    url.setUserName(_account->credentials() ? _account->credentials()->user() : QString());
    return url;
}

// Returns -1 when the space cannot be told, which validateLocalSyncFolder() takes as no limit.
qint64 AccountWizardController::availableLocalSpace() const
{
    if (_localSyncFolder.isEmpty()) {
        return -1;
    }
    const QString p = FolderDefinition::prepareLocalPath(_localSyncFolder);
    // A folder that does not exist yet cannot be measured, so for a path that contains the home
    // directory the home directory is measured instead. Other paths are used as they are.
    const QString measured = QFileInfo::exists(p) || !p.contains(QDir::homePath()) ? p : QDir::homePath();
    const QStorageInfo storage(QDir::toNativeSeparators(measured));
    return storage.isValid() ? storage.bytesAvailable() : -1;
}

// A negative size means unknown or not needed, and the space check is then skipped. Virtual files
// fall under this, since their contents are not downloaded up front.
qint64 AccountWizardController::requiredLocalSpace() const
{
    switch (_syncMode) {
    case SyncEverything:
        return _estimatedTotalSize;
    case SelectiveSync:
        return _estimatedSelectedSize;
    case VirtualFiles:
        break;
    }
    return -1;
}

bool AccountWizardController::localFolderHasEntries(const QString &path)
{
    const QDir dir(path);
    // Hidden and system entries count as contents, too; the entries "." and ".." do not.
    return dir.exists() && !dir.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot).isEmpty();
}

// Works out free space, error text and validity together and signals what has changed. The tests
// run in a fixed order and the first error stays, since the later ones run only while the text is
// empty.
void AccountWizardController::validateLocalSyncFolder()
{
    const bool couldFinish = canFinish();
    const qint64 available = availableLocalSpace();
    //: %1 gets replaced with the size and a matching unit. Example: 3 MB or 5 GB
    const QString freeSpace = available >= 0 ? tr("%1 free space").arg(Utility::octetsToString(available)) : QString();

    QString error;
    if (auto *folderMan = FolderMan::instance()) {
        error = folderMan->checkPathValidityForNewFolder(_localSyncFolder, accountUrlWithUser()).second;
    } else if (_localSyncFolder.isEmpty()) {
        error = tr("Please choose a local sync folder.");
    }
    const qint64 required = requiredLocalSpace();
    // A folder that would fill the disk exactly is refused: 5 GB needed with 5 GB free is an
    // error. If either size is unknown, the test is left out.
    if (error.isEmpty() && required >= 0 && available >= 0 && required >= available) {
        error = tr("There isn't enough free space in the local folder!");
    }
    if (error.isEmpty() && _syncMode == VirtualFiles) {
        const auto availability = Vfs::checkAvailability(FolderDefinition::prepareLocalPath(_localSyncFolder), bestAvailableVfsMode());
        if (!availability) {
            error = availability.error();
        }
    }
    // Only a folder the user picked must be empty. One proposed by the wizard or given by the
    // configuration is exempt.
    if (error.isEmpty() && _localSyncFolderChosen && !_localSyncFolderFromOverride && localFolderHasEntries(_localSyncFolder)) {
        error = tr("Please choose an empty local sync folder.");
    }
    if (freeSpace != _localSyncFolderFreeSpace) {
        _localSyncFolderFreeSpace = freeSpace;
        emit localSyncFolderFreeSpaceChanged();
    }
    if (error != _localSyncFolderError) {
        _localSyncFolderError = error;
        emit localSyncFolderErrorChanged();
    }
    const bool valid = error.isEmpty();
    if (valid != _localSyncFolderValid) {
        _localSyncFolderValid = valid;
        // Validity has just been updated, so this compares the old answer with the new one.
        if (couldFinish != canFinish()) {
            emit canFinishChanged();
        }
    }
}

void AccountWizardController::fetchStorageEstimate()
{
    if (!_account) {
        return;
    }
    auto *job = new PropfindJob(_account, _remoteFolder, this);
    job->setProperties({QByteArray(DavNamespaces::ferrow) + ":size"});
    connect(job, &PropfindJob::result, this, [this](const QVariantMap &values) {
        const QVariant value = values.value(QStringLiteral("size"));
        bool ok = false;
        qint64 size = value.toString().toLongLong(&ok);
        if (!ok) {
            // A large size may come in floating-point form, which toLongLong() rejects: "1.5e+10"
            // is read here as 15000000000.
            const double asDouble = value.toString().toDouble(&ok);
            size = qint64(asDouble);
        }
        // An unreadable or negative size leaves the earlier estimate and its text in place.
        if (!ok || size < 0) {
            return;
        }
        _estimatedTotalSize = size;
        setSyncEverythingDescription(tr("Will require %1 of storage").arg(Utility::octetsToString(size)));
        validateLocalSyncFolder();
    });
    connect(job, &PropfindJob::finishedWithError, this, [this] {
        // -1 stands for unknown, so a failed request does not keep the user from finishing.
        _estimatedTotalSize = -1;
        setSyncEverythingDescription(QString());
        validateLocalSyncFolder();
    });
    job->start();
}

void AccountWizardController::openAdvancedOptions()
{
    if (hasAdvancedOptions()) {
        emit advancedOptionsRequested();
    }
}

void AccountWizardController::openSelectiveSync()
{
    if (!_account || !canUseClassicSync()) {
        return;
    }
    // Kept from before the switch of mode, so that cancelling the dialog can restore mode, list
    // and estimate.
    const SyncMode previousMode = _syncMode;
    const QStringList previousList = _selectiveSyncBlacklist;
    const qint64 previousEstimate = _estimatedSelectedSize;
    setSyncMode(SelectiveSync);
    if (!_selectiveSyncDialog) {
        auto *dialog = new SelectiveSyncDialog(_account, _remoteFolder, _selectiveSyncBlacklist, nullptr, Qt::Dialog | Qt::FramelessWindowHint);
        _selectiveSyncDialog = dialog;
        dialog->setAttribute(Qt::WA_DeleteOnClose);
        dialog->setWindowModality(Qt::ApplicationModal);
        connect(dialog, &QDialog::finished, this, [this, dialog, previousMode, previousList, previousEstimate](int result) {
            SyncMode mode = previousMode;
            if (result == QDialog::Accepted) {
                _selectiveSyncBlacklist = dialog->uncheckedFolderList();
                _estimatedSelectedSize = dialog->checkedSizeEstimate();
                // With nothing unchecked the selection is the same as syncing everything, so that
                // mode is taken.
                mode = _selectiveSyncBlacklist.isEmpty() ? SyncEverything : SelectiveSync;
            } else {
                _selectiveSyncBlacklist = previousList;
                _estimatedSelectedSize = previousEstimate;
            }
            setSyncMode(mode);
            // setSyncMode() returns early if the mode is the same, but the estimate may have
            // changed, so the space is checked here in any case.
            validateLocalSyncFolder();
        });
    }
    _selectiveSyncDialog->open();
}

// ---- creating the account and its folder ----

void AccountWizardController::finish()
{
    if (_busy) {
        return;
    }
    if (!_account) {
        emit finished(0);
        return;
    }
    // Checked once more, since the disk may have changed after the last validation.
    validateLocalSyncFolder();
    if (!_localSyncFolderValid || !ensureLocalSyncFolder()) {
        return;
    }
    // The questions about large folders and external storage belong to syncing everything; in the
    // other modes the stored settings stay untouched.
    if (_syncMode == SyncEverything) {
        ConfigFile cfg;
        cfg.setNewBigFolderSizeLimit(_askBeforeLargeFolders, _largeFolderThresholdMb);
        cfg.setConfirmExternalStorage(_askBeforeExternalStorage);
    }
    startRemoteFolderCheck();
}

bool AccountWizardController::ensureLocalSyncFolder()
{
    const QString p = FolderDefinition::prepareLocalPath(_localSyncFolder);
    if (!QFileInfo::exists(p)) {
        qCInfo(lcAccountWizardController) << "Creating local sync folder" << p;
        // mkpath() also creates missing parent folders.
        if (!QDir().mkpath(p)) {
            setErrorText(tr("Could not create local folder %1").arg(Utility::escape(QDir::toNativeSeparators(p))));
            return false;
        }
    }
    FileSystem::setFolderMinimumPermissions(p);
    Utility::setupFavLink(p);
    return true;
}

// Joins the two parts with a single slash and without a leading one, whatever slashes they carry:
// "/remote.php/dav/files/user1/" and "/Docs" give "remote.php/dav/files/user1/Docs". For the root
// "/" the result ends in a slash.
QString AccountWizardController::remoteFolderDavPath() const
{
    if (!_account) {
        return QString();
    }
    const auto trimmed = [](QString s) {
        while (s.startsWith(QLatin1Char('/'))) {
            s.remove(0, 1);
        }
        while (s.endsWith(QLatin1Char('/'))) {
            s.chop(1);
        }
        return s;
    };
    return trimmed(_account->davPath()) + QLatin1Char('/') + trimmed(_remoteFolder);
}

void AccountWizardController::startRemoteFolderCheck()
{
    setBusy(true);
    setErrorText(QString());
    setAuthStatusText(progress(tr("Checking remote folder")));
    auto *job = new EntityExistsJob(_account, remoteFolderDavPath(), this);
    connect(job, &EntityExistsJob::exists, this, &AccountWizardController::slotRemoteFolderExists);
    job->start();
}

// An existing folder completes the set-up. A missing one is created if it has a name; without a
// name there is nothing to create, so that is an error, as is every other failure.
void AccountWizardController::slotRemoteFolderExists(QNetworkReply *reply)
{
    auto *job = qobject_cast<EntityExistsJob *>(sender());
    if (reply && reply->error() == QNetworkReply::NoError) {
        completeSetup();
    } else if (reply && reply->error() == QNetworkReply::ContentNotFoundError && !_remoteFolder.isEmpty()) {
        createRemoteFolder();
    } else if (reply && reply->error() == QNetworkReply::ContentNotFoundError) {
        setBusy(false);
        setErrorText(tr("No remote folder specified!"));
    } else {
        setBusy(false);
        setErrorText(tr("Error: %1").arg(job ? job->errorString() : QString()));
    }
}

void AccountWizardController::createRemoteFolder()
{
    setAuthStatusText(progress(tr("Creating remote folder")));
    auto *job = new MkColJob(_account, _remoteFolder, this);
    connect(job, &MkColJob::finishedWithoutError, this, &AccountWizardController::completeSetup);
    connect(job, &MkColJob::finishedWithError, this, &AccountWizardController::slotCreateRemoteFolderFinished);
    job->start();
}

void AccountWizardController::slotCreateRemoteFolderFinished(QNetworkReply *reply)
{
    const auto error = reply ? reply->error() : QNetworkReply::UnknownNetworkError;
    const int status = reply ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    // A success status completes the set-up even though the job reported an error.
    if (status >= 200 && status <= 299) {
        completeSetup();
        return;
    }
    setBusy(false);
    // A status code means the server has answered, so it is shown rather than the network error.
    // Without one, the network error decides on the text.
    if (status > 0) {
        setErrorText(tr("The folder creation resulted in HTTP error code %1").arg(status));
    } else if (error == QNetworkReply::OperationCanceledError) {
        setErrorText(tr("The remote folder creation failed because the provided credentials are wrong. Please go back and check your credentials."));
    } else {
        setErrorText(tr("Remote folder %1 creation failed with error <tt>%2</tt>.").arg(Utility::escape(_remoteFolder)).arg(int(error)));
    }
}

// Has to come before storeCredentials(): registering gives the account the id that names its
// keychain entry.
AccountState *AccountWizardController::createAccountState()
{
    AccountState *state = AccountManager::instance()->addAccount(_account);
    AccountManager::instance()->saveAccount(_account);
    return state;
}

// Calls "then" once the credentials are handed over. For a browser login it waits until the
// keychain has answered, and "then" is left out if storing failed; other credentials go on without
// waiting.
void AccountWizardController::storeCredentials(AccountState *state, std::function<void()> then)
{
    AbstractCredentials *credentials = _account->credentials();
    auto *webflow = qobject_cast<WebFlowCredentials *>(credentials);
    if (!webflow) {
        if (credentials) {
            credentials->persist();
        }
        then();
        return;
    }
    // Without the app password in the keychain the account could never log in again.
    connect(webflow, &AbstractCredentials::credentialsPersisted, this, [this, webflow, state, then = std::move(then)] {
        if (!webflow->persistError().isEmpty()) {
            qCWarning(lcAccountWizardController) << "The app password could not be stored:" << webflow->persistError();
            // Takes back the registration made just before, so the user can try again without a
            // dead account in the list.
            AccountManager::instance()->removeAccountState(state);
            setBusy(false);
            setErrorText(tr("The app password could not be stored in the keychain: %1").arg(webflow->persistError()));
            return;
        }
        then();
    }, Qt::SingleShotConnection);
    // Starts after the signal is connected, so that a quick answer is not missed. The single-shot
    // connection keeps later storing of the same credentials from completing the set-up again.
    webflow->persist();
}

void AccountWizardController::completeSetup()
{
    AccountState *state = createAccountState();
    storeCredentials(state, [this, state] {
        // The account was registered before the folder could be made. If the folder fails, the
        // account is removed again, and createSyncFolder() has set the error text.
        if (!createSyncFolder(state)) {
            AccountManager::instance()->removeAccountState(state);
            setBusy(false);
            return;
        }
        completeWizard();
    });
}

void AccountWizardController::completeWizard()
{
    // The registered account now belongs to the account manager. A fresh one takes its place here,
    // so that further use of the wizard does not change the finished account.
    _account = AccountManager::createAccount();
    setBusy(false);
    // Done before finished() is emitted, so that a wizard opened in answer to it no longer finds
    // the overrides.
    clearCommandLineOverrides();
    setCurrentStep(CompletedStep);
    emit finished(1);
}

// Makes the folder with its settings and starts the first sync. It returns false only before a
// folder exists, so the caller has just the account to remove.
bool AccountWizardController::createSyncFolder(AccountState *accountState)
{
    FolderMan *folderMan = FolderMan::instance();
    if (!accountState || !folderMan) {
        setErrorText(tr("Account setup failed while creating the sync folder."));
        return false;
    }
    FolderDefinition definition;
    definition.localPath = FolderDefinition::prepareLocalPath(_localSyncFolder);
    definition.targetPath = FolderDefinition::prepareTargetPath(_remoteFolder);
    definition.ignoreHiddenFiles = folderMan->ignoreHiddenFiles();
    definition.virtualFilesMode = _syncMode == VirtualFiles ? bestAvailableVfsMode() : Vfs::Off;
    if (folderMan->navigationPaneHelper().showInExplorerNavigationPane()) {
        // The entry in Explorer's navigation pane needs an id of its own, made only when such
        // entries are shown.
        definition.navigationPaneClsid = QUuid::createUuid();
    }

    // Sync is held back while the folder is being added, and switched on again before the result
    // is tested, so a failure does not leave it off.
    folderMan->setSyncEnabled(false);
    Folder *folder = folderMan->addFolder(accountState, definition);
    folderMan->setSyncEnabled(true);
    if (!folder) {
        setErrorText(tr("Could not create the sync folder."));
        return false;
    }
    const bool usesVirtualFiles = definition.virtualFilesMode != Vfs::Off;
    if (usesVirtualFiles && _syncMode == VirtualFiles) {
        // New files appear as placeholders and take up no space until they are opened.
        folder->setRootPinState(PinState::OnlineOnly);
    }
    // A drive letter is a convenience: it never fails the set-up.
    mapVudavLetterForNewFolder(definition.localPath, usesVirtualFiles, Theme::instance()->appNameGUI());

    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncBlackList, _selectiveSyncBlacklist);
    const bool askNothing = !_askBeforeLargeFolders && !_askBeforeExternalStorage;
    // "/" on the allow list means that nothing needs a question. The list stays empty only when
    // everything is synced and at least one of the two questions is switched on, so that large or
    // external folders can still be asked about.
    const QStringList allowList = _syncMode != SyncEverything || askNothing ? QStringList {QStringLiteral("/")} : QStringList();
    folder->journalDb()->setSelectiveSyncList(SyncJournalDb::SelectiveSyncWhiteList, allowList);
    // Comes after both lists are in the journal, so the sync it schedules finds the user's
    // selection.
    folderMan->scheduleAllFolders();
    return true;
}

// Registers the account and stores its credentials without a sync folder; the local and remote
// folder checks are left out.
void AccountWizardController::skipFolderConfiguration()
{
    if (!_account) {
        emit finished(0);
        return;
    }
    AccountState *state = createAccountState();
    storeCredentials(state, [this] { completeWizard(); });
}

// The overrides serve one set-up. Left in the configuration, loadServerDefaults() would force the
// same server on the next wizard.
void AccountWizardController::clearCommandLineOverrides()
{
    ConfigFile cfg;
    cfg.setOverrideServerUrl(QString());
    cfg.setOverrideLocalDir(QString());
}

}
