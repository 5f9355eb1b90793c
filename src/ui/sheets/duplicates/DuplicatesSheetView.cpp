/*
 * Finds duplicate videos in the library, shows each group as a card of rows, lets the user mark
 * members and moves the marked ones to Trash. The exact tab runs a background scan that the
 * constructor queues; its progress and final events arrive in applyScanEvent. The similar tab
 * computes similarity pairs once, on a detached thread, into a shared future, then filters them on
 * a second thread for each slider value and posts the groups back tagged with a generation number.
 * Groups, marks (m_selectedForTrash) and m_listDirty are shared by every path, and every path ends
 * in refresh. refresh picks the page by contentState, rebuilds the cards in batches when the list
 * is dirty, and applyAgainstLibrary prunes groups and marks whenever the library changes. Trash
 * goes through trashSelected, then askToTrashSimilar (similar tab) or trashMarked straight away,
 * and checkMarked is asked again just before the move.
 */
#include "ui/sheets/duplicates/DuplicatesSheetView.h"

#include "library/FileNames.h"
#include "platform/DesktopServices.h"
#include "ui/Controls.h"
#include "ui/LinearTheme.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSlider>
#include <QStackedWidget>
#include <QVBoxLayout>

#include <cmath>
#include <thread>

namespace {

// Thin wrapper over LinearTheme::font, so every label of the sheet takes its font the same way;
// weight defaults to Normal and design to standard.
QFont sheetFont(qreal size, QFont::Weight weight = QFont::Normal, LinearTheme::Design design = LinearTheme::Design::standard)
{
    return LinearTheme::font(size, weight, design);
}

// Builds a CSS rgba() string for the style sheets below; the alpha is the 0–1 fraction from
// alphaF, so an opaque pure red becomes "rgba(255,0,0,1)".
QString colorCss(const QColor &c)
{
    return QStringLiteral("rgba(%1,%2,%3,%4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alphaF());
}

// Takes the colour by value, so the caller's colour is untouched; the alpha is replaced, not
// multiplied, so a half-transparent input given 0.12 ends at 0.12.
QColor withAlpha(QColor c, qreal a)
{
    c.setAlphaF(a);
    return c;
}

// A symbol in a fixed colour as a label.
class SymbolLabel : public QWidget {
public:
    // The fixed size is the symbol size rounded up to whole pixels (12.5 gives 13×13). The colour
    // is a function of the palette, so each paint picks the colour of the current theme.
    SymbolLabel(const QString &symbol, qreal size, std::function<QColor(const LinearPalette &)> color, QWidget *parent = nullptr)
        : QWidget(parent), m_symbol(symbol), m_size(size), m_color(std::move(color))
    {
        setFixedSize(int(std::ceil(size)), int(std::ceil(size)));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        // The pixmap is asked for at every paint with the current palette and device pixel ratio,
        // so it follows a theme change and stays sharp on high-density screens.
        p.drawPixmap(rect(), LinearTheme::symbolPixmap(m_symbol, m_size, m_color(LinearPalette::of(this)), devicePixelRatioF()));
    }

private:
    QString m_symbol;
    qreal m_size;
    std::function<QColor(const LinearPalette &)> m_color;
};

// The icon tile of the header: the symbol on a rounded accent square.
class IconTile : public QWidget {
public:
    // The tile is always 32×32; paintEvent draws an 18-pixel symbol inside it.
    explicit IconTile(QWidget *parent) : QWidget(parent) { setFixedSize(32, 32); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const LinearPalette pal = LinearPalette::of(this);
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        // The square is the accent colour at 12% opacity, with the symbol drawn over it in full
        // accent.
        p.setBrush(withAlpha(pal.accent(), 0.12));
        p.drawRoundedRect(rect(), 8, 8);
        // An inset of 7 on each side centres the 18-pixel symbol in the 32-pixel tile: (32 − 18) /
        // 2 = 7.
        const QRect icon(7, 7, 18, 18);
        p.drawPixmap(icon, LinearTheme::symbolPixmap(QStringLiteral("square.on.square.dashed"), 18, pal.accent(), devicePixelRatioF()));
    }
};

// One video of a group card.
class GroupRow : public QWidget {
public:
    // `index` 0 is the kept member, labelled as the original; `copy` says whether copiesOf put
    // this video among the copies; `last` suppresses the divider under the card's final row.
    GroupRow(int index, const VideoFile &video, bool copy, bool last, AppLanguage language, QWidget *parent)
        : QWidget(parent), m_id(video.id), m_last(last)
    {
        setObjectName(QStringLiteral("groupRow"));
        auto *row = new QHBoxLayout(this);
        row->setContentsMargins(12, 8, 12, 8);
        row->setSpacing(10);
        m_check = new QCheckBox(this);
        m_check->setObjectName(QStringLiteral("markCheckBox"));
        // The video id is stored on the check box as a property, so the box can be matched to its
        // video from outside the row.
        m_check->setProperty("videoID", video.id);
        row->addWidget(m_check);
        auto *texts = new QVBoxLayout;
        texts->setSpacing(2);
        auto *line = new QHBoxLayout;
        line->setSpacing(6);
        auto *name = new ThemedLabel(FileNames::display(video.name), sheetFont(12.5, QFont::Medium), Tone::label, this);
        name->setElideMode(Qt::ElideRight);
        line->addWidget(name, 0);
        // The first member of every group is the one treated as kept, matching copiesOf, which
        // never lists index 0.
        const bool keep = index == 0;
        m_role = new QLabel(L10n::text(keep ? QStringLiteral("dup.original") : QStringLiteral("dup.copy"), language), this);
        m_role->setObjectName(QStringLiteral("roleLabel"));
        m_role->setFont(sheetFont(10, QFont::DemiBold));
        // A member that is no copy of the kept video (only like another member) is not called
        // one: the labels name exactly what Auto-Select marks.
        m_role->setVisible(keep || copy);
        // Remembered so styleRole can pick green or orange again when the palette changes.
        m_keep = keep;
        line->addWidget(m_role, 0);
        line->addStretch(1);
        texts->addLayout(line);
        auto *path = new ThemedLabel(FileNames::display(video.directoryPath), sheetFont(11, QFont::Normal, LinearTheme::Design::monospaced),
                                     Tone::secondary, this);
        // Eliding in the middle keeps both the start of a long folder path and its last folders
        // visible.
        path->setElideMode(Qt::ElideMiddle);
        texts->addWidget(path);
        row->addLayout(texts, 1);
        auto *size = new ThemedLabel(formatByteCount(video.fileSize), sheetFont(11, QFont::Medium), Tone::secondary, this);
        row->addWidget(size);
        PlainButton::Look look;
        look.symbol = QStringLiteral("arrow.up.forward.square");
        look.symbolSize = 12;
        look.symbolTone = Tone::secondary;
        look.padding = QMarginsF(2, 2, 2, 2);
        auto *reveal = new PlainButton(look, {}, this);
        reveal->setObjectName(QStringLiteral("revealButton"));
        reveal->setToolTip(L10n::text(QStringLiteral("inspector.revealFinder"), language));
        const QUrl url = video.url();
        // Only the URL is captured, by value, so the click handler needs nothing of the row or the
        // VideoFile later.
        connect(reveal, &QAbstractButton::clicked, this, [url] { DesktopServices::revealInFileManager({url}); });
        row->addWidget(reveal);
        // Called last, after m_keep is set and m_role exists, since styleRole reads both.
        styleRole();
    }
    QCheckBox *check() const { return m_check; }
    const QString &id() const { return m_id; }
    // Uses isVisibleTo(this) rather than isVisible, so the result is right even before the row is
    // on screen; a hidden label yields an empty string.
    QString roleText() const { return m_role->isVisibleTo(this) ? m_role->text() : QString(); }
    // Setting the box with its signals blocked keeps a mark set by the sheet from emitting
    // toggled, which would go back through markToggled into the sheet's setMarked; update()
    // repaints the red tint either way.
    void setMarked(bool marked)
    {
        if (m_check->isChecked() != marked) {
            QSignalBlocker block(m_check);
            m_check->setChecked(marked);
        }
        update();
    }
    // Green for the kept member, orange for a copy, on a background of the same colour at 14%
    // opacity. The colours are baked into the style sheet, so they must be rebuilt on palette
    // change.
    void styleRole()
    {
        const LinearPalette pal = LinearPalette::of(this);
        const QColor c = m_keep ? pal.systemGreen() : pal.systemOrange();
        m_role->setStyleSheet(QStringLiteral("QLabel#roleLabel { color: %1; background: %2; border-radius: 7px; padding: 1px 6px; }")
                                  .arg(colorCss(c), colorCss(withAlpha(c, 0.14))));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        const LinearPalette pal = LinearPalette::of(this);
        // A marked row gets a faint red wash (6% opacity), repainted through the update() in
        // setMarked.
        if (m_check->isChecked()) p.fillRect(rect(), withAlpha(pal.systemRed(), 0.06));
        // The divider under every row but the last, inset past the checkbox.
        if (!m_last) p.fillRect(QRectF(36, height() - 1, width() - 36, 1), pal.separator());
    }
    // Re-applies the role style on a palette change, since the style sheet holds fixed colours
    // from the old palette.
    void changeEvent(QEvent *event) override
    {
        if (event->type() == QEvent::PaletteChange) styleRole();
        QWidget::changeEvent(event);
    }

private:
    QString m_id;
    bool m_last;
    bool m_keep = false;
    QCheckBox *m_check;
    QLabel *m_role;
};

// The members a group calls copies: of identical files every one but the first; of similar
// ones only those that look like the first themselves (a member joined to it only through
// other members may look quite different). The labels and Auto-Select both read this.
QSet<QString> copiesOf(const DuplicateVideoGroup &g)
{
    QSet<QString> ids;
    // Starts at 1 so the kept member is never called a copy; for three identical files the set
    // holds the ids of members 1 and 2, and a group of one gives an empty set.
    for (qsizetype i = 1; i < g.videos.size(); ++i) ids.insert(g.videos[i].id);
    return ids;
}

QSet<QString> copiesOf(const SimilarVideoGroup &g)
{
    // A group of one member or none has no copies; otherwise only the members that linkedTo
    // reports for the first member are called copies.
    return g.videos.size() > 1 ? g.linkedTo(g.videos.first().id) : QSet<QString>{};
}

// Rounds a 0–1 fraction to a whole percent: 0.876 gives 88, 0.994 gives 99.
int roundPercent(double fraction) { return int(std::round(fraction * 100.0)); }

// The members still in the library. A member whose file the library now records with
// another size (replaced by a trimmed or compressed result) is no copy of the others.
template <typename Group>
QList<Group> keepPresent(const QList<Group> &groups, const QHash<QString, qint64> &present, bool sameSize)
{
    // Each group is taken by value so its member list can be replaced. With sameSize, a member
    // whose recorded size differs is dropped. For example, A, B and C at 10 MB with B now recorded
    // at 6 MB leaves A and C. If C were gone too, the group would fall under two members and leave
    // the result entirely.
    QList<Group> out;
    for (Group g : groups) {
        QList<VideoFile> kept;
        for (const VideoFile &v : g.videos) {
            const auto it = present.constFind(v.id);
            // A member stays only when the library still has its id and, for exact groups, when
            // the recorded size equals the scanned one.
            if (it != present.cend() && (!sameSize || *it == v.fileSize)) kept.append(v);
        }
        // A group of one member compares with nothing, so it is dropped rather than shown.
        if (kept.size() < 2) continue;
        g.videos = kept;
        out.append(g);
    }
    return out;
}

} // namespace

// ---- group card ----

DuplicateGroupCard::DuplicateGroupCard(const QString &title, const QString &detail, const QList<VideoFile> &videos,
                                       const QSet<QString> &copies, AppLanguage language, QWidget *parent)
    : QWidget(parent), m_title(title), m_detail(detail)
{
    // The header and divider get object names because paintEvent looks them up by name to fill
    // their areas.
    setObjectName(QStringLiteral("groupCard"));
    auto *col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("cardHeader"));
    auto *h = new QHBoxLayout(header);
    h->setContentsMargins(12, 8, 12, 8);
    h->addWidget(new ThemedLabel(title, sheetFont(11.5, QFont::DemiBold), Tone::label, header));
    h->addStretch(1);
    h->addWidget(new ThemedLabel(detail, sheetFont(11, QFont::Medium), Tone::secondary, header));
    col->addWidget(header);
    auto *divider = new QWidget(this);
    divider->setObjectName(QStringLiteral("cardDivider"));
    divider->setFixedHeight(1);
    col->addWidget(divider);
    for (qsizetype i = 0; i < videos.size(); ++i) {
        // The row's position decides the kept member (index 0) and the last row (no divider);
        // `copies` decides whether the orange copy label shows.
        auto *row = new GroupRow(int(i), videos[i], copies.contains(videos[i].id), i + 1 == videos.size(), language, this);
        // The id is captured per row, by value, so each toggle reaches the sheet as markToggled
        // with that row's video id.
        connect(row->check(), &QCheckBox::toggled, this, [this, id = videos[i].id](bool on) { emit markToggled(id, on); });
        col->addWidget(row);
    }
}

// Walks the card's own children and keeps those that are rows, in the order they were created,
// which is the order of the rows on screen.
QList<QAbstractButton *> DuplicateGroupCard::checkBoxes() const
{
    QList<QAbstractButton *> out;
    for (QObject *o : children())
        if (auto *row = dynamic_cast<GroupRow *>(o)) out.append(row->check());
    return out;
}

// Gives one entry per row in row order; the entry is empty where the role label is hidden.
QStringList DuplicateGroupCard::roleTexts() const
{
    QStringList out;
    for (QObject *o : children())
        if (auto *row = dynamic_cast<GroupRow *>(o)) out.append(row->roleText());
    return out;
}

// Checks exactly the rows whose id is in `marked` and unchecks the rest; no toggle signals go out,
// because setMarked blocks them.
void DuplicateGroupCard::setMarks(const QSet<QString> &marked)
{
    for (QObject *o : children())
        if (auto *row = dynamic_cast<GroupRow *>(o)) row->setMarked(marked.contains(row->id()));
}

// Clips to the rounded outline so the header fill and divider do not square off the corners. The
// half-pixel inset puts the one-pixel border on pixel centres, so it is drawn crisply.
void DuplicateGroupCard::paintEvent(QPaintEvent *)
{
    const LinearPalette pal = LinearPalette::of(this);
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 10, 10);
    p.setClipPath(shape);
    // The header and divider widgets paint nothing themselves; their areas are filled here, found
    // by object name.
    if (auto *header = findChild<QWidget *>(QStringLiteral("cardHeader"))) p.fillRect(header->geometry(), pal.controlBackground());
    if (auto *divider = findChild<QWidget *>(QStringLiteral("cardDivider"))) p.fillRect(divider->geometry(), pal.separator());
    // Clipping is turned off before the outline is stroked, so the full pen width is drawn and not
    // just its inner half.
    p.setClipping(false);
    p.setPen(QPen(pal.separator(), 1));
    p.setBrush(Qt::NoBrush);
    p.drawPath(shape);
}

// ---- the sheet ----

DuplicatesSheetView::DuplicatesSheetView(AppState *state, QWidget *parent) : QDialog(parent), m_state(state)
{
    // The sheet has one fixed size; the word-wrapped labels and fixed widths below are sized to
    // fit it.
    setFixedSize(740, 560);
    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    // Header.
    auto *header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    header->setSpacing(12);
    header->addWidget(new IconTile(this));
    auto *titles = new QVBoxLayout;
    titles->setSpacing(2);
    // Texts start empty; retranslate fills them, and fills them again when the language changes.
    m_title = new ThemedLabel({}, sheetFont(15, QFont::DemiBold), Tone::label, this);
    m_subtitle = new ThemedLabel({}, sheetFont(11.5), Tone::secondary, this);
    // Beside a wide summary badge the subtitle takes a second line rather than losing words.
    m_subtitle->setWordWrap(true, 2);
    titles->addWidget(m_title);
    titles->addWidget(m_subtitle);
    header->addLayout(titles);
    header->addStretch(1);
    m_summary = new QLabel(this);
    m_summary->setObjectName(QStringLiteral("summaryBadge"));
    m_summary->setFont(sheetFont(11.5, QFont::Medium));
    header->addWidget(m_summary);
    PlainButton::Look closeLook;
    closeLook.symbol = QStringLiteral("xmark");
    closeLook.symbolSize = 11;
    closeLook.circle = true;
    closeLook.padding = QMarginsF(6.5, 6.5, 6.5, 6.5);
    // The close button's fill ignores its bool argument, so it looks the same in every state that
    // argument describes.
    closeLook.fill = [](const LinearPalette &p, bool) { return p.neutral(0.06, 0.06); };
    m_close = new PlainButton(closeLook, {}, this);
    m_close->setObjectName(QStringLiteral("closeButton"));
    m_close->setFixedSize(24, 24);
    connect(m_close, &QAbstractButton::clicked, this, &DuplicatesSheetView::closeSheet);
    header->addWidget(m_close);
    root->addLayout(header);

    // Tab bar and similarity control.
    auto *tabs = new QHBoxLayout;
    tabs->setContentsMargins(16, 0, 16, 12);
    tabs->setSpacing(12);
    auto *segments = new QWidget(this);
    segments->setObjectName(QStringLiteral("tabPicker"));
    segments->setFixedWidth(340);
    auto *seg = new QHBoxLayout(segments);
    seg->setContentsMargins(0, 0, 0, 0);
    seg->setSpacing(0);
    // Checkable, auto-exclusive buttons with the same parent act as a two-way segmented control;
    // refresh styles them through their parent and keeps their checked state in line with the
    // active tab.
    auto makeSegment = [&](const char *name) {
        auto *b = new QPushButton(segments);
        b->setObjectName(QLatin1String(name));
        b->setCheckable(true);
        b->setAutoExclusive(true);
        b->setFont(sheetFont(11.5, QFont::Medium));
        seg->addWidget(b, 1);
        return b;
    };
    m_tabExact = makeSegment("tabExact");
    m_tabSimilar = makeSegment("tabSimilar");
    // Only the starting look; refresh sets both buttons from m_activeTab, with signals blocked.
    m_tabExact->setChecked(true);
    connect(m_tabExact, &QAbstractButton::clicked, this, [this] { setActiveTab(DuplicateTab::exact); });
    connect(m_tabSimilar, &QAbstractButton::clicked, this, [this] { setActiveTab(DuplicateTab::similar); });
    tabs->addWidget(segments);
    tabs->addStretch(1);
    m_similarityControl = new QWidget(this);
    auto *sim = new QHBoxLayout(m_similarityControl);
    sim->setContentsMargins(0, 0, 0, 0);
    sim->setSpacing(8);
    m_similarityLabel = new QLabel(m_similarityControl);
    m_similarityLabel->setObjectName(QStringLiteral("similarityLabel"));
    m_similarityLabel->setFont(sheetFont(11, QFont::Medium));
    m_slider = new QSlider(Qt::Horizontal, m_similarityControl);
    m_slider->setObjectName(QStringLiteral("similaritySlider"));
    // The slider covers kMinPercent to kMaxPercent, the same bounds setSimilarityPercent clamps
    // to. A page step of 1 means a click on the track moves one percent, as the arrow keys do.
    m_slider->setRange(kMinPercent, kMaxPercent);
    m_slider->setSingleStep(1);
    m_slider->setPageStep(1);
    m_slider->setValue(m_percent);
    m_slider->setFixedWidth(110);
    // Every value change lands in setSimilarityPercent, which starts a new similar search unless
    // the value is unchanged.
    connect(m_slider, &QSlider::valueChanged, this, &DuplicatesSheetView::setSimilarityPercent);
    sim->addWidget(m_similarityLabel);
    sim->addWidget(m_slider);
    tabs->addWidget(m_similarityControl);
    root->addLayout(tabs);

    // Dividers are one-pixel widgets named "divider" that paint nothing themselves; the sheet's
    // paintEvent fills the direct children of that name with the separator colour.
    auto divider = [this] {
        auto *d = new QWidget(this);
        d->setObjectName(QStringLiteral("divider"));
        d->setFixedHeight(1);
        return d;
    };
    root->addWidget(divider());

    // Content pages.
    m_stack = new QStackedWidget(this);
    // Adds a leading stretch; each page adds its own trailing stretch after its widgets, so the
    // content sits centred vertically.
    auto centred = [this](QWidget *page, int spacing) {
        auto *col = new QVBoxLayout(page);
        col->setSpacing(spacing);
        col->addStretch(1);
        return col;
    };
    {
        auto *page = new QWidget;
        // Every page's object name is one of the strings contentState returns, and refresh shows
        // the page whose name matches, so a name here and the string there must change together.
        page->setObjectName(QStringLiteral("exactScanning"));
        auto *col = centred(page, 14);
        m_progress = new QProgressBar(page);
        // The range is 0–1000, so the scan fraction is shown in tenths of a percent: 0.02 becomes
        // 20 and 0.5 becomes 500.
        m_progress->setRange(0, 1000);
        m_progress->setTextVisible(false);
        m_progress->setFixedWidth(280);
        col->addWidget(m_progress, 0, Qt::AlignHCenter);
        m_scanningText = new ThemedLabel({}, sheetFont(13, QFont::Medium), Tone::label, page);
        col->addWidget(m_scanningText, 0, Qt::AlignHCenter);
        m_stageText = new ThemedLabel({}, sheetFont(11.5), Tone::secondary, page);
        m_stageText->setObjectName(QStringLiteral("stageText"));
        col->addWidget(m_stageText, 0, Qt::AlignHCenter);
        col->addStretch(1);
        m_stack->addWidget(page);
    }
    {
        auto *page = new QWidget;
        page->setObjectName(QStringLiteral("similarScanning"));
        auto *col = centred(page, 12);
        auto *busy = new QProgressBar(page);
        // A range of 0 to 0 makes the bar a busy indicator, since the similar search sends no
        // progress.
        busy->setRange(0, 0);
        busy->setTextVisible(false);
        busy->setFixedWidth(120);
        col->addWidget(busy, 0, Qt::AlignHCenter);
        m_similarScanningText = new ThemedLabel({}, sheetFont(13, QFont::Medium), Tone::label, page);
        col->addWidget(m_similarScanningText, 0, Qt::AlignHCenter);
        col->addStretch(1);
        m_stack->addWidget(page);
    }
    {
        auto *page = new QWidget;
        page->setObjectName(QStringLiteral("needIndex"));
        auto *col = centred(page, 12);
        col->addWidget(new SymbolLabel(QStringLiteral("sparkle.magnifyingglass"), 32,
                                       [](const LinearPalette &p) { return p.secondaryLabel(); }, page),
                       0, Qt::AlignHCenter);
        m_needIndexText = new ThemedLabel({}, sheetFont(13), Tone::secondary, page);
        m_needIndexText->setWordWrap(true);
        m_needIndexText->setAlignment(Qt::AlignHCenter | Qt::AlignVCenter);
        m_needIndexText->setFixedWidth(380);
        col->addWidget(m_needIndexText, 0, Qt::AlignHCenter);
        auto *button = new QPushButton(page);
        button->setObjectName(QStringLiteral("indexNowButton"));
        button->setDefault(true);
        m_indexNow = button;
        // The button starts AI indexing (if the state needs it) and closes the sheet, because
        // similar groups need indexed videos before anything can be compared.
        connect(button, &QPushButton::clicked, this, [this] {
            if (m_state) m_state->startAIIndexingIfNeeded();
            closeSheet();
        });
        col->addWidget(button, 0, Qt::AlignHCenter);
        col->addStretch(1);
        m_stack->addWidget(page);
    }
    {
        auto *page = new QWidget;
        page->setObjectName(QStringLiteral("empty"));
        auto *col = centred(page, 10);
        col->addWidget(new SymbolLabel(QStringLiteral("checkmark.seal.fill"), 36,
                                       [](const LinearPalette &p) { return p.systemGreen(); }, page),
                       0, Qt::AlignHCenter);
        m_emptyTitle = new ThemedLabel({}, sheetFont(15, QFont::DemiBold), Tone::label, page);
        m_emptySubtitle = new ThemedLabel({}, sheetFont(12.5), Tone::secondary, page);
        col->addWidget(m_emptyTitle, 0, Qt::AlignHCenter);
        col->addWidget(m_emptySubtitle, 0, Qt::AlignHCenter);
        col->addStretch(1);
        m_stack->addWidget(page);
    }
    {
        m_scroll = new QScrollArea;
        // The scroll area is the "list" page; the cards go into m_listBody above its trailing
        // stretch.
        m_scroll->setObjectName(QStringLiteral("list"));
        m_scroll->setWidgetResizable(true);
        m_scroll->setFrameShape(QFrame::NoFrame);
        m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        // The vertical bar is always shown, so the cards' width is the same whether or not the
        // list overflows.
        m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        m_listBody = new QWidget;
        m_listBody->setObjectName(QStringLiteral("listBody"));
        m_listLayout = new QVBoxLayout(m_listBody);
        m_listLayout->setContentsMargins(16, 16, 16, 16);
        m_listLayout->setSpacing(12);
        m_listLayout->addStretch(1);
        m_scroll->setWidget(m_listBody);
        // Both the viewport and the body are left unfilled, so the background the sheet paints
        // itself shows through the list.
        m_scroll->viewport()->setAutoFillBackground(false);
        m_listBody->setAutoFillBackground(false);
        // Cards are built as the list scrolls towards its end.
        connect(m_scroll->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
            // Within 400 pixels of the bottom, another batch of cards is built. appendCards stops
            // at the group count, so further scrolling at the end adds nothing.
            if (value >= m_scroll->verticalScrollBar()->maximum() - 400) appendCards(kCardBatch);
        });
        m_stack->addWidget(m_scroll);
    }
    root->addWidget(m_stack, 1);
    root->addWidget(divider());

    // Footer.
    auto *footer = new QHBoxLayout;
    footer->setContentsMargins(16, 12, 16, 12);
    footer->setSpacing(10);
    // The footer buttons are not auto-default, so Return does not run Auto-Select, Trash or Close
    // by accident.
    const auto footerButton = [this, footer](const char *name, void (DuplicatesSheetView::*action)()) {
        auto *button = new QPushButton(this);
        button->setObjectName(QLatin1String(name));
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this, action);
        footer->addWidget(button);
        return button;
    };
    m_autoSelect = footerButton("autoSelectButton", &DuplicatesSheetView::autoSelectCopies);
    m_footerNote = new ThemedLabel({}, sheetFont(11), Tone::secondary, this);
    m_footerNote->setObjectName(QStringLiteral("footerNote"));
    footer->addWidget(m_footerNote);
    footer->addStretch(1);
    // The trash button comes and goes with the marks, so it stands left of "Close": Close keeps
    // its corner, and a click aimed at it never lands on the trash button. Its room is kept
    // while it is hidden, so the footer's height (and Close) never shifts.
    m_trash = footerButton("trashButton", &DuplicatesSheetView::trashSelected);
    // The hidden trash button keeps its room in the layout through the size policy.
    QSizePolicy keepRoom = m_trash->sizePolicy();
    keepRoom.setRetainSizeWhenHidden(true);
    m_trash->setSizePolicy(keepRoom);
    m_done = footerButton("doneButton", &DuplicatesSheetView::closeSheet);
    // What the last Trash move left where it was and why, over the whole width: it may name
    // several reasons, and longer languages need the room.
    auto *trashNoteRow = new QHBoxLayout;
    trashNoteRow->setContentsMargins(16, 10, 16, 0);
    m_trashNote = new ThemedLabel({}, sheetFont(11), Tone::red, this);
    m_trashNote->setObjectName(QStringLiteral("trashResultNote"));
    m_trashNote->setWordWrap(true, 3);
    m_trashNote->hide();
    trashNoteRow->addWidget(m_trashNote);
    root->addLayout(trashNoteRow);
    root->addLayout(footer);

    // Without a state, no library signal is followed; every method that reads the state checks
    // m_state itself.
    if (m_state) {
        connect(m_state, &AppState::languageChanged, this, [this] {
            retranslate();
            // After a language change, the cards are rebuilt with the new titles and role labels.
            m_listDirty = true;
            refresh();
        });
        // Whatever leaves the library (a Trash move, a rescan) leaves the groups too.
        connect(m_state, &AppState::allVideosChanged, this, &DuplicatesSheetView::applyAgainstLibrary);
        // The indexed count decides whether the similar tab shows the need-index page, so a change
        // to it needs a refresh.
        connect(m_state, &AppState::indexedVideoCountChanged, this, &DuplicatesSheetView::refresh);
        // Pairs from another index are stale; the next search computes them again.
        connect(m_state, &AppState::aiIndexEntriesChanged, this, [this] { m_pairs = {}; });
        connect(m_state, &AppState::isMobileCLIPInstalledChanged, this, &DuplicatesSheetView::refresh);
    }
    retranslate();
    // The sheet is filled once before the first scan starts; the scan itself runs from a queued
    // call, after the constructor returns.
    refresh();
    // The exact scan starts as soon as the sheet is there; there is no scan button.
    QMetaObject::invokeMethod(this, &DuplicatesSheetView::startExactScan, Qt::QueuedConnection);
}

// A scan still running is cancelled when the sheet goes away.
DuplicatesSheetView::~DuplicatesSheetView() { cancelScan(); }

// Hiding the sheet cancels any exact scan in progress.
void DuplicatesSheetView::hideEvent(QHideEvent *event)
{
    cancelScan();
    QDialog::hideEvent(event);
}

void DuplicatesSheetView::changeEvent(QEvent *event)
{
    // The refresh is queued, so it runs after the palette change has been handled and rebuilds
    // every style sheet from the new palette.
    if (event->type() == QEvent::PaletteChange) QMetaObject::invokeMethod(this, &DuplicatesSheetView::refresh, Qt::QueuedConnection);
    QDialog::changeEvent(event);
}

void DuplicatesSheetView::paintEvent(QPaintEvent *)
{
    const LinearPalette pal = LinearPalette::of(this);
    QPainter p(this);
    p.fillRect(rect(), pal.windowBackground());
    // Only direct children named "divider" are filled, so the card dividers (named "cardDivider")
    // are left to the cards.
    for (QWidget *d : findChildren<QWidget *>(QStringLiteral("divider"), Qt::FindDirectChildrenOnly))
        p.fillRect(d->geometry(), pal.separator());
}

// ---- the exact scan ----

void DuplicatesSheetView::startExactScan()
{
    // Any earlier scan is cancelled first, so only one scan at a time feeds applyScanEvent.
    cancelScan();
    m_isScanning = true;
    // A small starting value (20 of 1000 on the bar) so the bar shows movement before the first
    // progress event.
    m_scanProgress = 0.02;
    refresh();
    // The scan reads a snapshot of the library as it is now; anything that changes meanwhile is
    // pruned later by applyAgainstLibrary when the result comes.
    const QList<VideoFile> snapshot = m_state ? m_state->allVideos() : QList<VideoFile>{};
    m_scanJob = DuplicateVideoService::startScan(snapshot, this);
    m_scanJob->onEvent(this, [this](const DuplicateScanEvent &e) { applyScanEvent(e); });
    // The job deletes itself once it has finished.
    connect(m_scanJob, &BackgroundJob::finished, m_scanJob, &QObject::deleteLater);
}

void DuplicatesSheetView::cancelScan()
{
    // Does nothing when there is no scan job.
    if (m_scanJob) m_scanJob->cancel();
}

void DuplicatesSheetView::applyScanEvent(const DuplicateScanEvent &event)
{
    // Progress events update only the bar and stage line and return early, so the frequent events
    // do not rebuild anything.
    if (event.kind == DuplicateScanEvent::Kind::progress) {
        // Many of these arrive while files are read: only the bar and the stage line change.
        m_scanProgress = event.fraction;
        m_scanStage = event.stage;
        m_progress->setValue(int(std::lround(m_scanProgress * 1000)));
        m_stageText->setText(m_scanStage);
        m_stageText->setVisible(!m_scanStage.isEmpty());
        return;
    }
    // Any event that is not progress is taken as the final result: it ends the scanning state and
    // marks the list for rebuilding.
    m_exactGroups = event.groups;
    m_unreadableCount = event.unreadableCount;
    m_isScanning = false;
    m_listDirty = true;
    // The library may have changed while the files were read.
    applyAgainstLibrary();
    // On the exact tab, the copies are marked straight away: every member but the first of each
    // group.
    if (m_activeTab == DuplicateTab::exact) autoSelectCopies();
    refresh();
}

// ---- similar search ----

void DuplicatesSheetView::startSimilarScan()
{
    m_isScanningSimilar = true;
    // Each search raises the generation, and applySimilarResult applies only a result carrying the
    // latest one.
    const quint64 generation = ++m_similarGeneration;
    const float threshold = float(similarityThreshold());
    if (!m_pairs.valid()) {
        // Pairs at the lowest threshold the slider offers, once; every later search, at
        // any slider value, only filters them.
        auto promise = std::make_shared<std::promise<std::shared_ptr<const SimilarityPairs>>>();
        m_pairs = promise->get_future().share();
        // The videos and index entries are copied out on the main thread and captured by value, so
        // the thread reads nothing of the state.
        const QList<VideoFile> videos = m_state ? m_state->allVideos() : QList<VideoFile>{};
        const VisualIndexMap entries = m_state ? m_state->aiIndexEntries() : VisualIndexMap{};
        std::thread([promise, videos, entries] {
            promise->set_value(std::make_shared<const SimilarityPairs>(
                DuplicateVideoService::similarPairs(videos, entries, float(kMinPercent / 100.0))));
        }).detach();
    }
    // The ids present now go to the filtering thread, which keeps only these members; later
    // changes are caught by applyAgainstLibrary.
    QSet<QString> present;
    if (m_state)
        for (const VideoFile &v : m_state->allVideos()) present.insert(v.id);
    // The sheet may be gone by the time the thread finishes; the QPointer is checked on the main
    // thread before the result is applied.
    QPointer<DuplicatesSheetView> self(this);
    auto pairs = m_pairs;
    // A thread of its own: it may wait a while for the pairs, and must not hold up the
    // shared pool (thumbnails, metadata) meanwhile.
    std::thread([self, pairs, threshold, present, generation] {
        // Blocks until the pairs thread has set its value; this is the wait that keeps the search
        // off the shared pool.
        const auto computed = pairs.get();
        QList<SimilarVideoGroup> groups = DuplicateVideoService::similarGroups(
            *computed, threshold, [&](const VideoFile &v) { return present.contains(v.id); });
        // Posted to the application object, queued, so the result is applied on the main thread;
        // if the sheet is gone, the null QPointer drops it.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [self, generation, groups = std::move(groups)]() mutable {
                if (self) self->applySimilarResult(generation, std::move(groups));
            },
            Qt::QueuedConnection);
    }).detach();
    // The similar page now shows its busy indicator, since m_isScanningSimilar is set.
    refresh();
}

void DuplicatesSheetView::applySimilarResult(quint64 generation, QList<SimilarVideoGroup> groups)
{
    // An older search that answers late is dropped; the newest one ends the searching state.
    if (generation != m_similarGeneration) return;
    // Only the latest search reaches this point; its groups replace the earlier ones, and the list
    // is rebuilt on the next refresh.
    m_similarGroups = std::move(groups);
    m_isScanningSimilar = false;
    m_listDirty = true;
    // Videos that only look alike are marked by the user alone (Auto-Select is there); marks
    // made on the groups of another threshold go with them.
    if (m_activeTab == DuplicateTab::similar) m_selectedForTrash.clear();
    // Members that left the library while the search ran are pruned, and marks on rows no longer
    // shown are removed.
    applyAgainstLibrary();
    refresh();
}

// ---- marks and totals ----

void DuplicatesSheetView::setActiveTab(DuplicateTab tab)
{
    // Choosing the tab already active keeps the marks and the last Trash note and only redraws.
    if (tab == m_activeTab) {
        refresh();
        return;
    }
    m_activeTab = tab;
    // The similar tab compares scenes, so it must not promise byte-exact results.
    m_subtitle->setText(L10n::text(QLatin1String(tab == DuplicateTab::similar ? "dup.subtitleSimilar" : "dup.subtitle"),
                                   m_state ? m_state->language() : AppLanguage::en));
    // A tab switch drops all marks and the last Trash note, since both belong to the groups of the
    // tab being left.
    m_selectedForTrash.clear();
    m_lastTrash = {};
    m_listDirty = true;
    // The similar tab starts a search (filtering cached pairs when there are any); the exact tab
    // marks its copies again.
    if (tab == DuplicateTab::similar)
        startSimilarScan();
    else
        autoSelectCopies();
    refresh();
}

void DuplicatesSheetView::setSimilarityPercent(int percent)
{
    // Out-of-range values are clamped; an unchanged value returns early, so the slider's own
    // signal after a programmatic change starts no second search.
    percent = std::clamp(percent, int(kMinPercent), int(kMaxPercent));
    if (percent == m_percent) return;
    m_percent = percent;
    // The slider is moved with its signals blocked, so it does not call back into this method.
    if (m_slider->value() != percent) {
        QSignalBlocker block(m_slider);
        m_slider->setValue(percent);
    }
    startSimilarScan();
}

// Reached from a row's check box through the card's markToggled; only the trash button and the
// cards' marks are redrawn, not the whole sheet.
void DuplicatesSheetView::setMarked(const QString &videoID, bool marked)
{
    if (marked)
        m_selectedForTrash.insert(videoID);
    else
        m_selectedForTrash.remove(videoID);
    refreshMarks();
}

void DuplicatesSheetView::autoSelectCopies()
{
    // The marks are replaced, not added to: the result is exactly the union of copiesOf over the
    // groups of the active tab, so marks made by hand elsewhere are dropped.
    QSet<QString> ids;
    if (m_activeTab == DuplicateTab::similar)
        for (const SimilarVideoGroup &g : m_similarGroups) ids.unite(copiesOf(g));
    else
        for (const DuplicateVideoGroup &g : m_exactGroups) ids.unite(copiesOf(g));
    m_selectedForTrash = ids;
    refreshMarks();
}

int DuplicatesSheetView::activeGroupCount() const
{
    return int(m_activeTab == DuplicateTab::similar ? m_similarGroups.size() : m_exactGroups.size());
}

// Exact groups free size × (members − 1): three copies of a 100 MB file free 200 MB. Similar
// groups leave the count to DuplicateVideoService::reclaimableBytes.
qint64 DuplicatesSheetView::reclaimableTotal() const
{
    qint64 sum = 0;
    if (m_activeTab == DuplicateTab::similar) {
        for (const SimilarVideoGroup &g : m_similarGroups) sum += DuplicateVideoService::reclaimableBytes(g.videos);
    } else {
        for (const DuplicateVideoGroup &g : m_exactGroups)
            if (g.videos.size() >= 2) sum += g.fileSize * qint64(g.videos.size() - 1);
    }
    return sum;
}

// Only members of the active tab's groups count, so a marked id that is in no shown group adds
// nothing; the order follows the groups and their rows.
QList<VideoFile> DuplicatesSheetView::markedVideos() const
{
    QList<VideoFile> out;
    auto collect = [&](const QList<VideoFile> &videos) {
        for (const VideoFile &v : videos)
            if (m_selectedForTrash.contains(v.id)) out.append(v);
    };
    if (m_activeTab == DuplicateTab::similar)
        for (const SimilarVideoGroup &g : m_similarGroups) collect(g.videos);
    else
        for (const DuplicateVideoGroup &g : m_exactGroups) collect(g.videos);
    return out;
}

// The size of exactly the videos markedVideos returns, so it matches the count on the trash
// button.
qint64 DuplicatesSheetView::selectedBytes() const
{
    qint64 sum = 0;
    for (const VideoFile &v : markedVideos()) sum += v.fileSize;
    return sum;
}

// ---- Trash ----

void DuplicatesSheetView::trashSelected()
{
    // Marks act only on the groups on screen.
    if (markedVideos().isEmpty() || !m_state || contentState() != QLatin1String("list")) return;
    // On the similar tab, the user is asked first, since those files are only alike; on the exact
    // tab, the marked copies are moved at once.
    if (m_activeTab == DuplicateTab::similar)
        askToTrashSimilar();
    else
        trashMarked();
}

// The exact groups are passed on both tabs. The presence test says a video is there when the
// library still holds its id, and is false without a state.
DuplicateVideoService::TrashCheck DuplicatesSheetView::checkMarked(const QList<VideoFile> &marked) const
{
    // Never every copy of an identical group, whichever tab marked them, and nothing that
    // changed on disk since the scan: asked of the disk now, not of the scan's results.
    return DuplicateVideoService::checkBeforeTrash(
        m_exactGroups, marked, [this](const VideoFile &v) { return m_state && m_state->videoWithID(v.id); });
}

namespace {

// "Kept as the last of its identical copies: 1 · …", for what a Trash move leaves where it is.
QStringList leftReasons(int changed, int gone, int heldBack, AppLanguage lang)
{
    // Each reason is added only when its count is above zero, in the order gone, changed, held
    // back. For example, gone 2, changed 0 and held back 1 gives two entries.
    QStringList out;
    const auto add = [&](const char *key, int count) {
        if (count > 0) out << L10n::text(QLatin1String(key), lang) + QStringLiteral(": ") + QString::number(count);
    };
    add("dup.leftGone", gone);
    add("dup.leftChanged", changed);
    add("dup.heldBack", heldBack);
    return out;
}

// Adds up the recorded file sizes of the given videos; an empty list gives 0.
qint64 bytesOf(const QList<VideoFile> &videos)
{
    qint64 sum = 0;
    for (const VideoFile &v : videos) sum += v.fileSize;
    return sum;
}

} // namespace

void DuplicatesSheetView::askToTrashSimilar()
{
    // While a confirmation is open, a second Trash click asks nothing.
    if (m_confirm) return;
    const AppLanguage lang = m_state->language();
    // The question names what will really go: the disk is asked first.
    const auto check = std::make_shared<const DuplicateVideoService::TrashCheck>(checkMarked(markedVideos()));
    // With nothing that could go, no question is asked: trashMarked records the outcome, and its
    // note says why nothing moved.
    if (check->toTrash.isEmpty()) {
        trashMarked(check.get()); // nothing to ask about: the result says why
        return;
    }
    auto *box = new QMessageBox(this);
    m_confirm = box;
    box->setObjectName(QStringLiteral("similarTrashConfirm"));
    // The box deletes itself when closed.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::WindowModal);
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(L10n::text(QStringLiteral("dup.confirmSimilarTitle"), lang));
    box->setText(L10n::text(QStringLiteral("dup.confirmSimilarTitle"), lang));
    // The question gives the count and size of what will really go, then one line per reason
    // something stays, then the closing note.
    QString text = L10n::counted(check->toTrash.size(), QStringLiteral("toolbar.videos"), lang) +
                   QStringLiteral(" \u00b7 ") + formatByteCount(bytesOf(check->toTrash));
    const QStringList left = leftReasons(int(check->changed.size()), int(check->gone.size()),
                                         int(check->heldBack.size()), lang);
    if (!left.isEmpty()) text += '\n' + left.join('\n');
    box->setInformativeText(text + QStringLiteral("\n\n") + L10n::text(QStringLiteral("dup.confirmSimilarNote"), lang));
    QPushButton *cancel = box->addButton(L10n::text(QStringLiteral("toolbar.cancel"), lang), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("confirmCancel"));
    QPushButton *confirm = box->addButton(L10n::text(QStringLiteral("dup.trashSelected"), lang), QMessageBox::DestructiveRole);
    confirm->setObjectName(QStringLiteral("confirmTrash"));
    // Return and Escape both keep the files: only a click on the red button trashes.
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // What was asked about is what goes: if the marks changed meanwhile, nothing goes.
    const QSet<QString> asked = m_selectedForTrash;
    connect(box, &QMessageBox::buttonClicked, this, [this, confirm, asked, check](QAbstractButton *b) {
        // Only the destructive button, with unchanged marks, moves anything; Cancel, Escape,
        // Return or changed marks leave every file where it is.
        if (b == confirm && asked == m_selectedForTrash) trashMarked(check.get());
    });
    // open() shows the box window-modal and returns at once; the answer arrives through
    // buttonClicked.
    box->open();
}

// Without `announced`, every marked video is checked and moved. With it, only the videos the
// confirmation named may go.
void DuplicatesSheetView::trashMarked(const DuplicateVideoService::TrashCheck *announced)
{
    QList<VideoFile> marked = markedVideos();
    if (marked.isEmpty() || !m_state) return;
    if (announced) {
        QSet<QString> told;
        for (const VideoFile &v : announced->toTrash) told.insert(v.id);
        // Marked videos the question did not name are dropped, so nothing goes that the user was
        // not told about.
        marked.removeIf([&](const VideoFile &v) { return !told.contains(v.id); });
    }
    // Asked again just before the move: the disk may have changed while the question was open.
    DuplicateVideoService::TrashCheck check = checkMarked(marked);
    // The reasons found when asking are merged with those found now, so videos already held back
    // at the question are still counted in the note; contains keeps a video from being counted
    // twice.
    if (announced) {
        const auto merge = [](QList<VideoFile> &into, const QList<VideoFile> &from) {
            for (const VideoFile &v : from)
                if (!into.contains(v)) into.append(v);
        };
        merge(check.changed, announced->changed);
        merge(check.gone, announced->gone);
        merge(check.heldBack, announced->heldBack);
    }
    const QList<VideoFile> &videos = check.toTrash;
    // The library is asked to move only what the fresh check allowed; an empty list moves nothing
    // but still records an outcome.
    if (!videos.isEmpty()) m_state->moveSelectedToTrash(videos);
    // Only files that really left the library leave the groups (the library change prunes
    // them); the others are counted and shown.
    TrashOutcome outcome;
    outcome.happened = true;
    // After the move, a video the library still holds counts as failed, any other as trashed: four
    // moved with one still present gives three trashed and one failed.
    for (const VideoFile &v : videos) ++(m_state->videoWithID(v.id) ? outcome.failed : outcome.trashed);
    outcome.changed = int(check.changed.size());
    outcome.gone = int(check.gone.size());
    outcome.heldBack = int(check.heldBack.size());
    m_lastTrash = outcome;
    // A member no longer on disk as it was scanned is no copy of anything the sheet knows.
    for (const VideoFile &v : std::as_const(check.changed)) m_dropped.insert(v.id);
    // The gone members join the changed ones in m_dropped, which applyAgainstLibrary leaves out of
    // every group from now on.
    for (const VideoFile &v : std::as_const(check.gone)) m_dropped.insert(v.id);
    // Marks are cleared after every move, whatever its outcome.
    m_selectedForTrash.clear();
    applyAgainstLibrary();
    // The list is rebuilt even when pruning changed nothing, so every row is unchecked.
    m_listDirty = true;
    refresh();
}

// Empty when no move has happened, or when one moved everything it was given; otherwise one part
// per reason and failures, with "nothing trashed" put first when no file went.
QString DuplicatesSheetView::trashResultText() const
{
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    const TrashOutcome &t = m_lastTrash;
    if (!t.happened) return {};
    QStringList parts = leftReasons(t.changed, t.gone, t.heldBack, lang);
    if (t.failed > 0) parts << L10n::counted(t.failed, QStringLiteral("dup.trashFailed"), lang);
    if (parts.isEmpty()) return {};
    const QString said = parts.join(QStringLiteral(" \u00b7 "));
    return t.trashed == 0 ? L10n::text(QStringLiteral("dup.nothingTrashed"), lang) + ' ' + said : said;
}

void DuplicatesSheetView::applyAgainstLibrary()
{
    if (!m_state) return;
    QHash<QString, qint64> present;
    // Ids in m_dropped are left out of `present`, so those members never come back into a group,
    // even while the library still lists them.
    for (const VideoFile &v : m_state->allVideos())
        if (!m_dropped.contains(v.id)) present.insert(v.id, v.fileSize);
    const auto exact = keepPresent(m_exactGroups, present, true);
    // Similar groups are pruned by presence only, since a resized member may still look alike.
    auto similar = keepPresent(m_similarGroups, present, false);
    for (SimilarVideoGroup &g : similar) {
        QList<std::pair<QString, QString>> links;
        // A link is kept only when both of its ends are still present.
        for (const auto &l : g.links)
            if (present.contains(l.first) && present.contains(l.second)) links.append(l);
        g.links = links;
    }
    // Marks live only on rows shown: a member that left its group (or the library) is unmarked.
    QSet<QString> shown;
    // The members of the active tab's pruned groups decide which marks survive.
    if (m_activeTab == DuplicateTab::similar)
        for (const SimilarVideoGroup &g : similar)
            for (const VideoFile &v : g.videos) shown.insert(v.id);
    else
        for (const DuplicateVideoGroup &g : exact)
            for (const VideoFile &v : g.videos) shown.insert(v.id);
    QSet<QString> marks;
    for (const QString &id : std::as_const(m_selectedForTrash))
        if (shown.contains(id)) marks.insert(id);
    // When nothing changed, it returns without refreshing. allVideosChanged and every result path
    // call this method, so without the check each call would rebuild the list.
    if (exact == m_exactGroups && similar == m_similarGroups && marks == m_selectedForTrash) return;
    m_exactGroups = exact;
    m_similarGroups = similar;
    m_selectedForTrash = marks;
    m_listDirty = true;
    refresh();
}

// Cancels any scan before rejecting the dialog.
void DuplicatesSheetView::closeSheet()
{
    cancelScan();
    reject();
}

// ---- texts ----

QString DuplicatesSheetView::summaryText() const
{
    // The plain-text form of the summary badge: the group count, then the reclaimable total of the
    // active tab.
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    return L10n::counted(activeGroupCount(), QStringLiteral("dup.groups"), lang) +
           QStringLiteral(" \u00b7 ") + formatByteCount(reclaimableTotal()) + ' ' +
           L10n::text(QStringLiteral("dup.reclaimable"), lang);
}

QString DuplicatesSheetView::similarityLabelText() const
{
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    // For example, the localized "similarity" word followed by ": 92%", with the slider's current
    // percent.
    return L10n::text(QStringLiteral("dup.similarity"), lang) + QStringLiteral(": ") + QString::number(m_percent) + '%';
}

QString DuplicatesSheetView::trashButtonText() const
{
    // Count and size both come from markedVideos, so they always describe the same videos.
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    // Count and size of the same videos: the marked ones of the groups shown.
    return L10n::text(QStringLiteral("dup.trashSelected"), lang) + QStringLiteral(" (") +
           QString::number(markedVideos().size()) + QStringLiteral(" \u00b7 ") + formatByteCount(selectedBytes()) + ')';
}

QString DuplicatesSheetView::emptyTitle() const
{
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    // The similar tab has one empty title; the exact tab changes its title when some files could
    // not be read.
    if (m_activeTab == DuplicateTab::similar) return L10n::text(QStringLiteral("dup.similarNone"), lang);
    // Files that could not be read may well be copies: no claim that there are none.
    return L10n::text(m_unreadableCount > 0 ? QStringLiteral("dup.noneAmongReadable") : QStringLiteral("dup.none"), lang);
}

QString DuplicatesSheetView::emptySubtitle() const
{
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    // The unreadable count is given only on the exact tab, where it explains why "none" is limited
    // to the readable files.
    if (m_activeTab == DuplicateTab::exact && m_unreadableCount > 0)
        return L10n::counted(m_unreadableCount, QStringLiteral("dup.unreadable"), lang);
    return L10n::text(QStringLiteral("dup.noneSub"), lang);
}

// The returned strings are the page object names. The similar tab needs at least two indexed
// videos before searching or results matter; on the exact tab, a running scan wins over any
// groups.
QString DuplicatesSheetView::contentState() const
{
    if (m_activeTab == DuplicateTab::similar) {
        if (!m_state || m_state->indexedVideoCount() < 2) return QStringLiteral("needIndex");
        if (m_isScanningSimilar) return QStringLiteral("similarScanning");
        return m_similarGroups.isEmpty() ? QStringLiteral("empty") : QStringLiteral("list");
    }
    if (m_isScanning) return QStringLiteral("exactScanning");
    return m_exactGroups.isEmpty() ? QStringLiteral("empty") : QStringLiteral("list");
}

QList<DuplicateGroupCard *> DuplicatesSheetView::cards() const
{
    // Direct children of the list body only, which are the cards; their rows are the cards' own
    // children.
    return m_listBody->findChildren<DuplicateGroupCard *>(QString(), Qt::FindDirectChildrenOnly);
}

void DuplicatesSheetView::retranslate()
{
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    auto t = [lang](const char *key) { return L10n::text(QLatin1String(key), lang); };
    setWindowTitle(t("dup.title"));
    m_title->setText(t("dup.title"));
    m_subtitle->setText(t(m_activeTab == DuplicateTab::similar ? "dup.subtitleSimilar" : "dup.subtitle"));
    // A minimum width for the subtitle, set with each retranslation.
    m_subtitle->setMinimumWidth(300);
    m_tabExact->setText(t("dup.tabExact"));
    m_tabSimilar->setText(t("dup.tabSimilar"));
    m_scanningText->setText(t("dup.scanning"));
    m_similarScanningText->setText(t("dup.scanning"));
    m_needIndexText->setText(t("dup.needIndex"));
    // The height is fixed to what the new text needs at the label's 380-pixel width, so a longer
    // language gets enough lines.
    m_needIndexText->setFixedHeight(m_needIndexText->heightForWidth(380));
    m_indexNow->setText(t("ai.indexNow"));
    m_autoSelect->setText(t("dup.autoSelect"));
    m_done->setText(t("dup.done"));
}

void DuplicatesSheetView::refresh()
{
    const LinearPalette pal = LinearPalette::of(this);
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    const bool similar = m_activeTab == DuplicateTab::similar;
    {
        // Checked state is set with signals blocked, so it matches m_activeTab without running the
        // click handlers.
        QSignalBlocker a(m_tabExact), b(m_tabSimilar);
        m_tabExact->setChecked(!similar);
        m_tabSimilar->setChecked(similar);
    }
    // The segment style is rebuilt at each refresh from the palette and set on the buttons' shared
    // parent. The exact button has the left corners and no right border; the similar button has
    // the right corners.
    const QString segmentCss = QStringLiteral(
        "QPushButton { border: 1px solid %1; padding: 4px 8px; background: %2; color: %3; }"
        "QPushButton:checked { background: %4; color: %5; }"
        "QPushButton#tabExact { border-top-left-radius: 6px; border-bottom-left-radius: 6px; border-right: none; }"
        "QPushButton#tabSimilar { border-top-right-radius: 6px; border-bottom-right-radius: 6px; }");
    m_tabExact->parentWidget()->setStyleSheet(segmentCss.arg(colorCss(pal.separator()), colorCss(pal.neutral(0.04, 0.03)),
                                                             colorCss(pal.secondaryLabel()), colorCss(pal.accentFill()),
                                                             colorCss(pal.label())));

    // Summary badge.
    const int groups = activeGroupCount();
    // The badge shows only when the active tab has at least one group.
    m_summary->setVisible(groups >= 1);
    if (groups >= 1) {
        // Rich text in three colours: count and group word in secondary, the dot in tertiary, the
        // reclaimable size bold in accent; the localized words are HTML-escaped.
        m_summary->setText(QStringLiteral("<span style='color:%1'>%2 %3</span> <span style='color:%4'>\u00b7</span> "
                                          "<span style='color:%5; font-weight:600'>%6 %7</span>")
                               .arg(colorCss(pal.secondaryLabel()))
                               .arg(groups)
                               .arg(L10n::forCount(groups, QStringLiteral("dup.groups"), lang).toHtmlEscaped(),
                                    colorCss(pal.tertiaryLabel()), colorCss(pal.accent()),
                                    formatByteCount(reclaimableTotal()),
                                    L10n::text(QStringLiteral("dup.reclaimable"), lang).toHtmlEscaped()));
        m_summary->setStyleSheet(QStringLiteral("QLabel#summaryBadge { background: %1; border-radius: 11px; padding: 5px 10px; }")
                                     .arg(colorCss(withAlpha(pal.accent(), 0.1))));
    }

    m_similarityControl->setVisible(similar);
    m_similarityLabel->setText(similarityLabelText());
    m_similarityLabel->setStyleSheet(QStringLiteral("color: %1").arg(colorCss(pal.secondaryLabel())));

    // Content.
    const QString state = contentState();
    // The page whose object name equals contentState is shown; the other pages stay built but
    // hidden.
    for (int i = 0; i < m_stack->count(); ++i)
        if (m_stack->widget(i)->objectName() == state) m_stack->setCurrentIndex(i);
    m_progress->setValue(int(std::lround(m_scanProgress * 1000)));
    m_stageText->setText(m_scanStage);
    m_stageText->setVisible(!m_scanStage.isEmpty());
    // The Index Now button shows only when the state reports MobileCLIP installed.
    m_indexNow->setVisible(m_state && m_state->isMobileCLIPInstalled());
    m_emptyTitle->setText(emptyTitle());
    m_emptySubtitle->setText(emptySubtitle());
    // The cards are rebuilt only on the list page and only when dirty; otherwise the rebuild waits
    // until the list is shown.
    if (state == QLatin1String("list") && m_listDirty) rebuildList();

    // Footer.
    m_autoSelect->setVisible(groups >= 1);
    QStringList notes;
    // The unreadable note goes in the footer only on the exact tab with groups shown; with none,
    // the empty page says it instead.
    if (!similar && m_unreadableCount > 0 && groups >= 1)
        notes << L10n::counted(m_unreadableCount, QStringLiteral("dup.unreadable"), lang);
    m_footerNote->setText(notes.join(QStringLiteral(" \u00b7 ")));
    m_footerNote->setVisible(!notes.isEmpty());
    const QString trashResult = trashResultText();
    m_trashNote->setText(trashResult);
    m_trashNote->setVisible(!trashResult.isEmpty());
    refreshMarks();
}

void DuplicatesSheetView::refreshMarks()
{
    const LinearPalette pal = LinearPalette::of(this);
    // No marks while a new search runs: the groups they were made on are no longer shown.
    m_trash->setVisible(!m_selectedForTrash.isEmpty() && contentState() == QLatin1String("list"));
    m_trash->setText(trashButtonText());
    // Text, icon and style are set again on each call, so the count, size and red follow the marks
    // and the palette.
    m_trash->setIcon(QIcon(LinearTheme::symbolPixmap(QStringLiteral("trash"), 13, Qt::white, devicePixelRatioF())));
    const QColor red = pal.systemRed();
    m_trash->setStyleSheet(QStringLiteral("QPushButton#trashButton { background: %1; color: white; border: none; "
                                          "border-radius: 6px; padding: 5px 12px; }"
                                          "QPushButton#trashButton:pressed { background: %2; }")
                               .arg(colorCss(red), colorCss(red.darker(115))));
    // Every built card is brought in line with the current marks, without emitting toggles.
    for (DuplicateGroupCard *card : cards()) card->setMarks(m_selectedForTrash);
}

void DuplicatesSheetView::rebuildList()
{
    // Cleared first, so the refresh that follows does not rebuild again.
    m_listDirty = false;
    for (DuplicateGroupCard *card : cards()) delete card;
    m_builtCards = 0;
    // m_builtCards is reset before scrolling to the top, so any batch the scroll bar's signal
    // triggers starts again from the first group.
    m_scroll->verticalScrollBar()->setValue(0);
    appendCards(kCardBatch);
}

void DuplicatesSheetView::appendCards(int count)
{
    const AppLanguage lang = m_state ? m_state->language() : AppLanguage::en;
    const bool similar = m_activeTab == DuplicateTab::similar;
    const int total = activeGroupCount();
    // The batch stops at the group count: with 45 groups, 40 built and a batch of 20, cards 40 to
    // 44 are built.
    const int end = std::min(total, m_builtCards + count);
    for (int i = m_builtCards; i < end; ++i) {
        QString title, detail;
        QList<VideoFile> videos;
        if (similar) {
            const SimilarVideoGroup &g = m_similarGroups[i];
            videos = g.videos;
            // The title shows the member count and the group's average similarity as a whole
            // percent.
            title = L10n::counted(videos.size(), QStringLiteral("toolbar.videos"), lang) +
                    QStringLiteral(" \u00b7 ") + QString::number(roundPercent(g.averageSimilarity)) + QStringLiteral("% ") +
                    L10n::text(QStringLiteral("dup.similarity"), lang);
            detail = '+' + formatByteCount(DuplicateVideoService::reclaimableBytes(videos)) + ' ' +
                     L10n::text(QStringLiteral("dup.reclaimable"), lang);
        } else {
            const DuplicateVideoGroup &g = m_exactGroups[i];
            videos = g.videos;
            // The exact title reads as the member count, a multiplication sign and the size of one
            // file.
            title = QString::number(videos.size()) + QStringLiteral("\u00d7 ") + formatByteCount(g.fileSize);
            // The same size × (members − 1) rule as reclaimableTotal, with 0 for a group of fewer
            // than two.
            detail = '+' + formatByteCount(videos.size() >= 2 ? g.fileSize * qint64(videos.size() - 1) : 0) + ' ' +
                     L10n::text(QStringLiteral("dup.reclaimable"), lang);
        }
        auto *card = new DuplicateGroupCard(title, detail, videos,
                                            similar ? copiesOf(m_similarGroups[i]) : copiesOf(m_exactGroups[i]), lang,
                                            m_listBody);
        // A new card takes the current marks at once, so rows built while scrolling show marks
        // made earlier.
        card->setMarks(m_selectedForTrash);
        connect(card, &DuplicateGroupCard::markToggled, this, &DuplicatesSheetView::setMarked);
        // Inserted before the layout's last item, the trailing stretch, so the cards stack from
        // the top in group order.
        m_listLayout->insertWidget(m_listLayout->count() - 1, card);
    }
    // The next batch continues where this one ended.
    m_builtCards = end;
}

// Factory that hands the caller a new sheet as a plain QDialog.
QDialog *makeDuplicatesSheet(AppState *state, QWidget *parent) { return new DuplicatesSheetView(state, parent); }
