/*
 * Works out how far a volume falls short of its free-space target and releases files, oldest
 * first, until that need is met.
 */
#include "gui/settings/cacherelease.h"

#include <algorithm>
#include <numeric>

namespace FRW::CacheRelease {

qint64 shortfall(int targetFreePercent, qint64 totalBytes, qint64 availableBytes)
{
    if (totalBytes <= 0)
        return 0;
    // With a 10 percent target, 1000 bytes in total and 40 available this gives 60; with 150
    // available it gives -50.
    return qint64(targetFreePercent) * totalBytes / 100 - availableBytes;
}

Result release(const QList<Candidate> &candidates, const QHash<QString, qint64> &needByVolume,
    const std::function<bool(qsizetype index)> &release)
{
    QList<qsizetype> order(candidates.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
        [&](qsizetype a, qsizetype b) { return candidates.at(a).modificationTime < candidates.at(b).modificationTime; });

    Result result;
    QHash<QString, qint64> released;
    for (qsizetype index : order) {
        const Candidate &c = candidates.at(index);
        // A volume missing from needByVolume has a need of 0, so its files are skipped.
        if (released.value(c.volume) >= needByVolume.value(c.volume))
            continue;
        if (!release(index))
            continue;
        released[c.volume] += c.size;
        result.bytes += c.size;
        ++result.count;
    }
    return result;
}

}
