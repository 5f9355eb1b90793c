// Who may stop a start and who may raise the running window: only a copy of the same user on
// the same data folder, however that folder's path is written.

#include "platform/SingleInstance.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QStandardPaths>
#include <QTest>
#include <QThread>

#include <cstring>
#include <fcntl.h>
#include <functional>
#include <future>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

using SingleInstance::Claim;
using SingleInstance::FolderClaim;

namespace {

// Runs a later start on another thread (its wait must not hold up the holder's event loop)
// and keeps the holder answering until it is done.
Claim laterStart(const QString &folder, uid_t user)
{
    auto later = std::async(std::launch::async, [&] { return FolderClaim(folder, user).result(); });
    while (later.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) QTest::qWait(20);
    return later.get();
}

} // namespace

// A holder and a later start of one user hand over; when either side belongs to another user
// nothing is raised and the later start is not told a window came to the front.
TEST(SingleInstanceClaim, OnlyTheSameUserHandsOver)
{
    const uid_t me = ::getuid(), stranger = me + 4242;
    struct Case {
        const char *name;
        uid_t holder, later;
        Claim expected;
        int raised;
    };
    const Case cases[] = {
        {"same user", me, me, Claim::handedOver, 1},
        {"the later start is another user's", me, stranger, Claim::unanswered, 0},
        {"the holder is another user's", stranger, me, Claim::unanswered, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = lktest::sandboxRoot() + "/data-" + QString::number(&c - cases) + "/Lumenkite";
        QObject context;
        int raised = 0;
        FolderClaim holder(folder, c.holder);
        ASSERT_EQ(holder.result(), Claim::first);
        holder.listen(&context, [&] { ++raised; });
        EXPECT_EQ(laterStart(folder, c.later), c.expected);
        QTest::qWait(100); // a request the holder still had to act on
        EXPECT_EQ(raised, c.raised);
    }
}

// The claim belongs to the folder, not to the text of its path.
TEST(SingleInstanceClaim, TheSameFolderByAnotherPathIsHeld)
{
    const QString root = lktest::sandboxRoot() + "/paths";
    const QString real = root + "/home/.local/share/Lumenkite";
    ASSERT_TRUE(QDir().mkpath(real));
    ASSERT_TRUE(QFile::link(root + "/home", root + "/linked-home"));
    const QString others[] = {
        root + "/linked-home/.local/share/Lumenkite",
        real + "/",
        root + "/home/.local/./share//Lumenkite",
    };
    QObject context;
    int raised = 0;
    FolderClaim holder(real, ::getuid());
    ASSERT_EQ(holder.result(), Claim::first);
    holder.listen(&context, [&] { ++raised; });
    for (const QString &other : others) {
        SCOPED_TRACE(qPrintable(other));
        EXPECT_EQ(laterStart(other, ::getuid()), Claim::handedOver);
    }
    EXPECT_EQ(raised, 3);
    // Another folder is another library.
    EXPECT_EQ(FolderClaim(root + "/other/Lumenkite", ::getuid()).result(), Claim::first);
}

// Anyone on the machine can bind an abstract socket name; one bound first under the name the
// program once used (computable from the home's paths) answers like a holder would, and must
// not make the start end as if its window had come to the front.
TEST(SingleInstanceClaim, ASquattedNameDoesNotStopTheStart)
{
    const QByteArray folders = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toUtf8() + '\n' +
                               QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toUtf8();
    const QByteArray name = "lumenkite/" + QByteArray::number(::getuid()) + '/' +
                            QCryptographicHash::hash(folders, QCryptographicHash::Sha256).toHex().left(32);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path + 1, name.constData(), size_t(name.size()));
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    const int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr *>(&address), length), 0);
    ASSERT_EQ(::listen(squatter, 8), 0);
    std::thread answering([squatter] {
        for (;;) {
            const int fd = ::accept(squatter, nullptr, nullptr);
            if (fd < 0) return;
            [[maybe_unused]] const ssize_t sent = ::send(fd, "1", 1, MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    EXPECT_EQ(SingleInstance::claim(), Claim::first);
    ::shutdown(squatter, SHUT_RDWR);
    ::close(squatter);
    answering.join();
}

// A lock file that is not this user's own plain file decides nothing: whoever owns it could
// hold it forever or send a start to a socket of theirs. The start runs, unguarded, and says why.
TEST(SingleInstanceClaim, ALockFileThatIsNotOursIsNotUsed)
{
    struct Case {
        const char *name;
        std::function<bool(const QByteArray &)> make; // puts something at the lock file's path
        bool needsRoot;
    };
    const Case cases[] = {
        {"owned by another user",
         [](const QByteArray &path) {
             const int fd = ::open(path.constData(), O_CREAT | O_WRONLY, 0600);
             return fd >= 0 && ::close(fd) == 0 && ::chown(path.constData(), 65534, 65534) == 0;
         },
         true},
        {"a link to a file of ours",
         [](const QByteArray &path) { return QFile(path + ".target").open(QIODevice::WriteOnly) && ::symlink(path + ".target", path) == 0; },
         false},
        {"a named pipe", [](const QByteArray &path) { return ::mkfifo(path.constData(), 0600) == 0; }, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needsRoot && ::geteuid() != 0) continue; // only root can give a file away
        const QString folder = lktest::sandboxRoot() + "/foreign-" + QString::number(&c - cases) + "/Lumenkite";
        ASSERT_TRUE(QDir().mkpath(folder));
        ASSERT_TRUE(c.make(QFile::encodeName(folder + "/instance.lock")));
        FolderClaim claim(folder, ::getuid());
        EXPECT_EQ(claim.result(), Claim::unguarded);
        EXPECT_EQ(claim.problem().kind, SingleInstance::Problem::notOurs);
        const QString notice = SingleInstance::startNotice(claim.problem(), AppLanguage::en);
        EXPECT_TRUE(notice.contains(folder + "/instance.lock")) << notice.toStdString();
        // Told at every start: the user can mend it.
        EXPECT_EQ(SingleInstance::startNotice(claim.problem(), AppLanguage::en), notice);
    }
}

// A lock file removed while its holder runs: the next start still finds the holder and hands
// over, and the holder puts its file back, so later starts find it the usual way.
TEST(SingleInstanceClaim, ARemovedLockFileStillLeadsToItsHolder)
{
    const QString folder = lktest::sandboxRoot() + "/removed/Lumenkite";
    const QByteArray lockFile = QFile::encodeName(folder + "/instance.lock");
    QObject context;
    int raised = 0;
    FolderClaim holder(folder, ::getuid());
    ASSERT_EQ(holder.result(), Claim::first);
    holder.listen(&context, [&] { ++raised; });

    ASSERT_EQ(::unlink(lockFile.constData()), 0);
    EXPECT_EQ(laterStart(folder, ::getuid()), Claim::handedOver);
    ASSERT_EQ(::unlink(lockFile.constData()), 0);
    EXPECT_TRUE(holder.keepFileInPlace(false)); // as it does every few seconds
    const int probe = ::open(lockFile.constData(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(probe, 0) << "the holder did not put its lock file back";
    EXPECT_NE(::flock(probe, LOCK_EX | LOCK_NB), 0) << "the file put back is not held";
    ::close(probe);
    EXPECT_EQ(laterStart(folder, ::getuid()), Claim::handedOver);
    QTest::qWait(100);
    EXPECT_EQ(raised, 2);

    // Replaced by a file another copy holds: two copies now run, and the holder can tell.
    ASSERT_EQ(::unlink(lockFile.constData()), 0);
    const int other = ::open(lockFile.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
    EXPECT_FALSE(holder.keepFileInPlace(false));
    ::close(other);
}

// A holder that is quitting has stopped taking requests and lets the lock go a moment later.
// A start in that moment waits for the lock and runs, rather than ending with no window.
TEST(SingleInstanceClaim, AStartDuringTheHoldersQuitRuns)
{
    const QString folder = lktest::sandboxRoot() + "/quitting/Lumenkite";
    for (const bool refusing : {false, true}) {
        SCOPED_TRACE(refusing ? "the holder refuses" : "the holder's event loop has ended");
        auto holder = std::make_unique<FolderClaim>(folder, ::getuid());
        ASSERT_EQ(holder->result(), Claim::first);
        QObject context;
        int raised = 0;
        holder->listen(&context, [&] { ++raised; });
        if (refusing) holder->stopAnswering();
        auto later = std::async(std::launch::async, [&] { return FolderClaim(folder, ::getuid()).result(); });
        // The quit goes on without the event loop, then ends the process.
        QThread::msleep(500);
        holder.reset();
        EXPECT_EQ(later.get(), Claim::first);
        EXPECT_EQ(raised, 0);
    }
}

// A file system that cannot lock is said once, not at every start; once the folder is held
// again a later failure is said again.
TEST(SingleInstanceClaim, AFileSystemWithoutLocksIsToldOnce)
{
    const SingleInstance::Problem noLocks{SingleInstance::Problem::noLocking, "/data/Lumenkite/instance.lock", {}};
    EXPECT_FALSE(SingleInstance::startNotice(noLocks, AppLanguage::de).isEmpty());
    EXPECT_TRUE(SingleInstance::startNotice(noLocks, AppLanguage::de).isEmpty());
    EXPECT_TRUE(SingleInstance::startNotice({}, AppLanguage::de).isEmpty());
    EXPECT_FALSE(SingleInstance::startNotice(noLocks, AppLanguage::de).isEmpty());
}
