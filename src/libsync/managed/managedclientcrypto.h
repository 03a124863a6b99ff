#pragma once
// The managed device's X25519 key pair, kept in the system keychain, and the
// sealed boxes built on it ("X25519-XSalsa20-Poly1305-SealedBox"). Also the
// base64url forms in which keys, signatures and ciphertexts travel.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QObject>

namespace FRW {

class REZIVIROR_EXPORT ManagedClientCrypto : public QObject
{
    Q_OBJECT
public:
    explicit ManagedClientCrypto(QObject *parent = nullptr);

    static constexpr char keychainKey[] = "managed-client-x25519-private-v1";

    // Reads the private key from the keychain or creates and stores a new one;
    // answers with exactly one of the two signals.
    void loadOrCreateDeviceKey();

    static QByteArray seal(const QByteArray &plaintext, const QByteArray &recipientPublicKey);
    static QByteArray open(const QByteArray &ciphertext, const QByteArray &publicKey, const QByteArray &privateKey);
    // Ed25519 detached signature check over the exact bytes.
    static bool verifySignature(const QByteArray &signature, const QByteArray &message, const QByteArray &publicKey);

    // base64url without "=" padding.
    static QByteArray toBase64Url(const QByteArray &bytes);
    // Lenient: padding optional, characters outside the alphabet skipped.
    static QByteArray fromBase64UrlLenient(const QByteArray &text);
    // Strict: any character outside the alphabet (padding at the end aside)
    // rejects the whole value (empty result, ok false).
    static QByteArray fromBase64UrlStrict(const QByteArray &text, bool *ok = nullptr);

signals:
    void deviceKeyReady(const QByteArray &publicKey, const QByteArray &privateKey);
    void deviceKeyFailed(const QString &error);

private:
    void generateAndStore();
};

}
