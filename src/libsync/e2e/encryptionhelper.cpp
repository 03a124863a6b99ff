/*
 * Seals and opens data with AES-GCM and derives the key for the private key's envelope from a word
 * list. Small secrets travel as text envelopes, Base64 ciphertext plus tag, then the IV, joined by
 * a separator; files and buffers become raw ciphertext with the tag appended. Both routes set
 * their context up through setUpGcm, and files and buffers share one encrypting and one decrypting
 * loop over a QIODevice. StreamingDecryptor handles the same raw layout when it arrives in pieces,
 * keeping its context and position between calls. Failures come back as an empty array or false,
 * with the reason in the log.
 */
#include "libsync/e2e/encryptionhelper.h"

#include <QtCore/QBuffer>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QLoggingCategory>
#include <QtCore/QSaveFile>
#include <QtCore/QUuid>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <zlib.h>

// QtInfoMsg is the lowest level enabled by default, so the qCDebug lines below stay silent until
// the category is switched on, while the qCInfo failure messages show.
Q_LOGGING_CATEGORY(lcCseHelper, "brimvale.sync.clientsideencryption", QtInfoMsg)

namespace FRW {

namespace {
    // Every ciphertext here ends in a tag of this many bytes, and the decrypting code finds the
    // end of the ciphertext by subtracting it. Changing it makes data already stored unreadable.
    constexpr int e2EeTagSize = 16;
    // Bytes handed to the cipher in one step by the loops, not the AES block size. GCM gives the
    // same result however the input is cut, so this affects only buffer sizes and speed.
    constexpr int blockSize = 1024;
    // IV lengths for newly written envelopes. The reading side takes the length from the IV stored
    // in the envelope, so these do not limit what can be opened.
    constexpr int privateKeyIvSize = 12;
    constexpr int stringIvSize = 16;
    // Matches the 32-byte key of the AES-256 cipher that wraps the private key; a shorter result
    // would be refused by setUpGcm.
    constexpr int derivedKeySize = 32;

    // Goes through data(), which detaches a shared array first, so what OpenSSL writes does not
    // reach other copies. The const overload below uses constData() and leaves the sharing alone.
    unsigned char *unsignedData(QByteArray &array)
    {
        return reinterpret_cast<unsigned char *>(array.data());
    }
    const unsigned char *unsignedData(const QByteArray &array)
    {
        return reinterpret_cast<const unsigned char *>(array.constData());
    }

    // PBKDF2 with HMAC over the given digest. The same words give the same key only if salt,
    // iterations and digest all match too. A failure returns an empty array, which setUpGcm later
    // rejects as too short a key.
    QByteArray derive(const QString &wordlist, const QByteArray &salt, int iterations, const EVP_MD *digest)
    {
        QByteArray secretKey(derivedKeySize, '\0');
        const QByteArray password = wordlist.toLocal8Bit();
        const int ret = PKCS5_PBKDF2_HMAC(password.constData(), password.size(), unsignedData(salt), salt.size(),
            iterations, digest, derivedKeySize, unsignedData(secretKey));
        if (ret != 1) {
            // A key of zero bytes would lock the private key with a known key.
            qCWarning(lcCseHelper) << "Failed to generate encryption key";
            return {};
        }
        return secretKey;
    }

    // Sets a context up for AES-GCM in one direction: the cipher without padding, the IV's
    // length, then the key and the IV. A key shorter than the cipher's key, or no IV, is
    // refused: the cipher would read past the key. Returns what failed, for the caller's log
    // (nullptr once the context is ready).
    const char *setUpGcm(EVP_CIPHER_CTX *ctx, bool encrypt, const EVP_CIPHER *cipher, const QByteArray &key,
        const QByteArray &iv)
    {
        if (!ctx)
            return "Could not create context";
        // Both init functions have the same signature, so one pointer serves both directions
        // through the two calls below.
        const auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
        if (!init(ctx, cipher, nullptr, nullptr, nullptr))
            return "Could not init cipher";
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        // The length has to be set between choosing the cipher and passing the IV. GCM assumes 12
        // bytes otherwise, and a 16-byte string IV would be read only in part.
        if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr))
            return "Could not set iv length";
        // The null cipher keeps the one chosen above. A key longer than needed passes, and the
        // cipher reads just its leading bytes: 16 for AES-128, 32 for AES-256.
        if (key.size() < EVP_CIPHER_get_key_length(cipher) || iv.isEmpty()
            || !init(ctx, nullptr, nullptr, unsignedData(key), unsignedData(iv)))
            return "Could not set key and iv";
        return nullptr;
    }

    // Opens a GCM envelope (ciphertext + tag, IV); the plaintext only on a verified tag.
    QByteArray decryptEnvelope(const EVP_CIPHER *cipherType, const char *cipherName, const QByteArray &key, const QByteArray &data)
    {
        const auto parts = EncryptionHelper::splitCipherParts(data);
        if (parts.size() < 2) {
            qCInfo(lcCseHelper) << "Not enough parts found";
            return {};
        }
        QByteArray cipherText = QByteArray::fromBase64(parts.at(0));
        const QByteArray iv = QByteArray::fromBase64(parts.at(1));
        // Also keeps the split below valid: right() and chop() need at least a whole tag to
        // separate it from the ciphertext. A part of exactly 16 bytes is a tag with no ciphertext.
        if (cipherText.size() < e2EeTagSize) {
            qCInfo(lcCseHelper) << "Tag did not match!";
            return {};
        }
        const QByteArray e2EeTag = cipherText.right(e2EeTagSize);
        cipherText.chop(e2EeTagSize);

        CipherCtx ctx;
        if (const char *failed = setUpGcm(ctx, false, cipherType, key, iv)) {
            qCInfo(lcCseHelper) << cipherName << failed;
            return {};
        }
        QByteArray plain(cipherText.size() + e2EeTagSize, '\0');
        int len = 0;
        if (!EVP_DecryptUpdate(ctx, unsignedData(plain), &len, unsignedData(cipherText), cipherText.size())) {
            qCInfo(lcCseHelper) << "Could not decrypt";
            return {};
        }
        const int plainLength = len;
        QByteArray tag = e2EeTag;
        if (!EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, tag.size(), tag.data())) {
            qCInfo(lcCseHelper) << "Could not set e2EeTag";
            return {};
        }
        // The tag is compared here, so it must be set before this call, and nothing in plain may
        // be used until it returns 1.
        if (1 != EVP_DecryptFinal_ex(ctx, unsignedData(plain) + plainLength, &len)) {
            qCInfo(lcCseHelper) << "Tag did not match!";
            // Takes the failure off OpenSSL's per-thread error queue, so that a later
            // opensslErrorText or debugOpenssl does not report it as the cause of something else.
            ERR_clear_error();
            return {};
        }
        return QByteArray::fromBase64(plain.left(plainLength));
    }

    bool gzip(const QByteArray &input, QByteArray &output)
    {
        z_stream stream{};
        // 15 window bits + 16: a gzip header and trailer around the deflate stream.
        if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
            return false;
        // With at least deflateBound bytes of room, one deflate call with Z_FINISH can consume the
        // whole input, which is why there is no loop here. The array is cut to the bytes really
        // written afterwards.
        output.resize(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>(input.size()))) + 32);
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
        stream.avail_in = static_cast<uInt>(input.size());
        stream.next_out = reinterpret_cast<Bytef *>(output.data());
        stream.avail_out = static_cast<uInt>(output.size());
        const int ret = deflate(&stream, Z_FINISH);
        output.resize(static_cast<qsizetype>(stream.total_out));
        deflateEnd(&stream);
        return ret == Z_STREAM_END;
    }

    // Inflates in 16 KiB pieces because the unpacked size is not known beforehand. True means the
    // gzip trailer was reached and its checksum matched; on false, output may hold the part
    // unpacked so far and must be dropped. Empty input fails.
    bool gunzip(const QByteArray &input, QByteArray &output)
    {
        z_stream stream{};
        if (inflateInit2(&stream, 15 + 16) != Z_OK)
            return false;
        stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
        stream.avail_in = static_cast<uInt>(input.size());
        output.clear();
        char buffer[16384];
        int ret = Z_OK;
        while (ret == Z_OK) {
            stream.next_out = reinterpret_cast<Bytef *>(buffer);
            stream.avail_out = sizeof(buffer);
            ret = inflate(&stream, Z_NO_FLUSH);
            if (ret != Z_OK && ret != Z_STREAM_END)
                break;
            output.append(buffer, static_cast<qsizetype>(sizeof(buffer) - stream.avail_out));
            // Input used up with room left in the buffer means more bytes were expected. If the
            // buffer is full instead, inflate may still hold output, so the loop goes round once
            // more.
            if (ret == Z_OK && stream.avail_in == 0 && stream.avail_out != 0) {
                ret = Z_BUF_ERROR; // truncated stream
                break;
            }
        }
        inflateEnd(&stream);
        return ret == Z_STREAM_END;
    }

    // The encryption loop shared by files and buffers. The output device is written as we go.
    bool encryptDevice(const QByteArray &key, const QByteArray &iv, QIODevice *input, QIODevice *output, QByteArray &returnTag)
    {
        CipherCtx ctx;
        if (const char *failed = setUpGcm(ctx, true, EVP_aes_128_gcm(), key, iv)) {
            qCInfo(lcCseHelper) << failed;
            return false;
        }

        // OpenSSL's general bound for one update is the input length plus a cipher block less one
        // byte, here 1024 + 15 = 1039.
        QByteArray out(blockSize + e2EeTagSize - 1, '\0');
        int len = 0;
        while (!input->atEnd()) {
            const QByteArray data = input->read(blockSize);
            // The device said it was not at its end, so an empty read is an error; going on would
            // loop for ever or encrypt a shortened file.
            if (data.isEmpty()) {
                qCInfo(lcCseHelper) << "Could not read data from file";
                return false;
            }
            if (!EVP_EncryptUpdate(ctx, unsignedData(out), &len, unsignedData(data), data.size())) {
                qCInfo(lcCseHelper) << "Could not encrypt";
                return false;
            }
            if (output->write(out.constData(), len) != len) {
                qCInfo(lcCseHelper) << "Could not write encrypted data";
                return false;
            }
        }
        if (1 != EVP_EncryptFinal_ex(ctx, unsignedData(out), &len)) {
            qCInfo(lcCseHelper) << "Could finalize encryption";
            return false;
        }
        if (output->write(out.constData(), len) != len) {
            qCInfo(lcCseHelper) << "Could not write encrypted data";
            return false;
        }
        // The tag covers all the ciphertext and exists only once encryption has been finalized, so
        // it cannot be fetched earlier.
        QByteArray e2EeTag(e2EeTagSize, '\0');
        if (1 != EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, e2EeTagSize, e2EeTag.data())) {
            qCInfo(lcCseHelper) << "Could not get e2EeTag";
            return false;
        }
        returnTag = e2EeTag;
        if (output->write(e2EeTag) != e2EeTagSize) {
            qCInfo(lcCseHelper) << "Could not write encrypted data";
            return false;
        }
        return true;
    }

    // The decryption loop shared by files and buffers: ciphertext up to the last 16
    // bytes, then the tag. Returns true only when the tag verified.
    bool decryptDevice(const QByteArray &key, const QByteArray &iv, QIODevice *input, QIODevice *output, QtMsgType level)
    {
        const auto log = [level](const char *message) {
            if (level == QtWarningMsg)
                qCWarning(lcCseHelper) << message;
            else
                qCInfo(lcCseHelper) << message;
        };
        CipherCtx ctx;
        if (const char *failed = setUpGcm(ctx, false, EVP_aes_128_gcm(), key, iv)) {
            log(failed);
            return false;
        }

        const qint64 size = input->size();
        // For an input of 1056 bytes this is 1040: the loop reads 1024 and then 16, and the last
        // 16 bytes are left for the tag. An input shorter than a tag gives a negative end, so the
        // loop is skipped and the short tag read below fails.
        const qint64 cipherTextEnd = size - e2EeTagSize;
        QByteArray out(blockSize + e2EeTagSize - 1, '\0');
        int len = 0;
        while (input->pos() < cipherTextEnd) {
            // The limit keeps the last read from running into the tag, which would then be
            // decrypted as if it were ciphertext.
            const QByteArray data = input->read(qMin<qint64>(blockSize, cipherTextEnd - input->pos()));
            if (data.isEmpty()) {
                log("Could not read data from file");
                return false;
            }
            if (!EVP_DecryptUpdate(ctx, unsignedData(out), &len, unsignedData(data), data.size())) {
                log("Could not decrypt");
                return false;
            }
            if (output->write(out.constData(), len) != len) {
                log("Could not write decrypted data");
                return false;
            }
        }

        QByteArray e2EeTag = input->read(e2EeTagSize);
        if (e2EeTag.size() != e2EeTagSize
            || !EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, e2EeTag.size(), e2EeTag.data())) {
            log("Could not set expected e2EeTag");
            return false;
        }
        if (1 != EVP_DecryptFinal_ex(ctx, unsignedData(out), &len)) {
            log(level == QtWarningMsg ? "Could not finalize decryption" : "Could finalize decryption");
            ERR_clear_error();
            return false;
        }
        if (output->write(out.constData(), len) != len) {
            log("Could not write decrypted data");
            return false;
        }
        return true;
    }
}

namespace EncryptionHelper {

// Cryptographic random bytes from OpenSSL. An empty array signals failure, and callers must test
// for it before using the result as a key or IV. A size of zero also gives an empty array.
QByteArray generateRandom(int size)
{
    if (size < 0)
        return {};
    QByteArray result(size, '\0');
    if (RAND_bytes(unsignedData(result), size) != 1) {
        // Zero bytes would serve as a key or IV anyone can guess.
        qCInfo(lcCseHelper) << "Random byte generation failed!";
        return {};
    }
    return result;
}

// The UUID's 16 raw bytes as hex: 32 lowercase characters, without braces or hyphens, and
// unrelated to the real file name.
QByteArray generateRandomFilename()
{
    return QUuid::createUuid().toRfc4122().toHex();
}

QString plainFolderInTheWayMessage(const QString &folder)
{
    return QCoreApplication::translate("EncryptionHelper",
        "The folder %1 cannot be synced: a folder of that name with files that are not encrypted already exists on "
        "the server. Rename one of the two folders.")
        .arg(folder);
}

// This and the two functions below give different keys for the same words and salt, so an envelope
// opens only with the derivation that locked it. Changing the digest or the count here would shut
// out existing envelopes.
QByteArray generatePassword(const QString &wordlist, const QByteArray &salt)
{
    return derive(wordlist, salt, 600000, EVP_sha256());
}

QByteArray deprecatedSha1GeneratePassword(const QString &wordlist, const QByteArray &salt)
{
    return derive(wordlist, salt, 600000, EVP_sha1());
}

// Differs from the function above in the iteration count alone, which is enough to produce another
// key.
QByteArray deprecatedGeneratePassword(const QString &wordlist, const QByteArray &salt)
{
    return derive(wordlist, salt, 1024, EVP_sha1());
}

// The character '|' does not occur in Base64, so finding one settles the format. Both "a|b|c" and
// the older "afA==bfA==c" give a, b and c. Data with no separator comes back as a single part,
// which the callers' count checks reject.
QList<QByteArray> splitCipherParts(const QByteArray &data)
{
    const bool isOldFormat = !data.contains('|');
    QList<QByteArray> parts;
    if (!isOldFormat) {
        parts = data.split('|');
    } else {
        static const QByteArray separator = QByteArrayLiteral("fA==");
        qsizetype start = 0;
        for (qsizetype found = data.indexOf(separator); found >= 0; found = data.indexOf(separator, start)) {
            parts.append(data.mid(start, found - start));
            start = found + separator.size();
        }
        parts.append(data.mid(start));
    }
    // The parts are the wrapped key, its IV and salt: only their count is logged.
    qCInfo(lcCseHelper) << "found parts:" << parts.size() << "old format?" << isOldFormat;
    return parts;
}

// Returns ciphertext with tag, IV and salt, each in Base64 and joined by '|'. The salt plays no
// part in the encryption: it is carried along so that extractPrivateKeySalt can supply it when the
// key has to be derived again. The key needs at least 32 bytes.
QByteArray encryptPrivateKey(const QByteArray &key, const QByteArray &privateKey, const QByteArray &salt)
{
    // A new IV for each call, since GCM loses its protection if one key and IV pair encrypts two
    // messages. Wrapping the same key twice therefore gives different text.
    const QByteArray iv = generateRandom(privateKeyIvSize);
    if (iv.isEmpty())
        return {};

    CipherCtx ctx;
    if (const char *failed = setUpGcm(ctx, true, EVP_aes_256_gcm(), key, iv)) {
        qCInfo(lcCseHelper) << "aes 256:" << failed << opensslErrorText();
        return {};
    }

    const QByteArray privateKeyB64 = privateKey.toBase64();
    QByteArray cipher(privateKeyB64.size() + 32, '\0');
    int len = 0;
    if (!EVP_EncryptUpdate(ctx, unsignedData(cipher), &len, unsignedData(privateKeyB64), privateKeyB64.size())) {
        qCInfo(lcCseHelper) << "Error encrypting" << opensslErrorText();
        return {};
    }
    // Saved because the finalizing call overwrites len; the write position passed to that call
    // still uses the old value.
    int cipherLength = len;
    if (1 != EVP_EncryptFinal_ex(ctx, unsignedData(cipher) + len, &len)) {
        qCInfo(lcCseHelper) << "Error finalizing encryption" << opensslErrorText();
        return {};
    }
    cipherLength += len;

    QByteArray e2EeTag(e2EeTagSize, '\0');
    if (1 != EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, e2EeTagSize, e2EeTag.data())) {
        qCInfo(lcCseHelper) << "Error getting the e2EeTag" << opensslErrorText();
        return {};
    }

    const QByteArray cipherTextWithTag = cipher.left(cipherLength) + e2EeTag;
    return cipherTextWithTag.toBase64() + '|' + iv.toBase64() + '|' + salt.toBase64();
}

// The key must come from the salt stored in this same data, so extractPrivateKeySalt and the
// derivation go first. A wrong word list shows up as a tag mismatch and gives an empty result.
QByteArray decryptPrivateKey(const QByteArray &key, const QByteArray &data)
{
    return decryptEnvelope(EVP_aes_256_gcm(), "aes 256:", key, data);
}

// Needs the third part, which encryptPrivateKey writes; an envelope from encryptStringSymmetric
// has two parts and yields an empty array. No key is needed, as the salt is stored in the clear.
QByteArray extractPrivateKeySalt(const QByteArray &data)
{
    const auto parts = splitCipherParts(data);
    if (parts.size() < 3) {
        qCInfo(lcCseHelper) << "Not enough parts found";
        return {};
    }
    return QByteArray::fromBase64(parts.at(2));
}

// Parses the PEM and writes the same key again in PKCS#8 form. The null cipher and password mean
// that the result is not encrypted. Input that does not parse as a private key gives an empty
// array.
QByteArray pkcs8PemFromPrivateKey(QByteArray privateKeyPem)
{
    Bio privateKeyBio;
    BIO_write(privateKeyBio, privateKeyPem.constData(), privateKeyPem.size());
    auto pkey = PKey::fromPemPrivateKey(privateKeyBio);
    if (!static_cast<EVP_PKEY *>(pkey))
        return {};
    Bio pemBio;
    if (PEM_write_bio_PKCS8PrivateKey(pemBio, pkey, nullptr, nullptr, 0, nullptr, nullptr) <= 0)
        return {};
    return bioToByteArray(pemBio);
}

// Like encryptPrivateKey, but with AES-128, a 16-byte IV and no salt part. Five bytes become 8 in
// Base64, 24 with the tag and 32 characters once encoded; with '|' and 24 characters of IV the
// envelope has 57.
QByteArray encryptStringSymmetric(const QByteArray &key, const QByteArray &data)
{
    const QByteArray iv = generateRandom(stringIvSize);
    if (iv.isEmpty())
        return {};

    CipherCtx ctx;
    if (const char *failed = setUpGcm(ctx, true, EVP_aes_128_gcm(), key, iv)) {
        qCInfo(lcCseHelper) << "aes 128:" << failed << opensslErrorText();
        return {};
    }

    const QByteArray dataB64 = data.toBase64();
    QByteArray cipher(dataB64.size() + e2EeTagSize, '\0');
    int len = 0;
    if (!EVP_EncryptUpdate(ctx, unsignedData(cipher), &len, unsignedData(dataB64), dataB64.size())) {
        qCInfo(lcCseHelper) << "Error encrypting" << opensslErrorText();
        return {};
    }
    int cipherLength = len;
    if (1 != EVP_EncryptFinal_ex(ctx, unsignedData(cipher) + len, &len)) {
        qCInfo(lcCseHelper) << "Error finalizing encryption" << opensslErrorText();
        return {};
    }
    cipherLength += len;

    QByteArray e2EeTag(e2EeTagSize, '\0');
    if (1 != EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, e2EeTagSize, e2EeTag.data())) {
        qCInfo(lcCseHelper) << "Error getting the e2EeTag" << opensslErrorText();
        return {};
    }
    return QByteArray(cipher.left(cipherLength) + e2EeTag).toBase64() + '|' + iv.toBase64();
}

// Empty on any failure, including an envelope sealed under another key. Additional parts after the
// IV do no harm.
QByteArray decryptStringSymmetric(const QByteArray &key, const QByteArray &data)
{
    return decryptEnvelope(EVP_aes_128_gcm(), "aes 128:", key, data);
}

// Logs and empties the calling thread's OpenSSL error queue. ERR_get_error_all removes each entry
// as it reads it, so the loop ends when none is left and a second call logs nothing.
void debugOpenssl()
{
    if (ERR_peek_error() == 0)
        return;
    const char *file = nullptr;
    int line = 0;
    unsigned long errorCode = 0;
    while ((errorCode = ERR_get_error_all(&file, &line, nullptr, nullptr, nullptr)) != 0) {
        char buffer[256];
        ERR_error_string_n(errorCode, buffer, sizeof(buffer));
        qCWarning(lcCseHelper) << buffer << file << line;
    }
}

// Opens and closes both files itself, so they must be passed closed. Opening the output for
// writing discards its old content, and after a false result it may be left with partial
// ciphertext. Key and IV are needed again for decryption and are not written to the file.
bool fileEncryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output, QByteArray &returnTag)
{
    if (!input->open(QIODevice::ReadOnly)) {
        qCWarning(lcCseHelper) << "Could not open input file for reading" << input->errorString();
        return false;
    }
    if (!output->open(QIODevice::WriteOnly)) {
        qCWarning(lcCseHelper) << "Could not oppen output file for writing" << output->errorString();
        input->close();
        return false;
    }
    qCDebug(lcCseHelper) << "Starting to encrypt the file" << input->fileName() << input->atEnd();
    const bool ok = encryptDevice(key, iv, input, output, returnTag);
    input->close();
    output->close();
    if (ok)
        qCDebug(lcCseHelper) << "File Encrypted Successfully";
    return ok;
}

// The output object only supplies the file name and is not opened here. Whatever stood under that
// name stays as it was unless the whole decryption and the final commit succeed.
bool fileDecryption(const QByteArray &key, const QByteArray &iv, QFile *input, QFile *output)
{
    if (!input->open(QIODevice::ReadOnly)) {
        qCWarning(lcCseHelper) << "Failed to open input file";
        return false;
    }
    // The plaintext goes to a temporary file beside the output and replaces it only
    // after the tag verified: nothing unauthenticated ever appears under the output's name.
    QSaveFile target(output->fileName());
    if (output->fileName().isEmpty() || !target.open(QIODevice::WriteOnly)) {
        qCWarning(lcCseHelper) << "Failed to open output file";
        input->close();
        return false;
    }
    const bool ok = decryptDevice(key, iv, input, &target, QtInfoMsg);
    input->close();
    if (!ok) {
        // Makes sure the temporary file can no longer be committed; it is discarded along with its
        // unverified plaintext.
        target.cancelWriting();
        return false;
    }
    if (!target.commit()) {
        qCWarning(lcCseHelper) << "Failed to open output file" << target.errorString();
        return false;
    }
    return true;
}

// The output holds ciphertext plus tag, and returnTag the same tag once more. Both are assigned
// only after success, so a failure leaves the caller's arrays untouched. Empty input draws a
// warning but is still processed, giving an output of just the 16-byte tag.
bool dataEncryption(const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output, QByteArray &returnTag)
{
    if (input.isEmpty())
        qCWarning(lcCseHelper) << "Could not use empty input data";

    // QBuffer wants a pointer to a non-const array. The separate result also lets a caller pass
    // one array as both input and output.
    QByteArray inputCopy = input;
    QBuffer inputBuffer(&inputCopy);
    if (!inputBuffer.open(QIODevice::ReadOnly)) {
        qCWarning(lcCseHelper) << "Could not open input buffer for reading" << inputBuffer.errorString();
        return false;
    }
    QByteArray result;
    QBuffer outputBuffer(&result);
    if (!outputBuffer.open(QIODevice::WriteOnly)) {
        qCWarning(lcCseHelper) << "Could not oppen output buffer for writing" << outputBuffer.errorString();
        return false;
    }
    qCDebug(lcCseHelper) << "Starting to encrypt a buffer";
    QByteArray tag;
    if (!encryptDevice(key, iv, &inputBuffer, &outputBuffer, tag))
        return false;
    outputBuffer.close();
    output = result;
    returnTag = tag;
    qCDebug(lcCseHelper) << "Buffer Encrypted Successfully";
    return true;
}

// Expects the tag as the last 16 bytes of the input, as dataEncryption leaves it. Empty input
// fails in decryptDevice because there is no tag to read.
bool dataDecryption(const QByteArray &key, const QByteArray &iv, const QByteArray &input, QByteArray &output)
{
    if (input.isEmpty())
        qCWarning(lcCseHelper) << "Could not use empty input data";

    QByteArray inputCopy = input;
    QBuffer inputBuffer(&inputCopy);
    if (!inputBuffer.open(QIODevice::ReadOnly)) {
        qCWarning(lcCseHelper) << "Could not open input buffer for reading" << inputBuffer.errorString();
        return false;
    }
    QByteArray result;
    QBuffer outputBuffer(&result);
    if (!outputBuffer.open(QIODevice::WriteOnly)) {
        qCWarning(lcCseHelper) << "Could not oppen output buffer for writing" << outputBuffer.errorString();
        return false;
    }
    if (!decryptDevice(key, iv, &inputBuffer, &outputBuffer, QtWarningMsg))
        return false;
    // The tag has been verified by now, so the plaintext may be handed to the caller; until here
    // it stayed in the local result.
    outputBuffer.close();
    output = result;
    return true;
}

// Compression has to come first, as ciphertext has no patterns left to shrink. An empty return
// means failure without doubt, because a successful one holds at least the tag, even for empty
// input.
QByteArray gzipThenEncryptData(const QByteArray &key, const QByteArray &inputData, const QByteArray &iv, QByteArray &returnTag)
{
    QByteArray compressed;
    if (!gzip(inputData, compressed))
        return {};
    returnTag.clear();
    QByteArray output;
    if (!dataEncryption(key, iv, compressed, output, returnTag))
        return {};
    return output;
}

// Unpacks only bytes whose tag has verified, so gunzip never sees altered data. An empty return
// may mean a failure or content that was itself empty; the function does not tell them apart.
QByteArray decryptThenUnGzipData(const QByteArray &key, const QByteArray &inputData, const QByteArray &iv)
{
    QByteArray decrypted;
    if (!dataDecryption(key, iv, inputData, decrypted)) {
        qCWarning(lcCseHelper) << "Could not decrypt";
        return {};
    }
    QByteArray result;
    if (!gunzip(decrypted, result))
        return {};
    return result;
}

// The total size counts the ciphertext and its tag, so 3000 bytes of content need 3016. A
// constructor cannot return an error: bad arguments leave the object uninitialized, and
// chunkDecryption then refuses every call.
StreamingDecryptor::StreamingDecryptor(const QByteArray &key, const QByteArray &iv, quint64 totalSize)
    : _totalSize(totalSize)
{
    if (!_ctx || key.isEmpty() || iv.isEmpty() || totalSize == 0)
        return;
    if (const char *failed = setUpGcm(_ctx, false, EVP_aes_128_gcm(), key, iv)) {
        qCCritical(lcCseHelper) << failed;
        return;
    }
    _isInitialized = true;
}

// Chunks must come in order and without gaps, as the context carries on from the previous one.
// With a total of 3016, chunks of 2000 and 1016 give 2000 and 1000 bytes. Plaintext of earlier
// chunks is returned before the tag can be checked, so the caller must treat it as provisional
// until isFinished is true.
QByteArray StreamingDecryptor::chunkDecryption(const char *input, quint64 chunkSize)
{
    QByteArray byteArray;
    QBuffer buffer(&byteArray);
    buffer.open(QIODevice::WriteOnly);

    if (!_isInitialized) {
        qCCritical(lcCseHelper) << "Decryption failed. Decryptor is not initialized!";
        return {};
    }
    if (!buffer.isOpen() || !buffer.isWritable()) {
        qCCritical(lcCseHelper) << "Decryption failed. Incorrect output device!";
        return {};
    }
    if (!input) {
        qCCritical(lcCseHelper) << "Decryption failed. Incorrect input!";
        return {};
    }
    if (chunkSize == 0) {
        qCCritical(lcCseHelper) << "Decryption failed. Incorrect chunkSize!";
        return {};
    }
    if (_decryptedSoFar == 0)
        qCDebug(lcCseHelper) << "Decryption started";

    // Compared by subtraction because _decryptedSoFar does not exceed the total, whereas adding a
    // huge chunkSize could wrap round. After the last chunk nothing remains, so any further chunk
    // is refused here.
    if (chunkSize > _totalSize - _decryptedSoFar) {
        qCCritical(lcCseHelper) << "Decryption failed. Chunk is out of range!";
        return {};
    }

    const bool isLastChunk = _decryptedSoFar + chunkSize == _totalSize;
    // A chunk that is not the last may not end inside the tag: its bytes would be
    // taken for ciphertext and the tag could never be verified.
    if (!isLastChunk && _totalSize - (_decryptedSoFar + chunkSize) < quint64(e2EeTagSize)) {
        qCCritical(lcCseHelper) << "Decryption failed. e2EeTag is missing!";
        return {};
    }
    const qint64 bytesToDecrypt = isLastChunk ? qint64(chunkSize) - e2EeTagSize : qint64(chunkSize);
    // A last chunk of exactly 16 bytes is allowed: it holds the tag alone and gives an empty array
    // on success. A total of 10 sent as one chunk would leave -6 bytes to decrypt and is refused.
    if (!(bytesToDecrypt > 0 || chunkSize == quint64(e2EeTagSize))) {
        qCCritical(lcCseHelper) << "Decryption failed. Invalid input size: " << bytesToDecrypt << " !";
        return {};
    }

    QByteArray decryptedBlock(blockSize + e2EeTagSize - 1, '\0');
    qint64 inputPos = 0;
    while (inputPos < bytesToDecrypt) {
        const qint64 toRead = qMin<qint64>(blockSize, bytesToDecrypt - inputPos);
        const QByteArray encryptedBlock(input + inputPos, toRead);
        if (encryptedBlock.isEmpty()) {
            qCCritical(lcCseHelper) << "Could not read data from the input buffer.";
            return {};
        }
        int outLen = 0;
        if (!EVP_DecryptUpdate(_ctx, unsignedData(decryptedBlock), &outLen, unsignedData(encryptedBlock), encryptedBlock.size())) {
            qCCritical(lcCseHelper) << "Could not decrypt";
            return {};
        }
        if (buffer.write(decryptedBlock.constData(), outLen) != outLen) {
            qCCritical(lcCseHelper) << "Failed to write decrypted data to device.";
            return {};
        }
        // Moves on with each block, in step with the cipher context. If a later block fails, the
        // chunk cannot simply be passed in again, because part of it has already been consumed.
        _decryptedSoFar += quint64(toRead);
        inputPos += toRead;
    }

    if (isLastChunk) {
        if (qint64(chunkSize) - inputPos != e2EeTagSize) {
            qCCritical(lcCseHelper) << "Decryption failed. e2EeTag is missing!";
            return {};
        }
        QByteArray e2EeTag(input + inputPos, e2EeTagSize);
        if (!EVP_CIPHER_CTX_ctrl(_ctx, EVP_CTRL_GCM_SET_TAG, e2EeTag.size(), e2EeTag.data())) {
            qCCritical(lcCseHelper) << "Could not set expected e2EeTag";
            return {};
        }
        int outLen = 0;
        if (1 != EVP_DecryptFinal_ex(_ctx, unsignedData(decryptedBlock), &outLen)) {
            qCCritical(lcCseHelper) << "Could finalize decryption";
            ERR_clear_error();
            return {};
        }
        if (buffer.write(decryptedBlock.constData(), outLen) != outLen) {
            qCCritical(lcCseHelper) << "Failed to write decrypted data to device.";
            return {};
        }
        // Brings the count up to the total, tag included. Together with the flag this happens only
        // after the tag has verified.
        _decryptedSoFar += e2EeTagSize;
        _isFinished = true;
    }
    if (_isFinished)
        qCDebug(lcCseHelper) << "Decryption complete";
    return byteArray;
}

// To be checked after construction, since it is the only sign that the key, IV and size were
// accepted.
bool StreamingDecryptor::isInitialized() const
{
    return _isInitialized;
}

// True once the last chunk's tag has verified, and the way to tell a successful tag-only chunk
// from a failure, as both return an empty array.
bool StreamingDecryptor::isFinished() const
{
    return _isFinished;
}

}

}
