#pragma once

// Which of many stored texts may hold a piece of text. Every run of three UTF-16 units of a
// text is noted once, when the text is added; a piece of three units or more can then only be
// in the texts that hold each of its runs, and only those need to be read. Texts are numbered
// in the order they are added; the answer may name a text that does not hold the piece (one
// that was replaced, or whose runs all occur but apart), never leave out one that does.

#include <QStringView>
#include <QtGlobal>

#include <cstdint>
#include <vector>

class TextGramIndex
{
public:
    // The length of a run: shorter pieces cannot be looked up.
    static constexpr qsizetype kGram = 3;
    // One bit a text, text d at bit d % 64 of word d / 64.
    using Bits = std::vector<quint64>;

    // Notes the runs of text number `text`, which is past every text added before.
    void add(quint32 text, QStringView content);
    // Notes many texts at once, text(i) being number first + i, in runs of texts on threads.
    template <typename TextAt> void addAll(quint32 first, quint32 count, TextAt &&textAt);

    // The texts numbered below `textCount` that may hold `piece` (at least kGram units long).
    Bits mayHold(QStringView piece, quint32 textCount) const;
    // The memory the runs take, in bytes.
    size_t memoryBytes() const;

private:
    // The texts of one block that hold one run, numbered from the block's first: ascending, as
    // the differences between them, seven bits a byte; or one bit a text once that takes less room.
    struct Postings {
        std::vector<quint8> bytes;
        quint32 last = 0;
        bool dense = false;
        void append(quint32 text);
        void orInto(quint64 *out, size_t words) const;
    };
    // The runs of a block of the texts, from `first` (a multiple of 64) on: blocks are filled on
    // threads of their own, and new texts join the last block.
    struct Block {
        quint32 first = 0;
        std::vector<quint64> keys; // 0: free; a power of two, at most half full
        std::vector<quint32> at;   // into `postings`
        std::vector<Postings> postings;
        void add(quint32 text, QStringView content);
        Postings &find(quint64 key);
        const Postings *lookup(quint64 key) const;
        void squeeze();
    };

    std::vector<Block> m_blocks;
};

#include "library/ParallelWork.h"

template <typename TextAt> void TextGramIndex::addAll(quint32 first, quint32 count, TextAt &&textAt)
{
    // Runs of texts whose first is a multiple of 64, that the threads take in turns: each
    // fills a block of its own, so no thread waits for another.
    const quint32 end = first + count;
    quint32 from = first;
    if (!m_blocks.empty() || from % 64) {
        const quint32 upTo = std::min(end, (from + 63) / 64 * 64);
        if (m_blocks.empty()) m_blocks.push_back({from / 64 * 64, {}, {}, {}});
        for (; from < upTo; ++from) m_blocks.back().add(from, textAt(from - first));
    }
    if (from >= end) return;
    const quint32 run = std::max<quint32>(4096, (end - from) / 16 / 64 * 64);
    const size_t runs = (end - from + run - 1) / run, before = m_blocks.size();
    m_blocks.resize(before + runs);
    lk::takeInTurns(runs, lk::threadsFor(qsizetype(end - from), 2 * qsizetype(run)), [&](int, size_t r) {
        Block &block = m_blocks[before + r];
        block.first = from + quint32(r) * run;
        const quint32 stop = std::min(end, block.first + run);
        for (quint32 text = block.first; text < stop; ++text) block.add(text, textAt(text - first));
        block.squeeze();
    });
}
