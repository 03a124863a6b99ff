/*
 * Holds one server account's identity, credentials, capabilities, certificates and proxy settings,
 * and sends its requests. An account comes from create(), which stores the weak reference that
 * jobs and signals later take a strong pointer from. setCredentials() builds the access manager
 * that the raw requests, the proxy setters and the cookie methods work on. setCapabilities()
 * stores what the server announced and then sets up what depends on it: user status, push
 * notifications, status reporting and the managed-client agent. Jobs for passwords, the user id,
 * folder listings and file locks report back through signals or a promise.
 */
#include "libsync/account/account.h"
#include "libsync/e2e/clientsideencryption.h"
#include "common/syncjournaldb.h"

#include "common/asserts.h"
#include "common/utility.h"
#include "libsync/network/accessmanager.h"
#include "libsync/network/transferlanes.h"
#include "libsync/managed/clientstatusreporting.h"
#include "libsync/config/configfile.h"
#include "libsync/account/cookiejar.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/lockfilejobs.h"
#include "libsync/network/lscoljob.h"
#include "libsync/managed/managedclientagent.h"
#include "libsync/network/ocsjobs.h"
#include "libsync/network/ocsuserstatusconnector.h"
#include "libsync/account/pushnotifications.h"
#include "libsync/config/theme.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QLoggingCategory>
#include <QtCore/QPointer>
#include <QtCore/QRegularExpression>
#include <QtCore/QStandardPaths>
#include <QtCore/QTimer>
#include <QtNetwork/QHttpMultiPart>
#include <QtNetwork/QNetworkReply>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslSocket>

#include "libsync/config/keychainaccess.h"

namespace FRW {

Q_LOGGING_CATEGORY(lcAccount, "brimvale.sync.account", QtInfoMsg)

namespace {

    // Answers a request that an account without an access manager was asked to
    // send: it fails on the next event-loop turn instead of leaving the caller
    // with a null reply.
    class NoAccessManagerReply : public QNetworkReply
    {
    public:
        // Fills in the request, URL and verb at once, so that the caller can read them as on a
        // real reply, and leaves the failure to a zero timer. The delay lets the caller connect to
        // the signals first; with the reply as the timer's context, deleting the reply cancels the
        // call.
        NoAccessManagerReply(const QByteArray &verb, const QNetworkRequest &request, QObject *parent)
            : QNetworkReply(parent)
        {
            setRequest(request);
            setUrl(request.url());
            setAttribute(QNetworkRequest::CustomVerbAttribute, verb);
            setOperation(QNetworkAccessManager::CustomOperation);
            open(QIODevice::ReadOnly);
            QTimer::singleShot(0, this, [this] {
                // The error and the finished state are set before either signal goes out, so that
                // slots reading error() or isFinished() see the final state.
                setError(QNetworkReply::ProtocolFailure, QStringLiteral("The account has no credentials to send requests with"));
                setFinished(true);
                emit errorOccurred(QNetworkReply::ProtocolFailure);
                emit finished();
            });
        }
        // QNetworkReply requires this override. There is no transfer to stop, and the queued
        // failure still arrives after a call.
        void abort() override { }

    protected:
        qint64 readData(char *, qint64) override { return -1; }
    };

    // Builds the text that slotHandleSslErrors() logs with its decisions. Each temporary QDebug
    // writes into the string and flushes when its statement ends, so the string is complete at the
    // return.
    QString diagnosticText(QNetworkReply *reply, const QList<QSslError> &errors)
    {
        QString out;
        QDebug(&out) << "SSL-Errors happened for url " << AccessManager::urlForLog(reply->url());
        for (const auto &error : errors) {
            QDebug(&out) << "\tError in " << error.certificate() << ":" << error.errorString() << "(" << int(error.error()) << ")"
                         << "\n";
        }
        return out;
    }

    // Errors without a certificate carry a null one. Keeping those out means that the approved
    // list holds real certificates only, both for the comparison in slotHandleSslErrors() and for
    // the CA list in getOrCreateSslConfig(). Order and duplicates stay as they are.
    QList<QSslCertificate> withoutNullCertificates(const QList<QSslCertificate> &certs)
    {
        QList<QSslCertificate> out;
        for (const auto &cert : certs) {
            if (!cert.isNull()) {
                out.append(cert);
            }
        }
        return out;
    }

}

AbstractSslErrorHandler::~AbstractSslErrorHandler() = default;

// Leaves the account without credentials, access manager and weak self reference: sharedFromThis()
// gives null until create() has gone on to setSharedThis().
Account::Account(QObject *parent)
    : QObject(parent)
    , _capabilities(QVariantMap())
    , _serverColor(Theme::defaultColor())
    , _e2e(std::make_unique<ClientSideEncryption>())
{
    // Registered by name so that these types can travel as arguments of queued signal connections.
    qRegisterMetaType<AccountPtr>("AccountPtr");
    qRegisterMetaType<Account *>("Account*");
    qRegisterMetaType<AbstractCredentials *>("AbstractCredentials*");

    // Two minutes between attempts to reconnect the push client after a lost connection or a
    // failed login.
    _pushNotificationsReconnectTimer.setInterval(120000);
    connect(&_pushNotificationsReconnectTimer, &QTimer::timeout, this, &Account::trySetupPushNotifications);

    connect(_e2e.get(), &ClientSideEncryption::userCertificateNeedsMigrationChanged, this, &Account::userCertificateNeedsMigrationChanged);
}

// The helpers that hold a pointer to this account are deleted by hand, in this order, because the
// members are destroyed only after this body has run.
Account::~Account()
{
    // The agent records its stop and reads nothing of the account on the way
    // out; it still goes first, while everything it might touch is whole.
    delete _managedClientAgent.data();
    _clientStatusReporting.reset();

    // The push client reads the account while it closes its socket: it goes
    // while the account is still whole.
    delete _pushNotifications;
    _pushNotifications = nullptr;

    // The credentials go before the access manager they created.
    delete _credentials;
    _credentials = nullptr;
}

// The strong pointer has to exist before setSharedThis() can keep a weak reference to it, and the
// encryption object is given the same pointer. An account built with plain new lacks both.
AccountPtr Account::create()
{
    AccountPtr acc = AccountPtr(new Account);
    acc->setSharedThis(acc);
    acc->e2e()->setAccount(acc);
    return acc;
}

// Keeps a weak reference, since a strong one held by the account itself would keep it alive for
// ever. It is stored first because setupUserStatusConnector() calls sharedFromThis().
void Account::setSharedThis(AccountPtr sharedThis)
{
    _sharedThis = sharedThis.toWeakRef();
    setupUserStatusConnector();
}

// Gives null when the reference was not set yet or the last strong pointer is gone, for instance
// while the destructor runs.
AccountPtr Account::sharedFromThis()
{
    return _sharedThis.toStrongRef();
}

AccountPtr Account::sharedFromThis() const
{
    return _sharedThis.toStrongRef();
}

// ---- identity and names ----

QString Account::davUser() const
{
    // Until the server's user id is known, the login name of the credentials stands in for it.
    // Code that must know whether the id itself is set, such as slotCredentialsFetched(), tests
    // the member and not this method.
    if (_davUser.isEmpty() && _credentials) {
        return _credentials->user();
    }
    return _davUser;
}

// An unchanged id emits nothing and so asks for no save. A new one can change the pretty name,
// which falls back on the user id when there is no display name.
void Account::setDavUser(const QString &newDavUser)
{
    if (_davUser == newDavUser) {
        return;
    }
    _davUser = newDavUser;
    emit wantsAccountSaved(sharedFromThis());
    emit prettyNameChanged();
}

// Emits on each call, even for the same name, and does not ask for the account to be saved, unlike
// setDavUser().
void Account::setDavDisplayName(const QString &newDisplayName)
{
    _displayName = newDisplayName;
    emit accountChangedDisplayName();
    emit prettyNameChanged();
}

// The fixed public-link text goes before the display name, and that before davUser(), which can
// itself be empty while there are no credentials.
QString Account::prettyName() const
{
    if (_isPublicLink) {
        return tr("Public Share Link");
    }
    QString name = davDisplayName();
    if (name.isEmpty()) {
        name = davUser();
    }
    return name;
}

// port(-1) gives -1 for a URL that names no port, and 80 and 443 are left out whatever the scheme.
// Port 8443 gives ":8443", port 443 an empty string.
QString Account::portSuffix() const
{
    const int port = _url.port(-1);
    if (port > 0 && port != 80 && port != 443) {
        return QLatin1Char(':') + QString::number(port);
    }
    return {};
}

// Prefers the login name to the server's user id, the reverse of davUser(). The login "user1" on
// host "cloud" with port 8443 gives "user1@cloud:8443".
QString Account::displayName() const
{
    QString user = _davUser;
    if (_credentials && !_credentials->user().isEmpty()) {
        user = _credentials->user();
    }
    // Joined rather than through arg(): the tray names the account in every
    // synced file's entry.
    return user + QLatin1Char('@') + _url.host(QUrl::FullyDecoded) + portSuffix();
}

// Uses the stored user id alone, without the fallback of davUser(), so the part before the @ is
// empty until the id is known.
QString Account::userIdAtHostWithPort() const
{
    return QStringLiteral("%1@%2").arg(_davUser, _url.host(QUrl::FullyDecoded)) + portSuffix();
}

QString Account::shortcutName() const
{
    return QStringLiteral("%1 - %2").arg(_url.host(QUrl::FullyDecoded) + portSuffix(), prettyName());
}

QString Account::userFromCredentials() const
{
    return _credentials ? _credentials->user() : QString();
}

// ---- URLs ----

void Account::setUrl(const QUrl &url)
{
    // Group 1 is the scheme with the host, group 2 the scheme alone and group 3 the last path
    // segment after "/s/", which is the share's token.
    static const QRegularExpression publicShareLinkRegex(QStringLiteral("((https|http)://[^/]*).*/s/([^/]*)$"));
    // Only a URL with "/s/" can match: the others (every server's address)
    // spare the pattern's compilation, whose first use costs a program's
    // start-up tens of page faults.
    const QString text = url.toString();
    const auto match = text.contains(QLatin1String("/s/")) ? publicShareLinkRegex.match(text) : QRegularExpressionMatch();
    if (match.hasMatch()) {
        // The token serves as the user name, both in the URL and as the user id. For a link with
        // the path "/index.php/s/abc123" the account URL keeps just the scheme and host, and the
        // user becomes "abc123"; the full link stays in _publicShareLinkUrl.
        _url = QUrl::fromUserInput(match.captured(1));
        _url.setUserName(match.captured(3), QUrl::DecodedMode);
        setDavUser(match.captured(3));
        _isPublicLink = true;
        _publicShareLinkUrl = url;
    } else {
        _url = url;
    }
    // Keeps the address as it was given, also for a public link. setUserVisibleHost() can change
    // its host without touching the URL that requests are built on.
    _userVisibleUrl = url;
}

void Account::setUserVisibleHost(const QString &host)
{
    _userVisibleUrl.setHost(host, QUrl::DecodedMode);
}

QString Account::davPathBase()
{
    return QStringLiteral("/remote.php/dav/files");
}

// Public links share one fixed root, while the others end in the user: "user1" gives
// "/remote.php/dav/files/user1". There is no trailing slash here; davPath() adds it.
QString Account::davPathRoot() const
{
    if (_isPublicLink) {
        return QStringLiteral("/public.php/webdav");
    }
    return davPathBase() + QLatin1Char('/') + davUser();
}

QString Account::davPath() const
{
    return davPathRoot() + QLatin1Char('/');
}

QUrl Account::davUrl() const
{
    return Utility::concatUrlPath(url(), davPath());
}

// The id goes in percent-encoded, so that a slash or question mark in it stays part of the one
// path segment. The link builds on the user-visible URL, whose host can differ from the one
// requests use.
QUrl Account::deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const
{
    return Utility::concatUrlPath(_userVisibleUrl,
        QLatin1String("/index.php/f/") + QString::fromLatin1(QUrl::toPercentEncoding(QString::fromLatin1(numericFileId))));
}

// Two URLs share an origin when scheme, host and port agree. Letter case does not matter in scheme
// and host, and an invalid URL on either side, or an account without a host, gives false.
bool Account::isOwnOrigin(const QUrl &url) const
{
    if (!_url.isValid() || _url.host().isEmpty() || !url.isValid()) {
        return false;
    }
    const QString scheme = _url.scheme().toLower();
    if (url.scheme().toLower() != scheme) {
        return false;
    }
    if (url.host(QUrl::FullyDecoded).compare(_url.host(QUrl::FullyDecoded), Qt::CaseInsensitive) != 0) {
        return false;
    }
    // Fills in a missing port, so that an https URL without one equals the same URL with 443. For
    // other schemes the default is -1: both must name the same port, or neither may name one.
    const int defaultPort = scheme == QLatin1String("https") ? 443 : (scheme == QLatin1String("http") ? 80 : -1);
    return url.port(defaultPort) == _url.port(defaultPort);
}

// ---- server version ----

void Account::setServerVersion(const QString &version)
{
    if (version == _serverVersion) {
        return;
    }
    // The old value is kept for the signal, which goes out after the member has changed, so that
    // slots calling serverVersionInt() see the new version.
    const QString oldServerVersion = _serverVersion;
    _serverVersion = version;
    emit serverVersionChanged(sharedFromThis(), oldServerVersion, version);
}

// Packs the parts so that comparing integers orders versions: 28.0.3 gives 28 * 65536 + 0 * 256 +
// 3 = 1835011. The order holds while minor and patch stay below 256.
int Account::makeServerVersion(int majorVersion, int minorVersion, int patchVersion)
{
    return (majorVersion << 16) + (minorVersion << 8) + patchVersion;
}

int Account::serverVersionInt() const
{
    const QStringList components = _serverVersion.split(QLatin1Char('.'));
    return makeServerVersion(components.value(0).toInt(), components.value(1).toInt(), components.value(2).toInt());
}

// An unknown version, 0, does not count as unsupported, so nothing is held against a server before
// its version is known.
bool Account::serverVersionUnsupported() const
{
    const int v = serverVersionInt();
    return v != 0 && v < makeServerVersion(20, 0, 0);
}

// An unknown version answers false here, as in the other checks that ask for a minimum without
// testing for 0.
bool Account::isUsernamePrefillSupported() const
{
    return serverVersionInt() >= makeServerVersion(24, 0, 0);
}

bool Account::isChecksumRecalculateRequestSupported() const
{
    return serverVersionInt() >= makeServerVersion(24, 0, 0);
}

int Account::checksumRecalculateServerVersionMinSupportedMajor() const
{
    return 24;
}

// Here an unknown version counts as supported, unlike in the plain minimum checks.
bool Account::secureFileDropSupported() const
{
    const int v = serverVersionInt();
    return v == 0 || v >= makeServerVersion(26, 0, 0);
}

// The patch number matters: 28.0.2 answers false and 28.0.3 true. On false, listRemoteFolder()
// keeps the mounted permission as the server sent it.
bool Account::serverHasMountRootProperty() const
{
    const int v = serverVersionInt();
    return v != 0 && v >= makeServerVersion(28, 0, 3);
}

// An unknown version counts as old here and in serverPredatesInvalidFilenamePattern(), so both
// answer true until the version is known.
bool Account::bulkUploadNeedsLegacyChecksumHeader() const
{
    return serverVersionInt() < makeServerVersion(32, 0, 0);
}

bool Account::serverPredatesInvalidFilenamePattern() const
{
    return serverVersionInt() < makeServerVersion(8, 1, 0);
}

bool Account::serverListsShareTypes() const
{
    return serverVersionInt() >= makeServerVersion(10, 0, 0);
}

bool Account::serverOffersLoginFlowV2() const
{
    return serverVersionInt() >= makeServerVersion(16, 0, 0);
}

bool Account::serverSharesWithUsersAndGroups() const
{
    return serverVersionInt() >= makeServerVersion(8, 2, 0);
}

// ---- credential settings ----

QVariant Account::credentialSetting(const QString &key) const
{
    if (!_credentials) {
        return QVariant();
    }
    // Looks first under the name with the credentials type in front, then under the bare key: for
    // a type "abc", the key "user" is sought as "abc_user" and then as "user". A null value under
    // the first name falls through as well.
    const QString prefix = _credentials->authType();
    QVariant value = _settingsMap.value(prefix + QLatin1Char('_') + key);
    if (value.isNull()) {
        value = _settingsMap.value(key);
    }
    return value;
}

// Writes the prefixed key, which credentialSetting() tries first; a value under the bare key stays
// in the map but is hidden by a non-null new one. Without credentials there is no prefix, and the
// value is dropped.
void Account::setCredentialSetting(const QString &key, const QVariant &value)
{
    if (_credentials) {
        _settingsMap.insert(_credentials->authType() + QLatin1Char('_') + key, value);
    }
}

// ---- small accessors ----

void Account::setAvatarData(const QByteArray &data)
{
    _avatarData = data;
    emit accountChangedAvatar();
}

// The order matters. The capabilities are stored first because the later steps read them, and the
// derived values are refreshed before the signal so that its slots see them in agreement. The
// agent comes after the push notifications, since it connects to the push client that exists at
// that moment.
void Account::setCapabilities(const QVariantMap &caps)
{
    _capabilities = Capabilities(caps);

    updateServerColors();
    updateServerSubcription();
    updateDesktopEnterpriseChannel();
    updateServerHasIntegration();

    emit capabilitiesChanged();

    setupUserStatusConnector();
    trySetupPushNotifications();
    trySetupClientStatusReporting();
    trySetupManagedClientAgent();
}

// Runs at creation and again for each new set of capabilities, replacing the connector each time.
// It needs the weak self reference, so it must not run before setSharedThis() has stored it.
void Account::setupUserStatusConnector()
{
    // Deleted later: the last reference to the account may be dropped by one of
    // the connector's own running jobs, from inside that job's destructor.
    _userStatusConnector = std::shared_ptr<UserStatusConnector>(new OcsUserStatusConnector(sharedFromThis()), [](UserStatusConnector *connector) {
        connector->deleteLater();
    });
    connect(_userStatusConnector.get(), &UserStatusConnector::userStatusFetched, this, [this](const UserStatus &) { emit userStatusChanged(); });
    connect(_userStatusConnector.get(), &UserStatusConnector::serverUserStatusChanged, this, &Account::serverUserStatusChanged);
    connect(_userStatusConnector.get(), &UserStatusConnector::messageCleared, this, [this] { emit userStatusChanged(); });

    // Comes after the connections, so that no result can arrive before someone listens.
    _userStatusConnector->fetchUserStatus();
}

// A colour that is missing or invalid in the capabilities leaves the earlier one in place; for
// _serverColor that is at first the theme's default.
void Account::updateServerColors()
{
    if (const auto color = _capabilities.serverColor(); color.isValid()) {
        _serverColor = color;
    }
    if (const auto textColor = _capabilities.serverTextColor(); textColor.isValid()) {
        _serverTextColor = textColor;
    }
}

void Account::updateServerSubcription()
{
    // The settings file remembers that any account ever had a subscription.
    ConfigFile currentConfig;
    const auto serverHasValidSubscription = _capabilities.serverHasValidSubscription();
    // The setting goes only from false to true here, so an account without a subscription does not
    // undo what another one recorded. The account's own flag below follows the capabilities both
    // ways.
    if (serverHasValidSubscription && !currentConfig.serverHasValidSubscription()) {
        currentConfig.setServerHasValidSubscription(true);
    }
    setServerHasValidSubscription(serverHasValidSubscription);
}

void Account::updateDesktopEnterpriseChannel()
{
    _enterpriseUpdateChannel = UpdateChannel::fromString(_capabilities.desktopEnterpriseChannel());

    ConfigFile currentConfig;
    const auto configChannel = UpdateChannel::fromString(currentConfig.desktopEnterpriseChannel());
    // The settings file is only raised, never lowered, here: with several accounts it ends up with
    // the greatest channel among them, while _enterpriseUpdateChannel keeps this account's own.
    if (_enterpriseUpdateChannel > configChannel) {
        currentConfig.setDesktopEnterpriseChannel(_enterpriseUpdateChannel.toString());
    }
}

void Account::updateServerHasIntegration()
{
    _serverHasIntegration = _capabilities.serverHasClientIntegration();
}

// ---- client status reporting ----

void Account::trySetupClientStatusReporting()
{
    // Switching the feature off destroys the reporter. Capabilities that still enable it keep the
    // existing object, so a refresh does not throw away its state.
    if (!_capabilities.isClientStatusReportingEnabled()) {
        _clientStatusReporting.reset();
        return;
    }
    if (!_clientStatusReporting) {
        _clientStatusReporting = std::make_unique<ClientStatusReporting>(this);
    }
}

void Account::reportClientStatus(ClientStatusReportingStatus status) const
{
    if (_clientStatusReporting) {
        _clientStatusReporting->reportClientStatus(status);
    }
}

// ---- managed client ----

void Account::trySetupManagedClientAgent()
{
    // One agent lasts through later capability updates. After stopManagedClientAgent() the pointer
    // is null, and the next capabilities start a new agent if the host still matches.
    if (_managedClientAgent) {
        return;
    }
    if (_url.host(QUrl::FullyDecoded).compare(ManagedClientAgent::builtInServerHost(), Qt::CaseInsensitive) != 0) {
        return;
    }

    qCInfo(lcAccount) << "Starting the managed-client agent for" << _url.host();
    _managedClientAgent = new ManagedClientAgent(this, this);

    // The payload is stored before the signal, so that a slot reading it back from the account
    // gets the policy it was just told about.
    connect(_managedClientAgent, &ManagedClientAgent::policyApplied, this, [this](const QByteArray &payload) {
        _managedClientPolicyPayload = payload;
        emit managedClientPolicyChanged(payload);
    });
    connect(_managedClientAgent, &ManagedClientAgent::backgroundTransferPermissionChanged, this,
        &Account::managedClientBackgroundTransferPermissionChanged);
    connect(_managedClientAgent, &ManagedClientAgent::networkQualityChanged, this, &Account::managedClientNetworkQualityChanged);

    // Made once, with the push client of this moment; the agent is looked up
    // when a message arrives, since it may have been stopped in between.
    if (_pushNotifications) {
        connect(_pushNotifications, &PushNotifications::managedPolicyRefreshRequested, this,
            [this](Account *, const QString &deviceId, const QString &policyVersion) {
                if (_managedClientAgent) {
                    _managedClientAgent->requestPolicyRefresh(deviceId, policyVersion);
                }
            });
        connect(_pushNotifications, &PushNotifications::managedNotificationReceived, this,
            [this](Account *, const QString &deviceId, const QString &title, const QString &body, const QUrl &actionUrl, const QString &severity) {
                // A notification for another device is not ours to show.
                if (_managedClientAgent && deviceId == _managedClientAgent->deviceId()) {
                    emit managedClientNotificationReceived(title, body, actionUrl, severity);
                }
            });
    }
}

QString Account::managedClientDeviceId() const
{
    return _managedClientAgent ? _managedClientAgent->deviceId() : QString();
}

QJsonObject Account::managedClientNetworkQuality() const
{
    return _managedClientAgent ? _managedClientAgent->networkQuality() : QJsonObject();
}

// Without an agent no policy limits uploads, so the answer is true, while the two getters above
// answer with an empty value.
bool Account::managedClientPermitsBackgroundUpload(qint64 bytes) const
{
    return _managedClientAgent ? _managedClientAgent->permitsBackgroundUpload(bytes) : true;
}

void Account::managedClientTemporarilyPermitBackgroundUploads(int seconds)
{
    if (_managedClientAgent) {
        _managedClientAgent->temporarilyPermitBackgroundUploads(seconds);
    }
}

void Account::recordManagedClientEvent(const QString &name, const QJsonObject &payload)
{
    if (_managedClientAgent) {
        _managedClientAgent->recordEvent(name, payload);
    }
}

// The pointer is cleared before the delete, so that a call coming back into the account while the
// agent is destroyed finds none. The stored policy goes with it, without a
// managedClientPolicyChanged() signal.
void Account::stopManagedClientAgent()
{
    auto *agent = _managedClientAgent.data();
    _managedClientAgent.clear();
    delete agent;
    _managedClientPolicyPayload.clear();
}

// ---- direct editing ----

void Account::fetchDirectEditors(const QUrl &directEditingURL, const QString &directEditingETag)
{
    // No request goes out unless both values are there. The ETag serves for this test alone; it is
    // neither sent nor compared with an earlier one.
    if (directEditingURL.isEmpty() || directEditingETag.isEmpty()) {
        return;
    }
    // The list is asked for at every call: the capabilities it goes into are
    // new after each capabilities reply.
    // Not a child of the account: a running job holds the account alive.
    auto *job = new JsonApiJob(sharedFromThis(), QStringLiteral("ocs/v2.php/apps/files/api/v1/directEditing"));
    connect(job, &JsonApiJob::jsonReceived, this, &Account::slotDirectEditingRecieved);
    job->start();
}

// Walks down through ocs, data and editors. A missing level gives an empty object, so a malformed
// reply adds nothing, and an entry without an id or a name is skipped while the rest still count.
void Account::slotDirectEditingRecieved(const QJsonDocument &json)
{
    const auto editors = json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject().value(
        QStringLiteral("editors")).toObject();

    for (auto it = editors.constBegin(); it != editors.constEnd(); ++it) {
        const auto entry = it.value().toObject();
        const auto id = entry.value(QStringLiteral("id")).toString();
        const auto name = entry.value(QStringLiteral("name")).toString();
        if (id.isEmpty() || name.isEmpty()) {
            continue;
        }

        // Capabilities values share their editors and never delete them.
        auto *editor = new DirectEditor(id, name);
        const auto mimeTypes = entry.value(QStringLiteral("mimetypes")).toArray();
        for (const auto &mimeType : mimeTypes) {
            editor->addMimetype(mimeType.toString().toLatin1());
        }
        const auto optionalMimeTypes = entry.value(QStringLiteral("optionalMimetypes")).toArray();
        for (const auto &mimeType : optionalMimeTypes) {
            editor->addOptionalMimetype(mimeType.toString().toLatin1());
        }
        _capabilities.addDirectEditor(editor);
    }
}

// An invalid colour keeps the earlier value, as in updateServerColors(). What is set here holds
// until capabilities with valid colours arrive.
void Account::setServerColors(const RgbColor &color, const RgbColor &textColor)
{
    if (color.isValid()) {
        _serverColor = color;
    }
    if (textColor.isValid()) {
        _serverTextColor = textColor;
    }
}

bool Account::isAcceptablePushUrl(const QUrl &webSocketUrl) const
{
    const auto scheme = webSocketUrl.scheme().toLower();
    const auto accountScheme = _url.scheme().toLower();
    // An encrypted socket is accepted for any account, a plain one only when the account itself
    // uses http; otherwise an https account would send its password unencrypted.
    const bool schemeAccepted = scheme == QLatin1String("wss") || (scheme == QLatin1String("ws") && accountScheme == QLatin1String("http"));
    if (!schemeAccepted) {
        return false;
    }
    // The socket receives the user's password: only the account's own host may have it.
    const auto host = webSocketUrl.host(QUrl::FullyDecoded);
    // An empty host is refused on its own, since it would equal the host of an account without a
    // URL. The port and path may differ from the account's.
    return !host.isEmpty() && host.compare(_url.host(QUrl::FullyDecoded), Qt::CaseInsensitive) == 0;
}

// Runs for new capabilities, for new credentials and at each tick of the reconnect timer. The
// timer is stopped first, so that it does not fire again during an attempt; a failure starts it
// anew.
void Account::trySetupPushNotifications()
{
    _pushNotificationsReconnectTimer.stop();

    if (!_capabilities.availablePushNotifications()) {
        return;
    }

    const auto webSocketUrl = _capabilities.pushNotificationsWebSocketUrl();
    if (!isAcceptablePushUrl(webSocketUrl)) {
        qCWarning(lcAccount) << "Reject insecure push notifications websocket endpoint" << webSocketUrl << "for account" << _url;
        delete _pushNotifications;
        _pushNotifications = nullptr;
        emit pushNotificationsDisabled(sharedFromThis());
        return;
    }

    qCInfo(lcAccount) << "Try to setup push notifications";

    if (!_pushNotifications) {
        // A program without a push client (the sync driver) polls instead.
        _pushNotifications = PushNotifications::create(this, this);
        if (!_pushNotifications) {
            return;
        }

        // These connections are made together with the client. Later attempts reuse it and go
        // straight to setup(), so no slot is connected twice.
        connect(_pushNotifications, &PushNotifications::ready, this, [this]() {
            _pushNotificationsReconnectTimer.stop();
            emit pushNotificationsReady(sharedFromThis());
        });

        // Serves both a lost connection and a failed login. The disabled signal goes out only when
        // the client is not ready, and a running timer is left alone, so that repeated failures do
        // not push the next attempt further back.
        const auto disablePushNotifications = [this]() {
            qCInfo(lcAccount) << "Disable push notifications object because authentication failed or connection lost";
            if (!_pushNotifications) {
                return;
            }
            if (!_pushNotifications->isReady()) {
                emit pushNotificationsDisabled(sharedFromThis());
            }
            if (!_pushNotificationsReconnectTimer.isActive()) {
                _pushNotificationsReconnectTimer.start();
            }
        };

        connect(_pushNotifications, &PushNotifications::connectionLost, this, disablePushNotifications);
        connect(_pushNotifications, &PushNotifications::authenticationFailed, this, disablePushNotifications);
    }
    // Also restarts a connection that is up and ready.
    _pushNotifications->setup();
}

// ---- credentials and access manager ----

void Account::connectAccessManager()
{
    // Has to run for each new manager, since the connections belong to the manager and end with
    // it; setCredentials() and resetNetworkAccessManager() both see to that.
    connect(_networkAccessManager.data(), &QNetworkAccessManager::sslErrors, this, &Account::slotHandleSslErrors);
    connect(_networkAccessManager.data(), &QNetworkAccessManager::proxyAuthenticationRequired, this, &Account::proxyAuthenticationRequired);
}

// Takes ownership of the credentials, which must not be null, and builds a new access manager from
// them. Passing the current object again does not delete it, but still replaces the manager.
void Account::setCredentials(AbstractCredentials *cred)
{
    ENFORCE(cred);

    // The cookies and the proxy move from the old manager to the new one.
    QNetworkCookieJar *jar = nullptr;
    QNetworkProxy proxy;

    if (_networkAccessManager) {
        jar = _networkAccessManager->cookieJar();
        // Taken from its parent, the old manager, so that the jar does not go down with it. It has
        // no owner until setCookieJar() below gives it the new one.
        jar->setParent(nullptr);
        proxy = _networkAccessManager->proxy();
        _networkAccessManager.reset();
    }
    // The lanes' requests carry the old credentials: they end now.
    _transferLanes.reset();

    // The member changes before the old object is deleted, so that nothing called from its
    // destructor meets a dangling pointer through the account.
    if (cred != _credentials) {
        AbstractCredentials *old = _credentials;
        _credentials = cred;
        delete old;
    }

    _credentials->setAccount(this);

    // With deleteLater() as the deleter, the last pointer may be dropped while one of the
    // manager's own signals is being handled; a plain delete would destroy the sender under its
    // running slot.
    _networkAccessManager = QSharedPointer<QNetworkAccessManager>(_credentials->createQNAM(), &QObject::deleteLater);

    if (jar) {
        _networkAccessManager->setCookieJar(jar);
    }
    // DefaultProxy is what a manager reports that was never given a proxy, and also what the local
    // value holds when there was no old manager. In both cases the new manager keeps its own
    // setting.
    if (proxy.type() != QNetworkProxy::DefaultProxy) {
        _networkAccessManager->setProxy(proxy);
    }
    connectAccessManager();

    connect(_credentials, &AbstractCredentials::fetched, this, &Account::slotCredentialsFetched);
    connect(_credentials, &AbstractCredentials::asked, this, &Account::slotCredentialsAsked);

    trySetupPushNotifications();
}

void Account::slotCredentialsAsked()
{
    emit credentialsAsked(_credentials);
}

// Swaps the manager while the credentials, the cookies and the proxy stay. It does nothing until
// setCredentials() has made a first one.
void Account::resetNetworkAccessManager()
{
    if (!_credentials || !_networkAccessManager) {
        return;
    }

    qCDebug(lcAccount) << "Resetting QNAM";
    // The lanes' requests end with the old manager.
    _transferLanes.reset();
    // The jar may stay with its old parent for now: the old manager is deleted later, from the
    // event loop, and by then setCookieJar() has moved the jar to the new one.
    QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
    const QNetworkProxy proxy = _networkAccessManager->proxy();

    // Jobs still holding the old manager keep it until they end.
    _networkAccessManager = QSharedPointer<QNetworkAccessManager>(_credentials->createQNAM(), &QObject::deleteLater);
    _networkAccessManager->setCookieJar(jar); // takes ownership of the old jar
    _networkAccessManager->setProxy(proxy);
    connectAccessManager();
}

// Drops the cached logins and open connections but keeps the manager itself, so the next request
// connects and authenticates afresh.
void Account::clearQNAMCache()
{
    if (_networkAccessManager) {
        _networkAccessManager->clearAccessCache();
    }
}

// ---- raw requests ----

namespace {
    // Only a request that may travel over TLS needs the account's TLS
    // configuration: a plain http request that Qt does not follow to another
    // address never does, and building the configuration loads the TLS
    // back end and the system's certificate settings.
    bool mayUseTls(const QNetworkRequest &req)
    {
        if (req.url().scheme() != QLatin1String("http"))
            return true;
        const QVariant policy = req.attribute(QNetworkRequest::RedirectPolicyAttribute);
        return policy.isValid() && policy.toInt() != QNetworkRequest::ManualRedirectPolicy;
    }
}

// The request comes by value, so setting its URL and TLS configuration leaves the caller's copy
// alone. Without an access manager the caller still gets a reply to connect to, one that fails
// later. A device passed as data must stay open and alive until the reply has finished.
QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    req.setUrl(url);
    if (mayUseTls(req)) {
        req.setSslConfiguration(getOrCreateSslConfig());
    }
    if (!_networkAccessManager) {
        qCWarning(lcAccount) << "No access manager to send" << verb << AccessManager::urlForLog(url);
        return new NoAccessManagerReply(verb, req, this);
    }
    auto *nam = _networkAccessManager.data();
    // A HEAD, GET or DELETE that does carry a body goes on to sendCustomRequest() at the end,
    // together with verbs such as PROPFIND, so that the body is not dropped.
    if (verb == "HEAD" && !data) {
        return nam->head(req);
    } else if (verb == "GET" && !data) {
        return nam->get(req);
    } else if (verb == "POST") {
        return nam->post(req, data);
    } else if (verb == "PUT") {
        return nam->put(req, data);
    } else if (verb == "DELETE" && !data) {
        return nam->deleteResource(req);
    }
    return nam->sendCustomRequest(req, verb, data);
}

// Gives null when the lanes cannot take the request, so the caller has to test the result and be
// ready to send it another way. The lanes are made at first use and dropped whenever the access
// manager is replaced.
QNetworkReply *Account::sendOnTransferLane(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data)
{
    req.setUrl(url);
    if (mayUseTls(req)) {
        req.setSslConfiguration(getOrCreateSslConfig());
    }
    // mayCarry() judges the finished request, so the URL and the TLS configuration have to be set
    // before it is asked.
    if (!_networkAccessManager || !TransferLanes::mayCarry(_networkAccessManager.data(), req, data)) {
        return nullptr;
    }
    if (!_transferLanes) {
        _transferLanes = std::make_unique<TransferLanes>();
    }
    return _transferLanes->send(_networkAccessManager.data(), verb, req, data);
}

// An empty array stands for no body here, where the overload with a device tests for null. The
// verbs are otherwise sorted in the same way.
QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &data)
{
    req.setUrl(url);
    if (mayUseTls(req)) {
        req.setSslConfiguration(getOrCreateSslConfig());
    }
    if (!_networkAccessManager) {
        qCWarning(lcAccount) << "No access manager to send" << verb << AccessManager::urlForLog(url);
        return new NoAccessManagerReply(verb, req, this);
    }
    auto *nam = _networkAccessManager.data();
    if (verb == "HEAD" && data.isEmpty()) {
        return nam->head(req);
    } else if (verb == "GET" && data.isEmpty()) {
        return nam->get(req);
    } else if (verb == "POST") {
        return nam->post(req, data);
    } else if (verb == "PUT") {
        return nam->put(req, data);
    } else if (verb == "DELETE" && data.isEmpty()) {
        return nam->deleteResource(req);
    }
    return nam->sendCustomRequest(req, verb, data);
}

// Multi-part data is a body in itself, so there are no branches for verbs without one. Qt does not
// take ownership of the object: the caller keeps it alive until the reply has finished.
QNetworkReply *Account::sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *data)
{
    req.setUrl(url);
    if (mayUseTls(req)) {
        req.setSslConfiguration(getOrCreateSslConfig());
    }
    if (!_networkAccessManager) {
        qCWarning(lcAccount) << "No access manager to send" << verb << AccessManager::urlForLog(url);
        return new NoAccessManagerReply(verb, req, this);
    }
    auto *nam = _networkAccessManager.data();
    if (verb == "PUT") {
        return nam->put(req, data);
    } else if (verb == "POST") {
        return nam->post(req, data);
    }
    return nam->sendCustomRequest(req, verb, data);
}

// ---- SSL ----

void Account::setSslConfiguration(const QSslConfiguration &config)
{
    // A null configuration counts as none in getOrCreateSslConfig(), which then starts from Qt's
    // default.
    _sslConfiguration = config;
}

// Builds a new configuration at each call and stores nothing, so a certificate approved in the
// meantime counts from the next request on.
QSslConfiguration Account::getOrCreateSslConfig() const
{
    QSslConfiguration sslConfig;
    if (_sslConfiguration && !_sslConfiguration->isNull()) {
        sslConfig = *_sslConfiguration;
    } else {
        sslConfig = QSslConfiguration::defaultConfiguration();
        // Turning the "disable" options off enables session tickets, sharing and persistence, so
        // that later connections can resume a TLS session instead of making a full handshake.
        sslConfig.setSslOption(QSsl::SslOptionDisableSessionTickets, false);
        sslConfig.setSslOption(QSsl::SslOptionDisableSessionSharing, false);
        sslConfig.setSslOption(QSsl::SslOptionDisableSessionPersistence, false);
        sslConfig.setOcspStaplingEnabled(Theme::instance()->enableStaplingOCSP());
    }
    // Certificates this account's user accepted are trusted for this
    // account's connections only, never for the whole process.
    if (!_approvedCerts.isEmpty()) {
        QList<QSslCertificate> cas = sslConfig.caCertificates();
        for (const auto &cert : _approvedCerts) {
            if (!cas.contains(cert)) {
                cas.append(cert);
            }
        }
        sslConfig.setCaCertificates(cas);
    }
    return sslConfig;
}

// Adds to the list and skips what is already there, while setApprovedCerts() replaces the list.
// Neither asks for a save; slotHandleSslErrors() does so itself after the user's answer.
void Account::addApprovedCerts(const QList<QSslCertificate> &certs)
{
    for (const auto &cert : withoutNullCertificates(certs)) {
        if (!_approvedCerts.contains(cert)) {
            _approvedCerts.append(cert);
        }
    }
}

void Account::setApprovedCerts(const QList<QSslCertificate> &certs)
{
    _approvedCerts = withoutNullCertificates(certs);
}

// Lets the user be asked again: while every certificate of a failure is in this list,
// slotHandleSslErrors() returns without calling the handler.
void Account::resetRejectedCertificates()
{
    _rejectedCertificates.clear();
}

// Takes ownership of the handler. The test for the same pointer keeps reset() from being given the
// object it already owns.
void Account::setSslErrorHandler(AbstractSslErrorHandler *handler)
{
    if (handler == _sslErrorHandler.get()) {
        return;
    }
    _sslErrorHandler.reset(handler);
}

// An approved peer certificate settles the matter first. Otherwise errors whose certificates were
// all rejected before let the reply fail, errors that were all approved are ignored, and any other
// mix goes to the handler. Returning without ignoreSslErrors() is what makes the connection fail.
void Account::slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors)
{
    const QString out = diagnosticText(reply, errors);
    qCInfo(lcAccount) << "ssl errors" << out;
    qCInfo(lcAccount) << reply->sslConfiguration().peerCertificateChain();

    // Both flags cover the whole set, so a single differing error clears them. With an empty list
    // allApproved starts as false and allPreviouslyRejected stays true, so the method returns
    // early unless the peer itself is approved.
    bool allPreviouslyRejected = true;
    bool allApproved = !errors.isEmpty();
    for (const auto &error : std::as_const(errors)) {
        if (!_rejectedCertificates.contains(error.certificate())) {
            allPreviouslyRejected = false;
        }
        // An error that carries no certificate cannot match an approval, so one such error keeps
        // the whole set from passing unless the peer certificate is approved.
        if (error.certificate().isNull() || !_approvedCerts.contains(error.certificate())) {
            allApproved = false;
        }
    }

    // A server certificate the user gave as it is (one issued by an authority
    // this machine does not know) is trusted as given, whatever its chain.
    const QSslCertificate peer = reply->sslConfiguration().peerCertificate();
    if (!peer.isNull() && _approvedCerts.contains(peer)) {
        allApproved = true;
        allPreviouslyRejected = false;
    }

    if (allPreviouslyRejected) {
        qCInfo(lcAccount) << out << "Certs not trusted by user decision, returning.";
        return;
    }

    // The user accepted these certificates for this account before.
    if (allApproved) {
        qCInfo(lcAccount) << out << "Certs are known and trusted! This is not an actual error.";
        // Only the listed errors are ignored; a different one that turns up later in the handshake
        // is still reported.
        reply->ignoreSslErrors(errors);
        return;
    }

    if (!_sslErrorHandler) {
        qCWarning(lcAccount) << out << "called without valid SSL error handler for account" << AccessManager::urlForLog(url());
        return;
    }

    // The handler may run a nested event loop: keep the manager, and notice
    // when the reply goes away meanwhile.
    QSharedPointer<QNetworkAccessManager> qnamLock = _networkAccessManager;
    QPointer<QNetworkReply> guard = reply;

    QList<QSslCertificate> approvedCerts;
    if (_sslErrorHandler->handleErrors(errors, reply->sslConfiguration(), &approvedCerts, sharedFromThis())) {
        if (!guard) {
            return;
        }
        approvedCerts = withoutNullCertificates(approvedCerts);
        // A yes without certificates lets this one reply go on and stores nothing, so the same
        // errors on a later connection lead to the handler again.
        if (!approvedCerts.isEmpty()) {
            addApprovedCerts(approvedCerts);
            emit wantsAccountSaved(sharedFromThis());
            qCInfo(lcAccount) << out << "Certs are known and trusted! This is not an actual error.";
        }
        guard->ignoreSslErrors(errors);
    } else {
        if (!guard) {
            return;
        }
        for (const auto &error : std::as_const(errors)) {
            // Rejections stay in memory until resetRejectedCertificates() and, unlike approvals,
            // do not ask for the account to be saved.
            if (!_rejectedCertificates.contains(error.certificate())) {
                _rejectedCertificates.append(error.certificate());
            }
        }
    }
}

// ---- proxy ----

namespace {
// Applies one change to the proxy of the access manager, when there is one.
template <typename Edit>
void editManagerProxy(const QSharedPointer<QNetworkAccessManager> &manager, Edit edit)
{
    if (!manager) {
        return;
    }
    // proxy() returns a copy, so the edited value has to be written back with setProxy().
    QNetworkProxy proxy = manager->proxy();
    edit(proxy);
    manager->setProxy(proxy);
}
}

// Hands the manager all stored fields and not just the type, so that a host, port or login set
// while there was no manager reaches it too.
void Account::setProxyType(QNetworkProxy::ProxyType proxyType)
{
    if (_proxyType == proxyType) {
        return;
    }
    _proxyType = proxyType;
    editManagerProxy(_networkAccessManager, [this](QNetworkProxy &proxy) {
        proxy.setType(_proxyType);
        proxy.setHostName(_proxyHostName);
        // Qt takes a 16-bit port, so the stored number must lie between 0 and 65535.
        proxy.setPort(quint16(_proxyPort));
        proxy.setUser(_proxyUser);
        proxy.setPassword(_proxyPassword);
    });
    emit proxyTypeChanged();
}

// An unchanged value neither touches the manager nor emits, here as in the other proxy setters.
void Account::setProxyHostName(const QString &host)
{
    if (_proxyHostName == host) {
        return;
    }
    _proxyHostName = host;
    editManagerProxy(_networkAccessManager, [&](QNetworkProxy &proxy) { proxy.setHostName(host); });
    emit proxyHostNameChanged();
}

void Account::setProxyPort(int port)
{
    if (_proxyPort == port) {
        return;
    }
    _proxyPort = port;
    editManagerProxy(_networkAccessManager, [&](QNetworkProxy &proxy) { proxy.setPort(quint16(port)); });
    emit proxyPortChanged();
}

// Only the flag is stored. The manager is not told, and the user name and password are passed to
// it whatever the flag says.
void Account::setProxyNeedsAuth(bool needsAuth)
{
    if (_proxyNeedsAuth == needsAuth) {
        return;
    }
    _proxyNeedsAuth = needsAuth;
    emit proxyNeedsAuthChanged();
}

void Account::setProxyUser(const QString &user)
{
    if (_proxyUser == user) {
        return;
    }
    _proxyUser = user;
    editManagerProxy(_networkAccessManager, [&](QNetworkProxy &proxy) { proxy.setUser(user); });
    emit proxyUserChanged();
}

void Account::setProxyPassword(const QString &password)
{
    if (_proxyPassword == password) {
        return;
    }
    _proxyPassword = password;
    editManagerProxy(_networkAccessManager, [&](QNetworkProxy &proxy) { proxy.setPassword(password); });
    emit proxyPasswordChanged();
}

// Goes through the single setters, so each value that really changed emits its own signal. A new
// type first pushes the earlier host, port and login to the manager, and the setters after it
// replace them one by one; slots run in between can see a mix of old and new.
void Account::setProxySettings(QNetworkProxy::ProxyType type, const QString &host, int port, bool needsAuth, const QString &user, const QString &password)
{
    setProxyType(type);
    setProxyHostName(host);
    setProxyPort(port);
    setProxyNeedsAuth(needsAuth);
    setProxyUser(user);
    setProxyPassword(password);
}

// ---- cookies ----

QString Account::cookieJarPath()
{
    // The id gives each account a cookie file of its own: "3" leads to "cookies3.db" in the
    // application's configuration directory.
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QLatin1String("/cookies") + id() + QLatin1String(".db");
}

void Account::lendCookieJarTo(QNetworkAccessManager *guiAccessManager)
{
    if (!_networkAccessManager || !guiAccessManager) {
        return;
    }
    QNetworkCookieJar *jar = _networkAccessManager->cookieJar();
    // setCookieJar() makes its manager the jar's parent. Without putting the old parent back,
    // deleting the borrowing manager would delete the jar that the account still uses. The
    // borrower in turn must not use the jar after its owner is gone.
    QObject *oldParent = jar->parent();
    guiAccessManager->setCookieJar(jar);
    jar->setParent(oldParent); // the account's manager keeps owning it
}

// Empties the jar and keeps the object, so a manager that borrowed it sees the cookies gone as
// well. With no manager, or a jar of another class, nothing is cleared.
void Account::clearCookieJar()
{
    CookieJar *jar = _networkAccessManager ? qobject_cast<CookieJar *>(_networkAccessManager->cookieJar()) : nullptr;
    SOFT_ASSERT(jar);
    if (jar) {
        jar->setAllCookies(QList<QNetworkCookie>());
    }
}

// ---- transfer limits and end-to-end accessors ----

void Account::setUploadLimitSetting(AccountNetworkTransferLimitSetting setting)
{
    if (setting == _uploadLimitSetting) {
        return;
    }
    // The legacy and the auto setting are not stored through this setter: both become NoLimit
    // before the member is written. The download setter maps them in the same way.
    if (setting == AccountNetworkTransferLimitSetting::LegacyGlobalLimit) {
        qCInfo(lcAccount) << "Upload limit setting was requested to be set to the legacy global limit, falling back to unlimited";
        setting = AccountNetworkTransferLimitSetting::NoLimit;
    } else if (setting == AccountNetworkTransferLimitSetting::AutoLimit) {
        qCInfo(lcAccount) << "Upload limit setting was requested to be set to the deprecated auto limit, falling back to unlimited";
        setting = AccountNetworkTransferLimitSetting::NoLimit;
    }
    _uploadLimitSetting = setting;
    emit uploadLimitSettingChanged();
}

void Account::setDownloadLimitSetting(AccountNetworkTransferLimitSetting setting)
{
    if (setting == _downloadLimitSetting) {
        return;
    }
    if (setting == AccountNetworkTransferLimitSetting::LegacyGlobalLimit) {
        qCInfo(lcAccount) << "Download limit setting was requested to be set to the legacy global limit, falling back to unlimited";
        setting = AccountNetworkTransferLimitSetting::NoLimit;
    } else if (setting == AccountNetworkTransferLimitSetting::AutoLimit) {
        qCInfo(lcAccount) << "Download limit setting was requested to be set to the deprecated auto limit, falling back to unlimited";
        setting = AccountNetworkTransferLimitSetting::NoLimit;
    }
    _downloadLimitSetting = setting;
    emit downloadLimitSettingChanged();
}

// The number is kept apart from the limit setting: changing one leaves the other as it is.
void Account::setUploadLimit(unsigned int limit)
{
    if (_uploadLimit == limit) {
        return;
    }
    _uploadLimit = limit;
    emit uploadLimitChanged();
}

void Account::setDownloadLimit(unsigned int limit)
{
    if (_downloadLimit == limit) {
        return;
    }
    _downloadLimit = limit;
    emit downloadLimitChanged();
}

// Emits on each call, even for the same value, unlike the limit setters above.
void Account::setAskUserForMnemonic(bool ask)
{
    _e2eAskUserForMnemonic = ask;
    emit askUserForMnemonicChanged();
}

// The USB token data gets the fingerprint before the signals go out, so that slots find both
// places in agreement. The account is then saved, as the value is to outlast the run.
void Account::setEncryptionCertificateFingerprint(const QByteArray &fingerprint)
{
    if (_encryptionCertificateFingerprint == fingerprint) {
        return;
    }
    _encryptionCertificateFingerprint = fingerprint;
    _e2e->usbTokenInformation()->setSha256Fingerprint(fingerprint);
    emit encryptionCertificateFingerprintChanged();
    emit wantsAccountSaved(sharedFromThis());
}

// ---- app password and credentials loading ----

QString Account::appPasswordKeychainKey() const
{
    // One user name for writing, reading and deleting: the login name of the
    // credentials, or the server user id while there are no credentials.
    QString user = _credentials ? _credentials->user() : QString();
    if (user.isEmpty()) {
        user = davUser();
    }
    // The suffix keeps this entry apart from one stored under the bare user name: "user1" is
    // looked up as "user1_app-password", together with the URL and the account id.
    return AbstractCredentials::keychainKey(_url.toString(), user + QLatin1String("_app-password"), id());
}

// Writes once until deleteAppPassword() has finished and cleared the flag. A missing id or
// password returns before the flag is set, so a later call that has both can still write.
void Account::writeAppPasswordOnce(const QString &appPassword)
{
    if (_wroteAppPassword) {
        return;
    }
    if (id().isEmpty() || appPassword.isEmpty()) {
        return;
    }
    // Every reply that comes before the keychain has answered calls again:
    // one write is under way already, the others would only queue up behind
    // it in the keychain.
    _wroteAppPassword = true;

    auto *job = new KeychainAccess::WritePasswordJob(Theme::instance()->appName());
    // With the insecure fallback off, the password is not to be kept in plain storage where no
    // keychain is available; the job reports an error instead.
    job->setInsecureFallback(false);
    job->setKey(appPasswordKeychainKey());
    job->setBinaryData(appPassword.toUtf8());
    connect(job, &KeychainAccess::Job::finished, this, [this](KeychainAccess::Job *incoming) {
        if (incoming->error() != QKeychain::NoError) {
            qCWarning(lcAccount) << "Unable to store appPassword in keychain" << incoming->errorString();
        } else {
            qCInfo(lcAccount) << "appPassword stored in keychain";
        }
    });
    job->start();
}

void Account::retrieveAppPassword()
{
    auto *job = new KeychainAccess::ReadPasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(appPasswordKeychainKey());
    connect(job, &KeychainAccess::Job::finished, this, [this](KeychainAccess::Job *incoming) {
        auto *readJob = qobject_cast<KeychainAccess::ReadPasswordJob *>(incoming);
        const QByteArray data = readJob ? readJob->binaryData() : QByteArray();
        if (incoming->error() == QKeychain::NoError && !data.isEmpty()) {
            qCDebug(lcAccount) << "Found appPassword";
        }
        // Emitted on failure as well, so that the receiver gets an answer in either case; it has
        // to test for an empty string.
        emit appPasswordRetrieved(QString::fromUtf8(data));
    });
    job->start();
}

// Has to run while the account still has the URL, user and id that the password was written under,
// since the key is built from them.
void Account::deleteAppPassword()
{
    const QString key = appPasswordKeychainKey();
    if (key.isEmpty()) {
        qCDebug(lcAccount) << "appPassword is empty";
        return;
    }

    auto *job = new KeychainAccess::DeletePasswordJob(Theme::instance()->appName());
    job->setInsecureFallback(false);
    job->setKey(key);
    connect(job, &KeychainAccess::Job::finished, this, [this](KeychainAccess::Job *incoming) {
        if (incoming->error() == QKeychain::NoError) {
            qCInfo(lcAccount) << "appPassword deleted from keychain";
        } else if (incoming->error() == QKeychain::EntryNotFound) {
            qCInfo(lcAccount) << "no appPassword entry found";
        } else {
            qCWarning(lcAccount) << "Unable to delete appPassword from keychain" << incoming->errorString();
        }
        // Cleared on each outcome, also when no entry was found, so that writeAppPasswordOnce()
        // can store the next password.
        _wroteAppPassword = false;
    });
    job->start();
}

// Withdraws the token on the server, while deleteAppPassword() removes the local copy. The request
// goes out as this account, so it must be sent while the credentials still work. The result is
// only logged.
void Account::deleteAppToken()
{
    auto *job = new SimpleApiJob(sharedFromThis(), QStringLiteral("/ocs/v2.php/core/apppassword"));
    job->setVerb(SimpleApiJob::Verb::Delete);
    connect(job, &SimpleApiJob::resultReceived, this, [this](int statusCode) {
        if (statusCode == 200) {
            qCInfo(lcAccount) << "AppToken for user: " << displayName() << " has been removed.";
        } else {
            qCWarning(lcAccount) << "AppToken remove failed for user: " << displayName() << " with code: " << statusCode;
        }
    });
    job->start();
}

// The keychain answers later, through appPasswordRetrieved(), so slots of invalidCredentials()
// cannot count on having the password yet.
void Account::handleInvalidCredentials()
{
    retrieveAppPassword();
    emit invalidCredentials();
}

void Account::slotCredentialsFetched()
{
    // A known user id saves the request. Both paths end in the same signal, so those waiting need
    // not know which one was taken.
    if (!_davUser.isEmpty()) {
        qCDebug(lcAccount) << "User id already fetched.";
        emit credentialsFetched(_credentials);
        return;
    }

    qCDebug(lcAccount) << "User id not set. Fetch it.";
    auto *job = new JsonApiJob(sharedFromThis(), QStringLiteral("/ocs/v1.php/cloud/user"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, job](const QJsonDocument &json, int statusCode) {
        job->deleteLater();
        // The OCS v1 API reports success as 100 in the body of the reply, while the v2 address
        // used in deleteAppToken() reports 200.
        if (statusCode == 100) {
            const QString uid = json.object().value(QLatin1String("ocs")).toObject().value(QLatin1String("data")).toObject().value(QLatin1String("id")).toString();
            setDavUser(uid);
        } else {
            qCWarning(lcAccount) << "Could not fetch user id. Login will probably not work.";
        }
        // Goes out whatever the status code was, so that those waiting for the credentials go on
        // even without a user id.
        emit credentialsFetched(_credentials);
    });
    job->start();
}


// ---- remote folder listing for placeholders ----

namespace {
    // A name the server lists must be exactly one path segment before it may
    // become part of a local path.
    bool isSinglePathSegment(const QString &name)
    {
        // The backslash is refused along with the slash because Windows takes it as a separator,
        // and ".." because it would lead out of the folder. A null character would end the path
        // early in C interfaces.
        return !name.isEmpty() && name != QLatin1String(".") && name != QLatin1String("..") && !name.contains(QLatin1Char('/'))
            && !name.contains(QLatin1Char('\\')) && !name.contains(QChar(0));
    }
}

// Starts the listing and returns; the new entries reach the promise as they come in. The caller
// keeps the promise alive until it is finished, and the journal for as long as entries arrive. The
// journal may be null, and then no entry counts as existing.
void Account::listRemoteFolder(QPromise<PlaceholderCreateInfo> *promise, const QString &remoteSyncRootPath, const QString &subPath,
    SyncJournalDb *journalForFolder)
{
    qCInfo(lcAccount) << "ls col job requested for" << subPath;

    // A listing that cannot be made or fails says so, so that no one takes
    // it for a folder without new entries; what it delivered stays.
    const auto fail = [promise] {
        // The failure text has to be set before finish(), since a finished future takes no more
        // progress. The range comes first so that the value 1 lies within it.
        if (!promise->future().isFinished()) {
            promise->setProgressRange(0, 1);
            promise->setProgressValueAndText(1, PlaceholderCreateInfo::listingFailedText());
        }
        promise->finish();
    };
    if (!credentials() || !credentials()->ready()) {
        qCWarning(lcAccount) << "credentials are not ready" << subPath;
        fail();
        return;
    }

    auto *listFolderJob = new LsColJob(sharedFromThis(), subPath);
    listFolderJob->setProperties(LsColJob::defaultProperties(LsColJob::FolderType::ChildFolder, sharedFromThis()));

    // The promise belongs to the caller, who may let it go once it is
    // finished: the job's later signals (both error signals come for one
    // failure) must not reach it.
    const auto stopListening = [this, listFolderJob] { disconnect(listFolderJob, nullptr, this, nullptr); };
    const auto errorStep = [fail, subPath, stopListening](QNetworkReply *reply) {
        if (reply) {
            qCWarning(lcAccount) << "ls col job" << subPath << "error" << reply->errorString();
        } else {
            qCWarning(lcAccount) << "ls col job" << subPath << "error without a reply";
        }
        // Qt keeps the function object of a running slot alive through the disconnect, so the
        // captured fail() can still be called afterwards.
        stopListening();
        fail();
    };
    connect(listFolderJob, &LsColJob::networkError, this, errorStep);
    connect(listFolderJob, &LsColJob::finishedWithError, this, errorStep);
    connect(listFolderJob, &LsColJob::finishedWithoutError, this, [promise, subPath, stopListening] {
        qCInfo(lcAccount) << "ls col job" << subPath << "finished";
        stopListening();
        promise->finish();
    });

    // Kept on the job because the slot below runs once for each item and has to remember between
    // calls whether the first one has gone by.
    listFolderJob->setProperty("ignoredFirst", false);

    auto rootPath = Utility::trailingSlashPath(Utility::noLeadingSlashPath(remoteSyncRootPath));
    auto relativePath = subPath;
    // Makes the path relative to the sync root: with a rootPath of "Docs/", "Docs/Work" becomes
    // "Work" and "Docs" becomes empty. A path outside the root is left as it is.
    if (relativePath.startsWith(rootPath)) {
        relativePath = relativePath.mid(rootPath.size());
    } else if (relativePath + QLatin1Char('/') == rootPath) {
        // The sync root itself: its entries lie at the top of the folder.
        relativePath.clear();
    }

    connect(listFolderJob, &LsColJob::directoryListingIterated, this,
        [listFolderJob, promise, relativePath, journalForFolder, this](const QString &name, const QMap<QString, QString> &properties) {
            // A WebDAV listing starts with the folder itself. That entry yields no placeholder,
            // but its path is kept for the parent test on the later ones.
            if (!listFolderJob->property("ignoredFirst").toBool()) {
                qCDebug(lcAccount) << "skip first item";
                listFolderJob->setProperty("ignoredFirst", true);
                listFolderJob->setProperty("listedPath", name);
                return;
            }

            qCInfo(lcAccount) << "ls col job" << relativePath << "new file" << name << properties.count();

            // The entry must lie directly in the listed folder, and its name
            // must be one segment: the caller joins it into local paths.
            const auto listedPath = listFolderJob->property("listedPath").toString();
            // "/a/b/c.txt" splits into the name "c.txt" and the parent "/a/b", which must equal
            // the first entry's path exactly. A path ending in a slash gives an empty name and is
            // skipped.
            const auto slashPosition = name.lastIndexOf(QLatin1Char('/'));
            const auto entryName = name.mid(slashPosition + 1);
            const auto parentPath = slashPosition < 0 ? QString() : name.left(slashPosition);
            if (!isSinglePathSegment(entryName) || parentPath != listedPath) {
                qCWarning(lcAccount) << "skip item whose name is not a single path segment" << name;
                return;
            }

            // The path as the journal knows it, relative to the sync root: "Work" and "a.txt" give
            // "Work/a.txt", while at the root the name stands alone.
            const auto entryRelativePath = relativePath.isEmpty() ? entryName : Utility::noTrailingSlashPath(relativePath) + QLatin1Char('/') + entryName;

            SyncJournalFileRecord record;
            if (journalForFolder && journalForFolder->getFileRecord(entryRelativePath, &record) && record.isValid()) {
                qCWarning(lcAccount) << "skip existing item" << entryRelativePath;
                return;
            }

            RemoteInfo remoteInfo;
            remoteInfo.name = entryName;
            // Starts at -1 so that a size the reply leaves out is not taken for an empty file.
            // Directories are set to 0 after the properties have been read.
            remoteInfo.size = -1;
            LsColJob::propertyMapToRemoteInfo(properties,
                serverHasMountRootProperty() ? RemotePermissions::MountedPermissionAlgorithm::ByMountRootProperty
                                             : RemotePermissions::MountedPermissionAlgorithm::KeepAsSent,
                remoteInfo);
            if (remoteInfo.isDirectory) {
                remoteInfo.size = 0;
            }

            // A null permission set means that none is known, and such an entry is kept. It is
            // left out only when permissions are present and lack Read.
            if (!remoteInfo.remotePerm.isNull() && !remoteInfo.remotePerm.hasPermission(RemotePermissions::Read)) {
                qCWarning(lcAccount) << "skip non-readable item" << entryRelativePath;
                return;
            }

            // Nothing is added to a cancelled or finished promise.
            promise->addResult(PlaceholderCreateInfo(entryName, entryName.toStdWString(), entryRelativePath, remoteInfo));
        });

    // Comes before the job's start, so that no result can reach a promise that is not running yet.
    promise->start();
    listFolderJob->start();
    qCInfo(lcAccount) << "ls col job started";
}

// ---- file locks ----

void Account::setLockFileState(const QString &serverRelativePath, const QString &remoteSyncPathWithTrailingSlash, const QString &localSyncPath,
    const QString &etag, SyncJournalDb *const journal, const SyncFileItemEnums::LockStatus lockStatus,
    const SyncFileItemEnums::LockOwnerType lockOwnerType)
{
    // The index operator makes an empty list for a path not seen before. A second request for the
    // same state is dropped without a signal, while a lock and an unlock of one path may be under
    // way together.
    auto &lockStatusJobInProgress = _lockStatusChangeInprogress[serverRelativePath];
    if (lockStatusJobInProgress.contains(static_cast<int>(lockStatus))) {
        qCWarning(lcAccount) << "Already running a job with lockStatus:" << lockStatus << " for: " << serverRelativePath;
        return;
    }
    // Recorded before the job starts. The reference is not used after this, because the slots
    // below may erase the map entry it points into.
    lockStatusJobInProgress.push_back(static_cast<int>(lockStatus));

    auto *job = new LockFileJob(sharedFromThis(), journal, serverRelativePath, remoteSyncPathWithTrailingSlash, localSyncPath, etag, lockStatus,
        lockOwnerType);
    connect(job, &LockFileJob::finishedWithoutError, this, [this, serverRelativePath, lockStatus]() {
        // The state is removed before the signal, so that a slot can ask for the same state again
        // at once.
        removeLockStatusChangeInprogress(serverRelativePath, lockStatus);
        emit lockFileSuccess();
    });
    connect(job, &LockFileJob::finishedWithError, this,
        [lockStatus, serverRelativePath, this](const int httpErrorCode, const QString &errorString, const QString &lockOwnerName) {
            removeLockStatusChangeInprogress(serverRelativePath, lockStatus);
            // Drops the leading slash for display: "/Docs/a.txt" is shown as "Docs/a.txt".
            const auto shownPath = serverRelativePath.mid(1);
            QString errorMessage;
            // Tested first, whichever operation was asked for, since this message can name the
            // owner of the lock.
            if (httpErrorCode == LockFileJob::LOCKED_HTTP_ERROR_CODE) {
                errorMessage = tr("File %1 is already locked by %2.").arg(shownPath, lockOwnerName);
            } else if (lockStatus == SyncFileItemEnums::LockStatus::LockedItem) {
                errorMessage = tr("Lock operation on %1 failed with error %2").arg(shownPath, errorString);
            } else if (lockStatus == SyncFileItemEnums::LockStatus::UnlockedItem) {
                errorMessage = tr("Unlock operation on %1 failed with error %2").arg(shownPath, errorString);
            }
            emit lockFileError(errorMessage);
        });
    job->start();
}

// Looks the path up with find(), which adds no entry for an unknown one, and erases the entry with
// its last state, so that the map does not grow with every file ever locked.
void Account::removeLockStatusChangeInprogress(const QString &serverRelativePath, const SyncFileItemEnums::LockStatus lockStatus)
{
    const auto foundLockStatusJobInProgress = _lockStatusChangeInprogress.find(serverRelativePath);
    if (foundLockStatusJobInProgress == _lockStatusChangeInprogress.end()) {
        return;
    }
    foundLockStatusJobInProgress.value().removeAll(static_cast<int>(lockStatus));
    if (foundLockStatusJobInProgress.value().isEmpty()) {
        _lockStatusChangeInprogress.erase(foundLockStatusJobInProgress);
    }
}

// Answers from the journal alone, without asking the server. A failed lookup counts as unlocked,
// and the journal must not be null.
SyncFileItemEnums::LockStatus Account::fileLockStatus(SyncJournalDb *const journal, const QString &folderRelativePath) const
{
    SyncJournalFileRecord record;
    if (journal->getFileRecord(folderRelativePath, &record) && record._lockstate._locked) {
        return SyncFileItemEnums::LockStatus::LockedItem;
    }
    return SyncFileItemEnums::LockStatus::UnlockedItem;
}

// Judges by the lock owner stored in the journal and does not test whether the lock is still held.
// Whatever none of the checks refuses may be unlocked; a failed lookup is refused. The journal
// must not be null.
bool Account::fileCanBeUnlocked(SyncJournalDb *const journal, const QString &folderRelativePath) const
{
    SyncJournalFileRecord record;
    if (!journal->getFileRecord(folderRelativePath, &record)) {
        return false;
    }
    const auto &lock = record._lockstate;
    if (lock._lockOwnerType == static_cast<qint64>(SyncFileItemEnums::LockOwnerType::AppLock)) {
        qCWarning(lcAccount) << folderRelativePath << "cannot be unlocked: app lock";
        return false;
    }
    // davUser() gives the login name until the server's user id is known, so the comparison is
    // exact only after the id has been fetched.
    if (lock._lockOwnerType == static_cast<qint64>(SyncFileItemEnums::LockOwnerType::UserLock) && lock._lockOwnerId != davUser()) {
        qCWarning(lcAccount) << folderRelativePath << "cannot be unlocked: user lock from" << lock._lockOwnerId;
        return false;
    }
    // A WebDAV lock is released by presenting its token, so an unlock request without the token
    // could not succeed.
    if (lock._lockOwnerType == static_cast<qint64>(SyncFileItemEnums::LockOwnerType::TokenLock) && lock._lockToken.isEmpty()) {
        qCWarning(lcAccount) << folderRelativePath << "cannot be unlocked: token lock without known token";
        return false;
    }
    return true;
}

}
