// lumenkite-clip: runs the MobileCLIP-S2 image and text towers for the app over a pipe
// protocol (serve), and by hand: embed, tokenize, fuse. The only program that links torch.

#include "ClipModel.h"
#include "HelperProcess.h"
#include "SafeTensors.h"

#include "search/CLIPHelperProtocol.h"
#include "search/CLIPImagePreprocessing.h"
#include "search/CLIPTokenizer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>

#include <torch/csrc/autograd/profiler_legacy.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iomanip>
#include <iostream>
#include <optional>
#include <sstream>
#include <sys/resource.h>
#include <unistd.h>

namespace {

// The file names looked for in a model folder; fuse writes its output under the same names, so a
// folder made by fuse loads through the folder branch of load().
const char *const kImageFile = "mobileclip_s2_image.safetensors";
const char *const kTextFile = "mobileclip_s2_text.safetensors";
const char *const kVocabFile = "bpe_simple_vocab_16e6.txt";
// The metadata key under which fuse stores the text tower's head count, and which textHeads()
// reads back.
const char *const kHeadsKey = "lumenkite.text_heads";

using helperprocess::Options;
using helperprocess::readAll;
using helperprocess::writeAll;

// Either tower may be absent, because load() keeps only the towers it found and loaded, so every
// caller checks the one it needs before using it.
struct Towers {
    std::optional<clipmodel::ImageTower> image;
    std::optional<clipmodel::TextTower> text;
};

// Never returns: the message goes to stderr with the program's prefix and the process exits with
// status 1.
[[noreturn]] void fail(const std::string &message)
{
    std::cerr << "lumenkite-clip: " << message << std::endl;
    std::exit(1);
}

// The one per-model fact no shape shows: the installed files carry it; the training-time
// file needs --heads, or a width whose head count is known (the published model's 512 has
// 8 heads of 64). Any other width is refused rather than guessed: a wrong count still runs,
// and gives embeddings that match nothing.
int64_t textHeads(const TensorFile &w, const Options &o)
{
    // Read whole or refused: a count read in part ("1e3" as 1) runs, and matches nothing.
    const auto count = [](const std::string &text, const char *where) {
        // The text must be a whole number from 1 to 4096, or nothing is returned and the count is
        // refused.
        const std::optional<int64_t> n = helperprocess::wholeNumber(text, 1, 4096);
        if (!n) throw std::runtime_error(std::string("the head count \"") + text + "\" " + where + " is not a whole number from 1 to 4096");
        return *n;
    };
    // The order of precedence is an explicit --heads, then the count stored in the file's
    // metadata, then the count implied by a known width.
    if (o.has("heads")) return count(o.get("heads"), "given with --heads");
    if (auto it = w.metadata.find(kHeadsKey); it != w.metadata.end()) return count(it->second, "in the text tower");
    if (!w.has("text.token_embedding.weight")) throw std::runtime_error("the text tower has no token embedding");
    // Dimension 1 of the token embedding is the tower's width, the only width for which a head
    // count is known here.
    const int64_t width = w.at("text.token_embedding.weight").size(1);
    if (width == 512) return 8;
    throw std::runtime_error("the text tower is " + std::to_string(width) +
                             " wide, a width whose attention head count is not known; give it with --heads");
}

// There are three sources, tried in order: explicit --image-file/--text-file, a folder holding the
// installed files, or one training-time file split by key prefix. `fold` asks for the image
// tower's folded form when the file does not already carry it.
Towers load(const Options &o, bool fold)
{
    const QString path = QString::fromStdString(o.get("model"));
    Towers t;
    TensorFile image, text;
    // When either file option is given, --model is not read at all, and a tower whose file option
    // is absent stays empty.
    if (o.has("image-file") || o.has("text-file")) {
        // The installed items, each where it was found.
        if (o.has("image-file")) image = readSafeTensors(o.get("image-file"));
        if (o.has("text-file")) text = readSafeTensors(o.get("text-file"));
    } else if (QFileInfo(path).isDir()) {
        const QDir dir(path);
        if (dir.exists(kImageFile)) image = readSafeTensors(dir.filePath(kImageFile).toStdString());
        if (dir.exists(kTextFile)) text = readSafeTensors(dir.filePath(kTextFile).toStdString());
    } else {
        // A single training-time file holds both towers; each is picked out by the prefix of its
        // tensor names.
        const TensorFile all = readSafeTensors(path.toStdString());
        image = clipmodel::selectTower(all, "visual.");
        text = clipmodel::selectTower(all, "text.");
    }
    // An empty tensor set means that tower was not found, so it is skipped rather than built.
    if (!image.tensors.empty()) {
        clipmodel::ImageTower tower(std::move(image));
        // A file that already has this reparameterised convolution is taken as folded and used as
        // it is. Otherwise the tower is rebuilt from the weights its folded() returns.
        if (fold && !tower.weights().has("visual.trunk.stem.0.reparam_conv.weight")) {
            TensorFile folded;
            folded.tensors = tower.folded();
            tower = clipmodel::ImageTower(std::move(folded));
        }
        // Only "channels-last" changes the layout; an absent option or "default" keeps it, and any
        // other value is refused.
        if (o.get("layout") == "channels-last") tower.useChannelsLast();
        else if (o.has("layout") && o.get("layout") != "default") throw std::runtime_error("unknown --layout " + o.get("layout"));
        // A tower that reports it did not load is dropped, which leaves its optional empty.
        if (tower.loaded()) t.image.emplace(std::move(tower));
    }
    if (!text.tensors.empty()) {
        // The head count is needed only when a text tower exists, so an image-only load never asks
        // for --heads.
        const int64_t heads = textHeads(text, o);
        clipmodel::TextTower tower(std::move(text), heads);
        if (tower.loaded()) t.text.emplace(std::move(tower));
    }
    // Loading fails only when neither tower was found; one tower is enough for every command.
    if (!t.image && !t.text) throw std::runtime_error("no tower found in " + path.toStdString());
    return t;
}

// `rgb` must hold count × side × side × 3 bytes in row order. from_blob wraps them without
// copying, and the conversion to float makes a new tensor. The result is N×3×H×W floats in [0, 1];
// a byte of 255 becomes 1.0, and 51 becomes 0.2.
torch::Tensor imagesFromBytes(const uint8_t *rgb, int64_t count)
{
    using namespace clipproto;
    torch::Tensor t = torch::from_blob(const_cast<uint8_t *>(rgb), {count, kImageSide, kImageSide, 3}, torch::kUInt8);
    return t.permute({0, 3, 1, 2}).to(torch::kFloat32).div(255.0).contiguous();
}

// The tensor must be a contiguous float tensor. It is written as one bracketed, comma-separated
// line with 9 significant digits, for example [0.123456789,-0.5].
void printVector(const torch::Tensor &v)
{
    std::ostringstream out;
    out.precision(9);
    out << '[';
    const float *p = v.data_ptr<float>();
    for (int64_t i = 0; i < v.numel(); ++i)
        out << (i ? "," : "") << p[i];
    out << "]\n";
    std::cout << out.str() << std::flush;
}

// An explicit --vocab wins. Otherwise the vocabulary file is looked for inside the model folder,
// or beside the model file when --model names a file.
std::string vocabPath(const Options &o)
{
    if (o.has("vocab")) return o.get("vocab");
    const QFileInfo model(QString::fromStdString(o.get("model")));
    const QDir dir = model.isDir() ? QDir(model.filePath()) : model.dir();
    return dir.filePath(kVocabFile).toStdString();
}

// Prints the unit-length embedding of one image, one text or one list of ids to stdout, and the
// raw norm before normalising to stderr.
int embed(const Options &o)
{
    // --no-fold gives the image tower in its training-time form, for comparing against the folded
    // one.
    const Towers t = load(o, !o.has("no-fold"));
    torch::Tensor out;
    if (o.has("image")) {
        if (!t.image) fail("no image tower");
        const QImage image(QString::fromStdString(o.get("image")));
        const QByteArray rgb = clipimage::preprocess(image);
        // preprocess() yields an empty array when the image cannot be read, and an empty array
        // cannot be wrapped as an image.
        if (rgb.isEmpty()) fail("cannot read the image");
        out = t.image->forward(imagesFromBytes(reinterpret_cast<const uint8_t *>(rgb.constData()), 1));
    } else if (o.has("text") || o.has("ids")) {
        if (!t.text) fail("no text tower");
        std::vector<int64_t> ids;
        if (o.has("ids")) {
            // The ids are read as whitespace-separated integers; reading stops at the first token
            // that is not an integer.
            std::istringstream in(o.get("ids"));
            int64_t id;
            while (in >> id) ids.push_back(id);
        } else {
            const CLIPTokenizer tokenizer(QString::fromStdString(vocabPath(o)));
            for (qint32 id : tokenizer.encode(QString::fromStdString(o.get("text")))) ids.push_back(id);
        }
        // The text tower takes exactly kTextLength ids, so a list of any other length is refused
        // before the forward.
        if (ids.size() != size_t(clipproto::kTextLength)) fail("need exactly 77 ids");
        // Every id is checked against the vocabulary before the forward, so an index outside the
        // embedding table never reaches the tower.
        for (int64_t id : ids)
            if (id < 0 || id >= t.text->vocabularySize()) fail("id out of range");
        out = t.text->forward(torch::tensor(ids, torch::kInt64).view({1, -1}));
    } else {
        fail("embed needs --image, --text or --ids");
    }
    // The output is flattened to one vector. A NaN, infinite or near-zero norm (≤ 1e-7) has no
    // direction to print and is refused.
    out = out.reshape({-1});
    const double norm = out.norm().item<double>();
    if (!std::isfinite(norm) || norm <= 1e-7) fail("the embedding has no direction");
    std::cerr << "raw_norm " << std::setprecision(9) << norm << std::endl;
    printVector(out / norm);
    return 0;
}

// Prints the tokenizer's ids for --text as one bracketed, comma-separated line, for example
// [49406,320,49407]. No model is loaded.
int tokenize(const Options &o)
{
    const CLIPTokenizer tokenizer(QString::fromStdString(o.get("vocab")));
    std::ostringstream out;
    out << '[';
    bool first = true;
    for (qint32 id : tokenizer.encode(QString::fromStdString(o.get("text")))) {
        out << (first ? "" : ",") << id;
        first = false;
    }
    out << "]\n";
    std::cout << out.str();
    return 0;
}

// Each row is normalised along the last dimension, and the result is the smallest per-row cosine.
// For rows with cosines 0.99999 and 0.9998, the answer is 0.9998.
double worstCosine(const torch::Tensor &a, const torch::Tensor &b)
{
    const torch::Tensor an = a / a.norm(2, -1, true), bn = b / b.norm(2, -1, true);
    return (an * bn).sum(-1).min().item<double>();
}

// Writes the installed per-tower files: the image tower folded, the text tower with its
// head count. Each is read back and compared with the training-time form before it takes
// its final name.
int fuse(const Options &o)
{
    const QString outDir = QString::fromStdString(o.get("out"));
    // mkpath creates the folder and any missing parents; an empty --out or a folder that cannot be
    // made is refused.
    if (outDir.isEmpty() || !QDir().mkpath(outDir)) fail("fuse needs a writable --out folder");
    // Loaded without folding, so the image tower's training-time form is the reference the fused
    // files are compared against.
    const Towers unfused = load(o, false);
    if (!unfused.image || !unfused.text) fail("fuse needs both towers");

    // A fixed seed keeps the test images and ids the same on every run, so the check is
    // repeatable.
    torch::manual_seed(7);
    torch::Tensor images = torch::rand({2, 3, clipproto::kImageSide, clipproto::kImageSide});
    // Image 0 is a horizontal ramp from 0 to 1 in all three channels, and image 1 stays uniform
    // noise.
    images[0] = torch::linspace(0, 1, clipproto::kImageSide).view({1, 1, -1}).expand({3, clipproto::kImageSide, -1});
    // Both rows start with id vocab-2. Row 0 is vocab-2, 320, vocab-1 and then zeros. Row 1 holds
    // 39 random ids from 1 to vocab-3 at positions 1..39 (randint's upper bound is exclusive) and
    // vocab-1 at position 40.
    torch::Tensor ids = torch::zeros({2, clipproto::kTextLength}, torch::kInt64);
    const int64_t vocab = unfused.text->vocabularySize();
    ids[0][0] = vocab - 2;
    ids[0][1] = 320;
    ids[0][2] = vocab - 1;
    ids[1][0] = vocab - 2;
    // slice(1, 1, 40) takes columns 1 to 39, and [1] then picks row 1 of that view, so the random
    // ids land in place in `ids`.
    ids.slice(1, 1, 40)[1] = torch::randint(1, vocab - 2, {39}, torch::kInt64);
    ids[1][40] = vocab - 1;

    const QDir dir(outDir);
    const std::string imagePath = dir.filePath(kImageFile).toStdString(), textPath = dir.filePath(kTextFile).toStdString();
    // The count the tower was actually built with, from --heads, metadata or width, is written
    // into the fused text file, so later loads need no --heads.
    const std::string heads = std::to_string(unfused.text->heads());
    std::map<std::string, torch::Tensor> textTensors;
    for (const auto &[k, v] : unfused.text->weights().tensors) textTensors[k] = v;
    // Both files are first written under ".partial" names, so an installed file is never left
    // half-written or unverified.
    writeSafeTensors(imagePath + ".partial", unfused.image->folded(),
                     {{"format", "pt"}, {"lumenkite.tower", "image"}, {"lumenkite.form", "fused"}});
    writeSafeTensors(textPath + ".partial", textTensors, {{"format", "pt"}, {"lumenkite.tower", "text"}, {kHeadsKey, heads}});

    // The towers are rebuilt from the files just written, so the comparison also covers writing
    // and reading them.
    const clipmodel::ImageTower fusedImage(readSafeTensors(imagePath + ".partial"));
    const TensorFile textFile = readSafeTensors(textPath + ".partial");
    const clipmodel::TextTower fusedText(textFile, std::stoll(textFile.metadata.at(kHeadsKey)));
    const double imageCos = worstCosine(unfused.image->forward(images), fusedImage.forward(images));
    const double textCos = worstCosine(unfused.text->forward(ids), fusedText.forward(ids));
    std::cerr << "fused/unfused cosine: image " << imageCos << ", text " << textCos << std::endl;
    // The negated form also refuses a NaN cosine, because NaN ≥ 0.9999 is false. On refusal both
    // partial files are removed.
    if (!(imageCos >= 0.9999 && textCos >= 0.9999)) {
        QFile::remove(QString::fromStdString(imagePath + ".partial"));
        QFile::remove(QString::fromStdString(textPath + ".partial"));
        fail("the fused towers do not match the training-time form");
    }
    // QFile::rename does not overwrite an existing file, so any old file is removed first. A
    // failed rename ends the program with only that file missing.
    for (const std::string &p : {imagePath, textPath}) {
        QFile::remove(QString::fromStdString(p));
        if (!QFile::rename(QString::fromStdString(p + ".partial"), QString::fromStdString(p))) fail("cannot write " + p);
    }
    return 0;
}

// ---- profile ----

// Over all of this process's threads: seconds waited, runnable, for a CPU (the kernel's run
// delay), and the times a thread went to sleep (each costs a wake-up and that wait again).
struct Waits {
    // The second field of each thread's schedstat, summed and turned from nanoseconds into
    // seconds.
    double queuedSeconds = 0;
    // The voluntary context switches of all threads, summed.
    double sleeps = 0;
};

// Sums over the threads alive at the moment of the call. A file that cannot be opened adds
// nothing, and a thread that exits between two calls drops out of the later sum.
Waits threadWaits()
{
    Waits w;
    const QDir tasks(QStringLiteral("/proc/self/task"));
    for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile sched(tasks.filePath(task) + QStringLiteral("/schedstat"));
        if (sched.open(QIODevice::ReadOnly)) w.queuedSeconds += sched.readAll().split(' ').value(1).toDouble() / 1e9;
        QFile status(tasks.filePath(task) + QStringLiteral("/status"));
        if (status.open(QIODevice::ReadOnly))
            for (const QByteArray &line : status.readAll().split('\n'))
                if (line.startsWith("voluntary_ctxt_switches:")) w.sleeps += line.mid(24).trimmed().toDouble();
    }
    return w;
}

// User plus system CPU time of every thread of the process, in seconds.
double processCpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto sec = [](const timeval &t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return sec(usage.ru_utime) + sec(usage.ru_stime);
}

// Where one batch's time goes: each top-level operator's share of a forward, the tower's
// multiply-adds and the rate of a plain matrix product on the same threads, so that its
// time can be read against what the arithmetic alone would take here.
int profile(const Options &o)
{
    const Towers t = load(o, true);
    if (!t.image) fail("profile needs an image tower");
    // The defaults are a batch of 8 images and 3 timed rounds.
    const int64_t batch = o.has("batch") ? std::stoll(o.get("batch")) : 8;
    const int rounds = o.has("rounds") ? std::stoi(o.get("rounds")) : 3;
    torch::manual_seed(7);
    const torch::Tensor images = torch::rand({batch, 3, clipproto::kImageSide, clipproto::kImageSide});
    using Clock = std::chrono::steady_clock;
    auto secondsOf = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };

    // The plain matrix product: square sizes a tower's 1x1 convolutions reach.
    constexpr int64_t kSide = 1024;
    const torch::Tensor a = torch::rand({kSide, kSide}), b = torch::rand({kSide, kSide});
    // The first product allocates `c`, so the timed mm_out calls write into it without allocating.
    torch::Tensor c = torch::mm(a, b);
    double best = 1e30;
    // The best of 3 × rounds runs. For example, 1024³ ≈ 1.07e9 multiply-adds in 10 ms gives a rate
    // of about 1.07e11 per second.
    for (int i = 0; i < 3 * rounds; ++i) {
        const auto start = Clock::now();
        torch::mm_out(c, a, b);
        best = std::min(best, secondsOf(Clock::now() - start));
    }
    const double macRate = double(kSide * kSide * kSide) / best;

    t.image->forward(images); // warm-up: the kernels' first-call setup and the heap
    // The wall time is the fastest round, while the CPU time and the waits below are averaged over
    // all rounds.
    double forwardSeconds = 1e30;
    const double cpuBefore = processCpuSeconds();
    const Waits waitsBefore = threadWaits();
    for (int i = 0; i < rounds; ++i) {
        const auto start = Clock::now();
        t.image->forward(images);
        forwardSeconds = std::min(forwardSeconds, secondsOf(Clock::now() - start));
    }
    // This counts CPU across all threads, so CPU time above the wall time shows several threads
    // busy at once.
    const double cpuPerForward = (processCpuSeconds() - cpuBefore) / rounds;
    const Waits waitsAfter = threadWaits();
    const double queuedPerForward = (waitsAfter.queuedSeconds - waitsBefore.queuedSeconds) / rounds;
    const double sleepsPerForward = (waitsAfter.sleeps - waitsBefore.sleeps) / rounds;
    const double macs = double(t.image->multiplyAdds(images.sizes()));

    using namespace torch::autograd::profiler;
    // The true argument records input shapes, which the by-shape table below reads from each
    // event.
    enableProfilerLegacy(torch::profiler::impl::ProfilerConfig(torch::profiler::impl::ProfilerState::CPU, true));
    t.image->forward(images);
    const thread_event_lists lists = disableProfilerLegacy();
    // Only the outermost operators: their time includes what they call.
    std::map<std::string, std::pair<double, int>> byName, byShape;
    double total = 0;
    for (const auto &list : lists) {
        // A stack of open ranges per thread. A range counts only when the stack is empty after its
        // pop, which means no operator encloses it.
        std::vector<const LegacyEvent *> open;
        for (const LegacyEvent &e : list) {
            if (e.kind() == EventKind::PushRange) {
                open.push_back(&e);
            } else if (e.kind() == EventKind::PopRange && !open.empty()) {
                const LegacyEvent *start = open.back();
                open.pop_back();
                // Nested operators are skipped because their time is already inside the enclosing
                // one; counting both would exceed the forward's time.
                if (!open.empty()) continue;
                const double ms = start->cpuElapsedUs(e) / 1000.0;
                auto &entry = byName[start->name()];
                entry.first += ms;
                entry.second += 1;
                total += ms;
                // The operator with the shapes of its first two inputs (for a convolution, the
                // activations and the kernel), where the time of one kind of layer shows.
                std::string shapes = start->name();
                const auto inputs = start->shapes();
                for (size_t i = 0; i < std::min<size_t>(2, inputs.size()); ++i) {
                    shapes += i ? " x [" : " [";
                    for (size_t d = 0; d < inputs[i].size(); ++d) shapes += (d ? "," : "") + std::to_string(inputs[i][d]);
                    shapes += "]";
                }
                auto &shaped = byShape[shapes];
                shaped.first += ms;
                shaped.second += 1;
            }
        }
    }
    std::vector<std::pair<std::string, std::pair<double, int>>> rows(byName.begin(), byName.end());
    // Sorted by total milliseconds, largest first.
    std::sort(rows.begin(), rows.end(), [](const auto &x, const auto &y) { return x.second.first > y.second.first; });
    std::printf("batch %lld at %d threads: %.1f ms a forward, %.2f images/s\n", static_cast<long long>(batch),
                torch::get_num_threads(), forwardSeconds * 1000, double(batch) / forwardSeconds);
    // Against the wall time: what the threads did, and what waiting or descheduling took.
    std::printf("a forward, all threads: CPU %.1f ms, waiting for a CPU %.1f ms, %.0f sleeps\n", cpuPerForward * 1000,
                queuedPerForward * 1000, sleepsPerForward);
    std::printf("multiply-adds per image: %.3g\n", macs / double(batch));
    std::printf("sgemm multiply-adds/s: %.3g\n", macRate);
    // The wall time over the time the arithmetic alone would take at the measured rate. For
    // example, 2.0 means a forward runs at half the speed of the plain product.
    std::printf("matmul-bound time: %.2f\n", forwardSeconds / (macs / macRate));
    std::printf("operators of one profiled forward (%.1f ms):\n", total);
    for (const auto &[name, entry] : rows)
        std::printf("  %-36s %8.1f ms %5.1f %% %5d calls\n", name.c_str(), entry.first, 100.0 * entry.first / total, entry.second);
    std::vector<std::pair<std::string, std::pair<double, int>>> shaped(byShape.begin(), byShape.end());
    std::sort(shaped.begin(), shaped.end(), [](const auto &x, const auto &y) { return x.second.first > y.second.first; });
    std::printf("by input shapes:\n");
    for (const auto &[name, entry] : shaped)
        if (entry.first >= 0.005 * total)
            std::printf("  %-64s %8.1f ms %5.1f %% %5d calls\n", name.c_str(), entry.first, 100.0 * entry.first / total, entry.second);
    return 0;
}

// ---- serve ----

bool answer(uint32_t status, const torch::Tensor &values = {})
{
    // The head holds the magic, the status, then rows and columns, which are filled only for kOk.
    // The values must be two-dimensional, and they are converted to contiguous float32 before they
    // are sent.
    uint32_t head[4] = {clipproto::kAnswerMagic, status, 0, 0};
    torch::Tensor v;
    if (status == clipproto::kOk) {
        v = values.to(torch::kFloat32).contiguous();
        head[2] = uint32_t(v.size(0));
        head[3] = uint32_t(v.size(1));
    }
    if (!writeAll(head, sizeof head)) return false;
    // An answer other than kOk is the head alone. False means a write failed, usually because the
    // app closed the pipe.
    return status != clipproto::kOk || writeAll(v.data_ptr<float>(), size_t(v.numel()) * sizeof(float));
}

int serve(const Options &o)
{
    // Ignoring SIGPIPE makes a write to a closed pipe fail instead of killing the process, so
    // writeAll returns false and serve returns 0.
    std::signal(SIGPIPE, SIG_IGN);
    std::optional<Towers> towers;
    try {
        // A load failure is still answered with a hello carrying kFailed, so the app learns why
        // the helper stopped, and the exit status is 1.
        towers = load(o, true);
    } catch (const std::exception &e) {
        std::cerr << "lumenkite-clip: " << e.what() << std::endl;
        const uint32_t hello[4] = {clipproto::kHelloMagic, clipproto::kFailed, 0, 0};
        writeAll(hello, sizeof hello);
        return 1;
    }
    // The hello gives each tower's embedding width, or 0 for an absent tower, so the app knows
    // which kinds of request it may send.
    const uint32_t hello[4] = {clipproto::kHelloMagic, clipproto::kOk,
                               uint32_t(towers->image ? towers->image->dimension() : 0),
                               uint32_t(towers->text ? towers->text->dimension() : 0)};
    if (!writeAll(hello, sizeof hello)) return 0;

    std::vector<uint8_t> payload;
    for (;;) {
        uint32_t head[3];
        if (!readAll(head, sizeof head)) return 0; // the app closed the pipe
        const uint32_t kind = head[1], count = head[2];
        // After a bad head the payload length is unknown and the stream cannot be kept in step, so
        // the helper answers and exits with status 2.
        if (head[0] != clipproto::kRequestMagic || (kind != clipproto::kImages && kind != clipproto::kTexts) ||
            count == 0 || count > clipproto::kMaxBatch) {
            answer(clipproto::kBadRequest);
            std::cerr << "lumenkite-clip: unreadable request" << std::endl;
            return 2;
        }
        // For images this is kImageBytes each; for texts it is kTextLength 32-bit ids each.
        const size_t item = kind == clipproto::kImages ? size_t(clipproto::kImageBytes) : clipproto::kTextLength * sizeof(int32_t);
        // The buffer is reused across requests and keeps the size of the largest batch seen so
        // far.
        payload.resize(item * count);
        if (!readAll(payload.data(), payload.size())) return 0;
        try {
            torch::Tensor out;
            if (kind == clipproto::kImages) {
                // The payload is already read at this point, so refusing a request for an absent
                // tower leaves the stream in step for the next request.
                if (!towers->image) { if (!answer(clipproto::kBadRequest)) return 0; continue; }
                out = towers->image->forward(imagesFromBytes(payload.data(), count));
            } else {
                if (!towers->text) { if (!answer(clipproto::kBadRequest)) return 0; continue; }
                // The ids arrive as int32 and are widened to the int64 the text tower takes. The
                // conversion copies, so the tensor does not alias `payload`.
                torch::Tensor ids = torch::from_blob(payload.data(), {int64_t(count), clipproto::kTextLength}, torch::kInt32)
                                        .to(torch::kInt64);
                const int64_t vocab = towers->text->vocabularySize();
                // One id outside the vocabulary refuses the whole batch.
                if (ids.min().item<int64_t>() < 0 || ids.max().item<int64_t>() >= vocab) {
                    if (!answer(clipproto::kBadRequest)) return 0;
                    continue;
                }
                out = towers->text->forward(ids);
            }
            if (!answer(clipproto::kOk, out)) return 0;
        } catch (const std::exception &e) {
            std::cerr << "lumenkite-clip: " << e.what() << std::endl;
            if (!answer(clipproto::kFailed)) return 0;
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    const Options o = helperprocess::parse("lumenkite-clip", argc, argv, {"no-fold"});
    helperprocess::setUp("lumenkite-clip", o);
    try {
        // Each command runs only with its required options. Anything else falls through to the
        // usage text, and an exception exits with status 1 through fail().
        if (o.command == "tokenize" && o.has("vocab") && o.has("text")) return tokenize(o);
        if (o.command == "embed" && o.has("model")) return embed(o);
        if (o.command == "fuse" && o.has("model")) return fuse(o);
        if (o.command == "profile" && (o.has("model") || o.has("image-file"))) return profile(o);
        if (o.command == "serve" && (o.has("model") || o.has("image-file") || o.has("text-file"))) return serve(o);
    } catch (const std::exception &e) {
        fail(e.what());
    }
    std::cerr << "usage:\n"
                 "  lumenkite-clip embed --model DIR-OR-FILE [--heads N] [--vocab FILE] [--no-fold]\n"
                 "                       (--image PNG | --text TEXT | --ids \"49406 ...\")\n"
                 "  lumenkite-clip tokenize --vocab FILE --text TEXT\n"
                 "  lumenkite-clip fuse --model TRAINING-FILE --out DIR [--heads N]\n"
                 "  lumenkite-clip serve (--model DIR-OR-FILE | --image-file F --text-file F) [--heads N] [--threads N]\n"
                 "                       [--layout default|channels-last] [--nice N]\n"
                 "  lumenkite-clip profile (--model DIR-OR-FILE | --image-file F) [--batch N] [--rounds N] [--threads N]\n"
                 "                         [--layout default|channels-last]\n";
    // Status 64 marks a command line that matched no command.
    return 64;
}
