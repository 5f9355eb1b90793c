#pragma once

#include <functional>

class QProcess;

// A program this one starts keeps only its standard streams. Libraries in this process
// open pipes for their own children without close-on-exec (GStreamer's registry scan does,
// for its scanner): a child of ours started at that moment would hold those pipes' ends for
// its whole life, and the library's reader would wait for it, in the CLIP helper's case
// until the program ends, which then waits for that reader.
namespace ChildProcesses {

// In a child between fork and exec: every descriptor past the standard three is closed at
// the exec. Only async-signal-safe calls.
void closeInheritedAtExec() noexcept;

// `process` starts its program that way; `alsoInChild`, if given, runs in the child after.
// While it runs, the program is among those killAll() ends.
void keepOnlyStandardStreams(QProcess &process, std::function<void()> alsoInChild = {});

// Kills every program started that way that still runs: for the end of a program that can
// no longer wait for their owners.
void killAll() noexcept;

} // namespace ChildProcesses
