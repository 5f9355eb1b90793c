#pragma once

// What a re-encoding export will write, measured rather than guessed: the preset's encoder
// runs on a few seconds of the kept ranges (all of them when they are short) and its output
// is scaled to the kept length. A guess from the source's own rate was off by nearly twice
// for sources whose codec packs far tighter than the encoder's (VP9, AV1), and the figure is
// what the user decides on before the original goes to the Trash.

#include "editing/TrimExportTypes.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace TrimSizeEstimate {

// Kept ranges up to this length are encoded whole for the estimate.
inline constexpr double kWholeSeconds = 6.0;
// Longer ones are sampled by this many pieces of this length, spread over the kept time.
inline constexpr int kPieces = 3;
inline constexpr double kPieceSeconds = 2.0;
// A sampled estimate grows by this share: the parts not encoded may be busier than the
// pieces, and a figure on the large side misleads no one into trashing a smaller original.
inline constexpr double kSampledMargin = 0.15;

// The source-time pieces the trial encodes: the (validated, sorted) ranges themselves when
// they last at most kWholeSeconds, else kPieces pieces of kPieceSeconds centred on equal
// shares of the kept time, each inside one range.
QList<VideoClipSegment> samplePieces(const QList<VideoClipSegment> &segments);

// The trial's command line: the pieces cut and joined as the export does, through the
// preset's filter and video encoder, without sound, as Matroska on standard output.
QStringList trialArguments(const QString &input, const QList<VideoClipSegment> &pieces, TrimExportPreset preset);

// The estimate from a trial's output: its video bytes scaled from the sampled to the kept
// length (with the margin when sampled), plus the sound the export encodes.
qint64 fromTrial(qint64 trialBytes, double sampledSeconds, double keptSeconds, bool sampled, bool withAudio);

// Runs the trial for `segments` of the file at `path` and returns the estimate; none when
// the program is missing, fails or is stopped (`stop` is asked while it runs).
std::optional<qint64> measure(const QString &path, const QList<VideoClipSegment> &segments, TrimExportPreset preset,
                              const QString &ffmpeg, const std::function<bool()> &stop = {});

} // namespace TrimSizeEstimate
