#pragma once

#include <QString>

class MainWindow;

// A walk through every window for the documentation and for checking how the labels
// render: grabs the main window and each dialog into PNG files in `directory`, then exits
// the program the ordinary way. Runs when VORNEL_SCREENSHOT_DIR names a directory;
// user-interface thread.
void startScreenshotTour(MainWindow& window, const QString& directory);
