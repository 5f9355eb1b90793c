// A quit ends the program within its bound whatever still runs: work that never checks its
// stop flag, on the program's pool, on Qt's global pool or on a thread the program joins at
// its end, does not keep the process (and the claim on its home) alive.

#include "XcbWindows.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QSettings>
#include <QTest>

#include <cstring>
#include <xcb/xcb.h>

using xcbwin::askToClose;
using xcbwin::mappedWindow;

class QuitWhileWorkRuns : public testing::TestWithParam<const char *>
{
};

TEST_P(QuitWhileWorkRuns, EndsTheProcessWithinItsBound)
{
    const QString program = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << qPrintable(program);
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    xcb_connection_t *x = xcbwin::watchWindows();
    ASSERT_TRUE(x) << "no X display";

    QProcess app;
    app.start(program, {"--stuck-job", GetParam()});
    ASSERT_TRUE(app.waitForStarted());
    const xcb_window_t window = mappedWindow(x, app.processId());
    if (window == XCB_WINDOW_NONE) {
        xcb_disconnect(x);
        app.kill();
        app.waitForFinished();
        FAIL() << "the program showed no window";
    }
    QTest::qWait(500); // past the first paint, when a user could reach the close button
    const bool asked = askToClose(x, window);
    xcb_disconnect(x);
    if (!asked) {
        app.kill();
        app.waitForFinished();
        FAIL() << "the display refused the close";
    }

    // Generous: the program ends in under two seconds; before, it waited for the stuck work.
    const bool ended = app.waitForFinished(8000);
    EXPECT_TRUE(ended) << "the program was still running after the quit";
    if (!ended) {
        app.kill();
        app.waitForFinished();
        return;
    }
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0) << app.readAllStandardError().toStdString();

    // The home is free again: a new start runs rather than meeting a copy that does not answer.
    QProcess next;
    next.start(program, {});
    ASSERT_TRUE(next.waitForStarted());
    EXPECT_FALSE(next.waitForFinished(3000)) << next.readAllStandardError().toStdString();
    next.kill();
    next.waitForFinished();
}

INSTANTIATE_TEST_SUITE_P(Where, QuitWhileWorkRuns, testing::Values("background", "global", "thread"),
                         [](const testing::TestParamInfo<const char *> &info) { return std::string(info.param); });
