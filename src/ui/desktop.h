#pragma once

#include <string>

class DisplayProbe;

// The desktop program: the main window with its tray icon over the AppController. Returns
// the process exit code once shutdown has completed (the Exit button, the close box, the
// tray's Exit, SIGINT or SIGTERM). Call it from main before any other thread exists, with
// the probe that found the display usable; it is released once the QApplication exists.
int runDesktop(int argc, char** argv, const std::string& iniPath, DisplayProbe& display);
