#pragma once

#include <functional>
#include <utility>

// Work the user is not waiting on at this moment (scans, tree builds, thumbnails, indexing)
// runs below the GUI thread's priority: with every core busy, the window and the display
// server still get their turn. Threads and programs a lowered thread starts inherit it.
// Qt's own paint and image helpers use the global thread pool; lowered work stays off it.
void lowerThisThreadsPriority();

// How many levels below the main thread's priority this thread runs (0 where threads have
// no priority of their own): what a program it starts inherits on top of the app's own.
int thisThreadsLowering();

// Runs `job` at the program's own priority and returns once it is done: on the calling thread
// when that is not lowered, else on a thread kept for this. A program started from a lowered
// thread keeps that thread's priority for its whole life, and nothing can raise it again.
void runAtProgramPriority(const std::function<void()> &job);
// Makes that kept thread, when the caller runs at the program's priority and there is none
// yet. Without one, runAtProgramPriority() runs the job on the calling thread.
void keepProgramPriorityThread();

// `job` wrapped so that it lowers the thread it runs on first.
template <typename Job> auto inBackground(Job job)
{
    return [job = std::move(job)]() mutable {
        lowerThisThreadsPriority();
        job();
    };
}
