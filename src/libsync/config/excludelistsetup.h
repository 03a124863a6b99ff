#pragma once
// The default exclude lists of a folder, set up by a caller that may not write to the user's configuration yet.

#include "libsync/reziviorlib.h"

#include <QtCore/QString>

#include <functional>

namespace FRW {

// Adds the list that ConfigFile::setupDefaultExcludeFilePaths would add and
// returns true, unless that set-up would first copy a list into the user's
// configuration folder (a branded build's system list over the user's, or a
// first list for a user who has none): then it adds nothing and returns false,
// and the caller sets the lists up as usual once it may write. The sync driver
// reads the lists while the server is being checked, and a failed check
// changes nothing.
REZIVIROR_EXPORT bool setupDefaultExcludeFilePathsWithoutCopying(const std::function<void(const QString &)> &addExcludeFilePath);

}
