/*
 * Speaks the CLIP helper's binary protocol over the socket that HelperSocket sets up. start spawns
 * the helper and reads a four-word hello: magic, status, image dimension, text dimension. exchange
 * sends a three-word request head plus the payload, then reads a four-word answer head followed by
 * count × dimension floats. Any failed send or receive, any timeout and any bad magic stops the
 * connection. After that, isRunning is false and exchange returns no value until start succeeds
 * again.
 */
#include "search/CLIPHelperConnection.h"

#include "search/CLIPHelperProtocol.h"
#include "search/HelperSocket.h"

#include <QElapsedTimer>

#include <cerrno>
#include <poll.h>
#include <sys/socket.h>

QList<QByteArray> CLIPHelperConnection::helperEnvironment(const QStringList &environment)
{
    return HelperSocket::environment(environment);
}

bool CLIPHelperConnection::start(const QString &program, const QStringList &arguments, int timeoutMs,
                                 const QStringList &environment, bool atProgramPriority)
{
    // Stopping first means a restart never leaves the previous helper running.
    stop();
    if (!HelperSocket::spawn(program, arguments, environment, &m_fd, &m_pid, atProgramPriority)) return false;
    uint32_t hello[4];
    if (!receiveAll(reinterpret_cast<char *>(hello), sizeof hello, timeoutMs) || hello[0] != clipproto::kHelloMagic ||
        hello[1] != clipproto::kOk) {
        stop();
        return false;
    }
    m_imageDimension = hello[2];
    m_textDimension = hello[3];
    return true;
}

void CLIPHelperConnection::stop()
{
    HelperSocket::stop(m_fd, m_pid);
    m_imageDimension = m_textDimension = 0;
}

bool CLIPHelperConnection::sendAll(const char *data, size_t size) { return HelperSocket::sendAll(m_fd, data, size); }

// The timeout covers the whole read, not each recv. With 1000 ms given and 700 already spent, the
// next poll waits at most 300 ms. EINTR retries without failing.
bool CLIPHelperConnection::receiveAll(char *data, size_t size, int timeoutMs)
{
    QElapsedTimer clock;
    clock.start();
    while (size > 0) {
        const int left = timeoutMs - int(clock.elapsed());
        if (left <= 0) return false;
        pollfd p{m_fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        const ssize_t got = ::recv(m_fd, data, size, 0);
        if (got < 0 && errno == EINTR) continue;
        // recv returning 0 means the helper closed its end.
        if (got <= 0) return false;
        data += got;
        size -= size_t(got);
    }
    return true;
}

std::optional<CLIPHelperConnection::Answer> CLIPHelperConnection::exchange(uint32_t kind, uint32_t count,
                                                                          const QByteArray &payload, int timeoutMs)
{
    if (m_fd < 0) return std::nullopt;
    const uint32_t head[3] = {clipproto::kRequestMagic, kind, count};
    uint32_t answerHead[4];
    if (!sendAll(reinterpret_cast<const char *>(head), sizeof head) || !sendAll(payload.constData(), size_t(payload.size())) ||
        !receiveAll(reinterpret_cast<char *>(answerHead), sizeof answerHead, timeoutMs) ||
        answerHead[0] != clipproto::kAnswerMagic) {
        stop();
        return std::nullopt;
    }
    Answer a;
    a.status = answerHead[1];
    // A non-OK answer comes back with only its status set, and no payload is read.
    if (a.status != clipproto::kOk) return a;
    a.count = answerHead[2];
    a.dimension = answerHead[3];
    // The count must match the request, and the dimension must lie in 1..65536, which bounds the
    // allocation. For example, 16 images at dimension 512 read 8192 floats.
    if (a.count != count || a.dimension == 0 || a.dimension > 65536) {
        stop();
        return std::nullopt;
    }
    a.values.resize(size_t(a.count) * a.dimension);
    if (!receiveAll(reinterpret_cast<char *>(a.values.data()), a.values.size() * sizeof(float), timeoutMs)) {
        stop();
        return std::nullopt;
    }
    return a;
}
