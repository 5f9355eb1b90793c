/*
 * Plays one video and lets the user keep one or more time ranges of it on a filmstrip timeline,
 * then exports them through ffmpeg as a new file or in place of the original. The constructor
 * builds every widget, wires the player controller's time, duration and play-state signals, and
 * only then loads the video. Background probes (stream copyability, metadata, key-frame lookup,
 * filmstrip frames, trial encode size) run on the shared pool and post their answers back to the
 * application object with queued calls, each guarded by a QPointer to the sheet and by m_tornDown.
 * Every edit of the ranges ends in segmentsChanged, which rechecks the copy start, refreshes the
 * derived labels and buttons, and rebuilds the range chips. Export hands the sorted ranges to a
 * job owned by the application state, and teardown runs once to stop playback, trials and frame
 * extraction.
 */
#include "VideoEditorSheet.h"

#include "editing/OutputValidation.h"
#include "editing/TrimSegments.h"
#include "editing/TrimSizeEstimate.h"
#include "library/L10n.h"
#include "media/MediaMetadataService.h"
#include "media/VideoPlayerController.h"
#include "ui/Controls.h"
#include "ui/LinearTheme.h"
#include "ui/player/PlayerSurfaces.h"
#include "ui/sheets/editor/FilmstripTimelineView.h"
#include "library/PoolThreads.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QCloseEvent>
#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QThreadPool>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>

// Q_INIT_RESOURCE cannot be used inside a namespace, so it sits in a free function that the
// constructor calls before any editor symbol is drawn.
static void initEditorIcons() { Q_INIT_RESOURCE(editor_icons); }

namespace {

// The editor's tool-button look: symbol and title on a rounded fill; prominent (accent),
// destructive (red) or plain.
class ToolButton : public QAbstractButton {
public:
    // The size policy is fixed and the width follows the title, so whoever changes the text
    // afterwards (refresh, fitControlsRow) also resets the fixed size.
    ToolButton(const QString &symbol, const QString &title, bool prominent, bool destructive, QWidget *parent)
        : QAbstractButton(parent), m_symbol(symbol), m_prominent(prominent), m_destructive(destructive)
    {
        setText(title);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // Reporting sizeHint as the minimum keeps layouts from squeezing the title into the symbol.
    QSize minimumSizeHint() const override { return sizeHint(); }
    void setSymbol(const QString &s) { m_symbol = s; update(); }
    // Width is the 11 px symbol, a 5 px gap and the title's advance, plus padding on both sides (8
    // without a title, 10 with one). An icon-only button is 11 + 16 = 27 px wide; a title 20 px
    // wide gives 11 + 5 + 20 + 20 = 56 px. The height is always 28.
    QSize sizeHint() const override
    {
        const QFontMetricsF fm(LinearTheme::font(11.5, QFont::Medium));
        const qreal pad = text().isEmpty() ? 8 : 10;
        const qreal w = 11 + (text().isEmpty() ? 0 : 5 + fm.horizontalAdvance(text())) + 2 * pad;
        return {int(std::ceil(w)), 28};
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const LinearPalette pal = LinearPalette::of(this);
        // The half-pixel inset keeps the 0.75 px border stroke inside the widget instead of
        // clipped at its edge.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath shape = LinearTheme::roundedRect(r, 6);
        QColor fill, fg, border;
        // Prominent wins when both flags are set, and it leaves border as an invalid QColor, so
        // the isValid check below draws no outline for it.
        if (m_prominent) {
            fill = pal.accent();
            fg = Qt::white;
        } else if (m_destructive) {
            fill = pal.systemRed();
            fill.setAlphaF(pal.isDark() ? 0.16 : 0.10);
            fg = pal.systemRed();
            border = pal.systemRed();
            border.setAlphaF(0.25);
        } else {
            fill = pal.controlBackground();
            fg = pal.label();
            border = pal.separator();
        }
        // Opacity set here dims fill, border, symbol and title together: 0.4 when disabled, 0.75
        // while pressed.
        if (!isEnabled()) p.setOpacity(0.4);
        else if (isDown()) p.setOpacity(0.75);
        p.fillPath(shape, fill);
        if (border.isValid()) {
            p.setPen(QPen(border, 0.75));
            p.drawPath(shape);
        }
        const qreal pad = text().isEmpty() ? 8 : 10;
        // The symbol sits at x = pad, matching the 11 px counted in sizeHint, and the title starts
        // 16 px later, which is the symbol plus the 5 px gap.
        LinearTheme::drawSymbol(p, QRectF(pad, (height() - 11) / 2.0, 11, 11), m_symbol, fg);
        if (!text().isEmpty()) {
            p.setFont(LinearTheme::font(11.5, QFont::Medium));
            p.setPen(fg);
            p.drawText(QRectF(pad + 16, 0, width() - pad - 16, height()), Qt::AlignLeft | Qt::AlignVCenter, text());
        }
    }

private:
    QString m_symbol;
    bool m_prominent, m_destructive;
};

// A switch whose label gives way when the row is too narrow (longer languages): it is cut
// with an ellipsis and the whole text stays in the tooltip.
class ElidingCheckBox : public QCheckBox {
public:
    // m_full holds the untruncated label; the shown text is replaced with an elided copy on every
    // resize.
    ElidingCheckBox(const QString &text, QWidget *parent) : QCheckBox(parent), m_full(text)
    {
        setToolTip(text);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
        QCheckBox::setText(m_full);
    }
    QString fullText() const { return m_full; }
    // The preferred width is the full text plus 28 px for the indicator and spacing, so a roomy
    // row shows it whole, while the 60 px minimum lets a tight row shrink it.
    QSize sizeHint() const override
    {
        QSize s = QCheckBox::sizeHint();
        s.setWidth(fontMetrics().horizontalAdvance(m_full) + 28);
        return s;
    }
    QSize minimumSizeHint() const override { return {60, QCheckBox::minimumSizeHint().height()}; }

protected:
    // The text is elided to the width left after the same 28 px, clamped at zero, and any '&' is
    // doubled so a translation's ampersand is shown rather than read as a mnemonic.
    void resizeEvent(QResizeEvent *event) override
    {
        QCheckBox::resizeEvent(event);
        const QString shown = fontMetrics().elidedText(m_full, Qt::ElideRight, std::max(0, width() - 28));
        QCheckBox::setText(QString(shown).replace("&", "&&"));
    }

private:
    QString m_full;
};

// A round button drawn over the picture while it is paused.
class BigPlayButton : public QAbstractButton {
public:
    // The size is fixed at 52 px so the grid cell can centre the button over the picture.
    explicit BigPlayButton(QWidget *parent) : QAbstractButton(parent) { setFixedSize(52, 52); setCursor(Qt::PointingHandCursor); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        // A translucent dark disc with a faint white rim keeps the white play symbol readable over
        // light or dark frames.
        p.setBrush(QColor(40, 40, 40, 150));
        p.setPen(QPen(QColor(255, 255, 255, 64), 0.75));
        p.drawEllipse(r);
        LinearTheme::drawSymbol(p, QRectF(17.5, 16, 20, 20), "play.fill", Qt::white);
    }
};

// The header's accent tile with the scissors.
class IconTile : public QWidget {
public:
    explicit IconTile(QWidget *parent) : QWidget(parent) { setFixedSize(28, 28); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const LinearPalette pal = LinearPalette::of(this);
        // The tile is filled with the accent's soft fill and the scissors drawn in the full accent
        // colour.
        p.fillPath(LinearTheme::roundedRect(QRectF(rect()), 7), pal.accentFill());
        LinearTheme::drawSymbol(p, QRectF(7.5, 7.5, 13, 13), "scissors", pal.accent());
    }
};

// "<total> → <kept>  · ~<size>  [-N% smaller]" on a capsule.
class SummaryChip : public QWidget {
public:
    explicit SummaryChip(QWidget *parent) : QWidget(parent) {}
    // updateGeometry makes the header layout ask sizeHint again, since the three texts change
    // length as ranges and estimates change.
    void set(const QString &times, const QString &size, const QString &badge)
    {
        m_times = times;
        m_size = size;
        m_badge = badge;
        updateGeometry();
        update();
    }
    // The parts are joined with single spaces, and the badge is left out when empty; this is what
    // summaryText reports.
    QString text() const { return m_times + " " + m_size + (m_badge.isEmpty() ? QString() : " " + m_badge); }
    // The width mirrors paintEvent: 10 px left padding, the times, an 8 px gap and the size, plus
    // 10 px on the right; a badge adds another 8 px gap and its text with 12 px of inner padding.
    // For times 80 px and size 50 px without a badge: 20 + 80 + 8 + 50 = 158 px.
    QSize sizeHint() const override
    {
        const QFontMetricsF a(timesFont()), b(sizeFont()), c(badgeFont());
        qreal w = 20 + a.horizontalAdvance(m_times) + 8 + b.horizontalAdvance(m_size);
        if (!m_badge.isEmpty()) w += 8 + c.horizontalAdvance(m_badge) + 12;
        return {int(std::ceil(w)), 26};
    }

protected:
    static QFont timesFont()
    {
        QFont f = LinearTheme::font(11.5, QFont::DemiBold);
        return f;
    }
    static QFont sizeFont() { return LinearTheme::font(11.5, QFont::Medium); }
    static QFont badgeFont() { return LinearTheme::font(10.5, QFont::DemiBold); }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const LinearPalette pal = LinearPalette::of(this);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath capsule = LinearTheme::roundedRect(r, r.height() / 2);
        p.fillPath(capsule, pal.controlBackground());
        QColor border = pal.separator();
        // The outline uses 65% of the separator's alpha, so the chip reads lighter than the other
        // controls.
        border.setAlphaF(border.alphaF() * 0.65);
        p.setPen(QPen(border, 0.75));
        p.drawPath(capsule);
        qreal x = 10;
        p.setFont(timesFont());
        p.setPen(pal.label());
        const qreal w1 = QFontMetricsF(timesFont()).horizontalAdvance(m_times);
        // Each text rectangle is one pixel wider than the measured advance so rounding does not
        // clip the last glyph.
        p.drawText(QRectF(x, 0, w1 + 1, height()), Qt::AlignVCenter, m_times);
        x += w1 + 8;
        p.setFont(sizeFont());
        p.setPen(pal.secondaryLabel());
        const qreal w2 = QFontMetricsF(sizeFont()).horizontalAdvance(m_size);
        p.drawText(QRectF(x, 0, w2 + 1, height()), Qt::AlignVCenter, m_size);
        x += w2 + 8;
        if (!m_badge.isEmpty()) {
            const qreal w3 = QFontMetricsF(badgeFont()).horizontalAdvance(m_badge) + 12;
            // The badge is 17 px tall, centred vertically, with radius 8.5 so its ends are fully
            // round.
            const QRectF b(x, (height() - 17) / 2.0, w3, 17);
            QColor green = pal.systemGreen();
            green.setAlphaF(0.15);
            p.fillPath(LinearTheme::roundedRect(b, 8.5), green);
            p.setFont(badgeFont());
            p.setPen(pal.systemGreen());
            p.drawText(b, Qt::AlignCenter, m_badge);
        }
    }

private:
    QString m_times, m_size, m_badge;
};

// One kept range in the list: "#n  start – end  (length)" and, with two or more ranges,
// a delete mark.
class SegmentChip : public QAbstractButton {
public:
    // The button text repeats what paintEvent draws, so text() carries the same "#n start – end
    // (length)" label; a range whose end precedes its start shows a length of zero.
    SegmentChip(int number, const VideoClipSegment &segment, bool selected, bool deletable, QWidget *parent)
        : QAbstractButton(parent), m_number(number), m_segment(segment), m_selected(selected)
    {
        setCursor(Qt::PointingHandCursor);
        setText("#" + QString::number(number) + " " + formatDuration(segment.start) + " \u2013 " +
                formatDuration(segment.end) + " (" + formatDuration(std::max(0.0, segment.end - segment.start)) + ")");
        if (deletable) {
            // The delete child paints no mark of its own here; the chip draws the xmark at this
            // button's geometry in its own paintEvent.
            m_delete = new PlainButton(PlainButton::Look{}, {}, this);
            m_delete->setObjectName("chipDelete");
            m_delete->setFixedSize(14, 14);
            m_delete->setCursor(Qt::PointingHandCursor);
        }
        // The chip is fixed to its hint; the delete button then sits 22 px in from the right edge
        // and centred vertically in the 28 px height.
        setFixedSize(sizeHint());
        if (m_delete) m_delete->move(width() - 10 - 12, (height() - 14) / 2);
    }
    QAbstractButton *deleteButton() const { return m_delete; }
    // 20 px is 10 px of padding on each side; the badge is the "#n" advance plus 10, and a delete
    // button adds a 6 px gap and 12 px.
    QSize sizeHint() const override
    {
        qreal w = 20 + badgeWidth() + 6 + QFontMetricsF(timeFont()).horizontalAdvance(times()) + 6 +
                  QFontMetricsF(lengthFont()).horizontalAdvance(length());
        if (m_delete) w += 6 + 12;
        return {int(std::ceil(w)), 28};
    }

protected:
    static QFont badgeFont() { return LinearTheme::font(10.5, QFont::Bold, LinearTheme::Design::monospaced); }
    static QFont timeFont()
    {
        QFont f = LinearTheme::font(11.5, QFont::DemiBold);
        return f;
    }
    static QFont lengthFont() { return LinearTheme::font(10.5); }
    QString times() const { return formatDuration(m_segment.start) + " \u2013 " + formatDuration(m_segment.end); }
    QString length() const { return "(" + formatDuration(std::max(0.0, m_segment.end - m_segment.start)) + ")"; }
    qreal badgeWidth() const { return QFontMetricsF(badgeFont()).horizontalAdvance("#" + QString::number(m_number)) + 10; }
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const LinearPalette pal = LinearPalette::of(this);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QPainterPath shape = LinearTheme::roundedRect(r, 7);
        // A selected chip is solid accent with white text and no outline; an unselected one uses
        // the control background and a separator outline.
        p.fillPath(shape, m_selected ? pal.accent() : pal.controlBackground());
        if (!m_selected) {
            p.setPen(QPen(pal.separator(), 0.75));
            p.drawPath(shape);
        }
        qreal x = 10;
        const QRectF badge(x, (height() - 16) / 2.0, badgeWidth(), 16);
        p.fillPath(LinearTheme::roundedRect(badge, 8), m_selected ? QColor(255, 255, 255, 56) : pal.accentFill());
        p.setFont(badgeFont());
        p.setPen(m_selected ? QColor(Qt::white) : pal.accent());
        p.drawText(badge, Qt::AlignCenter, "#" + QString::number(m_number));
        x += badge.width() + 6;
        p.setFont(timeFont());
        p.setPen(m_selected ? QColor(Qt::white) : pal.label());
        const qreal tw = QFontMetricsF(timeFont()).horizontalAdvance(times());
        p.drawText(QRectF(x, 0, tw + 1, height()), Qt::AlignVCenter, times());
        x += tw + 6;
        p.setFont(lengthFont());
        p.setPen(m_selected ? QColor(255, 255, 255, 204) : pal.tertiaryLabel());
        p.drawText(QRectF(x, 0, width() - x, height()), Qt::AlignVCenter, length());
        if (m_delete) {
            const QColor mark = m_selected ? QColor(255, 255, 255, 217) : pal.tertiaryLabel();
            LinearTheme::drawSymbol(p, QRectF(m_delete->geometry()).adjusted(3, 3, -3, -3), "xmark", mark);
        }
    }

private:
    int m_number;
    VideoClipSegment m_segment;
    bool m_selected;
    PlainButton *m_delete = nullptr;
};

// Horizontal dividers take the full width at 1 px high; vertical ones are fixed at 1 × 18 px to
// sit in the controls row.
QFrame *divider(QWidget *parent, bool vertical = false)
{
    auto *line = new QFrame(parent);
    line->setFrameShape(vertical ? QFrame::VLine : QFrame::HLine);
    line->setFrameShadow(QFrame::Plain);
    line->setStyleSheet("color: palette(mid);");
    if (vertical) line->setFixedSize(1, 18);
    else line->setFixedHeight(1);
    return line;
}

} // namespace

// The export button, the missing-ffmpeg note, trial measuring and startExport all rely on this. An
// engaged override wins over the located program, so an override set to an empty path reports
// false even where ffmpeg is installed.
bool VideoEditorSheet::hasFFmpeg() const
{
    // Unset: the located program; an empty path: none.
    const std::optional<QString> &path = m_exportOptions.ffmpegPath ? m_exportOptions.ffmpegPath
                                                                    : MediaMetadataService::ffmpegPath();
    return path && !path->isEmpty();
}

// Uses the default export options; the parent given takes ownership of the returned dialog under
// Qt's parent rules.
QDialog *VideoEditorSheet::create(AppState *state, const VideoFile &video, QWidget *parent)
{
    return new VideoEditorSheet(state, video, parent);
}

// build must come before the signal hookups, since their handlers touch m_timeBadge and
// m_timeline; fitControlsRow needs the built buttons and the fixed 900 px width; loadVideo comes
// last so its asynchronous answers find every widget. m_stopFrames is shared with each background
// job so teardown can stop them all at once.
VideoEditorSheet::VideoEditorSheet(AppState *state, const VideoFile &video, QWidget *parent,
                                   const TrimExportOptions &exportOptions)
    : QDialog(parent), m_state(state), m_video(video), m_exportOptions(exportOptions),
      m_stopFrames(std::make_shared<std::atomic<bool>>(false))
{
    initEditorIcons();
    LinearTheme::initialize();
    setWindowTitle(tr_("editor.title"));
    setFixedSize(900, 675);
    m_controller = new VideoPlayerController(this);
    build();
    connect(m_controller, &VideoPlayerController::currentTimeChanged, this, [this](double t) {
        // Preview runs first so a jump out of a removed range is made before the badge and
        // timeline show the new time.
        previewKeptTick(t);
        // Only what follows the playhead: this runs on every tick of playback.
        m_timeBadge->setText(formatDuration(m_controller->currentTime()) + " / " + formatDuration(m_totalDuration));
        m_timeline->setCurrentTime(m_controller->currentTime());
    });
    connect(m_controller, &VideoPlayerController::durationChanged, this, &VideoEditorSheet::durationChanged);
    connect(m_controller, &VideoPlayerController::isPlayingChanged, this, &VideoEditorSheet::refresh);
    // A language change reruns refresh and the chip rebuild, which reapply the texts those two
    // set.
    if (m_state) connect(m_state, &AppState::languageChanged, this, [this] { refresh(); rebuildChips(); });
    fitControlsRow();
    refresh();
    rebuildChips();
    loadVideo();
}

VideoEditorSheet::~VideoEditorSheet() { teardown(); }

QString VideoEditorSheet::tr_(const char *key) const
{
    // With the application state gone the lookup gets no language and L10n chooses its own
    // default.
    return L10n::text(QString::fromLatin1(key), m_state ? std::optional<AppLanguage>(m_state->language()) : std::nullopt);
}

// The root layout stacks header, player, controls, timeline, range list, the two notes and the
// footer in this order, which is the order on screen.
void VideoEditorSheet::build()
{
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(18, 12, 18, 12);
    header->setSpacing(12);
    auto *titleRow = new QHBoxLayout;
    titleRow->setSpacing(8);
    titleRow->addWidget(new IconTile(this));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(1);
    auto *title = new ThemedLabel(tr_("editor.title"), LinearTheme::font(14, QFont::DemiBold), Tone::label, this);
    title->setObjectName("editorTitle");
    m_name = new ThemedLabel(m_video.name, LinearTheme::font(11.5), Tone::secondary, this);
    m_name->setElideMode(Qt::ElideMiddle);
    titles->addWidget(title);
    titles->addWidget(m_name);
    titleRow->addLayout(titles);
    header->addLayout(titleRow, 1);
    auto *summary = new SummaryChip(this);
    summary->setObjectName("summaryChip");
    m_summary = summary;
    header->addWidget(m_summary);
    auto *close = new LinearIconButton("xmark", QString(), this);
    close->setObjectName("editorClose");
    m_close = close;
    connect(m_close, &QAbstractButton::clicked, this, &VideoEditorSheet::closeEditor);
    header->addWidget(m_close);
    root->addLayout(header);
    root->addWidget(divider(this));

    // Player.
    auto *playerBox = new QWidget(this);
    // The player box is fixed at 310 px; all three children share grid cell 0,0, so the surface
    // fills it, the big play button sits centred over it and the time badge sits bottom-left.
    playerBox->setFixedHeight(310);
    playerBox->setObjectName("editorPlayer");
    playerBox->setStyleSheet("#editorPlayer { background: black; border-radius: 10px; }");
    auto *playerLayout = new QGridLayout(playerBox);
    playerLayout->setContentsMargins(1, 1, 1, 1);
    m_surface = new UnifiedVideoSurface(m_controller, playerBox);
    connect(m_surface, &UnifiedVideoSurface::clicked, this, &VideoEditorSheet::togglePlayPause);
    playerLayout->addWidget(m_surface, 0, 0);
    m_bigPlay = new BigPlayButton(playerBox);
    m_bigPlay->setObjectName("bigPlay");
    connect(m_bigPlay, &QAbstractButton::clicked, this, &VideoEditorSheet::togglePlayPause);
    playerLayout->addWidget(m_bigPlay, 0, 0, Qt::AlignCenter);
    m_timeBadge = new QLabel(playerBox);
    m_timeBadge->setObjectName("timeBadge");
    m_timeBadge->setFont(LinearTheme::font(11.5, QFont::DemiBold, LinearTheme::Design::monospaced));
    m_timeBadge->setStyleSheet("color: white; background: rgba(0,0,0,174); border-radius: 10px; padding: 4px 9px;");
    auto *badgeBox = new QVBoxLayout;
    badgeBox->setContentsMargins(12, 12, 12, 12);
    badgeBox->addStretch();
    badgeBox->addWidget(m_timeBadge, 0, Qt::AlignLeft | Qt::AlignBottom);
    playerLayout->addLayout(badgeBox, 0, 0, Qt::AlignLeft | Qt::AlignBottom);
    auto *playerPad = new QHBoxLayout;
    playerPad->setContentsMargins(18, 14, 18, 0);
    playerPad->addWidget(playerBox);
    root->addLayout(playerPad);

    // Controls row.
    auto *controls = new QHBoxLayout;
    controls->setContentsMargins(18, 12, 18, 10);
    controls->setSpacing(8);
    auto *transport = new QHBoxLayout;
    transport->setSpacing(4);
    // The tooltip is kept separate from the title because fitControlsRow restores a button's title
    // from its tooltip after clearing it.
    auto tool = [this](const QString &symbol, const QString &title, const QString &tip, bool prominent = false,
                       bool destructive = false) {
        auto *b = new ToolButton(symbol, title, prominent, destructive, this);
        b->setToolTip(tip);
        return b;
    };
    // The five-second jumps are icon-only; the one-second steps use literal "-1s" and "+1s" titles
    // in every language.
    m_back5 = tool("gobackward.5", {}, "-5s");
    m_back1 = tool("chevron.left", "-1s", "-1s");
    m_play = tool("play.fill", tr_("editor.play"), tr_("editor.play"), true);
    m_fwd1 = tool("chevron.right", "+1s", "+1s");
    m_fwd5 = tool("goforward.5", {}, "+5s");
    m_play->setObjectName("editorPlay");
    connect(m_back5, &QAbstractButton::clicked, this, [this] { seek(m_controller->currentTime() - 5); });
    connect(m_back1, &QAbstractButton::clicked, this, [this] { seek(m_controller->currentTime() - 1); });
    connect(m_play, &QAbstractButton::clicked, this, &VideoEditorSheet::togglePlayPause);
    connect(m_fwd1, &QAbstractButton::clicked, this, [this] { seek(m_controller->currentTime() + 1); });
    connect(m_fwd5, &QAbstractButton::clicked, this, [this] { seek(m_controller->currentTime() + 5); });
    for (QAbstractButton *b : {m_back5, m_back1, m_play, m_fwd1, m_fwd5}) transport->addWidget(b);
    controls->addLayout(transport);
    controls->addWidget(divider(this, true));
    // The editing tools pass their translated title as the tooltip too, which is what lets
    // fitControlsRow take the title away and give it back.
    m_split = tool("scissors", tr_("editor.split"), tr_("editor.split"));
    m_add = tool("plus.rectangle.on.rectangle", tr_("editor.addRange"), tr_("editor.addRange"));
    m_remove = tool("trash", tr_("editor.removeRange"), tr_("editor.removeRange"), false, true);
    m_reset = tool("arrow.uturn.backward", tr_("editor.reset"), tr_("editor.reset"));
    m_split->setObjectName("editorSplit");
    m_add->setObjectName("editorAddRange");
    m_remove->setObjectName("editorRemoveRange");
    m_reset->setObjectName("editorReset");
    connect(m_split, &QAbstractButton::clicked, this, &VideoEditorSheet::splitAtPlayhead);
    connect(m_add, &QAbstractButton::clicked, this, &VideoEditorSheet::addRange);
    connect(m_remove, &QAbstractButton::clicked, this, &VideoEditorSheet::removeSelectedRange);
    connect(m_reset, &QAbstractButton::clicked, this, &VideoEditorSheet::resetSegments);
    for (QAbstractButton *b : {m_split, m_add, m_remove, m_reset}) controls->addWidget(b);
    controls->addStretch(1);
    m_previewToggle = new ElidingCheckBox(tr_("editor.previewKept"), this);
    m_previewToggle->setObjectName("previewKept");
    m_previewToggle->setFont(LinearTheme::font(11.5, QFont::Medium));
    m_previewToggle->setChecked(m_previewKeptOnly);
    connect(m_previewToggle, &QCheckBox::toggled, this, &VideoEditorSheet::setPreviewKeptOnly);
    controls->addWidget(m_previewToggle);
    root->addLayout(controls);

    // Timeline.
    m_timeline = new FilmstripTimelineView(this);
    m_timeline->setHandleWidth(12);
    // The timeline will not let a range shrink below a quarter of a second.
    m_timeline->setMinSegmentDuration(0.25);
    connect(m_timeline, &FilmstripTimelineView::seekRequested, this, &VideoEditorSheet::seek);
    // Timeline drags replace the whole list and then take the same segmentsChanged path as the
    // buttons, so estimates and chips follow.
    connect(m_timeline, &FilmstripTimelineView::segmentsEdited, this, [this](const QList<VideoClipSegment> &s) {
        m_segments = s;
        segmentsChanged();
    });
    connect(m_timeline, &FilmstripTimelineView::selectionEdited, this, [this](const std::optional<QUuid> &id) {
        m_selected = id;
        segmentsChanged();
    });
    auto *timelinePad = new QHBoxLayout;
    timelinePad->setContentsMargins(18, 0, 18, 0);
    timelinePad->addWidget(m_timeline);
    root->addLayout(timelinePad);

    // Segment list.
    auto *list = new QVBoxLayout;
    list->setContentsMargins(18, 12, 18, 14);
    list->setSpacing(6);
    auto *listHeader = new QHBoxLayout;
    listHeader->setSpacing(8);
    QFont headerFont = LinearTheme::font(10, QFont::DemiBold);
    headerFont.setLetterSpacing(QFont::AbsoluteSpacing, 0.6);
    m_segmentsHeader = new ThemedLabel({}, headerFont, Tone::tertiary, this);
    listHeader->addWidget(m_segmentsHeader);
    auto *hint = new ThemedLabel(tr_("editor.hint"), LinearTheme::font(10.5), Tone::tertiary, this);
    listHeader->addWidget(hint, 1);
    list->addLayout(listHeader);
    auto *scroll = new QScrollArea(this);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidgetResizable(true);
    // The chip strip is a single 32 px row with both scroll bars hidden; the trailing stretch
    // keeps chips left-aligned, and rebuildChips inserts before it.
    scroll->setFixedHeight(32);
    scroll->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
    auto *chips = new QWidget(scroll);
    m_chipRow = new QHBoxLayout(chips);
    m_chipRow->setContentsMargins(0, 0, 0, 0);
    m_chipRow->setSpacing(8);
    m_chipRow->addStretch(1);
    scroll->setWidget(chips);
    list->addWidget(scroll);
    root->addLayout(list);
    root->addStretch(1);
    // Every export runs ffmpeg: without it the editor says so before the user tries.
    auto *noteRow = new QWidget(this);
    auto *noteLayout = new QHBoxLayout(noteRow);
    noteLayout->setContentsMargins(18, 0, 18, 10);
    m_ffmpegNote = new ThemedLabel(tr_("trim.noFFmpeg"), LinearTheme::font(12, QFont::Medium), Tone::red, noteRow);
    m_ffmpegNote->setObjectName("ffmpegMissingNote");
    m_ffmpegNote->setWordWrap(true);
    noteLayout->addWidget(m_ffmpegNote);
    // Visibility is decided once here from hasFFmpeg; refresh only resets the note's text.
    noteRow->setVisible(!hasFFmpeg());
    root->addWidget(noteRow);
    // Replace Original is told before it runs when it would free nothing or may take more.
    m_replaceNoteRow = new QWidget(this);
    auto *replaceLayout = new QHBoxLayout(m_replaceNoteRow);
    replaceLayout->setContentsMargins(18, 0, 18, 10);
    m_replaceNote = new ThemedLabel({}, LinearTheme::font(12, QFont::Medium), Tone::orange, m_replaceNoteRow);
    m_replaceNote->setObjectName("replaceNote");
    m_replaceNote->setWordWrap(true);
    replaceLayout->addWidget(m_replaceNote);
    m_replaceNoteRow->setVisible(false);
    root->addWidget(m_replaceNoteRow);
    root->addWidget(divider(this));

    // Footer: settings, or progress while exporting.
    m_footer = new QStackedWidget(this);
    auto *settings = new QWidget(m_footer);
    auto *s = new QHBoxLayout(settings);
    s->setContentsMargins(18, 12, 18, 12);
    s->setSpacing(12);
    // Each column is a small caption over a picker fixed to the given width.
    auto column = [this](const char *key, QComboBox *picker, int width) {
        auto *c = new QVBoxLayout;
        c->setSpacing(3);
        c->addWidget(new ThemedLabel(tr_(key), LinearTheme::font(10, QFont::DemiBold), Tone::tertiary, this));
        picker->setFixedWidth(width);
        c->addWidget(picker);
        return c;
    };
    m_presetPicker = new QComboBox(settings);
    m_presetPicker->setObjectName("presetPicker");
    // Item order must match TrimExportPresetInfo::allCases: the index chooses the preset through
    // value(i), and setExportPreset sets the index back from int(preset). The save-mode picker
    // below depends on TrimSaveModeInfo in the same way.
    for (const char *key : {"editor.preset.passthrough", "editor.preset.hevc", "editor.preset.h264"})
        m_presetPicker->addItem(tr_(key));
    connect(m_presetPicker, &QComboBox::currentIndexChanged, this,
            [this](int i) { if (i >= 0) setExportPreset(TrimExportPresetInfo::allCases().value(i)); });
    m_saveModePicker = new QComboBox(settings);
    m_saveModePicker->setObjectName("saveModePicker");
    m_saveModePicker->addItem(tr_("editor.save.new"));
    m_saveModePicker->addItem(tr_("editor.save.replace"));
    connect(m_saveModePicker, &QComboBox::currentIndexChanged, this,
            [this](int i) { if (i >= 0) setSaveMode(TrimSaveModeInfo::allCases().value(i)); });
    s->addLayout(column("editor.quality", m_presetPicker, 245));
    s->addLayout(column("editor.saveMode", m_saveModePicker, 280));
    s->addStretch(1);
    m_footerCancel = new QPushButton(tr_("toolbar.cancel"), settings);
    m_footerCancel->setObjectName("footerCancel");
    m_footerCancel->setAutoDefault(false);
    connect(m_footerCancel, &QPushButton::clicked, this, &VideoEditorSheet::closeEditor);
    m_export = new QPushButton(settings);
    m_export->setObjectName("exportButton");
    m_export->setIcon(LinearTheme::symbol("square.and.arrow.down"));
    // Export is the default button and both cancel buttons have auto-default off, so Return starts
    // an export rather than cancelling.
    m_export->setDefault(true);
    connect(m_export, &QPushButton::clicked, this, &VideoEditorSheet::startExport);
    s->addWidget(m_footerCancel);
    s->addWidget(m_export);
    m_footer->addWidget(settings);

    auto *progress = new QWidget(m_footer);
    auto *p = new QHBoxLayout(progress);
    p->setContentsMargins(18, 14, 18, 14);
    p->setSpacing(12);
    m_progress = new QProgressBar(progress);
    // A 0–1000 range gives the fractional progress a resolution of 0.1%; refresh scales it to
    // match.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setMaximumWidth(320);
    m_progress->setMinimumWidth(220);
    m_stageLabel = new ThemedLabel({}, LinearTheme::font(12, QFont::Medium), Tone::label, progress);
    m_stageLabel->setObjectName("exportStage");
    m_progressCancel = new QPushButton(tr_("toolbar.cancel"), progress);
    m_progressCancel->setObjectName("progressCancel");
    m_progressCancel->setAutoDefault(false);
    connect(m_progressCancel, &QPushButton::clicked, this, &VideoEditorSheet::cancelExport);
    p->addWidget(m_progress);
    p->addWidget(m_stageLabel);
    p->addStretch(1);
    p->addWidget(m_progressCancel);
    m_footer->addWidget(progress);
    root->addWidget(m_footer);
}

// ---- state that the layout reads ----

QList<VideoClipSegment> VideoEditorSheet::sortedSegments() const { return TrimSegments::sorted(m_segments); }
double VideoEditorSheet::keptDuration() const { return TrimSegments::keptDuration(m_segments); }

// Copies never use a measurement. An encode with a stored positive measurement for the current key
// returns it; otherwise TrimSegments estimates from the file size, duration, picture size and
// frame rate, where unknown metadata is passed as zero.
qint64 VideoEditorSheet::estimatedOutputBytes() const
{
    // An encode measured by its trial; until then (or when the trial failed) the guess from
    // the picture's size and the source's rate.
    if (!exportCopies()) {
        const qint64 measured = m_measured.value(estimateKey(), 0);
        if (measured > 0) return measured;
    }
    TrimSegments::EstimateSource source;
    source.fileSize = m_video.fileSize;
    source.duration = m_totalDuration;
    source.width = m_mediaInfo.width.value_or(0);
    source.height = m_mediaInfo.height.value_or(0);
    source.frameRate = m_mediaInfo.fps.value_or(0);
    return TrimSegments::estimatedOutputBytes(source, keptDuration(), m_preset, exportCopies());
}

// Only the passthrough preset on a range that can be copied exports as a stream copy; passthrough
// in any other case is an encode.
bool VideoEditorSheet::exportCopies() const
{
    return m_preset == TrimExportPreset::passthrough && rangeCanBeCopied();
}

// A copy's size follows from the source, and an encode counts as close once its trial stored a
// positive size; a failed trial (stored as 0) leaves it not close.
bool VideoEditorSheet::estimateIsClose() const
{
    return exportCopies() || m_measured.value(estimateKey(), 0) > 0;
}

// True while the current key has no stored answer at all; a failed trial stores 0, so contains()
// turns true and measuring stops, leaving the guess.
bool VideoEditorSheet::estimateIsMeasuring() const
{
    return !exportCopies() && m_totalDuration > 0 && hasFFmpeg() && !m_measured.contains(estimateKey());
}

// The key is the preset's raw name followed by each validated range as " start-end", so returning
// to the same preset and ranges reuses the stored measurement instead of running another trial.
QString VideoEditorSheet::estimateKey() const
{
    QString key = TrimExportPresetInfo::rawValue(m_preset);
    for (const VideoClipSegment &s : VideoTrimExportService::validatedSegments(m_segments))
        key += ' ' + VideoTrimExportService::secondsText(s.start) + '-' + VideoTrimExportService::secondsText(s.end);
    return key;
}

// Each call restarts a 250 ms single-shot timer, so a trial runs only once edits settle; a call
// for the key already waiting returns at once, and a call for a new key first stops the running
// trial.
void VideoEditorSheet::measureEstimate()
{
    if (m_tornDown || m_isExporting || !estimateIsMeasuring()) return;
    const QString key = estimateKey();
    if (m_measuring == key) return;
    // A trial for ranges or a preset no longer chosen is of no use.
    if (m_stopMeasure) *m_stopMeasure = true;
    m_stopMeasure.reset();
    m_measuring = key;
    if (!m_measureTimer) {
        m_measureTimer = new QTimer(this);
        m_measureTimer->setSingleShot(true);
        m_measureTimer->setInterval(250);
        connect(m_measureTimer, &QTimer::timeout, this, [this] {
            // The key changed while the timer waited: the pending key is dropped and the call
            // starts over for the current one.
            if (m_tornDown || m_measuring != estimateKey()) {
                m_measuring.clear();
                measureEstimate();
                return;
            }
            const std::optional<QString> ffmpeg =
                m_exportOptions.ffmpegPath ? m_exportOptions.ffmpegPath : MediaMetadataService::ffmpegPath();
            // Everything the worker needs is copied here; the worker never reads the sheet's
            // members.
            const QString path = m_video.url().toLocalFile(), key = m_measuring;
            const QList<VideoClipSegment> segments = m_segments;
            const TrimExportPreset preset = m_preset;
            // Each trial has its own stop flag plus the sheet-wide one that teardown sets; either
            // ends it.
            auto stop = m_stopMeasure = std::make_shared<std::atomic<bool>>(false);
            std::shared_ptr<std::atomic<bool>> closed = m_stopFrames;
            QPointer<VideoEditorSheet> self(this);
            backgroundPool().start([self, path, key, segments, preset, ffmpeg, stop, closed] {
                const std::optional<qint64> bytes = TrimSizeEstimate::measure(
                    path, segments, preset, ffmpeg.value_or(QString()), [stop, closed] { return stop->load() || closed->load(); });
                // A stopped trial posts nothing, so its key stays unmeasured and can be tried
                // again by a later measureEstimate.
                if (stop->load() || closed->load()) return;
                // The answer is posted to the application object rather than to the sheet, which
                // may be gone by then; the QPointer and m_tornDown checks decide whether it lands.
                QMetaObject::invokeMethod(QCoreApplication::instance(), [self, key, bytes] {
                    if (!self || self->m_tornDown) return;
                    // A failed trial is stored as 0, which stops further measuring for that key
                    // while leaving the estimate not close.
                    self->m_measured.insert(key, bytes.value_or(0));
                    if (self->m_measuring == key) self->m_measuring.clear();
                    self->refresh();
                }, Qt::QueuedConnection);
            });
        });
    }
    m_measureTimer->start();
}

// Until the stream probe answers, a native-format file counts as copyable. With a single range
// starting at 12 s that has not been asked yet, start differs from m_keyStartAsked and this
// returns true; once asked and before the answer, m_startsOnKey is empty and value_or(true) keeps
// it true.
bool VideoEditorSheet::rangeCanBeCopied() const
{
    // The streams decide, as they do for the export; until they are probed, the name guesses.
    if (m_segments.size() != 1 || !m_streamsCopy.value_or(m_video.isNativeFormat())) return false;
    // A range from the very start begins on the first frame, a key frame in every file. Until
    // the lookup of another start answers (a moment), it counts as a copy.
    const double start = m_segments.first().start;
    return start <= 0 || start != m_keyStartAsked || m_startsOnKey.value_or(true);
}

// Same preconditions as rangeCanBeCopied; each new start triggers one lookup, and the pending
// answer is reset so the preset label falls back to assuming a copy meanwhile.
void VideoEditorSheet::checkCopyStart()
{
    if (m_segments.size() != 1 || !m_streamsCopy.value_or(m_video.isNativeFormat())) return;
    const double start = m_segments.first().start;
    if (start <= 0 || start == m_keyStartAsked) return;
    m_keyStartAsked = start;
    m_startsOnKey.reset();
    const QString path = m_video.url().toLocalFile();
    const double frame = OutputValidation::frameDuration(m_mediaInfo.fps.value_or(0));
    QPointer<VideoEditorSheet> self(this);
    backgroundPool().start([self, path, start, frame] {
        const double key = OutputValidation::keyframeAtOrBefore(path, start);
        // The start counts as on a key frame when the key frame lies within half a frame: with a
        // frame duration of 0.04 s, a key frame within 0.02 s of the start counts. A non-finite
        // lookup result counts as not on a key.
        const bool onKey = std::isfinite(key) && std::abs(key - start) <= 0.5 * frame;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, start, onKey] {
            // A later range start asks again; this answer is for an earlier one.
            if (!self || self->m_tornDown || start != self->m_keyStartAsked) return;
            self->m_startsOnKey = onKey;
            self->refresh();
        }, Qt::QueuedConnection);
    });
}

int VideoEditorSheet::estimatedSavingsPercent() const
{
    return TrimSegments::estimatedSavingsPercent(m_video.fileSize, estimatedOutputBytes());
}

// m_summary is the SummaryChip made in build, which is what the cast relies on.
QString VideoEditorSheet::summaryText() const { return static_cast<SummaryChip *>(m_summary)->text(); }
QString VideoEditorSheet::timeBadgeText() const { return m_timeBadge->text(); }
QString VideoEditorSheet::segmentsHeaderText() const { return m_segmentsHeader->text(); }

void VideoEditorSheet::refresh()
{
    const bool known = m_totalDuration > 0;
    auto *chip = static_cast<SummaryChip *>(m_summary);
    // Each refresh may schedule a trial for the current preset and ranges; the timer debounces
    // repeated calls.
    measureEstimate();
    // "~" only for a figure close to the result; none while the trial runs; a failed trial
    // leaves the guess, shown without it.
    const bool close = estimateIsClose(), measuring = !close && estimateIsMeasuring();
    // The savings badge appears only for a close figure and only at 5% or more; while a trial runs
    // the size shows an ellipsis instead of a number.
    const int savings = close ? estimatedSavingsPercent() : 0;
    const QString size = measuring ? QStringLiteral("\u2026")
                                   : (close ? QStringLiteral("~") : QString()) + formatByteCount(estimatedOutputBytes());
    chip->set(formatDuration(m_totalDuration) + " \u2192 " + formatDuration(keptDuration()), "\u00B7 " + size,
              savings >= 5 ? "-" + QString::number(savings) + "% " + tr_("editor.saved") : QString());
    chip->setVisible(known);
    m_close->setEnabled(!m_isExporting);
    // Original quality is lossless only as a copy; several ranges, another format or a start
    // between key frames are encoded, and the picker says so.
    m_presetPicker->setItemText(0, tr_(rangeCanBeCopied() ? "editor.preset.passthrough" : "editor.preset.passthroughEncode"));
    m_presetPicker->setItemText(1, tr_("editor.preset.hevc"));
    m_presetPicker->setItemText(2, tr_("editor.preset.h264"));

    const bool playing = m_controller && m_controller->isPlaying();
    m_bigPlay->setVisible(!playing);
    m_timeBadge->setText(formatDuration(m_controller ? m_controller->currentTime() : 0) + " / " +
                         formatDuration(m_totalDuration));
    auto *play = static_cast<ToolButton *>(m_play);
    play->setSymbol(playing ? "pause.fill" : "play.fill");
    play->setText(playing ? tr_("editor.pause") : tr_("editor.play"));
    // "Play" and "Pause" differ in length, so the button's fixed size is recomputed after the
    // title changes.
    play->setFixedSize(play->sizeHint());

    // Splitting and adding need more than 0.6 s of video; removing needs a selected range and at
    // least two ranges, so one range always remains.
    m_split->setEnabled(m_totalDuration > 0.6);
    m_add->setEnabled(m_totalDuration > 0.6);
    m_remove->setEnabled(m_selected.has_value() && m_segments.size() >= 2);
    m_previewToggle->setChecked(m_previewKeptOnly);

    m_timeline->setTotalDuration(m_totalDuration);
    m_timeline->setCurrentTime(m_controller ? m_controller->currentTime() : 0);
    m_timeline->setSegments(m_segments);
    m_timeline->setSelectedSegmentID(m_selected);

    m_segmentsHeader->setText(tr_("editor.segmentsHeader") + " (" + QString::number(m_segments.size()) + ")");
    // A button reads '&' as a shortcut marker; the texts are shown as they stand.
    m_export->setText(QString(m_segments.size() < 2 ? tr_("editor.trimExport") : tr_("editor.mergeExport"))
                          .replace("&", "&&"));
    m_export->setEnabled(!m_segments.isEmpty() && m_totalDuration > 0 && hasFFmpeg());
    m_ffmpegNote->setText(tr_("trim.noFFmpeg"));
    QString replaceNote;
    // In replace mode the SafeReplace text, when non-empty, is shown as it is; otherwise a known
    // estimate larger than the source adds the may-grow warning, reusing the same size text as the
    // chip.
    if (m_saveMode == TrimSaveMode::replaceOriginal && !m_isExporting) {
        replaceNote = SafeReplace::keptAsItWas(m_video.url().toLocalFile());
        const qint64 estimate = estimatedOutputBytes();
        if (replaceNote.isEmpty() && known && estimate > m_video.fileSize)
            replaceNote = tr_("editor.mayGrow") + ' ' + formatByteCount(m_video.fileSize) + " \u2192 " + size;
    }
    m_replaceNote->setText(replaceNote);
    m_replaceNoteRow->setVisible(!replaceNote.isEmpty());
    m_footer->setCurrentIndex(m_isExporting ? 1 : 0);
    // The fraction is clamped to 0–1 before it is scaled to the bar's 0–1000 range.
    m_progress->setValue(int(std::lround(std::clamp(m_exportProgress, 0.0, 1.0) * 1000)));
    m_stageLabel->setText(m_exportStage);
}

// Every editing button first gets its full title back, so the row is measured from the widest
// form.
void VideoEditorSheet::fitControlsRow()
{
    // Longer languages do not fit the row: the editing buttons give up their titles, longest
    // first, until it does (each keeps its title as its tooltip).
    const QList<QAbstractButton *> editing{m_split, m_add, m_remove, m_reset};
    for (QAbstractButton *b : editing) {
        b->setText(b->toolTip());
        b->setFixedSize(b->sizeHint());
    }
    auto needed = [&] {
        // The fixed part is 36 + 18 + 72 + 16 + 140 = 282 px, to which the nine buttons' hint
        // widths are added.
        int w = 2 * 18 + 18 + 9 * 8 + 4 * 4 + 140; // margins, divider, spacings, a readable switch
        for (QAbstractButton *b : {m_back5, m_back1, m_play, m_fwd1, m_fwd5, m_split, m_add, m_remove, m_reset})
            w += b->sizeHint().width();
        return w;
    };
    // Sorting by hint width makes the widest editing button lose its title first; the loop stops
    // as soon as the row fits, or after all four are icon-only.
    QList<QAbstractButton *> byLength = editing;
    std::sort(byLength.begin(), byLength.end(),
              [](QAbstractButton *a, QAbstractButton *b) { return a->sizeHint().width() > b->sizeHint().width(); });
    for (QAbstractButton *b : byLength) {
        // needed() is recomputed on each pass because clearing a title shrinks that button's hint.
        if (needed() <= width()) break;
        b->setText(QString());
        b->setFixedSize(b->sizeHint());
    }
}

void VideoEditorSheet::rebuildChips()
{
    // Old chips are deleted later rather than at once, because this can run from inside a chip's
    // own click handler.
    for (QWidget *w : m_chips) w->deleteLater();
    m_chips.clear();
    const QList<VideoClipSegment> list = sortedSegments();
    for (int i = 0; i < list.size(); ++i) {
        const VideoClipSegment seg = list[i];
        // Chips are numbered from 1 in time order; only when two or more ranges exist do they get
        // a delete mark.
        auto *chip = new SegmentChip(i + 1, seg, m_selected == seg.id, list.size() >= 2, m_chipRow->parentWidget());
        chip->setObjectName("segmentChip");
        // The lambda holds a copy of the range as it was at build time; every segmentsChanged
        // rebuilds the chips, so the copy stays current.
        connect(chip, &QAbstractButton::clicked, this, [this, seg] { selectSegment(seg); });
        if (QAbstractButton *del = chip->deleteButton())
            connect(del, &QAbstractButton::clicked, this, [this, id = seg.id] { removeSegment(id); });
        // Inserting at i keeps the chips in order ahead of the trailing stretch.
        m_chipRow->insertWidget(i, chip);
        m_chips << chip;
    }
}

void VideoEditorSheet::segmentsChanged()
{
    // The key-frame check runs before refresh so the reset answer and new start are already in
    // place when refresh relabels the preset and rebuilds the estimate.
    checkCopyStart();
    refresh();
    rebuildChips();
}

// ---- loading and playback ----

void VideoEditorSheet::loadVideo()
{
    m_controller->load(m_video.url(), false, false, false, 0);
    QPointer<VideoEditorSheet> self(this);
    // The stream probe runs on the pool; its answer replaces the file-name guess and reruns
    // segmentsChanged so copyability and labels update.
    backgroundPool().start([self, path = m_video.url().toLocalFile()] {
        const bool copies = OutputValidation::probeStreams(path).copiesIntoMp4;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, copies] {
            if (!self || self->m_tornDown) return;
            self->m_streamsCopy = copies;
            self->segmentsChanged();
        }, Qt::QueuedConnection);
    });
    // If metadata says the file does not play natively, the controller switches to mpv; a positive
    // probed duration goes through applyDuration even when the player already reported one.
    MediaMetadataService::shared().metadata(m_video.url(), this, [self](const VideoMediaInfo &info) {
        if (!self || self->m_tornDown) return;
        if (!info.isPlayableNatively && !self->m_controller->isUsingMPV()) self->m_controller->fallBackToMPV();
        self->m_mediaInfo = info;
        if (info.duration && *info.duration > 0) self->applyDuration(*info.duration);
        self->refresh();
    });
}

void VideoEditorSheet::applyDuration(double seconds)
{
    // The negated comparison also rejects NaN, not just zero and negatives.
    if (!(seconds > 0)) return;
    // A later, shorter duration (the probe after the player, say) must not leave ranges
    // reaching past the end.
    if (!m_segments.isEmpty()) TrimSegments::clampToDuration(m_segments, seconds, m_selected);
    m_totalDuration = seconds;
    // The first known duration starts the edit with one selected range covering the whole video.
    if (m_segments.isEmpty()) {
        const VideoClipSegment full = VideoClipSegment::make(0, seconds);
        m_segments = {full};
        m_selected = full.id;
    }
    segmentsChanged();
    // Each applied duration requests a new filmstrip; the generation counter makes the latest
    // request win.
    generateFilmstrip(seconds);
}

void VideoEditorSheet::durationChanged(double seconds)
{
    // The player's duration is used only while none is known; later corrections come from the
    // metadata probe.
    if (seconds > 0 && m_totalDuration == 0) applyDuration(seconds);
}

void VideoEditorSheet::generateFilmstrip(double duration)
{
    if (!(duration > 0)) {
        m_filmstrip.clear();
        m_timeline->setFilmstrip({});
        return;
    }
    // Incremented on the main thread before the worker starts, so an answer carrying an older
    // generation is dropped on arrival.
    const quint64 generation = ++m_filmstripGeneration;
    const QString path = m_video.url().toLocalFile();
    const std::optional<QString> ffmpeg = m_exportOptions.ffmpegPath;
    std::shared_ptr<std::atomic<bool>> stop = m_stopFrames;
    QPointer<VideoEditorSheet> self(this);
    backgroundPool().start([self, path, duration, ffmpeg, stop, generation] {
        auto stopped = [stop] { return stop->load(); };
        // Fourteen frames are asked for; when the first method yields none and nothing stopped it,
        // ffmpeg is tried with the override path from the export options.
        QList<QImage> frames = VideoTrimExportService::filmstripFrames(path, duration, 14, stopped);
        if (frames.isEmpty() && !stopped())
            frames = VideoTrimExportService::ffmpegFilmstrip(path, duration, 14, ffmpeg, stopped);
        if (stopped()) return;
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, frames, generation] {
            // A later request replaces what an earlier one brings.
            if (!self || self->m_tornDown || generation != self->m_filmstripGeneration) return;
            self->m_filmstrip = frames;
            self->m_timeline->setFilmstrip(frames);
        }, Qt::QueuedConnection);
    });
}

void VideoEditorSheet::togglePlayPause()
{
    if (m_controller->isPlaying()) m_controller->pause();
    else m_controller->play();
}

// Refreshing after the seek updates the badge and timeline even while paused, when no time ticks
// arrive.
void VideoEditorSheet::seek(double seconds) { m_controller->seek(seconds); refresh(); }

void VideoEditorSheet::previewKeptTick(double seconds)
{
    if (m_previewKeptOnly && m_controller->isPlaying() && !m_segments.isEmpty()) keepPlaybackInKeptRanges(seconds);
}

void VideoEditorSheet::keepPlaybackInKeptRanges(double seconds)
{
    // A pauseAndSeek step pauses before seeking; any other step except none only seeks.
    const TrimSegments::PreviewStep step = TrimSegments::previewStep(m_segments, seconds);
    if (step.kind == TrimSegments::PreviewStep::Kind::pauseAndSeek) m_controller->pause();
    if (step.kind != TrimSegments::PreviewStep::Kind::none) m_controller->seek(step.target);
}

// ---- editing ----

void VideoEditorSheet::splitAtPlayhead()
{
    // splitAt yields the new range's id only when the playhead lies inside a range that can be
    // split; that range becomes the selection.
    if (const auto id = TrimSegments::splitAt(m_segments, m_controller->currentTime())) {
        m_selected = *id;
        segmentsChanged();
    }
}

void VideoEditorSheet::addRange()
{
    // The added range is selected, and the playhead moves to its start after the list has been
    // refreshed.
    if (const auto added = TrimSegments::addRange(m_segments, m_totalDuration, m_controller->currentTime())) {
        m_selected = added->id;
        segmentsChanged();
        m_controller->seek(added->start);
    }
}

void VideoEditorSheet::removeSegment(const QUuid &id)
{
    // TrimSegments::remove also updates m_selected; nothing is refreshed when it reports no
    // change.
    if (TrimSegments::remove(m_segments, id, m_selected)) segmentsChanged();
}

void VideoEditorSheet::removeSelectedRange()
{
    if (m_selected) removeSegment(*m_selected);
}

void VideoEditorSheet::resetSegments()
{
    // Without a known duration there is no full range to reset to.
    if (!(m_totalDuration > 0)) return;
    const VideoClipSegment full = VideoClipSegment::make(0, m_totalDuration);
    m_segments = {full};
    m_selected = full.id;
    segmentsChanged();
}

void VideoEditorSheet::selectSegment(const VideoClipSegment &segment)
{
    m_selected = segment.id;
    segmentsChanged();
    m_controller->seek(segment.start);
}

void VideoEditorSheet::setPreviewKeptOnly(bool on)
{
    // Only the flag is stored; the next time tick applies it, and refresh mirrors it onto the
    // switch.
    m_previewKeptOnly = on;
}

void VideoEditorSheet::setExportPreset(TrimExportPreset preset)
{
    m_preset = preset;
    // Setting the index emits currentIndexChanged, which calls back here; the comparison stops
    // that loop after one pass. setSaveMode does the same.
    if (m_presetPicker->currentIndex() != int(preset)) m_presetPicker->setCurrentIndex(int(preset));
    refresh();
}

void VideoEditorSheet::setSaveMode(TrimSaveMode mode)
{
    m_saveMode = mode;
    if (m_saveModePicker->currentIndex() != int(mode)) m_saveModePicker->setCurrentIndex(int(mode));
    refresh();
}

// ---- export ----

void VideoEditorSheet::startExport()
{
    // Starting the bar at 0.02 shows movement before the first progress event arrives.
    if (m_isExporting || m_segments.isEmpty() || !(m_totalDuration > 0) || !hasFFmpeg()) return;
    m_controller->pause();
    m_isExporting = true;
    m_exportProgress = 0.02;
    m_exportStage = tr_("trim.stageExporting");
    refresh();

    // The job reports to the application state, which outlives this sheet: a result that is
    // put in place after the user cancelled or closed still reaches the library.
    QObject *owner = m_state ? static_cast<QObject *>(m_state.data()) : static_cast<QObject *>(this);
    TrimExportJob *job = VideoTrimExportService::start(m_video, sortedSegments(), m_preset, m_saveMode, owner,
                                                       m_exportOptions);
    m_job = job;
    // The per-job flag is captured by the handler, so progress and failure state from a cancelled
    // job are ignored even after the sheet starts another export.
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    m_jobCancelled = cancelled;
    QPointer<VideoEditorSheet> self(this);
    QPointer<AppState> state = m_state;
    const VideoFile source = m_video;
    job->onEvent(owner, [self, state, source, cancelled](const TrimExportEvent &e) {
        // Progress updates the sheet only while it exists and the job was not cancelled.
        const bool live = self && !*cancelled;
        switch (e.kind) {
        case TrimExportEvent::Kind::progress:
            if (live) {
                self->m_exportProgress = e.fraction;
                self->m_exportStage = e.stage;
                self->refresh();
            }
            break;
        case TrimExportEvent::Kind::completed:
            // A completed export always reaches the state, even after a cancel, because the file
            // it made is real.
            if (self) self->m_isExporting = false;
            if (state) {
                state->applyTrimExport(source, e.outputURL, e.outputSize, e.replacedOriginal, e.message);
                // The file the sheet edits has been dealt with: the sheet closes.
                if (state->videoPendingEdit() && state->videoPendingEdit()->id == source.id)
                    state->setVideoPendingEdit(std::nullopt);
            }
            break;
        case TrimExportEvent::Kind::failed:
            // The job stays silent about failures once cancelled, except those that leave
            // files somewhere the user must be told about.
            if (self && !*cancelled) {
                self->m_isExporting = false;
                self->refresh();
            }
            // The failure toast is shown whether or not the sheet still exists.
            if (state) state->showToast(e.message, true, false);
            break;
        }
    });
    // The job deletes itself once it finishes, so m_job is a guarded pointer that may go null.
    connect(job, &TrimExportJob::finished, job, &QObject::deleteLater);
}

void VideoEditorSheet::cancelExport()
{
    // The flag is raised before the job is told to cancel, so events it queues meanwhile are
    // already ignored.
    if (m_jobCancelled) *m_jobCancelled = true;
    if (m_job) m_job->cancel();
    m_isExporting = false;
    refresh();
}

void VideoEditorSheet::closeEditor()
{
    if (m_isExporting) cancelExport();
    m_controller->pause();
    // When the state holds a pending edit, clearing it is how the sheet closes; otherwise the
    // dialog is rejected directly.
    if (m_state && m_state->videoPendingEdit()) m_state->setVideoPendingEdit(std::nullopt);
    else reject();
}

void VideoEditorSheet::teardown()
{
    // Teardown runs once no matter how many of the destructor, done and closeEvent reach it.
    if (m_tornDown) return;
    m_tornDown = true;
    *m_stopFrames = true;
    if (m_isExporting) cancelExport();
    if (m_controller) m_controller->teardown();
}

void VideoEditorSheet::done(int result)
{
    // Both done and closeEvent tear down first, so whichever route closes the dialog stops
    // playback and background work before Qt finishes closing it.
    teardown();
    QDialog::done(result);
}

void VideoEditorSheet::closeEvent(QCloseEvent *event)
{
    teardown();
    QDialog::closeEvent(event);
}
