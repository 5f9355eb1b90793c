// The speech helper program over its pipes: a recording in, its language, progress and
// segments out, request after request; models it cannot run refused with the reason and its
// exit code; check mode.

#include "SpeechFixtures.h"

#include "search/SpeechHelperProtocol.h"
#include "support/TestSupport.h"

#include <QJsonArray>
#include <QProcess>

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

// The tiny model is unsure of every language, so the hint decides; its first segment is the
// reference's first timestamp pair (<|1.00|> prevented<|17.26|>). Each request ends with its
// own "done", after its progress reached the end.
TEST(SpeechHelper, ServesRequestsOneAfterAnother)
{
    const QString folder = modelFolder("model");
    const std::vector<int16_t> english = readWav("audio/english.wav"), silence = readWav("audio/silence2.wav");
    const HelperRun r = runHelper({"serve", "--model", folder, "--threads", "1"},
                            request(english, "de") + request(silence, "ja") + request(english, "xx"));
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    ASSERT_FALSE(r.lines.isEmpty());
    EXPECT_EQ(r.lines.first(), QJsonObject({{"ready", true}}));

    QList<QList<QJsonObject>> answers{{}};
    for (qsizetype i = 1; i < r.lines.size(); ++i) {
        answers.last() << r.lines[i];
        if (r.lines[i].contains("done")) answers << QList<QJsonObject>{};
    }
    ASSERT_EQ(answers.size(), 4);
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
        EXPECT_EQ(a[a.size() - 2], QJsonObject({{"progress", 1.0}}));
    }
    // An unknown hint leaves the detected language (the tiny model's likeliest is Bengali).
    EXPECT_EQ(answers[2].first()["language"].toString(), "bn");

    QList<QJsonObject> segments;
    for (const QJsonObject &o : answers[0])
        if (o.contains("start")) segments << o;
    ASSERT_FALSE(segments.isEmpty());
    EXPECT_EQ(segments.first()["start"].toDouble(), 1.0);
    for (const QJsonObject &s : segments) {
        EXPECT_LT(s["start"].toDouble(), s["end"].toDouble());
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
