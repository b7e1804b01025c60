#pragma once

#include <QApplication>
#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <string>

#include "temp_dir.h"
#include "ui/main_window.h"

class QAbstractButton;
class QPushButton;

// A MainWindow over an INI file in a temporary directory, shown on the test thread, which
// is the user-interface thread. Ends the program the ordinary way when it goes.
class DesktopHarness {
  public:
    explicit DesktopHarness(const std::string& iniText);
    ~DesktopHarness();
    DesktopHarness(const DesktopHarness&) = delete;
    DesktopHarness& operator=(const DesktopHarness&) = delete;

    MainWindow& window() { return *window_; }
    AppController& app() { return window_->controller(); }
    std::string iniPath() const { return dir.file("brenx.ini"); }
    std::string file(const std::string& name) const { return dir.file(name); }

    // Processes events until `done` holds or `timeoutMs` passes; returns `done()`.
    static bool waitUntil(const std::function<bool()>& done, int timeoutMs = 20000);

    // The log view's lines without their "[HH:MM:SS] " stamps.
    QStringList logLines() const;
    int countLog(const QString& message) const;
    bool waitForLog(const QString& message, int times = 1, int timeoutMs = 20000);

    // The port that the listener bound for service `index` (configured as port 0). Valid
    // once that service's "Listening on" line has been shown.
    int boundPort(size_t index);

    QPushButton* button(const char* objectName) const;
    // The open modal dialog, if it is a T.
    template <class T>
    static T* openDialog() {
        return qobject_cast<T*>(QApplication::activeModalWidget());
    }
    // Clicks `objectName` on the main window and returns the dialog that it opened.
    template <class T>
    T* open(const char* objectName) {
        click(objectName);
        waitUntil([] { return openDialog<T>() != nullptr; }, 5000);
        return openDialog<T>();
    }
    void click(const char* objectName) const;
    // Toggles a check box from the keyboard, as its whole row is not the box.
    static void toggle(QAbstractButton* box);

    // Exit button, then wait for the end of shutdown.
    bool exit(int timeoutMs = 20000);
    bool ended() const { return ended_; }

    TempDir dir;

  private:
    std::unique_ptr<MainWindow> window_;
    std::unique_ptr<AppController> controller_;
    bool ended_ = false;
};

// The colour in the middle of an icon's lower half: tells the idle and active pictures apart.
QRgb lowerHalfColour(const QIcon& icon);

// Builds an INI line for iniText(): "label|type|inhost|inport|outhost|outport|...".
std::string tunnelTo(const std::string& label, int backendPort);
