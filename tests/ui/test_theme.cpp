/*
 * Checks the themed building blocks: palette colours in each scheme, format badge tints and text,
 * the icon button's colour rules and keys, symbol drawing, translucent backgrounds, label and
 * button measures, and the slim scroll bar's geometry and drawing. Most measuring tests set up a
 * widget, ask it for sizes first, then change it and compare it with a fresh one built with the
 * final settings. A measure the widget keeps from before a change then shows up as a mismatch.
 * Colours are compared against the palette's own accessors, not literals, except where a test pins
 * an exact fill.
 */
#include "ui/Controls.h"
#include "ui/LinearTheme.h"

#include <gtest/gtest.h>

#include <QFontMetricsF>
#include <QImage>
#include <QPainter>
#include <QScrollBar>
#include <QStyleOptionSlider>
#include <QTest>

#include <memory>

// Each case runs in both schemes. Matching ignores case ("mp4", "Mp4" and "MP4" are all blue) but
// not extra characters: "mp4 " with its trailing space, unknown extensions such as "ts" or "mpg",
// and the empty string all fall back to secondaryLabel.
TEST(FormatBadgeTint, IgnoresCaseAndFallsBackToSecondaryLabel)
{
    for (const LinearPalette lp : {LinearPalette(ColorScheme::light), LinearPalette(ColorScheme::dark)}) {
        const std::pair<const char *, QColor> cases[] = {
            {"mp4", lp.systemBlue()},    {"Mp4", lp.systemBlue()},     {"MP4", lp.systemBlue()},
            {"m4v", lp.systemBlue()},    {"mov", lp.systemTeal()},     {"MKV", lp.systemOrange()},
            {"webm", lp.systemIndigo()}, {"avi", lp.systemPink()},     {"WMV", lp.systemPink()},
            {"flv", lp.systemPink()},    {"ts", lp.secondaryLabel()},  {"mpg", lp.secondaryLabel()},
            {"", lp.secondaryLabel()},   {"mp4 ", lp.secondaryLabel()},
        };
        // The message carries the extension and the scheme as a number, so a failure names its
        // case.
        for (const auto &[ext, colour] : cases) EXPECT_EQ(formatBadgeTint(ext, lp), colour) << ext << int(lp.scheme);
    }
}

TEST(LinearPalette, NeutralFillsAreWhiteInDarkAndBlackInLight)
{
    const LinearPalette dark(ColorScheme::dark), light(ColorScheme::light);
    // These fills are pinned exactly: white over dark, black over light, with the alpha differing
    // per scheme (for example 0.06 in dark against 0.045 in light for hover).
    EXPECT_EQ(dark.hoverFill(), QColor::fromRgbF(1, 1, 1, 0.06f));
    EXPECT_EQ(light.hoverFill(), QColor::fromRgbF(0, 0, 0, 0.045f));
    EXPECT_EQ(dark.formatBadgeFill(), QColor::fromRgbF(1, 1, 1, 0.08f));
    EXPECT_EQ(light.formatBadgeFill(), QColor::fromRgbF(0, 0, 0, 0.055f));
    // The accent and destructive fills take their hue from the palette, so only their alpha is
    // checked, within 0.005.
    EXPECT_NEAR(dark.accentFill().alphaF(), 0.18, 0.005);
    EXPECT_NEAR(light.accentFill().alphaF(), 0.11, 0.005);
    EXPECT_NEAR(dark.destructiveHoverFill().alphaF(), 0.16, 0.005);
    EXPECT_NEAR(light.destructiveHoverFill().alphaF(), 0.10, 0.005);
    EXPECT_EQ(dark.guideLine(), QColor::fromRgbF(1, 1, 1, 0.11f));
    EXPECT_EQ(light.guideLine(), QColor::fromRgbF(0, 0, 0, 0.10f));
}

TEST(LinearTheme, AppliedSchemeReachesChildrenAndSystemFollowsTheDesktopAgain)
{
    QWidget window;
    auto *child = new LinearIconButton("xmark", "Close", &window);
    // The scheme the window has before any is applied is taken as the desktop's, for the last
    // check.
    const ColorScheme desktop = LinearPalette::of(&window).scheme;
    // The child exists before each scheme is applied, so the scheme must reach children that are
    // already there.
    for (ColorScheme s : {ColorScheme::dark, ColorScheme::light}) {
        LinearTheme::applyColorScheme(&window, s);
        EXPECT_EQ(LinearPalette::of(&window).scheme, s);
        EXPECT_EQ(LinearPalette::of(child).scheme, s);
    }
    // std::nullopt drops the applied scheme, and the child goes back to the desktop's.
    LinearTheme::applyColorScheme(&window, std::nullopt);
    EXPECT_EQ(LinearPalette::of(child).scheme, desktop);
}

TEST(FormatBadge, ShowsTheExtensionVerbatimOrVID)
{
    // An empty extension shows "VID"; any other is shown with its case kept.
    EXPECT_EQ(FormatBadge("").displayText(), "VID");
    EXPECT_EQ(FormatBadge("mkv").displayText(), "mkv");
    EXPECT_EQ(FormatBadge("MP4").displayText(), "MP4");
    // A longer text makes a wider badge.
    EXPECT_GT(FormatBadge("WEBM").sizeHint().width(), FormatBadge("TS").sizeHint().width());
}

TEST(LinearIconButton, ColoursFollowTheFirstRuleThatApplies)
{
    QWidget window;
    LinearTheme::applyColorScheme(&window, ColorScheme::dark);
    auto *b = new LinearIconButton("trash", "Trash", &window);
    const LinearPalette lp(ColorScheme::dark);
    struct Case { bool destructive, active, hovered; QColor fg, fill; };
    // Every case sets all three flags, so no state carries over from the case before. The rows
    // give the order of the rules: destructive and hovered gives red on the destructive fill
    // whatever active is; otherwise active gives the accent fill, with the accent foreground only
    // when not destructive; otherwise hovered gives label on the hover fill.
    const Case cases[] = {
        {false, false, false, lp.secondaryLabel(), Qt::transparent},
        {false, false, true, lp.label(), lp.hoverFill()},
        {false, true, false, lp.accent(), lp.accentFill()},
        {false, true, true, lp.accent(), lp.accentFill()},
        {true, false, false, lp.secondaryLabel(), Qt::transparent},
        {true, true, false, lp.secondaryLabel(), lp.accentFill()},
        {true, true, true, lp.systemRed(), lp.destructiveHoverFill()},
        {true, false, true, lp.systemRed(), lp.destructiveHoverFill()},
    };
    for (const Case &c : cases) {
        b->setDestructive(c.destructive);
        b->setActive(c.active);
        b->setHovered(c.hovered);
        EXPECT_EQ(b->foregroundColor(), c.fg) << c.destructive << c.active << c.hovered;
        EXPECT_EQ(b->fillColor(), c.fill) << c.destructive << c.active << c.hovered;
    }
    // The size is fixed, and the tooltip is the constructor's second argument.
    EXPECT_EQ(b->sizeHint(), QSize(26, 26));
    EXPECT_EQ(b->toolTip(), "Trash");
}

TEST(LinearIconButton, KeyboardPressesRunTheAction)
{
    QWidget window;
    auto *b = new LinearIconButton("xmark", "Close", &window);
    int clicks = 0;
    QObject::connect(b, &QAbstractButton::clicked, [&] { ++clicks; });
    // The window is shown and the button focused so that the key events reach it; Space and Return
    // must each give one click, two in all.
    window.show();
    b->setFocus();
    QTest::keyClick(b, Qt::Key_Space);
    QTest::keyClick(b, Qt::Key_Return);
    EXPECT_EQ(clicks, 2);
}

TEST(LinearTheme, EverySymbolTheWindowUsesDrawsSomething)
{
    const char *names[] = {
        "checkmark", "checkmark.circle.fill", "exclamationmark.triangle.fill", "xmark", "chevron.right",
        "folder", "folder.fill", "folder.badge.arrow.right", "folder.badge.plus", "folder.badge.person.crop",
        "arrow.up.forward.square", "arrow.down.right.and.arrow.up.left", "trash", "internaldrive",
        "externaldrive", "film.stack", "clock", "scalemass", "play.rectangle", "doc.badge.gearshape",
        "square.on.square.dashed", "chart.bar.doc.horizontal", "arrow.clockwise", "plus.circle",
        "photo.on.rectangle.angled", "globe", "lock.shield", "arrow.up.right", "text.viewfinder",
        "arrow.down.circle",
    };
    for (const char *name : names) {
        // Each symbol is drawn at 16 in red. The ARGB32 conversion leaves colour channels
        // unpremultiplied, so qRed reads the tint rather than the tint scaled by alpha.
        const QPixmap pm = LinearTheme::symbolPixmap(name, 16, Qt::red);
        const QImage img = pm.toImage().convertToFormat(QImage::Format_ARGB32);
        int painted = 0;
        for (int y = 0; y < img.height(); ++y)
            for (int x = 0; x < img.width(); ++x)
                if (qAlpha(img.pixel(x, y)) > 40) {
                    ++painted;
                    // Tinted in the colour asked for.
                    EXPECT_GT(qRed(img.pixel(x, y)), 100) << name;
                }
        // Pixels with alpha over 40 count as painted; more than 8 are needed, so an empty or
        // near-empty pixmap fails.
        EXPECT_GT(painted, 8) << name;
    }
}

// A symbol looked up once first drawn is there before (a menu item shows its checkmark) and
// draws what the symbol itself draws, at each size and state a menu asks for.
TEST(LinearTheme, SymbolLookedUpWhenDrawnDrawsTheSymbol)
{
    for (const char *name : {"checkmark", "globe", "folder.badge.person.crop"}) {
        // The icon from symbolWhenDrawn must match the one symbol() gives at once, in size, image
        // and device pixel ratio, for each side, mode and scale below.
        const QIcon later = LinearTheme::symbolWhenDrawn(name);
        EXPECT_FALSE(later.isNull()) << name;
        const QIcon now = LinearTheme::symbol(name);
        for (int side : {16, 22, 32})
            for (QIcon::Mode mode : {QIcon::Normal, QIcon::Disabled, QIcon::Selected}) {
                EXPECT_EQ(later.actualSize(QSize(side, side), mode), now.actualSize(QSize(side, side), mode)) << name;
                EXPECT_EQ(later.pixmap(side, mode).toImage(), now.pixmap(side, mode).toImage()) << name << " " << side;
                for (qreal scale : {1.25, 2.0}) {
                    const QPixmap a = later.pixmap(QSize(side, side), scale, mode);
                    const QPixmap b = now.pixmap(QSize(side, side), scale, mode);
                    EXPECT_EQ(a.devicePixelRatio(), b.devicePixelRatio()) << name << " " << side << " @" << scale;
                    EXPECT_EQ(a.toImage(), b.toImage()) << name << " " << side << " @" << scale;
                }
            }
    }
}

TEST(VisualEffectBackground, FillsAreTranslucentAndDifferPerScheme)
{
    using M = VisualEffectBackground::Material;
    // For both materials the dark fill must be translucent and darker than the light one.
    for (M m : {M::sidebar, M::regular}) {
        const QColor d = VisualEffectBackground::fill(m, LinearPalette(ColorScheme::dark));
        const QColor l = VisualEffectBackground::fill(m, LinearPalette(ColorScheme::light));
        EXPECT_LT(d.alpha(), 255);
        EXPECT_LT(d.lightness(), l.lightness());
    }
    // The third argument must change the sidebar fill with a default palette.
    EXPECT_NE(VisualEffectBackground::fill(M::sidebar, LinearPalette(), true),
              VisualEffectBackground::fill(M::sidebar, LinearPalette(), false));
}

// A label's measures follow each change of what it shows: after every change, a label that
// measured before it measures as one made with the new settings from the start.
TEST(ThemedLabel, MeasuresFollowTextFontAndWrapping)
{
    const QString longText = QStringLiteral("Videos of every chosen folder in one library, with counts, sizes and dates");
    struct Settings {
        QString text;
        qreal size;
        bool wrap;
        int maxLines;
    };
    const struct {
        const char *change;
        Settings before, after;
    } cases[] = {
        {"longer text, wrapped", {"Short", 12, true, 0}, {longText, 12, true, 0}},
        {"shorter text, wrapped", {longText, 12, true, 0}, {"Short", 12, true, 0}},
        {"larger font, wrapped", {longText, 11, true, 0}, {longText, 16, true, 0}},
        {"fewer lines", {longText, 12, true, 0}, {longText, 12, true, 1}},
        {"wrapping turned on", {longText, 12, false, 0}, {longText, 12, true, 0}},
        {"wrapping turned off", {longText, 12, true, 0}, {longText, 12, false, 0}},
        {"longer text, one line", {"Short", 12, false, 0}, {longText, 12, false, 0}},
        {"larger font, one line", {longText, 11, false, 0}, {longText, 16, false, 0}},
    };
    // Each label is parentless and owned by the unique_ptr that receives it.
    const auto make = [](const Settings &s) {
        auto *label = new ThemedLabel(s.text, LinearTheme::font(s.size), Tone::label);
        label->setWordWrap(s.wrap, s.maxLines);
        return label;
    };
    // More widths than a label keeps heights for, asked in turns, as layouts do.
    const int widths[] = {90, 200, 320, 140, 260, 90, 320};
    // The "before" label is asked for heights, its hint and its minimum hint before the change, so
    // any answer it keeps is stale afterwards unless the change clears it.
    for (const auto &c : cases) {
        std::unique_ptr<ThemedLabel> changed(make(c.before));
        for (int width : widths) changed->heightForWidth(width);
        changed->sizeHint();
        changed->minimumSizeHint();
        changed->setText(c.after.text);
        changed->setTextFont(LinearTheme::font(c.after.size));
        changed->setWordWrap(c.after.wrap, c.after.maxLines);
        const std::unique_ptr<ThemedLabel> fresh(make(c.after));
        EXPECT_EQ(changed->sizeHint(), fresh->sizeHint()) << c.change;
        EXPECT_EQ(changed->minimumSizeHint(), fresh->minimumSizeHint()) << c.change;
        // Two rounds: the second asks again for widths already answered, after the change.
        for (int round = 0; round < 2; ++round)
            for (int width : widths)
                EXPECT_EQ(changed->heightForWidth(width), fresh->heightForWidth(width)) << c.change << " at " << width;
    }
}

namespace {

// Mirrors the bar's orientation, range, page, single step, position and value into an option, so
// the bar's style can be asked for sub-control rectangles and hit tests directly. SC_All lets
// every sub-control be considered.
QStyleOptionSlider sliderOption(const QScrollBar &bar)
{
    QStyleOptionSlider o;
    o.initFrom(&bar);
    o.subControls = QStyle::SC_All;
    o.orientation = bar.orientation();
    o.minimum = bar.minimum();
    o.maximum = bar.maximum();
    o.pageStep = bar.pageStep();
    o.singleStep = bar.singleStep();
    o.sliderPosition = bar.sliderPosition();
    o.sliderValue = bar.value();
    return o;
}

} // namespace

// The slim bar is drawn by a style: it keeps the measures its style sheet gave (8 wide, a
// margin of 2 at the ends and 1 at the right, a handle of at least 24) and draws the handle
// alone, in the scheme's colour, also at 2x.
TEST(SlimScrollBar, KeepsItsMeasuresAndDrawsOnlyTheHandle)
{
    QWidget host;
    auto *bar = new QScrollBar(Qt::Vertical, &host);
    LinearTheme::styleSlimScrollBar(bar, LinearPalette(ColorScheme::light));
    EXPECT_EQ(bar->sizeHint(), QSize(8, 42));

    struct Case {
        int height, maximum, page, value;
        QRect handle;
    };
    // The groove runs from y = 2 to height - 2 and is 7 wide. With height 100, range 100 and page
    // 50, the handle is 96 × 50 / 150 = 32 long, and value 50 puts it at 2 + (96 - 32) / 2 = 34.
    // With height 613 and range 1000000, the length 609 × 600 / 1000600 is under 1, so the minimum
    // 24 applies; the maximum value puts it at 2 + 609 - 24 = 587.
    const Case cases[] = {
        {100, 0, 10, 0, QRect(0, 2, 7, 96)},           {100, 100, 50, 0, QRect(0, 2, 7, 32)},
        {100, 100, 50, 50, QRect(0, 34, 7, 32)},       {100, 100, 50, 100, QRect(0, 66, 7, 32)},
        {613, 1000000, 600, 500000, QRect(0, 294, 7, 24)}, {613, 1000000, 600, 1000000, QRect(0, 587, 7, 24)},
        {60, 400, 60, 200, QRect(0, 18, 7, 24)},
    };
    for (const Case &c : cases) {
        bar->setGeometry(0, 0, 8, c.height);
        bar->setRange(0, c.maximum);
        bar->setPageStep(c.page);
        bar->setValue(c.value);
        const QStyleOptionSlider o = sliderOption(*bar);
        QStyle *style = bar->style();
        EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &o, QStyle::SC_ScrollBarGroove, bar), QRect(0, 2, 7, c.height - 4));
        EXPECT_EQ(style->subControlRect(QStyle::CC_ScrollBar, &o, QStyle::SC_ScrollBarSlider, bar), c.handle) << c.height << " " << c.value;
        // The centre of the expected handle must hit the slider sub-control.
        EXPECT_EQ(style->hitTestComplexControl(QStyle::CC_ScrollBar, &o, c.handle.center(), bar), QStyle::SC_ScrollBarSlider);
        // No arrows to press.
        EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &o, QStyle::SC_ScrollBarAddLine, bar).isEmpty());
        EXPECT_TRUE(style->subControlRect(QStyle::CC_ScrollBar, &o, QStyle::SC_ScrollBarSubLine, bar).isEmpty());
    }

    bar->setGeometry(0, 0, 8, 100);
    bar->setRange(0, 100);
    bar->setPageStep(50);
    bar->setValue(50); // the handle at (0, 34) 7 x 32
    // The style is applied again for each scheme; the ground is the opposite extreme, so the
    // handle always differs from it.
    for (const ColorScheme scheme : {ColorScheme::light, ColorScheme::dark}) {
        LinearTheme::styleSlimScrollBar(bar, LinearPalette(scheme));
        const QColor ground = scheme == ColorScheme::dark ? Qt::black : Qt::white;
        for (const qreal dpr : {1.0, 2.0}) {
            QImage image(QSize(8, 100) * dpr, QImage::Format_ARGB32_Premultiplied);
            // The image has the render's device pixel ratio, so the bar paints in logical
            // coordinates, and `at` scales logical points to device pixels.
            image.setDevicePixelRatio(dpr);
            image.fill(ground);
            // Empty render flags leave out the window background, so any pixel that is not ground
            // was drawn by the bar itself.
            bar->render(&image, QPoint(), QRegion(), QWidget::RenderFlags()); // no background of its own
            const auto at = [&](int x, int y) { return image.pixelColor(int(x * dpr), int(y * dpr)); };
            const QColor handle = at(3, 50);
            EXPECT_NE(handle, ground) << int(scheme) << " " << dpr;
            // Lighter than the window in the dark scheme, darker in the light one.
            EXPECT_EQ(handle.lightness() > ground.lightness(), scheme == ColorScheme::dark);
            // x = 0 and x = 6 are the handle's outer columns inside its rows 34 to 65, so the
            // whole width is filled.
            EXPECT_EQ(at(0, 50), handle);
            EXPECT_EQ(at(6, 60), handle);
            // No groove, no arrows, nothing in the right margin; the corners are rounded.
            for (const QPoint p : {QPoint(3, 1), QPoint(3, 20), QPoint(3, 80), QPoint(3, 99), QPoint(7, 50)})
                EXPECT_EQ(at(p.x(), p.y()), ground) << p.x() << "," << p.y() << " " << dpr;
            // The handle's top-left device pixel is not fully the handle colour, because the
            // corner is rounded.
            EXPECT_NE(image.pixelColor(0, int(34 * dpr)), handle);
        }
    }
}

// A one-line label draws its whole text wherever the text fits, and shortens it, as its elide
// mode says, only where it does not; the narrowest it asks for follows that mode.
TEST(ThemedLabel, ShortensOnlyWhatDoesNotFit)
{
    const QString text = QStringLiteral("Videos of every chosen folder");
    ThemedLabel label(text, LinearTheme::font(12), Tone::label);
    // natural is the width at which the whole text fits.
    const int natural = label.sizeHint().width();
    const struct {
        int width;
        Qt::TextElideMode mode;
        bool whole;
    } cases[] = {
        {natural + 40, Qt::ElideRight, true}, {natural, Qt::ElideRight, true},     {natural - 1, Qt::ElideNone, true},
        {natural / 2, Qt::ElideNone, true},   {natural / 2, Qt::ElideRight, false}, {natural / 2, Qt::ElideMiddle, false},
        {natural, Qt::ElideMiddle, true},
    };
    for (const auto &c : cases) {
        label.setElideMode(c.mode);
        label.resize(c.width, label.sizeHint().height());
        // The expected text is the font metrics' own elision at the same width, so the label must
        // elide at exactly its width, with no margin taken off.
        const QString expected = c.mode == Qt::ElideNone ? text : QFontMetricsF(label.textFont()).elidedText(text, c.mode, c.width);
        EXPECT_EQ(label.shownText(), expected) << c.width << " " << int(c.mode);
        EXPECT_EQ(label.shownText() == text, c.whole) << c.width << " " << int(c.mode);
        // An elided label may shrink to its ellipsis; one that never elides keeps its text.
        if (c.mode == Qt::ElideNone) EXPECT_EQ(label.minimumSizeHint().width(), natural);
        else EXPECT_LT(label.minimumSizeHint().width(), natural / 2);
    }
}

// A plain button's size follows its text and look, however often it was measured before.
TEST(PlainButton, SizeFollowsTextAndLook)
{
    PlainButton::Look look;
    look.symbol = "globe";
    look.font = LinearTheme::font(11);
    look.padding = QMarginsF(7, 4, 7, 4);
    // Builds a new button for each call, so its hint has no earlier measuring behind it.
    const auto fresh = [](const PlainButton::Look &l, const QString &text) { return PlainButton(l, text).sizeHint(); };
    PlainButton button(look, QStringLiteral("English"));
    EXPECT_EQ(button.sizeHint(), fresh(look, "English"));
    button.setText(QStringLiteral("Deutsch und noch mehr"));
    EXPECT_EQ(button.sizeHint(), fresh(look, "Deutsch und noch mehr"));
    PlainButton::Look larger = look;
    larger.font = LinearTheme::font(16);
    button.setLook(larger);
    EXPECT_EQ(button.sizeHint(), fresh(larger, "Deutsch und noch mehr"));
    // The larger font must also widen the hint, not just keep it equal to a fresh one.
    EXPECT_GT(button.sizeHint().width(), fresh(look, "Deutsch und noch mehr").width());
    button.setText(QString());
    EXPECT_EQ(button.sizeHint(), fresh(larger, QString()));
}

// A wrapped label is asked for its height at several widths in turns (its hint's, its own, its
// own less a scroll bar's): each answer is the one for the width asked, however many widths
// were asked between.
TEST(ThemedLabel, HeightsAskedInTurnsAnswerForTheWidthAsked)
{
    const QString text = QStringLiteral("Download the model once to search your videos by what they show");
    const auto make = [&] {
        auto label = std::make_unique<ThemedLabel>(text, LinearTheme::font(11), Tone::secondary);
        label->setWordWrap(true);
        return label;
    };
    // 200, 195 and 187 are close widths and repeat among narrower ones, so an answer kept for one
    // width and given for a nearby one would fail.
    const int widths[] = {200, 195, 187, 60, 120, 200, 60, 187, 195, 120, 90, 200};
    // The label is reused across both rounds, while each expected value comes from a new label.
    const auto asked = make();
    for (int round = 0; round < 2; ++round)
        for (int width : widths) EXPECT_EQ(asked->heightForWidth(width), make()->heightForWidth(width)) << "at " << width;
    // The narrow widths take more lines than the wide ones: the table asks for different answers.
    EXPECT_GT(make()->heightForWidth(60), make()->heightForWidth(200));
}
