#include "libsync/reziviorlib.h"
#include "common/version.h"

namespace FRW {
// The version the sync library was built as.
REZIVIROR_EXPORT const char *reziviorVersion()
{
    return HALVIK_VERSION_STRING;
}
}
