/*
 * Decides which folders a partial local discovery reads from disk, and remembers for a short time
 * which paths the engine itself changed. The first part works on a sorted set: normalize() reduces
 * it, and shouldDiscoverLocally() then needs one search and a look at the neighbours. The second
 * part pairs a queue in time order with a hash of newest times; add() fills both and expires old
 * reports, while wasTouched() reads just the hash.
 */
#include "libsync/discovery/localdiscoveryoptions.h"

#include <QtCore/QDir>
#include <QtCore/QLoggingCategory>

namespace FRW {

Q_LOGGING_CATEGORY(lcLocalDiscoveryOptions, "brimvale.sync.engine.localdiscovery", QtInfoMsg)

namespace LocalDiscoveryPaths {

    void normalize(std::set<QString> &paths)
    {
        // Characters up to '/' sort before the others, so whatever lies inside prev follows it
        // directly and one pass is enough. With "a", "a/b" and "ab", the second goes and the third
        // stays.
        QString prev;
        auto it = paths.begin();
        while (it != paths.end()) {
            const QString &entry = *it;
            if (!prev.isNull() && entry.startsWith(prev)
                && (prev.endsWith(QLatin1Char('/')) || entry == prev || entry.at(prev.size()) <= QLatin1Char('/'))) {
                it = paths.erase(it);
            } else {
                prev = entry;
                ++it;
            }
        }
    }

    bool shouldDiscoverLocally(const std::set<QString> &paths, const QString &path)
    {
        auto noDiscovery = [&path] {
            qCDebug(lcLocalDiscoveryOptions) << path << "no local discovery needed";
            return false;
        };

        auto it = paths.lower_bound(path);
        if (it != paths.end() && it->startsWith(path)) {
            if (it->size() == path.size() || path.isEmpty()) {
                return true;
            }
            // path is a folder on the way to a listed path.
            for (; it != paths.end() && it->startsWith(path); ++it) {
                if (it->size() > path.size() && it->at(path.size()) == QLatin1Char('/')) {
                    return true;
                }
            }
            return noDiscovery();
        }
        if (it == paths.begin()) {
            return noDiscovery();
        }
        // In a normalised set nothing can stand between a listed folder and a path inside it, so
        // the direct predecessor is the one candidate.
        --it;
        // path lies inside a listed path: new or moved folders are walked in full.
        if (path.startsWith(*it)
            && (it->endsWith(QLatin1Char('/')) || (path.size() > it->size() && path.at(it->size()) <= QLatin1Char('/')))) {
            return true;
        }
        return noDiscovery();
    }
}

TouchedFiles::TouchedFiles()
{
    _clock.start();
}

void TouchedFiles::add(const QString &fileName)
{
    add(fileName, _clock.elapsed());
}

bool TouchedFiles::wasTouched(const QString &fileName) const
{
    return wasTouched(fileName, _clock.elapsed());
}

void TouchedFiles::add(const QString &fileName, qint64 nowMs)
{
    // Stopping at the first young entry needs times that do not go backwards from call to call.
    while (!_entries.empty() && nowMs - _entries.front().first > windowMs) {
        // A path reported at 0 and 2000 keeps its hash entry when the first report expires at
        // 3001, because the times differ.
        const auto newest = _newest.constFind(_entries.front().second);
        if (newest != _newest.cend() && *newest == _entries.front().first) {
            _newest.erase(newest);
        }
        _entries.pop_front();
    }
    const QString cleaned = QDir::cleanPath(fileName);
    _newest.insert(cleaned, nowMs);
    _entries.emplace_back(nowMs, cleaned);
}

bool TouchedFiles::wasTouched(const QString &fileName, qint64 nowMs) const
{
    const auto newest = _newest.constFind(fileName);
    return newest != _newest.cend() && nowMs - *newest <= windowMs;
}

void TouchedFiles::clear()
{
    _entries.clear();
    _newest.clear();
}

}
