#include "libsync/discovery/lostencryptionflag.h"

namespace FRW {

bool encryptionFlagLost(const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, bool insideEncryptedTree)
{
    return !insideEncryptedTree && serverEntry.isValid() && serverEntry.isDirectory && !serverEntry.isEncrypted
        && dbEntry.isValid() && dbEntry.isDirectory() && dbEntry.isE2eEncrypted() && dbEntry._e2eMangledName.isEmpty()
        && !serverEntry.fileId.isEmpty() && serverEntry.fileId == dbEntry._fileId;
}

LostFlagRepair lostFlagRepair(int metadataStatus)
{
    // A server removing a folder's encryption on purpose removes its metadata with the flag;
    // a flag lost on the way (a delete cut after clearing it, a flag taken back after another
    // device used it) leaves the metadata there.
    if (metadataStatus == 200)
        return LostFlagRepair::Restore;
    if (metadataStatus == 404)
        return LostFlagRepair::TakePlain;
    return LostFlagRepair::Wait;
}

}
