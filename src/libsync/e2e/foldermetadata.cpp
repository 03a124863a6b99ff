/*
 * Reads, checks, edits and writes the encrypted description of one folder: file names, keys and
 * nonces, plus the folder's users when it is the top-level one. Construction only records the
 * input and the version. Set-up then runs from the event loop, for a nested folder possibly after
 * fetching the top-level folder's metadata for its keys and trusted certificates, and ends in
 * setupComplete whether it worked or not, so validity has to be checked afterwards. Version 2
 * documents go through users, signature, metadata key, decryption and entries in that order, while
 * older ones carry a wrapped key and separately encrypted entries. Edits change the entry list and
 * the user map in memory, and encryptedMetadata() turns both into a new document and leaves its
 * signature in a member.
 */
#include "libsync/e2e/foldermetadata.h"

#include "common/checksums.h"
#include "common/utility.h"
#include "libsync/account/account.h"
#include "libsync/account/capabilities.h"
#include "libsync/e2e/certificateinformation.h"
#include "libsync/e2e/clientsideencryption.h"
#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/e2e/encryptionhelper.h"

#include <QtCore/QCryptographicHash>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QLoggingCategory>
#include <QtCore/QTimer>

#include <algorithm>

// The default threshold is info, so the qCDebug lines below stay silent until the category is
// enabled for debugging.
Q_LOGGING_CATEGORY(lcCseMetadata, "brimvale.sync.clientsideencryption.metadata", QtInfoMsg)

namespace FRW {

namespace {
    // Folders can arrive under either of the two MIME types. normalisedMimeType() turns the inode
    // form into this one, so entries that pass through it hold a single spelling.
    const QString directoryMimeType = QStringLiteral("httpd/unix-directory");
    const QString inodeDirectoryMimeType = QStringLiteral("inode/directory");
    // In bytes. It is the length of a generated key and also the length of the prefix that
    // verifyMetadataKey() hashes, so the two uses have to change together.
    constexpr int metadataKeySize = 16;
    // In bytes, so 24 characters once base64-encoded. encryptedMetadata() rejects its own output
    // when the nonce has another length.
    constexpr int nonceSize = 16;

    QString str(const char *text) { return QString::fromLatin1(text); }

    QByteArray normalisedMimeType(const QString &mimetype)
    {
        return (mimetype == inodeDirectoryMimeType ? directoryMimeType : mimetype).toLocal8Bit();
    }

    // Hashes the DER form instead of the PEM text, so line breaks in the PEM do not change the
    // result. A SHA-256 digest of 32 bytes gives 44 base64 characters. PEM that cannot be read
    // gives an empty fingerprint.
    QByteArray fingerprintOfPem(const QByteArray &pem)
    {
        const QSslCertificate certificate(pem, QSsl::Pem);
        if (certificate.isNull())
            return {};
        return QCryptographicHash::hash(certificate.toDer(), QCryptographicHash::Sha256).toBase64();
    }

    QString versionText(double version)
    {
        // One fixed decimal keeps the zero: 2 becomes "2.0" and 1.2 stays "1.2". The default
        // number format would print 2 as "2".
        return QString::number(version, 'f', 1);
    }

    bool certificateListContains(const QList<QByteArray> &list, const QByteArray &pem)
    {
        // Compares parsed certificates and not bytes, so the same certificate wrapped at another
        // line length still counts as present.
        const QSslCertificate wanted(pem, QSsl::Pem);
        return std::any_of(list.cbegin(), list.cend(), [&](const QByteArray &other) { return QSslCertificate(other, QSsl::Pem) == wanted; });
    }
}

// RootEncryptedFolderInfo ----------------------------------------------------

RootEncryptedFolderInfo::RootEncryptedFolderInfo()
    : path(QStringLiteral("/"))
{
}

// The trusted certificates are not among the parameters. Whoever builds an info with keys has to
// set trustedCertificates afterwards, as rootEncryptedFolderInfo() does, or a nested version 2
// folder will fetch the top-level metadata again.
RootEncryptedFolderInfo::RootEncryptedFolderInfo(const QString &path, const QByteArray &keyForEncryption,
    const QByteArray &keyForDecryption, const QSet<QByteArray> &keyChecksums, quint64 counter)
    : path(path)
    , keyForEncryption(keyForEncryption)
    , keyForDecryption(keyForDecryption)
    , keyChecksums(keyChecksums)
    , counter(counter)
{
}

// Path "/" with no keys and no certificates: the starting point for a folder that has to get its
// keys from its own document.
RootEncryptedFolderInfo RootEncryptedFolderInfo::makeDefault()
{
    return RootEncryptedFolderInfo{};
}

// Tells a top-level folder from one nested below it. With the top level "docs", the current path
// "/docs" gives "/", while "docs/a" gives "docs" unchanged.
QString RootEncryptedFolderInfo::createRootPath(const QString &currentPath, const QString &topLevelPath)
{
    // Strips a single leading slash, so "/docs" and "docs" compare equal but "//docs" and "docs"
    // do not.
    const auto stripOne = [](const QString &p) { return p.startsWith(QLatin1Char('/')) ? p.mid(1) : p; };
    if (stripOne(currentPath) == stripOne(topLevelPath))
        return QStringLiteral("/");
    return topLevelPath;
}

bool RootEncryptedFolderInfo::keysSet() const
{
    // Counts the keys and checksums but not the trusted certificates, which startSetup() tests
    // separately because only version 2 documents need them.
    return !keyForEncryption.isEmpty() && !keyForDecryption.isEmpty() && !keyChecksums.isEmpty();
}

// FolderMetadata -------------------------------------------------------------

bool FolderMetadata::EncryptedFile::isDirectory() const
{
    // An empty type counts as a folder because the version 2 reader creates folder entries from a
    // name alone. As a consequence a file entry without a type would be written as a folder and
    // lose its key, which is why moveFromFileDropToFiles() refuses one.
    return mimetype.isEmpty() || mimetype == inodeDirectoryMimeType.toLatin1() || mimetype == directoryMimeType.toLatin1();
}

// Takes a server reply, which may be empty, together with whatever the caller already knows of the
// top-level folder. The keys from that info are starting values: a wrapped key found in the
// document can replace them during set-up.
FolderMetadata::FolderMetadata(AccountPtr account, const QString &remoteFolderRoot, const QByteArray &metadata,
    const RootEncryptedFolderInfo &rootEncryptedFolderInfo, const QByteArray &signature, FolderType folderType, QObject *parent)
    : QObject(parent)
    , _account(std::move(account))
    , _remoteFolderRoot(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remoteFolderRoot)))
    , _initialMetadata(metadata)
    , _isRootEncryptedFolder(folderType == FolderType::Root)
    , _metadataKeyForEncryption(rootEncryptedFolderInfo.keyForEncryption)
    , _metadataKeyForDecryption(rootEncryptedFolderInfo.keyForDecryption)
    , _keyChecksums(rootEncryptedFolderInfo.keyChecksums)
    , _initialSignature(signature)
    , _rootInfo(rootEncryptedFolderInfo)
{
    // Worked out here and not in startSetup(), because startSetup() decides by it whether the
    // top-level metadata must be fetched, and callers can ask for the existing version before
    // set-up has run.
    _existingMetadataVersion = setupVersionFromExistingMetadata(metadata);
    // Set-up runs from the event loop, so that the caller can connect to
    // setupComplete (and give the known version) right after constructing.
    QTimer::singleShot(0, this, &FolderMetadata::startSetup);
}

// For a folder that has no metadata on the server yet. _isNewFolder sends startSetup() straight to
// the empty set-up, with no parsing and no fetch. There is no parent object, so the owner has to
// manage the lifetime.
FolderMetadata::FolderMetadata(AccountPtr account, const QString &remoteFolderRoot, FolderType folderType)
    : QObject(nullptr)
    , _account(std::move(account))
    , _remoteFolderRoot(Utility::noLeadingSlashPath(Utility::noTrailingSlashPath(remoteFolderRoot)))
    , _isRootEncryptedFolder(folderType == FolderType::Root)
    , _isNewFolder(true)
{
    QTimer::singleShot(0, this, &FolderMetadata::startSetup);
}

FolderMetadata::~FolderMetadata() = default;

void FolderMetadata::startSetup()
{
    if (_isNewFolder) {
        initEmptyMetadata();
        return;
    }
    // A nested folder needs its top-level folder's keys and, to check the
    // signature of a version 2 document, the certificates trusted for its users.
    const bool needsRootCertificates = _existingMetadataVersion >= Version2_0 && _rootInfo.trustedCertificates.isEmpty();
    // Three cases go on without a fetch: a top-level folder, which finds its key in its own users
    // list, a folder with no top-level path to fetch from, and a nested folder that was handed
    // everything it needs. A nested 2.0 document with keys but no certificates still fetches,
    // since its signature could not be checked against the folder's users.
    if (_isRootEncryptedFolder || _rootInfo.path.isEmpty() || (_rootInfo.keysSet() && !needsRootCertificates)) {
        initMetadata();
        return;
    }
    // Set-up pauses here and resumes in slotRootE2eeFolderMetadataReceived(), which calls
    // initMetadata() whatever the result was.
    startFetchRootE2eeFolderMetadata(_rootInfo.path);
}

void FolderMetadata::reportError() const
{
    if (_account)
        _account->reportClientStatus(ClientStatusReportingStatus::E2EeError_General);
}

double FolderMetadata::serverApiVersion() const
{
    // Without an account the version is 0.0, which latestSupportedMetadataVersion() maps to
    // VersionUndefined.
    return _account ? _account->capabilities().clientSideEncryptionVersion() : 0.0;
}

QByteArray FolderMetadata::extractDocument(const QByteArray &reply)
{
    // The metadata document is itself JSON text stored as a string inside the reply, so callers
    // parse a second time. A missing level or a reply that is no JSON falls through as empty
    // values and ends in an empty result.
    const auto envelope = QJsonDocument::fromJson(reply);
    return envelope.object()
        .value(QStringLiteral("ocs"))
        .toObject()
        .value(QStringLiteral("data"))
        .toObject()
        .value(QStringLiteral("meta-data"))
        .toString()
        .toLocal8Bit();
}

// Looks in two places, because older documents keep the version inside "metadata" and version 2
// ones at the top level. The inner one wins when both exist. An empty reply yields Version1, which
// lets an empty folder reach initMetadata() and be set up from nothing.
FolderMetadata::MetadataVersion FolderMetadata::setupVersionFromExistingMetadata(const QByteArray &metadata)
{
    const auto document = QJsonDocument::fromJson(extractDocument(metadata)).object();
    const auto meta = document.value(QStringLiteral("metadata")).toObject();
    QString text;
    if (meta.contains(QStringLiteral("version"))) {
        const auto value = meta.value(QStringLiteral("version"));
        if (value.isString())
            text = value.toString();
        else if (value.isDouble())
            text = versionText(value.toDouble());
    } else if (document.contains(QStringLiteral("version"))) {
        const auto value = document.value(QStringLiteral("version"));
        if (value.isString()) {
            text = value.toString();
        } else if (value.isDouble()) {
            const double number = value.toDouble();
            // A whole number gets its ".0" back, so the number 2 becomes "2.0" and matches below.
            // A fraction such as 2.1 goes through versionText() and becomes "2.1".
            text = number == double(qint64(number)) ? QString::number(qint64(number)) + QStringLiteral(".0") : versionText(number);
        }
    }
    if (text == QStringLiteral("1.2"))
        return Version1_2;
    // The short "2" is accepted because a string value is compared as it was sent, without passing
    // through the number formatting above.
    if (text == QStringLiteral("2.0") || text == QStringLiteral("2"))
        return Version2_0;
    if (text == QStringLiteral("2.1"))
        return Version2_1;
    return Version1;
}

// Keeps a name to a single path component, since it comes out of the metadata and stands for an
// entry directly inside this folder. Set-up, adding and writing all apply the same test, so a name
// refused on reading cannot get in through an edit either.
bool FolderMetadata::isOriginalFilenameValid(const QString &name)
{
    if (name.isEmpty() || name == QStringLiteral(".") || name == QStringLiteral(".."))
        return false;
    // Both separators are refused on every platform: "a/b" and "a\\b" fail alike, even where the
    // backslash would be an ordinary character.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name.contains(QChar(0)))
        return false;
    // The slash in front turns the name into an absolute path, whose cleaned form must come out
    // unchanged. "/report.txt" stays as it is and passes.
    const QString rooted = QLatin1Char('/') + name;
    return QDir::cleanPath(rooted) == rooted;
}

// The thresholds are tested from the highest down, so a server announcing 2.1 gives Version2_0 and
// one announcing 1.1 gives Version1. The result decides the format encryptedMetadata() writes,
// whatever version was read.
FolderMetadata::MetadataVersion FolderMetadata::latestSupportedMetadataVersion() const
{
    const double version = serverApiVersion();
    if (version >= 2.0)
        return Version2_0;
    if (version >= 1.2)
        return Version1_2;
    if (version >= 1.0)
        return Version1;
    return VersionUndefined;
}

bool FolderMetadata::encryptedMetadataNeedUpdate() const
{
    // Relies on the enumerators rising with the version. A 1.2 document on a 2.0 server needs an
    // update, a 2.0 document on the same server does not.
    return _existingMetadataVersion < latestSupportedMetadataVersion();
}

namespace {
    // Versions 2.0 and 2.1 share one status, so going from one to the other does not show as a
    // change of encryption status.
    EncryptionStatusEnums::ItemEncryptionStatus statusOfVersion(FolderMetadata::MetadataVersion version)
    {
        using S = EncryptionStatusEnums::ItemEncryptionStatus;
        switch (version) {
        case FolderMetadata::Version1:
            return S::Encrypted;
        case FolderMetadata::Version1_2:
            return S::EncryptedMigratedV1_2;
        case FolderMetadata::Version2_0:
        case FolderMetadata::Version2_1:
            return S::EncryptedMigratedV2_0;
        default:
            return S::NotEncrypted;
        }
    }
}

EncryptionStatusEnums::ItemEncryptionStatus FolderMetadata::existingMetadataEncryptionStatus() const
{
    // Describes the document that was read. The next method describes the one last written by
    // encryptedMetadata(), and the two differ after a migration.
    return statusOfVersion(_existingMetadataVersion);
}

EncryptionStatusEnums::ItemEncryptionStatus FolderMetadata::encryptedMetadataEncryptionStatus() const
{
    return statusOfVersion(_encryptedMetadataVersion);
}

// Packs this folder's keys, checksums, counter and certificates for handing to a nested folder.
// The constructor does not take the certificates, so they are set afterwards; without them
// startSetup() of a nested version 2 folder would fetch this folder again.
RootEncryptedFolderInfo FolderMetadata::rootEncryptedFolderInfo(const QString &path) const
{
    RootEncryptedFolderInfo info(path, _metadataKeyForEncryption, _metadataKeyForDecryption, _keyChecksums, _counter);
    info.trustedCertificates = _trustedCertificates;
    return info;
}

QByteArray FolderMetadata::ownCertificatePem() const
{
    return _account ? _account->e2e()->getCertificate().toPem() : QByteArray();
}

// Set-up ---------------------------------------------------------------------

void FolderMetadata::initMetadata()
{
    if (_initialMetadata.isEmpty()) {
        initEmptyMetadata();
        return;
    }
    qCDebug(lcCseMetadata) << "Setting up existing metadata";
    setupExistingMetadata(_initialMetadata);
}

void FolderMetadata::emitSetupComplete()
{
    // Only a warning: the folder stays valid without a key, but encryptedMetadata() will refuse to
    // write until there is one.
    if (_isMetadataValid && (_metadataKeyForEncryption.isEmpty() || _metadataKeyForDecryption.isEmpty()))
        qCWarning(lcCseMetadata) << "Failed to setup FolderMetadata. Could not parse/create metadataKey!";
    // Callers connect right after constructing; set-up already runs from the event loop.
    QTimer::singleShot(0, this, &FolderMetadata::setupComplete);
}

// Below API version 2.0 a folder gets a random key of its own. From 2.0 on, a top-level folder
// gets its key by adding the account's user, and a nested one keeps the keys it was constructed
// with or received from the fetch.
void FolderMetadata::initEmptyMetadata()
{
    if (serverApiVersion() < 2.0) {
        initEmptyMetadataLegacy();
        return;
    }
    if (_isRootEncryptedFolder) {
        auto *e2e = _account->e2e();
        const auto type = e2e->useTokenBasedEncryption() ? CertificateType::HardwareCertificate : CertificateType::SoftwareBrimvaleCertificate;
        // addUser() also creates the metadata key, so no separate key generation is needed. It
        // fails for an empty user id, a null certificate or one that cannot encrypt.
        if (!addUser(_account->davUser(), e2e->getCertificate(), type)) {
            qCWarning(lcCseMetadata) << "Empty metadata setup failed. Could not add first user.";
            reportError();
            emitSetupComplete();
            return;
        }
        // addUser() sets the encryption key alone. Nothing encrypted under an earlier key exists
        // here, so the same key serves for reading too.
        _metadataKeyForDecryption = _metadataKeyForEncryption;
        // Nested folders check their signatures against this list, and the account's user is the
        // sole member so far.
        _trustedCertificates = {ownCertificatePem()};
    }
    _isMetadataValid = true;
    emitSetupComplete();
}

void FolderMetadata::initEmptyMetadataLegacy()
{
    _metadataKeyForEncryption = EncryptionHelper::generateRandom(metadataKeySize);
    _metadataKeyForDecryption = _metadataKeyForEncryption;
    // A failed random source gives an empty key, and the folder then stays invalid.
    _isMetadataValid = !_metadataKeyForEncryption.isEmpty();
    emitSetupComplete();
}

void FolderMetadata::setupExistingMetadata(const QByteArray &metadata)
{
    if (_existingMetadataVersion < Version1) {
        qCWarning(lcCseMetadata) << "Could not setup metadata. Incorrect version" << _existingMetadataVersion;
        reportError();
        emitSetupComplete();
        return;
    }
    // Older documents are unsigned. They are turned away when the folder is known to have been at
    // version 2, or when a signature came along, since a signature does not belong to this format.
    if (_existingMetadataVersion < Version2_0) {
        if (_minimumAcceptedVersion >= Version2_0) {
            // A signed folder never goes back to unsigned metadata: a document
            // like that comes from someone who cannot sign for the folder.
            qCWarning(lcCseMetadata) << "Could not setup legacy metadata for a folder known to carry version" << _minimumAcceptedVersion;
            reportError();
            emitSetupComplete();
            return;
        }
        if (!_initialSignature.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not setup legacy metadata with a V2 signature.";
            reportError();
            emitSetupComplete();
            return;
        }
        // This call has several early returns that do not signal completion, so completion is
        // signalled once here for all of them.
        setupExistingMetadataLegacy(metadata);
        emitSetupComplete();
        return;
    }

    qCDebug(lcCseMetadata) << "Setting up latest metadata version" << _existingMetadataVersion;
    const auto document = QJsonDocument::fromJson(extractDocument(metadata));
    const auto users = document.object().value(QStringLiteral("users")).toArray();
    // A top-level document must list users and a nested one must not, because the metadata key is
    // wrapped per user in the top-level document and nested folders reuse it. A mismatch means the
    // folder type and the document do not belong together.
    if ((_isRootEncryptedFolder && users.isEmpty()) || (!_isRootEncryptedFolder && !users.isEmpty())) {
        qCCritical(lcCseMetadata) << (_isRootEncryptedFolder ? "is root encrypted folder" : "is child encrypted folder") << users;
        qCWarning(lcCseMetadata) << "Could not decrypt metadata key. Users array is invalid!";
        reportError();
        emitSetupComplete();
        return;
    }
    _folderUsers.clear();
    for (const auto &value : users) {
        const auto object = value.toObject();
        UserWithFolderAccess user;
        user.userId = object.value(QStringLiteral("userId")).toString();
        user.certificatePem = object.value(QStringLiteral("certificate")).toString().toUtf8();
        user.encryptedMetadataKey = object.value(QStringLiteral("encryptedMetadataKey")).toString().toUtf8();
        // Keyed by user id, so a later entry with the same id replaces the earlier one. Nothing
        // read here has been verified yet: the signature check comes afterwards and does not take
        // its certificates from these entries.
        _folderUsers.insert(user.userId, user);
    }
    if (_initialSignature.isEmpty()) {
        qCWarning(lcCseMetadata) << "Signature is empty";
        reportError();
        emitSetupComplete();
        return;
    }
    verifySignatureAndContinue(document);
}

// Gathers the certificates whose signature will be accepted. Those written in the document itself
// are not used for this, since a document cannot vouch for its own signer. The own one comes from
// the account, the others from the keychain or, for a nested folder, from the top-level folder.
void FolderMetadata::verifySignatureAndContinue(const QJsonDocument &document)
{
    QList<QByteArray> trusted;
    const QByteArray own = ownCertificatePem();
    if (!_isRootEncryptedFolder) {
        // A nested folder is written by the users of its top-level folder.
        trusted = _rootInfo.trustedCertificates;
        if (!own.isEmpty() && !certificateListContains(trusted, own))
            trusted.append(own);
        finishSetupExistingMetadata(document, trusted);
        return;
    }
    QStringList others;
    const QString self = _account->davUser();
    for (auto it = _folderUsers.cbegin(); it != _folderUsers.cend(); ++it) {
        if (it.key() == self) {
            if (!own.isEmpty())
                trusted.append(own);
        } else if (!it.key().isEmpty()) {
            others.append(it.key());
        }
    }
    // A sorted list gives the lookups a fixed order, whatever order the map hands the users out
    // in.
    others.sort();
    collectTrustedCertificates(document, others, trusted);
}

// Asks for one certificate at a time. Each answer calls this method again with a list shorter by
// one, so two pending users mean two lookups and then a third call that finishes. Both lists are
// passed by value and live in the callback between calls.
void FolderMetadata::collectTrustedCertificates(const QJsonDocument &document, QStringList pendingUsers, QList<QByteArray> trusted)
{
    if (pendingUsers.isEmpty()) {
        finishSetupExistingMetadata(document, trusted);
        return;
    }
    const QString userId = pendingUsers.takeFirst();
    // The lambda is mutable because it appends to its own copy of the trusted list. Passing this
    // as the context ties the pending request to the lifetime of this object.
    _account->e2e()->fetchCertificateFromKeyChain(userId, this, [this, document, pendingUsers, trusted, userId](const QSslCertificate &certificate) mutable {
        // A user without a known certificate does not stop set-up. It merely cannot be accepted as
        // the signer, and set-up fails later if no remaining certificate matches the signature.
        if (certificate.isNull())
            qCInfo(lcCseMetadata) << "No trusted certificate known for the folder user" << userId;
        else
            trusted.append(certificate.toPem());
        collectTrustedCertificates(document, pendingUsers, trusted);
    });
}

// The order matters: the signature is checked before a key is unwrapped or an entry is read, so
// unsigned content gets no further than the users map. The folder turns valid on the last step,
// and an earlier failure leaves the entry list as it was.
void FolderMetadata::finishSetupExistingMetadata(const QJsonDocument &document, const QList<QByteArray> &trusted)
{
    const auto fail = [this](const char *text) {
        qCWarning(lcCseMetadata) << text;
        reportError();
        emitSetupComplete();
    };

    // Rebuilds the text that was signed: the base64 form of the compact JSON without its file
    // drop. Writing uses the same function and the same encoding, and the two must stay byte for
    // byte alike or signatures stop matching.
    const QByteArray signedData = prepareMetadataForSignature(document).toBase64();
    if (trusted.isEmpty()
        || !_account->e2e()->verifySignatureCryptographicMessageSyntax(QByteArray::fromBase64(_initialSignature), signedData, trusted)) {
        return fail("Could not parse encrypred folder metadata. Failed to verify signature!");
    }
    _trustedCertificates = trusted;

    const QString self = _account->davUser();
    // Applies to a top-level folder. A nested one has an empty users map by now and keeps the keys
    // from its top-level folder.
    if (_folderUsers.contains(self)) {
        const auto &user = _folderUsers[self];
        // The fingerprint comes from the certificate recorded for this user in the document, so
        // the private key looked up is the one that belongs to the wrapping, even if the account
        // now uses another certificate.
        const QByteArray unwrapped = decryptDataWithPrivateKey(user.encryptedMetadataKey, fingerprintOfPem(user.certificatePem));
        // One decoding is enough here, because version 2 wraps the raw key and unwrapping hands
        // back base64 text: 16 key bytes arrive as 24 characters. The legacy formats wrap text
        // that is already encoded and need more rounds.
        const QByteArray key = QByteArray::fromBase64(unwrapped);
        _metadataKeyForEncryption = key;
        _metadataKeyForDecryption = key;
    }

    // The parser and the unwrapping it uses have already reported the error, so this branch
    // signals completion without going through fail().
    if (!parseFileDropPart(document)) {
        qCWarning(lcCseMetadata) << "Could not parse filedrop part";
        emitSetupComplete();
        return;
    }

    if (_metadataKeyForEncryption.isEmpty() || _metadataKeyForDecryption.isEmpty())
        return fail("Could not setup metadata key!");

    const auto metadataObject = document.object().value(QStringLiteral("metadata")).toObject();
    _metadataNonce = QByteArray::fromBase64(metadataObject.value(QStringLiteral("nonce")).toString().toLocal8Bit());
    // The writer stores ciphertext and nonce joined by "|". The bar is not a base64 character, so
    // the first part is exactly the ciphertext, and a value without a bar is taken whole. The
    // nonce is read from its own field.
    const QByteArray cipherTextPart = metadataObject.value(QStringLiteral("ciphertext")).toString().toLocal8Bit().split('|').first();
    const QByteArray plain = EncryptionHelper::decryptThenUnGzipData(_metadataKeyForDecryption, QByteArray::fromBase64(cipherTextPart), _metadataNonce);
    if (plain.isEmpty())
        return fail("Could not decrypt cipher text!");

    const auto inner = QJsonDocument::fromJson(plain).object();
    const auto checksums = inner.value(QStringLiteral("keyChecksums")).toArray();
    // A nested document is written without checksums. In that case the set received from the
    // top-level folder must stay, or the key check below would have nothing to compare with.
    if (!checksums.isEmpty()) {
        _keyChecksums.clear();
        for (const auto &value : checksums) {
            const QByteArray checksum = value.toVariant().toString().toUtf8();
            if (!checksum.isEmpty())
                _keyChecksums.insert(checksum);
        }
    }
    if (!verifyMetadataKey(_metadataKeyForDecryption))
        return fail("Could not verify metadataKey!");

    const auto counterValue = inner.value(QStringLiteral("counter"));
    bool counterOk = false;
    // A counter that is missing or not a number leaves the present value alone and does not fail
    // set-up.
    const quint64 counter = counterValue.toVariant().toULongLong(&counterOk);
    if (!counterValue.isUndefined() && counterOk)
        _counter = counter;

    // Collected in a local list and assigned at the very end, so one bad entry fails the whole
    // document without leaving half of it in _files.
    QList<EncryptedFile> files;
    const auto filesObject = inner.value(QStringLiteral("files")).toObject();
    for (auto it = filesObject.constBegin(); it != filesObject.constEnd(); ++it) {
        const auto file = parseEncryptedFileFromJson(it.key(), it.value());
        if (file.originalFilename.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not setup metadata. Encrypted file" << it.key() << "metadata is invalid.";
            reportError();
            emitSetupComplete();
            return;
        }
        files.append(file);
    }
    const auto foldersObject = inner.value(QStringLiteral("folders")).toObject();
    for (auto it = foldersObject.constBegin(); it != foldersObject.constEnd(); ++it) {
        // Version 2 stores a folder as a plain string, encrypted name to original name. A value of
        // another JSON type becomes an empty name and is refused.
        const QString name = it.value().isString() ? it.value().toString() : QString();
        if (name.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not setup metadata. Encrypted folder" << it.key() << "metadata has an empty file name.";
            reportError();
            emitSetupComplete();
            return;
        }
        if (!isOriginalFilenameValid(name)) {
            qCWarning(lcCseMetadata) << "Could not setup metadata. Encrypted folder" << it.key() << "metadata has an invalid file name.";
            reportError();
            emitSetupComplete();
            return;
        }
        // No MIME type is set, and that is what makes isDirectory() recognise the entry and
        // encryptedMetadata() write it back under "folders".
        EncryptedFile folder;
        folder.encryptedFilename = it.key();
        folder.originalFilename = name;
        files.append(folder);
    }
    _files = files;
    _isMetadataValid = true;
    emitSetupComplete();
}

// An entry with an empty originalFilename is the failure signal. Both callers test for it and give
// up on the whole operation, although the log lines here speak of skipping.
FolderMetadata::EncryptedFile FolderMetadata::parseEncryptedFileFromJson(const QString &encryptedFilename, const QJsonValue &fileJSON) const
{
    const auto object = fileJSON.toObject();
    const QString name = object.value(QStringLiteral("filename")).toString();
    if (name.isEmpty()) {
        qCWarning(lcCseMetadata) << "skipping encrypted file" << encryptedFilename << "metadata has an empty file name";
        return {};
    }
    if (!isOriginalFilenameValid(name)) {
        qCWarning(lcCseMetadata) << "skipping encrypted file" << encryptedFilename << "metadata has an invalid file name";
        reportError();
        return {};
    }
    EncryptedFile file;
    file.authenticationTag = QByteArray::fromBase64(object.value(QStringLiteral("authenticationTag")).toString().toLocal8Bit());
    file.initializationVector = QByteArray::fromBase64(object.value(QStringLiteral("initializationVector")).toString().toLocal8Bit());
    // Older entries name this field "initializationVector" and version 2 entries "nonce". Both
    // forms are accepted, the older name first.
    if (file.initializationVector.isEmpty())
        file.initializationVector = QByteArray::fromBase64(object.value(QStringLiteral("nonce")).toString().toLocal8Bit());
    file.encryptionKey = QByteArray::fromBase64(object.value(QStringLiteral("key")).toString().toLocal8Bit());
    file.mimetype = normalisedMimeType(object.value(QStringLiteral("mimetype")).toString());
    file.originalFilename = name;
    file.encryptedFilename = encryptedFilename;
    return file;
}

// Unwraps the key of each dropped file meant for this user and keeps the entry for later. The file
// itself is decrypted in moveFromFileDropToFiles(). One key that does not open or one invalid
// entry makes the whole part fail, and set-up with it.
bool FolderMetadata::parseFileDropPart(const QJsonDocument &doc)
{
    const auto fileDrop = doc.object().value(QStringLiteral("filedrop")).toObject();
    const QString self = _account->davUser();
    for (auto it = fileDrop.constBegin(); it != fileDrop.constEnd(); ++it) {
        const auto object = it.value().toObject();
        FileDropEntry entry;
        entry.cipherText = object.value(QStringLiteral("ciphertext")).toString().toLocal8Bit();
        entry.nonce = QByteArray::fromBase64(object.value(QStringLiteral("nonce")).toString().toLocal8Bit());
        entry.authenticationTag = QByteArray::fromBase64(object.value(QStringLiteral("authenticationTag")).toString().toLocal8Bit());
        entry.encryptedFilename = it.key();

        bool userFound = false;
        const auto users = object.value(QStringLiteral("users")).toArray();
        for (const auto &value : users) {
            const auto user = value.toObject();
            if (user.value(QStringLiteral("userId")).toString() != self)
                continue;
            const QByteArray wrapped = user.value(QStringLiteral("encryptedFiledropKey")).toString().toLocal8Bit();
            // Dropped files are opened with the account's present certificate, unlike the metadata
            // key, which is looked up by the certificate written in the document.
            const QByteArray key = QByteArray::fromBase64(decryptDataWithPrivateKey(wrapped, _account->e2e()->certificateSha256Fingerprint()));
            if (self.isEmpty() || key.isEmpty()) {
                qCWarning(lcCseMetadata) << "Could not parse filedrop data. encryptedFiledropKey decryption failed";
                reportError();
                return false;
            }
            entry.currentUser.userId = self;
            entry.currentUser.decryptedFiledropKey = key;
            userFound = true;
            break;
        }
        if (!entry.isValid()) {
            qCWarning(lcCseMetadata) << "Could not parse filedrop data. fileDropEntry is invalid for userId" << entry.currentUser.userId;
            reportError();
            return false;
        }
        // An entry addressed to other users is left out, since there is no key here to open it
        // with.
        if (userFound)
            _fileDropEntries.append(entry);
    }
    return true;
}

// Produces the text a signature covers. The file drop and its per-user keys are taken out, so
// adding or removing dropped files leaves the signature valid. Compact output and the sorted keys
// of QJsonObject make the text independent of how the document was laid out when sent.
QByteArray FolderMetadata::prepareMetadataForSignature(const QJsonDocument &fullMetadata)
{
    auto root = fullMetadata.object();
    root.remove(QStringLiteral("filedrop"));
    if (root.contains(QStringLiteral("users"))) {
        QJsonArray users;
        for (const auto &value : root.value(QStringLiteral("users")).toArray()) {
            auto user = value.toObject();
            user.remove(QStringLiteral("encryptedFiledropKey"));
            users.append(user);
        }
        root.insert(QStringLiteral("users"), users);
    }
    return QJsonDocument(root).toJson(QJsonDocument::Compact);
}

bool FolderMetadata::verifyMetadataKey(const QByteArray &metadataKey) const
{
    // Older documents have no checksum set. They are protected by the checksum over names and key
    // in checkMetadataKeyChecksum().
    if (_existingMetadataVersion < Version2_0)
        return true;
    if (metadataKey.size() < metadataKeySize)
        return false;
    // Hashes the first 16 bytes, which for a key made by createNewMetadataKeyForEncryption() is
    // the whole key, so the value matches the one inserted there.
    if (_keyChecksums.contains(calcSha256(metadataKey.left(metadataKeySize))))
        return true;
    return _keyChecksums.isEmpty();
}

// Legacy documents -----------------------------------------------------------

QByteArray FolderMetadata::computeMetadataKeyChecksum(const QByteArray &metadataKey) const
{
    // Hashes the mnemonic without spaces, then the sorted encrypted names, then the key, as one
    // run of bytes. With the mnemonic "ab cd", files f2 and f1 and key text K, the input is
    // "abcdf1f2K" and the result 64 hexadecimal characters. The key is passed in its wrapped text
    // form, both when reading and when writing.
    QCryptographicHash hash(QCryptographicHash::Sha256);
    QString mnemonic = _account ? _account->e2e()->getMnemonic() : QString();
    mnemonic.remove(QLatin1Char(' '));
    hash.addData(mnemonic.toUtf8());
    QStringList names;
    names.reserve(_files.size());
    for (const auto &file : _files)
        names.append(file.encryptedFilename);
    // The order of _files changes with edits, so without sorting the same set of files would give
    // different checksums.
    std::sort(names.begin(), names.end());
    for (const auto &name : names)
        hash.addData(name.toUtf8());
    hash.addData(metadataKey);
    return hash.result().toHex();
}

bool FolderMetadata::checkMetadataKeyChecksum(const QByteArray &metadataKey, const QByteArray &metadataKeyChecksum) const
{
    return computeMetadataKeyChecksum(metadataKey) == metadataKeyChecksum;
}

// Signals no completion of its own: the caller does so after each return. Success shows in
// _isMetadataValid alone.
void FolderMetadata::setupExistingMetadataLegacy(const QByteArray &metadata)
{
    // The reply is logged by its version only: what it holds is for the folder's users.
    qCDebug(lcCseMetadata) << "Setting up legacy existing metadata version" << _existingMetadataVersion;
    const auto document = QJsonDocument::fromJson(extractDocument(metadata)).object();
    const auto meta = document.value(QStringLiteral("metadata")).toObject();

    // Whatever key came with the constructor is dropped for reading, because a legacy document is
    // opened with the key it carries itself. The encryption key is kept, see below.
    _metadataKeyForDecryption.clear();
    const QByteArray storedKey = meta.value(QStringLiteral("metadataKey")).toString().toLocal8Bit();
    const QByteArray ownFingerprint = _account->e2e()->certificateSha256Fingerprint();
    if (!storedKey.isEmpty()) {
        const QByteArray unwrapped = decryptDataWithPrivateKey(storedKey, ownFingerprint);
        // Three rounds undo the two encodings applied before wrapping and the one that unwrapping
        // adds, matching what encryptedMetadataLegacy() writes.
        if (!unwrapped.isEmpty())
            _metadataKeyForDecryption = QByteArray::fromBase64(QByteArray::fromBase64(QByteArray::fromBase64(unwrapped)));
    }

    // The oldest form has no single "metadataKey" but an object "metadataKeys". It is tried when
    // the first way gave no key and the document is Version1.
    if (_metadataKeyForDecryption.isEmpty() && _existingMetadataVersion == Version1) {
        qCDebug(lcCseMetadata) << "Migrating from" << _existingMetadataVersion << "to" << latestSupportedMetadataVersion();
        const auto keys = meta.value(QStringLiteral("metadataKeys")).toObject();
        if (keys.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not migrate. No metadata keys found!";
            reportError();
            return;
        }
        // QJsonObject keeps its keys sorted: the last one is the newest key.
        const QByteArray lastKey = keys.value(keys.keys().last()).toString().toLocal8Bit();
        if (!lastKey.isEmpty()) {
            const QByteArray unwrapped = decryptDataWithPrivateKey(lastKey, ownFingerprint);
            // One round fewer than above: these keys were encoded once before wrapping, and
            // unwrapping adds the second encoding.
            if (!unwrapped.isEmpty())
                _metadataKeyForDecryption = QByteArray::fromBase64(QByteArray::fromBase64(unwrapped));
        }
    }

    if (_metadataKeyForDecryption.isEmpty()) {
        qCWarning(lcCseMetadata) << "Could not setup existing metadata with missing metadataKeys!";
        reportError();
        return;
    }
    // A key already received from a version 2 top-level folder is kept. The entries are then read
    // with the old key and the next write uses the new one, which is how a nested folder migrates.
    if (_metadataKeyForEncryption.isEmpty())
        _metadataKeyForEncryption = _metadataKeyForDecryption;

    // The checksum covers the wrapped text exactly as stored, not the unwrapped key, so the field
    // is read again unchanged.
    const QByteArray metadataKeyText = meta.value(QStringLiteral("metadataKey")).toString().toUtf8();
    const QByteArray checksumText = meta.value(QStringLiteral("checksum")).toString().toUtf8();
    // The file drop is kept as raw JSON, so that encryptedMetadataLegacy() can write it back
    // untouched.
    setFileDrop(document.value(QStringLiteral("filedrop")).toObject());

    const auto files = document.value(QStringLiteral("files")).toObject();
    for (auto it = files.constBegin(); it != files.constEnd(); ++it) {
        const auto entry = it.value().toObject();
        EncryptedFile file;
        file.encryptedFilename = it.key();
        file.authenticationTag = QByteArray::fromBase64(entry.value(QStringLiteral("authenticationTag")).toString().toLocal8Bit());
        file.initializationVector = QByteArray::fromBase64(entry.value(QStringLiteral("initializationVector")).toString().toLocal8Bit());
        // Name, key and type sit in an encrypted blob of their own for each file. If it does not
        // decrypt, the JSON comes out empty and the missing name below ends set-up.
        const auto decrypted = QJsonDocument::fromJson(
            decryptJsonObject(entry.value(QStringLiteral("encrypted")).toString().toLocal8Bit(), _metadataKeyForDecryption))
                                   .object();
        const QString name = decrypted.value(QStringLiteral("filename")).toString();
        if (name.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not setup legacy metadata. Encrypted file" << it.key() << "metadata has an empty file name.";
            reportError();
            return;
        }
        if (!isOriginalFilenameValid(name)) {
            qCWarning(lcCseMetadata) << "Could not setup legacy metadata. Encrypted file" << it.key() << "metadata has an invalid file name.";
            reportError();
            return;
        }
        file.originalFilename = name;
        file.encryptionKey = QByteArray::fromBase64(decrypted.value(QStringLiteral("key")).toString().toLocal8Bit());
        file.mimetype = normalisedMimeType(decrypted.value(QStringLiteral("mimetype")).toString());
        qCDebug(lcCseMetadata) << "encrypted file" << it.key();
        // Appended directly and not to a local list, since the checksum below is computed from the
        // names in _files and needs them all to be there first.
        _files.append(file);
    }

    if (checkMetadataKeyChecksum(metadataKeyText, checksumText) || _existingMetadataVersion == Version1) {
        _isMetadataValid = true;
        return;
    }
    qCWarning(lcCseMetadata) << "Failed to validate checksum for legacy metadata!"
                             << "checksum comparison failed"
                             << "server value" << checksumText << "client value" << computeMetadataKeyChecksum(metadataKeyText);
    reportError();
}

// Writes the format for servers below 2.0: one wrapped key, a checksum and a separately encrypted
// blob per file. An empty result means that nothing may be uploaded. It is reached through
// encryptedMetadata(), which has checked validity before.
QByteArray FolderMetadata::encryptedMetadataLegacy()
{
    if (_metadataKeyForEncryption.isEmpty()) {
        qCWarning(lcCseMetadata) << "Metadata generation failed! Empty metadata key!";
        reportError();
        return {};
    }
    const double version = serverApiVersion();
    auto *e2e = _account->e2e();
    // The reader unwraps to the key base64-encoded twice (and decodes once more
    // what the unwrapping hands back): wrap exactly that, so that this client
    // and every other one can open what is written here.
    const QByteArray wrapped = encryptDataWithPublicKey(_metadataKeyForEncryption.toBase64().toBase64(), e2e->getCertificateInformation());
    // encryptDataWithPublicKey() reports a failed wrapping itself, so the error is not reported a
    // second time here.
    if (wrapped.isEmpty()) {
        qCWarning(lcCseMetadata) << "Metadata generation failed! The metadata key could not be wrapped.";
        return {};
    }
    // The checksum takes the wrapped text, the same bytes that go into "metadataKey", because the
    // reader recomputes it from that field. It also covers the names in _files, so the list must
    // not change between here and the loop that writes the files.
    QJsonObject meta{
        {QStringLiteral("version"), version},
        {QStringLiteral("metadataKey"), QString::fromLatin1(wrapped)},
        {QStringLiteral("checksum"), QString::fromLatin1(computeMetadataKeyChecksum(wrapped))},
    };

    QJsonObject files;
    for (const auto &file : std::as_const(_files)) {
        if (!isOriginalFilenameValid(file.originalFilename)) {
            qCWarning(lcCseMetadata) << "Metadata generation failed. Invalid original file name for encrypted file" << file.encryptedFilename;
            reportError();
            return {};
        }
        const QJsonObject inner{
            {QStringLiteral("key"), QString::fromLatin1(file.encryptionKey.toBase64())},
            {QStringLiteral("filename"), file.originalFilename},
            {QStringLiteral("mimetype"), QString::fromUtf8(file.mimetype)},
        };
        const QByteArray blob = encryptJsonObject(QJsonDocument(inner).toJson(QJsonDocument::Compact), _metadataKeyForEncryption);
        if (blob.isEmpty()) {
            // An entry without its blob would lose the file for good: write nothing.
            qCWarning(lcCseMetadata) << "Metadata generation failed!";
            reportError();
            return {};
        }
        files.insert(file.encryptedFilename, QJsonObject{
            {QStringLiteral("encrypted"), QString::fromLatin1(blob)},
            {QStringLiteral("initializationVector"), QString::fromLatin1(file.initializationVector.toBase64())},
            {QStringLiteral("authenticationTag"), QString::fromLatin1(file.authenticationTag.toBase64())},
        });
    }

    QJsonObject document{{QStringLiteral("metadata"), meta}};
    // Empty parts are left out. The readers take a missing object for an empty one.
    if (!files.isEmpty())
        document.insert(QStringLiteral("files"), files);
    if (!_fileDrop.isEmpty())
        document.insert(QStringLiteral("filedrop"), _fileDrop);

    // Records what was written, for encryptedMetadataEncryptionStatus(). The version that was read
    // stays in _existingMetadataVersion.
    _encryptedMetadataVersion = version >= 1.2 ? Version1_2 : Version1;
    return QJsonDocument(document).toJson(QJsonDocument::Indented);
}

QByteArray FolderMetadata::encryptJsonObject(const QByteArray &obj, const QByteArray &pass) const
{
    // The helper takes the key first and this method takes it last. Both are byte arrays, so
    // swapped arguments would still compile.
    return EncryptionHelper::encryptStringSymmetric(pass, obj);
}

QByteArray FolderMetadata::decryptJsonObject(const QByteArray &encryptedJsonBlob, const QByteArray &pass) const
{
    // The arguments change places here as well. A blob that cannot be decrypted shows up in the
    // caller as JSON without a file name.
    return EncryptionHelper::decryptStringSymmetric(pass, encryptedJsonBlob);
}

// Keys and users -------------------------------------------------------------

QByteArray FolderMetadata::encryptDataWithPublicKey(const QByteArray &data, const CertificateInformation &certificateInfo) const
{
    // Turns the optional result into a plain byte array in which empty stands for failure, so
    // callers test isEmpty() and must not store an empty value as a wrapped key.
    auto *e2e = _account->e2e();
    const auto result = EncryptionHelper::encryptStringAsymmetric(certificateInfo, e2e->paddingMode(), *e2e, data);
    if (!result) {
        qCWarning(lcCseMetadata) << "fail to encryptDataWithPublicKey";
        reportError();
        return {};
    }
    return *result;
}

QByteArray FolderMetadata::decryptDataWithPrivateKey(const QByteArray &data, const QByteArray &certificateFingerprint) const
{
    auto *e2e = _account->e2e();
    const auto result = EncryptionHelper::decryptStringAsymmetric(e2e->getCertificateInformationByFingerprint(certificateFingerprint),
        e2e->paddingMode(), *e2e, data);
    // An empty plaintext counts as a failure too, because a key of no bytes is of no use to the
    // callers.
    if (!result || result->isEmpty()) {
        qCWarning(lcCseMetadata) << "ERROR. Could not decrypt the metadata key";
        reportError();
        return {};
    }
    return *result;
}

void FolderMetadata::createNewMetadataKeyForEncryption()
{
    // A nested folder has no key of its own, so the call does nothing there and the key from the
    // top-level folder stays.
    if (!_isRootEncryptedFolder)
        return;
    _metadataKeyForEncryption = EncryptionHelper::generateRandom(metadataKeySize);
    // Checksums of earlier keys stay in the set, and the decryption key is left alone, so content
    // under the previous key can still be opened and checked after a change of key.
    if (!_metadataKeyForEncryption.isEmpty())
        _keyChecksums.insert(calcSha256(_metadataKeyForEncryption));
}

// Wraps the current key anew for each user with the certificate stored in the map. It has to run
// after a change to the key, the user list or a certificate, as a user with an outdated wrapping
// could not open the next document.
void FolderMetadata::updateUsersEncryptedMetadataKey()
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not update folder users in a non top level folder.";
        return;
    }
    if (_metadataKeyForEncryption.isEmpty()) {
        qCWarning(lcCseMetadata) << "Could not update folder users with empty metadataKey!";
        return;
    }
    for (auto it = _folderUsers.begin(); it != _folderUsers.end(); ++it) {
        const CertificateInformation info(CertificateInformation::CertificateType::SoftwareBrimvaleCertificate, QByteArray(),
            QSslCertificate(it->certificatePem, QSsl::Pem));
        const QByteArray wrapped = encryptDataWithPublicKey(_metadataKeyForEncryption, info);
        if (wrapped.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not update folder users with empty encryptedMetadataKey!";
            continue;
        }
        it->encryptedMetadataKey = wrapped;
    }
}

// Each added user brings a new metadata key, which is then wrapped again for the users already
// present. The checks come first, so a refused user leaves key and map untouched. Adding an
// existing id replaces that user's entry, for instance with a newer certificate.
bool FolderMetadata::addUser(const QString &userId, const QSslCertificate &certificate, CertificateType certificateType)
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not add a folder user to a non top level folder.";
        return false;
    }
    const auto type = certificateType == CertificateType::HardwareCertificate ? CertificateInformation::CertificateType::HardwareCertificate
                                                                              : CertificateInformation::CertificateType::SoftwareBrimvaleCertificate;
    // The certificate information takes its certificate by move, while the original is const and
    // still needed for its PEM text below, hence the copy.
    QSslCertificate copy = certificate;
    const CertificateInformation info(type, QByteArray(), std::move(copy));
    if (userId.isEmpty() || certificate.isNull() || !info.canEncrypt()) {
        qCWarning(lcCseMetadata) << "Could not add a folder user. Invalid userId or certificate." << userId
                                 << (certificate.isNull() ? "user certificate is invalid" : "user certificate is valid")
                                 << (info.canEncrypt() ? "certificate of share receiver user can encrypt"
                                                       : "certificate of share receiver user cannot encrypt");
        return false;
    }
    createNewMetadataKeyForEncryption();
    UserWithFolderAccess user;
    user.userId = userId;
    user.certificatePem = certificate.toPem();
    user.encryptedMetadataKey = encryptDataWithPublicKey(_metadataKeyForEncryption, info);
    _folderUsers.insert(userId, user);
    updateUsersEncryptedMetadataKey();
    return true;
}

// The key changes with the removal, so the key the removed user still holds does not open
// documents written from now on. An id that is not in the map also leads to a new key and to true.
bool FolderMetadata::removeUser(const QString &userId)
{
    if (!_isRootEncryptedFolder) {
        qCWarning(lcCseMetadata) << "Could not add remove folder user from a non top level folder.";
        return false;
    }
    if (userId.isEmpty()) {
        qCWarning(lcCseMetadata) << "Could not remove a folder user. Invalid userId.";
        return false;
    }
    createNewMetadataKeyForEncryption();
    // Has to happen before the wrapping below, or the new key would be wrapped for the user who is
    // leaving.
    _folderUsers.remove(userId);
    updateUsersEncryptedMetadataKey();
    return true;
}

// Puts the account's present certificate into the user's own entry, so that the next wrapping uses
// the one the account holds now. Call it before updateUsersEncryptedMetadataKey().
void FolderMetadata::updateSelfCertificate()
{
    const QString self = _account->davUser();
    const QByteArray pem = ownCertificatePem();
    for (auto it = _folderUsers.begin(); it != _folderUsers.end(); ++it) {
        if (it->userId == self)
            it->certificatePem = pem;
    }
}

// Entries --------------------------------------------------------------------

bool FolderMetadata::addEncryptedFile(const EncryptedFile &f)
{
    if (!_isMetadataValid) {
        qCWarning(lcCseMetadata) << "Could not add encrypted file to non-initialized metadata!";
        return false;
    }
    if (!isOriginalFilenameValid(f.originalFilename)) {
        qCWarning(lcCseMetadata) << "Could not add encrypted file with invalid original file name.";
        reportError();
        return false;
    }
    // Original names are unique in the list: an entry with the same name is replaced, not
    // duplicated. Adding the same file twice thus ends with one entry that holds the later key and
    // nonce.
    for (int i = 0; i < _files.size(); ++i) {
        if (_files.at(i).originalFilename == f.originalFilename) {
            _files.removeAt(i);
            break;
        }
    }
    _files.append(f);
    return true;
}

// Looks for the original name and not the encrypted one. False means there was no such entry, and
// nothing changed.
bool FolderMetadata::removeEncryptedFile(const QString &originalFilename)
{
    for (int i = 0; i < _files.size(); ++i) {
        if (_files.at(i).originalFilename == originalFilename) {
            _files.removeAt(i);
            return true;
        }
    }
    return false;
}

void FolderMetadata::removeAllEncryptedFiles()
{
    _files.clear();
}

// False covers both an empty drop and a failure. On failure the pending entries remain, and files
// added before it stay in the list. A second run replaces those by name, so it does not double
// them.
bool FolderMetadata::moveFromFileDropToFiles()
{
    if (_fileDropEntries.isEmpty())
        return false;
    for (const auto &entry : std::as_const(_fileDropEntries)) {
        const QByteArray plain = EncryptionHelper::decryptThenUnGzipData(entry.currentUser.decryptedFiledropKey,
            QByteArray::fromBase64(entry.cipherText), entry.nonce);
        if (plain.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could not decrypt filedrop metadata.";
            reportError();
            return false;
        }
        const auto file = parseEncryptedFileFromJson(entry.encryptedFilename, QJsonDocument::fromJson(plain).object());
        if (file.originalFilename.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could parse filedrop metadata. Encrypted file" << entry.encryptedFilename << "metadata is invalid";
            reportError();
            return false;
        }
        if (file.mimetype.isEmpty()) {
            qCWarning(lcCseMetadata) << "Could parse filedrop metadata. mimetype is empty for file" << file.encryptedFilename;
            reportError();
            return false;
        }
        if (!addEncryptedFile(file))
            return false;
    }
    _fileDropEntries.clear();
    // Empties the raw JSON as well as the parsed entries. Otherwise the next document would still
    // carry the files that have just been moved.
    setFileDrop({});
    return true;
}

// Writing --------------------------------------------------------------------

QJsonObject FolderMetadata::convertFileToJsonObject(const EncryptedFile *encryptedFile) const
{
    // An empty object is the failure signal, which is unambiguous because a valid entry has five
    // members.
    if (!isOriginalFilenameValid(encryptedFile->originalFilename)) {
        qCWarning(lcCseMetadata) << "Metadata generation failed. Invalid original file name.";
        return {};
    }
    const QString nonceKey = latestSupportedMetadataVersion() < Version2_0 ? QStringLiteral("initializationVector") : QStringLiteral("nonce");
    return QJsonObject{
        {QStringLiteral("key"), QString::fromLatin1(encryptedFile->encryptionKey.toBase64())},
        {QStringLiteral("filename"), encryptedFile->originalFilename},
        {QStringLiteral("mimetype"), QString::fromUtf8(encryptedFile->mimetype)},
        {nonceKey, QString::fromLatin1(encryptedFile->initializationVector.toBase64())},
        {QStringLiteral("authenticationTag"), QString::fromLatin1(encryptedFile->authenticationTag.toBase64())},
    };
}

// Builds, encrypts and signs the document for upload. An empty result means failure and must not
// be uploaded. On success _metadataSignature holds the matching signature, which has to travel
// with exactly this document, as another call uses a new nonce and makes another signature.
QByteArray FolderMetadata::encryptedMetadata()
{
    if (!_isMetadataValid) {
        qCWarning(lcCseMetadata) << "Could not encrypt non-initialized metadata!";
        return {};
    }
    if (latestSupportedMetadataVersion() < Version2_0)
        return encryptedMetadataLegacy();

    if (_isRootEncryptedFolder && _folderUsers.isEmpty() && _existingMetadataVersion < Version2_0)
        createNewMetadataKeyForEncryption();
    if (_metadataKeyForEncryption.isEmpty()) {
        qCWarning(lcCseMetadata) << "Encrypting metadata failed! Empty metadata key!";
        return {};
    }
    // Certificate first, then wrapping: the other way round, the own entry would pair a key
    // wrapped for the former certificate with the present one, and unwrapping looks the private
    // key up by that certificate.
    if (_isRootEncryptedFolder) {
        updateSelfCertificate();
        updateUsersEncryptedMetadataKey();
    }

    QJsonObject files;
    QJsonObject folders;
    for (const auto &file : std::as_const(_files)) {
        const auto object = convertFileToJsonObject(&file);
        if (object.isEmpty()) {
            qCWarning(lcCseMetadata) << "Metadata generation failed for file" << file.encryptedFilename;
            return {};
        }
        // For a folder just the two names are written. Its entry has passed the same name check as
        // a file before reaching this point.
        if (file.isDirectory())
            folders.insert(file.encryptedFilename, file.originalFilename);
        else
            files.insert(file.encryptedFilename, object);
    }

    // Nested documents carry no checksums, and their reader takes the set from the top-level
    // folder.
    QJsonArray checksums;
    if (_isRootEncryptedFolder) {
        for (const auto &checksum : std::as_const(_keyChecksums))
            checksums.append(QString::fromLatin1(checksum));
    }
    QJsonObject inner{
        {QStringLiteral("counter"), QJsonValue(qint64(newCounter()))},
        {QStringLiteral("files"), files},
        {QStringLiteral("folders"), folders},
    };
    if ((_isRootEncryptedFolder && checksums.isEmpty()) || (!_isRootEncryptedFolder && !checksums.isEmpty())) {
        qCWarning(lcCseMetadata) << "Empty keyChecksums while shouldn't be empty!";
        return {};
    }
    if (!checksums.isEmpty())
        inner.insert(QStringLiteral("keyChecksums"), checksums);

    // Made anew for each write, since AES-GCM must not see the same nonce twice under one key, and
    // a key stays in use over many writes.
    const QByteArray nonce = EncryptionHelper::generateRandom(nonceSize);
    QByteArray tag;
    const QByteArray encrypted = EncryptionHelper::gzipThenEncryptData(_metadataKeyForEncryption,
        QJsonDocument(inner).toJson(QJsonDocument::Compact), nonce, tag);
    // The nonce length is tested as well because a failed random source gives an empty one. The
    // output made with it is thrown away here.
    if (nonce.size() != nonceSize || encrypted.isEmpty()) {
        qCWarning(lcCseMetadata) << "Encrypting metadata failed!";
        return {};
    }
    // The nonce is stored twice, behind the "|" and in its own field.
    // finishSetupExistingMetadata() cuts the first at the bar and uses the second.
    const QJsonObject metadataObject{
        {QStringLiteral("ciphertext"), QString::fromLatin1(encrypted.toBase64() + '|' + nonce.toBase64())},
        {QStringLiteral("nonce"), QString::fromLatin1(nonce.toBase64())},
        {QStringLiteral("authenticationTag"), QString::fromLatin1(tag.toBase64())},
    };
    QJsonObject document{
        {QStringLiteral("metadata"), metadataObject},
        {QStringLiteral("version"), versionText(serverApiVersion())},
    };

    QJsonArray users;
    if (_isRootEncryptedFolder) {
        for (const auto &user : std::as_const(_folderUsers)) {
            users.append(QJsonObject{
                {QStringLiteral("userId"), user.userId},
                {QStringLiteral("certificate"), QString::fromUtf8(user.certificatePem)},
                {QStringLiteral("encryptedMetadataKey"), QString::fromUtf8(user.encryptedMetadataKey)},
            });
        }
    }
    // A top-level document without users would leave nobody able to unwrap the key, and the reader
    // refuses it too. Legacy set-up fills no users, so a top-level folder that migrates to version
    // 2 needs addUser() before it is written.
    if ((_isRootEncryptedFolder && users.isEmpty()) || (!_isRootEncryptedFolder && !_folderUsers.isEmpty())) {
        qCWarning(lcCseMetadata) << "Empty folderUsers while shouldn't be empty!";
        return {};
    }
    if (!users.isEmpty())
        document.insert(QStringLiteral("users"), users);
    if (!_fileDrop.isEmpty())
        document.insert(QStringLiteral("filedrop"), _fileDrop);

    const QJsonDocument json(document);
    // Users and the encrypted part are already in place, because both are covered. The file drop
    // may be present too, since prepareMetadataForSignature() takes it out.
    const QByteArray signature = _account->e2e()->generateSignatureCryptographicMessageSyntax(prepareMetadataForSignature(json).toBase64());
    if (signature.isEmpty()) {
        // Metadata that no one can verify would lock every user out of the folder.
        qCWarning(lcCseMetadata) << "Metadata generation failed! The metadata could not be signed.";
        return {};
    }
    // Stored as base64, the form in which set-up expects the signature it is given.
    _metadataSignature = signature.toBase64();
    _encryptedMetadataVersion = latestSupportedMetadataVersion();
    return json.toJson(QJsonDocument::Indented);
}

// The top-level folder's keys ------------------------------------------------

void FolderMetadata::startFetchRootE2eeFolderMetadata(const QString &path)
{
    // The path is joined to the remote root: the root "Team" and the path "docs" give "Team/docs".
    // The handler is a member so that it outlives this call and the slot can read the fetched
    // metadata from it.
    _encryptedFolderMetadataHandler.reset(new EncryptedFolderMetadataHandler(_account,
        Utility::trailingSlashPath(_remoteFolderRoot) + path, _remoteFolderRoot, nullptr, QStringLiteral("/")));
    connect(_encryptedFolderMetadataHandler.data(), &EncryptedFolderMetadataHandler::fetchFinished, this,
        &FolderMetadata::slotRootE2eeFolderMetadataReceived);
    // Starts from an info without keys, as this request is made to obtain them.
    _encryptedFolderMetadataHandler->fetchMetadata(RootEncryptedFolderInfo::makeDefault(), EncryptedFolderMetadataHandler::FetchMode::AllowEmptyMetadata);
}

void FolderMetadata::slotRootE2eeFolderMetadataReceived(int statusCode, const QString &message)
{
    if (statusCode != 200) {
        qCWarning(lcCseMetadata) << "Could not fetch root folder metadata" << statusCode << message;
        reportError();
    }
    const auto rootMetadata = _encryptedFolderMetadataHandler ? _encryptedFolderMetadataHandler->folderMetadata() : QSharedPointer<FolderMetadata>();
    // Only a valid version 2 folder has a key and certificates to share. An older top-level folder
    // gives nothing, and a nested legacy document then relies on the key it carries.
    if (statusCode == 200 && rootMetadata && rootMetadata->isValid() && rootMetadata->isVersion2AndUp()) {
        _metadataKeyForEncryption = rootMetadata->binaryMetadataKeyForEncryption();
        _rootInfo.trustedCertificates = rootMetadata->trustedCertificates();
        // A nested version 2 document is encrypted with the top-level key, so the reading key and
        // the checksums are taken over too. A legacy one gets the encryption key alone: it is read
        // with its own key and written with the shared one.
        if (_existingMetadataVersion >= Version2_0) {
            _metadataKeyForDecryption = rootMetadata->binaryMetadataKeyForDecryption();
            _metadataKeyForEncryption = rootMetadata->binaryMetadataKeyForEncryption();
            _keyChecksums = rootMetadata->keyChecksums();
        }
    }
    // Runs after a failed fetch as well, so that waiting callers still get setupComplete. A
    // version 2 document then fails for lack of a key, while a legacy one can still open.
    initMetadata();
}

}
