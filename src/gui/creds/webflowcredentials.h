#pragma once
// Credentials of an account whose app password came from the browser login
// ("webflow"): the login name, the app password and optionally a TLS client
// certificate with its key and up to ten CA certificates, all kept in the
// system keychain. When the server refuses the app password they let the
// user log in again in the browser.

#include "libsync/network/accessmanager.h"
#include "libsync/account/creds/abstractcredentials.h"

#include <QtCore/QPointer>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>
#include <QtWidgets/QDialog>

#include <functional>

class QAuthenticator;

namespace QKeychain {
class Job;
}

namespace FRW {

namespace KeychainChunk {
    class ReadJob;
    class WriteJob;
}

class WebFlowCredentials;

// The window in which the user logs in again; the login code provides it.
class WebFlowReloginDialog : public QDialog
{
    Q_OBJECT

public:
    using QDialog::QDialog;
    virtual void setInfoText(const QString &text) = 0;

signals:
    // The browser login delivered a login name and an app password.
    void urlCatched(const QString &user, const QString &pass, const QString &host);
    // The window closed (also after urlCatched).
    void onClose();
};

// Puts Basic authorization and the client certificate on the account's own requests.
class WebFlowCredentialsAccessManager : public AccessManager
{
    Q_OBJECT
    // Everything it adds to a request is added in createRequest, which a
    // transfer lane takes over (TransferLanes::mayCarry).
    Q_CLASSINFO("transferLanes", "decoration in createRequest")

public:
    explicit WebFlowCredentialsAccessManager(const WebFlowCredentials *cred, QObject *parent = nullptr);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    QPointer<const WebFlowCredentials> _cred;
};

class WebFlowCredentials : public AbstractCredentials
{
    Q_OBJECT
    friend class WebFlowCredentialsAccessManager;

public:
    // Stored and read back at most.
    static constexpr int maxCaCertificates = 10;

    using ReloginDialogFactory = std::function<WebFlowReloginDialog *(Account *)>;
    // Replaces the re-login window (the browser login by default); a factory
    // that makes none ends a re-login as if the user had closed the window.
    static void setReloginDialogFactory(ReloginDialogFactory factory);

    WebFlowCredentials();
    WebFlowCredentials(const QString &user, const QString &password, const QSslCertificate &certificate = QSslCertificate(),
        const QSslKey &key = QSslKey(), const QList<QSslCertificate> &caCertificates = QList<QSslCertificate>());
    ~WebFlowCredentials() override;

    void setAccount(Account *account) override;
    QString authType() const override;
    QString user() const override;
    QString password() const override;
    QNetworkAccessManager *createQNAM() const override;
    bool ready() const override;
    void fetchFromKeychain(const QString &appName = QString()) override;
    void askFromUser() override;
    bool stillValid(QNetworkReply *reply) override;
    void persist() override;
    void invalidateToken() override;
    void forgetSensitiveData() override;

    QSslCertificate clientCertificate() const { return _clientSslCertificate; }
    QSslKey clientKey() const { return _clientSslKey; }
    QList<QSslCertificate> clientCaCertificates() const { return _clientSslCaCertificates; }
    // Why the last write of the app password failed; empty after a success.
    // credentialsPersisted() is emitted either way.
    QString persistError() const { return _persistError; }

private slots:
    void slotAuthentication(QNetworkReply *reply, QAuthenticator *authenticator);
    void slotFinished(QNetworkReply *reply);
    void slotAskFromUserCredentialsProvided(const QString &user, const QString &pass, const QString &host);
    void slotAskFromUserCancelled();
    void slotReadClientCertPEMJobDone(FRW::KeychainChunk::ReadJob *readJob);
    void slotReadClientKeyPEMJobDone(FRW::KeychainChunk::ReadJob *readJob);
    void slotReadClientCaCertsPEMJobDone(FRW::KeychainChunk::ReadJob *readJob);
    void slotReadPasswordJobDone(QKeychain::Job *incomingJob);
    void slotWriteClientCertPEMJobDone(FRW::KeychainChunk::WriteJob *writeJob);
    void slotWriteClientKeyPEMJobDone(FRW::KeychainChunk::WriteJob *writeJob);
    void slotWriteClientCaCertsPEMJobDone(FRW::KeychainChunk::WriteJob *writeJob);
    void slotWriteJobDone(QKeychain::Job *job);

private:
    void fetchUser();
    void fetchFromKeychainHelper();
    void readChunk(const QString &suffix, void (WebFlowCredentials::*done)(KeychainChunk::ReadJob *));
    void readSingleClientCaCertPEM();
    void writeSingleClientCaCertPEM();
    void readPassword();
    // Deletes the entries of the old key layout (true) or of the current one.
    void removeKeychainEntries(bool oldEntries);

    QList<QSslCertificate> _clientSslCaCertificatesWriteQueue;
    QString _user;
    QString _password;
    QSslKey _clientSslKey;
    QSslCertificate _clientSslCertificate;
    QList<QSslCertificate> _clientSslCaCertificates;
    bool _ready = false;
    bool _credentialsValid = false;
    bool _keychainMigration = false;
    QString _keychainAppName;
    QString _persistError;
    QPointer<WebFlowReloginDialog> _askDialog;
};

}
