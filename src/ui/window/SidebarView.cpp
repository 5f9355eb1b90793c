/*
 * Builds the sidebar: a header with the app icon and a command-palette key, a scrolling column of
 * four sections (sources, tools with the on-device search card, smart views, formats), and a
 * footer with the library summary and the language menu. Each section is tied to a key string made
 * from the state it shows. rebuild makes a section again only when its key changed; badges, counts
 * and selection marks are updated in place. Most state signals go through scheduleRebuild, which
 * folds any number of them into one rebuild per event-loop turn. Filter choices only re-mark rows.
 * The small painted widgets in the anonymous namespace provide the rows' fills, symbols, dots,
 * progress bars and the card.
 */
#include "ui/window/SidebarView.h"
#include "ui/Availability.h"
#include "ui/DesktopActions.h"
#include "ui/EngineNames.h"

#include "ui/window/ModelRemoval.h"

#include "library/AppState.h"
#include "library/L10n.h"
#include "platform/DesktopServices.h"

#include <QApplication>
#include <QDir>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include <cmath>

namespace {

// A null state falls back to English, so every builder still produces texts without a state.
AppLanguage languageOf(const AppState *s) { return s ? s->language() : AppLanguage::en; }

// A one-pixel rule in the separator colour.
class Divider : public QWidget {
public:
    // A fixed height of one pixel keeps the layout from stretching the rule.
    explicit Divider(QWidget *parent = nullptr) : QWidget(parent) { setFixedHeight(1); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.fillRect(rect(), LinearPalette::of(this).separator());
    }
};

// A button drawing a rounded fill behind whatever its layout holds (format, add-folder and
// footer rows), with hover tracking and a keyboard focus ring.
class FilledRow : public QAbstractButton {
public:
    using Fill = std::function<QColor(const LinearPalette &, bool hovered, bool active)>;
    // The Fill callback picks the colour from the palette, the hover state and the active state. A
    // colour with zero alpha draws nothing. TabFocus lets the keyboard reach the row without a
    // mouse click taking the focus.
    FilledRow(qreal radius, Fill fill, QWidget *parent = nullptr) : QAbstractButton(parent), m_radius(radius), m_fill(std::move(fill))
    {
        setFocusPolicy(Qt::TabFocus);
        setAttribute(Qt::WA_Hover);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The hints come from the row's own layout (symbol, label, count), so the row is as tall as
    // its content. The constants apply only before a layout is set.
    QSize sizeHint() const override { return layout() ? layout()->sizeHint() : QSize(100, 26); }
    QSize minimumSizeHint() const override { return layout() ? layout()->minimumSize() : QSize(40, 26); }
    // A format row shows the active filter with its fill.
    bool isActive() const { return m_active; }
    void setActive(bool active)
    {
        // Unchanged values skip the repaint; markFormatRow calls this for every row on each filter
        // change.
        if (m_active == active) return;
        m_active = active;
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const LinearPalette lp = LinearPalette::of(this);
        const QPainterPath shape = LinearTheme::roundedRect(QRectF(rect()), m_radius);
        if (m_fill) {
            // Hover counts only while enabled, so a disabled row never lights up under the mouse.
            const QColor c = m_fill(lp, underMouse() && isEnabled(), m_active);
            if (c.alpha() > 0) p.fillPath(shape, c);
        }
        // While pressed, the hover fill is laid over the row's own fill, deepening it.
        if (isDown()) p.fillPath(shape, lp.hoverFill());
        if (hasFocus()) {
            QColor ring = lp.accent();
            ring.setAlphaF(0.6f);
            p.setPen(QPen(ring, 1.5));
            // The ring is inset by 0.75, half its 1.5 pen width, so the whole stroke stays inside
            // the widget.
            p.drawPath(LinearTheme::roundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), m_radius));
        }
    }
    bool event(QEvent *e) override
    {
        // paintEvent reads underMouse(), so entering and leaving must repaint. These events arrive
        // only because of WA_Hover, which is set in the constructor.
        if (e->type() == QEvent::HoverEnter || e->type() == QEvent::HoverLeave) update();
        return QAbstractButton::event(e);
    }
    void keyPressEvent(QKeyEvent *e) override
    {
        // QAbstractButton clicks only on Space; Return and Enter are added here so rows act like
        // list items.
        if (e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) {
            click();
            return;
        }
        QAbstractButton::keyPressEvent(e);
    }

private:
    qreal m_radius;
    Fill m_fill;
    bool m_active = false;
};

// A symbol drawn in a fixed frame, toned by the scheme.
class SymbolView : public QWidget {
public:
    SymbolView(const QString &symbol, qreal size, Tone tone, qreal frameWidth, QWidget *parent = nullptr)
        : QWidget(parent), m_symbol(symbol), m_size(size), m_tone(tone)
    {
        // The fixed frame width lines up symbols of different sizes in one column. The height is
        // the symbol size plus 4, rounded up so the symbol is not clipped. The view ignores the
        // mouse, so clicks reach the row behind it.
        setFixedSize(int(std::ceil(frameWidth)), int(std::ceil(size + 4)));
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    Tone tone() const { return m_tone; }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // The symbol is drawn 1.5 larger than its nominal size and centred in the frame. For
        // example, 12.5 is drawn in a 14-by-14 square.
        const qreal s = m_size + 1.5;
        const QRectF r(width() / 2.0 - s / 2, height() / 2.0 - s / 2, s, s);
        LinearTheme::drawSymbol(p, r, m_symbol, toneColor(m_tone, LinearPalette::of(this)));
    }

private:
    QString m_symbol;
    qreal m_size;
    Tone m_tone;
};

// A filled dot in a format's tint, in the scheme it is drawn in.
class Dot : public QWidget {
public:
    Dot(const QString &extension, QWidget *parent = nullptr) : QWidget(parent), m_extension(extension)
    {
        // The widget is 10 wide but the dot only 6. The dot is drawn at x 4, leaving a 4-pixel gap
        // on its left.
        setFixedSize(10, 6);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setPen(Qt::NoPen);
        p.setBrush(formatBadgeTint(m_extension, LinearPalette::of(this)));
        p.drawEllipse(QRectF(4, 0, 6, 6));
    }

private:
    QString m_extension;
};

// A thin progress bar in the accent colour.
class ThinProgress : public QWidget {
public:
    // The value is clamped to 0 to 1, so the fill never runs past the track or gets a negative
    // width.
    explicit ThinProgress(double value, QWidget *parent = nullptr) : QWidget(parent), m_value(std::clamp(value, 0.0, 1.0))
    {
        setFixedHeight(4);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const LinearPalette lp = LinearPalette::of(this);
        const QRectF r = QRectF(rect());
        p.fillPath(LinearTheme::roundedRect(r, 2), lp.neutral(0.1, 0.08));
        // The track is always drawn; the fill is proportional to the value. For example, 0.25 on a
        // 160-wide bar fills 40 pixels. A value of 0 leaves only the track.
        if (m_value > 0) p.fillPath(LinearTheme::roundedRect(QRectF(0, 0, r.width() * m_value, r.height()), 2), lp.accent());
    }

private:
    double m_value;
};

// The rounded card behind the on-device search section.
class Card : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const LinearPalette lp = LinearPalette::of(this);
        // The rect is inset by 0.375, half the 0.75 border pen, so the border is not cut at the
        // edges.
        const QRectF r = QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375);
        p.fillPath(LinearTheme::roundedRect(r, 8), lp.neutral(0.05, 0.035));
        QColor stroke = lp.separator();
        // The separator colour is used at 65% of its own alpha, so the card's border is fainter
        // than a divider.
        stroke.setAlphaF(stroke.alphaF() * 0.65f);
        p.setPen(QPen(stroke, 0.75));
        p.drawPath(LinearTheme::roundedRect(r, 8));
    }
};

// A capsule with a short text (the card's status badge).
class CapsuleLabel : public QWidget {
public:
    CapsuleLabel(const QString &text, Tone tone, std::function<QColor(const LinearPalette &)> fill, QWidget *parent = nullptr)
        : QWidget(parent), m_text(text), m_tone(tone), m_fill(std::move(fill))
    {
        const QFontMetricsF fm(font9());
        // The size fits the text: its advance plus 12 (6 on each side), and the font height plus
        // 3. For example, text 40 wide makes a capsule 52 wide.
        setFixedSize(int(std::ceil(fm.horizontalAdvance(text) + 12)), int(std::ceil(fm.height() + 3)));
        setObjectName("ai.status");
        setAccessibleName(text);
    }
    // The same font measures the capsule and paints the text, so the text fits the size set in the
    // constructor.
    static QFont font9() { return LinearTheme::font(9.5, QFont::Medium); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const LinearPalette lp = LinearPalette::of(this);
        // A radius of half the height rounds the ends fully into a capsule.
        p.fillPath(LinearTheme::roundedRect(QRectF(rect()), height() / 2.0), m_fill(lp));
        p.setFont(font9());
        p.setPen(toneColor(m_tone, lp));
        p.drawText(QRectF(rect()), Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
    Tone m_tone;
    std::function<QColor(const LinearPalette &)> m_fill;
};

// The header's command-palette button: a key cap.
class KeycapButton : public QAbstractButton {
public:
    KeycapButton(const QString &text, QWidget *parent = nullptr) : QAbstractButton(parent)
    {
        auto *l = new QHBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        // The badge ignores the mouse, so clicks land on the button and trigger its clicked
        // signal.
        auto *cap = new KeycapBadge(text, this);
        cap->setAttribute(Qt::WA_TransparentForMouseEvents);
        l->addWidget(cap);
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    }
    // The layout is set in the constructor, so the button takes the badge's size.
    QSize sizeHint() const override { return layout()->sizeHint(); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // The button paints only its focus ring; the badge child draws the key cap itself.
        if (!hasFocus()) return;
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QColor ring = LinearPalette::of(this).accent();
        ring.setAlphaF(0.6f);
        p.setPen(QPen(ring, 1.5));
        p.drawPath(LinearTheme::roundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), 4));
    }
};

// The application's icon, drawn.
class AppIconView : public QWidget {
public:
    explicit AppIconView(QWidget *parent = nullptr) : QWidget(parent) { setFixedSize(24, 24); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        // The painter hints keep the scaled icon smooth at 24 by 24.
        LinearTheme::appIcon().paint(&p, rect());
    }
};

// The same font measures rows in sizeHint, titleRect and preferredWidth, and draws them in
// paintEvent, so measured and painted widths agree.
QFont rowFont(bool semibold = false) { return LinearTheme::font(12.5, semibold ? QFont::DemiBold : QFont::Normal); }

} // namespace

// ---- SidebarItemRow ----

SidebarItemRow::SidebarItemRow(const QString &icon, const QString &title, const std::optional<QString> &badge,
                               bool isSelected, QWidget *parent)
    : QAbstractButton(parent), m_icon(icon), m_badge(badge), m_selected(isSelected)
{
    // The title is kept as the button's text; shownTitle elides it to fit when painting.
    setText(title);
    setAccessibleName(title);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void SidebarItemRow::setTrailingAction(const QString &icon, std::function<void()> action)
{
    // The button is made on the first call only. Later calls replace the stored action, which the
    // click handler reads at click time.
    m_trailingIcon = icon;
    m_onTrailing = std::move(action);
    if (!m_trailing) {
        PlainButton::Look look;
        look.symbol = icon;
        look.symbolSize = 9.5;
        look.symbolTone = Tone::tertiary;
        look.padding = QMarginsF(3, 3, 3, 3);
        look.fill = [](const LinearPalette &lp, bool hovered) { return hovered ? lp.hoverFill() : QColor(Qt::transparent); };
        m_trailing = new PlainButton(look, QString(), this);
        m_trailing->setObjectName("trailingAction");
        // The button takes no focus. From the keyboard, the same action is reached by Delete or
        // Backspace on the row.
        m_trailing->setFocusPolicy(Qt::NoFocus);
        connect(m_trailing, &QAbstractButton::clicked, this, [this] {
            if (m_onTrailing) m_onTrailing();
        });
    }
    // The button appears only while the pointer is over the row; setHovered toggles it afterwards.
    m_trailing->setVisible(m_hovered);
}

void SidebarItemRow::setBadge(const std::optional<QString> &badge)
{
    if (m_badge == badge) return;
    m_badge = badge;
    update();
}

void SidebarItemRow::setSelected(bool selected)
{
    if (m_selected == selected) return;
    m_selected = selected;
    update();
}

void SidebarItemRow::setHovered(bool hovered)
{
    if (m_hovered == hovered) return;
    m_hovered = hovered;
    // A row without an action keeps its button hidden even when hovered.
    if (m_trailing) m_trailing->setVisible(hovered && m_onTrailing);
    update();
}

bool SidebarItemRow::showsBadge() const
{
    // While the trailing button is visible, it takes the badge's place, so the badge is hidden.
    if (m_hovered && m_trailing && m_onTrailing) return false;
    return m_badge.has_value();
}

QColor SidebarItemRow::fillColor() const
{
    const LinearPalette lp = LinearPalette::of(this);
    // Selection wins over hover, so a selected row keeps its accent fill under the mouse.
    if (m_selected) return lp.accentFill();
    if (m_hovered) return lp.hoverFill();
    return Qt::transparent;
}

QSize SidebarItemRow::sizeHint() const
{
    const QFontMetricsF fm(rowFont(true));
    return QSize(180, int(std::ceil(std::max<qreal>(fm.height(), 16) + 11)));
}

QSize SidebarItemRow::minimumSizeHint() const { return QSize(80, sizeHint().height()); }

void SidebarItemRow::resizeEvent(QResizeEvent *event)
{
    if (m_trailing) {
        const QSize s = m_trailing->sizeHint();
        // The button is placed 8 from the right edge, plus 3 so that its 3-pixel padding
        // overhangs. Its symbol then lines up with where badges end. It is centred vertically.
        m_trailing->setGeometry(width() - 8 - s.width() + 3, (height() - s.height()) / 2, s.width(), s.height());
    }
    QAbstractButton::resizeEvent(event);
}

void SidebarItemRow::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    // Disabled rows are drawn at 45% opacity, including their icon and title.
    if (!isEnabled()) p.setOpacity(0.45);
    const LinearPalette lp = LinearPalette::of(this);
    const QRectF r = QRectF(rect());
    const QPainterPath shape = LinearTheme::roundedRect(r, 6);
    // A disabled row shows no hover fill but keeps its selection fill.
    const QColor fill = isEnabled() ? fillColor() : (m_selected ? lp.accentFill() : QColor(Qt::transparent));
    if (fill.alpha() > 0) p.fillPath(shape, fill);
    if (isDown()) p.fillPath(shape, lp.hoverFill());
    const qreal cy = r.center().y();
    // The icon sits in a 16-wide slot at x 8. titleRect starts the title after it, at 8+16+8 = 32.
    LinearTheme::drawSymbol(p, QRectF(8, cy - 7.5, 16, 15), m_icon, m_selected ? lp.accent() : lp.secondaryLabel());
    if (showsBadge()) {
        const QFont bf = LinearTheme::font(11, QFont::Medium);
        const qreal bw = QFontMetricsF(bf).horizontalAdvance(*m_badge);
        p.setFont(bf);
        p.setPen(m_selected ? lp.accent() : lp.tertiaryLabel());
        // The badge is right-aligned 8 from the edge. The extra pixel of width keeps rounding from
        // clipping its last digit.
        p.drawText(QRectF(width() - 8 - bw - 1, 0, bw + 1, height()), Qt::AlignVCenter | Qt::AlignRight, *m_badge);
    }
    p.setFont(rowFont(m_selected));
    p.setPen(lp.label());
    p.drawText(titleRect(), Qt::AlignVCenter | Qt::AlignLeft, shownTitle());

    if (hasFocus()) {
        QColor ring = lp.accent();
        ring.setAlphaF(0.6f);
        // Opacity is reset, so the focus ring is fully visible even on a disabled row.
        p.setOpacity(1);
        p.setPen(QPen(ring, 1.5));
        p.drawPath(LinearTheme::roundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), 6));
    }
}

int SidebarView::preferredWidth(AppLanguage language)
{
    // These are the titles of rows whose text does not come from the user: the two fixed scopes
    // and the three tools. The smart-filter titles are added next.
    QStringList titles{L10n::text(QStringLiteral("scope.users"), language),
                       L10n::text(QStringLiteral("scope.allmac"), language),
                       L10n::text(QStringLiteral("sidebar.duplicates"), language),
                       L10n::text(QStringLiteral("sidebar.compress"), language),
                       L10n::text(QStringLiteral("sidebar.insights"), language)};
    for (SmartFilter f : SmartFilterInfo::allCases()) titles << SmartFilterInfo::title(f, language);
    const QFontMetricsF title(rowFont(true));
    qreal widest = 0;
    for (const QString &t : std::as_const(titles)) widest = std::max(widest, title.horizontalAdvance(t));
    // "9,999" stands for a four-digit badge, sized in the badge font.
    const qreal badge = QFontMetricsF(LinearTheme::font(11, QFont::Medium)).horizontalAdvance(QStringLiteral("9,999"));
    // The row's icon and paddings (as titleRect lays them out), the column's margins, the scroll bar.
    const qreal rows = 8 + 16 + 8 + widest + 4 + badge + 8 + 2 * 10 + 12;
    // The model card's download button, whichever model it offers, with its symbol and paddings,
    // the card's and the column's margins and the scroll bar.
    const QFontMetricsF button(LinearTheme::font(11, QFont::Medium));
    qreal widestButton = 0;
    for (const char *key : {"ai.downloadBtn", "ai.downloadBtnBoth", "ai.downloadBtnSpeech", "ai.retry"})
        widestButton = std::max(widestButton, button.horizontalAdvance(L10n::text(QLatin1String(key), language)));
    // This adds up to widestButton + 86.5, covering the button's symbol, spacing and paddings, the
    // card's margins, the column's margins and the scroll bar.
    const qreal card = 8 + 11.5 + 2 + 5 + widestButton + 8 + 2 * 10 + 2 * 10 + 12;
    // The wider of the two needs is used, rounded up to whole pixels.
    return int(std::ceil(std::max(rows, card)));
}

QRectF SidebarItemRow::titleRect() const
{
    // The title starts after the icon: 8 of margin, 16 of icon, 8 of gap.
    const qreal x = 8 + 16 + 8;
    qreal right = width() - 8;
    // The title's right edge gives way to whatever is shown at the end: the badge plus a 4-pixel
    // gap, the hovered button plus 4, or just 4.
    if (showsBadge())
        right -= QFontMetricsF(LinearTheme::font(11, QFont::Medium)).horizontalAdvance(*m_badge) + 4;
    else if (m_hovered && m_trailing && m_onTrailing)
        right -= m_trailing->width() + 4;
    else
        right -= 4;
    // Width is clamped at 0, so a very narrow row never gets a negative rect.
    return QRectF(x, 0, std::max<qreal>(0, right - x), height());
}

QString SidebarItemRow::shownTitle() const
{
    // The title is elided in the middle so both ends of a long folder name stay readable. It is
    // measured in the font paint uses for the current selection.
    return QFontMetricsF(rowFont(m_selected)).elidedText(text(), Qt::ElideMiddle, titleRect().width());
}

void SidebarItemRow::enterEvent(QEnterEvent *event)
{
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void SidebarItemRow::leaveEvent(QEvent *event)
{
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void SidebarItemRow::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter click the row, as in FilledRow.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    // Delete removes a removable row from the keyboard, like its hover button.
    if ((event->key() == Qt::Key_Delete || event->key() == Qt::Key_Backspace) && m_onTrailing) {
        m_onTrailing();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}

// ---- SwitchToggle ----

SwitchToggle::SwitchToggle(QWidget *parent) : QAbstractButton(parent)
{
    // Checkable: a click flips isChecked and emits toggled, which the Photos row forwards to the
    // state.
    setCheckable(true);
    setFocusPolicy(Qt::TabFocus);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void SwitchToggle::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LinearPalette lp = LinearPalette::of(this);
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    p.setPen(Qt::NoPen);
    // The track is accent while on and neutral while off.
    p.setBrush(isChecked() ? lp.accent() : lp.neutral(0.18, 0.14));
    p.drawRoundedRect(track, track.height() / 2, track.height() / 2);
    // The knob is 3 smaller than the track's height, inset 1.5 on every side. It sits at the right
    // end when on. For example, a 20-high widget gives an 18 track and a 15 knob.
    const qreal d = track.height() - 3;
    const qreal x = isChecked() ? track.right() - 1.5 - d : track.left() + 1.5;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, track.top() + 1.5, d, d));
    if (hasFocus()) {
        QColor ring = lp.accent();
        ring.setAlphaF(0.6f);
        p.setPen(QPen(ring, 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawRoundedRect(QRectF(rect()).adjusted(0.75, 0.75, -0.75, -0.75), height() / 2.0, height() / 2.0);
    }
}

// ---- SidebarView ----

SidebarView::SidebarView(AppState *state, QWidget *parent)
    : VisualEffectBackground(Material::sidebar, parent), m_state(state)
{
    // The body stacks the header, a rule, the scrolling column, a rule and the footer host. Only
    // the scroll area stretches.
    setObjectName("sidebar");
    auto *body = new QVBoxLayout(this);
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    m_header = buildHeader();
    body->addWidget(m_header);
    body->addWidget(new Divider(this));
    m_scroll = new QScrollArea(this);
    m_scroll->setObjectName("sidebarScroll");
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setWidgetResizable(true);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setFocusPolicy(Qt::NoFocus);
    // The scroll area, its viewport and the column do not fill their backgrounds, so the sidebar
    // material behind them shows through.
    m_scroll->viewport()->setAutoFillBackground(false);
    m_scroll->setAutoFillBackground(false);
    m_content = new QWidget;
    m_content->setObjectName("sidebarContent");
    m_content->setAutoFillBackground(false);
    m_column = new QVBoxLayout(m_content);
    m_column->setContentsMargins(10, 12, 10, 12);
    m_column->setSpacing(18);
    // The trailing stretch stays last: placeSection inserts sections at positions counted from the
    // top, before it.
    m_column->addStretch(1);
    m_scroll->setWidget(m_content);
    styleScrollBar();
    body->addWidget(m_scroll, 1);
    body->addWidget(new Divider(this));
    auto *footerHost = new QWidget(this);
    m_footerHost = new QVBoxLayout(footerHost);
    m_footerHost->setContentsMargins(0, 0, 0, 0);
    body->addWidget(footerHost);

    // removeAIModelAction passes this remover to the confirmation box.
    m_modelRemover = defaultModelRemover();

    // Runs before the null check, so the sidebar gets its header, column and footer even without a
    // state.
    rebuild();
    if (!state) return;
    // These signals only schedule a rebuild, so a burst of changes from a scan costs one rebuild.
    const auto later = [this] { scheduleRebuild(); };
    // A view or a format chosen marks its row at once: a rebuild of the column, its keys and
    // texts was a good part of such a click's work in a large library.
    for (auto signal : {&AppState::activeSmartFilterChanged, &AppState::activeExtensionFilterChanged})
        connect(state, signal, this, [this] { markActiveFilter(); });
    // Count changes only refresh the badges of the existing view rows.
    connect(state, &AppState::smartFilterCountsChanged, this, [this] { updateViewRows(); });
    // Any of these schedules a rebuild; each section's key then decides whether it is actually
    // made again.
    for (auto signal : {&AppState::languageChanged, &AppState::activeScopeChanged, &AppState::externalVolumesChanged,
                        &AppState::customScopesChanged, &AppState::includePhotosLibraryChanged,
                        &AppState::allVideosChanged, &AppState::extensionCountsChanged, &AppState::totalVideoBytesChanged,
                        &AppState::deniedFoldersChanged, &AppState::isLoadingLibraryChanged,
                        &AppState::isDownloadingAIModelChanged,
                        &AppState::aiModelDownloadProgressChanged, &AppState::aiModelDownloadStageChanged,
                        &AppState::aiModelDownloadErrorChanged, &AppState::isMobileCLIPInstalledChanged,
                        &AppState::isSpeechModelInstalledChanged, &AppState::aiModelInstalledSizeTextChanged,
                        &AppState::aiEngineStatusChanged, &AppState::isAIIndexingChanged, &AppState::aiETATextChanged,
                        &AppState::aiVideosPerSecondChanged, &AppState::aiSkippedICloudCountChanged,
                        &AppState::aiSkippedUnreadableCountChanged, &AppState::indexedVideoCountChanged,
                        &AppState::aiIndexEntriesChanged})
        connect(state, signal, this, later);
}

// Capture mode is on whenever the variable is set, whatever its value. It hides the home and
// whole-disk scopes and swaps the footer button.
bool SidebarView::isCaptureMode() { return qEnvironmentVariableIsSet("LUMENKITE_CAPTURE_DIR"); }

std::optional<int> SidebarView::smartFilterCount(SmartFilter filter, const QList<VideoFile> &videos, const QDateTime &now)
{
    // An empty list yields no count, so the rows show no badge rather than 0.
    if (videos.isEmpty()) return std::nullopt;
    if (filter == SmartFilter::all) return int(videos.size());
    // Recent means modified at or after 30 days before now.
    const QDateTime since = now.addDays(-30);
    // Compared as instants: a local-time date converted anew for each video would read the
    // time zone database 200,000 times.
    const qint64 sinceMs = since.isValid() ? since.toMSecsSinceEpoch() : 0;
    int n = 0;
    for (const VideoFile &v : videos) {
        bool match = false;
        switch (filter) {
        case SmartFilter::all: match = true; break;
        case SmartFilter::recent: match = !since.isValid() || v.modifiedDate.toMSecsSinceEpoch() >= sinceMs; break;
        case SmartFilter::largeFiles: match = v.fileSize >= AppState::kLargeFileBytes; break;
        case SmartFilter::nativeFormats: match = v.isNativeFormat(); break;
        case SmartFilter::otherFormats: match = !v.isNativeFormat(); break;
        }
        // The match adds 1 or 0 to the count.
        n += match;
    }
    return n;
}

std::optional<int> SidebarView::smartFilterCount(SmartFilter filter) const
{
    // Without a state there is no count and no badge. Otherwise the state's own count is used.
    return m_state ? m_state->smartFilterCount(filter) : std::nullopt;
}

static QString rootPathOf(const ScanScope &scope)
{
    const std::optional<QUrl> root = scope.rootURL();
    // A scope without a root yields an empty path and is never matched against custom folders.
    if (!root) return {};
    return standardizedPath(root->toLocalFile());
}

QList<ScanScope> SidebarView::sourceScopes() const
{
    QList<ScanScope> out;
    if (!m_state) return out;
    // In capture mode, the list starts with the custom folders.
    if (!isCaptureMode()) out << ScanScope::homeDirectory() << ScanScope::entireMacDeep();
    QSet<QString> customRoots;
    for (const ScanScope &s : m_state->customScopes()) {
        out << s;
        const QString root = rootPathOf(s);
        // Roots are compared as standardized paths, so different spellings of the same folder
        // still match.
        if (!root.isEmpty()) customRoots.insert(root);
    }
    for (const ScanScope &v : m_state->externalVolumes()) {
        const QString root = rootPathOf(v);
        // A volume whose root is also a custom folder is listed once, as the custom folder, which
        // keeps its remove button. For example, a custom folder at /media/disk hides the volume
        // mounted there.
        if (!root.isEmpty() && customRoots.contains(root)) continue;
        out << v;
    }
    return out;
}

void SidebarView::scheduleRebuild()
{
    // A rebuild already pending absorbs further requests.
    if (m_rebuildPending) return;
    m_rebuildPending = true;
    // The zero-length timer runs after the events already queued, so every change in one turn of
    // the loop leads to one rebuild.
    QTimer::singleShot(0, this, [this] {
        // rebuild clears the flag. If it ran directly in the meantime, this call does nothing.
        if (m_rebuildPending) rebuild();
    });
}

void SidebarView::styleScrollBar() { LinearTheme::styleSlimScrollBar(m_scroll->verticalScrollBar(), LinearPalette::of(this)); }

void SidebarView::changeEvent(QEvent *event)
{
    // The slim scroll bar takes its colours when styled, so a palette change must style it again.
    // m_scroll is null until the constructor has made it.
    if (event->type() == QEvent::PaletteChange && m_scroll) styleScrollBar();
    VisualEffectBackground::changeEvent(event);
}

bool SidebarView::placeSection(Section &section, const QString &key, const std::function<QWidget *()> &make)
{
    // A section already made with the same key is left alone, and nothing needs restoring for it.
    if (section.made && section.key == key)
        return false;
    // In the column's order: the sections before this one that are shown come first.
    int position = 0;
    for (const Section *s : {&m_sources, &m_tools, &m_views, &m_formats}) {
        if (s == &section)
            break;
        // Sections without a widget, such as formats with no videos, take no slot. For example,
        // formats placed after sources, tools and views go to position 3.
        position += s->widget ? 1 : 0;
    }
    // The new widget is made before the old one goes, so the builders can still read state the old
    // rows hold.
    QWidget *made = make();
    if (section.widget) {
        // Deferred: a row of the old section may be the sender of the click that led here.
        section.widget->hide();
        section.widget->setParent(nullptr);
        section.widget->deleteLater();
    }
    // A null result is still recorded as made, so an empty formats section with an unchanged key
    // is not made again on every rebuild.
    section = {made, key, true};
    if (made) {
        m_column->insertWidget(position, made);
        showPlacedWidget(made);
    }
    return true;
}

QString SidebarView::sourcesKey() const
{
    if (!m_state) return {};
    // The key covers the language, the active scope and the Photos switch. Adding, renaming or
    // removing any listed scope also changes it.
    QString key = QString::number(int(languageOf(m_state))) + QLatin1Char('|') + m_state->activeScope().id() +
                  QLatin1Char('|') + QString::number(int(m_state->includePhotosLibrary()));
    for (const ScanScope &s : sourceScopes())
        key += QLatin1Char('|') + s.id() + QLatin1Char(':') + s.name;
    return key;
}

QString SidebarView::toolsKey() const
{
    if (!m_state) return {};
    using Availability::View;
    // This part covers the language, an empty or non-empty library, and whether each of the three
    // tool sheets is available, matching what enables the tool rows.
    QString key = QString::number(int(languageOf(m_state))) + QString::number(int(m_state->allVideos().isEmpty()));
    for (View v : {View::duplicatesSheet, View::batchCompressSheet, View::storageInsightsSheet})
        key += QString::number(int(Availability::isAvailable(m_state, v)));
    // The search card: its state, its progress and its counts.
    const AppState &s = *m_state;
    // Model presence and byte sizes, the download and indexing flags, stage, whole percent, error,
    // total size and engine name: every text or button the card shows.
    key += QLatin1Char('|') + QString::number(int(s.isMobileCLIPInstalled())) +
           QString::number(int(s.isSpeechModelInstalled())) + QString::number(s.sceneModelInstalledBytes()) +
           QLatin1Char('/') + QString::number(s.speechModelInstalledBytes()) +
           QString::number(int(s.isDownloadingAIModel())) + QString::number(int(s.isAIIndexing())) + QLatin1Char('|') +
           s.aiModelDownloadStage() + QLatin1Char('|') + downloadPercentText(s.aiModelDownloadProgress()) +
           QLatin1Char('|') + s.aiModelDownloadError() + QLatin1Char('|') + s.aiModelInstalledSizeText().value_or("-") +
           QLatin1Char('|') + engineLabel() + QLatin1Char('|');
    // The counts only where the card shows them (the model installed, no download running):
    // otherwise every batch of a scan made the whole section again, unchanged.
    if (s.areOnDeviceModelsInstalled() && !s.isDownloadingAIModel())
        key += QString::number(s.indexedVideoCount()) + QLatin1Char('/') + QString::number(s.allVideos().size());
    // The speed or skipped line is part of the key, so a new ETA or rate makes the tools section
    // again.
    key += QLatin1Char('|') +
           indexSpeedText(s.isAIIndexing(), s.aiETAText(), s.aiVideosPerSecond(),
                          s.aiSkippedICloudCount() + s.aiSkippedUnreadableCount(), languageOf(m_state));
    return key;
}

QList<ExtensionCount> SidebarView::shownFormats() const
{
    if (!m_state) return {};
    // Only the first kMaxFormats entries get rows, in the order the state gives them.
    return m_state->extensionCounts().mid(0, kMaxFormats);
}

void SidebarView::rebuild()
{
    // The flag is cleared first, so a change signalled during this rebuild schedules another.
    m_rebuildPending = false;
    // Keep the keyboard focus and the scroll position across a section made anew.
    QString focused;
    // The focus is remembered by object name, because the focused widget itself may be deleted
    // when its section is made again.
    if (QWidget *f = QApplication::focusWidget(); f && isAncestorOf(f)) focused = f->objectName();
    const int scrollY = m_scroll->verticalScrollBar()->value();
    const AppLanguage lang = languageOf(m_state);

    // remade collects whether any section or the footer was made anew; only then are scroll and
    // focus restored.
    bool remade = placeSection(m_sources, sourcesKey(), [this, lang] {
        PlainButton::Look refreshLook;
        refreshLook.symbol = "arrow.clockwise";
        refreshLook.symbolSize = 10.5;
        refreshLook.symbolTone = Tone::secondary;
        refreshLook.padding = QMarginsF(3.5, 3.5, 3.5, 3.5);
        refreshLook.fill = [](const LinearPalette &lp, bool h) { return h ? lp.hoverFill() : QColor(Qt::transparent); };
        auto *refresh = new PlainButton(refreshLook);
        refresh->setObjectName("refreshSources");
        refresh->setFixedSize(20, 20);
        // The refresh button is part of the section, so its tooltip follows the language through
        // the sources key.
        refresh->setToolTip(L10n::text("sidebar.refreshSources", lang));
        refresh->setAccessibleName(refresh->toolTip());
        connect(refresh, &QAbstractButton::clicked, this, &SidebarView::refreshSources);
        return buildSection("sidebar.sources", buildSourceRows(), refresh);
    });
    remade |= placeSection(m_tools, toolsKey(), [this] { return buildSection("sidebar.tools", buildToolRows()); });
    remade |= placeSection(m_views, QString::number(int(lang)),
                           [this] { return buildSection("sidebar.views", buildViewRows()); });
    // Runs after placing so that freshly made view rows get their badges and selection at once.
    updateViewRows();
    const QList<ExtensionCount> formats = shownFormats();
    // Only the language and the list of extensions go into the key. The counts are set in place by
    // updateFormatRows, so count changes do not remake rows.
    QString formatsKey = QString::number(int(lang));
    for (const ExtensionCount &f : formats)
        formatsKey += QLatin1Char('|') + f.first;
    // formats is captured by reference; placeSection calls the builder before returning, while the
    // list still exists.
    remade |= placeSection(m_formats, formatsKey, [this, &formats]() -> QWidget * {
        return formats.isEmpty() ? nullptr : buildSection("sidebar.formats", buildFormatRows(formats));
    });
    updateFormatRows(formats);

    // Header texts follow the language too.
    if (auto *palette = m_header->findChild<QAbstractButton *>("paletteButton")) palette->setToolTip("Ctrl+K");

    // The footer is made again only for a new language, capture mode or denied-folder state.
    // Otherwise its two labels are refreshed in place.
    const QString footerKey = QString::number(int(lang)) + QString::number(int(isCaptureMode())) +
                              QString::number(int(m_state && !m_state->deniedFolders().isEmpty()));
    if (!m_footer || footerKey != m_footerKey) {
        if (m_footer) {
            // The old footer is hidden and detached at once, then deleted later, since one of its
            // buttons may have sent the click that led here.
            m_footer->hide();
            m_footer->setParent(nullptr);
            m_footer->deleteLater();
        }
        m_footer = buildFooter();
        m_footerKey = footerKey;
        m_footerHost->addWidget(m_footer);
        showPlacedWidget(m_footer);
        remade = true;
    } else {
        if (auto *count = m_footer->findChild<ThemedLabel *>("summaryCount")) count->setText(summaryCountText());
        if (auto *size = m_footer->findChild<ThemedLabel *>("summarySize")) size->setText(summarySizeText());
    }

    // When nothing was remade, the scroll position and focus were never disturbed.
    if (!remade) return;
    // The scroll value is restored after the new widgets are placed. The layout may still be
    // pending, in which case the value is limited to the current range.
    m_scroll->verticalScrollBar()->setValue(scrollY);
    // Focus returns only to a widget with the same name that is visible and can take focus.
    if (!focused.isEmpty())
        if (auto *w = findChild<QWidget *>(focused); w && w->isVisibleTo(this) && w->focusPolicy() != Qt::NoFocus)
            w->setFocus(Qt::OtherFocusReason);
}

void SidebarView::updateViewRows()
{
    if (!m_state) return;
    const QList<SmartFilter> &filters = SmartFilterInfo::allCases();
    // Rows and filters are matched by index: buildViewRows makes one row per filter in allCases
    // order. A missing row is skipped.
    for (qsizetype i = 0; i < m_viewRows.size() && i < filters.size(); ++i) {
        SidebarItemRow *row = m_viewRows[i];
        if (!row) continue;
        const std::optional<int> count = smartFilterCount(filters[i]);
        // No count means the badge is removed.
        row->setBadge(count ? std::optional<QString>(QString::number(*count)) : std::nullopt);
    }
    markActiveFilter();
}

void SidebarView::updateFormatRows(const QList<ExtensionCount> &counts)
{
    if (!m_state) return;
    // Rows and counts line up because both come from the same shownFormats list under an unchanged
    // key.
    for (qsizetype i = 0; i < m_formatRows.size() && i < counts.size(); ++i) {
        const FormatRow &f = m_formatRows[i];
        // Rows whose widgets are already gone are skipped, as when their section is being deleted.
        if (!f.row || !f.name || !f.count) continue;
        f.count->setText(QString::number(counts[i].second));
        markFormatRow(f);
    }
}

void SidebarView::markActiveFilter()
{
    if (!m_state) return;
    const QList<SmartFilter> &filters = SmartFilterInfo::allCases();
    for (qsizetype i = 0; i < m_viewRows.size() && i < filters.size(); ++i)
        if (SidebarItemRow *row = m_viewRows[i])
            row->setSelected(m_state->activeSmartFilter() == filters[i] && !m_state->activeExtensionFilter());
    for (const FormatRow &f : std::as_const(m_formatRows))
        markFormatRow(f);
}

void SidebarView::markFormatRow(const FormatRow &f)
{
    if (!f.row || !f.name || !f.count) return;
    // Exactly one format row can be active: the one whose extension equals the state's filter.
    const bool active = m_state->activeExtensionFilter() == f.extension;
    // Every entry in m_formatRows is made as a FilledRow by buildFormatRows.
    static_cast<FilledRow *>(f.row.data())->setActive(active);
    // The active format is set in semibold with a stronger tone, and its count is shown in the
    // accent.
    f.name->setTextFont(LinearTheme::font(12, active ? QFont::DemiBold : QFont::Normal, LinearTheme::Design::monospaced));
    f.name->setTone(active ? Tone::label : Tone::secondary);
    f.count->setTone(active ? Tone::accent : Tone::tertiary);
}

QWidget *SidebarView::buildHeader()
{
    auto *w = new QWidget(this);
    w->setObjectName("sidebarHeader");
    auto *row = new QHBoxLayout(w);
    row->setContentsMargins(14, 10, 14, 10);
    row->setSpacing(8);
    row->addWidget(new AppIconView(w));
    row->addWidget(new ThemedLabel("Lumenkite", LinearTheme::font(13.5, QFont::DemiBold), Tone::label, w));
    row->addStretch(1);
    auto *palette = new KeycapButton("Ctrl+K", w);
    palette->setObjectName("paletteButton");
    palette->setToolTip("Ctrl+K");
    palette->setAccessibleName("Command Palette");
    // The enabled state is read when the header is built.
    palette->setEnabled(Availability::isAvailable(m_state, Availability::View::commandPalette));
    connect(palette, &QAbstractButton::clicked, this, [this] {
        // The palette opens through the state's flag; the window that shows it listens for that
        // change.
        if (m_state) m_state->setShowCommandPalette(true);
    });
    row->addWidget(palette);
    return w;
}

QWidget *SidebarView::buildSection(const QString &titleKey, const QList<QWidget *> &rows, QWidget *accessory)
{
    auto *section = new QWidget;
    // The object name "section:" plus the title key lets the section and its rows be found by
    // name.
    section->setObjectName("section:" + titleKey);
    auto *col = new QVBoxLayout(section);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(3);
    auto *header = new QWidget(section);
    auto *hrow = new QHBoxLayout(header);
    hrow->setContentsMargins(8, 0, 8, 2);
    hrow->setSpacing(6);
    auto *title = new ThemedLabel(L10n::text(titleKey, languageOf(m_state)), LinearTheme::font(10.5, QFont::DemiBold),
                                  Tone::secondary, header);
    title->setObjectName("sectionTitle");
    hrow->addWidget(title);
    hrow->addStretch(1);
    if (accessory) {
        // The accessory, such as the refresh button, is reparented into the header, so it is
        // deleted along with the section.
        accessory->setParent(header);
        hrow->addWidget(accessory);
    }
    // A header with an accessory is fixed at 22 high, so its 20-pixel button does not make it
    // taller than the other section headers.
    if (accessory) header->setFixedHeight(22);
    col->addWidget(header);
    for (QWidget *r : rows) col->addWidget(r);
    return section;
}

SidebarItemRow *SidebarView::scopeRow(const ScanScope &scope, bool removable)
{
    const AppLanguage lang = languageOf(m_state);
    QString icon, title, help;
    switch (scope.kind) {
    case ScanScope::Kind::homeDirectory:
        icon = "folder.badge.person.crop";
        title = scope.title(lang);
        help = L10n::text("scope.users.sub", lang);
        break;
    case ScanScope::Kind::entireMacDeep:
        icon = "internaldrive";
        title = L10n::text("scope.allmac", lang);
        help = L10n::text("scope.allmac.sub", lang);
        break;
    case ScanScope::Kind::volume:
        icon = "externaldrive";
        title = scope.name;
        // Volumes show their own name, with the mount path as the tooltip.
        help = scope.url.toLocalFile();
        break;
    case ScanScope::Kind::customFolder: {
        icon = "folder";
        const QString path = scope.url.toLocalFile();
        title = QDir(path).dirName();
        // The root folder has no directory name, so it shows its full path, for example "/".
        if (title.isEmpty() || path == "/") title = path;
        help = path;
        break;
    }
    }
    // The row starts selected when its scope equals the active scope.
    const bool selected = m_state && m_state->activeScope() == scope;
    auto *row = new SidebarItemRow(icon, title, std::nullopt, selected);
    row->setObjectName("scope:" + scope.id());
    row->setToolTip(help);
    // The lambdas capture the state as a QPointer, so a click after the state is gone does
    // nothing.
    QPointer<AppState> state = m_state;
    connect(row, &QAbstractButton::clicked, this, [state, scope] {
        if (state) state->selectScope(scope);
    });
    if (removable)
        row->setTrailingAction("xmark", [state, scope] {
            if (state) state->removeCustomScope(scope);
        });
    return row;
}

QList<QWidget *> SidebarView::buildSourceRows()
{
    QList<QWidget *> rows;
    if (!m_state) return rows;
    const AppLanguage lang = languageOf(m_state);
    for (const ScanScope &s : sourceScopes()) rows << scopeRow(s, s.kind == ScanScope::Kind::customFolder);

    // The Add Folder row shows a hover fill only.
    auto *add = new FilledRow(6, [](const LinearPalette &lp, bool h, bool) { return h ? lp.hoverFill() : QColor(Qt::transparent); });
    add->setObjectName("addFolder");
    add->setText(L10n::text("sidebar.addFolder", lang));
    add->setAccessibleName(add->text());
    auto *addRow = new QHBoxLayout(add);
    addRow->setContentsMargins(8, 6, 8, 6);
    addRow->setSpacing(8);
    addRow->addWidget(new SymbolView("plus.circle", 12.5, Tone::secondary, 16, add));
    auto *addText = new ThemedLabel(add->text(), LinearTheme::font(12.5, QFont::Medium), Tone::secondary, add);
    // The label ignores the mouse, so a click anywhere on the row triggers the row.
    addText->setAttribute(Qt::WA_TransparentForMouseEvents);
    addRow->addWidget(addText);
    addRow->addStretch(1);
    connect(add, &QAbstractButton::clicked, this, &SidebarView::addFolderAction);
    rows << add;

    // The Photos Library row: a label and a switch on a faint card.
    auto *photos = new FilledRow(7, [](const LinearPalette &lp, bool, bool) { return lp.neutral(0.05, 0.035); });
    photos->setObjectName("photosLibrary");
    // The card takes no focus. The switch inside it is the keyboard stop.
    photos->setFocusPolicy(Qt::NoFocus);
    photos->setToolTip(L10n::text("sidebar.photosLibrary.help", lang));
    auto *prow = new QHBoxLayout(photos);
    prow->setContentsMargins(8, 6, 8, 6);
    prow->setSpacing(8);
    const bool on = m_state->includePhotosLibrary();
    prow->addWidget(new SymbolView("photo.on.rectangle.angled", 12.5, on ? Tone::accent : Tone::secondary, 16, photos));
    auto *ptext = new ThemedLabel(L10n::text("sidebar.photosLibrary", lang), LinearTheme::font(12.5, QFont::Medium), Tone::label, photos);
    ptext->setElideMode(Qt::ElideRight);
    ptext->setAttribute(Qt::WA_TransparentForMouseEvents);
    prow->addWidget(ptext, 1);
    prow->addSpacing(4);
    auto *toggle = new SwitchToggle(photos);
    toggle->setObjectName("photosSwitch");
    toggle->setChecked(on);
    toggle->setAccessibleName(L10n::text("sidebar.photosLibrary", lang));
    QPointer<AppState> state = m_state;
    connect(toggle, &QAbstractButton::toggled, this, [state](bool value) {
        if (state) state->setIncludePhotosLibrary(value);
    });
    // A click anywhere on the card flips the switch. The switch's toggled signal then carries the
    // new value to the state, so there is one path to the state.
    connect(photos, &QAbstractButton::clicked, toggle, &QAbstractButton::toggle);
    prow->addWidget(toggle);
    auto *photosWrap = new QWidget;
    // The wrapper adds 2 pixels above the card to set it apart from the rows.
    auto *pw = new QVBoxLayout(photosWrap);
    pw->setContentsMargins(0, 2, 0, 0);
    pw->addWidget(photos);
    photosWrap->setObjectName("photosLibraryRow");
    rows << photosWrap;
    return rows;
}

QList<QWidget *> SidebarView::buildToolRows()
{
    QList<QWidget *> rows;
    if (!m_state) return rows;
    const AppLanguage lang = languageOf(m_state);
    const bool empty = m_state->allVideos().isEmpty();
    QPointer<AppState> state = m_state;
    using Availability::View;
    struct Tool { const char *name, *key, *icon; View view; std::function<void()> action; };
    const Tool tools[] = {
        {"tool:duplicates", "sidebar.duplicates", "square.on.square.dashed", View::duplicatesSheet,
         [state] { if (state) state->setShowDuplicatesSheet(true); }},
        {"tool:compress", "sidebar.compress", "arrow.down.right.and.arrow.up.left", View::batchCompressSheet,
         [this] { openCompressor(); }},
        {"tool:insights", "sidebar.insights", "chart.bar.doc.horizontal", View::storageInsightsSheet,
         [state] { if (state) state->setShowStorageInsightsSheet(true); }},
    };
    for (const Tool &t : tools) {
        auto *row = new SidebarItemRow(t.icon, L10n::text(t.key, lang), std::nullopt, false);
        row->setObjectName(t.name);
        // Tools are disabled when the library is empty or when their sheet is not available.
        // toolsKey tracks both, so the rows are made again when either changes.
        row->setEnabled(!empty && Availability::isAvailable(m_state, t.view));
        connect(row, &QAbstractButton::clicked, this, t.action);
        rows << row;
    }
    auto *wrap = new QWidget;
    auto *wl = new QVBoxLayout(wrap);
    wl->setContentsMargins(0, 4, 0, 0);
    // The search card is the last row of the tools section, 4 pixels below the tools.
    wl->addWidget(buildAIPanel());
    rows << wrap;
    return rows;
}

QList<QWidget *> SidebarView::buildViewRows()
{
    QList<QWidget *> rows;
    // m_viewRows is emptied and refilled in allCases order; updateViewRows and markActiveFilter
    // rely on that order.
    m_viewRows.clear();
    if (!m_state) return rows;
    const AppLanguage lang = languageOf(m_state);
    // A filter missing from the table gets an empty symbol name.
    static const QHash<SmartFilter, QString> icons{
        {SmartFilter::all, "film.stack"},          {SmartFilter::recent, "clock"},
        {SmartFilter::largeFiles, "scalemass"},    {SmartFilter::nativeFormats, "play.rectangle"},
        {SmartFilter::otherFormats, "doc.badge.gearshape"},
    };
    // Badges and the selection are set by updateViewRows().
    for (SmartFilter f : SmartFilterInfo::allCases()) {
        auto *row = new SidebarItemRow(icons.value(f), SmartFilterInfo::title(f, lang), std::nullopt, false);
        row->setObjectName("view:" + SmartFilterInfo::rawValue(f));
        // Each row captures its own filter.
        connect(row, &QAbstractButton::clicked, this, [this, f] { selectSmartFilter(f); });
        m_viewRows << row;
        rows << row;
    }
    return rows;
}

QList<QWidget *> SidebarView::buildFormatRows(const QList<ExtensionCount> &counts)
{
    QList<QWidget *> rows;
    // m_formatRows is refilled in the order of counts; updateFormatRows matches them by index.
    m_formatRows.clear();
    if (!m_state) return rows;
    // The counts and the active filter's look are set by updateFormatRows().
    for (const ExtensionCount &format : counts) {
        const QString ext = format.first;
        // The active fill wins over hover, so the chosen format stays marked under the mouse.
        auto *row = new FilledRow(6, [](const LinearPalette &p, bool h, bool active) {
            if (active) return p.accentFill();
            return h ? p.hoverFill() : QColor(Qt::transparent);
        });
        row->setObjectName("format:" + ext);
        // The row's text is the lower-case extension with a dot, for example ".mkv".
        row->setText("." + ext.toLower());
        row->setAccessibleName(row->text());
        row->setCheckable(false);
        auto *l = new QHBoxLayout(row);
        l->setContentsMargins(8, 5, 8, 5);
        l->setSpacing(8);
        l->addWidget(new Dot(ext, row));
        auto *name = new ThemedLabel("." + ext.toLower(),
                                     LinearTheme::font(12, QFont::Normal, LinearTheme::Design::monospaced),
                                     Tone::secondary, row);
        name->setObjectName("formatName");
        name->setAttribute(Qt::WA_TransparentForMouseEvents);
        l->addWidget(name);
        l->addStretch(1);
        auto *count = new ThemedLabel(QString(), LinearTheme::font(11, QFont::Medium), Tone::tertiary, row);
        count->setObjectName("formatCount");
        count->setAttribute(Qt::WA_TransparentForMouseEvents);
        l->addWidget(count);
        connect(row, &QAbstractButton::clicked, this, [this, ext] {
            // Whether the row is active is read at click time, so one click sets the filter and
            // the next click clears it.
            if (m_state) toggleExtensionFilter(ext, m_state->activeExtensionFilter() == ext);
        });
        m_formatRows.append({ext, row, name, count});
        rows << row;
    }
    return rows;
}

QString SidebarView::downloadPercentText(double progress)
{
    // Progress in 0 to 1 is rounded to a whole percent, for example 0.456 gives "46%". The text is
    // part of toolsKey, so the card is made again only when the whole percent changes.
    return QString::number(qlonglong(std::round(progress * 100))) + "%";
}

QString SidebarView::indexSpeedText(bool isIndexing, const std::optional<QString> &eta, double vps, int skipped,
                                    AppLanguage language, bool *isSkippedLine)
{
    // The out-flag is optional and starts false. Only the skipped line sets it.
    if (isSkippedLine) *isSkippedLine = false;
    if (isIndexing && eta) {
        // At the full model's size a video can take seconds: two digits keep 0.14/s from
        // reading as 0.1/s, or vanishing.
        if (vps >= 0.995) return QString::number(vps, 'f', 1) + QString::fromUtf8("/s · ") + *eta;
        if (vps >= 0.005) return QString::number(vps, 'f', 2) + QString::fromUtf8("/s · ") + *eta;
        return *eta;
    }
    // When not indexing, or with no ETA, the skipped count is shown if there is one. Otherwise the
    // result is empty and the card shows no second line.
    if (skipped >= 1) {
        if (isSkippedLine) *isSkippedLine = true;
        return QString::number(skipped) + " " + L10n::text("ai.skipped", language);
    }
    return {};
}

QString SidebarView::engineLabel() const
{
    // Without a state, the engine name is taken from the Apple Vision-only status.
    return visualSearchEngineName(m_state ? m_state->aiEngineStatus() : OnDeviceAIEngineStatus::appleVisionOnly());
}

QWidget *SidebarView::buildAIPanel()
{
    auto *card = new Card;
    card->setObjectName("ai.panel");
    auto *col = new QVBoxLayout(card);
    col->setContentsMargins(10, 10, 10, 10);
    col->setSpacing(8);
    // Without a state, the card has only its margins and no content.
    if (!m_state) return card;
    const AppLanguage lang = languageOf(m_state);
    QPointer<AppState> state = m_state;

    auto *header = new QHBoxLayout;
    header->setSpacing(6);
    header->addWidget(new SymbolView("text.viewfinder", 11.5, Tone::accent, 14, card));
    header->addWidget(new ThemedLabel(L10n::text("ai.title", lang), LinearTheme::font(12, QFont::DemiBold), Tone::label, card));
    header->addStretch(1);
    // Ready once every model is in; a model missing (the speech model, for one installed before
    // it existed) brings back the download, which fetches only that one.
    const bool installed = m_state->areOnDeviceModelsInstalled();
    header->addWidget(new CapsuleLabel(L10n::text(installed ? "ai.ready" : "ai.onDevice", lang),
                                       installed ? Tone::green : Tone::secondary, [installed](const LinearPalette &lp) {
                                           if (!installed) return lp.neutral(0.06, 0.045);
                                           QColor g = lp.systemGreen();
                                           g.setAlphaF(0.14f);
                                           return g;
                                       }, card));
    col->addLayout(header);

    const QFont small = LinearTheme::font(10.5);
    const QFont smallMedium = LinearTheme::font(10.5, QFont::Medium);
    // While downloading, the card shows the stage, the bar, the percent and Cancel, whatever is
    // already installed.
    if (m_state->isDownloadingAIModel()) {
        auto *body = new QVBoxLayout;
        body->setSpacing(5);
        auto *stage = new ThemedLabel(m_state->aiModelDownloadStage(), small, Tone::secondary, card);
        stage->setObjectName("ai.stage");
        body->addWidget(stage);
        // The bar and the percent read the same progress, so they agree.
        body->addWidget(new ThinProgress(m_state->aiModelDownloadProgress(), card));
        auto *row = new QHBoxLayout;
        auto *pct = new ThemedLabel(downloadPercentText(m_state->aiModelDownloadProgress()), smallMedium, Tone::secondary, card);
        pct->setObjectName("ai.percent");
        row->addWidget(pct);
        row->addStretch(1);
        PlainButton::Look look;
        look.font = smallMedium;
        look.textTone = Tone::red;
        look.padding = QMarginsF(4, 1, 4, 1);
        look.fill = [](const LinearPalette &lp, bool h) { return h ? lp.hoverFill() : QColor(Qt::transparent); };
        auto *cancel = new PlainButton(look, L10n::text("toolbar.cancel", lang), card);
        cancel->setObjectName("ai.cancel");
        connect(cancel, &QAbstractButton::clicked, this, [state] { if (state) state->cancelAIModelDownload(); });
        row->addWidget(cancel);
        body->addLayout(row);
        col->addLayout(body);
    } else if (!installed) {
        // A failed download stays on the card with its reason until the user retries.
        const QString &error = m_state->aiModelDownloadError();
        // Keys for the missing models only: both, speech, or the plain prompt.
        const ModelDownloadTexts texts = modelDownloadTexts(*m_state);
        // A stored error replaces the prompt in red, and the button reads Retry. The object name
        // changes with it, so the prompt and the error can be told apart by name.
        auto *prompt = new ThemedLabel(error.isEmpty() ? L10n::text(texts.prompt, lang) : error, LinearTheme::font(11),
                                       error.isEmpty() ? Tone::secondary : Tone::red, card);
        prompt->setObjectName(error.isEmpty() ? "ai.prompt" : "ai.error");
        prompt->setWordWrap(true);
        col->addWidget(prompt);
        PlainButton::Look look;
        look.symbol = "arrow.down.circle";
        look.symbolSize = 11.5;
        look.symbolTone = Tone::label;
        look.font = LinearTheme::font(11, QFont::Medium);
        look.textTone = Tone::label;
        look.spacing = 5;
        look.padding = QMarginsF(8, 4, 8, 4);
        look.fill = [](const LinearPalette &lp, bool h) {
            QColor c = lp.accent();
            c.setAlphaF(h ? 0.32f : 0.24f);
            return c;
        };
        // The button fills the card's width with its content centred.
        look.fillWidth = true;
    look.centerContent = true;
    auto *download = new PlainButton(look, L10n::text(error.isEmpty() ? texts.button : QStringLiteral("ai.retry"), lang), card);
        download->setObjectName("ai.download");
        download->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // Both Download and Retry call the same state method.
        connect(download, &QAbstractButton::clicked, this, [state] { if (state) state->downloadAIModel(); });
        col->addWidget(download);
    } else {
        auto *engine = new QHBoxLayout;
        engine->setSpacing(4);
        auto *label = new ThemedLabel(engineLabel(), small, Tone::secondary, card);
        label->setObjectName("ai.engine");
        engine->addWidget(label);
        engine->addStretch(1);
        // The remove button appears only when the installed size is known. Its tooltip names the
        // models with their sizes.
        if (const auto sizeText = m_state->aiModelInstalledSizeText()) {
            PlainButton::Look look;
            look.symbol = "trash";
            look.symbolSize = 10;
            look.symbolTone = Tone::tertiary;
            look.padding = QMarginsF(2, 2, 2, 2);
            look.fill = [](const LinearPalette &lp, bool h) { return h ? lp.hoverFill() : QColor(Qt::transparent); };
            auto *remove = new PlainButton(look, QString(), card);
            remove->setObjectName("ai.remove");
            const char *removeKey = m_state->areOnDeviceModelsInstalled() ? "ai.removeModels" : "ai.removeModel";
            remove->setToolTip(L10n::text(removeKey, lang) + " (" + installedModelsText(*m_state, *sizeText) + ")");
            remove->setAccessibleName(remove->toolTip());
            connect(remove, &QAbstractButton::clicked, this, &SidebarView::removeAIModelAction);
            engine->addWidget(remove);
        }
        col->addLayout(engine);
        // Counts are read once, so the bar and the counts label show the same numbers.
        const int indexed = m_state->indexedVideoCount();
        const int total = int(m_state->allVideos().size());
        // The ratio is clamped to 1, and the divisor is at least 1, so an empty library gives an
        // empty bar instead of dividing by zero. For example, 30 of 120 gives 0.25.
        col->addWidget(new ThinProgress(std::min(double(indexed) / std::max(total, 1), 1.0), card));

        auto *row = new QHBoxLayout;
        auto *status = new QVBoxLayout;
        status->setSpacing(1.5);
        auto *counts = new ThemedLabel(QString::number(indexed) + " / " + QString::number(total), smallMedium, Tone::secondary, card);
        counts->setObjectName("ai.counts");
        status->addWidget(counts);
        bool skippedLine = false;
        // The second line shows the speed and ETA in the accent, or the skipped count in the
        // tertiary tone (signalled through skippedLine).
        const QString line2 = indexSpeedText(m_state->isAIIndexing(), m_state->aiETAText(), m_state->aiVideosPerSecond(),
                                             m_state->aiSkippedICloudCount() + m_state->aiSkippedUnreadableCount(), lang,
                                             &skippedLine);
        if (!line2.isEmpty()) {
            auto *l2 = new ThemedLabel(line2, LinearTheme::font(9.5), skippedLine ? Tone::tertiary : Tone::accent, card);
            l2->setObjectName("ai.speed");
            status->addWidget(l2);
        }
        row->addLayout(status);
        row->addStretch(1);
        auto *button = new QPushButton(card);
        button->setObjectName("ai.index");
        button->setFont(LinearTheme::font(10.5, QFont::Medium));
        button->setFocusPolicy(Qt::TabFocus);
        // While indexing, the button stops it. Otherwise it reads Index Now when some videos are
        // unindexed and Up to Date when none are, and it is disabled with no videos.
        if (m_state->isAIIndexing()) {
            button->setText(L10n::text("toolbar.stop", lang));
            connect(button, &QAbstractButton::clicked, this, [state] { if (state) state->stopAIIndexing(); });
        } else {
            button->setText(L10n::text(indexed < total ? "ai.indexNow" : "ai.upToDate", lang));
            button->setEnabled(total > 0);
            connect(button, &QAbstractButton::clicked, this, [state] { if (state) state->startAIIndexingIfNeeded(); });
        }
        row->addWidget(button);
        col->addLayout(row);
    }
    return card;
}

QString SidebarView::summaryCountText() const
{
    const qsizetype n = m_state ? m_state->allVideos().size() : 0;
    // An empty library that is still loading says so instead of showing "0 videos".
    if (n == 0 && m_state && m_state->isLoadingLibrary())
        return L10n::text("toolbar.loadingLibrary", languageOf(m_state));
    // counted picks the wording for n in the given language.
    return L10n::counted(n, QStringLiteral("toolbar.videos"), languageOf(m_state));
}

// Without a state, the size is 0 bytes formatted.
QString SidebarView::summarySizeText() const { return formatByteCount(m_state ? m_state->totalVideoBytes() : 0); }

QWidget *SidebarView::buildFooter()
{
    auto *footer = new QWidget;
    footer->setObjectName("sidebarFooter");
    auto *col = new QVBoxLayout(footer);
    col->setContentsMargins(12, 12, 12, 12);
    col->setSpacing(8);
    const AppLanguage lang = languageOf(m_state);

    auto *top = new QHBoxLayout;
    auto *summary = new QVBoxLayout;
    summary->setSpacing(2);
    auto *count = new ThemedLabel(summaryCountText(), LinearTheme::font(12, QFont::DemiBold), Tone::label, footer);
    count->setObjectName("summaryCount");
    auto *size = new ThemedLabel(summarySizeText(), LinearTheme::font(11), Tone::secondary, footer);
    size->setObjectName("summarySize");
    summary->addWidget(count);
    summary->addWidget(size);
    top->addLayout(summary);
    top->addStretch(1);

    PlainButton::Look look;
    look.symbol = "globe";
    look.symbolSize = 11;
    look.symbolTone = Tone::secondary;
    look.font = LinearTheme::font(10.5, QFont::Medium);
    look.textTone = Tone::secondary;
    look.spacing = 4;
    look.padding = QMarginsF(7, 4, 7, 4);
    look.fill = [](const LinearPalette &lp, bool) { return lp.neutral(0.06, 0.045); };
    auto *langButton = new PlainButton(look, AppLanguageInfo::menuLabel(lang), footer);
    langButton->setObjectName("languageMenu");
    langButton->setToolTip(L10n::text("menu.language", lang));
    // The footer is made again with each new language, so the previous menu is deleted before a
    // new one is made. The menu belongs to the view, not the footer.
    delete m_languageMenu;
    m_languageMenu = new QMenu(this);
    m_languageMenu->setObjectName("languageMenuPopup");
    for (AppLanguage l : AppLanguageInfo::allCases()) {
        QAction *a = m_languageMenu->addAction(AppLanguageInfo::menuLabel(l));
        a->setObjectName("language." + AppLanguageInfo::rawValue(l));
        // The current language is marked with a checkmark; choosing one goes through
        // selectLanguage.
        if (l == lang) a->setIcon(LinearTheme::symbolWhenDrawn("checkmark"));
        connect(a, &QAction::triggered, this, [this, l] { selectLanguage(l); });
    }
    // The button holds the menu as a QPointer, so a click after the menu is deleted does nothing.
    QPointer<QMenu> menu = m_languageMenu;
    connect(langButton, &QAbstractButton::clicked, this, [menu, langButton] {
        // The menu pops up just below the button's left edge.
        if (menu) menu->popup(langButton->mapToGlobal(QPoint(0, langButton->height())));
    });
    top->addWidget(langButton);
    col->addLayout(top);

    PlainButton::Look fl;
    fl.symbolSize = 11;
    fl.font = LinearTheme::font(11, QFont::Medium);
    fl.textTone = Tone::secondary;
    fl.spacing = 6;
    fl.padding = QMarginsF(8, 5.5, 8, 5.5);
    fl.fillWidth = true;
    fl.fill = [](const LinearPalette &lp, bool h) { return h ? lp.neutral(0.08, 0.06) : lp.neutral(0.05, 0.04); };
    PlainButton *button;
    // Capture mode shows Add Folder. Otherwise the button opens folder permissions, with the
    // shield in orange while any folder is denied.
    if (isCaptureMode()) {
        fl.symbol = "folder.badge.plus";
        fl.symbolTone = Tone::secondary;
        button = new PlainButton(fl, L10n::text("sidebar.addFolder", lang), footer);
        connect(button, &QAbstractButton::clicked, this, &SidebarView::addFolderAction);
    } else {
        fl.symbol = "lock.shield";
        fl.symbolTone = m_state && !m_state->deniedFolders().isEmpty() ? Tone::orange : Tone::secondary;
        fl.trailingSymbol = "arrow.up.right";
        fl.trailingSize = 9.5;
        fl.trailingTone = Tone::tertiary;
        button = new PlainButton(fl, L10n::text("sidebar.fullDiskAccess", lang), footer);
        connect(button, &QAbstractButton::clicked, this, &SidebarView::openFullDiskAccessSettings);
    }
    button->setObjectName("footerButton");
    button->setAccessibleName(button->text());
    col->addWidget(button);
    return footer;
}

QStringList SidebarView::formatRowExtensions() const
{
    QStringList out;
    if (!m_content) return out;
    // Sections being replaced are detached at once in placeSection, so only rows in the current
    // column are found.
    for (QWidget *w : m_content->findChildren<QWidget *>())
        if (w->objectName().startsWith("format:")) out << w->objectName().mid(7);
    return out;
}

// ---- actions ----

void SidebarView::refreshSources()
{
    if (!m_state) return;
    // Sources are refreshed by reading the mounted volumes again; the state's change signal then
    // rebuilds the sources section.
    m_state->setExternalVolumes(VideoScanner::mountedVolumes());
    // The toast confirms the refresh even when the volume list did not change.
    m_state->showToast(L10n::text("sidebar.sourcesRefreshed", m_state->language()), false, false);
}

void SidebarView::openCompressor()
{
    if (!m_state) return;
    // The sidebar's row is the library-wide tool: a selection counts only when it holds
    // several videos (the first video is selected after every scan). An empty hand-over
    // means the whole library.
    const QList<VideoFile> selected = m_state->selectedVideos();
    // For example, with one video selected the compressor gets an empty list, which stands for the
    // whole library.
    m_state->setVideosPendingCompression(selected.size() >= 2 ? selected : QList<VideoFile>{});
    m_state->setShowBatchCompressSheet(true);
}

void SidebarView::selectSmartFilter(SmartFilter filter)
{
    if (!m_state) return;
    // Only real changes are set, so unchanged filters emit no signals.
    if (m_state->activeSmartFilter() != filter) m_state->setActiveSmartFilter(filter);
    // Choosing a view clears any format filter, so the two filters never combine.
    if (m_state->activeExtensionFilter()) m_state->setActiveExtensionFilter(std::nullopt);
    // The tree is refreshed once, after both filters are settled.
    m_state->refreshTree();
}

void SidebarView::toggleExtensionFilter(const QString &extension, bool isActive)
{
    if (!m_state) return;
    if (isActive) {
        // Clicking the active format clears it and leaves the view as it is.
        m_state->setActiveExtensionFilter(std::nullopt);
    } else {
        // A new format filter first resets the view to All, so the format applies to every video.
        if (m_state->activeSmartFilter() != SmartFilter::all) m_state->setActiveSmartFilter(SmartFilter::all);
        m_state->setActiveExtensionFilter(extension);
    }
    m_state->refreshTree();
}

void SidebarView::selectLanguage(AppLanguage language)
{
    if (m_state) m_state->setLanguage(language);
}

void SidebarView::openFullDiskAccessSettings()
{
    DesktopActions::openFolderPermissions(m_state);
}

void SidebarView::addFolderAction()
{
    if (m_state) m_state->addCustomFolder();
}

void SidebarView::removeAIModelAction()
{
    // The removal goes through the confirmation box, in the window holding the sidebar, using this
    // view's remover.
    askAndRemoveInstalledModels(this, m_state, m_modelRemover);
}
