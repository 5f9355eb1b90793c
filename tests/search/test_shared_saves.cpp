// Several writers of one stored file (two copies of the program on one data folder, one that
// ran in between, a script): each save merges three ways against what its writer last read or
// wrote, so a record it did not change since takes the other writer's edit or removal, and
// one it changed is its own. A damaged file found by a save is kept aside, and a save lock
// held by another process holds a save up only for a while.

#include "library/AtomicFileSave.h"
#include "library/ScopeCache.h"
#include "search/SpeechTranscriptService.h"
#include "search/TranscriptFile.h"
#include "search/VisualIndexFile.h"
#include "search/VisualSearchService.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>

namespace {

// One writer as the test drives it: each call changes its records and saves them.
struct Writer {
    std::function<void(const QString &id, const QString &text)> set;
    std::function<void(const QString &id)> remove;
    // Saves in the background and returns; `wait` waits for the save.
    std::function<void(const QString &id, const QString &text)> setLater;
    std::function<void()> wait;
};

// What the file holds, id -> the text of its record.
using Stored = std::map<std::string, std::string>;

struct Kind {
    const char *name;
    const char *file;
    std::function<std::shared_ptr<Writer>(const QString &folder)> open;
    // The file's text with these records, as this program writes it.
    std::function<QByteArray(const Stored &)> encode;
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

CachedScopeScan scopeRecord(const QString &key, const QString &text)
{
    return CachedScopeScan{key, {}, {text}, QDateTime::fromSecsSinceEpoch(1700000000, Qt::UTC)};
}

template <typename Map, typename Make> Map mapOf(const Stored &stored, Make make)
{
    Map map;
    for (const auto &[id, text] : stored)
        map.insert(QString::fromStdString(id), make(QString::fromStdString(id), QString::fromStdString(text)));
    return map;
}

const Kind kinds[] = {
    {"transcripts", "speech_transcripts_v1.json",
     [](const QString &folder) {
         auto service = std::make_shared<SpeechTranscriptService>(folder);
         return std::make_shared<Writer>(Writer{
             [service](const QString &id, const QString &text) {
                 service->store(transcript(id, text));
                 service->waitForSaves();
             },
             // The ids name no file: the transcript describes nothing there and goes.
             [service](const QString &id) {
                 service->forgetStale(id);
                 service->waitForSaves();
             },
             [service](const QString &id, const QString &text) { service->store(transcript(id, text)); },
             [service] { service->waitForSaves(); }});
     },
     [](const Stored &stored) { return TranscriptFile::encode(mapOf<TranscriptMap>(stored, transcript)); },
     [](const QString &folder) {
         Stored stored;
         const TranscriptMap entries = TranscriptFile::load(folder + "/speech_transcripts_v1.json").entries;
         for (auto it = entries.cbegin(); it != entries.cend(); ++it) stored[it.key().toStdString()] = it->fullText.toStdString();
         return stored;
     }},
    {"visual index", "visual_index_v4.json",
     [](const QString &folder) {
         auto service = std::make_shared<VisualSearchService>(folder);
         auto index = std::make_shared<VisualIndexMap>(service->indexByVideoID());
         return std::make_shared<Writer>(Writer{
             [service, index](const QString &id, const QString &text) {
                 index->insert(id, visual(id, text));
                 service->save(*index);
                 service->waitForSaves();
             },
             [service, index](const QString &id) {
                 index->remove(id);
                 service->save(*index);
                 service->waitForSaves();
             },
             [service, index](const QString &id, const QString &text) {
                 index->insert(id, visual(id, text));
                 service->save(*index);
             },
             [service] { service->waitForSaves(); }});
     },
     [](const Stored &stored) { return VisualIndexFile::encode(mapOf<VisualIndexMap>(stored, visual)); },
     [](const QString &folder) {
         Stored stored;
         const VisualIndexMap entries = VisualIndexFile::load(folder + "/visual_index_v4.json").entries;
         for (auto it = entries.cbegin(); it != entries.cend(); ++it) stored[it.key().toStdString()] = it->ocrText.toStdString();
         return stored;
     }},
    {"scope cache", "scope_cache_v1.json",
     [](const QString &folder) {
         const QString path = folder + "/scope_cache_v1.json";
         auto writer = std::make_shared<ScopeCacheWriter>(path);
         const RecordFile::Stamp before = RecordFile::stampOf(path);
         auto cache = std::make_shared<ScopeCache>(ScopeCacheCodec::readBack(path).records);
         writer->noteLoaded(before, *cache, false);
         return std::make_shared<Writer>(Writer{
             [writer, cache](const QString &id, const QString &text) {
                 cache->insert(id, scopeRecord(id, text));
                 writer->submit(*cache);
                 writer->waitForIdle();
             },
             [writer, cache](const QString &id) {
                 cache->remove(id);
                 writer->submit(*cache);
                 writer->waitForIdle();
             },
             [writer, cache](const QString &id, const QString &text) {
                 cache->insert(id, scopeRecord(id, text));
                 writer->submit(*cache);
             },
             [writer] { writer->waitForIdle(); }});
     },
     [](const Stored &stored) { return ScopeCacheCodec::encode(mapOf<ScopeCache>(stored, scopeRecord)); },
     [](const QString &folder) {
         Stored stored;
         const ScopeCache cache = ScopeCacheCodec::readBack(folder + "/scope_cache_v1.json").records;
         for (auto it = cache.cbegin(); it != cache.cend(); ++it)
             stored[it.key().toStdString()] = it->deniedFolders.value(0).toStdString();
         return stored;
     }},
};

QString freshFolder(const QString &name)
{
    const QString folder = lktest::sandboxRoot() + "/" + name;
    QDir(folder).removeRecursively();
    QDir().mkpath(folder);
    return folder;
}

void writeFile(const QString &path, const QByteArray &text)
{
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    ASSERT_EQ(f.write(text), text.size());
}

QByteArray contentsOf(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

TEST(SharedSaves, EachSaveKeepsTheOtherWritersRecords)
{
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        const QString folder = freshFolder(QStringLiteral("keeps-%1").arg(&kind - kinds));
        // Both started before either saved: each read an empty file.
        const auto first = kind.open(folder), second = kind.open(folder);
        first->set("/v/a1.mp4", "first");
        second->set("/v/b1.mp4", "second");
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/a1.mp4", "first"}, {"/v/b1.mp4", "second"}}));
        first->set("/v/a2.mp4", "first again");
        second->set("/v/b2.mp4", "second again");
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/a1.mp4", "first"},
                                             {"/v/a2.mp4", "first again"},
                                             {"/v/b1.mp4", "second"},
                                             {"/v/b2.mp4", "second again"}}));
        // A record both made is the one of whoever changed it last.
        first->set("/v/b1.mp4", "first last");
        EXPECT_EQ(kind.read(folder)["/v/b1.mp4"], "first last");
        EXPECT_EQ(kind.read(folder)["/v/b2.mp4"], "second again");
    }
}

// Both copies read the same two records; one removes the first and edits the second. The other's
// next save (of a record of its own) keeps that removal and that edit, since it changed neither;
// what it changes or removes afterwards is its own again.
TEST(SharedSaves, ARecordNotChangedSinceTakesTheOtherWritersEditOrRemoval)
{
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        const QString folder = freshFolder(QStringLiteral("three-way-%1").arg(&kind - kinds));
        writeFile(folder + "/" + kind.file, kind.encode({{"/v/old.mp4", "old words"}, {"/v/kept.mp4", "kept"}}));
        const auto trimmer = kind.open(folder), other = kind.open(folder);
        trimmer->remove("/v/old.mp4");
        trimmer->set("/v/kept.mp4", "edited");
        other->set("/v/new.mp4", "other's");
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/kept.mp4", "edited"}, {"/v/new.mp4", "other's"}}));
        // Saved again with nothing of those two changed: still the trimmer's.
        other->set("/v/new2.mp4", "other's");
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/kept.mp4", "edited"}, {"/v/new.mp4", "other's"}, {"/v/new2.mp4", "other's"}}));
        // Changed here after all: this writer's edit wins, and so does its removal.
        other->set("/v/kept.mp4", "other's edit");
        other->remove("/v/new.mp4");
        trimmer->set("/v/t.mp4", "trimmer");
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/kept.mp4", "other's edit"}, {"/v/new2.mp4", "other's"}, {"/v/t.mp4", "trimmer"}}));
    }
}

// A script rewrites the file between a writer's read and its save, spaced as it likes: the
// records it removed or edited stay so.
TEST(SharedSaves, AnOutsideWritersEditsSurviveTheNextSave)
{
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        const QString folder = freshFolder(QStringLiteral("outside-%1").arg(&kind - kinds));
        const QString path = folder + "/" + kind.file;
        writeFile(path, kind.encode({{"/v/a.mp4", "a"}, {"/v/b.mp4", "b"}, {"/v/c.mp4", "c"}}));
        const auto writer = kind.open(folder);
        // The same records spaced out and reordered, "b" edited and "a" dropped.
        QByteArray text = kind.encode({{"/v/b.mp4", "b by script"}, {"/v/c.mp4", "c"}});
        text.replace(":", ": ").replace(",\"", ", \"");
        writeFile(path, text);
        ASSERT_EQ(kind.read(folder), (Stored{{"/v/b.mp4", "b by script"}, {"/v/c.mp4", "c"}}));
        writer->set("/v/d.mp4", "d");
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/b.mp4", "b by script"}, {"/v/c.mp4", "c"}, {"/v/d.mp4", "d"}}));
    }
}

// A file that another writer left damaged (cut short, with an unusable record, not JSON) is
// found by the next save: it is kept aside whole before it is replaced, and what could be
// read of it is merged as any other writer's records.
TEST(SharedSaves, ADamagedFileFoundBySaveIsKeptAside)
{
    const struct {
        const char *name;
        // The damaged text made from the good text of two records.
        std::function<QByteArray(const QByteArray &good)> damage;
        Stored readable;
    } damages[] = {
        {"cut short", [](const QByteArray &good) { return good.left(good.size() - 7); }, {{"/v/x1.mp4", "x1"}}},
        {"an unusable record",
         [](const QByteArray &good) {
             QByteArray text = good;
             return text.replace("\"/v/x2.mp4\":{", "\"/v/x2.mp4\":{\"videoID\":17,\"scopeKey\":17,");
         },
         {{"/v/x1.mp4", "x1"}}},
        {"not JSON", [](const QByteArray &) { return QByteArray("this is not JSON"); }, {}},
    };
    for (const Kind &kind : kinds) {
        for (const auto &damage : damages) {
            SCOPED_TRACE(std::string(kind.name) + ", " + damage.name);
            const QString folder = freshFolder(QStringLiteral("damaged-%1-%2").arg(&kind - kinds).arg(&damage - damages));
            const QString path = folder + "/" + kind.file;
            const auto writer = kind.open(folder);
            const QByteArray damaged = damage.damage(kind.encode({{"/v/x1.mp4", "x1"}, {"/v/x2.mp4", "x2"}}));
            writeFile(path, damaged);
            writer->set("/v/mine.mp4", "mine");
            const QStringList aside = QDir(folder).entryList({"*.damaged-*"});
            ASSERT_EQ(aside.size(), 1) << QDir(folder).entryList(QDir::Files | QDir::Hidden).join(' ').toStdString();
            EXPECT_EQ(contentsOf(folder + "/" + aside.front()), damaged);
            Stored expected = damage.readable;
            expected["/v/mine.mp4"] = "mine";
            EXPECT_EQ(kind.read(folder), expected);
        }
    }
}

namespace {

// Holds a file's save lock as another process would: through an open file description of
// its own, which a lock of this process's writers does not share.
class HeldLock
{
public:
    explicit HeldLock(const QString &path)
    {
        const QFileInfo info(path);
        m_fd = ::open(QFile::encodeName(info.absolutePath() + "/." + info.fileName() + ".lock").constData(),
                      O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        m_held = m_fd >= 0 && ::flock(m_fd, LOCK_EX | LOCK_NB) == 0;
    }
    ~HeldLock() { release(); }
    bool held() const { return m_held; }
    void release()
    {
        if (m_fd >= 0) ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_held = false;
};

} // namespace

// Another process holding the save lock makes a save wait only a few seconds: the save is
// reported as failed, as a full disk is, and tried again on its own once the lock is free.
TEST(SharedSaves, ASaveLockHeldElsewhereHoldsTheSaveUpOnlyForAWhile)
{
    for (const Kind &kind : kinds) {
        SCOPED_TRACE(kind.name);
        const QString folder = freshFolder(QStringLiteral("locked-%1").arg(&kind - kinds));
        const QString path = folder + "/" + kind.file;
        std::mutex mutex;
        QStringList busy;
        AtomicFileSave::setFailureReporter([&](const QString &file, AtomicFileSave::Problem problem, const QString &) {
            const std::lock_guard lock(mutex);
            if (problem == AtomicFileSave::Problem::busy) busy.append(file);
        });
        const auto writer = kind.open(folder);
        HeldLock other(path);
        ASSERT_TRUE(other.held());
        writer->setLater("/v/held.mp4", "finished");
        const bool reported = QTest::qWaitFor([&] {
            const std::lock_guard lock(mutex);
            return busy.contains(path);
        }, 30000);
        other.release();
        EXPECT_TRUE(reported);
        EXPECT_TRUE(QTest::qWaitFor([&] { return kind.read(folder).count("/v/held.mp4") == 1; }, 30000));
        writer->wait();
        EXPECT_EQ(kind.read(folder), (Stored{{"/v/held.mp4", "finished"}}));
        AtomicFileSave::setFailureReporter({});
    }
}

TEST(SharedSaves, TheLockIsWaitedForAsLongAsAsked)
{
    const QString folder = freshFolder("lock-wait");
    const QString path = folder + "/records.json";
    {
        const RecordFile::SaveLock free(path, std::chrono::milliseconds(0));
        EXPECT_TRUE(free.held());
    }
    HeldLock other(path);
    ASSERT_TRUE(other.held());
    const RecordFile::SaveLock taken(path, std::chrono::milliseconds(50));
    EXPECT_FALSE(taken.held());
}
