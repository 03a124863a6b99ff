#pragma once
// The word list of the mnemonic: the BIP-39 English list.

#include "libsync/reziviorlib.h"

#include <QtCore/QStringList>

namespace FRW {
namespace WordList {

    // count different words drawn at random, in the order they were drawn; an empty
    // list for a count outside 0 to 2048 or when the random source fails.
    REZIVIROR_EXPORT QStringList getRandomWords(int count);
    REZIVIROR_EXPORT QString getUnifiedString(const QStringList &words);

    // The index that 8 random bytes give for a bound (the last four bytes, big-endian, modulo the bound).
    REZIVIROR_EXPORT int indexBelowFromBytes(const unsigned char bytes[8], unsigned bound);
}
}
