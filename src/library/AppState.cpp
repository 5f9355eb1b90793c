#include "AppStatePrivate.h"
#include "BackgroundPriority.h"

#include "AtomicFileSave.h"
#include "BookmarkService.h"
#include "FileNames.h"
#include "FileOperationJournal.h"
#include "HeapRelease.h"
#include "PoolThreads.h"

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
#include <numeric>



bool AppState::sameRows(const QList<TreeRow> &a, const QList<TreeRow> &b)
{
    const auto same = [](const TreeRow &a, const TreeRow &b) {
        return a.kind == b.kind && a.depth == b.depth && a.isLastInParent == b.isLastInParent &&
               a.isExpanded == b.isExpanded && a.ancestorHasNextSibling == b.ancestorHasNextSibling &&
               a.folderNode == b.folderNode &&
               (a.videoFile == b.videoFile || (a.videoFile && b.videoFile && *a.videoFile == *b.videoFile));
    };
    // Read through const views: a list shares its rows with the window's, and a non-const
    // begin() copied every one of them here (a million rows when a reflatten changed nothing).
    return a.isSharedWith(b) || (a.size() == b.size() && std::equal(a.cbegin(), a.cend(), b.cbegin(), same));
}

bool AppState::assign(QList<TreeRow> &field, const QList<TreeRow> &value)
{
    if (sameRows(field, value))
        return false;
    field = value;
    return true;
}

// ---- AppAppearance ----

namespace AppAppearanceInfo {
const QList<AppAppearance> &allCases()
{
    static const QList<AppAppearance> all{AppAppearance::system, AppAppearance::light, AppAppearance::dark};
    return all;
}
QString rawValue(AppAppearance a)
{
    switch (a) {
    case AppAppearance::system: return QStringLiteral("system");
    case AppAppearance::light: return QStringLiteral("light");
    case AppAppearance::dark: return QStringLiteral("dark");
    }
    return {};
}
std::optional<AppAppearance> fromRawValue(const QString &raw)
{
    for (AppAppearance a : allCases())
        if (rawValue(a) == raw)
            return a;
    return std::nullopt;
}
QString titleKey(AppAppearance a) { return QStringLiteral("appearance.") + rawValue(a); }
} // namespace AppAppearanceInfo

namespace AppStateDetail {

// Off Qt's global pool, which paints and scales images for the window in parts; like it, it
// is waited for when the application object ends, not when a state goes. Waiting only in its
// own destructor is too late: the statics a job still reads (Qt's locale and collation data,
// ours) may be gone by then.
QThreadPool &indexWarmingPool()
{
    static QThreadPool &pool = []() -> QThreadPool & {
        static QThreadPool p;
        p.setMaxThreadCount(1);
        qAddPostRoutine([] { indexWarmingPool().waitForDone(); });
        return p;
    }();
    return pool;
}

// A large library's searchable names and sort orders, made ahead so the first search and the
// first change of the sort order find them ready; not for an index the state let go of
// meanwhile (the library changed).
void completeIndex(const std::weak_ptr<const LibraryIndex> &weak, const QList<VideoSortOrder> &orders)
{
    if (const auto index = weak.lock())
        index->totals();
    if (const auto index = weak.lock())
        index->foldedNames();
    if (const auto index = weak.lock(); index && !index->nameRanksReady()) {
        index->nameRanks();
        // Ranking the names took collation keys on several threads' heaps, free again now.
        releaseFreeHeap();
    }
    for (VideoSortOrder order : orders)
        if (const auto index = weak.lock())
            index->sortPermutation(order);
}

// The same, off the GUI thread.
void warmIndexInBackground(const std::shared_ptr<const LibraryIndex> &index)
{
    if (index->size() >= AppState::kBackgroundRebuildMinimum)
        indexWarmingPool().start(
            inBackground([weak = std::weak_ptr<const LibraryIndex>(index), orders = VideoSortOrderInfo::allCases()] {
                completeIndex(weak, orders);
            }));
}

} // namespace AppStateDetail

// ---- start-up ----

AppState::AppState(QObject *parent) : AppState(Services{}, parent) {}

AppState::AppState(Services services, QObject *parent) : QObject(parent), d(std::make_unique<Private>())
{
    setServices(std::move(services));
    // Each worker's thread is made now and stays: a thread made later, while a player opens
    // its libraries on another thread, waits for the loader, and the window with it (at a
    // scan's first thousands of videos, for about a tenth of a second). The rebuilds' thread
    // makes the others (the destructor waits for that pool first): made here one by one, they
    // took a third of a millisecond of the window's start.
    for (QThreadPool *pool : {&d->rebuildPool, &d->refreshPool, &d->releasePool, &d->mergePool})
        pool->setMaxThreadCount(1);
    makePoolThreadsNow({&d->rebuildPool, &d->refreshPool, &d->releasePool, &d->mergePool, &indexWarmingPool()});
    d->scanRebuildTimer.setSingleShot(true);
    connect(&d->scanRebuildTimer, &QTimer::timeout, this, [this] { runScanRebuild(); });
    d->scanPublishTimer.setSingleShot(true);
    d->scanPublishTimer.setInterval(kScanRebuildIntervalMs);
    connect(&d->scanPublishTimer, &QTimer::timeout, this, [this] { startScanMerge(); });
    d->toastTimer.setSingleShot(true);
    d->toastTimer.setTimerType(Qt::PreciseTimer);
    connect(&d->toastTimer, &QTimer::timeout, this, [this] { toastExpired(); });

    // 1-2. Language, then the defaults of the member initialisers.
    m_language = AppLanguageInfo::current();
    m_aiEngineStatus = computeEngineStatus();

    // 3. The support folder and the cache file in it.
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    m_supportFolder = QDir(base).filePath(QStringLiteral("Lumenkite"));
    QDir().mkpath(m_supportFolder);
    const QString cachePath = QDir(m_supportFolder).filePath(QStringLiteral("scope_cache_v1.json"));
    m_scopeCacheURL = QUrl::fromLocalFile(cachePath);
    d->writer = std::make_unique<ScopeCacheWriter>(cachePath);
    // A stored file that cannot be saved leaves every start reading and indexing anew: the
    // user is told once a run, for each folder, which folder and why.
    AtomicFileSave::setFailureReporter([self = QPointer<AppState>(this)](const QString &path,
                                                                        AtomicFileSave::Problem problem,
                                                                        const QString &detail) {
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, path, problem, detail] {
            if (!self)
                return;
            const QString folder = QFileInfo(path).absolutePath();
            if (self->d->unsavableFolders.contains(folder))
                return;
            self->d->unsavableFolders.insert(folder);
            const AppLanguage lang = self->m_language;
            const bool busy = problem == AtomicFileSave::Problem::busy;
            const QString why = problem == AtomicFileSave::Problem::full       ? L10n::text("error.saveFull", lang)
                                : problem == AtomicFileSave::Problem::readOnly ? L10n::text("error.saveReadOnly", lang)
                                : busy                                         ? L10n::text("error.saveBusy", lang)
                                                                               : detail;
            // What goes wrong until then depends on whose file it is: the record of exports
            // and compressions under way, or the library's own files. A save kept out by a
            // lock is tried again.
            const bool journal = QDir::cleanPath(folder) == QDir::cleanPath(FileOperationJournal::folder());
            const char *until = busy ? "error.saveRetry" : journal ? "error.cannotSaveJournal" : "error.cannotSaveUntil";
            self->showToast(L10n::text("error.cannotSave", lang) + QLatin1Char(' ') + FileNames::display(folder) +
                                QStringLiteral(": ") + why + QStringLiteral(". ") + L10n::text(until, lang),
                            true, false);
        }, Qt::QueuedConnection);
    });

    // 4-6.
    m_externalVolumes = VideoScanner::takeMountedVolumes();
    restoreCustomScopes();
    loadRecentMoveDestinations();

    // 7. A missing or undecodable file gives an empty cache. Read on a worker, so the
    // window can show itself meanwhile; the first reader of the cache waits for it. The
    // index of the record the window opens on is made there too.
    const QString openingKey = scopeCacheKey();
    // And its first tree, whole and opened by the rule, so the window does not build it.
    auto layout = std::make_shared<Private::PreparedTree>();
    if (const std::optional<QUrl> root = m_activeScope.rootURL())
        layout->rootPath = standardizedPath(root->toLocalFile());
    layout->compact = m_compactSingleChildFolders;
    layout->order = m_sortOrder;
    // Only a start that has a library file to read has something to wait for.
    m_isLoadingLibrary = QFileInfo::exists(cachePath);
    // The worker hands its result over as soon as the first tree is made, and then goes on
    // to rank the library's names (which later trees and the other sort orders use) while
    // the window shows that tree.
    auto handOver = std::make_shared<std::promise<Private::CacheLoad>>();
    d->cacheLoad = handOver->get_future();
    d->firstTreeShown = std::make_shared<std::promise<void>>();
    d->cacheLoadWorker = std::async(std::launch::async, [cachePath, volumes = m_externalVolumes, openingKey, layout,
                                                         handOver, shown = d->firstTreeShown->get_future(),
                                                         writer = d->writer.get()]() mutable {
        // Nothing of what is handed over stays with this worker once it is.
        std::shared_ptr<Private::PreparedTree> tree = std::exchange(layout, nullptr);
        std::weak_ptr<const LibraryIndex> made;
        bool large = false;
        ScopeCache base;
        bool baseSkipped = false;
        RecordFile::Stamp before;
        try {
            Private::CacheLoad loaded;
            before = RecordFile::stampOf(cachePath);
            bool skipped = false;
            loaded.cache = ScopeCacheCodec::load(cachePath, volumes, &skipped);
            // What the writer merges its saves against is noted once the window has the
            // cache (it encodes every record): a share of it, the records themselves not copied.
            base = loaded.cache;
            baseSkipped = skipped;
            // Before anything is shown: files a quit or a kill left moved are listed where they are
            // (changes of this writer's own, against the file as it was read).
            loaded.recovery = FileOperationJournal::recoverBatches(loaded.cache, volumes);
            const auto record = loaded.cache.constFind(openingKey);
            if (record != loaded.cache.cend() && !record->videos.isEmpty()) {
                auto index = std::make_shared<const LibraryIndex>(record->videos);
                made = index;
                large = index->size() >= kBackgroundRebuildMinimum;
                const std::vector<int> all = index->filter({});
                tree->index = index;
                // Each folder's own names are collated, on several threads: ranking every name
                // of the library first took about twice as long.
                tree->roots = LumenkiteBuilder::buildTree(*index, all, tree->rootPath, tree->compact, tree->order,
                                                          std::nullopt, {}, LumenkiteBuilder::Unranked::collateOwnNames);
                LumenkiteBuilder::collectFolderIDs(tree->roots, 0, 2, all.size() <= size_t(kExpandAllLimit),
                                                   tree->expanded);
                tree->rows = LumenkiteBuilder::flatten(tree->roots, false, tree->expanded);
                // The header's and the sidebar's counts, so the window does not count them.
                index->totals();
                loaded.index = std::move(index);
                loaded.tree = std::move(tree);
            }
            handOver->set_value(std::move(loaded));
        } catch (...) {
            handOver->set_exception(std::current_exception());
            return;
        }
        writer->noteLoaded(before, base, baseSkipped);
        base = ScopeCache();
        // The rest of the index once the window has applied and painted the first tree (or,
        // when nobody shows it, after a moment), at the window's own priority: the first
        // searches and large trees wait for it. The names searches use first.
        if (large) {
            shown.wait_for(std::chrono::seconds(1));
            completeIndex(made, VideoSortOrderInfo::allCases());
        }
    });
    d->cacheLoadPoll.setInterval(10);
    connect(&d->cacheLoadPoll, &QTimer::timeout, this, [this] {
        if (d->cacheLoad.valid() && d->cacheLoad.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return;
        d->cacheLoadPoll.stop();
        joinScopeCacheLoad();
        for (const std::function<void()> &then : std::exchange(d->afterCacheLoad, {}))
            then();
        if (std::exchange(m_isLoadingLibrary, false))
            emit isLoadingLibraryChanged();
        // Posted after the repaint the new rows asked for.
        QMetaObject::invokeMethod(this, [this] { releaseCacheLoadWorker(); }, Qt::QueuedConnection);
    });
    // Watched from the start, so the loading state ends even when nothing waits on the file.
    if (m_isLoadingLibrary)
        d->cacheLoadPoll.start();

    // 8-9.
    refreshAIModelStatus();
    if (!appSettings().value(kOnboardingKey, false).toBool())
        m_showOnboarding = true;

    // 10. The indexes are copied once the event loop runs.
    QMetaObject::invokeMethod(this, [this] { loadCachedIndexes(); }, Qt::QueuedConnection);
}

AppState::~AppState()
{
    // First, so a transcription's helper is already ending while the rest is waited for.
    cancelTranscriptions();
    // A copy stops at its next step; what it posts back is dropped with this object.
    if (d->fileCopy.thread.joinable()) {
        d->fileCopy.thread.request_stop();
        d->fileCopy.thread.join();
    }
    if (d->cacheLoad.valid())
        d->cacheLoad.wait();
    releaseCacheLoadWorker();
    if (d->cacheLoadWorker.valid())
        d->cacheLoadWorker.wait();
    // A tree being built posts its result to this object. First: its thread makes the other
    // workers' threads.
    ++d->rebuildGeneration;
    d->rebuildPool.waitForDone();
    d->refreshPool.waitForDone();
    d->mergePool.waitForDone();
    // Last: the other workers hand what they replace to this one.
    d->releasePool.waitForDone();
    d->scanSignalsPending = false;
    // The scan task's flag outlives the state: an event source that still delivers finds
    // it cancelled before it reaches the state.
    cancelConsumer();
    waitForCacheWrites();
    // The library's file now holds what the finished file operations did.
    FileOperationJournal::dropAppliedBatches();
    endAIIndexWorkers();
}

void AppState::setServices(Services services)
{
    if (!services.onDeviceSearch)
        services.onDeviceSearch = std::make_shared<OnDeviceSearchServices>();
    d->services = std::move(services);
}

const AppState::Services &AppState::services() const { return d->services; }

void AppState::setScanStarter(ScanStarter starter) { d->starter = std::move(starter); }

void AppState::restoreCustomScopes()
{
    QList<ScanScope> scopes;
    for (const QUrl &url : BookmarkService::shared().restoreFolders()) {
        // A stored path that is "/" or has become a file is not offered as a folder (a
        // missing one may be an unplugged drive and stays).
        const QString path = standardizedPath(url.toLocalFile());
        struct stat st {};
        if (!folderPathIsAddable(path)
            || (::stat(FileNames::encode(path).constData(), &st) == 0 && !S_ISDIR(st.st_mode)))
            continue;
        scopes.append(ScanScope::customFolder(url));
    }
    setCustomScopes(scopes);
}

void AppState::loadRecentMoveDestinations()
{
    const QVariant stored = appSettings().value(kRecentDestinationsKey);
    QList<QUrl> urls;
    if (stored.canConvert<QStringList>() && (stored.typeId() == QMetaType::QStringList ||
                                             stored.typeId() == QMetaType::QVariantList ||
                                             stored.typeId() == QMetaType::QString)) {
        for (const QString &path : stored.toStringList())
            if (!path.isEmpty() && QFileInfo::exists(path))
                urls.append(QUrl::fromLocalFile(path));
    }
    setRecentMoveDestinations(urls);
}

void AppState::completeOnboarding()
{
    appSettings().setValue(kOnboardingKey, true);
    setShowOnboarding(false);
}

// ---- toasts ----

void AppState::showToast(const QString &message, bool isError, bool canUndo)
{
    // A newer notice supersedes whatever was waiting to follow the old one.
    d->followUpToast.reset();
    presentToast(message, isError, canUndo);
}

void AppState::presentToast(const QString &message, bool isError, bool canUndo)
{
    m_toastDismissTask.cancel();
    d->toastTimer.stop();
    setActiveToast(ToastMessage{QUuid::createUuid(), message, isError, canUndo});
    m_toastDismissTask = TaskHandle::make();
    d->toastTimer.start(canUndo ? kUndoToastMilliseconds : kToastMilliseconds);
}

void AppState::showToastThenFollowUp(const QString &message, bool canUndo, const QStringList &failures)
{
    showToast(message, false, canUndo);
    if (!failures.isEmpty())
        d->followUpToast = ToastMessage{QUuid(), joinedFailures(failures), true, false};
}

void AppState::toastExpired()
{
    if (m_toastDismissTask.isCancelled())
        return;
    setActiveToast(std::nullopt);
    showFollowUpToast();
}

void AppState::showFollowUpToast()
{
    if (!d->followUpToast)
        return;
    const ToastMessage next = *d->followUpToast;
    d->followUpToast.reset();
    presentToast(next.message, next.isError, next.canUndo);
}

void AppState::dismissToast()
{
    // The close action cancels the dismissal task itself; the timer goes with it.
    if (m_toastDismissTask.isCancelled())
        d->toastTimer.stop();
    setActiveToast(std::nullopt);
    showFollowUpToast();
}

QString AppState::formatETA(double seconds)
{
    const qint64 s = std::isfinite(seconds) ? qint64(std::llround(seconds)) : 0;
    const auto n = [](qint64 v) { return QString::number(v); };
    if (s <= 59)
        return QStringLiteral("~") + n(std::max<qint64>(s, 1)) + QStringLiteral("s");
    if (s > 3599)
        return QStringLiteral("~") + n(s / 3600) + QStringLiteral("h ") + n((s / 60) % 60) + QStringLiteral("m");
    if (s % 60 < 11)
        return QStringLiteral("~") + n(s / 60) + QStringLiteral("m");
    return QStringLiteral("~") + n(s / 60) + QStringLiteral("m ") + n(s % 60) + QStringLiteral("s");
}

// ---- hooks ----

void AppState::languageHook() { appSettings().setValue(kLanguageKey, AppLanguageInfo::rawValue(m_language)); }
void AppState::compactSingleChildFoldersHook() { refreshTree(); }
void AppState::sortOrderHook() { refreshTree(); }
void AppState::includePhotosLibraryHook() { applyActiveScope(); }
void AppState::searchQueryHook()
{
    if (m_isAISearchMode)
        scheduleAISearch();
    else
        refreshTree();
}
void AppState::isAISearchModeHook() { setAISearchMode(m_isAISearchMode); }

// ---- scopes and scanning ----

void AppState::setLibrary(const QList<VideoFile> &videos) { setAllVideos(videos); }

void AppState::ensureLookup() const
{
    if (d->lookupValid)
        return;
    d->indexByID.clear();
    d->indexByID.append(m_allVideos, 0); // a later position of an id replaces an earlier one
    d->lookupValid = true;
}

void AppState::appendVideos(const QList<VideoFile> &fresh, bool notify)
{
    const qsizetype start = m_allVideos.size();
    // The index covers the list as it was. It shares the list: let go of it first, so the
    // list is this state's own again and grows without a copy; a large one is taken apart
    // on a worker.
    releaseIndex();
    // The filtered list that is the library's own storage (nothing filtered out) lets go of
    // it and is shared again when next asked for. Kept, it made the library copy itself to
    // grow, and then grew beside it as a second copy of every video: a large scan's merges
    // copied each new video into it on this thread, and its workers copied it whole.
    if (d->filteredListValid && d->filtered.constData() == m_allVideos.constData()) {
        d->filtered = {};
        d->filteredListValid = false;
    }
    // A list of our own grows in place (videos are relocatable, appending reallocates in
    // doublings); a shared one must be copied, and then with room for many more batches.
    const auto grow = [](QList<VideoFile> &list, qsizetype more, qsizetype atLeast = 0) {
        if (!list.isDetached())
            list.reserve(std::max({2 * list.size(), list.size() + more + 64, atLeast}));
    };
    // A rescan's room for the videos it expects is kept.
    grow(m_allVideos, fresh.size(), d->consumer ? d->scanRoom : 0);
    m_allVideos.append(fresh);
    if (d->lookupValid)
        d->indexByID.append(fresh, start);
    // The filtered positions stay true of the list's prefix; the new videos that pass join
    // them, and the filtered list itself, so neither is made anew from the whole library.
    const bool filterGrows = d->filteredValid && !d->filteredByScore && !aiSearchActive() &&
                             m_activeSmartFilter != SmartFilter::recent;
    if (filterGrows) {
        const FilterTest test = filterTest();
        const size_t before = d->filteredPositions.size();
        for (qsizetype i = 0; i < fresh.size(); ++i)
            if (test(fresh[i]))
                d->filteredPositions.push_back(int(start + i));
        if (d->filteredListValid) {
            grow(d->filtered, qsizetype(d->filteredPositions.size() - before));
            for (size_t j = before; j < d->filteredPositions.size(); ++j)
                d->filtered.append(m_allVideos.at(d->filteredPositions[j]));
        }
    }
    noteVideosAppended(fresh, AppendedCounts::of(fresh, countingContext()), countingContext(), filterGrows);
    if (!notify)
        return;
    d->scanSignalsPending = true;
    flushScanSignals();
}

AppendedCounts AppendedCounts::of(const QList<VideoFile> &videos, const CountingContext &context)
{
    AppendedCounts counts;
    for (const VideoFile &v : videos) {
        counts.bytes += v.fileSize;
        ++counts.byExtension[v.fileExtension];
        counts.recent += !context.haveCutoff ||
                         (v.modifiedDate.isValid() && v.modifiedDate.toMSecsSinceEpoch() >= context.cutoffMs);
        counts.largeFiles += v.fileSize >= AppState::kLargeFileBytes;
    }
    if (!context.indexEntries.isEmpty())
        for (const VideoFile &v : videos)
            counts.indexed += countsAsIndexed(v.id, context) ? 1 : 0;
    // Told by extension, once per extension rather than once per video.
    const QSet<QString> &native = VideoFile::nativeVideoExtensions();
    for (auto it = counts.byExtension.cbegin(); it != counts.byExtension.cend(); ++it)
        if (native.contains(it.key().toLower()))
            counts.nativeFormats += it.value();
    return counts;
}

bool AppendedCounts::countsAsIndexed(const QString &videoID, const CountingContext &context)
{
    return countsAsIndexed(videoID, context.indexEntries, context.sceneModelInstalled, context.sceneEmbeddingDimension);
}

bool AppendedCounts::countsAsIndexed(const QString &videoID, const VisualIndexMap &entries, bool sceneModelInstalled,
                                     int sceneEmbeddingDimension)
{
    const auto it = entries.constFind(videoID);
    return it != entries.cend() && (!sceneModelInstalled || it->hasSceneEmbeddings(sceneEmbeddingDimension));
}

CountingContext AppState::countingContext() const
{
    return CountingContext{d->smartCountsHaveCutoff, d->smartCountsCutoffMs, m_aiIndexEntries,
                           m_isMobileCLIPInstalled, d->sceneEmbeddingDimension};
}

void AppState::noteVideosAppended(const QList<VideoFile> &fresh, const AppendedCounts &madeCounts,
                                  const CountingContext &context, bool filteredDone)
{
    // Counted elsewhere with what the counts kept here depended on then; when that changed
    // meanwhile, counted again here.
    const bool holds = context.holdsIn(countingContext(), d->smartCountsValid, d->indexedValid);
    const AppendedCounts counts = holds ? madeCounts : AppendedCounts::of(fresh, countingContext());
    // The caches follow the additions instead of starting over.
    if (d->countsValid) {
        d->totalBytes += counts.bytes;
        for (auto it = counts.byExtension.cbegin(); it != counts.byExtension.cend(); ++it)
            d->countByExtension[it.key()] += it.value();
        d->extensionListValid = false;
    }
    if (d->indexedValid)
        d->indexedCount += counts.indexed;
    if (!filteredDone) {
        d->filteredValid = false;
        d->positionsCurrent = false;
    }
    // The sidebar's counts take the new videos in, as the index would count them.
    if (d->smartCountsValid) {
        LibraryIndex::SmartCounts &smart = d->smartCounts;
        smart.all += int(fresh.size());
        smart.recent += counts.recent;
        smart.largeFiles += counts.largeFiles;
        smart.nativeFormats += counts.nativeFormats;
        smart.otherFormats = smart.all - smart.nativeFormats;
    }
    d->primaryValid = false;
    d->selectionValid = false;
}

void AppState::invalidate(unsigned derived)
{
    if (derived & Derived::lookup) {
        d->lookupValid = false;
        // A large library's lookup takes long to take apart.
        if (!d->indexByID.isEmpty())
            releaseOnWorker(std::make_shared<VideoLookup>(std::exchange(d->indexByID, {})));
        releaseIndex();
        d->positionsCurrent = false;
        d->positionsInLibrary = false;
        d->smartCountsValid = false;
    }
    if (derived & (Derived::filtered | Derived::lookup))
        d->filteredBytesCount = -1;
    if (derived & Derived::filtered) {
        d->forgetFiltered();
        emit filteredVideosChanged();
    }
    if (derived & Derived::libraryCounts) {
        d->countsValid = false;
        d->extensionListValid = false;
        emit totalVideoBytesChanged();
        emit extensionCountsChanged();
    }
    if (derived & Derived::indexedCount) {
        d->indexedValid = false;
        emit indexedVideoCountChanged();
    }
    if (derived & Derived::lastScan)
        emit lastScanTextChanged();
    if (derived & Derived::primary) {
        d->primaryValid = false;
        emit primarySelectedVideoChanged();
    }
    if (derived & Derived::selection) {
        d->selectionValid = false;
        emit selectedVideosChanged();
    }
    if (derived & Derived::scopeKey)
        emit scopeCacheKeyChanged();
}

bool AppState::aiSearchActive() const { return m_isAISearchMode && !trimmed(m_searchQuery).isEmpty(); }

AppState::FilterTest AppState::filterTest() const
{
    const SmartFilter smart = m_activeSmartFilter;
    const std::optional<QString> extension = m_activeExtensionFilter;
    const QString query = trimmed(m_searchQuery);
    const QString folded = query.toCaseFolded();
    const bool textSearch = !query.isEmpty() && !m_isAISearchMode;
    // Calendar days in local time; a date the calendar cannot make keeps every video.
    const QDateTime now = QDateTime::currentDateTime();
    const QDateTime cutoff = now.addDays(-kRecentDays);
    const bool haveCutoff = cutoff.isValid();
    // Compared as instants, so the local-time cutoff is converted once, not once per video.
    const qint64 cutoffMs = haveCutoff ? cutoff.toMSecsSinceEpoch() : 0;
    const QSet<QString> &native = VideoFile::nativeVideoExtensions();
    return [=, &native](const VideoFile &v) {
        switch (smart) {
        case SmartFilter::all: break;
        case SmartFilter::recent:
            if (haveCutoff && v.modifiedDate.toMSecsSinceEpoch() < cutoffMs)
                return false;
            break;
        case SmartFilter::largeFiles:
            if (v.fileSize < kLargeFileBytes)
                return false;
            break;
        case SmartFilter::nativeFormats:
            if (!native.contains(v.fileExtension.toLower()))
                return false;
            break;
        case SmartFilter::otherFormats:
            if (native.contains(v.fileExtension.toLower()))
                return false;
            break;
        }
        if (extension && v.fileExtension != *extension)
            return false;
        if (textSearch)
            return v.name.toCaseFolded().contains(folded) || v.directoryPath.toCaseFolded().contains(folded) ||
                   v.fileExtension.toCaseFolded().contains(folded);
        return true;
    };
}

static_assert(AppState::kLargeFileBytes == LibraryIndex::kLargeFileBytes);

void AppState::releaseCacheLoadWorker()
{
    if (const auto shown = std::exchange(d->firstTreeShown, nullptr))
        shown->set_value();
}

const LibraryIndex *AppState::madeIndex() const
{
    const std::shared_ptr<const LibraryIndex> &prepared = d->preparedIndex;
    if (!d->index && prepared && prepared->videos().size() == m_allVideos.size() &&
        prepared->videos().constData() == m_allVideos.constData())
        libraryIndex();
    return d->index.get();
}

const LibraryIndex &AppState::libraryIndex() const
{
    if (!d->index) {
        // The index made while the cache was read serves when the library is that record (the
        // worker that made it completes it).
        const auto prepared = std::exchange(d->preparedIndex, nullptr);
        if (prepared && prepared->videos().size() == m_allVideos.size() &&
            prepared->videos().constData() == m_allVideos.constData()) {
            d->index = prepared;
        } else {
            d->index = std::make_shared<const LibraryIndex>(m_allVideos);
            // Not while a scan runs: the list changes again soon.
            if (!d->consumer)
                warmIndexInBackground(d->index);
        }
    }
    return *d->index;
}

void AppState::joinScopeCacheLoad() const
{
    if (!d->cacheLoad.valid())
        return;
    Private::CacheLoad loaded = d->cacheLoad.get();
    const_cast<AppState *>(this)->m_scopeCache = std::move(loaded.cache);
    d->preparedIndex = std::move(loaded.index);
    d->preparedTree = std::move(loaded.tree);
    if (!loaded.recovery.logs.isEmpty() || !loaded.recovery.interrupted.isEmpty() || loaded.recovery.changed) {
        auto *self = const_cast<AppState *>(this);
        QMetaObject::invokeMethod(self, [self, recovery = std::move(loaded.recovery)] {
            self->finishFileOperationRecovery(recovery);
        }, Qt::QueuedConnection);
    }
}

bool AppState::isLoadingLibrary() const
{
    if (!m_isLoadingLibrary)
        return false;
    // What waits on the read applies it (the cached scan, or a scan when there is none).
    if (!d->afterCacheLoad.isEmpty())
        return true;
    return d->cacheLoad.valid() && d->cacheLoad.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void AppState::afterScopeCacheLoads(std::function<void()> then)
{
    // Behind what was asked for earlier, even when the read has come in since: the window's
    // request to apply the library must run before the requests that need it applied.
    if (d->afterCacheLoad.isEmpty()) {
        if (d->cacheLoad.valid() && d->cacheLoad.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
            joinScopeCacheLoad();
        if (!d->cacheLoad.valid()) {
            then();
            return;
        }
    }
    d->afterCacheLoad.append(std::move(then));
    d->cacheLoadPoll.start();
}

LibraryIndex::Criteria AppState::filterCriteria() const
{
    LibraryIndex::Criteria c;
    c.smart = m_activeSmartFilter;
    c.extension = m_activeExtensionFilter;
    if (!m_isAISearchMode)
        c.foldedQuery = trimmed(m_searchQuery).toCaseFolded();
    if (c.smart == SmartFilter::recent) {
        // Calendar days in local time; a date the calendar cannot make keeps every video.
        const QDateTime cutoff = QDateTime::currentDateTime().addDays(-kRecentDays);
        c.haveCutoff = cutoff.isValid();
        c.cutoffMs = c.haveCutoff ? cutoff.toMSecsSinceEpoch() : 0;
    }
    return c;
}

void AppState::ensureFiltered() const
{
    // The recent window moves with the clock; a cached result is refreshed once a minute.
    if (d->filteredValid && m_activeSmartFilter == SmartFilter::recent &&
        d->filteredAt.msecsTo(QDateTime::currentDateTimeUtc()) >= kRecentRefreshMs) {
        d->filteredValid = false;
        d->filteredListValid = false;
    }
    if (d->filteredValid || d->refilterPending)
        return;
    // While a large scan gathers, its next merge filters the library on a worker (filtering a
    // million videos here, with an index made anew after every merge, held the window up for
    // seconds); the last result stands until then.
    if (d->consumer && d->consumer->gathering && !aiSearchActive()) {
        if (d->filteredByScore || !d->positionsInLibrary)
            d->filteredPositions.clear();
        d->filteredByScore = false;
        d->positionsInLibrary = true;
        d->refilterPending = true;
        if (!d->merge)
            QMetaObject::invokeMethod(const_cast<AppState *>(this), &AppState::startScanMerge, Qt::QueuedConnection);
        return;
    }
    if (aiSearchActive()) {
        const FilterTest test = filterTest();
        QList<VideoFile> out;
        for (const VideoFile &v : m_allVideos) {
            const auto it = m_aiSearchScores.constFind(v.id);
            if (it != m_aiSearchScores.cend() && it.value() > 0 && test(v))
                out.append(v);
        }
        std::stable_sort(out.begin(), out.end(),
                         [this](const VideoFile &a, const VideoFile &b) { return hasHigherAIScore(a, b); });
        d->filtered = out;
        d->filteredListValid = true;
        d->filteredByScore = true;
        d->filteredPositions.clear();
        d->positionsCurrent = false;
        d->positionsInLibrary = true;
    } else {
        const LibraryIndex::Criteria criteria = filterCriteria();
        // A query that only grew narrows the last result instead of the whole library.
        const bool narrow = d->positionsCurrent && !d->filteredByScore &&
                            LibraryIndex::narrows(d->filteredCriteria, criteria);
        d->filteredPositions = libraryIndex().filter(criteria, narrow ? &d->filteredPositions : nullptr);
        d->filteredCriteria = criteria;
        d->positionsCurrent = true;
        d->positionsInLibrary = true;
        d->filteredByScore = false;
        d->filteredListValid = false;
    }
    // A list made anew: a tree grown from the last one's list would not start with it.
    ++d->filteredEpoch;
    d->filteredAt = QDateTime::currentDateTimeUtc();
    d->filteredValid = true;
}

QList<VideoFile> AppState::filteredVideos() const
{
    ensureFiltered();
    if (!d->filteredListValid) {
        // Nothing filtered out: the list is the library's own, shared rather than copied.
        bool everyVideo = qsizetype(d->filteredPositions.size()) == m_allVideos.size();
        for (size_t i = 0; everyVideo && i < d->filteredPositions.size(); ++i)
            everyVideo = d->filteredPositions[i] == int(i);
        if (everyVideo) {
            d->filtered = m_allVideos;
        } else {
            QList<VideoFile> out;
            out.reserve(qsizetype(d->filteredPositions.size()));
            for (int i : d->filteredPositions)
                out.append(m_allVideos[i]);
            d->filtered = out;
        }
        d->filteredListValid = true;
    }
    return d->filtered;
}

qsizetype AppState::filteredVideoCount() const
{
    ensureFiltered();
    return d->filteredByScore ? d->filtered.size() : qsizetype(d->filteredPositions.size());
}

qint64 AppState::filteredVideoBytes() const
{
    ensureFiltered();
    // Asked for by several parts of the window after each change; counted once.
    const qsizetype count = filteredVideoCount();
    if (d->filteredBytesEpoch == d->filteredEpoch && d->filteredBytesCount == count)
        return d->filteredBytes;
    qint64 bytes = 0;
    if (d->filteredByScore) {
        for (const VideoFile &v : std::as_const(d->filtered))
            bytes += v.fileSize;
    } else {
        for (int i : d->filteredPositions)
            bytes += m_allVideos[i].fileSize;
    }
    d->filteredBytes = bytes;
    d->filteredBytesEpoch = d->filteredEpoch;
    d->filteredBytesCount = count;
    return bytes;
}

qsizetype AppState::shownVideoCount() const
{
    if (!filtersOnWorker())
        return filteredVideoCount();
    qsizetype count = 0;
    for (const VideoFolderNodePtr &root : m_treeRoots)
        count += root->totalVideoCount;
    return count;
}

qint64 AppState::shownVideoBytes() const
{
    if (!filtersOnWorker())
        return filteredVideoBytes();
    qint64 bytes = 0;
    for (const VideoFolderNodePtr &root : m_treeRoots)
        bytes += root->totalSize;
    return bytes;
}

std::optional<int> AppState::smartFilterCount(SmartFilter filter) const
{
    if (m_allVideos.isEmpty())
        return std::nullopt;
    // The recent window moves with the clock: counted anew once a minute. A large library's
    // is counted on a worker while the last count answers: reading every video's date held
    // the window's thread up (some 30 ms at a million videos, whatever the user was doing).
    if (d->smartCountsValid && d->smartCountsAt.secsTo(QDateTime::currentDateTimeUtc()) >= 60) {
        const LibraryIndex *index = d->index.get();
        if (index && index->size() >= kBackgroundRebuildMinimum && index->size() == m_allVideos.size() &&
            index->videos().constData() == m_allVideos.constData())
            recountSmartViewsInBackground();
        else
            d->smartCountsValid = false;
    }
    if (!d->smartCountsValid) {
        const QDateTime since = QDateTime::currentDateTime().addDays(-kRecentDays);
        d->smartCountsHaveCutoff = since.isValid();
        d->smartCountsCutoffMs = since.isValid() ? since.toMSecsSinceEpoch() : 0;
        d->smartCounts = libraryIndex().smartCounts(d->smartCountsHaveCutoff, d->smartCountsCutoffMs);
        d->smartCountsAt = QDateTime::currentDateTimeUtc();
        d->smartCountsValid = true;
    }
    return d->smartCounts.count(filter);
}

void AppState::recountSmartViewsInBackground() const
{
    if (std::exchange(d->smartRecountRunning, true))
        return;
    const QDateTime since = QDateTime::currentDateTime().addDays(-kRecentDays);
    const bool haveCutoff = since.isValid();
    const qint64 cutoffMs = haveCutoff ? since.toMSecsSinceEpoch() : 0;
    const QDateTime at = QDateTime::currentDateTimeUtc();
    QPointer<AppState> self(const_cast<AppState *>(this));
    backgroundPool().start([self, index = d->index, haveCutoff, cutoffMs, at] {
        const LibraryIndex::SmartCounts counts = index->smartCounts(haveCutoff, cutoffMs);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, index, counts, haveCutoff, cutoffMs, at] {
                if (!self)
                    return;
                Private &d = *self->d;
                d.smartRecountRunning = false;
                // A library that changed meanwhile has been counted anew, or will be when asked.
                if (!d.smartCountsValid || d.index != index || index->size() != self->m_allVideos.size() ||
                    index->videos().constData() != self->m_allVideos.constData())
                    return;
                d.smartCounts = counts;
                d.smartCountsHaveCutoff = haveCutoff;
                d.smartCountsCutoffMs = cutoffMs;
                d.smartCountsAt = at;
                emit self->smartFilterCountsChanged();
            },
            Qt::QueuedConnection);
    });
}

bool AppState::hasHigherAIScore(const VideoFile &a, const VideoFile &b) const
{
    return m_aiSearchScores.value(a.id, 0.0) > m_aiSearchScores.value(b.id, 0.0);
}

std::optional<QString> AppState::lastScanText() const
{
    if (!m_lastScanDate)
        return std::nullopt;
    // Made once a minute at most: the window asks at each change of its header, and the
    // conversions to local time and the locale's format were a part of each keystroke.
    const qint64 minute = QDateTime::currentMSecsSinceEpoch() / 60'000;
    if (d->lastScanTextMinute == minute && d->lastScanTextDate == m_lastScanDate &&
        d->lastScanTextLanguage == m_language)
        return d->lastScanText;
    const QLocale locale = uiLocale(m_language);
    const QDateTime local = m_lastScanDate->toLocalTime();
    d->lastScanText = local.date() == QDate::currentDate() ? local.toString(QStringLiteral("HH:mm"))
                                                           : locale.toString(local, QLocale::ShortFormat);
    d->lastScanTextDate = m_lastScanDate;
    d->lastScanTextLanguage = m_language;
    d->lastScanTextMinute = minute;
    return d->lastScanText;
}

void AppState::ensureCounts() const
{
    if (d->countsValid)
        return;
    d->totalBytes = 0;
    d->countByExtension.clear();
    // A large library's counts are made by a worker along with its index (a cached library's
    // while the file is read): counting a million videos here held the window up.
    if (const LibraryIndex *index = madeIndex(); index && index->totalsReady()) {
        d->totalBytes = index->totals().bytes;
        d->countByExtension = index->totals().byExtension;
        d->countsValid = true;
        d->extensionListValid = false;
        return;
    }
    for (const VideoFile &v : m_allVideos) {
        d->totalBytes += v.fileSize;
        ++d->countByExtension[v.fileExtension];
    }
    d->countsValid = true;
    d->extensionListValid = false;
}

int AppState::indexedVideoCount() const
{
    if (!d->indexedValid) {
        int n = 0;
        // With the scene model installed, an entry made without it (no scene embedding) or by
        // another model still needs indexing: counting it would show a library that scene
        // search cannot find.
        if (!m_aiIndexEntries.isEmpty())
            for (const VideoFile &v : m_allVideos)
                n += countsAsIndexed(v.id) ? 1 : 0;
        d->indexedCount = n;
        d->indexedValid = true;
    }
    return d->indexedCount;
}

qint64 AppState::totalVideoBytes() const
{
    ensureCounts();
    return d->totalBytes;
}

QList<ExtensionCount> AppState::extensionCounts() const
{
    ensureCounts();
    if (!d->extensionListValid) {
        QList<ExtensionCount> list;
        list.reserve(d->countByExtension.size());
        for (auto it = d->countByExtension.cbegin(); it != d->countByExtension.cend(); ++it)
            list.append({it.key(), it.value()});
        std::sort(list.begin(), list.end(), [](const ExtensionCount &a, const ExtensionCount &b) {
            return a.second != b.second ? a.second > b.second : a.first < b.first;
        });
        d->extensionList = list;
        d->extensionListValid = true;
    }
    return d->extensionList;
}

// ---- edit and compression results ----
