/*
 * Brings a file written by an edit, a compression or a trim export, into the library. enterNewFile
 * builds the new entry, drops what was stored for a replaced original, expands the entry's folder,
 * commits the change and rebuilds the tree. Both apply methods go through it, then clear cached
 * media for the output, and for the original's URL when it was replaced, and bump the reload
 * counter so views load the new content. applyTrimExport also makes sure the new file is visible,
 * selects it and reports the size change in a toast.
 */
#include "AppStatePrivate.h"

#include "BookmarkService.h"
#include "PoolThreads.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cmath>


VideoFile AppState::enterNewFile(const VideoFile &source, const QUrl &outputURL, qint64 size,
                                 bool replacedOriginal, const std::optional<QDateTime> &created)
{
    const VideoFile fresh = videoForOutput(outputURL, size, QDateTime::currentDateTimeUtc(), created);
    LibraryChange change;
    if (replacedOriginal) {
        change.removed.insert(source.id);
        if (m_aiIndexEntries.contains(source.id)) {
            // The map is copied, edited and handed back through its setter, not changed in place,
            // so the change goes through the setter.
            VisualIndexMap entries = m_aiIndexEntries;
            entries.remove(source.id);
            setAiIndexEntries(entries);
        }
        // The words heard in the old content are not the new file's (its path may be the same).
        if (m_speechTranscripts.contains(source.id)) {
            TranscriptMap transcripts = m_speechTranscripts;
            transcripts.remove(source.id);
            setSpeechTranscripts(transcripts);
        }
        // Runs on the background pool with the service and id captured by value, so the task never
        // touches this; a missing service skips it.
        backgroundPool().start([services = d->services.onDeviceSearch, id = source.id] {
            if (services) services->forgetContent(id);
        });
    }
    change.appended.append(fresh);
    setAllVideos(change.applied(m_allVideos));
    // The output's folder is expanded so the new entry is visible once the tree is rebuilt.
    QSet<QString> expanded = m_expandedFolderIDs;
    expanded.insert(fresh.directoryPath);
    setExpandedFolderIDs(expanded);
    commitLibraryChange(change);
    rebuildTree(false);
    return fresh;
}

void AppState::applyCompressionResults(const BatchCompressionResult &resultArgument)
{
    // A local copy, so the fields read below do not depend on the caller's object while
    // enterNewFile changes the library.
    const BatchCompressionResult result = resultArgument;
    const VideoFile source = result.original;
    // A source without a creation date takes the current time as the new file's.
    enterNewFile(source, result.outputURL, result.compressedBytes, result.replacedOriginal,
                 source.createdDate.value_or(QDateTime::currentDateTimeUtc()));
    // The stored facts go before anything is reloaded, so no view reads the old file's.
    refreshMediaAfterEdit(result.outputURL, result.replacedOriginal, source);
}

void AppState::applyTrimExport(const VideoFile &sourceArgument, const QUrl &outputURL, qint64 outputSize,
                               bool replacedOriginal, const QString &remark)
{
    const VideoFile source = sourceArgument; // may refer into the library, which changes here
    const VideoFile fresh = enterNewFile(source, outputURL, outputSize, replacedOriginal,
                                         QDateTime::currentDateTimeUtc());
    openFoldersOf(fresh.directoryPath);

    // Looks for the new entry among the visible rows; if search or filters hide it, they are all
    // cleared and the tree is rebuilt.
    const bool shown = std::any_of(m_flattenedRows.cbegin(), m_flattenedRows.cend(), [&](const TreeRow &row) {
        return row.isVideo() && row.video().id == fresh.id;
    });
    if (!shown) {
        setIsAISearchMode(false);
        setSearchQuery(QString());
        if (m_activeSmartFilter != SmartFilter::all)
            setActiveSmartFilter(SmartFilter::all);
        setActiveExtensionFilter(std::nullopt);
        rebuildTree(false);
    }
    // The stored facts go before the selection moves, so the inspector never reads the old
    // file's facts under the new file's name.
    invalidateMedia(outputURL, replacedOriginal, source);
    // Queued, so it runs after the selection change below has been handled: it clears the cache
    // again and bumps the reload counter once more.
    QMetaObject::invokeMethod(this, [this, outputURL, replacedOriginal, source] {
        refreshMediaAfterEdit(outputURL, replacedOriginal, source);
    }, Qt::QueuedConnection);
    setPrimarySelectedVideoID(fresh.id);
    setSelectedVideoIDs({fresh.id});
    setShowInspector(true);
    setVideoReloadSignal(m_videoReloadSignal + 1);

    const qint64 s = source.fileSize;
    const qint64 n = outputSize;
    QString text = fresh.name + QStringLiteral(" (") + formatByteCount(n) + QStringLiteral(")");
    // Skipped when the source size is zero, which would divide by zero. Example: s = 1000, n = 250
    // gives 75, so the toast reads "name · 1000 B → 250 B (-75%)". When n ≥ s, or the saving
    // rounds below 1%, the plain "name (size)" text stays.
    if (s >= 1) {
        const double saving = double(std::max<qint64>(s - n, 0)) / double(s) * 100.0;
        const qint64 percent = std::llround(saving);
        if (percent >= 1)
            text = fresh.name + QStringLiteral(" \u00B7 ") + formatByteCount(s) + QStringLiteral(" \u2192 ") +
                   formatByteCount(n) + QStringLiteral(" (-") + QString::number(percent) + QStringLiteral("%)");
    }
    // A non-empty remark replaces the size summary and is shown with the second flag set.
    if (remark.isEmpty()) showToast(text, false, false);
    else showToast(remark, true, false);
}

void AppState::invalidateMedia(const QUrl &outputURL, bool replacedOriginal, const VideoFile &source)
{
    // Does nothing when no media cache service is present.
    if (MediaCacheInvalidator *media = d->services.mediaCache.get()) {
        media->invalidate(outputURL);
        if (replacedOriginal)
            media->invalidate(source.url());
    }
}

void AppState::refreshMediaAfterEdit(const QUrl &outputURL, bool replacedOriginal, const VideoFile &source)
{
    invalidateMedia(outputURL, replacedOriginal, source);
    setVideoReloadSignal(m_videoReloadSignal + 1);
}

// ---- moving, trashing, deleting, undo ----
