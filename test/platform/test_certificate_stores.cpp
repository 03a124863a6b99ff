// System certificate stores: folders of DER and PEM files, enumerated in order.
#include "platform/wincrypt.h"
#include "platform/winerror.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QTemporaryDir>
#include <QtTest/QTest>

namespace {
// Each call is given the previous context and goes on from there, so the list follows the store's
// order and ends at the first null. The bytes are copied at once, because the call frees the
// context it is given.
QList<QByteArray> enumerate(HCERTSTORE store)
{
    QList<QByteArray> result;
    PCCERT_CONTEXT context = nullptr;
    while ((context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, context)))
        result.append(QByteArray(reinterpret_cast<const char *>(context->pbCertEncoded), int(context->cbCertEncoded)));
    return result;
}
}

// One environment variable leads the stores to a temporary folder, with a subfolder named after
// the store.
class TestCertificateStores : public QObject
{
    Q_OBJECT

private slots:
    void storesAreFoldersOfCertificates()
    {
        QTemporaryDir dir;
        QVERIFY(QDir(dir.path()).mkpath(QStringLiteral("CA")));
        // Two certificates in one PEM file, one DER file, and a file that is neither.
        const QByteArray first("\x30\x03\x02\x01\x01", 5);
        // The three differ only in their last byte, which is enough to tell a wrong order from the
        // right one.
        const QByteArray second("\x30\x03\x02\x01\x02", 5);
        const QByteArray third("\x30\x03\x02\x01\x03", 5);
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("CA/a.pem")),
            "-----BEGIN CERTIFICATE-----\n" + first.toBase64() + "\n-----END CERTIFICATE-----\n"
            "-----BEGIN CERTIFICATE-----\n" + second.toBase64() + "\n-----END CERTIFICATE-----\n"));
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("CA/b.der")), third));
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("CA/c.txt")), "notes"));
        qputenv("HALVIK_CERTSTORE_DIR", dir.path().toUtf8());

        auto store = CertOpenSystemStoreW(0, u"CA");
        QVERIFY(store);
        // Both blocks of a.pem come first, in the order they stand in, then b.der; c.txt adds
        // nothing and does not end the search.
        QCOMPARE(enumerate(store), (QList<QByteArray>{first, second, third}));
        QVERIFY(!CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, 99, nullptr, nullptr));
        QCOMPARE(GetLastError(), DWORD(ERROR_INVALID_PARAMETER));
        QVERIFY(CertCloseStore(store, 0));

        // A known store without a folder is empty; an unknown name does not open.
        auto my = CertOpenSystemStoreW(0, u"MY");
        QVERIFY(my);
        QVERIFY(enumerate(my).isEmpty());
        // The code left by the last search tells a store with nothing to give from a search that
        // was refused.
        QCOMPARE(GetLastError(), DWORD(CRYPT_E_NOT_FOUND));
        CertCloseStore(my, 0);
        QVERIFY(!CertOpenSystemStoreW(0, u"NOSUCHSTORE"));
        QCOMPARE(GetLastError(), DWORD(ERROR_FILE_NOT_FOUND));
        qunsetenv("HALVIK_CERTSTORE_DIR");
    }
};

HALVIK_TEST_GUILESS_MAIN(TestCertificateStores)
#include "test_certificate_stores.moc"
