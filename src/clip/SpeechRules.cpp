/*
 * Masks and picks decoder tokens: applyDecodingRules sets forbidden ids of one step's logits to
 * -infinity in place, then bestToken or sampledToken chooses an id from the same array. Both
 * report the log-probability under the untempered softmax of the whole vocabulary, with logSumExp
 * as the shared normaliser. suppress is the one masking helper, and its ranges may run past the
 * vocabulary only where callers clamp them.
 */
#include "SpeechRules.h"
#include "SpeechTokens.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace speech {

namespace tokens {

const std::vector<int64_t> &nonSpeech()
{
    // A fixed list of ids that are masked at every step, whether or not timestamps are on.
    static const std::vector<int64_t> ids{
        1,     2,     7,     8,     9,     10,    14,    25,    26,    27,    28,    29,    31,    58,    59,    60,    61,
        62,    63,    90,    91,    92,    93,    359,   503,   522,   542,   873,   893,   902,   918,   922,   931,   1350,
        1853,  1982,  2460,  2627,  3246,  3253,  3268,  3536,  3846,  3961,  4183,  4667,  6585,  6647,  7273,  9061,  9383,
        10428, 10929, 11938, 12033, 12331, 12562, 13793, 14157, 14635, 15265, 15618, 16553, 16604, 18362, 18956, 20075, 21675,
        22520, 26130, 26161, 26435, 28279, 29464, 31650, 32302, 32470, 36865, 42863, 47425, 49870, 50254};
    return ids;
}

} // namespace tokens

namespace {

constexpr float kNone = -std::numeric_limits<float>::infinity();
// The first timestamp may be at most 1 s into the window.
constexpr int64_t kMaxInitialTimestamp = 50;

void suppress(float *logits, int64_t from, int64_t to)
{
    // When to is below from, the end becomes from, so nothing is written instead of a reversed
    // range.
    std::fill(logits + std::max<int64_t>(from, 0), logits + std::max(from, to), kNone);
}

// log(sum(exp(v))) over [from, to), in double; -infinity when all are suppressed.
double logSumExp(const float *logits, int64_t from, int64_t to)
{
    float top = kNone;
    for (int64_t i = from; i < to; ++i) top = std::max(top, logits[i]);
    // Without this, exp(-inf - -inf) would give NaN.
    if (top == kNone) return -std::numeric_limits<double>::infinity();
    double sum = 0;
    // Subtracting the maximum keeps every term at most 1, so the sum cannot overflow.
    for (int64_t i = from; i < to; ++i) sum += std::exp(double(logits[i]) - double(top));
    return double(top) + std::log(sum);
}

} // namespace

void applyDecodingRules(float *logits, int64_t vocabulary, const std::vector<int64_t> &tokens, size_t sampleBegin,
                        bool withTimestamps)
{
    using namespace speech::tokens;
    // The first step is the one with nothing decoded past the prompt.
    const bool first = tokens.size() == sampleBegin;
    if (first) {
        logits[kBlank] = kNone;
        logits[kEndOfText] = kNone;
    }
    for (const int64_t id : nonSpeech()) logits[id] = kNone;
    for (const int64_t id : {kTranscribe, kTranslate, kStartOfTranscript, kStartOfPrevious, kStartOfLm, kNoSpeech})
        logits[id] = kNone;
    if (!withTimestamps) return;

    logits[kNoTimestamps] = kNone;
    // The min keeps the count at 0, not wrapped around, when sampleBegin exceeds the token count.
    const size_t sampled = tokens.size() - std::min(sampleBegin, tokens.size());
    const auto isTimestamp = [](int64_t id) { return id >= kTimestampBegin; };
    const bool lastWasTimestamp = sampled >= 1 && isTimestamp(tokens.back());
    // Fewer than two sampled tokens count as a closed pair, so a lone first timestamp is followed
    // by text.
    const bool penultimateWasTimestamp = sampled < 2 || isTimestamp(tokens[tokens.size() - 2]);
    if (lastWasTimestamp) {
        if (penultimateWasTimestamp) suppress(logits, kTimestampBegin, vocabulary); // a pair is closed: text next
        else suppress(logits, 0, kEndOfText); // an open pair: its closing timestamp or the end
    }
    // Timestamps never go back, and a segment is never empty.
    for (size_t i = tokens.size(); i > tokens.size() - sampled; --i) {
        const int64_t last = tokens[i - 1];
        if (!isTimestamp(last)) continue;
        const int64_t bound = lastWasTimestamp && !penultimateWasTimestamp ? last : last + 1;
        suppress(logits, kTimestampBegin, std::min(bound, vocabulary));
        break;
    }
    if (first) {
        suppress(logits, 0, kTimestampBegin);
        // At the first step only the ids kTimestampBegin to kTimestampBegin + 50 survive.
        suppress(logits, kTimestampBegin + kMaxInitialTimestamp + 1, vocabulary);
    }
    // A timestamp when the timestamps together are likelier than any one text token.
    const double timestampMass = logSumExp(logits, kTimestampBegin, vocabulary);
    float bestText = kNone;
    for (int64_t i = 0; i < kTimestampBegin; ++i) bestText = std::max(bestText, logits[i]);
    // Both sides share the softmax denominator, so comparing logits here compares probabilities.
    if (timestampMass > double(bestText)) suppress(logits, 0, kTimestampBegin);
}

Choice bestToken(const float *logits, int64_t vocabulary)
{
    Choice c;
    // Strict > from id 0 keeps the first of equal values.
    for (int64_t i = 1; i < vocabulary; ++i)
        if (logits[i] > logits[c.id]) c.id = i;
    c.logProbability = double(logits[c.id]) - logSumExp(logits, 0, vocabulary);
    return c;
}

Choice sampledToken(const float *logits, int64_t vocabulary, double temperature, double uniform)
{
    const double top = double(*std::max_element(logits, logits + vocabulary));
    // Each weight once: the exponentials are most of a sample's own work.
    thread_local std::vector<double> weights;
    weights.resize(size_t(vocabulary));
    double total = 0;
    for (int64_t i = 0; i < vocabulary; ++i) {
        // Suppressed ids get weight exactly 0 and can never be drawn.
        weights[size_t(i)] = logits[i] == kNone ? 0.0 : std::exp((double(logits[i]) - top) / temperature);
        total += weights[size_t(i)];
    }
    Choice c;
    // E.g. weights 1 and 3 with uniform 0.5 give target 2; id 0 reaches 1, id 1 reaches 4 > 2 and
    // is taken.
    const double target = uniform * total;
    double sum = 0;
    for (int64_t i = 0; i < vocabulary; ++i) {
        const double w = weights[size_t(i)];
        if (w == 0) continue;
        c.id = i; // the last id with any weight, should rounding leave the target unreached
        sum += w;
        if (sum > target) break;
    }
    c.logProbability = double(logits[c.id]) - logSumExp(logits, 0, vocabulary);
    return c;
}

} // namespace speech
