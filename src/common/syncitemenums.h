#pragma once
// Lock and end-to-end encryption state of sync items.

#include "common/lodixlib.h"

#include <QtCore/QObject>

namespace FRW {

namespace SyncFileItemEnums {
    Q_NAMESPACE_EXPORT(LODIX_EXPORT)

    enum class LockStatus {
        UnlockedItem = 0,
        LockedItem = 1,
    };
    Q_ENUM_NS(LockStatus)

    // Who holds a server-side file lock.
    enum class LockOwnerType {
        UserLock = 0,
        AppLock = 1,
        TokenLock = 2,
    };
    Q_ENUM_NS(LockOwnerType)
}

namespace EncryptionStatusEnums {
    Q_NAMESPACE_EXPORT(LODIX_EXPORT)

    // The state as the sync library sees an item.
    enum class ItemEncryptionStatus {
        NotEncrypted = 0,
        Encrypted = 1,
        EncryptedMigratedV1_2 = 2,
        EncryptedMigratedV2_0 = 3,
    };
    Q_ENUM_NS(ItemEncryptionStatus)

    // The state as the journal stores it. The extra value 2 shifts the two
    // migrated states up by one, so conversions go by enumerator, never by number.
    enum class JournalDbEncryptionStatus {
        NotEncrypted = 0,
        Encrypted = 1,
        EncryptedMigratedV1_2Invalid = 2,
        EncryptedMigratedV1_2 = 3,
        EncryptedMigratedV2_0 = 4,
    };
    Q_ENUM_NS(JournalDbEncryptionStatus)

    LODIX_EXPORT JournalDbEncryptionStatus journalStatusFromItemStatus(ItemEncryptionStatus status);
    LODIX_EXPORT ItemEncryptionStatus itemStatusFromJournalStatus(JournalDbEncryptionStatus status);
}

}
