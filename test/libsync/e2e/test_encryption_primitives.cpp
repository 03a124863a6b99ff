// Random bytes, the mnemonic key derivations, the private-key and string envelopes
// and the crypto object wrappers, against vectors of an independent implementation.

#include "libsync/e2e/encryptionhelper.h"
#include "libsync/e2e/clientsideencryptionprimitives.h"

#include "testutils/e2efixtures.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QLoggingCategory>
#include <QtTest/QTest>

#include <openssl/pem.h>
#include <openssl/rsa.h>

using namespace FRW;

namespace {
const QString passphrase = QStringLiteral("abandonabilityableaboutaboveabsentabsorbabstractabsurdabuseaccessaccident");

QByteArray flipByte(QByteArray data, qsizetype index)
{
    data[index] = char(data.at(index) ^ 0x01);
    return data;
}
}

class TestEncryptionPrimitives : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        qputenv("LANG", "en_US.UTF-8");
    }

    void randomBytesAndNames()
    {
        const auto first = EncryptionHelper::generateRandom(16);
        const auto second = EncryptionHelper::generateRandom(16);
        QCOMPARE(first.size(), 16);
        QVERIFY(first != second);
        QVERIFY(first != QByteArray(16, '\0'));
        QCOMPARE(EncryptionHelper::generateRandom(0), QByteArray());

        const auto name = EncryptionHelper::generateRandomFilename();
        QVERIFY2(QRegularExpression(QStringLiteral("^[0-9a-f]{32}$")).match(QString::fromLatin1(name)).hasMatch(), name.constData());
        QVERIFY(name != EncryptionHelper::generateRandomFilename());
    }

    void keyDerivations_data()
    {
        QTest::addColumn<int>("variant");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("PBKDF2-HMAC-SHA256, 600000") << 0 << E2eFixtures::hexVector(QStringLiteral("pbkdf2.sha256_600000"));
        QTest::newRow("PBKDF2-HMAC-SHA1, 600000") << 1 << E2eFixtures::hexVector(QStringLiteral("pbkdf2.sha1_600000"));
        QTest::newRow("PBKDF2-HMAC-SHA1, 1024") << 2 << E2eFixtures::hexVector(QStringLiteral("pbkdf2.sha1_1024"));
    }

    void keyDerivations()
    {
        QFETCH(int, variant);
        QFETCH(QByteArray, expected);
        const auto salt = QByteArray::fromBase64(E2eFixtures::vector(QStringLiteral("pbkdf2.salt")));
        QByteArray key;
        switch (variant) {
        case 0: key = EncryptionHelper::generatePassword(passphrase, salt); break;
        case 1: key = EncryptionHelper::deprecatedSha1GeneratePassword(passphrase, salt); break;
        case 2: key = EncryptionHelper::deprecatedGeneratePassword(passphrase, salt); break;
        }
        QCOMPARE(key.toHex(), expected.toHex());
    }

    void splittingEnvelopes_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QList<QByteArray>>("parts");
        QTest::newRow("pipes") << QByteArray("YWFh|YmJi|Y2Nj") << QList<QByteArray>{"YWFh", "YmJi", "Y2Nj"};
        QTest::newRow("legacy separators") << QByteArray("YWFhfA==YmJifA==Y2Nj") << QList<QByteArray>{"YWFh", "YmJi", "Y2Nj"};
        QTest::newRow("legacy, ends with separator") << QByteArray("YWFhfA==YmJifA==") << QList<QByteArray>{"YWFh", "YmJi", ""};
        QTest::newRow("empty pipe parts kept") << QByteArray("YWFh||") << QList<QByteArray>{"YWFh", "", ""};
        QTest::newRow("no separator") << QByteArray("YWFhYmJi") << QList<QByteArray>{"YWFhYmJi"};
        QTest::newRow("pipe wins over fA==") << QByteArray("fA==|YmJi") << QList<QByteArray>{"fA==", "YmJi"};
    }

    void splittingEnvelopes()
    {
        QFETCH(QByteArray, text);
        QFETCH(QList<QByteArray>, parts);
        QCOMPARE(EncryptionHelper::splitCipherParts(text), parts);
    }

    void openingPrivateKeyEnvelopes_data()
    {
        QTest::addColumn<QByteArray>("envelope");
        QTest::newRow("IV 12, pipes") << E2eFixtures::vector(QStringLiteral("envelope.iv12"));
        QTest::newRow("IV 12, legacy separators") << E2eFixtures::vector(QStringLiteral("envelope.iv12.legacy"));
        QTest::newRow("IV 16 taken from the envelope") << E2eFixtures::vector(QStringLiteral("envelope.iv16"));
        QTest::newRow("IV 16, legacy separators") << E2eFixtures::vector(QStringLiteral("envelope.iv16.legacy"));
    }

    void openingPrivateKeyEnvelopes()
    {
        QFETCH(QByteArray, envelope);
        const auto key = E2eFixtures::hexVector(QStringLiteral("envelope.key"));
        QCOMPARE(EncryptionHelper::decryptPrivateKey(key, envelope), E2eFixtures::read(QStringLiteral("alice.key")));
        QCOMPARE(EncryptionHelper::extractPrivateKeySalt(envelope), QByteArray::fromBase64(E2eFixtures::vector(QStringLiteral("pbkdf2.salt"))));
    }

    void privateKeyEnvelopeRoundTripAndFormat()
    {
        const auto salt = EncryptionHelper::generateRandom(40);
        const auto key = EncryptionHelper::generatePassword(passphrase, salt);
        const auto pem = EncryptionHelper::pkcs8PemFromPrivateKey(E2eFixtures::read(QStringLiteral("alice.key")));
        QVERIFY(pem.startsWith("-----BEGIN PRIVATE KEY-----\n"));

        const auto first = EncryptionHelper::encryptPrivateKey(key, pem, salt);
        const auto second = EncryptionHelper::encryptPrivateKey(key, pem, salt);
        QVERIFY(first != second);
        const auto parts = first.split('|');
        QCOMPARE(parts.size(), 3);
        QCOMPARE(QByteArray::fromBase64(parts.at(1)).size(), 12);
        QCOMPARE(QByteArray::fromBase64(parts.at(2)), salt);
        // ciphertext of Base64(PEM) followed by the 16-byte tag
        QCOMPARE(QByteArray::fromBase64(parts.at(0)).size(), pem.toBase64().size() + 16);

        QCOMPARE(EncryptionHelper::decryptPrivateKey(key, first), pem);
        QCOMPARE(EncryptionHelper::decryptPrivateKey(key, second), pem);
        QCOMPARE(EncryptionHelper::extractPrivateKeySalt(first), salt);
    }

    void refusedEnvelopes_data()
    {
        QTest::addColumn<QByteArray>("envelope");
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QString>("message");
        const auto envelope = E2eFixtures::vector(QStringLiteral("envelope.iv12"));
        const auto key = E2eFixtures::hexVector(QStringLiteral("envelope.key"));
        const auto parts = envelope.split('|');
        const auto cipher = QByteArray::fromBase64(parts.at(0));
        QTest::newRow("wrong key") << envelope << flipByte(key, 0) << QStringLiteral("Tag did not match!");
        QTest::newRow("changed ciphertext") << QByteArray(flipByte(cipher, 3).toBase64() + '|' + parts.at(1)) << key
                                            << QStringLiteral("Tag did not match!");
        QTest::newRow("changed tag") << QByteArray(flipByte(cipher, cipher.size() - 1).toBase64() + '|' + parts.at(1)) << key
                                     << QStringLiteral("Tag did not match!");
        QTest::newRow("one part") << parts.at(0) << key << QStringLiteral("Not enough parts found");
        QTest::newRow("shorter than a tag") << QByteArray("YWFh|" + parts.at(1)) << key << QStringLiteral("Tag did not match!");
    }

    void refusedEnvelopes()
    {
        QFETCH(QByteArray, envelope);
        QFETCH(QByteArray, key);
        QFETCH(QString, message);
        TestUtils::MessageCollector messages;
        QCOMPARE(EncryptionHelper::decryptPrivateKey(key, envelope), QByteArray());
        QVERIFY2(messages.contains(message), qPrintable(messages.messages().join(u'\n')));
    }

    void twoPartEnvelopeHasNoSalt()
    {
        const auto envelope = E2eFixtures::vector(QStringLiteral("envelope.iv12"));
        const auto twoParts = envelope.left(envelope.lastIndexOf('|'));
        const auto key = E2eFixtures::hexVector(QStringLiteral("envelope.key"));
        TestUtils::MessageCollector messages;
        QCOMPARE(EncryptionHelper::decryptPrivateKey(key, twoParts), E2eFixtures::read(QStringLiteral("alice.key")));
        QCOMPARE(EncryptionHelper::extractPrivateKeySalt(twoParts), QByteArray());
        QVERIFY(messages.contains(QStringLiteral("Not enough parts found")));
    }

    void stringEnvelope()
    {
        const auto key = E2eFixtures::hexVector(QStringLiteral("string.key"));
        const auto data = E2eFixtures::vector(QStringLiteral("string.data"));
        QCOMPARE(EncryptionHelper::decryptStringSymmetric(key, E2eFixtures::vector(QStringLiteral("string.envelope"))), data);

        const auto envelope = EncryptionHelper::encryptStringSymmetric(key, data);
        const auto parts = envelope.split('|');
        QCOMPARE(parts.size(), 2);
        QCOMPARE(QByteArray::fromBase64(parts.at(1)).size(), 16);
        QVERIFY(envelope != EncryptionHelper::encryptStringSymmetric(key, data));
        QCOMPARE(EncryptionHelper::decryptStringSymmetric(key, envelope), data);
        QCOMPARE(EncryptionHelper::decryptStringSymmetric(flipByte(key, 5), envelope), QByteArray());
    }

    void noKeyMaterialInTheLog()
    {
        TestUtils::MessageCollector messages;
        QLoggingCategory::setFilterRules(QStringLiteral("brimvale.sync.clientsideencryption*=true"));
        const auto envelope = E2eFixtures::vector(QStringLiteral("envelope.iv12"));
        const auto key = E2eFixtures::hexVector(QStringLiteral("envelope.key"));
        EncryptionHelper::decryptPrivateKey(key, envelope);
        EncryptionHelper::decryptPrivateKey(flipByte(key, 0), envelope);
        QLoggingCategory::setFilterRules(QString());
        const auto parts = envelope.split('|');
        for (const auto &line : messages.messages()) {
            for (const auto &part : parts)
                QVERIFY2(!line.contains(QString::fromLatin1(part)), qPrintable(line));
            QVERIFY(!line.contains(QStringLiteral("PRIVATE KEY")));
        }
    }

    void shortKeysAreRefused()
    {
        // A failed derivation gives an empty key; nothing may be encrypted with it.
        const auto pem = E2eFixtures::read(QStringLiteral("alice.key"));
        QCOMPARE(EncryptionHelper::encryptPrivateKey(QByteArray(), pem, "salt"), QByteArray());
        QCOMPARE(EncryptionHelper::encryptPrivateKey(QByteArray(16, 'k'), pem, "salt"), QByteArray());
        QCOMPARE(EncryptionHelper::decryptPrivateKey(QByteArray(), E2eFixtures::vector(QStringLiteral("envelope.iv12"))), QByteArray());
        QCOMPARE(EncryptionHelper::encryptStringSymmetric(QByteArray(8, 'k'), "data"), QByteArray());
        QCOMPARE(EncryptionHelper::decryptStringSymmetric(QByteArray(), E2eFixtures::vector(QStringLiteral("string.envelope"))), QByteArray());
    }

    void pkcs8OfUnreadableKeyIsEmpty()
    {
        QCOMPARE(EncryptionHelper::pkcs8PemFromPrivateKey("not a key"), QByteArray());
        QCOMPARE(EncryptionHelper::pkcs8PemFromPrivateKey(E2eFixtures::read(QStringLiteral("alice.crt"))), QByteArray());
    }

    void wrappers()
    {
        // The factories refuse the other kind of PEM text.
        const auto privatePem = E2eFixtures::read(QStringLiteral("alice.key"));
        {
            Bio bio;
            BIO_write(bio, privatePem.constData(), privatePem.size());
            QVERIFY(!PKey::fromPemPublicKey(bio));
        }
        PKey privateKey = [&] {
            Bio bio;
            BIO_write(bio, privatePem.constData(), privatePem.size());
            return PKey::fromPemPrivateKey(bio);
        }();
        QVERIFY(privateKey);
        Bio publicBio;
        QVERIFY(PEM_write_bio_PUBKEY(publicBio, privateKey) > 0);
        const auto publicPem = bioToByteArray(publicBio);
        QVERIFY(publicPem.startsWith("-----BEGIN PUBLIC KEY-----"));
        QCOMPARE(bioToByteArray(publicBio), QByteArray()); // drained
        {
            Bio bio;
            BIO_write(bio, publicPem.constData(), publicPem.size());
            QVERIFY(!PKey::fromPemPrivateKey(bio));
        }
        {
            Bio bio;
            BIO_write(bio, publicPem.constData(), publicPem.size());
            QVERIFY(PKey::fromPemPublicKey(bio));
        }
        {
            Bio bio;
            BIO_write(bio, privatePem.constData(), privatePem.size());
            QVERIFY(!X509Certificate::fromPem(bio));
            Bio empty;
            QVERIFY(!X509Certificate::fromPem(empty));
            QCOMPARE(bioToByteArray(empty), QByteArray());
        }

        // A key moved on leaves an empty key behind.
        PKey moved(std::move(privateKey));
        QVERIFY(moved);
        QVERIFY(!privateKey);

        // Key generation on a context that was never prepared gives no key.
        PKeyCtx unprepared(EVP_PKEY_RSA);
        QVERIFY(!PKey::generate(unprepared));

        // PKCS#11 contexts: empty ones hold nothing; moves hand the handle on.
        Pkcs11Context empty(Pkcs11Context::Mode::Empty);
        QVERIFY(!static_cast<PKCS11_CTX *>(empty));
        Pkcs11Context first(Pkcs11Context::Mode::Create);
        Pkcs11Context second(Pkcs11Context::Mode::Create);
        QVERIFY(static_cast<PKCS11_CTX *>(first));
        PKCS11_CTX *const firstHandle = first;
        auto &self = first;
        first = std::move(self);
        QCOMPARE(static_cast<PKCS11_CTX *>(first), firstHandle);
        second = std::move(first);
        QCOMPARE(static_cast<PKCS11_CTX *>(second), firstHandle);
        QVERIFY(!static_cast<PKCS11_CTX *>(first));
        second.reset();
        second.reset();
        QVERIFY(!static_cast<PKCS11_CTX *>(second));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestEncryptionPrimitives)
#include "test_encryption_primitives.moc"
