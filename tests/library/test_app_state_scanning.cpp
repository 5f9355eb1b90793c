#include "AppStateSupport.h"
#include "library/SnapshotWriter.h"

#include <map>
#include <string>
#include <QThread>
#include <QThreadPool>
#include <atomic>

// ---- scopes, scanning, cache ----

TEST_F(AppStateTest, CacheHitShowsTheScopeWithoutScanning)
{
    auto s = makeState();
    const QList<VideoFile> videos{mem(root + "/b.mp4"), mem(root + "/a.mp4"), mem(root + "/x/c.mkv")};
    scanIn(*s, videos);
    ASSERT_EQ(scanner.starts, 1);
    const QString key = "scope:custom:" + root + "#photos=1";
    EXPECT_EQ(s->scopeCacheKey(), key);
    ASSERT_TRUE(s->scopeCache().contains(key));
    EXPECT_EQ(s->scopeCache()[key].videos, videos);
    EXPECT_FALSE(s->isShowingCachedScan());

    // Another scope scans; coming back is served from the cache.
    QDir().mkpath(root + "/other");
    s->selectScope(ScanScope::customFolder(QUrl::fromLocalFile(root + "/other")));
    EXPECT_EQ(scanner.starts, 2);
    EXPECT_TRUE(s->allVideos().isEmpty());
    EXPECT_TRUE(s->isScanning());

    s->selectScope(custom());
    EXPECT_EQ(scanner.starts, 2);
    EXPECT_FALSE(s->isScanning());
    EXPECT_TRUE(s->isShowingCachedScan());
    EXPECT_EQ(s->allVideos(), videos);
    EXPECT_FALSE(s->expandedFolderIDs().isEmpty());
    EXPECT_EQ(s->primarySelectedVideoID(), videoRowIDs(*s).first());

    // The same scope again with videos shown does nothing.
    s->selectScope(custom());
    EXPECT_EQ(scanner.starts, 2);

    // The other Photos setting is another key: not cached yet, so it scans.
    s->setIncludePhotosLibrary(false);
    EXPECT_EQ(scanner.starts, 3);
    EXPECT_FALSE(scanner.photos);
    EXPECT_EQ(s->scopeCacheKey(), "scope:custom:" + root + "#photos=0");
    scanner.complete();
    s->setIncludePhotosLibrary(true);
    EXPECT_EQ(scanner.starts, 3);
    EXPECT_EQ(s->allVideos(), videos);
}

TEST_F(AppStateTest, ScanEventsAreMergedByID)
{
    auto s = makeState();
    s->selectScope(custom());
    const VideoFile a = mem(root + "/a.mp4");
    scanner.batch({a, a}, root);
    EXPECT_EQ(s->allVideos().size(), 1);
    EXPECT_EQ(s->scanStatusPath(), root);
    scanner.batch({a}, std::nullopt);
    EXPECT_EQ(s->allVideos().size(), 1);
    EXPECT_EQ(s->scanStatusPath(), std::nullopt);

    scanner.deliver(ScanEvent::permissionDenied("Guest", "/x/Guest"));
    scanner.deliver(ScanEvent::permissionDenied("Guest", "/y/Guest"));
    scanner.deliver(ScanEvent::permissionDenied("Alpha", "/y/Alpha"));
    // A folder that failed for another reason joins the same list, with its path too.
    scanner.deliver(ScanEvent::folderUnreadable("Broken", "/z/Broken", "Input/output error"));
    scanner.deliver(ScanEvent::folderUnreadable("Broken", "/w/Broken", "Input/output error"));
    // One entry per name, in name order, each the whole path of the folder.
    EXPECT_EQ(s->deniedFolders(), (QStringList{"/y/Alpha", "/z/Broken", "/x/Guest"}));
    EXPECT_TRUE(s->activeToast() && s->activeToast()->message.contains("/z/Broken"));
    scanner.complete();
    EXPECT_EQ(s->primarySelectedVideoID(), a.id);

    // "Guest" is not listed when the same results come from the cache.
    s->selectScope(ScanScope::homeDirectory());
    s->selectScope(custom());
    EXPECT_TRUE(s->isShowingCachedScan());
    EXPECT_EQ(s->deniedFolders(), (QStringList{"/y/Alpha", "/z/Broken"}));
}

TEST_F(AppStateTest, EventsAfterTheStateIsGoneAreDropped)
{
    auto s = makeState();
    s->selectScope(custom());
    scanner.batch({mem(root + "/a.mp4")});
    const TaskHandle task = s->scanTask();
    s.reset();
    EXPECT_TRUE(task.isCancelled());
    // An event source that ignores the cancelled job must not reach the destroyed state.
    scanner.batch({mem(root + "/b.mp4")});
    scanner.complete();
}

TEST_F(AppStateTest, StoppedOrFailedScanKeepsVideosAndCachesNothing)
{
    auto s = makeState();
    s->selectScope(custom());
    scanner.batch({mem(root + "/a.mp4")});
    EXPECT_FALSE(s->isLibraryPartial());
    s->stopScan();
    EXPECT_FALSE(s->isScanning());
    EXPECT_EQ(s->allVideos().size(), 1);
    EXPECT_TRUE(s->scopeCache().isEmpty());
    EXPECT_FALSE(s->activeToast());
    // The list is known to be partial until a scan of the scope ends.
    EXPECT_TRUE(s->isLibraryPartial());
    s->stopScan();
    EXPECT_TRUE(s->isLibraryPartial());
    // Late events of a stopped scan are not applied.
    scanner.batch({mem(root + "/b.mp4")});
    EXPECT_EQ(s->allVideos().size(), 1);

    s->startScan();
    scanner.batch({mem(root + "/c.mp4")});
    scanner.deliver(ScanEvent::failed("disk went away"));
    EXPECT_FALSE(s->isScanning());
    EXPECT_EQ(s->allVideos().size(), 1);
    ASSERT_TRUE(s->activeToast());
    EXPECT_EQ(s->activeToast()->message, "disk went away");
    EXPECT_TRUE(s->activeToast()->isError);
    EXPECT_TRUE(s->scopeCache().isEmpty());
    EXPECT_TRUE(s->isLibraryPartial());

    s->startScan();
    EXPECT_FALSE(s->isLibraryPartial());
    scanner.batch({mem(root + "/c.mp4")});
    scanner.complete();
    EXPECT_FALSE(s->isLibraryPartial());
}

TEST_F(AppStateTest, CacheFileRoundTripsThroughANewState)
{
    {
        auto s = makeState();
        VideoFile odd = mem(root + "/spa ce/ü \"q\" #1%.mp4", 77, fromReferenceSeconds(1234.5));
        odd.createdDate = fromReferenceSeconds(-5.25);
        scanIn(*s, {odd, mem(root + "/b.mov")});
        s->waitForCacheWrites();
    }
    auto again = makeState();
    const QString key = "scope:custom:" + root + "#photos=1";
    ASSERT_TRUE(again->scopeCache().contains(key));
    const CachedScopeScan &record = again->scopeCache()[key];
    ASSERT_EQ(record.videos.size(), 2);
    EXPECT_EQ(record.videos[0].name, "ü \"q\" #1%.mp4");
    EXPECT_EQ(record.videos[0].url(), QUrl::fromLocalFile(root + "/spa ce/ü \"q\" #1%.mp4"));
    EXPECT_EQ(record.videos[0].createdDate, fromReferenceSeconds(-5.25));
    EXPECT_EQ(record.videos[0].modifiedDate, fromReferenceSeconds(1234.5));
    EXPECT_EQ(record.videos[1].url(), QUrl::fromLocalFile(root + "/b.mov"));
}

// A data folder that takes no files (a full disk, a read-only mount) is said once, naming the
// folder and why: otherwise every start read and indexed the library again without a word.
TEST_F(AppStateTest, AFolderThatTakesNoFilesIsSaidOnceWithWhy)
{
    struct Case {
        const char *what;
        QString reason;
        std::function<bool(lktest::SmallDisk &)> spoil;
    };
    const QList<Case> cases{
        {"full", "the disk is full", [](lktest::SmallDisk &disk) { return disk.fill(); }},
        {"read-only", "the folder cannot be written to",
         [](lktest::SmallDisk &disk) {
             return lktest::runProgram("mount", {"-o", "remount,ro", disk.path()}) == 0;
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        QDir(dataFolder()).removeRecursively();
        lktest::SmallDisk disk(dataFolder());
        if (!disk.mounted())
            GTEST_SKIP() << "mounting a small disk needs root";
        auto s = makeState();
        ASSERT_TRUE(c.spoil(disk));
        QStringList errors;
        QObject::connect(s.get(), &AppState::activeToastChanged, s.get(), [&] {
            if (s->activeToast() && s->activeToast()->isError)
                errors << s->activeToast()->message;
        });
        scanIn(*s, {mem(root + "/a.mp4")});
        s->waitForCacheWrites();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !errors.isEmpty(); }, 5000));
        EXPECT_TRUE(errors[0].contains(dataFolder())) << errors[0].toStdString();
        EXPECT_TRUE(errors[0].contains(c.reason)) << errors[0].toStdString();
        // Said once: later saves into the same folder fail as quietly as before.
        s->saveScopeCache();
        s->waitForCacheWrites();
        QTest::qWait(100);
        EXPECT_EQ(errors.size(), 1);
    }
}

TEST_F(AppStateTest, BrokenCacheFileStartsEmptyAndIsReplaced)
{
    const QByteArray good = ScopeCacheCodec::encode(
        {{"k", CachedScopeScan{"k", {mem("/v/a.mp4")}, {"x"}, fromReferenceSeconds(10)}}});
    ASSERT_TRUE(ScopeCacheCodec::decode(good));
    QByteArray noDate = good;
    noDate.replace(",\"scannedAt\":10", "");
    QByteArray badSize = good;
    badSize.replace("\"fileSize\":1000", "\"fileSize\":\"1000\"");
    const QByteArray cases[] = {
        "", "not json", good.left(good.size() / 2), good.left(good.size() - 1), noDate, badSize,
        "[]", "{\"k\":[]}", good + "{}", QByteArray(1000, '\0'),
    };
    for (const QByteArray &bytes : cases) {
        QDir().mkpath(dataFolder());
        QFile f(cacheFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        f.close();
        auto s = makeState();
        EXPECT_TRUE(s->scopeCache().isEmpty()) << bytes.left(40).toStdString();
        scanIn(*s, {mem(root + "/a.mp4")});
        s->waitForCacheWrites();
        QFile in(cacheFile());
        ASSERT_TRUE(in.open(QIODevice::ReadOnly));
        const auto decoded = ScopeCacheCodec::decode(in.readAll());
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->size(), 1);
    }
    // Unknown members are ignored.
    QByteArray extra = good;
    extra.replace("{\"scopeKey\"", "{\"future\":[1,{\"a\":null}],\"scopeKey\"");
    extra.replace("{\"id\"", "{\"thumb\":{\"w\":1},\"id\"");
    const auto decoded = ScopeCacheCodec::decode(extra);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value("k").videos.size(), 1);
}

TEST_F(AppStateTest, CacheReaderAcceptsAnyValidJsonForm)
{
    // Another writer's member order, white space, escapes and a null creation date.
    const QByteArray text = R"( {
      "k\u0031" : { "scannedAt" : 1.5e1 , "deniedFolders" : [ "a\"b", "\u00fc\ud83d\ude00" ],
        "videos" : [ { "fileSize" : 2e3, "modifiedDate" : -0.5, "createdDate" : null,
                       "directoryPath" : "\/v", "fileExtension" : "MP4", "name" : "a\tb.mp4",
                       "url" : "file:///v/a%09b.mp4", "id" : "/v/a\tb.mp4" } ],
        "scopeKey" : "k1" } } )";
    const auto decoded = ScopeCacheCodec::decode(text);
    ASSERT_TRUE(decoded);
    const CachedScopeScan record = decoded->value("k1");
    EXPECT_EQ(record.scannedAt, fromReferenceSeconds(15));
    EXPECT_EQ(record.deniedFolders, (QStringList{"a\"b", QString::fromUtf8("\u00fc\U0001F600")}));
    ASSERT_EQ(record.videos.size(), 1);
    const VideoFile &v = record.videos[0];
    EXPECT_EQ(v.id, "/v/a\tb.mp4");
    EXPECT_EQ(v.directoryPath, "/v");
    EXPECT_EQ(v.fileSize, 2000);
    EXPECT_FALSE(v.createdDate);
    EXPECT_EQ(v.url().toLocalFile(), "/v/a\tb.mp4");
    // The writer's text reads back to the same values.
    EXPECT_EQ(ScopeCacheCodec::decode(ScopeCacheCodec::encode(*decoded)), decoded);

    const char *invalid[] = {
        R"({"k":{"scopeKey":"k","videos":[],"deniedFolders":[],"scannedAt":01}})",
        R"({"k":{"scopeKey":"k","videos":[],"deniedFolders":[],"scannedAt":1,}})",
        R"({"k":{"scopeKey":"k","videos":[],"deniedFolders":["\ud800"],"scannedAt":1}})",
        "{\"k\":{\"scopeKey\":\"a\nb\",\"videos\":[],\"deniedFolders\":[],\"scannedAt\":1}}",
    };
    for (const char *bad : invalid)
        EXPECT_FALSE(ScopeCacheCodec::decode(bad)) << bad;
}

TEST_F(AppStateTest, CacheReaderDropsEntriesWhoseFieldsDisagreeWithTheirID)
{
    // One record holding a good entry and one entry under test, in the file's own form.
    const auto fileWith = [](const QByteArray &entry) {
        return QByteArray(R"({"k":{"scopeKey":"k","deniedFolders":[],"scannedAt":1,"videos":[)") +
               R"({"id":"/v/good.mp4","url":"file:///v/good.mp4","name":"good.mp4","fileExtension":"MP4",)" +
               R"("directoryPath":"/v","fileSize":5,"modifiedDate":0},)" + entry + "]}}";
    };
    const auto entry = [](const char *id, const char *url, const char *name, const char *folder) {
        return QByteArray("{\"id\":\"") + id + "\",\"url\":\"" + url + "\",\"name\":\"" + name +
               "\",\"fileExtension\":\"MP4\",\"directoryPath\":\"" + folder +
               "\",\"fileSize\":5,\"modifiedDate\":0}";
    };
    struct Case { QByteArray entry; bool kept; };
    const Case cases[] = {
        {entry("/v/x.mp4", "file:///v/x.mp4", "x.mp4", "/v"), true},
        {entry("/x.mp4", "file:///x.mp4", "x.mp4", "/"), true},
        {entry("/v/a b.mp4", "file:///v/a%20b.mp4", "a b.mp4", "/v"), true},
        // A name with a slash would place a moved file outside the chosen folder.
        {entry("/v/x.mp4", "file:///v/x.mp4", "../../etc/x.mp4", "/v"), false},
        {entry("/v/x.mp4", "file:///v/x.mp4", "y/x.mp4", "/v"), false},
        {entry("/v/x.mp4", "file:///v/x.mp4", "other.mp4", "/v"), false},
        {entry("/v/x.mp4", "file:///v/x.mp4", "", "/v"), false},
        {entry("/v/x.mp4", "file:///v/x.mp4", "x.mp4", "/w"), false},
        {entry("/v/x.mp4", "file:///v/x.mp4", "x.mp4", "/v/"), false},
        // The URL is what trash and delete act on.
        {entry("/v/x.mp4", "file:///etc/passwd", "x.mp4", "/v"), false},
        {entry("/v/x.mp4", "https://example.com/v/x.mp4", "x.mp4", "/v"), false},
        {entry("/v/x.mp4", "file://host/v/x.mp4", "x.mp4", "/v"), false},
        // Ids that are not standardized paths.
        {entry("v/x.mp4", "file:v/x.mp4", "x.mp4", "v"), false},
        {entry("/v/../x.mp4", "file:///v/../x.mp4", "x.mp4", "/v/.."), false},
        {entry("/v/./x.mp4", "file:///v/./x.mp4", "x.mp4", "/v/."), false},
        {entry("/v//x.mp4", "file:///v//x.mp4", "x.mp4", "/v/"), false},
        {entry("/v/x.mp4/", "file:///v/x.mp4/", "", "/v/x.mp4"), false},
        {entry("/", "file:///", "", "/"), false},
        // A NUL would cut the path short in a system call.
        {entry("/v/x.mp4\\u0000.txt", "file:///v/x.mp4%00.txt", "x.mp4\\u0000.txt", "/v"), false},
    };
    for (const Case &c : cases) {
        const auto decoded = ScopeCacheCodec::decode(fileWith(c.entry));
        ASSERT_TRUE(decoded) << c.entry.toStdString();
        const QList<VideoFile> videos = decoded->value("k").videos;
        ASSERT_FALSE(videos.isEmpty());
        EXPECT_EQ(videos.first().id, "/v/good.mp4");
        EXPECT_EQ(videos.size(), c.kept ? 2 : 1) << c.entry.toStdString();
    }
}

TEST_F(AppStateTest, CacheReaderRefusesTextThatIsNotUTF8OrOutOfRange)
{
    const auto withName = [](const QByteArray &name) {
        return QByteArray(R"({"k":{"scopeKey":"k","deniedFolders":[],"scannedAt":1,"videos":[)") +
               R"({"id":"/v/)" + name + R"(","url":"file:///v/x","name":")" + name +
               R"(","fileExtension":"MP4","directoryPath":"/v","fileSize":5,"modifiedDate":0}]}})";
    };
    // Well-formed multi-byte text reads, also next to an escape.
    for (const QByteArray &good : {QByteArray("\xc3\xbc.mp4"), QByteArray("\xe6\x97\xa5\\t.mp4"),
                                  QByteArray("\xf0\x9f\x98\x80.mp4")})
        EXPECT_TRUE(ScopeCacheCodec::decode(withName(good))) << good.toStdString();
    // Stray, cut-short, overlong, surrogate and beyond-range sequences fail the file, with
    // or without an escape in the same string.
    const QByteArray bad[] = {
        "\xff.mp4", "\x80.mp4", "\xc3.mp4", "\xc0\xaf.mp4", "\xe0\x80\xaf.mp4", "\xed\xa0\x80.mp4",
        "\xf4\x90\x80\x80.mp4", "\xf8\x88\x80\x80\x80.mp4", "a\\t\xff.mp4", "\xe6\x97",
    };
    for (const QByteArray &name : bad)
        EXPECT_FALSE(ScopeCacheCodec::decode(withName(name))) << name.toHex().toStdString();

    const auto withSize = [](const QByteArray &size) {
        return QByteArray(R"({"k":{"scopeKey":"k","deniedFolders":[],"scannedAt":1,"videos":[)") +
               R"({"id":"/v/x.mp4","url":"file:///v/x.mp4","name":"x.mp4","fileExtension":"MP4",)" +
               R"("directoryPath":"/v","fileSize":)" + size + R"(,"modifiedDate":0}]}})";
    };
    struct SizeCase { QByteArray text; std::optional<qint64> value; };
    const SizeCase sizes[] = {
        {"9223372036854775807", std::numeric_limits<qint64>::max()},
        {"-9223372036854775808", std::numeric_limits<qint64>::min()},
        {"12345678901234567", 12345678901234567},
        {"4.0e3", 4000},
        {"9223372036854775808", std::nullopt},
        {"1e19", std::nullopt},
        {"1e300", std::nullopt},
        {"-1e300", std::nullopt},
        {"1e400", std::nullopt},
        {"1.5", std::nullopt},
    };
    // A size out of range leaves out its entry.
    for (const SizeCase &c : sizes) {
        const auto decoded = ScopeCacheCodec::decode(withSize(c.text));
        ASSERT_TRUE(decoded) << c.text.toStdString();
        ASSERT_EQ(decoded->value("k").videos.size(), c.value ? 1 : 0) << c.text.toStdString();
        if (c.value) {
            EXPECT_EQ(decoded->value("k").videos.value(0).fileSize, *c.value) << c.text.toStdString();
        }
    }

    // Deeply nested unknown members fail the file instead of exhausting the stack.
    const int depth = 200000;
    const QByteArray nested = QByteArray(R"({"k":{"extra":)") + QByteArray(depth, '[') + QByteArray(depth, ']') +
                              R"(,"scopeKey":"k","videos":[],"deniedFolders":[],"scannedAt":1}})";
    EXPECT_FALSE(ScopeCacheCodec::decode(nested));
    const QByteArray shallow = QByteArray(R"({"k":{"extra":)") + QByteArray(100, '[') + QByteArray(100, ']') +
                               R"(,"scopeKey":"k","videos":[],"deniedFolders":[],"scannedAt":1}})";
    EXPECT_TRUE(ScopeCacheCodec::decode(shallow));
}

TEST_F(AppStateTest, CacheWriterKeepsTheNewestSnapshot)
{
    const QString path = root + "/cache.json";
    ScopeCacheWriter writer(path);
    QList<VideoFile> videos;
    for (int i = 0; i < 20000; ++i)
        videos.append(mem(QString("/v/%1.mp4").arg(i)));
    for (int round = 1; round <= 30; ++round) {
        ScopeCache snapshot;
        snapshot.insert("k", CachedScopeScan{"k", videos.mid(0, round * 500), {}, fromReferenceSeconds(round)});
        writer.submit(snapshot);
    }
    writer.waitForIdle();
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const auto decoded = ScopeCacheCodec::decode(f.readAll());
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->value("k").videos.size(), 30 * 500);
    EXPECT_GE(writer.writesDone(), 1);
    EXPECT_LT(writer.writesDone(), 30); // queued snapshots were coalesced
    EXPECT_FALSE(QFileInfo::exists(path + ".tmp"));
}

// Qt fills large areas of the window in parts on its global pool and waits for them: a long
// write of ours there held a paint up. The writer's job runs on a pool of the program's own.
TEST_F(AppStateTest, ASnapshotBeingWrittenLeavesQtsPoolFree)
{
    std::atomic<bool> writing{false}, release{false};
    SnapshotWriter<int> writer(root + "/held", [&](const int &, const QString &) {
        writing = true;
        while (!release)
            QThread::msleep(1);
        return true;
    });
    writer.submit(1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return writing.load(); }, 5000));
    EXPECT_EQ(QThreadPool::globalInstance()->activeThreadCount(), 0);
    release = true;
    writer.waitForIdle();
    EXPECT_EQ(writer.writesDone(), 1);
}

TEST_F(AppStateTest, ScanBatchesAreCoalescedIntoFewRebuilds)
{
    auto s = makeState();
    s->selectScope(custom());
    QSignalSpy rebuilt(s.get(), &AppState::treeRebuilt);
    for (int b = 0; b < 50; ++b) {
        QList<VideoFile> batch;
        for (int i = 0; i < 40; ++i)
            batch.append(mem(QString("%1/d%2/v%3.mp4").arg(root).arg(b % 7).arg(b * 40 + i)));
        scanner.batch(batch);
    }
    EXPECT_EQ(s->allVideos().size(), 2000);
    EXPECT_LE(rebuilt.count(), 1);
    // The pending rebuild follows within the interval.
    EXPECT_TRUE(QTest::qWaitFor([&] { return rebuilt.count() == 2; }, 1000));
    EXPECT_EQ(s->filteredVideos().size(), 2000);
    const int before = rebuilt.count();
    scanner.complete();
    EXPECT_EQ(rebuilt.count(), before + 1);
    QTest::qWait(200);
    EXPECT_EQ(rebuilt.count(), before + 1);
}

// The first batch shows a corner of the final tree (a compacted chain whose id the final
// tree lacks). After the scan the tree must be opened by the rule for the whole library and
// a video selected, the same as when the scope comes from the cache; a rescan keeps what the
// user had. Both sizes: the small tree is built at once, the large one on a worker.
TEST_F(AppStateTest, FirstScanOpensTheTreeAsTheCacheDoesAndRescanKeepsTheUsersView)
{
    for (const int count : {60, AppState::kBackgroundRebuildMinimum + 500}) {
        SCOPED_TRACE(count);
        auto s = makeState();
        QList<VideoFile> videos{mem(root + "/deep/chain/first.mp4")};
        for (int i = 1; i < count; ++i)
            videos.append(mem(QString("%1/%2/f%3/v%4.mp4").arg(root, i % 2 ? "deep" : "other").arg(i % 9).arg(i)));
        const auto waitForSelection = [&] {
            return QTest::qWaitFor([&] { return s->primarySelectedVideoID().has_value(); }, 20000);
        };
        const auto deliverAll = [&] {
            scanner.batch(videos.mid(0, 1));
            QTest::qWait(AppState::kScanRebuildIntervalMs + 50);
            for (qsizetype at = 1; at < videos.size(); at += 40)
                scanner.batch(videos.mid(at, 40));
            scanner.complete();
        };
        s->selectScope(custom());
        deliverAll();
        ASSERT_TRUE(waitForSelection());
        const QSet<QString> expanded = s->expandedFolderIDs();
        const QStringList rows = videoRowIDs(*s);
        ASSERT_FALSE(rows.isEmpty());
        EXPECT_EQ(s->primarySelectedVideoID(), rows.first());

        s->selectScope(ScanScope::homeDirectory());
        s->selectScope(custom());
        ASSERT_TRUE(s->isShowingCachedScan());
        EXPECT_EQ(s->expandedFolderIDs(), expanded);
        EXPECT_EQ(videoRowIDs(*s), rows);
        EXPECT_EQ(s->primarySelectedVideoID(), rows.first());

        // Rescan after the user closed a folder and picked another video.
        const QString closed = *std::min_element(expanded.cbegin(), expanded.cend(),
                                                 [](const QString &a, const QString &b) { return a.size() > b.size(); });
        s->toggleFolder(closed);
        const QSet<QString> users = s->expandedFolderIDs();
        s->selectVideo(*s->videoWithID(rows.last()));
        s->startScan();
        deliverAll();
        ASSERT_TRUE(waitForSelection());
        EXPECT_EQ(s->expandedFolderIDs(), users);
        EXPECT_EQ(s->primarySelectedVideoID(), rows.last());
    }
}

// A rescan while a search, a smart view or a format narrows the tree leaves the whole tree as
// the user had it once the narrowing is cleared: the folders open before are open again, and
// the video selected (picked among the results) is shown. Both sizes: the small tree is built
// at once, the large one on a worker.
TEST_F(AppStateTest, ARescanWhileNarrowedKeepsTheWholeTreesFoldersOnceCleared)
{
    struct Case {
        const char *name;
        std::function<void(AppState &)> narrow, clear;
    };
    const QList<Case> cases{
        {"search", [](AppState &s) { s.setSearchQuery("Kyoto"); }, [](AppState &s) { s.setSearchQuery({}); }},
        {"smart view", [](AppState &s) { s.setActiveSmartFilter(SmartFilter::largeFiles); },
         [](AppState &s) { s.setActiveSmartFilter(SmartFilter::all); }},
        {"format", [](AppState &s) { s.setActiveExtensionFilter("MKV"); },
         [](AppState &s) { s.setActiveExtensionFilter(std::nullopt); }},
    };
    for (const int count : {392, AppState::kBackgroundRebuildMinimum + 500}) {
        // Kyoto's clips lie deep in one corner, large and of their own format.
        QList<VideoFile> videos;
        for (int i = 0; i < 6; ++i)
            videos.append(mem(QString("%1/Travel/2019/Japan/Kyoto/Kyoto %2.mkv").arg(root).arg(i),
                              AppState::kLargeFileBytes + i));
        for (int i = int(videos.size()); i < count; ++i)
            videos.append(mem(QString("%1/%2/f%3/v%4.mp4").arg(root, i % 2 ? "Family" : "Travel").arg(i % 11).arg(i)));
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(count));
            auto s = makeState();
            s->selectScope(custom());
            deliverInBatches(videos, 0, videos.size());
            scanner.complete();
            ASSERT_TRUE(QTest::qWaitFor([&] { return s->primarySelectedVideoID().has_value(); }, 20000));
            const QSet<QString> opened = s->expandedFolderIDs();
            ASSERT_FALSE(opened.isEmpty());
            c.narrow(*s);
            const VideoFile picked = videos.at(3);
            ASSERT_TRUE(QTest::qWaitFor([&] { return videoRowIDs(*s).contains(picked.id); }, 20000));
            s->selectVideo(picked);

            s->startScan();
            deliverInBatches(videos, 0, videos.size());
            scanner.complete();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning() && s->primarySelectedVideoID(); }, 20000));
            EXPECT_EQ(s->primarySelectedVideoID(), picked.id);
            c.clear(*s);
            ASSERT_TRUE(QTest::qWaitFor([&] { return videoRowIDs(*s).contains(picked.id); }, 20000))
                << s->flattenedRows().size() << " rows";
            const QSet<QString> now = s->expandedFolderIDs();
            EXPECT_TRUE(now.contains(opened)) << QStringList(opened.values()).join(", ").toStdString();
            EXPECT_EQ(s->primarySelectedVideoID(), picked.id);
        }
    }
}

// The tree opened by the rule, a rescan, and a search, a smart view or a format set while the
// rescan runs: once the narrowing is cleared the whole tree is open as the rule opens it (the
// rule redone at the scan's end opened the narrowed tree's folders alone, and the whole
// library came back as closed folders), and so after one more rescan with the narrowing still
// set. Folders the user opened or closed meanwhile are the user's and stay as they are. Both
// sizes: the small tree is built at once, the large one gathered and built on a worker.
TEST_F(AppStateTest, ANarrowingSetDuringARescanLeavesTheRulesFoldersOnceCleared)
{
    struct Case {
        const char *name;
        std::function<void(AppState &)> narrow, clear;
        bool byHand = false;
        // Rescanned once more before the narrowing is cleared.
        bool again = false;
    };
    const auto search = [](AppState &s) { s.setSearchQuery("Kyoto"); };
    const auto clearSearch = [](AppState &s) { s.setSearchQuery({}); };
    const QList<Case> cases{
        {"search", search, clearSearch},
        // As the sidebar does: the tree is asked for once the view or the format is set.
        {"smart view", [](AppState &s) { s.setActiveSmartFilter(SmartFilter::largeFiles), s.refreshTree(); },
         [](AppState &s) { s.setActiveSmartFilter(SmartFilter::all), s.refreshTree(); }},
        {"format", [](AppState &s) { s.setActiveExtensionFilter("MKV"), s.refreshTree(); },
         [](AppState &s) { s.setActiveExtensionFilter(std::nullopt), s.refreshTree(); }},
        {"search, a folder closed by hand", search, clearSearch, true},
        {"search, rescanned again", search, clearSearch, false, true},
    };
    const auto listed = [](const QSet<QString> &folders) {
        QStringList out = folders.values();
        out.sort();
        return out.join(", ").toStdString();
    };
    for (const int count : {392, AppState::kBackgroundRebuildMinimum + 500}) {
        // Kyoto's clips lie deep in one corner, large and of their own format.
        QList<VideoFile> videos;
        for (int i = 0; i < 6; ++i)
            videos.append(mem(QString("%1/Travel/2019/Japan/Kyoto/Kyoto %2.mkv").arg(root).arg(i),
                              AppState::kLargeFileBytes + i));
        for (int i = int(videos.size()); i < count; ++i)
            videos.append(mem(QString("%1/%2/f%3/v%4.mp4").arg(root, i % 2 ? "Family" : "Travel").arg(i % 11).arg(i)));
        // Kyoto's clips come first: the narrowing finds them in the rescan's first trees.
        const qsizetype half = count - 200;
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(count));
            QDir(dataFolder()).removeRecursively(); // no cached scan of the round before
            auto s = makeState();
            s->selectScope(custom());
            deliverInBatches(videos, 0, videos.size());
            scanner.complete();
            ASSERT_TRUE(QTest::qWaitFor([&] { return s->primarySelectedVideoID().has_value(); }, 20000));
            ASSERT_EQ(s->allVideos().size(), count);
            const QSet<QString> opened = s->expandedFolderIDs();
            const QStringList rows = videoRowIDs(*s);
            ASSERT_GT(opened.size(), 2);

            QSignalSpy rebuilt(s.get(), &AppState::treeRebuilt);
            s->startScan();
            deliverInBatches(videos, 0, half);
            ASSERT_TRUE(QTest::qWaitFor([&] {
                return !rebuilt.isEmpty() && s->allVideos().size() == half && !s->flattenedRows().isEmpty();
            }, 20000));
            c.narrow(*s);
            ASSERT_TRUE(QTest::qWaitFor([&] { return videoRowIDs(*s).contains(videos.at(3).id); }, 20000));
            const QString kyoto = root + "/Travel/2019/Japan/Kyoto";
            if (c.byHand) {
                ASSERT_TRUE(QTest::qWaitFor([&] { return s->expandedFolderIDs().contains(kyoto); }, 20000));
                s->toggleFolder(kyoto);
            }
            deliverInBatches(videos, half, videos.size());
            scanner.complete();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning() && s->primarySelectedVideoID(); }, 20000));
            if (c.again) {
                s->startScan();
                deliverInBatches(videos, 0, videos.size());
                scanner.complete();
                ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning() && s->primarySelectedVideoID(); }, 20000));
            }
            const QSet<QString> users = s->expandedFolderIDs();
            c.clear(*s);
            ASSERT_TRUE(QTest::qWaitFor([&] { return s->filteredVideoCount() == count; }, 20000));
            if (c.byHand) {
                EXPECT_FALSE(users.contains(kyoto));
                EXPECT_EQ(listed(s->expandedFolderIDs()), listed(users));
                continue;
            }
            EXPECT_TRUE(QTest::qWaitFor([&] { return videoRowIDs(*s) == rows; }, 20000))
                << s->flattenedRows().size() << " rows";
            EXPECT_TRUE(s->expandedFolderIDs().contains(opened)) << listed(s->expandedFolderIDs());
        }
    }
}

// A large library takes its batches gathered, and its trees are built on a worker from the
// last tree's list plus what came since. Whatever the steps, the end is the list of the
// batches in order (each video once) and a tree of exactly that list; a filter set during
// the scan is followed by the next tree.
TEST_F(AppStateTest, LargeScanInStepsEndsWithEveryVideoOnceInItsTree)
{
    for (const bool searchDuringScan : {false, true}) {
        SCOPED_TRACE(searchDuringScan);
        QDir(dataFolder()).removeRecursively(); // no cached scan of the round before
        auto s = makeState();
        s->selectScope(custom());
        QList<VideoFile> videos;
        for (int i = 0; i < AppState::kBackgroundRebuildMinimum * 2; ++i)
            videos.append(mem(QString("%1/g%2/f%3/v%4.mp4").arg(root).arg(i % 5).arg(i % 97).arg(i)));
        QSignalSpy rebuilt(s.get(), &AppState::treeRebuilt);
        // Four steps, each ending once its tree is shown; every batch repeats a video of the
        // step before and one of its own.
        const qsizetype steps[] = {0, AppState::kBackgroundRebuildMinimum + 100, AppState::kBackgroundRebuildMinimum + 900,
                                   videos.size() - 700, videos.size()};
        for (int step = 0; step < 4; ++step) {
            for (qsizetype at = steps[step]; at < steps[step + 1]; at += 40)
                scanner.batch(videos.mid(at, std::min<qsizetype>(40, steps[step + 1] - at)) +
                              QList<VideoFile>{videos.at(std::max<qsizetype>(0, steps[step] - 1)), videos.at(at)});
            if (step == 3)
                break;
            const int before = rebuilt.count();
            ASSERT_TRUE(QTest::qWaitFor([&] { return rebuilt.count() > before && s->allVideos().size() == steps[step + 1]; }, 20000));
            // A tree grown from the last one's list while the scan runs holds exactly the
            // videos received so far that pass the filters.
            if (step > 0) {
                ASSERT_TRUE(QTest::qWaitFor([&] {
                    s->expandAll();
                    QStringList shown = videoRowIDs(*s), expected = ids(s->filteredVideos());
                    std::sort(shown.begin(), shown.end());
                    std::sort(expected.begin(), expected.end());
                    return shown == expected;
                }, 20000)) << "step " << step;
            }
            // Nothing filtered out: the filtered list is the library's own storage, not a
            // second copy of every video grown beside it. The list asked for above may have
            // come while the scan's next merge was to filter anew (a busy machine): it is shared
            // once that merge is in.
            if (!searchDuringScan || step == 0) {
                EXPECT_TRUE(QTest::qWaitFor([&] { return s->filteredVideos().constData() == s->allVideos().constData(); },
                                            20000))
                    << "step " << step;
            }
            if (searchDuringScan && step == 0)
                s->setSearchQuery("/f1");
        }
        scanner.complete();
        ASSERT_TRUE(QTest::qWaitFor([&] { return s->primarySelectedVideoID().has_value(); }, 20000));
        EXPECT_EQ(ids(s->allVideos()), ids(videos));
        // The filtered list, in the library's order, whatever the steps made of it.
        QStringList passing;
        for (const VideoFile &v : std::as_const(videos))
            if (!searchDuringScan || v.directoryPath.contains("/f1"))
                passing << v.id;
        EXPECT_EQ(ids(s->filteredVideos()), passing);

        QStringList expected = ids(s->filteredVideos());
        if (searchDuringScan) {
            EXPECT_LT(expected.size(), videos.size());
        }
        s->expandAll();
        QStringList shown = videoRowIDs(*s);
        std::sort(expected.begin(), expected.end());
        std::sort(shown.begin(), shown.end());
        EXPECT_EQ(shown, expected);
    }
}

// A real walk of a folder large enough that its videos join the library in several steps
// off the GUI thread: the scan ends with every file once, in a tree of all of them, opened
// by the rule and with the first video row selected, exactly as a start from the cache it
// wrote shows the same scope.
TEST_F(AppStateTest, LargeRealScanEndsShowingWhatAStartFromItsCacheShows)
{
    const int folders = 60, perFolder = 100;
    for (int f = 0; f < folders; ++f)
        for (int i = 0; i < perFolder; ++i)
            ASSERT_TRUE(lktest::writeSizedFile(QString("%1/f%2/v%3.mp4").arg(root).arg(f).arg(i), 1));
    struct View {
        QSet<QString> expanded;
        QStringList rows;
        std::optional<QString> selected;
    };
    const auto viewOf = [](const AppState &s) { return View{s.expandedFolderIDs(), videoRowIDs(s), s.primarySelectedVideoID()}; };

    View scanned;
    {
        AppState s;
        s.selectScope(custom());
        ASSERT_TRUE(QTest::qWaitFor([&] { return !s.isScanning() && s.primarySelectedVideoID().has_value(); }, 60000));
        QStringList all = ids(s.allVideos());
        EXPECT_EQ(all.size(), folders * perFolder);
        all.removeDuplicates();
        EXPECT_EQ(all.size(), folders * perFolder);
        qsizetype shown = 0;
        for (const VideoFolderNodePtr &node : s.treeRoots())
            shown += node->totalVideoCount;
        EXPECT_EQ(shown, folders * perFolder);
        EXPECT_EQ(s.expandedFolderIDs().size(), folders);
        scanned = viewOf(s);
        ASSERT_FALSE(scanned.rows.isEmpty());
        EXPECT_EQ(scanned.selected, scanned.rows.first());
        s.waitForCacheWrites();
    }
    AppState cached;
    cached.selectScope(custom());
    ASSERT_TRUE(cached.isShowingCachedScan());
    const View fromCache = viewOf(cached);
    EXPECT_EQ(fromCache.expanded, scanned.expanded);
    EXPECT_EQ(fromCache.rows, scanned.rows);
    EXPECT_EQ(fromCache.selected, scanned.selected);
}

// A rescan of a large folder in which files were added, removed and changed lists exactly
// what a first scan lists, and holds no second copy of a path while the list left behind
// is kept: once the library is large, every video found again takes its texts from the
// earlier scan, and the videos of one folder share their folder's text.
TEST_F(AppStateTest, ARescanSharesTheTextsOfTheVideosItFindsAgain)
{
    const int folders = 60, perFolder = 200;
    const auto path = [&](int f, int i) { return QString("%1/f%2/v%3.mp4").arg(root).arg(f).arg(i); };
    for (int f = 0; f < folders; ++f)
        for (int i = 0; i < perFolder; ++i)
            ASSERT_TRUE(lktest::writeSizedFile(path(f, i), 1));
    AppState s;
    s.selectScope(custom());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.isScanning() && s.primarySelectedVideoID().has_value(); }, 60000));
    const QList<VideoFile> earlier = s.allVideos();
    ASSERT_EQ(earlier.size(), folders * perFolder);

    for (int f = 0; f < folders; f += 7) {
        ASSERT_TRUE(QFile::remove(path(f, 1)));
        ASSERT_TRUE(lktest::writeSizedFile(path(f, 2), 5000));
        ASSERT_TRUE(lktest::writeSizedFile(path(f, perFolder), 1));
    }
    s.startScan();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.isScanning() && s.primarySelectedVideoID().has_value(); }, 60000));
    QList<VideoFile> rescanned = s.allVideos();
    s.waitForCacheWrites();

    // What a first scan of the folder as it is now lists.
    QDir(dataFolder()).removeRecursively();
    AppState first;
    first.selectScope(custom());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !first.isScanning() && first.primarySelectedVideoID().has_value(); }, 60000));
    QList<VideoFile> expected = first.allVideos();
    const auto byID = [](const VideoFile &a, const VideoFile &b) { return a.id < b.id; };
    std::sort(rescanned.begin(), rescanned.end(), byID);
    std::sort(expected.begin(), expected.end(), byID);
    EXPECT_EQ(rescanned, expected);

    QHash<QString, const VideoFile *> before;
    QHash<QString, const QChar *> earlierFolders;
    for (const VideoFile &v : earlier) {
        before.insert(v.id, &v);
        earlierFolders.insert(v.directoryPath, v.directoryPath.constData());
    }
    // The videos that joined once the library was large, in the order they joined.
    const QList<VideoFile> joinedLarge = s.allVideos().mid(AppState::kBackgroundRebuildMinimum);
    int sharedAgain = 0;
    for (const VideoFile &v : joinedLarge) {
        EXPECT_EQ(v.directoryPath.constData(), earlierFolders.value(v.directoryPath)) << qPrintable(v.id);
        const VideoFile *old = before.value(v.id);
        if (!old)
            continue;
        EXPECT_EQ(v.id.constData(), old->id.constData()) << qPrintable(v.id);
        EXPECT_EQ(v.name.constData(), old->name.constData()) << qPrintable(v.id);
        ++sharedAgain;
    }
    EXPECT_GT(sharedAgain, joinedLarge.size() / 2);
}

// A start from the cache shows the tree made while the cache was read: the same rows, folders
// opened and selection as a tree the window builds itself (names in numeric, case-blind order
// either way), and a tree built anew when the view asked for is not the one it was made for.
// Whoever hears of the new list reads counts of that list, not of the one before.
TEST_F(AppStateTest, StartFromTheCacheShowsTheTreeMadeWhileItWasRead)
{
    const QString home = QDir::homePath() + "/Videos";
    QList<VideoFile> videos;
    qint64 bytes = 0;
    for (int f = 0; f < 30; ++f)
        for (int i = 0; i < 4; ++i) {
            // v0, V7, v2, V9: byte order would put the capitals first.
            videos.append(mem(QString("%1/f%2/%3%4.mp4").arg(home).arg(f).arg(i % 2 ? "V" : "v").arg(i * 7 % 12),
                              100 + f * 7 + i));
            bytes += videos.last().fileSize;
        }
    {
        auto s = makeState();
        s->selectScope(ScanScope::homeDirectory());
        scanner.batch(videos);
        scanner.complete();
        s->waitForCacheWrites();
    }
    const auto rowIDs = [](const AppState &s) {
        QStringList out;
        for (const TreeRow &r : s.flattenedRows())
            out.append(r.id());
        return out;
    };
    for (const bool sortChanged : {false, true}) {
        SCOPED_TRACE(sortChanged);
        auto s = makeState();
        if (sortChanged)
            s->setSortOrder(VideoSortOrder::sizeDesc);
        bool applied = false;
        qsizetype heardCount = -1;
        qint64 heardBytes = -1;
        // As the window does while the cache is read.
        EXPECT_EQ(s->filteredVideoCount(), 0);
        EXPECT_EQ(s->totalVideoBytes(), 0);
        QObject::connect(s.get(), &AppState::allVideosChanged, [&] {
            heardCount = s->filteredVideoCount();
            heardBytes = s->totalVideoBytes();
        });
        s->afterScopeCacheLoads([&] {
            s->applyActiveScope();
            applied = true;
        });
        ASSERT_TRUE(QTest::qWaitFor([&] { return applied; }, 10000));
        ASSERT_TRUE(s->isShowingCachedScan());
        ASSERT_EQ(s->allVideos().size(), videos.size());
        EXPECT_EQ(heardCount, videos.size());
        EXPECT_EQ(heardBytes, bytes);
        const QStringList shown = rowIDs(*s);
        const QSet<QString> expanded = s->expandedFolderIDs();
        const std::optional<QString> selected = s->primarySelectedVideoID();
        ASSERT_FALSE(shown.isEmpty());
        ASSERT_TRUE(selected.has_value());
        s->rebuildTree(true);
        EXPECT_EQ(rowIDs(*s), shown);
        EXPECT_EQ(s->expandedFolderIDs(), expanded);
        EXPECT_EQ(s->primarySelectedVideoID(), selected);
    }
}

// A library change while a large scan's last videos are joining on a worker (here a
// compression that replaced a video, which moves it to the end with its new size): what the
// worker made from the library as it was is not taken, the videos join the library as it
// is, so the change stays and every video is there once.
TEST_F(AppStateTest, LibraryChangeWhileALargeScansVideosJoinIsKept)
{
    auto s = makeState();
    s->selectScope(custom());
    const VideoFile compressed = mem(root + "/a.mov", 5000);
    QList<VideoFile> videos{compressed};
    for (int i = 0; i < AppState::kBackgroundRebuildMinimum * 6; ++i)
        videos.append(mem(QString("%1/g%2/v%3.mp4").arg(root).arg(i % 17).arg(i)));
    for (qsizetype at = 0; at < videos.size(); at += 40)
        scanner.batch(videos.mid(at, 40));
    const QStringList joined = ids(s->allVideos());
    ASSERT_LT(joined.size(), videos.size());
    // The end of the scan sends the gathered videos to a worker; the change comes before
    // they are back.
    scanner.complete();
    ASSERT_TRUE(s->isScanning());
    s->applyCompressionResults({compressed, compressed.url(), 5000, 1000, true, false, false, {}});
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning() && s->primarySelectedVideoID().has_value(); }, 30000));
    const QStringList expected = joined.mid(1) + QStringList{compressed.id} + ids(videos.mid(joined.size()));
    EXPECT_EQ(ids(s->allVideos()), expected);
    EXPECT_EQ(s->videoWithID(compressed.id)->fileSize, 1000);
    QStringList filtered = ids(s->filteredVideos()), sorted = expected;
    std::sort(filtered.begin(), filtered.end());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(filtered, sorted);
    EXPECT_EQ(ids(s->scopeCache()[s->scopeCacheKey()].videos), expected);
    EXPECT_EQ(s->smartFilterCount(SmartFilter::all), expected.size());
    qsizetype shown = 0;
    for (const VideoFolderNodePtr &node : s->treeRoots())
        shown += node->totalVideoCount;
    EXPECT_EQ(shown, expected.size());
}

// The sidebar asks for its counts while a large scan's last videos join on a worker: the index
// made for them is of the list as it was, and the tree built once they have joined must not
// look the new videos up in it (it read past its end and crashed).
TEST_F(AppStateTest, IndexMadeWhileALargeScansVideosJoinIsNotUsedAfter)
{
    auto s = makeState();
    s->selectScope(custom());
    QList<VideoFile> videos;
    for (int i = 0; i < AppState::kBackgroundRebuildMinimum * 6; ++i)
        videos.append(mem(QString("%1/g%2/v%3.mp4").arg(root).arg(i % 17).arg(i)));
    for (qsizetype at = 0; at < videos.size(); at += 40)
        scanner.batch(videos.mid(at, 40));
    ASSERT_LT(s->allVideos().size(), videos.size());
    EXPECT_GT(s->filteredVideoCount(), 0); // the filtered positions grow with the merge
    scanner.complete();
    ASSERT_TRUE(s->isScanning());
    EXPECT_EQ(s->smartFilterCount(SmartFilter::all), s->allVideos().size());
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning() && s->primarySelectedVideoID().has_value(); }, 30000));
    ASSERT_EQ(s->allVideos().size(), videos.size());
    s->setSortOrder(VideoSortOrder::sizeDesc);
    ASSERT_TRUE(QTest::qWaitFor([&] {
        qsizetype shown = 0;
        for (const VideoFolderNodePtr &node : s->treeRoots())
            shown += node->totalVideoCount;
        return shown == videos.size();
    }, 30000));
    EXPECT_EQ(s->smartFilterCount(SmartFilter::all), videos.size());
}

// Stopping a large scan, or its failing, keeps every video received, gathered or not.
TEST_F(AppStateTest, LargeScanStoppedOrFailedKeepsEveryVideoReceived)
{
    for (const bool stop : {true, false}) {
        SCOPED_TRACE(stop);
        QDir(dataFolder()).removeRecursively();
        auto s = makeState();
        s->selectScope(custom());
        const int count = AppState::kBackgroundRebuildMinimum + 300;
        for (int at = 0; at < count; at += 40) {
            QList<VideoFile> batch;
            for (int i = at; i < std::min(at + 40, count); ++i)
                batch.append(mem(QString("%1/d%2/v%3.mp4").arg(root).arg(i % 13).arg(i)));
            scanner.batch(batch);
        }
        if (stop) {
            s->stopScan();
        } else {
            scanner.deliver(ScanEvent::failed("disk went away"));
        }
        EXPECT_FALSE(s->isScanning());
        EXPECT_EQ(s->allVideos().size(), count);
        EXPECT_EQ(s->filteredVideos().size(), count);
        EXPECT_TRUE(s->scopeCache().isEmpty());
        ASSERT_TRUE(QTest::qWaitFor([&] {
            qsizetype shown = 0;
            for (const VideoFolderNodePtr &node : s->treeRoots())
                shown += node->totalVideoCount;
            return shown == count;
        }, 20000));
        // Late events of the ended scan are not applied.
        scanner.batch({mem(root + "/late.mp4")});
        QTest::qWait(AppState::kScanRebuildIntervalMs + 50);
        EXPECT_EQ(s->allVideos().size(), count);
    }
}

// A longer query typed while a large scan's videos join is answered from the tree shown, and
// no tree shown after it holds a video the query leaves out, whatever merges come between;
// the rest follows once a merge has filtered the whole library.
TEST_F(AppStateTest, ALongerQueryDuringALargeScanNeverShowsTheOldResultsAgain)
{
    const QList<VideoFile> videos = spreadLibrary(AppState::kBackgroundRebuildMinimum * 4);
    const auto deliver = [&](qsizetype from, qsizetype to) { deliverInBatches(videos, from, to); };
    auto s = makeState();
    s->selectScope(custom());
    s->setSearchQuery("v1");
    const qsizetype half = videos.size() / 2;
    deliver(0, half);
    const auto shownNames = [&] { return videoRowNames(*s); };
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->allVideos().size() == half && !shownNames().isEmpty(); }, 20000));
    QStringList strays;
    QObject::connect(s.get(), &AppState::treeRebuilt, s.get(), [&] {
        for (const QString &name : shownNames())
            if (!name.contains("v12"))
                strays << name;
    });
    s->setSearchQuery("v12");
    deliver(half, videos.size());
    const QStringList expected = namesContaining(videos, "v12");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        QStringList names = shownNames();
        names.sort();
        return names == expected;
    }, 20000));
    EXPECT_TRUE(strays.isEmpty()) << strays.mid(0, 5).join(", ").toStdString();
    scanner.complete();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning(); }, 20000));
    EXPECT_TRUE(strays.isEmpty());
}

// A rescan of a large library with a search typed, and typed on while it runs, builds its
// trees from the videos the search keeps, picked out of the library on the tree's worker:
// every tree shown holds only videos the query of the moment finds, and the last holds all
// of them.
TEST_F(AppStateTest, ARescanWithASearchShowsOnlyWhatTheSearchFinds)
{
    const QList<VideoFile> videos = spreadLibrary(AppState::kBackgroundRebuildMinimum * 3);
    const auto deliver = [&](qsizetype from, qsizetype to) { deliverInBatches(videos, from, to); };
    auto s = makeState();
    s->selectScope(custom());
    deliver(0, videos.size());
    scanner.complete();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning() && s->primarySelectedVideoID().has_value(); }, 30000));
    s->setSearchQuery("v2");
    const auto shownNames = [&] { return videoRowNames(*s); };
    QStringList strays;
    int largeTrees = 0;
    QObject::connect(s.get(), &AppState::treeRebuilt, s.get(), [&] {
        largeTrees += s->allVideos().size() >= AppState::kBackgroundRebuildMinimum;
        for (const QString &name : shownNames())
            if (!name.contains(s->searchQuery()))
                strays << name;
    });
    s->startScan();
    const qsizetype most = videos.size() * 3 / 4;
    deliver(0, most);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->allVideos().size() == most; }, 20000));
    const int before = largeTrees;
    s->setSearchQuery("v21");
    ASSERT_TRUE(QTest::qWaitFor([&] { return largeTrees > before + 1; }, 20000));
    deliver(most, videos.size());
    scanner.complete();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning(); }, 30000));
    const QStringList expected = namesContaining(videos, "v21");
    ASSERT_TRUE(QTest::qWaitFor([&] {
        s->expandAll();
        QStringList names = shownNames();
        names.sort();
        return names == expected;
    }, 20000));
    EXPECT_TRUE(strays.isEmpty()) << strays.mid(0, 5).join(", ").toStdString();
    QStringList filtered;
    for (const VideoFile &v : s->filteredVideos())
        filtered << v.name;
    filtered.sort();
    EXPECT_EQ(filtered, expected);
}

// While a large scan's videos join through a worker, a change of the filters (typing, a
// smart view, a format) is applied by the next merge, which filters the whole library there:
// the last result stands until then, and every result taken is exact for the library it was
// made of. A first scan and a rescan that starts with a search typed end with exactly the
// videos the search finds, in the library's order, and a tree of exactly those.
TEST_F(AppStateTest, FiltersChangedDuringALargeScanShowWhatTheyFind)
{
    QList<VideoFile> videos;
    for (int i = 0; i < AppState::kBackgroundRebuildMinimum * 4; ++i)
        videos.append(mem(QString("%1/g%2/f%3/v%4.%5").arg(root).arg(i % 5).arg(i % 97).arg(i).arg(i % 3 ? "mp4" : "mkv"),
                          1000 + i));
    const auto passing = [&](const QList<VideoFile> &library, const std::function<bool(const VideoFile &)> &test) {
        QStringList out;
        for (const VideoFile &v : library)
            if (test(v))
                out << v.id;
        return out;
    };
    const auto shownVideos = [](AppState &s) {
        s.expandAll();
        QStringList out = videoRowIDs(s);
        out.sort();
        return out;
    };
    const auto deliver = [&](qsizetype from, qsizetype to) { deliverInBatches(videos, from, to); };
    for (const bool rescan : {false, true}) {
        SCOPED_TRACE(rescan);
        QDir(dataFolder()).removeRecursively();
        auto s = makeState();
        s->selectScope(custom());
        if (rescan) {
            deliver(0, videos.size());
            scanner.complete();
            ASSERT_TRUE(QTest::qWaitFor([&] { return s->primarySelectedVideoID().has_value(); }, 30000));
            s->setSearchQuery("v1");
            s->startScan();
        }
        const qsizetype quarter = videos.size() / 4;
        deliver(0, 2 * quarter);
        // Typed while the scan runs: the result follows once a merge has taken it.
        const std::pair<QString, std::function<bool(const VideoFile &)>> queries[] = {
            {"v1", [](const VideoFile &v) { return v.name.contains("v1"); }},
            {"v12", [](const VideoFile &v) { return v.name.contains("v12"); }},
            {"", [](const VideoFile &) { return true; }},
            {"/G2", [](const VideoFile &v) { return v.directoryPath.contains("/g2"); }},
        };
        for (const auto &[query, test] : queries) {
            SCOPED_TRACE(query.toStdString());
            s->setSearchQuery(query);
            ASSERT_TRUE(QTest::qWaitFor([&] { return ids(s->filteredVideos()) == passing(s->allVideos(), test); }, 20000));
        }
        s->setActiveExtensionFilter("MKV");
        s->refreshTree();
        deliver(2 * quarter, 3 * quarter);
        s->setSearchQuery("v1");
        deliver(3 * quarter, videos.size());
        scanner.complete();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning() && s->primarySelectedVideoID().has_value(); }, 30000));
        ASSERT_EQ(ids(s->allVideos()), ids(videos));
        const QStringList expected =
            passing(videos, [](const VideoFile &v) { return v.name.contains("v1") && v.fileExtension == "MKV"; });
        EXPECT_EQ(ids(s->filteredVideos()), expected);
        QStringList sorted = expected;
        sorted.sort();
        EXPECT_EQ(shownVideos(*s), sorted);
    }
}

// A search typed while a scan runs tests each video as it joins (on the merge's worker once
// the library is large); the library a scan leaves is searched through its index. Both find
// what a plain case-folded search finds, whatever the case of the letters, in names, folders
// and formats written in plain ASCII and in other scripts.
TEST_F(AppStateTest, ASearchDuringAScanFindsWhatAFoldedSearchFinds)
{
    const QStringList folders = {"Été", "ÉTÉ", "Holiday", "holiday", "Ωmega", "plain"};
    const QStringList names = {"Clip A.mp4", "clip b.MKV", "STRASSE.mp4", "Straße.mov", "ωmega.mp4", "ÅNGSTRÖM.webm",
                               "été.mp4"};
    const QStringList queries = {"clip", "CLIP B", "mkv", "été", "ÉTÉ", "/HOLI", "strasse", "straße", "ΩMEGA",
                                 "ångström", "/ÉT", "OLIDAY"};
    const auto expected = [](const QList<VideoFile> &library, const QString &query) {
        const QString folded = query.toCaseFolded();
        QStringList out;
        for (const VideoFile &v : library)
            if (v.name.toCaseFolded().contains(folded) || v.directoryPath.toCaseFolded().contains(folded) ||
                v.fileExtension.toCaseFolded().contains(folded))
                out << v.id;
        return out;
    };
    for (const int count : {70, AppState::kBackgroundRebuildMinimum * 2}) {
        SCOPED_TRACE(count);
        QList<VideoFile> videos;
        for (int i = 0; i < count; ++i)
            videos.append(mem(QString("%1/%2/%3 %4").arg(root, folders[i % folders.size()]).arg(i).arg(names[i % names.size()])));
        QDir(dataFolder()).removeRecursively();
        auto s = makeState();
        s->selectScope(custom());
        const qsizetype most = count - 10;
        for (qsizetype at = 0; at < most; at += 40)
            scanner.batch(videos.mid(at, std::min<qsizetype>(40, most - at)));
        ASSERT_TRUE(QTest::qWaitFor([&] { return s->allVideos().size() == most; }, 20000));
        for (const QString &query : queries) {
            SCOPED_TRACE(query.toStdString());
            s->setSearchQuery(query);
            const QStringList found = expected(s->allVideos(), query);
            ASSERT_FALSE(found.isEmpty());
            ASSERT_TRUE(QTest::qWaitFor([&] { return ids(s->filteredVideos()) == found; }, 20000));
        }
        scanner.batch(videos.mid(most));
        scanner.complete();
        ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning() && s->allVideos().size() == count; }, 30000));
        for (const QString &query : queries) {
            SCOPED_TRACE(query.toStdString());
            s->setSearchQuery(query);
            EXPECT_EQ(ids(s->filteredVideos()), expected(videos, query));
        }
    }
}

TEST_F(AppStateTest, RealScanOfACustomFolder)
{
    disk("one/a.mp4");
    disk("one/b.mkv");
    disk("two/c.mov");
    AppState s;
    s.addCustomFolder(QUrl::fromLocalFile(root));
    ASSERT_EQ(s.customScopes().size(), 1);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !s.isScanning(); }, 10000));
    EXPECT_EQ(s.allVideos().size(), 3);
    EXPECT_TRUE(s.scopeCache().contains(s.scopeCacheKey()));
    EXPECT_EQ(appSettings().value("Lumenkite.lastCustomScopePath").toString(), root);
    // Adding the same folder again selects it without a second entry.
    s.addCustomFolder(QUrl::fromLocalFile(root + "/"));
    EXPECT_EQ(s.customScopes().size(), 1);
    s.removeCustomScope(s.customScopes()[0]);
    EXPECT_TRUE(s.customScopes().isEmpty());
    EXPECT_EQ(s.activeScope(), ScanScope::homeDirectory());
    s.stopScan();
}

// A file or the computer's root is refused as a custom folder, with a message; a stored
// one is not offered again at the next start.
TEST_F(AppStateTest, CustomFolderThatIsAFileOrTheRootIsRefused)
{
    disk("clip.mp4");
    AppState s;
    for (const QString &path : {root + "/clip.mp4", QString("/"), root + "/missing"}) {
        s.setActiveToast(std::nullopt);
        s.addCustomFolder(QUrl::fromLocalFile(path));
        EXPECT_TRUE(s.customScopes().isEmpty()) << path.toStdString();
        ASSERT_TRUE(s.activeToast()) << path.toStdString();
        EXPECT_TRUE(s.activeToast()->isError);
    }
    EXPECT_TRUE(BookmarkService::shared().restoreFolders().isEmpty());
    // Stored before the check existed, or a folder that has become a file since.
    QDir().mkpath(root + "/was-folder");
    BookmarkService::shared().addFolder(QUrl::fromLocalFile(root + "/was-folder"));
    BookmarkService::shared().addFolder(QUrl::fromLocalFile("/"));
    BookmarkService::shared().addFolder(QUrl::fromLocalFile(root));
    QDir(root + "/was-folder").removeRecursively();
    ASSERT_TRUE(lktest::writeSizedFile(root + "/was-folder", 10));
    AppState restarted;
    ASSERT_EQ(restarted.customScopes().size(), 1);
    EXPECT_EQ(restarted.customScopes()[0].rootURL(), QUrl::fromLocalFile(root));
}

// ---- faults around scans and the cache ----

TEST_F(AppStateTest, BatchDuringScanKeepsTrashAndMoveResults)
{
    auto s = makeState();
    const VideoFile a = disk("a.mp4"), b = disk("b.mp4");
    QDir().mkpath(root + "/dest");
    s->selectScope(custom());
    scanner.batch({a, b});
    s->moveSelectedToTrash({a});
    s->setVideosPendingMove({b});
    s->moveSelected(QUrl::fromLocalFile(root + "/dest"));
    const QString moved = root + "/dest/b.mp4";
    EXPECT_EQ(ids(s->allVideos()), QStringList{moved});

    // The scan goes on: it meets the moved file again and a new one.
    const VideoFile c = mem(root + "/c.mp4");
    scanner.batch({mem(moved), c});
    EXPECT_EQ(ids(s->allVideos()), (QStringList{moved, c.id}));
    scanner.complete();
    EXPECT_EQ(ids(s->scopeCache()[s->scopeCacheKey()].videos), (QStringList{moved, c.id}));
}

TEST_F(AppStateTest, FileOperationDuringRescanUpdatesTheCompletedRecord)
{
    auto s = makeState();
    const VideoFile a = disk("a.mp4"), b = disk("b.mp4"), c = disk("c.mp4");
    scanIn(*s, {a, b, c});
    const QString key = s->scopeCacheKey();

    s->startScan();
    scanner.batch({a});
    s->moveSelectedToTrash({b});
    // The partial list is not cached as complete; the completed record takes the change.
    EXPECT_EQ(ids(s->scopeCache()[key].videos), (QStringList{a.id, c.id}));
    s->stopScan();
    s->saveScopeCache();
    EXPECT_EQ(ids(s->scopeCache()[key].videos), (QStringList{a.id, c.id}));
    s->setVideosPendingPermanentDelete({a});
    s->deletePermanently();
    EXPECT_EQ(ids(s->scopeCache()[key].videos), QStringList{c.id});
    s->waitForCacheWrites();
    QFile f(cacheFile());
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(ids(ScopeCacheCodec::decode(f.readAll())->value(key).videos), QStringList{c.id});
}

TEST_F(AppStateTest, FileOperationDuringFirstScanCachesNothing)
{
    auto s = makeState();
    const VideoFile a = disk("a.mp4"), b = disk("b.mp4");
    s->selectScope(custom());
    scanner.batch({a, b});
    s->moveSelectedToTrash({a});
    EXPECT_TRUE(s->scopeCache().isEmpty());
    s->undoLastOperation();
    EXPECT_TRUE(s->scopeCache().isEmpty());
    EXPECT_EQ(s->allVideos().size(), 2);
}

// A large scope's completed record is kept through a rescan that does not complete: stopped,
// failed, left for another scope or ended by quitting, with the file operations made
// meanwhile, in memory and in the file. One that completes replaces it.
TEST_F(AppStateTest, LargeRescanThatDoesNotCompleteKeepsTheCompletedRecord)
{
    enum class End { stop, fail, otherScope, quit, restartedThenStopped, complete };
    for (const End end : {End::stop, End::fail, End::otherScope, End::quit, End::restartedThenStopped, End::complete}) {
        SCOPED_TRACE(int(end));
        QDir(dataFolder()).removeRecursively();
        QDir(root).removeRecursively();
        QList<VideoFile> videos = {disk("a.mp4"), disk("b.mp4")};
        videos.append(spreadLibrary(AppState::kBackgroundRebuildMinimum + 200));
        auto s = makeState();
        scanIn(*s, videos);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning(); }, 20000));
        s->waitForCacheWrites();
        const QString key = s->scopeCacheKey();

        s->startScan();
        deliverInBatches(videos, 0, 3000);
        // The file operation the record takes too.
        s->moveSelectedToTrash({videos[0]});
        QList<VideoFile> expected = videos.mid(1);
        if (end == End::complete) {
            deliverInBatches(videos, 3000, videos.size());
            scanner.complete();
            ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning(); }, 20000));
            expected = s->allVideos();
            EXPECT_EQ(expected.size(), videos.size() - 1);
        } else if (end == End::stop) {
            s->stopScan();
        } else if (end == End::fail) {
            scanner.deliver(ScanEvent::failed("disk went away"));
        } else if (end == End::otherScope) {
            QDir().mkpath(root + "-other");
            s->selectScope(ScanScope::customFolder(QUrl::fromLocalFile(root + "-other")));
            scanner.complete();
            s->selectScope(custom());
            EXPECT_FALSE(s->isScanning());
            EXPECT_FALSE(s->isLibraryPartial());
            EXPECT_EQ(s->allVideos(), expected);
        } else if (end == End::quit) {
            s.reset();
            s = makeState();
        } else if (end == End::restartedThenStopped) {
            s->stopScan();
            s->startScan();
            deliverInBatches(videos, 0, 100);
            s->moveSelectedToTrash({videos[1]});
            expected.removeFirst();
            s->stopScan();
        }
        // Read back from the file on a worker.
        ASSERT_TRUE(QTest::qWaitFor([&] { return s->scopeCache().contains(key); }, 20000));
        EXPECT_EQ(s->scopeCache()[key].videos, expected);
        s->waitForCacheWrites();
        auto again = makeState();
        ASSERT_TRUE(again->scopeCache().contains(key));
        EXPECT_EQ(again->scopeCache()[key].videos, expected);
    }
}

// When the file could not be written, the completed record stays in memory through a rescan
// that is stopped.
TEST_F(AppStateTest, LargeRescanKeepsAnUnwrittenRecordInMemory)
{
    const QList<VideoFile> videos = spreadLibrary(AppState::kBackgroundRebuildMinimum + 200);
    for (const bool mergeFirst : {false, true}) {
        SCOPED_TRACE(mergeFirst);
        QDir(dataFolder()).removeRecursively();
        auto s = makeState();
        (void)s->scopeCache();
        // A folder where the file goes: every write fails.
        ASSERT_TRUE(QDir().mkpath(cacheFile()));
        scanIn(*s, videos);
        ASSERT_TRUE(QTest::qWaitFor([&] { return !s->isScanning(); }, 20000));
        s->waitForCacheWrites();
        const QString key = s->scopeCacheKey();
        s->startScan();
        // Enough for the videos to join through a worker, which is when a held record is
        // settled.
        const qsizetype delivered = videos.size() - 100;
        deliverInBatches(videos, 0, delivered);
        if (mergeFirst) {
            ASSERT_TRUE(QTest::qWaitFor([&] { return s->allVideos().size() == delivered; }, 20000));
        }
        s->stopScan();
        ASSERT_TRUE(s->scopeCache().contains(key));
        EXPECT_EQ(s->scopeCache()[key].videos, videos);
        s.reset();
        QDir(cacheFile()).removeRecursively();
    }
}

// Two copies on one data folder (or one that ran in between) each write the cache: a save
// keeps the scopes the other saved meanwhile, and drops the one its own writer let go.
TEST_F(AppStateTest, ACacheSaveKeepsTheOtherWritersScopes)
{
    const QString path = root + "/shared-cache.json";
    ScopeCacheWriter first(path), second(path);
    const auto record = [&](const QString &key, const QString &video) {
        return CachedScopeScan{key, {mem(video)}, {}, fromReferenceSeconds(1)};
    };
    const auto keep = [&](ScopeCacheWriter &writer, const QList<CachedScopeScan> &records) {
        ScopeCache cache;
        for (const CachedScopeScan &r : records) cache.insert(r.scopeKey, r);
        writer.submit(cache);
        writer.waitForIdle();
    };
    const auto stored = [&] {
        std::map<std::string, std::string> byKey;
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly)) return byKey;
        const auto decoded = ScopeCacheCodec::decode(f.readAll());
        if (decoded)
            for (auto it = decoded->cbegin(); it != decoded->cend(); ++it) byKey[it.key().toStdString()] = it->videos.value(0).id.toStdString();
        return byKey;
    };
    keep(first, {record("custom:/a", "/a/1.mp4")});
    keep(second, {record("custom:/b", "/b/1.mp4")});
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"custom:/a", "/a/1.mp4"}, {"custom:/b", "/b/1.mp4"}}));
    keep(first, {record("custom:/a", "/a/2.mp4"), record("custom:/c", "/c/1.mp4")});
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"custom:/a", "/a/2.mp4"}, {"custom:/b", "/b/1.mp4"}, {"custom:/c", "/c/1.mp4"}}));
    // The first copy lets its scope "a" go; the second saves again.
    keep(first, {record("custom:/c", "/c/1.mp4")});
    keep(second, {record("custom:/b", "/b/2.mp4")});
    EXPECT_EQ(stored(), (std::map<std::string, std::string>{{"custom:/b", "/b/2.mp4"}, {"custom:/c", "/c/1.mp4"}}));
}
