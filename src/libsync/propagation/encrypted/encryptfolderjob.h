#pragma once
// Turns one existing remote folder into an end-to-end encrypted folder: sets
// its encrypted flag on the server, marks its journal record encrypted, builds
// its first, empty metadata document and has the metadata handler lock the
// folder, store the document and unlock it again.
//
// A run that fails after the flag was set never leaves the folder flagged
// without metadata silently: when the server holds no metadata for it, the
// flag and the journal mark are taken back; when that is impossible too, the
// error text says so. A lock held by another client is the one failure that
// keeps the flag: the folder is then one the server lists as encrypted without
// metadata, which later runs complete, and nothing below it can go up in the
// clear meanwhile.

#include "common/syncitemenums.h"
#include "libsync/reziviorlib.h"
#include "libsync/syncitem/syncfileitem.h"

#include <QtCore/QObject>
#include <QtCore/QPointer>
#include <QtCore/QSharedPointer>

#include <memory>

namespace FRW {

class Account;
using AccountPtr = QSharedPointer<Account>;
class EncryptedFolderMetadataHandler;
class FerrowPropagator;
class SyncJournalDb;

class REZIVIROR_EXPORT EncryptFolderJob : public QObject
{
    Q_OBJECT
public:
    enum Status {
        Success = 0,
        Error = 1,
    };
    Q_ENUM(Status)

    EncryptFolderJob(const AccountPtr &account, SyncJournalDb *journal, const QString &path, const QString &plainPath,
        const QString &remoteSyncRootPath, const QByteArray &fileId, FerrowPropagator *propagator = nullptr,
        SyncFileItemPtr item = {}, QObject *parent = nullptr);
    ~EncryptFolderJob() override;

    void start();
    [[nodiscard]] QString errorString() const { return _errorString; }
    // After an Error: the server refused the folder's lock because another client holds it.
    [[nodiscard]] bool isLockedElsewhere() const { return _lockedElsewhere; }

signals:
    void finished(int status, FRW::EncryptionStatusEnums::ItemEncryptionStatus encryptionStatus);

private slots:
    void slotSetEncryptionFlag();
    void slotEncryptionFlagSuccess(const QByteArray &folderId);
    void slotEncryptionFlagError(const QByteArray &folderId, int httpReturnCode, const QString &errorMessage);
    void uploadMetadata();
    void slotUploadMetadataFinished(int statusCode, const QString &message);

private:
    // The folder path: the plain path when given, else the path.
    [[nodiscard]] QString folderPath() const;
    // Ends a run that failed after the flag was set: takes the flag and the
    // journal mark back unless the server holds metadata for the folder.
    void failAfterFlag(const QString &message);
    void rollBackFlag(const QString &message);
    void emitError(const QString &message);

    AccountPtr _account;
    QPointer<SyncJournalDb> _journal;
    QString _path;
    QString _plainPath;
    QString _remoteSyncRootPath;
    QByteArray _fileId;
    QPointer<FerrowPropagator> _propagator;
    SyncFileItemPtr _item;
    QString _errorString;
    QString _relativePath;
    std::unique_ptr<EncryptedFolderMetadataHandler> _encryptedFolderMetadataHandler;
    // True once this run marked the journal record encrypted (it was not before).
    bool _journalMarkedByUs = false;
    bool _failing = false;
    bool _lockedElsewhere = false;
    bool _finished = false;
};

}
