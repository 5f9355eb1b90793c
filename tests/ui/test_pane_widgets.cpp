// The pane's painted buttons: the size a button asks for follows every change of what it
// draws, also after it was asked once (it keeps what it measured); glyph icons drawn at the
// scale asked; the flat menu button.

#include "ui/tree/PaneStyle.h"
#include "ui/tree/PaneWidgets.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QIcon>
#include <QImage>
#include <QMenu>
#include <QPainter>

#include <functional>

namespace {

PaneButton::Segment text(const QString &t, double points = 12)
{
    PaneButton::Segment s;
    s.text = t;
    s.font = PaneStyle::font(points);
    s.color = Qt::black;
    return s;
}

PaneButton::Segment glyph(double size)
{
    PaneButton::Segment s;
    s.glyph = QStringLiteral("xmark");
    s.glyphSize = size;
    s.color = Qt::black;
    return s;
}

void setUp(PaneButton &b)
{
    b.setSegments({glyph(11), text(QStringLiteral("mkv"))});
    b.setSpacing(4);
    b.setPadding(8, 3);
}

QImage painted(PaneButton &b)
{
    b.resize(b.sizeHint());
    QImage image(b.size(), QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::white);
    b.render(&image);
    return image;
}

} // namespace

TEST(PaneButtonSize, FollowsEveryChangeAfterItWasAskedFor)
{
    const struct {
        const char *change;
        std::function<void(PaneButton &)> apply;
    } cases[] = {
        {"a longer text", [](PaneButton &b) { b.setSegments({glyph(11), text(QStringLiteral("mkv and a longer query"))}); }},
        {"a larger font", [](PaneButton &b) { b.setSegments({glyph(11), text(QStringLiteral("mkv"), 20)}); }},
        {"a larger symbol", [](PaneButton &b) { b.setSegments({glyph(30), text(QStringLiteral("mkv"))}); }},
        {"one segment fewer", [](PaneButton &b) { b.setSegments({text(QStringLiteral("mkv"))}); }},
        {"no segments", [](PaneButton &b) { b.setSegments({}); }},
        {"wider spacing", [](PaneButton &b) { b.setSpacing(15); }},
        {"more padding", [](PaneButton &b) { b.setPadding(20, 9); }},
        {"a fixed height", [](PaneButton &b) { b.setFixedContentHeight(40); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.change);
        PaneButton asked;
        setUp(asked);
        const QSize before = asked.sizeHint();
        painted(asked); // a paint measures the segments too
        c.apply(asked);

        PaneButton fresh;
        setUp(fresh);
        c.apply(fresh);
        EXPECT_EQ(asked.sizeHint(), fresh.sizeHint());
        EXPECT_EQ(asked.minimumSizeHint(), fresh.sizeHint());
        EXPECT_NE(asked.sizeHint(), before);
        // The width is the one the header plans its room with.
        EXPECT_EQ(asked.sizeHint().width(),
                  PaneButton::naturalWidth(asked.segments(), asked.spacing(), asked.horizontalPadding()));
        // And the segments are drawn where a button made with them draws them.
        EXPECT_EQ(painted(asked), painted(fresh));
    }
}

// An icon of a glyph is drawn only at the scale it is asked for, and gives what an icon of the
// glyph drawn at both 1x and 2x gave: the same picture, size and scale in every mode.
TEST(PaneGlyphIcon, GivesWhatTheGlyphDrawnAtOneAndTwoTimesGave)
{
    for (const char *name : {"arrow.up.arrow.down", "moon", "circle.lefthalf.filled"})
        for (const int size : {12, 14}) {
            const QColor colour(40, 40, 40, 140);
            QIcon both;
            for (const qreal dpr : {1.0, 2.0}) {
                QPixmap pm(QSize(size, size) * dpr);
                pm.setDevicePixelRatio(dpr);
                pm.fill(Qt::transparent);
                QPainter p(&pm);
                PaneStyle::drawGlyph(p, QString::fromLatin1(name), QRectF(0, 0, size, size), colour);
                p.end();
                both.addPixmap(pm);
            }
            const QIcon icon = PaneStyle::glyphIcon(QString::fromLatin1(name), colour, size);
            for (const int asked : {8, size, 16, 2 * size + 3})
                for (const qreal dpr : {1.0, 1.25, 1.5, 2.0, 3.0})
                    for (const QIcon::Mode mode : {QIcon::Normal, QIcon::Active, QIcon::Disabled, QIcon::Selected}) {
                        const QPixmap want = both.pixmap(QSize(asked, asked), dpr, mode);
                        const QPixmap got = icon.pixmap(QSize(asked, asked), dpr, mode);
                        EXPECT_EQ(got.toImage(), want.toImage()) << name << " " << size << " " << asked << " " << dpr << " " << int(mode);
                        EXPECT_EQ(got.devicePixelRatio(), want.devicePixelRatio());
                        EXPECT_EQ(icon.actualSize(QSize(asked, asked), mode), both.actualSize(QSize(asked, asked), mode));
                    }
            for (const qreal dpr : {1.0, 2.0}) {
                QImage want(QSize(30, 30) * dpr, QImage::Format_ARGB32_Premultiplied), got(want.size(), want.format());
                for (QImage *image : {&want, &got}) {
                    image->setDevicePixelRatio(dpr);
                    image->fill(Qt::white);
                }
                {
                    QPainter p(&want);
                    both.paint(&p, QRect(3, 4, 20, 20));
                }
                {
                    QPainter p(&got);
                    icon.paint(&p, QRect(3, 4, 20, 20));
                }
                EXPECT_EQ(got, want) << name << " painted at " << dpr;
            }
        }
}

// The flat menu button: a faint rounded fill only while hovered or held, its icon, and no
// menu arrow.
TEST(PaneMenuButton, FillsOnlyWhileHoveredOrHeldAndDrawsNoMenuArrow)
{
    PaneMenuButton button;
    button.setFixedSize(26, 24);
    button.setIconSize(QSize(14, 14));
    button.setIcon(PaneStyle::glyphIcon(QStringLiteral("moon"), Qt::black, 14));
    QMenu menu;
    menu.addAction(QStringLiteral("Dark"));
    button.setMenu(&menu);
    const QColor ground(250, 250, 250);
    const auto paint = [&] {
        QImage image(button.size(), QImage::Format_ARGB32_Premultiplied);
        image.fill(ground);
        button.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
        return image;
    };
    const QImage plain = paint();
    // Around the icon (and where a menu arrow would go) the ground shows.
    for (const QPoint p : {QPoint(2, 12), QPoint(13, 2), QPoint(22, 20), QPoint(24, 22)})
        EXPECT_EQ(plain.pixelColor(p), ground) << p.x() << "," << p.y();
    EXPECT_NE(plain.pixelColor(13, 12), ground); // the icon
    for (const bool hovered : {true, false}) {
        button.setAttribute(Qt::WA_UnderMouse, hovered);
        button.setDown(!hovered);
        const QImage lit = paint();
        const QColor fill = lit.pixelColor(2, 12);
        EXPECT_LT(fill.lightness(), ground.lightness());
        EXPECT_EQ(lit.pixelColor(22, 20), fill);
        EXPECT_EQ(lit.pixelColor(13, 2), fill);
        // Rounded: the corner pixel is lighter than the fill.
        EXPECT_GT(lit.pixelColor(0, 0).lightness(), fill.lightness());
    }
}
