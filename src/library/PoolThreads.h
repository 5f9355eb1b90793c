#pragma once

class QThreadPool;

// Makes every thread `pool` may run now (the caller makes one, that one the others), and keeps
// them: a thread made later, while another thread opens a library (libmpv and its hundreds of
// dependencies), waits for the loader, and so does the window's thread that started the work.
void makePoolThreadsNow(QThreadPool &pool);
