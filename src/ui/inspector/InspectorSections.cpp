/*
 * Builds the inspector's three search cards: a scrolling row of chips for the moments a search
 * matched, a card with a text-recognition excerpt and top labels, and a transcript card whose
 * header ends in a transcribe button, a progress row with Cancel, or the engine name. Each card
 * has one setter (setHit, setEntry, setData). It relabels every text in the given language on each
 * call, but rebuilds child widgets only when the data differs from a stored copy. Chips and
 * segment buttons emit times in seconds, which the sections pass on as jumpRequested.
 * MatchedMomentsSection keeps the last playhead time so a rebuild can mark the current chips
 * again.
 */
#include "ui/inspector/InspectorSections.h"

#include "library/Models.h"
#include "ui/inspector/InspectorWidgets.h"
#include "ui/LinearTheme.h"
#include "ui/player/ScrubberBar.h"

#include <QHBoxLayout>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBoundaryFinder>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {
// Palette getters as plain functions, passed where a PaletteColor is expected so widgets can ask
// for the colour again against whatever palette they have when they apply or paint it.
QColor accentOf(const LinearPalette &p) { return p.accent(); }
QColor labelOf(const LinearPalette &p) { return p.label(); }
QColor secondaryOf(const LinearPalette &p) { return p.secondaryLabel(); }
QColor tertiaryOf(const LinearPalette &p) { return p.tertiaryLabel(); }

// The interface fonts here draw digits of equal width already.
QFont monoDigits(qreal size, QFont::Weight weight) { return LinearTheme::font(size, weight); }

// Empties a layout from the front until takeAt returns null. Widgets go through deleteLater, so
// they are destroyed later by the event loop rather than at once. Nested layouts are emptied
// recursively before their item is deleted. Stretch items are simply deleted.
void clearLayout(QLayout *layout)
{
    while (QLayoutItem *item = layout->takeAt(0)) {
        if (QWidget *w = item->widget()) w->deleteLater();
        if (QLayout *l = item->layout()) clearLayout(l);
        delete item;
    }
}

// A horizontal strip that scrolls sideways without showing a bar; the mouse wheel moves
// it sideways too, since it has nothing to scroll vertically.
class SidewaysScroller : public QScrollArea {
public:
    // widgetResizable lets the content grow to at least the viewport's width. The fixed vertical
    // policy keeps the strip exactly as tall as its content.
    explicit SidewaysScroller(QWidget *content, QWidget *parent) : QScrollArea(parent)
    {
        setFrameShape(QFrame::NoFrame);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setWidgetResizable(true);
        setWidget(content);
        viewport()->setAutoFillBackground(false);
        content->setAutoFillBackground(false);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // A width hint of 0 means the strip never asks its parent for the chips' full width; chips
    // that do not fit are reached by scrolling instead.
    QSize sizeHint() const override { return {0, widget() ? widget()->sizeHint().height() : 0}; }
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void wheelEvent(QWheelEvent *event) override
    {
        const QPoint d = event->angleDelta();
        // The horizontal delta is used when present, else the vertical one, at half strength. For
        // example, one downward wheel notch (y = -120) raises the scroll value by 60 pixels,
        // moving the chips left.
        horizontalScrollBar()->setValue(horizontalScrollBar()->value() - (d.x() != 0 ? d.x() : d.y()) / 2);
        event->accept();
    }
};

// An unparented, margin-free row; the caller adds it to a layout, which then owns it.
QHBoxLayout *headerRow(int spacing)
{
    auto *h = new QHBoxLayout;
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(spacing);
    return h;
}

} // namespace

// mid(0, 8) keeps the entry's own order and returns the whole list when it has fewer than 8
// labels.
QStringList topLabels(const VideoVisualIndexEntry &entry) { return entry.topLabels().mid(0, kMaxTagChips); }

// Steps over grapheme boundaries so that a base letter and its combining marks, or a multi-unit
// emoji, stay whole. For "e" + U+0301 + "x" with count 1, the first boundary is at 2, so the
// accent is kept. If the text ends before count clusters, the whole text comes back; a count of 0
// or less gives an empty string.
QString leadingGraphemes(const QString &text, int count)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int taken = 0;
    qsizetype end = 0;
    while (taken < count) {
        const qsizetype next = finder.toNextBoundary();
        if (next < 0) return text;
        end = next;
        ++taken;
    }
    return text.left(end);
}

// ---- MomentChip ----

MomentChip::MomentChip(const VisualSearchMoment &moment, QWidget *parent) : QWidget(parent), m_moment(moment)
{
    // Registers the icon resource before any SymbolView here paints.
    initInspectorIcons();
    auto *l = new QHBoxLayout(this);
    l->setContentsMargins(0, 0, 0, 0);
    m_button = new PaintedButton(this);
    PaintedButton::Look look;
    look.capsule = true;
    // The fill reads m_current while painting, so changing the state needs only a repaint, not a
    // new Look.
    look.fill = [this](const LinearPalette &p) { return m_current ? p.accent() : p.accentFill(); };
    m_button->setLook(look);
    // One colour function is shared by the icon and the label: white on the accent fill when
    // current, accent text otherwise.
    const PaletteColor fg = [this](const LinearPalette &p) { return m_current ? QColor(Qt::white) : p.accent(); };
    QHBoxLayout *row = m_button->row();
    row->setContentsMargins(9, 4, 9, 4); // 4.5 in the design, whole pixels here
    row->setSpacing(4);
    m_icon = new SymbolView(iconName(), 8.5, fg, m_button);
    m_label = new InspectorLabel(formatDuration(moment.timestamp), monoDigits(11, QFont::DemiBold), fg, m_button);
    row->addWidget(m_icon);
    row->addWidget(m_label);
    l->addWidget(m_button);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The stored copy of the moment supplies the time, so the signal does not depend on the
    // caller's moment object.
    connect(m_button, &QAbstractButton::clicked, this, [this] { emit jump(m_moment.timestamp); });
}

// Text-recognition matches show the viewfinder symbol; other matches show a play symbol.
QString MomentChip::iconName() const { return m_moment.isOCRMatch ? "text.viewfinder" : "play.fill"; }
QString MomentChip::text() const { return m_label->text(); }

void MomentChip::setCurrent(bool current)
{
    // Returning early avoids repainting every chip on each playhead tick when nothing changed.
    if (m_current == current) return;
    m_current = current;
    // The label keeps its colour in its palette; ask it to pick again.
    m_label->setColor([this](const LinearPalette &p) { return m_current ? QColor(Qt::white) : p.accent(); });
    // The icon and the button call their colour functions while painting, so a repaint is enough
    // for them.
    m_icon->update();
    m_button->update();
}

// ---- MatchedMomentsSection ----

MatchedMomentsSection::MatchedMomentsSection(QWidget *parent) : QWidget(parent)
{
    initInspectorIcons();
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(7);
    auto *header = headerRow(5);
    m_icon = new SymbolView("sparkle.magnifyingglass", 10.5, accentOf, this);
    m_title = new InspectorLabel({}, LinearTheme::font(11, QFont::DemiBold), labelOf, this);
    m_count = new InspectorLabel({}, monoDigits(10, QFont::DemiBold), tertiaryOf, this);
    header->addWidget(m_icon);
    header->addWidget(m_title);
    header->addStretch(1);
    header->addWidget(m_count);
    v->addLayout(header);

    // The content widget starts without a parent; the scroller's setWidget takes it over.
    auto *content = new QWidget;
    m_chipRow = new QHBoxLayout(content);
    m_chipRow->setContentsMargins(0, 0, 0, 0);
    m_chipRow->setSpacing(6);
    // This stretch is replaced on every setHit, where clearLayout removes it and a new one goes
    // after the chips, keeping them packed to the left.
    m_chipRow->addStretch(1);
    m_scroller = new SidewaysScroller(content, this);
    v->addWidget(m_scroller);
}

void MatchedMomentsSection::setHit(const VisualSearchHit &hit, AppLanguage language)
{
    // Title and tooltips are refreshed before the equality check, so a language switch takes
    // effect even when the hit is unchanged.
    m_title->setText(L10n::text("ai.matchedMoments", language));
    for (MomentChip *chip : m_chips) chip->setToolTip(L10n::text("ai.jumpToMoment", language));
    // Chips are rebuilt only for a different hit; an equal hit keeps the existing chips and their
    // current marks.
    if (m_hit && *m_hit == hit) return;
    m_hit = hit;
    // headerIcon reads m_hit, so it must run after m_hit is assigned.
    m_icon->setSymbol(headerIcon());
    m_count->setText(QString::number(hit.moments.size()));
    // m_chips is cleared together with the layout so setCurrentTime never touches chips queued for
    // deletion.
    clearLayout(m_chipRow);
    m_chips.clear();
    auto *content = m_chipRow->parentWidget();
    for (const VisualSearchMoment &moment : hit.moments) {
        auto *chip = new MomentChip(moment, content);
        chip->setToolTip(L10n::text("ai.jumpToMoment", language));
        connect(chip, &MomentChip::jump, this, &MatchedMomentsSection::jumpRequested);
        m_chipRow->addWidget(chip);
        m_chips.append(chip);
    }
    m_chipRow->addStretch(1);
    // The scroller's height hint comes from the new content, so its geometry is asked for again.
    m_scroller->updateGeometry();
    // Reapplies the last known playhead time so the new chips are marked at once.
    setCurrentTime(m_currentTime);
}

QString MatchedMomentsSection::headerIcon() const
{
    return m_hit && m_hit->isOCRMatch ? "text.viewfinder" : "sparkle.magnifyingglass";
}

QString MatchedMomentsSection::countText() const { return m_count->text(); }

// A chip is current when the playhead is strictly within 2 s of it. With the playhead at 10.0, a
// chip at 11.5 is current and one at 12.0 is not. Several chips can be current together. The time
// is stored even when there are no chips, for the next setHit.
void MatchedMomentsSection::setCurrentTime(double seconds)
{
    m_currentTime = seconds;
    for (MomentChip *chip : m_chips)
        chip->setCurrent(std::abs(seconds - chip->moment().timestamp) < kCurrentMomentWindow);
}

// ---- AIInsightsSection ----

AIInsightsSection::AIInsightsSection(QWidget *parent) : QWidget(parent)
{
    initInspectorIcons();
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(0, 0, 0, 0);
    m_layout->setSpacing(6);
    auto *header = headerRow(5);
    header->addWidget(new SymbolView("sparkle.magnifyingglass", 10.5, accentOf, this));
    m_title = new InspectorLabel({}, LinearTheme::font(11, QFont::DemiBold), labelOf, this);
    m_engine = new InspectorLabel({}, LinearTheme::font(9.5, QFont::Medium), tertiaryOf, this);
    header->addWidget(m_title);
    header->addStretch(1);
    header->addWidget(m_engine);
    m_layout->addLayout(header);

    // The text-recognition icon and text share one row widget, so hiding the row hides both.
    m_ocrRow = new QWidget(this);
    auto *ocr = new QHBoxLayout(m_ocrRow);
    ocr->setContentsMargins(0, 0, 0, 0);
    ocr->setSpacing(5);
    auto *ocrIcon = new SymbolView("text.viewfinder", 10, accentOf, m_ocrRow);
    ocrIcon->setContentsMargins(0, 2, 0, 0);
    // The stretch under the icon pins it to the top when the excerpt wraps onto several lines.
    auto *iconBox = new QVBoxLayout;
    iconBox->setContentsMargins(0, 2, 0, 0);
    iconBox->addWidget(ocrIcon);
    iconBox->addStretch(1);
    ocr->addLayout(iconBox);
    m_ocr = new InspectorLabel({}, LinearTheme::font(10.5, QFont::Normal, LinearTheme::Design::monospaced), secondaryOf,
                            m_ocrRow);
    m_ocr->setMaxLines(3);
    m_ocr->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Plain text, so characters in the recognised text that look like markup are shown as they
    // are.
    m_ocr->setTextFormat(Qt::PlainText);
    ocr->addWidget(m_ocr, 1);
    m_layout->addWidget(m_ocrRow);
    // The tags view stays hidden until setEntry supplies labels.
    m_tagsView = new FlowTagsView(this);
    m_tagsView->hide();
    m_layout->addWidget(m_tagsView);
}

void AIInsightsSection::setEntry(const VideoVisualIndexEntry &entry, AppLanguage language)
{
    m_title->setText(L10n::text("inspector.aiInsights", language));
    m_engine->setText(entry.engineUsed);
    // The excerpt is cut to 160 graphemes here; the label then caps it at 3 lines.
    m_ocr->setText(leadingGraphemes(entry.ocrText, kOCRPreviewLength));
    m_ocrRow->setVisible(!entry.ocrText.isEmpty());
    m_tags = topLabels(entry);
    // The tag chips are rebuilt only when the list actually differs.
    if (m_tagsView->tags() != m_tags) m_tagsView->setTags(m_tags);
    m_tagsView->setVisible(!m_tags.isEmpty());
}

// isVisibleTo(this) reads the row's own flag relative to the section, so the answer is right even
// before the section itself is shown.
QString AIInsightsSection::ocrText() const { return m_ocrRow->isVisibleTo(this) ? m_ocr->text() : QString(); }
bool AIInsightsSection::hasOCRRow() const { return m_ocrRow->isVisibleTo(this); }
QString AIInsightsSection::engineText() const { return m_engine->text(); }

// ---- TranscriptSection ----

QString TranscriptSection::engineText() const { return m_engine->text(); }

TranscriptSection::TranscriptSection(QWidget *parent) : QWidget(parent)
{
    initInspectorIcons();
    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(7);
    auto *header = headerRow(6);
    header->addWidget(new SymbolView("waveform", 10.5, accentOf, this));
    m_title = new InspectorLabel({}, LinearTheme::font(11, QFont::DemiBold), labelOf, this);
    header->addWidget(m_title);
    header->addStretch(1);

    // A film's transcription takes minutes: its progress shows under the header, the words in
    // full (wrapped in a narrow inspector, in every language) beside the Cancel that stops it,
    // and a bar of the parts done under them.
    m_progress = new QWidget(this);
    m_progress->setObjectName("speech.progress");
    auto *pv = new QVBoxLayout(m_progress);
    pv->setContentsMargins(0, 0, 0, 0);
    pv->setSpacing(5);
    auto *ph = new QHBoxLayout;
    ph->setContentsMargins(0, 0, 0, 0);
    ph->setSpacing(6);
    m_progressText = new InspectorLabel({}, LinearTheme::font(10.5), secondaryOf, m_progress);
    m_progressText->setObjectName("speech.progressText");
    m_progressText->setWordWrap(true);
    ph->addWidget(m_progressText, 1);
    m_cancel = new QPushButton(m_progress);
    m_cancel->setObjectName("speech.cancel");
    m_cancel->setFont(LinearTheme::font(10.5));
    // Asks for the mini control size on macOS.
    m_cancel->setAttribute(Qt::WA_MacMiniSize);
    m_cancel->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    ph->addWidget(m_cancel, 0, Qt::AlignTop);
    connect(m_cancel, &QPushButton::clicked, this, &TranscriptSection::cancelRequested);
    pv->addLayout(ph);
    m_bar = new QProgressBar(m_progress);
    m_bar->setObjectName("speech.progressBar");
    m_bar->setRange(0, 0); // moving without a measure until the parts are counted
    m_bar->setTextVisible(false);
    m_bar->setFixedHeight(6);
    pv->addWidget(m_bar);

    m_engine = new InspectorLabel(QString::fromLatin1(kSpeechEngineName), LinearTheme::font(9.5, QFont::Medium), tertiaryOf,
                               this);
    header->addWidget(m_engine);

    m_button = new QPushButton(this);
    m_button->setObjectName("speech.transcribe");
    m_button->setFont(LinearTheme::font(10.5));
    m_button->setAttribute(Qt::WA_MacMiniSize);
    m_button->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // The engine label and this button share the header's trailing place; setData shows only one
    // of them.
    header->addWidget(m_button);
    connect(m_button, &QPushButton::clicked, this, &TranscriptSection::transcribeRequested);
    v->addLayout(header);
    // The progress row sits in the vertical layout under the header, not inside it.
    v->addWidget(m_progress);

    m_body = new QWidget(this);
    m_bodyLayout = new QVBoxLayout(m_body);
    m_bodyLayout->setContentsMargins(0, 0, 0, 0);
    m_bodyLayout->setSpacing(5);
    v->addWidget(m_body);
    // A separate label says that a transcript exists but holds no speech.
    m_noSpeech = new InspectorLabel({}, LinearTheme::font(11), tertiaryOf, this);
    m_noSpeech->setObjectName("speech.noSpeech");
    m_noSpeech->setWordWrap(true);
    v->addWidget(m_noSpeech);
}

void TranscriptSection::setData(bool isTranscribing, const std::optional<VideoTranscriptEntry> &entry,
                                AppLanguage language, bool speechModel, std::optional<std::pair<int, int>> progress)
{
    // A transcript names the engine that made it; only one stored before that was kept is
    // labelled by the engine installed now.
    m_engine->setText(entry && !entry->engine.isEmpty()
                          ? entry->engine
                          : QString::fromLatin1(speechModel ? kSpeechModelEngineName : kSpeechEngineName));
    m_title->setText(L10n::text("speech.transcript", language));
    QString words = L10n::text("speech.transcribing", language);
    // The count is shown only when the total is positive; otherwise the bar stays busy. For
    // progress {3, 10}, " 3/10" is appended and the bar runs from 0 to 10 at 3. The clamp keeps a
    // count outside 0..total within the bar's range.
    if (progress && progress->second > 0) {
        // The parts (30-s windows) done of all, in figures every language reads.
        words += QStringLiteral(" %1/%2").arg(progress->first).arg(progress->second);
        m_bar->setRange(0, progress->second);
        m_bar->setValue(std::clamp(progress->first, 0, progress->second));
    } else {
        m_bar->setRange(0, 0);
    }
    m_progressText->setText(words);
    // These texts are set on every call so a language change applies without a rebuild.
    m_cancel->setText(L10n::text("toolbar.cancel", language));
    m_button->setText(L10n::text("speech.transcribe", language));
    m_noSpeech->setText(L10n::text("speech.noSpeech", language));

    // Transcribing wins over an older transcript.
    m_trailing = isTranscribing ? Trailing::progress : entry ? Trailing::engineName : Trailing::transcribeButton;
    // Exactly one of the three trailing pieces is visible.
    m_progress->setVisible(m_trailing == Trailing::progress);
    m_engine->setVisible(m_trailing == Trailing::engineName);
    m_button->setVisible(m_trailing == Trailing::transcribeButton);

    // With no entry, neither the body nor the no-speech note shows. An entry without segments
    // shows only the note.
    m_noSpeech->setVisible(entry && entry->segments.isEmpty());
    m_body->setVisible(entry && !entry->segments.isEmpty());
    // Segment buttons are rebuilt only when the entry or the language changes. m_built forces the
    // first call through even when its empty entry equals the initial m_entry.
    if (m_built && entry == m_entry && language == m_language) return;
    m_built = true;
    m_entry = entry;
    m_language = language;
    clearLayout(m_bodyLayout);
    m_segmentButtons.clear();
    if (!entry) return;
    // At most 6 segments get a button.
    const int shown = std::min<int>(entry->segments.size(), kMaxTranscriptSegments);
    for (int i = 0; i < shown; ++i) {
        const TranscriptSegment &segment = entry->segments[i];
        auto *b = new PaintedButton(m_body);
        b->setObjectName("transcript-segment");
        QHBoxLayout *row = b->row();
        row->setSpacing(6);
        row->setAlignment(Qt::AlignTop);
        auto *time = new InspectorLabel(formatDuration(segment.start),
                                     LinearTheme::font(10, QFont::DemiBold, LinearTheme::Design::monospaced), accentOf, b);
        time->setContentsMargins(0, 1, 0, 0);
        time->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto *text = new InspectorLabel(segment.text, LinearTheme::font(11), secondaryOf, b);
        text->setTextFormat(Qt::PlainText);
        text->setMaxLines(2);
        row->addWidget(time, 0, Qt::AlignTop);
        row->addWidget(text, 1);
        QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
        // Height-for-width lets a segment grow to its wrapped text; the button hands the question
        // to its row.
        sp.setHeightForWidth(true);
        b->setSizePolicy(sp);
        // The start time is copied, because segment refers into the caller's entry, which need not
        // outlive the button.
        const double start = segment.start;
        connect(b, &QAbstractButton::clicked, this, [this, start] { emit jumpRequested(start); });
        m_bodyLayout->addWidget(b);
        m_segmentButtons.append(b);
    }
}

bool TranscriptSection::showsNoSpeech() const { return m_noSpeech->isVisibleTo(this); }
