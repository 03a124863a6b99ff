#pragma once
// System certificate stores (CryptoAPI). A store is a folder of certificate
// files: "<HALVIK_CERTSTORE_DIR>/<store name>" when that variable is set;
// otherwise "ROOT" is /etc/ssl/certs and the other stores are empty. Files may
// hold DER or PEM certificates (several in one PEM file).

#include "platform/wintypes.h"

typedef void *HCERTSTORE;
typedef ULONG_PTR HCRYPTPROV_LEGACY;

typedef struct _CERT_CONTEXT {
    DWORD dwCertEncodingType;
    BYTE *pbCertEncoded;
    DWORD cbCertEncoded;
    void *pCertInfo;
    HCERTSTORE hCertStore;
} CERT_CONTEXT, *PCERT_CONTEXT;
typedef const CERT_CONTEXT *PCCERT_CONTEXT;

#define X509_ASN_ENCODING 0x00000001
#define PKCS_7_ASN_ENCODING 0x00010000
#define CERT_FIND_ANY 0
#define CRYPT_E_NOT_FOUND 0x80092004L

// Opens a system store by name; nullptr for an unknown name.
HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY hProv, LPCWSTR szSubsystemProtocol);
// The certificate after pPrevCertContext (the first for nullptr); nullptr at the end.
// Only CERT_FIND_ANY is supported. The returned context stays valid until the next call
// with it or until the store is closed.
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD dwCertEncodingType, DWORD dwFindFlags,
    DWORD dwFindType, const void *pvFindPara, PCCERT_CONTEXT pPrevCertContext);
BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD dwFlags);
