#pragma once
// The names under which a file moved from its own name is kept beside it, hidden and ignored by the sync.

#include "common/lodixlib.h"

#include <QtCore/QString>

namespace FRW::FileSystem {

// A kept file's name is ".", the name it was moved from (cut to what fits the file system), ".~kept"
// and one to four decimal digits. The sync ignores it, so that a crash between the move aside and
// the move back leaves it unseen: such a name is looked for in every folder listed.
// The name the kept file came from, or an empty string if fileName has not that form.
LODIX_EXPORT QString keptAsideOriginalName(const QString &fileName);

// A cheap first look for the listing of every folder: false for nearly every name, true for
// every kept one (and for a few others, which keptAsideOriginalName tells apart).
inline bool mayBeKeptAsideName(const QString &fileName)
{
    return fileName.size() > 8 && fileName.front() == QLatin1Char('.') && fileName.contains(QLatin1String(".~kept"));
}

}
