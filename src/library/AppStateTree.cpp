#include "AppStatePrivate.h"
#include "BackgroundPriority.h"
#include "PoolThreads.h"

#include <QCoreApplication>
#include <QPointer>
#include <QThreadPool>

#include <algorithm>
#include <numeric>

// ---- tree, expansion, selection ----

void AppState::rebuildTree(bool autoExpand)
{
    QElapsedTimer clock;
    clock.start();
    ++d->rebuildGeneration; // a tree still being built on a worker is older than this one
    ensureFiltered();
    std::optional<QString> rootPath;
    if (const std::optional<QUrl> root = m_activeScope.rootURL())
        rootPath = standardizedPath(root->toLocalFile());
    const bool expandByRule = expandsByRule(autoExpand);
    const bool ruleAfterNarrowed = ruleOfNarrowedOwed();
    // The tree made while the cache was read serves only the very list it was made of,
    // unfiltered, in the layout asked for now, and opened by the rule.
    std::shared_ptr<Private::PreparedTree> prepared = std::exchange(d->preparedTree, nullptr);
    if (prepared &&
        !(expandByRule && m_expandedFolderIDs.isEmpty() && d->index == prepared->index && !d->filteredByScore &&
          !aiSearchActive() && d->filteredCriteria == LibraryIndex::Criteria{} && prepared->rootPath == rootPath &&
          prepared->compact == m_compactSingleChildFolders && prepared->order == m_sortOrder &&
          trimmed(m_searchQuery).isEmpty())) {
        releaseOnWorker(std::move(prepared));
    }
    if (prepared) {
        setTreeRoots(prepared->roots);
        keepWholeTree(prepared->index, rootPath, prepared->roots);
    } else if (d->filteredByScore)
        setTreeRoots(LumenkiteBuilder::buildTree(d->filtered, rootPath, m_compactSingleChildFolders, m_sortOrder,
                                                 m_aiSearchScores));
    else
        setTreeRoots(LumenkiteBuilder::buildTree(libraryIndex(), d->filteredPositions, rootPath,
                                                 m_compactSingleChildFolders, m_sortOrder));
    // This tree was not built from a list a later background build could grow from.
    releaseOnWorker(std::make_shared<QList<VideoFile>>(std::exchange(d->treeSource, {})));
    d->treeSourceEpoch = 0;
    releaseOnWorker(std::exchange(d->folderOrders, nullptr));
    // An expansion made automatically for an earlier tree is redone for this one: the first
    // batches of a scan show only part of the final tree, whose folders it may not name.
    if (expandByRule) {
        // What the narrowed tree showed open stays open.
        QSet<QString> ids = ruleAfterNarrowed ? m_expandedFolderIDs : QSet<QString>();
        if (prepared)
            ids = prepared->expanded;
        else
            LumenkiteBuilder::collectFolderIDs(m_treeRoots, 0, 2, filteredVideoCount() <= kExpandAllLimit, ids);
        setExpandedFolderIDs(ids);
        markExpansionByRule(treeNarrowed());
    } else {
        openFoldersOfFewResults();
    }
    if (prepared)
        publishRows(prepared->rows);
    else
        reflatten(!trimmed(m_searchQuery).isEmpty());
    d->lastRebuildMs = clock.elapsed();
    emit treeRebuilt();
    runAfterRebuild();
}

void AppState::runAfterRebuild()
{
    if (std::function<void()> then = std::exchange(d->afterRebuild, {}))
        then();
}

void AppState::rebuildForScan(bool autoExpand, std::function<void()> then)
{
    d->afterRebuild = std::move(then);
    ensureFiltered();
    // When the filters keep only part of a large library, the worker that builds the tree
    // picks its videos out: copying up to a million of them here held the window up for a
    // quarter of a second at each of a rescan's trees while a search was shown.
    if (m_allVideos.size() >= kBackgroundRebuildMinimum && !d->filteredListValid && !d->filteredByScore &&
        d->filteredPositions.size() != size_t(m_allVideos.size())) {
        startBackgroundRebuild({}, autoExpand, !d->consumer, {}, true);
        return;
    }
    const QList<VideoFile> list = filteredVideos();
    // While a scan runs its batches keep coming: a tree of a few thousand videos is already
    // built on a worker, so they are taken in meanwhile.
    // A small tree of a large library is not built here either: it would be built from the
    // library's index, whose keys are made of all its videos first.
    constexpr qsizetype kScanForegroundRebuildLimit = 1000;
    if (list.size() < (d->consumer ? kScanForegroundRebuildLimit : kBackgroundRebuildMinimum) &&
        m_allVideos.size() < kBackgroundRebuildMinimum && !LumenkiteBuilder::hasDeepFolders(list)) {
        rebuildTree(autoExpand);
        return;
    }
    // Once the scan is over the library stays as it is: the tree is built from an index of
    // it, whose names are ranked on several threads, and the index serves the filters after.
    startBackgroundRebuild(list, autoExpand, !d->consumer);
}

void AppState::startBackgroundRebuild(const QList<VideoFile> &list, bool autoExpand, bool withIndex, FilterTest keep,
                                      bool pickFiltered)
{
    struct Input {
        // The tree's list is `base` followed by `added`, or by the parts merges added. The
        // worker makes the copy, so the filtered list stays this thread's own and later
        // batches append to it in place.
        QList<VideoFile> base;
        QList<VideoFile> added;
        std::vector<QList<VideoFile>> addedParts;
        FilterTest keep;
        std::optional<QString> rootPath;
        bool compact;
        VideoSortOrder order;
        std::optional<QHash<QString, double>> scores;
        bool expandAll;
        bool autoExpand;
        QSet<QString> expanded;
        bool narrowed;
        // The rule opens its folders beside those open (the narrowed tree's, when cleared).
        bool keepOpen;
        // Or the library's index and the filtered positions in it.
        std::shared_ptr<const LibraryIndex> index;
        std::vector<int> positions;
        // Each folder's order in the last tree, when its positions are this tree's.
        std::shared_ptr<const FolderOrders> carried;
        // Or `base` is the library, and the list its videos at `positions`.
        bool pick = false;
    };
    Input in{{}, {}, {}, std::move(keep), std::nullopt, m_compactSingleChildFolders, m_sortOrder, std::nullopt,
             !trimmed(m_searchQuery).isEmpty(), expandsByRule(autoExpand), m_expandedFolderIDs,
             treeNarrowed(), ruleOfNarrowedOwed(), {}, {}, {}};
    // The last tree's list is still the start of this one when the filtered list was not
    // made anew since.
    const bool grown = !pickFiltered && d->filteredValid && list.constData() == d->filtered.constData()
                       && d->treeSourceEpoch == d->filteredEpoch && d->treeSource.size() <= list.size();
    if (withIndex && d->filteredValid && !d->filteredByScore && d->positionsCurrent) {
        if (!d->index)
            d->index = std::make_shared<const LibraryIndex>(m_allVideos);
        in.index = d->index;
        in.positions = d->filteredPositions;
        // The last tree's positions are the library's when nothing was filtered out (and its
        // list, grown since, is the library's start).
        if (d->treeSourceEpoch == d->filteredEpoch && in.positions.size() == size_t(m_allVideos.size()))
            in.carried = d->folderOrders;
    } else if (grown) {
        in.base = d->treeSource;
        if (auto parts = d->addedBetween(d->treeSource.size(), list.size()))
            in.addedParts = std::move(*parts);
        else
            in.added = list.mid(d->treeSource.size());
        in.carried = d->folderOrders;
    } else if (pickFiltered) {
        in.base = m_allVideos;
        in.positions = d->filteredPositions;
        in.pick = true;
    } else {
        in.base = list;
    }
    // A narrowed list is no start of the filtered list: no tree grows from it.
    const bool keepsSome = bool(in.keep);
    const quint64 epoch = keepsSome ? 0 : d->filteredEpoch;
    if (const std::optional<QUrl> root = m_activeScope.rootURL())
        in.rootPath = standardizedPath(root->toLocalFile());
    if (aiSearchActive())
        in.scores = m_aiSearchScores;
    const quint64 generation = ++d->rebuildGeneration;
    ++d->rebuildsInFlight;
    auto build = [this, in = std::move(in), generation, epoch]() mutable {
        struct Output {
            QList<VideoFile> list;
            QList<VideoFolderNodePtr> roots;
            QSet<QString> expanded;
            QList<TreeRow> rows;
            std::shared_ptr<FolderOrders> orders = std::make_shared<FolderOrders>();
            qint64 ms = 0;
        };
        auto out = std::make_shared<Output>();
        const CarriedOrders carried{in.carried.get(), out->orders.get()};
        QElapsedTimer clock;
        clock.start();
        // A build a newer one took the place of stops (the scan's last tree waited for the
        // one before it).
        const LumenkiteBuilder::Superseded superseded = d->supersededUnless(generation);
        if (generation == d->rebuildGeneration.load() && in.index) {
            // The scan's tree is wanted now: its names are collated, and the library's ranks
            // (which later trees and sort orders use) are made once it is shown.
            out->roots = LumenkiteBuilder::buildTree(*in.index, in.positions, in.rootPath, in.compact, in.order,
                                                     in.scores, superseded,
                                                     LumenkiteBuilder::Unranked::collateOwnNames, carried);
            if (in.autoExpand && in.keepOpen)
                out->expanded = in.expanded;
            if (in.autoExpand)
                LumenkiteBuilder::collectFolderIDs(out->roots, 0, 2, in.positions.size() <= size_t(kExpandAllLimit),
                                                   out->expanded);
            else
                out->expanded = in.expanded;
            out->rows = LumenkiteBuilder::flatten(out->roots, in.expandAll, out->expanded);
        } else if (generation == d->rebuildGeneration.load()) {
            if (in.pick) {
                QList<VideoFile> picked;
                picked.reserve(qsizetype(in.positions.size()));
                for (int i : in.positions)
                    picked.append(in.base.at(i));
                in.base = std::move(picked);
                in.positions = {};
            }
            out->list = std::move(in.base);
            if (!in.addedParts.empty()) {
                qsizetype more = in.added.size();
                for (const QList<VideoFile> &part : in.addedParts)
                    more += part.size();
                out->list.reserve(out->list.size() + more);
            }
            out->list.append(in.added);
            for (const QList<VideoFile> &part : in.addedParts)
                out->list.append(part);
            if (in.keep) {
                QList<VideoFile> kept;
                for (const VideoFile &v : std::as_const(out->list))
                    if (in.keep(v))
                        kept.append(v);
                out->list = std::move(kept);
            }
            // The tree's list is its own (the filtered list grows in place on the GUI thread
            // and would otherwise have to copy itself there).
            out->list.detach();
            in.added = {};
            out->roots =
                LumenkiteBuilder::buildTree(out->list, in.rootPath, in.compact, in.order, in.scores, superseded, carried);
            if (in.autoExpand && in.keepOpen)
                out->expanded = in.expanded;
            if (in.autoExpand)
                LumenkiteBuilder::collectFolderIDs(out->roots, 0, 2, out->list.size() <= kExpandAllLimit,
                                                   out->expanded);
            else
                out->expanded = in.expanded;
            out->rows = LumenkiteBuilder::flatten(out->roots, in.expandAll, out->expanded);
        }
        in.base = {};
        in.addedParts.clear();
        in.carried.reset();
        out->ms = clock.elapsed();
        const bool autoExpand = in.autoExpand, expandAll = in.expandAll, narrowed = in.narrowed;
        QMetaObject::invokeMethod(this, [this, out, generation, epoch, autoExpand, expandAll, narrowed]() mutable {
            --d->rebuildsInFlight;
            if (generation == d->rebuildGeneration.load()) {
                // The tree and rows replaced here are freed on the worker: a large tree takes
                // long to take apart.
                auto old = std::make_shared<std::tuple<QList<VideoFolderNodePtr>, QList<TreeRow>, QList<VideoFile>>>(
                    m_treeRoots, m_flattenedRows, std::exchange(d->treeSource, out->list));
                d->treeSourceEpoch = epoch;
                releaseOnWorker(d->takeAddedPartsBelow(d->treeSource.size()));
                releaseOnWorker(std::exchange(d->folderOrders, std::move(out->orders)));
                setTreeRoots(out->roots);
                if (autoExpand && (m_expandedFolderIDs.isEmpty() || d->automaticExpansion)) {
                    setExpandedFolderIDs(out->expanded);
                    markExpansionByRule(narrowed);
                }
                // The user may have opened or closed a folder while the tree was built.
                if (m_expandedFolderIDs == out->expanded && expandAll == !trimmed(m_searchQuery).isEmpty())
                    publishRows(out->rows);
                else
                    reflatten(!trimmed(m_searchQuery).isEmpty());
                d->lastRebuildMs = out->ms;
                emit treeRebuilt();
                releaseOnWorker(std::move(old));
                runAfterRebuild();
            } else {
                releaseOnWorker(std::move(out));
            }
            if (d->rebuildsInFlight == 0 && d->treeWantedNow && d->consumer) {
                // The tree of the merge that took the filters waited for the narrowed one.
                d->treeWantedNow = false;
                d->scanRebuildTimer.stop();
                d->scanRebuildAgain = false;
                runScanRebuild();
            } else if (d->rebuildsInFlight == 0 && d->scanRebuildAgain && d->consumer) {
                d->scanRebuildAgain = false;
                scheduleScanRebuild();
            }
        }, Qt::QueuedConnection);
        // The library's searchable names, ranks and this order's permutation, for the
        // searches and trees after this one: nobody waits for them, so below the window's
        // priority.
        if (in.index && !superseded())
            indexWarmingPool().start(inBackground(
                [weak = std::weak_ptr<const LibraryIndex>(in.index), order = in.order] {
                    if (const auto index = weak.lock())
                        index->nameRanks();
                    completeIndex(weak, {order});
                }));
    };
    // The tree of the whole library a scan ends with is what its end waits for: built at the
    // window's priority, on the merge worker (whose thread is never lowered, and idle once
    // the scan's last videos have joined). The trees shown while it runs are lowered.
    // A tree narrowed for a key the user typed is waited on: at the window's priority, with
    // the trees of the user's other changes.
    if (withIndex)
        d->mergePool.start(std::move(build));
    else if (keepsSome)
        d->refreshPool.start(std::move(build));
    else
        d->rebuildPool.start(inBackground(std::move(build)));
}

bool AppState::filtersOnWorker() const
{
    return !d->consumer && !aiSearchActive() && m_allVideos.size() >= kBackgroundRebuildMinimum;
}

void AppState::refreshTree()
{
    // While a large scan gathers, its merges filter the library and its trees are built on a
    // worker: the tree of new filters follows the merge that takes them.
    if (d->consumer && d->consumer->gathering) {
        // The tree shown is of these criteria while its epoch holds.
        const bool shownCurrent = !d->treeSource.isEmpty() && d->treeSourceEpoch == d->filteredEpoch &&
                                  d->positionsCurrent && !d->filteredByScore && !aiSearchActive();
        const LibraryIndex::Criteria shown = d->filteredCriteria;
        ensureFiltered();
        if (!d->refilterPending)
            rebuildForScan(false);
        else if (shownCurrent && LibraryIndex::narrows(shown, filterCriteria())) {
            // A longer query is answered at once from the tree shown; the merge that filters
            // the whole library (it may first wait for one under way) brings the rest.
            startBackgroundRebuild(d->treeSource, false, false, filterTest());
            d->narrowedGeneration = d->rebuildGeneration.load();
            d->narrowedFilterChanges = d->filterChanges;
        } else if (d->rebuildsInFlight > 0) {
            // A tree of the old filters still being built would show their results again
            // once the new ones were typed: the last tree stands until the merge's.
            ++d->rebuildGeneration;
        }
        return;
    }
    // A large library is filtered on the worker that builds its tree: filtering a million
    // videos here (on threads this one then waited for) held the window up while typing.
    const bool filterThere = !d->filteredValid && filtersOnWorker();
    if (!filterThere) {
        ensureFiltered();
        // Score-ordered results are small; a scan grows its trees its own way. A small result
        // of a large library still goes to the worker while the library's name order is being
        // made: building it here would wait for all of it.
        const bool ranksPending = !d->filteredByScore && !d->consumer &&
                                  libraryIndex().size() >= kBackgroundRebuildMinimum &&
                                  !libraryIndex().nameRanksReady();
        // A tree of deep folders takes long however few videos it has.
        const auto deep = [this] {
            return std::any_of(d->filteredPositions.cbegin(), d->filteredPositions.cend(), [this](int i) {
                return LumenkiteBuilder::isDeepFolder(m_allVideos.at(i).directoryPath);
            });
        };
        if (d->filteredByScore || d->consumer ||
            (qsizetype(d->filteredPositions.size()) < kBackgroundRebuildMinimum && !ranksPending && !deep())) {
            rebuildTree(false);
            return;
        }
    }
    struct Job {
        std::shared_ptr<const LibraryIndex> index;
        std::vector<int> positions;
        std::optional<QString> rootPath;
        bool compact;
        VideoSortOrder order;
        bool expandAll;
        QSet<QString> expanded;
        // The folders are opened by the rule beside those open (made on the worker into
        // `expanded`).
        bool byRule;
        // Set when the worker filters: what it keeps, and the result a longer query narrows.
        std::optional<LibraryIndex::Criteria> criteria;
        bool narrow = false;
        // The kept tree of the whole library, when that is what is asked for.
        QList<VideoFolderNodePtr> whole;
        // Every video's position is what the worker builds from (made there, not copied here).
        bool allPositions = false;
        // The filtered positions, shared, in place of a copy in `positions`.
        std::shared_ptr<const std::vector<int>> shared;
        // A kept result of these criteria, and the kept results of this layout: a result of
        // the same videos as one of them has its tree.
        std::shared_ptr<const Private::KeptResult> kept{};
        std::vector<std::shared_ptr<const Private::KeptResult>> keptOfLayout{};
    };
    libraryIndex();
    auto job = std::make_shared<Job>(Job{d->index, {}, std::nullopt, m_compactSingleChildFolders, m_sortOrder,
                                         !trimmed(m_searchQuery).isEmpty(), m_expandedFolderIDs,
                                         expandsByRule(false), std::nullopt, false, {}, false, {}});
    if (const std::optional<QUrl> root = m_activeScope.rootURL())
        job->rootPath = standardizedPath(root->toLocalFile());
    bool everyVideo = false;
    const auto copyPositions = [this, &job] {
        if (d->sharedFilteredPositions()) {
            job->shared = d->sharedPositions;
            return;
        }
        d->sharedPositions.reset(); // of an older result
        {
            const std::lock_guard<std::mutex> lock(d->spareRowsMutex);
            if (!d->sparePositions.empty()) {
                job->positions = std::move(d->sparePositions.back());
                d->sparePositions.pop_back();
            }
        }
        job->positions.assign(d->filteredPositions.cbegin(), d->filteredPositions.cend());
    };
    // Ascending positions as many as the library's videos are every one of them: those are
    // not copied (narrowing from every video is filtering them all).
    const bool positionsAreAll = qsizetype(d->filteredPositions.size()) == d->index->size();
    if (filterThere) {
        job->criteria = filterCriteria();
        everyVideo = *job->criteria == LibraryIndex::Criteria{};
        if (!everyVideo) {
            job->keptOfLayout = d->keptResultsFor(job->index, job->rootPath, job->compact, job->order);
            for (const auto &kept : job->keptOfLayout)
                if (LibraryIndex::serves(kept->criteria, *job->criteria, kRecentRefreshMs))
                    job->kept = kept;
        }
        job->narrow = !job->kept && d->positionsCurrent && !d->filteredByScore && !positionsAreAll &&
                      LibraryIndex::narrows(d->filteredCriteria, *job->criteria);
        if (job->narrow && !everyVideo)
            copyPositions();
    } else {
        everyVideo = positionsAreAll;
        if (everyVideo)
            job->allPositions = true;
        else
            copyPositions();
    }
    if (everyVideo)
        job->whole = d->wholeTreeFor(job->index, job->rootPath, job->compact, job->order);
    const quint64 generation = ++d->rebuildGeneration;
    // At the window's own priority: the user waits for this tree, and on a busy machine a
    // lowered worker got a fraction of a core while the window's thread sat idle.
    d->refreshPool.start([this, job, generation] {
        struct Output {
            QList<VideoFolderNodePtr> roots;
            QList<TreeRow> rows;
            qint64 bytes = 0;
            qint64 ms = 0;
            std::shared_ptr<const std::vector<int>> shared;
        };
        auto out = std::make_shared<Output>();
        QElapsedTimer clock;
        clock.start();
        // Every video is built from the index alone: a million positions made here only to
        // be read once cost fresh memory at each change of the sort order.
        // Positions this request shares with the state are copied here, where built from.
        if (job->shared && !job->criteria)
            job->positions.assign(job->shared->cbegin(), job->shared->cend());
        // The tree of a kept result of the same videos.
        QList<VideoFolderNodePtr> keptRoots;
        if (job->criteria && generation == d->rebuildGeneration.load()) {
            if (job->kept) {
                job->positions.assign(job->kept->positions->cbegin(), job->kept->positions->cend());
                out->bytes = job->kept->bytes;
                out->shared = job->kept->positions;
                keptRoots = job->kept->roots;
            } else if (!job->whole.isEmpty()) {
                // Every video: nothing to look at.
                job->positions.resize(size_t(job->index->size()));
                std::iota(job->positions.begin(), job->positions.end(), 0);
                out->bytes = job->index->totals().bytes;
            } else {
                std::vector<int> from = std::move(job->positions);
                const std::vector<int> *source = job->shared ? job->shared.get() : &from;
                job->positions = job->index->filter(*job->criteria, job->narrow ? source : nullptr, &out->bytes);
                recyclePositions(std::move(from));
                // Kept beside the result, for the next key's request to narrow from.
                if (generation == d->rebuildGeneration.load() && qsizetype(job->positions.size()) < job->index->size())
                    out->shared = std::make_shared<const std::vector<int>>(job->positions);
                for (const auto &kept : job->keptOfLayout)
                    if (out->shared && *kept->positions == job->positions) {
                        keptRoots = kept->roots;
                        break;
                    }
            }
        }
        // A request superseded before its turn is not built at all, and one superseded while
        // it was built is not flattened.
        if (!job->whole.isEmpty())
            out->roots = job->whole;
        else if (!keptRoots.isEmpty())
            out->roots = std::move(keptRoots);
        else if (generation == d->rebuildGeneration.load() && job->allPositions)
            out->roots = LumenkiteBuilder::buildTree(*job->index, job->rootPath, job->compact, job->order,
                                                     d->supersededUnless(generation));
        else if (generation == d->rebuildGeneration.load())
            out->roots = LumenkiteBuilder::buildTree(*job->index, job->positions, job->rootPath, job->compact,
                                                     job->order, std::nullopt, d->supersededUnless(generation));
        if (generation == d->rebuildGeneration.load()) {
            if (job->byRule) {
                const qsizetype count = job->allPositions ? job->index->size() : qsizetype(job->positions.size());
                LumenkiteBuilder::collectFolderIDs(out->roots, 0, 2, count <= kExpandAllLimit, job->expanded);
            }
            QList<TreeRow> rows;
            {
                const std::lock_guard<std::mutex> lock(d->spareRowsMutex);
                rows = std::exchange(d->spareRows, {});
            }
            LumenkiteBuilder::flatten(out->roots, job->expandAll, job->expanded, rows);
            out->rows = std::move(rows);
        }
        out->ms = clock.elapsed();
        QMetaObject::invokeMethod(this, [this, out, job, generation]() mutable {
            // What the job held is freed on the worker too, whichever reference is the last.
            if (generation != d->rebuildGeneration.load()) {
                recyclePositions(std::move(job->positions));
                releaseOnWorker(std::move(job));
                releaseOnWorker(std::move(out));
                return;
            }
            const bool everyVideo =
                job->allPositions || qsizetype(job->positions.size()) == job->index->size();
            // The worker's filter is this library's filter when nothing changed since (the
            // recent view's start moves with the clock: a result is refreshed once a minute).
            if (job->criteria && !d->filteredValid && d->index == job->index && filtersOnWorker() &&
                LibraryIndex::serves(*job->criteria, filterCriteria(), kRecentRefreshMs)) {
                // The positions replaced are let go of (and their storage kept) on a worker.
                std::swap(d->filteredPositions, job->positions);
                d->filteredCriteria = *job->criteria;
                d->positionsCurrent = true;
                d->filteredByScore = false;
                d->filteredListValid = false;
                ++d->filteredEpoch;
                d->filteredAt = QDateTime::currentDateTimeUtc();
                d->filteredValid = true;
                d->filteredBytes = out->bytes;
                d->filteredBytesEpoch = d->filteredEpoch;
                d->filteredBytesCount = qsizetype(d->filteredPositions.size());
                if (out->shared) {
                    // Kept with its tree, for a later request of these criteria or videos.
                    if (!out->roots.isEmpty() && job->compact == m_compactSingleChildFolders &&
                        job->order == m_sortOrder)
                        releaseOnWorker(d->keepResult(std::make_shared<const Private::KeptResult>(
                            Private::KeptResult{job->index, job->rootPath, job->compact, job->order, *job->criteria,
                                                out->shared, out->bytes, out->roots})));
                    d->sharedPositions = std::move(out->shared);
                    d->sharedPositionsEpoch = d->filteredEpoch;
                }
            }
            if (job->whole.isEmpty() && everyVideo && !out->roots.isEmpty() && job->compact == m_compactSingleChildFolders && job->order == m_sortOrder)
                keepWholeTree(job->index, job->rootPath, out->roots);
            // The tree and rows replaced here are freed on the worker: a large tree takes long
            // to take apart.
            auto old = std::make_shared<std::pair<QList<VideoFolderNodePtr>, QList<TreeRow>>>(m_treeRoots,
                                                                                             m_flattenedRows);
            setTreeRoots(out->roots);
            if (job->byRule && d->automaticExpansion) {
                setExpandedFolderIDs(job->expanded);
                markExpansionByRule(false);
            }
            openFoldersOfFewResults();
            // The user may have opened or closed a folder while the tree was built.
            if (m_expandedFolderIDs == job->expanded && job->expandAll == !trimmed(m_searchQuery).isEmpty())
                publishRows(out->rows);
            else
                reflatten(!trimmed(m_searchQuery).isEmpty());
            recyclePositions(std::move(job->positions));
            releaseOnWorker(std::move(job));
            // This tree was not built from a list a later scan build could grow from.
            releaseOnWorker(std::make_shared<QList<VideoFile>>(std::exchange(d->treeSource, {})));
            d->treeSourceEpoch = 0;
            releaseOnWorker(std::exchange(d->folderOrders, nullptr));
            d->lastRebuildMs = out->ms;
            emit treeRebuilt();
            // The replaced rows' storage is kept for the next large flatten.
            d->releasePool.start(inBackground([this, old = std::move(old)]() mutable {
                QList<TreeRow> rows = std::move(old->second);
                old.reset();
                if (!rows.isDetached())
                    return;
                rows.clear();
                const std::lock_guard<std::mutex> lock(d->spareRowsMutex);
                if (rows.capacity() > d->spareRows.capacity())
                    d->spareRows = std::move(rows);
            }));
            releaseOnWorker(std::move(out));
            runAfterRebuild();
        }, Qt::QueuedConnection);
    });
}

void AppState::publishRows(const QList<TreeRow> &rows)
{
    // Rows of a newly built tree never equal the shown ones (their nodes are new), so they
    // are not compared row by row.
    ++d->rowsGeneration;
    m_flattenedRows = rows;
    emit flattenedRowsChanged();
}

void AppState::releaseIndex()
{
    // The index shares the library's list; a large one takes long to take apart.
    if (d->index)
        releaseOnWorker(std::make_shared<std::shared_ptr<const LibraryIndex>>(std::exchange(d->index, nullptr)));
    if (d->wholeTree)
        releaseOnWorker(std::exchange(d->wholeTree, nullptr));
    if (!d->keptResults.empty())
        releaseOnWorker(std::make_shared<std::vector<std::shared_ptr<const Private::KeptResult>>>(
            std::exchange(d->keptResults, {})));
}

void AppState::keepWholeTree(const std::shared_ptr<const LibraryIndex> &index, const std::optional<QString> &rootPath,
                             const QList<VideoFolderNodePtr> &roots)
{
    if (!index || index != d->index || index->size() < kBackgroundRebuildMinimum)
        return;
    auto kept = std::make_shared<Private::WholeTree>(
        Private::WholeTree{index, rootPath, m_compactSingleChildFolders, m_sortOrder, roots});
    if (d->wholeTree)
        releaseOnWorker(std::exchange(d->wholeTree, nullptr));
    d->wholeTree = std::move(kept);
}

void AppState::releaseOnWorker(std::shared_ptr<const void> garbage)
{
    // The last reference goes on the pool's thread (after the state is gone, the pool has
    // been waited for, so nothing is left behind).
    d->releasePool.start(inBackground([garbage = std::move(garbage)]() mutable {
        const ReleasePace::Scope pace;
        garbage.reset();
    }));
    // While a large scan runs and as it ends, what it lets go of goes back to the system soon
    // after.
    if ((d->consumer && d->consumer->gathering) || d->trimAfterScan)
        releaseFreedHeapDuringScan();
}

void AppState::reflatten(bool expandAll)
{
    replaceRows(LumenkiteBuilder::flatten(m_treeRoots, expandAll, m_expandedFolderIDs));
}

void AppState::reflattenSoon(bool expandAll)
{
    // Many rows (a large library opened whole, or searched) are made on the worker that
    // builds trees: making a million of them here held the window up for a good part of a
    // second. The rows shown stay until they are in; a newer change of the rows drops them.
    if (LumenkiteBuilder::rowCount(m_treeRoots, expandAll, m_expandedFolderIDs) < kBackgroundFlattenMinimum) {
        reflatten(expandAll);
        return;
    }
    struct Job {
        QList<VideoFolderNodePtr> roots;
        bool expandAll;
        QSet<QString> expanded;
        QList<TreeRow> rows;
        // The rows shown when asked, compared with the new ones on the worker: a million of
        // them compared here (a folder opened and closed again, every folder opened twice)
        // held the window up for a tenth of a second.
        QList<TreeRow> shown;
        bool same = false;
    };
    auto job = std::make_shared<Job>(Job{m_treeRoots, expandAll, m_expandedFolderIDs, {}, m_flattenedRows, false});
    const quint64 generation = ++d->rowsGeneration;
    d->refreshPool.start([this, job, generation] {
        if (generation == d->rowsGeneration.load()) {
            {
                const std::lock_guard<std::mutex> lock(d->spareRowsMutex);
                job->rows = std::exchange(d->spareRows, {});
            }
            LumenkiteBuilder::flatten(job->roots, job->expandAll, job->expanded, job->rows);
            job->same = sameRows(job->rows, job->shown);
        }
        QMetaObject::invokeMethod(this, [this, job, generation]() mutable {
            if (generation == d->rowsGeneration.load() && job->roots == m_treeRoots &&
                job->expanded == m_expandedFolderIDs) {
                // Let go of here (the shown rows hold them too), so the replaced rows' storage
                // is free to be kept for the next flatten.
                const bool compared = m_flattenedRows.isSharedWith(std::exchange(job->shown, {}));
                replaceRows(std::exchange(job->rows, {}), compared ? std::optional<bool>(job->same) : std::nullopt);
            }
            releaseOnWorker(std::move(job));
        }, Qt::QueuedConnection);
    });
}

void AppState::replaceRows(QList<TreeRow> rows, std::optional<bool> same)
{
    // The rows replaced are let go of on a worker once the window has taken the new ones (the
    // last of a large list took long to take apart here), and their storage kept for the
    // next large flatten. New rows equal to the shown ones are not taken: they go the same way.
    QList<TreeRow> old = m_flattenedRows;
    if (!same)
        setFlattenedRows(rows);
    else if (*same)
        ++d->rowsGeneration; // as setFlattenedRows() does for equal rows
    else
        publishRows(rows);
    // Judged by the storage, not the rows: a few rows a worker made in the storage kept from
    // a large flatten hold all of it, and freeing it here gave its pages back to the system
    // on the window's thread (a folder clicked after a sort or a filter, 20-50 ms on a busy
    // machine).
    QList<TreeRow> &unused = old.isSharedWith(m_flattenedRows) ? rows : old;
    if (unused.capacity() >= kBackgroundRebuildMinimum && !unused.isSharedWith(m_flattenedRows))
        recycleRows(std::move(unused));
}

void AppState::recyclePositions(std::vector<int> positions)
{
    if (positions.capacity() < size_t(kBackgroundRebuildMinimum))
        return;
    d->releasePool.start(inBackground([this, positions = std::move(positions)]() mutable {
        positions.clear();
        const std::lock_guard<std::mutex> lock(d->spareRowsMutex);
        // The largest are kept (a copy of the whole library's fits in them); a smaller one
        // goes here, on the worker.
        auto &spares = d->sparePositions;
        if (spares.size() < Private::kSparePositionLists) {
            spares.push_back(std::move(positions));
        } else {
            auto smallest = std::min_element(spares.begin(), spares.end(), [](const auto &a, const auto &b) {
                return a.capacity() < b.capacity();
            });
            if (positions.capacity() > smallest->capacity())
                std::swap(*smallest, positions);
        }
        // Largest last, where the next request takes from.
        std::sort(spares.begin(), spares.end(),
                  [](const auto &a, const auto &b) { return a.capacity() < b.capacity(); });
    }));
}

void AppState::recycleRows(QList<TreeRow> rows)
{
    d->releasePool.start(inBackground([this, rows = std::move(rows)]() mutable {
        if (!rows.isDetached())
            return;
        rows.clear();
        const std::lock_guard<std::mutex> lock(d->spareRowsMutex);
        if (rows.capacity() > d->spareRows.capacity())
            d->spareRows = std::move(rows);
    }));
}

bool AppState::openFoldersOfFewResults()
{
    const bool filtered = m_activeSmartFilter != SmartFilter::all || m_activeExtensionFilter.has_value();
    if (!filtered || filteredVideoCount() > kExpandAllLimit)
        return false;
    QSet<QString> ids = m_expandedFolderIDs;
    const qsizetype before = ids.size();
    LumenkiteBuilder::collectFolderIDs(m_treeRoots, 0, 0, true, ids);
    if (ids.size() == before)
        return false;
    // Opened by the rule, not by the user: a later first view may still redo it.
    const bool automatic = d->automaticExpansion;
    setExpandedFolderIDs(ids);
    d->automaticExpansion = automatic;
    return true;
}

bool AppState::treeNarrowed() const
{
    return !trimmed(m_searchQuery).isEmpty() || m_activeSmartFilter != SmartFilter::all ||
           m_activeExtensionFilter.has_value();
}

bool AppState::expandsByRule(bool autoExpand) const
{
    return (autoExpand && (m_expandedFolderIDs.isEmpty() || d->automaticExpansion)) || ruleOfNarrowedOwed();
}

bool AppState::ruleOfNarrowedOwed() const
{
    return d->automaticExpansion && d->automaticExpansionNarrowed && !treeNarrowed();
}

void AppState::markExpansionByRule(bool narrowed)
{
    d->automaticExpansion = true;
    d->automaticExpansionNarrowed = narrowed;
}

void AppState::openFoldersOf(const QString &directoryPath)
{
    QSet<QString> expanded = m_expandedFolderIDs;
    for (QString folder = directoryPath; !folder.isEmpty();) {
        expanded.insert(folder);
        const int slash = folder.lastIndexOf('/');
        if (slash <= 0)
            break;
        folder.truncate(slash);
    }
    if (expanded != m_expandedFolderIDs) {
        setExpandedFolderIDs(expanded);
        reflatten(!trimmed(m_searchQuery).isEmpty());
    }
}

void AppState::toggleFolder(const QString &folderIDArgument)
{
    const QString folderID = folderIDArgument;
    QSet<QString> ids = m_expandedFolderIDs;
    if (!ids.remove(folderID))
        ids.insert(folderID);
    setExpandedFolderIDs(ids);
    reflattenSoon(!trimmed(m_searchQuery).isEmpty());
}

void AppState::expandAll()
{
    QSet<QString> ids;
    LumenkiteBuilder::collectFolderIDs(m_treeRoots, 0, 0, true, ids);
    setExpandedFolderIDs(ids);
    reflattenSoon(false);
}

void AppState::expandAllNow()
{
    QSet<QString> ids;
    LumenkiteBuilder::collectFolderIDs(m_treeRoots, 0, 0, true, ids);
    setExpandedFolderIDs(ids);
    reflatten(false);
}

void AppState::collapseAll()
{
    setExpandedFolderIDs({});
    reflattenSoon(false);
}

void AppState::selectVideo(const VideoFile &videoArgument)
{
    const VideoFile video = videoArgument; // may refer into the rows or the library
    const bool wasPrimary = m_primarySelectedVideoID == video.id;
    setPrimarySelectedVideoID(video.id);
    setSelectedVideoIDs({video.id});
    if (aiSearchActive()) {
        const auto hit = m_aiSearchHits.constFind(video.id);
        if (hit != m_aiSearchHits.cend() && hit->bestTimestamp) {
            setPendingSeekTimestamp(hit->bestTimestamp);
            if (wasPrimary)
                setPendingSeekSignal(m_pendingSeekSignal + 1);
        }
    }
}

void AppState::select(const VideoFile &videoArgument, double seekTo)
{
    const VideoFile video = videoArgument;
    const bool wasPrimary = m_primarySelectedVideoID == video.id;
    setPrimarySelectedVideoID(video.id);
    setSelectedVideoIDs({video.id});
    setShowInspector(true);
    setPendingSeekTimestamp(seekTo);
    if (wasPrimary)
        setPendingSeekSignal(m_pendingSeekSignal + 1);
}

void AppState::toggleSelection(const VideoFile &videoArgument)
{
    const VideoFile video = videoArgument;
    QSet<QString> ids = m_selectedVideoIDs;
    if (ids.remove(video.id)) {
        setSelectedVideoIDs(ids);
        if (m_primarySelectedVideoID == video.id)
            setPrimarySelectedVideoID(ids.isEmpty() ? std::nullopt : std::optional<QString>(*ids.cbegin()));
    } else {
        ids.insert(video.id);
        setSelectedVideoIDs(ids);
        setPrimarySelectedVideoID(video.id);
    }
}

void AppState::clearSelection() { setSelectedVideoIDs({}); }

void AppState::selectAdjacent(int step)
{
    qsizetype count = 0;
    qsizetype current = -1;
    for (const TreeRow &row : std::as_const(m_flattenedRows)) {
        if (!row.isVideo())
            continue;
        if (current < 0 && m_primarySelectedVideoID && row.video().id == *m_primarySelectedVideoID)
            current = count;
        ++count;
    }
    if (count == 0)
        return;
    const qsizetype target = current < 0 ? 0 : std::clamp<qsizetype>(current + step, 0, count - 1);
    qsizetype n = 0;
    for (const TreeRow &row : std::as_const(m_flattenedRows)) {
        if (!row.isVideo())
            continue;
        if (n++ == target) {
            selectVideo(row.video());
            return;
        }
    }
}

void AppState::revealVideo(const VideoFile &videoArgument)
{
    const VideoFile video = videoArgument;
    setSearchQuery(QString());
    if (m_activeSmartFilter != SmartFilter::all)
        setActiveSmartFilter(SmartFilter::all);
    if (m_activeExtensionFilter)
        setActiveExtensionFilter(std::nullopt);
    rebuildTree(false);
    // The row is there at once, so the list can show it as it is selected.
    expandAllNow();
    selectVideo(video);
    setShowInspector(true);
}

std::optional<VideoFile> AppState::videoWithID(const QString &id) const
{
    const std::vector<qsizetype> at = positionsOfIDs({id});
    if (at.empty())
        return std::nullopt;
    return m_allVideos[at.front()];
}

std::vector<qsizetype> AppState::positionsOfIDs(const QList<QString> &ids) const
{
    std::vector<qsizetype> found;
    // A large library's id lookup is made on a worker: making it here held the window up for
    // most of a second at a million videos. Until it is in, a few ids are looked for in one
    // pass over the list, which costs a small part of that.
    constexpr qsizetype kLinearSearchMaximum = 16;
    if (!d->lookupValid && m_allVideos.size() >= kBackgroundRebuildMinimum && ids.size() <= kLinearSearchMaximum) {
        makeLookupInBackground();
        // From the end: the lookup holds an id's last position.
        std::vector<qsizetype> last(size_t(ids.size()), -1);
        qsizetype missing = ids.size();
        const VideoFile *videos = m_allVideos.constData();
        for (qsizetype i = m_allVideos.size() - 1; i >= 0 && missing > 0; --i) {
            const QString &id = videos[i].id;
            for (qsizetype j = 0; j < ids.size(); ++j) {
                // Equal lengths first: most ids differ there, without their text being read.
                if (last[size_t(j)] < 0 && id.size() == ids[j].size() && id == ids[j]) {
                    last[size_t(j)] = i;
                    --missing;
                }
            }
        }
        for (qsizetype i : last)
            if (i >= 0)
                found.push_back(i);
        return found;
    }
    ensureLookup();
    for (const QString &id : ids)
        if (const qsizetype at = d->indexByID.find(id); at >= 0 && at < m_allVideos.size())
            found.push_back(at);
    return found;
}

void AppState::makeLookupInBackground() const
{
    if (d->lookupValid || d->lookupInMaking)
        return;
    d->lookupInMaking = true;
    QPointer<AppState> self(const_cast<AppState *>(this));
    indexWarmingPool().start(inBackground([self, videos = m_allVideos] {
        auto lookup = std::make_shared<VideoLookup>();
        lookup->append(videos, 0); // the last position of an id, as ensureLookup() keeps
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, videos, lookup]() mutable {
            if (!self)
                return;
            self->d->lookupInMaking = false;
            // Taken only for the very list it was made of; otherwise freed off this thread.
            if (!self->d->lookupValid && videos.constData() == self->m_allVideos.constData() &&
                videos.size() == self->m_allVideos.size()) {
                self->d->indexByID = std::move(*lookup);
                self->d->lookupValid = true;
            }
            self->releaseOnWorker(std::make_shared<std::pair<QList<VideoFile>, std::shared_ptr<void>>>(
                std::move(videos), std::move(lookup)));
        }, Qt::QueuedConnection);
    }));
}

std::optional<VideoFile> AppState::primarySelectedVideo() const
{
    if (!d->primaryValid) {
        d->primary = m_primarySelectedVideoID ? videoWithID(*m_primarySelectedVideoID) : std::nullopt;
        d->primaryValid = true;
    }
    return d->primary;
}

QList<VideoFile> AppState::selectedVideos() const
{
    if (!d->selectionValid) {
        QList<VideoFile> out;
        if (m_selectedVideoIDs.isEmpty()) {
            if (const std::optional<VideoFile> p = primarySelectedVideo())
                out.append(*p);
        } else {
            std::vector<qsizetype> positions = positionsOfIDs(m_selectedVideoIDs.values());
            std::sort(positions.begin(), positions.end());
            for (qsizetype i : positions)
                out.append(m_allVideos[i]);
        }
        qint64 bytes = 0;
        for (const VideoFile &v : out)
            bytes += v.fileSize;
        d->selected = out;
        d->selectedBytes = bytes;
        d->selectionValid = true;
    }
    return d->selected;
}

qint64 AppState::selectedVideosTotalSize() const
{
    selectedVideos();
    return d->selectedBytes;
}
