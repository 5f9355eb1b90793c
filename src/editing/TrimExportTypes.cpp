/*
 * Supplies the per-preset figures a trim export and its editor read. These are the ffmpeg video
 * encoder arguments, the optional 1080p fit filter, the bits-per-pixel rate model and the flat
 * size factor. It also hashes a segment so that segments can key Qt hash containers.
 */
#include "TrimExportTypes.h"

#include "editing/FFmpegProcess.h"

#include <QHash>

size_t qHash(const VideoClipSegment &segment, size_t seed)
{
    // Hashes every field that the defaulted operator== compares, so equal segments always hash
    // equal.
    return qHashMulti(seed, segment.id, segment.start, segment.end);
}

QStringList TrimExportPresetInfo::ffmpegVideoArguments(TrimExportPreset preset)
{
    // Software encoders stand in for the hardware ones; the quality levels aim at the
    // same places: near-transparent for "original quality", smaller for HEVC.
    switch (preset) {
    case TrimExportPreset::passthrough:
        return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p"};
    case TrimExportPreset::hevcHigh:
        return {"-c:v", "libx265", "-preset", "fast", "-crf", "24", "-pix_fmt", "yuv420p", "-tag:v", "hvc1",
                "-x265-params", "log-level=error"};
    case TrimExportPreset::h2641080p:
        return {"-c:v", "libx264", "-preset", "veryfast", "-crf", "21", "-pix_fmt", "yuv420p"};
    }
    // Reached only for a value outside the enum; no arguments are given then.
    return {};
}

QString TrimExportPresetInfo::videoFilter(TrimExportPreset preset)
{
    return preset == TrimExportPreset::h2641080p ? FFmpegProcess::fit1080pFilter() : QString();
}

TrimExportPresetInfo::RateModel TrimExportPresetInfo::rateModel(TrimExportPreset preset)
{
    switch (preset) {
    case TrimExportPreset::passthrough: return {0.13, 0.6, 2.1};
    case TrimExportPreset::hevcHigh: return {0.11, 0.4, 2.35};
    case TrimExportPreset::h2641080p: return {0.09, 0.35, 1.66};
    }
    // A value outside the enum gets the passthrough figures, as in the switch above.
    return {0.13, 0.6, 2.1};
}

double TrimExportPresetInfo::estimatedSizeFactor(TrimExportPreset preset)
{
    switch (preset) {
    case TrimExportPreset::passthrough: return 1.0;
    case TrimExportPreset::hevcHigh: return 0.62;
    case TrimExportPreset::h2641080p: return 0.78;
    }
    return 1.0;
}
