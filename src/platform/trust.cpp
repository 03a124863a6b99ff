// WinVerifyTrust: a detached SHA-256 signature beside the file, checked with
// OpenSSL against the release public key.
#include "platform/wintrust.h"

#include "platform/fileapi.h"
#include "platform/releasekey_p.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <memory>
#include <mutex>

namespace {
// Guards both the override key and the recorded calls.
std::mutex trustMutex;
std::string &overrideKey()
{
    static std::string key;
    return key;
}
std::vector<platform::TrustCall> &recordedCalls()
{
    static std::vector<platform::TrustCall> c;
    return c;
}

struct FileCloser
{
    // unique_ptr skips the deleter for a null pointer, so a failed fopen never reaches fclose.
    void operator()(FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The whole of a small file (the signature); false when it cannot be read.
bool readSmallFile(const std::string &path, std::string &out)
{
    File f(std::fopen(path.c_str(), "rb"));
    if (!f)
        return false;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f.get())) > 0) {
        out.append(buffer, n);
        // Tested after each append, so out can exceed the limit by up to one buffer before the
        // read is given up; exactly 64 KiB still passes.
        if (out.size() > 64 * 1024)
            return false; // no signature is that large
    }
    // fread returns 0 both at the end and on an error; only ferror tells them apart.
    return !std::ferror(f.get());
}

// Returns 0 when the signature matches. The checks run in a fixed order, so a file that cannot be
// opened is reported before a missing signature, and that before an unusable key.
LONG verifyFile(const std::string &path, const std::string &pem)
{
    File content(std::fopen(path.c_str(), "rb"));
    if (!content)
        return CRYPT_E_FILE_ERROR;
    std::string signature;
    // For "setup.exe" the signature is read from "setup.exe.sig". An empty signature file counts
    // as no signature.
    if (!readSmallFile(path + ".sig", signature) || signature.empty())
        return TRUST_E_NOSIGNATURE;

    // The BIO reads the PEM text in place without copying it, so pem has to outlive it.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), int(pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr, EVP_PKEY_free);
    if (!key)
        return CERT_E_UNTRUSTEDROOT; // no usable release key: nothing is trusted

    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1)
        return TRUST_E_PROVIDER_UNKNOWN;
    // Installers are large: the digest is taken as the file is read.
    char buffer[64 * 1024];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, content.get())) > 0) {
        if (EVP_DigestVerifyUpdate(ctx.get(), buffer, n) != 1)
            return TRUST_E_BAD_DIGEST;
    }
    // A read error also ends the loop above. Without this test, a partly read file would be
    // reported as a bad digest instead of a file error.
    if (std::ferror(content.get()))
        return CRYPT_E_FILE_ERROR;
    // The result can be negative on an error as well as 0 on a mismatch, so only exactly 1 counts
    // as a match.
    const int good = EVP_DigestVerifyFinal(ctx.get(), reinterpret_cast<const unsigned char *>(signature.data()), signature.size());
    return good == 1 ? LONG(0) : TRUST_E_BAD_DIGEST;
}
}

LONG WinVerifyTrust(HWND /*hwnd*/, GUID *pgActionID, LPVOID pWVTData)
{
    auto *data = static_cast<WINTRUST_DATA *>(pWVTData);
    // Calls turned away by this check or the next return before anything is recorded.
    if (!pgActionID || !(*pgActionID == WINTRUST_ACTION_GENERIC_VERIFY_V2))
        return TRUST_E_ACTION_UNKNOWN;
    // The size fields are checked before the members behind them are read, since a caller's
    // shorter structure would be read past its end.
    if (!data || data->cbStruct < sizeof(WINTRUST_DATA) || data->dwUnionChoice != WTD_CHOICE_FILE || !data->pFile
        || data->pFile->cbStruct < sizeof(WINTRUST_FILE_INFO) || !data->pFile->pcwszFilePath)
        return TRUST_E_SUBJECT_FORM_UNKNOWN;

    const std::u16string widePath(data->pFile->pcwszFilePath);
    LONG result = 0;
    // A close request verifies nothing and yields 0, but is still recorded below.
    if (data->dwStateAction != WTD_STATEACTION_CLOSE) {
        std::string pem;
        {
            // The key is copied in a block of its own, so the lock is free while a large file is
            // hashed. It must also be released before the second lock below: std::mutex cannot be
            // locked twice by one thread.
            std::lock_guard lock(trustMutex);
            pem = overrideKey().empty() ? platform::builtInReleaseKey() : overrideKey();
        }
        result = verifyFile(platform::toPosixPath(widePath), pem);
    }
    std::lock_guard lock(trustMutex);
    recordedCalls().push_back(platform::TrustCall{widePath, data->dwStateAction, data->dwUIChoice, data->fdwRevocationChecks, data->dwProvFlags, result});
    return result;
}

namespace platform {
void setTrustedReleaseKey(const std::string &pem)
{
    std::lock_guard lock(trustMutex);
    // An empty string brings the built-in key back into use.
    overrideKey() = pem;
}

std::string builtInReleaseKey()
{
    return std::string(releaseKeyPem);
}

std::vector<TrustCall> trustCalls()
{
    std::lock_guard lock(trustMutex);
    return recordedCalls();
}

void clearTrustCalls()
{
    std::lock_guard lock(trustMutex);
    recordedCalls().clear();
}
}
