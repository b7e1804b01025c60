#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "log/activity_log.h"

// The small surface through which the AppController talks to its window: the desktop
// program and headless mode each implement it. Unless noted, the AppController calls these
// on the user-interface thread.
class AppView : public LogSink {
  public:
    // Runs `task` later on the user-interface thread. Any thread; never waits.
    virtual void post(std::function<void()> task) = 0;
    // Runs `task` on the user-interface thread once `due` has passed. Any thread; never
    // waits. A front end without timers may run it as soon as post() would.
    virtual void postAt(std::chrono::steady_clock::time_point due, std::function<void()> task) {
        (void)due;
        post(std::move(task));
    }
    // Window title and tray tooltip ("Vornel v1.17 - Connections : %d"); the tray picture
    // shows whether `connectionCount` is non-zero.
    virtual void titleChanged(const std::string& title, int connectionCount) = 0;
    // The Start/Stop label ("&Stop" / "&Start").
    virtual void startStopLabelChanged(const std::string& label) { (void)label; }
    // The Pause button was released by run control (stop or shutdown while paused, or the
    // control socket's resume).
    virtual void pauseReleased() {}
    // The Pause button was pressed by run control from outside the window (the control
    // socket's pause).
    virtual void pausePressed() {}
    virtual void showMessageBox(const std::string& text) = 0;
    // The connections window, if open, rebuilds its rows.
    virtual void refreshConnections() {}
    // autominimize: hide the window into the tray once it is shown.
    virtual void minimizeToTray() {}
    // Last steps of shutdown: remove the tray icon and end the window (the process ends).
    virtual void removeTrayIcon() {}
    virtual void closeWindow() = 0;
};
