#pragma once

#include <QByteArray>
#include <QIcon>
#include <QImage>

// Vornel's two pictures, drawn in code: the application icon (window, About box, tray while
// no connection is open, and the installed icon of the desktop entry) and the active icon
// (tray while connections are open). They differ only in the colour of their lower half.
// Each call draws them anew (keep the result). appIcon and activeIcon need a
// QGuiApplication; the image and SVG forms do not. User-interface thread.
namespace vornel_icons {

QIcon appIcon();
QIcon activeIcon();

// The colours of the lower half, for whoever has to tell the two apart.
inline constexpr QRgb kIdleLowerHalf = 0xfff0c419;    // yellow
inline constexpr QRgb kActiveLowerHalf = 0xff008080;  // dark cyan

// One picture at `size` × `size` pixels.
QImage drawImage(int size, QRgb lowerHalf);
// The same picture as scalable SVG, from the same shapes.
QByteArray drawSvg(QRgb lowerHalf);

}  // namespace vornel_icons
