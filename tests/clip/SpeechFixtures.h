#pragma once

// The speech test data in tests/data/whisper: a tiny random-weight model in the published
// layout, its tokenizer files, three recordings and the reference outputs of every stage.

#include "clip/SpeechTokenizer.h"

#include <torch/torch.h>

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

namespace speechfix {

// Test programs run beside each other: one thread each, so none waits on another's spinning.
inline const bool kOneThread = (torch::set_num_threads(1), true);

inline QString dir() { return QDir::cleanPath(QStringLiteral(LK_TEST_DATA_DIR "/whisper")); }
inline std::string file(const QString &name) { return (dir() + "/" + name).toStdString(); }

inline QJsonObject readJson(const QString &name)
{
    QFile f(QString::fromStdString(file(name)));
    f.open(QIODevice::ReadOnly);
    return QJsonDocument::fromJson(f.readAll()).object();
}

// The samples of a 16-bit mono WAV with the plain 44-byte header.
inline std::vector<int16_t> readWav(const QString &name)
{
    QFile f(QString::fromStdString(file(name)));
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll().mid(44);
    std::vector<int16_t> samples(size_t(bytes.size() / 2));
    std::memcpy(samples.data(), bytes.constData(), samples.size() * 2);
    return samples;
}

inline torch::Tensor readFloats(const QString &name, std::vector<int64_t> shape)
{
    QFile f(QString::fromStdString(file(name)));
    f.open(QIODevice::ReadOnly);
    const QByteArray bytes = f.readAll();
    return torch::from_blob(const_cast<char *>(bytes.constData()), {bytes.size() / 4}, torch::kFloat32).clone().view(shape);
}

inline const speech::SpeechTokenizer &tokenizer()
{
    static const speech::SpeechTokenizer t(file("vocab.json"), file("added_tokens.json"));
    return t;
}

inline double maxAbsDiff(const torch::Tensor &a, const torch::Tensor &b)
{
    return (a.to(torch::kFloat64) - b.to(torch::kFloat64)).abs().max().item<double>();
}

inline torch::Tensor values(const QJsonArray &a)
{
    std::vector<double> v;
    for (const QJsonValue &x : a) v.push_back(x.toDouble());
    return torch::tensor(v, torch::kFloat64);
}

// `t` cut by a reference slice written in numpy's notation ("[0,100:108]", "[0:8,1]",
// "[0,750,-8:]"), flattened.
inline torch::Tensor slice(torch::Tensor t, const QString &notation)
{
    const QStringList parts = notation.mid(1, notation.size() - 2).split(',');
    int64_t d = 0;
    for (const QString &part : parts) {
        const int64_t size = t.size(d);
        const auto index = [&](const QString &s, int64_t fallback) {
            if (s.isEmpty()) return fallback;
            const int64_t i = s.toLongLong();
            return i < 0 ? i + size : i;
        };
        if (part.contains(':')) {
            const QStringList ends = part.split(':');
            const int64_t from = index(ends[0], 0), to = index(ends[1], size);
            t = t.narrow(d, from, to - from);
            ++d;
        } else {
            t = t.select(d, index(part, 0));
        }
    }
    return t.reshape({-1});
}

// The largest difference between `t` and every slice listed in `slices`.
inline double worstSlice(const torch::Tensor &t, const QJsonObject &slices)
{
    double worst = 0;
    for (auto it = slices.begin(); it != slices.end(); ++it)
        if (it.key().startsWith('[')) worst = std::max(worst, maxAbsDiff(slice(t, it.key()), values(it->toArray())));
    return worst;
}

} // namespace speechfix
