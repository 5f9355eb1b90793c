/*
 * Turns token ids back into text. The constructor maps each vocabulary character to a byte through
 * the table from byteForCodePoint and stores one string per id, added tokens as their own text. It
 * throws when an id is out of range or any id is left unfilled. decode joins the bytes of the ids
 * it keeps and only then runs validUtf8, so a character split across tokens comes out whole once
 * its tokens are joined. stripped trims whitespace from text that is already valid UTF-8, using
 * codePoint and isWhitespace.
 */
#include "SpeechTokenizer.h"
#include "SpeechTokens.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace speech {

namespace {

QJsonObject readObject(const std::string &path)
{
    QFile f(QString::fromStdString(path));
    // Throws std::runtime_error if the file cannot be opened, does not parse, or its top level is
    // not an object.
    if (!f.open(QIODevice::ReadOnly)) throw std::runtime_error("cannot read " + path);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) throw std::runtime_error("unreadable " + path);
    return doc.object();
}

// The byte-level table: printable bytes stand for themselves, the others for the code
// points from 256 on, in byte order.
std::vector<int> byteForCodePoint()
{
    // Entries are indexed by code point, and -1 marks a code point no byte maps to. The 188
    // printable bytes keep their own value, and the other 68 take 256, 257, ... in byte order, up
    // to 323. So byte 0 is at 256, byte 1 at 257, and '!' (33) at 33.
    std::vector<int> table(512, -1);
    int next = 256;
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        table[size_t(printable ? b : next++)] = b;
    }
    return table;
}

} // namespace

std::string validUtf8(const std::string &bytes)
{
    static const std::string replacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(bytes.size());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const auto b = uint8_t(bytes[i]);
        if (b < 0x80) {
            out += char(b);
            ++i;
            continue;
        }
        // The length a lead byte announces, and the range its first continuation byte
        // must lie in (this excludes overlong forms, surrogates and code points past U+10FFFF).
        size_t length = 0;
        uint8_t low = 0x80, high = 0xBF;
        if (b >= 0xC2 && b <= 0xDF) length = 2;
        else if (b == 0xE0) length = 3, low = 0xA0;
        else if (b >= 0xE1 && b <= 0xEC) length = 3;
        else if (b == 0xED) length = 3, high = 0x9F;
        else if (b >= 0xEE && b <= 0xEF) length = 3;
        else if (b == 0xF0) length = 4, low = 0x90;
        else if (b >= 0xF1 && b <= 0xF3) length = 4;
        else if (b == 0xF4) length = 4, high = 0x8F;
        // A byte that cannot start a character (a continuation byte, or C0, C1, F5..FF) becomes
        // one U+FFFD, and only that byte is consumed.
        if (length == 0) {
            out += replacement;
            ++i;
            continue;
        }
        // good counts the lead byte plus each following byte that fits, and it stops at the end of
        // the input too.
        size_t good = 1;
        while (good < length && i + good < n) {
            const auto c = uint8_t(bytes[i + good]);
            const bool fits = good == 1 ? (c >= low && c <= high) : (c >= 0x80 && c <= 0xBF);
            if (!fits) break;
            ++good;
        }
        if (good == length) out.append(bytes, i, length);
        else out += replacement; // one for the whole valid prefix of a cut-off character
        // Advancing by good leaves a byte that failed to fit to be read as the next lead. For
        // example, E2 82 'A' gives one U+FFFD, then 'A'. ED A0 gives two: A0 is above ED's 9F
        // limit, then it is a stray continuation byte.
        i += good;
    }
    return out;
}

SpeechTokenizer::SpeechTokenizer(const std::string &vocabPath, const std::string &addedTokensPath)
{
    const std::vector<int> byteOf = byteForCodePoint();
    // Every id gets a slot, and known records which were filled, so a gap is an error rather than
    // an empty token.
    m_bytes.resize(size_t(tokens::kVocabulary));
    std::vector<bool> known(m_bytes.size(), false);
    const QJsonObject vocab = readObject(vocabPath);
    for (auto it = vocab.begin(); it != vocab.end(); ++it) {
        // toInteger(-1) turns a non-integer value into -1, which the range check rejects. A second
        // entry with the same id replaces the first.
        const int64_t id = it.value().toInteger(-1);
        if (id < 0 || id >= tokens::kEndOfText) throw std::runtime_error("a byte-level token id out of range in " + vocabPath);
        std::string bytes;
        // Each character of the key is one code point; one outside the 512-entry table, or
        // unmapped there, makes the constructor throw.
        for (const uint c : it.key().toUcs4()) {
            if (c >= byteOf.size() || byteOf[c] < 0) throw std::runtime_error("a character outside the byte table in " + vocabPath);
            bytes += char(byteOf[c]);
        }
        m_bytes[size_t(id)] = std::move(bytes);
        known[size_t(id)] = true;
    }
    const QJsonObject added = readObject(addedTokensPath);
    for (auto it = added.begin(); it != added.end(); ++it) {
        const int64_t id = it.value().toInteger(-1);
        if (id < tokens::kEndOfText || id >= tokens::kVocabulary)
            throw std::runtime_error("an added token id out of range in " + addedTokensPath);
        // Added tokens, from kEndOfText up to the vocabulary's end, keep their text as UTF-8.
        m_bytes[size_t(id)] = it.key().toStdString();
        known[size_t(id)] = true;
    }
    for (size_t id = 0; id < known.size(); ++id)
        if (!known[id]) throw std::runtime_error("token " + std::to_string(id) + " is missing from the vocabulary");
    // A language token must look like "<|en|>", at least 5 bytes long; the code between the
    // markers ("en") is stored in id order.
    for (int64_t k = 0; k < tokens::kLanguageCount; ++k) {
        const std::string &text = m_bytes[size_t(tokens::kFirstLanguage + k)];
        if (text.size() < 5 || text.compare(0, 2, "<|") != 0 || text.compare(text.size() - 2, 2, "|>") != 0)
            throw std::runtime_error("token " + std::to_string(tokens::kFirstLanguage + k) + " is not a language");
        m_languages.push_back(text.substr(2, text.size() - 4));
    }
}

std::string SpeechTokenizer::decode(const std::vector<int64_t> &ids, bool withTimestamps) const
{
    std::string bytes;
    for (const int64_t id : ids) {
        // Ids out of range are skipped without error.
        if (id < 0 || id >= size()) continue;
        // Only timestamps are dropped here; control and language tokens below kTimestampBegin
        // still add their text.
        if (!withTimestamps && id >= tokens::kTimestampBegin) continue;
        bytes += m_bytes[size_t(id)];
    }
    return validUtf8(bytes);
}

namespace {

bool isWhitespace(char32_t c)
{
    if ((c >= 0x09 && c <= 0x0d) || (c >= 0x1c && c <= 0x20) || c == 0x85 || c == 0xa0 || c == 0x1680) return true;
    if (c >= 0x2000 && c <= 0x200a) return true;
    return c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point starting at `i` of valid UTF-8, and its length.
std::pair<char32_t, size_t> codePoint(const std::string &s, size_t i)
{
    const auto byte = [&](size_t k) { return char32_t(static_cast<unsigned char>(s[k])); };
    const char32_t b = byte(i);
    if (b < 0x80) return {b, 1};
    const size_t length = b >= 0xf0 ? 4 : b >= 0xe0 ? 3 : 2;
    // The mask keeps the lead byte's payload bits: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4. The
    // loop stops early if the string ends mid-character.
    char32_t c = b & (0x7f >> length);
    for (size_t k = 1; k < length && i + k < s.size(); ++k) c = (c << 6) | (byte(i + k) & 0x3f);
    return {c, length};
}

} // namespace

std::string stripped(const std::string &utf8)
{
    // begin starts past the end and end at 0. So an empty or all-whitespace string leaves begin >=
    // end and returns empty, while end tracks the end of the last non-whitespace character.
    size_t begin = utf8.size(), end = 0;
    for (size_t i = 0; i < utf8.size();) {
        const auto [c, length] = codePoint(utf8, i);
        if (!isWhitespace(c)) {
            begin = std::min(begin, i);
            end = i + length;
        }
        i += length;
    }
    return begin < end ? utf8.substr(begin, end - begin) : std::string();
}

} // namespace speech
