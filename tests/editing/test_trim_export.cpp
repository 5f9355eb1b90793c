// Trim and merge export: real clips cut by the real ffmpeg, the result's packets, duration
// and audio read back with ffprobe, and the replacement of the original made to fail at
// every step.

#include "editing/BatchCompressionService.h"
#include "editing/OutputValidation.h"
#include "editing/TrimSegments.h"
#include "editing/VideoTrimExportService.h"
#include "library/FileNames.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSettings>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <clocale>

#include <csignal>
#include <iostream>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace VideoTrimExportService;

namespace {

// 10 s, 25 fps, a key frame every 2 s.
const QStringList kH264{"-c:v", "libx264", "-preset", "ultrafast", "-g", "50", "-keyint_min", "50",
                        "-sc_threshold", "0", "-pix_fmt", "yuv420p"};

bool makeSource(const QString &path, bool withAudio)
{
    QStringList codec = kH264;
    if (withAudio) codec << "-c:a" << "aac";
    return lktest::makeClip(path, 10, 320, 240, codec, withAudio);
}

VideoFile videoAt(const QString &path) { return *VideoFile::fromFile(path); }

struct Result {
    QList<TrimExportEvent> events;
    const TrimExportEvent *last() const { return events.isEmpty() ? nullptr : &events.last(); }
};

Result exportNow(const QString &path, const QList<VideoClipSegment> &segments, TrimExportPreset preset,
                 TrimSaveMode mode, const TrimExportOptions &options = {}, std::function<bool()> cancelled = {})
{
    Result r;
    run(videoAt(path), segments, preset, mode, QString(), [&](const TrimExportEvent &e) { r.events << e; },
        cancelled, options);
    return r;
}

QString probe(const QString &path, const QStringList &args)
{
    QString out;
    lktest::runProgram("ffprobe", QStringList{"-v", "error"} + args + QStringList{path}, &out);
    return out.trimmed();
}
double durationOf(const QString &path)
{
    return probe(path, {"-show_entries", "format=duration", "-of", "csv=p=0"}).toDouble();
}
bool hasAudio(const QString &path)
{
    return !probe(path, {"-select_streams", "a", "-show_entries", "stream=index", "-of", "csv=p=0"}).isEmpty();
}
QStringList videoPacketSizes(const QString &path)
{
    return probe(path, {"-select_streams", "v:0", "-show_entries", "packet=size", "-of", "csv=p=0"})
        .split('\n', Qt::SkipEmptyParts);
}

QStringList hiddenLeftovers(const QString &folder)
{
    return QDir(folder).entryList({".Lumenkite-*"}, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

QStringList trashedNames()
{
    const QString files = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash/files";
    return QDir(files).entryList(QDir::Files | QDir::Hidden);
}

QByteArray contents(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A stand-in for ffmpeg: a shell script that does what `body` says.
QString fakeFFmpeg(const QString &folder, const QString &body)
{
    return lktest::writeScript(folder + "/ffmpeg", body);
}

} // namespace

TEST(TrimExportCommandLines, FilterGraphJoinsRangesWithAndWithoutAudio)
{
    const QList<VideoClipSegment> two{VideoClipSegment::make(1, 3), VideoClipSegment::make(5, 6.5)};
    EXPECT_EQ(filterGraph(two, true),
              "[0:v]trim=start=1.000:end=3.000,setpts=PTS-STARTPTS[v0];[0:a]atrim=start=1.000:end=3.000,"
              "asetpts=PTS-STARTPTS[a0];[0:v]trim=start=5.000:end=6.500,setpts=PTS-STARTPTS[v1];[0:a]atrim="
              "start=5.000:end=6.500,asetpts=PTS-STARTPTS[a1];[v0][a0][v1][a1]concat=n=2:v=1:a=1[outv][outa]");
    EXPECT_EQ(filterGraph({VideoClipSegment::make(1.23456, 2)}, false),
              "[0:v]trim=start=1.235:end=2.000,setpts=PTS-STARTPTS[v0];[v0]concat=n=1:v=1:a=0[outv]");

    // Both attempts for a source with sound keep its sound.
    for (bool tolerant : {false, true}) {
        const QStringList args = encodeArguments("/in.mp4", two, "/out.mp4", TrimExportPreset::hevcHigh, true, tolerant);
        EXPECT_TRUE(args.contains("[outa]")) << tolerant;
        EXPECT_TRUE(args.contains("aac")) << tolerant;
        EXPECT_TRUE(args.contains("libx265"));
    }
}

TEST(TrimExportCommandLines, NumbersIgnoreAGermanLocale)
{
    // The process locale is saved first because setlocale changes global state that later tests in
    // this binary would inherit; both the C locale and Qt's default locale are put back at the
    // end, and the checks use EXPECT rather than ASSERT so a failing check still reaches the
    // restoring lines.
    const char *before = std::setlocale(LC_ALL, nullptr);
    const std::string saved = before ? before : "C";
    std::setlocale(LC_ALL, "de_DE.UTF-8"); // may be missing; Qt's default locale is set either way
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    // Under German rules 1.5 prints as 1,5, which ffmpeg would read as a different argument; every
    // number below is expected with a dot whatever locale is active.
    const VideoClipSegment s = VideoClipSegment::make(1.5, 2.25);
    EXPECT_TRUE(filterGraph({s}, true).contains("start=1.500:end=2.250"));
    const QStringList copy = copyArguments("/in.mp4", s, "/out.mp4");
    EXPECT_EQ(copy[copy.indexOf("-ss") + 1], "1.500");
    // -t carries the length of the range, not its end: 2.25 − 1.5 = 0.750.
    EXPECT_EQ(copy[copy.indexOf("-t") + 1], "0.750");
    const QStringList frame = ffmpegFilmstripArguments("/in.mp4", 12.345);
    // Filmstrip seek times are written with two decimals, so 12.345 is expected as 12.35.
    EXPECT_EQ(frame[frame.indexOf("-ss") + 1], "12.35");
    // A comma before the fraction would show that a locale-formatted 1,500 slipped into the graph.
    EXPECT_FALSE(filterGraph({s}, true).contains(','+QString("500")));
    QLocale::setDefault(QLocale::c());
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(TrimExportCommandLines, ValidationKeepsLongEnoughRangesInStartOrder)
{
    // late is listed first and b shares a's start, so the result checks both the sort by start and
    // that equal starts keep their input order.
    const VideoClipSegment late = VideoClipSegment::make(5, 6);
    const VideoClipSegment a = VideoClipSegment::make(1, 2);
    const VideoClipSegment b = VideoClipSegment::make(1, 3);
    // Of eight ranges four must survive: (0, 0.149) is too short, (4, 3) runs backwards and the
    // NaN end is rejected; (1.0, 1.15) and (7, 7.15) both read as 0.15 long, but in doubles 1.15 −
    // 1.0 lands just under 0.15 and 7.15 − 7 just over, and the test expects only the second to be
    // kept.
    const QList<VideoClipSegment> kept =
        validatedSegments({late, VideoClipSegment::make(0, 0.149), a, VideoClipSegment::make(1.0, 1.15), b,
                           VideoClipSegment::make(4, 3), VideoClipSegment::make(0, qQNaN()),
                           VideoClipSegment::make(7, 7.15)});
    ASSERT_EQ(kept.size(), 4);
    EXPECT_EQ(kept[0].id, a.id); // equal starts keep their order
    EXPECT_EQ(kept[1].id, b.id);
    EXPECT_EQ(kept[2].id, late.id);
    EXPECT_DOUBLE_EQ(kept[3].start, 7);
}

TEST(TrimExportNames, CountersForNewFilesAndReplacements)
{
    QTemporaryDir dir;
    const QString d = dir.path();
    // A new file gets _trimmed and the .mp4 extension; each name already on disk moves the counter
    // on, starting at (2).
    EXPECT_EQ(saveAsNewTarget(d, "Clip"), d + "/Clip_trimmed.mp4");
    lktest::writeSizedFile(d + "/Clip_trimmed.mp4", 10);
    EXPECT_EQ(saveAsNewTarget(d, "Clip"), d + "/Clip_trimmed (2).mp4");
    lktest::writeSizedFile(d + "/Clip_trimmed (2).mp4", 10);
    EXPECT_EQ(saveAsNewTarget(d, "Clip"), d + "/Clip_trimmed (3).mp4");

    lktest::writeSizedFile(d + "/Clip.MOV", 10);
    // A .MOV source keeps its container with a lower-cased extension, while .mkv becomes .mp4; a
    // target name another file already holds gets a counter, as a new file does.
    EXPECT_EQ(replaceTarget(d, "Clip", d + "/Clip.MOV"), d + "/Clip.mov");
    lktest::writeSizedFile(d + "/Clip.mkv", 10);
    EXPECT_EQ(replaceTarget(d, "Clip", d + "/Clip.mkv"), d + "/Clip.mp4");
    lktest::writeSizedFile(d + "/Clip.mp4", 10);
    EXPECT_EQ(replaceTarget(d, "Clip", d + "/Clip.mkv"), d + "/Clip (2).mp4");
    // The source's own name is the target: it is replaced, not avoided.
    EXPECT_EQ(replaceTarget(d, "Clip", d + "/Clip.mp4"), d + "/Clip.mp4");
    // Temporary names begin with the hidden prefix that hiddenLeftovers looks for, which is how
    // the later tests find any that stay behind.
    EXPECT_TRUE(temporaryFileName().startsWith(".Lumenkite-Trim-"));
    // The name holds exactly 36 characters between the prefix and .mp4.
    EXPECT_EQ(temporaryFileName().size(), QString(".Lumenkite-Trim-.mp4").size() + 36);
}

TEST(TrimExport, OneRangeInOriginalQualityIsCopiedPacketForPacket)
{
    // Each test works in its own subfolder, so the folder listings it checks see only its own
    // files.
    const QString dir = lktest::sandboxRoot() + "/copy";
    const QString src = dir + "/Beach.mp4";
    ASSERT_TRUE(makeSource(src, true));
    // 2 s to 6 s starts on a key frame: the copy holds exactly the source's packets 50..149.
    const Result r = exportNow(src, {VideoClipSegment::make(2, 6)}, TrimExportPreset::passthrough, TrimSaveMode::saveAsNew);
    ASSERT_TRUE(r.last());
    ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
    const QString out = r.last()->outputURL.toLocalFile();
    EXPECT_EQ(out, dir + "/Beach_trimmed.mp4");
    // The size the event reports must match what is really on disk.
    EXPECT_EQ(r.last()->outputSize, QFileInfo(out).size());
    EXPECT_FALSE(r.last()->replacedOriginal);

    const QStringList source = videoPacketSizes(src);
    const QStringList copied = videoPacketSizes(out);
    // Frames 50 through 149 are the 4 s from 2.0 s at 25 fps: 100 packets, the first of them the
    // key frame at 2 s, so they must equal mid(50, 100) of the source's list exactly.
    ASSERT_EQ(copied.size(), 100);
    EXPECT_EQ(copied, source.mid(50, 100));
    EXPECT_TRUE(hasAudio(out));
    EXPECT_NEAR(durationOf(out), 4.0, 0.1);
    // Events arrive in order, so the first one names the route the export chose.
    EXPECT_EQ(r.events.first().stage, "Preparing…");
    EXPECT_TRUE(hiddenLeftovers(dir).isEmpty());
}

TEST(TrimExport, SeveralRangesAreJoinedWithTheirSound)
{
    struct Case { const char *name; bool audio; };
    const Case cases[] = {{"Talk.mp4", true}, {"Talk.mkv", true}, {"Silent.mp4", false}, {"Silent.mkv", false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Dots become dashes so each source name gets its own folder.
        const QString dir = lktest::sandboxRoot() + "/merge-" + QString(c.name).replace('.', '-');
        const QString src = dir + "/" + c.name;
        ASSERT_TRUE(makeSource(src, c.audio));
        // The ranges are given out of order (8–9 first); 1 + 2 + 1.5 = 4.5 s is expected.
        // Passthrough with several ranges goes through ffmpeg's join, so the sound must survive
        // the filter graph, and .mkv sources still produce an .mp4.
        const Result r = exportNow(src, {VideoClipSegment::make(8, 9), VideoClipSegment::make(1, 3),
                                         VideoClipSegment::make(5, 6.5)},
                                   TrimExportPreset::passthrough, TrimSaveMode::saveAsNew);
        ASSERT_TRUE(r.last());
        ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
        const QString out = r.last()->outputURL.toLocalFile();
        EXPECT_TRUE(out.endsWith("_trimmed.mp4"));
        EXPECT_NEAR(durationOf(out), 4.5, 0.25);
        EXPECT_EQ(hasAudio(out), c.audio);
        // Progress only moves forward and starts at the joining stage.
        double lastFraction = 0;
        for (const TrimExportEvent &e : r.events)
            if (e.kind == TrimExportEvent::Kind::progress) {
                EXPECT_GE(e.fraction, lastFraction);
                lastFraction = e.fraction;
            }
        EXPECT_EQ(r.events.first().stage, "Joining the ranges with ffmpeg…");
        EXPECT_DOUBLE_EQ(lastFraction, 0.98);
        EXPECT_TRUE(hiddenLeftovers(dir).isEmpty());
    }
}

TEST(TrimExport, NothingToExportOrNothingToRunWith)
{
    const QString dir = lktest::sandboxRoot() + "/nothing";
    const QString src = dir + "/Clip.mkv";
    ASSERT_TRUE(makeSource(src, false));
    // A 0.1 s range is dropped by validation, leaving nothing to export; run reports a single
    // event and starts no program.
    const Result none = exportNow(src, {VideoClipSegment::make(1, 1.1)}, TrimExportPreset::passthrough,
                                  TrimSaveMode::saveAsNew);
    ASSERT_EQ(none.events.size(), 1);
    EXPECT_EQ(none.events[0].message, "Select at least one valid video range.");

    TrimExportOptions noFFmpeg;
    // With no ffmpeg path run fails at once with the not-found message, and the folder still holds
    // only the source.
    noFFmpeg.ffmpegPath = QString();
    const Result missing = exportNow(src, {VideoClipSegment::make(1, 3)}, TrimExportPreset::passthrough,
                                     TrimSaveMode::saveAsNew, noFFmpeg);
    ASSERT_EQ(missing.events.size(), 1);
    EXPECT_EQ(missing.events[0].message, "Export failed: Trimming needs ffmpeg, which was not found.");
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden).size(), 1);
}

// ffmpeg stand-ins that "succeed" without a usable file or fail without a word: the user
// gets a readable failure and nothing of theirs changes.
TEST(TrimExport, BrokenFFmpegRunsNeverPassForSuccess)
{
    struct Case { const char *name; const char *script; const char *expected; };
    // Each script reaches the output path as its last argument by looping over "$@". The
    // empty-output case exits 0 after truncating it, so only the output check can catch it; exit 1
    // with no text must be retried and then reported with its status; exit 187 with text passes
    // the text on; bytes that are not UTF-8 give a generic message.
    const Case cases[] = {
        {"empty output", "for last; do :; done\n: > \"$last\"\nexit 0", "The exported file is empty."},
        {"silent failure", "exit 1", "ffmpeg failed twice without an error message. Exit status: 1."},
        {"error text", "echo 'Invalid data found' >&2\nexit 187", "Invalid data found"},
        {"not UTF-8", "printf '\\377\\376' >&2\nexit 3", "ffmpeg reported an error."},
    };
    for (const Case &c : cases) {
        for (TrimSaveMode mode : {TrimSaveMode::saveAsNew, TrimSaveMode::replaceOriginal}) {
            SCOPED_TRACE(std::string(c.name) + (mode == TrimSaveMode::saveAsNew ? " new" : " replace"));
            QTemporaryDir tools;
            const QString dir = lktest::sandboxRoot() + "/fake-" + QString(c.name).replace(' ', '-') +
                                (mode == TrimSaveMode::saveAsNew ? "-new" : "-replace");
            const QString src = dir + "/Clip.mkv";
            ASSERT_TRUE(makeSource(src, true));
            // The snapshot is taken before the export so the source can be shown byte-identical
            // afterwards in both save modes.
            const QByteArray before = contents(src);
            TrimExportOptions options;
            options.ffmpegPath = fakeFFmpeg(tools.path(), c.script);
            const Result r = exportNow(src, {VideoClipSegment::make(1, 4)}, TrimExportPreset::passthrough, mode, options);
            ASSERT_TRUE(r.last());
            EXPECT_EQ(r.last()->kind, TrimExportEvent::Kind::failed);
            // Every failure message starts with kFailurePrefix, followed by the case's own reason.
            EXPECT_EQ(r.last()->message, kFailurePrefix + c.expected);
            EXPECT_EQ(contents(src), before);
            // The listing includes hidden entries, so a stray temporary output or aside file would
            // also fail this check.
            EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"Clip.mkv"});
        }
    }
}

namespace {

// Real file steps, except that step number `failAt` (counted over every step) fails.
class FailingSteps : public SafeReplace::FileSteps {
public:
    // failAt is compared with a counter that every rename, trash and folder step raises before
    // acting, so 1 fails the very first step, while 0 or any number past the last step never
    // fails; each step is logged by name before the check.
    explicit FailingSteps(int failAt) : m_failAt(failAt) {}
    // count is public so a subclass can continue the same numbering across its own overrides.
    int count = 0;
    QStringList log;
    bool rename(const QString &from, const QString &to, QString *error) override
    {
        log << "rename " + QFileInfo(from).fileName() + " -> " + QFileInfo(to).fileName();
        if (++count == m_failAt) return refuse(error);
        // When the step is not the one to fail, the base class's real file operation runs, so
        // passing steps really move files on disk.
        return FileSteps::rename(from, to, error);
    }
    bool trash(const QString &path, QString *error) override
    {
        log << "trash " + QFileInfo(path).fileName();
        if (++count == m_failAt) return refuse(error);
        return FileSteps::trash(path, error);
    }
    bool makeFolder(const QString &path, QString *error) override
    {
        log << "folder";
        if (++count == m_failAt) return refuse(error);
        return FileSteps::makeFolder(path, error);
    }

private:
    // The error text is filled only when a pointer was given; "injected failure" is the text the
    // tests look for in the export's message.
    bool refuse(QString *error)
    {
        if (error) *error = "injected failure";
        return false;
    }
    int m_failAt;
};

} // namespace

TEST(TrimExport, ReplacingTheOriginalNeverLosesIt)
{
    // Same name (Clip.mp4 → Clip.mp4): aside into a hidden folder, new file in, original to
    // the Trash. Another name (Clip.mkv → Clip.mp4): new file in, original to the Trash.
    struct Case { const char *name; int steps; };
    // failAt runs from 0 to steps + 1, so both ends run with no failure at all and every step in
    // between fails once.
    for (const Case c : {Case{"Same.mp4", 4}, Case{"Other.mkv", 2}}) {
        for (int failAt = 0; failAt <= c.steps + 1; ++failAt) {
            const QString stem = QFileInfo(c.name).completeBaseName();
            SCOPED_TRACE(std::string(c.name) + " failing step " + std::to_string(failAt));
            // Folder names carry the step number, so each attempt starts from a fresh source.
            const QString dir = lktest::sandboxRoot() + "/replace-" + stem + "-" + QString::number(failAt);
            const QString src = dir + "/" + c.name;
            ASSERT_TRUE(makeSource(src, true));
            const QByteArray original = contents(src);
            auto steps = std::make_shared<FailingSteps>(failAt);
            TrimExportOptions options;
            options.fileSteps = steps;
            // The Trash is listed before the export, so an entry it adds can be told apart from
            // earlier ones.
            const QStringList trashBefore = trashedNames();
            const Result r = exportNow(src, {VideoClipSegment::make(1, 4)}, TrimExportPreset::h2641080p,
                                       TrimSaveMode::replaceOriginal, options);
            ASSERT_TRUE(r.last());
            const QString target = dir + "/" + stem + ".mp4";
            // Only one failing step still ends in success: the trash on the same-name route, after
            // the new file already holds the name. The original then stays in the hidden aside
            // place and the message ends with its path.
            const bool trashFailedLast = c.steps == 4 && failAt == 4; // new file in place, original kept aside
            if (failAt == 0 || failAt > c.steps || trashFailedLast) {
                ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
                EXPECT_TRUE(r.last()->replacedOriginal);
                EXPECT_EQ(r.last()->outputURL.toLocalFile(), target);
                // The range 1 to 4 s gives 3 s, re-encoded with sound.
                EXPECT_NEAR(durationOf(target), 3.0, 0.25);
                EXPECT_TRUE(hasAudio(target));
                if (trashFailedLast) {
                    // The remark says where the original waits; it is whole.
                    const QString remark = r.last()->message;
                    // The aside path starts where the folder's path first appears in the message
                    // and runs to its end, minus the closing character.
                    const QString aside = remark.mid(remark.indexOf(dir)).chopped(1);
                    EXPECT_EQ(contents(aside), original) << remark.toStdString();
                } else {
                    const QStringList trashed = trashedNames();
                    // Exactly one new Trash entry is the original; the aside folder must be gone
                    // too.
                    EXPECT_EQ(trashed.size(), trashBefore.size() + 1);
                    EXPECT_FALSE(hiddenLeftovers(dir).size()) << hiddenLeftovers(dir).join(",").toStdString();
                }
                if (c.steps == 2) {
                    // On the other-name route the new file is Clip.mp4, so the trashed Other.mkv
                    // must be gone from the folder.
                    EXPECT_FALSE(QFileInfo::exists(src));
                }
            } else {
                // Any other failing step, the trash on the other-name route included, must undo
                // everything: the message carries the injected text and the source's path, the
                // source is byte-identical, the Trash unchanged, and the folder holds only the
                // source's name.
                ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::failed);
                EXPECT_TRUE(r.last()->message.contains("injected failure"));
                EXPECT_TRUE(r.last()->message.contains(src)) << r.last()->message.toStdString();
                EXPECT_EQ(contents(src), original);
                EXPECT_EQ(trashedNames(), trashBefore);
                EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                          QStringList{c.name});
            }
        }
    }
}

TEST(TrimExport, RestoringAFailedSwapKeepsBothFilesAndSaysWhere)
{
    // The new file cannot take the name and the original cannot come back: both stay, and
    // the message names both places.
    const QString dir = lktest::sandboxRoot() + "/restore";
    const QString src = dir + "/Clip.mp4";
    ASSERT_TRUE(makeSource(src, false));
    const QByteArray original = contents(src);
    class Steps : public FailingSteps {
    public:
        Steps() : FailingSteps(0) {}
        // This override replaces FailingSteps::rename, so renames are not logged; makeFolder and
        // trash still come from FailingSteps with failAt 0 and never fail, but makeFolder's
        // increment counts here too.
        bool rename(const QString &from, const QString &to, QString *error) override
        {
            if (++count >= 3) { // the folder and the first rename pass; every later rename fails
                *error = "disk gone";
                return false;
            }
            return FileSteps::rename(from, to, error);
        }
    };
    TrimExportOptions options;
    options.fileSteps = std::make_shared<Steps>();
    const Result r = exportNow(src, {VideoClipSegment::make(0, 3)}, TrimExportPreset::h2641080p,
                               TrimSaveMode::replaceOriginal, options);
    ASSERT_TRUE(r.last());
    ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::failed);
    const QString m = r.last()->message;
    const qsizetype at = m.indexOf("The original is at ");
    ASSERT_GE(at, 0) << m.toStdString();
    const QString newAt = "; the new file is at ";
    // 19 is the length of "The original is at ", so aside is the text between that phrase and ";
    // the new file is at ".
    const QString aside = m.mid(at + 19, m.indexOf(newAt) - at - 19);
    // The new file's path runs from after the second phrase to the end of the message, minus the
    // closing character; both paths must still hold whole files.
    const QString fresh = m.mid(m.indexOf(newAt) + newAt.size()).chopped(1);
    // The original at its aside path is byte-identical, and the new file is the 3 s trim.
    EXPECT_EQ(contents(aside), original);
    EXPECT_NEAR(durationOf(fresh), 3.0, 0.25);
}

TEST(TrimExport, CancellingBeforeTheResultIsPlacedLeavesNothingAfterwardsCompletes)
{
    const QString dir = lktest::sandboxRoot() + "/cancel";
    const QString src = dir + "/Clip.mp4";
    ASSERT_TRUE(makeSource(src, true));

    // A cancel function that is true from the start stops the two-range export: only progress
    // events arrive and the folder holds nothing but the source.
    const Result early = exportNow(src, {VideoClipSegment::make(1, 3), VideoClipSegment::make(4, 5)},
                                   TrimExportPreset::passthrough, TrimSaveMode::saveAsNew, {}, [] { return true; });
    for (const TrimExportEvent &e : early.events) EXPECT_EQ(e.kind, TrimExportEvent::Kind::progress);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"Clip.mp4"});

    // Cancelled while the result is being put in place: it still completes.
    bool cancel = false;
    class Steps : public SafeReplace::FileSteps {
    public:
        bool *flag = nullptr;
        // The flag is raised on the first rename, so cancelled() turns true only once files are
        // being moved into place; the export must carry on from there and complete.
        bool rename(const QString &from, const QString &to, QString *error) override
        {
            *flag = true;
            return FileSteps::rename(from, to, error);
        }
    };
    auto steps = std::make_shared<Steps>();
    steps->flag = &cancel;
    TrimExportOptions options;
    options.fileSteps = steps;
    const Result late = exportNow(src, {VideoClipSegment::make(1, 3)}, TrimExportPreset::hevcHigh,
                                  TrimSaveMode::replaceOriginal, options, [&] { return cancel; });
    ASSERT_TRUE(late.last());
    ASSERT_EQ(late.last()->kind, TrimExportEvent::Kind::completed) << late.last()->message.toStdString();
    EXPECT_TRUE(cancel);
    EXPECT_TRUE(QFileInfo::exists(late.last()->outputURL.toLocalFile()));
}

TEST(TrimExport, AJobReportsInOrderOnTheCallersThread)
{
    const QString dir = lktest::sandboxRoot() + "/job";
    const QString src = dir + "/Clip.mp4";
    ASSERT_TRUE(makeSource(src, true));
    // start runs the export as a job; onEvent ties the callback to the job, and waitFor polls
    // isFinished for up to 120 s while the events are collected here.
    TrimExportJob *job = start(videoAt(src), {VideoClipSegment::make(0, 2), VideoClipSegment::make(6, 8)},
                               TrimExportPreset::passthrough, TrimSaveMode::saveAsNew, nullptr);
    QList<TrimExportEvent> events;
    job->onEvent(job, [&](const TrimExportEvent &e) { events << e; });
    ASSERT_TRUE(lktest::waitFor([&] { return job->isFinished(); }, 120000));
    ASSERT_FALSE(events.isEmpty());
    EXPECT_EQ(events.last().kind, TrimExportEvent::Kind::completed);
    EXPECT_NEAR(durationOf(events.last().outputURL.toLocalFile()), 4.0, 0.25);
    // The job was created with a null parent, so the test deletes it itself once it has finished.
    delete job;
}

TEST(OutputValidation, ToleranceIsFifteenPercentOrOnePointTwoSeconds)
{
    // The tolerance is the larger of 15 % and 1.2 s: 10 s gives 1.5, while 4 s gives 1.2 because
    // 15 % of 4 is only 0.6.
    EXPECT_DOUBLE_EQ(OutputValidation::durationTolerance(10), 1.5);
    EXPECT_DOUBLE_EQ(OutputValidation::durationTolerance(4), 1.2);
    const QString dir = lktest::sandboxRoot() + "/validate";
    const QString clip = dir + "/Clip.mp4";
    ASSERT_TRUE(makeSource(clip, false));
    struct Case { double expected; bool ok; };
    // Against the 10 s clip, 11.4 and 8.8 are off by 1.4 and 1.2 s and pass, while 12.0 and 3.0
    // are off by 2 and 7 s and fail, whichever of the two durations the tolerance is taken from.
    for (const Case c : {Case{10.0, true}, Case{11.4, true}, Case{8.8, true}, Case{12.0, false}, Case{3.0, false}}) {
        EXPECT_EQ(OutputValidation::validate(clip, c.expected).ok, c.ok) << c.expected;
    }
    lktest::writeSizedFile(dir + "/empty.mp4", 0);
    QFile(dir + "/empty.mp4").resize(0);
    // A zero-byte file gets its own message rather than a duration mismatch.
    EXPECT_EQ(OutputValidation::validate(dir + "/empty.mp4", 1).message, "The exported file is empty.");
}

// The reader of the export's own checks takes a name's exact bytes, and a FIFO put in place
// of a file is refused at once instead of blocking the export for good.
TEST(OutputValidation, ReadsExactNameBytesAndNeverWaitsOnAFifo)
{
    const QString dir = lktest::sandboxRoot() + "/validate-names";
    ASSERT_TRUE(makeSource(dir + "/plain.mp4", false));
    // The byte 0xFF never occurs in UTF-8, so this name has no exact text form; FileNames::decode
    // turns the raw bytes into a QString that probeStreams must map back to the same bytes to open
    // the file. The POSIX rename is used because it takes the bytes as given.
    const QByteArray raw = QFile::encodeName(dir) + "/bad\xff.mp4";
    ASSERT_EQ(::rename(QFile::encodeName(dir + "/plain.mp4").constData(), raw.constData()), 0);
    const OutputValidation::StreamFacts facts = OutputValidation::probeStreams(FileNames::decode(raw));
    EXPECT_TRUE(facts.readable);
    EXPECT_TRUE(facts.hasVideo);

    const QString fifo = dir + "/fifo.mp4";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // Opening a FIFO for reading normally blocks until a writer appears; readable must come back
    // false without that wait.
    EXPECT_FALSE(OutputValidation::probeStreams(fifo).readable);
}

// A command line carries text, so a name that is not UTF-8 would reach ffmpeg as another
// name (another file's, when one is called so): the export says why and runs nothing.
TEST(TrimExport, ANameThatIsNotUtf8NeverReachesTheProgram)
{
    QTemporaryDir tools;
    const QString dir = lktest::sandboxRoot() + "/raw-name";
    ASSERT_TRUE(makeSource(dir + "/plain.mkv", true));
    const QByteArray raw = QFile::encodeName(dir) + "/bad\xff.mkv";
    ASSERT_EQ(::rename(QFile::encodeName(dir + "/plain.mkv").constData(), raw.constData()), 0);
    const QString source = FileNames::decode(raw);
    // Reads the renamed source by its bytes through FileNames::openRegularFile, giving an empty
    // array if it cannot be opened; read before and after, it shows the exports left the content
    // unchanged.
    auto bytesOf = [&] {
        QByteArray data;
        const int fd = FileNames::openRegularFile(source);
        char buffer[65536];
        for (ssize_t n; fd >= 0 && (n = ::read(fd, buffer, sizeof buffer)) > 0;)
            data.append(buffer, n);
        if (fd >= 0) ::close(fd);
        return data;
    };
    const QByteArray before = bytesOf();
    ASSERT_FALSE(before.isEmpty());
    TrimExportOptions options;
    // The script first marks that it ran and then hands over to the installed ffmpeg, so any run
    // that reached it would leave the ran file.
    options.ffmpegPath = fakeFFmpeg(tools.path(), "touch '" + tools.path() + "/ran'\nexec /usr/bin/ffmpeg \"$@\"");
    for (TrimSaveMode mode : {TrimSaveMode::saveAsNew, TrimSaveMode::replaceOriginal}) {
        Result r;
        // The source is built from the decoded name and the byte count read above, the same way
        // for both save modes.
        run(*VideoFile::make(source, before.size(), QDateTime::currentDateTime(), std::nullopt),
            {VideoClipSegment::make(1, 4)}, TrimExportPreset::passthrough, mode, QString(),
            [&](const TrimExportEvent &e) { r.events << e; }, {}, options);
        ASSERT_TRUE(r.last());
        EXPECT_EQ(r.last()->kind, TrimExportEvent::Kind::failed);
        EXPECT_EQ(r.last()->message, kFailurePrefix + "Could not start ffmpeg: the file name is not valid UTF-8");
    }
    // Both modes are refused before the program starts, and the source keeps its bytes.
    EXPECT_FALSE(QFileInfo::exists(tools.path() + "/ran"));
    EXPECT_EQ(bytesOf(), before);
    QList<QByteArray> names; // by bytes: Qt's own listing drops a name it cannot decode
    if (DIR *d = ::opendir(QFile::encodeName(dir).constData())) {
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.' || (e->d_name[1] != 0 && e->d_name[1] != '.')) names << e->d_name;
        ::closedir(d);
    }
    EXPECT_EQ(names, QList<QByteArray>{"bad\xff.mkv"});
}

TEST(Filmstrip, FramesInProcessAndThroughTheProgram)
{
    const QString dir = lktest::sandboxRoot() + "/strip";
    const QString clip = dir + "/Clip.mkv";
    ASSERT_TRUE(makeSource(clip, false));
    // 14 frames over the 10 s clip, each scaled to fit within 180 × 110.
    const QList<QImage> frames = filmstripFrames(clip, 10, 14);
    ASSERT_EQ(frames.size(), 14);
    EXPECT_LE(frames[0].width(), 180);
    EXPECT_LE(frames[0].height(), 110);
    // ffmpegFilmstrip takes the frames through the external program; an empty program path gives
    // none.
    EXPECT_EQ(ffmpegFilmstrip(clip, 10, 3).size(), 3);
    EXPECT_TRUE(ffmpegFilmstrip(clip, 10, 3, QString()).isEmpty()); // no ffmpeg
    EXPECT_TRUE(filmstripFrames(dir + "/missing.mp4", 10, 14).isEmpty());
    EXPECT_TRUE(filmstripFrames(clip, 10, 14, [] { return true; }).isEmpty()); // a closed sheet wants none

    // A FIFO in place of the file is never handed to the program, which would wait on it.
    QTemporaryDir tools;
    const QString fifo = dir + "/fifo.mp4";
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    // The script would leave a ran file if it were started; the FIFO must be turned away before
    // that.
    EXPECT_TRUE(ffmpegFilmstrip(fifo, 10, 3, fakeFFmpeg(tools.path(), "touch '" + tools.path() + "/ran'")).isEmpty());
    EXPECT_FALSE(QFileInfo::exists(tools.path() + "/ran"));
}

namespace {

// The Trash record written last: the original path it names, decoded.
QString lastTrashRecordPath(const QStringList &before)
{
    // Takes the first .trashinfo not listed in before, which is the record the export just added,
    // and reads its Path= line; the trash format stores that path percent-encoded, so it is
    // unescaped and then decoded from bytes. Returns an empty string when no new record exists.
    const QString info = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash/info";
    for (const QString &name : QDir(info).entryList({"*.trashinfo"}, QDir::Files | QDir::Hidden)) {
        if (before.contains(name)) continue;
        for (const QByteArray &line : contents(info + "/" + name).split('\n'))
            if (line.startsWith("Path=")) return FileNames::decode(QByteArray::fromPercentEncoding(line.mid(5)));
    }
    return {};
}
QStringList trashRecords()
{
    const QString info = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Trash/info";
    return QDir(info).entryList({"*.trashinfo"}, QDir::Files | QDir::Hidden);
}

} // namespace

// An original replaced under its own name steps aside into a hidden folder before it goes
// to the Trash; the Trash's record must still name where it lived, or restoring it from a
// file manager would put it in a folder the library never shows.
TEST(ReplacedOriginals, TheTrashRecordNamesTheOriginalsOwnPath)
{
    for (const bool trim : {true, false}) {
        SCOPED_TRACE(trim ? "trim" : "compression");
        const QString dir = lktest::sandboxRoot() + (trim ? "/record-trim" : "/record-comp");
        // The space and % in the name make the Path= entry percent-encoded, so the decoding in
        // lastTrashRecordPath really has to be right.
        const QString src = dir + "/Holiday 100%.mp4";
        ASSERT_TRUE(makeSource(src, true));
        const QStringList before = trashRecords();
        QString output;
        if (trim) {
            const Result r = exportNow(src, {VideoClipSegment::make(1, 4)}, TrimExportPreset::h2641080p,
                                       TrimSaveMode::replaceOriginal);
            ASSERT_TRUE(r.last());
            ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
            output = r.last()->outputURL.toLocalFile();
        } else {
            QList<BatchCompressionEvent> events;
            // The batch's last event carries totals (see totalSavedBytes further down), so the
            // item's own result is the one before last.
            BatchCompressionService::run({videoAt(src)}, CompressionPreset::hevcBalanced, false,
                                         CompressionSaveMode::replaceOriginal,
                                         [&](const BatchCompressionEvent &e) { events << e; }, {});
            ASSERT_GE(events.size(), 2);
            ASSERT_EQ(events[events.size() - 2].kind, BatchCompressionEvent::Kind::itemCompleted)
                << events[events.size() - 2].message.toStdString();
            output = events[events.size() - 2].result.outputURL.toLocalFile();
        }
        EXPECT_EQ(output, src);
        // The record names the visible path exactly, space and % included.
        EXPECT_EQ(lastTrashRecordPath(before), src);
        EXPECT_TRUE(hiddenLeftovers(dir).isEmpty());
    }
}

// Cancel while ffmpeg encodes: the program ends at once and its partial file goes with it.
TEST(TrimExport, CancelStopsTheEncodeAtOnceAndRemovesThePartial)
{
    QTemporaryDir tools;
    const QString dir = lktest::sandboxRoot() + "/cancel-encode";
    const QString src = dir + "/Clip.mp4";
    ASSERT_TRUE(makeSource(src, true));
    const QString pidFile = tools.path() + "/pid";
    TrimExportOptions options;
    // The script writes its shell's PID, which exec keeps for sleep, writes text into the output
    // path and then sleeps for ten minutes; the export can only end it by killing the process.
    options.ffmpegPath = fakeFFmpeg(tools.path(), "for last; do :; done\necho $$ > '" + pidFile +
                                                      "'\necho partial > \"$last\"\nexec sleep 600");
    TrimExportJob *job = start(videoAt(src), {VideoClipSegment::make(1, 4), VideoClipSegment::make(5, 7)},
                               TrimExportPreset::passthrough, TrimSaveMode::saveAsNew, nullptr, options);
    QList<TrimExportEvent> events;
    job->onEvent(job, [&](const TrimExportEvent &e) { events << e; });
    // Waits until the script has started and its partial output exists as a hidden temporary in
    // the folder, so the cancel lands in the middle of the encode.
    ASSERT_TRUE(lktest::waitFor([&] { return QFileInfo(pidFile).size() > 0 && !hiddenLeftovers(dir).isEmpty(); },
                                20000));
    const pid_t pid = contents(pidFile).trimmed().toInt();
    ASSERT_GT(pid, 0);
    job->cancel();
    // kill with signal 0 only tests whether the process exists; a nonzero result means it is gone.
    // Within one second the process must be gone and the partial file removed.
    EXPECT_TRUE(lktest::waitFor([&] { return ::kill(pid, 0) != 0 && hiddenLeftovers(dir).isEmpty(); }, 1000));
    ASSERT_TRUE(lktest::waitFor([&] { return job->isFinished(); }, 10000));
    // A cancelled job reports neither failed nor completed, only progress.
    for (const TrimExportEvent &e : events) EXPECT_EQ(e.kind, TrimExportEvent::Kind::progress);
    EXPECT_EQ(QDir(dir).entryList(QDir::Files | QDir::Hidden), QStringList{"Clip.mp4"});
    delete job;
}

// A source whose sound ffmpeg cannot decode: the second attempt leaves the sound out and
// still gives the picture.
TEST(TrimExport, TheSecondAttemptDropsTheSound)
{
    QTemporaryDir tools;
    const QString dir = lktest::sandboxRoot() + "/video-only";
    const QString src = dir + "/Clip.mkv";
    ASSERT_TRUE(makeSource(src, true));
    const QString log = tools.path() + "/runs";
    TrimExportOptions options;
    // Any run whose arguments include [outa], the joined sound's label, fails with an audio error;
    // a run without it is handed to the installed ffmpeg. Two lines in the log prove exactly one
    // retry.
    options.ffmpegPath = fakeFFmpeg(tools.path(), "echo run >> '" + log +
                                                      "'\ncase \"$*\" in *'[outa]'*) echo 'audio decoder failed' >&2; "
                                                      "exit 1;; esac\nexec /usr/bin/ffmpeg \"$@\"");
    const Result r = exportNow(src, {VideoClipSegment::make(1, 4)}, TrimExportPreset::passthrough,
                               TrimSaveMode::saveAsNew, options);
    ASSERT_TRUE(r.last());
    ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
    EXPECT_EQ(contents(log), "run\nrun\n");
    EXPECT_FALSE(hasAudio(r.last()->outputURL.toLocalFile()));
    // 1 to 4 s gives 3 s of picture and no sound track.
    EXPECT_NEAR(durationOf(r.last()->outputURL.toLocalFile()), 3.0, 0.15);
}

TEST(TrimExport, The1080pPresetFitsThePictureInto1080p)
{
    struct Case { int width, height, outWidth, outHeight; };
    // The long side is fitted to 1920 and the short side to 1080: 3840 × 2160 halves to 1920 ×
    // 1080, the portrait case to 1080 × 1920, a 1440 square to 1080 × 1080, while 640 × 360 is
    // already inside and is not enlarged.
    const Case cases[] = {{3840, 2160, 1920, 1080}, {2160, 3840, 1080, 1920}, {1440, 1440, 1080, 1080},
                          {640, 360, 640, 360}};
    for (const Case &c : cases) {
        const QString size = QString::number(c.width) + "x" + QString::number(c.height);
        SCOPED_TRACE(size.toStdString());
        const QString src = lktest::sandboxRoot() + "/fit-" + size + "/Clip.mp4";
        ASSERT_TRUE(lktest::ffmpegOutput(src, {"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=10:duration=1",
                                               "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p"}));
        // A 0.8 s range of the 1 s source is enough, since only the output's dimensions are
        // checked.
        const Result r = exportNow(src, {VideoClipSegment::make(0, 0.8)}, TrimExportPreset::h2641080p,
                                   TrimSaveMode::saveAsNew);
        ASSERT_TRUE(r.last());
        ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
        EXPECT_EQ(probe(r.last()->outputURL.toLocalFile(),
                        {"-select_streams", "v:0", "-show_entries", "stream=width,height", "-of", "csv=p=0"}),
                  QString::number(c.outWidth) + "," + QString::number(c.outHeight));
    }
}

// Another program saves a newer version over the source, removes it, gives it a second
// name or rewrites it in place and puts its old modification time back, while the encode
// runs: that file is kept, and the result is saved under a new name instead of replacing it.
TEST(ReplacedOriginals, AFileChangedDuringTheEncodeIsKept)
{
    // Messages are compared in English, so the language setting is pinned before the export reads
    // it.
    QSettings().setValue("Lumenkite.language", "en");
    enum class Change { renamedOver, removed, linked, rewrittenInPlace };
    const std::pair<Change, const char *> changes[] = {{Change::renamedOver, "renamed over"},
                                                       {Change::removed, "removed"},
                                                       {Change::linked, "given a second name"},
                                                       {Change::rewrittenInPlace, "rewritten, its time put back"}};
    for (const bool trim : {true, false}) {
        for (const auto &[what, whatName] : changes) {
            SCOPED_TRACE(std::string(trim ? "trim" : "compression") + ", " + whatName);
            QTemporaryDir tools;
            const QString dir = lktest::sandboxRoot() + "/changed-" + (trim ? "trim" : "comp") + "-" +
                                QString::number(int(what));
            // The folder is cleared so an output left by an earlier run cannot push the expected
            // name to a counter.
            QDir(dir).removeRecursively();
            const QString src = dir + "/Clip.mp4", newer = tools.path() + "/newer.mp4";
            ASSERT_TRUE(makeSource(src, true));
            ASSERT_TRUE(lktest::makeClip(newer, 3, 160, 120, {"-c:v", "libx264", "-preset", "ultrafast"}));
            QString change;
            // expected is what the source path must hold after the export: the newer clip,
            // nothing, the unchanged source, or the source with eight bytes rewritten.
            QByteArray expected = contents(newer);
            switch (what) {
            case Change::renamedOver:
                // Copying under a temporary name and moving it over the source puts a different
                // file under the same path in one step.
                change = "cp '" + newer + "' '" + dir + "/.saving' && mv '" + dir + "/.saving' '" + src + "'";
                break;
            case Change::removed:
                change = "rm -f '" + src + "'";
                expected.clear();
                break;
            case Change::linked:
                // A hard link in another folder gives the same content a second name; the source's
                // bytes stay as they were.
                change = "ln '" + src + "' '" + tools.path() + "/second name.mp4'";
                expected = contents(src);
                break;
            case Change::rewrittenInPlace:
                // Eight bytes inside the file, its size and modification time as they were.
                change = "touch -r '" + src + "' '" + tools.path() + "/when' && printf 12345678 | dd of='" + src +
                         "' bs=1 seek=2000 conv=notrunc 2>/dev/null && touch -r '" + tools.path() + "/when' '" + src + "'";
                expected = contents(src);
                expected.replace(2000, 8, "12345678");
                break;
            }
            // The script runs the real encode and applies the change only if that succeeded, so
            // the change lands after the encode and before the result would replace the source.
            const QString fake = fakeFFmpeg(tools.path(), "/usr/bin/ffmpeg \"$@\" || exit $?\n" + change);
            const QStringList trashBefore = trashedNames();
            bool replaced = true;
            QString output, remark;
            if (trim) {
                TrimExportOptions options;
                options.ffmpegPath = fake;
                const Result r = exportNow(src, {VideoClipSegment::make(1, 4)}, TrimExportPreset::h2641080p,
                                           TrimSaveMode::replaceOriginal, options);
                ASSERT_TRUE(r.last());
                ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
                replaced = r.last()->replacedOriginal;
                output = r.last()->outputURL.toLocalFile();
                remark = r.last()->message;
                EXPECT_EQ(output, dir + "/Clip_trimmed.mp4");
            } else {
                BatchCompressionOptions options;
                options.ffmpegPath = fake;
                QList<BatchCompressionEvent> events;
                BatchCompressionService::run({videoAt(src)}, CompressionPreset::h2641080p, false,
                                             CompressionSaveMode::replaceOriginal,
                                             [&](const BatchCompressionEvent &e) { events << e; }, {}, options);
                ASSERT_GE(events.size(), 2);
                const BatchCompressionEvent &item = events[events.size() - 2];
                ASSERT_EQ(item.kind, BatchCompressionEvent::Kind::itemCompleted) << item.message.toStdString();
                replaced = item.result.replacedOriginal;
                output = item.result.outputURL.toLocalFile();
                remark = item.result.remark;
                // Nothing was replaced, so no bytes count as reclaimed, neither for the item nor
                // for the batch.
                EXPECT_EQ(item.result.reclaimedBytes(), 0);
                EXPECT_EQ(events.last().totalSavedBytes, 0);
                EXPECT_EQ(output, dir + "/Clip_compressed.mp4");
            }
            EXPECT_FALSE(replaced);
            EXPECT_TRUE(QFileInfo::exists(output));
            EXPECT_EQ(contents(src), expected);
            EXPECT_TRUE(remark.contains(src) && remark.contains(output)) << remark.toStdString();
            if (what == Change::linked) {
                // The hard-link case opens its remark with its own explanation.
                EXPECT_TRUE(remark.startsWith("Kept as it was: other names (hard links) keep its content"))
                    << remark.toStdString();
            }
            // The original is not sent to the Trash, and no aside folder or temporary file stays
            // behind.
            EXPECT_EQ(trashedNames(), trashBefore);
            EXPECT_TRUE(hiddenLeftovers(dir).isEmpty());
        }
    }
}

// The editor's size estimate against what the export really writes: within a factor of two
// for every preset, on a sharp source, an already small one, and one the 1080p preset shrinks.
TEST(TrimExport, TheSizeEstimateIsNearTheResult)
{
    struct Source { const char *name; int width, height; const char *crf; };
    const Source sources[] = {{"sharp.mp4", 1280, 720, "12"}, {"small.mp4", 1280, 720, "34"},
                              {"large.mp4", 2560, 1440, "14"}};
    // Two 1 s ranges, 2 s in all out of the 3 s source.
    const QList<VideoClipSegment> kept{VideoClipSegment::make(0.5, 1.5), VideoClipSegment::make(2, 3)};
    for (const Source &s : sources) {
        const QString dir = lktest::sandboxRoot() + "/estimate-" + QString(s.name).section('.', 0, 0);
        const QString src = dir + "/" + s.name;
        ASSERT_TRUE(lktest::makeClip(src, 3, s.width, s.height,
                                     {"-c:v", "libx264", "-preset", "veryfast", "-crf", s.crf, "-pix_fmt", "yuv420p",
                                      "-c:a", "aac"},
                                     true));
        // The estimate sees only facts about the source (file size, measured duration, dimensions
        // and a 25 fps rate) while the export encodes the real file; for each preset the estimate
        // must lie within a factor of two of the real size, either way.
        TrimSegments::EstimateSource facts;
        facts.fileSize = QFileInfo(src).size();
        facts.duration = durationOf(src);
        facts.width = s.width;
        facts.height = s.height;
        facts.frameRate = 25;
        for (TrimExportPreset preset : TrimExportPresetInfo::allCases()) {
            SCOPED_TRACE(std::string(s.name) + " " + TrimExportPresetInfo::rawValue(preset).toStdString());
            const Result r = exportNow(src, kept, preset, TrimSaveMode::saveAsNew);
            ASSERT_TRUE(r.last());
            ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
            const QString out = r.last()->outputURL.toLocalFile();
            const double real = double(QFileInfo(out).size());
            const double estimate = double(TrimSegments::estimatedOutputBytes(facts, 2, preset, false));
            // Printing both numbers records how close the estimate came even when the test passes.
            std::cout << s.name << " " << TrimExportPresetInfo::rawValue(preset).toStdString() << ": " << real
                      << " bytes, estimated " << estimate << "\n";
            EXPECT_GT(estimate, real / 2);
            EXPECT_LT(estimate, real * 2);
            // Removing the output keeps the next preset's name at _trimmed.mp4 without a counter.
            QFile::remove(out);
        }
    }
}

// Replace Original on a name whose content stays on disk anyway (a link to a file elsewhere,
// a file with a second name) would free nothing: the export is refused before ffmpeg runs,
// saying why, and both files stay as they are.
TEST(ReplacedOriginals, NamesWhoseContentStaysAreRefused)
{
    QSettings().setValue("Lumenkite.language", "en");
    const QString dir = lktest::sandboxRoot() + "/refused", elsewhere = lktest::sandboxRoot() + "/refused-elsewhere";
    QDir(dir).removeRecursively();
    QDir(elsewhere).removeRecursively();
    QDir().mkpath(dir);
    ASSERT_TRUE(makeSource(elsewhere + "/target.mov", true));
    // linked.mov is a symbolic link to a file in another folder; twice.mov gets a hard link in
    // that other folder.
    ASSERT_TRUE(QFile::link(elsewhere + "/target.mov", dir + "/linked.mov"));
    ASSERT_TRUE(makeSource(dir + "/twice.mov", true));
    ASSERT_EQ(::link(QFile::encodeName(dir + "/twice.mov").constData(),
                     QFile::encodeName(elsewhere + "/second name.mov").constData()), 0);
    QTemporaryDir tools;
    TrimExportOptions options;
    // The script marks that it ran and then fails; the ran file must never appear, which shows the
    // refusal comes before any run.
    options.ffmpegPath = fakeFFmpeg(tools.path(), "touch '" + tools.path() + "/ran'\nexit 1");
    struct Case {
        const char *name;
        QString message;
    };
    const Case cases[] = {
        {"linked.mov", "Kept as it was: a link to target.mov; replacing it would free no space."},
        {"twice.mov", "Kept as it was: other names (hard links) keep its content; replacing it would free no space."},
    };
    const QStringList trashBefore = trashedNames();
    const QByteArray target = contents(elsewhere + "/target.mov"), twice = contents(dir + "/twice.mov");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The library saw what the name leads to, as a scan that followed a link would.
        const QString path = dir + "/" + c.name;
        // QFileInfo::size follows the symbolic link, so the size given is the target's.
        const VideoFile video = *VideoFile::make(path, QFileInfo(path).size(), QDateTime::currentDateTimeUtc(), std::nullopt);
        QList<TrimExportEvent> events;
        run(video, {VideoClipSegment::make(1, 4)}, TrimExportPreset::h2641080p, TrimSaveMode::replaceOriginal, QString(),
            [&](const TrimExportEvent &e) { events << e; }, {}, options);
        ASSERT_EQ(events.size(), 1);
        EXPECT_EQ(events[0].kind, TrimExportEvent::Kind::failed);
        EXPECT_EQ(events[0].message, c.message);
    }
    EXPECT_FALSE(QFileInfo::exists(tools.path() + "/ran"));
    // The link still points where it did and both contents are unchanged; the folder holds no new
    // entry and the Trash nothing new.
    EXPECT_EQ(QFileInfo(dir + "/linked.mov").symLinkTarget(), elsewhere + "/target.mov");
    EXPECT_EQ(contents(elsewhere + "/target.mov"), target);
    EXPECT_EQ(contents(dir + "/twice.mov"), twice);
    EXPECT_EQ(QDir(dir).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"linked.mov", "twice.mov"}));
    EXPECT_EQ(trashedNames(), trashBefore);
}

// A re-encode may be larger than its original; Replace Original still puts it in place, as
// asked, but says so, with both sizes.
TEST(ReplacedOriginals, ALargerReplacementIsToldWithBothSizes)
{
    QSettings().setValue("Lumenkite.language", "en");
    const QString dir = lktest::sandboxRoot() + "/larger";
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    // A moving picture squeezed to almost nothing: an encode at the preset's quality keeps
    // its blocks in detail and is larger.
    const QString src = dir + "/Still.mp4";
    // veryslow at CRF 51 squeezes the moving test picture into very few bytes, so re-encoding it
    // at the preset's quality, which two ranges force through the joining route, gives a larger
    // file.
    ASSERT_TRUE(lktest::ffmpegOutput(src, {"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:duration=4",
                                           "-c:v", "libx264", "-preset", "veryslow", "-crf", "51", "-pix_fmt",
                                           "yuv420p"}));
    const qint64 before = QFileInfo(src).size();
    const Result r = exportNow(src, {VideoClipSegment::make(0, 1.5), VideoClipSegment::make(2, 4)},
                               TrimExportPreset::passthrough, TrimSaveMode::replaceOriginal);
    ASSERT_TRUE(r.last());
    ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
    EXPECT_TRUE(r.last()->replacedOriginal);
    const qint64 after = QFileInfo(src).size();
    // The result must really be larger, or the message check below would test the wrong case.
    ASSERT_GT(after, before);
    // Both sizes go through formatByteCount and are joined by a right arrow, and the message ends
    // with where the original went.
    EXPECT_EQ(r.last()->message, "The new file is larger than the original: " + formatByteCount(before) +
                                     " \u2192 " + formatByteCount(after) + ". The original is in the Trash.");
}

// Outputs of a name near the longest a file system takes: the stem gives way to the suffix
// ("_trimmed", "_compressed", a counter, another extension), cut between whole characters,
// and the file is written.
TEST(EditOutputs, ALongNameGivesWayToTheSuffix)
{
    const QString dir = lktest::sandboxRoot() + "/long-names";
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    ASSERT_TRUE(makeSource(dir + "/short.ts", false));
    struct Case {
        const char *what;
        QString stem, extension;
    };
    QString accents;
    // Each pair is e plus the combining acute accent, 1 + 2 bytes in UTF-8: 83 pairs make 249
    // bytes, plus 4 for .mkv.
    for (int i = 0; i < 83; ++i) accents += QString::fromUtf8("e\u0301"); // three bytes, one character each
    const Case cases[] = {
        {"plain letters, 255 bytes", QString(252, 'A'), ".ts"},
        {"a letter and its accent, 253 bytes", accents, ".mkv"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const QString src = dir + "/" + c.stem + c.extension;
        ASSERT_TRUE(QFile::copy(dir + "/short.ts", src));
        // For each output the encoded name must fit in 255 bytes, hold no undecodable bytes and
        // end in the suffix; the stem left must be a prefix of the source's stem, longer than 230
        // bytes and cut after a whole accent pair; the file must lie in the source's folder. With
        // _trimmed.mp4, 255 − 12 leaves at most 243 bytes for the stem.
        auto check = [&](const QString &output, const QString &suffix) {
            const QString name = QFileInfo(output).fileName();
            EXPECT_LE(FileNames::encode(name).size(), 255);
            EXPECT_FALSE(FileNames::hasRawBytes(name));
            EXPECT_TRUE(name.endsWith(suffix)) << name.toStdString();
            const QString stem = name.chopped(suffix.size());
            EXPECT_TRUE(c.stem.startsWith(stem) && FileNames::encode(stem).size() > 230) << name.toStdString();
            // Cut after a letter's accent, never between the two.
            EXPECT_EQ(stem.endsWith(QChar(0x301)), c.stem.endsWith(QChar(0x301))) << name.toStdString();
            EXPECT_EQ(QFileInfo(output).absolutePath(), dir);
            EXPECT_TRUE(QFileInfo(output).isFile());
        };
        Result r = exportNow(src, {VideoClipSegment::make(0, 2)}, TrimExportPreset::h2641080p, TrimSaveMode::saveAsNew);
        ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
        check(r.last()->outputURL.toLocalFile(), "_trimmed.mp4");
        // The same export again must add the counter, shortening the stem further to make room for
        // it.
        r = exportNow(src, {VideoClipSegment::make(0, 2)}, TrimExportPreset::h2641080p, TrimSaveMode::saveAsNew);
        ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
        check(r.last()->outputURL.toLocalFile(), "_trimmed (2).mp4");

        QList<BatchCompressionEvent> events;
        BatchCompressionService::run({videoAt(src)}, CompressionPreset::h2641080p, false,
                                     CompressionSaveMode::saveAsNew,
                                     [&](const BatchCompressionEvent &e) { events << e; }, {});
        ASSERT_GE(events.size(), 2);
        ASSERT_EQ(events[events.size() - 2].kind, BatchCompressionEvent::Kind::itemCompleted)
            << events[events.size() - 2].message.toStdString();
        check(events[events.size() - 2].result.outputURL.toLocalFile(), "_compressed.mp4");

        r = exportNow(src, {VideoClipSegment::make(0, 2)}, TrimExportPreset::h2641080p, TrimSaveMode::replaceOriginal);
        ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
        EXPECT_TRUE(r.last()->replacedOriginal);
        // Replacing gives the stem plus .mp4, and the source under its old extension is gone.
        check(r.last()->outputURL.toLocalFile(), ".mp4");
        EXPECT_FALSE(QFileInfo::exists(src));
    }
}

namespace {

// The video packets of a file as size and checksum, without their times (a Matroska source
// counts in milliseconds, an MP4 in its own time scale).
QStringList videoPacketHashes(const QString &path)
{
    QString out;
    // framemd5 prints one line per packet (stream index, dts, pts, duration, size, hash); only
    // size and hash are kept, so files with different time bases can still be compared.
    lktest::runProgram("ffmpeg", {"-v", "error", "-i", path, "-map", "0:v:0", "-c", "copy", "-f", "framemd5", "-"}, &out);
    QStringList rows;
    for (const QString &line : out.split('\n', Qt::SkipEmptyParts)) {
        // Lines starting with # are the header.
        if (line.startsWith('#')) continue;
        const QStringList cells = line.split(',');
        if (cells.size() >= 6) rows << cells[4].trimmed() + ' ' + cells[5].trimmed();
    }
    return rows;
}

} // namespace

// The route follows the streams, not the name: the same H.264 and AAC as .mp4 and as .mkv
// are both copied, packet for packet alike; streams an MP4 cannot hold as they are (VP9, or
// sound in PCM) are encoded, whatever the name.
TEST(TrimExport, TheStreamsChooseTheRouteNotTheName)
{
    const QString dir = lktest::sandboxRoot() + "/route";
    QDir(dir).removeRecursively();
    const QString mp4 = dir + "/Phone.mp4", mkv = dir + "/Phone.mkv", vp9 = dir + "/Web.mkv", pcm = dir + "/Studio.mov";
    ASSERT_TRUE(makeSource(mp4, true));
    // The .mkv is a straight stream copy of the .mp4: the same H.264 and AAC packets in another
    // container.
    ASSERT_TRUE(lktest::ffmpegOutput(mkv, {"-i", mp4, "-c", "copy"}));
    ASSERT_TRUE(lktest::ffmpegOutput(vp9, {"-i", mp4, "-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8",
                                           "-g", "50", "-c:a", "libopus"}));
    // The .mov keeps the H.264 but turns the sound into PCM, which the test expects to rule out
    // copying into MP4.
    ASSERT_TRUE(lktest::ffmpegOutput(pcm, {"-i", mp4, "-c:v", "copy", "-c:a", "pcm_s16le"}));
    EXPECT_TRUE(OutputValidation::probeStreams(mp4).copiesIntoMp4);
    EXPECT_TRUE(OutputValidation::probeStreams(mkv).copiesIntoMp4);
    EXPECT_FALSE(OutputValidation::probeStreams(vp9).copiesIntoMp4);
    EXPECT_FALSE(OutputValidation::probeStreams(pcm).copiesIntoMp4);

    const QStringList source = videoPacketHashes(mp4);
    // 10 s at 25 fps gives 250 packets.
    ASSERT_EQ(source.size(), 250);
    struct Case { QString path; bool copies; };
    for (const Case &c : {Case{mp4, true}, Case{mkv, true}, Case{vp9, false}, Case{pcm, false}}) {
        SCOPED_TRACE(c.path.toStdString());
        // From the start: the remux shifted the picture by the sound's priming (23 ms), so a
        // later cut would fall between its key frames, but a range from 0 cuts nothing away.
        const Result r = exportNow(c.path, {VideoClipSegment::make(0, 4)}, TrimExportPreset::passthrough,
                                   TrimSaveMode::saveAsNew);
        ASSERT_TRUE(r.last());
        ASSERT_EQ(r.last()->kind, TrimExportEvent::Kind::completed) << r.last()->message.toStdString();
        const QString out = r.last()->outputURL.toLocalFile();
        QStringList stages;
        for (const TrimExportEvent &e : r.events) stages << e.stage;
        // The copy route opens with Preparing…, the encoding route with the joining stage.
        EXPECT_EQ(r.events.first().stage.toStdString(), c.copies ? "Preparing…" : "Joining the ranges with ffmpeg…")
            << stages.join(" / ").toStdString();
        // 0 to 4 s is the first 100 packets; the copy routes must reproduce them exactly and the
        // encoding routes must not.
        const QString packets = videoPacketHashes(out).join('\n'), kept = source.mid(0, 100).join('\n');
        if (c.copies)
            EXPECT_EQ(packets.toStdString(), kept.toStdString());
        else
            EXPECT_NE(packets, kept);
        EXPECT_NEAR(durationOf(out), 4.0, 0.1);
        // Removing the output keeps its name free for the next case.
        QFile::remove(out);
    }
}
