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
// and the holder ignores requests from any other user. A holder that is quitting refuses, so
// the start waits for the lock instead of ending without a window.
//
// When the folder cannot be held (the lock file belongs to someone else, cannot be opened,
// or the file system's locks do not work) the program still runs, and says so.

#include "library/L10n.h"

#include <QPointer>
#include <QSocketNotifier>
#include <QString>

#include <functional>
#include <sys/types.h>

class QObject;

namespace SingleInstance {

enum class Claim {
    first,      // this process holds the folder: it is the one that runs
    handedOver, // another holds it and was asked to come to the front
    unanswered, // another holds it but did not answer
    unguarded,  // the folder could not be held: this process runs without knowing of others
};

// Why the folder is not held.
struct Problem {
    enum Kind {
        none,
        notOurs,     // the lock file belongs to another user, or is no plain file
        cannotOpen,  // the lock file cannot be made or opened (`detail` says why)
        noLocking,   // the file system refuses locks, or grants every one
        lost,        // while running, the lock file was replaced by one another copy holds
    } kind = none;
    QString lockFile;
    QString detail;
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
    const Problem &problem() const { return m_problem; }
    // `toFront` runs on `context`'s thread each time a later start of the same user asks;
    // `lost` once if the lock file is taken over by another copy while this one runs.
    // Does nothing unless the result is `first`.
    void listen(QObject *context, std::function<void()> toFront, std::function<void()> lost = {});
    // The quit has begun: later starts are refused (they wait for the lock) and none is
    // brought to a window that is going.
    void stopAnswering();

    // Puts a lock file held by this process back at the path when it was removed or replaced
    // (`replaceHeld`: even over one another process holds, which is then a start that is
    // handing over). False when another copy holds the file at the path.
    bool keepFileInPlace(bool replaceHeld);

private:
    Claim m_result = Claim::first;
    Problem m_problem;
    QString m_folder;
    QString m_lockPath;
    int m_lock = -1;
    int m_listener = -1;
    uid_t m_user;
    bool m_answering = true;
    QByteArray m_address;
    QString m_socketPath; // a socket file to remove when the claim ends
    QPointer<QSocketNotifier> m_notifier;
};

// The program's own data folder, claimed for the running user before any stored file is read
// (no application object is needed yet).
Claim claim();
// Why the program's data folder is not held (kind `none` while it is).
Problem problem();

// What to tell the user of `problem` at start, in `language`; empty for nothing. A cause the
// user can mend (the lock file's owner, a file that cannot be opened) is told at every start,
// one nothing can be done about (the file system's locks) once, until the folder is held again.
QString startNotice(const Problem &problem, AppLanguage language);
// What to tell the user once another copy took the lock file over while this one ran.
QString lostNotice(AppLanguage language);

// Once the application object exists (see FolderClaim::listen).
void listen(QObject *context, std::function<void()> toFront, std::function<void()> lost = {});
void stopAnswering();

} // namespace SingleInstance
