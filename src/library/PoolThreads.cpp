#include "PoolThreads.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct PoolFill {
    QThreadPool *pool;
    std::function<void()> job;
    int threads;
};

// What `pool` still has to make, with the job each new thread runs: it waits (a moment at most)
// until all have started, so that each has a thread of its own; the pool's threads that are
// busy already count as made.
PoolFill fillFor(QThreadPool *pool)
{
    pool->setExpiryTimeout(-1);
    const int threads = pool->maxThreadCount() - pool->activeThreadCount();
    auto started = std::make_shared<std::atomic<int>>(0);
    return {pool,
            [started, threads] {
                ++*started;
                const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
                while (started->load() < threads && std::chrono::steady_clock::now() < until)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
            },
            threads};
}

} // namespace

void makePoolThreadsNow(QThreadPool &pool) { makePoolThreadsNow({&pool}); }

void makePoolThreadsNow(std::initializer_list<QThreadPool *> pools)
{
    std::vector<PoolFill> fills;
    for (QThreadPool *pool : pools) fills.push_back(fillFor(pool));
    if (fills.empty()) return;
    // A first pool whose threads are all busy would make the others only once one is free.
    if (fills.front().threads <= 0) {
        for (auto pool = pools.begin() + 1; pool != pools.end(); ++pool) makePoolThreadsNow(**pool);
        return;
    }
    // The caller makes one thread; that thread makes the others. Making a thread takes a
    // while, and the caller is often the window's thread before its first paint. The first
    // pool waits for its jobs when it goes, so the others outlive the one that makes their
    // threads as long as that pool is waited for first.
    fills.front().pool->start([fills] {
        const PoolFill &first = fills.front();
        for (int i = 1; i < first.threads; ++i) first.pool->start(first.job);
        for (auto other = fills.begin() + 1; other != fills.end(); ++other)
            for (int i = 0; i < other->threads; ++i) other->pool->start(other->job);
        first.job();
    });
}

QThreadPool &backgroundPool()
{
    static QThreadPool &pool = []() -> QThreadPool & {
        static QThreadPool p;
        // As many as Qt's own pool would have given these jobs; made when first needed and
        // kept (see makePoolThreadsNow()).
        p.setExpiryTimeout(-1);
        qAddPostRoutine([] { backgroundPool().waitForDone(); });
        return p;
    }();
    return pool;
}
