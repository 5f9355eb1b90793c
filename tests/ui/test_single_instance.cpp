// One running program per home: a second start on the same home brings the first one's window
// to the front and ends at once, before it reads or tidies anything, however it reaches that
// home's data folder; a start on another home runs beside it.

#include "XcbWindows.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QSettings>
#include <QTest>

#include <cstring>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

// Starts the program and waits for its window.
bool startShown(QProcess &process, const QString &program, const QProcessEnvironment &env)
{
    xcb_connection_t *x = xcbwin::watchWindows();
    if (!x) return false;
    process.setProcessEnvironment(env);
    process.start(program, {});
    // Its own window: the tests beside this one map theirs on the same display.
    const bool shown = process.waitForStarted() && xcbwin::mappedWindow(x, process.processId()) != XCB_WINDOW_NONE;
    xcb_disconnect(x);
    return shown;
}

QProcessEnvironment homeAt(const QString &home, const QString &dataHome)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home);
    env.insert("XDG_CONFIG_HOME", home + "/.config");
    env.insert("XDG_DATA_HOME", dataHome);
    env.insert("XDG_CACHE_HOME", home + "/.cache");
    return env;
}

// Whether this process may make a network namespace of its own (root, or a kernel that lets
// users make them).
bool canMakeNetworkNamespace()
{
    const pid_t child = ::fork();
    if (child == 0) ::_exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

} // namespace

// The second start reaches the first one's data folder by another way than the first did.
struct AnotherWay {
    const char *name;
    QString linkedHome;   // a symbolic link the second start's home goes through, if any
    const char *dataTail; // after the second start's home, as its XDG_DATA_HOME
    bool otherNetwork;    // the second start runs in a network namespace of its own
};

void PrintTo(const AnotherWay &way, std::ostream *os) { *os << way.name; }

class SingleInstanceByAnotherWay : public testing::TestWithParam<AnotherWay>
{
};

TEST_P(SingleInstanceByAnotherWay, HandsOverToo)
{
    const AnotherWay way = GetParam();
    if (way.otherNetwork && !canMakeNetworkNamespace()) GTEST_SKIP() << "no network namespace can be made here";
    const QString program = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << qPrintable(program);
    const QString home = lktest::sandboxRoot() + "/home";
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);

    QProcess first;
    ASSERT_TRUE(startShown(first, program, homeAt(home, home + "/.local/share"))) << "the first start showed no window";

    QString secondHome = home;
    if (!way.linkedHome.isEmpty()) {
        secondHome = lktest::sandboxRoot() + "/" + way.linkedHome;
        ASSERT_TRUE(QFile::link(home, secondHome));
    }
    QProcess second;
    second.setProcessEnvironment(homeAt(secondHome, secondHome + way.dataTail));
    if (way.otherNetwork)
        second.setChildProcessModifier([] {
            if (::unshare(CLONE_NEWNET) != 0) ::_exit(99);
        });
    second.start(program, {});
    const bool ended = second.waitForFinished(30'000);
    EXPECT_TRUE(ended) << "the second start kept running";
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("its window was brought to the front"));
    EXPECT_EQ(first.state(), QProcess::Running);
    for (QProcess *p : {&first, &second}) {
        p->kill();
        p->waitForFinished();
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, SingleInstanceByAnotherWay,
                         testing::Values(AnotherWay{"linkedHome", "linked-home", "/.local/share", false},
                                         AnotherWay{"dataFolderEndingInSlash", {}, "/.local/share/", false},
                                         AnotherWay{"otherNetwork", {}, "/.local/share", true}),
                         [](const testing::TestParamInfo<AnotherWay> &info) { return std::string(info.param.name); });

TEST(SingleInstance, ASecondStartOnTheSameHomeHandsOverAndEnds)
{
    const QString program = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << qPrintable(program);
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    xcb_connection_t *x = xcbwin::watchWindows();
    ASSERT_TRUE(x) << "no X display";

    QProcess first;
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted());
    const bool shown = xcbwin::mappedWindow(x, first.processId()) != XCB_WINDOW_NONE;
    xcb_disconnect(x);
    ASSERT_TRUE(shown) << "the first start showed no window";

    QProcess second;
    second.start(program, {});
    ASSERT_TRUE(second.waitForFinished(30'000)) << "the second start kept running";
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_TRUE(second.readAllStandardError().contains("already running"));
    EXPECT_EQ(first.state(), QProcess::Running);

    // Another home is another library: its start runs beside the first.
    const QString other = lktest::sandboxRoot() + "/other-home";
    QDir().mkpath(other);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const auto &[name, sub] : {std::pair{"HOME", ""}, {"XDG_CONFIG_HOME", "/.config"},
                                    {"XDG_DATA_HOME", "/.local/share"}, {"XDG_CACHE_HOME", "/.cache"}})
        env.insert(name, other + sub);
    QProcess third;
    third.setProcessEnvironment(env);
    third.start(program, {});
    ASSERT_TRUE(third.waitForStarted());
    EXPECT_FALSE(third.waitForFinished(3000)) << third.readAllStandardError().toStdString();

    for (QProcess *p : {&first, &third}) {
        p->kill();
        p->waitForFinished();
    }
}

// A start while the running copy quits waits for it to end and then runs: it neither ends as
// if a window had come to the front nor says that the copy does not answer.
TEST(SingleInstance, AStartDuringAQuitWaitsAndRuns)
{
    const QString program = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << qPrintable(program);
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    xcb_connection_t *x = xcbwin::watchWindows();
    ASSERT_TRUE(x) << "no X display";

    // Work that never stops keeps the quit going for its whole bound.
    QProcess first;
    first.start(program, {"--stuck-job", "background"});
    ASSERT_TRUE(first.waitForStarted());
    const xcb_window_t window = xcbwin::mappedWindow(x, first.processId());
    if (window == XCB_WINDOW_NONE) {
        xcb_disconnect(x);
        first.kill();
        first.waitForFinished();
        FAIL() << "the first start showed no window";
    }
    QTest::qWait(500);
    EXPECT_TRUE(xcbwin::askToClose(x, window));
    xcb_disconnect(x);
    QTest::qWait(40);

    QProcess second;
    second.start(program, {});
    ASSERT_TRUE(second.waitForStarted());
    EXPECT_TRUE(first.waitForFinished(8000));
    EXPECT_FALSE(second.waitForFinished(4000)) << "the start during the quit ended: "
                                                << second.readAllStandardError().toStdString();
    for (QProcess *p : {&first, &second}) {
        p->kill();
        p->waitForFinished();
    }
}
