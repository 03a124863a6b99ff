#pragma once
// The form of the names this client gives the temporary files it writes beside
// the user's files, which discovery and propagation both know them by.

#include "libsync/reziviorlib.h"

#include <QtCore/QString>

namespace FRW {

// Whether a file name has the form this client gives its temporary files: ".", the name of
// the file it stands beside (at least one character), ".~" and either a download's one to
// four lower-case hexadecimal digits or the six letters of an encrypted upload's copy. The
// form alone proves nothing (a user may name a file so); it keeps a journal row that names
// anything else from ever removing it.
REZIVIROR_EXPORT bool isOwnTemporaryFileName(const QString &fileName);

}
