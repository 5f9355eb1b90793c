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
constexpr double kLogProbabilityThreshold = -1.0;
// A window's text that compresses better than this repeats itself.
constexpr double kCompressionRatioThreshold = 2.4;
constexpr int kBestOf = 5;
// Above this, what was sampled is too far from the likeliest text to steer the next window.
constexpr double kContextTemperatureLimit = 0.5;
constexpr uint64_t kSeed = 0x5eed;
constexpr int64_t kFramesPerTimestamp = 2;
constexpr double kSecondsPerFrame = double(kHop) / double(kSampleRate);

} // namespace

double compressionRatio(const std::string &text)
{
    if (text.empty()) return 0;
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
    const torch::Tensor logits = m_model.decode(m_state, {tokens::kStartOfTranscript}, {0})[0];
    const torch::Tensor languages = logits.narrow(0, tokens::kFirstLanguage, tokens::kLanguageCount).to(torch::kFloat64);
    const torch::Tensor p = languages.softmax(0).contiguous();
    return std::vector<double>(p.data_ptr<double>(), p.data_ptr<double>() + p.numel());
}

WindowDecoding Transcriber::decodeWindow(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                         bool withTimestamps, int64_t sampleLength, bool fixedLength, double temperature,
                                         int samples)
{
    WindowDecoding out;
    out.temperature = temperature;
    const int64_t vocabulary = m_model.sizes().vocabulary;
    const size_t context = size_t(m_model.sizes().textPositions);
    m_model.begin(m_state, audio);
    const int64_t last = int64_t(initial.size()) - 1;
    const torch::Tensor prompt = m_model.decode(m_state, initial, {int64_t(sotIndex), last});
    out.noSpeechProbability = prompt[0].softmax(0)[tokens::kNoSpeech].item<double>();
    m_promptLogits.resize(size_t(vocabulary));
    m_logits.resize(size_t(vocabulary));
    std::copy_n(prompt[1].contiguous().data_ptr<float>(), vocabulary, m_promptLogits.data());

    double bestScore = -INFINITY, bestSum = 0;
    for (int sample = 0; sample < std::max(1, samples); ++sample) {
        // Every sample continues from the prompt, whose keys and values stay in the cache.
        m_state.length = int64_t(initial.size());
        std::copy(m_promptLogits.begin(), m_promptLogits.end(), m_logits.begin());
        std::vector<int64_t> tokens = initial;
        double sum = 0;
        bool ended = false;
        for (int64_t step = 0; step < sampleLength; ++step) {
            applyDecodingRules(m_logits.data(), vocabulary, tokens, initial.size(), withTimestamps);
            if (fixedLength) m_logits[size_t(tokens::kEndOfText)] = -INFINITY;
            const Choice c = temperature > 0 ? sampledToken(m_logits.data(), vocabulary, temperature, uniform())
                                             : bestToken(m_logits.data(), vocabulary);
            sum += c.logProbability;
            tokens.push_back(c.id);
            if (c.id == tokens::kEndOfText) {
                ended = true;
                break;
            }
            if (tokens.size() > context || step + 1 == sampleLength) break;
            const torch::Tensor next = m_model.decode(m_state, {c.id}, {0});
            std::copy_n(next.data_ptr<float>(), vocabulary, m_logits.data());
        }
        const std::vector<int64_t> sampled(tokens.begin() + int64_t(initial.size()), tokens.end() - (ended ? 1 : 0));
        // The likeliest per token, the first of equals.
        const double score = sum / double(std::max<size_t>(1, sampled.size()));
        if (sample == 0 || score > bestScore) {
            bestScore = score;
            bestSum = sum;
            out.tokens = sampled;
            out.ended = ended;
        }
    }
    out.averageLogProbability = bestSum / double(out.tokens.size() + 1);
    out.compressionRatio = compressionRatio(stripped(m_tokenizer.decode(out.tokens)));
    return out;
}

WindowDecoding Transcriber::decodeWithFallback(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                               int64_t sampleLength)
{
    WindowDecoding result;
    for (const double temperature : m_temperatures) {
        result = decodeWindow(audio, initial, sotIndex, true, sampleLength, false, temperature, temperature > 0 ? kBestOf : 1);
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
    size_t language = size_t(std::max_element(languages.begin(), languages.end()) - languages.begin());
    const std::vector<std::string> &codes = m_tokenizer.languages();
    if (languages[language] < 0.5) {
        const auto hinted = std::find(codes.begin(), codes.end(), hint);
        if (hinted != codes.end()) language = size_t(hinted - codes.begin());
    }
    if (events.language) events.language(codes[language], languages[language]);

    const std::vector<int64_t> start{tokens::kStartOfTranscript, tokens::kFirstLanguage + int64_t(language), tokens::kTranscribe};
    const size_t promptLimit = size_t(m_model.sizes().textPositions / 2 - 1);
    const int64_t sampleLength = fixedTokens > 0 ? fixedTokens : m_model.sizes().textPositions / 2;
    std::vector<int64_t> previous; // the text tokens so far: the next window's context
    int64_t seek = 0;
    while (seek < content) {
        const double offset = double(seek) * kSecondsPerFrame;
        const int64_t windowFrames = std::min(kWindowFrames, content - seek);
        // A recording of 30 s or more fills the first window with the frames the language was
        // detected on: that encoding serves again.
        const torch::Tensor audio = seek == 0 && content >= kWindowFrames ? detectionAudio : m_model.encode(mel.window(seek));

        std::vector<int64_t> initial;
        if (!previous.empty()) {
            initial.push_back(tokens::kStartOfPrevious);
            initial.insert(initial.end(), previous.end() - int64_t(std::min(promptLimit, previous.size())), previous.end());
        }
        const size_t sotIndex = initial.size();
        initial.insert(initial.end(), start.begin(), start.end());
        // A fixed length measures the speed of ordinary speech, which is never decoded again.
        const WindowDecoding result = fixedTokens > 0 ? decodeWindow(audio, initial, sotIndex, true, sampleLength, true)
                                                      : decodeWithFallback(audio, initial, sotIndex, sampleLength);

        const int64_t before = seek;
        const bool silent = result.noSpeechProbability > kNoSpeechThreshold &&
                            !(result.averageLogProbability > kLogProbabilityThreshold);
        if (silent && fixedTokens <= 0) {
            seek += windowFrames;
        } else {
            const std::vector<int64_t> &t = result.tokens;
            const auto isTimestamp = [&](size_t i) { return t[i] >= tokens::kTimestampBegin; };
            const auto at = [&](int64_t id) { return offset + double(id - tokens::kTimestampBegin) * tokens::kSecondsPerTimestamp; };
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
                double duration = double(windowFrames) * kSecondsPerFrame;
                for (size_t i = t.size(); i > 0; --i) {
                    if (!isTimestamp(i - 1)) continue;
                    if (t[i - 1] != tokens::kTimestampBegin) duration = double(t[i - 1] - tokens::kTimestampBegin) * tokens::kSecondsPerTimestamp;
                    break;
                }
                add(offset, offset + duration, 0, t.size());
                seek += windowFrames;
            }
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
            if (result.temperature > kContextTemperatureLimit) previous.clear();
        }
        if (events.progress) events.progress(double(std::min(content, seek)) / double(std::max<int64_t>(content, 1)));
    }
}

} // namespace speech
