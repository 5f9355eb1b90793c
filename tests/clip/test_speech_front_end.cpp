// The speech model's input against the reference: the mel filterbank, and each decoding
// window's log-mel computed from the recordings.

#include "SpeechFixtures.h"

#include "clip/SpeechFrontEnd.h"

#include <QJsonArray>

#include <gtest/gtest.h>

using namespace speechfix;

TEST(SpeechFrontEnd, FilterbankIsTheReferenceTable)
{
    const torch::Tensor ours = torch::tensor(speech::melFilterbank()).view({80, 201});
    const torch::Tensor ref = readFloats("mel_filters_80x201.f32", {80, 201});
    EXPECT_LT(maxAbsDiff(ours, ref), 1e-8);
    EXPECT_EQ((ours != 0).sum().item<int64_t>(), (ref != 0).sum().item<int64_t>());
}

// The recording's own maximum sets the clamp, short windows end in 0.0, and the window past
// 30 s starts on its own frames: each checked against the reference's exact window.
TEST(SpeechFrontEnd, EveryWindowMatchesTheReference)
{
    int windows = 0;
    const QJsonObject wavs = readJson("reference.json")["wavs"].toObject();
    for (auto it = wavs.begin(); it != wavs.end(); ++it) {
        const QJsonObject wav = it->toObject();
        const std::vector<int16_t> samples = readWav(wav["wav"].toString());
        ASSERT_EQ(int64_t(samples.size()), wav["samples"].toInteger());
        const speech::LogMel mel(samples.data(), int64_t(samples.size()));
        EXPECT_EQ(mel.contentFrames(), wav["mel_full"]["content_frames"].toInteger());
        EXPECT_NEAR(mel.logMaximum(), wav["mel_full"]["log10_max_before_clamp"].toDouble(), 1e-5) << it.key().toStdString();
        const QJsonArray list = wav["windows"].toArray();
        for (qsizetype i = 0; i < list.size(); ++i, ++windows) {
            const QString name = it.key() + ".w" + QString::number(i);
            const torch::Tensor window = mel.window(list[i]["seek_frames"].toInteger());
            EXPECT_LT(maxAbsDiff(window, readFloats("tensors/" + name + ".mel.f32", {80, 3000})), 1e-4) << name.toStdString();
        }
    }
    EXPECT_EQ(windows, 4);
}

