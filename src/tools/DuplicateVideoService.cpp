/*
 * Finds files with byte-identical content among library videos in three narrowing passes: by
 * recorded size, then by a SHA-256 of up to three fixed windows, then by a SHA-256 of the whole
 * file, and each pass keeps only groups of two or more. The hashing passes run on worker threads
 * through forEachFileInParallel, which limits concurrent reads per storage device, while progress
 * and the final groups go to the sink on the scanning thread. Each group is ordered keeper first,
 * the groups by bytes reclaimable, and the file identity seen while hashing is kept so that
 * checkBeforeTrash can hold back changed files and the last remaining copy of a group.
 */
#include "tools/DuplicateVideoService.h"

#include "library/FileNames.h"
#include "library/L10n.h"

#include <QFile>
#include <QHash>
#include <QTextBoundaryFinder>

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

// ---- reading ----

// A file opened for hashing: never blocks on a FIFO or device (opened non-blocking and
// refused unless it is a regular file).
class ReadableFile {
public:
    explicit ReadableFile(const QString &path) : m_fd(FileNames::openRegularFile(path)) {}
    ~ReadableFile()
    {
        if (m_fd >= 0) ::close(m_fd);
    }
    ReadableFile(const ReadableFile &) = delete;
    ReadableFile &operator=(const ReadableFile &) = delete;
    bool isOpen() const { return m_fd >= 0; }
    int fd() const { return m_fd; }

    // Reads exactly `length` bytes at `offset` unless the file ends or fails first;
    // returns the count read, or -1 on a read error.
    qint64 readAt(char *buffer, qint64 length, qint64 offset) const
    {
        qint64 done = 0;
        while (done < length) {
            // pread does not move the descriptor's offset; after a short read the loop asks again
            // for the rest.
            const ssize_t n = ::pread(m_fd, buffer + done, size_t(length - done), off_t(offset + done));
            if (n < 0) {
                // A signal interrupting the read is not a failure; the same read is retried.
                if (errno == EINTR) continue;
                return -1;
            }
            // End of file: the short count is returned, and callers compare it with what they
            // asked for.
            if (n == 0) break;
            done += n;
        }
        return done;
    }

private:
    int m_fd = -1;
};

struct Sha256 {
    EVP_MD_CTX *ctx = EVP_MD_CTX_new();
    Sha256() { EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx); }
    void update(const char *data, qint64 length) { EVP_DigestUpdate(ctx, data, size_t(length)); }
    QString finalHex()
    {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // For SHA-256 the length comes back as 32, giving a 64-character hex string.
        EVP_DigestFinal_ex(ctx, digest, &length);
        return DuplicateVideoService::hexString({digest, length});
    }
};

// ---- parallel reads, bounded per storage device ----

// How many files of one device are read at once: one on a spinning disk (seeks dominate),
// several on flash and network storage.
int readersForDevice(dev_t device)
{
    // hardware_concurrency may report 0; the max keeps the reader count at least 1.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const int flash = int(std::min(8u, hw));
    // Major number 0 marks devices with no block device behind them, so no rotational flag can be
    // read.
    if (major(device) == 0) return flash; // tmpfs, overlay and the like
    const QString base = QStringLiteral("/sys/dev/block/%1:%2").arg(major(device)).arg(minor(device));
    // The second path serves a partition, whose queue directory belongs to its parent disk.
    for (const QString &path : {base + "/queue/rotational", base + "/../queue/rotational"}) {
        QFile f(path);
        // The first file that opens decides: "1" means a spinning disk and one reader, anything
        // else the flash count.
        if (f.open(QIODevice::ReadOnly)) return f.readAll().trimmed() == "1" ? 1 : flash;
    }
    return flash;
}

// Runs `work(i)` for every item on worker threads (per device at most its reader count) and
// hands each finished index to `done` on the calling thread, in completion order.
template <typename Work, typename Done>
void forEachFileInParallel(const std::vector<QString> &paths, std::stop_token stop, Work work, Done done)
{
    std::map<dev_t, std::vector<int>> byDevice;
    for (int i = 0; i < int(paths.size()); ++i) {
        struct stat st {};
        const QByteArray native = FileNames::encode(paths[size_t(i)]);
        // A path that fails stat is filed under device 0 and so gets the flash reader count.
        const dev_t device = ::stat(native.constData(), &st) == 0 ? st.st_dev : 0;
        byDevice[device].push_back(i);
    }
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<int> finished;
    struct Queue {
        const std::vector<int> *items;
        // Shared by all threads of one device; fetch_add hands each item to exactly one of them.
        std::atomic_size_t next{0};
    };
    std::vector<std::unique_ptr<Queue>> queues;
    std::vector<std::jthread> threads;
    for (const auto &[device, items] : byDevice) {
        auto q = std::make_unique<Queue>();
        // Points into byDevice, which outlives the threads because they are joined before this
        // function returns.
        q->items = &items;
        Queue *qp = q.get();
        queues.push_back(std::move(q));
        // Never more threads than items: two files on flash storage with four cores get two
        // readers.
        const int readers = std::min<int>(readersForDevice(device), int(items.size()));
        for (int r = 0; r < readers; ++r) {
            // Captures the function's locals by reference; this holds only because every thread is
            // joined before they go out of scope.
            threads.emplace_back([&, qp] {
                for (;;) {
                    if (stop.stop_requested()) return;
                    const size_t slot = qp->next.fetch_add(1);
                    if (slot >= qp->items->size()) return;
                    const int index = (*qp->items)[slot];
                    work(index);
                    std::lock_guard lock(mutex);
                    finished.push_back(index);
                    ready.notify_one();
                }
            });
        }
    }
    for (size_t handled = 0; handled < paths.size();) {
        int index;
        {
            std::unique_lock lock(mutex);
            // Wakes at least every 50 ms so that a stop request is noticed even when no worker
            // finishes a file.
            ready.wait_for(lock, std::chrono::milliseconds(50), [&] { return !finished.empty(); });
            if (finished.empty()) {
                if (stop.stop_requested()) break;
                continue;
            }
            index = finished.front();
            finished.pop_front();
        }
        ++handled;
        // Nothing more is reported once the scan was cancelled.
        if (stop.stop_requested()) break;
        done(index);
    }
    // The jthread destructors request stop on their own tokens, which the workers never check,
    // then join, so each worker finishes the file in hand.
    threads.clear(); // joins
}

int graphemeCount(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    while (finder.toNextBoundary() > 0) ++count;
    return count;
}

bool looksLikeCopy(const VideoFile &v)
{
    // For example "clip (1).mp4" or "Clip Copy.mp4".
    return v.name.contains(QLatin1Char('(')) || v.name.toLower().contains(QLatin1String("copy"));
}

QString countStage(qint64 k, qint64 total) { return QString::number(k) + QStringLiteral(" / ") + QString::number(total); }

} // namespace

// ---- the pieces ----

QString DuplicateVideoService::hexString(std::span<const unsigned char> digest)
{
    static const char digits[] = "0123456789abcdef";
    QString out;
    out.reserve(int(digest.size()) * 2);
    for (unsigned char b : digest) {
        // High nibble first: byte 0xA5 becomes "a5".
        out.append(QLatin1Char(digits[b >> 4]));
        out.append(QLatin1Char(digits[b & 15]));
    }
    return out;
}

std::optional<QString> DuplicateVideoService::fingerprint(const QString &path, qint64 size)
{
    // An empty file has nothing to compare; the scan never offers one anyway.
    if (size < 1) return std::nullopt;
    ReadableFile file(path);
    if (!file.isOpen()) return std::nullopt;
    Sha256 sha;
    std::vector<char> buffer(static_cast<size_t>(kWindow));
    // Every window must be there in full: a file shorter than its recorded size, or one
    // whose read fails, is not what the library says it is and takes no part.
    auto feed = [&](qint64 offset) {
        // The last window of a short file is cut to what remains, so its length is exact.
        const qint64 want = std::min(kWindow, size - offset);
        const qint64 got = file.readAt(buffer.data(), want, offset);
        if (got != want) return false;
        sha.update(buffer.data(), got);
        return true;
    };
    if (!feed(0)) return std::nullopt;
    // A file no larger than kWindow is hashed once, from offset 0. A larger file also has its last
    // kWindow bytes hashed, and one larger than kMiddleWindowAbove also a window starting at its
    // midpoint, so windows may overlap.
    if (size > kMiddleWindowAbove && !feed(size / 2)) return std::nullopt;
    if (size > kWindow && !feed(size - kWindow)) return std::nullopt;
    return sha.finalHex();
}

std::optional<QString> DuplicateVideoService::contentDigest(const QString &path, qint64 size, std::stop_token stop,
                                                           FileNames::FileIdentity *hashedAs)
{
    ReadableFile file(path);
    if (!file.isOpen()) return std::nullopt;
    // The identity taken before reading is compared with the one after, to catch a file replaced
    // or rewritten mid-read.
    const FileNames::FileIdentity before = FileNames::identityOf(file.fd());
    ::posix_fadvise(file.fd(), 0, 0, POSIX_FADV_SEQUENTIAL);
    Sha256 sha;
    std::vector<char> buffer(static_cast<size_t>(kDigestBlock));
    qint64 total = 0;
    for (;;) {
        // A cancelled scan does not finish the file in hand.
        if (stop.stop_requested()) return std::nullopt;
        const qint64 n = file.readAt(buffer.data(), kDigestBlock, total);
        if (n < 0) return std::nullopt; // a read error: the digest would cover a part only
        if (n == 0) break;
        total += n;
        // The file grew past its recorded size, so reading stops early rather than hashing the
        // rest.
        if (total > size) return std::nullopt;
        sha.update(buffer.data(), n);
        // readAt returns a short count only at end of file, so nothing remains to read.
        if (n < kDigestBlock) break;
    }
    // The digest must cover exactly the bytes the file was grouped by, all of one version.
    if (total != size || FileNames::identityOf(file.fd()) != before) return std::nullopt;
    // Written only on success, so a failed digest leaves the caller's identity untouched.
    if (hashedAs) *hashedAs = before;
    return sha.finalHex();
}

bool DuplicateVideoService::shouldKeepFirst(const VideoFile &a, const VideoFile &b)
{
    const bool aCopy = looksLikeCopy(a), bCopy = looksLikeCopy(b);
    // A name that looks like a copy sorts after one that does not: true only when b alone looks
    // like a copy.
    if (aCopy != bCopy) return bCopy;
    if (a.directoryPath != b.directoryPath) {
        const int la = graphemeCount(a.directoryPath), lb = graphemeCount(b.directoryPath);
        // The shorter directory path, counted in graphemes, keeps: "/a/b" comes before "/a/b/c".
        // Equal lengths fall through to the dates.
        if (la != lb) return la < lb;
    }
    // The older file comes first; equal dates give false both ways, so stable_sort keeps input
    // order.
    return a.modifiedDate < b.modifiedDate;
}

qint64 DuplicateVideoService::reclaimableBytes(const QList<VideoFile> &videos)
{
    qint64 sum = 0;
    // Index 0 is the keeper, so it is left out; an empty or one-item list sums to 0.
    for (qsizetype i = 1; i < videos.size(); ++i) sum += videos[i].fileSize;
    return sum;
}

DuplicateVideoService::TrashCheck DuplicateVideoService::checkBeforeTrash(
    const QList<DuplicateVideoGroup> &groups, const QList<VideoFile> &marked,
    const std::function<bool(const VideoFile &)> &isPresent)
{
    enum class OnDisk { asHashed, changed, gone };
    QSet<QString> markedIDs;
    for (const VideoFile &v : marked) markedIDs.insert(v.id);
    QHash<QString, FileNames::FileIdentity> hashed;
    // Digest groups are keyed by size and digest, so an id appears in at most one group and the
    // merge loses nothing.
    for (const DuplicateVideoGroup &g : groups) hashed.insert(g.hashedAs);
    QHash<QString, OnDisk> asked; // each file asked once
    // Memoised, so each file's identity is read from disk once per check.
    const auto onDisk = [&](const VideoFile &v) {
        auto it = asked.find(v.id);
        if (it != asked.end()) return *it;
        const FileNames::FileIdentity now = FileNames::identityOf(v.id);
        OnDisk state = OnDisk::asHashed;
        if (!now.exists) state = OnDisk::gone;
        else if (const auto h = hashed.constFind(v.id); h != hashed.cend()) state = now == *h ? OnDisk::asHashed : OnDisk::changed;
        else if (!now.regular || now.size != v.fileSize) state = OnDisk::changed;
        return *asked.insert(v.id, state);
    };
    TrashCheck check;
    const auto leftAlone = [&](const VideoFile &v, OnDisk state) {
        (state == OnDisk::gone ? check.gone : check.changed).append(v);
    };
    QSet<QString> leaving;
    // Marked files still as hashed are tentatively leaving; the rest are reported as gone or
    // changed and left alone.
    for (const VideoFile &v : marked) {
        const OnDisk state = onDisk(v);
        if (state == OnDisk::asHashed) leaving.insert(v.id);
        else leftAlone(v, state);
    }
    // Every group losing a member must keep one present, unchanged member. Otherwise the first
    // leaving member in group order, the preferred keeper, is held back: group [A,B] with both
    // marked keeps A and trashes B.
    for (const DuplicateVideoGroup &g : groups) {
        if (std::none_of(g.videos.cbegin(), g.videos.cend(), [&](const VideoFile &v) { return leaving.contains(v.id); }))
            continue;
        const VideoFile *fallback = nullptr;
        bool kept = false;
        for (const VideoFile &v : g.videos) {
            // Members that isPresent rejects neither count as keepers nor serve as the fallback.
            if (isPresent && !isPresent(v)) continue;
            if (const OnDisk state = onDisk(v); state != OnDisk::asHashed) {
                // Marked members were already reported in the first loop; this adds unmarked ones
                // once each, since a file belongs to one group.
                if (!markedIDs.contains(v.id)) leftAlone(v, state);
                continue;
            }
            if (!leaving.contains(v.id)) {
                kept = true;
                break;
            }
            if (!fallback) fallback = &v;
        }
        if (!kept && fallback) {
            leaving.remove(fallback->id);
            check.heldBack.append(*fallback);
        }
    }
    // toTrash keeps the order in which files were marked.
    for (const VideoFile &v : marked)
        if (leaving.contains(v.id)) check.toTrash.append(v);
    return check;
}

// ---- the scan ----

void DuplicateVideoService::findExactDuplicates(const QList<VideoFile> &videos, const EventHandler &sink,
                                                std::stop_token stop)
{
    // Progress runs 0.08 for sizes, 0.1 to 0.55 for fingerprints and 0.55 to 0.98 for digests.
    sink(DuplicateScanEvent::progress(0.08, L10n::text(QStringLiteral("dup.stageSizes"))));

    // Size groups in the order their sizes first appear; members in input order.
    QHash<qint64, int> sizeSlot;
    std::vector<std::vector<int>> sizeGroups;
    for (int i = 0; i < videos.size(); ++i) {
        const qint64 size = videos[i].fileSize;
        // Files of size 0 or less are never grouped and are not counted as unreadable.
        if (size < 1) continue;
        auto it = sizeSlot.constFind(size);
        if (it == sizeSlot.cend()) {
            it = sizeSlot.insert(size, int(sizeGroups.size()));
            sizeGroups.emplace_back();
        }
        sizeGroups[size_t(*it)].push_back(i);
    }
    std::vector<int> candidates;
    for (const auto &g : sizeGroups)
        if (g.size() >= 2) candidates.insert(candidates.end(), g.begin(), g.end());
    if (candidates.empty()) {
        sink(DuplicateScanEvent::completed({}));
        return;
    }

    QSet<int> unreadable;
    auto pathsOf = [&](const std::vector<int> &indices) {
        std::vector<QString> paths;
        paths.reserve(indices.size());
        for (int i : indices) paths.push_back(videos[i].url().toLocalFile());
        return paths;
    };

    // Fingerprint pass.
    const qint64 T = qint64(candidates.size());
    std::vector<std::optional<QString>> prints(candidates.size());
    {
        const std::vector<QString> paths = pathsOf(candidates);
        qint64 k = 0;
        forEachFileInParallel(
            paths, stop,
            [&](int c) { prints[size_t(c)] = fingerprint(paths[size_t(c)], videos[candidates[size_t(c)]].fileSize); },
            [&](int) {
                ++k;
                // Reported at every fifth file and at the last: for T = 12 at k = 5, 10 and 12,
                // the last at 0.55.
                if (k % 5 == 0 || k == T)
                    sink(DuplicateScanEvent::progress((double(k) / double(T)) * 0.45 + 0.1, countStage(k, T)));
            });
    }
    // A cancelled scan sends no completion event.
    if (stop.stop_requested()) return;

    QHash<QString, int> printSlot;
    std::vector<std::vector<int>> printGroups;
    for (size_t c = 0; c < candidates.size(); ++c) {
        const int i = candidates[c];
        if (!prints[c]) {
            unreadable.insert(i);
            continue;
        }
        // The size leads the key, so equal windows taken from files of different sizes never
        // match.
        const QString key = QString::number(videos[i].fileSize) + QLatin1Char('-') + *prints[c];
        auto it = printSlot.constFind(key);
        if (it == printSlot.cend()) {
            it = printSlot.insert(key, int(printGroups.size()));
            printGroups.emplace_back();
        }
        printGroups[size_t(*it)].push_back(i);
    }
    std::vector<int> full;
    for (const auto &g : printGroups)
        if (g.size() >= 2) full.insert(full.end(), g.begin(), g.end());
    if (full.empty()) {
        // Files whose fingerprint failed are reported as a count only.
        sink(DuplicateScanEvent::completed({}, int(unreadable.size())));
        return;
    }

    // Digest pass.
    const qint64 G = qint64(full.size());
    std::vector<std::optional<QString>> digests(full.size());
    std::vector<FileNames::FileIdentity> hashedAs(full.size());
    {
        const std::vector<QString> paths = pathsOf(full);
        qint64 k = 0;
        forEachFileInParallel(
            paths, stop,
            [&](int c) {
                digests[size_t(c)] =
                    contentDigest(paths[size_t(c)], videos[full[size_t(c)]].fileSize, stop, &hashedAs[size_t(c)]);
            },
            [&](int) {
                ++k;
                // Every digest is reported, since each one can take long; k = G gives 0.98.
                sink(DuplicateScanEvent::progress((double(k) / double(G)) * 0.43 + 0.55, countStage(k, G)));
            });
    }
    if (stop.stop_requested()) return;

    // Keyed by size and digest, so a file is only ever grouped with files of its own size.
    QHash<QString, int> digestSlot;
    std::vector<DuplicateVideoGroup> digestGroups;
    for (size_t c = 0; c < full.size(); ++c) {
        const int i = full[c];
        if (!digests[c]) {
            unreadable.insert(i);
            continue;
        }
        const QString key = QString::number(videos[i].fileSize) + QLatin1Char('-') + *digests[c];
        auto it = digestSlot.constFind(key);
        if (it == digestSlot.cend()) {
            it = digestSlot.insert(key, int(digestGroups.size()));
            digestGroups.push_back(DuplicateVideoGroup{*digests[c], videos[i].fileSize, {}, {}});
        }
        DuplicateVideoGroup &g = digestGroups[size_t(*it)];
        g.videos.append(videos[i]);
        g.hashedAs.insert(videos[i].id, hashedAs[c]);
    }

    QList<DuplicateVideoGroup> groups;
    for (DuplicateVideoGroup &g : digestGroups) {
        if (g.videos.size() < 2) continue;
        // Stable sort by shouldKeepFirst puts the copy to keep at index 0, which reclaimableBytes
        // and checkBeforeTrash rely on.
        std::stable_sort(g.videos.begin(), g.videos.end(), &DuplicateVideoService::shouldKeepFirst);
        groups.append(std::move(g));
    }
    auto redundant = [](const DuplicateVideoGroup &g) {
        // Bytes freed by keeping one copy: a 100 MB file present three times gives 200 MB.
        return g.videos.size() < 2 ? qint64(0) : g.fileSize * qint64(g.videos.size() - 1);
    };
    std::stable_sort(groups.begin(), groups.end(),
                     [&](const DuplicateVideoGroup &a, const DuplicateVideoGroup &b) { return redundant(a) > redundant(b); });
    sink(DuplicateScanEvent::completed(groups, int(unreadable.size())));
}

DuplicateScanJob *DuplicateVideoService::startScan(const QList<VideoFile> &videos, QObject *parent)
{
    // The video list is captured by value, so the scan works on its own copy.
    return DuplicateScanJob::start(
        [videos](const DuplicateScanJob::Sink &sink, std::stop_token stop) { findExactDuplicates(videos, sink, stop); },
        parent, BackgroundJob::AfterCancel::drop);
}
