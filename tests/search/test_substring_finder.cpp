// The fixed-piece search the transcript search runs on: every place and length against
// Qt's own search, around the sixteen-byte steps and the ends of the text.

#include "search/SubstringFinder.h"

#include <gtest/gtest.h>

#include <QStringList>

#include <random>

TEST(SubstringFinder, FindsWhatQtFindsAtEveryPlace)
{
    std::mt19937 rng(3);
    // Units that share their low or high byte, and a pair outside the basic plane.
    const QString alphabet = QStringLiteral("ab\u0161\u0261\u6e2f") + QString::fromUcs4(U"\U0001F600");
    for (int round = 0; round < 400; ++round) {
        QString text;
        for (int i = 0, n = int(rng() % 40); i < n; ++i) text += alphabet[qsizetype(rng() % alphabet.size())];
        QStringList needles{QString(), QStringLiteral("a"), QStringLiteral("ab"), QStringLiteral("zz")};
        for (int k = 0; k < 6 && !text.isEmpty(); ++k) {
            const qsizetype from = qsizetype(rng() % text.size());
            QString piece = text.mid(from, 1 + qsizetype(rng() % 20));
            needles << piece;
            // The same piece with its last or first unit changed finds only real occurrences.
            if (piece.size() > 1) {
                needles << piece.chopped(1) + QChar(u'b') << QChar(u'\u0161') + piece.mid(1);
            }
        }
        for (const QString &needle : std::as_const(needles)) {
            const SubstringFinder finder(needle);
            for (qsizetype from = 0; from <= text.size(); ++from)
                ASSERT_EQ(finder.indexIn(text, from), QStringView(text).indexOf(needle, from))
                    << "text " << text.toStdString() << " needle " << needle.toStdString() << " from " << from;
            EXPECT_EQ(finder.isIn(text), text.contains(needle));
        }
    }
}
