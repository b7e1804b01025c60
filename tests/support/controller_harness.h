#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_controller.h"
#include "app/app_view.h"
#include "app/event_loop.h"
#include "temp_dir.h"

// A window stand-in for tests: the test thread is the user-interface thread and pumps the
// event loop; everything the controller shows is recorded.
class TestView : public AppView {
  public:
    explicit TestView(EventLoop& loop) : loop_(loop) {}

    void post(std::function<void()> task) override { loop_.post(std::move(task)); }
    void postAt(std::chrono::steady_clock::time_point due, std::function<void()> task) override {
        loop_.postAt(due, std::move(task));
    }
    void titleChanged(const std::string& title, int count) override {
        titles.push_back(title);
        counts.push_back(count);
    }
    void startStopLabelChanged(const std::string& label) override { labels.push_back(label); }
    void pauseReleased() override { ++pauseReleases; }
    void showMessageBox(const std::string& text) override { messageBoxes.push_back(text); }
    void refreshConnections() override { ++refreshes; }
    void minimizeToTray() override { minimized = true; }
    void removeTrayIcon() override { trayRemoved = true; }
    void closeWindow() override {
        closed = true;
        loop_.quit(0);
    }
    void logAppended(const std::string& viewLine) override {
        std::lock_guard lock(mutex_);
        lines_.push_back(viewLine.size() >= 11 ? viewLine.substr(11) : viewLine);
    }
    void viewTextChanged() override {}

    // Log messages without their stamps, in log order. Any thread.
    std::vector<std::string> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    size_t countLines(const std::string& text) const;
    bool hasLine(const std::string& text) const { return countLines(text) > 0; }

    std::vector<std::string> titles;
    std::vector<int> counts;
    std::vector<std::string> labels;
    std::vector<std::string> messageBoxes;
    int pauseReleases = 0;
    int refreshes = 0;
    bool minimized = false;
    bool trayRemoved = false;
    bool closed = false;

  private:
    EventLoop& loop_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

// An AppController over an INI file in a temporary directory, driven from the test thread.
class ControllerHarness {
  public:
    explicit ControllerHarness(const std::string& iniText);
    ~ControllerHarness();

    void start() { app->start(); }
    // Pumps the loop until a log line equal to `text` has appeared `times` times.
    bool waitForLine(const std::string& text, int times = 1,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));
    bool waitFor(const std::function<bool()>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
    void pump(std::chrono::milliseconds duration);
    // Runs shutdown to its end; false if it did not end in time.
    bool shutdown(std::chrono::milliseconds timeout = std::chrono::seconds(20));
    std::string path(const std::string& name) const { return dir.file(name); }

    TempDir dir;
    EventLoop loop;
    TestView view{loop};
    std::unique_ptr<AppController> app;
};

// INI text for a list of services, in order:
// "label|type|inhost|inport|outhost|outport|sslin|sslout|ftptype|ftpreject|maxconn|ftpdata"
// (trailing fields may be left out). `mainLines` ("key=value\n" each) go into [main].
std::string iniText(const std::string& certfile, const std::vector<std::string>& services,
                    const std::string& logfile = {}, const std::string& mainLines = {});
