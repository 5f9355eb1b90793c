#pragma once

// The stored files that grow with the library (the scope cache, the visual index, the
// transcripts) are one JSON object from a key to a record. This is how each of them is
// read and written:
// - read from a memory map, record by record: a record its reader cannot use costs only
//   itself and is counted, as long as the text around it still parses; text that is not
//   JSON ends the read, and marks it damaged, with the records before the fault kept;
// - a file that held anything its reader left out is kept aside under a dated name before
//   a save replaces it;
// - written in chunks, the records in key order, and put in place whole or not at all
//   (AtomicFileSave).

#include "AtomicFileSave.h"
#include "JsonStream.h"

#include <QDateTime>
#include <QMutex>
#include <QSet>
#include <QString>

#include <algorithm>
#include <atomic>
#include <functional>
#include <thread>
#include <vector>

namespace RecordFile {

struct ReadStats {
    // Records that could not be used and were left out.
    int skippedRecords = 0;
    // The text is not one complete JSON object (cut short, not JSON at all, unreadable):
    // only the records before the fault were read.
    bool damaged = false;
    // Something the file held was not read; a save would lose it.
    bool lostAnything() const { return damaged || skippedRecords > 0; }
};

// Walks the top-level object at `in`. `readRecord(key)` reads the value after the key and
// says whether the record is usable; when it is not, the cursor is set back and the value
// skipped and counted.
template <typename ReadRecord> ReadStats readObject(JsonStream::Cursor &in, ReadRecord &&readRecord)
{
    ReadStats stats;
    if (!in.expect('{')) {
        stats.damaged = true;
        return stats;
    }
    in.ws();
    if (in.peek('}')) {
        ++in.p;
    } else {
        for (;;) {
            QString key;
            if (!in.text(key) || !in.expect(':')) {
                stats.damaged = true;
                return stats;
            }
            in.ws();
            const char *valueStart = in.p;
            if (!readRecord(key)) {
                in.p = valueStart;
                if (!in.skipValue(1)) {
                    stats.damaged = true;
                    return stats;
                }
                ++stats.skippedRecords;
            }
            if (in.expect(','))
                continue;
            if (in.expect('}'))
                break;
            stats.damaged = true;
            return stats;
        }
    }
    in.ws();
    if (in.p != in.e)
        stats.damaged = true;
    return stats;
}

// Reads records that are filed under their own video id into `into`: a record whose
// `videoID` is not its key is left out like any other unusable one.
template <typename Map, typename ReadEntry>
ReadStats readFiledByID(JsonStream::Cursor &in, Map &into, ReadEntry &&readEntry)
{
    return readObject(in, [&](const QString &key) {
        typename Map::mapped_type entry;
        if (!readEntry(entry) || entry.videoID != key)
            return false;
        into.insert(key, std::move(entry));
        return true;
    });
}

enum class Contents {
    none,       // no file, or an empty one
    unreadable, // there, but it cannot be read whole
    read,       // handed to the reader
};
// Hands the file's bytes to `read`, mapped rather than copied where the file system allows.
Contents read(const QString &path, const std::function<void(const char *begin, const char *end)> &read);

// Renames the file to "<base>.damaged-<yyyyMMdd-HHmmss>.<suffix>" beside it (a free name),
// so that it is kept when a save replaces it. The new path, or empty on failure.
QString moveAside(const QString &path, const QDateTime &when);

// Keeps a stored file that held something its reader left out: it is moved aside just
// before the first save replaces it, not when it is read, so a run that never saves leaves
// it where the next start reads it. While it cannot be moved, it is not replaced either.
class DamagedFileKeeper
{
public:
    // Set once the file is read: whether it held anything not read.
    void setLostAnything(bool lost) { m_pending = lost; }
    // Called before each save, on the saving thread; false when the save must not happen.
    bool beforeSave(const QString &path);
    // Where the file was moved, empty when it was not.
    QString movedAsidePath() const;

private:
    std::atomic<bool> m_pending{false};
    mutable QMutex m_mutex;
    QString m_movedAsidePath;
};

namespace detail {
struct Buffer {
    QByteArray chunk;
};
} // namespace detail

// Which file stood at a path and how it was when last looked at: a replacement by another
// writer gives another inode, size or time.
struct Stamp {
    bool exists = false;
    quint64 device = 0, inode = 0;
    qint64 size = 0, modifiedNs = 0;
    bool operator==(const Stamp &) const = default;
};
Stamp stampOf(const QString &path);

// Held while a stored file is read back and replaced, so the writers of one file (of this
// process or another) take turns. Beside the file: the file itself is replaced by a rename.
class SaveLock
{
public:
    explicit SaveLock(const QString &path);
    ~SaveLock();
    SaveLock(const SaveLock &) = delete;
    SaveLock &operator=(const SaveLock &) = delete;

private:
    int m_fd = -1;
};

// The saving of a file that another writer may have saved since this one last read or wrote
// it (another copy of the program, or one that ran in between). Each save reads the file back
// when it changed and keeps the records of the others: a record this writer never had is
// written along with its own; one it had and no longer has was removed on purpose and stays
// removed. Its own records win over theirs.
template <typename Map> class SharedRecords
{
public:
    using Load = std::function<Map(const QString &path)>;
    using Save = std::function<bool(const Map &, const QString &path)>;

    SharedRecords(Load load, Save save) : m_load(std::move(load)), m_save(std::move(save)) {}

    // What was read at the start, and how the file stood just before it was read.
    void noteLoaded(const Stamp &before, const Map &loaded)
    {
        QMutexLocker lock(&m_mutex);
        m_stamp = before;
        for (auto it = loaded.cbegin(); it != loaded.cend(); ++it)
            m_own.insert(it.key());
    }

    bool save(const Map &snapshot, const QString &path)
    {
        QMutexLocker lock(&m_mutex);
        const SaveLock fileLock(path);
        if (const Stamp now = stampOf(path); !(now == m_stamp)) {
            m_others.clear();
            if (now.exists) {
                const Map stored = m_load(path);
                for (auto it = stored.cbegin(); it != stored.cend(); ++it)
                    if (!m_own.contains(it.key()) && !snapshot.contains(it.key()))
                        m_others.insert(it.key(), it.value());
            }
        }
        for (auto it = m_others.begin(); it != m_others.end();)
            it = snapshot.contains(it.key()) ? m_others.erase(it) : std::next(it);
        bool saved;
        if (m_others.isEmpty()) {
            saved = m_save(snapshot, path);
        } else {
            Map merged = snapshot;
            for (auto it = m_others.cbegin(); it != m_others.cend(); ++it)
                merged.insert(it.key(), it.value());
            saved = m_save(merged, path);
        }
        // A removal the file did not take is still owed: the key stays this writer's.
        if (saved)
            m_own.clear();
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it)
            m_own.insert(it.key());
        if (saved)
            m_stamp = stampOf(path);
        return saved;
    }

private:
    QMutex m_mutex;
    const Load m_load;
    const Save m_save;
    QSet<QString> m_own;
    Map m_others;
    Stamp m_stamp;
};

// A JSON writer whose text goes out in chunks of about a mebibyte.
class ChunkedWriter : private detail::Buffer, public JsonStream::Writer
{
public:
    explicit ChunkedWriter(AtomicFileSave::Sink sink);
    // Hands the text so far to the sink once a chunk is full; false once any hand-over
    // failed (nothing more needs writing then).
    bool flushIfFull();
    // Hands over the rest; false when this or any earlier hand-over failed.
    bool finish();
    // Hands over what was written so far and then `text` (made apart, already JSON).
    bool write(const QByteArray &text);

private:
    bool flush();
    AtomicFileSave::Sink m_sink;
    bool m_ok = true;
};

// Writes `count` values separated by commas, value `i` made by `encode(writer, i)`. A long
// run is made in blocks on several threads, each block into its own buffer, and written in
// order while the next blocks are made: the text is the same as one thread makes, in a
// fraction of the time (a million videos' cache took a second of encoding on one).
// `encode` must only read what it is given.
template <typename Encode> bool writeValues(ChunkedWriter &out, qsizetype count, Encode &&encode)
{
    // Small enough that the blocks made and being written stay a few megabytes each: the
    // cache of a large library is written as its rescan ends, at the height of its memory.
    constexpr qsizetype kBlock = 4096;
    const int threads = std::clamp(int(std::thread::hardware_concurrency()) / 2, 1, 4);
    if (count < 2 * kBlock || threads == 1) {
        for (qsizetype i = 0; i < count; ++i) {
            if (i)
                out.raw(',');
            encode(out, i);
            if (!out.flushIfFull())
                return false;
        }
        return true;
    }
    const auto makeBlock = [&encode, count](qsizetype block, QByteArray &into) {
        JsonStream::Writer writer(into);
        const qsizetype from = block * kBlock, to = std::min(count, from + kBlock);
        for (qsizetype i = from; i < to; ++i) {
            if (i)
                writer.raw(',');
            encode(writer, i);
        }
    };
    const qsizetype blocks = (count + kBlock - 1) / kBlock;
    // One round of blocks is made while the round before is written.
    std::vector<QByteArray> made(static_cast<size_t>(threads)), making(static_cast<size_t>(threads));
    qsizetype madeCount = 0;
    bool ok = true;
    for (qsizetype first = 0; first < blocks || madeCount > 0; first += threads) {
        const qsizetype round = std::clamp<qsizetype>(blocks - first, 0, threads);
        std::vector<std::thread> workers;
        for (qsizetype b = 0; b < round; ++b) {
            making[size_t(b)].resize(0);
            workers.emplace_back(makeBlock, first + b, std::ref(making[size_t(b)]));
        }
        for (qsizetype b = 0; b < madeCount && ok; ++b)
            ok = out.write(made[size_t(b)]);
        for (std::thread &worker : workers)
            worker.join();
        std::swap(made, making);
        madeCount = round;
        if (!ok)
            return false;
    }
    return true;
}

// Writes `records` as the top-level object, in key order, through `out`;
// `writeRecord(out, record)` writes one value and may flush inside a large one.
template <typename Map, typename WriteRecord> bool writeObject(ChunkedWriter &out, const Map &records, WriteRecord &&writeRecord)
{
    std::vector<typename Map::const_iterator> ordered;
    ordered.reserve(size_t(records.size()));
    for (auto it = records.cbegin(); it != records.cend(); ++it)
        ordered.push_back(it);
    std::sort(ordered.begin(), ordered.end(), [](const auto &a, const auto &b) { return a.key() < b.key(); });
    out.raw('{');
    bool first = true;
    for (const auto &it : ordered) {
        if (!first)
            out.raw(',');
        first = false;
        out.string(it.key());
        out.raw(':');
        writeRecord(out, it.value());
        if (!out.flushIfFull())
            return false;
    }
    out.raw('}');
    return out.finish();
}

// The whole text `writeRecords` makes, for tests and seeds.
QByteArray text(const std::function<bool(ChunkedWriter &)> &write);
// Replaces the file with what `write` makes; false on any failure (the old file then stays).
bool save(const QString &path, const std::function<bool(ChunkedWriter &)> &write);

} // namespace RecordFile
