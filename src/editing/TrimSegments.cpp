/*
 * Keeps the trim editor's list of kept ranges consistent under splitting, adding into gaps,
 * removing, clamping to a later-learned duration and dragging either edge. Each edit changes the
 * caller's list in place and, where a selected range disappears, moves the caller's selection to
 * the earliest survivor. Ranges are found by id, not position, and queries work on a start-sorted
 * copy, so stored order is never changed by them. The drag functions only compute a value, which
 * applyStart and applyEnd then write. The file also decides where preview playback jumps and
 * estimates an export's size.
 */
#include "TrimSegments.h"

#include <algorithm>
#include <cmath>

namespace TrimSegments {

QList<VideoClipSegment> sorted(const QList<VideoClipSegment> &segments)
{
    QList<VideoClipSegment> copy = segments;
    // stable_sort leaves ranges with equal starts in stored order, so taking the first of the
    // result is deterministic.
    std::stable_sort(copy.begin(), copy.end(),
                     [](const VideoClipSegment &a, const VideoClipSegment &b) { return a.start < b.start; });
    return copy;
}

double keptDuration(const QList<VideoClipSegment> &segments)
{
    double sum = 0;
    // An inverted range adds zero rather than subtracting; overlapping ranges are each counted in
    // full.
    for (const VideoClipSegment &s : sorted(segments)) sum += std::max(0.0, s.end - s.start);
    return sum;
}

std::optional<QUuid> splitAt(QList<VideoClipSegment> &segments, double t)
{
    for (qsizetype i = 0; i < segments.size(); ++i) {
        const VideoClipSegment old = segments[i];
        // Strict margins: for a range 0–1, t must lie in (0.25, 0.75), so each half is longer than
        // 0.25 s.
        if (!(old.start + 0.25 < t && t < old.end - 0.25)) continue;
        const VideoClipSegment first = VideoClipSegment::make(old.start, t);
        const VideoClipSegment second = VideoClipSegment::make(t, old.end);
        // Both halves get fresh ids, so the old id names no range afterwards.
        segments[i] = first;
        segments.insert(i + 1, second);
        return second.id;
    }
    return std::nullopt;
}

std::optional<VideoClipSegment> addRange(QList<VideoClipSegment> &segments, double total, double t)
{
    if (!(total > 0.5)) return std::nullopt;
    struct Gap { double start, end; };
    QList<Gap> gaps;
    double cursor = 0;
    // The cursor is the furthest end seen so far, so overlaps leave no false gap: ranges 0–4 and
    // 3–5 in a total of 10 give the single gap 5–10.
    for (const VideoClipSegment &s : sorted(segments)) {
        if (s.start - cursor >= 0.5) gaps.append({cursor, s.start});
        cursor = std::max(cursor, s.end);
    }
    if (total - cursor >= 0.5) gaps.append({cursor, total});
    if (gaps.isEmpty()) return std::nullopt;
    // When t lies in no gap, for example inside a range, the earliest gap is used.
    Gap chosen = gaps.first();
    for (const Gap &g : gaps)
        if (g.start <= t && t <= g.end) {
            chosen = g;
            break;
        }
    // Example: gap 5–10, t 9.8: start = max(5, min(9.8, 9.5)) = 9.5. The length is max(2.5, 2) =
    // 2.5, and end = min(12, 10) = 10.
    const double start = std::max(chosen.start, std::min(t, chosen.end - 0.5));
    const double end = std::min(start + std::max((chosen.end - chosen.start) * 0.5, 2.0), chosen.end);
    const VideoClipSegment added = VideoClipSegment::make(start, end);
    segments.append(added);
    return added;
}

static std::optional<QUuid> earliest(const QList<VideoClipSegment> &segments)
{
    const QList<VideoClipSegment> s = sorted(segments);
    return s.isEmpty() ? std::nullopt : std::optional<QUuid>(s.first().id);
}

bool remove(QList<VideoClipSegment> &segments, const QUuid &idArgument, std::optional<QUuid> &selection)
{
    const QUuid id = idArgument; // may refer into the list, which changes here
    // With fewer than two ranges nothing is removed, so the list never empties this way.
    if (segments.size() < 2) return false;
    const qsizetype removed = segments.removeIf([&](const VideoClipSegment &s) { return s.id == id; });
    if (removed == 0) return false;
    if (selection == id) selection = earliest(segments);
    return true;
}

bool clampToDuration(QList<VideoClipSegment> &segments, double duration, std::optional<QUuid> &selection,
                     double minimum)
{
    // A zero, negative or NaN duration leaves everything untouched.
    if (!(duration > 0)) return false;
    bool changed = false;
    QList<VideoClipSegment> kept;
    for (VideoClipSegment s : segments) {
        const double start = std::clamp(s.start, 0.0, duration);
        const double end = std::clamp(s.end, 0.0, duration);
        if (start != s.start || end != s.end) changed = true;
        // Example: duration 10, range 9.9–12 clamps to 9.9–10, which is 0.1 s, under the default
        // 0.25, so it is dropped.
        if (end - start < minimum) {
            changed = true;
            continue;
        }
        s.start = start;
        s.end = end;
        kept.append(s);
    }
    if (!changed) return false;
    if (kept.isEmpty()) kept.append(VideoClipSegment::make(0, duration));
    segments = kept;
    const bool selectionStands =
        selection && std::any_of(kept.cbegin(), kept.cend(), [&](const VideoClipSegment &s) { return s.id == *selection; });
    // An empty selection stays empty; only a selection whose range was dropped moves.
    if (selection && !selectionStands) selection = earliest(kept);
    return true;
}

// The pointer points into the caller's list and stays valid only while that list is unchanged.
static const VideoClipSegment *find(const QList<VideoClipSegment> &segments, const QUuid &id)
{
    for (const VideoClipSegment &s : segments)
        if (s.id == id) return &s;
    return nullptr;
}

std::optional<double> dragStart(const QList<VideoClipSegment> &segments, const QUuid &id, double t, double minLength)
{
    const VideoClipSegment *s = find(segments, id);
    if (!s || !std::isfinite(t)) return std::nullopt;
    // The previous neighbour: a range ending at most 0.01 s after this one starts.
    double lower = 0;
    for (const VideoClipSegment &o : segments)
        if (o.id != id && o.end <= s->start + 0.01) lower = std::max(lower, o.end);
    // Example: range 5–6, minLength 0.5, a neighbour ending at 4, t 3: min gives 3, the 0 floor
    // gives 3, the neighbour gives 4, which is below 6, so 4.
    t = std::min(t, s->end - minLength);
    t = std::max(t, 0.0);
    t = std::max(t, lower);
    // The neighbour limit wins over the minimum length, but never past this range's end:
    // where it would, the start stays where it is.
    return t < s->end ? t : s->start;
}

std::optional<double> dragEnd(const QList<VideoClipSegment> &segments, const QUuid &id, double t, double total,
                              double minLength)
{
    const VideoClipSegment *s = find(segments, id);
    if (!s || !std::isfinite(t)) return std::nullopt;
    double upper = total;
    // A mirror of dragStart: the nearest start of a range beginning at or after this end, with
    // 0.01 s tolerance, caps the drag, as does total.
    for (const VideoClipSegment &o : segments)
        if (o.id != id && o.start >= s->end - 0.01) upper = std::min(upper, o.start);
    t = std::min(t, total);
    // The minimum length comes before the neighbour cap, so the neighbour wins. For range 2–3,
    // next start 3.3 and t 10, the result is 3.3.
    t = std::max(t, s->start + minLength);
    t = std::min(t, upper);
    return t > s->start ? t : s->end;
}

bool applyStart(QList<VideoClipSegment> &segments, const QUuid &id, double start)
{
    for (VideoClipSegment &s : segments)
        if (s.id == id) {
            // Also false for a range that is found but whose new start would invert it; the list
            // is left unchanged.
            if (start >= s.end) return false;
            s.start = start;
            return true;
        }
    return false;
}

bool applyEnd(QList<VideoClipSegment> &segments, const QUuid &id, double end)
{
    for (VideoClipSegment &s : segments)
        if (s.id == id) {
            // Also false for a range that is found but whose new end would invert it.
            if (end <= s.start) return false;
            s.end = end;
            return true;
        }
    return false;
}

PreviewStep previewStep(const QList<VideoClipSegment> &segments, double t)
{
    const QList<VideoClipSegment> list = sorted(segments);
    if (list.isEmpty()) return {};
    for (const VideoClipSegment &s : list)
        if (s.start - 0.08 <= t && t <= s.end - 0.06) return {};
    for (const VideoClipSegment &s : list)
        if (s.start > t) return {PreviewStep::Kind::seek, s.start};
    // Past the last range, for example t 7.95 with those ranges, playback pauses and returns to
    // the first start.
    return {PreviewStep::Kind::pauseAndSeek, list.first().start};
}

qint64 estimatedOutputBytes(const EstimateSource &source, double kept, TrimExportPreset preset, bool copies)
{
    if (!(source.duration > 0)) return source.fileSize;
    // Example: 30 s kept of 120 s from a 400 MB file gives a 100 MB share, the whole answer for a
    // copy.
    const double ratio = std::clamp(kept / source.duration, 0.0, 1.0);
    const double share = ratio * double(source.fileSize);
    if (copies) return qint64(share);
    if (source.width < 1 || source.height < 1) return qint64(TrimExportPresetInfo::estimatedSizeFactor(preset) * share);
    double w = source.width, h = source.height;
    if (preset == TrimExportPreset::h2641080p) {
        // The picture fits 1920 x 1080 (1080 x 1920 upright), never enlarged.
        const bool landscape = w >= h;
        const double scale = std::min({1.0, (landscape ? 1920.0 : 1080.0) / w, (landscape ? 1080.0 : 1920.0) / h});
        w *= scale;
        h *= scale;
    }
    // An unknown frame rate counts as 30; rates above 240 are capped.
    const double fps = source.frameRate > 0 ? std::min(source.frameRate, 240.0) : 30.0;
    const double seconds = ratio * source.duration;
    if (!(seconds > 0)) return 0;
    const double sourcePixels = double(source.width) * double(source.height);
    // Example: a 100 MB share over 30 s of 1920×1080 at 30 fps gives about 0.43 bits per pixel.
    const double sourceRate = share * 8.0 / (sourcePixels * fps * seconds);
    const TrimExportPresetInfo::RateModel model = TrimExportPresetInfo::rateModel(preset);
    // A smaller picture loses the finest detail, which took the most bits.
    const double typical = model.bitsPerPixel * std::sqrt(std::min(1.0, w * h / sourcePixels));
    // With that source, passthrough's typical rate 0.13 lies below the floor 0.6 × 0.43 ≈ 0.26, so
    // 0.26 is used.
    const double rate = std::max(model.leastOfSource * sourceRate, std::min(model.mostOfSource * sourceRate, typical));
    return qint64(rate * w * h * fps * seconds / 8.0 + TrimExportPresetInfo::audioBitsPerSecond() * seconds / 8.0);
}

int estimatedSavingsPercent(qint64 fileSize, qint64 estimate)
{
    if (fileSize < 1) return 0;
    // An estimate above the file size counts as no saving. 400 MB to 250 MB gives 37.5, which
    // lround rounds to 38.
    const double saving = double(std::max<qint64>(0, fileSize - estimate)) / double(fileSize) * 100.0;
    return int(std::lround(saving));
}

} // namespace TrimSegments
