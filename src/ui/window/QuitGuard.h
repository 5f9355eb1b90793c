#pragma once

// Quitting while an export or a compression runs. Quit waits for that work to stop, so it
// is never quietly ignored or cut short: the user is told and asked whether to stop it and quit.

#include "library/Models.h"

#include <functional>

class QWidget;

namespace QuitGuard {

// Whether work runs that a quit asks about first: an export or a compression, or a move, a
// Trash batch or an undo whose results the library has not yet taken in.
bool workRuns();
// Quits at once when nothing runs; otherwise asks over the front-most window, and quits
// only once the user chooses to stop the work.
void requestQuit(QWidget *window, AppLanguage language);
// Quits without asking, stopping whatever runs (its unfinished files are removed): for a quit
// no one can be asked about, such as a logout's.
void quitWithoutAsking();
// True once quitting was settled (nothing ran, or the user chose to stop it): the main
// window's close then goes through. Until then its close is a request to quit.
bool quitSettled();
// The window manager's close of `window` while a sheet over it blocks it never reaches the
// window (Qt drops it); `onClose` hears of it instead (on an X11 display), whatever the sheet.
void watchBlockedClose(QWidget *window, std::function<void()> onClose);

} // namespace QuitGuard
