// Two writers of one stored file (two copies of the program on one data folder, or one that
// ran in between): each save keeps what the other saved meanwhile, and a record a writer
// removed itself stays removed.

#include "search/SpeechTranscriptService.h"
#include "search/TranscriptFile.h"
#include "search/VisualIndexFile.h"
#include "search/VisualSearchService.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>

#include <functional>
#include <map>
#include <string>

namespace {

// One writer as the test drives it: `keep` makes the writer's records exactly these (by id,
// each with `text` in it) and saves them.
struct Writer {
    std::function<void(const QStringList &ids, const QString &text)> keep;
};

// What the file holds, id -> the text of its record.
using Stored = std::map<std::string, std::string>;

struct Kind {
    const char *name;
    std::function<std::shared_ptr<Writer>(const QString &folder)> open;
    std::function<Stored(const QString &folder)> read;
};

VideoTranscriptEntry transcript(const QString &id, const QString &text)
{
    VideoTranscriptEntry e;
    e.videoID = id;
    e.fileSize = 1000;
    e.modifiedTimestamp = 1700000000;
    e.localeIdentifier = "en-US";
    e.fullText = text;
    e.segments = {{0.0, text}};
    return e;
}

VideoVisualIndexEntry visual(const QString &id, const QString &text)
{
    VideoVisualIndexEntry e;
    e.videoID = id;
    e.fileSize = 1000;
    e.modifiedTimestamp = 1700000000;
    e.ocrText = text;
    e.engineUsed = "test";
    return e;
}

const Kind kinds[] = {
    {"transcripts",
     [](const QString &folder) {
         auto service = std::make_shared<SpeechTranscriptService>(folder);
         // The service only adds and replaces transcripts.
         return std::make_shared<Writer>(Writer{[service](const QStringList &ids, const QString &text) {
             for (const QString &id : ids) service->store(transcript(id, text));
             service->waitForSaves();
         }});
     },
     [](const QString &folder) {
         Stored stored;
         const TranscriptMap entries = TranscriptFile::load(folder + "/speech_transcripts_v1.json").entries;
         for (auto it = entries.cbegin(); it != entries.cend(); ++it) stored[it.key().toStdString()] = it->fullText.toStdString();
         return stored;
     }},
    {"visual index",
     [](const QString &folder) {
         auto service = std::make_shared<VisualSearchService>(folder);
         return std::make_shared<Writer>(Writer{[service](const QStringList &ids, const QString &text) {
             VisualIndexMap snapshot;
             for (const QString &id : ids) snapshot.insert(id, visual(id, text));
             service->save(snapshot);
             service->waitForSaves();
         }});
     },
     [](const QString &folder) {
         Stored stored;
         const VisualIndexMap entries = VisualIndexFile::load(folder + "/visual_index_v4.json").entries;
         for (auto it = entries.cbegin(); it != entries.cend(); ++it) stored[it.key().toStdString()] = it->ocrText.toStdString();
         return stored;
     }},
};

} // namespace

TEST(SharedSaves, EachSaveKeepsTheOtherWritersRecords)
{
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        const QString folder = lktest::sandboxRoot() + "/shared-" + QString::number(&kind - kinds);
        QDir().mkpath(folder);
        // Both started before either saved: each read an empty file.
        const auto first = kind.open(folder), second = kind.open(folder);
        first->keep({"/v/a1.mp4"}, "first");
        second->keep({"/v/b1.mp4"}, "second");
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/a1.mp4", "first"}, {"/v/b1.mp4", "second"}}));
        first->keep({"/v/a1.mp4", "/v/a2.mp4"}, "first again");
        second->keep({"/v/b1.mp4", "/v/b2.mp4"}, "second again");
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/a1.mp4", "first again"},
                                             {"/v/a2.mp4", "first again"},
                                             {"/v/b1.mp4", "second again"},
                                             {"/v/b2.mp4", "second again"}}));
        // A record both have is the last saver's.
        first->keep({"/v/a1.mp4", "/v/a2.mp4", "/v/b1.mp4"}, "first last");
        EXPECT_EQ(kind.read(folder)["/v/b1.mp4"], "first last");
        EXPECT_EQ(kind.read(folder)["/v/b2.mp4"], "second again");
    }
}

// A record its writer dropped (a video replaced or gone) does not come back from the file,
// while the other writer's records stay.
TEST(SharedSaves, ARecordItsWriterRemovedStaysRemoved)
{
    const Kind &kind = kinds[1]; // only the visual index drops records
    const QString folder = lktest::sandboxRoot() + "/removed";
    QDir().mkpath(folder);
    const auto first = kind.open(folder), second = kind.open(folder);
    first->keep({"/v/a1.mp4", "/v/a2.mp4"}, "first");
    second->keep({"/v/b1.mp4"}, "second");
    first->keep({"/v/a2.mp4"}, "first");
    EXPECT_EQ(kind.read(folder), (Stored{{"/v/a2.mp4", "first"}, {"/v/b1.mp4", "second"}}));
    // A writer that read a record from the file and drops it removes it for the others too.
    const auto third = kind.open(folder);
    third->keep({"/v/b1.mp4"}, "third");
    second->keep({"/v/b1.mp4", "/v/b3.mp4"}, "second");
    EXPECT_EQ(kind.read(folder), (Stored{{"/v/b1.mp4", "second"}, {"/v/b3.mp4", "second"}}));
}
