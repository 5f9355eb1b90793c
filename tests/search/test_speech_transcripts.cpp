// Spoken words to stored transcripts: recognition of generated speech, grouping into
// segments, the transcript file's reading, writing and damage handling, and the search.

#include "library/FileNames.h"
#include "search/SpeechAudio.h"
#include "search/SpeechRecognizer.h"
#include "search/SpeechTranscriptService.h"
#include "search/TranscriptFile.h"
#include "search/VisualSearchService.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QtEndian>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <random>
#include <tuple>

namespace {

VideoTranscriptEntry entry(const QString &id, const QString &text = "hello there")
{
    VideoTranscriptEntry e;
    e.videoID = id;
    e.fileSize = 1234;
    e.modifiedTimestamp = 1700000001;
    e.localeIdentifier = "en_US";
    e.fullText = text;
    e.segments = {{0.5, "hello"}, {4.5, "there"}};
    return e;
}

// A video as the library lists the file its transcript `entry` was made of.
VideoFile listed(const QString &id)
{
    return *VideoFile::make(id, 1234, QDateTime::fromSecsSinceEpoch(1700000001), std::nullopt);
}

QStringList speechTemporaryFiles()
{
    return QDir(QDir::tempPath()).entryList({"Lumenkite-Speech-*"}, QDir::Files);
}

// A clip whose sound track says `sentence` (flite), over a generated picture.
bool makeSpeechClip(const QString &path, const QString &sentence)
{
    return lktest::cachedFile(path, "speech-clip-kal16:" + sentence.toUtf8(), [&](const QString &out) {
        const QString wav = out + ".wav";
        // A 16 kHz voice: the 8 kHz default is too narrow for the recogniser's model.
        if (lktest::runProgram("flite", {"-voice", "kal16", "-t", sentence, "-o", wav}) != 0) return false;
        const bool ok = lktest::runProgram("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                                      "-i", wav, "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                      "-c:a", "aac", out}) == 0;
        QFile::remove(wav);
        return ok;
    });
}

VideoFile videoAt(const QString &path) { return *VideoFile::fromFile(path); }

} // namespace

TEST(TranscriptSegments, AGroupClosesWhenAWordStartsFourSecondsAfterItsFirst)
{
    struct Case {
        std::vector<RecognizedWord> words;
        QList<TranscriptSegment> segments;
    };
    const QList<Case> cases{
        {{}, {}},
        {{{0.0, "a"}, {1.5, "b"}, {3.9, "c"}, {4.0, "d"}, {9.0, "e"}}, {{0.0, "a b c"}, {4.0, "d"}, {9.0, "e"}}},
        {{{2.0, "late"}, {5.99, "start"}}, {{2.0, "late start"}}},
        {{{0.0, "one"}, {30.0, "two"}, {33.0, "three"}}, {{0.0, "one"}, {30.0, "two three"}}},
    };
    for (const Case &c : cases) EXPECT_EQ(SpeechTranscriptService::groupSegments(c.words), c.segments);
}

TEST(TranscriptFileTest, RoundTripsAndOneBadEntryCostsOnlyItself)
{
    TranscriptMap map{{"/v/a.mp4", entry("/v/a.mp4", "quote \" backslash \\ newline \n ünï")}, {"/v/b.mp4", entry("/v/b.mp4")}};
    const TranscriptFile::Decoded back = TranscriptFile::decode(TranscriptFile::encode(map));
    EXPECT_EQ(back.entries, map);
    EXPECT_EQ(back.skippedEntries, 0);
    EXPECT_FALSE(back.damaged);

    const QByteArray good = R"("/g.mp4":{"videoID":"/g.mp4","fileSize":5,"modifiedTimestamp":1.5,"localeIdentifier":"en_US","fullText":"hi","segments":[{"start":0,"text":"hi"}]})";
    struct Case {
        const char *what;
        QByteArray bad;
    };
    const QList<Case> cases{
        {"missing member", R"("/b.mp4":{"videoID":"/b.mp4","fileSize":5,"modifiedTimestamp":1,"localeIdentifier":"en_US","segments":[]})"},
        {"size as text", R"("/b.mp4":{"videoID":"/b.mp4","fileSize":"5","modifiedTimestamp":1,"localeIdentifier":"en_US","fullText":"","segments":[]})"},
        {"negative size", R"("/b.mp4":{"videoID":"/b.mp4","fileSize":-5,"modifiedTimestamp":1,"localeIdentifier":"en_US","fullText":"","segments":[]})"},
        {"filed under another id", R"("/b.mp4":{"videoID":"/etc/passwd","fileSize":5,"modifiedTimestamp":1,"localeIdentifier":"en_US","fullText":"","segments":[]})"},
        {"segment without text", R"("/b.mp4":{"videoID":"/b.mp4","fileSize":5,"modifiedTimestamp":1,"localeIdentifier":"en_US","fullText":"","segments":[{"start":1}]})"},
        {"segments not a list", R"("/b.mp4":{"videoID":"/b.mp4","fileSize":5,"modifiedTimestamp":1,"localeIdentifier":"en_US","fullText":"","segments":{"start":1}})"},
        {"entry not an object", R"("/b.mp4":[1,2,{"a":3}])"},
        {"entry a number", R"("/b.mp4":7)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const TranscriptFile::Decoded d = TranscriptFile::decode("{" + c.bad + "," + good + "}");
        EXPECT_EQ(d.entries.keys(), QStringList{"/g.mp4"});
        EXPECT_EQ(d.skippedEntries, 1);
        EXPECT_FALSE(d.damaged);
    }
}

// A transcript keeps the engine that made it; one stored before the engine was kept reads
// with none (the inspector then names the engine installed now), and an engine of the wrong
// type costs only its entry.
TEST(TranscriptFileTest, KeepsTheEngineThatMadeEachTranscript)
{
    VideoTranscriptEntry whisper = entry("/v/w.mp4", "hello");
    whisper.engine = kSpeechModelEngineName;
    VideoTranscriptEntry sphinx = entry("/v/p.mp4", "hello");
    sphinx.engine = kSpeechEngineName;
    const TranscriptMap map{{whisper.videoID, whisper}, {sphinx.videoID, sphinx}};
    EXPECT_EQ(TranscriptFile::decode(TranscriptFile::encode(map)).entries, map);

    const TranscriptFile::Decoded old = TranscriptFile::decode(
        R"({"/o.mp4":{"videoID":"/o.mp4","fileSize":5,"modifiedTimestamp":1.5,"localeIdentifier":"en_US","fullText":"hi","segments":[]},)"
        R"("/n.mp4":{"videoID":"/n.mp4","fileSize":5,"modifiedTimestamp":1.5,"localeIdentifier":"en_US","fullText":"hi","segments":[],"engine":7}})");
    ASSERT_EQ(old.entries.keys(), QStringList{"/o.mp4"});
    EXPECT_TRUE(old.entries["/o.mp4"].engine.isEmpty());
    EXPECT_EQ(old.skippedEntries, 1);
}

// A file cut short, or with an entry of the wrong type, keeps what was read; the file
// itself stays in place until the next save, which first moves it aside.
TEST(TranscriptFileTest, AFileWithAnythingUnreadIsMovedAsideBeforeTheNextSave)
{
    const QByteArray whole = TranscriptFile::encode({{"/v/a.mp4", entry("/v/a.mp4")}, {"/v/b.mp4", entry("/v/b.mp4")}});
    QByteArray mistyped = whole;
    ASSERT_EQ(mistyped.count("\"fileSize\":"), 2);
    mistyped.replace(mistyped.indexOf("\"fileSize\":") + 11, 0, "\"x\",\"y\":");
    struct Case {
        const char *what;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"cut short inside the second entry", whole.left(whole.size() - 20)},
        {"one entry's size is text", mistyped},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir dir;
        const QString path = dir.filePath("speech_transcripts_v1.json");
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(c.bytes);
        f.close();

        {
            SpeechTranscriptService service(dir.path());
            EXPECT_EQ(service.entries().size(), 1);
        }
        // Read but never saved over: the next start reads the same file.
        EXPECT_EQ(QDir(dir.path()).entryList({"speech_transcripts_v1.damaged-*"}), QStringList());
        SpeechTranscriptService service(dir.path());
        EXPECT_EQ(service.entries().size(), 1);

        service.store(entry("/v/c.mp4"));
        service.waitForSaves();
        const QStringList aside = QDir(dir.path()).entryList({"speech_transcripts_v1.damaged-*"});
        ASSERT_EQ(aside.size(), 1);
        QFile kept(dir.filePath(aside.first()));
        ASSERT_TRUE(kept.open(QIODevice::ReadOnly));
        EXPECT_EQ(kept.readAll(), c.bytes);
        EXPECT_EQ(SpeechTranscriptService(dir.path()).entries().size(), 2);
    }
}

TEST(TranscriptStore, ManyQuickStoresEndWithTheNewestOnDisk)
{
    QTemporaryDir dir;
    {
        SpeechTranscriptService service(dir.path());
        for (int i = 0; i < 200; ++i) service.store(entry("/v/same.mp4", "take " + QString::number(i)));
        for (int i = 0; i < 50; ++i) service.store(entry("/v/" + QString::number(i) + ".mp4"));
        service.waitForSaves();
    }
    const SpeechTranscriptService reread(dir.path());
    EXPECT_EQ(reread.entries().size(), 51);
    EXPECT_EQ(reread.entries().value("/v/same.mp4").fullText, "take 199");
}

// A transcript is stored only while its file still has the size and time it was made from, and
// dropping what a replaced file's old content left keeps a transcript made of the new content;
// both reach the file on disk and the search.
TEST(TranscriptStore, ATranscriptIsKeptOnlyWhileItsFileIsTheOneHeard)
{
    QTemporaryDir dir;
    const QString video = dir.path() + "/clip.mp4";
    const auto write = [&](const QByteArray &content) {
        QFile f(video);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(content);
    };
    const auto heardNow = [&](const QString &text) {
        VideoTranscriptEntry e = entry(video, text);
        const auto facts = SpeechTranscriptService::currentFacts(video);
        EXPECT_TRUE(facts);
        if (facts) std::tie(e.fileSize, e.modifiedTimestamp) = *facts;
        return e;
    };
    const auto finds = [&](const SpeechTranscriptService &service, const QString &word) {
        return service.search(word, {*VideoFile::fromFile(video)}).count(video) == 1;
    };
    write(QByteArray(1000, 'a'));
    SpeechTranscriptService service(dir.path());
    const VideoTranscriptEntry old = heardNow("harbour market");
    EXPECT_TRUE(service.storeIfCurrent(old));
    EXPECT_TRUE(finds(service, "harbour"));
    service.forgetStale(video); // still the file it was made of: kept
    EXPECT_TRUE(finds(service, "harbour"));

    write(QByteArray(600, 'b')); // replaced by other content, as a trim in place does
    EXPECT_FALSE(service.storeIfCurrent(old)) << "the words of the old content were stored for the new";
    service.forgetStale(video);
    EXPECT_FALSE(service.entries().contains(video));
    EXPECT_FALSE(finds(service, "harbour"));

    const VideoTranscriptEntry fresh = heardNow("mountain trail");
    EXPECT_TRUE(service.storeIfCurrent(fresh));
    service.forgetStale(video);
    EXPECT_TRUE(finds(service, "mountain"));
    QFile::remove(video);
    EXPECT_FALSE(service.storeIfCurrent(fresh));
    service.waitForSaves();
    EXPECT_EQ(SpeechTranscriptService(dir.path()).entries().value(video), fresh);
}

TEST(Transcription, GeneratedSpeechComesBackAsTimedWords)
{
    const QString clip = lktest::sandboxRoot() + "/speech.mp4";
    ASSERT_TRUE(makeSpeechClip(clip, "Welcome to the harbour. The weather today is sunny and warm. "
                                     "Seven boats arrived in the morning."));
    // English speech is transcribed whatever the interface language: the recogniser falls back to en-US.
    for (const AppLanguage language : {AppLanguage::ja, AppLanguage::de}) {
        const auto other = SpeechTranscriptService::transcribe(videoAt(clip), language, QString("/usr/bin/ffmpeg"));
        ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(other)) << std::get<TranscriptError>(other).message.toStdString();
        EXPECT_EQ(std::get<VideoTranscriptEntry>(other).localeIdentifier, "en_US");
        EXPECT_TRUE(std::get<VideoTranscriptEntry>(other).fullText.contains("weather"));
    }
    const auto result = SpeechTranscriptService::transcribe(videoAt(clip), AppLanguage::en, QString("/usr/bin/ffmpeg"));
    ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(result)) << std::get<TranscriptError>(result).message.toStdString();
    const VideoTranscriptEntry &e = std::get<VideoTranscriptEntry>(result);
    EXPECT_EQ(e.localeIdentifier, "en_US");
    EXPECT_EQ(e.videoID, videoAt(clip).id);
    for (const char *word : {"weather", "today", "morning"}) EXPECT_TRUE(e.fullText.contains(word)) << e.fullText.toStdString();
    ASSERT_FALSE(e.segments.isEmpty());
    for (qsizetype i = 1; i < e.segments.size(); ++i) EXPECT_GT(e.segments[i].start, e.segments[i - 1].start);
    // "weather" is said before "morning", and the segment holding it starts earlier.
    const auto startOf = [&](const char *word) {
        for (const TranscriptSegment &s : e.segments)
            if (s.text.contains(word)) return s.start;
        return -1.0;
    };
    EXPECT_LE(startOf("weather"), startOf("morning"));
    EXPECT_GT(startOf("morning"), 2.0);
    EXPECT_TRUE(speechTemporaryFiles().isEmpty());
}

// The sound of a file whose name is not UTF-8 is read from its exact bytes in process; the
// program route, which would get another name on its command line, is not taken.
TEST(SpeechAudioNames, ANameThatIsNotUtf8IsReadInProcessOnly)
{
    const QString dir = lktest::sandboxRoot() + "/raw-speech";
    QDir().mkpath(dir);
    ASSERT_TRUE(makeSpeechClip(dir + "/plain.mp4", "Hello world."));
    const QByteArray raw = QFile::encodeName(dir) + "/bad\xff.mp4";
    ASSERT_EQ(::rename(QFile::encodeName(dir + "/plain.mp4").constData(), raw.constData()), 0);
    size_t samples = 0;
    const auto count = [&](const int16_t *, size_t n) {
        samples += n;
        return true;
    };
    EXPECT_FALSE(SpeechAudio::decode(FileNames::decode(raw), std::nullopt, count).has_value());
    EXPECT_GT(samples, 0u);

    // Noise the libraries cannot read goes to the program, which is not started for this name.
    const QByteArray noise = QFile::encodeName(dir) + "/noise\xfe.mkv";
    {
        QFile f(dir + "/noise.mkv");
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, '\x5a'));
    }
    ASSERT_EQ(::rename(QFile::encodeName(dir + "/noise.mkv").constData(), noise.constData()), 0);
    EXPECT_EQ(SpeechAudio::decode(FileNames::decode(noise), QString("/usr/bin/ffmpeg"), count),
              SpeechAudio::Failure::extractionFailed);
}

TEST(Transcription, FailuresGiveTheirCodeAndLeaveNoTemporaryFile)
{
    const QString silent = lktest::sandboxRoot() + "/silent.mp4";
    ASSERT_TRUE(lktest::makeClip(silent, 2, 160, 120));
    const QString speech = lktest::sandboxRoot() + "/speech2.mp4";
    ASSERT_TRUE(makeSpeechClip(speech, "Hello world."));
    // Noise that no library nor ffmpeg can read.
    const QString noise = lktest::sandboxRoot() + "/noise.mkv";
    {
        QFile f(noise);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(4096, '\x5a'));
    }
    // A clip with sound whose moov box (the index of its streams) is zeroed: the demuxer
    // still opens it, with no stream at all.
    const QString noIndex = lktest::sandboxRoot() + "/no-index.mp4";
    {
        QFile in(speech);
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        QByteArray bytes = in.readAll();
        const qsizetype at = bytes.indexOf("moov");
        ASSERT_GE(at, 4);
        const qint64 size = qFromBigEndian<quint32>(bytes.constData() + at - 4);
        ASSERT_LE(at - 4 + size, bytes.size());
        bytes.replace(at + 4, size - 8, QByteArray(size - 8, '\0'));
        QFile out(noIndex);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(bytes);
    }
    struct Case {
        const char *what;
        QString path;
        AppLanguage language;
        bool cancel;
        int code;
        bool program = true; // the ffmpeg program is there to try after the libraries
    };
    const QList<Case> cases{
        {"no sound track", silent, AppLanguage::en, false, TranscriptError::noAudioTrack},
        {"cancelled", speech, AppLanguage::en, true, TranscriptError::cancelled},
        {"unreadable through the program too", noise, AppLanguage::en, false, TranscriptError::unreadableFile},
        {"its stream index destroyed", noIndex, AppLanguage::ja, false, TranscriptError::unreadableFile},
        {"its stream index destroyed, without the program", noIndex, AppLanguage::de, false,
         TranscriptError::unreadableFile, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto result = SpeechTranscriptService::transcribe(
            videoAt(c.path), c.language, c.program ? std::optional<QString>("/usr/bin/ffmpeg") : std::nullopt,
            [&] { return c.cancel; });
        ASSERT_TRUE(std::holds_alternative<TranscriptError>(result));
        EXPECT_EQ(std::get<TranscriptError>(result).code, c.code);
        // A damaged file is said to be one, in the window's language.
        if (c.code == TranscriptError::unreadableFile) {
            EXPECT_EQ(std::get<TranscriptError>(result).message, L10n::text("speech.unreadableFile", c.language));
        }
        EXPECT_TRUE(speechTemporaryFiles().isEmpty());
    }
}

namespace {

VideoTranscriptEntry spoken(const QString &id, const QList<TranscriptSegment> &segments)
{
    VideoTranscriptEntry e = entry(id);
    QStringList all;
    for (const TranscriptSegment &s : segments) all.append(s.text);
    e.fullText = all.join(' ');
    e.segments = segments;
    return e;
}

} // namespace

TEST(TranscriptSearch, WholeQueriesTermCoverageAndMoments)
{
    QTemporaryDir dir;
    SpeechTranscriptService service(dir.path());
    const VideoFile a = listed("/v/a.mp4");
    const VideoFile b = listed("/v/b.mp4");
    const VideoFile c = listed("/v/c.mp4");
    const VideoFile unlisted = listed("/v/unlisted.mp4");
    service.store(spoken(a.id, {{10.0, "the red boat sails"}, {12.0, "a red boat again"}, {12.5, "red boat once more"},
                                {30.0, "nothing here"}}));
    QList<TranscriptSegment> nine;
    for (int i = 0; i < 9; ++i) nine.append({100.0 + 10 * i, "harbour lights"});
    service.store(spoken(b.id, nine));
    service.store(spoken(c.id, {{1.0, "apples pears plums"}, {6.0, "cherries"}}));
    service.store(spoken(unlisted.id, {{1.0, "red boat"}}));
    const QList<VideoFile> listed{a, b, c};

    EXPECT_TRUE(service.search("   ", listed).isEmpty());

    // Whole match: 0.96; moments 2.5 s apart at least.
    SearchHitMap hits = service.search("red boat", listed);
    ASSERT_EQ(hits.keys(), QStringList{a.id});
    EXPECT_DOUBLE_EQ(hits[a.id].score, 0.96);
    QList<double> at;
    for (const VisualSearchMoment &m : hits[a.id].moments) at.append(m.timestamp);
    EXPECT_EQ(at, (QList<double>{10.0, 12.5}));
    EXPECT_EQ(hits[a.id].bestTimestamp, std::optional<double>(10.0));
    EXPECT_TRUE(hits[a.id].isSpeechMatch);
    EXPECT_FALSE(hits[a.id].isOCRMatch);

    // Nine matching segments far apart: six moments, the earliest first.
    hits = service.search("harbour lights", listed);
    ASSERT_TRUE(hits.contains(b.id));
    EXPECT_EQ(hits[b.id].moments.size(), 6);
    EXPECT_EQ(hits[b.id].bestTimestamp, std::optional<double>(100.0));

    // Three of four terms: found at 0.9; two of four: not found.
    hits = service.search("apples pears plums grapes", listed);
    ASSERT_TRUE(hits.contains(c.id));
    EXPECT_DOUBLE_EQ(hits[c.id].score, 0.9);
    EXPECT_FALSE(service.search("apples pears grapes melons", listed).contains(c.id));
}

namespace {

// The rules of the transcript search read literally, text by text, for comparison.
SearchHitMap literalSearch(const QString &rawQuery, const QList<VideoFile> &videos, const TranscriptMap &entries)
{
    SearchHitMap hits;
    const QString query = rawQuery.trimmed();
    if (query.isEmpty()) return hits;
    const QString normalizedQuery = VisualSearchService::normalize(query);
    const QStringList terms = VisualSearchService::tokens(query);
    for (const VideoFile &video : videos) {
        const auto it = entries.constFind(video.id);
        if (it == entries.cend() || it->fullText.isEmpty()) continue;
        const QString text = VisualSearchService::normalize(it->fullText);
        const bool whole = text.contains(normalizedQuery);
        if (!whole && SpeechTranscriptService::termCoverage(terms, text) < 0.75) continue;
        const double score = whole ? 0.96 : 0.9;
        VisualSearchHit hit;
        hit.score = score;
        hit.isSpeechMatch = true;
        for (const TranscriptSegment &s : it->segments) {
            const QString seg = VisualSearchService::normalize(s.text);
            bool matches = seg.contains(normalizedQuery);
            if (!matches && !terms.isEmpty())
                matches = std::all_of(terms.cbegin(), terms.cend(), [&](const QString &t) { return seg.contains(t); }) ||
                          std::any_of(terms.cbegin(), terms.cend(),
                                      [&](const QString &t) { return t.toUcs4().size() >= 4 && seg.contains(t); });
            if (!matches) continue;
            if (std::any_of(hit.moments.cbegin(), hit.moments.cend(),
                            [&](const VisualSearchMoment &m) { return std::fabs(m.timestamp - s.start) < 2.5; }))
                continue;
            hit.moments.append({s.start, score, false});
        }
        hit.moments = hit.moments.mid(0, 6);
        if (!hit.moments.isEmpty()) hit.bestTimestamp = hit.moments.first().timestamp;
        hits.insert(video.id, hit);
    }
    return hits;
}

QList<double> momentTimes(const VisualSearchHit &hit)
{
    QList<double> at;
    for (const VisualSearchMoment &m : hit.moments) at.append(m.timestamp);
    return at;
}

} // namespace

// Transcripts in Japanese (no spaces between words), German and English, searched by words
// typed in their own language, both as stored and as read back from the file at a later start.
// A transcript is searched only while the file listed at its path is the one it was made of:
// the same size, and a modification time within the two seconds whole seconds leave.
TEST(TranscriptSearch, OnlyATranscriptOfTheFileAsListedIsFound)
{
    QTemporaryDir dir;
    SpeechTranscriptService service(dir.path());
    service.store(spoken("/v/a.mp4", {{1.0, "the red boat sails"}}));
    const QDateTime made = QDateTime::fromSecsSinceEpoch(1700000001);
    const struct {
        const char *what;
        qint64 size;
        QDateTime modified;
        bool found;
    } cases[] = {
        {"the file heard", 1234, made, true},
        {"a second later", 1234, made.addMSecs(1400), true},
        {"another size", 1235, made, false},
        {"another time", 1234, made.addSecs(-30), false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const VideoFile video = *VideoFile::make("/v/a.mp4", c.size, c.modified, std::nullopt);
        EXPECT_EQ(service.search("red boat", {video}).contains(video.id), c.found);
    }
}

TEST(TranscriptSearch, WordsOfEachLanguageFindTheirSegment)
{
    QTemporaryDir dir;
    const VideoFile ja = listed("/v/ja.mp4");
    const VideoFile de = listed("/v/de.mp4");
    const VideoFile en = listed("/v/en.mp4");
    const QList<VideoFile> listed{ja, de, en};
    struct Case {
        const char *query;
        const VideoFile *video; // the only video found
        double score;
        QList<double> moments;
    };
    const Case cases[] = {
        {"港", &ja, 0.96, {4.5}},
        {"市場", &ja, 0.96, {4.5}},
        {"魚", &ja, 0.96, {9.0}},
        {"straße", &de, 0.96, {5.0}},
        {"Straße", &de, 0.96, {5.0}},
        {"MÜNCHEN", &de, 0.96, {0.0}},
        {"münchen", &de, 0.96, {0.0}},
        {"Grüße", &de, 0.96, {11.0}},
        {"große grüße", &de, 0.96, {11.0}},
        {"Hafen Straße", &de, 0.9, {5.0}},
        {"harbour", &en, 0.96, {0.0}},
        {"HARBOUR boats", &en, 0.9, {0.0}},
        {"market tomorrow", &en, 0.9, {6.0}},
    };
    const auto check = [&](const SpeechTranscriptService &service, const char *how) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.query) + " " + how);
            const SearchHitMap hits = service.search(QString::fromUtf8(c.query), listed);
            ASSERT_EQ(hits.keys(), QStringList{c.video->id});
            const VisualSearchHit &hit = hits[c.video->id];
            EXPECT_DOUBLE_EQ(hit.score, c.score);
            EXPECT_EQ(momentTimes(hit), c.moments);
            EXPECT_EQ(hit.bestTimestamp, std::optional<double>(c.moments.first()));
        }
        EXPECT_TRUE(service.search(QString::fromUtf8("港の駅"), listed).isEmpty()) << how;
        EXPECT_TRUE(service.search("Strasse", listed).isEmpty()) << how;
    };
    {
        SpeechTranscriptService service(dir.path());
        service.store(spoken(ja.id, {{0.0, "みなさん、こんにちは。"}, {4.5, "港の市場へようこそ"}, {9.0, "今日は魚が安いです"}}));
        service.store(spoken(de.id, {{0.0, "Guten Morgen aus München."},
                                     {5.0, "Die Straße am Hafen ist heute gesperrt."},
                                     {11.0, "Große Grüße an alle Zuschauer"}}));
        service.store(spoken(en.id, {{0.0, "Seven boats arrived in the harbour this morning"},
                                     {6.0, "The market opens early tomorrow"}}));
        check(service, "as stored");
        service.waitForSaves();
    }
    check(SpeechTranscriptService(dir.path()), "as read back");
}

// The search against the rules read literally, over many generated transcripts whose words mix
// scripts, letters outside the basic plane and repeats, with queries cut from them and beside them.
TEST(TranscriptSearch, AgreesWithTheRulesReadLiterally)
{
    QTemporaryDir dir;
    SpeechTranscriptService service(dir.path());
    const QStringList words{"harbour", "harb",   "our",    "Straße", "strasse", "MÜNCHEN", "港",     "市場",
                            "港の市場", "the",   "a",      "İstanbul", "ıı",     "😀",      "😀😀x",  "boatboat",
                            "boat",    "oatb",   "Grüße",  "e",      "ee",      "eee",     "zebra",  "crossing", "line\nbreak"};
    std::mt19937 rng(11);
    const auto pick = [&] { return words[int(rng() % words.size())]; };
    QList<VideoFile> videos;
    TranscriptMap stored;
    for (int v = 0; v < 5000; ++v) { // enough for the search to share them among threads
        const VideoFile video = listed(QStringLiteral("/v/%1.mp4").arg(v));
        QList<TranscriptSegment> segments;
        double at = 0;
        for (int s = 0, count = int(rng() % 12); s < count; ++s) {
            QStringList seg;
            for (int w = 0, n = 1 + int(rng() % 9); w < n; ++w) seg.append(pick());
            at += double(rng() % 50) / 10.0;
            segments.append({at, seg.join(rng() % 4 == 0 ? QString() : QStringLiteral(" "))});
        }
        VideoTranscriptEntry e = spoken(video.id, segments);
        if (v % 500 == 0) e.fullText += QStringLiteral(" zebra crossing"); // in the text, in no segment
        service.store(e);
        if (v % 9 == 0) { // a transcript made again replaces the earlier one
            std::reverse(segments.begin(), segments.end());
            e = spoken(video.id, segments.mid(0, 3));
            service.store(e);
        }
        stored.insert(video.id, e);
        if (v % 7 != 0) videos.append(video); // some are not asked about
    }
    QStringList queries{"harbour", "HARBOUR", "our harb", "港", "市場 港", "straße münchen", "😀", "x", "oat boat",
                        "eee", "the a", "istanbul", "line\nbreak", "break line", "zebra crossing", "boatboat harbour straße", "  grüße  "};
    for (int i = 0; i < 30; ++i) {
        const QString text = VisualSearchService::normalize(stored.value(videos[int(rng() % videos.size())].id).fullText);
        if (text.isEmpty()) continue;
        const qsizetype from = qsizetype(rng() % text.size());
        queries.append(text.mid(from, 1 + qsizetype(rng() % 24)));
    }
    const auto check = [&](const SpeechTranscriptService &searched, const char *how) {
        for (const QString &q : std::as_const(queries)) {
            SCOPED_TRACE(q.toStdString() + " " + how);
            EXPECT_EQ(searched.search(q, videos), literalSearch(q, videos, stored));
        }
    };
    check(service, "as stored");
    // Read back at a later start, then some transcribed again and new ones stored beside them.
    service.waitForSaves();
    SpeechTranscriptService later(dir.path());
    check(later, "as read back");
    for (int v = 0; v < 5100; v += 17) {
        const VideoFile video = listed(QStringLiteral("/v/%1.mp4").arg(v));
        const VideoTranscriptEntry e = spoken(video.id, {{1.0 * v, pick() + " " + pick()}, {2.0 * v, pick()}});
        later.store(e);
        stored.insert(video.id, e);
        if (v >= 5000) videos.append(video);
    }
    check(later, "stored after reading back");
}
