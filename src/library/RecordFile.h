#pragma once

// The stored files that grow with the library (the scope cache, the visual index, the
// transcripts) are one JSON object from a key to a record. This is how each of them is
// read and written:
// - read from a memory map, record by record: a record its reader cannot use costs only
//   itself and is counted, as long as the text around it still parses; text that is not
//   JSON ends the read, and marks it damaged, with the records before the fault kept;
// - a file that held anything its reader left out is kept aside under a dated name before
//   a save replaces it, whether it was read at the start or read back by a save;
// - saved by several writers in turn (SharedRecords), each record merged three ways;
// - written in chunks, the records in key order, and put in place whole or not at all
//   (AtomicFileSave).

#include "AtomicFileSave.h"
#include "JsonStream.h"

#include <QDateTime>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QString>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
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

// A record's fingerprint: a 64-bit hash of its text as this program writes it. Two records
// with one fingerprint are taken as the same; a record's text changes with any field saved.
using Fingerprints = QHash<QString, quint64>;

// The hash of a text handed over in pieces: the same whatever the pieces.
class TextHash
{
public:
    void add(const char *data, qsizetype size);
    quint64 result() const;

private:
    void mix(quint64 word);
    quint64 m_hash = 0x27D4EB2F165667C5ull;
    quint64 m_word = 0;
    int m_filled = 0;
    quint64 m_length = 0;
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
// Another process may hold it as long as it likes: the wait is bounded, shorter once the
// program quits, and a save that did not get it fails and is tried again later.
class SaveLock
{
public:
    explicit SaveLock(const QString &path, std::chrono::milliseconds wait = waitBound());
    ~SaveLock();
    SaveLock(const SaveLock &) = delete;
    SaveLock &operator=(const SaveLock &) = delete;
    // False when another writer held it all the wait through.
    bool held() const { return m_held; }
    // How long a save waits for the lock now: a few seconds, and at quit what the quit leaves
    // of its bound less a moment for the save itself.
    static std::chrono::milliseconds waitBound();

private:
    int m_fd = -1;
    bool m_held = false;
};

// How a save ended: written; not written (the old file stays); or not written because another
// writer held the file's lock all the wait through, worth trying again a moment later.
enum class SaveResult { saved, failed, busy };

// The saving of a file that another writer may change between this one's reads and saves
// (another copy of the program, one that ran in between, a script). Each record is merged
// three ways against what this writer last read or wrote: a record it changed or removed
// since is written as it has it; any other record is written as the file has it now, with
// the other writer's edits and removals. What it remembers of that base is one fingerprint
// per record, not the records; the records of others it writes are kept only where they
// differ from its own. A lone writer's save reads nothing back.
template <typename Map> class SharedRecords
{
public:
    // A read of the file: its records, and whether it held anything not among them.
    struct Read {
        Map records;
        bool lostAnything = false;
    };
    struct Codec {
        std::function<Read(const QString &path)> read;
        // Replaces the file; the fingerprint of each record written goes to `written`.
        std::function<bool(const Map &, const QString &path, Fingerprints *written)> save;
        std::function<Fingerprints(const Map &)> fingerprints;
    };

    explicit SharedRecords(Codec codec) : m_codec(std::move(codec)) {}

    // What was read at the start, and how the file stood just before it was read; a file that
    // held anything not read is kept aside before the first save replaces it.
    // Noted after a save already came is too late, and ignored: that save took its own records
    // as this writer's changes, as every save does that has no base.
    void noteLoaded(const Stamp &before, const Map &loaded, bool lostAnything)
    {
        Fingerprints base = m_codec.fingerprints(loaded);
        QMutexLocker lock(&m_mutex);
        if (m_savedOnce)
            return;
        m_stamp = before;
        m_base = std::move(base);
        m_keepAside = lostAnything;
        m_theirs.clear();
        m_gone.clear();
    }

    SaveResult save(const Map &snapshot, const QString &path)
    {
        QMutexLocker lock(&m_mutex);
        const SaveLock fileLock(path);
        if (!fileLock.held()) {
            AtomicFileSave::reportBusy(path);
            return SaveResult::busy;
        }
        if (const Stamp now = stampOf(path); !(now == m_stamp))
            readBack(path, now);
        // Only a file is kept: anything else at its path (a folder) makes the save fail, as
        // it is told.
        if (m_keepAside && QFileInfo(path).isFile()) {
            const QString moved = moveAside(path, QDateTime::currentDateTime());
            if (moved.isEmpty() && stampOf(path).exists)
                return SaveResult::failed; // not replaced while it cannot be kept
            m_keepAside = false;
            m_movedAsidePath = moved;
            m_stamp = stampOf(path);
        }

        // Of the records whose state in the file is not this writer's base, the ones it has
        // not changed since: their fingerprints now against the base.
        Map asked;
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it)
            if (m_base.contains(it.key()) && (m_theirs.contains(it.key()) || m_gone.contains(it.key())))
                asked.insert(it.key(), it.value());
        const Fingerprints now = asked.isEmpty() ? Fingerprints() : m_codec.fingerprints(asked);
        asked = Map();
        QSet<QString> keptFromFile; // unchanged here: the file's state is written
        for (auto it = now.cbegin(); it != now.cend(); ++it)
            if (m_base.value(it.key()) == it.value())
                keptFromFile.insert(it.key());

        const bool plain = keptFromFile.isEmpty() &&
                           std::none_of(m_theirs.keyBegin(), m_theirs.keyEnd(), [&](const QString &key) {
                               return !snapshot.contains(key) && !m_base.contains(key);
                           });
        Fingerprints written;
        bool saved;
        if (plain) {
            saved = m_codec.save(snapshot, path, &written);
        } else {
            Map merged = snapshot;
            for (const QString &key : std::as_const(keptFromFile)) {
                if (const auto theirs = m_theirs.constFind(key); theirs != m_theirs.cend())
                    merged.insert(key, theirs.value());
                else
                    merged.remove(key);
            }
            // Records this writer never had; one it had and no longer has it removed itself.
            for (auto it = m_theirs.cbegin(); it != m_theirs.cend(); ++it)
                if (!snapshot.contains(it.key()) && !m_base.contains(it.key()))
                    merged.insert(it.key(), it.value());
            saved = m_codec.save(merged, path, &written);
        }
        if (!saved)
            return SaveResult::failed; // the base stays: the changes are still this writer's

        Fingerprints base;
        base.reserve(snapshot.size());
        for (auto it = snapshot.cbegin(); it != snapshot.cend(); ++it)
            base.insert(it.key(), keptFromFile.contains(it.key()) ? m_base.value(it.key()) : written.value(it.key()));
        for (auto it = m_theirs.begin(); it != m_theirs.end();)
            it = (snapshot.contains(it.key()) || m_base.contains(it.key())) && !keptFromFile.contains(it.key())
                     ? m_theirs.erase(it)
                     : std::next(it);
        for (auto it = m_gone.begin(); it != m_gone.end();)
            it = keptFromFile.contains(*it) ? std::next(it) : m_gone.erase(it);
        m_base = std::move(base);
        m_stamp = stampOf(path);
        m_savedOnce = true;
        return SaveResult::saved;
    }

    // Where a damaged file was kept, empty while none was.
    QString movedAsidePath() const
    {
        QMutexLocker lock(&m_mutex);
        return m_movedAsidePath;
    }

private:
    // The file changed since this writer last read or wrote it: which records now differ
    // from this writer's base.
    void readBack(const QString &path, const Stamp &now)
    {
        Read read = m_codec.read(path);
        m_keepAside = read.lostAnything;
        m_theirs.clear();
        m_gone.clear();
        Map held;
        for (auto it = read.records.cbegin(); it != read.records.cend(); ++it)
            (m_base.contains(it.key()) ? held : m_theirs).insert(it.key(), it.value());
        const Fingerprints stored = m_codec.fingerprints(held);
        for (auto it = held.cbegin(); it != held.cend(); ++it)
            if (stored.value(it.key()) != m_base.value(it.key()))
                m_theirs.insert(it.key(), it.value());
        // A record missing from a file read whole was removed by the other writer; from a
        // file not read whole (or gone altogether) nothing is known to be removed.
        if (now.exists && !read.lostAnything)
            for (auto it = m_base.cbegin(); it != m_base.cend(); ++it)
                if (!read.records.contains(it.key()))
                    m_gone.insert(it.key());
        m_stamp = now;
    }

    mutable QMutex m_mutex;
    const Codec m_codec;
    Stamp m_stamp;
    // This writer's records as of its last read or save.
    Fingerprints m_base;
    // The file's records that are not this writer's base: another writer's additions and
    // edits, and the records it removed.
    Map m_theirs;
    QSet<QString> m_gone;
    bool m_keepAside = false;
    bool m_savedOnce = false;
    QString m_movedAsidePath;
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

    // Where the fingerprint of each record written goes (none: not taken).
    void takeFingerprints(Fingerprints *into) { m_fingerprints = into; }
    bool takesFingerprints() const { return m_fingerprints != nullptr; }
    // The text written between the two is the record's.
    void beginRecord();
    void endRecord(const QString &key);

private:
    bool flush();
    void hashWritten();
    AtomicFileSave::Sink m_sink;
    bool m_ok = true;
    Fingerprints *m_fingerprints = nullptr;
    std::optional<TextHash> m_record;
    qsizetype m_hashedTo = 0;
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
        if (out.takesFingerprints()) {
            out.beginRecord();
            writeRecord(out, it.value());
            out.endRecord(it.key());
        } else {
            writeRecord(out, it.value());
        }
        if (!out.flushIfFull())
            return false;
    }
    out.raw('}');
    return out.finish();
}

// The whole text `writeRecords` makes, for tests and seeds.
QByteArray text(const std::function<bool(ChunkedWriter &)> &write);
// The fingerprints of the records `write` writes, the text itself going nowhere.
Fingerprints fingerprints(const std::function<bool(ChunkedWriter &)> &write);
// Replaces the file with what `write` makes; false on any failure (the old file then stays).
// The fingerprint of each record written goes to `written` when given.
bool save(const QString &path, const std::function<bool(ChunkedWriter &)> &write, Fingerprints *written = nullptr);

} // namespace RecordFile
