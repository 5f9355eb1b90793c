/*
 * Shows the library pane from top to bottom: a header, a search row, a permission banner, a status
 * strip and a stacked area holding either the tree list or an empty-state page. The constructor
 * links many AppState signals either to refreshAll() or to libraryChanged(). While a scan runs,
 * libraryChanged() throttles through a single-shot timer into refreshProgress(). Each refresh
 * section builds a string key from the language, the palette colours and what it shows, and skips
 * its setters when the key is unchanged. Replaced widgets are hidden and deleted later, and
 * filter-chip strips are parked hidden so they can be reused. fitHeader() shortens the header's
 * labels and the rescan button to fit the pane's width whenever the header is resized or its count
 * changes.
 */
#include "ui/tree/LumenkitePane.h"
#include "ui/DesktopActions.h"

#include "library/AppState.h"
#include "platform/DesktopServices.h"
#include "ui/EngineNames.h"
#include "ui/Controls.h"
#include "ui/LinearTheme.h"
#include "ui/tree/PaneStyle.h"
#include "ui/tree/PaneWidgets.h"
#include "ui/tree/TreeRowPainting.h"
#include "ui/tree/TreeListView.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

#include <cmath>
#include <cstdio>

namespace {

// Looks up a localized string by its Latin-1 key.
QString tr_(const char *key, AppLanguage language) { return L10n::text(QString::fromLatin1(key), language); }

QLabel *makeLabel(const QString &text, const QFont &font, const QColor &color, QWidget *parent = nullptr)
{
    // Plain text format, so a folder or scope name containing < or & is shown as typed instead of
    // being read as rich text.
    auto *label = new QLabel(text, parent);
    label->setFont(font);
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
    label->setTextFormat(Qt::PlainText);
    return label;
}

void setTextColor(QWidget *label, const QColor &color)
{
    // A new palette goes down to the label's children and lays it out again.
    if (label->palette().color(QPalette::WindowText) == color)
        return;
    QPalette pal = label->palette();
    pal.setColor(QPalette::WindowText, color);
    label->setPalette(pal);
}

ElidedLabel *makeElidedLabel(const QFont &font, const QColor &color, QWidget *parent)
{
    auto *label = new ElidedLabel(parent);
    label->setFont(font);
    setTextColor(label, color);
    return label;
}

// The header's layout spacings. fitHeader() repeats them in its width arithmetic, so a change here
// must hold in both places.
constexpr int kHeaderMinSpacer = 8;
constexpr int kTitleSpacing = 7;
constexpr int kToolbarSpacing = 2;

// The rounded field behind the search text: its outline follows the mode and the focus.
class SearchBox : public QWidget {
public:
    using QWidget::QWidget;
    // Repaints only when the mode or the focus really changed.
    void setLook(bool visualSearch, bool focused)
    {
        if (visualSearch == m_visual && focused == m_focused)
            return;
        m_visual = visualSearch;
        m_focused = focused;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        const PaneColors c = PaneColors::forWidget(this);
        // Visual mode draws a 1.2 pen in full accent. Otherwise a focused box uses a 0.75 pen of
        // accent at 45% opacity in dark mode or 35% in light mode, and an unfocused box uses the
        // separator colour.
        const double w = m_visual ? 1.2 : 0.75;
        QColor stroke = c.separator;
        if (m_visual)
            stroke = c.accent;
        else if (m_focused)
            stroke = PaneColors::alpha(c.accent, c.dark ? 0.45 : 0.35);
        // The fill is white at alpha 17 in dark mode (0.065 × 255 = 16.6, rounded) or black at
        // alpha 11 in light mode (0.045 × 255 = 11.5, rounded down by qRound's half-up on 11.475).
        p.setBrush(c.dark ? QColor(255, 255, 255, qRound(0.065 * 255)) : QColor(0, 0, 0, qRound(0.045 * 255)));
        p.setPen(QPen(stroke, w));
        // Inset by half the pen width (0.6 for 1.2), so the whole stroke stays inside the widget
        // and is not clipped at its edges.
        p.drawRoundedRect(QRectF(rect()).adjusted(w / 2, w / 2, -w / 2, -w / 2), 8, 8);
    }

private:
    bool m_visual = false;
    bool m_focused = false;
};

// The round badge above an empty state's title.
class EmptyStateIcon : public QWidget {
public:
    // A fixed 52 by 52 circle. The 22-point glyph sits 15 in from each side, which centres it: 15
    // + 22 + 15 = 52.
    EmptyStateIcon(const QString &glyph, QWidget *parent) : QWidget(parent), m_glyph(glyph) { setFixedSize(52, 52); }
    QString glyph() const { return m_glyph; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing, true);
        const PaneColors c = PaneColors::forWidget(this);
        p.setBrush(c.controlBackground);
        p.setPen(QPen(c.outline(), 0.75));
        p.drawEllipse(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5));
        PaneStyle::drawGlyph(p, m_glyph, QRectF(15, 15, 22, 22), c.tertiaryLabel);
    }

private:
    QString m_glyph;
};

// A button segment that is only a glyph, with its size and colour.
PaneButton::Segment glyphSeg(const QString &glyph, double size, const QColor &color)
{
    PaneButton::Segment s;
    s.glyph = glyph;
    s.glyphSize = size;
    s.color = color;
    return s;
}

// A button segment that is only text, with its font and colour.
PaneButton::Segment textSeg(const QString &text, const QFont &font, const QColor &color)
{
    PaneButton::Segment s;
    s.text = text;
    s.font = font;
    s.color = color;
    return s;
}

// A filter chip: its title and the cross that removes it.
QList<PaneButton::Segment> chipSegments(const QString &title, const PaneColors &c)
{
    // The title comes first and the cross second. refreshStatusStrip() uses the same pair when it
    // renames the chips of a reused strip.
    return {textSeg(title, PaneStyle::font(11, QFont::Medium), c.label), glyphSeg(QStringLiteral("xmark"), 9, c.tertiaryLabel)};
}

// The prominent (accent-filled) and bordered push buttons of banners and empty states.
PaneButton *makePushButton(const QString &title, bool prominent, bool mini, const PaneColors &c, QWidget *parent)
{
    // Mini buttons use a 10.5 font, 7 by 1.5 padding and a corner radius of 4. Full-size ones use
    // 12.5, 12 by 4 and 6. Prominent buttons put white text on the accent with no border; others
    // put the label colour on the control background with a 0.75 outline.
    auto *b = new PaneButton(parent);
    const QFont font = PaneStyle::font(mini ? 10.5 : 12.5, QFont::Medium);
    b->setSegments({textSeg(title, font, prominent ? QColor(Qt::white) : c.label)});
    b->setPadding(mini ? 7 : 12, mini ? 1.5 : 4);
    if (prominent)
        b->setShape(c.accent, Qt::transparent, 0, mini ? 4 : 6);
    else
        b->setShape(c.controlBackground, c.outline(), 0.75, mini ? 4 : 6);
    return b;
}

// A plain text button in one colour (stop, cancel, rescan).
PaneButton *makeTextButton(const QString &title, const QFont &font, const QColor &color, QWidget *parent)
{
    // No shape is set, so only the text is drawn.
    auto *b = new PaneButton(parent);
    b->setSegments({textSeg(title, font, color)});
    return b;
}

} // namespace

// ---- construction ----

LumenkitePane::LumenkitePane(AppState *state, QWidget *parent) : QWidget(parent), m_state(state)
{
    // Named so that the pane can be found by its object name.
    setObjectName(QStringLiteral("LumenkitePane"));
    // The pane fills all of itself (paintEvent()): the window's background is not painted
    // beneath it first. Each search begun or cleared and each filter moves the list, and
    // the whole pane was filled twice over at each of those, a good part of such a click.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // From the top, the column holds: header, divider, search row, divider, permission banner, the
    // banner's divider, the status strip's divider, and the content stack. The strip itself is
    // inserted later, just above its divider.
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // Kept so that strips can later be inserted into, and taken out of, this column.
    m_column = column;

    buildHeader(column);
    column->addWidget(new PaneDivider(Qt::Horizontal, this));
    buildSearchRow(column);
    column->addWidget(new PaneDivider(Qt::Horizontal, this));

    // Permission banner.
    m_banner = new PaneStrip(QColor(), this);
    m_banner->setObjectName(QStringLiteral("permissionBanner"));
    {
        auto *row = new QHBoxLayout(m_banner);
        row->setContentsMargins(14, 7, 14, 7);
        row->setSpacing(10);
        const PaneColors c = PaneColors::forWidget(this);
        row->addWidget(new PaneGlyph(QStringLiteral("exclamationmark.shield.fill"), 14, c.orange, m_banner));
        m_bannerText = makeElidedLabel(PaneStyle::font(11.5, QFont::Medium), c.label, m_banner);
        m_bannerText->setObjectName(QStringLiteral("permissionText"));
        // Takes what the buttons leave and shortens the folder list with "…" below that.
        m_bannerText->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        row->addWidget(m_bannerText, 1);
        // Its text and colours are set in refreshBanner(), because they depend on the language and
        // the scheme.
        m_bannerGrant = makePushButton({}, false, true, c, m_banner);
        m_bannerGrant->setObjectName(QStringLiteral("permissionGrant"));
        connect(m_bannerGrant, &QAbstractButton::clicked, this, &LumenkitePane::openFullDiskAccessSettings);
        row->addWidget(m_bannerGrant);
        m_bannerRescan = makeTextButton({}, PaneStyle::font(11, QFont::DemiBold), c.accent, m_banner);
        m_bannerRescan->setObjectName(QStringLiteral("permissionRescan"));
        // Rescans the active source as it is, without looking for new volumes.
        connect(m_bannerRescan, &QAbstractButton::clicked, this, [this] { m_state->startScan(); });
        row->addWidget(m_bannerRescan);
    }
    column->addWidget(m_banner);
    m_bannerDivider = new PaneDivider(Qt::Horizontal, this);
    column->addWidget(m_bannerDivider);

    // Status strip placeholder and its divider; the content is made by refreshStatusStrip().
    m_stripDivider = new PaneDivider(Qt::Horizontal, this);
    column->addWidget(m_stripDivider);

    // Page 0 is the tree list and page 1 is the empty-state page. refreshContent() switches
    // between them by these positions.
    m_content = new QStackedWidget(this);
    m_list = new TreeListView(state, m_content);
    m_list->setObjectName(QStringLiteral("treeList"));
    m_content->addWidget(m_list);
    auto *emptyPage = new QWidget(m_content);
    emptyPage->setObjectName(QStringLiteral("emptyPage"));
    m_emptyHost = new QVBoxLayout(emptyPage);
    m_emptyHost->setContentsMargins(20, 0, 20, 0);
    m_content->addWidget(emptyPage);
    column->addWidget(m_content, 1);

    // Everything the sections read. The list follows its own fields.
    m_progressTimer = new QTimer(this);
    // Single-shot, and started only when it is idle (libraryChanged()). During a scan, that gives
    // at most one progress refresh per interval, however many library signals arrive.
    m_progressTimer->setSingleShot(true);
    m_progressTimer->setInterval(kProgressIntervalMs);
    connect(m_progressTimer, &QTimer::timeout, this, &LumenkitePane::refreshProgress);
    // These signals arrive many times during a scan, so they go through libraryChanged(), which
    // can throttle, instead of a full refresh.
    for (auto signal : {&AppState::scanStatusPathChanged, &AppState::allVideosChanged,
                        &AppState::totalVideoBytesChanged, &AppState::flattenedRowsChanged,
                        &AppState::indexedVideoCountChanged})
        connect(state, signal, this, &LumenkitePane::libraryChanged);
    // A query typed (not a visual one), a view or a format forgets the filtered list before
    // the state tells of it, and tells of the list right after with nothing changed between:
    // the pane refreshed for the change has shown that list already. Refreshed twice, each
    // key typed or filter chosen in a large library cost the window's thread a whole refresh
    // of the pane more.
    connect(state, &AppState::filteredVideosChanged, this, [this] {
        // Reads the flag and clears it in one step. So one skipped refresh is spent at most per
        // query, view or format change, and every later change is refreshed.
        if (!std::exchange(m_filteredShown, false))
            libraryChanged();
    });
    connect(state, &AppState::searchQueryChanged, this, [this] {
        refreshAll();
        // Set after refreshAll(), which clears the flag. In visual search mode the list arrives
        // later from the search, so its signal must refresh the pane.
        m_filteredShown = !m_state->isAISearchMode();
    });
    for (auto signal : {&AppState::activeSmartFilterChanged, &AppState::activeExtensionFilterChanged})
        connect(state, signal, this, [this] {
            refreshAll();
            m_filteredShown = true;
        });
    // Every other change that affects the pane's look or texts rebuilds all the sections. The keys
    // inside each section keep that cheap when little changed.
    auto refresh = [this] { refreshAll(); };
    for (auto signal : {&AppState::languageChanged, &AppState::activeScopeChanged,
                        &AppState::isScanningChanged, &AppState::lastScanTextChanged, &AppState::sortOrderChanged,
                        &AppState::isLibraryPartialChanged,
                        &AppState::compactSingleChildFoldersChanged, &AppState::appearanceChanged,
                        &AppState::showInspectorChanged, &AppState::isAISearchModeChanged,
                        &AppState::isAISearchRunningChanged,
                        &AppState::deniedFoldersChanged, &AppState::isLoadingLibraryChanged,
                        &AppState::aiEngineStatusChanged, &AppState::isDownloadingAIModelChanged,
                        &AppState::aiModelDownloadProgressChanged, &AppState::aiModelDownloadStageChanged,
                        &AppState::isMobileCLIPInstalledChanged, &AppState::isSpeechModelInstalledChanged,
                        &AppState::isAIIndexingChanged,
                        &AppState::aiIndexedCountChanged, &AppState::aiTotalToIndexChanged,
                        &AppState::aiVideosPerSecondChanged, &AppState::aiETATextChanged})
        connect(state, signal, this, refresh);
    // Fills every section once, before the first signal can arrive.
    refreshAll();
}

LumenkitePane::~LumenkitePane() = default;

void LumenkitePane::buildHeader(QVBoxLayout *column)
{
    auto *header = new QWidget(this);
    header->setObjectName(QStringLiteral("paneHeader"));
    m_header = header;
    // The pane's event filter hears the header's resize events and refits it each time.
    header->installEventFilter(this);
    // One row of items; below it, when the row has no room for it, the note of a partial list.
    auto *rows = new QVBoxLayout(header);
    rows->setContentsMargins(14, 8, 14, 8);
    rows->setSpacing(2);
    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    m_headerRow = row;
    rows->addLayout(row);
    const PaneColors c = PaneColors::forWidget(this);

    auto *title = new QHBoxLayout;
    title->setSpacing(kTitleSpacing);
    // Glyph, title and count sit in one block. fitHeader() measures that block and caps the widths
    // of the title and the count.
    m_scopeIcon = new PaneGlyph(QStringLiteral("folder"), 15, c.accent, header);
    m_scopeIcon->setObjectName(QStringLiteral("scopeIcon"));
    title->addWidget(m_scopeIcon);
    m_scopeTitle = makeElidedLabel(PaneStyle::font(14, QFont::DemiBold), c.label, header);
    m_scopeTitle->setObjectName(QStringLiteral("scopeTitle"));
    title->addWidget(m_scopeTitle);
    m_countLabel = makeElidedLabel(PaneStyle::font(12, QFont::Medium), c.tertiaryLabel, header);
    m_countLabel->setObjectName(QStringLiteral("videoCount"));
    title->addWidget(m_countLabel);
    row->addLayout(title);

    // Holds no segments until fitHeader() chooses which form of the label fits.
    m_rescanButton = new PaneButton(header);
    m_rescanButton->setObjectName(QStringLiteral("rescanButton"));
    m_rescanButton->setPadding(9, 4);
    connect(m_rescanButton, &QAbstractButton::clicked, this, &LumenkitePane::rescan);
    row->addWidget(m_rescanButton);
    // A spacer of at least 8 before the sort menu.
    row->addSpacerItem(new QSpacerItem(kHeaderMinSpacer, 0, QSizePolicy::MinimumExpanding, QSizePolicy::Minimum));

    m_sortButton = new QToolButton(header);
    m_sortButton->setObjectName(QStringLiteral("sortButton"));
    m_sortButton->setPopupMode(QToolButton::InstantPopup);
    m_sortButton->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    m_sortButton->setAutoRaise(true);
    // Left empty here; rebuildMenus() fills this menu and the appearance menu the first time the
    // header is refreshed.
    m_sortMenu = new QMenu(m_sortButton);
    m_sortButton->setMenu(m_sortMenu);
    row->addWidget(m_sortButton);

    auto *group = new QHBoxLayout;
    group->setSpacing(kToolbarSpacing);
    m_compactButton = new PaneIconButton(QStringLiteral("arrow.triangle.merge"), {}, header);
    m_compactButton->setObjectName(QStringLiteral("compactButton"));
    connect(m_compactButton, &QAbstractButton::clicked, this,
            [this] { m_state->setCompactSingleChildFolders(!m_state->compactSingleChildFolders()); });
    m_expandButton = new PaneIconButton(QStringLiteral("chevron.down.2"), {}, header);
    m_expandButton->setObjectName(QStringLiteral("expandAllButton"));
    connect(m_expandButton, &QAbstractButton::clicked, this, [this] { m_state->expandAll(); });
    m_collapseButton = new PaneIconButton(QStringLiteral("chevron.up.2"), {}, header);
    m_collapseButton->setObjectName(QStringLiteral("collapseAllButton"));
    connect(m_collapseButton, &QAbstractButton::clicked, this, [this] { m_state->collapseAll(); });
    group->addWidget(m_compactButton);
    group->addWidget(m_expandButton);
    group->addWidget(m_collapseButton);
    row->addLayout(group);

    row->addWidget(new PaneDivider(Qt::Vertical, header));

    auto *second = new QHBoxLayout;
    second->setSpacing(kToolbarSpacing);
    m_appearanceButton = new PaneMenuButton(header);
    m_appearanceButton->setObjectName(QStringLiteral("appearanceButton"));
    m_appearanceButton->setFixedSize(26, 24);
    m_appearanceButton->setIconSize(QSize(14, 14));
    m_appearanceMenu = new QMenu(m_appearanceButton);
    m_appearanceButton->setMenu(m_appearanceMenu);
    second->addWidget(m_appearanceButton);
    m_inspectorButton = new PaneIconButton(QStringLiteral("sidebar.right"), {}, header);
    m_inspectorButton->setObjectName(QStringLiteral("inspectorButton"));
    connect(m_inspectorButton, &QAbstractButton::clicked, this,
            [this] { m_state->setShowInspector(!m_state->showInspector()); });
    second->addWidget(m_inspectorButton);
    row->addLayout(second);

    // Hidden until fitHeader() finds that the partial-list note does not fit beside the count on
    // the first row.
    m_partialNote = makeLabel(QString(), PaneStyle::font(12, QFont::Medium), c.tertiaryLabel, header);
    m_partialNote->setObjectName(QStringLiteral("partialListNote"));
    m_partialNote->setWordWrap(true);
    m_partialNote->hide();
    rows->addWidget(m_partialNote);

    column->addWidget(header);
}

void LumenkitePane::buildSearchRow(QVBoxLayout *column)
{
    auto *searchRow = new QWidget(this);
    searchRow->setObjectName(QStringLiteral("searchRow"));
    auto *row = new QHBoxLayout(searchRow);
    row->setContentsMargins(14, 8, 14, 8);
    row->setSpacing(8);
    const PaneColors c = PaneColors::forWidget(this);

    auto *box = new SearchBox(searchRow);
    m_searchBox = box;
    box->setObjectName(QStringLiteral("searchBox"));
    // A fixed 32 height, matching the fixed content height of the visual-search toggle beside it.
    box->setFixedHeight(32);
    auto *inner = new QHBoxLayout(box);
    inner->setContentsMargins(10, 0, 10, 0);
    inner->setSpacing(8);
    m_searchIcon = new PaneGlyph(QStringLiteral("magnifyingglass"), 14, c.tertiaryLabel, box);
    m_searchIcon->setObjectName(QStringLiteral("searchIcon"));
    inner->addWidget(m_searchIcon);
    m_searchField = new QLineEdit(box);
    m_searchField->setObjectName(QStringLiteral("searchField"));
    // The box draws the field's outline and fill.
    LinearTheme::styleFlatField(m_searchField);
    m_searchField->setFont(PaneStyle::font(13));
    m_searchField->setAttribute(Qt::WA_MacShowFocusRect, false);
    // Focus changes are heard in eventFilter(), which restyles the box and reports the new focus.
    m_searchField->installEventFilter(this);
    // Every edit goes through the state's setter; the field adds no key handling of its own.
    connect(m_searchField, &QLineEdit::textEdited, this, [this](const QString &text) { m_state->setSearchQuery(text); });
    inner->addWidget(m_searchField, 1);
    m_searchSpinner = new PaneSpinner(11, box);
    m_searchSpinner->setObjectName(QStringLiteral("searchSpinner"));
    inner->addWidget(m_searchSpinner);
    m_clearButton = new PaneButton(box);
    m_clearButton->setObjectName(QStringLiteral("searchClearButton"));
    m_clearButton->setSegments({glyphSeg(QStringLiteral("xmark.circle.fill"), 13, c.tertiaryLabel)});
    // Clears the query through the state, which then refreshes the pane, the field's text
    // included.
    connect(m_clearButton, &QAbstractButton::clicked, this, [this] { m_state->setSearchQuery(QString()); });
    inner->addWidget(m_clearButton);
    m_keycap = new KeycapBadge(QStringLiteral("Ctrl+F"), box);
    m_keycap->setObjectName(QStringLiteral("searchKeycap"));
    inner->addWidget(m_keycap);
    row->addWidget(box, 1);

    m_visualToggle = new PaneButton(searchRow);
    m_visualToggle->setObjectName(QStringLiteral("visualSearchToggle"));
    // The tooltip names the shortcut for this toggle, just as the badge in the field names Ctrl+F.
    m_visualToggle->setToolTip(QStringLiteral("Shift+Ctrl+A"));
    m_visualToggle->setPadding(12, 0);
    m_visualToggle->setSpacing(6);
    m_visualToggle->setFixedContentHeight(32);
    connect(m_visualToggle, &QAbstractButton::clicked, this, &LumenkitePane::toggleVisualSearch);
    row->addWidget(m_visualToggle);

    column->addWidget(searchRow);
}

// ---- static content ----

LumenkitePane::StatusStrip LumenkitePane::statusStripKind(const AppState &state)
{
    // Checked in order of priority: a running scan wins over visual search, and visual search wins
    // over any filter. Only one strip is shown at a time.
    if (state.isScanning())
        return StatusStrip::scanning;
    if (state.isAISearchMode())
        return StatusStrip::visualSearch;
    // The raw query: spaces alone count as a filter here.
    if (state.activeExtensionFilter() || state.activeSmartFilter() != SmartFilter::all || !state.searchQuery().isEmpty())
        return StatusStrip::filterChips;
    return StatusStrip::none;
}

QString LumenkitePane::countText(AppLanguage language, qsizetype count, bool partial)
{
    // For example, 12 videos in a partial list give "· " plus the counted text, then " · " plus
    // the partial note. Without partial, the text stops after the count.
    const QString videos = QStringLiteral("· ") + L10n::counted(count, QStringLiteral("toolbar.videos"), language);
    return partial ? videos + QStringLiteral(" · ") + tr_("toolbar.partial", language) : videos;
}

QString LumenkitePane::scopeGlyph(const ScanScope &scope)
{
    // A value outside these cases falls through to the plain folder symbol.
    switch (scope.kind) {
    case ScanScope::Kind::volume: return QStringLiteral("externaldrive");
    case ScanScope::Kind::customFolder: return QStringLiteral("folder");
    case ScanScope::Kind::homeDirectory: return QStringLiteral("folder.badge.person.crop");
    case ScanScope::Kind::entireMacDeep: return QStringLiteral("internaldrive");
    }
    return QStringLiteral("folder");
}

QString LumenkitePane::sortShortKey(VideoSortOrder order)
{
    // The short label on the sort button. An unknown order gives an empty key.
    switch (order) {
    case VideoSortOrder::nameAsc: return QStringLiteral("sort.short.name");
    case VideoSortOrder::sizeDesc: return QStringLiteral("sort.short.size");
    case VideoSortOrder::dateDesc: return QStringLiteral("sort.short.date");
    case VideoSortOrder::extensionAsc: return QStringLiteral("sort.short.format");
    }
    return {};
}

QString LumenkitePane::sortItemKey(VideoSortOrder order)
{
    // The longer label of each item in the sort menu.
    switch (order) {
    case VideoSortOrder::nameAsc: return QStringLiteral("sort.name");
    case VideoSortOrder::sizeDesc: return QStringLiteral("sort.size");
    case VideoSortOrder::dateDesc: return QStringLiteral("sort.date");
    case VideoSortOrder::extensionAsc: return QStringLiteral("sort.format");
    }
    return {};
}

QString LumenkitePane::appearanceGlyph(int appearance)
{
    // The system setting, and any number that is not a known appearance, get the half-filled
    // circle.
    switch (AppAppearance(appearance)) {
    case AppAppearance::dark: return QStringLiteral("moon");
    case AppAppearance::light: return QStringLiteral("sun.max");
    case AppAppearance::system: break;
    }
    return QStringLiteral("circle.lefthalf.filled");
}

QString LumenkitePane::permissionBannerText(AppLanguage language, const QStringList &deniedFolders)
{
    // Entries are paths (bare names in records of older versions); the banner names the folders.
    QStringList names;
    // At most the first five entries are named. section(-1) keeps the text after the last slash,
    // so "/Volumes/Disk/Movies" becomes "Movies", and a bare name is kept as it is.
    for (const QString &entry : deniedFolders.mid(0, 5))
        names.append(entry.section(QLatin1Char('/'), -1, -1));
    return tr_("perm.banner", language) + QLatin1Char(' ') + names.join(QStringLiteral(", "));
}

QString LumenkitePane::scanningSummaryText(AppLanguage language, qsizetype count, qint64 bytes)
{
    // Shows how many videos, and how many bytes, the scan has found so far.
    return L10n::counted(count, QStringLiteral("toolbar.videos"), language) + QStringLiteral(" · ") +
           formatByteCount(bytes);
}

QString LumenkitePane::resultsText(AppLanguage language, qsizetype count, qint64 bytes)
{
    // An empty result has no size worth a figure ("0 results", not "0 results · Zero KB").
    const QString counted = L10n::counted(count, QStringLiteral("toolbar.results"), language);
    return count == 0 ? counted : counted + QStringLiteral(" · ") + formatByteCount(bytes);
}

QString LumenkitePane::quotedQuery(const QString &query)
{
    // A query the user already put in quotes (a phrase) is shown with its own, not a second pair.
    static const QString opening = QStringLiteral("\"\u201C\u201E\u00AB\u300C");
    // The German pair „…“ closes with “, which is why U+201C is in both sets.
    static const QString closing = QStringLiteral("\"\u201D\u201C\u00BB\u300D");
    const QString t = query.trimmed();
    // For example, “beach” typed with its own marks is returned trimmed. Plain beach becomes
    // "beach" with straight quotes, and a lone " of length 1 is also wrapped.
    if (t.size() >= 2 && opening.contains(t.front()) && closing.contains(t.back())) return t;
    return QLatin1Char('"') + query + QLatin1Char('"');
}

QList<LumenkitePane::FilterChip> LumenkitePane::filterChips(const AppState &state)
{
    // Chips come in a fixed order: smart filter, format, query. refreshStatusStrip() relies on
    // this order when it matches the buttons of a reused strip to these entries by index.
    QList<FilterChip> chips;
    if (state.activeSmartFilter() != SmartFilter::all)
        chips.append({FilterChip::Kind::smartFilter, SmartFilterInfo::title(state.activeSmartFilter(), state.language())});
    if (const auto &ext = state.activeExtensionFilter())
        chips.append({FilterChip::Kind::extension, QLatin1Char('.') + ext->toLower()});
    if (!state.searchQuery().isEmpty())
        chips.append({FilterChip::Kind::query, quotedQuery(state.searchQuery())});
    return chips;
}

LumenkitePane::EmptyState LumenkitePane::emptyStateContent(const AppState &state)
{
    EmptyState e;
    const bool hasVideos = !state.allVideos().isEmpty();
    // Library loading is shown only while no videos are known and no scan is running. Once either
    // happens, the cases below apply.
    if (state.isLoadingLibrary() && !hasVideos && !state.isScanning()) {
        // The library found last time is still being read: nothing is known to be missing.
        e.glyph = QStringLiteral("film");
        e.titleKey = QStringLiteral("toolbar.loadingLibrary");
        e.subtitleKey = QStringLiteral("toolbar.loadingLibrarySub");
        return e;
    }
    // Before the start's library is given, a scan is what comes (a first start has no file to
    // read): the scanning state shows from the first paint, never an empty library.
    const bool scanning = state.isScanning() || state.isAwaitingLibrary();
    e.glyph = state.isAISearchMode() ? QStringLiteral("sparkle.magnifyingglass")
              : scanning             ? QStringLiteral("magnifyingglass")
                                     : QStringLiteral("film");
    e.titleKey = scanning ? QStringLiteral("toolbar.scanning")
                 : hasVideos ? QStringLiteral("toolbar.noMatches")
                             : QStringLiteral("toolbar.noVideos");
    e.subtitleKey = scanning ? QStringLiteral("toolbar.scanningEmptySub")
                    : hasVideos ? QStringLiteral("toolbar.noFilterMatchSub")
                                : QStringLiteral("toolbar.noVideosSub");
    // A scanning state offers no buttons: the scan fills the list by itself.
    if (scanning)
        return e;
    // In visual mode with videos still unindexed and no indexing running, the one action is to
    // index. Otherwise, with videos present, the one action is to clear the filters. With no
    // videos at all, the actions are to grant access and to rescan, the first shown as the
    // prominent button.
    if (state.isAISearchMode() && state.indexedVideoCount() < state.allVideos().size() && !state.isAIIndexing())
        e.actionKeys = {QStringLiteral("ai.indexNow")};
    else if (hasVideos)
        e.actionKeys = {QStringLiteral("toolbar.clearFilters")};
    else
        e.actionKeys = {QStringLiteral("perm.grant"), QStringLiteral("toolbar.rescan")};
    return e;
}

LumenkitePane::VisualSearchBanner LumenkitePane::visualSearchBannerContent(const AppState &state)
{
    const AppLanguage lang = state.language();
    VisualSearchBanner b;
    // Plain words, as the welcome sheet has them: the settings name the libraries.
    b.engineLabel = tr_(state.aiEngineStatus().kind == OnDeviceAIEngineStatus::Kind::appleVisionOnly ? "ai.engineText"
                                                                                                   : "ai.engineScenes",
                        lang);
    // Exactly one status branch applies, checked in order: downloading, model missing, indexing,
    // partly indexed, then fully indexed.
    if (state.isDownloadingAIModel()) {
        b.spinner = true;
        // For example, progress 0.437 gives llround(43.7) = 44, shown as the stage text followed
        // by "(44%)".
        b.statusText = state.aiModelDownloadStage() + QStringLiteral(" (") +
                       QString::number(qint64(std::llround(state.aiModelDownloadProgress() * 100))) + QStringLiteral("%)");
    } else if (!state.isMobileCLIPInstalled()) {
        // The same click fetches the speech model too when it is missing: name both.
        b.statusText = tr_(state.isSpeechModelInstalled() ? "ai.bannerNeedModel" : "ai.bannerNeedModels", lang);
        b.actionKey = QLatin1String(state.isSpeechModelInstalled() ? "ai.downloadShort" : "ai.downloadShortBoth");
    } else if (state.isAIIndexing()) {
        b.spinner = true;
        b.statusText = tr_("ai.indexing", lang) + QLatin1Char(' ') + QString::number(state.aiIndexedCount()) +
                       QStringLiteral(" / ") + QString::number(state.aiTotalToIndex());
        // The speed is shown only above 0.1 videos a second. For example, 2.34 becomes "· 2.3/s".
        if (state.aiVideosPerSecond() > 0.1) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%.1f", state.aiVideosPerSecond());
            // "%.1f" with the C locale's decimal point, whatever the interface language.
            b.detailTexts.append(QStringLiteral("· ") + QString::fromLatin1(buf) + QStringLiteral("/s"));
        }
        if (const auto &eta = state.aiETAText())
            b.detailTexts.append(QStringLiteral("· ") + *eta);
    } else if (state.indexedVideoCount() < state.allVideos().size()) {
        b.statusText = QStringLiteral("· ") + QString::number(state.indexedVideoCount()) + QStringLiteral(" / ") +
                       QString::number(state.allVideos().size()) + QLatin1Char(' ') + tr_("ai.indexed", lang);
        b.actionKey = QStringLiteral("ai.indexNow");
    } else {
        b.statusText = QStringLiteral("· ") + L10n::counted(state.indexedVideoCount(), QStringLiteral("ai.bannerReady"), lang);
    }
    // A cancel or stop button takes precedence. The match count is shown only when neither applies
    // and a query is typed.
    if (state.isDownloadingAIModel())
        b.trailingButtonKey = QStringLiteral("toolbar.cancel");
    else if (state.isAIIndexing())
        b.trailingButtonKey = QStringLiteral("toolbar.stop");
    else if (!state.searchQuery().isEmpty())
        b.trailingText = L10n::counted(state.shownVideoCount(), QStringLiteral("toolbar.matches"), lang);
    return b;
}

const QStringList &LumenkitePane::exampleQueries(AppLanguage language)
{
    // Function-local statics, so the returned reference stays valid for the life of the program.
    // Any language without its own list gets the English one.
    static const QStringList en{"beach sunset", "kids playing", "car driving", "nature", "food", "screen"};
    static const QStringList ja{"海の夕日", "遊ぶ子供", "車", "自然", "料理", "画面"};
    static const QStringList de{"Strand Sonnenuntergang", "spielende Kinder", "Auto", "Natur", "Essen", "Bildschirm"};
    switch (language) {
    case AppLanguage::ja: return ja;
    case AppLanguage::de: return de;
    case AppLanguage::en: break;
    }
    return en;
}

bool LumenkitePane::showsExampleRow() const
{
    // The same condition under which makeVisualSearchSection() adds its example row: the visual
    // strip is showing and no query is typed.
    return statusStripKind(*m_state) == StatusStrip::visualSearch && m_state->searchQuery().isEmpty();
}

bool LumenkitePane::showsTranslationPrompt() const
{
    // The prompt is shown only on the example row, only for a language other than English, and
    // only while no translation pack is reported as installed.
    return showsExampleRow() && m_state->language() != AppLanguage::en && !m_isTranslationInstalled;
}

// ---- actions ----

void LumenkitePane::clearSmartFilter()
{
    // The setter only changes the filter; refreshTree() is what rebuilds the list for it.
    m_state->setActiveSmartFilter(SmartFilter::all);
    m_state->refreshTree();
}

void LumenkitePane::clearExtensionFilter()
{
    m_state->setActiveExtensionFilter(std::nullopt);
    m_state->refreshTree();
}

// The query's reaction (a rebuild or a new visual search) belongs to a real change only, so an
// empty query is left alone rather than written again.
static void clearQuery(AppState &state)
{
    // Shared by the query chip and by clearAllFilters().
    if (!state.searchQuery().isEmpty())
        state.setSearchQuery(QString());
}

void LumenkitePane::clearSearch() { clearQuery(*m_state); }

void LumenkitePane::clearAllFilters()
{
    // All three filters are cleared first, and the tree is then rebuilt once, not once for each
    // filter.
    clearQuery(*m_state);
    m_state->setActiveSmartFilter(SmartFilter::all);
    m_state->setActiveExtensionFilter(std::nullopt);
    m_state->refreshTree();
}

void LumenkitePane::openFullDiskAccessSettings() { DesktopActions::openFolderPermissions(m_state); }

void LumenkitePane::runExampleQuery(const QString &example) { m_state->setSearchQuery(example); }

void LumenkitePane::requestTranslationPack()
{
    // Only counts the requests. Nothing else in the pane reads or changes on this.
    ++m_translationPromptTrigger;
    // No translation service to prepare here; the pack state stays as reported.
}

// Runs the given action on the pane's state.
void LumenkitePane::runStateAction2(const std::function<void(AppState &)> &action) { action(*m_state); }

void LumenkitePane::rescan()
{
    // Picks up volumes mounted since the last scan before scanning again.
    m_state->setExternalVolumes(VideoScanner::mountedVolumes());
    m_state->startScan();
}

void LumenkitePane::toggleVisualSearch()
{
    // Focus moves to the field afterwards, so the user can type the query straight away in either
    // mode.
    m_state->setIsAISearchMode(!m_state->isAISearchMode());
    focusSearchField();
}

void LumenkitePane::setTranslationInstalled(bool installed)
{
    // Ignores repeated reports of the same state. A real change rebuilds the strip, because the
    // translation prompt lives inside the visual-search section.
    if (m_isTranslationInstalled == installed)
        return;
    m_isTranslationInstalled = installed;
    refreshStatusStrip();
}

void LumenkitePane::setMediaService(MediaMetadataService *service) { m_list->setMediaService(service); }

bool LumenkitePane::isSearchFocused() const { return m_searchField->hasFocus(); }

// Asking to unfocus a field that has no focus does nothing.
void LumenkitePane::setSearchFocused(bool focused)
{
    if (focused)
        focusSearchField();
    else if (m_searchField->hasFocus())
        m_searchField->clearFocus();
}

void LumenkitePane::focusSearchField()
{
    // Activates the window first, so the field can take keyboard focus even when another window is
    // active.
    if (QWidget *w = window())
        w->activateWindow();
    m_searchField->setFocus(Qt::ShortcutFocusReason);
}

QWidget *LumenkitePane::permissionBanner() const { return m_banner; }

// Returns null while the list page is shown, even though the last empty state is still kept on its
// page.
QWidget *LumenkitePane::emptyStateWidget() const { return m_content->currentWidget() == m_list ? nullptr : m_emptyContent; }

bool LumenkitePane::eventFilter(QObject *watched, QEvent *event)
{
    // Refits the header at each resize of the header, because the room for its labels follows the
    // width.
    if (watched == m_header && event->type() == QEvent::Resize)
        fitHeader();
    if (watched == m_searchField && (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut)) {
        const bool focused = event->type() == QEvent::FocusIn;
        // The box is redrawn for the new focus in the current mode. The signal then tells
        // listeners whether the search has focus.
        static_cast<SearchBox *>(m_searchBox)->setLook(m_state->isAISearchMode(), focused);
        emit searchFocusChanged(focused);
    }
    return QWidget::eventFilter(watched, event);
}

void LumenkitePane::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // A new scheme recolours every label and chip.
    if (event->type() == QEvent::PaletteChange) {
        m_scanSummary = nullptr; // the scanning strip is made anew in the new colours
        refreshAll();
    }
}

// Fills the whole rect, as the opaque-paint attribute set in the constructor requires, so no old
// pixels show through.
void LumenkitePane::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), PaneColors::forWidget(this).windowBackground);
}

// ---- refreshing ----

void LumenkitePane::libraryChanged()
{
    // Any library change means the next filtered-list signal must not be skipped.
    m_filteredShown = false;
    if (!m_state->isScanning()) {
        refreshAll();
        return;
    }
    // While scanning, the timer is not restarted if it is already running. A steady stream of
    // signals therefore still gets a refresh once per interval, instead of being pushed back
    // forever.
    if (!m_progressTimer->isActive())
        m_progressTimer->start();
}

void LumenkitePane::refreshProgress()
{
    // A full refresh is needed when the scan has ended or no scanning strip exists yet. Only an
    // existing strip can be updated in place.
    if (!m_state->isScanning() || !m_scanSummary) {
        refreshAll();
        return;
    }
    // The strip stays in place (a new one each time would never get to be shown).
    const AppLanguage lang = m_state->language();
    // No partial note during a scan, and the short form equals the whole one, so fitHeader() never
    // moves the note below the count.
    m_countText = countText(lang, m_state->shownVideoCount());
    m_countShort = m_countText;
    m_countPartial = false;
    m_countLabel->setText(m_countText);
    fitHeader();
    m_scanSummary->setText(scanningSummaryText(lang, m_state->allVideos().size(), m_state->totalVideoBytes()));
    if (m_scanPath) {
        const QString path = m_state->scanStatusPath().value_or(QString());
        // The path gets half the pane's width, but never less than 120: a 600-wide pane gives 300,
        // and a 200-wide pane gives 120.
        m_scanPath->setText(QFontMetrics(m_scanPath->font()).elidedText(
            TreeRowPainting::shortenedForEliding(path, Qt::ElideLeft, std::max(120, width() / 2)), Qt::ElideLeft,
            std::max(120, width() / 2)));
        m_scanPath->setToolTip(path);
    }
    // The list may have gone from empty to filled, or the other way, since the last refresh.
    refreshContent();
}

void LumenkitePane::refreshAll()
{
    // After a full refresh, the next filtered-list signal is heard again unless a caller sets the
    // flag afterwards. The pending progress refresh is dropped, because everything is being
    // refreshed now.
    m_filteredShown = false;
    m_progressTimer->stop();
    refreshHeader();
    refreshSearchRow();
    refreshBanner();
    refreshStatusStrip();
    refreshContent();
}

void LumenkitePane::refreshHeader()
{
    const AppLanguage lang = m_state->language();
    // No count while the library is still being read or still to come: "0 videos" would be wrong.
    const bool loading = (m_state->isLoadingLibrary() || m_state->isAwaitingLibrary()) && m_state->allVideos().isEmpty();
    const bool partial = !loading && m_state->isLibraryPartial();
    const QString count = loading ? QString() : countText(lang, m_state->shownVideoCount(), partial);
    // Everything else the header shows; it is set again only when that changed (the pane
    // hears of one change through several signals, and each setter costs the header a new
    // layout or icon).
    const QString key = lookKey() + QLatin1Char('|') + m_state->activeScope().id() + QLatin1Char('|') +
                        m_state->activeScope().title(lang) + QLatin1Char('|') +
                        QString::number(int(m_state->isScanning())) +
                        QString::number(int(m_state->sortOrder())) +
                        QString::number(int(m_state->compactSingleChildFolders())) +
                        QString::number(int(m_state->appearance())) +
                        QString::number(int(m_state->showInspector())) + QLatin1Char('|') +
                        m_state->lastScanText().value_or(QString());
    const bool countChanged = count != m_countText;
    m_countText = count;
    // The count without the partial note. fitHeader() uses it when the note moves to its own line
    // below.
    m_countShort = partial ? countText(lang, m_state->shownVideoCount()) : count;
    m_countPartial = partial;
    m_countLabel->setText(count);
    // When only the count changed, the header is refit and nothing else is set again.
    if (key == m_headerKey) {
        if (countChanged)
            fitHeader();
        return;
    }
    m_headerKey = key;
    const PaneColors c = PaneColors::forWidget(this);
    m_scopeIcon->setGlyph(scopeGlyph(m_state->activeScope()), c.accent);
    // Coloured anew: a scheme chosen after the pane was made would leave them in the old one.
    setTextColor(m_scopeTitle, c.label);
    setTextColor(m_countLabel, c.tertiaryLabel);
    setTextColor(m_partialNote, c.tertiaryLabel);
    m_scopeTitle->setText(m_state->activeScope().title(lang));

    // Hidden during a scan. fitHeader() leaves its width out of the row while it is hidden.
    m_rescanButton->setVisible(!m_state->isScanning());
    m_rescanButton->setShape(c.controlBackground, c.outline(), 0.75, 6);
    m_rescanButton->setToolTip(tr_("sidebar.rescanTooltip", lang));

    m_sortButton->setText(L10n::text(sortShortKey(m_state->sortOrder()), lang));
    m_sortButton->setIcon(PaneStyle::glyphIcon(QStringLiteral("arrow.up.arrow.down"), c.secondaryLabel, 12));
    m_sortButton->setFont(PaneStyle::font(11.5, QFont::Medium));

    const bool compact = m_state->compactSingleChildFolders();
    m_compactButton->setActive(compact);
    m_compactButton->setToolTip(tr_(compact ? "toolbar.compactOn" : "toolbar.compactOff", lang));
    m_expandButton->setToolTip(tr_("toolbar.expandAll", lang));
    m_collapseButton->setToolTip(tr_("toolbar.collapseAll", lang));

    m_appearanceButton->setIcon(PaneStyle::glyphIcon(appearanceGlyph(int(m_state->appearance())), c.secondaryLabel, 14));
    m_appearanceButton->setToolTip(tr_("toolbar.theme", lang));
    m_inspectorButton->setActive(m_state->showInspector());
    m_inspectorButton->setToolTip(tr_("toolbar.inspector", lang));
    // Renames and rechecks the menu items for the current language, sort order and appearance.
    rebuildMenus();
    fitHeader();
}

void LumenkitePane::fitHeader()
{
    // The flag stops a fit from starting inside another one, for instance through a resize that
    // the label changes below cause on the header.
    if (!m_header || m_fittingHeader)
        return;
    m_fittingHeader = true;
    const AppLanguage lang = m_state->language();
    const PaneColors c = PaneColors::forWidget(this);

    // The rescan label from whole to its symbol alone (the tooltip still names it).
    const PaneButton::Segment symbol = glyphSeg(QStringLiteral("arrow.clockwise"), 11.5, c.secondaryLabel);
    QList<PaneButton::Segment> whole{symbol, textSeg(tr_("toolbar.rescan", lang), PaneStyle::font(11.5, QFont::Medium),
                                                     c.secondaryLabel)};
    // Forms run from widest to narrowest: with the last scan time (only when one is known), with
    // the word only, and the symbol alone. The first form that fits is used.
    QList<QList<PaneButton::Segment>> rescanForms;
    if (const auto last = m_state->lastScanText())
        rescanForms.append(whole + QList<PaneButton::Segment>{textSeg(QLatin1Char('(') + *last + QLatin1Char(')'),
                                                                      PaneStyle::font(10.5), c.tertiaryLabel)});
    rescanForms.append(whole);
    rescanForms.append({symbol});
    const auto rescanWidth = [this](const QList<PaneButton::Segment> &form) {
        return PaneButton::naturalWidth(form, m_rescanButton->spacing(), m_rescanButton->horizontalPadding());
    };

    // What keeps its width: margins, the gaps between the row's items, the spacer, the sort
    // menu and both toolbar groups with the divider between them.
    const QMargins margins = m_header->layout()->contentsMargins();
    const int gap = m_headerRow->spacing();
    const bool rescanShown = !m_state->isScanning();
    // One gap fewer than items lies between them; the rescan button's item counts only while it is
    // shown.
    const int items = rescanShown ? 6 : 5; // title, [rescan], sort, toolbar, divider, second group
    // A widget's size hint, held within its minimum and maximum sizes: the width its layout would
    // give it.
    const auto widthOf = [](const QWidget *w) {
        return w->sizeHint().expandedTo(w->minimumSize()).boundedTo(w->maximumSize()).width();
    };
    const int fixed = margins.left() + margins.right() + (items - 1) * gap + kHeaderMinSpacer + widthOf(m_sortButton)
                      + widthOf(m_compactButton) + widthOf(m_expandButton) + widthOf(m_collapseButton)
                      + 2 * kToolbarSpacing + 1 + widthOf(m_appearanceButton) + kToolbarSpacing
                      + widthOf(m_inspectorButton);
    // The header spans the pane; the pane's width holds also before the header is laid out.
    const int room = width() - fixed;

    const int titleGap = kTitleSpacing;
    const int titleFull = m_scopeTitle->sizeHint().width();
    // The width of the title block with the given count text, at the title's full width.
    const auto blockWidth = [&](const QString &count) {
        return m_scopeIcon->sizeHint().width() + titleGap + titleFull + titleGap
               + m_countLabel->fontMetrics().horizontalAdvance(count) + m_countLabel->contentsMargins().left()
               + m_countLabel->contentsMargins().right();
    };
    // The note of a partial list is never shortened: it stays beside the count while the whole
    // line fits (the rescan label giving way first), else it takes a line of its own below.
    const QString note = tr_("toolbar.partial", lang);
    bool noteBelow = false;
    if (m_countPartial) {
        // Measured with the narrowest rescan form, so the note drops below only when even the
        // symbol-only button leaves no room for the whole line.
        const int inline_ = blockWidth(m_countText) + (rescanShown ? rescanWidth(rescanForms.constLast()) : 0);
        noteBelow = inline_ > room;
    }
    const QString count = noteBelow ? m_countShort : m_countText;
    if (m_countLabel->text() != count)
        m_countLabel->setText(count);
    if (m_partialNote->text() != note)
        m_partialNote->setText(note);
    m_partialNote->setVisible(noteBelow);
    const int countFull = m_countLabel->sizeHint().width();
    const int blockFull = m_scopeIcon->sizeHint().width() + titleGap + titleFull + titleGap + countFull;
    // When no form fits, the symbol alone is used anyway.
    QList<PaneButton::Segment> rescan = rescanForms.constLast();
    if (rescanShown) {
        for (const auto &form : rescanForms)
            if (blockFull + rescanWidth(form) <= room) {
                rescan = form;
                break;
            }
    }
    m_rescanButton->setSegments(rescan);

    // The scope title shortens first (down to a few letters), then the count; a count with
    // no room even for "…" is left out.
    const int labels = room - (rescanShown ? rescanWidth(rescan) : 0) - m_scopeIcon->sizeHint().width() - titleGap;
    int titleWidth = titleFull;
    int countWidth = countFull;
    bool countShown = true;
    if (titleFull + titleGap + countFull > labels) {
        const int titleFloor = std::min(titleFull, m_scopeTitle->fontMetrics().horizontalAdvance(QStringLiteral("Wwwww…")));
        // For example, with labels = 200, a title of 180 and a count of 60: 180 + 7 + 60 > 200, so
        // the title gets max(floor, 200 − 7 − 60 = 133) = 133, and the count keeps 200 − 7 − 133 =
        // 60.
        titleWidth = std::max(titleFloor, labels - titleGap - countFull);
        countWidth = labels - titleGap - titleWidth;
        // With labels = 100 and a floor of 50, the title gets 50 and the count only 43. If 43 is
        // below what the label needs to show "· 0", the count is hidden and the title takes all
        // 100.
        if (countWidth < m_countLabel->minimumSizeHint().width() + m_countLabel->fontMetrics().horizontalAdvance(QStringLiteral("· 0"))) {
            countShown = false;
            titleWidth = labels;
        }
    }
    m_scopeTitle->setMaximumWidth(std::max(0, titleWidth));
    m_countLabel->setMaximumWidth(std::max(0, countWidth));
    m_countLabel->setVisible(countShown);
    m_fittingHeader = false;
}

void LumenkitePane::rebuildMenus()
{
    // The items are made once; each refresh names and checks them anew (made anew at every
    // change of the state, they were a part of each keystroke's work on the window's thread).
    const AppLanguage lang = m_state->language();
    // An empty sort menu is taken to mean that neither menu has been filled yet. Both are filled
    // together, once.
    if (m_sortMenu->actions().isEmpty()) {
        for (VideoSortOrder order : VideoSortOrderInfo::allCases()) {
            QAction *a = m_sortMenu->addAction(QString());
            a->setObjectName(VideoSortOrderInfo::rawValue(order));
            a->setCheckable(true);
            connect(a, &QAction::triggered, this, [this, order] { m_state->setSortOrder(order); });
        }
        for (AppAppearance appearance : AppAppearanceInfo::allCases()) {
            QAction *a = m_appearanceMenu->addAction(QString());
            a->setObjectName(AppAppearanceInfo::rawValue(appearance));
            a->setCheckable(true);
            connect(a, &QAction::triggered, this, [this, appearance] { m_state->setAppearance(appearance); });
        }
    }
    const QList<QAction *> sorts = m_sortMenu->actions();
    for (qsizetype i = 0; i < sorts.size(); ++i) {
        // The i-th action is read as the i-th case of allCases(), which is the order in which the
        // actions were added.
        const VideoSortOrder order = VideoSortOrderInfo::allCases().at(i);
        sorts[i]->setText(L10n::text(sortItemKey(order), lang));
        sorts[i]->setChecked(order == m_state->sortOrder());
    }
    const QList<QAction *> appearances = m_appearanceMenu->actions();
    for (qsizetype i = 0; i < appearances.size(); ++i) {
        const AppAppearance appearance = AppAppearanceInfo::allCases().at(i);
        appearances[i]->setText(L10n::text(AppAppearanceInfo::titleKey(appearance), lang));
        appearances[i]->setChecked(appearance == m_state->appearance());
    }
}

void LumenkitePane::refreshSearchRow()
{
    const AppLanguage lang = m_state->language();
    const bool visual = m_state->isAISearchMode();
    // While the user types, the field already holds the query, so setText() is not called. Calling
    // it would move the cursor to the end.
    if (m_searchField->text() != m_state->searchQuery())
        m_searchField->setText(m_state->searchQuery());
    const bool running = m_state->isAISearchRunning();
    const bool hasQuery = !m_state->searchQuery().isEmpty();
    // The rest is set again only when what it shows changed (not at each key typed).
    const QString key = lookKey() + QLatin1Char('|') + QString::number(int(visual)) +
                        QString::number(int(running)) + QString::number(int(hasQuery));
    if (key == m_searchRowKey)
        return;
    m_searchRowKey = key;
    const PaneColors c = PaneColors::forWidget(this);
    m_searchIcon->setGlyph(visual ? QStringLiteral("sparkle.magnifyingglass") : QStringLiteral("magnifyingglass"),
                           visual ? c.accent : c.tertiaryLabel);
    m_searchField->setPlaceholderText(tr_(visual ? "toolbar.aiPlaceholder" : "toolbar.searchPlaceholder", lang));
    static_cast<SearchBox *>(m_searchBox)->setLook(visual, m_searchField->hasFocus());

    // At most one of the three is shown: the spinner while a visual search runs, otherwise the
    // clear button when there is a query, otherwise the Ctrl+F badge.
    m_searchSpinner->setVisible(running);
    m_clearButton->setVisible(!running && hasQuery);
    m_keycap->setVisible(!running && !hasQuery);

    const QColor fg = visual ? QColor(Qt::white) : c.label;
    m_visualToggle->setSegments({glyphSeg(QStringLiteral("sparkle.magnifyingglass"), 13, fg),
                                 textSeg(tr_(visual ? "toolbar.visualSearchOn" : "toolbar.visualSearch", lang),
                                         PaneStyle::font(12, visual ? QFont::DemiBold : QFont::Medium), fg)});
    if (visual)
        m_visualToggle->setShape(c.accent, Qt::transparent, 0, 8);
    else
        m_visualToggle->setShape(c.controlBackground, c.separator, 0.75, 8);
}

void LumenkitePane::refreshBanner()
{
    const AppLanguage lang = m_state->language();
    const PaneColors c = PaneColors::forWidget(this);
    // The banner and its divider are shown or hidden together, whenever any folder was denied.
    const bool show = !m_state->deniedFolders().isEmpty();
    m_banner->setVisible(show);
    m_bannerDivider->setVisible(show);
    if (!show)
        return;
    m_banner->setFill(PaneColors::alpha(c.orange, 0.08));
    setTextColor(m_bannerText, c.label);
    m_bannerText->setText(permissionBannerText(lang, m_state->deniedFolders()));
    m_bannerGrant->setSegments({textSeg(tr_("perm.grant", lang), PaneStyle::font(10.5, QFont::Medium), c.label)});
    // The fill follows the scheme too, or dark mode shows light text on a light box.
    m_bannerGrant->setShape(c.controlBackground, c.outline(), 0.75, 4);
    m_bannerRescan->setSegments({textSeg(tr_("toolbar.rescan", lang), PaneStyle::font(11, QFont::DemiBold), c.accent)});
}

void LumenkitePane::replace(QWidget *&slot, QWidget *replacement, QVBoxLayout *into, int position)
{
    // After the call, the slot holds the replacement, which may be null. A null replacement only
    // removes the old widget, and the position is then unused.
    if (slot) {
        // Deferred: the old content may be the sender of the click that led here.
        slot->hide();
        // Taken out of its parent at once, so the layout and the pane stop counting it before the
        // deferred delete runs.
        slot->setParent(nullptr);
        slot->deleteLater();
    }
    slot = replacement;
    if (replacement) {
        into->insertWidget(position, replacement);
        // Not left to the layout while the pane is shown: a busy start of a scan may hold off
        // the turn of the event loop it shows a new child on.
        showPlacedWidget(replacement);
    }
}

void LumenkitePane::putStripAside()
{
    // Kept hidden for the same filters' return (a format chosen and cleared, a search typed and
    // cleared): taking a widget out of the window walks every widget of the window's focus
    // chain, a good part of such a click.
    QWidget *strip = std::exchange(m_stripContent, nullptr);
    strip->hide();
    m_restingStrips.append(strip);
    // Beyond kRestingStrips parked strips, the oldest is deleted through replace() with no
    // replacement.
    if (m_restingStrips.size() > kRestingStrips) {
        QWidget *oldest = m_restingStrips.takeFirst();
        replace(oldest, nullptr, m_column, 0);
    }
}

void LumenkitePane::refreshStatusStrip()
{
    // A scanning strip in the language shown stays; only its progress changes.
    if (statusStripKind(*m_state) == StatusStrip::scanning && m_scanSummary &&
        m_stripContent->property("language").toInt() == int(m_state->language())) {
        refreshProgress();
        return;
    }
    QWidget *content = nullptr;
    switch (statusStripKind(*m_state)) {
    case StatusStrip::scanning: content = makeScanningStatus(); break;
    case StatusStrip::visualSearch: content = makeVisualSearchSection(); break;
    case StatusStrip::filterChips: {
        // The strip stays while it shows the same kinds of filter in the same look, and only
        // its texts change: the query's chip and the results change at every keystroke, and a
        // new strip cost the window's thread its widgets, their reparenting and first layout.
        const QList<FilterChip> chips = filterChips(*m_state);
        // The key holds the look and the kinds of chips in order, but not their titles. For
        // example, a smart filter plus a query gives the same key whatever the query text is.
        QString key = QStringLiteral("chips|") + lookKey();
        for (const FilterChip &chip : chips)
            key += QLatin1Char('|') + QString::number(int(chip.kind));
        if (!m_stripContent || m_stripContent->property("contentKey").toString() != key) {
            // A parked strip with the same key is shown again instead of making a new one.
            const auto resting = std::find_if(m_restingStrips.begin(), m_restingStrips.end(), [&key](QWidget *w) {
                return w->property("contentKey").toString() == key;
            });
            if (resting == m_restingStrips.end()) {
                content = makeFilterChips();
                content->setProperty("contentKey", key);
                break;
            }
            QWidget *kept = *resting;
            m_restingStrips.erase(resting);
            // The scanning label pointers are cleared before the slot's widget goes, because they
            // point into it when the outgoing strip is a scanning strip.
            m_scanPath = m_scanSummary = nullptr;
            replace(m_stripContent, nullptr, m_column, 0);
            m_stripContent = kept;
            kept->show();
        }
        const PaneColors c = PaneColors::forWidget(this);
        // Buttons are found in the order they were made, which is filterChips()' order, so each
        // button gets the title of the chip of its own kind.
        const QList<PaneButton *> buttons = m_stripContent->findChildren<PaneButton *>(QStringLiteral("filterChip"));
        for (qsizetype i = 0; i < buttons.size() && i < chips.size(); ++i) {
            buttons[i]->setSegments(chipSegments(chips[i].title, c));
            buttons[i]->setProperty("chipTitle", chips[i].title);
        }
        if (auto *results = m_stripContent->findChild<QLabel *>(QStringLiteral("chipResults")))
            results->setText(resultsText(m_state->language(), m_state->shownVideoCount(), m_state->shownVideoBytes()));
        m_stripDivider->setVisible(true);
        return;
    }
    case StatusStrip::none: break;
    }
    // Chips that give way to no strip, or to another kind, are put aside rather than taken out.
    if (m_stripContent && m_stripContent->objectName() == QLatin1String("filterChips") &&
        (!content || content->objectName() != QLatin1String("filterChips")))
        putStripAside();
    // Inserting at the divider's index puts the new strip just above the divider.
    const int position = m_column->indexOf(m_stripDivider);
    // Cleared before the old strip is deleted. They are set again below only if the new strip is a
    // scanning strip.
    m_scanPath = m_scanSummary = nullptr;
    replace(m_stripContent, content, m_column, position);
    if (content && content->objectName() == QLatin1String("scanningStatus")) {
        m_scanPath = content->findChild<QLabel *>(QStringLiteral("scanPath"));
        m_scanSummary = content->findChild<QLabel *>(QStringLiteral("scanSummary"));
    }
    // The divider below the strip is shown only when a strip is shown.
    m_stripDivider->setVisible(content != nullptr);
}

void LumenkitePane::refreshContent()
{
    // The empty state stays on its page while the list is shown: taking it out of the window
    // walked the window's focus chain at each search that found nothing and then something.
    if (!m_state->flattenedRows().isEmpty()) {
        m_content->setCurrentWidget(m_list);
        return;
    }
    // The same empty state stays (see refreshStatusStrip()).
    const EmptyState e = emptyStateContent(*m_state);
    const QString key = lookKey() + QLatin1Char('|') + e.glyph + QLatin1Char('|') + e.titleKey + QLatin1Char('|') +
                        e.subtitleKey + QLatin1Char('|') + e.actionKeys.join(QLatin1Char(','));
    // Rebuilt only when the glyph, the texts, the actions or the look changed.
    if (!m_emptyContent || m_emptyContent->property("contentKey").toString() != key) {
        replace(m_emptyContent, makeEmptyState(), m_emptyHost, 0);
        m_emptyContent->setProperty("contentKey", key);
    }
    // Index 1 is the empty page added second in the constructor.
    m_content->setCurrentIndex(1);
}

QString LumenkitePane::lookKey() const
{
    // The colours follow the palettes (the accent the application's): named anew only when
    // one changed, not at each refresh.
    const std::pair<qint64, qint64> palettes{palette().cacheKey(), QGuiApplication::palette().cacheKey()};
    if (m_lookPalettes != palettes || m_lookColours.isEmpty()) {
        const PaneColors c = PaneColors::forWidget(this);
        m_lookColours.clear();
        for (const QColor &colour : {c.accent, c.label, c.secondaryLabel, c.tertiaryLabel, c.separator,
                                     c.windowBackground, c.controlBackground, c.orange, c.red})
            m_lookColours += QLatin1Char(',') + QString::number(colour.rgba(), 16);
        m_lookPalettes = palettes;
    }
    return QString::number(int(m_state->language())) + m_lookColours;
}

QWidget *LumenkitePane::makeScanningStatus()
{
    const AppLanguage lang = m_state->language();
    const PaneColors c = PaneColors::forWidget(this);
    auto *strip = new PaneStrip(PaneColors::alpha(c.controlBackground, 0.6), this);
    strip->setObjectName(QStringLiteral("scanningStatus"));
    // Read by refreshStatusStrip() to decide whether this strip can be updated in place.
    strip->setProperty("language", int(lang));
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(14, 6, 14, 6);
    row->setSpacing(10);
    row->addWidget(new PaneSpinner(13, strip));
    row->addWidget(makeLabel(tr_("toolbar.scanning", lang), PaneStyle::font(11.5, QFont::DemiBold), c.accent, strip));
    {
        // Present even while no path is known, so progress can fill it in.
        const QString path = m_state->scanStatusPath().value_or(QString());
        auto *label = makeLabel(path, PaneStyle::font(11, QFont::Normal, true), c.tertiaryLabel, strip);
        label->setObjectName(QStringLiteral("scanPath"));
        // Ignored horizontally, so a long path never widens the strip. The label takes the space
        // that is left.
        label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        // Cut at the head: the end of a path says most.
        label->setText(QFontMetrics(label->font()).elidedText(
            TreeRowPainting::shortenedForEliding(path, Qt::ElideLeft, std::max(120, width() / 2)), Qt::ElideLeft,
            std::max(120, width() / 2)));
        label->setToolTip(path);
        row->addWidget(label, 1);
    }
    auto *summary = makeLabel(scanningSummaryText(lang, m_state->allVideos().size(), m_state->totalVideoBytes()),
                              PaneStyle::font(11, QFont::Medium), c.secondaryLabel, strip);
    summary->setObjectName(QStringLiteral("scanSummary"));
    row->addWidget(summary);
    auto *stop = makeTextButton(tr_("toolbar.stop", lang), PaneStyle::font(11, QFont::DemiBold), c.red, strip);
    stop->setObjectName(QStringLiteral("scanStop"));
    // Only asks the state to stop. The strip is replaced once the state reports the scan as ended.
    connect(stop, &QAbstractButton::clicked, this, [this] { m_state->stopScan(); });
    row->addWidget(stop);
    return strip;
}

QWidget *LumenkitePane::makeVisualSearchSection()
{
    const AppLanguage lang = m_state->language();
    const PaneColors c = PaneColors::forWidget(this);
    auto *section = new PaneStrip(PaneColors::alpha(c.controlBackground, 0.6), this);
    section->setObjectName(QStringLiteral("visualSearchSection"));
    auto *stack = new QVBoxLayout(section);
    stack->setContentsMargins(14, 7, 14, 7);
    stack->setSpacing(6);

    // All texts and buttons come from visualSearchBannerContent(). This method only lays them out
    // and connects them.
    const VisualSearchBanner b = visualSearchBannerContent(*m_state);
    auto *banner = new QHBoxLayout;
    banner->setSpacing(8);
    banner->addWidget(new PaneGlyph(QStringLiteral("cpu"), 12, c.accent, section));
    auto *engine = makeLabel(b.engineLabel, PaneStyle::font(11.5, QFont::DemiBold), c.label, section);
    engine->setObjectName(QStringLiteral("engineLabel"));
    banner->addWidget(engine);
    if (b.spinner)
        banner->addWidget(new PaneSpinner(11, section));
    // Accent colour while a model downloads, or while indexing runs with the model installed. Any
    // other status uses the secondary colour.
    const bool accentStatus = m_state->isDownloadingAIModel() || (m_state->isMobileCLIPInstalled() && m_state->isAIIndexing());
    auto *status = makeLabel(b.statusText, PaneStyle::font(11, accentStatus ? QFont::Medium : QFont::Normal),
                             accentStatus ? c.accent : c.secondaryLabel, section);
    status->setObjectName(QStringLiteral("bannerStatus"));
    // A sentence (what to download, and why) is read whole: it takes a second line rather
    // than being cut.
    status->setWordWrap(true);
    QSizePolicy wraps(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // Height-for-width lets the layout give the wrapped status the height of all its lines at the
    // width it gets.
    wraps.setHeightForWidth(true);
    status->setSizePolicy(wraps);
    banner->addWidget(status, 1);
    for (const QString &detail : b.detailTexts) {
        auto *d = makeLabel(detail, PaneStyle::font(11), c.secondaryLabel, section);
        d->setObjectName(QStringLiteral("bannerDetail"));
        banner->addWidget(d);
    }
    if (!b.actionKey.isEmpty()) {
        auto *action = makePushButton(L10n::text(b.actionKey, lang), true, true, c, section);
        action->setObjectName(QStringLiteral("bannerAction"));
        const QString key = b.actionKey;
        connect(action, &QAbstractButton::clicked, this, [this, key] {
            // The prefix covers both download keys, with or without the speech model. The only
            // other action key is ai.indexNow.
            if (key.startsWith(QLatin1String("ai.downloadShort")))
                m_state->downloadAIModel();
            else
                m_state->startAIIndexingIfNeeded();
        });
        banner->addWidget(action);
    }
    if (!b.trailingButtonKey.isEmpty()) {
        auto *trailing = makeTextButton(L10n::text(b.trailingButtonKey, lang), PaneStyle::font(11, QFont::DemiBold), c.red, section);
        trailing->setObjectName(QStringLiteral("bannerTrailingButton"));
        // The trailing key is either cancel, for a download, or stop, for indexing.
        const bool cancel = b.trailingButtonKey == QLatin1String("toolbar.cancel");
        connect(trailing, &QAbstractButton::clicked, this, [this, cancel] {
            if (cancel)
                m_state->cancelAIModelDownload();
            else
                m_state->stopAIIndexing();
        });
        banner->addWidget(trailing);
    } else if (!b.trailingText.isEmpty()) {
        auto *matches = makeLabel(b.trailingText, PaneStyle::font(11, QFont::DemiBold), c.accent, section);
        matches->setObjectName(QStringLiteral("bannerMatches"));
        banner->addWidget(matches);
    }
    stack->addLayout(banner);

    if (m_state->searchQuery().isEmpty()) {
        auto *scroll = new QScrollArea(section);
        scroll->setObjectName(QStringLiteral("exampleRow"));
        scroll->setFrameShape(QFrame::NoFrame);
        // No scrollbars are shown. The area's height is fixed to the row's own height, so chips
        // that do not fit are cut at the right.
        scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        scroll->setWidgetResizable(true);
        scroll->viewport()->setAutoFillBackground(false);
        auto *examples = new QWidget;
        examples->setAutoFillBackground(false);
        auto *row = new QHBoxLayout(examples);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(6);
        // The translation prompt, when shown, comes before the label and the example chips.
        if (showsTranslationPrompt()) {
            auto *prompt = new PaneButton(examples);
            prompt->setObjectName(QStringLiteral("translationPrompt"));
            prompt->setSegments({glyphSeg(QStringLiteral("translate"), 11, c.accent),
                                 textSeg(tr_("ai.translationPack", lang), PaneStyle::font(10.5, QFont::Medium), c.accent)});
            prompt->setSpacing(4);
            prompt->setPadding(8, 2.5);
            prompt->setShape(c.accentFill(), Qt::transparent, 0, -1);
            connect(prompt, &QAbstractButton::clicked, this, &LumenkitePane::requestTranslationPack);
            row->addWidget(prompt);
        }
        row->addWidget(makeLabel(tr_("toolbar.examples", lang), PaneStyle::font(10.5, QFont::Medium), c.tertiaryLabel, examples));
        for (const QString &example : exampleQueries(lang)) {
            auto *chip = new PaneButton(examples);
            chip->setObjectName(QStringLiteral("exampleChip"));
            chip->setSegments({textSeg(example, PaneStyle::font(10.5, QFont::Medium), c.secondaryLabel)});
            chip->setPadding(8, 2.5);
            chip->setShape(c.controlBackground, c.outline(), 0.6, -1);
            // An example chip runs its text as the query, which the state then searches for.
            connect(chip, &QAbstractButton::clicked, this, [this, example] { runExampleQuery(example); });
            row->addWidget(chip);
        }
        row->addStretch(1);
        scroll->setWidget(examples);
        scroll->setFixedHeight(examples->sizeHint().height());
        stack->addWidget(scroll);
    }
    return section;
}

QWidget *LumenkitePane::makeFilterChips()
{
    const AppLanguage lang = m_state->language();
    const PaneColors c = PaneColors::forWidget(this);
    auto *strip = new PaneStrip(PaneColors::alpha(c.controlBackground, 0.6), this);
    strip->setObjectName(QStringLiteral("filterChips"));
    auto *row = new QHBoxLayout(strip);
    row->setContentsMargins(14, 6, 14, 6);
    row->setSpacing(8);
    row->addWidget(new PaneGlyph(QStringLiteral("line.3.horizontal.decrease"), 12, c.tertiaryLabel, strip));
    for (const FilterChip &chip : filterChips(*m_state)) {
        // A transparent holder with one button, so the pill keeps the button's size in the strip's
        // row.
        auto *capsule = new PaneStrip(Qt::transparent, strip);
        auto *chipRow = new QHBoxLayout(capsule);
        chipRow->setContentsMargins(0, 0, 0, 0);
        auto *button = new PaneButton(capsule);
        button->setObjectName(QStringLiteral("filterChip"));
        button->setSegments(chipSegments(chip.title, c));
        // The chip's title is also kept as a property, and refreshStatusStrip() sets it again when
        // the strip is reused.
        button->setProperty("chipTitle", chip.title);
        button->setPadding(8, 3);
        button->setShape(c.accentFill(), Qt::transparent, 0, -1);
        // The whole capsule removes its filter: the cross is its only control.
        switch (chip.kind) {
        case FilterChip::Kind::smartFilter: connect(button, &QAbstractButton::clicked, this, &LumenkitePane::clearSmartFilter); break;
        case FilterChip::Kind::extension: connect(button, &QAbstractButton::clicked, this, &LumenkitePane::clearExtensionFilter); break;
        case FilterChip::Kind::query: connect(button, &QAbstractButton::clicked, this, &LumenkitePane::clearSearch); break;
        }
        chipRow->addWidget(button);
        row->addWidget(capsule);
    }
    auto *results = makeLabel(resultsText(lang, m_state->shownVideoCount(), m_state->shownVideoBytes()), PaneStyle::font(11, QFont::Medium), c.tertiaryLabel, strip);
    // Found by this name when a reused strip only needs its result count updated.
    results->setObjectName(QStringLiteral("chipResults"));
    row->addWidget(results);
    row->addStretch(1);
    return strip;
}

QWidget *LumenkitePane::makeEmptyState()
{
    const AppLanguage lang = m_state->language();
    const PaneColors c = PaneColors::forWidget(this);
    const EmptyState e = emptyStateContent(*m_state);
    // Made without a parent. replace() inserts it into the empty page's layout, which gives it its
    // parent.
    auto *box = new QWidget;
    box->setObjectName(QStringLiteral("emptyState"));
    auto *stack = new QVBoxLayout(box);
    stack->setSpacing(12);
    stack->addStretch(1);
    auto *icon = new EmptyStateIcon(e.glyph, box);
    icon->setObjectName(QStringLiteral("emptyIcon"));
    // The glyph is also kept as a property on the icon, next to the icon's own glyph() getter.
    icon->setProperty("glyph", e.glyph);
    stack->addWidget(icon, 0, Qt::AlignHCenter);
    auto *title = makeLabel(L10n::text(e.titleKey, lang), PaneStyle::font(14, QFont::DemiBold), c.label, box);
    title->setObjectName(QStringLiteral("emptyTitle"));
    title->setAlignment(Qt::AlignCenter);
    stack->addWidget(title, 0, Qt::AlignHCenter);
    auto *subtitle = makeLabel(L10n::text(e.subtitleKey, lang), PaneStyle::font(12), c.secondaryLabel, box);
    subtitle->setObjectName(QStringLiteral("emptySubtitle"));
    subtitle->setAlignment(Qt::AlignCenter);
    subtitle->setWordWrap(true);
    // A wrapped label asks for little width; give it the whole column of text. Centred in
    // the column, it would get its one-line hint's height and cut the wrapped text at top and
    // bottom: its height is the wrapped text's at that width. Laid out once here, so the
    // layouts stop asking it for heights (each asking laid the text out again).
    subtitle->setFixedSize(340, subtitle->heightForWidth(340));
    QSizePolicy fixed = subtitle->sizePolicy();
    // Turns off height-for-width once the size is fixed, so layouts stop asking the label again.
    fixed.setHeightForWidth(false);
    subtitle->setSizePolicy(fixed);
    stack->addWidget(subtitle, 0, Qt::AlignHCenter);
    if (!e.actionKeys.isEmpty()) {
        auto *actions = new QHBoxLayout;
        actions->setSpacing(8);
        actions->setContentsMargins(0, 4, 0, 0);
        actions->addStretch(1);
        for (int i = 0; i < e.actionKeys.size(); ++i) {
            const QString key = e.actionKeys.at(i);
            // Only the first action is prominent, which makes grant the filled button when grant
            // and rescan are offered together.
            auto *button = makePushButton(L10n::text(key, lang), i == 0, false, c, box);
            button->setObjectName(QStringLiteral("emptyAction:") + key);
            connect(button, &QAbstractButton::clicked, this, [this, key] {
                // Dispatches on the key. Any key not named here, in practice toolbar.rescan,
                // starts a scan through runStateAction2() without refreshing the volumes.
                if (key == QLatin1String("ai.indexNow"))
                    m_state->startAIIndexingIfNeeded();
                else if (key == QLatin1String("toolbar.clearFilters"))
                    clearAllFilters();
                else if (key == QLatin1String("perm.grant"))
                    openFullDiskAccessSettings();
                else
                    runStateAction2([](AppState &s) { s.startScan(); });
            });
            actions->addWidget(button);
        }
        actions->addStretch(1);
        stack->addLayout(actions);
    }
    stack->addStretch(1);
    return box;
}
