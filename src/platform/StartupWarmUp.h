#pragma once

// Work the first window waits for, started on threads of their own from the first line of
// main() so that it is done, or under way, by the time the window's thread gets to it:
// - the font configuration and its caches, which the first window's first text reads;
// - the table of the program's texts;
// - the mounted volumes, which the state lists before the window is made;
// - Qt's plugins the first window loads (the display platform, the SVG icon engine, the image
//   formats the menu bar's icon is read through), opened and linked by the loader while the
//   window's thread sets up the application. Qt then finds them loaded.
// Call once, first thing in main(), before the application object.
void startStartupWarmUp();

// What the first window asks for that is shared between threads and needs the application
// object: the connection to the session bus (the accessibility bridge's), the font database
// with the fallback families of the application's fonts, and the lists of image format and
// icon engine plugins. Their threads, made by startStartupWarmUp(), wait for this call: call
// it once, as soon as the application object is made.
void startApplicationWarmUp();
