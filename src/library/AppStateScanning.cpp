#include "AppStatePrivate.h"
#include "BackgroundPriority.h"
#include "PoolThreads.h"

#include "BookmarkService.h"
#include "FileNames.h"
#include "HeapRelease.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QSettings>
#include <QStandardPaths>
#include <QThread>
#include <QThreadPool>
#include <QTimer>

#include <algorithm>
#include <future>
#include <thread>

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cmath>


namespace {

constexpr int kHeapTrimDelayMs = 3000;
constexpr qint64 kScanHeapTrimIntervalMs = 150;
// The threads a large scan's merge tells its videos apart on.
constexpr int kMergeThreads = 4;

bool isAddableFolder(const QString &path)
{
    struct stat st {};
    return folderPathIsAddable(path) && ::stat(FileNames::encode(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

QString AppState::scopeCacheKey() const { return keyFor(m_activeScope, m_includePhotosLibrary); }

QString AppState::keyFor(const ScanScope &scope, bool includePhotosLibrary)
{
    return scope.id() + QStringLiteral("#photos=") + (includePhotosLibrary ? QLatin1Char('1') : QLatin1Char('0'));
}

void AppState::selectScope(const ScanScope &scopeArgument)
{
    const ScanScope scope = scopeArgument;
    if (scope == m_activeScope && !m_allVideos.isEmpty())
        return;
    setActiveScope(scope);
    setActiveExtensionFilter(std::nullopt);
    applyActiveScope();
}

void AppState::cancelConsumer()
{
    m_scanTask.cancel();
    d->scanRebuildTimer.stop();
    d->scanRebuildAgain = false;
    // Videos still gathered or joining belong to the scan left behind (a stop or the end of
    // the scan has published them before).
    d->scanPublishTimer.stop();
    d->scanBatches.clear();
    d->scanChecked = {};
    d->completeAfterMerge = false;
    // A change of the filters still to be applied by a merge is applied by the next read.
    if (std::exchange(d->refilterPending, false))
        d->positionsCurrent = false;
    d->treeWantedNow = false;
    if (d->merge) {
        ++d->mergeGeneration;
        d->merge.reset();
    }
    flushScanSignals();
    if (d->consumer) {
        d->consumer->job.cancel();
        // The earlier scan's texts may be the last holders of a million paths.
        if (d->consumer->earlier)
            releaseOnWorker(std::move(d->consumer->earlier));
        d->consumer.reset();
    }
}

void AppState::applyActiveScope()
{
    const QString key = scopeCacheKey();
    // The scope's record set aside by its rescan is read back first, waiting for it.
    if (d->aside && d->aside->key == key) {
        restoreRecordAside();
        joinRecordAside(true);
    }
    const auto hit = scopeCache().constFind(key);
    if (hit == scopeCache().cend()) {
        startScan();
        return;
    }
    const CachedScopeScan record = hit.value();
    cancelConsumer();
    restoreRecordAside();
    d->afterRebuild = {};
    d->reselectAfterScan.reset();
    setIsScanning(false);
    setScanStatusPath(std::nullopt);
    setLibrary(record.videos);
    d->libraryKey = key;
    d->libraryComplete = true;
    setIsLibraryPartial(false);
    QStringList denied = record.deniedFolders;
    denied.removeIf([](const QString &entry) { return deniedFolderName(entry) == QLatin1String("Guest"); });
    setDeniedFolders(denied);
    // A damaged date was read as none: no time is shown rather than an empty one.
    setLastScanDate(record.scannedAt.isValid() ? std::optional(record.scannedAt) : std::nullopt);
    setIsShowingCachedScan(true);
    setExpandedFolderIDs({});
    setSelectedVideoIDs({});
    setPrimarySelectedVideoID(std::nullopt);
    // A library with folders nested deeper than a path may be long gets its first tree off the
    // window's thread, as a scan's does (a start has made it on its reading worker already).
    if (!d->preparedTree && LumenkiteBuilder::hasDeepFolders(record.videos)) {
        // The tree of the library left behind is not shown meanwhile.
        auto old = std::make_shared<std::pair<QList<VideoFolderNodePtr>, QList<TreeRow>>>(m_treeRoots,
                                                                                         m_flattenedRows);
        setTreeRoots({});
        setFlattenedRows({});
        releaseOnWorker(std::move(old));
        rebuildForScan(true, [this] {
            if (!m_primarySelectedVideoID)
                selectFirstVideoRow();
        });
    } else {
        rebuildTree(true);
        selectFirstVideoRow();
    }
    if (m_isAISearchMode && !m_searchQuery.isEmpty())
        scheduleAISearch();
}

void AppState::selectFirstVideoRow()
{
    for (const TreeRow &row : std::as_const(m_flattenedRows)) {
        if (row.isVideo()) {
            selectVideo(row.video());
            return;
        }
    }
}

void AppState::startScan()
{
    // A rescan of the library shown keeps what the user opened and, once it completes, the
    // video that was selected.
    const bool rescan = !m_allVideos.isEmpty() && d->libraryKey == scopeCacheKey();
    // While a search or a view narrows the tree, the folders opened by the rule are kept as
    // they are too: the rule redone at the scan's end would open the narrowed tree's folders
    // alone, and clearing the search then showed the whole library as one closed folder.
    const bool narrowed = treeNarrowed();
    const QSet<QString> keptExpansion =
        rescan && (!d->automaticExpansion || narrowed) ? m_expandedFolderIDs : QSet<QString>();
    // Folders the rule opened for a narrowed tree are still the rule's: the whole tree is
    // opened by it once the narrowing is cleared.
    const bool ruleOfNarrowed = rescan && d->automaticExpansion && d->automaticExpansionNarrowed;
    d->reselectAfterScan = rescan ? m_primarySelectedVideoID : std::nullopt;
    d->openReselectedFolders = rescan && narrowed;
    cancelConsumer();
    ++d->rebuildGeneration; // a tree still being built belongs to the library left behind
    if (d->preparedTree)
        releaseOnWorker(std::exchange(d->preparedTree, nullptr));
    d->afterRebuild = {};
    setIsScanning(true);
    setIsShowingCachedScan(false);
    switch (m_activeScope.kind) {
    case ScanScope::Kind::volume:
    case ScanScope::Kind::customFolder:
        setScanStatusPath(m_activeScope.url.toLocalFile());
        break;
    case ScanScope::Kind::homeDirectory:
        setScanStatusPath(L10n::text(QStringLiteral("scope.users.sub"), m_language));
        break;
    case ScanScope::Kind::entireMacDeep:
        setScanStatusPath(L10n::text(QStringLiteral("scope.allmac.sub"), m_language));
        break;
    }
    setDeniedFolders({});
    // The library and the tree left behind are taken apart on a worker: a large one takes long.
    auto old = std::make_shared<std::pair<QList<VideoFolderNodePtr>, QList<TreeRow>>>(m_treeRoots, m_flattenedRows);
    auto oldVideos = std::make_shared<VideoListsGarbage>(VideoListsGarbage{
        {std::exchange(d->treeSource, {}), m_allVideos, std::exchange(d->filtered, {})}});
    setLibrary({});
    setTreeRoots({});
    setFlattenedRows({});
    releaseOnWorker(std::move(old));
    releaseOnWorker(std::move(oldVideos));
    releaseOnWorker(d->takeAddedPartsBelow(std::numeric_limits<qsizetype>::max()));
    d->sinceHeapTrim.invalidate();
    releaseFreedHeapDuringScan();
    setExpandedFolderIDs(keptExpansion);
    if (ruleOfNarrowed)
        markExpansionByRule(true);
    setSelectedVideoIDs({});
    setPrimarySelectedVideoID(std::nullopt);

    d->scanRoom = 0;
    Private::Consumer consumer;
    consumer.token = d->nextConsumerToken++;
    consumer.scope = m_activeScope;
    consumer.includePhotosLibrary = m_includePhotosLibrary;
    consumer.key = scopeCacheKey();
    // A record of this scope set aside by a rescan left before stays aside (the file holds
    // it): no need to wait for it to be read back. Another scope's comes back.
    if (d->aside && d->aside->key == consumer.key)
        abandonRecordRestore();
    else
        restoreRecordAside();
    qsizetype earlierCount = 0;
    if (d->aside && d->aside->key == consumer.key) {
        earlierCount = d->aside->count;
    } else if (const auto hit = scopeCache().constFind(consumer.key);
               hit != scopeCache().cend() && hit->videos.size() >= kBackgroundRebuildMinimum) {
        earlierCount = hit->videos.size();
        consumer.earlier = std::make_shared<EarlierVideos>(hit->videos);
        setRecordAside(consumer.key);
        // Its table is made at once, so that the list it is made from can go.
        backgroundPool().start([earlier = consumer.earlier] { earlier->prepare(kMergeThreads); });
    }
    if (earlierCount > 0) {
        // A rescan finds about as many videos as the last scan did: room for them now, so
        // that the list never grows by copying itself (at a million videos the copy and the
        // list it came from were both held, and the heap kept the freed one).
        d->scanRoom = earlierCount + earlierCount / 16 + 256;
        m_allVideos.reserve(d->scanRoom);
    }
    d->libraryKey = consumer.key;
    d->libraryComplete = false;
    setIsLibraryPartial(false);
    d->sinceScanRebuild.invalidate();
    const quint64 token = consumer.token;
    d->consumer = std::move(consumer);
    m_scanTask = TaskHandle::make();

    const TaskHandle task = m_scanTask;
    auto onEvent = [this, token, task](const ScanEvent &event) {
        if (task.isCancelled() || !d->consumer || d->consumer->token != token)
            return;
        handle(event);
    };
    ScanJob job = d->starter
        ? d->starter(d->consumer->scope, d->consumer->includePhotosLibrary, this, onEvent)
        : m_scanner.scan(d->consumer->scope, d->consumer->includePhotosLibrary, this, onEvent);
    // The starter may already have delivered events (and ended the scan).
    if (d->consumer && d->consumer->token == token)
        d->consumer->job = std::move(job);
}

void AppState::stopScan()
{
    const bool published = publishScanPending();
    const bool pendingRebuild = published || d->scanRebuildTimer.isActive() || d->rebuildsInFlight > 0;
    const bool running = bool(d->consumer);
    cancelConsumer();
    restoreRecordAside();
    setIsScanning(false);
    setScanStatusPath(std::nullopt);
    d->reselectAfterScan.reset();
    if (running)
        setIsLibraryPartial(true);
    // The videos received so far stay, and the tree shows all of them.
    if (pendingRebuild)
        rebuildForScan(true);
}

void AppState::handle(const ScanEvent &event)
{
    if (!d->consumer)
        return;
    Private::Consumer &c = *d->consumer;
    switch (event.kind) {
    case ScanEvent::Kind::batch: {
        setScanStatusPath(event.scannedPath);
        if (event.videos.isEmpty())
            break;
        if (c.gathering || m_allVideos.size() + event.videos.size() >= kBackgroundRebuildMinimum) {
            // A large library takes the batches gathered, a few times a second, through a worker.
            c.gathering = true;
            d->scanBatches.push_back(event.videos);
            if (!d->scanPublishTimer.isActive())
                d->scanPublishTimer.start();
            break;
        }
        ensureLookup();
        QList<VideoFile> fresh;
        fresh.reserve(event.videos.size());
        QSet<QString> inBatch;
        for (const VideoFile &v : event.videos) {
            // A video the library already holds (sent before, or put there by a move, an undo
            // or an edit during the scan) is not added twice.
            if (d->indexByID.contains(v.id) || inBatch.contains(v.id))
                continue;
            inBatch.insert(v.id);
            fresh.append(v);
        }
        if (fresh.isEmpty())
            break;
        // Additions to the current library, so changes made during the scan survive.
        appendVideos(fresh, false);
        d->scanSignalsPending = true;
        scheduleScanRebuild();
        break;
    }
    case ScanEvent::Kind::permissionDenied:
    case ScanEvent::Kind::folderUnreadable: {
        if (c.denied.contains(event.folderName))
            break;
        c.denied.insert(event.folderName);
        // The whole path is kept, so the folder can be shown in the file manager later.
        c.deniedEntries.append(event.path.isEmpty() ? event.folderName : event.path);
        QStringList entries = c.deniedEntries;
        std::sort(entries.begin(), entries.end(), [](const QString &a, const QString &b) {
            return deniedFolderName(a) < deniedFolderName(b);
        });
        setDeniedFolders(entries);
        if (event.kind == ScanEvent::Kind::permissionDenied)
            break;
        // A folder that failed for another reason is said once, with why.
        showToast(L10n::text(QStringLiteral("toast.folderUnreadable"), m_language) + QStringLiteral(": ")
                      + FileNames::display(event.path) + QStringLiteral(" (") + event.message + QLatin1Char(')'),
                  true, false);
        break;
    }
    case ScanEvent::Kind::completed: {
        // The scan's last tree replaces any tree of it still waiting or being built: those
        // would only hold up the merge and the last tree for the cores they take.
        d->scanRebuildTimer.stop();
        d->scanRebuildAgain = false;
        if (d->rebuildsInFlight > 0)
            ++d->rebuildGeneration;
        // The last videos gathered join first, off this thread as the others did.
        if (d->merge || d->hasScanPending() || d->refilterPending) {
            d->completeAfterMerge = true;
            d->scanPublishTimer.stop();
            startScanMerge();
            break;
        }
        completeScan();
        break;
    }
    case ScanEvent::Kind::failed: {
        const bool published = publishScanPending();
        const bool pendingRebuild = published || d->scanRebuildTimer.isActive() || d->rebuildsInFlight > 0;
        cancelConsumer();
        restoreRecordAside();
        setIsScanning(false);
        setScanStatusPath(std::nullopt);
        d->reselectAfterScan.reset();
        setIsLibraryPartial(true);
        if (pendingRebuild)
            rebuildForScan(true);
        showToast(event.message, true, false);
        break;
    }
    }
}

void AppState::completeScan()
{
    if (!d->consumer)
        return;
    publishScanPending();
    const QString key = d->consumer->key;
    std::shared_ptr<EarlierVideos> earlier = std::move(d->consumer->earlier);
    cancelConsumer();
    setIsScanning(false);
    setScanStatusPath(std::nullopt);
    const QDateTime now = QDateTime::currentDateTimeUtc();
    setLastScanDate(now);
    setIsShowingCachedScan(false);
    d->libraryKey = key;
    d->libraryComplete = true;
    setIsLibraryPartial(false);
    // The record set aside is replaced, with the changes made to it meanwhile: the library
    // holds them.
    if (d->aside && d->aside->key == key) {
        releaseOnWorker(std::make_shared<Private::RecordAside>(std::move(*d->aside)));
        d->aside.reset();
    }
    ScopeCache cache = scopeCache();
    // The record replaced (when it was not set aside) and the rescan's table of the earlier
    // texts are let go of at once, on a worker, before the new library's index is made beside
    // them: the texts still there are the new library's own now, so this frees the list's one
    // block (an eighth of a gigabyte at a million videos), the table and the texts of videos
    // gone.
    struct Replaced {
        QList<VideoFile> videos;
        std::shared_ptr<EarlierVideos> earlier;
    };
    auto replaced = std::make_shared<Replaced>(Replaced{cache.take(key).videos, std::move(earlier)});
    cache.insert(key, CachedScopeScan{key, m_allVideos, m_deniedFolders, now});
    setScopeCache(cache);
    backgroundPool().start([replaced = std::move(replaced)]() mutable {
        replaced.reset();
        releaseFreeHeap();
    });
    releaseOnWorker(d->takeAddedPartsBelow(std::numeric_limits<qsizetype>::max()));
    // Written once the tree is shown: the file is not what the user waits for, and its
    // encoding would take cores from the tree.
    d->cacheWriteOwed = true;
    // The whole tree, opened by the rule for the whole library, with a video selected:
    // the one selected before a rescan when it is still there, else the first one.
    const std::optional<QString> reselect = std::exchange(d->reselectAfterScan, std::nullopt);
    const auto select = [this, reselect] {
        // Nothing when the user chose a video meanwhile, or a new scan began.
        if (m_primarySelectedVideoID || d->consumer)
            return;
        if (const std::optional<VideoFile> v = reselect ? videoWithID(*reselect) : std::nullopt) {
            if (std::exchange(d->openReselectedFolders, false)) {
                // Opened for the user to see the video, the rule's folders are still the rule's.
                const bool ruleOfNarrowed = d->automaticExpansion && d->automaticExpansionNarrowed;
                openFoldersOf(v->directoryPath);
                if (ruleOfNarrowed)
                    markExpansionByRule(true);
            }
            selectVideo(*v);
        } else
            selectFirstVideoRow();
    };
    // The scan's last garbage goes before its tree is made, and the tree left behind after.
    d->sinceHeapTrim.invalidate();
    releaseFreedHeapDuringScan();
    rebuildForScan(true, [this, select] {
        d->sinceHeapTrim.invalidate();
        releaseFreedHeapDuringScan();
        if (d->cacheWriteOwed)
            writeScopeCache();
        // A large library's video is selected once the window has drawn the tree and taken
        // its input: the inspector and the player it loads took the window as long again as
        // showing the tree (over a tenth of a second at the end of a rescan of a million). A
        // posted call ran with the tree's repaint, in the same stretch, before any input or
        // timer; a timer's turn comes after them.
        if (m_allVideos.size() < kBackgroundRebuildMinimum)
            select();
        else
            QTimer::singleShot(1, Qt::PreciseTimer, this, select);
    });
    // The scan's batches and the rebuilds in between leave freed heap behind that the
    // high trim threshold (kept for fast rebuilds) would otherwise hold on to. Given back
    // on a worker: on a large heap it takes long. And later, once the window has shown the
    // result: trimming holds the heap's lock, and every allocation meanwhile (this thread's
    // too) waits for it.
    d->trimAfterScan = m_allVideos.size() >= kBackgroundRebuildMinimum;
    QTimer::singleShot(kHeapTrimDelayMs, this, [this] {
        d->trimAfterScan = false;
        backgroundPool().start([] { releaseFreeHeap(); });
    });
}

void AppState::scheduleScanRebuild()
{
    if (d->scanRebuildTimer.isActive())
        return;
    if (d->rebuildsInFlight > 0) {
        d->scanRebuildAgain = true;
        return;
    }
    // Large trees take long to build: space rebuilds so the window stays responsive, and so
    // that a scan of a million videos does not spend its cores on trees shown for a moment
    // (about a millisecond per thousand videos).
    const qint64 interval = std::max<qint64>({qint64(kScanRebuildIntervalMs), 2 * d->lastRebuildMs,
                                              qint64(m_allVideos.size() / 500)});
    const qint64 since = d->sinceScanRebuild.isValid() ? d->sinceScanRebuild.elapsed() : interval;
    if (since >= interval)
        runScanRebuild();
    else
        d->scanRebuildTimer.start(int(interval - since));
}

void AppState::runScanRebuild()
{
    // New filters wait for the merge that applies them, which asks for their tree: one made
    // of the last filtered list meanwhile would show the old results again.
    if (!d->consumer || d->refilterPending)
        return;
    if (d->narrowedTreeComing()) {
        d->scanRebuildAgain = true;
        return;
    }
    flushScanSignals();
    rebuildForScan(true);
    d->sinceScanRebuild.restart();
}

bool AppState::publishScanPending()
{
    d->scanPublishTimer.stop();
    // A merge under way is waited for: its videos came before those still gathered.
    bool published = false;
    if (d->merge) {
        d->mergeDone.wait();
        published = finishScanMerge();
    }
    if (!d->hasScanPending())
        return published;
    QList<VideoFile> pending = std::exchange(d->scanChecked, {});
    for (const QList<VideoFile> &batch : std::exchange(d->scanBatches, {}))
        pending.append(batch);
    // The library holds what the scan sent before, and what a move, an undo or an edit put
    // there meanwhile; of equal ids among them, the first joins.
    ensureLookup();
    QSet<QString> joining;
    pending.removeIf([&](const VideoFile &v) {
        if (d->indexByID.contains(v.id) || joining.contains(v.id))
            return true;
        joining.insert(v.id);
        return false;
    });
    if (pending.isEmpty())
        return published;
    // Observers hear of them now, all at once; the tree follows when its worker is done.
    appendVideos(pending, false);
    d->scanSignalsPending = true;
    flushScanSignals();
    return true;
}

namespace {

// Room for the batches to come, so the next merges seldom have to move a list.
qsizetype roomFor(qsizetype size, qsizetype more)
{
    return std::max<qsizetype>(size + size / 2, size + more) + 256;
}

bool hasRoom(const QList<VideoFile> &list, qsizetype more) { return list.capacity() - list.size() >= more; }

// Otherwise QList copies where a merge's videos are moved into the library.
static_assert(std::is_nothrow_move_constructible_v<VideoFile>);

// The room after a list's end that `more` videos appended in place will take.
std::pair<const void *, size_t> roomAfter(const QList<VideoFile> &list, qsizetype more)
{
    return {list.constData() + list.size(), size_t(more) * sizeof(VideoFile)};
}

// Makes the whole pages of a range present and writable, without changing what they hold.
void prepareRoom(const std::pair<const void *, size_t> &room)
{
    static const uintptr_t page = uintptr_t(::sysconf(_SC_PAGESIZE));
    const uintptr_t begin = (uintptr_t(room.first) + page - 1) & ~(page - 1);
    const uintptr_t end = (uintptr_t(room.first) + room.second) & ~(page - 1);
    if (end > begin)
        ::madvise(reinterpret_cast<void *>(begin), end - begin, MADV_POPULATE_WRITE);
}

// The positions of the videos that pass `test`, in order, tested on several threads; of
// those at `within` only, when given.
std::vector<int> positionsPassing(const QList<VideoFile> &videos, const std::function<bool(const VideoFile &)> &test,
                                  const std::optional<std::vector<int>> &within = std::nullopt)
{
    const qsizetype count = within ? qsizetype(within->size()) : videos.size();
    const int threads = std::clamp(int(count / 16384) + 1, 1, kMergeThreads);
    std::vector<std::vector<int>> parts(static_cast<size_t>(threads));
    const auto work = [&](int t) {
        for (qsizetype j = count * t / threads; j < count * (t + 1) / threads; ++j) {
            const int i = within ? (*within)[size_t(j)] : int(j);
            if (test(videos.at(i)))
                parts[size_t(t)].push_back(i);
        }
    };
    std::vector<std::thread> helpers;
    for (int t = 1; t < threads; ++t)
        helpers.emplace_back(work, t);
    work(0);
    for (std::thread &helper : helpers)
        helper.join();
    std::vector<int> positions;
    for (const std::vector<int> &part : parts)
        positions.insert(positions.end(), part.begin(), part.end());
    return positions;
}

} // namespace

namespace {

// Which of `videos` join the library: those whose ids `lookup` (the library's) does not hold,
// and the first of equal ids among them; told apart on up to `threads` threads. `hashes`
// receives each id's hash.
void tellNewVideos(const std::vector<const VideoFile *> &videos, const VideoLookup &lookup,
                   std::vector<char> &added, std::vector<size_t> &hashes, int threads)
{
    const size_t n = videos.size();
    threads = std::max(1, std::min<int>(threads, int(n / 4096) + 1));
    hashes.assign(n, 0);
    added.assign(n, 0);
    lk::onThreads(threads, [&](int t) {
        for (size_t i = n * size_t(t) / size_t(threads); i < n * size_t(t + 1) / size_t(threads); ++i) {
            hashes[i] = HashedID::of(videos[i]->id);
            added[i] = lookup.find(HashedID(videos[i]->id, hashes[i])) < 0;
        }
    });
    // Equal ids sit together in hash order; the one that came first stays.
    std::vector<std::pair<size_t, size_t>> byHash; // (hash, position)
    for (size_t i = 0; i < n; ++i)
        if (added[i])
            byHash.emplace_back(hashes[i], i);
    std::sort(byHash.begin(), byHash.end());
    for (size_t a = 0; a < byHash.size();) {
        size_t b = a + 1;
        while (b < byHash.size() && byHash[b].first == byHash[a].first)
            ++b;
        for (size_t x = a; x + 1 < b; ++x) {
            if (!added[byHash[x].second])
                continue;
            for (size_t y = x + 1; y < b; ++y)
                if (added[byHash[y].second] && videos[byHash[y].second]->id == videos[byHash[x].second]->id)
                    added[byHash[y].second] = 0;
        }
        a = b;
    }
}

} // namespace

void EarlierVideos::prepare(int threads)
{
    QMutexLocker lock(&m_preparing);
    if (std::exchange(m_ready, true))
        return;
    const size_t n = size_t(m_videos.size());
    m_entries.resize(n);
    const int parts = std::min(lk::threadsFor(qsizetype(n), 65536), threads);
    lk::onThreads(parts, [&](int i) {
        for (size_t j = n * size_t(i) / size_t(parts); j < n * size_t(i + 1) / size_t(parts); ++j) {
            const VideoFile &v = m_videos.at(qsizetype(j));
            m_entries[j] = Entry{HashedID::of(v.id), v.id, v.name};
        }
    });
    std::sort(m_entries.begin(), m_entries.end(), [](const Entry &a, const Entry &b) { return a.hash < b.hash; });
    for (const VideoFile &v : std::as_const(m_videos)) {
        m_folders.insert(v.directoryPath);
        m_extensions.insert(v.fileExtension);
    }
    // The list's own block goes; its texts stay, held by the table.
    m_videos = {};
}

void EarlierVideos::share(std::vector<QList<VideoFile>> &batches, int threads)
{
    prepare(threads);
    if (m_entries.empty())
        return;
    std::vector<VideoFile *> videos;
    for (QList<VideoFile> &batch : batches) {
        VideoFile *data = batch.data();
        for (qsizetype i = 0; i < batch.size(); ++i)
            videos.push_back(data + i);
    }
    const size_t n = videos.size();
    const int parts = std::min(lk::threadsFor(qsizetype(n), 16384), threads);
    lk::onThreads(parts, [&](int part) {
        for (size_t j = n * size_t(part) / size_t(parts); j < n * size_t(part + 1) / size_t(parts); ++j) {
            VideoFile &v = *videos[j];
            // A video new to a folder the earlier scan knew shares its folder's text too.
            if (const auto folder = m_folders.constFind(v.directoryPath); folder != m_folders.cend())
                v.directoryPath = *folder;
            if (const auto extension = m_extensions.constFind(v.fileExtension); extension != m_extensions.cend())
                v.fileExtension = *extension;
            const size_t hash = HashedID::of(v.id);
            auto it = std::lower_bound(m_entries.cbegin(), m_entries.cend(), hash,
                                       [](const Entry &e, size_t h) { return e.hash < h; });
            for (; it != m_entries.cend() && it->hash == hash; ++it) {
                if (it->id != v.id)
                    continue;
                v.id = it->id;
                if (it->name == v.name)
                    v.name = it->name;
                break;
            }
        }
    });
}

void AppState::Private::ScanMerge::join()
{
    ScanMerge &m = *this;
    std::jthread prepareThread([&m] {
        if (m.libraryRoom.second)
            prepareRoom(m.libraryRoom);
    });
    const auto grown = [](const QList<VideoFile> &from, qsizetype more, qsizetype atLeast = 0) {
        QList<VideoFile> to;
        to.reserve(std::max(roomFor(from.size(), more), atLeast));
        to.append(from);
        return to;
    };
    if (!m.withLookup)
        m.lookup.append(m.base, 0);
    if (m.earlier)
        m.earlier->share(m.batches, kMergeThreads);
    // A video the library already holds (one the scan sent before, or one a move, an undo or
    // an edit put there during the scan) is not added twice, nor are equal ids of one step.
    // Told apart on several threads: at a million videos this is most of a merge's work.
    QList<VideoFile> &fresh = m.fresh;
    fresh.reserve(m.incoming);
    std::vector<const VideoFile *> incoming;
    incoming.reserve(size_t(m.incoming));
    for (const VideoFile &v : std::as_const(m.checked))
        incoming.push_back(&v);
    for (const QList<VideoFile> &batch : m.batches)
        for (const VideoFile &v : batch)
            incoming.push_back(&v);
    std::vector<char> added;
    std::vector<size_t> hashes;
    tellNewVideos(incoming, m.lookup, added, hashes, kMergeThreads);
    // The lookup's new part takes the hashes made here.
    std::vector<size_t> freshHashes;
    freshHashes.reserve(size_t(m.incoming));
    for (size_t i = 0; i < incoming.size(); ++i)
        if (added[i]) {
            fresh.append(*incoming[i]);
            freshHashes.push_back(hashes[i]);
        }
    m.checked = {};
    if (fresh.isEmpty()) {
        if (m.refilter)
            m.newPositions = positionsPassing(m.base, m.test, m.narrowFrom);
        return;
    }
    // The counts, the lookup's new part and the filtered positions are made beside the list.
    const qsizetype start = m.start;
    std::thread countThread([&m, &fresh] { m.counts = AppendedCounts::of(fresh, m.counting); });
    std::thread lookupThread([&m, &fresh, &freshHashes, start] { m.lookup.append(fresh, start, &freshHashes); });
    std::thread filterThread;
    if (m.test)
        filterThread = std::thread([&m, &fresh, grown, start] {
            if (m.refilter)
                m.newPositions = positionsPassing(m.base, m.test, m.narrowFrom);
            const size_t before = m.newPositions.size();
            for (qsizetype i = 0; i < fresh.size(); ++i)
                if (m.test(fresh.at(i)))
                    m.newPositions.push_back(int(start + i));
            // A copy of its own, so the fresh list stays unshared and joins the library by
            // moving.
            if (!m.refilter) {
                m.filteredFresh.reserve(qsizetype(m.newPositions.size() - before));
                for (size_t i = before; i < m.newPositions.size(); ++i)
                    m.filteredFresh.append(fresh.at(m.newPositions[i] - start));
            }
            if (m.withFiltered && !m.growFiltered && !m.refilter)
                prepareRoom({m.filteredData + m.filteredSize, (m.newPositions.size() - before) * sizeof(VideoFile)});
            if (!m.growFiltered)
                return;
            m.filteredOut = grown(m.filtered, qsizetype(m.newPositions.size()));
            for (int position : m.newPositions)
                m.filteredOut.append(fresh.at(position - start));
        });
    if (!m.inPlace) {
        m.all = grown(m.base, fresh.size(), m.roomAtLeast);
        m.all.append(fresh);
    }
    lookupThread.join();
    countThread.join();
    if (filterThread.joinable())
        filterThread.join();
}

void AppState::startScanMerge()
{
    d->scanPublishTimer.stop();
    settleRecordAside();
    if (d->merge || (!d->hasScanPending() && !d->refilterPending))
        return;
    // The index shares the list and describes it as it is: let go of it (on a worker).
    releaseIndex();
    auto merge = std::make_shared<Private::ScanMerge>();
    merge->generation = ++d->mergeGeneration;
    merge->batches = std::exchange(d->scanBatches, {});
    merge->checked = std::exchange(d->scanChecked, {});
    merge->incoming = merge->checked.size();
    for (const QList<VideoFile> &batch : merge->batches)
        merge->incoming += batch.size();
    if (d->consumer)
        merge->earlier = d->consumer->earlier;
    merge->counting = countingContext();
    // While the library's storage has room, the videos join it here (copying only them); a
    // worker makes the grown copy when it has not. The worker reads the list only to make
    // a lookup when there is none.
    merge->start = m_allVideos.size();
    merge->startData = m_allVideos.constData();
    merge->inPlace = !std::exchange(d->scanGrowNext, false) && hasRoom(m_allVideos, merge->incoming);
    merge->roomAtLeast = d->scanRoom;
    if (merge->inPlace)
        merge->libraryRoom = roomAfter(m_allVideos, merge->incoming);
    merge->refilter = d->refilterPending;
    if (!merge->inPlace || !d->lookupValid || merge->refilter)
        merge->base = m_allVideos;
    merge->withLookup = d->lookupValid;
    if (d->lookupValid)
        merge->lookup = d->indexByID;
    const bool filterGrows =
        d->filteredValid && !d->filteredByScore && !aiSearchActive() && m_activeSmartFilter != SmartFilter::recent;
    if (merge->refilter) {
        merge->test = filterTest();
        merge->criteria = filterCriteria();
        merge->filterChanges = d->filterChanges;
        if (d->positionsCurrent && d->positionsInLibrary && !d->filteredByScore &&
            LibraryIndex::narrows(d->filteredCriteria, merge->criteria))
            merge->narrowFrom = d->filteredPositions;
    } else if (filterGrows) {
        merge->test = filterTest();
        merge->positionsBefore = d->filteredPositions.size();
        merge->withFiltered = d->filteredListValid;
        merge->filteredData = d->filtered.constData();
        merge->filteredSize = d->filtered.size();
        // A filtered list of its own (something is filtered out) without room is grown by
        // the worker too; one that is the library's storage is let go of and shared again.
        if (merge->withFiltered && d->filtered.constData() != m_allVideos.constData() &&
            !hasRoom(d->filtered, merge->incoming)) {
            merge->growFiltered = true;
            merge->filtered = d->filtered;
        }
    }
    merge->filteredEpoch = d->filteredEpoch;
    d->merge = merge;
    auto done = std::make_shared<std::promise<void>>();
    d->mergeDone = done->get_future();
    // At the window's priority, as the walk is: the scan's end waits for its merges.
    d->mergePool.start([this, merge, done] {
        merge->join();
        done->set_value();
        QMetaObject::invokeMethod(this, [this, generation = merge->generation] {
            if (!d->merge || d->merge->generation != generation)
                return;
            const bool published = finishScanMerge();
            if (d->completeAfterMerge) {
                if (d->hasScanPending() || d->refilterPending)
                    startScanMerge();
                else
                    completeScan();
                return;
            }
            if (d->treeWantedNow && d->consumer && d->narrowedTreeComing()) {
                // Built once the narrowed tree of the same filters is shown.
            } else if (std::exchange(d->treeWantedNow, false) && d->consumer) {
                // The tree of the new filters goes first: one still being built (or waiting)
                // for the old ones is superseded.
                d->scanRebuildTimer.stop();
                d->scanRebuildAgain = false;
                ++d->rebuildGeneration;
                runScanRebuild();
            } else if (published && d->consumer) {
                scheduleScanRebuild();
            }
            // Videos to join again (the library changed meanwhile) and a change of the
            // filters go at once.
            if (!d->scanChecked.isEmpty() || d->refilterPending)
                startScanMerge();
            else if (d->hasScanPending() && !d->scanPublishTimer.isActive())
                d->scanPublishTimer.start();
        }, Qt::QueuedConnection);
    });
}

bool AppState::finishScanMerge()
{
    std::shared_ptr<Private::ScanMerge> merge = std::exchange(d->merge, nullptr);
    if (!merge)
        return false;
    Private::ScanMerge &m = *merge;
    m.earlier.reset(); // the consumer's share is the one the scan's end lets go of
    // What the merge held of this thread's lists goes first, so that they are this thread's
    // own again.
    m.base = {};
    m.filtered = {};
    // Taken as made only when the library is still the list it started from (no file
    // operation or edit changed it meanwhile); otherwise its videos are joined again, to the
    // library as it is now, before any gathered since. Its filtered positions are taken
    // when no change of the filters came after them.
    const qsizetype start = m_allVideos.size();
    const bool sameLibrary = m_allVideos.constData() == m.startData && start == m.start;
    const bool refiltered = m.refilter && sameLibrary && d->refilterPending && d->filterChanges == m.filterChanges;
    const auto takeRefilter = [&] {
        releaseOnWorker(std::make_shared<QList<VideoFile>>(std::exchange(d->filtered, {})));
        d->filteredPositions = std::move(m.newPositions);
        d->filteredCriteria = m.criteria;
        d->positionsCurrent = true;
        d->positionsInLibrary = true;
        d->filteredByScore = false;
        d->filteredListValid = false;
        d->filteredBytesCount = -1;
        ++d->filteredEpoch;
        d->filteredAt = QDateTime::currentDateTimeUtc();
        d->filteredValid = true;
        d->refilterPending = false;
        d->treeWantedNow = true;
        d->scanSignalsPending = true;
    };
    if (m.fresh.isEmpty()) {
        if (refiltered) {
            takeRefilter();
            flushScanSignals();
        }
        releaseOnWorker(std::move(merge));
        return refiltered;
    }
    const auto joinAgain = [&] {
        d->scanChecked = std::move(m.fresh) + d->scanChecked;
        releaseOnWorker(std::move(merge));
        return false;
    };
    if (!sameLibrary) {
        return joinAgain();
    }
    const bool filteredSame = m.test && !m.refilter && d->filteredValid && d->filteredEpoch == m.filteredEpoch &&
                              d->filteredPositions.size() == m.positionsBefore && d->filteredListValid == m.withFiltered &&
                              (!m.withFiltered ||
                               (d->filtered.constData() == m.filteredData && d->filtered.size() == m.filteredSize));
    // An index made meanwhile (the sidebar's counts, a sort) describes the list the merge
    // started from, and shares it.
    releaseIndex();
    // The filtered list that is the library's own storage lets go of it: shared again when
    // it is next asked for.
    if (d->filteredListValid && d->filtered.constData() == m_allVideos.constData()) {
        releaseOnWorker(std::make_shared<QList<VideoFile>>(std::exchange(d->filtered, {})));
        d->filteredListValid = false;
    }
    if (m.inPlace && (!m_allVideos.isDetached() || !hasRoom(m_allVideos, m.fresh.size()))) {
        // Someone else holds the list (a tree being made from it): joined again on the
        // worker, into a grown copy.
        d->scanGrowNext = true;
        return joinAgain();
    }
    // The containers replaced are taken apart on a worker.
    auto old = std::make_shared<std::tuple<QList<VideoFile>, VideoLookup, QList<VideoFile>>>();
    if (!m.inPlace)
        std::get<0>(*old) = std::exchange(m_allVideos, std::move(m.all));
    std::get<1>(*old) = std::exchange(d->indexByID, std::move(m.lookup));
    d->lookupValid = true;
    if (refiltered) {
        takeRefilter();
    } else if (filteredSame) {
        releaseOnWorker(d->takeAddedPartsBelow(0)); // those of a list made anew since
        d->addedPartsEpoch = d->filteredEpoch;
        if (!m.filteredFresh.isEmpty())
            d->addedParts.push_back({qsizetype(d->filteredPositions.size()), std::move(m.filteredFresh)});
        d->filteredPositions.insert(d->filteredPositions.end(), m.newPositions.begin(), m.newPositions.end());
        if (d->filteredListValid) {
            if (m.growFiltered) {
                std::get<2>(*old) = std::exchange(d->filtered, std::move(m.filteredOut));
            } else if (d->filtered.isDetached() && hasRoom(d->filtered, qsizetype(m.newPositions.size()))) {
                for (int position : m.newPositions)
                    d->filtered.append(m.fresh.at(position - start));
            } else {
                // Made again from the positions when next asked for.
                std::get<2>(*old) = std::exchange(d->filtered, {});
                d->filteredListValid = false;
            }
        }
    }
    noteVideosAppended(m.fresh, m.counts, m.counting, filteredSame || refiltered);
    // Moved, not copied: the merge's list is its own, and a copy here touched the reference
    // counts of every name of a hundred thousand videos.
    if (m.inPlace)
        m_allVideos.append(std::move(m.fresh));
    releaseOnWorker(std::move(old));
    releaseOnWorker(std::move(merge));
    releaseFreedHeapDuringScan();
    d->scanSignalsPending = true;
    flushScanSignals();
    return true;
}

void AppState::releaseFreedHeapDuringScan()
{
    // What a large scan lets go of (the library left behind, each merge's batches and
    // replaced parts) is freed on the release worker, often in another thread's heap than
    // the one that grows next, so the freed pages stayed with the process through the whole
    // scan: a rescan of a million videos held half a gigabyte more than it used. They are
    // given back once the garbage before them is gone (the release worker takes its jobs in
    // order), a few times a second at most: trimming holds each heap's lock for a moment.
    if (d->heapTrimQueued || (d->sinceHeapTrim.isValid() && d->sinceHeapTrim.elapsed() < kScanHeapTrimIntervalMs))
        return;
    d->heapTrimQueued = true;
    d->sinceHeapTrim.restart();
    d->releasePool.start(inBackground([this] {
        releaseFreeHeapBlocks();
        d->heapTrimQueued = false;
    }));
}

void AppState::flushScanSignals()
{
    if (!std::exchange(d->scanSignalsPending, false))
        return;
    emit allVideosChanged();
    emit filteredVideosChanged();
    emit totalVideoBytesChanged();
    emit extensionCountsChanged();
    emit indexedVideoCountChanged();
    emit primarySelectedVideoChanged();
    emit selectedVideosChanged();
}

void AppState::addCustomFolder()
{
    if (!d->services.folderChooser)
        return;
    const std::optional<QUrl> url = d->services.folderChooser->chooseFolder(
        L10n::text(QStringLiteral("sidebar.addFolder"), m_language),
        L10n::text(QStringLiteral("move.chooseFolder"), m_language));
    if (!url || url->isEmpty())
        return;
    addCustomFolder(*url);
}

void AppState::addCustomFolder(const QUrl &folder)
{
    // A file is no folder, and the computer's root is the whole-computer scope already.
    const QString path = standardizedPath(folder.toLocalFile());
    if (!isAddableFolder(path)) {
        showToast(L10n::text(QStringLiteral("error.notAFolder"), m_language), true, false);
        return;
    }
    BookmarkService::shared().addFolder(folder);
    ScanScope scope = ScanScope::customFolder(QUrl::fromLocalFile(path));
    const auto listed = std::find_if(m_customScopes.cbegin(), m_customScopes.cend(), [&](const ScanScope &s) {
        const std::optional<QUrl> root = s.rootURL();
        return root && standardizedPath(root->toLocalFile()) == path;
    });
    if (listed == m_customScopes.cend()) {
        QList<ScanScope> scopes = m_customScopes;
        scopes.append(scope);
        setCustomScopes(scopes);
    } else {
        scope = *listed; // the row already shown
    }
    appSettings().setValue(kLastCustomScopeKey, path);
    selectScope(scope);
}

void AppState::removeCustomScope(const ScanScope &scopeArgument)
{
    const ScanScope scope = scopeArgument; // may refer into customScopes
    if (scope.kind == ScanScope::Kind::customFolder)
        BookmarkService::shared().removeFolder(scope.url);
    QList<ScanScope> scopes = m_customScopes;
    scopes.removeAll(scope);
    setCustomScopes(scopes);
    if (m_activeScope == scope)
        selectScope(ScanScope::homeDirectory());
}

void AppState::saveScopeCache()
{
    const QString key = scopeCacheKey();
    // Only a complete library is a scan of its scope; a partial one is never cached.
    if (!d->libraryComplete || d->libraryKey != key)
        return;
    ScopeCache cache = scopeCache();
    cache.insert(key, CachedScopeScan{key, m_allVideos, m_deniedFolders,
                                      m_lastScanDate.value_or(QDateTime::currentDateTimeUtc())});
    setScopeCache(cache);
    writeScopeCache();
}

void AppState::commitLibraryChange(const LibraryChange &change)
{
    if (d->libraryComplete && d->libraryKey == scopeCacheKey()) {
        saveScopeCache();
        return;
    }
    // The library is partial (a scan runs or was stopped): the completed record of the
    // scope, when there is one, takes the same change.
    if (d->aside && d->aside->key == d->libraryKey) {
        d->aside->changes.append(change);
        d->cacheWriteOwed = true;
        return;
    }
    const auto it = scopeCache().constFind(d->libraryKey);
    if (it == scopeCache().cend())
        return;
    CachedScopeScan record = it.value();
    record.videos = change.applied(record.videos);
    ScopeCache cache = scopeCache();
    cache.insert(d->libraryKey, record);
    setScopeCache(cache);
    writeScopeCache();
}

void AppState::writeScopeCache()
{
    // The file is the one holder of a record set aside: not written without it.
    if (d->aside) {
        d->cacheWriteOwed = true;
        return;
    }
    d->cacheWriteOwed = false;
    d->writer->submit(scopeCache());
    d->cacheUnwritten = false;
}

void AppState::waitForCacheWrites()
{
    // What the file owes a record set aside is written with the record read back.
    if (d->aside && d->cacheWriteOwed) {
        restoreRecordAside();
        joinRecordAside(true);
    }
    if (d->cacheWriteOwed)
        writeScopeCache();
    d->writer->waitForIdle();
}

void AppState::setRecordAside(const QString &key)
{
    // Only when the file holds the cache as it is here, or will once the write under way has
    // ended: the record is held until then.
    if (d->aside || d->cacheUnwritten || d->cacheWriteOwed)
        return;
    ScopeCache cache = scopeCache();
    Private::RecordAside aside;
    aside.key = key;
    aside.volumes = m_externalVolumes;
    auto record = std::make_shared<CachedScopeScan>(cache.take(key));
    aside.count = record->videos.size();
    if (!d->writer->holdsNewest())
        aside.held = *record;
    releaseOnWorker(std::move(record));
    setScopeCache(cache);
    d->cacheUnwritten = false; // what it lacks is the file's to hold
    d->aside = std::move(aside);
}

void AppState::settleRecordAside()
{
    if (!d->aside || !d->aside->held || !d->writer->isIdle())
        return;
    if (d->writer->holdsNewest()) {
        releaseOnWorker(std::make_shared<CachedScopeScan>(*std::exchange(d->aside->held, std::nullopt)));
        return;
    }
    // The file could not be written: the record stays here.
    restoreRecordAside();
}

void AppState::restoreRecordAside()
{
    if (!d->aside || d->aside->restore.valid())
        return;
    Private::RecordAside &aside = *d->aside;
    if (aside.held) {
        CachedScopeScan record = std::move(*aside.held);
        for (const LibraryChange &change : std::as_const(aside.changes))
            record.videos = change.applied(record.videos);
        const QString key = aside.key;
        releaseOnWorker(std::make_shared<Private::RecordAside>(std::move(aside)));
        d->aside.reset();
        m_scopeCache.insert(key, std::move(record));
        d->cacheUnwritten = true;
        emit scopeCacheChanged();
        if (d->cacheWriteOwed)
            writeScopeCache();
        return;
    }
    // Read back on a worker, with the changes made so far; joined once it is read (the
    // cache's other records are used meanwhile without waiting for it), or by whoever needs
    // this scope's record first.
    auto promise = std::make_shared<std::promise<std::optional<CachedScopeScan>>>();
    aside.restore = promise->get_future();
    aside.appliedChanges = aside.changes.size();
    backgroundPool().start([promise, path = d->writer->path(), volumes = aside.volumes, key = aside.key,
                            changes = aside.changes, self = QPointer<AppState>(this)] {
        std::optional<CachedScopeScan> record;
        {
            ScopeCache cache = ScopeCacheCodec::load(path, volumes);
            if (auto it = cache.find(key); it != cache.end()) {
                record = std::move(it.value());
                for (const LibraryChange &change : changes)
                    record->videos = change.applied(record->videos);
            }
        }
        promise->set_value(std::move(record));
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self] {
            if (self)
                self->joinRecordAside(false);
        }, Qt::QueuedConnection);
    });
}

void AppState::abandonRecordRestore()
{
    if (!d->aside || !d->aside->restore.valid())
        return;
    // What it reads is let go of where it is read, or on a worker when it has come already.
    releaseOnWorker(std::make_shared<std::future<std::optional<CachedScopeScan>>>(std::move(d->aside->restore)));
    d->aside->restore = {};
}

void AppState::joinRecordAside(bool wait)
{
    if (!d->aside || !d->aside->restore.valid())
        return;
    if (!wait && d->aside->restore.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        return;
    Private::RecordAside aside = std::move(*d->aside);
    d->aside.reset();
    if (std::optional<CachedScopeScan> record = aside.restore.get()) {
        for (qsizetype i = aside.appliedChanges; i < aside.changes.size(); ++i)
            record->videos = aside.changes.at(i).applied(record->videos);
        m_scopeCache.insert(aside.key, std::move(*record));
        emit scopeCacheChanged();
    }
    if (d->cacheWriteOwed)
        writeScopeCache();
}

bool AppState::isInsideActiveScope(const QString &directoryPath) const
{
    const std::optional<QUrl> root = m_activeScope.rootURL();
    if (!root)
        return true;
    if (isUnder(directoryPath, standardizedPath(root->toLocalFile())))
        return true;
    // The home scope also walks the user's own home where it lies outside the users folder.
    return m_activeScope.kind == ScanScope::Kind::homeDirectory &&
           isUnder(directoryPath, standardizedPath(QDir::homePath()));
}

// ---- the library and its derived values ----
