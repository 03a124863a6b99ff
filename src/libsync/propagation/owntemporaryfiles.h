#pragma once
// The temporary files this client writes beside the user's files, and how a later run knows
// the ones a crash left behind: by their name's form and by the journal naming them.

#include "libsync/reziviorlib.h"

#include <QtCore/QString>

namespace FRW {

class SyncJournalDb;

// Whether a file name has the form this client gives its temporary files: ".", the name of
// the file it stands beside (at least one character), ".~" and either a download's one to
// four lower-case hexadecimal digits or the six letters of an encrypted upload's copy. The
// form alone proves nothing (a user may name a file so); it keeps a journal row that names
// anything else from ever removing it.
REZIVIROR_EXPORT bool isOwnTemporaryFileName(const QString &fileName);

// Names a temporary file (its path relative to the sync folder) in the journal, durably,
// once it exists. The journal's download-resume table holds it under its own path: no file
// of the user's is ever downloaded under such a name, so the clean-up of stale resume
// records at the start of every run removes it, after a crash as after any run.
REZIVIROR_EXPORT void rememberTemporaryFile(SyncJournalDb *journal, const QString &relativePath);
// Its row goes once the file is gone.
REZIVIROR_EXPORT void forgetTemporaryFile(SyncJournalDb *journal, const QString &relativePath);

// Removes a temporary file a stale journal row names. A row naming a file of another form (a
// damaged journal) never costs the user that file: it is left, with a warning.
REZIVIROR_EXPORT void removeOwnTemporaryFile(const QString &fullPath);

}
