/*
 * Tests drive a SidebarView, and once a SettingsView, over a fresh AppState, and check what the
 * user sees: rows, badges, tones, texts and tooltips. Each test changes the state or clicks a
 * control that is looked up by object name. It then checks both the widgets and the state those
 * clicks write. Some tests hold QPointers to rows across rebuilds, which shows whether the sidebar
 * changed a row in place or made it anew. The last suite calls SidebarView's static text helpers
 * directly, with no widget.
 */
#include "UiFixture.h"
#include "ui/settings/SettingsView.h"
#include "ui/window/SidebarView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

using namespace uifx;

namespace {

// Fixture giving each test its own AppState and a shown sidebar over it: English, every view
// offered, no external volumes and no custom folders, so scope lists and labels start the same in
// every test.
class SidebarTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared before the sidebar is made, because its presence puts the sidebar in capture
        // mode. A value left over from the environment or from an earlier test would hide the home
        // and computer scopes.
        qunsetenv("LUMENKITE_CAPTURE_DIR");
        state = std::make_unique<AppState>();
        offerEveryView(*state);
        state->setLanguage(AppLanguage::en);
        state->setExternalVolumes({});
        state->setCustomScopes({});
        // The sidebar gets only the raw pointer from state.get(), so the state must outlive it;
        // TearDown keeps that order.
        sidebar = std::make_unique<SidebarView>(state.get());
        sidebar->resize(235, 900);
        sidebar->show();
    }
    void TearDown() override
    {
        // The sidebar goes first because it points at the state. Resetting the state first would
        // leave the sidebar holding a dangling AppState while it is destroyed.
        sidebar.reset();
        state.reset();
        qunsetenv("LUMENKITE_CAPTURE_DIR");
    }
    // Rebuilds before every lookup so the row reflects the state as the test has just set it.
    // Returns null when no control has that name, which the capture-mode test relies on.
    SidebarItemRow *row(const QString &name)
    {
        sidebar->rebuild();
        return sidebar->control<SidebarItemRow>(name);
    }

    std::unique_ptr<AppState> state;
    std::unique_ptr<SidebarView> sidebar;
};

// Builds 55 videos under home()/F: mp4 10 times, mov 9, down to 3gp once. Each extension has a
// distinct count, so the sidebar's format order is fixed.
QList<VideoFile> tenFormats()
{
    // Extension i appears 10 - i times, so the order is by count.
    const char *exts[] = {"mp4", "mov", "mkv", "avi", "webm", "wmv", "flv", "ts", "mpg", "3gp"};
    QList<VideoFile> out;
    for (int i = 0; i < 10; ++i)
        for (int k = 0; k < 10 - i; ++k) out << video(QStringLiteral("%1/F/%2_%3.%4").arg(home()).arg(i).arg(k).arg(exts[i]));
    return out;
}

} // namespace

TEST_F(SidebarTest, EmptyLibraryHasDisabledToolsNoBadgesAndNoFormats)
{
    // With no videos the three tools must be disabled, and no smart view may show a badge.
    sidebar->rebuild();
    for (const char *t : {"tool:duplicates", "tool:compress", "tool:insights"}) {
        ASSERT_NE(row(t), nullptr) << t;
        EXPECT_FALSE(row(t)->isEnabled()) << t;
    }
    for (SmartFilter f : SmartFilterInfo::allCases()) EXPECT_FALSE(row("view:" + SmartFilterInfo::rawValue(f))->badge());
    // No formats section exists at all for an empty library, not even an empty one.
    EXPECT_EQ(sidebar->findChild<QWidget *>("section:sidebar.formats"), nullptr);
    EXPECT_EQ(sidebar->summaryCountText(), "0 videos");
    EXPECT_EQ(sidebar->summarySizeText(), formatByteCount(0));
}

TEST_F(SidebarTest, SmartViewBadgesCountTheWholeLibrary)
{
    state->setAllVideos(library());
    // A query is set that the badges must not follow. The expected counts below are those of the
    // whole library() set.
    state->setSearchQuery("zzz"); // counts ignore the search
    const std::pair<SmartFilter, const char *> cases[] = {
        {SmartFilter::all, "5"}, {SmartFilter::recent, "3"}, {SmartFilter::largeFiles, "2"},
        {SmartFilter::nativeFormats, "4"}, {SmartFilter::otherFormats, "1"},
    };
    for (const auto &[f, badge] : cases) EXPECT_EQ(row("view:" + SmartFilterInfo::rawValue(f))->badge(), QString(badge));
    EXPECT_TRUE(row("view:all")->isSelected());
    for (const char *t : {"tool:duplicates", "tool:compress", "tool:insights"}) EXPECT_TRUE(row(t)->isEnabled());

    // Large means at least 250,000,000 bytes, as the list counts; recent is 30 days back.
    const QDateTime now = QDateTime::currentDateTime();
    // Going by the recent rule above, the third argument is days old. For size, 249,999,999 stays
    // under the bound and 250,000,000 meets it, so large gives 1. For age, x and y at 0 days count
    // as recent and z at 31 does not, so recent gives 2.
    const QList<VideoFile> edge = {video("/a/x.mp4", 249'999'999, 0), video("/a/y.mp4", 250'000'000, 0),
                                   video("/a/z.mp4", 10, 31)};
    EXPECT_EQ(SidebarView::smartFilterCount(SmartFilter::largeFiles, edge, now), 1);
    EXPECT_EQ(SidebarView::smartFilterCount(SmartFilter::recent, edge, now), 2);
    // A single 60-day-old clip gives 0, so an old video never counts as recent.
    EXPECT_EQ(SidebarView::smartFilterCount(SmartFilter::recent, {video("/a/old.mp4", 10, 60)}, now), 0);
}

// With counts 10 down to 1, the eight listed are mp4 through ts, upper-cased. mpg (2) and 3gp (1)
// drop out.
TEST_F(SidebarTest, FormatsListTheEightMostFrequent)
{
    state->setAllVideos(tenFormats());
    sidebar->rebuild();
    EXPECT_EQ(sidebar->formatRowExtensions(), QStringList({"MP4", "MOV", "MKV", "AVI", "WEBM", "WMV", "FLV", "TS"}));
}

// A format click resets the smart view to all, a second click on the same format clears it, and a
// smart-view click clears any format.
TEST_F(SidebarTest, SmartViewsAndFormatsSwitchTheFilters)
{
    state->setAllVideos(tenFormats());
    state->setActiveSmartFilter(SmartFilter::recent);
    sidebar->rebuild();
    sidebar->control<QAbstractButton>("format:MOV")->click();
    EXPECT_EQ(state->activeSmartFilter(), SmartFilter::all);
    EXPECT_EQ(state->activeExtensionFilter(), QString("MOV"));
    // With a format active no smart view is selected, not even the active one.
    EXPECT_FALSE(row("view:all")->isSelected());
    // The state must toggle without a rebuild between the clicks, so the button reads the current
    // filter rather than one captured when it was made.
    sidebar->control<QAbstractButton>("format:MOV")->click();
    EXPECT_FALSE(state->activeExtensionFilter().has_value());
    EXPECT_EQ(state->activeSmartFilter(), SmartFilter::all);

    state->setActiveExtensionFilter("MKV");
    row("view:largeFiles")->click();
    EXPECT_EQ(state->activeSmartFilter(), SmartFilter::largeFiles);
    EXPECT_FALSE(state->activeExtensionFilter().has_value());
}

TEST_F(SidebarTest, AViewOrFormatChosenIsMarkedAtOnce)
{
    // Marked as the filter changes, before the event loop runs again: the column is not made
    // again for a filter, which changes nothing else in it.
    state->setAllVideos(tenFormats());
    // Rows are fetched once, after one rebuild. The loop below then only changes the state and
    // never rebuilds, so a mark can only come from the rows reacting to the state themselves.
    sidebar->rebuild();
    auto *recent = sidebar->control<SidebarItemRow>("view:recent");
    auto *all = sidebar->control<SidebarItemRow>("view:all");
    auto *mov = sidebar->control<QAbstractButton>("format:MOV");
    ASSERT_TRUE(recent && all && mov);
    // A format row shows its activity through the tone of its count label: accent while that
    // format filters, tertiary otherwise.
    const auto movTone = [&] { return mov->findChild<ThemedLabel *>("formatCount")->tone(); };
    struct Case { SmartFilter smart; std::optional<QString> format; bool recent, all; Tone mov; };
    const Case cases[] = {
        {SmartFilter::recent, std::nullopt, true, false, Tone::tertiary},
        {SmartFilter::all, QString("MOV"), false, false, Tone::accent},
        {SmartFilter::all, std::nullopt, false, true, Tone::tertiary},
    };
    // Filters are set in order smart first, then format. The middle case therefore shows that an
    // active format unselects even the active all view.
    for (const Case &c : cases) {
        state->setActiveSmartFilter(c.smart);
        state->setActiveExtensionFilter(c.format);
        EXPECT_EQ(recent->isSelected(), c.recent) << c.format.value_or("-").toStdString();
        EXPECT_EQ(all->isSelected(), c.all) << c.format.value_or("-").toStdString();
        EXPECT_EQ(movTone(), c.mov) << c.format.value_or("-").toStdString();
    }
}

TEST_F(SidebarTest, FiltersAndCountsChangeTheRowsInPlace)
{
    // A view or format chosen, or videos added, changes only checks, counts and the
    // summary: the rows showing them stay (made anew, they were a good part of each click).
    state->setAllVideos(tenFormats());
    sidebar->rebuild();
    // QPointer turns null when its widget is destroyed, so each one tells afterwards whether the
    // sidebar kept that row or replaced it.
    QPointer<SidebarItemRow> all = sidebar->control<SidebarItemRow>("view:all");
    QPointer<SidebarItemRow> recent = sidebar->control<SidebarItemRow>("view:recent");
    QPointer<QAbstractButton> mp4 = sidebar->control<QAbstractButton>("format:MP4");
    QPointer<QAbstractButton> mov = sidebar->control<QAbstractButton>("format:MOV");
    QPointer<ThemedLabel> summary = sidebar->control<ThemedLabel>("summaryCount");
    ASSERT_TRUE(all && recent && mp4 && mov && summary);
    const auto countOf = [](QAbstractButton *format) { return format->findChild<ThemedLabel *>("formatCount"); };
    const auto settle = [&] {
        sidebar->rebuild();
        // Widgets removed by deleteLater are only destroyed when deferred deletes are processed.
        // Without this flush a replaced row would still look alive and the pointer checks would
        // pass wrongly.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        // The ASSERT returns from the lambda only; a gtest fatal failure there still marks the
        // test failed.
        ASSERT_TRUE(all && recent && mp4 && mov && summary);
    };

    state->setActiveSmartFilter(SmartFilter::recent);
    settle();
    EXPECT_TRUE(recent->isSelected());
    EXPECT_FALSE(all->isSelected());

    // The click on MOV shows that a format reverts no smart view to selected: recent, set just
    // before, is unmarked too.
    mov->click();
    settle();
    EXPECT_EQ(state->activeExtensionFilter(), QString("MOV"));
    EXPECT_FALSE(recent->isSelected());
    EXPECT_EQ(countOf(mov)->tone(), Tone::accent);
    EXPECT_EQ(countOf(mp4)->tone(), Tone::tertiary);
    // Besides the accent count, the active format's name label turns DemiBold.
    EXPECT_EQ(mov->findChild<ThemedLabel *>("formatName")->textFont().weight(), QFont::DemiBold);
    // The row reads the filter as it is now: a second click clears it.
    mov->click();
    settle();
    EXPECT_FALSE(state->activeExtensionFilter().has_value());
    EXPECT_EQ(countOf(mov)->tone(), Tone::tertiary);
    EXPECT_TRUE(all->isSelected());

    QList<VideoFile> more = tenFormats();
    more << video(home() + "/F/extra.mp4");
    state->setAllVideos(more);
    settle();
    // 55 videos plus one extra mp4 gives 56 for all and 11 for MP4. All badge and summary update
    // on rows that were kept.
    EXPECT_EQ(all->badge(), QString("56"));
    EXPECT_EQ(countOf(mp4)->text(), "11");
    EXPECT_EQ(summary->text(), "56 videos");

    // A format joining the eight listed makes the formats anew, and only them.
    for (int i = 0; i < 9; ++i) more << video(QStringLiteral("%1/F/more%2.3gp").arg(home()).arg(i));
    state->setAllVideos(more);
    sidebar->rebuild();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(sidebar->formatRowExtensions(), QStringList({"MP4", "3GP", "MOV", "MKV", "AVI", "WEBM", "WMV", "FLV"}));
    // A change in the list of formats remakes the format rows, so the held MP4 pointer is null.
    // The all row and the summary survive.
    EXPECT_FALSE(mp4);
    EXPECT_TRUE(all && summary);
    EXPECT_EQ(countOf(sidebar->control<QAbstractButton>("format:3GP"))->text(), "10");
}

// Sources list home, the computer scope, custom folders, then volumes. The Shoots Drive volume
// shares the custom folder's path and is left out.
TEST_F(SidebarTest, SourcesListScopesCustomFoldersAndVolumesWithoutDuplicates)
{
    const QString custom = home() + "/Shoots";
    const QString mount = home() + "/mnt/Card";
    state->setCustomScopes({ScanScope::customFolder(QUrl::fromLocalFile(custom))});
    state->setExternalVolumes({ScanScope::volume("Card", QUrl::fromLocalFile(mount)),
                               ScanScope::volume("Shoots Drive", QUrl::fromLocalFile(custom))});
    QStringList ids;
    // sourceScopes() is read before any rebuild, so it works from the state alone.
    for (const ScanScope &s : sidebar->sourceScopes()) ids << s.id();
    EXPECT_EQ(ids, QStringList({ScanScope::homeDirectory().id(), ScanScope::entireMacDeep().id(),
                                ScanScope::customFolder(QUrl::fromLocalFile(custom)).id(),
                                ScanScope::volume("Card", QUrl::fromLocalFile(mount)).id()}));

    sidebar->rebuild();
    auto find = [&](const ScanScope &s) { return sidebar->control<SidebarItemRow>("scope:" + s.id()); };
    SidebarItemRow *home = find(ScanScope::homeDirectory());
    ASSERT_NE(home, nullptr);
    EXPECT_TRUE(home->isSelected());
    EXPECT_EQ(home->toolTip(), L10n::text("scope.users.sub", AppLanguage::en));
    SidebarItemRow *folder = find(ScanScope::customFolder(QUrl::fromLocalFile(custom)));
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(folder->title(), "Shoots");
    EXPECT_EQ(folder->icon(), "folder");
    EXPECT_EQ(folder->toolTip(), custom);
    SidebarItemRow *card = find(ScanScope::volume("Card", QUrl::fromLocalFile(mount)));
    ASSERT_NE(card, nullptr);
    EXPECT_EQ(card->title(), "Card");
    EXPECT_EQ(card->trailingButton(), nullptr);
    EXPECT_EQ(home->trailingButton(), nullptr);

    // Hovering the custom folder shows its remove button in place of a badge.
    ASSERT_NE(folder->trailingButton(), nullptr);
    EXPECT_FALSE(folder->trailingButton()->isVisible());
    folder->setHovered(true);
    EXPECT_TRUE(folder->trailingButton()->isVisible());
    // The remove button empties the custom scopes. The Shoots Drive volume, no longer shadowed,
    // then makes the list four long.
    folder->trailingButton()->click();
    EXPECT_TRUE(state->customScopes().isEmpty());
    // Removing the custom folder brings the volume of the same path back.
    EXPECT_EQ(sidebar->sourceScopes().size(), 4);

    // Clicking a scope row selects the scope.
    row("scope:" + ScanScope::entireMacDeep().id())->click();
    EXPECT_EQ(state->activeScope(), ScanScope::entireMacDeep());
    // Stops any scan the scope click may have started, before the fixture destroys the state.
    state->stopScan();
}

TEST_F(SidebarTest, CaptureModeHidesHomeAndComputerAndOffersAddFolderInTheFooter)
{
    // Only the presence of the variable is needed here, not its value.
    qputenv("LUMENKITE_CAPTURE_DIR", "");
    EXPECT_TRUE(SidebarView::isCaptureMode());
    sidebar->rebuild();
    EXPECT_EQ(row("scope:" + ScanScope::homeDirectory().id()), nullptr);
    EXPECT_EQ(row("scope:" + ScanScope::entireMacDeep().id()), nullptr);
    auto *footer = sidebar->control<QAbstractButton>("footerButton");
    ASSERT_NE(footer, nullptr);
    EXPECT_EQ(footer->text(), L10n::text("sidebar.addFolder", AppLanguage::en));
    // Removing the variable and rebuilding turns the footer back into the disk-access button, so
    // the mode is read at each rebuild.
    qunsetenv("LUMENKITE_CAPTURE_DIR");
    sidebar->rebuild();
    EXPECT_EQ(sidebar->control<QAbstractButton>("footerButton")->text(), L10n::text("sidebar.fullDiskAccess", AppLanguage::en));
}

TEST_F(SidebarTest, CompressorRowHandsOverSeveralSelectedVideosElseTheWholeLibrary)
{
    const QList<VideoFile> lib = library();
    state->setAllVideos(lib);
    // An empty hand-over is the whole library.
    const std::pair<QList<VideoFile>, int> cases[] = {{{}, 0}, {{lib[1]}, 0}, {{lib[0], lib[2]}, 2}};
    for (const auto &[selection, expected] : cases) {
        select(*state, selection);
        // Reset before each click, so the sheet check proves this click opened it.
        state->setShowBatchCompressSheet(false);
        row("tool:compress")->click();
        EXPECT_EQ(state->videosPendingCompression().size(), expected);
        EXPECT_TRUE(state->showBatchCompressSheet());
    }
    // After the last case the pending list starts with lib[0], so the selection's order reaches
    // the hand-over.
    EXPECT_EQ(state->videosPendingCompression().first().id, lib[0].id);
}

TEST_F(SidebarTest, AFilterThatLeavesFewVideosOpensTheFoldersHoldingThem)
{
    // 100 small old clips; one large recent mkv lies three folders down, closed.
    QList<VideoFile> lib;
    // i % 4 spreads the 100 clips over four sibling folders under Clips. Every clip is small and
    // unlike the deep mkv in format and size.
    for (int i = 0; i < 100; ++i) lib << video(QStringLiteral("%1/Videos/Clips/%2/c%3.mp4").arg(home()).arg(i % 4).arg(i));
    const VideoFile deep = video(home() + "/Videos/Deep/Er/Down/one.mkv", 900'000'000, 1);
    lib << deep;
    state->setAllVideos(lib);
    // Builds the folder tree that flattenedRows() later walks. collapseAll below then closes every
    // folder, so the deep video starts hidden.
    state->rebuildTree(true);
    const QString deepRow = "video:" + deep.id;
    auto shown = [&](const QString &id) {
        for (const TreeRow &r : state->flattenedRows())
            if (r.id() == id) return true;
        return false;
    };
    struct Case { const char *row; bool deepShown; qsizetype clipsShown; };
    const Case cases[] = {
        {"format:MKV", true, 0},          // one result
        {"view:largeFiles", true, 0},     // one result
        {"view:all", false, 0},           // 101 results: nothing opened for them
        {"view:nativeFormats", false, 0}, // 100 results: nothing opened
    };
    state->collapseAll();
    ASSERT_FALSE(shown(deepRow));
    // The cases run in order without collapsing again. A filter leaving 100 or 101 videos
    // therefore neither opens nor closes the deep folders opened earlier by MKV and large.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.row);
        sidebar->rebuild();
        auto *button = sidebar->control<QAbstractButton>(c.row); // format rows are plain buttons
        ASSERT_NE(button, nullptr);
        button->click();
        EXPECT_EQ(shown(deepRow), c.deepShown);
        qsizetype clips = 0;
        // Counts every shown video row except the deep one. The bool adds 1 or 0 to the total.
        for (const TreeRow &r : state->flattenedRows()) clips += r.id().startsWith("video:") && r.id() != deepRow;
        EXPECT_EQ(clips, c.clipsShown);
    }
}

TEST_F(SidebarTest, ToolsHeaderAndRefreshReachTheState)
{
    state->setAllVideos(library());
    row("tool:duplicates")->click();
    EXPECT_TRUE(state->showDuplicatesSheet());
    row("tool:insights")->click();
    EXPECT_TRUE(state->showStorageInsightsSheet());
    sidebar->control<QAbstractButton>("paletteButton")->click();
    EXPECT_TRUE(state->showCommandPalette());

    // A volume at a path that does not exist, so the refresh has something to replace.
    state->setExternalVolumes({ScanScope::volume("Gone", QUrl::fromLocalFile("/nowhere/Gone"))});
    sidebar->rebuild();
    sidebar->control<QAbstractButton>("refreshSources")->click();
    // Refresh makes the external volumes exactly what VideoScanner::mountedVolumes() reports,
    // shows a toast and returns the active scope to the home scope.
    EXPECT_EQ(state->externalVolumes(), VideoScanner::mountedVolumes());
    ASSERT_TRUE(state->activeToast().has_value());
    EXPECT_EQ(state->activeToast()->message, L10n::text("sidebar.sourcesRefreshed", AppLanguage::en));
    EXPECT_EQ(state->activeScope(), ScanScope::homeDirectory());

    // The Photos switch writes the flag.
    auto *toggle = sidebar->control<QAbstractButton>("photosSwitch");
    ASSERT_NE(toggle, nullptr);
    const bool before = state->includePhotosLibrary();
    toggle->click();
    EXPECT_EQ(state->includePhotosLibrary(), !before);
    // The switch and the refresh may both set off a scan; it is stopped before teardown.
    state->stopScan();
}

TEST_F(SidebarTest, LanguageMenuSwitchesAndRelabelsTheSidebar)
{
    state->setAllVideos(library());
    sidebar->rebuild();
    EXPECT_EQ(sidebar->control<QAbstractButton>("languageMenu")->text(), "English (US)");
    QAction *ja = sidebar->languageMenu()->findChild<QAction *>("language.ja");
    ASSERT_NE(ja, nullptr);
    // Triggering the menu action changes the state language at once. The sidebar's relabelling
    // needs the event loop, hence the spin before reading texts.
    ja->trigger();
    EXPECT_EQ(state->language(), AppLanguage::ja);
    spin(10);
    EXPECT_EQ(sidebar->control<QAbstractButton>("languageMenu")->text(), QString::fromUtf8("日本語"));
    EXPECT_EQ(sidebar->summaryCountText(), "5 " + L10n::text("toolbar.videos", AppLanguage::ja));
    EXPECT_EQ(row("tool:duplicates")->title(), L10n::text("sidebar.duplicates", AppLanguage::ja));
    EXPECT_EQ(row("view:all")->title(), SmartFilterInfo::title(SmartFilter::all, AppLanguage::ja));
    int checked = 0;
    // The current language is the one action carrying an icon, so exactly one must have it after
    // the switch.
    for (QAction *a : sidebar->languageMenu()->actions()) checked += !a->icon().isNull();
    EXPECT_EQ(checked, 1);
}

TEST_F(SidebarTest, SearchCardFollowsTheModelState)
{
    state->setAllVideos(library());
    sidebar->rebuild();
    // With no model installed the card offers the download.
    EXPECT_NE(sidebar->control("ai.download"), nullptr);

    state->setIsDownloadingAIModel(true);
    // Progress 0.5 shows as 50%, formatted by downloadPercentText, which the last suite tests.
    state->setAiModelDownloadProgress(0.5);
    state->setAiModelDownloadStage("Connecting…");
    sidebar->rebuild();
    EXPECT_EQ(sidebar->control<ThemedLabel>("ai.percent")->text(), "50%");
    EXPECT_EQ(sidebar->control<ThemedLabel>("ai.stage")->text(), QString::fromUtf8("Connecting…"));

    state->setIsDownloadingAIModel(false);
    state->setIsMobileCLIPInstalled(true);
    state->setIsSpeechModelInstalled(true);
    state->setAiModelInstalledSizeText(std::nullopt);
    sidebar->rebuild();
    EXPECT_EQ(sidebar->control("ai.remove"), nullptr);
    // 0 of the library's 5 videos indexed. The remove button is missing while the installed size
    // text is unset.
    EXPECT_EQ(sidebar->control<ThemedLabel>("ai.counts")->text(), "0 / 5");
    auto *index = sidebar->control<QAbstractButton>("ai.index");
    EXPECT_EQ(index->text(), L10n::text("ai.indexNow", AppLanguage::en));
    EXPECT_TRUE(index->isEnabled());
    state->setAiModelInstalledSizeText("193.4 MB");
    sidebar->rebuild();
    ASSERT_NE(sidebar->control("ai.remove"), nullptr);
    // Named, with the whole size when the models' own sizes are not known.
    EXPECT_EQ(sidebar->control("ai.remove")->toolTip(),
              L10n::text("ai.removeModels", AppLanguage::en) + " (MobileCLIP-S2, Whisper base · 193.4 MB)");

    state->setAllVideos({});
    sidebar->rebuild();
    // With no videos there is nothing to index: the button reads up to date and is disabled.
    EXPECT_EQ(sidebar->control<QAbstractButton>("ai.index")->text(), L10n::text("ai.upToDate", AppLanguage::en));
    EXPECT_FALSE(sidebar->control<QAbstractButton>("ai.index")->isEnabled());
}

// Until every model is in, the card and the settings offer the download again (the speech
// model alone, for a scene model installed before it existed), naming what it fetches with
// its size; the settings still offer the removal of what is there and name each model. The
// card follows the speech model arriving on its own.
TEST_F(SidebarTest, SearchCardAndSettingsOfferTheDownloadWhileAModelIsMissing)
{
    // One pair of installed flags, with the L10n keys the download prompt and button should then
    // use; null keys for the complete case.
    struct Case {
        const char *name;
        bool clip, speech;
        const char *prompt, *button; // what the download offers (none when both are in)
    };
    const std::vector<Case> cases = {
        {"neither", false, false, "ai.downloadPromptBoth", "ai.downloadBtnBoth"},
        {"scene model only", true, false, "ai.downloadPromptSpeech", "ai.downloadBtnSpeech"},
        {"speech model only", false, true, "ai.downloadPrompt", "ai.downloadBtn"},
        {"both", true, true, nullptr, nullptr},
    };
    state->setAllVideos(library());
    SettingsView settings(state.get());
    settings.tabs()->setCurrentIndex(1);
    settings.show();
    // Runs every case in two languages, so each text is checked as translated, not just the
    // English key.
    for (const AppLanguage language : {AppLanguage::en, AppLanguage::de}) {
        state->setLanguage(language);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + AppLanguageInfo::rawValue(language).toStdString());
            state->setIsMobileCLIPInstalled(c.clip);
            state->setIsSpeechModelInstalled(c.speech);
            // Some size text is set whenever any model is installed, so the settings can offer
            // removal.
            state->setAiModelInstalledSizeText(c.clip || c.speech ? std::optional<QString>("290 MB") : std::nullopt);
            // Per-model bytes, 400,000,000 for the scene model and 290,000,000 for speech, zero
            // when not installed. The settings lines below format these.
            state->setInstalledModelBytes(c.clip ? 400'000'000 : 0, c.speech ? 290'000'000 : 0);
            sidebar->rebuild();
            const bool complete = c.clip && c.speech;
            auto *download = sidebar->control<QAbstractButton>("ai.download");
            // A download button exists exactly when a model is missing, and the index counts
            // exactly when both are in.
            EXPECT_EQ(download != nullptr, !complete);
            if (download) {
                EXPECT_EQ(download->text(), L10n::text(c.button, language));
                ASSERT_NE(sidebar->control<ThemedLabel>("ai.prompt"), nullptr);
                EXPECT_EQ(sidebar->control<ThemedLabel>("ai.prompt")->text(), L10n::text(c.prompt, language));
            }
            EXPECT_EQ(sidebar->control("ai.counts") != nullptr, complete);
            ASSERT_NE(sidebar->control("ai.status"), nullptr);
            EXPECT_EQ(sidebar->control("ai.status")->accessibleName(), L10n::text(complete ? "ai.ready" : "ai.onDevice", language));
            auto *settingsDownload = settings.findChild<QPushButton *>("settingsDownloadModel");
            // The settings download button is hidden, not removed, so its presence is read through
            // isHidden.
            EXPECT_EQ(settingsDownload->isHidden(), complete);
            if (!complete) {
                EXPECT_EQ(settingsDownload->text(), L10n::text(c.button, language));
            }
            const auto line = [&](const char *kind, const char *name, bool installed, qint64 bytes) {
                return L10n::text(kind, language) + " " + name + ": " +
                       (installed ? formatByteCount(bytes) : L10n::text("settings.notInstalled", language));
            };
            EXPECT_EQ(settings.findChild<QLabel *>("settingsSceneModel")->text(),
                      line("settings.sceneModel", "MobileCLIP-S2", c.clip, 400'000'000));
            EXPECT_EQ(settings.findChild<QLabel *>("settingsSpeechModel")->text(),
                      line("settings.speechModelName", "Whisper base", c.speech, 290'000'000));
            // Removal stays offered while either model is in; it is hidden only when neither is.
            EXPECT_EQ(settings.findChild<QPushButton *>("settingsRemoveModel")->isHidden(), !c.clip && !c.speech);
            // The settings' fixed width holds each shown button whole, both when both show.
            settings.adjustSize();
            QApplication::processEvents();
            for (const char *name : {"settingsRemoveModel", "settingsDownloadModel"}) {
                auto *button = settings.findChild<QPushButton *>(name);
                if (!button->isHidden()) {
                    EXPECT_GE(button->width(), button->sizeHint().width()) << name;
                }
            }
        }
    }
}

// The bin names each model with its size and removes nothing until the user confirms; the
// toast names what went.
TEST_F(SidebarTest, TheBinNamesTheModelsAndAsksBeforeRemovingThem)
{
    state->setAllVideos(library());
    state->setIsMobileCLIPInstalled(true);
    state->setIsSpeechModelInstalled(true);
    state->setInstalledModelBytes(400'000'000, 290'000'000);
    // The total size text is the formatted sum of both models. The final toast repeats this text.
    state->setAiModelInstalledSizeText(formatByteCount(690'000'000));
    int removals = 0;
    // The remover only counts calls and returns nullopt, so the test sees whether and how often a
    // removal ran.
    sidebar->setModelRemover([&](AppState *) -> std::optional<QString> {
        ++removals;
        return std::nullopt;
    });
    sidebar->rebuild();
    auto *bin = sidebar->control<QAbstractButton>("ai.remove");
    ASSERT_NE(bin, nullptr);
    // Each model is named with its own byte count, since per-model sizes are now known.
    const QString named = "MobileCLIP-S2 · " + formatByteCount(400'000'000) + ", Whisper base · " + formatByteCount(290'000'000);
    EXPECT_EQ(bin->toolTip(), L10n::text("ai.removeModels", AppLanguage::en) + " (" + named + ")");

    // Polls the top-level widgets until a visible QMessageBox named modelRemovalQuestion appears.
    // If waitFor gives up, box stays null and the ASSERT below catches it.
    const auto question = [&] {
        QMessageBox *box = nullptr;
        waitFor([&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *b = qobject_cast<QMessageBox *>(w); b && b->objectName() == "modelRemovalQuestion" && b->isVisible())
                    box = b;
            return box != nullptr;
        });
        return box;
    };
    // Cancel runs first, then confirm. The removal count must still be zero when the second
    // question shows, and one at the end.
    for (const char *answer : {"modelRemovalCancel", "modelRemovalConfirm"}) {
        SCOPED_TRACE(answer);
        bin->click();
        QMessageBox *box = question();
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(removals, 0);
        EXPECT_TRUE(box->informativeText().contains(named)) << box->informativeText().toStdString();
        // The question is asked whole in the box; the title, which a window manager shortens
        // to the box's width, names only the program.
        EXPECT_EQ(box->text(), L10n::text("ai.removeConfirmTitle", AppLanguage::en));
        EXPECT_EQ(box->windowTitle(), "Lumenkite");
        box->findChild<QPushButton *>(answer)->click();
        // Lets the answer's handling, the removal and its toast, run before the next pass.
        spin(20);
    }
    EXPECT_EQ(removals, 1);
    ASSERT_TRUE(state->activeToast().has_value());
    // The toast names both models and the total size text set above.
    EXPECT_EQ(state->activeToast()->message, "MobileCLIP-S2 and Whisper base removed (" + formatByteCount(690'000'000) + ")");
}

// The search card is made anew for what it shows: the counts only once the model is in.
// Without it, videos joining the library (every batch of a scan) leave the card as it is.
TEST_F(SidebarTest, SearchCardIsMadeAgainOnlyForWhatItShows)
{
    QList<VideoFile> videos = library();
    const auto addVideo = [&] {
        videos << video(QStringLiteral("%1/Movies/more%2.mp4").arg(home()).arg(videos.size()));
        state->setAllVideos(videos);
        sidebar->rebuild();
    };
    state->setAllVideos(videos);
    sidebar->rebuild();
    // A pointer to the card is held and compared after more videos arrive; the same widget means
    // the card was not made again.
    QWidget *card = sidebar->control("ai.panel");
    ASSERT_NE(card, nullptr);
    addVideo();
    EXPECT_EQ(sidebar->control("ai.panel"), card);

    state->setIsMobileCLIPInstalled(true);
    state->setIsSpeechModelInstalled(true);
    sidebar->rebuild();
    const QString total = QString::number(videos.size());
    // Once both models are in, the counts show. Adding a video must update the total, so the card
    // follows the library here.
    EXPECT_EQ(sidebar->control<ThemedLabel>("ai.counts")->text(), "0 / " + total);
    addVideo();
    EXPECT_EQ(sidebar->control<ThemedLabel>("ai.counts")->text(), "0 / " + QString::number(videos.size()));

    // While the model downloads again the card shows its progress, not the counts.
    state->setIsDownloadingAIModel(true);
    sidebar->rebuild();
    // Fetched anew because the download state makes a different card. Adding videos after that
    // must keep this new one.
    card = sidebar->control("ai.panel");
    addVideo();
    EXPECT_EQ(sidebar->control("ai.panel"), card);
}

TEST(SidebarTexts, DownloadPercentAndIndexSpeed)
{
    // Rounds half up to whole percent: 0.004 gives 0%, 0.005 and 0.006 give 1%, and 1.0 gives
    // 100%.
    const std::pair<double, const char *> pct[] = {{0.5, "50%"}, {0.004, "0%"}, {0.006, "1%"}, {0.005, "1%"}, {1.0, "100%"}};
    for (const auto &[p, t] : pct) EXPECT_EQ(SidebarView::downloadPercentText(p), t) << p;
    bool skipped = false;
    // At 0.001 a second only the estimate shows. 0.14 keeps two decimals, 0.996 rounds to 1.0 and
    // 2.34 to 2.3, each followed by the estimate.
    const std::pair<double, const char *> speeds[] = {
        {0.001, "~42s"}, {0.14, "0.14/s · ~42s"}, {0.996, "1.0/s · ~42s"}, {2.34, "2.3/s · ~42s"}};
    for (const auto &[vps, text] : speeds)
        EXPECT_EQ(SidebarView::indexSpeedText(true, "~42s", vps, 0, AppLanguage::en), QString::fromUtf8(text)) << vps;
    // With no estimate and 3 videos skipped, the text is the skipped count alone, and the optional
    // out flag is set.
    EXPECT_EQ(SidebarView::indexSpeedText(true, std::nullopt, 2.0, 3, AppLanguage::en, &skipped),
              "3 " + L10n::text("ai.skipped", AppLanguage::en));
    EXPECT_TRUE(skipped);
    // No estimate and none skipped gives an empty text, even with a rate given.
    EXPECT_EQ(SidebarView::indexSpeedText(true, std::nullopt, 2.0, 0, AppLanguage::en), "");
}
