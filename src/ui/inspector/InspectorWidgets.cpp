/*
 * Small painted widgets for the inspector cards: line-capped labels, a wrapping read-only text
 * view, symbols, pills, outlined cards, dividers, and a button that lays out child widgets.
 * Colours arrive as PaletteColor functions evaluated against LinearPalette::of(this). Labels and
 * text views write the result into their palette and recompute on a palette change, with
 * m_applying marking their own setPalette so it is not handled as outside change. The other
 * widgets evaluate colours while painting. Height-for-width answers are cached per width in
 * m_heights and dropped when text, font, margins or the line cap change.
 */
#include "ui/inspector/InspectorWidgets.h"

#include <QChildEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextLayout>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <cmath>

void initInspectorIcons()
{
    // Constructors that draw symbols call this; the static flag makes every later call return at
    // once.
    static bool done = false;
    if (done) return;
    done = true;
    Q_INIT_RESOURCE(inspector_icons);
}

// ---- InspectorLabel ----

InspectorLabel::InspectorLabel(const QString &text, const QFont &font, PaletteColor color, QWidget *parent)
    : QLabel(text, parent), m_color(std::move(color))
{
    setFont(font);
    // The colour is applied at construction so the first paint already uses it.
    applyColor();
}

void InspectorLabel::setColor(PaletteColor color)
{
    m_color = std::move(color);
    applyColor();
}

// The last applied colour, read from the palette.
QColor InspectorLabel::currentColor() const { return palette().color(QPalette::WindowText); }

void InspectorLabel::changeEvent(QEvent *event)
{
    QLabel::changeEvent(event);
    // A palette change from outside, such as a theme switch, recomputes the colour; one caused by
    // applyColor itself is skipped.
    if (event->type() == QEvent::PaletteChange && !m_applying) applyColor();
    // Margins, and the font the text resolves to, change what the text takes.
    if (event->type() == QEvent::FontChange || event->type() == QEvent::ApplicationFontChange ||
        event->type() == QEvent::StyleChange || event->type() == QEvent::ContentsRectChange)
        m_heights.clear();
}

void InspectorLabel::setMaxLines(int lines)
{
    // The cap takes part in every height, so cached heights are dropped. A cap of 1 turns wrapping
    // off; any other value turns it on.
    m_maxLines = lines;
    m_heights.clear();
    setWordWrap(lines != 1);
    // Top alignment keeps capped text starting at the top of its box.
    setAlignment(Qt::AlignLeft | Qt::AlignTop);
    updateGeometry();
}

void InspectorLabel::setTextWithinLines(const QString &text)
{
    // The whole text is kept so fitLines can cut it again at each new width.
    m_whole = text;
    fitLines();
}

void InspectorLabel::resizeEvent(QResizeEvent *event)
{
    QLabel::resizeEvent(event);
    // Only text given through setTextWithinLines is refitted; plain setText leaves m_whole null.
    if (!m_whole.isNull()) fitLines();
}

void InspectorLabel::fitLines()
{
    const int width = contentsRect().width();
    // With no cap, or no width yet, the whole text is shown.
    if (m_maxLines <= 0 || width <= 0) {
        setText(m_whole);
        return;
    }
    QTextLayout layout(m_whole, font());
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    layout.beginLayout();
    int lastStart = 0;
    int lines = 0;
    // Lines are laid out at the widget's width until one goes past the cap; lastStart then holds
    // the start of the last allowed line.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(width);
        if (++lines > m_maxLines) break;
        lastStart = line.textStart();
    }
    layout.endLayout();
    if (lines <= m_maxLines) {
        setText(m_whole);
        return;
    }
    const QString rest = m_whole.mid(lastStart);
    setText(m_whole.left(lastStart) + fontMetrics().elidedText(rest, Qt::ElideRight, width));
}

int InspectorLabel::linesHeight() const
{
    const QMargins m = contentsMargins();
    // For example, 3 lines at a line spacing of 14 with no margins gives 42.
    return m_maxLines * QFontMetrics(font()).lineSpacing() + m.top() + m.bottom();
}

int InspectorLabel::heightForWidth(int width) const
{
    // QLabel's text setters are not virtual: what the heights were measured for is compared
    // instead, which costs far less than laying the text out.
    const Measured now{text(), font(), wordWrap(), indent(), margin(), textFormat()};
    if (!(now == m_measured)) {
        m_measured = now;
        m_heights.clear();
    }
    // Repeated layout passes at the same width reuse the stored height.
    if (const std::optional<int> known = m_heights.find(width)) return *known;
    int h = QLabel::heightForWidth(width);
    // A capped label never asks for more than its line limit.
    if (m_maxLines > 0) h = std::min(h, linesHeight());
    m_heights.keep(width, h);
    return h;
}

QSize InspectorLabel::sizeHint() const
{
    QSize s = QLabel::sizeHint();
    if (m_maxLines > 0) s.setHeight(std::min(s.height(), linesHeight()));
    return s;
}

QSize InspectorLabel::minimumSizeHint() const
{
    QSize s = QLabel::minimumSizeHint();
    if (m_maxLines > 0) s.setHeight(std::min(s.height(), linesHeight()));
    return s;
}

void InspectorLabel::applyColor()
{
    // Without a colour function the palette is left as it is.
    if (!m_color) return;
    const QColor c = m_color(LinearPalette::of(this));
    // Skipping an unchanged colour avoids a setPalette and the PaletteChange it would send.
    if (palette().color(QPalette::WindowText) == c) return;
    m_applying = true;
    QPalette p = palette();
    p.setColor(QPalette::WindowText, c);
    p.setColor(QPalette::Text, c);
    setPalette(p);
    m_applying = false;
}

// ---- WrappingTextView ----

WrappingTextView::WrappingTextView(const QFont &font, PaletteColor color, QWidget *parent)
    : QTextEdit(parent), m_color(std::move(color))
{
    // A read-only, selectable, frameless view without scroll bars; its height is set from its
    // wrapped text instead.
    setReadOnly(true);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setFocusPolicy(Qt::ClickFocus);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QTextEdit::WidgetWidth);
    setWordWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    setAcceptRichText(false);
    setUndoRedoEnabled(false);
    // A zero document margin keeps the shown text in line with the heights measured in
    // heightForWidth.
    document()->setDocumentMargin(0);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    viewport()->setCursor(Qt::IBeamCursor);
    QSizePolicy sp(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sp.setHeightForWidth(true);
    setSizePolicy(sp);
    setFont(font);
    applyColor();
}

void WrappingTextView::setText(const QString &text)
{
    // Identical text is ignored, so the existing selection and the height cache are kept.
    if (text == toPlainText()) return;
    setPlainText(text);
    m_heights.clear();
    updateGeometry();
}

int WrappingTextView::heightForWidth(int width) const
{
    if (const std::optional<int> known = m_heights.find(width)) return *known;
    // Measures on a separate document, so asking for a height never disturbs the shown layout.
    QTextDocument measure;
    measure.setDocumentMargin(0);
    measure.setDefaultFont(font());
    QTextOption option = measure.defaultTextOption();
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    measure.setDefaultTextOption(option);
    // Empty text is measured as one space, so the view keeps one line's height rather than zero.
    measure.setPlainText(toPlainText().isEmpty() ? QStringLiteral(" ") : toPlainText());
    const QMargins m = contentsMargins();
    // The text width excludes the side margins and is at least 1.
    measure.setTextWidth(std::max(1, width - m.left() - m.right()));
    const int h = int(std::ceil(measure.size().height())) + m.top() + m.bottom();
    m_heights.keep(width, h);
    return h;
}

QSize WrappingTextView::sizeHint() const
{
    // The preferred width is the unwrapped text's advance plus 2, at least 1. The height uses the
    // current width once there is one, else that preferred width.
    const int w = std::max(1, int(std::ceil(QFontMetricsF(font()).horizontalAdvance(toPlainText()))) + 2);
    return {w, heightForWidth(width() > 0 ? width() : w)};
}

// Any width will do: the text wraps to it.
QSize WrappingTextView::minimumSizeHint() const { return {1, QFontMetrics(font()).lineSpacing()}; }

void WrappingTextView::changeEvent(QEvent *event)
{
    QTextEdit::changeEvent(event);
    if (event->type() == QEvent::PaletteChange && !m_applying) applyColor();
    if (event->type() == QEvent::FontChange) {
        // The document keeps its own default font, so the new one is handed to it.
        document()->setDefaultFont(font());
        m_heights.clear();
        updateGeometry();
    }
}

void WrappingTextView::resizeEvent(QResizeEvent *event)
{
    QTextEdit::resizeEvent(event);
    // The lines change with the width; the layout gives the height that width needs.
    if (height() != heightForWidth(width())) updateGeometry();
    // With no scroll bars, the view is held at its top so the first line stays in sight.
    verticalScrollBar()->setValue(0);
}

// Wheel events are ignored so they reach the scroll area holding the card.
void WrappingTextView::wheelEvent(QWheelEvent *event) { event->ignore(); }

void WrappingTextView::applyColor()
{
    if (!m_color) return;
    const QColor c = m_color(LinearPalette::of(this));
    m_applying = true;
    QPalette p = palette();
    p.setColor(QPalette::Text, c);
    p.setColor(QPalette::WindowText, c);
    // A transparent base lets the card's background show through.
    p.setColor(QPalette::Base, Qt::transparent);
    setPalette(p);
    m_applying = false;
}

// ---- SymbolView ----

SymbolView::SymbolView(const QString &name, qreal size, PaletteColor color, QWidget *parent)
    : QWidget(parent), m_name(name), m_size(size), m_color(std::move(color))
{
    initInspectorIcons();
    // Clicks pass through the symbol to the widget under it.
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SymbolView::setSymbol(const QString &name)
{
    // An unchanged name costs no repaint.
    if (m_name == name) return;
    m_name = name;
    update();
}

void SymbolView::setColor(PaletteColor color)
{
    m_color = std::move(color);
    update();
}

QSize SymbolView::sizeHint() const
{
    const int s = int(std::ceil(m_size));
    return {s, s};
}

void SymbolView::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Without a colour function the palette's label colour is used.
    const QColor c = m_color ? m_color(LinearPalette::of(this)) : LinearPalette::of(this).label();
    LinearTheme::drawSymbol(p, QRectF(rect()), m_name, c);
}

// ---- PillLabel ----

PillLabel::PillLabel(const QFont &font, qreal padX, qreal padY, qreal radius, QWidget *parent)
    : QWidget(parent), m_font(font), m_padX(padX), m_padY(padY), m_radius(radius)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void PillLabel::setText(const QString &text)
{
    if (m_text == text) return;
    m_text = text;
    updateGeometry();
    update();
}

void PillLabel::setColors(PaletteColor foreground, PaletteColor fill)
{
    m_foreground = std::move(foreground);
    m_fill = std::move(fill);
    update();
}

QColor PillLabel::foregroundColor() const
{
    return m_foreground ? m_foreground(LinearPalette::of(this)) : LinearPalette::of(this).label();
}

QColor PillLabel::fillColor() const { return m_fill ? m_fill(LinearPalette::of(this)) : QColor(Qt::transparent); }

QSize PillLabel::sizeHint() const
{
    const QFontMetricsF fm(m_font);
    // The text's advance plus padding on both sides, and the font height plus padding above and
    // below, each rounded up.
    return {int(std::ceil(fm.horizontalAdvance(m_text) + 2 * m_padX)), int(std::ceil(fm.height() + 2 * m_padY))};
}

void PillLabel::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // With no fill function the pill's fill is transparent, so only the text shows.
    p.fillPath(LinearTheme::roundedRect(QRectF(rect()), m_radius), fillColor());
    p.setFont(m_font);
    p.setPen(foregroundColor());
    p.drawText(QRectF(rect()), Qt::AlignCenter, m_text);
}

// ---- InspectorCard ----

InspectorCard::InspectorCard(int padding, int spacing, QWidget *parent) : QWidget(parent)
{
    m_body = new QVBoxLayout(this);
    // The same padding is applied on all four sides.
    m_body->setContentsMargins(padding, padding, padding, padding);
    m_body->setSpacing(spacing);
}

void InspectorCard::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LinearPalette lp = LinearPalette::of(this);
    // Inset by half a pixel so the 0.75-wide outline is not clipped at the widget's edge.
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    const QPainterPath shape = LinearTheme::roundedRect(r, m_radius);
    // A filled card uses its palette's Base colour.
    if (m_filled) p.fillPath(shape, palette().color(QPalette::Base));
    QColor stroke = lp.separator();
    // Unless a strong outline is set, the separator colour is drawn at 65 % of its alpha.
    if (!m_strongOutline) stroke.setAlphaF(stroke.alphaF() * 0.65f);
    p.setPen(QPen(stroke, 0.75));
    p.drawPath(shape);
}

// ---- DividerLine ----

DividerLine::DividerLine(QWidget *parent) : QWidget(parent)
{
    // One pixel high, stretching to the available width.
    setFixedHeight(1);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void DividerLine::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.fillRect(rect(), LinearPalette::of(this).separator());
}

// ---- PaintedButton ----

PaintedButton::PaintedButton(QWidget *parent) : QAbstractButton(parent)
{
    // Callers put the button's content into this row; its size hints become the button's.
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(0, 0, 0, 0);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::TabFocus);
}

void PaintedButton::setLook(Look look)
{
    m_look = std::move(look);
    update();
}

QSize PaintedButton::sizeHint() const { return m_row->sizeHint(); }
QSize PaintedButton::minimumSizeHint() const { return m_row->minimumSize(); }
bool PaintedButton::hasHeightForWidth() const { return m_row->hasHeightForWidth(); }
// totalHeightForWidth includes the row's margins.
int PaintedButton::heightForWidth(int width) const { return m_row->totalHeightForWidth(width); }

void PaintedButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LinearPalette lp = LinearPalette::of(this);
    const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    // A capsule's radius is half its height, giving round ends at any size.
    const qreal radius = m_look.capsule ? r.height() / 2 : m_look.radius;
    const QPainterPath shape = LinearTheme::roundedRect(r, radius);
    if (m_look.fill) p.fillPath(shape, m_look.fill(lp));
    // The hover or pressed overlay is painted over the base fill.
    if (m_hovered || isDown()) p.fillPath(shape, lp.hoverFill());
    if (m_look.stroke) {
        p.setPen(QPen(m_look.stroke(lp), 0.75));
        p.drawPath(shape);
    }
}

void PaintedButton::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QAbstractButton::enterEvent(event);
}

void PaintedButton::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void PaintedButton::childEvent(QChildEvent *event)
{
    // The pieces of the label must not take the clicks meant for the button.
    if (event->added() && event->child()->isWidgetType())
        static_cast<QWidget *>(event->child())->setAttribute(Qt::WA_TransparentForMouseEvents);
    QAbstractButton::childEvent(event);
}
