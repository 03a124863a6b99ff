/*
 * Holds one certificate with its private key and works out what the pair may be used for. The
 * constructors set four validity flags, through a chain check or by accepting the certificate as
 * it is, and canEncrypt() and userCertificateNeedsMigration() read those flags later without
 * checking again. Keys are handed out as OpenSSL objects, from the token if there is one and
 * otherwise from PEM in memory. A list of intermediate certificates, shared by the whole process
 * and guarded by a mutex, feeds the chain checks.
 */
#include "libsync/e2e/certificateinformation.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QMutex>
#include <QtNetwork/QSslCertificateExtension>

#include <libp11.h>

Q_LOGGING_CATEGORY(lcCseCertificate, "brimvale.sync.clientsideencryption", QtInfoMsg)

namespace FRW {

namespace {
    QMutex extraIntermediatesMutex;
    // Created on first use. Callers must hold extraIntermediatesMutex while they use the
    // reference; the public getter returns a copy, so nothing outside touches the list without the
    // lock.
    QList<QSslCertificate> &extraIntermediates()
    {
        static QList<QSslCertificate> list;
        return list;
    }
}

CertificateInformation::CertificateInformation()
{
    checkEncryptionCertificate();
}

// The token pointer is borrowed: it belongs to the slot list the certificate was read from and is
// not freed here. This object and its copies must be cleared before those slots are released.
CertificateInformation::CertificateInformation(PKCS11_CERT *tokenCertificate, QSslCertificate &&certificate)
    : _tokenCertificate(tokenCertificate)
    , _certificate(std::move(certificate))
    , _certificateType(CertificateType::HardwareCertificate)
{
    checkEncryptionCertificate();
}

CertificateInformation::CertificateInformation(CertificateType certificateType, const QByteArray &privateKey, QSslCertificate &&certificate)
    : _certificate(std::move(certificate))
    , _certificateType(certificateType)
{
    if (!privateKey.isEmpty())
        _privateKey = privateKey;
    // A software certificate gets its four flags cleared without a chain check, so canEncrypt()
    // then depends on a certificate being there. A hardware certificate has to earn its flags from
    // the chain.
    switch (certificateType) {
    case CertificateType::SoftwareBrimvaleCertificate:
        acceptWithoutCheck();
        break;
    case CertificateType::HardwareCertificate:
        checkEncryptionCertificate();
        break;
    }
}

// Compares the certificates alone; the private key and the token pointer play no part. Two objects
// without a certificate are therefore equal.
bool CertificateInformation::operator==(const CertificateInformation &other) const
{
    return certificate().digest(QCryptographicHash::Sha256) == other.certificate().digest(QCryptographicHash::Sha256);
}

// Sets the flags to true so that canEncrypt() says no. The token pointer is dropped, not freed,
// and the certificate type stays as it was.
void CertificateInformation::clear()
{
    _tokenCertificate = nullptr;
    _privateKey.clear();
    _certificate.reset();
    _certificateExpired = true;
    _certificateNotYetValid = true;
    _certificateRevoked = true;
    _certificateInvalid = true;
}

// Qt takes the first certificate as the one to check and the others as help to build the chain, so
// the order matters. The empty host name leaves out the check of a server name.
QList<QSslError> CertificateInformation::verifyChain() const
{
    QList<QSslCertificate> chain{certificate()};
    chain.append(extraIntermediateCertificates());
    return QSslCertificate::verify(chain, QString());
}

void CertificateInformation::checkEncryptionCertificate()
{
    _certificateExpired = false;
    _certificateNotYetValid = false;
    _certificateRevoked = false;
    _certificateInvalid = false;

    if (!hasCertificate()) {
        // Nothing to verify: a chain check would only load the system's whole
        // CA store (a noticeable part of every start-up) to say so.
        _certificateInvalid = true;
        return;
    }
    const auto errors = verifyChain();
    for (const auto &error : errors) {
        qCWarning(lcCseCertificate) << "certificate validation error" << error;
        const int kind = static_cast<int>(error.error());
        if (kind < -1 || kind > 36)
            continue;
        switch (error.error()) {
        case QSslError::NoError:
            break;
        case QSslError::CertificateNotYetValid:
            _certificateNotYetValid = true;
            break;
        case QSslError::CertificateExpired:
            _certificateExpired = true;
            break;
        case QSslError::CertificateRevoked:
            _certificateRevoked = true;
            break;
        default:
            _certificateInvalid = true;
            break;
        }
    }
}

void CertificateInformation::acceptWithoutCheck()
{
    _certificateExpired = false;
    _certificateNotYetValid = false;
    _certificateRevoked = false;
    _certificateInvalid = false;
}

// Checks the chain again and also looks for the e-mail protection purpose in the extended key
// usage extension. The result is a list for the caller; the flags are not changed, so a missing
// purpose does not stop canEncrypt().
QList<QSslError> CertificateInformation::verify() const
{
    auto result = verifyChain();
    bool hasNeededExtendedKeyUsageExtension = false;
    const QSslCertificate cert = certificate();
    const auto extensions = cert.extensions();
    for (const auto &extension : extensions) {
        if (extension.oid() != QStringLiteral("2.5.29.37"))
            continue;
        const auto usages = extension.value().toList();
        for (const auto &usage : usages) {
            if (usage.toString() == QStringLiteral("E-mail Protection")) {
                hasNeededExtendedKeyUsageExtension = true;
                break;
            }
        }
    }
    if (!hasNeededExtendedKeyUsageExtension)
        result.append(QSslError(QSslError::InvalidPurpose, cert));
    return result;
}

QByteArray CertificateInformation::sha256Fingerprint() const
{
    return certificate().digest(QCryptographicHash::Sha256).toBase64();
}

bool CertificateInformation::isSelfSigned() const
{
    return certificate().isSelfSigned();
}

QSslKey CertificateInformation::publicKey() const
{
    return certificate().publicKey();
}

// The key belongs to libp11, like the certificate it is looked up from, and must not be freed by
// the caller.
PKCS11_KEY *CertificateInformation::tokenPrivateKey() const
{
    if (!canDecrypt() || !_tokenCertificate)
        return nullptr;
    return PKCS11_find_key(_tokenCertificate);
}

// The token wins when there is one; the key in memory is then not looked at. With an empty key the
// warning is logged and the parse runs on an empty buffer, so callers have to test the result
// before using it.
PKey CertificateInformation::getEvpPrivateKey() const
{
    if (_tokenCertificate)
        return PKey::fromTokenPrivateKey(PKCS11_find_key(_tokenCertificate));

    if (_privateKey.isEmpty())
        qCWarning(lcCseCertificate) << "Private key is empty. Could not encrypt.";
    Bio privateKeyBio;
    BIO_write(privateKeyBio, _privateKey.constData(), _privateKey.size());
    return PKey::fromPemPrivateKey(privateKeyBio);
}

PKey CertificateInformation::getEvpPublicKey() const
{
    const auto key = certificate().publicKey();
    if (key.isNull())
        qCWarning(lcCseCertificate) << "Public key is null. Could not encrypt.";
    Bio publicKeyBio;
    const QByteArray publicKeyPem = key.toPem();
    BIO_write(publicKeyBio, publicKeyPem.constData(), publicKeyPem.size());
    return PKey::fromPemPublicKey(publicKeyBio);
}

bool CertificateInformation::canEncrypt() const
{
    return (_tokenCertificate || hasCertificate()) && !_certificateExpired && !_certificateNotYetValid
        && !_certificateRevoked && !_certificateInvalid;
}

bool CertificateInformation::canDecrypt() const
{
    return _tokenCertificate || !_privateKey.isEmpty();
}

// The token pointer is asked first because a cleared object has its flags set to true as well:
// without a token there is nothing to migrate.
bool CertificateInformation::userCertificateNeedsMigration() const
{
    return _tokenCertificate
        && (_certificateExpired || _certificateNotYetValid || _certificateRevoked || _certificateInvalid);
}

bool CertificateInformation::sensitiveDataRemaining() const
{
    return _tokenCertificate && !_privateKey.isEmpty() && hasCertificate();
}

// Replaces the whole list. A caller that wants to add has to read the present one first and pass
// both together.
void CertificateInformation::setExtraIntermediateCertificates(const QList<QSslCertificate> &certificates)
{
    QMutexLocker locker(&extraIntermediatesMutex);
    extraIntermediates() = certificates;
}

QList<QSslCertificate> CertificateInformation::extraIntermediateCertificates()
{
    QMutexLocker locker(&extraIntermediatesMutex);
    return extraIntermediates();
}

// Starts with a null certificate, made from empty PEM data. The conversions return copies, while
// the non-const get() gives access to the held certificate itself.
BrimvaleSslCertificate::BrimvaleSslCertificate()
    : _certificate(QByteArray(), QSsl::Pem)
{
}

BrimvaleSslCertificate::BrimvaleSslCertificate(const BrimvaleSslCertificate &other) = default;

BrimvaleSslCertificate::BrimvaleSslCertificate(const QSslCertificate &certificate)
    : _certificate(certificate)
{
}

BrimvaleSslCertificate::BrimvaleSslCertificate(QSslCertificate &&certificate)
    : _certificate(std::move(certificate))
{
}

BrimvaleSslCertificate::~BrimvaleSslCertificate() = default;

BrimvaleSslCertificate &BrimvaleSslCertificate::operator=(const BrimvaleSslCertificate &other)
{
    if (this != &other)
        _certificate = other._certificate;
    return *this;
}

BrimvaleSslCertificate &BrimvaleSslCertificate::operator=(BrimvaleSslCertificate &&other)
{
    if (this != &other)
        _certificate = std::move(other._certificate);
    return *this;
}

BrimvaleSslCertificate::operator QSslCertificate()
{
    return _certificate;
}

BrimvaleSslCertificate::operator QSslCertificate() const
{
    return _certificate;
}

QSslCertificate &BrimvaleSslCertificate::get()
{
    return _certificate;
}

const QSslCertificate &BrimvaleSslCertificate::get() const
{
    return _certificate;
}

}
