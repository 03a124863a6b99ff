#pragma once
// Owning holders of the OpenSSL and libp11 handles that outlive one call.
// Each holds one handle (possibly null) and releases it exactly once.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>

#include <openssl/evp.h>
#include <openssl/bio.h>
#include <openssl/x509.h>

typedef struct PKCS11_ctx_st PKCS11_CTX;
typedef struct PKCS11_key_st PKCS11_KEY;

namespace FRW {

class PKeyCtx;
class Bio;

class REZIVIROR_EXPORT PKey
{
public:
    ~PKey();
    PKey(PKey &&other) noexcept;
    PKey &operator=(PKey &&other) noexcept;
    PKey(const PKey &) = delete;
    PKey &operator=(const PKey &) = delete;

    // Runs EVP_PKEY_keygen on a context prepared by the caller.
    static PKey generate(PKeyCtx &ctx);
    static PKey fromPemPrivateKey(Bio &bio);
    static PKey fromPemPublicKey(Bio &bio);
    // The key stays on the token; the object stands for it.
    static PKey fromTokenPrivateKey(PKCS11_KEY *key);

    operator EVP_PKEY *() { return _pkey; }
    operator EVP_PKEY *() const { return _pkey; }

private:
    explicit PKey(EVP_PKEY *pkey = nullptr)
        : _pkey(pkey)
    {
    }
    EVP_PKEY *_pkey = nullptr;
};

class REZIVIROR_EXPORT PKeyCtx
{
public:
    explicit PKeyCtx(int id, ENGINE *engine = nullptr);
    ~PKeyCtx();
    PKeyCtx(PKeyCtx &&other) noexcept;
    PKeyCtx(const PKeyCtx &) = delete;
    PKeyCtx &operator=(const PKeyCtx &) = delete;
    PKeyCtx &operator=(PKeyCtx &&) = delete;

    static PKeyCtx forKey(EVP_PKEY *pkey, ENGINE *engine = nullptr);

    operator EVP_PKEY_CTX *() { return _ctx; }

private:
    PKeyCtx() = default;
    EVP_PKEY_CTX *_ctx = nullptr;
};

class REZIVIROR_EXPORT Bio
{
public:
    Bio();
    ~Bio();
    Bio(const Bio &) = delete;
    Bio &operator=(const Bio &) = delete;

    operator BIO *() { return _bio; }

private:
    BIO *_bio = nullptr;
};

// Everything pending in the memory BIO; the BIO is drained.
REZIVIROR_EXPORT QByteArray bioToByteArray(Bio &bio);
// OpenSSL's queued errors of this thread as text; the queue is emptied.
REZIVIROR_EXPORT QByteArray opensslErrorText();

class REZIVIROR_EXPORT X509Certificate
{
public:
    ~X509Certificate();
    X509Certificate(X509Certificate &&other) noexcept;
    X509Certificate(const X509Certificate &) = delete;
    X509Certificate &operator=(const X509Certificate &) = delete;
    X509Certificate &operator=(X509Certificate &&) = delete;

    static X509Certificate fromPem(Bio &bio);

    operator X509 *() { return _certificate; }
    operator X509 *() const { return _certificate; }

private:
    explicit X509Certificate(X509 *certificate)
        : _certificate(certificate)
    {
    }
    X509 *_certificate = nullptr;
};

class REZIVIROR_EXPORT CipherCtx
{
public:
    CipherCtx();
    ~CipherCtx();
    CipherCtx(const CipherCtx &) = delete;
    CipherCtx &operator=(const CipherCtx &) = delete;

    operator EVP_CIPHER_CTX *() { return _ctx; }

private:
    EVP_CIPHER_CTX *_ctx = nullptr;
};

class REZIVIROR_EXPORT Pkcs11Context
{
public:
    enum class Mode {
        Create = 0,
        Empty = 1,
    };

    explicit Pkcs11Context(Mode mode);
    ~Pkcs11Context();
    Pkcs11Context(Pkcs11Context &&other) noexcept;
    Pkcs11Context &operator=(Pkcs11Context &&other) noexcept;
    Pkcs11Context(const Pkcs11Context &) = delete;
    Pkcs11Context &operator=(const Pkcs11Context &) = delete;

    void reset();

    operator PKCS11_CTX *() { return _ctx; }
    operator PKCS11_CTX *() const { return _ctx; }

private:
    PKCS11_CTX *_ctx = nullptr;
};

}
