#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QObject>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace SingleInstance {

namespace {

int g_listener = -1;

// An abstract socket name: it exists only while its holder runs (a killed program leaves
// nothing behind to clean up), and binding it is the one atomic test of who came first.
struct Address {
    sockaddr_un address{};
    socklen_t length = 0;
};

Address address()
{
    const QByteArray folders = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation).toUtf8() + '\n' +
                               QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation).toUtf8();
    const QByteArray name = "lumenkite/" + QByteArray::number(::getuid()) + '/' +
                            QCryptographicHash::hash(folders, QCryptographicHash::Sha256).toHex().left(32);
    Address a;
    a.address.sun_family = AF_UNIX;
    a.address.sun_path[0] = '\0';
    std::memcpy(a.address.sun_path + 1, name.constData(), size_t(name.size()));
    a.length = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + size_t(name.size()));
    return a;
}

enum class Asked { answered, notListening, silent };

// Asks the holder to come to the front.
Asked askHolder(const Address &a)
{
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Asked::silent;
    Asked result = Asked::notListening;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a.address), a.length) == 0) {
        // The holder answers one byte once its window has been asked to the front.
        pollfd p{fd, POLLIN, 0};
        char reply = 0;
        result = ::poll(&p, 1, 10'000) == 1 && ::read(fd, &reply, 1) == 1 ? Asked::answered : Asked::silent;
    }
    ::close(fd);
    return result;
}

} // namespace

Claim claim()
{
    const Address a = address();
    // A holder that is still starting has bound the name but may not take requests yet; one
    // that is ending lets the name go: both settle within a few seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return Claim::first; // nothing to hold the name with: never refuse to start
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&a.address), a.length) == 0) {
            if (::listen(fd, 8) != 0) {
                ::close(fd);
                return Claim::first;
            }
            g_listener = fd;
            return Claim::first;
        }
        const int error = errno;
        ::close(fd);
        if (error != EADDRINUSE) return Claim::first;
        switch (askHolder(a)) {
        case Asked::answered: return Claim::handedOver;
        case Asked::silent: return Claim::unanswered;
        case Asked::notListening: QThread::msleep(100); break;
        }
    }
    return Claim::unanswered;
}

void listen(QObject *context, std::function<void()> toFront)
{
    if (g_listener < 0) return;
    auto *notifier = new QSocketNotifier(qintptr(g_listener), QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [toFront = std::move(toFront)] {
        const int fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        toFront();
        const char reply = '1';
        [[maybe_unused]] const ssize_t sent = ::send(fd, &reply, 1, MSG_NOSIGNAL);
        ::close(fd);
    });
}

} // namespace SingleInstance
