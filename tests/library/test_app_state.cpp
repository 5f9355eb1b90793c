/*
 * Drives AppState through its public calls, with the FakeScanner from AppStateSupport.h handing
 * scan batches and completion over by hand. The tests then check the derived lists, tree rows,
 * expansion, selection, toasts, stored settings and the scope cache. Each AppStateTest starts from
 * cleared settings and a removed data folder, so anything persisted, such as onboarding, recent
 * destinations or the cache file, is seen only by states made later in the same test. Tests using
 * disk() move, trash and delete real files under the per-test root, and the ScopeCacheLoad tests
 * call ScopeCacheCodec directly without a state.
 */
#include "AppStateSupport.h"
#include "library/AtomicFileSave.h"
#include "library/FileOperationJournal.h"
#include "library/L10n.h"

// ---- fields, hooks, start-up ----

TEST_F(AppStateTest, FreshStartDefaults)
{
    // With settings cleared, a fresh state starts no scan: makeState only installs the fake
    // starter.
    auto s = makeState();
    EXPECT_EQ(s->activeScope(), ScanScope::homeDirectory());
    EXPECT_TRUE(s->allVideos().isEmpty());
    EXPECT_TRUE(s->scopeCache().isEmpty());
    EXPECT_TRUE(s->showOnboarding());
    EXPECT_TRUE(s->showInspector());
    EXPECT_TRUE(s->includePhotosLibrary());
    EXPECT_TRUE(s->compactSingleChildFolders());
    EXPECT_EQ(s->aiEngineStatus(), OnDeviceAIEngineStatus::appleVisionOnly());
    EXPECT_FALSE(s->isMobileCLIPInstalled());
    EXPECT_EQ(scanner.starts, 0);
    EXPECT_EQ(s->scopeCacheURL().toLocalFile(), cacheFile());

    // Finishing onboarding is persisted, so a second state made afterwards starts without it.
    s->completeOnboarding();
    EXPECT_FALSE(s->showOnboarding());
    EXPECT_FALSE(makeState()->showOnboarding());
}

TEST_F(AppStateTest, EqualWriteRunsTheHookButNotifiesNobody)
{
    auto s = makeState();
    scanIn(*s, {mem(root + "/a.mp4")});

    // The spies attach after scanIn has already built the tree, so all counts start at 0 here.
    QSignalSpy sortChanged(s.get(), &AppState::sortOrderChanged);
    QSignalSpy compactChanged(s.get(), &AppState::compactSingleChildFoldersChanged);
    QSignalSpy languageChanged(s.get(), &AppState::languageChanged);
    QSignalSpy rebuilt(s.get(), &AppState::treeRebuilt);

    // Equal writes to these two fields still rebuild the tree, once each, yet emit no changed
    // signal.
    s->setSortOrder(s->sortOrder());
    s->setCompactSingleChildFolders(s->compactSingleChildFolders());
    EXPECT_EQ(rebuilt.count(), 2);
    EXPECT_EQ(sortChanged.count(), 0);
    EXPECT_EQ(compactChanged.count(), 0);

    // The key is removed first, so the check shows that an equal language write still stores the
    // value, without notifying.
    appSettings().remove("Lumenkite.language");
    s->setLanguage(s->language());
    EXPECT_EQ(languageChanged.count(), 0);
    EXPECT_EQ(appSettings().value("Lumenkite.language").toString(), AppLanguageInfo::rawValue(s->language()));

    // A real change both notifies and rebuilds, taking the counts to 1 and 3.
    s->setSortOrder(VideoSortOrder::sizeDesc);
    EXPECT_EQ(sortChanged.count(), 1);
    EXPECT_EQ(rebuilt.count(), 3);

    // A field without a hook notifies only on a change.
    QSignalSpy inspector(s.get(), &AppState::showInspectorChanged);
    // showInspector starts true, so only the write of false is a change.
    s->setShowInspector(true);
    s->setShowInspector(false);
    s->setShowInspector(false);
    EXPECT_EQ(inspector.count(), 1);
}

TEST_F(AppStateTest, FormatETA)
{
    // Under a minute the value rounds to whole seconds, with at least 1 s, so 0 and 0.4 show ~1s
    // and 59.5 shows ~1m. Between one minute and an hour, 130 and 610 drop their 10 s, while 131
    // and 611 keep their 11 s. From 3600 on, only hours and minutes show.
    const std::pair<double, const char *> cases[] = {
        {0, "~1s"}, {0.4, "~1s"}, {42, "~42s"}, {59.4, "~59s"}, {59.5, "~1m"}, {130, "~2m"},
        {131, "~2m 11s"}, {600, "~10m"}, {610, "~10m"}, {611, "~10m 11s"}, {3599, "~59m 59s"},
        {3600, "~1h 0m"}, {3725, "~1h 2m"},
    };
    for (auto [seconds, text] : cases)
        EXPECT_EQ(AppState::formatETA(seconds), QString(text)) << seconds;
}

TEST_F(AppStateTest, RecentDestinationsSkipMissingFoldersAtStartUp)
{
    QDir().mkpath(root + "/kept");
    // Only root/kept exists on disk.
    appSettings().setValue("Lumenkite.recentMoveDestinations",
                           QStringList{root + "/gone", root + "/kept"});
    auto s = makeState();
    ASSERT_EQ(s->recentMoveDestinations().size(), 1);
    EXPECT_EQ(s->recentMoveDestinations()[0].toLocalFile(), root + "/kept");
    // The stored list is not rewritten.
    EXPECT_EQ(appSettings().value("Lumenkite.recentMoveDestinations").toStringList().size(), 2);
}

TEST_F(AppStateTest, ToastsReplaceEachOtherAndExpire)
{
    auto s = makeState();
    // Each toast keeps its own id, so the check after the replacement can tell the two apart.
    s->showToast("first");
    const QUuid first = s->activeToast()->id;
    // qWait keeps the event loop running, so toast timers can fire during the pause.
    QTest::qWait(2000);
    s->showToast("second");
    ASSERT_TRUE(s->activeToast());
    EXPECT_EQ(s->activeToast()->message, "second");
    EXPECT_NE(s->activeToast()->id, first);
    QElapsedTimer clock;
    clock.start();
    // The first toast's delay would end 1.5 s from now; it must not clear the second.
    QTest::qWait(2500);
    // Two and a half seconds after the replacement, past the moment the first toast's timer would
    // fire, the second toast is still shown.
    ASSERT_TRUE(s->activeToast());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !s->activeToast(); }, 3000));
    // The second toast lasts about 3.5 s: it must be gone no sooner than 3.4 s and no later than
    // 4.5 s after it appeared.
    EXPECT_GE(clock.elapsed(), 3400);
    EXPECT_LE(clock.elapsed(), 4500);

    // With the third argument true the toast outlives the plain 3.5 s: it is still there after 4 s
    // and gone within a further 3.5 s.
    s->showToast("with undo", false, true);
    QTest::qWait(4000);
    EXPECT_TRUE(s->activeToast());
    EXPECT_TRUE(QTest::qWaitFor([&] { return !s->activeToast(); }, 3500));
}

// ---- filters, search, derived lists ----

TEST_F(AppStateTest, SmartViewsAndFormatFilter)
{
    auto s = makeState();
    const QDateTime now = QDateTime::currentDateTime();
    // The dates are made from local time and stored in UTC.
    const QList<VideoFile> videos{
        mem(root + "/new.mp4", 100, now.addDays(-29).toUTC()),
        mem(root + "/old.mov", 249'999'999, now.addDays(-31).toUTC()),
        mem(root + "/big.mkv", 250'000'000, now.addDays(-60).toUTC()),
        // 250 MiB is large too; what matters is the 250 MB the interface shows.
        mem(root + "/mid.avi", 262'144'000, now.addDays(-60).toUTC()),
        mem(root + "/clip.MOV", 5, now.toUTC()),
    };
    scanIn(*s, videos);
    struct Case { SmartFilter smart; std::optional<QString> ext; QStringList names; };
    // Recent keeps 29 days back but not 31. Large starts at exactly 250,000,000 bytes, so
    // 249,999,999 is left out. Native formats match MP4 and MOV in any case. The extension filter
    // applies on top of the smart view, so other formats with MP4 yields nothing.
    const Case cases[] = {
        {SmartFilter::all, std::nullopt, {"new.mp4", "old.mov", "big.mkv", "mid.avi", "clip.MOV"}},
        {SmartFilter::recent, std::nullopt, {"new.mp4", "clip.MOV"}},
        {SmartFilter::largeFiles, std::nullopt, {"big.mkv", "mid.avi"}},
        {SmartFilter::nativeFormats, std::nullopt, {"new.mp4", "old.mov", "clip.MOV"}},
        {SmartFilter::otherFormats, std::nullopt, {"big.mkv", "mid.avi"}},
        {SmartFilter::nativeFormats, QString("MOV"), {"old.mov", "clip.MOV"}},
        {SmartFilter::all, QString("MKV"), {"big.mkv"}},
        {SmartFilter::otherFormats, QString("MP4"), {}},
    };
    for (const Case &c : cases) {
        s->setActiveSmartFilter(c.smart);
        s->setActiveExtensionFilter(c.ext);
        QStringList names;
        for (const VideoFile &v : s->filteredVideos())
            names.append(v.name);
        EXPECT_EQ(names, c.names) << SmartFilterInfo::rawValue(c.smart).toStdString();
    }
}

// A widget hears of a view, a format or a query and reads the filtered list at once: it must
// be the new one, and the state then tells of the list (a pane that skips that second signal
// after refreshing for the first showed the old list when it came the other way round).
TEST_F(AppStateTest, WhoHearsOfAFilterReadsItsResult)
{
    auto s = makeState();
    scanIn(*s, {mem("/srv/v/a/one.mp4", 100), mem("/srv/v/a/two.mkv", 300'000'000), mem("/srv/v/b/three.mkv", 5)});
    QStringList heard;
    bool listTold = false;
    const auto names = [&] {
        QStringList out;
        for (const VideoFile &v : s->filteredVideos())
            out.append(v.name);
        return out.join(',');
    };
    // Each filter signal records the filtered list as read at that moment and clears listTold.
    // filteredVideosChanged sets it again, so listTold ends true only if the list signal comes
    // after the filter signal.
    for (auto signal : {&AppState::activeSmartFilterChanged, &AppState::activeExtensionFilterChanged,
                        &AppState::searchQueryChanged})
        QObject::connect(s.get(), signal, s.get(), [&] {
            heard.append(names());
            listTold = false;
        });
    QObject::connect(s.get(), &AppState::filteredVideosChanged, s.get(), [&] { listTold = true; });
    struct Case { const char *what; std::function<void()> change; QString names; };
    const Case cases[] = {
        {"large", [&] { s->setActiveSmartFilter(SmartFilter::largeFiles); }, "two.mkv"},
        {"all", [&] { s->setActiveSmartFilter(SmartFilter::all); }, "one.mp4,two.mkv,three.mkv"},
        {"MKV", [&] { s->setActiveExtensionFilter(QString("MKV")); }, "two.mkv,three.mkv"},
        {"query", [&] { s->setSearchQuery("three"); }, "three.mkv"},
        {"no format", [&] { s->setActiveExtensionFilter(std::nullopt); }, "three.mkv"},
        {"no query", [&] { s->setSearchQuery(""); }, "one.mp4,two.mkv,three.mkv"},
    };
    for (const Case &c : cases) {
        // Reading the list first leaves a result of the old filters in place, so a stale cached
        // list read inside the handler would show up in `heard`.
        names(); // the list of the filters before, made and kept
        heard.clear();
        c.change();
        // Exactly one entry: each change fires its filter signal once.
        EXPECT_EQ(heard, QStringList{c.names}) << c.what;
        EXPECT_TRUE(listTold) << c.what;
    }
}

TEST_F(AppStateTest, TextSearch)
{
    auto s = makeState();
    // Fixed folder names, so the random sandbox path cannot match a query.
    const QString base = "/srv/v";
    // The cases cover a query matching a folder name rather than the file name (mp4s gives x.mkv,
    // trips gives Beach.MP4). They also cover surrounding whitespace, case, including non-ASCII
    // letters, and a blank query, which shows every video.
    scanIn(*s, {mem(base + "/Trips/Beach.MP4"), mem(base + "/mp4s/x.mkv"), mem(base + "/other/Ünïcode.avi"),
                mem(base + "/other/plain.mov")});
    struct Case { QString query; QStringList names; };
    const Case cases[] = {
        {"mp4", {"Beach.MP4", "x.mkv"}},
        {"  BEACH \n", {"Beach.MP4"}},
        {"trips", {"Beach.MP4"}},
        {"ÜNÏ", {"Ünïcode.avi"}},
        {"avi", {"Ünïcode.avi"}},
        {"   ", {"Beach.MP4", "x.mkv", "Ünïcode.avi", "plain.mov"}},
        {"nothing", {}},
    };
    for (const Case &c : cases) {
        s->setSearchQuery(c.query);
        QStringList names;
        for (const VideoFile &v : s->filteredVideos())
            names.append(v.name);
        EXPECT_EQ(names, c.names) << c.query.toStdString();
    }
    // Any non-blank query shows every folder open; blanks follow the stored expansion.
    s->collapseAll();
    // The tree is collapsed, yet the matching video's row shows under a non-blank query.
    s->setSearchQuery("plain");
    EXPECT_EQ(videoRowIDs(*s), QStringList{base + "/other/plain.mov"});
    s->setSearchQuery("  ");
    // A blank query falls back to the collapsed expansion, which has no video rows.
    EXPECT_TRUE(videoRowIDs(*s).isEmpty());
}

TEST_F(AppStateTest, OnDeviceSearchModeKeepsOnlyScoredVideosBestFirst)
{
    auto s = makeState();
    const VideoFile a = mem(root + "/a.mp4"), b = mem(root + "/b.mp4"), c = mem(root + "/c.mp4");
    scanIn(*s, {a, b, c});
    // In this mode a plain text match does not count: with no scores set, "a.mp4" finds nothing.
    s->setIsAISearchMode(true);
    // Without an index the search finds nothing.
    s->setSearchQuery("a.mp4");
    EXPECT_TRUE(s->filteredVideos().isEmpty());
    // Only positive scores are kept, best first: c (0.7) then a (0.2); b's 0.0 drops out.
    s->setAiSearchScores({{a.id, 0.2}, {b.id, 0.0}, {c.id, 0.7}});
    EXPECT_EQ(ids(s->filteredVideos()), (QStringList{c.id, a.id}));
    // Leaving the mode clears the scores, and the text query alone then matches a.
    s->setIsAISearchMode(false);
    EXPECT_TRUE(s->aiSearchScores().isEmpty());
    EXPECT_EQ(ids(s->filteredVideos()), QStringList{a.id});
}

TEST_F(AppStateTest, CountsAndTotals)
{
    auto s = makeState();
    EXPECT_TRUE(s->filteredVideos().isEmpty());
    EXPECT_EQ(s->totalVideoBytes(), 0);
    EXPECT_TRUE(s->extensionCounts().isEmpty());
    EXPECT_EQ(s->indexedVideoCount(), 0);

    QList<VideoFile> videos;
    for (int i = 0; i < 3; ++i) {
        // Three .mp4 and three .mkv files of 10 bytes each, interleaved m, k, then one .avi of 5
        // bytes.
        videos.append(mem(QString("%1/m%2.mp4").arg(root).arg(i), 10));
        videos.append(mem(QString("%1/k%2.mkv").arg(root).arg(i), 10));
    }
    videos.append(mem(root + "/z.avi", 5));
    s->selectScope(custom());
    scanner.batch(videos.mid(0, 4));
    // The first four videos are m0, k0, m1 and k1, giving 4 × 10 = 40 bytes before the scan
    // completes.
    EXPECT_EQ(s->totalVideoBytes(), 40); // read while the scan runs
    scanner.batch(videos.mid(4));
    scanner.complete();
    // Ties in count are ordered by name, so MKV comes before MP4. The total is 6 × 10 + 5 = 65.
    EXPECT_EQ(s->extensionCounts(), (QList<ExtensionCount>{{"MKV", 3}, {"MP4", 3}, {"AVI", 1}}));
    EXPECT_EQ(s->totalVideoBytes(), 65);
    s->setAiIndexEntries({{videos[0].id, {}}, {"/elsewhere.mp4", {}}});
    // Index entries for paths not in the library are not counted.
    EXPECT_EQ(s->indexedVideoCount(), 1);
}

// A cached scan whose date did not survive shows no time, not an empty "()".
TEST_F(AppStateTest, CachedScanWithADamagedDateShowsNoScanTime)
{
    // The key has the form used for the custom scope with photos included, so selecting that scope
    // reads this record.
    const QString key = "scope:custom:" + root + "#photos=1";
    QByteArray text = ScopeCacheCodec::encode({{key, CachedScopeScan{key, {mem(root + "/a.mp4")}, {}, fromReferenceSeconds(10)}}});
    // This guards the replacement below: if the encoded form changed, the replace would silently
    // do nothing.
    ASSERT_TRUE(text.contains(",\"scannedAt\":10}"));
    // A date far outside any calendar; the record and its video must still load.
    text.replace(",\"scannedAt\":10}", ",\"scannedAt\":1e300}");
    QDir().mkpath(dataFolder());
    {
        QFile f(cacheFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
    }
    auto s = makeState();
    s->selectScope(custom());
    ASSERT_TRUE(s->isShowingCachedScan());
    EXPECT_EQ(s->allVideos().size(), 1);
    EXPECT_FALSE(s->lastScanText());
}

TEST_F(AppStateTest, LastScanTextToday)
{
    auto s = makeState();
    EXPECT_FALSE(s->lastScanText());
    // A local 09:05 today, stored as UTC.
    const QDateTime today(QDate::currentDate(), QTime(9, 5), Qt::LocalTime);
    s->setLanguage(AppLanguage::de);
    s->setLastScanDate(today.toUTC());
    // A scan from today shows only the time.
    EXPECT_EQ(s->lastScanText(), QString("09:05"));
    s->setLastScanDate(today.addDays(-3).toUTC());
    // Three days back shows a date in the language's short format instead.
    EXPECT_NE(s->lastScanText(), QString("09:05"));
    // The text kept between changes follows the date and the language at once.
    for (AppLanguage language : {AppLanguage::en, AppLanguage::ja, AppLanguage::de}) {
        s->setLanguage(language);
        EXPECT_EQ(s->lastScanText(), uiLocale(language).toString(today.addDays(-3), QLocale::ShortFormat));
    }
    s->setLastScanDate(today.toUTC());
    EXPECT_EQ(s->lastScanText(), QString("09:05"));
    s->setLastScanDate(std::nullopt);
    EXPECT_FALSE(s->lastScanText());
}

// ---- tree, expansion, selection ----

TEST_F(AppStateTest, AutoExpansionOpensAllUpTo80Videos)
{
    const QString base = root;
    for (int count : {80, 81}) {
        // A new root for each pass gives a scope key that has not been cached yet.
        root = base + "/n" + QString::number(count); // a scope of its own, not cached yet
        auto s = makeState();
        QList<VideoFile> videos;
        for (int i = 0; i < count; ++i)
            videos.append(mem(QString("%1/a/b/c/v%2.mp4").arg(root).arg(i)));
        videos.append(mem(root + "/a/x.mp4"));
        s->setCompactSingleChildFolders(false);
        // One video of a/b/c is left out, so each scan holds exactly `count` videos: 79 + 1 opens
        // a/b/c, while 80 + 1 opens only a and a/b. With compaction off, each folder has its own
        // id.
        scanIn(*s, videos.mid(0, count - 1) + videos.mid(count));
        const bool all = count == 80;
        EXPECT_TRUE(s->expandedFolderIDs().contains(root + "/a"));
        EXPECT_TRUE(s->expandedFolderIDs().contains(root + "/a/b"));
        EXPECT_EQ(s->expandedFolderIDs().contains(root + "/a/b/c"), all) << count;
    }
}

// A folder chain deeper than a path may be long: its trees are built off the window's thread
// (the scan's event returns before the tree is there), and the scan still ends opened by the
// rule with the first video selected; the rows are the chain's compacted parts.
TEST_F(AppStateTest, DeepFolderChainsAreBuiltOffTheWindowsThread)
{
    auto s = makeState();
    QString deep = root;
    // A chain of 5000 nested folders below the root.
    for (int i = 0; i < 5000; ++i)
        deep += "/d";
    const QList<VideoFile> videos{mem(root + "/d/top.mp4"), mem(deep + "/bottom.mp4")};
    QSignalSpy rebuilt(s.get(), &AppState::treeRebuilt);
    s->selectScope(custom());
    const int before = rebuilt.count();
    scanner.batch(videos);
    // The batch's handler returns without rebuilding the tree; the rows appear later.
    EXPECT_EQ(rebuilt.count(), before);
    ASSERT_TRUE(QTest::qWaitFor([&] { return videoRowIDs(*s).size() == 2; }, 20000));
    const int beforeEnd = rebuilt.count();
    scanner.complete();
    // Completion does not rebuild synchronously either; the selection of the first video row
    // arrives later.
    EXPECT_EQ(rebuilt.count(), beforeEnd);
    ASSERT_TRUE(QTest::qWaitFor([&] { return s->primarySelectedVideoID().has_value(); }, 20000));
    QStringList rows;
    for (const TreeRow &r : s->flattenedRows())
        rows << (r.isFolder() ? QString("%1 %2").arg(r.folder().id() == deep ? "deep" : r.folder().id().mid(root.size()))
                                      .arg(r.folder().pathComponentsCount)
                              : r.video().name);
    EXPECT_EQ(rows, (QStringList{"/d 1", "deep 4999", "bottom.mp4", "top.mp4"}));
    EXPECT_EQ(s->primarySelectedVideoID(), deep + "/bottom.mp4");
}

TEST_F(AppStateTest, ExpansionSurvivesLaterBatchesAndToggles)
{
    auto s = makeState();
    s->setCompactSingleChildFolders(false);
    s->selectScope(custom());
    // The first batch opens a/b by the auto-expansion rule.
    scanner.batch({mem(root + "/a/b/v.mp4")});
    const QSet<QString> first = s->expandedFolderIDs();
    EXPECT_TRUE(first.contains(root + "/a/b"));
    s->toggleFolder(root + "/a/b");
    EXPECT_FALSE(s->expandedFolderIDs().contains(root + "/a/b"));
    QTest::qWait(150);
    scanner.batch({mem(root + "/a/b/w.mp4"), mem(root + "/q/z.mp4")});
    scanner.complete();
    // Later batches and completion neither reopen a folder the user closed nor open the new folder
    // q.
    EXPECT_FALSE(s->expandedFolderIDs().contains(root + "/a/b"));
    EXPECT_FALSE(s->expandedFolderIDs().contains(root + "/q"));
    s->expandAll();
    EXPECT_EQ(videoRowIDs(*s).size(), 3);
    s->collapseAll();
    EXPECT_TRUE(videoRowIDs(*s).isEmpty());
}

TEST_F(AppStateTest, RowsMadeAgainUnchangedLeaveTheShownRowsShared)
{
    // The window holds the shown rows too: comparing them with equal new ones must not copy
    // them, nor replace them, nor notify.
    auto s = makeState();
    // Compaction is off, so a, b and b/c each get a folder row.
    s->setCompactSingleChildFolders(false);
    scanIn(*s, {mem(root + "/a/v.mp4"), mem(root + "/b/w.mp4"), mem(root + "/b/c/x.mp4")});
    for (const auto &[name, change] : std::vector<std::pair<const char *, std::function<void()>>>{
             {"collapse all", [&] { s->collapseAll(); }},
             {"expand all", [&] { s->expandAll(); }},
         }) {
        SCOPED_TRACE(name);
        change();
        const QList<TreeRow> held = s->flattenedRows();
        ASSERT_FALSE(held.isEmpty());
        QSignalSpy changed(s.get(), &AppState::flattenedRowsChanged);
        // The second run of the same change produces equal rows.
        change();
        EXPECT_EQ(changed.count(), 0);
        // isSharedWith holds only while both lists use the same data, so it shows that the state
        // kept its existing list rather than storing a new copy.
        EXPECT_TRUE(held.isSharedWith(s->flattenedRows()));
    }
}

TEST_F(AppStateTest, SelectAdjacentWalksVisibleRows)
{
    auto s = makeState();
    s->setCompactSingleChildFolders(false);
    const VideoFile a = mem(root + "/a.mp4"), b = mem(root + "/b.mp4"), c = mem(root + "/sub/c.mp4");
    scanIn(*s, {a, b, c});
    // Rows: folder sub, then the videos of the scope folder: folders before videos at
    // every level; the first video row is selected on completion.
    s->collapseAll();
    s->expandAll();
    const QStringList rows = videoRowIDs(*s);
    ASSERT_EQ(rows.size(), 3);

    // With no primary selection, a step of -1 still selects the first row.
    s->setPrimarySelectedVideoID(std::nullopt);
    s->selectAdjacent(-1);
    EXPECT_EQ(s->primarySelectedVideoID(), rows[0]);
    s->selectAdjacent(1);
    EXPECT_EQ(s->primarySelectedVideoID(), rows[1]);
    // The walk stops at the last row instead of wrapping: two steps from rows[1] end at rows[2].
    s->selectAdjacent(1);
    s->selectAdjacent(1);
    EXPECT_EQ(s->primarySelectedVideoID(), rows[2]);
    s->selectAdjacent(-1);
    EXPECT_EQ(s->primarySelectedVideoID(), rows[1]);

    // A primary hidden in a closed folder: the walk starts at the first visible video.
    s->selectVideo(c);
    // Closing sub hides c, the primary video.
    s->toggleFolder(root + "/sub");
    s->selectAdjacent(1);
    EXPECT_EQ(s->primarySelectedVideoID(), videoRowIDs(*s).first());
}

TEST_F(AppStateTest, SelectionOperations)
{
    auto s = makeState();
    const VideoFile a = mem(root + "/a.mp4", 10), b = mem(root + "/b.mp4", 20);
    scanIn(*s, {a, b});
    s->selectVideo(a);
    // A toggled-in video becomes the primary.
    s->toggleSelection(b);
    EXPECT_EQ(s->selectedVideoIDs(), (QSet<QString>{a.id, b.id}));
    EXPECT_EQ(s->primarySelectedVideoID(), b.id);
    // The selected videos come back in library order, and their sizes sum to 10 + 20 = 30.
    EXPECT_EQ(ids(s->selectedVideos()), (QStringList{a.id, b.id}));
    EXPECT_EQ(s->selectedVideosTotalSize(), 30);
    // Toggling off the primary hands primary to the video still selected.
    s->toggleSelection(b);
    EXPECT_EQ(s->primarySelectedVideoID(), a.id);
    s->toggleSelection(a);
    EXPECT_TRUE(s->selectedVideoIDs().isEmpty());
    EXPECT_FALSE(s->primarySelectedVideoID());
    EXPECT_TRUE(s->selectedVideos().isEmpty());

    s->selectVideo(a);
    // After clearSelection, the primary a is still reported by both selectedVideos and
    // primarySelectedVideo.
    s->clearSelection();
    EXPECT_EQ(ids(s->selectedVideos()), QStringList{a.id});
    EXPECT_EQ(s->primarySelectedVideo()->id, a.id);

    s->setShowInspector(false);
    const int signal = s->pendingSeekSignal();
    // Both calls reopen the inspector, but only the call at 7.0 advances the seek signal and
    // records its time; the call at 4.5 leaves the signal as it was.
    s->select(b, 4.5);
    EXPECT_EQ(s->pendingSeekSignal(), signal);
    EXPECT_TRUE(s->showInspector());
    s->select(b, 7.0);
    EXPECT_EQ(s->pendingSeekSignal(), signal + 1);
    EXPECT_EQ(s->pendingSeekTimestamp(), 7.0);
}

TEST_F(AppStateTest, RevealClearsFiltersAndOpensTheTree)
{
    auto s = makeState();
    const VideoFile small = mem(root + "/x/y/small.mp4", 10'000'000);
    // small is hidden twice: by the large-files view and by the "big" query.
    scanIn(*s, {small, mem(root + "/big.mp4", 300'000'000)});
    s->setActiveSmartFilter(SmartFilter::largeFiles);
    s->setSearchQuery("big");
    s->rebuildTree(false);
    // Revealing clears the view and the query, opens the folders down to x/y and selects the
    // video.
    s->revealVideo(small);
    EXPECT_EQ(s->activeSmartFilter(), SmartFilter::all);
    EXPECT_TRUE(s->searchQuery().isEmpty());
    EXPECT_TRUE(videoRowIDs(*s).contains(small.id));
    EXPECT_EQ(s->primarySelectedVideoID(), small.id);
}

// ---- edit and compression results ----

TEST_F(AppStateTest, EditorResultIsVisibleSelectedAndAnnounced)
{
    auto s = makeState();
    s->setCompactSingleChildFolders(false);
    QList<VideoFile> videos;
    // 100 videos in c plus the source in d make 101, above the 80 of the auto-expansion rule, so d
    // stays closed.
    for (int i = 0; i < 100; ++i)
        videos.append(mem(QString("%1/a/b/c/v%2.mp4").arg(root).arg(i)));
    const VideoFile source = mem(root + "/a/b/c/d/source.mp4", 40'000'000);
    videos.append(source);
    scanIn(*s, videos);
    ASSERT_FALSE(s->expandedFolderIDs().contains(root + "/a/b/c/d"));
    s->setShowInspector(false);
    const int reload = s->videoReloadSignal();

    const QString out = root + "/a/b/c/d/clip.mp4";
    // The output lands in d: every folder down to it opens, and it becomes the only selection.
    s->applyTrimExport(source, QUrl::fromLocalFile(out), 10'000'000, false);
    for (const QString &folder : {root + "/a", root + "/a/b", root + "/a/b/c", root + "/a/b/c/d"})
        EXPECT_TRUE(s->expandedFolderIDs().contains(folder)) << folder.toStdString();
    EXPECT_TRUE(videoRowIDs(*s).contains(out));
    EXPECT_EQ(s->primarySelectedVideoID(), out);
    EXPECT_EQ(s->selectedVideoIDs(), QSet<QString>{out});
    EXPECT_TRUE(s->showInspector());
    // The reload signal advances once at once and once more within a second.
    EXPECT_EQ(s->videoReloadSignal(), reload + 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return s->videoReloadSignal() == reload + 2; }, 1000));
    // (40 - 10) / 40 gives the 75 % in the toast.
    EXPECT_EQ(s->activeToast()->message, QString("clip.mp4 \u00B7 40 MB \u2192 10 MB (-75%)"));
    EXPECT_EQ(s->allVideos().last().id, out);
    EXPECT_EQ(s->allVideos().size(), 102);
}

TEST_F(AppStateTest, EditorToastText)
{
    struct Case { qint64 source, output; QString text; };
    // Sizes use steps of 1000, so 1000 bytes shows as 1 KB. The saving shows only when it rounds
    // to at least 1 %: 5 of 1000 rounds up to -1 %, 4 of 1000 rounds to nothing. A larger output,
    // or a source of 0 bytes, shows the output size alone.
    const Case cases[] = {
        {40'000'000, 10'000'000, "o.mp4 \u00B7 40 MB \u2192 10 MB (-75%)"},
        {1000, 995, "o.mp4 \u00B7 1 KB \u2192 995 bytes (-1%)"}, // 0.5 % rounds up
        {1000, 996, "o.mp4 (996 bytes)"},                     // 0.4 % rounds to 0
        {1000, 2000, "o.mp4 (2 KB)"},
        {0, 2000, "o.mp4 (2 KB)"},
    };
    for (const Case &c : cases) {
        auto s = makeState();
        // The file is made with at least one byte, and its size is then set to c.source, so the
        // zero case reaches applyTrimExport with a size of 0.
        VideoFile source = mem(root + "/s.mp4", std::max<qint64>(c.source, 1));
        source.fileSize = c.source;
        scanIn(*s, {source});
        s->applyTrimExport(source, QUrl::fromLocalFile(root + "/o.mp4"), c.output, false);
        EXPECT_EQ(s->activeToast()->message, c.text);
    }
}

TEST_F(AppStateTest, EditorResultHiddenBySearchResetsTheView)
{
    auto s = makeState();
    const VideoFile source = mem(root + "/holiday.mp4", 1000);
    scanIn(*s, {source});
    s->setSearchQuery("holiday");
    s->setActiveExtensionFilter(QString("MP4"));
    // The query and the MP4 filter would both hide cut.mkv, so both are reset. With the last
    // argument true, the source leaves the list and only the output remains.
    s->applyTrimExport(source, QUrl::fromLocalFile(root + "/cut.mkv"), 500, true);
    EXPECT_TRUE(s->searchQuery().isEmpty());
    EXPECT_FALSE(s->activeExtensionFilter());
    EXPECT_EQ(ids(s->allVideos()), QStringList{root + "/cut.mkv"});
    EXPECT_EQ(s->primarySelectedVideoID(), root + "/cut.mkv");

    // Already visible: search and filters stay.
    s->setSearchQuery("cut");
    // cut2.mkv matches "cut", so the query stays; with false, the source stays listed too.
    s->applyTrimExport(s->allVideos()[0], QUrl::fromLocalFile(root + "/cut2.mkv"), 400, false);
    EXPECT_EQ(s->searchQuery(), "cut");
}

TEST_F(AppStateTest, CompressionResults)
{
    struct Invalidations : MediaCacheInvalidator {
        // Records every URL the state asks to invalidate.
        QList<QUrl> urls;
        void invalidate(const QUrl &url) override { urls.append(url); }
    };
    auto media = std::make_shared<Invalidations>();
    // The invalidator goes in the second of the three service slots.
    auto s = makeState({nullptr, media, nullptr});
    VideoFile source = mem(root + "/a.mov", 5000);
    source.createdDate = fromReferenceSeconds(77);
    const VideoFile other = mem(root + "/b.mov", 5000);
    scanIn(*s, {source, other});
    s->setAiIndexEntries({{source.id, {}}, {other.id, {}}});
    const int reload = s->videoReloadSignal();

    BatchCompressionResult replaced{source, QUrl::fromLocalFile(root + "/a.mov"), 5000, 1000, true, false, false, {}};
    // The output has the source's own path: the entry moves to the list's end with the new size
    // and keeps its created date. Its index entry is dropped, no toast appears, the reload signal
    // advances later, and two URLs are invalidated.
    s->applyCompressionResults(replaced);
    EXPECT_EQ(ids(s->allVideos()), (QStringList{other.id, source.id}));
    EXPECT_EQ(s->allVideos().last().fileSize, 1000);
    EXPECT_EQ(s->allVideos().last().createdDate, fromReferenceSeconds(77));
    EXPECT_FALSE(s->aiIndexEntries().contains(source.id));
    EXPECT_FALSE(s->activeToast());
    EXPECT_TRUE(QTest::qWaitFor([&] { return s->videoReloadSignal() == reload + 1; }, 1000));
    EXPECT_EQ(media->urls.size(), 2);

    BatchCompressionResult kept{other, QUrl::fromLocalFile(root + "/b_compressed.mp4"), 5000, 900, false, false, false, {}};
    // The output has a path of its own: it is added, so three videos remain, b keeps its index
    // entry, and the root folder opens.
    s->applyCompressionResults(kept);
    EXPECT_EQ(s->allVideos().size(), 3);
    EXPECT_TRUE(s->aiIndexEntries().contains(other.id));
    EXPECT_TRUE(s->expandedFolderIDs().contains(root));
}

// ---- moving, trashing, deleting, undo ----

TEST_F(AppStateTest, MoveRemapsInPlaceAndUndoes)
{
    auto s = makeState();
    const VideoFile a = disk("a.mp4"), b = disk("b.mp4"), c = disk("c.mp4");
    QDir().mkpath(root + "/dest");
    scanIn(*s, {a, b, c});
    s->selectVideo(b);
    s->setVideosPendingMove({b});
    s->setShowMoveSheet(true);
    s->moveSelected(QUrl::fromLocalFile(root + "/dest"));
    const QString moved = root + "/dest/b.mp4";
    EXPECT_FALSE(s->showMoveSheet());
    // The moved video keeps its place in the list (a, moved, c), and the cached record for the
    // scope follows.
    EXPECT_EQ(ids(s->allVideos()), (QStringList{a.id, moved, c.id}));
    EXPECT_EQ(s->primarySelectedVideoID(), moved);
    EXPECT_EQ(s->selectedVideoIDs(), QSet<QString>{moved});
    EXPECT_TRUE(s->expandedFolderIDs().contains(root + "/dest"));
    EXPECT_EQ(s->activeToast()->message, QString("1 \u2192 dest"));
    EXPECT_TRUE(s->activeToast()->canUndo);
    EXPECT_TRUE(s->videosPendingMove().isEmpty());
    EXPECT_EQ(s->recentMoveDestinations().first().toLocalFile(), root + "/dest");
    EXPECT_EQ(ids(s->scopeCache()[s->scopeCacheKey()].videos), ids(s->allVideos()));

    s->undoLastOperation();
    // Undo brings b back at the end of the list, not at its old place, and reselects it.
    EXPECT_EQ(ids(s->allVideos()), (QStringList{a.id, c.id, b.id}));
    EXPECT_EQ(s->primarySelectedVideoID(), b.id);
    EXPECT_EQ(s->activeToast()->message, "Undo (1)");
    EXPECT_FALSE(s->activeToast()->canUndo);
    EXPECT_FALSE(s->lastUndoRecord());
    const QList<VideoFile> before = s->allVideos();
    // With the undo record used up, a second undo changes nothing.
    s->undoLastOperation();
    EXPECT_EQ(s->allVideos(), before);

    // Into the folder they already lie in: nothing happens, no toast.
    s->dismissToast();
    s->setVideosPendingMove({a});
    s->moveSelected(QUrl::fromLocalFile(root));
    EXPECT_FALSE(s->activeToast());
    EXPECT_FALSE(s->lastUndoRecord());

    // A destination that is not a folder.
    s->setVideosPendingMove({a});
    s->moveSelected(QUrl::fromLocalFile(root + "/a.mp4"));
    ASSERT_TRUE(s->activeToast());
    EXPECT_TRUE(s->activeToast()->isError);
    EXPECT_TRUE(s->videosPendingMove().isEmpty());
    EXPECT_EQ(s->allVideos(), before);
}

// A name taken in the destination gives the moved file another: the toast names it, in the
// interface's language, and counts several.
TEST_F(AppStateTest, MoveToastNamesAFileThatWasRenamedOnTheWay)
{
    auto s = makeState();
    const VideoFile a = disk("Harbour.mov"), b = disk("b.mp4"), c = disk("c.mp4");
    QDir().mkpath(root + "/Archive");
    // All three names are already taken in Archive, so each moved file gets another name.
    for (const char *taken : {"Harbour.mov", "b.mp4", "c.mp4"}) {
        QFile f(root + "/Archive/" + taken);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    }
    scanIn(*s, {a, b, c});
    s->setLanguage(AppLanguage::de);
    s->setVideosPendingMove({a});
    s->moveSelected(QUrl::fromLocalFile(root + "/Archive"));
    ASSERT_TRUE(s->activeToast());
    EXPECT_TRUE(QFile::exists(root + "/Archive/Harbour (2).mov"));
    // One renamed file is named in the toast, here in German.
    EXPECT_EQ(s->activeToast()->message, QString("1 \u2192 Archive (umbenannt: Harbour (2).mov)"));
    s->setLanguage(AppLanguage::en);
    s->setVideosPendingMove({b, c});
    s->moveSelected(QUrl::fromLocalFile(root + "/Archive"));
    ASSERT_TRUE(s->activeToast());
    // Several renamed files are counted instead of named.
    EXPECT_EQ(s->activeToast()->message, QString("2 \u2192 Archive (2 renamed)"));
}

TEST_F(AppStateTest, RecentDestinationsStayUniqueAndShort)
{
    auto s = makeState();
    const VideoFile v = disk("v.mp4");
    scanIn(*s, {v});
    QStringList order;
    for (int i = 1; i <= 7; ++i) {
        const QString dir = root + "/d" + QString::number(i);
        QDir().mkpath(dir);
        s->rememberMoveDestination(QUrl::fromLocalFile(dir));
    }
    // The same folder with a trailing slash goes to the front as d4 without the slash, not as a
    // second entry.
    s->rememberMoveDestination(QUrl::fromLocalFile(root + "/d4/"));
    const QStringList stored = appSettings().value("Lumenkite.recentMoveDestinations").toStringList();
    // Seven folders plus the repeat leave six entries, with d1, the oldest, dropped.
    EXPECT_EQ(stored, (QStringList{root + "/d4", root + "/d7", root + "/d6", root + "/d5", root + "/d3", root + "/d2"}));
    EXPECT_EQ(s->recentMoveDestinations().size(), 6);
}

TEST_F(AppStateTest, PartlyFailedMoveReportsTheFailures)
{
    auto s = makeState();
    const VideoFile a = disk("a.mp4"), b = disk("gone.mp4");
    QDir().mkpath(root + "/dest");
    scanIn(*s, {a, b});
    // gone.mp4 is deleted behind the state's back, so only a can move.
    QFile::remove(b.id);
    s->setVideosPendingMove({a, b});
    s->moveSelected(QUrl::fromLocalFile(root + "/dest"));
    ASSERT_TRUE(s->activeToast());
    EXPECT_EQ(s->activeToast()->message, QString("1 \u2192 dest"));
    EXPECT_TRUE(s->activeToast()->canUndo);
    // The failures wait behind the success toast and appear when it is dismissed.
    s->dismissToast();
    ASSERT_TRUE(s->activeToast());
    EXPECT_TRUE(s->activeToast()->isError);
    EXPECT_TRUE(s->activeToast()->message.startsWith("gone.mp4: "));
}

TEST_F(AppStateTest, PartlyFailedTrashAndDeleteReportTheFailures)
{
    auto s = makeState();
    QList<VideoFile> videos;
    for (int i = 0; i < 5; ++i)
        videos.append(disk(QString("t%1.mp4").arg(i)));
    const VideoFile keep = disk("keep.mp4");
    scanIn(*s, videos + QList<VideoFile>{keep});
    // Only t0 remains on disk, so four of the five trash attempts fail.
    for (int i = 1; i < 5; ++i)
        QFile::remove(videos[i].id);
    s->moveSelectedToTrash(videos);
    EXPECT_EQ(s->activeToast()->message, QString("1 \u2192 Trash"));
    s->dismissToast();
    ASSERT_TRUE(s->activeToast()->isError);
    EXPECT_EQ(s->activeToast()->message.count('\n'), 2); // three of the four lines
    // Only the trashed video left the library.
    EXPECT_EQ(s->allVideos().size(), 5);

    // keep exists but t2 was removed earlier, so the delete reports one success and one failure.
    s->setVideosPendingPermanentDelete({keep, videos[2]});
    s->deletePermanently();
    EXPECT_EQ(s->activeToast()->message, "1 deleted");
    s->dismissToast();
    ASSERT_TRUE(s->activeToast());
    EXPECT_TRUE(s->activeToast()->message.startsWith("t2.mp4: "));
}

TEST_F(AppStateTest, TrashDeleteAndUndoToasts)
{
    auto s = makeState();
    const VideoFile a = disk("a.mp4"), b = disk("b.mp4"), c = disk("c.mp4"), d = disk("d.mp4");
    scanIn(*s, {a, b, c, d});
    s->selectVideo(a);
    s->setLanguage(AppLanguage::de);
    // a, the selected video, goes to the trash, which clears the selection.
    s->moveSelectedToTrash({a, b, c});
    EXPECT_EQ(s->activeToast()->message, QString("3 \u2192 ") + L10n::text("inspector.trash", AppLanguage::de));
    EXPECT_FALSE(s->primarySelectedVideoID());
    EXPECT_EQ(ids(s->allVideos()), QStringList{d.id});

    s->setVideosPendingPermanentDelete({d});
    s->setShowPermanentDeleteAlert(true);
    s->deletePermanently();
    EXPECT_FALSE(s->showPermanentDeleteAlert());
    EXPECT_EQ(s->activeToast()->message, "1 deleted");
    EXPECT_FALSE(QFileInfo::exists(d.id));
    // A permanent delete leaves no undo record of its own, so the trash is still the operation
    // undo acts on.
    ASSERT_TRUE(s->lastUndoRecord()); // the trash stays undoable

    s->undoLastOperation();
    EXPECT_EQ(s->activeToast()->message, L10n::text("toast.undo", AppLanguage::de) + " (3)");
    // Undo restores all three files, in their order, and reselects a.
    EXPECT_EQ(ids(s->allVideos()), (QStringList{a.id, b.id, c.id}));
    EXPECT_EQ(s->primarySelectedVideoID(), a.id);
    EXPECT_TRUE(QFileInfo::exists(a.id));
}

TEST_F(AppStateTest, PartlyFailedUndoOfAMoveRemovesOnlyWhatCameBack)
{
    auto s = makeState();
    const VideoFile a = disk("one/a.mp4"), b = disk("two/b.mp4");
    QDir().mkpath(root + "/dest");
    scanIn(*s, {a, b});
    s->setVideosPendingMove({a, b});
    s->moveSelected(QUrl::fromLocalFile(root + "/dest"));
    // b cannot go back: its folder has become a file.
    ASSERT_TRUE(QDir(root + "/two").removeRecursively());
    // A plain file now sits at b's old folder path.
    ASSERT_TRUE(lktest::writeSizedFile(root + "/two", 1));
    s->undoLastOperation();
    // Only a returns: b stays at dest, and a is appended after it.
    EXPECT_EQ(ids(s->allVideos()), (QStringList{root + "/dest/b.mp4", a.id}));
    EXPECT_EQ(s->activeToast()->message, "Undo (1)");
    s->dismissToast();
    ASSERT_TRUE(s->activeToast());
    EXPECT_TRUE(s->activeToast()->isError);
}

TEST_F(AppStateTest, VideosLeavingTheScopeLeaveTheList)
{
    auto s = makeState();
    const VideoFile a = disk("a.mp4"), b = disk("b.mp4");
    // A folder next to root, outside the scope being shown.
    const QString outside = lktest::sandboxRoot() + "/outside-" + QFileInfo(root).fileName();
    QDir().mkpath(outside);
    scanIn(*s, {a, b});
    s->setVideosPendingMove({a});
    s->moveSelected(QUrl::fromLocalFile(outside));
    // The moved video leaves the list, and no folder row outside root remains.
    EXPECT_EQ(ids(s->allVideos()), QStringList{b.id});
    for (const TreeRow &row : s->flattenedRows()) {
        if (row.isFolder()) {
            EXPECT_TRUE(row.folder().id().startsWith(root)) << row.folder().id().toStdString();
        }
    }
    s->undoLastOperation();
    EXPECT_EQ(ids(s->allVideos()), (QStringList{b.id, a.id}));

    // Trashed in one scope, restored while another is shown: it belongs to neither list.
    s->moveSelectedToTrash({a});
    QDir().mkpath(outside + "/scope");
    // An empty scan of another scope is now the one shown.
    s->selectScope(ScanScope::customFolder(QUrl::fromLocalFile(outside + "/scope")));
    scanner.complete();
    // a is back on disk but belongs to neither list, since it lies outside the scope shown.
    s->undoLastOperation();
    EXPECT_TRUE(s->allVideos().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(a.id));
}

TEST_F(AppStateTest, PrepareMoveNeedsVideos)
{
    auto s = makeState();
    VideoFolderNode empty;
    // A folder node with no videos opens no sheet.
    s->prepareMove(empty);
    EXPECT_FALSE(s->showMoveSheet());
    const VideoFile a = mem(root + "/x/a.mp4"), b = mem(root + "/x/y/b.mp4");
    scanIn(*s, {a, b});
    ASSERT_FALSE(s->treeRoots().isEmpty());
    // The first root folder is x; its videos include those of x/y, so both are pending.
    s->prepareMove(*s->treeRoots().first());
    EXPECT_TRUE(s->showMoveSheet());
    EXPECT_EQ(s->videosPendingMove().size(), 2);
}


// A damaged or tampered cache never lists what a scan of the scope could not have found,
// and one bad record or entry costs only itself.
TEST(ScopeCacheLoad, EntriesAScanCouldNotHaveListedAreLeftOut)
{
    const QString root = "/media/lib";
    const QString key = "scope:custom:" + root + "#photos=0";
    // Builds one cached video entry for `id`. It adds a size of 5 and a modified date of 0 unless
    // `extra` supplies them, and `extra` goes last, after the other members.
    const auto entry = [](const QString &id, const QByteArray &extra = {}) {
        const QString name = id.mid(id.lastIndexOf('/') + 1);
        const QString ext = name.contains('.') ? name.mid(name.lastIndexOf('.') + 1).toUpper() : QString();
        return QByteArray("{\"id\":\"") + id.toUtf8() + "\",\"url\":\"file://" + id.toUtf8() + "\",\"name\":\"" +
               name.toUtf8() + "\",\"fileExtension\":\"" + ext.toUtf8() + "\",\"directoryPath\":\"" +
               id.left(id.lastIndexOf('/')).toUtf8() + "\"" + (extra.contains("fileSize") ? "" : ",\"fileSize\":5") +
               (extra.contains("modifiedDate") ? "" : ",\"modifiedDate\":0") + extra + "}";
    };
    struct Case {
        const char *what;
        QByteArray entry;
        bool kept;
    };
    const Case cases[] = {
        {"a video of the scope", entry(root + "/a/x.mp4"), true},
        {"empty file", entry(root + "/x.mkv", ",\"fileSize\":0"), true},
        {"created long ago", entry(root + "/x.mp4", ",\"createdDate\":-12000000000"), true},
        {"outside the scope", entry("/etc/passwd"), false},
        {"outside the scope, video name", entry("/media/library/x.mp4"), false},
        {"the root itself", entry(root), false},
        {"not a video", entry(root + "/notes.txt"), false},
        {"no extension", entry(root + "/README"), false},
        {"extension field disagrees", entry(root + "/x.mp4").replace("\"MP4\"", "\"MKV\""), false},
        {"negative size", entry(root + "/x.mp4", ",\"fileSize\":-5"), false},
        {"size of a large disk", entry(root + "/x.mp4", ",\"fileSize\":20000000000000"), true},
        {"size no file can have", entry(root + "/x.mp4", ",\"fileSize\":9223372036854775807"), false},
        {"absurd modified date", entry(root + "/x.mp4", ",\"modifiedDate\":-9.2e15"), false},
        {"modified date past any conversion", entry(root + "/x.mp4", ",\"modifiedDate\":1e300"), false},
        {"absurd created date", entry(root + "/x.mp4", ",\"createdDate\":9e12"), false},
        {"mistyped member", entry(root + "/x.mp4", ",\"createdDate\":\"yesterday\""), false},
        {"missing member", QByteArray("{\"id\":\"") + root.toUtf8() + "/x.mp4\"}", false},
    };
    const QByteArray good = entry(root + "/good.mp4");
    const QByteArray otherRecord = R"("scope:custom:/media/other#photos=0":{"scopeKey":"o","deniedFolders":[],)"
                                   R"("scannedAt":1,"videos":[)" + entry("/media/other/o.mov") + "]}";
    // Each case sits in one record between a good entry and another record. Only the case's own
    // entry may be lost: good.mp4 must stay first and the other record whole.
    for (const Case &c : cases) {
        const QByteArray text = "{\"" + key.toUtf8() + R"(":{"scopeKey":"k","deniedFolders":[],"scannedAt":1,"videos":[)" +
                                good + "," + c.entry + "]}," + otherRecord + "}";
        const auto decoded = ScopeCacheCodec::decode(text);
        ASSERT_TRUE(decoded) << c.what;
        const ScopeCache cache = ScopeCacheCodec::sanitized(*decoded);
        QStringList ids;
        for (const VideoFile &v : cache.value(key).videos)
            ids << v.id;
        EXPECT_EQ(ids.size(), c.kept ? 2 : 1) << c.what;
        EXPECT_EQ(ids.value(0), root + "/good.mp4") << c.what;
        EXPECT_EQ(cache.value("scope:custom:/media/other#photos=0").videos.size(), 1) << c.what;
    }

    // Whole records: a mistyped one is left out and the others kept; keys naming no scope
    // and a home record's entries outside the homes go.
    const QByteArray records = "{\"" + key.toUtf8() + R"(":{"scopeKey":"k","deniedFolders":[1],"scannedAt":1,"videos":[)" +
                               good + "]},\"scope:users-root#photos=0\":{\"scopeKey\":\"u\",\"deniedFolders\":[],"
                               "\"scannedAt\":1,\"videos\":[" + entry(QDir::homePath() + "/v.mp4") + "," +
                               entry("/home/shared/w.mp4") + "," + entry("/opt/x.mp4") + "]},"
                               R"("junk":{"scopeKey":"j","deniedFolders":[],"scannedAt":1,"videos":[)" + good + "]}," +
                               otherRecord + "}";
    const auto decoded = ScopeCacheCodec::decode(records);
    ASSERT_TRUE(decoded);
    const ScopeCache cache = ScopeCacheCodec::sanitized(*decoded);
    EXPECT_EQ(QSet<QString>(cache.keyBegin(), cache.keyEnd()),
              QSet<QString>({"scope:users-root#photos=0", "scope:custom:/media/other#photos=0"}));
    EXPECT_EQ(cache.value("scope:users-root#photos=0").videos.size(), 2);
}

// Sizes each a file could have, but together beyond what a library can hold: what is kept
// still sums without overflowing, in every record and across them.
TEST(ScopeCacheLoad, SizesTogetherStayWithinAnySum)
{
    const QDateTime when = fromReferenceSeconds(100);
    ScopeCache cache;
    for (const QString folder : {"/media/a", "/media/b"}) {
        const QString key = "scope:custom:" + folder + "#photos=0";
        QList<VideoFile> videos;
        // 2 × 6000 entries of 2^50 bytes would reach about 1.35e19, past the largest qint64 (2^63
        // - 1). Since 8192 × 2^50 = 2^63, at most 8191 such entries can be summed, so sanitizing
        // must drop some.
        for (int i = 0; i < 6000; ++i)
            videos << *VideoFile::make(folder + QString("/v%1.mp4").arg(i), qint64(1) << 50, when, when);
        cache.insert(key, CachedScopeScan{key, videos, {}, when});
    }
    qint64 total = 0;
    qsizetype kept = 0;
    for (const CachedScopeScan &record : ScopeCacheCodec::sanitized(cache))
        for (const VideoFile &v : record.videos) {
            // The running total is checked for overflow at every entry, across both records.
            ASSERT_FALSE(__builtin_add_overflow(total, v.fileSize, &total));
            ++kept;
        }
    EXPECT_GT(kept, 0);
    EXPECT_LT(kept, 12000);
}

TEST(ScopeCacheLoad, DatesBeyondAnyCalendarReadAsInvalid)
{
    for (double seconds : {1e300, -1e300, 9.3e15, -9.3e15, std::nan(""), double(INFINITY)})
        EXPECT_FALSE(fromReferenceSeconds(seconds).isValid()) << seconds;
    // 0 seconds is 2001-01-01 00:00 UTC.
    EXPECT_EQ(fromReferenceSeconds(0), QDateTime(QDate(2001, 1, 1), QTime(0, 0), Qt::UTC));
}

// Names that are not UTF-8 survive the file with their exact bytes, URL included.
TEST(ScopeCacheLoad, NamesThatAreNotUtf8RoundTrip)
{
    const QDateTime when = fromReferenceSeconds(100);
    ScopeCache cache;
    QList<VideoFile> videos;
    // The two "dup" names differ in a single byte, so any change to such bytes on the way could
    // merge or alter them.
    for (const QByteArray &name : {QByteArray("dup\xff.mp4"), QByteArray("dup\xfe.mp4"), QByteArray("a\\\"\xc3\n\xff.mkv")})
        videos << *VideoFile::make(FileNames::decode("/media/lib/" + name), 5, when, when);
    cache.insert("scope:custom:/media/lib#photos=0", CachedScopeScan{"scope:custom:/media/lib#photos=0", videos, {}, when});
    const auto decoded = ScopeCacheCodec::decode(ScopeCacheCodec::encode(cache));
    ASSERT_TRUE(decoded);
    // The whole cache is compared after encoding, decoding and sanitizing, URLs included.
    EXPECT_EQ(ScopeCacheCodec::sanitized(*decoded), cache);
}

// A file that is not a cache at all is kept aside for a look by hand before the next
// save replaces it.
TEST_F(AppStateTest, UnreadableCacheFileIsMovedAside)
{
    QDir().mkpath(dataFolder());
    // Text cut off in the middle, which the decoder cannot read.
    const QByteArray junk = "{\"k\":{\"scopeKey\":tru";
    {
        QFile f(cacheFile());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(junk);
    }
    auto s = makeState();
    // The damaged file is not used: the state starts with an empty cache.
    EXPECT_TRUE(s->scopeCache().isEmpty());
    // Under a dated name, as the other stored files are: an earlier one is not replaced.
    const QStringList kept = QDir(dataFolder()).entryList({"scope_cache_v1.damaged-*.json"});
    ASSERT_EQ(kept.size(), 1);
    QFile aside(dataFolder() + "/" + kept.front());
    ASSERT_TRUE(aside.open(QIODevice::ReadOnly));
    // The file set aside keeps the damaged bytes unchanged.
    EXPECT_EQ(aside.readAll(), junk);
    scanIn(*s, {mem(root + "/a.mp4")});
    // The check expects the new cache file only after the pending writes are awaited.
    s->waitForCacheWrites();
    EXPECT_TRUE(QFile::exists(cacheFile()));
}

// A stored file that cannot be saved is reported with what the user loses until it can: the
// record of exports and compressions under way loses the tidying of an interrupted one, the
// library's own files a fast start.
TEST_F(AppStateTest, ASaveThatFailsSaysWhatIsLostForThatFile)
{
    auto s = makeState();
    const QString journal = FileOperationJournal::folder();
    const QString blocked = dataFolder() + "/blocked";
    const struct {
        QString folder;
        const char *consequence;
    } cases[] = {
        {journal, "error.cannotSaveJournal"},
        {blocked, "error.cannotSaveUntil"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.consequence);
        // A file where the folder should be: no save goes in, whoever runs the test.
        QDir(c.folder).removeRecursively();
        QDir().mkpath(QFileInfo(c.folder).absolutePath());
        {
            QFile f(c.folder);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        // Dismissing first lets the wait below see the new toast rather than the previous case's.
        s->dismissToast();
        EXPECT_FALSE(AtomicFileSave::save(c.folder + "/record.json", QByteArray("{}")));
        // The toast is waited for, not read at once.
        ASSERT_TRUE(lktest::waitFor([&] { return s->activeToast().has_value(); }));
        const QString message = s->activeToast()->message;
        EXPECT_TRUE(message.endsWith(L10n::text(c.consequence, AppLanguage::en))) << message.toStdString();
        EXPECT_TRUE(message.contains(FileNames::display(c.folder))) << message.toStdString();
        // The blocking file is removed so the folder can be used again.
        QFile::remove(c.folder);
    }
}
