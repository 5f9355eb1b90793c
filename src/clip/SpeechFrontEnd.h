#pragma once

// The speech model's input: the log-mel spectrogram of 16 kHz mono audio (80 bins, a
// 400-sample periodic Hann window every 160 samples, centred with reflected edges), clamped
// to 8 below the loudest value of the whole recording and scaled by (x + 4) / 4, cut into
// 30-s windows of 3000 frames. Frames depend only on their own 400 samples, so a window's
// frames are computed when it is decoded: only the int16 samples are held, never the whole
// spectrogram.

#include <torch/torch.h>

#include <cstdint>
#include <vector>

namespace speech {

constexpr int64_t kSampleRate = 16000;
constexpr int64_t kFftSize = 400;
constexpr int64_t kHop = 160;
constexpr int64_t kMelBins = 80;
constexpr int64_t kWindowFrames = 3000; // 30 s
constexpr int64_t kFrequencyBins = kFftSize / 2 + 1;

// The [80][201] mel filterbank (Slaney's mel scale, areas normalised), row-major.
const std::vector<float> &melFilterbank();

class LogMel
{
public:
    // `samples` stays owned by the caller and must outlive this object. The loudest value of
    // the whole recording is found here, in one pass of bounded memory.
    LogMel(const int16_t *samples, int64_t count);

    // Whole frames of content (a frame per 160 samples); the spectrogram goes on for 30 s of
    // silence past them, as if that much silence followed the recording.
    int64_t contentFrames() const { return m_count / kHop; }
    // log10 of the loudest mel value of the recording and the silence after it.
    float logMaximum() const { return m_logMax; }

    // The decoding window at `seek`: the frames seek .. seek + min(3000, contentFrames - seek),
    // then 0.0 up to 3000 frames. [80, 3000].
    torch::Tensor window(int64_t seek) const;
    // Frames first .. first + count of the spectrogram (the silence after the recording
    // included), clamped and scaled. [80, count].
    torch::Tensor frames(int64_t first, int64_t count) const;

private:
    torch::Tensor logFrames(int64_t first, int64_t count) const; // log10, before the clamp

    const int16_t *m_samples;
    int64_t m_count;
    float m_logMax = -10.0f;
    torch::Tensor m_filters;
    torch::Tensor m_hann;
};

} // namespace speech
