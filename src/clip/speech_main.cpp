// lumenkite-speech: transcribes speech with the multilingual speech model for the app over a
// pipe protocol (serve), checks an installed model (check), and measures its speed (measure).

#include "HelperProcess.h"
#include "SpeechFrontEnd.h"
#include "SpeechModel.h"
#include "SpeechRules.h"
#include "SpeechStep.h"
#include "SpeechTokenizer.h"
#include "SpeechTokens.h"
#include "SpeechTranscriber.h"

#include "search/SpeechHelperProtocol.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cmath>
#include <iostream>
#include <memory>
#include <optional>

namespace {

using helperprocess::Options;
// The prefix of every message written to stderr and the name passed to the option parser.
const char *const kProgram = "lumenkite-speech";

// Held through unique_ptr so Loaded can be moved out of load(). A Transcriber keeps references to
// both objects, so Loaded must outlive it.
struct Loaded {
    std::unique_ptr<speech::SpeechTokenizer> tokenizer;
    std::unique_ptr<speech::SpeechModel> model;
};

Loaded load(const Options &o)
{
    const std::string folder = o.get("model");
    Loaded l;
    // The model folder must hold vocab.json and added_tokens.json beside the weights that
    // fromFolder() reads.
    l.tokenizer = std::make_unique<speech::SpeechTokenizer>(folder + "/vocab.json", folder + "/added_tokens.json");
    l.model = std::make_unique<speech::SpeechModel>(speech::SpeechModel::fromFolder(folder));
    return l;
}

// Each message is one compact JSON object followed by a newline. False means the write failed.
bool say(const QJsonObject &message)
{
    const QByteArray line = QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
    return helperprocess::writeAll(line.constData(), size_t(line.size()));
}

// Seconds to the hundredth: timestamps are 0.02 s apart and windows start on 0.01 s.
double hundredths(double seconds) { return std::round(seconds * 100.0) / 100.0; }

// A header line, at most a few kilobytes; nullopt at the end of the input.
std::optional<std::string> readLine()
{
    // Reads one byte at a time, so no bytes of the sample data that follows the header are
    // consumed.
    std::string line;
    char c;
    while (helperprocess::readAll(&c, 1)) {
        if (c == '\n') return line;
        line += c;
        // The rest of an overlong line stays unread, and the caller gets the first 4097 characters
        // to parse.
        if (line.size() > 4096) return line; // no header is this long: refused as unreadable
    }
    // At end of input a partial line is still returned, and only an empty one gives nullopt.
    return line.empty() ? std::nullopt : std::optional<std::string>(line);
}

// Skips `bytes` bytes of input in pieces of at most 64 KiB. For example, 150000 bytes are read as
// 65536, 65536 and 18928. It returns false if the input ends first.
bool discard(uint64_t bytes)
{
    char buffer[65536];
    while (bytes > 0) {
        const size_t n = size_t(std::min<uint64_t>(bytes, sizeof buffer));
        if (!helperprocess::readAll(buffer, n)) return false;
        bytes -= n;
    }
    return true;
}

int serve(const Options &o)
{
    std::signal(SIGPIPE, SIG_IGN);
    Loaded loaded;
    try {
        loaded = load(o);
        // A decoder step on encoder output of zeros: cheap, and no model that fails it can be used.
        const speech::ModelSizes &sizes = loaded.model->sizes();
        if (const auto problem = loaded.model->numbersProblem(torch::zeros({sizes.audioPositions, sizes.width})))
            throw std::runtime_error(*problem);
    } catch (const std::exception &e) {
        std::cerr << kProgram << ": " << e.what() << std::endl;
        // A model that fails to load or to compute is reported as ready false with the error, and
        // the helper exits with kExitRefused.
        say({{"ready", false}, {"error", QString::fromStdString(e.what())}});
        return speechproto::kExitRefused;
    }
    if (!say({{"ready", true}})) return 0;
    // Any given value counts as at least 1, so a value that is not a number (atoi gives 0) still
    // fixes the length, at 1 token.
    const int64_t fixedTokens = o.has("fixed-tokens") ? std::max(1, std::atoi(o.get("fixed-tokens").c_str())) : 0;
    speech::Transcriber transcriber(*loaded.model, *loaded.tokenizer);
    std::vector<int16_t> samples;
    for (;;) {
        const std::optional<std::string> line = readLine();
        if (!line) return 0; // the app closed the pipe
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(*line), &error);
        const QJsonValue count = doc.object().value(QLatin1String("samples"));
        const double n = count.toDouble(-1);
        // The count must be a whole, non-negative number no larger than 9e15. That bound is below
        // 2^53, so every accepted value converts to an integer exactly.
        if (error.error != QJsonParseError::NoError || !doc.isObject() || !count.isDouble() || n < 0 || std::floor(n) != n ||
            n > 9e15) {
            std::cerr << kProgram << ": unreadable request" << std::endl;
            return speechproto::kExitProtocol;
        }
        const std::string hint = doc.object().value(QLatin1String("hint")).toString().toStdString();
        // The 2 bytes of each sample are read and dropped, so the next header lines up, and the
        // request is answered with done false.
        if (uint64_t(n) > speechproto::kMaxSamples) {
            if (!discard(uint64_t(n) * 2)) return 0;
            if (!say({{"done", false}, {"error", "the recording is too long to transcribe"}})) return 0;
            continue;
        }
        samples.resize(size_t(n));
        // shrink_to_fit can release the memory a longer earlier recording needed.
        samples.shrink_to_fit();
        if (!helperprocess::readAll(samples.data(), samples.size() * sizeof(int16_t))) return 0;
        // Once a write fails, `open` stays false and the later events skip writing, because &&
        // short-circuits. The loop then ends after transcribe() returns.
        bool open = true;
        speech::Transcriber::Events events;
        events.language = [&](const std::string &code, double p) {
            open = open && say({{"language", QString::fromStdString(code)}, {"probability", p}});
        };
        const auto windows = [](int64_t done, int64_t total) { return QJsonArray{qint64(done), qint64(total)}; };
        events.progress = [&](double share, int64_t done, int64_t total) {
            // The share is rounded to four decimals; for example, 0.123456 becomes 0.1235.
            open = open && say({{"progress", std::round(share * 1e4) / 1e4}, {"windows", windows(done, total)}});
        };
        events.fallback = [&](double temperature, int64_t done, int64_t total) {
            open = open && say({{"fallback", std::round(temperature * 100) / 100}, {"windows", windows(done, total)}});
        };
        events.segment = [&](const speech::Segment &s) {
            open = open && say({{"start", hundredths(s.start)}, {"end", hundredths(s.end)}, {"text", QString::fromStdString(s.text)}});
        };
        try {
            // An error inside the transcription ends only this request, which is answered with
            // done false, and the helper waits for the next one.
            transcriber.transcribe(samples.data(), int64_t(samples.size()), hint, events, fixedTokens);
            open = open && say({{"done", true}});
        } catch (const std::exception &e) {
            std::cerr << kProgram << ": " << e.what() << std::endl;
            open = open && say({{"done", false}, {"error", QString::fromStdString(e.what())}});
        }
        if (!open) return 0;
    }
}

int check(const Options &o)
{
    try {
        // One encoder window of silence and the decoder's first steps on it: what every
        // transcription runs, without transcribing anything.
        const Loaded loaded = load(o);
        // kSampleRate samples of silence are turned into the first mel window, encoded and
        // checked.
        const std::vector<int16_t> silence(size_t(speech::kSampleRate), 0);
        const speech::LogMel mel(silence.data(), int64_t(silence.size()));
        const torch::Tensor audio = loaded.model->encode(mel.window(0));
        const speech::ModelSizes &sizes = loaded.model->sizes();
        // The encoder output must be audioPositions × width, the shape the decoder steps expect.
        if (audio.sizes() != torch::IntArrayRef{sizes.audioPositions, sizes.width})
            throw std::runtime_error("the model's encoder gives output of the wrong shape");
        if (!torch::isfinite(audio).all().item<bool>()) throw std::runtime_error("the model computes no numbers");
        if (const auto problem = loaded.model->numbersProblem(audio)) throw std::runtime_error(*problem);
    } catch (const std::exception &e) {
        std::cerr << kProgram << ": " << e.what() << std::endl;
        return speechproto::kExitRefused;
    }
    return 0;
}

// ---- measure: the figures of the speed benchmark, as one JSON line ----

double seconds(const std::function<void()> &f)
{
    const auto t0 = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Returns the element at index size/2 after sorting, so with an even count it takes the upper of
// the two middle values; for example, {4, 1, 3, 2} gives 3. The vector must not be empty.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int measure(const Options &o)
{
    Loaded loaded;
    const double loadSeconds = seconds([&] { loaded = load(o); });
    const speech::SpeechModel &model = *loaded.model;
    const speech::ModelSizes &s = model.sizes();
    // Inference mode turns off autograd tracking for every tensor operation in the measurement.
    c10::InferenceMode inference;
    torch::manual_seed(1);

    // The best multiply-add rate of the encoder's own matrix shapes at this thread count.
    const int64_t ffn = 4 * s.width, n = s.audioPositions;
    double macRate = 0;
    // Three matrix shapes built from the model's width, its audio positions and four times the
    // width. The best of their median rates is kept.
    for (const auto &[m, k, cols] : std::vector<std::tuple<int64_t, int64_t, int64_t>>{
             {n, s.width, 3 * s.width}, {n, s.width, ffn}, {n, ffn, s.width}}) {
        const torch::Tensor a = torch::randn({m, k}), b = torch::randn({k, cols});
        torch::Tensor c = torch::matmul(a, b);
        std::vector<double> times;
        for (int i = 0; i < 7; ++i) times.push_back(seconds([&] { c = torch::matmul(a, b); }));
        macRate = std::max(macRate, double(m * k * cols) / median(times));
    }

    std::vector<int16_t> noise(size_t(speech::kWindowFrames * speech::kHop));
    // The formula gives a fixed, repeatable signal of values from -1000 to 1000 over one whole
    // window of samples.
    for (size_t i = 0; i < noise.size(); ++i) noise[i] = int16_t((i * 7919) % 2001) - 1000;
    const speech::LogMel mel(noise.data(), int64_t(noise.size()));
    const torch::Tensor window = mel.window(0);
    torch::Tensor audio = model.encode(window);
    std::vector<double> encoder;
    for (int i = 0; i < 3; ++i) encoder.push_back(seconds([&] { audio = model.encode(window); }));
    const double d = double(s.width), positions = double(n);
    // The first two terms scale with frames × width × mel bins and positions × width². Each
    // encoder layer adds positions·4d² + 2·positions²·d + 2·positions·d·ffn.
    const double macs = double(speech::kWindowFrames) * d * speech::kMelBins * 3 + positions * d * d * 3 +
                        double(s.encoderLayers) * (positions * d * 4 * d + 2 * positions * positions * d + 2 * positions * d * double(ffn));

    // Decoder steps with 224 tokens already in the cache, each with its decoding rules.
    speech::SpeechModel::State state;
    model.begin(state, audio);
    std::vector<int64_t> tokens{speech::tokens::kStartOfTranscript, speech::tokens::kFirstLanguage, speech::tokens::kTranscribe};
    while (tokens.size() < 224) tokens.push_back(int64_t(440 + tokens.size()));
    // One decode of all 224 tokens fills the cache, asking for logits at the last position only.
    model.decode(state, tokens, {int64_t(tokens.size()) - 1});
    std::vector<float> logits(size_t(s.vocabulary));
    std::vector<double> steps;
    // Each timed step feeds the last token and applies the decoding rules to a copy of the logits.
    // The best token is taken modulo kEndOfText, which keeps every appended id below kEndOfText.
    for (int i = 0; i < 24; ++i) {
        steps.push_back(seconds([&] {
            const torch::Tensor l = model.decode(state, {tokens.back()}, {0});
            std::copy_n(l.data_ptr<float>(), s.vocabulary, logits.data());
            speech::applyDecodingRules(logits.data(), s.vocabulary, tokens, 3, true);
            tokens.push_back(speech::bestToken(logits.data(), s.vocabulary).id % speech::tokens::kEndOfText);
        }));
    }

    // What a step must read (every decoder weight, the output projection and the caches) and
    // the rate at which this many threads read memory now, matrix rows into dot products as a
    // step does: together the least a step can take.
    const double ffnWidth = double(ffn), layers = double(s.decoderLayers), vocabulary = double(s.vocabulary);
    // Four bytes per float. Per decoder layer this counts 6d² + 2d·ffn of weights and the caches
    // of the audio positions and the 224 tokens; the vocabulary × d output projection is added
    // once.
    const double stepBytes = 4 * (layers * (6 * d * d + 2 * d * ffnWidth + 2 * positions * d + 2 * 224 * d) + vocabulary * d);
    // The test matrix has as many rows of the model's width as the step's bytes fill, so it reads
    // the same amount of memory.
    const int64_t rows = int64_t(stepBytes / 4) / s.width;
    const torch::Tensor matrix = torch::rand({rows, s.width}), vector = torch::rand({s.width});
    torch::Tensor dots = torch::empty({rows});
    speech::StepWorkers workers(at::get_num_threads(), 1);
    const int64_t rowsPerPiece = 64;
    std::vector<double> reads;
    for (int i = 0; i < 7; ++i)
        reads.push_back(seconds([&] {
            // Ceiling division into pieces of 64 rows: 1000 rows give 16 pieces, the last with 40
            // rows.
            workers.run({(rows + rowsPerPiece - 1) / rowsPerPiece}, [&](size_t, int64_t piece, int) {
                const int64_t begin = piece * rowsPerPiece;
                speech::dotRows(matrix.data_ptr<float>() + begin * s.width, s.width, vector.data_ptr<float>(),
                                std::min(rowsPerPiece, rows - begin), dots.data_ptr<float>() + begin);
            });
        }));
    // A window decoded greedily against the same window falling back through every temperature
    // (random weights never give likely text), each decoding the same number of tokens, as a
    // model looping on music or noise decodes a window in full at every temperature.
    speech::Transcriber transcriber(model, *loaded.tokenizer);
    const std::vector<int64_t> prompt{speech::tokens::kStartOfTranscript, speech::tokens::kFirstLanguage,
                                      speech::tokens::kTranscribe};
    constexpr int64_t kWindowTokens = 96;
    std::vector<double> greedy;
    for (int i = 0; i < 3; ++i)
        greedy.push_back(seconds([&] { transcriber.decodeWindow(audio, prompt, 0, true, kWindowTokens, true); }));
    int retries = 0;
    const double fallback = seconds([&] {
        // The callback counts each decoding again at a higher temperature.
        transcriber.decodeWithFallback(audio, prompt, 0, kWindowTokens, [&](double) { ++retries; }, true);
    });

    const QJsonObject out{{"load_seconds", loadSeconds},
                          {"window_tokens", qint64(kWindowTokens)},
                          {"window_greedy_seconds", median(greedy)},
                          {"window_fallback_seconds", fallback},
                          {"window_fallback_retries", retries},
                          {"mac_rate", macRate},
                          {"encoder_seconds", median(encoder)},
                          {"encoder_macs", macs},
                          {"decoder_step_seconds", median(steps)},
                          {"decoder_step_bytes", stepBytes},
                          {"memory_read_rate", double(rows * s.width * 4) / *std::min_element(reads.begin(), reads.end())}};
    std::cout << QJsonDocument(out).toJson(QJsonDocument::Compact).toStdString() << std::endl;
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    speech::returnLargeBlocks();
    const Options o = helperprocess::parse(kProgram, argc, argv);
    helperprocess::setUp(kProgram, o);
    try {
        // Each command needs --model. Anything else gets the usage text and status 64, and an
        // exception gives status 1.
        if (o.command == "serve" && o.has("model")) return serve(o);
        if (o.command == "check" && o.has("model")) return check(o);
        if (o.command == "measure" && o.has("model")) return measure(o);
    } catch (const std::exception &e) {
        std::cerr << kProgram << ": " << e.what() << std::endl;
        return 1;
    }
    std::cerr << "usage:\n"
                 "  lumenkite-speech serve --model DIR [--threads N] [--nice N] [--fixed-tokens N]\n"
                 "  lumenkite-speech check --model DIR [--threads N]\n"
                 "  lumenkite-speech measure --model DIR [--threads N]\n";
    return 64;
}
