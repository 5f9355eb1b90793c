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
void keepOnlyStandardStreams(QProcess &process, std::function<void()> alsoInChild = {});

} // namespace ChildProcesses
