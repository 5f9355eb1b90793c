#include "library/ChildProcesses.h"

#include <QProcess>

#include <algorithm>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace ChildProcesses {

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
}

} // namespace ChildProcesses
