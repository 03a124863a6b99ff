/*
 * Wraps libsodium's sealed boxes and Ed25519 check, and loads or creates the device's X25519 key
 * pair. The static functions hold no state and answer bad sizes or failed decryption with an empty
 * array or false. The keychain path is asynchronous: loadOrCreateDeviceKey starts a read job whose
 * end either emits a signal or leads to generateAndStore, whose write job then emits one. Only the
 * private key is stored; the public key is recomputed from it on each load.
 */
#include "libsync/managed/managedclientcrypto.h"

#include "libsync/config/theme.h"

#include "libsync/config/keychainaccess.h"
#include <sodium.h>

namespace FRW {

ManagedClientCrypto::ManagedClientCrypto(QObject *parent)
    : QObject(parent)
{
}

QByteArray ManagedClientCrypto::toBase64Url(const QByteArray &bytes)
{
    return bytes.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals);
}

QByteArray ManagedClientCrypto::fromBase64UrlLenient(const QByteArray &text)
{
    QByteArray clean;
    // Everything outside the base64url alphabet is dropped, "=" and line breaks included. "+" and
    // "/" are dropped too, not translated, so the input must already be base64url.
    clean.reserve(text.size());
    for (const char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
            clean.append(c);
    }
    return QByteArray::fromBase64(clean, QByteArray::Base64UrlEncoding);
}

QByteArray ManagedClientCrypto::fromBase64UrlStrict(const QByteArray &text, bool *ok)
{
    auto result = QByteArray::fromBase64Encoding(text, QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    // Empty text decodes without error to an empty array, so only ok tells it from rejected text.
    if (ok)
        *ok = bool(result);
    return result ? result.decoded : QByteArray();
}

QByteArray ManagedClientCrypto::seal(const QByteArray &plaintext, const QByteArray &recipientPublicKey)
{
    if (recipientPublicKey.size() != crypto_box_PUBLICKEYBYTES || sodium_init() < 0)
        return {};
    // A sealed box is 48 bytes longer than its plaintext (a 32-byte one-time public key and a
    // 16-byte tag), so 100 bytes become 148.
    QByteArray out(plaintext.size() + qsizetype(crypto_box_SEALBYTES), Qt::Uninitialized);
    if (crypto_box_seal(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(plaintext.constData()),
            quint64(plaintext.size()), reinterpret_cast<const unsigned char *>(recipientPublicKey.constData()))
        != 0)
        return {};
    return out;
}

QByteArray ManagedClientCrypto::open(const QByteArray &ciphertext, const QByteArray &publicKey, const QByteArray &privateKey)
{
    // The minimum length keeps the subtraction below from going negative. A box of exactly that
    // length holds an empty message, which returns the same empty array as a failure.
    if (publicKey.size() != crypto_box_PUBLICKEYBYTES || privateKey.size() != crypto_box_SECRETKEYBYTES
        || ciphertext.size() < qsizetype(crypto_box_SEALBYTES) || sodium_init() < 0)
        return {};
    QByteArray out(ciphertext.size() - qsizetype(crypto_box_SEALBYTES), Qt::Uninitialized);
    if (crypto_box_seal_open(reinterpret_cast<unsigned char *>(out.data()), reinterpret_cast<const unsigned char *>(ciphertext.constData()),
            quint64(ciphertext.size()), reinterpret_cast<const unsigned char *>(publicKey.constData()),
            reinterpret_cast<const unsigned char *>(privateKey.constData()))
        != 0)
        return {};
    return out;
}

bool ManagedClientCrypto::verifySignature(const QByteArray &signature, const QByteArray &message, const QByteArray &publicKey)
{
    // libsodium takes the signature and key as bare pointers and reads fixed lengths, so shorter
    // arrays must be stopped here.
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES || sodium_init() < 0)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
               reinterpret_cast<const unsigned char *>(message.constData()), quint64(message.size()),
               reinterpret_cast<const unsigned char *>(publicKey.constData()))
        == 0;
}

void ManagedClientCrypto::loadOrCreateDeviceKey()
{
    if (sodium_init() < 0) {
        // This signal fires before the call returns, so receivers must be connected beforehand.
        emit deviceKeyFailed(QStringLiteral("Could not initialise libsodium"));
        return;
    }
    auto *job = new KeychainAccess::ReadPasswordJob(Theme::instance()->appName(), this);
    job->setKey(QString::fromLatin1(keychainKey));
    connect(job, &KeychainAccess::Job::finished, this, [this, job] {
        if (job->error() == QKeychain::NoError) {
            const QByteArray privateKey = fromBase64UrlLenient(job->textData().toLatin1());
            // A stored value of any other length falls through to generateAndStore, just as a
            // missing entry does.
            if (privateKey.size() == crypto_box_SECRETKEYBYTES) {
                QByteArray publicKey(crypto_box_PUBLICKEYBYTES, Qt::Uninitialized);
                crypto_scalarmult_base(reinterpret_cast<unsigned char *>(publicKey.data()),
                    reinterpret_cast<const unsigned char *>(privateKey.constData()));
                emit deviceKeyReady(publicKey, privateKey);
                return;
            }
        } else if (job->error() != QKeychain::EntryNotFound) {
            // A locked or unavailable store never gets its key replaced.
            emit deviceKeyFailed(job->errorString());
            return;
        }
        generateAndStore();
    });
    job->start();
}

void ManagedClientCrypto::generateAndStore()
{
    QByteArray publicKey(crypto_box_PUBLICKEYBYTES, Qt::Uninitialized);
    QByteArray privateKey(crypto_box_SECRETKEYBYTES, Qt::Uninitialized);
    crypto_box_keypair(reinterpret_cast<unsigned char *>(publicKey.data()), reinterpret_cast<unsigned char *>(privateKey.data()));
    auto *job = new KeychainAccess::WritePasswordJob(Theme::instance()->appName(), this);
    job->setKey(QString::fromLatin1(keychainKey));
    job->setTextData(QString::fromLatin1(toBase64Url(privateKey)));
    // The pair is announced only once the keychain has accepted it, so no key is handed out that
    // the next start could not load.
    connect(job, &KeychainAccess::Job::finished, this, [this, job, publicKey, privateKey] {
        if (job->error() != QKeychain::NoError) {
            emit deviceKeyFailed(job->errorString());
            return;
        }
        emit deviceKeyReady(publicKey, privateKey);
    });
    job->start();
}

}
