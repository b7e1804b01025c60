// vornel-screenshots: the desktop program with a walk through its windows, each saved as a
// PNG file (scripts/screenshots.sh runs it under Xvfb).
// Usage: vornel-screenshots --config PATH --out DIR
#include <cstdio>
#include <string>

#include "net/socket_ops.h"
#include "screenshot_tour.h"
#include "ui/desktop.h"
#include "ui/display_probe.h"

int main(int argc, char** argv) {
    std::string config, out;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--config") config = argv[i + 1];
        if (option == "--out") out = argv[i + 1];
    }
    if (config.empty() || out.empty()) {
        std::fputs("usage: vornel-screenshots --config PATH --out DIR\n", stderr);
        return 2;
    }
    if (!prepareProcessForSockets()) return 1;
    DisplayProbe display;
    if (!display.usable()) {
        std::fputs("vornel-screenshots: no display can be opened\n", stderr);
        return 1;
    }
    return runDesktop(argc, argv, config, display, [&out](MainWindow& window) {
        startScreenshotTour(window, QString::fromStdString(out));
    });
}
