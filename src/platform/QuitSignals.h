#pragma once

// SIGTERM, SIGINT and SIGHUP (a logout, a Ctrl+C in the terminal, the terminal closing) end
// the program the way its own Quit does: work is stopped and tidied within the quit's bound.
// The handler only writes the signal's number to a pipe; the event loop reads it and quits.
// The same signal a second time ends the program at once. A signal that was ignored when the
// program started (nohup, a background job) stays ignored.

#include <functional>

class QObject;

namespace QuitSignals {

// `quit` runs on `context`'s thread with the signal's number, for each signal that arrives.
void install(QObject *context, std::function<void(int signal)> quit);

// The first quit signal that arrived, or 0.
int received();

} // namespace QuitSignals
