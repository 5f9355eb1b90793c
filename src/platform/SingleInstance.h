#pragma once

// One running program per home. Two copies on the same folders would save their library
// caches and transcripts over each other and tidy away each other's running work, so the
// first start holds a name on this machine, keyed by the user and the folders the program
// keeps its files in; a later start finds the name taken, asks the holder to bring its
// window to the front, and ends.

#include <functional>

class QObject;

namespace SingleInstance {

enum class Claim {
    first,      // this process holds the name: it is the one that runs
    handedOver, // another holds it and was asked to come to the front
    unanswered, // another holds it but did not answer
};

// Before any stored file is read (no application object is needed yet).
Claim claim();

// Once the application object exists: `toFront` runs on `context`'s thread each time a
// later start asks. Does nothing unless claim() answered `first`.
void listen(QObject *context, std::function<void()> toFront);

} // namespace SingleInstance
