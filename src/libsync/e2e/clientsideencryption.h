#pragma once
// The account's end-to-end encryption identity: the user's certificate with its
// private key (in memory or on a PKCS#11 token) and the mnemonic. This file holds
// the parts that need no server: signatures, the mnemonic, the hardware-token
// path, certificate trust, and the RSA wrapping of keys for certificates. Reading
// and writing the keychain and the exchange with the server join it from the
// account side.

#include "libsync/reziviorlib.h"
#include "libsync/e2e/certificateinformation.h"
#include "libsync/e2e/clientsideencryptionprimitives.h"
#include "libsync/e2e/clientsideencryptiontokenselector.h"
#include "libsync/e2e/e2eprompt.h"
#include "common/result.h"

#include <QtCore/QHash>
#include <QtCore/QObject>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtCore/QWeakPointer>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslKey>

#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

typedef struct PKCS11_slot_st PKCS11_SLOT;
typedef struct engine_st ENGINE;

class QWidget;

namespace FRW {

namespace KeychainAccess {
    class Job;
}

class Account;
using AccountPtr = QSharedPointer<Account>;

// The path, relative to the server URL, of the server's end-to-end encryption API
// ("ocs/v2.php/apps/end_to_end_encryption/api/v1/" or ".../v2/"), ending with a slash.
REZIVIROR_EXPORT QString e2eeBaseUrl(const AccountPtr &account);

class REZIVIROR_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool canEncrypt READ canEncrypt NOTIFY canEncryptChanged FINAL)
    Q_PROPERTY(bool canDecrypt READ canDecrypt NOTIFY canDecryptChanged FINAL)
    Q_PROPERTY(bool userCertificateNeedsMigration READ userCertificateNeedsMigration NOTIFY userCertificateNeedsMigrationChanged FINAL)

public:
    enum class EncryptionErrorType {
        RetryOnError = 0,
        FatalError = 1,
    };
    Q_ENUM(EncryptionErrorType)

    ClientSideEncryption();
    ~ClientSideEncryption() override;
    ClientSideEncryption(const ClientSideEncryption &) = delete;
    ClientSideEncryption &operator=(const ClientSideEncryption &) = delete;

    void setAccount(const AccountPtr &account);
    // The account, while it lives.
    [[nodiscard]] AccountPtr account() const { return _account.toStrongRef(); }

    [[nodiscard]] bool isInitialized() const;
    [[nodiscard]] bool canEncrypt() const;
    [[nodiscard]] bool canDecrypt() const;
    [[nodiscard]] bool userCertificateNeedsMigration() const;

    [[nodiscard]] const QString &getMnemonic() const;
    [[nodiscard]] const QByteArray &getPrivateKey() const;
    void setPrivateKey(const QByteArray &privateKey);
    [[nodiscard]] QSslCertificate getCertificate() const;
    [[nodiscard]] const CertificateInformation &getCertificateInformation() const;
    [[nodiscard]] QSslKey getPublicKey() const;
    [[nodiscard]] QByteArray certificateSha256Fingerprint() const;
    void setCertificate(const QSslCertificate &certificate);

    [[nodiscard]] ClientSideEncryptionTokenSelector *usbTokenInformation();

    [[nodiscard]] CertificateInformation getCertificateInformationByFingerprint(const QByteArray &certificateFingerprint) const;
    [[nodiscard]] CertificateInformation getTokenCertificateByFingerprint(const QByteArray &certificateFingerprint) const;

    [[nodiscard]] bool useTokenBasedEncryption() const;
    // RSA padding for wrapping keys: PKCS #1 v1.5 with a token key, OAEP otherwise.
    [[nodiscard]] int paddingMode() const;
    [[nodiscard]] ENGINE *sslEngine() const;

    [[nodiscard]] static bool checkEncryptionErrorForHardwareTokenResetState(const QByteArray &errorString);

    // A detached CMS signature (DER) over data with the own certificate and key.
    [[nodiscard]] QByteArray generateSignatureCryptographicMessageSyntax(const QByteArray &data) const;
    // True when signature is a valid signature over data by one of the given PEM certificates.
    [[nodiscard]] bool verifySignatureCryptographicMessageSyntax(const QByteArray &cmsContent, const QByteArray &data,
        const QList<QByteArray> &certificatePems) const;

    // The PKCS#11 driver module of the account's token.
    void setHardwareTokenDriverPath(const QString &path);
    [[nodiscard]] QString hardwareTokenDriverPath() const;

    // The encrypt-and-decrypt self-test a certificate passes before it is used.
    [[nodiscard]] bool checkEncryptionIsWorking(const CertificateInformation &currentCertificate);
    void setEncryptionCertificate(CertificateInformation certificateInfo);

    void setMnemonic(const QString &mnemonic);
    // Sets a new mnemonic of twelve different words.
    void generateMnemonic();

    // The certificates of the token other than the chosen one (last initialization).
    [[nodiscard]] const std::vector<CertificateInformation> &otherCertificates() const;

    // How the identity asks the user for the mnemonic and the token PIN; the
    // program installs its dialogs. Without a prompt every question counts as
    // cancelled.
    void setPrompt(std::shared_ptr<AbstractE2ePrompt> prompt);

    // Another user's cached certificate, handed to the callback (a null certificate
    // when none is cached) while the context lives; answers no signal.
    void fetchCertificateFromKeyChain(const QString &userId, QObject *context, std::function<void(const QSslCertificate &)> callback);

signals:
    void initializationFinished(bool isNewMnemonicGenerated = false);
    void sensitiveDataForgotten();
    void privateKeyDeleted();
    void certificateDeleted();
    void mnemonicDeleted();
    void publicKeyDeleted();
    void certificateFetchedFromKeychain(QSslCertificate certificate);
    void certificatesFetchedFromServer(const QHash<QString, FRW::BrimvaleSslCertificate> &results);
    void certificateWriteComplete(const QSslCertificate &certificate);
    void startingDiscoveryEncryptionUsbToken();
    void finishedDiscoveryEncryptionUsbToken();
    void canEncryptChanged();
    void canDecryptChanged();
    void userCertificateNeedsMigrationChanged();

public slots:
    // Starts the start-up: keychain, then server, then generation; ends with initializationFinished.
    void initialize(QWidget *settingsDialog);
    // Another user's cached certificate; answers with certificateFetchedFromKeychain.
    void fetchCertificateFromKeyChain(const QString &userId);
    // Caches another user's certificate; answers with certificateWriteComplete.
    void writeCertificate(const QString &userId, const QSslCertificate &certificate);
    // Deletes the identity from the keychain and from memory; ends in sensitiveDataForgotten.
    void forgetSensitiveData();
    // Other users' certificates; answers with certificatesFetchedFromServer.
    void getUsersPublicKeyFromServer(const QStringList &userIds);
    void initializeHardwareTokenEncryption(QWidget *settingsDialog);
    void addExtraRootCertificates();
    void migrateCertificate();

private slots:
    void completeHardwareTokenInitialization(QWidget *settingsDialog);

    // Keychain chain of the own identity
    void fetchCertificateFromKeyChain();
    void publicCertificateFetched(KeychainAccess::Job *incoming);
    void fetchPublicKeyFromKeyChain();
    void publicKeyFetched(KeychainAccess::Job *incoming);
    void privateKeyFetched(KeychainAccess::Job *incoming);
    void mnemonicKeyFetched(KeychainAccess::Job *incoming);
    void publicKeyFetchedForUserId(KeychainAccess::Job *incoming);
    void writeCertificate();
    void writePrivateKey();
    void handlePrivateKeyDeleted(const KeychainAccess::Job *incoming);
    void handleCertificateDeleted(const KeychainAccess::Job *incoming);
    void handleMnemonicDeleted(const KeychainAccess::Job *incoming);
    void handlePublicKeyDeleted(const KeychainAccess::Job *incoming);
    void checkAllSensitiveDataDeleted();

    // Server exchange
    void getPublicKeyFromServer();
    void fetchAndValidatePublicKeyFromServer();
    void getPrivateKeyFromServer();
    void decryptPrivateKey(const QByteArray &key);
    void encryptPrivateKey();

    // Makes a new key pair and certificate request and starts storing them.
    void generateKeyPair();

private:
    using SlotsHolder = std::unique_ptr<PKCS11_SLOT, std::function<void(PKCS11_SLOT *)>>;

    void cacheTokenPin(QString pin);
    // Ends a start-up that failed: what is sensitive is cleared, then initializationFinished(false).
    void failedToInitialize();
    // Ends the running start-up with initializationFinished, or starts it once more for
    // a request made meanwhile when this one ended without keys.
    void finishInitialization(bool isNewMnemonicGenerated);
    // Clears the identity in memory: token session, certificates, mnemonic, cached PIN.
    void forgetSensitiveDataInMemory();
    // The chosen token certificate is ready: stores it on the server as the user's public key.
    void sendPublicKey();
    void saveCertificateIdentification() const;
    void checkServerHasSavedKeys();
    [[nodiscard]] bool checkServerPublicKeyValidity(const QByteArray &serverPublicKeyString) const;
    void sendSignRequestCSR(PKey keyPair, const QByteArray &csrContent);
    // The signed request (PEM, empty on failure) and the key pair handed back.
    std::pair<QByteArray, PKey> generateCSR(PKey keyPair, PKey privateKey);
    void writeKeyPair(PKey keyPair, const QByteArray &csr);
    // Stores the mnemonic, then runs the continuation; a failed write ends the start-up.
    void writeMnemonic(std::function<void()> continuation);
    [[nodiscard]] bool sensitiveDataRemaining() const;
    // Keychain jobs of this identity; the key is built from the entry and the third key part.
    KeychainAccess::Job *startKeychainRead(const QString &entry, const QString &keyOwner);
    QString keychainKeyFor(const QString &entry, const QString &keyOwner) const;
    [[nodiscard]] QString keychainUser() const;
    void replaceCertificateFromPem(const QByteArray &pem);

    // The key holder lives inside its account: a weak reference, so the account
    // ends with its last outside reference.
    QWeakPointer<Account> _account;
    QString _mnemonic;
    QString _cachedPin;
    ClientSideEncryptionTokenSelector _usbTokenInformation;
    CertificateInformation _encryptionCertificate;
    std::vector<CertificateInformation> _otherCertificates;
    Pkcs11Context _context{Pkcs11Context::Mode::Empty};
    SlotsHolder _tokenSlots;
    QString _tokenDriverPath;
    std::shared_ptr<AbstractE2ePrompt> _prompt;
    // How often the server key check failed in a row; bounds the re-fetching.
    int _serverKeyCheckFailures = 0;
    // One start-up at a time; a request made during it waits for its end.
    bool _initializing = false;
    bool _initializeAgain = false;
    // The keychain deletes of forgetSensitiveData that have not answered yet, and whether
    // one of them failed: sensitiveDataForgotten comes once, after the last answer.
    QSet<const KeychainAccess::Job *> _pendingSensitiveDeletes;
    bool _sensitiveDeleteFailed = false;
};

namespace EncryptionHelper {

    // Base64 of the RSA ciphertext of data for the certificate's holder.
    REZIVIROR_EXPORT std::optional<QByteArray> encryptStringAsymmetric(const CertificateInformation &selectedCertificate,
        int paddingMode, ClientSideEncryption &encryptionEngine, const QByteArray &binaryData);
    // Base64 of the plaintext of a Base64 RSA ciphertext, with the certificate's private key.
    REZIVIROR_EXPORT std::optional<QByteArray> decryptStringAsymmetric(const CertificateInformation &selectedCertificate,
        int paddingMode, ClientSideEncryption &encryptionEngine, const QByteArray &base64Data);

    namespace internals {
        REZIVIROR_EXPORT Result<QByteArray, ClientSideEncryption::EncryptionErrorType> encryptStringAsymmetric(
            ClientSideEncryption &encryptionEngine, EVP_PKEY *publicKey, int paddingMode, const QByteArray &binaryData);
        REZIVIROR_EXPORT Result<QByteArray, ClientSideEncryption::EncryptionErrorType> decryptStringAsymmetric(
            ClientSideEncryption &encryptionEngine, EVP_PKEY *privateKey, int paddingMode, const QByteArray &binaryData);
    }

    // A new RSA key pair of 2048 bits (public exponent 65537); empty on failure.
    REZIVIROR_EXPORT PKey generateRsaKeyPair();
    // A PKCS#10 request (PEM) for the key pair with the subject
    // C=DE, ST, L, O=Brimvale, CN=userId, signed with privateKey and SHA-256; empty on failure.
    REZIVIROR_EXPORT QByteArray generateCertificateSigningRequest(const QByteArray &userId, EVP_PKEY *keyPair, EVP_PKEY *privateKey);
    // The unencrypted PKCS#8 PEM text of a key.
    REZIVIROR_EXPORT QByteArray privateKeyToPem(EVP_PKEY *key);
}

}

Q_DECLARE_METATYPE(FRW::ClientSideEncryption::EncryptionErrorType)
