#include "library/BoundedQuit.h"

#include "library/ChildProcesses.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include <unistd.h>

namespace BoundedQuit {

namespace {

// Never destroyed: the deadline may fire while the program's statics are going.
struct State {
    std::mutex mutex;
    std::vector<std::function<void()>> requests;
    std::atomic_bool begun{false};
    std::atomic_int exitCode{0};
    std::atomic<std::chrono::steady_clock::rep> deadline{0};
    std::mutex unbrokenMutex;
    std::condition_variable unbrokenEnded;
    int unbroken = 0;
    bool ending = false;
};

State &state()
{
    static State *one = new State;
    return *one;
}

// Waits for the unbroken work under way and lets none begin any more: the process is going.
void endUnbroken()
{
    State &s = state();
    std::unique_lock lock(s.unbrokenMutex);
    s.ending = true;
    // Such work is a few renames and an unlink; one stuck far longer (a lost network drive)
    // does not keep the program alive.
    s.unbrokenEnded.wait_for(lock, std::chrono::seconds(10), [&s] { return s.unbroken == 0; });
}

} // namespace

void onQuit(std::function<void()> request)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    s.requests.push_back(std::move(request));
}

void begin(std::chrono::milliseconds bound)
{
    State &s = state();
    if (s.begun.exchange(true)) return;
    // The ordinary end too: exit() does not wait for threads, and a swap runs on a worker.
    std::atexit(endUnbroken);
    const auto deadline = std::chrono::steady_clock::now() + bound;
    s.deadline = deadline.time_since_epoch().count();
    std::thread([deadline] {
        std::this_thread::sleep_until(deadline);
        endUnbroken();
        ChildProcesses::killAll();
        std::fflush(nullptr);
        ::_exit(state().exitCode.load());
    }).detach();
    std::vector<std::function<void()>> requests;
    {
        std::lock_guard lock(s.mutex);
        requests = s.requests;
    }
    for (const auto &request : requests) request();
}

void setExitCode(int code) { state().exitCode = code; }

bool quitting() { return state().begun; }

std::chrono::milliseconds remaining()
{
    State &s = state();
    if (!s.begun) return kBound;
    const auto deadline = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(s.deadline.load()));
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(left, std::chrono::milliseconds(0));
}

Unbroken::Unbroken()
{
    State &s = state();
    std::unique_lock lock(s.unbrokenMutex);
    // The deadline is waiting for the others to end: this one never begins.
    while (s.ending) s.unbrokenEnded.wait(lock);
    ++s.unbroken;
}

Unbroken::~Unbroken()
{
    State &s = state();
    std::lock_guard lock(s.unbrokenMutex);
    --s.unbroken;
    s.unbrokenEnded.notify_all();
}

} // namespace BoundedQuit
