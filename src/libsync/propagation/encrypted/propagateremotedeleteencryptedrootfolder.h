#pragma once
// Deletes an end-to-end encrypted top-level folder: empties its metadata under
// the folder lock, deletes its children with the lock token, unlocks, clears
// the folder's encrypted flag and finally deletes the folder itself.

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
    void clearEncryptionFlagAndDelete();
    // The folder outlived its DELETE: its flag, cleared for that DELETE, is set again.
    void remoteItemDeleteFailed() override;

    // Child records by their encrypted name, in ascending order of that name.
    std::map<QString, SyncJournalFileRecord> _nestedItems;
    bool _nestedDeletesStarted = false;
    bool _flagCleared = false;
};

}
