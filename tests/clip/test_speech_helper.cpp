// The speech helper program over its pipes: a recording in, its language, progress and
// segments out, request after request; models it cannot run, or whose numbers are broken,
// refused with the reason and its exit code; check mode.

#include "SpeechFixtures.h"

#include "clip/SafeTensors.h"
#include "search/SpeechHelperProtocol.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QProcess>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

using namespace speechfix;

namespace {

// A model folder as the app installs one, its files linked from the fixtures.
QString modelFolder(const QString &name, const QString &model = QString::fromStdString(file("tiny-whisper.safetensors")),
                    const QString &config = QString::fromStdString(file("config.json")))
{
    const QString folder = lktest::sandboxRoot() + "/" + name;
    QDir().mkpath(folder);
    QFile::link(model, folder + "/model.safetensors");
    QFile::link(config, folder + "/config.json");
    for (const char *f : {"vocab.json", "added_tokens.json"}) QFile::link(QString::fromStdString(file(f)), folder + "/" + f);
    return folder;
}

struct HelperRun {
    int exitCode = -1;
    QList<QJsonObject> lines;
    QByteArray err;
};

HelperRun runHelper(const QStringList &args, const QByteArray &input = {})
{
    QProcess p;
    p.start(QStringLiteral(LK_SPEECH_HELPER), args);
    HelperRun r;
    if (!p.waitForStarted(10000)) return r;
    p.write(input);
    p.closeWriteChannel();
    if (!p.waitForFinished(240000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    for (const QByteArray &line : p.readAllStandardOutput().split('\n'))
        if (!line.isEmpty()) r.lines << QJsonDocument::fromJson(line).object();
    r.err = p.readAllStandardError();
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return r;
}

QByteArray request(const std::vector<int16_t> &samples, const QString &hint)
{
    QByteArray out = QJsonDocument(QJsonObject{{"samples", qint64(samples.size())}, {"hint", hint}}).toJson(QJsonDocument::Compact);
    out += '\n';
    out.append(reinterpret_cast<const char *>(samples.data()), qsizetype(samples.size() * 2));
    return out;
}

} // namespace

// The tiny model is unsure of every language, so the hint decides. Its random text is
// unlikely, so every window is sampled again at higher temperatures: from a fixed seed, so the
// same request gives the same segments even after others. Each request ends with its own
// "done", after its progress reached the end.
TEST(SpeechHelper, ServesRequestsOneAfterAnother)
{
    const QString folder = modelFolder("model");
    const std::vector<int16_t> english = readWav("audio/english.wav"), silence = readWav("audio/silence2.wav");
    const HelperRun r = runHelper({"serve", "--model", folder, "--threads", "1"},
                            request(english, "de") + request(silence, "ja") + request(english, "xx") + request(english, "de"));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_FALSE(r.lines.isEmpty());
    EXPECT_EQ(r.lines.first(), QJsonObject({{"ready", true}}));

    QList<QList<QJsonObject>> answers{{}};
    for (qsizetype i = 1; i < r.lines.size(); ++i) {
        answers.last() << r.lines[i];
        if (r.lines[i].contains("done")) answers << QList<QJsonObject>{};
    }
    ASSERT_EQ(answers.size(), 5);
    const QJsonObject ref = readJson("reference.json")["wavs"].toObject();
    const auto detected = [&](const char *wav, const char *code) {
        return ref[wav]["language_detect_window"]["probs"][code].toDouble();
    };
    for (const auto &[index, code, wav] : {std::tuple{0, "de", "english"}, std::tuple{1, "ja", "silence2"}}) {
        const QList<QJsonObject> &a = answers[index];
        ASSERT_FALSE(a.isEmpty());
        EXPECT_EQ(a.first()["language"].toString(), code);
        EXPECT_NEAR(a.first()["probability"].toDouble(), detected(wav, code), 1e-4);
        EXPECT_EQ(a.last(), QJsonObject({{"done", true}}));
        EXPECT_EQ(a[a.size() - 2], QJsonObject({{"progress", 1.0}, {"windows", QJsonArray{1, 1}}}));
    }
    // An unknown hint leaves the detected language (the tiny model's likeliest is Bengali).
    EXPECT_EQ(answers[2].first()["language"].toString(), "bn");

    // Before each decoding again, a sign of work with the windows done of all.
    QList<QJsonObject> fallbacks;
    for (const QJsonObject &o : answers[0])
        if (o.contains("fallback")) fallbacks << o;
    ASSERT_EQ(fallbacks.size(), 5);
    const double temperatures[] = {0.2, 0.4, 0.6, 0.8, 1.0};
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(fallbacks[i], QJsonObject({{"fallback", temperatures[i]}, {"windows", QJsonArray{0, 1}}})) << i;

    QList<QJsonObject> segments;
    for (const QJsonObject &o : answers[0])
        if (o.contains("start")) segments << o;
    ASSERT_FALSE(segments.isEmpty());
    EXPECT_EQ(answers[3], answers[0]);
    for (const QJsonObject &s : segments) {
        EXPECT_LT(s["start"].toDouble(), s["end"].toDouble());
        EXPECT_GE(s["start"].toDouble(), 0.0);
        EXPECT_LE(s["end"].toDouble(), 3.83);
        EXPECT_FALSE(s["text"].toString().trimmed().isEmpty());
    }
}

TEST(SpeechHelper, RefusesModelsItCannotRunAndUnreadableRequests)
{
    const QString sandbox = lktest::sandboxRoot();
    QFile truncated(QString::fromStdString(file("tiny-whisper.safetensors")));
    ASSERT_TRUE(truncated.open(QIODevice::ReadOnly));
    const QByteArray whole = truncated.readAll();
    const auto write = [&](const QString &name, const QByteArray &bytes) {
        QFile f(sandbox + "/" + name);
        f.open(QIODevice::WriteOnly);
        f.write(bytes);
        return f.fileName();
    };
    // A header whose one tensor claims more data than the file holds.
    const QByteArray header = R"({"model.encoder.conv1.weight":{"dtype":"F32","shape":[1000000,80,3],"data_offsets":[0,960000000]}})";
    QByteArray crafted(8, 0);
    for (int i = 0; i < 8; ++i) crafted[i] = char((header.size() >> (8 * i)) & 0xff);
    crafted += header + QByteArray(64, 0);
    // Weights of the right shapes whose numbers are broken: NaN in every decoder weight, and
    // token embeddings so large that the decoder's sums overflow (the encoder is untouched).
    const auto broken = [&](const QString &name, const std::function<torch::Tensor(const torch::Tensor &)> &change) {
        TensorFile w = readSafeTensors(file("tiny-whisper.safetensors"));
        for (auto &[key, tensor] : w.tensors)
            if (key.rfind("model.decoder.", 0) == 0) tensor = change(tensor);
        const QString path = sandbox + "/" + name + ".safetensors";
        writeSafeTensors(path.toStdString(), w.tensors, w.metadata);
        return path;
    };
    const QString nan = broken("nan", [](const torch::Tensor &t) { return torch::full_like(t, NAN); });
    const QString overflowing = broken("overflowing", [](const torch::Tensor &t) { return t.dim() == 2 && t.size(0) == 51865 ? t * 1e37 : t; });
    // Finite for the prompt, not for the first token after it: every timestamp's embedding and
    // the position that token is decoded at overflow together (the output keeps its own copy
    // of the embeddings, so the prompt's logits are those of the fixture).
    const QString overflowingStep = [&] {
        TensorFile w = readSafeTensors(file("tiny-whisper.safetensors"));
        torch::Tensor embeddings = w.at("model.decoder.embed_tokens.weight").clone();
        w.tensors["proj_out.weight"] = embeddings.clone();
        embeddings.narrow(0, 50364, 1501).select(1, 0).fill_(3e38f);
        w.tensors["model.decoder.embed_tokens.weight"] = embeddings;
        torch::Tensor positions = w.at("model.decoder.embed_positions.weight").clone();
        positions[3][0] = 3e38f;
        w.tensors["model.decoder.embed_positions.weight"] = positions;
        const QString path = sandbox + "/overflowing-step.safetensors";
        writeSafeTensors(path.toStdString(), w.tensors, w.metadata);
        return path;
    }();
    QJsonObject config = readJson("config.json");
    config.remove("decoder_attention_heads");
    const struct {
        QString folder;
        const char *reason;
    } cases[] = {
        {modelFolder("truncated", write("truncated.safetensors", whole.left(whole.size() / 2))), "bad offsets"},
        {modelFolder("crafted", write("crafted.safetensors", crafted)), "bad offsets"},
        {modelFolder("noheads", QString::fromStdString(file("tiny-whisper.safetensors")),
                     write("noheads.json", QJsonDocument(config).toJson())), "decoder_attention_heads"},
        {modelFolder("threeheads", QString::fromStdString(file("tiny-whisper.safetensors")),
                     write("threeheads.json", R"({"encoder_attention_heads":3,"decoder_attention_heads":3})")), "does not divide"},
        {modelFolder("nan", nan), "holds values that are not finite numbers"},
        {modelFolder("overflowing", overflowing), "decoder computes numbers that are not finite"},
        {modelFolder("overflowingStep", overflowingStep), "decoder computes numbers that are not finite"},
        // A configuration that is not JSON says so, not that it lacks its first key.
        {modelFolder("notjson", QString::fromStdString(file("tiny-whisper.safetensors")),
                     write("notjson.json", "encoder_attention_heads = 2\n")), "config.json is not JSON"},
        {modelFolder("notobject", QString::fromStdString(file("tiny-whisper.safetensors")),
                     write("notobject.json", "[2, 2]")), "config.json is not a JSON object"},
    };
    for (const auto &c : cases) {
        const HelperRun served = runHelper({"serve", "--model", c.folder, "--threads", "1"});
        EXPECT_EQ(served.exitCode, speechproto::kExitRefused) << c.reason;
        ASSERT_EQ(served.lines.size(), 1) << c.reason;
        EXPECT_FALSE(served.lines.first()["ready"].toBool(true));
        EXPECT_TRUE(served.lines.first()["error"].toString().contains(c.reason)) << served.lines.first()["error"].toString().toStdString();
        const HelperRun checked = runHelper({"check", "--model", c.folder, "--threads", "1"});
        EXPECT_EQ(checked.exitCode, speechproto::kExitRefused) << c.reason;
        EXPECT_TRUE(checked.err.contains(c.reason)) << checked.err.toStdString();
    }

    const QString good = modelFolder("model");
    EXPECT_EQ(runHelper({"check", "--model", good, "--threads", "1"}).exitCode, 0);
    for (const QByteArray &garbage : {QByteArray("hello\n"), QByteArray("{\"samples\":-1}\n"), QByteArray("{\"samples\":1.5}\n"),
                                      QByteArray(5000, 'x')}) {
        const HelperRun r = runHelper({"serve", "--model", good, "--threads", "1"}, garbage);
        EXPECT_EQ(r.exitCode, speechproto::kExitProtocol) << garbage.left(20).toStdString();
        EXPECT_EQ(r.lines.size(), 1);
    }
    // A request cut short is the app going away, not an error.
    EXPECT_EQ(runHelper({"serve", "--model", good, "--threads", "1"}, "{\"samples\":32000}\n" + QByteArray(100, 0)).exitCode, 0);
}
