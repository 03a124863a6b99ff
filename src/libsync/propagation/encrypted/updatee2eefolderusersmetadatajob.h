#pragma once
// Changes which users can read an end-to-end encrypted top-level folder: adds
// or removes a user in the folder's metadata under a new metadata key, then
// re-encrypts the metadata of every folder below it with that key, all under
// the top-level folder's lock, and unlocks.
//
// A run reports success only when every step succeeded. When the top-level
// folder got its new key but a folder below it could not be re-encrypted, the
// failure names the folders left with the old key.

#include "common/syncitemenums.h"
#include "libsync/e2e/encryptedfoldermetadatahandler.h"
#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QMutex>
#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSet>
#include <QtCore/QSharedPointer>
#include <QtNetwork/QSslCertificate>

#include <memory>

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;
class SyncJournalDb;
// The sharing dialog's record of a share recipient.
class Sharee;

class REZIVIROR_EXPORT UpdateE2eeFolderUsersMetadataJob : public QObject
{
    Q_OBJECT
public:
    enum Operation {
        Invalid = -1,
        Add = 0,
        Remove = 1,
        ReEncrypt = 2,
    };
    Q_ENUM(Operation)

    struct UserData
    {
        QSharedPointer<Sharee> recipient;
        int permissions = 0;
        QString password;
    };

    UpdateE2eeFolderUsersMetadataJob(const AccountPtr &account, SyncJournalDb *journal, const QString &syncFolderRemotePath,
        Operation operation, const QString &path = {}, const QString &folderUserId = {},
        const QString &folderUserDisplayName = {}, const QSslCertificate &folderUserCertificate = QSslCertificate(),
        QObject *parent = nullptr);
    ~UpdateE2eeFolderUsersMetadataJob() override;

    void setUserData(const UserData &userData) { _userData = userData; }
    [[nodiscard]] UserData userData() const { return _userData; }

    void setFolderToken(const QByteArray &folderToken) { _folderToken = folderToken; }
    [[nodiscard]] QByteArray folderToken() const;
    void setMetadataKeyForEncryption(const QByteArray &metadataKey) { _metadataKeyForEncryption = metadataKey; }
    void setMetadataKeyForDecryption(const QByteArray &metadataKey) { _metadataKeyForDecryption = metadataKey; }
    void setKeyChecksums(const QSet<QByteArray> &keyChecksums) { _keyChecksums = keyChecksums; }
    // The certificates trusted for the top-level folder's users (handed to sub-jobs).
    void setTrustedCertificates(const QList<QByteArray> &certificates) { _trustedCertificates = certificates; }
    void setSubJobSyncItems(const QHash<QString, SyncFileItemPtr> &subJobSyncItems) { _subJobSyncItems = subJobSyncItems; }

    [[nodiscard]] QString path() const { return _path; }
    [[nodiscard]] EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus() const;
    // After finished with an error: another client holds the folder's lock, so nothing was written.
    [[nodiscard]] bool folderLockedElsewhere() const
    {
        return _encryptedFolderMetadataHandler && _encryptedFolderMetadataHandler->isLockedElsewhere();
    }

public slots:
    void start(bool keepLock = false);
    void unlockFolder(FRW::EncryptedFolderMetadataHandler::UnlockFolderWithResult result);

signals:
    void certificateReady();
    void finished(int code, const QString &message = QString());
    void folderUnlocked();

private slots:
    void slotCertificateFetchedFromKeychain(const QSslCertificate &certificate);
    void slotCertificatesFetchedFromServer(const QHash<QString, QSslCertificate> &results);
    void slotStartE2eeMetadataJobs();
    void slotFetchMetadataJobFinished(int statusCode, const QString &message);
    void slotUpdateMetadataFinished(int httpReturnCode, const QString &message);
    void slotSubJobFinished(int statusCode, const QString &message);
    void slotFolderUnlocked(const QByteArray &folderId, int httpStatus);

private:
    void startUpdate();
    void scheduleSubJobs();
    void startNextSubJob();
    void subJobsFinished(bool success);
    // Asks the server for the folder user's certificate, tied to this job.
    void fetchCertificateFromServer();
    [[nodiscard]] QString relativePath() const;
    [[nodiscard]] QString genericError() const;
    // Remembers the first failure of a run that still has to unlock.
    void setFailure(int code, const QString &message);
    void emitFinished(int code, const QString &message = QString());

    AccountPtr _account;
    QPointer<SyncJournalDb> _journal;
    QString _syncFolderRemotePath;
    Operation _operation = Invalid;
    QString _path;
    QString _folderUserId;
    QString _folderUserDisplayName;
    QSslCertificate _folderUserCertificate;
    QByteArray _folderToken;
    QByteArray _metadataKeyForEncryption;
    QByteArray _metadataKeyForDecryption;
    QSet<QByteArray> _keyChecksums;
    QList<QByteArray> _trustedCertificates;
    QList<UpdateE2eeFolderUsersMetadataJob *> _subJobs;
    // Paths of the nested folders whose metadata still has the old key.
    QStringList _notReEncrypted;
    UserData _userData;
    QHash<QString, SyncFileItemPtr> _subJobSyncItems;
    QMutex _subJobSyncItemsMutex;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    bool _keepLock = false;
    bool _started = false;
    bool _finishedEmitted = false;
    int _failureCode = 200;
    QString _failureMessage;
};

}
