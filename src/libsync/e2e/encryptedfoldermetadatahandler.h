#pragma once
// The exchange of one encrypted folder's metadata with the server, for one
// operation: find the folder's file id, fetch and read the metadata, and, once
// the caller has changed it, lock the folder, store or update the metadata and
// unlock again (or keep the lock for the caller's own file request).

#include "libsync/e2e/foldermetadata.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>

class QNetworkReply;

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;
class SyncJournalDb;
class SyncJournalFileRecord;

// Whether the record the journal's top-level lookup (getRootE2eFolderRecord) gave is an
// encrypted top-level folder's. Where the journal knows none above a folder, the lookup
// ends at the topmost folder, a plain one: its metadata is no key to the folders below, and
// work that reads or writes their metadata with it asks for the wrong folder's.
REZIVIROR_EXPORT bool isE2eTopLevelFolderRecord(const SyncJournalFileRecord &record);

// Whether a refused lock is asked for once more with a counter taken from the clock. Only for
// metadata made afresh because the server held none (403: the server may remember the counter
// of the metadata it lost, and a fresh document's counter starts low), only once, and only
// where locks carry a counter (API 2). Without it such a folder refuses every upload for ever.
REZIVIROR_EXPORT bool retryLockWithCounterFromClock(int httpErrorCode, bool newMetadata, bool retriedBefore, double apiVersion);

class REZIVIROR_EXPORT EncryptedFolderMetadataHandler : public QObject
{
    Q_OBJECT
public:
    enum class FetchMode {
        NonEmptyMetadata = 0,
        AllowEmptyMetadata = 1,
    };
    Q_ENUM(FetchMode)

    enum class UploadMode {
        DoNotKeepLock = 0,
        KeepLock = 1,
    };
    Q_ENUM(UploadMode)

    enum class UnlockFolderWithResult {
        Success = 0,
        Failure = 1,
    };
    Q_ENUM(UnlockFolderWithResult)

    // folderPath and remoteFolderRoot are server paths below the user's WebDAV
    // root; rootE2eeFolderPath is the top-level encrypted folder's path relative
    // to the remote folder root.
    EncryptedFolderMetadataHandler(const AccountPtr &account, const QString &folderPath, const QString &remoteFolderRoot,
        SyncJournalDb *journal, const QString &rootE2eeFolderPath, QObject *parent = nullptr);

    void fetchMetadata(FetchMode fetchMode = FetchMode::NonEmptyMetadata);
    void fetchMetadata(const RootEncryptedFolderInfo &rootEncryptedFolderInfo, FetchMode fetchMode = FetchMode::NonEmptyMetadata);
    void uploadMetadata(UploadMode uploadMode = UploadMode::DoNotKeepLock);
    void unlockFolder(UnlockFolderWithResult result = UnlockFolderWithResult::Success);
    // Whether an unlock after a failure takes back the metadata uploaded under the lock.
    // Only for a task whose metadata change is undone whole by that: the server rolls back
    // this folder's metadata alone, not that of folders below it.
    void setRollbackOnFailure(bool rollback) { _rollbackOnFailure = rollback; }

    void setPrefetchedMetadataAndId(const QSharedPointer<FolderMetadata> &metadata, const QByteArray &id);
    void setFolderToken(const QByteArray &token) { _folderToken = token; }

    [[nodiscard]] QSharedPointer<FolderMetadata> folderMetadata() const { return _folderMetadata; }
    [[nodiscard]] const QByteArray &folderId() const { return _folderId; }
    [[nodiscard]] const QByteArray &folderToken() const { return _folderToken; }
    [[nodiscard]] bool isFolderLocked() const { return _isFolderLocked; }
    [[nodiscard]] bool isUnlockRunning() const { return _isUnlockRunning; }
    [[nodiscard]] bool isNewMetadataCreated() const { return _isNewMetadataCreated; }
    // After uploadFinished with an error: the server refused the folder's lock because another
    // client holds it (or one that died holding it, until the server lets that lock run out).
    // Nothing was written, and asking again later is all that can be done.
    [[nodiscard]] bool isLockedElsewhere() const { return _lockedElsewhere; }

signals:
    void fetchFinished(int code, const QString &message = QString());
    void uploadFinished(int code, const QString &message = QString());
    void folderUnlocked(const QByteArray &folderId, int httpStatus);

private slots:
    void slotFolderEncryptedIdReceived(const QStringList &list);
    void slotFolderEncryptedIdError(QNetworkReply *reply);
    void slotMetadataReceived(const QJsonDocument &json, int statusCode);
    void slotMetadataReceivedError(const QByteArray &folderId, int httpReturnCode);
    void slotFolderLockedSuccessfully(const QByteArray &folderId, const QByteArray &token);
    void slotFolderLockedError(const QByteArray &folderId, int httpErrorCode);
    void slotUploadMetadataSuccess(const QByteArray &folderId);
    void slotUploadMetadataError(const QByteArray &folderId, int httpReturnCode);
    void slotEmitUploadSuccess();
    void slotEmitUploadError();

private:
    void fetchFolderEncryptedId();
    void startFetchMetadata();
    [[nodiscard]] bool validateBeforeLock();
    void lockFolder();
    void startUploadMetadata();
    // Reads the fetched metadata (empty bytes: none on the server yet).
    void readMetadata(const QByteArray &metadata, const QByteArray &signature, int statusCode);
    // The lowest metadata version the journal knows this folder to carry.
    [[nodiscard]] FolderMetadata::MetadataVersion knownMetadataVersion() const;

    AccountPtr _account;
    QPointer<SyncJournalDb> _journal;
    QString _folderFullRemotePath;
    QString _remoteFolderRoot;
    QByteArray _folderId;
    QByteArray _folderToken;
    QSharedPointer<FolderMetadata> _folderMetadata;
    RootEncryptedFolderInfo _rootEncryptedFolderInfo;
    int _uploadErrorCode = 200;
    FetchMode _fetchMode = FetchMode::NonEmptyMetadata;
    bool _isFolderLocked = false;
    bool _isUnlockRunning = false;
    bool _rollbackOnFailure = false;
    bool _isNewMetadataCreated = false;
    bool _lockRetriedWithClockCounter = false;
    bool _lockedElsewhere = false;
    UploadMode _uploadMode = UploadMode::DoNotKeepLock;
};

}
