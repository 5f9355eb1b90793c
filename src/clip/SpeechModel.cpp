/*
 * Loads a speech encoder-decoder transformer from a folder holding config.json and
 * model.safetensors, and runs it on CPU. fromFolder reads the head counts and the tensors; the
 * constructor checks every expected name and shape through modelProblem, then collects each
 * layer's weights with the query, key and value matrices concatenated, and fills m_step with raw
 * float pointers for decodeStep. A caller runs encode on a mel window, then begin with that
 * output, then decode on the prompt; branch copies slot 0's self-attention cache into further
 * slots, and decodeSlots then advances every slot by one token per step. State.length counts the
 * positions already cached, and it is shared by all slots.
 */
#include "SpeechModel.h"
#include "SpeechFrontEnd.h"
#include "SpeechTokens.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <limits>
#include <malloc.h>
#include <stdexcept>

namespace F = torch::nn::functional;

namespace speech {

namespace {

constexpr double kNormEps = 1e-5;
// Far more than any published model has; more would only be a crafted file's way to loop.
constexpr int64_t kMaxLayers = 256;
// The number of encoder heads whose attention weights are formed together in one chunk.
constexpr int64_t kHeadsAtOnce = 2;

const std::string kEncoder = "model.encoder.";
const std::string kDecoder = "model.decoder.";

// For example, {4,80,3} becomes "[4,80,3]".
std::string shapeText(const std::vector<int64_t> &shape)
{
    std::string s = "[";
    for (size_t i = 0; i < shape.size(); ++i) s += (i ? "," : "") + std::to_string(shape[i]);
    return s + "]";
}

// Checks that `name` exists as float32 with `shape`; the first problem met is kept.
struct ShapeCheck {
    const TensorFile &w;
    // Empty until the first failed expectation; later checks then return at once, so only the
    // first problem is reported.
    std::optional<std::string> problem;

    void expect(const std::string &name, const std::vector<int64_t> &shape)
    {
        if (problem) return;
        if (!w.has(name)) {
            problem = "missing tensor " + name;
            return;
        }
        const torch::Tensor &t = w.at(name);
        if (t.scalar_type() != torch::kFloat32) problem = name + " is not float32";
        else if (t.sizes().vec() != shape)
            problem = name + " is " + shapeText(t.sizes().vec()) + ", expected " + shapeText(shape);
    }
    // Weights are [out, in], the layout torch::linear expects.
    void linear(const std::string &p, int64_t out, int64_t in, bool bias = true)
    {
        expect(p + ".weight", {out, in});
        if (bias) expect(p + ".bias", {out});
    }
    void norm(const std::string &p, int64_t d)
    {
        expect(p + ".weight", {d});
        expect(p + ".bias", {d});
    }
    // k_proj has no bias tensor; the constructor puts zeros in its place.
    void attention(const std::string &p, int64_t d)
    {
        linear(p + ".q_proj", d, d);
        linear(p + ".k_proj", d, d, false);
        linear(p + ".v_proj", d, d);
        linear(p + ".out_proj", d, d);
    }
};

// Returns -1 when the tensor is missing or has no such dimension; the checks that follow then
// report it as missing or of the wrong shape.
int64_t dim(const TensorFile &w, const std::string &name, size_t index)
{
    if (!w.has(name)) return -1;
    const torch::Tensor &t = w.at(name);
    return size_t(t.dim()) > index ? t.size(int64_t(index)) : -1;
}

torch::Tensor layerNorm(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b)
{
    return torch::layer_norm(x, {x.size(-1)}, w, b, kNormEps);
}

// x W^T + b. One row (a decoding step) is a matrix-vector product: as a matrix product the
// BLAS would first copy the whole weight matrix into its blocked layout, every step.
torch::Tensor product(const torch::Tensor &x, const torch::Tensor &w, const torch::Tensor &b = {})
{
    // Any batch larger than one row takes the ordinary linear path.
    if (x.size(0) != 1) return torch::linear(x, w, b);
    return (b.defined() ? torch::addmv(b, w, x[0]) : torch::mv(w, x[0])).unsqueeze(0);
}

// [n, heads*headWidth] -> [heads, n, headWidth]
torch::Tensor splitHeads(const torch::Tensor &x, int64_t heads)
{
    // Only the last dimension is split, so view also works on a column slice of the wider fused
    // product. For example, width 512 and 8 heads turn [n,512] into [8,n,64].
    return x.view({x.size(0), heads, -1}).transpose(0, 1);
}

// [heads, n, headWidth] -> [n, heads*headWidth]
torch::Tensor joinHeads(const torch::Tensor &x) { return x.transpose(0, 1).reshape({x.size(1), -1}); }

// Restored as the mmap threshold once the encoder is done, and by returnLargeBlocks.
constexpr int kLargeBlock = 1 << 20;
constexpr int kTrimmedTop = 128 << 10; // the C library's own default

// While the encoder runs, its temporaries (a few hundred megabytes a window, each freed
// before the next is made) are reused from the heap instead of mapped and unmapped one by
// one: every fresh mapping costs a fault and a cleared page per 4 KB, as much time as a
// third of the encoder's multiply-adds. What is left free goes back to the system after.
struct ReusedTemporaries {
    ReusedTemporaries()
    {
        // Requests at or below this size come from the heap and are not mapped one by one.
        mallopt(M_MMAP_THRESHOLD, 256 << 20); // above any of the encoder's temporaries
        // Freed memory stays in the heap rather than being trimmed after each free.
        mallopt(M_TRIM_THRESHOLD, 1 << 30);
    }
    ~ReusedTemporaries()
    {
        mallopt(M_MMAP_THRESHOLD, kLargeBlock);
        mallopt(M_TRIM_THRESHOLD, kTrimmedTop);
        // Gives the free heap memory kept during encoding back to the system.
        malloc_trim(0);
    }
};

} // namespace

// Resets only the mmap threshold, leaving the trim threshold unchanged.
void returnLargeBlocks() { mallopt(M_MMAP_THRESHOLD, kLargeBlock); }

std::pair<int64_t, int64_t> readHeadCounts(const std::string &configPath)
{
    QFile f(QString::fromStdString(configPath));
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + configPath);
    QJsonParseError parsed;
    // parsed records the error and its byte offset, which are used in the message below.
    const QJsonDocument document = QJsonDocument::fromJson(f.readAll(), &parsed);
    // A file that is not a JSON object at all says so, rather than lacking its first key.
    if (parsed.error != QJsonParseError::NoError)
        throw std::runtime_error("config.json is not JSON: " + parsed.errorString().toStdString() + " at byte " +
                                 std::to_string(parsed.offset));
    if (!document.isObject()) throw std::runtime_error("config.json is not a JSON object");
    const QJsonObject config = document.object();
    const auto count = [&](const char *key) {
        const QJsonValue v = config.value(QLatin1String(key));
        const double d = v.toDouble(-1);
        // Only whole JSON numbers from 1 to 4096 pass: 8 is accepted, while 8.5, 0 or the string
        // "8" throw.
        if (!v.isDouble() || d < 1 || d > 4096 || std::floor(d) != d)
            throw std::runtime_error(std::string("config.json has no valid ") + key);
        return int64_t(d);
    };
    // The first value is the encoder's head count and the second the decoder's.
    return {count("encoder_attention_heads"), count("decoder_attention_heads")};
}

std::optional<std::string> modelProblem(const TensorFile &w, int64_t encoderHeads, int64_t decoderHeads)
{
    // The model width is the number of conv1 output channels; every other check is measured
    // against it.
    const int64_t d = dim(w, kEncoder + "conv1.weight", 0);
    if (d <= 0) return "missing tensor " + kEncoder + "conv1.weight";
    // Conv2's stride of 2 halves the 3000 mel frames, so the encoder needs 1500 position rows.
    const int64_t positions = kWindowFrames / 2;
    // Feed-forward widths come from layer 0 and are then required of every layer; if they are
    // missing, the value is -1 and the shape check reports the tensor as missing.
    const int64_t ffn = dim(w, kEncoder + "layers.0.fc1.weight", 0);
    const int64_t vocabulary = dim(w, kDecoder + "embed_tokens.weight", 0);
    const int64_t textPositions = dim(w, kDecoder + "embed_positions.weight", 0);
    const int64_t decoderFfn = dim(w, kDecoder + "layers.0.fc1.weight", 0);
    const int64_t encoderLayers = countBlocks(w, kEncoder + "layers.");
    const int64_t decoderLayers = countBlocks(w, kDecoder + "layers.");
    if (encoderLayers < 1 || decoderLayers < 1) return std::string("the model has no layers");
    if (encoderLayers > kMaxLayers || decoderLayers > kMaxLayers) return std::string("the model has too many layers");
    // For example, a width of 384 with 6 heads gives heads 64 wide, while 5 heads are rejected.
    for (const int64_t heads : {encoderHeads, decoderHeads})
        if (heads < 1 || d % heads != 0) return "a head count of " + std::to_string(heads) + " does not divide the width " + std::to_string(d);
    if (vocabulary != tokens::kVocabulary)
        return "the vocabulary has " + std::to_string(vocabulary) + " tokens, not " + std::to_string(tokens::kVocabulary);
    if (textPositions < 8) return std::string("the decoder's context is too short");

    // Every check below is a ShapeCheck expectation, so the first missing or misshapen tensor, in
    // this order, is the one reported.
    ShapeCheck c{w, std::nullopt};
    c.expect(kEncoder + "conv1.weight", {d, kMelBins, 3});
    c.expect(kEncoder + "conv1.bias", {d});
    c.expect(kEncoder + "conv2.weight", {d, d, 3});
    c.expect(kEncoder + "conv2.bias", {d});
    c.expect(kEncoder + "embed_positions.weight", {positions, d});
    for (int64_t i = 0; i < encoderLayers; ++i) {
        const std::string p = kEncoder + "layers." + std::to_string(i) + ".";
        c.attention(p + "self_attn", d);
        c.norm(p + "self_attn_layer_norm", d);
        c.linear(p + "fc1", ffn, d);
        c.linear(p + "fc2", d, ffn);
        c.norm(p + "final_layer_norm", d);
    }
    c.norm(kEncoder + "layer_norm", d);
    c.expect(kDecoder + "embed_tokens.weight", {vocabulary, d});
    c.expect(kDecoder + "embed_positions.weight", {textPositions, d});
    for (int64_t i = 0; i < decoderLayers; ++i) {
        const std::string p = kDecoder + "layers." + std::to_string(i) + ".";
        c.attention(p + "self_attn", d);
        c.norm(p + "self_attn_layer_norm", d);
        c.attention(p + "encoder_attn", d);
        c.norm(p + "encoder_attn_layer_norm", d);
        c.linear(p + "fc1", decoderFfn, d);
        c.linear(p + "fc2", d, decoderFfn);
        c.norm(p + "final_layer_norm", d);
    }
    c.norm(kDecoder + "layer_norm", d);
    // Optional: without it the constructor uses the token embedding as the output matrix.
    if (w.has("proj_out.weight")) c.expect("proj_out.weight", {vocabulary, d});
    return c.problem;
}

SpeechModel::SpeechModel(TensorFile weights, int64_t encoderHeads, int64_t decoderHeads) : m_w(std::move(weights))
{
    // Checked before any at() call below, so a bad file fails with a message saying what is wrong.
    if (const auto problem = modelProblem(m_w, encoderHeads, decoderHeads)) throw std::runtime_error(*problem);
    c10::InferenceMode inference;
    const TensorFile &w = m_w;
    m_sizes.width = w.at(kEncoder + "conv1.weight").size(0);
    m_sizes.audioPositions = w.at(kEncoder + "embed_positions.weight").size(0);
    m_sizes.textPositions = w.at(kDecoder + "embed_positions.weight").size(0);
    m_sizes.vocabulary = w.at(kDecoder + "embed_tokens.weight").size(0);
    m_sizes.encoderLayers = countBlocks(w, kEncoder + "layers.");
    m_sizes.decoderLayers = countBlocks(w, kDecoder + "layers.");
    m_sizes.encoderHeads = encoderHeads;
    m_sizes.decoderHeads = decoderHeads;

    // Queries, keys and values of self-attention as one product (the keys have no bias);
    // cross-attention's keys and values likewise, its queries apart.
    const auto attention = [&](const std::string &p, bool fuseQuery) {
        Attention a;
        const torch::Tensor zero = torch::zeros({m_sizes.width});
        const torch::Tensor q = w.at(p + ".q_proj.weight"), k = w.at(p + ".k_proj.weight"), v = w.at(p + ".v_proj.weight");
        const torch::Tensor qb = w.at(p + ".q_proj.bias"), vb = w.at(p + ".v_proj.bias");
        // Cross-attention's queries come from the text and its keys and values from the audio, so
        // the query matrix stays separate and begin multiplies only the key-value part by the
        // audio.
        if (fuseQuery) {
            a.keyValue = torch::cat({q, k, v}).contiguous();
            a.keyValueBias = torch::cat({qb, zero, vb}).contiguous();
        } else {
            a.query = q;
            a.queryBias = qb;
            a.keyValue = torch::cat({k, v}).contiguous();
            a.keyValueBias = torch::cat({zero, vb}).contiguous();
        }
        a.out = w.at(p + ".out_proj.weight");
        a.outBias = w.at(p + ".out_proj.bias");
        return a;
    };
    const auto layer = [&](const std::string &p, bool decoder) {
        Layer l;
        l.self = attention(p + "self_attn", true);
        l.self.normWeight = w.at(p + "self_attn_layer_norm.weight");
        l.self.normBias = w.at(p + "self_attn_layer_norm.bias");
        if (decoder) {
            l.cross = attention(p + "encoder_attn", false);
            l.cross.normWeight = w.at(p + "encoder_attn_layer_norm.weight");
            l.cross.normBias = w.at(p + "encoder_attn_layer_norm.bias");
        }
        l.normWeight = w.at(p + "final_layer_norm.weight");
        l.normBias = w.at(p + "final_layer_norm.bias");
        l.fc1 = w.at(p + "fc1.weight");
        l.fc1Bias = w.at(p + "fc1.bias");
        l.fc2 = w.at(p + "fc2.weight");
        l.fc2Bias = w.at(p + "fc2.bias");
        return l;
    };
    for (int64_t i = 0; i < m_sizes.encoderLayers; ++i) m_encoder.push_back(layer(kEncoder + "layers." + std::to_string(i) + ".", false));
    for (int64_t i = 0; i < m_sizes.decoderLayers; ++i) m_decoder.push_back(layer(kDecoder + "layers." + std::to_string(i) + ".", true));
    m_tokenEmbedding = w.at(kDecoder + "embed_tokens.weight").contiguous();
    // Without a separate projection, logits are computed against the token embedding rows.
    m_output = (w.has("proj_out.weight") ? w.at("proj_out.weight") : m_tokenEmbedding).contiguous();

    // Replaces the member with its contiguous form before taking the pointer, so the pointer
    // points into storage that the member tensor keeps alive.
    const auto data = [](torch::Tensor &t) {
        t = t.contiguous();
        return t.data_ptr<float>();
    };
    m_step.width = m_sizes.width;
    m_step.heads = m_sizes.decoderHeads;
    // Taken from the first decoder layer; modelProblem has required the same fc1 shape of every
    // decoder layer.
    m_step.ffn = m_decoder.front().fc1.size(0);
    m_step.vocabulary = m_sizes.vocabulary;
    m_step.audioPositions = m_sizes.audioPositions;
    m_step.textPositions = m_sizes.textPositions;
    for (Layer &l : m_decoder) {
        // Aggregate initialisation, so the order of these pointers is the member order of the step
        // layer type.
        m_step.layers.push_back({data(l.self.normWeight), data(l.self.normBias), data(l.self.keyValue), data(l.self.keyValueBias),
                                 data(l.self.out), data(l.self.outBias), data(l.cross.normWeight), data(l.cross.normBias),
                                 data(l.cross.query), data(l.cross.queryBias), data(l.cross.out), data(l.cross.outBias),
                                 data(l.normWeight), data(l.normBias), data(l.fc1), data(l.fc1Bias), data(l.fc2), data(l.fc2Bias)});
    }
    m_finalNormWeight = w.at(kDecoder + "layer_norm.weight").contiguous();
    m_finalNormBias = w.at(kDecoder + "layer_norm.bias").contiguous();
    m_positions = w.at(kDecoder + "embed_positions.weight").contiguous();
    m_step.tokenEmbedding = data(m_tokenEmbedding);
    m_step.positions = data(m_positions);
    m_step.normWeight = data(m_finalNormWeight);
    m_step.normBias = data(m_finalNormBias);
    m_step.output = data(m_output);
}

SpeechModel SpeechModel::fromFolder(const std::string &folder)
{
    const auto [encoderHeads, decoderHeads] = readHeadCounts(folder + "/config.json");
    return SpeechModel(readSafeTensors(folder + "/model.safetensors"), encoderHeads, decoderHeads);
}

torch::Tensor SpeechModel::mlp(const Layer &l, const torch::Tensor &x) const
{
    const torch::Tensor h = layerNorm(x, l.normWeight, l.normBias);
    return product(torch::gelu(product(h, l.fc1, l.fc1Bias)), l.fc2, l.fc2Bias);
}

torch::Tensor SpeechModel::encode(const torch::Tensor &mel) const
{
    c10::InferenceMode inference;
    const ReusedTemporaries reused;
    const TensorFile &w = m_w;
    // Adds a batch dimension of one for conv1d.
    torch::Tensor x = mel.to(torch::kFloat32).unsqueeze(0);
    x = torch::gelu(F::conv1d(x, w.at(kEncoder + "conv1.weight"),
                              F::Conv1dFuncOptions().bias(w.at(kEncoder + "conv1.bias")).padding(1)));
    x = torch::gelu(F::conv1d(x, w.at(kEncoder + "conv2.weight"),
                              F::Conv1dFuncOptions().bias(w.at(kEncoder + "conv2.bias")).stride(2).padding(1)));
    // x[0].t() turns [d, 1500] into [1500, d], one row per audio position.
    x = (x[0].t() + w.at(kEncoder + "embed_positions.weight")).contiguous();

    const int64_t heads = m_sizes.encoderHeads;
    // One over the square root of the head width: width 512 with 8 heads gives 1/8. Scaling q
    // before the product equals scaling the scores.
    const double scale = 1.0 / std::sqrt(double(m_sizes.width / heads));
    const int64_t d = m_sizes.width;
    for (const Layer &l : m_encoder) {
        const torch::Tensor h = layerNorm(x, l.self.normWeight, l.self.normBias);
        const torch::Tensor qkv = product(h, l.self.keyValue, l.self.keyValueBias);
        const torch::Tensor q = splitHeads(qkv.narrow(1, 0, d), heads) * scale;
        const torch::Tensor k = splitHeads(qkv.narrow(1, d, d), heads);
        const torch::Tensor v = splitHeads(qkv.narrow(1, 2 * d, d), heads);
        // A few heads at a time: all heads' [positions x positions] weights at once would be
        // the largest memory the helper ever holds.
        torch::Tensor attended = torch::empty_like(q);
        // With 6 heads, the chunks start at 0, 2 and 4; with 5 heads, the last chunk holds a
        // single head.
        for (int64_t h = 0; h < heads; h += kHeadsAtOnce) {
            const int64_t n = std::min(kHeadsAtOnce, heads - h);
            const torch::Tensor weights = torch::matmul(q.narrow(0, h, n), k.narrow(0, h, n).transpose(1, 2)).softmax(-1);
            attended.narrow(0, h, n).copy_(torch::matmul(weights, v.narrow(0, h, n)));
        }
        // Pre-norm residual: the normalised input feeds attention, and the attention output is
        // added to the un-normalised x.
        x = x + product(joinHeads(attended), l.self.out, l.self.outBias);
        x = x + mlp(l, x);
    }
    return layerNorm(x, w.at(kEncoder + "layer_norm.weight"), w.at(kEncoder + "layer_norm.bias"));
}

void SpeechModel::begin(State &state, const torch::Tensor &audio) const
{
    c10::InferenceMode inference;
    const int64_t heads = m_sizes.decoderHeads, d = m_sizes.width;
    const size_t layers = m_decoder.size();
    state.crossKeys.resize(layers);
    state.crossValues.resize(layers);
    state.keys.resize(layers);
    state.values.resize(layers);
    for (size_t i = 0; i < layers; ++i) {
        const Attention &a = m_decoder[i].cross;
        // The audio's cross keys and values are computed once here and read by every later
        // decoding step.
        const torch::Tensor kv = product(audio, a.keyValue, a.keyValueBias);
        state.crossKeys[i] = splitHeads(kv.narrow(1, 0, d), heads).contiguous();
        state.crossValues[i] = splitHeads(kv.narrow(1, d, d), heads).contiguous();
        // Self-attention caches are allocated only the first time, sized for the full text
        // context, and kept across begin calls, including any slots added by branch.
        if (!state.keys[i].defined()) {
            state.keys[i] = torch::empty({1, heads, m_sizes.textPositions, d / heads});
            state.values[i] = torch::empty({1, heads, m_sizes.textPositions, d / heads});
        }
    }
    // Resetting the length is enough: positions at or past it are overwritten before they are
    // read.
    state.length = 0;
    const int threads = at::get_num_threads();
    const size_t phases = stepPhases(layers);
    // Workers are rebuilt when the thread count has changed or they have too few phases for this
    // many layers.
    if (!state.workers || state.workers->threads() != threads || state.workers->phases() < phases)
        state.workers = std::make_shared<StepWorkers>(threads, phases);
}

torch::Tensor SpeechModel::decode(State &state, const std::vector<int64_t> &ids, const std::vector<int64_t> &rows) const
{
    c10::InferenceMode inference;
    const int64_t n = int64_t(ids.size()), offset = state.length, total = offset + n;
    if (n == 0 || total > m_sizes.textPositions) throw std::runtime_error("the decoder's context is full");
    for (const int64_t id : ids)
        if (id < 0 || id >= m_sizes.vocabulary) throw std::runtime_error("a token id out of range");
    for (const int64_t r : rows)
        if (r < 0 || r >= n) throw std::runtime_error("a logits row out of range");
    // A single token asking for a single logits row takes the one-step path through slot 0. That
    // path needs the workers, which begin creates.
    if (n == 1 && rows.size() == 1 && state.workers) {
        torch::Tensor logits = torch::empty({1, m_sizes.vocabulary});
        decodeSlots(state, ids, {0}, logits.data_ptr<float>());
        return logits;
    }
    const int64_t heads = m_sizes.decoderHeads, d = m_sizes.width;
    const double scale = 1.0 / std::sqrt(double(d / heads));
    const TensorFile &w = m_w;

    const torch::Tensor idTensor = torch::tensor(ids, torch::kInt64);
    // New tokens take the positions offset .. offset+n-1.
    torch::Tensor x = m_tokenEmbedding.index_select(0, idTensor) + w.at(kDecoder + "embed_positions.weight").narrow(0, offset, n);
    // Each new token sees the cached ones and the new ones up to itself.
    torch::Tensor mask;
    // triu(offset+1) leaves row i open up to column offset+i. With offset 2 and n 3, row 0 sees
    // positions 0..2 and row 2 sees 0..4. A lone token needs no mask.
    if (n > 1) mask = torch::full({n, total}, -std::numeric_limits<float>::infinity()).triu(offset + 1);
    for (size_t i = 0; i < m_decoder.size(); ++i) {
        const Layer &l = m_decoder[i];
        torch::Tensor h = layerNorm(x, l.self.normWeight, l.self.normBias);
        const torch::Tensor qkv = product(h, l.self.keyValue, l.self.keyValueBias);
        // This path reads and writes only slot 0 of each cache.
        const torch::Tensor keys = state.keys[i][0], values = state.values[i][0];
        keys.narrow(1, offset, n).copy_(splitHeads(qkv.narrow(1, d, d), heads));
        values.narrow(1, offset, n).copy_(splitHeads(qkv.narrow(1, 2 * d, d), heads));
        const torch::Tensor q = splitHeads(qkv.narrow(1, 0, d), heads) * scale;
        torch::Tensor scores = torch::matmul(q, keys.narrow(1, 0, total).transpose(1, 2));
        if (mask.defined()) scores = scores + mask;
        x = x + product(joinHeads(torch::matmul(scores.softmax(-1), values.narrow(1, 0, total))), l.self.out, l.self.outBias);

        h = layerNorm(x, l.cross.normWeight, l.cross.normBias);
        const torch::Tensor cq = splitHeads(product(h, l.cross.query, l.cross.queryBias), heads) * scale;
        const torch::Tensor cross = torch::matmul(cq, state.crossKeys[i].transpose(1, 2)).softmax(-1);
        x = x + product(joinHeads(torch::matmul(cross, state.crossValues[i])), l.cross.out, l.cross.outBias);
        x = x + mlp(l, x);
    }
    // Advanced only after every layer has written its keys and values at the new positions.
    state.length = total;
    // rows chooses which positions get logits: a three-token prompt with rows {2} returns only the
    // last token's logits.
    const torch::Tensor picked = x.index_select(0, torch::tensor(rows, torch::kInt64));
    const torch::Tensor normed = layerNorm(picked, w.at(kDecoder + "layer_norm.weight"), w.at(kDecoder + "layer_norm.bias"));
    return product(normed, m_output);
}

// Gives slots 1..count-1 copies of slot 0's cached positions; slots whose index is count or more
// are left untouched.
void SpeechModel::branch(State &state, int64_t count) const
{
    c10::InferenceMode inference;
    for (std::vector<torch::Tensor> *caches : {&state.keys, &state.values})
        for (torch::Tensor &cache : *caches) {
            if (cache.size(0) < count) {
                std::vector<int64_t> shape = cache.sizes().vec();
                shape[0] = count;
                // A widened cache is a new allocation, and only the first length positions of slot
                // 0 are carried over.
                torch::Tensor wider = torch::empty(shape);
                wider[0].narrow(1, 0, state.length).copy_(cache[0].narrow(1, 0, state.length));
                cache = wider;
            }
            for (int64_t slot = 1; slot < count; ++slot)
                cache[slot].narrow(1, 0, state.length).copy_(cache[0].narrow(1, 0, state.length));
        }
}

// Each id is the next token of its slot, placed at position length; the slots advance together, so
// length rises by one per call.
void SpeechModel::decodeSlots(State &state, const std::vector<int64_t> &ids, const std::vector<int64_t> &slots,
                              float *logits) const
{
    if (ids.empty() || ids.size() != slots.size() || !state.workers) throw std::logic_error("one slot for each token, after begin()");
    if (state.length + 1 > m_sizes.textPositions) throw std::runtime_error("the decoder's context is full");
    for (size_t k = 0; k < ids.size(); ++k) {
        if (ids[k] < 0 || ids[k] >= m_sizes.vocabulary) throw std::runtime_error("a token id out of range");
        // The slot limit is the self-attention cache's first dimension, which branch widens.
        if (slots[k] < 0 || slots[k] >= state.keys.front().size(0)) throw std::logic_error("a slot out of range");
    }
    StepCache cache;
    for (size_t i = 0; i < m_decoder.size(); ++i) {
        cache.keys.push_back(state.keys[i].data_ptr<float>());
        cache.values.push_back(state.values[i].data_ptr<float>());
        cache.crossKeys.push_back(state.crossKeys[i].data_ptr<float>());
        cache.crossValues.push_back(state.crossValues[i].data_ptr<float>());
    }
    cache.length = state.length;
    // One slot's element count, heads * textPositions * headWidth, is the distance between
    // consecutive slots in each cache.
    cache.slotStride = state.keys.front()[0].numel();
    decodeStep(m_step, cache, ids.data(), slots.data(), int64_t(ids.size()), logits, *state.workers);
    state.length += 1;
}

// First scans every weight for NaN or infinity, then runs the prompt through the general decode
// path and one token through the single-step path, so both code paths are checked on this audio.
std::optional<std::string> SpeechModel::numbersProblem(const torch::Tensor &audio) const
{
    c10::InferenceMode inference;
    for (const auto &[name, tensor] : m_w.tensors)
        if (!torch::isfinite(tensor).all().item<bool>()) return name + " holds values that are not finite numbers";
    // The prompt as a whole, then one token as the step of every later token runs it.
    State state;
    begin(state, audio);
    const std::vector<int64_t> start{tokens::kStartOfTranscript, tokens::kFirstLanguage, tokens::kTranscribe};
    // The second call has one token, one row and workers from begin, so it goes through
    // decodeSlots.
    for (const torch::Tensor &logits : {decode(state, start, {2}), decode(state, {tokens::kTimestampBegin}, {0})}) {
        if (logits.sizes() != torch::IntArrayRef{1, m_sizes.vocabulary})
            return std::string("the model's decoder gives logits of the wrong shape");
        if (!torch::isfinite(logits).all().item<bool>()) return std::string(kDecoderNotFinite);
    }
    return std::nullopt;
}

} // namespace speech
