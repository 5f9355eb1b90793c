/*
 * Turns quit signals into calls on the event loop through a pipe to the same process. install
 * creates the pipe once, watches its read end with a QSocketNotifier and sets onSignal for each
 * signal that was not already ignored; onSignal records the first signal and writes its number as
 * one byte, which the notifier's lambda reads back and passes to quit.
 */
#include "QuitSignals.h"

#include <QObject>
#include <QSocketNotifier>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace QuitSignals {

namespace {

constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

int g_pipe[2] = {-1, -1};
pid_t g_pid = 0;
volatile std::sig_atomic_t g_first = 0;
volatile std::sig_atomic_t g_seen[65] = {};

// Only async-signal-safe calls here.
void onSignal(int signal)
{
    // A child between its fork and its exec still runs this handler: not its business.
    if (::getpid() != g_pid) return;
    const int savedErrno = errno;
    if (signal > 0 && signal < 65) {
        // The exit status follows the shell's convention of 128 plus the signal: a second SIGINT
        // exits with 130.
        if (g_seen[signal]) ::_exit(128 + signal); // asked again: the orderly quit is not waited for
        g_seen[signal] = 1;
    }
    if (!g_first) g_first = signal;
    const char byte = char(signal);
    [[maybe_unused]] const ssize_t written = ::write(g_pipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

void install(QObject *context, std::function<void(int)> quit)
{
    // A second call, or a failed pipe, installs nothing. The nonblocking read end lets the drain
    // loop below stop once the pipe is empty, and the nonblocking write end never blocks the
    // handler.
    if (g_pipe[0] >= 0 || ::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    g_pid = ::getpid();
    auto *notifier = new QSocketNotifier(qintptr(g_pipe[0]), QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [quit = std::move(quit)] {
        char bytes[16];
        ssize_t n = 0;
        while ((n = ::read(g_pipe[0], bytes, sizeof bytes)) > 0)
            for (ssize_t i = 0; i < n; ++i) quit(int(bytes[i]));
    });
    struct sigaction action {};
    action.sa_handler = onSignal;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int s : kSignals) sigaddset(&action.sa_mask, s);
    for (int s : kSignals) {
        struct sigaction before {};
        if (::sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
        ::sigaction(s, &action, nullptr);
    }
}

int received() { return int(g_first); }

} // namespace QuitSignals
