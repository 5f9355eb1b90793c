#include "MemoryTuning.h"

#include <QThreadPool>

#include <atomic>
#include <malloc.h>

void tuneMemoryForLargeLibraries()
{
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 512 << 20);
    mallopt(M_ARENA_MAX, 4);
    // No fast bins: a worker taking a large tree apart left a million small blocks in them,
    // and the next larger allocation of the window's thread merged them all first (80 ms).
    // Freed blocks are merged as they are freed instead, on the thread that frees them.
    mallopt(M_MXFAST, 0);
}

void releaseFreeMemorySoon()
{
    static std::atomic<bool> queued{false};
    if (queued.exchange(true))
        return;
    QThreadPool::globalInstance()->start([] {
        queued = false;
        malloc_trim(0);
    });
}
