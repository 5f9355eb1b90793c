#pragma once

// Speech to timed text: the language from the first 30 s, then greedy decoding window by
// window, each window starting where the last complete timestamp pair of the one before
// ended, silent windows skipped by the no-speech probability, and the text decoded so far
// given to each window as its context.

#include "SpeechModel.h"
#include "SpeechTokenizer.h"

#include <functional>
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
    bool ended = false; // by the end token
};

class Transcriber
{
public:
    Transcriber(const SpeechModel &model, const SpeechTokenizer &tokenizer);

    // The probability of each language token after <|startoftranscript|>, in id order.
    std::vector<double> languageProbabilities(const torch::Tensor &audio);
    // Greedy decoding of one window's encoder output after `initial` (whose <|startoftranscript|>
    // is at `sotIndex`), at most `sampleLength` tokens. `fixedLength` makes it decode exactly
    // that many, never ending early (for measuring speed).
    WindowDecoding decodeWindow(const torch::Tensor &audio, const std::vector<int64_t> &initial, size_t sotIndex,
                                bool withTimestamps, int64_t sampleLength, bool fixedLength = false);

    struct Events {
        std::function<void(const std::string &code, double probability)> language;
        std::function<void(double share)> progress;
        std::function<void(const Segment &)> segment;
    };
    // `hint`: the language taken when the detected one's probability is below one half.
    // `fixedTokens` > 0 decodes that many tokens per whole window (for measuring speed).
    void transcribe(const int16_t *samples, int64_t count, const std::string &hint, const Events &events,
                    int64_t fixedTokens = 0);

private:
    const SpeechModel &m_model;
    const SpeechTokenizer &m_tokenizer;
    SpeechModel::State m_state;
    std::vector<float> m_logits;
};

} // namespace speech
