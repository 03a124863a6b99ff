/*
 * Chooses the token certificate for end-to-end encryption and keeps its SHA-256 fingerprint.
 * searchForCertificates runs discoverCertificates on a pool thread: it loads the driver, walks the
 * tokens, turns their certificates into QSslCertificate and lists those that are not self-signed
 * and allow e-mail protection. processDiscoveredCertificates then takes the first listed one that
 * verifies, and a non-empty fingerprint is what isSetup reports. Failures of the driver or a token
 * end the search with failedToInitialize; finding no suitable certificate ends it without a
 * signal.
 */
#include "libsync/e2e/clientsideencryptiontokenselector.h"
#include "libsync/e2e/clientsideencryptionprimitives.h"

#include <QtConcurrent/QtConcurrentRun>
#include <QtCore/QCryptographicHash>
#include <QtCore/QLoggingCategory>
#include <QtCore/QScopeGuard>
#include <QtCore/QThreadPool>
#include <QtNetwork/QSslCertificate>
#include <QtNetwork/QSslCertificateExtension>
#include <QtNetwork/QSslError>

#include <libp11.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <algorithm>

Q_LOGGING_CATEGORY(lcCseSelector, "brimvale.sync.clientsideencryption.selector", QtInfoMsg)

namespace FRW {

ClientSideEncryptionTokenSelector::ClientSideEncryptionTokenSelector(QObject *parent)
    : QObject(parent)
{
}

bool ClientSideEncryptionTokenSelector::isSetup() const
{
    // Derived from the fingerprint, so one stored through the setter counts without a search
    // having run.
    return !_sha256Fingerprint.isEmpty();
}

QByteArray ClientSideEncryptionTokenSelector::sha256Fingerprint() const
{
    return _sha256Fingerprint;
}

void ClientSideEncryptionTokenSelector::clear()
{
    _discoveredCertificates.clear();
    _sha256Fingerprint.clear();
}

QList<QVariant> ClientSideEncryptionTokenSelector::discoveredCertificates() const
{
    return _discoveredCertificates;
}

QFuture<void> ClientSideEncryptionTokenSelector::searchForCertificates(const AccountPtr &account, const QString &driverModulePath)
{
    // The future carries no result: outcomes arrive as signals, emitted on the pool thread, so
    // automatic connections to objects living in other threads are queued.
    return QtConcurrent::run(QThreadPool::globalInstance(), [account, driverModulePath, this]() {
        discoverCertificates(account, driverModulePath);
    });
}

void ClientSideEncryptionTokenSelector::setSha256Fingerprint(const QByteArray &sha256Fingerprint)
{
    // An unchanged value sends no signal, so a binding that writes back what it read does not
    // loop.
    if (_sha256Fingerprint == sha256Fingerprint)
        return;
    _sha256Fingerprint = sha256Fingerprint;
    emit sha256FingerprintChanged();
}

void ClientSideEncryptionTokenSelector::discoverCertificates(const AccountPtr &account, const QString &driverModulePath)
{
    Pkcs11Context ctx(Pkcs11Context::Mode::Create);

    if (PKCS11_CTX_load(ctx, driverModulePath.toLatin1().constData()) != 0) {
        qCWarning(lcCseSelector) << "loading pkcs11 engine failed:" << ERR_reason_error_string(ERR_get_error()) << driverModulePath;
        emit failedToInitialize(account);
        return;
    }

    PKCS11_SLOT *tokenSlots = nullptr;
    unsigned int slotsNumber = 0;
    if (PKCS11_enumerate_slots(ctx, &tokenSlots, &slotsNumber) < 0) {
        qCWarning(lcCseSelector) << "no slots available" << ERR_reason_error_string(ERR_get_error());
        emit failedToInitialize(account);
        return;
    }
    // Declared after ctx and therefore destroyed before it: the slots are released while the
    // context still exists, on the early returns below as well.
    const auto releaseSlots = qScopeGuard([&ctx, tokenSlots, slotsNumber] {
        PKCS11_release_all_slots(ctx, tokenSlots, slotsNumber);
    });

    if (slotsNumber == 0) {
        qCWarning(lcCseSelector) << "no tokens found";
        emit failedToInitialize(account);
        return;
    }

    // Cleared once the driver has reported at least one slot; the failures above leave the
    // previous list in place.
    _discoveredCertificates.clear();
    unsigned int visited = 0;
    PKCS11_SLOT *currentSlot = nullptr;
    while (visited < slotsNumber) {
        // Passing the previous slot continues the search behind it, and null starts it at the
        // first. With 3 slots and one token, the second call returns null and the loop ends with
        // visited at 1.
        currentSlot = PKCS11_find_next_token(ctx, tokenSlots, slotsNumber, currentSlot);
        if (!currentSlot || !currentSlot->token)
            break;

        qCDebug(lcCseSelector) << "Slot manufacturer......:" << currentSlot->manufacturer;
        qCDebug(lcCseSelector) << "Slot description.......:" << currentSlot->description;
        qCDebug(lcCseSelector) << "Slot token label.......:" << currentSlot->token->label;
        qCDebug(lcCseSelector) << "Slot token manufacturer:" << currentSlot->token->manufacturer;
        qCDebug(lcCseSelector) << "Slot token model.......:" << currentSlot->token->model;
        qCDebug(lcCseSelector) << "Slot token serialnr....:" << currentSlot->token->serialnr;
        // Counted before the next test, so a skipped token also moves the loop towards its bound.
        ++visited;
        // A token that was never initialised holds no objects; the driver would
        // not even open a session on it.
        if (!currentSlot->token->initialized)
            continue;

        PKCS11_CERT *certificates = nullptr;
        unsigned int certificatesCount = 0;
        // A failure here gives up the whole search: certificates from earlier tokens stay listed,
        // but none is selected.
        if (PKCS11_enumerate_certs(currentSlot->token, &certificates, &certificatesCount) != 0) {
            qCWarning(lcCseSelector) << "PKCS11_enumerate_certs failed" << ERR_reason_error_string(ERR_get_error());
            emit failedToInitialize(account);
            return;
        }

        for (unsigned int i = 0; i < certificatesCount; ++i) {
            const auto &certificate = certificates[i];
            qCInfo(lcCseSelector) << "certificate metadata:"
                                  << "label:" << certificate.label;
            qCInfo(lcCseSelector) << "new certificate ID:"
                                  << QByteArray(reinterpret_cast<const char *>(certificate.id), int(certificate.id_len)).toBase64();

            Bio out;
            // PEM is the bridge between the two libraries: OpenSSL writes the X509 into memory and
            // Qt parses that text into its own certificate class.
            if (PEM_write_bio_X509(out, certificate.x509) < 1) {
                qCWarning(lcCseSelector) << "PEM_write_bio_X509 failed" << ERR_reason_error_string(ERR_get_error());
                emit failedToInitialize(account);
                return;
            }
            const auto sslCertificate = QSslCertificate(bioToByteArray(out), QSsl::Pem);
            // Same form as in processDiscoveredCertificates: the 32 digest bytes become 44 Base64
            // characters.
            const auto fingerprint = sslCertificate.digest(QCryptographicHash::Sha256).toBase64();

            qCInfo(lcCseSelector) << "newly found certificate"
                                  << "subject:" << sslCertificate.subjectDisplayName() << "issuer:" << sslCertificate.issuerDisplayName()
                                  << "valid since:" << sslCertificate.effectiveDate() << "valid until:" << sslCertificate.expiryDate()
                                  << "serial number:" << sslCertificate.serialNumber() << "SHA256 fingerprint:" << fingerprint;

            if (sslCertificate.isSelfSigned()) {
                qCDebug(lcCseSelector) << "newly found certificate is self signed: goint to ignore it";
                continue;
            }

            bool hasEmailProtection = false;
            const auto extensions = sslCertificate.extensions();
            for (const auto &extension : extensions) {
                qCDebug(lcCseSelector) << "extension:" << (extension.isCritical() ? "is critical" : "")
                                       << (extension.isSupported() ? "is supported" : "") << extension.name() << extension.value()
                                       << extension.oid();
                // This OID is extended key usage. Its value is read as a list of usage names, and
                // one exact match is enough; a certificate without the extension leaves
                // hasEmailProtection false and is dropped.
                if (extension.oid() != QStringLiteral("2.5.29.37"))
                    continue;
                const auto usages = extension.value().toList();
                for (const auto &usage : usages) {
                    qCDebug(lcCseSelector) << "EKU:" << usage;
                    if (usage.toString() == QStringLiteral("E-mail Protection")) {
                        hasEmailProtection = true;
                        break;
                    }
                }
            }
            if (!hasEmailProtection) {
                qCDebug(lcCseSelector) << "newly found certificate is missing the required EKU extension: Secure Email (1.3.6.1.5.5.7.3.4)";
                continue;
            }

            // Besides the display values, the entry carries the certificate itself, which
            // processDiscoveredCertificates reads back by key and type.
            _discoveredCertificates.append(QVariantMap{
                {QStringLiteral("label"), QString::fromLatin1(certificate.label)},
                {QStringLiteral("subject"), sslCertificate.subjectDisplayName()},
                {QStringLiteral("issuer"), sslCertificate.issuerDisplayName()},
                {QStringLiteral("serialNumber"), sslCertificate.serialNumber()},
                {QStringLiteral("validSince"), sslCertificate.effectiveDate()},
                {QStringLiteral("validUntil"), sslCertificate.expiryDate()},
                {QStringLiteral("sha256Fingerprint"), fingerprint},
                {QStringLiteral("certificate"), QVariant::fromValue(sslCertificate)},
            });
            // Sorting after each append keeps the latest validSince in front: 2021, 2024, 2023
            // ends as 2024, 2023, 2021. Equal dates keep the order in which they were found.
            std::stable_sort(_discoveredCertificates.begin(), _discoveredCertificates.end(), [](const QVariant &first, const QVariant &second) {
                return first.toMap().value(QStringLiteral("validSince")).toDateTime()
                    > second.toMap().value(QStringLiteral("validSince")).toDateTime();
            });
        }
    }

    processDiscoveredCertificates();
}

void ClientSideEncryptionTokenSelector::processDiscoveredCertificates()
{
    const auto certificates = _discoveredCertificates;
    for (const auto &entry : certificates) {
        const auto certificateData = entry.toMap();
        const auto sslCertificate = certificateData.value(QStringLiteral("certificate")).value<QSslCertificate>();
        if (sslCertificate.isNull()) {
            qCDebug(lcCseSelector) << "null certificate";
            continue;
        }
        // The list holds this one certificate and no host name is given. An empty result accepts
        // it; otherwise the errors are logged and the next entry gets its turn.
        const auto sslErrors = QSslCertificate::verify({sslCertificate});
        if (!sslErrors.isEmpty()) {
            for (const auto &error : sslErrors)
                qCInfo(lcCseSelector) << error;
            continue;
        }
        const auto fingerprint = sslCertificate.digest(QCryptographicHash::Sha256).toBase64();
        qCInfo(lcCseSelector) << "selected certificate" << certificateData.value(QStringLiteral("subject")) << "from"
                              << certificateData.value(QStringLiteral("issuer")) << "fingerprint" << fingerprint << "serialNumber"
                              << sslCertificate.serialNumber();
        // The list is sorted newest first, so this is the newest certificate that passed.
        // isSetupChanged follows even when the setter found the fingerprint unchanged. If no entry
        // gets here, the stored fingerprint stays as it was.
        setSha256Fingerprint(fingerprint);
        emit isSetupChanged();
        return;
    }
}

}
