// A library that holds the dynamic loader while it is opened: its initialiser runs under the
// loader's lock and returns only once a byte arrives on the descriptor LK_LOADER_HOLD_FD names,
// after writing one to LK_LOADER_ENTERED_FD. It stands for a player's hundred libraries opening
// on a worker. Ten seconds without the byte end the wait, so that a test whose thread waits for
// the loader fails instead of hanging.

#include <cstdlib>

#include <poll.h>
#include <unistd.h>

namespace {
bool g_released = false;
}

// Whether the test let the loader go, rather than the wait ending on its own.
extern "C" __attribute__((visibility("default"))) bool lkLoaderHoldReleased() { return g_released; }

__attribute__((constructor)) static void holdTheLoader()
{
    const char *hold = std::getenv("LK_LOADER_HOLD_FD");
    const char *entered = std::getenv("LK_LOADER_ENTERED_FD");
    if (!hold || !entered)
        return;
    const char byte = 1;
    if (::write(std::atoi(entered), &byte, 1) != 1)
        return;
    pollfd wait{std::atoi(hold), POLLIN, 0};
    g_released = ::poll(&wait, 1, 10'000) == 1;
}
