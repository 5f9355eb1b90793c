// The analysis module: faces by OpenCV's cascade classifier and on-screen text by Tesseract
// here, English speech by pocketsphinx in SpeechDecoding.cpp (their headers cannot meet in
// one file). Loaded by the program when indexing or transcription first needs one of them.

#include "analysis/AnalysisParts.h"
#include "search/AnalysisEngines.h"

#include <QFile>

#include <leptonica/allheaders.h>
#include <omp.h>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>
#include <tesseract/baseapi.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>

namespace {

// Tesseract (and OpenCV, where built so) split each call over an OpenMP team whose idle
// threads spin while they wait. Indexing already runs one analysis per worker thread, so the
// teams only multiplied the threads, and under load nearly all of the module's CPU time went
// to that spinning. A worker's own calls run on the worker alone.
void keepOpenMPOnThisThread()
{
    thread_local const bool done = [] {
        omp_set_max_active_levels(0); // every parallel region of this thread runs on it alone
        return true;
    }();
    (void)done;
}

int countFaces(const QImage &image)
{
    keepOpenMPOnThisThread();
    // One classifier per thread: OpenCV's detectors are not to be shared between threads.
    thread_local std::unique_ptr<cv::CascadeClassifier> classifier;
    thread_local bool tried = false;
    if (!tried) {
        tried = true;
        auto c = std::make_unique<cv::CascadeClassifier>();
        if (c->load(LK_HAARCASCADE_DIR "/haarcascade_frontalface_default.xml"))
            classifier = std::move(c);
    }
    if (!classifier || image.isNull())
        return 0;
    const QImage gray = image.convertToFormat(QImage::Format_Grayscale8);
    const cv::Mat view(gray.height(), gray.width(), CV_8UC1, const_cast<uchar *>(gray.constBits()),
                       size_t(gray.bytesPerLine()));
    cv::Mat equalized;
    cv::equalizeHist(view, equalized);
    std::vector<cv::Rect> faces;
    classifier->detectMultiScale(equalized, faces, 1.1, 5, 0, cv::Size(24, 24));
    return int(faces.size());
}

bool hasTextLanguage(const char *language)
{
    tesseract::TessBaseAPI probe;
    // Only the folder is needed; initialising "eng" is the cheapest way to learn it.
    if (probe.Init(nullptr, "eng") != 0)
        return false;
    return QFile::exists(QString::fromUtf8(probe.GetDatapath()) + "/" + QString::fromUtf8(language) + ".traineddata");
}

// What one pass of Tesseract read: the lines of enough confidence, each without the words
// that hold no letter or digit (a box's edge read as "_" or "|"), how many such words were
// dropped, the score (letters and digits weighed by their words' confidence) and the
// confidence of the least sure word kept.
struct Reading {
    QStringList lines;
    int dropped = 0;
    double score = 0;
    float weakest = 100;
    bool sure() const { return !lines.isEmpty() && dropped == 0 && weakest >= kSureWord; }
    static constexpr float kSureWord = 80;
};

int lettersAndDigits(const QString &word)
{
    int n = 0;
    for (const QChar c : word)
        if (c.isLetterOrNumber())
            ++n;
    return n;
}

// The lines Tesseract reads in the picture it was last given.
Reading readLines(tesseract::TessBaseAPI &api, int maxLines, float lineThreshold)
{
    api.SetSourceResolution(96);
    Reading reading;
    if (api.Recognize(nullptr) == 0) {
        std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
        int seen = 0;
        if (it && !it->Empty(tesseract::RIL_TEXTLINE)) {
            do {
                if (++seen > maxLines)
                    break;
                if (it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f < lineThreshold)
                    continue;
                QStringList words;
                do {
                    std::unique_ptr<char[]> raw(it->GetUTF8Text(tesseract::RIL_WORD));
                    const QString word = raw ? QString::fromUtf8(raw.get()).simplified() : QString();
                    if (word.isEmpty())
                        continue;
                    const int useful = lettersAndDigits(word);
                    if (useful == 0) {
                        ++reading.dropped;
                        continue;
                    }
                    const float confidence = it->Confidence(tesseract::RIL_WORD);
                    words.append(word);
                    reading.score += useful * double(confidence) / 100.0;
                    reading.weakest = std::min(reading.weakest, confidence);
                } while (!it->IsAtFinalElement(tesseract::RIL_TEXTLINE, tesseract::RIL_WORD) &&
                         it->Next(tesseract::RIL_WORD));
                const QString line = words.join(' ');
                if (line.size() >= 2)
                    reading.lines.append(line);
            } while (it->Next(tesseract::RIL_TEXTLINE));
        }
    }
    api.Clear();
    return reading;
}

void setGrey(tesseract::TessBaseAPI &api, const QImage &gray)
{
    api.SetImage(gray.constBits(), gray.width(), gray.height(), 1, int(gray.bytesPerLine()));
}

// The lines read in a grey picture.
Reading readLines(tesseract::TessBaseAPI &api, const QImage &gray, int maxLines, float lineThreshold)
{
    setGrey(api, gray);
    return readLines(api, maxLines, lineThreshold);
}

constexpr int kMargin = 16;

// Tesseract splits the grey picture at one shade and takes the side most of the picture lies
// on for the paper. Over a scene darker on the whole (colour bars, a night shot) a light
// caption box is then ink, its dark words holes in it, and the layout finds no text at all.
// This reads the same split the other way round: what was ink is paper, the margin (painted in
// the edge's shade, so on the dark side) kept as paper too.
Reading readLinesOtherWayRound(tesseract::TessBaseAPI &api, const QImage &gray, int maxLines, float lineThreshold)
{
    setGrey(api, gray);
    Pix *binary = api.GetThresholdedImage();
    if (!binary)
        return {};
    pixInvert(binary, binary);
    pixSetOrClearBorder(binary, kMargin, kMargin, kMargin, kMargin, PIX_CLR);
    api.SetImage(binary);
    Reading kept = readLines(api, maxLines, lineThreshold);
    pixDestroy(&binary);
    return kept;
}

// One shade for the whole picture cannot split a caption box that spans light and dark
// scenery (colour bars with a light grey at one end): part of the box went with the scene and
// a long word, or its first half, was lost. Each pixel is split here at a shade of its own
// neighbourhood (Sauvola's rule), a window about a large letter's height in a 512-pixel keyframe.
Reading readLinesLocallySplit(tesseract::TessBaseAPI &api, const QImage &gray, int maxLines, float lineThreshold)
{
    Pix *grey = pixCreate(gray.width(), gray.height(), 8);
    if (!grey)
        return {};
    l_uint32 *data = pixGetData(grey);
    const int wpl = pixGetWpl(grey);
    for (int y = 0; y < gray.height(); ++y) {
        const uchar *row = gray.constScanLine(y);
        l_uint32 *line = data + y * wpl;
        for (int x = 0; x < gray.width(); ++x)
            SET_DATA_BYTE(line, x, row[x]);
    }
    Pix *binary = nullptr;
    pixSauvolaBinarize(grey, 25, 0.2f, 1, nullptr, nullptr, nullptr, &binary);
    pixDestroy(&grey);
    if (!binary)
        return {};
    api.SetImage(binary);
    Reading kept = readLines(api, maxLines, lineThreshold);
    pixDestroy(&binary);
    return kept;
}

// The grey picture inside a margin of the mean shade of its outermost pixels.
QImage withMargin(const QImage &gray)
{
    const int w = gray.width(), h = gray.height();
    if (w < 1 || h < 1)
        return gray;
    qint64 sum = 0, count = 0;
    for (int x = 0; x < w; ++x) {
        sum += gray.constScanLine(0)[x] + gray.constScanLine(h - 1)[x];
        count += 2;
    }
    for (int y = 0; y < h; ++y) {
        sum += gray.constScanLine(y)[0] + gray.constScanLine(y)[w - 1];
        count += 2;
    }
    QImage out(w + 2 * kMargin, h + 2 * kMargin, QImage::Format_Grayscale8);
    out.fill(QColor::fromRgb(int(sum / count), int(sum / count), int(sum / count)));
    for (int y = 0; y < h; ++y)
        std::memcpy(out.scanLine(y + kMargin) + kMargin, gray.constScanLine(y), size_t(w));
    return out;
}

QString recognizeText(const QImage &image, const QString &languages, int maxLines, float lineThreshold)
{
    keepOpenMPOnThisThread();
    // One engine per thread, kept for the thread's life and re-made when the languages change.
    thread_local std::unique_ptr<tesseract::TessBaseAPI> api;
    thread_local QString apiLanguages;
    if (!api || apiLanguages != languages) {
        api = std::make_unique<tesseract::TessBaseAPI>();
        apiLanguages = languages;
        if (api->Init(nullptr, languages.toUtf8().constData(), tesseract::OEM_LSTM_ONLY) != 0) {
            api.reset();
            return {};
        }
        api->SetVariable("debug_file", "/dev/null");
        api->SetPageSegMode(tesseract::PSM_AUTO);
    }
    if (image.isNull())
        return {};
    // Tesseract's layout step drops a line now and then at one size (a single large word
    // more often than a line of several) and finds it at another, and letters that touch
    // the picture's edge are lost: the picture gets a margin of its own edge's shade, and
    // until a reading is sure (every word kept and read with confidence) it is tried at twice
    // the size, with ink and paper the other way round, then split at each pixel's own
    // shade; the best reading of them counts. A sure first reading costs nothing more.
    const QImage gray = withMargin(image.convertToFormat(QImage::Format_Grayscale8));
    const std::function<Reading()> passes[] = {
        [&] { return readLines(*api, gray, maxLines, lineThreshold); },
        [&] {
            return readLines(*api, gray.scaled(gray.size() * 2, Qt::IgnoreAspectRatio, Qt::SmoothTransformation),
                             maxLines, lineThreshold);
        },
        [&] { return readLinesOtherWayRound(*api, gray, maxLines, lineThreshold); },
        [&] { return readLinesLocallySplit(*api, gray, maxLines, lineThreshold); },
    };
    Reading best;
    for (const auto &pass : passes) {
        Reading reading = pass();
        if (reading.sure())
            return reading.lines.join(' ');
        if (!reading.lines.isEmpty() && (best.lines.isEmpty() || reading.score > best.score))
            best = std::move(reading);
    }
    return best.lines.join(' ');
}

const AnalysisEngines kEngines{countFaces, hasTextLanguage, recognizeText, createEnglishSpeech};

} // namespace

extern "C" __attribute__((visibility("default"))) const AnalysisEngines *lumenkite_analysis_engines(int version)
{
    return version == kAnalysisEnginesVersion ? &kEngines : nullptr;
}
