// Transcription through the speech model's helper, against a stand-in helper that speaks the
// pipe protocol: what it is sent, what is recorded from its answer, how its end is met.

#include "library/L10n.h"
#include "search/SpeechAudio.h"
#include "search/SpeechHelperClient.h"
#include "search/SpeechModelManager.h"
#include "search/SpeechTranscriptService.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QThread>

#include <atomic>
#include <csignal>
#include <thread>

namespace {

QString workDir()
{
    const QString dir = lktest::sandboxRoot() + "/fake-speech";
    QDir().mkpath(dir);
    return dir;
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A helper that reads each request's samples and counts them into `received`, keeps the
// request line in `requests`, then says `answer` (lines of the protocol). `onLoad` runs before
// it says it is ready.
QString fakeHelper(const QString &answer, const QString &onLoad = {})
{
    const QString dir = workDir();
    return lktest::writeScript(dir + "/lumenkite-speech", QStringLiteral(R"(
[ "$1" = check ] && exit 0
%1
echo '{"ready":true}'
while IFS= read -r line; do
  echo "$line" >> '%2/requests'
  n=${line#*\"samples\":}; n=${n%%,*}; n=${n%%\}*}
  head -c $((n * 2)) | wc -c >> '%2/received'
  %3
done
)").arg(onLoad, dir, answer));
}

QString answerIn(const QString &language)
{
    return QStringLiteral(R"(echo '{"language":"%1","probability":0.9}'
  echo '{"progress":0.5}'
  echo '{"start":0.0,"end":2.0,"text":" Welcome to the harbour. "}'
  echo '{"start":0.5,"end":0.6,"text":"  "}'
  echo '{"start":0.8,"end":1.2,"text":" 港の市場へようこそ"}'
  echo '{"start":29.0,"end":30.0,"text":" after the end"}'
  echo '{"done":true}')")
        .arg(language);
}

// A clip whose sound track says `sentence` (flite), over a generated picture.
bool makeSpeechClip(const QString &path, const QString &sentence)
{
    return lktest::cachedFile(path, "speech-clip-kal16:" + sentence.toUtf8(), [&](const QString &out) {
        const QString wav = out + ".wav";
        if (lktest::runProgram("flite", {"-voice", "kal16", "-t", sentence, "-o", wav}) != 0) return false;
        const bool ok = lktest::runProgram("ffmpeg", {"-y", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                                      "-i", wav, "-shortest", "-c:v", "libx264", "-pix_fmt", "yuv420p",
                                                      "-c:a", "aac", out}) == 0;
        QFile::remove(wav);
        return ok;
    });
}

QString speechClip()
{
    const QString clip = lktest::sandboxRoot() + "/harbour.mp4";
    EXPECT_TRUE(makeSpeechClip(clip, "Welcome to the harbour."));
    return clip;
}

qint64 decodedSamples(const QString &clip)
{
    qint64 count = 0;
    SpeechAudio::decode(clip, QString("/usr/bin/ffmpeg"), [&](const int16_t *, size_t n) {
        count += qint64(n);
        return true;
    });
    return count;
}

SpeechTranscriptService::Result transcribe(const QString &clip, AppLanguage language,
                                           const std::shared_ptr<SpeechHelperClient> &client)
{
    return SpeechTranscriptService::transcribe(*VideoFile::fromFile(clip), language, QString("/usr/bin/ffmpeg"), {}, client);
}

void clearRecords()
{
    QFile::remove(workDir() + "/requests");
    QFile::remove(workDir() + "/received");
}

bool processGone(qint64 pid) { return ::kill(pid_t(pid), 0) != 0; }

} // namespace

// Every sample is sent with the interface language as the hint; the locale recorded is the
// language the helper heard (a Japanese or German window transcribes English speech as
// English), the segments keep their start times, and blank ones and ones that would start
// after the sound has ended are dropped.
TEST(SpeechModelTranscription, SendsTheSoundAndRecordsTheLanguageHeard)
{
    const QString clip = speechClip();
    const qint64 samples = decodedSamples(clip);
    ASSERT_GT(samples, 16000);
    struct Case {
        AppLanguage interface;
        const char *heard;
        const char *locale;
    };
    const std::vector<Case> cases = {
        {AppLanguage::en, "en", "en_US"}, {AppLanguage::ja, "en", "en_US"}, {AppLanguage::de, "en", "en_US"},
        {AppLanguage::en, "ja", "ja_JP"}, {AppLanguage::ja, "de", "de_DE"}, {AppLanguage::de, "fr", "fr"},
    };
    for (const Case &c : cases) {
        const QString hint = AppLanguageInfo::rawValue(c.interface);
        SCOPED_TRACE(hint.toStdString() + " window, " + c.heard + " heard");
        clearRecords();
        auto client = std::make_shared<SpeechHelperClient>(fakeHelper(answerIn(c.heard)), workDir());
        const auto result = transcribe(clip, c.interface, client);
        ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(result)) << std::get<TranscriptError>(result).message.toStdString();
        const VideoTranscriptEntry &e = std::get<VideoTranscriptEntry>(result);
        EXPECT_EQ(e.localeIdentifier, c.locale);
        EXPECT_EQ(e.segments, (QList<TranscriptSegment>{{0.0, "Welcome to the harbour."}, {0.8, "港の市場へようこそ"}}));
        EXPECT_EQ(e.fullText, "Welcome to the harbour. 港の市場へようこそ");
        EXPECT_EQ(readFile(workDir() + "/requests").trimmed(),
                  QStringLiteral(R"({"samples":%1,"hint":"%2"})").arg(samples).arg(hint).toUtf8());
        EXPECT_EQ(readFile(workDir() + "/received").trimmed().toLongLong(), samples * 2);
    }
    EXPECT_TRUE(QDir(QDir::tempPath()).entryList({"Lumenkite-Speech-*"}, QDir::Files).isEmpty());
}

// The language the helper reports comes from the model's own token table: only a language
// the speech model knows is recorded; anything else records the language asked for. Every
// transcript names the engine that made it.
TEST(SpeechModelTranscription, RecordsOnlyAKnownLanguageAndTheEngine)
{
    const QString clip = speechClip();
    struct Case {
        AppLanguage interface;
        const char *heard;
        const char *locale;
    };
    const std::vector<Case> cases = {
        {AppLanguage::en, "haw", "haw"},   {AppLanguage::de, "yue", "yue"}, {AppLanguage::ja, "xx", "ja_JP"},
        {AppLanguage::de, "../../x", "de_DE"}, {AppLanguage::en, "FR", "en_US"}, {AppLanguage::ja, "en_US", "ja_JP"},
        {AppLanguage::de, "", "de_DE"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string("heard \"") + c.heard + "\"");
        clearRecords();
        auto client = std::make_shared<SpeechHelperClient>(fakeHelper(answerIn(c.heard)), workDir());
        const auto result = transcribe(clip, c.interface, client);
        ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(result)) << std::get<TranscriptError>(result).message.toStdString();
        EXPECT_EQ(std::get<VideoTranscriptEntry>(result).localeIdentifier, c.locale);
        EXPECT_EQ(std::get<VideoTranscriptEntry>(result).engine, kSpeechModelEngineName);
    }
}

// A helper that crashes, refuses its model or fails one request ends that transcription with
// its own message. One that ended is started afresh by the next transcription, which works;
// one that only failed the request keeps running.
TEST(SpeechModelTranscription, AHelperThatFailsEndsOnlyThatTranscription)
{
    const QString clip = speechClip();
    struct Case {
        const char *what;
        QString answer, onLoad;
        const char *key;
        const char *detail;
        bool ends = true;
    };
    const std::vector<Case> cases = {
        {"crash", "kill -SEGV $$", {}, "speech.helperStopped", "signal 11"},
        {"crash at load", {}, "exit 1", "speech.helperStopped", "code 1"},
        {"refused model", {}, R"(echo '{"ready":false,"error":"model.encoder.conv1.weight has a bad shape"}'; exit 3)",
         "speech.modelRefused", "model.encoder.conv1.weight has a bad shape"},
        {"failed request", R"(echo '{"done":false,"error":"the audio is too long"}')", {}, "speech.helperFailed",
         "the audio is too long", false},
        {"unreadable answer", "echo 'not json'", {}, "speech.helperStopped", "unreadable"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto client = std::make_shared<SpeechHelperClient>(fakeHelper(c.answer, c.onLoad), workDir());
        const auto failed = transcribe(clip, AppLanguage::de, client);
        ASSERT_TRUE(std::holds_alternative<TranscriptError>(failed));
        const TranscriptError &error = std::get<TranscriptError>(failed);
        EXPECT_EQ(error.code, TranscriptError::recognizerFailed);
        EXPECT_TRUE(error.message.startsWith(L10n::text(c.key, AppLanguage::de))) << error.message.toStdString();
        EXPECT_TRUE(error.message.contains(c.detail)) << error.message.toStdString();
        if (!c.ends) {
            EXPECT_GT(client->processId(), 0);
            continue;
        }
        EXPECT_EQ(client->processId(), -1);

        fakeHelper(answerIn("de"));
        const auto next = transcribe(clip, AppLanguage::de, client);
        ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(next)) << std::get<TranscriptError>(next).message.toStdString();
        EXPECT_EQ(std::get<VideoTranscriptEntry>(next).localeIdentifier, "de_DE");
    }
}

// The helper starts with the first transcription, serves the next ones, and ends once idle;
// a later transcription starts it again, as it does after the helper was killed while it waited. Without the installed model there is no client, so
// the English recogniser is used.
TEST(SpeechModelTranscription, TheHelperRunsOnlyWhileNeeded)
{
    EXPECT_FALSE(SpeechModelManager::isInstalled());
    EXPECT_FALSE(SpeechHelperClient::shared());
    const QString clip = speechClip();
    auto client = std::make_shared<SpeechHelperClient>(fakeHelper(answerIn("en")), workDir(), 1500);
    EXPECT_EQ(client->processId(), -1);
    ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(transcribe(clip, AppLanguage::en, client)));
    const qint64 first = client->processId();
    ASSERT_GT(first, 0);
    ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(transcribe(clip, AppLanguage::en, client)));
    EXPECT_EQ(client->processId(), first);
    ASSERT_TRUE(lktest::waitFor([&] { return client->processId() == -1 && processGone(first); }, 10000));
    // One killed while it waited is replaced by the next transcription.
    ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(transcribe(clip, AppLanguage::en, client)));
    const qint64 killed = client->processId();
    ASSERT_EQ(::kill(pid_t(killed), SIGKILL), 0);
    QThread::msleep(200); // gone, not yet reaped
    ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(transcribe(clip, AppLanguage::en, client)));
    EXPECT_NE(client->processId(), killed);
    ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(transcribe(clip, AppLanguage::en, client)));
    const qint64 second = client->processId();
    EXPECT_GT(second, 0);
    client.reset();
    EXPECT_TRUE(processGone(second));
}

// The helper of this build with the small fixture model: its check passes on the model and
// refuses a damaged one with the reason, and a transcription through it gives segments that
// lie within the sound and a locale of the table (the small model's weights are random, so
// what it hears says nothing).
TEST(SpeechModelTranscription, TheBuildsHelperRunsTheSmallModel)
{
    const QString program = SpeechModelManager::helperProgram();
    ASSERT_FALSE(program.isEmpty());
    const QString folder = lktest::sandboxRoot() + "/small-speech-model";
    QDir().mkpath(folder);
    const QString fixtures = QDir::cleanPath(LK_TEST_DATA_DIR "/whisper");
    for (const auto &[name, fixture] : std::vector<std::pair<QString, QString>>{
             {"model.safetensors", "tiny-whisper.safetensors"}, {"config.json", "config.json"},
             {"vocab.json", "vocab.json"}, {"added_tokens.json", "added_tokens.json"}})
        ASSERT_TRUE(QFile::copy(fixtures + "/" + fixture, folder + "/" + name));
    EXPECT_FALSE(SpeechModelManager::verifyFolder(folder));
    const std::optional<QString> checked = SpeechModelManager::runCheck(program, folder);
    EXPECT_FALSE(checked) << checked->toStdString();

    const QString damaged = lktest::sandboxRoot() + "/damaged-speech-model";
    QDir().mkpath(damaged);
    for (const QString &name : QDir(folder).entryList(QDir::Files)) QFile::copy(folder + "/" + name, damaged + "/" + name);
    {
        // A copy keeps its source's permissions, and the data may be read-only to this user
        // (installed, or another user's checkout): the copy to cut short is made writable.
        QFile model(damaged + "/model.safetensors");
        ASSERT_TRUE(model.setPermissions(model.permissions() | QFileDevice::WriteOwner));
        ASSERT_TRUE(model.resize(model.size() / 2)) << model.errorString().toStdString();
    }
    const std::optional<QString> refused = SpeechModelManager::runCheck(program, damaged);
    ASSERT_TRUE(refused);
    EXPECT_TRUE(refused->startsWith("the speech model does not run: ")) << refused->toStdString();
    EXPECT_GT(refused->size(), QString("the speech model does not run: ").size() + 5) << refused->toStdString();

    const QString clip = speechClip();
    const double seconds = double(decodedSamples(clip)) / SpeechAudio::kSampleRate;
    auto client = std::make_shared<SpeechHelperClient>(program, folder);
    const auto result = transcribe(clip, AppLanguage::ja, client);
    ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(result)) << std::get<TranscriptError>(result).message.toStdString();
    const VideoTranscriptEntry &e = std::get<VideoTranscriptEntry>(result);
    EXPECT_FALSE(e.localeIdentifier.isEmpty());
    for (const TranscriptSegment &s : e.segments) {
        EXPECT_GE(s.start, 0);
        EXPECT_LT(s.start, seconds);
        EXPECT_FALSE(s.text.trimmed().isEmpty());
    }
    const qint64 pid = client->processId();
    EXPECT_GT(pid, 0);
    client.reset();
    EXPECT_TRUE(processGone(pid));
}

// A helper that goes quiet once it has the sound (hung, or stopped with SIGSTOP) is reported
// as stalled once the bound passes, and is ended.
TEST(SpeechModelTranscription, AHelperThatSendsNothingIsStalled)
{
    const QString clip = speechClip();
    struct Case {
        const char *what;
        QString answer;
    };
    const std::vector<Case> cases = {
        {"silent", "exec sleep 600"}, // the helper itself is the sleeper, so ending it leaves nothing behind
        {"stopped", R"(echo '{"language":"en","probability":0.9}'; kill -STOP $$)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clearRecords();
        auto client = std::make_shared<SpeechHelperClient>(fakeHelper(c.answer), workDir(), SpeechHelperClient::kIdleMs, 1500);
        std::atomic<qint64> pid = -1;
        std::thread watch([&] { lktest::waitFor([&] { return (pid = client->processId()) > 0; }, 20'000); });
        const auto result = transcribe(clip, AppLanguage::en, client);
        watch.join();
        ASSERT_TRUE(std::holds_alternative<TranscriptError>(result));
        const TranscriptError &error = std::get<TranscriptError>(result);
        EXPECT_TRUE(error.message.startsWith(L10n::text("speech.helperStopped", AppLanguage::en))) << error.message.toStdString();
        EXPECT_TRUE(error.message.contains("stopped answering")) << error.message.toStdString();
        EXPECT_EQ(client->processId(), -1);
        ASSERT_GT(pid, 0);
        EXPECT_TRUE(processGone(pid));
    }
}

// A cancelled transcription ends its helper however it is stuck, and one waiting for its turn
// behind another video's transcription ends at once without waiting for that one.
TEST(SpeechModelTranscription, ACancelledTranscriptionEndsWhateverTheHelperDoes)
{
    const QString clip = speechClip();
    struct Case {
        const char *what;
        QString answer;
    };
    const std::vector<Case> cases = {
        {"busy", "exec sleep 600"},
        {"stopped", "kill -STOP $$"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        clearRecords();
        auto client = std::make_shared<SpeechHelperClient>(fakeHelper(c.answer), workDir());
        std::atomic<bool> stopFirst = false, stopSecond = false, secondDone = false;
        SpeechTranscriptService::Result first, second;
        std::thread a([&] {
            first = SpeechTranscriptService::transcribe(*VideoFile::fromFile(clip), AppLanguage::en, QString("/usr/bin/ffmpeg"),
                                                        [&] { return stopFirst.load(); }, client);
        });
        // The helper has the first video's sound and is stuck on it.
        ASSERT_TRUE(lktest::waitFor([&] { return !readFile(workDir() + "/received").isEmpty(); }, 30'000));
        const qint64 pid = client->processId();
        std::thread b([&] {
            second = SpeechTranscriptService::transcribe(*VideoFile::fromFile(clip), AppLanguage::en,
                                                         QString("/usr/bin/ffmpeg"), [&] { return stopSecond.load(); }, client);
            secondDone = true;
        });
        QThread::msleep(300);
        stopSecond = true;
        const bool secondEnded = lktest::waitFor([&] { return secondDone.load(); }, 20'000);
        EXPECT_TRUE(secondEnded) << "the waiting transcription waited for the other one";
        EXPECT_EQ(client->processId(), pid); // the other video's transcription goes on
        stopFirst = true;
        a.join();
        b.join();
        for (const auto *result : {&first, &second}) {
            ASSERT_TRUE(std::holds_alternative<TranscriptError>(*result));
            EXPECT_EQ(std::get<TranscriptError>(*result).code, TranscriptError::cancelled);
        }
        EXPECT_EQ(client->processId(), -1);
        EXPECT_TRUE(processGone(pid));
    }
}

// The transcript records the file it heard: its size and time as decoding began, not the ones
// the library last scanned. A file renamed over or rewritten before the words are in gives no
// transcript of the old sound.
TEST(SpeechModelTranscription, ATranscriptIsOnlyOfTheFileItHeard)
{
    const QString original = speechClip();
    const QString clip = lktest::sandboxRoot() + "/changing.mp4";
    const QString other = lktest::sandboxRoot() + "/other.mp4";
    ASSERT_TRUE(lktest::makeClip(other, 2, 160, 120));
    struct Case {
        const char *what;
        QString duringAnswer;
        bool changed;
    };
    const std::vector<Case> cases = {
        {"unchanged", {}, false},
        {"renamed over", QString("cp '%1' '%2.new' && mv '%2.new' '%2'").arg(other, clip), true},
        {"rewritten", QString("head -c 4096 '%1' >> '%2'").arg(other, clip), true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QFile::remove(clip);
        ASSERT_TRUE(QFile::copy(original, clip));
        // As scanned long ago: another size and date.
        VideoFile scanned = *VideoFile::fromFile(clip);
        scanned = *VideoFile::make(scanned.id, scanned.fileSize + 1000, QDateTime::fromSecsSinceEpoch(1'000'000), std::nullopt);
        const QFileInfo before(clip);
        auto client = std::make_shared<SpeechHelperClient>(fakeHelper(c.duringAnswer + "\n  " + answerIn("en")), workDir());
        const auto result =
            SpeechTranscriptService::transcribe(scanned, AppLanguage::en, QString("/usr/bin/ffmpeg"), {}, client);
        if (c.changed) {
            ASSERT_TRUE(std::holds_alternative<TranscriptError>(result));
            EXPECT_EQ(std::get<TranscriptError>(result).code, TranscriptError::fileChanged);
            EXPECT_EQ(std::get<TranscriptError>(result).message, L10n::text("speech.fileChanged", AppLanguage::en));
            continue;
        }
        ASSERT_TRUE(std::holds_alternative<VideoTranscriptEntry>(result)) << std::get<TranscriptError>(result).message.toStdString();
        const VideoTranscriptEntry &e = std::get<VideoTranscriptEntry>(result);
        EXPECT_EQ(e.fileSize, before.size());
        EXPECT_EQ(e.modifiedTimestamp, std::round(double(before.lastModified().toMSecsSinceEpoch()) / 1000.0));
    }
}
