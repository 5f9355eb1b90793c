// The editor's range rules: split, add, remove, clamp to a shorter duration, handle drags,
// the preview jumps and the size estimate.

#include "editing/TrimSegments.h"

#include <gtest/gtest.h>

#include <vector>

using Ranges = std::vector<std::pair<double, double>>;

// Builds segments in exactly the given order, so a case can store ranges out of time order and
// check that the code finds them by position rather than by index.
static QList<VideoClipSegment> make(const Ranges &ranges)
{
    QList<VideoClipSegment> out;
    for (auto [s, e] : ranges) out << VideoClipSegment::make(s, e);
    return out;
}

// Drops the ids and keeps stored order, so expectations compare only start and end pairs.
static Ranges spans(const QList<VideoClipSegment> &segments)
{
    Ranges out;
    for (const VideoClipSegment &s : segments) out.emplace_back(s.start, s.end);
    return out;
}

TEST(TrimSegments, SplitAtThePlayhead)
{
    // A case either expects the segment holding the playhead to be cut in place, with `selected`
    // the index of the half whose id is returned, or expects no result and an untouched list (-1).
    struct Case { Ranges before; double t; Ranges after; int selected; };
    // 0.2 s after the start and 0.24 s before the end are both refused. A cut at 7 in [6, 8] puts
    // the right half [7, 8] directly after [6, 7], ahead of [0, 4], instead of at the list's end.
    const Case cases[] = {
        {{{0, 10}}, 0.2, {{0, 10}}, -1},                   // too near the edge
        {{{0, 10}}, 9.76, {{0, 10}}, -1},
        {{{0, 10}}, 5, {{0, 5}, {5, 10}}, 1},
        {{{6, 8}, {0, 4}}, 7, {{6, 7}, {7, 8}, {0, 4}}, 1}, // first match in stored order, same position
        {{{0, 4}, {6, 8}}, 5, {{0, 4}, {6, 8}}, -1},        // in a gap
    };
    for (const Case &c : cases) {
        QList<VideoClipSegment> s = make(c.before);
        const QList<VideoClipSegment> old = s;
        const auto selected = TrimSegments::splitAt(s, c.t);
        EXPECT_EQ(spans(s), c.after) << c.t;
        if (c.selected < 0) {
            EXPECT_FALSE(selected);
            EXPECT_EQ(s, old);
        } else {
            ASSERT_TRUE(selected);
            EXPECT_EQ(*selected, s[c.selected].id);
            // The returned id must be new, not inherited from the segment that was cut.
            for (const VideoClipSegment &o : old) EXPECT_NE(o.id, s[c.selected].id); // fresh ids
        }
    }
}

TEST(TrimSegments, AddARangeIntoAGap)
{
    // `added` is the range expected back, or nullopt when no range may be added.
    struct Case { Ranges before; double total; double t; std::optional<std::pair<double, double>> added; };
    // With [0, 2] and [8, 10] in a 10 s clip, a playhead at 1 gets [2, 5], three seconds from the
    // gap's start. A playhead at 9 gets [7.5, 8], which ends where the second range begins.
    const Case cases[] = {
        {{{0, 3}, {3.4, 10}}, 10, 5, std::nullopt},   // a 0.4 s gap is too short
        {{{0, 2}, {8, 10}}, 10, 1, {{2, 5}}},         // playhead in no gap: the first one
        {{{0, 2}, {8, 10}}, 10, 9, {{7.5, 8}}},
        {{{0, 4}}, 10, 9.8, {{9.5, 10}}},
        {{{0, 4}, {5, 10}}, 10, 4, {{4, 5}}},         // a 1 s gap is filled from its start
        {{}, 0.5, 0.1, std::nullopt},                 // needs more than 0.5 s
        {{}, 0, 0, std::nullopt},
    };
    for (const Case &c : cases) {
        QList<VideoClipSegment> s = make(c.before);
        const auto added = TrimSegments::addRange(s, c.total, c.t);
        // The presence check comes first, so a missing result ends the case before it is
        // dereferenced.
        ASSERT_EQ(bool(added), bool(c.added)) << c.t;
        if (!added) continue;
        EXPECT_DOUBLE_EQ(added->start, c.added->first);
        EXPECT_DOUBLE_EQ(added->end, c.added->second);
        // The new range is appended at the end of the list, whatever its time position.
        EXPECT_EQ(s.last(), *added);
    }
}

TEST(TrimSegments, RemoveKeepsTheLastRangeAndMovesTheSelection)
{
    // Removing the selected [5, 6] moves the selection to the remaining range that starts
    // earliest. Removing an unselected range leaves the selection alone. The last remaining range
    // is refused, so the list never becomes empty.
    QList<VideoClipSegment> s = make({{5, 6}, {0, 1}, {2, 3}});
    std::optional<QUuid> selection = s[0].id;
    EXPECT_TRUE(TrimSegments::remove(s, s[0].id, selection));
    EXPECT_EQ(selection, s[0].id); // the earliest remaining: [0, 1]
    EXPECT_EQ(spans(s), (Ranges{{0, 1}, {2, 3}}));
    selection = s[0].id;
    EXPECT_TRUE(TrimSegments::remove(s, s[1].id, selection));
    EXPECT_EQ(selection, s[0].id); // not the selected one: unchanged
    EXPECT_FALSE(TrimSegments::remove(s, s[0].id, selection));
    EXPECT_EQ(s.size(), 1);
}

TEST(TrimSegments, AShorterDurationClampsTheRanges)
{
    struct Case { Ranges before; double duration; Ranges after; bool changed; };
    const Case cases[] = {
        {{{0, 10}}, 8, {{0, 8}}, true},
        {{{0, 3}, {7.9, 10}}, 8, {{0, 3}}, true}, // left shorter than 0.25 s: dropped
        {{{8.5, 10}}, 8, {{0, 8}}, true},         // nothing left: one full-length range
        {{{0, 3}}, 8, {{0, 3}}, false},
    };
    for (const Case &c : cases) {
        QList<VideoClipSegment> s = make(c.before);
        // The selection starts on the last range, which cases 2 and 3 drop, so the state must hand
        // the selection to a range that survives.
        std::optional<QUuid> selection = s.last().id;
        EXPECT_EQ(TrimSegments::clampToDuration(s, c.duration, selection), c.changed);
        EXPECT_EQ(spans(s), c.after);
        ASSERT_TRUE(selection);
        // The selection must name a segment still in the list, and no clamped range may be empty
        // or inverted.
        EXPECT_TRUE(std::any_of(s.cbegin(), s.cend(), [&](const VideoClipSegment &v) { return v.id == *selection; }));
        for (const VideoClipSegment &v : s) EXPECT_LT(v.start, v.end);
    }
}

TEST(TrimSegments, HandleDragsStayWithinNeighboursAndNeverInvert)
{
    // Ranges A [2, 4], B [4, 6] touching, C [8, 9]; total 10, shortest 0.25 s.
    const QList<VideoClipSegment> s = make({{4, 6}, {2, 4}, {8, 9}}); // stored out of order
    // The ids are taken by index because the ranges are stored out of time order.
    const QUuid A = s[1].id, B = s[0].id, C = s[2].id;
    struct Case { const char *what; QUuid id; bool start; double t; double expected; };
    // The expected values follow from a 0.25 s minimum length and the neighbours. A's start moved
    // right to 3.9 stops at 4 - 0.25 = 3.75. A's end moved left to 2.1 stops at 2 + 0.25 = 2.25.
    // C's end moved left to 7 stops at 8.25. C's start moved left to 5 stops at B's end, 6. C's
    // end moved right to 20 stops at the total, 10.
    const Case cases[] = {
        {"A start left", A, true, -3, 0},
        {"A start right", A, true, 3.9, 3.75},
        {"B start left stops at A", B, true, 1, 4},
        {"A end right stops at B", A, false, 5, 4},
        {"A end left", A, false, 2.1, 2.25},
        {"C end right", C, false, 20, 10},
        {"C start left", C, true, 5, 6},
        {"C end left", C, false, 7, 8.25},
    };
    for (const Case &c : cases) {
        // Only dragEnd takes the total (10), which bounds the end handle; the start handle's lower
        // bound is 0.
        const auto t = c.start ? TrimSegments::dragStart(s, c.id, c.t, 0.25)
                               : TrimSegments::dragEnd(s, c.id, c.t, 10, 0.25);
        ASSERT_TRUE(t) << c.what;
        EXPECT_DOUBLE_EQ(*t, c.expected) << c.what;
    }
    // A range gone while its handle is held: nothing is written.
    EXPECT_FALSE(TrimSegments::dragStart(s, QUuid::createUuid(), 1, 0.25));
    // A neighbour pressed right against a short range never turns it inside out.
    QList<VideoClipSegment> tight = make({{1, 1.005}, {0, 1.01}});
    // [1, 1.005] is already below the minimum and overlaps its neighbour [0, 1.01]. Dragging its
    // start left must still land before its end, and applying a start past the end or an end
    // before the start is refused.
    const auto start = TrimSegments::dragStart(tight, tight[0].id, 0.5, 0.25);
    ASSERT_TRUE(start);
    EXPECT_LT(*start, tight[0].end);
    EXPECT_FALSE(TrimSegments::applyStart(tight, tight[0].id, 2.0));
    EXPECT_FALSE(TrimSegments::applyEnd(tight, tight[0].id, 0.5));
}

TEST(TrimSegments, PreviewJumpsOverRemovedParts)
{
    // The ranges are stored out of time order, [6, 8] before [2, 4].
    const QList<VideoClipSegment> s = make({{6, 8}, {2, 4}});
    using K = TrimSegments::PreviewStep::Kind;
    struct Case { double t; K kind; double target; };
    // Before the first range (0) and in the gap (5), the preview seeks to the next range's start.
    // At 3.95, near the end of [2, 4], it seeks on to 6. At 7.95, near the end of the last range,
    // it pauses and seeks back to the first range's start, 2. At 7, inside a range, there is no
    // step, and 1.93 also expects none.
    const Case cases[] = {{0, K::seek, 2}, {1.93, K::none, 0}, {3.95, K::seek, 6}, {7.95, K::pauseAndSeek, 2},
                          {5, K::seek, 6}, {7, K::none, 0}};
    for (const Case &c : cases) {
        const auto step = TrimSegments::previewStep(s, c.t);
        EXPECT_EQ(step.kind, c.kind) << c.t;
        // The target is only meaningful when a step is returned.
        if (c.kind != K::none) {
            EXPECT_DOUBLE_EQ(step.target, c.target) << c.t;
        }
    }
}

TEST(TrimSegments, SizeEstimateOfACopyAndOfAnUnmeasuredPicture)
{
    // A copy scales the size by the kept share: 100,000,000 × 30 / 60 = 50,000,000 bytes, a 50 %
    // saving. The encode presets expect their own figures instead: 31 MB for hevcHigh and 39 MB
    // for h2641080p. Keeping 0.5 s of 100 s gives 500,000 bytes, and the 99.5 % saving shows as
    // 100. A total of 0 returns the whole size, and a source of size 0 yields 0 bytes and 0 %.
    struct Case { qint64 size; double kept, total; TrimExportPreset preset; bool copies; qint64 bytes; int percent; };
    const Case cases[] = {
        {100'000'000, 30, 60, TrimExportPreset::passthrough, true, 50'000'000, 50},
        {100'000'000, 30, 60, TrimExportPreset::hevcHigh, false, 31'000'000, 69},
        {100'000'000, 30, 60, TrimExportPreset::h2641080p, false, 39'000'000, 61},
        {100'000'000, 0.5, 100, TrimExportPreset::passthrough, true, 500'000, 100},
        {100'000'000, 0, 0, TrimExportPreset::hevcHigh, false, 100'000'000, 0},
        {0, 5, 10, TrimExportPreset::passthrough, true, 0, 0},
    };
    for (const Case &c : cases) {
        const qint64 bytes = TrimSegments::estimatedOutputBytes({c.size, c.total}, c.kept, c.preset, c.copies);
        EXPECT_EQ(bytes, c.bytes);
        EXPECT_EQ(TrimSegments::estimatedSavingsPercent(c.size, bytes), c.percent);
    }
    // The inverted [5, 4] counts as 0, not -1, so the total is 2 + 0 + 1.5 = 3.5.
    EXPECT_DOUBLE_EQ(TrimSegments::keptDuration(make({{0, 2}, {5, 4}, {6, 7.5}})), 3.5);
}
