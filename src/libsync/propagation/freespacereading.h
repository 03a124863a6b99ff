#pragma once
// A reading of the local disk's free space that downloads started soon after it may share.

#include "common/utility.h"

#include <QtCore/QtGlobal>

namespace FRW {

// Reading the free space is a system call, and thousands of small downloads
// each asked for it within a second or two. A reading is shared by the
// downloads that start within maxAgeMs of it: each claims what it may still
// write, on top of what the downloads running at the reading could still
// write, and a download passes on the reading only while the disk keeps
// both limits once every claimed byte is written. Every refusal, and every
// download the reading does not cover, reads the disk afresh.
struct FreeSpaceReading
{
    // Other programs may fill the disk meanwhile; a reading stands for no longer (ms).
    static constexpr qint64 maxAgeMs = 1000;

    qint64 freeBytes = -1; // -1: nothing read yet
    qint64 takenAtMs = 0;
    // What the running downloads could still write at the reading, and what
    // the downloads passed on it since could write (bytes).
    qint64 claimedBytes = 0;

    // A fresh reading of freeBytes at nowMs, with committedBytes still to be
    // written by the running downloads (the one asking among them).
    static FreeSpaceReading taken(qint64 freeBytes, qint64 nowMs, qint64 committedBytes)
    {
        return FreeSpaceReading{freeBytes, nowMs, qMax<qint64>(0, committedBytes)};
    }

    // Whether a download that may write bytesToWrite passes at nowMs on this
    // reading, with limitBytes to be left after every claimed write and
    // criticalBytes free at any time. False says nothing about the disk: read it.
    bool coversAt(qint64 nowMs, qint64 bytesToWrite, qint64 limitBytes, qint64 criticalBytes) const
    {
        if (freeBytes < 0 || nowMs < takenAtMs || nowMs - takenAtMs >= maxAgeMs) {
            return false;
        }
        const qint64 left = freeBytes - Utility::saturatingAdd(claimedBytes, qMax<qint64>(0, bytesToWrite));
        return left >= limitBytes && left >= criticalBytes;
    }

    // A download passed on the reading: its bytes are claimed.
    void claim(qint64 bytesToWrite) { claimedBytes = Utility::saturatingAdd(claimedBytes, qMax<qint64>(0, bytesToWrite)); }
};

}
