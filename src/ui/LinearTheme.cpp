/*
 * Supplies the window's look. LinearPalette picks a dark or light scheme from a palette's window
 * lightness and maps that scheme to fixed colours. LinearTheme resolves named symbols through a
 * table to the desktop icon theme or the bundled SVGs, caches them, and tints them into pixmaps. A
 * shared proxy style draws slim vertical scroll bars and frameless line edits without style
 * sheets. The widgets at the end repaint from these pieces on each paint event, reading the scheme
 * from their own palette, so a palette change recolours them on their next update.
 */
#include "ui/LinearTheme.h"

#include "platform/FontWeights.h"

#include <QApplication>
#include <QEnterEvent>
#include <QEvent>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QIconEngine>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QScreen>
#include <QScrollBar>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionFocusRect>
#include <QStyleOptionSlider>

#include <cmath>

// The icons live in a static library: their resource registration must be pulled in.
static void initIconResources() { Q_INIT_RESOURCE(icons); }

// ---- LinearPalette ----

LinearPalette LinearPalette::of(const QWidget *widget)
{
    // A null widget falls back to the application palette.
    return of(widget ? widget->palette() : QGuiApplication::palette());
}

LinearPalette LinearPalette::of(const QPalette &palette)
{
    // Lightness is the HSL mean of the largest and smallest channel. The dark window 0x262628
    // gives (40+38)/2 = 39, below 128, so it is dark; the light one 0xf3f3f5 gives 244. The
    // palettes built below therefore classify back to their own scheme.
    return LinearPalette(palette.color(QPalette::Window).lightness() < 128 ? ColorScheme::dark : ColorScheme::light);
}

static QColor withAlpha(QColor c, double opacity)
{
    // The colour arrives by value, so the caller's copy keeps its alpha; opacity is a fraction
    // from 0 to 1.
    c.setAlphaF(float(opacity));
    return c;
}

QColor LinearPalette::neutral(double darkOpacity, double lightOpacity) const
{
    // White at darkOpacity on dark schemes and black at lightOpacity on light ones, so a
    // translucent overlay works on either background.
    return isDark() ? withAlpha(Qt::white, darkOpacity) : withAlpha(Qt::black, lightOpacity);
}

QColor LinearPalette::accentFill() const { return withAlpha(accent(), isDark() ? 0.18 : 0.11); }
QColor LinearPalette::destructiveHoverFill() const { return withAlpha(systemRed(), isDark() ? 0.16 : 0.10); }

QColor LinearPalette::label() const { return pick(withAlpha(Qt::white, 0.85), withAlpha(Qt::black, 0.85)); }
QColor LinearPalette::secondaryLabel() const { return pick(withAlpha(Qt::white, 0.55), withAlpha(Qt::black, 0.50)); }
QColor LinearPalette::tertiaryLabel() const { return pick(withAlpha(Qt::white, 0.28), withAlpha(Qt::black, 0.28)); }
QColor LinearPalette::separator() const { return pick(withAlpha(Qt::white, 0.12), withAlpha(Qt::black, 0.11)); }
QColor LinearPalette::windowBackground() const { return pick(QColor(0x26, 0x26, 0x28), QColor(0xf3, 0xf3, 0xf5)); }
QColor LinearPalette::controlBackground() const { return pick(QColor(0x1e, 0x1e, 0x20), QColor(0xff, 0xff, 0xff)); }

QColor LinearPalette::accent() const
{
    // Our own palettes keep the desktop's highlight, so the application palette has it.
    QColor c = QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight);
    // Saturation runs from 0 to 255, so a grey or missing highlight (for example 0x808080,
    // saturation 0) is replaced by the fixed blue of the current scheme.
    if (!c.isValid() || c.saturation() < 20) c = pick(QColor(0x0a, 0x84, 0xff), QColor(0x00, 0x7a, 0xff));
    return c;
}

QColor LinearPalette::systemBlue() const { return pick(QColor(0x0a, 0x84, 0xff), QColor(0x00, 0x7a, 0xff)); }
QColor LinearPalette::systemTeal() const { return pick(QColor(0x40, 0xc8, 0xe0), QColor(0x30, 0xb0, 0xc7)); }
QColor LinearPalette::systemOrange() const { return pick(QColor(0xff, 0x9f, 0x0a), QColor(0xff, 0x95, 0x00)); }
QColor LinearPalette::systemIndigo() const { return pick(QColor(0x5e, 0x5c, 0xe6), QColor(0x58, 0x56, 0xd6)); }
QColor LinearPalette::systemPink() const { return pick(QColor(0xff, 0x37, 0x5f), QColor(0xff, 0x2d, 0x55)); }
QColor LinearPalette::systemRed() const { return pick(QColor(0xff, 0x45, 0x3a), QColor(0xff, 0x3b, 0x30)); }
QColor LinearPalette::systemGreen() const { return pick(QColor(0x30, 0xd1, 0x58), QColor(0x28, 0xa7, 0x45)); }

QColor formatBadgeTint(const QString &extension, const LinearPalette &palette)
{
    // Upper-casing makes the match case-insensitive, so "mkv" gets orange; an empty or unlisted
    // extension gets the secondary label colour.
    const QString e = extension.toUpper();
    if (e == "MP4" || e == "M4V") return palette.systemBlue();
    if (e == "MOV") return palette.systemTeal();
    if (e == "MKV") return palette.systemOrange();
    if (e == "WEBM") return palette.systemIndigo();
    if (e == "AVI" || e == "WMV" || e == "FLV") return palette.systemPink();
    return palette.secondaryLabel();
}

// ---- fonts, symbols, shapes ----

namespace LinearTheme {

QFont font(qreal size, QFont::Weight weight, Design design)
{
    // Only the monospaced design changes the family; any other design, rounded included, starts
    // from the application font.
    QFont f = design == Design::monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont)
                                           : QApplication::font();
    // Sizes are logical pixels; point sizes keep fractional sizes exact.
    const qreal dpi = QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->logicalDotsPerInchY() : 96.0;
    // Size 13 at 96 dpi becomes 9.75 points and at 120 dpi 7.8 points, so the drawn height stays
    // 13 logical pixels. With no primary screen, 96 dpi is assumed.
    f.setPointSizeF(size * 72.0 / dpi);
    f.setWeight(drawnWeight(weight));
    return f;
}

namespace {
// Either field may be null; symbol() tries the theme name first and then the bundled drawing.
struct SymbolSource {
    const char *theme; // freedesktop icon name, or nullptr
    const char *own;   // our drawing in the resources, or nullptr
};

// Built once on first use. Several names share one drawing, for example "externaldrive" reuses
// internaldrive and "film" reuses film.stack.
const QHash<QString, SymbolSource> &symbolTable()
{
    static const QHash<QString, SymbolSource> table{
        {"checkmark", {"object-select-symbolic", "checkmark"}},
        {"checkmark.circle.fill", {nullptr, "checkmark.circle.fill"}},
        {"exclamationmark.triangle.fill", {nullptr, "exclamationmark.triangle.fill"}},
        {"xmark", {nullptr, "xmark"}},
        {"chevron.right", {nullptr, "chevron.right"}},
        {"chevron.down", {nullptr, "chevron.down"}},
        {"folder", {"folder-symbolic", "folder"}},
        {"folder.fill", {nullptr, "folder.fill"}},
        {"folder.badge.arrow.right", {nullptr, "folder.badge.arrow.right"}},
        {"folder.badge.plus", {"folder-new-symbolic", "folder.badge.plus"}},
        {"folder.badge.person.crop", {"user-home-symbolic", "folder"}},
        {"arrow.up.forward.square", {nullptr, "arrow.up.forward.square"}},
        {"arrow.down.right.and.arrow.up.left", {nullptr, "arrow.down.right.and.arrow.up.left"}},
        {"trash", {"user-trash-symbolic", "trash"}},
        {"internaldrive", {"drive-harddisk-symbolic", "internaldrive"}},
        {"externaldrive", {"drive-removable-media-symbolic", "internaldrive"}},
        {"film.stack", {nullptr, "film.stack"}},
        {"clock", {nullptr, "clock"}},
        {"clock.arrow.circlepath", {nullptr, "clock.arrow.circlepath"}},
        {"scalemass", {nullptr, "scalemass"}},
        {"play.rectangle", {nullptr, "play.rectangle"}},
        {"doc.badge.gearshape", {nullptr, "doc.badge.gearshape"}},
        {"square.on.square.dashed", {nullptr, "square.on.square.dashed"}},
        {"chart.bar.doc.horizontal", {nullptr, "chart.bar.doc.horizontal"}},
        {"arrow.clockwise", {"view-refresh-symbolic", "arrow.clockwise"}},
        {"plus.circle", {nullptr, "plus.circle"}},
        {"photo.on.rectangle.angled", {"image-x-generic-symbolic", "photo.on.rectangle.angled"}},
        {"globe", {nullptr, "globe"}},
        {"lock.shield", {nullptr, "lock.shield"}},
        {"arrow.up.right", {nullptr, "arrow.up.right"}},
        {"text.viewfinder", {nullptr, "text.viewfinder"}},
        {"arrow.down.circle", {nullptr, "arrow.down.circle"}},
        {"magnifyingglass", {"system-search-symbolic", "magnifyingglass"}},
        {"play.fill", {"media-playback-start-symbolic", "play.fill"}},
        {"pause.fill", {"media-playback-pause-symbolic", "pause.fill"}},
        {"speaker.wave.2.fill", {"audio-volume-high-symbolic", "speaker.wave.2.fill"}},
        {"speaker.slash.fill", {"audio-volume-muted-symbolic", "speaker.slash.fill"}},
        {"arrow.up.left.and.arrow.down.right", {"view-fullscreen-symbolic", "arrow.up.left.and.arrow.down.right"}},
        {"repeat", {"media-playlist-repeat-symbolic", "repeat"}},
        {"scissors", {"edit-cut-symbolic", "scissors"}},
        {"film", {"video-x-generic-symbolic", "film.stack"}},
        {"sidebar.right", {"sidebar-show-right-symbolic", "sidebar.right"}},
        {"gearshape", {"emblem-system-symbolic", "gearshape"}},
    };
    return table;
}

QIcon ownIcon(const QString &file)
{
    // A missing resource yields a null icon rather than a blank one, so symbol() can fall through
    // to the theme.
    const QString path = ":/lumenkite/icons/" + file + ".svg";
    return QFile::exists(path) ? QIcon(path) : QIcon();
}

void ensureIconTheme()
{
    // Runs once per process; every later call returns at once, so the theme name chosen on the
    // first call sticks.
    static bool done = false;
    if (done) return;
    done = true;
    initIconResources();
    // Without a desktop session Qt knows no icon theme; Debian's default one is Adwaita.
    if (QIcon::themeName().isEmpty() || QIcon::themeName() == "hicolor") QIcon::setThemeName("Adwaita");
    // Names missing from whatever theme is current are then looked up in Adwaita.
    QIcon::setFallbackThemeName("Adwaita");
}
} // namespace

// Doing this early moves the resource and theme setup out of the first symbol lookup.
void initialize() { ensureIconTheme(); }

QIcon appIcon()
{
    // The lambda runs only on the first call; later calls return the same icon.
    static const QIcon icon = [] {
        ensureIconTheme();
        return QIcon(QStringLiteral(":/lumenkite/icons/app.svg"));
    }();
    return icon;
}

// Goes through symbol(), so a miss is also cached and later checks of the same name are cheap.
bool hasSymbol(const QString &name) { return !symbol(name).isNull(); }

QIcon symbol(const QString &name)
{
    // Null icons are cached too, so a name found nowhere is not searched for again.
    static QHash<QString, QIcon> cache;
    if (auto it = cache.constFind(name); it != cache.constEnd()) return *it;
    ensureIconTheme();
    QIcon icon;
    const auto &table = symbolTable();
    // Table names try the theme first; unlisted names try a bundled file of that exact name first
    // and only then the theme.
    if (auto it = table.constFind(name); it != table.constEnd()) {
        // The desktop's theme first; our own drawings where it has nothing fitting.
        if (it->theme) icon = QIcon::fromTheme(it->theme);
        if (icon.isNull() && it->own) icon = ownIcon(it->own);
    } else {
        icon = ownIcon(name);
        if (icon.isNull()) icon = QIcon::fromTheme(name);
    }
    cache.insert(name, icon);
    return icon;
}

namespace {
// Holds only the name and resolves it through symbol() on every call. An icon made before the
// theme or resources are set up therefore still finds the symbol when it is first drawn.
class SymbolWhenDrawnEngine : public QIconEngine {
public:
    explicit SymbolWhenDrawnEngine(const QString &name) : m_name(name) {}
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        icon().paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    // Sizes come in device pixels; the icon is asked for the same device pixels.
    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().pixmap(size, 1.0, mode, state);
    }
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // A 32×32 request at scale 2 asks the icon for 16×16 logical pixels at ratio 2, which is
        // again 32 device pixels.
        return icon().pixmap(size / scale, scale, mode, state);
    }
    QSize actualSize(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        return icon().actualSize(size, mode, state);
    }
    QList<QSize> availableSizes(QIcon::Mode mode, QIcon::State state) override
    {
        return icon().availableSizes(mode, state);
    }
    QString key() const override { return QStringLiteral("LinearTheme::symbolWhenDrawn"); }
    QIconEngine *clone() const override { return new SymbolWhenDrawnEngine(m_name); }
    // Always reported non-null so QIcon users keep and draw it; a name that resolves to nothing
    // just paints nothing.
    bool isNull() override { return false; }

private:
    QIcon icon() const { return symbol(m_name); }
    QString m_name;
};
} // namespace

QIcon symbolWhenDrawn(const QString &name)
{
    return QIcon(new SymbolWhenDrawnEngine(name));
}

namespace {
QPixmap drawSymbolPixmap(const QString &name, int px, const QColor &color, qreal dpr);

// The pixel size, colour and device ratio are all part of the key, so one symbol in two colours or
// at two ratios takes two entries.
struct DrawnSymbolKey {
    QString name;
    int px;
    QRgb rgba;
    qreal dpr;
    bool operator==(const DrawnSymbolKey &) const = default;
};
size_t qHash(const DrawnSymbolKey &k, size_t seed) { return qHashMulti(seed, k.name, k.px, k.rgba, k.dpr); }
} // namespace

QPixmap symbolPixmap(const QString &name, qreal size, const QColor &color, qreal dpr)
{
    // Size 15 at ratio 1.5 needs 22.5 device pixels, rounded up to 23.
    const int px = int(std::ceil(size * dpr));
    // Kept once drawn: the theme's icons render from their SVG files again whenever Qt's pixmap
    // cache let go of them (a large library's thumbnails fill it), and a window showing a video
    // drew a few dozen at once, parsing each file on the window's thread.
    static QHash<DrawnSymbolKey, QPixmap> drawn;
    const DrawnSymbolKey key{name, px, color.rgba(), dpr};
    if (const auto it = drawn.constFind(key); it != drawn.cend())
        return *it;
    // At 1024 entries the whole cache is dropped rather than one entry evicted; the following
    // calls draw afresh.
    if (drawn.size() >= 1024)
        drawn.clear();
    QPixmap out = drawSymbolPixmap(name, px, color, dpr);
    drawn.insert(key, out);
    return out;
}

namespace {
QPixmap drawSymbolPixmap(const QString &name, int px, const QColor &color, qreal dpr)
{
    // An unknown name or a non-positive size returns this empty transparent pixmap untinted, and
    // that result is cached like any other.
    QPixmap out(px, px);
    out.fill(Qt::transparent);
    const QIcon icon = symbol(name);
    if (icon.isNull() || px <= 0) return out;
    {
        QPainter p(&out);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        icon.paint(&p, QRect(0, 0, px, px));
        // Symbols are one-colour shapes: keep their coverage, take the wanted colour.
        p.setCompositionMode(QPainter::CompositionMode_SourceIn);
        p.fillRect(out.rect(), color);
    }
    // The ratio is set only after painting, so drawing happened in device pixels while the pixmap
    // reports px / dpr logical pixels.
    out.setDevicePixelRatio(dpr);
    return out;
}
} // namespace

void drawSymbol(QPainter &painter, const QRectF &rect, const QString &name, const QColor &color)
{
    // The symbol is a square on the shorter side, centred: a 20×15 rect gets a 15×15 square
    // shifted 2.5 to the right.
    const qreal side = std::min(rect.width(), rect.height());
    // The device's ratio makes the cached pixmap match the target's device pixels, so HiDPI output
    // stays sharp.
    const qreal dpr = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    const QPixmap pm = symbolPixmap(name, side, color, dpr);
    const QRectF target(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
    // The whole pixmap, for example 23 device pixels, is mapped into the logical square.
    painter.drawPixmap(target, pm, QRectF(pm.rect()));
}

QPainterPath roundedRect(const QRectF &rect, qreal radius)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    return path;
}

QPalette palette(ColorScheme scheme)
{
    // The accent comes from the application palette. Applying this result to a window leaves that
    // palette alone, so later calls still see the desktop's highlight.
    const QColor accent = QGuiApplication::palette().color(QPalette::Active, QPalette::Highlight);
    const LinearPalette lp(scheme);
    QPalette p;
    const bool dark = scheme == ColorScheme::dark;
    const QColor window = lp.windowBackground();
    const QColor base = lp.controlBackground();
    const QColor text = dark ? QColor(0xea, 0xea, 0xec) : QColor(0x1d, 0x1d, 0x1f);
    const QColor disabledText = dark ? QColor(0x6e, 0x6e, 0x73) : QColor(0xa1, 0xa1, 0xa6);
    const QColor button = dark ? QColor(0x3a, 0x3a, 0x3d) : QColor(0xfb, 0xfb, 0xfd);
    // The three groups share every colour except the text roles and the highlight, which turn grey
    // when disabled.
    for (QPalette::ColorGroup g : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        const bool off = g == QPalette::Disabled;
        p.setColor(g, QPalette::Window, window);
        p.setColor(g, QPalette::WindowText, off ? disabledText : text);
        p.setColor(g, QPalette::Base, base);
        p.setColor(g, QPalette::AlternateBase, dark ? QColor(0x2a, 0x2a, 0x2d) : QColor(0xf5, 0xf5, 0xf7));
        p.setColor(g, QPalette::Text, off ? disabledText : text);
        p.setColor(g, QPalette::PlaceholderText, disabledText);
        p.setColor(g, QPalette::Button, button);
        p.setColor(g, QPalette::ButtonText, off ? disabledText : text);
        p.setColor(g, QPalette::BrightText, Qt::white);
        p.setColor(g, QPalette::ToolTipBase, dark ? QColor(0x3a, 0x3a, 0x3d) : QColor(0xff, 0xff, 0xf0));
        p.setColor(g, QPalette::ToolTipText, text);
        p.setColor(g, QPalette::Highlight, off ? disabledText : accent);
        p.setColor(g, QPalette::HighlightedText, Qt::white);
        p.setColor(g, QPalette::Link, lp.systemBlue());
        p.setColor(g, QPalette::Light, dark ? QColor(0x55, 0x55, 0x58) : Qt::white);
        p.setColor(g, QPalette::Midlight, dark ? QColor(0x48, 0x48, 0x4b) : QColor(0xe8, 0xe8, 0xea));
        p.setColor(g, QPalette::Mid, dark ? QColor(0x30, 0x30, 0x33) : QColor(0xc8, 0xc8, 0xcc));
        p.setColor(g, QPalette::Dark, dark ? QColor(0x18, 0x18, 0x1a) : QColor(0xa0, 0xa0, 0xa4));
        p.setColor(g, QPalette::Shadow, Qt::black);
    }
    return p;
}

void applyColorScheme(QWidget *window, std::optional<ColorScheme> preferred)
{
    if (!window) return;
    // A default palette resolves nothing, so the window takes the application's again.
    window->setPalette(preferred ? palette(*preferred) : QPalette());
    window->update();
}

void fillSheetRoundedRect(QPainter &painter, const QRect &rect, int radius, const QColor &colour)
{
    // A radius that does not fit leaves the corners square, as the sheets did.
    if (2 * radius > rect.width() || 2 * radius > rect.height()) {
        painter.fillRect(rect, colour);
        return;
    }
    // As a QRectF, right() and bottom() are x + width and y + height, so the path covers the full
    // pixel extent of the integer rect.
    const QRectF r(rect);
    const double d = 2 * radius;
    QPainterPath path;
    // Clockwise from the end of the top-left corner; each arcTo sweeps 90° inside a d×d box at one
    // corner.
    path.moveTo(r.x() + radius, r.y());
    path.lineTo(r.right() - radius, r.y());
    path.arcTo(r.right() - d, r.y(), d, d, 90, -90);
    path.lineTo(r.right(), r.bottom() - radius);
    path.arcTo(r.right() - d, r.bottom() - d, d, d, 0, -90);
    path.lineTo(r.x() + radius, r.bottom());
    path.arcTo(r.x(), r.bottom() - d, d, d, 270, -90);
    path.lineTo(r.x(), r.y() + radius);
    path.arcTo(r.x(), r.y(), d, d, 180, -90);
    path.closeSubpath();
    // The caller's antialiasing hint is restored afterwards, so drawing here leaves the painter's
    // state as it was.
    const bool antialiased = painter.testRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillPath(path, colour);
    painter.setRenderHint(QPainter::Antialiasing, antialiased);
}

namespace {
// The looks given once by style sheets, drawn by a style of its own: the first style sheet of
// the program made Qt build its whole style sheet machinery, and each widget styled so was
// polished and painted through it, all on the window's thread before its first paint. It is
// set on those widgets alone and gives the pixels and measures the sheets gave.
//
// A slim vertical scroll bar: 8 pixels wide with a margin of 2 at the ends and 1 at the
// right, no arrows, no groove, and a handle of at least 24 with corners of 3 in the colour the
// bar carries. A text field: no frame, no fill and no room for them.
class SheetlessStyle : public QProxyStyle {
public:
    // The application's own kind of style underneath, for all a bar asks besides its shape.
    SheetlessStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

    // Measures in pixels: with kLeft 0 and kRight 1 the bar's extent is 9 and its drawn width 8.
    static constexpr int kWidth = 8, kTop = 2, kRight = 1, kBottom = 2, kLeft = 0, kRadius = 3, kMinHandle = 24;
    static constexpr const char *kHandleColour = "LinearTheme.slimHandle";

    // One for all such widgets, kept for the program's life like the application's own style.
    static QStyle *shared()
    {
        static QStyle *const style = new SheetlessStyle;
        return style;
    }

    int pixelMetric(PixelMetric metric, const QStyleOption *option, const QWidget *widget) const override
    {
        // The extent counts the margins at the sides (the size hint takes the width alone).
        if (metric == PM_ScrollBarExtent && (!option || vertical(option))) return kLeft + kWidth + kRight;
        if (metric == PM_ScrollBarSliderMin && (!option || vertical(option))) return kMinHandle;
        return QProxyStyle::pixelMetric(metric, option, widget);
    }

    QSize sizeFromContents(ContentsType type, const QStyleOption *option, const QSize &size, const QWidget *widget) const override
    {
        // The width alone, without the side margins that the extent adds.
        if (type == CT_ScrollBar && vertical(option)) return QSize(kWidth, size.height());
        // Returning the contents size unchanged leaves no room for a frame or padding.
        if (type == CT_LineEdit) return size;
        return QProxyStyle::sizeFromContents(type, option, size, widget);
    }

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex *option, SubControl part,
                         const QWidget *widget) const override
    {
        // vertical() doubles as the orientation test and the cast, so horizontal bars keep the
        // base style's geometry.
        const QStyleOptionSlider *bar = control == CC_ScrollBar ? vertical(option) : nullptr;
        if (!bar) return QProxyStyle::subControlRect(control, option, part, widget);
        // A 9×200 bar gives a groove 8 wide and 196 high, starting 2 pixels down.
        const QRect groove = bar->rect.adjusted(kLeft, kTop, -kRight, -kBottom);
        switch (part) {
        case SC_ScrollBarGroove: return groove;
        // No arrows: empty at either end of the groove.
        case SC_ScrollBarSubLine: return QRect(groove.left(), groove.top(), groove.width(), 0);
        // Zero-height line areas sit at both ends of the groove, so no press ever lands on an
        // arrow.
        case SC_ScrollBarAddLine: return QRect(groove.left(), groove.bottom() + 1, groove.width(), 0);
        case SC_ScrollBarSubPage:
        case SC_ScrollBarAddPage:
        case SC_ScrollBarSlider: {
            const int room = groove.height();
            int length = room;
            // Equal minimum and maximum leave nothing to scroll, so the handle fills the groove.
            if (bar->maximum != bar->minimum) {
                const uint range = uint(bar->maximum - bar->minimum);
                // The page's share of the groove: range 900 with page 100 in 196 pixels gives
                // 100·196/1000 = 19, raised to 24; range 100 with page 100 gives 98. The 64-bit
                // product keeps large page steps from overflowing.
                length = int(qint64(bar->pageStep) * room / (range + bar->pageStep));
                // Very large ranges go straight to the minimum handle so that the sum below stays
                // in range.
                if (length < kMinHandle || range > INT_MAX / 2) length = kMinHandle;
                length = std::min(length, room);
            }
            // The position maps into the 0 to room − length span, reversed when the bar is upside
            // down.
            const int top = groove.top() + sliderPositionFromValue(bar->minimum, bar->maximum, bar->sliderPosition,
                                                                   room - length, bar->upsideDown);
            QRect r(groove.left(), top, groove.width(), length);
            // The pages reach into the handle's first and last row, as they did.
            if (part == SC_ScrollBarSubPage) r = QRect(groove.topLeft(), r.topRight());
            else if (part == SC_ScrollBarAddPage) r = QRect(r.bottomLeft(), groove.bottomRight());
            // visualRect mirrors horizontally for right-to-left layouts; a rect spanning the
            // groove's full width stays where it is.
            return visualRect(bar->direction, groove, r);
        }
        // Any other part is empty, so nothing else is hit or drawn.
        default: return QRect();
        }
    }

    void drawComplexControl(ComplexControl control, const QStyleOptionComplex *option, QPainter *painter,
                            const QWidget *widget) const override
    {
        const QStyleOptionSlider *bar = control == CC_ScrollBar ? vertical(option) : nullptr;
        if (!bar) return QProxyStyle::drawComplexControl(control, option, painter, widget);
        // The same colour whether hovered or pressed; nothing but the handle is drawn.
        const QColor colour = widget ? widget->property(kHandleColour).value<QColor>() : QColor();
        const QRect handle = subControlRect(control, option, SC_ScrollBarSlider, widget);
        // A fully transparent colour draws nothing at all.
        if (!handle.isValid() || colour.alpha() == 0) return;
        fillSheetRoundedRect(*painter, handle, kRadius, colour);
    }

    void drawPrimitive(PrimitiveElement element, const QStyleOption *option, QPainter *painter,
                       const QWidget *widget) const override
    {
        // Both the panel and the frame are skipped, so a flat field shows only its text and
        // cursor.
        if (element == PE_PanelLineEdit || element == PE_FrameLineEdit) return;
        QProxyStyle::drawPrimitive(element, option, painter, widget);
    }

private:
    static const QStyleOptionSlider *vertical(const QStyleOption *option)
    {
        const auto *bar = qstyleoption_cast<const QStyleOptionSlider *>(option);
        return bar && bar->orientation == Qt::Vertical ? bar : nullptr;
    }
};
} // namespace

void styleSlimScrollBar(QScrollBar *bar, const LinearPalette &palette)
{
    // In 8-bit channels, as the sheet's "#aarrggbb" gave it.
    bar->setProperty(SheetlessStyle::kHandleColour, QColor::fromRgba(palette.neutral(0.22, 0.22).rgba()));
    // Setting the style only when it differs avoids repolishing the bar on every call.
    if (bar->style() != SheetlessStyle::shared()) bar->setStyle(SheetlessStyle::shared());
    bar->update();
}

void styleFlatField(QLineEdit *field)
{
    field->setFrame(false);
    // The style is set on every call here, unlike the scroll bar.
    field->setStyle(SheetlessStyle::shared());
}
} // namespace LinearTheme

// ---- VisualEffectBackground ----

VisualEffectBackground::VisualEffectBackground(Material material, QWidget *parent)
    : QWidget(parent), m_material(material)
{
    // The background takes mouse events itself instead of letting them pass to the widgets beneath
    // it.
    setAttribute(Qt::WA_TransparentForMouseEvents, false);
}

void VisualEffectBackground::setMaterial(Material material)
{
    if (m_material == material) return;
    m_material = material;
    update();
}

// Every material is translucent. Only the sidebar has separate colours for inactive windows, and
// the hud uses the same dark fill in both schemes.
QColor VisualEffectBackground::fill(Material material, const LinearPalette &palette, bool active)
{
    const bool dark = palette.isDark();
    QColor c;
    switch (material) {
    case Material::sidebar:
        c = dark ? QColor(0x2e, 0x2e, 0x31, 235) : QColor(0xe9, 0xe9, 0xed, 235);
        if (!active) c = dark ? QColor(0x2a, 0x2a, 0x2c, 240) : QColor(0xee, 0xee, 0xf0, 240);
        break;
    case Material::regular:
        c = dark ? QColor(0x32, 0x32, 0x35, 240) : QColor(0xfc, 0xfc, 0xfd, 242);
        break;
    case Material::hud:
        c = QColor(0x1c, 0x1c, 0x1e, 215);
        break;
    }
    return c;
}

void VisualEffectBackground::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    const bool active = !window() || window()->isActiveWindow();
    p.fillRect(rect(), fill(m_material, LinearPalette::of(this), active));
}

void VisualEffectBackground::changeEvent(QEvent *event)
{
    // Activation changes repaint because the inactive sidebar has other colours; palette changes
    // may switch the scheme.
    if (event->type() == QEvent::ActivationChange || event->type() == QEvent::PaletteChange) update();
    QWidget::changeEvent(event);
}

// ---- FormatBadge ----

FormatBadge::FormatBadge(const QString &ext, QWidget *parent) : QWidget(parent), m_ext(ext)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void FormatBadge::setExt(const QString &ext)
{
    if (m_ext == ext) return;
    m_ext = ext;
    // The size hint depends on the text, so layouts must recompute it as well as repaint.
    updateGeometry();
    update();
}

// An empty extension shows "VID".
QString FormatBadge::displayText() const { return m_ext.isEmpty() ? QStringLiteral("VID") : m_ext; }

static QFont badgeFont() { return LinearTheme::font(9.5, QFont::DemiBold, LinearTheme::Design::monospaced); }

QSize FormatBadge::sizeHint() const
{
    const QFontMetricsF fm(badgeFont());
    // Text 18.3 wide with font height 12.2 gives 28.3 and 15.2, rounded up to a 29×16 badge.
    return QSize(int(std::ceil(fm.horizontalAdvance(displayText()) + 10)), int(std::ceil(fm.height() + 3)));
}

void FormatBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LinearPalette lp = LinearPalette::of(this);
    p.fillPath(LinearTheme::roundedRect(QRectF(rect()), 4), lp.formatBadgeFill());
    p.setFont(badgeFont());
    p.setPen(lp.secondaryLabel());
    p.drawText(QRectF(rect()), Qt::AlignCenter, displayText());
}

// ---- KeycapBadge ----

KeycapBadge::KeycapBadge(const QString &text, QWidget *parent) : QWidget(parent), m_text(text)
{
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

void KeycapBadge::setText(const QString &text)
{
    if (m_text == text) return;
    m_text = text;
    updateGeometry();
    update();
}

static QFont keycapFont() { return LinearTheme::font(10, QFont::Medium, LinearTheme::Design::rounded); }

QSize KeycapBadge::sizeHint() const
{
    const QFontMetricsF fm(keycapFont());
    return QSize(int(std::ceil(fm.horizontalAdvance(m_text) + 10)), int(std::ceil(fm.height() + 3)));
}

void KeycapBadge::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const LinearPalette lp = LinearPalette::of(this);
    // An inset of half the 0.75 pen width keeps the whole outline inside the widget.
    const QRectF r = QRectF(rect()).adjusted(0.375, 0.375, -0.375, -0.375);
    const QPainterPath path = LinearTheme::roundedRect(r, 4);
    p.fillPath(path, lp.keycapFill());
    QColor stroke = lp.separator();
    // The outline takes 65% of the separator's alpha, so on dark schemes 0.12 becomes 0.078.
    stroke.setAlphaF(stroke.alphaF() * 0.65f);
    p.setPen(QPen(stroke, 0.75, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    p.drawPath(path);
    p.setFont(keycapFont());
    p.setPen(lp.tertiaryLabel());
    p.drawText(QRectF(rect()), Qt::AlignCenter, m_text);
}

// ---- LinearIconButton ----

LinearIconButton::LinearIconButton(const QString &systemName, const QString &tooltip, QWidget *parent)
    : QAbstractButton(parent), m_systemName(systemName)
{
    setToolTip(tooltip);
    setAccessibleName(tooltip);
    // Focus comes from the keyboard only, so a click does not leave a focus ring.
    setFocusPolicy(Qt::TabFocus);
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    // Hover attribute for hover-driven repaints; the hovered state itself is tracked by the enter
    // and leave events below.
    setAttribute(Qt::WA_Hover);
}

void LinearIconButton::setSystemName(const QString &name)
{
    if (m_systemName == name) return;
    m_systemName = name;
    update();
}

void LinearIconButton::setActive(bool active)
{
    if (m_active == active) return;
    m_active = active;
    update();
}

void LinearIconButton::setDestructive(bool destructive)
{
    if (m_destructive == destructive) return;
    m_destructive = destructive;
    update();
}

void LinearIconButton::setHovered(bool hovered)
{
    if (m_hovered == hovered) return;
    m_hovered = hovered;
    update();
}

QColor LinearIconButton::foregroundColor() const
{
    const LinearPalette lp = LinearPalette::of(this);
    // Destructive wins over active: such a button turns red only while hovered and is never drawn
    // in the accent colour.
    if (m_destructive && m_hovered) return lp.systemRed();
    if (m_destructive) return lp.secondaryLabel();
    if (m_active) return lp.accent();
    if (m_hovered) return lp.label();
    return lp.secondaryLabel();
}

QColor LinearIconButton::fillColor() const
{
    const LinearPalette lp = LinearPalette::of(this);
    if (m_destructive && m_hovered) return lp.destructiveHoverFill();
    if (m_active) return lp.accentFill();
    if (m_hovered) return lp.hoverFill();
    return Qt::transparent;
}

void LinearIconButton::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QRectF r = QRectF(rect());
    const QPainterPath path = LinearTheme::roundedRect(r, 6);
    const QColor fill = fillColor();
    if (fill.alpha() > 0) p.fillPath(path, fill);
    // A pressed button gets the hover fill painted over its own fill, so it reads darker than
    // hover alone.
    if (isDown()) p.fillPath(path, LinearPalette::of(this).hoverFill());
    // Symbols at 12.5 with medium weight fill about 15 pixels.
    const qreal side = 15;
    LinearTheme::drawSymbol(p, QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side),
                            m_systemName, foregroundColor());
    // Keyboard focus draws a 1.5-pixel accent ring at 60% alpha, inset so the stroke stays inside
    // the rounded shape.
    if (hasFocus()) {
        QColor ring = LinearPalette::of(this).accent();
        ring.setAlphaF(0.6f);
        p.setPen(QPen(ring, 1.5));
        p.drawPath(LinearTheme::roundedRect(r.adjusted(0.75, 0.75, -0.75, -0.75), 6));
    }
}

void LinearIconButton::enterEvent(QEnterEvent *event)
{
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void LinearIconButton::leaveEvent(QEvent *event)
{
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void LinearIconButton::keyPressEvent(QKeyEvent *event)
{
    // Return and Enter click the button; every other key, Space included, is left to the base
    // class.
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        click();
        return;
    }
    QAbstractButton::keyPressEvent(event);
}
