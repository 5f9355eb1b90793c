/*
 * Maps file-name bytes to text and back without loss. decode keeps well-formed UTF-8 runs as text
 * and turns each byte that fails into one lone surrogate, the base plus the byte; encode finds
 * those surrogates again and writes their bytes back between UTF-8 runs. display, nameMax,
 * fittedName and the file checks all go through encode, so lengths and system calls see the exact
 * bytes on disk. The regular-file checks test the type by name before opening and again on the
 * descriptor, and both identityOf forms fill one FileIdentity from the same stat fields.
 */
#include "FileNames.h"

#include <QTextBoundaryFinder>

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileNames {

namespace {

// Only bytes 0x80..0xFF ever reach this base, since ASCII always decodes, so 0xFF becomes U+DCFF.
constexpr char16_t kRawByteBase = 0xDC00;

// A low surrogate that is not the second half of a pair.
bool isRawByte(QStringView text, qsizetype i)
{
    const char16_t c = text[i].unicode();
    // A low surrogate right after a high one is the second half of a real pair from valid UTF-8,
    // not a raw byte.
    return c >= 0xDC80 && c <= 0xDCFF && (i == 0 || !text[i - 1].isHighSurrogate());
}

// Length of the well-formed UTF-8 sequence at `p` (RFC 3629: no overlongs, no surrogates,
// nothing above U+10FFFF), or 0.
size_t sequenceLength(const unsigned char *p, size_t left)
{
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only begin overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        // E0 needs a second byte of at least A0 against overlongs; ED stops at 9F so encoded
        // surrogates are never accepted.
        if (c == 0xE0) lo = 0xA0;
        if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        // F0 needs at least 90 against overlongs; F4 stops at 8F to stay at or below U+10FFFF.
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    // A cut-short sequence such as E2 82 at the end returns 0, so its lead byte becomes raw.
    if (left < n || p[1] < lo || p[1] > hi)
        return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF)
            return 0;
    return n;
}

} // namespace

QString decode(std::string_view bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const size_t size = bytes.size();
    size_t i = 0;
    // Bytes below 0x80 read the same as Latin-1 and as UTF-8, so a pure-ASCII name skips the
    // byte-by-byte pass.
    while (i < size && p[i] < 0x80)
        ++i;
    if (i == size)
        return QString::fromLatin1(bytes.data(), qsizetype(size));
    QString out;
    out.reserve(qsizetype(size));
    size_t run = 0; // start of the pending well-formed run
    while (i < size) {
        const size_t n = sequenceLength(p + i, size - i);
        if (n) {
            i += n;
            continue;
        }
        // The pending valid run is flushed before the bad byte so the text keeps the byte order:
        // "a\xFFb" gives "a", U+DCFF, "b".
        out += QString::fromUtf8(bytes.data() + run, qsizetype(i - run));
        out += QChar(char16_t(kRawByteBase + p[i]));
        ++i;
        run = i;
    }
    out += QString::fromUtf8(bytes.data() + run, qsizetype(size - run));
    return out;
}

QByteArray encode(QStringView path)
{
    if (!hasRawBytes(path))
        return path.toUtf8();
    QByteArray out;
    out.reserve(path.size() * 2);
    qsizetype run = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        if (!isRawByte(path, i))
            continue;
        out += path.mid(run, i - run).toUtf8();
        // Taking the base off gives the byte back: U+DCFF writes 0xFF.
        out += char(path[i].unicode() - kRawByteBase);
        run = i + 1;
    }
    out += path.mid(run).toUtf8();
    return out;
}

bool hasRawBytes(QStringView text)
{
    for (qsizetype i = 0; i < text.size(); ++i)
        if (isRawByte(text, i))
            return true;
    return false;
}

QString display(const QString &text)
{
    const auto isControl = [](char16_t c) {
        return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
    };
    bool plain = true;
    for (qsizetype i = 0; i < text.size() && plain; ++i)
        plain = !isControl(text[i].unicode()) && !isRawByte(text, i);
    if (plain)
        return text;
    QString out = text;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text[i].unicode();
        // Each replacement is one UTF-16 unit, so out keeps the same indexes and length as text.
        if (c == u'\n' || c == u'\r' || c == 0x2028 || c == 0x2029)
            out[i] = QChar(0x23CE);
        else if (isControl(c) || isRawByte(text, i))
            out[i] = QChar(QChar::ReplacementCharacter);
    }
    return out;
}

qsizetype nameMax(const QString &folder)
{
    const long n = ::pathconf(encode(folder).constData(), _PC_NAME_MAX);
    // pathconf gives -1 on failure or when there is no limit.
    return n > 0 ? qsizetype(n) : 255;
}

QString fittedName(const QString &stem, const QString &suffix, qsizetype maxBytes)
{
    const QString whole = stem + suffix;
    if (encode(whole).size() <= maxBytes)
        return whole;
    const qsizetype budget = maxBytes - encode(suffix).size();
    // When the suffix alone uses up the bytes, the name comes back whole and still too long.
    if (budget <= 0)
        return whole;
    // Cut between characters as the reader sees them, so no accent is left without its letter
    // and no character loses part of its bytes.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, stem);
    qsizetype keep = 0;
    // Example: stem "ab", suffix ".mp4", maxBytes 5 gives a budget of 1; "a" fits, "ab" does not,
    // so keep is 1 and the result is "a.mp4".
    for (qsizetype at = graphemes.toNextBoundary(); at > 0; at = graphemes.toNextBoundary()) {
        if (encode(QStringView(stem).left(at)).size() > budget)
            break;
        keep = at;
    }
    while (keep > 0 && stem[keep - 1].isSpace())
        --keep; // a cut never leaves a space before the suffix
    return stem.left(keep) + suffix;
}

int openRegularFile(const QString &path)
{
    const QByteArray native = encode(path);
    // Only what its name shows to be a regular file is opened: even an open that does not wait
    // connects a FIFO's writer to us. The descriptor is checked again, for a swap in between.
    struct stat st {};
    // stat follows symbolic links, so a link to a regular file is accepted.
    if (::stat(native.constData(), &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    const int fd = ::open(native.constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

bool isRegularFile(const QString &path, int *error)
{
    const int fd = openRegularFile(path);
    if (fd < 0) {
        if (error)
            *error = errno;
        return false;
    }
    ::close(fd);
    return true;
}

namespace {

FileIdentity identityFrom(const struct stat &st)
{
    FileIdentity id;
    id.exists = true;
    id.regular = S_ISREG(st.st_mode);
    id.device = quint64(st.st_dev);
    id.inode = quint64(st.st_ino);
    id.size = qint64(st.st_size);
    id.modifiedNs = qint64(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.changedNs = qint64(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    // links is filled but left out of operator==.
    id.links = quint64(st.st_nlink);
    return id;
}

} // namespace

FileIdentity identityOf(const QString &path)
{
    struct stat st {};
    // A failed lstat gives the default with exists false, so two missing paths compare equal.
    return ::lstat(encode(path).constData(), &st) == 0 ? identityFrom(st) : FileIdentity{};
}

FileIdentity identityOf(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? identityFrom(st) : FileIdentity{};
}

} // namespace FileNames
