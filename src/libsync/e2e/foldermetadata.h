#pragma once
// The metadata document of one end-to-end encrypted folder, in memory: the map
// from random object names to names in clear with their content keys, the users
// of a top-level folder with the metadata key wrapped for each of them, the key
// checksums and the counter. Built from the server's reply (versions "1.0" to
// "2.1") or empty for a new folder; written again with encryptedMetadata() in the
// newest version the server supports, with the signature to send beside it.
//
// A signature is trusted only against certificates this client already trusts
// for the folder's users: the account's own certificate and the other users'
// certificates cached in the keychain. Certificates listed in the document
// itself never vouch for it.

#include "common/syncitemenums.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QHash>
#include <QtCore/QJsonObject>
#include <QtCore/QList>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtNetwork/QSslCertificate>

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;
class CertificateInformation;
class EncryptedFolderMetadataHandler;

// The key material of a top-level encrypted folder, handed to the metadata of
// a folder below it.
struct REZIVIROR_EXPORT RootEncryptedFolderInfo
{
    RootEncryptedFolderInfo();
    explicit RootEncryptedFolderInfo(const QString &path, const QByteArray &keyForEncryption = {},
        const QByteArray &keyForDecryption = {}, const QSet<QByteArray> &keyChecksums = {}, quint64 counter = 0);

    [[nodiscard]] static RootEncryptedFolderInfo makeDefault();
    // "/" when both name the same folder (one leading "/" ignored), else topLevelPath as given.
    [[nodiscard]] static QString createRootPath(const QString &currentPath, const QString &topLevelPath);
    [[nodiscard]] bool keysSet() const;

    QString path;
    QByteArray keyForEncryption;
    QByteArray keyForDecryption;
    QSet<QByteArray> keyChecksums;
    quint64 counter = 0;
    // PEM certificates of the top-level folder's users that this client trusts;
    // the signature of a nested folder's document is checked against them.
    QList<QByteArray> trustedCertificates;
};

class REZIVIROR_EXPORT FolderMetadata : public QObject
{
    Q_OBJECT
public:
    enum class FolderType {
        Nested = 0,
        Root = 1,
    };
    Q_ENUM(FolderType)

    enum class CertificateType {
        SoftwareBrimvaleCertificate = 0,
        HardwareCertificate = 1,
    };
    Q_ENUM(CertificateType)

    enum MetadataVersion {
        VersionUndefined = -1,
        Version1 = 0,
        Version1_2 = 1,
        Version2_0 = 2,
        Version2_1 = 3,
    };
    Q_ENUM(MetadataVersion)

    struct EncryptedFile
    {
        QByteArray encryptionKey;
        QByteArray mimetype;
        QByteArray initializationVector;
        QByteArray authenticationTag;
        QString encryptedFilename;
        QString originalFilename;
        [[nodiscard]] bool isDirectory() const;
    };

    struct UserWithFolderAccess
    {
        QString userId;
        QByteArray certificatePem;
        QByteArray encryptedMetadataKey;
    };

    struct UserWithFileDropEntryAccess
    {
        QString userId;
        QByteArray decryptedFiledropKey;
        [[nodiscard]] bool isValid() const { return !userId.isEmpty() && !decryptedFiledropKey.isEmpty(); }
    };

    struct FileDropEntry
    {
        QString encryptedFilename;
        QByteArray cipherText;
        QByteArray nonce;
        QByteArray authenticationTag;
        UserWithFileDropEntryAccess currentUser;
        [[nodiscard]] bool isValid() const { return !cipherText.isEmpty() && !nonce.isEmpty() && !authenticationTag.isEmpty(); }
    };

    // From a fetched reply (the whole OCS envelope; may be empty for a folder
    // without metadata) and the signature that came with it.
    FolderMetadata(AccountPtr account, const QString &remoteFolderRoot, const QByteArray &metadata,
        const RootEncryptedFolderInfo &rootEncryptedFolderInfo, const QByteArray &signature,
        FolderType folderType = FolderType::Root, QObject *parent = nullptr);
    // A new, empty document for a folder that is being encrypted.
    FolderMetadata(AccountPtr account, const QString &remoteFolderRoot, FolderType folderType = FolderType::Root);
    ~FolderMetadata() override;

    // The folder is known (from the journal) to carry metadata of at least this
    // version: an older document is refused, so that a server cannot hand out
    // unsigned legacy metadata for a signed folder. Call right after constructing.
    void setMinimumAcceptedVersion(MetadataVersion version) { _minimumAcceptedVersion = version; }

    [[nodiscard]] bool isValid() const { return _isMetadataValid; }
    [[nodiscard]] QList<EncryptedFile> files() const { return _files; }
    [[nodiscard]] const QSet<QByteArray> &keyChecksums() const { return _keyChecksums; }
    [[nodiscard]] QByteArray binaryMetadataKeyForEncryption() const { return _metadataKeyForEncryption; }
    [[nodiscard]] QByteArray binaryMetadataKeyForDecryption() const { return _metadataKeyForDecryption; }
    [[nodiscard]] QByteArray initialMetadata() const { return _initialMetadata; }
    [[nodiscard]] QByteArray metadataSignature() const { return _metadataSignature; }
    [[nodiscard]] quint64 newCounter() const { return _counter + 1; }
    // Fresh metadata for a folder whose earlier metadata the server lost: the server may still
    // hold that metadata's counter and refuses a lock that does not go above it.
    void raiseCounter(quint64 atLeast) { _counter = qMax(_counter, atLeast); }
    [[nodiscard]] bool isRootEncryptedFolder() const { return _isRootEncryptedFolder; }
    [[nodiscard]] bool isFileDropPresent() const { return !_fileDropEntries.isEmpty(); }
    [[nodiscard]] bool isVersion2AndUp() const { return _existingMetadataVersion > Version1_2; }
    [[nodiscard]] bool encryptedMetadataNeedUpdate() const;
    [[nodiscard]] MetadataVersion existingMetadataVersion() const { return _existingMetadataVersion; }
    [[nodiscard]] MetadataVersion encryptedMetadataVersion() const { return _encryptedMetadataVersion; }
    [[nodiscard]] EncryptionStatusEnums::ItemEncryptionStatus existingMetadataEncryptionStatus() const;
    [[nodiscard]] EncryptionStatusEnums::ItemEncryptionStatus encryptedMetadataEncryptionStatus() const;
    [[nodiscard]] QHash<QString, UserWithFolderAccess> folderUsers() const { return _folderUsers; }
    [[nodiscard]] QList<FileDropEntry> fileDropEntries() const { return _fileDropEntries; }
    // The PEM certificates whose signature was accepted for this folder's metadata
    // (the top-level folder's users that this client trusts).
    [[nodiscard]] QList<QByteArray> trustedCertificates() const { return _trustedCertificates; }
    // The key material for folders below this one.
    [[nodiscard]] RootEncryptedFolderInfo rootEncryptedFolderInfo(const QString &path) const;

    [[nodiscard]] static MetadataVersion setupVersionFromExistingMetadata(const QByteArray &metadata);
    [[nodiscard]] static bool isOriginalFilenameValid(const QString &name);

    bool addUser(const QString &userId, const QSslCertificate &certificate, CertificateType certificateType);
    bool removeUser(const QString &userId);
    void updateSelfCertificate();
    bool moveFromFileDropToFiles();

    // The document to upload, in the latest supported version; empty on failure.
    [[nodiscard]] QByteArray encryptedMetadata();

public slots:
    bool addEncryptedFile(const FRW::FolderMetadata::EncryptedFile &f);
    bool removeEncryptedFile(const QString &originalFilename);
    void removeAllEncryptedFiles();

signals:
    void setupComplete();

private slots:
    void startSetup();
    void initMetadata();
    void initEmptyMetadata();
    void initEmptyMetadataLegacy();
    void setupExistingMetadata(const QByteArray &metadata);
    void setupExistingMetadataLegacy(const QByteArray &metadata);
    void startFetchRootE2eeFolderMetadata(const QString &path);
    void slotRootE2eeFolderMetadataReceived(int statusCode, const QString &message);
    void updateUsersEncryptedMetadataKey();
    void createNewMetadataKeyForEncryption();
    void emitSetupComplete();

private:
    struct VersionTwoDocument;

    [[nodiscard]] MetadataVersion latestSupportedMetadataVersion() const;
    [[nodiscard]] double serverApiVersion() const;
    [[nodiscard]] QByteArray encryptDataWithPublicKey(const QByteArray &data, const CertificateInformation &certificateInfo) const;
    [[nodiscard]] QByteArray decryptDataWithPrivateKey(const QByteArray &data, const QByteArray &certificateFingerprint) const;
    [[nodiscard]] QByteArray encryptJsonObject(const QByteArray &obj, const QByteArray &pass) const;
    [[nodiscard]] QByteArray decryptJsonObject(const QByteArray &encryptedJsonBlob, const QByteArray &pass) const;
    [[nodiscard]] QJsonObject convertFileToJsonObject(const EncryptedFile *encryptedFile) const;
    [[nodiscard]] EncryptedFile parseEncryptedFileFromJson(const QString &encryptedFilename, const QJsonValue &fileJSON) const;
    bool parseFileDropPart(const QJsonDocument &doc);
    [[nodiscard]] static QByteArray prepareMetadataForSignature(const QJsonDocument &fullMetadata);
    [[nodiscard]] QByteArray computeMetadataKeyChecksum(const QByteArray &metadataKey) const;
    [[nodiscard]] bool checkMetadataKeyChecksum(const QByteArray &metadataKey, const QByteArray &metadataKeyChecksum) const;
    [[nodiscard]] bool verifyMetadataKey(const QByteArray &metadataKey) const;
    void setFileDrop(const QJsonObject &fileDrop) { _fileDrop = fileDrop; }
    [[nodiscard]] QByteArray encryptedMetadataLegacy();
    // The document string inside the OCS envelope.
    [[nodiscard]] static QByteArray extractDocument(const QByteArray &reply);

    // Signature trust of version 2 documents.
    void verifySignatureAndContinue(const QJsonDocument &document);
    void collectTrustedCertificates(const QJsonDocument &document, QStringList pendingUsers, QList<QByteArray> trusted);
    void finishSetupExistingMetadata(const QJsonDocument &document, const QList<QByteArray> &trusted);
    [[nodiscard]] QByteArray ownCertificatePem() const;

    void reportError() const;

    AccountPtr _account;
    QString _remoteFolderRoot;
    QByteArray _initialMetadata;
    bool _isRootEncryptedFolder = false;
    QByteArray _metadataKeyForEncryption;
    QByteArray _metadataKeyForDecryption;
    QByteArray _metadataNonce;
    QSet<QByteArray> _keyChecksums;
    QJsonObject _fileDrop;
    QHash<QString, UserWithFolderAccess> _folderUsers;
    quint64 _counter = 0;
    MetadataVersion _existingMetadataVersion = VersionUndefined;
    MetadataVersion _encryptedMetadataVersion = VersionUndefined;
    MetadataVersion _minimumAcceptedVersion = VersionUndefined;
    QByteArray _metadataSignature;
    QByteArray _initialSignature;
    QList<EncryptedFile> _files;
    QList<FileDropEntry> _fileDropEntries;
    bool _isMetadataValid = false;
    bool _isNewFolder = false;
    RootEncryptedFolderInfo _rootInfo;
    QList<QByteArray> _trustedCertificates;
    QScopedPointer<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
};

}

Q_DECLARE_METATYPE(FRW::FolderMetadata::EncryptedFile)
