/*
 * Estimates a re-encoding export's size by running the preset's real encode on the kept ranges or
 * on samples of them. samplePieces picks the source-time pieces, and trialArguments builds the
 * ffmpeg command that cuts, joins and encodes them to standard output. fromTrial scales the
 * output's byte count to the kept length and adds the sound. measure probes the file, runs the
 * trial, and gives no value when any step fails.
 */
#include "TrimSizeEstimate.h"

#include "editing/OutputValidation.h"
#include "editing/VideoTrimExportService.h"
#include "media/ExternalTools.h"

#include <algorithm>
#include <cmath>

namespace TrimSizeEstimate {

QList<VideoClipSegment> samplePieces(const QList<VideoClipSegment> &segments)
{
    const QList<VideoClipSegment> kept = VideoTrimExportService::validatedSegments(segments);
    double total = 0;
    for (const VideoClipSegment &s : kept) total += s.length();
    if (total <= kWholeSeconds) return kept;
    QList<VideoClipSegment> pieces;
    for (int i = 0; i < kPieces; ++i) {
        // The piece's centre in kept time, then the range that holds it.
        double at = total * (i + 0.5) / kPieces;
        for (const VideoClipSegment &s : kept) {
            // The last range always takes whatever remains, so no piece goes unplaced.
            if (at > s.length() && &s != &kept.last()) {
                at -= s.length();
                continue;
            }
            // A range shorter than a piece gives a piece of its own length; the clamp keeps the
            // piece inside its range.
            const double half = std::min(kPieceSeconds, s.length()) / 2;
            const double centre = std::clamp(s.start + at, s.start + half, s.end - half);
            pieces.append(VideoClipSegment::make(centre - half, centre + half));
            break;
        }
    }
    return pieces;
}

QStringList trialArguments(const QString &input, const QList<VideoClipSegment> &pieces, TrimExportPreset preset)
{
    QStringList args{"-hide_banner", "-loglevel", "error", "-nostdin", "-i", input, "-filter_complex",
                     VideoTrimExportService::filterGraph(pieces, false, TrimExportPresetInfo::videoFilter(preset)),
                     "-map", "[outv]"};
    args << TrimExportPresetInfo::ffmpegVideoArguments(preset);
    // Matroska streams to a pipe; its framing costs about what the export's MP4 tables do.
    args << "-f" << "matroska" << "pipe:1";
    return args;
}

qint64 fromTrial(qint64 trialBytes, double sampledSeconds, double keptSeconds, bool sampled, bool withAudio)
{
    if (!(sampledSeconds > 0) || !(keptSeconds > 0) || trialBytes <= 0) return 0;
    // Example: 500 kB from 6 s sampled of 60 s kept gives 5 MB. Times 1.15 that is 5.75 MB, plus
    // 1.44 MB of sound.
    double video = double(trialBytes) * keptSeconds / sampledSeconds;
    if (sampled) video *= 1.0 + kSampledMargin;
    const double audio = withAudio ? TrimExportPresetInfo::audioBitsPerSecond() * keptSeconds / 8.0 : 0.0;
    return qint64(std::ceil(video + audio));
}

std::optional<qint64> measure(const QString &path, const QList<VideoClipSegment> &segments, TrimExportPreset preset,
                              const QString &ffmpeg, const std::function<bool()> &stop)
{
    if (ffmpeg.isEmpty()) return std::nullopt;
    const OutputValidation::StreamFacts facts = OutputValidation::probeStreams(path);
    if (!facts.readable || !facts.hasVideo) return std::nullopt;
    const QList<VideoClipSegment> kept = VideoTrimExportService::validatedSegments(segments);
    const QList<VideoClipSegment> pieces = samplePieces(kept);
    if (pieces.isEmpty()) return std::nullopt;
    // Both lengths come from the same service function against the probed duration, so their ratio
    // scales the trial consistently.
    const double keptSeconds = VideoTrimExportService::expectedDuration(kept, facts.duration);
    const double sampledSeconds = VideoTrimExportService::expectedDuration(pieces, facts.duration);
    // Generous: the trial of a large picture with a slow preset takes a while.
    const lkmedia::ToolRun run = lkmedia::runTool(ffmpeg, trialArguments(path, pieces, preset), 300000, stop);
    // A stopped, failed or empty run yields no estimate.
    if (!run.completed() || run.exitCode != 0 || run.output.isEmpty()) return std::nullopt;
    const qint64 estimate =
        fromTrial(run.output.size(), sampledSeconds, keptSeconds, pieces != kept, facts.hasAudio);
    if (estimate <= 0) return std::nullopt;
    return estimate;
}

} // namespace TrimSizeEstimate
