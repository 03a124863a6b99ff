#pragma once
// Whether a local file about to be removed for a server change is still what discovery listed:
// its times say so, say it changed, or cannot tell and leave it to its content.

#include "libsync/reziviorlib.h"

#include <QtCore/QByteArray>
#include <QtCore/QString>

#include <limits>

struct stat;

namespace FRW {

// What was seen of a plain file, by discovery or in the journal. A zero inode or time is not
// known and not compared.
struct SeenFile
{
    qint64 size = 0;
    qint64 modtime = 0; // whole seconds, as the journal keeps them
    quint64 inode = 0;
    qint64 modtimeNs = 0; // as discovery listed them
    qint64 changeTimeNs = 0;
};

// What the file at the name is now, its times as a listing gives them.
struct FileNow
{
    bool regular = false;
    qint64 size = 0;
    qint64 modtime = 0;
    quint64 inode = 0;
    qint64 modtimeNs = 0;
    qint64 changeTimeNs = 0;
};

// The file as lstat found it; false when there is none at the path.
REZIVIROR_EXPORT FileNow fileNowOf(const struct stat &st);
REZIVIROR_EXPORT bool fileNowAt(const QString &path, FileNow *now);

// How far a file's status-change time can be trusted to show a change made after it was read.
// A file system stamps a write with the time of its clock's last tick, or of its whole second:
// a write in the same tick as the listing's look keeps the times the listing saw.
struct TimeStampTrust
{
    // The wall clock before the first listing of the run, in nanoseconds since 1970; the
    // lowest value when not known, where no time is trusted.
    qint64 listingStartNs = std::numeric_limits<qint64>::min();
    // The tick of the file system's clock, for stamps finer than a second.
    qint64 granularityNs = 0;
};

enum class AsSeen {
    Unchanged, // the times show no change since it was seen
    Changed, // another size, write time or file
    ContentDecides, // the times cannot tell: only its content compared with the journal's can
};

// Compares the file with what was seen. Only the status-change time moved (a chmod, an
// attribute, or a save that set the write time back), or it is too recent to have moved:
// the content decides.
REZIVIROR_EXPORT AsSeen compareWithSeen(const FileNow &now, const SeenFile &seen, const TimeStampTrust &trust);

// Whether the file holds the content the checksum header ("TYPE:value") names. False without
// a header, for a type this client cannot compute, or for a file it cannot read.
REZIVIROR_EXPORT bool holdsRecordedContent(const QString &path, const QByteArray &checksumHeader);

}
