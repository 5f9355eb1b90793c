/*
 * Starts helper processes whose stdin and stdout are both one end of a Unix socket pair, and
 * builds their environment. It writes whole buffers to that socket, and stops a helper by closing
 * the socket and reaping the process. spawn builds each helper's environment through
 * environment(). stop takes the fd and pid that spawn filled in and resets both to -1.
 */
#include "search/HelperSocket.h"

#include "library/BackgroundPriority.h"

#include <QElapsedTimer>
#include <QFile>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char **environ;

namespace HelperSocket {

QList<QByteArray> environment(const QStringList &environment)
{
    // Torch's OpenMP workers spin between operations by default; beside the app's own work
    // (decoding, indexing several videos) that spinning starves everyone, so unless told
    // otherwise they sleep.
    QList<QByteArray> env;
    // A name keeps its '=', so "OMP" never matches "OMP_WAIT_POLICY"; for example, "PATH=/bin"
    // yields "PATH=".
    const auto name = [](const QByteArray &entry) { return entry.left(entry.indexOf('=') + 1); };
    QList<QByteArray> extra;
    for (const QString &e : environment) extra.append(e.toLocal8Bit());
    // Process entries whose names the caller overrides are skipped, and the caller's entries are
    // appended after the rest.
    for (char **e = environ; *e; ++e) {
        const QByteArray entry(*e);
        if (std::none_of(extra.cbegin(), extra.cend(), [&](const QByteArray &x) { return name(x) == name(entry); }))
            env.append(entry);
    }
    env += extra;
    // The passive default is added only when neither the process nor the caller sets
    // OMP_WAIT_POLICY.
    if (std::none_of(env.cbegin(), env.cend(), [&](const QByteArray &x) { return name(x) == "OMP_WAIT_POLICY="; }))
        env.append("OMP_WAIT_POLICY=PASSIVE");
    return env;
}

bool spawn(const QString &program, const QStringList &arguments, const QStringList &environment, int *fd, pid_t *pid,
           bool atProgramPriority)
{
    *fd = -1;
    *pid = -1;
    int fds[2];
    // Both ends are close-on-exec. The child keeps its end only as descriptors 0 and 1, because
    // dup2 clears the flag on its copies.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // Nothing else of this process goes with it: a library's pipe without close-on-exec,
    // held by a helper that lives as long as the program, would never see its end.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    const QByteArray path = QFile::encodeName(program);
    QList<QByteArray> args{path};
    for (const QString &a : arguments) args.append(a.toLocal8Bit());
    std::vector<char *> argv;
    // argv points into the QByteArrays in `args`, so those must outlive posix_spawn; argv[0] is
    // the program path.
    for (QByteArray &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    QList<QByteArray> env = HelperSocket::environment(environment);
    std::vector<char *> envp;
    for (QByteArray &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    int spawned = -1;
    const auto start = [&] { spawned = posix_spawn(pid, path.constData(), &actions, nullptr, argv.data(), envp.data()); };
    if (atProgramPriority)
        runAtProgramPriority(start);
    else
        start();
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        *pid = -1;
        return false;
    }
    *fd = fds[0];
    return true;
}

void stop(int &fd, pid_t &pid, int graceMs)
{
    if (fd >= 0) ::close(fd);
    fd = -1;
    if (pid > 0) {
        QElapsedTimer clock;
        clock.start();
        // waitpid is polled every 2 ms until the process is reaped or waitpid errors. Past graceMs
        // (2000 ms by default), SIGKILL and a blocking wait follow.
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (clock.elapsed() > graceMs) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            ::usleep(2000);
        }
    }
    pid = -1;
}

bool sendAll(int fd, const char *data, size_t size)
{
    while (size > 0) {
        // MSG_NOSIGNAL turns a write to a dead helper into an error return, instead of a SIGPIPE
        // that would end this process.
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        // Zero bytes written counts as failure, so the loop cannot spin forever.
        if (put <= 0) return false;
        data += put;
        size -= size_t(put);
    }
    return true;
}

} // namespace HelperSocket
