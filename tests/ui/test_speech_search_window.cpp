// Searching by spoken words in the real window: a generated clip that says a sentence is
// transcribed, the word is typed in visual search mode, and the clip is listed with its
// moment, which plays from there when clicked.

#include "UiFixture.h"
#include "search/SpeechTranscriptService.h"
#include "ui/inspector/InspectorPane.h"
#include "ui/inspector/InspectorPlayerView.h"
#include "ui/inspector/InspectorSections.h"
#include "ui/inspector/InspectorWidgets.h"
#include "ui/tree/LumenkitePane.h"
#include "ui/window/LumenkiteApp.h"
#include "media/VideoPlayerController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QLineEdit>
#include <QSettings>
#include <QTest>

#include <cmath>

using namespace uifx;

namespace {

bool makeSpeechClip(const QString &path, const QString &sentence)
{
    return lktest::cachedFile(path, "speech-clip-kal16-padded:" + sentence.toUtf8(), [&](const QString &out) {
        const QString wav = out + ".wav";
        if (lktest::runProgram("flite", {"-voice", "kal16", "-t", sentence, "-o", wav}) != 0) return false;
        // Three seconds of quiet first, so the words start well inside the clip.
        const bool ok = lktest::runProgram("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                                      "-i", wav, "-filter_complex", "[1:a]adelay=3000|3000,apad=pad_dur=1[a]",
                                                      "-map", "0:v", "-map", "[a]", "-shortest", "-c:v", "libx264",
                                                      "-pix_fmt", "yuv420p", "-c:a", "aac", out}) == 0;
        QFile::remove(wav);
        return ok;
    });
}

} // namespace

TEST(SpeechSearchWindow, ASpokenWordTypedInVisualSearchListsTheClipAndItsMoment)
{
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    const QString talk = home() + "/Videos/Talks/harbour.mp4";
    const QString quiet = home() + "/Videos/Talks/quiet.mp4";
    ASSERT_TRUE(makeSpeechClip(talk, "The weather today is sunny and warm. Seven boats arrived in the morning."));
    ASSERT_TRUE(lktest::makeClip(quiet, 3, 160, 120));
    const VideoFile talkVideo = *VideoFile::fromFile(talk);
    const VideoFile quietVideo = *VideoFile::fromFile(quiet);

    // The transcript, made on the device as the inspector's button makes it.
    const auto result = SpeechTranscriptService::transcribe(talkVideo, AppLanguage::en, QString("/usr/bin/ffmpeg"));
    ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(result));
    const VideoTranscriptEntry transcript = std::get<VideoTranscriptEntry>(result);
    ASSERT_TRUE(transcript.fullText.contains("weather")) << transcript.fullText.toStdString();
    SpeechTranscriptService::shared()->store(transcript);
    SpeechTranscriptService::shared()->waitForSaves();

    ContentViewParts parts;
    parts.treePane = [](AppState *s, QWidget *parent) -> QWidget * { return new LumenkitePane(s, parent); };
    parts.inspector = makeInspectorPane;
    LumenkiteApp app(parts);
    AppState *state = app.state();
    state->setShowOnboarding(false);
    state->setAllVideos({talkVideo, quietVideo});
    state->rebuildTree(true);
    app.show();
    QApplication::setActiveWindow(app.mainWindow());
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.mainWindow()));
    ASSERT_TRUE(waitFor([&] { return state->speechTranscripts().contains(talkVideo.id); }, 5000));

    // Visual search on from its shortcut, then the word typed into the search field.
    QTest::keyClick(app.mainWindow(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(state->isAISearchMode());
    auto *field = app.mainWindow()->findChild<QLineEdit *>("searchField");
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, "weather");
    ASSERT_TRUE(waitFor([&] { return !state->isAISearchRunning() && !state->aiSearchHits().isEmpty(); }, 5000));

    // Only the talking clip is listed, marked as a speech match with its moment.
    const QList<VideoFile> listed = state->filteredVideos();
    ASSERT_EQ(listed.size(), 1);
    EXPECT_EQ(listed.first().id, talkVideo.id);
    const VisualSearchHit hit = state->aiSearchHits().value(talkVideo.id);
    EXPECT_TRUE(hit.isSpeechMatch);
    ASSERT_TRUE(hit.bestTimestamp.has_value());
    // The words start after three quiet seconds, and within the sentence's length.
    EXPECT_GE(*hit.bestTimestamp, 2.5);
    EXPECT_LE(*hit.bestTimestamp, 12.0);

    // The inspector shows the moment; a click on it plays from there.
    state->selectVideo(talkVideo);
    InspectorPlayerView *inspector = nullptr;
    ASSERT_TRUE(waitFor([&] {
        inspector = app.mainWindow()->findChild<InspectorPlayerView *>();
        return inspector && !inspector->matchedMomentsSection()->chips().isEmpty();
    }, 5000));
    MomentChip *chip = inspector->matchedMomentsSection()->chips().first();
    EXPECT_DOUBLE_EQ(chip->moment().timestamp, *hit.bestTimestamp);
    chip->button()->click();
    VideoPlayerController *player = inspector->controller();
    EXPECT_TRUE(waitFor([&] { return player->isPlaying() && player->currentTime() >= *hit.bestTimestamp - 0.5; }, 10000));
}

// Stored transcripts in the three interface languages, as the speech model leaves them: each
// is found by a word of its own language (Japanese has no spaces between words), listed as a
// speech match at the second its segment starts, and its moment chip plays from there.
TEST(SpeechSearchWindow, TranscriptsInEachLanguageAreFoundByAWordOfTheirOwn)
{
    QSettings("Lumenkite", "Lumenkite").setValue("Lumenkite.hasCompletedOnboarding", true);
    struct Clip {
        const char *name, *locale;
        QList<TranscriptSegment> segments;
        const char *query;
        double moment;
    };
    const QList<Clip> clips = {
        {"minato.mp4", "ja_JP", {{1.0, "こんにちは"}, {6.0, "港の市場へようこそ"}}, "港", 6.0},
        {"hafen.mp4", "de_DE", {{2.0, "Guten Morgen"}, {7.0, "Willkommen im Hafen von Hamburg"}}, "Hafen", 7.0},
        {"harbour.mp4", "en_US", {{0.5, "Good morning"}, {8.0, "Welcome to the harbour market"}}, "harbour", 8.0},
    };
    QList<VideoFile> videos;
    for (const Clip &c : clips) {
        const QString path = home() + "/Videos/Languages/" + c.name;
        ASSERT_TRUE(lktest::makeClip(path, 12, 160, 120));
        const VideoFile video = *VideoFile::fromFile(path);
        VideoTranscriptEntry entry;
        entry.videoID = video.id;
        entry.fileSize = video.fileSize;
        entry.modifiedTimestamp = std::round(double(video.modifiedDate.toMSecsSinceEpoch()) / 1000.0);
        entry.localeIdentifier = c.locale;
        entry.segments = c.segments;
        QStringList all;
        for (const TranscriptSegment &s : c.segments) all << s.text;
        entry.fullText = all.join(' ');
        SpeechTranscriptService::shared()->store(entry);
        videos << video;
    }
    SpeechTranscriptService::shared()->waitForSaves();

    ContentViewParts parts;
    parts.treePane = [](AppState *s, QWidget *parent) -> QWidget * { return new LumenkitePane(s, parent); };
    parts.inspector = makeInspectorPane;
    LumenkiteApp app(parts);
    AppState *state = app.state();
    state->setShowOnboarding(false);
    state->setAllVideos(videos);
    state->rebuildTree(true);
    app.show();
    QApplication::setActiveWindow(app.mainWindow());
    ASSERT_TRUE(QTest::qWaitForWindowActive(app.mainWindow()));
    ASSERT_TRUE(waitFor([&] {
        return std::all_of(videos.cbegin(), videos.cend(), [&](const VideoFile &v) { return state->speechTranscripts().contains(v.id); });
    }, 5000));
    QTest::keyClick(app.mainWindow(), Qt::Key_A, Qt::ControlModifier | Qt::ShiftModifier);
    ASSERT_TRUE(state->isAISearchMode());
    auto *field = app.mainWindow()->findChild<QLineEdit *>("searchField");
    ASSERT_NE(field, nullptr);

    for (qsizetype i = 0; i < clips.size(); ++i) {
        const Clip &c = clips[i];
        SCOPED_TRACE(c.query);
        field->setFocus();
        field->clear();
        // Typed key by key; each key carries its text, as an input method's would.
        for (const QChar ch : QString::fromUtf8(c.query))
            QTest::sendKeyEvent(QTest::Click, field, Qt::Key_unknown, QString(ch), Qt::NoModifier);
        ASSERT_TRUE(waitFor([&] { return !state->isAISearchRunning() && state->aiSearchHits().contains(videos[i].id); }, 5000));
        EXPECT_TRUE(state->filteredVideos().contains(videos[i]));
        const VisualSearchHit hit = state->aiSearchHits().value(videos[i].id);
        EXPECT_TRUE(hit.isSpeechMatch);
        ASSERT_TRUE(hit.bestTimestamp.has_value());
        EXPECT_DOUBLE_EQ(*hit.bestTimestamp, c.moment);

        state->selectVideo(videos[i]);
        InspectorPlayerView *inspector = nullptr;
        ASSERT_TRUE(waitFor([&] {
            inspector = app.mainWindow()->findChild<InspectorPlayerView *>();
            return inspector && !inspector->matchedMomentsSection()->chips().isEmpty() &&
                   inspector->matchedMomentsSection()->chips().first()->moment().timestamp == c.moment;
        }, 5000));
        inspector->matchedMomentsSection()->chips().first()->button()->click();
        VideoPlayerController *player = inspector->controller();
        EXPECT_TRUE(waitFor([&] { return player->isPlaying() && player->currentTime() >= c.moment - 0.5; }, 10000));
        player->pause();
    }
}
