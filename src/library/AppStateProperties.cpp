/*
 * Setters for AppState's properties. Each one stores the new value through assign and emits that
 * property's change signal only when assign reports a change. Where other values are derived from
 * the property, the setter passes Derived flags to invalidate so those values are marked stale.
 * Some setters also call a hook on every call, even when nothing changed. Others touch state held
 * in d: rowsGeneration, automaticExpansion, cacheUnwritten and the filtered list cleared by
 * forgetFiltered. Within each setter, the order of invalidate, forgetFiltered, the hook and the
 * signals is deliberate.
 */
#include "AppStatePrivate.h"

#include "BookmarkService.h"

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


// ---- setters ----

void AppState::setLanguage(AppLanguage value)
{
    // lastScan is marked stale here and also in setLastScanDate, so it is rebuilt whenever either
    // the language or the scan date changes.
    if (assign(m_language, value)) {
        emit languageChanged();
        invalidate(Derived::lastScan);
    }
    // The hook runs even when the language is unchanged, so it must cope with being called again
    // for the same value.
    languageHook();
}

void AppState::setAppearance(AppAppearance value)
{
    if (assign(m_appearance, value)) {
        emit appearanceChanged();
    }
}

void AppState::setCompactSingleChildFolders(bool value)
{
    if (assign(m_compactSingleChildFolders, value)) {
        emit compactSingleChildFoldersChanged();
    }
    // Like the language hook, this runs on every call, not only when the flag flips.
    compactSingleChildFoldersHook();
}

void AppState::setSortOrder(VideoSortOrder value)
{
    if (assign(m_sortOrder, value)) {
        emit sortOrderChanged();
    }
    // Called whether or not the order changed, after any change signal has gone out.
    sortOrderHook();
}

void AppState::setIncludePhotosLibrary(bool value)
{
    if (assign(m_includePhotosLibrary, value)) {
        emit includePhotosLibraryChanged();
        // scopeKey is made stale both here and in setActiveScope, so a change to either one yields
        // a fresh key.
        invalidate(Derived::scopeKey);
    }
    // Runs after scopeKey has been invalidated, so the hook never reads a key made for the old
    // setting.
    includePhotosLibraryHook();
}

void AppState::setActiveScope(const ScanScope &value)
{
    if (assign(m_activeScope, value)) {
        emit activeScopeChanged();
        invalidate(Derived::scopeKey);
    }
}

void AppState::setExternalVolumes(const QList<ScanScope> &value)
{
    if (assign(m_externalVolumes, value)) {
        emit externalVolumesChanged();
    }
}

void AppState::setCustomScopes(const QList<ScanScope> &value)
{
    if (assign(m_customScopes, value)) {
        emit customScopesChanged();
    }
}

void AppState::setIsScanning(bool value)
{
    if (assign(m_isScanning, value)) {
        emit isScanningChanged();
    }
}

void AppState::setScanStatusPath(const std::optional<QString> &value)
{
    if (assign(m_scanStatusPath, value)) {
        emit scanStatusPathChanged();
    }
}

void AppState::setDeniedFolders(const QStringList &value)
{
    if (assign(m_deniedFolders, value)) {
        emit deniedFoldersChanged();
    }
}

void AppState::setLastScanDate(const std::optional<QDateTime> &value)
{
    if (assign(m_lastScanDate, value)) {
        emit lastScanDateChanged();
        invalidate(Derived::lastScan);
    }
}

void AppState::setIsShowingCachedScan(bool value)
{
    if (assign(m_isShowingCachedScan, value)) {
        emit isShowingCachedScanChanged();
    }
}

void AppState::setIsLibraryPartial(bool value)
{
    if (assign(m_isLibraryPartial, value)) {
        emit isLibraryPartialChanged();
    }
}

void AppState::setScopeCache(const ScopeCache &value)
{
    // This runs first, before m_scopeCache is compared or replaced.
    joinScopeCacheLoad();
    // Records are told apart by their lists' storage, not their contents: comparing a rescan's
    // million videos with the last scan's held the window up, and an equal-content list in
    // other storage is taken too, so the one left behind can be freed.
    const auto sameRecord = [](const CachedScopeScan &a, const CachedScopeScan &b) {
        // Sizes and data pointers are compared before anything else, so a rescan's large list is
        // never compared element by element. For example, two lists of 500 equal videos held in
        // separate storage count as different records.
        return a.videos.size() == b.videos.size() && a.videos.constData() == b.videos.constData() &&
               a.scopeKey == b.scopeKey && a.deniedFolders == b.deniedFolders && a.scannedAt == b.scannedAt;
    };
    // The caches match only if they have the same size and every key in value maps to a record in
    // m_scopeCache that sameRecord accepts. Returning early keeps the change signal and the
    // unwritten flag from firing.
    bool same = m_scopeCache.size() == value.size();
    for (auto it = value.cbegin(); same && it != value.cend(); ++it) {
        const auto mine = m_scopeCache.constFind(it.key());
        same = mine != m_scopeCache.cend() && sameRecord(*mine, *it);
    }
    if (same)
        return;
    // The cache replaced may hold the last copy of a large library: taken apart on a worker.
    releaseOnWorker(std::make_shared<ScopeCache>(std::exchange(m_scopeCache, value)));
    // This is set only when the cache really was replaced; an identical cache returns above and
    // leaves it untouched.
    d->cacheUnwritten = true;
    emit scopeCacheChanged();
}

void AppState::setAllVideos(const QList<VideoFile> &value)
{
    if (assign(m_allVideos, value)) {
        // What is derived from the list goes first: a reader of the new list must not get the
        // old list's index (the one made while the cache was read would be lost with it).
        invalidate(Derived::filtered | Derived::libraryCounts | Derived::indexedCount | Derived::lookup | Derived::primary | Derived::selection);
        emit allVideosChanged();
    }
    // Even an empty list is a library given: a scan that starts empties it first.
    if (std::exchange(m_isAwaitingLibrary, false))
        emit isLoadingLibraryChanged();
}

void AppState::setTreeRoots(const QList<VideoFolderNodePtr> &value)
{
    if (assign(m_treeRoots, value)) {
        emit treeRootsChanged();
    }
}

void AppState::setFlattenedRows(const QList<TreeRow> &value)
{
    // The generation is bumped on every call, even when the rows are equal, so rows a worker
    // started earlier are always treated as stale.
    ++d->rowsGeneration; // rows still being made on a worker are older than these
    if (assign(m_flattenedRows, value)) {
        emit flattenedRowsChanged();
    }
}

void AppState::setExpandedFolderIDs(const QSet<QString> &value)
{
    // Any explicit call turns off automatic expansion, even when the set passed equals the current
    // one.
    d->automaticExpansion = false;
    if (assign(m_expandedFolderIDs, value)) {
        emit expandedFolderIDsChanged();
    }
}

// A filter forgets the filtered list before the widgets hear of it, and tells of the list
// right after with nothing changed between: a widget that refreshed for the filter has shown
// that list already (told the other way round, the pane refreshed twice at each view or format).
void AppState::setActiveSmartFilter(SmartFilter value)
{
    if (assign(m_activeSmartFilter, value)) {
        // forgetFiltered runs before either signal, so handlers of activeSmartFilterChanged
        // already see the filtered list cleared.
        d->forgetFiltered();
        emit activeSmartFilterChanged();
        emit filteredVideosChanged();
    }
}

void AppState::setActiveExtensionFilter(const std::optional<QString> &value)
{
    if (assign(m_activeExtensionFilter, value)) {
        // The same order as the smart filter: forget first, then the filter's signal, then
        // filteredVideosChanged.
        d->forgetFiltered();
        emit activeExtensionFilterChanged();
        emit filteredVideosChanged();
    }
}

void AppState::setSearchQuery(const QString &value)
{
    if (assign(m_searchQuery, value)) {
        // Outside AI search mode, the filtered list is cleared and filteredVideosChanged is
        // emitted. In AI mode the setter only invalidates filtered and emits no list signal.
        if (!m_isAISearchMode) {
            // The tree's rebuild (on its worker when large) starts before the widgets hear of
            // the new query: they then catch up while it is built, instead of it waiting for them.
            d->forgetFiltered();
            searchQueryHook();
            emit searchQueryChanged();
            emit filteredVideosChanged();
            // The return keeps searchQueryHook from running a second time. Each path therefore
            // calls it exactly once: here for a changed query outside AI mode, or at the end for
            // AI mode and unchanged queries.
            return;
        }
        emit searchQueryChanged();
        invalidate(Derived::filtered);
    }
    searchQueryHook();
}

void AppState::setIsAISearchMode(bool value)
{
    if (assign(m_isAISearchMode, value)) {
        emit isAISearchModeChanged();
        // Only filtered is made stale; the hook follows on every call.
        invalidate(Derived::filtered);
    }
    isAISearchModeHook();
}

void AppState::setAiEngineStatus(const OnDeviceAIEngineStatus &value)
{
    if (assign(m_aiEngineStatus, value)) {
        emit aiEngineStatusChanged();
    }
}

void AppState::setAiIndexEntries(const VisualIndexMap &value)
{
    if (assign(m_aiIndexEntries, value)) {
        emit aiIndexEntriesChanged();
        // indexedCount is invalidated both here and when the MobileCLIP install flag changes.
        invalidate(Derived::indexedCount);
    }
}

void AppState::setAiSearchScores(const ScoreMap &value)
{
    if (assign(m_aiSearchScores, value)) {
        emit aiSearchScoresChanged();
        // New scores change what the filtered list holds, unlike setAiSearchHits below, which
        // invalidates nothing.
        invalidate(Derived::filtered);
    }
}

void AppState::setAiSearchHits(const SearchHitMap &value)
{
    if (assign(m_aiSearchHits, value)) {
        emit aiSearchHitsChanged();
    }
}

void AppState::setIsAIIndexing(bool value)
{
    if (assign(m_isAIIndexing, value)) {
        emit isAIIndexingChanged();
    }
}

void AppState::setAiIndexedCount(int value)
{
    if (assign(m_aiIndexedCount, value)) {
        emit aiIndexedCountChanged();
    }
}

void AppState::setAiTotalToIndex(int value)
{
    if (assign(m_aiTotalToIndex, value)) {
        emit aiTotalToIndexChanged();
    }
}

void AppState::setAiSkippedICloudCount(int value)
{
    if (assign(m_aiSkippedICloudCount, value)) {
        emit aiSkippedICloudCountChanged();
    }
}

void AppState::setAiSkippedUnreadableCount(int value)
{
    if (assign(m_aiSkippedUnreadableCount, value)) {
        emit aiSkippedUnreadableCountChanged();
    }
}

void AppState::setAiVideosPerSecond(double value)
{
    if (assign(m_aiVideosPerSecond, value)) {
        emit aiVideosPerSecondChanged();
    }
}

void AppState::setAiETAText(const std::optional<QString> &value)
{
    if (assign(m_aiETAText, value)) {
        emit aiETATextChanged();
    }
}

void AppState::setIsAISearchRunning(bool value)
{
    if (assign(m_isAISearchRunning, value)) {
        emit isAISearchRunningChanged();
    }
}

void AppState::setIsMobileCLIPInstalled(bool value)
{
    if (assign(m_isMobileCLIPInstalled, value)) {
        emit isMobileCLIPInstalledChanged();
        invalidate(Derived::indexedCount);
    }
}

void AppState::setIsSpeechModelInstalled(bool value)
{
    if (assign(m_isSpeechModelInstalled, value))
        emit isSpeechModelInstalledChanged();
}

void AppState::setAiModelInstalledSizeText(const std::optional<QString> &value)
{
    if (assign(m_aiModelInstalledSizeText, value)) {
        emit aiModelInstalledSizeTextChanged();
    }
}

void AppState::setInstalledModelBytes(qint64 scene, qint64 speech)
{
    // Bitwise | makes both assign calls run. With ||, a change to scene would short-circuit and
    // leave speech unstored. One change to either byte count emits a single signal.
    const bool changed = assign(m_sceneModelInstalledBytes, scene) | assign(m_speechModelInstalledBytes, speech);
    if (changed)
        emit aiModelInstalledSizeTextChanged();
}

void AppState::setIsDownloadingAIModel(bool value)
{
    if (assign(m_isDownloadingAIModel, value)) {
        emit isDownloadingAIModelChanged();
    }
}

void AppState::setAiModelDownloadProgress(double value)
{
    if (assign(m_aiModelDownloadProgress, value)) {
        emit aiModelDownloadProgressChanged();
    }
}

void AppState::setAiModelDownloadStage(const QString &value)
{
    if (assign(m_aiModelDownloadStage, value)) {
        emit aiModelDownloadStageChanged();
    }
}

void AppState::setAiModelDownloadError(const QString &value)
{
    if (assign(m_aiModelDownloadError, value)) {
        emit aiModelDownloadErrorChanged();
    }
}

void AppState::setSpeechTranscripts(const TranscriptMap &value)
{
    if (assign(m_speechTranscripts, value)) {
        emit speechTranscriptsChanged();
    }
}

void AppState::setTranscribingVideoIDs(const QSet<QString> &value)
{
    if (assign(m_transcribingVideoIDs, value)) {
        // A transcription that ended or was stopped has no progress to show any more.
        m_transcriptionProgress.removeIf([&](const auto &entry) { return !value.contains(entry.key()); });
        emit transcribingVideoIDsChanged();
    }
}

void AppState::setPrimarySelectedVideoID(const std::optional<QString> &value)
{
    if (assign(m_primarySelectedVideoID, value)) {
        emit primarySelectedVideoIDChanged();
        // A new primary ID makes both the primary-derived value and the selection stale, while
        // setSelectedVideoIDs invalidates only selection.
        invalidate(Derived::primary | Derived::selection);
    }
}

void AppState::setSelectedVideoIDs(const QSet<QString> &value)
{
    if (assign(m_selectedVideoIDs, value)) {
        emit selectedVideoIDsChanged();
        invalidate(Derived::selection);
    }
}

void AppState::setIsTheaterMode(bool value)
{
    if (assign(m_isTheaterMode, value)) {
        emit isTheaterModeChanged();
    }
}

void AppState::setPlaybackToggleSignal(int value)
{
    // These counter setters emit only when the number differs. A caller that wants to fire again
    // must pass a new value, such as the current one plus one; repeating the same number does
    // nothing.
    if (assign(m_playbackToggleSignal, value)) {
        emit playbackToggleSignalChanged();
    }
}

void AppState::setFullscreenRequestSignal(int value)
{
    if (assign(m_fullscreenRequestSignal, value)) {
        emit fullscreenRequestSignalChanged();
    }
}

void AppState::setVideoReloadSignal(int value)
{
    if (assign(m_videoReloadSignal, value)) {
        emit videoReloadSignalChanged();
    }
}

void AppState::setPendingSeekTimestamp(const std::optional<double> &value)
{
    // The timestamp has its own signal, separate from pendingSeekSignal. Setting the same
    // timestamp twice emits nothing, so the counter is what can trigger a repeat seek.
    if (assign(m_pendingSeekTimestamp, value)) {
        emit pendingSeekTimestampChanged();
    }
}

void AppState::setPendingSeekSignal(int value)
{
    if (assign(m_pendingSeekSignal, value)) {
        emit pendingSeekSignalChanged();
    }
}

void AppState::setShowInspector(bool value)
{
    if (assign(m_showInspector, value)) {
        emit showInspectorChanged();
    }
}

void AppState::setShowCommandPalette(bool value)
{
    if (assign(m_showCommandPalette, value)) {
        emit showCommandPaletteChanged();
    }
}

void AppState::setShowMoveSheet(bool value)
{
    if (assign(m_showMoveSheet, value)) {
        emit showMoveSheetChanged();
    }
}

void AppState::setShowDuplicatesSheet(bool value)
{
    if (assign(m_showDuplicatesSheet, value)) {
        emit showDuplicatesSheetChanged();
    }
}

void AppState::setShowBatchCompressSheet(bool value)
{
    if (assign(m_showBatchCompressSheet, value)) {
        emit showBatchCompressSheetChanged();
    }
}

void AppState::setVideosPendingCompression(const QList<VideoFile> &value)
{
    // The pending lists (compression, move, permanent delete) are compared as whole lists, so
    // reassigning equal contents emits nothing.
    if (assign(m_videosPendingCompression, value)) {
        emit videosPendingCompressionChanged();
    }
}

void AppState::setShowStorageInsightsSheet(bool value)
{
    if (assign(m_showStorageInsightsSheet, value)) {
        emit showStorageInsightsSheetChanged();
    }
}

void AppState::setShowOnboarding(bool value)
{
    if (assign(m_showOnboarding, value)) {
        emit showOnboardingChanged();
    }
}

void AppState::setVideoPendingEdit(const std::optional<VideoFile> &value)
{
    if (assign(m_videoPendingEdit, value)) {
        emit videoPendingEditChanged();
    }
}

void AppState::setVideosPendingMove(const QList<VideoFile> &value)
{
    if (assign(m_videosPendingMove, value)) {
        emit videosPendingMoveChanged();
    }
}

void AppState::setVideosPendingPermanentDelete(const QList<VideoFile> &value)
{
    if (assign(m_videosPendingPermanentDelete, value)) {
        emit videosPendingPermanentDeleteChanged();
    }
}

void AppState::setShowPermanentDeleteAlert(bool value)
{
    if (assign(m_showPermanentDeleteAlert, value)) {
        emit showPermanentDeleteAlertChanged();
    }
}

void AppState::setRecentMoveDestinations(const QList<QUrl> &value)
{
    if (assign(m_recentMoveDestinations, value)) {
        emit recentMoveDestinationsChanged();
    }
}

void AppState::setActiveToast(const std::optional<ToastMessage> &value)
{
    // A toast equal to the active one emits no signal, and an empty optional clears it with a
    // single signal.
    if (assign(m_activeToast, value)) {
        emit activeToastChanged();
    }
}

void AppState::setLastUndoRecord(const std::optional<UndoRecord> &value)
{
    // Storing the same undo record again is silent; only a different record or a cleared optional
    // notifies listeners.
    if (assign(m_lastUndoRecord, value)) {
        emit lastUndoRecordChanged();
    }
}
