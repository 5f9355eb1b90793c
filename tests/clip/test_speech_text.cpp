// Token ids to text and the rules of each decoding step, against the reference's own
// decodings and filter steps.

#include "SpeechFixtures.h"

#include "clip/SpeechRules.h"
#include "clip/SpeechTokens.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace speechfix;

// Whole sentences in three scripts, characters cut over tokens and at the end, stray bytes,
// emoji, control and timestamp tokens: text and text with timestamps, exactly.
TEST(SpeechTokenizer, DecodesEveryReferenceCaseExactly)
{
    QFile f(QString::fromStdString(file("decode-cases.tsv")));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = f.readAll().split('\n');
    int cases = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        if (lines[i].isEmpty()) continue;
        const QList<QByteArray> fields = lines[i].split('\t');
        ASSERT_GE(fields.size(), 4);
        std::vector<int64_t> ids;
        for (const QByteArray &id : fields[0].split(' '))
            if (!id.isEmpty()) ids.push_back(id.toLongLong());
        const auto text = [](const QByteArray &json) {
            return QJsonDocument::fromJson("[" + json + "]").array().first().toString().toStdString();
        };
        EXPECT_EQ(tokenizer().decode(ids), text(fields[1])) << fields[3].toStdString();
        EXPECT_EQ(tokenizer().decode(ids, true), text(fields[2])) << fields[3].toStdString();
        ++cases;
    }
    EXPECT_EQ(cases, 18);
    EXPECT_EQ(tokenizer().languages().size(), 99u);
    EXPECT_EQ(tokenizer().languages()[2], "de");
}

TEST(SpeechTokenizer, InvalidUtf8BecomesOneReplacementPerMaximalPart)
{
    const std::string r = "\xEF\xBF\xBD";
    const struct {
        std::string in, out;
    } cases[] = {
        {"a\xE3\x81", "a" + r},              // two of three bytes: one replacement
        {"\xE3\x81\x82", "\xE3\x81\x82"},    // whole
        {"\x80\x80", r + r},                 // stray continuations: one each
        {"\xED\xA0\x80", r + r + r},         // a surrogate is no prefix of anything
        {"\xF0\x9F\x98", r},                 // three of four
        {"\xF0\x9F\x98x", r + "x"},
        {"\xC0\xAF", r + r},                 // overlong
        {"\xF5\x80", r + r},
    };
    for (const auto &c : cases) EXPECT_EQ(speech::validUtf8(c.in), c.out);
}

// Each step's logits as the reference case builds them, through the rules: the chosen id and
// exactly which probe ids were suppressed.
TEST(SpeechRules, EveryReferenceStepChoosesAndSuppressesTheSame)
{
    const QJsonObject all = readJson("filter-cases.json");
    std::vector<int64_t> probes;
    for (const QJsonValue &v : all["probes"].toArray()) probes.push_back(v.toInteger());
    const QJsonArray cases = all["cases"].toArray();
    EXPECT_EQ(cases.size(), 17);
    for (const QJsonValue &value : cases) {
        const QJsonObject c = value.toObject();
        const std::string note = c["note"].toString().toStdString();
        std::vector<float> logits(size_t(speech::tokens::kVocabulary));
        for (int64_t i = 0; i < speech::tokens::kVocabulary; ++i)
            logits[size_t(i)] = float(double((i * 7919) % 51865) / 51865.0);
        const float boostAll = float(c["boost_all_timestamps"].toDouble());
        for (int64_t i = speech::tokens::kTimestampBegin; i < speech::tokens::kVocabulary; ++i) logits[size_t(i)] += boostAll;
        for (const QJsonValue &b : c["boosts"].toArray()) logits[size_t(b[0].toInteger())] += float(b[1].toDouble());
        std::vector<int64_t> tokens;
        for (const QJsonValue &t : c["tokens"].toArray()) tokens.push_back(t.toInteger());
        const bool without = c["without_timestamps"].toBool();
        const size_t sampleBegin = without ? 4 : 3;

        speech::applyDecodingRules(logits.data(), speech::tokens::kVocabulary, tokens, sampleBegin, !without);
        EXPECT_EQ(speech::bestToken(logits.data(), speech::tokens::kVocabulary).id, c["chosen"].toInteger()) << note;
        std::set<int64_t> suppressed, expected;
        for (const int64_t p : probes)
            if (std::isinf(logits[size_t(p)])) suppressed.insert(p);
        for (const QJsonValue &s : c["suppressed"].toArray()) expected.insert(s.toInteger());
        EXPECT_EQ(suppressed, expected) << note;
    }
}

// Every character the model's own tools strip as whitespace goes from both ends, and only
// from the ends; characters that only look blank stay.
TEST(SpeechTokenizer, StripsEveryKindOfWhitespaceFromTheEnds)
{
    const auto utf8 = [](char32_t c) { return QString::fromUcs4(&c, 1).toStdString(); };
    const char32_t whitespace[] = {0x09,   0x0a,   0x0b,   0x0c,   0x0d,   0x1c,   0x1d,   0x1e,   0x1f,   0x20,
                                   0x85,   0xa0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006,
                                   0x2007, 0x2008, 0x2009, 0x200a, 0x2028, 0x2029, 0x202f, 0x205f, 0x3000};
    for (const char32_t c : whitespace) {
        const std::string s = utf8(c);
        EXPECT_EQ(speech::stripped(s + s + "x" + s + "y" + s), "x" + s + "y") << std::hex << uint32_t(c);
        EXPECT_EQ(speech::stripped(s), "") << std::hex << uint32_t(c);
    }
    for (const char32_t c : {char32_t(0x200b), char32_t(0xfeff), char32_t(0x180e), char32_t(0x00b7), char32_t(0x3001)}) {
        const std::string s = utf8(c);
        EXPECT_EQ(speech::stripped(" " + s + " "), s) << std::hex << uint32_t(c);
    }
    EXPECT_EQ(speech::stripped(" 港の市場 "), "港の市場");
}
