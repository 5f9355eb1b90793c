// The inspector's cards on their own: facts rows, matched moments, visual index, transcript.
#include "library/Models.h"
#include "ui/inspector/InspectorMediaInfo.h"
#include "ui/inspector/InspectorSections.h"
#include "ui/player/ScrubberBar.h"
#include "ui/inspector/InspectorWidgets.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QIcon>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <cmath>
#include <memory>
#include <limits>

namespace {

// Builds the fixture video. The created date is set only when `withCreated` is true, and the tests
// use that to check whether a "meta.created" row appears.
VideoFile sampleVideo(bool withCreated)
{
    VideoFile v;
    v.id = "/videos/Holiday.mkv";
    v.name = "Holiday.mkv";
    v.fileExtension = "MKV";
    v.directoryPath = "/videos";
    v.fileSize = 193'400'000;
    v.modifiedDate = QDateTime(QDate(2024, 3, 5), QTime(14, 7), Qt::LocalTime);
    if (withCreated) v.createdDate = QDateTime(QDate(2023, 12, 24), QTime(9, 30), Qt::LocalTime);
    return v;
}

// Returns the value of the first row with this key. A missing row gives "<absent>", which differs
// from every real value, the dash placeholder included.
QString valueOf(const QList<MediaInfoRow> &rows, const QString &key)
{
    for (const MediaInfoRow &r : rows)
        if (r.labelKey == key) return r.value;
    return "<absent>";
}

// Collects the label keys in row order, so one comparison checks both which rows exist and their
// order.
QStringList keysOf(const QList<MediaInfoRow> &rows)
{
    QStringList keys;
    for (const MediaInfoRow &r : rows) keys << r.labelKey;
    return keys;
}

} // namespace

// With every fact known, there are eight rows in a fixed order. The dates are formatted with the
// interface language's locale.
TEST(MediaInfoRows, FullFactsInOrder)
{
    VideoMediaInfo info;
    info.duration = 65.9;
    info.width = 1920;
    info.height = 1080;
    info.fps = 29.97;
    info.codec = "H.264";
    info.isPlayableNatively = true;
    // The fourth argument is false and the facts say natively playable, so the player row names
    // the native engine.
    const auto rows = mediaInfoRows(sampleVideo(true), info, 0, false, AppLanguage::en);
    EXPECT_EQ(keysOf(rows), (QStringList{"meta.size", "meta.duration", "meta.resolution", "meta.fps", "meta.codec",
                                         "meta.player", "meta.modified", "meta.created"}));
    EXPECT_EQ(valueOf(rows, "meta.size"), formatByteCount(193'400'000));
    // 65.9 seconds shows as "1:05", not "1:06". The seconds are cut off, not rounded.
    EXPECT_EQ(valueOf(rows, "meta.duration"), "1:05");
    EXPECT_EQ(valueOf(rows, "meta.resolution"), QString::fromUtf8("1920 × 1080"));
    EXPECT_EQ(valueOf(rows, "meta.fps"), "29.97 fps");
    EXPECT_EQ(valueOf(rows, "meta.codec"), "H.264");
    EXPECT_EQ(valueOf(rows, "meta.player"), kNativeEngineName);
    EXPECT_EQ(valueOf(rows, "meta.modified"), formatDateTime(sampleVideo(true).modifiedDate, uiLocale(AppLanguage::en)));
    EXPECT_EQ(valueOf(rows, "meta.created"), formatDateTime(*sampleVideo(true).createdDate, uiLocale(AppLanguage::en)));
}

// When facts are missing, the rows still appear with a dash or a fallback. The duration comes from
// the player's duration only where the facts give none that is usable.
TEST(MediaInfoRows, MissingFactsFallBack)
{
    const QString dash = QString::fromUtf8("\u2014");
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char *name;
        std::optional<VideoMediaInfo> info;
        double playerDuration;
        QString duration;
    };
    VideoMediaInfo zero;
    zero.duration = 0;
    VideoMediaInfo infinite;
    infinite.duration = inf;
    VideoMediaInfo nan;
    nan.duration = std::nan("");
    // A missing, zero or non-finite duration falls back to the player duration if that is
    // positive. For example, 12.4 becomes "0:12". 3725 is 1 h 2 min 5 s, which becomes the hour
    // form "1:02:05". With no usable player duration (0), the row shows the dash.
    const Case cases[] = {
        {"no facts, no player", std::nullopt, 0, dash},
        {"no facts, player knows", std::nullopt, 12.4, "0:12"},
        {"zero duration, player knows", zero, 7, "0:07"},
        {"infinite duration", infinite, 0, dash},
        {"nan duration, player knows", nan, 3725, "1:02:05"},
    };
    for (const Case &c : cases) {
        const auto rows = mediaInfoRows(sampleVideo(false), c.info, c.playerDuration, true, AppLanguage::en);
        EXPECT_EQ(valueOf(rows, "meta.duration"), c.duration) << c.name;
        EXPECT_EQ(valueOf(rows, "meta.resolution"), dash) << c.name;
        EXPECT_EQ(valueOf(rows, "meta.fps"), dash) << c.name;
        // With no codec known, the codec row shows the file's extension, "MKV".
        EXPECT_EQ(valueOf(rows, "meta.codec"), "MKV") << c.name;
        // The fourth argument is true here, and the player row names the mpv engine.
        EXPECT_EQ(valueOf(rows, "meta.player"), kMPVEngineName) << c.name;
        // Seven rows: the eight of the full case minus "meta.created", because sampleVideo(false)
        // has no created date.
        EXPECT_EQ(rows.size(), 7) << c.name;
        EXPECT_EQ(valueOf(rows, "meta.created"), "<absent>") << c.name;
    }
    // A width without a height is not a resolution, so the row still shows the dash.
    VideoMediaInfo widthOnly;
    widthOnly.width = 640;
    EXPECT_EQ(valueOf(mediaInfoRows(sampleVideo(false), widthOnly, 0, false, AppLanguage::en), "meta.resolution"), dash);
}

TEST(MediaInfoRows, DatesFollowTheInterfaceLanguage)
{
    for (AppLanguage lang : AppLanguageInfo::allCases()) {
        const auto rows = mediaInfoRows(sampleVideo(true), std::nullopt, 0, false, lang);
        EXPECT_EQ(valueOf(rows, "meta.modified"), formatDateTime(sampleVideo(true).modifiedDate, uiLocale(lang)));
    }
    // English and German must differ. Otherwise the loop above would also pass if the locale were
    // ignored.
    EXPECT_NE(valueOf(mediaInfoRows(sampleVideo(true), std::nullopt, 0, false, AppLanguage::en), "meta.modified"),
              valueOf(mediaInfoRows(sampleVideo(true), std::nullopt, 0, false, AppLanguage::de), "meta.modified"));
}

// The grid builds one row widget per row, with dividers between them. Each label is its translated
// key.
TEST(MediaInfoGrid, DividersOnlyBetweenRowsAndLabelsTranslated)
{
    MediaInfoGrid grid;
    const auto rows = mediaInfoRows(sampleVideo(false), std::nullopt, 0, false, AppLanguage::de);
    grid.setRows(rows, AppLanguage::de);
    // For n rows the grid has n - 1 dividers: none above the first row or below the last.
    EXPECT_EQ(grid.findChildren<DividerLine *>().size(), rows.size() - 1);
    // Each row widget is found by the object name "meta-row:" followed by its label key.
    auto *size = grid.findChild<QWidget *>("meta-row:meta.size");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->findChild<QLabel *>("label")->text(), L10n::text("meta.size", AppLanguage::de));
    // No created date, so there is no row widget for it.
    EXPECT_EQ(grid.findChild<QWidget *>("meta-row:meta.created"), nullptr);
}

TEST(TopLabels, HighestEightWithBlanksForUnderscores)
{
    VideoVisualIndexEntry entry;
    // The keys are label_00 to label_11, with scores i/12. The eight highest run from label_11
    // down to label_04, and each underscore is shown as a blank.
    for (int i = 0; i < 12; ++i) entry.labelsEN.insert(QString("label_%1").arg(i, 2, 10, QChar('0')), float(i) / 12);
    const QStringList labels = topLabels(entry);
    ASSERT_EQ(labels.size(), 8);
    EXPECT_EQ(labels.front(), "label 11");
    EXPECT_EQ(labels.back(), "label 04");
    // Ties are ordered by name ascending: "a_a" comes before "b_b" at 0.5, both after "c" at 0.9.
    entry.labelsEN = {{"b_b", 0.5f}, {"a_a", 0.5f}, {"c", 0.9f}};
    EXPECT_EQ(topLabels(entry), (QStringList{"c", "a a", "b b"}));
    EXPECT_TRUE(topLabels(VideoVisualIndexEntry{}).isEmpty());
}

TEST(LeadingGraphemes, CountsCharactersAsShownNotCodeUnits)
{
    // The limit counts what a reader sees as characters. Text shorter than the limit comes back
    // whole.
    EXPECT_EQ(leadingGraphemes(QString(500, 'x'), 160), QString(160, 'x'));
    EXPECT_EQ(leadingGraphemes("short", 160), "short");
    // A flag is four code units and one character; an accent may be a separate mark.
    const QString flags = QString::fromUtf8("🇯🇵🇩🇪🇺🇸");
    // Each flag is a pair of regional indicator symbols. A limit of 2 keeps two whole flags and
    // never half of one.
    EXPECT_EQ(leadingGraphemes(flags, 2), QString::fromUtf8("🇯🇵🇩🇪"));
    const QString accents = QString::fromUtf8("e\u0301e\u0301e\u0301");
    // "e" followed by a combining acute accent is one character. Cutting at 2 keeps each accent
    // with its letter.
    EXPECT_EQ(leadingGraphemes(accents, 2), QString::fromUtf8("e\u0301e\u0301"));
}

// The section shows its entry's engine, its OCR text cut short, and its top tags. A new entry
// replaces all three.
TEST(AIInsightsSection, OCRRowAndTagsFollowTheEntry)
{
    AIInsightsSection section;
    VideoVisualIndexEntry entry;
    entry.engineUsed = "CLIP + OpenCV";
    entry.ocrText = QString(500, 'A');
    for (int i = 0; i < 12; ++i) entry.labelsEN.insert(QString("tag%1").arg(i), float(i));
    section.setEntry(entry, AppLanguage::en);
    EXPECT_TRUE(section.hasOCRRow());
    // 500 characters of OCR text are cut to 160, the same limit used in the grapheme test above.
    EXPECT_EQ(section.ocrText().size(), 160);
    // Twelve labels give eight tags, as topLabels does.
    EXPECT_EQ(section.tags().size(), 8);
    EXPECT_EQ(section.engineText(), "CLIP + OpenCV");
    // The tags are the shared chip row, one chip per tag, shown under the header.
    ASSERT_NE(section.tagsView(), nullptr);
    EXPECT_TRUE(section.tagsView()->isVisibleTo(&section));
    EXPECT_EQ(section.tagsView()->tags(), section.tags());
    EXPECT_EQ(section.tagsView()->chips().size(), 8);
    EXPECT_GT(section.tagsView()->sizeHint().height(), 0);

    // With no OCR text and no labels, the OCR row goes away and the tags view is hidden.
    entry.ocrText.clear();
    entry.labelsEN.clear();
    section.setEntry(entry, AppLanguage::en);
    EXPECT_FALSE(section.hasOCRRow());
    EXPECT_TRUE(section.tags().isEmpty());
    EXPECT_FALSE(section.tagsView()->isVisibleTo(&section));
}

// One chip per moment, in stored order rather than by time or score. Each chip shows the moment's
// time as m:ss.
TEST(MatchedMomentsSection, ChipsInStoredOrderWithTheirOwnIcons)
{
    MatchedMomentsSection section;
    VisualSearchHit hit;
    hit.isOCRMatch = true;
    // The times are 42, 3 and 75.5 s, and 75.5 shows as "1:15". The moment whose third field is
    // true gets the "text.viewfinder" icon, and the others get "play.fill".
    hit.moments = {{42, 0.9, false}, {3, 0.5, true}, {75.5, 0.7, false}};
    section.setHit(hit, AppLanguage::en);
    // The header icon follows `isOCRMatch`: "text.viewfinder" for an OCR match,
    // "sparkle.magnifyingglass" otherwise. It is updated on every setHit.
    EXPECT_EQ(section.headerIcon(), "text.viewfinder");
    EXPECT_EQ(section.countText(), "3");
    const auto chips = section.chips();
    ASSERT_EQ(chips.size(), 3);
    EXPECT_EQ(chips[0]->text(), "0:42");
    EXPECT_EQ(chips[1]->text(), "0:03");
    EXPECT_EQ(chips[2]->text(), "1:15");
    EXPECT_EQ(chips[0]->iconName(), "play.fill");
    EXPECT_EQ(chips[1]->iconName(), "text.viewfinder");
    EXPECT_EQ(chips[0]->toolTip(), L10n::text("ai.jumpToMoment", AppLanguage::en));

    hit.isOCRMatch = false;
    section.setHit(hit, AppLanguage::en);
    EXPECT_EQ(section.headerIcon(), "sparkle.magnifyingglass");

    // Clicking a chip emits jumpRequested with the moment's exact time, 75.5, not the rounded
    // "1:15" it shows.
    QSignalSpy jumps(&section, &MatchedMomentsSection::jumpRequested);
    section.chips()[2]->button()->click();
    ASSERT_EQ(jumps.size(), 1);
    EXPECT_DOUBLE_EQ(jumps[0][0].toDouble(), 75.5);
}

TEST(MatchedMomentsSection, CurrentChipWithinTwoSeconds)
{
    MatchedMomentsSection section;
    VisualSearchHit hit;
    hit.moments = {{10, 1, false}};
    section.setHit(hit, AppLanguage::en);
    // A chip is current only when |time - 10| < 2. 11.99 and 8.01 count, while exactly 12 and 8 do
    // not.
    const std::pair<double, bool> cases[] = {{10, true}, {11.99, true}, {8.01, true}, {12, false}, {8, false}, {0, false}};
    for (const auto &[time, current] : cases) {
        section.setCurrentTime(time);
        EXPECT_EQ(section.chips()[0]->isCurrent(), current) << time;
    }
}

// A transcript is labelled by the engine that made it, whatever is installed now; one stored
// before the engine was kept falls back to the installed engine.
TEST(TranscriptSection, NamesTheEngineThatMadeTheTranscript)
{
    // The stored engine name wins whatever is installed. An empty stored name shows the model
    // engine if the model is installed, and the speech engine if not.
    TranscriptSection section;
    const struct {
        const char *stored;
        bool modelInstalled;
        const char *shown;
    } cases[] = {
        {kSpeechModelEngineName, false, kSpeechModelEngineName},
        {kSpeechEngineName, true, kSpeechEngineName},
        {"", true, kSpeechModelEngineName},
        {"", false, kSpeechEngineName},
    };
    for (const auto &c : cases) {
        VideoTranscriptEntry entry;
        entry.engine = QString::fromLatin1(c.stored);
        entry.segments.append({0.0, "words"});
        section.setData(false, entry, AppLanguage::en, c.modelInstalled);
        EXPECT_EQ(section.engineText(), QString::fromLatin1(c.shown)) << c.stored << " " << c.modelInstalled;
    }
}

TEST(TranscriptSection, HeaderFormsAndSegmentLimit)
{
    TranscriptSection section;
    // With no transcript and no transcription running, the header offers the transcribe button,
    // and pressing it emits transcribeRequested once.
    section.setData(false, std::nullopt, AppLanguage::en);
    EXPECT_EQ(section.trailing(), TranscriptSection::Trailing::transcribeButton);
    EXPECT_TRUE(section.segmentButtons().isEmpty());
    EXPECT_FALSE(section.showsNoSpeech());
    QSignalSpy transcribe(&section, &TranscriptSection::transcribeRequested);
    section.transcribeButton()->click();
    EXPECT_EQ(transcribe.size(), 1);

    VideoTranscriptEntry entry;
    // Seven segments at 0, 10, … 60 s. Only six segment buttons are made.
    for (int i = 0; i < 7; ++i) entry.segments.append({double(i * 10), QString("words %1").arg(i)});
    section.setData(false, entry, AppLanguage::en);
    EXPECT_EQ(section.trailing(), TranscriptSection::Trailing::engineName);
    EXPECT_EQ(section.segmentButtons().size(), 6);

    // Transcribing again wins over the older transcript.
    section.setData(true, entry, AppLanguage::en);
    EXPECT_EQ(section.trailing(), TranscriptSection::Trailing::progress);

    // With six segments there are still six buttons, so six is a cap, not a fixed count.
    entry.segments.removeLast();
    section.setData(false, entry, AppLanguage::en);
    EXPECT_EQ(section.segmentButtons().size(), 6);

    QSignalSpy jumps(&section, &TranscriptSection::jumpRequested);
    // The fourth button is the segment at 3 × 10 = 30 s.
    section.segmentButtons()[3]->click();
    ASSERT_EQ(jumps.size(), 1);
    EXPECT_DOUBLE_EQ(jumps[0][0].toDouble(), 30);

    // An entry with no segments shows the no-speech notice instead of segment buttons.
    entry.segments.clear();
    section.setData(false, entry, AppLanguage::en);
    EXPECT_TRUE(section.segmentButtons().isEmpty());
    EXPECT_TRUE(section.showsNoSpeech());
}

TEST(InspectorIcons, EverySymbolTheInspectorUsesDraws)
{
    // Also on a desktop without any freedesktop icon theme: our own drawings stand in.
    QIcon::setThemeSearchPaths({QDir::tempPath() + "/no-icon-themes-here"});
    // The fallback paths are also cleared so that no system icon can answer for a missing drawing.
    QIcon::setFallbackSearchPaths({});
    // Registers the inspector's own drawings. This call comes before the hasSymbol checks.
    initInspectorIcons();
    for (const char *name : {"rectangle.compress.vertical", "rectangle.expand.vertical", "arrow.up.left.and.arrow.down.right",
                             "arrow.up.forward.app", "xmark", "play.rectangle.on.rectangle", "display", "play.slash.fill",
                             "play.fill", "scissors", "folder.badge.arrow.right", "trash", "folder", "text.viewfinder",
                             "sparkle.magnifyingglass", "waveform"})
        EXPECT_TRUE(LinearTheme::hasSymbol(name)) << name;
}

// A wrapped inspector label's height at a width follows each change of what it shows: after
// every change, a label that measured before it measures as one made with the new settings.
TEST(InspectorLabel, HeightsFollowTextFontAndWrapping)
{
    const QString longText = QStringLiteral("Select a video in the list to see its details, its preview and what it holds");
    struct Settings {
        QString text;
        qreal size;
        bool wrap;
        int maxLines;
        int indent;
        QMargins margins;
    };
    // The base label wraps, has no line limit (0 is never passed to setMaxLines), has indent -1
    // and has no margins.
    const Settings base{longText, 11.5, true, 0, -1, {}};
    // Copies the base and applies one change, so each case differs from the base in one setting
    // only.
    const auto with = [&](auto change) {
        Settings s = base;
        change(s);
        return s;
    };
    const struct {
        const char *change;
        Settings after;
    } cases[] = {
        {"shorter text", with([](Settings &s) { s.text = "Short"; })},
        {"longer text", with([&](Settings &s) { s.text = longText + " " + longText; })},
        {"larger font", with([](Settings &s) { s.size = 16; })},
        {"at most two lines", with([](Settings &s) { s.maxLines = 2; })},
        {"one line", with([](Settings &s) { s.maxLines = 1; })},
        {"indented", with([](Settings &s) { s.indent = 40; })},
        {"with margins", with([](Settings &s) { s.margins = {30, 6, 30, 6}; })},
    };
    // Only a nonzero maxLines is applied, so 0 keeps the label's default. The label has no parent,
    // and the caller's unique_ptr owns it.
    const auto make = [](const Settings &s) {
        auto *label = new InspectorLabel(s.text, LinearTheme::font(s.size), nullptr);
        label->setWordWrap(s.wrap);
        if (s.maxLines) label->setMaxLines(s.maxLines);
        label->setIndent(s.indent);
        label->setContentsMargins(s.margins);
        return label;
    };
    // More widths than a label keeps heights for, asked in turns, as layouts do.
    const int widths[] = {82, 134, 150, 372, 230, 134, 82};
    for (const auto &c : cases) {
        // This label is measured at every width before it changes, so any height it kept from
        // before would show up in the comparison.
        std::unique_ptr<InspectorLabel> changed(make(base));
        for (int width : widths) changed->heightForWidth(width);
        // Word wrap is not set again because no case changes it.
        changed->setText(c.after.text);
        changed->setFont(LinearTheme::font(c.after.size));
        if (c.after.maxLines) changed->setMaxLines(c.after.maxLines);
        changed->setIndent(c.after.indent);
        changed->setContentsMargins(c.after.margins);
        const std::unique_ptr<InspectorLabel> fresh(make(c.after));
        // Two rounds: the second reads whatever the first may have kept.
        for (int round = 0; round < 2; ++round)
            for (int width : widths)
                EXPECT_EQ(changed->heightForWidth(width), fresh->heightForWidth(width)) << c.change << " at " << width;
    }
}

// The hint under "No Video Selected" is shown whole in every language and at every width the
// inspector takes: it was laid out at a narrow guessed width with one line's height, which cut
// the sentence after its first words.
TEST(InspectorEmptyState, TheHintIsShownWhole)
{
    for (const AppLanguage language : {AppLanguage::en, AppLanguage::de, AppLanguage::ja})
        for (const int width : {260, 300, 420}) {
            InspectorEmptyState state;
            state.setLanguage(language);
            state.resize(width, 500);
            state.show();
            // Lets the layout place the hint before its geometry is read.
            QCoreApplication::processEvents();
            auto *hint = state.findChild<QLabel *>("inspector.noSelectionSub");
            ASSERT_TRUE(hint);
            // The hint stays at most 230 px wide, even in a 420 px pane.
            EXPECT_LE(hint->width(), 230);
            // The label is at least as tall as it needs at its own width, so no line of the
            // sentence is cut off.
            EXPECT_GE(hint->height(), hint->heightForWidth(hint->width())) << int(language) << " at " << width;
            // Centred in the pane.
            EXPECT_LE(std::abs(hint->geometry().center().x() - state.rect().center().x()), 1) << width;
        }
}
