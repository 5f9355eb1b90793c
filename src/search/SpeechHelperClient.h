#pragma once

// The running `lumenkite-speech serve` process for the installed speech model: started when a
// transcription first needs it, stopped after it has been idle a while, started again by the
// next. A helper that crashes or refuses its model fails the one transcription that met it;
// the next one starts a fresh helper. Transcriptions take turns; any thread may ask.

#include <QIODevice>
#include <QList>
#include <QString>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

class SpeechHelperClient
{
public:
    struct Segment {
        double start = 0, end = 0;
        QString text;
    };
    struct Transcript {
        QString language; // the code of the language transcribed ("en", "ja", ...)
        QList<Segment> segments;
    };
    struct Failure {
        enum Kind { refused, stopped, failed, cancelled };
        Kind kind = failed;
        QString detail; // the helper's own words, when it gave any
    };
    using Result = std::variant<Transcript, Failure>;

    static constexpr int kIdleMs = 60'000;
    // Once the sound is sent the helper reports after every 30-s window (its language first,
    // then segments and progress) and before each time a window is decoded again at a higher
    // temperature; one decoding takes seconds even on a slow processor. A helper silent for
    // this long since its last line is stalled (stopped, hung, swapped out) and is ended.
    static constexpr int kStallMs = 60'000;

    // The 30-s windows of the recording decoded so far, of all it takes; the helper's count
    // of the total can grow while it works, when windows end early.
    using Progress = std::function<void(int windowsDone, int windows)>;

    SpeechHelperClient(QString program, QString modelFolder, int idleMs = kIdleMs, int stallMs = kStallMs);
    ~SpeechHelperClient();
    SpeechHelperClient(const SpeechHelperClient &) = delete;
    SpeechHelperClient &operator=(const SpeechHelperClient &) = delete;

    // The client of the installed model; none when it or the helper program is missing.
    static std::shared_ptr<SpeechHelperClient> shared();
    // Drops the shared client (its helper ends once no transcription uses it): the model was
    // installed anew or removed.
    static void resetShared();

    // Sends `count` samples (16 kHz mono, little-endian int16) read from `samples`, with the
    // interface language's code as the hint, and collects the helper's answer. `cancelled` is
    // asked every tenth of a second, also while another transcription has the helper; a
    // cancelled one ends its helper at once (it was busy with the cancelled request).
    // `progress` hears of every window done, on the calling thread.
    Result transcribe(QIODevice &samples, qint64 count, const QString &hint, const std::function<bool()> &cancelled = {},
                      const Progress &progress = {});

    // The running helper's process id; -1 when none runs.
    qint64 processId() const;

private:
    std::optional<Failure> startHelper(const std::function<bool()> &cancelled);
    void stopHelper();
    // Ends the helper without the grace for a clean exit: it is busy with work nobody wants.
    void killHelper();
    void takeHelper(int &fd, pid_t &pid);
    // The next line from the helper; none with the failure when it ended, hung or was cancelled.
    std::variant<QByteArray, Failure> readLine(int timeoutMs, const std::function<bool()> &cancelled);
    // Reads what the helper has sent, waiting at most `waitMs`; false when it is gone.
    bool receive(int waitMs);
    Failure stoppedFailure();
    void idleLoop();

    const QString m_program;
    const QString m_folder;
    const int m_idleMs;
    const int m_stallMs;

    std::timed_mutex m_turn; // one transcription at a time
    mutable std::mutex m_state;
    std::condition_variable m_wake;
    int m_fd = -1;
    pid_t m_pid = -1;
    bool m_busy = false;
    bool m_quit = false;
    std::chrono::steady_clock::time_point m_lastUse;
    QByteArray m_input; // received, not yet read as lines
    std::thread m_idleThread;
};
