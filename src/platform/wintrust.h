#pragma once
// Signature checks of files (WinTrust). A file counts as signed when a
// detached signature lies beside it as "<file>.sig": the SHA-256 signature that
// "openssl dgst -sha256 -sign <key> -out <file>.sig <file>" makes with the
// release key (RSA or EC). The release public key is built in (the build
// setting HALVIK_RELEASE_PUBLIC_KEY names its PEM file); tests install their
// own. Every call is recorded. Anything but a good signature by that key is
// "not trusted": the check fails closed.

#include "platform/shlobj.h" // GUID
#include "platform/wintypes.h"

#include <string>
#include <vector>

typedef HANDLE HWND;

// {00AAC56B-CD44-11d0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2 = {0x00aac56b, 0xcd44, 0x11d0, {0x8c, 0xc2, 0x00, 0xc0, 0x4f, 0xc2, 0x95, 0xee}};

#define WTD_UI_ALL 1
#define WTD_UI_NONE 2
#define WTD_REVOKE_NONE 0
#define WTD_REVOKE_WHOLECHAIN 1
#define WTD_CHOICE_FILE 1
#define WTD_STATEACTION_IGNORE 0
#define WTD_STATEACTION_VERIFY 1
#define WTD_STATEACTION_CLOSE 2
#define WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT 0x00000080

#define TRUST_E_PROVIDER_UNKNOWN static_cast<LONG>(0x800B0001L)
#define TRUST_E_ACTION_UNKNOWN static_cast<LONG>(0x800B0002L)
#define TRUST_E_SUBJECT_FORM_UNKNOWN static_cast<LONG>(0x800B0003L)
#define TRUST_E_SUBJECT_NOT_TRUSTED static_cast<LONG>(0x800B0004L)
#define TRUST_E_NOSIGNATURE static_cast<LONG>(0x800B0100L)
#define TRUST_E_BAD_DIGEST static_cast<LONG>(0x80096010L)
#define CERT_E_UNTRUSTEDROOT static_cast<LONG>(0x800B0109L)
#define CRYPT_E_FILE_ERROR static_cast<LONG>(0x80092003L)

struct WINTRUST_FILE_INFO
{
    DWORD cbStruct;
    LPCWSTR pcwszFilePath;
    HANDLE hFile;
    GUID *pgKnownSubject;
};

struct WINTRUST_DATA
{
    DWORD cbStruct;
    LPVOID pPolicyCallbackData;
    LPVOID pSIPClientData;
    DWORD dwUIChoice;
    DWORD fdwRevocationChecks;
    DWORD dwUnionChoice;
    union {
        WINTRUST_FILE_INFO *pFile;
        LPVOID pOther;
    };
    DWORD dwStateAction;
    HANDLE hWVTStateData;
    LPWSTR pwszURLReference;
    DWORD dwProvFlags;
    DWORD dwUIContext;
    LPVOID pSignatureSettings;
};

// 0 when the file named by the data carries a good signature; a TRUST_E_ or
// CRYPT_E_ code otherwise. WTD_STATEACTION_CLOSE releases the state of an
// earlier verification and returns 0.
LONG WinVerifyTrust(HWND hwnd, GUID *pgActionID, LPVOID pWVTData);

namespace platform {
// The PEM public key that signatures are checked against; empty restores the
// built-in one.
void setTrustedReleaseKey(const std::string &pem);
std::string builtInReleaseKey();

struct TrustCall
{
    std::u16string path;
    DWORD stateAction;
    DWORD uiChoice;
    DWORD revocationChecks;
    DWORD provFlags;
    LONG result;
};
// The calls WinVerifyTrust received, oldest first.
std::vector<TrustCall> trustCalls();
void clearTrustCalls();
}
