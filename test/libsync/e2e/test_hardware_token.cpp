// The hardware-token path against a SoftHSM token made for the test: the search for
// certificates, PIN handling, the choice by fingerprint, the self-test and key
// wrapping with the key on the token.

#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/clientsideencryptiontokenselector.h"

#include "testutils/e2efixtures.h"
#include "testutils/scriptede2eprompt.h"
#include "testutils/testmain.h"
#include "testutils/testutils.h"

#include <QtCore/QFutureWatcher>
#include <QtCore/QProcess>
#include <QtCore/QTemporaryDir>
#include <QtNetwork/QSslConfiguration>
#include <QtTest/QTest>
#include <QtTest/QSignalSpy>

#include <openssl/rsa.h>

using namespace FRW;

namespace {
// The module is loaded by the code under test and by pkcs11-tool alike, so both see the same
// token. If the path does not exist, initTestCase skips the whole class.
const QString softhsmModule = QStringLiteral("/usr/lib/softhsm/libsofthsm2.so");
const QString userPin = QStringLiteral("1234");

// Returns an empty string on success and the command's output otherwise. Comparing the result with
// QString() therefore prints the reason for a failure in the test log.
QString run(const QString &program, const QStringList &arguments)
{
    QProcess process;
    process.start(program, arguments);
    // waitForFinished is also false when the program could not be started or ran for over 60
    // seconds. The exit status is tested before the exit code because the code means nothing after
    // a crash.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0)
        return program + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAllStandardError() + process.readAllStandardOutput());
    return {};
}
}

// initTestCase creates one token that the later tests share and only read, and each test opens it
// through its own identity or selector. The token directory, the SOFTHSM2_CONF variable and the
// default TLS configuration are shared by the whole process, so they have to be in place before
// the first test loads the module.
class TestHardwareToken : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;

    // Goes through CertificateInformation so that the expected value has the same form as the
    // fingerprints that the selector and the identity report.
    QByteArray fingerprint(const QString &name) const
    {
        return CertificateInformation(CertificateInformation::CertificateType::SoftwareBrimvaleCertificate, {}, E2eFixtures::certificate(name))
            .sha256Fingerprint();
    }

    // Opens the token with the given selector fingerprint; the prompt answers the PIN questions.
    bool initialize(ClientSideEncryption &identity, const QByteArray &chosen, const std::shared_ptr<TestUtils::ScriptedE2ePrompt> &prompt)
    {
        // Driver, choice and prompt have to be set before the start, because the initialization
        // runs to its end inside the call below.
        identity.setHardwareTokenDriverPath(softhsmModule);
        identity.usbTokenInformation()->setSha256Fingerprint(chosen);
        identity.setPrompt(prompt);
        QSignalSpy finished(&identity, &ClientSideEncryption::initializationFinished);
        identity.initializeHardwareTokenEncryption(nullptr);
        // True means that the signal came exactly once, during the call, with false as its first
        // argument. It does not mean that the token was opened: a cancelled PIN and an unknown
        // fingerprint give true as well, so callers check useTokenBasedEncryption separately.
        return finished.size() == 1 && !finished.first().first().toBool();
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips all test functions of the class, so none of them has to
        // check for the module itself.
        if (!QFile::exists(softhsmModule))
            QSKIP("softhsm2 is not installed (scripts/setup installs it)");
        QVERIFY(_dir.isValid());
        QVERIFY(QDir(_dir.path()).mkpath(QStringLiteral("tokens")));
        const auto config = _dir.filePath(QStringLiteral("softhsm2.conf"));
        QFile configFile(config);
        QVERIFY(configFile.open(QIODevice::WriteOnly));
        configFile.write("directories.tokendir = " + _dir.filePath(QStringLiteral("tokens")).toUtf8()
            + "\nobjectstore.backend = file\nlog.level = ERROR\n");
        // Closing flushes the configuration to disk before the tools started below read it.
        configFile.close();
        // Child processes inherit the environment, so this reaches softhsm2-util and pkcs11-tool
        // as well as the module loaded into this process. It has to come before the first of them
        // runs, or they would use the machine's own token store.
        qputenv("SOFTHSM2_CONF", config.toUtf8());

        // With --free the tool picks an uninitialized slot, so no slot number is needed. The user
        // PIN set here is the one that the scripted prompts answer with.
        QCOMPARE(run(QStringLiteral("softhsm2-util"), {"--init-token", "--free", "--label", "halvik", "--pin", userPin, "--so-pin", "5678"}), QString());
        // Alice (valid, E-mail Protection), an expired certificate, one without the usage, and
        // a self-signed authority without a key on the token.
        int id = 1;
        for (const auto &name : {QStringLiteral("alice"), QStringLiteral("expired"), QStringLiteral("noeku")}) {
            // The fixtures are converted to DER files in the temporary directory, and those files
            // are what gets written to the token.
            const auto keyDer = _dir.filePath(name + QStringLiteral(".key.der"));
            const auto certDer = _dir.filePath(name + QStringLiteral(".crt.der"));
            QCOMPARE(run(QStringLiteral("openssl"), {"pkey", "-in", E2eFixtures::path(name + ".key"), "-outform", "DER", "-out", keyDer}), QString());
            QCOMPARE(run(QStringLiteral("openssl"), {"x509", "-in", E2eFixtures::path(name + ".crt"), "-outform", "DER", "-out", certDer}), QString());
            // Key and certificate are stored under the same id, which is how a certificate is
            // matched to its private key in PKCS#11. The number is padded to two digits, so the
            // loop gives 01, 02 and 03.
            const auto hexId = QStringLiteral("%1").arg(id++, 2, 10, QLatin1Char('0'));
            QCOMPARE(run(QStringLiteral("pkcs11-tool"), {"--module", softhsmModule, "--login", "--pin", userPin, "--write-object", keyDer,
                                                         "--type", "privkey", "--id", hexId, "--label", name}),
                QString());
            QCOMPARE(run(QStringLiteral("pkcs11-tool"), {"--module", softhsmModule, "--login", "--pin", userPin, "--write-object", certDer,
                                                         "--type", "cert", "--id", hexId, "--label", name}),
                QString());
        }
        const auto caDer = _dir.filePath(QStringLiteral("ca.crt.der"));
        QCOMPARE(run(QStringLiteral("openssl"), {"x509", "-in", E2eFixtures::path("ca.crt"), "-outform", "DER", "-out", caDer}), QString());
        // The id 09 differs from those given out in the loop, so the authority is not paired with
        // one of their keys.
        QCOMPARE(run(QStringLiteral("pkcs11-tool"), {"--module", softhsmModule, "--login", "--pin", userPin, "--write-object", caDer, "--type",
                                                     "cert", "--id", "09", "--label", "authority"}),
            QString());

        auto configuration = QSslConfiguration::defaultConfiguration();
        // The authority is added to the existing ones, and the result becomes the default of the
        // whole process. Code that verifies against the default configuration then accepts
        // certificates issued by it.
        auto authorities = configuration.caCertificates();
        authorities.append(E2eFixtures::certificate(QStringLiteral("ca")));
        configuration.setCaCertificates(authorities);
        QSslConfiguration::setDefaultConfiguration(configuration);
    }

    void searchListsAndChoosesUsableCertificates()
    {
        ClientSideEncryptionTokenSelector selector;
        QSignalSpy isSetupChanged(&selector, &ClientSideEncryptionTokenSelector::isSetupChanged);
        TestUtils::MessageCollector messages;
        auto future = selector.searchForCertificates({}, softhsmModule);
        future.waitForFinished();
        // waitForFinished blocks without running the event loop. The macro does run it, so a
        // result delivered to the selector through queued events can still arrive.
        QTRY_COMPARE(isSetupChanged.size(), 1);
        QVERIFY(!messages.contains(QStringLiteral("loading pkcs11 engine failed:")));

        // The self-signed authority and the certificate without the usage are left out; the
        // newest comes first; the expired one is listed but never chosen.
        const auto found = selector.discoveredCertificates();
        // Four certificates were written to the token, and two of them pass the filter.
        QCOMPARE(found.size(), 2);
        QCOMPARE(found.at(0).toMap().value(QStringLiteral("label")).toString(), QStringLiteral("alice"));
        QCOMPARE(found.at(1).toMap().value(QStringLiteral("label")).toString(), QStringLiteral("expired"));
        QCOMPARE(found.at(0).toMap().value(QStringLiteral("sha256Fingerprint")).toByteArray(), fingerprint(QStringLiteral("alice")));
        // Nothing was chosen beforehand, so the search itself made the choice, and it took the
        // valid certificate.
        QVERIFY(selector.isSetup());
        QCOMPARE(selector.sha256Fingerprint(), fingerprint(QStringLiteral("alice")));

        selector.clear();
        QVERIFY(!selector.isSetup());
    }

    void searchWithoutDriverFails()
    {
        ClientSideEncryptionTokenSelector selector;
        TestUtils::MessageCollector messages;
        // The path lies in the test's own directory, where no such file is created. The future has
        // to finish even though the driver cannot be loaded, or this wait would hang.
        selector.searchForCertificates({}, _dir.filePath(QStringLiteral("missing.so"))).waitForFinished();
        QVERIFY(!selector.isSetup());
        QVERIFY(messages.contains(QStringLiteral("loading pkcs11 engine failed:")));
    }

    void openTokenChooseCertificateAndUnwrapOnTheToken()
    {
        ClientSideEncryption identity;
        auto driver = std::make_shared<TestUtils::ScriptedE2ePrompt>();
        // The prompt has a single PIN to give, and exactly one question is expected for opening
        // the token, the self-test included.
        driver->pins = {userPin};
        TestUtils::MessageCollector messages;
        QVERIFY(initialize(identity, fingerprint(QStringLiteral("alice")), driver));
        QCOMPARE(driver->pinPrompts, 1);
        QVERIFY(messages.contains(QStringLiteral("end-to-end encryption is working with")));

        QVERIFY(identity.useTokenBasedEncryption());
        QVERIFY(identity.isInitialized());
        QVERIFY(identity.canEncrypt());
        QVERIFY(!identity.userCertificateNeedsMigration());
        // Wrapping and unwrapping must use the same padding, so the calls below pass on the mode
        // of the identity instead of a constant.
        QCOMPARE(identity.paddingMode(), RSA_PKCS1_PADDING);
        QCOMPARE(identity.certificateSha256Fingerprint(), fingerprint(QStringLiteral("alice")));
        QVERIFY(identity.getPrivateKey().isEmpty()); // the key stays on the token
        QCOMPARE(identity.otherCertificates().size(), size_t(3));

        const QByteArray secret("sixteen byte key");
        const auto certificate = identity.getCertificateInformation();
        const auto wrapped = EncryptionHelper::encryptStringAsymmetric(certificate, identity.paddingMode(), identity, secret);
        // The result is tested before it is dereferenced below; a failed wrap ends the test here.
        QVERIFY(wrapped);
        // getPrivateKey returned nothing, so the private-key operation has to go through the
        // identity, which is passed along for that purpose.
        const auto unwrapped = EncryptionHelper::decryptStringAsymmetric(certificate, identity.paddingMode(), identity, *wrapped);
        QVERIFY(unwrapped);
        // The unwrapped value is Base64 text and not the raw bytes, so it is decoded before the
        // comparison.
        QCOMPARE(QByteArray::fromBase64(*unwrapped), secret);

        // Signatures are made by the token.
        const auto signature = identity.generateSignatureCryptographicMessageSyntax("metadata");
        // The certificate comes from the fixture file and not from the token, so the check passes
        // only if the signature was made with the key belonging to alice.
        QVERIFY(identity.verifySignatureCryptographicMessageSyntax(signature, "metadata", {E2eFixtures::read(QStringLiteral("alice.crt"))}));

        // Opening again within the PIN's lifetime asks nothing.
        auto silent = std::make_shared<TestUtils::ScriptedE2ePrompt>();
        // The same identity is opened a second time with a prompt that has no PINs. The PIN must
        // therefore come from the identity; a new identity, as in the other tests, has to ask.
        QVERIFY(initialize(identity, fingerprint(QStringLiteral("alice")), silent));
        QCOMPARE(silent->pinPrompts, 0);
        QVERIFY(identity.useTokenBasedEncryption());
    }

    void wrongPinThenRightPin()
    {
        ClientSideEncryption identity;
        auto driver = std::make_shared<TestUtils::ScriptedE2ePrompt>();
        // The answers are given in order. The first is rejected and leads to one warning and a
        // second question, which makes two prompts in total.
        driver->pins = {QStringLiteral("0000"), userPin};
        QVERIFY(initialize(identity, fingerprint(QStringLiteral("alice")), driver));
        QCOMPARE(driver->pinPrompts, 2);
        QCOMPARE(driver->warnings, 1);
        QVERIFY(identity.useTokenBasedEncryption());
    }

    void cancelledPinForgetsNothing()
    {
        ClientSideEncryption identity;
        auto driver = std::make_shared<TestUtils::ScriptedE2ePrompt>();
        TestUtils::MessageCollector messages;
        // No PINs are scripted, so the single question goes unanswered. The initialization still
        // ends normally, only without an open token.
        QVERIFY(initialize(identity, fingerprint(QStringLiteral("alice")), driver));
        QCOMPARE(driver->pinPrompts, 1);
        QVERIFY(messages.contains(QStringLiteral("an USER pin is required")));
        QVERIFY(!identity.useTokenBasedEncryption());
        // The chosen certificate survives a cancelled PIN, so the user can try again without
        // choosing anew. An unknown fingerprint, by contrast, clears the choice.
        QCOMPARE(identity.usbTokenInformation()->sha256Fingerprint(), fingerprint(QStringLiteral("alice")));
    }

    void expiredCertificateIsKeptForDecryption()
    {
        ClientSideEncryption identity;
        auto driver = std::make_shared<TestUtils::ScriptedE2ePrompt>();
        driver->pins = {userPin};
        TestUtils::MessageCollector messages;
        // Connected before the opening, because the signal is emitted while initialize is running.
        QSignalSpy migration(&identity, &ClientSideEncryption::userCertificateNeedsMigrationChanged);
        QVERIFY(initialize(identity, fingerprint(QStringLiteral("expired")), driver));
        // This certificate can no longer be used for encrypting, so a failed encryption check must
        // not be reported, nor keep the token from being opened.
        QVERIFY(!messages.contains(QStringLiteral("check encryption is working before enabling end-to-end encryption feature")));
        QVERIFY(identity.useTokenBasedEncryption());
        QVERIFY(!identity.canEncrypt());
        QVERIFY(identity.canDecrypt());
        QVERIFY(identity.userCertificateNeedsMigration());
        QCOMPARE(migration.size(), 1);
    }

    void unknownFingerprintForgetsTheChoice()
    {
        ClientSideEncryption identity;
        auto driver = std::make_shared<TestUtils::ScriptedE2ePrompt>();
        driver->pins = {userPin};
        // This value matches no certificate on the token. The PIN is still accepted first; the
        // attempt fails when the choice is looked up.
        QVERIFY(initialize(identity, QByteArrayLiteral("bm90IG9uIHRoZSB0b2tlbg=="), driver));
        QVERIFY(!identity.useTokenBasedEncryption());
        QVERIFY(!identity.isInitialized());
        QVERIFY(!identity.usbTokenInformation()->isSetup());

        // The PIN entered for the failed attempt was forgotten with the identity.
        auto next = std::make_shared<TestUtils::ScriptedE2ePrompt>();
        next->pins = {userPin};
        QVERIFY(initialize(identity, fingerprint(QStringLiteral("alice")), next));
        // One question shows that the PIN is gone. If it had been kept, the count would be 0, as
        // in the second opening of the unwrap test.
        QCOMPARE(next->pinPrompts, 1);
    }

    void completingWithoutChoiceOpensNothing()
    {
        ClientSideEncryption identity;
        identity.setHardwareTokenDriverPath(softhsmModule);
        QSignalSpy finished(&identity, &ClientSideEncryption::initializationFinished);
        auto driver = std::make_shared<TestUtils::ScriptedE2ePrompt>();
        identity.setPrompt(driver);
        // The method is called by name, so a rename or a changed parameter type is not caught by
        // the compiler but makes invokeMethod return false. The identity lives in this thread, so
        // the call is direct and its effects can be checked at once.
        QVERIFY(QMetaObject::invokeMethod(&identity, "completeHardwareTokenInitialization", Q_ARG(QWidget *, nullptr)));
        QCOMPARE(finished.size(), 1);
        // Without a chosen fingerprint the process stops before the user is asked for a PIN.
        QCOMPARE(driver->pinPrompts, 0);
        QVERIFY(!identity.useTokenBasedEncryption());
    }

    void driverThatDoesNotLoad()
    {
        ClientSideEncryption identity;
        identity.setHardwareTokenDriverPath(_dir.filePath(QStringLiteral("missing.so")));
        QSignalSpy finished(&identity, &ClientSideEncryption::initializationFinished);
        TestUtils::MessageCollector messages;
        identity.initializeHardwareTokenEncryption(nullptr);
        // The signal is emitted on failure too, exactly once, so that whoever waits for the
        // initialization is not left waiting. No prompt is set, since loading the driver fails
        // before a PIN is needed.
        QCOMPARE(finished.size(), 1);
        QVERIFY(messages.contains(QStringLiteral("loading pkcs11 engine failed:")));
    }
};

HALVIK_TEST_GUILESS_MAIN(TestHardwareToken)
#include "test_hardware_token.moc"
