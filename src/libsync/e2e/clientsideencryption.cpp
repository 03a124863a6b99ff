/*
 * Sets up and holds the user's end-to-end encryption identity and does the RSA and signature work
 * with it. initialize() starts one chain of steps, either through the keychain, the server and key
 * generation, or through a hardware token. The steps call each other from job handlers and end in
 * finishInitialization(), on many errors by way of failedToInitialize(). They share the
 * certificate, the mnemonic and the open token. Certificates point into the token's slots, and the
 * slots need the driver context, so they are released in that order.
 */
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/keypairsource.h"
#include "libsync/e2e/encryptionhelper.h"
#include "libsync/e2e/wordlist.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/account/creds/abstractcredentials.h"
#include "libsync/network/ocsjobs.h"
#include "libsync/config/theme.h"
#include "common/utility.h"

#include "platform/wincrypt.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QCoreApplication>
#include <QtCore/QFutureWatcher>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QUrlQuery>
#include <QtCore/QLoggingCategory>
#include <QtCore/QScopeGuard>
#include <QtCore/QTimer>
#include <QtNetwork/QSslConfiguration>

#include <libp11.h>
#include "libsync/config/keychainaccess.h"
#include <openssl/cms.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

Q_LOGGING_CATEGORY(lcCse, "brimvale.sync.clientsideencryption", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseEncryption, "brimvale.sync.clientsideencryption.encryption", QtInfoMsg)
Q_LOGGING_CATEGORY(lcCseDecryption, "brimvale.sync.clientsideencryption.decryption", QtInfoMsg)

namespace FRW {

namespace {
    // 24 * 60 * 60 * 1000 is 86,400,000 milliseconds, one day, which still fits an int.
    constexpr auto tokenPinLifetimeMs = 24 * 60 * 60 * 1000;

    // Takes the oldest entry off OpenSSL's error queue, so a second call reports the next error.
    // With no entry or no known reason the result is an empty string, not null, and can go
    // straight into a log line.
    const char *opensslReason()
    {
        const char *reason = ERR_reason_error_string(ERR_get_error());
        return reason ? reason : "";
    }
}

ClientSideEncryption::ClientSideEncryption() = default;

// The certificates hold raw pointers into the slot list, and the deleter of the slot list uses the
// raw driver context. Another order could leave one of them pointing at released memory.
ClientSideEncryption::~ClientSideEncryption()
{
    // The slots go before the context that loaded them.
    _encryptionCertificate.clear();
    _otherCertificates.clear();
    _tokenSlots.reset();
    _context.reset();
}

// Held weakly, so this object does not keep the account alive. Methods take a strong reference
// when they run and have to reckon with a null one.
void ClientSideEncryption::setAccount(const AccountPtr &account)
{
    _account = account.toWeakRef();
}

// A private key on the token or a mnemonic counts as an identity. The encryption helpers refuse to
// work while this is false, which is why decryptPrivateKey() sets the mnemonic before its
// self-test.
bool ClientSideEncryption::isInitialized() const
{
    return useTokenBasedEncryption() || !_mnemonic.isEmpty();
}

// A token certificate must also pass its validity flags; with a mnemonic alone the flags are not
// asked. canDecrypt() has no such limit, so existing data stays readable with an expired token
// certificate.
bool ClientSideEncryption::canEncrypt() const
{
    if (!isInitialized())
        return false;
    if (useTokenBasedEncryption())
        return _encryptionCertificate.canEncrypt();
    return true;
}

bool ClientSideEncryption::canDecrypt() const
{
    return isInitialized();
}

bool ClientSideEncryption::userCertificateNeedsMigration() const
{
    return isInitialized() && useTokenBasedEncryption() && _encryptionCertificate.userCertificateNeedsMigration();
}

const QString &ClientSideEncryption::getMnemonic() const
{
    return _mnemonic;
}

const QByteArray &ClientSideEncryption::getPrivateKey() const
{
    return _encryptionCertificate.privateKey();
}

void ClientSideEncryption::setPrivateKey(const QByteArray &privateKey)
{
    _encryptionCertificate.setPrivateKey(privateKey);
}

QSslCertificate ClientSideEncryption::getCertificate() const
{
    return _encryptionCertificate.certificate();
}

const CertificateInformation &ClientSideEncryption::getCertificateInformation() const
{
    return _encryptionCertificate;
}

QSslKey ClientSideEncryption::getPublicKey() const
{
    return _encryptionCertificate.publicKey();
}

QByteArray ClientSideEncryption::certificateSha256Fingerprint() const
{
    return _encryptionCertificate.sha256Fingerprint();
}

// The new value is built completely before the assignment, so the kind and the private key still
// come from the old identity. The kind decides whether the constructor runs a chain check.
void ClientSideEncryption::setCertificate(const QSslCertificate &certificate)
{
    _encryptionCertificate = CertificateInformation(useTokenBasedEncryption() ? CertificateInformation::CertificateType::HardwareCertificate
                                                                              : CertificateInformation::CertificateType::SoftwareBrimvaleCertificate,
        _encryptionCertificate.privateKey(), QSslCertificate(certificate));
}

ClientSideEncryptionTokenSelector *ClientSideEncryption::usbTokenInformation()
{
    return &_usbTokenInformation;
}

void ClientSideEncryption::migrateCertificate()
{
    _usbTokenInformation.clear();
}

// Looks at the own certificate first, then at the others found on the tokens. The result is a
// copy, but its token pointer still refers to the open slots and is valid no longer than they are.
// An unknown fingerprint gives an object without certificate or key, which can neither encrypt nor
// decrypt.
CertificateInformation ClientSideEncryption::getCertificateInformationByFingerprint(const QByteArray &certificateFingerprint) const
{
    if (_encryptionCertificate.sha256Fingerprint() == certificateFingerprint)
        return _encryptionCertificate;
    for (const auto &certificate : _otherCertificates) {
        if (certificate.sha256Fingerprint() == certificateFingerprint)
            return certificate;
    }
    return {};
}

CertificateInformation ClientSideEncryption::getTokenCertificateByFingerprint(const QByteArray &certificateFingerprint) const
{
    return getCertificateInformationByFingerprint(certificateFingerprint);
}

// Decided by the key actually found on the token, not by the certificate's type or a setting. The
// answer changes as soon as _encryptionCertificate is cleared or replaced, and paddingMode()
// changes with it.
bool ClientSideEncryption::useTokenBasedEncryption() const
{
    return _encryptionCertificate.tokenPrivateKey() != nullptr;
}

// Encryption and decryption must use the same mode. Token keys use PKCS#1 v1.5 padding; keys in
// memory use OAEP, for which the helpers below also choose SHA-256.
int ClientSideEncryption::paddingMode() const
{
    return useTokenBasedEncryption() ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING;
}

ENGINE *ClientSideEncryption::sslEngine() const
{
    return ENGINE_get_default_RSA();
}

// Recognises a removed or reset token by the reason text in OpenSSL's error string. The colons on
// both sides make it match a whole field of that string. A match leads to RetryOnError instead of
// FatalError.
bool ClientSideEncryption::checkEncryptionErrorForHardwareTokenResetState(const QByteArray &errorString)
{
    return errorString.contains(":Device removed:") || errorString.contains(":Session handle invalid:")
        || errorString.contains(":Object handle invalid:");
}

void ClientSideEncryption::setHardwareTokenDriverPath(const QString &path)
{
    _tokenDriverPath = path;
}

QString ClientSideEncryption::hardwareTokenDriverPath() const
{
    return _tokenDriverPath;
}

const std::vector<CertificateInformation> &ClientSideEncryption::otherCertificates() const
{
    return _otherCertificates;
}

// An unchanged mnemonic sends no signals. Otherwise the value is stored first, so that a receiver
// asking isInitialized() gets the new answer.
void ClientSideEncryption::setMnemonic(const QString &mnemonic)
{
    if (_mnemonic == mnemonic)
        return;
    _mnemonic = mnemonic;
    emit canEncryptChanged();
    emit canDecryptChanged();
}

// Twelve words or nothing: with another number the old mnemonic stays and no signal goes out. The
// words are joined with single spaces, which passphraseOf() takes out again.
void ClientSideEncryption::generateMnemonic()
{
    const auto words = WordList::getRandomWords(12);
    if (words.size() != 12) {
        qCWarning(lcCse) << "Could not generate a mnemonic";
        return;
    }
    setMnemonic(words.join(QLatin1Char(' ')));
}

// Signs data with the own certificate and private key and returns the CMS structure in DER form.
// CMS_DETACHED leaves the data itself out, so verifySignatureCryptographicMessageSyntax() has to
// be given the same data again. A failure gives an empty array.
QByteArray ClientSideEncryption::generateSignatureCryptographicMessageSyntax(const QByteArray &data) const
{
    Bio certificateBio;
    const auto certificatePem = _encryptionCertificate.certificate().toPem();
    BIO_write(certificateBio, certificatePem.constData(), certificatePem.size());
    const auto certificate = X509Certificate::fromPem(certificateBio);
    if (!certificate) {
        qCInfo(lcCse) << "Client certificate is invalid. Could not check it against the server public key";
        return {};
    }
    const auto privateKey = _encryptionCertificate.getEvpPrivateKey();
    if (!privateKey)
        return {};

    Bio dataBio;
    BIO_write(dataBio, data.constData(), data.size());
    auto contentInfo = CMS_sign(certificate, privateKey, nullptr, dataBio, CMS_DETACHED);
    if (!contentInfo) {
        ERR_clear_error();
        return {};
    }
    const auto freeContentInfo = qScopeGuard([contentInfo] { CMS_ContentInfo_free(contentInfo); });

    Bio signatureBio;
    if (i2d_CMS_bio(signatureBio, contentInfo) != 1)
        return {};
    return bioToByteArray(signatureBio);
}

// Works in two steps: OpenSSL proves that the signatures fit the data, then the signers are
// compared with the given certificates. CMS_NO_SIGNER_CERT_VERIFY turns off the chain check of the
// signers, so the comparison is what ties a signature to a known certificate. One matching signer
// is enough; an empty list gives false.
bool ClientSideEncryption::verifySignatureCryptographicMessageSyntax(const QByteArray &cmsContent, const QByteArray &data,
    const QList<QByteArray> &certificatePems) const
{
    Bio cmsContentBio;
    BIO_write(cmsContentBio, cmsContent.constData(), cmsContent.size());
    auto contentInfo = d2i_CMS_bio(cmsContentBio, nullptr);
    if (!contentInfo) {
        ERR_clear_error();
        return false;
    }
    const auto freeContentInfo = qScopeGuard([contentInfo] { CMS_ContentInfo_free(contentInfo); });

    Bio detachedData;
    BIO_write(detachedData, data.constData(), data.size());
    if (CMS_verify(contentInfo, nullptr, nullptr, detachedData, nullptr, CMS_DETACHED | CMS_NO_SIGNER_CERT_VERIFY) != 1) {
        ERR_clear_error();
        return false;
    }

    // The certificates that made the verified signatures. A signer counts only when it
    // is one of the given certificates in full: the same issuer and serial number
    // alone could belong to a certificate anyone can make.
    auto signers = CMS_get0_signers(contentInfo);
    if (!signers)
        return false;
    // Frees the stack and not the certificates in it: those belong to contentInfo, whose guard was
    // declared earlier and therefore runs later.
    const auto freeSigners = qScopeGuard([signers] { sk_X509_free(signers); });
    if (sk_X509_num(signers) <= 0)
        return false;

    // An unreadable certificate is skipped, so one bad entry does not hide a match further on. Its
    // errors are cleared so that no later call reports them as its own.
    for (const auto &certificatePem : certificatePems) {
        Bio certificateBio;
        BIO_write(certificateBio, certificatePem.constData(), certificatePem.size());
        const auto certificate = X509Certificate::fromPem(certificateBio);
        if (!certificate) {
            ERR_clear_error();
            continue;
        }
        for (int i = 0; i < sk_X509_num(signers); ++i) {
            if (X509_cmp(sk_X509_value(signers, i), certificate) == 0)
                return true;
        }
    }
    return false;
}

// Starts from the list already kept, so a repeated call adds what is new, and the contains() test
// keeps out duplicates from one start-up to the next.
void ClientSideEncryption::addExtraRootCertificates()
{
    // The certificates of the store of intermediate authorities help certificate
    // checks of end-to-end encryption build their chain. They are kept for those
    // checks only: the TLS configuration of the process stays as it is.
    QList<QSslCertificate> extraCertificates = CertificateInformation::extraIntermediateCertificates();
    const QList<LPCWSTR> systemStores{u"CA"};
    for (const auto storeName : systemStores) {
        auto store = CertOpenSystemStoreW(0, storeName);
        if (!store)
            continue;
        PCCERT_CONTEXT context = nullptr;
        // The find call frees the context passed in and returns the next one, or null at the end
        // of the store. That is why the skip below needs no release of its own, and why a context
        // must not be used beyond its turn. The certificate's bytes are copied into the
        // QByteArray.
        while ((context = CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_ANY, nullptr, context))) {
            const QSslCertificate certificate(
                QByteArray(reinterpret_cast<const char *>(context->pbCertEncoded), int(context->cbCertEncoded)), QSsl::Der);
            if (certificate.isNull())
                continue;
            qCDebug(lcCse) << "found certificate" << certificate.subjectDisplayName() << certificate.issuerDisplayName()
                           << "from store" << QString::fromUtf16(storeName);
            if (!extraCertificates.contains(certificate))
                extraCertificates.append(certificate);
        }
        CertCloseStore(store, 0);
    }
    CertificateInformation::setExtraIntermediateCertificates(extraCertificates);

    qCDebug(lcCse) << "existing CA certificates";
    const auto caCertificates = QSslConfiguration::defaultConfiguration().caCertificates();
    for (const auto &certificate : caCertificates)
        qCDebug(lcCse) << certificate.subjectDisplayName() << certificate.issuerDisplayName();
    qCDebug(lcCse) << "intermediate certificates for end-to-end encryption checks";
    for (const auto &certificate : extraCertificates)
        qCDebug(lcCse) << certificate.subjectDisplayName() << certificate.issuerDisplayName();
}

// Sends random data through both helpers and compares the outcome. Both return base64, so the
// decrypted text is decoded once more: 64 random bytes come back as 88 characters and decode to 64
// bytes. Success proves that the certificate and the private key belong together, which
// decryptPrivateKey() relies on. The identity must already be set, because paddingMode() and
// isInitialized() read it.
bool ClientSideEncryption::checkEncryptionIsWorking(const CertificateInformation &currentCertificate)
{
    qCInfo(lcCse) << "check encryption is working before enabling end-to-end encryption feature";
    const auto data = EncryptionHelper::generateRandom(64);
    if (data.isEmpty()) {
        qCWarning(lcCse) << "encryption error";
        return false;
    }

    const auto encryptionResult = EncryptionHelper::encryptStringAsymmetric(currentCertificate, paddingMode(), *this, data);
    if (!encryptionResult) {
        qCWarning(lcCse) << "encryption error";
        return false;
    }
    qCDebug(lcCse) << "encryption is working with" << currentCertificate.sha256Fingerprint();

    const auto decryptionResult = EncryptionHelper::decryptStringAsymmetric(currentCertificate, paddingMode(), *this, *encryptionResult);
    if (!decryptionResult) {
        qCWarning(lcCse) << "encryption error";
        return false;
    }
    qCDebug(lcCse) << "decryption is working with" << currentCertificate.sha256Fingerprint();

    if (QByteArray::fromBase64(*decryptionResult) == data) {
        qCInfo(lcCse) << "end-to-end encryption is working with" << currentCertificate.sha256Fingerprint();
        return true;
    }
    qCInfo(lcCse) << "recovered data does not match the initial data after encryption and decryption of it";
    return false;
}

// Equality goes by the certificate's digest, so the same certificate again changes nothing and
// sends no signals. Whether a migration is needed is noted before the assignment, and the third
// signal goes out only if that answer changed.
void ClientSideEncryption::setEncryptionCertificate(CertificateInformation certificateInfo)
{
    if (_encryptionCertificate == certificateInfo)
        return;
    const bool neededMigration = _encryptionCertificate.userCertificateNeedsMigration();
    _encryptionCertificate = std::move(certificateInfo);
    emit canEncryptChanged();
    emit canDecryptChanged();
    if (neededMigration != _encryptionCertificate.userCertificateNeedsMigration())
        emit userCertificateNeedsMigrationChanged();
}

// The PIN is dropped after a day at the latest. The timer is tied to this object, so the lambda
// does not run after its destruction.
void ClientSideEncryption::cacheTokenPin(QString pin)
{
    _cachedPin = std::move(pin);
    QTimer::singleShot(tokenPinLifetimeMs, this, [this] { _cachedPin.clear(); });
}

// Clears memory and leaves the keychain alone; forgetSensitiveData() is the one that deletes
// entries. The need for migration is read first, because a cleared certificate no longer tells.
// Certificates, slots and context go in the same order as in the destructor.
void ClientSideEncryption::forgetSensitiveDataInMemory()
{
    const bool neededMigration = _encryptionCertificate.userCertificateNeedsMigration();
    _encryptionCertificate.clear();
    _otherCertificates.clear();
    _tokenSlots.reset();
    _context.reset();
    // A PIN outliving the identity would open the token for whoever comes next.
    _cachedPin.clear();
    _usbTokenInformation.setSha256Fingerprint({});
    setMnemonic({});
    emit canEncryptChanged();
    emit canDecryptChanged();
    if (neededMigration)
        emit userCertificateNeedsMigrationChanged();
}

// The way out for errors that make the identity unusable: forget it, then end the start-up.
// forgetSensitiveData() clears the certificate at once but leaves the mnemonic until the keychain
// answers, so a loaded mnemonic still counts as remaining and the clearing in memory follows.
// finishInitialization() may start over before this returns, so callers should do nothing more
// with the identity afterwards.
void ClientSideEncryption::failedToInitialize()
{
    const auto account = _account.toStrongRef();
    const bool withKeychain = account && account->credentials();
    if (withKeychain) {
        // First, while memory still holds the identity: the keychain deletes start only then.
        forgetSensitiveData();
    }
    // What the keychain answers would clear later (the mnemonic) goes now, so that nobody
    // woken by initializationFinished sees a key. Without credentials there are no keychain
    // entries to name; memory is cleared all the same.
    if (!withKeychain || sensitiveDataRemaining())
        forgetSensitiveDataInMemory();
    finishInitialization(false);
}

// A start-up has to end here: a path that did not would leave _initializing set, and later
// requests would just be noted and never run. Both flags are reset before initialize() is called
// again, which would otherwise see a running start-up and return. When it does start over,
// initializationFinished waits for the end of that second start-up.
void ClientSideEncryption::finishInitialization(bool isNewMnemonicGenerated)
{
    const bool again = std::exchange(_initializeAgain, false);
    _initializing = false;
    // A request made during a start-up that ended without keys may allow what this
    // one did not (making keys, asking for the mnemonic): it gets a start-up of its own.
    if (again && !isNewMnemonicGenerated && !isInitialized()) {
        // Its window may be gone by now: a PIN question then has no parent.
        qCInfo(lcCse) << "Initializing again for a request made meanwhile";
        initialize(nullptr);
        return;
    }
    emit initializationFinished(isNewMnemonicGenerated);
}

// Continues after the search for token certificates. If the search set nothing up, the start-up
// ends here without touching the keychain.
void ClientSideEncryption::completeHardwareTokenInitialization(QWidget *settingsDialog)
{
    if (_usbTokenInformation.isSetup())
        initializeHardwareTokenEncryption(settingsDialog);
    else
        finishInitialization(false);
}

// Opens the driver, logs in to the tokens, collects their certificates and picks one. The slots
// and the context stay in local variables until the self-test has passed and move into the members
// at the end. The helpers also call this in the middle of their work after a token reset, with a
// null dialog, so it can run inside itself through checkEncryptionIsWorking().
void ClientSideEncryption::initializeHardwareTokenEncryption(QWidget *settingsDialog)
{
    // Reasons read below are this initialization's own.
    ERR_clear_error();
    // Declared before the slots and certificates below, so that on an early return it is destroyed
    // after them.
    auto ctx = Pkcs11Context(Pkcs11Context::Mode::Create);

    // Close what the previous initialization opened: certificates, then slots, then the driver.
    _encryptionCertificate.clear();
    _otherCertificates.clear();
    _tokenSlots.reset();
    _context.reset();

    if (PKCS11_CTX_load(ctx, _tokenDriverPath.toLatin1().constData()) != 0) {
        qCWarning(lcCse) << "loading pkcs11 engine failed:" << opensslReason();
        failedToInitialize();
        return;
    }

    PKCS11_SLOT *tokenSlots = nullptr;
    unsigned int slotsNumber = 0;
    if (PKCS11_enumerate_slots(ctx, &tokenSlots, &slotsNumber) < 0) {
        qCWarning(lcCse) << "no slots available" << opensslReason();
        failedToInitialize();
        return;
    }
    // The deleter keeps the raw pointer because ctx itself is moved into _context at the end.
    // Releasing the slots needs the context, so the holder has to be reset before the context
    // goes.
    PKCS11_CTX *rawContext = ctx;
    SlotsHolder localSlots(tokenSlots, [rawContext, slotsNumber](PKCS11_SLOT *pointer) {
        if (!pointer)
            return;
        PKCS11_release_all_slots(rawContext, pointer, slotsNumber);
    });
    // Whatever this initialization found is dropped before the driver when it stops early.
    std::vector<CertificateInformation> foundCertificates;
    // failedToInitialize() may start a new initialization before it returns. The certificates and
    // the slots they point into are therefore released first and not left to the end of this
    // function.
    const auto failAndRelease = [&] {
        foundCertificates.clear();
        localSlots.reset();
        failedToInitialize();
    };

    // Bounds the walk: with two slots the loop ends after the second token at the latest. With no
    // slots the loop is skipped, no certificate is found, and the choice further down fails.
    unsigned int visited = 0;
    PKCS11_SLOT *currentSlot = nullptr;
    while (slotsNumber > 0) {
        currentSlot = PKCS11_find_next_token(ctx, tokenSlots, slotsNumber, currentSlot);
        if (!currentSlot || !currentSlot->token)
            break;

        qCDebug(lcCse) << "Slot manufacturer......:" << currentSlot->manufacturer;
        qCDebug(lcCse) << "Slot description.......:" << currentSlot->description;
        qCDebug(lcCse) << "Slot token label.......:" << currentSlot->token->label;
        qCDebug(lcCse) << "Slot token manufacturer:" << currentSlot->token->manufacturer;
        qCDebug(lcCse) << "Slot token model.......:" << currentSlot->token->model;
        qCDebug(lcCse) << "Slot token serialnr....:" << currentSlot->token->serialnr;
        ++visited;
        // A token that was never initialised holds no objects; the driver would
        // not even open a session on it.
        if (!currentSlot->token->initialized) {
            if (visited >= slotsNumber)
                break;
            continue;
        }

        // The 0 asks for a read-only session, which is enough here because nothing is written to
        // the token.
        if (PKCS11_open_session(currentSlot, 0) != 0) {
            qCWarning(lcCse) << "PKCS11_open_session failed" << opensslReason();
            failAndRelease();
            return;
        }
        int loggedIn = 0;
        if (PKCS11_is_logged_in(currentSlot, 0, &loggedIn) != 0) {
            qCWarning(lcCse) << "PKCS11_is_logged_in failed" << opensslReason();
            failAndRelease();
            return;
        }

        bool pinTypedByUser = false;
        QString pin;
        // Tries the cached PIN first and asks the user when there is none. The loop ends with a
        // successful login or with a cancelled or empty input. Without a prompt object and a
        // cached PIN, typed has no value and the initialization ends instead of waiting.
        while (true) {
            pin = _cachedPin;
            pinTypedByUser = false;
            if (pin.isEmpty()) {
                // The PIN is typed masked and lives only in memory.
                const auto typed = _prompt ? _prompt->askTokenPin(settingsDialog,
                                                 tr("Input PIN code", "Please keep it short and shorter than \"Enter Certificate USB Token PIN:\""),
                                                 tr("Enter Certificate USB Token PIN:"))
                                           : std::nullopt;
                pin = typed.value_or(QString());
                if (!typed || pin.isEmpty()) {
                    qCWarning(lcCse) << "an USER pin is required";
                    // A missing PIN is not taken for a broken identity: finishInitialization() is
                    // called directly, so no keychain entry is deleted and the chosen fingerprint
                    // stays for the next try.
                    foundCertificates.clear();
                    localSlots.reset();
                    finishInitialization(false);
                    return;
                }
                pinTypedByUser = true;
            }
            if (PKCS11_login(currentSlot, 0, pin.toLatin1().constData()) == 0)
                break;
            // Otherwise a later opensslReason() would report this failed login as the reason for
            // something else.
            ERR_clear_error();
            if (_prompt) {
                _prompt->warn(settingsDialog, tr("Invalid PIN. Login failed"),
                    tr("Login to the token failed after providing the user PIN. It may be invalid or wrong. Please try again!"));
            }
            // Without this the next round would take the same rejected PIN from the cache and not
            // ask for another.
            _cachedPin.clear();
        }

        // Login reported success, but the token's own view is asked before the PIN is kept. If
        // that fails or disagrees, a cached PIN is dropped as well, so the next attempt asks the
        // user.
        if (PKCS11_is_logged_in(currentSlot, 0, &loggedIn) != 0) {
            qCWarning(lcCse) << "PKCS11_is_logged_in failed" << opensslReason();
            _cachedPin.clear();
            failAndRelease();
            return;
        }
        if (!loggedIn) {
            qCWarning(lcCse) << "PKCS11_is_logged_in says user is not logged in, expected to be logged in";
            _cachedPin.clear();
            failAndRelease();
            return;
        }
        // Kept only after the login was confirmed, and only when it was typed: a PIN taken from
        // the cache does not get another day. The next token in the loop is tried with the cached
        // PIN first.
        if (pinTypedByUser)
            cacheTokenPin(pin);

        PKCS11_CERT *certificates = nullptr;
        unsigned int certificatesCount = 0;
        // The array belongs to the token and goes with the slots, so nothing here frees it. The
        // objects made below store pointers into it.
        if (PKCS11_enumerate_certs(currentSlot->token, &certificates, &certificatesCount) != 0) {
            qCWarning(lcCse) << "PKCS11_enumerate_certs failed" << opensslReason();
            failAndRelease();
            return;
        }

        for (unsigned int i = 0; i < certificatesCount; ++i) {
            auto &currentCertificate = certificates[i];
            Bio out;
            if (PEM_write_bio_X509(out, currentCertificate.x509) < 1) {
                qCWarning(lcCse) << "PEM_write_bio_X509 failed" << opensslReason();
                failAndRelease();
                return;
            }
            auto sslCertificate = QSslCertificate(bioToByteArray(out), QSsl::Pem);
            // A self-signed certificate is passed over and the search goes on. A certificate
            // without a key on the token, in contrast, ends the whole initialization.
            if (sslCertificate.isSelfSigned()) {
                qCDebug(lcCse) << "newly found certificate is self signed: goint to ignore it";
                continue;
            }
            const auto certificateKey = PKCS11_find_key(&currentCertificate);
            if (!certificateKey) {
                qCWarning(lcCse) << "PKCS11_find_key failed" << opensslReason();
                failAndRelease();
                return;
            }
            qCDebug(lcCse) << "checking the type of the key associated to the certificate" << certificateKey->isPrivate;

            // The constructor already sets the validity flags that canEncrypt() and the migration
            // check read. The errors from verify() go to the log and do not rule the certificate
            // out.
            CertificateInformation information(&currentCertificate, std::move(sslCertificate));
            const auto errors = information.verify();
            for (const auto &error : errors)
                qCInfo(lcCse) << error;
            foundCertificates.push_back(std::move(information));
        }

        if (visited >= slotsNumber)
            break;
    }

    // The chosen certificate stays in this list too, next to the copy in _encryptionCertificate.
    _otherCertificates = std::move(foundCertificates);

    // Choose the certificate.
    const auto chosenFingerprint = _usbTokenInformation.sha256Fingerprint();
    const CertificateInformation *chosen = nullptr;
    // An empty fingerprint accepts the first certificate; a set one must match exactly. With
    // certificates F1 and F2 and F2 as the choice, F1 is logged and skipped. If F2 is on none of
    // the tokens, nothing is chosen and the initialization fails.
    for (const auto &certificate : _otherCertificates) {
        if (chosenFingerprint.isEmpty() || certificate.sha256Fingerprint() == chosenFingerprint) {
            chosen = &certificate;
            break;
        }
        qCDebug(lcCse) << "skipping certificate from"
                       << "with fingerprint" << certificate.sha256Fingerprint() << "different from" << chosenFingerprint;
    }
    if (!chosen) {
        _otherCertificates.clear();
        localSlots.reset();
        failedToInitialize();
        return;
    }

    // A copy, because chosen points into _otherCertificates: when the self-test meets a token
    // reset, this function runs again and clears that list.
    const CertificateInformation chosenCopy = *chosen;
    // Has to come before the self-test, since paddingMode() and isInitialized() look at the
    // current certificate and not at the one passed in.
    setEncryptionCertificate(chosenCopy);
    // A certificate that may not encrypt, an expired one for example, skips the self-test and is
    // kept. It can still decrypt, and userCertificateNeedsMigration() reports it.
    if (chosenCopy.canEncrypt() && !checkEncryptionIsWorking(chosenCopy)) {
        qCWarning(lcCse) << "encryption is not properly setup";
        _encryptionCertificate.clear();
        _otherCertificates.clear();
        localSlots.reset();
        failedToInitialize();
        return;
    }

    if (_tokenSlots) {
        // A token reset met by the self-test opened the token again meanwhile; that
        // newer session is the one in use and this one is dropped.
        localSlots.reset();
        return;
    }

    // Keep the token open: the slots, then the driver that owns them.
    _tokenSlots = std::move(localSlots);
    _context = std::move(ctx);

    // The start-up is still running here; the answer to this request ends it.
    sendPublicKey();
}

namespace EncryptionHelper {

namespace internals {

// One attempt at encrypting raw bytes, with base64 text as the result. RetryOnError means that the
// token was reset and the key handle is stale; the caller then decides on a second attempt. The
// other failures are FatalError, where trying again with the same input would not help.
Result<QByteArray, ClientSideEncryption::EncryptionErrorType> encryptStringAsymmetric(ClientSideEncryption &encryptionEngine,
    EVP_PKEY *publicKey, int paddingMode, const QByteArray &binaryData)
{
    using ErrorType = ClientSideEncryption::EncryptionErrorType;
    auto ctx = PKeyCtx::forKey(publicKey, encryptionEngine.sslEngine());
    if (!ctx) {
        qCInfo(lcCseEncryption) << "Could not initialize the pkey context." << publicKey << encryptionEngine.sslEngine();
        return ErrorType::FatalError;
    }
    if (EVP_PKEY_encrypt_init(ctx) != 1) {
        qCInfo(lcCseEncryption) << "Error initilaizing the encryption." << opensslErrorText();
        return ErrorType::FatalError;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, paddingMode) <= 0) {
        qCInfo(lcCseEncryption) << "Error setting the encryption padding." << opensslErrorText();
        return ErrorType::FatalError;
    }
    // PKCS#1 v1.5 padding has no digests to set. For OAEP, both the label digest and the mask
    // function use SHA-256. OpenSSL's default is SHA-1, so a change on this side alone would make
    // the data unreadable for the decryption below.
    if (paddingMode != RSA_PKCS1_PADDING) {
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0) {
            qCInfo(lcCseEncryption) << "Error setting OAEP SHA 256" << opensslErrorText();
            return ErrorType::FatalError;
        }
        if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) {
            qCInfo(lcCseEncryption) << "Error setting MGF1 padding" << opensslErrorText();
            return ErrorType::FatalError;
        }
    }

    // OpenSSL is called twice: with a null buffer it gives the space needed, then it writes and
    // sets outLen to the real length. For a 2048-bit key that is 256 bytes, or 344 characters in
    // base64.
    size_t outLen = 0;
    if (EVP_PKEY_encrypt(ctx, nullptr, &outLen, reinterpret_cast<const unsigned char *>(binaryData.constData()), binaryData.size()) != 1) {
        const auto error = opensslErrorText();
        if (ClientSideEncryption::checkEncryptionErrorForHardwareTokenResetState(error)) {
            encryptionEngine.initializeHardwareTokenEncryption(nullptr);
            return ErrorType::RetryOnError;
        }
        qCCritical(lcCseEncryption) << "Error retrieving the size of the encrypted data" << error;
        return ErrorType::FatalError;
    }

    QByteArray out(static_cast<qsizetype>(outLen), '\0');
    if (EVP_PKEY_encrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &outLen,
            reinterpret_cast<const unsigned char *>(binaryData.constData()), binaryData.size())
        != 1) {
        const auto error = opensslErrorText();
        if (ClientSideEncryption::checkEncryptionErrorForHardwareTokenResetState(error)) {
            encryptionEngine.initializeHardwareTokenEncryption(nullptr);
            return ErrorType::RetryOnError;
        }
        qCCritical(lcCseEncryption) << "Could not encrypt key." << error;
        return ErrorType::FatalError;
    }
    out.truncate(static_cast<qsizetype>(outLen));
    return out.toBase64();
}

// The counterpart of the encryption above, bound to the same padding and digests. It takes raw
// ciphertext, not base64, and returns the plaintext as base64. After a token reset it just reports
// RetryOnError and leaves opening the token again to the caller.
Result<QByteArray, ClientSideEncryption::EncryptionErrorType> decryptStringAsymmetric(ClientSideEncryption &encryptionEngine,
    EVP_PKEY *privateKey, int paddingMode, const QByteArray &binaryData)
{
    using ErrorType = ClientSideEncryption::EncryptionErrorType;
    auto ctx = PKeyCtx::forKey(privateKey, encryptionEngine.sslEngine());
    if (!ctx) {
        qCInfo(lcCseDecryption) << "Could not create the PKEY context." << opensslErrorText();
        return ErrorType::FatalError;
    }
    if (EVP_PKEY_decrypt_init(ctx) <= 0) {
        qCInfo(lcCseDecryption) << "Could not init the decryption of the metadata" << opensslErrorText();
        return ErrorType::FatalError;
    }
    if (EVP_PKEY_CTX_set_rsa_padding(ctx, paddingMode) <= 0) {
        qCInfo(lcCseDecryption) << "Error setting the encryption padding." << opensslErrorText();
        return ErrorType::FatalError;
    }
    if (paddingMode != RSA_PKCS1_PADDING) {
        if (EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) <= 0) {
            qCInfo(lcCseDecryption) << "Error setting OAEP SHA 256" << opensslErrorText();
            return ErrorType::FatalError;
        }
        if (EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) <= 0) {
            qCInfo(lcCseDecryption) << "Error setting MGF1 padding" << opensslErrorText();
            return ErrorType::FatalError;
        }
    }

    size_t outlen = 0;
    if (EVP_PKEY_decrypt(ctx, nullptr, &outlen, reinterpret_cast<const unsigned char *>(binaryData.constData()), binaryData.size()) <= 0) {
        qCInfo(lcCseDecryption) << "Could not determine the buffer length" << opensslErrorText();
        return ErrorType::FatalError;
    }

    // The first call gives the largest possible size, the second the real one. For 64 bytes under
    // a 2048-bit key the buffer can be up to 256 bytes long and shrinks to 64; without truncate()
    // the result would end in zero bytes.
    QByteArray out(static_cast<qsizetype>(outlen), '\0');
    if (EVP_PKEY_decrypt(ctx, reinterpret_cast<unsigned char *>(out.data()), &outlen,
            reinterpret_cast<const unsigned char *>(binaryData.constData()), binaryData.size())
        <= 0) {
        const auto error = opensslErrorText();
        if (ClientSideEncryption::checkEncryptionErrorForHardwareTokenResetState(error))
            return ErrorType::RetryOnError;
        qCCritical(lcCseDecryption) << "Could not decrypt the data." << error;
        return ErrorType::FatalError;
    }
    out.truncate(static_cast<qsizetype>(outlen));
    return out.toBase64();
}

}

namespace {
    // After a token reset the certificate handed in may point into the released slot
    // list: the next attempt looks the certificate up again by its fingerprint.
    CertificateInformation certificateForRetry(const CertificateInformation &original, const QByteArray &fingerprint,
        ClientSideEncryption &encryptionEngine, bool isRetry)
    {
        // The first attempt uses the certificate as given. So does a retry without a token
        // certificate, since nothing in it points into the slots.
        if (!isRetry || !original.tokenCertificate())
            return original;
        return encryptionEngine.getCertificateInformationByFingerprint(fingerprint);
    }
}

// Makes at most two attempts: a token reset in the first leads to a second with the certificate
// looked up afresh, while a fatal error ends it at once. The fingerprint is taken before the loop
// because the retry finds the certificate by it. The result is base64 text; no value means
// failure.
std::optional<QByteArray> encryptStringAsymmetric(const CertificateInformation &selectedCertificate, int paddingMode,
    ClientSideEncryption &encryptionEngine, const QByteArray &binaryData)
{
    if (!encryptionEngine.isInitialized()) {
        qCWarning(lcCseEncryption) << "end-to-end encryption is disabled";
        return {};
    }
    const auto fingerprint = selectedCertificate.sha256Fingerprint();
    qCDebug(lcCseEncryption) << (encryptionEngine.useTokenBasedEncryption() ? "use certificate on hardware token" : "use certificate on software storage")
                             << fingerprint;

    QByteArray result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto certificate = certificateForRetry(selectedCertificate, fingerprint, encryptionEngine, attempt > 0);
        auto publicKey = certificate.getEvpPublicKey();
        const auto encryptedBase64Result = internals::encryptStringAsymmetric(encryptionEngine, publicKey, paddingMode, binaryData);
        if (encryptedBase64Result) {
            result = *encryptedBase64Result;
            break;
        }
        if (encryptedBase64Result.error() == ClientSideEncryption::EncryptionErrorType::FatalError) {
            qCWarning(lcCseEncryption) << "encrypt failed";
            return {};
        }
        qCInfo(lcCseEncryption) << "retry encryption after error";
        if (attempt == 0)
            encryptionEngine.initializeHardwareTokenEncryption(nullptr);
    }

    // Also reached after two resets in a row, when neither attempt has set the result.
    if (result.isEmpty()) {
        qCWarning(lcCseEncryption) << "ERROR. Could not encrypt data";
        return {};
    }
    return result;
}

// Takes base64 ciphertext and returns base64 plaintext, so callers decode once more to get the
// bytes, as checkEncryptionIsWorking() does. If the retry does not find the certificate again, it
// has no private key and the function returns no value. An empty plaintext counts as a failure
// too, because its base64 form is empty.
std::optional<QByteArray> decryptStringAsymmetric(const CertificateInformation &selectedCertificate, int paddingMode,
    ClientSideEncryption &encryptionEngine, const QByteArray &base64Data)
{
    if (!encryptionEngine.isInitialized()) {
        qCWarning(lcCseDecryption) << "end-to-end encryption is disabled";
        return {};
    }
    const auto fingerprint = selectedCertificate.sha256Fingerprint();
    qCDebug(lcCseDecryption) << (encryptionEngine.useTokenBasedEncryption() ? "use certificate on hardware token" : "use certificate on software storage")
                             << fingerprint;

    QByteArray result;
    for (int attempt = 0; attempt < 2; ++attempt) {
        const auto certificate = certificateForRetry(selectedCertificate, fingerprint, encryptionEngine, attempt > 0);
        auto privateKey = certificate.getEvpPrivateKey();
        if (!privateKey) {
            qCWarning(lcCseDecryption) << "invalid private key handle";
            return {};
        }
        const auto decryptedBase64Result = internals::decryptStringAsymmetric(encryptionEngine, privateKey, paddingMode,
            QByteArray::fromBase64(base64Data));
        if (decryptedBase64Result) {
            result = *decryptedBase64Result;
            break;
        }
        if (decryptedBase64Result.error() == ClientSideEncryption::EncryptionErrorType::FatalError) {
            qCWarning(lcCseDecryption) << "decrypt failed";
            return {};
        }
        qCInfo(lcCseDecryption) << "retry decryption after error";
        // Opens the token again, so that the next turn finds a fresh certificate under the same
        // fingerprint. After the second attempt nothing would use it.
        if (attempt == 0)
            encryptionEngine.initializeHardwareTokenEncryption(nullptr);
    }

    if (result.isEmpty()) {
        qCWarning(lcCseDecryption) << "ERROR. Could not decrypt data";
        return {};
    }
    return result;
}

namespace {
    // Created on first use, so it does not depend on the order in which static objects are set up.
    // It is shared by the whole process and has no lock: set it before key generation can run.
    KeyPairSource &keyPairSource()
    {
        static KeyPairSource source;
        return source;
    }
}

void setKeyPairSource(KeyPairSource source)
{
    keyPairSource() = std::move(source);
}

// Makes a 2048-bit RSA pair; generateKeyPair() uses it when no other source has been set. An empty
// PKey stands for failure and has to be tested by the caller.
PKey generateRsaKeyPair()
{
    PKeyCtx ctx(EVP_PKEY_RSA, nullptr);
    if (EVP_PKEY_keygen_init(ctx) <= 0) {
        qCInfo(lcCse) << "Couldn't initialize the key generator";
        return PKey::generate(ctx); // empty: the context was not prepared
    }
    if (EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 2048) <= 0) {
        qCInfo(lcCse) << "Couldn't initialize the key generator bits";
        // The first context is already prepared for key generation and could still yield a key, of
        // the default size. A fresh one without that preparation yields none, which is the failure
        // value.
        PKeyCtx unprepared(EVP_PKEY_RSA, nullptr);
        return PKey::generate(unprepared);
    }
    auto keyPair = PKey::generate(ctx);
    if (!keyPair)
        qCInfo(lcCse) << "Could not generate the key";
    return keyPair;
}

// No cipher and no password are passed, so the PEM text is not encrypted and must be handled as a
// secret. A null key gives an empty array.
QByteArray privateKeyToPem(EVP_PKEY *key)
{
    Bio privateKeyBio;
    if (!key || PEM_write_bio_PrivateKey(privateKeyBio, key, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        qCWarning(lcCse) << "Could not read private key from bio.";
        return {};
    }
    return bioToByteArray(privateKeyBio);
}

// Builds a PKCS#10 request: subject, public key, signature, then PEM. privateKey must be the
// private half of keyPair, because a receiver checks the signature with the public key inside the
// request. An empty array stands for failure.
QByteArray generateCertificateSigningRequest(const QByteArray &userId, EVP_PKEY *keyPair, EVP_PKEY *privateKey)
{
    // Fixed values of the request's subject; the server puts its own into the certificate.
    const std::pair<const char *, QByteArray> certParams[] = {
        {"C", QByteArrayLiteral("DE")},
        {"ST", QByteArrayLiteral("Halvik")},
        {"L", QByteArrayLiteral("Zizir")},
        {"O", QByteArrayLiteral("Brimvale")},
        {"CN", userId},
    };

    auto x509Req = X509_REQ_new();
    auto x509Name = X509_NAME_new();
    // Set up before the null check: both free functions accept null, so if just one allocation
    // worked, that one is still released. The request takes a copy of the name, which is why both
    // are freed.
    const auto releaseDataGuard = qScopeGuard([x509Req, x509Name] {
        X509_REQ_free(x509Req);
        X509_NAME_free(x509Name);
    });
    if (!x509Req || !x509Name)
        return {};

    // The field counts from zero: 0 stands for version 1, the one defined for such requests.
    const int nVersion = 0;
    const int ret = X509_REQ_set_version(x509Req, nVersion);
    if (ret != 1) {
        const auto errorCode = ERR_get_error();
        qCWarning(lcCse) << "Error setting the version on the certificate signing request" << nVersion << ret
                         << ERR_lib_error_string(errorCode) << ERR_reason_error_string(errorCode);
        return {};
    }

    for (const auto &[field, value] : certParams) {
        // The first -1 lets OpenSSL measure the null-terminated value, the second appends at the
        // end, and 0 starts a new component. The order of the table is therefore the order in the
        // subject.
        if (X509_NAME_add_entry_by_txt(x509Name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char *>(value.constData()), -1, -1, 0) != 1) {
            qCWarning(lcCse) << "Error Generating the Certificate while adding" << field << value;
            ERR_clear_error();
            return {};
        }
    }
    if (X509_REQ_set_subject_name(x509Req, x509Name) != 1) {
        qCWarning(lcCse) << "Error setting the subject name on the certificate signing request";
        return {};
    }
    if (X509_REQ_set_pubkey(x509Req, keyPair) != 1) {
        qCWarning(lcCse) << "Error setting the public key on the csr";
        return {};
    }
    if (X509_REQ_sign(x509Req, privateKey, EVP_sha256()) <= 0) {
        qCWarning(lcCse) << "Error signing the csr with the private key";
        return {};
    }
    Bio out;
    if (PEM_write_bio_X509_REQ(out, x509Req) <= 0) {
        qCWarning(lcCse) << "Error exporting the csr to the BIO";
        return {};
    }
    qCDebug(lcCse) << "CSR generated";
    return bioToByteArray(out);
}

}

}

// ---------------------------------------------------------------------------
// Keychain storage, server exchange and key generation of the own identity
// ---------------------------------------------------------------------------

namespace FRW {

namespace {
    // A failed server key check fetches the certificate once more (a server that
    // just replaced its key); a second failure in a row ends the start-up.
    constexpr int maxServerKeyCheckFailures = 2;

    // These follow the user's name, so "user1_e2e-private" is the private key of user1. The
    // sharing suffix keeps the cached certificates of others apart from the own one:
    // "user1_e2e-certificate" against "user1_e2e-certificate_sharing". Changing one of these texts
    // makes entries already stored unreachable.
    const QString certificateEntry = QStringLiteral("_e2e-certificate");
    const QString privateKeyEntry = QStringLiteral("_e2e-private");
    const QString publicKeyEntry = QStringLiteral("_e2e-public");
    const QString mnemonicEntry = QStringLiteral("_e2e-mnemonic");
    const QString sharingSuffix = QStringLiteral("_sharing");

    template <typename JobT>
    JobT *newKeychainJob(const QString &key)
    {
        // Returns the job unstarted, so that the caller can connect to it first. With the insecure
        // fallback off, a system without a usable keychain gives an error and no plain-text copy
        // is written.
        auto *job = new JobT(Theme::instance()->appName());
        job->setInsecureFallback(false);
        job->setKey(key);
        return job;
    }

    bool readFailed(const KeychainAccess::ReadPasswordJob *job, bool text = false)
    {
        // An entry that exists but is empty counts as missing. The mnemonic is stored as text and
        // the other entries as bytes, hence the flag.
        return job->error() != QKeychain::NoError || (text ? job->textData().isEmpty() : job->binaryData().isEmpty());
    }

    // The passphrase of a mnemonic: spaces removed, lower case.
    QString passphraseOf(const QString &mnemonic)
    {
        // "Alpha beta Gamma" becomes "alphabetagamma", so extra spaces and capitals typed by the
        // user do not matter. Wrapping and unwrapping the private key both depend on this same
        // form.
        return mnemonic.split(QLatin1Char(' ')).join(QString()).toLower();
    }

    // Missing levels turn into empty objects, so a malformed answer shows up in the callers as an
    // empty string.
    QJsonObject ocsData(const QJsonDocument &json)
    {
        return json.object().value(QStringLiteral("ocs")).toObject().value(QStringLiteral("data")).toObject();
    }
}

// Version 2.0 and higher gets the v2 path, anything lower v1: 2.1 ends in "api/v2/" and 1.2 in
// "api/v1/". A null account is logged and gets v1. The result ends in a slash, so callers append
// the bare resource name.
QString e2eeBaseUrl(const AccountPtr &account)
{
    if (!account)
        qCWarning(lcCse) << "Account must be not null!";
    const bool v2 = account && account->capabilities().clientSideEncryptionVersion() >= 2.0;
    return QStringLiteral("ocs/v2.php/apps/end_to_end_encryption/api/%1/").arg(v2 ? QStringLiteral("v2") : QStringLiteral("v1"));
}

void ClientSideEncryption::setPrompt(std::shared_ptr<AbstractE2ePrompt> prompt)
{
    _prompt = std::move(prompt);
}

QString ClientSideEncryption::keychainUser() const
{
    const auto account = _account.toStrongRef();
    return account && account->credentials() ? account->credentials()->user() : QString();
}

// Reading, writing and deleting go through here, because an entry is found again only under the
// same server address, entry name and owner.
QString ClientSideEncryption::keychainKeyFor(const QString &entry, const QString &keyOwner) const
{
    const auto account = _account.toStrongRef();
    return AbstractCredentials::keychainKey(account ? account->url().toString() : QString(), entry, keyOwner, QString());
}

// Despite its name it does not start the job: callers connect their handler and then call start().
// The property holds a strong reference, which keeps the account alive as long as the job exists.
KeychainAccess::Job *ClientSideEncryption::startKeychainRead(const QString &entry, const QString &keyOwner)
{
    auto *job = newKeychainJob<KeychainAccess::ReadPasswordJob>(keychainKeyFor(entry, keyOwner));
    job->setProperty("account", QVariant::fromValue(_account.toStrongRef()));
    return job;
}

// Unreadable PEM gives a null certificate and no error; callers find out through
// getCertificate().isNull() or through the check against the server key. The private key already
// in memory is carried over.
void ClientSideEncryption::replaceCertificateFromPem(const QByteArray &pem)
{
    _encryptionCertificate = CertificateInformation(useTokenBasedEncryption() ? CertificateInformation::CertificateType::HardwareCertificate
                                                                               : CertificateInformation::CertificateType::SoftwareBrimvaleCertificate,
        _encryptionCertificate.privateKey(), QSslCertificate(pem, QSsl::Pem));
}

// Picks one of two ways. Without enforced token use the keychain is read first and the server
// asked after it. With it, a token already set up is opened directly; otherwise a search starts,
// provided that key generation and asking the user are both allowed. If they are not, the start-up
// ends without an identity. The result comes with initializationFinished, which may be sent before
// this function returns.
void ClientSideEncryption::initialize(QWidget *settingsDialog)
{
    if (_initializing) {
        // Two start-ups side by side would each make and upload keys, or delete
        // the keys the other has just stored, and each end would answer the
        // callers of the other. This request is answered by the running one.
        qCInfo(lcCse) << "Initializing already; the running start-up answers this request";
        _initializeAgain = true;
        return;
    }
    _initializing = true;
    qCInfo(lcCse) << "Initializing";
    const auto account = _account.toStrongRef();
    if (!account || !account->capabilities().clientSideEncryptionAvailable()) {
        qCInfo(lcCse) << "No Client side encryption available on server.";
        finishInitialization(false);
        return;
    }
    // Counted per start-up, so that a failure in an earlier one does not use up the second try of
    // this one.
    _serverKeyCheckFailures = 0;
    if (!account->enforceUseHardwareTokenEncryption()) {
        fetchCertificateFromKeyChain();
        return;
    }
    // Has to come before the token is opened: the certificates found there are checked as they are
    // read, and their chain may need these intermediates.
    addExtraRootCertificates();
    if (_usbTokenInformation.isSetup()) {
        initializeHardwareTokenEncryption(settingsDialog);
        return;
    }
    if (account->e2eEncryptionKeysGenerationAllowed() && account->askUserForMnemonic()) {
        emit startingDiscoveryEncryptionUsbToken();
        // The search answers through a future, so the rest of the start-up continues in this
        // handler. finishedDiscoveryEncryptionUsbToken is sent after the attempt to open the
        // token, not right after the search.
        auto *watcher = new QFutureWatcher<void>(this);
        connect(watcher, &QFutureWatcher<void>::finished, this, [this, watcher, settingsDialog] {
            completeHardwareTokenInitialization(settingsDialog);
            watcher->deleteLater();
            emit finishedDiscoveryEncryptionUsbToken();
        });
        // Set after the connection is made, so that a search which is already finished still
        // reaches the handler.
        watcher->setFuture(_usbTokenInformation.searchForCertificates(account, _tokenDriverPath));
        return;
    }
    finishInitialization(false);
}

// Keychain chain -----------------------------------------------------------

void ClientSideEncryption::fetchCertificateFromKeyChain()
{
    // First link of the keychain chain: certificate, private key, mnemonic, then the check with
    // the server. The public key entry is read only when the certificate is missing or unreadable.
    // Each link is started by the handler of the one before, and a missing private key or mnemonic
    // turns the chain over to getPublicKeyFromServer().
    const auto account = _account.toStrongRef();
    auto *job = startKeychainRead(keychainUser() + certificateEntry, account ? account->id() : QString());
    connect(job, &KeychainAccess::Job::finished, this, &ClientSideEncryption::publicCertificateFetched);
    job->start();
}

// The cast holds because the slot is connected to a read job. An entry that exists but cannot be
// parsed as a certificate is treated like a missing one.
void ClientSideEncryption::publicCertificateFetched(KeychainAccess::Job *incoming)
{
    auto *job = static_cast<KeychainAccess::ReadPasswordJob *>(incoming);
    if (readFailed(job)) {
        fetchPublicKeyFromKeyChain();
        return;
    }
    replaceCertificateFromPem(job->binaryData());
    if (getCertificate().isNull()) {
        fetchPublicKeyFromKeyChain();
        return;
    }
    qCInfo(lcCse) << "Public key fetched from keychain";
    const auto account = _account.toStrongRef();
    auto *next = startKeychainRead(keychainUser() + privateKeyEntry, account ? account->id() : QString());
    connect(next, &KeychainAccess::Job::finished, this, &ClientSideEncryption::privateKeyFetched);
    next->start();
}

void ClientSideEncryption::fetchPublicKeyFromKeyChain()
{
    const auto account = _account.toStrongRef();
    auto *job = startKeychainRead(keychainUser() + publicKeyEntry, account ? account->id() : QString());
    connect(job, &KeychainAccess::Job::finished, this, &ClientSideEncryption::publicKeyFetched);
    job->start();
}

void ClientSideEncryption::publicKeyFetched(KeychainAccess::Job *incoming)
{
    auto *job = static_cast<KeychainAccess::ReadPasswordJob *>(incoming);
    // The entry serves as a sign that a key pair was stored here: it is parsed and then not used
    // further. Without a readable one, the remaining entries are not tried and the server is asked
    // instead.
    if (readFailed(job) || QSslKey(job->binaryData(), QSsl::Rsa, QSsl::Pem, QSsl::PublicKey).isNull()) {
        getPublicKeyFromServer();
        return;
    }
    const auto account = _account.toStrongRef();
    auto *next = startKeychainRead(keychainUser() + privateKeyEntry, account ? account->id() : QString());
    connect(next, &KeychainAccess::Job::finished, this, &ClientSideEncryption::privateKeyFetched);
    next->start();
}

void ClientSideEncryption::privateKeyFetched(KeychainAccess::Job *incoming)
{
    auto *job = static_cast<KeychainAccess::ReadPasswordJob *>(incoming);
    // The public part is of no use without its private key, so what was loaded is forgotten before
    // the server is asked for the identity.
    if (readFailed(job)) {
        forgetSensitiveData();
        getPublicKeyFromServer();
        return;
    }
    setPrivateKey(job->binaryData());
    qCInfo(lcCse) << "Private key fetched from keychain";
    const auto account = _account.toStrongRef();
    auto *next = startKeychainRead(keychainUser() + mnemonicEntry, account ? account->id() : QString());
    connect(next, &KeychainAccess::Job::finished, this, &ClientSideEncryption::mnemonicKeyFetched);
    next->start();
}

void ClientSideEncryption::mnemonicKeyFetched(KeychainAccess::Job *incoming)
{
    auto *job = static_cast<KeychainAccess::ReadPasswordJob *>(incoming);
    // Read as text, to match writeMnemonic(). Without the mnemonic the private key loaded just
    // before is given up too, and the identity comes from the server.
    if (readFailed(job, true)) {
        forgetSensitiveData();
        getPublicKeyFromServer();
        return;
    }
    // isInitialized() is true from here on, although the start-up is not over until the server has
    // been asked whether it holds the keys.
    setMnemonic(job->textData());
    qCInfo(lcCse) << "Mnemonic key fetched from keychain";
    checkServerHasSavedKeys();
}

void ClientSideEncryption::saveCertificateIdentification() const
{
    if (const auto account = _account.toStrongRef())
        account->setEncryptionCertificateFingerprint(_usbTokenInformation.sha256Fingerprint());
}

// Certificate cache of other users -----------------------------------------

void ClientSideEncryption::fetchCertificateFromKeyChain(const QString &userId)
{
    // The certificate of another user, kept under that user's id both in the entry name and as
    // owner. The answer is a signal that carries just the certificate; the overload with a
    // callback ties an answer to its question.
    auto *job = startKeychainRead(userId + certificateEntry + sharingSuffix, userId);
    connect(job, &KeychainAccess::Job::finished, this, &ClientSideEncryption::publicKeyFetchedForUserId);
    job->start();
}

// The callback gets a null certificate when nothing usable is stored. It is tied to context: if
// that object is destroyed first, the callback does not run. No signal is sent on this way.
void ClientSideEncryption::fetchCertificateFromKeyChain(const QString &userId, QObject *context,
    std::function<void(const QSslCertificate &)> callback)
{
    auto *job = startKeychainRead(userId + certificateEntry + sharingSuffix, userId);
    connect(job, &KeychainAccess::Job::finished, context, [callback = std::move(callback)](KeychainAccess::Job *incoming) {
        auto *read = static_cast<KeychainAccess::ReadPasswordJob *>(incoming);
        callback(readFailed(read) ? QSslCertificate() : QSslCertificate(read->binaryData(), QSsl::Pem));
    });
    job->start();
}

void ClientSideEncryption::publicKeyFetchedForUserId(KeychainAccess::Job *incoming)
{
    auto *job = static_cast<KeychainAccess::ReadPasswordJob *>(incoming);
    if (readFailed(job)) {
        emit certificateFetchedFromKeychain(QSslCertificate());
        return;
    }
    emit certificateFetchedFromKeychain(QSslCertificate(job->binaryData(), QSsl::Pem));
}

// certificateWriteComplete is sent after a failed write too, so a caller waiting for it goes on in
// both cases; the failure shows in the log.
void ClientSideEncryption::writeCertificate(const QString &userId, const QSslCertificate &certificate)
{
    auto *job = newKeychainJob<KeychainAccess::WritePasswordJob>(keychainKeyFor(userId + certificateEntry + sharingSuffix, userId));
    job->setBinaryData(certificate.toPem());
    // With this object as context: a write that ends after it is gone answers nobody.
    connect(job, &KeychainAccess::Job::finished, this, [this, certificate](KeychainAccess::Job *done) {
        if (done->error() != QKeychain::NoError)
            qCWarning(lcCse) << "Certificate could not be stored in keychain:" << done->errorString();
        else
            qCInfo(lcCse) << "Certificate stored in keychain";
        emit certificateWriteComplete(certificate);
    });
    job->start();
}

// Writing the own identity ---------------------------------------------------

void ClientSideEncryption::writeCertificate()
{
    // A failed write is logged and does not end the start-up. The job is its own context, so the
    // outcome is logged even if this object is gone by then.
    const auto account = _account.toStrongRef();
    auto *job = newKeychainJob<KeychainAccess::WritePasswordJob>(keychainKeyFor(keychainUser() + certificateEntry, account ? account->id() : QString()));
    job->setBinaryData(getCertificate().toPem());
    connect(job, &KeychainAccess::Job::finished, job, [](KeychainAccess::Job *done) {
        if (done->error() != QKeychain::NoError)
            qCWarning(lcCse) << "Certificate could not be stored in keychain:" << done->errorString();
        else
            qCInfo(lcCse) << "Certificate stored in keychain";
    });
    job->start();
}

// Stored like the certificate, with nobody waiting for the outcome. For a newly made pair,
// writeKeyPair() stores the key earlier and does wait for it.
void ClientSideEncryption::writePrivateKey()
{
    const auto account = _account.toStrongRef();
    auto *job = newKeychainJob<KeychainAccess::WritePasswordJob>(keychainKeyFor(keychainUser() + privateKeyEntry, account ? account->id() : QString()));
    job->setBinaryData(getPrivateKey());
    connect(job, &KeychainAccess::Job::finished, job, [](KeychainAccess::Job *done) {
        if (done->error() != QKeychain::NoError)
            qCWarning(lcCse) << "Private key could not be stored in keychain:" << done->errorString();
        else
            qCInfo(lcCse) << "Private key stored in keychain";
    });
    job->start();
}

// Runs continuation once the mnemonic is stored; if storing fails, the start-up fails and
// continuation is not run. An empty continuation is allowed: decryptPrivateKey() passes none,
// because it ends the start-up itself without waiting for this write.
void ClientSideEncryption::writeMnemonic(std::function<void()> continuation)
{
    const auto account = _account.toStrongRef();
    auto *job = newKeychainJob<KeychainAccess::WritePasswordJob>(keychainKeyFor(keychainUser() + mnemonicEntry, account ? account->id() : QString()));
    job->setTextData(_mnemonic);
    // With this object as context: a write that ends after it is gone calls nothing.
    connect(
        job, &KeychainAccess::Job::finished, this,
        [this, continuation = std::move(continuation)](KeychainAccess::Job *done) {
            if (done->error() != QKeychain::NoError) {
                qCWarning(lcCse) << "Mnemonic could not be stored in keychain:" << done->errorString();
                failedToInitialize();
                return;
            }
            if (continuation)
                continuation();
        },
        Qt::DirectConnection);
    job->start();
}

// Stores the private key, then the public key, and sends the signing request last. The request
// goes out only once both halves are in the keychain, so the server does not sign a key that this
// device failed to keep. An error in one of the steps ends the chain with failedToInitialize().
void ClientSideEncryption::writeKeyPair(PKey keyPair, const QByteArray &csr)
{
    Bio privateKeyBio;
    if (PEM_write_bio_PrivateKey(privateKeyBio, keyPair, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        qCWarning(lcCse) << "Could not read private key from bio.";
        failedToInitialize();
        return;
    }
    const auto account = _account.toStrongRef();
    const QString owner = account ? account->id() : QString();
    auto *job = newKeychainJob<KeychainAccess::WritePasswordJob>(keychainKeyFor(keychainUser() + privateKeyEntry, owner));
    job->setBinaryData(bioToByteArray(privateKeyBio));
    // The key pair travels with the handlers; a shared holder lets the std::function copy them.
    auto pair = std::make_shared<PKey>(std::move(keyPair));
    // With this object as context, as the public key's write below: a write that ends
    // after it is gone calls nothing.
    connect(job, &KeychainAccess::Job::finished, this, [this, pair, csr, owner](KeychainAccess::Job *done) {
        if (done->error() != QKeychain::NoError) {
            qCWarning(lcCse) << "Private key could not be stored in keychain:" << done->errorString();
            failedToInitialize();
            return;
        }
        Bio publicKeyBio;
        if (PEM_write_bio_PUBKEY(publicKeyBio, *pair) <= 0) {
            qCWarning(lcCse) << "Could not read public key from bio.";
            failedToInitialize();
            return;
        }
        auto *publicJob = newKeychainJob<KeychainAccess::WritePasswordJob>(keychainKeyFor(keychainUser() + publicKeyEntry, owner));
        publicJob->setBinaryData(bioToByteArray(publicKeyBio));
        connect(publicJob, &KeychainAccess::Job::finished, this, [this, pair, csr](KeychainAccess::Job *publicDone) {
            if (publicDone->error() != QKeychain::NoError) {
                qCWarning(lcCse) << "Public key could not be stored in keychain:" << publicDone->errorString();
                failedToInitialize();
                return;
            }
            sendSignRequestCSR(std::move(*pair), csr);
        });
        publicJob->start();
    });
    job->start();
}

// Forgetting -------------------------------------------------------------------

bool ClientSideEncryption::sensitiveDataRemaining() const
{
    // The chosen token fingerprint counts as well, so an identity whose keys live on a token is
    // also seen as remaining.
    return !getPrivateKey().isEmpty() || !getCertificate().isNull() || !_mnemonic.isEmpty()
        || !_usbTokenInformation.sha256Fingerprint().isEmpty() || _encryptionCertificate.sensitiveDataRemaining();
}

// Starts the deletion of three keychain entries and clears memory without waiting, except for the
// mnemonic, which goes when its own delete is answered. sensitiveDataForgotten comes from
// checkAllSensitiveDataDeleted() after the last answer. Without an account or credentials the
// entries cannot be named, and the function returns with the identity still in memory;
// failedToInitialize() covers that case itself.
void ClientSideEncryption::forgetSensitiveData()
{
    // The PIN is no identity data of its own, but it must not outlive the identity.
    _cachedPin.clear();
    if (!sensitiveDataRemaining()) {
        // Having nothing to delete is still reported, so a caller waiting for the signal gets it,
        // unless earlier deletes are still pending.
        checkAllSensitiveDataDeleted();
        return;
    }
    const auto account = _account.toStrongRef();
    if (!account || !account->credentials())
        return;

    const QString user = keychainUser();
    const auto startDelete = [this, &account, &user](const QString &entry, void (ClientSideEncryption::*handler)(const KeychainAccess::Job *)) {
        auto *job = newKeychainJob<KeychainAccess::DeletePasswordJob>(keychainKeyFor(user + entry, account->id()));
        connect(job, &KeychainAccess::Job::finished, this, handler);
        return job;
    };
    auto *privateJob = startDelete(privateKeyEntry, &ClientSideEncryption::handlePrivateKeyDeleted);
    auto *certificateJob = startDelete(certificateEntry, &ClientSideEncryption::handleCertificateDeleted);
    auto *mnemonicJob = startDelete(mnemonicEntry, &ClientSideEncryption::handleMnemonicDeleted);
    // The failure flag belongs to a round of deletes. While an earlier round is still open the
    // flag is kept, or a failure in that round would be lost.
    if (_pendingSensitiveDeletes.isEmpty())
        _sensitiveDeleteFailed = false;
    // The three are entered before the first one starts. Otherwise a job that answers at once
    // could find the set empty and report the identity as forgotten too early.
    _pendingSensitiveDeletes.insert(privateJob);
    _pendingSensitiveDeletes.insert(certificateJob);
    _pendingSensitiveDeletes.insert(mnemonicJob);
    privateJob->start();
    certificateJob->start();
    mnemonicJob->start();

    // Clearing comes after the deletes: done earlier, the check at the top would find nothing
    // remaining and the keychain entries would stay.
    _usbTokenInformation.setSha256Fingerprint({});
    account->setEncryptionCertificateFingerprint({});
    _encryptionCertificate.clear();
    _otherCertificates.clear();
    _tokenSlots.reset();
    _context.reset();
    emit canDecryptChanged();
    emit canEncryptChanged();
    emit userCertificateNeedsMigrationChanged();
}

namespace {
    bool deletionSucceeded(const KeychainAccess::Job *job)
    {
        // An entry that was not there counts as deleted, since what matters is that it is gone.
        // Otherwise an incomplete identity would not be reported as forgotten.
        return job->error() == QKeychain::NoError || job->error() == QKeychain::EntryNotFound;
    }
}

// The job leaves the pending set before its result is looked at, so a failed one does not hold up
// the others. After a failure there is no final check from here, because the flag would stop the
// report anyway.
void ClientSideEncryption::handlePrivateKeyDeleted(const KeychainAccess::Job *incoming)
{
    _pendingSensitiveDeletes.remove(incoming);
    if (!deletionSucceeded(incoming)) {
        _sensitiveDeleteFailed = true;
        qCWarning(lcCse) << "Private key could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCse) << "Private key successfully deleted from keychain. Clearing.";
    _encryptionCertificate.clear();
    emit privateKeyDeleted();
    checkAllSensitiveDataDeleted();
}

// The same steps as for the private key. Both handlers clear the whole certificate object, so it
// does not matter which of them the keychain answers first.
void ClientSideEncryption::handleCertificateDeleted(const KeychainAccess::Job *incoming)
{
    _pendingSensitiveDeletes.remove(incoming);
    if (!deletionSucceeded(incoming)) {
        _sensitiveDeleteFailed = true;
        qCWarning(lcCse) << "Certificate could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCse) << "Certificate successfully deleted from keychain. Clearing.";
    _encryptionCertificate.clear();
    emit certificateDeleted();
    checkAllSensitiveDataDeleted();
}

// Here forgetSensitiveData() finally drops the mnemonic from memory, once its entry is gone. Until
// then isInitialized() can still be true because of it. setMnemonic() sends the signals for the
// change.
void ClientSideEncryption::handleMnemonicDeleted(const KeychainAccess::Job *incoming)
{
    _pendingSensitiveDeletes.remove(incoming);
    if (!deletionSucceeded(incoming)) {
        _sensitiveDeleteFailed = true;
        qCWarning(lcCse) << "Mnemonic could not be deleted:" << incoming->errorString();
        return;
    }
    qCDebug(lcCse) << "Mnemonic successfully deleted from keychain. Clearing.";
    setMnemonic(QString());
    emit mnemonicDeleted();
    checkAllSensitiveDataDeleted();
}

void ClientSideEncryption::handlePublicKeyDeleted(const KeychainAccess::Job *incoming)
{
    if (!deletionSucceeded(incoming)) {
        qCWarning(lcCse) << "Public key could not be deleted:" << incoming->errorString();
        return;
    }
    emit publicKeyDeleted();
    checkAllSensitiveDataDeleted();
}

// Sends sensitiveDataForgotten when three things hold: no delete is pending, none has failed, and
// memory is empty. Suppose the private key is deleted first, the certificate fails next and sets
// the flag, and the mnemonic is deleted last. The set is then empty, but the flag stops the
// report.
void ClientSideEncryption::checkAllSensitiveDataDeleted()
{
    // The keychain has not answered every delete yet: the last answer comes back here.
    if (!_pendingSensitiveDeletes.isEmpty())
        return;
    if (_sensitiveDeleteFailed) {
        qCWarning(lcCse) << "The keychain still holds some of the identity; it is not reported as forgotten";
        return;
    }
    if (sensitiveDataRemaining()) {
        qCWarning(lcCse) << "Some sensitive data emaining:"
                         << "Private key:" << (getPrivateKey().isEmpty() ? "is empty" : "is not empty")
                         << "Certificate is null:" << (getCertificate().isNull() ? "true" : "false")
                         << "Mnemonic:" << (_mnemonic.isEmpty() ? "is empty" : "is not empty");
        return;
    }
    emit sensitiveDataForgotten();
}

// Server exchange ----------------------------------------------------------------

void ClientSideEncryption::checkServerHasSavedKeys()
{
    // Asks for the public key and, after a 200, for the private key. Just the status counts; the
    // contents of the answers are not compared with the local keys. Ending with false tells
    // listeners that no new mnemonic was made.
    const auto account = _account.toStrongRef();
    const auto keysMissing = [this] {
        qCInfo(lcCse) << "server is missing keys. deleting local keys";
        failedToInitialize();
    };
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account, keysMissing](const QJsonDocument &, int status) {
        if (status != 200)
            return keysMissing();
        auto *privateJob = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
        connect(privateJob, &JsonApiJob::jsonReceived, this, [this, keysMissing](const QJsonDocument &, int privateStatus) {
            if (privateStatus != 200)
                return keysMissing();
            finishInitialization(false);
        });
        privateJob->start();
    });
    job->start();
}

// Gets the user's own certificate. With 200 it goes on to the check against the server key. With
// 404 there is no identity yet, and a new one is made if the account allows it. Another status
// does not show whether keys exist, so no new ones are made and the start-up fails.
void ClientSideEncryption::getPublicKeyFromServer()
{
    const auto account = _account.toStrongRef();
    if (!account) {
        failedToInitialize();
        return;
    }
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this, account](const QJsonDocument &json, int status) {
        if (status == 200) {
            // Despite the field's name the value is read as a certificate in PEM form, listed
            // under the user's id: for user1 it is ocs.data.public-keys.user1. A missing entry
            // gives an empty text and so a null certificate, which the next check rejects.
            const QString pem = ocsData(json).value(QStringLiteral("public-keys")).toObject().value(account->davUser()).toString();
            replaceCertificateFromPem(pem.toLocal8Bit());
            fetchAndValidatePublicKeyFromServer();
        } else if (status == 404) {
            qCDebug(lcCse) << "No public key on the server";
            if (account->e2eEncryptionKeysGenerationAllowed()) {
                generateKeyPair();
                return;
            }
            qCDebug(lcCse) << "User did not allow E2E keys generation.";
            failedToInitialize();
        } else {
            qCWarning(lcCse) << "Error while requesting public key: " << status;
            failedToInitialize();
        }
    });
    job->start();
}

// The own certificate, whether stored on the server or just signed by it, has to pass here before
// the private key is fetched or uploaded.
void ClientSideEncryption::fetchAndValidatePublicKeyFromServer()
{
    const auto account = _account.toStrongRef();
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("server-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int status) {
        if (status != 200) {
            qCWarning(lcCse) << "Error while requesting server public key: " << status;
            failedToInitialize();
            return;
        }
        const QByteArray serverKey = ocsData(json).value(QStringLiteral("public-key")).toString().toLatin1();
        if (checkServerPublicKeyValidity(serverKey)) {
            _serverKeyCheckFailures = 0;
            // After generateKeyPair() the private key is already in memory and goes to the server
            // in wrapped form. Otherwise the server is expected to hold it, and it is fetched.
            if (getPrivateKey().isEmpty())
                getPrivateKeyFromServer();
            else
                encryptPrivateKey();
            return;
        }
        // The first invalid result raises the counter to 1, and 1 >= 2 is false, so the
        // certificate is fetched once more. The second raises it to 2 and ends the start-up.
        qCWarning(lcCse) << "Error invalid server public key";
        // A server that answers the same each time would keep this going for ever.
        if (++_serverKeyCheckFailures >= maxServerKeyCheckFailures) {
            _serverKeyCheckFailures = 0;
            failedToInitialize();
            return;
        }
        // The rejected certificate is dropped first, so that the second try starts without it.
        forgetSensitiveData();
        getPublicKeyFromServer();
    });
    job->start();
}

// Looks at the signature alone: dates and chain are not part of this check. Both sides are parsed
// from PEM to get OpenSSL's own types. A null certificate or an unreadable key gives false, and
// errors left by the key or the signature are cleared so that later messages do not pick them up.
bool ClientSideEncryption::checkServerPublicKeyValidity(const QByteArray &serverPublicKeyString) const
{
    // The server sends its key as a PEM public key; only a signature that this key
    // verifies lets the certificate pass.
    Bio serverKeyBio;
    BIO_write(serverKeyBio, serverPublicKeyString.constData(), int(serverPublicKeyString.size()));
    const auto serverKey = PKey::fromPemPublicKey(serverKeyBio);

    Bio certificateBio;
    const QByteArray certificatePem = getCertificate().toPem();
    BIO_write(certificateBio, certificatePem.constData(), int(certificatePem.size()));
    const auto certificate = X509Certificate::fromPem(certificateBio);
    if (!static_cast<X509 *>(certificate)) {
        qCInfo(lcCse) << "Client certificate is invalid. Could not check it against the server public key";
        return false;
    }
    if (!static_cast<EVP_PKEY *>(serverKey)) {
        qCInfo(lcCse) << "Server public key is unreadable. Could not check the client certificate against it";
        ERR_clear_error();
        return false;
    }
    if (X509_verify(certificate, serverKey) != 1) {
        qCInfo(lcCse) << "Client certificate is not valid against the server public key";
        ERR_clear_error();
        return false;
    }
    qCDebug(lcCse) << "Client certificate is valid against server public key";
    return true;
}

// An answer other than 200 ends the start-up through finishInitialization() and not through
// failedToInitialize(), so no keychain entry is deleted and a later start-up can ask again.
void ClientSideEncryption::getPrivateKeyFromServer()
{
    const auto account = _account.toStrongRef();
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &json, int status) {
        if (status == 200) {
            decryptPrivateKey(ocsData(json).value(QStringLiteral("private-key")).toString().toLocal8Bit());
        } else if (status == 404) {
            qCWarning(lcCse) << "No private key on the server: setup is incomplete.";
            finishInitialization(false);
        } else {
            qCWarning(lcCse) << "Error while requesting private key:" << status;
            finishInitialization(false);
        }
    });
    job->start();
}

// Unwraps the private key from the server with the passphrase that the user types. It asks until
// the key opens and fits the certificate, or until the user cancels, which forgets the identity.
// Without a prompt object it ends at once as if cancelled, and without permission to ask it fails
// before the loop.
void ClientSideEncryption::decryptPrivateKey(const QByteArray &key)
{
    const auto account = _account.toStrongRef();
    if (!account || !account->askUserForMnemonic()) {
        qCDebug(lcCse) << "Not allowed to ask user for mnemonic";
        failedToInitialize();
        return;
    }
    // Qt fills the placeholders in ascending order, so %2 is the user and %3 the account. Both go
    // in with one arg() call, so a user name that itself contains "%3" is not filled in a second
    // time. The values are escaped because the text contains markup.
    const QString label = QCoreApplication::translate("ClientSideEncryption",
        "Please enter your end-to-end encryption passphrase:<br><br>Username: %2<br>Account: %3<br>")
                              .arg(Utility::escape(account->credentials() ? account->credentials()->user() : QString()),
                                  Utility::escape(account->displayName()));

    QString entry;
    for (;;) {
        const auto typed = _prompt ? _prompt->askPassphrase(QCoreApplication::translate("ClientSideEncryption", "Enter E2E passphrase"), label, entry)
                                   : std::nullopt;
        if (!typed) {
            qCDebug(lcCse) << "Cancelled";
            failedToInitialize();
            return;
        }
        entry = *typed;
        // Set before the key is known to be right, because checkEncryptionIsWorking() uses helpers
        // that refuse while isInitialized() is false. A wrong entry is replaced in the next round
        // or cleared by failedToInitialize().
        setMnemonic(entry);
        const QString passphrase = passphraseOf(entry);
        const QByteArray salt = EncryptionHelper::extractPrivateKeySalt(key);
        // The salt comes out of the same text as the wrapped key. The current derivation is tried
        // first; an empty result stands for a failed try and leads on to the two deprecated ones,
        // so keys wrapped with those still open.
        QByteArray privateKey = EncryptionHelper::decryptPrivateKey(EncryptionHelper::generatePassword(passphrase, salt), key);
        if (privateKey.isEmpty())
            privateKey = EncryptionHelper::decryptPrivateKey(EncryptionHelper::deprecatedSha1GeneratePassword(passphrase, salt), key);
        if (privateKey.isEmpty())
            privateKey = EncryptionHelper::decryptPrivateKey(EncryptionHelper::deprecatedGeneratePassword(passphrase, salt), key);
        setPrivateKey(privateKey);
        // A key that could be unwrapped still has to belong to the certificate, so a round trip
        // with both must succeed. If it does not, the loop asks again, just as after a wrong
        // passphrase.
        if (!privateKey.isNull() && !privateKey.isEmpty() && checkEncryptionIsWorking(_encryptionCertificate)) {
            // Nothing is stored before this point, so cancelling the dialog leaves no unproven key
            // in the keychain. The false below says that the mnemonic was typed and not made here.
            writePrivateKey();
            writeCertificate();
            writeMnemonic({});
            finishInitialization(false);
            return;
        }
    }
}

// Wraps the new private key with a key derived from the mnemonic and uploads the wrapped form; the
// mnemonic itself is not part of the request. generateCSR() has normally made it by now, and an
// existing one is kept, because that is the one already stored in the keychain. The random salt
// makes two wrappings under the same mnemonic differ.
void ClientSideEncryption::encryptPrivateKey()
{
    if (_mnemonic.isEmpty())
        generateMnemonic();
    const QString passphrase = passphraseOf(_mnemonic);
    qCDebug(lcCse) << "Passphrase Generated";
    const QByteArray salt = EncryptionHelper::generateRandom(40);
    const QByteArray wrappingKey = EncryptionHelper::generatePassword(passphrase, salt);
    const QByteArray plainText = EncryptionHelper::pkcs8PemFromPrivateKey(getPrivateKey());
    const QByteArray wrapped = EncryptionHelper::encryptPrivateKey(wrappingKey, plainText, salt);
    if (salt.size() != 40 || wrapped.isEmpty()) {
        // Nothing that could not be unwrapped again goes to the server.
        qCWarning(lcCse) << "Could not wrap the private key";
        failedToInitialize();
        return;
    }

    const auto account = _account.toStrongRef();
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("private-key"));
    job->setVerb(SimpleApiJob::Verb::Post);
    job->SimpleApiJob::setBody("privateKey=" + QUrl::toPercentEncoding(QString::fromLatin1(wrapped)));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &, int status) {
        if (status != 200) {
            qCWarning(lcCse) << "Store private key failed, return code:" << status;
            failedToInitialize();
            return;
        }
        // The local copies are written after the server has accepted the key. The start-up ends in
        // the handler of the mnemonic's write, so that true, the sign of a newly made mnemonic, is
        // reported only once it is stored.
        writePrivateKey();
        writeCertificate();
        writeMnemonic([this] { finishInitialization(true); });
    });
    job->start();
}

// Sends the request to be signed; the private key stays here. The certificate that comes back must
// hold the public key of this very pair, which X509_check_private_key() tests. One for another key
// would encrypt data that this device could not decrypt.
void ClientSideEncryption::sendSignRequestCSR(PKey keyPair, const QByteArray &csrContent)
{
    const auto account = _account.toStrongRef();
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    job->setVerb(SimpleApiJob::Verb::Post);
    job->addRawHeader("Content-Type", "application/x-www-form-urlencoded");
    // PEM text contains '+', which a form body would turn into a space, and line breaks, so it is
    // percent-encoded.
    job->SimpleApiJob::setBody("csr=" + QUrl::toPercentEncoding(QString::fromLatin1(csrContent)));
    auto pair = std::make_shared<PKey>(std::move(keyPair));
    connect(job, &JsonApiJob::jsonReceived, this, [this, pair](const QJsonDocument &json, int status) {
        if (status != 200) {
            qCWarning(lcCse) << "Sending the certificate request failed, return code:" << status;
            failedToInitialize();
            return;
        }
        const QByteArray pem = ocsData(json).value(QStringLiteral("public-key")).toString().toLocal8Bit();
        // Replaces the certificate and carries over the private key that generateKeyPair() has
        // set, which later leads to the upload and not to a download.
        replaceCertificateFromPem(pem);
        Bio bio;
        BIO_write(bio, pem.constData(), int(pem.size()));
        const auto certificate = X509Certificate::fromPem(bio);
        if (static_cast<X509 *>(certificate) && X509_check_private_key(certificate, *pair) == 1) {
            fetchAndValidatePublicKeyFromServer();
            return;
        }
        // Reading until 0 logs the reasons and also empties the queue, so nothing of this mismatch
        // shows up in a later message.
        while (const unsigned long error = ERR_get_error())
            qCWarning(lcCse) << "The signed certificate does not match the key pair:" << ERR_lib_error_string(error);
        failedToInitialize();
    });
    job->start();
}

// Last step on the token's way: the certificate goes to the server while the private key stays on
// the token. Both 200 and 409 count as accepted, and then the chosen fingerprint is saved in the
// account. Another status fails the start-up and forgets the identity.
void ClientSideEncryption::sendPublicKey()
{
    const auto account = _account.toStrongRef();
    if (!account) {
        finishInitialization(false);
        return;
    }
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    job->setVerb(SimpleApiJob::Verb::Put);
    job->addRawHeader("Content-Type", "application/x-www-form-urlencoded");
    job->SimpleApiJob::setBody("publicKey=" + QUrl::toPercentEncoding(QString::fromLatin1(getCertificate().toPem())));
    connect(job, &JsonApiJob::jsonReceived, this, [this](const QJsonDocument &, int status) {
        if (status == 200 || status == 409) {
            saveCertificateIdentification();
            finishInitialization(false);
            return;
        }
        qCWarning(lcCse) << "Store certificate failed, return code:" << status;
        failedToInitialize();
    });
    job->start();
}

// Asks for the certificates of several users in one request. certificatesFetchedFromServer is sent
// in the error cases too, then with an empty table, so a caller waiting for it does not have to
// handle errors separately. A user without an entry in the table has no certificate on record in
// this answer.
void ClientSideEncryption::getUsersPublicKeyFromServer(const QStringList &userIds)
{
    qCInfo(lcCse) << "Retrieving public keys from server, for users:" << userIds;
    const auto account = _account.toStrongRef();
    auto *job = new JsonApiJob(account, e2eeBaseUrl(account) + QStringLiteral("public-key"));
    // The ids go out as a compact JSON array: two users give ["user1","user2"]. It is
    // percent-encoded before it goes into the query, because brackets, quotes and special
    // characters in ids are not plain query text.
    const QByteArray users = QJsonDocument::fromVariant(userIds).toJson(QJsonDocument::Compact);
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("users"), QString::fromLatin1(QUrl::toPercentEncoding(QString::fromUtf8(users))));
    job->addQueryParams(query);
    connect(job, &JsonApiJob::jsonReceived, this, [this, userIds](const QJsonDocument &json, int status) {
        QHash<QString, BrimvaleSslCertificate> results;
        if (status == 200) {
            const QJsonObject keys = ocsData(json).value(QStringLiteral("public-keys")).toObject();
            for (auto it = keys.begin(); it != keys.end(); ++it) {
                // Entries for users that were not asked for are dropped. An unreadable PEM still
                // gets an entry, holding a null certificate, so receivers have to test for that.
                if (userIds.contains(it.key()))
                    results.insert(it.key(), BrimvaleSslCertificate(QSslCertificate(it.value().toString().toLocal8Bit(), QSsl::Pem)));
            }
        } else if (status == 404) {
            qCInfo(lcCse) << "No public key on the server";
        } else {
            qCInfo(lcCse) << "Error while requesting public keys for users: " << status;
        }
        emit certificatesFetchedFromServer(results);
    });
    job->start();
}

// Key generation -------------------------------------------------------------------

void ClientSideEncryption::generateKeyPair()
{
    // Makes a new identity in a fixed order: key pair, signing request, mnemonic to the keychain,
    // key pair to the keychain, request to the server. The upload of the wrapped key follows after
    // the server has signed. A failure in between goes through failedToInitialize(), which removes
    // what was stored so far.
    qCInfo(lcCse) << "No public key, generating a pair.";
    const auto &source = EncryptionHelper::keyPairSource();
    auto keyPair = source ? source() : EncryptionHelper::generateRsaKeyPair();
    if (!static_cast<EVP_PKEY *>(keyPair)) {
        failedToInitialize();
        return;
    }
    Bio privateKeyBio;
    if (PEM_write_bio_PrivateKey(privateKeyBio, keyPair, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        qCWarning(lcCse) << "Could not read private key from bio.";
        failedToInitialize();
        return;
    }
    // Kept in memory from now on: once the certificate is signed, the presence of this key is what
    // sends fetchAndValidatePublicKeyFromServer() on to encryptPrivateKey().
    setPrivateKey(bioToByteArray(privateKeyBio));

    // generateCSR() takes the pair and the signing key as two separate objects, so the second one
    // is made by writing the same key out and reading it back.
    Bio signingBio;
    if (PEM_write_bio_PrivateKey(signingBio, keyPair, nullptr, nullptr, 0, nullptr, nullptr) <= 0) {
        qCInfo(lcCse) << "Could not read private key from bio.";
        failedToInitialize();
        return;
    }
    qCDebug(lcCse) << "Key correctly generated";
    auto signingKey = PKey::fromPemPrivateKey(signingBio);

    auto [request, pair] = generateCSR(std::move(keyPair), std::move(signingKey));
    if (request.isEmpty()) {
        failedToInitialize();
        return;
    }
    // A std::function needs captures that can be copied, and the pair is moved, so a shared holder
    // carries it. request gets a capture of its own because a C++17 lambda cannot capture a
    // structured binding by name.
    auto holder = std::make_shared<PKey>(std::move(pair));
    writeMnemonic([this, holder, request = request] { writeKeyPair(std::move(*holder), request); });
}

// The pair is moved in and handed back in both cases, so the caller does not lose it. An empty
// request stands for failure. The mnemonic is made only after the request exists, and one that is
// already set is kept.
std::pair<QByteArray, PKey> ClientSideEncryption::generateCSR(PKey keyPair, PKey privateKey)
{
    const auto account = _account.toStrongRef();
    const QByteArray userId = account ? account->davUser().toLocal8Bit() : QByteArray();
    QByteArray request = EncryptionHelper::generateCertificateSigningRequest(userId, keyPair, privateKey);
    if (request.isEmpty())
        return {QByteArray(), std::move(keyPair)};
    qCDebug(lcCse) << "CSR generated";
    if (_mnemonic.isEmpty())
        generateMnemonic();
    return {request, std::move(keyPair)};
}

}
