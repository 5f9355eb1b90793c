/*
 * Paints a flattened tree of folder and video rows itself, on a plain scroll area, taking its rows
 * and selection from AppState. A row's top follows from its index and the count of folder rows
 * before it, so finding the row at a point, the visible range and scroll targets are all binary
 * searches over rowTop(). Finding a row by id uses an open-addressing table that is built lazily,
 * or on a pool thread for large lists, and is invalidated by the epoch each setRows() bumps. For
 * each visible video row, syncLoads() keeps a Load holding the thumbnail and media info requested
 * from MediaMetadataService, and generations drop answers to older requests. Pointer events
 * resolve to a Target (row index and part) through the row painters' layouts, and a click on the
 * same target as its press goes to activate().
 */
#include "ui/tree/TreeListView.h"

#include "library/AppState.h"
#include "library/PoolThreads.h"
#include "ui/tree/TreeRowPainting.h"

#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QSet>
#include <QToolTip>
#include <QVariantAnimation>

#include <algorithm>
#include <cmath>

TreeListView::TreeListView(AppState *state, QWidget *parent)
    : QAbstractScrollArea(parent), m_state(state)
{
    // Made meanwhile on another thread (it looks for the tools and starts its threads): the
    // list needs it only once it has rows to show.
    backgroundPool().start([] { MediaMetadataService::shared(); });
    setFrameShape(QFrame::NoFrame);
    // Rows always take the viewport's width.
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Hover follows the pointer even when no button is held.
    viewport()->setMouseTracking(true);
    // A click takes the focus from the search field, but keys belong to the window, which
    // moves the selection with them.
    setFocusPolicy(Qt::ClickFocus);
    // paintEvent() fills the whole exposed rectangle with the window background, so Qt need not
    // clear it first.
    viewport()->setAttribute(Qt::WA_OpaquePaintEvent);
    verticalScrollBar()->setSingleStep(22);
    // The bar moves at every scroll of the list and every change of its rows.
    LinearTheme::styleSlimScrollBar(verticalScrollBar(), LinearPalette::of(this));

    m_chevronAnimation = new QVariantAnimation(this);
    // Each frame of valueChanged carries the turning chevron's angle, which chevronAngle() reads
    // back.
    m_chevronAnimation->setDuration(kChevronTurnMs);
    m_chevronAnimation->setEasingCurve(QEasingCurve::OutCubic);
    // Only a chevron in view is drawn anew: rows that came while it turned (a million, after
    // opening every folder) are not indexed here for it, 60 times a second.
    connect(m_chevronAnimation, &QVariantAnimation::valueChanged, this, [this] {
        // With inViewOnly set, a folder out of view is skipped, and no index is ever built for the
        // animation.
        if (const qsizetype i = findRow(m_turningFolderID, true); i >= 0)
            updateRow(i);
    });
    connect(m_chevronAnimation, &QVariantAnimation::finished, this, [this] {
        // The id is cleared before the repaint, so chevronAngle() returns -1 and the row is drawn
        // at its resting angle.
        const QString id = std::exchange(m_turningFolderID, {});
        if (const qsizetype i = findRow(id, true); i >= 0)
            updateRow(i);
    });
    m_scrollAnimation = new QVariantAnimation(this);
    m_scrollAnimation->setDuration(kScrollAnimationMs);
    m_scrollAnimation->setEasingCurve(QEasingCurve::OutQuad);
    // The animation only moves the bar; scrollContentsBy() then repaints and syncs the loads.
    connect(m_scrollAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &v) { verticalScrollBar()->setValue(v.toInt()); });

    if (m_state) {
        AppState *s = m_state;
        // Every change of the flattened rows replaces the whole list through setRows().
        connect(s, &AppState::flattenedRowsChanged, this, [this] { setRows(m_state->flattenedRows()); });
        connect(s, &AppState::selectedVideoIDsChanged, this, [this] {
            // The bottom padding depends on how many videos are selected, so the scroll range may
            // change.
            updateScrollRange();
            viewport()->update();
        });
        connect(s, &AppState::primarySelectedVideoIDChanged, this, [this] {
            viewport()->update();
            // A new primary selection is scrolled into view, with animation while the list is
            // visible.
            scrollToPrimarySelection();
        });
        connect(s, &AppState::videoReloadSignalChanged, this, &TreeListView::reloadAll);
        // After a change of the search or a filter, the selection is brought into view once the
        // whole tree is shown again.
        for (auto signal : {&AppState::searchQueryChanged, &AppState::activeSmartFilterChanged,
                            &AppState::activeExtensionFilterChanged})
            connect(s, signal, this, &TreeListView::showSelectionWhenWhole);
        // Not at each key of a search: the rows show nothing of the query, and the rows it
        // finds repaint the list when they come. A whole paint more per key typed (and the
        // display server's round trip before it) was a good part of typing in a large library.
        for (auto signal : {&AppState::languageChanged, &AppState::isAISearchModeChanged, &AppState::aiSearchHitsChanged,
                            &AppState::aiIndexEntriesChanged})
            connect(s, signal, viewport(), qOverload<>(&QWidget::update));
        // The first rows are taken directly, with no epoch bump or loads; showEvent() starts the
        // loads.
        m_rows = s->flattenedRows();
    }
    rebuildOffsets();
}

TreeListView::~TreeListView()
{
    // Every request still out is cancelled before its Load is destroyed.
    for (Load &load : m_loads)
        cancelLoad(load);
}

MediaMetadataService *TreeListView::mediaService() const
{
    // The shared service is used until setMediaService() chooses another; a null service turns
    // loading off.
    return m_sharedService ? &MediaMetadataService::shared() : m_service;
}

void TreeListView::setMediaService(MediaMetadataService *service)
{
    // Setting the same explicit service again does nothing. Any other call drops every load, since
    // those results came from the previous service, and syncLoads() restarts the visible ones.
    if (!m_sharedService && m_service == service)
        return;
    for (Load &load : m_loads)
        cancelLoad(load);
    m_loads.clear();
    m_sharedService = false;
    m_service = service;
    syncLoads();
}

void TreeListView::setRows(const QList<TreeRow> &rows)
{
    m_rows = rows;
    // The new epoch makes any index still being built on a worker for the old rows get thrown
    // away.
    ++m_rowsEpoch;
    m_indexValid = false;
    // A scroll waiting for that index no longer applies to the new rows.
    m_scrollWhenIndexed = false;
    m_idSlots.clear();
    // Row views start fresh: no hover, no half-finished click.
    m_hover = {};
    // Both the hover and any pending press are reset, because their indexes pointed into the old
    // rows.
    m_pressed = {};
    rebuildOffsets();
    syncLoads();
    viewport()->update();
    // This completes a showSelectionWhenWhole() request that was waiting for these rows.
    if (std::exchange(m_showSelectionInNextRows, false))
        scrollToPrimarySelection();
}

void TreeListView::showSelectionWhenWhole()
{
    // The tree is whole when the query is blank, the smart filter is all and there is no extension
    // filter.
    const bool whole = m_state->searchQuery().trimmed().isEmpty() && m_state->activeSmartFilter() == SmartFilter::all &&
                       !m_state->activeExtensionFilter();
    // The whole tree's rows may be in already (a small one is built at once) or still to come.
    // While the rows shown are being indexed, the next rows are waited for too: the index
    // finding the row clears that.
    m_showSelectionInNextRows = whole && scrollToPrimarySelection() != Lookup::shown;
}

double TreeListView::rowHeight(const TreeRow &row)
{
    // A row's height depends only on its kind.
    return row.isFolder() ? FolderRowPainter::kHeight : LumenkiteRowView::kHeight;
}

void TreeListView::rebuildOffsets()
{
    // Each row's top follows from its place and the folder rows before it (counted when the
    // rows were made): nothing here walks the rows, which for a million of them held the
    // window up for a tenth of a second and more at every change.
    updateScrollRange();
}

qint64 TreeListView::rowTop(qsizetype index) const
{
    constexpr qint64 folderStep = qint64(FolderRowPainter::kHeight + TreeRowPainting::kRowSpacing);
    // A row's top counts every earlier row as a video step and corrects for the folders among
    // them. For example, row 5 with 2 folders before it lies at kTopPadding + 5 × videoStep + 2 ×
    // (folderStep − videoStep) = kTopPadding + 3 × videoStep + 2 × folderStep.
    constexpr qint64 videoStep = qint64(LumenkiteRowView::kHeight + TreeRowPainting::kRowSpacing);
    const qsizetype n = m_rows.size();
    if (n == 0)
        return kTopPadding;
    // Asked for an index of n or more, the function returns the bottom of the last row instead.
    if (index < n)
        return kTopPadding + qint64(index) * videoStep + qint64(m_rows.at(index).foldersBefore) * (folderStep - videoStep);
    // The end of the last row, which has no spacing after it.
    const TreeRow &last = m_rows.at(n - 1);
    // The recursion goes only one level, since n − 1 is below n.
    return rowTop(n - 1) + (last.isFolder() ? folderStep : videoStep) - qint64(TreeRowPainting::kRowSpacing);
}

qsizetype TreeListView::firstRowBelow(qsizetype from, qsizetype to, qint64 y, bool orAt) const
{
    // Tops grow with the index: a binary search over [from, to).
    while (from < to) {
        const qsizetype mid = from + (to - from) / 2;
        const qint64 top = rowTop(mid);
        // With orAt set, a row whose top equals y counts as below y. The result is the first such
        // index, or `to` if there is none.
        if (top > y || (orAt && top == y))
            to = mid;
        else
            from = mid + 1;
    }
    return from;
}

int TreeListView::bottomPadding() const
{
    // Two or more selected videos get the larger bottom padding.
    return m_state && m_state->selectedVideoIDs().size() >= 2 ? kMultiSelectionBottomPadding : kBottomPadding;
}

qint64 TreeListView::contentHeight() const { return rowTop(m_rows.size()) + bottomPadding(); }

void TreeListView::updateScrollRange()
{
    // A list shorter than the viewport gets a maximum of 0, which means no scrolling.
    const qint64 max = std::max<qint64>(0, contentHeight() - viewport()->height());
    QScrollBar *bar = verticalScrollBar();
    bar->setPageStep(viewport()->height());
    // The scroll bar works in int, so content taller than the int range is clamped to it.
    bar->setRange(0, int(std::min<qint64>(max, std::numeric_limits<int>::max())));
}

qsizetype TreeListView::rowAt(const QPoint &pos) const
{
    // The point is converted to content coordinates, which is where rowTop() measures.
    const qint64 y = qint64(pos.y()) + scrollOffset();
    // A point above the first row (in the top padding) or below the last row's end hits nothing.
    if (m_rows.isEmpty() || y < rowTop(0) || y >= rowTop(m_rows.size()))
        return -1;
    // This finds the last row whose top is at or above y.
    const qsizetype index = firstRowBelow(0, m_rows.size(), y, false) - 1;
    // A point in the gap between that row's bottom and the next row's top hits nothing.
    if (index < 0 || y >= rowTop(index) + qint64(rowHeight(m_rows.at(index))))
        return -1; // in the spacing between two rows
    return index;
}

QRect TreeListView::rowRect(qsizetype index) const
{
    if (index < 0 || index >= m_rows.size())
        return {};
    // The rectangle is in viewport coordinates, shifted by the scroll offset.
    return QRect(0, int(rowTop(index) - scrollOffset()), viewport()->width(),
                 int(rowHeight(m_rows.at(index))));
}

std::pair<qsizetype, qsizetype> TreeListView::visibleRange() const
{
    // An empty range is {0, -1}, so every loop from first to last skips it.
    if (m_rows.isEmpty())
        return {0, -1};
    const qint64 top = scrollOffset();
    const qint64 bottom = top + viewport()->height();
    // First row whose bottom lies below the top edge, last row whose top lies above the bottom.
    qsizetype first = firstRowBelow(1, m_rows.size() + 1, top, false) - 1;
    // first is the last row whose top is at or above the top edge, found by searching from index 1
    // and then stepping back one. last is the last row whose top lies above the bottom edge. For
    // example, scrolled to 0 with top padding, no row from index 1 starts at or above 0, so the
    // search returns 1 and first becomes 0.
    qsizetype last = firstRowBelow(0, m_rows.size(), bottom, true) - 1;
    first = std::clamp<qsizetype>(first, 0, m_rows.size() - 1);
    last = std::min<qsizetype>(last, m_rows.size() - 1);
    // The range is empty if the rows end above the viewport.
    if (last < first)
        return {0, -1};
    return {first, last};
}

namespace {
// Folder and video ids live in one table; the kind is folded into the hash.
size_t rowKeyHash(bool folder, QStringView id) { return qHash(id, folder ? 0x9e3779b9u : 0u); }
// The kind is mixed into the hash, so a folder and a video with the same id text land in different
// slots.
size_t rowKeyHash(const TreeRow &row)
{
    // A folder's path may be put together on demand; a video's id is read in place.
    return row.isFolder() ? rowKeyHash(true, row.folder().id()) : rowKeyHash(false, row.video().id);
}
bool rowHasID(const TreeRow &row, bool folder, QStringView id)
{
    // Ids are compared only between rows of the same kind.
    if (row.isFolder() != folder)
        return false;
    return folder ? row.folder().id() == id : row.video().id == id;
}

// No allocation per row and no copies of the ids; still, a million rows read every id's text,
// a quarter of a second.
void indexRows(const QList<TreeRow> &rows, std::vector<qint32> &table)
{
    // The capacity is a power of two, at least 16 and at least twice the number of rows; 1000 rows
    // give 2048 slots. The table is therefore at most half full, and every probe ends at an empty
    // slot.
    size_t capacity = 16;
    while (capacity < size_t(rows.size()) * 2)
        capacity <<= 1;
    table.assign(capacity, -1);
    const size_t mask = capacity - 1;
    for (qsizetype i = 0; i < rows.size(); ++i) {
        size_t slot = rowKeyHash(rows.at(i)) & mask;
        // Collisions are resolved by linear probing to the next free slot, wrapping around with
        // the mask.
        while (table[slot] >= 0)
            slot = (slot + 1) & mask;
        table[slot] = qint32(i);
    }
}
} // namespace

// The table is built at once on the GUI thread. The members it sets are changed from const
// look-ups.
void TreeListView::buildIndex() const
{
    indexRows(m_rows, m_idSlots);
    m_indexValid = true;
}

void TreeListView::indexOnWorker()
{
    // An equal epoch means a build for these very rows is already under way.
    if (m_indexingEpoch == m_rowsEpoch)
        return; // under way
    m_indexingEpoch = m_rowsEpoch;
    QPointer<TreeListView> self(this);
    // The rows are captured by value, so a later setRows() on the GUI thread does not touch the
    // list being indexed.
    backgroundPool().start([self, rows = m_rows, epoch = m_rowsEpoch] {
        auto table = std::make_shared<std::vector<qint32>>();
        indexRows(rows, *table);
        // The result is posted to the application object's thread. The QPointer drops it if the
        // view has been destroyed meanwhile.
        QMetaObject::invokeMethod(QCoreApplication::instance(), [self, table, epoch] {
            // A later indexOnWorker() call has taken over, so this result is not the awaited one.
            if (!self || self->m_indexingEpoch != epoch)
                return;
            // The slot is freed, so a later call can start a new build.
            self->m_indexingEpoch = 0;
            // The rows changed while the table was being built, so it no longer matches them.
            if (self->m_rowsEpoch != epoch)
                return;
            // A synchronous build may have happened meanwhile; its table is kept.
            if (!self->m_indexValid) {
                self->m_idSlots = std::move(*table);
                self->m_indexValid = true;
            }
            // If the scroll that waited for the index now shows the selection, the next rows need
            // not wait any more.
            if (std::exchange(self->m_scrollWhenIndexed, false) &&
                self->scrollToPrimarySelection() == Lookup::shown)
                self->m_showSelectionInNextRows = false;
        }, Qt::QueuedConnection);
    });
}

qsizetype TreeListView::indexOfRow(const QString &rowID) const { return findRow(rowID, false); }

qsizetype TreeListView::findRow(const QString &rowID, bool inViewOnly) const
{
    static const QString videoPrefix = QStringLiteral("video:");
    static const QString folderPrefix = QStringLiteral("folder:");
    bool folder;
    QStringView id;
    // Row ids are "video:" or "folder:" followed by the id; anything else matches no row.
    if (rowID.startsWith(videoPrefix)) {
        folder = false;
        id = QStringView(rowID).mid(videoPrefix.size());
    } else if (rowID.startsWith(folderPrefix)) {
        folder = true;
        id = QStringView(rowID).mid(folderPrefix.size());
    } else {
        return -1;
    }
    if (m_rows.isEmpty())
        return -1;
    if (!m_indexValid) {
        // Most look-ups follow a click on a row in view: spare those the index build.
        const auto [first, last] = visibleRange();
        // Without an index the visible rows are scanned first, so a look-up for a row in view
        // never pays for building the index.
        for (qsizetype i = first; i <= last; ++i) {
            if (rowHasID(m_rows.at(i), folder, id))
                return i;
        }
        // An in-view look-up never builds the index.
        if (inViewOnly)
            return -1;
        buildIndex();
    }
    // Probing stops at the first empty slot, and the half-empty table guarantees there is one.
    const size_t mask = m_idSlots.size() - 1;
    for (size_t slot = rowKeyHash(folder, id) & mask; m_idSlots[slot] >= 0; slot = (slot + 1) & mask) {
        if (rowHasID(m_rows.at(m_idSlots[slot]), folder, id)) {
            const qsizetype i = m_idSlots[slot];
            // A row found through the index but out of view counts as missing for an in-view
            // look-up.
            if (inViewOnly) {
                const auto [first, last] = visibleRange();
                return i >= first && i <= last ? i : -1;
            }
            return i;
        }
    }
    return -1;
}

int TreeListView::scrollOffset() const { return verticalScrollBar()->value(); }

void TreeListView::setScrollOffset(int offset)
{
    // Stops a running scroll animation, so it cannot overwrite the new offset on its next frame.
    m_scrollAnimation->stop();
    verticalScrollBar()->setValue(offset);
}

bool TreeListView::scrollToRow(const QString &rowID, bool animated)
{
    const qsizetype index = indexOfRow(rowID);
    if (index < 0)
        return false;
    // The target centres the row in the viewport, clamped to the bar's range. For example, a row
    // at 1000 that is 44 tall, in a 600 px viewport, gives 1022 − 300 = 722.
    const qint64 centre = rowTop(index) + qint64(rowHeight(m_rows.at(index)) / 2);
    const int target = int(std::clamp<qint64>(centre - viewport()->height() / 2, verticalScrollBar()->minimum(),
                                              verticalScrollBar()->maximum()));
    m_scrollAnimation->stop();
    // If no animation is wanted or the list is already there, the offset is set at once. The call
    // returns true either way.
    if (!animated || target == scrollOffset()) {
        verticalScrollBar()->setValue(target);
        return true;
    }
    m_scrollAnimation->setStartValue(scrollOffset());
    m_scrollAnimation->setEndValue(target);
    m_scrollAnimation->start();
    return true;
}

TreeListView::Lookup TreeListView::scrollToPrimarySelection()
{
    const auto &id = m_state->primarySelectedVideoID();
    if (!id)
        return Lookup::missing;
    const QString rowID = QStringLiteral("video:") + *id;
    // In a large list with no index, a row that is not already in view is looked for on a worker.
    // The scroll then happens when the table arrives. Smaller lists build the index synchronously
    // through findRow().
    if (!m_indexValid && m_rows.size() >= kIndexOnWorkerMinimum && findRow(rowID, true) < 0) {
        m_scrollWhenIndexed = true;
        indexOnWorker();
        return Lookup::later;
    }
    // The scroll is animated only while the list is visible.
    return scrollToRow(rowID, isVisible()) ? Lookup::shown : Lookup::missing;
}

// ---- loading ----

void TreeListView::syncLoads()
{
    QSet<QString> visible;
    // A hidden list, or one with no service, has an empty visible set, so every load is cancelled
    // and dropped below.
    if (isVisible() && mediaService()) {
        const auto [first, last] = visibleRange();
        for (qsizetype i = first; i <= last; ++i) {
            const TreeRow &row = m_rows.at(i);
            if (row.isVideo())
                visible.insert(row.video().id);
        }
    }
    for (auto it = m_loads.begin(); it != m_loads.end();) {
        // Loads for rows that have left the view are cancelled and forgotten.
        if (!visible.contains(it.key())) {
            cancelLoad(*it);
            it = m_loads.erase(it);
        } else {
            ++it;
        }
    }
    if (visible.isEmpty())
        return;
    const auto [first, last] = visibleRange();
    for (qsizetype i = first; i <= last; ++i) {
        const TreeRow &row = m_rows.at(i);
        if (!row.isVideo())
            continue;
        const VideoFile &video = row.video();
        const auto known = m_loads.constFind(video.id);
        // A visible video whose size and modification date are unchanged keeps its load as it is.
        if (known != m_loads.cend() && known->size == video.fileSize && known->modified == video.modifiedDate)
            continue;
        Load &load = m_loads[video.id];
        cancelLoad(load);
        load.url = video.url();
        load.size = video.fileSize;
        load.modified = video.modifiedDate;
        // A new or changed file starts with no thumbnail or media info, so no stale image is shown
        // for it.
        load.thumbnail.reset();
        load.mediaInfo.reset();
        mediaService()->forgetIfChanged(load.url, video.fileSize, video.modifiedDate);
        startLoad(video.id, load);
    }
}

void TreeListView::startLoad(const QString &videoID, Load &load)
{
    // Every start gets a new generation; an answer to an older start is recognised by its
    // generation and dropped, so a late or cancelled request never replaces a newer result.
    load.generation = m_nextGeneration++;
    const quint64 generation = load.generation;
    // The thumbnail size comes from the row view.
    const QSizeF size = LumenkiteRowView::thumbnailRequestSize();
    MediaRequestOptions options;
    options.priority = MediaRequestPriority::visible;
    options.generation = generation;

    MediaMetadataService *service = mediaService();
    // A cached result is taken at once, and no request is made.
    if (auto cached = service->cachedThumbnail(load.url, size)) {
        load.thumbnail = *cached;
    } else {
        load.thumbnailRequest = service->thumbnail(
            load.url, size, this,
            MediaMetadataService::ThumbnailHandler([this, videoID, generation](const QImage &image, quint64 answered) {
                auto it = m_loads.find(videoID);
                // The answer is dropped if the load is gone, if it has been restarted since, or if
                // the answer carries another generation.
                if (it == m_loads.end() || it->generation != generation || answered != generation)
                    return;
                it->thumbnail = image;
                // Only the row in view, if any, is repainted.
                updateVideoRow(videoID);
            }),
            options);
    }
    if (auto cached = service->cachedMetadata(load.url)) {
        load.mediaInfo = *cached;
    } else {
        load.metadataRequest = service->metadata(
            load.url, this,
            MediaMetadataService::MetadataHandler([this, videoID, generation](const VideoMediaInfo &info, quint64 answered) {
                // The same generation checks apply here as for the thumbnail.
                auto it = m_loads.find(videoID);
                if (it == m_loads.end() || it->generation != generation || answered != generation)
                    return;
                it->mediaInfo = info;
                updateVideoRow(videoID);
            }),
            options);
    }
}

void TreeListView::cancelLoad(Load &load)
{
    load.thumbnailRequest.cancel();
    load.metadataRequest.cancel();
}

void TreeListView::reloadAll()
{
    // Without a service there is nothing to reload.
    if (!mediaService())
        return;
    // Results already shown stay until the new ones replace them.
    for (auto it = m_loads.begin(); it != m_loads.end(); ++it) {
        // Each load is restarted under a new generation, which makes answers to the old requests
        // ignored.
        cancelLoad(*it);
        startLoad(it.key(), *it);
    }
    viewport()->update();
}

const QImage *TreeListView::thumbnail(const QString &videoID) const
{
    const auto it = m_loads.constFind(videoID);
    // The pointer stays valid only until m_loads next changes; paintEvent() uses it within one
    // paint.
    return it != m_loads.constEnd() && it->thumbnail ? &*it->thumbnail : nullptr;
}

const VideoMediaInfo *TreeListView::mediaInfo(const QString &videoID) const
{
    const auto it = m_loads.constFind(videoID);
    return it != m_loads.constEnd() && it->mediaInfo ? &*it->mediaInfo : nullptr;
}

// Only videos that were visible at the last sync have loads.
QStringList TreeListView::loadedVideoIDs() const { return m_loads.keys(); }

// ---- painting ----

void TreeListView::paintEvent(QPaintEvent *event)
{
    QPainter painter(viewport());
    const PaneColors colors = PaneColors::forWidget(this);
    // The whole exposed rectangle is filled, which the opaque-paint attribute requires.
    painter.fillRect(event->rect(), colors.windowBackground);
    const auto [first, last] = visibleRange();
    if (last < first)
        return;

    const QSet<QString> &selected = m_state->selectedVideoIDs();
    const std::optional<QString> &primary = m_state->primarySelectedVideoID();
    const AppLanguage language = m_state->language();
    const bool aiMode = m_state->isAISearchMode();
    const SearchHitMap &hits = m_state->aiSearchHits();
    const VisualIndexMap &entries = m_state->aiIndexEntries();
    const int width = viewport()->width();
    const int offset = scrollOffset();

    for (qsizetype i = first; i <= last; ++i) {
        const TreeRow &row = m_rows.at(i);
        const QRectF rect(0, double(rowTop(i) - offset), width, rowHeight(row));
        // Rows outside the exposed rectangle are skipped, so updateRow() repaints just one row.
        if (!rect.intersects(event->rect()))
            continue;
        const bool hovered = m_hover.index == i;
        if (row.isFolder()) {
            FolderRowPainter::Input in;
            in.row = &row;
            in.isHovered = hovered;
            // The hovered part is stored as a plain int and read as the part type of this row's
            // kind.
            in.hoveredPart = hovered ? FolderRowPainter::Part(m_hover.part) : FolderRowPainter::Part::none;
            // The angle is -1 for every folder except the one whose chevron is turning.
            in.chevronAngle = chevronAngle(row.id());
            FolderRowPainter::paint(painter, rect, in, colors);
            continue;
        }
        const VideoFile &video = row.video();
        LumenkiteRowView::Input in;
        in.depth = row.depth;
        in.ancestorHasNextSibling = row.ancestorHasNextSibling;
        in.isLastInParent = row.isLastInParent;
        in.video = &video;
        in.isChecked = selected.contains(video.id);
        in.isPrimarySelection = primary && *primary == video.id;
        // The primary selection counts as selected even when it is not checked.
        in.isSelected = in.isChecked || in.isPrimarySelection;
        in.isHovered = hovered;
        in.hoveredPart = hovered ? LumenkiteRowView::Part(m_hover.part) : LumenkiteRowView::Part::none;
        in.checkboxVisible = LumenkiteRowView::isCheckboxVisible(hovered, selected.size(), in.isChecked);
        in.thumbnail = thumbnail(video.id);
        in.mediaInfo = mediaInfo(video.id);
        in.language = language;
        // A search badge is shown only in AI search mode and only for a video with a hit; the
        // index entry is optional.
        if (aiMode) {
            const auto hit = hits.constFind(video.id);
            if (hit != hits.constEnd()) {
                const auto entry = entries.constFind(video.id);
                in.badge = LumenkiteRowView::searchBadge(*hit, entry != entries.constEnd() ? &*entry : nullptr, language);
            }
        }
        LumenkiteRowView::paint(painter, rect, in, colors);
    }
}

void TreeListView::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    // The scroll range depends on the viewport height, and a resize changes which rows are visible
    // and load.
    updateScrollRange();
    syncLoads();
}

void TreeListView::changeEvent(QEvent *event)
{
    QAbstractScrollArea::changeEvent(event);
    // The scroll bar is styled again from the new palette.
    if (event->type() == QEvent::PaletteChange)
        LinearTheme::styleSlimScrollBar(verticalScrollBar(), LinearPalette::of(this));
}

void TreeListView::scrollContentsBy(int, int)
{
    // The row under the pointer changes with the rows' place: the pointer's own place is the
    // one its last event over the list gave. Asking the display server (a round trip, at every
    // chip shown or hidden and every jump of the bar) waited for it, as long as a busy machine
    // kept it from answering.
    if (!viewport()->underMouse())
        m_hover = {};
    else
        m_hover = targetAt(viewport()->mapFromGlobal(m_pointer ? m_pointer->toPoint() : QCursor::pos()));
    // Scrolling changes which rows are visible, so their loads are synced.
    syncLoads();
    // The whole viewport is repainted, since no pixels are scrolled.
    viewport()->update();
}

void TreeListView::showEvent(QShowEvent *event)
{
    QAbstractScrollArea::showEvent(event);
    updateScrollRange();
    syncLoads();
}

// ---- pointer ----

TreeListView::Target TreeListView::targetAt(const QPoint &pos) const
{
    const qsizetype index = rowAt(pos);
    if (index < 0)
        return {};
    const TreeRow &row = m_rows.at(index);
    const QRectF rect = rowRect(index);
    if (row.isFolder()) {
        FolderRowPainter::Input in;
        in.row = &row;
        in.isHovered = true;
        // The folder row is laid out as hovered, which is how it is drawn while the pointer is
        // over it.
        return {index, int(FolderRowPainter::hitTest(FolderRowPainter::layout(rect, in), pos))};
    }
    LumenkiteRowView::Input in;
    in.depth = row.depth;
    in.video = &row.video();
    in.isHovered = true;
    // The input carries the same media info, language and search badge that paintEvent() gives
    // this row.
    in.mediaInfo = mediaInfo(row.video().id);
    in.language = m_state->language();
    if (m_state->isAISearchMode()) {
        const auto hit = m_state->aiSearchHits().constFind(row.video().id);
        if (hit != m_state->aiSearchHits().constEnd()) {
            const auto entry = m_state->aiIndexEntries().constFind(row.video().id);
            in.badge = LumenkiteRowView::searchBadge(
                *hit, entry != m_state->aiIndexEntries().constEnd() ? &*entry : nullptr, in.language);
        }
    }
    return {index, int(LumenkiteRowView::hitTest(LumenkiteRowView::layout(rect, in), pos))};
}

void TreeListView::setHover(const Target &target)
{
    // An unchanged target repaints nothing; otherwise only the old and the new row are repainted.
    if (target == m_hover)
        return;
    const qsizetype old = m_hover.index;
    m_hover = target;
    // updateRow() ignores -1, so leaving or entering the empty area is safe.
    updateRow(old);
    updateRow(target.index);
}

void TreeListView::updateRow(qsizetype index)
{
    if (index >= 0 && index < m_rows.size())
        viewport()->update(rowRect(index));
}

void TreeListView::updateVideoRow(const QString &videoID)
{
    // Only visible rows load, so the search stays within the viewport.
    const auto [first, last] = visibleRange();
    // Only visible rows have loads, so the search stays within the viewport.
    for (qsizetype i = first; i <= last; ++i) {
        const TreeRow &row = m_rows.at(i);
        if (row.isVideo() && row.video().id == videoID) {
            updateRow(i);
            return;
        }
    }
}

void TreeListView::mouseMoveEvent(QMouseEvent *event) { setHover(targetAt(event->position().toPoint())); }

bool TreeListView::viewportEvent(QEvent *event)
{
    // Every pointer event over the viewport records its global position for scrollContentsBy().
    switch (event->type()) {
    case QEvent::Enter:
    case QEvent::MouseMove:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
        // (An enter event may come as a plain event, without a place.)
        if (const auto *pointer = dynamic_cast<const QSinglePointEvent *>(event))
            m_pointer = pointer->globalPosition();
        break;
    case QEvent::Leave:
        // Once the pointer leaves, there is no place to hover from until it returns.
        m_pointer.reset();
        setHover({});
        break;
    case QEvent::ToolTip: {
        auto *help = static_cast<QHelpEvent *>(event);
        // The tooltip is chosen by the part under the pointer; an empty tip hides any open one.
        const Target t = targetAt(help->pos());
        QString tip;
        if (t.index >= 0)
            tip = m_rows.at(t.index).isFolder() ? FolderRowPainter::toolTip(FolderRowPainter::Part(t.part), m_state->language())
                                                : LumenkiteRowView::toolTip(LumenkiteRowView::Part(t.part), m_state->language());
        if (tip.isEmpty())
            QToolTip::hideText();
        else
            QToolTip::showText(help->globalPos(), tip, viewport());
        // The event is handled here, so the scroll area shows no tooltip of its own.
        return true;
    }
    default:
        break;
    }
    return QAbstractScrollArea::viewportEvent(event);
}

void TreeListView::mousePressEvent(QMouseEvent *event)
{
    // Only a left press arms a click; any other button clears the pending press.
    m_pressed = event->button() == Qt::LeftButton ? targetAt(event->position().toPoint()) : Target{};
}

void TreeListView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const Target target = targetAt(event->position().toPoint());
    const Target pressed = m_pressed;
    m_pressed = {};
    // A click fires only if the release lands on the same row and part as the press, so dragging
    // off a part cancels it.
    if (pressed.index >= 0 && target == pressed)
        activate(target, event->modifiers());
}

void TreeListView::mouseDoubleClickEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const Target target = targetAt(event->position().toPoint());
    // The pending press is cleared, so the release after a double-click does not activate again
    // unless it is re-armed below.
    m_pressed = {};
    if (target.index < 0)
        return;
    const TreeRow &row = m_rows.at(target.index);
    // A double-click on the plain area of a video row plays the video.
    if (row.isVideo() && LumenkiteRowView::Part(target.part) == LumenkiteRowView::Part::row) {
        const VideoFile video = row.video();
        LumenkiteRowView::playAction(*m_state, video);
        return;
    }
    // Anywhere else the second click counts as a click of its own.
    m_pressed = target;
}

void TreeListView::activate(const Target &target, Qt::KeyboardModifiers modifiers)
{
    if (target.index < 0 || target.index >= m_rows.size())
        return;
    // The row is copied, because the action may replace m_rows and leave a reference dangling.
    const TreeRow row = m_rows.at(target.index); // the action may replace the rows
    if (row.isFolder()) {
        const VideoFolderNodePtr folder = row.folderNode;
        switch (FolderRowPainter::Part(target.part)) {
        case FolderRowPainter::Part::moveButton: FolderRowPainter::moveFolderVideos(*m_state, *folder); break;
        case FolderRowPainter::Part::revealButton: FolderRowPainter::reveal(*folder); break;
        default:
            // The chevron starts turning before the click, which may replace the rows; the
            // animation finds the folder again by id.
            turnChevron(row.id(), !row.isExpanded);
            FolderRowPainter::click(*m_state, *folder);
            break;
        }
        return;
    }
    const VideoFile video = row.video();
    switch (LumenkiteRowView::Part(target.part)) {
    case LumenkiteRowView::Part::checkbox:
        // The checkbox only takes clicks while it shows.
        if (LumenkiteRowView::isCheckboxVisible(m_hover.index == target.index, m_state->selectedVideoIDs().size(),
                                                m_state->selectedVideoIDs().contains(video.id)))
            LumenkiteRowView::toggleCheckbox(*m_state, video);
        else
            LumenkiteRowView::click(*m_state, video, modifiers);
        // The checkbox's visibility is checked again at the time of the click, from the current
        // hover and selection. If the checkbox is hidden, the click counts as an ordinary row
        // click.
        break;
    case LumenkiteRowView::Part::playButton: LumenkiteRowView::playAction(*m_state, video); break;
    case LumenkiteRowView::Part::moveButton: LumenkiteRowView::moveRowVideo(*m_state, video); break;
    case LumenkiteRowView::Part::trashButton: LumenkiteRowView::trashRowVideo(*m_state, video); break;
    case LumenkiteRowView::Part::matchBadge: LumenkiteRowView::showInInspector(*m_state, video); break;
    default: LumenkiteRowView::click(*m_state, video, modifiers); break;
    }
}

QMenu *TreeListView::makeContextMenu(qsizetype index, QWidget *parent)
{
    // An index out of range gives no menu.
    if (index < 0 || index >= m_rows.size())
        return nullptr;
    const TreeRow &row = m_rows.at(index);
    if (row.isFolder())
        return FolderRowPainter::makeContextMenu(*m_state, row.folderNode, row.isExpanded, parent);
    return LumenkiteRowView::makeContextMenu(*m_state, row.video(), parent);
}

void TreeListView::contextMenuEvent(QContextMenuEvent *event)
{
    // Only the row matters here, not the part. A point in a gap or in the padding gives no menu.
    const qsizetype index = rowAt(event->pos());
    QMenu *menu = makeContextMenu(index, this);
    if (!menu)
        return;
    // The menu deletes itself once closed, so nothing here keeps it.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

// Every key is ignored, so it goes on to the parent widgets.
void TreeListView::keyPressEvent(QKeyEvent *event) { event->ignore(); }

void TreeListView::turnChevron(const QString &folderRowID, bool opening)
{
    // Only one chevron turns at a time; starting another ends the previous one.
    m_chevronAnimation->stop();
    m_turningFolderID = folderRowID;
    // 0° is closed and 90° is open; the turn runs from one to the other.
    m_chevronAnimation->setStartValue(opening ? 0.0 : 90.0);
    m_chevronAnimation->setEndValue(opening ? 90.0 : 0.0);
    m_chevronAnimation->start();
}

double TreeListView::chevronAngle(const QString &folderRowID) const
{
    // The angle is -1 for any other folder, and once the turn has ended.
    if (m_turningFolderID.isEmpty() || folderRowID != m_turningFolderID
        || m_chevronAnimation->state() != QAbstractAnimation::Running)
        return -1;
    return m_chevronAnimation->currentValue().toDouble();
}
