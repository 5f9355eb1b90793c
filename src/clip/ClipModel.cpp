/*
 * Runs two encoders over weights looked up by string key in a TensorFile: an image tower (a
 * convolutional stem, stages with optional downsampling, a positional convolution, attention or
 * convolutional mixer blocks with MLPs, a final convolution, mean pooling and a linear head) and a
 * text tower (a pre-norm transformer over token plus positional embeddings, pooled at one position
 * per sequence and projected). The image tower reads either the raw multi-branch weights, applying
 * BatchNorm separately, or the single `reparam_conv` kernels that folded() produces from them.
 * scaleLastProducts() fills m_scaled, which scaled(), residual() and mlpResidual() consult to skip
 * a per-forward layer-scale multiply, and useChannelsLast() creates m_packed so that conv() and
 * mobileOne() try the packed kernels first. multiplyAdds() counts work by pointing a thread-local
 * counter at a local total around one forward over zeros.
 */
#include "ClipModel.h"
#include "Gelu.h"

#include <cmath>
#include <stdexcept>

namespace F = torch::nn::functional;

namespace clipmodel {

// Copies the mapping and metadata and keeps only the tensors whose key starts with `prefix`;
// `compare(0, prefix.size(), prefix) == 0` is that prefix test, so "text." keeps
// "text.token_embedding.weight" and drops "visual.trunk.stem.0…". The tensor handles are copied,
// so their storage is shared with `all`.
TensorFile selectTower(const TensorFile &all, const std::string &prefix)
{
    TensorFile out;
    out.mapping = all.mapping;
    out.metadata = all.metadata;
    for (const auto &[k, v] : all.tensors)
        if (k.compare(0, prefix.size(), prefix) == 0) out.tensors[k] = v;
    return out;
}

namespace {

// Where multiplyAdds() has a forward count its products; null otherwise.
thread_local int64_t *t_multiplyAdds = nullptr;

// Adds only while multiplyAdds() has set the pointer, so an ordinary forward pays one null check.
// Example: a 1x64x56x56 output from a 3x3 kernel with 64 inputs per group adds 200704 * 576.
void count(const torch::Tensor &out, int64_t perElement)
{
    if (t_multiplyAdds) *t_multiplyAdds += out.numel() * perElement;
}

// The group count is derived rather than stored: input channels over the kernel's inputs per
// group. A 64-channel x with a 64x1x3x3 kernel gives 64 groups (depthwise) and padding 1, and
// padding k/2 keeps H and W at stride 1 for odd k. Each output element costs inPerGroup*kh*kw
// multiply-adds.
torch::Tensor plainConv(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b, int64_t stride)
{
    const int64_t k = w.size(2);
    const int64_t groups = x.size(1) / w.size(1);
    torch::Tensor y = F::conv2d(x, w, F::Conv2dFuncOptions().bias(b).stride(stride).padding(k / 2).groups(groups));
    count(y, w.size(1) * w.size(2) * w.size(3));
    return y;
}

// Each output element is a dot product over w.size(1) input features.
torch::Tensor linear(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b)
{
    torch::Tensor y = F::linear(x, w, b);
    count(y, w.size(1));
    return y;
}

// The count per output element is the shared inner dimension, a.size(-1).
torch::Tensor product(const torch::Tensor &a, const torch::Tensor &b)
{
    torch::Tensor y = torch::matmul(a, b);
    count(y, a.size(-1));
    return y;
}

// Inference BatchNorm: training is false, so the running mean and variance are used and the
// momentum argument has no effect.
torch::Tensor batchNorm(const TensorFile &w, const std::string &p, const torch::Tensor &x)
{
    return torch::batch_norm(x, w.at(p + ".weight"), w.at(p + ".bias"), w.at(p + ".running_mean"),
                             w.at(p + ".running_var"), false, 0.0, kNormEps, false);
}

// A convolution followed by its BatchNorm as one kernel and bias.
std::pair<torch::Tensor, torch::Tensor> foldConvBN(const TensorFile &w, const std::string &p)
{
    // BN(conv(x)) = g*(Wx - mean)/sqrt(var+eps) + beta, so scaling each output channel's kernel by
    // factor = g/sqrt(var+eps) and using beta - mean*factor as bias gives the same result. The
    // convolution carries no bias of its own here.
    const torch::Tensor kernel = w.at(p + ".conv.weight");
    const torch::Tensor g = w.at(p + ".bn.weight"), beta = w.at(p + ".bn.bias");
    const torch::Tensor mean = w.at(p + ".bn.running_mean"), var = w.at(p + ".bn.running_var");
    const torch::Tensor factor = g / torch::sqrt(var + kNormEps);
    return {kernel * factor.view({-1, 1, 1, 1}), beta - mean * factor};
}

// The identity as a grouped k x k kernel over `channels` inputs with `inPerGroup` per group.
torch::Tensor identityKernel(int64_t channels, int64_t inPerGroup, int64_t k)
{
    // Output channel i reads its own input, which within its group sits at index i % inPerGroup: 0
    // for depthwise (inPerGroup 1), i for a full kernel (inPerGroup == channels). Only the centre
    // tap is set, so with padding k/2 the kernel passes x through unchanged.
    torch::Tensor id = torch::zeros({channels, inPerGroup, k, k});
    auto a = id.accessor<float, 4>();
    for (int64_t i = 0; i < channels; ++i)
        a[i][i % inPerGroup][k / 2][k / 2] = 1.0f;
    return id;
}

// A BatchNorm-only identity branch as a kernel and bias.
std::pair<torch::Tensor, torch::Tensor> foldIdentityBN(const TensorFile &w, const std::string &p, int64_t inPerGroup,
                                                       int64_t k)
{
    // The identity branch is BN(x) alone, written as the identity kernel scaled per channel plus
    // the folded bias.
    const torch::Tensor g = w.at(p + ".weight"), beta = w.at(p + ".bias");
    const torch::Tensor mean = w.at(p + ".running_mean"), var = w.at(p + ".running_var");
    const torch::Tensor factor = g / torch::sqrt(var + kNormEps);
    const torch::Tensor kernel = identityKernel(g.size(0), inPerGroup, k) * factor.view({-1, 1, 1, 1});
    return {kernel, beta - mean * factor};
}

// Zero-pads a smaller odd kernel equally on all sides, e.g. 1x1 to 3x3 with pad 1, so its centre
// stays on the tap its padding of k/2 made it use.
torch::Tensor padTo(const torch::Tensor &kernel, int64_t k)
{
    const int64_t pad = (k - kernel.size(2)) / 2;
    if (pad == 0) return kernel;
    return F::pad(kernel, F::PadFuncOptions({pad, pad, pad, pad}));
}

// MobileOne branches (kxk convolutions, a 1x1 scale branch, a BN identity) as one kernel.
// `k` and `inPerGroup` say the kernel's form when only the identity branch exists.
std::pair<torch::Tensor, torch::Tensor> foldMobileOne(const TensorFile &w, const std::string &p, int64_t k,
                                                      int64_t inPerGroup)
{
    // Convolution is linear, so branches with the same stride and centred padding sum into one
    // kernel and one bias. The first branch defines the sum; if none exists the unit cannot be
    // folded and this throws.
    torch::Tensor kernel, bias;
    auto add = [&](std::pair<torch::Tensor, torch::Tensor> branch) {
        branch.first = padTo(branch.first, k);
        if (!kernel.defined()) {
            kernel = branch.first;
            bias = branch.second;
        } else {
            kernel = kernel + branch.first;
            bias = bias + branch.second;
        }
    };
    // kxk branches are numbered from 0 and read until the first missing index.
    for (int64_t i = 0; w.has(p + ".conv_kxk." + std::to_string(i) + ".conv.weight"); ++i)
        add(foldConvBN(w, p + ".conv_kxk." + std::to_string(i)));
    if (w.has(p + ".conv_scale.conv.weight")) add(foldConvBN(w, p + ".conv_scale"));
    if (w.has(p + ".identity.weight")) add(foldIdentityBN(w, p + ".identity", inPerGroup, k));
    if (!kernel.defined()) throw std::runtime_error("no branches in " + p);
    return {kernel, bias};
}

// Writes under the `reparam_conv` names that convBN(), mobileOne() and forward() check first, so a
// tower built from this map takes the folded paths.
void put(std::map<std::string, torch::Tensor> &out, const std::string &p, std::pair<torch::Tensor, torch::Tensor> kb)
{
    out[p + ".reparam_conv.weight"] = kb.first.contiguous();
    out[p + ".reparam_conv.bias"] = kb.second.contiguous();
}

} // namespace

// The packed path is used only when m_packed exists and it accepts these shapes; otherwise
// plainConv. Both count the same multiply-adds.
torch::Tensor ImageTower::conv(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b, int64_t stride) const
{
    if (!m_packed || !PackedConvolutions::handles(x, w, b)) return plainConv(x, w, b, stride);
    torch::Tensor y = m_packed->run(x, w, b, stride);
    count(y, w.size(1) * w.size(2) * w.size(3));
    return y;
}

// The embedding size is the number of output rows of the head's weight.
int64_t ImageTower::dimension() const { return m_w.at("visual.trunk.head.fc.weight").size(0); }

// Folded weights are preferred; otherwise the convolution runs without bias and BatchNorm follows.
torch::Tensor ImageTower::convBN(const std::string &p, const torch::Tensor &x, int64_t stride) const
{
    if (m_w.has(p + ".reparam_conv.weight"))
        return conv(x, m_w.at(p + ".reparam_conv.weight"), m_w.at(p + ".reparam_conv.bias"), stride);
    return batchNorm(m_w, p + ".bn", conv(x, m_w.at(p + ".conv.weight"), {}, stride));
}

// A per-channel mean with keepdim leaves Bx C x1x1, so the 1x1 convolutions apply to it; the
// sigmoid gives a gate in (0,1) per channel.
torch::Tensor ImageTower::squeezeExcite(const std::string &p, const torch::Tensor &x) const
{
    torch::Tensor s = x.mean({2, 3}, true);
    s = torch::relu(conv(s, m_w.at(p + ".fc1.weight"), m_w.at(p + ".fc1.bias"), 1));
    s = conv(s, m_w.at(p + ".fc2.weight"), m_w.at(p + ".fc2.bias"), 1);
    return x * torch::sigmoid(s);
}

torch::Tensor ImageTower::mobileOne(const std::string &p, const torch::Tensor &x, int64_t stride, bool act) const
{
    torch::Tensor y;
    const bool se = m_w.has(p + ".se.fc1.weight");
    // GELU fuses into the packed run only without SE, since the SE gate must act between the
    // convolution and the activation.
    if (m_w.has(p + ".reparam_conv.weight") && act && !se && m_packed &&
        PackedConvolutions::handles(x, m_w.at(p + ".reparam_conv.weight"), m_w.at(p + ".reparam_conv.bias"))) {
        const torch::Tensor &w = m_w.at(p + ".reparam_conv.weight");
        y = m_packed->run(x, w, m_w.at(p + ".reparam_conv.bias"), stride, Then::gelu);
        count(y, w.size(1) * w.size(2) * w.size(3));
        return y;
    }
    if (m_w.has(p + ".reparam_conv.weight")) {
        y = conv(x, m_w.at(p + ".reparam_conv.weight"), m_w.at(p + ".reparam_conv.bias"), stride);
    } else {
        // Unfolded branches are summed in any order; each sees the same x and stride.
        auto add = [&](const torch::Tensor &t) { y = y.defined() ? y + t : t; };
        if (m_w.has(p + ".identity.weight")) add(batchNorm(m_w, p + ".identity", x));
        if (m_w.has(p + ".conv_scale.conv.weight")) add(convBN(p + ".conv_scale", x, stride));
        for (int64_t i = 0; m_w.has(p + ".conv_kxk." + std::to_string(i) + ".conv.weight"); ++i)
            add(convBN(p + ".conv_kxk." + std::to_string(i), x, stride));
        if (!y.defined()) throw std::runtime_error("no branches in " + p);
    }
    if (se) y = squeezeExcite(p + ".se", y);
    if (act) geluInPlace(y);
    return y;
}

// Conv unit, fc1, GELU, then fc2 through scaled(), so a layer scale folded by scaleLastProducts()
// is already applied.
torch::Tensor ImageTower::convMlp(const std::string &p, const torch::Tensor &x) const
{
    torch::Tensor y = convBN(p + ".conv", x, 1);
    y = conv(y, m_w.at(p + ".fc1.weight"), m_w.at(p + ".fc1.bias"), 1);
    geluInPlace(y);
    return conv(y, scaled(p + ".fc2.weight"), scaled(p + ".fc2.bias"), 1);
}

// Returns the layer-scaled copy when one was made, otherwise the file's tensor.
const torch::Tensor &ImageTower::scaled(const std::string &key) const
{
    const auto it = m_scaled.find(key);
    return it != m_scaled.end() ? it->second : m_w.at(key);
}

// A block's layer scale multiplies the output of its last product, so it is folded into
// that product's weights once here rather than costing a pass over the activations at
// every forward. The file's own tensors stay as they are: folded() writes them.
void ImageTower::scaleLastProducts()
{
    torch::NoGradGuard noGrad;
    // Gamma is shaped to broadcast over the output dimension only: a 4-D weight gets {-1,1,1,1}, a
    // 2-D projection {-1,1}. The memory format of the original weight is kept.
    auto fold = [&](const std::string &weight, const std::string &bias, const torch::Tensor &gamma) {
        const torch::Tensor &w = m_w.at(weight);
        std::vector<int64_t> shape(size_t(w.dim()), 1);
        shape[0] = -1;
        m_scaled[weight] = (w * gamma.reshape(shape)).contiguous(w.suggest_memory_format());
        m_scaled[bias] = m_w.at(bias) * gamma.flatten();
    };
    auto endsWith = [](const std::string &s, const std::string &tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const auto &[key, gamma] : m_w.tensors) {
        // Both `layer_scale` (conv mixer blocks) and `layer_scale_2` (attention blocks) scale the
        // MLP's fc2; the fold happens only when that fc2 weight and bias exist.
        for (const std::string tail : {".layer_scale.gamma", ".layer_scale_2.gamma"}) {
            const std::string block = key.substr(0, key.size() - tail.size());
            if (endsWith(key, tail) && m_w.has(block + ".mlp.fc2.weight") && m_w.has(block + ".mlp.fc2.bias"))
                fold(block + ".mlp.fc2.weight", block + ".mlp.fc2.bias", gamma);
        }
        // `layer_scale_1` scales the attention output, so it is folded into the token mixer's
        // projection.
        const std::string tail = ".layer_scale_1.gamma";
        const std::string block = key.substr(0, key.size() - std::min(key.size(), tail.size()));
        if (endsWith(key, tail) && m_w.has(block + ".token_mixer.proj.weight") && m_w.has(block + ".token_mixer.proj.bias"))
            fold(block + ".token_mixer.proj.weight", block + ".token_mixer.proj.bias", gamma);
    }
}

// Heads are 32 wide, so C=512 gives 16 heads over N=H*W tokens. q is prescaled by 1/sqrt(32)
// before the product, and the result is reshaped back to B,C,H,W. The projection reads through
// scaled(), so layer_scale_1 may already be in it.
torch::Tensor ImageTower::attention(const std::string &p, const torch::Tensor &x) const
{
    constexpr int64_t kHeadDim = 32;
    const int64_t B = x.size(0), C = x.size(1), H = x.size(2), W = x.size(3), N = H * W;
    const int64_t heads = C / kHeadDim;
    torch::Tensor t = x.flatten(2).transpose(1, 2); // B,N,C
    torch::Tensor qkv = linear(t, m_w.at(p + ".qkv.weight"),
                               m_w.has(p + ".qkv.bias") ? m_w.at(p + ".qkv.bias") : torch::Tensor());
    // The last dimension, 3*C, splits into (3, heads, 32) and is permuted to (3, B, heads, N, 32),
    // so qkv[0..2] index q, k and v.
    qkv = qkv.reshape({B, N, 3, heads, kHeadDim}).permute({2, 0, 3, 1, 4});
    const torch::Tensor q = qkv[0] * (1.0 / std::sqrt(double(kHeadDim))), k = qkv[1], v = qkv[2];
    torch::Tensor a = torch::softmax(product(q, k.transpose(-2, -1)), -1);
    torch::Tensor o = product(a, v).transpose(1, 2).reshape({B, N, C});
    o = linear(o, scaled(p + ".proj.weight"), scaled(p + ".proj.bias"));
    return o.transpose(1, 2).reshape({B, C, H, W});
}

torch::Tensor ImageTower::mlpResidual(const std::string &p, torch::Tensor x, const std::string &gamma) const
{
    const std::string fc1 = p + ".fc1.weight", fc2 = p + ".fc2.weight";
    // The fused path needs packed kernels, a folded fc2 scale, a folded conv unit and shapes the
    // packed fc1 accepts; otherwise the unfused MLP and residual() run.
    if (!m_packed || !m_scaled.count(fc2) || !m_w.has(p + ".conv.reparam_conv.weight") ||
        !PackedConvolutions::handles(x, m_w.at(fc1), m_w.at(p + ".fc1.bias")))
        return residual(x, convMlp(p, x), gamma, fc2);
    // The second product, its layer scale folded in, adds itself into x.
    const torch::Tensor y = conv(x, m_w.at(p + ".conv.reparam_conv.weight"), m_w.at(p + ".conv.reparam_conv.bias"), 1);
    const torch::Tensor h = m_packed->run(y, m_w.at(fc1), m_w.at(p + ".fc1.bias"), 1, Then::gelu);
    count(h, m_w.at(fc1).size(1));
    // The addInto run writes its sum into x's storage, so x is given the channels-last layout
    // first.
    if (!x.is_contiguous(at::MemoryFormat::ChannelsLast)) x = x.contiguous(at::MemoryFormat::ChannelsLast);
    m_packed->run(h, scaled(fc2), scaled(p + ".fc2.bias"), 1, Then::addInto, x);
    // The output lands in x, so x's element count with fc2's input width gives the multiply-adds.
    count(x, scaled(fc2).size(1));
    return x;
}

// x + gamma * y, where y's last product may already carry gamma. y is the block's own
// result, so the sum is made in its storage.
torch::Tensor ImageTower::residual(const torch::Tensor &x, torch::Tensor y, const std::string &gamma,
                                   const std::string &lastWeight) const
{
    // Gamma is applied here only when scaleLastProducts() did not fold it into lastWeight; y is
    // then changed in place and returned.
    if (!m_scaled.count(lastWeight)) y.mul_(m_w.at(gamma));
    return y.add_(x);
}

void ImageTower::useChannelsLast()
{
    // Calling this twice changes nothing. Afterwards conv() and mobileOne() try m_packed, and
    // forward() makes the input channels-last.
    if (m_channelsLast) return;
    // The kernels stay as the file has them: the packed copies are made from them, and a
    // second, channels-last copy would only hold memory.
    m_packed = std::make_shared<PackedConvolutions>();
    m_channelsLast = true;
}

torch::Tensor ImageTower::forward(const torch::Tensor &images) const
{
    torch::NoGradGuard noGrad;
    const std::string t = "visual.trunk.";
    torch::Tensor x = m_channelsLast ? images.contiguous(at::MemoryFormat::ChannelsLast) : images;
    const int64_t stemLayers = countBlocks(m_w, t + "stem.");
    for (int64_t i = 0; i < stemLayers; ++i)
        x = mobileOne(t + "stem." + std::to_string(i), x, i < 2 ? 2 : 1, true);
    const int64_t stages = countBlocks(m_w, t + "stages.");
    for (int64_t s = 0; s < stages; ++s) {
        const std::string sp = t + "stages." + std::to_string(s);
        // A stage downsamples only when it has `downsample.proj.*` tensors: a stride-2 large and
        // small convolution summed (or their folded kernel), optional SE, GELU, then a stride-1
        // MobileOne unit.
        if (countBlocks(m_w, sp + ".downsample.proj.") > 0) {
            const std::string large = sp + ".downsample.proj.0";
            if (m_w.has(large + ".reparam_conv.weight")) {
                x = conv(x, m_w.at(large + ".reparam_conv.weight"), m_w.at(large + ".reparam_conv.bias"), 2);
            } else {
                x = convBN(large + ".large_conv", x, 2) + convBN(large + ".small_conv", x, 2);
            }
            if (m_w.has(large + ".se.fc1.weight")) x = squeezeExcite(large + ".se", x);
            geluInPlace(x);
            x = mobileOne(sp + ".downsample.proj.1", x, 1, true);
        }
        const std::string pe = sp + ".pos_emb";
        // The folded kernel already holds the identity that folded() adds in, so x is replaced;
        // the unfolded form adds the convolution to x.
        if (m_w.has(pe + ".reparam_conv.weight"))
            x = conv(x, m_w.at(pe + ".reparam_conv.weight"), m_w.at(pe + ".reparam_conv.bias"), 1);
        else if (m_w.has(pe + ".pos_enc.weight"))
            x = x + conv(x, m_w.at(pe + ".pos_enc.weight"), m_w.at(pe + ".pos_enc.bias"), 1);
        const int64_t blocks = countBlocks(m_w, sp + ".blocks.");
        for (int64_t b = 0; b < blocks; ++b) {
            const std::string bp = sp + ".blocks." + std::to_string(b);
            // Blocks with qkv weights are pre-norm attention blocks; the others are convolutional
            // mixers.
            if (m_w.has(bp + ".token_mixer.qkv.weight")) {
                const torch::Tensor normed = batchNorm(m_w, bp + ".norm", x);
                x = residual(x, attention(bp + ".token_mixer", normed), bp + ".layer_scale_1.gamma", bp + ".token_mixer.proj.weight");
                x = mlpResidual(bp + ".mlp", x, bp + ".layer_scale_2.gamma");
            } else {
                const std::string mp = bp + ".token_mixer";
                // The folded mixer kernel already encodes x + gamma*(mixer(x) - norm(x)).
                if (m_w.has(mp + ".reparam_conv.weight")) {
                    x = conv(x, m_w.at(mp + ".reparam_conv.weight"), m_w.at(mp + ".reparam_conv.bias"), 1);
                } else {
                    const torch::Tensor mixed = mobileOne(mp + ".mixer", x, 1, false);
                    const torch::Tensor normed = mobileOne(mp + ".norm", x, 1, false);
                    x = x + m_w.at(mp + ".layer_scale.gamma") * (mixed - normed);
                }
                x = mlpResidual(bp + ".mlp", x, bp + ".layer_scale.gamma");
            }
        }
    }
    x = mobileOne(t + "final_conv", x, 1, true);
    // Global average over H and W leaves B x C for the head.
    x = x.mean({2, 3});
    return linear(x, m_w.at(t + "head.fc.weight"), m_w.at(t + "head.fc.bias"));
}

int64_t ImageTower::multiplyAdds(c10::IntArrayRef imageSizes) const
{
    int64_t total = 0;
    t_multiplyAdds = &total;
    try {
        // Only convolutions, linear layers and matrix products are counted; BatchNorm, softmax,
        // GELU and elementwise work are not. The sizes must fit forward, e.g. {1,3,256,256}.
        forward(torch::zeros(imageSizes));
    } catch (...) {
        // Cleared before rethrowing so a later forward on this thread cannot write into the
        // finished local total.
        t_multiplyAdds = nullptr;
        throw;
    }
    t_multiplyAdds = nullptr;
    return total;
}

std::map<std::string, torch::Tensor> ImageTower::folded() const
{
    torch::NoGradGuard noGrad;
    // Builds a complete weight map in the folded form, its keys matching the `reparam_conv` paths
    // forward() checks first.
    std::map<std::string, torch::Tensor> out;
    // Tensors that stay as they are: SE, attention, MLP 1x1s, layer scales, the head.
    auto keep = [&](const std::string &key) { out[key] = m_w.at(key).contiguous(); };
    auto keepPrefix = [&](const std::string &prefix) {
        // std::map keeps keys sorted, so all keys with this prefix follow lower_bound
        // contiguously. BatchNorm's num_batches_tracked counters are skipped.
        for (auto it = m_w.tensors.lower_bound(prefix); it != m_w.tensors.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it)
            if (it->first.find("num_batches_tracked") == std::string::npos) out[it->first] = it->second.contiguous();
    };
    // A MobileOne unit: its kernel size and grouping come from its kxk (or scale) branch.
    auto foldUnit = [&](const std::string &p) {
        // The unit's kernel size and inputs per group come from its first kxk branch, or from its
        // scale branch when it has none.
        const std::string probe = m_w.has(p + ".conv_kxk.0.conv.weight") ? p + ".conv_kxk.0.conv.weight" : p + ".conv_scale.conv.weight";
        const torch::Tensor &k = m_w.at(probe);
        put(out, p, foldMobileOne(m_w, p, k.size(2), k.size(1)));
        if (m_w.has(p + ".se.fc1.weight")) keepPrefix(p + ".se.");
    };
    const std::string t = "visual.trunk.";
    for (int64_t i = 0; i < countBlocks(m_w, t + "stem."); ++i)
        foldUnit(t + "stem." + std::to_string(i));
    for (int64_t s = 0; s < countBlocks(m_w, t + "stages."); ++s) {
        const std::string sp = t + "stages." + std::to_string(s);
        if (countBlocks(m_w, sp + ".downsample.proj.") > 0) {
            const std::string large = sp + ".downsample.proj.0";
            auto big = foldConvBN(m_w, large + ".large_conv");
            auto small = foldConvBN(m_w, large + ".small_conv");
            const int64_t k = big.first.size(2);
            // Both convolutions run at stride 2 with centred padding, so padding the small kernel
            // to the large size lets them add.
            put(out, large, {big.first + padTo(small.first, k), big.second + small.second});
            if (m_w.has(large + ".se.fc1.weight")) keepPrefix(large + ".se.");
            foldUnit(sp + ".downsample.proj.1");
        }
        const std::string pe = sp + ".pos_emb";
        if (m_w.has(pe + ".pos_enc.weight")) {
            const torch::Tensor &w = m_w.at(pe + ".pos_enc.weight");
            // x + conv(x) becomes one kernel: the identity plus w, with w's own bias.
            put(out, pe, {identityKernel(w.size(0), w.size(1), w.size(2)) + w, m_w.at(pe + ".pos_enc.bias")});
        }
        for (int64_t b = 0; b < countBlocks(m_w, sp + ".blocks."); ++b) {
            const std::string bp = sp + ".blocks." + std::to_string(b);
            // Every block's MLP conv is a conv with BN and folds into one kernel.
            put(out, bp + ".mlp.conv", foldConvBN(m_w, bp + ".mlp.conv"));
            for (const char *name : {".mlp.fc1.weight", ".mlp.fc1.bias", ".mlp.fc2.weight", ".mlp.fc2.bias"})
                keep(bp + name);
            if (m_w.has(bp + ".token_mixer.qkv.weight")) {
                keepPrefix(bp + ".norm.");
                keepPrefix(bp + ".token_mixer.");
                keep(bp + ".layer_scale_1.gamma");
                keep(bp + ".layer_scale_2.gamma");
            } else {
                // x + gamma * (mixer(x) - norm(x)) as one depthwise convolution.
                const std::string mp = bp + ".token_mixer";
                // x + gamma*(mixer - norm) gives the kernel identity + gamma*(Km - Kn) and the
                // bias gamma*(bm - bn). The mixer's first kxk branch fixes k and the grouping for
                // both units.
                const torch::Tensor &probe = m_w.at(mp + ".mixer.conv_kxk.0.conv.weight");
                const int64_t k = probe.size(2), inPerGroup = probe.size(1);
                const auto mixer = foldMobileOne(m_w, mp + ".mixer", k, inPerGroup);
                const auto norm = foldMobileOne(m_w, mp + ".norm", k, inPerGroup);
                const torch::Tensor gamma = m_w.at(mp + ".layer_scale.gamma").flatten();
                const torch::Tensor kernel = identityKernel(gamma.size(0), inPerGroup, k) +
                                             gamma.view({-1, 1, 1, 1}) * (mixer.first - norm.first);
                put(out, mp, {kernel, gamma * (mixer.second - norm.second)});
                keep(bp + ".layer_scale.gamma");
            }
        }
    }
    foldUnit(t + "final_conv");
    keepPrefix(t + "head.");
    return out;
}

// Embeddings have as many dimensions as the projection has columns.
int64_t TextTower::dimension() const { return m_w.at("text.text_projection").size(1); }
// The vocabulary is the embedding's row count; width() below is its column count.
int64_t TextTower::vocabularySize() const { return m_w.at("text.token_embedding.weight").size(0); }
int64_t TextTower::width() const { return m_w.at("text.token_embedding.weight").size(1); }

torch::Tensor TextTower::forward(const torch::Tensor &ids) const
{
    torch::NoGradGuard noGrad;
    const torch::Tensor &embedding = m_w.at("text.token_embedding.weight");
    const int64_t B = ids.size(0), L = ids.size(1), W = embedding.size(1);
    if (m_heads <= 0 || W % m_heads != 0) throw std::runtime_error("text width not divisible by the head count");
    // E.g. width 512 with 8 heads gives 64 per head.
    const int64_t D = W / m_heads;
    // Token embeddings are rows picked by id. The positional table is cut to the first L rows, so
    // L must not exceed its length.
    torch::Tensor x = embedding.index_select(0, ids.reshape({-1})).view({B, L, W}) +
                      m_w.at("text.positional_embedding").slice(0, 0, L);
    const int64_t layers = countBlocks(m_w, "text.transformer.resblocks.");
    for (int64_t l = 0; l < layers; ++l) {
        const std::string p = "text.transformer.resblocks." + std::to_string(l);
        // Pre-norm residual blocks: LayerNorm, attention, add; then LayerNorm, MLP, add.
        torch::Tensor h = torch::layer_norm(x, {W}, m_w.at(p + ".ln_1.weight"), m_w.at(p + ".ln_1.bias"), kNormEps);
        torch::Tensor qkv = F::linear(h, m_w.at(p + ".attn.in_proj_weight"), m_w.at(p + ".attn.in_proj_bias"));
        qkv = qkv.view({B, L, 3, m_heads, D}).permute({2, 0, 3, 1, 4});
        // No causal and no padding mask: every position sees every other, padding included.
        const torch::Tensor q = qkv[0] * (1.0 / std::sqrt(double(D))), k = qkv[1], v = qkv[2];
        torch::Tensor a = torch::softmax(torch::matmul(q, k.transpose(-2, -1)), -1);
        h = torch::matmul(a, v).transpose(1, 2).reshape({B, L, W});
        x = x + F::linear(h, m_w.at(p + ".attn.out_proj.weight"), m_w.at(p + ".attn.out_proj.bias"));
        h = torch::layer_norm(x, {W}, m_w.at(p + ".ln_2.weight"), m_w.at(p + ".ln_2.bias"), kNormEps);
        // torch::gelu with its default settings, the exact erf form.
        h = torch::gelu(F::linear(h, m_w.at(p + ".mlp.c_fc.weight"), m_w.at(p + ".mlp.c_fc.bias")));
        x = x + F::linear(h, m_w.at(p + ".mlp.c_proj.weight"), m_w.at(p + ".mlp.c_proj.bias"));
    }
    x = torch::layer_norm(x, {W}, m_w.at("text.ln_final.weight"), m_w.at("text.ln_final.bias"), kNormEps);
    // The end token has the largest id; argmax takes its first occurrence.
    const torch::Tensor at = ids.argmax(-1);
    // Picks x[b, at[b]] for each batch row b, giving B x W before the projection.
    const torch::Tensor pooled = x.index({torch::arange(B), at});
    return pooled.matmul(m_w.at("text.text_projection"));
}

} // namespace clipmodel
