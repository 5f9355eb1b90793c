// Pictures of the batch compressor's summary and of the trim editor after real runs on
// generated clips, for review: a replace with a file that cannot get smaller, a save as new
// files, a batch that failed, a stop, a replace of a link to a file elsewhere (over the window,
// with its toast); the editor after Cancel, and the window with its toast after a trim.
// usage: edit_pictures OUT_DIR   (under an X server)
#include "PictureProgram.h"
#include "editing/BatchCompressionService.h"
#include "support/TestSupport.h"
#include "ui/sheets/compressor/BatchCompressSheetView.h"
#include "ui/sheets/editor/VideoEditorSheet.h"
#include "ui/window/LumenkiteApp.h"

#include <QPainter>
#include <QPushButton>

#include <unistd.h>

namespace {

using pictures::capture;

// A stand-in for ffmpeg; the output path is its last argument.
QString script(const QString &path, const QString &body)
{
    return lktest::writeScript(path, "for last; do :; done\n" + body);
}

bool makeLarge(const QString &path)
{
    return lktest::ffmpegOutput(path, {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=25:duration=4", "-c:v",
                                       "libx264", "-preset", "ultrafast", "-crf", "6", "-pix_fmt", "yuv420p"});
}

// Runs the sheet over `videos` until its summary (or, with `stopAfterStart`, until the
// encode runs, then stops it) and pictures it.
bool compressorPicture(AppState &state, const QList<VideoFile> &videos, CompressionSaveMode mode,
                       const BatchCompressionOptions &options, bool stopAfterStart, const QString &path)
{
    state.setVideosPendingCompression(videos);
    BatchCompressSheetView sheet(&state, nullptr, options);
    if (!pictures::show(sheet, {640, 620})) return false;
    sheet.setSaveMode(mode);
    sheet.startRun();
    if (stopAfterStart) {
        if (!QTest::qWaitFor([&] { return sheet.currentItemProgress() > 0; }, 20000))
            qWarning("the compression did not start within 20 s; stopping it all the same");
        QTest::qWait(300);
        sheet.stopRun();
    } else if (!QTest::qWaitFor([&] { return sheet.finishedSummary(); }, 120000)) {
        return false;
    }
    const bool ok = capture(&sheet, path);
    sheet.hide();
    return ok;
}

} // namespace

int main(int argc, char **argv)
{
    PictureProgram program("edit", argc, argv);
    const QString &home = program.home;
    const QString &out = program.out;

    const QString folder = home + "/Videos/Batch";
    QDir().mkpath(folder);
    for (const QString name : {"Harbour.mp4", "Market.mp4", "Second.mp4", "Broken.mp4", "Stopped.mp4"})
        if (!makeLarge(folder + "/" + name)) return 1;
    if (!lktest::ffmpegOutput(folder + "/Tiny.mp4", {"-f", "lavfi", "-i", "color=c=gray:size=160x120:rate=5:duration=4",
                                                     "-c:v", "libx264", "-preset", "veryslow", "-crf", "51",
                                                     "-pix_fmt", "yuv420p"}))
        return 1;
    auto video = [&](const QString &name) { return *VideoFile::fromFile(folder + "/" + name); };
    const QString tools = program.sandboxPath() + "/tools";
    QDir().mkpath(tools);
    BatchCompressionOptions failing, sleeping;
    failing.ffmpegPath = script(tools + "/failing", "echo 'Conversion failed!' >&2\nexit 1");
    sleeping.ffmpegPath = script(tools + "/sleeping", "echo partial > \"$last\"\nexec sleep 600");

    int failures = 0;
    AppState state;
    state.setActiveScope(ScanScope::customFolder(QUrl::fromLocalFile(home)));
    state.setAllVideos({video("Harbour.mp4"), video("Market.mp4"), video("Second.mp4"), video("Tiny.mp4"),
                        video("Broken.mp4"), video("Stopped.mp4")});
    state.rebuildTree(true);
    failures += !compressorPicture(state, {video("Harbour.mp4"), video("Tiny.mp4")},
                                   CompressionSaveMode::replaceOriginal, {}, false, out + "/compressor-replaced.png");
    failures += !compressorPicture(state, {video("Second.mp4")}, CompressionSaveMode::saveAsNew, {}, false,
                                   out + "/compressor-saved-as-new.png");
    failures += !compressorPicture(state, {video("Broken.mp4")}, CompressionSaveMode::replaceOriginal, failing, false,
                                   out + "/compressor-failed.png");
    failures += !compressorPicture(state, {video("Market.mp4"), video("Stopped.mp4")},
                                   CompressionSaveMode::replaceOriginal, sleeping, true, out + "/compressor-stopped.png");

    // In place of a link to a file outside the folders shown: the link is refused with a word
    // in the toast, the real file beside it is replaced, and only its space is counted.
    {
        const QString elsewhere = program.sandboxPath() + "/elsewhere";
        QDir().mkpath(elsewhere);
        if (!makeLarge(elsewhere + "/Target.mp4") || !makeLarge(folder + "/Real.mp4") ||
            !QFile::link(elsewhere + "/Target.mp4", folder + "/Linked.mp4"))
            return 1;
        // The library saw the file the link leads to.
        const VideoFile linked = *VideoFile::make(folder + "/Linked.mp4", QFileInfo(elsewhere + "/Target.mp4").size(),
                                                  QDateTime::currentDateTimeUtc(), std::nullopt);
        ContentViewParts parts = pictures::windowParts();
        parts.batchCompressSheet = &BatchCompressSheetView::create;
        AppState linkState;
        linkState.setActiveScope(ScanScope::customFolder(QUrl::fromLocalFile(folder)));
        linkState.setAllVideos({linked, video("Real.mp4")});
        linkState.rebuildTree(true);
        MainWindow window(&linkState, parts);
        if (!pictures::show(window, {1280, 800})) return 1;
        linkState.setVideosPendingCompression({linked, video("Real.mp4")});
        linkState.setShowBatchCompressSheet(true);
        BatchCompressSheetView *sheet = nullptr;
        if (!QTest::qWaitFor([&] { return (sheet = window.findChild<BatchCompressSheetView *>()) && sheet->isVisible(); },
                             20000))
            return 1;
        sheet->setSaveMode(CompressionSaveMode::replaceOriginal);
        sheet->startRun();
        if (!QTest::qWaitFor([&] { return sheet->finishedSummary(); }, 120000)) ++failures;
        pictures::settle();
        QImage image = window.grab().toImage();
        {
            QPainter p(&image);
            p.fillRect(image.rect(), QColor(0, 0, 0, 60));
            p.drawPixmap(QPoint((window.width() - sheet->width()) / 2, 28), sheet->grab());
        }
        failures += !pictures::save(image, out + "/compressor-link.png");
        std::printf("link: %s -> %s, target %lld bytes\n", QFileInfo(folder + "/Linked.mp4").isSymLink() ? "still a link" : "NOT a link",
                    qPrintable(QFileInfo(folder + "/Linked.mp4").symLinkTarget()),
                    qlonglong(QFileInfo(elsewhere + "/Target.mp4").size()));
        std::printf("summary: %s\n", qPrintable(sheet->summaryText()));
        sheet->hide();
    }

    // The trim editor: Cancel during an encode brings back its settings, with nothing left.
    {
        TrimExportOptions options;
        options.ffmpegPath = script(tools + "/trim-sleeping", "echo partial > \"$last\"\nexec sleep 600");
        const VideoFile source = video("Market.mp4");
        state.setVideoPendingEdit(source);
        VideoEditorSheet sheet(&state, source, nullptr, options);
        sheet.resize(1100, 760);
        sheet.show();
        if (!QTest::qWaitFor([&] { return sheet.totalDuration() > 0; }, 20000)) return 1;
        sheet.applyDuration(2.5);
        sheet.setExportPreset(TrimExportPreset::hevcHigh);
        sheet.startExport();
        QTest::qWait(600);
        failures += !capture(&sheet, out + "/editor-exporting.png");
        if (auto *cancel = sheet.findChild<QPushButton *>("progressCancel")) cancel->click();
        failures += !capture(&sheet, out + "/editor-after-cancel.png");
        const QStringList left = QDir(folder).entryList({".Lumenkite-*"}, QDir::Files | QDir::Hidden);
        std::printf("partial files after cancel: %d\n", int(left.size()));
        sheet.hide();
        state.setVideoPendingEdit(std::nullopt);
    }

    // A real trim from the window: the new file is selected and a toast tells of it.
    {
        ContentViewParts parts = pictures::windowParts();
        parts.editorSheet = &VideoEditorSheet::create;
        MainWindow window(&state, parts);
        if (!pictures::show(window, {1280, 800})) return 1;
        const VideoFile source = video("Market.mp4");
        state.setVideoPendingEdit(source);
        VideoEditorSheet *sheet = nullptr;
        const bool shown = QTest::qWaitFor([&] {
            sheet = window.findChild<VideoEditorSheet *>();
            return sheet && sheet->isVisible() && sheet->totalDuration() > 0;
        }, 20000);
        if (shown) {
            sheet->applyDuration(2);
            sheet->setExportPreset(TrimExportPreset::h2641080p);
            sheet->startExport();
            if (!QTest::qWaitFor([&] { return !state.videoPendingEdit().has_value(); }, 120000))
                qWarning("the export did not end within 120 s");
        } else {
            qWarning("the trim editor did not open on Market.mp4");
            ++failures;
        }
        QTest::qWait(400);
        failures += !capture(&window, out + "/editor-done-window.png");
    }

    // Replace Original, in each language, on a clip that gets a second name (a hard link) while
    // it is encoded: the original is kept, and the toast says why, where it is and where the
    // result went, every line of it. Then a toast of a ~250-byte name with its sizes.
    {
        TrimExportOptions slow;
        slow.ffmpegPath = script(tools + "/trim-slow", "sleep 1.5\nexec ffmpeg \"$@\"");
        ContentViewParts parts = pictures::windowParts();
        parts.editorSheet = [slow](AppState *s, const VideoFile &v, QWidget *parent) -> QDialog * {
            return new VideoEditorSheet(s, v, parent, slow);
        };
        MainWindow window(&state, parts);
        if (!pictures::show(window, {1280, 800})) return 1;
        for (const auto &[language, code] : {std::pair{AppLanguage::en, "en"}, {AppLanguage::ja, "ja"}, {AppLanguage::de, "de"}}) {
            state.setLanguage(language);
            const QString name = QStringLiteral("Linked during the encode %1.mp4").arg(code);
            if (!makeLarge(folder + "/" + name)) return 1;
            state.setVideoPendingEdit(video(name));
            VideoEditorSheet *sheet = nullptr;
            if (!QTest::qWaitFor([&] {
                    sheet = window.findChild<VideoEditorSheet *>();
                    return sheet && sheet->isVisible() && sheet->totalDuration() > 0;
                }, 20000))
                return 1;
            sheet->applyDuration(2);
            sheet->setSaveMode(TrimSaveMode::replaceOriginal);
            sheet->startExport();
            QTest::qWait(300);
            ::link(QFile::encodeName(folder + "/" + name).constData(),
                   QFile::encodeName(folder + "/Second name " + code + ".mp4").constData());
            if (!QTest::qWaitFor([&] { return !state.videoPendingEdit().has_value(); }, 120000))
                qWarning("the export did not end within 120 s");
            QTest::qWait(400);
            failures += !capture(&window, out + QStringLiteral("/toast-kept-hard-link-%1.png").arg(code));
            state.showToast(QString(240, QLatin1Char('n')) + QStringLiteral(".mp4 · 1.2 MB → 804 KB (-33%)"), false, false);
            QTest::qWait(400);
            failures += !capture(&window, out + QStringLiteral("/toast-long-name-%1.png").arg(code));
        }
        state.setLanguage(AppLanguage::en);
    }
    return failures ? 1 : 0;
}
