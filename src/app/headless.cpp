#include "app/headless.h"

#include <unistd.h>

#include <cstdio>
#include <string>

#include "app/app_controller.h"
#include "app/app_view.h"
#include "app/event_loop.h"
#include "app/output_queue.h"
#include "app/shutdown_signals.h"

namespace {

// The window's stand-in: the event loop is the user-interface thread, the log view is
// standard output.
class HeadlessView : public AppView {
  public:
    explicit HeadlessView(EventLoop& loop) : loop_(loop) {}

    void post(std::function<void()> task) override { loop_.post(std::move(task)); }
    void postAt(std::chrono::steady_clock::time_point due, std::function<void()> task) override {
        loop_.postAt(due, std::move(task));
    }
    void titleChanged(const std::string&, int) override {}
    void showMessageBox(const std::string& text) override {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    void closeWindow() override { loop_.quit(0); }
    // Called under the log lock, so lines are queued in log order; the queue never waits for
    // the terminal or pipe behind standard output.
    void logAppended(const std::string& viewLine) override { output_.push(viewLine); }
    // Before the process ends: what is still queued gets a moment to be written.
    void flushOutput() { output_.drain(std::chrono::seconds(2)); }
    void viewTextChanged() override {}

  private:
    EventLoop& loop_;
    OutputQueue output_{STDOUT_FILENO};
};

}  // namespace

int runHeadless(const std::string& iniPath, bool required) {
    EventLoop loop;
    HeadlessView view(loop);
    AppController controller(view, iniPath);
    controller.setStartupRules({required, true});
    watchShutdownSignals(
        [&loop, &controller] { loop.post([&controller] { controller.shutdown(); }); },
        [&loop, &controller] { loop.post([&controller] { controller.reloadSettings(); }); });
    loop.post([&controller] { controller.start(); });
    int code = loop.run();
    stopWatchingShutdownSignals();
    loop.discardPending();
    view.flushOutput();
    return code != 0 ? code : controller.exitCode();
}
