/*
 * Serves the Windows certificate store calls from folders of certificate files. Opening a store
 * reads its whole folder into memory, finding walks the loaded certificates one by one, and
 * closing frees them. The contexts handed out belong to the store, so they are valid only until it
 * is closed.
 */
#include "platform/wincrypt.h"
#include "platform/winerror.h"

#include <QtCore/QByteArray>
#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QList>
#include <QtCore/QString>

#include <memory>
#include <vector>

namespace {

// Both vectors run in parallel: contexts[i] points into the bytes of encoded[i], so neither may
// change once the contexts are filled in.
struct CertStore
{
    std::vector<QByteArray> encoded;
    std::vector<CERT_CONTEXT> contexts;
};

// An environment folder serves any store name as a subfolder. Without it only ROOT has a folder;
// the empty result for other names makes their stores open empty, not fail.
QString storeFolder(const QString &name)
{
    const QString base = qEnvironmentVariable("HALVIK_CERTSTORE_DIR");
    if (!base.isEmpty())
        return QDir(base).filePath(name);
    if (name.compare(QLatin1String("ROOT"), Qt::CaseInsensitive) == 0)
        return QStringLiteral("/etc/ssl/certs");
    return {};
}

void addCertificatesOfFile(const QByteArray &content, std::vector<QByteArray> &out)
{
    static const QByteArray begin = QByteArrayLiteral("-----BEGIN CERTIFICATE-----");
    static const QByteArray end = QByteArrayLiteral("-----END CERTIFICATE-----");
    if (!content.contains(begin)) {
        // DER: a certificate is an ASN.1 SEQUENCE.
        if (content.size() > 2 && static_cast<unsigned char>(content.at(0)) == 0x30)
            out.push_back(content);
        return;
    }
    qsizetype from = 0;
    while (true) {
        const qsizetype b = content.indexOf(begin, from);
        if (b < 0)
            break;
        const qsizetype e = content.indexOf(end, b + begin.size());
        if (e < 0)
            break;
        // The text between the markers is joined into one line before decoding: with begin at 0
        // and end at 100, the body is the 73 characters from 27 on, and the search resumes at 125.
        const QByteArray der = QByteArray::fromBase64(content.mid(b + begin.size(), e - b - begin.size()).simplified().replace(' ', ""));
        if (!der.isEmpty())
            out.push_back(der);
        from = e + end.size();
    }
}

}

HCERTSTORE CertOpenSystemStoreW(HCRYPTPROV_LEGACY, LPCWSTR szSubsystemProtocol)
{
    if (!szSubsystemProtocol) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    const QString name = QString::fromUtf16(szSubsystemProtocol);
    static const QStringList known{QStringLiteral("CA"), QStringLiteral("ROOT"), QStringLiteral("MY"), QStringLiteral("SPC")};
    if (!known.contains(name, Qt::CaseInsensitive)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
    }
    auto store = std::make_unique<CertStore>();
    const QString folder = storeFolder(name);
    if (!folder.isEmpty()) {
        const auto entries = QDir(folder).entryInfoList(QDir::Files | QDir::Readable, QDir::Name);
        for (const auto &entry : entries) {
            QFile file(entry.filePath());
            // An oversized or unreadable file is passed over, so one bad file does not keep the
            // store from opening.
            if (entry.size() > 1024 * 1024 || !file.open(QIODevice::ReadOnly))
                continue;
            addCertificatesOfFile(file.readAll(), store->encoded);
        }
    }
    // Sized once, after the last certificate is loaded, so the addresses of the contexts stay
    // fixed; the search relies on that.
    store->contexts.resize(store->encoded.size());
    for (size_t i = 0; i < store->encoded.size(); ++i) {
        auto &context = store->contexts[i];
        context.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
        context.pbCertEncoded = reinterpret_cast<BYTE *>(store->encoded[i].data());
        context.cbCertEncoded = static_cast<DWORD>(store->encoded[i].size());
        context.pCertInfo = nullptr;
        context.hCertStore = store.get();
    }
    return store.release();
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE hCertStore, DWORD, DWORD, DWORD dwFindType, const void *,
    PCCERT_CONTEXT pPrevCertContext)
{
    auto *store = static_cast<CertStore *>(hCertStore);
    if (!store || dwFindType != CERT_FIND_ANY) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    size_t next = 0;
    if (pPrevCertContext) {
        if (store->contexts.empty() || pPrevCertContext < store->contexts.data()
            || pPrevCertContext >= store->contexts.data() + store->contexts.size()) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return nullptr;
        }
        // The position comes from the address alone: after the third of three contexts, next is 3
        // and the search ends with CRYPT_E_NOT_FOUND. A null previous context starts at 0.
        next = static_cast<size_t>(pPrevCertContext - store->contexts.data()) + 1;
    }
    if (next >= store->contexts.size()) {
        SetLastError(static_cast<DWORD>(CRYPT_E_NOT_FOUND));
        return nullptr;
    }
    return &store->contexts[next];
}

BOOL CertCloseStore(HCERTSTORE hCertStore, DWORD)
{
    delete static_cast<CertStore *>(hCertStore);
    return TRUE;
}
