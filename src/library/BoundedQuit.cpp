#include "library/BoundedQuit.h"

#include "library/ChildProcesses.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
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
    // The steps that must not be cut in two, and whether the deadline has come.
    std::mutex stepMutex;
    std::condition_variable stepEnded;
    int steps = 0;
    bool ending = false;
};

State &state()
{
    static State *one = new State;
    return *one;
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
    const auto deadline = std::chrono::steady_clock::now() + bound;
    s.deadline = deadline.time_since_epoch().count();
    std::thread([deadline] {
        std::this_thread::sleep_until(deadline);
        State &s = state();
        std::unique_lock lock(s.stepMutex);
        s.ending = true;
        // A step is a rename and an unlink; one stuck far longer (a lost network drive) does
        // not keep the program alive.
        s.stepEnded.wait_for(lock, std::chrono::seconds(10), [&s] { return s.steps == 0; });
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

Unbroken::Unbroken()
{
    State &s = state();
    std::unique_lock lock(s.stepMutex);
    // The process ends under a step that came too late, before it begins.
    s.stepEnded.wait(lock, [&s] { return !s.ending; });
    ++s.steps;
}

Unbroken::~Unbroken()
{
    State &s = state();
    std::lock_guard lock(s.stepMutex);
    --s.steps;
    s.stepEnded.notify_all();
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

} // namespace BoundedQuit
