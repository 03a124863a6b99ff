#pragma once
// HTTP Basic authentication with user name and password, optionally with a
// TLS client certificate and key. The user name and the certificate bundle
// live in the account's settings, the secrets in the system keychain.

#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/accessmanager.h"

#include <QtCore/QPointer>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

#include <optional>

class QAuthenticator;

namespace FRW {

namespace KeychainAccess {
    class Job;
    class ReadPasswordJob;
}

class HttpCredentials;

// The access manager of HTTP credentials: puts the Authorization header and
// the client certificate on requests to the account's own server.
class REZIVIROR_EXPORT HttpCredentialsAccessManager : public AccessManager
{
    Q_OBJECT
    // Everything it adds to a request is added in createRequest, which a
    // transfer lane takes over (TransferLanes::mayCarry).
    Q_CLASSINFO("transferLanes", "decoration in createRequest")

public:
    HttpCredentialsAccessManager(const HttpCredentials *cred, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(QNetworkAccessManager::Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QPointer<const HttpCredentials> _cred;
};

class REZIVIROR_EXPORT HttpCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class HttpCredentialsAccessManager;

public:
    HttpCredentials();
    HttpCredentials(const QString &user, const QString &password, const QByteArray &clientCertBundle = QByteArray(),
        const QByteArray &clientCertPassword = QByteArray());

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain(const QString &appName = QString()) override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;
    bool retryIfNeeded(AbstractNetworkJob *job) override;

    virtual bool sslIsTrusted() { return false; }

    QString fetchUser();

    QSslCertificate clientCertificate() const { return _clientSslCertificate ? *_clientSslCertificate : QSslCertificate(); }
    QSslKey clientKey() const { return _clientSslKey ? *_clientSslKey : QSslKey(); }
    // Both a client certificate and its key are set.
    bool hasClientCertificate() const
    {
        return _clientSslKey && !_clientSslKey->isNull() && _clientSslCertificate && !_clientSslCertificate->isNull();
    }
    QString fetchErrorText() const { return _fetchErrorString; }
    QString previousPassword() const { return _previousPassword; }
    bool keychainMigration() const { return _keychainMigration; }

private slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);

    void slotReadClientCertPasswordJobDone(KeychainAccess::Job *job);
    void slotReadClientCertPEMJobDone(KeychainAccess::Job *job);
    void slotReadClientKeyPEMJobDone(KeychainAccess::Job *job);
    void slotReadPasswordFromKeychain();
    void slotReadJobDone(KeychainAccess::Job *job);

    void slotWriteClientCertPasswordJobDone(KeychainAccess::Job *job);
    void slotWriteClientCertPEMJobDone(KeychainAccess::Job *job);
    void slotWriteClientKeyPEMJobDone(KeychainAccess::Job *job);
    void slotWritePasswordToKeychain();
    void slotWriteJobDone(KeychainAccess::Job *job);

protected:
    void deleteOldKeychainEntries();
    bool keychainUnavailableRetryLater(KeychainAccess::ReadPasswordJob *job);
    bool unpackClientCertBundle();
    void fetchFromKeychainHelper();

    QString keychainKeyFor(const QString &suffix, bool withAccountId) const;

    QString _user;
    QString _password;
    QString _previousPassword;
    QString _fetchErrorString;
    bool _ready = false;
    QByteArray _clientCertBundle;
    QByteArray _clientCertPassword;
    // Empty until a client certificate is read: even an empty key or
    // certificate loads the TLS back end, which plain http never needs.
    std::optional<QSslKey> _clientSslKey;
    std::optional<QSslCertificate> _clientSslCertificate;
    bool _keychainMigration = false;
    bool _retryOnKeyChainError = true;
};

}
