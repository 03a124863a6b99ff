#pragma once
// The sync engine's two small services around local changes: which folders a
// partial local discovery reads from disk, and which local paths the engine
// itself changed in the last three seconds (so the folder watcher can ignore
// them).

#include "libsync/reziviorlib.h"

#include <QtCore/QElapsedTimer>
#include <QtCore/QHash>
#include <QtCore/QString>

#include <deque>
#include <set>
#include <utility>

namespace FRW {

namespace LocalDiscoveryPaths {

    // Drops every path that lies inside an earlier one: B lies inside A when
    // B starts with A and A ends with '/', B equals A, or B's character right
    // after A is at most '/' (every character up to 0x2F counts as a
    // separator, so with "foo" present "foo.bar" and "foo bar" go too).
    REZIVIROR_EXPORT void normalize(std::set<QString> &paths);

    // Whether a partial discovery with this (normalised) set reads the folder
    // at path from disk: the folder is listed, lies inside a listed path, or
    // lies on the way to one. The root "" is read whenever the set is not
    // empty.
    REZIVIROR_EXPORT bool shouldDiscoverLocally(const std::set<QString> &paths, const QString &path);
}

// Local paths the engine changed, each with the time it was reported. Asked
// for every change the folder watcher reports (several per downloaded file),
// so a question costs one hash lookup whatever the number of recent entries.
class REZIVIROR_EXPORT TouchedFiles
{
public:
    // A path touched this long ago still counts as touched.
    static constexpr qint64 windowMs = 3000;

    TouchedFiles();

    // Records an absolute path (cleaned with QDir::cleanPath) and drops the
    // entries older than the window.
    void add(const QString &fileName);
    // True when the newest entry of exactly this path is within the window.
    bool wasTouched(const QString &fileName) const;
    void clear();
    // The entries within the window (a path touched twice counts twice).
    int size() const { return int(_entries.size()); }

    // The same on a given reading of the clock (milliseconds), for callers
    // that keep their own.
    void add(const QString &fileName, qint64 nowMs);
    bool wasTouched(const QString &fileName, qint64 nowMs) const;

private:
    QElapsedTimer _clock;
    // Every report in the order of its time, for dropping the old ones.
    std::deque<std::pair<qint64, QString>> _entries;
    // The time of each path's newest report.
    QHash<QString, qint64> _newest;
};

}
