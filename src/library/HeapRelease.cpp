#include "HeapRelease.h"

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <malloc.h>

namespace {

std::atomic<std::size_t> trimThreshold{0}; // 0 while glibc's own is in force

} // namespace

void setHeapTrimThreshold(std::size_t bytes)
{
    trimThreshold = bytes;
    mallopt(M_TRIM_THRESHOLD, int(bytes));
}

namespace {

std::mutex &releaseMutex()
{
    static std::mutex one;
    return one;
}

} // namespace

void releaseFreeHeapBlocks()
{
    const std::lock_guard<std::mutex> lock(releaseMutex());
    malloc_trim(0);
}

void releaseFreeHeap()
{
    const std::lock_guard<std::mutex> lock(releaseMutex());
    malloc_trim(0);
    const std::size_t threshold = trimThreshold;
    if (threshold == 0)
        return;
    // malloc_trim() leaves the free end of every thread's heap where it is: glibc gives that
    // back only when a large block is freed in that heap while the end exceeds the trim
    // threshold, which a high threshold never lets happen (a thread's heap is at most 64 MB).
    // The work a large library's start-up spreads over many threads (its names' collation
    // keys, some hundred megabytes) left 50-90 MB there. So the threshold is lowered for a
    // moment and a block freed in each heap: threads made all at once take the heaps in turn.
    constexpr int kThreads = 16; // more than the heaps the program allows
    constexpr std::size_t kBlock = 256 << 10; // large enough for the free to look at the end
    mallopt(M_TRIM_THRESHOLD, int(kBlock));
    {
        // Each holds its heap until all have one, so that none hands its heap on to the next.
        std::atomic<bool> go{false};
        std::vector<std::jthread> threads;
        threads.reserve(kThreads);
        try {
            for (int i = 0; i < kThreads; ++i)
                threads.emplace_back([&go] {
                    // Volatile: the compiler drops a block that nothing reads.
                    void *volatile block = malloc(kBlock);
                    go.wait(false);
                    free(block);
                });
        } catch (const std::system_error &) {
            // Fewer threads reach fewer heaps; the rest waits for the next release.
        }
        go = true;
        go.notify_all();
    }
    mallopt(M_TRIM_THRESHOLD, int(threshold));
}
