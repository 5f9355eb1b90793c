// Giving the free heap back: with the program's heap settings (a high trim threshold, four
// heaps), memory a thread freed at the end of its own heap goes back to the system too, which
// malloc_trim() alone leaves resident.

#include "library/HeapRelease.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include <malloc.h>
#include <unistd.h>

namespace {

long residentMB()
{
    long pages = 0, resident = 0;
    if (FILE *statm = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * sysconf(_SC_PAGESIZE) / (1 << 20);
}

} // namespace

TEST(HeapRelease, GivesBackWhatThreadsFreedAtTheEndOfTheirHeaps)
{
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    setHeapTrimThreshold(512 << 20);
    mallopt(M_ARENA_MAX, 4);
    const long before = residentMB();
    // Threads that stay (as the program's pool threads do) each fill their heap with small
    // blocks and free them first to last, so that all of it joins the heap's free end.
    constexpr int kThreads = 6;
    constexpr int kBlocks = 100'000; // of 160 bytes: about 16 MB a thread
    std::atomic<int> freed{0};
    std::atomic<bool> end{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            std::vector<char *> blocks(kBlocks);
            for (char *&block : blocks) {
                block = static_cast<char *>(malloc(160));
                for (int i = 0; i < 160; i += 64)
                    block[i] = 1;
            }
            for (char *block : blocks)
                free(block);
            ++freed;
            end.wait(false);
        });
    while (freed < kThreads)
        std::this_thread::yield();
    malloc_trim(0);
    const long trimmed = residentMB();
    releaseFreeHeap();
    const long released = residentMB();
    end = true;
    end.notify_all();
    for (std::thread &thread : threads)
        thread.join();
    // Back near where it was, whichever heaps the threads shared: the first three threads
    // each made a heap of their own, whose free end malloc_trim() alone leaves resident (48 MB
    // and more), and how much more went to the main heap, which it does trim, depends on how
    // a busy machine ran the threads.
    EXPECT_LE(released - before, kThreads * 16 / 4) << before << " MB before, " << trimmed
                                                    << " MB after malloc_trim, " << released
                                                    << " MB after the release";
}
