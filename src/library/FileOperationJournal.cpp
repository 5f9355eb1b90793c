#include "FileOperationJournal.h"

#include "FileNames.h"
#include "LiveProcess.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QSet>
#include <QStandardPaths>
#include <QUuid>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <optional>

#include <dirent.h>
#include <ctime>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace FileOperationJournal {

namespace {

constexpr char kSuffix[] = ".fileop";
constexpr char kBatchSuffix[] = ".filebatch";

// Notes of steps running in this process: never tidied from under them.
QMutex liveMutex;
QSet<QByteArray> &liveNotes()
{
    static QSet<QByteArray> notes;
    return notes;
}

bool lstatOf(const QByteArray &path, struct stat &st) { return ::lstat(path.constData(), &st) == 0; }

QByteArray readSmallFile(const QByteArray &path)
{
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return {};
    QByteArray data(4096 * 2, Qt::Uninitialized);
    const ssize_t n = ::read(fd, data.data(), size_t(data.size()));
    ::close(fd);
    data.resize(n > 0 ? n : 0);
    return data;
}

QByteArray leafOf(const QByteArray &path) { return path.mid(path.lastIndexOf('/') + 1); }

QByteArray folderOf(const QByteArray &path)
{
    const qsizetype slash = path.lastIndexOf('/');
    return slash <= 0 ? QByteArray("/") : path.left(slash);
}

// Where the file system that holds `folder` is mounted: its topmost folder on the same
// device. Empty when the folder cannot be read.
QByteArray mountRootOf(const QByteArray &folder)
{
    struct stat st {};
    if (::stat(folder.constData(), &st) != 0)
        return {};
    QByteArray root = folder;
    while (root.size() > 1) {
        const QByteArray up = folderOf(root);
        struct stat above {};
        if (::stat(up.constData(), &above) != 0 || above.st_dev != st.st_dev)
            break;
        root = up;
    }
    return root;
}

enum class Presence { here, gone, unreachable };

// Whether a file is there, truly gone, or cannot be told: only a folder that is there, can
// be read and lies on the file system it lay on (`mountRoot`, when known) says a name in it
// is gone. A drive not plugged in says nothing, also where its empty mount folder remains.
Presence presenceOf(const QByteArray &path, const QByteArray &mountRoot = {})
{
    struct stat st {};
    if (::lstat(path.constData(), &st) == 0)
        return Presence::here;
    if (errno != ENOENT)
        return Presence::unreachable;
    const QByteArray parent = folderOf(path);
    if (::stat(parent.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || ::access(parent.constData(), R_OK | X_OK) != 0)
        return Presence::unreachable;
    if (!mountRoot.isEmpty() && mountRootOf(parent) != mountRoot)
        return Presence::unreachable;
    return Presence::gone;
}

QByteArray escapedOrDash(const QByteArray &bytes) { return bytes.isEmpty() ? QByteArray("-") : bytes.toPercentEncoding("/"); }

QByteArray unescapedOrEmpty(const QByteArray &field)
{
    return field == "-" ? QByteArray() : QByteArray::fromPercentEncoding(field);
}

// Logs of this process's batches: running, or applied and not yet dropped.
QSet<QByteArray> &ownBatches()
{
    static QSet<QByteArray> logs;
    return logs;
}
QList<QByteArray> &appliedBatches()
{
    static QList<QByteArray> logs;
    return logs;
}
std::atomic_int running{0};

QList<QByteArray> filesEndingIn(const QByteArray &dirPath, const char *suffix)
{
    QList<QByteArray> files;
    DIR *dir = ::opendir(dirPath.constData());
    if (!dir)
        return files;
    while (const dirent *e = ::readdir(dir)) {
        const QByteArray name(e->d_name);
        if (name.endsWith(suffix))
            files << dirPath + '/' + name;
    }
    ::closedir(dir);
    return files;
}

QByteArray newNoteName(const QString &folder, const char *suffix)
{
    QDir().mkpath(folder);
    return FileNames::encode(folder) + '/' + QByteArray::number(qint64(::getpid())) + '-' +
           QUuid::createUuid().toString(QUuid::Id128).toLatin1() + suffix;
}

// Whether the log's process has ended (this one counts as ended for logs it no longer holds).
bool writerEnded(const QByteArray &pidLine, const QByteArray &log)
{
    const qint64 pid = pidLine.toLongLong();
    return pid == ::getpid() || !LiveProcess::alive(pid, FileNames::decode(log));
}

} // namespace

QString folder()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        base = QDir::tempPath();
    return base + QStringLiteral("/Lumenkite/PartialOutputs");
}

bool isMoveTemporaryName(const QByteArray &fileName)
{
    static constexpr char prefix[] = ".lumenkite-move-";
    if (fileName.size() != qsizetype(sizeof prefix - 1 + 6) || !fileName.startsWith(prefix))
        return false;
    for (qsizetype i = sizeof prefix - 1; i < fileName.size(); ++i) {
        const char c = fileName[i];
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            return false;
    }
    return true;
}

// A note holds four lines: the process id, the kind, the path %-escaped (its bytes kept) and
// where its file system was mounted (notes of three lines are read too).
Note::Note(Kind kind, const QByteArray &path, const QString &folder)
{
    m_file = newNoteName(folder, kSuffix);
    {
        QMutexLocker lock(&liveMutex);
        liveNotes().insert(m_file);
    }
    const QByteArray text = QByteArray::number(qint64(::getpid())) + '\n' +
                            (kind == Kind::moveTemporary ? "move" : "trashinfo") + '\n' + path.toPercentEncoding("/") +
                            '\n' + escapedOrDash(mountRootOf(folderOf(path))) + '\n';
    const int fd = ::open(m_file.constData(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    // A kill leaves what was written to the kernel; a short note is ignored when read.
    [[maybe_unused]] const ssize_t n = ::write(fd, text.constData(), size_t(text.size()));
    ::close(fd);
}

Note::~Note()
{
    ::unlink(m_file.constData());
    QMutexLocker lock(&liveMutex);
    liveNotes().remove(m_file);
}

Tidied tidyInterrupted(const QString &folderPath)
{
    Tidied result;
    const QList<QByteArray> notes = filesEndingIn(FileNames::encode(folderPath), kSuffix);
    for (const QByteArray &note : std::as_const(notes)) {
        {
            QMutexLocker lock(&liveMutex);
            if (liveNotes().contains(note))
                continue;
        }
        const QList<QByteArray> lines = readSmallFile(note).split('\n');
        if (lines.size() < 4)
            continue; // being written, or not ours to read
        const qint64 pid = lines[0].toLongLong();
        if (pid != ::getpid() && LiveProcess::alive(pid, FileNames::decode(note)))
            continue;
        const QByteArray path = QByteArray::fromPercentEncoding(lines[2]);
        const QByteArray mountRoot = lines.size() >= 5 ? unescapedOrEmpty(lines[3]) : QByteArray();
        struct stat st {};
        bool settled = true;
        if (lines[1] == "move" && path.startsWith('/') && isMoveTemporaryName(leafOf(path))) {
            const Presence presence = presenceOf(path, mountRoot);
            if (presence == Presence::here && lstatOf(path, st) && S_ISREG(st.st_mode)) {
                if (::unlink(path.constData()) == 0)
                    ++result.removedTemporaries;
                else
                    settled = false;
            }
            // Its drive is not there now: the copy is tidied when it is.
            settled = settled && presence != Presence::unreachable;
        } else if (lines[1] == "trashinfo" && path.startsWith('/') && path.endsWith(".trashinfo")) {
            // ".../info/<name>.trashinfo" belongs to ".../files/<name>"; without that file the
            // entry names a file that never left its place.
            const QByteArray leaf = leafOf(path);
            const QByteArray infoDir = path.left(path.size() - leaf.size() - 1);
            if (leafOf(infoDir) == "info") {
                const QByteArray trashed = infoDir.left(infoDir.size() - 4) + "files/" +
                                           leaf.left(leaf.size() - qsizetype(sizeof ".trashinfo" - 1));
                const Presence info = presenceOf(path, mountRoot);
                const Presence file = presenceOf(trashed, mountRoot);
                if (info == Presence::here && lstatOf(path, st) && S_ISREG(st.st_mode) && file == Presence::gone) {
                    if (::unlink(path.constData()) == 0)
                        ++result.removedTrashInfos;
                    else
                        settled = false;
                }
                settled = settled && info != Presence::unreachable && file != Presence::unreachable;
            }
        }
        if (settled)
            ::unlink(note.constData());
    }
    return result;
}

// ---- batches ----

// A log: the process id, "batch <kind> <total> <started, ns since the epoch>", then one line
// per file, "done <places>" or "placed <places>" (see placesOf: paths %-escaped with their
// bytes kept, "-" for none), and "applied" once the library holds the results.
namespace {

const char *kindName(Batch::Kind kind)
{
    switch (kind) {
    case Batch::Kind::move: return "move";
    case Batch::Kind::trash: return "trash";
    case Batch::Kind::remove: return "delete";
    case Batch::Kind::undo: return "undo";
    }
    return "move";
}

std::optional<Batch::Kind> kindNamed(const QByteArray &name)
{
    for (const Batch::Kind kind : {Batch::Kind::move, Batch::Kind::trash, Batch::Kind::remove, Batch::Kind::undo})
        if (name == kindName(kind))
            return kind;
    return std::nullopt;
}

// "<from> <to> <from's mount> <to's mount>", each %-escaped or "-".
QByteArray placesOf(const QString &from, const QString &to)
{
    const QByteArray a = FileNames::encode(from);
    const QByteArray b = to.isEmpty() ? QByteArray() : FileNames::encode(to);
    return escapedOrDash(a) + ' ' + escapedOrDash(b) + ' ' + escapedOrDash(mountRootOf(folderOf(a))) + ' ' +
           escapedOrDash(b.isEmpty() ? QByteArray() : mountRootOf(folderOf(b)));
}

} // namespace

Batch::Batch(Kind kind, qsizetype total, const QString &folder) : m_kind(kind)
{
    m_file = newNoteName(folder, kBatchSuffix);
    {
        QMutexLocker lock(&liveMutex);
        ownBatches().insert(m_file);
    }
    ++running;
    m_fd = ::open(m_file.constData(), O_CREAT | O_EXCL | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    // Batches of one process never overlap; the start orders them, also across processes.
    static std::atomic<qint64> last{0};
    qint64 started = qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
    for (qint64 seen = last.load(); !last.compare_exchange_weak(seen, std::max(started, seen + 1));) {
    }
    started = last.load();
    append(QByteArray::number(qint64(::getpid())) + "\nbatch " + kindName(kind) + ' ' + QByteArray::number(total) +
           ' ' + QByteArray::number(started));
}

Batch::~Batch()
{
    if (m_fd >= 0)
        ::close(m_fd);
    if (!m_applied) {
        --running;
        // The log is what is left of the run: a later recovery (the next start) applies it.
        // A run that moved nothing leaves nothing to apply.
        if (m_files == 0)
            ::unlink(m_file.constData());
        QMutexLocker lock(&liveMutex);
        ownBatches().remove(m_file);
    }
}

void Batch::append(const QByteArray &line)
{
    QMutexLocker lock(&m_mutex);
    if (m_fd < 0)
        return;
    // One write each, so a kill never leaves half a line before a whole one.
    const QByteArray text = line + '\n';
    [[maybe_unused]] const ssize_t n = ::write(m_fd, text.constData(), size_t(text.size()));
}

void Batch::done(const QString &from, const QString &to)
{
    ++m_files;
    append("done " + placesOf(from, to));
}

void Batch::placed(const QString &from, const QString &to)
{
    ++m_files;
    append("placed " + placesOf(from, to));
}

void Batch::applied()
{
    if (std::exchange(m_applied, true))
        return;
    --running;
    QMutexLocker lock(&liveMutex);
    if (m_files == 0) {
        ::unlink(m_file.constData());
        ownBatches().remove(m_file);
        return;
    }
    append("applied");
    appliedBatches().append(m_file);
}

int batchesRunning() { return running.load(); }

void dropAppliedBatches()
{
    QMutexLocker lock(&liveMutex);
    for (const QByteArray &log : std::as_const(appliedBatches())) {
        ::unlink(log.constData());
        ownBatches().remove(log);
    }
    appliedBatches().clear();
}

namespace {

struct Entry {
    QString from;
    QString to;
    bool removed = false; // the original was removed (not only a copy placed)
    Presence fromNow = Presence::gone;
    Presence toNow = Presence::gone;
};

bool insideAny(const QString &path, const QStringList &roots)
{
    return std::any_of(roots.cbegin(), roots.cend(), [&](const QString &root) {
        return path.startsWith(root) && (root.endsWith(QLatin1Char('/')) || path.size() == root.size() ||
                                         path.at(root.size()) == QLatin1Char('/'));
    });
}

// Applies one log's files to every record: what left its place goes, what arrived in a
// record's folders (and not in the Trash) is listed.
bool applyEntries(ScopeCache &cache, const QList<Entry> &entries, Batch::Kind kind, const QList<ScanScope> &volumes)
{
    bool changed = false;
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        const QStringList roots = ScopeCacheCodec::scopeRoots(it.key(), volumes);
        QList<VideoFile> &videos = it->videos;
        QSet<QString> listed;
        listed.reserve(videos.size());
        for (const VideoFile &v : std::as_const(videos))
            listed.insert(v.id);
        QSet<QString> leaving;
        QList<VideoFile> arriving;
        for (const Entry &e : entries) {
            if (e.fromNow == Presence::gone && listed.contains(e.from))
                leaving.insert(e.from);
            if (kind == Batch::Kind::trash || kind == Batch::Kind::remove || e.toNow != Presence::here ||
                listed.contains(e.to) || !insideAny(e.to, roots))
                continue;
            if (std::optional<VideoFile> arrived = VideoFile::fromFile(e.to)) {
                listed.insert(e.to);
                arriving.append(*arrived);
            }
        }
        if (leaving.isEmpty() && arriving.isEmpty())
            continue;
        videos.removeIf([&](const VideoFile &v) { return leaving.contains(v.id); });
        videos.append(arriving);
        changed = true;
    }
    return changed;
}

} // namespace

Recovery recoverBatches(ScopeCache &cache, const QList<ScanScope> &volumes, const QString &folderPath)
{
    Recovery result;
    struct Log {
        QByteArray path;
        QList<QByteArray> lines;
        qint64 started = 0;
    };
    QList<Log> logs;
    for (const QByteArray &path : filesEndingIn(FileNames::encode(folderPath), kBatchSuffix)) {
        {
            QMutexLocker lock(&liveMutex);
            if (ownBatches().contains(path))
                continue;
        }
        QFile file(FileNames::decode(path));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        Log log{path, file.readAll().split('\n')};
        if (!writerEnded(log.lines.value(0), path))
            continue;
        log.started = log.lines.value(1).split(' ').value(3).toLongLong();
        logs << log;
    }
    // In the order they ran: a file moved and then moved back ends where the last one says.
    std::sort(logs.begin(), logs.end(), [](const Log &a, const Log &b) { return a.started < b.started; });
    for (const Log &log : std::as_const(logs)) {
        const QList<QByteArray> &lines = log.lines;
        const QList<QByteArray> header = lines.value(1).split(' ');
        const std::optional<Batch::Kind> kind = header.size() == 4 && header[0] == "batch"
                                                    ? kindNamed(header[1]) : std::nullopt;
        if (!kind) {
            // Ended before its first line was whole: nothing was done under it.
            result.logs << log.path;
            continue;
        }
        bool applied = false;
        QList<Entry> entries;
        QHash<QString, qsizetype> byFrom;
        bool reachable = true;
        for (qsizetype i = 2; i < lines.size(); ++i) {
            const QList<QByteArray> fields = lines[i].split(' ');
            if (fields.size() == 1 && fields[0] == "applied") {
                applied = true;
                continue;
            }
            if (fields.size() != 5 || (fields[0] != "done" && fields[0] != "placed"))
                continue; // a line cut short by the kill
            const QByteArray from = QByteArray::fromPercentEncoding(fields[1]);
            const QByteArray to = unescapedOrEmpty(fields[2]);
            if (!from.startsWith('/') || (!to.isEmpty() && !to.startsWith('/')))
                continue;
            Entry e{FileNames::decode(from), to.isEmpty() ? QString() : FileNames::decode(to), fields[0] == "done"};
            e.fromNow = presenceOf(from, unescapedOrEmpty(fields[3]));
            e.toNow = to.isEmpty() ? Presence::gone : presenceOf(to, unescapedOrEmpty(fields[4]));
            reachable = reachable && e.fromNow != Presence::unreachable && e.toNow != Presence::unreachable;
            // "placed" then "done" for one file: the last word holds.
            if (const auto at = byFrom.constFind(e.from); at != byFrom.cend())
                entries[*at] = e;
            else {
                byFrom.insert(e.from, entries.size());
                entries << e;
            }
        }
        // What can be seen is applied now; with a drive not plugged in the log stays for a
        // start that can see the rest, marked as told so that start applies it silently.
        result.changed = applyEntries(cache, entries, *kind, volumes) || result.changed;
        if (reachable) {
            result.logs << log.path;
        } else if (!applied) {
            const int fd = ::open(log.path.constData(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t n = ::write(fd, "applied\n", 8);
                ::close(fd);
            }
        }
        if (applied)
            continue;
        Recovery::Run run;
        run.kind = *kind;
        run.total = header[2].toLongLong();
        for (const Entry &e : std::as_const(entries)) {
            if (e.removed || e.fromNow == Presence::gone)
                ++run.done;
            else if (e.fromNow == Presence::here && e.toNow == Presence::here)
                run.atBothPlaces << e.to;
        }
        result.interrupted << run;
    }
    return result;
}

void dropRecovered(const Recovery &recovery)
{
    for (const QByteArray &log : recovery.logs)
        ::unlink(log.constData());
}

} // namespace FileOperationJournal
