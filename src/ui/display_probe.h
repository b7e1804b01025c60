#pragma once

#include <string>

struct xcb_connection_t;

// Whether the desktop's display can be opened, asked on the main thread before the
// QApplication exists: Qt cannot be asked, since a display it cannot open aborts the process.
// The platform Qt is told to use (QT_QPA_PLATFORM) is taken as given; a Wayland display must
// accept a connection; an X display must complete the X connection set-up, authorisation
// included. The X connection is kept until release(): an X server with no other client
// resets when its last client leaves, and the QApplication's own connection must not meet
// that reset.
class DisplayProbe {
  public:
    DisplayProbe();
    ~DisplayProbe();
    DisplayProbe(const DisplayProbe&) = delete;
    DisplayProbe& operator=(const DisplayProbe&) = delete;

    bool usable() const { return usable_; }
    // The display that was named but could not be opened; empty when none is named.
    const std::string& unusableName() const { return unusableName_; }
    // Closes the probe's connection, once the QApplication has connected.
    void release();

  private:
    bool usable_ = false;
    std::string unusableName_;
    xcb_connection_t* connection_ = nullptr;
};
