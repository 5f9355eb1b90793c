/*
 * Tests the translation table and the choice of interface language. `L10n::allKeys()` must match
 * `kExpectedKeys` exactly, and every key must have a usable text in every `AppLanguage`. Lookups,
 * counted forms, raw values, locale names and menu labels are pinned to known outputs, and
 * `resolve()` is checked against a table of stored values and preferred languages. The only shared
 * state is the stored language under `kLanguageKey`. The `L10nLanguageSettings` fixture clears it
 * before and after each of its tests, so that `current()` and the one-argument `L10n::text()`
 * start from the system's languages.
 */
#include "library/L10n.h"

#include <gtest/gtest.h>

#include <QLocale>
#include <QRegularExpression>
#include <QSet>
#include <QSettings>

namespace {

// The settings key whose raw value (such as "ja") `AppLanguageInfo::current()` is expected to
// prefer over the system languages.
const QString kLanguageKey = QStringLiteral("Lumenkite.language");

// Each call builds a new `QSettings` for the same organisation and application, so the fixture and
// `store()` all work on one stored entry.
QSettings appSettings() { return QSettings(QStringLiteral("Lumenkite"), QStringLiteral("Lumenkite")); }

// Every key the interface looks up, grouped by area; the table must hold exactly these.
const QStringList kExpectedKeys = {
    "scope.users", "scope.users.sub", "scope.allmac", "scope.allmac.sub",
    "sidebar.sources", "sidebar.views", "sidebar.formats", "sidebar.tools", "sidebar.addFolder",
    "sidebar.photosLibrary", "sidebar.photosLibrary.help", "sidebar.refreshSources", "sidebar.fullDiskAccess",
    "sidebar.duplicates", "sidebar.compress", "sidebar.insights", "sidebar.settings", "sidebar.rescanTooltip",
    "sidebar.sourcesRefreshed",
    "filter.all", "filter.recent", "filter.large", "filter.native", "filter.other",
    "sort.name", "sort.size", "sort.date", "sort.format", "sort.short.name", "sort.short.size", "sort.short.date",
    "sort.short.format",
    "toolbar.rescan", "toolbar.searchPlaceholder", "toolbar.aiPlaceholder", "toolbar.visualSearch",
    "toolbar.visualSearchOn", "toolbar.compactOn", "toolbar.compactOff", "toolbar.expandAll", "toolbar.collapseAll",
    "toolbar.theme", "toolbar.inspector", "toolbar.scanning", "toolbar.stop", "toolbar.cancel", "toolbar.videos",
    "toolbar.matches", "toolbar.results", "toolbar.examples", "toolbar.clearFilters", "toolbar.noVideos",
    "toolbar.noVideos.appStore", "toolbar.noMatches", "toolbar.scanningEmptySub", "toolbar.noFilterMatchSub",
    "toolbar.loadingLibrary", "toolbar.loadingLibrarySub",
    "toolbar.noVideosSub", "toolbar.noVideosSub.appStore", "toolbar.videos.one", "toolbar.matches.one",
    "toolbar.results.one", "ai.bannerReady.one", "dup.groups.one", "dup.unreadable.one", "dup.trashFailed.one",
    "toast.undoStopped", "toolbar.partial", "dup.subtitleSimilar", "comp.subtitle.h264", "editor.preset.passthroughEncode",
    "ai.title", "ai.onDevice", "ai.ready", "ai.downloadPrompt", "ai.downloadBtn", "ai.downloadShort", "ai.indexNow",
    "ai.upToDate", "ai.indexing", "ai.indexed", "ai.skipped", "ai.removeModel", "ai.textMatch", "ai.matchedMoments",
    "ai.jumpToMoment", "ai.bannerReady", "ai.bannerNeedModel", "ai.bannerNeedModels", "ai.translationPack",
    "ai.stageConnecting", "ai.stageCompiling", "ai.modelReady", "ai.modelRemoved", "ai.modelDamaged",
    "ai.downloadFailed", "ai.serverAnswer", "ai.gzipStart", "ai.gzipDamaged", "ai.retry",
    "inspector.title", "inspector.theater", "inspector.fullscreen", "inspector.exitFullscreen",
    "inspector.openExternal", "inspector.closePanel", "inspector.trimMerge", "inspector.move", "inspector.trash",
    "inspector.revealFinder", "inspector.noSelection", "inspector.noSelectionSub", "inspector.fullscreenActive",
    "inspector.aiInsights",
    "meta.size", "meta.duration", "meta.resolution", "meta.fps", "meta.codec", "meta.player", "meta.modified",
    "meta.created",
    "editor.title", "editor.split", "editor.addRange", "editor.removeRange", "editor.reset", "editor.previewKept",
    "editor.segmentsHeader", "editor.hint", "editor.quality", "editor.saveMode", "editor.preset.passthrough",
    "editor.preset.hevc", "editor.preset.h264", "editor.save.new", "editor.save.replace", "editor.mergeExport",
    "editor.trimExport", "editor.play", "editor.pause", "editor.saved",
    "dup.title", "dup.subtitle", "dup.scan", "dup.scanning", "dup.none", "dup.noneSub", "dup.reclaimable",
    "dup.groups", "dup.autoSelect", "dup.trashSelected", "dup.original", "dup.copy", "dup.done", "dup.tabExact",
    "dup.tabSimilar", "dup.similarity", "dup.needIndex", "dup.similarNone", "dup.unreadable",
    "dup.noneAmongReadable", "dup.trashFailed",
    "move.titleSingle", "move.titleMulti", "move.filter", "move.chooseFolder", "move.copying", "move.copyBusy", "move.recent", "move.treeFolders",
    "move.conflictNote", "move.renamedOne", "move.renamedMany",
    "ctx.play", "ctx.trim", "ctx.openDefault", "ctx.reveal", "ctx.move", "ctx.copyPath", "ctx.trash",
    "ctx.deletePerm", "ctx.expand", "ctx.collapse", "ctx.moveFolderVideos",
    "sel.selected",
    "alert.permTitle", "alert.permConfirm",
    "toast.undo", "toast.pathCopied", "toast.folderUnreadable", "toast.noUnreadableFolders", "error.readOnly",
    "error.notAFolder",
    "onb.welcome", "onb.subtitle", "onb.f1.title", "onb.f1.desc", "onb.f2.title", "onb.f2.desc", "onb.f3.title",
    "onb.f3.desc", "onb.chooseFolder", "onb.getStarted",
    "appearance.system", "appearance.light", "appearance.dark",
    "menu.videos", "menu.language", "menu.welcome", "menu.quit",
    "quit.busyTitle", "quit.busyText", "quit.busyInfo", "quit.stopAndQuit", "quit.keepWorking",
    "instance.notOurs", "instance.cannotOpen", "instance.noLocking", "instance.lost",
    "quit.filesText", "quit.filesInfo", "recovery.move", "recovery.trash", "recovery.delete", "recovery.undo",
    "recovery.shown", "recovery.bothPlaces",
    "error.revealFailed", "error.openFailed", "error.permissionsFailed",
    "error.openFailedWhy", "error.openNoFile", "error.openNoTool", "error.openAppFailed", "error.openExitCode",
    "error.openNoFileManager",
    "error.cannotSave", "error.cannotSaveUntil", "error.saveReadOnly", "error.saveFull", "error.cannotSaveJournal",
    "error.saveBusy", "error.saveRetry",
    "ai.downloadPromptBoth", "ai.downloadBtnBoth", "ai.downloadShortBoth", "ai.removeModels", "ai.downloadPromptSpeech", "ai.downloadBtnSpeech",
    "ai.speechModelReady", "ai.modelsReady", "ai.speechModelRemoved", "ai.modelsRemoved", "ai.removeConfirmTitle",
    "ai.removeConfirmNote", "ai.removeConfirmButton", "ai.engineText", "ai.engineScenes",
    "settings.sceneModel", "settings.speechModelName", "settings.notInstalled",
    "perm.banner", "perm.grant",
    "comp.title", "comp.subtitle", "comp.preset.hevcBalanced", "comp.preset.hevc1080p", "comp.preset.h2641080p",
    "comp.estSavings", "comp.start", "comp.selectAll", "comp.deselectAll", "comp.doneTitle", "comp.reclaimed",
    "comp.action",
    "edit.originalChanged", "edit.originalGone", "edit.resultSavedAs", "comp.failedTitle",
    "comp.added", "comp.nothingReclaimed", "comp.notSmaller", "comp.failedItems", "comp.originalsKept",
    "comp.stoppedDone", "comp.stoppedNone",
    "speech.transcribe", "speech.transcribing", "speech.match", "speech.transcript", "speech.noSpeech",
    "speech.modelRefused", "speech.helperStopped", "speech.helperFailed", "speech.fileChanged", "speech.unreadableFile", "settings.speechModel",
    "insights.title", "insights.subtitle", "insights.topFolders", "insights.largestVideos", "insights.byFormat",
    "settings.general", "settings.ai",
    "tools.missingTitle", "tools.missingToast", "tools.missingFFmpeg", "tools.missingFFprobe", "tools.missingLibmpv",
    "tools.missingClipHelper", "tools.cannotPlayWithoutLibmpv",
    "trim.noValidRange", "trim.failurePrefix", "trim.stagePreparing", "trim.stageExporting", "trim.stageJoining",
    "trim.stageEncoding", "trim.stageSaving", "trim.noFFmpeg", "trim.ffmpegFailed", "trim.cannotStartFFmpeg",
    "trim.unknownError", "trim.ffmpegCrashedTwice", "trim.ffmpegFailedTwice", "trim.noVideoTrack", "trim.tooShort",
    "trim.outputMissing", "move.notAFolder", "dup.stageSizes", "dup.confirmSimilarTitle", "dup.confirmSimilarNote",
    "dup.nothingTrashed", "dup.leftGone", "dup.leftChanged", "dup.heldBack",
    "settings.nativeEngine", "settings.codecs", "settings.visualEngine", "settings.model", "settings.installed",
    "settings.indexedVideos", "settings.speech", "settings.codecsFound", "settings.codecsNative",
    "settings.speechOffline", "error.noTrashFolder", "edit.outputEmpty", "edit.outputUnreadable", "edit.outputLength",
    "edit.couldNotCreate", "edit.couldNotSave", "edit.originalStaysAt", "edit.originalNoLongerAt", "edit.originalIsAt",
    "edit.newFileIsAt", "edit.originalTrashFailed", "edit.setAsideFailed", "edit.keptAsItWas", "edit.linkTo",
    "edit.unreachable", "edit.hardLinks", "edit.freesNothing", "edit.largerThanOriginal", "edit.originalInTrash",
    "tidy.unreachable", "tidy.couldNotPutBack",
    "editor.mayGrow",
};

// Restores the stored language after each test so tests do not leak into each other.
class L10nLanguageSettings : public ::testing::Test {
protected:
    // Removing the key first lets `CurrentReadsTheStoredLanguageFirst` expect the system-derived
    // language before anything is stored, even if an earlier run left a value behind.
    void SetUp() override { appSettings().remove(kLanguageKey); }
    void TearDown() override { appSettings().remove(kLanguageKey); }
    // Takes a `QVariant` so that invalid values such as "fr", "EN" or a null `QString` can be
    // stored as well. `sync()` writes the value out at once instead of waiting for the local
    // object to be destroyed.
    static void store(const QVariant &value)
    {
        QSettings s = appSettings();
        s.setValue(kLanguageKey, value);
        s.sync();
    }
};

} // namespace

TEST(L10nTable, HoldsExactlyTheInterfaceKeysOnce)
{
    // `allKeys()` is read once as a list, so that a repeated key shows up as the set being smaller
    // than the list.
    const QStringList keys = L10n::allKeys();
    const QSet<QString> unique(keys.cbegin(), keys.cend());
    EXPECT_EQ(unique.size(), keys.size()) << "duplicate keys in the table";
    // Compares counts as well as contents: a table with a repeated key and a missing one could
    // otherwise give the same set size as expected.
    EXPECT_EQ(keys.size(), kExpectedKeys.size());

    const QSet<QString> expected(kExpectedKeys.cbegin(), kExpectedKeys.cend());
    // Guards the expected list itself. If it held a name twice, its set would be smaller and the
    // set differences below could pass while the count check above fails for no reason in the
    // table.
    ASSERT_EQ(expected.size(), kExpectedKeys.size());
    // `expected - unique` lists keys the interface needs but the table lacks; the loop after it
    // lists table keys no part of the interface asks for. Each is reported separately, so one run
    // names every difference.
    for (const QString &k : expected - unique)
        ADD_FAILURE() << "missing key " << k.toStdString();
    for (const QString &k : unique - expected)
        ADD_FAILURE() << "unexpected key " << k.toStdString();
}

TEST(L10nTable, EveryKeyHasThreeRealTexts)
{
    // A lookup that comes back as the key means the row is absent; a "%" directive or
    // "{n}" would mean the text expects a number that views never fill in.
    static const QRegularExpression placeholder(QStringLiteral(R"(%(\d|@|l?l?d|s|f)|\{\d*\})"));
    // Checks every key in every language, for example 323 keys × 3 languages gives 969 lookups,
    // each labelled "key [raw]" on failure.
    for (const QString &key : L10n::allKeys()) {
        for (AppLanguage lang : AppLanguageInfo::allCases()) {
            const QString t = L10n::text(key, lang);
            const std::string where = key.toStdString() + " [" + AppLanguageInfo::rawValue(lang).toStdString() + "]";
            // Trimming rejects texts made only of spaces as well as empty ones.
            EXPECT_FALSE(t.trimmed().isEmpty()) << where;
            // Getting the key back is how `L10n::text` reports a missing row, as
            // `MissingKeyComesBackUnchanged` shows, so this catches a language with no row for the
            // key.
            EXPECT_NE(t, key) << where;
            // The pattern matches printf-style directives such as "%1", "%@", "%d", "%ld", "%lld",
            // "%s" and "%f", and brace placeholders such as "{}" or "{0}". A bare "%" followed by
            // a space, as in "50 %", does not match.
            EXPECT_FALSE(placeholder.match(t).hasMatch()) << where << ": " << t.toStdString();
        }
    }
}

TEST(L10nTable, NamesNoProductOfTheOtherPlatform)
{
    // The lookbehind lets the file-manager word pass only right after "Video ", and `\b` keeps the
    // short platform name from matching inside longer words. The rest are literal names, shortcut
    // symbols and their translations, and any one of them in any language fails the text.
    static const QRegularExpression foreign(QStringLiteral(
        R"((?<!Video )Finder|\bMac\b|macOS|Macintosh|/Users|Full Disk Access|フルディスクアクセス|Festplattenvollzugriff|)"
        R"(Apple Silicon|CoreML|Live Text|AVFoundation|VideoToolbox|Apple Speech|⌘|⌥|⇧)"));
    for (const QString &key : L10n::allKeys()) {
        for (AppLanguage lang : AppLanguageInfo::allCases()) {
            const QString t = L10n::text(key, lang);
            EXPECT_FALSE(foreign.match(t).hasMatch())
                << key.toStdString() << " [" << AppLanguageInfo::rawValue(lang).toStdString() << "]: " << t.toStdString();
        }
    }
}

// Japanese texts bracket with one width: the palette shows "ユーザー (/home)" above its
// subtitle, and a full-width pair beside a half-width one reads as a typo.
TEST(L10nTable, JapaneseTextsUseHalfWidthBracketsOnly)
{
    for (const QString &key : L10n::allKeys()) {
        // Only Japanese is checked, because only its texts are expected to contain brackets of
        // both widths.
        const QString t = L10n::text(key, AppLanguage::ja);
        // U+FF08 and U+FF09 are the full-width opening and closing parentheses, and either one
        // alone fails the key.
        EXPECT_FALSE(t.contains(QChar(0xFF08)) || t.contains(QChar(0xFF09))) << key.toStdString() << ": " << t.toStdString();
    }
}

TEST(L10nTable, MissingKeyComesBackUnchanged)
{
    // The three keys cover an unknown name, the empty string, and a real key in another case.
    // "Scope.Users" must not find "scope.users", so the lookup is case-sensitive.
    for (const QString &key : {QStringLiteral("no.such.key"), QStringLiteral(""), QStringLiteral("Scope.Users")}) {
        for (AppLanguage lang : AppLanguageInfo::allCases())
            EXPECT_EQ(L10n::text(key, lang), key) << key.toStdString();
        // The one-argument form looks up in the current language and must give the key back too,
        // whatever language is stored or resolved.
        EXPECT_EQ(L10n::text(key), key);
    }
}

TEST(L10nTable, KnownTexts)
{
    struct Case {
        const char *key;
        AppLanguage lang;
        const char *text;
    };
    // Pins exact texts, including typographic quotes, "≥", "…" and half-width brackets. Any change
    // to one of these rows must be matched here.
    const Case cases[] = {
        {"scope.users", AppLanguage::de, "Benutzer (/home)"},
        {"scope.users", AppLanguage::en, "Users (/home)"},
        {"scope.allmac", AppLanguage::ja, "コンピュータ全体"},
        {"sort.size", AppLanguage::ja, "サイズ順 (大→小)"},
        {"filter.large", AppLanguage::de, "Große Dateien (≥ 250 MB)"},
        {"toolbar.aiPlaceholder", AppLanguage::en, "Describe a scene or on-screen text (e.g. \"kids playing\", \"beach\")…"},
        {"toolbar.aiPlaceholder", AppLanguage::de, "Szene oder Text im Video suchen (z. B. „Strand“, „spielende Kinder“)…"},
        {"toolbar.videos", AppLanguage::ja, "本"},
        {"sidebar.rescanTooltip", AppLanguage::en, "Rescan active source (Ctrl+R)"},
        {"ctx.reveal", AppLanguage::en, "Show in File Manager"},
        {"toast.undo", AppLanguage::de, "Widerrufen"},
        {"move.titleMulti", AppLanguage::en, "Move Videos"},
        {"move.conflictNote", AppLanguage::en, "Existing filenames are automatically renamed safely."},
    };
    // Keys and texts are UTF-8 literals, so they are converted with `fromUtf8` before comparing.
    for (const Case &c : cases)
        EXPECT_EQ(L10n::text(QString::fromUtf8(c.key), c.lang), QString::fromUtf8(c.text))
            << c.key << " [" << AppLanguageInfo::rawValue(c.lang).toStdString() << "]";
}

// A count of one takes the singular in every language that has one; Japanese has none.
TEST(L10nTable, CountsTakeTheirNumber)
{
    struct Case {
        qint64 count;
        const char *key;
        AppLanguage lang;
        const char *text;
    };
    // A count of one uses the key's ".one" row where one exists, and every other count, zero
    // included, uses the plain row. For example, 1 with "toolbar.results" in English gives "1
    // result", and 0 gives "0 results". In both cases the number comes first, then a space, then
    // the text.
    const Case cases[] = {
        {1, "toolbar.results", AppLanguage::en, "1 result"},
        {0, "toolbar.results", AppLanguage::en, "0 results"},
        {2, "toolbar.results", AppLanguage::de, "2 Ergebnisse"},
        {1, "toolbar.results", AppLanguage::de, "1 Ergebnis"},
        {1, "toolbar.videos", AppLanguage::en, "1 video"},
        {1, "toolbar.videos", AppLanguage::de, "1 Video"},
        {1, "toolbar.videos", AppLanguage::ja, "1 本"},
        {21, "toolbar.videos", AppLanguage::ja, "21 本"},
        {1, "dup.unreadable", AppLanguage::en, "1 video could not be read"},
        {3, "dup.unreadable", AppLanguage::en, "3 videos could not be read"},
        {1, "dup.unreadable", AppLanguage::de, "1 Video konnte nicht gelesen werden"},
        {1, "dup.groups", AppLanguage::en, "1 duplicate group"},
        {1, "toolbar.matches", AppLanguage::en, "1 match"},
        {1, "ai.bannerReady", AppLanguage::en, "1 video ready for offline search"},
        {1, "dup.trashFailed", AppLanguage::de, "1 Video konnte nicht in den Papierkorb gelegt werden"},
        // A key with no singular row keeps its one text.
        {1, "sel.selected", AppLanguage::en, "1 selected"},
    };
    // The count is printed with each failure, because the same key is checked with several
    // numbers.
    for (const Case &c : cases)
        EXPECT_EQ(L10n::counted(c.count, QString::fromUtf8(c.key), c.lang), QString::fromUtf8(c.text))
            << c.key << " " << c.count << " [" << AppLanguageInfo::rawValue(c.lang).toStdString() << "]";
    // Every singular row stands beside its plural one.
    for (const QString &key : L10n::allKeys()) {
        // A ".one" key without its base key could never be reached through `counted()`.
        if (key.endsWith(".one")) {
            // `chopped(4)` removes the ".one" suffix, so "dup.groups.one" must stand beside
            // "dup.groups".
            EXPECT_TRUE(L10n::allKeys().contains(key.chopped(4))) << key.toStdString();
        }
    }
}

TEST(L10nLanguage, RawValuesAndLabels)
{
    // `allCases()` must list the languages in exactly this order, since the tests below index the
    // raw values, locales and labels by position.
    const QList<AppLanguage> order{AppLanguage::en, AppLanguage::ja, AppLanguage::de};
    EXPECT_EQ(AppLanguageInfo::allCases(), order);
    const QStringList raws{"en", "ja", "de"};
    const QStringList locales{"en_US", "ja_JP", "de_DE"};
    const QStringList labels{"English (US)", QString::fromUtf8("日本語"), "Deutsch"};
    for (int i = 0; i < order.size(); ++i) {
        EXPECT_EQ(AppLanguageInfo::rawValue(order[i]), raws[i]);
        // The round trip from raw value back to language holds for each of the three languages.
        EXPECT_EQ(AppLanguageInfo::fromRawValue(raws[i]), order[i]);
        EXPECT_EQ(AppLanguageInfo::uiLocaleName(order[i]), locales[i]);
        EXPECT_EQ(AppLanguageInfo::menuLabel(order[i]), labels[i]);
    }
    // `fromRawValue` accepts only the exact lowercase codes. Upper or mixed case, a leading space,
    // an unsupported code, a region form, and even a value `uiLocaleName()` itself returns
    // ("ja_JP") all give no value.
    for (const char *raw : {"", "EN", "Ja", " de", "fr", "en-US", "ja_JP"})
        EXPECT_FALSE(AppLanguageInfo::fromRawValue(QString::fromUtf8(raw)).has_value()) << raw;
}

TEST(L10nLanguage, ResolveFromStoredValueAndPreferredLanguages)
{
    struct Case {
        const char *stored;
        QStringList preferred;
        AppLanguage expected;
    };
    // A valid stored code always wins over the preferred languages. An invalid or empty stored
    // code falls back to the first preferred entry, matched by its language part without regard to
    // case: "de-CH" and "DE" give de, and "JA-jp" gives ja. If that first entry is unsupported the
    // result is en, so "fr-FR" then "de-DE" gives en, not de. An empty list also gives en.
    const Case cases[] = {
        {"ja", {"de-DE"}, AppLanguage::ja},
        {"ja", {}, AppLanguage::ja},
        {"en", {"ja-JP"}, AppLanguage::en},
        {"de", {"en-US"}, AppLanguage::de},
        {"fr", {"de-DE"}, AppLanguage::de},
        {"EN", {"ja-JP"}, AppLanguage::ja},
        {"EN", {}, AppLanguage::en},
        {"", {"ja-JP"}, AppLanguage::ja},
        {"", {"de-CH"}, AppLanguage::de},
        {"", {"en-GB"}, AppLanguage::en},
        {"", {"DE"}, AppLanguage::de},
        {"", {"JA-jp"}, AppLanguage::ja},
        {"", {"fr-FR", "de-DE"}, AppLanguage::en},
        {"", {}, AppLanguage::en},
    };
    for (const Case &c : cases) {
        // The preferred list is joined with commas in the failure message, so the case that failed
        // can be told apart.
        EXPECT_EQ(AppLanguageInfo::resolve(QString::fromUtf8(c.stored), c.preferred), c.expected)
            << "stored=" << c.stored << " preferred=" << c.preferred.join(',').toStdString();
    }
}

TEST_F(L10nLanguageSettings, CurrentReadsTheStoredLanguageFirst)
{
    // Computes what `current()` should give with nothing stored, using the same `resolve()` and
    // the system's interface languages, so the test holds on any machine's locale.
    const AppLanguage fromSystem = AppLanguageInfo::resolve(QString(), QLocale::system().uiLanguages());
    EXPECT_EQ(AppLanguageInfo::current(), fromSystem);

    store(QStringLiteral("ja"));
    EXPECT_EQ(AppLanguageInfo::current(), AppLanguage::ja);
    // The one-argument lookup follows the stored language at once, with no restart: after storing
    // "ja" it gives the Japanese text.
    EXPECT_EQ(L10n::text("toolbar.stop"), QString::fromUtf8("停止"));

    store(QStringLiteral("de"));
    EXPECT_EQ(AppLanguageInfo::current(), AppLanguage::de);
    EXPECT_EQ(L10n::text("toolbar.stop"), QStringLiteral("Stopp"));

    // Each invalid stored value must be ignored in favour of the system languages, just as if
    // nothing were stored, matching the `resolve()` cases where the stored value is "fr", "EN" or
    // empty.
    for (const QString &ignored : {QStringLiteral("fr"), QStringLiteral("EN"), QString()}) {
        store(ignored);
        EXPECT_EQ(AppLanguageInfo::current(), fromSystem) << ignored.toStdString();
    }
}
