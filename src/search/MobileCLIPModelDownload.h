#pragma once

// One run of the model download: fetches the files of MobileCLIPModelManager::downloadFiles()
// and SpeechModelManager::downloadFiles() into a staging folder inside the models directory,
// checks them, has the helper fuse the towers and the speech helper run the speech model
// once, and installs the three CLIP items and the speech model's folder by renames. A model
// already installed and sound is kept and not fetched again, so a scene model installed
// before the speech model existed is joined by the speech model alone; when both are sound,
// both are fetched anew. Lives on the thread that starts it (which
// needs an event loop); the files are fetched and written on a thread of the download's own,
// and the checks and the helper run on a worker. Events arrive in order on the starting
// thread; after cancel() none arrives, and the staging folder is removed on every path.

#include "library/AppServices.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <atomic>
#include <functional>
#include <memory>

class ModelFetcher;
struct ModelFetcherReport;
class QProcess;
class QThread;

class MobileCLIPModelDownload : public QObject
{
public:
    struct Options {
        // The `lumenkite-clip` program; MobileCLIPService::helperProgram() when empty.
        QString helperProgram;
        // The text tower's head count when the file does not say it (0: the helper decides).
        int textHeads = 0;
        // The `lumenkite-speech` program; SpeechModelManager::helperProgram() when empty.
        QString speechHelperProgram;
        // A transfer that receives nothing for this long fails.
        int stallTimeoutMs = 60'000;
    };
    using EventSink = std::function<void(const ModelDownloadEvent &)>;

    MobileCLIPModelDownload(Options options, EventSink sink, QObject *parent = nullptr);
    ~MobileCLIPModelDownload() override;

    void start();
    // What start() fetches: the models missing or unsound when it began.
    struct Parts {
        bool clip = true;
        bool speech = true;
    };
    static Parts partsToFetch();
    void cancel();
    bool isFinished() const { return m_finished; }

    // Starts `program fuse` of the training-time model into `out`, with the threads and the
    // environment the serving helpers get (the fuse runs both towers to check its result).
    static void startFuse(QProcess &process, const QString &program, const QString &model, const QString &out,
                          int textHeads = 0);

    static constexpr double kDownloadShare = 0.92;
    static constexpr qint64 kReadBufferBytes = 4 << 20;
    static constexpr const char *kUserAgent = "Lumenkite/1.0 (Linux)";

private:
    void onReport(const ModelFetcherReport &report);
    void stopFetcher();
    void compileAndInstall();
    void fail(const QString &message);
    void finish();
    void emitEvent(const ModelDownloadEvent &e);

    Options m_options;
    EventSink m_sink;
    QThread *m_fetcherThread = nullptr;
    ModelFetcher *m_fetcher = nullptr; // lives in m_fetcherThread
    QString m_staging;
    QStringList m_fileNames;
    Parts m_parts;
    bool m_finished = false;
    bool m_workerStarted = false; // the worker owns the staging folder from then on
    std::shared_ptr<std::atomic_bool> m_cancelled = std::make_shared<std::atomic_bool>(false);
};
