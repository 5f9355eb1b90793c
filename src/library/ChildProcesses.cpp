#include "library/ChildProcesses.h"

#include <QProcess>

#include <algorithm>
#include <csignal>
#include <memory>
#include <mutex>
#include <set>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ChildProcesses {

namespace {

// Never destroyed: killAll() may run while the program's statics are going.
struct Running {
    std::mutex mutex;
    std::set<pid_t> pids;
};

Running &running()
{
    static Running *one = new Running;
    return *one;
}

} // namespace

void closeInheritedAtExec() noexcept
{
    // Marked rather than closed: QProcess's own pipe that reports a failed exec must stay
    // open until the exec, and it is already close-on-exec.
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
    // Kernels before 5.11 mark them one by one.
    rlimit limit{};
    int last = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
        last = int(std::min<rlim_t>(limit.rlim_cur, 1 << 20));
    for (int fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

void keepOnlyStandardStreams(QProcess &process, std::function<void()> alsoInChild)
{
    process.setChildProcessModifier([more = std::move(alsoInChild)] {
        closeInheritedAtExec();
        if (more) more();
    });
    // Known from its start until it has been reaped; the owner's thread emits both.
    auto pid = std::make_shared<pid_t>(0);
    QObject::connect(&process, &QProcess::started, &process, [&process, pid] {
        *pid = pid_t(process.processId());
        std::lock_guard lock(running().mutex);
        running().pids.insert(*pid);
    }, Qt::DirectConnection);
    QObject::connect(&process, &QProcess::stateChanged, &process, [pid](QProcess::ProcessState state) {
        if (state != QProcess::NotRunning || *pid == 0) return;
        std::lock_guard lock(running().mutex);
        running().pids.erase(*pid);
        *pid = 0;
    }, Qt::DirectConnection);
}

void killAll() noexcept
{
    // Not waited for under a lock another thread may hold for ever: a try, then go on.
    Running &r = running();
    std::unique_lock lock(r.mutex, std::try_to_lock);
    for (int i = 0; i < 50 && !lock.owns_lock(); ++i) {
        ::usleep(1000);
        lock.try_lock();
    }
    if (!lock.owns_lock()) return;
    for (pid_t pid : r.pids)
        if (pid > 0) ::kill(pid, SIGKILL);
}

} // namespace ChildProcesses
