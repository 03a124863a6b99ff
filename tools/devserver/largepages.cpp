#include "devserver/largepages.h"

#include <sys/mman.h>
#include <unistd.h>

namespace DevServer {

void adviseLargePages(char *bytes, qint64 size)
{
#ifdef MADV_HUGEPAGE
    if (size < largePageAdviceMinBytes) {
        return;
    }
    // madvise takes whole pages: the range shrinks to the pages inside the buffer.
    const quintptr pageBytes = quintptr(sysconf(_SC_PAGESIZE));
    const quintptr from = quintptr(bytes);
    const quintptr start = (from + pageBytes - 1) & ~(pageBytes - 1);
    const quintptr end = (from + quintptr(size)) & ~(pageBytes - 1);
    if (end > start) {
        madvise(reinterpret_cast<void *>(start), end - start, MADV_HUGEPAGE);
    }
#else
    Q_UNUSED(bytes);
    Q_UNUSED(size);
#endif
}

}
