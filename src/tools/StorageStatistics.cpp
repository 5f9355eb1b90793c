/*
 * Totals the library's bytes and video counts per file format and per folder, and picks out the
 * largest videos and the heaviest folders, all in one walk over the videos. KeyTotals keeps one
 * entry per distinct key in first-met order. A key is looked up first by text address in an
 * open-addressing table, then against the previous key, then by content hash in a second table. A
 * new entry is filed in both tables, which double whenever they would pass half full. compute
 * feeds every video to two KeyTotals and keeps short sorted lists of indices for the top videos
 * and folders, turning only those into records at the end.
 */
#include "StorageStatistics.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

namespace {

// The low four address bits are shifted off before multiplying; callers keep bits 32 and up of the
// product, masked to the table size.
size_t addressHash(const QChar *text)
{
    // Fibonacci hashing: heap addresses differ mostly in their middle bits.
    return size_t((quintptr(text) >> 4) * 0x9E3779B97F4A7C15ULL);
}

// Hashes the UTF-16 code units, so equal contents hash alike wherever they are stored.
size_t textHash(QStringView text)
{
    return std::hash<std::u16string_view>()(std::u16string_view(reinterpret_cast<const char16_t *>(text.data()),
                                                                size_t(text.size())));
}

// Slot tables stay at most half full.
template <typename Slot>
bool needsGrowing(const std::vector<Slot> &table, size_t filled)
{
    // `filled` already counts the entry being filed. A 64-slot table therefore doubles to 128 when
    // the 33rd entry arrives. The free slots this leaves are what make every probe loop below end.
    return filled * 2 > table.size();
}

} // namespace

// Linear probing from the address hash. It stops with -1 at the first empty slot and matches only
// when both the pointer and the length are equal. The mask needs a power-of-two size, which the
// initial 64 slots and the doubling keep.
qsizetype KeyTotals::findByAddress(const QChar *text, qsizetype size) const
{
    const size_t mask = m_byAddress.size() - 1;
    for (size_t i = addressHash(text) >> 32 & mask;; i = (i + 1) & mask) {
        const AddressSlot &slot = m_byAddress[i];
        if (slot.index < 0)
            return -1;
        if (slot.text == text && slot.size == size)
            return slot.index;
    }
}

// The stored hash is compared first, so entry texts are read only when the hashes match.
qsizetype KeyTotals::findByText(QStringView key, size_t hash) const
{
    const size_t mask = m_byText.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
        const TextSlot &slot = m_byText[i];
        if (slot.index < 0)
            return -1;
        if (slot.hash == hash && m_entries[size_t(slot.index)].key == key)
            return slot.index;
    }
}

// Called right after the new entry is pushed, so `index` is the last entry. The address table is
// rebuilt from the entries' own keys. The text table is refilled from the hashes it already holds,
// without hashing any text again.
void KeyTotals::file(qsizetype index, size_t hash)
{
    const auto fileAddress = [this](qsizetype i) {
        const QString &key = m_entries[size_t(i)].key;
        const size_t mask = m_byAddress.size() - 1;
        size_t at = addressHash(key.constData()) >> 32 & mask;
        while (m_byAddress[at].index >= 0)
            at = (at + 1) & mask;
        m_byAddress[at] = AddressSlot{key.constData(), key.size(), i};
    };
    const auto fileText = [this](qsizetype i, size_t h) {
        const size_t mask = m_byText.size() - 1;
        size_t at = h & mask;
        while (m_byText[at].index >= 0)
            at = (at + 1) & mask;
        m_byText[at] = TextSlot{h, i};
    };
    const size_t filled = m_entries.size();
    if (needsGrowing(m_byAddress, filled)) {
        m_byAddress.assign(m_byAddress.size() * 2, AddressSlot{});
        for (qsizetype i = 0; i < index; ++i)
            fileAddress(i);
    }
    // Filed only after any growing, so it lands in the table that is kept.
    fileAddress(index);
    if (needsGrowing(m_byText, filled)) {
        std::vector<TextSlot> old(m_byText.size() * 2);
        old.swap(m_byText);
        for (const TextSlot &slot : old)
            if (slot.index >= 0)
                fileText(slot.index, slot.hash);
    }
    fileText(index, hash);
}

// Lookup order, with "MP4" in string A and then "MP4" in a distinct string B. A misses everywhere
// and becomes entry 0, with A's address filed. B misses by address, but equals the previous key,
// so it also counts towards entry 0.
void KeyTotals::add(const QString &key, qint64 bytes)
{
    qsizetype index = findByAddress(key.constData(), key.size());
    if (index < 0) {
        // Compares contents, which catches a fresh string equal to the key just seen without
        // hashing it. A key found this way or by text is not filed under its own address.
        if (m_last >= 0 && m_entries[size_t(m_last)].key == key) {
            index = m_last;
        } else {
            const size_t hash = textHash(key);
            index = findByText(key, hash);
            if (index < 0) {
                index = qsizetype(m_entries.size());
                // The entry's QString shares the caller's text, so the filed address is that
                // text's address, and later videos holding the same string hit the address table.
                m_entries.push_back(Entry{key, 0, 0});
                file(index, hash);
            }
        }
    }
    m_last = index;
    Entry &entry = m_entries[size_t(index)];
    entry.bytes += bytes;
    ++entry.count;
}

namespace {

// Stable, so equal byte totals keep the order the keys were first met.
template <typename Stat>
void sortByBytes(QList<Stat> &stats)
{
    std::stable_sort(stats.begin(), stats.end(), [](const Stat &a, const Stat &b) { return a.bytes > b.bytes; });
}

} // namespace

// Traced examples: "/a/b//" trims to "/a/b" and gives "b"; "//" trims to "/" and gives "/"; "abc"
// has no slash and comes back whole.
QString StorageStatistics::folderName(const QString &path)
{
    // What a file URL of the path names as its last component: trailing slashes do not
    // count, and the root is "/".
    qsizetype end = path.size();
    while (end > 1 && path.at(end - 1) == QLatin1Char('/'))
        --end;
    if (end == 1 && path.at(0) == QLatin1Char('/'))
        return QStringLiteral("/");
    // Searching back from `end - 1` skips the trimmed trailing slashes.
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'), end - 1);
    return path.mid(slash + 1, end - slash - 1);
}

// Records come out in the first-met order of the totals, unsorted. The caller sorts them.
QList<FormatStat> StorageStatistics::makeFormatStat(const KeyTotals &totals)
{
    QList<FormatStat> stats;
    stats.reserve(qsizetype(totals.entries().size()));
    for (const KeyTotals::Entry &e : totals.entries())
        stats.append(FormatStat{e.key, e.key, e.bytes, e.count});
    return stats;
}

QList<FolderStat> StorageStatistics::makeFolderStat(const KeyTotals &totals)
{
    QList<FolderStat> stats;
    stats.reserve(qsizetype(totals.entries().size()));
    for (const KeyTotals::Entry &e : totals.entries())
        stats.append(FolderStat{e.key, folderName(e.key), e.key, e.bytes, e.count});
    return stats;
}

StorageStatistics StorageStatistics::compute(const QList<VideoFile> &videos, std::stop_token stop)
{
    StorageStatistics result;
    KeyTotals formats;
    KeyTotals folders;
    // The largest videos so far, largest first; a later video of equal size goes after the
    // earlier ones, so ties keep the library's order.
    std::vector<qsizetype> top;
    top.reserve(kMaxLargestVideos + 1);
    qint64 total = 0;

    const qsizetype n = videos.size();
    constexpr qsizetype kPrefetchAhead = 16;
    const VideoFile *data = videos.constData();
    for (qsizetype i = 0; i < n; ++i) {
        // The stop request is checked at the first video and then every 65536 videos.
        if ((i & 0xFFFF) == 0 && stop.stop_requested())
            return result;
        // A freshly scanned library has texts of its own per video, each a read from memory
        // the keys wait for: asked for a few videos ahead, they arrive meanwhile.
        if (i + kPrefetchAhead < n) {
            __builtin_prefetch(data[i + kPrefetchAhead].fileExtension.constData());
            __builtin_prefetch(data[i + kPrefetchAhead].directoryPath.constData());
            __builtin_prefetch(data[i + kPrefetchAhead].directoryPath.constData() + 32);
        }
        const VideoFile &v = data[i];
        total += v.fileSize;
        formats.add(v.fileExtension, v.fileSize);
        folders.add(v.directoryPath, v.fileSize);
        // A full list whose smallest member is as large as this video skips it. An equal size
        // therefore never pushes out an earlier video.
        if (qsizetype(top.size()) == kMaxLargestVideos && data[top.back()].fileSize >= v.fileSize)
            continue;
        // Finds the first kept video smaller than this one. With kept sizes [9, 7, 7], a new 7
        // goes at position 3, after both sevens.
        auto at = std::upper_bound(top.begin(), top.end(), v.fileSize,
                                   [data](qint64 size, qsizetype j) { return size > data[j].fileSize; });
        top.insert(at, i);
        if (qsizetype(top.size()) > kMaxLargestVideos)
            top.pop_back();
    }

    result.formatStats = makeFormatStat(formats);
    sortByBytes(result.formatStats);
    // Only the heaviest folders are kept, so only they are named: a library may have tens
    // of thousands of folders. Equal totals keep the order the folders were first met.
    std::vector<const KeyTotals::Entry *> heaviest;
    // Same bounded insertion as for the videos, over folders in first-met order. The pointers stay
    // valid because `folders` is not changed again.
    for (const KeyTotals::Entry &e : folders.entries()) {
        if (qsizetype(heaviest.size()) == kMaxFolders && heaviest.back()->bytes >= e.bytes)
            continue;
        auto at = std::upper_bound(heaviest.begin(), heaviest.end(), e.bytes,
                                   [](qint64 bytes, const KeyTotals::Entry *x) { return bytes > x->bytes; });
        heaviest.insert(at, &e);
        if (qsizetype(heaviest.size()) > kMaxFolders)
            heaviest.pop_back();
    }
    for (const KeyTotals::Entry *e : heaviest)
        result.folderStats.append(FolderStat{e->key, folderName(e->key), e->key, e->bytes, e->count});
    // Indices are turned into copies of the videos only now, for at most ten videos.
    for (qsizetype j : top)
        result.largestVideos.append(data[j]);
    result.totalBytes = total;
    result.videoCount = n;
    return result;
}
