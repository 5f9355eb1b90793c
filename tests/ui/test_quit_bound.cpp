// A quit ends the program within its bound whatever still runs: work that never checks its
// stop flag, on the program's pool, on Qt's global pool or on a thread the program joins at
// its end, does not keep the process (and the claim on its home) alive.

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

namespace {

xcb_atom_t atom(xcb_connection_t *x, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return found;
}

// The process that says it owns `window`, or 0.
qint64 windowsProcess(xcb_connection_t *x, xcb_window_t window)
{
    xcb_get_property_reply_t *reply = xcb_get_property_reply(
        x, xcb_get_property(x, 0, window, atom(x, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 0, 1), nullptr);
    qint64 pid = 0;
    if (reply && reply->format == 32 && xcb_get_property_value_length(reply) == 4)
        pid = *static_cast<const uint32_t *>(xcb_get_property_value(reply));
    free(reply);
    return pid;
}

// Waits up to a minute for a top-level window of process `pid` to be mapped; its id, or none.
// Other programs on the display (tests running beside this one) map windows too.
xcb_window_t mappedWindow(xcb_connection_t *x, qint64 pid)
{
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < 60'000) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            xcb_window_t window = XCB_WINDOW_NONE;
            if ((event->response_type & 0x7f) == XCB_MAP_NOTIFY) {
                const auto *map = reinterpret_cast<xcb_map_notify_event_t *>(event);
                if (!map->override_redirect) window = map->window;
            }
            free(event);
            if (window != XCB_WINDOW_NONE && windowsProcess(x, window) == pid) return window;
        }
        QTest::qWait(50);
    }
    return XCB_WINDOW_NONE;
}

// What the window's close button sends. Returns once the display has taken it: the display
// drops what a client sent just before leaving, so a message merely flushed before the
// disconnect was lost now and then, and the program never heard of the close.
bool askToClose(xcb_connection_t *x, xcb_window_t window)
{
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = window;
    event.type = atom(x, "WM_PROTOCOLS");
    event.data.data32[0] = atom(x, "WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    xcb_generic_error_t *error = xcb_request_check(
        x, xcb_send_event_checked(x, 0, window, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char *>(&event)));
    free(error);
    return !error;
}

} // namespace

class QuitWhileWorkRuns : public testing::TestWithParam<const char *>
{
};

TEST_P(QuitWhileWorkRuns, EndsTheProcessWithinItsBound)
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
