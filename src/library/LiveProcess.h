#pragma once

#include <QString>
#include <QtGlobal>

// Whether a process that left a note of its work (a journal, a record of partial output, a
// download's folder) still runs: its work is then never tidied from under it.
namespace LiveProcess {

// Whether the process `pid` that wrote the note at `note` may still be at work. Inside a
// folder this process holds alone (see `holdAlone`) the answer is exact: only this process
// writes there, so a note of any other process is one an ended process left. Elsewhere the
// process must exist, not be a zombie, and have started before the note was last written
// (a later one merely reuses the id); one of another user that cannot be looked into counts
// as running.
bool alive(qint64 pid, const QString &note);

// Says that this process is the only one that writes notes in `folder` (it holds the data
// folder's lock) for as long as it runs.
void holdAlone(const QString &folder);

} // namespace LiveProcess
