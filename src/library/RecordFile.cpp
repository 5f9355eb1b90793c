/*
 * Reads stored record files, tells which file stands at a path, lets writers of one file take
 * turns through an advisory lock, renames damaged files aside, hashes record text and writes JSON
 * in chunks. ChunkedWriter gathers text in its chunk and hands it to a sink about a mebibyte at a
 * time; text between beginRecord and endRecord is hashed as it leaves the chunk or passes through
 * write(), and each record's hash goes to the fingerprint map. text, fingerprints and save run one
 * writer callback against a sink that collects the text, one that drops it, and the atomic file
 * save.
 */
#include "RecordFile.h"

#include "BoundedQuit.h"

#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RecordFile {

namespace {
// A chunk is handed over once it reaches this size; the constructor reserves 64 KiB more so that a
// record running past it need not regrow the buffer.
constexpr qsizetype kChunk = 1 << 20;
}

Contents read(const QString &path, const std::function<void(const char *begin, const char *end)> &read)
{
    QFile file(path);
    // A missing file and an empty one both give none; a file that is there but cannot be opened
    // gives unreadable.
    if (!file.exists())
        return Contents::none;
    if (!file.open(QIODevice::ReadOnly))
        return Contents::unreadable;
    const qint64 size = file.size();
    if (size == 0)
        return Contents::none;
    // Mapped, not copied: the reader walks the file's pages once.
    if (uchar *mapped = file.map(0, size)) {
        const char *begin = reinterpret_cast<const char *>(mapped);
        read(begin, begin + size);
        file.unmap(mapped);
        return Contents::read;
    }
    // Used only when mapping fails; a short read gives unreadable and the reader is never called.
    const QByteArray all = file.readAll();
    if (all.size() != size)
        return Contents::unreadable;
    read(all.constData(), all.constData() + all.size());
    return Contents::read;
}

Stamp stampOf(const QString &path)
{
    // On a failed stat the default Stamp is returned (exists false), so two missing files compare
    // equal.
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return {};
    // For example 3 seconds and 5 nanoseconds give 3000000005.
    return {true, quint64(st.st_dev), quint64(st.st_ino), qint64(st.st_size),
            qint64(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

SaveLock::SaveLock(const QString &path, std::chrono::milliseconds wait)
{
    const QFileInfo info(path);
    // For "/a/b/index.json" this is "/a/b/.index.json.lock".
    const QString lockPath = info.absolutePath() + QStringLiteral("/.") + info.fileName() + QStringLiteral(".lock");
    m_fd = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Without a lock file (a folder that takes no writing) the save goes on and fails on its own.
    if (m_fd < 0) {
        m_held = true;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(m_fd, LOCK_EX | LOCK_NB) == 0) {
            m_held = true;
            return;
        }
        // Only a held lock or an interruption is retried, every 20 ms until the deadline; past it
        // m_held stays false.
        if (errno != EWOULDBLOCK && errno != EINTR) {
            m_held = true; // a file system without locks: the writers cannot take turns
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

std::chrono::milliseconds SaveLock::waitBound()
{
    if (BoundedQuit::quitting())
        return std::max(std::chrono::milliseconds(0), BoundedQuit::remaining() - std::chrono::milliseconds(500));
    return std::chrono::seconds(3);
}

SaveLock::~SaveLock()
{
    // Closing the descriptor releases the lock; the lock file itself stays.
    if (m_fd >= 0)
        ::close(m_fd);
}

QString moveAside(const QString &path, const QDateTime &when)
{
    const QFileInfo info(path);
    const QString stem = info.absolutePath() + '/' + info.completeBaseName() + ".damaged-" +
                         when.toString(QStringLiteral("yyyyMMdd-HHmmss"));
    const QString suffix = info.suffix().isEmpty() ? QString() : '.' + info.suffix();
    // Tries the bare stem, then "-1" up to "-999"; the first free name is used, and empty comes
    // back when all are taken or the rename fails.
    for (int n = 0; n < 1000; ++n) {
        const QString target = stem + (n ? QStringLiteral("-%1").arg(n) : QString()) + suffix;
        if (QFileInfo::exists(target))
            continue;
        return QFile::rename(path, target) ? target : QString();
    }
    return QString();
}

void TextHash::mix(quint64 word)
{
    m_hash ^= word * 0x9E3779B97F4A7C15ull;
    m_hash = ((m_hash << 31) | (m_hash >> 33)) * 0xC2B2AE3D27D4EB4Full;
}

void TextHash::add(const char *data, qsizetype size)
{
    // The pending word is padded with zero bytes, so the length is what tells "a" from "a\0".
    m_length += quint64(size);
    // A word begun by the piece before is filled first, so the pieces' bounds do not matter.
    while (size > 0 && m_filled > 0) {
        m_word |= quint64(uchar(*data++)) << (8 * m_filled);
        --size;
        if (++m_filled == 8) {
            mix(m_word);
            m_word = 0;
            m_filled = 0;
        }
    }
    for (; size >= 8; data += 8, size -= 8) {
        quint64 word;
        std::memcpy(&word, data, 8);
        mix(word);
    }
    // Fewer than eight bytes wait in m_word for the next piece; result() folds them in without
    // changing any state.
    for (; size > 0; --size)
        m_word |= quint64(uchar(*data++)) << (8 * m_filled++);
}

quint64 TextHash::result() const
{
    quint64 h = m_hash ^ (m_word * 0x165667B19E3779F9ull) ^ m_length;
    h ^= h >> 33;
    h *= 0xFF51AFD7ED558CCDull;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53ull;
    return h ^ (h >> 33);
}

ChunkedWriter::ChunkedWriter(AtomicFileSave::Sink sink) : JsonStream::Writer(chunk), m_sink(std::move(sink))
{
    chunk.reserve(kChunk + 65536);
}

void ChunkedWriter::hashWritten()
{
    // Only bytes past m_hashedTo are hashed, and only while a record is open, so no byte is hashed
    // twice.
    if (m_record && chunk.size() > m_hashedTo)
        m_record->add(chunk.constData() + m_hashedTo, chunk.size() - m_hashedTo);
    m_hashedTo = chunk.size();
}

void ChunkedWriter::beginRecord()
{
    m_record.emplace();
    // Starts at the chunk's end, so the key and colon written before are not part of the record.
    m_hashedTo = chunk.size();
}

void ChunkedWriter::endRecord(const QString &key)
{
    hashWritten();
    // Needs a beginRecord before it: m_record is dereferenced.
    if (m_fingerprints)
        m_fingerprints->insert(key, m_record->result());
    m_record.reset();
}

bool ChunkedWriter::flush()
{
    hashWritten();
    // The chunk is empty after the hand-over, so the hashed mark starts again at zero.
    m_hashedTo = 0;
    // Once a hand-over failed, the sink is never called again.
    if (m_ok && !chunk.isEmpty())
        m_ok = m_sink(chunk.constData(), chunk.size());
    chunk.resize(0); // keeps the capacity, where clear() would give it back
    return m_ok;
}

bool ChunkedWriter::flushIfFull() { return chunk.size() < kChunk ? m_ok : flush(); }

bool ChunkedWriter::finish() { return flush(); }

bool ChunkedWriter::write(const QByteArray &text)
{
    // The chunk goes out first, so the text keeps its place after everything written before; it
    // bypasses the chunk and is hashed directly.
    if (!flush())
        return false;
    if (m_record)
        m_record->add(text.constData(), text.size());
    if (!text.isEmpty())
        m_ok = m_sink(text.constData(), text.size());
    return m_ok;
}

QByteArray text(const std::function<bool(ChunkedWriter &)> &write)
{
    QByteArray all;
    ChunkedWriter out([&](const char *data, qint64 size) {
        all.append(data, qsizetype(size));
        return true;
    });
    write(out);
    return all;
}

Fingerprints fingerprints(const std::function<bool(ChunkedWriter &)> &write)
{
    Fingerprints prints;
    ChunkedWriter out([](const char *, qint64) { return true; });
    out.takeFingerprints(&prints);
    write(out);
    return prints;
}

bool save(const QString &path, const std::function<bool(ChunkedWriter &)> &write, Fingerprints *written)
{
    return AtomicFileSave::save(path, [&](const AtomicFileSave::Sink &sink) {
        ChunkedWriter out(sink);
        out.takeFingerprints(written);
        return write(out);
    });
}

} // namespace RecordFile
