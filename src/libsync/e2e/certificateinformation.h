#pragma once
// A certificate together with its private key (in memory or on a hardware token),
// and the rules that decide whether it may encrypt, can decrypt or must be replaced.

#include "libsync/reziviorlib.h"
#include "libsync/e2e/datetimeprovider.h"
#include "libsync/e2e/clientsideencryptionprimitives.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslError>
#include <QtNetwork/QSslKey>

#include <optional>

typedef struct PKCS11_cert_st PKCS11_CERT;

namespace FRW {

class REZIVIROR_EXPORT CertificateInformation
{
public:
    enum class CertificateType : qint32 {
        SoftwareBrimvaleCertificate = 0,
        HardwareCertificate = 1,
    };

    CertificateInformation();
    CertificateInformation(PKCS11_CERT *tokenCertificate, QSslCertificate &&certificate);
    CertificateInformation(CertificateType certificateType, const QByteArray &privateKey, QSslCertificate &&certificate);

    bool operator==(const CertificateInformation &other) const;

    void clear();
    void checkEncryptionCertificate();
    void acceptWithoutCheck();

    [[nodiscard]] QList<QSslError> verify() const;
    [[nodiscard]] QByteArray sha256Fingerprint() const;
    [[nodiscard]] bool isSelfSigned() const;

    [[nodiscard]] QSslCertificate certificate() const { return _certificate ? *_certificate : QSslCertificate(); }
    [[nodiscard]] const QByteArray &privateKey() const { return _privateKey; }
    void setPrivateKey(const QByteArray &privateKey) { _privateKey = privateKey; }
    [[nodiscard]] QSslKey publicKey() const;
    [[nodiscard]] PKCS11_CERT *tokenCertificate() const { return _tokenCertificate; }
    [[nodiscard]] CertificateType certificateType() const { return _certificateType; }

    [[nodiscard]] PKCS11_KEY *tokenPrivateKey() const;
    [[nodiscard]] PKey getEvpPrivateKey() const;
    [[nodiscard]] PKey getEvpPublicKey() const;

    [[nodiscard]] bool canEncrypt() const;
    [[nodiscard]] bool canDecrypt() const;
    [[nodiscard]] bool userCertificateNeedsMigration() const;
    [[nodiscard]] bool sensitiveDataRemaining() const;

    [[nodiscard]] bool certificateExpired() const { return _certificateExpired; }
    [[nodiscard]] bool certificateNotYetValid() const { return _certificateNotYetValid; }
    [[nodiscard]] bool certificateRevoked() const { return _certificateRevoked; }
    [[nodiscard]] bool certificateInvalid() const { return _certificateInvalid; }

    // Intermediate authorities that certificate checks of end-to-end encryption may
    // use to build a chain (from the system store "CA"). They are never trusted as
    // roots and never reach the process's TLS configuration.
    static void setExtraIntermediateCertificates(const QList<QSslCertificate> &certificates);
    static QList<QSslCertificate> extraIntermediateCertificates();

private:
    [[nodiscard]] QList<QSslError> verifyChain() const;
    [[nodiscard]] bool hasCertificate() const { return _certificate && !_certificate->isNull(); }

    PKCS11_CERT *_tokenCertificate = nullptr;
    QByteArray _privateKey;
    // Empty while there is none: even a null certificate loads the TLS back
    // end and the system's certificate settings, which most runs never need.
    std::optional<QSslCertificate> _certificate;
    CertificateType _certificateType = CertificateType::SoftwareBrimvaleCertificate;
    bool _certificateExpired = true;
    bool _certificateNotYetValid = true;
    bool _certificateRevoked = true;
    bool _certificateInvalid = true;
};

class REZIVIROR_EXPORT BrimvaleSslCertificate
{
public:
    BrimvaleSslCertificate();
    BrimvaleSslCertificate(const BrimvaleSslCertificate &other);
    BrimvaleSslCertificate(const QSslCertificate &certificate);
    BrimvaleSslCertificate(QSslCertificate &&certificate);
    ~BrimvaleSslCertificate();

    BrimvaleSslCertificate &operator=(const BrimvaleSslCertificate &other);
    BrimvaleSslCertificate &operator=(BrimvaleSslCertificate &&other);

    operator QSslCertificate();
    operator QSslCertificate() const;

    QSslCertificate &get();
    const QSslCertificate &get() const;

private:
    QSslCertificate _certificate;
};

}

Q_DECLARE_METATYPE(FRW::BrimvaleSslCertificate)
