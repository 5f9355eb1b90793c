#pragma once

#include <thread>

// The X display's cursor set-up, ahead of the first window. Showing a window makes its
// pointer from the cursor theme, and the first one made on a display also asks the server
// for its rendering and cursor extensions and reads the display's resources: a few tenths of a
// millisecond of the window's thread between the call to show() and the window appearing.
// Made here on a thread of its own (Xlib locks each display), the window's own then finds the
// display's set-up done and the theme's files read.
//
// Returns the thread doing it, or none when the application does not run on X with the cursor
// library (other platforms, or Qt without it). Join it before the window is shown: the two do
// not then ask for the same set-up at once, and nothing touches the display once it is closed.
std::thread startCursorWarmUp();
