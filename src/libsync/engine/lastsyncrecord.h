#pragma once
// When a run's end is written to the journal as "last_sync".

#include <QtCore/QtGlobal>

#include <optional>

namespace FRW {

namespace LastSyncRecord {

    // A stored time this close to the run's end is kept, so that a run which
    // changed nothing else writes nothing: its only write would cost the
    // write-ahead log's header sync, the folder's sync and the checkpoint's two
    // at close, for a time nothing but this record reads.
    constexpr qint64 keptForSecs = 10 * 60;

    // journalChanged: the run wrote a row to the journal, or it is not known
    // that it did not; storedSecs: the time found when the run began.
    inline bool due(bool journalChanged, std::optional<qint64> storedSecs, qint64 nowSecs)
    {
        if (journalChanged || !storedSecs || *storedSecs <= 0)
            return true;
        // A clock set back counts as due too, so the record never stays ahead of the clock.
        return nowSecs < *storedSecs || nowSecs - *storedSecs >= keptForSecs;
    }

}

}
