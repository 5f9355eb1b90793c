// The runs noted for stored texts: a piece's candidates hold every text that has the piece,
// whether the texts came one by one or many at once on threads, and whether a run's texts
// are kept as differences (far apart, near together) or as one bit a text.

#include "search/TextGramIndex.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <random>

TEST(TextGramIndex, CandidatesHoldEveryTextWithThePiece)
{
    std::mt19937 rng(7);
    // Few letters, so that runs are shared by many texts, and a pair outside the basic plane.
    const QString alphabet = QStringLiteral("ab \u00df\u6e2f") + QString::fromUcs4(U"\U0001F600");
    QStringList texts;
    for (int i = 0; i < 12000; ++i) { // enough for the texts read at once to fill two blocks
        QString text;
        for (int k = 0, n = int(rng() % 30); k < n; ++k) text += alphabet[qsizetype(rng() % alphabet.size())];
        // Runs that only a text now and then has: numbers hundreds and tens of thousands apart.
        if (i % 300 == 7) text += QStringLiteral("zebra");
        if (i == 5 || i == 11999) text += QStringLiteral("quince");
        texts.append(text);
    }
    for (const bool manyAtOnce : {false, true}) {
        SCOPED_TRACE(manyAtOnce ? "many at once" : "one by one");
        TextGramIndex index;
        // The first half either way, then one by one, as stores after a load come.
        const quint32 half = quint32(texts.size() / 2);
        if (manyAtOnce) {
            index.addAll(0, half, [&](quint32 i) { return QStringView(texts[qsizetype(i)]); });
        } else {
            for (quint32 i = 0; i < half; ++i) index.add(i, texts[qsizetype(i)]);
        }
        for (quint32 i = half; i < quint32(texts.size()); ++i) index.add(i, texts[qsizetype(i)]);

        QStringList pieces{"zebra", "quince", "ebr", "aaa", "xyz", "ab ", "\u00df\u00df\u00df"};
        for (int k = 0; k < 40; ++k) {
            const QString &text = texts[qsizetype(rng() % texts.size())];
            if (text.size() >= 3) pieces.append(text.mid(qsizetype(rng() % (text.size() - 2)), 3 + qsizetype(rng() % 6)));
        }
        for (const QString &piece : std::as_const(pieces)) {
            SCOPED_TRACE(piece.toStdString());
            const TextGramIndex::Bits may = index.mayHold(piece, quint32(texts.size()));
            qsizetype holding = 0, named = 0;
            for (qsizetype i = 0; i < texts.size(); ++i) {
                const bool candidate = may[size_t(i / 64)] >> (i % 64) & 1;
                if (texts[i].contains(piece)) {
                    ++holding;
                    ASSERT_TRUE(candidate) << "text " << i;
                }
                named += candidate;
            }
            // Runs that no text has, or only a few: no more than those texts.
            if (piece == "xyz" || piece == "zebra" || piece == "quince") {
                EXPECT_EQ(named, holding);
            }
        }
        // Texts past the count asked about are left out.
        const TextGramIndex::Bits firstTen = index.mayHold(QStringLiteral("quince"), 10);
        EXPECT_EQ(firstTen, TextGramIndex::Bits{quint64(1) << 5});
    }
}
