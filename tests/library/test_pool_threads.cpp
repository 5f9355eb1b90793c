#include "library/PoolThreads.h"

#include <QThreadPool>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <semaphore>
#include <set>
#include <thread>

#include <dirent.h>

namespace {

// The kernel's ids of this process's threads. Compared as sets: a thread of an earlier case
// may still be ending, but no thread is made that the pools did not make.
std::set<long> threadIds()
{
    std::set<long> ids;
    if (DIR *tasks = opendir("/proc/self/task")) {
        while (const dirent *entry = readdir(tasks))
            if (entry->d_name[0] != '.') ids.insert(std::atol(entry->d_name));
        closedir(tasks);
    }
    return ids;
}

size_t madeSince(const std::set<long> &before)
{
    size_t made = 0;
    for (long id : threadIds()) made += !before.contains(id);
    return made;
}

} // namespace

// Every thread each pool may run is made, the others' by the first pool's new thread; a first
// pool whose only thread is busy does not hold the others up.
TEST(PoolThreads, EveryPoolGetsAllItsThreadsAtOnce)
{
    struct Case {
        const char *name;
        int maxThreads[3];
        bool firstBusy;
    };
    for (const Case &c : {Case{"made by the first pool's thread", {2, 3, 1}, false},
                          Case{"the first pool's only thread busy", {1, 2, 2}, true}}) {
        SCOPED_TRACE(c.name);
        QThreadPool pools[3];
        for (int i = 0; i < 3; ++i) pools[i].setMaxThreadCount(c.maxThreads[i]);
        std::binary_semaphore release(0);
        if (c.firstBusy) pools[0].start([&release] { release.acquire(); });
        const std::set<long> before = threadIds();
        makePoolThreadsNow({&pools[0], &pools[1], &pools[2]});
        // Waiting for the pools would end their threads; the threads are looked for instead,
        // for as long as a busy machine may take to make them.
        const size_t expected = size_t(c.maxThreads[1] + c.maxThreads[2] + (c.firstBusy ? 0 : c.maxThreads[0]));
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (madeSince(before) < expected && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(madeSince(before), expected);
        release.release();
    }
}
