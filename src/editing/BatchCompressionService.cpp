/*
 * Re-encodes a list of videos one after another with ffmpeg and either saves each result beside
 * its source or puts it in the source's place, reporting every step to an event sink. For each
 * video, run checks that ffmpeg is present and that a replacement is allowed, probes the source's
 * streams, and encodes into a hidden temporary file in the source's folder. It then validates the
 * result's duration, drops a result that is not smaller when asked to, and hands the temporary to
 * SafeReplace to place or replace. Results and reclaimed bytes build up across items and arrive
 * together in one closing `finished` event. compress runs the same loop on a job thread, turning
 * its stop token into the cancellation check.
 */
#include "BatchCompressionService.h"

#include "editing/FFmpegProcess.h"
#include "editing/SafeReplace.h"
#include "editing/OutputValidation.h"
#include "editing/PartialOutputs.h"
#include "library/FileNames.h"
#include "media/MediaMetadataService.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QUuid>

#include <algorithm>

// ---- records ----

QStringList CompressionPresetInfo::ffmpegVideoArguments(CompressionPreset preset)
{
    // Software encoders stand in for the hardware ones; "hvc1" lets every MP4 player
    // recognise HEVC, 4:2:0 keeps the result playable everywhere.
    const QString scale = FFmpegProcess::fit1080pFilter();
    // Both HEVC presets share these encoder options. hevc1080p also puts the scale filter first
    // and uses CRF 28 instead of 26. That filter fits landscape input within 1920x1080 and
    // portrait input within 1080x1920, and never upscales.
    const QStringList x265{"-c:v", "libx265", "-preset", "fast", "-x265-params", "log-level=error"};
    switch (preset) {
    case CompressionPreset::hevcBalanced:
        return x265 + QStringList{"-crf", "26", "-tag:v", "hvc1", "-pix_fmt", "yuv420p"};
    case CompressionPreset::hevc1080p:
        return QStringList{"-vf", scale} + x265 + QStringList{"-crf", "28", "-tag:v", "hvc1", "-pix_fmt", "yuv420p"};
    case CompressionPreset::h2641080p:
        return {"-vf", scale, "-c:v", "libx264", "-preset", "medium", "-crf", "23", "-pix_fmt", "yuv420p"};
    }
    // Reached only for a value outside the enum, so no video options are added.
    return {};
}

// These factors only feed an estimate; an unknown preset gives 1, which predicts the same size as
// the input.
double CompressionPresetInfo::expectedSizeFactor(CompressionPreset preset)
{
    switch (preset) {
    case CompressionPreset::hevcBalanced: return 0.48;
    case CompressionPreset::hevc1080p: return 0.35;
    case CompressionPreset::h2641080p: return 0.62;
    }
    return 1;
}

namespace BatchCompressionService {

QString temporaryFileName() { return SafeReplace::hiddenTemporaryName(QStringLiteral(".Lumenkite-Comp-")); }

QString saveAsNewTarget(const QString &folder, const QString &base)
{
    // For base "clip" this tries "clip_compressed.mp4" first, then "clip_compressed_2.mp4", and so
    // on.
    return SafeReplace::firstFreeName(folder, base, [](qint64 n) {
        return n == 1 ? QStringLiteral("_compressed.mp4")
                      : QStringLiteral("_compressed_") + QString::number(n) + QStringLiteral(".mp4");
    });
}

QString replaceTarget(const QString &folder, const QString &base, const QString &sourcePath)
{
    // Passing sourcePath lets the source's own name count as free. So "clip.mp4" can be replaced
    // in place, while "clip.mov" becomes "clip.mp4", or "clip_2.mp4" if another "clip.mp4" exists.
    return SafeReplace::firstFreeName(
        folder, base,
        [](qint64 n) {
            return n == 1 ? QStringLiteral(".mp4") : QLatin1Char('_') + QString::number(n) + QStringLiteral(".mp4");
        },
        sourcePath);
}

bool mp4TakesAudio(const QString &codecName)
{
    // Compared in lower case, so "AAC" from a probe still counts as copyable.
    static const QSet<QString> taken{"aac", "mp3", "ac3", "eac3", "alac", "opus"};
    return taken.contains(codecName.toLower());
}

QStringList ffmpegArguments(const QString &input, const QString &output, CompressionPreset preset, bool hasAudio,
                            const QString &audioCodec)
{
    // "-y" overwrites without asking, because standard input is the null device and a prompt could
    // never be answered.
    QStringList args{"-hide_banner", "-loglevel", "error", "-y"};
    args << FFmpegProcess::progressArguments();
    // Only the first video stream, plus the first audio stream when there is one, is mapped;
    // subtitle, data and further tracks are left out.
    args << "-i" << input << "-map" << "0:v:0";
    if (hasAudio) args << "-map" << "0:a:0";
    args << CompressionPresetInfo::ffmpegVideoArguments(preset);
    if (hasAudio) {
        // Copyable audio keeps its quality untouched; anything else is re-encoded to 160 kb/s AAC.
        if (mp4TakesAudio(audioCodec)) args << "-c:a" << "copy";
        else args << "-c:a" << "aac" << "-b:a" << "160k";
    }
    // "+faststart" moves the MP4 index to the front of the file. It must come before the output
    // path, because ffmpeg applies options to the next output.
    args << "-movflags" << "+faststart" << output;
    return args;
}

namespace {

BatchCompressionError ffmpegError(const FFmpegProcess::Run &run)
{
    // A run that never started gets code 11 and the launch error text, or "unknown error" when
    // that text is empty.
    if (!run.started)
        return {QStringLiteral("BatchCompression"), 11,
                QStringLiteral("Could not start ffmpeg: ") +
                    (run.launchError.isEmpty() ? QStringLiteral("unknown error") : run.launchError)};
    bool valid = true;
    // Error output that is not valid UTF-8 is replaced by a fixed message instead of being shown
    // as garbled text.
    QString text = FFmpegProcess::errorText(run.errorOutput, &valid).trimmed();
    if (!valid) text = QStringLiteral("ffmpeg compression failed");
    else if (text.isEmpty())
        text = run.crashed ? QStringLiteral("ffmpeg stopped unexpectedly.")
                           : QStringLiteral("ffmpeg compression failed (exit status ") +
                                 QString::number(run.exitCode) + QStringLiteral(").");
    // A crash reports code -1, since its exit code carries no meaning.
    return {QStringLiteral("BatchCompression"), run.crashed ? -1 : run.exitCode, text};
}

} // namespace

void run(const QList<VideoFile> &videos, CompressionPreset preset, bool keepOnlyIfSmaller,
         CompressionSaveMode saveMode, const EventSink &sink, const std::function<bool()> &cancelledArgument,
         const BatchCompressionOptions &options)
{
    // Counted in FFmpegProcess's running total, so stopAllAndWait waits until this whole batch has
    // ended.
    const FFmpegProcess::Activity activity; // ends last, after the partial output is gone
    // Stops both when the caller asks and once stopAllAndWait has set the global quitting flag.
    auto cancelled = [&] { return (cancelledArgument && cancelledArgument()) || FFmpegProcess::quitting(); };
    std::optional<QString> ffmpeg = options.ffmpegPath ? options.ffmpegPath : MediaMetadataService::ffmpegPath();
    // An empty path is treated as if no ffmpeg were configured.
    if (ffmpeg && ffmpeg->isEmpty()) ffmpeg.reset();
    std::shared_ptr<SafeReplace::FileSteps> steps = options.fileSteps ? options.fileSteps : SafeReplace::realFileSteps();

    QList<BatchCompressionResult> results;
    qint64 saved = 0;
    const int total = int(videos.size());

    for (int index = 0; index < total; ++index) {
        // Breaking out still sends `finished` below, carrying only the results collected so far.
        if (cancelled()) break;
        const VideoFile &video = videos[index];
        BatchCompressionEvent started;
        started.kind = BatchCompressionEvent::Kind::itemStarted;
        started.index = index;
        started.total = total;
        started.videoName = video.name;
        sink(started);

        const QString sourcePath = video.url().toLocalFile();
        const QFileInfo sourceInfo(sourcePath);
        const QString folder = sourceInfo.absolutePath();
        const QString base = sourceInfo.completeBaseName();
        const QString temporary = QDir(folder).filePath(temporaryFileName());
        // Registers the temporary as a partial output. It is destroyed at the end of each
        // iteration, after the removal below.
        PartialOutputs::Entry inFlight(temporary); // gone at the end of the item, after the temporary
        bool keepTemporary = false;

        auto progress = [&](double f) {
            BatchCompressionEvent e;
            e.kind = BatchCompressionEvent::Kind::itemProgress;
            e.index = index;
            e.total = total;
            e.fraction = f;
            sink(e);
        };
        auto fail = [&](const QString &message) {
            // No failure is reported once the batch is cancelled, because a stop is not an error
            // of the item.
            if (cancelled()) return;
            BatchCompressionEvent e;
            e.kind = BatchCompressionEvent::Kind::itemFailed;
            e.videoName = video.name;
            e.message = message;
            sink(e);
        };
        auto complete = [&](const BatchCompressionResult &r) {
            results.append(r);
            BatchCompressionEvent e;
            e.kind = BatchCompressionEvent::Kind::itemCompleted;
            e.result = r;
            sink(e);
        };

        // The work runs as an immediately called lambda, so every early return still reaches the
        // temporary's removal below.
        [&] {
            if (!ffmpeg) {
                if (video.isNativeFormat()) fail(QStringLiteral("ffmpeg not available."));
                else
                    fail(QStringLiteral("Format .") + video.fileExtension.toLower() +
                         QStringLiteral(" requires native MP4/MOV or optional codec tools."));
                return;
            }
            if (saveMode == CompressionSaveMode::replaceOriginal) {
                // A non-empty reason means replacement is refused before any work starts. The
                // event is marked keptAsItWas so the source is known to be untouched.
                if (const QString why = SafeReplace::keptAsItWas(sourcePath); !why.isEmpty()) {
                    BatchCompressionEvent e;
                    e.kind = BatchCompressionEvent::Kind::itemFailed;
                    e.videoName = video.name;
                    e.message = why;
                    e.keptAsItWas = true;
                    if (!cancelled()) sink(e);
                    return;
                }
            }
            // The file the result is made from; a replacement only goes ahead while it is still there.
            const SafeReplace::FileIdentity probed = SafeReplace::identityOf(sourcePath);
            const OutputValidation::StreamFacts facts = OutputValidation::probeStreams(sourcePath);
            if (!facts.readable || !facts.hasVideo) {
                fail(QStringLiteral("No video stream could be read from ") + video.name + QStringLiteral("."));
                return;
            }
            // Progress is 0.2 after probing, and the encode maps 0..1 onto 0.2..0.99. Half encoded
            // gives 0.2 + 0.79 × 0.5 = 0.595; 1.0 arrives only after validation.
            progress(0.2);
            const FFmpegProcess::Run encode =
                FFmpegProcess::run(*ffmpeg, ffmpegArguments(sourcePath, temporary, preset, facts.hasAudio, facts.audioCodec),
                                   facts.duration, [&](double f) { progress(0.2 + 0.79 * f); }, cancelled);
            // A stop sends no event; the partial temporary is removed at the end of the item.
            if (encode.stopped || cancelled()) return; // the partial file goes below, without an event
            if (!encode.succeeded()) {
                fail(ffmpegError(encode).message);
                return;
            }
            // A result must be a whole copy of the source before it may replace anything.
            if (facts.duration > 0) {
                // Skipped when the source's duration is unknown, because there is nothing to
                // compare the result against.
                const OutputValidation::Check check = OutputValidation::validate(temporary, facts.duration);
                if (!check.ok) {
                    fail(check.message);
                    return;
                }
            }
            progress(1.0);
            const QFileInfo output(temporary);
            if (!output.exists()) {
                fail(QStringLiteral("The compressed file is missing."));
                return;
            }
            const qint64 size = output.size();
            // An equal size also counts as not smaller. The completed result then points at the
            // untouched source with both byte counts equal, and the temporary is removed.
            if (keepOnlyIfSmaller && size >= video.fileSize) {
                BatchCompressionResult r;
                r.original = video;
                r.outputURL = video.url();
                r.originalBytes = r.compressedBytes = video.fileSize;
                r.skippedBecauseNotSmaller = true;
                complete(r);
                return;
            }
            // Finalisation. A batch stopped before this point leaves nothing behind; from here
            // on the item completes, because the user's files are about to change.
            if (cancelled()) return;
            const SafeReplace::Outcome outcome =
                saveMode == CompressionSaveMode::saveAsNew
                    ? SafeReplace::placeNew(temporary, saveAsNewTarget(folder, base), *steps)
                    : SafeReplace::replaceIfUnchanged(
                          temporary, sourcePath, replaceTarget(folder, base, sourcePath), probed,
                          [&] { return saveAsNewTarget(folder, base); }, *steps,
                          [&](const QString &backupFolder) { inFlight.settingAside(backupFolder, sourcePath); });
            if (!outcome.ok) {
                // Set when the placement asks to keep the finished encode, so the removal below
                // leaves it in place.
                keepTemporary = outcome.keepFinished;
                BatchCompressionEvent e; // reported even when stopped: files may have moved
                e.kind = BatchCompressionEvent::Kind::itemFailed;
                e.videoName = video.name;
                e.message = outcome.message;
                sink(e);
                return;
            }
            BatchCompressionResult r;
            r.original = video;
            r.outputURL = QUrl::fromLocalFile(standardizedPath(outcome.outputPath));
            r.originalBytes = video.fileSize;
            r.compressedBytes = QFileInfo(outcome.outputPath).size();
            r.replacedOriginal = outcome.replaced;
            r.originalKept = outcome.originalKept;
            r.remark = outcome.remark;
            // Adds what reclaimedBytes reports, building the batch total sent with `finished`.
            saved += r.reclaimedBytes();
            complete(r);
        }();
        // Runs on every path out of the item, including a stop mid-encode, unless keepTemporary
        // was set.
        if (!keepTemporary) QFile::remove(temporary);
    }

    // Always sent, whether the loop ran to the end or was cancelled.
    BatchCompressionEvent done;
    done.kind = BatchCompressionEvent::Kind::finished;
    done.results = results;
    done.totalSavedBytes = saved;
    sink(done);
}

BatchCompressionJob *compress(const QList<VideoFile> &videos, CompressionPreset preset, bool keepOnlyIfSmaller,
                              CompressionSaveMode saveMode, QObject *parent, const BatchCompressionOptions &options)
{
    return BatchCompressionJob::start(
        [=](const EventSink &sink, std::stop_token stop) {
            // Everything is captured by value because the job runs on another thread. The stop
            // token becomes the cancellation check that run polls.
            run(videos, preset, keepOnlyIfSmaller, saveMode, sink, [stop] { return stop.stop_requested(); }, options);
        },
        parent);
}

} // namespace BatchCompressionService
