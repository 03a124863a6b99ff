// Certificates and their trust, CMS signatures of metadata, RSA wrapping of keys
// and the certificate request of a new identity.

#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/encryptionhelper.h"

#include "testutils/e2efixtures.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslConfiguration>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

using namespace FRW;
using Type = CertificateInformation::CertificateType;

namespace {
// An identity holding a software certificate and its key.
void useSoftwareIdentity(ClientSideEncryption &identity, const QString &name)
{
    identity.setPrivateKey(E2eFixtures::read(name + QStringLiteral(".key")));
    identity.setCertificate(E2eFixtures::certificate(name));
    identity.setMnemonic(QStringLiteral("abandon ability able about above absent absorb abstract absurd abuse access accident"));
}

QByteArray openssl(const QStringList &arguments, const QByteArray &input = {})
{
    QProcess process;
    process.start(QStringLiteral("openssl"), arguments);
    process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        return QByteArray("openssl failed: ") + process.readAllStandardError();
    return process.readAllStandardOutput();
}

void trustTestRoots()
{
    auto configuration = QSslConfiguration::defaultConfiguration();
    auto authorities = configuration.caCertificates();
    authorities.append(E2eFixtures::certificate(QStringLiteral("ca")));
    authorities.append(E2eFixtures::certificate(QStringLiteral("root")));
    configuration.setCaCertificates(authorities);
    QSslConfiguration::setDefaultConfiguration(configuration);
}
}

class TestCertificatesAndSignatures : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        trustTestRoots();
    }

    void validityFlags_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<Type>("type");
        QTest::addColumn<bool>("expired");
        QTest::addColumn<bool>("invalid");
        QTest::addColumn<bool>("canEncrypt");
        QTest::newRow("software, valid") << "alice" << Type::SoftwareBrimvaleCertificate << false << false << true;
        QTest::newRow("software certificates are never checked") << "expired" << Type::SoftwareBrimvaleCertificate << false << false << true;
        QTest::newRow("software, untrusted issuer, not checked") << "mallory" << Type::SoftwareBrimvaleCertificate << false << false << true;
        QTest::newRow("hardware, valid") << "alice" << Type::HardwareCertificate << false << false << true;
        QTest::newRow("hardware, expired") << "expired" << Type::HardwareCertificate << true << false << false;
        QTest::newRow("hardware, untrusted issuer") << "mallory" << Type::HardwareCertificate << false << true << false;
        QTest::newRow("hardware, usage not part of the check") << "noeku" << Type::HardwareCertificate << false << false << true;
    }

    void validityFlags()
    {
        QFETCH(QString, name);
        QFETCH(Type, type);
        QFETCH(bool, expired);
        QFETCH(bool, invalid);
        QFETCH(bool, canEncrypt);
        CertificateInformation information(type, E2eFixtures::read(name + QStringLiteral(".key")), E2eFixtures::certificate(name));
        QCOMPARE(information.certificateExpired(), expired);
        QCOMPARE(information.certificateInvalid(), invalid);
        QVERIFY(!information.certificateRevoked());
        QVERIFY(!information.certificateNotYetValid());
        QCOMPARE(information.canEncrypt(), canEncrypt);
        QVERIFY(information.canDecrypt());
        QVERIFY(!information.userCertificateNeedsMigration()); // only token certificates migrate

        information.clear();
        QCOMPARE(information.certificateType(), type);
        QVERIFY(!information.canEncrypt());
        QVERIFY(!information.canDecrypt());
        QVERIFY(information.certificateExpired() && information.certificateInvalid());
    }

    void usageRequirementAndIdentity()
    {
        const CertificateInformation alice(Type::SoftwareBrimvaleCertificate, {}, E2eFixtures::certificate(QStringLiteral("alice")));
        QVERIFY(alice.verify().isEmpty());
        const CertificateInformation noUsage(Type::SoftwareBrimvaleCertificate, {}, E2eFixtures::certificate(QStringLiteral("noeku")));
        const auto errors = noUsage.verify();
        QCOMPARE(errors.size(), 1);
        QCOMPARE(errors.first().error(), QSslError::InvalidPurpose);

        const auto der = E2eFixtures::certificate(QStringLiteral("alice")).toDer();
        QCOMPARE(alice.sha256Fingerprint(), QCryptographicHash::hash(der, QCryptographicHash::Sha256).toBase64());
        const CertificateInformation aliceOtherKey(Type::HardwareCertificate, "other", E2eFixtures::certificate(QStringLiteral("alice")));
        QVERIFY(alice == aliceOtherKey);
        QVERIFY(!(alice == noUsage));

        const CertificateInformation empty;
        QVERIFY(!empty.canEncrypt() && !empty.canDecrypt() && !empty.userCertificateNeedsMigration());
    }

    void extraAuthoritiesServeEndToEndChecksOnly()
    {
        QTemporaryDir store;
        QVERIFY(QDir(store.path()).mkpath(QStringLiteral("CA")));
        QVERIFY(TestUtils::writeFile(store.filePath(QStringLiteral("CA/intermediate.crt")), E2eFixtures::read(QStringLiteral("intermediate.crt"))));
        qputenv("HALVIK_CERTSTORE_DIR", store.path().toUtf8());

        const auto carol = E2eFixtures::certificate(QStringLiteral("carol"));
        QVERIFY(CertificateInformation(Type::HardwareCertificate, {}, QSslCertificate(carol)).certificateInvalid());

        const auto authoritiesBefore = QSslConfiguration::defaultConfiguration().caCertificates();
        ClientSideEncryption identity;
        identity.addExtraRootCertificates();
        identity.addExtraRootCertificates();
        QCOMPARE(CertificateInformation::extraIntermediateCertificates().size(), 1);
        QCOMPARE(QSslConfiguration::defaultConfiguration().caCertificates(), authoritiesBefore);
        const CertificateInformation checked(Type::HardwareCertificate, {}, QSslCertificate(carol));
        QVERIFY(!checked.certificateInvalid());
        QVERIFY(checked.canEncrypt());

        CertificateInformation::setExtraIntermediateCertificates({});
        qunsetenv("HALVIK_CERTSTORE_DIR");
    }

    void signaturesVerifyAgainstKnownCertificates()
    {
        ClientSideEncryption identity;
        useSoftwareIdentity(identity, QStringLiteral("alice"));
        const QByteArray data = QByteArray("eyJtZXRhZGF0YSI6e319").repeated(10);
        const auto signature = identity.generateSignatureCryptographicMessageSyntax(data);
        QVERIFY(!signature.isEmpty());

        const auto alice = E2eFixtures::read(QStringLiteral("alice.crt"));
        const auto bob = E2eFixtures::read(QStringLiteral("bob.crt"));
        QVERIFY(identity.verifySignatureCryptographicMessageSyntax(signature, data, {alice}));
        QVERIFY(identity.verifySignatureCryptographicMessageSyntax(signature, data, {"not a certificate", bob, alice}));
        QVERIFY(!identity.verifySignatureCryptographicMessageSyntax(signature, data, {bob}));
        QVERIFY(!identity.verifySignatureCryptographicMessageSyntax(signature, data, {}));
        auto changed = data;
        changed[3] = 'X';
        QVERIFY(!identity.verifySignatureCryptographicMessageSyntax(signature, changed, {alice}));
        QVERIFY(!identity.verifySignatureCryptographicMessageSyntax({}, data, {alice}));
        QVERIFY(!identity.verifySignatureCryptographicMessageSyntax(signature.left(signature.size() / 2), data, {alice}));

        // The format is a detached CMS SignedData in DER that another implementation reads.
        QTemporaryDir dir;
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("sig.der")), signature));
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("data")), data));
        const auto verified = openssl({QStringLiteral("cms"), QStringLiteral("-verify"), QStringLiteral("-binary"), QStringLiteral("-inform"),
            QStringLiteral("DER"), QStringLiteral("-in"), dir.filePath(QStringLiteral("sig.der")), QStringLiteral("-content"),
            dir.filePath(QStringLiteral("data")), QStringLiteral("-noverify")});
        QCOMPARE(verified, data);
    }

    void signatureOfAnotherImplementation()
    {
        QTemporaryDir dir;
        const QByteArray data("metadata signed elsewhere");
        QVERIFY(TestUtils::writeFile(dir.filePath(QStringLiteral("data")), data));
        const auto signature = openssl({QStringLiteral("cms"), QStringLiteral("-sign"), QStringLiteral("-binary"), QStringLiteral("-outform"),
            QStringLiteral("DER"), QStringLiteral("-in"), dir.filePath(QStringLiteral("data")), QStringLiteral("-signer"),
            E2eFixtures::path(QStringLiteral("bob.crt")), QStringLiteral("-inkey"), E2eFixtures::path(QStringLiteral("bob.key"))});
        QVERIFY(!signature.startsWith("openssl failed"));
        ClientSideEncryption identity;
        QVERIFY(identity.verifySignatureCryptographicMessageSyntax(signature, data, {E2eFixtures::read(QStringLiteral("bob.crt"))}));
        QVERIFY(!identity.verifySignatureCryptographicMessageSyntax(signature, data, {E2eFixtures::read(QStringLiteral("alice.crt"))}));
    }

    void signerMustMatchInFull()
    {
        // Mallory's certificate copies alice's issuer name and serial number.
        const auto alice = E2eFixtures::certificate(QStringLiteral("alice"));
        const auto mallory = E2eFixtures::certificate(QStringLiteral("mallory"));
        QCOMPARE(mallory.serialNumber(), alice.serialNumber());
        QCOMPARE(mallory.issuerDisplayName(), alice.issuerDisplayName());

        ClientSideEncryption forger;
        useSoftwareIdentity(forger, QStringLiteral("mallory"));
        const QByteArray data("forged metadata");
        const auto signature = forger.generateSignatureCryptographicMessageSyntax(data);
        QVERIFY(!signature.isEmpty());
        QVERIFY(!forger.verifySignatureCryptographicMessageSyntax(signature, data, {alice.toPem()}));
        QVERIFY(forger.verifySignatureCryptographicMessageSyntax(signature, data, {mallory.toPem()}));
    }

    void signingWithoutCertificate()
    {
        ClientSideEncryption identity;
        TestUtils::MessageCollector messages;
        QVERIFY(identity.generateSignatureCryptographicMessageSyntax("data").isEmpty());
        QVERIFY(messages.contains(QStringLiteral("Client certificate is invalid. Could not check it against the server public key")));
    }

    void rsaWrapping_data()
    {
        QTest::addColumn<int>("padding");
        QTest::addColumn<QString>("vector");
        QTest::newRow("OAEP with SHA-256") << RSA_PKCS1_OAEP_PADDING << "oaep_for_alice.b64";
        QTest::newRow("PKCS #1 v1.5") << RSA_PKCS1_PADDING << "pkcs1_for_alice.b64";
    }

    void rsaWrapping()
    {
        QFETCH(int, padding);
        QFETCH(QString, vector);
        ClientSideEncryption identity;
        useSoftwareIdentity(identity, QStringLiteral("alice"));
        const auto certificate = identity.getCertificateInformation();
        QByteArray secret(16, '\0');
        for (int i = 0; i < 16; ++i)
            secret[i] = char(i);

        const auto fromElsewhere = EncryptionHelper::decryptStringAsymmetric(certificate, padding, identity, E2eFixtures::read(vector).trimmed());
        QVERIFY(fromElsewhere);
        QCOMPARE(QByteArray::fromBase64(*fromElsewhere), secret);

        const auto wrapped = EncryptionHelper::encryptStringAsymmetric(certificate, padding, identity, secret);
        QVERIFY(wrapped);
        QCOMPARE(QByteArray::fromBase64(*wrapped).size(), 256);
        const auto unwrapped = EncryptionHelper::decryptStringAsymmetric(certificate, padding, identity, *wrapped);
        QVERIFY(unwrapped);
        QCOMPARE(*unwrapped, secret.toBase64());

        // Another implementation opens what was wrapped (OAEP: SHA-256 for the digest and MGF1).
        if (padding == RSA_PKCS1_OAEP_PADDING) {
            const auto opened = openssl({QStringLiteral("pkeyutl"), QStringLiteral("-decrypt"), QStringLiteral("-inkey"),
                                            E2eFixtures::path(QStringLiteral("alice.key")), QStringLiteral("-pkeyopt"),
                                            QStringLiteral("rsa_padding_mode:oaep"), QStringLiteral("-pkeyopt"), QStringLiteral("rsa_oaep_md:sha256"),
                                            QStringLiteral("-pkeyopt"), QStringLiteral("rsa_mgf1_md:sha256")},
                QByteArray::fromBase64(*wrapped));
            QCOMPARE(opened, secret);
        }
    }

    void rsaWrappingRefusals()
    {
        TestUtils::MessageCollector messages;
        ClientSideEncryption uninitialized;
        const CertificateInformation alice(Type::SoftwareBrimvaleCertificate, E2eFixtures::read(QStringLiteral("alice.key")),
            E2eFixtures::certificate(QStringLiteral("alice")));
        QVERIFY(!EncryptionHelper::encryptStringAsymmetric(alice, RSA_PKCS1_OAEP_PADDING, uninitialized, "secret"));
        QVERIFY(!EncryptionHelper::decryptStringAsymmetric(alice, RSA_PKCS1_OAEP_PADDING, uninitialized, "c2VjcmV0"));
        QVERIFY(messages.contains(QStringLiteral("end-to-end encryption is disabled")));

        ClientSideEncryption identity;
        useSoftwareIdentity(identity, QStringLiteral("alice"));
        const CertificateInformation withoutKey(Type::SoftwareBrimvaleCertificate, {}, E2eFixtures::certificate(QStringLiteral("alice")));
        QVERIFY(!EncryptionHelper::decryptStringAsymmetric(withoutKey, RSA_PKCS1_OAEP_PADDING, identity, "c2VjcmV0"));
        QVERIFY(messages.contains(QStringLiteral("invalid private key handle")));

        const CertificateInformation withoutCertificate;
        QVERIFY(!EncryptionHelper::encryptStringAsymmetric(withoutCertificate, RSA_PKCS1_OAEP_PADDING, identity, "secret"));
        QVERIFY(messages.contains(QStringLiteral("Could not initialize the pkey context.")));
        QVERIFY(messages.contains(QStringLiteral("encrypt failed")));

        // A ciphertext for someone else.
        const CertificateInformation bob(Type::SoftwareBrimvaleCertificate, E2eFixtures::read(QStringLiteral("bob.key")),
            E2eFixtures::certificate(QStringLiteral("bob")));
        QVERIFY(!EncryptionHelper::decryptStringAsymmetric(bob, RSA_PKCS1_OAEP_PADDING, identity,
            E2eFixtures::read(QStringLiteral("oaep_for_alice.b64")).trimmed()));
        QVERIFY(messages.contains(QStringLiteral("decrypt failed")));

        QVERIFY(identity.checkEncryptionIsWorking(alice));
        QVERIFY(!identity.checkEncryptionIsWorking(withoutKey));
        QVERIFY(messages.contains(QStringLiteral("encryption error")));
    }

    void tokenResetTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("reset");
        QTest::newRow("device removed") << QByteArray("error:41000000:PKCS#11 module::Device removed:p11_rsa.c:123") << true;
        QTest::newRow("session handle") << QByteArray("x:Session handle invalid:y") << true;
        QTest::newRow("object handle") << QByteArray("x:Object handle invalid:y") << true;
        QTest::newRow("other") << QByteArray("error:02000079:rsa routines::oaep decoding error") << false;
        QTest::newRow("without the colons") << QByteArray("Device removed") << false;
    }

    void tokenResetTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, reset);
        QCOMPARE(ClientSideEncryption::checkEncryptionErrorForHardwareTokenResetState(text), reset);
    }

    void encryptionCertificateAndLookups()
    {
        ClientSideEncryption identity;
        QCOMPARE(identity.paddingMode(), RSA_PKCS1_OAEP_PADDING);
        QSignalSpy encryptChanged(&identity, &ClientSideEncryption::canEncryptChanged);
        const CertificateInformation alice(Type::SoftwareBrimvaleCertificate, "key", E2eFixtures::certificate(QStringLiteral("alice")));
        identity.setEncryptionCertificate(alice);
        QCOMPARE(encryptChanged.size(), 1);
        identity.setEncryptionCertificate(CertificateInformation(Type::HardwareCertificate, "other", E2eFixtures::certificate(QStringLiteral("alice"))));
        QCOMPARE(encryptChanged.size(), 1);
        QCOMPARE(identity.getPrivateKey(), QByteArray("key"));

        QCOMPARE(identity.getCertificateInformationByFingerprint(alice.sha256Fingerprint()).certificate(), alice.certificate());
        QVERIFY(identity.getTokenCertificateByFingerprint("unknown").certificate().isNull());
        QCOMPARE(identity.certificateSha256Fingerprint(), alice.sha256Fingerprint());
        QVERIFY(!identity.useTokenBasedEncryption());
        QVERIFY(!identity.userCertificateNeedsMigration());
    }

    void keyPairAndCertificateRequest()
    {
        auto keyPair = EncryptionHelper::generateRsaKeyPair();
        QVERIFY(keyPair);
        QCOMPARE(EVP_PKEY_get_bits(keyPair), 2048);
        BIGNUM *exponent = nullptr;
        QVERIFY(EVP_PKEY_get_bn_param(keyPair, "e", &exponent));
        QCOMPARE(BN_get_word(exponent), 65537ul);
        BN_free(exponent);

        const auto pem = EncryptionHelper::privateKeyToPem(keyPair);
        QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----\n"));
        Bio keyBio;
        BIO_write(keyBio, pem.constData(), pem.size());
        auto signingKey = PKey::fromPemPrivateKey(keyBio);
        QVERIFY(signingKey);

        const QString davUser = QStringLiteral("jürgen@example.org");
        const auto request = EncryptionHelper::generateCertificateSigningRequest(davUser.toLocal8Bit(), keyPair, signingKey);
        QVERIFY(request.startsWith("-----BEGIN CERTIFICATE REQUEST-----"));

        Bio requestBio;
        BIO_write(requestBio, request.constData(), request.size());
        X509_REQ *parsed = PEM_read_bio_X509_REQ(requestBio, nullptr, nullptr, nullptr);
        QVERIFY(parsed);
        const auto freeRequest = qScopeGuard([parsed] { X509_REQ_free(parsed); });
        QCOMPARE(X509_REQ_get_version(parsed), 0);
        QCOMPARE(X509_REQ_verify(parsed, keyPair), 1);
        QCOMPARE(EVP_PKEY_eq(X509_REQ_get0_pubkey(parsed), keyPair), 1);
        QCOMPARE(X509_REQ_get_signature_nid(parsed), NID_sha256WithRSAEncryption);

        const X509_NAME *subject = X509_REQ_get_subject_name(parsed);
        QStringList fields;
        QStringList values;
        for (int i = 0; i < X509_NAME_entry_count(subject); ++i) {
            const auto entry = X509_NAME_get_entry(subject, i);
            fields.append(QString::fromLatin1(OBJ_nid2sn(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)))));
            unsigned char *utf8 = nullptr;
            const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
            values.append(QString::fromUtf8(reinterpret_cast<char *>(utf8), length));
            OPENSSL_free(utf8);
        }
        QCOMPARE(fields, (QStringList{"C", "ST", "L", "O", "CN"}));
        QCOMPARE(values.at(0), QStringLiteral("DE"));
        QCOMPARE(values.at(3), QStringLiteral("Brimvale"));
        QCOMPARE(values.at(4), davUser);

        // A subject entry that OpenSSL refuses (a common name over 64 characters).
        TestUtils::MessageCollector messages;
        QVERIFY(EncryptionHelper::generateCertificateSigningRequest(QByteArray(65, 'a'), keyPair, signingKey).isEmpty());
        QVERIFY(messages.contains(QStringLiteral("Error Generating the Certificate while adding")));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestCertificatesAndSignatures)
#include "test_certificates_and_signatures.moc"
