#include "libsync/discovery/lostencryptionflag.h"

#include <QtCore/QSet>

namespace FRW {

bool encryptionFlagLost(const RemoteInfo &serverEntry, const SyncJournalFileRecord &dbEntry, bool insideEncryptedTree)
{
    return !insideEncryptedTree && serverEntry.isValid() && serverEntry.isDirectory && !serverEntry.isEncrypted
        && dbEntry.isValid() && dbEntry.isDirectory() && dbEntry.isE2eEncrypted() && dbEntry._e2eMangledName.isEmpty()
        && !serverEntry.fileId.isEmpty() && serverEntry.fileId == dbEntry._fileId;
}

LostFlagRepair lostFlagRepair(int metadataStatus, bool ciphertextListed)
{
    // A server removing a folder's encryption on purpose removes its metadata with the flag;
    // a flag lost on the way (a delete cut after clearing it, a flag taken back after another
    // device used it) leaves the metadata there.
    if (metadataStatus == 200)
        return LostFlagRepair::Restore;
    // A folder is only made plain once it is empty: ciphertext of ours still there means the
    // metadata was lost, not removed on purpose. Taken as plain, the files behind it would look
    // deleted on the server and be removed here, their only readable copy.
    if (metadataStatus == 404 && !ciphertextListed)
        return LostFlagRepair::TakePlain;
    return LostFlagRepair::Wait;
}

bool ciphertextStillListed(const QList<RemoteInfo> &listed, const std::vector<SyncJournalFileRecord> &records)
{
    QSet<QString> encryptedNames;
    for (const auto &rec : records) {
        if (!rec._e2eMangledName.isEmpty())
            encryptedNames.insert(rec.e2eMangledName().section(QLatin1Char('/'), -1));
    }
    encryptedNames.remove(QString());
    for (const auto &entry : listed) {
        if (encryptedNames.contains(entry.name))
            return true;
    }
    return false;
}

}
