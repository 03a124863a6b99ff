/*
 * Converts encryption states between the sync library's enum and the journal's, name by name,
 * since the numbers of the two differ.
 */
#include "common/syncitemenums.h"

namespace FRW::EncryptionStatusEnums {

JournalDbEncryptionStatus journalStatusFromItemStatus(ItemEncryptionStatus status)
{
    switch (status) {
    case ItemEncryptionStatus::NotEncrypted:
        return JournalDbEncryptionStatus::NotEncrypted;
    case ItemEncryptionStatus::Encrypted:
        return JournalDbEncryptionStatus::Encrypted;
    case ItemEncryptionStatus::EncryptedMigratedV1_2:
        return JournalDbEncryptionStatus::EncryptedMigratedV1_2;
    case ItemEncryptionStatus::EncryptedMigratedV2_0:
        return JournalDbEncryptionStatus::EncryptedMigratedV2_0;
    }
    return JournalDbEncryptionStatus::NotEncrypted;
}

ItemEncryptionStatus itemStatusFromJournalStatus(JournalDbEncryptionStatus status)
{
    switch (status) {
    case JournalDbEncryptionStatus::NotEncrypted:
        return ItemEncryptionStatus::NotEncrypted;
    case JournalDbEncryptionStatus::Encrypted:
    // An invalid migration is still encrypted; what it migrated to is unknown.
    case JournalDbEncryptionStatus::EncryptedMigratedV1_2Invalid:
        // The way back is not exact: an invalid migration read here as Encrypted is stored as
        // Encrypted the next time.
        return ItemEncryptionStatus::Encrypted;
    case JournalDbEncryptionStatus::EncryptedMigratedV1_2:
        return ItemEncryptionStatus::EncryptedMigratedV1_2;
    case JournalDbEncryptionStatus::EncryptedMigratedV2_0:
        return ItemEncryptionStatus::EncryptedMigratedV2_0;
    }
    // Reached by a number outside the enum, which a cast from a database column can produce; it
    // counts as not encrypted.
    return ItemEncryptionStatus::NotEncrypted;
}

}
