/*
 * Gives OpenSSL and libp11 handles an owner that frees them. Factories and constructors wrap the
 * raw pointer, a move leaves null in the source, and the destructors free whatever remains. A
 * failed allocation or parse shows up as a holder around null, not as an exception. PEM text is
 * read from a Bio, and bioToByteArray copies what was written to one back out.
 */
#include "libsync/e2e/clientsideencryptionprimitives.h"

#include <QtCore/QtGlobal>

#include <libp11.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <utility>

namespace FRW {

PKey::~PKey()
{
    EVP_PKEY_free(_pkey);
}

PKey::PKey(PKey &&other) noexcept
    : _pkey(std::exchange(other._pkey, nullptr))
{
}

PKey &PKey::operator=(PKey &&other) noexcept
{
    // Without this test a self-move would free the key and then keep the dangling pointer.
    if (this != &other) {
        EVP_PKEY_free(_pkey);
        _pkey = std::exchange(other._pkey, nullptr);
    }
    return *this;
}

PKey PKey::generate(PKeyCtx &ctx)
{
    EVP_PKEY *pkey = nullptr;
    if (EVP_PKEY_keygen(ctx, &pkey) <= 0) {
        // EVP_PKEY_free accepts null, so this is right whether or not the failed call had set
        // pkey.
        EVP_PKEY_free(pkey);
        pkey = nullptr;
    }
    return PKey(pkey);
}

PKey PKey::fromPemPrivateKey(Bio &bio)
{
    return PKey(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
}

PKey PKey::fromPemPublicKey(Bio &bio)
{
    return PKey(PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr));
}

PKey PKey::fromTokenPrivateKey(PKCS11_KEY *key)
{
    return PKey(key ? PKCS11_get_private_key(key) : nullptr);
}

PKeyCtx::PKeyCtx(int id, ENGINE *engine)
    : _ctx(EVP_PKEY_CTX_new_id(id, engine))
{
}

PKeyCtx::~PKeyCtx()
{
    EVP_PKEY_CTX_free(_ctx);
}

PKeyCtx::PKeyCtx(PKeyCtx &&other) noexcept
    : _ctx(std::exchange(other._ctx, nullptr))
{
}

PKeyCtx PKeyCtx::forKey(EVP_PKEY *pkey, ENGINE *engine)
{
    // The private default constructor makes no context, so a null pkey gives an empty holder.
    PKeyCtx ctx;
    ctx._ctx = pkey ? EVP_PKEY_CTX_new(pkey, engine) : nullptr;
    return ctx;
}

Bio::Bio()
    : _bio(BIO_new(BIO_s_mem()))
{
}

Bio::~Bio()
{
    BIO_free_all(_bio);
}

QByteArray bioToByteArray(Bio &bio)
{
    if (!static_cast<BIO *>(bio))
        return {};
    const auto pending = static_cast<qsizetype>(BIO_ctrl_pending(bio));
    // BIO_read takes an int length, so the count is capped before it is narrowed.
    const int length = static_cast<int>(qMin<qsizetype>(pending, std::numeric_limits<int>::max()));
    QByteArray result(length, '\0');
    if (length > 0) {
        const int read = BIO_read(bio, result.data(), length);
        // BIO_read gives 0 or less when it reads nothing; a result of -1 with 1200 bytes pending
        // thus becomes an empty array.
        result.truncate(qMax(read, 0));
    }
    return result;
}

QByteArray opensslErrorText()
{
    Bio bio;
    ERR_print_errors(bio);
    return bioToByteArray(bio);
}

X509Certificate::~X509Certificate()
{
    X509_free(_certificate);
}

X509Certificate::X509Certificate(X509Certificate &&other) noexcept
    : _certificate(std::exchange(other._certificate, nullptr))
{
}

X509Certificate X509Certificate::fromPem(Bio &bio)
{
    return X509Certificate(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
}

CipherCtx::CipherCtx()
    : _ctx(EVP_CIPHER_CTX_new())
{
}

CipherCtx::~CipherCtx()
{
    EVP_CIPHER_CTX_free(_ctx);
}

Pkcs11Context::Pkcs11Context(Mode mode)
    : _ctx(mode == Mode::Create ? PKCS11_CTX_new() : nullptr)
{
}

Pkcs11Context::~Pkcs11Context()
{
    reset();
}

Pkcs11Context::Pkcs11Context(Pkcs11Context &&other) noexcept
    : _ctx(std::exchange(other._ctx, nullptr))
{
}

Pkcs11Context &Pkcs11Context::operator=(Pkcs11Context &&other) noexcept
{
    if (this == &other)
        return *this;
    reset();
    _ctx = std::exchange(other._ctx, nullptr);
    return *this;
}

void Pkcs11Context::reset()
{
    if (_ctx) {
        PKCS11_CTX_free(_ctx);
        // Null makes a second reset(), including the destructor's, do nothing.
        _ctx = nullptr;
    }
}

}
