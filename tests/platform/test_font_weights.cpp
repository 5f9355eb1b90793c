// Medium drawn as regular: only where Qt draws both the same, in the application's own
// fonts and in the fallback fonts other scripts are drawn with.

#include "platform/FontWeights.h"

#include <gtest/gtest.h>

#include <QFontDatabase>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>

namespace {

QImage drawn(const QFont &font, const QString &text)
{
    QImage image(600, 60, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    QPainter p(&image);
    p.setFont(font);
    p.setPen(Qt::black);
    p.drawText(QRect(4, 4, 592, 52), Qt::AlignLeft | Qt::AlignVCenter, text);
    return image;
}

} // namespace

TEST(FontWeights, MediumIsDrawnAsRegularOnlyWhereBothLookTheSame)
{
    if (!mediumDrawsAsRegular()) {
        EXPECT_EQ(drawnWeight(QFont::Medium), QFont::Medium);
        GTEST_SKIP() << "a family here has a face nearer to medium than its regular one";
    }
    EXPECT_EQ(drawnWeight(QFont::Medium), QFont::Normal);
    // The other weights are left as asked.
    for (QFont::Weight w : {QFont::Light, QFont::Normal, QFont::DemiBold, QFont::Bold})
        EXPECT_EQ(drawnWeight(w), w);

    // Latin text in the application's fonts, Japanese text in whatever font falls back for it,
    // at the sizes the windows use: the same pixels at either weight.
    const QStringList texts{QStringLiteral("Lumenkite 1,024 videos · 95.24 GB"),
                            QString::fromUtf8("ビデオ 日本語のフォルダー")};
    for (const QFont &base : {QGuiApplication::font(), QFontDatabase::systemFont(QFontDatabase::FixedFont)})
        for (qreal pixels : {9.5, 10.5, 11.0, 12.5, 14.0})
            for (const QString &text : texts) {
                QFont regular = base, medium = base;
                regular.setPixelSize(qRound(pixels));
                medium.setPixelSize(qRound(pixels));
                regular.setWeight(QFont::Normal);
                medium.setWeight(QFont::Medium);
                EXPECT_EQ(drawn(regular, text), drawn(medium, text))
                    << base.family().toStdString() << " " << pixels << "px: " << text.toStdString();
            }
}
