/*
 * Turns 16-bit samples into timed text segments, one log-mel window after another. transcribe
 * detects the language once on the first window's encoding. For each window it builds a prompt of
 * earlier text and start tokens. decodeWithFallback retries decodeWindow at each temperature of
 * m_temperatures until the text is neither repetitive nor unlikely, or is judged silence.
 * decodeWindow draws seeds from m_random and has decodeSamples run all samples as one batch in
 * m_state, which each begin call resets. transcribe then splits the chosen tokens at timestamp
 * pairs, reports segments and advances seek.
 */
#include "SpeechTranscriber.h"
#include "SpeechFrontEnd.h"
#include "SpeechRules.h"
#include "SpeechTokens.h"

#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace speech {

namespace {

// A window whose no-speech probability is above this, and whose text is unlikely, is silence.
constexpr double kNoSpeechThreshold = 0.6;
// A window's average log probability below this makes its text unlikely, a reason to retry and
// part of the silence test.
constexpr double kLogProbabilityThreshold = -1.0;
// A window's text that compresses better than this repeats itself.
constexpr double kCompressionRatioThreshold = 2.4;
// Above this, what was sampled is too far from the likeliest text to steer the next window.
constexpr double kContextTemperatureLimit = 0.5;
// m_random is reseeded with this at the start of every transcribe, so the same samples draw the
// same seeds each time.
constexpr uint64_t kSeed = 0x5eed;
// One timestamp step spans this many spectrogram frames; it turns a timestamp token into a frame
// count for seek.
constexpr int64_t kFramesPerTimestamp = 2;
constexpr double kSecondsPerFrame = double(kHop) / double(kSampleRate);

// Keeps the top 53 bits of a 64-bit draw and scales them by 2^-53: uniform in [0, 1), never 1.
double uniform(std::mt19937_64 &random) { return double(random() >> 11) * 0x1.0p-53; }

// A model whose numbers overflow writes one token for every word: the request fails instead.
void requireFinite(const float *values, size_t count)
{
    // Any NaN or infinity throws kDecoderNotFinite.
    for (size_t i = 0; i < count; ++i)
        if (!std::isfinite(values[i])) throw std::runtime_error(kDecoderNotFinite);
}

} // namespace

double compressionRatio(const std::string &text)
{
    // Empty text gives 0, which never passes the repetition threshold.
    if (text.empty()) return 0;
    // compressBound sizes the buffer, and compress overwrites size with the compressed length. So
    // 100 bytes that compress to 40 give 2.5, above 2.4.
    uLongf size = compressBound(uLong(text.size()));
    std::vector<Bytef> compressed(size);
    if (compress(compressed.data(), &size, reinterpret_cast<const Bytef *>(text.data()), uLong(text.size())) != Z_OK)
        throw std::runtime_error("cannot compress a window's text");
    return double(text.size()) / double(size);
}

Transcriber::Transcriber(const SpeechModel &model, const SpeechTokenizer &tokenizer) : m_model(model), m_tokenizer(tokenizer)
{
}

std::vector<double> Transcriber::languageProbabilities(const torch::Tensor &audio)
{
    m_model.begin(m_state, audio);
    // Only start-of-transcript, at position 0, is decoded. The 99 language logits get a softmax in
    // double, in the same order as the tokenizer's languages().
    const torch::Tensor logits = m_model.decode(m_state, {tokens::kStartOfTranscript}, {0})[0];
    requireFinite(logits.data_ptr<float>(), size_t(logits.numel()));
    const torch::Tensor languages = logits.narrow(0, tokens::kFirstLanguage, tokens::kLanguageCount).to(torch::kFloat64);
    const torch::Tensor p = languages.softmax(0).contiguous();
    return std::vector<double>(p.data_ptr<double>(), p.data_ptr<double>() + p.numel());
}

std::vector<Sampled> Transcriber::decodeSamples(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                                bool withTimestamps, int64_t sampleLength, bool fixedLength, double temperature,
                                                const std::vector<uint64_t> &seeds, double *noSpeech)
{
    const int64_t vocabulary = m_model.sizes().vocabulary;
    // With no seeds (temperature 0) a single decoding runs.
    const size_t context = size_t(m_model.sizes().textPositions), count = std::max<size_t>(1, seeds.size());
    m_model.begin(m_state, audio);
    const int64_t last = int64_t(initial.size()) - 1;
    // Logits are returned at two positions: start-of-transcript, for the no-speech probability
    // over the whole vocabulary, and the prompt's last token, for the first choice.
    const torch::Tensor prompt = m_model.decode(m_state, initial, {int64_t(sotIndex), last}).contiguous();
    requireFinite(prompt.data_ptr<float>(), size_t(prompt.numel()));
    if (noSpeech) *noSpeech = prompt[0].softmax(0)[tokens::kNoSpeech].item<double>();
    // Every decoding continues from the prompt, whose keys and values each slot starts with.
    m_logits.resize(count * size_t(vocabulary));
    for (size_t k = 0; k < count; ++k) std::copy_n(prompt[1].data_ptr<float>(), vocabulary, &m_logits[k * size_t(vocabulary)]);
    // Slots for the other decodings are made only when there is more than one.
    if (count > 1) m_model.branch(m_state, int64_t(count));

    // sum accumulates the chosen tokens' log probabilities; ended is set by end-of-text, and going
    // clears once a run stops.
    struct Run {
        std::mt19937_64 random;
        std::vector<int64_t> tokens;
        double sum = 0;
        bool ended = false, going = true;
    };
    std::vector<Run> runs(count);
    for (size_t k = 0; k < count; ++k) {
        if (k < seeds.size()) runs[k].random.seed(seeds[k]);
        runs[k].tokens = initial;
    }
    std::vector<int64_t> ids, slots;
    std::vector<Choice> choices(count);
    // A decoding's next token from its own logits, rules and random numbers alone.
    const auto choose = [&](size_t k) {
        Run &run = runs[k];
        if (!run.going) return;
        float *logits = &m_logits[k * size_t(vocabulary)];
        // Rules see the run's whole history and the prompt's length. Banning end-of-text under
        // fixedLength makes every run take all sampleLength steps.
        applyDecodingRules(logits, vocabulary, run.tokens, initial.size(), withTimestamps);
        if (fixedLength) logits[size_t(tokens::kEndOfText)] = -INFINITY;
        choices[k] = temperature > 0 ? sampledToken(logits, vocabulary, temperature, uniform(run.random))
                                     : bestToken(logits, vocabulary);
    };
    for (int64_t step = 0; step < sampleLength; ++step) {
        ids.clear();
        slots.clear();
        // The samples' choices, each over the whole vocabulary, on the step's threads at once.
        if (count > 1) m_state.workers->run({int64_t(count)}, [&](size_t, int64_t k, int) { choose(size_t(k)); });
        else choose(0);
        for (size_t k = 0; k < count; ++k) {
            Run &run = runs[k];
            if (!run.going) continue;
            const Choice c = choices[k];
            run.sum += c.logProbability;
            run.tokens.push_back(c.id);
            if (c.id == tokens::kEndOfText) run.ended = true;
            // A run stops on end-of-text, on passing the text context, or at the last step. A
            // token chosen at step sampleLength-1 is kept but never decoded.
            run.going = !run.ended && run.tokens.size() <= context && step + 1 < sampleLength;
            if (!run.going) continue;
            ids.push_back(c.id);
            slots.push_back(int64_t(k));
        }
        // Every run has stopped, so no step is decoded.
        if (ids.empty()) break;
        m_stepLogits.resize(ids.size() * size_t(vocabulary));
        // Results come in ids order and go back to each slot's row. Rows of stopped runs keep old
        // logits, which choose never reads again.
        m_model.decodeSlots(m_state, ids, slots, m_stepLogits.data());
        requireFinite(m_stepLogits.data(), m_stepLogits.size());
        for (size_t j = 0; j < slots.size(); ++j)
            std::copy_n(&m_stepLogits[j * size_t(vocabulary)], vocabulary, &m_logits[size_t(slots[j]) * size_t(vocabulary)]);
    }
    std::vector<Sampled> out;
    for (const Run &run : runs)
        out.push_back({std::vector<int64_t>(run.tokens.begin() + int64_t(initial.size()), run.tokens.end() - (run.ended ? 1 : 0)),
                       run.sum, run.ended});
    return out;
}

WindowDecoding Transcriber::decodeWindow(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                         bool withTimestamps, int64_t sampleLength, bool fixedLength, double temperature,
                                         int samples)
{
    WindowDecoding out;
    out.temperature = temperature;
    std::vector<uint64_t> seeds;
    // One seed per sample, at least one, and only when sampling; greedy decoding draws none from
    // m_random.
    if (temperature > 0)
        for (int i = 0; i < std::max(1, samples); ++i) seeds.push_back(m_random());
    const std::vector<Sampled> decodings = decodeSamples(audio, initial, sotIndex, withTimestamps, sampleLength, fixedLength,
                                                         temperature, seeds, &out.noSpeechProbability);
    // The likeliest per token, the first of equals.
    const auto score = [](const Sampled &s) { return s.logProbability / double(std::max<size_t>(1, s.tokens.size())); };
    const Sampled *best = &decodings.front();
    for (const Sampled &s : decodings)
        if (score(s) > score(*best)) best = &s;
    out.tokens = best->tokens;
    out.ended = best->ended;
    // Divides by one more than the kept tokens; for an ended run the end-of-text's log probability
    // is in the sum.
    out.averageLogProbability = best->logProbability / double(out.tokens.size() + 1);
    // Measured on the stripped text without timestamps.
    out.compressionRatio = compressionRatio(stripped(m_tokenizer.decode(out.tokens)));
    return out;
}

WindowDecoding Transcriber::decodeWithFallback(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                               int64_t sampleLength, const std::function<void(double)> &retrying,
                                               bool fixedLength)
{
    WindowDecoding result;
    // Stops at the first result that is silence, or neither compresses above 2.4 nor is unlikely;
    // if none does, the last temperature's result is returned. retrying is called before each
    // retry, never before the first try.
    for (size_t i = 0; i < m_temperatures.size(); ++i) {
        const double temperature = m_temperatures[i];
        if (i > 0 && retrying) retrying(temperature);
        result = decodeWindow(audio, initial, sotIndex, true, sampleLength, fixedLength, temperature,
                              temperature > 0 ? kBestOf : 1);
        const bool unlikely = result.averageLogProbability < kLogProbabilityThreshold;
        const bool silence = result.noSpeechProbability > kNoSpeechThreshold && unlikely;
        if (silence || !(result.compressionRatio > kCompressionRatioThreshold || unlikely)) break;
    }
    return result;
}

void Transcriber::transcribe(const int16_t *samples, int64_t count, const std::string &hint, const Events &events,
                             int64_t fixedTokens)
{
    m_random.seed(kSeed);
    const LogMel mel(samples, count);
    const int64_t content = mel.contentFrames();
    const double duration = double(count) / double(kSampleRate);

    // The language of the first 30 s of the spectrogram (the silence after a short recording
    // included); the hint when the detection is unsure.
    const torch::Tensor detectionAudio = m_model.encode(mel.frames(0, kWindowFrames));
    const std::vector<double> languages = languageProbabilities(detectionAudio);
    // The hint replaces the likeliest language only when that language's probability is below 0.5
    // and the hint is one of the tokenizer's codes.
    size_t language = size_t(std::max_element(languages.begin(), languages.end()) - languages.begin());
    const std::vector<std::string> &codes = m_tokenizer.languages();
    if (languages[language] < 0.5) {
        const auto hinted = std::find(codes.begin(), codes.end(), hint);
        if (hinted != codes.end()) language = size_t(hinted - codes.begin());
    }
    if (events.language) events.language(codes[language], languages[language]);

    const std::vector<int64_t> start{tokens::kStartOfTranscript, tokens::kFirstLanguage + int64_t(language), tokens::kTranscribe};
    // Earlier text is limited to textPositions/2 - 1 tokens and the sample length to
    // textPositions/2, so with 448 positions a window has at most 223 previous tokens and 224
    // sampled.
    const size_t promptLimit = size_t(m_model.sizes().textPositions / 2 - 1);
    const int64_t sampleLength = fixedTokens > 0 ? fixedTokens : m_model.sizes().textPositions / 2;
    std::vector<int64_t> previous; // the text tokens so far: the next window's context
    int64_t seek = 0, windowsDone = 0;
    // Ceiling division: kWindowFrames + 1 frames make 2 windows.
    const auto windowsOf = [](int64_t frames) { return (frames + kWindowFrames - 1) / kWindowFrames; };
    while (seek < content) {
        const double offset = double(seek) * kSecondsPerFrame;
        const int64_t windowFrames = std::min(kWindowFrames, content - seek);
        // A recording of 30 s or more fills the first window with the frames the language was
        // detected on: that encoding serves again.
        const torch::Tensor audio = seek == 0 && content >= kWindowFrames ? detectionAudio : m_model.encode(mel.window(seek));

        std::vector<int64_t> initial;
        if (!previous.empty()) {
            initial.push_back(tokens::kStartOfPrevious);
            // The newest promptLimit tokens of previous follow kStartOfPrevious; sotIndex then
            // marks where start-of-transcript lands.
            initial.insert(initial.end(), previous.end() - int64_t(std::min(promptLimit, previous.size())), previous.end());
        }
        const size_t sotIndex = initial.size();
        initial.insert(initial.end(), start.begin(), start.end());
        // A fixed length measures the speed of ordinary speech, which is never decoded again.
        const auto retrying = [&](double temperature) {
            if (events.fallback) events.fallback(temperature, windowsDone, windowsDone + windowsOf(content - seek));
        };
        const WindowDecoding result = fixedTokens > 0 ? decodeWindow(audio, initial, sotIndex, true, sampleLength, true)
                                                      : decodeWithFallback(audio, initial, sotIndex, sampleLength, retrying);
        ++windowsDone;

        const int64_t before = seek;
        const bool silent = result.noSpeechProbability > kNoSpeechThreshold &&
                            !(result.averageLogProbability > kLogProbabilityThreshold);
        // A silent window yields no segments, advances one whole window and leaves previous as it
        // was.
        if (silent && fixedTokens <= 0) {
            seek += windowFrames;
        } else {
            const std::vector<int64_t> &t = result.tokens;
            const auto isTimestamp = [&](size_t i) { return t[i] >= tokens::kTimestampBegin; };
            const auto at = [&](int64_t id) { return offset + double(id - tokens::kTimestampBegin) * tokens::kSecondsPerTimestamp; };
            // True when the tokens end in one timestamp preceded by text, so the last segment is
            // closed by a single timestamp rather than a pair.
            const bool singleTimestampEnding = t.size() >= 2 && !isTimestamp(t.size() - 2) && isTimestamp(t.size() - 1);
            std::vector<size_t> cuts; // after each pair of adjacent timestamps
            for (size_t i = 1; i < t.size(); ++i)
                if (isTimestamp(i - 1) && isTimestamp(i)) cuts.push_back(i);
            std::vector<std::pair<Segment, std::vector<int64_t>>> segments;
            const auto add = [&](double from, double to, size_t first, size_t end) {
                std::vector<int64_t> text;
                for (size_t i = first; i < end; ++i)
                    if (t[i] < tokens::kEndOfText) text.push_back(t[i]);
                segments.push_back({Segment{from, to, m_tokenizer.decode(text)}, std::vector<int64_t>(t.begin() + int64_t(first), t.begin() + int64_t(end))});
            };
            if (!cuts.empty()) {
                if (singleTimestampEnding) cuts.push_back(t.size());
                size_t from = 0;
                for (const size_t cut : cuts) {
                    add(at(t[from]), at(t[cut - 1]), from, cut);
                    from = cut;
                }
                if (singleTimestampEnding) seek += windowFrames;
                else seek += (t[from - 1] - tokens::kTimestampBegin) * kFramesPerTimestamp;
            } else {
                // Without pairs the window is one segment. It ends at the last timestamp unless
                // that is <|0.00|> or there is none, in which case it spans the whole window.
                double duration = double(windowFrames) * kSecondsPerFrame;
                for (size_t i = t.size(); i > 0; --i) {
                    if (!isTimestamp(i - 1)) continue;
                    if (t[i - 1] != tokens::kTimestampBegin) duration = double(t[i - 1] - tokens::kTimestampBegin) * tokens::kSecondsPerTimestamp;
                    break;
                }
                add(offset, offset + duration, 0, t.size());
                seek += windowFrames;
            }
            // A fixed length always moves one window. Otherwise a seek that did not advance, as
            // after a last timestamp of 0.00, moves one window too, so the loop always progresses.
            if (fixedTokens > 0 || seek <= before) seek = before + windowFrames;
            for (auto &[segment, ids] : segments) {
                // An instant or a blank is no segment, and no context for the next window.
                if (segment.start == segment.end || stripped(segment.text).empty()) continue;
                previous.insert(previous.end(), ids.begin(), ids.end());
                // Timestamps count from the window's start and may run past the recording's
                // end in its last window; the moments shown stay within the recording.
                if (segment.start >= duration) continue;
                segment.end = std::min(segment.end, duration);
                if (events.segment) events.segment(segment);
            }
            // Text sampled at a high temperature is not carried forward, so the next window starts
            // with no earlier text.
            if (result.temperature > kContextTemperatureLimit) previous.clear();
        }
        if (events.progress)
            events.progress(double(std::min(content, seek)) / double(std::max<int64_t>(content, 1)), windowsDone,
                            windowsDone + windowsOf(std::max<int64_t>(0, content - seek)));
    }
}

} // namespace speech
