#pragma once

// Convolutions on channels-last activations straight through oneDNN (the library libtorch
// itself calls for them), with each kernel laid out once in the form the chosen kernel
// reads. Through libtorch every call laid the kernel out again, a second pass of the thread
// team per convolution, and bias-free follow-ups (GELU, the residual sum) were passes of
// their own. Each pass wakes the worker threads; beside other work every wake-up waits for a
// CPU, which cost a single image more than its arithmetic. Here a convolution, its GELU or
// its residual sum are one pass.

#include <torch/torch.h>

#include <memory>

namespace clipmodel {

class PackedConvolutions
{
public:
    enum class Then { nothing, gelu, addInto };
    PackedConvolutions();
    ~PackedConvolutions();
    PackedConvolutions(const PackedConvolutions &) = delete;
    PackedConvolutions &operator=(const PackedConvolutions &) = delete;

    // Whether run() takes this input and kernel: float, a bias, a square odd kernel.
    static bool handles(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b);
    // conv(x, w) + b with padding k/2 and groups from the channel counts; then GELU, or added
    // into `sum` (channels-last, the result's shape), which is then the result.
    torch::Tensor run(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b, int64_t stride,
                      Then then = Then::nothing, const torch::Tensor &sum = {});

private:
    struct State;
    std::unique_ptr<State> m_state;
};

} // namespace clipmodel
