#pragma once
// Deletes an end-to-end encrypted top-level folder: empties its metadata under
// the folder lock, deletes its children with the lock token, unlocks, clears
// the folder's encrypted flag and finally deletes the folder itself. The flag goes
// only from the folder found at the item's path: the server clears it by file id,
// wherever the folder is now.

#include "common/syncjournalfilerecord.h"
#include "libsync/propagation/encrypted/basepropagateremotedeleteencrypted.h"

#include <map>

namespace FRW {

class REZIVIROR_EXPORT PropagateRemoteDeleteEncryptedRootFolder : public BasePropagateRemoteDeleteEncrypted
{
    Q_OBJECT
public:
    PropagateRemoteDeleteEncryptedRootFolder(FerrowPropagator *propagator, SyncFileItemPtr item, QObject *parent);

    void start() override;

private slots:
    void slotFolderUnLockFinished(const QByteArray &folderId, int statusCode) override;
    void slotFetchMetadataJobFinished(int statusCode, const QString &message) override;
    void slotUpdateMetadataJobFinished(int statusCode, const QString &message) override;
    void slotDeleteNestedRemoteItemFinished();

private:
    void deleteNestedRemoteItem(const QString &filename);
    void deleteNestedRemoteItems();
    // Every child answered without failure: unlock (when locked), then the folder itself.
    void nestedItemsDeleted();
    // Looks the folder up at the item's path first; clears its flag and deletes it when it is there.
    void clearEncryptionFlagAndDelete();
    void folderLookedUp(const QByteArray &fileIdThere);
    void clearEncryptionFlag();
    // The folder outlived its DELETE: its flag, cleared for that DELETE, is set again.
    void remoteItemDeleteFailed() override;
    // The DELETE found nothing at the path: the folder left it after its flag was cleared, and
    // gets the flag back wherever it went.
    bool remoteItemMissing() override;
    // Sets the flag cleared for the DELETE again; then done (the task fails unless deleted).
    void setEncryptionFlagAgain(bool deleted);

    // Child records by their encrypted name, in ascending order of that name.
    std::map<QString, SyncJournalFileRecord> _nestedItems;
    bool _nestedDeletesStarted = false;
    bool _flagCleared = false;
};

}
