#pragma once

#include "PoolThreads.h"

#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <QWaitCondition>

#include <functional>
#include <optional>

// The one writer of a file that holds snapshots of some state. Snapshots are written off
// the calling thread, one at a time, in the order submitted; a snapshot still waiting when
// a newer one arrives is dropped, so the newest always reaches the disk last. The save
// function replaces the file atomically; its failures are silent (the state in memory
// stays as it is and the next snapshot rewrites the whole file). A save that returns false
// (kept out for a while, not failed for good) is tried again a moment later unless a newer
// snapshot has come meanwhile; a wait for idleness tries it once more and lets it go.
template <typename Snapshot> class SnapshotWriter
{
public:
    using SaveFunction = std::function<bool(const Snapshot &, const QString &path)>;
    static constexpr int kRetryDelayMs = 2000;

    SnapshotWriter(QString path, SaveFunction save) : m_path(std::move(path)), m_save(std::move(save)) {}
    ~SnapshotWriter() { waitForIdle(); }
    SnapshotWriter(const SnapshotWriter &) = delete;
    SnapshotWriter &operator=(const SnapshotWriter &) = delete;

    void submit(Snapshot snapshot)
    {
        QMutexLocker lock(&m_mutex);
        m_pending = std::move(snapshot);
        if (m_running) {
            m_retry.wakeAll(); // a retry waiting takes the newer one now
            return;
        }
        m_running = true;
        backgroundPool().start([this] { drain(); });
    }

    // Blocks until nothing is queued or being written.
    void waitForIdle()
    {
        QMutexLocker lock(&m_mutex);
        ++m_hurry;
        m_retry.wakeAll();
        while (m_running)
            m_idle.wait(&m_mutex);
        --m_hurry;
    }

    // Whether nothing is queued or being written.
    bool isIdle() const
    {
        QMutexLocker lock(&m_mutex);
        return !m_running;
    }

    // Completed file writes (for tests of the coalescing).
    int writesDone() const
    {
        QMutexLocker lock(&m_mutex);
        return m_writesDone;
    }
    QString path() const { return m_path; }

private:
    void drain()
    {
        for (;;) {
            std::optional<Snapshot> snapshot;
            {
                QMutexLocker lock(&m_mutex);
                if (!m_pending) {
                    m_running = false;
                    m_idle.wakeAll();
                    return;
                }
                snapshot.swap(m_pending);
            }
            const bool settled = m_save(*snapshot, m_path);
            QMutexLocker lock(&m_mutex);
            ++m_writesDone;
            if (!settled && !m_pending && m_hurry == 0) {
                m_pending = std::move(snapshot);
                m_retry.wait(&m_mutex, kRetryDelayMs);
                continue;
            }
            lock.unlock();
            snapshot.reset(); // the snapshot's last reference may go here, off the caller's thread
        }
    }

    const QString m_path;
    const SaveFunction m_save;
    mutable QMutex m_mutex;
    QWaitCondition m_idle;
    QWaitCondition m_retry;
    int m_hurry = 0; // waits for idleness under way
    std::optional<Snapshot> m_pending;
    bool m_running = false;
    int m_writesDone = 0;
};
