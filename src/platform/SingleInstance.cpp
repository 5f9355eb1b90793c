#include "SingleInstance.h"

#include "library/LiveProcess.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QObject>
#include <QRandomGenerator>
#include <QSettings>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace SingleInstance {

namespace {

// The byte a later start sends to ask for the window, and the holder's answers: done once
// the window was asked to the front, refused while the holder is quitting.
constexpr char kRequest = 'F';
constexpr char kDone = '1';
constexpr char kRefused = '0';

// How long a start waits for a holder that is still starting or is ending (a quit ends
// within a second and a half) before it says the holder does not answer.
constexpr std::chrono::seconds kSettle{6};
// A holder whose queue of connections is full does not hold up a start for longer.
constexpr int kConnectSeconds = 1;
// How often a running holder looks whether its lock file is still in place.
constexpr int kCheckMs = 5000;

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

// Where the holder of `folder` listens in the private runtime folder: named by the data folder
// itself, so a start finds a holder whose lock file was removed too. Empty without that folder.
QByteArray rendezvousFile(const QString &folder)
{
    const QByteArray runtime = privateRuntimeFolder();
    struct stat st {};
    if (runtime.isEmpty() || ::stat(QFile::encodeName(folder).constData(), &st) != 0) return {};
    const QByteArray id = QByteArray::number(qulonglong(st.st_dev)) + ':' + QByteArray::number(qulonglong(st.st_ino));
    return runtime + "/lumenkite-" + QCryptographicHash::hash(id, QCryptographicHash::Sha256).toHex().left(24) +
           ".socket";
}

// Binds and listens where later starts can reach the holder: at `file` when there is a private
// runtime folder (reached from any network namespace), else under an abstract name no one can
// know before it is bound. The address text, or empty when nothing could be bound.
QByteArray bindRendezvous(const QByteArray &file, int &listener, QString &socketFile)
{
    QList<QByteArray> candidates;
    if (!file.isEmpty()) candidates << file;
    QByteArray random(16, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(random.data()), random.size() / 4);
    candidates << "@lumenkite/" + random.toHex();
    for (const QByteArray &text : std::as_const(candidates)) {
        const std::optional<Address> a = addressFrom(text);
        if (!a) continue;
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return {};
        // The file a killed holder left: no one answered there (see the constructor).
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

void writeAddress(int fd, const QByteArray &text)
{
    if (::ftruncate(fd, 0) == 0 && !text.isEmpty())
        [[maybe_unused]] const ssize_t written = ::pwrite(fd, text.constData(), size_t(text.size()), 0);
}

// Whether the open file is still the one at `path` (not removed or replaced since it was opened).
bool sameFile(int fd, const QByteArray &path)
{
    struct stat held {}, atPath {};
    return ::fstat(fd, &held) == 0 && ::lstat(path.constData(), &atPath) == 0 && held.st_dev == atPath.st_dev &&
           held.st_ino == atPath.st_ino;
}

// Whether a lock this process holds on `path` keeps another process out: some network file
// systems grant every lock. Asked of a child process, since a network file system may make
// these locks per process, so a second descriptor of this process would be let in anyway.
bool locksExclude(const QByteArray &path)
{
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 1 : 0);
    }
    if (child < 0) return true; // cannot tell: trust the lock
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
    return !(WIFEXITED(status) && WEXITSTATUS(status) == 1);
}

enum class Asked { answered, refused, notReached, silent };

// Asks the holder at `text` to come to the front, once it is known to be `user`'s.
Asked askHolder(const QByteArray &text, uid_t user)
{
    const std::optional<Address> a = addressFrom(text);
    if (!a) return Asked::notReached;
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Asked::silent;
    // A connection waits while the listener's queue is full: bounded, then tried again later.
    const timeval bound{kConnectSeconds, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    Asked result = Asked::notReached;
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&a->address), a->length) == 0 && peerIs(fd, user)) {
        // The holder answers one byte once its window has been asked to the front; one that
        // ends without answering, or refuses, is quitting.
        pollfd p{fd, POLLIN, 0};
        char reply = 0;
        if (::send(fd, &kRequest, 1, MSG_NOSIGNAL) != 1) result = Asked::refused;
        else if (::poll(&p, 1, 10'000) != 1) result = Asked::silent;
        else result = ::read(fd, &reply, 1) == 1 && reply == kDone ? Asked::answered : Asked::refused;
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

FolderClaim::FolderClaim(const QString &folder, uid_t user)
    : m_folder(folder), m_lockPath(folder + QStringLiteral("/instance.lock")), m_user(user)
{
    QDir().mkpath(folder);
    m_problem.lockFile = m_lockPath;
    const QByteArray path = QFile::encodeName(m_lockPath);
    const QByteArray rendezvous = rendezvousFile(folder);
    const auto unguarded = [this](Problem::Kind kind, const QString &detail = {}) {
        m_result = Claim::unguarded;
        m_problem.kind = kind;
        m_problem.detail = detail;
    };
    // A holder that is still starting has the lock but may not take requests yet; one that
    // is ending lets it go: both settle within a few seconds.
    const auto until = std::chrono::steady_clock::now() + kSettle;
    for (bool retry = false;; retry = true) {
        if (retry) {
            if (std::chrono::steady_clock::now() >= until) {
                m_result = Claim::unanswered;
                return;
            }
            QThread::msleep(100);
        }
        // Readable by this user alone: no one else can take the lock or read where the holder listens.
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) {
            const int error = errno;
            // A link, or a file this user may not open: never refuse to start.
            unguarded(error == ELOOP ? Problem::notOurs : Problem::cannotOpen, QString::fromLocal8Bit(std::strerror(error)));
            return;
        }
        struct stat st {};
        // Whoever owns the file decides who holds it and where a start is sent to.
        if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
            ::close(fd);
            unguarded(Problem::notOurs);
            return;
        }
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error != EWOULDBLOCK && error != EINTR) {
                ::close(fd);
                unguarded(Problem::noLocking, QString::fromLocal8Bit(std::strerror(error)));
                return;
            }
            const Asked asked = error == EINTR ? Asked::notReached : askHolder(readAll(fd), m_user);
            ::close(fd);
            if (asked == Asked::answered) m_result = Claim::handedOver;
            if (asked == Asked::silent) m_result = Claim::unanswered;
            if (asked == Asked::answered || asked == Asked::silent) return;
            continue;
        }
        // Removed or replaced between the open and the lock: the file at the path counts.
        if (!sameFile(fd, path)) {
            ::close(fd);
            continue;
        }
        if (!locksExclude(path)) {
            ::close(fd);
            unguarded(Problem::noLocking);
            return;
        }
        // A holder whose lock file was removed from under it still listens where the
        // folder's holder does: it is the one that runs.
        if (!rendezvous.isEmpty()) {
            const Asked asked = askHolder(rendezvous, m_user);
            if (asked != Asked::notReached) {
                ::close(fd);
                if (asked == Asked::answered) m_result = Claim::handedOver;
                if (asked == Asked::silent) m_result = Claim::unanswered;
                if (asked == Asked::refused) continue;
                return;
            }
        }
        m_lock = fd;
        m_address = bindRendezvous(rendezvous, m_listener, m_socketPath);
        writeAddress(m_lock, m_address);
        m_result = Claim::first;
        return;
    }
}

FolderClaim::~FolderClaim()
{
    stopAnswering();
    if (m_lock >= 0) ::close(m_lock);
}

void FolderClaim::stopAnswering()
{
    m_answering = false;
    delete m_notifier.data();
    // The file goes before the socket closes: a start that finds it gone binds its own, which
    // this process must not remove afterwards.
    if (!m_socketPath.isEmpty()) ::unlink(QFile::encodeName(m_socketPath).constData());
    m_socketPath.clear();
    if (m_listener >= 0) ::close(m_listener);
    m_listener = -1;
}

bool FolderClaim::keepFileInPlace(bool replaceHeld)
{
    if (m_lock < 0) return true;
    const QByteArray path = QFile::encodeName(m_lockPath);
    if (sameFile(m_lock, path)) return true;
    // A new file takes the place of the lost one, locked and filled in before it is put there.
    QByteArray staged = path + ".XXXXXX";
    const int fd = ::mkostemp(staged.data(), O_CLOEXEC);
    if (fd < 0) return true; // the folder itself is gone: nothing to put back now
    const auto drop = [&] {
        ::unlink(staged.constData());
        ::close(fd);
    };
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        drop();
        return true;
    }
    writeAddress(fd, m_address);
    if (!replaceHeld) {
        if (::link(staged.constData(), path.constData()) == 0) {
            ::unlink(staged.constData());
            ::close(m_lock);
            m_lock = fd;
            return true;
        }
        // Something is at the path: a file a start made and left is replaced, one that another
        // copy holds is that copy's.
        const int other = ::open(path.constData(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        const bool held = other >= 0 && ::flock(other, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
        if (other >= 0) ::close(other);
        if (held) {
            drop();
            return false;
        }
    }
    if (::rename(staged.constData(), path.constData()) != 0) {
        drop();
        return true;
    }
    ::close(m_lock);
    m_lock = fd;
    return true;
}

void FolderClaim::listen(QObject *context, std::function<void()> toFront, std::function<void()> lost)
{
    if (m_listener < 0 || m_result != Claim::first) return;
    m_notifier = new QSocketNotifier(qintptr(m_listener), QSocketNotifier::Read, context);
    auto front = std::make_shared<std::function<void()>>(std::move(toFront));
    QObject::connect(m_notifier.data(), &QSocketNotifier::activated, context, [this, context, front] {
        const int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) return;
        if (!peerIs(fd, m_user)) {
            ::close(fd);
            return;
        }
        // The request comes on its own: a caller that says nothing never holds up the window.
        auto *request = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, context);
        QObject::connect(request, &QSocketNotifier::activated, context, [this, fd, request, front] {
            char byte = 0;
            const ssize_t n = ::read(fd, &byte, 1);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
            request->setEnabled(false);
            request->deleteLater();
            if (n == 1 && byte == kRequest) {
                // A start that came through the folder's socket may hold a lock file it made
                // after this one's was removed: this one's takes the path back.
                if (m_answering) keepFileInPlace(true);
                if (m_answering) (*front)();
                const char reply = m_answering ? kDone : kRefused;
                [[maybe_unused]] const ssize_t sent = ::send(fd, &reply, 1, MSG_NOSIGNAL);
            }
            ::close(fd);
        });
    });
    // A lock file removed while this copy runs would let the next start run beside it.
    auto *check = new QTimer(context);
    QObject::connect(check, &QTimer::timeout, context, [this, check, lost = std::move(lost)] {
        if (!m_answering || keepFileInPlace(false)) return;
        check->stop();
        m_problem = {Problem::lost, m_lockPath, {}};
        if (lost) lost();
    });
    check->start(kCheckMs);
}

Claim claim()
{
    QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty()) return Claim::first;
    const QString folder = base + QStringLiteral("/Lumenkite");
    programClaim() = std::make_unique<FolderClaim>(folder, ::getuid());
    // Only this process writes notes of its work in the folder it holds.
    if (programClaim()->result() == Claim::first) LiveProcess::holdAlone(folder);
    return programClaim()->result();
}

Problem problem() { return programClaim() ? programClaim()->problem() : Problem{}; }

QString startNotice(const Problem &problem, AppLanguage language)
{
    QSettings settings(QStringLiteral("Lumenkite"), QStringLiteral("Lumenkite"));
    const QString toldKey = QStringLiteral("Lumenkite.unlockableDataFolderTold");
    const auto text = [language](const char *key) { return L10n::text(QLatin1String(key), language); };
    switch (problem.kind) {
    case Problem::none:
    case Problem::lost: settings.remove(toldKey); return {};
    case Problem::notOurs: return text("instance.notOurs") + QLatin1Char(' ') + problem.lockFile;
    case Problem::cannotOpen:
        return text("instance.cannotOpen") + QLatin1Char(' ') + problem.lockFile +
               (problem.detail.isEmpty() ? QString() : QStringLiteral(" (") + problem.detail + QLatin1Char(')'));
    case Problem::noLocking:
        if (settings.value(toldKey).toString() == problem.lockFile) return {};
        settings.setValue(toldKey, problem.lockFile);
        return text("instance.noLocking");
    }
    return {};
}

QString lostNotice(AppLanguage language) { return L10n::text(QStringLiteral("instance.lost"), language); }

void listen(QObject *context, std::function<void()> toFront, std::function<void()> lost)
{
    if (programClaim()) programClaim()->listen(context, std::move(toFront), std::move(lost));
}

void stopAnswering()
{
    if (programClaim()) programClaim()->stopAnswering();
}

} // namespace SingleInstance
