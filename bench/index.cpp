// Indexing generated 10 s clips end to end (keyframes, CLIP embeddings and zero-shot labels
// with the tiny fixture model, faces, on-screen text) beside the bare keyframe grabs of the
// same clips in the same run, then the same with text recognition off and with no model, to
// show what each analyser costs over the plumbing. Six workers at a time, as the library
// indexing run uses.
#include "search/KeyframeExtraction.h"
#include "search/KeyframeIndexPipeline.h"
#include "search/MobileCLIPModelManager.h"
#include "search/MobileCLIPService.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kClips = 40;
constexpr int kWorkers = 6;

QString fixture(const QString &name)
{
    return QDir::cleanPath(QStringLiteral(LK_TEST_DATA_DIR "/clip/") + name);
}

bool run(const QString &program, const QStringList &args, const QString &stdoutFile = {})
{
    QProcess p;
    if (!stdoutFile.isEmpty()) p.setStandardOutputFile(stdoutFile);
    p.start(program, args);
    return p.waitForFinished(600000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

QList<VideoFile> makeClips(const QString &dir)
{
    // Made a few at a time: the clips are the input, not what is measured.
    std::vector<std::unique_ptr<QProcess>> running;
    QStringList paths;
    for (int i = 0; i < kClips; ++i) {
        const QString path = QStringLiteral("%1/clip%2.mp4").arg(dir).arg(i);
        const QString filter =
            QStringLiteral("testsrc2=s=640x360:d=10:r=10,drawtext=fontfile=/usr/share/fonts/truetype/dejavu/"
                           "DejaVuSans-Bold.ttf:text='SCENE %1':fontsize=56:fontcolor=white:box=1:boxcolor=black:"
                           "x=(w-tw)/2:y=(h-th)/2")
                .arg(i);
        auto p = std::make_unique<QProcess>();
        p->start("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i", filter, "-c:v", "libx264", "-pix_fmt",
                            "yuv420p", path});
        running.push_back(std::move(p));
        paths << path;
        if (running.size() == kWorkers || i == kClips - 1) {
            for (auto &r : running) r->waitForFinished(120000);
            running.clear();
        }
    }
    QList<VideoFile> videos;
    for (const QString &path : paths)
        if (auto v = VideoFile::make(path, QFileInfo(path).size(), QDateTime::currentDateTime(), std::nullopt))
            videos.append(*v);
    return videos;
}

// The fixture model installed as the app installs the published one: folded tower files
// and the unpacked vocabulary.
std::shared_ptr<MobileCLIPService> installFixtureModel(const QString &dir)
{
    const QString helper = MobileCLIPService::helperProgram();
    if (!run(helper, {"fuse", "--model", fixture("tiny-mobileclip.safetensors"), "--heads", "2", "--out", dir}))
        return nullptr;
    const QString vocab = dir + "/" + MobileCLIPModelManager::kVocabName;
    if (!run("gzip", {"-dc", fixture("bpe_simple_vocab_16e6.txt.gz")}, vocab)) return nullptr;
    return MobileCLIPService::create({dir + "/" + MobileCLIPModelManager::kImageModelName,
                                      dir + "/" + MobileCLIPModelManager::kTextModelName, vocab});
}

// Runs `work` once per clip on kWorkers threads; returns the seconds taken.
double onWorkersOnce(int count, const std::function<void(int)> &work)
{
    QElapsedTimer t;
    t.start();
    std::atomic<int> next{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < kWorkers; ++w)
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++) work(i);
        });
    for (std::thread &th : threads) th.join();
    return t.nsecsElapsed() / 1e9;
}

// The best of a few rounds: the machine is shared, and the quickest round is the one least
// disturbed by others. `work` is told the round, so it counts only one.
constexpr int kRounds = 3;
double onWorkers(int count, const std::function<void(int round, int clip)> &work)
{
    double best = 0;
    for (int r = 0; r < kRounds; ++r) {
        const double s = onWorkersOnce(count, [&](int i) { work(r, i); });
        best = r == 0 ? s : std::min(best, s);
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    const QList<VideoFile> videos = makeClips(dir.path());
    if (videos.size() != kClips) {
        std::printf("only %lld of %d clips could be made (ffmpeg missing?)\n", qlonglong(videos.size()), kClips);
        return 1;
    }
    const std::shared_ptr<MobileCLIPService> clip = installFixtureModel(dir.path() + "/Models");
    if (!clip) {
        std::printf("the fixture model could not be installed (%s)\n", qPrintable(fixture("")));
        return 1;
    }
    const keyframes::Sources sources = keyframes::Sources::standard();
    KeyframeIndexPipeline::Options options;
    options.keyframes = [&](const VideoFile &v, const std::function<bool()> &c) {
        return keyframes::keyframes(v, sources, c);
    };
    options.clip = clip;
    options.language = AppLanguage::en;

    // Starts the helper and fills the label embeddings, so neither lands in the first measurement.
    KeyframeIndexPipeline::indexVideo(videos.first(), options);

    std::atomic<int> frames{0};
    const double grabs = onWorkers(kClips, [&](int round, int i) {
        const int n = int(keyframes::keyframes(videos[i], sources).size());
        if (round == 0) frames += n;
    });
    std::printf("keyframes: %d frames of %d clips in %.2f s on %d workers (best of %d rounds, as below)\n", frames.load(), kClips, grabs, kWorkers, kRounds);
    std::fflush(stdout);

    struct Config {
        const char *name;
        bool ocr;
        bool clip;
    };
    for (const Config &c : {Config{"text recognition on", true, true}, Config{"text recognition off", false, true},
                            Config{"text recognition off, no CLIP model", false, false}}) {
        options.recognizeText = c.ocr;
        options.clip = c.clip ? clip : nullptr;
        std::atomic<int> indexed{0}, embedded{0};
        const double s = onWorkers(kClips, [&](int round, int i) {
            const VideoIndexOutcome o = KeyframeIndexPipeline::indexVideo(videos[i], options);
            if (round != 0 || o.kind != VideoIndexOutcome::Kind::indexed) return;
            ++indexed;
            embedded += !o.entry.clipEmbeddings.isEmpty();
        });
        std::printf("%s: %d indexed (%d with CLIP embeddings) in %.2f s, %.2f videos indexed per second, "
                    "index/keyframes ratio: %.2f\n",
                    c.name, indexed.load(), embedded.load(), s, indexed / s, s / grabs);
        std::fflush(stdout);
    }
    return 0;
}
