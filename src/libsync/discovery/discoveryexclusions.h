#pragma once
// The status and the text an entry left out of a sync is reported with, by the kind of its exclusion.

#include "libsync/reziviorlib.h"

#include "libsync/syncitem/syncfileitem.h"
#include "lodix/lodix_exclude.h"

#include <QtCore/QString>

namespace FRW {

// What the texts of some kinds name.
struct ExcludedName
{
    QString path; // relative to the sync folder
    bool isDirectory = false;
    // The name matched the invalid-name pattern of the run rather than holding a character
    // the file system refuses.
    bool matchesInvalidPattern = false;
    // Why the server forbids the name; empty when it gave no reason.
    QString forbiddenReason;
};

struct ExclusionReport
{
    SyncFileItem::Status status = SyncFileItem::NoStatus;
    QString message;
};

// A kind that is never reported (not excluded, excluded silently, excluded and removed) has
// neither status nor text.
REZIVIROR_EXPORT ExclusionReport exclusionReport(LODIX_EXCLUDE_TYPE kind, const ExcludedName &name);

}
