#pragma once
// An encrypted top-level folder that the server lists without its encrypted flag: when the flag is set again.

#include "common/remoteinfo.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/reziviorlib.h"

namespace FRW {

// The journal holds the folder as an encrypted folder of its own (encrypted, with no encrypted
// name, so its metadata holds its own keys), the listing shows the same folder (same file id)
// without the flag, and nothing above it is encrypted. A folder inside an encrypted tree gets
// its names and keys from the top-level folder above and is never taken for one.
REZIVIROR_EXPORT bool encryptionFlagLost(const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, bool insideEncryptedTree);

enum class LostFlagRepair {
    Restore, // the server still holds the folder's metadata: the flag goes back on
    TakePlain, // no metadata any more: the folder was made plain on purpose, its record follows
    Wait, // unknown: nothing in the folder is synced in this run
};

// metadataStatus: the HTTP status of asking the server for the folder's metadata.
REZIVIROR_EXPORT LostFlagRepair lostFlagRepair(int metadataStatus);

}
