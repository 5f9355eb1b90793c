// What a started program inherits: its standard streams, never a pipe some library of this
// process opened without close-on-exec, whose reader would otherwise wait for the child.

#include "library/ChildProcesses.h"

#include <QProcess>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

namespace {

// A pipe as GStreamer opens one for its scanner: inheritable.
struct InheritablePipe {
    int fds[2] = {-1, -1};
    InheritablePipe() { EXPECT_EQ(::pipe(fds), 0); }
    ~InheritablePipe()
    {
        for (int fd : fds)
            if (fd >= 0) ::close(fd);
    }
};

QString shellRun(const QString &script, std::function<void()> alsoInChild = {})
{
    QProcess process;
    ChildProcesses::keepOnlyStandardStreams(process, std::move(alsoInChild));
    process.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), script});
    EXPECT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

} // namespace

TEST(ChildProcesses, AStartedProgramHoldsNoInheritablePipeYetKeepsItsStreamsAndExtraSetUp)
{
    InheritablePipe pipe;
    // The shell itself answers: /proc/self is the child while it runs its builtins.
    const QString held = shellRun(QStringLiteral("for fd in %1 %2; do [ -e /proc/self/fd/$fd ] && echo $fd; done; echo out")
                                      .arg(pipe.fds[0])
                                      .arg(pipe.fds[1]));
    EXPECT_EQ(held, QStringLiteral("out"));
    EXPECT_EQ(shellRun(QStringLiteral("umask"), [] { ::umask(077); }), QStringLiteral("0077"));
    // The rule is for the child only: this process keeps its pipe as it was.
    EXPECT_EQ(::fcntl(pipe.fds[1], F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ChildProcesses, AProgramThatCannotStartIsStillReported)
{
    QProcess process;
    ChildProcesses::keepOnlyStandardStreams(process);
    process.start(QStringLiteral("/nonexistent/lumenkite-no-such-program"), {});
    EXPECT_FALSE(process.waitForStarted(10000));
    EXPECT_EQ(process.error(), QProcess::FailedToStart);
}
