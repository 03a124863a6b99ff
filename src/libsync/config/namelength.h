#pragma once
// How long a name the file system of a sync folder takes, counted in bytes
// as the file system counts it (UTF-8 here), and the one wording for a name
// that is longer.

#include "libsync/reziviorlib.h"

#include <QtCore/QString>

namespace FRW {

// The longest name, in bytes, the file system of the folder takes; 255 where
// it cannot be asked (most file systems' limit).
REZIVIROR_EXPORT int maximumNameBytes(const QString &folder);

// The name's length in bytes on this file system.
REZIVIROR_EXPORT int nameBytes(QStringView name);

// Why the name (one path segment) does not fit the folder's file system;
// empty when it fits.
REZIVIROR_EXPORT QString nameTooLongError(QStringView name, int maximumBytes);

// Why the name is too long to sync: more bytes than the file system takes, or
// else more characters than a synced name may have; empty when neither.
REZIVIROR_EXPORT QString nameTooLongToSyncError(QStringView name, int maximumCharacters, int maximumBytes);

}
