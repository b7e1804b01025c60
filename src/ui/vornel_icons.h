#pragma once

#include <QIcon>

// Vornel's two pictures, drawn in code: the application icon (window, About box, tray while
// no connection is open) and the active icon (tray while connections are open). They differ
// only in the colour of their lower half. Each call draws them anew (keep the result); needs a
// QGuiApplication; user-interface thread.
namespace vornel_icons {

QIcon appIcon();
QIcon activeIcon();

// The colours of the lower half, for whoever has to tell the two apart.
inline constexpr QRgb kIdleLowerHalf = 0xfff0c419;    // yellow
inline constexpr QRgb kActiveLowerHalf = 0xff008080;  // dark cyan

}  // namespace vornel_icons
