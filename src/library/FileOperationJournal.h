#pragma once

// A note of each file-operation step that a kill could leave half done: the hidden copy of
// a move between file systems, and a Trash entry's .trashinfo written before its file
// arrives or after it left. The note is made before the step and removed after it; at the
// next start `tidyInterrupted` removes what the notes of ended processes still point at.
// A note whose folder cannot be reached (a drive not plugged in) is kept for a later start.
//
// Beside them, a batch of moves, Trash moves, deletions or an undo keeps one log of what each
// of its files became, appended as each one is done: a run ended by a quit or a kill before
// the library heard of its results leaves that log, and the next start applies it to the
// stored library (`recoverBatches`) and tells the user. The notes lie beside the exports'
// journal, under names of their own.

#include "ScopeCache.h"

#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <atomic>

namespace FileOperationJournal {

// "<data>/Lumenkite/PartialOutputs".
QString folder();

// The hidden name a move gives the copy it makes: ".lumenkite-move-" and six characters.
bool isMoveTemporaryName(const QByteArray &fileName);

// One step's note, kept while the object lives. A note that cannot be written only costs
// the tidying after a kill.
class Note {
public:
    enum class Kind { moveTemporary, trashInfo };
    // `path`: the temporary copy, or the .trashinfo file; the exact bytes.
    Note(Kind kind, const QByteArray &path, const QString &folder = FileOperationJournal::folder());
    ~Note();
    Note(const Note &) = delete;
    Note &operator=(const Note &) = delete;

private:
    QByteArray m_file;
};

struct Tidied {
    int removedTemporaries = 0; // half-made copies of moves
    int removedTrashInfos = 0;  // .trashinfo files whose file never reached the Trash
};

// Tidies after every note whose process is gone; only a regular file of a move's own naming
// and a .trashinfo with no file beside it are ever removed. Cheap when there is nothing.
Tidied tidyInterrupted(const QString &folder = FileOperationJournal::folder());

// One batch's log. Made before the batch touches a file; each done file is appended at once
// (one write, no flush: a kill keeps what the kernel has). Kept while the object lives, and
// after, until `applied` is called: the log is then the only record of the results.
class Batch {
public:
    enum class Kind { move, trash, remove, undo };
    Batch(Kind kind, qsizetype total, const QString &folder = FileOperationJournal::folder());
    ~Batch();
    Batch(const Batch &) = delete;
    Batch &operator=(const Batch &) = delete;

    // The file at `from` now lies at `to` (into the Trash, or nowhere for a deletion: empty).
    void done(const QString &from, const QString &to);
    // A copy is in place at `to` and its original at `from` is about to be removed: were it
    // not, the file is at both places.
    void placed(const QString &from, const QString &to);
    // The results are in the library: the log goes once the library's file is written.
    void applied();

private:
    void append(const QByteArray &line);
    QMutex m_mutex;
    QByteArray m_file;
    int m_fd = -1;
    Kind m_kind;
    std::atomic_int m_files{0};
    bool m_applied = false;
};

// Whether a batch of this process is running (its results not yet in the library).
int batchesRunning();

// Removes the logs of this process's batches whose results were applied; called once the
// library's file holds them.
void dropAppliedBatches();

// What the logs of ended processes said.
struct Recovery {
    struct Run {
        FileOperationJournal::Batch::Kind kind = FileOperationJournal::Batch::Kind::move;
        qsizetype total = 0;
        qsizetype done = 0;        // files that had left their place
        QStringList atBothPlaces;  // copies in place whose originals were not removed
    };
    QList<Run> interrupted;      // runs that ended before the library heard of them
    QList<QByteArray> logs;        // to remove once the corrected library is written
    bool changed = false;          // whether `cache` was changed
};

// Applies the logs of ended processes to `cache`, checking every file on the disk: an entry
// whose file has left its place goes, and the file's new place (when a scope holds it and
// the file is there) is listed. A log with a file that cannot be reached (a drive not plugged
// in) is applied as far as can be seen and kept, told already, for a later start to finish.
// Undo is not offered for such runs.
Recovery recoverBatches(ScopeCache &cache, const QList<ScanScope> &volumes = {},
                        const QString &folder = FileOperationJournal::folder());
// Removes the logs a recovery applied.
void dropRecovered(const Recovery &recovery);

} // namespace FileOperationJournal
