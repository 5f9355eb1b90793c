#pragma once

// One running program per data folder. Two copies on the same folder would save their library
// caches and transcripts over each other and tidy away each other's running work, so the
// first start holds a lock on a file inside the folder itself: however the folder is reached
// (a linked home, a path written another way, another network namespace) it is the same
// file. A later start finds the lock held, asks the holder to bring its window to the front,
// and ends.
//
// The holder is asked through a socket whose address it writes into the lock file. Both
// sides check who is at the other end: a start hands over only to a holder of its own user,
// and the holder ignores requests from any other user.

#include <QString>

#include <functional>
#include <sys/types.h>

class QObject;

namespace SingleInstance {

enum class Claim {
    first,      // this process holds the folder: it is the one that runs
    handedOver, // another holds it and was asked to come to the front
    unanswered, // another holds it but did not answer
};

// The claim of one data folder for one user. It is held for as long as the object lives.
class FolderClaim
{
public:
    // `user` is whom this process acts for: the holder it hands over to, and the starts the
    // holder listens to, must be that user (tests stand in for another user with it).
    FolderClaim(const QString &folder, uid_t user);
    ~FolderClaim();
    FolderClaim(const FolderClaim &) = delete;
    FolderClaim &operator=(const FolderClaim &) = delete;

    Claim result() const { return m_result; }
    // `toFront` runs on `context`'s thread each time a later start of the same user asks.
    // Does nothing unless the result is `first`.
    void listen(QObject *context, std::function<void()> toFront);

private:
    Claim m_result = Claim::first;
    int m_lock = -1;
    int m_listener = -1;
    uid_t m_user;
    QString m_socketPath; // a socket file to remove when the claim ends
};

// The program's own data folder, claimed for the running user before any stored file is read
// (no application object is needed yet).
Claim claim();

// Once the application object exists (see FolderClaim::listen).
void listen(QObject *context, std::function<void()> toFront);

} // namespace SingleInstance
