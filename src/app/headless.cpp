#include "app/headless.h"

#include <cstdio>

#include "app/app_controller.h"
#include "app/app_view.h"
#include "app/event_loop.h"
#include "app/shutdown_signals.h"

namespace {

// The window's stand-in: the event loop is the user-interface thread, the log view is
// standard output.
class HeadlessView : public AppView {
  public:
    explicit HeadlessView(EventLoop& loop) : loop_(loop) {}

    void post(std::function<void()> task) override { loop_.post(std::move(task)); }
    void titleChanged(const std::string&, int) override {}
    void showMessageBox(const std::string& text) override {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    void closeWindow() override { loop_.quit(0); }
    void logAppended(const std::string& viewLine) override {
        std::fwrite(viewLine.data(), 1, viewLine.size(), stdout);
        std::fputc('\n', stdout);
        std::fflush(stdout);
    }
    void viewTextChanged() override {}

  private:
    EventLoop& loop_;
};

}  // namespace

int runHeadless(const std::string& iniPath) {
    EventLoop loop;
    HeadlessView view(loop);
    AppController controller(view, iniPath);
    watchShutdownSignals(
        [&loop, &controller] { loop.post([&controller] { controller.shutdown(); }); });
    loop.post([&controller] { controller.start(); });
    int code = loop.run();
    stopWatchingShutdownSignals();
    loop.discardPending();
    return code;
}
