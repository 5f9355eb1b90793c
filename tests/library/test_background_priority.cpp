#include "library/BackgroundPriority.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace {

// Started at the lowest priority, no level is left below the program for its background work:
// the program first rises where it may (before any thread starts or the program's priority is read).
const int g_roomBelow = lktest::leaveRoomBelowPriority(5);

int ownNiceness()
{
    errno = 0;
    const int nice = ::getpriority(PRIO_PROCESS, id_t(::gettid()));
    EXPECT_EQ(errno, 0);
    return nice;
}

} // namespace

// Background work runs below the GUI thread, once lowered stays there (however often it is
// asked), passes that on to the threads it starts, and leaves the thread that asked alone.
TEST(BackgroundPriority, LowersOnlyTheWorkersThread)
{
    const int gui = ownNiceness();
    if (g_roomBelow == 0)
        GTEST_SKIP() << "started at the lowest priority (nice " << gui
                     << ") without the right to raise it: no thread can run below the program";
    int lowered = 0, again = 0, started = 0;
    std::thread worker(inBackground([&] {
        lowered = ownNiceness();
        lowerThisThreadsPriority();
        again = ownNiceness();
        std::thread([&] { started = ownNiceness(); }).join();
    }));
    worker.join();
    EXPECT_EQ(ownNiceness(), gui);
    EXPECT_GT(lowered, gui);
    EXPECT_LE(lowered, lktest::kLowestPriority);
    EXPECT_EQ(again, lowered);
    EXPECT_EQ(started, lowered);
}
