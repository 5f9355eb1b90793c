#pragma once

#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace lk {

// The most threads one task runs on: eight (past that the memory, not the cores, sets the
// pace). Tests lower it to one to compare a result with the one-thread result.
inline std::atomic<int> &threadLimit()
{
    static std::atomic<int> limit{8};
    return limit;
}

// The threads worth running `amount` of work on when `perThread` of it makes one thread's
// share: at least one, at most the cores and the limit.
inline int threadsFor(qsizetype amount, qsizetype perThread)
{
    const qsizetype cores = std::clamp<qsizetype>(std::thread::hardware_concurrency(), 1, std::max(threadLimit().load(), 1));
    return int(std::clamp<qsizetype>(perThread > 0 ? amount / perThread : cores, 1, cores));
}

// Runs work(t) for t in [0, threads), each on a thread of its own (the caller's is 0), and
// returns when all are done. Where no more threads can be made (the system's limits, a process
// short of address space), the caller does the rest itself.
template <typename Work> void onThreads(int threads, Work &&work)
{
    std::vector<std::thread> pool;
    int started = 1;
    try {
        pool.reserve(size_t(std::max(threads - 1, 0)));
        for (; started < threads; ++started)
            pool.emplace_back([&work, t = started] { work(t); });
    } catch (const std::system_error &) {
    } catch (const std::bad_alloc &) {
    }
    work(0);
    for (int t = started; t < threads; ++t)
        work(t);
    for (std::thread &thread : pool)
        thread.join();
}

// Hands the items [0, count) out one at a time to `threads` threads, the caller's among them:
// work(thread, item). A thread that gets its core late on a busy machine takes fewer items
// instead of holding the others up.
template <typename Work> void takeInTurns(size_t count, int threads, Work &&work)
{
    std::atomic<size_t> next{0};
    onThreads(threads, [&](int thread) {
        for (size_t item = next++; item < count; item = next++)
            work(thread, item);
    });
}

// Runs work(i) for every i in [0, count), handing out runs of `run` items in turns: on one
// thread when there are only a few runs, else on as many as the work is worth.
template <typename Work> void forEachInRuns(qsizetype count, qsizetype run, Work &&work)
{
    const size_t runs = size_t((count + run - 1) / run);
    takeInTurns(runs, threadsFor(count, 4 * run), [&](int, size_t r) {
        const qsizetype end = std::min(count, qsizetype(r + 1) * run);
        for (qsizetype i = qsizetype(r) * run; i < end; ++i)
            work(i);
    });
}

} // namespace lk
