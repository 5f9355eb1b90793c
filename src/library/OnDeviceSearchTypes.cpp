#include "OnDeviceSearchTypes.h"

#include "Models.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

QuantizedEmbedding QuantizedEmbedding::fromVector(std::span<const float> vector)
{
    float maxAbs = 0;
    for (float x : vector)
        maxAbs = std::max(maxAbs, std::fabs(x));
    QuantizedEmbedding q;
    q.scale = maxAbs / 127.0f;
    if (!(q.scale > 1e-6f))
        q.scale = 1e-6f;
    q.data.resize(qsizetype(vector.size()));
    for (size_t i = 0; i < vector.size(); ++i) {
        const float r = std::round(vector[i] / q.scale); // std::round takes halves away from zero
        q.data[qsizetype(i)] = qint8(std::clamp(r, -128.0f, 127.0f));
    }
    return q;
}

namespace {

// The inner loop of the visual search (a million keyframes per query). Sixteen partial sums,
// lane k of the first eight taking components i + k and of the second i + 8 + k, keep the
// multiply-adds independent; a plain running sum would wait on each addition in turn. Every
// version below adds in exactly this order (multiplying and adding apart, never fused), so a
// score does not depend on the processor that computed it. Compilers do not turn the bytes
// into floats eight at a time by themselves (they converted them one by one), hence the
// explicit instructions.
float finishSum(const float (&lanes)[8], const float *query, const qint8 *bytes, size_t i, size_t n)
{
    float sum = 0;
    for (int k = 0; k < 8; ++k)
        sum += lanes[k];
    for (; i < n; ++i)
        sum += query[i] * float(bytes[i]);
    return sum;
}

#if defined(__x86_64__) && defined(__GNUC__)
__attribute__((target("avx2"))) float dotBytesAVX2(const float *query, const qint8 *bytes, size_t n)
{
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        const __m256 b0 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(b));
        const __m256 b1 = _mm256_cvtepi32_ps(_mm256_cvtepi8_epi32(_mm_srli_si128(b, 8)));
        acc0 = _mm256_add_ps(acc0, _mm256_mul_ps(_mm256_loadu_ps(query + i), b0));
        acc1 = _mm256_add_ps(acc1, _mm256_mul_ps(_mm256_loadu_ps(query + i + 8), b1));
    }
    float lanes[8];
    _mm256_storeu_ps(lanes, _mm256_add_ps(acc0, acc1));
    return finishSum(lanes, query, bytes, i, n);
}
#endif

float dotBytesPlain(const float *query, const qint8 *bytes, size_t n)
{
    size_t i = 0;
    float lanes[8] = {};
#if defined(__SSE2__)
    // Four lanes a register: the sixteen sums as four registers.
    __m128 acc[4] = {_mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps(), _mm_setzero_ps()};
    for (; i + 16 <= n; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i *>(bytes + i));
        // Sign-extended to 16 bits (the byte in the high half, shifted down), then to 32.
        const __m128i lo16 = _mm_srai_epi16(_mm_unpacklo_epi8(b, b), 8), hi16 = _mm_srai_epi16(_mm_unpackhi_epi8(b, b), 8);
        const __m128i parts[4] = {_mm_srai_epi32(_mm_unpacklo_epi16(lo16, lo16), 16), _mm_srai_epi32(_mm_unpackhi_epi16(lo16, lo16), 16),
                                  _mm_srai_epi32(_mm_unpacklo_epi16(hi16, hi16), 16), _mm_srai_epi32(_mm_unpackhi_epi16(hi16, hi16), 16)};
        for (int k = 0; k < 4; ++k)
            acc[k] = _mm_add_ps(acc[k], _mm_mul_ps(_mm_loadu_ps(query + i + 4 * k), _mm_cvtepi32_ps(parts[k])));
    }
    _mm_storeu_ps(lanes, _mm_add_ps(acc[0], acc[2]));
    _mm_storeu_ps(lanes + 4, _mm_add_ps(acc[1], acc[3]));
#else
    float acc0[8] = {}, acc1[8] = {};
    for (; i + 16 <= n; i += 16)
        for (int k = 0; k < 8; ++k) {
            acc0[k] += query[i + k] * float(bytes[i + k]);
            acc1[k] += query[i + 8 + k] * float(bytes[i + 8 + k]);
        }
    for (int k = 0; k < 8; ++k)
        lanes[k] = acc0[k] + acc1[k];
#endif
    return finishSum(lanes, query, bytes, i, n);
}

using DotBytes = float (*)(const float *, const qint8 *, size_t);

DotBytes chosenDotBytes()
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2"))
        return dotBytesAVX2;
#endif
    return dotBytesPlain;
}

float dotBytes(const float *query, const qint8 *bytes, size_t n)
{
    static const DotBytes chosen = chosenDotBytes();
    return chosen(query, bytes, n);
}

} // namespace

float QuantizedEmbedding::dot(std::span<const float> query) const
{
    if (query.empty() || data.isEmpty() || qsizetype(query.size()) != data.size())
        return 0;
    return scale * dotBytes(query.data(), data.constData(), query.size());
}

std::vector<float> QuantizedEmbedding::dequantized() const
{
    std::vector<float> out(size_t(data.size()));
    for (qsizetype i = 0; i < data.size(); ++i)
        out[size_t(i)] = scale * float(data[i]);
    return out;
}

SearchHitMap mergeSearchHits(SearchHitMap visual, const SearchHitMap &speech)
{
    constexpr qsizetype kMaxMoments = 6;
    for (auto it = speech.cbegin(); it != speech.cend(); ++it) {
        auto found = visual.find(it.key());
        if (found == visual.end()) {
            visual.insert(it.key(), it.value());
            continue;
        }
        VisualSearchHit &hit = found.value();
        const VisualSearchHit &spoken = it.value();
        hit.score = std::max(hit.score, spoken.score);
        if (spoken.bestTimestamp) hit.bestTimestamp = spoken.bestTimestamp;
        hit.moments.append(spoken.moments);
        std::stable_sort(hit.moments.begin(), hit.moments.end(),
                         [](const VisualSearchMoment &a, const VisualSearchMoment &b) { return a.timestamp < b.timestamp; });
        if (hit.moments.size() > kMaxMoments) hit.moments.resize(kMaxMoments);
        hit.isSpeechMatch = true;
    }
    return visual;
}

QStringList VideoVisualIndexEntry::topLabels() const
{
    QList<std::pair<QString, float>> kept;
    for (auto it = labelsEN.cbegin(); it != labelsEN.cend(); ++it)
        if (it.value() >= 0.22f)
            kept.append({it.key(), it.value()});
    std::sort(kept.begin(), kept.end(), [](const auto &a, const auto &b) {
        return a.second != b.second ? a.second > b.second : a.first < b.first;
    });
    QStringList out;
    for (qsizetype i = 0; i < kept.size() && i < 8; ++i)
        out.append(QString(kept[i].first).replace(u'_', u' '));
    return out;
}

bool VideoVisualIndexEntry::hasSceneEmbeddings(qsizetype dimension) const
{
    if (clipEmbeddings.isEmpty())
        return false;
    if (dimension <= 0)
        return true;
    for (const QuantizedEmbedding &e : clipEmbeddings)
        if (e.data.size() != dimension)
            return false;
    for (const IndexedFrameMoment &m : frameMoments)
        if (m.clipEmbedding && m.clipEmbedding->data.size() != dimension)
            return false;
    return true;
}

bool recordDescribesFile(qint64 fileSize, double modifiedTimestamp, const VideoFile &video)
{
    const double seconds = std::round(double(video.modifiedDate.toMSecsSinceEpoch()) / 1000.0);
    return fileSize == video.fileSize && std::fabs(modifiedTimestamp - seconds) < 2.0;
}
