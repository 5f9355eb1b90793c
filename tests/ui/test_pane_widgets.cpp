// The pane's painted buttons: the size a button asks for follows every change of what it
// draws, also after it was asked once (it keeps what it measured).

#include "ui/tree/PaneStyle.h"
#include "ui/tree/PaneWidgets.h"

#include <gtest/gtest.h>

#include <QImage>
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
