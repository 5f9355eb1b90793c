#pragma once

#include <cstddef>

// The heap's trim threshold the program runs with (glibc's own, which moves with use, until
// this is called): freed memory at the end of a heap stays until a release gives it back.
void setHeapTrimThreshold(std::size_t bytes);

// Gives every free page of the heap back to the system: the free blocks of every heap and
// the free end of each, the threads' heaps among them. Runs on the calling thread and holds
// each heap's lock for a moment.
void releaseFreeHeap();

// Gives back the free pages inside the heaps (not the free end of the threads' heaps): the
// lighter part of releaseFreeHeap(), for use while work is under way.
void releaseFreeHeapBlocks();
