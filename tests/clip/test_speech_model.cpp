// The speech model stage by stage against the reference outputs of the tiny model: the
// encoder, the decoder's logits, greedy tokens with and without timestamps, and the language
// probabilities; the model files it must refuse before computing anything; and the rules of
// a whole transcription.

#include "SpeechFixtures.h"

#include "clip/SpeechFrontEnd.h"
#include "clip/SpeechModel.h"
#include "clip/SpeechTokens.h"
#include "clip/SpeechTranscriber.h"

#include <QJsonArray>

#include <cmath>
#include <map>
#include <random>
#include <set>

#include <gtest/gtest.h>

using namespace speechfix;

namespace {

speech::SpeechModel tinyModel(TensorFile weights = readSafeTensors(file("tiny-whisper.safetensors")))
{
    const auto [encoderHeads, decoderHeads] = speech::readHeadCounts(file("config.json"));
    return speech::SpeechModel(std::move(weights), encoderHeads, decoderHeads);
}

struct Window {
    QString name;   // "english.w0"
    QJsonObject ref; // the reference's record of the window
    QJsonObject wav; // and of its recording
};

std::vector<Window> windows()
{
    std::vector<Window> out;
    const QJsonObject wavs = readJson("reference.json")["wavs"].toObject();
    for (auto it = wavs.begin(); it != wavs.end(); ++it) {
        const QJsonArray list = it->toObject()["windows"].toArray();
        for (qsizetype i = 0; i < list.size(); ++i)
            out.push_back({it.key() + ".w" + QString::number(i), list[i].toObject(), it->toObject()});
    }
    return out;
}

torch::Tensor referenceMel(const Window &w) { return readFloats("tensors/" + w.name + ".mel.f32", {80, 3000}); }

std::vector<int64_t> ids(const QJsonArray &a)
{
    std::vector<int64_t> v;
    for (const QJsonValue &x : a) v.push_back(x.toInteger());
    return v;
}

} // namespace

TEST(SpeechModel, EncoderMatchesTheReferenceOnTheReferenceMel)
{
    const speech::SpeechModel model = tinyModel();
    EXPECT_EQ(model.sizes().encoderLayers, 2);
    EXPECT_EQ(model.sizes().decoderHeads, 4);
    for (const Window &w : windows()) {
        const torch::Tensor out = model.encode(referenceMel(w)).unsqueeze(0);
        const QJsonObject ref = w.ref["encoder"].toObject();
        EXPECT_LT(worstSlice(out, ref["slices"].toObject()), 1e-5) << w.name.toStdString();
        EXPECT_NEAR(out.to(torch::kFloat64).sum().item<double>(), ref["sum"].toDouble(), 1e-2) << w.name.toStdString();
    }
    const torch::Tensor english = model.encode(referenceMel(windows().front()));
    EXPECT_LT(maxAbsDiff(english, readFloats("tensors/english.w0.encoder.f32", {1500, 64})), 1e-5);
}

// All four prompt positions (the first three show a missing causal mask), on the reference's
// own encoder output; a file that carries the output projection apart uses it.
TEST(SpeechModel, PromptLogitsMatchTheReferenceWithATiedOrSeparateOutput)
{
    const Window english = windows().front();
    const torch::Tensor audio = readFloats("tensors/english.w0.encoder.f32", {1500, 64});
    const QJsonObject ref = english.ref["prompt_logits"].toObject();
    const std::vector<int64_t> prompt = ids(ref["tokens"].toArray());

    const speech::SpeechModel model = tinyModel();
    speech::SpeechModel::State state;
    model.begin(state, audio);
    const torch::Tensor logits = model.decode(state, prompt, {0, 1, 2, 3});
    const QJsonArray top5 = ref["top5_per_position"].toArray();
    for (int64_t p = 0; p < 4; ++p) {
        const QJsonObject expected = top5[p].toObject();
        const auto [values, indices] = logits[p].topk(5);
        EXPECT_EQ(std::vector<int64_t>(indices.data_ptr<int64_t>(), indices.data_ptr<int64_t>() + 5), ids(expected["ids"].toArray()));
        EXPECT_LT(maxAbsDiff(values, speechfix::values(expected["values"].toArray())), 1e-5);
    }
    EXPECT_LT(worstSlice(logits[3], ref["last_position"].toObject()), 1e-5);

    // The same prompt one token at a time through the cache: positions advance by one each.
    // The threads share a step's work out as they come free, which must not change a bit of it.
    // (The audio's keys and values are libtorch's products, whose sums may be split by its
    // thread count: the ones of the first run serve every run.)
    const int threads = torch::get_num_threads();
    torch::Tensor first;
    speech::SpeechModel::State audioOnce;
    model.begin(audioOnce, audio);
    for (const int n : {1, 3, 8}) {
        torch::set_num_threads(n);
        model.begin(state, audio);
        state.crossKeys = audioOnce.crossKeys;
        state.crossValues = audioOnce.crossValues;
        torch::Tensor last;
        for (const int64_t id : prompt) last = model.decode(state, {id}, {0})[0];
        EXPECT_LT(maxAbsDiff(last, logits[3]), 1e-5) << n << " threads";
        if (!first.defined()) first = last;
        EXPECT_TRUE(torch::equal(last, first)) << n << " threads";
    }
    torch::set_num_threads(threads);

    TensorFile weights = readSafeTensors(file("tiny-whisper.safetensors"));
    const torch::Tensor embedding = weights.at("model.decoder.embed_tokens.weight");
    weights.tensors["proj_out.weight"] = embedding.clone();
    const speech::SpeechModel tied = tinyModel(weights);
    tied.begin(state, audio);
    EXPECT_LT(maxAbsDiff(tied.decode(state, prompt, {3}), logits[3].unsqueeze(0)), 1e-5);
    weights.tensors["proj_out.weight"] = embedding * 2;
    const speech::SpeechModel separate = tinyModel(weights);
    separate.begin(state, audio);
    EXPECT_GT(maxAbsDiff(separate.decode(state, prompt, {3}), logits[3].unsqueeze(0)), 0.1);
}

// Greedy decoding of every window, with and without timestamps, one transcriber reusing its
// cache throughout; and the language probabilities of each window and of the first 30 s.
TEST(SpeechDecoding, GreedyTokensAndLanguagesMatchTheReference)
{
    const speech::SpeechModel model = tinyModel();
    speech::Transcriber transcriber(model, tokenizer());
    const auto &codes = tokenizer().languages();
    const auto probability = [&](const std::vector<double> &p, const QString &code) {
        return p[size_t(std::find(codes.begin(), codes.end(), code.toStdString()) - codes.begin())];
    };
    for (const Window &w : windows()) {
        const std::string name = w.name.toStdString();
        const torch::Tensor audio = model.encode(referenceMel(w));
        for (const char *mode : {"greedy_without_timestamps", "greedy_with_timestamps"}) {
            const QJsonObject ref = w.ref[mode].toObject();
            const bool timestamps = QLatin1String(mode) == QLatin1String("greedy_with_timestamps");
            const speech::WindowDecoding got =
                transcriber.decodeWindow(audio, ids(ref["initial_tokens"].toArray()), 0, timestamps, 24);
            EXPECT_EQ(got.tokens, ids(ref["tokens"].toArray())) << name << " " << mode;
            EXPECT_EQ(got.ended, ref["ended_by_eot"].toBool()) << name << " " << mode;
            EXPECT_NEAR(got.averageLogProbability, ref["avg_logprob"].toDouble(), 1e-4) << name << " " << mode;
            EXPECT_NEAR(got.noSpeechProbability, ref["no_speech_prob"].toDouble(), 1e-5) << name << " " << mode;
            EXPECT_EQ(QString::fromStdString(tokenizer().decode(got.tokens)).trimmed(), ref["text"].toString()) << name;
            EXPECT_EQ(QString::fromStdString(tokenizer().decode(got.tokens, true)), ref["text_with_timestamps"].toString()) << name;
        }
        const std::vector<double> p = transcriber.languageProbabilities(audio);
        const QJsonObject probs = w.ref["language"]["probs"].toObject();
        for (auto it = probs.begin(); it != probs.end(); ++it)
            EXPECT_NEAR(probability(p, it.key()), it->toDouble(), 1e-5) << name << " " << it.key().toStdString();
        const auto top = std::max_element(p.begin(), p.end()) - p.begin();
        EXPECT_EQ(QString::fromStdString(codes[size_t(top)]), w.ref["language"]["top3"][0][0].toString()) << name;
    }

    // The first 30 s of the spectrogram, from the recording itself (end to end: 1e-4).
    const QJsonObject wavs = readJson("reference.json")["wavs"].toObject();
    for (auto it = wavs.begin(); it != wavs.end(); ++it) {
        const QJsonObject ref = it->toObject()["language_detect_window"].toObject();
        const std::vector<int16_t> samples = readWav(it->toObject()["wav"].toString());
        const speech::LogMel mel(samples.data(), int64_t(samples.size()));
        const std::vector<double> p = transcriber.languageProbabilities(model.encode(mel.frames(0, speech::kWindowFrames)));
        const QJsonObject probs = ref["probs"].toObject();
        for (auto lang = probs.begin(); lang != probs.end(); ++lang)
            EXPECT_NEAR(probability(p, lang.key()), lang->toDouble(), 1e-4) << it.key().toStdString();
    }
}

// A file that is not the model, or whose head counts do not fit it, is refused with the
// reason, before any product is computed.
TEST(SpeechModel, RefusesFilesItCannotRunCorrectly)
{
    struct Case {
        const char *what;
        std::function<void(TensorFile &)> change;
        int64_t heads;
        const char *reason;
    };
    const Case cases[] = {
        {"a missing key projection", [](TensorFile &w) { w.tensors.erase("model.encoder.layers.1.self_attn.k_proj.weight"); }, 4, "missing tensor model.encoder.layers.1.self_attn.k_proj.weight"},
        {"a gap in the layers", [](TensorFile &w) {
             for (const char *k : {"fc1.weight", "fc1.bias"}) {
                 w.tensors[std::string("model.decoder.layers.5.") + k] = w.at(std::string("model.decoder.layers.1.") + k);
             }
         }, 4, "missing tensor model.decoder.layers.2."},
        {"heads that do not divide the width", [](TensorFile &) {}, 3, "does not divide the width"},
        {"a narrower feed-forward in one layer", [](TensorFile &w) { w.tensors["model.encoder.layers.1.fc1.weight"] = torch::zeros({128, 64}); }, 4, "model.encoder.layers.1.fc1.weight is [128,64], expected [256,64]"},
        {"another vocabulary", [](TensorFile &w) { w.tensors["model.decoder.embed_tokens.weight"] = torch::zeros({51864, 64}); }, 4, "the vocabulary has 51864 tokens"},
        {"an output projection of another width", [](TensorFile &w) { w.tensors["proj_out.weight"] = torch::zeros({51865, 32}); }, 4, "proj_out.weight is"},
        {"not 80 mel bins", [](TensorFile &w) { w.tensors["model.encoder.conv1.weight"] = torch::zeros({64, 128, 3}); }, 4, "conv1.weight is"},
        {"positions that are not 1500", [](TensorFile &w) { w.tensors["model.encoder.embed_positions.weight"] = torch::zeros({1000, 64}); }, 4, "embed_positions.weight is"},
    };
    for (const Case &c : cases) {
        TensorFile w = readSafeTensors(file("tiny-whisper.safetensors"));
        c.change(w);
        const auto problem = speech::modelProblem(w, c.heads, c.heads);
        ASSERT_TRUE(problem.has_value()) << c.what;
        EXPECT_NE(problem->find(c.reason), std::string::npos) << c.what << ": " << *problem;
        EXPECT_THROW(speech::SpeechModel(w, c.heads, c.heads), std::runtime_error) << c.what;
    }
    EXPECT_FALSE(speech::modelProblem(readSafeTensors(file("tiny-whisper.safetensors")), 4, 4).has_value());
}

// A model whose every decoder output is one fixed vector, so that the logits are what the
// test makes them: the hint decides only when the detection is unsure, a window that is
// likely silence is skipped, and otherwise segments follow the timestamp pairs, window after
// window.
TEST(SpeechTranscriber, TheHintNoSpeechSkipAndSegmentsFollowTheRules)
{
    const auto transcribe = [](int64_t boostedRow, const std::vector<int16_t> &samples, std::vector<double> temperatures = {}) {
        TensorFile w = readSafeTensors(file("tiny-whisper.safetensors"));
        w.tensors["model.decoder.layer_norm.weight"] = torch::zeros({64});
        w.tensors["model.decoder.layer_norm.bias"] = torch::ones({64});
        torch::Tensor output = torch::zeros({speech::tokens::kVocabulary, 64});
        if (boostedRow >= 0) output[boostedRow] = torch::full({64}, 0.3); // a logit of 19.2 against 0
        w.tensors["proj_out.weight"] = output;
        const speech::SpeechModel model = tinyModel(w);
        speech::Transcriber transcriber(model, tokenizer());
        if (!temperatures.empty()) transcriber.setTemperatures(temperatures);
        struct {
            std::string language;
            double probability = 0;
            std::vector<speech::Segment> segments;
            double progress = 0;
        } out;
        speech::Transcriber::Events events;
        events.language = [&](const std::string &code, double p) {
            out.language = code;
            out.probability = p;
        };
        events.segment = [&](const speech::Segment &s) { out.segments.push_back(s); };
        events.progress = [&](double p, int64_t, int64_t) { out.progress = p; };
        transcriber.transcribe(samples.data(), int64_t(samples.size()), "de", events);
        return out;
    };
    const std::vector<int16_t> english = readWav("audio/english.wav");

    // Likely silence, and its text unlikely: skipped whole.
    const auto silent = transcribe(speech::tokens::kNoSpeech, english);
    EXPECT_EQ(silent.language, "de");
    EXPECT_NEAR(silent.probability, 1.0 / 99, 1e-6);
    EXPECT_TRUE(silent.segments.empty());
    EXPECT_EQ(silent.progress, 1.0);

    // A sure detection is kept whatever the hint.
    const auto japanese = transcribe(speech::tokens::kFirstLanguage + 7, std::vector<int16_t>(16000, 0));
    EXPECT_EQ(japanese.language, "ja");
    EXPECT_GT(japanese.probability, 0.99);

    // All logits equal: <|0.00|> "!" <|0.02|><|0.02|> "!" <|0.04|>... (the first allowed id of
    // each step), so every segment is 0.02 s long and each window starts at the last pair.
    // Greedily only: text this unlikely would otherwise be sampled again at higher temperatures.
    const auto flat = transcribe(-1, english, {0.0});
    ASSERT_GT(flat.segments.size(), 100u);
    EXPECT_EQ(flat.segments[0].start, 0.0);
    EXPECT_NEAR(flat.segments[0].end, 0.02, 1e-9);
    EXPECT_EQ(flat.segments[0].text, "!");
    for (size_t i = 1; i < flat.segments.size(); ++i) {
        const speech::Segment &s = flat.segments[i];
        if (s.end < 3.83) {
            EXPECT_NEAR(s.end - s.start, 0.02, 1e-9) << i;
        }
        EXPECT_GE(s.start, flat.segments[i - 1].end - 1e-9) << i;
    }
    EXPECT_EQ(flat.progress, 1.0);
    // The last window runs past the recording's end (3.83 s); its moments stop there.
    EXPECT_LT(flat.segments.back().start, 3.83);
    EXPECT_LE(flat.segments.back().end, 3.83);
}

namespace {

// A model whose decoder writes what a script says. Its layers add nothing, so the state at a
// position is that position's embedding alone: each scripted position gets one of 63 slots,
// and the output projection gives each slot its own logits (unscripted positions give every
// token 0). The first token sampled after the plain prompt comes from position 2.
struct Script {
    std::map<int64_t, int64_t> slotOf;                          // position -> slot
    std::vector<std::vector<std::pair<int64_t, float>>> logits; // slot -> {token, logit}
    std::function<void(TensorFile &)> alter;                    // any change beyond the script
};

speech::SpeechModel scriptedModel(const Script &script)
{
    TensorFile w = readSafeTensors(file("tiny-whisper.safetensors"));
    constexpr int64_t d = 64, vocabulary = speech::tokens::kVocabulary;
    for (int i = 0; i < 2; ++i)
        for (const char *p : {"self_attn.out_proj", "encoder_attn.out_proj", "fc2"}) {
            const std::string name = "model.decoder.layers." + std::to_string(i) + "." + p;
            w.tensors[name + ".weight"] = torch::zeros_like(w.at(name + ".weight"));
            w.tensors[name + ".bias"] = torch::zeros({d});
        }
    w.tensors["model.decoder.embed_tokens.weight"] = torch::zeros({vocabulary, d});
    w.tensors["model.decoder.layer_norm.weight"] = torch::ones({d});
    w.tensors["model.decoder.layer_norm.bias"] = torch::zeros({d});
    torch::Tensor positions = torch::zeros({448, d});
    for (const auto &[position, slot] : script.slotOf) positions[position][slot] = 10.0f;
    w.tensors["model.decoder.embed_positions.weight"] = positions;
    // The normalised embedding of slot j is (10 e_j - 10/64) / deviation; a row summing to
    // zero gives it 10 row[j] / deviation.
    const double deviation = std::sqrt(100.0 / 64.0 * 63.0 / 64.0 + 1e-5);
    torch::Tensor rows = torch::zeros({vocabulary, d});
    for (size_t slot = 0; slot < script.logits.size(); ++slot)
        for (const auto &[token, logit] : script.logits[slot]) {
            const float v = float(logit * deviation / 10.0);
            rows[token][int64_t(slot)] += v;
            rows[token][d - 1] -= v;
        }
    w.tensors["proj_out.weight"] = rows;
    if (script.alter) script.alter(w);
    const auto [encoderHeads, decoderHeads] = speech::readHeadCounts(file("config.json"));
    return speech::SpeechModel(std::move(w), encoderHeads, decoderHeads);
}

// `reports` receives the signs of work in order: "again at 0.2, 0 of 2 windows done", "0.75 done, 1 of 2".
std::vector<speech::Segment> transcribeScripted(const Script &script, double seconds, QStringList *reports = nullptr)
{
    const speech::SpeechModel model = scriptedModel(script);
    speech::Transcriber transcriber(model, tokenizer());
    std::vector<speech::Segment> segments;
    speech::Transcriber::Events events;
    events.segment = [&](const speech::Segment &s) { segments.push_back(s); };
    if (reports) {
        events.fallback = [&](double temperature, int64_t done, int64_t windows) {
            *reports << QStringLiteral("again at %1, %2 of %3 windows done").arg(temperature).arg(done).arg(windows);
        };
        events.progress = [&](double share, int64_t done, int64_t windows) {
            *reports << QStringLiteral("%1 done, %2 of %3").arg(share).arg(done).arg(windows);
        };
    }
    const std::vector<int16_t> silence(size_t(seconds * 16000), 0);
    transcriber.transcribe(silence.data(), int64_t(silence.size()), "en", events);
    return segments;
}

constexpr int64_t kYou = 291; // " you"

int64_t timestamp(double seconds) { return speech::tokens::kTimestampBegin + int64_t(std::lround(seconds / 0.02)); }

} // namespace

// A segment whose text is only whitespace of any kind the model's own tools strip is blank:
// not sent, and no context. Text that merely looks empty (a zero-width space) is kept.
TEST(SpeechTranscriber, SegmentsOfOnlyWhitespaceOfAnyKindAreBlank)
{
    const struct {
        const char *what;
        std::vector<int64_t> tokens; // byte-level tokens of the text
        bool blank;
    } cases[] = {
        {"tab and space", {197, 220}, true},
        {"file separator U+001C", {216}, true},
        {"unit separator U+001F", {219}, true},
        {"next line U+0085", {126, 227}, true},
        {"no-break space U+00A0", {126, 254}, true},
        {"ogham space mark U+1680", {157, 248, 222}, true},
        {"em space U+2003", {158, 222, 225}, true},
        {"line separator U+2028", {158, 222, 101}, true},
        {"narrow no-break space U+202F", {158, 222, 107}, true},
        {"medium mathematical space U+205F", {158, 223, 253}, true},
        {"ideographic space U+3000", {220, 159, 222, 222}, true},
        {"zero-width space U+200B", {158, 222, 233}, false},
        {"byte order mark U+FEFF", {171, 119, 123}, false},
        {"ideographic space around a letter", {159, 222, 222, 87, 159, 222, 222}, false},
    };
    for (const auto &c : cases) {
        // <|0.00|> text <|1.00|> <|endoftext|>, each as sure as can be.
        Script script;
        std::vector<int64_t> said{timestamp(0)};
        said.insert(said.end(), c.tokens.begin(), c.tokens.end());
        said.insert(said.end(), {timestamp(1), speech::tokens::kEndOfText});
        for (size_t i = 0; i < said.size(); ++i) {
            script.slotOf[int64_t(2 + i)] = int64_t(i);
            script.logits.push_back({{said[i], 30.0f}});
        }
        const std::vector<speech::Segment> segments = transcribeScripted(script, 2.0);
        if (c.blank) {
            EXPECT_TRUE(segments.empty()) << c.what << ": " << (segments.empty() ? "" : segments[0].text);
        } else {
            ASSERT_EQ(segments.size(), 1u) << c.what;
            EXPECT_EQ(segments[0].text, tokenizer().decode(c.tokens)) << c.what;
            EXPECT_EQ(segments[0].end, 1.0) << c.what;
        }
    }
}

// A decoder stuck on " you you you ..." at temperature 0 is sampled again at higher
// temperatures; the first that gives text which neither repeats itself nor is unlikely is
// kept, the same every time. When none does, the last decoding is kept, and text sampled
// that hot is no context for the next window (which, given context, would start elsewhere).
TEST(SpeechTranscriber, ALoopingWindowIsDecodedAgainAtHigherTemperatures)
{
    // " you" is barely likelier than the end: the greedy decoding never ends, samples soon do.
    Script escapes;
    escapes.slotOf[2] = 0;
    escapes.logits.push_back({{timestamp(0), 30.0f}});
    escapes.logits.push_back({{kYou, 20.0f}, {speech::tokens::kEndOfText, 19.9f}});
    for (int64_t p = 3; p < 448; ++p) escapes.slotOf[p] = 1;
    const std::vector<speech::Segment> once = transcribeScripted(escapes, 2.0);
    ASSERT_EQ(once.size(), 1u);
    const std::string &text = once[0].text;
    EXPECT_FALSE(text.empty());
    EXPECT_LT(text.size(), 4u * 10) << text;
    EXPECT_LE(speech::compressionRatio(speech::stripped(text)), 2.4) << text;
    for (size_t i = 0; i < text.size(); i += 4) EXPECT_EQ(text.substr(i, 4), " you") << text;
    const std::vector<speech::Segment> again = transcribeScripted(escapes, 2.0);
    ASSERT_EQ(again.size(), 1u);
    EXPECT_EQ(again[0].text, text);

    // The end is far less likely: every temperature loops. Without context a window starts at
    // <|0.50|> (position 2); with one, at <|0.00|> (the loop's own first timestamp).
    Script loops;
    loops.slotOf[2] = 0;
    loops.logits.push_back({{timestamp(0.5), 30.0f}});
    loops.logits.push_back({{kYou, 20.0f}, {speech::tokens::kEndOfText, 15.0f}, {timestamp(0), 25.0f}});
    for (int64_t p = 3; p < 448; ++p) loops.slotOf[p] = 1;
    QStringList reports;
    const std::vector<speech::Segment> windows = transcribeScripted(loops, 40.0, &reports);
    // Each temperature a window is decoded again at is announced before that decoding, which
    // for the best of five takes as long as a window's first: a sign of work that the app
    // sees long before the time a whole fallback takes.
    QStringList expected;
    for (int done = 0; done < 2; ++done) {
        for (const char *t : {"0.2", "0.4", "0.6", "0.8", "1"})
            expected << QStringLiteral("again at %1, %2 of 2 windows done").arg(QLatin1String(t)).arg(done);
        expected << QStringLiteral("%1 done, %2 of 2").arg(done == 0 ? "0.75" : "1").arg(done + 1);
    }
    EXPECT_EQ(reports, expected);
    ASSERT_EQ(windows.size(), 2u);
    // A window's one open timestamp ends its one segment.
    EXPECT_EQ(windows[0].start, 0.0);
    EXPECT_DOUBLE_EQ(windows[0].end, 0.5);
    EXPECT_DOUBLE_EQ(windows[1].start, 30.0);
    EXPECT_DOUBLE_EQ(windows[1].end, 30.5);
}

// As the model's own tools measure repetition: zlib's default compression of the UTF-8.
TEST(SpeechTranscriber, CompressionRatioIsTheTextsOverItsZlibCompression)
{
    std::string you9, you50, harbour;
    for (int i = 0; i < 9; ++i) you9 += " you";
    for (int i = 0; i < 50; ++i) you50 += " you";
    for (int i = 0; i < 3; ++i) harbour += "港の市場へようこそ";
    const struct {
        std::string text;
        double ratio;
    } cases[] = {{"", 0.0}, {"hello", 5.0 / 13}, {you9, 36.0 / 14}, {you50, 200.0 / 15}, {harbour, 81.0 / 40},
                 {"The quick brown fox jumps over the lazy dog.", 44.0 / 51}};
    for (const auto &c : cases) EXPECT_DOUBLE_EQ(speech::compressionRatio(c.text), c.ratio) << c.text;
}

// The five samples of a temperature are decoded side by side as one batch. Each is the
// decoding it would be alone with the same seed, bit for bit, whether it runs its full length
// or ends early while the others go on; the window keeps the one likeliest per token.
TEST(SpeechDecoding, SamplesDecodedAsOneBatchAreEachTheDecodingAlone)
{
    const std::vector<int64_t> initial{speech::tokens::kStartOfTranscript, speech::tokens::kFirstLanguage,
                                       speech::tokens::kTranscribe};
    const std::vector<uint64_t> seeds{11, 22, 33, 44, 55};
    // The tiny model on real sound (its attention at work), and a scripted one whose samples
    // end at random (" you" barely likelier than the end).
    Script escapes;
    escapes.slotOf[2] = 0;
    escapes.logits.push_back({{timestamp(0), 30.0f}});
    escapes.logits.push_back({{kYou, 20.0f}, {speech::tokens::kEndOfText, 19.9f}});
    for (int64_t p = 3; p < 448; ++p) escapes.slotOf[p] = 1;
    const speech::SpeechModel tiny = tinyModel(), scripted = scriptedModel(escapes);
    const torch::Tensor sound = readFloats("tensors/english.w0.mel.f32", {80, 3000});
    const struct {
        const char *what;
        const speech::SpeechModel &model;
        bool fixedLength;
        double temperature;
        bool someEnd; // some samples end before the others
    } cases[] = {
        {"tiny, free", tiny, false, 0.6, false},
        {"tiny, fixed length", tiny, true, 1.0, false},
        {"scripted, ending early", scripted, false, 0.8, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const torch::Tensor audio = c.model.encode(sound);
        speech::Transcriber transcriber(c.model, tokenizer());
        const std::vector<speech::Sampled> batch =
            transcriber.decodeSamples(audio, initial, 0, true, 40, c.fixedLength, c.temperature, seeds);
        ASSERT_EQ(batch.size(), seeds.size());
        std::set<size_t> lengths;
        for (size_t k = 0; k < seeds.size(); ++k) {
            const std::vector<speech::Sampled> alone =
                transcriber.decodeSamples(audio, initial, 0, true, 40, c.fixedLength, c.temperature, {seeds[k]});
            ASSERT_EQ(alone.size(), 1u);
            EXPECT_EQ(batch[k].tokens, alone[0].tokens) << k;
            EXPECT_EQ(batch[k].logProbability, alone[0].logProbability) << k;
            EXPECT_EQ(batch[k].ended, alone[0].ended) << k;
            lengths.insert(batch[k].tokens.size());
        }
        EXPECT_NE(batch[0].tokens, batch[1].tokens); // each sample draws its own numbers
        EXPECT_EQ(lengths.size() > 1, c.someEnd);

        // A window's decoding at a temperature draws the five seeds from the transcriber's
        // generator (its default start here; transcribe() starts it from a fixed seed).
        std::mt19937_64 random;
        std::vector<uint64_t> drawn;
        for (int i = 0; i < speech::Transcriber::kBestOf; ++i) drawn.push_back(random());
        const std::vector<speech::Sampled> samples =
            transcriber.decodeSamples(audio, initial, 0, true, 40, c.fixedLength, c.temperature, drawn);
        size_t best = 0;
        const auto mean = [&](size_t k) { return samples[k].logProbability / double(std::max<size_t>(1, samples[k].tokens.size())); };
        for (size_t k = 1; k < samples.size(); ++k)
            if (mean(k) > mean(best)) best = k;
        speech::Transcriber fresh(c.model, tokenizer());
        const speech::WindowDecoding window =
            fresh.decodeWindow(audio, initial, 0, true, 40, c.fixedLength, c.temperature, speech::Transcriber::kBestOf);
        EXPECT_EQ(window.tokens, samples[best].tokens);
        EXPECT_EQ(window.averageLogProbability, samples[best].logProbability / double(samples[best].tokens.size() + 1));
    }
}

// A model whose numbers are finite for the prompt and its first token but overflow once " you"
// is decoded (as the check at install cannot see) fails the transcription with the model's
// fault instead of sampling words from numbers that are not numbers.
TEST(SpeechTranscriber, ADecoderStepWhoseLogitsAreNotFiniteFailsTheTranscription)
{
    Script script;
    script.slotOf[2] = 0;
    script.logits.push_back({{timestamp(0), 30.0f}});
    script.logits.push_back({{kYou, 30.0f}, {speech::tokens::kEndOfText, 15.0f}});
    for (int64_t p = 3; p < 448; ++p) script.slotOf[p] = 1;
    script.alter = [](TensorFile &w) {
        // " you" decoded at position 4 sums two of the largest finite floats.
        w.tensors["model.decoder.embed_tokens.weight"][kYou][62] = 3e38f;
        w.tensors["model.decoder.embed_positions.weight"][4][62] = 3e38f;
    };
    const speech::SpeechModel model = scriptedModel(script);
    EXPECT_FALSE(model.numbersProblem(torch::zeros({model.sizes().audioPositions, model.sizes().width})));
    speech::Transcriber transcriber(model, tokenizer());
    for (const std::vector<double> &temperatures : {std::vector<double>{0.0}, std::vector<double>{0.5}}) {
        transcriber.setTemperatures(temperatures);
        int segments = 0;
        speech::Transcriber::Events events;
        events.segment = [&](const speech::Segment &) { ++segments; };
        const std::vector<int16_t> silence(16000 * 2, 0);
        try {
            transcriber.transcribe(silence.data(), int64_t(silence.size()), "en", events);
            ADD_FAILURE() << "transcribed at " << temperatures[0];
        } catch (const std::runtime_error &e) {
            EXPECT_STREQ(e.what(), speech::kDecoderNotFinite);
        }
        EXPECT_EQ(segments, 0);
    }
}
