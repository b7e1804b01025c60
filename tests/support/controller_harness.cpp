/*
 * Drives an AppController from the test thread. The constructor writes the INI text to brenx.ini
 * in the temporary directory and builds the controller over the recording view. Every wait pumps
 * the shared event loop until its condition holds or the time runs out. Log lines are counted
 * under the view's lock, because they may be appended from other threads. iniText builds the INI
 * file from pipe-separated service fields.
 */
#include "controller_harness.h"

#include <sstream>

size_t TestView::countLines(const std::string& text) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (const auto& line : lines_) {
        if (line == text) ++n;
    }
    return n;
}

ControllerHarness::ControllerHarness(const std::string& ini) {
    writeFile(dir.file("brenx.ini"), ini);
    app = std::make_unique<AppController>(view, dir.file("brenx.ini"));
}

ControllerHarness::~ControllerHarness() {
    // Shutdown runs first only when the window has not closed yet. Then the controller is
    // destroyed, and only after that are tasks still queued in the loop dropped.
    if (!view.closed) shutdown();
    app.reset();
    loop.discardPending();
}

bool ControllerHarness::waitForLine(const std::string& text, int times,
                                    std::chrono::milliseconds timeout) {
    return loop.runUntil([&] { return view.countLines(text) >= static_cast<size_t>(times); },
                         timeout);
}

bool ControllerHarness::waitFor(const std::function<bool()>& done,
                                std::chrono::milliseconds timeout) {
    return loop.runUntil(done, timeout);
}

void ControllerHarness::pump(std::chrono::milliseconds duration) {
    // The condition never holds, so the loop runs whatever tasks come due for the whole duration.
    loop.runUntil([] { return false; }, duration);
}

bool ControllerHarness::shutdown(std::chrono::milliseconds timeout) {
    app->shutdown();
    return loop.runUntil([this] { return view.closed; }, timeout);
}

std::string iniText(const std::string& certfile, const std::vector<std::string>& services,
                    const std::string& logfile, const std::string& mainLines) {
    static const char* keys[] = {"label", "type",   "inhost",  "inport",    "outhost", "outport",
                                 "sslin", "sslout", "ftptype", "ftpreject", "maxconn", "ftpdata"};
    std::ostringstream out;
    out << "[main]\ncertfile=" << certfile << "\nlogfile=" << logfile
        << "\ncount=" << services.size() << "\n"
        << mainLines;
    for (size_t n = 0; n < services.size(); ++n) {
        out << "[Service-" << n << "]\nenabled=1\n";
        std::stringstream fields(services[n]);
        std::string value;
        for (const char* key : keys) {
            // Stops at the first missing field: "a|proxy|h" writes only label, type and inhost,
            // and later keys are left out.
            if (!std::getline(fields, value, '|')) break;
            out << key << "=" << value << "\n";
        }
    }
    return out.str();
}
