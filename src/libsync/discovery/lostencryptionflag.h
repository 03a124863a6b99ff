#pragma once
// An encrypted top-level folder that the server lists without its encrypted flag: when the flag is set again.

#include "common/remoteinfo.h"
#include "common/syncjournalfilerecord.h"
#include "libsync/reziviorlib.h"

#include <QtCore/QList>

#include <vector>

namespace FRW {

// The journal holds the folder as an encrypted folder of its own (encrypted, with no encrypted
// name, so its metadata holds its own keys), the listing shows the same folder (same file id)
// without the flag, and nothing above it is encrypted. A folder inside an encrypted tree gets
// its names and keys from the top-level folder above and is never taken for one.
REZIVIROR_EXPORT bool encryptionFlagLost(const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, bool insideEncryptedTree);

enum class LostFlagRepair {
    Restore, // the server still holds the folder's metadata: the flag goes back on
    TakePlain, // no metadata any more: the folder was made plain on purpose, its record follows
    Wait, // unknown, or our ciphertext left without its metadata: nothing in the folder is synced in this run
};

// metadataStatus: the HTTP status of asking the server for the folder's metadata.
// ciphertextListed: the folder's listing still shows an entry under the encrypted name of one
// of its records (see ciphertextStillListed()). The listing is only read once the folder is
// taken as plain, so a 404 first gives TakePlain, which the listing then confirms or not.
REZIVIROR_EXPORT LostFlagRepair lostFlagRepair(int metadataStatus, bool ciphertextListed = false);

// Whether the server still lists, in the folder, an entry named as the encrypted name of one of
// the records the journal holds in it: this device's ciphertext, left there without the
// metadata that names it. (A record below a subfolder is under its subfolder's encrypted name.)
REZIVIROR_EXPORT bool ciphertextStillListed(const QList<RemoteInfo> &listed, const std::vector<SyncJournalFileRecord> &records);

}
