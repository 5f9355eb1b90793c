/*
 * Runs the inspector side panel for the primary selected video. A header carries the title, engine
 * badge and icon buttons, and a stacked page shows either the empty state or a scrolling column of
 * cards: player, matched moments, actions, index insights, transcript, file info and media facts.
 * Selection, reload, seek, playback and fullscreen signals from AppState arrive queued and act
 * only while the view is visible; the other signals refresh the shown content at once, and the
 * view drives the VideoPlayerController it creates. The cards are built on first need by
 * ensureCards, so each refresh helper returns early while m_scroll is null. Facts and thumbnail
 * are requested together and applied only once both have arrived and a generation counter and the
 * selected URL still match; Hooks let tests swap the metadata service, desktop opening and
 * fullscreen presentation.
 */
#include "ui/inspector/InspectorPlayerView.h"
#include "ui/Availability.h"
#include "ui/DesktopActions.h"

#include "library/FileNames.h"

#include "media/MediaMetadataService.h"
#include "media/VideoPlayerController.h"
#include "platform/DesktopServices.h"
#include "ui/inspector/InspectorMediaInfo.h"
#include "ui/player/FullscreenPlayerWindow.h"
#include "ui/inspector/InspectorPlayerCard.h"
#include "ui/inspector/InspectorSections.h"
#include "ui/inspector/InspectorWidgets.h"
#include "ui/LinearTheme.h"
#include "ui/player/TransportControls.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QShowEvent>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// A path of the location row: it may break after each "/", and inside a folder name long
// enough to be wider than the card, which would otherwise widen the whole inspector (the row
// is not selectable, so the breaks never reach a clipboard).
QString breakablePath(const QString &path)
{
    // Adds a zero-width space after each '/' and after every 24th character of a slash-free run,
    // never after the last character or a high surrogate, which keeps a surrogate pair together.
    // "/Volumes/ABCDEFGHIJKLMNOPQRSTUVWXYZ" gets breaks after both slashes and after "X" (run 24),
    // leaving "YZ" to end the text.
    constexpr qsizetype kLongName = 24;
    QString out;
    // At most one break per character, so twice the length always suffices.
    out.reserve(path.size() * 2);
    qsizetype run = 0;
    for (qsizetype i = 0; i < path.size(); ++i) {
        const QChar c = path.at(i);
        out += c;
        run = c == QLatin1Char('/') ? 0 : run + 1;
        const bool last = i + 1 == path.size();
        if (!last && !c.isHighSurrogate() && (c == QLatin1Char('/') || run % kLongName == 0)) out += QChar(0x200B);
    }
    return out;
}

// Palette-to-colour callbacks for labels, so text colour is chosen at paint time for the current
// scheme.
QColor labelOf(const LinearPalette &p) { return p.label(); }
QColor secondaryOf(const LinearPalette &p) { return p.secondaryLabel(); }
QColor tertiaryOf(const LinearPalette &p) { return p.tertiaryLabel(); }

// The window background behind everything.
class WindowBackground : public QWidget {
public:
    // The scroll column's content widget; it fills itself with the palette's window colour on each
    // paint, so a scheme change shows at the next repaint.
    explicit WindowBackground(QWidget *parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent *) override { QPainter(this).fillRect(rect(), palette().color(QPalette::Window)); }
};

// The facts and the preview arrive separately; both are applied together.
struct PendingMedia {
    std::optional<VideoMediaInfo> info;
    std::optional<QImage> image;
};

void defaultHooks(InspectorPlayerView::Hooks &hooks);
} // namespace

// Delegates with empty hooks, which defaultHooks then fills entirely.
InspectorPlayerView::InspectorPlayerView(AppState *state, QWidget *parent) : InspectorPlayerView(state, Hooks{}, parent)
{
}

InspectorPlayerView::InspectorPlayerView(AppState *state, Hooks hooks, QWidget *parent)
    : QWidget(parent), m_state(state), m_hooks(std::move(hooks))
{
    initInspectorIcons();
    // Hooks are completed before anything can call them, and the controller exists before the
    // header and the wiring refer to it.
    defaultHooks(m_hooks);
    m_controller = new VideoPlayerController(this);
    setObjectName("InspectorPlayerView");
    setAutoFillBackground(true);
    setBackgroundRole(QPalette::Window);

    auto *v = new QVBoxLayout(this);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(0);
    buildHeader();
    v->addWidget(m_header);
    v->addWidget(new DividerLine(this));
    auto *pagesHost = new QWidget(this);
    m_pages = new QStackedLayout(pagesHost);
    m_emptyState = new InspectorEmptyState(pagesHost);
    // The stack shows the first page it takes, and showing it laid the empty state out at the
    // size of a widget never sized yet, to be laid out again at its own once the window shows.
    QLayout *emptyLayout = m_emptyState->layout();
    emptyLayout->setEnabled(false);
    m_pages->addWidget(m_emptyState);
    // Re-enabled at once so later resizes lay the empty state out normally.
    emptyLayout->setEnabled(true);
    v->addWidget(pagesHost, 1);

    wireState();
    wireController();
    // Brings the header and page in line with the state at construction; cards are built here only
    // if a video is already selected.
    refreshAll();
}

InspectorPlayerView::~InspectorPlayerView()
{
    // The full-screen window must not outlive the controller it borrows.
    if (m_isFullscreenActive && m_hooks.dismissFullscreen) m_hooks.dismissFullscreen(false);
}

// ---- building ----

void InspectorPlayerView::buildHeader()
{
    // Title, engine badge, a stretch, then the theater, fullscreen, open and close buttons in that
    // order.
    m_header = new QWidget(this);
    m_header->setObjectName("inspector-header");
    auto *h = new QHBoxLayout(m_header);
    h->setContentsMargins(14, 9, 14, 9);
    h->setSpacing(6);
    m_title = new InspectorLabel({}, LinearTheme::font(12.5, QFont::DemiBold), labelOf, m_header);
    h->addWidget(m_title);
    m_engineBadge = new PillLabel(LinearTheme::font(9.5, QFont::DemiBold, LinearTheme::Design::monospaced), 5, 1.5, 4,
                                  m_header);
    // The badge's colours are picked when it paints, from the engine in use: accent on accent fill
    // for MPV, tertiary on a faint neutral otherwise.
    m_engineBadge->setColors(
        [this](const LinearPalette &p) { return m_controller->isUsingMPV() ? p.accent() : p.tertiaryLabel(); },
        [this](const LinearPalette &p) { return m_controller->isUsingMPV() ? p.accentFill() : p.neutral(0.06, 0.045); });
    h->addWidget(m_engineBadge);
    h->addStretch(1);
    m_theaterButton = new LinearIconButton("rectangle.expand.vertical", {}, m_header);
    m_fullscreenButton = new LinearIconButton("arrow.up.left.and.arrow.down.right", {}, m_header);
    m_openButton = new LinearIconButton("arrow.up.forward.app", {}, m_header);
    m_closeButton = new LinearIconButton("xmark", {}, m_header);
    for (LinearIconButton *b : {m_theaterButton, m_fullscreenButton, m_openButton, m_closeButton}) h->addWidget(b);
    connect(m_theaterButton, &QAbstractButton::clicked, this, &InspectorPlayerView::toggleTheaterMode);
    // Ignored when nothing is selected; otherwise presents the current primary selection.
    connect(m_fullscreenButton, &QAbstractButton::clicked, this, [this] {
        if (const auto v = m_state->primarySelectedVideo()) presentFullscreen(*v);
    });
    connect(m_openButton, &QAbstractButton::clicked, this, &InspectorPlayerView::openExternally);
    connect(m_closeButton, &QAbstractButton::clicked, this, &InspectorPlayerView::closePanel);
}

// Made without a parent; the card is reparented when added to the column's layout.
QWidget *InspectorPlayerView::wrapCard(QWidget *section, int padding, int spacing)
{
    auto *card = new InspectorCard(padding, spacing);
    card->body()->addWidget(section);
    return card;
}

void InspectorPlayerView::buildContent()
{
    // With the horizontal bar off and the widget resizable, the content always takes the
    // viewport's width and only scrolls vertically.
    m_scroll = new QScrollArea;
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    auto *content = new WindowBackground(nullptr);
    content->setObjectName("inspector-content");
    auto *v = new QVBoxLayout(content);
    v->setContentsMargins(14, 14, 14, 14);
    v->setSpacing(14);

    // 1. The player, or its placeholder while the full-screen window plays.
    m_fullscreenPlaceholder = new FullscreenPlaceholder(content);
    // Placeholder and player card both sit in the column; refreshFrame shows exactly one of them.
    v->addWidget(m_fullscreenPlaceholder);
    m_playerCard = new InspectorPlayerCard(m_controller, content);
    // Created without a parent and handed to the player card, which hosts it.
    m_transport = new TransportControls(m_controller);
    m_playerCard->setTransportControls(m_transport);
    v->addWidget(m_playerCard);
    // Transport, player card and header all reach fullscreen the same way, through the current
    // primary selection.
    connect(m_transport, &TransportControls::fullscreenRequested, this, [this] {
        if (const auto v = m_state->primarySelectedVideo()) presentFullscreen(*v);
    });
    connect(m_fullscreenPlaceholder, &FullscreenPlaceholder::exitRequested, this, [this] {
        if (m_hooks.dismissFullscreen) m_hooks.dismissFullscreen(true);
    });
    connect(m_playerCard, &InspectorPlayerCard::togglePlayPauseRequested, this, &InspectorPlayerView::togglePlayPause);
    connect(m_playerCard, &InspectorPlayerCard::fullscreenRequested, this, [this] {
        if (const auto v = m_state->primarySelectedVideo()) presentFullscreen(*v);
    });
    connect(m_playerCard, &InspectorPlayerCard::openExternallyRequested, this, &InspectorPlayerView::openExternally);

    // 2. Matched moments of the current search.
    m_moments = new MatchedMomentsSection;
    m_momentsCard = wrapCard(m_moments, 10, 0);
    m_momentsCard->setObjectName("card:moments");
    v->addWidget(m_momentsCard);
    connect(m_moments, &MatchedMomentsSection::jumpRequested, this, &InspectorPlayerView::jumpToMoment);

    // 3. Actions, without a card.
    m_actions = new InspectorActionsSection(content);
    m_actions->setObjectName("card:actions");
    v->addWidget(m_actions);
    connect(m_actions, &InspectorActionsSection::trimRequested, this, &InspectorPlayerView::trimAndMerge);
    connect(m_actions, &InspectorActionsSection::moveRequested, this, &InspectorPlayerView::moveToFolder);
    connect(m_actions, &InspectorActionsSection::trashRequested, this, &InspectorPlayerView::moveToTrash);
    connect(m_actions, &InspectorActionsSection::revealRequested, this, &InspectorPlayerView::revealInFinder);

    // 4. Visual and text index.
    m_insights = new AIInsightsSection;
    m_insightsCard = wrapCard(m_insights, 11, 0);
    m_insightsCard->setObjectName("card:insights");
    v->addWidget(m_insightsCard);

    // 5. Transcript, always.
    m_transcript = new TranscriptSection;
    m_transcriptCard = wrapCard(m_transcript, 11, 0);
    m_transcriptCard->setObjectName("card:transcript");
    v->addWidget(m_transcriptCard);
    connect(m_transcript, &TranscriptSection::jumpRequested, this, &InspectorPlayerView::jumpToSegment);
    connect(m_transcript, &TranscriptSection::transcribeRequested, this, [this] {
        // Transcribe and cancel act on whatever is selected at click time: the first passes the
        // whole video, the second only its id.
        if (const auto v = m_state->primarySelectedVideo()) m_state->transcribeSelected(*v);
    });
    connect(m_transcript, &TranscriptSection::cancelRequested, this, [this] {
        if (const auto v = m_state->primarySelectedVideo()) m_state->cancelTranscription(v->id);
    });

    // 6. File information.
    auto *fileCard = new InspectorCard(12, 8, content);
    m_fileCard = fileCard;
    m_fileCard->setObjectName("card:file");
    m_fileName = new WrappingTextView(LinearTheme::font(13.5, QFont::DemiBold), labelOf, fileCard);
    m_fileName->setObjectName("file-name");
    fileCard->body()->addWidget(m_fileName);
    // The resolution pill and codec label stay hidden until refreshFileInfo has facts that carry
    // them.
    auto *badges = new QHBoxLayout;
    badges->setSpacing(6);
    m_formatBadge = new FormatBadge({}, fileCard);
    m_resolution = new PillLabel(LinearTheme::font(10.5, QFont::Medium, LinearTheme::Design::monospaced), 6, 1.5, 4,
                                 fileCard);
    m_resolution->setColors(secondaryOf, [](const LinearPalette &p) { return p.neutral(0.06, 0.045); });
    m_codec = new InspectorLabel({}, LinearTheme::font(10.5, QFont::Medium), tertiaryOf, fileCard);
    m_codec->setObjectName("file-codec");
    badges->addWidget(m_formatBadge);
    badges->addWidget(m_resolution);
    badges->addWidget(m_codec);
    badges->addStretch(1);
    fileCard->body()->addLayout(badges);
    m_locationButton = new PaintedButton(fileCard);
    m_locationButton->setObjectName("location-row");
    m_locationButton->row()->setSpacing(5);
    m_locationButton->row()->addWidget(new SymbolView("folder", 10.5, tertiaryOf, m_locationButton), 0, Qt::AlignVCenter);
    m_location = new InspectorLabel({}, LinearTheme::font(11, QFont::Normal, LinearTheme::Design::monospaced), secondaryOf,
                                 m_locationButton);
    // Plain text so characters of a path are never read as markup; up to two lines, wrapping at
    // the breaks that breakablePath inserts.
    m_location->setTextFormat(Qt::PlainText);
    m_location->setMaxLines(2);
    m_location->setWordWrap(true);
    m_locationButton->row()->addWidget(m_location, 1);
    // Height-for-width lets the button grow to a second line when the wrapped path needs it at the
    // card's width.
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    m_locationButton->setSizePolicy(sp);
    fileCard->body()->addWidget(m_locationButton);
    connect(m_locationButton, &QAbstractButton::clicked, this, &InspectorPlayerView::revealInFinder);
    v->addWidget(m_fileCard);

    // 7. Media facts.
    auto *gridCard = new InspectorCard(0, 0, content);
    m_gridCard = gridCard;
    m_gridCard->setObjectName("card:grid");
    m_grid = new MediaInfoGrid(gridCard);
    gridCard->body()->addWidget(m_grid);
    v->addWidget(m_gridCard);

    // Keeps the cards at the top when the column is shorter than the viewport.
    v->addStretch(1);
    m_scroll->setWidget(content);
    // The scroll area becomes the second page; the stack keeps showing the empty state until
    // refreshAll switches pages.
    m_pages->addWidget(m_scroll);
}

// m_scroll being non-null is what marks the cards as built. The method is const so const accessors
// such as visibleCards can force the build, which is why it casts const away. The first build is
// filled at once by refreshCards.
void InspectorPlayerView::ensureCards() const
{
    if (m_scroll) return;
    auto *self = const_cast<InspectorPlayerView *>(this);
    self->buildContent();
    self->refreshCards();
}

// ---- reactions ----

void InspectorPlayerView::wireState()
{
    // Reactions run after the change that caused them has finished: a selection brings its
    // pending seek time with it in the same call.
    const auto queued = Qt::QueuedConnection;
    // While hidden, a new selection is not loaded here; showEvent loads it when the view next
    // shows.
    connect(m_state, &AppState::primarySelectedVideoIDChanged, this, [this] {
        if (isVisible()) loadSelection(false, false);
    }, queued);
    // forceReload makes loadMediaInfo drop the service's cached facts for the file before asking
    // again.
    connect(m_state, &AppState::videoReloadSignalChanged, this, [this] {
        if (isVisible()) loadSelection(false, true);
    }, queued);
    connect(m_state, &AppState::pendingSeekSignalChanged, this, &InspectorPlayerView::onPendingSeekSignal, queued);
    connect(m_state, &AppState::playbackToggleSignalChanged, this, &InspectorPlayerView::onPlaybackToggleSignal, queued);
    connect(m_state, &AppState::fullscreenRequestSignalChanged, this, [this] {
        if (isVisible()) toggleFullscreen();
    }, queued);

    // What is shown follows the state at once.
    connect(m_state, &AppState::primarySelectedVideoChanged, this, &InspectorPlayerView::refreshAll);
    connect(m_state, &AppState::languageChanged, this, &InspectorPlayerView::refreshAll);
    connect(m_state, &AppState::isTheaterModeChanged, this, &InspectorPlayerView::refreshAll);
    for (auto signal : {&AppState::isAISearchModeChanged, &AppState::aiSearchHitsChanged,
                        &AppState::aiIndexEntriesChanged})
        connect(m_state, signal, this, &InspectorPlayerView::refreshSearchSections);
    for (auto signal : {&AppState::speechTranscriptsChanged, &AppState::transcribingVideoIDsChanged,
                        &AppState::isSpeechModelInstalledChanged})
        connect(m_state, signal, this, &InspectorPlayerView::refreshTranscript);
    connect(m_state, &AppState::transcriptionProgressChanged, this, &InspectorPlayerView::refreshTranscript);
}

void InspectorPlayerView::wireController()
{
    // An engine switch changes both the header badge and the grid's player row.
    connect(m_controller, &VideoPlayerController::isUsingMPVChanged, this, [this] {
        refreshHeader();
        refreshGrid();
    });
    connect(m_controller, &VideoPlayerController::durationChanged, this, &InspectorPlayerView::refreshGrid);
    connect(m_controller, &VideoPlayerController::currentTimeChanged, this, [this](double t) {
        // Guarded because the moments section does not exist until the cards are built.
        if (m_moments) m_moments->setCurrentTime(t);
    });
}

// The timestamp is cleared before seeking so it is used once; loadSelection consumes the same
// timestamp as its start time, so whichever runs first takes it.
void InspectorPlayerView::onPendingSeekSignal()
{
    if (!isVisible()) return;
    const std::optional<double> t = m_state->pendingSeekTimestamp();
    if (!t) return;
    m_state->setPendingSeekTimestamp(std::nullopt);
    m_controller->seek(*t);
}

// Plays in place when the controller can handle the file; otherwise opens it in the default
// application and reports a failure to open.
void InspectorPlayerView::onPlaybackToggleSignal()
{
    if (!isVisible()) return;
    const auto video = m_state->primarySelectedVideo();
    if (!video) return;
    if (m_controller->canPlayCurrentFile())
        togglePlayPause();
    else if (!m_hooks.openURL(video->url()))
        DesktopActions::reportFailure(m_state, "error.openFailed");
}

void InspectorPlayerView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Only shows the application itself causes reload; those the window system reports, such as
    // restoring a minimised window, do not.
    if (!event->spontaneous()) loadSelection(false, false);
    // The cards are made a while after the window opens, if no video came first: made with the
    // first video, they added a few tens of milliseconds to the window's busiest moment, the end
    // of a large scan that selects it.
    if (!m_scroll && !m_cardsQueued) {
        // m_cardsQueued keeps repeated shows from queuing the build more than once; ensureCards
        // does nothing if a video built the cards first.
        m_cardsQueued = true;
        QTimer::singleShot(kCardsAfterShowMs, this, [this] { ensureCards(); });
    }
}

void InspectorPlayerView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    // A hide reported by the window system, such as minimising, leaves playback running.
    if (!event->spontaneous()) m_controller->pause();
}

void InspectorPlayerView::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // Repaints so the palette callbacks of header and cards pick up the new scheme.
    if (event->type() == QEvent::PaletteChange) update();
}

// ---- operations ----

void InspectorPlayerView::loadSelection(bool autoplay, bool forceReload)
{
    const std::optional<VideoFile> video = m_state->primarySelectedVideo();
    // With nothing selected, the controller is given an empty URL, and the generation is bumped so
    // facts still in flight are dropped by applyMediaInfo. Facts and thumbnail are cleared.
    if (!video) {
        m_controller->load(QUrl(), false, false, false, 0);
        ++m_mediaGeneration;
        m_mediaInfo.reset();
        m_fallbackThumb = QImage();
        if (m_playerCard) m_playerCard->setThumbnail({});
        refreshAll();
        return;
    }
    // Start time: a pending seek wins and is consumed; otherwise, during an AI search with a
    // non-empty query, the hit's best timestamp (42.5 starts at 42.5); otherwise 0.
    double start = 0;
    if (const std::optional<double> pending = m_state->pendingSeekTimestamp()) {
        start = *pending;
        m_state->setPendingSeekTimestamp(std::nullopt);
    } else if (m_state->isAISearchMode() && !m_state->searchQuery().trimmed().isEmpty()) {
        const auto hit = m_state->aiSearchHits().constFind(video->id);
        if (hit != m_state->aiSearchHits().constEnd()) start = hit->bestTimestamp.value_or(0);
    }
    m_controller->load(video->url(), false, autoplay, forceReload, start);
    // Hands the service the file's size and modified date before the facts are asked for.
    if (m_hooks.media) m_hooks.media->forgetIfChanged(video->url(), video->fileSize, video->modifiedDate);
    loadMediaInfo(video->url(), forceReload);
}

// One version of one file: a file rewritten under its own name is another version.
static QString mediaInfoKey(const VideoFile &video)
{
    // Joins id, size and modification time in milliseconds with newlines: id "v1", 2048 bytes,
    // modified at 5000 ms gives "v1\n2048\n5000". A change in size or time changes the key.
    return video.id + QLatin1Char('\n') + QString::number(video.fileSize) + QLatin1Char('\n') +
           QString::number(video.modifiedDate.toMSecsSinceEpoch());
}

void InspectorPlayerView::loadMediaInfo(const QUrl &url, bool invalidateFirst)
{
    MediaMetadataService *media = m_hooks.media;
    // Drops the service's cached facts for this URL and the view's own, so nothing from before the
    // reload is shown.
    if (invalidateFirst) {
        media->invalidate(url);
        m_mediaInfo.reset();
        m_mediaInfoKey.clear();
    }
    // Each request gets a fresh generation; an older request that finishes later fails the check
    // in applyMediaInfo.
    const quint64 generation = ++m_mediaGeneration;
    auto pending = std::make_shared<PendingMedia>();
    QPointer<InspectorPlayerView> self(this);
    // The QPointer skips applying when the view has been deleted before both answers came.
    auto finish = [self, pending, url, generation] {
        if (self && pending->info && pending->image) self->applyMediaInfo(url, generation, *pending->info, *pending->image);
    };
    MediaRequestOptions options;
    options.priority = MediaRequestPriority::visible;
    media->metadata(url, this, [pending, finish](const VideoMediaInfo &info) {
        pending->info = info;
        finish();
    }, options);
    media->thumbnail(url, kPreviewSize, this, [pending, finish](const QImage &image) {
        pending->image = image;
        finish();
    }, options);
}

void InspectorPlayerView::applyMediaInfo(const QUrl &url, quint64 generation, const VideoMediaInfo &info,
                                         const QImage &image)
{
    // Only the newest load writes, and only while its file is still the one selected.
    if (generation != m_mediaGeneration) return;
    const auto video = m_state->primarySelectedVideo();
    // With nothing selected, the empty URL never matches a requested file.
    if ((video ? video->url() : QUrl()) != url) return;
    // A record with nothing in it means the file could not be read.
    m_mediaInfo = info == VideoMediaInfo{} ? std::nullopt : std::optional<VideoMediaInfo>(info);
    // Recorded so refreshAll can tell whether these facts still belong to the selected version.
    m_mediaInfoKey = video ? mediaInfoKey(*video) : QString();
    m_fallbackThumb = image;
    // Facts may arrive before the delayed build, so the cards are built before the thumbnail is
    // set on the player card.
    ensureCards();
    m_playerCard->setThumbnail(image);
    // Missing facts, or facts saying the file is not natively playable, switch the controller to
    // MPV unless it already uses it.
    if ((!m_mediaInfo || !m_mediaInfo->isPlayableNatively) && !m_controller->isUsingMPV()) m_controller->fallBackToMPV();
    refreshFileInfo();
    refreshGrid();
    emit mediaInfoLoaded();
}

// The theater signal then triggers refreshAll.
void InspectorPlayerView::toggleTheaterMode() { m_state->setIsTheaterMode(!m_state->isTheaterMode()); }

// Pauses, then clears theater mode and the inspector flag, each only when set, so unchanged flags
// emit nothing.
void InspectorPlayerView::closePanel()
{
    m_controller->pause();
    if (m_state->isTheaterMode()) m_state->setIsTheaterMode(false);
    if (m_state->showInspector()) m_state->setShowInspector(false);
}

void InspectorPlayerView::openExternally()
{
    if (const auto video = m_state->primarySelectedVideo())
        if (!m_hooks.openURL(video->url())) DesktopActions::reportFailure(m_state, "error.openFailed");
}

void InspectorPlayerView::revealInFinder()
{
    if (const auto video = m_state->primarySelectedVideo())
        if (!m_hooks.revealInFileManager({video->url()})) DesktopActions::reportFailure(m_state, "error.revealFailed");
}

// Every moment timestamp of this video's AI hit; empty outside AI search or without a hit. Unlike
// loadSelection, the query text is not checked.
QList<double> InspectorPlayerView::markersFor(const VideoFile &video) const
{
    QList<double> markers;
    if (!m_state->isAISearchMode()) return markers;
    const auto hit = m_state->aiSearchHits().constFind(video.id);
    if (hit == m_state->aiSearchHits().constEnd()) return markers;
    for (const VisualSearchMoment &m : hit->moments) markers.append(m.timestamp);
    return markers;
}

void InspectorPlayerView::presentFullscreen(const VideoFile &video)
{
    // Files the controller cannot play open in the default application instead.
    if (!m_controller->canPlayCurrentFile()) {
        if (!m_hooks.openURL(video.url())) DesktopActions::reportFailure(m_state, "error.openFailed");
        return;
    }
    if (!m_hooks.presentFullscreen) return;
    // Marks the view active first, so the placeholder replaces the player card, and starts
    // playback if paused before handing the controller to the fullscreen window.
    setFullscreenActive(true);
    if (!m_controller->isPlaying()) m_controller->play();
    QPointer<InspectorPlayerView> self(this);
    // The dismiss callback is guarded by a QPointer, since the view may be gone when the window
    // closes.
    m_hooks.presentFullscreen(video, m_controller, m_state->language(), markersFor(video), [self] {
        if (!self) return;
        self->setFullscreenActive(false);
        // The inspector's surface takes the picture back.
        self->m_controller->refreshSurface();
    });
}

void InspectorPlayerView::toggleFullscreen()
{
    const auto video = m_state->primarySelectedVideo();
    // Needs a selection even to dismiss an open fullscreen window.
    if (!video) return;
    if (m_isFullscreenActive) {
        if (m_hooks.dismissFullscreen) m_hooks.dismissFullscreen(true);
    } else {
        presentFullscreen(*video);
    }
}

void InspectorPlayerView::setFullscreenActive(bool active)
{
    // Repeated calls with the same value neither relayout nor emit.
    if (m_isFullscreenActive == active) return;
    m_isFullscreenActive = active;
    refreshFrame();
    emit fullscreenActiveChanged(active);
}

void InspectorPlayerView::togglePlayPause()
{
    if (m_controller->isPlaying())
        m_controller->pause();
    else
        m_controller->play();
}

void InspectorPlayerView::jumpToMoment(double timestamp)
{
    // Seeks first, then starts playback if paused; transcript segments reuse this.
    m_controller->seek(timestamp);
    if (!m_controller->isPlaying()) m_controller->play();
}

void InspectorPlayerView::jumpToSegment(double start) { jumpToMoment(start); }

void InspectorPlayerView::trimAndMerge()
{
    const auto video = m_state->primarySelectedVideo();
    if (!video) return;
    // Pauses before handing the video to the state, which opens the editor from it.
    m_controller->pause();
    m_state->setVideoPendingEdit(*video);
}

void InspectorPlayerView::moveToFolder()
{
    const auto video = m_state->primarySelectedVideo();
    if (!video) return;
    // The list first: the sheet reads it when the flag opens it.
    m_state->setVideosPendingMove({*video});
    m_state->setShowMoveSheet(true);
}

void InspectorPlayerView::moveToTrash()
{
    const auto video = m_state->primarySelectedVideo();
    if (!video) return;
    m_controller->pause();
    // Pauses, then trashes only this video, not the rest of the selection.
    m_state->moveSelectedToTrash({*video});
}

// ---- what is shown ----

QString InspectorPlayerView::headerTitle() const { return m_title->text(); }

QString InspectorPlayerView::engineBadgeText() const
{
    // Empty when the badge is hidden; isVisibleTo(this) makes the answer hold while the view
    // itself is hidden.
    return m_engineBadge->isVisibleTo(this) ? m_engineBadge->text() : QString();
}

bool InspectorPlayerView::showsEmptyState() const { return m_pages->currentWidget() == m_emptyState; }

QList<QWidget *> InspectorPlayerView::visibleCards() const
{
    // Forces the build, then lists in column order the cards visible relative to the content
    // widget, independent of whether the window is shown.
    ensureCards();
    QList<QWidget *> cards;
    for (QWidget *w : {static_cast<QWidget *>(m_fullscreenPlaceholder), static_cast<QWidget *>(m_playerCard),
                       m_momentsCard, static_cast<QWidget *>(m_actions), m_insightsCard, m_transcriptCard, m_fileCard,
                       m_gridCard})
        if (w->isVisibleTo(m_scroll->widget())) cards.append(w);
    return cards;
}

void InspectorPlayerView::refreshAll()
{
    const auto video = m_state->primarySelectedVideo();
    // Facts of another file, or of this file before it changed, are never shown for it.
    if (!video || mediaInfoKey(*video) != m_mediaInfoKey) m_mediaInfo.reset();
    // Made and filled before their page shows, so they are laid out with their content.
    if (video) ensureCards();
    m_pages->setCurrentWidget(video ? static_cast<QWidget *>(m_scroll) : m_emptyState);
    m_emptyState->setLanguage(m_state->language());
    refreshHeader();
    refreshCards();
}

void InspectorPlayerView::refreshCards()
{
    // Nothing to fill before the build; ensureCards runs this right after building.
    if (!m_scroll) return;
    const auto video = m_state->primarySelectedVideo();
    const AppLanguage lang = m_state->language();
    m_actions->setLanguage(lang);
    // Trim and move are enabled only when Availability says their sheets can open.
    m_actions->trimButton()->setEnabled(Availability::isAvailable(m_state, Availability::View::editorSheet));
    m_actions->moveButton()->setEnabled(Availability::isAvailable(m_state, Availability::View::moveSheet));
    m_playerCard->setLanguage(lang);
    m_transport->setLanguage(lang);
    m_fullscreenPlaceholder->setLanguage(lang);
    if (video) m_playerCard->setExtension(video->fileExtension);
    refreshFrame();
    refreshFileInfo();
    refreshGrid();
    refreshSearchSections();
    refreshTranscript();
}

void InspectorPlayerView::refreshHeader()
{
    const AppLanguage lang = m_state->language();
    const bool theater = m_state->isTheaterMode();
    const bool hasSelection = m_state->primarySelectedVideo().has_value();
    // The title switches to the theater text in theater mode.
    m_title->setText(L10n::text(theater ? "inspector.theater" : "inspector.title", lang));
    m_engineBadge->setText(m_controller->isUsingMPV() ? "MPV" : "AV");
    // Without a selection, the badge and the theater, fullscreen and open buttons hide; close
    // always stays.
    m_engineBadge->setVisible(hasSelection);
    m_engineBadge->update();
    m_theaterButton->setSystemName(theater ? "rectangle.compress.vertical" : "rectangle.expand.vertical");
    m_theaterButton->setActive(theater);
    m_theaterButton->setToolTip(L10n::text("inspector.theater", lang));
    m_fullscreenButton->setToolTip(L10n::text("inspector.fullscreen", lang));
    m_openButton->setToolTip(L10n::text("inspector.openExternal", lang));
    m_closeButton->setToolTip(L10n::text("inspector.closePanel", lang));
    for (LinearIconButton *b : {m_theaterButton, m_fullscreenButton, m_openButton}) b->setVisible(hasSelection);
}

void InspectorPlayerView::refreshFrame()
{
    if (!m_scroll) return;
    const bool theater = m_state->isTheaterMode();
    // The placeholder shows only during fullscreen and the player card only outside it; heights
    // follow theater mode, which also hides the file and facts cards.
    m_fullscreenPlaceholder->setVisible(m_isFullscreenActive);
    m_fullscreenPlaceholder->setFixedHeight(theater ? kTheaterPlaceholderHeight : kPlaceholderHeight);
    m_playerCard->setVisible(!m_isFullscreenActive);
    m_playerCard->setPlayerHeight(theater ? kTheaterPlayerHeight : kPlayerHeight);
    m_fileCard->setVisible(!theater);
    m_gridCard->setVisible(!theater);
}

void InspectorPlayerView::refreshFileInfo()
{
    if (!m_scroll) return;
    const auto video = m_state->primarySelectedVideo();
    if (!video) return;
    m_fileName->setText(FileNames::display(video->name));
    m_formatBadge->setExt(video->fileExtension);
    // The resolution pill and codec label hide when facts are missing or lack them.
    const std::optional<QString> resolution = m_mediaInfo ? m_mediaInfo->resolutionLabel() : std::nullopt;
    m_resolution->setText(resolution.value_or(QString()));
    m_resolution->setVisible(resolution.has_value());
    const std::optional<QString> codec = m_mediaInfo ? m_mediaInfo->codec : std::nullopt;
    m_codec->setText(codec.value_or(QString()));
    m_codec->setVisible(codec.has_value());
    m_location->setTextWithinLines(breakablePath(video->directoryPath));
    m_locationButton->setToolTip(L10n::text("inspector.revealFinder", m_state->language()));
}

void InspectorPlayerView::refreshGrid()
{
    if (!m_scroll) return;
    // The facts' duration covers the time before the player reports one.
    const std::optional<double> factsDuration = m_mediaInfo ? m_mediaInfo->duration : std::nullopt;
    // Set before the selection check, so the transport falls back to 0 when there are no facts.
    m_transport->setFallbackDuration(factsDuration.value_or(0));
    const auto video = m_state->primarySelectedVideo();
    if (!video) return;
    // Rows are rebuilt as data on every call; setRows skips rebuilding widgets when they are
    // unchanged.
    m_grid->setRows(mediaInfoRows(*video, m_mediaInfo, m_controller->duration(), m_controller->isUsingMPV(),
                                  m_state->language()),
                    m_state->language());
}

void InspectorPlayerView::refreshSearchSections()
{
    if (!m_scroll) return;
    const auto video = m_state->primarySelectedVideo();
    const AppLanguage lang = m_state->language();
    // Markers are always reset, to an empty list without a selection.
    m_transport->setMarkers(video ? markersFor(*video) : QList<double>());
    bool showMoments = false;
    // Moments show only in AI search mode, for a hit that has moments. Insights below show
    // whenever an index entry exists, whatever the mode.
    if (video && m_state->isAISearchMode()) {
        const auto hit = m_state->aiSearchHits().constFind(video->id);
        if (hit != m_state->aiSearchHits().constEnd() && !hit->moments.isEmpty()) {
            m_moments->setHit(*hit, lang);
            m_moments->setCurrentTime(m_controller->currentTime());
            showMoments = true;
        }
    }
    m_momentsCard->setVisible(showMoments);
    bool showInsights = false;
    if (video) {
        const auto entry = m_state->aiIndexEntries().constFind(video->id);
        if (entry != m_state->aiIndexEntries().constEnd()) {
            m_insights->setEntry(*entry, lang);
            showInsights = true;
        }
    }
    m_insightsCard->setVisible(showInsights);
}

void InspectorPlayerView::refreshTranscript()
{
    if (!m_scroll) return;
    const auto video = m_state->primarySelectedVideo();
    if (!video) return;
    // A transcript made of other content at this path (a file moved over it) is not this file's.
    const auto entry = m_state->speechTranscripts().constFind(video->id);
    // Passes whether the video is being transcribed, its transcript only if it describes this
    // video, the language, whether the model is installed and the progress.
    m_transcript->setData(m_state->transcribingVideoIDs().contains(video->id),
                          entry != m_state->speechTranscripts().constEnd() && entry->describes(*video)
                              ? std::optional<VideoTranscriptEntry>(*entry)
                              : std::nullopt,
                          m_state->language(), m_state->isSpeechModelInstalled(),
                          m_state->transcriptionProgress(video->id));
}

namespace {
void defaultHooks(InspectorPlayerView::Hooks &hooks)
{
    // Fills only the hooks left empty, so hooks a caller supplied are kept.
    if (!hooks.media) hooks.media = &MediaMetadataService::shared();
    if (!hooks.openURL) hooks.openURL = [](const QUrl &url) { return DesktopServices::openURL(url); };
    if (!hooks.revealInFileManager)
        hooks.revealInFileManager = [](const QList<QUrl> &urls) { return DesktopServices::revealInFileManager(urls); };
    if (!hooks.presentFullscreen)
        hooks.presentFullscreen = [](const VideoFile &video, VideoPlayerController *controller, AppLanguage language,
                                     const QList<double> &markers, std::function<void()> onDismiss) {
            FullscreenPlayerWindowManager::shared().present(video, controller, language, markers, std::move(onDismiss));
        };
    if (!hooks.dismissFullscreen)
        hooks.dismissFullscreen = [](bool notify) { FullscreenPlayerWindowManager::shared().dismiss(notify); };
}
} // namespace
