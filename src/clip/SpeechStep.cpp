#include "SpeechStep.h"

#include <immintrin.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <stdexcept>

namespace speech {

namespace {

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free);

// How long a waiting thread spins before it sleeps: longer than a piece of work takes, and
// short, since on a busy machine a spinning thread takes the core from the one it waits for.
constexpr auto kSpin = std::chrono::microseconds(20);

long futex(const std::atomic<uint32_t> &a, int op, uint32_t value)
{
    return syscall(SYS_futex, reinterpret_cast<const uint32_t *>(&a), op, value, nullptr, nullptr, 0);
}

// The claim word of a phase: the run's tag, the number of pieces, the next piece.
constexpr int kTagShift = 40, kCountShift = 20;
constexpr uint64_t kTagMask = (uint64_t(1) << 24) - 1, kPieceMask = (uint64_t(1) << 20) - 1;

// The machine's vector units, asked once (the check may run before other constructors).
const bool kVectorUnits = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

__attribute__((target("avx2,fma"))) inline float sum8(__m256 v)
{
    __m128 s = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = _mm_add_ps(s, _mm_movehl_ps(s, s));
    s = _mm_add_ss(s, _mm_shuffle_ps(s, s, 1));
    return _mm_cvtss_f32(s);
}

// Four rows at a time, so that each loaded piece of x serves four rows.
__attribute__((target("avx2,fma"))) void dotRowsVector(const float *w, int64_t n, const float *x, int64_t rows, float *out)
{
    const int64_t whole = n & ~int64_t(7);
    int64_t r = 0;
    for (; r + 4 <= rows; r += 4) {
        const float *w0 = w + r * n, *w1 = w0 + n, *w2 = w1 + n, *w3 = w2 + n;
        __m256 a0 = _mm256_setzero_ps(), a1 = a0, a2 = a0, a3 = a0;
        for (int64_t i = 0; i < whole; i += 8) {
            const __m256 v = _mm256_loadu_ps(x + i);
            a0 = _mm256_fmadd_ps(_mm256_loadu_ps(w0 + i), v, a0);
            a1 = _mm256_fmadd_ps(_mm256_loadu_ps(w1 + i), v, a1);
            a2 = _mm256_fmadd_ps(_mm256_loadu_ps(w2 + i), v, a2);
            a3 = _mm256_fmadd_ps(_mm256_loadu_ps(w3 + i), v, a3);
        }
        float s0 = sum8(a0), s1 = sum8(a1), s2 = sum8(a2), s3 = sum8(a3);
        for (int64_t i = whole; i < n; ++i) {
            s0 += w0[i] * x[i];
            s1 += w1[i] * x[i];
            s2 += w2[i] * x[i];
            s3 += w3[i] * x[i];
        }
        out[r] = s0;
        out[r + 1] = s1;
        out[r + 2] = s2;
        out[r + 3] = s3;
    }
    for (; r < rows; ++r) {
        const float *row = w + r * n;
        __m256 a = _mm256_setzero_ps();
        for (int64_t i = 0; i < whole; i += 8) a = _mm256_fmadd_ps(_mm256_loadu_ps(row + i), _mm256_loadu_ps(x + i), a);
        float s = sum8(a);
        for (int64_t i = whole; i < n; ++i) s += row[i] * x[i];
        out[r] = s;
    }
}

void dotRowsPlain(const float *w, int64_t n, const float *x, int64_t rows, float *out)
{
    for (int64_t r = 0; r < rows; ++r) {
        const float *row = w + r * n;
        float s[8] = {};
        int64_t i = 0;
        for (; i + 8 <= n; i += 8)
            for (int j = 0; j < 8; ++j) s[j] += row[i + j] * x[i + j];
        float total = ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
        for (; i < n; ++i) total += row[i] * x[i];
        out[r] = total;
    }
}

// R rows of w against V vectors of x: out[v * outStride + r], each summed as dotRowsVector sums it.
template <int R, int V>
__attribute__((target("avx2,fma"))) inline void dotBlock(const float *w, int64_t n, const float *x, float *out, int64_t outStride)
{
    const int64_t whole = n & ~int64_t(7);
    __m256 a[R][V];
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) a[r][v] = _mm256_setzero_ps();
    for (int64_t i = 0; i < whole; i += 8) {
        __m256 row[R];
        for (int r = 0; r < R; ++r) row[r] = _mm256_loadu_ps(w + r * n + i);
        for (int v = 0; v < V; ++v) {
            const __m256 xv = _mm256_loadu_ps(x + v * n + i);
            for (int r = 0; r < R; ++r) a[r][v] = _mm256_fmadd_ps(row[r], xv, a[r][v]);
        }
    }
    for (int r = 0; r < R; ++r)
        for (int v = 0; v < V; ++v) {
            float s = sum8(a[r][v]);
            for (int64_t i = whole; i < n; ++i) s += w[r * n + i] * x[v * n + i];
            out[v * outStride + r] = s;
        }
}

template <int R>
__attribute__((target("avx2,fma"))) inline void dotBlocks(const float *w, int64_t n, const float *x, int64_t count, float *out,
                                                          int64_t outStride)
{
    // Groups of four, the last of up to five: a group of one keeps too few sums in flight.
    int64_t v = 0;
    for (; count - v > 5; v += 4) dotBlock<R, 4>(w, n, x + v * n, out + v * outStride, outStride);
    switch (count - v) {
    case 5: dotBlock<R, 5>(w, n, x + v * n, out + v * outStride, outStride); break;
    case 4: dotBlock<R, 4>(w, n, x + v * n, out + v * outStride, outStride); break;
    case 3: dotBlock<R, 3>(w, n, x + v * n, out + v * outStride, outStride); break;
    case 2: dotBlock<R, 2>(w, n, x + v * n, out + v * outStride, outStride); break;
    case 1: dotBlock<R, 1>(w, n, x + v * n, out + v * outStride, outStride); break;
    default: break;
    }
}

// Two rows at a time against every vector, so that the rows stay in the nearest cache while
// each vector passes them.
__attribute__((target("avx2,fma"))) void dotRowsOfManyVector(const float *w, int64_t n, const float *x, int64_t count,
                                                             int64_t rows, float *out, int64_t outStride)
{
    int64_t r = 0;
    for (; r + 2 <= rows; r += 2) dotBlocks<2>(w + r * n, n, x, count, out + r, outStride);
    if (r < rows) dotBlocks<1>(w + r * n, n, x, count, out + r, outStride);
}

// out = sum over rows of p[r] * v[r], v row-major [rows, n].
__attribute__((target_clones("avx2", "default"))) void weightedRows(const float *v, int64_t n, const float *p, int64_t rows,
                                                                     float *out)
{
    std::fill(out, out + n, 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        const float *row = v + r * n;
        const float weight = p[r];
        for (int64_t i = 0; i < n; ++i) out[i] += weight * row[i];
    }
}

// The same for `count` weightings p + c * pStride into out + c * outStride, each row of v read
// once for all of them; every sum is taken in weightedRows' order.
__attribute__((target_clones("avx2", "default"))) void weightedRowsOfMany(const float *v, int64_t n, const float *p,
                                                                           int64_t pStride, int64_t count, int64_t rows,
                                                                           float *out, int64_t outStride)
{
    for (int64_t c = 0; c < count; ++c) std::fill(out + c * outStride, out + c * outStride + n, 0.0f);
    for (int64_t r = 0; r < rows; ++r) {
        const float *row = v + r * n;
        for (int64_t c = 0; c < count; ++c) {
            const float weight = p[c * pStride + r];
            float *o = out + c * outStride;
            for (int64_t i = 0; i < n; ++i) o[i] += weight * row[i];
        }
    }
}

void softmax(float *v, int64_t n)
{
    const float top = *std::max_element(v, v + n);
    double sum = 0;
    for (int64_t i = 0; i < n; ++i) {
        v[i] = std::exp(v[i] - top);
        sum += v[i];
    }
    const float scale = float(1.0 / sum);
    for (int64_t i = 0; i < n; ++i) v[i] *= scale;
}

void layerNorm(const float *x, const float *weight, const float *bias, int64_t n, float *out)
{
    double mean = 0;
    for (int64_t i = 0; i < n; ++i) mean += x[i];
    mean /= double(n);
    double variance = 0;
    for (int64_t i = 0; i < n; ++i) variance += (x[i] - mean) * (x[i] - mean);
    const double scale = 1.0 / std::sqrt(variance / double(n) + 1e-5);
    for (int64_t i = 0; i < n; ++i) out[i] = float((x[i] - mean) * scale) * weight[i] + bias[i];
}

// Attention of one query over `rows` cached keys and values of one head: out = softmax(K q) V.
void attend(const float *query, const float *keys, const float *values, int64_t rows, int64_t headWidth, float *scores,
            float *out)
{
    dotRows(keys, headWidth, query, rows, scores);
    softmax(scores, rows);
    weightedRows(values, headWidth, scores, rows, out);
}

} // namespace

void dotRows(const float *w, int64_t n, const float *x, int64_t rows, float *out)
{
    if (kVectorUnits) dotRowsVector(w, n, x, rows, out);
    else dotRowsPlain(w, n, x, rows, out);
}

void dotRowsOfMany(const float *w, int64_t n, const float *x, int64_t count, int64_t rows, float *out, int64_t outStride)
{
    if (count == 1) dotRows(w, n, x, rows, out);
    else if (kVectorUnits) dotRowsOfManyVector(w, n, x, count, rows, out, outStride);
    else
        for (int64_t v = 0; v < count; ++v) dotRowsPlain(w, n, x + v * n, rows, out + v * outStride);
}

StepWorkers::StepWorkers(int threads, size_t phases) : m_threads(std::max(1, threads)), m_phases(phases)
{
    for (int i = 1; i < m_threads; ++i) m_workers.emplace_back([this, i] { work(i); });
}

StepWorkers::~StepWorkers()
{
    m_stop.store(true);
    m_task.fetch_add(1, std::memory_order_seq_cst);
    wake(m_task);
    for (std::thread &t : m_workers) t.join();
}

void StepWorkers::waitWhile(const std::atomic<uint32_t> &a, uint32_t value)
{
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int i = 0;; ++i) {
        if (a.load(std::memory_order_acquire) != value) return;
        _mm_pause();
        if ((i & 63) == 63 && std::chrono::steady_clock::now() > until) break;
    }
    m_sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (a.load(std::memory_order_seq_cst) == value) futex(a, FUTEX_WAIT_PRIVATE, value);
    m_sleepers.fetch_sub(1, std::memory_order_seq_cst);
}

void StepWorkers::wake(std::atomic<uint32_t> &a)
{
    if (m_sleepers.load(std::memory_order_seq_cst) > 0) futex(a, FUTEX_WAKE_PRIVATE, INT_MAX);
}

void StepWorkers::work(int index)
{
    uint32_t seen = 0;
    for (;;) {
        waitWhile(m_task, seen);
        seen = m_task.load(std::memory_order_acquire);
        if (m_stop.load()) return;
        take(seen, index);
    }
}

void StepWorkers::take(uint32_t task, int index)
{
    const uint64_t tag = task & kTagMask;
    const size_t phases = m_phaseCount.load(std::memory_order_acquire);
    for (size_t p = 0; p < phases; ++p) {
        Phase &phase = m_phases[p];
        uint64_t v = phase.claim.load(std::memory_order_acquire);
        const uint32_t pieces = uint32_t((v >> kCountShift) & kPieceMask);
        for (;;) {
            if ((v >> kTagShift) != tag) return; // a later run has begun: this one is over
            const uint64_t next = v & kPieceMask;
            if (next >= pieces) break;
            if (!phase.claim.compare_exchange_weak(v, v + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
            (*m_work)(p, int64_t(next), index);
            if (phase.done.fetch_add(1, std::memory_order_seq_cst) + 1 == pieces) wake(phase.done);
            v = phase.claim.load(std::memory_order_acquire);
        }
        // The pieces others still hold.
        for (uint32_t done = phase.done.load(std::memory_order_acquire); done != pieces;
             done = phase.done.load(std::memory_order_acquire)) {
            if ((phase.claim.load(std::memory_order_acquire) >> kTagShift) != tag) return;
            waitWhile(phase.done, done);
        }
    }
}

void StepWorkers::run(const std::vector<int64_t> &pieces, const Work &work)
{
    if (pieces.size() > m_phases.size()) throw std::logic_error("more phases than the workers have room for");
    m_work = &work;
    const uint32_t task = m_task.load() + 1;
    const uint64_t tag = task & kTagMask;
    for (size_t p = 0; p < pieces.size(); ++p) {
        if (pieces[p] < 0 || uint64_t(pieces[p]) > kPieceMask) throw std::logic_error("too many pieces in a phase");
        m_phases[p].done.store(0, std::memory_order_relaxed);
        m_phases[p].claim.store(tag << kTagShift | uint64_t(pieces[p]) << kCountShift, std::memory_order_release);
    }
    m_phaseCount.store(pieces.size(), std::memory_order_release);
    m_task.store(task, std::memory_order_seq_cst);
    wake(m_task);
    take(task, 0);
}

namespace {

// The phases of each layer, in order; then the output projection.
enum Kind { SelfProjection, SelfAttention, SelfOut, CrossProjection, CrossAttention, CrossOut, Widen, Narrow, Kinds };

} // namespace

size_t stepPhases(size_t layers) { return layers * Kinds + 1; }

void decodeStep(const StepWeights &w, const StepCache &cache, const int64_t *ids, const int64_t *slots, int64_t count,
                float *logits, StepWorkers &workers)
{
    const int64_t d = w.width, heads = w.heads, headWidth = d / heads, offset = cache.length, total = offset + 1;
    const int64_t b = count; // decodings side by side
    const size_t layers = w.layers.size();
    // A piece of a matrix-vector product is about 128 KB of weight rows.
    const auto rowsPerPiece = [](int64_t width) { return std::max<int64_t>(1, 32768 / width); };
    const auto piecesOf = [&](int64_t rows, int64_t width) { return (rows + rowsPerPiece(width) - 1) / rowsPerPiece(width); };
    std::vector<int64_t> pieces;
    for (size_t i = 0; i < layers; ++i)
        pieces.insert(pieces.end(), {piecesOf(3 * d, d), heads * b, piecesOf(d, d), piecesOf(d, d), heads, piecesOf(d, d),
                                     piecesOf(w.ffn, d), piecesOf(d, w.ffn)});
    pieces.push_back(piecesOf(w.vocabulary, d));

    // Shared between the threads: each decoding's residual stream and each phase's output, of
    // which every piece writes its own rows or head.
    const auto buffer = [](int64_t n) { return std::vector<float>(static_cast<size_t>(n)); };
    std::vector<float> x = buffer(b * d), qkv = buffer(b * 3 * d), attended = buffer(b * d), crossQuery = buffer(b * d),
                       hidden = buffer(b * w.ffn);
    for (int64_t k = 0; k < b; ++k)
        for (int64_t i = 0; i < d; ++i) x[size_t(k * d + i)] = w.tokenEmbedding[ids[k] * d + i] + w.positions[offset * d + i];
    const float scale = float(1.0 / std::sqrt(double(headWidth)));

    // Each thread's own: the normalised residual streams (each thread normalises them itself on
    // its first piece of a phase that needs them, which costs less than a phase of its own) and
    // room for a piece's products and attention weights.
    struct Own {
        std::vector<float> normed, dots, scores, query;
        size_t normedFor = SIZE_MAX;
    };
    std::vector<Own> own(size_t(workers.threads()));
    const int64_t positions = std::max(w.audioPositions, total);
    for (Own &o : own) {
        o.normed = buffer(b * d);
        o.dots = buffer(b * std::max(rowsPerPiece(d), rowsPerPiece(w.ffn)));
        o.scores = buffer(b * positions);
        o.query = buffer(b * headWidth);
    }

    workers.run(pieces, [&](size_t phase, int64_t piece, int thread) {
        Own &o = own[size_t(thread)];
        const size_t i = phase / Kinds;
        const Kind kind = i < layers ? Kind(phase % Kinds) : Kinds;
        const StepLayer *l = i < layers ? &w.layers[i] : nullptr;
        const auto normed = [&](const float *weight, const float *bias) {
            if (o.normedFor != phase)
                for (int64_t k = 0; k < b; ++k) layerNorm(&x[size_t(k * d)], weight, bias, d, &o.normed[size_t(k * d)]);
            o.normedFor = phase;
            return o.normed.data();
        };
        // W[r] . in[k] + b[r] for the piece's rows r and every decoding k (`in` holds one
        // vector of `width` per decoding), handed to `put(k, r, value)`.
        const auto rows = [&](const float *weight, const float *bias, int64_t rowCount, int64_t width, const float *in,
                              const auto &put) {
            const int64_t begin = piece * rowsPerPiece(width), end = std::min(rowCount, begin + rowsPerPiece(width));
            const int64_t n = end - begin;
            dotRowsOfMany(weight + begin * width, width, in, b, n, o.dots.data(), n);
            for (int64_t k = 0; k < b; ++k)
                for (int64_t r = begin; r < end; ++r) put(k, r, o.dots[size_t(k * n + r - begin)] + (bias ? bias[r] : 0.0f));
        };
        const auto add = [&](int64_t k, int64_t r, float v) { x[size_t(k * d + r)] = x[size_t(k * d + r)] + v; };
        switch (kind) {
        case SelfProjection:
            rows(l->queryKeyValue, l->queryKeyValueBias, 3 * d, d, normed(l->selfNormWeight, l->selfNormBias),
                 [&](int64_t k, int64_t r, float v) { qkv[size_t(k * 3 * d + r)] = v; });
            break;
        case SelfAttention: {
            // One head of one decoding, over that decoding's own cache.
            const int64_t k = piece / heads, h = piece % heads;
            const int64_t slot = cache.slotStride * slots[k] + h * w.textPositions * headWidth;
            float *keys = cache.keys[i] + slot, *values = cache.values[i] + slot;
            const float *projected = &qkv[size_t(k * 3 * d)];
            std::copy_n(projected + d + h * headWidth, headWidth, keys + offset * headWidth);
            std::copy_n(projected + 2 * d + h * headWidth, headWidth, values + offset * headWidth);
            for (int64_t j = 0; j < headWidth; ++j) o.query[size_t(j)] = projected[h * headWidth + j] * scale;
            attend(o.query.data(), keys, values, total, headWidth, o.scores.data(), &attended[size_t(k * d + h * headWidth)]);
            break;
        }
        case SelfOut: rows(l->selfOut, l->selfOutBias, d, d, attended.data(), add); break;
        case CrossProjection:
            rows(l->crossQuery, l->crossQueryBias, d, d, normed(l->crossNormWeight, l->crossNormBias),
                 [&](int64_t k, int64_t r, float v) { crossQuery[size_t(k * d + r)] = v * scale; });
            break;
        case CrossAttention: {
            // One head of every decoding: the audio's keys and values, the same for all, are
            // read once for them all.
            const int64_t h = piece, at = h * w.audioPositions * headWidth;
            for (int64_t k = 0; k < b; ++k)
                std::copy_n(&crossQuery[size_t(k * d + h * headWidth)], headWidth, &o.query[size_t(k * headWidth)]);
            dotRowsOfMany(cache.crossKeys[i] + at, headWidth, o.query.data(), b, w.audioPositions, o.scores.data(), positions);
            for (int64_t k = 0; k < b; ++k) softmax(&o.scores[size_t(k * positions)], w.audioPositions);
            weightedRowsOfMany(cache.crossValues[i] + at, headWidth, o.scores.data(), positions, b, w.audioPositions,
                               &attended[size_t(h * headWidth)], d);
            break;
        }
        case CrossOut: rows(l->crossOut, l->crossOutBias, d, d, attended.data(), add); break;
        case Widen:
            rows(l->fc1, l->fc1Bias, w.ffn, d, normed(l->normWeight, l->normBias), [&](int64_t k, int64_t r, float v) {
                hidden[size_t(k * w.ffn + r)] = 0.5f * v * (1.0f + std::erf(v * float(M_SQRT1_2)));
            });
            break;
        case Narrow: rows(l->fc2, l->fc2Bias, d, w.ffn, hidden.data(), add); break;
        case Kinds:
            rows(w.output, nullptr, w.vocabulary, d, normed(w.normWeight, w.normBias),
                 [&](int64_t k, int64_t r, float v) { logits[k * w.vocabulary + r] = v; });
            break;
        }
    });
}

} // namespace speech
