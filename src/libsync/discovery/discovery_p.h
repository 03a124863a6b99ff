#pragma once
// Helpers shared by the directory job's source files.

#include "common/remoteinfo.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/discovery/discoveryphase.h"
#include "libsync/syncitem/syncfileitem.h"

namespace FRW::DiscoveryDetail {

// A local removal of this run goes only while the entry still has these times.
inline void keepListedTimes(SyncFileItem &item, const LocalInfo &localEntry)
{
    item._localModtimeNs = localEntry.modtimeNs;
    item._localChangeTimeNs = localEntry.changeTimeNs;
}

// A folder recorded plain that the server lists as encrypted: the device that made it marked
// it encrypted after this one recorded it. The server's word wins whether or not the folder's
// ETag changed with the flag: the other way round (recorded encrypted, listed plain) the
// record stays, as nothing may leave an encrypted folder in the clear on a listing's word.
inline bool folderEncryptedSinceRecorded(const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry)
{
    return serverEntry.isValid() && serverEntry.isDirectory && serverEntry.isEncrypted && dbEntry.isValid()
        && !dbEntry.isE2eEncrypted();
}

}
