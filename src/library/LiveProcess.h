#pragma once

#include <QtGlobal>

// Whether a process that left a note of its work (a journal, a record of partial output, a
// download's folder) still runs: its work is then never tidied from under it.
namespace LiveProcess {

// True while a process of that id exists (also one of another user, which cannot be signalled).
bool alive(qint64 pid);

} // namespace LiveProcess
