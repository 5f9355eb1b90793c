/*
 * Maps tones to palette colours and implements two painted widgets, plus two free drawing helpers.
 * ThemedLabel draws its text in its tone's colour, either on one line (elided to the width) or
 * wrapped by wrapLines. Its size hint, minimum hint and heights per width are cached until text,
 * font, wrapping, eliding or style changes clear them. PlainButton measures symbol, text and
 * trailing symbol in sizeHint and places them in paintEvent with the same widths and spacing, so
 * the two must change together. The hint is cached until the text, the look or the fonts change.
 */
#include "ui/Controls.h"

#include <QEnterEvent>
#include <QFontMetricsF>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTextLayout>

#include <algorithm>
#include <cmath>
#include <iterator>

// The switch returns for each enumerator. The final return covers values outside the enum.
QColor toneColor(Tone tone, const LinearPalette &lp)
{
    switch (tone) {
    case Tone::label: return lp.label();
    case Tone::secondary: return lp.secondaryLabel();
    case Tone::tertiary: return lp.tertiaryLabel();
    case Tone::accent: return lp.accent();
    case Tone::red: return lp.systemRed();
    case Tone::green: return lp.systemGreen();
    case Tone::orange: return lp.systemOrange();
    }
    return lp.label();
}

// ---- ThemedLabel ----

ThemedLabel::ThemedLabel(const QString &text, const QFont &font, Tone tone, QWidget *parent)
    : QWidget(parent), m_text(text), m_font(font), m_tone(tone)
{
    // One line has a fixed height. setWordWrap relaxes this when wrapping.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    setAccessibleName(text);
}

void ThemedLabel::setText(const QString &text)
{
    // An unchanged text keeps the cached measures and skips relayout.
    if (m_text == text) return;
    m_text = text;
    forgetMeasures();
    setAccessibleName(text);
    updateGeometry();
    update();
}

void ThemedLabel::setTone(Tone tone)
{
    // Colour does not change any measure, so a repaint is enough.
    if (m_tone == tone) return;
    m_tone = tone;
    update();
}

void ThemedLabel::setTextFont(const QFont &font)
{
    if (m_font == font) return;
    m_font = font;
    forgetMeasures();
    updateGeometry();
    update();
}

void ThemedLabel::setElideMode(Qt::TextElideMode mode)
{
    if (m_elide == mode) return;
    m_elide = mode;
    // The narrowest the label may be follows: an elided text may shrink to its ellipsis.
    m_minimumHint = QSize();
    updateGeometry();
    update();
}

// Always clears the measures, even when nothing changes.
void ThemedLabel::setWordWrap(bool wrap, int maxLines)
{
    m_wrap = wrap;
    m_maxLines = maxLines;
    forgetMeasures();
    QSizePolicy sp = sizePolicy();
    sp.setHeightForWidth(wrap);
    // A fixed height would hold the lines counted at the hint's width; narrower, the text
    // takes more lines and the last ones were cut off.
    if (wrap)
        sp.setVerticalPolicy(QSizePolicy::Minimum);
    // Height-for-width is turned on only while wrapping, matching hasHeightForWidth.
    setSizePolicy(sp);
    updateGeometry();
}

void ThemedLabel::setAlignment(Qt::Alignment alignment)
{
    // Alignment affects only drawing, so the measures are kept.
    m_alignment = alignment;
    update();
}

void ThemedLabel::forgetMeasures()
{
    // Clears all three caches together. A stale one would size the label for an old text or font.
    m_hint = QSize();
    m_minimumHint = QSize();
    m_heights.clear();
}

void ThemedLabel::changeEvent(QEvent *event)
{
    // The text's own font is set apart from the widget's, but what it resolves to follows the
    // application's fonts and style.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange ||
        event->type() == QEvent::StyleChange)
        forgetMeasures();
    QWidget::changeEvent(event);
}

QSize ThemedLabel::sizeHint() const
{
    if (m_hint.isValid()) return m_hint;
    if (m_wrap) {
        // The wrapped hint is the height that wrapping at 200 pixels needs.
        const int w = 200;
        return m_hint = QSize(w, heightForWidth(w));
    }
    const QFontMetricsF fm(m_font);
    // The text's advance is rounded up, plus one pixel. shownText treats any width at least this
    // wide as room for the whole text.
    return m_hint = QSize(int(std::ceil(fm.horizontalAdvance(m_text))) + 1, int(std::ceil(fm.height())));
}

QSize ThemedLabel::minimumSizeHint() const
{
    if (m_minimumHint.isValid()) return m_minimumHint;
    const QFontMetricsF fm(m_font);
    // A wrapped label may shrink to 40 pixels wide and one line high.
    if (m_wrap) return m_minimumHint = QSize(40, int(std::ceil(fm.height())));
    // Elided labels may shrink; others keep their text.
    const int w = m_elide == Qt::ElideNone ? sizeHint().width() : int(std::ceil(fm.horizontalAdvance(QStringLiteral("…")))) + 8;
    return m_minimumHint = QSize(w, int(std::ceil(fm.height())));
}

// Lines are the substrings QTextLayout breaks at `width`, trailing spaces included. Past
// `maxLines`, the rest is joined into one last line elided to the width. With maxLines 2 and lines
// [a, b, c], the result is [a, elided "bc"].
static QStringList wrapLines(const QString &text, const QFont &font, qreal width, int maxLines)
{
    QStringList lines;
    QTextLayout layout(text, font);
    QTextOption opt;
    opt.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(opt);
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid()) break;
        // The width is clamped to 1 so that a zero or negative width still gives a positive line
        // width.
        line.setLineWidth(std::max<qreal>(1, width));
        lines.append(text.mid(line.textStart(), line.textLength()));
    }
    layout.endLayout();
    if (maxLines > 0 && lines.size() > maxLines) {
        QString rest = lines.mid(maxLines - 1).join(QString());
        lines = lines.mid(0, maxLines - 1);
        lines.append(QFontMetricsF(font).elidedText(rest, Qt::ElideRight, width));
    }
    return lines;
}

int ThemedLabel::heightForWidth(int width) const
{
    if (!m_wrap) return -1;
    // Heights come from the per-width cache whenever that width was measured before.
    if (const std::optional<int> known = m_heights.find(width)) return *known;
    const QFontMetricsF fm(m_font);
    // An empty text still counts as one line. Three lines at a line spacing of 16.5 give
    // ceil(49.5) = 50.
    const int n = std::max<int>(1, int(wrapLines(m_text, m_font, width, m_maxLines).size()));
    const int height = int(std::ceil(n * fm.lineSpacing()));
    m_heights.keep(width, height);
    return height;
}

void ThemedLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setFont(m_font);
    QColor c = toneColor(m_tone, LinearPalette::of(this));
    // A disabled label halves the alpha of its tone.
    if (!isEnabled()) c.setAlphaF(c.alphaF() * 0.5f);
    p.setPen(c);
    const QFontMetricsF fm(m_font);
    if (m_wrap) {
        // Wraps at the current width, as heightForWidth(width()) measured. Each line gets a strip
        // one line-spacing high. Only the horizontal part of the alignment is used, and each line
        // is trimmed of the space it broke at.
        const QStringList lines = wrapLines(m_text, m_font, width(), m_maxLines);
        qreal y = 0;
        for (const QString &line : lines) {
            p.drawText(QRectF(0, y, width(), fm.lineSpacing()), (m_alignment & Qt::AlignHorizontal_Mask) | Qt::AlignTop,
                       line.trimmed());
            y += fm.lineSpacing();
        }
        return;
    }
    // The single line uses the whole rectangle and the full alignment.
    p.drawText(QRectF(rect()), int(m_alignment), shownText());
}

QString ThemedLabel::shownText() const
{
    if (m_elide == Qt::ElideNone) return m_text;
    // One line's hint holds the whole text: as wide or wider, nothing is shortened, and asking
    // shaped the text once more at every paint.
    if (!m_wrap && width() >= sizeHint().width()) return m_text;
    // Shortened to the current width in the chosen elide mode.
    return QFontMetricsF(m_font).elidedText(m_text, m_elide, width());
}

// ---- PlainButton ----

PlainButton::PlainButton(Look look, const QString &text, QWidget *parent) : QAbstractButton(parent), m_look(std::move(look))
{
    setText(text);
    // Reached by Tab only, not by clicking.
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    // fillWidth buttons grow horizontally; the others keep their hint's width.
    setSizePolicy(m_look.fillWidth ? QSizePolicy::Expanding : QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PlainButton::setLook(const Look &look)
{
    m_look = look;
    // The hint depends on the look, so it is measured again.
    m_hint = QSize();
    updateGeometry();
    update();
}

void PlainButton::setSymbolTone(Tone tone)
{
    m_look.symbolTone = tone;
    update();
}

QSize PlainButton::sizeHint() const
{
    // The cache is valid only while the text it was measured for is unchanged.
    if (m_hint.isValid() && m_hintText == text()) return m_hint;
    m_hintText = text();
    const QFontMetricsF fm(m_look.font);
    qreal w = m_look.padding.left() + m_look.padding.right();
    qreal h = 0;
    int parts = 0;
    if (!m_look.symbol.isEmpty()) {
        // Each symbol takes its size plus 2. With symbol 12, text 40, padding 8 and 8 and spacing
        // 6, the width is 8 + 8 + 14 + 40 + 6 = 76.
        w += m_look.symbolSize + 2;
        h = std::max(h, m_look.symbolSize + 2);
        ++parts;
    }
    if (!text().isEmpty()) {
        w += fm.horizontalAdvance(text());
        h = std::max(h, fm.height());
        ++parts;
    }
    if (!m_look.trailingSymbol.isEmpty()) {
        w += m_look.trailingSize + 2;
        h = std::max(h, m_look.trailingSize + 2);
        ++parts;
    }
    // Spacing goes only between parts that are present.
    if (parts > 1) w += (parts - 1) * m_look.spacing;
    h += m_look.padding.top() + m_look.padding.bottom();
    return m_hint = QSize(int(std::ceil(w)), int(std::ceil(h)));
}

QSize PlainButton::minimumSizeHint() const
{
    // Buttons that take the offered width may shorten their text.
    if (!m_look.fillWidth) return sizeHint();
    // Padding, a symbol slot and 30 pixels for elided text, whether or not there is a symbol.
    const qreal w = m_look.padding.left() + m_look.padding.right() + m_look.symbolSize + 2 + 30;
    return QSize(int(std::ceil(w)), sizeHint().height());
}

void PlainButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // The focus ring below resets the opacity to 1, so it is not dimmed.
    if (!isEnabled()) p.setOpacity(0.4);
    const LinearPalette lp = LinearPalette::of(this);
    const QRectF r = QRectF(rect());
    QPainterPath shape;
    if (m_look.circle) shape.addEllipse(r);
    else shape = LinearTheme::roundedRect(r, m_look.radius);
    if (m_look.fill) {
        // Hover counts only while the button is enabled.
        const QColor fill = m_look.fill(lp, m_hovered && isEnabled());
        if (fill.alpha() > 0) p.fillPath(shape, fill);
    }
    // A pressed button adds the hover fill on top of its own fill.
    if (isDown()) p.fillPath(shape, lp.hoverFill());

    const QRectF inner = r.marginsRemoved(m_look.padding);
    qreal x = inner.left();
    // The content is centred unless fillWidth is set without centerContent; then it starts at the
    // leading edge.
    if (!m_look.fillWidth || m_look.centerContent) {
        // Content centred in whatever room the layout gave.
        const qreal natural = sizeHint().width() - m_look.padding.left() - m_look.padding.right();
        x = inner.left() + std::max<qreal>(0, (inner.width() - natural) / 2);
    }
    const qreal cy = inner.center().y();
    if (!m_look.symbol.isEmpty()) {
        const qreal s = m_look.symbolSize + 2;
        LinearTheme::drawSymbol(p, QRectF(x, cy - s / 2, s, s), m_look.symbol, toneColor(m_look.symbolTone, lp));
        x += s + m_look.spacing;
    }
    if (!text().isEmpty()) {
        p.setFont(m_look.font);
        p.setPen(toneColor(m_look.textTone, lp));
        // The text's room leaves space for the trailing symbol and its spacing.
        qreal room = inner.right() - x;
        if (!m_look.trailingSymbol.isEmpty()) room -= m_look.trailingSize + 2 + m_look.spacing;
        const QFontMetricsF fm(m_look.font);
        const QString shown = fm.elidedText(text(), Qt::ElideRight, std::max<qreal>(0, room));
        p.drawText(QRectF(x, inner.top(), std::max<qreal>(0, room), inner.height()), Qt::AlignVCenter | Qt::AlignLeft, shown);
        x += fm.horizontalAdvance(shown) + m_look.spacing;
    }
    if (!m_look.trailingSymbol.isEmpty()) {
        const qreal s = m_look.trailingSize + 2;
        // With fillWidth the trailing symbol sits at the right edge; otherwise it follows the
        // text.
        const qreal tx = m_look.fillWidth ? inner.right() - s : x;
        LinearTheme::drawSymbol(p, QRectF(tx, cy - s / 2, s, s), m_look.trailingSymbol, toneColor(m_look.trailingTone, lp));
    }
    if (hasFocus()) {
        QColor ring = lp.accent();
        ring.setAlphaF(0.6f);
        p.setOpacity(1);
        p.setPen(QPen(ring, 1.5));
        p.setBrush(Qt::NoBrush);
        // Inset by half the 1.5 pen width so the ring stays inside the widget.
        if (m_look.circle) p.drawEllipse(r.adjusted(0.75, 0.75, -0.75, -0.75));
        else p.drawPath(LinearTheme::roundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), m_look.radius));
    }
}

void PlainButton::changeEvent(QEvent *event)
{
    // What the look's font resolves to follows the application's fonts and style.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange ||
        event->type() == QEvent::StyleChange)
        m_hint = QSize();
    QAbstractButton::changeEvent(event);
}

void PlainButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PlainButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void PlainButton::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter click the button. Other keys, Space among them, go to the base class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

void showPlacedWidget(QWidget *widget)
{
    // Put under a visible parent, a widget is hidden until shown; under one not shown yet, it
    // is hidden only if it was hidden before.
    if (widget->isHidden()) widget->show();
}

// Draws eight rounded rectangles from the widest (spread = radius) to the narrowest (radius/8),
// all moved by `offset`. Alpha grows as the spread shrinks, from 0.025×opacity to 0.2×opacity, so
// the overlaps darken towards the middle. Only the shape's bounding rectangle is used, and
// save/restore keeps the painter's state.
void paintSoftShadow(QPainter &p, const QPainterPath &shape, qreal radius, QPointF offset, qreal opacity)
{
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const int steps = 8;
    const QRectF bounds = shape.boundingRect();
    for (int i = steps; i >= 1; --i) {
        const qreal spread = radius * i / steps;
        const qreal alpha = opacity / steps * 1.6 * (1.0 - qreal(i - 1) / steps);
        QPainterPath layer;
        const QRectF r = bounds.adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2).translated(offset);
        layer.addRoundedRect(r, std::min(r.height() / 2, 10 + spread / 2), std::min(r.height() / 2, 10 + spread / 2));
        p.setBrush(QColor::fromRgbF(0, 0, 0, float(std::clamp(alpha, 0.0, 1.0))));
        p.drawPath(layer);
    }
    p.restore();
}
