#pragma once

// Token ids of the speech model to text: each byte-level token through the vocabulary's
// byte-to-character table back to its bytes, the added tokens (control, language and
// timestamp tokens) as their own text, then the bytes read as UTF-8, each maximal invalid
// part (a character cut off by the end of a window, a stray byte) replaced by one U+FFFD.

#include <cstdint>
#include <string>
#include <vector>

namespace speech {

class SpeechTokenizer
{
public:
    // Reads vocab.json and added_tokens.json; throws std::runtime_error naming what is wrong.
    SpeechTokenizer(const std::string &vocabPath, const std::string &addedTokensPath);

    // `withTimestamps` keeps timestamp tokens as "<|1.00|>"; without, they are left out.
    std::string decode(const std::vector<int64_t> &ids, bool withTimestamps = false) const;
    // The language codes of the language tokens, in id order ("en", "zh", "de", ...).
    const std::vector<std::string> &languages() const { return m_languages; }
    int64_t size() const { return int64_t(m_bytes.size()); }

private:
    std::vector<std::string> m_bytes; // by id
    std::vector<std::string> m_languages;
};

// UTF-8 with every maximal invalid subpart replaced by U+FFFD.
std::string validUtf8(const std::string &bytes);

// Valid UTF-8 without its leading and trailing whitespace, whitespace being what the model's
// own tools strip: Unicode's White_Space characters and the separators U+001C..U+001F. A
// segment that strips to nothing is blank however it looks.
std::string stripped(const std::string &utf8);

} // namespace speech
