#pragma once

// The rules that shape each decoding step before the best token is taken: no blank or end
// at the first step, never a non-speech or control token, and with timestamps the
// timestamp grammar (pairs, never backwards, a first timestamp within the first second,
// timestamps preferred when their total probability beats the best text token).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace speech {

// `logits` holds one value per vocabulary id (at least up to the last timestamp);
// suppressed ids become -infinity. `tokens` is everything decoded so far, the prompt
// included; `sampleBegin` is the prompt's length.
void applyDecodingRules(float *logits, int64_t vocabulary, const std::vector<int64_t> &tokens, size_t sampleBegin,
                        bool withTimestamps);

// The id with the largest value (the first of equals), and its log-probability.
struct Choice {
    int64_t id = 0;
    double logProbability = 0;
};
Choice bestToken(const float *logits, int64_t vocabulary);
// An id drawn from the softmax of logits / temperature (temperature > 0) by `uniform` in
// [0, 1), and its log-probability among the logits themselves, as the greedy choice's is.
Choice sampledToken(const float *logits, int64_t vocabulary, double temperature, double uniform);

} // namespace speech
