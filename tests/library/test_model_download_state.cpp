// The state's side of the model download and of transcription: events folded into the
// progress fields, a cancelled job reading nothing more, one job per video.

#include "library/AppServices.h"
#include "library/AppState.h"
#include "library/L10n.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QMutex>
#include <QSemaphore>
#include <QTest>
#include <QThread>

namespace {

ModelDownloadEvent event(ModelDownloadEvent::Kind kind, double fraction = 0, qint64 done = 0, qint64 total = 0,
                         qint64 installed = 0, const QString &text = {})
{
    return {kind, fraction, done, total, installed, text};
}

// Hands the test the event sink of each started download, and counts cancels and reloads.
struct FakeServices : OnDeviceSearchServices {
    std::vector<std::function<void(const ModelDownloadEvent &)>> sinks;
    int cancels = 0, reloads = 0;
    bool clipInstalled = false, speechInstalled = false;
    qint64 modelBytes = 0, speechBytes = 0;
    QMutex mutex;
    QList<AppLanguage> transcribeLanguages;
    QSemaphore release;
    std::optional<VideoTranscriptEntry> result;
    QList<VideoTranscriptEntry> stored;
    // When set, a transcription runs until it is cancelled (a film, a stalled helper), and
    // notes that it was.
    bool untilCancelled = false;
    std::atomic<int> sawCancel{0};
    bool fileStillTheSame = true;
    QStringList forgotten;

    std::function<void()> startModelDownload(std::function<void(const ModelDownloadEvent &)> onEvent) override
    {
        sinks.push_back(std::move(onEvent));
        return [this] { ++cancels; };
    }
    void reloadMobileCLIPService() override { ++reloads; }
    bool isModelInstalled() override { return clipInstalled; }
    bool isSpeechModelInstalled() override { return speechInstalled; }
    qint64 installedSizeBytes() override { return modelBytes; }
    qint64 speechModelSizeBytes() override { return speechBytes; }
    std::optional<VideoTranscriptEntry> transcribe(const VideoFile &video, AppLanguage language,
                                                   const std::function<bool()> &cancelled,
                                                   const std::function<void(int, int)> &progress, QString *error) override
    {
        {
            QMutexLocker lock(&mutex);
            transcribeLanguages << language;
        }
        if (untilCancelled) {
            for (int i = 0; i < 6000 && !cancelled(); ++i) QThread::msleep(10);
            if (!cancelled()) return result;
            ++sawCancel;
            *error = "cancelled";
            return std::nullopt;
        }
        release.acquire();
        if (!result) *error = "no audio track";
        if (result) result->videoID = video.id;
        return result;
    }
    bool storeTranscript(const VideoTranscriptEntry &entry) override
    {
        QMutexLocker lock(&mutex);
        if (!fileStillTheSame) return false;
        stored << entry;
        return true;
    }
    void forgetContent(const QString &videoID) override
    {
        QMutexLocker lock(&mutex);
        forgotten << videoID;
    }
};

class ModelDownloadStateTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fake = std::make_shared<FakeServices>();
        AppState::Services services;
        services.onDeviceSearch = fake;
        state = std::make_unique<AppState>(services);
    }
    QString toast() const { return state->activeToast() ? state->activeToast()->message : QString(); }
    std::shared_ptr<FakeServices> fake;
    std::unique_ptr<AppState> state;
};

TEST_F(ModelDownloadStateTest, FoldsEventsIntoProgressAndEndsWithAReadyToast)
{
    state->downloadAIModel();
    state->downloadAIModel(); // a second press while the first runs starts nothing
    ASSERT_EQ(fake->sinks.size(), 1u);
    EXPECT_TRUE(state->isDownloadingAIModel());
    EXPECT_EQ(state->aiModelDownloadStage(), L10n::text("ai.stageConnecting", AppLanguage::en));

    auto &sink = fake->sinks[0];
    sink(event(ModelDownloadEvent::Kind::progress, 0.9, 12'300'000, 398'000'000, 0, "own stage text"));
    EXPECT_DOUBLE_EQ(state->aiModelDownloadProgress(), 0.9);
    EXPECT_EQ(state->aiModelDownloadStage(), formatByteCount(12'300'000) + " / " + formatByteCount(398'000'000));
    sink(event(ModelDownloadEvent::Kind::compiling, 0, 0, 0, 0, "own stage text"));
    EXPECT_DOUBLE_EQ(state->aiModelDownloadProgress(), 0.95);
    EXPECT_EQ(state->aiModelDownloadStage(), L10n::text("ai.stageCompiling", AppLanguage::en));
    sink(event(ModelDownloadEvent::Kind::completed, 0, 0, 0, 200'000'000));
    EXPECT_FALSE(state->isDownloadingAIModel());
    EXPECT_DOUBLE_EQ(state->aiModelDownloadProgress(), 1.0);
    EXPECT_TRUE(state->aiModelDownloadStage().isEmpty());
    EXPECT_EQ(fake->reloads, 1);
    EXPECT_EQ(toast(), "MobileCLIP-S2 ready (" + formatByteCount(200'000'000) + ")");
    EXPECT_FALSE(state->activeToast()->isError);

    // Done: a new press starts a new download.
    state->downloadAIModel();
    EXPECT_EQ(fake->sinks.size(), 2u);
}

// The ready toast names the models the download installed (it fetches only what is missing),
// with their size, and the state knows each model's size for the texts that name them.
TEST_F(ModelDownloadStateTest, TheReadyToastNamesWhatWasInstalled)
{
    const struct {
        bool scene, speech;
        const char *toast;
    } cases[] = {
        {true, false, "MobileCLIP-S2 ready"},
        {false, true, "Whisper base ready"},
        {true, true, "MobileCLIP-S2 and Whisper base ready"},
    };
    for (const auto &c : cases) {
        state->downloadAIModel();
        ModelDownloadEvent done = event(ModelDownloadEvent::Kind::completed, 0, 0, 0, 290'403'936);
        done.sceneModel = c.scene;
        done.speechModel = c.speech;
        fake->sinks.back()(done);
        EXPECT_EQ(toast(), QString(c.toast) + " (" + formatByteCount(290'403'936) + ")");
    }

    const struct {
        bool clip, speech;
        qint64 all, speechBytes, sceneExpected, speechExpected;
    } sizes[] = {
        {true, true, 690'000'000, 290'000'000, 400'000'000, 290'000'000},
        {false, true, 290'000'000, 290'000'000, 0, 290'000'000},
        {true, false, 400'000'000, 0, 400'000'000, 0},
        {false, false, 0, 0, 0, 0},
    };
    for (const auto &c : sizes) {
        fake->clipInstalled = c.clip;
        fake->speechInstalled = c.speech;
        fake->modelBytes = c.all;
        fake->speechBytes = c.speechBytes;
        state->refreshAIModelStatus();
        EXPECT_EQ(state->sceneModelInstalledBytes(), c.sceneExpected);
        EXPECT_EQ(state->speechModelInstalledBytes(), c.speechExpected);
    }
}

TEST_F(ModelDownloadStateTest, CancelAndFailureReturnToIdle)
{
    state->downloadAIModel();
    fake->sinks[0](event(ModelDownloadEvent::Kind::progress, 0.5, 1, 2));
    state->cancelAIModelDownload();
    EXPECT_EQ(fake->cancels, 1);
    EXPECT_FALSE(state->isDownloadingAIModel());
    EXPECT_DOUBLE_EQ(state->aiModelDownloadProgress(), 0);
    EXPECT_TRUE(state->aiModelDownloadStage().isEmpty());
    // Late events of the cancelled job change nothing.
    fake->sinks[0](event(ModelDownloadEvent::Kind::progress, 0.7, 1, 2));
    fake->sinks[0](event(ModelDownloadEvent::Kind::completed, 0, 0, 0, 5));
    EXPECT_FALSE(state->isDownloadingAIModel());
    EXPECT_DOUBLE_EQ(state->aiModelDownloadProgress(), 0);
    EXPECT_EQ(fake->reloads, 0);

    state->downloadAIModel();
    fake->sinks[1](event(ModelDownloadEvent::Kind::progress, 0.5, 1, 2));
    const QString failure = "Download failed: Server answer: HTTP 404";
    fake->sinks[1](event(ModelDownloadEvent::Kind::failed, 0, 0, 0, 0, failure));
    EXPECT_FALSE(state->isDownloadingAIModel());
    EXPECT_DOUBLE_EQ(state->aiModelDownloadProgress(), 0);
    EXPECT_TRUE(state->aiModelDownloadStage().isEmpty());
    EXPECT_EQ(toast(), failure);
    EXPECT_TRUE(state->activeToast()->isError);
    // The failure outlasts its toast, until a retry starts.
    state->dismissToast();
    EXPECT_EQ(state->aiModelDownloadError(), failure);
    state->downloadAIModel();
    EXPECT_TRUE(state->aiModelDownloadError().isEmpty());
    fake->sinks[2](event(ModelDownloadEvent::Kind::failed, 0, 0, 0, 0, failure));
    EXPECT_EQ(state->aiModelDownloadError(), failure);

    // The sinks the services keep do not keep the services alive: once the state is gone,
    // only this test holds them (otherwise the two would never be freed).
    state.reset();
    EXPECT_EQ(fake.use_count(), 1);
    fake->sinks[1](event(ModelDownloadEvent::Kind::completed, 0, 0, 0, 5)); // reaches no state
    EXPECT_EQ(fake->reloads, 0);
}

// Either model missing leaves the models not installed, so the download is offered again,
// while the scene model alone still counts for what needs only it; what is installed has a
// size to remove. A download that brings the missing one makes them complete.
TEST_F(ModelDownloadStateTest, AMissingModelLeavesTheModelsNotInstalled)
{
    struct Case {
        const char *name;
        bool clip, speech;
        bool complete;
    };
    const std::vector<Case> cases = {
        {"neither", false, false, false},
        {"scene model only", true, false, false},
        {"speech model only", false, true, false},
        {"both", true, true, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake->clipInstalled = c.clip;
        fake->speechInstalled = c.speech;
        fake->modelBytes = c.clip || c.speech ? 290'000'000 : 0;
        state->refreshAIModelStatus();
        EXPECT_EQ(state->areOnDeviceModelsInstalled(), c.complete);
        EXPECT_EQ(state->isMobileCLIPInstalled(), c.clip);
        EXPECT_EQ(state->isSpeechModelInstalled(), c.speech);
        EXPECT_EQ(state->aiModelInstalledSizeText(),
                  c.clip || c.speech ? std::optional<QString>(formatByteCount(290'000'000)) : std::nullopt);
    }

    fake->clipInstalled = true;
    fake->speechInstalled = false;
    state->refreshAIModelStatus();
    state->downloadAIModel();
    ASSERT_EQ(fake->sinks.size(), 1u);
    fake->speechInstalled = true;
    fake->sinks[0](event(ModelDownloadEvent::Kind::completed, 0, 0, 0, 688'000'000));
    EXPECT_TRUE(state->areOnDeviceModelsInstalled());
    EXPECT_FALSE(state->isDownloadingAIModel());
}

// One job per video however often it is asked; the outcome lands in the transcripts, the
// toast and the busy set, for speech, silence and failure alike.
TEST_F(ModelDownloadStateTest, TranscribesEachVideoOnce)
{
    const VideoFile video = *VideoFile::make("/v/a.mp4", 100, QDateTime::currentDateTime(), std::nullopt);
    VideoTranscriptEntry spoken;
    spoken.fullText = "hello there";
    spoken.segments = {TranscriptSegment{}, TranscriptSegment{}};
    struct Case {
        const char *name;
        std::optional<VideoTranscriptEntry> result;
        QString toast;
        bool isError;
    };
    const std::vector<Case> cases = {
        {"speech", spoken, L10n::text("speech.transcript", AppLanguage::ja) + " (2)", false},
        {"silence", VideoTranscriptEntry{}, L10n::text("speech.noSpeech", AppLanguage::ja), false},
        {"failure", std::nullopt, "no audio track", true},
    };
    state->setLanguage(AppLanguage::ja);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        fake->result = c.result;
        fake->transcribeLanguages.clear();
        state->setSpeechTranscripts({});
        state->transcribeSelected(video);
        state->transcribeSelected(video);
        EXPECT_TRUE(state->transcribingVideoIDs().contains(video.id));
        fake->release.release();
        ASSERT_TRUE(lktest::waitFor([&] { return state->transcribingVideoIDs().isEmpty(); }));
        EXPECT_EQ(fake->transcribeLanguages, QList<AppLanguage>{AppLanguage::ja});
        EXPECT_EQ(toast(), c.toast);
        EXPECT_EQ(state->activeToast()->isError, c.isError);
        EXPECT_EQ(state->speechTranscripts().contains(video.id), bool(c.result));
    }
    EXPECT_EQ(fake->stored.size(), 2);
}

// A transcription that would run for minutes stops when its Cancel is pressed and when the
// program quits (the state goes): it leaves the busy set, stores nothing and says nothing. A
// new one of the same video after a cancel is not mistaken for the old one.
TEST_F(ModelDownloadStateTest, ATranscriptionStopsWhenCancelledOrQuit)
{
    const VideoFile video = *VideoFile::make("/v/film.mp4", 100, QDateTime::currentDateTime(), std::nullopt);
    VideoTranscriptEntry spoken;
    spoken.fullText = "hello there";
    spoken.segments = {TranscriptSegment{}};
    fake->result = spoken;
    fake->untilCancelled = true;
    struct Case {
        const char *how;
        std::function<void()> stop;
    };
    const std::vector<Case> cases = {
        {"its Cancel", [&] { state->cancelTranscription(video.id); }},
        {"quitting", [&] { state.reset(); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.how);
        fake->sawCancel = 0;
        fake->transcribeLanguages.clear();
        state->transcribeSelected(video);
        ASSERT_TRUE(lktest::waitFor([&] { QMutexLocker lock(&fake->mutex); return !fake->transcribeLanguages.isEmpty(); }));
        c.stop();
        if (state) {
            EXPECT_FALSE(state->transcribingVideoIDs().contains(video.id));
        }
        ASSERT_TRUE(lktest::waitFor([&] { return fake->sawCancel == 1; }, 10'000)) << "the transcription ran on";
        if (!state) continue;
        QTest::qWait(100); // what the ended job would post
        EXPECT_TRUE(state->transcribingVideoIDs().isEmpty());
        EXPECT_FALSE(state->activeToast());
        EXPECT_TRUE(state->speechTranscripts().isEmpty());

        // Asked again, it runs as new: the old job's end does not end this one.
        fake->untilCancelled = false;
        state->transcribeSelected(video);
        EXPECT_TRUE(state->transcribingVideoIDs().contains(video.id));
        fake->release.release();
        ASSERT_TRUE(lktest::waitFor([&] { return state->transcribingVideoIDs().isEmpty(); }));
        EXPECT_TRUE(state->speechTranscripts().contains(video.id));
        fake->untilCancelled = true;
    }
    EXPECT_EQ(fake->stored.size(), 1);
}

// Words heard from a file that was replaced meanwhile are not stored or shown, and the user is
// told; the program's own trim or compression over a transcribed file drops its transcript, in
// the state and in the stored ones.
TEST_F(ModelDownloadStateTest, ATranscriptGoesWithTheContentItWasMadeOf)
{
    const VideoFile video = *VideoFile::make("/v/clip.mp4", 5000, QDateTime::currentDateTime(), std::nullopt);
    VideoTranscriptEntry spoken;
    spoken.fullText = "hello there";
    spoken.segments = {TranscriptSegment{}};
    fake->result = spoken;
    fake->fileStillTheSame = false;
    state->transcribeSelected(video);
    fake->release.release();
    ASSERT_TRUE(lktest::waitFor([&] { return state->transcribingVideoIDs().isEmpty(); }));
    EXPECT_FALSE(state->speechTranscripts().contains(video.id));
    EXPECT_EQ(toast(), L10n::text("speech.fileChanged", AppLanguage::en));
    EXPECT_TRUE(state->activeToast()->isError);

    struct Case {
        const char *edit;
        bool replaced;
        std::function<void(const VideoFile &)> apply;
    };
    const std::vector<Case> cases = {
        {"trim in place", true, [&](const VideoFile &v) { state->applyTrimExport(v, v.url(), 2000, true); }},
        {"compression in place", true,
         [&](const VideoFile &v) { state->applyCompressionResults({v, v.url(), 5000, 1000, true, false, false, {}}); }},
        {"trim to a new file", false,
         [&](const VideoFile &v) { state->applyTrimExport(v, QUrl::fromLocalFile("/v/clip_trimmed.mp4"), 2000, false); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.edit);
        {
            QMutexLocker lock(&fake->mutex);
            fake->forgotten.clear();
        }
        VideoTranscriptEntry old = spoken;
        old.videoID = video.id;
        state->setSpeechTranscripts({{video.id, old}});
        c.apply(video);
        EXPECT_EQ(state->speechTranscripts().contains(video.id), !c.replaced);
        if (!c.replaced) continue;
        EXPECT_TRUE(lktest::waitFor([&] { QMutexLocker lock(&fake->mutex); return fake->forgotten == QStringList{video.id}; }));
    }
}

} // namespace
