#pragma once

// The special token ids of the multilingual speech vocabulary (99 languages).

#include <cstdint>
#include <vector>

namespace speech::tokens {

constexpr int64_t kEndOfText = 50257;
constexpr int64_t kStartOfTranscript = 50258;
constexpr int64_t kFirstLanguage = 50259; // <|en|>, then one per language
constexpr int64_t kLanguageCount = 99;
constexpr int64_t kTranslate = 50358;
constexpr int64_t kTranscribe = 50359;
constexpr int64_t kStartOfLm = 50360;
constexpr int64_t kStartOfPrevious = 50361;
constexpr int64_t kNoSpeech = 50362;
constexpr int64_t kNoTimestamps = 50363;
constexpr int64_t kTimestampBegin = 50364; // <|0.00|>, then one per 0.02 s up to <|30.00|>
constexpr int64_t kVocabulary = 51865;
constexpr int64_t kBlank = 220; // " "
constexpr double kSecondsPerTimestamp = 0.02;

// Tokens that are never text people speak (symbols, markup): never sampled.
const std::vector<int64_t> &nonSpeech();

} // namespace speech::tokens
