// The speech model's speed and memory, through the real helper program on random weights of
// the published base model's dimensions (written here as a safetensors file): one 30-s
// window's encoder time against its multiply-adds at the matrix-product rate measured in the
// same run, a decoder step with 224 tokens in the cache, the real-time factor of 10 minutes
// decoded at 120 tokens per window, a window that falls back through every temperature against
// its greedy decode, the check at install against the work it proves, and the helper's peak
// resident memory.

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <cmath>
#include <cstdio>
#include <vector>

namespace {

// Sizes of the model the benchmark writes, shared by the tensor list and by config.json's head
// counts.
constexpr int64_t kWidth = 512, kFfn = 2048, kLayers = 6, kHeads = 8, kVocabulary = 51865;

// One entry of the safetensors header. `fill` tells writeModel what data to write: random values
// for weights, or ones and zeros so each layer norm starts as the identity.
struct Tensor {
    QString name;
    std::vector<int64_t> shape;
    enum { Random, Ones, Zeros } fill = Random;
};

// The tensor list, in one fixed order. writeModel walks it twice, once for the header offsets and
// once for the data, so both passes must see the same order.
std::vector<Tensor> baseTensors()
{
    std::vector<Tensor> t;
    // A projection adds a weight of out×in floats plus, unless `bias` is false, a bias of `out`.
    // For example, fc1 adds 2048×512 = 1,048,576 floats, or 4 MB at F32.
    const auto linear = [&](const QString &p, int64_t out, int64_t in, bool bias = true) {
        t.push_back({p + ".weight", {out, in}});
        if (bias) t.push_back({p + ".bias", {out}});
    };
    const auto norm = [&](const QString &p) {
        t.push_back({p + ".weight", {kWidth}, Tensor::Ones});
        t.push_back({p + ".bias", {kWidth}, Tensor::Zeros});
    };
    // Four square projections of the model width. Only the key projection is left without a bias.
    const auto attention = [&](const QString &p) {
        linear(p + ".q_proj", kWidth, kWidth);
        linear(p + ".k_proj", kWidth, kWidth, false);
        linear(p + ".v_proj", kWidth, kWidth);
        linear(p + ".out_proj", kWidth, kWidth);
    };
    // The encoder's convolutional front end takes 80 input channels with a kernel of 3. The second
    // convolution keeps the width.
    t.push_back({"model.encoder.conv1.weight", {kWidth, 80, 3}});
    t.push_back({"model.encoder.conv1.bias", {kWidth}});
    t.push_back({"model.encoder.conv2.weight", {kWidth, kWidth, 3}});
    t.push_back({"model.encoder.conv2.bias", {kWidth}});
    t.push_back({"model.encoder.embed_positions.weight", {1500, kWidth}});
    for (int64_t i = 0; i < kLayers; ++i) {
        const QString p = QStringLiteral("model.encoder.layers.%1.").arg(i);
        attention(p + "self_attn");
        norm(p + "self_attn_layer_norm");
        linear(p + "fc1", kFfn, kWidth);
        linear(p + "fc2", kWidth, kFfn);
        norm(p + "final_layer_norm");
    }
    norm("model.encoder.layer_norm");
    // The token embedding is the largest single tensor: 51865×512 floats, about 106 MB.
    t.push_back({"model.decoder.embed_tokens.weight", {kVocabulary, kWidth}});
    t.push_back({"model.decoder.embed_positions.weight", {448, kWidth}});
    for (int64_t i = 0; i < kLayers; ++i) {
        const QString p = QStringLiteral("model.decoder.layers.%1.").arg(i);
        attention(p + "self_attn");
        norm(p + "self_attn_layer_norm");
        attention(p + "encoder_attn");
        norm(p + "encoder_attn_layer_norm");
        linear(p + "fc1", kFfn, kWidth);
        linear(p + "fc2", kWidth, kFfn);
        norm(p + "final_layer_norm");
    }
    norm("model.decoder.layer_norm");
    return t;
}

// Writes the safetensors layout: an 8-byte header length, then the JSON header, then each tensor's
// F32 data back to back. It also writes the config and the two vocabulary files the helper loads
// beside it. Returns false if the folder or a data write fails.
bool writeModel(const QString &folder)
{
    QDir().mkpath(folder);
    const std::vector<Tensor> tensors = baseTensors();
    QJsonObject header{{"__metadata__", QJsonObject{{"format", "pt"}}}};
    // Offsets count from the start of the data, not of the file. conv1.weight (512×80×3 = 122,880
    // floats) gets [0, 491520], and the next tensor starts at 491520.
    qint64 offset = 0;
    for (const Tensor &t : tensors) {
        qint64 count = 1;
        QJsonArray shape;
        for (int64_t d : t.shape) {
            count *= d;
            shape.append(qint64(d));
        }
        header.insert(t.name, QJsonObject{{"dtype", "F32"}, {"shape", shape}, {"data_offsets", QJsonArray{offset, offset + count * 4}}});
        offset += count * 4;
    }
    // The header is padded with spaces to a multiple of 8. Together with the 8-byte length, that
    // makes the data start on an 8-byte boundary.
    QByteArray json = QJsonDocument(header).toJson(QJsonDocument::Compact);
    while (json.size() % 8) json.append(' ');
    QFile f(folder + "/model.safetensors");
    if (!f.open(QIODevice::WriteOnly)) return false;
    const quint64 length = quint64(json.size());
    // The length's bytes are written as the machine stores a quint64.
    f.write(reinterpret_cast<const char *>(&length), 8);
    f.write(json);
    // An xorshift generator with a fixed seed, so every run writes the same weights. Its state
    // carries on from one tensor to the next, so no two tensors repeat.
    uint32_t state = 12345;
    std::vector<float> chunk;
    for (const Tensor &t : tensors) {
        qint64 count = 1;
        for (int64_t d : t.shape) count *= d;
        chunk.resize(size_t(count));
        // float(state)/2^32 lies in [0, 1), so each random value lands in [-0.035, 0.035). That
        // uniform spread has a standard deviation of 0.07/√12 ≈ 0.0202.
        for (float &v : chunk) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            // Uniform with the spread of the published model's initialisation (0.02).
            v = t.fill == Tensor::Ones ? 1.0f : t.fill == Tensor::Zeros ? 0.0f : (float(state) / 4294967296.0f - 0.5f) * 0.07f;
        }
        if (f.write(reinterpret_cast<const char *>(chunk.data()), count * 4) != count * 4) return false;
    }
    f.close();
    // The helper gets only the head counts from here. The other sizes come from the tensor shapes.
    QFile config(folder + "/config.json");
    config.open(QIODevice::WriteOnly);
    config.write(QJsonDocument(QJsonObject{{"encoder_attention_heads", qint64(kHeads)}, {"decoder_attention_heads", qint64(kHeads)}}).toJson());
    // The tokenizer files come from the test data rather than being generated.
    const QString fixtures = QStringLiteral(LK_TEST_DATA_DIR "/whisper/");
    for (const char *name : {"vocab.json", "added_tokens.json"})
        if (!QFile::copy(fixtures + name, folder + "/" + name)) return false;
    return true;
}

// Reads the peak resident set from /proc. A line "VmHWM:   123456 kB" becomes "123456 kB" after
// the tag and trimming, and its first word gives 123456. Returns -1 if the file can't be read or
// has no such line.
qint64 peakKilobytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmHWM:")) return line.mid(6).trimmed().split(' ').first().toLongLong();
    return -1;
}

} // namespace

// Writes the model, then runs the helper three times in turn: `measure` for the rates, `check`
// timed against those rates, and `serve` for a 10-minute transcription. Each run uses the same
// environment and thread count.
void speechModelFigures(const QString &tempDir)
{
    const QString folder = tempDir + "/speech-model";
    if (!writeModel(folder)) {
        std::printf("speech model benchmark: cannot write the model\n");
        return;
    }
    const QString helper = QStringLiteral(LK_SPEECH_HELPER_PATH);
    // As the app starts its helpers: torch's workers sleep between operations instead of
    // spinning, which beside other work starves every thread of the run.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // A value already set by the caller is kept.
    if (!env.contains("OMP_WAIT_POLICY")) env.insert("OMP_WAIT_POLICY", "PASSIVE");

    QProcess measure;
    measure.setProcessEnvironment(env);
    measure.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    measure.start(helper, {"measure", "--model", folder, "--threads", "4"});
    measure.waitForFinished(600000);
    // `measure` reports one JSON object on standard output, and every figure below is read from
    // it.
    const QJsonObject m = QJsonDocument::fromJson(measure.readAllStandardOutput()).object();
    // The time the encoder would take if it ran at the measured matrix-product rate. The ratio
    // printed below shows how far the real window time is above that.
    const double matmulBound = m["encoder_macs"].toDouble() / m["mac_rate"].toDouble();
    std::printf("speech encoder window %.2f s, %.1f G multiply-adds at %.1f G/s\n", m["encoder_seconds"].toDouble(),
                m["encoder_macs"].toDouble() / 1e9, m["mac_rate"].toDouble() / 1e9);
    std::printf("speech encoder window / matmul-bound time: %.2f\n", m["encoder_seconds"].toDouble() / matmulBound);
    std::printf("speech decoder step: %.1f ms\n", m["decoder_step_seconds"].toDouble() * 1e3);
    // Bytes read per step divided by the measured read rate gives the step's time if memory reads
    // alone bounded it.
    std::printf("speech decoder step reads %.0f MB: %.1f ms at the %.1f GB/s memory read rate measured now\n",
                m["decoder_step_bytes"].toDouble() / 1e6, m["decoder_step_bytes"].toDouble() / m["memory_read_rate"].toDouble() * 1e3,
                m["memory_read_rate"].toDouble() / 1e9);
    // The check at install: one encoder window and the decoder's first steps, about the time
    // of loading the model and that work.
    QElapsedTimer checkTime;
    // Started before the process, so launching the helper counts too. The loading time in
    // checkWork stands for that part.
    checkTime.start();
    QProcess check;
    check.setProcessEnvironment(env);
    check.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    check.start(helper, {"check", "--model", folder, "--threads", "4"});
    const bool checked = check.waitForFinished(600000) && check.exitCode() == 0;
    const double checkSeconds = checkTime.nsecsElapsed() / 1e9;
    // The work the check does: loading, one encoder window and two decoder steps. A ratio near 1
    // means the check costs little beyond that.
    const double checkWork = m["load_seconds"].toDouble() + m["encoder_seconds"].toDouble() + 2 * m["decoder_step_seconds"].toDouble();
    std::printf("speech check at install: %.2f s (%s), loading + one encoder window + two decoder steps %.2f s: ratio %.2f\n",
                checkSeconds, checked ? "passed" : "FAILED", checkWork, checkSeconds / checkWork);
    std::printf("speech window of %d tokens: greedy %.2f s, falling back through every temperature (%d retries, best of 5 "
                "each) %.2f s\n",
                m["window_tokens"].toInt(), m["window_greedy_seconds"].toDouble(), m["window_fallback_retries"].toInt(),
                m["window_fallback_seconds"].toDouble());
    std::printf("speech window falling back all the way / its greedy decode: %.1f (goal <= 10)\n",
                m["window_fallback_seconds"].toDouble() / m["window_greedy_seconds"].toDouble());
    std::fflush(stdout);

    // 10 minutes of a changing tone, every window decoded at 120 tokens.
    const qint64 count = 600 * 16000;
    // 600 s at 16,000 samples per second gives 9,600,000 int16 samples, 19.2 MB on the pipe.
    std::vector<int16_t> samples(static_cast<size_t>(count));
    // An amplitude of 8000 stays within the int16 range. The inner sine slowly changes the
    // per-sample phase step between 0.03 and 0.07.
    for (qint64 i = 0; i < count; ++i)
        samples[size_t(i)] = int16_t(8000 * std::sin(double(i) * (0.05 + 0.02 * std::sin(double(i) / 16000.0))));
    QProcess serve;
    serve.setProcessEnvironment(env);
    serve.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    serve.start(helper, {"serve", "--model", folder, "--threads", "4", "--fixed-tokens", "120"});
    // The helper's first line is read and dropped before the timer starts, so start-up is not
    // counted in the real-time factor.
    if (!serve.waitForStarted() || !serve.waitForReadyRead(600000)) {
        std::printf("speech helper did not start\n");
        return;
    }
    serve.readLine();
    QElapsedTimer t;
    t.start();
    // A request is one compact JSON line giving the sample count, followed by exactly count×2 raw
    // bytes.
    serve.write(QJsonDocument(QJsonObject{{"samples", count}, {"hint", "en"}}).toJson(QJsonDocument::Compact) + "\n");
    serve.write(reinterpret_cast<const char *>(samples.data()), count * 2);
    bool done = false;
    // Lines are read until one starts with {"done". If 600 s pass with no output, `done` stays
    // false and the factor prints as -1.
    while (!done && serve.waitForReadyRead(600000))
        while (serve.canReadLine()) done = done || serve.readLine().startsWith("{\"done\"");
    const double seconds = t.nsecsElapsed() / 1e9;
    // Read while the helper still runs, since its /proc entry is gone once it exits.
    const qint64 peak = peakKilobytes(serve.processId());
    // Closing the helper's input lets `serve` end, so waitForFinished returns.
    serve.closeWriteChannel();
    serve.waitForFinished();
    std::printf("transcription real-time factor at 4 threads: %.3f\n", done ? seconds / 600.0 : -1.0);
    // Kilobytes / 1024 gives MB. A failed read shows as a negative figure.
    std::printf("speech helper peak RSS: %.0f MB\n", double(peak) / 1024.0);
    std::fflush(stdout);
}
