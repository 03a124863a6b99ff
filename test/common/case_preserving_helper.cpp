// Prints the case-preserving flag the library computed when it loaded.
#include "common/utility.h"

#include <cstdio>

int main()
{
    std::printf("%d\n", FRW::Utility::fsCasePreserving() ? 1 : 0);
    return 0;
}
