#include "LiveProcess.h"

#include "FileNames.h"

#include <QDir>
#include <QFileInfo>
#include <QMutex>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <limits>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

namespace LiveProcess {

namespace {

QMutex heldMutex;
QString &heldFolder()
{
    static QString folder;
    return folder;
}

// The folder as the file system names it, so another spelling of the same path matches.
QString canonical(const QString &path)
{
    const QString real = QFileInfo(path).canonicalFilePath();
    return real.isEmpty() ? QDir::cleanPath(QFileInfo(path).absoluteFilePath()) : real;
}

bool inside(const QString &path, const QString &folder)
{
    return path == folder || path.startsWith(folder + QLatin1Char('/'));
}

struct Stat {
    char state = 0;
    unsigned long long startTicks = 0; // since boot
};

// What /proc tells of the process: its state and when it started. Nothing when the process
// does not exist or /proc hides it.
std::optional<Stat> procStat(pid_t pid)
{
    const QByteArray path = "/proc/" + QByteArray::number(pid) + "/stat";
    const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buffer[1024];
    const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    buffer[n] = '\0';
    // "pid (name) state ..." where the name may hold spaces and parentheses: the last ')' ends it.
    const QByteArray text(buffer, n);
    const qsizetype close = text.lastIndexOf(')');
    if (close < 0) return std::nullopt;
    const QList<QByteArray> fields = text.mid(close + 2).split(' ');
    // fields[0] is the state (field 3), fields[19] the start time (field 22).
    if (fields.size() < 20 || fields[0].isEmpty()) return std::nullopt;
    bool ok = false;
    Stat s{fields[0][0], fields[19].toULongLong(&ok)};
    if (!ok) return std::nullopt;
    return s;
}

// When the note was last written, on the clock process start times are counted in.
std::optional<double> writtenSinceBoot(const QString &note)
{
    struct stat st {};
    if (note.isEmpty() || ::stat(FileNames::encode(note).constData(), &st) != 0) return std::nullopt;
    timespec real{}, boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    const double bootedAt = double(real.tv_sec - boot.tv_sec) + double(real.tv_nsec - boot.tv_nsec) / 1e9;
    return double(st.st_mtim.tv_sec) + double(st.st_mtim.tv_nsec) / 1e9 - bootedAt;
}

} // namespace

void holdAlone(const QString &folder)
{
    QMutexLocker lock(&heldMutex);
    heldFolder() = canonical(folder);
}

bool alive(qint64 pid, const QString &note)
{
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    if (pid == ::getpid()) return true;
    {
        QMutexLocker lock(&heldMutex);
        if (!heldFolder().isEmpty() && inside(canonical(note), heldFolder())) return false;
    }
    const std::optional<Stat> s = procStat(pid_t(pid));
    if (!s) return ::kill(pid_t(pid), 0) == 0 || errno == EPERM; // no /proc, or one that hides it
    // A zombie has ended; only its parent has not yet asked how.
    if (s->state == 'Z' || s->state == 'X' || s->state == 'x') return false;
    if (const std::optional<double> written = writtenSinceBoot(note)) {
        const long ticks = ::sysconf(_SC_CLK_TCK);
        // A second's leeway for the clock's steps and the note's time stamp's granularity.
        if (ticks > 0 && double(s->startTicks) / double(ticks) > *written + 1.0) return false;
    }
    return true;
}

} // namespace LiveProcess
