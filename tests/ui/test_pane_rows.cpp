// Layout rules of the painted tree rows: columns that line up, hover buttons in place of the
// date, the details line, the checkbox and the search-match badge.

#include "PaneFixture.h"

#include "library/FileNames.h"
#include "ui/tree/FolderRowPainter.h"
#include "ui/tree/LumenkiteRowView.h"
#include "ui/tree/PaneStyle.h"
#include "ui/tree/TreeRowPainting.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>

#include <cmath>
#include <limits>
#include <thread>

#include <dlfcn.h>
#include <unistd.h>

using panetest::video;

namespace {

// Only the depth and the video pointer are set; every other field keeps its default, so the row is
// laid out unhovered, with no media facts and no badge. The returned Input points at v, so v must
// outlive every use of it.
LumenkiteRowView::Input inputFor(const VideoFile &v, int depth = 0)
{
    LumenkiteRowView::Input in;
    in.depth = depth;
    in.video = &v;
    return in;
}

} // namespace

TEST(VideoRowLayout, TrailingColumnsLineUpAcrossRowsWithMinimumWidths)
{
    // The row is 700 wide, so the size column's right edge should sit at 690.
    const QRectF rect(0, 0, 700, LumenkiteRowView::kHeight);
    const QList<VideoFile> videos{video("/a/x.mp4", 1), video("/a/b/c/very long name of a clip.mkv", 999'999'999'999),
                                  video("/a/y.mov", 5'000)};
    // These rects are kept across both depths and all three videos, so a depth-3 row is checked
    // against the first depth-0 row, not only against its own depth.
    std::optional<QRectF> firstDate, firstSize;
    // Depth moves only the leading items; the trailing columns must land at the same x for depth 0
    // and depth 3.
    for (int depth : {0, 3}) {
        for (const VideoFile &v : videos) {
            const auto l = LumenkiteRowView::layout(rect, inputFor(v, depth));
            EXPECT_GE(l.date.width(), LumenkiteRowView::kDateMinWidth);
            EXPECT_GE(l.size.width(), LumenkiteRowView::kSizeMinWidth);
            // The size column ends 10 in from the row's right edge, and the date column ends 10
            // left of the size column.
            EXPECT_DOUBLE_EQ(l.size.right(), rect.right() - 10);
            EXPECT_DOUBLE_EQ(l.date.right(), l.size.left() - 10);
            // Short texts all take the minimum widths, so the columns start at one x.
            if (v.fileSize < 1'000'000'000) {
                // The first short row sets the reference rects; each later short row must match
                // them exactly.
                if (!firstDate) {
                    firstDate = l.date;
                    firstSize = l.size;
                }
                EXPECT_EQ(l.date, *firstDate);
                EXPECT_EQ(l.size, *firstSize);
            }
            // The text never reaches into the trailing columns.
            EXPECT_LE(l.name.right(), l.date.left() - 28 + 0.01);
        }
    }
}

// A name cut short by the date's column should drop the date if that buys it far more room.
TEST(VideoRowLayout, InANarrowPaneALongNameTakesTheDatesPlace)
{
    // The tree pane at its smallest, three folders down.
    const QRectF narrow(0, 0, 410, LumenkiteRowView::kHeight), medium(0, 0, 520, LumenkiteRowView::kHeight),
        wide(0, 0, 700, LumenkiteRowView::kHeight);
    // At depth 3, longName is cut at 410 but fits at 700, shortName fits everywhere, and
    // longerName is still too long at 520.
    const VideoFile longName = video("/a/b/c/description of the clip.mp4"), shortName = video("/a/b/c/x.mp4"),
                    longerName = video("/a/b/c/the long walk along the harbour at night.mp4");
    const struct {
        const VideoFile *video;
        QRectF rect;
        bool dateShown;
    } cases[] = {{&longName, narrow, false}, {&shortName, narrow, true}, {&longName, wide, true},
                 {&longerName, medium, false}, {&shortName, medium, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.video->name.toStdString() + " at " + std::to_string(int(c.rect.width())));
        const auto l = LumenkiteRowView::layout(c.rect, inputFor(*c.video, 3));
        // The date counts as shown only when its text and its width agree: both are present or
        // both are gone.
        EXPECT_EQ(!l.dateText.isEmpty(), c.dateShown);
        EXPECT_EQ(l.date.width() > 0, c.dateShown);
        EXPECT_LE(l.name.right(), l.date.left() - 28 + 0.01);
        // A hidden date must have given the name a wide span, at least 130 here, rather than a
        // sliver.
        if (!c.dateShown) { // far more of the name than the few letters the date left it
            EXPECT_GE(l.name.width(), 130) << l.nameText.toStdString();
        }
    }
    // At any width, a date shown beside a cut name could not have made room for all of it.
    for (int width = 400; width <= 1000; width += 5) {
        // The width sweeps 400 to 1000 in steps of 5, all at depth 3.
        const auto l = LumenkiteRowView::layout(QRectF(0, 0, width, LumenkiteRowView::kHeight), inputFor(longerName, 3));
        if (l.nameText != longerName.name && !l.dateText.isEmpty()) {
            // The row is laid out again, widened by the date's width plus its 10 gap, which is as
            // much room as hiding the date could give. If the name is still cut there, keeping the
            // date lost nothing.
            const auto bare = LumenkiteRowView::layout(QRectF(0, 0, width + l.date.width() + 10, LumenkiteRowView::kHeight),
                                                       inputFor(longerName, 3));
            EXPECT_NE(bare.nameText, longerName.name) << width;
        }
    }
}

TEST(VideoRowLayout, IndentationMovesTheLeadingItemsByTwentyPerLevel)
{
    const VideoFile v = video("/a/x.mp4");
    const QRectF rect(0, 0, 600, 44);
    const auto top = LumenkiteRowView::layout(rect, inputFor(v, 0));
    const auto deep = LumenkiteRowView::layout(rect, inputFor(v, 2));
    // Each level indents by 20: depth 0 puts the checkbox at 10, and depth 2 at 10 + 2 × 20 = 50.
    EXPECT_DOUBLE_EQ(top.checkbox.left(), 10);
    EXPECT_DOUBLE_EQ(deep.checkbox.left(), 50);
    // The thumbnail keeps a fixed offset of 26 from the checkbox, so it moves with the indent.
    EXPECT_DOUBLE_EQ(deep.thumbnail.left() - deep.checkbox.left(), 26);
    EXPECT_EQ(deep.thumbnail.size(), QSizeF(48, 28));
    // The background spans the full row height, inset 6 on the left and right.
    EXPECT_EQ(top.background, rect.adjusted(6, 0, -6, 0));
}

TEST(VideoRowLayout, HoverShowsThreeButtonsInPlaceOfTheDate)
{
    const VideoFile v = video("/a/x.mp4");
    auto in = inputFor(v);
    const QRectF rect(0, 0, 600, 44);
    const auto resting = LumenkiteRowView::layout(rect, in);
    EXPECT_FALSE(resting.dateText.isEmpty());
    EXPECT_TRUE(resting.playButton.isEmpty());
    // With no hover there are no buttons, so the date's spot hits the plain row.
    EXPECT_EQ(LumenkiteRowView::hitTest(resting, resting.date.center()), LumenkiteRowView::Part::row);

    // Only the hover flag changes between the two layouts.
    in.isHovered = true;
    const auto hovered = LumenkiteRowView::layout(rect, in);
    EXPECT_TRUE(hovered.date.isEmpty());
    // The size column stays put on hover; only the date's space is given to the buttons.
    EXPECT_EQ(hovered.size, resting.size);
    EXPECT_EQ(hovered.playButton.size(), QSizeF(26, 26));
    // The buttons are 2 apart, and the trash button ends 10 left of the size column, the same gap
    // the date had.
    EXPECT_DOUBLE_EQ(hovered.moveButton.left() - hovered.playButton.right(), 2);
    EXPECT_DOUBLE_EQ(hovered.trashButton.right(), hovered.size.left() - 10);
    const struct {
        QPointF point;
        LumenkiteRowView::Part part;
    } hits[] = {{hovered.playButton.center(), LumenkiteRowView::Part::playButton},
                {hovered.moveButton.center(), LumenkiteRowView::Part::moveButton},
                {hovered.trashButton.center(), LumenkiteRowView::Part::trashButton},
                {hovered.checkbox.center(), LumenkiteRowView::Part::checkbox},
                {hovered.name.center(), LumenkiteRowView::Part::row},
                {hovered.thumbnail.center(), LumenkiteRowView::Part::row}};
    // Each listed point must map to its own part; the name and the thumbnail count as the row
    // itself.
    for (const auto &h : hits)
        EXPECT_EQ(LumenkiteRowView::hitTest(hovered, h.point), h.part);
}

// Duration text is checked for each value in the table, and resolution text for a fixed 1920×1080.
TEST(VideoRowLayout, DetailsShowResolutionAndOnlyPositiveFiniteDurations)
{
    const VideoFile v = video("/a/x.mp4");
    const struct {
        std::optional<double> duration;
        QString expected;
    } cases[] = {{65.9, "· 1:05"},
                 {3600, "· 1:00:00"},
                 {0.0, ""},
                 {-3.0, ""},
                 {std::numeric_limits<double>::infinity(), ""},
                 {std::numeric_limits<double>::quiet_NaN(), ""},
                 {std::nullopt, ""}};
    // The first two cases show the duration format: 65.9 s gives 1:05, so seconds are cut rather
    // than rounded, and 3600 s switches to hours. Zero, negative, infinite, NaN and absent
    // durations all give no text.
    for (const auto &c : cases) {
        VideoMediaInfo info;
        info.duration = c.duration;
        info.width = 1920;
        info.height = 1080;
        auto in = inputFor(v);
        in.mediaInfo = &info;
        const auto l = LumenkiteRowView::layout(QRectF(0, 0, 600, 44), in);
        EXPECT_EQ(l.durationText, c.expected);
        // The resolution comes out as 1080p whatever the duration is.
        EXPECT_EQ(l.resolutionText, "1080p");
        // The resolution sits to the right of the format badge.
        EXPECT_GT(l.resolution.left(), l.formatBadge.right());
    }
    // No facts yet: neither item.
    const auto bare = LumenkiteRowView::layout(QRectF(0, 0, 600, 44), inputFor(v));
    // With no media info at all, neither the resolution nor the duration shows.
    EXPECT_TRUE(bare.resolutionText.isEmpty());
    EXPECT_TRUE(bare.durationText.isEmpty());
}

TEST(VideoRowLayout, LongNamesAreCutInTheMiddle)
{
    const VideoFile v = video("/a/an extremely long file name that cannot possibly fit in a narrow row.mp4");
    // At 380 wide, the name keeps its start and its extension, with an ellipsis (U+2026) in
    // between.
    const auto l = LumenkiteRowView::layout(QRectF(0, 0, 380, 44), inputFor(v));
    EXPECT_TRUE(l.nameText.startsWith("an")) << l.nameText.toStdString();
    EXPECT_TRUE(l.nameText.endsWith(".mp4")) << l.nameText.toStdString();
    EXPECT_TRUE(l.nameText.contains(QChar(0x2026)));
}

TEST(VideoRowLayout, CheckboxVisibility)
{
    const struct {
        bool hovered;
        qsizetype count;
        bool inSelection;
        bool visible;
    } cases[] = {{false, 0, false, false}, {false, 1, false, false}, {false, 1, true, true},
                 {true, 0, false, true},   {false, 2, false, true},  {false, 2, true, true}};
    // From the table: the box shows on hover, when the count is 2 or more, or when the count is 1
    // and this row is the one selected. A count of 1 that is some other row keeps it hidden.
    for (const auto &c : cases)
        EXPECT_EQ(LumenkiteRowView::isCheckboxVisible(c.hovered, c.count, c.inSelection), c.visible)
            << c.hovered << " " << c.count << " " << c.inSelection;
}

TEST(SearchMatchBadge, SymbolPercentTimeAndReason)
{
    VideoVisualIndexEntry entry;
    // Labels are written with underscores; the badge reason in the first case shows sea_shore as
    // "sea shore".
    entry.labelsEN = {{"sea_shore", 0.9f}, {"sky", 0.5f}};
    const struct {
        VisualSearchHit hit;
        bool withEntry;
        std::optional<SearchMatchBadge> expected;
    } cases[] = {
        {{0.004, std::nullopt, {}, false, false}, true, SearchMatchBadge{"sparkle.magnifyingglass", "0%", std::nullopt, "sea shore"}},
        {{0.0, 12.0, {}, false, false}, true, std::nullopt},
        {{-0.5, std::nullopt, {}, false, false}, false, std::nullopt},
        {{0.42, std::nullopt, {}, false, true}, false, SearchMatchBadge{"waveform", "42%", std::nullopt, "Speech"}},
        {{0.875, 65.0, {}, true, false}, false, SearchMatchBadge{"text.viewfinder", "88%", QString("1:05"), "Text match"}},
        {{0.5, 3.0, {}, false, false}, true, SearchMatchBadge{"sparkle.magnifyingglass", "50%", QString("0:03"), ""}},
        {{0.5, std::nullopt, {}, false, false}, false, SearchMatchBadge{"sparkle.magnifyingglass", "50%", std::nullopt, ""}},
        // Speech wins over on-screen text for both the symbol and the reason.
        {{0.3, 1.0, {}, true, true}, false, SearchMatchBadge{"waveform", "30%", QString("0:01"), "Speech"}},
    };
    // The percent is the score rounded: 0.004 gives 0%, 0.875 gives 88%. A zero or negative score
    // gives no badge at all. Times are shown as m:ss, so 65 s is 1:05.
    for (const auto &c : cases) {
        const auto badge = LumenkiteRowView::searchBadge(c.hit, c.withEntry ? &entry : nullptr, AppLanguage::en);
        EXPECT_EQ(badge, c.expected) << c.hit.score;
    }
    // Changing the language alters only the reason text, which comes from the localized
    // "speech.match" string.
    const auto de = LumenkiteRowView::searchBadge({0.3, 1.0, {}, false, true}, nullptr, AppLanguage::de);
    EXPECT_EQ(de->reason, L10n::text("speech.match", AppLanguage::de));
}

TEST(SearchMatchBadge, SitsAfterTheDetailsAndTakesClicks)
{
    const VideoFile v = video("/a/x.mp4");
    VideoMediaInfo info;
    info.duration = 10;
    auto in = inputFor(v);
    in.mediaInfo = &info;
    // The badge is set directly, so this layout does not depend on how badges are derived.
    in.badge = SearchMatchBadge{"waveform", "42%", std::nullopt, "Speech"};
    const auto l = LumenkiteRowView::layout(QRectF(0, 0, 700, 44), in);
    // The badge comes after the duration item in the details line.
    EXPECT_GT(l.matchBadge.left(), l.duration.right());
    // A click on the badge hits its own part, not the row.
    EXPECT_EQ(LumenkiteRowView::hitTest(l, l.matchBadge.center()), LumenkiteRowView::Part::matchBadge);
}

TEST(TreeGuides, AncestorColumnsFollowTheSiblingsOfTheEnclosingFolders)
{
    // Depth 3 below folders at depths 0, 1, 2: column 0 continues while the depth-1 folder
    // has a sibling, column 1 while the depth-2 folder has one; column 2 is the elbow.
    const QList<bool> guides{true, false, true};
    // Column c follows guides[c + 1], and the last column, depth - 1, is the elbow and never has a
    // straight line. Here column 0 reads guides[1], which is false, and column 1 reads guides[2],
    // which is true.
    EXPECT_FALSE(TreeRowPainting::guideColumnHasLine(0, 3, guides));
    EXPECT_TRUE(TreeRowPainting::guideColumnHasLine(1, 3, guides));
    EXPECT_FALSE(TreeRowPainting::guideColumnHasLine(2, 3, guides));
    // At depth 1, column 0 is the elbow, so guides[0] is never read for an ancestor line.
    EXPECT_FALSE(TreeRowPainting::guideColumnHasLine(0, 1, {true}));

    // The last child's elbow stops at mid-height; another child's runs to the bottom.
    const auto paintedBelowMiddle = [](bool last) {
        // Each call paints one depth-1 row on a blank 40×44 image, so any non-white pixel comes
        // from a guide.
        QImage image(40, 44, QImage::Format_ARGB32);
        image.fill(Qt::white);
        QPainter p(&image);
        TreeRowPainting::paintGuides(p, QRectF(0, 0, 40, 44), 1, {false}, last, false);
        p.end();
        // The point x 9, y 40 lies on column 0's elbow and below mid-height (22), so it is
        // coloured only if the vertical line runs to the bottom.
        return image.pixelColor(9, 40) != QColor(Qt::white);
    };
    EXPECT_FALSE(paintedBelowMiddle(true));
    EXPECT_TRUE(paintedBelowMiddle(false));
}

TEST(TreeGuides, ElbowAndAncestorLinesSitInTheirColumns)
{
    using TreeRowPainting::guideGeometry;
    // Arguments: row height 33, depth, guide flags, whether this is the last child, and indent
    // width 20. A top-level row has no guides.
    const auto top = guideGeometry(33, 0, {}, true, 20);
    EXPECT_TRUE(top.ancestorLineX.isEmpty());
    EXPECT_FALSE(top.elbowVertical.has_value());

    const auto lastChild = guideGeometry(33, 1, {false}, true, 20);
    // A last child's vertical line stops at half of the row height of 33, which is 16.5. The line
    // sits at x 9.5, in column 0.
    EXPECT_EQ(lastChild.elbowVertical->p2().y(), 16.5);
    EXPECT_EQ(lastChild.elbowVertical->x1(), 9.5);
    const auto middleChild = guideGeometry(33, 1, {true}, false, 20);
    // A child with later siblings runs its vertical line to the full row height of 33, and its
    // horizontal arm reaches x 17.
    EXPECT_EQ(middleChild.elbowVertical->p2().y(), 33);
    EXPECT_EQ(middleChild.elbowHorizontal->x2(), 17);

    // Depth 3: two ancestor columns decided by the folders at depths 1 and 2, elbow in column 2.
    const auto deep = guideGeometry(33, 3, {true, true, false}, false, 20);
    // Only guides[1] is true, so only column 0 gets an ancestor line, at x 9 (whole pixels,
    // whereas the elbow sits on .5).
    EXPECT_EQ(deep.ancestorLineX, QList<double>({9}));
    // The elbow moves two columns over, 40 further than at depth 1: x 9.5 becomes 49.5 and x 17
    // becomes 57.
    EXPECT_EQ(deep.elbowVertical->x1(), 49.5);
    EXPECT_EQ(deep.elbowHorizontal->x2(), 57);
    // With only guides[2] true, the one ancestor line is in column 1 at 9 + 20 = 29; guides[0] is
    // ignored again.
    EXPECT_EQ(guideGeometry(33, 3, {false, false, true}, true, 20).ancestorLineX, QList<double>({29}));
}

TEST(FolderRowLayout, HoverButtonsAndSizeColumn)
{
    const auto state = panetest::makeState();
    // The default fixture state holds the Trips folder; the test fails early if its row is
    // missing.
    const qsizetype index = panetest::rowIndex(*state, "folder:/lib/Trips");
    ASSERT_GE(index, 0);
    const TreeRow &row = state->flattenedRows().at(index);
    FolderRowPainter::Input in;
    in.row = &row;
    const QRectF rect(0, 0, 600, FolderRowPainter::kHeight);
    const auto resting = FolderRowPainter::layout(rect, in);
    EXPECT_TRUE(resting.moveButton.isEmpty());
    // The count text is the folder's video count here, and the size text is its totalSize
    // formatted by formatByteCount.
    EXPECT_EQ(resting.countText, "3");
    EXPECT_EQ(resting.sizeText, formatByteCount(row.folder().totalSize));
    // The chevron starts one indent column further in per level.
    EXPECT_EQ(resting.chevron.left(), row.depth * TreeRowPainting::kIndentWidth + 10);
    EXPECT_GE(resting.size.width(), FolderRowPainter::kSizeMinWidth);
    // With no hover there are no buttons, so the name hits the plain row.
    EXPECT_EQ(FolderRowPainter::hitTest(resting, resting.name.center()), FolderRowPainter::Part::row);
    in.isHovered = true;
    const auto hovered = FolderRowPainter::layout(rect, in);
    EXPECT_EQ(FolderRowPainter::hitTest(hovered, hovered.moveButton.center()), FolderRowPainter::Part::moveButton);
    EXPECT_EQ(FolderRowPainter::hitTest(hovered, hovered.revealButton.center()), FolderRowPainter::Part::revealButton);
    // The hover buttons end before the size column, which stays in place.
    EXPECT_LT(hovered.revealButton.right(), hovered.size.left());
    EXPECT_EQ(FolderRowPainter::toolTip(FolderRowPainter::Part::moveButton, AppLanguage::en),
              L10n::text("ctx.moveFolderVideos", AppLanguage::en));
    EXPECT_EQ(FolderRowPainter::toolTip(FolderRowPainter::Part::revealButton, AppLanguage::en),
              L10n::text("ctx.reveal", AppLanguage::en));
}

// A name may hold line breaks, other control characters and bytes that are not UTF-8: the
// row draws it on one line, each such character visible.
TEST(VideoRowLayout, NamesWithLineBreaksStayOnOneLine)
{
    // The path holds a line feed, a carriage return, a tab and the byte 0xff, which is not valid
    // UTF-8. FileNames::decode turns those raw bytes into the name.
    const VideoFile v = *VideoFile::make(FileNames::decode(QByteArray("/a/two\nlines\r\t\xff.mp4")), 10,
                                         QDateTime::currentDateTime(), std::nullopt);
    const auto l = LumenkiteRowView::layout(QRectF(0, 0, 600, 44), inputFor(v));
    // Each odd character becomes one visible symbol: both line breaks become U+23CE, and the tab
    // and the bad byte become U+FFFD.
    EXPECT_EQ(l.nameText, QString::fromUtf8("two\u23CElines\u23CE\uFFFD\uFFFD.mp4"));
    QFontMetricsF metrics(QApplication::font());
    // A box less than 1.5 lines tall shows that the text was laid out on a single line.
    EXPECT_LT(metrics.boundingRect(l.name, Qt::AlignLeft | Qt::AlignVCenter, l.nameText).height(),
              1.5 * metrics.height());
}

// The pane's symbols are drawn once and copied after that, on the window's thread: the copy
// must give the pixels a drawing gives (drawn on another thread, where nothing is copied), at
// every fraction of a pixel a row puts them at, and each in its own colour and size.
TEST(PaneGlyphs, ACopiedSymbolGivesTheDrawnPixels)
{
    struct Case { const char *name; QRectF rect; QColor color; };
    const Case cases[] = {
        {"folder", QRectF(3, 4, 16, 16), QColor(10, 132, 255)},
        {"folder.fill", QRectF(7.5, 2.25, 16, 16), QColor(10, 132, 255)},
        {"chevron.right", QRectF(20.75, 9.5, 10, 10), QColor(120, 120, 128)},
        {"film", QRectF(0.5, 0.5, 13, 13), QColor(200, 40, 40, 180)},
        {"checkmark.circle.fill", QRectF(11.25, 6.75, 18, 18), QColor(10, 132, 255)},
        {"play.fill", QRectF(2, 3, 9, 11), Qt::white},
    };
    // Each call starts from a fresh dark image, so the pixels of two calls can be compared
    // directly.
    const auto paint = [](const Case &c, int times) {
        QImage image(48, 32, QImage::Format_ARGB32_Premultiplied);
        image.fill(QColor(30, 30, 34));
        QPainter p(&image);
        for (int i = 0; i < times; ++i)
            PaneStyle::drawGlyph(p, c.name, c.rect, c.color);
        return image;
    };
    for (const Case &c : cases) {
        ASSERT_TRUE(PaneStyle::hasGlyph(c.name)) << c.name;
        QImage drawn;
        // The reference image is drawn on a separate thread, where no copy is made, so it is the
        // directly drawn result.
        std::thread([&] { drawn = paint(c, 1); }).join();
        paint(c, 1); // the first time makes the copy
        // This second paint on this thread uses the copy made by the paint just before it.
        const QImage copied = paint(c, 1);
        int worst = 0;
        for (int y = 0; y < drawn.height(); ++y)
            for (int x = 0; x < drawn.width(); ++x) {
                const QRgb a = drawn.pixel(x, y), b = copied.pixel(x, y);
                // worst keeps the largest difference seen in any channel of any pixel.
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
            }
        // A difference of up to 2 levels per channel is allowed for rounding between the copy and
        // a fresh drawing.
        EXPECT_LE(worst, 2) << c.name;
        // Drawing in a transparent colour leaves the background as it was, so a difference here
        // shows the symbol really drew.
        EXPECT_NE(drawn, paint({c.name, c.rect, Qt::transparent}, 1)) << c.name; // the symbol drew something
    }
}

// A player's libraries open on a worker once the window is drawn, about when a scan's first rows
// come; the loader's lock is held all that while. The first video row the window paints must
// not wait for that lock (a thread_local's first use takes it, for one).
TEST(VideoRowPainting, TheFirstRowDoesNotWaitForALibraryOpeningOnAWorker)
{
    const VideoFile v = video("/lib/Trips/beach.mp4");
    // The row is painted the way the window paints it: full width, row height, and colours from
    // the application palette.
    const auto paintRow = [&v] {
        QImage image(700, int(LumenkiteRowView::kHeight), QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::white);
        QPainter painter(&image);
        LumenkiteRowView::paint(painter, QRectF(image.rect()), inputFor(v), PaneColors::fromPalette(QApplication::palette()));
    };
    // What any first paint loads (plugins, fonts) is loaded by another thread's paint first.
    std::thread(paintRow).join();

    // Two pipes link the test to the library loaded below: the library is given the read end of
    // hold and the write end of entered.
    int hold[2], entered[2];
    ASSERT_EQ(::pipe(hold), 0);
    ASSERT_EQ(::pipe(entered), 0);
    // The descriptors go into the environment before the library is opened on the worker below.
    qputenv("LK_LOADER_HOLD_FD", QByteArray::number(hold[0]));
    qputenv("LK_LOADER_ENTERED_FD", QByteArray::number(entered[1]));
    void *library = nullptr;
    // RTLD_NOW resolves all the library's symbols while it loads; dlopen runs on its own thread so
    // this thread can paint meanwhile.
    std::thread opener([&library] { library = ::dlopen(LK_LOADER_HOLD, RTLD_NOW | RTLD_LOCAL); });
    char byte = 0;
    // read blocks until the library writes a byte on entered, so from here on the worker is inside
    // dlopen.
    ASSERT_EQ(::read(entered[0], &byte, 1), 1); // the loader is held from here on
    // The row is painted while the worker is still inside dlopen; the byte that lets it go is
    // written only after this returns.
    paintRow();
    // Writing one byte on hold lets the held loader finish opening the library.
    ASSERT_EQ(::write(hold[1], &byte, 1), 1);
    opener.join();
    ASSERT_NE(library, nullptr) << ::dlerror();
    // The library's exported function lkLoaderHoldReleased is looked up and called as a bool
    // function with no arguments.
    const auto released = reinterpret_cast<bool (*)()>(::dlsym(library, "lkLoaderHoldReleased"));
    ASSERT_NE(released, nullptr);
    EXPECT_TRUE(released()) << "the row was painted only once the loader was let go";
    // All four pipe ends are closed once the library has reported back.
    for (int fd : {hold[0], hold[1], entered[0], entered[1]})
        ::close(fd);
}
