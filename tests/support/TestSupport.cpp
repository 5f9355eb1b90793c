/*
 * Helpers for tests that need files, child programs or system conditions. They write scripts and
 * sized files in place, mount a tmpfs that can be filled, run a PulseAudio null sink, and hold a
 * FIFO whose reader a watchdog releases. makeClip builds ffmpeg arguments, and ffmpegOutput turns
 * the ffmpeg version and those arguments into a recipe. cachedFile keys a cache shared by test
 * programs on that recipe, builds under a lock and copies out. runProgram and waitFor underlie
 * most of the rest.
 */
#include "TestSupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLockFile>
#include <QMutex>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QProcess>
#include <QThread>
#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace lktest {

// Writes a sh script under a .part name, makes it owner-executable and renames it over path, so
// path is either absent or complete. Returns path, or an empty string on any failure.
QString writeScript(const QString &path, const QString &body)
{
    const QString temp = path + ".part";
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(temp);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    const QByteArray text = ("#!/bin/sh\n" + body + "\n").toUtf8();
    const bool written = f.write(text) == text.size();
    f.close();
    if (!written || !f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner) ||
        std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(path).constData()) != 0)
        return {};
    return path;
}

// Creates or truncates the file. For size 0 it is just emptied, and the result is false only if
// open, ftruncate or pwrite fails.
bool writeSizedFile(const QString &path, qint64 size)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const QByteArray native = QFile::encodeName(path);
    int fd = ::open(native.constData(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = true;
    if (size > 0) {
        // Write the last byte so the size is real without using the space.
        ok = ::ftruncate(fd, size - 1) == 0 && ::pwrite(fd, "x", 1, size - 1) == 1;
    }
    ::close(fd);
    return ok;
}

// Mounts a tmpfs of the given size only when running as root. Otherwise m_mounted stays false and
// the folder is an ordinary directory.
SmallDisk::SmallDisk(const QString &folder, const QString &size) : m_path(folder)
{
    QDir().mkpath(m_path);
    m_mounted = ::geteuid() == 0 &&
                runProgram(QStringLiteral("mount"), {"-t", "tmpfs", "-o", "size=" + size, "tmpfs", m_path}) == 0;
}

SmallDisk::~SmallDisk()
{
    // umount -l detaches lazily, so a file still open there does not make the unmount fail.
    if (m_mounted) runProgram(QStringLiteral("umount"), {"-l", m_path});
}

// Writes zeros into "fill" until writes fail, normally once the disk is full. Each piece size
// repeats until write returns 0 or an error, then the next smaller one takes what room is left.
// Returns false only if the file cannot be opened.
bool SmallDisk::fill()
{
    const int fd = ::open(QFile::encodeName(m_path + "/fill").constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) return false;
    const QByteArray block(1 << 16, '\0');
    // Large pieces first, then small ones for the last partial block.
    for (const qsizetype piece : {block.size(), qsizetype(512), qsizetype(1)})
        while (::write(fd, block.constData(), size_t(piece)) > 0) {}
    ::close(fd);
    return true;
}

// Starts pulseaudio with a null sink and the native socket in XDG_RUNTIME_DIR, unless that socket
// already exists. m_running ends true only if the socket appeared within ten seconds while the
// child was still alive.
NullSoundServer::NullSoundServer()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    const QString socket = QFile::decodeName(runtime) + QStringLiteral("/pulse/native");
    // Without XDG_RUNTIME_DIR nothing is started and m_running stays false.
    if (runtime.isEmpty() || QFileInfo::exists(socket)) {
        m_running = !runtime.isEmpty(); // another fixture of this program started it
        return;
    }
    const pid_t pid = ::fork();
    if (pid < 0)
        return;
    if (pid == 0) {
        // Ends with the test program, even when that crashes.
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::execlp("pulseaudio", "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                 "-L", "module-null-sink", "-L", "module-native-protocol-unix", static_cast<char *>(nullptr));
        ::_exit(127);
    }
    m_pid = pid;
    m_running = waitFor([&] {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            m_pid = 0; // ended: not installed, or it failed
            return true;
        }
        return QFileInfo::exists(socket);
    }, 10000) && m_pid != 0;
}

NullSoundServer::~NullSoundServer()
{
    // m_pid is 0 when another fixture started the server or the child already ended, so nothing is
    // killed then.
    if (m_pid <= 0)
        return;
    ::kill(pid_t(m_pid), SIGTERM);
    ::waitpid(pid_t(m_pid), nullptr, 0);
}

// Opening the FIFO for reading blocks until a writer opens it, which release() does. If nobody
// releases it within watchdogSeconds, the watchdog thread does, retrying every 50 ms until a
// reader waits, and sets m_byWatchdog so a test can tell.
HeldFifo::HeldFifo(const QString &path, int watchdogSeconds) : m_path(QFile::encodeName(path))
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    m_made = ::mkfifo(m_path.constData(), 0600) == 0;
    if (!m_made)
        return;
    m_watchdog = std::thread([this, watchdogSeconds] {
        std::unique_lock lock(m_mutex);
        // Returns at once when the destructor sets m_stopping before the deadline.
        if (m_stop.wait_for(lock, std::chrono::seconds(watchdogSeconds), [this] { return m_stopping; }))
            return;
        m_byWatchdog = true;
        while (!m_stopping && !release())
            m_stop.wait_for(lock, std::chrono::milliseconds(50));
    });
}

HeldFifo::~HeldFifo()
{
    // Without the FIFO no watchdog thread was started, so there is nothing to join.
    if (!m_made)
        return;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_stop.notify_all();
    m_watchdog.join();
    ::unlink(m_path.constData());
}

bool HeldFifo::release()
{
    // O_NONBLOCK makes open fail when no reader is waiting instead of blocking. A successful open
    // wakes the reader's open, and the close then gives it end of file.
    const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK);
    if (fd < 0)
        return false; // no reader waiting yet
    ::close(fd);
    return true;
}

// Runs the program with both channels merged and returns its exit code. It returns -1 when the
// program does not start within ten seconds, overruns timeoutMs (it is then killed) or crashes.
// output is filled only after a finished run.
int runProgram(const QString &program, const QStringList &args, QString *output, int timeoutMs)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (!p.waitForStarted(10000))
        return -1;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        return -1;
    }
    if (output)
        *output = QString::fromLocal8Bit(p.readAll());
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

// Uses ffmpeg's testsrc2 pattern at 25 fps, optionally with a 440 Hz sine track, then the caller's
// encoding arguments. -shortest ends the output with the shorter stream.
bool makeClip(const QString &path, double seconds, int width, int height,
              const QStringList &videoArgs, bool withAudio)
{
    QStringList args{"-f", "lavfi", "-i",
                     QStringLiteral("testsrc2=size=%1x%2:rate=25:duration=%3")
                         .arg(width).arg(height).arg(QString::number(seconds))};
    if (withAudio)
        args << "-f" << "lavfi" << "-i"
             << QStringLiteral("sine=frequency=440:duration=%1").arg(QString::number(seconds));
    args << videoArgs;
    if (withAudio)
        args << "-shortest";
    return ffmpegOutput(path, args);
}

// Lists the first video stream's frames with their key-frame flags, as times relative to the
// stream's start_time and sorted by time. Returns an empty list when ffprobe fails.
QList<ProbedFrame> probeFrames(const QString &path)
{
    QString out;
    if (runProgram("ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries",
                               "stream=start_time:frame=pts_time,key_frame", "-of", "json", path},
                   &out) != 0)
        return {};
    const QJsonObject doc = QJsonDocument::fromJson(out.toUtf8()).object();
    const QJsonArray streams = doc.value("streams").toArray();
    // ffprobe's JSON gives times as strings. A missing start_time becomes 0, so the times stay
    // absolute.
    const double start = streams.isEmpty() ? 0 : streams.first().toObject().value("start_time").toString().toDouble();
    QList<ProbedFrame> frames;
    for (const QJsonValue &f : doc.value("frames").toArray()) {
        const QJsonObject frame = f.toObject();
        frames.append({frame.value("pts_time").toString().toDouble() - start, frame.value("key_frame").toInt() == 1});
    }
    std::sort(frames.begin(), frames.end(), [](const ProbedFrame &a, const ProbedFrame &b) { return a.seconds < b.seconds; });
    return frames;
}

// Caches each program's -version output for the process under a mutex, so ffmpeg is asked once. A
// failed run caches an empty result, which ffmpegOutput treats as ffmpeg missing.
QByteArray programVersion(const QString &program)
{
    static QMutex mutex;
    static QHash<QString, QByteArray> known;
    QMutexLocker lock(&mutex);
    auto it = known.constFind(program);
    if (it != known.constEnd())
        return it.value();
    QString out;
    const QByteArray version = runProgram(program, {"-version"}, &out) == 0 ? out.toUtf8() : QByteArray();
    known.insert(program, version);
    return version;
}

namespace {

QString cacheRoot()
{
#ifdef LK_TEST_CACHE_DIR
    return QStringLiteral(LK_TEST_CACHE_DIR);
#else
    return QDir::tempPath() + "/lumenkite-test-cache";
#endif
}

QByteArray contentHash(const QString &path)
{
    QFile f(path);
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!f.open(QIODevice::ReadOnly) || !hash.addData(&f))
        return {};
    return hash.result().toHex();
}

// A fresh copy per caller: tests may change or remove their files.
bool copyOut(const QString &stored, const QString &path)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile::remove(path);
    return QFile::copy(stored, path) && QFileInfo(path).size() == QFileInfo(stored).size();
}

} // namespace

bool cachedFile(const QString &path, const QByteArray &recipe, const std::function<bool(const QString &)> &make)
{
    const QString root = cacheRoot();
    QDir().mkpath(root);
    // The first 40 hex digits of the recipe's SHA-256 name the stored file.
    const QString key = QString::fromLatin1(QCryptographicHash::hash(recipe, QCryptographicHash::Sha256).toHex().left(40));
    // The suffix is kept because make, ffmpeg here, picks the output format from the file name.
    const QString suffix = QFileInfo(path).suffix().isEmpty() ? QString() : "." + QFileInfo(path).suffix();
    const QString stored = root + "/" + key + suffix;
    if (QFileInfo(stored).isFile())
        return copyOut(stored, path);

    // One process makes it while the others wait. A holder that died frees the lock; one
    // that hangs is waited for only so long, then this process makes its own.
    QLockFile lock(root + "/" + key + ".lock");
    lock.setStaleLockTime(0);
    // The result is ignored: once 180 s have passed, this process goes on without the lock and
    // makes its own copy.
    lock.tryLock(180000);
    // Checked again, since another process may have stored the file while this one waited.
    if (QFileInfo(stored).isFile())
        return copyOut(stored, path);

    // Made under a private name and renamed into place, so nobody sees half a file.
    const QString temp = QStringLiteral("%1/tmp-%2-%3-%4%5")
                             .arg(root)
                             .arg(QCoreApplication::applicationPid())
                             .arg(QRandomGenerator::global()->generate())
                             .arg(key, suffix);
    // An empty output counts as a failure, so it is never stored.
    const bool made = make(temp) && QFileInfo(temp).size() > 0;
    // rename replaces any copy another process stored meanwhile with a file made from the same
    // recipe.
    if (!made || std::rename(QFile::encodeName(temp).constData(), QFile::encodeName(stored).constData()) != 0) {
        QFile::remove(temp);
        return false;
    }
    return copyOut(stored, path);
}

bool ffmpegOutput(const QString &path, const QStringList &args)
{
    const QByteArray version = programVersion("ffmpeg");
    if (version.isEmpty())
        return false;
    QByteArray recipe = "ffmpeg\n" + version;
    for (const QString &arg : args) {
        // Input files count by their contents, not by where this process keeps them.
        if (QDir::isAbsolutePath(arg) && QFileInfo(arg).isFile())
            recipe += "\nfile:" + contentHash(arg);
        else
            recipe += "\narg:" + arg.toUtf8();
    }
    return cachedFile(path, recipe, [&](const QString &out) {
        // -y lets ffmpeg overwrite the temporary name, which comes last as the output.
        return runProgram("ffmpeg", QStringList{"-y", "-v", "error"} + args + QStringList{out}) == 0;
    });
}

// Returns true as soon as condition holds. Between checks it runs queued events for up to 20 ms,
// deletes objects scheduled by deleteLater and sleeps 5 ms. Returns false once more than timeoutMs
// has passed.
bool waitFor(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        QThread::msleep(5);
    }
    return true;
}

// Raises the calling thread's priority (lowers its nice value) toward kLowestPriority - levels,
// but not past -20. It returns the levels of room left below kLowestPriority, which may be fewer
// than asked when privileges fall short.
int leaveRoomBelowPriority(int levels)
{
    const id_t self = id_t(::gettid());
    // getpriority can legitimately return -1, so errno is cleared first and checked; on error no
    // room is reported.
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, self);
    if (errno != 0) return 0;
    const int wanted = std::max(-20, kLowestPriority - levels);
    // Already at or above the wanted priority, the thread is left as it is.
    if (nice <= wanted) return kLowestPriority - nice;
    if (::setpriority(PRIO_PROCESS, self, wanted) == 0) return kLowestPriority - wanted;
    // Unprivileged, the nice limit may still allow part of the way (20 - limit at best).
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NICE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return kLowestPriority - nice;
    // An RLIMIT_NICE value r allows nice down to 20 - r. The limit is capped at 40 before the int
    // cast.
    const int reachable = std::max(wanted, 20 - int(std::min<rlim_t>(limit.rlim_cur, 40)));
    if (reachable < nice && ::setpriority(PRIO_PROCESS, self, reachable) == 0) return kLowestPriority - reachable;
    return kLowestPriority - nice;
}

} // namespace lktest
