#include "SpeechFrontEnd.h"

#include <algorithm>
#include <cmath>

namespace speech {

namespace {

// Slaney's mel scale: linear below 1 kHz, logarithmic above.
constexpr double kLinearStep = 200.0 / 3.0;
constexpr double kLogStartHz = 1000.0;
constexpr double kLogStartMel = kLogStartHz / kLinearStep;
const double kLogStep = std::log(6.4) / 27.0;

double hzToMel(double hz)
{
    if (hz >= kLogStartHz) return kLogStartMel + std::log(hz / kLogStartHz) / kLogStep;
    return hz / kLinearStep;
}

double melToHz(double mel)
{
    if (mel >= kLogStartMel) return kLogStartHz * std::exp(kLogStep * (mel - kLogStartMel));
    return kLinearStep * mel;
}

std::vector<float> makeFilterbank()
{
    // Triangles between mel-spaced edges, each scaled to unit area; the weights are rounded
    // to float32 before the area scaling, as the reference's own table was made.
    const int64_t edges = kMelBins + 2;
    const double top = hzToMel(kSampleRate / 2.0);
    std::vector<double> edgeHz(static_cast<size_t>(edges));
    const double step = top / double(edges - 1);
    for (int64_t i = 0; i < edges; ++i) edgeHz[size_t(i)] = melToHz(i == edges - 1 ? top : double(i) * step);
    std::vector<float> out(size_t(kMelBins * kFrequencyBins));
    for (int64_t m = 0; m < kMelBins; ++m) {
        const double lowWidth = edgeHz[size_t(m + 1)] - edgeHz[size_t(m)];
        const double highWidth = edgeHz[size_t(m + 2)] - edgeHz[size_t(m + 1)];
        const double area = 2.0 / (edgeHz[size_t(m + 2)] - edgeHz[size_t(m)]);
        for (int64_t f = 0; f < kFrequencyBins; ++f) {
            const double hz = double(f) * double(kSampleRate) / double(kFftSize);
            const double lower = -(edgeHz[size_t(m)] - hz) / lowWidth;
            const double upper = (edgeHz[size_t(m + 2)] - hz) / highWidth;
            const float weight = float(std::max(0.0, std::min(lower, upper)));
            out[size_t(m * kFrequencyBins + f)] = float(double(weight) * area);
        }
    }
    return out;
}

constexpr float kFloor = 1e-10f;
constexpr int64_t kChunkFrames = kWindowFrames; // frames computed at once while finding the maximum

} // namespace

const std::vector<float> &melFilterbank()
{
    static const std::vector<float> table = makeFilterbank();
    return table;
}

LogMel::LogMel(const int16_t *samples, int64_t count) : m_samples(samples), m_count(std::max<int64_t>(0, count))
{
    c10::InferenceMode inference;
    m_filters = torch::from_blob(const_cast<float *>(melFilterbank().data()), {kMelBins, kFrequencyBins}, torch::kFloat32);
    m_hann = torch::hann_window(kFftSize, torch::TensorOptions().dtype(torch::kFloat32)); // periodic
    // Only frames that reach a sample of the recording can rise above the floor (log10 -10).
    const int64_t reaching = std::min((m_count + kFftSize / 2 + kHop - 1) / kHop, contentFrames() + kWindowFrames);
    for (int64_t first = 0; first < reaching; first += kChunkFrames) {
        const int64_t n = std::min(kChunkFrames, reaching - first);
        m_logMax = std::max(m_logMax, logFrames(first, n).max().item<float>());
    }
}

torch::Tensor LogMel::logFrames(int64_t first, int64_t count) const
{
    // The samples the frames cover, centred: frame t spans t*160-200 .. t*160+200. Before the
    // start the recording is reflected; past its end come zeros (the silence appended to it,
    // whose reflection is silence too).
    const int64_t length = (count - 1) * kHop + kFftSize;
    torch::Tensor audio = torch::empty({length}, torch::kFloat32);
    float *a = audio.data_ptr<float>();
    const int64_t begin = first * kHop - kFftSize / 2;
    for (int64_t j = 0; j < length; ++j) {
        int64_t i = begin + j;
        if (i < 0) i = -i;
        a[j] = i < m_count ? float(m_samples[i]) / 32768.0f : 0.0f;
    }
    const torch::Tensor spectrum = torch::stft(audio, kFftSize, kHop, kFftSize, m_hann, false, true, true);
    const torch::Tensor power = spectrum.abs().pow(2);
    return torch::matmul(m_filters, power).clamp_min(kFloor).log10();
}

torch::Tensor LogMel::frames(int64_t first, int64_t count) const
{
    c10::InferenceMode inference;
    torch::Tensor x = logFrames(first, count);
    return (torch::maximum(x, torch::full({}, m_logMax - 8.0f)) + 4.0f) / 4.0f;
}

torch::Tensor LogMel::window(int64_t seek) const
{
    c10::InferenceMode inference;
    torch::Tensor out = torch::zeros({kMelBins, kWindowFrames}, torch::kFloat32);
    const int64_t n = std::min(kWindowFrames, contentFrames() - seek);
    if (n > 0) out.narrow(1, 0, n).copy_(frames(seek, n));
    return out;
}

} // namespace speech
