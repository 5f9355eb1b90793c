/*
 * Paints the tree pane's small widgets itself instead of leaving them to the style: a button built
 * from glyph and text segments, a label that elides its text, a spinner, a glyph box, dividers,
 * strips, an icon button and a flat menu button. PaneButton measures its segments once and keeps
 * their widths and its size hint until a setter calls forgetSize(). sizeHint() and paintEvent()
 * both read that cache, so any setter that changes what is measured must clear it before the
 * layout asks again. Glyphs go through PaneStyle::drawGlyph, and colours come from PaneColors or
 * LinearTheme.
 */
#include "ui/tree/PaneWidgets.h"

#include <QFontMetricsF>
#include <QPainter>
#include <QStyle>
#include <QStyleOptionToolButton>
#include <QPainterPath>
#include <QTimer>
#include <QHelpEvent>
#include <QToolTip>

#include <cmath>

PaneButton::PaneButton(QWidget *parent) : QAbstractButton(parent)
{
    setCursor(Qt::PointingHandCursor);
    // The button is reached by Tab but does not take focus from a click.
    setFocusPolicy(Qt::TabFocus);
    // Fixed in both directions: a layout gives the button exactly its sizeHint(), which
    // minimumSizeHint() repeats.
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PaneButton::setSegments(const QList<Segment> &segments)
{
    // The pane sets its buttons again at each change of the state: the same segments cost
    // no new layout of the row.
    if (segments == m_segments)
        return;
    m_segments = segments;
    // The cache is cleared before updateGeometry(), because the layout asks sizeHint() again right
    // after it and would otherwise get the old size.
    forgetSize();
    // Keeps QAbstractButton's text in step with the segments; paintEvent() never draws text()
    // itself.
    setText(fullText());
    updateGeometry();
    update();
}

QString PaneButton::fullText() const
{
    QStringList parts;
    // Segments with no text, such as glyph-only ones, are skipped so the result has no doubled
    // blanks. For example, a glyph, then "3", then "files" gives "3 files".
    for (const Segment &s : m_segments)
        if (!s.text.isEmpty())
            parts.append(s.text);
    return parts.join(QLatin1Char(' '));
}

void PaneButton::setSpacing(double spacing)
{
    m_spacing = spacing;
    // Spacing changes only the width, but forgetSize() drops the widths and the hint together.
    forgetSize();
    updateGeometry();
}

void PaneButton::setPadding(double horizontal, double vertical)
{
    m_padH = horizontal;
    m_padV = vertical;
    forgetSize();
    updateGeometry();
}

void PaneButton::setShape(QColor fill, QColor outline, double outlineWidth, double radius)
{
    // The shape does not change the size, so this setter only repaints and leaves the cached size
    // alone.
    if (fill == m_fill && outline == m_outline && outlineWidth == m_outlineWidth && radius == m_radius)
        return;
    m_fill = fill;
    m_outline = outline;
    m_outlineWidth = outlineWidth;
    m_radius = radius;
    update();
}

void PaneButton::setFixedContentHeight(int height)
{
    // A height of 0 or less lets sizeHint() derive the height from the fonts and the vertical
    // padding.
    m_fixedHeight = height;
    forgetSize();
    updateGeometry();
}

static double segmentWidth(const PaneButton::Segment &s)
{
    // A glyph segment is as wide as its glyphSize, whatever its text is. A text segment's advance
    // is rounded up to whole pixels segment by segment.
    if (!s.glyph.isEmpty())
        return s.glyphSize;
    return std::ceil(QFontMetricsF(s.font).horizontalAdvance(s.text));
}

// Static, so a caller can know a button's width before making one. Spacing counts only between
// segments. For example, widths 10, 20 and 30 with spacing 5 and padding 4 give 10 + 25 + 35 + 8 =
// 78.
int PaneButton::naturalWidth(const QList<Segment> &segments, double spacing, double horizontalPadding)
{
    double w = 0;
    for (int i = 0; i < segments.size(); ++i)
        w += segmentWidth(segments.at(i)) + (i ? spacing : 0);
    return int(std::ceil(w + 2 * horizontalPadding));
}

void PaneButton::forgetSize()
{
    m_widths.clear();
    m_hint = QSize();
}

const QList<double> &PaneButton::segmentWidths() const
{
    // The widths are rebuilt whenever their count differs from the segments'. forgetSize() empties
    // the list, so every change that calls it leads to one new measurement.
    if (m_widths.size() != m_segments.size()) {
        m_widths.clear();
        for (const Segment &s : m_segments)
            m_widths.append(segmentWidth(s));
    }
    return m_widths;
}

QSize PaneButton::sizeHint() const
{
    if (m_hint.isValid())
        return m_hint;
    double h = 0;
    // The content height is the tallest segment: a text's font height rounded up, or a glyph's
    // size.
    for (const Segment &s : m_segments)
        h = std::max(h, s.glyph.isEmpty() ? std::ceil(QFontMetricsF(s.font).height()) : s.glyphSize);
    // For example, a 15.2 px font with 3 px vertical padding gives ceil(15.2) + 6 = 22.
    const int height = m_fixedHeight > 0 ? m_fixedHeight : int(std::ceil(h + 2 * m_padV));
    // As naturalWidth() adds them up.
    const QList<double> &widths = segmentWidths();
    double w = 0;
    // The widths are summed in the same way naturalWidth() sums them.
    for (qsizetype i = 0; i < widths.size(); ++i)
        w += widths.at(i) + (i ? m_spacing : 0);
    // Even with no segments the hint is valid (2 × padH by 2 × padV), so it is cached all the
    // same.
    m_hint = QSize(int(std::ceil(w + 2 * m_padH)), height);
    return m_hint;
}

void PaneButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    // The rectangle is inset by half the outline width, because the pen is centred on the path;
    // this keeps the whole stroke inside the widget.
    const QRectF r = QRectF(rect()).adjusted(m_outlineWidth / 2, m_outlineWidth / 2, -m_outlineWidth / 2, -m_outlineWidth / 2);
    // A negative radius becomes half the height, which draws a capsule.
    const double radius = m_radius < 0 ? r.height() / 2 : m_radius;
    QColor fill = m_fill;
    // The hover fill replaces the plain fill only while the pointer is over the button and the
    // hover colour is not fully transparent.
    if (m_hovered && m_hoverFill.alpha() > 0)
        fill = m_hoverFill;
    // Nothing is drawn when both the fill and the outline are invisible.
    if (fill.alpha() > 0 || (m_outline.alpha() > 0 && m_outlineWidth > 0)) {
        p.setBrush(fill.alpha() > 0 ? QBrush(fill) : Qt::NoBrush);
        p.setPen(m_outline.alpha() > 0 && m_outlineWidth > 0 ? QPen(m_outline, m_outlineWidth) : Qt::NoPen);
        p.drawRoundedRect(r, radius, radius);
    }
    const QSize hint = sizeHint();
    // The content is centred in the real width, which is the hint minus its padding. For example,
    // a width of 100 and a hint of 78 with padH 4 leave 70 px of content, so x starts at 15.
    double x = (width() - (hint.width() - 2 * m_padH)) / 2.0;
    const double cy = height() / 2.0;
    const QList<double> &widths = segmentWidths();
    for (qsizetype i = 0; i < m_segments.size(); ++i) {
        const Segment &s = m_segments.at(i);
        QColor color = s.color;
        if (!isEnabled())
            color.setAlphaF(color.alphaF() * 0.5f);
        const double w = widths.at(i);
        if (!s.glyph.isEmpty()) {
            PaneStyle::drawGlyph(p, s.glyph, QRectF(x, cy - s.glyphSize / 2, s.glyphSize, s.glyphSize), color);
        } else {
            p.setFont(s.font);
            p.setPen(color);
            p.drawText(QRectF(x, 0, w + 2, height()), Qt::AlignLeft | Qt::AlignVCenter, s.text);
        }
        // Each segment advances by its cached width plus the spacing, the same sum that sizeHint()
        // made.
        x += w + m_spacing;
    }
    // The focus ring is drawn last, over the fill and the segments, with the same radius as the
    // fill.
    if (hasFocus()) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette().color(QPalette::Highlight), 1.5));
        p.drawRoundedRect(QRectF(rect()).adjusted(1, 1, -1, -1), radius, radius);
    }
}

void PaneButton::enterEvent(QEnterEvent *event)
{
    // The hover state is kept only to choose the hover fill in paintEvent().
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PaneButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

// ---- eliding label ----

ElidedLabel::ElidedLabel(QWidget *parent, Qt::TextElideMode mode) : QLabel(parent), m_mode(mode)
{
    // Plain text only, so the text is measured and elided as it stands.
    setTextFormat(Qt::PlainText);
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
}

void ElidedLabel::setText(const QString &text)
{
    // Setting the same text again returns before updateGeometry(), so repeated refreshes cause no
    // layout pass.
    if (text == QLabel::text())
        return;
    QLabel::setText(text);
    updateGeometry();
}

QString ElidedLabel::shownText() const
{
    // The text is elided again at each call, at the current contents width, with the label's own
    // font.
    return fontMetrics().elidedText(text(), m_mode, contentsRect().width());
}

QSize ElidedLabel::sizeHint() const
{
    const QMargins m = contentsMargins();
    // Rounded up: the eliding measures in fractions and would shorten a text given its
    // rounded-down width.
    const int textWidth = int(std::ceil(QFontMetricsF(font()).horizontalAdvance(text())));
    // The hint asks for the whole text, so the label shows it unshortened whenever the layout can
    // give that width.
    return QSize(textWidth + m.left() + m.right(), fontMetrics().height() + m.top() + m.bottom());
}

QSize ElidedLabel::minimumSizeHint() const
{
    const QMargins m = contentsMargins();
    // The minimum is the ellipsis alone, or the whole text if that is narrower, so a layout can
    // shrink the label down to "…".
    const int ellipsis = fontMetrics().horizontalAdvance(QStringLiteral("…"));
    return QSize(std::min(ellipsis, sizeHint().width()) + m.left() + m.right(), sizeHint().height());
}

void ElidedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The label's alignment, enabled state and foreground role are honoured, but the elided text
    // replaces text().
    style()->drawItemText(&p, contentsRect(), int(alignment()), palette(), isEnabled(), shownText(), foregroundRole());
}

bool ElidedLabel::event(QEvent *event)
{
    // Whether the text is shortened is asked when the tooltip is: asked at every new text and
    // size, it measured texts (the first window's among them) that were never pointed at.
    if (event->type() == QEvent::ToolTip) {
        // The full text appears in the tooltip only while the shown text is shortened; otherwise
        // any open tip is hidden.
        if (shownText() != text()) QToolTip::showText(static_cast<QHelpEvent *>(event)->globalPos(), text(), this);
        else QToolTip::hideText();
        // The event is handled here, so QLabel's own tooltip handling never runs.
        return true;
    }
    return QLabel::event(event);
}

// ---- spinner ----

PaneSpinner::PaneSpinner(int diameter, QWidget *parent) : QWidget(parent), m_diameter(diameter), m_timer(new QTimer(this))
{
    setFixedSize(diameter, diameter);
    // One 30° step every 50 ms makes a full turn every 600 ms.
    m_timer->setInterval(50);
    connect(m_timer, &QTimer::timeout, this, [this] {
        // The modulo keeps the angle within 0 to 359.
        m_angle = (m_angle + 30) % 360;
        update();
    });
}

void PaneSpinner::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing, true);
    const PaneColors c = PaneColors::forWidget(this);
    // The pen is an eighth of the diameter but no thinner than 1.5; a 16 px spinner gets 2 px.
    const double w = std::max(1.5, m_diameter / 8.0);
    // The rectangle is inset by the full pen width, more than the half a centred stroke needs,
    // which leaves room for the round caps.
    const QRectF r = QRectF(rect()).adjusted(w, w, -w, -w);
    p.setPen(QPen(c.separator, w));
    p.drawEllipse(r);
    QPen arc(c.secondaryLabel, w);
    arc.setCapStyle(Qt::RoundCap);
    p.setPen(arc);
    // Qt measures arc angles in sixteenths of a degree. The start is negated, so the 100° arc
    // moves clockwise as m_angle grows.
    p.drawArc(r, -m_angle * 16, 100 * 16);
}

void PaneSpinner::showEvent(QShowEvent *event)
{
    // The timer runs only while the spinner is shown; hideEvent() stops it.
    m_timer->start();
    QWidget::showEvent(event);
}

void PaneSpinner::hideEvent(QHideEvent *event)
{
    m_timer->stop();
    QWidget::hideEvent(event);
}

// ---- glyph ----

PaneGlyph::PaneGlyph(const QString &glyph, double size, QColor color, QWidget *parent)
    : QWidget(parent), m_glyph(glyph), m_size(size), m_color(color)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PaneGlyph::setGlyph(const QString &glyph, QColor color)
{
    if (glyph == m_glyph && color == m_color)
        return;
    m_glyph = glyph;
    m_color = color;
    update();
}

QSize PaneGlyph::sizeHint() const
{
    // The box is rounded up so that it holds a fractional glyph size.
    const int s = int(std::ceil(m_size));
    return {s, s};
}

void PaneGlyph::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const QRectF r = QRectF(rect());
    // The glyph keeps its own size and is centred in whatever rectangle the layout gives.
    PaneStyle::drawGlyph(p, m_glyph, QRectF(r.center().x() - m_size / 2, r.center().y() - m_size / 2, m_size, m_size), m_color);
}

// ---- divider and strip ----

PaneDivider::PaneDivider(Qt::Orientation orientation, QWidget *parent) : QFrame(parent), m_orientation(orientation)
{
    // A horizontal divider is 1 px tall and stretches across; a vertical one is fixed at 1 × 15.
    if (orientation == Qt::Horizontal) {
        setFixedHeight(1);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    } else {
        setFixedSize(1, 15);
    }
}

void PaneDivider::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The separator colour is looked up at each paint, so it follows the widget's palette.
    p.fillRect(rect(), PaneColors::forWidget(this).separator);
}

PaneStrip::PaneStrip(QColor fill, QWidget *parent) : QWidget(parent), m_fill(fill) {}

void PaneStrip::setFill(QColor fill)
{
    if (fill == m_fill)
        return;
    m_fill = fill;
    update();
}

void PaneStrip::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), m_fill);
}

void PaneIconButton::paintEvent(QPaintEvent *event)
{
    // Names the theme knows are drawn by the theme; only the others fall through to the pane's own
    // glyph drawing.
    if (LinearTheme::hasSymbol(systemName())) {
        LinearIconButton::paintEvent(event);
        return;
    }
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    const QPainterPath path = LinearTheme::roundedRect(r, 6);
    const QColor fill = fillColor();
    if (fill.alpha() > 0)
        p.fillPath(path, fill);
    // While the button is held down, the hover fill is laid over the base fill.
    if (isDown())
        p.fillPath(path, LinearPalette::of(this).hoverFill());
    // The pane's symbols are drawn in a 14 px square centred in the button.
    const double side = 14;
    PaneStyle::drawGlyph(p, systemName(), QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side),
                         foregroundColor());
}

PaneMenuButton::PaneMenuButton(QWidget *parent) : QToolButton(parent)
{
    // The menu opens on press, with no separate arrow section.
    setPopupMode(QToolButton::InstantPopup);
    setAutoRaise(true);
}

void PaneMenuButton::paintEvent(QPaintEvent *)
{
    // Painted here rather than by a style sheet: the first sheet made Qt build its whole style
    // sheet machinery on the window's thread while the first window was being made. These are
    // the pixels the sheet gave; no panel of the style's own is drawn (its light button colour
    // showed as a white square in the dark scheme until the button was first pressed).
    QPainter p(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    // Hover counts only when the button is enabled. Sunken covers a press as well.
    const bool hovered = (option.state & QStyle::State_Enabled) && (option.state & QStyle::State_MouseOver);
    if (hovered || (option.state & QStyle::State_Sunken))
        LinearTheme::fillSheetRoundedRect(p, rect(), 5, QColor(128, 128, 128, 46));
    // Only the label is drawn, not the whole tool button control, and HasMenu is cleared so the
    // label is drawn as it would be for a plain button.
    option.features &= ~QStyleOptionToolButton::HasMenu;
    style()->drawControl(QStyle::CE_ToolButtonLabel, &option, &p, this);
}
