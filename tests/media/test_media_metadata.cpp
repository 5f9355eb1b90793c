/*
 * Tests a service that answers a video file's facts (duration, size, frame rate, codec name and
 * whether the player takes it natively) and its thumbnails. The tests expect it to read files
 * in-process first and to fall back to ffprobe and ffmpeg for the rest. A suite fixture makes real
 * clips once with ffmpeg and skips the fixture's tests if that fails. Many tests swap the programs
 * for sandbox shell scripts that log each run to a per-test file, so run counts, argument lists
 * and timing can be checked. Helpers turn the callback API into blocking calls by pumping the Qt
 * event loop on the test's thread until an answer arrives or a deadline passes.
 */
#include "library/FileNames.h"
#include "media/ExternalTools.h"
#include "media/FFmpegMedia.h"
#include "media/MediaMetadataService.h"
#include "support/PictureSupport.h"
#include "media/NativeDecodability.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QRandomGenerator>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavutil/pixfmt.h>
}

namespace {

// Every generated clip lives in one folder under the sandbox, so clip("x.mp4") and
// clipUrl("x.mp4") name the same file as a path and as a file URL.
QString clipDir() { return lktest::sandboxRoot() + "/clips"; }
QString clip(const QString &name) { return clipDir() + "/" + name; }
QUrl clipUrl(const QString &name) { return QUrl::fromLocalFile(clip(name)); }

// Polls `done` and pumps events between polls, because answers are handed to the test's thread as
// queued calls and arrive only while events are processed. Returns false once `ms` has passed; the
// default of 20 s bounds a hung test.
bool waitFor(const std::function<bool()> &done, int ms = 20000)
{
    QDeadlineTimer deadline(ms);
    while (!done()) {
        if (deadline.hasExpired())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(2);
    }
    return true;
}

// Keeps the event loop running for a fixed time with no condition to wait on. Tests use it to give
// a late or wrongly delivered answer room to land before asserting it never came.
void spin(int ms)
{
    QDeadlineTimer deadline(ms);
    while (!deadline.hasExpired())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
}

bool ffmpegRun(const QString &out, const QStringList &args) { return lktest::ffmpegOutput(out, args); }

// Builds a synthetic source for ffmpeg's lavfi input. For example, lavfi(160, 90, "25", 3) gives
// "testsrc2=size=160x90:rate=25:duration=3". The rate is text, so fractions such as "30000/1001"
// pass through unchanged.
QString lavfi(int w, int h, const QString &rate, double seconds)
{
    return QStringLiteral("testsrc2=size=%1x%2:rate=%3:duration=%4").arg(w).arg(h).arg(rate).arg(QString::number(seconds));
}

// A small shell program standing in for ffmpeg or ffprobe, in the sandbox's bin folder.
QString writeScript(const QString &name, const QString &body)
{
    const QString path = lktest::writeScript(lktest::sandboxRoot() + "/bin/" + name, body);
    // An empty path means the script could not be written. The failure is recorded against the
    // test, but the empty path is still returned, so a service built from it sees no program.
    EXPECT_FALSE(path.isEmpty()) << name.toStdString();
    return path;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    // A missing or unreadable file reads as empty. That is why lineCount of a run log that no
    // script has written yet is 0.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void writeAll(const QString &path, const QByteArray &data)
{
    // Parent folders are made first, so callers can write into nested sandbox paths such as the
    // burst or order folders without preparing them.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    f.open(QIODevice::WriteOnly | QIODevice::Truncate);
    f.write(data);
}

// Run logs get one appended line per program run, so their line count is the number of runs the
// service started.
int lineCount(const QString &path) { return int(readAll(path).count('\n')); }

// 64 KiB of noise that no demuxer takes for media. Noise drawn afresh in every process was
// now and then read as an H.263 stream or a lyrics file, so the libraries answered and the
// fake programs never ran; a fixed seed, checked against ffprobe, rules that out.
bool makeNoise(const QString &path)
{
    // The cached file is keyed on ffprobe's version text as well as a label, so a different
    // ffprobe makes the noise be chosen again.
    return lktest::cachedFile(path, "unreadable noise\n" + lktest::programVersion("ffprobe"), [](const QString &out) {
        // Seeds are tried in order, and the first whose noise ffprobe refuses is kept. If all 64
        // seeds give noise that ffprobe reads, no file is accepted and the suite's setup fails.
        for (quint32 seed = 1; seed <= 64; ++seed) {
            QRandomGenerator generator(seed);
            QByteArray noise(64 * 1024, '\0');
            for (char &c : noise)
                c = char(generator.bounded(256));
            writeAll(out, noise);
            if (lktest::runProgram("ffprobe", {"-v", "quiet", out}) != 0) // also when there is no ffprobe
                return true;
        }
        return false;
    });
}

// Waits until a fake program has written its process id to `file` and that process is gone.
bool waitUntilEnded(const QString &file)
{
    qint64 pid = 0;
    // The fake programs write their pid through a .part file and a rename, so a read here sees
    // either nothing (pid 0, keep waiting) or a whole number. kill with signal 0 sends nothing; a
    // non-zero result means the process can no longer be signalled.
    return waitFor([&] {
        pid = readAll(file).trimmed().toLongLong();
        return pid > 0 && ::kill(pid_t(pid), 0) != 0;
    });
}

// Blocking helpers over the callback API, on the test's (GUI) thread.
VideoMediaInfo factsOf(MediaMetadataService &service, const QUrl &url)
{
    // The context lives on this stack frame until the wait ends, so the callback it guards can
    // still be delivered. On timeout the failure is recorded and an empty VideoMediaInfo is
    // returned.
    QObject context;
    std::optional<VideoMediaInfo> got;
    service.metadata(url, &context, [&](const VideoMediaInfo &info) { got = info; });
    EXPECT_TRUE(waitFor([&] { return got.has_value(); })) << url.toString().toStdString();
    return got.value_or(VideoMediaInfo{});
}

QImage thumbOf(MediaMetadataService &service, const QUrl &url, QSizeF size)
{
    QObject context;
    std::optional<QImage> got;
    // Same blocking pattern as factsOf. A timeout and a null picture from the service both come
    // back as a null QImage; only the recorded expectation tells them apart.
    service.thumbnail(url, size, &context, [&](const QImage &image) { got = image; });
    EXPECT_TRUE(waitFor([&] { return got.has_value(); })) << url.toString().toStdString();
    return got.value_or(QImage());
}

// Options built field by field: designated initialisers would have to name every field.
MediaMetadataService::Options opts(const std::function<void(MediaMetadataService::Options &)> &set)
{
    // Starts from a default-constructed Options, so any field the setter leaves alone keeps its
    // default value.
    MediaMetadataService::Options o;
    set(o);
    return o;
}

MediaMetadataService::Options noPrograms()
{
    return opts([](auto &o) {
        o.ffmpegPath = QString();
        o.ffprobePath = QString();
    });
}

class MediaMetadataTest : public ::testing::Test {
protected:
    // Runs once for the whole suite. The && chain stops at the first clip ffmpeg fails to make,
    // and `ok` then stays false for every test. portrait.mp4 is landscape.mp4 stream-copied with a
    // 90-degree rotate tag, so its stored frame is 320x180.
    static void SetUpTestSuite()
    {
        QDir().mkpath(clipDir());
        const QStringList x264{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast"};
        ok = ffmpegRun(clip("h264.mp4"), QStringList{"-f", "lavfi", "-i", lavfi(640, 360, "25", 3)} + x264) &&
             ffmpegRun(clip("clip.mov"), QStringList{"-f", "lavfi", "-i", lavfi(160, 90, "25", 3)} + x264) &&
             ffmpegRun(clip("h264.mkv"), QStringList{"-f", "lavfi", "-i", lavfi(160, 90, "25", 3)} + x264) &&
             ffmpegRun(clip("vp9.mkv"), {"-f", "lavfi", "-i", lavfi(160, 90, "30000/1001", 2), "-c:v", "libvpx-vp9",
                                         "-deadline", "realtime", "-cpu-used", "8"}) &&
             ffmpegRun(clip("clip.webm"), {"-f", "lavfi", "-i", lavfi(160, 90, "25", 2), "-c:v", "libvpx-vp9",
                                           "-deadline", "realtime", "-cpu-used", "8"}) &&
             ffmpegRun(clip("landscape.mp4"), QStringList{"-f", "lavfi", "-i", lavfi(320, 180, "25", 3)} + x264) &&
             ffmpegRun(clip("portrait.mp4"), {"-i", clip("landscape.mp4"), "-c", "copy", "-metadata:s:v:0", "rotate=90"}) &&
             ffmpegRun(clip("short.mp4"), QStringList{"-f", "lavfi", "-i", lavfi(192, 108, "25", 1)} + x264) &&
             ffmpegRun(clip("audio.mp4"), {"-f", "lavfi", "-i", "sine=frequency=440:duration=1", "-c:a", "aac"}) &&
             ffmpegRun(clip("mjpeg.mp4"), {"-f", "lavfi", "-i", lavfi(160, 90, "25", 1), "-c:v", "mjpeg"}) &&
             makeNoise(clip("random.mp4"));
        // Later fixtures are derived from the clips, so they are only made once every clip exists.
        if (!ok)
            return;
        // truncated.mp4 keeps the first half of h264.mp4's bytes, a cut-off file the facts and
        // thumbnail tests expect to give nothing.
        const QByteArray whole = readAll(clip("h264.mp4"));
        writeAll(clip("truncated.mp4"), whole.left(whole.size() / 2));
        // A 40x20 red JPEG that the fake ffmpeg scripts print as their output. Its size shows a
        // picture from a program comes back at the program's own size.
        QImage red(40, 20, QImage::Format_RGB32);
        red.fill(Qt::red);
        red.save(lktest::sandboxRoot() + "/red.jpg", "JPEG");
    }

    void SetUp() override
    {
        // Skips the fixture's tests, not the plain TEST cases, which need no clips.
        if (!ok)
            GTEST_SKIP() << "ffmpeg could not make the fixture clips";
        // The run log is named after the current test, with '/' replaced because a test name may
        // contain one that would otherwise be read as a folder. Removing it first makes run counts
        // start at zero even if a previous run left the file behind.
        runs = lktest::sandboxRoot() + "/runs-" +
               QString::fromLatin1(::testing::UnitTest::GetInstance()->current_test_info()->name()).replace('/', '_');
        QFile::remove(runs);
    }

    // A service whose programs are the given scripts (empty: not installed).
    static std::unique_ptr<MediaMetadataService> serviceWith(const QString &ffmpeg, const QString &ffprobe,
                                                            MediaMetadataService::Options options = {})
    {
        // Overwrites whatever program paths the passed options held, so callers pass only the
        // other settings, such as thread counts and time limits.
        options.ffmpegPath = ffmpeg;
        options.ffprobePath = ffprobe;
        return std::make_unique<MediaMetadataService>(options);
    }

    // Shared by every test of the suite and set only in SetUpTestSuite.
    static inline bool ok = false;
    // Per-test path of the run log; scripts embed it when they are written, so it must be set
    // before writeScript is called.
    QString runs; // a file the fake programs append a line to per run
};

// ---- pure pieces ----

// A player's frames are converted at their own size. swscale writes such rows in whole
// groups of pixels, and a picture whose width is not a multiple of 16 (a 1080x1920 phone
// clip) once had its last row run past the picture and corrupt the heap: the window died
// later, freeing the picture. The pictures are made to come from the heap, as they do once
// glibc has raised its mmap threshold, so the C library's own checks see such a write when
// the next block is taken and freed. (AddressSanitizer cannot: the write is inside an
// uninstrumented library.) Every pixel's value is checked against the planes, the last
// column and row above all.
TEST(FrameConversion, PicturesOfEveryWidthStayInsideTheirOwnMemory)
{
    // Raising glibc's mmap threshold to 256 MiB makes even the largest pictures here come from the
    // ordinary heap rather than their own mappings. A write past a picture's end then lands on
    // heap bookkeeping that malloc checks.
    mallopt(M_MMAP_THRESHOLD, 256 << 20);
    const QList<QSize> shapes{{1080, 1920}, {1000, 500}, {1084, 1920}, {1082, 9}, {720, 1280}, {1920, 1080}, {17, 3}};
    for (const QSize shape : shapes)
        for (const QSize out : {shape, shape / 2}) {
            SCOPED_TRACE(QString("%1x%2 -> %3x%4").arg(shape.width()).arg(shape.height()).arg(out.width()).arg(out.height())
                             .toStdString());
            // Chroma planes of 4:2:0 cover two-by-two blocks, rounded up for odd sizes. For w =
            // 17, cw = 9, so the last chroma column serves the lone last luma column.
            const int w = shape.width(), h = shape.height(), cw = (w + 1) / 2, ch = (h + 1) / 2;
            // Luma rising across the picture, chroma neutral: a grey ramp.
            std::vector<uint8_t> y(size_t(w) * h), u(size_t(cw) * ch, 128), v(size_t(cw) * ch, 128);
            for (int row = 0; row < h; ++row)
                for (int x = 0; x < w; ++x) y[size_t(row) * w + x] = uint8_t(16 + 219 * x / std::max(1, w - 1));
            const uint8_t *planes[4] = {y.data(), u.data(), v.data(), nullptr};
            const int strides[4] = {w, cw, cw, 0};
            // Each shape is converted at its own size and at half size, with tight strides equal
            // to the plane widths, so no padding hides a write past a row's end.
            QImage image = lkmedia::scaledToImage(AV_PIX_FMT_YUV420P, w, h, planes, strides, out.width(), out.height());
            ASSERT_EQ(image.size(), out);
            // Taking and freeing a small block right after the conversion makes glibc walk
            // neighbouring heap metadata, where an overrun by the converter shows up as an abort.
            free(malloc(64));
            // The last column is always checked, since that is where a width not a multiple of 16
            // would go wrong. About forty evenly spaced columns are checked besides it.
            QList<int> columns{out.width() - 1};
            for (int x = 0; x < out.width(); x += std::max(1, out.width() / 40)) columns << x;
            for (int row : {0, out.height() / 2, out.height() - 1})
                for (int x : columns) {
                    // Maps an output column back to its source column centre, as scaling does. For
                    // w = 1080 and an output of 540, x = 0 gives 0.5 * 2 - 0.5 = 0.5. The
                    // video-range ramp becomes full-range grey, so the expected grey is 255 * 0.5
                    // / 1079, within a tolerance of 12.
                    const double from = std::clamp((x + 0.5) * w / out.width() - 0.5, 0.0, double(w - 1));
                    ASSERT_NEAR(qGray(image.pixel(x, row)), 255 * from / (w - 1), 12) << "at " << x << "," << row;
                }
            // The picture is released before the second heap check, so freeing its memory also
            // passes through glibc's checks.
            image = QImage();
            free(malloc(64));
        }
}

TEST(MediaMetadataNames, CodecNameTable)
{
    auto code = [](const char *t) {
        // Packs four characters big-endian into one number, the first character in the top byte,
        // as four-character codes are stored. "avc1" becomes 'a' << 24 | 'v' << 16 | 'c' << 8 |
        // '1'.
        return quint32(quint8(t[0])) << 24 | quint32(quint8(t[1])) << 16 | quint32(quint8(t[2])) << 8 | quint8(t[3]);
    };
    const struct {
        const char *code;
        const char *name;
    } table[] = {{"av01", "AV1"},
                 {"avc1", "H.264"},
                 {"avc3", "H.264"},
                 {"hvc1", "HEVC (H.265)"},
                 {"muxa", "HEVC (H.265)"},
                 {"mp4v", "MPEG-4"},
                 {"vp09", "VP9"},
                 {"ap4h", "Apple ProRes 4444"},
                 {"ap4x", "Apple ProRes 4444"},
                 {"apch", "Apple ProRes 422"},
                 {"apcn", "Apple ProRes 422"},
                 {"apco", "Apple ProRes 422"},
                 {"apcs", "Apple ProRes 422"},
                 {"hev1", "HEVC (H.265)"},
                 {"jpeg", "JPEG"},
                 {"dv  ", "DV"},
                 {"    ", "Video"},
                 {"\xff\x01" "ab", "Video"}};
    // Known codes map to display names, several codes sharing one name. Codes the table does not
    // know, including all-space and non-letter codes, fall back to "Video".
    for (const auto &row : table)
        EXPECT_EQ(MediaMetadataService::codecName(code(row.code)), QString::fromLatin1(row.name)) << row.code;
    // A zero code is also expected to name plain "Video".
    EXPECT_EQ(MediaMetadataService::codecName(0), "Video");
}

TEST(MediaMetadataNames, KeysTruncateTheSize)
{
    const QUrl url = QUrl::fromLocalFile("/Movies/x/../a.mkv");
    // The path key is the cleaned local path, with "x/.." folded away.
    EXPECT_EQ(MediaMetadataService::pathKey(url), "/Movies/a.mkv");
    // The thumbnail key appends the requested size as whole numbers. Fractions are truncated, not
    // rounded, so 96.9 x 56.99 shares the key of 96 x 56.
    EXPECT_EQ(MediaMetadataService::thumbnailKey(url, {96, 56}), "/Movies/a.mkv#96x56");
    EXPECT_EQ(MediaMetadataService::thumbnailKey(url, {96.9, 56.99}), "/Movies/a.mkv#96x56");
    EXPECT_EQ(MediaMetadataService::thumbnailKey(url, {480, 270}), "/Movies/a.mkv#480x270");
}

TEST(MediaMetadataNames, ProgramArgumentsAreExact)
{
    // The probe asks only for the first video stream's width, height, codec and average rate plus
    // the container's duration, as JSON. The path is the last and ninth argument, which the
    // ordering test's script reads as $9.
    EXPECT_EQ(lkmedia::ffprobeArguments("/v/a b.mkv"),
              (QStringList{"-v", "error", "-select_streams", "v:0", "-show_entries",
                           "stream=width,height,codec_name,avg_frame_rate:format=duration", "-of", "json",
                           "/v/a b.mkv"}));
    // The scale width these rows expect is twice the requested width, truncated, and never below
    // 96. 96 gives 192, 48.7 gives 97 (from 97.4), and 10 or 0 give 96. "-2" lets ffmpeg pick an
    // even height that keeps the aspect.
    const struct {
        QSizeF size;
        const char *scale;
    } rows[] = {{{96, 56}, "scale=192:-2"}, {{10, 10}, "scale=96:-2"}, {{0, 0}, "scale=96:-2"},
                {{480, 270}, "scale=960:-2"}, {{48.7, 20}, "scale=97:-2"}};
    for (const auto &row : rows)
        EXPECT_EQ(lkmedia::ffmpegThumbnailArguments("/v/a.mp4", row.size),
                  (QStringList{"-hide_banner", "-loglevel", "error", "-ss", "2", "-i", "/v/a.mp4", "-frames:v", "1",
                               "-vf", row.scale, "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"}))
            << row.scale;
    // With the from-start flag the "-ss 2" seek is dropped, so ffmpeg takes the first frame; used
    // when seeking two seconds in yields nothing.
    EXPECT_EQ(lkmedia::ffmpegThumbnailArguments("/v/a.mp4", {96, 56}, true),
              (QStringList{"-hide_banner", "-loglevel", "error", "-i", "/v/a.mp4", "-frames:v", "1", "-vf",
                           "scale=192:-2", "-f", "image2pipe", "-vcodec", "mjpeg", "pipe:1"}));
}

// A command line carries text: a path holding bytes that are not UTF-8 would reach the
// program as another name, so the run is not started at all.
TEST(MediaMetadataNames, ProgramRunsRefuseNamesThatAreNotUtf8)
{
    const QString marker = lktest::sandboxRoot() + "/tool-ran";
    const lkmedia::ToolRun refused =
        lkmedia::runTool("/bin/sh", {"-c", "touch \"$0\"", marker, FileNames::decode("/v/bad\xff.mp4")}, 20000);
    EXPECT_FALSE(refused.started);
    EXPECT_FALSE(QFileInfo::exists(marker));
    // The same command with a UTF-8 path must run to completion and create the marker, so the
    // refusal above comes from the name alone.
    const lkmedia::ToolRun plain = lkmedia::runTool("/bin/sh", {"-c", "touch \"$0\"", marker, "/v/good.mp4"}, 20000);
    EXPECT_TRUE(plain.completed());
    EXPECT_TRUE(QFileInfo::exists(marker));
}

TEST(MediaMetadataNames, FFprobeOutputTable)
{
    struct Row {
        const char *json;
        std::optional<VideoMediaInfo> expected;
    };
    auto info = [](std::optional<double> d, std::optional<int> w, std::optional<int> h, std::optional<double> fps,
                   std::optional<QString> codec) {
        VideoMediaInfo i;
        i.duration = d;
        i.width = w;
        i.height = h;
        i.fps = fps;
        i.codec = codec;
        return i;
    };
    // Expectations worked from the rows: the codec is ffprobe's own name uppercased ("h264" gives
    // "H264"); "0/0" and a bare "25" give no rate; only a positive finite duration given as a
    // string counts ("0", "-2", "nan", "inf" and the number 12 do not); width and height must be
    // JSON integers. A first stream that is not an object gives no stream facts. Text that is not
    // a JSON object gives no result at all, distinct from a result with every field empty.
    const Row rows[] = {
        {R"({"streams":[{"codec_name":"h264","width":1920,"height":1080,"avg_frame_rate":"30000/1001"}],
             "format":{"duration":"12.500000"}})",
         info(12.5, 1920, 1080, 30000.0 / 1001.0, "H264")},
        {R"({"streams":[{"codec_name":"hevc","width":64,"height":32,"avg_frame_rate":"0/0"}],"format":{"duration":"1.0"}})",
         info(1.0, 64, 32, std::nullopt, "HEVC")},
        {R"({"streams":[{"codec_name":"vp9","width":64,"height":32,"avg_frame_rate":"25"}]})",
         info(std::nullopt, 64, 32, std::nullopt, "VP9")},
        {R"({"streams":[{"avg_frame_rate":"/25/"}],"format":{"duration":12}})",
         info(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {R"({"streams":[{"width":"64","height":32.5,"avg_frame_rate":"24/1/1"}],"format":{"duration":"0"}})",
         info(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {R"({"streams":[],"format":{"duration":"3.5"}})", info(3.5, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {R"({"streams":{"a":1},"format":{"duration":"nan"}})", info(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {R"({"streams":[1,{"width":5}],"format":{"duration":"-2"}})", info(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {R"({"format":{"duration":"inf"}})", info(std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt)},
        {R"([1,2])", std::nullopt},
        {"not json", std::nullopt},
        {"", std::nullopt},
    };
    for (const Row &row : rows)
        EXPECT_EQ(lkmedia::parseFFprobeOutput(row.json), row.expected) << row.json;
}

// ---- facts of real files ----

TEST_F(MediaMetadataTest, FactsTable)
{
    // Default options, so a programs installed on the machine may serve the files the in-process
    // readers cannot read. The last four rows expect no facts either way.
    MediaMetadataService service;
    const struct {
        const char *file;
        std::optional<double> duration;
        std::optional<int> width, height;
        std::optional<double> fps;
        std::optional<QString> codec;
        // Whether the player can take the file natively. The rows expect true only for the MP4 and
        // QuickTime files with a video stream.
        bool native;
    } rows[] = {
        {"h264.mp4", 3.0, 640, 360, 25.0, "H.264", true},
        {"clip.mov", 3.0, 160, 90, 25.0, "H.264", true},
        {"portrait.mp4", 3.0, 180, 320, 25.0, "H.264", true},
        {"short.mp4", 1.0, 192, 108, 25.0, "H.264", true},
        // Stored under the "mp4v" sample entry, labelled by its codec.
        {"mjpeg.mp4", 1.0, 160, 90, 25.0, "JPEG", true},
        // Named as the same stream is in an MP4.
        {"h264.mkv", 3.0, 160, 90, 25.0, "H.264", false},
        {"vp9.mkv", 2.002, 160, 90, 30000.0 / 1001.0, "VP9", false},
        {"clip.webm", 2.0, 160, 90, 25.0, "VP9", false},
        {"audio.mp4", 1.0, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"truncated.mp4", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"random.mp4", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
        {"missing.mp4", std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file);
        const VideoMediaInfo info = factsOf(service, clipUrl(row.file));
        // Duration and rate are compared only when both sides have a value. A missing value where
        // one is expected fails at once instead of reading an empty optional.
        ASSERT_EQ(info.duration.has_value(), row.duration.has_value());
        if (row.duration) {
            EXPECT_NEAR(*info.duration, *row.duration, 0.05);
        }
        EXPECT_EQ(info.width, row.width);
        EXPECT_EQ(info.height, row.height);
        ASSERT_EQ(info.fps.has_value(), row.fps.has_value());
        if (row.fps) {
            EXPECT_NEAR(*info.fps, *row.fps, 1e-6);
        }
        EXPECT_EQ(info.codec, row.codec);
        EXPECT_EQ(info.isPlayableNatively, row.native);
        // Once a request has been answered, the cache must hold exactly that answer, including the
        // empty answers for unreadable and missing files.
        EXPECT_EQ(service.cachedMetadata(clipUrl(row.file)), info);
    }
}

// Files the player cannot take natively report what the fallback program reads of them; only
// the codec is named as it is in every other container (see EachStreamIsNamedAlikeInEveryContainer).
TEST_F(MediaMetadataTest, ReadableNonNativeFilesMatchFFprobe)
{
    if (!MediaMetadataService::ffprobePath())
        GTEST_SKIP() << "no ffprobe";
    MediaMetadataService service;
    for (const char *file : {"h264.mkv", "vp9.mkv", "clip.webm", "audio.mp4"}) {
        QString out;
        // Runs the ffprobe the service would find, with the service's own arguments, so both sides
        // read the file the same way.
        ASSERT_EQ(lktest::runProgram(*MediaMetadataService::ffprobePath(), lkmedia::ffprobeArguments(clip(file)), &out), 0);
        const VideoMediaInfo probed = lkmedia::parseFFprobeOutput(out.toUtf8()).value();
        VideoMediaInfo facts = factsOf(service, clipUrl(file));
        // The service names codecs as it does for MP4 ("H.264"), while ffprobe's parse gives
        // "H264". Only the codec is copied over before the whole structures are compared.
        facts.codec = probed.codec;
        EXPECT_EQ(facts, probed) << file;
    }
}

// The same bytes under any name: a phone clip turned by its track header is upright and H.264
// whatever it is called. Named .mkv, it was reported as stored (320 x 180) and "H264".
TEST_F(MediaMetadataTest, RotatedClipHasTheSameFactsUnderAnyName)
{
    // No programs, so the upright size and the codec name must come from the in-process reader
    // whatever the extension.
    MediaMetadataService service(noPrograms());
    const QByteArray bytes = readAll(clip("portrait.mp4"));
    ASSERT_FALSE(bytes.isEmpty());
    const struct {
        const char *name;
        bool native;
    } rows[] = {{"phone.mp4", true}, {"phone.MOV", true}, {"phone.mkv", false},
                {"phone.avi", false}, {"phone.webm", false}, {"phone", false}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Identical bytes are written under each name. Only native playability may differ, and the
        // rows expect it for .mp4 and .MOV alone, the extension's case not mattering.
        writeAll(clip(row.name), bytes);
        const VideoMediaInfo info = factsOf(service, clipUrl(row.name));
        ASSERT_TRUE(info.duration.has_value());
        EXPECT_NEAR(*info.duration, 3.0, 0.05);
        EXPECT_EQ(info.width, 180);
        EXPECT_EQ(info.height, 320);
        EXPECT_EQ(info.fps, 25.0);
        EXPECT_EQ(info.codec, "H.264");
        EXPECT_EQ(info.isPlayableNatively, row.native);
    }
}

// One stream muxed into MP4, Matroska and AVI gets one name and one size in each.
TEST_F(MediaMetadataTest, EachStreamIsNamedAlikeInEveryContainer)
{
    // Each encoder's stream is made once in MP4 and then stream-copied into MP4, Matroska and AVI.
    // Codec name and size must not depend on the container.
    MediaMetadataService service(noPrograms());
    const struct {
        const char *encoder;
        QString codec;
    } rows[] = {{"libx264", "H.264"}, {"mpeg4", "MPEG-4"}, {"mjpeg", "JPEG"}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.encoder);
        const QString source = QStringLiteral("stream-%1.mp4").arg(row.encoder);
        ASSERT_TRUE(ffmpegRun(clip(source), {"-f", "lavfi", "-i", lavfi(160, 90, "25", 1), "-c:v", row.encoder,
                                             "-pix_fmt", row.encoder == QLatin1String("mjpeg") ? "yuvj420p" : "yuv420p"}));
        for (const char *extension : {"mp4", "mkv", "avi"}) {
            SCOPED_TRACE(extension);
            const QString name = QStringLiteral("stream-%1-copy.%2").arg(row.encoder, extension);
            ASSERT_TRUE(ffmpegRun(clip(name), {"-i", clip(source), "-c", "copy"}));
            const VideoMediaInfo info = factsOf(service, clipUrl(name));
            EXPECT_EQ(info.codec, row.codec);
            EXPECT_EQ(info.width, 160);
            EXPECT_EQ(info.height, 90);
        }
    }
}

TEST_F(MediaMetadataTest, ThumbnailsFitTwiceTheSize)
{
    // Expected sizes fit the file's upright frame into twice the requested box. 640x360 into
    // 192x112 is width-bound and gives 192x108. Portrait 180x320 into 192x112 is height-bound and
    // gives 63x112. clip.mov 160x90 into 40x40 gives 40x22.5, which comes out as 23.
    MediaMetadataService service(noPrograms());
    const struct {
        const char *file;
        QSizeF size;
        QSize expected;
    } rows[] = {
        {"h264.mp4", {96, 56}, {192, 108}},
        {"h264.mp4", {480, 270}, {640, 360}}, // never enlarged
        {"h264.mp4", {50, 0}, {100, 56}},     // a zero side is free
        {"portrait.mp4", {96, 56}, {63, 112}},
        {"short.mp4", {48, 27}, {96, 54}},
        {"vp9.mkv", {40, 40}, {80, 45}},
        {"clip.webm", {96, 56}, {160, 90}},
        {"clip.mov", {20, 20}, {40, 23}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.file) + " " + std::to_string(row.size.width()));
        const QImage image = thumbOf(service, clipUrl(row.file), row.size);
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), row.expected);
        // The picture is also cached under its requested size, and a repeat lookup returns the
        // same size.
        EXPECT_EQ(service.cachedThumbnail(clipUrl(row.file), row.size).value_or(QImage()).size(), row.expected);
    }
    // No video stream, half a file, noise or no file: each gives a null picture, not a timeout.
    for (const char *file : {"audio.mp4", "truncated.mp4", "random.mp4", "missing.mp4"})
        EXPECT_TRUE(thumbOf(service, clipUrl(file), {96, 56}).isNull()) << file;
    // A box that is infinite or far beyond any real size gives a null picture, not an overflowing
    // scale.
    EXPECT_TRUE(thumbOf(service, clipUrl("h264.mp4"), {qInf(), 56}).isNull());
    EXPECT_TRUE(thumbOf(service, clipUrl("h264.mp4"), {1e300, 56}).isNull());
}

// The frame stands the way ffmpeg itself turns it for display.
TEST_F(MediaMetadataTest, RotatedFrameIsUpright)
{
    MediaMetadataService service(noPrograms());
    // The 90-degree rotate tag makes the 320x180 stored frame display as 180x320. The box 90x160
    // doubled is exactly that, so nothing is scaled.
    const QImage ours = thumbOf(service, clipUrl("portrait.mp4"), {90, 160}).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(ours.size(), QSize(180, 320));
    const QString ref = lktest::sandboxRoot() + "/portrait-ref.png";
    ASSERT_TRUE(ffmpegRun(ref, {"-ss", "1.5", "-i", clip("portrait.mp4"), "-frames:v", "1"}));
    const QImage theirs = QImage(ref).convertToFormat(QImage::Format_RGB32);
    ASSERT_EQ(theirs.size(), QSize(180, 320));
    // Sums absolute RGB differences over every fourth pixel in each direction, a coarse distance
    // that is large when the pictures differ.
    auto distance = [](const QImage &a, const QImage &b) {
        qint64 sum = 0;
        for (int y = 0; y < a.height(); y += 4)
            for (int x = 0; x < a.width(); x += 4) {
                const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
                sum += qAbs(qRed(p) - qRed(q)) + qAbs(qGreen(p) - qGreen(q)) + qAbs(qBlue(p) - qBlue(q));
            }
        return sum;
    };
    const QImage upsideDown = ours.transformed(QTransform().rotate(180));
    // The thumbnail must be at least three times closer to ffmpeg's frame than its own 180-degree
    // turn is. Turning the wrong way would leave the picture upside down and fail this.
    EXPECT_LT(distance(ours, theirs) * 3, distance(upsideDown, theirs));
}

// Row thumbnails against ffmpeg's own frame: a phone-style clip turned by its track
// header, and an MPEG-TS clip with a single key frame at its start, where seeking to the
// thumbnail's time finds no frame and the picture must come from the start instead.
TEST_F(MediaMetadataTest, ThumbnailsShowThePictureAsFfmpegShowsIt)
{
    const QStringList x264{"-c:v", "libx264", "-pix_fmt", "yuv420p", "-preset", "ultrafast"};
    // A key-frame interval of 1000 with scene cuts off leaves the eight-second MPEG-TS clip with
    // one key frame at its start.
    const QStringList oneKeyFrame = x264 + QStringList{"-g", "1000", "-keyint_min", "1000", "-sc_threshold", "0"};
    ASSERT_TRUE(lktest::makeMarkedClip(clip("upright.mp4"), 3, 320, 180, x264));
    ASSERT_TRUE(lktest::makeMarkedClip(clip("turned.mp4"), 3, 320, 180, x264));
    ASSERT_TRUE(lktest::setTrackRotation(clip("turned.mp4"), 90));
    ASSERT_TRUE(lktest::makeMarkedClip(clip("onekey.ts"), 8, 320, 180, oneKeyFrame));
    // As a phone writes it: HEVC in a QuickTime file.
    ASSERT_TRUE(lktest::makeMarkedClip(clip("phone.mov"), 3, 320, 180, {"-c:v", "libx265", "-tag:v", "hvc1", "-pix_fmt", "yuv420p"}));
    ASSERT_TRUE(lktest::setTrackRotation(clip("phone.mov"), 90));
    for (const char *file : {"upright.mp4", "turned.mp4", "onekey.ts", "phone.mov"}) {
        SCOPED_TRACE(file);
        // ffmpeg's frame at 1.5 s is the reference. The thumbnail must correlate above 0.9 with it
        // and keep its aspect within 0.05.
        const QImage truth = lktest::ffmpegFrame(clip(file), 1.5);
        ASSERT_FALSE(truth.isNull());
        MediaMetadataService service(noPrograms());
        const QImage ours = thumbOf(service, clipUrl(file), {160, 90});
        EXPECT_GT(lktest::pictureCorrelation(ours, truth), 0.9);
        EXPECT_NEAR(lktest::aspectOf(ours), lktest::aspectOf(truth), 0.05);
        // The ffmpeg program: the frame 2 s in, else the first one.
        QByteArray jpeg;
        // First asks ffmpeg for the frame two seconds in. Only if that gives no bytes, as on the
        // one-key-frame clip, is it asked again from the start.
        for (const bool fromStart : {false, true}) {
            if (jpeg.isEmpty())
                jpeg = lkmedia::runTool("ffmpeg", lkmedia::ffmpegThumbnailArguments(clip(file), {160, 90}, fromStart),
                                        20000).output;
        }
        const QImage theirs = QImage::fromData(jpeg);
        EXPECT_GT(lktest::pictureCorrelation(theirs, truth), 0.9);
        EXPECT_NEAR(lktest::aspectOf(theirs), lktest::aspectOf(truth), 0.05);
    }
}

TEST_F(MediaMetadataTest, ThumbnailCacheOfTheDesktopComesFirst)
{
    const QString root = lktest::sandboxRoot() + "/thumbs";
    MediaMetadataService service(
        opts([&](auto &o) {
        o = noPrograms();
        o.thumbnailCacheRoot = root;
    }));
    const QString path = clip("clip.mov");
    const QByteArray uri = QUrl::fromLocalFile(path).toEncoded();
    // Thumbnails follow the freedesktop layout: the MD5 of the file's encoded URI, in hex, names a
    // PNG in the "normal" folder.
    const QString file = root + "/normal/" + QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex() + ".png";
    QDir().mkpath(root + "/normal");
    const qint64 mtime = QFileInfo(path).lastModified().toSecsSinceEpoch();

    // Writes a solid green thumbnail whose embedded URI and modification time may or may not match
    // the file, so the tests can see whether the cached picture was taken.
    auto store = [&](const QByteArray &storedUri, qint64 storedMtime) {
        QImage green(128, 72, QImage::Format_RGB32);
        green.fill(Qt::green);
        green.setText("Thumb::URI", QString::fromUtf8(storedUri));
        green.setText("Thumb::MTime", QString::number(storedMtime));
        ASSERT_TRUE(green.save(file, "PNG"));
    };
    const struct {
        QByteArray uri;
        qint64 mtime;
        bool used;
    } rows[] = {{uri, mtime, true}, {uri, mtime - 5, false}, {"file:///elsewhere.mov", mtime, false}};
    // Each row stores its thumbnail over the previous one.
    for (const auto &row : rows) {
        store(row.uri, row.mtime);
        // Drops the service's own cached picture, so each row asks the desktop cache again.
        service.invalidate(QUrl::fromLocalFile(path));
        const QImage image = thumbOf(service, QUrl::fromLocalFile(path), {48, 27});
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(96, 54));
        // The centre pixel is green only if the desktop thumbnail was used. The rows expect that
        // only when both the URI and the modification time match; a time five seconds off or
        // another URI makes the service make its own.
        EXPECT_EQ(image.pixel(48, 27) == QColor(Qt::green).rgb(), row.used) << row.uri.constData() << row.mtime;
    }
}

// ---- joining, caching, invalidation ----

TEST_F(MediaMetadataTest, ConcurrentRequestsShareOneJob)
{
    MediaMetadataService service;
    QObject context;
    std::vector<VideoMediaInfo> facts;
    std::vector<QImage> images;
    // Four callback requests for facts and four for the same thumbnail, all queued before any has
    // run.
    for (int i = 0; i < 4; ++i) {
        service.metadata(clipUrl("h264.mp4"), &context, [&](const VideoMediaInfo &info) { facts.push_back(info); });
        service.thumbnail(clipUrl("h264.mp4"), {96, 56}, &context, [&](const QImage &image) { images.push_back(image); });
    }
    // The future form joins the same work as the callback form.
    QFuture<VideoMediaInfo> future = service.metadata(clipUrl("h264.mp4"));
    ASSERT_TRUE(waitFor([&] { return facts.size() == 4 && images.size() == 4 && future.isFinished(); }));
    // One facts job, one in-process probe and one thumbnail job must serve all nine requests, and
    // every caller must get an identical answer.
    EXPECT_EQ(service.counters().metadataJobs, 1);
    EXPECT_EQ(service.counters().inProcessProbes, 1);
    EXPECT_EQ(service.counters().thumbnailJobs, 1);
    for (const auto &info : facts)
        EXPECT_EQ(info, facts.front());
    EXPECT_EQ(future.result(), facts.front());
    for (const auto &image : images)
        EXPECT_EQ(image, images.front());

    // Another size is another entry; the cache answers repeats without new work.
    thumbOf(service, clipUrl("h264.mp4"), {480, 270});
    factsOf(service, clipUrl("h264.mp4"));
    thumbOf(service, clipUrl("h264.mp4"), {96, 56});
    // A second size adds one thumbnail job. Repeats of the facts and of the first size are
    // answered from the cache without adding jobs.
    EXPECT_EQ(service.counters().thumbnailJobs, 2);
    EXPECT_EQ(service.counters().metadataJobs, 1);
}

TEST_F(MediaMetadataTest, UnreadableFileIsProbedOnceUntilInvalidated)
{
    // The fake ffprobe logs one line per run and then fails, so the run log counts probes.
    const QString ffprobe = writeScript("probe-count", "echo run >> '" + runs + "'\nexit 1");
    auto service = serviceWith(QString(), ffprobe);
    QObject context;
    int answers = 0;
    for (int i = 0; i < 3; ++i)
        service->metadata(clipUrl("random.mp4"), &context, [&](const VideoMediaInfo &info) {
            EXPECT_EQ(info, VideoMediaInfo{});
            ++answers;
        });
    // Three waiting callers each get the empty answer, and a fourth request after them is answered
    // from the cache. All four cost one run of the program.
    ASSERT_TRUE(waitFor([&] { return answers == 3; }));
    EXPECT_EQ(factsOf(*service, clipUrl("random.mp4")), VideoMediaInfo{});
    EXPECT_EQ(lineCount(runs), 1);
    // Only invalidation lets the same unreadable file be probed again.
    service->invalidate(clipUrl("random.mp4"));
    factsOf(*service, clipUrl("random.mp4"));
    EXPECT_EQ(lineCount(runs), 2);
}

TEST_F(MediaMetadataTest, InvalidateEmptiesEveryThumbnail)
{
    MediaMetadataService service(noPrograms());
    thumbOf(service, clipUrl("h264.mp4"), {96, 56});
    thumbOf(service, clipUrl("clip.mov"), {96, 56});
    factsOf(service, clipUrl("clip.mov"));
    service.invalidate(clipUrl("h264.mp4"));
    // Invalidating one file empties the whole thumbnail cache, the other file's picture included,
    // but leaves the other file's facts cached.
    EXPECT_FALSE(service.cachedThumbnail(clipUrl("clip.mov"), {96, 56}));
    EXPECT_FALSE(service.cachedThumbnail(clipUrl("h264.mp4"), {96, 56}));
    EXPECT_TRUE(service.cachedMetadata(clipUrl("clip.mov")));
    thumbOf(service, clipUrl("clip.mov"), {96, 56});
    // Two thumbnails made before the invalidation and one made again after it.
    EXPECT_EQ(service.counters().thumbnailJobs, 3);
}

// A probe that was running when its file was invalidated must neither store its (old)
// answer nor remove the newer probe's entry; its callers get the newer answer.
TEST_F(MediaMetadataTest, InvalidateDuringProbeKeepsOnlyTheNewAnswer)
{
    const QString dir = lktest::sandboxRoot() + "/stale";
    QDir().mkpath(dir);
    writeAll(dir + "/answer1", R"({"streams":[{"width":111,"height":1}]})");
    writeAll(dir + "/answer2", R"({"streams":[{"width":222,"height":2}]})");
    // Run n answers once the test creates release<n>, so the order of events does not
    // hang on how fast a loaded machine runs either side.
    const QString ffprobe = writeScript(
        "probe-stale", "echo run >> '" + runs + "'\nn=$(wc -l < '" + runs + "')\necho $$ > '" + dir +
                           "/pid'$n.part && mv '" + dir + "/pid'$n.part '" + dir + "/pid'$n\nanswer=$(cat '" + dir +
                           "/answer'$n)\nwhile [ ! -e '" + dir + "/release'$n ]; do sleep 0.02; done\necho \"$answer\"");
    // Two program threads let the second probe start while the first is still held, which is
    // needed to set up the overlap.
    auto service = serviceWith(QString(), ffprobe, opts([](auto &o) { o.programThreads = 2; }));
    const QUrl url = clipUrl("random.mp4");

    QObject context;
    std::vector<int> widths;
    service->metadata(url, &context, [&](const VideoMediaInfo &info) { widths.push_back(info.width.value_or(-1)); });
    // Run 1 is known to be held, its pid written, before invalidating.
    ASSERT_TRUE(waitFor([&] { return lineCount(runs) == 1 && QFile::exists(dir + "/pid1"); }));
    // Invalidating while run 1 is held makes the waiting caller's request start run 2.
    service->invalidate(url);
    ASSERT_TRUE(waitFor([&] { return lineCount(runs) == 2 && QFile::exists(dir + "/pid2"); }));
    // The first run may answer now; it has ended (answered or killed), the second has not.
    writeAll(dir + "/release1", "");
    // Releasing run 1 lets it answer 111, unless it was killed first. Either way, its process must
    // be gone before the cache is checked.
    ASSERT_TRUE(waitUntilEnded(dir + "/pid1"));
    spin(300); // room for a wrongly kept old answer to land
    // The old answer must not have been stored after the invalidation.
    EXPECT_FALSE(service->cachedMetadata(url));
    // This second caller joins the running probe for run 2 and starts no third run; the log is
    // expected to stay at two lines.
    service->metadata(url, &context, [&](const VideoMediaInfo &info) { widths.push_back(info.width.value_or(-1)); });
    writeAll(dir + "/release2", "");
    ASSERT_TRUE(waitFor([&] { return widths.size() == 2; }));
    // Both callers, the one from before the invalidation included, get run 2's width of 222.
    EXPECT_EQ(widths, (std::vector<int>{222, 222}));
    EXPECT_EQ(lineCount(runs), 2);
    EXPECT_EQ(service->cachedMetadata(url).value_or(VideoMediaInfo{}).width, 222);
}

TEST_F(MediaMetadataTest, InvalidateDuringThumbnailDropsTheOldPicture)
{
    const QString dir = lktest::sandboxRoot() + "/stale-thumb";
    QDir().mkpath(dir);
    QImage a(30, 10, QImage::Format_RGB32), b(60, 10, QImage::Format_RGB32);
    a.fill(Qt::blue);
    b.fill(Qt::yellow);
    a.save(dir + "/image1", "JPEG");
    // The two answers differ in width (30 against 60), so the test can tell which run's picture
    // was delivered and cached.
    b.save(dir + "/image2", "JPEG");
    // As above: run n answers only once release<n> exists.
    const QString ffmpeg = writeScript(
        "ffmpeg-stale", "echo run >> '" + runs + "'\nn=$(wc -l < '" + runs + "')\necho $$ > '" + dir +
                            "/pid'$n.part && mv '" + dir + "/pid'$n.part '" + dir + "/pid'$n\nwhile [ ! -e '" + dir +
                            "/release'$n ]; do sleep 0.02; done\ncat '" + dir + "/image'$n");
    auto service = serviceWith(ffmpeg, QString(), opts([](auto &o) { o.programThreads = 2; }));
    const QUrl url = clipUrl("random.mp4");
    QObject context;
    std::vector<int> widths;
    service->thumbnail(url, {10, 10}, &context, [&](const QImage &image) { widths.push_back(image.width()); });
    ASSERT_TRUE(waitFor([&] { return lineCount(runs) == 1 && QFile::exists(dir + "/pid1"); }));
    service->invalidate(url);
    writeAll(dir + "/release1", ""); // the old picture is ready before the new one
    ASSERT_TRUE(waitUntilEnded(dir + "/pid1"));
    writeAll(dir + "/release2", "");
    ASSERT_TRUE(waitFor([&] { return widths.size() == 1; }));
    // The single caller gets the 60-wide picture from run 2, not run 1's 30-wide one, which was
    // ready first.
    EXPECT_EQ(widths.front(), 60);
    EXPECT_EQ(service->cachedThumbnail(url, {10, 10}).value_or(QImage()).width(), 60);
    spin(300);
    // After extra time for a late delivery, the cache still holds run 2's picture and the callback
    // has been called once.
    EXPECT_EQ(service->cachedThumbnail(url, {10, 10}).value_or(QImage()).width(), 60);
    EXPECT_EQ(widths.size(), 1u);
}

// ---- the programs ----

TEST_F(MediaMetadataTest, ProgramsServeWhatTheLibrariesCannotRead)
{
    const QString args = lktest::sandboxRoot() + "/args-" + QString::number(QCoreApplication::applicationPid());
    // Each fake program writes its arguments one per line to its own file, so the exact argument
    // list can be compared afterwards.
    const QString ffprobe = writeScript(
        "probe-json", "printf '%s\\n' \"$@\" > '" + args + ".probe'\n"
                      "echo '{\"streams\":[{\"codec_name\":\"h264\",\"width\":1920,\"height\":1080,"
                      "\"avg_frame_rate\":\"30000/1001\"}],\"format\":{\"duration\":\"7.25\"}}'");
    const QString ffmpeg = writeScript("ffmpeg-jpeg", "printf '%s\\n' \"$@\" > '" + args + ".ffmpeg'\ncat '" +
                                                          lktest::sandboxRoot() + "/red.jpg'");
    // The noise file cannot be read in-process, so both its facts and its picture have to come
    // from these scripts.
    auto service = serviceWith(ffmpeg, ffprobe);
    const QUrl url = clipUrl("random.mp4");

    VideoMediaInfo expected;
    expected.duration = 7.25;
    expected.width = 1920;
    expected.height = 1080;
    expected.fps = 30000.0 / 1001.0;
    expected.codec = "H264";
    // The facts are the parse of the script's JSON, with ffprobe's raw codec name "H264".
    EXPECT_EQ(factsOf(*service, url), expected);
    EXPECT_EQ(QString::fromUtf8(readAll(args + ".probe")).split('\n', Qt::SkipEmptyParts),
              lkmedia::ffprobeArguments(clip("random.mp4")));

    const QImage image = thumbOf(*service, url, {10, 10});
    // The program's 40x20 JPEG is returned at its own size, not fitted into the 20x20 box.
    EXPECT_EQ(image.size(), QSize(40, 20));
    EXPECT_EQ(QString::fromUtf8(readAll(args + ".ffmpeg")).split('\n', Qt::SkipEmptyParts),
              lkmedia::ffmpegThumbnailArguments(clip("random.mp4"), {10, 10}));

    // Files the libraries read never reach the programs.
    QFile::remove(args + ".probe");
    QFile::remove(args + ".ffmpeg");
    // vp9.mkv is read in-process, so the argument files removed just before must not reappear.
    factsOf(*service, clipUrl("vp9.mkv"));
    thumbOf(*service, clipUrl("vp9.mkv"), {96, 56});
    EXPECT_FALSE(QFile::exists(args + ".probe"));
    EXPECT_FALSE(QFile::exists(args + ".ffmpeg"));
}

// The programs are found on PATH as a shell finds them (a wrapper in ~/.local/bin counts),
// before the usual folders; a relative entry names nothing. The look-up is made once per
// process, and each case runs in a process of its own.
TEST_F(MediaMetadataTest, ProgramsOnThePathAreTheOnesUsed)
{
    // The scripts are written into ~/.local/bin, which goes onto PATH behind a relative entry.
    const QString bin = QDir::homePath() + "/.local/bin";
    const QString ffprobe = lktest::writeScript(
        bin + "/ffprobe", "printf '%s\\n' \"$@\" > '" + runs + "'\n"
                          "echo '{\"streams\":[{\"codec_name\":\"hevc\",\"width\":64,\"height\":48}]}'");
    const QString ffmpeg = lktest::writeScript(bin + "/ffmpeg", "exit 1");
    // Found first were it not a relative entry.
    ASSERT_FALSE(lktest::writeScript(lktest::sandboxRoot() + "/relative/ffprobe", "exit 1").isEmpty());
    ASSERT_FALSE(ffprobe.isEmpty());
    ASSERT_FALSE(ffmpeg.isEmpty());
    // "relative" comes first on PATH, and the working directory is set so that relative/ffprobe
    // resolves there. Only skipping relative entries makes the ~/.local/bin script the one found.
    qputenv("PATH", "relative:" + QFile::encodeName(bin) + ":" + qgetenv("PATH"));
    QDir::setCurrent(lktest::sandboxRoot());

    // The static look-ups and the service's own program must all be the ~/.local/bin scripts.
    EXPECT_EQ(MediaMetadataService::ffprobePath(), std::optional<QString>(ffprobe));
    EXPECT_EQ(MediaMetadataService::ffmpegPath(), std::optional<QString>(ffmpeg));
    MediaMetadataService service;
    EXPECT_EQ(service.ffprobeProgram(), std::optional<QString>(ffprobe));
    // A file the libraries cannot read reaches that program.
    const VideoMediaInfo facts = factsOf(service, clipUrl("random.mp4"));
    EXPECT_EQ(facts.codec, std::optional<QString>("HEVC"));
    // The script records its arguments in the run log, proving the found program is the one
    // actually run for the noise file.
    EXPECT_EQ(QString::fromUtf8(readAll(runs)).split('\n', Qt::SkipEmptyParts),
              lkmedia::ffprobeArguments(clip("random.mp4")));
}

// With neither program on PATH, the usual folders still serve.
TEST(MediaMetadataPrograms, WithoutThemOnThePathTheUsualFoldersServe)
{
    const QString empty = lktest::sandboxRoot() + "/empty-path";
    QDir().mkpath(empty);
    qputenv("PATH", QFile::encodeName(empty));
    // PATH holds only an empty folder. The look-up is made once per process, so this only tests
    // the fallback if it is the process's first look-up.
    for (const auto &[name, found] : {std::pair{"ffprobe", MediaMetadataService::ffprobePath()},
                                      std::pair{"ffmpeg", MediaMetadataService::ffmpegPath()}}) {
        std::optional<QString> expected;
        // The expected program is the first executable one among the three folders, in this order,
        // and nothing if none has it.
        for (const char *folder : {"/opt/homebrew/bin/", "/usr/local/bin/", "/usr/bin/"})
            if (!expected && QFileInfo(QString(folder) + name).isExecutable())
                expected = QString(folder) + name;
        EXPECT_EQ(found, expected) << name;
    }
}

TEST_F(MediaMetadataTest, FailedProgramRunsGiveNoResult)
{
    const struct {
        const char *name;
        const char *body;
    } rows[] = {{"nonzero", "echo '{\"streams\":[{\"width\":5}]}'\nexit 3"},
                {"garbage", "echo 'no json here'"},
                {"crash", "kill -SEGV $$"},
                {"silent", "exit 0"}};
    // One script stands in for both programs. Nothing counts as a result: a non-zero exit with
    // valid JSON, output that is not JSON, a crash, or silence.
    for (const auto &row : rows) {
        const QString program = writeScript(QString("fail-") + row.name, row.body);
        auto service = serviceWith(program, program);
        EXPECT_EQ(factsOf(*service, clipUrl("random.mp4")), VideoMediaInfo{}) << row.name;
        EXPECT_TRUE(thumbOf(*service, clipUrl("random.mp4"), {96, 56}).isNull()) << row.name;
    }
    // Programs that are absent (empty paths) or named but not on disk give the same empty answers.
    auto none = serviceWith(QString(), QString());
    EXPECT_EQ(factsOf(*none, clipUrl("random.mp4")), VideoMediaInfo{});
    EXPECT_TRUE(thumbOf(*none, clipUrl("random.mp4"), {96, 56}).isNull());
    auto missing = serviceWith("/nonexistent/ffmpeg", "/nonexistent/ffprobe");
    EXPECT_EQ(factsOf(*missing, clipUrl("random.mp4")), VideoMediaInfo{});
    EXPECT_TRUE(thumbOf(*missing, clipUrl("random.mp4"), {96, 56}).isNull());
}

TEST_F(MediaMetadataTest, HangingProgramsAreKilledAtTheirLimit)
{
    // The default limits: ten seconds for facts and four for a frame.
    EXPECT_EQ(MediaMetadataService::Options{}.factsTimeoutMs, 10000);
    EXPECT_EQ(MediaMetadataService::Options{}.frameTimeoutMs, 4000);
    const QString pids = lktest::sandboxRoot() + "/hang-pids";
    // exec replaces the shell with sleep under the same pid, so the recorded pid is the process
    // that must be killed.
    const QString hang = writeScript("hang", "echo $$ >> '" + pids + "'\nexec sleep 30");
    auto service = serviceWith(hang, hang, opts([](auto &o) {
        o.factsTimeoutMs = 700;
        o.frameTimeoutMs = 400;
    }));

    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(factsOf(*service, clipUrl("random.mp4")), VideoMediaInfo{});
    const qint64 factsMs = clock.restart();
    EXPECT_TRUE(thumbOf(*service, clipUrl("random.mp4"), {96, 56}).isNull());
    const qint64 frameMs = clock.elapsed();
    // The lower bounds leave 50 ms of slack below each limit, and the upper bounds show the run
    // was stopped well before sleep's 30 s.
    EXPECT_GE(factsMs, 650);
    EXPECT_LT(factsMs, 5000);
    EXPECT_GE(frameMs, 350);
    EXPECT_LT(frameMs, 5000);
    // One timeout is counted for the facts run and one for the frame run.
    EXPECT_EQ(service->counters().programTimeouts, 2);
    // Every recorded process must be gone, not just abandoned.
    for (const QByteArray &pid : readAll(pids).split('\n'))
        if (!pid.isEmpty()) {
            EXPECT_NE(::kill(pid.toInt(), 0), 0) << "still running: " << pid.constData();
        }
}

TEST_F(MediaMetadataTest, MissingThumbnailIsRememberedUntilTheFileChanges)
{
    const QString ffmpeg = writeScript("ffmpeg-count", "echo run >> '" + runs + "'\nexit 1");
    auto service = serviceWith(ffmpeg, QString());
    const QString path = lktest::sandboxRoot() + "/changing.mp4";
    // A file of 4096 'x' bytes that nothing reads in-process, so each thumbnail attempt runs the
    // failing script.
    writeAll(path, QByteArray(4096, 'x'));
    const QUrl url = QUrl::fromLocalFile(path);

    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(thumbOf(*service, url, {96, 56}).isNull());
    // Three requests cost one run: the failure is remembered for that key.
    EXPECT_EQ(lineCount(runs), 1);
    thumbOf(*service, url, {480, 270});
    EXPECT_EQ(lineCount(runs), 2); // another size is another key

    writeAll(path, QByteArray(8192, 'x')); // new size
    thumbOf(*service, url, {96, 56});
    // Rewriting the file at 8192 bytes makes the remembered failure stale, so one new run is made.
    EXPECT_EQ(lineCount(runs), 3);

    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    // Setting the modification time back an hour with the size unchanged also counts as a change.
    ASSERT_TRUE(f.setFileTime(QDateTime::currentDateTime().addSecs(-3600), QFileDevice::FileModificationTime));
    f.close();
    thumbOf(*service, url, {96, 56});
    EXPECT_EQ(lineCount(runs), 4);

    thumbOf(*service, url, {96, 56});
    EXPECT_EQ(lineCount(runs), 4);
    // With size and time steady, the failure stays remembered until the file is invalidated.
    service->invalidate(url);
    thumbOf(*service, url, {96, 56});
    EXPECT_EQ(lineCount(runs), 5);
}

TEST_F(MediaMetadataTest, ProgramThatFindsNoFrameAfterSeekingIsAskedForTheFirstOne)
{
    // Succeeds with no output when told to seek, as ffmpeg does on a one-key-frame MPEG-TS.
    const QString ffmpeg = writeScript("ffmpeg-seekless", "echo \"$*\" >> '" + runs + "'\ncase \"$*\" in *'-ss 2'*) exit 0;; esac\ncat '" +
                                                              lktest::sandboxRoot() + "/red.jpg'");
    // The script logs its arguments and, when they hold "-ss 2", exits 0 with no output; otherwise
    // it prints red.jpg.
    auto service = serviceWith(ffmpeg, QString());
    const QString path = lktest::sandboxRoot() + "/unreadable-here.ts";
    writeAll(path, QByteArray(4096, 'x'));
    const QImage image = thumbOf(*service, QUrl::fromLocalFile(path), {96, 56});
    EXPECT_EQ(image.size(), QSize(40, 20));
    // Two runs: the seek, which yields nothing, then the from-start request, whose 40x20 picture
    // is returned.
    EXPECT_EQ(lineCount(runs), 2);
}

// ---- requests ----

TEST_F(MediaMetadataTest, CancelledOrOrphanedRequestsAreNotAnswered)
{
    MediaMetadataService service;
    QObject context;
    int calls = 0;
    // Both requests are cancelled right away, before any answer could have been delivered.
    MediaRequest facts = service.metadata(clipUrl("clip.mov"), &context, [&](const VideoMediaInfo &) { ++calls; });
    MediaRequest thumb = service.thumbnail(clipUrl("clip.mov"), {96, 56}, &context, [&](const QImage &) { ++calls; });
    facts.cancel();
    thumb.cancel();
    EXPECT_TRUE(facts.isCancelled());
    {
        // This context is destroyed as the block ends, while its request is still outstanding.
        QObject gone;
        service.metadata(clipUrl("clip.webm"), &gone, [&](const VideoMediaInfo &) { ++calls; });
    }
    // Asking the same files again waits until their work has finished. The spin then gives any
    // wrongly queued answer to the cancelled or orphaned callers time to run.
    factsOf(service, clipUrl("clip.mov"));
    factsOf(service, clipUrl("clip.webm"));
    spin(200);
    EXPECT_EQ(calls, 0);
    // A default-constructed request counts as cancelled.
    EXPECT_TRUE(MediaRequest().isCancelled());

    // Cached answers come back queued, with the caller's generation.
    quint64 generation = 0;
    // The two-argument callback also receives the generation given in the request's options.
    MediaRequest cached = service.metadata(clipUrl("clip.mov"), &context,
                                           [&](const VideoMediaInfo &, quint64 g) { generation = g; },
                                           MediaRequestOptions{.generation = 42});
    // Even a cached answer is not delivered during the call: the generation is still 0 and the
    // request is unfinished until the event loop runs.
    EXPECT_EQ(generation, 0u);
    EXPECT_FALSE(cached.isFinished());
    ASSERT_TRUE(waitFor([&] { return generation == 42; }));
    EXPECT_TRUE(cached.isFinished());
}

// Contexts deleted on the GUI thread while workers are handing their answers over: no
// answer reaches a deleted context, and a worker never touches one (run under a sanitizer
// this catches a use after free in the hand-over).
TEST_F(MediaMetadataTest, ContextsDeletedWhileAnswersAreHandedOver)
{
    // Four workers and no programs, so answers come from concurrent in-process probes of a file
    // that is not a video.
    auto service = serviceWith(QString(), QString(), opts([](auto &o) { o.workerThreads = 4; }));
    const QString path = clipDir() + "/deleted-context/not-a-video.mp4";
    writeAll(path, "not a video");
    const QUrl url = QUrl::fromLocalFile(path);
    std::atomic<int> late{0};
    int kept = 0;
    for (int round = 0; round < 300; ++round) {
        // Invalidating first keeps each round from being answered from the cache.
        service->invalidate(url); // every round is served by a worker, not the cache
        auto *context = new QObject;
        // Rounds 0, 3, ..., 297 keep their context until answered, 100 rounds in all. The rest
        // delete it while the answer may be in flight.
        const bool keep = round % 3 == 0;
        service->metadata(url, context, [&, keep](const VideoMediaInfo &) {
            if (keep)
                ++kept;
            else
                ++late;
        });
        if (keep) {
            // A kept round waits for its own answer before deleting its context.
            ASSERT_TRUE(waitFor([&] { return kept == round / 3 + 1; }));
            delete context;
        } else {
            QThread::usleep(unsigned(round % 7) * 40); // lands at varying points of the hand-over
            delete context;
        }
    }
    spin(200);
    // No answer may reach a deleted context, and every kept round must be answered exactly once.
    EXPECT_EQ(late.load(), 0);
    EXPECT_EQ(kept, 100);
}

// Waiting work runs visible rows first, newest first; raising a request moves it up.
TEST_F(MediaMetadataTest, VisibleAndNewestRequestsGoFirst)
{
    const QString order = lktest::sandboxRoot() + "/order";
    // The script logs its ninth argument, the file path, and then fails. Its first run also
    // creates order.first and sleeps 0.8 s, holding the single program thread while the other
    // requests queue.
    const QString ffprobe = writeScript("probe-order", "echo \"$9\" >> '" + order + "'\n[ -e '" + order +
                                                           ".first' ] || { touch '" + order + ".first'; sleep 0.8; }\nexit 1");
    // One worker and one program thread make the order of runs the order in which queued work is
    // taken.
    auto service = serviceWith(QString(), ffprobe, opts([](auto &o) {
        o.workerThreads = 1;
        o.programThreads = 1;
    }));
    QStringList names{"blocker", "background", "visible-old", "normal", "visible-new"};
    for (const QString &n : names)
        writeAll(clipDir() + "/order/" + n + ".mp4", "not a video");
    auto url = [&](const QString &n) { return QUrl::fromLocalFile(clipDir() + "/order/" + n + ".mp4"); };

    QObject context;
    int done = 0;
    auto count = [&](const VideoMediaInfo &) { ++done; };
    service->metadata(url("blocker"), &context, count);
    // The blocker holds the program thread before the others are queued, so none of them can start
    // early.
    ASSERT_TRUE(waitFor([&] { return lineCount(order) == 1; }));
    MediaRequest background = service->metadata(url("background"), &context, count,
                                                MediaRequestOptions{.priority = MediaRequestPriority::background});
    service->metadata(url("visible-old"), &context, count, MediaRequestOptions{.priority = MediaRequestPriority::visible});
    service->metadata(url("normal"), &context, count);
    service->metadata(url("visible-new"), &context, count, MediaRequestOptions{.priority = MediaRequestPriority::visible});
    // Raises the background request to visible after the other requests have been queued.
    background.setPriority(MediaRequestPriority::visible);
    ASSERT_TRUE(waitFor([&] { return done == 5; }));
    QStringList seen;
    for (const QByteArray &line : readAll(order).split('\n'))
        if (!line.isEmpty())
            seen << QFileInfo(QString::fromUtf8(line)).completeBaseName();
    // Visible work runs before normal, newest first. The raised request comes after both other
    // visible ones, so raising it changes its rank but not its age.
    EXPECT_EQ(seen, (QStringList{"blocker", "visible-new", "visible-old", "background", "normal"}));
}

TEST_F(MediaMetadataTest, ABurstOfRequestsIsAnsweredInFullByFewThreads)
{
    // Many rows come into view at once: every request is answered, those the libraries
    // cannot read going on to the program's lane, with one thread to each lane.
    const QString ffprobe = writeScript("probe-burst", "exit 1");
    // One thread per lane. Every file fails in-process and passes on to the failing program, so
    // both lanes are loaded.
    auto service = serviceWith(QString(), ffprobe, opts([](auto &o) {
        o.workerThreads = 1;
        o.programThreads = 1;
    }));
    constexpr int kFiles = 40;
    for (int i = 0; i < kFiles; ++i)
        writeAll(clipDir() + QStringLiteral("/burst/%1.mp4").arg(i), "not a video");
    QObject context;
    int facts = 0, pictures = 0;
    // Two rounds of 40 files, each asking for facts and a thumbnail.
    for (int round = 0; round < 2; ++round) {
        for (int i = 0; i < kFiles; ++i) {
            const QUrl url = QUrl::fromLocalFile(clipDir() + QStringLiteral("/burst/%1.mp4").arg(i));
            service->metadata(url, &context, [&](const VideoMediaInfo &) { ++facts; });
            service->thumbnail(url, {96, 56}, &context, [&](const QImage &) { ++pictures; });
        }
        // The second round comes once the lanes' tasks have run out of work.
        ASSERT_TRUE(waitFor([&] { return facts == kFiles * (round + 1) && pictures == kFiles * (round + 1); }))
            << facts << " facts, " << pictures << " pictures";
        // Answers are kept: made anew, the second round is work again.
        for (int i = 0; i < kFiles; ++i)
            service->invalidate(QUrl::fromLocalFile(clipDir() + QStringLiteral("/burst/%1.mp4").arg(i)));
    }
}

} // namespace

// Only regular files reach a reader: a FIFO (which would block it for good), a folder and
// a device under a video's name give no facts and no picture, at once.
TEST_F(MediaMetadataTest, FilesThatAreNotRegularAreNeverRead)
{
    const QString fifo = clip("fifo.mp4");
    ::unlink(QFile::encodeName(fifo).constData());
    // Any FIFO left by an earlier run was unlinked just before, so mkfifo can succeed on a rerun;
    // the same goes for the symlink below.
    ASSERT_EQ(::mkfifo(QFile::encodeName(fifo).constData(), 0644), 0);
    QDir().mkpath(clip("folder.mp4"));
    ::unlink(QFile::encodeName(clip("null.mp4")).constData());
    // null.mp4 is a symlink to /dev/null, a device reached through a name that looks like a video.
    ASSERT_EQ(::symlink("/dev/null", QFile::encodeName(clip("null.mp4")).constData()), 0);
    MediaMetadataService service;
    for (const char *name : {"fifo.mp4", "folder.mp4", "null.mp4"}) {
        SCOPED_TRACE(name);
        // The lower-level reader, frame decoder and native check must each refuse these files too,
        // not just the service.
        EXPECT_FALSE(lkmedia::probeFile(clip(name), true));
        EXPECT_TRUE(lkmedia::decodeFrame(clip(name), 0, 64, 64).isNull());
        EXPECT_EQ(probeNativeDecodability(clip(name)), NativeDecodability::unknown);
        // A FIFO with no writer would block an open for reading; these answers must arrive within
        // factsOf's deadline.
        EXPECT_EQ(factsOf(service, clipUrl(name)), VideoMediaInfo{});
        EXPECT_TRUE(thumbOf(service, clipUrl(name), QSizeF(64, 64)).isNull());
    }
    ::unlink(QFile::encodeName(fifo).constData());
}

// Two names that differ only in bytes that are not UTF-8 are two files, each read as itself.
TEST_F(MediaMetadataTest, NamesThatAreNotUtf8AreRead)
{
    const QByteArray folder = FileNames::encode(clipDir());
    const QByteArray source = readAll(clip("h264.mp4"));
    const QByteArray other = readAll(clip("short.mp4"));
    const QByteArray names[] = {"dup\xff.mp4", "dup\xfe.mp4"};
    for (int i = 0; i < 2; ++i) {
        const QByteArray &bytes = i == 0 ? source : other;
        // The files are created through the raw bytes of the folder and the name, since those
        // names cannot be spelled exactly in UTF-8.
        const int fd = ::open((folder + "/" + names[i]).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, bytes.constData(), size_t(bytes.size())), bytes.size());
        ::close(fd);
    }
    MediaMetadataService service;
    // FileNames::decode turns each byte name into a QString that the service must map back to the
    // same file.
    const QUrl first = QUrl::fromLocalFile(FileNames::decode(folder + "/" + names[0]));
    const QUrl second = QUrl::fromLocalFile(FileNames::decode(folder + "/" + names[1]));
    EXPECT_EQ(factsOf(service, first).width, 640);
    // Different widths, 640 from h264.mp4 and 192 from short.mp4, show the two names reach two
    // files rather than one.
    EXPECT_EQ(factsOf(service, second).width, 192);
    EXPECT_FALSE(thumbOf(service, first, QSizeF(64, 64)).isNull());
    for (const QByteArray &name : names)
        ::unlink((folder + "/" + name).constData());
}

// A frame far larger than any screen is not decoded (it would take hundreds of megabytes
// per picture); its facts still come from the file's header.
TEST_F(MediaMetadataTest, HugeFramesAreNotDecoded)
{
    // A single 6400x6400 MJPEG frame at the lowest quality keeps the file small while its frame is
    // huge.
    ASSERT_TRUE(ffmpegRun(clip("huge.mp4"), {"-f", "lavfi", "-i", "color=c=gray:s=6400x6400:r=1:d=1", "-frames:v", "1",
                                            "-c:v", "mjpeg", "-q:v", "31"}));
    MediaMetadataService service(noPrograms());
    const VideoMediaInfo info = factsOf(service, clipUrl("huge.mp4"));
    EXPECT_EQ(info.width, 6400);
    EXPECT_EQ(info.height, 6400);
    // Decoding is refused both scaled to 256x256 and through the call with zero sizes and the
    // final flag set.
    EXPECT_TRUE(lkmedia::decodeFrame(clip("huge.mp4"), 0, 256, 256).isNull());
    EXPECT_TRUE(lkmedia::decodeFrame(clip("huge.mp4"), 0, 0, 0, {}, true).isNull());
    EXPECT_TRUE(thumbOf(service, clipUrl("huge.mp4"), QSizeF(128, 128)).isNull());
    // An 8K frame is still a picture.
    ASSERT_TRUE(ffmpegRun(clip("8k.mp4"), {"-f", "lavfi", "-i", "color=c=gray:s=7680x4320:r=1:d=1", "-frames:v", "1",
                                          "-c:v", "mjpeg", "-q:v", "31"}));
    // 7680x4320 is still decoded and fitted to a 256 width.
    EXPECT_EQ(lkmedia::decodeFrame(clip("8k.mp4"), 0, 256, 256).width(), 256);
}

// A file rewritten under its own name (as a rescan finds it): the facts and thumbnail cached
// of the old one go once the new size and time are given, and not before.
TEST_F(MediaMetadataTest, ARewrittenFileIsReadAnewWhenItsSizeOrTimeChanged)
{
    const QString path = lktest::sandboxRoot() + "/rewritten.mp4";
    QFile::remove(path);
    // The copy gives the service a file of known content, 640 wide, to cache before it is
    // replaced.
    ASSERT_TRUE(QFile::copy(clip("h264.mp4"), path));
    MediaMetadataService service(noPrograms());
    const QUrl url = QUrl::fromLocalFile(path);
    EXPECT_EQ(factsOf(service, url).width, 640);
    const QImage before = thumbOf(service, url, {96, 56});
    ASSERT_FALSE(before.isNull());
    const QFileInfo old(path);
    const qint64 oldSize = old.size();
    const QDateTime oldTime = old.lastModified();

    ASSERT_TRUE(QFile::remove(path));
    ASSERT_TRUE(QFile::copy(clip("clip.mov"), path));
    const QFileInfo now(path);
    // The same version as cached: nothing is dropped.
    service.forgetIfChanged(url, oldSize, oldTime);
    // The old size and time match what was cached, so the facts of the old file stay, even though
    // the bytes on disk are new.
    EXPECT_EQ(service.cachedMetadata(url).value_or(VideoMediaInfo{}).width, 640);
    // With the new size and time, both the cached facts and the thumbnail go.
    service.forgetIfChanged(url, now.size(), now.lastModified());
    EXPECT_FALSE(service.cachedMetadata(url).has_value());
    EXPECT_FALSE(service.cachedThumbnail(url, {96, 56}).has_value());
    EXPECT_EQ(factsOf(service, url).width, 160);
    // Reading again gives the new file's facts, 160 wide, and a thumbnail of a different size from
    // the first.
    EXPECT_NE(thumbOf(service, url, {96, 56}).size(), before.size());
}
