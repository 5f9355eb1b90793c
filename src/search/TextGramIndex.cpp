/*
 * Indexes the three-unit runs of UTF-16 texts by block. Each block keeps an open-addressed table
 * from a packed run key to a postings list of the block's text numbers, stored as seven-bit deltas
 * or, once that is larger, as a bitmap. `add` fills the last block, and `mayHold` intersects, run
 * by run, the union over all blocks of that run's postings into a bitset of candidate texts.
 */
#include "TextGramIndex.h"

#include <algorithm>
#include <cstring>

namespace {

// The three units fill bits 0 to 47, so setting bit 48 makes every key nonzero and lets 0 mark a
// free slot.
constexpr quint64 kUsed = quint64(1) << 48; // no key is 0, the mark of a free slot

inline quint64 keyAt(const char16_t *units)
{
    return kUsed | quint64(units[0]) << 32 | quint64(units[1]) << 16 | quint64(units[2]);
}

inline size_t hashOf(quint64 key)
{
    // Multiplies and then folds the high bits down, because a slot is taken from the low bits
    // through the table's mask.
    key *= 0x9e3779b97f4a7c15ull;
    return size_t(key ^ (key >> 29));
}

} // namespace

void TextGramIndex::add(quint32 text, QStringView content)
{
    // The first block starts at the multiple of 64 at or below the text's number: text 130 gives a
    // block from 128.
    if (m_blocks.empty()) m_blocks.push_back({text / 64 * 64, {}, {}, {}});
    m_blocks.back().add(text, content);
}

void TextGramIndex::Block::add(quint32 text, QStringView content)
{
    if (content.size() < kGram) return;
    // The number is counted from the block's first text, so the text must not be below `first`.
    const quint32 number = text - first;
    const auto *units = reinterpret_cast<const char16_t *>(content.utf16());
    const qsizetype end = content.size() - kGram + 1;
    for (qsizetype i = 0; i < end; ++i) {
        Postings &p = find(keyAt(units + i));
        // A run met again in the same text is noted once.
        if (p.bytes.empty() || p.last != number) p.append(number);
    }
}

TextGramIndex::Postings &TextGramIndex::Block::find(quint64 key)
{
    // Grows before one more run would make the table more than half full, starting at 256 slots
    // and doubling, so the size stays a power of two. The swap leaves `keys` and `at` as the new
    // empty arrays, and the old entries are re-probed into them.
    if (2 * (postings.size() + 1) > keys.size()) {
        const size_t size = std::max<size_t>(256, 2 * keys.size());
        std::vector<quint64> oldKeys(size, 0);
        std::vector<quint32> oldAt(size, 0);
        oldKeys.swap(keys);
        oldAt.swap(at);
        for (size_t s = 0; s < oldKeys.size(); ++s) {
            if (!oldKeys[s]) continue;
            size_t slot = hashOf(oldKeys[s]) & (size - 1);
            while (keys[slot]) slot = (slot + 1) & (size - 1);
            keys[slot] = oldKeys[s];
            at[slot] = oldAt[s];
        }
    }
    const size_t mask = keys.size() - 1;
    size_t slot = hashOf(key) & mask;
    // Linear probing stops at a free slot, and the half-full rule guarantees there is one.
    for (; keys[slot]; slot = (slot + 1) & mask)
        if (keys[slot] == key) return postings[at[slot]];
    keys[slot] = key;
    at[slot] = quint32(postings.size());
    return postings.emplace_back();
}

const TextGramIndex::Postings *TextGramIndex::Block::lookup(quint64 key) const
{
    // A block that has noted no run yet has no table to probe.
    if (keys.empty()) return nullptr;
    const size_t mask = keys.size() - 1;
    for (size_t slot = hashOf(key) & mask; keys[slot]; slot = (slot + 1) & mask)
        if (keys[slot] == key) return &postings[at[slot]];
    return nullptr;
}

void TextGramIndex::Block::squeeze()
{
    // Run after a block is filled, to give back the room that growth by appending left over.
    postings.shrink_to_fit();
    for (Postings &p : postings) p.bytes.shrink_to_fit();
}

void TextGramIndex::Postings::append(quint32 text)
{
    if (dense) {
        // Dense form: text d is bit d % 8 of byte d / 8.
        if (bytes.size() <= text / 8) bytes.resize(text / 8 + 1, 0);
        bytes[text / 8] |= quint8(1u << (text % 8));
        last = text;
        return;
    }
    // The first number is stored as it is and later ones as the difference from the last, low
    // seven bits first, with the high bit marking that more bytes follow. For example 300 is
    // stored as 0xAC, 0x02.
    quint32 delta = bytes.empty() ? text : text - last;
    while (delta >= 0x80) {
        bytes.push_back(quint8(delta | 0x80));
        delta >>= 7;
    }
    bytes.push_back(quint8(delta));
    last = text;
    // A run in many texts is cheaper as one bit a text.
    if (bytes.size() > size_t(text) / 8 + 16) {
        std::vector<quint64> bits((size_t(text) + 64) / 64, 0);
        orInto(bits.data(), bits.size());
        bytes.resize(bits.size() * 8);
        std::memcpy(bytes.data(), bits.data(), bytes.size());
        // Trims the copied words to the bytes that reach the newest text.
        bytes.resize(text / 8 + 1);
        dense = true;
    }
}

void TextGramIndex::Postings::orInto(quint64 *out, size_t words) const
{
    if (dense) {
        // Bit d of the bytes is bit d of little-endian words.
        for (size_t w = 0; w < words && 8 * w < bytes.size(); ++w) {
            quint64 word = 0;
            std::memcpy(&word, bytes.data() + 8 * w, std::min<size_t>(8, bytes.size() - 8 * w));
            out[w] |= word;
        }
        return;
    }
    quint32 text = 0;
    bool first = true;
    for (size_t i = 0; i < bytes.size();) {
        quint32 delta = 0;
        for (int shift = 0;; shift += 7) {
            const quint8 b = bytes[i++];
            delta |= quint32(b & 0x7f) << shift;
            if (!(b & 0x80)) break;
        }
        text = first ? delta : text + delta;
        first = false;
        // Numbers only ascend, so the first one past the output window ends the decoding.
        if (text / 64 >= words) break;
        out[text / 64] |= quint64(1) << (text % 64);
    }
}

TextGramIndex::Bits TextGramIndex::mayHold(QStringView piece, quint32 textCount) const
{
    const size_t words = (size_t(textCount) + 63) / 64;
    Bits result(words, ~quint64(0));
    // Clears the bits past the last text: textCount 70 gives two words, the second holding its six
    // low bits.
    if (textCount % 64) result.back() = (quint64(1) << (textCount % 64)) - 1;
    // A piece shorter than a run cannot be looked up, so every text remains a candidate.
    if (piece.size() < kGram) return result;
    const auto *units = reinterpret_cast<const char16_t *>(piece.utf16());
    Bits one(words);
    for (qsizetype i = 0; i + kGram <= piece.size(); ++i) {
        const quint64 key = keyAt(units + i);
        std::fill(one.begin(), one.end(), 0);
        for (const Block &block : m_blocks) {
            // A block's `first` is a multiple of 64, so its bits land on whole words at this
            // offset. Blocks whose offset lies beyond the window are not read.
            const size_t from = block.first / 64;
            if (from >= words) break;
            if (const Postings *p = block.lookup(key)) p->orInto(one.data() + from, words - from);
        }
        bool any = false;
        for (size_t w = 0; w < words; ++w) any |= (result[w] &= one[w]) != 0;
        // Once no candidate remains, the runs that are left cannot add any, so the loop stops.
        if (!any) break;
    }
    return result;
}

size_t TextGramIndex::memoryBytes() const
{
    // Counts capacities rather than sizes, so room reserved but not used is included.
    size_t bytes = m_blocks.capacity() * sizeof(Block);
    for (const Block &block : m_blocks) {
        bytes += block.keys.capacity() * sizeof(quint64) + block.at.capacity() * sizeof(quint32) +
                 block.postings.capacity() * sizeof(Postings);
        for (const Postings &p : block.postings) bytes += p.bytes.capacity();
    }
    return bytes;
}
