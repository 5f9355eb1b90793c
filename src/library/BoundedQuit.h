#pragma once

// The end of the program, bounded. A quit asks every piece of long work to stop and then
// lets the program end as usual, its objects going in order; whatever has still not ended
// `bound` later (a worker stuck in a read, a pool job that does not check its flag) does not
// keep the process alive: the child processes are killed and the process leaves without the
// destructors that would wait. Files are written through atomic saves, so a save cut short
// leaves the old file whole; a partial export is tidied at the next start.

#include <chrono>
#include <functional>

namespace BoundedQuit {

// Long enough for work that checks its stop flag to end and tidy, short enough that a
// second start after the quit finds the first one gone.
inline constexpr std::chrono::milliseconds kBound{1500};

// `request` runs once the quit begins, on the quitting thread: it asks some work to stop and
// returns at once.
void onQuit(std::function<void()> request);

// Begins the quit (again: nothing): runs every request and arms the deadline.
void begin(std::chrono::milliseconds bound = kBound);

// The exit status the process leaves with if the deadline ends it.
void setExitCode(int code);

bool quitting();

// What is left of the bound once the quit began (the whole bound before).
std::chrono::milliseconds remaining();

// Held over work that must not be cut in the middle, such as putting a result in its
// original's place by a few renames, or a moved file's copy put in place and its original
// removed: once the quit began, neither the deadline nor the
// program's ordinary end (exit) comes while one runs, and from then on a new one never
// begins (its thread waits for the end). Not nested.
class Unbroken {
public:
    Unbroken();
    ~Unbroken();
    Unbroken(const Unbroken &) = delete;
    Unbroken &operator=(const Unbroken &) = delete;
};

} // namespace BoundedQuit
