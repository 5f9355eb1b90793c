#include "PoolThreads.h"

#include <QCoreApplication>
#include <QThreadPool>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

void makePoolThreadsNow(QThreadPool &pool)
{
    pool.setExpiryTimeout(-1);
    // Each job waits (a moment at most) until all have started, so that each has a thread of
    // its own; the pool's threads that are busy already count as made.
    const int threads = pool.maxThreadCount() - pool.activeThreadCount();
    if (threads <= 0) return;
    auto started = std::make_shared<std::atomic<int>>(0);
    const auto job = [started, threads] {
        ++*started;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (started->load() < threads && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    // The caller makes one thread; that thread makes the others. Making a thread takes a
    // while, and the caller is often the window's thread before its first paint. The pool
    // waits for its jobs when it goes, so it outlives the one that makes its threads.
    pool.start([&pool, job, threads] {
        for (int i = 1; i < threads; ++i) pool.start(job);
        job();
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
