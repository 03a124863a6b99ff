#pragma once
// Which local copies of virtual-file folders to give back: the oldest first,
// each only while its own volume still falls short of the free-space target.

#include <QtCore/QHash>
#include <QtCore/QList>
#include <QtCore/QString>

#include <functional>

namespace FRW::CacheRelease {

struct Candidate
{
    QString volume; // root of the volume the file lies on
    qint64 size = 0;
    qint64 modificationTime = 0;
};

struct Result
{
    qint64 count = 0;
    qint64 bytes = 0;
};

// Bytes a volume must free to reach the target share; 0 or less needs nothing.
qint64 shortfall(int targetFreePercent, qint64 totalBytes, qint64 availableBytes);

// Walks the candidates oldest first and calls release(index) for each one whose
// volume still needs space; a false from release skips it without counting.
Result release(const QList<Candidate> &candidates, const QHash<QString, qint64> &needByVolume,
    const std::function<bool(qsizetype index)> &release);

}
