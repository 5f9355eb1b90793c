// One running program per home: a second start on the same home brings the first one's window
// to the front and ends at once, before it reads or tidies anything; a start on another home
// runs beside it.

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

#include <xcb/xcb.h>

namespace {

// Waits up to a minute for a top-level window of some program to be mapped.
bool windowMapped(xcb_connection_t *x)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60'000) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY &&
                                !reinterpret_cast<xcb_map_notify_event_t *>(event)->override_redirect;
            free(event);
            if (mapped) return true;
        }
        QTest::qWait(50);
    }
    return false;
}

} // namespace

TEST(SingleInstance, ASecondStartOnTheSameHomeHandsOverAndEnds)
{
    const QString program = QCoreApplication::applicationDirPath() + "/../src/app/lumenkite";
    ASSERT_TRUE(QFileInfo(program).isExecutable()) << qPrintable(program);
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    ASSERT_FALSE(xcb_connection_has_error(x)) << "no X display";
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    QProcess first;
    first.start(program, {});
    ASSERT_TRUE(first.waitForStarted());
    const bool shown = windowMapped(x);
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
