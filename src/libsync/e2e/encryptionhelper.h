#pragma once
// Encryption primitives of end-to-end encryption: random bytes, key derivation,
// the private-key and string envelopes, AES-GCM file and buffer encryption, the
// streaming decryptor (RSA wrapping of keys
// for certificates is declared with the identity in clientsideencryption.h).

#include "libsync/reziviorlib.h"
#include "libsync/e2e/clientsideencryptionprimitives.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <optional>

class QFile;

namespace FRW {

namespace EncryptionHelper {

    // size bytes from the system's strong random source; empty when the source failed.
    REZIVIROR_EXPORT QByteArray generateRandom(int size);
    // 32 lowercase hexadecimal characters of a random UUID.
    REZIVIROR_EXPORT QByteArray generateRandomFilename();
    // The error of an encrypted folder that meets a plain folder of the same name on the
    // server (files in the clear already inside): the two are not taken for one folder.
    REZIVIROR_EXPORT QString plainFolderInTheWayMessage(const QString &folder);

    // 32-byte keys from the mnemonic; empty when the derivation failed.
    REZIVIROR_EXPORT QByteArray generatePassword(const QString &wordlist, const QByteArray &salt);
    REZIVIROR_EXPORT QByteArray deprecatedSha1GeneratePassword(const QString &wordlist, const QByteArray &salt);
    REZIVIROR_EXPORT QByteArray deprecatedGeneratePassword(const QString &wordlist, const QByteArray &salt);

    REZIVIROR_EXPORT QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt);
    REZIVIROR_EXPORT QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data);
    REZIVIROR_EXPORT QByteArray extractPrivateKeySalt(const QByteArray &data);
    // Unencrypted PKCS#8 PEM text of a PEM private key; empty when the bytes hold no key.
    REZIVIROR_EXPORT QByteArray pkcs8PemFromPrivateKey(QByteArray privateKeyPem);

    REZIVIROR_EXPORT QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data);
    REZIVIROR_EXPORT QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data);

    // The parts of an envelope, split at "|" or at the older "fA==" separator.
    REZIVIROR_EXPORT QList<QByteArray> splitCipherParts(const QByteArray &data);

    REZIVIROR_EXPORT void debugOpenssl();

    REZIVIROR_EXPORT bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output, QByteArray &returnTag);
    // Writes the output only once the tag has been verified: the plaintext goes to a
    // temporary file beside the output that replaces it on success.
    REZIVIROR_EXPORT bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output);
    REZIVIROR_EXPORT bool dataEncryption(const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output, QByteArray &returnTag);
    // The output receives the plaintext only once the tag has been verified.
    REZIVIROR_EXPORT bool dataDecryption(const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output);

    REZIVIROR_EXPORT QByteArray gzipThenEncryptData(const QByteArray &key, const QByteArray &inputData, const QByteArray &iv, QByteArray &returnTag);
    REZIVIROR_EXPORT QByteArray decryptThenUnGzipData(const QByteArray &key, const QByteArray &inputData, const QByteArray &iv);

    // Decrypts an encrypted download as its bytes arrive. The final call must carry
    // the whole 16-byte tag; the plaintext it returns before that call is not yet
    // authenticated, so callers keep it away from the target until isFinished().
    class REZIVIROR_EXPORT StreamingDecryptor
    {
    public:
        StreamingDecryptor(const QByteArray &key, const QByteArray &iv, quint64 totalSize);
        ~StreamingDecryptor() = default;
        StreamingDecryptor(const StreamingDecryptor &) = delete;
        StreamingDecryptor &operator=(const StreamingDecryptor &) = delete;

        QByteArray chunkDecryption(const char *input, quint64 chunkSize);

        [[nodiscard]] bool isInitialized() const;
        [[nodiscard]] bool isFinished() const;

    private:
        CipherCtx _ctx;
        bool _isInitialized = false;
        bool _isFinished = false;
        quint64 _decryptedSoFar = 0;
        quint64 _totalSize = 0;
    };

}

}
