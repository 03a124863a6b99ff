#pragma once
// The temporary files this client writes beside the user's files, and how a later run knows
// the ones a crash left behind: by their name's form and by the journal naming them, or, once
// nothing names them, by their form, their hidden attribute and their age.

#include "libsync/reziviorlib.h"
#include "libsync/config/owntemporaryfilename.h"

#include <QtCore/QDateTime>
#include <QtCore/QSet>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>

namespace FRW {

class SyncJournalDb;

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

// A temporary file nothing names any more (a crash came before its journal row was written,
// or the journal was made anew) is taken for a crash's litter only once it has been left
// untouched this long: far longer than any run leaves one of its own unwritten.
constexpr std::chrono::hours leftoverTemporaryFileAge{24};

// What a run knows of a file it found beside the user's files.
struct LeftoverCandidate
{
    QString fileName; // the name alone
    bool regularFile = false; // not a folder, a link or anything else
    bool hidden = false; // hidden as this client hides its temporary files
    bool namedByJournal = false; // a download record names it (a download to resume)
    std::chrono::seconds untouchedFor{0}; // since its last change; negative if in the future
};

// Whether the file is certainly this client's own litter: every condition must hold, so that
// a file of the user's never goes, however much it looks like one.
REZIVIROR_EXPORT bool isLeftoverTemporaryFile(const LeftoverCandidate &candidate);

// Removes, of the files a run found (paths relative to localRoot, which ends in '/'), those
// that are leftovers at the time now. namedByJournal holds the temporary files the journal's
// download records name. Returns the paths removed.
REZIVIROR_EXPORT QStringList removeLeftoverTemporaryFiles(const QString &localRoot, const QStringList &found,
    const QSet<QString> &namedByJournal, const QDateTime &now);

}
