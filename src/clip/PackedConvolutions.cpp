/*
 * Runs float convolutions on NHWC tensors through oneDNN, with an optional GELU or add-into-output
 * step fused in. The first call for a given kernel pointer, batch, height, width, stride and
 * follow-up builds a primitive. It then reorders the kernel into the layout that primitive chose,
 * and caches both. Later calls with the same key only wrap the tensors' memory and execute. One
 * mutex guards the caches and the single stream.
 */
#include "PackedConvolutions.h"

#include <ATen/record_function.h>
#include <oneapi/dnnl/dnnl.hpp>

#include <map>
#include <mutex>
#include <tuple>
#include <vector>

namespace clipmodel {

using dnnl::memory;

// All calls share one CPU engine and stream, and the maps are read or filled only while `lock` is
// held.
struct PackedConvolutions::State {
    dnnl::engine engine{dnnl::engine::kind::cpu, 0};
    dnnl::stream stream{engine};
    struct Prepared {
        dnnl::convolution_forward convolution;
        memory weights;
        memory::desc src, dst, bias;
    };
    // By kernel, input size, stride and follow-up: batch sizes differ between requests.
    std::map<std::tuple<const void *, int64_t, int64_t, int64_t, int64_t, int>, Prepared> prepared;
    // Each kernel in each layout a convolution chose for it, shared by the input sizes
    // that chose the same one.
    std::map<const void *, std::vector<std::pair<memory::desc, memory>>> kernels;
    std::mutex lock;
};

PackedConvolutions::PackedConvolutions() : m_state(std::make_unique<State>()) {}
PackedConvolutions::~PackedConvolutions() = default;

// An odd square kernel lets pad = k/2 keep stride-1 outputs the input's size. The channel test
// lets run derive the group count as C / w.size(1).
bool PackedConvolutions::handles(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b)
{
    return x.dim() == 4 && w.dim() == 4 && b.defined() && x.scalar_type() == torch::kFloat32 &&
           w.scalar_type() == torch::kFloat32 && b.scalar_type() == torch::kFloat32 && w.size(2) == w.size(3) &&
           w.size(2) % 2 == 1 && w.size(1) > 0 && x.size(1) % w.size(1) == 0 && !x.is_mkldnn();
}

torch::Tensor PackedConvolutions::run(const torch::Tensor &input, const torch::Tensor &w, const torch::Tensor &b,
                                      int64_t stride, Then then, const torch::Tensor &sum)
{
    RECORD_FUNCTION(then == Then::gelu ? "packed conv + gelu" : then == Then::addInto ? "packed conv + sum" : "packed conv",
                    std::vector<c10::IValue>());
    const torch::Tensor x = input.contiguous(at::MemoryFormat::ChannelsLast);
    const int64_t N = x.size(0), C = x.size(1), H = x.size(2), W = x.size(3);
    const int64_t O = w.size(0), k = w.size(2), pad = k / 2, groups = C / w.size(1);
    // For example, H=256, k=3, pad=1, stride=2 gives OH = (256+2-3)/2+1 = 128.
    const int64_t OH = (H + 2 * pad - k) / stride + 1, OW = (W + 2 * pad - k) / stride + 1;

    // The lock covers execution too, so concurrent calls on one instance run one after another.
    std::lock_guard<std::mutex> locked(m_state->lock);
    State &s = *m_state;
    // The key holds the kernel's data address, not its values, so each distinct weight tensor gets
    // its own cache entries.
    const auto key = std::make_tuple(static_cast<const void *>(w.data_ptr()), N, H, W, stride, int(then));
    auto found = s.prepared.find(key);
    if (found == s.prepared.end()) {
        // Grouped kernels are described as [groups, O/groups, C/groups, k, k]. For example, a
        // depthwise kernel [64,1,3,3] on 64 channels becomes [64,1,1,3,3].
        const memory::dims weightDims = groups == 1 ? memory::dims{O, C, k, k} : memory::dims{groups, O / groups, C / groups, k, k};
        const memory::desc src({N, C, H, W}, memory::data_type::f32, memory::format_tag::nhwc);
        const memory::desc dst({N, O, OH, OW}, memory::data_type::f32, memory::format_tag::nhwc);
        const memory::desc bias({O}, memory::data_type::f32, memory::format_tag::a);
        // format_tag::any lets oneDNN pick the weight layout that suits its chosen implementation.
        const memory::desc anyWeights(weightDims, memory::data_type::f32, memory::format_tag::any);
        dnnl::post_ops post;
        if (then == Then::gelu) post.append_eltwise(1.0f, dnnl::algorithm::eltwise_gelu_erf, 0.0f, 0.0f);
        // The sum post-op adds the convolution result to what dst already holds, with scale 1.
        if (then == Then::addInto) post.append_sum(1.0f);
        dnnl::primitive_attr attributes;
        attributes.set_post_ops(post);
        const dnnl::convolution_forward::desc description(dnnl::prop_kind::forward_inference,
                                                          dnnl::algorithm::convolution_direct, src, anyWeights, bias, dst,
                                                          {stride, stride}, {pad, pad}, {pad, pad});
        const dnnl::convolution_forward::primitive_desc chosen(description, attributes, s.engine);
        // The kernel in the layout this convolution reads, made once.
        memory packed;
        // Input sizes whose primitives chose the same weight layout share one packed copy of the
        // kernel.
        auto &layouts = s.kernels[w.data_ptr()];
        for (const auto &[layout, mem] : layouts)
            if (layout == chosen.weights_desc()) packed = mem;
        if (!packed) {
            const torch::Tensor plain = w.contiguous();
            const memory::desc plainDesc(weightDims, memory::data_type::f32,
                                         groups == 1 ? memory::format_tag::oihw : memory::format_tag::goihw);
            memory from(plainDesc, s.engine, plain.data_ptr());
            packed = memory(chosen.weights_desc(), s.engine);
            dnnl::reorder(from, packed).execute(s.stream, from, packed);
            // The wait finishes the reorder before `plain`, which `from` only points into, goes
            // out of scope.
            s.stream.wait();
            layouts.emplace_back(chosen.weights_desc(), packed);
        }
        found = s.prepared.emplace(key, State::Prepared{dnnl::convolution_forward(chosen), packed, src, dst, bias}).first;
    }
    const State::Prepared &p = found->second;
    torch::Tensor out;
    // With addInto the result is written over `sum`'s storage, so the returned tensor is `sum`
    // itself, now holding sum plus convolution.
    if (then == Then::addInto) {
        TORCH_CHECK(sum.defined() && sum.sizes() == torch::IntArrayRef({N, O, OH, OW}) &&
                        sum.is_contiguous(at::MemoryFormat::ChannelsLast) && sum.scalar_type() == torch::kFloat32,
                    "the sum must have the result's shape, channels-last");
        out = sum;
    } else {
        out = torch::empty({N, O, OH, OW}, x.options().memory_format(at::MemoryFormat::ChannelsLast));
    }
    const torch::Tensor bias = b.contiguous();
    // These memories only wrap the tensors' pointers, so x, out and bias must stay alive until the
    // wait below.
    memory srcMem(p.src, s.engine, x.data_ptr()), dstMem(p.dst, s.engine, out.data_ptr()),
        biasMem(p.bias, s.engine, bias.data_ptr());
    p.convolution.execute(s.stream, {{DNNL_ARG_SRC, srcMem}, {DNNL_ARG_WEIGHTS, p.weights}, {DNNL_ARG_BIAS, biasMem},
                                     {DNNL_ARG_DST, dstMem}});
    // The wait makes `out` complete before it is returned and before the temporary x and bias are
    // released.
    s.stream.wait();
    return out;
}

} // namespace clipmodel
