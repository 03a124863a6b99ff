#pragma once
// Locking and unlocking one file on the server (WebDAV LOCK/UNLOCK with the
// "X-User-Lock" header), with the server's answer written into the folder's
// journal.

#include "libsync/network/abstractnetworkjob.h"
#include "common/syncitemenums.h"
#include "common/syncjournalfilerecord.h"

class QXmlStreamReader;

namespace FRW {

class SyncJournalDb;

class REZIVIROR_EXPORT LockFileJob : public AbstractNetworkJob
{
    Q_OBJECT
public:
    static constexpr int LOCKED_HTTP_ERROR_CODE = 423;
    static constexpr int PRECONDITION_FAILED_ERROR_CODE = 412;

    // path: the file below the WebDAV root; remoteSyncPathWithTrailingSlash is
    // cut from it to find the file's journal record.
    explicit LockFileJob(const AccountPtr account, SyncJournalDb *const journal, const QString &path, const QString &remoteSyncPathWithTrailingSlash,
        const QString &localSyncPath, const QString &etag, const SyncFileItemEnums::LockStatus requestedLockState,
        const SyncFileItemEnums::LockOwnerType lockOwnerType, QObject *parent = nullptr);

    void start() override;

signals:
    void finishedWithError(int httpErrorCode, const QString &errorString, const QString &lockOwnerName);
    void finishedWithoutError();

private:
    bool finished() override;

    void setFileRecordLocked(SyncJournalFileRecord &record) const;
    SyncJournalFileRecord handleReply();
    void resetState();
    void decodeStartElement(const QString &name, QXmlStreamReader &reader);
    QString relativePath() const;

    SyncJournalDb *_journal = nullptr;
    SyncFileItemEnums::LockStatus _requestedLockState = SyncFileItemEnums::LockStatus::LockedItem;
    SyncFileItemEnums::LockOwnerType _requestedLockOwnerType = SyncFileItemEnums::LockOwnerType::UserLock;

    int _lockStatus = 0;
    int _lockOwnerType = 0;
    QString _userDisplayName;
    QString _editorName;
    QString _userId;
    QByteArray _etag;
    qint64 _lockTime = 0;
    qint64 _lockTimeout = 0;
    QString _lockToken;
    QString _remoteSyncPathWithTrailingSlash;
    QString _localSyncPath;
    QString _existingEtag;
};

}
