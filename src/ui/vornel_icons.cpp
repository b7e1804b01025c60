/*
 * Draws the application's two icon pictures from one set of shape constants, either as raster
 * images through QPainter or as an SVG document built as text. Every shape is stored as a fraction
 * of the side length, so each output multiplies by the size s. drawImage paints at any pixel size,
 * makeIcon gathers seven such images into one QIcon, and drawSvg writes the same tile, halves, V
 * and arrows at 256 units. Both forms clip the two colour halves to the rounded tile, stroke the V
 * in white and the arrows in navy with round caps and joins, and finish with a one-unit outline of
 * the tile.
 */
#include "ui/vornel_icons.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QString>

namespace {

// The picture's shapes, in fractions of its size, shared by the painted and the SVG form:
// a rounded tile, a navy upper half with a white "V", a coloured lower half with the two
// arrows of a relay.
constexpr QRgb kNavy = 0xff1f2f5c;
// Colour of the one-unit border drawn last around the tile, over the fills and strokes.
constexpr QRgb kOutline = 0xff101830;
constexpr qreal kCornerRadius = 0.16;
// Pen width of the V as a fraction of the side: 0.09 × 48 = 4.32 pixels at size 48.
constexpr qreal kVWidth = 0.09;
// Top left, bottom tip, top right; the tip at 0.42 stays above 0.5, where the upper half ends.
constexpr QPointF kV[] = {{0.30, 0.11}, {0.50, 0.42}, {0.70, 0.11}};
constexpr qreal kArrowWidth = 0.06;
// Both shafts lie in the lower half (0.62 and 0.78) and run from 0.22 to 0.78 across; kArrowHead
// is how far each barb end sits from its tip along both axes, so the barbs are at 45 degrees.
constexpr qreal kArrowTop = 0.62, kArrowBottom = 0.78, kArrowLeft = 0.22, kArrowRight = 0.78,
                kArrowHead = 0.08;

// Up to three points, with count telling how many are used (2 for a shaft, 3 for a head); both
// painters read only the first count entries.
struct Polyline {
    QPointF points[3];
    int count;
};

// The arrows as lines and heads: one to the right on top, one to the left below.
constexpr Polyline kArrows[] = {
    {{{kArrowLeft, kArrowTop}, {kArrowRight, kArrowTop}}, 2},
    {{{kArrowRight - kArrowHead, kArrowTop - kArrowHead},
      {kArrowRight, kArrowTop},
      {kArrowRight - kArrowHead, kArrowTop + kArrowHead}},
     3},
    {{{kArrowLeft, kArrowBottom}, {kArrowRight, kArrowBottom}}, 2},
    {{{kArrowLeft + kArrowHead, kArrowBottom - kArrowHead},
      {kArrowLeft, kArrowBottom},
      {kArrowLeft + kArrowHead, kArrowBottom + kArrowHead}},
     3},
};

// One QIcon holding a pixmap per listed size, so Qt can pick an exact size rather than scale a
// single one; each call paints all seven anew.
QIcon makeIcon(QRgb lowerHalf) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128}) {
        icon.addPixmap(QPixmap::fromImage(vornel_icons::drawImage(size, lowerHalf)));
    }
    return icon;
}

// The "#rrggbb" name of the colour, for SVG fill and stroke attributes; the alpha byte of the QRgb
// is not part of it.
QString colour(QRgb rgb) {
    return QColor::fromRgb(rgb).name();
}

// Formats the points scaled by s as an SVG points list, with a space before every pair but the
// first; for example, kV at 256 starts with "76.8,28.16".
QString svgPoints(const QPointF* points, int count, qreal s) {
    QString out;
    for (int i = 0; i < count; ++i) {
        out += QStringLiteral("%1%2,%3")
                   .arg(i == 0 ? "" : " ")
                   .arg(points[i].x() * s)
                   .arg(points[i].y() * s);
    }
    return out;
}

}  // namespace

namespace vornel_icons {

QIcon appIcon() {
    return makeIcon(kIdleLowerHalf);
}

QIcon activeIcon() {
    return makeIcon(kActiveLowerHalf);
}

// A premultiplied ARGB image filled transparent, so the corners outside the rounded tile stay
// see-through.
QImage drawImage(int size, QRgb lowerHalf) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPainterPath tile;
    // Inset by half a pixel and one pixel smaller, so the one-pixel outline drawn at the end falls
    // on pixel centres and lies wholly inside the image.
    tile.addRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * kCornerRadius, s * kCornerRadius);
    // The clip applies only to the two fills; it is turned off before the V and arrows are
    // stroked.
    p.setClipPath(tile);
    p.fillRect(QRectF(0, 0, s, s / 2), QColor::fromRgb(kNavy));
    p.fillRect(QRectF(0, s / 2, s, s / 2), QColor::fromRgb(lowerHalf));
    p.setClipping(false);

    // Turns the fractional points into coordinates for this size.
    auto scaled = [s](const QPointF* points, int count) {
        QPolygonF polygon;
        for (int i = 0; i < count; ++i) polygon << points[i] * s;
        return polygon;
    };
    p.setPen(QPen(Qt::white, s * kVWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.drawPolyline(scaled(kV, 3));
    p.setPen(
        QPen(QColor::fromRgb(kNavy), s * kArrowWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    for (const Polyline& line : kArrows) p.drawPolyline(scaled(line.points, line.count));

    p.setPen(QPen(QColor::fromRgb(kOutline), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tile);
    // Releases the painter from the image before the image is returned.
    p.end();
    return image;
}

// Builds the document in four pieces: the header with the clip path and the two halves, the V, one
// polyline per arrow piece, and the outline.
QByteArray drawSvg(QRgb lowerHalf) {
    // Drawn at 256 units, the largest bitmap size installed; the outline keeps its one unit.
    const qreal s = 256;
    const qreal radius = s * kCornerRadius;
    // %1 is the side (256), %2 the inset side (255), %3 the radius (40.96), %4 the half height,
    // which is also the lower rect's y (128); %5 and %6 are the two colours, filled in one call.
    QString svg = QStringLiteral(
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%1\" "
                      "viewBox=\"0 0 %1 %1\">\n"
                      "  <defs><clipPath id=\"tile\"><rect x=\"0.5\" y=\"0.5\" width=\"%2\" "
                      "height=\"%2\" rx=\"%3\" ry=\"%3\"/></clipPath></defs>\n"
                      "  <g clip-path=\"url(#tile)\">\n"
                      "    <rect x=\"0\" y=\"0\" width=\"%1\" height=\"%4\" fill=\"%5\"/>\n"
                      "    <rect x=\"0\" y=\"%4\" width=\"%1\" height=\"%4\" fill=\"%6\"/>\n"
                      "  </g>\n")
                      .arg(s)
                      .arg(s - 1)
                      .arg(radius)
                      .arg(s / 2)
                      .arg(colour(kNavy), colour(lowerHalf));
    svg += QStringLiteral(
               "  <polyline points=\"%1\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"%2\" "
               "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n")
               .arg(svgPoints(kV, 3, s))
               .arg(s * kVWidth);
    for (const Polyline& line : kArrows) {
        svg += QStringLiteral(
                   "  <polyline points=\"%1\" fill=\"none\" stroke=\"%2\" stroke-width=\"%3\" "
                   "stroke-linecap=\"round\" stroke-linejoin=\"round\"/>\n")
                   .arg(svgPoints(line.points, line.count, s), colour(kNavy))
                   .arg(s * kArrowWidth);
    }
    svg += QStringLiteral(
               "  <rect x=\"0.5\" y=\"0.5\" width=\"%1\" height=\"%1\" rx=\"%2\" ry=\"%2\" "
               "fill=\"none\" stroke=\"%3\" stroke-width=\"1\"/>\n"
               "</svg>\n")
               .arg(s - 1)
               .arg(radius)
               .arg(colour(kOutline));
    // UTF-8 bytes, matching the encoding the XML declaration names.
    return svg.toUtf8();
}

}  // namespace vornel_icons
