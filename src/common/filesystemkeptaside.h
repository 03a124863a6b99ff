#pragma once
// The names under which a file moved from its own name is kept beside it, hidden and ignored by the sync.

#include "common/lodixlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

namespace FRW::FileSystem {

// A kept file's name is ".", the name it was moved from (cut to what fits the file system), ".~kept"
// and one to four decimal digits. The sync ignores it, so that a crash between the move aside and
// the move back leaves it unseen: such a name is looked for in every folder listed.
// The name the kept file came from, or an empty string if fileName has not that form.
LODIX_EXPORT QString keptAsideOriginalName(const QString &fileName);

// A cheap first look for the listing of every folder: false for nearly every name, true for
// every kept one and every note (and for a few others, which keptAsideOriginalName tells apart).
inline bool mayBeKeptAsideName(const QString &fileName)
{
    return fileName.size() > 8 && fileName.front() == QLatin1Char('.') && fileName.contains(QLatin1String(".~kept"));
}

// A name cut to fit leaves only its first part in the kept name. Its whole name is then written
// beside it, in a note named after the kept file, before the file is moved: a crash that leaves
// the file there leaves the note too, and the file comes back under its own name.
LODIX_EXPORT QString keptAsideNoteName(const QString &keptName);
// The kept name a note is named after, or an empty string if name is not a note's.
LODIX_EXPORT QString keptNameOfNote(const QString &name);

// The whole name a note's content gives for a kept file whose name keeps cutName of it; empty
// for a note torn by a crash while written, or one that is no note of a name cut to cutName.
LODIX_EXPORT QString keptAsideNotedName(const QByteArray &note, const QString &cutName);

// Before path goes to keptAt: writes the note if keptAt cuts path's name (nothing otherwise).
// False if a note was needed and could not be written; the move may still go ahead, as a crash
// then brings the file back under the cut name.
LODIX_EXPORT bool writeKeptAsideNote(const QString &path, const QString &keptAt);

// Once nothing is kept at keptAt any more (gone, back at its name, or never moved there).
LODIX_EXPORT void removeKeptAsideNote(const QString &keptAt);
// Where other code moves a kept file on (back to its name, to a copy beside it): called after
// the move, whether it went or not, the note goes with the file and stays with one still kept.
LODIX_EXPORT void removeNoteOfMovedKeptFile(const QString &keptAt);

// The name the file kept at keptName in folder (which ends in '/') came from: the note's if a
// sound note is there, else what the kept name holds of it. Empty if keptName has not the form.
LODIX_EXPORT QString keptAsideOwnName(const QString &folder, const QString &keptName);

}
