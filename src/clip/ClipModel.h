#pragma once

// The two towers of MobileCLIP-S2 on libtorch's functional API. Every size comes from the
// tensor shapes and every block count from the keys, so the same code runs the published
// weights and the small test model. Each building block runs either its training-time
// branches or, when present, the single convolution they fold into (`reparam_conv`).

#include "PackedConvolutions.h"
#include "SafeTensors.h"

#include <optional>

namespace clipmodel {

constexpr double kNormEps = 1e-5;

class ImageTower
{
public:
    explicit ImageTower(TensorFile weights) : m_w(std::move(weights)) { scaleLastProducts(); }
    bool loaded() const { return m_w.has("visual.trunk.head.fc.weight"); }
    int64_t dimension() const;
    // [B,3,256,256] floats in 0..1 -> [B,dim] raw embeddings. A batch runs as one: each
    // operation spreads its B images over the worker threads.
    torch::Tensor forward(const torch::Tensor &images) const;
    // The inference form: every BatchNorm and parallel branch folded into one convolution.
    std::map<std::string, torch::Tensor> folded() const;
    // The multiply-adds of convolutions and matrix products in one forward of that input size.
    int64_t multiplyAdds(c10::IntArrayRef imageSizes) const;
    const TensorFile &weights() const { return m_w; }
    // Runs the convolutions on channels-last (NHWC) tensors through PackedConvolutions, with
    // their GELUs and the blocks' MLP residual sums in the same pass; each forward's input is
    // laid out so. The results are the same to within float rounding.
    void useChannelsLast();
    bool channelsLast() const { return m_channelsLast; }

private:
    using Then = PackedConvolutions::Then;
    torch::Tensor conv(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b, int64_t stride) const;
    // x + layer scale * convMlp(x). x is the block's own input, so the sum may be made in its storage.
    torch::Tensor mlpResidual(const std::string &p, torch::Tensor x, const std::string &gamma) const;
    torch::Tensor mobileOne(const std::string &p, const torch::Tensor &x, int64_t stride, bool act) const;
    torch::Tensor convBN(const std::string &p, const torch::Tensor &x, int64_t stride) const;
    torch::Tensor squeezeExcite(const std::string &p, const torch::Tensor &x) const;
    torch::Tensor convMlp(const std::string &p, const torch::Tensor &x) const;
    torch::Tensor attention(const std::string &p, const torch::Tensor &x) const;
    torch::Tensor residual(const torch::Tensor &x, torch::Tensor y, const std::string &gamma,
                           const std::string &lastWeight) const;
    const torch::Tensor &scaled(const std::string &key) const;
    void scaleLastProducts();

    TensorFile m_w;
    // Weights of the blocks' last products with their layer scale folded in, by key.
    std::map<std::string, torch::Tensor> m_scaled;
    bool m_channelsLast = false;
    std::shared_ptr<PackedConvolutions> m_packed;
};

class TextTower
{
public:
    // heads: the attention head count, which no shape shows.
    TextTower(TensorFile weights, int64_t heads) : m_w(std::move(weights)), m_heads(heads) {}
    bool loaded() const { return m_w.has("text.text_projection"); }
    int64_t dimension() const;
    int64_t vocabularySize() const;
    int64_t width() const;
    int64_t heads() const { return m_heads; }
    // [B,77] int64 ids -> [B,dim] raw embeddings.
    torch::Tensor forward(const torch::Tensor &ids) const;
    const TensorFile &weights() const { return m_w; }

private:
    TensorFile m_w;
    int64_t m_heads;
};

using ::countBlocks;

// The tensors of one tower from a file holding both (or one) towers.
TensorFile selectTower(const TensorFile &all, const std::string &prefix);

} // namespace clipmodel
