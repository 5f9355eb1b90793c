#pragma once

// One decoding step of the speech model (a new token through every decoder layer and the
// output projection, for one decoding or a few side by side) on raw float pointers. A step reads every decoder weight once and
// does little arithmetic on each: its time is the memory's, as long as nothing else is paid
// per operation. So the step runs as one job on a few threads of its own, phase after phase,
// instead of some two hundred small tensor operations each waking the thread pool, and its
// matrix-vector products stream each weight row once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <thread>
#include <vector>

namespace speech {

// A few threads that run a sequence of phases together, each phase as independent pieces
// that whichever thread is free takes. A thread the system has paused holds up the others
// only for the piece it holds, not for a fixed share of every phase: on a machine with more
// work than cores that is the difference between a step's time and many times it. Waiting
// threads spin briefly before sleeping, since a step's phases follow each other within
// microseconds.
class StepWorkers
{
public:
    // Room for at most `phases` phases in one run.
    StepWorkers(int threads, size_t phases);
    ~StepWorkers();
    StepWorkers(const StepWorkers &) = delete;
    StepWorkers &operator=(const StepWorkers &) = delete;

    int threads() const { return m_threads; }
    size_t phases() const { return m_phases.size(); }

    // work(phase, piece, thread) for every piece of phase 0, then of phase 1 once phase 0 is
    // complete, and so on; the caller takes part as thread 0 and returns when all are done.
    // `pieces[p]` is below a million.
    using Work = std::function<void(size_t phase, int64_t piece, int thread)>;
    void run(const std::vector<int64_t> &pieces, const Work &work);

private:
    struct alignas(64) Phase {
        // The run's tag, the phase's number of pieces and the next piece to take, in one word
        // so that a thread still finishing an earlier run can never take a piece of this one.
        std::atomic<uint64_t> claim{0};
        std::atomic<uint32_t> done{0};
    };
    void work(int index);
    void take(uint32_t task, int index);
    void waitWhile(const std::atomic<uint32_t> &a, uint32_t value);
    void wake(std::atomic<uint32_t> &a);

    int m_threads;
    std::vector<Phase> m_phases;
    std::vector<std::thread> m_workers;
    const Work *m_work = nullptr;
    std::atomic<size_t> m_phaseCount{0};
    std::atomic<uint32_t> m_task{0};
    std::atomic<int> m_sleepers{0};
    std::atomic<bool> m_stop{false};
};

// out[r] = w[r] . x for the `rows` rows of a row-major [rows, n] matrix.
void dotRows(const float *w, int64_t n, const float *x, int64_t rows, float *out);
// The same for `count` vectors x[v] = x + v * n at once, each row read from memory once for
// all of them: out[v * outStride + r] = w[r] . x[v]. Every product is summed exactly as
// dotRows sums it, so a vector's results do not depend on the others beside it.
void dotRowsOfMany(const float *w, int64_t n, const float *x, int64_t count, int64_t rows, float *out, int64_t outStride);

struct StepLayer {
    const float *selfNormWeight, *selfNormBias, *queryKeyValue, *queryKeyValueBias, *selfOut, *selfOutBias;
    const float *crossNormWeight, *crossNormBias, *crossQuery, *crossQueryBias, *crossOut, *crossOutBias;
    const float *normWeight, *normBias, *fc1, *fc1Bias, *fc2, *fc2Bias;
};

struct StepWeights {
    int64_t width = 0, heads = 0, ffn = 0, vocabulary = 0, audioPositions = 0, textPositions = 0;
    std::vector<StepLayer> layers;
    const float *tokenEmbedding = nullptr, *positions = nullptr, *normWeight = nullptr, *normBias = nullptr;
    const float *output = nullptr; // [vocabulary, width]
};

// Each layer's caches as [heads, positions, headWidth]; the step writes its own keys and
// values at `length` and attends over the first length + 1. Decodings that go on side by
// side from one prompt have a self-attention cache each, `slotStride` floats apart, and share
// the cross-attention's.
struct StepCache {
    std::vector<float *> keys, values; // of slot 0
    std::vector<const float *> crossKeys, crossValues;
    int64_t length = 0;
    int64_t slotStride = 0;
};

// The phases of a step through `layers` layers (what its workers need room for).
size_t stepPhases(size_t layers);

// Runs token ids[k] of the decoding in cache slot slots[k], k < count, at position
// cache.length and writes its logits at logits + k * vocabulary; the caller checks the ids and
// the room left in the context, and advances the length. The decodings run as one batch: each
// weight is read once for all of them, which is what a step's time is spent on. A decoding's
// logits are the same whichever others run beside it.
void decodeStep(const StepWeights &w, const StepCache &cache, const int64_t *ids, const int64_t *slots, int64_t count,
                float *logits, StepWorkers &workers);

} // namespace speech
