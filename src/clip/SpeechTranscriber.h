#pragma once

// Speech to timed text: the language from the first 30 s, then decoding window by window,
// each window starting where the last complete timestamp pair of the one before ended, silent
// windows skipped by the no-speech probability, and the text decoded so far given to each
// window as its context. A window is decoded greedily first; when its text repeats itself
// (a model stuck in a loop) or is unlikely, it is decoded again by sampling at rising
// temperatures, the best of five samples each time, from a fixed seed so that a recording
// always gives the same transcript. The five samples of a temperature are decoded side by side
// as one batch, which reads the decoder's weights once for all of them. Text sampled that hot
// is no context for the next window.

#include "SpeechModel.h"
#include "SpeechTokenizer.h"

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace speech {

struct Segment {
    double start = 0, end = 0; // seconds
    std::string text;
};

struct WindowDecoding {
    std::vector<int64_t> tokens; // sampled, before the end token
    double averageLogProbability = 0;
    double noSpeechProbability = 0;
    double temperature = 0;      // of the decoding
    double compressionRatio = 0; // of its text
    bool ended = false;          // by the end token
};

// One decoding of a window: the tokens sampled before the end token, and the sum of their
// log-probabilities (the end's included).
struct Sampled {
    std::vector<int64_t> tokens;
    double logProbability = 0;
    bool ended = false;
};

// The length of the text's UTF-8 over the length of its zlib compression: how much the text
// repeats itself.
double compressionRatio(const std::string &text);

class Transcriber
{
public:
    Transcriber(const SpeechModel &model, const SpeechTokenizer &tokenizer);

    // The probability of each language token after <|startoftranscript|>, in id order.
    std::vector<double> languageProbabilities(const torch::Tensor &audio);
    // Decoding of one window's encoder output after `initial` (whose <|startoftranscript|> is
    // at `sotIndex`), at most `sampleLength` tokens: greedy at temperature 0, else the best of
    // `samples` sampled decodings (by their mean log-probability per token). `fixedLength`
    // makes it decode exactly that many, never ending early (for measuring speed). Throws
    // std::runtime_error when the model's logits are not finite numbers.
    WindowDecoding decodeWindow(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                bool withTimestamps, int64_t sampleLength, bool fixedLength = false, double temperature = 0,
                                int samples = 1);
    // The decodings decodeWindow() chooses from: one greedy decoding without `seeds`, else one
    // sampled decoding per seed, each drawing its random numbers from a generator of its own
    // started from that seed, all decoded side by side as one batch. A decoding is the same
    // whichever others run beside it. `noSpeech` receives the window's no-speech probability.
    std::vector<Sampled> decodeSamples(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                       bool withTimestamps, int64_t sampleLength, bool fixedLength, double temperature,
                                       const std::vector<uint64_t> &seeds, double *noSpeech = nullptr);
    // With timestamps, at temperature 0 and then at each higher one while the text repeats
    // itself or is unlikely, unless the window is likely silence; the last decoding when none
    // passes. `retrying(t)` is called before the window is decoded again at temperature t.
    WindowDecoding decodeWithFallback(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                      int64_t sampleLength, const std::function<void(double)> &retrying = {},
                                      bool fixedLength = false);

    // The temperatures a window is decoded at, in order, until one passes: {0.0, 0.2, ... 1.0}
    // unless set; {0.0} decodes greedily only.
    void setTemperatures(std::vector<double> temperatures)
    {
        m_temperatures = temperatures.empty() ? std::vector<double>{0.0} : std::move(temperatures);
    }

    // `windowsDone` of `windows` 30-s windows: those decoded, and those and the ones the rest
    // of the recording still needs (more when a window ends early, where its last timestamp
    // pair does).
    struct Events {
        std::function<void(const std::string &code, double probability)> language;
        // After each window: the share of the recording done.
        std::function<void(double share, int64_t windowsDone, int64_t windows)> progress;
        // Before the next window is decoded again at a higher temperature: a sign of work,
        // since a window that falls back through every temperature takes many times one decoding.
        std::function<void(double temperature, int64_t windowsDone, int64_t windows)> fallback;
        std::function<void(const Segment &)> segment;
    };
    // `hint`: the language taken when the detected one's probability is below one half.
    // `fixedTokens` > 0 decodes that many tokens per whole window (for measuring speed).
    void transcribe(const int16_t *samples, int64_t count, const std::string &hint, const Events &events,
                    int64_t fixedTokens = 0);

    static constexpr int kBestOf = 5;

private:

    const SpeechModel &m_model;
    const SpeechTokenizer &m_tokenizer;
    SpeechModel::State m_state;
    std::vector<float> m_logits, m_stepLogits;
    std::mt19937_64 m_random;
    std::vector<double> m_temperatures{0.0, 0.2, 0.4, 0.6, 0.8, 1.0};
};

} // namespace speech
