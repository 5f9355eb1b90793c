// A running transcription in the real main window at its default size, in every language: the
// transcript card shows its words whole (wrapped where the inspector is narrow, never cut to
// "…"), and its bar shows the parts done of all the recording takes, moving as they are done.
#include "UiFixture.h"
#include "library/L10n.h"
#include "ui/inspector/InspectorPane.h"
#include "ui/inspector/InspectorSections.h"
#include "ui/tree/LumenkitePane.h"
#include "ui/window/LumenkiteApp.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

using namespace uifx;

namespace {

struct Case {
    const char *name;
    AppLanguage language;
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

class TranscriptProgressWindow : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override
    {
        ContentViewParts parts;
        parts.treePane = [](AppState *s, QWidget *parent) -> QWidget * { return new LumenkitePane(s, parent); };
        parts.inspector = makeInspectorPane;
        app = std::make_unique<LumenkiteApp>(parts);
        state = app->state();
        state->setShowOnboarding(false);
        state->setLanguage(GetParam().language);
        state->setActiveScope(ScanScope::homeDirectory());
        const QList<VideoFile> videos = library();
        state->setAllVideos(videos);
        state->rebuildTree(true);
        state->selectVideo(videos.first());
        app->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(app->mainWindow()));
        app->mainWindow()->resize(LumenkiteApp::kDefaultSize);
        spin(300);
    }
    void TearDown() override { app.reset(); }

    // Whether a label of the card shows `words` whole: all of its lines within the label, or
    // on one line within its width.
    bool shownWhole(const QWidget *card, const QString &words) const
    {
        for (const QLabel *label : card->findChildren<QLabel *>()) {
            if (!label->isVisibleTo(app->mainWindow()) || label->text() != words)
                continue;
            const QRect room = label->contentsRect();
            if (label->wordWrap() ? label->heightForWidth(room.width()) <= room.height()
                                  : label->fontMetrics().horizontalAdvance(words) <= room.width() + 1)
                return true;
        }
        return false;
    }

    std::unique_ptr<LumenkiteApp> app;
    AppState *state = nullptr;
};

} // namespace

TEST_P(TranscriptProgressWindow, ShowsItsWordsWholeAndTheWindowsDone)
{
    ASSERT_EQ(app->mainWindow()->size(), LumenkiteApp::kDefaultSize);
    const AppLanguage language = GetParam().language;
    const VideoFile video = *state->primarySelectedVideo();
    state->setTranscribingVideoIDs({video.id});
    spin(100);
    auto *card = app->mainWindow()->findChild<TranscriptSection *>();
    ASSERT_TRUE(card && card->isVisibleTo(app->mainWindow()));
    ASSERT_EQ(card->trailing(), TranscriptSection::Trailing::progress);
    const QString transcribing = L10n::text("speech.transcribing", language);
    EXPECT_TRUE(shownWhole(card, transcribing)) << transcribing.toStdString();
    auto *bar = card->findChild<QProgressBar *>();
    ASSERT_TRUE(bar && bar->isVisibleTo(app->mainWindow()));
    EXPECT_EQ(bar->maximum(), 0); // nothing counted yet: a bar that moves without a measure

    for (const auto &[done, total] : {std::pair{0, 3}, std::pair{1, 3}, std::pair{2, 4}}) {
        state->setTranscriptionProgress(video.id, std::pair{done, total});
        spin(50);
        const QString words = transcribing + QStringLiteral(" %1/%2").arg(done).arg(total);
        EXPECT_TRUE(shownWhole(card, words)) << words.toStdString();
        EXPECT_EQ(bar->maximum(), total);
        EXPECT_EQ(bar->value(), done);
        EXPECT_TRUE(card->cancelButton()->isVisibleTo(app->mainWindow()));
    }
    // Done: the card leaves the progress, and a next transcription starts uncounted.
    state->setTranscribingVideoIDs({});
    EXPECT_FALSE(state->transcriptionProgress(video.id));
    EXPECT_FALSE(bar->isVisibleTo(app->mainWindow()));
    state->setTranscribingVideoIDs({video.id});
    spin(50);
    EXPECT_EQ(bar->maximum(), 0);
    EXPECT_TRUE(shownWhole(card, transcribing));
}

INSTANTIATE_TEST_SUITE_P(EveryLanguage, TranscriptProgressWindow,
                         ::testing::Values(Case{"English", AppLanguage::en}, Case{"Japanese", AppLanguage::ja},
                                           Case{"German", AppLanguage::de}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });
