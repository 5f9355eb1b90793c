/*
 * Draws the pane's small line glyphs, picked by name, into any rectangle in a given colour, and
 * wraps them as icons. Each glyph is a function in one table that paints on a 16 × 16 grid, and
 * drawGlyph scales that grid onto the caller's rectangle. Names not in the table go to
 * LinearTheme::drawSymbol. When the painter is only translated, opaque and on the application
 * thread, a glyph is drawn once into a pixmap in device pixels and then copied. glyphIcon builds
 * on drawGlyph, and it and the pixmap copies share two static caches that are emptied whenever
 * they grow too large.
 */
#include "ui/tree/PaneStyle.h"

#include "ui/LinearTheme.h"

#include <QCoreApplication>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QThread>
#include <QWidget>

#include <cmath>
#include <functional>

// Copies the palette's colours and its dark flag into a plain value, so that painting code needs
// no access to the theme itself.
PaneColors PaneColors::fromTheme(const LinearPalette &lp)
{
    PaneColors c;
    c.dark = lp.isDark();
    c.accent = lp.accent();
    c.label = lp.label();
    c.secondaryLabel = lp.secondaryLabel();
    c.tertiaryLabel = lp.tertiaryLabel();
    c.separator = lp.separator();
    c.windowBackground = lp.windowBackground();
    c.controlBackground = lp.controlBackground();
    c.orange = lp.systemOrange();
    c.red = lp.systemRed();
    return c;
}

namespace PaneStyle {

// Picks LinearTheme's monospaced design when monospace is set and the standard design otherwise.
QFont font(double pixelSize, QFont::Weight weight, bool monospace)
{
    return LinearTheme::font(pixelSize, weight, monospace ? LinearTheme::Design::monospaced : LinearTheme::Design::standard);
}

namespace {

using GlyphFn = std::function<void(QPainter &, const QColor &)>;

// Every glyph is drawn on a 16 × 16 grid; the caller's rectangle is mapped onto it.
QPen strokePen(const QColor &c, double w = 1.4)
{
    // Widths are in grid units, so the default 1.4 becomes 1.4 px in a 16 px rectangle and 2.8 px
    // in a 32 px one.
    QPen pen(c, w);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

// Traces the folder with its tab on the upper left (x 2 to 6 at y 3.5, sloping to 7.5 at y 5.5).
// The same path is filled with no pen, or stroked at 1.3 with no brush.
void folderShape(QPainter &p, const QColor &c, bool filled)
{
    QPainterPath path;
    path.moveTo(1.5, 4);
    path.lineTo(1.5, 13);
    path.lineTo(14.5, 13);
    path.lineTo(14.5, 5.5);
    path.lineTo(7.5, 5.5);
    path.lineTo(6, 3.5);
    path.lineTo(2, 3.5);
    path.closeSubpath();
    if (filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(c);
    } else {
        p.setPen(strokePen(c, 1.3));
        p.setBrush(Qt::NoBrush);
    }
    p.drawPath(path);
}

// The lens is a 9-unit circle centred at (6.5, 6.5), and the handle runs from (10, 10) to (14,
// 14). The sparkle variant centres its star on the lens for this reason.
void magnifier(QPainter &p, const QColor &c)
{
    p.setPen(strokePen(c, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(QRectF(2, 2, 9, 9));
    p.drawLine(QPointF(10, 10), QPointF(14, 14));
}

// Four quadratic curves, each with its control point at the centre, join the top, right, bottom
// and left tips at distance r. This gives a four-pointed star whose sides curve inward, filled
// with no outline.
void sparkle(QPainter &p, const QColor &c, QPointF centre, double r)
{
    QPainterPath s;
    s.moveTo(centre.x(), centre.y() - r);
    s.quadTo(centre, QPointF(centre.x() + r, centre.y()));
    s.quadTo(centre, QPointF(centre.x(), centre.y() + r));
    s.quadTo(centre, QPointF(centre.x() - r, centre.y()));
    s.quadTo(centre, QPointF(centre.x(), centre.y() - r));
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.drawPath(s);
}

// Draws a V 8 units wide and 2.5 units tall, centred on height y. With down, dy is +2.5, so the
// ends sit at y − 1.25 and the middle at y + 1.25, giving a V that points down. Otherwise the
// signs flip and the V points up.
void chevron(QPainter &p, const QColor &c, double y, bool down)
{
    QPainterPath path;
    const double dy = down ? 2.5 : -2.5;
    path.moveTo(4, y - dy / 2);
    path.lineTo(8, y + dy / 2);
    path.lineTo(12, y - dy / 2);
    p.setPen(strokePen(c, 1.6));
    p.setBrush(Qt::NoBrush);
    p.drawPath(path);
}

// Maps each glyph name to a painting function. Every function sets its own pen and brush, so none
// depends on what the painter held before.
const QHash<QString, GlyphFn> &glyphs()
{
    // The function-local static is built once, on first use, and drawGlyph and hasGlyph then
    // return the same table by reference.
    static const QHash<QString, GlyphFn> table = [] {
        QHash<QString, GlyphFn> t;
        t["circle"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
        };
        t["checkmark.circle.fill"] = [](QPainter &p, const QColor &c) {
            QPainterPath circle;
            circle.addEllipse(QRectF(1, 1, 14, 14));
            QPainterPath tick;
            tick.moveTo(4.6, 8.2);
            tick.lineTo(7, 10.6);
            tick.lineTo(11.4, 5.6);
            QPainterPathStroker stroker;
            stroker.setWidth(1.8);
            stroker.setCapStyle(Qt::RoundCap);
            stroker.setJoinStyle(Qt::RoundJoin);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            // The tick's stroke outline is cut out of the disc, so the mark shows whatever lies
            // beneath rather than a second colour.
            p.drawPath(circle.subtracted(stroker.createStroke(tick)));
        };
        t["checkmark"] = [](QPainter &p, const QColor &c) {
            QPainterPath tick;
            tick.moveTo(3, 8.5);
            tick.lineTo(6.5, 12);
            tick.lineTo(13, 4.5);
            p.setPen(strokePen(c, 1.7));
            p.setBrush(Qt::NoBrush);
            p.drawPath(tick);
        };
        t["film"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(2, 2.5, 12, 11), 1.5, 1.5);
            p.drawLine(QPointF(5, 2.5), QPointF(5, 13.5));
            p.drawLine(QPointF(11, 2.5), QPointF(11, 13.5));
            p.drawLine(QPointF(2, 8), QPointF(14, 8));
        };
        t["play.fill"] = [](QPainter &p, const QColor &c) {
            QPainterPath tri;
            tri.moveTo(4, 2);
            tri.lineTo(14, 8);
            tri.lineTo(4, 14);
            tri.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawPath(tri);
        };
        t["folder"] = [](QPainter &p, const QColor &c) { folderShape(p, c, false); };
        t["folder.fill"] = [](QPainter &p, const QColor &c) { folderShape(p, c, true); };
        t["folder.badge.arrow.right"] = [](QPainter &p, const QColor &c) {
            folderShape(p, c, false);
            p.setPen(strokePen(c, 1.3));
            p.drawLine(QPointF(5.5, 9.3), QPointF(10.5, 9.3));
            p.drawLine(QPointF(8.8, 7.6), QPointF(10.5, 9.3));
            p.drawLine(QPointF(8.8, 11), QPointF(10.5, 9.3));
        };
        t["folder.badge.person.crop"] = [](QPainter &p, const QColor &c) {
            folderShape(p, c, false);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QRectF(6.7, 6.8, 2.6, 2.6));
            p.drawChord(QRectF(5.5, 9.8, 5, 4), 0, 180 * 16);
        };
        t["trash"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawLine(QPointF(2.5, 4), QPointF(13.5, 4));
            p.drawLine(QPointF(6, 4), QPointF(6.5, 2));
            p.drawLine(QPointF(6.5, 2), QPointF(9.5, 2));
            p.drawLine(QPointF(9.5, 2), QPointF(10, 4));
            QPainterPath can;
            can.moveTo(4, 4);
            can.lineTo(4.8, 14);
            can.lineTo(11.2, 14);
            can.lineTo(12, 4);
            p.drawPath(can);
            p.drawLine(QPointF(6.7, 6.5), QPointF(6.9, 11.5));
            p.drawLine(QPointF(9.3, 6.5), QPointF(9.1, 11.5));
        };
        t["waveform"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.5));
            // Seven bars sit at x = 2, 4 … 14, each centred on y 8. A height of 10, for example,
            // runs from 3 to 13.
            const double hs[] = {2, 5, 9, 6, 10, 4, 2};
            for (int i = 0; i < 7; ++i)
                p.drawLine(QPointF(2 + i * 2, 8 - hs[i] / 2), QPointF(2 + i * 2, 8 + hs[i] / 2));
        };
        t["text.viewfinder"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawPolyline(QPolygonF({QPointF(1.5, 5), QPointF(1.5, 1.5), QPointF(5, 1.5)}));
            p.drawPolyline(QPolygonF({QPointF(11, 1.5), QPointF(14.5, 1.5), QPointF(14.5, 5)}));
            p.drawPolyline(QPolygonF({QPointF(1.5, 11), QPointF(1.5, 14.5), QPointF(5, 14.5)}));
            p.drawPolyline(QPolygonF({QPointF(11, 14.5), QPointF(14.5, 14.5), QPointF(14.5, 11)}));
            p.drawLine(QPointF(5, 5.5), QPointF(11, 5.5));
            p.drawLine(QPointF(8, 5.5), QPointF(8, 11));
        };
        t["magnifyingglass"] = [](QPainter &p, const QColor &c) { magnifier(p, c); };
        t["sparkle.magnifyingglass"] = [](QPainter &p, const QColor &c) {
            magnifier(p, c);
            sparkle(p, c, QPointF(6.5, 6.5), 2.6);
        };
        t["xmark"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.8));
            p.drawLine(QPointF(4, 4), QPointF(12, 12));
            p.drawLine(QPointF(12, 4), QPointF(4, 12));
        };
        t["xmark.circle.fill"] = [](QPainter &p, const QColor &c) {
            QPainterPath circle;
            circle.addEllipse(QRectF(1, 1, 14, 14));
            QPainterPath cross;
            cross.moveTo(5.5, 5.5);
            cross.lineTo(10.5, 10.5);
            cross.moveTo(10.5, 5.5);
            cross.lineTo(5.5, 10.5);
            QPainterPathStroker stroker;
            stroker.setWidth(1.6);
            stroker.setCapStyle(Qt::RoundCap);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawPath(circle.subtracted(stroker.createStroke(cross)));
        };
        t["chevron.right"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.8));
            p.setBrush(Qt::NoBrush);
            p.drawPolyline(QPolygonF({QPointF(6, 3), QPointF(11, 8), QPointF(6, 13)}));
        };
        t["chevron.down.2"] = [](QPainter &p, const QColor &c) {
            chevron(p, c, 5.5, true);
            chevron(p, c, 10.5, true);
        };
        t["chevron.up.2"] = [](QPainter &p, const QColor &c) {
            chevron(p, c, 5.5, false);
            chevron(p, c, 10.5, false);
        };
        t["arrow.clockwise"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.5));
            p.setBrush(Qt::NoBrush);
            // Qt takes arc angles in sixteenths of a degree. The arc starts at 60° and spans 290°,
            // which leaves a 70° gap near the top right where the arrowhead path sits.
            p.drawArc(QRectF(2.5, 2.5, 11, 11), 60 * 16, 290 * 16);
            QPainterPath head;
            head.moveTo(10.2, 1.2);
            head.lineTo(11.8, 4.3);
            head.lineTo(8.6, 5.2);
            p.drawPath(head);
        };
        t["arrow.up.arrow.down"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.4));
            p.setBrush(Qt::NoBrush);
            p.drawLine(QPointF(5, 2.5), QPointF(5, 13));
            p.drawPolyline(QPolygonF({QPointF(2.5, 5), QPointF(5, 2.5), QPointF(7.5, 5)}));
            p.drawLine(QPointF(11, 3), QPointF(11, 13.5));
            p.drawPolyline(QPolygonF({QPointF(8.5, 11), QPointF(11, 13.5), QPointF(13.5, 11)}));
        };
        t["arrow.triangle.merge"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.4));
            p.setBrush(Qt::NoBrush);
            QPainterPath path;
            path.moveTo(3, 14);
            path.lineTo(3, 10);
            path.quadTo(3, 7, 8, 6);
            path.moveTo(13, 14);
            path.lineTo(13, 10);
            path.quadTo(13, 7, 8, 6);
            path.lineTo(8, 2);
            p.drawPath(path);
            p.drawPolyline(QPolygonF({QPointF(5.5, 4.5), QPointF(8, 2), QPointF(10.5, 4.5)}));
        };
        t["moon"] = [](QPainter &p, const QColor &c) {
            QPainterPath full;
            full.addEllipse(QRectF(2, 2, 12, 12));
            QPainterPath bite;
            // The bite circle, offset up and to the right, is subtracted from the full disc. The
            // crescent's outline is then stroked, not filled.
            bite.addEllipse(QRectF(6, 0, 11, 11));
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawPath(full.subtracted(bite));
        };
        t["sun.max"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(5, 5, 6, 6));
            for (int i = 0; i < 8; ++i) {
                // Eight rays at 45° steps run from radius 4.8 to 6.8 around (8, 8). That leaves a
                // gap of 1.8 units outside the 6-unit disc, whose radius is 3.
                const double a = i * M_PI / 4;
                p.drawLine(QPointF(8 + 4.8 * std::cos(a), 8 + 4.8 * std::sin(a)),
                           QPointF(8 + 6.8 * std::cos(a), 8 + 6.8 * std::sin(a)));
            }
        };
        t["circle.lefthalf.filled"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawEllipse(QRectF(2, 2, 12, 12));
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            // The chord starts at 90° (the top) and spans 180° counter-clockwise, so it fills the
            // left half of the outlined circle.
            p.drawChord(QRectF(2, 2, 12, 12), 90 * 16, 180 * 16);
        };
        t["sidebar.right"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(1.5, 2.5, 13, 11), 2, 2);
            p.drawLine(QPointF(10, 2.5), QPointF(10, 13.5));
        };
        t["externaldrive"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(1.5, 5, 13, 7), 2, 2);
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QRectF(11, 7.8, 1.6, 1.6));
        };
        t["internaldrive"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(1.5, 4, 13, 9), 2, 2);
            p.drawLine(QPointF(1.5, 9), QPointF(14.5, 9));
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawEllipse(QRectF(11, 10.2, 1.5, 1.5));
        };
        t["arrow.up.forward.square"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.3));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(2, 2, 12, 12), 2.5, 2.5);
            p.drawLine(QPointF(5.5, 10.5), QPointF(10.5, 5.5));
            p.drawPolyline(QPolygonF({QPointF(6.5, 5.5), QPointF(10.5, 5.5), QPointF(10.5, 9.5)}));
        };
        t["exclamationmark.shield.fill"] = [](QPainter &p, const QColor &c) {
            QPainterPath shield;
            shield.moveTo(8, 1);
            shield.lineTo(14, 3.5);
            shield.quadTo(14, 12, 8, 15);
            shield.quadTo(2, 12, 2, 3.5);
            shield.closeSubpath();
            QPainterPath mark;
            mark.addRect(QRectF(7.2, 4, 1.6, 5.5));
            mark.addEllipse(QRectF(7.1, 10.6, 1.8, 1.8));
            p.setPen(Qt::NoPen);
            p.setBrush(c);
            p.drawPath(shield.subtracted(mark));
        };
        t["cpu"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.2));
            p.setBrush(Qt::NoBrush);
            p.drawRoundedRect(QRectF(3.5, 3.5, 9, 9), 1.5, 1.5);
            p.drawRect(QRectF(6.3, 6.3, 3.4, 3.4));
            for (double v : {6.0, 8.0, 10.0}) {
                p.drawLine(QPointF(v, 1), QPointF(v, 3.5));
                p.drawLine(QPointF(v, 12.5), QPointF(v, 15));
                p.drawLine(QPointF(1, v), QPointF(3.5, v));
                p.drawLine(QPointF(12.5, v), QPointF(15, v));
            }
        };
        t["translate"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.2));
            p.setBrush(Qt::NoBrush);
            p.drawLine(QPointF(1.5, 3.5), QPointF(8.5, 3.5));
            p.drawLine(QPointF(5, 2), QPointF(5, 3.5));
            QPainterPath s;
            s.moveTo(7, 3.5);
            s.quadTo(6, 8, 2, 10);
            s.moveTo(3.5, 5.5);
            s.quadTo(5, 8.5, 8, 9.5);
            p.drawPath(s);
            p.drawPolyline(QPolygonF({QPointF(8.5, 14.5), QPointF(11.5, 6.5), QPointF(14.5, 14.5)}));
            p.drawLine(QPointF(9.6, 11.7), QPointF(13.4, 11.7));
        };
        t["line.3.horizontal.decrease"] = [](QPainter &p, const QColor &c) {
            p.setPen(strokePen(c, 1.5));
            p.drawLine(QPointF(2, 4), QPointF(14, 4));
            p.drawLine(QPointF(4.5, 8), QPointF(11.5, 8));
            p.drawLine(QPointF(6.5, 12), QPointF(9.5, 12));
        };
        return t;
    }();
    return table;
}

} // namespace

// True when the name is in the local table or when LinearTheme reports a symbol of that name. This
// matches the two routes that drawGlyph can take.
bool hasGlyph(const QString &name) { return glyphs().contains(name) || LinearTheme::hasSymbol(name); }

namespace {

// Scales the square of side min(width, height), centred in rect, onto the 16-unit grid. For a 20 ×
// 16 rect at (0, 0), side is 16, the origin moves to (10 − 8, 8 − 8) = (2, 0), and the scale is 1.
// The save and restore keep the caller's transform and antialiasing untouched.
void drawLines(QPainter &painter, const GlyphFn &lines, const QRectF &rect,
               const QColor &color)
{
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, true);
    const double side = std::min(rect.width(), rect.height());
    painter.translate(rect.center().x() - side / 2, rect.center().y() - side / 2);
    painter.scale(side / 16.0, side / 16.0);
    lines(painter, color);
    painter.restore();
}

// The glyph drawn once into a picture of the device's pixels, at the same fraction of a pixel
// as asked, and copied from then on: the list draws a folder, a film or a chevron in every row
// at every paint, and stroking their outlines (a folder's is cut out of a rounded shape) was a
// quarter of a list's paint. Only where a copy gives the same pixels: a painter moved but not
// turned or scaled, fully opaque and painting over, on the window's thread.
bool drawKept(QPainter &painter, const GlyphFn &lines, const QString &name,
              const QRectF &rect, const QColor &color)
{
    // Gives up when the transform rotates or scales, the painter is translucent, it uses another
    // composition mode, or it has no device. It also gives up on rectangles above 64 units, or off
    // the application thread, because the static cache below has no lock.
    const QTransform t = painter.combinedTransform();
    if (t.type() > QTransform::TxTranslate || painter.opacity() != 1.0 ||
        painter.compositionMode() != QPainter::CompositionMode_SourceOver || !painter.device() ||
        rect.width() > 64 || rect.height() > 64 || !qApp || QThread::currentThread() != qApp->thread())
        return false;
    const qreal dpr = painter.device()->devicePixelRatio();
    // Where the rectangle lands on the device, in its pixels, to a quarter of a pixel.
    const QPointF at = t.map(rect.topLeft()) * dpr;
    // Rounds to the nearest quarter of a device pixel. For example, x = 10.3 gives floor(41.2 +
    // 0.5) = 41 quarters.
    const auto quarters = [](qreal v) { return qint64(std::floor(v * 4.0 + 0.5)); };
    const qint64 qx = quarters(at.x()), qy = quarters(at.y());
    // The shift and the mask split the quarters into whole pixels and a remainder, and they do so
    // for negative values too. 41 gives px 10 and fx 0.25, while −5 gives px −2 and fx 0.75, which
    // together make −1.25.
    const int px = int(qx >> 2), py = int(qy >> 2); // whole pixels (floor)
    const qreal fx = qreal(qx & 3) / 4.0, fy = qreal(qy & 3) / 4.0;
    // Spare room around the glyph for strokes and round caps that reach past the grid. A 16-unit
    // rect at dpr 2 gives 2 + ceil(32 / 8) = 6 pixels on each side.
    const int margin = 2 + int(std::ceil(std::min(rect.width(), rect.height()) * dpr / 8.0));
    // The key holds the name, the colour with its alpha, the device size in quarter pixels and the
    // quarter-pixel fraction, but not the whole-pixel position. One pixmap therefore serves every
    // row whose glyph lands at the same fraction.
    const QString key = name + QLatin1Char('|') + QString::number(color.rgba(), 16) + QLatin1Char('|') +
                        QString::number(quarters(rect.width() * dpr)) + QLatin1Char('x') +
                        QString::number(quarters(rect.height() * dpr)) + QLatin1Char('|') +
                        QString::number(qx & 3) + QString::number(qy & 3);
    static QHash<QString, QPixmap> kept;
    auto it = kept.constFind(key);
    if (it == kept.cend()) {
        // When the cache reaches 1024 entries it is emptied all at once, not pruned. Glyphs in use
        // are then redrawn on their next paint.
        if (kept.size() >= 1024)
            kept.clear(); // a few names, colours and sizes are in use at a time
        // The fraction is added before rounding up, so the glyph still fits after it is shifted
        // right or down by up to three quarters of a pixel.
        const QSize size(int(std::ceil(rect.width() * dpr + fx)) + 2 * margin,
                         int(std::ceil(rect.height() * dpr + fy)) + 2 * margin);
        QPixmap picture(size);
        picture.fill(Qt::transparent);
        {
            QPainter p(&picture);
            // The glyph is drawn at margin + fraction in device pixels and then scaled by dpr.
            // This lets drawLines work in the caller's logical units while the pixels match what a
            // direct draw would give at that fraction.
            p.translate(margin + fx, margin + fy);
            p.scale(dpr, dpr);
            drawLines(p, lines, QRectF(QPointF(0, 0), rect.size()), color);
        }
        // Marks the picture as dpr device pixels per unit, so drawPixmap copies it pixel for pixel
        // instead of scaling it.
        picture.setDevicePixelRatio(dpr);
        it = kept.insert(key, picture);
    }
    painter.save();
    // With the transform cleared, a point in logical units times dpr is a device pixel. The
    // picture's top left goes to px − margin, and its glyph then starts at px + fx, which is where
    // the rectangle maps.
    painter.resetTransform();
    painter.drawPixmap(QPointF(qreal(px - margin) / dpr, qreal(py - margin) / dpr), *it);
    painter.restore();
    return true;
}

} // namespace

// Entry point for every named glyph. The local table wins over LinearTheme for a name that both
// know.
void drawGlyph(QPainter &painter, const QString &name, const QRectF &rect, const QColor &color)
{
    // An empty or zero-sized rectangle draws nothing; this also keeps drawLines from scaling by
    // zero.
    if (rect.isEmpty())
        return;
    const auto it = glyphs().constFind(name);
    // Names the table lacks, including unknown ones, are handed whole to LinearTheme::drawSymbol
    // along with the rectangle and colour.
    if (it == glyphs().constEnd()) {
        LinearTheme::drawSymbol(painter, rect, name, color);
        return;
    }
    // The cached copy is used when drawKept accepts the painter's state; otherwise the glyph is
    // stroked directly with the same function.
    if (!drawKept(painter, *it, name, rect, color))
        drawLines(painter, *it, rect, color);
}

namespace {

// A glyph icon drawn only at the scale a paint asks for. It gives what an icon holding the
// glyph drawn at 1x and at 2x gave, which answered each scale from the picture of the nearer
// one: the same picture is chosen and handed to an icon of that picture alone, so that it is
// scaled and coloured for the mode alike. Both pictures were drawn while the first window was
// being made, the 2x one for a screen it is never on.
class GlyphIconEngine : public QIconEngine {
public:
    // Holds only the name, the colour and the side in logical pixels. The pictures themselves are
    // made later, by drawn.
    GlyphIconEngine(const QString &name, const QColor &color, int size) : m_name(name), m_color(color), m_size(size) {}

    QPixmap pixmap(const QSize &size, QIcon::Mode mode, QIcon::State state) override
    {
        // With no scale given, this answers from the 1x picture at a device pixel ratio of 1.
        return drawn(1.0).pixmap(size, 1.0, mode, state);
    }
    // Sizes come in device pixels; the icon is asked for the same device pixels.
    QPixmap scaledPixmap(const QSize &size, QIcon::Mode mode, QIcon::State state, qreal scale) override
    {
        // Sizes come in device pixels. At scale 2, a 32 × 32 request becomes 16 × 16 logical
        // pixels asked of the 2x icon at ratio 2.
        return drawn(scale).pixmap(size / scale, scale, mode, state);
    }
    void paint(QPainter *painter, const QRect &rect, QIcon::Mode mode, QIcon::State state) override
    {
        // Takes the ratio from the target device and falls back to 1 when the painter has none,
        // then centres the chosen picture in rect.
        const qreal scale = painter->device() ? painter->device()->devicePixelRatio() : 1.0;
        drawn(scale).paint(painter, rect, Qt::AlignCenter, mode, state);
    }
    // The 1x picture's size, no larger than asked, as the icon of both measured.
    QSize actualSize(const QSize &size, QIcon::Mode, QIcon::State) override
    {
        // For example, with m_size 16, a request of 20 × 20 gives 16 × 16, while 12 × 20 is scaled
        // down to 12 × 12 because the aspect ratio is kept.
        QSize actual(m_size, m_size);
        if (actual.width() > size.width() || actual.height() > size.height())
            actual.scale(size, Qt::KeepAspectRatio);
        return actual;
    }
    QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override
    {
        // Reports the side at 1x and at 2x, the only two pictures drawn can hold.
        return {QSize(m_size, m_size), QSize(m_size, m_size) * 2};
    }
    QString key() const override { return QStringLiteral("PaneStyle::glyphIcon"); }
    // A clone starts with empty pictures and redraws them on first use; it does not share the
    // original's.
    QIconEngine *clone() const override { return new GlyphIconEngine(m_name, m_color, m_size); }
    bool isNull() override { return false; }

private:
    // The icon of the glyph drawn at the nearer of 1x and 2x (1x when halfway), made when
    // first asked for.
    const QIcon &drawn(qreal scale)
    {
        // Scales up to 1.5 use the 1x picture and larger ones the 2x picture. For example, 1.25
        // and 1.5 give 1, and 1.75 gives 2.
        const int drawnScale = scale > 1.5 ? 2 : 1;
        QIcon &icon = m_drawn[drawnScale - 1];
        if (icon.isNull()) {
            // The pixmap is m_size × drawnScale device pixels with a matching ratio, so drawGlyph
            // paints into it in logical units. p.end() finishes painting before addPixmap takes
            // the result.
            QPixmap pm(QSize(m_size, m_size) * drawnScale);
            pm.setDevicePixelRatio(drawnScale);
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            drawGlyph(p, m_name, QRectF(0, 0, m_size, m_size), m_color);
            p.end();
            icon.addPixmap(pm);
        }
        return icon;
    }

    QString m_name;
    QColor m_color;
    int m_size;
    // Index 0 holds the 1x icon and index 1 the 2x icon. Each stays null until drawn first needs
    // it.
    QIcon m_drawn[2];
};

} // namespace

// Returns one shared icon per name, colour and size, so repeated requests reuse the engine and
// whatever pictures it has already drawn.
QIcon glyphIcon(const QString &name, const QColor &color, int size)
{
    // Kept: the pane asks for its icons again at every change of the state, and making them
    // anew each time was a good part of a keystroke's work on the window's thread.
    static QHash<QString, QIcon> made;
    // The key joins the name, the colour in hex with its alpha, and the size, so changing any one
    // of them gives a separate icon.
    const QString key = name + QLatin1Char('|') + QString::number(color.rgba(), 16) + QLatin1Char('|') +
                        QString::number(size);
    if (const auto it = made.constFind(key); it != made.cend())
        return *it;
    // When the cache reaches 512 entries it is emptied all at once. Icons handed out earlier keep
    // their own engines.
    if (made.size() >= 512)
        made.clear(); // only a few colours and sizes are in use at a time
    // The new icon is stored under its key and a copy is returned, so the next request with the
    // same key returns at the lookup above.
    return made[key] = QIcon(new GlyphIconEngine(name, color, size));
}

} // namespace PaneStyle
