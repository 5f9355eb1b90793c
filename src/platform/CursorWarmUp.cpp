#include "CursorWarmUp.h"

#include <QGuiApplication>

#include <dlfcn.h>

std::thread startCursorWarmUp()
{
    const auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    Display *display = x11 ? x11->display() : nullptr;
    if (!display) return {};
    // Only the library Qt opened itself: without it, Qt draws its pointers another way.
    void *xcursor = dlopen("libXcursor.so.1", RTLD_NOW | RTLD_NOLOAD);
    if (!xcursor) return {};
    using LoadCursor = unsigned long (*)(Display *, const char *);
    using FreeCursor = int (*)(Display *, unsigned long);
    const auto load = reinterpret_cast<LoadCursor>(dlsym(xcursor, "XcursorLibraryLoadCursor"));
    // Found through the cursor library's own dependencies (libX11).
    const auto release = reinterpret_cast<FreeCursor>(dlsym(xcursor, "XFreeCursor"));
    if (!load || !release) {
        dlclose(xcursor);
        return {};
    }
    return std::thread([display, xcursor, load, release] {
        // The arrow a window is given first, by the name Qt asks the theme for first.
        if (const unsigned long cursor = load(display, "left_ptr")) release(display, cursor);
        dlclose(xcursor); // the reference taken above; Qt's own keeps the library loaded
    });
}
