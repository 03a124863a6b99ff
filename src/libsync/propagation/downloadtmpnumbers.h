#pragma once
// Tests: where the number in a new download temporary name comes from.

#include "libsync/reziviorlib.h"

#include <QtCore/QtGlobal>

#include <functional>

namespace FRW {

// Draws the number of new download temporary names (taken below 0x7FFF)
// instead of the random source; an empty function gives the random source back.
REZIVIROR_EXPORT void setDownloadTmpFileNumberSource(std::function<uint()> source);

}
