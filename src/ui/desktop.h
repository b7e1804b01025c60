#pragma once

#include <functional>
#include <string>

class DisplayProbe;
class MainWindow;

// The desktop program: the main window with its tray icon over the AppController. Returns
// the process exit code once shutdown has completed (the Exit button, the close box, the
// tray's Exit, SIGINT or SIGTERM). Call it from main before any other thread exists, with
// the probe that found the display usable; it is released once the QApplication exists.
// `onShown`, when given, runs once the window is shown and started (a tool that walks
// through the windows uses it).
int runDesktop(int argc, char** argv, const std::string& iniPath, DisplayProbe& display,
               const std::function<void(MainWindow&)>& onShown = {});
