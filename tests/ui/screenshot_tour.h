#pragma once

#include <QString>

class MainWindow;

// A walk through every window for the documentation and for checking how the labels
// render: grabs the main window and each dialog into PNG files in `directory`, then exits
// the program the ordinary way. Started by the vornel-screenshots tool once the window is
// shown; user-interface thread.
void startScreenshotTour(MainWindow& window, const QString& directory);
