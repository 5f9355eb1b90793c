#pragma once

// The speech model (an encoder over the 30-s log-mel window and a text decoder with
// cross-attention) on libtorch's functional API, on weights in the published safetensors
// layout. Sizes come from the tensor shapes, layer counts from the keys, and the head counts,
// which no shape shows, from config.json. Every shape is checked before anything is computed.

#include "SafeTensors.h"
#include "SpeechStep.h"

#include <memory>
#include <optional>
#include <vector>

namespace speech {

struct ModelSizes {
    int64_t width = 0;          // d_model
    int64_t audioPositions = 0; // encoder positions (half the window's frames)
    int64_t textPositions = 0;  // the decoder's context
    int64_t vocabulary = 0;
    int64_t encoderLayers = 0, decoderLayers = 0;
    int64_t encoderHeads = 0, decoderHeads = 0;
};

// Why a model is refused or a transcription fails when its decoder's numbers overflow.
inline constexpr const char *kDecoderNotFinite = "the model's decoder computes numbers that are not finite";

// The head counts of config.json; throws std::runtime_error when they are missing or not
// positive whole numbers.
std::pair<int64_t, int64_t> readHeadCounts(const std::string &configPath);

// The reason these tensors cannot be run as the model with these head counts, or none.
std::optional<std::string> modelProblem(const TensorFile &w, int64_t encoderHeads, int64_t decoderHeads);

// Large blocks straight from and back to the system: the encoder's temporaries, freed by
// worker threads into their own heaps, would otherwise stay held between windows. For the
// program's start.
void returnLargeBlocks();

class SpeechModel
{
public:
    // Throws std::runtime_error with modelProblem()'s reason.
    SpeechModel(TensorFile weights, int64_t encoderHeads, int64_t decoderHeads);
    // model.safetensors and config.json of a folder.
    static SpeechModel fromFolder(const std::string &folder);

    const ModelSizes &sizes() const { return m_sizes; }

    // [80, 3000] log-mel -> [positions, width].
    torch::Tensor encode(const torch::Tensor &mel) const;

    // The decoder's state for one window: each layer's cross-attention keys and values
    // (computed once from the encoder output) and its self-attention keys and values, kept in
    // buffers of the full context that grow by the tokens decoded: one buffer per slot, for
    // decodings that go on side by side from one prompt (slot 0 is the prompt's).
    struct State {
        std::vector<torch::Tensor> crossKeys, crossValues; // [heads, positions, headWidth]
        std::vector<torch::Tensor> keys, values;           // [slots, heads, textPositions, headWidth]
        int64_t length = 0;
        std::shared_ptr<StepWorkers> workers; // the threads of single-token steps: one decoding at a time
    };
    // Starts a window on `audio` (encode()'s output); `state` may be reused between windows.
    void begin(State &state, const torch::Tensor &audio) const;
    // Runs `ids` after the state's tokens (in slot 0) and returns the logits of the given rows
    // of them, [rows, vocabulary]. Throws when the context would overflow.
    torch::Tensor decode(State &state, const std::vector<int64_t> &ids, const std::vector<int64_t> &rows) const;
    // Makes `count` slots that each continue the tokens decoded so far in slot 0.
    void branch(State &state, int64_t count) const;
    // One token for each of several slots at once, ids[k] in slots[k] (after branch()), as
    // one batch that reads every weight once; writes their logits one after another at
    // `logits` ([ids, vocabulary]). Each slot's logits are those a decoding of its own would
    // give. Throws when the context would overflow.
    void decodeSlots(State &state, const std::vector<int64_t> &ids, const std::vector<int64_t> &slots, float *logits) const;

    // Why this model, though its shapes fit, gives no usable text: a weight that is not a
    // finite number, or a decoder step on `audio` (encode()'s output) whose logits are not
    // all finite. Such a model would write one token for every word.
    std::optional<std::string> numbersProblem(const torch::Tensor &audio) const;

private:
    struct Attention {
        torch::Tensor normWeight, normBias;
        torch::Tensor query, queryBias; // alone (cross-attention) or with keys and values fused
        torch::Tensor keyValue, keyValueBias;
        torch::Tensor out, outBias;
    };
    struct Layer {
        Attention self, cross;
        torch::Tensor normWeight, normBias, fc1, fc1Bias, fc2, fc2Bias;
    };
    torch::Tensor mlp(const Layer &l, const torch::Tensor &x) const;

    TensorFile m_w;
    ModelSizes m_sizes;
    std::vector<Layer> m_encoder, m_decoder;
    torch::Tensor m_tokenEmbedding, m_output;
    torch::Tensor m_positions, m_finalNormWeight, m_finalNormBias;
    StepWeights m_step; // the decoder's weights as the single-token step reads them
};

} // namespace speech
