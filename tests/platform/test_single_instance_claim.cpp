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

#include <cstring>
#include <future>
#include <sys/socket.h>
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
