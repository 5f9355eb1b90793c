/*
 * Builds, on first request, column arrays from a video list and uses them to filter, count and
 * sort without reading every video's record again. keys() gives each video a folder number, an
 * extension number, its modification instant and its size. totals(), filter() and
 * sortPermutation() all read these arrays. Each lazy part runs under its own std::call_once, so
 * whichever thread asks first builds it, later callers wait, and the result is never changed
 * afterwards. The ready flags for totals and ranks let a caller check whether asking would block.
 * Folder placements are kept in a map under a mutex, so one caller can build a placement while
 * another only looks.
 */
#include "LibraryIndex.h"

#include "ParallelWork.h"
#include "ReleasePace.h"

#include <QCollator>
#include <QCollatorSortKey>
#include <QHash>
#include <QDateTime>
#include <QLocale>

#include <algorithm>
#include <atomic>
#include <numeric>

namespace {

// Splits [0, n) into a few ranges worked on at once; small lists stay on the caller's thread.
template <typename Work> void forChunks(qsizetype n, Work &&work, qsizetype chunkMinimum = 100'000)
{
    // Thread t gets [n*t/threads, n*(t+1)/threads), so the ranges are contiguous and cover
    // everything: n=10 on 3 threads gives [0,3), [3,6) and [6,10).
    const int threads = lk::threadsFor(n, chunkMinimum);
    lk::onThreads(threads, [&](int t) { work(t, n * t / threads, n * (t + 1) / threads); });
}

// Splits [0, n) into `slices` ranges that a few threads, the caller's among them, take one
// after another until none is left. On a busy machine a thread may get its core late: equal
// shares made the whole wait for the slowest, while here the others take its slices.
template <typename Work>
void forSlices(qsizetype n, int slices, Work &&work, qsizetype chunkMinimum = 100'000)
{
    // The slice number, not the thread, is passed on, so a caller can keep one output per slice
    // and join the outputs in slice order; a negative slice count makes no items.
    lk::takeInTurns(size_t(std::max(slices, 0)), lk::threadsFor(n, chunkMinimum), [&](int, size_t item) {
        const qsizetype slice = qsizetype(item);
        work(int(slice), n * slice / slices, n * (slice + 1) / slices);
    });
}

} // namespace

QCollator LibraryIndex::nameCollator()
{
    QCollator collator;
    // The C locale collates by code units, with neither numeric nor case-blind order.
    if (QLocale().language() == QLocale::C)
        collator.setLocale(QLocale(QLocale::English, QLocale::UnitedStates));
    // Numeric mode compares digit runs as numbers, so "ep2" sorts before "ep10".
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

// The list is taken by value and moved in; every later array is indexed by positions in this list.
LibraryIndex::LibraryIndex(QList<VideoFile> videos) : m_videos(std::move(videos)) {}

LibraryIndex::~LibraryIndex()
{
    // The only strings of its own a large index holds: one per video.
    ReleasePace::shrink(m_foldedNames);
}

const LibraryIndex::Keys &LibraryIndex::keys() const
{
    std::call_once(m_keysOnce, [this] {
        Keys &k = m_keys;
        const qsizetype n = m_videos.size();
        // Sized before the chunks start, so each chunk writes only its own positions and needs no
        // lock.
        k.folder.resize(size_t(n));
        k.extension.resize(size_t(n));
        k.modifiedMs.resize(size_t(n));
        k.fileSize.resize(size_t(n));
        // Reading each video's strings waits on memory more than it computes: parts of the
        // list are numbered side by side, each with folders and extensions of its own, and
        // the parts' numbers are then made the list's, in the order the videos come.
        struct Part {
            qsizetype from = 0, to = 0;
            std::vector<QString> folders, extensions;
            bool datesAreUtc = true;
        };
        // One slot per chunk index that forChunks passes, so chunk indices must stay below eight;
        // a slot no chunk uses keeps from == to and empty lists, and adds nothing when merged.
        std::vector<Part> parts(8);
        forChunks(
            n,
            [&](int index, qsizetype from, qsizetype to) {
                Part &part = parts[size_t(index)];
                part.from = from;
                part.to = to;
                // These numbers are local to the part: each one indexes part.folders or
                // part.extensions until the merge below turns it into the list's number.
                QHash<QString, int> folders, extensions;
                // Pointer into m_videos, which is never modified after construction, so it stays
                // valid for the whole loop.
                const QString *previousFolder = nullptr;
                int previousFolderIndex = -1;
                for (qsizetype i = from; i < to; ++i) {
                    const VideoFile &v = m_videos[i];
                    // Videos of one folder mostly come together.
                    if (!previousFolder || *previousFolder != v.directoryPath) {
                        auto it = folders.constFind(v.directoryPath);
                        if (it == folders.cend()) {
                            it = folders.insert(v.directoryPath, int(part.folders.size()));
                            part.folders.push_back(v.directoryPath);
                        }
                        previousFolder = &v.directoryPath;
                        previousFolderIndex = it.value();
                    }
                    k.folder[size_t(i)] = previousFolderIndex;
                    auto ext = extensions.constFind(v.fileExtension);
                    if (ext == extensions.cend()) {
                        ext = extensions.insert(v.fileExtension, int(part.extensions.size()));
                        part.extensions.push_back(v.fileExtension);
                    }
                    k.extension[size_t(i)] = quint16(ext.value());
                    k.modifiedMs[size_t(i)] =
                        v.modifiedDate.isValid() ? v.modifiedDate.toMSecsSinceEpoch() : kNoDate;
                    // Only a valid date that is not UTC clears the flag; invalid dates leave it
                    // set.
                    if (v.modifiedDate.isValid() && v.modifiedDate.timeSpec() != Qt::UTC)
                        part.datesAreUtc = false;
                    k.fileSize[size_t(i)] = v.fileSize;
                }
            },
            20'000);
        // The parts are merged in list order, so a folder's or extension's list number is the
        // order of its first appearance anywhere in the list.
        QHash<QString, int> folders, extensions;
        const QSet<QString> &native = VideoFile::nativeVideoExtensions();
        // toList[p].first[local] is part p's folder number as the list numbers it; .second does
        // the same for extensions.
        std::vector<std::pair<std::vector<int>, std::vector<quint16>>> toList(parts.size());
        for (size_t p = 0; p < parts.size(); ++p) {
            for (const QString &folder : parts[p].folders) {
                auto it = folders.constFind(folder);
                if (it == folders.cend()) {
                    // Folders are told apart by their exact string but stored case-folded, so two
                    // spellings that differ only in case get different numbers but match the same
                    // query.
                    it = folders.insert(folder, int(k.foldedFolders.size()));
                    k.foldedFolders.push_back(folder.toCaseFolded());
                }
                toList[p].first.push_back(it.value());
            }
            for (const QString &extension : parts[p].extensions) {
                auto it = extensions.constFind(extension);
                if (it == extensions.cend()) {
                    it = extensions.insert(extension, int(k.extensions.size()));
                    k.extensions.push_back(extension);
                    k.foldedExtensions.push_back(extension.toCaseFolded());
                    // Whether an extension is native is checked on its lowercase form; the exact
                    // form stays in extensions.
                    k.extensionIsNative.push_back(native.contains(extension.toLower()));
                }
                toList[p].second.push_back(quint16(it.value()));
            }
        }
        for (const Part &part : parts)
            k.datesAreUtc = k.datesAreUtc && part.datesAreUtc;
        // The first part's numbers are the list's already.
        for (size_t p = 1; p < parts.size(); ++p)
            for (qsizetype i = parts[p].from; i < parts[p].to; ++i) {
                // Part 0 was merged first, into empty hashes, so its local numbers already equal
                // the list's; later parts are rewritten through their table.
                k.folder[size_t(i)] = toList[p].first[size_t(k.folder[size_t(i)])];
                k.extension[size_t(i)] = toList[p].second[k.extension[size_t(i)]];
            }
    });
    return m_keys;
}

const std::vector<QString> &LibraryIndex::foldedNames() const
{
    std::call_once(m_namesOnce, [this] {
        const qsizetype n = m_videos.size();
        // Separate once flag from keys(): only text searches need folded names, and each chunk
        // fills its own slots.
        m_foldedNames.resize(size_t(n));
        forChunks(n, [&](int, qsizetype from, qsizetype to) {
            for (qsizetype i = from; i < to; ++i)
                m_foldedNames[size_t(i)] = m_videos[i].name.toCaseFolded();
        });
    });
    return m_foldedNames;
}

std::vector<int> LibraryIndex::filter(const Criteria &c, const std::vector<int> *within, qint64 *bytes) const
{
    // Criteria{} means the whole list, no extension, no query and no cutoff.
    if (c == Criteria{}) {
        // Nothing to test: every video passes (a large library's first view asks this).
        std::vector<int> every;
        if (within) {
            every = *within;
        } else {
            every.resize(size_t(m_videos.size()));
            std::iota(every.begin(), every.end(), 0);
        }
        if (bytes) {
            *bytes = 0;
            // Totals are used only when they cover the same videos and are already made, so this
            // never starts building them; otherwise the chosen positions' sizes are summed.
            if (!within && totalsReady()) {
                *bytes = totals().bytes;
            } else {
                const std::vector<qint64> &sizes = keys().fileSize;
                for (const int i : every)
                    *bytes += sizes[size_t(i)];
            }
        }
        return every;
    }
    const Keys &k = keys();
    const QString &query = c.foldedQuery;
    const bool text = !query.isEmpty();
    const std::vector<QString> *names = text ? &foldedNames() : nullptr;
    // Folder and extension matches are answered once per distinct value, not per video.
    std::vector<char> folderMatches, extensionMatches(k.extensions.size());
    if (text) {
        folderMatches.resize(k.foldedFolders.size());
        for (size_t f = 0; f < k.foldedFolders.size(); ++f)
            folderMatches[f] = k.foldedFolders[f].contains(query);
    }
    std::vector<char> extensionPasses(k.extensions.size());
    for (size_t e = 0; e < k.extensions.size(); ++e) {
        bool pass = !c.extension || k.extensions[e] == *c.extension;
        if (c.smart == SmartFilter::nativeFormats)
            pass = pass && k.extensionIsNative[e];
        if (c.smart == SmartFilter::otherFormats)
            pass = pass && !k.extensionIsNative[e];
        extensionPasses[e] = pass;
        extensionMatches[e] = text && k.foldedExtensions[e].contains(query);
    }
    // Cheap array lookups come first; the name search, the costliest test, runs only when folder
    // and extension both fail to match.
    const auto passes = [&](int i) {
        if (!extensionPasses[k.extension[size_t(i)]])
            return false;
        // With no cutoff the recent view keeps every video; with one, a video without a date
        // fails, since kNoDate is the lowest qint64.
        if (c.smart == SmartFilter::recent && c.haveCutoff && k.modifiedMs[size_t(i)] < c.cutoffMs)
            return false;
        if (c.smart == SmartFilter::largeFiles && k.fileSize[size_t(i)] < kLargeFileBytes)
            return false;
        if (!text)
            return true;
        return folderMatches[size_t(k.folder[size_t(i)])] || extensionMatches[k.extension[size_t(i)]] ||
               (*names)[size_t(i)].contains(query);
    };
    const qsizetype n = within ? qsizetype(within->size()) : m_videos.size();
    // Sixty-four slices from 100,000 positions on, otherwise one. Each slice fills its own vector
    // and sum, and the slices follow list order, so joining them in order keeps positions
    // ascending.
    std::vector<std::vector<int>> parts(n >= 100'000 ? 64 : 1);
    std::vector<qint64> partBytes(parts.size(), 0);
    forSlices(n, int(parts.size()), [&](int part, qsizetype from, qsizetype to) {
        std::vector<int> &out = parts[size_t(part)];
        qint64 sum = 0;
        for (qsizetype j = from; j < to; ++j) {
            const int i = within ? (*within)[size_t(j)] : int(j);
            if (passes(i)) {
                out.push_back(i);
                if (bytes)
                    sum += k.fileSize[size_t(i)];
            }
        }
        partBytes[size_t(part)] = sum;
    });
    if (bytes) {
        *bytes = 0;
        for (const qint64 b : partBytes)
            *bytes += b;
    }
    // Joined in storage of the final size: growing it part by part copied a million
    // positions several times over, into fresh memory each time.
    size_t total = 0;
    for (const std::vector<int> &part : parts)
        total += part.size();
    // parts[0]'s buffer is moved rather than copied, then grown once to the final size.
    std::vector<int> result = std::move(parts[0]);
    result.reserve(total);
    for (size_t p = 1; p < parts.size(); ++p)
        result.insert(result.end(), parts[p].begin(), parts[p].end());
    return result;
}

// Example: "cat" then "cats" narrows, because "cats" holds "cat"; an empty previous query is held
// by any query, and equal criteria narrow too.
bool LibraryIndex::narrows(const Criteria &previous, const Criteria &next)
{
    // The recent view's start only moves on: a later start keeps fewer videos.
    return previous.smart == next.smart && previous.extension == next.extension &&
           previous.haveCutoff == next.haveCutoff && previous.cutoffMs <= next.cutoffMs &&
           next.foldedQuery.contains(previous.foldedQuery);
}

bool LibraryIndex::serves(const Criteria &made, const Criteria &now, qint64 driftMs)
{
    Criteria moved = made;
    // Example: made at cutoff 1000, now at 1400 with drift 500. The gap of 400 is under 500, so
    // the copy takes 1400 and matches if all else is equal; a cutoff that moved back, or on by 500
    // or more, does not serve.
    if (made.haveCutoff && now.haveCutoff && now.cutoffMs >= made.cutoffMs && now.cutoffMs - made.cutoffMs < driftMs)
        moved.cutoffMs = now.cutoffMs;
    return moved == now;
}

int LibraryIndex::SmartCounts::count(SmartFilter filter) const
{
    switch (filter) {
    case SmartFilter::all: return all;
    case SmartFilter::recent: return recent;
    case SmartFilter::largeFiles: return largeFiles;
    case SmartFilter::nativeFormats: return nativeFormats;
    case SmartFilter::otherFormats: return otherFormats;
    }
    // Reached only for a value outside the listed filters.
    return 0;
}

LibraryIndex::SmartCounts LibraryIndex::smartCounts(bool haveCutoff, qint64 cutoffMs) const
{
    const Keys &k = keys();
    const Totals &t = totals();
    SmartCounts counts;
    counts.all = int(m_videos.size());
    // Recent is scanned anew on each call because its cutoff moves with the clock; the other
    // counts come from totals, which are made once.
    if (haveCutoff) {
        for (const qint64 ms : k.modifiedMs)
            counts.recent += ms >= cutoffMs;
    } else {
        counts.recent = counts.all;
    }
    counts.largeFiles = t.largeFiles;
    counts.nativeFormats = t.nativeFormats;
    // Every video not native counts as another format, so native and other counts add up to all.
    counts.otherFormats = counts.all - counts.nativeFormats;
    return counts;
}

const LibraryIndex::Totals &LibraryIndex::totals() const
{
    std::call_once(m_totalsOnce, [this] {
        const Keys &k = keys();
        Totals &t = m_totals;
        std::vector<int> perExtension(k.extensions.size(), 0);
        for (qsizetype i = 0; i < m_videos.size(); ++i) {
            const qint64 size = k.fileSize[size_t(i)];
            t.bytes += size;
            t.largeFiles += size >= kLargeFileBytes;
            ++perExtension[k.extension[size_t(i)]];
        }
        t.byExtension.reserve(qsizetype(perExtension.size()));
        for (size_t e = 0; e < perExtension.size(); ++e) {
            t.byExtension.insert(k.extensions[e], perExtension[e]);
            if (k.extensionIsNative[e])
                t.nativeFormats += perExtension[e];
        }
        // The release store follows every write to m_totals and pairs with the acquire in
        // totalsReady(), so a caller that sees true also sees complete totals.
        m_totalsReady.store(true, std::memory_order_release);
    });
    return m_totals;
}

const std::vector<int> &LibraryIndex::nameRanks() const
{
    std::call_once(m_ranksOnce, [this] {
        const qsizetype n = m_videos.size();
        m_ranks.assign(size_t(n), 0);
        // The names are split by collation into buckets at splitters drawn from a sample, and
        // each bucket is keyed and sorted on its own: only the keys of the buckets being sorted
        // are held at once (every name's key at once took over a hundred megabytes at a million
        // videos), and no merge of sorted parts is needed. Equal names fall into one bucket.
        const auto less = [](const QCollatorSortKey &a, const QCollatorSortKey &b) { return a.compare(b) < 0; };
        constexpr qsizetype kPerBucket = 16'384;
        // About 16,384 names per bucket, from 1 to 255 buckets: a million names gives 61. The cap
        // keeps a bucket index within quint8.
        const qsizetype wanted = std::clamp<qsizetype>(n / kPerBucket, 1, 255);
        std::vector<QCollatorSortKey> splitters;
        if (wanted > 1) {
            const QCollator collator = nameCollator();
            // Sixteen evenly spaced names per bucket wanted, taken at n*s/samples, capped at n.
            const qsizetype samples = std::min(n, wanted * 16);
            std::vector<QCollatorSortKey> sample;
            sample.reserve(size_t(samples));
            for (qsizetype s = 0; s < samples; ++s)
                sample.push_back(collator.sortKey(m_videos[n * s / samples].name));
            std::sort(sample.begin(), sample.end(), less);
            for (qsizetype b = 1; b < wanted; ++b) {
                const QCollatorSortKey &key = sample[size_t(samples * b / wanted)];
                // Splitters stay strictly increasing: a sample key equal to the last splitter is
                // skipped. Because upper_bound sends every name equal to a splitter to the bucket
                // after it, equal names always share a bucket.
                if (splitters.empty() || less(splitters.back(), key))
                    splitters.push_back(key);
            }
        }
        const size_t buckets = splitters.size() + 1;
        // Defaults to bucket 0, so with a single bucket no names are keyed here.
        std::vector<quint8> bucketOf(size_t(n), 0);
        if (buckets > 1)
            forChunks(
                n,
                [&](int, qsizetype from, qsizetype to) {
                    const QCollator collator = nameCollator();
                    for (qsizetype i = from; i < to; ++i) {
                        const QCollatorSortKey key = collator.sortKey(m_videos[i].name);
                        bucketOf[size_t(i)] =
                            quint8(std::upper_bound(splitters.cbegin(), splitters.cend(), key, less) - splitters.cbegin());
                    }
                },
                20'000);
        // The positions of each bucket, together.
        std::vector<qsizetype> start(buckets + 1, 0);
        for (const quint8 b : bucketOf)
            ++start[size_t(b) + 1];
        std::partial_sum(start.begin(), start.end(), start.begin());
        std::vector<int> members(static_cast<size_t>(n));
        {
            std::vector<qsizetype> next(start.begin(), start.end() - 1);
            for (qsizetype i = 0; i < n; ++i)
                members[size_t(next[bucketOf[size_t(i)]]++)] = int(i);
        }
        // Frees bucketOf before the buckets' sort keys are built.
        std::vector<quint8>().swap(bucketOf);
        std::vector<int> distinct(buckets, 0);
        const int threads = std::min(lk::threadsFor(n, 20'000), int(buckets));
        // One collator per thread, made on the first bucket that thread takes, so no collator is
        // shared between threads.
        std::vector<std::optional<QCollator>> collators(static_cast<size_t>(threads));
        lk::takeInTurns(buckets, threads, [&](int thread, size_t b) {
            std::optional<QCollator> &collator = collators[size_t(thread)];
            if (!collator)
                collator.emplace(nameCollator());
            const int *first = members.data() + start[b];
            const size_t m = size_t(start[b + 1] - start[b]);
            std::vector<QCollatorSortKey> keys;
            keys.reserve(m);
            for (size_t j = 0; j < m; ++j)
                keys.push_back(collator->sortKey(m_videos[first[j]].name));
            std::vector<int> order(m);
            std::iota(order.begin(), order.end(), 0);
            std::sort(order.begin(), order.end(), [&](int a, int c) { return less(keys[size_t(a)], keys[size_t(c)]); });
            int rank = 0;
            for (size_t j = 0; j < m; ++j) {
                // Ranks are dense inside a bucket: keys a, a, b give ranks 0, 0, 1 and two
                // distinct names.
                if (j > 0 && keys[size_t(order[j - 1])].compare(keys[size_t(order[j])]) != 0)
                    ++rank;
                m_ranks[size_t(first[order[j]])] = rank;
            }
            distinct[b] = m > 0 ? rank + 1 : 0;
        });
        // Buckets follow the splitters' order, so adding the distinct counts of earlier buckets
        // gives list-wide ranks in collation order, dense from 0 and below n.
        int offset = 0;
        for (size_t b = 0; b < buckets; ++b) {
            if (offset > 0)
                for (qsizetype j = start[b]; j < start[b + 1]; ++j)
                    m_ranks[size_t(members[size_t(j)])] += offset;
            offset += distinct[b];
        }
        m_ranksReady.store(true, std::memory_order_release);
    });
    return m_ranks;
}

namespace {

// Plain code-point order (as the tree orders extensions): UTF-16 code-unit order differs
// only where a surrogate meets a unit from U+E000 to U+FFFF.
bool codePointLess(const QString &a, const QString &b)
{
    const qsizetype n = std::min(a.size(), b.size());
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t x = a.at(i).unicode(), y = b.at(i).unicode();
        if (x == y)
            continue;
        // Surrogates (D800–DFFF) move up to E000–FFFF, and E000–FFFF moves down to D800–F7FF. A
        // supplementary character therefore sorts after every BMP unit, as its code point does.
        const auto fix = [](char16_t c) -> int { return c >= 0xD800 ? (c >= 0xE000 ? c - 0x800 : c + 0x2000) : c; };
        return fix(x) < fix(y);
    }
    // When one string is a prefix of the other, the shorter sorts first.
    return a.size() < b.size();
}

} // namespace

const std::vector<int> &LibraryIndex::sortPermutation(VideoSortOrder order) const
{
    const int slot = int(order);
    // Each order has its own once flag and slot, so an order's value must be below kSortOrders.
    std::call_once(m_permutationOnce[slot], [this, order, slot] {
        const std::vector<int> &ranks = nameRanks();
        const Keys &k = keys();
        const size_t n = ranks.size();
        std::vector<int> &out = m_permutations[slot];
        // By name: ranks lie in [0, n), so counting them keeps equal names in list order.
        std::vector<int> start(n + 1, 0);
        for (size_t i = 0; i < n; ++i)
            ++start[size_t(ranks[i]) + 1];
        for (size_t r = 0; r < n; ++r)
            start[r + 1] += start[r];
        out.resize(n);
        for (size_t i = 0; i < n; ++i)
            out[size_t(start[size_t(ranks[i])]++)] = int(i);
        if (order == VideoSortOrder::nameAsc)
            return;
        // The other orders put their key first; a stable sort of the name order keeps name,
        // then position, among equal keys.
        std::vector<qint64> key(n);
        bool descending = true;
        switch (order) {
        case VideoSortOrder::sizeDesc:
            for (size_t i = 0; i < n; ++i)
                key[i] = k.fileSize[i];
            break;
        case VideoSortOrder::dateDesc: {
            // A video without a date sorts as the earliest date there is (as the tree does).
            const qint64 distantPast = QDateTime(QDate(1, 1, 1), QTime(0, 0), Qt::UTC).toMSecsSinceEpoch();
            for (size_t i = 0; i < n; ++i)
                key[i] = k.modifiedMs[i] == kNoDate ? distantPast : k.modifiedMs[i];
            break;
        }
        case VideoSortOrder::extensionAsc: {
            std::vector<int> byCode(k.extensions.size());
            std::iota(byCode.begin(), byCode.end(), 0);
            std::sort(byCode.begin(), byCode.end(),
                      [&](int a, int b) { return codePointLess(k.extensions[size_t(a)], k.extensions[size_t(b)]); });
            std::vector<qint64> extensionRank(k.extensions.size());
            for (size_t r = 0; r < byCode.size(); ++r)
                extensionRank[size_t(byCode[r])] =
                    r > 0 && !codePointLess(k.extensions[size_t(byCode[r - 1])], k.extensions[size_t(byCode[r])])
                        ? extensionRank[size_t(byCode[r - 1])]
                        : qint64(r);
            for (size_t i = 0; i < n; ++i)
                key[i] = extensionRank[k.extension[i]];
            // Extensions sort ascending; size and date sort descending, largest and newest first.
            descending = false;
            break;
        }
        case VideoSortOrder::nameAsc:
            break;
        }
        // The stable sort keeps the name order among equal keys, which gives key, then name, then
        // position.
        if (descending)
            std::stable_sort(out.begin(), out.end(), [&](int a, int b) { return key[size_t(a)] > key[size_t(b)]; });
        else
            std::stable_sort(out.begin(), out.end(), [&](int a, int b) { return key[size_t(a)] < key[size_t(b)]; });
    });
    return m_permutations[slot];
}

std::shared_ptr<const LibraryIndex::FolderPlacement> LibraryIndex::folderPlacement(const QString &root) const
{
    // try_to_lock returns null rather than waiting whenever another thread holds the mutex,
    // including while the other overload runs make().
    std::unique_lock<std::mutex> lock(m_placementsMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return nullptr;
    const auto it = m_placements.find(root);
    return it == m_placements.end() ? nullptr : it->second;
}

std::shared_ptr<const LibraryIndex::FolderPlacement>
LibraryIndex::folderPlacement(const QString &root, const std::function<FolderPlacement()> &make) const
{
    const std::lock_guard<std::mutex> lock(m_placementsMutex);
    // operator[] inserts an empty entry for a new root. make() runs with the mutex held, so
    // callers of either overload wait or get null until it returns; if make() throws, the entry
    // stays empty and a later call tries again.
    std::shared_ptr<const FolderPlacement> &slot = m_placements[root];
    if (!slot)
        slot = std::make_shared<const FolderPlacement>(make());
    return slot;
}
