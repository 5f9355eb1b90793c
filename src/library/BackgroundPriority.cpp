#include "BackgroundPriority.h"

#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <system_error>
#include <thread>

#ifdef Q_OS_LINUX
#include <algorithm>
#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_LINUX
// How much nicer background threads are than the main thread: a busy core then gives the GUI
// thread about three times their share, while idle cores still run them at full speed.
constexpr int kBackgroundNiceness = 5;

// The main thread's niceness, read once: the level background threads are lowered from.
int processNiceness()
{
    static const int value = [] {
        errno = 0;
        const int nice = ::getpriority(PRIO_PROCESS, id_t(::getpid())) /* the main thread's */;
        return errno == 0 ? nice : 0;
    }();
    return value;
}
#endif

// The thread that runs jobs at the program's priority for lowered threads. Never destroyed:
// it waits for work for as long as the process lives.
struct ProgramPriorityThread {
    std::mutex lock;
    std::condition_variable wake;
    std::deque<std::packaged_task<void()>> jobs;
    bool started = false;
};

ProgramPriorityThread &programPriorityThread()
{
    static ProgramPriorityThread *t = new ProgramPriorityThread;
    return *t;
}

} // namespace

void keepProgramPriorityThread()
{
    if (thisThreadsLowering() > 0)
        return;
    ProgramPriorityThread &t = programPriorityThread();
    std::lock_guard guard(t.lock);
    if (t.started)
        return;
    try {
        std::thread([&t] {
            for (;;) {
                std::unique_lock lock(t.lock);
                t.wake.wait(lock, [&] { return !t.jobs.empty(); });
                std::packaged_task<void()> job = std::move(t.jobs.front());
                t.jobs.pop_front();
                lock.unlock();
                job();
            }
        }).detach();
        t.started = true;
    } catch (const std::system_error &) {
    }
}

void runAtProgramPriority(const std::function<void()> &job)
{
    if (thisThreadsLowering() == 0) {
        job();
        return;
    }
    ProgramPriorityThread &t = programPriorityThread();
    std::future<void> done;
    {
        std::lock_guard guard(t.lock);
        if (t.started) {
            t.jobs.emplace_back([&job] { job(); });
            done = t.jobs.back().get_future();
        }
    }
    if (!done.valid()) {
        job();
        return;
    }
    t.wake.notify_one();
    done.get();
}

void lowerThisThreadsPriority()
{
#ifdef Q_OS_LINUX
    // On Linux a thread's niceness is its own; raising it needs no privilege.
    const pid_t self = ::gettid();
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, id_t(self));
    if (errno != 0)
        return;
    const int target = std::min(processNiceness() + kBackgroundNiceness, 19);
    if (current < target)
        ::setpriority(PRIO_PROCESS, id_t(self), target);
#endif
}

int thisThreadsLowering()
{
#ifdef Q_OS_LINUX
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    return errno == 0 ? std::max(0, current - processNiceness()) : 0;
#else
    return 0;
#endif
}
