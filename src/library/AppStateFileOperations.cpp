/*
 * Moves, trashes, permanently deletes and undoes library videos on disk, and keeps the library,
 * selection, expanded folders and undo record in step. Each operation logs its progress in a
 * FileOperationJournal batch and marks the batch applied only after the library change is
 * committed; finishFileOperationRecovery reports batches a quit or kill left unfinished. Moves and
 * undos do quick renames on the calling thread and pass the files that must be copied to
 * runFileCopy. runFileCopy runs one worker thread at a time and posts progress and completion back
 * to the object's thread, dropping messages from an older run. finishMove and finishUndo apply the
 * results, whether they arrive at once or from the worker.
 */
#include "AppStatePrivate.h"
#include "FileNames.h"

#include "BookmarkService.h"
#include "FileOperationJournal.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>


void AppState::prepareMove(const VideoFolderNode &folder)
{
    // Collected before anything changes: the node may belong to the current tree.
    const QList<VideoFile> videos = folder.allVideosRecursive();
    // An empty folder opens no sheet and leaves the pending list as it was.
    if (videos.isEmpty())
        return;
    setVideosPendingMove(videos);
    setShowMoveSheet(true);
}

void AppState::moveSelected(const QUrl &destinationArgument)
{
    const QUrl destination = destinationArgument;
    // With nothing pending, the call does nothing and the sheet stays open.
    if (m_videosPendingMove.isEmpty())
        return;
    setShowMoveSheet(false);
    // Only one copy runs at a time: a second move is refused and its pending list dropped.
    if (isCopyingFiles()) {
        showToast(L10n::text(QStringLiteral("move.copyBusy"), m_language), true, false);
        setVideosPendingMove({});
        return;
    }
    // Renames are quick and done here; what has to be copied goes to the worker. Each file's
    // new place is logged as it gets there, for a quit or a kill before the end.
    auto batch = std::make_shared<FileOperationJournal::Batch>(FileOperationJournal::Batch::Kind::move,
                                                               m_videosPendingMove.size());
    QStringList failures;
    QList<MovedItemRecord> records;
    QList<VideoFile> toCopy;
    try {
        records = FileOperationService::move(m_videosPendingMove, destination, &failures, {}, &toCopy, batch.get());
    } catch (const FileOperationError &error) {
        // A partial failure that still leaves files to copy is not the end: its lines are kept and
        // the copy goes ahead. Any other error, or one with nothing left to copy, ends the move
        // here.
        if (toCopy.isEmpty() || error.kind() != FileOperationError::Kind::partialFailure) {
            showToast(error.localizedDescription(), true, false);
            setVideosPendingMove({});
            return;
        }
        failures = error.lines();
    }
    if (toCopy.isEmpty()) {
        finishMove(destination, records, failures);
        batch->applied();
        return;
    }
    // The outer lambda runs on the worker thread. The closure it returns is run on the object's
    // thread by runFileCopy and merges the renamed records and failures with those of the copy.
    runFileCopy([this, destination, records, failures, toCopy, batch](const FileOperationService::CopyControl &control) {
        QStringList copyFailures;
        QList<MovedItemRecord> copied;
        try {
            // No toCopy list is passed here, since nothing is deferred a second time; control
            // carries cancellation and progress.
            copied = FileOperationService::move(toCopy, destination, &copyFailures, control, nullptr, batch.get());
        } catch (const FileOperationError &error) {
            copyFailures = error.lines();
        }
        return std::function<void()>(
            [this, destination, all = records + copied, lines = failures + copyFailures, batch] {
                finishMove(destination, all, lines);
                batch->applied();
            });
    });
}

void AppState::finishMove(const QUrl &destination, const QList<MovedItemRecord> &records, const QStringList &failures)
{
    // Nothing moved: only failures, if any, are reported, and no undo record is set.
    if (records.isEmpty()) {
        if (!failures.isEmpty())
            showToast(FileOperationError::partialFailure(failures).localizedDescription(), true, false);
        setVideosPendingMove({});
        return;
    }
    LibraryChange change;
    // Keyed by the original id, so the selection below can follow each video to its new id.
    for (const MovedItemRecord &r : std::as_const(records)) {
        // A video moved out of the scope's folders is no longer part of this scope.
        if (isInsideActiveScope(r.newVideo.directoryPath))
            change.replaced.insert(r.originalVideo.id, r.newVideo);
        else
            change.removed.insert(r.originalVideo.id);
    }
    setAllVideos(change.applied(m_allVideos));
    // The primary selection follows its video to the new id, or is cleared if the video left the
    // scope.
    if (m_primarySelectedVideoID) {
        if (const auto it = change.replaced.constFind(*m_primarySelectedVideoID); it != change.replaced.cend())
            setPrimarySelectedVideoID(it->id);
        else if (change.removed.contains(*m_primarySelectedVideoID))
            setPrimarySelectedVideoID(std::nullopt);
    }
    QSet<QString> selected;
    // Each selected id is mapped the same way; ids untouched by the move stay selected.
    for (const QString &id : std::as_const(m_selectedVideoIDs)) {
        if (const auto it = change.replaced.constFind(id); it != change.replaced.cend())
            selected.insert(it->id);
        else if (!change.removed.contains(id))
            selected.insert(id);
    }
    setSelectedVideoIDs(selected);
    const QString destinationPath = standardizedPath(destination.toLocalFile());
    QSet<QString> expanded = m_expandedFolderIDs;
    expanded.insert(destinationPath);
    setExpandedFolderIDs(expanded);
    rememberMoveDestination(destination);
    commitLibraryChange(change);
    rebuildTree(false);
    // The undo record holds only the files that really moved, including those the worker copied.
    setLastUndoRecord(UndoRecord::moved(records));
    // The folder's last path component, e.g. "/Videos/Trips" gives "Trips".
    const QString name = destinationPath.mid(destinationPath.lastIndexOf('/') + 1);
    // A name taken in the destination gives the moved file another one: the toast says so, or
    // the user looks for the file under its old name.
    QStringList renamed;
    for (const MovedItemRecord &r : std::as_const(records))
        if (r.newVideo.name != r.originalVideo.name) renamed.append(r.newVideo.name);
    // E.g. 3 moved files, one renamed to "a 2.mov", gives "3 → Trips (" + the one-rename text + "
    // a 2.mov)"; with several renames only their count is shown.
    QString toast = QString::number(records.size()) + QStringLiteral(" \u2192 ") + name;
    if (renamed.size() == 1)
        toast += QStringLiteral(" (") + L10n::text(QStringLiteral("move.renamedOne"), language()) + QLatin1Char(' ') +
                 FileNames::display(renamed.first()) + QLatin1Char(')');
    else if (renamed.size() > 1)
        toast += QStringLiteral(" (") + QString::number(renamed.size()) + QLatin1Char(' ') +
                 L10n::text(QStringLiteral("move.renamedMany"), language()) + QLatin1Char(')');
    showToastThenFollowUp(toast, true, failures);
    setVideosPendingMove({});
}

bool AppState::isCopyingFiles() const { return d->fileCopy.running; }
qint64 AppState::fileCopyDone() const { return d->fileCopy.done; }
qint64 AppState::fileCopyTotal() const { return d->fileCopy.total; }

// Only asks the worker to stop; it sees the request through control.cancelled and still posts its
// completion.
void AppState::cancelFileCopy()
{
    if (d->fileCopy.running)
        d->fileCopy.thread.request_stop();
}

void AppState::runFileCopy(std::function<std::function<void()>(const FileOperationService::CopyControl &)> work)
{
    // Raised before anything else, so progress and completion posted by an earlier worker no
    // longer match and are ignored.
    const quint64 generation = ++d->fileCopy.generation;
    // The previous worker has posted its end already; this only waits for it to return.
    if (d->fileCopy.thread.joinable())
        d->fileCopy.thread.join();
    d->fileCopy.running = true;
    d->fileCopy.done = d->fileCopy.total = 0;
    emit fileCopyChanged();
    QPointer<AppState> self(this);
    // The worker gets a stop token; self is checked in each posted lambda before d is touched, so
    // nothing runs against a destroyed object.
    d->fileCopy.thread = std::jthread([self, this, generation, work = std::move(work)](std::stop_token stop) {
        FileOperationService::CopyControl control;
        control.cancelled = [stop] { return stop.stop_requested(); };
        // Progress is posted to the object's thread and dropped once the run has ended or a newer
        // run has started.
        control.progress = [self, this, generation](qint64 done, qint64 total) {
            QMetaObject::invokeMethod(this, [self, this, generation, done, total] {
                if (!self || generation != d->fileCopy.generation || !d->fileCopy.running)
                    return;
                d->fileCopy.done = done;
                d->fileCopy.total = total;
                emit fileCopyChanged();
            }, Qt::QueuedConnection);
        };
        std::function<void()> then = work(control);
        // The counters are reset before then runs, so finishMove or finishUndo already sees
        // isCopyingFiles() as false.
        QMetaObject::invokeMethod(this, [self, this, generation, then = std::move(then)] {
            if (!self || generation != d->fileCopy.generation)
                return;
            d->fileCopy.running = false;
            d->fileCopy.done = d->fileCopy.total = 0;
            emit fileCopyChanged();
            then();
        }, Qt::QueuedConnection);
    });
}

void AppState::rememberMoveDestination(const QUrl &destinationArgument)
{
    const QUrl destination = destinationArgument;
    // Most recent first, without duplicates by standardized path, up to kMaxRecentDestinations.
    // E.g. [A, B, C] with a move to B gives [B, A, C]. The list is saved to settings as local
    // paths.
    const QString path = standardizedPath(destination.toLocalFile());
    QList<QUrl> list;
    list.append(QUrl::fromLocalFile(path));
    for (const QUrl &url : std::as_const(m_recentMoveDestinations))
        if (standardizedPath(url.toLocalFile()) != path)
            list.append(url);
    if (list.size() > kMaxRecentDestinations)
        list.resize(kMaxRecentDestinations);
    setRecentMoveDestinations(list);
    QStringList paths;
    for (const QUrl &url : std::as_const(list))
        paths.append(url.toLocalFile());
    appSettings().setValue(kRecentDestinationsKey, paths);
}

// Drops the ids from the library, the selection and the primary selection, then commits and
// rebuilds; ids not in the library change nothing.
void AppState::removeFromLibrary(const QSet<QString> &ids)
{
    LibraryChange change;
    change.removed = ids;
    setAllVideos(change.applied(m_allVideos));
    QSet<QString> selected = m_selectedVideoIDs;
    for (const QString &id : ids)
        selected.remove(id);
    setSelectedVideoIDs(selected);
    if (m_primarySelectedVideoID && ids.contains(*m_primarySelectedVideoID))
        setPrimarySelectedVideoID(std::nullopt);
    commitLibraryChange(change);
    rebuildTree(false);
}

void AppState::moveSelectedToTrash(const QList<VideoFile> &videosArgument)
{
    const QList<VideoFile> videos = videosArgument;
    if (videos.isEmpty())
        return;
    // A plain local batch: trashing finishes inside this call, so nothing outlives it.
    FileOperationJournal::Batch batch(FileOperationJournal::Batch::Kind::trash, videos.size());
    QStringList failures;
    QList<TrashedItemRecord> records;
    try {
        records = FileOperationService::trash(videos, &failures, &batch);
    } catch (const FileOperationError &error) {
        showToast(error.localizedDescription(), true, false);
        return;
    }
    if (records.isEmpty())
        return;
    QSet<QString> ids;
    for (const TrashedItemRecord &r : std::as_const(records))
        ids.insert(r.originalVideo.id);
    // The library change is committed before the batch is marked applied, as with moves.
    removeFromLibrary(ids);
    batch.applied();
    // Replaces any earlier undo record, so only the latest operation can be undone.
    setLastUndoRecord(UndoRecord::trashed(records));
    showToastThenFollowUp(QString::number(records.size()) + QStringLiteral(" \u2192 ") +
                              L10n::text(QStringLiteral("inspector.trash"), m_language),
                          true, failures);
}

void AppState::deletePermanently()
{
    // The pending list and the alert are cleared first, even when the list is empty or the
    // deletion fails.
    const QList<VideoFile> videos = m_videosPendingPermanentDelete;
    setVideosPendingPermanentDelete({});
    setShowPermanentDeleteAlert(false);
    if (videos.isEmpty())
        return;
    FileOperationJournal::Batch batch(FileOperationJournal::Batch::Kind::remove, videos.size());
    QStringList failures;
    QList<VideoFile> removed;
    try {
        removed = FileOperationService::deletePermanently(videos, &failures, &batch);
    } catch (const FileOperationError &error) {
        showToast(error.localizedDescription(), true, false);
        return;
    }
    // Only files actually deleted leave the library; no undo record is set, since nothing can be
    // put back.
    QSet<QString> ids;
    for (const VideoFile &v : std::as_const(removed))
        ids.insert(v.id);
    removeFromLibrary(ids);
    batch.applied();
    showToastThenFollowUp(QString::number(removed.size()) + QStringLiteral(" deleted"), false, failures);
}

void AppState::undoLastOperation()
{
    if (!m_lastUndoRecord)
        return;
    // Refused while a copy runs; the record is kept, so the undo can be asked for later.
    if (isCopyingFiles()) {
        showToast(L10n::text(QStringLiteral("move.copyBusy"), m_language), true, false);
        return;
    }
    const UndoRecord record = *m_lastUndoRecord;
    // Cleared before the files move; finishUndo puts it back only when nothing was restored and
    // nothing failed.
    setLastUndoRecord(std::nullopt);
    // Counts the items of the record's own kind: moved items for a move, trashed items for a
    // trash.
    auto batch = std::make_shared<FileOperationJournal::Batch>(
        FileOperationJournal::Batch::Kind::undo,
        record.kind == UndoRecord::Kind::moved ? record.movedItems.size() : record.trashedItems.size());
    QStringList failures;
    QList<VideoFile> restored;
    UndoRecord toCopy;
    try {
        restored = FileOperationService::undo(record, &failures, {}, &toCopy, batch.get());
    } catch (const FileOperationError &error) {
        // As with moves, an error is fatal only when nothing is left to copy; otherwise its lines
        // join the failures.
        if (toCopy.movedItems.isEmpty() && toCopy.trashedItems.isEmpty()) {
            showToast(error.localizedDescription(), true, false);
            return;
        }
        failures = error.lines();
    }
    if (toCopy.movedItems.isEmpty() && toCopy.trashedItems.isEmpty()) {
        finishUndo(record, restored, failures);
        batch->applied();
        return;
    }
    // Putting files back across file systems copies them, as the move did.
    runFileCopy([this, record, restored, failures, toCopy, batch](const FileOperationService::CopyControl &control) {
        QStringList copyFailures;
        QList<VideoFile> copied;
        try {
            copied = FileOperationService::undo(toCopy, &copyFailures, control, nullptr, batch.get());
        } catch (const FileOperationError &error) {
            copyFailures = error.lines();
        }
        return std::function<void()>([this, record, all = restored + copied, lines = failures + copyFailures, batch] {
            finishUndo(record, all, lines);
            batch->applied();
        });
    });
}

void AppState::finishUndo(const UndoRecord &record, const QList<VideoFile> &restored, const QStringList &failures)
{
    // Nothing restored and failures reported: the failures are shown and the record stays cleared.
    if (restored.isEmpty() && !failures.isEmpty()) {
        showToast(FileOperationError::partialFailure(failures).localizedDescription(), true, false);
        return;
    }
    if (restored.isEmpty()) {
        // Stopped before anything was put back: every file is still where the operation left it, so
        // the same undo can be asked for again.
        setLastUndoRecord(record);
        showToast(L10n::text(QStringLiteral("toast.undoStopped"), m_language), false, true);
        return;
    }
    LibraryChange change;
    if (record.kind == UndoRecord::Kind::moved) {
        // Only the videos that really left their new place go; a failed item stays put.
        for (const MovedItemRecord &r : record.movedItems)
            if (struct stat st {}; ::lstat(FileNames::encode(r.newVideo.id).constData(), &st) != 0)
                change.removed.insert(r.newVideo.id);
    }
    // Restored videos outside the active scope come back on disk but not into the library.
    for (const VideoFile &v : std::as_const(restored))
        if (isInsideActiveScope(v.directoryPath))
            change.appended.append(v);
    setAllVideos(change.applied(m_allVideos));
    commitLibraryChange(change);
    rebuildTree(false);
    if (!restored.isEmpty()) {
        // Selects the first restored video that is in scope, if any.
        const auto first = std::find_if(restored.cbegin(), restored.cend(),
                                        [&](const VideoFile &v) { return isInsideActiveScope(v.directoryPath); });
        if (first != restored.cend())
            selectVideo(*first);
    }
    showToastThenFollowUp(L10n::text(QStringLiteral("toast.undo"), m_language) + QStringLiteral(" (") +
                              QString::number(restored.size()) + QStringLiteral(")"),
                          false, failures);
}

void AppState::finishFileOperationRecovery(const FileOperationJournal::Recovery &recovery)
{
    // The logs go only once the corrected library is on the disk: a kill before that finds
    // them again.
    if (recovery.changed) {
        writeScopeCache();
        waitForCacheWrites();
    }
    // Runs whether or not the library changed, after any cache write has finished.
    FileOperationJournal::dropRecovered(recovery);
    QStringList told;
    // One line per interrupted batch: its kind, items done out of total, and a shared note; any
    // kind other than trash, delete or undo reads as a move.
    for (const FileOperationJournal::Recovery::Run &run : recovery.interrupted) {
        using Kind = FileOperationJournal::Batch::Kind;
        const char *key = run.kind == Kind::trash    ? "recovery.trash"
                          : run.kind == Kind::remove ? "recovery.delete"
                          : run.kind == Kind::undo   ? "recovery.undo"
                                                     : "recovery.move";
        QString line = L10n::text(QLatin1String(key), m_language) + QStringLiteral(" (") + QString::number(run.done) +
                       QLatin1Char('/') + QString::number(run.total) + QStringLiteral("). ") +
                       L10n::text(QStringLiteral("recovery.shown"), m_language);
        // At most three names of files found at both places are listed, e.g. five paths show three
        // names and " …".
        if (!run.atBothPlaces.isEmpty()) {
            QStringList names;
            for (const QString &path : run.atBothPlaces.mid(0, 3))
                names << FileNames::display(path.mid(path.lastIndexOf(QLatin1Char('/')) + 1));
            line += QLatin1Char('\n') + L10n::text(QStringLiteral("recovery.bothPlaces"), m_language) +
                    QLatin1Char(' ') + names.join(QStringLiteral(", ")) +
                    (run.atBothPlaces.size() > 3 ? QStringLiteral(" \u2026") : QString());
        }
        told << line;
    }
    // All the lines go into a single toast; with no interrupted batch, nothing is shown.
    if (!told.isEmpty())
        showToast(told.join(QLatin1Char('\n')), true, false);
}
