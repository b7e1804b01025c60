// Build-time tool: writes the application icon into a hicolor icon theme tree for the
// installed desktop entry, as PNG files in the usual sizes and one scalable SVG, from the
// same drawing code as the window and tray icons.
// Usage: vornel-icon-export OUTPUT_DIR   (writes OUTPUT_DIR/hicolor/...)
#include <QDir>
#include <QFile>
#include <cstdio>

#include "ui/vornel_icons.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
        return 2;
    }
    const QString root = QString::fromLocal8Bit(argv[1]) + QStringLiteral("/hicolor");
    for (int size : {16, 22, 24, 32, 48, 64, 128, 256}) {
        const QString dir = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        if (!QDir().mkpath(dir) || !vornel_icons::drawImage(size, vornel_icons::kIdleLowerHalf)
                                        .save(dir + QStringLiteral("/vornel.png"), "PNG")) {
            std::fprintf(stderr, "cannot write %s/vornel.png\n", qPrintable(dir));
            return 1;
        }
    }
    const QString dir = root + QStringLiteral("/scalable/apps");
    QFile svg(dir + QStringLiteral("/vornel.svg"));
    if (!QDir().mkpath(dir) || !svg.open(QIODevice::WriteOnly) ||
        svg.write(vornel_icons::drawSvg(vornel_icons::kIdleLowerHalf)) < 0) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(svg.fileName()));
        return 1;
    }
    return 0;
}
