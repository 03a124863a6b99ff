#pragma once
// One user's account on one server: identity, URLs, server version gates, the
// credentials, the shared access manager every request goes through, the SSL
// configuration and error policy, proxy settings and the cookie jar.

#include "libsync/reziviorlib.h"
#include "common/syncitemenums.h"
#include "libsync/account/clientstatusreportingcommon.h"
#include "common/vfs.h"
#include "libsync/account/capabilities.h"
#include "libsync/config/rgbcolor.h"
#include "libsync/config/updatechannel.h"

#include <QtCore/QByteArray>
#include <QtCore/QHash>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QPromise>
#include <QtCore/QSharedPointer>
#include <QtCore/QString>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtCore/QVariantMap>
#include <QtCore/QWeakPointer>
#include <QtNetwork/QAuthenticator>
#include <QtNetwork/QNetworkAccessManager>
#include <QtNetwork/QNetworkProxy>
#include <QtNetwork/QNetworkRequest>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslCipher>
#include <QtNetwork/QSslConfiguration>
#include <QtNetwork/QSslError>

#include <memory>
#include <optional>

class QHttpMultiPart;
class QIODevice;
class QNetworkReply;

namespace FRW {

class Account;
class AbstractCredentials;
class TransferLanes;
class ClientSideEncryption;
class ClientStatusReporting;
class SyncJournalDb;
class ManagedClientAgent;
class SimpleNetworkJob;
class PushNotifications;
class UserStatusConnector;

using AccountPtr = QSharedPointer<Account>;

// Per-account transfer limit mode; the global "BWLimit" settings hold the same values.
enum class AccountNetworkTransferLimitSetting {
    LegacyGlobalLimit = -2,
    AutoLimit = -1,
    NoLimit = 0,
    ManualLimit = 1,
};

// Decides about the SSL errors of one reply; the GUI program implements it
// (it may ask the user). True means the errors are to be ignored; approved
// certificates may be appended to *certs.
class REZIVIROR_EXPORT AbstractSslErrorHandler
{
public:
    virtual ~AbstractSslErrorHandler();
    virtual bool handleErrors(QList<QSslError> errors, const QSslConfiguration &conf, QList<QSslCertificate> *certs, AccountPtr account) = 0;
};

class REZIVIROR_EXPORT Account : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString id MEMBER _id)
    Q_PROPERTY(QString davUser MEMBER _davUser)
    Q_PROPERTY(QString davDisplayName MEMBER _displayName)
    Q_PROPERTY(QString prettyName READ prettyName NOTIFY prettyNameChanged)
    Q_PROPERTY(QUrl url MEMBER _url)
    Q_PROPERTY(bool e2eEncryptionKeysGenerationAllowed MEMBER _e2eEncryptionKeysGenerationAllowed)
    Q_PROPERTY(bool askUserForMnemonic READ askUserForMnemonic WRITE setAskUserForMnemonic NOTIFY askUserForMnemonicChanged)
    Q_PROPERTY(QNetworkProxy::ProxyType proxyType READ proxyType WRITE setProxyType NOTIFY proxyTypeChanged)
    Q_PROPERTY(QString proxyHostName READ proxyHostName WRITE setProxyHostName NOTIFY proxyHostNameChanged)
    Q_PROPERTY(int proxyPort READ proxyPort WRITE setProxyPort NOTIFY proxyPortChanged)
    Q_PROPERTY(bool proxyNeedsAuth READ proxyNeedsAuth WRITE setProxyNeedsAuth NOTIFY proxyNeedsAuthChanged)
    Q_PROPERTY(QString proxyUser READ proxyUser WRITE setProxyUser NOTIFY proxyUserChanged)
    Q_PROPERTY(QString proxyPassword READ proxyPassword WRITE setProxyPassword NOTIFY proxyPasswordChanged)
    Q_PROPERTY(FRW::AccountNetworkTransferLimitSetting uploadLimitSetting READ uploadLimitSetting WRITE setUploadLimitSetting NOTIFY uploadLimitSettingChanged)
    Q_PROPERTY(FRW::AccountNetworkTransferLimitSetting downloadLimitSetting READ downloadLimitSetting WRITE setDownloadLimitSetting NOTIFY downloadLimitSettingChanged)
    Q_PROPERTY(unsigned int uploadLimit READ uploadLimit WRITE setUploadLimit NOTIFY uploadLimitChanged)
    Q_PROPERTY(unsigned int downloadLimit READ downloadLimit WRITE setDownloadLimit NOTIFY downloadLimitChanged)
    Q_PROPERTY(bool enforceUseHardwareTokenEncryption READ enforceUseHardwareTokenEncryption NOTIFY enforceUseHardwareTokenEncryptionChanged)
    Q_PROPERTY(QString encryptionHardwareTokenDriverPath READ encryptionHardwareTokenDriverPath NOTIFY encryptionHardwareTokenDriverPathChanged)
    Q_PROPERTY(QByteArray encryptionCertificateFingerprint READ encryptionCertificateFingerprint WRITE setEncryptionCertificateFingerprint NOTIFY encryptionCertificateFingerprintChanged)

public:
    static AccountPtr create();
    ~Account() override;

    AccountPtr sharedFromThis();
    AccountPtr sharedFromThis() const;

    // ---- identity and names ----
    QString id() const { return _id; }
    void setId(const QString &id) { _id = id; }
    // The server user id; while unknown, the credentials' user.
    QString davUser() const;
    void setDavUser(const QString &newDavUser);
    QString davDisplayName() const { return _displayName; }
    void setDavDisplayName(const QString &newDisplayName);
    QString prettyName() const;
    QString displayName() const;
    QString userIdAtHostWithPort() const;
    QString shortcutName() const;
    QString userFromCredentials() const;

    // ---- URLs ----
    QUrl url() const { return _url; }
    void setUrl(const QUrl &url);
    bool isPublicShareLink() const { return _isPublicLink; }
    QUrl publicShareLinkUrl() const { return _publicShareLinkUrl; }
    void setUserVisibleHost(const QString &host);
    QString davPathRoot() const;
    QString davPath() const;
    QUrl davUrl() const;
    QUrl deprecatedPrivateLinkUrl(const QByteArray &numericFileId) const;

    // ---- server version ----
    QString serverVersion() const { return _serverVersion; }
    void setServerVersion(const QString &version);
    static int makeServerVersion(int majorVersion, int minorVersion, int patchVersion);
    int serverVersionInt() const;
    bool serverVersionUnsupported() const;
    bool isUsernamePrefillSupported() const;
    bool isChecksumRecalculateRequestSupported() const;
    int checksumRecalculateServerVersionMinSupportedMajor() const;
    bool secureFileDropSupported() const;
    bool serverHasMountRootProperty() const;
    bool bulkUploadNeedsLegacyChecksumHeader() const;
    // A server before 8.1 names no forbidden characters: the client holds it to Windows' set.
    bool serverPredatesInvalidFilenamePattern() const;
    // Since 10.0 a listing can give a file's share types.
    bool serverListsShareTypes() const;
    // Since 16.0 the server logs a user in through login flow v2.
    bool serverOffersLoginFlowV2() const;
    // Since 8.2 a file can be shared with users and groups.
    bool serverSharesWithUsersAndGroups() const;

    // ---- credential settings ----
    QVariant credentialSetting(const QString &key) const;
    void setCredentialSetting(const QString &key, const QVariant &value);
    QVariantMap settingsMap() const { return _settingsMap; }
    void setSettingsMap(const QVariantMap &map) { _settingsMap = map; }

    // ---- small accessors ----
    // The avatar picture as the server sent it (PNG, JPEG...); empty when there
    // is none. The program decodes it: the library does not draw.
    QByteArray avatarData() const { return _avatarData; }
    void setAvatarData(const QByteArray &data);
    bool trustCertificates() const { return _trustCertificates; }
    void setTrustCertificates(bool trust) { _trustCertificates = trust; }
    bool isHttp2Supported() const { return _http2Supported; }
    void setHttp2Supported(bool value) { _http2Supported = value; }
    bool isRemoteWipeRequested_HACK() const { return _isRemoteWipeRequested_HACK; }
    void setRemoteWipeRequested_HACK() { _isRemoteWipeRequested_HACK = true; }
    PushNotifications *pushNotifications() const { return _pushNotifications; }
    ClientSideEncryption *e2e() { return _e2e.get(); }
    const Capabilities &capabilities() const { return _capabilities; }
    // Stores the server's capabilities and announces them.
    void setCapabilities(const QVariantMap &caps);
    void setPushNotificationsReconnectInterval(int interval) { _pushNotificationsReconnectTimer.setInterval(interval); }
    bool isPushNotificationsRetryTimerActive() const { return _pushNotificationsReconnectTimer.isActive(); }

    // ---- server features derived from the capabilities ----
    RgbColor headerColor() const { return _serverColor; }
    RgbColor headerTextColor() const { return _serverTextColor; }
    // The colours as stored with the account, until the capabilities bring new
    // ones; an invalid one leaves the colour as it is.
    void setServerColors(const RgbColor &color, const RgbColor &textColor);
    bool serverHasValidSubscription() const { return _serverHasValidSubscription; }
    void setServerHasValidSubscription(bool valid) { _serverHasValidSubscription = valid; }
    UpdateChannel enterpriseUpdateChannel() const { return _enterpriseUpdateChannel; }
    void setEnterpriseUpdateChannel(const UpdateChannel &channel) { _enterpriseUpdateChannel = channel; }
    void updateDesktopEnterpriseChannel();
    bool serverHasIntegration() const { return _serverHasIntegration; }

    // ---- user status ----
    // A new connector on every call (the old one lives on while others hold it).
    void setupUserStatusConnector();
    std::shared_ptr<UserStatusConnector> userStatusConnector() const { return _userStatusConnector; }

    // ---- client status reporting ----
    // Kept while the server announces its diagnostics capability.
    void trySetupClientStatusReporting();
    // Counts one occurrence of a client-side problem; nothing without reporting.
    void reportClientStatus(ClientStatusReportingStatus status) const;

    // ---- managed client (only on the built-in server) ----
    // Each of these is neutral while the account has no agent.
    QString managedClientDeviceId() const;
    QJsonObject managedClientNetworkQuality() const;
    bool managedClientPermitsBackgroundUpload(qint64 bytes) const;
    void managedClientTemporarilyPermitBackgroundUploads(int seconds);
    void recordManagedClientEvent(const QString &name, const QJsonObject &payload);
    QByteArray managedClientPolicyPayload() const { return _managedClientPolicyPayload; }
    // Ends the agent (it records its stop and a clean shutdown); a later
    // setCapabilities may start a new one.
    void stopManagedClientAgent();

    // ---- direct editing ----
    // Asks the server for its direct-editing applications; they are added to
    // the current capabilities as they arrive. Needs both values to ask.
    void fetchDirectEditors(const QUrl &directEditingURL, const QString &directEditingETag);

    // ---- file locks ----
    // Locks or unlocks one file on the server; the outcome arrives as
    // lockFileSuccess() or lockFileError(). The same change of the same path
    // is never run twice at once.
    void setLockFileState(const QString &serverRelativePath, const QString &remoteSyncPathWithTrailingSlash, const QString &localSyncPath,
        const QString &etag, SyncJournalDb *const journal, const SyncFileItemEnums::LockStatus lockStatus,
        const SyncFileItemEnums::LockOwnerType lockOwnerType);
    SyncFileItemEnums::LockStatus fileLockStatus(SyncJournalDb *const journal, const QString &folderRelativePath) const;
    bool fileCanBeUnlocked(SyncJournalDb *const journal, const QString &folderRelativePath) const;

    // ---- credentials and access manager ----
    AbstractCredentials *credentials() const { return _credentials; }
    // Takes ownership; builds a new access manager from the credentials.
    void setCredentials(AbstractCredentials *cred);
    QNetworkAccessManager *networkAccessManager() const { return _networkAccessManager.data(); }
    QSharedPointer<QNetworkAccessManager> sharedNetworkAccessManager() const { return _networkAccessManager; }
    void resetNetworkAccessManager();

    // ---- raw requests (the caller owns the reply) ----
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(), QIODevice *data = nullptr);
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, const QByteArray &data);
    QNetworkReply *sendRawRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QHttpMultiPart *data);
    SimpleNetworkJob *sendRequest(const QByteArray &verb, const QUrl &url, QNetworkRequest req = QNetworkRequest(), QIODevice *data = nullptr);
    // Sends the request on one of the account's transfer lanes (access
    // managers on threads of their own, made on first use and dropped, their
    // requests ended, whenever the account's manager is rebuilt); null when a
    // lane would not behave as the account's manager (https, a proxy, a
    // bandwidth limit, another kind of manager...): then use sendRawRequest.
    QNetworkReply *sendOnTransferLane(const QByteArray &verb, const QUrl &url, QNetworkRequest req, QIODevice *data);
    TransferLanes *transferLanes() const { return _transferLanes.get(); }

    // True when the URL has the account's scheme, host and port: only such
    // requests get the account's credentials, cookies and client certificate.
    bool isOwnOrigin(const QUrl &url) const;

    // ---- SSL ----
    // Null until one is set. A plain http account never sets one: the TLS
    // back end (and the system's certificate settings) is loaded only where a
    // configuration is really built.
    QSslConfiguration sslConfiguration() const { return _sslConfiguration ? *_sslConfiguration : QSslConfiguration(); }
    void setSslConfiguration(const QSslConfiguration &config);
    // The stored configuration or a fresh default one; in both cases with the
    // certificates this account's user approved as extra authorities.
    QSslConfiguration getOrCreateSslConfig() const;
    QList<QSslCertificate> approvedCerts() const { return _approvedCerts; }
    void addApprovedCerts(const QList<QSslCertificate> &certs);
    void setApprovedCerts(const QList<QSslCertificate> &certs);
    QList<QSslCertificate> rejectedCerts() const { return _rejectedCertificates; }
    void resetRejectedCertificates();
    void setSslErrorHandler(AbstractSslErrorHandler *handler);

    // TLS session of the last connection, filled by the server probe, shown in the connection details.
    QList<QSslCertificate> _peerCertificateChain;
    QSslCipher _sessionCipher;
    QByteArray _sessionTicket;

    // ---- proxy ----
    QNetworkProxy::ProxyType proxyType() const { return _proxyType; }
    QString proxyHostName() const { return _proxyHostName; }
    int proxyPort() const { return _proxyPort; }
    bool proxyNeedsAuth() const { return _proxyNeedsAuth; }
    QString proxyUser() const { return _proxyUser; }
    QString proxyPassword() const { return _proxyPassword; }
    void setProxyType(QNetworkProxy::ProxyType proxyType);
    void setProxyHostName(const QString &host);
    void setProxyPort(int port);
    void setProxyNeedsAuth(bool needsAuth);
    void setProxyUser(const QString &user);
    void setProxyPassword(const QString &password);
    void setProxySettings(QNetworkProxy::ProxyType type, const QString &host, int port, bool needsAuth, const QString &user, const QString &password);

    // ---- cookies ----
    QString cookieJarPath();
    void lendCookieJarTo(QNetworkAccessManager *guiAccessManager);
    void clearCookieJar();

    // ---- app password and credentials loading ----
    void writeAppPasswordOnce(const QString &appPassword);
    void retrieveAppPassword();
    void deleteAppPassword();
    void deleteAppToken();
    void handleInvalidCredentials();

    // ---- transfer limits and end-to-end accessors ----
    AccountNetworkTransferLimitSetting uploadLimitSetting() const { return _uploadLimitSetting; }
    AccountNetworkTransferLimitSetting downloadLimitSetting() const { return _downloadLimitSetting; }
    unsigned int uploadLimit() const { return _uploadLimit; }
    unsigned int downloadLimit() const { return _downloadLimit; }
    void setUploadLimitSetting(AccountNetworkTransferLimitSetting setting);
    void setDownloadLimitSetting(AccountNetworkTransferLimitSetting setting);
    void setUploadLimit(unsigned int limit);
    void setDownloadLimit(unsigned int limit);
    bool e2eEncryptionKeysGenerationAllowed() const { return _e2eEncryptionKeysGenerationAllowed; }
    void setE2eEncryptionKeysGenerationAllowed(bool allowed) { _e2eEncryptionKeysGenerationAllowed = allowed; }
    bool askUserForMnemonic() const { return _e2eAskUserForMnemonic; }
    bool enforceUseHardwareTokenEncryption() const { return false; }
    QString encryptionHardwareTokenDriverPath() const { return {}; }
    QByteArray encryptionCertificateFingerprint() const { return _encryptionCertificateFingerprint; }
    void setEncryptionCertificateFingerprint(const QByteArray &fingerprint);
    // Encrypted folder metadata of this account is used without its checksum check.
    bool skipE2eeMetadataChecksumValidation() const { return _skipE2eeMetadataChecksumValidation; }
    void setSkipE2eeMetadataChecksumValidation(bool skip) { _skipE2eeMetadataChecksumValidation = skip; }

signals:
    void propagatorNetworkActivity();
    void invalidCredentials();
    void credentialsFetched(FRW::AbstractCredentials *credentials);
    void credentialsAsked(FRW::AbstractCredentials *credentials);
    void proxyAuthenticationRequired(const QNetworkProxy &, QAuthenticator *);
    void wantsAccountSaved(const FRW::AccountPtr &acc);
    void wantsFoldersSynced();
    void serverVersionChanged(const FRW::AccountPtr &account, const QString &oldVersion, const QString &newVersion);
    void accountChangedAvatar();
    void accountChangedDisplayName();
    void prettyNameChanged();
    void askUserForMnemonicChanged();
    void enforceUseHardwareTokenEncryptionChanged();
    void encryptionHardwareTokenDriverPathChanged();
    void appPasswordRetrieved(QString);
    void pushNotificationsReady(const FRW::AccountPtr &account);
    void pushNotificationsDisabled(const FRW::AccountPtr &account);
    void userStatusChanged();
    void serverUserStatusChanged();
    void capabilitiesChanged();
    void managedClientPolicyChanged(const QByteArray &payload);
    void managedClientNetworkQualityChanged(const QJsonObject &quality);
    void managedClientBackgroundTransferPermissionChanged();
    void managedClientNotificationReceived(const QString &title, const QString &body, const QUrl &actionUrl, const QString &severity);
    void lockFileSuccess();
    void lockFileError(const QString &);
    void networkProxySettingChanged();
    void proxyTypeChanged();
    void proxyHostNameChanged();
    void proxyPortChanged();
    void proxyNeedsAuthChanged();
    void proxyUserChanged();
    void proxyPasswordChanged();
    void uploadLimitSettingChanged();
    void downloadLimitSettingChanged();
    void uploadLimitChanged();
    void downloadLimitChanged();
    void termsOfServiceNeedToBeChecked();
    void encryptionCertificateFingerprintChanged();
    void userCertificateNeedsMigrationChanged();
    void rootFolderQuotaChanged(const int64_t &usedBytes, const int64_t &availableBytes);

public slots:
    void clearQNAMCache();
    void slotHandleSslErrors(QNetworkReply *reply, QList<QSslError> errors);
    void setAskUserForMnemonic(bool ask);
    // Sets up the push-notification client once the capabilities announce one.
    void trySetupPushNotifications();
    // Lists a remote folder (relative to the WebDAV root) into placeholder
    // descriptions of the entries the journal does not know yet. Returns at
    // once; the promise gets the results and is finished when the listing ends.
    void listRemoteFolder(QPromise<FRW::PlaceholderCreateInfo> *promise, const QString &remoteSyncRootPath, const QString &subPath,
        FRW::SyncJournalDb *journalForFolder);

protected slots:
    void slotDirectEditingRecieved(const QJsonDocument &json);
    void slotCredentialsFetched();
    void slotCredentialsAsked();

private slots:
    void removeLockStatusChangeInprogress(const QString &serverRelativePath, const FRW::SyncFileItemEnums::LockStatus lockStatus);

private:
    explicit Account(QObject *parent = nullptr);
    void setSharedThis(AccountPtr sharedThis);
    static QString davPathBase();
    QString portSuffix() const;
    QString appPasswordKeychainKey() const;
    void connectAccessManager();
    void updateServerColors();
    void updateServerSubcription();
    void updateServerHasIntegration();
    void trySetupManagedClientAgent();
    // A push socket gets the user's password: only "wss" (or "ws" for an
    // "http" account) and only on the account's own host.
    bool isAcceptablePushUrl(const QUrl &webSocketUrl) const;

    bool _trustCertificates = false;
    bool _e2eEncryptionKeysGenerationAllowed = false;
    bool _e2eAskUserForMnemonic = false;
    QWeakPointer<Account> _sharedThis;
    QString _id;
    QString _davUser;
    QString _displayName;
    QTimer _pushNotificationsReconnectTimer;
    QByteArray _avatarData;
    QVariantMap _settingsMap;
    QUrl _url;
    QUrl _publicShareLinkUrl;
    bool _isPublicLink = false;
    QUrl _userVisibleUrl;
    QList<QSslCertificate> _approvedCerts;
    std::optional<QSslConfiguration> _sslConfiguration;
    Capabilities _capabilities;
    QString _serverVersion;
    RgbColor _serverColor;
    RgbColor _serverTextColor = RgbColor(255, 255, 255);
    std::unique_ptr<AbstractSslErrorHandler> _sslErrorHandler;
    QSharedPointer<QNetworkAccessManager> _networkAccessManager;
    std::unique_ptr<TransferLanes> _transferLanes;
    AbstractCredentials *_credentials = nullptr;
    bool _http2Supported = false;
    QList<QSslCertificate> _rejectedCertificates;
    // Behind a pointer, so that every user of accounts does not compile the encryption headers.
    std::unique_ptr<ClientSideEncryption> _e2e;
    bool _wroteAppPassword = false;
    PushNotifications *_pushNotifications = nullptr;
    QNetworkProxy::ProxyType _proxyType = QNetworkProxy::NoProxy;
    QString _proxyHostName;
    int _proxyPort = 0;
    bool _proxyNeedsAuth = false;
    QString _proxyUser;
    QString _proxyPassword;
    AccountNetworkTransferLimitSetting _uploadLimitSetting = AccountNetworkTransferLimitSetting::NoLimit;
    AccountNetworkTransferLimitSetting _downloadLimitSetting = AccountNetworkTransferLimitSetting::NoLimit;
    unsigned int _uploadLimit = 0;
    unsigned int _downloadLimit = 0;
    bool _serverHasValidSubscription = false;
    UpdateChannel _enterpriseUpdateChannel = UpdateChannel::Invalid;
    QByteArray _encryptionCertificateFingerprint;
    bool _serverHasIntegration = false;
    bool _isRemoteWipeRequested_HACK = false;
    bool _skipE2eeMetadataChecksumValidation = false;
    std::shared_ptr<UserStatusConnector> _userStatusConnector;
    std::unique_ptr<ClientStatusReporting> _clientStatusReporting;
    // A child of the account.
    QPointer<ManagedClientAgent> _managedClientAgent;
    QByteArray _managedClientPolicyPayload;
    // Lock changes in flight per server-relative path; an entry exists only while its list is not empty.
    QHash<QString, QList<int>> _lockStatusChangeInprogress;
};

}

Q_DECLARE_METATYPE(FRW::AccountPtr)
Q_DECLARE_METATYPE(FRW::Account *)
Q_DECLARE_METATYPE(FRW::AccountNetworkTransferLimitSetting)
