#include "Gelu.h"

#include <ATen/Parallel.h>
#include <ATen/record_function.h>

#include <bit>
#include <cstdint>

namespace clipmodel {

namespace {

// e^x for x <= 0 (to -87, below which it is 0 for these purposes): 2^n times a degree-6
// polynomial on the remainder, written without branches or library calls so that the
// loop below compiles to vector code.
inline float expNegative(float x)
{
    x = x < -87.0f ? -87.0f : x;
    const float n = __builtin_rintf(x * 1.44269504088896341f);
    const float r = (x - n * 0.693359375f) + n * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    const int32_t bits = (static_cast<int32_t>(n) + 127) << 23;
    return p * std::bit_cast<float>(bits);
}

// erf to about 1.5e-7 absolute: a rational function of 1/(1 + p|x|) times e^-x^2.
inline float erfApprox(float x)
{
    const float a = x < 0 ? -x : x;
    const float t = 1.0f / (1.0f + 0.3275911f * a);
    float y = 1.061405429f;
    y = y * t - 1.453152027f;
    y = y * t + 1.421413741f;
    y = y * t - 0.284496736f;
    y = y * t + 0.254829592f;
    y = 1.0f - y * t * expNegative(-a * a);
    return x < 0 ? -y : y;
}

__attribute__((target_clones("avx512f", "avx2", "default"))) void geluRange(float *p, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        const float x = p[i];
        p[i] = 0.5f * x * (1.0f + erfApprox(x * 0.70710678118654752f));
    }
}

} // namespace

void geluInPlace(torch::Tensor &x)
{
    if (x.scalar_type() != torch::kFloat32 || !x.is_contiguous(x.suggest_memory_format()) || x.is_mkldnn()) {
        torch::gelu_(x);
        return;
    }
    RECORD_FUNCTION("gelu (vectorised erf)", std::vector<c10::IValue>());
    float *data = x.data_ptr<float>();
    at::parallel_for(0, x.numel(), 16384, [&](int64_t begin, int64_t end) { geluRange(data + begin, end - begin); });
}

} // namespace clipmodel
