#include "app/headless.h"

#include <cstdio>
#include <mutex>
#include <string>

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
    void postAt(std::chrono::steady_clock::time_point due, std::function<void()> task) override {
        loop_.postAt(due, std::move(task));
    }
    void titleChanged(const std::string&, int) override {}
    void showMessageBox(const std::string& text) override {
        std::fprintf(stderr, "%s\n", text.c_str());
        std::fflush(stderr);
    }
    void closeWindow() override { loop_.quit(0); }
    // Lines are queued in log order under the log lock and written after it: one thread at a
    // time writes everything queued so far, so under many connections a write carries many
    // lines and no thread waits on the log lock for standard output.
    void logAppended(const std::string& viewLine) override {
        std::lock_guard lock(outMutex_);
        queued_ += viewLine;
        queued_ += '\n';
    }
    void logReleased() override {
        std::unique_lock lock(outMutex_);
        if (writing_) return;  // the thread writing now takes this line too
        writing_ = true;
        std::string batch;
        while (!queued_.empty()) {
            batch.swap(queued_);
            lock.unlock();
            std::fwrite(batch.data(), 1, batch.size(), stdout);
            std::fflush(stdout);
            batch.clear();
            lock.lock();
        }
        writing_ = false;
    }
    void viewTextChanged() override {}

  private:
    EventLoop& loop_;
    std::mutex outMutex_;
    std::string queued_;    // guarded by outMutex_
    bool writing_ = false;  // guarded by outMutex_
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
    return code != 0 ? code : controller.exitCode();
}
