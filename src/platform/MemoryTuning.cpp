/*
 * Sets glibc malloc limits for large libraries and lets callers ask for free heap to be returned.
 */
#include "MemoryTuning.h"

#include "library/HeapRelease.h"
#include "library/PoolThreads.h"

#include <QThreadPool>

#include <atomic>
#include <malloc.h>

void tuneMemoryForLargeLibraries()
{
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    setHeapTrimThreshold(512 << 20);
    mallopt(M_ARENA_MAX, 4);
}

void releaseFreeMemorySoon()
{
    static std::atomic<bool> queued{false};
    if (queued.exchange(true))
        return;
    backgroundPool().start([] {
        // Cleared before the release runs, so a request made during it queues another.
        queued = false;
        releaseFreeHeap();
    });
}
