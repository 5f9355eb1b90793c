#pragma once

#include <initializer_list>

class QThreadPool;

// Makes every thread `pool` may run now (the caller makes one, that one the others), and keeps
// them: a thread made later, while another thread opens a library (libmpv and its hundreds of
// dependencies), waits for the loader, and so does the window's thread that started the work.
void makePoolThreadsNow(QThreadPool &pool);
// The same for several pools at once: the caller makes one thread of the first pool, and that
// thread makes all the others, so the caller pays for one thread however many pools there are.
// The first pool has to be waited for before any of the others goes.
void makePoolThreadsNow(std::initializer_list<QThreadPool *> pools);

// The pool of the program's own background jobs (a heap given back, a file written, a search,
// a probe of the tools). Qt fills large areas of the window in parts on its global pool and
// waits for them: a part queued behind one of these jobs, or behind a thread busy with one,
// held up the paint. Waited for when the application object ends.
QThreadPool &backgroundPool();
