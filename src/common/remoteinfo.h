#pragma once
// One entry of a server directory listing, as the remote listing parses it.
// It lives here, below both libraries, because the virtual-file records of
// the common library carry it by value; the sync library fills it.

#include "common/syncitemenums.h"
// FolderQuota and RemotePermissions, which the journal's records hold too.
#include "common/syncjournalfilerecord.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace FRW {

struct RemoteInfo
{
    // Plain file name; null for a name that has no server entry.
    QString name;
    QByteArray etag;
    QByteArray fileId;
    QByteArray checksumHeader;
    RemotePermissions remotePerm;
    qint64 modtime = 0;
    qint64 size = 0;
    qint64 folderSize = 0;
    bool isDirectory = false;
    bool isEncrypted = false;
    QString e2eeMangledName;
    // Of an encrypted file: the tag the folder's metadata names for its ciphertext.
    QByteArray e2eAuthenticationTag;
    bool isShared = false;
    QString directDownloadUrl;
    QString directDownloadCookies;
    SyncFileItemEnums::LockStatus lockStatus = SyncFileItemEnums::LockStatus::UnlockedItem;
    QString lockOwnerDisplayName;
    QString lockOwnerId;
    SyncFileItemEnums::LockOwnerType lockOwnerType = SyncFileItemEnums::LockOwnerType::UserLock;
    QString lockEditorApp;
    qint64 lockTime = 0;
    qint64 lockTimeout = 0;
    QString lockToken;
    bool isLivePhoto = false;
    QString livePhotoFile;
    FolderQuota folderQuota;

    bool isValid() const { return !name.isNull(); }
};

}
