#pragma once
// Which certificate of a PKCS#11 token the end-to-end identity uses (its SHA-256
// fingerprint), and the background search for suitable token certificates.

#include "libsync/reziviorlib.h"

#include <QtCore/QFuture>
#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QVariant>

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;

class REZIVIROR_EXPORT ClientSideEncryptionTokenSelector : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool isSetup READ isSetup NOTIFY isSetupChanged)
    Q_PROPERTY(QByteArray sha256Fingerprint READ sha256Fingerprint WRITE setSha256Fingerprint NOTIFY sha256FingerprintChanged)

public:
    explicit ClientSideEncryptionTokenSelector(QObject *parent = nullptr);

    [[nodiscard]] bool isSetup() const;
    [[nodiscard]] QByteArray sha256Fingerprint() const;
    void clear();

    // The certificates the last search found (entries as QVariantMap), newest first.
    [[nodiscard]] QList<QVariant> discoveredCertificates() const;

signals:
    void isSetupChanged();
    void sha256FingerprintChanged();
    void failedToInitialize(const FRW::AccountPtr &account);

public slots:
    // Searches the tokens of the PKCS#11 driver module on the global thread pool.
    // The account is kept alive by the task until the search has ended.
    QFuture<void> searchForCertificates(const FRW::AccountPtr &account, const QString &driverModulePath);
    void setSha256Fingerprint(const QByteArray &sha256Fingerprint);

private:
    void discoverCertificates(const FRW::AccountPtr &account, const QString &driverModulePath);
    void processDiscoveredCertificates();

    QList<QVariant> _discoveredCertificates;
    QByteArray _sha256Fingerprint;
};

}
