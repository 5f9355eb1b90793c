// The batch compress sheet: which videos it offers and ticks, its estimate and select-all,
// a whole run from the window to files in the library, and a stop while ffmpeg runs.

#include "library/AppState.h"
#include "support/TestSupport.h"
#include "ui/Controls.h"
#include "ui/sheets/compressor/BatchCompressSheetView.h"
#include "ui/tree/LumenkitePane.h"
#include "ui/window/ContentView.h"
#include "ui/window/LumenkiteApp.h"
#include "UiFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>

#include <tuple>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>

namespace {

// Binary mebibyte, 1,048,576 bytes. The first test puts sizes on both sides of 20 * MiB, where the
// expected rows change.
constexpr qint64 MiB = 1024 * 1024;

// Makes one video per size, named by its index (v0.mp4, v1.mp4, ...) under the fixture home's
// Videos folder. Expected names in the tables therefore point back to positions in the size list.
QList<VideoFile> sized(const QList<qint64> &sizes)
{
    QList<VideoFile> videos;
    for (qsizetype i = 0; i < sizes.size(); ++i)
        videos << uifx::video(uifx::home() + "/Videos/v" + QString::number(i) + ".mp4", sizes[i]);
    return videos;
}

// Presses at the button's centre with no modifiers, so the click lands inside it as a user's
// would.
void click(QAbstractButton *b) { QTest::mouseClick(b, Qt::LeftButton, {}, b->rect().center()); }

} // namespace

TEST(BatchCompressSheet, OffersTheHandedOverOrTheLargestVideosAndTicksTheDefault)
{
    struct Case {
        const char *what;
        QList<qint64> library;
        QList<int> handedOver; // indexes into the library
        int rows;
        QString first, last;
        int ticked;
    };
    // Sizes run from 20 MiB to 94 MiB, one MiB apart, so v74 is the largest. The 60 largest run
    // from v74 down to v15 (74 - 60 + 1 = 15), and the first 10 of them are ticked.
    QList<qint64> many;
    for (int i = 0; i < 75; ++i) many << (20 + i) * MiB;
    // In the boundary row only v1, exactly 20 MiB, is offered; v0 at one byte less and v2 at 5
    // bytes are left out. With nothing that large, all three come largest first: v1 (9), v2 (7),
    // v0 (5). A handed-over list keeps its own order (v3, v0, v2) and overrides size, so even the
    // 1-byte v3 is offered.
    const Case cases[] = {
        {"75 large: the 60 largest, 10 ticked", many, {}, 60, "v74.mp4", "v15.mp4", 10},
        {"size boundary", {20 * MiB - 1, 20 * MiB, 5}, {}, 1, "v1.mp4", "v1.mp4", 1},
        {"nothing large: everything, largest first", {5, 9, 7}, {}, 3, "v1.mp4", "v0.mp4", 3},
        {"handed over: as given, all ticked", {5 * MiB, 900 * MiB, 30 * MiB, 1}, {3, 0, 2}, 3, "v3.mp4", "v2.mp4", 3},
        {"empty library", {}, {}, 0, "", "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        AppState state;
        const QList<VideoFile> videos = sized(c.library);
        state.setAllVideos(videos);
        QList<VideoFile> pending;
        // Turns indexes into the actual videos. An empty list leaves the sheet to choose by size.
        for (int i : c.handedOver) pending << videos[i];
        state.setVideosPendingCompression(pending);
        BatchCompressSheetView sheet(&state);
        const QList<VideoFile> rows = sheet.candidates();
        ASSERT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows.isEmpty() ? "" : rows.first().name, c.first);
        EXPECT_EQ(rows.isEmpty() ? "" : rows.last().name, c.last);
        EXPECT_EQ(sheet.selectedCandidates().size(), c.ticked);
        // The ticked videos must be exactly the leading rows in row order, not merely the right
        // count.
        EXPECT_EQ(sheet.selectedCandidates(), rows.mid(0, c.ticked));
        // Start is enabled only while something is ticked, so the empty library leaves it
        // disabled.
        EXPECT_EQ(sheet.startButton()->isEnabled(), c.ticked > 0);
    }
}

TEST(BatchCompressSheet, EstimateFollowsThePreset)
{
    AppState state;
    state.setAllVideos(sized({1'000'000'000}));
    BatchCompressSheetView sheet(&state);
    // Savings expected for one 1,000,000,000-byte video, i.e. 52%, 65% and 38% of it, with the
    // subtitle each preset should show.
    const std::tuple<CompressionPreset, qint64, const char *> cases[] = {
        {CompressionPreset::hevcBalanced, 520'000'000, "FFmpeg HEVC compression to reclaim gigabytes safely."},
        {CompressionPreset::hevc1080p, 650'000'000, "FFmpeg HEVC compression to reclaim gigabytes safely."},
        {CompressionPreset::h2641080p, 380'000'000, "FFmpeg H.264 compression to reclaim gigabytes safely."}};
    // The ASSERT stops the test before the loop could dereference a missing label.
    auto *subtitle = sheet.findChild<ThemedLabel *>("compSubtitle");
    ASSERT_NE(subtitle, nullptr);
    for (const auto &[preset, expected, named] : cases) {
        sheet.setPreset(preset);
        EXPECT_EQ(sheet.estimatedSavings(), expected);
        // The subtitle names the codec the preset writes.
        EXPECT_EQ(subtitle->text(), named);
    }
    // 123,456,789 × 0.52 = 64,197,530.28, which is expected as 64,197,530.
    state.setAllVideos(sized({123'456'789})); // the same path, now smaller: still ticked
    sheet.setPreset(CompressionPreset::hevcBalanced);
    EXPECT_EQ(sheet.estimatedSavings(), 64'197'530);
}

// A ticked video that left the list (here: replaced by its compressed copy) must not make
// a partial selection look complete.
TEST(BatchCompressSheet, SelectAllComparesTheVideosNotTheirNumber)
{
    AppState state;
    const QList<VideoFile> videos = sized({90 * MiB, 80 * MiB, 70 * MiB});
    state.setAllVideos(videos);
    BatchCompressSheetView sheet(&state);
    EXPECT_EQ(sheet.selectAllButton()->text(), "Deselect All");
    QList<VideoFile> after = videos;
    // v0 is swapped for a video under another name. The old v0 stays ticked by ID but is no longer
    // a candidate.
    after[0] = uifx::video(uifx::home() + "/Videos/v0_compressed.mp4", 40 * MiB);
    state.setAllVideos(after);
    // Three ticked IDs against three candidates gives equal counts. Yet only v1 and v2 are both
    // ticked and listed, so the button must say Select All.
    ASSERT_EQ(sheet.selectedIDs().size(), 3);
    EXPECT_EQ(sheet.selectedCandidates().size(), 2);
    EXPECT_EQ(sheet.selectAllButton()->text(), "Select All");
    // The first click ticks every current candidate, including v0_compressed. The second click
    // clears them all, which disables Start.
    click(sheet.selectAllButton());
    EXPECT_EQ(sheet.selectedCandidates(), sheet.candidates());
    click(sheet.selectAllButton());
    EXPECT_TRUE(sheet.selectedCandidates().isEmpty());
    EXPECT_FALSE(sheet.startButton()->isEnabled());
}

// The whole road in the window: the menu hands over two real clips, the run replaces the
// one that shrinks, discards the one that does not, and the summary says so.
TEST(BatchCompressSheetWindow, RunFromTheWindowToTheLibrary)
{
    const QString folder = lktest::sandboxRoot() + "/home/Videos/Batch";
    QDir().mkpath(folder);
    // CRF 6 with the ultrafast preset gives a large, high-quality clip that re-encoding shrinks,
    // so this is the video the run replaces.
    ASSERT_TRUE(lktest::ffmpegOutput(folder + "/Large.mov",
                                     {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=4", "-c:v",
                                      "libx264", "-preset", "ultrafast", "-crf", "6", "-pix_fmt", "yuv420p"}));
    // A flat grey 160x120 picture at 5 fps, CRF 51 and veryslow is already about as small as it
    // gets. Its re-encode is not smaller and is discarded.
    ASSERT_TRUE(lktest::ffmpegOutput(folder + "/Tiny.mp4",
                                     {"-f", "lavfi", "-i", "color=c=gray:size=160x120:rate=5:duration=4", "-c:v",
                                      "libx264", "-preset", "veryslow", "-crf", "51", "-pix_fmt", "yuv420p"}));
    // English keeps the summary text comparable, and onboarding marked done lets the main window
    // show the library.
    QSettings().setValue("Lumenkite.language", "en");
    QSettings().setValue("Lumenkite.hasCompletedOnboarding", true);
    ContentViewParts parts;
    parts.treePane = [](AppState *state, QWidget *parent) -> QWidget * { return new LumenkitePane(state, parent); };
    parts.batchCompressSheet = &BatchCompressSheetView::create;
    LumenkiteApp app(parts);
    AppState *state = app.state();
    state->setActiveScope(ScanScope::customFolder(QUrl::fromLocalFile(folder)));
    const VideoFile large = *VideoFile::fromFile(folder + "/Large.mov"), tiny = *VideoFile::fromFile(folder + "/Tiny.mp4");
    state->setAllVideos({large, tiny});
    state->rebuildTree(true);
    app.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(app.mainWindow()));
    // Mirrors the menu: select both clips, hand them over as pending, then ask for the sheet.
    uifx::select(*state, {large, tiny});
    state->setVideosPendingCompression(state->selectedVideos());
    state->setShowBatchCompressSheet(true);

    BatchCompressSheetView *sheet = nullptr;
    // The sheet is searched for repeatedly until it exists and is visible.
    ASSERT_TRUE(lktest::waitFor([&] {
        sheet = app.mainWindow()->findChild<BatchCompressSheetView *>();
        return sheet && sheet->isVisible();
    }));
    EXPECT_EQ(sheet->selectedCandidates().size(), 2);
    EXPECT_EQ(sheet->saveMode(), CompressionSaveMode::replaceOriginal);
    click(sheet->startButton());
    EXPECT_TRUE(sheet->isRunning());
    EXPECT_TRUE(sheet->stopButton()->isVisible());
    // A real ffmpeg encodes here, hence the two-minute limit.
    ASSERT_TRUE(lktest::waitFor([&] { return sheet->finishedSummary(); }, 120000));
    // The second " · " field of the summary holds the counts: only Large finished, of the two
    // handed over.
    EXPECT_EQ(sheet->summaryText().section(" · ", 1), "1 / 2 videos") << qPrintable(sheet->summaryText());
    // Replacing writes the result as Large.mp4 and removes Large.mov. The library drops the old
    // ID, gains the new path and keeps Tiny.
    const QString output = folder + "/Large.mp4";
    EXPECT_TRUE(QFileInfo::exists(output));
    EXPECT_FALSE(QFileInfo::exists(folder + "/Large.mov"));
    EXPECT_TRUE(state->videoWithID(standardizedPath(output)).has_value());
    EXPECT_FALSE(state->videoWithID(large.id).has_value());
    EXPECT_TRUE(state->videoWithID(tiny.id).has_value());
    // Saved bytes come from Large alone: its old size minus the new file's size.
    EXPECT_EQ(sheet->totalSavedBytes(), large.fileSize - QFileInfo(output).size());

    // Done closes the sheet and empties the pending list.
    click(sheet->findChild<QPushButton *>("doneButton"));
    EXPECT_TRUE(lktest::waitFor([&] { return !state->showBatchCompressSheet(); }));
    EXPECT_TRUE(state->videosPendingCompression().isEmpty());
}

// Stop while an encode runs: the program ends at once, nothing is left beside the video,
// the list comes back with the same selection.
TEST(BatchCompressSheet, StopEndsTheEncodeAndReturnsToTheList)
{
    const QString folder = lktest::sandboxRoot() + "/home/Videos/Stop";
    QDir().mkpath(folder);
    ASSERT_TRUE(lktest::ffmpegOutput(folder + "/a.mp4", {"-f", "lavfi", "-i", "testsrc2=size=160x120:duration=2",
                                                         "-c:v", "libx264", "-preset", "ultrafast"}));
    // Both files sit one level above the folder, so the final listing of the folder sees only what
    // the run leaves there.
    const QString pidFile = folder + "/../stop-pid", fake = folder + "/../fake-ffmpeg";
    // The loop leaves $last set to the final argument, the output path. The script records its
    // pid, writes a partial output there, then execs sleep, which keeps that pid. The recorded pid
    // is therefore the process Stop must end.
    ASSERT_FALSE(lktest::writeScript(fake, "for last; do :; done\necho $$ > '" + pidFile +
                                               "'\necho partial > \"$last\"\nexec sleep 600").isEmpty());
    AppState state;
    const VideoFile video = *VideoFile::fromFile(folder + "/a.mp4");
    state.setAllVideos({video});
    BatchCompressionOptions options;
    options.ffmpegPath = fake;
    BatchCompressSheetView sheet(&state, nullptr, options);
    sheet.show();
    click(sheet.startButton());
    // A non-empty pid file proves the fake encoder is running before Stop is pressed.
    ASSERT_TRUE(lktest::waitFor([&] { return QFileInfo(pidFile).size() > 0; }, 20000));
    ASSERT_TRUE(lktest::waitFor([&] { return sheet.statusText() == "1 / 1 \u00B7 a.mp4"; }));
    QFile p(pidFile);
    ASSERT_TRUE(p.open(QIODevice::ReadOnly));
    const pid_t pid = p.readAll().trimmed().toInt();
    // Stop acts at once: on return the run is over, no summary shows, the note says nothing
    // finished, and the video is still ticked for a new start.
    click(sheet.stopButton());
    EXPECT_FALSE(sheet.isRunning());
    EXPECT_FALSE(sheet.finishedSummary());
    EXPECT_EQ(sheet.stoppedNote(), "Stopped. No video was finished.");
    EXPECT_TRUE(sheet.startButton()->isVisible());
    EXPECT_EQ(sheet.selectedCandidates(), QList<VideoFile>{video});
    // kill with signal 0 only probes the process. A non-zero result means the sleeping pid is
    // gone.
    ASSERT_TRUE(lktest::waitFor([&] { return ::kill(pid, 0) != 0; }, 10000));
    // The partial output must disappear, leaving a.mp4 alone.
    ASSERT_TRUE(lktest::waitFor([&] {
        return QDir(folder).entryList({".Lumenkite-*"}, QDir::Files | QDir::Hidden).isEmpty();
    }));
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList{"a.mp4"});
}

// What the summary says is what happened to the disk: space reclaimed only where an
// original left it, new files counted as added space, files kept because they could not
// get smaller and failures named, and a batch where nothing worked never called complete.
TEST(BatchCompressSheet, TheSummaryTellsWhatHappenedToTheDisk)
{
    QSettings().setValue("Lumenkite.language", "en");
    // Decimal megabytes, matching the summary's "60 MB" for 100 - 40 MB.
    constexpr qint64 MB = 1000 * 1000;
    const VideoFile a = uifx::video(uifx::home() + "/Videos/a.mp4", 100 * MB);
    const VideoFile b = uifx::video(uifx::home() + "/Videos/b.mp4", 50 * MB);
    // A skipped result reports its original size as the compressed size, so it saves nothing. The
    // kept flag marks an original that stayed on disk.
    auto result = [](const VideoFile &v, qint64 compressed, bool replaced, bool skipped = false, bool kept = false) {
        BatchCompressionResult r{v, v.url(), v.fileSize, skipped ? v.fileSize : compressed, replaced, skipped, false, {}};
        r.originalKept = kept;
        return r;
    };
    using O = CompressionSummary::Outcome;
    struct Case {
        const char *name;
        QList<BatchCompressionResult> results;
        QStringList failed;
        CompressionSaveMode mode;
        O outcome;
        QString headline, counts;
        QStringList details;
    };
    const auto replace = CompressionSaveMode::replaceOriginal, asNew = CompressionSaveMode::saveAsNew;
    // Every case passes 2 as the total, so one success reads "1 / 2 videos". A skipped b appears
    // only in the details. A kept original reclaims nothing. No results means failed, and one
    // failure beside one success means partly.
    const QList<Case> cases{
        {"replaced", {result(a, 40 * MB, true)}, {}, replace, O::complete, "60 MB reclaimed", "1 / 2 videos", {}},
        {"save as new", {result(a, 40 * MB, false)}, {}, asNew, O::complete, "40 MB added in new files",
         "1 / 2 videos", {}},
        {"not smaller", {result(a, 40 * MB, true), result(b, 0, false, true)}, {}, replace, O::complete,
         "60 MB reclaimed", "1 / 2 videos", {"Kept as they were, since they could not get smaller: b.mp4"}},
        {"trash refused", {result(a, 40 * MB, true, false, true)}, {}, replace, O::complete, "Nothing reclaimed",
         "1 / 2 videos", {"Originals still on disk (not reclaimed): a.mp4"}},
        {"all failed", {}, {"a.mp4", "b.mp4"}, replace, O::failed, "Nothing reclaimed", "0 / 2 videos",
         {"Failed: a.mp4, b.mp4"}},
        {"one failed", {result(a, 40 * MB, true)}, {"b.mp4"}, replace, O::partly, "60 MB reclaimed", "1 / 2 videos",
         {"Failed: b.mp4"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const CompressionSummary s = BatchCompressSheetView::summarize(c.results, c.failed, 2, c.mode);
        EXPECT_EQ(s.outcome, c.outcome);
        // Only a batch where nothing worked gets the failed title; a partial run is still titled
        // complete.
        EXPECT_EQ(s.title, c.outcome == O::failed ? "Compression Failed" : "Compression Complete");
        EXPECT_EQ(s.headline, c.headline);
        // Good means a positive reclaim: "60 MB reclaimed" counts, while "Nothing reclaimed" and
        // "40 MB added in new files" do not.
        EXPECT_EQ(s.headlineGood, c.headline.endsWith("reclaimed") && !c.headline.startsWith("Nothing"));
        EXPECT_EQ(s.counts, c.counts);
        EXPECT_EQ(s.details, c.details);
    }
}

// Videos whose content would stay on disk under another name are kept as they were, and the
// summary says so for each, with the reason, instead of calling them failed.
TEST(BatchCompressSheet, TheSummarySaysWhyAVideoWasKeptAsItWas)
{
    QSettings().setValue("Lumenkite.language", "en");
    const QString folder = lktest::sandboxRoot() + "/home/Videos/Links", elsewhere = lktest::sandboxRoot() + "/elsewhere";
    // Both folders are cleared first, because links cannot be created over names left by an
    // earlier run.
    QDir(folder).removeRecursively();
    QDir(elsewhere).removeRecursively();
    QDir().mkpath(folder);
    QDir().mkpath(elsewhere);
    const QStringList clip{"-f", "lavfi", "-i", "testsrc2=size=160x120:duration=2", "-c:v", "libx264", "-preset",
                           "ultrafast"};
    ASSERT_TRUE(lktest::ffmpegOutput(elsewhere + "/target.mp4", clip));
    ASSERT_TRUE(lktest::ffmpegOutput(folder + "/twice.mp4", clip));
    ASSERT_TRUE(QFile::link(elsewhere + "/target.mp4", folder + "/linked.mp4"));
    ASSERT_TRUE(QFile::link(folder + "/twice.mp4", elsewhere + "/unused")); // a link to it changes nothing
    // A hard link gives the content of twice.mp4 a second name, so replacing twice.mp4 would not
    // free its blocks.
    ASSERT_EQ(::link(QFile::encodeName(folder + "/twice.mp4").constData(),
                     QFile::encodeName(elsewhere + "/second name.mp4").constData()), 0);
    const QString fake = elsewhere + "/fake-ffmpeg";
    // The fake encoder leaves a marker and fails. The marker must never appear, which shows both
    // videos were kept before any encode started.
    ASSERT_FALSE(lktest::writeScript(fake, "touch '" + elsewhere + "/ran'\nexit 1").isEmpty());
    AppState state;
    const VideoFile linked = *VideoFile::make(folder + "/linked.mp4", QFileInfo(elsewhere + "/target.mp4").size(),
                                              QDateTime::currentDateTimeUtc(), std::nullopt);
    const VideoFile twice = *VideoFile::fromFile(folder + "/twice.mp4");
    state.setAllVideos({linked, twice});
    state.setVideosPendingCompression({linked, twice});
    BatchCompressionOptions options;
    options.ffmpegPath = fake;
    BatchCompressSheetView sheet(&state, nullptr, options);
    sheet.show();
    ASSERT_EQ(sheet.saveMode(), CompressionSaveMode::replaceOriginal);
    click(sheet.startButton());
    ASSERT_TRUE(lktest::waitFor([&] { return sheet.finishedSummary(); }, 20000));
    // Details are joined by the Unicode line separator, one reason per kept video.
    EXPECT_EQ(sheet.summaryDetails().split(QChar(QChar::LineSeparator)),
              QStringList({"linked.mp4: Kept as it was: a link to target.mp4; replacing it would free no space.",
                           "twice.mp4: Kept as it was: other names (hard links) keep its content; replacing it would "
                           "free no space."}));
    EXPECT_FALSE(QFileInfo::exists(elsewhere + "/ran"));
    // The folder still holds exactly the two original names, with no temporary or replacement
    // file.
    EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              QStringList({"linked.mp4", "twice.mp4"}));
}
