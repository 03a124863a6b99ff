#include "libsync/propagation/seenfile.h"

#include "common/checksums.h"
#include "lodix/vio/lodix_vio_local_win.h"
#include "platform/fileapi.h"

#include <QtCore/QFile>

#include <algorithm>

#include <sys/stat.h>

namespace FRW {

namespace {

    constexpr qint64 nsPerSecond = 1000000000;

    // A stamp of a whole second comes from a file system that keeps none finer (a FAT write
    // time has two seconds): its tick is that long, whatever the clock's is.
    qint64 tickOf(qint64 stampNs, qint64 granularityNs)
    {
        return stampNs % nsPerSecond == 0 ? std::max(granularityNs, 2 * nsPerSecond) : granularityNs;
    }

    // Whether a write after the start could have been stamped with this time: the stamp is not
    // older than the start by more than a tick. (The difference is taken unsigned: the lowest
    // start is far from any stamp.)
    bool tooRecentToTell(qint64 stampNs, qint64 startNs, qint64 tickNs)
    {
        return stampNs >= startNs || quint64(startNs) - quint64(stampNs) <= quint64(tickNs);
    }

}

// A time of lstat as discovery's listing has it: both go through the same Windows time.
static qint64 asListed(const struct timespec &time)
{
    return lodix_filetime_to_unix_ns(platform::fileTimeFromUnixNanoseconds(qint64(time.tv_sec) * 1000000000 + time.tv_nsec));
}

FileNow fileNowOf(const struct stat &st)
{
    return FileNow{S_ISREG(st.st_mode), qint64(st.st_size), qint64(st.st_mtime), quint64(st.st_ino), asListed(st.st_mtim), asListed(st.st_ctim)};
}

bool fileNowAt(const QString &path, FileNow *now)
{
    struct stat st;
    if (::lstat(QFile::encodeName(path).constData(), &st) != 0)
        return false;
    *now = fileNowOf(st);
    return true;
}

AsSeen compareWithSeen(const FileNow &now, const SeenFile &seen, const TimeStampTrust &trust)
{
    if (!now.regular || now.size != seen.size || now.modtime != seen.modtime || (seen.inode != 0 && now.inode != seen.inode)
        || (seen.modtimeNs != 0 && now.modtimeNs != seen.modtimeNs))
        return AsSeen::Changed;
    // Every write moves the status-change time, and so does a chmod or an attribute, which
    // leave the content: where only that time moved, the content tells which it was. A time
    // that cannot have moved since the listing looked tells nothing either way.
    if ((seen.changeTimeNs != 0 && now.changeTimeNs != seen.changeTimeNs)
        || tooRecentToTell(now.changeTimeNs, trust.listingStartNs, tickOf(now.changeTimeNs, trust.granularityNs)))
        return AsSeen::ContentDecides;
    return AsSeen::Unchanged;
}

bool holdsRecordedContent(const QString &path, const QByteArray &checksumHeader)
{
    QByteArray type;
    QByteArray checksum;
    if (!parseChecksumHeader(checksumHeader, &type, &checksum) || type.isEmpty() || checksum.isEmpty())
        return false;
    const QByteArray computed = ComputeChecksum::computeNowOnFile(path, type);
    return !computed.isEmpty() && computed.compare(checksum, Qt::CaseInsensitive) == 0;
}

}
