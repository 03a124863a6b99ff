#pragma once
// The account's end-to-end encryption key holder, as far as the account needs
// it: its account reference, the migration signal and the token selector.

#include "libsync/reziviorlib.h"

#include <QtCore/QObject>
#include <QtCore/QSharedPointer>
#include <QtCore/QWeakPointer>

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;

// Which hardware-token certificate to use, by its SHA-256 fingerprint.
class REZIVIROR_EXPORT ClientSideEncryptionTokenSelector : public QObject
{
    Q_OBJECT

public:
    explicit ClientSideEncryptionTokenSelector(QObject *parent = nullptr);
    QByteArray sha256Fingerprint() const { return _sha256Fingerprint; }
    void setSha256Fingerprint(const QByteArray &sha256Fingerprint);

signals:
    void sha256FingerprintChanged();

private:
    QByteArray _sha256Fingerprint;
};

class REZIVIROR_EXPORT ClientSideEncryption : public QObject
{
    Q_OBJECT

public:
    ClientSideEncryption();

    // The key holder lives inside its account: it keeps only a weak reference,
    // so the account ends with its last outside reference.
    void setAccount(const AccountPtr &account);
    AccountPtr account() const { return _account.toStrongRef(); }

    ClientSideEncryptionTokenSelector *usbTokenInformation() { return &_usbTokenInformation; }

signals:
    void userCertificateNeedsMigrationChanged();

private:
    QWeakPointer<Account> _account;
    ClientSideEncryptionTokenSelector _usbTokenInformation;
};

}
