/*
 * Holds the account weakly and announces a token fingerprint only when it really changes.
 */
#include "libsync/clientsideencryption.h"

#include "libsync/account.h"

namespace FRW {

ClientSideEncryptionTokenSelector::ClientSideEncryptionTokenSelector(QObject *parent)
    : QObject(parent)
{
}

void ClientSideEncryptionTokenSelector::setSha256Fingerprint(const QByteArray &sha256Fingerprint)
{
    // Setting an equal value emits nothing, so a slot that writes it back cannot loop.
    if (_sha256Fingerprint == sha256Fingerprint) {
        return;
    }
    _sha256Fingerprint = sha256Fingerprint;
    emit sha256FingerprintChanged();
}

ClientSideEncryption::ClientSideEncryption() = default;

void ClientSideEncryption::setAccount(const AccountPtr &account)
{
    _account = account.toWeakRef();
}

}
