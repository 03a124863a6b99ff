#pragma once
// Files a crash left at the hidden name they were moved aside to: back at their own name, or beside it as a conflict copy.

#include "libsync/reziviorlib.h"

#include <QtCore/QDateTime>
#include <QtCore/QList>
#include <QtCore/QString>
#include <QtCore/QStringList>

#include <chrono>

namespace FRW {

// What stands at the name a kept file came from.
enum class KeptAsideNameHolds {
    Nothing,
    SameContent, // a plain file of the same bytes, and the kept one is a plain file too
    SomethingElse, // another file, a folder or a link
};

enum class KeptAsideOutcome {
    Left, // maybe still in the hands of a move of this process: looked at again by a later run
    PutBack, // at its own name again
    ConflictCopy, // beside what took its name, under a conflict copy's name
    RemovedDuplicate, // the very same bytes stand at its name
};

// A move aside of this process puts the file back or removes it within moments; one whose last
// change lies this long back, or before this process began, was left by a crash.
constexpr std::chrono::seconds keptAsideSettleTime{60};

REZIVIROR_EXPORT bool isKeptAsideSettled(const QDateTime &lastChange, const QDateTime &processStart, const QDateTime &now);

// Never anything that loses or overwrites one of the two.
REZIVIROR_EXPORT KeptAsideOutcome decideKeptAside(bool settled, KeptAsideNameHolds atName);

struct KeptAsideRecovered
{
    QString keptName; // the hidden name it was found at
    QString nowAt; // the name it has now (empty once removed or left)
    KeptAsideOutcome outcome = KeptAsideOutcome::Left;
    // Left as moved aside moments ago: the seconds until it is taken for a crash's.
    qint64 settlesInSecs = 0;
};

// Brings back the files kept aside among names (entries of folder, which ends in '/') as of now,
// each in the log. Names of another form are passed over. Returns what was found of that form.
REZIVIROR_EXPORT QList<KeptAsideRecovered> recoverKeptAside(const QString &folder, const QStringList &names, const QDateTime &now);

// When this process began (when the library was loaded): what was moved aside before, no
// move of this process still holds.
REZIVIROR_EXPORT QDateTime processStartForKeptAside();

}
