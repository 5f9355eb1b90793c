#include "search/MobileCLIPModelDownload.h"

#include "library/ChildProcesses.h"
#include "library/L10n.h"
#include "search/CLIPHelperConnection.h"
#include "search/KeyframeIndexPipeline.h"
#include "search/MobileCLIPModelManager.h"
#include "search/MobileCLIPService.h"
#include "search/NetworkTransfers.h"
#include "search/SpeechHelperClient.h"
#include "search/SpeechModelManager.h"
#include "library/PoolThreads.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QElapsedTimer>
#include <QThread>
#include <QThreadPool>

#include <numeric>

namespace {

ModelDownloadEvent compiling(const QString &stage)
{
    ModelDownloadEvent e;
    e.kind = ModelDownloadEvent::Kind::compiling;
    e.text = stage;
    return e;
}

ModelDownloadEvent failure(const QString &message)
{
    ModelDownloadEvent e;
    e.kind = ModelDownloadEvent::Kind::failed;
    e.text = L10n::text(QStringLiteral("ai.downloadFailed")) + message;
    return e;
}

// The helper's own last words, else its exit code.
QString helperFailure(QProcess &process)
{
    const QList<QByteArray> lines = process.readAllStandardError().trimmed().split('\n');
    const QString last = lines.isEmpty() ? QString() : QString::fromUtf8(lines.last()).trimmed();
    if (!last.isEmpty()) return last;
    return QStringLiteral("the model helper ended with code %1").arg(process.exitCode());
}

// The CLIP files, then the speech model's, of the models this run fetches.
std::vector<MobileCLIPModelManager::DownloadFile> downloadFiles(const MobileCLIPModelDownload::Parts &parts)
{
    std::vector<MobileCLIPModelManager::DownloadFile> files;
    if (parts.clip) files = MobileCLIPModelManager::downloadFiles();
    if (parts.speech)
        for (auto &f : SpeechModelManager::downloadFiles()) files.push_back(std::move(f));
    return files;
}

} // namespace

// The network side of a download, on a thread of its own: each chunk goes to the disk there,
// so neither a slow disk nor a fast server holds up the thread that started the download.
// The reply keeps at most kReadBufferBytes; past that the data waits in the kernel.
struct ModelFetcherReport {
    enum class Kind { progress, failed, done };
    Kind kind = Kind::progress;
    qint64 done = 0, total = 0;
    size_t fileIndex = 0;
    QString message; // failed
};

class ModelFetcher : public QObject
{
public:
    using Report = ModelFetcherReport;
    using Sink = std::function<void(const Report &)>;

    ModelFetcher(std::vector<MobileCLIPModelManager::DownloadFile> files, QString staging, int stallTimeoutMs,
                 std::shared_ptr<std::atomic_bool> cancelled, Sink sink)
        : m_files(std::move(files)), m_staging(std::move(staging)), m_stallTimeoutMs(stallTimeoutMs),
          m_cancelled(std::move(cancelled)), m_sink(std::move(sink))
    {
        for (const auto &f : m_files) {
            m_expected.push_back(f.approxBytes);
            m_received.push_back(0);
        }
    }
    ~ModelFetcher() override { stop(); }

    // Runs in the fetcher's thread.
    void start()
    {
        const NetworkTransfers *network = networkTransfers();
        if (!network) {
            fail(QStringLiteral("the network module is missing"));
            return;
        }
        m_network.reset(network->createSession());
        m_sinceReport.start();
        fetchNext();
    }

private:
    void fetchNext()
    {
        if (m_cancelled->load()) return;
        if (m_index >= m_files.size()) {
            Report done;
            done.kind = Report::Kind::done;
            m_sink(done);
            return;
        }
        const auto &spec = m_files[m_index];
        const QUrl url(spec.url);
        if (!url.isValid() || url.scheme().isEmpty()) {
            fail(QStringLiteral("not a valid address: %1").arg(spec.url));
            return;
        }
        m_file = std::make_unique<QFile>(QDir(m_staging).filePath(spec.fileName));
        QDir().mkpath(QFileInfo(m_file->fileName()).path());
        m_hash.reset();
        m_head.clear();
        m_sizeKnown = false;
        m_bound = spec.exactBytes > 0 ? spec.exactBytes : spec.maxBytes;
        // Unbuffered: each chunk goes to the disk at once, and a failed write keeps its reason.
        if (!m_file->open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered)) {
            fail(QStringLiteral("cannot write %1").arg(m_file->fileName()));
            return;
        }
        m_reply.reset(m_network->get(url, MobileCLIPModelDownload::kUserAgent, MobileCLIPModelDownload::kReadBufferBytes,
                                     m_stallTimeoutMs, [this] { onReadyRead(); }, [this] { onFinished(); }));
    }

    // Writes all of `data`. The rest of a short write is tried again, so that a failure ends
    // in a write that carries the system's reason (a full disk, a size limit).
    bool writeAll(const QByteArray &data)
    {
        qint64 written = 0;
        while (written < data.size()) {
            const qint64 n = m_file->write(data.constData() + written, data.size() - written);
            if (n <= 0) return false;
            written += n;
        }
        return true;
    }

    void onReadyRead()
    {
        if (!m_reply || m_cancelled->load()) return;
        // An error page is not the file; a reply without a status (a file:// address) has none.
        const int status = m_reply->status();
        if (status != 0 && (status < 200 || status > 299)) return;
        const qint64 length = m_reply->contentLength();
        const QString name = QFileInfo(m_files[m_index].fileName).fileName();
        // A body announced longer than the file can be is refused before any of it is stored.
        if (length > 0 && m_bound > 0 && length > m_bound) {
            fail(QStringLiteral("%1: the server announces %2 bytes, but the file is at most %3 bytes")
                     .arg(name).arg(length).arg(m_bound));
            return;
        }
        if (length > 0) m_expected[m_index] = length;
        const QByteArray chunk = m_reply->readAll();
        if (chunk.isEmpty()) return;
        if (auto bad = checkBound(chunk)) {
            fail(QStringLiteral("%1: %2").arg(name, *bad));
            return;
        }
        if (!writeAll(chunk)) {
            fail(QStringLiteral("cannot write %1: %2").arg(m_file->fileName(), m_file->errorString()));
            return;
        }
        m_received[m_index] += chunk.size();
        // A few reports a second are enough for a progress bar; one per chunk would flood the
        // starting thread with thousands of them.
        if (m_reported && m_sinceReport.elapsed() < 100) return;
        m_reported = true;
        m_sinceReport.restart();
        report();
    }

    // Bounds the body by what the file can be: its known size, its cap, or for a tensor file
    // the size its header declares once that has arrived. The reason when `chunk` goes past it.
    std::optional<QString> checkBound(const QByteArray &chunk)
    {
        const auto &spec = m_files[m_index];
        const qint64 received = m_received[m_index] + chunk.size();
        if (spec.tensorFile && !m_sizeKnown) {
            const qint64 want = std::min<qint64>(chunk.size(), 8 + MobileCLIPModelManager::kMaxTensorHeaderBytes - m_head.size());
            m_head += chunk.left(qsizetype(std::max<qint64>(want, 0)));
            qint64 needed = 0;
            QString error;
            if (const std::optional<qint64> size = MobileCLIPModelManager::declaredTensorFileSize(m_head, &needed, &error)) {
                m_bound = *size;
                m_sizeKnown = true;
                m_head.clear();
                m_head.squeeze();
            } else if (needed == 0) {
                return error;
            }
        }
        if (m_bound > 0 && received > m_bound)
            return QStringLiteral("the server sent more than the file holds (at most %1 bytes)").arg(m_bound);
        if (!spec.sha256.isEmpty()) m_hash.addData(chunk);
        return std::nullopt;
    }

    void report()
    {
        Report r;
        r.fileIndex = m_index;
        r.total = std::accumulate(m_expected.begin(), m_expected.end(), qint64(0));
        for (size_t i = 0; i < m_received.size(); ++i) r.done += std::min(m_received[i], m_expected[i]);
        m_sink(r);
    }

    void onFinished()
    {
        if (!m_reply || m_cancelled->load()) return;
        onReadyRead(); // what is still buffered
        if (m_failed || !m_reply) return;
        const std::unique_ptr<HttpReply> reply = std::move(m_reply);
        const int status = reply->status();
        const QString name = m_file->fileName().section('/', -1);
        // What is still buffered can fail too (a disk that filled up meanwhile).
        if (!m_file->flush()) {
            fail(QStringLiteral("cannot write %1: %2").arg(m_file->fileName(), m_file->errorString()));
            return;
        }
        m_file->close();
        if (status != 0 && (status < 200 || status > 299)) {
            fail(L10n::text(QStringLiteral("ai.serverAnswer")) + QStringLiteral(" HTTP ") + QString::number(status));
            return;
        }
        if (reply->failed()) {
            fail(QStringLiteral("%1: %2").arg(name, reply->errorString()));
            return;
        }
        const qint64 length = reply->contentLength();
        if (length >= 0 && length != m_received[m_index]) {
            fail(QStringLiteral("%1: received %2 of %3 bytes").arg(name).arg(m_received[m_index]).arg(length));
            return;
        }
        if (m_received[m_index] == 0) {
            fail(QStringLiteral("%1: the server sent nothing").arg(name));
            return;
        }
        const auto &spec = m_files[m_index];
        if (spec.tensorFile && !m_sizeKnown) {
            fail(QStringLiteral("%1: ends inside its header").arg(name));
            return;
        }
        if ((spec.exactBytes > 0 || spec.tensorFile) && m_received[m_index] != m_bound) {
            fail(QStringLiteral("%1: received %2 bytes, not the %3 the file has").arg(name).arg(m_received[m_index]).arg(m_bound));
            return;
        }
        if (!spec.sha256.isEmpty() && m_hash.result().toHex() != spec.sha256) {
            fail(QStringLiteral("%1: its contents are not the published file's").arg(name));
            return;
        }
        report(); // the file's end, whatever the last report was
        ++m_index;
        fetchNext();
    }

    void fail(const QString &message)
    {
        stop();
        m_failed = true;
        Report r;
        r.kind = Report::Kind::failed;
        r.message = message;
        m_sink(r);
    }

    void stop()
    {
        m_reply.reset(); // aborted, and no handler of it runs after
        if (m_file) m_file->close();
    }

    std::vector<MobileCLIPModelManager::DownloadFile> m_files;
    QString m_staging;
    int m_stallTimeoutMs;
    QCryptographicHash m_hash{QCryptographicHash::Sha256};
    QByteArray m_head; // a tensor file's first bytes, until its declared size is known
    qint64 m_bound = 0; // the most the current file may be; 0 for no bound
    bool m_sizeKnown = false; // a tensor file's size, from its header
    std::shared_ptr<std::atomic_bool> m_cancelled;
    Sink m_sink;
    std::unique_ptr<HttpSession> m_network;
    std::unique_ptr<HttpReply> m_reply;
    std::unique_ptr<QFile> m_file;
    std::vector<qint64> m_expected; // per file: Content-Length, else the table's estimate
    std::vector<qint64> m_received;
    size_t m_index = 0;
    bool m_failed = false;
    bool m_reported = false;
    QElapsedTimer m_sinceReport;
};

MobileCLIPModelDownload::MobileCLIPModelDownload(Options options, EventSink sink, QObject *parent)
    : QObject(parent), m_options(std::move(options)), m_sink(std::move(sink))
{
}

MobileCLIPModelDownload::~MobileCLIPModelDownload()
{
    cancel();
    stopFetcher();
}

void MobileCLIPModelDownload::emitEvent(const ModelDownloadEvent &e)
{
    if (m_cancelled->load()) return;
    if (e.kind == ModelDownloadEvent::Kind::completed || e.kind == ModelDownloadEvent::Kind::failed) m_finished = true;
    if (m_sink) m_sink(e);
}

MobileCLIPModelDownload::Parts MobileCLIPModelDownload::partsToFetch()
{
    Parts parts;
    parts.clip = MobileCLIPModelManager::installedFault().has_value();
    parts.speech = SpeechModelManager::installedFault().has_value();
    // Both sound: a download asked for anyway fetches a fresh copy of both.
    if (!parts.clip && !parts.speech) parts = Parts{};
    return parts;
}

void MobileCLIPModelDownload::start()
{
    m_parts = partsToFetch();
    m_staging = MobileCLIPModelManager::makeStagingFolder();
    if (m_staging.isEmpty()) {
        fail(QStringLiteral("cannot create a folder in %1").arg(MobileCLIPModelManager::modelsDirectory()));
        return;
    }
    // Reports come back to this object's thread; the thread is joined before this object goes,
    // so none reaches it after.
    auto sink = [this](const ModelFetcher::Report &r) {
        QMetaObject::invokeMethod(this, [this, r] { onReport(r); }, Qt::QueuedConnection);
    };
    m_fetcherThread = new QThread;
    m_fetcherThread->setObjectName(QStringLiteral("model download"));
    std::vector<MobileCLIPModelManager::DownloadFile> files = downloadFiles(m_parts);
    for (const auto &f : files) m_fileNames.append(QFileInfo(f.fileName).fileName());
    m_fetcher = new ModelFetcher(std::move(files), m_staging, m_options.stallTimeoutMs, m_cancelled, sink);
    m_fetcher->moveToThread(m_fetcherThread);
    connect(m_fetcherThread, &QThread::finished, m_fetcher, &QObject::deleteLater);
    m_fetcherThread->start();
    QMetaObject::invokeMethod(m_fetcher, &ModelFetcher::start, Qt::QueuedConnection);
}

void MobileCLIPModelDownload::onReport(const ModelFetcherReport &r)
{
    if (m_finished || m_cancelled->load()) return;
    switch (r.kind) {
    case ModelFetcher::Report::Kind::progress: {
        ModelDownloadEvent e;
        e.kind = ModelDownloadEvent::Kind::progress;
        e.downloadedBytes = r.done;
        e.totalBytes = r.total;
        e.fraction = r.total > 0 ? std::min(kDownloadShare, kDownloadShare * double(r.done) / double(r.total)) : 0;
        e.text = QStringLiteral("Downloading %1").arg(m_fileNames.value(qsizetype(r.fileIndex)));
        emitEvent(e);
        break;
    }
    case ModelFetcher::Report::Kind::failed:
        fail(r.message);
        break;
    case ModelFetcher::Report::Kind::done:
        stopFetcher();
        compileAndInstall();
        break;
    }
}

// Ends the fetcher's thread and waits for it: its file is closed and its reply gone after.
void MobileCLIPModelDownload::stopFetcher()
{
    if (!m_fetcherThread) return;
    m_fetcherThread->quit();
    m_fetcherThread->wait();
    delete m_fetcherThread;
    m_fetcherThread = nullptr;
    m_fetcher = nullptr; // deleted as its thread ended
}

void MobileCLIPModelDownload::startFuse(QProcess &process, const QString &program, const QString &model,
                                        const QString &out, int textHeads)
{
    QStringList args{"fuse", "--model", model, "--out", out};
    if (textHeads > 0) args << "--heads" << QString::number(textHeads);
    // With the image helper's threads and the helpers' sleeping workers, not torch's spinning
    // defaults: beside other work those made the fuse ten times slower.
    const MobileCLIPService::HelperSettings settings = MobileCLIPService::helperSettings(MobileCLIPService::Tower::image);
    if (const qsizetype t = settings.arguments.indexOf(QStringLiteral("--threads")); t >= 0 && t + 1 < settings.arguments.size())
        args << settings.arguments.mid(t, 2);
    QProcessEnvironment environment;
    for (const QByteArray &entry : CLIPHelperConnection::helperEnvironment(settings.environment)) {
        const qsizetype eq = entry.indexOf('=');
        if (eq > 0) environment.insert(QString::fromLocal8Bit(entry.left(eq)), QString::fromLocal8Bit(entry.mid(eq + 1)));
    }
    process.setProcessEnvironment(environment);
    ChildProcesses::keepOnlyStandardStreams(process);
    process.start(program, args);
}

void MobileCLIPModelDownload::compileAndInstall()
{
    m_workerStarted = true;
    const QString staging = m_staging;
    const Options options = m_options;
    const Parts parts = m_parts;
    const std::shared_ptr<std::atomic_bool> cancelled = m_cancelled;
    const QPointer<MobileCLIPModelDownload> self(this);
    // Events go back to this object's thread in order; a deleted or cancelled run gets none.
    const auto post = [self, cancelled](const ModelDownloadEvent &e) {
        if (cancelled->load()) return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, e] {
            if (self) self->emitEvent(e);
        }, Qt::QueuedConnection);
    };
    backgroundPool().start([staging, options, parts, cancelled, post] {
        const QDir dir(staging);
        const QString out = dir.filePath("install");
        // The vocabulary and the fused towers in `out`, each checked as the helper will load it.
        const auto prepareCLIP = [&]() -> std::optional<QString> {
            if (cancelled->load()) return QString();
            post(compiling(QStringLiteral("Inflating the vocabulary")));
            if (!QDir().mkpath(out)) return QStringLiteral("cannot create %1").arg(out);
            const QString text = QDir(out).filePath(QLatin1String(MobileCLIPModelManager::kVocabName));
            if (auto bad = MobileCLIPModelManager::gunzipFile(
                    dir.filePath(QLatin1String(MobileCLIPModelManager::kDownloadedVocabName)), text))
                return bad;
            const int merges = MobileCLIPModelManager::countMergeLinesInFile(text);
            if (merges < MobileCLIPModelManager::kRequiredMergeLines)
                return QStringLiteral("the vocabulary holds %1 usable merge lines, not %2")
                    .arg(std::max(merges, 0))
                    .arg(MobileCLIPModelManager::kRequiredMergeLines);

            if (cancelled->load()) return QString();
            post(compiling(QStringLiteral("Checking the model")));
            const QString model = dir.filePath(QLatin1String(MobileCLIPModelManager::kDownloadedModelName));
            if (auto bad = MobileCLIPModelManager::verifyModelFile(model)) return bad;

            if (cancelled->load()) return QString();
            post(compiling(QStringLiteral("Fusing the image and text towers")));
            const QString program = options.helperProgram.isEmpty() ? MobileCLIPService::helperProgram() : options.helperProgram;
            if (program.isEmpty()) return QStringLiteral("the model helper program is missing");
            QProcess helper;
            startFuse(helper, program, model, out, options.textHeads);
            if (!helper.waitForStarted(30'000)) return QStringLiteral("the model helper does not start");
            while (!helper.waitForFinished(100)) {
                if (helper.state() == QProcess::NotRunning) break;
                if (cancelled->load()) {
                    helper.kill();
                    helper.waitForFinished(-1);
                    return QString();
                }
            }
            if (helper.exitStatus() != QProcess::NormalExit || helper.exitCode() != 0) return helperFailure(helper);
            for (const char *name : {MobileCLIPModelManager::kImageModelName, MobileCLIPModelManager::kTextModelName})
                if (auto bad = MobileCLIPModelManager::verifyTensorFile(QDir(out).filePath(QLatin1String(name)))) return bad;
            // The towers are installed only once the helper has loaded them as it will after.
            if (cancelled->load()) return QString();
            CLIPHelperConnection probe;
            if (!probe.start(program, {QStringLiteral("serve"), QStringLiteral("--image-file"),
                                       QDir(out).filePath(QLatin1String(MobileCLIPModelManager::kImageModelName)),
                                       QStringLiteral("--text-file"),
                                       QDir(out).filePath(QLatin1String(MobileCLIPModelManager::kTextModelName))},
                             120'000))
                return QStringLiteral("the model helper cannot load the prepared towers");
            probe.stop();
            return std::nullopt;
        };
        const auto run = [&]() -> std::optional<QString> {
            if (parts.clip)
                if (auto bad = prepareCLIP()) return bad;
            if (!parts.speech) {
                if (cancelled->load()) return QString();
                return MobileCLIPModelManager::installItems(out, MobileCLIPModelManager::modelsDirectory());
            }
            if (cancelled->load()) return QString();
            post(compiling(QStringLiteral("Checking the speech model")));
            const QString speech = dir.filePath(QLatin1String(SpeechModelManager::kFolderName));
            if (auto bad = SpeechModelManager::verifyFolder(speech)) return bad;
            // A model that cannot run is never installed, so it never shows as ready.
            const QString speechProgram =
                options.speechHelperProgram.isEmpty() ? SpeechModelManager::helperProgram() : options.speechHelperProgram;
            if (auto bad = SpeechModelManager::runCheck(speechProgram, speech, [&] { return cancelled->load(); })) return bad;

            if (cancelled->load()) return QString();
            const QString aside = dir.filePath(QStringLiteral("previous-speech-model"));
            if (auto bad = SpeechModelManager::install(speech, aside)) return bad;
            if (!parts.clip) return std::nullopt;
            if (auto bad = MobileCLIPModelManager::installItems(out, MobileCLIPModelManager::modelsDirectory())) {
                SpeechModelManager::undoInstall(aside);
                return bad;
            }
            return std::nullopt;
        };
        const std::optional<QString> error = run();
        QDir(staging).removeRecursively();
        if (cancelled->load()) return;
        if (error) {
            post(failure(*error));
            return;
        }
        // Only what was installed anew is reloaded: a kept scene model goes on serving searches.
        if (parts.clip) MobileCLIPService::reloadShared();
        if (parts.speech) SpeechHelperClient::resetShared();
        // The labels' prompts are made while the install is still waited for: the first
        // indexing run then reads them instead of holding its videos until they are made.
        if (const std::shared_ptr<MobileCLIPService> clip = MobileCLIPService::shared(); parts.clip && clip && !cancelled->load()) {
            post(compiling(QStringLiteral("Preparing the scene labels")));
            clip->promptSetEmbeddings(KeyframeIndexPipeline::labelPrompts());
        }
        if (cancelled->load()) return;
        ModelDownloadEvent done;
        done.kind = ModelDownloadEvent::Kind::completed;
        done.sceneModel = parts.clip;
        done.speechModel = parts.speech;
        // The size of what this run installed: a model kept from before is not part of it.
        const qint64 all = MobileCLIPModelManager::installedSizeBytes();
        const qint64 speechBytes = MobileCLIPModelManager::installedSizeBytes(SpeechModelManager::installDirectory());
        done.installedBytes = (parts.clip ? all - speechBytes : 0) + (parts.speech ? speechBytes : 0);
        post(done);
    });
}

void MobileCLIPModelDownload::fail(const QString &message)
{
    const bool wasCancelled = m_cancelled->load();
    finish();
    if (!wasCancelled) {
        m_finished = true;
        if (m_sink) m_sink(failure(message));
    }
}

// Ends the network side; the staging folder goes unless the worker owns it now.
void MobileCLIPModelDownload::finish()
{
    stopFetcher();
    if (!m_workerStarted && !m_staging.isEmpty()) {
        QDir(m_staging).removeRecursively();
        m_staging.clear();
    }
}

void MobileCLIPModelDownload::cancel()
{
    if (m_finished) return;
    m_cancelled->store(true);
    m_finished = true;
    finish();
}
