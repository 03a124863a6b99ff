// The end-to-end identity against the development server and the real keychain:
// a new identity is generated and published, a returning one is unlocked with
// the mnemonic, a restart reads it back from the keychain, the server key check
// refuses a certificate the server did not sign, and forgetting clears it all.
#include "testutils/accountfixture.h"
#include "testutils/scriptede2eprompt.h"
#include "testutils/testmain.h"
#include "devserver/e2ehandlers.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/config/theme.h"

#include <QtTest/QSignalSpy>
#include <QtCore/QVariantMap>
#include <QtTest/QTest>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <qt6keychain/keychain.h>

using namespace FRW;

namespace {

// The entry of the keychain under the identity's key, or nothing.
std::optional<QByteArray> readKeychain(const AccountPtr &account, const QString &entry, const QString &owner)
{
    QKeychain::ReadPasswordJob job(Theme::instance()->appName());
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    job.setKey(AbstractCredentials::keychainKey(account->url().toString(), entry, owner, QString()));
    QEventLoop loop;
    QObject::connect(&job, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
    job.start();
    loop.exec();
    if (job.error() != QKeychain::NoError)
        return std::nullopt;
    return job.binaryData();
}

QByteArray otherPublicKeyPem()
{
    EVP_PKEY *key = nullptr;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048);
    EVP_PKEY_keygen(ctx, &key);
    EVP_PKEY_CTX_free(ctx);
    BIO *bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, key);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    QByteArray pem(data, int(size));
    BIO_free(bio);
    EVP_PKEY_free(key);
    return pem;
}

struct E2eServer : AccountTest::LoopbackServer
{
    DevServer::EndToEndEncryptionApi api{&server};

    AccountPtr e2eAccount(const QString &id)
    {
        auto acc = account();
        acc->setId(id);
        acc->setCapabilities(QVariantMap{{QStringLiteral("end-to-end-encryption"),
            QVariantMap{{QStringLiteral("enabled"), true}, {QStringLiteral("api-version"), QStringLiteral("2.0")}}}});
        acc->setE2eEncryptionKeysGenerationAllowed(true);
        acc->setAskUserForMnemonic(true);
        return acc;
    }

    int requestCount(const QByteArray &method, const QString &item) const
    {
        int count = 0;
        for (const auto &r : server.requests(method))
            count += r.path.endsWith(QStringLiteral("/api/v2/") + item) ? 1 : 0;
        return count;
    }
};

// Starts the identity and waits for the end of its start-up.
QList<QVariant> startUp(ClientSideEncryption *identity)
{
    QSignalSpy finished(identity, &ClientSideEncryption::initializationFinished);
    identity->initialize(nullptr);
    if (finished.isEmpty() && !finished.wait(60000))
        return {};
    return finished.first();
}

void forgetAndWait(ClientSideEncryption *identity)
{
    QSignalSpy forgotten(identity, &ClientSideEncryption::sensitiveDataForgotten);
    identity->forgetSensitiveData();
    if (forgotten.isEmpty())
        forgotten.wait(20000);
}

}

class TestE2eIdentityKeyExchange : public QObject
{
    Q_OBJECT

private slots:
    void newIdentityReturningIdentityAndRestart()
    {
        E2eServer srv;

        // A new identity: the server has no certificate for alice.
        auto first = srv.e2eAccount(QStringLiteral("1"));
        auto *identity = first->e2e();
        const auto result = startUp(identity);
        QCOMPARE(result, QList<QVariant>{true});
        QVERIFY(identity->isInitialized());
        const QString mnemonic = identity->getMnemonic();
        QCOMPARE(mnemonic.split(QLatin1Char(' ')).size(), 12);
        QCOMPARE(srv.requestCount("POST", QStringLiteral("public-key")), 1);
        QCOMPARE(srv.requestCount("POST", QStringLiteral("private-key")), 1);
        const QByteArray certificate = srv.api.certificate(QStringLiteral("alice"));
        QVERIFY(!certificate.isEmpty());
        QCOMPARE(identity->getCertificate().toPem(), QSslCertificate(certificate).toPem());
        const QByteArray privateKey = identity->getPrivateKey();
        QVERIFY(privateKey.startsWith("-----BEGIN PRIVATE KEY-----"));
        // The server only holds the wrapped key.
        QVERIFY(!srv.api.privateKey(QStringLiteral("alice")).contains("PRIVATE KEY"));

        // Stored in the keychain under the identity's names.
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(first, QStringLiteral("alice_e2e-certificate"), QStringLiteral("1")), std::optional<QByteArray>(identity->getCertificate().toPem()), 20000);
        QCOMPARE(readKeychain(first, QStringLiteral("alice_e2e-private"), QStringLiteral("1")), std::optional<QByteArray>(privateKey));
        QCOMPARE(readKeychain(first, QStringLiteral("alice_e2e-mnemonic"), QStringLiteral("1")).value_or(QByteArray()), mnemonic.toUtf8());
        QVERIFY(readKeychain(first, QStringLiteral("alice_e2e-public"), QStringLiteral("1")).value_or(QByteArray()).startsWith("-----BEGIN PUBLIC KEY-----"));

        // The same user on another device: the keychain is empty there, the user
        // types the mnemonic (first wrongly, then in capitals with extra spaces).
        auto second = srv.e2eAccount(QStringLiteral("2"));
        QStringList shown;
        QStringList answers{QStringLiteral("wrong words"), QStringLiteral("  ") + mnemonic.toUpper().replace(QLatin1Char(' '), QStringLiteral("  "))};
        second->e2e()->setPrompt(TestUtils::ScriptedE2ePrompt::answering([&](const QString &last) -> std::optional<QString> {
            shown.append(last);
            return answers.takeFirst();
        }));
        QCOMPARE(startUp(second->e2e()), QList<QVariant>{false});
        QCOMPARE(shown, (QStringList{QString(), QStringLiteral("wrong words")}));
        QCOMPARE(second->e2e()->getPrivateKey(), privateKey);
        QVERIFY(second->e2e()->canEncrypt());
        QCOMPARE(srv.requestCount("POST", QStringLiteral("public-key")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(second, QStringLiteral("alice_e2e-private"), QStringLiteral("2")), std::optional<QByteArray>(privateKey), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(readKeychain(second, QStringLiteral("alice_e2e-mnemonic"), QStringLiteral("2")).has_value(), 20000);

        // A restart of that device reads everything from the keychain and asks nobody.
        auto restarted = srv.e2eAccount(QStringLiteral("2"));
        restarted->e2e()->setPrompt(TestUtils::ScriptedE2ePrompt::answering([](const QString &) -> std::optional<QString> {
            qFatal("asked for the mnemonic");
            return std::nullopt;
        }));
        QCOMPARE(startUp(restarted->e2e()), QList<QVariant>{false});
        QCOMPARE(restarted->e2e()->getPrivateKey(), privateKey);
        QCOMPARE(restarted->e2e()->getMnemonic(), second->e2e()->getMnemonic());
        QCOMPARE(restarted->e2e()->getCertificate().toPem(), identity->getCertificate().toPem());

        // Forgetting deletes the identity's entries but the public key, and clears memory.
        forgetAndWait(restarted->e2e());
        QVERIFY(!restarted->e2e()->isInitialized());
        QVERIFY(restarted->e2e()->getPrivateKey().isEmpty());
        QVERIFY(!readKeychain(restarted, QStringLiteral("alice_e2e-private"), QStringLiteral("2")));
        QVERIFY(!readKeychain(restarted, QStringLiteral("alice_e2e-certificate"), QStringLiteral("2")));
        QVERIFY(!readKeychain(restarted, QStringLiteral("alice_e2e-mnemonic"), QStringLiteral("2")));

        // A restart without the private key entry goes back to the server and asks again;
        // cancelling ends the start-up as failed.
        auto third = srv.e2eAccount(QStringLiteral("2"));
        third->e2e()->setPrompt(TestUtils::ScriptedE2ePrompt::answering([](const QString &) -> std::optional<QString> { return std::nullopt; }));
        QCOMPARE(startUp(third->e2e()), QList<QVariant>{false});
        QVERIFY(!third->e2e()->isInitialized());
        QVERIFY(third->e2e()->getPrivateKey().isEmpty());

        // The first device's public-key entry outlives a forgetting.
        forgetAndWait(identity);
        QVERIFY(!readKeychain(first, QStringLiteral("alice_e2e-private"), QStringLiteral("1")));
        QVERIFY(readKeychain(first, QStringLiteral("alice_e2e-public"), QStringLiteral("1")).has_value());
        forgetAndWait(second->e2e());
    }

    void serverKeyCheckRefusesForeignCertificateAndStops()
    {
        E2eServer srv;
        auto first = srv.e2eAccount(QStringLiteral("1"));
        QCOMPARE(startUp(first->e2e()), QList<QVariant>{true});
        forgetAndWait(first->e2e());

        // The server now answers a key that did not sign alice's certificate.
        srv.api.setServerPublicKeyPem(otherPublicKeyPem());
        srv.server.clearRequests();
        auto other = srv.e2eAccount(QStringLiteral("3"));
        bool asked = false;
        other->e2e()->setPrompt(TestUtils::ScriptedE2ePrompt::answering([&](const QString &) -> std::optional<QString> {
            asked = true;
            return std::nullopt;
        }));
        QSignalSpy finished(other->e2e(), &ClientSideEncryption::initializationFinished);
        other->e2e()->initialize(nullptr);
        QVERIFY(finished.wait(60000));
        QCOMPARE(finished.first(), QList<QVariant>{false});
        QVERIFY(!asked);
        QVERIFY(other->e2e()->getCertificate().isNull());
        // One more fetch after the first refusal, then the start-up ends.
        QCOMPARE(srv.requestCount("GET", QStringLiteral("server-key")), 2);
        QCOMPARE(srv.requestCount("GET", QStringLiteral("private-key")), 0);
        QTest::qWait(200);
        QCOMPARE(finished.size(), 1);

        // Garbage as server key counts as refused too.
        srv.api.setServerPublicKeyPem("not a key");
        auto garbage = srv.e2eAccount(QStringLiteral("4"));
        QCOMPARE(startUp(garbage->e2e()), QList<QVariant>{false});
        QVERIFY(garbage->e2e()->getCertificate().isNull());
    }

    // A restart that reads the whole identity from the keychain, then learns that the
    // server lost the keys: whoever hears the failed start-up finds nothing in memory, the
    // keychain entries go, and the identity reports itself forgotten once.
    void failedStartUpClearsKeysBeforeItEnds()
    {
        E2eServer srv;
        auto first = srv.e2eAccount(QStringLiteral("6"));
        QCOMPARE(startUp(first->e2e()), QList<QVariant>{true});
        QTRY_VERIFY_WITH_TIMEOUT(readKeychain(first, QStringLiteral("alice_e2e-mnemonic"), QStringLiteral("6")).has_value(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(readKeychain(first, QStringLiteral("alice_e2e-private"), QStringLiteral("6")).has_value(), 20000);

        DevServer::Fault lost;
        lost.method = "GET";
        lost.path = QStringLiteral("/ocs/v2.php/apps/end_to_end_encryption/api/v2/private-key");
        lost.status = 404;
        srv.server.addFault(lost);
        auto restarted = srv.e2eAccount(QStringLiteral("6"));
        auto *identity = restarted->e2e();
        QStringList seen;
        QObject::connect(identity, &ClientSideEncryption::initializationFinished, identity, [&] {
            if (!identity->getMnemonic().isEmpty())
                seen.append(QStringLiteral("mnemonic"));
            if (!identity->getPrivateKey().isEmpty())
                seen.append(QStringLiteral("private key"));
            if (!identity->getCertificate().isNull())
                seen.append(QStringLiteral("certificate"));
        });
        QSignalSpy forgotten(identity, &ClientSideEncryption::sensitiveDataForgotten);
        QSignalSpy privateDeleted(identity, &ClientSideEncryption::privateKeyDeleted);
        QSignalSpy certificateDeleted(identity, &ClientSideEncryption::certificateDeleted);
        QSignalSpy mnemonicDeleted(identity, &ClientSideEncryption::mnemonicDeleted);
        QCOMPARE(startUp(identity), QList<QVariant>{false});
        // The start-up did read the identity before the server check failed.
        QVERIFY(srv.requestCount("GET", QStringLiteral("private-key")) >= 1);
        QCOMPARE(seen, QStringList());
        QVERIFY(!identity->canDecrypt());

        // Every keychain delete answers; the identity is reported forgotten after the last, once.
        QTRY_VERIFY_WITH_TIMEOUT(privateDeleted.size() == 1 && certificateDeleted.size() == 1 && mnemonicDeleted.size() == 1, 20000);
        QCOMPARE(forgotten.size(), 1);
        QVERIFY(!readKeychain(restarted, QStringLiteral("alice_e2e-private"), QStringLiteral("6")));
        QVERIFY(!readKeychain(restarted, QStringLiteral("alice_e2e-certificate"), QStringLiteral("6")));
        QVERIFY(!readKeychain(restarted, QStringLiteral("alice_e2e-mnemonic"), QStringLiteral("6")));
        // Forgetting again with memory empty reports it once more, at once.
        identity->forgetSensitiveData();
        QCOMPARE(forgotten.size(), 2);
    }

    void noEncryptionOnServerAndNoGeneration()
    {
        E2eServer srv;
        auto plain = srv.account();
        QCOMPARE(startUp(plain->e2e()), QList<QVariant>{false});
        QVERIFY(srv.server.requests().isEmpty());

        auto noGeneration = srv.e2eAccount(QStringLiteral("5"));
        noGeneration->setE2eEncryptionKeysGenerationAllowed(false);
        QCOMPARE(startUp(noGeneration->e2e()), QList<QVariant>{false});
        QCOMPARE(srv.requestCount("POST", QStringLiteral("public-key")), 0);
        QVERIFY(!noGeneration->e2e()->isInitialized());
    }

    // Start-ups asked for while one runs (the connection check, the page, the
    // set-up button) share it: keys are made and published once, and the end is
    // told once. A request made during a start-up that ends without keys gets
    // one of its own, which may make them.
    void requestsDuringAStartUpShareIt()
    {
        E2eServer srv;
        auto account = srv.e2eAccount(QStringLiteral("6"));
        auto *identity = account->e2e();
        QSignalSpy finished(identity, &ClientSideEncryption::initializationFinished);
        identity->initialize(nullptr);
        identity->initialize(nullptr);
        QVERIFY(finished.wait(60000));
        QTest::qWait(500);
        QCOMPARE(finished.size(), 1);
        QCOMPARE(finished.first(), QList<QVariant>{true});
        QCOMPARE(srv.requestCount("POST", QStringLiteral("public-key")), 1);
        QCOMPARE(srv.requestCount("POST", QStringLiteral("private-key")), 1);
        QTRY_COMPARE_WITH_TIMEOUT(readKeychain(account, QStringLiteral("alice_e2e-mnemonic"), QStringLiteral("6")).value_or(QByteArray()),
            identity->getMnemonic().toUtf8(), 20000);
        forgetAndWait(identity);

        // The first start-up may not make keys and ends without; the user asks to
        // set up just before that end.
        E2eServer fresh;
        auto later = fresh.e2eAccount(QStringLiteral("7"));
        later->setE2eEncryptionKeysGenerationAllowed(false);
        auto *declined = later->e2e();
        QSignalSpy laterFinished(declined, &ClientSideEncryption::initializationFinished);
        QObject::connect(declined, &ClientSideEncryption::sensitiveDataForgotten, declined, [&] {
            if (later->e2eEncryptionKeysGenerationAllowed())
                return;
            later->setE2eEncryptionKeysGenerationAllowed(true);
            declined->initialize(nullptr);
        });
        declined->initialize(nullptr);
        QVERIFY(laterFinished.wait(60000));
        QTest::qWait(500);
        QCOMPARE(laterFinished.size(), 1);
        QCOMPARE(laterFinished.first(), QList<QVariant>{true});
        QVERIFY(declined->isInitialized());
        QCOMPARE(fresh.requestCount("POST", QStringLiteral("public-key")), 1);
    }

    // The account may go while the new identity's keychain writes are still out:
    // their answers then start nothing more of it (no key pair stored, no request
    // to the server on behalf of an identity that is gone).
    void accountGoneWhileTheKeysAreStored()
    {
        E2eServer srv;
        auto account = srv.e2eAccount(QStringLiteral("8"));
        QPointer<ClientSideEncryption> identity = account->e2e();
        identity->initialize(nullptr);
        // The mnemonic is made just before the first write starts.
        QTRY_VERIFY_WITH_TIMEOUT(!identity->getMnemonic().isEmpty(), 60000);
        account.clear();
        QVERIFY(identity.isNull());

        auto probe = srv.account();
        probe->setId(QStringLiteral("8"));
        QTRY_VERIFY_WITH_TIMEOUT(readKeychain(probe, QStringLiteral("alice_e2e-mnemonic"), QStringLiteral("8")).has_value(), 20000);
        QTest::qWait(500);
        QCOMPARE(srv.requestCount("POST", QStringLiteral("public-key")), 0);
        QVERIFY(!readKeychain(probe, QStringLiteral("alice_e2e-public"), QStringLiteral("8")));
    }

    void otherUsersCertificates()
    {
        E2eServer srv;
        auto bob = srv.e2eAccount(QStringLiteral("1"));
        bob->setCredentials(new AccountTest::PromptlessHttpCredentials(QStringLiteral("bob"), QStringLiteral("bob-secret")));
        QCOMPARE(startUp(bob->e2e()), QList<QVariant>{true});
        const QByteArray bobCertificate = srv.api.certificate(QStringLiteral("bob"));

        auto alice = srv.e2eAccount(QStringLiteral("2"));
        auto *identity = alice->e2e();
        QSignalSpy fromServer(identity, &ClientSideEncryption::certificatesFetchedFromServer);
        identity->getUsersPublicKeyFromServer({QStringLiteral("bob"), QStringLiteral("carol")});
        QVERIFY(fromServer.wait(20000));
        const auto results = fromServer.first().first().value<QHash<QString, BrimvaleSslCertificate>>();
        QCOMPARE(results.keys(), QStringList{QStringLiteral("bob")});
        QCOMPARE(results.value(QStringLiteral("bob")).get().toPem(), QSslCertificate(bobCertificate).toPem());

        // The keychain cache: nothing for a user never cached, the certificate once written.
        const QString user = QStringLiteral("bob-%1").arg(QCoreApplication::applicationPid());
        QSignalSpy fetched(identity, &ClientSideEncryption::certificateFetchedFromKeychain);
        identity->fetchCertificateFromKeyChain(user);
        QVERIFY(fetched.wait(20000));
        QVERIFY(fetched.first().first().value<QSslCertificate>().isNull());
        QSignalSpy written(identity, &ClientSideEncryption::certificateWriteComplete);
        identity->writeCertificate(user, QSslCertificate(bobCertificate));
        QVERIFY(written.wait(20000));
        identity->fetchCertificateFromKeyChain(user);
        QVERIFY(fetched.wait(20000));
        QCOMPARE(fetched.last().first().value<QSslCertificate>().toPem(), QSslCertificate(bobCertificate).toPem());

        forgetAndWait(bob->e2e());
        QKeychain::DeletePasswordJob cleanup(Theme::instance()->appName());
        cleanup.setAutoDelete(false);
        cleanup.setKey(AbstractCredentials::keychainKey(alice->url().toString(), user + QStringLiteral("_e2e-certificate_sharing"), user, QString()));
        QEventLoop loop;
        connect(&cleanup, &QKeychain::Job::finished, &loop, &QEventLoop::quit);
        cleanup.start();
        loop.exec();
    }
};

HALVIK_TEST_GUILESS_MAIN(TestE2eIdentityKeyExchange)
#include "test_e2e_identity_key_exchange.moc"
