#include "ui/vornel_icons.h"

#include <array>

#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

namespace {

// A rounded tile: a navy upper half with a white "V", a coloured lower half with the two
// arrows of a relay.
QPixmap drawIcon(int size, QRgb lowerHalf) {
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);
    const qreal s = size;
    QPainterPath tile;
    tile.addRoundedRect(QRectF(0.5, 0.5, s - 1, s - 1), s * 0.16, s * 0.16);
    p.setClipPath(tile);
    p.fillRect(QRectF(0, 0, s, s / 2), QColor(0x1f, 0x2f, 0x5c));
    p.fillRect(QRectF(0, s / 2, s, s / 2), QColor::fromRgb(lowerHalf));
    p.setClipping(false);

    QPen vPen(Qt::white, s * 0.09, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(vPen);
    const QPointF v[] = {{s * 0.30, s * 0.11}, {s * 0.50, s * 0.42}, {s * 0.70, s * 0.11}};
    p.drawPolyline(v, 3);

    QPen arrowPen(QColor(0x1f, 0x2f, 0x5c), s * 0.06, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(arrowPen);
    const qreal y1 = s * 0.62, y2 = s * 0.78, left = s * 0.22, right = s * 0.78, head = s * 0.08;
    p.drawLine(QPointF(left, y1), QPointF(right, y1));
    p.drawPolyline(std::array<QPointF, 3>{QPointF(right - head, y1 - head), QPointF(right, y1),
                                          QPointF(right - head, y1 + head)}
                       .data(),
                   3);
    p.drawLine(QPointF(left, y2), QPointF(right, y2));
    p.drawPolyline(std::array<QPointF, 3>{QPointF(left + head, y2 - head), QPointF(left, y2),
                                          QPointF(left + head, y2 + head)}
                       .data(),
                   3);

    p.setPen(QPen(QColor(0x10, 0x18, 0x30), 1.0));
    p.setBrush(Qt::NoBrush);
    p.drawPath(tile);
    p.end();
    return QPixmap::fromImage(image);
}

QIcon makeIcon(QRgb lowerHalf) {
    QIcon icon;
    for (int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(drawIcon(size, lowerHalf));
    return icon;
}

}  // namespace

namespace vornel_icons {

QIcon appIcon() {
    return makeIcon(kIdleLowerHalf);
}

QIcon activeIcon() {
    return makeIcon(kActiveLowerHalf);
}

}  // namespace vornel_icons
