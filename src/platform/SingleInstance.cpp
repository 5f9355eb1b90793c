#include "SingleInstance.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace SingleInstance {

namespace {

// The byte a later start sends to ask for the window, and the holder's answer once it was asked.
constexpr char kRequest = 'F';
constexpr char kDone = '1';

struct Address {
    sockaddr_un address{};
    socklen_t length = 0;
};

// The address as the lock file holds it: a socket file's path, or "@" and an abstract name.
std::optional<Address> addressFrom(const QByteArray &text)
{
    Address a;
    a.address.sun_family = AF_UNIX;
    if (text.isEmpty() || size_t(text.size()) >= sizeof a.address.sun_path) return std::nullopt;
    std::memcpy(a.address.sun_path, text.constData(), size_t(text.size()));
    if (text.startsWith('@')) {
        a.address.sun_path[0] = '\0';
        a.length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(text.size()));
    } else {
        a.length = socklen_t(offsetof(sockaddr_un, sun_path) + size_t(text.size()) + 1);
    }
    return a;
}

bool peerIs(int fd, uid_t user)
{
    ucred credentials{};
    socklen_t length = sizeof credentials;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) == 0 && credentials.uid == user;
}

// A folder only this user can enter: no one else can put a socket there first.
QByteArray privateRuntimeFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    struct stat st {};
    if (runtime.isEmpty() || ::stat(runtime.constData(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return {};
    return runtime;
}

// Binds and listens where later starts can reach the holder: in the private runtime folder
// when there is one (reached from any network namespace), else under an abstract name no one
// can know before it is bound. The address text, or empty when nothing could be bound.
QByteArray bindRendezvous(int lockFd, int &listener, QString &socketFile)
{
    QList<QByteArray> candidates;
    if (const QByteArray runtime = privateRuntimeFolder(); !runtime.isEmpty()) {
        // Named by the lock file itself, so each data folder has its own.
        struct stat st {};
        ::fstat(lockFd, &st);
        const QByteArray id = QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
        candidates << runtime + "/lumenkite-" +
                          QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(24) + ".socket";
    }
    QByteArray random(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    candidates << "@lumenkite/" + random.toHex();
    for (const QByteArray &text : std::as_const(candidates)) {
        const std::optional<Address> a = addressFrom(text);
        if (!a) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        // The file a killed holder left: only the lock's holder ever binds this name.
        if (!text.startsWith('@')) ::unlink(text.constData());
        if (::bind(fd, reinterpret_cast<const sockaddr *>(&a->address), a->length) == 0 && ::listen(fd, 8) == 0) {
            listener = fd;
            if (!text.startsWith('@')) socketFile = QString::fromLocal8Bit(text);
            return text;
        }
        ::close(fd);
    }
    return {};
}

QByteArray readAll(int fd)
{
    QByteArray text(256, '\0');
    const ssize_t n = ::pread(fd, text.data(), size_t(text.size()), 0);
    text.resize(n > 0 ? qsizetype(n) : 0);
    return text.trimmed();
}

enum class Asked { answered, notReached, silent };

// Asks the holder at `text` to come to the front, once it is known to be `user`'s.
Asked askHolder(const QByteArray &text, uid_t user)
{
    const std::optional<Address> a = addressFrom(text);
    if (!a) return Asked::notReached;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Asked::silent;
    Asked result = Asked::notReached;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a->address), a->length) == 0 && peerIs(fd, user)) {
        // The holder answers one byte once its window has been asked to the front.
        pollfd p{fd, POLLIN, 0};
        char reply = 0;
        result = ::send(fd, &kRequest, 1, MSG_NOSIGNAL) == 1 && ::poll(&p, 1, 10'000) == 1 &&
                         ::read(fd, &reply, 1) == 1 && reply == kDone
                     ? Asked::answered
                     : Asked::silent;
    }
    ::close(fd);
    return result;
}

std::unique_ptr<FolderClaim> &programClaim()
{
    static std::unique_ptr<FolderClaim> claim;
    return claim;
}

} // namespace

FolderClaim::FolderClaim(const QString &folder, uid_t user) : m_user(user)
{
    QDir().mkpath(folder);
    // Readable by this user alone: no one else can take the lock or read where the holder listens.
    m_lock = ::open(QFile::encodeName(folder + QStringLiteral("/instance.lock")).constData(),
                    O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (m_lock < 0) return; // nothing to hold the folder with: never refuse to start
    // A holder that is still starting has the lock but may not take requests yet; one that
    // is ending lets it go: both settle within a few seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (::flock(m_lock, LOCK_EX | LOCK_NB) == 0) {
            const QByteArray text = bindRendezvous(m_lock, m_listener, m_socketPath);
            if (::ftruncate(m_lock, 0) == 0 && !text.isEmpty())
                [[maybe_unused]] const ssize_t written = ::pwrite(m_lock, text.constData(), size_t(text.size()), 0);
            m_result = Claim::first;
            return;
        }
        if (errno != EWOULDBLOCK && errno != EINTR) {
            ::close(m_lock);
            m_lock = -1;
            return;
        }
        switch (askHolder(readAll(m_lock), m_user)) {
        case Asked::answered: m_result = Claim::handedOver; break;
        case Asked::silent: m_result = Claim::unanswered; break;
        case Asked::notReached: QThread::msleep(100); continue;
        }
        ::close(m_lock);
        m_lock = -1;
        return;
    }
    ::close(m_lock);
    m_lock = -1;
    m_result = Claim::unanswered;
}

FolderClaim::~FolderClaim()
{
    if (m_listener >= 0) ::close(m_listener);
    if (!m_socketPath.isEmpty()) ::unlink(QFile::encodeName(m_socketPath).constData());
    if (m_lock >= 0) ::close(m_lock);
}

void FolderClaim::listen(QObject *context, std::function<void()> toFront)
{
    if (m_listener < 0 || m_result != Claim::first) return;
    auto *notifier = new QSocketNotifier(qintptr(m_listener), QSocketNotifier::Read, context);
    auto front = std::make_shared<std::function<void()>>(std::move(toFront));
    QObject::connect(notifier, &QSocketNotifier::activated, context, [this, context, front] {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (!peerIs(fd, m_user)) {
            ::close(fd);
            return;
        }
        // The request comes on its own: a caller that says nothing never holds up the window.
        auto *request = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, context);
        QObject::connect(request, &QSocketNotifier::activated, context, [fd, request, front] {
            char byte = 0;
            const ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            request->setEnabled(false);
            request->deleteLater();
            if (n == 1 && byte == kRequest) {
                (*front)();
                [[maybe_unused]] const ssize_t sent = ::send(fd, &kDone, 1, MSG_NOSIGNAL);
            }
            ::close(fd);
        });
    });
}

Claim claim()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return Claim::first;
    programClaim() = std::make_unique<FolderClaim>(base + QStringLiteral("/Lumenkite"), ::getuid());
    return programClaim()->result();
}

void listen(QObject *context, std::function<void()> toFront)
{
    if (programClaim()) programClaim()->listen(context, std::move(toFront));
}

} // namespace SingleInstance
