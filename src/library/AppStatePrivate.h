#pragma once

// Internals shared by the files that implement AppState, one file per concern.

#include "AppState.h"
#include "FileOperationJournal.h"
#include "LibraryIndex.h"
#include "LumenkiteBuilder.h"
#include "ParallelWork.h"
#include "ReleasePace.h"

#include <QDateTime>
#include <QMutex>
#include <QSettings>
#include <QTimer>
#include <QElapsedTimer>
#include <QThreadPool>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <tuple>
#include <functional>
#include <future>
#include <thread>
#include <vector>

namespace AppStateDetail {


inline QSettings appSettings() { return QSettings(QStringLiteral("Lumenkite"), QStringLiteral("Lumenkite")); }

inline const QString kLanguageKey = QStringLiteral("Lumenkite.language");
inline const QString kOnboardingKey = QStringLiteral("Lumenkite.hasCompletedOnboarding");
inline const QString kRecentDestinationsKey = QStringLiteral("Lumenkite.recentMoveDestinations");
inline const QString kLastCustomScopeKey = QStringLiteral("Lumenkite.lastCustomScopePath");

inline QString trimmed(const QString &s) { return s.trimmed(); }

inline bool isUnder(const QString &path, const QString &root)
{
    if (root == QLatin1String("/"))
        return true;
    return path == root || (path.startsWith(root) && path.size() > root.size() && path.at(root.size()) == '/');
}

// A video entering the library at `url`: size and dates as the caller gives them.
inline VideoFile videoForOutput(const QUrl &url, qint64 size, const QDateTime &modified,
                         const std::optional<QDateTime> &created)
{
    const QString path = standardizedPath(url.toLocalFile());
    const int slash = path.lastIndexOf('/');
    VideoFile v;
    v.id = path;
    v.name = path.mid(slash + 1);
    const int dot = v.name.lastIndexOf('.');
    v.fileExtension = dot > 0 && dot < v.name.size() - 1 ? v.name.mid(dot + 1).toUpper() : QString();
    v.directoryPath = slash <= 0 ? QStringLiteral("/") : path.left(slash);
    v.fileSize = size;
    v.modifiedDate = modified;
    v.createdDate = created;
    return v;
}

// The folder name of an entry of the denied list: entries are whole paths, while records
// written by older versions hold bare names.
inline QString deniedFolderName(const QString &entry) { return entry.section(QLatin1Char('/'), -1, -1); }

inline QString joinedFailures(const QStringList &lines) { return lines.mid(0, 3).join('\n'); }

// How long a result of the recent view stands before its window, which moves with the
// clock, is applied again.
constexpr qint64 kRecentRefreshMs = 60'000;

// The pool that makes a large library's search names and sort orders ahead of their use.
QThreadPool &indexWarmingPool();
void completeIndex(const std::weak_ptr<const LibraryIndex> &weak, const QList<VideoSortOrder> &orders);
void warmIndexInBackground(const std::shared_ptr<const LibraryIndex> &index);


} // namespace AppStateDetail

using namespace AppStateDetail;


// A change made to the library by a file operation or an edit result, so that the same
// change can be applied to a cached record when the library itself is not complete.
struct LibraryChange {
    QSet<QString> removed;              // ids that leave
    QHash<QString, VideoFile> replaced; // old id -> new video, at the same position
    QList<VideoFile> appended;          // added at the end (replacing any entry of the same id)

    QList<VideoFile> applied(const QList<VideoFile> &videos) const
    {
        QSet<QString> appendedIDs;
        for (const VideoFile &v : appended)
            appendedIDs.insert(v.id);
        QList<VideoFile> out;
        out.reserve(videos.size() + appended.size());
        for (const VideoFile &v : videos) {
            if (removed.contains(v.id) || appendedIDs.contains(v.id))
                continue;
            const auto it = replaced.constFind(v.id);
            out.append(it == replaced.cend() ? v : it.value());
        }
        out.append(appended);
        return out;
    }
};

// What videos joining the library add to the counts kept of it (the header's total, the
// formats, the smart views, the indexed count): counted where they are gathered, which for
// a large scan is a worker, so that this thread only adds the sums. Made with the context
// of the counts kept when they were made.
struct CountingContext {
    bool haveCutoff = false; // the recent view's start
    qint64 cutoffMs = 0;
    VisualIndexMap indexEntries;
    bool sceneModelInstalled = false;
    int sceneEmbeddingDimension = 0;
    // Whether counts made with this context hold in `now` for the counts kept there.
    bool holdsIn(const CountingContext &now, bool smartCounts, bool indexedCount) const
    {
        return (!smartCounts || (haveCutoff == now.haveCutoff && cutoffMs == now.cutoffMs)) &&
               (!indexedCount || (indexEntries.isSharedWith(now.indexEntries) &&
                                  sceneModelInstalled == now.sceneModelInstalled &&
                                  sceneEmbeddingDimension == now.sceneEmbeddingDimension));
    }
};

struct AppendedCounts {
    qint64 bytes = 0;
    QHash<QString, int> byExtension;
    int recent = 0, largeFiles = 0, nativeFormats = 0;
    int indexed = 0;

    static AppendedCounts of(const QList<VideoFile> &videos, const CountingContext &context);
    // Whether a video's entry counts as indexed: with the scene model installed, only one
    // whose embeddings that model can search.
    static bool countsAsIndexed(const QString &videoID, const CountingContext &context);
    static bool countsAsIndexed(const QString &videoID, const VisualIndexMap &entries, bool sceneModelInstalled,
                                int sceneEmbeddingDimension);
};

// A video id with its hash, computed once where it is first needed: the tables of ids below
// take it as it is instead of hashing the path again.
struct HashedID {
    QString id;
    size_t hash = 0;

    static size_t of(const QString &id) { return qHash(id, size_t(0x9e3779b97f4a7c15ULL)); }
    explicit HashedID(const QString &videoID) : id(videoID), hash(of(videoID)) {}
    HashedID(const QString &videoID, size_t idHash) : id(videoID), hash(idHash) {}
    bool operator==(const HashedID &other) const { return hash == other.hash && id == other.id; }
    friend size_t qHash(const HashedID &key, size_t seed) noexcept { return key.hash ^ seed; }
};

// Where each video id sits in the library (the last position, when an id repeats). Made of
// parts that never change once made, shared between copies, and one open part that grows:
// a worker adds a large step's ids as a part of their own instead of copying the whole
// table, and small parts are joined as they pile up (a lookup asks a few of them, newest
// first, with the id hashed once).
class VideoLookup
{
public:
    using Part = QHash<HashedID, qsizetype>;

    // The position of `id`, or -1.
    qsizetype find(const QString &id) const { return find(HashedID(id)); }
    qsizetype find(const HashedID &key) const
    {
        if (const auto it = m_open.constFind(key); it != m_open.cend())
            return *it;
        for (auto part = m_parts.crbegin(); part != m_parts.crend(); ++part)
            if (const auto it = (*part)->constFind(key); it != (*part)->cend())
                return *it;
        return -1;
    }
    bool contains(const QString &id) const { return find(id) >= 0; }
    bool isEmpty() const { return m_parts.empty() && m_open.isEmpty(); }
    void clear()
    {
        m_parts.clear();
        m_open.clear();
    }
    // Adds the ids of `videos`, at the positions from `start` on, as one step; `hashes`, when
    // given, holds each id's HashedID::of.
    void append(const QList<VideoFile> &videos, qsizetype start, const std::vector<size_t> *hashes = nullptr)
    {
        const auto key = [&](qsizetype i) {
            return hashes ? HashedID(videos.at(i).id, (*hashes)[size_t(i)]) : HashedID(videos.at(i).id);
        };
        constexpr qsizetype kPartMinimum = 4096; // fewer join the open part
        if (videos.size() < kPartMinimum) {
            for (qsizetype i = 0; i < videos.size(); ++i)
                m_open.insert(key(i), start + i);
            return;
        }
        seal();
        auto part = std::make_shared<Part>();
        part->reserve(videos.size());
        for (qsizetype i = 0; i < videos.size(); ++i)
            part->insert(key(i), start + i);
        m_parts.push_back(std::move(part));
        // Parts are joined up to a size that takes a worker a moment to copy, so that no step
        // copies the whole table: a million videos end in a few parts.
        constexpr qsizetype kJoinedPartMaximum = 1 << 18;
        while (m_parts.size() >= 2 && m_parts.back()->size() * 2 > m_parts[m_parts.size() - 2]->size() &&
               m_parts.back()->size() + m_parts[m_parts.size() - 2]->size() <= kJoinedPartMaximum) {
            auto joined = std::make_shared<Part>(*m_parts[m_parts.size() - 2]);
            const Part &newer = *m_parts.back();
            joined->reserve(joined->size() + newer.size());
            for (auto it = newer.cbegin(); it != newer.cend(); ++it)
                joined->insert(it.key(), it.value());
            m_parts.pop_back();
            m_parts.back() = std::move(joined);
        }
    }

private:
    void seal()
    {
        if (!m_open.isEmpty())
            m_parts.push_back(std::make_shared<const Part>(std::exchange(m_open, {})));
    }
    std::vector<std::shared_ptr<const Part>> m_parts; // oldest first
    Part m_open;
};

// Lists of videos let go of on the release worker, a slice at a time when they are the last
// holders of their videos (a library left behind frees several strings per video).
struct VideoListsGarbage {
    std::vector<QList<VideoFile>> lists;
    ~VideoListsGarbage()
    {
        for (QList<VideoFile> &list : lists)
            ReleasePace::shrink(list);
    }
};

// The texts of a scope's last completed scan, found by id: a rescan's videos take the texts
// of those still there, so that while it runs the videos left behind and the new ones share
// them instead of holding two copies of every path. Only the texts are kept, not the list.
class EarlierVideos
{
public:
    explicit EarlierVideos(QList<VideoFile> videos) : m_videos(std::move(videos)) {}
    // Makes the table and lets go of the list, on up to `threads` threads; once.
    void prepare(int threads);
    // Gives every video of `batches` the texts of the earlier video with its id, and the
    // folder's and extension's texts the earlier scan had, on up to `threads` threads.
    // Prepares first when that has not been done; the calls come one at a time.
    void share(std::vector<QList<VideoFile>> &batches, int threads);

private:
    struct Entry {
        size_t hash; // HashedID::of(id)
        QString id;
        QString name;
    };
    QMutex m_preparing;
    QList<VideoFile> m_videos; // until prepared
    std::vector<Entry> m_entries; // sorted by hash
    QSet<QString> m_folders;
    QSet<QString> m_extensions;
    bool m_ready = false;
};

struct AppState::Private {
    Services services;
    // The one copy between file systems that may run; results of an older one are dropped.
    struct FileCopy {
        bool running = false;
        qint64 done = 0, total = 0;
        quint64 generation = 0;
        std::jthread thread;
    } fileCopy;
    // Cancels the running model download (no event follows); empty when none runs.
    std::function<void()> cancelModelDownload;
    // The stop flag of each running transcription, by video id; a transcription whose flag is
    // no longer the one here was cancelled (a new one of the same video may have started).
    QHash<QString, std::shared_ptr<std::atomic<bool>>> transcriptions;

    // The library indexing run: the number of the newest run (only it writes the run's
    // fields), and the videos that failed, by size and modification time, so that an
    // unreadable file is not tried again until it changes.
    quint64 aiIndexGeneration = 0;
    // The newest run, so that quitting can keep what it received but had not handed over.
    std::weak_ptr<AppState::AIIndexRun> aiIndexRun;
    QHash<QString, QPair<qint64, qint64>> aiIndexFailures;
    // The installed scene model's embedding length (0: none loaded, or not known): entries
    // whose embeddings have another length are indexed again.
    int sceneEmbeddingDimension = 0;
    // Until the saved index has loaded every entry looks missing: the visual search's
    // indexing trigger waits for it instead of starting a run over the whole library.
    bool cachedIndexesLoaded = false;
    bool indexTriggerWaiting = false;
    ScanStarter starter;
    std::unique_ptr<ScopeCacheWriter> writer;
    // A completed scan's record is still to be written (once its tree is shown).
    bool cacheWriteOwed = false;
    // The cache in memory has changed since it was last handed to the writer.
    bool cacheUnwritten = false;
    // A large scope's completed record while it is rescanned lives only in the cache file:
    // beside the rescan's own list it took an eighth of a gigabyte more at a million videos.
    // The rescan's end replaces it; a rescan that stops, fails or is left reads it back.
    struct RecordAside {
        QString key;
        qsizetype count = 0;
        QList<ScanScope> volumes; // what the file's entries were checked against
        // Held until the writer has saved the snapshot holding it (it was still writing).
        std::optional<CachedScopeScan> held;
        // File operations made meanwhile, applied to it in order when it is read back.
        QList<LibraryChange> changes;
        // Being read back: the record as read, with the first `appliedChanges` changes.
        std::future<std::optional<CachedScopeScan>> restore;
        qsizetype appliedChanges = 0;
    };
    std::optional<RecordAside> aside;

    // A trim of the heap queued on the release worker during a scan, and the time since the
    // last one began.
    std::atomic<bool> heapTrimQueued{false};
    QElapsedTimer sinceHeapTrim;
    // A large scan has ended a moment ago: what its end lets go of is followed by a trim too.
    bool trimAfterScan = false;

    // The running scan's consumer.
    struct Consumer {
        quint64 token = 0;
        ScanScope scope;
        bool includePhotosLibrary = true;
        QString key;
        QSet<QString> denied;       // names
        QStringList deniedEntries;  // whole paths, one per name
        // Its batches are gathered for a worker to join (the library became large).
        bool gathering = false;
        // The scope's earlier scan, when there is one to share texts with.
        std::shared_ptr<EarlierVideos> earlier;
        ScanJob job;
    };
    std::optional<Consumer> consumer;
    quint64 nextConsumerToken = 1;

    // The key of the scope the library shows, and whether it holds that scope's complete
    // scan (a cache hit or a completed scan) rather than a partial one.
    QString libraryKey;
    bool libraryComplete = false;

    // Coalesced tree rebuilds while scan batches arrive.
    QTimer scanRebuildTimer;
    QElapsedTimer sinceScanRebuild;
    qint64 lastRebuildMs = 0;
    // Scan batches join allVideos at once; observers hear of them with the next rebuild, so
    // a fast scan does not repaint the window thousands of times a second.
    bool scanSignalsPending = false;
    // A batch came while a worker built the tree: one more rebuild once it is done.
    bool scanRebuildAgain = false;
    // Once the library is large, a scan's batches wait here as they came and join it in one
    // step a few times a second (so the counts of the header, the scanning row and the
    // sidebar all change together), through a worker: telling a million videos apart from
    // those the library holds, counting them and growing the lists took this thread seconds.
    std::vector<QList<VideoFile>> scanBatches;
    // Videos already told apart from the scan's earlier ones, whose join is to be redone
    // against the library as it is now (it changed while a worker joined them).
    QList<VideoFile> scanChecked;
    bool hasScanPending() const { return !scanBatches.empty() || !scanChecked.isEmpty(); }
    QTimer scanPublishTimer;
    // The grown lists and id lookup are made on a worker from shared copies of this thread's
    // own, and taken in one step: growing a list of 200,000 videos here would hold the window
    // up (copying it, and the fresh memory it needs). One merge at a time, in order.
    struct ScanMerge {
        quint64 generation = 0;
        // What it starts from: this thread's containers as they were. The library's list
        // (its size and storage), and the list itself when the worker reads it.
        qsizetype start = 0;
        const VideoFile *startData = nullptr;
        QList<VideoFile> base;
        qsizetype roomAtLeast = 0; // the least capacity of a grown copy of the library
        // The library's storage has room: the videos join it on this thread, the worker makes
        // no grown copy.
        bool inPlace = false;
        // The room the videos will take in the library's storage when they join in place
        // (and the filtered list's, likewise): its pages are made present on the worker, so
        // the window's thread does not spend the join faulting them in (tens of megabytes
        // late in a million-video scan).
        std::pair<const void *, size_t> libraryRoom{nullptr, 0};
        VideoLookup lookup; // made on the worker when this thread had none
        bool withLookup = false;
        std::function<bool(const VideoFile &)> test; // set when the filtered positions grow
        bool withFiltered = false;
        const VideoFile *filteredData = nullptr;
        qsizetype filteredSize = 0;
        bool growFiltered = false; // the worker makes the grown filtered list from `filtered`
        // The filtered positions are made anew, of the whole library with `test`, for the
        // filters as they were at `filterChanges`.
        bool refilter = false;
        quint64 filterChanges = 0;
        LibraryIndex::Criteria criteria;
        // A query that only grew tests only the videos the last result holds (then all of
        // the library's).
        std::optional<std::vector<int>> narrowFrom;
        QList<VideoFile> filtered;
        size_t positionsBefore = 0;
        quint64 filteredEpoch = 0;
        // The videos to join: batches as the scan sent them, and videos already told apart.
        std::vector<QList<VideoFile>> batches;
        QList<VideoFile> checked;
        qsizetype incoming = 0;
        std::shared_ptr<EarlierVideos> earlier;
        CountingContext counting;
        // What it makes.
        QList<VideoFile> fresh;
        AppendedCounts counts;
        QList<VideoFile> all;
        QList<VideoFile> filteredOut;
        std::vector<int> newPositions;
        QList<VideoFile> filteredFresh; // the videos at `newPositions`, when they grow the list

        // On the worker: tells the videos apart from what the scan sent before and what the
        // library holds, counts them, and makes the grown list, lookup and filtered list.
        void join();
    };
    QThreadPool mergePool;
    std::shared_ptr<ScanMerge> merge; // the one under way
    std::future<void> mergeDone;
    quint64 mergeGeneration = 0;
    // The next merge makes a grown copy of the library even when it has room (another
    // holder of its storage kept the last one from joining in place).
    bool scanGrowNext = false;
    // The room a rescan keeps for the videos it expects (the last scan's count): a grown copy
    // of the library keeps it, so one copy is the last.
    qsizetype scanRoom = 0;
    // A merge took new filters: their tree is wanted at once (or, while a tree narrowed for
    // those same filters is being built, as soon as that one is shown).
    bool treeWantedNow = false;
    // The tree narrowed from the one shown for a key typed during a scan: its build and the
    // filters it was made for. It is what the user waits for, so no tree of the scan takes
    // its place while it is built; theirs follow it.
    quint64 narrowedGeneration = 0;
    quint64 narrowedFilterChanges = 0;
    bool narrowedTreeComing() const
    {
        return rebuildsInFlight > 0 && narrowedGeneration == rebuildGeneration.load() &&
               narrowedFilterChanges == filterChanges;
    }
    // The scan has completed; its end is applied once its last videos have joined.
    bool completeAfterMerge = false;

    // Large trees are built on a worker while a scan runs. A result is applied only when no
    // newer rebuild started since; `afterRebuild` runs once the current tree is in place.
    QThreadPool rebuildPool;
    // The trees asked for by the user's own changes (a query, a filter, a sort order).
    QThreadPool refreshPool;
    std::atomic<quint64> rebuildGeneration{0};
    // Whether a tree build of `generation` has been replaced by a newer one (asked by the
    // build itself, which then stops).
    LumenkiteBuilder::Superseded supersededUnless(quint64 generation) const
    {
        return [this, generation] { return generation != rebuildGeneration.load(); };
    }
    // Replaced trees and lists are taken apart here, not in the queue of the next build.
    QThreadPool releasePool;
    // Advances whenever the rows shown are replaced: rows made on a worker for an older
    // state are not shown.
    std::atomic<quint64> rowsGeneration{0};
    // The storage of replaced rows, emptied, for the next large flatten to fill.
    std::mutex spareRowsMutex;
    QList<TreeRow> spareRows;
    // The same for the filtered positions a tree request copies (under the same lock): a copy
    // of a million positions into memory the system has not handed out yet took 40-60 ms on
    // the window's thread, against a few in storage used before. A few are kept, as requests
    // follow each other faster than their results come back while the user types.
    static constexpr size_t kSparePositionLists = 4;
    std::vector<std::vector<int>> sparePositions;
    // The list the newest tree was built from, a copy made on the worker, and the filtered
    // list's epoch then. While the epoch holds (the filtered list only grew since), the next
    // tree is built from it plus the videos added since, so the filtered list itself is never
    // shared with a tree and grows on this thread without being copied.
    QList<VideoFile> treeSource;
    quint64 treeSourceEpoch = 0;
    // What merges appended to the filtered list in `chunksEpoch`, each part with its first
    // position there, made on their worker: the next tree takes the parts that follow its
    // source instead of a copy of the list's end made here (a quarter of a million videos
    // late in a large scan, a tenth of a second).
    struct AddedPart {
        qsizetype start = 0;
        QList<VideoFile> videos;
    };
    std::vector<AddedPart> addedParts;
    quint64 addedPartsEpoch = 0;
    // The parts that make the filtered list's positions [from, to), when every one is held.
    std::optional<std::vector<QList<VideoFile>>> addedBetween(qsizetype from, qsizetype to) const
    {
        std::vector<QList<VideoFile>> parts;
        qsizetype at = from;
        if (addedPartsEpoch == filteredEpoch)
            for (const AddedPart &part : addedParts) {
                if (part.start + part.videos.size() <= at)
                    continue;
                if (part.start != at)
                    break;
                parts.push_back(part.videos);
                at += part.videos.size();
            }
        if (at != to)
            return std::nullopt;
        return parts;
    }
    // Takes out the parts below `end` (all of them when they are of an earlier list), for a
    // worker to let go of.
    std::shared_ptr<std::vector<AddedPart>> takeAddedPartsBelow(qsizetype end)
    {
        auto taken = std::make_shared<std::vector<AddedPart>>();
        const bool stale = addedPartsEpoch != filteredEpoch;
        auto it = addedParts.begin();
        while (it != addedParts.end() && (stale || it->start + it->videos.size() <= end))
            ++it;
        taken->assign(std::make_move_iterator(addedParts.begin()), std::make_move_iterator(it));
        addedParts.erase(addedParts.begin(), it);
        return taken;
    }
    // Each folder's order in the newest tree, for the next tree of the same list grown.
    std::shared_ptr<const FolderOrders> folderOrders;
    int rebuildsInFlight = 0;
    std::function<void()> afterRebuild;

    // The expanded set was made by automatic expansion and nobody changed it since, so the
    // next automatic expansion may redo it for the tree as it is now.
    bool automaticExpansion = false;
    // That expansion was made for a tree a search, a view or a format narrowed (a scan's trees
    // are opened by the rule whatever narrows them): the whole tree is opened by the rule anew
    // once the narrowing is cleared, or it came back as closed folders.
    bool automaticExpansionNarrowed = false;
    // A rescan restores the video that was selected when it completes.
    std::optional<QString> reselectAfterScan;
    // The rescan began with a search or a view narrowing the tree: the video reselected has
    // its folders opened, so that it is shown once the narrowing is cleared.
    bool openReselectedFolders = false;

    // The folders whose files could not be saved, each said once a run.
    QSet<QString> unsavableFolders;

    // Toast dismissal and the notice that follows the current toast.
    QTimer toastTimer;
    std::optional<ToastMessage> followUpToast;

    // ---- derived caches ----
    bool lookupValid = false;
    VideoLookup indexByID; // the (last) position of each id in allVideos
    bool lookupInMaking = false; // a worker makes it for a large library

    // The cache file is read on a worker at start-up; the index of the record the window
    // opens on is made there too.
    // The first tree of the record the window opens on, made with the cache's index and the
    // layout asked for when it was made.
    struct PreparedTree {
        std::shared_ptr<const LibraryIndex> index;
        std::optional<QString> rootPath;
        bool compact = false;
        VideoSortOrder order = VideoSortOrder::nameAsc;
        QList<VideoFolderNodePtr> roots;
        QSet<QString> expanded;
        QList<TreeRow> rows;
    };
    struct CacheLoad {
        ScopeCache cache;
        FileOperationJournal::Recovery recovery; // what ended file operations changed in `cache`
        std::shared_ptr<const LibraryIndex> index;
        std::shared_ptr<PreparedTree> tree;
    };
    std::future<CacheLoad> cacheLoad;
    std::future<void> cacheLoadWorker; // ends once the names are ranked too
    std::shared_ptr<std::promise<void>> firstTreeShown; // lets the worker go on to rank them
    std::shared_ptr<const LibraryIndex> preparedIndex;
    std::shared_ptr<PreparedTree> preparedTree;
    QTimer cacheLoadPoll;
    QList<std::function<void()>> afterCacheLoad;

    // The library's index, made on first use after each change of the list.
    std::shared_ptr<const LibraryIndex> index;
    // The tree of the whole library in the layout it was last built in, kept with the index
    // it was built from: the unfiltered view comes back often (a query cleared, "All Videos"),
    // and building it again took a large library's tree build each time.
    struct WholeTree {
        std::shared_ptr<const LibraryIndex> index;
        std::optional<QString> rootPath;
        bool compact = false;
        VideoSortOrder order = VideoSortOrder::nameAsc;
        QList<VideoFolderNodePtr> roots;
    };
    std::shared_ptr<WholeTree> wholeTree;
    // The kept whole tree when it is the one of this index and layout.
    QList<VideoFolderNodePtr> wholeTreeFor(const std::shared_ptr<const LibraryIndex> &of,
                                           const std::optional<QString> &rootPath, bool compact,
                                           VideoSortOrder order) const
    {
        if (!wholeTree || !of || wholeTree->index != of || wholeTree->rootPath != rootPath ||
            wholeTree->compact != compact || wholeTree->order != order)
            return {};
        return wholeTree->roots;
    }
    // Trees of the last few filtered results of the index (a query, a view, a format), oldest
    // first, each with the positions it shows: a query typed a moment ago comes back when a
    // character is deleted, and a longer query often keeps every video of the shorter one.
    // Either way the tree is taken as it is: filtering and building it again took a large
    // library most of the time a key took.
    struct KeptResult {
        std::shared_ptr<const LibraryIndex> index;
        std::optional<QString> rootPath;
        bool compact = false;
        VideoSortOrder order = VideoSortOrder::nameAsc;
        LibraryIndex::Criteria criteria;
        std::shared_ptr<const std::vector<int>> positions; // ascending
        qint64 bytes = 0;
        QList<VideoFolderNodePtr> roots;
    };
    static constexpr size_t kKeptResults = 4;
    std::vector<std::shared_ptr<const KeptResult>> keptResults;
    // The kept results of this index and layout.
    std::vector<std::shared_ptr<const KeptResult>> keptResultsFor(const std::shared_ptr<const LibraryIndex> &of,
                                                                  const std::optional<QString> &rootPath,
                                                                  bool compact, VideoSortOrder order) const
    {
        std::vector<std::shared_ptr<const KeptResult>> found;
        for (const auto &kept : keptResults)
            if (of && kept->index == of && kept->rootPath == rootPath && kept->compact == compact &&
                kept->order == order)
                found.push_back(kept);
        return found;
    }
    // Keeps `result` as the newest; gives back what it replaces, the results of another index
    // and the oldest beyond the few kept, for a worker to let go of (a tree of a large result
    // takes long to take apart).
    std::shared_ptr<std::vector<std::shared_ptr<const KeptResult>>> keepResult(std::shared_ptr<const KeptResult> result)
    {
        auto gone = std::make_shared<std::vector<std::shared_ptr<const KeptResult>>>();
        const auto replaced = [&](const std::shared_ptr<const KeptResult> &kept) {
            return kept->index != result->index ||
                   (kept->rootPath == result->rootPath && kept->compact == result->compact &&
                    kept->order == result->order && kept->criteria == result->criteria);
        };
        for (auto it = keptResults.begin(); it != keptResults.end();) {
            if (replaced(*it)) {
                gone->push_back(std::move(*it));
                it = keptResults.erase(it);
            } else {
                ++it;
            }
        }
        keptResults.push_back(std::move(result));
        while (keptResults.size() > kKeptResults) {
            gone->push_back(std::move(keptResults.front()));
            keptResults.erase(keptResults.begin());
        }
        return gone;
    }

    // The filtered videos: positions in allVideos (in library order), except while an
    // on-device search orders them by score, when only the list is kept.
    bool filteredValid = false;
    bool filteredByScore = false;
    // The filtered videos' bytes, for the list of this epoch and length.
    qint64 filteredBytes = 0;
    quint64 filteredBytesEpoch = 0;
    qsizetype filteredBytesCount = -1;
    // The filtered result (and what is derived from it) is made anew on its next read.
    void forgetFiltered()
    {
        filteredValid = false;
        filteredListValid = false;
        filteredBytesCount = -1;
        ++filterChanges;
    }
    // Counts the times the filtered result was to be made anew: a result made for an older
    // count is not taken.
    quint64 filterChanges = 0;
    // While a large scan gathers, the filtered result is made anew by the next merge, on its
    // worker, from the whole library; until it is taken the last result stands (the
    // positions, of this library's videos, maybe fewer than it holds by now).
    bool refilterPending = false;
    // The filtered positions are of this library's videos (it may have grown since).
    bool positionsInLibrary = false;
    std::vector<int> filteredPositions;
    // A copy of the filtered positions a worker made and kept with them, so that a tree
    // request narrows from them without copying them here (a million at each key of a
    // search); true of them while the epoch and the count still match.
    std::shared_ptr<const std::vector<int>> sharedPositions;
    quint64 sharedPositionsEpoch = 0;
    const std::vector<int> *sharedFilteredPositions() const
    {
        return sharedPositions && sharedPositionsEpoch == filteredEpoch &&
                       sharedPositions->size() == filteredPositions.size()
                   ? sharedPositions.get()
                   : nullptr;
    }
    LibraryIndex::Criteria filteredCriteria;
    // The positions still belong to allVideos as it is (a grown query may narrow them).
    bool positionsCurrent = false;
    bool filteredListValid = false;
    QList<VideoFile> filtered;
    quint64 filteredEpoch = 1; // advances whenever the filtered list is made anew
    QDateTime filteredAt;

    // The last scan's time as shown, for the date, language and minute it was made in.
    std::optional<QString> lastScanText;
    std::optional<QDateTime> lastScanTextDate;
    AppLanguage lastScanTextLanguage = AppLanguage::en;
    qint64 lastScanTextMinute = -1;

    // Sidebar counts of the smart views, with the instant their recent window began.
    bool smartCountsValid = false;
    LibraryIndex::SmartCounts smartCounts;
    QDateTime smartCountsAt;
    // The recent view's start the counts were made with, so added videos are counted alike.
    bool smartCountsHaveCutoff = false;
    qint64 smartCountsCutoffMs = 0;
    bool smartRecountRunning = false;

    bool countsValid = false;
    qint64 totalBytes = 0;
    QHash<QString, int> countByExtension;
    bool extensionListValid = false;
    QList<ExtensionCount> extensionList;

    bool indexedValid = false;
    int indexedCount = 0;

    bool primaryValid = false;
    std::optional<VideoFile> primary;

    bool selectionValid = false;
    QList<VideoFile> selected;
    qint64 selectedBytes = 0;

};

// A custom folder must be a real folder below the root: "/" is what the whole-computer
// scope covers.
inline bool folderPathIsAddable(const QString &standardized)
{
    return standardized.size() > 1 && standardized.startsWith(QLatin1Char('/'));
}
