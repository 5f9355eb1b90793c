#pragma once

// The real program's windows as a window manager sees them, for the tests that start the
// program and close it as its close button would. Every test of a run shares one display, so
// a window is always picked by the process that owns it.

#include <QElapsedTimer>
#include <QTest>

#include <cstdlib>
#include <cstring>
#include <xcb/xcb.h>

namespace xcbwin {

inline xcb_atom_t atom(xcb_connection_t *x, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(x, xcb_intern_atom(x, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t found = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    free(reply);
    return found;
}

// A connection to the display that hears of every top-level window mapped from now on, or
// null when there is no display.
inline xcb_connection_t *watchWindows()
{
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        xcb_disconnect(x);
        return nullptr;
    }
    const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(x)).data->root;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);
    return x;
}

// The process that says it owns `window`, or 0.
inline qint64 windowsProcess(xcb_connection_t *x, xcb_window_t window)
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
// `x` comes from watchWindows, made before the process starts.
inline xcb_window_t mappedWindow(xcb_connection_t *x, qint64 pid)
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
inline bool askToClose(xcb_connection_t *x, xcb_window_t window)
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

} // namespace xcbwin
