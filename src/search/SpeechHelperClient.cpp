/*
 * Runs the speech helper as a child process and talks to it over a socket, one transcription at a
 * time. A transcription holds `m_turn`, starts the helper if none runs, sends a JSON header line
 * followed by the raw sample bytes, and reads the helper's newline-ended JSON replies while it
 * sends. Those replies build a `Transcript` until a "done" message arrives. `m_state` guards the
 * socket, process id, busy flag and last-use time, which the idle thread also reads so it can end
 * a helper nobody has used for `m_idleMs`. `shared()` keeps one client per helper program and
 * model folder.
 */
#include "search/SpeechHelperClient.h"

#include "search/HelperSocket.h"
#include "search/SpeechHelperProtocol.h"
#include "search/SpeechModelManager.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Loading the weights takes seconds, a cold disk and a large model more.
constexpr int kStartTimeoutMs = 120'000;

// The process-wide slot for the shared client, with the program and folder it was made for, so a
// change of either makes a new client.
struct SharedBox {
    std::mutex lock;
    std::shared_ptr<SpeechHelperClient> client;
    QString program, folder;
};

SharedBox &sharedBox()
{
    // A function-local static is built on first call, and that initialisation is thread-safe.
    static SharedBox box;
    return box;
}

} // namespace

// `m_idleThread` is declared last, so every member it reads is already built when `idleLoop`
// starts here.
SpeechHelperClient::SpeechHelperClient(QString program, QString modelFolder, int idleMs, int stallMs)
    : m_program(std::move(program)), m_folder(std::move(modelFolder)), m_idleMs(idleMs), m_stallMs(stallMs),
      m_lastUse(std::chrono::steady_clock::now()), m_idleThread([this] { idleLoop(); })
{
}

SpeechHelperClient::~SpeechHelperClient()
{
    {
        // Setting `m_quit` under the lock before notifying means the idle loop cannot check it and
        // then sleep past the wake-up.
        std::lock_guard lock(m_state);
        m_quit = true;
    }
    m_wake.notify_all();
    // The thread is joined before the helper is stopped, so the idle loop cannot stop the same
    // helper at the same moment.
    m_idleThread.join();
    stopHelper();
}

std::shared_ptr<SpeechHelperClient> SpeechHelperClient::shared()
{
    SharedBox &box = sharedBox();
    const QString program = SpeechModelManager::helperProgram();
    const QString folder = SpeechModelManager::installDirectory();
    std::lock_guard lock(box.lock);
    // With no helper program or no installed model, the slot is emptied and callers get null.
    // Clients already handed out stay alive through their own pointers.
    if (program.isEmpty() || !SpeechModelManager::isInstalled()) {
        box.client.reset();
        return nullptr;
    }
    if (!box.client || box.program != program || box.folder != folder) {
        box.client = std::make_shared<SpeechHelperClient>(program, folder);
        box.program = program;
        box.folder = folder;
    }
    return box.client;
}

void SpeechHelperClient::resetShared()
{
    // `old` is declared before the guard, so it is destroyed after the lock is released. That
    // destruction joins the idle thread and stops the helper outside the lock.
    std::shared_ptr<SpeechHelperClient> old;
    SharedBox &box = sharedBox();
    std::lock_guard lock(box.lock);
    old = std::move(box.client);
}

qint64 SpeechHelperClient::processId() const
{
    std::lock_guard lock(m_state);
    return m_pid;
}

void SpeechHelperClient::idleLoop()
{
    std::unique_lock lock(m_state);
    // A helper is stopped only when one runs, no transcription is busy, and `m_lastUse + m_idleMs`
    // has passed. For example, last use at 10 s with 60 000 ms means a stop at 70 s, unless a
    // notify reports new use first.
    while (!m_quit) {
        if (m_fd < 0 || m_busy) {
            m_wake.wait(lock);
            continue;
        }
        const auto deadline = m_lastUse + std::chrono::milliseconds(m_idleMs);
        if (std::chrono::steady_clock::now() < deadline) {
            m_wake.wait_until(lock, deadline);
            continue;
        }
        // Idle long enough: the helper's memory goes back to the system until it is needed.
        int fd = std::exchange(m_fd, -1);
        pid_t pid = std::exchange(m_pid, -1);
        m_input.clear();
        // The stop can block, so the lock is released to keep `transcribe` and `processId` from
        // waiting on it.
        lock.unlock();
        HelperSocket::stop(fd, pid);
        lock.lock();
    }
}

// Takes the running helper's socket and process from the client, which then has none.
void SpeechHelperClient::takeHelper(int &fd, pid_t &pid)
{
    std::lock_guard lock(m_state);
    fd = std::exchange(m_fd, -1);
    pid = std::exchange(m_pid, -1);
    // Leftover bytes from the old helper are dropped so they are never read as a later helper's
    // lines.
    m_input.clear();
}

void SpeechHelperClient::stopHelper()
{
    int fd;
    pid_t pid;
    takeHelper(fd, pid);
    HelperSocket::stop(fd, pid);
}

void SpeechHelperClient::killHelper()
{
    int fd;
    pid_t pid;
    takeHelper(fd, pid);
    HelperSocket::stop(fd, pid, 0);
}

// The helper is gone (or going): reaps it and says how it ended.
SpeechHelperClient::Failure SpeechHelperClient::stoppedFailure()
{
    int fd;
    pid_t pid;
    takeHelper(fd, pid);
    if (fd >= 0) ::close(fd);
    int status = 0;
    bool reaped = false;
    // `waitpid` is polled up to 1000 times, 2 ms apart (about two seconds), before the process is
    // ended by force and reported as no longer answering.
    for (int i = 0; pid > 0 && i < 1000 && !reaped; ++i) {
        reaped = ::waitpid(pid, &status, WNOHANG) == pid;
        if (!reaped) ::usleep(2000);
    }
    if (pid > 0 && !reaped) {
        int none = -1;
        HelperSocket::stop(none, pid, 0);
        return {Failure::stopped, QStringLiteral("it stopped answering")};
    }
    // The helper's refusal exit code becomes `refused`; any other ending becomes `stopped`, with
    // its signal or exit code as the detail.
    if (WIFEXITED(status) && WEXITSTATUS(status) == speechproto::kExitRefused) return {Failure::refused, {}};
    if (WIFSIGNALED(status)) return {Failure::stopped, QStringLiteral("signal %1").arg(WTERMSIG(status))};
    return {Failure::stopped, QStringLiteral("code %1").arg(WIFEXITED(status) ? WEXITSTATUS(status) : -1)};
}

bool SpeechHelperClient::receive(int waitMs)
{
    pollfd p{m_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, waitMs);
    // An interrupted poll or an empty wait still counts as a live helper. Only a closed connection
    // (`recv` returning 0) or another error reports it gone.
    if (ready < 0) return errno == EINTR;
    if (ready == 0) return true;
    char buffer[1 << 14];
    const ssize_t got = ::recv(m_fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (got < 0) return errno == EINTR || errno == EAGAIN;
    if (got == 0) return false;
    m_input.append(buffer, got);
    return true;
}

std::variant<QByteArray, SpeechHelperClient::Failure> SpeechHelperClient::readLine(int timeoutMs,
                                                                                  const std::function<bool()> &cancelled)
{
    QElapsedTimer clock;
    clock.start();
    for (;;) {
        // Lines already buffered are returned before any waiting. The timeout runs from this call,
        // not from the last bytes received, and both checks happen about every 100 ms.
        const qsizetype end = m_input.indexOf('\n');
        if (end >= 0) {
            QByteArray line = m_input.left(end);
            m_input.remove(0, end + 1);
            return line;
        }
        if (cancelled && cancelled()) {
            killHelper();
            return Failure{Failure::cancelled, {}};
        }
        if (clock.elapsed() > timeoutMs) {
            killHelper();
            return Failure{Failure::stopped, QStringLiteral("it stopped answering")};
        }
        if (!receive(100)) return stoppedFailure();
    }
}

std::optional<SpeechHelperClient::Failure> SpeechHelperClient::startHelper(const std::function<bool()> &cancelled)
{
    int fd = -1;
    pid_t pid = -1;
    if (!HelperSocket::spawn(m_program, {QStringLiteral("serve"), QStringLiteral("--model"), m_folder}, {}, &fd, &pid))
        return Failure{Failure::stopped, QStringLiteral("it does not start")};
    {
        std::lock_guard lock(m_state);
        // The fd and pid are published under the lock so the idle thread and `processId` can see
        // them.
        m_fd = fd;
        m_pid = pid;
        m_input.clear();
    }
    auto line = readLine(kStartTimeoutMs, cancelled);
    if (auto *failure = std::get_if<Failure>(&line)) return *failure;
    const QJsonObject hello = QJsonDocument::fromJson(std::get<QByteArray>(line)).object();
    // Only `"ready": true` counts as started. A reply that is not JSON gives an empty object and
    // is treated as a refusal with no detail.
    if (hello.value(QLatin1String("ready")).toBool()) return std::nullopt;
    const QString why = hello.value(QLatin1String("error")).toString();
    stopHelper();
    return Failure{Failure::refused, why};
}

SpeechHelperClient::Result SpeechHelperClient::transcribe(QIODevice &samples, qint64 count, const QString &hint,
                                                          const std::function<bool()> &cancelled, const Progress &progress)
{
    // Waiting for the helper while another video has it is cancellable too: a quit must not
    // wait for a transcription nobody will see.
    while (!m_turn.try_lock_for(std::chrono::milliseconds(100)))
        if (cancelled && cancelled()) return Failure{Failure::cancelled, {}};
    // `try_lock_for` already holds `m_turn`; the guard only takes over releasing it.
    std::lock_guard turn(m_turn, std::adopt_lock);
    if (cancelled && cancelled()) return Failure{Failure::cancelled, {}};
    {
        std::lock_guard lock(m_state);
        // While busy, the idle loop leaves the helper alone.
        m_busy = true;
    }
    // On every return, this clears busy and restarts the idle clock from now.
    struct Idle {
        SpeechHelperClient *self;
        ~Idle()
        {
            {
                std::lock_guard lock(self->m_state);
                self->m_busy = false;
                self->m_lastUse = std::chrono::steady_clock::now();
            }
            self->m_wake.notify_all();
        }
    } idle{this};

    // The count is bounded to between 0 and the protocol's maximum before it goes into the header.
    count = std::clamp<qint64>(count, 0, qint64(speechproto::kMaxSamples));
    // A helper that ended while it waited (killed, out of memory) is started afresh rather
    // than failing the request that finds it gone.
    if (m_fd >= 0 && ::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
        // A helper found already reaped has its socket closed and its pid forgotten, so the check
        // below starts a new one.
        std::lock_guard lock(m_state);
        ::close(std::exchange(m_fd, -1));
        m_pid = -1;
        m_input.clear();
    }
    if (m_fd < 0)
        if (auto failure = startHelper(cancelled)) return *failure;

    // In the order the protocol writes it; the hint is a string as JSON spells it.
    QByteArray hintJson = QJsonDocument(QJsonArray{hint}).toJson(QJsonDocument::Compact);
    // Strips the array brackets, so `["en"]` becomes `"en"`.
    hintJson = hintJson.mid(1, hintJson.size() - 2);
    QByteArray out = "{\"samples\":" + QByteArray::number(count) + ",\"hint\":" + hintJson + "}\n";
    // Two bytes per int16 sample: 32 000 samples are 64 000 bytes.
    qint64 left = count * 2; // sample bytes still to read
    qsizetype at = 0;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    // Sent in pieces while the helper's messages are taken in, so that neither side waits on
    // the other with a full buffer.
    while (at < out.size() || left > 0) {
        if (at == out.size()) {
            // After the header, `out` is reused for samples in pieces of at most 65 536 bytes. For
            // example, 100 000 bytes left are sent as 65 536 and then 34 464.
            out.resize(qsizetype(std::min<qint64>(left, 1 << 16)));
            const qint64 got = samples.read(out.data(), out.size());
            // A source shorter than it said is sent out as silence: the helper expects the count.
            if (got < out.size()) std::fill(out.begin() + std::max<qint64>(got, 0), out.end(), '\0');
            // `left` drops by the whole piece even when part of it was padded, so exactly `count *
            // 2` bytes go out.
            left -= out.size();
            at = 0;
        }
        if (cancelled && cancelled()) {
            killHelper();
            return Failure{Failure::cancelled, {}};
        }
        // Only bytes accepted by `send` restart this timer; receiving does not.
        if (sinceProgress.elapsed() > m_stallMs) {
            killHelper();
            return Failure{Failure::stopped, QStringLiteral("it stopped answering")};
        }
        pollfd p{m_fd, POLLIN | POLLOUT, 0};
        if (::poll(&p, 1, 100) < 0 && errno != EINTR) return stoppedFailure();
        // Replies are buffered into `m_input` while sending. A hang-up or error shows up as
        // `receive` failing.
        if ((p.revents & (POLLIN | POLLHUP | POLLERR)) && !receive(0)) return stoppedFailure();
        if (p.revents & POLLOUT) {
            // `MSG_NOSIGNAL` keeps a closed socket from raising SIGPIPE in this process.
            const ssize_t put = ::send(m_fd, out.constData() + at, size_t(out.size() - at), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (put < 0 && errno != EAGAIN && errno != EINTR) return stoppedFailure();
            if (put > 0) {
                at += put;
                sinceProgress.restart();
            }
        }
    }

    Transcript transcript;
    for (;;) {
        // Each line gets its own stall timeout.
        auto line = readLine(m_stallMs, cancelled);
        if (auto *failure = std::get_if<Failure>(&line)) return *failure;
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(std::get<QByteArray>(line), &error);
        if (error.error != QJsonParseError::NoError || !doc.isObject()) {
            // It no longer speaks the protocol: nothing more it says can be trusted.
            stopHelper();
            return Failure{Failure::stopped, QStringLiteral("it sent something unreadable")};
        }
        const QJsonObject message = doc.object();
        if (message.contains(QLatin1String("done"))) {
            // `done: false` carries the helper's error text as a `failed` result.
            if (message.value(QLatin1String("done")).toBool()) return transcript;
            return Failure{Failure::failed, message.value(QLatin1String("error")).toString()};
        }
        const QJsonArray windows = message.value(QLatin1String("windows")).toArray();
        if (message.contains(QLatin1String("progress")) && progress && windows.size() == 2) {
            const int done = windows[0].toInt(-1), total = windows[1].toInt(-1);
            // A progress report counts only with exactly two numbers, a positive total and done ≤
            // total. `[3,10]` reports 3 of 10, while `[5,4]` is ignored.
            if (done >= 0 && total >= done && total > 0) progress(done, total);
        }
        // A message adds either the language or one segment; a progress-only line adds neither.
        if (message.contains(QLatin1String("language"))) {
            transcript.language = message.value(QLatin1String("language")).toString();
        } else if (message.contains(QLatin1String("start"))) {
            Segment s;
            s.start = message.value(QLatin1String("start")).toDouble();
            s.end = message.value(QLatin1String("end")).toDouble();
            s.text = message.value(QLatin1String("text")).toString();
            transcript.segments.append(s);
        }
    }
}
